// A decoder's clock measure belongs to the decoder, and the scale outlives the server: the built
// program on a data folder of its own, synchronising every four seconds, with scripted decoders
// that keep every passing in their memory. A decoder switched off and on mid-race, a link that
// keeps dropping, the server stopped or killed under its decoders, and two servers beside each
// other of which the one that steers the computer's shared clock stops. A passing's error is its
// stored time less its decoder's clock without its jumps, put on the server's scale at the end.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ClockProgramFixture.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int64_t kSecond = 1'000'000;

std::string Ms(int64_t nMicros) {
  char sz[32];
  std::snprintf(sz, sizeof sz, "%.1f ms", static_cast<double>(nMicros) / 1e3);
  return sz;
}

class DecoderClockKeptTest : public dectest::CClockProgramTest {
 protected:
  // Waits until the decoder has made n more passings.
  static bool WaitMade(decsim::CScriptedDecoder& decoder, size_t n) {
    const size_t nTarget = decoder.GetProduced() + n;
    return apptest::WaitUntil([&] { return decoder.GetProduced() >= nTarget; }, kLong);
  }
  // A time trial killed mid-race: a prompt time base, start and finish decoders 600 ppm fast and
  // 500 ppm slow (seconds show what a race's minutes do at 80 and 60 ppm), their rates told by
  // answers over half a minute; the time base leaves with the server.
  static constexpr uint32_t kStart = kOther, kFinish = 0x00041815;
  struct STimeTrial {
    std::unique_ptr<decsim::CScriptedDecoder> base, start, finish;
    int64_t nKilledAt = 0;
  };
  void KillATimeTrial(STimeTrial& trial) {
    StartServer();
    trial.base = Connect(kBase, nullptr);
    ASSERT_TRUE(WaitTimeAnswered(*trial.base)) << ClockLines();
    trial.start = Connect(kStart, nullptr, true, [](decsim::CP3DecoderCore& core) { core.SetClockRate(600); });
    trial.finish = Connect(kFinish, nullptr, true, [](decsim::CP3DecoderCore& core) { core.SetClockRate(-500); });
    for (auto* p : {trial.base.get(), trial.start.get(), trial.finish.get()}) {
      p->SetPace(milliseconds(50));
      p->SetBunches(0, milliseconds(0));
      p->Produce(1'000'000);
    }
    ASSERT_TRUE(WaitFlowing(kStart) && WaitFlowing(kFinish)) << ClockLines();
    ASSERT_TRUE(WaitMade(*trial.start, 300)) << ClockLines();
    ASSERT_TRUE(WaitTimeRequests(*trial.start, 4) && WaitTimeRequests(*trial.finish, 4)) << ClockLines();
    // Killed once every measure holds still: a first offset of the time base taken from a slow
    // answer at the start (the computer busy) glides the whole scale onto the better one for half
    // a minute, and rates still being told move their decoders' passings; neither is the restart's.
    ASSERT_TRUE(apptest::WaitUntil(
        [&] {
          return HoldsStill(*trial.base, kBase) && HoldsStill(*trial.start, kStart) &&
                 HoldsStill(*trial.finish, kFinish);
        },
        kSettling))
        << ClockLines();
    m_server->Signal(SIGKILL);
    ASSERT_EQ(m_server->WaitExit(kLong), 128 + SIGKILL) << m_server->Err().Text();
    trial.nKilledAt = decsim::SteadyMicros();
    trial.base->Leave();
  }
  // The longest a glide onto a better first offset takes: half of the widest quick round trip,
  // taken in at the slower rate that other decoders' own glides leave the scale.
  static constexpr auto kSettling = seconds(90);
  // Whether the decoder's passings of the last two seconds stand on one offset from when they
  // were made: neither a glide nor a rate not yet told moves them by 0.5 ms over that span.
  bool HoldsStill(decsim::CScriptedDecoder& decoder, uint32_t nId) const {
    const auto stored = dectest::StoredAt(m_data, decoder, nId);
    if (stored.empty() || stored.back().nAt - stored.front().nAt < 4 * kSecond) return false;
    int64_t nLeast = INT64_MAX, nMost = INT64_MIN;
    for (auto it = stored.rbegin(); it != stored.rend() && it->nAt >= stored.back().nAt - 2 * kSecond; ++it) {
      nLeast = std::min(nLeast, it->nStored - it->nAt);
      nMost = std::max(nMost, it->nStored - it->nAt);
    }
    return nMost - nLeast <= 500;
  }
  // True time: the time base's clock runs at the steady clock's rate; where the server put it in
  // the two seconds before the kill, its scale held still then.
  int64_t TrueOffset(decsim::CScriptedDecoder& base, int64_t nKilledAt) const {
    std::vector<int64_t> before;
    for (const auto& p : dectest::StoredAt(m_data, base, kBase))
      if (p.nAt < nKilledAt && p.nAt >= nKilledAt - 2 * kSecond) before.push_back(p.nStored - p.nAt);
    if (before.empty()) return INT64_MIN;
    std::nth_element(before.begin(), before.begin() + before.size() / 2, before.end());
    return before[before.size() / 2];
  }
  std::vector<std::string> LinesNaming(const std::string& strLabel, uint32_t nId) const {
    return dectest::LogLinesNaming(apptest::DayLog(m_data), strLabel, dectest::DecoderIdText(nId));
  }
  // Each stored passing of the decoder, to the microsecond, against its clock without its jumps:
  // its offset, by the steady moment it was made. Only how it changes means anything.
  std::vector<dectest::SPassingError> OffsetsOf(decsim::CScriptedDecoder& decoder, uint32_t nId) const {
    std::vector<dectest::SPassingError> out;
    for (const auto& p : dectest::StoredAt(m_data, decoder, nId)) {
      const int64_t nReading =
          decoder.WithCore([&](decsim::CP3DecoderCore& core) { return core.UnjumpedTime(p.nPassingId); });
      out.push_back({p.nPassingId, p.nAt, p.nStored - nReading});
    }
    return out;
  }
};

