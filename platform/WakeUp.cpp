#include "platform/WakeUp.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace platform {

CWakeUp::CWakeUp() : m_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CWakeUp::~CWakeUp() {
  if (m_fd >= 0) close(m_fd);
}

void CWakeUp::Signal() {
  if (m_fd < 0) return;
  const uint64_t nOne = 1;
  // A full counter (never in practice) still leaves the descriptor readable.
  [[maybe_unused]] const ssize_t n = write(m_fd, &nOne, sizeof nOne);
}

void CWakeUp::Clear() {
  if (m_fd < 0) return;
  uint64_t nCount = 0;
  [[maybe_unused]] const ssize_t n = read(m_fd, &nCount, sizeof nCount);
}

}  // namespace platform
