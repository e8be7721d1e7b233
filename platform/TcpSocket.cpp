#include "platform/TcpSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cerrno>
#include <climits>
#include <limits>
#include <cstring>

#include "platform/Clock.h"

namespace platform {

namespace {

constexpr size_t kMaxSpansPerCall = 64;
// A send that waits for room looks this often whether the peer took anything meanwhile.
constexpr int64_t kLongestLook = 1000;
constexpr int64_t kShortestLook = 10;
// How often a send that waits for the peer's room looks again.
constexpr int64_t kRoomLookMillis = 5;

// What is left of a time-out that started at nStart; kNoTimeout stays.
int64_t Remaining(int64_t nTimeoutMillis, int64_t nStart) {
  if (nTimeoutMillis < 0) return kNoTimeout;
  const int64_t nLeft = nTimeoutMillis - (MonotonicMillis() - nStart);
  return nLeft > 0 ? nLeft : 0;
}

int PollMillis(int64_t nMillis) {
  if (nMillis < 0) return -1;
  return static_cast<int>(std::min<int64_t>(nMillis, INT_MAX));
}

// Polls the descriptors, going on after signals with what is left of the time.
int PollFor(pollfd* pFds, nfds_t nFds, int64_t nTimeoutMillis) {
  const int64_t nStart = MonotonicMillis();
  for (;;) {
    const int n = poll(pFds, nFds, PollMillis(Remaining(nTimeoutMillis, nStart)));
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool IsClosedError(int nError) {
  return nError == EPIPE || nError == ECONNRESET || nError == ENOTCONN || nError == ESHUTDOWN ||
         nError == ECONNABORTED;
}

sockaddr_in MakeAddress(uint32_t nAddress, uint16_t nPort) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = nAddress;
  in.sin_port = htons(nPort);
  return in;
}

}  // namespace

CTcpSocket::~CTcpSocket() { Close(0); }

CTcpSocket::CTcpSocket(CTcpSocket&& other) noexcept
    : m_fd(other.m_fd), m_nLastError(other.m_nLastError), m_nSent(other.m_nSent.load()) {
  other.m_fd = -1;
  other.m_nSent.store(0);
}

CTcpSocket& CTcpSocket::operator=(CTcpSocket&& other) noexcept {
  if (this != &other) {
    Close(0);
    m_fd = other.m_fd;
    m_nLastError = other.m_nLastError;
    m_nSent.store(other.m_nSent.load());
    other.m_fd = -1;
    other.m_nSent.store(0);
  }
  return *this;
}

ESocketStatus CTcpSocket::Fail(int nError) {
  m_nLastError = nError;
  return IsClosedError(nError) ? ESocketStatus::kClosed : ESocketStatus::kError;
}

bool CTcpSocket::Create() {
  Close(0);
  m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_fd < 0) m_nLastError = errno;
  return m_fd >= 0;
}

bool CTcpSocket::Bind(uint32_t nLocalAddress) {
  if (m_fd < 0 && !Create()) return false;
  const sockaddr_in in = MakeAddress(nLocalAddress, 0);
  if (bind(m_fd, reinterpret_cast<const sockaddr*>(&in), sizeof in) == 0) return true;
  m_nLastError = errno;
  return false;
}

ESocketStatus CTcpSocket::Wait(short nEvents, int64_t nTimeoutMillis) const {
  if (m_fd < 0) return ESocketStatus::kClosed;
  pollfd fd{m_fd, nEvents, 0};
  const int n = PollFor(&fd, 1, nTimeoutMillis);
  if (n < 0) return ESocketStatus::kError;
  if (n == 0) return ESocketStatus::kTimeout;
  if (fd.revents & POLLNVAL) return ESocketStatus::kClosed;
  // Errors and hang-ups are ready too: the next call tells what happened.
  return ESocketStatus::kOk;
}

ESocketStatus CTcpSocket::WaitReadable(int64_t nTimeoutMillis) const { return Wait(POLLIN, nTimeoutMillis); }

ESocketStatus CTcpSocket::Connect(uint32_t nAddress, uint16_t nPort, int64_t nTimeoutMillis) {
  if (m_fd < 0 && !Create()) return ESocketStatus::kError;
  const int nFlags = fcntl(m_fd, F_GETFL);
  if (nFlags < 0 || fcntl(m_fd, F_SETFL, nFlags | O_NONBLOCK) < 0) return Fail(errno);
  const sockaddr_in in = MakeAddress(nAddress, nPort);
  ESocketStatus status = ESocketStatus::kOk;
  if (connect(m_fd, reinterpret_cast<const sockaddr*>(&in), sizeof in) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      status = Fail(errno);
    } else {
      status = Wait(POLLOUT, nTimeoutMillis);
      if (status == ESocketStatus::kOk) {
        int nError = 0;
        socklen_t nLength = sizeof nError;
        if (getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &nError, &nLength) != 0) nError = errno;
        sockaddr_in peer{};
        socklen_t nPeerLength = sizeof peer;
        // A connect ended by Shutdown may report no error but has no peer.
        if (nError == 0 && getpeername(m_fd, reinterpret_cast<sockaddr*>(&peer), &nPeerLength) != 0)
          nError = ENOTCONN;
        if (nError != 0) status = Fail(nError);
      }
    }
  }
  if (status == ESocketStatus::kOk && fcntl(m_fd, F_SETFL, nFlags) < 0) status = Fail(errno);
  return status;
}

