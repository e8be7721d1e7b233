#include "kernel/UDPServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/ZBBuffer.h"
#include "kernel/KernelTestSupport.h"
#include "platform/UdpSocket.h"

using namespace kerneltest;

namespace {

constexpr uint32_t kLoopbackBroadcast = 0xFFFFFF7F;  // 127.255.255.255
constexpr uint32_t kLoopback = 0x0100007F;
constexpr auto kPatience = std::chrono::seconds(10);

CKernelInfo Self(int64_t nComputerId, uint16_t nPort, const std::string& strHost) {
  CKernelInfo self;
  self.m_strHostName = strHost;
  self.m_nAddress = 0x0A00000A;  // what it believes; answers are taken from the datagram's source
  self.m_nNetmask = 0x00FFFFFF;
  self.m_nPort = nPort;
  self.m_nComputerId = nComputerId;
  self.m_nProductId = 23;
  self.m_nLinkVersion = 0x04010000;
  self.m_nMessageVersion = 0x01010003;
  self.m_nRole = 0;
  self.m_strProductName = "Velion Cycling";
  self.m_strVersionText = "1.1.3";
  return self;
}

int64_t KeyOf(int64_t nComputerId, uint16_t nPort) {
  return static_cast<int64_t>((static_cast<uint64_t>(nComputerId) << 16) | nPort);
}

std::vector<CKernelInfo> Reports(CCaptureQueue& queue) {
  std::vector<CKernelInfo> out;
  for (const SSeen& s : queue.ItemsWithId(MSG_SERVER_INFO)) {
    CZBBuffer b;
    b.WriteBytes(s.payload.data(), static_cast<uint32_t>(s.payload.size()));
    b.Rewind();
    CKernelInfo info;
    info.Serialize(b, true);
    EXPECT_FALSE(b.IsFailed());
    out.push_back(info);
  }
  return out;
}

bool WaitForReport(CCaptureQueue& queue, const std::function<bool(const CKernelInfo&)>& pred, size_t nCount = 1) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    size_t n = 0;
    for (const CKernelInfo& info : Reports(queue)) n += pred(info);
    if (n >= nCount) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// A stand-in for another process on the discovery port: it sends hand-made records and keeps
// every record it hears.
class CRawPeer : public CP3Parser {
 public:
  // Port 0 picks a port, which the servers then share.
  explicit CRawPeer(uint16_t nPort, uint32_t nBind = 0) {
    platform::CUdpSocket::EOpenStep step;
    int nError = 0;
    EXPECT_TRUE(m_Socket.Open(nBind, nPort, step, nError)) << nError;
    m_nPort = m_Socket.GetLocalPort();
  }

  uint16_t GetPort() const { return m_Socket.GetLocalPort(); }
  void Send(const std::vector<uint8_t>& bytes) { EXPECT_TRUE(m_Socket.SendTo(bytes.data(), bytes.size(), kLoopbackBroadcast, m_nPort)); }

  std::vector<uint8_t> Answer(int64_t nEcho, int64_t nComputerId, uint16_t nPort, uint8_t nProductId = 23) {
    CP3Record* p = BeginRecord(1, 0);
    p->AddField(1)->WriteString("peer-host");
    p->AddField(4)->WriteUInt(nPort);
    p->AddField(5)->WriteInt64(nComputerId);
    p->AddField(6)->WriteByte(nProductId);
    p->AddField(15)->WriteInt64(nEcho);
    return EndRecord();
  }

  // Waits for a record that the predicate accepts among those heard.
  bool Hear(const std::function<bool(CP3Record&)>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      bool bWoken = false;
      if (m_Socket.WaitReadable(50, bWoken) == platform::ESocketStatus::kOk) {
        uint8_t buffer[2048];
        size_t n = 0;
        uint32_t nFrom = 0;
        uint16_t nFromPort = 0;
        bool bTooLarge = false;
        while (m_Socket.ReceiveFrom(buffer, sizeof buffer, n, nFrom, nFromPort, bTooLarge) == platform::ESocketStatus::kOk) {
          Feed(buffer, n, 0);
          ClearInput();
        }
      }
      for (auto& p : m_Heard)
        if (p && pred(*p)) return true;
    }
    return false;
  }

