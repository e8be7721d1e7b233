#pragma once
#include <functional>
#include <cstddef>
#include <atomic>
#include <cstdint>
#include <string>

namespace platform {

class CLocalListener;

// What a wait or a transfer on a socket came to.
enum class ESocketStatus {
  kOk,       // done (or ready)
  kTimeout,  // nothing happened within the time given
  kClosed,   // the peer closed the connection, or the socket was shut down
  kError,    // the system refused; GetLastError tells why
};

// A time-out of kNoTimeout waits as long as it takes.
constexpr int64_t kNoTimeout = -1;

// One piece of a gathered send: the bytes are not copied.
struct CSendSpan {
  const void* pData = nullptr;
  size_t nLength = 0;
};

// A TCP connection. Addresses are IPv4 in network byte order (as the socket layer gives
// them), ports in host byte order.
//
// Every transfer waits with poll and never blocks past its time-out; sends never raise
// SIGPIPE. One thread may send while another receives and a third shuts the socket down:
// Shutdown makes both return at once. Close (and the destructor) must run only when no other
// thread uses the socket any more. Move-only; the object owns its descriptor.
class CTcpSocket {
 public:
  CTcpSocket() = default;
  ~CTcpSocket();
  CTcpSocket(CTcpSocket&& other) noexcept;
  CTcpSocket& operator=(CTcpSocket&& other) noexcept;
  CTcpSocket(const CTcpSocket&) = delete;
  CTcpSocket& operator=(const CTcpSocket&) = delete;

  // A new unconnected socket; false (with the error) when the system has none to give.
  bool Create();
  // Gives the socket made by Create this local address (a port the system picks) before it
  // connects, so the peer sees the connection come from there; false with the error.
  bool Bind(uint32_t nLocalAddress);
  // Connects the socket made by Create, waiting at most nTimeoutMillis. A Shutdown from
  // another thread ends the wait. Creates the socket first when there is none.
  ESocketStatus Connect(uint32_t nAddress, uint16_t nPort, int64_t nTimeoutMillis);

  // Sends every byte of the spans in as few calls as the socket takes. The time-out is the
  // peer's stall: a wait for room goes on as long as the peer takes bytes (GetBytesTaken grows)
  // within every such span, so a slow but moving peer never fails, however long the system
  // keeps the socket unwritable; a peer that takes nothing for that long does (kTimeout, the
  // bytes sent so far stay sent).
  ESocketStatus SendAll(const CSendSpan* pSpans, size_t nSpans, int64_t nStallMillis);
  ESocketStatus SendAll(const void* pData, size_t nLength, int64_t nStallMillis);
  // The same, handing the socket no more than the peer has room for: while what it was handed
  // and has not acknowledged is within nLook of the most it may hold (outstanding(), asked
  // again as it goes), the send waits, looking every few milliseconds; the peer's stall counts
  // as above. With nPieceBytes, each call hands the socket at most that many bytes as a record
  // of their own, which the system sends as a burst of its own, never joined to the next.
  using OutstandingLimit = std::function<uint64_t()>;
  ESocketStatus SendAll(const CSendSpan* pSpans, size_t nSpans, int64_t nStallMillis, const OutstandingLimit& outstanding,
                        size_t nPieceBytes = 0);
  // One send of what the socket takes now, never waiting: nSent may be 0 (kOk) when it has
  // no room. For a thread that waits for room itself, among other descriptors.
  ESocketStatus SendSome(const void* pData, size_t nLength, size_t& nSent);
  // One receive of at most nSize bytes, waiting at most nTimeoutMillis for data to come;
  // nReceived is what came (kOk only with at least one byte).
  ESocketStatus Receive(void* pBuffer, size_t nSize, size_t& nReceived, int64_t nTimeoutMillis);
  // Exactly nSize bytes, all within nTimeoutMillis.
  ESocketStatus ReceiveAll(void* pBuffer, size_t nSize, int64_t nTimeoutMillis);
  // Waits until data (or the peer's close) can be read.
  ESocketStatus WaitReadable(int64_t nTimeoutMillis) const;
  // Bytes of what was sent that the peer has taken (acknowledged), counted from the start of
  // the connection: it grows while the peer takes what waits, whatever the sending thread is
  // doing. From any thread.
  uint64_t GetBytesTaken() const;
  // Bytes the system has taken from this socket's sends, on the same count.
  uint64_t GetBytesSent() const { return m_nSent.load(); }
  // What the peer has taken (GetBytesTaken), the connection's quickest round trip so far in
  // microseconds (0 when the system does not say), and for how long in all it had bytes the
  // peer had not acknowledged, in microseconds, counted in the system's ticks (-1 when the
  // system does not say). From any thread.
  struct SSendProgress {
    uint64_t nTaken = 0;
    int64_t nQuickestMicros = 0;
    int64_t nBusyMicros = -1;
  };
  SSendProgress GetSendProgress() const;
  // How long the peer is given to take something before a stall of nStallMillis (or a silence)
  // is its own. While the system holds bytes the peer has not acknowledged (on the way, or not
  // sent yet), time the system itself takes is not the peer's: while the peer has room for more
  // and has answered the last data the system sent it, or was sent it less than the time ago, or
  // the system counts segments lost, what still waits is the system's (its pacing and queues
  // follow round trips, grown to seconds on a shared slow cable; what was lost waits for its
  // retransmission timer), and the limit is three times the time; else, what was lost on the
  // way waits for the system's retransmission time-out (grown by each try) before it reaches the
  // peer again, and the limit is the time and that time-out, at most three times the time. A
  // peer that takes nothing, or has no room, is still given up within that. A negative time
  // stays without limit.
  int64_t GetStallLimit(int64_t nStallMillis) const;

