// Passing times on a real start: the built program on a data folder of its own, with a TCP/IP
// port to a P98 decoder simulated on a loopback address and a time synchronisation every
// four seconds. The decoder is the time base; its passings go out while the program connects
// it, synchronises it and steers its own clock by it. Each stored passing time is the server's
// time, read through its time service, at the moment the decoder sent the passing.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DecoderSimulator.h"
#include "PassingTimeSupport.h"
#include "app/ServerProcessSupport.h"
#include "app/ShapedCable.h"
#include "datamanager/DMPassing.h"
#include "datamanager/DMPassingList.h"
#include "foundation/TimeText.h"
#include "kernel/KernelTestSupport.h"
#include "decoders/DecoderTestSupport.h"
#include "platform/TcpSocket.h"
#include "platform/UdpSocket.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kDecoderId = 0x00000A01;
constexpr int64_t kWithin = 50'000;  // microseconds

// The module settings of the test configuration with a TCP/IP port to the decoder and the
// shortened synchronisation.
void AddDecoderPort(const fs::path& data, const std::string& strAddress) {
  const fs::path file = data / "Config" / "Module0003.xml";
  std::string strText = apptest::ReadFile(file);
  const size_t n = strText.find("</Ports>");
  ASSERT_NE(n, std::string::npos);
  strText.insert(n + 8, "\r\n<Timebase>\r\n<SyncInterval>4</SyncInterval>\r\n</Timebase>");
  strText.insert(n, "<Count>1</Count>\r\n<Port0>\r\n<Type>1</Type>\r\n<Hostname>" + strAddress +
                        "</Hostname>\r\n<TCPIPPort>5100</TCPIPPort>\r\n<Opened>1</Opened>\r\n</Port0>\r\n");
  std::ofstream(file, std::ios::binary | std::ios::trunc) << strText;
}

using dectest::ServerTimeAt;
using dectest::StoredPassings;

TEST(DecoderTimeProgramTest, P98PassingsAreStoredAtTheServerTimeTheyWereSent) {
  // The decoder's clock: ten in the morning, a day's time of its own.
  decsim::CP98DecoderSimulator decoder(10 * 3600 * 1'000'000LL, kDecoderId);
  ASSERT_FALSE(decoder.GetAddress().empty()) << "no loopback address free for port 5100";
  kerneltest::CTempFolder root;
  const fs::path data = root.Path() / "data";
  apptest::WriteTestConfiguration(data);
  AddDecoderPort(data, decoder.GetAddress());
  decoder.Start();

  apptest::CProgramRun server({"--data", data.string()});
  ASSERT_TRUE(server.IsStarted());
  ASSERT_TRUE(server.Err().WaitForText("Time-synchronization service started on port ")) << server.Err().Text();
  const int nTimePort = apptest::NumberAfter(server.Err().Text(), "Time-synchronization service started on port ");
  ASSERT_GT(nTimePort, 0);
  ASSERT_TRUE(apptest::WaitUntil([&] { return decoder.IsConnected(); })) << apptest::DayLog(data);

  // Passings from the moment the port is open: the first wait for the decoder's time, the
  // later ones come after the program has steered its clock by the decoder at least once.
  struct SSent {
    uint32_t nTransponder;
    int64_t nServerTime;
  };
  std::vector<SSent> sent;
  for (uint32_t nTransponder = 1001; sent.size() < 8 || decoder.CountTimeReplies() < 2; ++nTransponder) {
    ASSERT_LT(sent.size(), 60u) << "the decoder was asked for its time " << decoder.CountTimeReplies()
                                << " times\n" << apptest::DayLog(data);
    Clock::time_point at;
    ASSERT_TRUE(decoder.Pass(nTransponder, at));
    int64_t nServerTime = 0;
    ASSERT_TRUE(ServerTimeAt(static_cast<uint16_t>(nTimePort), at, nServerTime));
    sent.push_back({nTransponder, nServerTime});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }

  server.Signal(SIGTERM);
  ASSERT_EQ(server.WaitExit(), 0) << server.Err().Text();
  decoder.Stop();

  const std::vector<std::unique_ptr<CDMPassing>> stored = StoredPassings(data);
  ASSERT_EQ(stored.size(), sent.size()) << apptest::DayLog(data);
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(sent[i].nTransponder);
    EXPECT_EQ(static_cast<int32_t>(sent[i].nTransponder), stored[i]->GetTransponder());
    EXPECT_EQ(static_cast<int32_t>(kDecoderId), stored[i]->GetDecoderId());
    const int64_t nStored = stored[i]->CalculateTimeOfDay(false);
    EXPECT_NEAR(static_cast<double>(sent[i].nServerTime), static_cast<double>(nStored), static_cast<double>(kWithin))
        << "stored " << (nStored - sent[i].nServerTime) / 1000 << " ms from the server time";
  }
  const std::string strLog = apptest::DayLog(data);
  EXPECT_EQ(strLog.find("clockoutofsync"), std::string::npos) << strLog;
}

