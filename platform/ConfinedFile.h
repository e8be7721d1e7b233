#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Reads the file strName directly inside strFolder whole into data. strName must be a plain
// name (not empty, no '/', no NUL, not "." or ".."); the file itself must be a regular file, not
// a symbolic link, FIFO or device, so outside text naming it can neither leave the folder nor
// block the thread. The folder path is the caller's own and may hold links. False, with data
// empty, when the name or the file is refused, cannot be read, or is larger than nMax bytes.
bool ReadFileInFolder(const std::string& strFolder, const std::string& strName, size_t nMax,
                      std::vector<uint8_t>& data);

}  // namespace platform
