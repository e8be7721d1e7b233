// No passing lost between a decoder and the passing file, through the built program on a data
// folder of its own and a scripted P3 decoder on its decoder listen port that keeps every
// passing in its memory and answers the version, passings-info, time and resend requests: the
// program closed mid-stream, killed, a decoder of another session, a resend with a restart in
// between, a decoder silent past the silence limit, and a full disk (the server's file-size
// limit, set from outside) while a stop and a start wait for it and while the program is
// closed; the program stopped before a new decoder's time answer, killed again and again before
// it, a decoder of another session let go and back, decoders flooding the hold, a decoder
// refused while the decoder list is full, a decoder resending unasked, a decoder back on a new
// connection while its old one is half open, connections from a decoder's address speaking in
// its name, also while the decoder's link stalls, a decoder whose link keeps dropping after a
// connection was left half open, a console that asks for many large files and takes none of
// them, many new decoders at once with the server killed moments later. Each decoder passing id
// ends up in "Passings.data" exactly once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/LinkedConsoleSupport.h"
#include "app/ServerProcessSupport.h"
#include "app/ShapedCable.h"
#include "decoders/DecoderHostStub.h"
#include "decoders/DecoderSimulator.h"
#include "decoders/DecoderTestSupport.h"
#include "decoders/manager/DecoderManager.h"
#include "decoders/manager/DevicesFile.h"
#include "decoders/state/DecoderList.h"
#include "kernel/KernelTestSupport.h"
#include "kernel/LogItem.h"
#include "model/BasePassing.h"

namespace fs = std::filesystem;

namespace {

constexpr auto kLong = std::chrono::seconds(60);
constexpr int32_t kLapLine = 257;
constexpr uint16_t kListenPort = 5500;

class PassingsProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file-size limit stands for a full disk: a write beyond it fails instead of ending the
    // server, which inherits the ignored signal.
    signal(SIGXFSZ, SIG_IGN);
    UseDataFolder("data");
  }
  // A data folder of that name with the test configuration, the server's from now on.
  void UseDataFolder(const std::string& strName) {
    m_data = m_root.Path() / strName;
    apptest::WriteTestConfiguration(m_data);
    // An address of its own: a port picked as free may be taken by another test before the
    // server binds it, and the decoder would talk to that one.
    m_nListenAddress = apptest::SetOwnListenAddress(m_data, kListenPort);
    ASSERT_NE(m_nListenAddress, 0u);
  }
  bool Logged(const std::string& strPart) { return apptest::DayLog(m_data).find(strPart) != std::string::npos; }

  int Start() {
    const int nPort = apptest::StartServerWithModules(m_server, m_data, kLong);
    EXPECT_GT(nPort, 0) << (m_server ? m_server->Err().Text() : std::string()) << apptest::DayLog(m_data);
    return nPort;
  }
  // SIGTERM (or SIGINT, ctl close's way) and the exit status.
  int Close() {
    m_server->Signal(SIGTERM);
    return m_server->WaitExit(kLong);
  }
  void Kill() {
    m_server->Signal(SIGKILL);
    m_server->WaitExit(kLong);
  }
  // The server process may write no file beyond this size (RLIM_INFINITY: room again).
  bool LimitFiles(rlim_t nBytes) {
    struct rlimit limit {};
    if (prlimit(m_server->Pid(), RLIMIT_FSIZE, nullptr, &limit) != 0) return false;
    limit.rlim_cur = nBytes;
    return prlimit(m_server->Pid(), RLIMIT_FSIZE, &limit, nullptr) == 0;
  }
  std::string PassingFile() const { return (m_data / "Data" / "Passings.data").string(); }
  uint64_t PassingFileSize() const {
    std::error_code ec;
    const uint64_t n = fs::file_size(PassingFile(), ec);
    return ec ? 0 : n;
  }

  // Each of a decoder's records in the passing file (the scripted decoder's unless another is
  // named), in file order.
  template <class F>
  void ForEachStored(F f, uint32_t nDecoder = decsim::kCaptureDecoder) const {
    const std::string strBytes = apptest::ReadFile(PassingFile());
    for (size_t nAt = 4; nAt + 65 <= strBytes.size(); nAt += 65) {
      uint32_t nDecoderId = 0;
      std::memcpy(&nDecoderId, strBytes.data() + nAt + 9, 4);
      if (nDecoderId == nDecoder) f(strBytes.data() + nAt);
    }
  }
  // A 32-bit field of a decoder's passings: at offset 5 of a record its passing id, at 17 the
  // transponder.
  std::vector<uint32_t> Stored(size_t nOffset, uint32_t nDecoder = decsim::kCaptureDecoder) const {
    std::vector<uint32_t> values;
    ForEachStored(
        [&](const char* pRecord) {
          uint32_t nValue = 0;
          std::memcpy(&nValue, pRecord + nOffset, 4);
          values.push_back(nValue);
        },
        nDecoder);
    return values;
  }
  std::vector<uint32_t> StoredIds(uint32_t nDecoder = decsim::kCaptureDecoder) const { return Stored(5, nDecoder); }
  // The clock offset each was stored with.
  std::vector<int64_t> StoredOffsets() const {
    std::vector<int64_t> offsets;
    ForEachStored([&](const char* pRecord) {
      int64_t nOffset = 0;
      std::memcpy(&nOffset, pRecord + 37, 8);
      offsets.push_back(nOffset);
    });
    return offsets;
  }
  // Which Devices.dat stands: each save puts a new file in its place.
  ino_t DevicesFile() const {
    struct stat st {};
    return stat((m_data / "Data" / "Devices.dat").c_str(), &st) == 0 ? st.st_ino : 0;
  }
  size_t Logs(const std::string& strPart) { return apptest::CountOf(apptest::DayLog(m_data), strPart); }
  // Waits until the file holds at least that many of the decoder's passings.
  bool WaitStored(size_t nCount) {
    return apptest::WaitUntil([&] { return StoredIds().size() >= nCount; }, kLong);
  }
  // Every id from 1 to the count once, and nothing else.
  void ExpectEachOnce(size_t nCount, uint32_t nDecoder = decsim::kCaptureDecoder) {
    SCOPED_TRACE(nDecoder);
    std::map<uint32_t, int> counts;
    for (uint32_t n : StoredIds(nDecoder)) ++counts[n];
    size_t nMissing = 0, nTwice = 0;
    for (uint32_t n = 1; n <= nCount; ++n) {
      nMissing += counts.count(n) == 0;
      nTwice += counts.count(n) && counts[n] > 1;
    }
    EXPECT_EQ(nMissing, 0u);
    EXPECT_EQ(nTwice, 0u);
    EXPECT_EQ(counts.size(), nCount);
  }
  // The decoder, whose time answers were held while the server stopped before them and nothing
  // of it was stored, answers again; the next start stores every passing it made, each once.
  void AnswerAndExpectEachOnceAfterAStart(decsim::CScriptedDecoder& decoder, size_t nCount) {
    EXPECT_TRUE(StoredIds().empty());
    decoder.HoldTimeAnswers(false);
    ASSERT_GT(Start(), 0);
    ASSERT_TRUE(WaitStored(nCount)) << StoredIds().size() << "\n" << apptest::DayLog(m_data);
    EXPECT_EQ(Close(), 0);
    ExpectEachOnce(nCount);
  }
  // A connection to the listen server, which may open its port a little after the module
  // reports its start.
  bool ConnectToListenServer(platform::CTcpSocket& socket) {
    return apptest::WaitUntil(
        [&] {
          if (socket.Connect(htonl(m_nListenAddress), kListenPort, 5000) == platform::ESocketStatus::kOk) return true;
          socket = platform::CTcpSocket();
          return false;
        },
        kLong);
  }
  // Produces that many passings and waits until they all happened.
  void Produce(decsim::CScriptedDecoder& decoder, size_t nCount) {
    const size_t nTarget = decoder.GetProduced() + nCount;
    decoder.Produce(nCount);
    ASSERT_TRUE(apptest::WaitUntil([&] { return decoder.GetProduced() >= nTarget; }, kLong));
  }

  kerneltest::CTempFolder m_root;
  fs::path m_data;
  uint32_t m_nListenAddress = 0;
  std::unique_ptr<apptest::CProgramRun> m_server;
};