// --- scripted P3 decoders on the listen server ----------------------------------------------

constexpr uint16_t kListenPort = 5500;
constexpr auto kLong = std::chrono::seconds(60);
constexpr uint32_t kOtherDecoder = 0x00041814;
constexpr uint32_t kLoopback = 0x0100007F;  // 127.0.0.1, network order

// The built program with P3 decoders that connect to its listen server, each a scripted decoder
// that times its passings by its own clock, which a test can make jump.
class ScriptedDecoderTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_data = m_root.Path() / "data";
    apptest::WriteTestConfiguration(m_data);
    m_nListenAddress = apptest::SetOwnListenAddress(m_data, kListenPort);
    ASSERT_NE(m_nListenAddress, 0u);
  }
  void StartServer() {
    std::pair<std::string, std::vector<std::string>> command;
    if (m_pCable) command = m_pCable->ServerCommand(VELION_SERVER_PROGRAM, {"--data", m_data.string()});
    ASSERT_GT(apptest::StartServerWithModules(m_server, m_data, kLong, m_pCable ? &command : nullptr), 0)
        << apptest::DayLog(m_data);
  }
  // From here on the server runs on the far side of a shaped cable from its decoders; false
  // (with the reason) when no cable can be made here.
  bool UseCable(const apptest::SCableShape& shape, std::string& strWhyNot) {
    strWhyNot = apptest::CShapedCable::WhyNot();
    if (!strWhyNot.empty()) return false;
    m_pCable = std::make_unique<apptest::CShapedCable>(shape);
    if (!m_pCable->IsReady() || !apptest::SetListenAddress(m_data, apptest::CShapedCable::ServerAddressText())) {
      strWhyNot = "the cable could not be made";
      return false;
    }
    return true;
  }
  void TearDown() override {
    if (!m_server) return;
    m_server->Signal(SIGTERM);
    EXPECT_EQ(m_server->WaitExit(kLong), 0) << m_server->Err().Text();
  }

  // A decoder of that id whose passings are timed by its clock, connected and asked its time;
  // the time answers asked for as a connection comes up wait that long.
  std::unique_ptr<decsim::CScriptedDecoder> Connect(uint32_t nId,
                                                    std::chrono::milliseconds heldAtConnect = std::chrono::milliseconds(0)) {
    auto p = std::make_unique<decsim::CScriptedDecoder>();
    p->WithCore([nId, heldAtConnect](decsim::CP3DecoderCore& core) {
      core.SetDecoderId(nId);
      core.SetTimedPassings(true);
      core.SetTimeAnswersHeldAtConnect(heldAtConnect);
    });
    p->SetPace(std::chrono::milliseconds(25));
    // Its sockets, made on its thread, are on the cable's far side.
    if (m_pCable)
      m_pCable->InPeer([&] {
        p->Start(kListenPort, apptest::CShapedCable::kServerAddress);
        return true;
      });
    else
      p->Start(kListenPort, m_nListenAddress);
    return p;
  }
  bool WaitTimeAnswered(decsim::CScriptedDecoder& decoder) {
    return apptest::WaitUntil(
        [&] { return decoder.WithCore([](decsim::CP3DecoderCore& core) { return core.IsTimeAnswered(); }); }, kLong);
  }
  std::vector<std::unique_ptr<CDMPassing>> StoredOf(uint32_t nDecoderId) const {
    return dectest::StoredPassingsOf(m_data, nDecoderId);
  }
  bool WaitStored(uint32_t nDecoderId, size_t nCount) {
    return apptest::WaitUntil([&] { return StoredOf(nDecoderId).size() >= nCount; }, kLong);
  }
  // Every passing of the decoder stored once, each at the time its clock, without its jumps,
  // read when the passing happened, on one scale: the differences lie within a second (the
  // error of two clock offsets taken over a busy machine's loopback), where a passing stored
  // with the wrong offset is off by the jump.
  void ExpectEachAtItsTime(decsim::CScriptedDecoder& decoder, size_t nCount) {
    const auto stored = StoredOf(decoder.WithCore([](decsim::CP3DecoderCore& c) { return c.GetDecoderId(); }));
    ASSERT_EQ(stored.size(), nCount) << apptest::DayLog(m_data);
    std::vector<int64_t> errors;
    for (const auto& p : stored) {
      EXPECT_NE(p->GetOffsetTime(), kNoTime) << p->GetDecoderPassingId();
      const int64_t nUnjumped = decoder.WithCore([&](decsim::CP3DecoderCore& c) {
        return c.UnjumpedTime(static_cast<uint32_t>(p->GetDecoderPassingId()));
      });
      errors.push_back(p->CalculateTimeOfDay(false) - nUnjumped);
    }
    const auto [itMin, itMax] = std::minmax_element(errors.begin(), errors.end());
    EXPECT_LT(*itMax - *itMin, 1'000'000) << "passings stored " << (*itMax - *itMin) / 1000 << " ms apart\n"
                                          << apptest::DayLog(m_data);
  }

  kerneltest::CTempFolder m_root;
  fs::path m_data;
  uint32_t m_nListenAddress = 0;
  std::unique_ptr<apptest::CShapedCable> m_pCable;
  std::unique_ptr<apptest::CProgramRun> m_server;
};

