// The time scale on its own: the time base's measure and another decoder's, as the measures hand
// them over, and where each one's passings land.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <vector>

#include "decoders/state/ClockMeasure.h"
#include "decoders/state/TimeScale.h"
#include "DecoderHostStub.h"

namespace {

constexpr int64_t kMs = 1'000;
constexpr int64_t kSecond = 1'000'000;

SClockModel Line(int64_t nReference, int64_t nOffset, double dRate) {
  SClockModel m;
  m.nReference = nReference;
  m.nOffset = nOffset;
  m.dRate = dRate;
  return m;
}

// A better line taken in as the measure hands it over: passings get what the line before gave
// them at nAt, moving onto the new one.
SClockModel Better(const SClockModel& was, SClockModel line, int64_t nAt) {
  line.nError = was.At(nAt) - line.LineAt(nAt);
  line.nErrorFrom = nAt;
  return line;
}

// Where a passing of a decoder measured by m, made at reading r, lands on the scale.
int64_t Lands(const CTimeScale& scale, const SClockModel& m, int64_t r) {
  const int64_t nCounter = r + m.At(r);
  return nCounter + scale.At(nCounter);
}

struct SSeries {
  int64_t nLargestStep = 0;  // the largest change of stored less reading within a second
  int64_t nLast = 0;         // stored less reading at the last passing
};
// Passings of the decoder every 25 ms of its clock from reading r0 on for nSeconds.
SSeries Passings(const CTimeScale& scale, const SClockModel& m, int64_t r0, int64_t nSeconds) {
  SSeries s;
  int64_t nFirstInSecond = Lands(scale, m, r0) - r0;
  int64_t nSecondFrom = r0;
  int64_t nLow = nFirstInSecond, nHigh = nFirstInSecond;
  for (int64_t r = r0; r <= r0 + nSeconds * kSecond; r += 25 * kMs) {
    const int64_t n = Lands(scale, m, r) - r;
    if (r - nSecondFrom >= kSecond) {
      nSecondFrom = r;
      nLow = nHigh = n;
    }
    nLow = std::min(nLow, n);
    nHigh = std::max(nHigh, n);
    s.nLargestStep = std::max(s.nLargestStep, nHigh - nLow);
    s.nLast = n;
  }
  return s;
}

// A better measure of the time base that pivots its line (a millisecond earlier where the line
// before was answered, a millisecond later now, at a rate 33 ppm apart) while the other decoder's
// own better line moves its passings a millisecond: each glide alone is a millisecond a second,
// the scale's two parts (the time base's constant and its own line) glide in opposite directions,
// and before they shared what passings may move by, the other decoder's passings moved 3 ms in a
// second; each own line at the full millisecond beside the scale's motion, 1.1 ms. Each one's
// passings still reach where the better measures put them.
TEST(TimeScaleTest, ABetterMeasureOfTheTimeBaseAndADecodersOwnMoveNoPassingsMoreThanAMillisecondASecond) {
  statetest::CFakeClock clock;
  CTimeScale scale(clock);
  constexpr int64_t kNow = 60 * kSecond;
  const SClockModel base = Line(0, 1 * kSecond, 0);
  const SClockModel other = Line(0, 1 * kSecond, 0);
  scale.Follow(1, base, base.At(0), true);
  const int64_t nConstant = scale.GetConstant();

  const double dPivot = 2.0 * kMs / kNow;
  const SClockModel baseBetter = Better(base, Line(kNow, base.nOffset + 1 * kMs, dPivot), kNow);
  const SClockModel otherBetter = Better(other, Line(kNow, other.nOffset - 1 * kMs, 0), kNow);
  ASSERT_EQ(baseBetter.LineAt(0), base.LineAt(0) - 1 * kMs);
  const int64_t nCounter = kNow + base.At(kNow);
  const int64_t nBaseBefore = Lands(scale, base, kNow) - kNow;
  const int64_t nOtherBefore = Lands(scale, other, kNow) - kNow;
  scale.Follow(1, baseBetter, nCounter, false);
  // Each one's own better line takes in what the scale's own motion leaves of a millisecond a
  // second while it lasts, as the decoder list hands it over; the time base's goes back to the
  // scale.
  int64_t nScaleEnd = 0;
  const int64_t nScaleRate = scale.GlideRate(nCounter, nScaleEnd);
  ASSERT_EQ(nScaleRate, CClockMeasure::kScaleSlewPerSecond);
  ASSERT_GT(nScaleEnd, nCounter);
  SClockModel baseShared = baseBetter, otherShared = otherBetter;
  const int64_t nOwn = CClockMeasure::kSlewPerSecond - nScaleRate;
  ASSERT_TRUE(baseShared.ShareGlide(kNow, nOwn, kNow + (nScaleEnd - nCounter)));
  ASSERT_TRUE(otherShared.ShareGlide(kNow, nOwn, kNow + (nScaleEnd - nCounter)));
  scale.Follow(1, baseShared, nCounter, false);

  // Nothing steps where the better measures came in.
  EXPECT_EQ(nBaseBefore, Lands(scale, baseShared, kNow) - kNow);
  EXPECT_EQ(nOtherBefore, Lands(scale, otherShared, kNow) - kNow);
  // What the better rate moves in a second itself (33 ppm) is drift, not a glide.
  const int64_t kDrift = 40;
  const SSeries otherSeries = Passings(scale, otherShared, kNow, 40);
  const SSeries baseSeries = Passings(scale, baseShared, kNow, 40);
  EXPECT_LE(otherSeries.nLargestStep, CClockMeasure::kSlewPerSecond + kDrift);
  EXPECT_LE(baseSeries.nLargestStep, CClockMeasure::kSlewPerSecond + kDrift);
  // Taken in: the time base's passings land at their reading plus the constant less what the
  // better measure put its clock earlier where the line before was answered, the other
  // decoder's by its better line on the scale as its time base's better line makes it.
  const int64_t nEnd = kNow + 40 * kSecond;
  EXPECT_EQ(baseSeries.nLast, nConstant - 1 * kMs);
  const int64_t nOtherCounter = nEnd + otherShared.LineAt(nEnd);
  EXPECT_NEAR(otherSeries.nLast, otherShared.LineAt(nEnd) + nConstant - 1 * kMs - baseShared.LineAt(baseShared.ReadingAt(nOtherCounter)), 1);
}

}  // namespace