// Beside a prompt time base, a decoder's link goes down mid-race; it makes passings on its old
// clock while it is away, is switched off and on (its clock reads from zero), and comes back
// resending what it holds. Every passing of it, before and after and those made while it was
// away, is stored within 25 ms of its time, and the move of its clock is logged once. Measured
// anew at its connection, its passings made on the old clock are put by the new one's line, 57
// years ahead, and two clocks' readings mix in one line: hours off for the rest of the race.
TEST_F(DecoderClockKeptTest, ADecoderSwitchedOffAndOnMidRaceKeepsEveryPassingsTime) {
  constexpr int64_t kTarget = 25'000;
  StartServer();
  auto base = Connect(kBase, nullptr);
  ASSERT_TRUE(WaitTimeAnswered(*base)) << ClockLines();
  base->Produce(1'000'000);
  auto cycled = Connect(kOther, nullptr);
  cycled->SetBunches(0, milliseconds(0));
  ASSERT_TRUE(WaitTimeAnswered(*cycled)) << ClockLines();
  cycled->Produce(1'000'000);
  ASSERT_TRUE(WaitFlowing(kOther)) << ClockLines();
  ASSERT_TRUE(WaitTimeRequests(*cycled, 2)) << ClockLines();
  cycled->Leave();
  ASSERT_TRUE(WaitMade(*cycled, 40)) << ClockLines();
  cycled->WithCore([](decsim::CP3DecoderCore& core) { core.PowerCycle(0); });
  ASSERT_TRUE(WaitMade(*cycled, 40)) << ClockLines();
  cycled->Return();
  ASSERT_TRUE(apptest::WaitUntil([&] { return cycled->IsConnected(); }, kLong));
  ASSERT_TRUE(WaitTimeRequests(*cycled, 3)) << ClockLines();
  ASSERT_TRUE(WaitMade(*cycled, 80)) << ClockLines();
  base->EndPassings();
  const size_t nMade = EndAndWaitStored(*cycled, kOther);
  int64_t nWithin = 0;
  const auto figures = dectest::SErrorFigures::Of(Errors(*cycled, kOther, nMade, &nWithin), kTarget + nWithin);
  const auto moves = LinesNaming("clockoutofsync", kOther);
  std::printf("[ MEASURED ] decoder switched off and on: %s; %zu lines of its clock moving\n", figures.Text().c_str(),
              moves.size());
  EXPECT_EQ(figures.nBeyond, 0u) << figures.Text() << "\n" << ClockLines();
  EXPECT_EQ(moves.size(), 1u) << ClockLines();
}

