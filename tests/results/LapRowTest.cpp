// Lap rows: competitor laps by the run's rules, flag and photocell laps, slots, and laps built
// from the real decoder capture.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <vector>

#include "model/BaseCompetitor.h"
#include "results/LapRow.h"
#include "results/ResultTime.h"
#include "results/SectionResult.h"
#include "results/TheMatrix.h"
#include "tests/foundation/P3TestSupport.h"
#include "tests/results/ResultsTestSupport.h"

using resultstest::CTestRun;
using resultstest::kSecond;
using resultstest::MakePassing;

namespace {

constexpr int64_t kT = 36000 * kSecond;  // 10:00:00
// Lies 300 s before kT, so a lap passing at kT with no corrections has an elapsed time of 300 s.
constexpr int64_t kRefTime = kT - 300 * kSecond;
// The flag state sits in three bits from bit 16 of the flags word and the special flag in three
// bits from bit 19. They combine by OR: kStarted | kFinishFlag is 0x110000.
constexpr uint32_t kStarted = 1u << 16;
constexpr uint32_t kRed = 4u << 16;
constexpr uint32_t kFinishFlag = 2u << 19;
constexpr int32_t kCategory = 7;
constexpr uint16_t kNoSpecial = 0;

// One competitor's lap: the previous lap (when nPrevFlags is not kNone), the passing, the
// run's rules and the category's finish rule, and what the lap must become.
constexpr uint32_t kNone = 0xFFFFFFFF;

// Fields are filled by position in kLapCases, so adding or moving one means changing each row
// there.
struct SLapCase {
  const char* pszName;
  // previous lap: flags word, passing time offset from kT, driver, lap number, special flag
  uint32_t nPrevFlags;
  // Puts the previous passing at kT - nPrevBefore with elapsed time kElapsed - nPrevBefore. With
  // 30 s that is 270 s elapsed and an expected lap time of 30 s. Unused when nPrevFlags is kNone.
  int64_t nPrevBefore;
  uint8_t nPrevDriver;
  uint16_t nPrevLap;
  // passing: bits, calculated bits, driver; flags in force
  uint8_t nBits;
  // Lands one byte up in the flags word: 0x08 here, the pit case, is expected as 0x800.
  uint8_t nCalculated;
  // A value other than nPrevDriver must raise 0x400000 in the flags word; the lap still counts as
  // usual.
  uint8_t nDriver;
  uint32_t nInForce;
  // run flags, minimum lap time; category finish method, distance, race time
  uint16_t nRunFlags;
  // The limit is exclusive: a 30 s lap is short against 40 s, which sets bit 2 of value and leaves
  // state 5, but not against exactly 30 s. A short lap still raises the lap number. kNoTime sets
  // no minimum.
  int64_t nMinimumLap;
  uint8_t nFinish;
  // The finish falls on the lap whose new number reaches the distance: after lap 3, a distance of
  // 4 finishes this lap and a distance of 5 does not.
  uint16_t nDistance;
  // Must be exceeded, not just reached: elapsed 300 s finishes against a race time one unit
  // shorter, but not against exactly 300 s.
  int64_t nRaceTime;
  // expected: flags word, lap state, lap number, lap time, elapsed time (with the reference
  // lap at kRefTime, elapsed 0, timed), special flag
  uint32_t nFlags;
  // In the table 7 is an ordinary counted lap and 5 a counted one with a reservation, such as a
  // first lap, a short lap, a pit lap or a lap counted under red. 0 marks a passing that does not
  // count.
  uint32_t nState;
  // A passing that does not count repeats the previous lap's number.
  uint16_t nLap;
  int64_t nLapTime;
  // When a passing after a previous lap does not count, this stays at the previous lap's value:
  // 300 s - 30 s = 270 s, although the lap time is still the full 30 s.
  int64_t nElapsed;
};

constexpr int64_t S = kSecond;
constexpr int64_t kElapsed = kT - kRefTime;
// On its own this numbers the first lap 1 once the run has started. Together with kFromGreen the
// first lap stays 0, as it does with neither flag.
constexpr uint16_t kCountFirst = CBaseRun::kFlagCountFirstLap;
constexpr uint16_t kFromGreen = CBaseRun::kFlagCountFromGreen;
constexpr uint16_t kStaggered = CBaseRun::kFlagStartStaggered;
// Under red this does not make a competitor's lap count; it also sets the ignored bit. kLapsRed
// does count the lap, unless the passing itself is ignored. For flag laps either one is enough to
// give a red flag state 4.
constexpr uint16_t kTimeRed = CBaseRun::kFlagCountTimeRed;
constexpr uint16_t kLapsRed = CBaseRun::kFlagCountLapsRed;
// Suppresses the finish flag that a staggered start would otherwise give on reaching the distance.
constexpr uint16_t kNoAuto = CLapRow::kRunFlagNoAutoFinish;

// Times of previous laps whose passing precedes this one by nPrevBefore; the prior lap's
// elapsed time is kElapsed - nPrevBefore.
const SLapCase kLapCases[] = {
    // name                                   prev flags  before  drv lap  bits calc drv in-force   run flags  min  fin dist race  | flags  state lap lap time  elapsed
    {"first lap, no count-first", kNone, 0, 0, 0, 0, 0, 0, kStarted, 0, kNoTime, 0, 0, kNoTime,
     kStarted, 5, 0, kNoTime, kElapsed},
    {"first lap, count-first 2", kNone, 0, 0, 0, 0, 0, 0, kStarted, kCountFirst, kNoTime, 0, 0, kNoTime,
     kStarted, 5, 1, kNoTime, kElapsed},
    {"first lap, count-first 2 before the start", kNone, 0, 0, 0, 0, 0, 0, 0, kCountFirst, kNoTime, 0, 0, kNoTime,
     0, 0, 0, kNoTime, kNoTime},
    {"first lap, count-first 3", kNone, 0, 0, 0, 0, 0, 0, kStarted, kCountFirst | kFromGreen, kNoTime, 0, 0,
     kNoTime, kStarted, 5, 0, kNoTime, kElapsed},
    {"a lap", kStarted, 30 * S, 0, 3, 0, 0, 0, kStarted, 0, kNoTime, 0, 0, kNoTime,
     kStarted, 7, 4, 30 * S, kElapsed},
    {"shorter than the minimum lap time", kStarted, 30 * S, 0, 3, 0, 0, 0, kStarted, 0, 40 * S, 0, 0, kNoTime,
     kStarted | 2, 5, 4, 30 * S, kElapsed},
    {"exactly the minimum lap time", kStarted, 30 * S, 0, 3, 0, 0, 0, kStarted, 0, 30 * S, 0, 0, kNoTime,
     kStarted, 7, 4, 30 * S, kElapsed},
    {"lap time 0", kStarted, 0, 0, 3, 0, 0, 0, kStarted, 0, kNoTime, 0, 0, kNoTime,
     kStarted, 7, 4, 0, kElapsed},
    {"driver change", kStarted, 30 * S, 0, 3, 0, 0, 1, kStarted, 0, kNoTime, 0, 0, kNoTime,
     kStarted | 0x400000, 7, 4, 30 * S, kElapsed},
    {"in the pit", kStarted, 30 * S, 0, 3, 0, 0x08, 0, kStarted, 0, kNoTime, 0, 0, kNoTime,
     kStarted | 0x800, 5, 4, 30 * S, kElapsed},
    {"ignored passing", kStarted, 30 * S, 0, 3, 1, 0, 0, kStarted, 0, kNoTime, 0, 0, kNoTime,
     kStarted | 1, 0, 3, 30 * S, kElapsed - 30 * S},
    {"previous lap before the start", 0, 30 * S, 0, 0, 0, 0, 0, kStarted, 0, kNoTime, 0, 0, kNoTime,
     kStarted, 5, 0, 30 * S, kElapsed},
    {"previous lap before the start, count-first 2", 0, 30 * S, 0, 0, 0, 0, 0, kStarted, kCountFirst, kNoTime, 0, 0,
     kNoTime, kStarted, 5, 1, 30 * S, kElapsed},
    {"second finish crossing", kStarted | kFinishFlag, 30 * S, 0, 3, 0, 0, 0, kStarted | kFinishFlag, 0, kNoTime, 0,
     0, kNoTime, kStarted | 3u << 19, 0, 3, 30 * S, kElapsed - 30 * S},
    {"individual on laps: a lap after the finish", kStarted | kFinishFlag, 30 * S, 0, 3, 0, 0, 0, kStarted, 0,
     kNoTime, 5, 10, kNoTime, kStarted | 3u << 19, 0, 3, 30 * S, kElapsed - 30 * S},
    {"individual on laps: the distance reached", kStarted, 30 * S, 0, 3, 0, 0, 0, kStarted, 0, kNoTime, 5, 4,
     kNoTime, kStarted | kFinishFlag, 7, 4, 30 * S, kElapsed},
    {"individual on laps: short of the distance", kStarted, 30 * S, 0, 3, 0, 0, 0, kStarted, 0, kNoTime, 5, 5,
     kNoTime, kStarted, 7, 4, 30 * S, kElapsed},
    {"individual on time: past the race time", kStarted, 30 * S, 0, 3, 0, 0, 0, kStarted, 0, kNoTime, 6, 0,
     kElapsed - 1, kStarted | kFinishFlag, 7, 4, 30 * S, kElapsed},
    {"individual on time: at the race time", kStarted, 30 * S, 0, 3, 0, 0, 0, kStarted, 0, kNoTime, 6, 0, kElapsed,
     kStarted, 7, 4, 30 * S, kElapsed},
    {"staggered start reaches the distance", kStarted, 30 * S, 0, 3, 0, 0, 0, kStarted, kStaggered, kNoTime, 2, 4,
     kNoTime, kStarted | kFinishFlag, 7, 4, 30 * S, kElapsed},
    {"staggered start without automatic finish", kStarted, 30 * S, 0, 3, 0, 0, 0, kStarted, kStaggered | kNoAuto,
     kNoTime, 2, 4, kNoTime, kStarted, 7, 4, 30 * S, kElapsed},
    {"red flag", kStarted, 30 * S, 0, 3, 0, 0, 0, kRed, 0, kNoTime, 0, 0, kNoTime,
     kRed, 0, 3, 30 * S, kElapsed - 30 * S},
    {"red flag, count time in red", kStarted, 30 * S, 0, 3, 0, 0, 0, kRed, kTimeRed, kNoTime, 0, 0, kNoTime,
     kRed | 1, 0, 3, 30 * S, kElapsed - 30 * S},
    {"red flag, count laps in red", kStarted, 30 * S, 0, 3, 0, 0, 0, kRed, kLapsRed, kNoTime, 0, 0, kNoTime,
     kRed, 5, 4, 30 * S, kElapsed},
    {"red flag, count laps in red, ignored passing", kStarted, 30 * S, 0, 3, 1, 0, 0, kRed, kLapsRed, kNoTime, 0, 0,
     kNoTime, kRed | 1, 0, 3, 30 * S, kElapsed - 30 * S},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// SLapCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const SLapCase& c, std::ostream* os) { *os << c.pszName; }

class LapRowCases : public ::testing::TestWithParam<SLapCase> {};

// Runs one table row: sets up the run, category and competitor, builds a reference lap and, if the
// row has one, a previous lap, then passes both to BuildFromPassing and compares the result.
TEST_P(LapRowCases, BuildsTheLap) {
  const SLapCase& c = GetParam();
  CTestRun run;
  run.track.SetLength(0.25);
  run.SetFlags(c.nRunFlags);
  run.SetMinimumLapTime(c.nMinimumLap);
  // The same category number goes to the competitor below, which ties the lap to this finish rule.
  run.AddCategory(kCategory, c.nFinish, c.nDistance, c.nRaceTime);
  CBaseCompetitor competitor;
  competitor.SetId(11);
  competitor.SetCategory(kCategory);
  CTheMatrix matrix;
  matrix.SetDefaults();

  // The reference lap has elapsed time 0, so the expected elapsed time is simply the distance
  // between the two passing times.
  CLapRow ref(nullptr, &run, &matrix, &competitor);
  ref.SetPassingTime(kRefTime);
  ref.SetElapsedTime(0);
  ref.SetLapState(CLapRow::kStateTimed);

  // Stays null when the row has no previous lap, which is how BuildFromPassing is told of a first
  // lap.
  std::unique_ptr<CLapRow> pPrev;
  if (c.nPrevFlags != kNone) {
    pPrev = std::make_unique<CLapRow>(nullptr, &run, &matrix, &competitor);
    pPrev->SetFlags(c.nPrevFlags);
    pPrev->SetPassingTime(kT - c.nPrevBefore);
    pPrev->SetDriver(c.nPrevDriver);
    pPrev->SetLapNumber(c.nPrevLap);
    pPrev->SetElapsedTime(kElapsed - c.nPrevBefore);
  }
  auto pPassing = MakePassing(5, kT, c.nBits, c.nCalculated, c.nDriver);
  CLapRow lap(nullptr, &run, &matrix, &competitor);
  lap.BuildFromPassing(*pPassing, pPrev.get(), c.nInForce, &ref);

  // The value is also printed in hex, where the separate bit groups are easier to read than in the
  // decimal output of the comparison.
  EXPECT_EQ(lap.GetFlags(), c.nFlags) << std::hex << lap.GetFlags();
  EXPECT_EQ(lap.GetLapState(), c.nState);
  EXPECT_EQ(lap.GetLapNumber(), c.nLap);
  EXPECT_EQ(lap.GetLapTime(), c.nLapTime);
  EXPECT_EQ(lap.GetElapsedTime(), c.nElapsed);
  // Speed is track length per hour with times in microseconds: 30 s over 0.25 gives 30. A lap time
  // that is missing or 0 must give speed 0 rather than a division by zero.
  if (HasTime(c.nLapTime) && c.nLapTime != 0)
    EXPECT_DOUBLE_EQ(lap.GetSpeed(), 0.25 / (static_cast<double>(c.nLapTime) / 3600000000.0));
  else
    EXPECT_EQ(lap.GetSpeed(), 0.0);
  // The passing's values are carried whatever the rules.
  EXPECT_EQ(lap.GetCompetitorId(), 11);
  EXPECT_EQ(lap.GetCategoryId(), kCategory);
  EXPECT_EQ(lap.GetPassingId(), 5);
  EXPECT_EQ(lap.GetPassingTime(), kT);
  EXPECT_EQ(lap.GetTransponder(), 1005u);
}

INSTANTIATE_TEST_SUITE_P(Table, LapRowCases, ::testing::ValuesIn(kLapCases),
                         [](const ::testing::TestParamInfo<SLapCase>& info) {
                           std::string name = info.param.pszName;
                           // GoogleTest accepts only letters, digits and underscores here, and
                           // names must be unique, so two rows may not differ in punctuation
                           // alone. "first lap, no count-first" becomes
                           // "first_lap__no_count_first".
                           for (char& ch : name)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

// Shared set-up for the single tests. The laps are given pointers to these members, so the fixture
// is declared before them and outlives them.
struct SRunFixture {
  SRunFixture() {
    run.track.SetLength(0.4);
    matrix.SetDefaults();
    competitor.SetId(3);
  }
  CTestRun run;
  CTheMatrix matrix;
  CBaseCompetitor competitor;
};

// Elapsed time is the difference of the passing times, less the reference's offset, plus the
// passing's own correction: 300 s - 0.1 s - 0.25 s = 299.65 s.
TEST(LapRow, ANegativeTimeCorrectionMovesTheElapsedTimeEarlier) {
  SRunFixture f;
  CLapRow ref(nullptr, &f.run, &f.matrix, &f.competitor);
  ref.SetPassingTime(kRefTime);
  ref.SetElapsedTime(0);
  ref.SetTimeOffset(100000);  // the reference's own correction is taken out
  auto pPassing = MakePassing(1, kT, 0, 0);
  // The setter takes an unsigned value, so -250000 travels as 4294717296 and the lap must read it
  // back as signed.
  pPassing->SetTimeCorrection(static_cast<uint32_t>(-250000));
  CLapRow lap(nullptr, &f.run, &f.matrix, &f.competitor);
  lap.BuildFromPassing(*pPassing, nullptr, kStarted, &ref);
  EXPECT_EQ(lap.GetTimeOffset(), -250000);
  EXPECT_EQ(lap.GetElapsedTime(), kT - kRefTime - 100000 - 250000);
}

TEST(LapRow, AReferenceLapWithoutElapsedTimeGivesNoTime) {
  SRunFixture f;
  CLapRow ref(nullptr, &f.run, &f.matrix, &f.competitor);
  ref.SetPassingTime(kRefTime);
  // The reference has a passing time but no elapsed time was set on it, so there is nothing to add
  // the difference to.
  auto pPassing = MakePassing(1, kT);
  CLapRow lap(nullptr, &f.run, &f.matrix, &f.competitor);
  lap.BuildFromPassing(*pPassing, nullptr, kStarted, &ref);
  EXPECT_EQ(lap.GetElapsedTime(), kNoTime);
  // Nor does a passing without time of day.
  ref.SetElapsedTime(0);
  // The reference is complete by now, which leaves the missing time of day as the only reason for
  // kNoTime.
  pPassing->SetTimeOfDay(kNoTime);
  CLapRow other(nullptr, &f.run, &f.matrix, &f.competitor);
  other.BuildFromPassing(*pPassing, nullptr, kStarted, &ref);
  EXPECT_EQ(other.GetElapsedTime(), kNoTime);
}

TEST(LapRow, WithoutReferenceLapTheElapsedTimeStaysUnset) {
  SRunFixture f;
  CLapRow prev(nullptr, &f.run, &f.matrix, &f.competitor);
  prev.SetFlags(kStarted);
  prev.SetPassingTime(kT - 30 * S);
  // A conspicuous value: if the elapsed time were carried on from the previous lap, the result
  // would be 99 s or 129 s instead of kNoTime. The lap time needs only the previous passing and is
  // still 30 s.
  prev.SetElapsedTime(99 * S);
  auto pPassing = MakePassing(1, kT);
  CLapRow lap(nullptr, &f.run, &f.matrix, &f.competitor);
  lap.BuildFromPassing(*pPassing, &prev, kStarted, nullptr);
  EXPECT_EQ(lap.GetElapsedTime(), kNoTime);
  EXPECT_EQ(lap.GetLapTime(), 30 * S);
}

// Even with the start flag in force, a row built without a competitor gets id -1 and counts
// nothing.
TEST(LapRow, ALapOfNoCompetitorHasNoLapState) {
  SRunFixture f;
  CLapRow lap(nullptr, &f.run, &f.matrix);
  auto pPassing = MakePassing(1, kT);
  lap.BuildFromPassing(*pPassing, nullptr, kStarted, nullptr);
  EXPECT_EQ(lap.GetCompetitorId(), -1);
  EXPECT_EQ(lap.GetLapState(), 0u);
  EXPECT_EQ(lap.GetLapNumber(), 0);
}

// Flag laps: (calculated bits, bits, previous flag's state, run flags) -> flags word, lap state.
struct SFlagCase {
  const char* pszName;
  // The low three bits hold the flag state, the next three the special flag: 2 << 3 | 4 is special
  // flag 2 with state 4.
  uint8_t nCalculated;
  uint8_t nBits;
  // 255 means there is no previous flag lap at all, which differs from a previous flag with state
  // 0.
  uint8_t nPrevState;
  uint16_t nRunFlags;
  // Special flags 1 and 2 take the flag state from the previous flag, or 0 without one; the other
  // values keep the passing's own state. So 2 << 3 | 4 after state 1 becomes 1 << 16 | 2 << 19,
  // and the 4 is dropped.
  uint32_t nFlags;
  // 4 for flag states 1 to 3, and for red when the run counts laps or time in red. 0 for states 0
  // and 7, for plain red and for an ignored passing.
  uint32_t nState;
};

const SFlagCase kFlagCases[] = {
    {"category start", 1, 0x10, 0, 0, 1u << 16 | 0x10, 4},
    {"yellow", 2, 0x10, 1, 0, 2u << 16 | 0x10, 4},
    {"yellow not counting", 3, 0x10, 1, 0, 3u << 16 | 0x10, 4},
    {"timing not started", 0, 0x10, 1, 0, 0x10, 0},
    {"red", 4, 0x10, 1, 0, 4u << 16 | 0x10, 0},
    {"red, count laps in red", 4, 0x10, 1, kLapsRed, 4u << 16 | 0x10, 4},
    {"red, count time in red", 4, 0x10, 1, kTimeRed, 4u << 16 | 0x10, 4},
    {"prime keeps the yellow", 1 << 3, 0x10, 2, 0, 2u << 16 | 1u << 19 | 0x10, 4},
    {"prime before any flag", 1 << 3 | 1, 0x10, 255, 0, 1u << 19 | 0x10, 0},
    {"finish keeps the start", 2 << 3 | 4, 0x10, 1, 0, 1u << 16 | 2u << 19 | 0x10, 4},
    {"stop takes its own state", 3 << 3 | 2, 0x10, 1, 0, 2u << 16 | 3u << 19 | 0x10, 4},
    {"ignored", 1, 0x11, 0, 0, 1u << 16 | 0x11, 0},
    {"flag state 7", 7, 0x10, 1, kLapsRed, 7u << 16 | 0x10, 0},
    {"special flag 7 keeps its state", 7 << 3 | 1, 0x10, 1, 0, 1u << 16 | 7u << 19 | 0x10, 4},
};

// Loops over the table inside one test, so each check prints the row's name; otherwise a failure
// would not show which row it came from.
TEST(LapRow, FlagLaps) {
  for (const SFlagCase& c : kFlagCases) {
    SRunFixture f;
    f.run.SetFlags(c.nRunFlags);
    std::unique_ptr<CLapRow> pPrevFlag;
    if (c.nPrevState != 255) {
      pPrevFlag = std::make_unique<CLapRow>();
      pPrevFlag->SetFlags(static_cast<uint32_t>(c.nPrevState) << 16);
    }
    auto pPassing = MakePassing(21, kT, c.nBits, c.nCalculated);
    // The lap has no competitor to take a category from; it must come from the passing.
    pPassing->SetPrimeCategoryId(kCategory);
    pPassing->SetPrimeId(2);
    CLapRow lap(nullptr, &f.run, &f.matrix);
    // No category start is passed, so the elapsed time must stay kNoTime in each row.
    lap.BuildFlagLap(*pPassing, pPrevFlag.get(), nullptr);
    EXPECT_EQ(lap.GetFlags(), c.nFlags) << c.pszName << std::hex << " " << lap.GetFlags();
    EXPECT_EQ(lap.GetLapState(), c.nState) << c.pszName;
    EXPECT_EQ(lap.GetCategoryId(), kCategory) << c.pszName;
    EXPECT_EQ(lap.GetPrimeId(), 2) << c.pszName;
    EXPECT_EQ(lap.GetPassingId(), 21) << c.pszName;
    EXPECT_EQ(lap.GetElapsedTime(), kNoTime) << c.pszName;
  }
}

// Changes one property of the start lap at a time to show when the time since the start is added
// to its elapsed time.
TEST(LapRow, FlagLapElapsedTimeFromTheCategoryStart) {
  SRunFixture f;
  CLapRow start;
  start.SetPassingTime(kRefTime);
  start.SetElapsedTime(10 * S);
  start.SetTimeOffset(2 * S);
  auto pPassing = MakePassing(1, kT, 0x10, 2);
  {
    start.SetLapState(CLapRow::kStateTimed);
    CLapRow lap(nullptr, &f.run, &f.matrix);
    lap.BuildFlagLap(*pPassing, nullptr, &start);
    // The start's elapsed time less its offset, plus the time between the passings: 10 s - 2 s +
    // 300 s = 308 s.
    EXPECT_EQ(lap.GetElapsedTime(), 10 * S - 2 * S + (kT - kRefTime));
  }
  {
    // With a start that is not timed, the 300 s since its passing are left out and only 10 s - 2 s
    // = 8 s remain.
    start.SetLapState(0);
    CLapRow lap(nullptr, &f.run, &f.matrix);
    lap.BuildFlagLap(*pPassing, nullptr, &start);
    EXPECT_EQ(lap.GetElapsedTime(), 8 * S);
  }
  {
    start.SetLapState(CLapRow::kStateTimed);
    // Being timed is not enough: without an elapsed time on the start lap there is no base to add
    // to.
    start.SetElapsedTime(kNoTime);
    CLapRow lap(nullptr, &f.run, &f.matrix);
    lap.BuildFlagLap(*pPassing, nullptr, &start);
    EXPECT_EQ(lap.GetElapsedTime(), kNoTime);
  }
}

// A photocell passing fills the photocell time and leaves the passing time unset, so it cannot be
// taken for a transponder passing. Its bit is merged with the flags in force and also decides the
// kind.
TEST(LapRow, PhotocellLap) {
  SRunFixture f;
  auto pPassing = MakePassing(31, kT, 1 << 2);
  pPassing->SetTimelineId(4);
  pPassing->SetNoise(17);
  CLapRow lap(nullptr, &f.run, &f.matrix);
  lap.BuildPhotocellLap(*pPassing, kStarted);
  EXPECT_EQ(lap.GetPassingId(), 31);
  EXPECT_EQ(lap.GetPhotocellTime(), kT);
  EXPECT_EQ(lap.GetPassingTime(), kNoTime);
  EXPECT_EQ(lap.GetTimelineId(), 4u);
  EXPECT_EQ(lap.GetNoise(), 17);
  EXPECT_EQ(lap.GetRtcTime(), kT);
  EXPECT_EQ(lap.GetFlags(), kStarted | 1u << 2);
  EXPECT_EQ(lap.GetKind(), CLapRow::kKindPhotocell1);
}

TEST(LapRow, SlotsFollowTheTrackAndIgnoreIndexesBeyondThem) {
  SRunFixture f;
  CBaseTimeline& line = f.run.AddTimeline(1, 0);
  CBaseTimeline& split = f.run.AddTimeline(2, 1, 0);
  f.run.AddTimeline(3, 2, 0x04);
  f.run.AddSection(1, 0, 0);
  f.run.AddSection(2, 1, 1);
  f.run.AddSection(3, 2, 255);  // a pit section
  CLapRow lap(nullptr, &f.run, &f.matrix, &f.competitor);
  EXPECT_EQ(lap.GetTimelineSlotCount(), 3);
  // Three sections but two slots: the one added with 255 gets none.
  EXPECT_EQ(lap.GetSectionSlotCount(), 2);

  auto pPassing = MakePassing(1, kT);
  lap.SetTimelinePassing(split, pPassing.get());
  EXPECT_EQ(lap.GetTimelinePassingTime(1), kT);
  EXPECT_EQ(lap.GetTimelinePassingTime(0), kNoTime);
  EXPECT_EQ(lap.GetTimelinePassingTime(-1), kNoTime);
  // Index 3 is the first one past the three slots; like -1 it must read as kNoTime.
  EXPECT_EQ(lap.GetTimelinePassingTime(3), kNoTime);

  // The track grows after the lap was sized: the new orders are ignored, nothing else moves.
  CBaseTimeline& added = f.run.AddTimeline(9, 3, 0);
  // Order 250 lies far outside the slots, while order 3 above is just one past the end; both must
  // be dropped without resizing the lap.
  CBaseTimeline& bad = f.run.AddTimeline(10, 250, 0);
  lap.SetTimelinePassing(added, pPassing.get());
  lap.SetTimelinePassing(bad, pPassing.get());
  EXPECT_EQ(lap.GetTimelineSlotCount(), 3);
  CSectionResult result(nullptr, 3);
  CSectionResult* pDummy = &result;
  // Only the call with index 1 may store anything; 2 is one past the two section slots and -1 is
  // below them.
  lap.SetSectionResult(2, pDummy);
  lap.SetSectionResult(-1, pDummy);
  lap.SetSectionResult(1, pDummy);
  EXPECT_EQ(lap.GetSectionResultAt(1), pDummy);
  EXPECT_EQ(lap.GetSectionResultAt(0), nullptr);
  EXPECT_EQ(lap.GetSectionResultAt(2), nullptr);

  // Reset takes the new size and empties the slots.
  lap.Reset();
  // Five timelines give five slots. The count follows the number of timelines, not the highest
  // order, which is 250.
  EXPECT_EQ(lap.GetTimelineSlotCount(), 5);
  EXPECT_EQ(lap.GetTimelinePassingTime(1), kNoTime);
  EXPECT_EQ(lap.GetSectionResultAt(1), nullptr);
  // Reset empties the slots but keeps the competitor the row belongs to.
  EXPECT_EQ(lap.GetCompetitorId(), 3);

  CLapRow placeholder;
  EXPECT_EQ(placeholder.GetTimelineSlotCount(), 0);
  // A row without a run has no slots, so even order 0 is out of range. Nothing is checked
  // afterwards; the call just has to return without touching memory.
  placeholder.SetTimelinePassing(line, pPassing.get());
}

TEST(LapRow, SecondTransponderAndIgnoredBit) {
  SRunFixture f;
  CLapRow lap(nullptr, &f.run, &f.matrix, &f.competitor);
  auto pSecond = MakePassing(2, kT + 2900000);
  // The top three bits are set on purpose: the lap must drop them and report 4242.
  pSecond->SetTransponder(static_cast<int32_t>(0xE0000000u | 4242));
  lap.SetSecondTransponder(*pSecond);
  EXPECT_EQ(lap.GetSecondTransponder(), 4242u);
  EXPECT_EQ(lap.GetSecondPassingTime(), kT + 2900000);
  lap.SetFlags(kStarted);
  // Switches bit 0 alone; the flag state in the upper bits must survive both calls.
  lap.SetIgnored(true);
  EXPECT_EQ(lap.GetFlags(), kStarted | 1);
  lap.SetIgnored(false);
  EXPECT_EQ(lap.GetFlags(), kStarted);
}

// The capture's passing records (type 1): transponder (tag 3), RTC time (4), strength (5),
// hits (6), in decoder order.
struct SCapturedPassing {
  uint32_t nTransponder;
  int64_t nRtc;
  uint16_t nStrength;
  uint16_t nHits;
};

// Reads a field as a little-endian number: bytes 0x92 0x10 give 0x1092 = 4242. Bytes beyond the
// size of T are dropped, a shorter field is filled up with zeros, and a tag that is not in the
// record gives 0.
template <class T>
T FieldValue(const p3test::SRecord& record, uint8_t nTag) {
  // Must start at zero because the bytes are combined into it with OR.
  T v{};
  for (const auto& [tag, bytes] : record.fields)
    if (tag == nTag)
      for (size_t i = 0; i < sizeof(T) && i < bytes.size(); ++i) v |= static_cast<T>(static_cast<T>(bytes[i]) << (8 * i));
  return v;
}

// Joins the capture into one buffer, feeds it to the collector in a single call and keeps the
// records of type 1 in the order they were collected.
std::vector<SCapturedPassing> LoadCapturedPassings() {
  p3test::CCollector collector;
  const std::vector<uint8_t> all = p3test::Join(p3test::LoadCapture());
  collector.Feed(all.data(), all.size(), 0);
  std::vector<SCapturedPassing> passings;
  for (const auto& r : collector.records)
    if (r.nTOR == 1)
      passings.push_back({FieldValue<uint32_t>(r, 3), FieldValue<int64_t>(r, 4), FieldValue<uint16_t>(r, 5),
                          FieldValue<uint16_t>(r, 6)});
  return passings;
}

// Replays the capture in order, keeping a separate chain of laps per transponder. Each new lap is
// built from the last lap of its chain, with the first one as reference.
TEST(LapRow, LapsOfTheRealCapture) {
  const std::vector<SCapturedPassing> captured = LoadCapturedPassings();
  // Stops here if the capture is read differently, since the totals at the end depend on this
  // number.
  ASSERT_EQ(captured.size(), 84u);
  SRunFixture f;
  f.run.SetFlags(CBaseRun::kFlagCountFirstLap);
  f.run.SetMinimumLapTime(20 * S);
  std::map<uint32_t, std::unique_ptr<CBaseCompetitor>> competitors;
  std::map<uint32_t, std::vector<std::unique_ptr<CLapRow>>> laps;
  std::vector<std::unique_ptr<CBasePassing>> passings;
  int nTooShort = 0;
  for (const SCapturedPassing& c : captured) {
    auto& pCompetitor = competitors[c.nTransponder];
    if (!pCompetitor) {
      pCompetitor = std::make_unique<CBaseCompetitor>();
      // The map access above has already inserted the entry, so size() counts it and the ids start
      // at 1.
      pCompetitor->SetId(static_cast<int32_t>(competitors.size()));
    }
    auto p = std::make_unique<CBasePassing>(static_cast<int32_t>(passings.size()));
    p->SetTime(c.nRtc);
    p->SetTransponder(static_cast<int32_t>(c.nTransponder));
    p->SetHits(c.nHits);
    p->SetStrength(c.nStrength);
    auto& row = laps[c.nTransponder];
    // Taken before the new lap is added. The pointer stays valid when the vector grows, because
    // the vector holds unique_ptrs and the laps themselves do not move.
    const CLapRow* pPrev = row.empty() ? nullptr : row.back().get();
    auto pLap = std::make_unique<CLapRow>(nullptr, &f.run, &f.matrix, pCompetitor.get());
    pLap->BuildFromPassing(*p, pPrev, kStarted, row.empty() ? nullptr : row.front().get());
    // The first lap is built without a reference and so has no elapsed time. It has to be given
    // one here, or the later laps that use it as reference would get kNoTime.
    if (row.empty()) pLap->ResetElapsed();
    if (pPrev) {
      ASSERT_EQ(pLap->GetLapTime(), c.nRtc - pPrev->GetPassingTime());
      ASSERT_GT(pLap->GetLapTime(), 0);
      ASSERT_NEAR(pLap->GetSpeed(), 0.4 / (pLap->GetLapTime() / 3.6e9), 1e-9);
      const bool bShort = pLap->GetLapTime() < 20 * S;
      nTooShort += bShort;
      ASSERT_EQ((pLap->GetFlags() & 2) != 0, bShort);
      ASSERT_EQ(pLap->GetLapState(), bShort ? 5u : 7u);
      // Short laps are numbered like the others; only their flag bit and lap state differ.
      ASSERT_EQ(pLap->GetLapNumber(), pPrev->GetLapNumber() + 1);
      // Measured from the first passing of the same transponder, not from the start of the
      // capture.
      ASSERT_EQ(pLap->GetElapsedTime(), c.nRtc - row.front()->GetPassingTime());
    } else {
      ASSERT_EQ(pLap->GetLapNumber(), 1);
    }
    EXPECT_EQ(pLap->GetHits(), c.nHits);
    EXPECT_EQ(pLap->GetStrength(), c.nStrength);
    row.push_back(std::move(pLap));
    passings.push_back(std::move(p));
  }
  EXPECT_EQ(laps.size(), 3u);
  size_t nLaps = 0;
  for (auto& [tx, row] : laps) nLaps += row.size();
  EXPECT_EQ(nLaps, 84u);
  // Makes sure the capture really contains laps under 20 s; without them the checks for short laps
  // above would pass without testing anything.
  EXPECT_GT(nTooShort, 0);
}

}  // namespace
