#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// True when the path names a regular file (links followed) that this user may execute.
bool IsRegularExecutable(const std::string& strPath);

// Starts the program with the argument list (argument 0 is the path; no shell reads anything)
// in the working folder, in a session of its own with the default signal actions and its
// standard input from /dev/null. The process id, or -1 with the reason in *pError.
int64_t StartProgram(const std::string& strPath, const std::vector<std::string>& arguments,
                     const std::string& strFolder, std::string* pError);
// Collects the started program when it has ended, without waiting: true once it has.
bool CollectProgram(int64_t nProcessId);

}  // namespace platform