// The same power cycle, with the decoder's time answers coming back late once it is back: held
// 5 s (behind its memory on a slow uplink), 1.5 s late for its first 8 s, or over a 600 ms uplink
// for good. Its passings wait for its new clock's offset whatever its answers' round trip, and
// none is placed by the line its clock had before: where a prompt answer comes within 10 s every
// passing is within 25 ms of its time, and over the slow uplink within half its answers' round
// trip. Let go after a check of 3 s, they were stored by the old line, decades off.
struct SLateCycle {
  const char* pszName;
  milliseconds late;    // how late its answers come
  milliseconds within;  // to the requests of that long after the reconnect
  bool bReadAsSent;     // its clock read as the answer leaves (else as the request comes)
  int64_t nTarget;
};
void PrintTo(const SLateCycle& c, std::ostream* os) { *os << c.pszName; }
class LateCycleProgramTest : public DecoderClockKeptTest, public ::testing::WithParamInterface<SLateCycle> {};

TEST_P(LateCycleProgramTest, NoPassingIsPlacedByTheOldClock) {
  const SLateCycle& c = GetParam();
  StartServer();
  auto base = Connect(kBase, nullptr);
  ASSERT_TRUE(WaitTimeAnswered(*base)) << ClockLines();
  base->Produce(1'000'000);
  auto cycled = Connect(kOther, nullptr);
  cycled->SetBunches(0, milliseconds(0));
  ASSERT_TRUE(WaitTimeAnswered(*cycled)) << ClockLines();
  cycled->Produce(1'000'000);
  ASSERT_TRUE(WaitFlowing(kOther)) << ClockLines();
  ASSERT_TRUE(WaitTimeRequests(*cycled, 2)) << ClockLines();
  cycled->Leave();
  ASSERT_TRUE(WaitMade(*cycled, 40)) << ClockLines();
  cycled->WithCore([&](decsim::CP3DecoderCore& core) {
    core.PowerCycle(0);
    if (c.bReadAsSent)
      core.SetTimeAnswersHeldAtConnect(c.late);
    else
      core.SetTimeAnswersLateAtConnect(c.late, c.within);
  });
  ASSERT_TRUE(WaitMade(*cycled, 40)) << ClockLines();
  cycled->Return();
  ASSERT_TRUE(apptest::WaitUntil([&] { return cycled->IsConnected(); }, kLong));
  // Past the late answers' spell, and past the wait for answers of a slow link for good.
  ASSERT_TRUE(WaitMade(*cycled, 560)) << ClockLines();
  base->EndPassings();
  const size_t nMade = EndAndWaitStored(*cycled, kOther);
  int64_t nWithin = 0;
  const auto errors = Errors(*cycled, kOther, nMade, &nWithin);
  const auto figures = dectest::SErrorFigures::Of(errors, c.nTarget + nWithin);
  const size_t nOld = static_cast<size_t>(std::count_if(errors.begin(), errors.end(), [](const auto& e) {
    return e.nError > 3'600 * kSecond || e.nError < -3'600 * kSecond;
  }));
  std::printf("[ MEASURED ] %s: %s; %zu passings an hour or more off\n", c.pszName, figures.Text().c_str(), nOld);
  EXPECT_EQ(nOld, 0u) << ClockLines();
  EXPECT_EQ(figures.nBeyond, 0u) << figures.Text() << "\n" << ClockLines();
}

