#pragma once
#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform {

// One wait over several descriptors (a line, sockets, a CWakeUp): the port threads and the
// decoder servers sleep here until something is ready, instead of polling in a loop. Fill it
// with Add, Wait, then ask each entry by the index Add gave. Belongs to one thread.
class CPollSet {
 public:
  void Clear() { m_fds.clear(); }
  // A negative descriptor is kept but never ready. Returns the entry's index. An entry for
  // reading also learns when a socket's peer closed its side (IsPeerClosed).
  size_t Add(int fd, bool bRead, bool bWrite);
  size_t GetCount() const { return m_fds.size(); }

  // Waits at most nTimeoutMillis (negative: without time-out), going on after signals.
  // The number of ready entries, 0 on time-out, -1 when the system refused (errno kept).
  int Wait(int64_t nTimeoutMillis);

  bool IsReadable(size_t i) const { return (m_fds[i].revents & POLLIN) != 0; }
  bool IsWritable(size_t i) const { return (m_fds[i].revents & POLLOUT) != 0; }
  // The peer hung up, the device went away or the descriptor has an error pending: a read
  // tells which.
  bool IsBroken(size_t i) const { return (m_fds[i].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0; }
  // The peer closed the connection (its close or a reset has come), or it is broken: what it
  // sent before is still there to read, and then its end.
  bool IsPeerClosed(size_t i) const { return (m_fds[i].revents & POLLRDHUP) != 0 || IsBroken(i); }
  bool IsReady(size_t i) const { return m_fds[i].revents != 0; }

 private:
  std::vector<pollfd> m_fds;
};

}  // namespace platform
