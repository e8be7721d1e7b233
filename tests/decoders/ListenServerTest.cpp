// The decoder listen server with decoders connecting on loopback.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <memory>
#include <thread>
#include <vector>

#include "DecoderTestSupport.h"
#include "PortTestSupport.h"
#include "decoders/p3/P3Protocol.h"
#include "decoders/ports/ListenThread.h"

namespace {

using namespace porttest;

// The passings posted so far, by connection number and transponder.
std::vector<std::pair<int32_t, uint32_t>> Passings(CPortCollector& owner) {
  std::vector<std::pair<int32_t, uint32_t>> out;
  for (const SSeen& s : owner.posted.ItemsWithId(MSG_DEC_PASS_RECORD)) {
    CMessage m(MSG_DEC_PASS_RECORD, 0, 0, 0);
    m.WriteBytes(s.payload.data(), static_cast<uint32_t>(s.payload.size()));
    SDecPassRecord pass;
    if (ReadsWhole(m, pass)) out.emplace_back(pass.nPort, pass.nTransponder);
  }
  return out;
}

std::vector<int32_t> LostNumbers(CPortCollector& owner) {
  std::vector<int32_t> out;
  for (const SSeen& s : owner.posted.ItemsWithId(MSG_DEC_CONNECTION_LOST)) {
    CMessage m(MSG_DEC_CONNECTION_LOST, 0, 0, 0);
    m.WriteBytes(s.payload.data(), static_cast<uint32_t>(s.payload.size()));
    SDecConnectionLost lost;
    if (ReadsWhole(m, lost)) out.push_back(lost.nPort);
  }
  return out;
}

// The server on a loopback port the system picks.
bool StartOnLoopback(CListenThread& server, SListenSettings settings = SListenSettings()) {
  settings.nBindAddress = kLoopback;
  settings.nPort = 0;
  server.Configure(settings);
  return server.Start();
}

struct SServer {
  CPortCollector owner;
  CListenThread server{&owner};

