#pragma once
// The flushes that make a written file or a folder's entries durable. The fuzz build defines
// VELION_NO_DISK_FLUSH: its data folders lie in RAM, where a flush proves nothing and its calls
// would be most of what an input costs. The program and the tests always flush.
#include <unistd.h>

namespace platform {

// fsync: the file's data and attributes, or a folder's entries.
inline int FlushToDisk(int fd) {
#ifdef VELION_NO_DISK_FLUSH
  return fd >= 0 ? 0 : -1;
#else
  return ::fsync(fd);
#endif
}

// fdatasync: the file's data and what is needed to read it back.
inline int FlushDataToDisk(int fd) {
#ifdef VELION_NO_DISK_FLUSH
  return fd >= 0 ? 0 : -1;
#else
  return ::fdatasync(fd);
#endif
}

}  // namespace platform