ESocketStatus CTcpSocket::SendAll(const void* pData, size_t nLength, int64_t nStallMillis) {
  const CSendSpan span{pData, nLength};
  return SendAll(&span, 1, nStallMillis);
}

ESocketStatus CTcpSocket::SendAll(const CSendSpan* pSpans, size_t nSpans, int64_t nStallMillis) {
  return SendAll(pSpans, nSpans, nStallMillis, OutstandingLimit());
}

ESocketStatus CTcpSocket::SendAll(const CSendSpan* pSpans, size_t nSpans, int64_t nStallMillis,
                                  const OutstandingLimit& outstanding, size_t nPieceBytes) {
  if (m_fd < 0) return ESocketStatus::kClosed;
  size_t nIndex = 0;
  size_t nOffset = 0;  // bytes of pSpans[nIndex] already sent
  iovec vectors[kMaxSpansPerCall];
  // The stall is the peer's: the clock starts again whenever it takes bytes, whether or not
  // the system calls the socket writable yet (it waits until much of its buffer has drained).
  const int64_t nLook = nStallMillis < 0 ? kNoTimeout
                                         : std::clamp<int64_t>(nStallMillis / 4, kShortestLook, kLongestLook);
  int64_t nStallStart = MonotonicMillis();
  uint64_t nTaken = 0;
  bool bTakenKnown = false;
  for (;;) {
    while (nIndex < nSpans && nOffset >= pSpans[nIndex].nLength) {
      ++nIndex;
      nOffset = 0;
    }
    if (nIndex >= nSpans) return ESocketStatus::kOk;
    // What the peer has room for: a piece of at least a quarter of it, so that a full socket is
    // not topped up a few bytes at a time.
    size_t nRoom = SIZE_MAX;
    if (outstanding) {
      const uint64_t nLimit = outstanding();
      // The stall limit is read before what was taken: an acknowledgement in between shows as
      // progress, never as a peer judged by the limit of a socket that has nothing left waiting.
      const int64_t nStallLimit = GetStallLimit(nStallMillis);
      const uint64_t nTakenNow = GetBytesTaken();
      const uint64_t nOut = m_nSent.load() > nTakenNow ? m_nSent.load() - nTakenNow : 0;
      size_t nLeftToSend = pSpans[nIndex].nLength - nOffset;
      for (size_t i = nIndex + 1; i < nSpans && nLeftToSend < nLimit / 4; ++i) nLeftToSend += pSpans[i].nLength;
      if (nOut >= nLimit || nLimit - nOut < std::min<uint64_t>(nLeftToSend, nLimit / 4)) {
        if (!bTakenKnown || nTakenNow != nTaken) {
          nTaken = nTakenNow;
          bTakenKnown = true;
          nStallStart = MonotonicMillis();
        }
        if (Remaining(nStallLimit, nStallStart) == 0) return ESocketStatus::kTimeout;
        std::this_thread::sleep_for(std::chrono::milliseconds(kRoomLookMillis));
        continue;
      }
      nRoom = nLimit - nOut < SIZE_MAX ? static_cast<size_t>(nLimit - nOut) : SIZE_MAX;
    }
    if (nPieceBytes > 0) nRoom = std::min(nRoom, nPieceBytes);
    size_t nCount = 0;
    for (size_t i = nIndex; i < nSpans && nCount < kMaxSpansPerCall && nRoom > 0; ++i) {
      const size_t nSkip = i == nIndex ? nOffset : 0;
      if (pSpans[i].nLength <= nSkip) continue;
      vectors[nCount].iov_base = const_cast<uint8_t*>(static_cast<const uint8_t*>(pSpans[i].pData) + nSkip);
      vectors[nCount].iov_len = std::min(pSpans[i].nLength - nSkip, nRoom);
      nRoom -= vectors[nCount].iov_len;
      ++nCount;
    }
    msghdr header{};
    header.msg_iov = vectors;
    header.msg_iovlen = nCount;
    const ssize_t nSent = sendmsg(m_fd, &header, MSG_NOSIGNAL | MSG_DONTWAIT | (nPieceBytes > 0 ? MSG_EOR : 0));
    if (nSent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(errno);
      if (!bTakenKnown) {
        nTaken = GetBytesTaken();
        bTakenKnown = true;
      }
      for (;;) {
        const int64_t nWait = nLook < 0 ? kNoTimeout : std::min(nLook, Remaining(GetStallLimit(nStallMillis), nStallStart));
        const ESocketStatus status = Wait(POLLOUT, nWait);
        if (status == ESocketStatus::kOk) break;
        if (status != ESocketStatus::kTimeout) return status;
        const int64_t nStallLimit = GetStallLimit(nStallMillis);
        const uint64_t nNow = GetBytesTaken();
        if (nNow != nTaken) {
          nTaken = nNow;
          nStallStart = MonotonicMillis();
        }
        if (Remaining(nStallLimit, nStallStart) == 0) return ESocketStatus::kTimeout;
      }
      continue;
    }
    m_nSent.fetch_add(static_cast<uint64_t>(nSent));
    nStallStart = MonotonicMillis();
    size_t nLeft = static_cast<size_t>(nSent);
    while (nLeft > 0 && nIndex < nSpans) {
      const size_t nPart = std::min(nLeft, pSpans[nIndex].nLength - nOffset);
      nOffset += nPart;
      nLeft -= nPart;
      if (nOffset >= pSpans[nIndex].nLength) {
        ++nIndex;
        nOffset = 0;
      }
    }
  }
}

