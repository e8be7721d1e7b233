#pragma once
#include <string>

namespace platform {

// Marks the one running program of its kind: an exclusive lock on a lock file (mode 0600),
// taken on the file that the path names (a file removed or replaced while it was being locked
// is let go and the path's new file locked instead), together with a name derived from the
// path in the abstract socket namespace, which no file operation can remove: with the lock
// file deleted, a second instance is still refused. Both end with the process, however it
// ends, so a crashed server never blocks the next start.
class CSingleInstance {
 public:
  CSingleInstance() = default;
  ~CSingleInstance();
  CSingleInstance(const CSingleInstance&) = delete;
  CSingleInstance& operator=(const CSingleInstance&) = delete;

  enum class EResult {
    kTaken,          // this process holds the lock now
    kHeldByAnother,  // another process holds it: another instance runs
    kFailed,         // the lock file cannot be created, opened or locked; the reason says why
  };
  // Takes the lock of that file. On kFailed, strError says what failed, with the file's name
  // and the system's reason.
  EResult Acquire(const std::string& strLockFile, std::string& strError);
  void Release();
  bool IsHeld() const { return m_fd >= 0; }

 private:
  int m_fd = -1;
  int m_nameFd = -1;
};

}  // namespace platform