// A time base alone on its scale, each better measure taken at once, as its narrowing answers
// come in while it sends its memory: the scale's glide changes at each answer, and once as it
// comes to share the millisecond with another decoder's own line. A passing lands the same
// whether it came before such a change or after it, fetched from memory: those made long before
// every answer, and those made within a glide.
TEST(TimeScaleTest, APassingLandsAsItDidLiveWhateverLaterMeasuresChangeOfTheGlide) {
  statetest::CFakeClock clock;
  CTimeScale scale(clock);
  SClockModel line = Line(0, 1 * kSecond, 0);
  int64_t nReading = 100 * kSecond;
  scale.Follow(1, line, nReading + line.At(nReading), true);
  // Readings passings were made at: long before every answer, then around each one.
  std::vector<int64_t> readings = {0, 10 * kSecond, nReading - 1};
  const auto landsAlike = [&](const char* strWhat, const std::function<void()>& change) {
    std::vector<int64_t> before;
    for (int64_t r : readings) before.push_back(Lands(scale, line, r));
    change();
    // The better line moves the counter a passing was made at by under a millisecond, which a
    // glide of a millisecond a second turns into a microsecond at most.
    for (size_t i = 0; i < readings.size(); ++i)
      EXPECT_NEAR(Lands(scale, line, readings[i]), before[i], 1) << strWhat << ", reading " << readings[i];
  };

  struct SAnswer {
    int64_t nAfter;   // since the answer before, on the decoder's clock
    int64_t nBetter;  // what the line moved by there
    double dRate;
  };
  // Sub-millisecond refinements a fraction of a second apart, the way of a narrowing run.
  const SAnswer answers[] = {{50 * kMs, 700, 0},  {80 * kMs, -400, 1e-6},  {120 * kMs, 900, 2e-6},
                             {30 * kMs, -650, 0}, {400 * kMs, 300, -1e-6}, {2 * kSecond, -200, 0}};
  for (const SAnswer& a : answers) {
    nReading += a.nAfter;
    landsAlike("a better measure", [&] {
      const SClockModel better = Line(nReading, line.LineAt(nReading) + a.nBetter, a.dRate);
      scale.Follow(1, better, nReading + better.At(nReading), false, true);
      line = better;
    });
    readings.push_back(nReading - 5 * kMs);
    readings.push_back(nReading + 20 * kMs);
    if (&a == &answers[3]) {
      landsAlike("the glide shared", [&] { ASSERT_TRUE(scale.SlowGlide(nReading + line.At(nReading) + 30 * kMs)); });
      readings.push_back(nReading + 60 * kMs);
    }
  }
  EXPECT_GT(scale.GetEarlierGlideCount(), 0u);
}
