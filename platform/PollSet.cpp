/*
 * Wraps poll over a list of descriptors that stays in place between waits until Clear.
 */
#include "platform/PollSet.h"

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/Clock.h"

namespace platform {

size_t CPollSet::Add(int fd, bool bRead, bool bWrite) {
  pollfd entry{};
  entry.fd = fd;
  entry.events = static_cast<short>((bRead ? POLLIN | POLLRDHUP : 0) | (bWrite ? POLLOUT : 0));
  m_fds.push_back(entry);
  return m_fds.size() - 1;
}

int CPollSet::Wait(int64_t nTimeoutMillis) {
  for (pollfd& entry : m_fds) entry.revents = 0;
  const int64_t nStart = MonotonicMillis();
  for (;;) {
    // The remaining time is worked out anew each round: 1000 ms interrupted after 300 leaves 700.
    // When none is left, poll still checks once without sleeping.
    int nMillis = -1;
    if (nTimeoutMillis >= 0)
      nMillis = static_cast<int>(std::clamp<int64_t>(nTimeoutMillis - (MonotonicMillis() - nStart), 0, INT_MAX));
    const int n = poll(m_fds.data(), static_cast<nfds_t>(m_fds.size()), nMillis);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace platform