  // The id of a query heard that is not in the list.
  int64_t HearQuery(const std::vector<int64_t>& known = {}) {
    int64_t nId = 0;
    Hear([&](CP3Record& r) {
      CP3Field* f = r.GetFirstField();
      if (!f || f->GetLength() != 0) return false;
      const int64_t nThis = r.GetField(15)->GetInt64();
      if (std::find(known.begin(), known.end(), nThis) != known.end()) return false;
      nId = nThis;
      return true;
    });
    return nId;
  }

  std::vector<std::unique_ptr<CP3Record>> m_Heard;

 protected:
  void OnRecord(uint64_t) override { m_Heard.push_back(PopRecord()); }

 private:
  uint16_t m_nPort;
  platform::CUdpSocket m_Socket;
};

// The peer picks the port and hears everything from the first query on.
class DiscoveryTest : public ::testing::Test {
 protected:
  CUDPServer& StartServer(int64_t nComputerId, uint16_t nServicePort, uint32_t nMaxServers = 1024) {
    CUDPServerSettings settings;
    settings.nPort = m_nPort;
    settings.nBroadcastAddress = kLoopbackBroadcast;
    settings.nMaxServers = nMaxServers;
    m_queues.push_back(std::make_unique<CCaptureQueue>());
    m_servers.push_back(
        std::make_unique<CUDPServer>(m_queues.back().get(), Self(nComputerId, nServicePort, "host-" + std::to_string(nComputerId)), settings));
    std::string strFailure;
    EXPECT_TRUE(m_servers.back()->Start(strFailure)) << strFailure;
    EXPECT_EQ(m_servers.back()->GetPort(), m_nPort);
    return *m_servers.back();
  }
  CCaptureQueue& QueueOf(size_t i) { return *m_queues[i]; }

  CRawPeer m_peer{0};
  uint16_t m_nPort = m_peer.GetPort();
  // Servers stop before their queues go.
  std::vector<std::unique_ptr<CCaptureQueue>> m_queues;
  std::vector<std::unique_ptr<CUDPServer>> m_servers;

  void TearDown() override { m_servers.clear(); }
};

TEST_F(DiscoveryTest, TwoServersFindEachOtherAndThemselves) {
  StartServer(0x111, 51742);
  StartServer(0x222, 51743);
  // The first query may have gone out before the other server listened.
  for (auto& p : m_servers) p->RequestQuery();
  for (size_t i : {0u, 1u}) {
    CCaptureQueue& queue = QueueOf(i);
    for (const auto& server : {std::pair<int64_t, uint16_t>{0x111, 51742}, {0x222, 51743}}) {
      const int64_t nKey = KeyOf(server.first, server.second);
      ASSERT_TRUE(WaitForReport(queue, [&](const CKernelInfo& info) { return info.m_nKey == nKey; }))
          << "server " << i << " misses " << server.first;
    }
  }
  // What server 0 took in of server 1, every field from the answer, the address from the datagram.
  for (const CKernelInfo& info : Reports(QueueOf(0))) {
    if (info.m_nKey != KeyOf(0x222, 51743)) continue;
    EXPECT_EQ(info.m_strHostName, "host-546");
    EXPECT_EQ(info.m_nAddress, kLoopback);
    EXPECT_EQ(info.m_nNetmask, 0x00FFFFFFu);
    EXPECT_EQ(info.m_nPort, 51743);
    EXPECT_EQ(info.m_nComputerId, 0x222);
    EXPECT_EQ(info.m_nProductId, 23);
    EXPECT_EQ(info.m_nLinkVersion, 0x04010000u);
    EXPECT_EQ(info.m_nMessageVersion, 0x01010003u);
    EXPECT_EQ(info.m_nRole, 0u);
    EXPECT_EQ(info.m_strProductName, "Velion Cycling");
    EXPECT_EQ(info.m_strVersionText, "1.1.3");
    EXPECT_EQ(info.m_nAge, 0u);
  }
}

