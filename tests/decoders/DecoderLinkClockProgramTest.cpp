// Passing times over a poor link: the built program on a data folder of its own, synchronising
// every four seconds, with scripted P3 decoders that connect to its listen server through a
// relay of their own that delays, jitters or cuts their bytes (this kernel has no netem). Each
// decoder times its passings by its own clock; a passing's error is its stored time less that
// clock's reading without its jumps, put on the server's scale by reading the decoder's clock
// and the server's time service at one moment. Every passing is to be stored within 20 ms of
// its time however the link behaves: an answer that a stalled link held up says nothing of when
// the decoder read its clock.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "DecoderSimulator.h"
#include "PassingTimeSupport.h"
#include "app/DelayRelay.h"
#include "app/ServerProcessSupport.h"
#include "kernel/KernelTestSupport.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint16_t kListenPort = 5500;
constexpr auto kLong = std::chrono::seconds(60);
constexpr uint32_t kBase = decsim::kCaptureDecoder;
constexpr uint32_t kOther = 0x00041814;
constexpr uint16_t kTorTime = 0x24;
constexpr int64_t kTarget = 20'000;  // microseconds
const char* const kTimePortText = "Time-synchronization service started on port ";

// The built program synchronising every four seconds, and its decoders.
class DecoderLinkClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_data = m_root.Path() / "data";
    apptest::WriteTestConfiguration(m_data);
    m_nListenAddress = apptest::SetOwnListenAddress(m_data, kListenPort);
    ASSERT_NE(m_nListenAddress, 0u);
    ASSERT_TRUE(apptest::AddDecoderSettings(m_data, "<Timebase>\r\n<SyncInterval>4</SyncInterval>\r\n</Timebase>"));
  }
  void TearDown() override {
    if (!m_server || m_server->HasExited()) return;
    m_server->Signal(SIGTERM);
    EXPECT_EQ(m_server->WaitExit(kLong), 0) << m_server->Err().Text();
  }
  void StartServer() {
    ASSERT_GT(apptest::StartServerWithModules(m_server, m_data, kLong), 0) << apptest::DayLog(m_data);
    ASSERT_TRUE(m_server->Err().WaitForText(kTimePortText));
    m_nTimePort = static_cast<uint16_t>(apptest::NumberAfter(m_server->Err().Text(), kTimePortText));
  }
  std::unique_ptr<apptest::CDelayRelay> MakeRelay() {
    auto p = std::make_unique<apptest::CDelayRelay>(m_nListenAddress, kListenPort);
    p->SetSeed(::testing::UnitTest::GetInstance()->random_seed() + 1);
    return p;
  }

  // A decoder of that id whose passings are timed by its clock, riders in bunches of 20 within
  // half a second and a second between bunches; it connects through the relay, or straight to
  // the server without one.
  std::unique_ptr<decsim::CScriptedDecoder> Connect(uint32_t nId, apptest::CDelayRelay* pRelay,
                                                    bool bWaitForTime = true) {
    auto p = std::make_unique<decsim::CScriptedDecoder>(0, bWaitForTime);
    p->WithCore([nId](decsim::CP3DecoderCore& core) {
      core.SetDecoderId(nId);
      core.SetTimedPassings(true);
    });
    p->SetPace(milliseconds(25));
    p->SetBunches(20, milliseconds(1000));
    if (pRelay)
      p->Start(pRelay->GetPort(), pRelay->GetAddress());
    else
      p->Start(kListenPort, m_nListenAddress);
    return p;
  }
  static size_t TimeRequests(decsim::CScriptedDecoder& decoder) {
    return decoder.WithCore([](decsim::CP3DecoderCore& core) { return core.CountRequests(kTorTime); });
  }
  // Waits until the decoder was asked its time n more times than it had been.
  static bool WaitTimeRequests(decsim::CScriptedDecoder& decoder, size_t n) {
    const size_t nTarget = TimeRequests(decoder) + n;
    return apptest::WaitUntil([&] { return TimeRequests(decoder) >= nTarget; }, kLong);
  }
  static bool WaitTimeAnswered(decsim::CScriptedDecoder& decoder) {
    return apptest::WaitUntil(
        [&] { return decoder.WithCore([](decsim::CP3DecoderCore& core) { return core.IsTimeAnswered(); }); }, kLong);
  }
  std::vector<std::unique_ptr<CDMPassing>> StoredOf(uint32_t nDecoderId) const {
    std::vector<std::unique_ptr<CDMPassing>> out;
    for (auto& p : dectest::StoredPassings(m_data))
      if (static_cast<uint32_t>(p->GetDecoderId()) == nDecoderId) out.push_back(std::move(p));
    return out;
  }
  // Ends the decoder's passings and waits for every one of them in the passing file.
  size_t EndAndWaitStored(decsim::CScriptedDecoder& decoder, uint32_t nId) {
    const size_t nMade = decoder.EndPassings();
    apptest::WaitUntil([&] { return StoredOf(nId).size() >= nMade; }, kLong);
    return nMade;
  }

  // Each passing of the decoder against its time, in the order made: every id from 1 to nMade
  // stored once (else a failure), its error on the server's scale as it is now; the
  // uncertainty of that scale (half the time service's exchange) in pnWithin.
  std::vector<dectest::SPassingError> Errors(decsim::CScriptedDecoder& decoder, uint32_t nId, size_t nMade,
                                             int64_t* pnWithin = nullptr) {
    const int64_t nDecoderNow = decoder.WithCore([](decsim::CP3DecoderCore& core) { return core.Clock(); });
    const Clock::time_point at = Clock::now();
    int64_t nServerNow = 0;
    Clock::duration exchange{};
    EXPECT_TRUE(dectest::ServerTimeAt(m_nTimePort, at, nServerNow, &exchange));
    if (pnWithin) *pnWithin = std::chrono::duration_cast<std::chrono::microseconds>(exchange).count() / 2;
    std::vector<dectest::SPassingError> errors;
    std::multiset<uint32_t> ids;
    for (const auto& p : StoredOf(nId)) {
      const uint32_t nPassingId = static_cast<uint32_t>(p->GetDecoderPassingId());
      ids.insert(nPassingId);
      const int64_t nMadeAt =
          decoder.WithCore([&](decsim::CP3DecoderCore& core) { return core.UnjumpedTime(nPassingId); });
      errors.push_back({nPassingId, nMadeAt, p->CalculateTimeOfDay(false) - (nServerNow + nMadeAt - nDecoderNow)});
    }
    EXPECT_EQ(ids.size(), nMade) << "passings of " << std::hex << nId << " stored";
    for (uint32_t nPassingId = 1; nPassingId <= nMade; ++nPassingId)
      EXPECT_EQ(ids.count(nPassingId), 1u) << "passing " << nPassingId << " of " << std::hex << nId;
    std::sort(errors.begin(), errors.end(),
              [](const dectest::SPassingError& a, const dectest::SPassingError& b) { return a.nMade < b.nMade; });
    return errors;
  }

  // The day log's lines about clocks, to show what the server made of the answers.
  std::string ClockLines() const {
    std::istringstream in(apptest::DayLog(m_data));
    std::string strOut, strLine;
    while (std::getline(in, strLine))
      if (strLine.find("\tclock") != std::string::npos || strLine.find("\tpassingsheld") != std::string::npos)
        strOut += strLine + "\n";
    return strOut;
  }

  kerneltest::CTempFolder m_root;
  fs::path m_data;
  uint32_t m_nListenAddress = 0;
  uint16_t m_nTimePort = 0;
  std::unique_ptr<apptest::CProgramRun> m_server;
};