// The program closed mid-stream: what the decoder module had taken still reaches the file, and
// the next start asks the decoder for the rest.
TEST_F(PassingsProgramTest, ASteadyStreamClosedMidStreamLosesNothing) {
  ASSERT_GT(Start(), 0);
  decsim::CScriptedDecoder decoder;
  decoder.SetPace(std::chrono::microseconds(1000));
  decoder.Start(kListenPort, m_nListenAddress);
  decoder.Produce(3000);
  ASSERT_TRUE(WaitStored(600)) << apptest::DayLog(m_data);
  EXPECT_EQ(Close(), 0) << m_server->Err().Text();
  ASSERT_TRUE(apptest::WaitUntil([&] { return decoder.GetProduced() >= 3000; }, kLong));

  ASSERT_GT(Start(), 0);
  ASSERT_TRUE(WaitStored(3000)) << StoredIds().size() << "\n" << apptest::DayLog(m_data);
  EXPECT_EQ(Close(), 0);
  ExpectEachOnce(3000);
}

// Killed with passings in flight, and down while the decoder goes on: the restart fetches what
// the file lacks, a gap of any size, and stores nothing twice.
TEST_F(PassingsProgramTest, KilledWithPassingsInFlightAndDownForSixHundredFetchesEveryIdOnce) {
  ASSERT_GT(Start(), 0);
  decsim::CScriptedDecoder decoder;
  decoder.Start(kListenPort, m_nListenAddress);
  Produce(decoder, 200);
  ASSERT_TRUE(WaitStored(200));
  decoder.Produce(1000);
  ASSERT_TRUE(WaitStored(300));
  Kill();
  ASSERT_TRUE(apptest::WaitUntil([&] { return decoder.GetProduced() >= 1200; }, kLong));
  Produce(decoder, 600);

  ASSERT_GT(Start(), 0);
  ASSERT_TRUE(WaitStored(1800)) << StoredIds().size() << "\n" << apptest::DayLog(m_data);
  EXPECT_EQ(Close(), 0);
  ExpectEachOnce(1800);
}

// A decoder of another session sends its passings before the server has its time, and nothing
// after: what the hold takes waits and is stored, although the decoder's memory is not fetched;
// what the hold refuses, beyond its bound, is fetched from that memory once the decoder is
// ready.
TEST_F(PassingsProgramTest, ADecoderOfAnotherSessionSendingBeforeItsTimeAnswerLosesNothing) {
  for (const size_t nPassings : {200u, 5000u}) {
    SCOPED_TRACE(nPassings);
    UseDataFolder("data" + std::to_string(nPassings));
    ASSERT_GT(Start(), 0);
    decsim::CScriptedDecoder decoder(12345, false);
    decoder.Produce(nPassings);
    decoder.Start(kListenPort, m_nListenAddress);
    ASSERT_TRUE(WaitStored(nPassings)) << StoredIds().size() << "\n" << apptest::DayLog(m_data);
    EXPECT_EQ(Close(), 0);
    ExpectEachOnce(nPassings);
    EXPECT_EQ(Logged("passings of decoder 02-4B-51-04-18-13 were refused while it was not ready; they are fetched"),
              nPassings > CDecoderList::kMaxHeldPassings);
  }
}

// What the decoder resends after a time away is stored as it comes, not only kept in memory
// until a user restores it: it is in the file before a restart, and asked for only once.
TEST_F(PassingsProgramTest, ResentPassingsAreStoredAndSurviveARestart) {
  ASSERT_GT(Start(), 0);
  decsim::CScriptedDecoder decoder;
  decoder.Start(kListenPort, m_nListenAddress);
  Produce(decoder, 100);
  ASSERT_TRUE(WaitStored(100));
  decoder.Leave();
  Produce(decoder, 300);
  decoder.Return();
  ASSERT_TRUE(WaitStored(400)) << StoredIds().size() << "\n" << apptest::DayLog(m_data);
  EXPECT_EQ(Close(), 0);
  ASSERT_GT(Start(), 0);
  Produce(decoder, 10);
  ASSERT_TRUE(WaitStored(410)) << StoredIds().size() << "\n" << apptest::DayLog(m_data);
  EXPECT_EQ(Close(), 0);
  ExpectEachOnce(410);
  // Each asked for once: the restart asks only for what happened while the server was away.
  const std::vector<uint32_t> resent = decoder.WithCore([](decsim::CP3DecoderCore& c) { return c.GetResent(); });
  EXPECT_GE(resent.size(), 300u);
  EXPECT_EQ(std::set<uint32_t>(resent.begin(), resent.end()).size(), resent.size()) << apptest::DayLog(m_data);
}

// A decoder that stays connected but says nothing past the silence limit is lost; what it sends
// when it speaks again waits until it is ready.
TEST_F(PassingsProgramTest, ADecoderSilentPastTheLimitLosesNothing) {
  ASSERT_TRUE(apptest::AddDecoderSettings(m_data, "<Devices>\r\n<SilenceLimit>2</SilenceLimit>\r\n</Devices>"));
  ASSERT_GT(Start(), 0);
  decsim::CScriptedDecoder decoder;
  decoder.Start(kListenPort, m_nListenAddress);
  Produce(decoder, 100);
  ASSERT_TRUE(WaitStored(100));
  decoder.SetSilent(true);
  ASSERT_TRUE(apptest::WaitUntil(
      [&] { return apptest::DayLog(m_data).find("Lost connection to decoder") != std::string::npos; }, kLong));
  decoder.SetSilent(false);
  Produce(decoder, 600);
  ASSERT_TRUE(WaitStored(700)) << StoredIds().size() << "\n" << apptest::DayLog(m_data);
  EXPECT_EQ(Close(), 0);
  ExpectEachOnce(700);
}

