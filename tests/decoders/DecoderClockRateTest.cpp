// Decoders on one scale as real clocks behave: each runs at a rate of its own, the computer's at
// another, a clock steps by less than the jump tolerance, sync-group members answer for each
// other, the time base leaves mid-race, links are slow or answer one request in three. Two
// decoders are on one scale when they store the same crossing alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "ClockRace.h"

namespace {

using namespace statetest;

constexpr uint32_t kBase = 0x00000A01;
constexpr uint32_t kOther = 0x00000B02;
constexpr uint32_t kThird = 0x00000C03;
constexpr int64_t kMs = 1'000;

SSimDecoder Decoder(int32_t nPort, uint32_t nId, double dPpm, int64_t nBase, int32_t nTimeline = 300) {
  SSimDecoder d;
  d.nPort = nPort;
  d.nId = nId;
  d.dPpm = dPpm;
  d.nBase = nBase;
  d.nTimeline = nTimeline;
  // A venue's network: a fraction of a millisecond each way.
  d.up = Jitter(200, 700, nId);
  d.down = Jitter(200, 700, nId + 1);
  return d;
}
SSimDecoder TimeBase(double dPpm) { return Decoder(2, kBase, dPpm, 36'000'000'000, 257); }

std::string Describe(const char* pszWhat, int64_t n) { return std::string(pszWhat) + " " + std::to_string(n) + " us"; }

// A decoder's crystal is off by tens of parts per million, some by hundreds, a computer's often
// more: synchronised once a minute, every decoder stores a crossing within 10 ms of the time
// base all race, one at 500 ppm from the third minute on (its first minute runs 30 ms off before
// a second answer tells its rate). A time base off the computer's rate takes the program clock
// and the scale with it: a decoder at the computer's rate is measured against it all the same.
struct SRates {
  const char* pszName;
  double dTimeBase;
  double dOther;
  int64_t nFrom;  // judged from this crossing on
};
void PrintTo(const SRates& c, std::ostream* os) { *os << c.pszName; }
class ClockRateTest : public CClockRace, public ::testing::WithParamInterface<SRates> {};

TEST_P(ClockRateTest, EveryDecoderStoresACrossingWithinTenMillisecondsOfTheTimeBase) {
  const SRates& c = GetParam();
  const size_t nBaseAt = Add(TimeBase(c.dTimeBase), 0);
  const size_t nOtherAt = Add(Decoder(3, kOther, c.dOther, 50'000'000'000), 2 * kSimSecond);
  RunUntil(20 * kSimMinute);
  ASSERT_EQ(list.FindDecoder(kBase), list.GetTimeBase());
  EXPECT_GE(Stored(nOtherAt).size(), 1150u);
  EXPECT_LE(LargestApart(nOtherAt, nBaseAt, c.nFrom), 10 * kMs);
  // The time base's passings move onto a better measure of its clock no more than a millisecond a
  // second.
  EXPECT_LE(LargestOffsetChange(nBaseAt, kSimSecond), CClockMeasure::kSlewPerSecond + 1);
  EXPECT_EQ(0u, host.CountLabel("clockoutofsync"));
}

INSTANTIATE_TEST_SUITE_P(DecoderClockRate, ClockRateTest,
                         ::testing::Values(SRates{"Fast20", 0, 20, 0}, SRates{"Slow20", 0, -20, 0},
                                           SRates{"Fast100", 0, 100, 0}, SRates{"Slow100", 0, -100, 0},
                                           SRates{"Fast500FromTheThirdMinute", 0, 500, 2 * kSimMinute},
                                           SRates{"Slow500FromTheThirdMinute", 0, -500, 2 * kSimMinute},
                                           SRates{"TimeBase100OffTheComputer", 100, 0, 0},
                                           SRates{"TimeBaseSlow100OffTheComputer", -100, 0, 0}),
                         [](const ::testing::TestParamInfo<SRates>& info) { return std::string(info.param.pszName); });

// The program clock follows the time base's rate: over an hour at 100 ppm it moves with it,
// 6 ms a minute, never more than a millisecond a second, and reads what the time base's
// passings say (they move onto what its answers allow, within a few milliseconds of the hour's
// drift).
TEST_F(CClockRace, TheProgramClockRunsAtTheTimeBasesRate) {
  const size_t nBaseAt = Add(TimeBase(100), 0);
  RunUntil(3 * kSimMinute);
  int64_t nWas = ProgramClockMoved();
  for (int64_t t = 3 * kSimMinute; t < 60 * kSimMinute; t += kSimMinute) {
    RunUntil(t + kSimMinute);
    EXPECT_NEAR(static_cast<double>(ProgramClockMoved() - nWas), 6'000.0, 1'000.0) << t;
    nWas = ProgramClockMoved();
  }
  EXPECT_NEAR(static_cast<double>(ProgramClockMoved()), 360'000.0, 3'000.0);
  // A millisecond a second besides what the time base runs at.
  for (size_t i = 1; i < host.clock.sets.size(); ++i)
    EXPECT_LE(std::llabs(host.clock.sets[i].first - host.clock.sets[i - 1].first), CClockMeasure::kSlewPerSecond + 110);
  const auto& last = *Stored(nBaseAt).rbegin();
  EXPECT_NEAR(static_cast<double>(host.clock.ServerTime(Counter(last.first))), static_cast<double>(last.second.nStored),
              1'000.0);
  EXPECT_EQ(0u, host.CountLabel("clockoutofsync"));
}

// The computer's clock off both decoders' (20 ppm for an hour, or 300 ppm for 7 minutes) with
// the time base on a slow link (150 ms each way): what its answers leave open moves with the
// computer's drift, which is no better measure of the time base's clock. The decoder beside it
// on the venue's network stays within 10 ms of it, and so does one that joins at the end.
struct SComputerDrift {
  const char* pszName;
  double dPpm;
  int64_t nRace;
};
void PrintTo(const SComputerDrift& c, std::ostream* os) { *os << c.pszName; }
class ComputerDriftTest : public CClockRace, public ::testing::WithParamInterface<SComputerDrift> {};

TEST_P(ComputerDriftTest, TheDecoderBesideASlowTimeBaseStaysWithinTenMilliseconds) {
  const SComputerDrift& c = GetParam();
  SSimDecoder base = TimeBase(c.dPpm);
  // A link's own processing jitters a little whatever its delay.
  base.up = Jitter(149'800, 150'200, 51);
  base.down = Jitter(149'800, 150'200, 52);
  const size_t nBaseAt = Add(base, 0);
  const size_t nOtherAt = Add(Decoder(3, kOther, c.dPpm, 50'000'000'000), kSimSecond);
  const size_t nLateAt = Add(Decoder(4, kThird, c.dPpm, 70'000'000'000), c.nRace - 2 * kSimMinute);
  RunUntil(c.nRace);
  // From once the time base's first offset was narrowed.
  EXPECT_LE(LargestApart(nOtherAt, nBaseAt, kSimMinute), 10 * kMs);
  EXPECT_LE(LargestApart(nLateAt, nBaseAt, 0), 10 * kMs);
  EXPECT_LE(LargestApart(nLateAt, nOtherAt, 0), 2 * kMs);
}

INSTANTIATE_TEST_SUITE_P(DecoderClockRate, ComputerDriftTest,
                         ::testing::Values(SComputerDrift{"TwentyPpmForAnHour", 20, 60 * kSimMinute},
                                           SComputerDrift{"ThreeHundredPpmForSevenMinutes", 300, 7 * kSimMinute}),
                         [](const ::testing::TestParamInfo<SComputerDrift>& info) {
                           return std::string(info.param.pszName);
                         });

// A time base on a link that jitters 50-250 ms each way, its answers sent on the way its
// passings take (a rider every 100 ms): an answer waits behind the passings sent before it, so
// the slower answers are held up on their way back more than on their way out. A decoder that
// joins on the venue's network is stored within 10 ms of the time base (what the link leaves
// unknown of the time base's clock). Their middles taken for as well known as the quickest
// answer's, the rate leans by thousands of ppm to the slower answers, and the two are 15-30 ms
// apart.
class QueuedUplinkTest : public CClockRace, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(QueuedUplinkTest, ADecoderThatJoinsStaysWithinTenMillisecondsOfTheTimeBase) {
  constexpr int64_t kRace = 45 * kSimSecond, kJoin = 35 * kSimSecond;
  m_nSyncEvery = 4 * kSimSecond;
  m_nCrossingEvery = 100 * kMs;
  SSimDecoder base = TimeBase(0);
  base.up = Jitter(50 * kMs, 250 * kMs, GetParam());
  base.down = base.passing = Queued(50 * kMs, 250 * kMs, GetParam() + 1, kSimSecond / 2, m_nCrossingEvery, kRace);
  const size_t nBaseAt = Add(base, 0);
  const size_t nOtherAt = Add(Decoder(3, kOther, 0, 50'000'000'000), kJoin);
  RunUntil(kRace);
  EXPECT_LE(LargestApart(nOtherAt, nBaseAt, kJoin + kSimSecond), 10 * kMs);
}

INSTANTIATE_TEST_SUITE_P(DecoderClockRate, QueuedUplinkTest, ::testing::Range(1u, 41u));

// A time base across a link of 100 +- 50 ms each way that loses 1% of what it carries (its
// answers behind its passings, riders in bunches of 200 within 2 s): from once its first run of
// answers narrowed its offset, its passings are stored within 10 ms of the computer's clock it
// was taken against (what its quickest answers leave open there), and a second decoder on a link
// of its own alike stores the same crossings within 10 ms of it; in every draw. Kept at the first offset, which a few slow answers leave open
// by tens of milliseconds, the time base's passings stay where it put them, 30-70 ms off, the
// program clock and every other decoder following them.
class JitteryLinkTest : public CClockRace, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(JitteryLinkTest, TheTimeBaseIsStoredWithinWhatItsAnswersAllow) {
  constexpr int64_t kRace = 5 * kSimMinute, kNarrowed = 2 * kSimMinute;
  m_nSyncEvery = 4 * kSimSecond;
  m_nCrossingEvery = 10 * kMs;
  SetBunches(200, 8 * kSimSecond);
  const auto jittery = [&](SSimDecoder d, uint32_t nSeed) {
    d.up = Lossy(50 * kMs, 150 * kMs, nSeed, 0.01);
    d.down = d.passing = Queued(50 * kMs, 150 * kMs, nSeed + 1, CrossingTimes(kRace), 0.01);
    return d;
  };
  const size_t nBaseAt = Add(jittery(TimeBase(0), GetParam()), 0);
  const size_t nOtherAt = Add(jittery(Decoder(3, kOther, 0, 50'000'000'000), GetParam() + 100), kSimSecond);
  RunUntil(kRace);
  EXPECT_LE(LargestFromComputer(nBaseAt, kNarrowed), 10 * kMs);
  EXPECT_LE(LargestApart(nOtherAt, nBaseAt, kNarrowed), 10 * kMs);
}

INSTANTIATE_TEST_SUITE_P(DecoderClockRate, JitteryLinkTest, ::testing::Range(1u, 6u));

// A time base alone on a link of 75-150 ms each way, its answers behind its passings (riders in
// bunches of 20 within half a second, a second apart): the few answers of its first second came
// back in bunches, each held up behind the passings before it, and leave its offset open
// unevenly. Its passings keep one offset from the first on: every one within 10 ms of their
// median. Taken from its first few answers, the offset is moved 10-20 ms by the next ones (in
// some draws), and what was stored before stays there.
class UnevenFirstAnswersTest : public CClockRace, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(UnevenFirstAnswersTest, TheTimeBaseKeepsOneOffsetFromItsFirstPassing) {
  constexpr int64_t kRace = 40 * kSimSecond;
  m_nSyncEvery = 4 * kSimSecond;
  m_nCrossingEvery = 25 * kMs;
  SetBunches(20, kSimSecond);
  SSimDecoder base = TimeBase(0);
  base.up = Jitter(75 * kMs, 150 * kMs, GetParam());
  base.down = base.passing = Queued(75 * kMs, 150 * kMs, GetParam() + 1, CrossingTimes(kRace));
  const size_t nBaseAt = Add(base, 0);
  RunUntil(kRace);
  std::vector<int64_t> errors;
  for (const auto& [nCrossing, s] : Stored(nBaseAt)) errors.push_back(s.nStored - ComputerTime(nCrossing));
  ASSERT_GT(errors.size(), 500u);
  std::vector<int64_t> sorted = errors;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<ptrdiff_t>(sorted.size() / 2), sorted.end());
  const int64_t nMedian = sorted[sorted.size() / 2];
  int64_t nFar = 0;
  size_t nFarAt = 0;
  for (size_t i = 0; i < errors.size(); ++i)
    if (std::llabs(errors[i] - nMedian) > nFar) {
      nFar = std::llabs(errors[i] - nMedian);
      nFarAt = i;
    }
  EXPECT_LE(nFar, 10 * kMs) << "passing " << nFarAt + 1 << " of " << errors.size() << ", median " << nMedian;
}

INSTANTIATE_TEST_SUITE_P(DecoderClockRate, UnevenFirstAnswersTest, ::testing::Range(1u, 41u));

// A clock that steps by less than the jump tolerance (a GPS lock, an operator): the next answer
// lies beyond what its drift explains, so the step is taken as a jump is, and logged. Its
// passings are back on the scale from the next synchronisation on; a time base that steps keeps
// the program clock and the decoders beside it where they are.
struct SSmallStep {
  const char* pszName;
  bool bTimeBase;
  int64_t nStep;
};
void PrintTo(const SSmallStep& c, std::ostream* os) { *os << c.pszName; }
class SmallStepTest : public CClockRace, public ::testing::WithParamInterface<SSmallStep> {};

TEST_P(SmallStepTest, IsTakenAtTheNextAnswerAndLogged) {
  const SSmallStep& c = GetParam();
  constexpr int64_t kStepAt = 5 * kSimMinute + 10 * kSimSecond;
  SSimDecoder base = TimeBase(40);
  SSimDecoder other = Decoder(3, kOther, -60, 50'000'000'000);
  (c.bTimeBase ? base : other).steps.push_back({kStepAt, c.nStep});
  const size_t nBaseAt = Add(base, 0);
  const size_t nOtherAt = Add(other, kSimSecond);
  RunUntil(12 * kSimMinute);
  EXPECT_LE(LargestApart(nOtherAt, nBaseAt, 0, kStepAt), 10 * kMs);
  EXPECT_LE(LargestApart(nOtherAt, nBaseAt, kStepAt + 2 * kSimMinute), 20 * kMs);
  ASSERT_EQ(1u, host.CountLabel("clockoutofsync"));
  EXPECT_NE(std::string::npos, host.Texts("clockoutofsync")[0].find(" moved ")) << host.Texts("clockoutofsync")[0];
  if (c.bTimeBase) EXPECT_LE(std::llabs(ProgramClockMoved() - 12 * 40 * kSimSecond / 1'000'000 * 60), 5 * kMs);
}

INSTANTIATE_TEST_SUITE_P(DecoderClockRate, SmallStepTest,
                         ::testing::Values(SSmallStep{"OtherAhead250ms", false, 250 * kMs},
                                           SSmallStep{"OtherBack250ms", false, -250 * kMs},
                                           SSmallStep{"TimeBaseAhead250ms", true, 250 * kMs},
                                           SSmallStep{"TimeBaseBack100ms", true, -100 * kMs}),
                         [](const ::testing::TestParamInfo<SSmallStep>& info) {
                           return std::string(info.param.pszName);
                         });

// A clock that steps by less than the jump tolerance at a moment the decoder says something of it
// (its status reports a change of its GPS state: a lock steps it), or whose passings land where
// they cannot have been made (later than they came in): the decoder is asked its time at once,
// its passings waiting for the answer, so that each passing after the step (or, a step back, after
// the status that tells of it) is on the scale, not 150 ms off until the next synchronisation (a
// time-trial ride 150 ms short).
struct SStepSeen {
  const char* pszName;
  int64_t nStep;
  bool bGps;
};
void PrintTo(const SStepSeen& c, std::ostream* os) { *os << c.pszName; }
class StepSeenAtOnceTest : public CClockRace, public ::testing::WithParamInterface<SStepSeen> {};

TEST_P(StepSeenAtOnceTest, EveryPassingAfterTheStepIsOnTheScale) {
  const SStepSeen& c = GetParam();
  constexpr int64_t kStepAt = 2 * kSimMinute + 10 * kSimSecond + 300 * kMs;
  // A step back puts the passings earlier, where they may have been made: those before the status
  // that tells of it (once a second) keep it.
  const int64_t nSeen = c.nStep < 0 ? 2 * kSimMinute + 11 * kSimSecond + 10 * kMs : kStepAt;
  m_nCrossingEvery = 100 * kMs;
  SSimDecoder other = Decoder(3, kOther, 20, 50'000'000'000);
  other.steps.push_back({kStepAt, c.nStep});
  if (c.bGps) other.gps = {{0, 1}, {kStepAt, 3}};
  const size_t nBaseAt = Add(TimeBase(0), 0);
  const size_t nOtherAt = Add(other, kSimSecond);
  RunUntil(4 * kSimMinute);
  EXPECT_LE(LargestApart(nOtherAt, nBaseAt, kSimMinute, kStepAt - 1), 10 * kMs);
  EXPECT_LE(LargestApart(nOtherAt, nBaseAt, nSeen), 10 * kMs);
  EXPECT_EQ(1u, host.CountLabel("clockoutofsync"));
}

INSTANTIATE_TEST_SUITE_P(DecoderClockRate, StepSeenAtOnceTest,
                         ::testing::Values(SStepSeen{"GpsLockAhead150ms", 150 * kMs, true},
                                           SStepSeen{"GpsLockBack150ms", -150 * kMs, true},
                                           SStepSeen{"Ahead150msUnsaid", 150 * kMs, false}),
                         [](const ::testing::TestParamInfo<SStepSeen>& info) {
                           return std::string(info.param.pszName);
                         });

// The time base in UTC, its UTC time 250 ms from where the program clock stands (within the jump
// tolerance): the program clock is set onto the scale at the answer that first sets it from the
// UTC time, not brought there a millisecond a second for four minutes, during which consoles and
// linked servers are told a time up to 250 ms behind the passings.
TEST_F(CClockRace, TheProgramClockIsSetOntoAUtcScaleAtItsFirstAnswer) {
  list.SetRunFlag(1);
  SSimDecoder base = TimeBase(0);
  base.bUtc = true;
  // Its UTC time, with the zone's hour, is the program clock's plus 250 ms.
  base.nBase = ComputerTime(0) + host.clock.nClockShift + 250 * kMs;
  const size_t nBaseAt = Add(base, 0);
  RunUntil(10 * kSimSecond);
  const auto& last = *Stored(nBaseAt).rbegin();
  EXPECT_NEAR(static_cast<double>(host.clock.ServerTime(Counter(last.first))), static_cast<double>(last.second.nStored),
              1'000.0);
  EXPECT_NEAR(static_cast<double>(ProgramClockMoved()), 250'000.0, 1'000.0);
}

// A decoder a hundred or three hundred ppm off the time base, on a link whose ways jitter by
// 10-120 ms (both, or only the way to it), synchronised once a minute: from the third minute to
// the thirteenth it stores a crossing within 10 ms of the time base, also when its link drops
// every 10 s. Its line rests on the few answers whose one way came quickly. Fitted to the middles
// of the quickest answers, leaning to the others' rate, and asked only at the minute's
// synchronisation once its rate seemed told, it ran 11-26 ms off; asked every 3 s while its rate
// was not told, its answers brought too few quick ones to tell it by the third minute, and it ran
// at a rate leaning to the others' 12-15 ms off in its third and fourth minutes.
struct SJitteryDrift {
  const char* pszName;
  double dPpm;
  bool bBothWays;
  uint32_t nSeed;
  bool bReconnects = false;  // its link drops every 10 s, back half a second later
};
void PrintTo(const SJitteryDrift& c, std::ostream* os) { *os << c.pszName; }
class JitteryDriftTest : public CClockRace, public ::testing::WithParamInterface<SJitteryDrift> {};

TEST_P(JitteryDriftTest, IsStoredWithinTenMillisecondsOfTheTimeBaseFromTheThirdMinute) {
  const SJitteryDrift& c = GetParam();
  const size_t nBaseAt = Add(TimeBase(0), 0);
  SSimDecoder other = Decoder(3, kOther, c.dPpm, 50'000'000'000);
  other.up = Jitter(10 * kMs, 120 * kMs, c.nSeed);
  other.down = c.bBothWays ? Jitter(10 * kMs, 120 * kMs, c.nSeed + 1) : Jitter(10 * kMs, 10 * kMs, c.nSeed + 1);
  other.passing = Jitter(10 * kMs, 120 * kMs, c.nSeed + 2);
  const size_t nOtherAt = Add(other, 2 * kSimSecond);
  if (c.bReconnects)
    for (int64_t t = 10 * kSimSecond; t < 13 * kSimMinute; t += 10 * kSimSecond) Drop(nOtherAt, t, t + kSimSecond / 2);
  RunUntil(13 * kSimMinute);
  ASSERT_EQ(list.FindDecoder(kBase), list.GetTimeBase());
  EXPECT_GE(Stored(nOtherAt).size(), 760u);
  EXPECT_LE(LargestApart(nOtherAt, nBaseAt, 3 * kSimMinute), 10 * kMs);
  EXPECT_EQ(0u, host.CountLabel("clockoutofsync"));
}

INSTANTIATE_TEST_SUITE_P(DecoderClockRate, JitteryDriftTest,
                         ::testing::Values(SJitteryDrift{"Slow300BothWays", -300, true, 11},
                                           SJitteryDrift{"Fast100BothWays", 100, true, 21},
                                           SJitteryDrift{"Fast100BothWaysWhoseRateSeemsToldEarly", 100, true, 550},
                                           SJitteryDrift{"Slow100BothWays", -100, true, 31},
                                           SJitteryDrift{"Fast300TowardsTheDecoder", 300, false, 41},
                                           SJitteryDrift{"Fast100BothWaysLeaningOnTheOthersRate", 100, true, 1150},
                                           SJitteryDrift{"Slow100BothWaysLeaningOnTheOthersRate", -100, true, 1010},
                                           SJitteryDrift{"Slow300BothWaysLeaningOnTheOthersRate", -300, true, 1290},
                                           SJitteryDrift{"Slow100BothWaysReconnecting", -100, true, 1010, true}),
                         [](const ::testing::TestParamInfo<SJitteryDrift>& info) {
                           return std::string(info.param.pszName);
                         });

// A decoder whose crystal is broken (1,500 ppm and more off, beyond the 1,000 ppm of a sound one),
// the time base or one beside it, on a venue's network: its answers prove it once they span 20 s,
// it is said so once, and measured at its own rate from then on, the decoders storing a crossing
// alike. Its answers before lie on one line at rates no sound clock has, which is no step of its
// clock: it is never said to have moved,
// and its passings made within a second of each other are never moved apart by more than a
// millisecond (held to a sound clock's rate, its answers leave the line, and each move steps its
// passings by milliseconds). The time base's passings stand on its own clock whatever its rate;
// one beside a sound time base is stored off the true second by as much as its rate is not yet
// known, besides.
struct SBroken {
  const char* pszName;
  double dPpm;
  bool bTimeBase;
  int64_t nLinkMost;  // each way of its link takes 0.2 ms to this
  uint32_t nSeed;
};
void PrintTo(const SBroken& c, std::ostream* os) { *os << c.pszName; }
class BrokenClockTest : public CClockRace, public ::testing::WithParamInterface<SBroken> {
 protected:
  // The largest change, between two of decoder i's passings made within a second of each other,
  // of their stored times less what decoder nBy's clock read at their crossings.
  int64_t LargestMoveWithinASecond(size_t i, size_t nBy) const {
    int64_t nLargest = 0;
    const SStored* pLast = nullptr;
    for (const auto& [nCrossing, s] : Stored(i)) {
      if (pLast && nCrossing - pLast->nCrossing <= kSimSecond)
        nLargest = std::max<int64_t>(nLargest, std::llabs((s.nStored - m_decoders[nBy].Read(nCrossing)) -
                                                          (pLast->nStored - m_decoders[nBy].Read(pLast->nCrossing))));
      pLast = &s;
    }
    return nLargest;
  }
};

TEST_P(BrokenClockTest, IsMeasuredAtItsOwnRateAndSaidSoWithoutAMove) {
  const SBroken& c = GetParam();
  SSimDecoder broken = c.bTimeBase ? TimeBase(c.dPpm) : Decoder(3, kOther, c.dPpm, 50'000'000'000);
  broken.up = Jitter(200, c.nLinkMost, c.nSeed);
  broken.down = Jitter(200, c.nLinkMost, c.nSeed + 1);
  const size_t nBrokenAt = Add(broken, c.bTimeBase ? 0 : kSimSecond);
  const size_t nSoundAt = Add(c.bTimeBase ? Decoder(3, kOther, 0, 50'000'000'000) : TimeBase(0),
                              c.bTimeBase ? kSimSecond : 0);
  const size_t nBaseAt = c.bTimeBase ? nBrokenAt : nSoundAt;
  RunUntil(10 * kSimMinute);
  const int64_t nUnknownRate = c.bTimeBase ? 0 : static_cast<int64_t>(std::fabs(c.dPpm));
  EXPECT_LE(LargestMoveWithinASecond(nBrokenAt, nBaseAt), CClockMeasure::kSlewPerSecond + 1 + nUnknownRate);
  EXPECT_LE(LargestApart(nSoundAt, nBrokenAt, 2 * kSimMinute), 10 * kMs);
  // Said once, and nothing else; its rate measured closely by the end.
  const auto lines = host.Texts("clockoutofsync");
  ASSERT_EQ(1u, lines.size()) << ::testing::PrintToString(lines);
  EXPECT_NE(std::string::npos, lines[0].find("is broken")) << lines[0];
  const size_t nAt = lines[0].find(" runs ");
  ASSERT_NE(std::string::npos, nAt) << lines[0];
  const double dSaid = std::atof(lines[0].c_str() + nAt + 6);
  // By about what it runs at; by what 20 s of a jittery link's answers tell, at least beyond a
  // sound clock's rate.
  if (c.nLinkMost < kMs) EXPECT_NEAR(dSaid, c.dPpm, 100.0) << lines[0];
  EXPECT_TRUE(dSaid * c.dPpm > 0 && std::fabs(dSaid) > 1e6 * CClockMeasure::kMaxDrift) << lines[0];
  const CDecoder* pBroken = list.FindDecoder(c.bTimeBase ? kBase : kOther);
  ASSERT_NE(nullptr, pBroken);
  EXPECT_NEAR(-pBroken->GetClock().GetRate() * 1e6, c.dPpm, 50.0);
}

INSTANTIATE_TEST_SUITE_P(
    DecoderClockRate, BrokenClockTest,
    ::testing::Values(SBroken{"TimeBaseFast1500", 1500, true, 700, 1}, SBroken{"TimeBaseSlow1500", -1500, true, 700, 1},
                      SBroken{"TimeBaseFast3000", 3000, true, 700, 1},
                      SBroken{"DecoderFast1500", 1500, false, 700, 1}, SBroken{"DecoderSlow1500", -1500, false, 700, 1},
                      SBroken{"DecoderFast3000", 3000, false, 700, 1}),
    [](const ::testing::TestParamInfo<SBroken>& info) { return std::string(info.param.pszName); });

// A sync group shares one clock, so a member's values may stand for another's; but a member
// whose clock is not where the group's is (5 ms to an hour off: it restarted unsynchronised, or
// carries a wrong sync number) is measured on its own, and said so once, and the time base never
// takes another decoder's values: the time base, the program clock and the other members move by
// at most 2 ms. A member that answers in UTC resets nothing.
struct SGroup {
  const char* pszName;
  int64_t nOff;
  bool bUtc;
};
void PrintTo(const SGroup& c, std::ostream* os) { *os << c.pszName; }
class SyncGroupTest : public CClockRace, public ::testing::WithParamInterface<SGroup> {};

TEST_P(SyncGroupTest, AMemberThatDisagreesMovesNoOtherClock) {
  const SGroup& c = GetParam();
  SSimDecoder base = TimeBase(0);
  SSimDecoder member = Decoder(3, kOther, 0, base.nBase);
  SSimDecoder outside = Decoder(4, kThird, 30, 70'000'000'000);
  base.nSync = member.nSync = 7;
  SSimDecoder newcomer = Decoder(5, 0x00000D04, 0, base.nBase + c.nOff);
  newcomer.nSync = 7;
  newcomer.bUtc = c.bUtc;
  const size_t nBaseAt = Add(base, 0);
  const size_t nMemberAt = Add(member, kSimSecond);
  const size_t nOutsideAt = Add(outside, kSimSecond);
  const size_t nNewAt = Add(newcomer, 2 * kSimMinute + kSimSecond / 3);
  RunUntil(2 * kSimMinute);
  const int64_t nMovedBefore = ProgramClockMoved();
  RunUntil(8 * kSimMinute);
  EXPECT_LE(std::llabs(ProgramClockMoved() - nMovedBefore), 2 * kMs);
  EXPECT_LE(LargestOffsetChange(nBaseAt, 10 * kSimMinute, kSimMinute), 2 * kMs);
  EXPECT_LE(LargestOffsetChange(nMemberAt, 10 * kSimMinute, kSimMinute), 2 * kMs);
  EXPECT_LE(LargestApart(nOutsideAt, nBaseAt, kSimMinute), 5 * kMs);
  // The newcomer stores its crossings on the scale too, by its own clock.
  EXPECT_LE(LargestApart(nNewAt, nBaseAt, 3 * kSimMinute), 5 * kMs);
  EXPECT_EQ(1u, host.CountLabel("syncreset"));
  // Said once, naming the member.
  const auto lines = host.Texts("clockoutofsync");
  ASSERT_EQ(1u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find("02-4B-51-00-0D-04")) << lines[0];
  EXPECT_NE(std::string::npos, lines[0].find("sync group 7")) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(DecoderClockRate, SyncGroupTest,
                         ::testing::Values(SGroup{"Member5msOff", 5 * kMs, false},
                                           SGroup{"Member250msOff", 250 * kMs, false},
                                           SGroup{"MemberTwoSecondsOff", 2 * kSimSecond, false},
                                           SGroup{"MemberAnHourOff", 3600 * kSimSecond, false},
                                           SGroup{"MemberAnsweringInUtc", 250 * kMs, true}),
                         [](const ::testing::TestParamInfo<SGroup>& info) { return std::string(info.param.pszName); });

// The time base leaves mid-race: the next one takes the scale from where it stands, and the
// decoders keep what their answers told of their clocks. A decoder on a slow uneven link (50-250
// ms each way) has no passing held and none of its passings within a second of each other moved
// apart by more than 2 ms.
TEST_F(CClockRace, LosingTheTimeBaseMovesNoPassing) {
  const size_t nBaseAt = Add(TimeBase(25), 0);
  SSimDecoder slow = Decoder(3, kOther, -35, 50'000'000'000);
  slow.up = Jitter(50 * kMs, 250 * kMs, 31);
  slow.down = Jitter(50 * kMs, 250 * kMs, 32);
  const size_t nSlowAt = Add(slow, kSimSecond);
  const size_t nNearAt = Add(Decoder(4, kThird, 15, 70'000'000'000), kSimSecond);
  Leave(nBaseAt, 10 * kSimMinute + kSimSecond / 4);
  RunUntil(20 * kSimMinute);
  ASSERT_NE(list.FindDecoder(kBase), list.GetTimeBase());
  EXPECT_TRUE(host.Logged("syncreset", "Sync reset because of Change of timebase"));
  constexpr int64_t kAfterRun = 2 * kSimMinute;
  EXPECT_LE(LargestOffsetChange(nSlowAt, kSimSecond, kAfterRun), 2 * kMs);
  EXPECT_LE(LargestOffsetChange(nNearAt, kSimSecond, kAfterRun), 2 * kMs);
  for (const auto& [t, s] : Stored(nSlowAt))
    if (t >= kAfterRun) EXPECT_LE(s.nSentAt - t, 300 * kMs) << Describe("crossing at", t);
  EXPECT_LE(LargestApart(nNearAt, nSlowAt, kAfterRun), 40 * kMs);
}

// The time base leaves the one other decoder alone on the scale, on a link of 50-200 ms each
// way: its answers narrow its offset at once (no other decoder's passings to keep beside it), and
// its own passings move onto what they allow a millisecond a second, never in a step.
class AloneOnTheScaleTest : public CClockRace, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(AloneOnTheScaleTest, ItsPassingsGlideOntoItsBetterMeasure) {
  const size_t nBaseAt = Add(TimeBase(25), 0);
  SSimDecoder slow = Decoder(3, kOther, -35, 50'000'000'000);
  slow.up = Jitter(50 * kMs, 200 * kMs, GetParam());
  slow.down = Jitter(50 * kMs, 200 * kMs, GetParam() + 1);
  const size_t nSlowAt = Add(slow, kSimSecond);
  Leave(nBaseAt, 3 * kSimMinute + kSimSecond / 4);
  RunUntil(8 * kSimMinute);
  ASSERT_EQ(list.FindDecoder(kOther), list.GetTimeBase());
  EXPECT_LE(LargestOffsetChange(nSlowAt, kSimSecond, kSimMinute), 2 * kMs);
}

// Links whose draws leave the first answers after the loss far from the best ones.
INSTANTIATE_TEST_SUITE_P(DecoderClockRate, AloneOnTheScaleTest, ::testing::Values(51u, 61u, 71u, 81u, 91u, 101u));

// The time base alone on its scale at first, its first answer 40 ms on the way up: the quick
// ones after it are taken at once and its passings glide onto them a millisecond a second. A
// decoder that joins a second later, its first answers slow one way too, narrows its own offset
// meanwhile: the scale's glide and its own better line share the millisecond, so that the two
// together never move its passings by more than a millisecond within a second (but for the
// microsecond each rounds to), and neither waits for the other (each at the full rate: 2 ms).
// Both clocks at the computer's rate: every change of an offset is a glide.
TEST_F(CClockRace, ADecoderThatJoinsWhileTheScaleGlidesSharesTheMillisecondWithIt) {
  SSimDecoder base = TimeBase(0);
  base.up = [](int64_t t) -> int64_t { return t < kSimSecond ? 40 * kMs : 300; };
  base.down = Constant(300);
  const size_t nBaseAt = Add(base, 0);
  SSimDecoder other = Decoder(3, kOther, 0, 50'000'000'000);
  other.up = [](int64_t t) -> int64_t { return t < 3 * kSimSecond ? 20 * kMs : 300; };
  other.down = Constant(300);
  const size_t nOtherAt = Add(other, kSimSecond);
  RunUntil(kSimMinute);
  EXPECT_LE(LargestOffsetChange(nOtherAt, kSimSecond), CClockMeasure::kSlewPerSecond + 1);
  EXPECT_LE(LargestOffsetChange(nBaseAt, kSimSecond), CClockMeasure::kSlewPerSecond + 1);
  // Both glided onto what their quick answers allow.
  EXPECT_LE(LargestApart(nOtherAt, nBaseAt, 50 * kSimSecond), 1 * kMs);
}

// An uplink that takes 20-600 ms (its answers behind its passings, a rider every 100 ms): the run
// of answers that narrows the first offset goes on after a late answer, and the decoder's passings are within 20 ms of the prompt time
// base's once it has run. The other way is prompt: a venue's network, or one that jitters by a
// few milliseconds (a wireless hop, a loaded computer), still a way that never waits beside one
// that waits hundreds; taken for no steady way, the offset is the middle of what the queued way
// leaves open, 100 ms and more off.
struct SSlowUplink {
  const char* pszName;
  int64_t nPromptLeast, nPromptMost;
};
void PrintTo(const SSlowUplink& c, std::ostream* os) { *os << c.pszName; }
class SlowUplinkTest : public CClockRace, public ::testing::WithParamInterface<SSlowUplink> {};

TEST_P(SlowUplinkTest, TheOffsetIsNarrowedByItsRunOfAnswers) {
  m_nCrossingEvery = 100 * kMs;
  const size_t nBaseAt = Add(TimeBase(0), 0);
  SSimDecoder slow = Decoder(3, kOther, 0, 50'000'000'000);
  slow.up = Jitter(GetParam().nPromptLeast, GetParam().nPromptMost, 42);
  slow.down = slow.passing = Queued(20 * kMs, 600 * kMs, 41, kSimSecond / 2, m_nCrossingEvery, 10 * kSimMinute);
  const size_t nSlowAt = Add(slow, 2 * kSimSecond);
  RunUntil(kSimMinute);
  // The run, one request after the other, before the first synchronisation.
  EXPECT_GE(Requests(nSlowAt).size(), size_t{CClockMeasure::kNarrowingAnswers});
  RunUntil(10 * kSimMinute);
  EXPECT_LE(LargestApart(nSlowAt, nBaseAt, 2 * kSimMinute), 20 * kMs);
}

INSTANTIATE_TEST_SUITE_P(DecoderClockRate, SlowUplinkTest,
                         ::testing::Values(SSlowUplink{"VenueNetworkBack", 200, 700},
                                           SSlowUplink{"AFewMillisecondsBack", 1 * kMs, 8 * kMs}),
                         [](const ::testing::TestParamInfo<SSlowUplink>& info) {
                           return std::string(info.param.pszName);
                         });

// A decoder that answers one time request in three: a request left unanswered is asked again
// within a bound, so its passings wait seconds, not until the next synchronisation.
TEST_F(CClockRace, AnUnansweredTimeRequestIsAskedAgain) {
  Add(TimeBase(0), 0);
  SSimDecoder d = Decoder(3, kOther, 0, 50'000'000'000);
  d.nAnswerEvery = 3;
  const size_t nAt = Add(d, 2 * kSimSecond);
  RunUntil(5 * kSimMinute);
  const std::vector<int64_t>& asked = Requests(nAt);
  ASSERT_GE(asked.size(), 3u);
  EXPECT_LE(asked[1] - asked[0], 3 * kSimSecond);
  EXPECT_LE(asked[2] - asked[1], 3 * kSimSecond);
  ASSERT_FALSE(Stored(nAt).empty());
  for (const auto& [t, s] : Stored(nAt)) EXPECT_LE(s.nSentAt - t, 5 * kSimSecond) << Describe("crossing at", t);
  EXPECT_TRUE(host.Logged("clocksync", "No answer of 02-4B-51-00-0B-02 to its time request within 0.75 s: it is asked again"));
}

}  // namespace