  bool SetNoDelay(bool bOn);
  // The socket takes no more than about nBytes that it has not sent yet, so that what waits
  // beyond them waits with the writer, who can see it, and not for seconds inside the system.
  bool SetUnsentLimit(int nBytes);
  // What the socket sends goes as the peer's acknowledgements make room, not at a rate the system
  // estimated earlier; false where the system allows no such control. Called before the socket
  // connects: one that began with a rate-based control keeps its pacing when changed later.
  bool SetAckClocked();
  // The system waits at most about nMillis between tries to send again what the peer did not
  // acknowledge, however many tries failed, so a peer whose network is back is reached within that
  // rather than after a wait doubled by every try; false where the system allows no such bound.
  bool SetRetransmitBound(int nMillis);
  // The system gives the connection up once what it sent has waited unacknowledged for about
  // nMillis (by default it counts its tries, which a bound above makes short); false where it
  // allows no such time.
  bool SetUnacknowledgedLimit(int64_t nMillis);
  bool SetKeepAlive(bool bOn);
  // Close returns at once and the system sends what is still queued.
  bool SetLingerOff();

  // Shuts both directions down; the descriptor stays until Close. Safe from any thread.
  void Shutdown() const;
  // Shuts down, reads and drops at most nDrainBytes of what the peer still sends without
  // waiting for more, and releases the descriptor.
  void Close(size_t nDrainBytes = 65536);

  bool IsOpen() const { return m_fd >= 0; }
  int GetHandle() const { return m_fd; }
  // The errno of the last failure on this socket.
  int GetLastError() const { return m_nLastError; }

  uint32_t GetPeerAddress() const;
  uint16_t GetPeerPort() const;
  uint16_t GetLocalPort() const;

 private:
  friend class CTcpListener;
  // A local stream connection is carried the same way.
  friend class CLocalListener;
  friend ESocketStatus ConnectLocal(const std::string&, const std::string&, CTcpSocket&, int&);
  explicit CTcpSocket(int fd) : m_fd(fd) {}
  ESocketStatus Wait(short nEvents, int64_t nTimeoutMillis) const;
  ESocketStatus Fail(int nError);

  int m_fd = -1;
  int m_nLastError = 0;
  std::atomic<uint64_t> m_nSent{0};  // bytes the system took from the sends
};

// A listening TCP socket. Accept waits with poll and can be interrupted from another thread,
// so a service stops without closing a descriptor under its accept thread.
class CTcpListener {
 public:
  CTcpListener() = default;
  ~CTcpListener();
  CTcpListener(const CTcpListener&) = delete;
  CTcpListener& operator=(const CTcpListener&) = delete;

  // Binds to the address (0: every local address) and port (0: one the system picks), with
  // address reuse, and listens. False with the errno in nError. With bAckClocked the connections
  // it accepts send as CTcpSocket::SetAckClocked says, from their first segment.
  bool Listen(uint32_t nBindAddress, uint16_t nPort, int nBacklog, int& nError, bool bAckClocked = false);
  // The port bound, also when the system picked it.
  uint16_t GetPort() const;
  bool IsListening() const { return m_fd >= 0; }
  // For a caller that waits on this socket among others and accepts with a zero time-out.
  int GetHandle() const { return m_fd; }

  // Waits for a connection; kTimeout when none came in time, kClosed when interrupted or
  // closed, kError when the system cannot take it now (out of descriptors: the caller waits a
  // little before it tries again). The socket has close-on-exec set.
  ESocketStatus Accept(CTcpSocket& socket, int64_t nTimeoutMillis);
  // Makes every current and later Accept return kClosed until Close. Safe from any thread.
  void Interrupt();
  // Must run when no thread is in Accept any more.
  void Close();

 private:
  int m_fd = -1;
  int m_wakeFd = -1;  // eventfd that Interrupt sets
};

}  // namespace platform
