// The measure of one decoder's clock on its own: fed time answers of a clock whose offset
// against the counter is known, as a link of given ways would bring them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "decoders/state/ClockMeasure.h"
#include "foundation/ZBBuffer.h"

namespace {

constexpr int64_t kMs = 1'000;
constexpr int64_t kSecond = 1'000'000;
// The clock's q (counter less reading): it reads ten in the morning at counter 0.
constexpr int64_t kQ = -36'000 * kSecond;

// The answer to a request sent at counter c whose ways took nUp and nDown, of a clock that reads
// counter - q(counter) at rate dPpm and has stepped by nStep.
CClockMeasure::SAnswer AnswerAt(int64_t c, int64_t nUp, int64_t nDown, double dPpm = 0, int64_t nStep = 0) {
  const int64_t nRead = c + nUp;
  const int64_t nReading = nRead - kQ + static_cast<int64_t>(std::llround(static_cast<double>(nRead) * dPpm * 1e-6)) + nStep;
  return {c - nReading, nUp + nDown, nReading};
}

// A measure written and read back is the same measure: it puts readings where it did, and goes on
// from there with the next answer as it would have. What no measure can hold is refused whole,
// and the measure read into stays as it was.
TEST(ClockMeasureTest, AWrittenMeasureReadsBackAndABrokenOneIsRefused) {
  CClockMeasure measure;
  ASSERT_TRUE(measure.AddSample(AnswerAt(kSecond, 300, 300, 80), kSecond + 600));
  for (int64_t c = 10 * kSecond; c <= 120 * kSecond; c += 10 * kSecond) measure.Follow(AnswerAt(c, 300, 400, 80));
  CZBBuffer buffer;
  measure.Write(buffer);
  CClockMeasure read;
  buffer.Rewind();
  ASSERT_TRUE(read.Read(buffer));
  EXPECT_EQ(0u, buffer.GetRemaining());
  for (const int64_t nReading : {int64_t{0}, 120 * kSecond - kQ, 600 * kSecond - kQ})
    EXPECT_EQ(measure.At(nReading), read.At(nReading)) << nReading;
  EXPECT_EQ(measure.GetUsualRoundTrip(), read.GetUsualRoundTrip());
  const auto a = measure.Follow(AnswerAt(180 * kSecond, 250, 350, 80));
  const auto b = read.Follow(AnswerAt(180 * kSecond, 250, 350, 80));
  EXPECT_FALSE(b.bMoved);
  EXPECT_EQ(a.nTakenIn, b.nTakenIn);
  EXPECT_EQ(measure.At(200 * kSecond - kQ), read.At(200 * kSecond - kQ));

  // Cut anywhere, or with a value no measure holds in any of its fields.
  const std::vector<uint8_t> bytes(buffer.GetData(), buffer.GetData() + buffer.GetLength());
  const int64_t nWas = read.At(0);
  for (size_t nCut = 0; nCut < bytes.size(); nCut += 7) {
    CZBBuffer cut;
    cut.WriteBytes(bytes.data(), static_cast<uint32_t>(nCut));
    cut.Rewind();
    EXPECT_FALSE(read.Read(cut)) << nCut;
  }
  for (size_t nAt = 0; nAt + 8 <= bytes.size(); nAt += 8) {
    std::vector<uint8_t> bad = bytes;
    std::fill(bad.begin() + static_cast<ptrdiff_t>(nAt), bad.begin() + static_cast<ptrdiff_t>(nAt) + 8, 0xFF);
    CZBBuffer image;
    image.WriteBytes(bad.data(), static_cast<uint32_t>(bad.size()));
    image.Rewind();
    CClockMeasure other;
    if (!other.Read(image)) continue;
    // Read, it is a measure all the same: its arithmetic stays far from overflowing.
    (void)other.At(kSecond);
  }
  EXPECT_EQ(nWas, read.At(0));
}

// A measure whose rate its answers leave far from told (two quick ones two seconds apart, known
// no better than the slow ones between them came, on a link that jitters: a rate error beyond
// any clock's drift) is written as one that reads back. Refused, the clocks file would be refused
// whole at the next start, every clock measured anew.
TEST(ClockMeasureTest, AMeasureWhoseRateIsFarFromToldReadsBack) {
  CClockMeasure measure;
  ASSERT_TRUE(measure.AddSample(AnswerAt(0, 400, 400), 800));
  for (int64_t c = 500 * kMs; c < 2 * kSecond; c += 500 * kMs) measure.Follow(AnswerAt(c, 20 * kMs, 80 * kMs));
  measure.Follow(AnswerAt(2 * kSecond, 400, 500));
  CZBBuffer buffer;
  measure.Write(buffer);
  buffer.Rewind();
  CClockMeasure read;
  ASSERT_TRUE(read.Read(buffer));
  EXPECT_EQ(measure.At(5 * kSecond - kQ), read.At(5 * kSecond - kQ));
  EXPECT_FALSE(read.IsRateKnown());
}

// A first offset that no quick answer gives: over a slow link whose one way at least never
// waits it is taken at the kMaxSamples-th answer (near that way's bound); over one whose ways
// both wait now and then, the answers are gathered on until kSampleWait passed (told by a tick,
// no answer needed), kGathered of them came, or a quick one came.
TEST(ClockMeasureTest, AFirstOffsetFromSlowAnswersWaitsOnAnUnevenLinkUntilItsWaitEnds) {
  enum EEnd { kNone, kTick, kQuick };
  struct SCase {
    const char* pszName;
    int64_t nUpJitter, nDownJitter;  // each way takes 100 ms and up to this much more
    int64_t nEvery;                  // between answers
    size_t nAnswers;
    EEnd eEnd;
    size_t nTakenAt;  // the answer that gives the offset (0: none of them)
  };
  constexpr size_t kFifth = CClockMeasure::kMaxSamples, kHistory = CClockMeasure::kGathered;
  const SCase cases[] = {
      {"SteadyLinkAtTheFifth", 2 * kMs, 2 * kMs, 200 * kMs, kFifth, kNone, kFifth},
      {"OneWaySteadyAtTheFifth", 0, 80 * kMs, 200 * kMs, kFifth, kNone, kFifth},
      {"UnevenLinkAtTheWaitsEnd", 80 * kMs, 80 * kMs, 200 * kMs, 12, kTick, 0},
      {"UnevenLinkAtAQuickAnswer", 80 * kMs, 80 * kMs, 200 * kMs, 6, kQuick, 0},
      {"UnevenLinkAtTheHistorysWorth", 80 * kMs, 80 * kMs, 50 * kMs, kHistory, kNone, kHistory},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    CClockMeasure measure;
    int64_t nAt = kSecond;
    size_t nTakenAt = 0;
    int64_t nFirstBack = 0;
    for (size_t i = 1; i <= c.nAnswers && nTakenAt == 0; ++i, nAt += c.nEvery) {
      const int64_t nUp = 100 * kMs + static_cast<int64_t>((i * 53) % 8) * c.nUpJitter / 7;
      const int64_t nDown = 100 * kMs + static_cast<int64_t>((i * 37) % 8) * c.nDownJitter / 7;
      if (i == 1) nFirstBack = nAt + nUp + nDown;
      if (measure.AddSample(AnswerAt(nAt, nUp, nDown), nAt + nUp + nDown)) nTakenAt = i;
    }
    EXPECT_EQ(nTakenAt, c.nTakenAt);
    if (c.eEnd == kTick) {
      EXPECT_FALSE(measure.TakeSamplesIfDue(nFirstBack + CClockMeasure::kSampleWait - kMs));
      EXPECT_TRUE(measure.TakeSamplesIfDue(nFirstBack + CClockMeasure::kSampleWait));
    }
    if (c.eEnd == kQuick) EXPECT_TRUE(measure.AddSample(AnswerAt(nAt, 10 * kMs, 10 * kMs), nAt + 20 * kMs));
    EXPECT_TRUE(measure.HasOffset());
    EXPECT_EQ(measure.GetSampleCount(), 0u);
  }
}

// A first offset over an uneven link whose answers still narrow it, a queue ahead of them
// draining (consoles opening their views on the same cable), waits on for the quicker answers
// the link gives once it drained: taken from the slow ones at kSampleWait it is a hundred
// milliseconds off. So it does where answers come seconds apart (some lost): the latest one
// narrowed it, however long ago. A queue of seconds that drains for twenty keeps it waiting
// kNarrowingWait longer at most, which a tick ends.
TEST(ClockMeasureTest, AFirstOffsetWaitsWhileItsAnswersStillNarrowIt) {
  struct SCase {
    const char* pszName;
    int64_t nQueue;    // ahead of the first request
    int64_t nDrained;  // gone after this
    int64_t nEvery;    // between requests
    int64_t nJitter;   // each way takes 100 ms and up to this much more
    bool bByBound;     // still narrowing when the wait's bound comes
  };
  const SCase cases[] = {{"QueueDrainsInFiveSeconds", 600 * kMs, 5 * kSecond, 300 * kMs, 80 * kMs, false},
                         {"AnswersTwoSecondsApart", 600 * kMs, 4 * kSecond, 2'200 * kMs, 20 * kMs, false},
                         {"QueueDrainsForTwentySeconds", 2 * kSecond, 20 * kSecond, 300 * kMs, 80 * kMs, true}};
  constexpr int64_t kBound = CClockMeasure::kSampleWait + CClockMeasure::kNarrowingWait;
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    CClockMeasure measure;
    int64_t nFirstBack = 0, nTakenBack = 0, nReading = 0, nTick = 0;
    for (int64_t i = 0, nAt = kSecond; nTakenBack == 0; ++i, nAt += c.nEvery) {
      const int64_t nQueue = c.nQueue * std::max<int64_t>(0, c.nDrained - (nAt - kSecond)) / c.nDrained;
      const int64_t nUp = 100 * kMs + (i * 53) % 8 * c.nJitter / 7;
      const int64_t nDown = 100 * kMs + (i * 37) % 8 * c.nJitter / 7 + nQueue;
      const int64_t nBack = nAt + nUp + nDown;
      if (nFirstBack == 0) nFirstBack = nBack;
      if (nBack >= nFirstBack + kBound - kMs) break;
      // The list's timer looks every second between answers.
      for (nTick = nFirstBack == nBack ? nBack : nTick; nTakenBack == 0 && nTick + kSecond < nBack;)
        if (measure.TakeSamplesIfDue(nTick += kSecond)) nTakenBack = nTick;
      if (nTakenBack != 0) break;
      const auto answer = AnswerAt(nAt, nUp, nDown);
      nReading = answer.nReading;
      if (measure.AddSample(answer, nBack)) nTakenBack = nBack;
    }
    if (c.bByBound) {
      EXPECT_EQ(nTakenBack, 0);
      EXPECT_FALSE(measure.TakeSamplesIfDue(nFirstBack + kBound - kMs));
      EXPECT_TRUE(measure.TakeSamplesIfDue(nFirstBack + kBound));
    } else {
      EXPECT_GT(nTakenBack, nFirstBack + CClockMeasure::kSampleWait);
    }
    // Drained before the bound: the quicker answers placed it.
    ASSERT_TRUE(measure.HasOffset());
    if (c.nDrained < kBound)
      EXPECT_LE(std::abs(measure.At(nReading) - kQ), 25 * kMs) << measure.At(nReading) - kQ;
  }
}

// A first offset from answers that leave it open by more than kWideBand either way waits for the
// queue ahead of them to drain, the narrowing wait's bound at most: a queue that stays full
// while they come narrows nothing (its answers 350-750 ms back), and taken at kSampleWait the
// offset is the middle of a queue's worth; behind a stream of passings the way back stays alike
// (150 ms, within 2) and passes for a way that never waits, the offset taken near it at the
// fifth answer. Once the queue drained, answers of 100-300 ms place it.
TEST(ClockMeasureTest, AFirstOffsetLeftWideWaitsForTheQueueToDrain) {
  struct SCase {
    const char* pszName;
    int64_t nBackLeast, nBackSpread;  // the way back while queued
    int64_t nQueued;                  // requests sent within this of the first are queued
  };
  const SCase cases[] = {{"QueueStaysFull", 50 * kMs, 100 * kMs, 3'400 * kMs},
                         {"WayBackBehindAStream", 149 * kMs, 2 * kMs, 2'500 * kMs}};
  constexpr int64_t kBound = CClockMeasure::kSampleWait + CClockMeasure::kNarrowingWait;
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    CClockMeasure measure;
    int64_t nFirstBack = 0, nFirstReading = 0, nTick = 0, nTaken = 0;
    for (int64_t i = 0, nAt = kSecond; nTaken == 0 && nAt < kSecond + kBound; ++i, nAt += 300 * kMs) {
      const bool bQueued = nAt < kSecond + c.nQueued;
      const int64_t nTo = bQueued ? 300 * kMs + (i * 53) % 11 * 30 * kMs : 50 * kMs + (i * 37) % 11 * 10 * kMs;
      const int64_t nBack = bQueued ? c.nBackLeast + (i * 29) % 11 * c.nBackSpread / 10 : 50 * kMs + (i * 31) % 11 * 10 * kMs;
      const auto answer = AnswerAt(nAt, nTo, nBack);
      const int64_t nCame = nAt + nTo + nBack;
      if (i == 0) nFirstBack = nTick = nCame, nFirstReading = answer.nReading;
      for (; nTaken == 0 && nTick + kSecond < nCame;)
        if (measure.TakeSamplesIfDue(nTick += kSecond)) nTaken = nTick;
      if (nTaken == 0 && measure.AddSample(answer, nCame)) nTaken = nCame;
    }
    if (nTaken == 0) ASSERT_TRUE(measure.TakeSamplesIfDue(nFirstBack + kBound));
    EXPECT_LE(std::abs(measure.At(nFirstReading) - kQ), 25 * kMs) << measure.At(nFirstReading) - kQ;
  }
}

// A first offset that one or two slow answers alone would give (the next ones lost, or later
// than any measure) waits for more, kNarrowingWait past kSampleWait at most. Taken from a 521 ms
// answer whose way to the decoder was queued, the passings of its time are 160 ms off; from two
// queued ones whose way back took alike (so the link passed for one whose way back never waits),
// 100 ms. With the next answer, 120 ms round, within its band. With none, a tick ends the wait.
TEST(ClockMeasureTest, AFirstOffsetOnTooFewSlowAnswersWaitsForMore) {
  struct SWay {
    int64_t nUp, nDown;
  };
  struct SCase {
    const char* pszName;
    std::vector<SWay> slow;  // a second apart
    bool bAnother;           // a 120 ms answer comes 4 s after the first
  };
  const SCase cases[] = {{"OneThenAnother", {{421 * kMs, 100 * kMs}}, true},
                         {"OneAndNoOther", {{421 * kMs, 100 * kMs}}, false},
                         {"TwoAlikeBackThenAnother", {{450 * kMs, 100 * kMs}, {300 * kMs, 102 * kMs}}, true}};
  constexpr int64_t kBound = CClockMeasure::kSampleWait + CClockMeasure::kNarrowingWait;
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    CClockMeasure measure;
    int64_t nFirstBack = 0, nFirstReading = 0;
    for (size_t i = 0; i < c.slow.size(); ++i) {
      const int64_t nAt = kSecond * static_cast<int64_t>(i + 1);
      const auto answer = AnswerAt(nAt, c.slow[i].nUp, c.slow[i].nDown);
      const int64_t nBack = nAt + answer.nRoundTrip;
      if (i == 0) nFirstBack = nBack, nFirstReading = answer.nReading;
      ASSERT_FALSE(measure.AddSample(answer, nBack));
    }
    EXPECT_FALSE(measure.TakeSamplesIfDue(nFirstBack + CClockMeasure::kSampleWait));
    if (c.bAnother) {
      const int64_t nAt = nFirstBack + 4 * kSecond;
      const auto next = AnswerAt(nAt, 60 * kMs, 60 * kMs);
      // As the decoder is asked: answers measure a clock with an offset, and are gathered for one without.
      if (measure.HasOffset())
        measure.Follow(next);
      else
        measure.AddSample(next, nAt + 120 * kMs);
      measure.TakeSamplesIfDue(nFirstBack + kBound);
      ASSERT_TRUE(measure.HasOffset());
      EXPECT_LE(std::abs(measure.At(nFirstReading) - kQ), 60 * kMs) << measure.At(nFirstReading) - kQ;
    } else {
      EXPECT_FALSE(measure.TakeSamplesIfDue(nFirstBack + kBound - kMs));
      EXPECT_TRUE(measure.TakeSamplesIfDue(nFirstBack + kBound));
    }
  }
}

// What passings carry of the line before glides out the full glide a second; while the scale
// itself moves (here 0.5 ms a second from 2 s to 6 s), by what that leaves, for a second longer
// than told, then the full glide again: no step where it changes, nothing held back.
TEST(ClockMeasureTest, AGlideSharedWithTheScaleTakesWhatTheScaleLeavesThenTheFullGlide) {
  constexpr int64_t kGlide = CClockMeasure::kGlidePerSecond;
  SClockModel alone;
  alone.nError = 10 * kMs;
  EXPECT_EQ(10 * kMs - 4 * kGlide, alone.At(4 * kSecond));
  SClockModel shared = alone;
  ASSERT_TRUE(shared.ShareGlide(2 * kSecond, 500, 6 * kSecond));
  const struct {
    int64_t nReading, nLeft;
  } cases[] = {{2 * kSecond, 10 * kMs - 2 * kGlide},
               {4 * kSecond, 10 * kMs - 2 * kGlide - 1'000},
               {7 * kSecond, 10 * kMs - 2 * kGlide - 2'500},
               {9 * kSecond, 10 * kMs - 4 * kGlide - 2'500},
               {7 * kSecond + (10 * kMs - 2 * kGlide - 2'500) * kSecond / kGlide + 1, 0}};
  for (const auto& c : cases) EXPECT_EQ(c.nLeft, shared.At(c.nReading)) << c.nReading;
  // Told again with an end a rounding later, it goes on as it was.
  EXPECT_FALSE(shared.ShareGlide(3 * kSecond, 500, 6 * kSecond + 10 * kMs));
  // The scale stops early: the full glide from there, from where passings stand.
  SClockModel stopped = shared;
  ASSERT_TRUE(stopped.ShareGlide(4 * kSecond, CClockMeasure::kSlewPerSecond, kNoTime));
  EXPECT_EQ(10 * kMs - 2 * kGlide - 1'000, stopped.At(4 * kSecond));
  EXPECT_EQ(10 * kMs - 3 * kGlide - 1'000, stopped.At(5 * kSecond));
  EXPECT_FALSE(stopped.ShareGlide(5 * kSecond, CClockMeasure::kSlewPerSecond, kNoTime));
  // Nothing left to take in: nothing to share.
  EXPECT_FALSE(SClockModel().ShareGlide(kSecond, 500, 6 * kSecond));
}

// A reading made before the line changed keeps what the line gave it then, whether the change is
// a better line or its glide shared anew: a passing fetched from the decoder's memory after the
// change (the server down meanwhile, or the link) lands where it would have landed live, and the
// measure written and read back keeps that too. Put by the glide as it stood after the change,
// the passings made since the glide began would step by what it took in meanwhile.
TEST(ClockMeasureTest, AReadingMadeBeforeTheLineChangedKeepsWhatItGaveIt) {
  CClockMeasure measure;
  // A slow first answer, then a quick one: a better line milliseconds away, taken in gradually.
  if (!measure.AddSample(AnswerAt(kSecond, 30 * kMs, 300), kSecond + 31 * kMs)) measure.TakeSamplesIfDue(11 * kSecond);
  ASSERT_TRUE(measure.HasOffset());
  ASSERT_TRUE(measure.Follow(AnswerAt(3 * kSecond, 300, 300)).bChanged);
  ASSERT_GT(std::llabs(measure.GetModel().nError), 3 * kMs);
  std::vector<int64_t> readings;
  for (int64_t c = 3 * kSecond; c < 9 * kSecond; c += kSecond / 4) readings.push_back(c - kQ);
  std::vector<int64_t> live;
  for (const int64_t r : readings) live.push_back(measure.At(r));
  const auto keeps = [&](const CClockMeasure& m, const char* pszAfter) {
    for (size_t i = 0; i < readings.size(); ++i) EXPECT_EQ(live[i], m.At(readings[i])) << pszAfter << ", " << i;
  };
  measure.Follow(AnswerAt(9 * kSecond, 400, 200));
  keeps(measure, "a better line");
  ASSERT_TRUE(measure.ShareGlide(9 * kSecond + 100 * kMs - kQ, 400, 12 * kSecond - kQ));
  keeps(measure, "the glide shared");
  CZBBuffer buffer;
  measure.Write(buffer);
  buffer.Rewind();
  CClockMeasure read;
  ASSERT_TRUE(read.Read(buffer));
  keeps(read, "read back");
}

// A clock that moved keeps the line it had for what it made before: a reading of the old clock
// is put by the old line, one of the new clock by the new, and a reading neither can have made
// (later than now) by the new one, as any other.
TEST(ClockMeasureTest, AReadingIsPutByTheLineUnderWhichItCanHaveBeenMade) {
  CClockMeasure measure;
  ASSERT_TRUE(measure.AddSample(AnswerAt(kSecond, 300, 300), kSecond + 600));
  measure.Follow(AnswerAt(30 * kSecond, 300, 300));
  const int64_t nOldReading = 40 * kSecond - kQ;  // made at counter 40 s on the old clock
  // Switched off and on at counter 60 s: it reads 0 there.
  const int64_t nStep = -(60 * kSecond - kQ);
  const auto followed = measure.Follow(AnswerAt(62 * kSecond, 300, 300, 0, nStep));
  ASSERT_TRUE(followed.bMoved);
  measure.Restart(62 * kSecond + 600);
  ASSERT_TRUE(measure.AddSample(AnswerAt(62 * kSecond, 300, 300, 0, nStep), 62 * kSecond + 600));
  EXPECT_EQ(1u, measure.GetEarlierLineCount());
  const int64_t nNow = 70 * kSecond;
  bool bCurrent = true;
  const SClockModel* pLine = measure.LineFor(nOldReading, nNow, &bCurrent);
  ASSERT_NE(nullptr, pLine);
  EXPECT_FALSE(bCurrent);
  EXPECT_NEAR(static_cast<double>(nOldReading + pLine->At(nOldReading)), static_cast<double>(40 * kSecond), 1'000.0);
  const int64_t nNewReading = 65 * kSecond - kQ + nStep;
  pLine = measure.LineFor(nNewReading, nNow, &bCurrent);
  EXPECT_TRUE(bCurrent);
  EXPECT_NEAR(static_cast<double>(nNewReading + pLine->At(nNewReading)), static_cast<double>(65 * kSecond), 1'000.0);
  // A reading of the old clock is no reading of the new one (the new line lands it hours ahead):
  // it moves nothing of the new line.
  const int64_t nLatest = measure.GetLatestReading();
  measure.NoteReading(nOldReading, nNow);
  EXPECT_EQ(nLatest, measure.GetLatestReading());
}

// A clock whose crystal is broken (1,500 ppm off and more, beyond what any sound one runs at) is
// said to be so once its answers over 20 s prove it, and is measured at its own rate from then on:
// its answers no longer leave its line, neither as a move nor as a rate that wandered. Before they
// prove it, asked every few seconds, they lie on one line at rates no sound clock has: no move
// either.
struct SBrokenClock {
  const char* pszName;
  double dPpm;
  int64_t nEvery;     // an answer every so often
  int64_t nLinkMost;  // each way of the link takes 0.3 ms to this
};
void PrintTo(const SBrokenClock& c, std::ostream* os) { *os << c.pszName; }
class BrokenClockMeasureTest : public ::testing::TestWithParam<SBrokenClock> {};

TEST_P(BrokenClockMeasureTest, IsMeasuredAtItsOwnRateWithoutAMove) {
  const SBrokenClock& c = GetParam();
  std::mt19937 random(7);
  std::uniform_int_distribution<int64_t> way(300, c.nLinkMost);
  CClockMeasure measure;
  ASSERT_TRUE(measure.AddSample(AnswerAt(kSecond, 300, 300, c.dPpm), kSecond + 600));
  size_t nBroken = 0, nMoved = 0;
  for (int64_t t = kSecond + c.nEvery; t <= 600 * kSecond; t += c.nEvery) {
    const int64_t nUp = way(random), nDown = way(random);
    const auto followed = measure.Follow(AnswerAt(t, nUp, nDown, c.dPpm));
    nBroken += followed.bBroken;
    nMoved += followed.bMoved;
    if (followed.bMoved) {
      measure.Restart(t);
      measure.AddSample(AnswerAt(t, nUp, nDown, c.dPpm), t + nUp + nDown);
    }
  }
  EXPECT_EQ(1u, nBroken);
  EXPECT_EQ(0u, nMoved);
  EXPECT_TRUE(measure.IsBroken());
  EXPECT_NEAR(measure.GetRate(), -c.dPpm * 1e-6, 20e-6);
  const int64_t nReading = 600 * kSecond - kQ + static_cast<int64_t>(600 * kSecond * c.dPpm * 1e-6);
  EXPECT_NEAR(static_cast<double>(nReading + measure.At(nReading)), static_cast<double>(600 * kSecond),
              2'000.0 + static_cast<double>(c.nLinkMost));
}

INSTANTIATE_TEST_SUITE_P(ClockMeasure, BrokenClockMeasureTest,
                         ::testing::Values(SBrokenClock{"Fast1500Every10s", 1500, 10 * kSecond, 300},
                                           SBrokenClock{"Slow1500Every10s", -1500, 10 * kSecond, 300},
                                           SBrokenClock{"Fast3000Every2s", 3000, 2 * kSecond, 300},
                                           SBrokenClock{"Slow1500Every10sOnAJitteryLink", -1500, 10 * kSecond,
                                                        30 * kMs}),
                         [](const ::testing::TestParamInfo<SBrokenClock>& info) {
                           return std::string(info.param.pszName);
                         });

// A clock running fast glides 15 ms onto a better line while its rate is refitted every second
// by a few ppm either way (each refit taken in from where passings stand, as a better line is):
// passings made within a true second of each other, each put by the line as it stood when made,
// are moved apart by no more than a millisecond, up to as fast as a sound clock may run.
TEST(ClockMeasureTest, AGlideWhileTheRateIsRefittedMovesPassingsWithinASecondByAMillisecondAtMost) {
  for (const double dPpm : {500.0, 1000.0}) {
    const double dRate = -dPpm * 1e-6 / (1 + dPpm * 1e-6);  // q falls as the fast clock gains
    SClockModel model;
    model.nReference = -kQ;
    model.nOffset = kQ;
    model.dRate = dRate;
    model.nError = 15 * kMs;
    model.nErrorFrom = -kQ;
    struct SPassing {
      int64_t nTrue;
      int64_t nStored;
    };
    std::vector<SPassing> passings;
    int64_t nLargest = 0;
    for (int64_t c = 10 * kMs; c <= 20 * kSecond; c += 10 * kMs) {
      const int64_t nReading = c - kQ + static_cast<int64_t>(std::llround(static_cast<double>(c) * dPpm * 1e-6));
      if (c % kSecond == 0) {
        SClockModel refit = model;
        refit.nReference = nReading;
        refit.nOffset = model.LineAt(nReading);
        refit.dRate = dRate + ((c / kSecond) % 2 == 0 ? 4e-6 : -4e-6);
        refit.nError = model.At(nReading) - refit.LineAt(nReading);
        refit.nErrorFrom = nReading;
        model = refit;
      }
      if (c == 10 * kSecond) EXPECT_NE(model.At(nReading), model.LineAt(nReading)) << "still gliding " << dPpm;
      passings.push_back({c, nReading + model.At(nReading)});
      for (auto it = passings.rbegin() + 1; it != passings.rend() && c - it->nTrue <= kSecond; ++it)
        nLargest = std::max<int64_t>(nLargest, std::llabs((passings.back().nStored - it->nStored) - (c - it->nTrue)));
    }
    EXPECT_LE(nLargest, CClockMeasure::kSlewPerSecond) << dPpm << " " << nLargest;
  }
}

// A decoder's clock followed as the decoder list asks it: again at once while its offset waits
// or is being narrowed, while its rate is not told every 2 s (180 times) and every 10 s after,
// every 10 s while its link jitters, at every minute's synchronisation and, on a link that
// reconnects, at every reconnect. Each way of the link takes anything within its span, drawn
// evenly. The figure: how far the passings made from the third minute to the thirteenth are put
// from their true counter, at most.
struct SJitteryLink {
  const char* pszName;
  double dPpm;
  int64_t nUpLeast, nUpMost, nDownLeast, nDownMost;
  int64_t nReconnectEvery;  // 0: never
};

// As the decoder list asks a decoder whose rate is not told yet.
constexpr int64_t kRateAskAfter = 2 * kSecond;
constexpr uint32_t kRateAsks = 180;
constexpr int64_t kRateAskLater = 10 * kSecond;

struct SFollowedRun {
  int64_t nLargest = 0;
  size_t nMoved = 0;
};

SFollowedRun FollowOverALink(const SJitteryLink& link, uint64_t nSeed) {
  std::mt19937_64 random(nSeed);
  const auto draw = [&random](int64_t nLeast, int64_t nMost) {
    return std::uniform_int_distribution<int64_t>(nLeast, nMost)(random);
  };
  const auto readingAt = [&link](int64_t c) {
    return c - kQ + static_cast<int64_t>(std::llround(static_cast<double>(c) * link.dPpm * 1e-6));
  };
  CClockMeasure measure;
  measure.SetRatePrior(std::vector<double>{0.0});  // a prompt time base beside it
  SFollowedRun run;
  constexpr int64_t kEnd = 13 * 60 * kSecond;
  int64_t nAsk = kSecond, nNextSync = 60 * kSecond, nNextReconnect = link.nReconnectEvery;
  int64_t nRateAsk = kNoTime;
  uint32_t nRateAsked = 0;
  int64_t nPassing = kSecond / 2;
  while (nAsk < kEnd) {
    // Passings made while the request is out.
    const int64_t nUp = draw(link.nUpLeast, link.nUpMost), nDown = draw(link.nDownLeast, link.nDownMost);
    const int64_t nBack = nAsk + nUp + nDown;
    for (; nPassing < nBack; nPassing += kSecond / 2) {
      const int64_t nReading = readingAt(nPassing);
      if (!measure.HasOffset()) {
        measure.TakeSamplesIfDue(nPassing);
        continue;
      }
      measure.NoteReading(nReading, nPassing + link.nUpMost);
      if (nPassing >= 3 * 60 * kSecond)
        run.nLargest = std::max<int64_t>(run.nLargest, std::llabs(nReading + measure.At(nReading) - nPassing));
    }
    const CClockMeasure::SAnswer answer{nAsk - readingAt(nAsk + nUp), nUp + nDown, readingAt(nAsk + nUp)};
    measure.NoteRoundTrip(answer.nRoundTrip);
    bool bAgain = false;
    if (!measure.HasOffset()) {
      bAgain = !measure.AddSample(answer, nBack);
    } else {
      const CClockMeasure::SFollowed followed = measure.Follow(answer);
      if (followed.bMoved) {
        ++run.nMoved;
        measure.Restart(nBack);
        nRateAsked = 0;
        bAgain = !measure.AddSample(answer, nBack);
      }
    }
    if (measure.HasOffset() && measure.TakeNarrowingRequest()) bAgain = true;
    if (measure.HasOffset() && !measure.IsRateKnown()) {
      nRateAsk = nBack + (nRateAsked < kRateAsks ? kRateAskAfter : kRateAskLater);
    } else if (measure.HasOffset() && measure.IsJittery()) {
      nRateAsk = nBack + kRateAskLater;
    } else {
      nRateAsk = kNoTime;
    }
    if (bAgain) {
      nAsk = nBack;
      continue;
    }
    int64_t nNext = nNextSync;
    if (nRateAsk != kNoTime && nRateAsk < nNext) nNext = nRateAsk;
    if (link.nReconnectEvery > 0) {
      while (nNextReconnect <= nBack) nNextReconnect += link.nReconnectEvery;
      nNext = std::min(nNext, nNextReconnect);
    }
    if (nNext == nRateAsk) ++nRateAsked;
    while (nNextSync <= nNext) nNextSync += 60 * kSecond;
    nAsk = nNext;
  }
  return run;
}

class JitteryLinkRateTest : public ::testing::TestWithParam<SJitteryLink> {};

void PrintTo(const SJitteryLink& link, std::ostream* pOut) { *pOut << link.pszName; }

// The quickest answers over minutes tell the rate however slow the others come: a decoder a
// hundred or three hundred ppm off the others' rate, on a link whose ways jitter by a hundred
// milliseconds, is put from the third minute on within 10 ms of its true time, as one on the
// others' rate over the same link is, not drifting at its own rate away from what its answers
// allow (held to the others' rate, 40 to 100 ms off; drawn through the middles of the quickest
// answers, up to 25 ms); and its clock is never taken for one that moved.
TEST_P(JitteryLinkRateTest, TheQuickestAnswersTellTheRate) {
  const SJitteryLink& link = GetParam();
  for (const uint64_t nSeed : {1u, 2u, 3u, 4u, 5u}) {
    const SFollowedRun run = FollowOverALink(link, nSeed);
    EXPECT_LE(run.nLargest, 10 * kMs) << link.pszName << " seed " << nSeed << ": " << run.nLargest << " us";
    EXPECT_EQ(0u, run.nMoved) << link.pszName << " seed " << nSeed;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Decoders, JitteryLinkRateTest,
    ::testing::Values(SJitteryLink{"OnTheOthersRateBothWays", 0, 10 * kMs, 120 * kMs, 10 * kMs, 120 * kMs, 0},
                      SJitteryLink{"Slow300BothWays", -300, 10 * kMs, 120 * kMs, 10 * kMs, 120 * kMs, 0},
                      SJitteryLink{"Slow100BothWays", -100, 10 * kMs, 120 * kMs, 10 * kMs, 120 * kMs, 0},
                      SJitteryLink{"Fast100BothWays", 100, 10 * kMs, 120 * kMs, 10 * kMs, 120 * kMs, 0},
                      SJitteryLink{"Fast300BothWays", 300, 10 * kMs, 120 * kMs, 10 * kMs, 120 * kMs, 0},
                      SJitteryLink{"Slow300TowardsTheDecoder", -300, 10 * kMs, 120 * kMs, 10 * kMs, 10 * kMs, 0},
                      SJitteryLink{"Fast300TowardsTheDecoder", 300, 10 * kMs, 120 * kMs, 10 * kMs, 10 * kMs, 0},
                      SJitteryLink{"Slow300Reconnecting", -300, 10 * kMs, 120 * kMs, 10 * kMs, 120 * kMs, 10 * kSecond},
                      SJitteryLink{"Fast300Reconnecting", 300, 10 * kMs, 120 * kMs, 10 * kMs, 120 * kMs, 10 * kSecond}),
    [](const ::testing::TestParamInfo<SJitteryLink>& info) { return std::string(info.param.pszName); });

}  // namespace

namespace {

// A spare unit swapped in under the same id (a +200 ppm unit replaced by a -100 ppm one 40 ms
// off), asked as the decoder list asks: every 2 s while its rate is not told, else at each
// minute's synchronisation. The move is seen once; the rate kept from the old unit is only where
// the new one's answers start from: they show its own rate, and its passings made from its first
// answer on stay within a few milliseconds, with no second move. Held within 20 ppm of the old
// rate (and taken for told), it was 9 ms off at the next synchronisation, a second move.
TEST(ClockMeasureTest, ASpareSwappedInShowsItsOwnRate) {
  constexpr int64_t kSwap = 330 * kSecond, kEnd = kSwap + 10 * 60 * kSecond;
  const auto answerAt = [](int64_t c) {
    if (c < kSwap) return AnswerAt(c, 300, 300, 200);
    return AnswerAt(c, 300, 300, -100, static_cast<int64_t>(std::llround(kSwap * 300e-6)) + 40 * kMs);
  };
  CClockMeasure measure;
  ASSERT_TRUE(measure.AddSample(answerAt(kSecond), kSecond + 600));
  size_t nMoved = 0;
  int64_t nLargest = 0, nLast = kSecond, nSync = 60 * kSecond;
  for (int64_t c = 10 * kSecond; c <= kEnd;) {
    const CClockMeasure::SAnswer answer = answerAt(c);
    // Passings of the new unit made since its first answer.
    if (nLast > kSwap)
      for (int64_t t = std::max(nLast, kSwap) + kSecond / 2; t < c; t += kSecond / 2) {
        const int64_t nReading = answerAt(t - 300).nReading;
        nLargest = std::max<int64_t>(nLargest, std::llabs(nReading + measure.At(nReading) - t));
      }
    if (!measure.HasOffset()) {
      measure.AddSample(answer, c + 600);
    } else if (measure.Follow(answer).bMoved) {
      ++nMoved;
      measure.Restart(c + 600);
      measure.AddSample(answer, c + 600);
    }
    ASSERT_TRUE(measure.HasOffset()) << c;
    nLast = c;
    while (nSync <= c) nSync += 60 * kSecond;
    c = measure.IsRateKnown() ? nSync : std::min(nSync, c + 2 * kSecond);
    // The swap is seen at the first answer after it.
    if (nLast < kSwap && c > kSwap) c = kSwap + kSecond;
  }
  EXPECT_EQ(1u, nMoved);
  EXPECT_LE(nLargest, 5 * kMs);
  EXPECT_NEAR(measure.GetRate() * 1e6, 100.0, 10.0);
}

}  // namespace
