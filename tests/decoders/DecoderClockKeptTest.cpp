// A decoder's clock measure belongs to the decoder, not to its connection, and the scale outlives
// the server: simulated races in which a decoder is switched off and on mid-race, links drop and
// come back every minute, and the server is stopped or killed under its decoders. Two decoders
// are on one scale when they store the same crossing alike; a passing keeps its time when it
// stays on the line its decoder's passings were on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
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
constexpr uint32_t kFourth = 0x00000D04;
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
  d.bMemory = true;
  return d;
}
SSimDecoder TimeBase(double dPpm) { return Decoder(2, kBase, dPpm, 36'000'000'000, 257); }

class CKeptRace : public CClockRace {
 protected:
  // The largest |stored time less the crossing's true time| change between two of decoder i's
  // passings made within nWithin of each other: how far its passings moved apart.
  int64_t LargestMoveWithin(size_t i, int64_t nWithin, int64_t nFrom = 0) const {
    int64_t nLargest = 0;
    const SStored* pLast = nullptr;
    for (const auto& [nCrossing, s] : Stored(i)) {
      if (nCrossing < nFrom) continue;
      if (pLast && nCrossing - pLast->nCrossing <= nWithin)
        nLargest = std::max<int64_t>(nLargest, std::llabs((s.nStored - nCrossing) - (pLast->nStored - pLast->nCrossing)));
      pLast = &s;
    }
    return nLargest;
  }
  // The spread (largest less least) of decoder i's stored times less decoder j's, over the
  // crossings both stored from nFrom on.
  int64_t SpreadApart(size_t i, size_t j, int64_t nFrom) const {
    int64_t nLeast = INT64_MAX, nMost = INT64_MIN;
    for (const auto& [nCrossing, s] : Stored(i)) {
      if (nCrossing < nFrom) continue;
      auto it = Stored(j).find(nCrossing);
      if (it == Stored(j).end()) continue;
      nLeast = std::min(nLeast, s.nStored - it->second.nStored);
      nMost = std::max(nMost, s.nStored - it->second.nStored);
    }
    return nLeast == INT64_MAX ? 0 : nMost - nLeast;
  }
  size_t CountNaming(const char* pszLabel, const std::string& strText) const {
    size_t n = 0;
    for (const std::string& s : host.Texts(pszLabel)) n += s.find(strText) != std::string::npos;
    return n;
  }
};

// A decoder's link goes down after its 600th passing; while it is down (3 s) it makes passings
// on its old clock, which keeps them, and then it is switched off and on: it comes back reading
// from zero and resends what it holds. Every passing of it, before and after, is stored within
// 25 ms of the same crossing on the other decoders, the move is logged once, and the program
// clock moves by no more than its drift: also when it is the time base, or becomes it when the
// time base leaves. Cleared with its connection, the measure would put the passings made on the
// old clock by the new one, 57 years ahead, and mix the two clocks' readings in one line: its
// passings hours off for the rest of the race.
struct SPowerCycle {
  const char* pszName;
  bool bTimeBase;        // the decoder switched off and on is the time base
  bool bBecomesTimeBase;  // the time base leaves after the power cycle
};
void PrintTo(const SPowerCycle& c, std::ostream* os) { *os << c.pszName; }
class PowerCycleTest : public CKeptRace, public ::testing::WithParamInterface<SPowerCycle> {};

TEST_P(PowerCycleTest, EveryPassingKeepsItsTimeAndTheMoveIsLoggedOnce) {
  const SPowerCycle& c = GetParam();
  constexpr int64_t kDown = 60 * kSimSecond + 50 * kMs, kBack = kDown + 3 * kSimSecond;
  m_nCrossingEvery = 100 * kMs;
  const size_t nBaseAt = Add(TimeBase(0), 0);
  const size_t nOtherAt = Add(Decoder(3, kOther, 0, 50'000'000'000, c.bBecomesTimeBase ? 1025 : 300), kSimSecond / 3);
  const size_t nStaysAt = Add(Decoder(4, kThird, 80, 70'000'000'000), kSimSecond / 2);
  const size_t nOn = c.bTimeBase ? nBaseAt : nOtherAt;
  Drop(nOn, kDown, kBack);
  PowerCycle(nOn, kBack - 10 * kMs, 0);
  if (c.bBecomesTimeBase) Leave(nBaseAt, 4 * kSimMinute);
  RunUntil(2 * kSimMinute);
  const int64_t nClockBefore = ProgramClockMoved();
  RunUntil(6 * kSimMinute);
  const CDecoder* pCycled = list.FindDecoder(m_decoders[nOn].nId);
  ASSERT_TRUE(pCycled);
  ASSERT_EQ(c.bBecomesTimeBase ? pCycled : list.FindDecoder(kBase), list.GetTimeBase());
  // Every passing, those made on the old clock while it was down and resent after among them.
  EXPECT_GE(Stored(nOn).size(), 3500u);
  EXPECT_EQ(30, std::count_if(Stored(nOn).begin(), Stored(nOn).end(),
                              [&](const auto& s) { return s.first > kDown && s.first < kBack; }));
  EXPECT_LE(LargestApart(nOn, nStaysAt, 0), 25 * kMs);
  EXPECT_EQ(1u, CountNaming("clockoutofsync", pCycled->GetIdText())) << host.Texts("clockoutofsync").size();
  // The program clock runs on at the time base's rate: a step of its clock is none of the
  // program clock's.
  EXPECT_LE(std::llabs(ProgramClockMoved() - nClockBefore), 2 * kMs);
  EXPECT_EQ(0u, CountNaming("clocksync", "Computer clock set"));
}

INSTANTIATE_TEST_SUITE_P(DecoderClockKept, PowerCycleTest,
                         ::testing::Values(SPowerCycle{"ADecoderBesideTheTimeBase", false, false},
                                           SPowerCycle{"TheTimeBase", true, false},
                                           SPowerCycle{"ADecoderThatBecomesTheTimeBase", false, true}),
                         [](const ::testing::TestParamInfo<SPowerCycle>& info) {
                           return std::string(info.param.pszName);
                         });

// A decoder switched off and on whose answers never come back in time (the link holds them 20 s)
// has its passings wait: none goes by the line its clock had before. The wait ends by the other
// road too: the decoder leaves while they wait, comes back answering promptly, and what it made
// meanwhile is fetched from its memory. Every passing is stored once, within 25 ms of the same
// crossing on the time base.
TEST_F(CKeptRace, APowerCycledDecoderThatNeverAnswersInTimeWaitsUntilItLeavesAndComesBack) {
  constexpr int64_t kDown = 60 * kSimSecond + 50 * kMs, kBack = kDown + 3 * kSimSecond;
  constexpr int64_t kAway = kBack + 12 * kSimSecond, kAgain = kAway + 3 * kSimSecond;
  m_nCrossingEvery = 250 * kMs;
  const size_t nBaseAt = Add(TimeBase(0), 0);
  SSimDecoder cycled = Decoder(3, kOther, 40, 50'000'000'000);
  cycled.down = [](int64_t t) { return t >= kBack && t < kAgain ? 20 * kSimSecond : 500; };
  const size_t nOn = Add(cycled, kSimSecond / 3);
  Drop(nOn, kDown, kBack);
  PowerCycle(nOn, kBack - 10 * kMs, 0);
  Drop(nOn, kAway, kAgain);
  RunUntil(kAway - kSimSecond);
  // Nothing of it since the power cycle went by the old line meanwhile.
  const int64_t nWhileWaiting = LargestApart(nOn, nBaseAt, 0);
  RunUntil(2 * kSimMinute);
  EXPECT_LE(nWhileWaiting, 25 * kMs);
  EXPECT_EQ(Stored(nBaseAt).size(), Stored(nOn).size());
  EXPECT_LE(LargestApart(nOn, nBaseAt, 0), 25 * kMs);
}

// A decoder's clock starts from zero again while it stays connected, and no passings info tells
// of it (a reset the server does not see coming), and its time answers come back 1.5 s late for
// the next 8 s. Its first passing after the reset, timed hours from its arrival, starts a check;
// the late answer to it still bounds the clock within its round trip, far from the line it had:
// the move is logged once and its passings wait for its new offset. Every passing is stored
// within 25 ms of the same crossing on the time base. Taken for no measure, the late answers
// let the check run out after 3 s and its passings go by the old line, hours off, until a
// prompt answer came.
TEST_F(CKeptRace, AClockResetWhoseAnswersComeLateKeepsEveryPassingsTime) {
  constexpr int64_t kReset = 60 * kSimSecond + 300 * kMs, kLateUntil = kReset + 8 * kSimSecond;
  m_nCrossingEvery = 250 * kMs;
  const size_t nBaseAt = Add(TimeBase(0), 0);
  SSimDecoder reset = Decoder(3, kOther, 40, 50'000'000'000);
  reset.bMemory = false;
  reset.down = [](int64_t t) { return t >= kReset && t < kLateUntil ? 1'500'000 : 500; };
  const size_t nResetAt = Add(reset, kSimSecond / 3);
  m_decoders[nResetAt].steps.push_back({kReset, -m_decoders[nResetAt].Read(kReset)});
  RunUntil(2 * kSimMinute);
  const int64_t nWorst = LargestApart(nResetAt, nBaseAt, 0);
  std::printf("[ MEASURED ] reset clock answering late: %.1f ms from the time base at most\n",
              static_cast<double>(nWorst) / 1e3);
  EXPECT_GE(Stored(nResetAt).size(), 450u);
  EXPECT_LE(nWorst, 25 * kMs);
  EXPECT_EQ(1u, CountNaming("clockoutofsync", list.FindDecoder(kOther)->GetIdText()))
      << host.Texts("clockoutofsync").size();
}

// Decoders whose link drops every minute for a second (a Wi-Fi drop) keep what their answers told
// of their clocks: on 50-250 ms each way, from the first minute on the stored times of one that
// drops span against the time base what those of one that stays connected do (10 ms at least),
// within the 10 ms by which two draws of such a link differ; on a
// 20-600 ms uplink no reconnect starts more than 20 ms off; a clock 500 ppm fast keeps its rate;
// and on the venue's network no two passings within a second of each other move apart by more
// than a millisecond. Measured anew at each reconnect, each starts tens of milliseconds off.
TEST_F(CKeptRace, ADecoderThatReconnectsEveryMinuteKeepsItsMeasure) {
  constexpr int64_t kRace = 10 * kSimMinute;
  m_nCrossingEvery = 250 * kMs;
  const size_t nBaseAt = Add(TimeBase(0), 0);
  const auto jittery = [](int32_t nPort, uint32_t nId, double dPpm, int64_t nBase) {
    SSimDecoder d = Decoder(nPort, nId, dPpm, nBase);
    d.up = Jitter(50 * kMs, 250 * kMs, nId + 7);
    d.down = Jitter(50 * kMs, 250 * kMs, nId + 8);
    return d;
  };
  const size_t nStaysAt = Add(jittery(3, kOther, 40, 50'000'000'000), kSimSecond / 3);
  const size_t nDropsAt = Add(jittery(4, kThird, -40, 70'000'000'000), kSimSecond / 2);
  SSimDecoder uplink = Decoder(5, kFourth, 0, 80'000'000'000);
  uplink.down = uplink.passing = Queued(20 * kMs, 600 * kMs, 41, kSimSecond / 2, m_nCrossingEvery, kRace);
  const size_t nUplinkAt = Add(uplink, kSimSecond);
  const size_t nFastAt = Add(Decoder(6, 0x00000E05, 500, 90'000'000'000), 2 * kSimSecond);
  std::vector<int64_t> backs;
  for (int64_t t = kSimMinute + kSimSecond / 7; t < kRace - kSimMinute; t += kSimMinute) {
    for (size_t i : {nDropsAt, nUplinkAt, nFastAt}) Drop(i, t, t + kSimSecond);
    backs.push_back(t + kSimSecond);
  }
  RunUntil(kRace);
  const int64_t nStays = SpreadApart(nStaysAt, nBaseAt, kSimMinute);
  EXPECT_LE(SpreadApart(nDropsAt, nBaseAt, kSimMinute), std::max<int64_t>(10 * kMs, nStays) + 10 * kMs) << nStays;
  for (const int64_t tBack : backs)
    EXPECT_LE(LargestApart(nUplinkAt, nBaseAt, tBack, tBack + 10 * kSimSecond), 20 * kMs) << tBack;
  EXPECT_LE(LargestApart(nFastAt, nBaseAt, 2 * kSimMinute), 10 * kMs);
  EXPECT_LE(LargestMoveWithin(nFastAt, kSimSecond, kSimMinute), 1 * kMs);
  EXPECT_EQ(0u, host.CountLabel("clockoutofsync"));
}

// The server stopped or killed two minutes into a race and started again two seconds later, the
// time base and a decoder both 300 ppm off the computer's clock (the kernel sets the program
// clock to the computer's clock at its start): the passings after the restart, and those the
// decoders made meanwhile and resend, continue the line they were on. Stopped, no two passings
// within a second of each other move apart by more than a millisecond; killed (the measures as
// written at the tick before), by more than 5 ms. Measured anew, every passing after the restart
// steps by the drift since the start (36 ms).
// Also stopped a few seconds into the race while the passings still take in a better measure: a
// decoder's first answers came slowly (its link busy as it joined), a quick one then moved its
// line by milliseconds, taken in a millisecond a second. What the decoders made while the server
// was down, resent after the restart, lands where it would have landed live: the time base's
// return taken for a new time base, the scale dropped what it still took in, and the first answers
// after the restart, taken in from where passings stand, put everything made before them on the
// glide as it stood then, so what was resent stepped by milliseconds against what was stored
// before the stop (2-3 ms); the more so when the other decoder came back first and was the time
// base until the time base was back.
struct SRestart {
  const char* pszName;
  bool bKill;
  int64_t nMoved;
  int64_t nAt;           // when the server stops
  int64_t nFrom;         // the passings judged, from then on
  int64_t nSlowStart;    // a decoder's answers' way up for its first half second
  bool bOtherSlow;       // the other decoder's, not the time base's
  bool bOtherBackFirst;  // after the restart the other decoder's link is back first
};
void PrintTo(const SRestart& c, std::ostream* os) { *os << c.pszName; }
class ServerRestartTest : public CKeptRace, public ::testing::WithParamInterface<SRestart> {};

TEST_P(ServerRestartTest, ThePassingsAfterItContinueTheirLine) {
  const SRestart& c = GetParam();
  m_dComputerPpm = -300;
  m_nCrossingEvery = 100 * kMs;
  SSimDecoder base = TimeBase(0), other = Decoder(3, kOther, 0, 50'000'000'000);
  // Joining once the time base took its better measure alone on its scale (a quick answer at
  // its first synchronisation, 3 s in).
  const int64_t nJoins = c.nSlowStart == 0 ? kSimSecond / 3 : c.bOtherSlow ? 2 * kSimSecond : 3 * kSimSecond + kSimSecond / 2;
  if (c.nSlowStart != 0) {
    const int64_t nSlowUntil = (c.bOtherSlow ? nJoins : 0) + kSimSecond / 2;
    (c.bOtherSlow ? other : base).up = [nSlow = c.nSlowStart, nSlowUntil](int64_t t) -> int64_t {
      return t < nSlowUntil ? nSlow : 300;
    };
  }
  const size_t nBaseAt = Add(base, 0);
  const size_t nOtherAt = Add(other, nJoins);
  RestartServer(c.nAt, 2 * kSimSecond, c.bKill, c.bOtherBackFirst);
  RunUntil(4 * kSimMinute);
  for (size_t i : {nBaseAt, nOtherAt}) {
    EXPECT_GE(Stored(i).size(), c.nSlowStart != 0 ? 2370u : 2390u);
    EXPECT_LE(LargestMoveWithin(i, kSimSecond, c.nFrom), c.nMoved) << i;
  }
  // A decoder's first offset from slow answers is off by what they left open until taken in.
  EXPECT_LE(LargestApart(nOtherAt, nBaseAt, c.bOtherSlow ? kSimMinute : 0), 2 * kMs);
  EXPECT_EQ(0u, host.CountLabel("clockoutofsync"));
}

INSTANTIATE_TEST_SUITE_P(DecoderClockKept, ServerRestartTest,
                         ::testing::Values(SRestart{"Stopped", false, 1 * kMs, 2 * kSimMinute + kSimSecond / 5, kSimMinute},
                                           SRestart{"Killed", true, 5 * kMs, 2 * kSimMinute + kSimSecond / 5, kSimMinute},
                                           SRestart{"StoppedWhileTheTimeBaseTakesInABetterMeasure", false, 1 * kMs,
                                                    4 * kSimSecond + kSimSecond / 5, 0, 30 * kMs},
                                           SRestart{"StoppedWhileADecoderTakesInABetterMeasure", false, 1 * kMs,
                                                    4 * kSimSecond + kSimSecond / 5, 0, 30 * kMs, true},
                                           SRestart{"StoppedAndTheOtherDecoderBackFirst", false, 1 * kMs,
                                                    4 * kSimSecond + kSimSecond / 5, 0, 30 * kMs, false, true}),
                         [](const ::testing::TestParamInfo<SRestart>& info) { return std::string(info.param.pszName); });

// A time trial killed mid-race (kill -9: the measures as written at the tick before) and started
// again 3 s later, every decoder on the finish timeline: a prompt time base, a start decoder 80 ppm fast
// and a finish decoder 60 ppm slow, whose links are back at once while the time base's is back
// 10 s later, or never. The time base of the kept scale is waited for: meanwhile no decoder is
// taken for it, and the start and finish decoders' passings are put on its scale by their own
// kept measures; back, it is the time base again, and every passing from the kill on is within
// 5 ms of its true time (where the time base's clock put it before the kill) to the end of the
// race. Never back, it is lost when the silence limit has run from the start, and the first
// decoder connected becomes the time base then, as it does when a silent time base is lost.
// Taken for the time base by being back first, the start decoder's clock became the scale: every
// later stored time ran at its rate, the time base's passings 43 ms off after nine minutes.
struct SKeptAway {
  const char* pszName;
  int64_t nBack;  // after the restart (kNoTime: never)
};
void PrintTo(const SKeptAway& c, std::ostream* os) { *os << c.pszName; }
class KeptTimeBaseAwayTest : public CKeptRace, public ::testing::WithParamInterface<SKeptAway> {};

TEST_P(KeptTimeBaseAwayTest, NoDecoderBackBeforeItTakesTheScale) {
  const SKeptAway& c = GetParam();
  constexpr int64_t kKill = 3 * kSimMinute + kSimSecond / 5, kDown = 3 * kSimSecond;
  constexpr int64_t kRestart = kKill + kDown;
  m_nCrossingEvery = 250 * kMs;
  const size_t nBaseAt = Add(TimeBase(0), 0);
  const size_t nStartAt = Add(Decoder(3, kOther, 80, 50'000'000'000, 257), kSimSecond / 3);
  const size_t nFinishAt = Add(Decoder(4, kThird, -60, 70'000'000'000, 257), kSimSecond / 2);
  RestartServer(kKill, kDown, true);
  BackAfterRestart(nBaseAt, c.nBack);
  RunUntil(kRestart + 19 * kSimSecond);
  const CDecoder* pBase = list.FindDecoder(kBase);
  const CDecoder* pStart = list.FindDecoder(kOther);
  ASSERT_TRUE(pBase && pStart);
  EXPECT_EQ(c.nBack == kNoTime ? nullptr : pBase, list.GetTimeBase());
  RunUntil(kRestart + 21 * kSimSecond);
  EXPECT_EQ(c.nBack == kNoTime ? pStart : pBase, list.GetTimeBase());
  EXPECT_EQ(c.nBack == kNoTime ? 1u : 0u,
            CountNaming("timebaseremove", "Timebase 02-4B-51-00-0A-01 not back within 20 s of the start"));
  RunUntil(12 * kSimMinute);
  // True time: the crossing on the time base's clock as it was stored before the kill.
  std::vector<int64_t> before;
  for (const auto& [nCrossing, s] : Stored(nBaseAt))
    if (nCrossing > kSimMinute && nCrossing < kKill) before.push_back(s.nStored - nCrossing);
  ASSERT_FALSE(before.empty());
  std::nth_element(before.begin(), before.begin() + before.size() / 2, before.end());
  const int64_t nTrue = before[before.size() / 2];
  // Never back, the start decoder's clock is the scale once it is the time base: the time base's
  // passings, stored until then, are judged, the others' until the switch.
  const int64_t nUntil = c.nBack == kNoTime ? kRestart + 20 * kSimSecond : 12 * kSimMinute;
  for (size_t i : {nBaseAt, nStartAt, nFinishAt}) {
    int64_t nLargest = 0;
    size_t nCount = 0;
    for (const auto& [nCrossing, s] : Stored(i)) {
      if (nCrossing < kKill || nCrossing >= nUntil) continue;
      nLargest = std::max<int64_t>(nLargest, std::llabs(s.nStored - nCrossing - nTrue));
      ++nCount;
    }
    std::printf("[ MEASURED ] decoder %zu from the kill on: %.1f ms off at most\n", i,
                static_cast<double>(nLargest) / 1e3);
    EXPECT_LE(nLargest, 5 * kMs) << i;
    if (c.nBack != kNoTime || i != nBaseAt) EXPECT_GT(nCount, 80u) << i;
  }
  EXPECT_EQ(0u, CountNaming("timebaseenable", "Decoder 02-4B-51-00-0C-03 is enabled"));
}

INSTANTIATE_TEST_SUITE_P(DecoderClockKept, KeptTimeBaseAwayTest,
                         ::testing::Values(SKeptAway{"BackTenSecondsLater", 10 * kSimSecond},
                                           SKeptAway{"NeverBack", kNoTime}),
                         [](const ::testing::TestParamInfo<SKeptAway>& info) {
                           return std::string(info.param.pszName);
                         });

// Two decoders of one sync group whose clocks read 2 s apart (the member's sync cable out): the
// member is said to be off its group's clock, once, and the time base never, whichever answers
// first: it is the group's clock. Left out of the group it answered for, the time base was judged
// by the member and named as the one 2 s off, pointing the operator at the wrong unit.
TEST_F(CKeptRace, TheTimeBaseIsItsSyncGroupsClock) {
  SSimDecoder base = TimeBase(0), member = Decoder(3, kOther, 0, base.nBase + 2 * kSimSecond, 257);
  base.nSync = member.nSync = 7;
  Add(base, 0);
  Add(member, kSimSecond / 3);
  RunUntil(3 * kSimMinute);
  ASSERT_EQ(list.FindDecoder(kBase), list.GetTimeBase());
  EXPECT_EQ(host.Texts("clockoutofsync"),
            std::vector<std::string>{
                "Clock of decoder 02-4B-51-00-0B-02 is +2.000 sec from its sync group 7's: it is measured on its own"});
}

// The time base's clock steps 10 s ahead mid-race (a GPS lock after a cold start), with the list
// in UTC mode, the time base's UTC time the scale, or not: the line that tells of the step says
// what the program clock does, and it does that. On UTC the program clock follows the time
// base's UTC time (in one step, 10 s being beyond the jump tolerance); otherwise it stays where it
// is and the time base's offset is taken anew. Said to stay on UTC, it went 10 s.
struct STimeBaseStep {
  const char* pszName;
  bool bUtc;
  const char* pszSaid;
};
void PrintTo(const STimeBaseStep& c, std::ostream* os) { *os << c.pszName; }
class TimeBaseStepTest : public CKeptRace, public ::testing::WithParamInterface<STimeBaseStep> {};

TEST_P(TimeBaseStepTest, TheLineSaysWhatTheProgramClockDoes) {
  const STimeBaseStep& c = GetParam();
  constexpr int64_t kStep = 10 * kSimSecond;
  if (c.bUtc) list.SetRunFlag(1);
  SSimDecoder base = TimeBase(0);
  base.bUtc = c.bUtc;
  // Its UTC time, with the zone's hour, where the program clock stands.
  if (c.bUtc) base.nBase = ComputerTime(0) + host.clock.nClockShift;
  base.steps.push_back({2 * kSimMinute + kSimSecond / 3, kStep});
  Add(base, 0);
  RunUntil(2 * kSimMinute);
  const int64_t nBefore = ProgramClockMoved();
  RunUntil(4 * kSimMinute);
  // On UTC the computer clock check says how far it was off as well.
  const auto lines = host.Texts("clockoutofsync");
  EXPECT_EQ(c.bUtc ? 2u : 1u, lines.size()) << ::testing::PrintToString(lines);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(std::string::npos, lines[0].find("jumped +10.000 sec")) << lines[0];
  EXPECT_NE(std::string::npos, lines[0].find(c.pszSaid)) << lines[0];
  EXPECT_NEAR(static_cast<double>(ProgramClockMoved() - nBefore), c.bUtc ? static_cast<double>(kStep) : 0.0,
              2'000.0);
}

INSTANTIATE_TEST_SUITE_P(
    DecoderClockKept, TimeBaseStepTest,
    ::testing::Values(STimeBaseStep{"OnUtc", true, "the computer clock follows its UTC time"},
                      STimeBaseStep{"NotOnUtc", false, "the computer clock stays"}),
    [](const ::testing::TestParamInfo<STimeBaseStep>& info) { return std::string(info.param.pszName); });

}  // namespace
