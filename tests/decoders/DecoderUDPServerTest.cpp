// The UDP decoder-command server on loopback: two test sockets stand for the decoders'
// ports 5400 and 5403.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PortTestSupport.h"
#include "decoders/p3/P3Protocol.h"
#include "decoders/ports/DecoderUDPServer.h"
#include "foundation/P3TestSupport.h"
#include "platform/UdpSocket.h"

namespace {

using namespace porttest;

void Open(platform::CUdpSocket& socket) {
  platform::CUdpSocket::EOpenStep step;
  int nError = 0;
  ASSERT_TRUE(socket.Open(kLoopback, 0, step, nError)) << nError;
}

// The next datagram on the socket; empty when none came in time.
std::vector<uint8_t> ReceiveDatagram(platform::CUdpSocket& socket, int64_t nMillis = kLong) {
  bool bWoken = false;
  if (socket.WaitReadable(nMillis, bWoken) != platform::ESocketStatus::kOk) return {};
  std::vector<uint8_t> data(8192);
  size_t n = 0;
  uint32_t nFrom = 0;
  uint16_t nFromPort = 0;
  bool bTooLarge = false;
  socket.ReceiveFrom(data.data(), data.size(), n, nFrom, nFromPort, bTooLarge);
  data.resize(n);
  return data;
}

// The TOR of the one P3 record in a datagram; 0 when it holds anything else.
uint16_t TorOf(const std::vector<uint8_t>& datagram) {
  p3test::CCollector parser;
  parser.Feed(datagram.data(), datagram.size(), 0);
  return parser.records.size() == 1 ? parser.records[0].nTOR : 0;
}

std::unique_ptr<CMessage> Target(uint16_t nId) {
  SDecServerTarget target;
  return MakeDecMessage(nId, target);
}

// A module that takes the datagrams only when the test lets it: until then they wait in its
// queue.
class CSlowModule : public CPortCollector {
 public:
  void PostDecoderMessage(std::unique_ptr<CMessage> pMessage) override {
    if (pMessage && pMessage->m_nId == MSG_DEC_UDP_DATA) ++nPosted;
    CPortCollector::PostDecoderMessage(std::move(pMessage));
  }
  size_t GetQueuedDatagrams() const override { return nPosted.load() - nTaken.load(); }

  std::atomic<size_t> nPosted{0};
  std::atomic<size_t> nTaken{0};
};

template <class TOwner>
struct SServerOf {
  TOwner owner;
  platform::CUdpSocket decodersA, decodersB;  // stand for every decoder's 5400 and 5403
  CDecoderUDPServer server{&owner};