// A decoder whose time answers wait on a link slow as it connects has every passing stored within
// 20 ms of the server's time when it happened (read through the time service), as one that
// answers at once: a second decoder whose answers wait a quarter of a second, and the time base
// back after the server was killed and started again, its answers on the new connection waiting
// a second and a half, with what it made meanwhile fetched from its memory. Taken from a slow
// answer, the offset would put them early by that wait, under the jump tolerance or until the
// next synchronisation. Also with the server on the far side of a 256 kbit/s cable.
struct SHeldAnswers {
  const char* pszName;
  bool bRestart;  // else a second decoder
  std::chrono::milliseconds held;
  bool bCable;
};
void PrintTo(const SHeldAnswers& c, std::ostream* os) { *os << c.pszName; }
class HeldTimeAnswerProgramTest : public ScriptedDecoderTimeTest, public ::testing::WithParamInterface<SHeldAnswers> {
};

TEST_P(HeldTimeAnswerProgramTest, EveryPassingIsStoredWithinTwentyMillisecondsOfItsTime) {
  constexpr int64_t kTarget = 20'000;
  const SHeldAnswers& c = GetParam();
  std::string strWhyNot;
  if (c.bCable && !UseCable(apptest::SCableShape{256, 0, 64 * 1024}, strWhyNot)) GTEST_SKIP() << strWhyNot;
  StartServer();
  auto base = Connect(decsim::kCaptureDecoder);
  ASSERT_TRUE(WaitTimeAnswered(*base)) << apptest::DayLog(m_data);
  std::unique_ptr<decsim::CScriptedDecoder> other;
  decsim::CScriptedDecoder* pDecoder = base.get();
  uint32_t nId = decsim::kCaptureDecoder;
  uint32_t nFirstChecked = 1;
  size_t nCount = 0;
  if (!c.bRestart) {
    other = Connect(kOtherDecoder, c.held);
    pDecoder = other.get();
    nId = kOtherDecoder;
    ASSERT_TRUE(WaitTimeAnswered(*other)) << apptest::DayLog(m_data);
    nCount = 60;
    other->Produce(nCount);
  } else {
    base->Produce(20);
    ASSERT_TRUE(WaitStored(nId, 20)) << apptest::DayLog(m_data);
    base->WithCore([&c](decsim::CP3DecoderCore& core) { core.SetTimeAnswersHeldAtConnect(c.held); });
    m_server->Signal(SIGKILL);
    m_server->WaitExit(kLong);
    // What it makes while the server is down goes into its memory.
    base->Produce(50);
    ASSERT_TRUE(apptest::WaitUntil([&] { return base->GetProduced() >= 70; }, kLong));
    StartServer();
    nCount = 100;
    base->Produce(30);
    nFirstChecked = 21;
  }
  ASSERT_TRUE(WaitStored(nId, nCount)) << StoredOf(nId).size() << "\n" << apptest::DayLog(m_data);

  // The server's time against the decoder's clock, at one moment.
  ASSERT_TRUE(m_server->Err().WaitForText("Time-synchronization service started on port "));
  const int nTimePort = apptest::NumberAfter(m_server->Err().Text(), "Time-synchronization service started on port ");
  ASSERT_GT(nTimePort, 0);
  const int64_t nDecoderNow = pDecoder->WithCore([](decsim::CP3DecoderCore& core) { return core.Clock(); });
  const Clock::time_point at = Clock::now();
  int64_t nServerNow = 0;
  Clock::duration exchange{};
  // The time service listens where the server runs.
  const auto ask = [&] { return ServerTimeAt(static_cast<uint16_t>(nTimePort), at, nServerNow, &exchange); };
  ASSERT_TRUE(m_pCable ? m_pCable->InServer(ask) : ask());
  const int64_t nWithin = kTarget + std::chrono::duration_cast<std::chrono::microseconds>(exchange).count() / 2;

  const auto stored = StoredOf(nId);
  ASSERT_EQ(stored.size(), nCount) << apptest::DayLog(m_data);
  std::set<uint32_t> ids;
  size_t nChecked = 0;
  for (const auto& p : stored) {
    const uint32_t nPassingId = static_cast<uint32_t>(p->GetDecoderPassingId());
    ids.insert(nPassingId);
    if (nPassingId < nFirstChecked) continue;
    ++nChecked;
    const int64_t nMade = pDecoder->WithCore([&](decsim::CP3DecoderCore& core) { return core.UnjumpedTime(nPassingId); });
    const int64_t nError = p->CalculateTimeOfDay(false) - (nServerNow + nMade - nDecoderNow);
    EXPECT_LE(std::abs(nError), nWithin) << "passing " << nPassingId << " stored " << nError / 1000 << " ms from its time";
  }
  EXPECT_EQ(nChecked, nCount - (nFirstChecked - 1));
  EXPECT_EQ(ids.size(), nCount);
  EXPECT_EQ(*ids.begin(), 1u);
  EXPECT_EQ(*ids.rbegin(), nCount);
}