  explicit SServer(SListenSettings settings = SListenSettings()) { EXPECT_TRUE(StartOnLoopback(server, settings)); }
  // bSmallWindow: a real decoder's small receive window, whatever the system would grow it to.
  platform::CTcpSocket Connect(bool bSmallWindow = false) {
    platform::CTcpSocket socket;
    if (bSmallWindow) EXPECT_TRUE(socket.Create() && KeepReceiveBufferSmall(socket.GetHandle()));
    EXPECT_EQ(platform::ESocketStatus::kOk, socket.Connect(kLoopback, server.GetPort(), kLong));
    return socket;
  }
  bool WaitForConnections(size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server.GetConnectionCount() != n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
};

// Whether the server closed the socket: its next receive finds the end (bounded wait).
bool ClosedByServer(platform::CTcpSocket& socket) {
  uint8_t buffer[4096];
  for (;;) {
    size_t n = 0;
    const platform::ESocketStatus status = socket.Receive(buffer, sizeof buffer, n, kLong);
    if (status == platform::ESocketStatus::kClosed) return true;
    if (status != platform::ESocketStatus::kOk) return false;
  }
}

TEST(ListenServer, ConnectionsAreNumberedFromTheSmallestNegativeAskedForTheirVersionAndReportedWhenClosed) {
  SServer s;
  ASSERT_NE(0, s.server.GetPort());
  ASSERT_TRUE(s.owner.WaitForLog("listenthread", "Starting TCP/IP server (Port 0)."));
  platform::CTcpSocket first = s.Connect();
  const std::vector<uint8_t> version = EncodeP3(s.owner, Command(MSG_DEC_VERSION, -1));
  EXPECT_EQ(version, ReadBytes(first, version.size()));
  ASSERT_TRUE(s.owner.WaitForLog("listenthread", "Accepting Connection (Handle = 0x"));
  EXPECT_NE(std::string::npos, s.owner.LogTexts("listenthread").back().find("IP = 127.0.0.1)."));

  const std::vector<uint8_t> pass = PassFrame(4711);
  ASSERT_EQ(platform::ESocketStatus::kOk, first.SendAll(pass.data(), pass.size(), kLong));
  ASSERT_TRUE(s.owner.posted.WaitForId(MSG_DEC_PASS_RECORD));
  EXPECT_EQ((std::vector<std::pair<int32_t, uint32_t>>{{INT32_MIN, 4711}}), Passings(s.owner));

  // A command reaches the connection by its number.
  s.server.SendToConnection(Command(MSG_DEC_PING, INT32_MIN));
  const std::vector<uint8_t> ping = EncodeP3(s.owner, Command(MSG_DEC_PING, INT32_MIN));
  EXPECT_EQ(ping, ReadBytes(first, ping.size()));

  first.Close();
  ASSERT_TRUE(s.owner.posted.WaitForId(MSG_DEC_CONNECTION_LOST));
  EXPECT_EQ(std::vector<int32_t>{INT32_MIN}, LostNumbers(s.owner));
  ASSERT_TRUE(s.WaitForConnections(0));
  // A command for the number that is gone is dropped; the next decoder gets the next number.
  s.server.SendToConnection(Command(MSG_DEC_PING, INT32_MIN));
  platform::CTcpSocket second = s.Connect();
  EXPECT_EQ(version, ReadBytes(second, version.size()));
  ASSERT_EQ(platform::ESocketStatus::kOk, second.SendAll(pass.data(), pass.size(), kLong));
  ASSERT_TRUE(s.owner.posted.WaitForId(MSG_DEC_PASS_RECORD, 2));
  EXPECT_EQ(INT32_MIN + 1, Passings(s.owner)[1].first);

  s.server.Stop();
  EXPECT_TRUE(s.owner.WaitForLog("listenthread", "Stopping TCP/IP server."));
  EXPECT_TRUE(ClosedByServer(second));
}

TEST(ListenServer, SeventyDecodersAreAllReadAndOneThatTakesNothingHoldsUpNoOther) {
  constexpr size_t kDecoders = 70;
  SListenSettings settings;
  settings.nSendTimeoutMs = 500;
  // All from this computer's one address.
  settings.nMaxPerAddress = kDecoders;
  SServer s(settings);
  std::vector<platform::CTcpSocket> decoders;
  // Decoder 0 is the one that will take nothing. Each is accepted before the next connects: on
  // a loaded machine the system may queue connections made back to back out of their order.
  for (size_t i = 0; i < kDecoders; ++i) {
    decoders.push_back(s.Connect(i == 0));
    ASSERT_TRUE(s.WaitForConnections(i + 1));
  }
  const std::vector<uint8_t> version = EncodeP3(s.owner, Command(MSG_DEC_VERSION, -1));
  for (auto& d : decoders) ASSERT_EQ(version, ReadBytes(d, version.size()));

  // Each decoder sends one passing; the last one is cut in two sends.
  for (size_t i = 0; i < kDecoders; ++i) {
    const std::vector<uint8_t> pass = PassFrame(static_cast<uint32_t>(1000 + i));
    ASSERT_EQ(platform::ESocketStatus::kOk, decoders[i].SendAll(pass.data(), pass.size(), kLong));
  }
  ASSERT_TRUE(s.owner.posted.WaitForId(MSG_DEC_PASS_RECORD, kDecoders));
  const auto passings = Passings(s.owner);
  // Connection i (in acceptance order) has number INT32_MIN + i and sent transponder 1000 + i.
  std::vector<bool> seen(kDecoders, false);
  for (const auto& [nNumber, nTransponder] : passings) {
    const size_t i = static_cast<size_t>(static_cast<int64_t>(nNumber) - INT32_MIN);
    ASSERT_LT(i, kDecoders);
    EXPECT_EQ(1000 + i, nTransponder);
    seen[i] = true;
  }
  EXPECT_EQ(std::vector<bool>(kDecoders, true), seen);

  // Decoder 0 stops reading while far more is queued for it than its window holds, and more
  // until the server gives it up; the others are served meanwhile.
  SDecDisplayTextCommand text;
  text.nPort = INT32_MIN;
  text.strText = std::string(250, 'T');
  const auto PostRound = [&] {
    for (int i = 0; i < 4000; ++i) s.server.SendToConnection(MakeDecMessage(text));
  };
  PostRound();
  for (size_t i = 1; i < kDecoders; ++i) s.server.SendToConnection(Command(MSG_DEC_PING, INT32_MIN + static_cast<int32_t>(i)));
  const std::vector<uint8_t> ping = EncodeP3(s.owner, Command(MSG_DEC_PING, 0));
  for (size_t i = 1; i < kDecoders; ++i) EXPECT_EQ(ping, ReadBytes(decoders[i], ping.size())) << i;
  ASSERT_TRUE(QueueUntilLost(s.owner, PostRound));
  EXPECT_EQ(std::vector<int32_t>{INT32_MIN}, LostNumbers(s.owner));
  ASSERT_TRUE(s.owner.WaitForLog("listenthread", "took no byte for 500 ms"));
  ASSERT_TRUE(s.WaitForConnections(kDecoders - 1));
}

TEST(ListenServer, TheCapTheAllowListAndTheIdleTimeOutCloseConnections) {
  {
    SListenSettings settings;
    settings.nMaxConnections = 2;
    SServer s(settings);
    platform::CTcpSocket a = s.Connect(), b = s.Connect();
    ASSERT_TRUE(s.WaitForConnections(2));
    platform::CTcpSocket c = s.Connect();
    EXPECT_TRUE(ClosedByServer(c));
    EXPECT_TRUE(
        s.owner.WaitForLog("listenthread", "Refusing Connection (IP = 127.0.0.1): 2 connections are held already."));
    EXPECT_EQ(2u, s.server.GetConnectionCount());
  }
  {
    SListenSettings settings;
    std::string strBad;
    ASSERT_TRUE(settings.allowed.Parse("10.0.0.0/8", strBad));
    SServer s(settings);
    platform::CTcpSocket a = s.Connect();
    EXPECT_TRUE(ClosedByServer(a));
    EXPECT_TRUE(s.owner.WaitForLog("listenthread", "Refusing Connection (IP = 127.0.0.1): not in the allow-list."));
    EXPECT_EQ(0u, s.owner.posted.Count(MSG_DEC_CONNECTION_LOST));
  }
  {
    SListenSettings settings;
    settings.nIdleMs = 1500;
    SServer s(settings);
    platform::CTcpSocket quiet = s.Connect(), talking = s.Connect();
    ASSERT_TRUE(s.WaitForConnections(2));
    // The talking decoder reports every 100 ms, as decoders report every second.
    const auto start = std::chrono::steady_clock::now();
    uint32_t n = 0;
    while (s.owner.posted.Count(MSG_DEC_CONNECTION_LOST) == 0 &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
      const std::vector<uint8_t> pass = PassFrame(++n);
      ASSERT_EQ(platform::ESocketStatus::kOk, talking.SendAll(pass.data(), pass.size(), kLong));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(std::vector<int32_t>{INT32_MIN}, LostNumbers(s.owner));
    EXPECT_TRUE(ClosedByServer(quiet));
    EXPECT_TRUE(s.owner.WaitForLog("listenthread", "sent nothing for 1 s"));
    EXPECT_TRUE(s.WaitForConnections(1)) << "the quiet decoder's connection is let go";
  }
}

// One address holds only its share of the connections: another one still gets in, and the
// refusals of an address are one line a minute.
TEST(ListenServer, OneAddressHoldsOnlyItsShareOfTheConnections) {
  SListenSettings settings;
  settings.nMaxPerAddress = 2;
  SServer s(settings);
  platform::CTcpSocket a = s.Connect(), b = s.Connect();
  ASSERT_TRUE(s.WaitForConnections(2));
  for (int i = 0; i < 3; ++i) {
    platform::CTcpSocket more = s.Connect();
    EXPECT_TRUE(ClosedByServer(more));
  }
  platform::CTcpSocket other;
  ASSERT_TRUE(other.Bind(htonl(0x7F000002)));  // 127.0.0.2
  ASSERT_EQ(platform::ESocketStatus::kOk, other.Connect(kLoopback, s.server.GetPort(), kLong));
  ASSERT_TRUE(s.WaitForConnections(3));
  std::vector<std::string> refused;
  for (const std::string& strText : s.owner.LogTexts("listenthread"))
    if (strText.rfind("Refusing", 0) == 0) refused.push_back(strText);
  EXPECT_EQ(std::vector<std::string>{"Refusing Connection (IP = 127.0.0.1): the address holds 2 connections already."},
            refused);
}

TEST(ListenServer, CommandsSentDuringAReceiveFloodAllArriveInOrder) {
  SServer s;
  platform::CTcpSocket decoder = s.Connect();
  const std::vector<uint8_t> version = EncodeP3(s.owner, Command(MSG_DEC_VERSION, -1));
  ASSERT_EQ(version, ReadBytes(decoder, version.size()));

  std::atomic<bool> bFlooding{true};
  std::thread flood([&] {
    const std::vector<uint8_t> pass = PassFrame(1);
    std::vector<uint8_t> burst;
    for (int i = 0; i < 100; ++i) burst.insert(burst.end(), pass.begin(), pass.end());
    while (bFlooding.load())
      if (decoder.SendAll(burst.data(), burst.size(), kLong) != platform::ESocketStatus::kOk) break;
  });
  std::vector<uint8_t> expected;
  for (uint32_t i = 0; i < 2000; ++i) {
    SDecFlashCommand flash;
    flash.nPort = INT32_MIN;
    flash.nValue = i;
    const std::vector<uint8_t> bytes = EncodeP3(s.owner, MakeDecMessage(flash));
    expected.insert(expected.end(), bytes.begin(), bytes.end());
    s.server.SendToConnection(MakeDecMessage(flash));
  }
  const std::vector<uint8_t> got = ReadBytes(decoder, expected.size());
  bFlooding.store(false);
  flood.join();
  EXPECT_EQ(expected.size(), got.size());
  EXPECT_TRUE(expected == got);
  EXPECT_GT(s.owner.posted.Count(MSG_DEC_PASS_RECORD), 0u);
}

// A module that takes the decoder messages only when the test lets it: until then they wait in
// its queue. While held it seems to have the server's whole bound to take.
class CSlowModule : public CPortCollector {
 public:
  void PostDecoderMessage(std::unique_ptr<CMessage> pMessage) override {
    ++nPosted;
    CPortCollector::PostDecoderMessage(std::move(pMessage));
  }
  size_t GetQueuedDecoderMessages() const override {
    return bHeld.load() ? CListenThread::kMaxQueuedRecords : nPosted.load() - nTaken.load();
  }

  std::atomic<size_t> nPosted{0};
  std::atomic<size_t> nTaken{0};
  std::atomic<bool> bHeld{false};
};

// Whether the peer has taken every byte the socket sent (its close too, after a shutdown).
bool AllTaken(const platform::CTcpSocket& socket) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLong);
  for (;;) {
    int nUnacked = 0;
    if (ioctl(socket.GetHandle(), SIOCOUTQ, &nUnacked) != 0) return false;
    if (nUnacked == 0) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A decoder closes its connection and opens another at once, and both wait to be read at the
// same moment (here, while the module was busy): the old one is read to its end and its loss
// posted before anything of the new one, so the module never hears the decoder on its new
// connection while the old one seems still open.
TEST(ListenServer, AConnectionItsPeerClosedIsLostBeforeALaterOneIsRead) {
  CSlowModule owner;
  CListenThread server(&owner);
  ASSERT_TRUE(StartOnLoopback(server));
  const std::vector<uint8_t> version = EncodeP3(owner, Command(MSG_DEC_VERSION, -1));
  platform::CTcpSocket old, fresh;
  for (platform::CTcpSocket* p : {&old, &fresh}) {
    ASSERT_EQ(platform::ESocketStatus::kOk, p->Connect(kLoopback, server.GetPort(), kLong));
    ASSERT_EQ(version, ReadBytes(*p, version.size()));
  }

  owner.bHeld = true;
  const std::vector<uint8_t> last = PassFrame(1), first = PassFrame(2);
  ASSERT_EQ(platform::ESocketStatus::kOk, old.SendAll(last.data(), last.size(), kLong));
  old.Shutdown();
  ASSERT_TRUE(AllTaken(old));
  ASSERT_EQ(platform::ESocketStatus::kOk, fresh.SendAll(first.data(), first.size(), kLong));
  ASSERT_TRUE(AllTaken(fresh));
  owner.bHeld = false;

  ASSERT_TRUE(owner.posted.WaitForId(MSG_DEC_PASS_RECORD, 2));
  std::vector<std::string> order;
  for (const SSeen& seen : owner.posted.Items()) {
    if (seen.nId == MSG_DEC_CONNECTION_LOST) order.push_back("lost");
    if (seen.nId == MSG_DEC_PASS_RECORD) order.push_back("passing");
  }
  EXPECT_EQ((std::vector<std::string>{"passing", "lost", "passing"}), order);
  EXPECT_EQ(std::vector<int32_t>{INT32_MIN}, LostNumbers(owner));
  EXPECT_EQ((std::vector<std::pair<int32_t, uint32_t>>{{INT32_MIN, 1}, {INT32_MIN + 1, 2}}), Passings(owner));
  server.Stop();
}

// While the module has not taken what the server posted, the server reads no more: a flood
// waits in the system's buffers and its sender's, the module's queue holds at most the bound
// and one read, and every passing comes, in order, as the module takes them.
TEST(ListenServer, WhatTheModuleHasNotTakenBoundsWhatIsRead) {
  constexpr size_t kBound = CListenThread::kMaxQueuedRecords;
  constexpr size_t kPassings = 3 * kBound;
  CSlowModule owner;
  CListenThread server(&owner);
  ASSERT_TRUE(StartOnLoopback(server));
  platform::CTcpSocket decoder;
  ASSERT_EQ(platform::ESocketStatus::kOk, decoder.Connect(kLoopback, server.GetPort(), kLong));
  std::vector<uint8_t> bytes;
  for (uint32_t i = 0; i < kPassings; ++i) {
    const std::vector<uint8_t> pass = PassFrame(i);
    bytes.insert(bytes.end(), pass.begin(), pass.end());
  }
  std::thread sender([&] { decoder.SendAll(bytes.data(), bytes.size(), 60000); });
  ASSERT_TRUE(owner.posted.WaitForId(MSG_DEC_PASS_RECORD, kBound));
  // Nothing more may come while the module takes nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const size_t nPerRead = CCommunicationSocket::kReadBlock / PassFrame(0).size() + 1;
  EXPECT_LE(owner.nPosted.load(), kBound + nPerRead);
  EXPECT_TRUE(owner.WaitForLog("listenthread", "decoder messages to take: nothing more is read until it has taken some"));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (owner.posted.Count(MSG_DEC_PASS_RECORD) < kPassings && std::chrono::steady_clock::now() < deadline) {
    owner.nTaken.store(owner.nPosted.load());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  sender.join();
  const std::vector<std::pair<int32_t, uint32_t>> passings = Passings(owner);
  ASSERT_EQ(kPassings, passings.size());
  for (uint32_t i = 0; i < kPassings; ++i) ASSERT_EQ(i, passings[i].second);
  server.Stop();
}

TEST(ListenServer, APortThatCannotBeHadIsLogged) {
  CDecoderHost taken;
  ASSERT_TRUE(taken.IsListening());
  CPortCollector owner;
  CListenThread server(&owner);
  SListenSettings settings;
  settings.nBindAddress = kLoopback;
  settings.nPort = taken.Port();
  server.Configure(settings);
  EXPECT_FALSE(server.Start());
  EXPECT_TRUE(owner.WaitForLog("listenthread", "cannot listen on 127.0.0.1 port"));
  server.SendToConnection(Command(MSG_DEC_PING, INT32_MIN));
  server.Stop();
}

}  // namespace
