#pragma once
#include <string>

namespace platform {

// The operating system's version as uname tells it: "<system> version  : <major>.<minor>
// Build <patch>, <release>, <machine>".
std::string GetWindowsVersionText();

// The version of a shared library taken from its file's real name (libz.so.1 resolving to
// libz.so.1.2.13 gives "1.2.13"), then ", " and that file's full path. "Could not load DLL"
// when the library does not load; a file whose name carries no version gives "Could not load
// DLL" followed by its path.
std::string GetDllVersionText(const std::string& strLibrary);

}  // namespace platform
