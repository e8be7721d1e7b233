#pragma once
// The flushes that make a written file or a folder's entries durable. The fuzz build defines
// VELION_NO_DISK_FLUSH: its data folders lie in RAM, where a flush proves nothing and its calls
// would be most of what an input costs. The program and the tests always flush.
#include <unistd.h>

#include <atomic>

namespace platform {

// Called before every flush of this layer when set: a benchmark's slow disk. The program never
// sets it.
using DiskFlushHook = void (*)();
inline std::atomic<DiskFlushHook>& DiskFlushHookSlot() {
  static std::atomic<DiskFlushHook> hook{nullptr};
  return hook;
}
inline void SetDiskFlushHook(DiskFlushHook hook) { DiskFlushHookSlot().store(hook); }

// fsync: the file's data and attributes, or a folder's entries.
inline int FlushToDisk(int fd) {
  if (DiskFlushHook hook = DiskFlushHookSlot().load()) hook();
#ifdef VELION_NO_DISK_FLUSH
  return fd >= 0 ? 0 : -1;
#else
  return ::fsync(fd);
#endif
}

// fdatasync: the file's data and what is needed to read it back.
inline int FlushDataToDisk(int fd) {
  if (DiskFlushHook hook = DiskFlushHookSlot().load()) hook();
#ifdef VELION_NO_DISK_FLUSH
  return fd >= 0 ? 0 : -1;
#else
  return ::fdatasync(fd);
#endif
}

}  // namespace platform
