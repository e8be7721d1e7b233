#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/TcpSocket.h"

namespace platform {

// A UDP socket for broadcasts on the local network. Addresses are IPv4 in network byte order,
// ports in host byte order.
//
// Open switches broadcasting and address reuse on before it binds, so that every process of
// a computer can bind the same port and each receives every broadcast to it (tests do the same
// on loopback with 127.255.255.255). One thread receives; any thread may Wake it. Close must
// run when no other thread uses the socket any more.
class CUdpSocket {
 public:
  // The step of Open that failed.
  enum class EOpenStep { kNone, kCreate, kBroadcast, kReuseAddress, kBind };

  CUdpSocket() = default;
  ~CUdpSocket();
  CUdpSocket(const CUdpSocket&) = delete;
  CUdpSocket& operator=(const CUdpSocket&) = delete;

  // Creates the socket, switches broadcast and address reuse on and binds it (address 0:
  // every local address; port 0: one the system picks). False with the failed step and errno.
  bool Open(uint32_t nBindAddress, uint16_t nPort, EOpenStep& failedStep, int& nError);
  bool IsOpen() const { return m_fd >= 0; }
  // The port bound, also when the system picked it.
  uint16_t GetLocalPort() const;
  // For a receiver that waits on several sockets at once and receives with ReceiveFrom.
  int GetHandle() const { return m_fd; }

  // Waits until a datagram can be read (kOk), Wake is called (kTimeout with bWoken set), or
  // the time is up (kTimeout). A wake-up is used up by the wait that sees it.
  ESocketStatus WaitReadable(int64_t nTimeoutMillis, bool& bWoken);
  ESocketStatus WaitWritable(int64_t nTimeoutMillis) const;
  // Makes the receiving thread's current or next wait return. Safe from any thread.
  void Wake();

  // One datagram without waiting. A datagram larger than nSize is read and dropped whole:
  // kOk with bTooLarge set and nothing in the buffer. kTimeout when none is there.
  ESocketStatus ReceiveFrom(void* pBuffer, size_t nSize, size_t& nReceived, uint32_t& nFromAddress,
                            uint16_t& nFromPort, bool& bTooLarge);
  // One datagram; false when the system did not take it whole.
  bool SendTo(const void* pData, size_t nLength, uint32_t nAddress, uint16_t nPort);

  void Close();
  int GetLastError() const { return m_nLastError; }

 private:
  int m_fd = -1;
  int m_wakeFd = -1;  // eventfd that Wake sets
  int m_nLastError = 0;
};

}  // namespace platform
