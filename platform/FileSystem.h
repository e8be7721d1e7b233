#pragma once
#include <cstdint>
#include <string>

namespace platform {

// Whether the path lies on a FAT file system (vfat or msdos), which has no journal and loses
// data files to a power cut more easily. False when the path cannot be examined.
bool IsFatFileSystem(const std::string& path);

// When the file was last written, on the wall clock (microseconds since 1970-01-01 UTC); false
// when it cannot be examined. A symbolic link is not followed.
bool FileWrittenAt(const std::string& path, int64_t& nWallMicros);

}  // namespace platform
