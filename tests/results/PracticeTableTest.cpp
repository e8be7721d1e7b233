// The practice table inside a started Result Manager: passings into rows and laps, the
// notifications, expiry, started runs, and the ticks that drive them.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "PracticeTestSupport.h"

namespace {

using namespace practicetest;

constexpr int64_t kS = kOneSecond;
// A practice morning on the program clock.
constexpr int64_t kMorning = 1'700'000'000 * kS;

class PracticeTableTest : public ::testing::Test {
 protected:
  void SetUp() override { observer.Attach(&Table()); }
  CPracticeTable& Table() { return manager.Table(); }

  CTestClock clock{kMorning};
  CTempFolder folder;
  CHostedManager manager{folder};
  CRecordingPracticeObserver observer;
};

// What a row shows after a sequence; kNoTime where nothing is expected.
struct SRowValues {
  uint32_t nLaps;
  int64_t nLast, nPrevious, nBeforePrevious, nBest, nSecondBest, nTotal, nLastPassing;
};

struct SSequenceCase {
  const char* pszName;
  struct SStep {
    uint32_t nTransponder;
    int32_t nTimeline;
    int64_t nTime;
    std::vector<int32_t> kinds;  // what the observers hear for this passing
  };
  std::vector<SStep> steps;
  // The row of 12345 at the end, or none when no row may exist.
  bool bRow;
  SRowValues row;
  int64_t nTableBest;
  std::string strBestName;
};

TEST_F(PracticeTableTest, PassingSequencesGiveRowsLapsAndNotifications) {
  constexpr int64_t t0 = kMorning;
  const int64_t N = kNoTime;
  const std::vector<SSequenceCase> cases = {
      {"a first passing adds a row without laps; the best name is taken already",
       {{12345, kTimelineOne, t0, {1}}},
       true, {0, N, N, N, N, N, 0, t0}, N, "12345"},
      {"10 s later is below the 15 s minimum: no lap, the lap restarts there",
       {{12345, kTimelineOne, t0, {1}}, {12345, kTimelineOne, t0 + 10 * kS, {2}}},
       true, {0, N, N, N, N, N, 0, t0 + 10 * kS}, N, "12345"},
      {"60 s after the restart is the first lap, and the table's best",
       {{12345, kTimelineOne, t0, {1}}, {12345, kTimelineOne, t0 + 10 * kS, {2}}, {12345, kTimelineOne, t0 + 70 * kS, {2}}},
       true, {1, 60 * kS, N, N, 60 * kS, N, 60 * kS, t0 + 70 * kS}, 60 * kS, "12345"},
      {"a faster lap moves the best to second; a slower one leaves both",
       {{12345, kTimelineOne, t0, {1}},
        {12345, kTimelineOne, t0 + 60 * kS, {2}},
        {12345, kTimelineOne, t0 + 115 * kS, {2}},
        {12345, kTimelineOne, t0 + 173 * kS, {2}}},
       true, {3, 58 * kS, 55 * kS, 60 * kS, 55 * kS, 60 * kS, 173 * kS, t0 + 173 * kS}, 55 * kS, "12345"},
      {"a timeline with 4 in its second byte counts like one with 1",
       {{12345, kTimelineFour, t0, {1}}, {12345, kTimelineOne, t0 + 20 * kS, {2}}},
       true, {1, 20 * kS, N, N, 20 * kS, N, 20 * kS, t0 + 20 * kS}, 20 * kS, "12345"},
      {"exactly the minimum is a lap",
       {{12345, kTimelineOne, t0, {1}}, {12345, kTimelineOne, t0 + 15 * kS, {2}}},
       true, {1, 15 * kS, N, N, 15 * kS, N, 15 * kS, t0 + 15 * kS}, 15 * kS, "12345"},
      {"a passing before the last one is too short: the lap restarts from it",
       {{12345, kTimelineOne, t0, {1}}, {12345, kTimelineOne, t0 - 30 * kS, {2}}, {12345, kTimelineOne, t0 + 10 * kS, {2}}},
       true, {1, 40 * kS, N, N, 40 * kS, N, 40 * kS, t0 + 10 * kS}, 40 * kS, "12345"},
      {"transponder 9999, other timelines, passings without transponder or time are never taken",
       {{9999, kTimelineOne, t0, {}},
        {12345, 0x0201, t0, {}},
        {12345, 0x0001, t0, {}},
        {12345, 0x0501, t0, {}},
        {0xFFFFFFFFu, kTimelineOne, t0, {}},
        {12345, kTimelineOne, N, {}}},
       false, {}, N, ""},
      {"times that cannot be subtracted make no lap, and nothing overflows",
       {{12345, kTimelineOne, INT64_MIN + 1, {1}}, {12345, kTimelineOne, INT64_MAX - 1, {2}}, {12345, kTimelineOne, INT64_MIN, {2}}},
       true, {0, N, N, N, N, N, 0, INT64_MIN}, N, "12345"},
      {"the table's best is the fastest of all rows, with its holder",
       {{12345, kTimelineOne, t0, {1}},
        {20000, kTimelineOne, t0 + 1 * kS, {1}},
        {20000, kTimelineOne, t0 + 41 * kS, {2}},
        {12345, kTimelineOne, t0 + 50 * kS, {2}}},
       true, {1, 50 * kS, N, N, 50 * kS, N, 50 * kS, t0 + 50 * kS}, 40 * kS, "20000"},
  };
  for (const SSequenceCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    manager.Restart();
    CRecordingPracticeObserver seen;
    seen.Attach(&Table());
    const int nRecordsBefore = Table().GetInfoCount();
    for (const auto& step : c.steps) {
      seen.m_notices.clear();
      Pass(Table(), step.nTransponder, step.nTime, step.nTimeline);
      EXPECT_EQ(step.kinds, seen.Kinds()) << "passing of " << step.nTransponder << " at " << step.nTime;
      // Between changes the lists are empty.
      EXPECT_EQ(0, Table().GetAddedRows().GetCount() + Table().GetModifiedRows().GetCount() +
                       Table().GetLappedRows().GetCount() + Table().GetRemovedRows().GetCount());
    }
    CPracticeRow* pRow = Table().GetRow(12345);
    ASSERT_EQ(c.bRow, pRow != nullptr);
    if (!c.bRow) {
      EXPECT_EQ(0, Table().GetRows().GetCount());
      EXPECT_EQ(nRecordsBefore, Table().GetInfoCount());
    } else {
      const SRowValues got{pRow->m_nLaps,      pRow->m_nLastLap,  pRow->m_nPreviousLap, pRow->m_nLapBeforePrevious,
                           pRow->m_nBestLap,   pRow->m_nSecondBestLap, pRow->m_nTotal, pRow->m_nLastPassing};
      EXPECT_EQ(c.row.nLaps, got.nLaps);
      EXPECT_EQ(c.row.nLast, got.nLast);
      EXPECT_EQ(c.row.nPrevious, got.nPrevious);
      EXPECT_EQ(c.row.nBeforePrevious, got.nBeforePrevious);
      EXPECT_EQ(c.row.nBest, got.nBest);
      EXPECT_EQ(c.row.nSecondBest, got.nSecondBest);
      EXPECT_EQ(c.row.nTotal, got.nTotal);
      EXPECT_EQ(c.row.nLastPassing, got.nLastPassing);
    }
    EXPECT_EQ(c.nTableBest, Table().m_nBestLap);
    EXPECT_EQ(c.strBestName, Table().m_strBestName);
  }
}

TEST_F(PracticeTableTest, OnePassingListIsTakenPassingByPassingInItsOrder) {
  std::vector<std::unique_ptr<CBasePassing>> passings;
  passings.push_back(Passing(30000, kTimelineOne, kMorning));
  passings.push_back(Passing(30001, kTimelineOne, kMorning + 1 * kS));
  passings.push_back(Passing(30000, kTimelineOne, kMorning + 30 * kS));
  CObjectVector<CBasePassing> list;
  for (const auto& p : passings) list.Add(p.get());
  Table().OnPassings(&list);
  ASSERT_EQ(3u, observer.m_notices.size());
  EXPECT_EQ(CPracticeTable::kRowsAdded, observer.m_notices[0].nKind);
  EXPECT_EQ(std::vector<uint32_t>{30000}, observer.m_notices[0].rows);
  EXPECT_EQ(std::vector<uint32_t>{30001}, observer.m_notices[1].rows);
  EXPECT_EQ(CPracticeTable::kRowsModified, observer.m_notices[2].nKind);
  EXPECT_EQ(std::vector<uint32_t>{30000}, observer.m_notices[2].rows);
  EXPECT_EQ(kMorning + 30 * kS, Table().m_nLastPassingTime);
  // Rows in creation order.
  ASSERT_EQ(2, Table().GetRows().GetCount());
  EXPECT_EQ(30000u, Table().GetRows().ElementAt(0)->m_nTransponder);
}

TEST_F(PracticeTableTest, ExpiryRemovesIdleRowsAtTheExpiryTickAndRecomputesTheBest) {
  // 40000 holds the best lap (40 s), 40001 a slower one (50 s); 40002 never laps.
  Pass(Table(), 40000, kMorning);
  Pass(Table(), 40000, kMorning + 40 * kS);
  Pass(Table(), 40001, kMorning + 20 * kS);
  Pass(Table(), 40001, kMorning + 70 * kS);
  Pass(Table(), 40002, kMorning + 90 * kS);
  ASSERT_EQ(40 * kS, Table().m_nBestLap);
  observer.m_notices.clear();

  // One hour after 40000's last passing: not more than the timeout yet.
  clock.Set(kMorning + 40 * kS + kOneHour);
  Tick(Table(), 121);
  EXPECT_TRUE(observer.m_notices.empty()) << "an expiry that removes nothing tells nothing";
  EXPECT_EQ(3, Table().GetRows().GetCount());

  // Past it for 40000 only: removed at the next expiry tick (121 ticks later), not before.
  clock.Set(kMorning + 40 * kS + kOneHour + 1);
  Tick(Table(), 120);
  EXPECT_TRUE(observer.m_notices.empty());
  Tick(Table(), 1);
  ASSERT_EQ(1u, observer.m_notices.size());
  EXPECT_EQ(CPracticeTable::kRowsRemoved, observer.m_notices[0].nKind);
  EXPECT_EQ(std::vector<uint32_t>{40000}, observer.m_notices[0].rows);
  EXPECT_EQ(nullptr, Table().GetRow(40000));
  ASSERT_EQ(2, Table().GetRows().GetCount());
  EXPECT_EQ(50 * kS, Table().m_nBestLap);
  EXPECT_EQ("40001", Table().m_strBestName);
  // Its information record stays, and a new passing makes a new row on it.
  EXPECT_NE(nullptr, Table().GetInfo(40000));
  Pass(Table(), 40000, clock.Now());
  ASSERT_NE(nullptr, Table().GetRow(40000));
  EXPECT_EQ(Table().GetInfo(40000), Table().GetRow(40000)->m_pInfo);
  EXPECT_EQ(3, Table().GetInfoCount());

  // The others go: the best is no time again, with no name. Passing times from a confused
  // decoder far in the past or the future neither overflow nor keep the past one's row.
  Pass(Table(), 40100, INT64_MIN + 1);
  Pass(Table(), 40101, INT64_MAX - 1);
  clock.Set(kMorning + 10 * kOneHour);
  Tick(Table(), 121);
  ASSERT_EQ(1, Table().GetRows().GetCount());
  EXPECT_EQ(40101u, Table().GetRows().ElementAt(0)->m_nTransponder);
  EXPECT_EQ(kNoTime, Table().m_nBestLap);
  EXPECT_EQ("", Table().m_strBestName);
}

TEST_F(PracticeTableTest, AStartedRunStopsIntakeAndTheCountersUntilItStops) {
  manager.LoadData(true);
  ASSERT_TRUE(Table().IsRunStarted());
  Pass(Table(), 50000, kMorning);
  EXPECT_EQ(0, Table().GetRows().GetCount());
  EXPECT_TRUE(observer.m_notices.empty());
  // Far more ticks than every counter needs: nothing expires, nothing is saved or refreshed.
  Tick(Table(), 2000);
  EXPECT_EQ(0, Table().m_nExpiryTicks + Table().m_nSaveTicks + Table().m_nRefreshTicks);
  EXPECT_FALSE(std::filesystem::exists(Table().GetFilePath()));
  EXPECT_TRUE(manager.Logs().empty());

  manager.SetRunStarted(false);
  ASSERT_FALSE(Table().IsRunStarted());
  Pass(Table(), 50000, kMorning + 1 * kS);
  EXPECT_EQ(std::vector<int32_t>{1}, observer.Kinds());
  Tick(Table(), 60);

  // The rows stay while a run is started, and the counters stand where they were.
  manager.SetRunStarted(true);
  clock.Advance(2 * kOneHour);
  Tick(Table(), 500);
  EXPECT_EQ(1, Table().GetRows().GetCount());
  EXPECT_EQ(60, Table().m_nExpiryTicks);
  EXPECT_EQ(60, Table().m_nRefreshTicks);

  // Practice goes on after the run: the expiry tick comes 61 ticks later.
  manager.SetRunStarted(false);
  Tick(Table(), 60);
  EXPECT_EQ(1, Table().GetRows().GetCount());
  Tick(Table(), 1);
  EXPECT_EQ(0, Table().GetRows().GetCount());
}

TEST_F(PracticeTableTest, TheModulesTimerTicksTheTable) {
  for (int i = 0; i < 61; ++i) manager.Module().OnTimer();
  const std::vector<SLogLine> logs = manager.Logs();
  ASSERT_EQ(1u, logs.size());
  EXPECT_EQ(100, logs[0].nPriority);
}

}  // namespace