// The time base's uplink is slowed for several time requests after a clean start, riders
// passing in bunches: every passing within 20 ms of its time, every id once. A venue uplink
// shared with a video upload gains 1.2 s one way for a while; a one-way delay of 400 ms comes
// and stays. Taken for the link's usual round trip, a late answer makes the next one look like
// a jump of the decoder's clock (a bunch stored 0.6 s late), or steps the program clock by half
// the delay.
struct SUplinkDelay {
  const char* pszName;
  milliseconds delay;
  size_t nRequests;  // asked under the delay
  bool bCleared;     // then two more at the usual speed
};
void PrintTo(const SUplinkDelay& c, std::ostream* os) { *os << c.pszName; }
class UplinkDelayProgramTest : public DecoderLinkClockTest, public ::testing::WithParamInterface<SUplinkDelay> {};

TEST_P(UplinkDelayProgramTest, EveryPassingIsStoredWithinTwentyMillisecondsOfItsTime) {
  const SUplinkDelay& c = GetParam();
  StartServer();
  auto relay = MakeRelay();
  ASSERT_TRUE(relay->IsReady());
  auto decoder = Connect(kBase, relay.get());
  ASSERT_TRUE(WaitTimeAnswered(*decoder)) << apptest::DayLog(m_data);
  decoder->Produce(100'000);
  ASSERT_TRUE(WaitTimeRequests(*decoder, 1)) << ClockLines();
  relay->SetDelay(apptest::CDelayRelay::kUp, c.delay);
  ASSERT_TRUE(WaitTimeRequests(*decoder, c.nRequests)) << ClockLines();
  if (c.bCleared) {
    relay->SetDelay(apptest::CDelayRelay::kUp, milliseconds(0));
    ASSERT_TRUE(WaitTimeRequests(*decoder, 2)) << ClockLines();
  }
  const size_t nMade = EndAndWaitStored(*decoder, kBase);
  int64_t nWithin = 0;
  const auto errors = Errors(*decoder, kBase, nMade, &nWithin);
  const auto figures = dectest::SErrorFigures::Of(errors, kTarget + nWithin);
  EXPECT_EQ(figures.nBeyond, 0u) << figures.Text() << "\n" << ClockLines();
}

INSTANTIATE_TEST_SUITE_P(DecoderLinkClockProgram, UplinkDelayProgramTest,
                         ::testing::Values(SUplinkDelay{"UplinkBloatForThreeRequests", milliseconds(1200), 3, true},
                                           SUplinkDelay{"OneWayDelayThatStays", milliseconds(400), 3, false}),
                         [](const ::testing::TestParamInfo<SUplinkDelay>& info) {
                           return std::string(info.param.pszName);
                         });

}  // namespace
