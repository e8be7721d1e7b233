/*
 * Checks UDP sockets against the real loopback interface: sharing a port for broadcasts, dropping
 * oversized datagrams, and interrupting a wait. Each test opens its sockets through one helper,
 * and those that read data wait first and then receive through another. Sockets send to their own
 * port, so no outside peer is needed.
 */
#include "platform/UdpSocket.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using platform::CUdpSocket;
using platform::ESocketStatus;

// Addresses are held in network byte order: on a little-endian machine the lowest byte, 0x7F, is
// the leading 127.
constexpr uint32_t kLoopbackBroadcast = 0xFFFFFF7F;  // 127.255.255.255

void Open(CUdpSocket& socket, uint16_t nPort) {
  CUdpSocket::EOpenStep step;
  int nError = 0;
  ASSERT_TRUE(socket.Open(0, nPort, step, nError)) << nError;
}

// Waits for one datagram and reads it into at most nSize bytes.
ESocketStatus ReceiveOne(CUdpSocket& socket, std::vector<uint8_t>& data, size_t nSize, bool& bTooLarge) {
  bool bWoken = false;
  // Any result but kOk comes back as kTimeout, leaving data and bTooLarge untouched.
  if (socket.WaitReadable(10000, bWoken) != ESocketStatus::kOk) return ESocketStatus::kTimeout;
  data.assign(nSize, 0);
  size_t n = 0;
  uint32_t nFrom = 0;
  uint16_t nFromPort = 0;
  const ESocketStatus status = socket.ReceiveFrom(data.data(), nSize, n, nFrom, nFromPort, bTooLarge);
  // Cut to the count received, so a dropped datagram leaves data empty.
  data.resize(n);
  return status;
}

TEST(UdpSocket, EverySocketOnThePortHearsABroadcast) {
  CUdpSocket a, b;
  Open(a, 0);
  // Port 0 let the system choose for a; b must then join that same port.
  Open(b, a.GetLocalPort());
  const std::vector<uint8_t> hello = {1, 2, 3};
  ASSERT_TRUE(a.SendTo(hello.data(), hello.size(), kLoopbackBroadcast, a.GetLocalPort()));
  for (CUdpSocket* p : {&a, &b}) {
    std::vector<uint8_t> data;
    // Starts true so that the check below proves the receive cleared it.
    bool bTooLarge = true;
    ASSERT_EQ(ReceiveOne(*p, data, 16, bTooLarge), ESocketStatus::kOk);
    EXPECT_FALSE(bTooLarge);
    EXPECT_EQ(data, hello);
  }
}

TEST(UdpSocket, DatagramTooLargeIsDroppedWhole) {
  CUdpSocket a;
  Open(a, 0);
  const std::vector<uint8_t> big(100, 7), small = {9};
  ASSERT_TRUE(a.SendTo(big.data(), big.size(), 0x0100007F, a.GetLocalPort()));
  ASSERT_TRUE(a.SendTo(small.data(), small.size(), 0x0100007F, a.GetLocalPort()));
  std::vector<uint8_t> data;
  bool bTooLarge = false;
  // A dropped datagram still returns kOk; only bTooLarge tells that 100 bytes did not fit in 50.
  ASSERT_EQ(ReceiveOne(a, data, 50, bTooLarge), ESocketStatus::kOk);
  EXPECT_TRUE(bTooLarge);
  EXPECT_TRUE(data.empty());
  ASSERT_EQ(ReceiveOne(a, data, 50, bTooLarge), ESocketStatus::kOk);
  EXPECT_FALSE(bTooLarge);
  EXPECT_EQ(data, small);
}

TEST(UdpSocket, WakeEndsAWait) {
  CUdpSocket a;
  Open(a, 0);
  std::thread waker([&a] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    a.Wake();
  });
  bool bWoken = false;
  // A wake also returns kTimeout, so bWoken is what tells it from the 30 seconds running out.
  EXPECT_EQ(a.WaitReadable(30000, bWoken), ESocketStatus::kTimeout);
  EXPECT_TRUE(bWoken);
  waker.join();
  // The wake-up is used up.
  EXPECT_EQ(a.WaitReadable(0, bWoken), ESocketStatus::kTimeout);
  EXPECT_FALSE(bWoken);
}

}  // namespace