INSTANTIATE_TEST_SUITE_P(DecoderTimeProgram, HeldTimeAnswerProgramTest,
                         ::testing::Values(SHeldAnswers{"SecondDecoderAQuarterSecond", false,
                                                        std::chrono::milliseconds(250), false},
                                           SHeldAnswers{"TimeBaseAfterAKillOneAndAHalfSeconds", true,
                                                        std::chrono::milliseconds(1500), false},
                                           SHeldAnswers{"SecondDecoderAQuarterSecondOverAShapedCable", false,
                                                        std::chrono::milliseconds(250), true}),
                         [](const ::testing::TestParamInfo<SHeldAnswers>& info) {
                           return std::string(info.param.pszName);
                         });

// A decoder's clock jumps while it sends passings: the first passing after the jump has the
// decoder asked for its time, and every passing is stored with the offset of the moment it was
// timed, also the time base's, whose jump leaves the program clock where it is.
struct SClockJump {
  const char* pszName;
  bool bTimeBase;
  int64_t nJump;
};
class DecoderClockJumpProgramTest : public ScriptedDecoderTimeTest,
                                    public ::testing::WithParamInterface<SClockJump> {};

TEST_P(DecoderClockJumpProgramTest, EveryPassingIsStoredAtTheTimeItHappened) {
  StartServer();
  auto base = Connect(decsim::kCaptureDecoder);
  ASSERT_TRUE(WaitTimeAnswered(*base)) << apptest::DayLog(m_data);
  std::unique_ptr<decsim::CScriptedDecoder> other;
  if (!GetParam().bTimeBase) {
    other = Connect(kOtherDecoder);
    ASSERT_TRUE(WaitTimeAnswered(*other)) << apptest::DayLog(m_data);
  }
  decsim::CScriptedDecoder& jumper = other ? *other : *base;
  const uint32_t nId = other ? kOtherDecoder : decsim::kCaptureDecoder;
  jumper.Produce(40);
  ASSERT_TRUE(WaitStored(nId, 40)) << apptest::DayLog(m_data);
  const int64_t nJump = GetParam().nJump;
  jumper.WithCore([nJump](decsim::CP3DecoderCore& c) { c.JumpClock(nJump); });
  jumper.Produce(40);
  ASSERT_TRUE(WaitStored(nId, 80)) << StoredOf(nId).size() << "\n" << apptest::DayLog(m_data);
  ExpectEachAtItsTime(jumper, 80);
}