// Closed while the disk is full: the program says how many passings it could not write and
// which the next start fetches again, and that start does.
TEST_F(PassingsProgramTest, ClosedWhileTheDiskIsFullSaysSoAndTheNextStartFetchesThem) {
  ASSERT_GT(Start(), 0);
  decsim::CScriptedDecoder decoder;
  decoder.Start(kListenPort, m_nListenAddress);
  Produce(decoder, 100);
  ASSERT_TRUE(WaitStored(100));
  ASSERT_TRUE(LimitFiles(PassingFileSize()));
  Produce(decoder, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(Close(), 0);
  const std::string strErr = m_server->Err().Text();
  EXPECT_NE(strErr.find("passings could not be written to the passing file before the end; the next start asks the "
                        "decoders for them again: 02-4B-51-04-18-13: "),
            std::string::npos)
      << strErr;
  EXPECT_EQ(StoredIds().size(), 100u);

  ASSERT_GT(Start(), 0);
  ASSERT_TRUE(WaitStored(300)) << StoredIds().size() << "\n" << apptest::DayLog(m_data);
  EXPECT_EQ(Close(), 0);
  ExpectEachOnce(300);
}

// A decoder new to the server streams from the moment it connects, and the server stops before
// the decoder's time answer, killed or closed; the decoder keeps its memory and comes back: the
// next start fetches every passing the file lacks. A close says which passings it could not
// store.
TEST_F(PassingsProgramTest, ADecoderNewToTheServerLosesNothingWhenTheServerStopsBeforeItsTimeAnswer) {
  constexpr size_t kPassings = 600;
  for (const bool bKill : {true, false}) {
    SCOPED_TRACE(bKill ? "killed" : "closed");
    UseDataFolder(bKill ? "killed" : "closed");
    ASSERT_GT(Start(), 0);
    decsim::CScriptedDecoder decoder(0, false);
    decoder.HoldTimeAnswers(true);
    decoder.WithCore([](decsim::CP3DecoderCore& core) { core.SetTimedPassings(true); });
    decoder.SetPace(std::chrono::milliseconds(10));
    decoder.Produce(kPassings);
    decoder.Start(kListenPort, m_nListenAddress);
    // The server has held some of them.
    ASSERT_TRUE(apptest::WaitUntil([&] { return Logged("Received passings info") && decoder.GetProduced() >= 100; },
                                   kLong));
    if (bKill) {
      Kill();
    } else {
      EXPECT_EQ(Close(), 0);
      EXPECT_NE(m_server->Err().Text().find("passings held for decoders that were not ready are not stored; after the "
                                            "next start the decoders are asked for them again once they are ready: "
                                            "02-4B-51-04-18-13: 1 - "),
                std::string::npos)
          << m_server->Err().Text();
    }
    AnswerAndExpectEachOnceAfterAStart(decoder, kPassings);
  }
}

// A decoder of another session streams from the moment it connects, and the server is killed
// before the decoder's time answer: once, or in a storm of kills each moments after the decoder
// connected again, while the decoder goes on making passings into its memory. The first passing
// the server saw of it is in Devices.dat before it waits (the decoder came after the first duty's
// save, so no later save could do that in time), its last id there never runs ahead of the
// passing file, and the start that lets it get ready fetches everything the file lacks.
TEST_F(PassingsProgramTest, ADecoderOfAnotherSessionLosesNothingWhenTheServerIsKilledBeforeItsTimeAnswer) {
  constexpr size_t kPassings = 1200;
  for (const size_t nKills : {1u, 4u}) {
    SCOPED_TRACE(nKills);
    UseDataFolder("kills" + std::to_string(nKills));
    decsim::CScriptedDecoder decoder(12345, false);
    decoder.HoldTimeAnswers(true);
    decoder.SetPace(std::chrono::milliseconds(10));
    decoder.Produce(kPassings);
    for (size_t nKill = 1; nKill <= nKills; ++nKill) {
      ASSERT_GT(Start(), 0);
      if (nKill == 1) {
        ino_t nFirst = 0;
        ASSERT_TRUE(apptest::WaitUntil([&] { return (nFirst = DevicesFile()) != 0; }, kLong));
        ASSERT_TRUE(apptest::WaitUntil(
            [&] {
              const ino_t n = DevicesFile();
              return n != 0 && n != nFirst;
            },
            kLong));
        decoder.Start(kListenPort, m_nListenAddress);
      }
      // It asked the decoder what it holds, and holds its passings.
      ASSERT_TRUE(apptest::WaitUntil([&] { return Logs("Received passings info") >= nKill; }, kLong));
      Kill();
      // Some more passings happen before the next start, while any are still to come: a loaded
      // machine's starts may take longer than the decoder takes to make them all.
      const size_t nMade = decoder.GetProduced();
      ASSERT_TRUE(apptest::WaitUntil([&] { return decoder.GetProduced() >= std::min(nMade + 50, kPassings); }, kLong));
    }
    AnswerAndExpectEachOnceAfterAStart(decoder, kPassings);
  }
}

// Forty decoders of another session, each from an address of its own, connect and send their
// first passings at once, before they answer their time; the server is killed moments later,
// once it has taken the first passing of each and the bound on Devices.dat writes has let one
// more through. Each is in Devices.dat by then, though writes are bounded in rate (one write
// carries those the bound kept waiting), so the start that lets them get ready fetches every
// passing each made.
TEST_F(PassingsProgramTest, ManyNewDecodersAtOnceLoseNothingWhenTheServerIsKilledMomentsLater) {
  constexpr uint32_t kDecoders = 40, kFirstId = 0x820000;
  constexpr size_t kPassings = 50;
  const int nPort = Start();
  ASSERT_GT(nPort, 0);
  // A client of the Decoder Manager hears of every status record the module takes.
  apptest::CLinkedConsole console;
  ASSERT_TRUE(console.Link(static_cast<uint16_t>(nPort)));
  ASSERT_NE(console.Ask(CDecoderManager::kModuleId, MSG_DEC_SUBSCRIBE,
                        [](CMessage& m) { m.WriteUInt(0).WriteUInt(CDecoderManager::kProtocolVersion); },
                        MSG_DEC_SUBSCRIBE),
            nullptr);
  std::vector<std::unique_ptr<decsim::CScriptedDecoder>> decoders;
  for (uint32_t i = 0; i < kDecoders; ++i) {
    auto p = std::make_unique<decsim::CScriptedDecoder>(12345, false);
    p->WithCore([i](decsim::CP3DecoderCore& c) { c.SetDecoderId(kFirstId + i); });
    p->SetLocalAddress(0x7F520001 + i + (0x7F520001 + i == m_nListenAddress ? 0x100 : 0));  // 127.82.0.x
    p->SetStatusRecords(false);  // until its passings are out
    p->HoldTimeAnswers(true);
    p->Start(kListenPort, m_nListenAddress);
    decoders.push_back(std::move(p));
  }
  ASSERT_TRUE(apptest::WaitUntil([&] { return Logs("Received passings info") >= kDecoders; }, kLong))
      << apptest::DayLog(m_data);
  // The server's one-second tick comes at whole seconds of the monotonic clock. The passings
  // come just after one, so where the machine keeps up the kill comes before the next, and only
  // the writes the passings asked for can have put the decoders on disk.
  using Steady = std::chrono::steady_clock;
  const auto tick = std::chrono::ceil<std::chrono::seconds>(Steady::now().time_since_epoch());
  std::this_thread::sleep_until(Steady::time_point(tick) + std::chrono::milliseconds(20));
  for (auto& p : decoders) p->Produce(kPassings);
  // A status record on the decoder's connection after its passings: once the client hears of it,
  // the module has taken the decoder's first passing.
  for (auto& p : decoders) {
    ASSERT_TRUE(apptest::WaitUntil([&] { return p->GetProduced() >= kPassings; }, kLong));
    p->SetStatusRecords(true);
  }
  const auto allTaken = [&] {
    std::set<uint32_t> heard;
    for (const auto& pStatus : console.Seen(MSG_DEC_DECODER_STATUS)) {
      pStatus->Rewind();
      heard.insert(pStatus->GetUInt());
    }
    for (uint32_t i = 0; i < kDecoders; ++i)
      if (!heard.count(kFirstId + i)) return false;
    return true;
  };
  ASSERT_TRUE(console.PumpUntil(allTaken, kLong)) << apptest::DayLog(m_data);
  // The bound lets a write through at most this long after the last one, with the next message
  // the module takes; it answers the second request only once that turn is over.
  std::this_thread::sleep_for(std::chrono::microseconds(CDecoderManager::kDevicesWriteGap));
  for (int n = 0; n < 2; ++n)
    ASSERT_NE(console.Ask(CDecoderManager::kModuleId, MSG_DEC_DECODER_LIST, nullptr, MSG_DEC_DECODER_LIST), nullptr);
  std::vector<uint32_t> notOnDisk;
  {
    statetest::CFakeHost host;
    CDecoderList list(host);
    uint32_t nSession = 0;
    std::string strWhy;
    const std::string strBytes = apptest::ReadFile(m_data / "Data" / "Devices.dat");
    ASSERT_TRUE(
        devicesfile::Read(reinterpret_cast<const uint8_t*>(strBytes.data()), strBytes.size(), list, nSession, strWhy))
        << strWhy;
    for (uint32_t i = 0; i < kDecoders; ++i) {
      const CDecoder* pDecoder = list.FindDecoder(kFirstId + i);
      if (!pDecoder || pDecoder->GetLastPassingId() == -1) notOnDisk.push_back(kFirstId + i);
    }
  }
  Kill();
  EXPECT_TRUE(notOnDisk.empty()) << notOnDisk.size() << " decoders not in Devices.dat, the first " << std::hex
                                 << (notOnDisk.empty() ? 0 : notOnDisk.front());
  for (auto& p : decoders) p->HoldTimeAnswers(false);
  ASSERT_GT(Start(), 0);
  ASSERT_TRUE(apptest::WaitUntil(
      [&] {
        for (uint32_t i = 0; i < kDecoders; ++i)
          if (StoredIds(kFirstId + i).size() < kPassings) return false;
        return true;
      },
      kLong))
      << apptest::DayLog(m_data);
  EXPECT_EQ(Close(), 0);
  for (uint32_t i = 0; i < kDecoders; ++i) ExpectEachOnce(kPassings, kFirstId + i);
}

// A decoder of another session leaves before its time answer and stays away past the silence
// limit, so what it sent is let go, and makes more passings while away. Back, it is asked for
// everything from the first passing the server saw of it: what it sent and what it made away,
// whether live passings follow or not.
TEST_F(PassingsProgramTest, ADecoderOfAnotherSessionLetGoPastTheSilenceLimitIsAskedForWhatItMadeAway) {
  for (const bool bLive : {true, false}) {
    SCOPED_TRACE(bLive ? "live passings follow" : "no live passing follows");
    UseDataFolder(bLive ? "live" : "quiet");
    ASSERT_TRUE(apptest::AddDecoderSettings(m_data, "<Devices>\r\n<SilenceLimit>2</SilenceLimit>\r\n</Devices>"));
    ASSERT_GT(Start(), 0);
    decsim::CScriptedDecoder decoder(12345, false);
    decoder.HoldTimeAnswers(true);
    decoder.SetPace(std::chrono::milliseconds(10));
    decoder.Start(kListenPort, m_nListenAddress);
    Produce(decoder, 150);
    ASSERT_TRUE(apptest::WaitUntil([&] { return Logged("Received passings info"); }, kLong));
    decoder.Leave();
    ASSERT_TRUE(apptest::WaitUntil([&] { return Logged("are let go: it left before it was ready"); }, kLong))
        << apptest::DayLog(m_data);
    Produce(decoder, 250);
    decoder.HoldTimeAnswers(false);
    decoder.Return();
    if (bLive) Produce(decoder, 50);
    const size_t nPassings = bLive ? 450 : 400;
    ASSERT_TRUE(WaitStored(nPassings)) << StoredIds().size() << "\n" << apptest::DayLog(m_data);
    EXPECT_EQ(Close(), 0);
    ExpectEachOnce(nPassings);
  }
}

// A decoder leaves mid-race, and while it is away a connection from another address speaks in its
// name with passings of a numbering of its own, far above the decoder's (a spare unit bridging
// the gap, or a peer on the open listen port): they are stored under its id. Back, the decoder
// reports its memory, and what it made while away lies below the last id the other connection
// sent: it is fetched all the same, since the file lacks it. Every passing of either is stored
// once.
TEST_F(PassingsProgramTest, WhatADecoderMadeAwayIsFetchedAlthoughAnotherConnectionSpokeForItMeanwhile) {
  constexpr uint32_t kBefore = 100, kAway = 60, kSpare = 50, kAfter = 20, kSpareFirst = 90001;
  ASSERT_GT(Start(), 0);
  decsim::CScriptedDecoder decoder;
  decoder.SetPace(std::chrono::milliseconds(10));
  decoder.Start(kListenPort, m_nListenAddress);
  Produce(decoder, kBefore);
  ASSERT_TRUE(WaitStored(kBefore)) << apptest::DayLog(m_data);
  decoder.Leave();
  Produce(decoder, kAway);

  decsim::CScriptedDecoder spare;
  spare.SetLocalAddress(0x7F000002);  // the decoder's own is 127.0.0.1
  spare.WithCore([&](decsim::CP3DecoderCore& core) { core.SetFirstNewId(kSpareFirst); });
  spare.SetPace(std::chrono::milliseconds(10));
  spare.Start(kListenPort, m_nListenAddress);
  Produce(spare, kSpare);
  ASSERT_TRUE(WaitStored(kBefore + kSpare)) << StoredIds().size() << "\n" << apptest::DayLog(m_data);
  spare.Stop();

  decoder.Return();
  Produce(decoder, kAfter);
  const size_t nAll = kBefore + kAway + kSpare + kAfter;
  const bool bAll = WaitStored(nAll);
  EXPECT_EQ(Close(), 0);
  std::map<uint32_t, int> counts;
  for (uint32_t n : StoredIds()) ++counts[n];
  size_t nMissing = 0, nTwice = 0;
  const auto check = [&](uint32_t nFirst, uint32_t nLast) {
    for (uint32_t n = nFirst; n <= nLast; ++n) {
      nMissing += counts.count(n) == 0;
      nTwice += counts.count(n) && counts[n] > 1;
    }
  };
  check(1, kBefore + kAway + kAfter);
  check(kSpareFirst, kSpareFirst + kSpare - 1);
  std::printf("[ MEASURED ] %zu passings stored, %zu missing, %zu twice\n", StoredIds().size(), nMissing, nTwice);
  EXPECT_TRUE(bAll) << apptest::DayLog(m_data);
  EXPECT_EQ(nMissing, 0u);
  EXPECT_EQ(nTwice, 0u);
  EXPECT_EQ(counts.size(), nAll);
}

// One P3 decoder announcing itself (its version answer) with a passing.
std::vector<uint8_t> Announce(uint32_t nDecoderId) {
  const dectest::SField id{0x81, dectest::U32(nDecoderId)};
  std::vector<uint8_t> bytes =
      dectest::Frame(0x03, {id, {1, dectest::U8(10)}, {2, dectest::Chars("Flood")}, {10, dectest::U16(300)}});
  const std::vector<uint8_t> pass = dectest::Frame(
      0x01, {{1, dectest::U32(1)}, {3, dectest::U32(77)}, {4, dectest::U64(36'000'000'000ull)}, id});
  bytes.insert(bytes.end(), pass.begin(), pass.end());
  return bytes;
}

// Connections that announce decoders with a passing each, never answer anything and close, fill
// the decoder list: those decoders never get ready, and once they are let go after the silence
// limit they make room, so a real decoder that comes meanwhile is kept out only that long.
TEST_F(PassingsProgramTest, DecodersThatNeverGetReadyAreLetGoAndKeepNoRealDecoderOut) {
  constexpr uint32_t kConnections = 2, kPerConnection = 16;
  ASSERT_TRUE(apptest::AddDecoderSettings(
      m_data, "<Devices>\r\n<SilenceLimit>3</SilenceLimit>\r\n<MaxDecoders>" +
                  std::to_string(kConnections * kPerConnection) + "</MaxDecoders>\r\n</Devices>"));
  ASSERT_GT(Start(), 0);
  for (uint32_t c = 0; c < kConnections; ++c) {
    platform::CTcpSocket flood;
    ASSERT_TRUE(ConnectToListenServer(flood));
    std::vector<uint8_t> bytes;
    for (uint32_t n = 0; n < kPerConnection; ++n) {
      const std::vector<uint8_t> one = Announce(0x100000 + c * kPerConnection + n);
      bytes.insert(bytes.end(), one.begin(), one.end());
    }
    ASSERT_EQ(flood.SendAll(bytes.data(), bytes.size(), 5000), platform::ESocketStatus::kOk);
    // Closed once the server has made its decoders: it asks each what it holds.
    p3test::CCollector asked;
    ASSERT_TRUE(apptest::WaitUntil(
        [&] {
          uint8_t buffer[4096];
          size_t n = 0;
          if (flood.Receive(buffer, sizeof buffer, n, 50) == platform::ESocketStatus::kOk) asked.Feed(buffer, n, 0);
          return std::count_if(asked.records.begin(), asked.records.end(), [](const p3test::SRecord& r) {
                   return r.nTOR == 0x15;
                 }) >= static_cast<std::ptrdiff_t>(kPerConnection);
        },
        kLong));
  }
  decsim::CScriptedDecoder decoder;
  decoder.Start(kListenPort, m_nListenAddress);
  Produce(decoder, 50);
  ASSERT_TRUE(WaitStored(50)) << apptest::DayLog(m_data);
  EXPECT_EQ(Close(), 0);
  ExpectEachOnce(50);
  // Of one peer's lines of a kind the log takes ten a minute: whichever of the decoders.
  EXPECT_TRUE(Logged("1 passings (1 - 1) held for decoder 02-4B-51-10-00-")) << apptest::DayLog(m_data);
  EXPECT_TRUE(Logged("are let go: it left before it was ready"));
}

// Junk on the listen server: one connection from an address of its own that announces decoders
// (their version answers), then keeps talking, a status record of each every second, and
// answers nothing.
class CTalkingJunk {
 public:
  ~CTalkingJunk() {
    m_bStop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  bool Start(uint32_t nLocalAddress, uint32_t nServerAddress, uint32_t nFirstId, uint32_t nDecoders) {
    std::vector<uint8_t> versions;
    for (uint32_t nId = nFirstId; nId < nFirstId + nDecoders; ++nId) {
      const dectest::SField id{0x81, dectest::U32(nId)};
      const std::vector<uint8_t> version = dectest::Frame(0x03, {id, {1, dectest::U8(10)}, {2, dectest::Chars("Junk")}});
      const std::vector<uint8_t> status = dectest::Frame(0x02, {{1, dectest::U16(10)}, id});
      versions.insert(versions.end(), version.begin(), version.end());
      m_status.insert(m_status.end(), status.begin(), status.end());
    }
    if (!m_socket.Bind(htonl(nLocalAddress)) ||
        m_socket.Connect(htonl(nServerAddress), kListenPort, 5000) != platform::ESocketStatus::kOk ||
        m_socket.SendAll(versions.data(), versions.size(), 5000) != platform::ESocketStatus::kOk)
      return false;
    m_thread = std::thread([this] {
      uint8_t buffer[4096];
      p3test::CCollector asked;
      for (auto next = std::chrono::steady_clock::now(); !m_bStop;) {
        size_t n = 0;
        if (m_socket.Receive(buffer, sizeof buffer, n, 20) == platform::ESocketStatus::kOk) {
          asked.Feed(buffer, n, 0);
          m_nMade = static_cast<size_t>(std::count_if(asked.records.begin(), asked.records.end(),
                                                      [](const p3test::SRecord& r) { return r.nTOR == 0x15; }));
        }
        if (std::chrono::steady_clock::now() < next) continue;
        next += std::chrono::seconds(1);
        m_socket.SendAll(m_status.data(), m_status.size(), 1000);
      }
    });
    return true;
  }
  // Its decoders the server made: it asks each what it holds.
  size_t GetMade() const { return m_nMade.load(); }

 private:
  platform::CTcpSocket m_socket;
  std::vector<uint8_t> m_status;
  std::atomic<size_t> m_nMade{0};
  std::atomic<bool> m_bStop{false};
  std::thread m_thread;
};

// Junk from several addresses fills the decoder list with decoders that keep talking and never
// get ready. A real decoder that comes meanwhile is kept out at most until the junk that waited
// longest has waited half the silence limit; it then takes its place, and its passings are
// stored. The decoder that was ready before the junk came goes on.
TEST_F(PassingsProgramTest, JunkThatKeepsTalkingKeepsNoRealDecoderOut) {
  constexpr uint32_t kAddresses = 3, kPerAddress = 16, kNewcomer = 0x00820100;
  ASSERT_TRUE(apptest::AddDecoderSettings(
      m_data, "<Devices>\r\n<SilenceLimit>6</SilenceLimit>\r\n<MaxDecoders>" +
                  std::to_string(1 + kAddresses * kPerAddress) + "</MaxDecoders>\r\n</Devices>"));
  ASSERT_GT(Start(), 0);
  decsim::CScriptedDecoder ready;
  ready.Start(kListenPort, m_nListenAddress);
  Produce(ready, 20);
  ASSERT_TRUE(WaitStored(20));
  std::vector<std::unique_ptr<CTalkingJunk>> junk;
  for (uint32_t a = 0; a < kAddresses; ++a) {
    junk.push_back(std::make_unique<CTalkingJunk>());
    ASSERT_TRUE(junk.back()->Start(0x7F530001 + a, m_nListenAddress, 0x100000 + a * kPerAddress, kPerAddress));
  }
  decsim::CScriptedDecoder newcomer;
  newcomer.WithCore([](decsim::CP3DecoderCore& c) { c.SetDecoderId(kNewcomer); });
  newcomer.SetLocalAddress(0x7F540001);
  for (const auto& p : junk) ASSERT_TRUE(apptest::WaitUntil([&] { return p->GetMade() >= kPerAddress; }, kLong));
  newcomer.Start(kListenPort, m_nListenAddress);
  newcomer.Produce(30);
  ASSERT_TRUE(apptest::WaitUntil([&] { return StoredIds(kNewcomer).size() >= 30; }, kLong)) << apptest::DayLog(m_data);
  Produce(ready, 20);
  ASSERT_TRUE(WaitStored(40));
  EXPECT_EQ(Close(), 0);
  ExpectEachOnce(40);
  ExpectEachOnce(30, kNewcomer);
  EXPECT_TRUE(Logged("without getting ready, is forgotten to make room")) << apptest::DayLog(m_data);
}

// A decoder that sends no status records comes while the decoder list is full of a decoder
// that is connected: it is refused, and asked again once that one has left and made room, so
// that what it sent meanwhile is stored.
TEST_F(PassingsProgramTest, ADecoderRefusedWhileTheListIsFullIsAskedAgainOnceThereIsRoom) {
  ASSERT_TRUE(apptest::AddDecoderSettings(m_data, "<Devices>\r\n<MaxDecoders>1</MaxDecoders>\r\n</Devices>"));
  ASSERT_GT(Start(), 0);
  platform::CTcpSocket other;
  ASSERT_TRUE(ConnectToListenServer(other));
  const std::vector<uint8_t> version =
      dectest::Frame(0x03, {{0x81, dectest::U32(0x100000)}, {1, dectest::U8(10)}, {2, dectest::Chars("Other")}});
  ASSERT_EQ(other.SendAll(version.data(), version.size(), 5000), platform::ESocketStatus::kOk);
  ASSERT_TRUE(apptest::WaitUntil([&] { return Logged("Decoder 02-4B-51-10-00-00 succesfully connected"); }, kLong));

  decsim::CScriptedDecoder decoder(0, false);
  decoder.SetStatusRecords(false);
  decoder.Start(kListenPort, m_nListenAddress);
  Produce(decoder, 50);
  ASSERT_TRUE(apptest::WaitUntil([&] { return Logged("Decoder 02-4B-51-04-18-13 is not added"); }, kLong))
      << apptest::DayLog(m_data);
  other = platform::CTcpSocket();
  ASSERT_TRUE(WaitStored(50)) << StoredIds().size() << "\n" << apptest::DayLog(m_data);
  EXPECT_EQ(Close(), 0);
  ExpectEachOnce(50);
}

// A decoder resending from its memory what nobody asked for: its passings are parked up to the
// bound, the oldest beyond it logged and left in its memory, and a console gets the batch once
// for the lot, not again at each of the resend-done records that follow.
TEST_F(PassingsProgramTest, UnaskedResendsAreParkedWithinTheBoundAndTheBatchGoesOutOnce) {
  constexpr size_t kBound = 10000;
  const int nPort = Start();
  ASSERT_GT(nPort, 0);
  apptest::CLinkedConsole console;
  ASSERT_TRUE(console.Link(static_cast<uint16_t>(nPort)));
  ASSERT_NE(console.Ask(3, MSG_DEC_SUBSCRIBE, [](CMessage& m) { m.WriteUInt(0).WriteUInt(0x01000005); },
                        MSG_DEC_SUBSCRIBE),
            nullptr);
  decsim::CScriptedDecoder decoder;
  decoder.Start(kListenPort, m_nListenAddress);
  Produce(decoder, 10);
  ASSERT_TRUE(WaitStored(10));
  const size_t nBatches = console.Seen(MSG_DEC_PASSING_BATCH).size();  // its own request's
  decoder.ResendUnasked(kBound + 50, 5);
  ASSERT_TRUE(console.PumpUntil([&] { return Logged("50 parked passings (11 - 60) of decoder 02-4B-51-04-18-13"); },
                                kLong))
      << apptest::DayLog(m_data);
  // Everything the decoder sent is handled once the decoder list is answered.
  ASSERT_NE(console.Ask(3, MSG_DEC_DECODER_LIST, nullptr, MSG_DEC_DECODER_LIST), nullptr);
  auto& batches = console.Seen(MSG_DEC_PASSING_BATCH);
  ASSERT_EQ(batches.size(), nBatches + 1);
  batches.back()->Rewind();
  EXPECT_EQ(batches.back()->GetUInt(), kBound);
  EXPECT_TRUE(apptest::WaitForDayLog(m_data, "recovered passings 11 - 10060", 5)) << apptest::DayLog(m_data);
  EXPECT_EQ(Logs("recovered passings 11 - 10060"), 5u);
  EXPECT_EQ(Close(), 0);
  ExpectEachOnce(10);
}

// A finish bunch, and halfway through it a cable pull: the decoder's old connection gets no
// close and stays open, silent; the decoder goes on from a new connection from the same address
// and never connects again. The old one is asked for its time and gives no answer, so the new one
// takes the decoder over and is asked for what it holds at once, whether or not the decoder sends
// status records: every passing is stored within seconds, long before the silence limit or the
// idle close. One that speaks in the decoder's name from another address is refused meanwhile.
TEST_F(PassingsProgramTest, AFinishBunchGoingOnFromANewConnectionAfterACablePullIsStoredWithinSeconds) {
  constexpr size_t kBefore = 40, kAfter = 60;
  for (const bool bStatusRecords : {true, false}) {
    SCOPED_TRACE(bStatusRecords ? "with status records" : "without status records");
    UseDataFolder(bStatusRecords ? "status" : "nostatus");
    // Limits far beyond the test's waits: nothing may wait for them.
    ASSERT_TRUE(apptest::AddDecoderSettings(m_data, "<Devices>\r\n<SilenceLimit>600</SilenceLimit>\r\n</Devices>"));
    ASSERT_TRUE(apptest::ReplaceDecoderSetting(m_data, "<ListenAddress>",
                                               "<ListenIdleTimeout>600</ListenIdleTimeout>\r\n<ListenAddress>"));
    ASSERT_GT(Start(), 0);
    decsim::CScriptedDecoder decoder;
    decoder.SetStatusRecords(bStatusRecords);
    decoder.SetPace(std::chrono::milliseconds(20));
    decoder.Start(kListenPort, m_nListenAddress);
    Produce(decoder, kBefore);
    ASSERT_TRUE(WaitStored(kBefore));

    decsim::CScriptedDecoder intruder;
    intruder.SetLocalAddress(0x7F000002);  // the decoder's own is 127.0.0.1
    intruder.Start(kListenPort, m_nListenAddress);
    ASSERT_TRUE(apptest::WaitUntil([&] { return Logged("Records of decoder 02-4B-51-04-18-13 from port"); }, kLong));
    intruder.Stop();

    decoder.Abandon();
    decoder.Produce(kAfter);
    EXPECT_TRUE(apptest::WaitUntil([&] { return StoredIds().size() >= kBefore + kAfter; }, std::chrono::seconds(15)))
        << StoredIds().size() << "\n" << apptest::DayLog(m_data);
    EXPECT_TRUE(apptest::WaitForDayLog(m_data, "Decoder 02-4B-51-04-18-13 connected again from 127.0.0.1 on connection "))
        << apptest::DayLog(m_data);
    EXPECT_EQ(decoder.GetConnections(), 2u);
    EXPECT_EQ(Close(), 0);
    ExpectEachOnce(kBefore + kAfter);
  }
}

// A decoder whose link keeps dropping: each connection lives 4 s, then the decoder closes it and
// is away 2 s. Once its cable is pulled instead: that connection is left half open (no close
// comes) and the decoder connects again at once. Its newcomers come and go while the old
// connection stays open, so the probe of the old one ends in a down gap with nobody waiting. The
// old connection that let the probe's bound pass unanswered is closed all the same, and the next
// connection takes the decoder at once: every passing is on file within 8 s of its crossing
// (the probe's bound and a down gap), each once, long before the silence limit. On loopback,
// and with the server on the far side of a 256 kbit/s cable, over which what the decoder made
// meanwhile is fetched again.
class DroppingLinkProgramTest : public PassingsProgramTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DroppingLinkProgramTest, AHalfOpenConnectionIsHandedOverWithinSeconds) {
  using std::chrono::milliseconds;
  constexpr size_t kPassings = 500;
  constexpr int64_t kTarget = 8'000'000;
  const bool bCable = GetParam();
  std::unique_ptr<apptest::CShapedCable> pCable;
  uint32_t nServerAddress = m_nListenAddress;
  if (bCable) {
    if (!apptest::CShapedCable::WhyNot().empty()) GTEST_SKIP() << apptest::CShapedCable::WhyNot();
    pCable = std::make_unique<apptest::CShapedCable>(apptest::SCableShape{256, 0, 64 * 1024});
    ASSERT_TRUE(pCable->IsReady());
    ASSERT_TRUE(apptest::SetListenAddress(m_data, apptest::CShapedCable::ServerAddressText()));
    nServerAddress = apptest::CShapedCable::kServerAddress;
    const auto command = pCable->ServerCommand(VELION_SERVER_PROGRAM, {"--data", m_data.string()});
    ASSERT_GT(apptest::StartServerWithModules(m_server, m_data, kLong, &command), 0)
        << m_server->Err().Text() << apptest::DayLog(m_data);
  } else {
    ASSERT_GT(Start(), 0);
  }
  decsim::CScriptedDecoder decoder;
  decoder.WithCore([](decsim::CP3DecoderCore& core) { core.SetTimedPassings(true); });
  decoder.SetPace(milliseconds(20));
  // Its sockets, made on its thread, are on the cable's far side.
  const auto start = [&] {
    decoder.Start(kListenPort, nServerAddress);
    return true;
  };
  if (pCable)
    pCable->InPeer(start);
  else
    start();
  decoder.Produce(kPassings);
  ASSERT_TRUE(apptest::WaitUntil([&] { return decoder.GetProduced() > 0; }, kLong)) << apptest::DayLog(m_data);

  // The link's schedule from the first passing (the schedule itself, not a wait for the server):
  // the cable pull, then the next connection's 4 s and the 2 s away.
  enum class EStep { kPull, kLeave, kReturn };
  const std::pair<milliseconds, EStep> steps[] = {
      {milliseconds(1500), EStep::kPull}, {milliseconds(5500), EStep::kLeave}, {milliseconds(7500), EStep::kReturn}};
  size_t nStep = 0;
  // Each passing's delay from its crossing to its record in the file, seen every few ms.
  std::map<uint32_t, int64_t> delays;
  const auto begin = std::chrono::steady_clock::now();
  for (const auto end = begin + std::chrono::seconds(60);
       delays.size() < kPassings && std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(milliseconds(5))) {
    if (nStep < std::size(steps) && std::chrono::steady_clock::now() >= begin + steps[nStep].first) {
      switch (steps[nStep++].second) {
        case EStep::kPull: decoder.Abandon(); break;
        case EStep::kLeave: decoder.Leave(); break;
        case EStep::kReturn: decoder.Return(); break;
      }
    }
    for (uint32_t nId : StoredIds())
      if (!delays.count(nId))
        delays[nId] = decoder.WithCore([nId](decsim::CP3DecoderCore& c) { return c.Clock() - c.UnjumpedTime(nId); });
  }
  ASSERT_EQ(delays.size(), kPassings) << apptest::DayLog(m_data);
  const auto itLatest = std::max_element(delays.begin(), delays.end(),
                                         [](const auto& a, const auto& b) { return a.second < b.second; });
  EXPECT_LT(itLatest->second, kTarget) << "passing " << itLatest->first << " on file " << itLatest->second / 1000
                                       << " ms after its crossing\n" << apptest::DayLog(m_data);
  EXPECT_TRUE(apptest::WaitForDayLog(m_data, "; the next connection that speaks for it takes it")) << apptest::DayLog(m_data);
  EXPECT_EQ(decoder.GetConnections(), 3u);
  decoder.Stop();
  EXPECT_EQ(Close(), 0);
  ExpectEachOnce(kPassings);
}

INSTANTIATE_TEST_SUITE_P(PassingsProgram, DroppingLinkProgramTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "OverAShapedCable" : "OnLoopback");
                         });

// A peer at a decoder's address that speaks in its name: every half second it opens another
// connection, sends a passing of the decoder there (kForgedTransponder) and answers what the
// server asks with a clock ten seconds ahead of the decoder's. Its last kOpen connections stay
// open.
class CForger {
 public:
  static constexpr uint32_t kForgedTransponder = 99999;
  static constexpr size_t kOpen = 8;

  explicit CForger(uint32_t nServerAddress) : m_nServerAddress(nServerAddress) {}
  ~CForger() { Stop(); }
  void Start() { m_thread = std::thread([this] { Run(); }); }
  void Stop() {
    m_bStop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  size_t GetConnections() const { return m_nConnections.load(); }
  // The time requests the server sent it, on all its connections (once stopped).
  size_t GetTimeRequests() const { return m_nTimeRequests; }

 private:
  struct SConnection {
    platform::CTcpSocket socket;
    std::unique_ptr<decsim::CP3DecoderCore> pCore;
  };
  void Run() {
    std::vector<SConnection> connections;
    uint32_t nPassingId = 90000;
    for (auto next = std::chrono::steady_clock::now(); !m_bStop; std::this_thread::sleep_for(std::chrono::milliseconds(2))) {
      if (std::chrono::steady_clock::now() >= next) {
        next += std::chrono::milliseconds(500);
        SConnection c;
        if (c.socket.Connect(htonl(m_nServerAddress), kListenPort, 2000) == platform::ESocketStatus::kOk) {
          c.pCore = std::make_unique<decsim::CP3DecoderCore>();
          c.pCore->SetClockBase(36'000'000'000 + 10'000'000);
          const std::vector<uint8_t> forged =
              dectest::Frame(0x01, {{1, dectest::U32(nPassingId++)},
                                    {3, dectest::U32(kForgedTransponder)},
                                    {4, dectest::U64(static_cast<uint64_t>(c.pCore->Clock()))},
                                    {0x81, dectest::U32(decsim::kCaptureDecoder)}});
          c.socket.SendAll(forged.data(), forged.size(), 1000);
          connections.push_back(std::move(c));
          ++m_nConnections;
          // The oldest closes: the listen server takes a few connections from one address.
          if (connections.size() > kOpen) {
            m_nTimeRequests += connections.front().pCore->CountRequests(0x24);
            connections.erase(connections.begin());
          }
        }
      }
      for (SConnection& c : connections) {
        uint8_t buffer[4096];
        size_t n = 0;
        if (c.socket.Receive(buffer, sizeof buffer, n, 0) != platform::ESocketStatus::kOk) continue;
        const std::vector<uint8_t> answer = c.pCore->Take(buffer, n);
        if (!answer.empty()) c.socket.SendAll(answer.data(), answer.size(), 1000);
      }
    }
    for (const SConnection& c : connections) m_nTimeRequests += c.pCore->CountRequests(0x24);
  }

  const uint32_t m_nServerAddress;
  std::atomic<bool> m_bStop{false};
  std::atomic<size_t> m_nConnections{0};
  size_t m_nTimeRequests = 0;
  std::thread m_thread;
};

// While a decoder is there, a peer at its address keeps claiming it (CForger): a decoder whose
// link stalls 3.5 s (a wireless decoder roaming) while it streams and reports its status, and
// one that sends a passing every 5 s and no status records. The decoder's connection is asked
// whether it still speaks and answers, late or not: the peer is refused throughout, none of its
// passings is stored, it is never asked for its time (so its clock never becomes the decoder's),
// the decoder keeps its one connection and its clock offset, and is never asked to resend.
TEST_F(PassingsProgramTest, APeerAtADecodersAddressTakesNothingWhileTheDecodersConnectionAnswers) {
  struct SCase {
    const char* pszName;
    bool bStatusRecords;
    std::chrono::milliseconds pace;
    size_t nBefore, nDuring;  // passings before the peer comes, and while it claims
    std::chrono::milliseconds stall;
  };
  const SCase cases[] = {
      {"roaming", true, std::chrono::milliseconds(100), 10, 30, std::chrono::milliseconds(3500)},
      {"sparse", false, std::chrono::milliseconds(5000), 1, 2, std::chrono::milliseconds(0)},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    UseDataFolder(c.pszName);
    ASSERT_GT(Start(), 0);
    decsim::CScriptedDecoder decoder;
    decoder.SetStatusRecords(c.bStatusRecords);
    decoder.WithCore([](decsim::CP3DecoderCore& core) { core.SetTimedPassings(true); });
    decoder.SetPace(c.pace);
    decoder.Start(kListenPort, m_nListenAddress);
    Produce(decoder, c.nBefore);
    ASSERT_TRUE(WaitStored(c.nBefore));

    CForger forger(m_nListenAddress);
    forger.Start();
    ASSERT_TRUE(apptest::WaitUntil([&] { return forger.GetConnections() >= 2; }, kLong));
    decoder.Produce(c.nDuring);
    if (c.stall.count()) {
      // It stalls in the middle of its stream.
      ASSERT_TRUE(apptest::WaitUntil([&] { return decoder.GetProduced() >= c.nBefore + c.nDuring / 3; }, kLong));
      decoder.SetStalled(true);
      std::this_thread::sleep_for(c.stall);  // the stall itself, not a wait for the server
      decoder.SetStalled(false);
    }
    EXPECT_TRUE(WaitStored(c.nBefore + c.nDuring)) << StoredIds().size() << "\n" << apptest::DayLog(m_data);
    const size_t nClaims = forger.GetConnections();
    ASSERT_TRUE(apptest::WaitUntil([&] { return forger.GetConnections() >= nClaims + 2; }, kLong));
    forger.Stop();
    EXPECT_TRUE(apptest::WaitForDayLog(m_data, "from the same address, which is asked whether it still speaks")) << apptest::DayLog(m_data);
    EXPECT_FALSE(Logged("connected again from")) << apptest::DayLog(m_data);
    EXPECT_EQ(forger.GetTimeRequests(), 0u);
    EXPECT_EQ(decoder.GetConnections(), 1u);
    EXPECT_EQ(decoder.WithCore([](decsim::CP3DecoderCore& core) { return core.CountRequests(0x04); }), 0u);
    EXPECT_EQ(Close(), 0);
    ExpectEachOnce(c.nBefore + c.nDuring);
    const std::vector<uint32_t> transponders = Stored(17);
    EXPECT_EQ(std::count(transponders.begin(), transponders.end(), CForger::kForgedTransponder), 0);
    // One clock offset for all the decoder's passings: no answer of the peer moved it (its
    // clock reads seconds apart). The decoder's own answers refine it by what their round trips
    // leave open, a millisecond or two on a loaded machine.
    const std::vector<int64_t> offsets = StoredOffsets();
    ASSERT_FALSE(offsets.empty());
    const auto [itLeast, itMost] = std::minmax_element(offsets.begin(), offsets.end());
    EXPECT_LE(*itMost - *itLeast, 10'000);
  }
}

// While a decoder streams, connections from its own address each send a passing in its name:
// they are refused, since its connection still speaks. The decoder is never cut off, and their
// passing is neither stored nor asked for.
TEST_F(PassingsProgramTest, ForgedConnectionsFromADecodersAddressNeitherCutItOffNorGetTheirPassingStored) {
  constexpr uint32_t kForgedId = 90000, kForgedTransponder = 99999;
  ASSERT_GT(Start(), 0);
  decsim::CScriptedDecoder decoder;
  decoder.SetPace(std::chrono::milliseconds(10));
  decoder.Start(kListenPort, m_nListenAddress);
  Produce(decoder, 100);
  ASSERT_TRUE(WaitStored(100));
  decoder.Produce(300);
  const std::vector<uint8_t> forged =
      dectest::Frame(0x01, {{1, dectest::U32(kForgedId)},
                            {3, dectest::U32(kForgedTransponder)},
                            {4, dectest::U64(36'000'000'000ull)},
                            {0x81, dectest::U32(decsim::kCaptureDecoder)}});
  std::vector<platform::CTcpSocket> connections(10);
  for (platform::CTcpSocket& connection : connections) {
    ASSERT_TRUE(ConnectToListenServer(connection));
    ASSERT_EQ(connection.SendAll(forged.data(), forged.size(), 5000), platform::ESocketStatus::kOk);
  }
  ASSERT_TRUE(apptest::WaitUntil([&] { return decoder.GetProduced() >= 400; }, kLong));
  ASSERT_TRUE(WaitStored(400)) << StoredIds().size() << "\n" << apptest::DayLog(m_data);
  EXPECT_TRUE(apptest::WaitForDayLog(m_data, "from the same address, which is asked whether it still speaks")) << apptest::DayLog(m_data);
  EXPECT_EQ(decoder.GetConnections(), 1u);
  EXPECT_EQ(Close(), 0);
  ExpectEachOnce(400);
  const std::vector<uint32_t> transponders = Stored(17);
  EXPECT_EQ(std::count(transponders.begin(), transponders.end(), kForgedTransponder), 0);
  // Nothing was missing: the decoder was never asked to resend.
  EXPECT_EQ(decoder.WithCore([](decsim::CP3DecoderCore& c) { return c.CountRequests(0x04); }), 0u);
}

// The passings a console's run took (113), by decoder passing id.
std::vector<uint32_t> TakenByRun(apptest::CLinkedConsole& console, int32_t nRun) {
  std::vector<uint32_t> ids;
  for (const auto& p : console.Seen(MSG_PASSINGS_ADDED)) {
    p->Rewind();
    if (p->GetInt() != nRun) continue;
    const int32_t nCount = p->GetInt();
    for (int32_t i = 0; i < nCount && !p->IsFailed(); ++i) {
      CBasePassing passing(p->GetInt());
      passing.Serialize(*p, true);
      ids.push_back(static_cast<uint32_t>(passing.GetDecoderPassingId()));
    }
  }
  return ids;
}

// The last bounds a run's range was announced with (67, 68).
std::pair<int32_t, int32_t> LastRange(apptest::CLinkedConsole& console, int32_t nRun) {
  std::pair<int32_t, int32_t> bounds{-2, -2};
  for (uint16_t nId : {MSG_RANGE_ADDED, MSG_RANGE_MODIFIED})
    for (const auto& p : console.Seen(nId)) {
      p->Rewind();
      if (p->GetInt() != nRun) continue;
      if (nId == MSG_RANGE_MODIFIED) p->GetUInt();
      const int32_t nFrom = p->GetInt();
      const int32_t nTo = p->GetInt();
      bounds = {nFrom, nTo};
    }
  return bounds;
}

// While the disk is full the passings still reach the current run and the console as they come,
// and the console hears of the full disk although the log cannot take it. A stop or a start
// meanwhile would name in "Runs.data" passings that only memory holds (a crash would then give
// them to the next race): each is refused, its sender given the empty no-answer, and the heat
// takes every passing until the disk takes them. Then the stop and the start are taken, and each
// run holds exactly the passings that came while it was current.
TEST_F(PassingsProgramTest, ADiskFullWhileRunsStopAndStartKeepsResultsLiveAndPassingsInTheirRun) {
  const int nPort = Start();
  ASSERT_GT(nPort, 0);
  apptest::CLinkedConsole console;
  ASSERT_TRUE(console.Link(static_cast<uint16_t>(nPort)));
  ASSERT_TRUE(console.Subscribe());
  const uint16_t kRunning = CBaseRun::kFlagAlways | CBaseRun::kFlagCurrent | CBaseRun::kFlagStartFlag;
  const apptest::SRaceIds heat = apptest::SetUpRace(console, kLapLine, kRunning);
  ASSERT_NE(heat.nRun, -1);
  const auto follow = [](int32_t nRun) { return [nRun](CMessage& m) { m.WriteInt(nRun); }; };
  ASSERT_NE(console.Ask(4, MSG_RUN_PASSINGS, follow(heat.nRun), MSG_RUN_PASSINGS), nullptr);

  decsim::CScriptedDecoder decoder;
  decoder.Start(kListenPort, m_nListenAddress);
  Produce(decoder, 50);
  ASSERT_TRUE(console.PumpUntil([&] { return TakenByRun(console, heat.nRun).size() >= 50; }, kLong));

  ASSERT_TRUE(LimitFiles(PassingFileSize()));
  Produce(decoder, 30);
  ASSERT_TRUE(console.PumpUntil([&] { return TakenByRun(console, heat.nRun).size() >= 80; }, kLong))
      << TakenByRun(console, heat.nRun).size();
  EXPECT_TRUE(console.PumpUntil(
      [&] {
        for (const auto& p : console.Seen(MSG_LOG_ITEM_REMOTE)) {
          CLogItem item;
          p->Rewind();
          p->GetUInt();
          item.Serialize(*p, true);
          if (item.GetLabel() == "passingfile" && item.GetPriority() == 10) return true;
        }
        return false;
      },
      kLong));
  const auto stopHeat = [&] {
    return console.Ask(4, MSG_RUN_MODIFIED,
                       apptest::RunForm(heat.nRun, heat.nEvent, "Race", kRunning & ~CBaseRun::kFlagCurrent),
                       MSG_RUN_MODIFIED);
  };
  const auto addFinal = [&] {
    return console.Ask(4, MSG_RUN_ADDED, apptest::RunForm(0, heat.nEvent, "Final", kRunning), MSG_RUN_ADDED);
  };
  CMessage* pAnswer = stopHeat();
  ASSERT_NE(pAnswer, nullptr);
  EXPECT_EQ(pAnswer->m_bNoAnswer, 1u) << "a stop naming passings the disk does not hold";
  Produce(decoder, 20);
  pAnswer = addFinal();
  ASSERT_NE(pAnswer, nullptr);
  EXPECT_EQ(pAnswer->m_bNoAnswer, 1u) << "a start naming passings the disk does not hold";
  ASSERT_TRUE(console.PumpUntil([&] { return TakenByRun(console, heat.nRun).size() >= 100; }, kLong));
  EXPECT_EQ(StoredIds().size(), 50u);

  ASSERT_TRUE(LimitFiles(RLIM_INFINITY));
  Produce(decoder, 10);
  ASSERT_TRUE(WaitStored(110));
  pAnswer = stopHeat();
  ASSERT_NE(pAnswer, nullptr);
  EXPECT_EQ(pAnswer->m_bNoAnswer, 0u);
  const int32_t nFinal = apptest::IdOf(addFinal());
  ASSERT_NE(nFinal, -1);
  ASSERT_NE(console.Ask(4, MSG_RUN_PASSINGS, follow(nFinal), MSG_RUN_PASSINGS), nullptr);
  Produce(decoder, 30);
  ASSERT_TRUE(console.PumpUntil([&] { return TakenByRun(console, nFinal).size() >= 30; }, kLong));
  ASSERT_TRUE(WaitStored(140));
  EXPECT_EQ(Close(), 0);
  ExpectEachOnce(140);

  // Each run's range holds the passings that came while it was current, in the file's order.
  const std::vector<uint32_t> stored = StoredIds();
  const auto heatRange = LastRange(console, heat.nRun);
  const auto finalRange = LastRange(console, nFinal);
  ASSERT_EQ(finalRange.second, -1);
  ASSERT_GE(heatRange.first, 0);
  ASSERT_LT(static_cast<size_t>(heatRange.second), stored.size());
  ASSERT_LT(static_cast<size_t>(finalRange.first), stored.size());
  EXPECT_EQ(stored[static_cast<size_t>(heatRange.first)], 1u);
  EXPECT_EQ(stored[static_cast<size_t>(heatRange.second)], 110u);
  EXPECT_EQ(stored[static_cast<size_t>(finalRange.first)], 111u);
  std::vector<uint32_t> heatIds = TakenByRun(console, heat.nRun);
  std::vector<uint32_t> finalIds = TakenByRun(console, nFinal);
  EXPECT_EQ(heatIds.size(), 110u);
  EXPECT_EQ(finalIds.size(), 30u);
  EXPECT_EQ(finalIds.front(), 111u);
}

}  // namespace

namespace {

// The server's resident memory in kB, from /proc; 0 when it cannot be read.
uint64_t ResidentKb(pid_t pid) {
  const std::string strStatus = apptest::ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t n = strStatus.find("VmRSS:");
  return n == std::string::npos ? 0 : std::strtoull(strStatus.c_str() + n + 6, nullptr, 10);
}

}  // namespace

// A console without rights asks for a 4 MB file 60 times and takes nothing: what waits for it
// stays within the link's bound (16 MB here), so the server's memory grows by far less than the
// 240 MB asked for; its going over the bound is logged once; a decoder's passings are stored and
// another console is answered meanwhile. When the console reads at last, every reply comes, in
// order.
TEST_F(PassingsProgramTest, AConsoleThatAsksForMuchAndReadsNothingHoldsTheServerWithinItsBound) {
  constexpr int kReads = 60;
  constexpr size_t kFileBytes = 4u << 20;
  {
    std::ofstream big(m_data / "big.bin", std::ios::binary);
    const std::string strBlock(1u << 20, 'v');
    for (size_t n = 0; n < kFileBytes; n += strBlock.size()) big << strBlock;
  }
  ASSERT_TRUE(apptest::ReplaceInFile(m_data / "Config" / "Server.xml", "</Kernel>",
                            "<PeerCommandsAllow>127.0.0.1</PeerCommandsAllow>\r\n"
                            "<LinkSendBound>16777216</LinkSendBound>\r\n</Kernel>"));
  const int nPort = Start();
  ASSERT_GT(nPort, 0);
  const uint64_t nBaseKb = ResidentKb(m_server->Pid());
  ASSERT_GT(nBaseKb, 0u);

  apptest::CLinkedConsole greedy(0x00000A0B0C0D0E77, 7777);
  ASSERT_TRUE(greedy.Link(static_cast<uint16_t>(nPort), linktest::kOtherLoopback));
  for (int i = 1; i <= kReads; ++i)
    ASSERT_TRUE(greedy.Send(1, MSG_FILE_READ, [i](CMessage& m) { m.WriteInt(i).WriteInt(1).WriteString("big.bin"); }));
  EXPECT_TRUE(apptest::WaitUntil([&] { return Logs("Over the bound: ") > 0; }, kLong)) << apptest::DayLog(m_data);

  // Served meanwhile: a decoder, and a console that reads.
  decsim::CScriptedDecoder decoder;
  decoder.Start(kListenPort, m_nListenAddress);
  Produce(decoder, 50);
  ASSERT_TRUE(WaitStored(50)) << apptest::DayLog(m_data);
  apptest::CLinkedConsole reader;
  ASSERT_TRUE(reader.Link(static_cast<uint16_t>(nPort)));
  for (int i = 0; i < 3; ++i) {
    CMessage* pReply = reader.Ask(1, MSG_FILE_READ, [](CMessage& m) { m.WriteInt(5).WriteInt(1).WriteString("big.bin"); },
                                  MSG_FILE_READ);
    ASSERT_NE(pReply, nullptr);
    EXPECT_EQ(pReply->GetLength(), 4 + 4 + 4 + 7 + 4 + kFileBytes);
    reader.Seen(MSG_FILE_READ).clear();
  }
  const uint64_t nGrownKb = ResidentKb(m_server->Pid()) - nBaseKb;
  EXPECT_LT(nGrownKb, 120u << 10) << "grew by " << nGrownKb << " kB";
  std::printf("resident memory grew by %llu kB\n", static_cast<unsigned long long>(nGrownKb));
  EXPECT_EQ(Logs("Over the bound: "), 1u);

  // Read at last, every reply comes, in the order asked.
  std::vector<int32_t> ids;
  ASSERT_TRUE(greedy.PumpUntil([&] {
    auto& seen = greedy.Seen(MSG_FILE_READ);
    for (auto& p : seen) {
      ids.push_back(p->GetInt());
      EXPECT_EQ(p->GetUInt(), 1u);
    }
    seen.clear();
    return ids.size() >= static_cast<size_t>(kReads);
  })) << ids.size() << "\n" << apptest::DayLog(m_data);
  for (int i = 0; i < kReads; ++i) EXPECT_EQ(ids[static_cast<size_t>(i)], i + 1);
  EXPECT_EQ(Close(), 0);
  ExpectEachOnce(50);
}
