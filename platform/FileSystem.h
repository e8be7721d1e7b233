#pragma once
#include <string>

namespace platform {

// Whether the path lies on a FAT file system (vfat or msdos), which has no journal and loses
// data files to a power cut more easily. False when the path cannot be examined.
bool IsFatFileSystem(const std::string& path);

}  // namespace platform