INSTANTIATE_TEST_SUITE_P(DecoderTimeProgram, DecoderClockJumpProgramTest,
                         ::testing::Values(SClockJump{"OtherAhead10s", false, 10'000'000},
                                           SClockJump{"OtherBackAnHourAndTenSeconds", false, -3'610'000'000},
                                           SClockJump{"TimeBaseAhead10s", true, 10'000'000}),
                         [](const ::testing::TestParamInfo<SClockJump>& info) {
                           return std::string(info.param.pszName);
                         });

// A decoder that answers its time in UTC and sends passings from the moment it connects: none
// is stored before the decoder has its clock offset, and each at the time it happened.
TEST_F(ScriptedDecoderTimeTest, AUtcDecoderHasEveryPassingStoredAtItsTime) {
  StartServer();
  auto decoder = std::make_unique<decsim::CScriptedDecoder>(0, false);
  decoder->WithCore([](decsim::CP3DecoderCore& core) {
    // Its clock reads UTC.
    core.SetClockBase(std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count());
    core.SetTimedPassings(true);
    core.SetUtcAnswers(true);
  });
  decoder->SetPace(std::chrono::milliseconds(40));
  decoder->Produce(100);
  decoder->Start(kListenPort, m_nListenAddress);
  ASSERT_TRUE(WaitStored(decsim::kCaptureDecoder, 100)) << StoredOf(decsim::kCaptureDecoder).size() << "\n"
                                                        << apptest::DayLog(m_data);
  ExpectEachAtItsTime(*decoder, 100);
}

// A decoder that drops its connection and comes back at once, again and again, while the time is
// synchronised every four seconds: each new connection asks it its time together with what it
// holds (before the passings info, not a UDP round later), so its passings flow again after one
// round trip, and each is stored once at its time. So also for a decoder that answers in UTC,
// whose first answer resets the synchronisation: the answer to the request it is asked next is
// not lost to the synchronisation's own request.
class DecoderReconnectProgramTest : public ScriptedDecoderTimeTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DecoderReconnectProgramTest, EachConnectionAsksTheTimeAtOnce) {
  constexpr uint8_t kTorTime = 0x24, kTorPassingsInfo = 0x15;
  constexpr size_t kPerRound = 40, kRounds = 3;
  ASSERT_TRUE(apptest::AddDecoderSettings(m_data, "<Timebase>\r\n<SyncInterval>4</SyncInterval>\r\n</Timebase>"));
  StartServer();
  const bool bUtc = GetParam();
  decsim::CScriptedDecoder decoder;
  decoder.WithCore([bUtc](decsim::CP3DecoderCore& core) {
    core.SetTimedPassings(true);
    if (!bUtc) return;
    core.SetClockBase(std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count());
    core.SetUtcAnswers(true);
  });
  decoder.SetPace(std::chrono::milliseconds(20));
  decoder.Start(kListenPort, m_nListenAddress);
  ASSERT_TRUE(WaitTimeAnswered(decoder)) << apptest::DayLog(m_data);
  for (size_t nRound = 1; nRound <= kRounds; ++nRound) {
    decoder.Produce(kPerRound);
    ASSERT_TRUE(WaitStored(decsim::kCaptureDecoder, nRound * kPerRound)) << apptest::DayLog(m_data);
    decoder.Leave();
    decoder.Return();
    std::vector<uint16_t> requests;
    ASSERT_TRUE(apptest::WaitUntil(
        [&] {
          requests = decoder.WithCore([](decsim::CP3DecoderCore& c) { return c.GetConnectionRequests(); });
          return decoder.GetConnections() > nRound &&
                 std::find(requests.begin(), requests.end(), kTorPassingsInfo) != requests.end();
        },
        kLong))
        << apptest::DayLog(m_data);
    EXPECT_LT(std::find(requests.begin(), requests.end(), kTorTime) - requests.begin(),
              std::find(requests.begin(), requests.end(), kTorPassingsInfo) - requests.begin())
        << "round " << nRound;
  }
  decoder.Produce(kPerRound);
  ASSERT_TRUE(WaitStored(decsim::kCaptureDecoder, (kRounds + 1) * kPerRound)) << apptest::DayLog(m_data);
  ExpectEachAtItsTime(decoder, (kRounds + 1) * kPerRound);
}