uint64_t CTcpSocket::GetBytesTaken() const {
  if (m_fd < 0) return m_nSent.load();
  tcp_info info{};
  socklen_t nLength = sizeof info;
  if (getsockopt(m_fd, IPPROTO_TCP, TCP_INFO, &info, &nLength) == 0 &&
      nLength >= offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
    return info.tcpi_bytes_acked;
  // Older systems: what was handed over less what still waits in the send queue.
  int nQueued = 0;
  const uint64_t nSent = m_nSent.load();
  if (ioctl(m_fd, SIOCOUTQ, &nQueued) == 0 && nQueued >= 0 && static_cast<uint64_t>(nQueued) <= nSent)
    return nSent - static_cast<uint64_t>(nQueued);
  return nSent;
}

CTcpSocket::SSendProgress CTcpSocket::GetSendProgress() const {
  SSendProgress progress;
  if (m_fd >= 0) {
    tcp_info info{};
    socklen_t nLength = sizeof info;
    if (getsockopt(m_fd, IPPROTO_TCP, TCP_INFO, &info, &nLength) == 0 &&
        nLength >= offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
      progress.nTaken = info.tcpi_bytes_acked;
      if (nLength >= offsetof(tcp_info, tcpi_min_rtt) + sizeof info.tcpi_min_rtt && info.tcpi_min_rtt != ~0u)
        progress.nQuickestMicros = info.tcpi_min_rtt;
      if (nLength >= offsetof(tcp_info, tcpi_busy_time) + sizeof info.tcpi_busy_time)
        progress.nBusyMicros = static_cast<int64_t>(info.tcpi_busy_time);
      return progress;
    }
  }
  progress.nTaken = GetBytesTaken();
  return progress;
}

int64_t CTcpSocket::GetStallLimit(int64_t nStallMillis) const {
  if (nStallMillis < 0 || m_fd < 0) return nStallMillis;
  tcp_info info{};
  socklen_t nLength = sizeof info;
  const auto Has = [&nLength](size_t nOffset, size_t nSize) { return nLength >= nOffset + nSize; };
  if (getsockopt(m_fd, IPPROTO_TCP, TCP_INFO, &info, &nLength) != 0 ||
      !Has(offsetof(tcp_info, tcpi_unacked), sizeof info.tcpi_unacked))
    return nStallMillis;
  const bool bUnsent =
      Has(offsetof(tcp_info, tcpi_notsent_bytes), sizeof info.tcpi_notsent_bytes) && info.tcpi_notsent_bytes > 0;
  if (info.tcpi_unacked == 0 && !bUnsent) return nStallMillis;
  // The peer has room for more and answered the last data the system sent it, or was sent it
  // less than the stall time ago, or the system holds segments it counts lost: whatever waits,
  // the system holds it (its pacing and its queues follow round trips grown to seconds on a
  // shared slow cable; what was lost waits for its own timer, and for its own interface when
  // that lost its carrier), and the time is not the peer's. A peer with no room is judged as ever.
  const bool bRoom = Has(offsetof(tcp_info, tcpi_snd_wnd), sizeof info.tcpi_snd_wnd) && info.tcpi_snd_wnd > 0;
  const bool bJustSent = info.tcpi_unacked > 0 && info.tcpi_last_data_sent < static_cast<uint64_t>(nStallMillis);
  const bool bLost = Has(offsetof(tcp_info, tcpi_lost), sizeof info.tcpi_lost) && info.tcpi_lost > 0;
  if (bRoom && (info.tcpi_last_ack_recv <= info.tcpi_last_data_sent || bJustSent || bLost)) return 3 * nStallMillis;
  if (info.tcpi_unacked == 0) return nStallMillis;
  return nStallMillis + std::min<int64_t>(info.tcpi_rto / 1000, 2 * nStallMillis);
}

ESocketStatus CTcpSocket::SendSome(const void* pData, size_t nLength, size_t& nSent) {
  nSent = 0;
  if (m_fd < 0) return ESocketStatus::kClosed;
  if (nLength == 0) return ESocketStatus::kOk;
  for (;;) {
    const ssize_t n = send(m_fd, pData, nLength, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      nSent = static_cast<size_t>(n);
      m_nSent.fetch_add(nSent);
      return ESocketStatus::kOk;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ESocketStatus::kOk;
    return Fail(errno);
  }
}

ESocketStatus CTcpSocket::Receive(void* pBuffer, size_t nSize, size_t& nReceived, int64_t nTimeoutMillis) {
  nReceived = 0;
  if (m_fd < 0) return ESocketStatus::kClosed;
  if (nSize == 0) return ESocketStatus::kOk;
  bool bWaited = false;
  for (;;) {
    // Data that is already there is taken without a poll first.
    const ssize_t n = recv(m_fd, pBuffer, nSize, MSG_DONTWAIT);
    if (n > 0) {
      nReceived = static_cast<size_t>(n);
      return ESocketStatus::kOk;
    }
    if (n == 0) return ESocketStatus::kClosed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(errno);
    if (bWaited && nTimeoutMillis == 0) return ESocketStatus::kTimeout;
    const ESocketStatus status = Wait(POLLIN, nTimeoutMillis);
    if (status != ESocketStatus::kOk) return status;
    // A wake-up without data (rare) waits again for the whole time.
    bWaited = true;
  }
}

ESocketStatus CTcpSocket::ReceiveAll(void* pBuffer, size_t nSize, int64_t nTimeoutMillis) {
  const int64_t nStart = MonotonicMillis();
  auto* p = static_cast<uint8_t*>(pBuffer);
  while (nSize > 0) {
    const int64_t nLeft = Remaining(nTimeoutMillis, nStart);
    if (nLeft == 0) return ESocketStatus::kTimeout;
    size_t nReceived = 0;
    const ESocketStatus status = Receive(p, nSize, nReceived, nLeft);
    if (status != ESocketStatus::kOk) return status;
    p += nReceived;
    nSize -= nReceived;
  }
  return ESocketStatus::kOk;
}

bool CTcpSocket::SetNoDelay(bool bOn) {
  const int n = bOn ? 1 : 0;
  return m_fd >= 0 && setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &n, sizeof n) == 0;
}

bool CTcpSocket::SetUnsentLimit(int nBytes) {
  return m_fd >= 0 && setsockopt(m_fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &nBytes, sizeof nBytes) == 0;
}

namespace {

// A rate-based control (BBR) paces at the delivery rate it saw over round trips as long as a
// slow spell's: once the cable is fast again it holds what waits to the slow rate for seconds.
// A link's own window already bounds what is outstanding, so a window-based control, which
// sends as acknowledgements come, costs nothing; another window-based choice of the system stays.
// It is set before the first segment: the system keeps pacing a socket that began with BBR, at
// a rate from the slow spell's round trips, whatever control it has later.
bool SendAckClocked(int fd) {
  char name[32] = {};
  socklen_t nLength = sizeof name - 1;
  if (fd < 0 || getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &nLength) != 0) return false;
  if (std::strncmp(name, "bbr", 3) != 0) return true;
  for (const char* pszName : {"cubic", "reno"})
    if (setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, pszName, static_cast<socklen_t>(std::strlen(pszName))) == 0)
      return true;
  return false;
}

}  // namespace

