// Section results: duration and speed, race time at the exit, the stop time-out.
#include <gtest/gtest.h>

#include "model/BaseSection.h"
#include "results/LapRow.h"
#include "results/SectionResult.h"
#include "tests/results/ResultsTestSupport.h"

using resultstest::kSecond;
using resultstest::MakePassing;

namespace {

// Feeds section results with entry and exit passings around one fixed time of day and checks what
// they derive from them: duration, speed, race time at the exit and the stopped state. The
// sections come from MakeSection, and each case gets a fresh CSectionResult, so nothing carries
// over between rows of a table. The result is handed raw pointers, so the passings and the section
// are declared before it and outlive it.
constexpr int64_t kT = 40000 * kSecond;

CBaseSection MakeSection(double dLength, int64_t nStopTimeout, uint8_t nFlags = 0x02) {
  CBaseSection section;
  section.SetId(6);
  section.SetOrder(2);
  section.SetLength(dLength);
  section.SetStopTimeout(nStopTimeout);
  section.SetFlags(nFlags);
  return section;
}

// 1 microsecond is about 2.8e-10 hours and stays below the threshold, 2 are about 5.6e-10 and pass
// it. An exit before the entry keeps its negative duration but gives speed 0.
TEST(SectionResult, SpeedOnlyAboveTheThreshold) {
  // 3e-10 hours is 1.08 microseconds.
  const struct {
    int64_t nDuration;
    bool bSpeed;
  } cases[] = {{0, false}, {1, false}, {2, true}, {-5 * kSecond, false}, {10 * kSecond, true}};
  CBaseSection section = MakeSection(0.2, kNoTime);
  for (const auto& c : cases) {
    auto pEntry = MakePassing(1, kT);
    auto pExit = MakePassing(2, kT + c.nDuration);
    CSectionResult result(&section, 4);
    result.SetEntry(pEntry.get());
    result.SetExit(pExit.get(), nullptr);
    EXPECT_EQ(result.GetDuration(), c.nDuration);
    if (c.bSpeed)
      EXPECT_DOUBLE_EQ(result.GetSpeed(), 0.2 / (static_cast<double>(c.nDuration) / 3600000000.0)) << c.nDuration;
    else
      EXPECT_EQ(result.GetSpeed(), 0.0) << c.nDuration;
    // SetExit got no lap here, and without one there is no race time, whatever the duration.
    EXPECT_EQ(result.GetRaceTimeAtExit(), kNoTime);
  }
}

TEST(SectionResult, WithoutEntryThereIsNoDuration) {
  CBaseSection section = MakeSection(0.2, kNoTime);
  auto pExit = MakePassing(2, kT);
  CSectionResult result(&section, 4);
  result.SetExit(pExit.get(), nullptr);
  EXPECT_EQ(result.GetDuration(), kNoTime);
  EXPECT_EQ(result.GetSpeed(), 0.0);
}

// The lap's elapsed time is extended by the way from its passing to the exit: the lap passed at kT
// - 3 s and the exit is at kT + 7 s, so 100 s become 110 s. Without kStateTimed the 100 s stay as
// they are, and a missing elapsed time stays missing.
TEST(SectionResult, RaceTimeAtTheExit) {
  CBaseSection section = MakeSection(0.2, kNoTime);
  auto pEntry = MakePassing(1, kT);
  auto pExit = MakePassing(2, kT + 7 * kSecond);
  CLapRow lap;
  lap.SetPassingTime(kT - 3 * kSecond);
  lap.SetElapsedTime(100 * kSecond);
  const struct {
    const char* pszName;
    uint32_t nLapState;
    int64_t nElapsed;
    int64_t nExpected;
  } cases[] = {
      {"timed lap", CLapRow::kStateTimed | CLapRow::kStateCounts, 100 * kSecond, 110 * kSecond},
      {"untimed lap", CLapRow::kStateCounts, 100 * kSecond, 100 * kSecond},
      {"timed lap without elapsed time", CLapRow::kStateTimed, kNoTime, kNoTime},
  };
  for (const auto& c : cases) {
    lap.SetLapState(c.nLapState);
    lap.SetElapsedTime(c.nElapsed);
    CSectionResult result(&section, 4);
    result.SetEntry(pEntry.get());
    result.SetExit(pExit.get(), &lap);
    EXPECT_EQ(result.GetRaceTimeAtExit(), c.nExpected) << c.pszName;
  }
}

// The time-out runs from the entry and must be exceeded: with 10 s, kT + 10 s is not yet stopped,
// one microsecond later is. Both 0 and kNoTime switch the check off.
TEST(SectionResult, IsStopped) {
  auto pEntry = MakePassing(1, kT);
  auto pExit = MakePassing(2, kT + 5 * kSecond);
  const struct {
    const char* pszName;
    int64_t nTimeout;
    bool bEntry;
    bool bExit;
    bool bMarked;
    int64_t nNow;
    bool bStopped;
  } cases[] = {
      {"under way past the time-out", 10 * kSecond, true, false, false, kT + 10 * kSecond + 1, true},
      {"at the time-out", 10 * kSecond, true, false, false, kT + 10 * kSecond, false},
      {"time-out 0", 0, true, false, false, kT + 3600 * kSecond, false},
      {"no time-out", kNoTime, true, false, false, kT + 3600 * kSecond, false},
      {"left the section", 10 * kSecond, true, true, false, kT + 3600 * kSecond, false},
      {"already stopped", 10 * kSecond, true, false, true, kT + 3600 * kSecond, false},
      {"no entry", 10 * kSecond, false, false, false, kT + 3600 * kSecond, false},
      {"now without time", 10 * kSecond, true, false, false, kNoTime, false},
  };
  for (const auto& c : cases) {
    CBaseSection section = MakeSection(0.2, c.nTimeout);
    CSectionResult result(&section, 4);
    if (c.bEntry) result.SetEntry(pEntry.get());
    if (c.bExit) result.SetExit(pExit.get(), nullptr);
    // A result already marked as stopped answers false, so IsStopped reports only a stop that is
    // still to be marked.
    result.SetStopped(c.bMarked);
    EXPECT_EQ(result.IsStopped(c.nNow), c.bStopped) << c.pszName;
  }
}

TEST(SectionResult, WatchedAndIndex) {
  CBaseSection watched = MakeSection(0.1, kNoTime, 0x04);
  CBaseSection plain = MakeSection(0.1, kNoTime, 0x02);
  EXPECT_TRUE(CSectionResult(&watched, 1).IsWatched());
  EXPECT_FALSE(CSectionResult(&plain, 1).IsWatched());
  // The expected 2 is the order MakeSection sets, not the section's id 6 or the constructor's 1.
  EXPECT_EQ(CSectionResult(&plain, 1).GetSectionIndex(), 2);
}

}  // namespace