INSTANTIATE_TEST_SUITE_P(
    DecoderClockKeptProgram, LateCycleProgramTest,
    ::testing::Values(SLateCycle{"AnswersHeld5s", milliseconds(5'000), milliseconds(5'000), true, 25'000},
                      SLateCycle{"Answers1500msLateFor8s", milliseconds(1'500), milliseconds(8'000), false, 25'000},
                      SLateCycle{"Over600msUplinkForGood", milliseconds(600), milliseconds(3'600'000), false,
                                 300'000 + 25'000}),
    [](const ::testing::TestParamInfo<SLateCycle>& info) { return std::string(info.param.pszName); });

// A decoder whose link drops every few seconds (a flapping cable) and one whose server is
// stopped and started again under it (SIGTERM), or killed (SIGKILL), both 300 ppm off the
// computer's clock: every passing, those made meanwhile and resent among them, continues the
// line its decoder's passings were on: no two made within a second of each other moved apart by
// more than what a better measure is taken in at (a millisecond a second) and what the clocks'
// rate adds to that (0.3 ms); killed (the measures as written within a second before), 5 ms.
// Measured anew at each connection and each start, they step by what the new first offset and
// the program clock set anew at the start leave them (the drift since the start: 300 ppm of
// the time the server ran).
enum class EBreak { kFlap, kStop, kKill };
struct SBreak {
  const char* pszName;
  EBreak eBreak;
  int64_t nMoved;
};
void PrintTo(const SBreak& c, std::ostream* os) { *os << c.pszName; }
class BreakProgramTest : public DecoderClockKeptTest, public ::testing::WithParamInterface<SBreak> {};

TEST_P(BreakProgramTest, NoTwoPassingsWithinASecondMoveApart) {
  const SBreak& c = GetParam();
  StartServer();
  const auto fast = [](decsim::CP3DecoderCore& core) { core.SetClockRate(300); };
  auto base = Connect(kBase, nullptr, true, fast);
  ASSERT_TRUE(WaitTimeAnswered(*base)) << ClockLines();
  base->Produce(1'000'000);
  auto other = Connect(kOther, nullptr, true, fast);
  for (auto* p : {base.get(), other.get()}) p->SetBunches(0, milliseconds(0));
  ASSERT_TRUE(WaitTimeAnswered(*other)) << ClockLines();
  other->Produce(1'000'000);
  ASSERT_TRUE(WaitFlowing(kOther)) << ClockLines();
  // Their rates told, and the drift of 300 ppm over the race well beyond a millisecond.
  ASSERT_TRUE(WaitTimeRequests(*base, 5)) << ClockLines();
  for (int nRound = 0; nRound < (c.eBreak == EBreak::kFlap ? 4 : 1); ++nRound) {
    if (c.eBreak == EBreak::kFlap) {
      other->Leave();
      ASSERT_TRUE(WaitMade(*other, 20)) << ClockLines();
      other->Return();
      ASSERT_TRUE(WaitTimeRequests(*other, 2)) << ClockLines();
      continue;
    }
    m_server->Signal(c.eBreak == EBreak::kKill ? SIGKILL : SIGTERM);
    ASSERT_EQ(m_server->WaitExit(kLong), c.eBreak == EBreak::kKill ? 128 + SIGKILL : 0) << m_server->Err().Text();
    ASSERT_TRUE(WaitMade(*other, 40));
    StartServer();
    ASSERT_TRUE(WaitTimeRequests(*base, 2)) << ClockLines();
  }
  ASSERT_TRUE(WaitMade(*other, 80)) << ClockLines();
  std::string strFigures;
  bool bBeyond = false;
  for (const auto& [pDecoder, nId] : {std::make_pair(base.get(), kBase), std::make_pair(other.get(), kOther)}) {
    const size_t nMade = EndAndWaitStored(*pDecoder, nId);
    Errors(*pDecoder, nId, nMade);  // every one stored once
    uint32_t nAt = 0;
    const int64_t nLargest = dectest::LargestChangeWithin(OffsetsOf(*pDecoder, nId), kSecond, &nAt);
    bBeyond = bBeyond || nLargest > c.nMoved;
    strFigures += (nId == kBase ? "time base: passing " : "decoder: passing ") + std::to_string(nAt) + " moved " +
                  Ms(nLargest) + " from one made within a second before it\n";
  }
  std::printf("[ MEASURED ] %s", strFigures.c_str());
  EXPECT_FALSE(bBeyond) << strFigures << ClockLines();
}

INSTANTIATE_TEST_SUITE_P(DecoderClockKeptProgram, BreakProgramTest,
                         ::testing::Values(SBreak{"FlappingLink", EBreak::kFlap, 1'300},
                                           SBreak{"ServerStopped", EBreak::kStop, 1'300},
                                           SBreak{"ServerKilled", EBreak::kKill, 5'000}),
                         [](const ::testing::TestParamInfo<SBreak>& info) { return std::string(info.param.pszName); });

// A time trial: a prompt time base, a start decoder whose clock runs 600 ppm fast and a finish
// decoder 500 ppm slow (seconds of these show what a race's minutes at 80 and 60 ppm do). The
// server is killed mid-race and started again while the time base's link is still down: the
// start and finish decoders are back first, the time base seconds later. Every passing made from
// the kill on, the time base's too, is stored within 5 ms of its true time (when it was made, on
// the time base's clock as the passings before the kill put it), and every ride from a start
// before the kill to a finish after it within what its two ends allow (twice that); no decoder
// but the time base is taken for it.
// Taken for the time base by being back first, the start or finish decoder's clock became the
// scale, and every stored time ran at its rate from then on.
TEST_F(DecoderClockKeptTest, AfterARestartTheTimeBaseStaysTheScaleWhoeverIsBackFirst) {
  constexpr int64_t kTarget = 5'000;
  STimeTrial trial;
  ASSERT_NO_FATAL_FAILURE(KillATimeTrial(trial));
  auto& base = trial.base;
  auto& start = trial.start;
  auto& finish = trial.finish;
  const int64_t nKilledAt = trial.nKilledAt;
  ASSERT_TRUE(WaitMade(*start, 40));
  const size_t nStartStored = StoredOf(kStart).size(), nFinishStored = StoredOf(kFinish).size();
  StartServer();
  ASSERT_TRUE(apptest::WaitUntil(
      [&] { return StoredOf(kStart).size() >= nStartStored + 80 && StoredOf(kFinish).size() >= nFinishStored + 80; },
      kLong))
      << ClockLines();
  base->Return();
  const size_t nBaseStored = StoredOf(kBase).size();
  ASSERT_TRUE(apptest::WaitUntil([&] { return StoredOf(kBase).size() >= nBaseStored + 80; }, kLong)) << ClockLines();
  ASSERT_TRUE(WaitMade(*start, 300)) << ClockLines();

  const std::pair<decsim::CScriptedDecoder*, uint32_t> decoders[] = {
      {base.get(), kBase}, {start.get(), kStart}, {finish.get(), kFinish}};
  std::vector<dectest::SStoredAt> stored[3];
  for (size_t i = 0; i < 3; ++i) {
    const size_t nMade = EndAndWaitStored(*decoders[i].first, decoders[i].second);
    Errors(*decoders[i].first, decoders[i].second, nMade);  // every one stored once
    stored[i] = dectest::StoredAt(m_data, *decoders[i].first, decoders[i].second);
  }
  const int64_t nTrue = TrueOffset(*base, nKilledAt);
  ASSERT_NE(nTrue, INT64_MIN);
  std::string strFigures;
  bool bBeyond = false;
  int64_t nLeast[3], nMost[3], nStartLeast = INT64_MAX, nStartMost = INT64_MIN;
  for (size_t i = 0; i < 3; ++i) {
    nLeast[i] = INT64_MAX;
    nMost[i] = INT64_MIN;
    for (const auto& p : stored[i]) {
      const int64_t nError = p.nStored - p.nAt - nTrue;
      // The starts of rides that span the kill: the five seconds before it.
      if (i == 1 && p.nAt < nKilledAt && p.nAt >= nKilledAt - 5 * kSecond) {
        nStartLeast = std::min(nStartLeast, nError);
        nStartMost = std::max(nStartMost, nError);
      }
      if (p.nAt < nKilledAt) continue;
      nLeast[i] = std::min(nLeast[i], nError);
      nMost[i] = std::max(nMost[i], nError);
    }
    bBeyond = bBeyond || std::max(std::llabs(nLeast[i]), std::llabs(nMost[i])) > kTarget;
    strFigures += std::string(i == 0 ? "time base" : i == 1 ? "start" : "finish") + " from the kill on: " +
                  Ms(nLeast[i]) + " to " + Ms(nMost[i]) + " off; ";
  }
  const int64_t nRide = std::max(nMost[2] - nStartLeast, nStartMost - nLeast[2]);
  strFigures += "rides across it: up to " + Ms(nRide) + " off\n";
  std::printf("[ MEASURED ] %s", strFigures.c_str());
  EXPECT_FALSE(bBeyond) << strFigures << ClockLines();
  // Each end within its target: clocks running fast and slow are each followed a little short of
  // their rates (100-200 ppm at these, under load), so the two ends lie off on opposite sides.
  EXPECT_LE(nRide, 2 * kTarget) << strFigures;
  EXPECT_TRUE(LinesNaming("timebaseenable", kStart).empty()) << ClockLines();
  EXPECT_TRUE(LinesNaming("timebaseenable", kFinish).empty()) << ClockLines();
}

// The same time trial whose time base never comes back after the kill, on a silence limit of 5 s
// (the time a silent decoder is lost after): the start and finish decoders' passings go on on the
// kept time base's scale by their own kept measures, and once the limit has run from the start
// the kept time base is lost as a silent one is, and the first decoder connected (in the order
// the server first heard them) becomes the time base. The passings made until then are within
// 5 ms of their true time.
TEST_F(DecoderClockKeptTest, AKeptTimeBaseThatNeverComesBackIsLostAfterTheSilenceLimit) {
  constexpr int64_t kTarget = 5'000;
  ASSERT_TRUE(apptest::AddDecoderSettings(m_data, "<Devices>\r\n<SilenceLimit>5</SilenceLimit>\r\n</Devices>"));
  STimeTrial trial;
  ASSERT_NO_FATAL_FAILURE(KillATimeTrial(trial));
  auto& base = trial.base;
  auto& start = trial.start;
  auto& finish = trial.finish;
  const int64_t nKilledAt = trial.nKilledAt;
  StartServer();
  const std::string strLost = "Timebase " + dectest::DecoderIdText(kBase) + " not back within 5 s of the start";
  const auto enabled = [&](const std::string& strLog) {
    return std::min(strLog.find("\ttimebaseenable\tDecoder " + dectest::DecoderIdText(kStart)),
                    strLog.find("\ttimebaseenable\tDecoder " + dectest::DecoderIdText(kFinish)));
  };
  ASSERT_TRUE(apptest::WaitUntil([&] { return enabled(apptest::DayLog(m_data)) != std::string::npos; }, kLong))
      << ClockLines();
  const int64_t nSwitchedAt = decsim::SteadyMicros();
  const std::string strLog = apptest::DayLog(m_data);
  const size_t nLost = strLog.find(strLost), nEnabled = enabled(strLog);
  for (auto* p : {start.get(), finish.get()}) p->EndPassings();
  const std::pair<decsim::CScriptedDecoder*, uint32_t> decoders[] = {{start.get(), kStart}, {finish.get(), kFinish}};
  const int64_t nTrue = TrueOffset(*base, nKilledAt);
  ASSERT_NE(nTrue, INT64_MIN);
  std::string strFigures;
  bool bBeyond = false;
  for (const auto& [pDecoder, nId] : decoders) {
    EndAndWaitStored(*pDecoder, nId);
    int64_t nLargest = 0;
    size_t nCount = 0;
    for (const auto& p : dectest::StoredAt(m_data, *pDecoder, nId)) {
      if (p.nAt < nKilledAt || p.nAt >= nSwitchedAt) continue;
      nLargest = std::max<int64_t>(nLargest, std::llabs(p.nStored - p.nAt - nTrue));
      ++nCount;
    }
    bBeyond = bBeyond || nLargest > kTarget || nCount < 40;
    strFigures += std::string(nId == kStart ? "start" : "finish") + ": " + std::to_string(nCount) +
                  " passings from the kill to the new time base, " + Ms(nLargest) + " off at most; ";
  }
  std::printf("[ MEASURED ] %s\n", strFigures.c_str());
  EXPECT_FALSE(bBeyond) << strFigures << ClockLines();
  ASSERT_NE(nLost, std::string::npos) << ClockLines();
  EXPECT_LT(nLost, nEnabled) << ClockLines();
}

// Two decoders of one sync group whose clocks read 2 s apart (the member's sync cable out): the
// day log names the member as off its group's clock, and never the time base, which is the
// group's clock, also once the time base answered after the member had a measure of its own.
// Judged against the member at its answer, the time base was named as the unit 2 s off.
TEST_F(DecoderClockKeptTest, TheTimeBaseIsNeverLoggedOffItsOwnSyncGroup) {
  StartServer();
  const auto origin = std::chrono::steady_clock::now();
  const auto inGroup = [origin](int64_t nOff) {
    return [origin, nOff](decsim::CP3DecoderCore& core) {
      core.SetClockOrigin(origin);
      core.SetClockBase(36'000'000'000 + nOff);
      core.SetSyncNumber(7);
    };
  };
  auto base = Connect(kBase, nullptr, true, inGroup(0));
  ASSERT_TRUE(WaitTimeAnswered(*base)) << ClockLines();
  auto member = Connect(kOther, nullptr, true, inGroup(2 * kSecond));
  ASSERT_TRUE(apptest::WaitUntil([&] { return !LinesNaming("clockoutofsync", kOther).empty(); }, kLong))
      << ClockLines();
  // The time base answers twice more after that (each answer of it checks the computer clock).
  const size_t nLogWas = apptest::DayLog(m_data).size();
  const auto answers = [&] {
    const std::string strSince = apptest::DayLog(m_data).substr(nLogWas);
    size_t n = 0;
    for (size_t nAt = 0; (nAt = strSince.find("\tDetermine computer clock offset", nAt)) != std::string::npos; ++nAt) ++n;
    return n;
  };
  ASSERT_TRUE(apptest::WaitUntil([&] { return answers() >= 2; }, kLong)) << ClockLines();
  const auto baseLines = LinesNaming("clockoutofsync", kBase);
  const auto memberLines = LinesNaming("clockoutofsync", kOther);
  std::printf("[ MEASURED ] %zu lines name the time base off its sync group, %zu the member\n", baseLines.size(),
              memberLines.size());
  EXPECT_TRUE(baseLines.empty()) << ClockLines();
  ASSERT_EQ(memberLines.size(), 1u) << ClockLines();
  EXPECT_NE(memberLines[0].find("sec from its sync group 7's"), std::string::npos) << memberLines[0];
}

// A UTC time base (its answers carry its clock as UTC, and no run is current, so its UTC time is
// the scale) whose clock steps 10 s ahead mid-race (a GPS lock after a cold start): the day log
// says the computer clock follows its UTC time, and the server's time, read through its time
// service, does go on by the step besides the time between the readings. Logged as staying, it
// moved all the same.
TEST_F(DecoderClockKeptTest, AUtcTimeBaseThatStepsIsLoggedAsTheComputerClockFollowingIt) {
  constexpr int64_t kStep = 10 * kSecond;
  StartServer();
  const int64_t nUtc =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto base = Connect(kBase, nullptr, true, [nUtc](decsim::CP3DecoderCore& core) {
    core.SetClockBase(nUtc);
    core.SetUtcAnswers(true);
  });
  ASSERT_TRUE(WaitTimeAnswered(*base)) << ClockLines();
  base->Produce(1'000'000);
  ASSERT_TRUE(WaitFlowing(kBase)) << ClockLines();
  ASSERT_TRUE(WaitTimeRequests(*base, 2)) << ClockLines();
  const auto before = std::chrono::steady_clock::now();
  int64_t nBefore = 0;
  ASSERT_TRUE(dectest::ServerTimeAt(m_nTimePort, before, nBefore));
  base->WithCore([](decsim::CP3DecoderCore& core) { core.JumpClock(kStep); });
  ASSERT_TRUE(apptest::WaitUntil([&] { return !LinesNaming("clockoutofsync", kBase).empty(); }, kLong))
      << ClockLines();
  int64_t nMoved = 0;
  apptest::WaitUntil(
      [&] {
        const auto after = std::chrono::steady_clock::now();
        int64_t nAfter = 0;
        if (!dectest::ServerTimeAt(m_nTimePort, after, nAfter)) return false;
        nMoved = nAfter - nBefore - std::chrono::duration_cast<std::chrono::microseconds>(after - before).count();
        return nMoved > kStep - 100'000;
      },
      kLong);
  const auto lines = LinesNaming("clockoutofsync", kBase);
  std::printf("[ MEASURED ] the server's time went on by %s besides the time between the readings; said: %s\n",
              Ms(nMoved).c_str(), lines.front().c_str());
  EXPECT_NE(lines.front().find("jumped +"), std::string::npos) << lines.front();
  EXPECT_NE(lines.front().find("the computer clock follows its UTC time"), std::string::npos) << lines.front();
  EXPECT_LE(std::llabs(nMoved - kStep), 100'000) << ClockLines();
}

// Two servers side by side on data folders of their own, in a mount namespace of the test's
// (a /dev/shm of its own: no other test's server holds the computer's shared clock there). The
// first steers the shared clock onto its time base's scale (a clock 500 ppm fast); the second
// keeps one of its own. When the first stops, the second takes the shared clock over within ten
// seconds, says so, and steers it from where it stands: read through the first's time service
// before and the second's after, the shared clock went on without a jump. Never taken over, the
// second goes on on its own clock, which the first's steering left behind.
TEST_F(DecoderClockKeptTest, WhenTheServerThatSteersTheSharedClockStopsTheOtherTakesItOver) {
  constexpr int64_t kUnmoved = 3'000;
  if (access("/usr/bin/unshare", X_OK) != 0 || access("/usr/bin/nsenter", X_OK) != 0 || geteuid() != 0)
    GTEST_SKIP() << "a mount namespace of the test's own needs unshare, nsenter and root";
  apptest::CProgramRun holder({"-m", "--propagation", "private", "sh", "-c", "mount -t tmpfs tmpfs /dev/shm && exec sleep 600"},
                              std::string(), "/usr/bin/unshare");
  ASSERT_TRUE(holder.IsStarted());
  const std::string strComm = "/proc/" + std::to_string(holder.Pid()) + "/comm";
  ASSERT_TRUE(apptest::WaitUntil([&] { return apptest::ReadFile(strComm).rfind("sleep", 0) == 0; }));
  const auto inside = [&](const std::filesystem::path& data) {
    return std::make_pair(std::string("/usr/bin/nsenter"),
                          std::vector<std::string>{"-t", std::to_string(holder.Pid()), "-m", "--", VELION_SERVER_PROGRAM,
                                                   "--data", data.string()});
  };
  const auto timePort = [&](apptest::CProgramRun& run) {
    return static_cast<uint16_t>(apptest::NumberAfter(run.Err().Text(), kTimePortText));
  };
  // The first, with a time base whose clock runs 500 ppm fast: the shared clock follows it.
  const auto first = inside(m_data);
  ASSERT_GT(apptest::StartServerWithModules(m_server, m_data, kLong, &first), 0) << apptest::DayLog(m_data);
  ASSERT_TRUE(m_server->Err().WaitForText(kTimePortText));
  const uint16_t nFirstPort = timePort(*m_server);
  auto base = Connect(kBase, nullptr, true, [](decsim::CP3DecoderCore& core) { core.SetClockRate(500); });
  ASSERT_TRUE(WaitTimeAnswered(*base)) << ClockLines();
  base->Produce(1'000'000);
  // The second, on a folder of its own.
  const std::filesystem::path other = m_root.Path() / "other";
  apptest::WriteTestConfiguration(other);
  ASSERT_NE(apptest::SetOwnListenAddress(other, kListenPort), 0u);
  std::unique_ptr<apptest::CProgramRun> second;
  const auto secondCommand = inside(other);
  ASSERT_GT(apptest::StartServerWithModules(second, other, kLong, &secondCommand), 0) << apptest::DayLog(other);
  ASSERT_TRUE(second->Err().WaitForText(kTimePortText));
  ASSERT_NE(second->Err().Text().find("this server keeps a clock of its own"), std::string::npos) << second->Err().Text();
  const uint16_t nSecondPort = timePort(*second);
  // Steered for a while.
  ASSERT_TRUE(WaitTimeRequests(*base, 4)) << ClockLines();
  const auto before = std::chrono::steady_clock::now();
  int64_t nBefore = 0;
  ASSERT_TRUE(dectest::ServerTimeAt(nFirstPort, before, nBefore));
  base->Leave();
  m_server->Signal(SIGTERM);
  ASSERT_EQ(m_server->WaitExit(kLong), 0) << m_server->Err().Text();
  const std::string strTaken = "this server steers it from here on";
  const bool bTaken =
      apptest::WaitUntil([&] { return apptest::DayLog(other).find(strTaken) != std::string::npos; }, seconds(20));
  const auto after = std::chrono::steady_clock::now();
  int64_t nAfter = 0;
  ASSERT_TRUE(dectest::ServerTimeAt(nSecondPort, after, nAfter));
  const int64_t nElapsed = std::chrono::duration_cast<std::chrono::microseconds>(after - before).count();
  const int64_t nMoved = nAfter - nBefore - nElapsed;
  std::printf("[ MEASURED ] the shared clock went on by %s besides the time between the two readings; %s\n",
              Ms(nMoved).c_str(), bTaken ? "taken over" : "not taken over");
  EXPECT_TRUE(bTaken) << apptest::DayLog(other);
  EXPECT_LE(std::llabs(nMoved), kUnmoved);
  second->Signal(SIGTERM);
  EXPECT_EQ(second->WaitExit(kLong), 0) << second->Err().Text();
}

}  // namespace
