#include "platform/FileSystem.h"

#include <sys/stat.h>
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

bool FileWrittenAt(const std::string& path, int64_t& nWallMicros) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return false;
  nWallMicros = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000 + info.st_mtim.tv_nsec / 1000;
  return true;
}

}  // namespace platform
