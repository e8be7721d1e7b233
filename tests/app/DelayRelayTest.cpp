// The tests' delay relay between two sockets of the test: what the program tests build their
// poor links on. Bounds are lower bounds only where a loaded machine can only add to them.
#include "app/DelayRelay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "platform/TcpSocket.h"

namespace {

using apptest::CDelayRelay;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Polls the predicate for up to ten seconds.
bool Eventually(const std::function<bool()>& pred) {
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

// A target listening on loopback, a relay to it, and one connection through the relay: the
// peer's end and the target's.
class DelayRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int nError = 0;
    ASSERT_TRUE(m_target.Listen(htonl(INADDR_LOOPBACK), 0, 4, nError));
    m_pRelay = std::make_unique<CDelayRelay>(INADDR_LOOPBACK, m_target.GetPort());
    ASSERT_TRUE(m_pRelay->IsReady());
    ASSERT_EQ(m_peer.Connect(htonl(m_pRelay->GetAddress()), m_pRelay->GetPort(), 5000), platform::ESocketStatus::kOk);
    ASSERT_EQ(m_target.Accept(m_far, 5000), platform::ESocketStatus::kOk);
  }
  // Reads n bytes from the socket.
  static std::vector<uint8_t> Read(platform::CTcpSocket& socket, size_t n) {
    std::vector<uint8_t> bytes(n);
    EXPECT_EQ(socket.ReceiveAll(bytes.data(), n, 10000), platform::ESocketStatus::kOk);
    return bytes;
  }
  // The time one byte takes from the socket to the other.
  static Clock::duration Crossing(platform::CTcpSocket& from, platform::CTcpSocket& to) {
    const uint8_t nByte = 7;
    const Clock::time_point sent = Clock::now();
    EXPECT_EQ(from.SendAll(&nByte, 1, 5000), platform::ESocketStatus::kOk);
    EXPECT_EQ(Read(to, 1), std::vector<uint8_t>{7});
    return Clock::now() - sent;
  }

  platform::CTcpListener m_target;
  std::unique_ptr<CDelayRelay> m_pRelay;
  platform::CTcpSocket m_peer;
  platform::CTcpSocket m_far;
};

// Each way keeps its own delay, and a change holds only the bytes that come after it.
TEST_F(DelayRelayTest, EachWayIsHeldItsOwnDelay) {
  m_pRelay->SetDelay(CDelayRelay::kUp, milliseconds(150));
  m_pRelay->SetDelay(CDelayRelay::kDown, milliseconds(40));
  EXPECT_GE(Crossing(m_peer, m_far), milliseconds(150));
  EXPECT_GE(Crossing(m_far, m_peer), milliseconds(40));
  m_pRelay->SetDelays(milliseconds(0));
  EXPECT_LT(Crossing(m_peer, m_far), milliseconds(150));
}

// However the jitter falls, the stream comes whole and in order, each way.
TEST_F(DelayRelayTest, JitterNeverReordersTheStream) {
  m_pRelay->SetDelays(milliseconds(1), milliseconds(30));
  constexpr size_t kPieces = 300;
  std::vector<uint8_t> sent(kPieces * 16);
  std::iota(sent.begin(), sent.end(), 0);
  std::thread writer([&] {
    for (size_t i = 0; i < kPieces; ++i) {
      m_peer.SendAll(sent.data() + i * 16, 16, 5000);
      m_far.SendAll(sent.data() + i * 16, 16, 5000);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  const std::vector<uint8_t> up = Read(m_far, sent.size());
  const std::vector<uint8_t> down = Read(m_peer, sent.size());
  writer.join();
  EXPECT_EQ(up, sent);
  EXPECT_EQ(down, sent);
}

// A cut delivers nothing either way and loses nothing: the bytes wait and go, in order, when it
// ends; one way may come back before the other. A close passes through behind the bytes.
TEST_F(DelayRelayTest, ACutHoldsTheBytesUntilItEnds) {
  m_pRelay->SetCut(true);
  std::vector<uint8_t> bytes(200'000);
  std::iota(bytes.begin(), bytes.end(), 0);
  std::thread writer([&] { m_peer.SendAll(bytes.data(), bytes.size(), 10000); });
  const uint8_t nDown = 9;
  ASSERT_EQ(m_far.SendAll(&nDown, 1, 5000), platform::ESocketStatus::kOk);
  ASSERT_TRUE(Eventually([&] {
    return m_pRelay->GetWaiting(CDelayRelay::kUp) == bytes.size() && m_pRelay->GetWaiting(CDelayRelay::kDown) == 1;
  }));
  writer.join();
  EXPECT_EQ(m_far.WaitReadable(0), platform::ESocketStatus::kTimeout);
  EXPECT_EQ(m_peer.WaitReadable(0), platform::ESocketStatus::kTimeout);
  m_pRelay->SetCut(CDelayRelay::kUp, false);
  EXPECT_EQ(Read(m_far, bytes.size()), bytes);
  EXPECT_EQ(m_peer.WaitReadable(0), platform::ESocketStatus::kTimeout);
  m_pRelay->SetCut(CDelayRelay::kDown, false);
  EXPECT_EQ(Read(m_peer, 1), std::vector<uint8_t>{9});
  m_peer.Close();
  uint8_t nByte = 0;
  size_t nReceived = 0;
  EXPECT_EQ(m_far.Receive(&nByte, 1, nReceived, 5000), platform::ESocketStatus::kClosed);
}

}  // namespace