bool CTcpSocket::SetAckClocked() { return SendAckClocked(m_fd); }

bool CTcpSocket::SetRetransmitBound(int nMillis) {
#ifndef TCP_RTO_MAX_MS
  // The system's value, for headers older than the option (systems before it refuse it).
  constexpr int TCP_RTO_MAX_MS = 44;
#endif
  return m_fd >= 0 && setsockopt(m_fd, IPPROTO_TCP, TCP_RTO_MAX_MS, &nMillis, sizeof nMillis) == 0;
}

bool CTcpSocket::SetUnacknowledgedLimit(int64_t nMillis) {
  const unsigned int n = static_cast<unsigned int>(std::clamp<int64_t>(nMillis, 0, std::numeric_limits<int>::max()));
  return m_fd >= 0 && setsockopt(m_fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &n, sizeof n) == 0;
}

bool CTcpSocket::SetKeepAlive(bool bOn) {
  const int n = bOn ? 1 : 0;
  return m_fd >= 0 && setsockopt(m_fd, SOL_SOCKET, SO_KEEPALIVE, &n, sizeof n) == 0;
}

bool CTcpSocket::SetLingerOff() {
  const linger l{0, 0};
  return m_fd >= 0 && setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0;
}

void CTcpSocket::Shutdown() const {
  if (m_fd >= 0) shutdown(m_fd, SHUT_RDWR);
}