INSTANTIATE_TEST_SUITE_P(DecoderTimeProgram, DecoderReconnectProgramTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "UtcDecoder" : "RtcDecoder");
                         });

// Each time broadcast of the server is answered by a datagram in the time base's name, from its
// address, with its clock 10 s behind: the decoder, connected over TCP, takes its time answers
// from its connection only, so no jump is seen and its passings keep their times.
TEST_F(ScriptedDecoderTimeTest, AForgedUdpTimeAnswerMovesNoOffset) {
  decsim::CCommandListener commands;
  ASSERT_NE(commands.GetPort(), 0);
  const uint16_t nServerPort = apptest::FreeLoopbackUdpPort();
  ASSERT_NE(nServerPort, 0);
  ASSERT_TRUE(apptest::ReplaceDecoderSetting(m_data, "<UDPTargetPortA>9</UDPTargetPortA>",
                                             "<UDPTargetPortA>" + std::to_string(commands.GetPort()) +
                                                 "</UDPTargetPortA>"));
  ASSERT_TRUE(apptest::ReplaceDecoderSetting(m_data, "<UDPLocalPortA>0</UDPLocalPortA>",
                                             "<UDPLocalPortA>" + std::to_string(nServerPort) + "</UDPLocalPortA>"));
  ASSERT_TRUE(apptest::AddDecoderSettings(m_data, "<Timebase>\r\n<SyncInterval>4</SyncInterval>\r\n</Timebase>"));
  StartServer();
  auto decoder = Connect(decsim::kCaptureDecoder);
  ASSERT_TRUE(WaitTimeAnswered(*decoder)) << apptest::DayLog(m_data);
  decoder->Produce(400);

  // The decoder's connection comes from 127.0.0.1; so does the forger.
  platform::CUdpSocket forger;
  platform::CUdpSocket::EOpenStep step = platform::CUdpSocket::EOpenStep::kNone;
  int nError = 0;
  ASSERT_TRUE(forger.Open(kLoopback, 0, step, nError));
  for (size_t nHeard = commands.GetTimeRequests().size(), nForged = 0; nForged < 2; ++nForged) {
    ASSERT_TRUE(apptest::WaitUntil([&] { return commands.GetTimeRequests().size() > nHeard; }, kLong));
    nHeard = commands.GetTimeRequests().size();
    const int64_t nRequest = commands.GetTimeRequests().back();
    const int64_t nBehind = decoder->WithCore([](decsim::CP3DecoderCore& c) { return c.Clock(); }) - 10'000'000;
    const std::vector<uint8_t> answer =
        dectest::Frame(0x24, {{0x81, dectest::U32(decsim::kCaptureDecoder)},
                              {0x85, dectest::U64(static_cast<uint64_t>(nRequest))},
                              {1, dectest::U64(static_cast<uint64_t>(nBehind))}});
    ASSERT_TRUE(forger.SendTo(answer.data(), answer.size(), kLoopback, nServerPort));
  }
  ASSERT_TRUE(WaitStored(decsim::kCaptureDecoder, 400)) << apptest::DayLog(m_data);
  ExpectEachAtItsTime(*decoder, 400);
  const std::string strLog = apptest::DayLog(m_data);
  EXPECT_EQ(strLog.find("jumped"), std::string::npos) << strLog;
}

}  // namespace
