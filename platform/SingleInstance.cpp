#include "platform/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform {

CSingleInstance::~CSingleInstance() { Release(); }

bool CSingleInstance::Acquire(const std::string& strLockFile) {
  Release();
  const int fd = open(strLockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  m_fd = fd;
  return true;
}

void CSingleInstance::Release() {
  if (m_fd >= 0) close(m_fd);  // closing the last descriptor drops the lock
  m_fd = -1;
}

}  // namespace platform
