/*
 * Carries IPv4 datagrams over one non-blocking socket, paired with an eventfd that lets a waiting
 * thread be woken without traffic. Open sets up both descriptors or neither. The transfers
 * themselves don't wait: a caller waits in WaitReadable or WaitWritable, then calls ReceiveFrom or
 * SendTo. Addresses pass through in network byte order, while ports are converted to and from host
 * order here.
 */
#include "platform/UdpSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/Clock.h"

namespace platform {

namespace {

// Polls, going on after signals with what is left of the time.
int PollDatagramFor(pollfd* pFds, nfds_t nFds, int64_t nTimeoutMillis) {
  // The start is taken once, so signals can't stretch the wait: with 500 ms given and a signal
  // after 200, the next poll gets 300. A negative time-out stays -1, which poll takes as no limit.
  const int64_t nStart = MonotonicMillis();
  for (;;) {
    int nMillis = -1;
    if (nTimeoutMillis >= 0)
      nMillis = static_cast<int>(std::clamp<int64_t>(nTimeoutMillis - (MonotonicMillis() - nStart), 0, INT_MAX));
    const int n = poll(pFds, nFds, nMillis);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

CUdpSocket::~CUdpSocket() { Close(); }

bool CUdpSocket::Open(uint32_t nBindAddress, uint16_t nPort, EOpenStep& failedStep, int& nError) {
  Close();
  failedStep = EOpenStep::kNone;
  nError = 0;
  // Must run straight after the failing call: errno is saved before Close, whose own system calls
  // could overwrite it.
  auto Fail = [&](EOpenStep step) {
    failedStep = step;
    nError = m_nLastError = errno;
    Close();
    return false;
  };
  m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (m_fd < 0) return Fail(EOpenStep::kCreate);
  const int nOn = 1;
  if (setsockopt(m_fd, SOL_SOCKET, SO_BROADCAST, &nOn, sizeof nOn) != 0) return Fail(EOpenStep::kBroadcast);
  if (setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof nOn) != 0) return Fail(EOpenStep::kReuseAddress);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = nBindAddress;
  in.sin_port = htons(nPort);
  if (bind(m_fd, reinterpret_cast<const sockaddr*>(&in), sizeof in) != 0) return Fail(EOpenStep::kBind);
  m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_wakeFd < 0) return Fail(EOpenStep::kCreate);
  return true;
}

uint16_t CUdpSocket::GetLocalPort() const {
  sockaddr_in in{};
  socklen_t n = sizeof in;
  if (m_fd < 0 || getsockname(m_fd, reinterpret_cast<sockaddr*>(&in), &n) != 0) return 0;
  return ntohs(in.sin_port);
}

ESocketStatus CUdpSocket::WaitReadable(int64_t nTimeoutMillis, bool& bWoken) {
  bWoken = false;
  if (m_fd < 0) return ESocketStatus::kClosed;
  pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
  const int n = PollDatagramFor(fds, 2, nTimeoutMillis);
  if (n < 0) {
    m_nLastError = errno;
    return ESocketStatus::kError;
  }
  // Reading sets the counter back to zero; otherwise each later poll would return at once. Several
  // wakes before this read merge into one.
  if (fds[1].revents & POLLIN) {
    uint64_t nCount = 0;
    [[maybe_unused]] const ssize_t nRead = read(m_wakeFd, &nCount, sizeof nCount);
    bWoken = true;
  }
  if (fds[0].revents & POLLNVAL) return ESocketStatus::kClosed;
  // A wake alone also ends here as kTimeout, so the caller tells it from a real time-out by
  // bWoken. POLLERR counts as readable so that the receive picks up the pending error.
  return (fds[0].revents & (POLLIN | POLLERR)) ? ESocketStatus::kOk : ESocketStatus::kTimeout;
}

// Wake doesn't end this wait, since only the socket is polled.
ESocketStatus CUdpSocket::WaitWritable(int64_t nTimeoutMillis) const {
  if (m_fd < 0) return ESocketStatus::kClosed;
  pollfd fd{m_fd, POLLOUT, 0};
  const int n = PollDatagramFor(&fd, 1, nTimeoutMillis);
  if (n < 0) return ESocketStatus::kError;
  return n == 0 ? ESocketStatus::kTimeout : ESocketStatus::kOk;
}

// The count stays in the eventfd, so a wake sent before WaitReadable starts still ends that wait.
void CUdpSocket::Wake() {
  if (m_wakeFd < 0) return;
  const uint64_t nOne = 1;
  [[maybe_unused]] const ssize_t n = write(m_wakeFd, &nOne, sizeof nOne);
}

ESocketStatus CUdpSocket::ReceiveFrom(void* pBuffer, size_t nSize, size_t& nReceived, uint32_t& nFromAddress,
                                      uint16_t& nFromPort, bool& bTooLarge) {
  nReceived = 0;
  nFromAddress = 0;
  nFromPort = 0;
  bTooLarge = false;
  if (m_fd < 0) return ESocketStatus::kClosed;
  for (;;) {
    sockaddr_in from{};
    socklen_t nFromLength = sizeof from;
    // MSG_TRUNC gives the datagram's real size, so one that did not fit is known and dropped.
    const ssize_t n = recvfrom(m_fd, pBuffer, nSize, MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                               &nFromLength);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return ESocketStatus::kTimeout;
      m_nLastError = errno;
      return ESocketStatus::kError;
    }
    nFromAddress = from.sin_addr.s_addr;
    nFromPort = ntohs(from.sin_port);
    // With a 1500-byte buffer and a 2000-byte datagram, n is 2000: bTooLarge is set, nReceived
    // stays 0 and the status is still kOk. An empty datagram also gives kOk with 0, but without
    // bTooLarge.
    if (static_cast<size_t>(n) > nSize)
      bTooLarge = true;
    else
      nReceived = static_cast<size_t>(n);
    return ESocketStatus::kOk;
  }
}

// A full send buffer gives false at once, with EAGAIN as the last error.
bool CUdpSocket::SendTo(const void* pData, size_t nLength, uint32_t nAddress, uint16_t nPort) {
  if (m_fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = nAddress;
  to.sin_port = htons(nPort);
  for (;;) {
    const ssize_t n = sendto(m_fd, pData, nLength, MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to),
                             sizeof to);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) m_nLastError = errno;
    return n >= 0 && static_cast<size_t>(n) == nLength;
  }
}

// Resetting both to -1 makes a repeated Close harmless, which Open and the destructor rely on.
void CUdpSocket::Close() {
  if (m_fd >= 0) close(m_fd);
  if (m_wakeFd >= 0) close(m_wakeFd);
  m_fd = -1;
  m_wakeFd = -1;
}

}  // namespace platform