  explicit SServerOf(uint16_t nLocalPortA = 0) {
    Open(decodersA);
    Open(decodersB);
    SDecoderUDPSettings settings;
    settings.nBindAddress = kLoopback;
    settings.nLocalPortA = nLocalPortA;
    settings.nLocalPortB = 0;
    settings.nTargetPortA = decodersA.GetLocalPort();
    settings.nTargetPortB = decodersB.GetLocalPort();
    settings.nBroadcastAddress = kLoopback;
    server.Configure(settings);
    EXPECT_TRUE(server.Start());
  }
  // Waits until the server's sockets are bound (its thread opens them).
  bool Ready(bool bNeedA = true) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((bNeedA && server.GetLocalPortA() == 0) || server.GetLocalPortB() == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  SDecUdpData Datagram(size_t i) {
    const std::vector<SSeen> items = owner.posted.ItemsWithId(MSG_DEC_UDP_DATA);
    SDecUdpData data;
    if (i < items.size()) {
      CMessage m(MSG_DEC_UDP_DATA, 0, 0, 0);
      m.WriteBytes(items[i].payload.data(), static_cast<uint32_t>(items[i].payload.size()));
      EXPECT_TRUE(ReadsWhole(m, data));
    }
    return data;
  }
};

using SServer = SServerOf<CPortCollector>;

TEST(DecoderUDPServer, ThePollGoesOutInOrderWithTheNetworkRequestsSplitBetweenThePorts) {
  SServer s;
  ASSERT_TRUE(s.Ready());
  s.server.Post(Target(MSG_DEC_POLL_PORTS));
  // Queued behind the poll: leaves after all of it.
  SDecHeader reset;
  s.server.Post(MakeDecMessage(MSG_DEC_RESET, reset));
  const std::vector<uint16_t> kOnA = {MSG_DEC_VERSION, MSG_DEC_NETWORK_CONFIG, MSG_DEC_TIMING_CONFIG,
                                      MSG_DEC_TIMELINE_CONFIG, MSG_DEC_DEVICE_CONFIG, MSG_DEC_RESET};
  const std::vector<uint16_t> kOnB = {MSG_DEC_VERSION, MSG_DEC_NETWORK_CONFIG_EX, MSG_DEC_TIMING_CONFIG,
                                      MSG_DEC_TIMELINE_CONFIG, MSG_DEC_DEVICE_CONFIG, MSG_DEC_RESET};
  for (uint16_t nId : kOnA) EXPECT_EQ(EncodeP3(s.owner, Command(nId, kNoPort), kNoPort), ReceiveDatagram(s.decodersA)) << std::hex << nId;
  for (uint16_t nId : kOnB) EXPECT_EQ(EncodeP3(s.owner, Command(nId, kNoPort), kNoPort), ReceiveDatagram(s.decodersB)) << std::hex << nId;
  EXPECT_TRUE(ReceiveDatagram(s.decodersA, 200).empty());
  // Ids the server does not broadcast are ignored.
  SDecHeader ping;
  s.server.Post(MakeDecMessage(MSG_DEC_PING, ping));
  s.server.Post(MakeDecMessage(MSG_DEC_TIMING_CONFIG, ping));
  EXPECT_EQ(EncodeP3(s.owner, Command(MSG_DEC_TIMING_CONFIG, kNoPort), kNoPort), ReceiveDatagram(s.decodersA));
}

// A command the server does not broadcast (the version request that each status record of a
// decoder not yet known calls for, by the thousand in a flood of datagrams) is deleted as it is
// posted, also while a poll holds the queue, where it would otherwise pile up; one it broadcasts
// still waits for the poll.
TEST(DecoderUDPServer, ACommandItDoesNotBroadcastIsDeletedAsItIsPosted) {
  // A version request that counts its deletion.
  class CCounted : public CMessage {
   public:
    explicit CCounted(std::atomic<size_t>& nDeleted) : CMessage(MSG_DEC_VERSION, 0, 0, 0), m_nDeleted(nDeleted) {
      WriteInt(kNoPort);
      WriteInt(0x00A00001);
    }
    ~CCounted() override { ++m_nDeleted; }

   private:
    std::atomic<size_t>& m_nDeleted;
  };
  SServer s;
  ASSERT_TRUE(s.Ready());
  s.server.Post(Target(MSG_DEC_POLL_PORTS));
  std::atomic<size_t> nDeleted{0};
  constexpr size_t kPosted = 1000;
  for (size_t i = 0; i < kPosted; ++i) s.server.Post(std::make_unique<CCounted>(nDeleted));
  EXPECT_EQ(kPosted, nDeleted.load());
  SDecHeader reset;
  s.server.Post(MakeDecMessage(MSG_DEC_RESET, reset));
  const std::vector<uint8_t> resetBytes = EncodeP3(s.owner, Command(MSG_DEC_RESET, kNoPort), kNoPort);
  for (int i = 0; i < 5; ++i) EXPECT_NE(resetBytes, ReceiveDatagram(s.decodersA)) << "poll step " << i;
  EXPECT_EQ(resetBytes, ReceiveDatagram(s.decodersA));
}

TEST(DecoderUDPServer, TheSyncPulseIsPostedBeforeTheTimeRequestLeaves) {
  SServer s;
  ASSERT_TRUE(s.Ready());
  s.server.Post(Target(MSG_DEC_UDP_TIME_SYNC));
  const std::vector<uint8_t> request = ReceiveDatagram(s.decodersA);
  ASSERT_EQ(1u, s.owner.posted.Count(MSG_DEC_SYNC_PULSE));
  EXPECT_EQ(0x24, TorOf(request));
  EXPECT_EQ(0x24, TorOf(ReceiveDatagram(s.decodersB)));
  // The pulse carries the request id that went out (field 0x85).
  CMessage m(MSG_DEC_SYNC_PULSE, 0, 0, 0);
  const std::vector<uint8_t> payload = s.owner.posted.ItemsWithId(MSG_DEC_SYNC_PULSE)[0].payload;
  m.WriteBytes(payload.data(), static_cast<uint32_t>(payload.size()));
  SDecSyncPulse pulse;
  ASSERT_TRUE(ReadsWhole(m, pulse));
  p3test::CCollector parser;
  parser.Feed(request.data(), request.size(), 0);
  ASSERT_EQ(1u, parser.records.size());
  int64_t nRequestId = 0;
  for (const auto& [nTag, value] : parser.records[0].fields)
    if (nTag == 0x85 && value.size() == 8) std::memcpy(&nRequestId, value.data(), 8);
  EXPECT_EQ(pulse.nSyncTime, nRequestId);
}

TEST(DecoderUDPServer, DatagramsCarryTheirSourceReceiptTimeAndTheTimeSinceTheirSocketsTimeRequest) {
  SServer s;
  ASSERT_TRUE(s.Ready());
  s.owner.counter = 10000000;
  s.server.Post(Target(MSG_DEC_UDP_TIME_SYNC));
  ASSERT_FALSE(ReceiveDatagram(s.decodersA).empty());
  ASSERT_FALSE(ReceiveDatagram(s.decodersB).empty());

  auto SendFrom = [&](platform::CUdpSocket& from, uint16_t nToPort, int64_t nNow, size_t nExpected) {
    s.owner.counter = nNow;
    const std::vector<uint8_t> answer = {0x8E, 0x02, 0x8F};
    EXPECT_TRUE(from.SendTo(answer.data(), answer.size(), kLoopback, nToPort));
    return s.owner.posted.WaitForId(MSG_DEC_UDP_DATA, nExpected);
  };
  ASSERT_TRUE(SendFrom(s.decodersA, s.server.GetLocalPortA(), 11500000, 1));
  SDecUdpData data = s.Datagram(0);
  EXPECT_EQ(1500000, data.nElapsed);
  EXPECT_EQ(11500000, data.nReceiptTime);
  EXPECT_EQ(0x7F000001u, data.nSourceAddress);
  EXPECT_EQ(s.decodersA.GetLocalPort(), data.nSourcePort);
  EXPECT_EQ((std::vector<uint8_t>{0x8E, 0x02, 0x8F}), data.datagram);

  // 2.5 s after the request: the stamp is forgotten, and the next datagram carries the whole
  // counter value. Socket B keeps its own stamp.
  ASSERT_TRUE(SendFrom(s.decodersA, s.server.GetLocalPortA(), 12500000, 2));
  EXPECT_EQ(2500000, s.Datagram(1).nElapsed);
  ASSERT_TRUE(SendFrom(s.decodersA, s.server.GetLocalPortA(), 13000000, 3));
  EXPECT_EQ(13000000, s.Datagram(2).nElapsed);
  ASSERT_TRUE(SendFrom(s.decodersB, s.server.GetLocalPortB(), 13000000, 4));
  EXPECT_EQ(3000000, s.Datagram(3).nElapsed);
  EXPECT_EQ(s.decodersB.GetLocalPort(), s.Datagram(3).nSourcePort);

  // A datagram larger than the server takes is dropped whole and counted.
  const std::vector<uint8_t> big(CDecoderUDPServer::kMaxDatagram + 1, 0x8E);
  ASSERT_TRUE(s.decodersA.SendTo(big.data(), big.size(), kLoopback, s.server.GetLocalPortA()));
  ASSERT_TRUE(SendFrom(s.decodersA, s.server.GetLocalPortA(), 14000000, 5));
  EXPECT_EQ(1u, s.server.GetDroppedDatagrams());
}

// While the bound of datagrams waits for the module, what comes is read and dropped, counted and
// logged once (then once a minute); once the module has taken them, datagrams go to it again.
TEST(DecoderUDPServer, DatagramsBeyondWhatWaitsForTheModuleAreDroppedAndLogged) {
  SServerOf<CSlowModule> s;
  ASSERT_TRUE(s.Ready());
  constexpr size_t kBound = CDecoderUDPServer::kMaxQueuedDatagrams;
  constexpr size_t kBeyond = 40;
  const std::vector<uint8_t> datagram = {0x8E, 0x02, 0x8F};
  const auto send = [&](size_t nCount) {
    // A few at a time, so that the system's buffer of the socket never drops one.
    for (size_t nSent = 0; nSent < nCount;) {
      const size_t nBefore = s.owner.nPosted.load() + s.server.GetOverflowDatagrams();
      const size_t nBatch = std::min<size_t>(16, nCount - nSent);
      for (size_t i = 0; i < nBatch; ++i)
        ASSERT_TRUE(s.decodersA.SendTo(datagram.data(), datagram.size(), kLoopback, s.server.GetLocalPortA()));
      nSent += nBatch;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLong);
      while (s.owner.nPosted.load() + s.server.GetOverflowDatagrams() < nBefore + nBatch) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  };
  send(kBound + kBeyond);
  EXPECT_EQ(kBound, s.owner.nPosted.load());
  EXPECT_EQ(kBeyond, s.server.GetOverflowDatagrams());
  EXPECT_EQ(0u, s.server.GetDroppedDatagrams());
  ASSERT_EQ(1u, s.owner.CountLogs("udpserver"));
  EXPECT_NE(std::string::npos, s.owner.LogTexts("udpserver")[0].find("Datagrams are dropped: 256 datagrams wait"));

  s.owner.nTaken.store(kBound);
  send(5);
  EXPECT_EQ(kBound + 5, s.owner.nPosted.load());
  EXPECT_EQ(kBeyond, s.server.GetOverflowDatagrams());
  EXPECT_EQ(1u, s.owner.CountLogs("udpserver"));
}

TEST(DecoderUDPServer, ASocketThatCannotBeBoundIsLoggedAndTheOtherStillWorks) {
  // A port held by a socket without address reuse cannot be bound again.
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = kLoopback;
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in));
  socklen_t n = sizeof in;
  ASSERT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&in), &n));
  {
    SServer s(ntohs(in.sin_port));
    ASSERT_TRUE(s.Ready(false));
    ASSERT_TRUE(s.owner.WaitForLog("udpserver", "bind failed"));
    EXPECT_EQ(0, s.server.GetLocalPortA());
    s.server.Post(Target(MSG_DEC_POLL_PORTS));
    EXPECT_EQ(EncodeP3(s.owner, Command(MSG_DEC_VERSION, kNoPort), kNoPort), ReceiveDatagram(s.decodersB));
    EXPECT_TRUE(ReceiveDatagram(s.decodersA, 300).empty());
  }
  close(fd);
}

}  // namespace