void CTcpSocket::Close(size_t nDrainBytes) {
  if (m_fd < 0) return;
  shutdown(m_fd, SHUT_RDWR);
  char buffer[4096];
  size_t nDrained = 0;
  while (nDrained < nDrainBytes) {
    const ssize_t n = recv(m_fd, buffer, std::min(sizeof buffer, nDrainBytes - nDrained), MSG_DONTWAIT);
    if (n <= 0) break;
    nDrained += static_cast<size_t>(n);
  }
  close(m_fd);
  m_fd = -1;
}

uint32_t CTcpSocket::GetPeerAddress() const {
  sockaddr_in in{};
  socklen_t n = sizeof in;
  if (m_fd < 0 || getpeername(m_fd, reinterpret_cast<sockaddr*>(&in), &n) != 0) return 0;
  return in.sin_addr.s_addr;
}

uint16_t CTcpSocket::GetPeerPort() const {
  sockaddr_in in{};
  socklen_t n = sizeof in;
  if (m_fd < 0 || getpeername(m_fd, reinterpret_cast<sockaddr*>(&in), &n) != 0) return 0;
  return ntohs(in.sin_port);
}

uint16_t CTcpSocket::GetLocalPort() const {
  sockaddr_in in{};
  socklen_t n = sizeof in;
  if (m_fd < 0 || getsockname(m_fd, reinterpret_cast<sockaddr*>(&in), &n) != 0) return 0;
  return ntohs(in.sin_port);
}

