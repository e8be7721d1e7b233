#pragma once
#include <string>

namespace platform {

// Marks the one running program of its kind: an exclusive lock on a lock file (mode 0600).
// The lock ends with the process, however it ends, so a crashed server never blocks the next
// start.
class CSingleInstance {
 public:
  CSingleInstance() = default;
  ~CSingleInstance();
  CSingleInstance(const CSingleInstance&) = delete;
  CSingleInstance& operator=(const CSingleInstance&) = delete;

  // True when this process now holds the lock of that file; false when another process holds
  // it or the file cannot be opened.
  bool Acquire(const std::string& strLockFile);
  void Release();
  bool IsHeld() const { return m_fd >= 0; }

 private:
  int m_fd = -1;
};

}  // namespace platform
