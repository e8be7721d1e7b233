#pragma once
// A peer that speaks the link protocol by hand over a raw TCP socket, for the link tests.
#include <arpa/inet.h>

#include <chrono>
#include <memory>
#include <vector>

#include "kernel/LinkProtocol.h"
#include "kernel/Message.h"
#include "platform/TcpSocket.h"

namespace linktest {

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);
// A second loopback address: a peer on another computer, as the server sees it.
const uint32_t kOtherLoopback = htonl(0x7F000002);
constexpr int64_t kLong = 10000;  // ms; only matters when a test fails

class CRawPeer {
 public:
  // From the local address given (another loopback address, such as 127.0.0.2, is another
  // peer to the server); 0: the system's choice.
  bool Connect(uint16_t nPort, uint32_t nLocalAddress = 0) {
    if (nLocalAddress && !m_socket.Bind(nLocalAddress)) return false;
    return ConnectTo(kLoopback, nPort);
  }
  // To a server elsewhere (network byte order).
  bool ConnectTo(uint32_t nAddress, uint16_t nPort) {
    return m_socket.Connect(nAddress, nPort, kLong) == platform::ESocketStatus::kOk;
  }
  // Takes an accepted connection.
  void Adopt(platform::CTcpSocket socket) { m_socket = std::move(socket); }

  bool SendHandshake(const CLinkHandshake& own) {
    uint8_t bytes[kHandshakeSize];
    own.Encode(bytes);
    return m_socket.SendAll(bytes, sizeof bytes, kLong) == platform::ESocketStatus::kOk;
  }
  bool ReadHandshake(CLinkHandshake& peer) {
    uint8_t bytes[kHandshakeSize];
    if (m_socket.ReceiveAll(bytes, sizeof bytes, kLong) != platform::ESocketStatus::kOk) return false;
    peer = CLinkHandshake::Decode(bytes);
    return true;
  }
  bool SendBytes(const void* p, size_t n) { return m_socket.SendAll(p, n, kLong) == platform::ESocketStatus::kOk; }
  bool SendFrame(const CMessage& message) {
    uint8_t header[kFrameHeaderSize];
    EncodeFrameHeader(message, header);
    const platform::CSendSpan spans[2] = {{header, sizeof header}, {message.GetData(), message.GetLength()}};
    return m_socket.SendAll(spans, 2, kLong) == platform::ESocketStatus::kOk;
  }
  // The next frame, or null when the connection closed or nothing came in time.
  std::unique_ptr<CMessage> ReadFrame(int64_t nTimeoutMillis = kLong) {
    while (m_pending.empty()) {
      // Large replies come in few receives.
      if (m_buffer.empty()) m_buffer.resize(256 * 1024);
      size_t n = 0;
      m_last = m_socket.Receive(m_buffer.data(), m_buffer.size(), n, nTimeoutMillis);
      if (m_last != platform::ESocketStatus::kOk) return nullptr;
      m_reader.Feed(m_buffer.data(), n, m_pending);
    }
    std::unique_ptr<CMessage> p = std::move(m_pending.front());
    m_pending.erase(m_pending.begin());
    return p;
  }
  // True once the other side has closed (reading what still comes on the way).
  // A peer that keeps sending and never closes is not closed: a few waits' worth in all.
  bool WaitClosed(int64_t nTimeoutMillis = kLong) {
    uint8_t buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(6 * nTimeoutMillis);
    for (;;) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      size_t n = 0;
      const platform::ESocketStatus status = m_socket.Receive(buffer, sizeof buffer, n, nTimeoutMillis);
      if (status == platform::ESocketStatus::kClosed || status == platform::ESocketStatus::kError) return true;
      if (status == platform::ESocketStatus::kTimeout) return false;
    }
  }
  platform::ESocketStatus GetLastStatus() const { return m_last; }
  platform::CTcpSocket& Socket() { return m_socket; }

 private:
  platform::CTcpSocket m_socket;
  CLinkFrameReader m_reader{1u << 30};
  std::vector<std::unique_ptr<CMessage>> m_pending;
  std::vector<uint8_t> m_buffer;
  platform::ESocketStatus m_last = platform::ESocketStatus::kOk;
};

inline CLinkHandshake PeerHandshake(int64_t nComputerId, uint32_t nProcessId, uint32_t nRole = 3, uint8_t nProduct = 23,
                                    uint32_t nVersion = kLinkProtocolVersion) {
  CLinkHandshake h;
  h.nVersion = nVersion;
  h.nProductId = nProduct;
  h.nRole = nRole;
  h.nComputerId = nComputerId;
  h.nProcessId = nProcessId;
  h.strHostName = "rawpeer";
  return h;
}

}  // namespace linktest