// A server that stops answering is reported again once it has missed four queries, with its
// age, at every further query.
TEST_F(DiscoveryTest, SilentServerIsReportedWithItsAge) {
  CUDPServer& a = StartServer(0x111, 100);
  StartServer(0x222, 200);
  a.RequestQuery();
  ASSERT_TRUE(WaitForReport(QueueOf(0), [](const CKernelInfo& info) { return info.m_nKey == KeyOf(0x222, 200); }));
  m_servers[1]->Stop();
  const size_t nBefore = Reports(QueueOf(0)).size();

  // Queries until the silent server is reported with age 5; the peer hears each query go out,
  // and a server's reports are posted before its query is sent.
  std::vector<int64_t> heard;
  // An answer that was on its way when it stopped may still be taken in (age 0).
  auto AgesSinceStop = [&] {
    std::vector<uint32_t> ages;
    const std::vector<CKernelInfo> reports = Reports(QueueOf(0));
    for (size_t i = nBefore; i < reports.size(); ++i)
      if (reports[i].m_nKey == KeyOf(0x222, 200) && reports[i].m_nAge != 0) ages.push_back(reports[i].m_nAge);
    return ages;
  };
  for (int nTurn = 0; nTurn < 20 && AgesSinceStop().size() < 2; ++nTurn) {
    a.RequestQuery();
    const int64_t nId = m_peer.HearQuery(heard);
    ASSERT_NE(nId, 0);
    heard.push_back(nId);
  }
  // A query still on its way when the loop ends may add the next age: the reports must begin
  // at 4 and go up by one per query.
  const std::vector<uint32_t> ages = AgesSinceStop();
  ASSERT_GE(ages.size(), 2u);
  for (size_t i = 0; i < ages.size(); ++i) EXPECT_EQ(ages[i], 4 + i) << i;
}

TEST_F(DiscoveryTest, OnlyAnswersToTheLastQueryOfAKnownProductAreTaken) {
  CUDPServer& a = StartServer(0x111, 100);
  CRawPeer& peer = m_peer;
  const int64_t nFirst = peer.HearQuery();
  ASSERT_NE(nFirst, 0);
  a.RequestQuery();
  const int64_t nSecond = peer.HearQuery({nFirst});
  ASSERT_NE(nSecond, 0);

  peer.Send(peer.Answer(nFirst, 0x333, 1));      // an older query
  peer.Send(peer.Answer(nSecond, 0x333, 2, 0));  // product 0
  CP3Record* pNoEcho = peer.BeginRecord(1, 0);   // echoes no query at all
  pNoEcho->AddField(5)->WriteInt64(0x333);
  pNoEcho->AddField(6)->WriteByte(23);
  pNoEcho->AddField(4)->WriteUInt(3);
  peer.Send(peer.EndRecord());
  peer.Send(peer.Answer(nSecond, 0x333, 4));
  ASSERT_TRUE(WaitForReport(QueueOf(0), [](const CKernelInfo& info) { return info.m_nKey == KeyOf(0x333, 4); }));
  for (const CKernelInfo& info : Reports(QueueOf(0)))
    EXPECT_TRUE(info.m_nKey == KeyOf(0x333, 4) || info.m_nComputerId == 0x111) << std::hex << info.m_nKey;
}