CTcpListener::~CTcpListener() { Close(); }

bool CTcpListener::Listen(uint32_t nBindAddress, uint16_t nPort, int nBacklog, int& nError, bool bAckClocked) {
  Close();
  nError = 0;
  m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (m_fd < 0) {
    nError = errno;
    return false;
  }
  const int nOn = 1;
  setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof nOn);
  if (bAckClocked) SendAckClocked(m_fd);
  const sockaddr_in in = MakeAddress(nBindAddress, nPort);
  if (bind(m_fd, reinterpret_cast<const sockaddr*>(&in), sizeof in) != 0 || listen(m_fd, nBacklog) != 0) {
    nError = errno;
    Close();
    return false;
  }
  m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_wakeFd < 0) {
    nError = errno;
    Close();
    return false;
  }
  return true;
}

uint16_t CTcpListener::GetPort() const {
  sockaddr_in in{};
  socklen_t n = sizeof in;
  if (m_fd < 0 || getsockname(m_fd, reinterpret_cast<sockaddr*>(&in), &n) != 0) return 0;
  return ntohs(in.sin_port);
}

ESocketStatus CTcpListener::Accept(CTcpSocket& socket, int64_t nTimeoutMillis) {
  if (m_fd < 0) return ESocketStatus::kClosed;
  pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
  const int n = PollFor(fds, 2, nTimeoutMillis);
  if (n < 0) return ESocketStatus::kError;
  if (fds[1].revents) return ESocketStatus::kClosed;
  if (n == 0) return ESocketStatus::kTimeout;
  if (fds[0].revents & (POLLNVAL | POLLERR)) return ESocketStatus::kClosed;
  const int fd = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    // The connection went away before it was taken: nothing came after all.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR)
      return ESocketStatus::kTimeout;
    return ESocketStatus::kError;
  }
  socket = CTcpSocket(fd);
  return ESocketStatus::kOk;
}

void CTcpListener::Interrupt() {
  if (m_wakeFd < 0) return;
  const uint64_t nOne = 1;
  [[maybe_unused]] const ssize_t n = write(m_wakeFd, &nOne, sizeof nOne);
}

void CTcpListener::Close() {
  if (m_fd >= 0) {
    shutdown(m_fd, SHUT_RDWR);
    close(m_fd);
  }
  if (m_wakeFd >= 0) close(m_wakeFd);
  m_fd = -1;
  m_wakeFd = -1;
}

}  // namespace platform
