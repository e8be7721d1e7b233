#include "platform/FileSystem.h"

#include <sys/vfs.h>

namespace platform {

namespace {
// The magic number of vfat and msdos file systems (linux/magic.h).
constexpr long kMsdosMagic = 0x4d44;
}  // namespace

bool IsFatFileSystem(const std::string& path) {
  struct statfs info {};
  if (statfs(path.c_str(), &info) != 0) return false;
  return static_cast<long>(info.f_type) == kMsdosMagic;
}

}  // namespace platform