// Each datagram is decoded alone: the two halves of an answer sent by two senders make no
// answer, and a half frame does not spoil the next datagram.
TEST_F(DiscoveryTest, DatagramsAreDecodedAlone) {
  StartServer(0x111, 100);
  CRawPeer first(m_nPort, 0x0200007F), second(m_nPort, 0x0300007F);  // 127.0.0.2 and 127.0.0.3
  const int64_t nQuery = m_peer.HearQuery();
  ASSERT_NE(nQuery, 0);
  const std::vector<uint8_t> answer = first.Answer(nQuery, 0x444, 7);
  first.Send(std::vector<uint8_t>(answer.begin(), answer.begin() + 10));
  second.Send(std::vector<uint8_t>(answer.begin() + 10, answer.end()));
  first.Send(std::vector<uint8_t>(answer.begin(), answer.begin() + 10));
  second.Send(first.Answer(nQuery, 0x555, 8));
  ASSERT_TRUE(WaitForReport(QueueOf(0), [](const CKernelInfo& info) { return info.m_nKey == KeyOf(0x555, 8); }));
  for (const CKernelInfo& info : Reports(QueueOf(0))) {
    EXPECT_NE(info.m_nKey, KeyOf(0x444, 7));
    if (info.m_nKey == KeyOf(0x555, 8)) {
      EXPECT_EQ(info.m_nAddress, 0x0300007Fu);
    }
  }
}

TEST_F(DiscoveryTest, QueryGetsExactlyTheTagsItAsks) {
  StartServer(0x111, 100);
  CRawPeer& peer = m_peer;
  CP3Record* pQuery = peer.BeginRecord(1, 0);
  pQuery->AddField(1);
  pQuery->AddField(15)->WriteInt64(12345);
  peer.Send(peer.EndRecord());
  ASSERT_TRUE(peer.Hear([](CP3Record& r) {
    CP3Field* f = r.GetFirstField();
    return f && f->GetLength() > 0 && r.GetField(15) && r.GetField(15)->GetInt64() == 12345;
  }));
  for (auto& p : peer.m_Heard) {
    CP3Field* f = p->GetFirstField();
    if (!f || f->GetLength() == 0 || !p->GetField(15) || p->GetField(15)->GetInt64() != 12345) continue;
    EXPECT_EQ(p->GetFieldCount(), 2);
    EXPECT_EQ(p->GetField(1)->GetString(), "host-273");
  }
}

TEST_F(DiscoveryTest, KnownServersAreCapped) {
  StartServer(0x111, 100, 2);
  CRawPeer& peer = m_peer;
  const int64_t nQuery = peer.HearQuery();
  ASSERT_TRUE(WaitForReport(QueueOf(0), [](const CKernelInfo& info) { return info.m_nComputerId == 0x111; }));
  for (uint16_t nPort = 1; nPort <= 3; ++nPort) peer.Send(peer.Answer(nQuery, 0x666, nPort));
  ASSERT_TRUE(QueueOf(0).WaitUntil([](const std::vector<SSeen>& items) {
    for (const SSeen& s : items)
      if (s.strLabel == "discoveryfull") return true;
    return false;
  }));
  peer.Send(peer.Answer(nQuery, 0x111, 100));  // a known one still refreshes
  ASSERT_TRUE(WaitForReport(QueueOf(0), [](const CKernelInfo& info) { return info.m_nComputerId == 0x111; }, 2));
  size_t nTaken = 0;
  for (const CKernelInfo& info : Reports(QueueOf(0))) nTaken += info.m_nComputerId == 0x666;
  EXPECT_EQ(nTaken, 1u);
  EXPECT_EQ(QueueOf(0).CountLabel("discoveryfull"), 1u);
}

TEST(Discovery, StartFailureNamesTheReason) {
  CCaptureQueue queue;
  CUDPServerSettings settings;
  settings.nBindAddress = 0x010071CB;  // 203.113.0.1: not an address of this computer
  settings.nPort = 0;
  CUDPServer server(&queue, CKernelInfo(), settings);
  std::string strFailure;
  EXPECT_FALSE(server.Start(strFailure));
  EXPECT_EQ(strFailure, "Could not start the UDP Server: bind failed (err=99)");
}

}  // namespace
