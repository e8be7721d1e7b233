// The result table's ordering: comparators, gap rules, gaps along an order, bunch times,
// correction positions, lapped states and the classification, on rows built by hand (laps
// from real passings, or laps and totals from the competitor's corrections) and put straight
// into the table's orders.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dataclient/Data.h"
#include "foundation/Languages.h"
#include "model/BaseCompetitor.h"
#include "results/LapRow.h"
#include "results/ResultRow.h"
#include "results/ResultSettings.h"
#include "results/ResultTable.h"
#include "results/SectionResult.h"
#include "results/TheMatrix.h"
#include "tests/results/ResultsTestSupport.h"

using resultstest::CTestRun;
using resultstest::kSecond;
using resultstest::MakePassing;

namespace {

constexpr int64_t S = kSecond;
constexpr int64_t kT = 36000 * S;
constexpr uint32_t kStarted = 1u << 16;
constexpr int64_t kLap = int64_t{1} << 48;

// A data client whose settings a test sets.
class CSettingsData : public CData {
 public:
  CSettingsData() : CData(nullptr, nullptr) {}
  void SetSetting(const std::string& strKey, const std::string& strValue) { m_settings.Set(strKey, strValue); }
};

// What a row is made of. Laps are lap times after a start passing at nStart; without laps the
// corrections give the row its laps, total and best lap.
struct SRowPlan {
  int32_t nId = 0;
  std::vector<int64_t> laps;
  uint8_t nStatus = 0;
  uint16_t nStartPosition = 0;
  int32_t nCategory = 1;
  std::string number;
  int64_t nStart = kT;
  int16_t nCorrectionLaps = 0;
  int64_t nCorrectionTotal = 0;
  int64_t nCorrectionBest = 0;
  int64_t nBonus = 0;
  int16_t nCorrectionPosition = 0;
  int64_t nBunchTime = kNoTime;
};

struct SOrderFixture {
  SOrderFixture() {
    ResetResultSettings();
    run.AddTimeline(1, 0, CResultRow::kTimelineLapLine);
    matrix.SetDefaults();
    table.SetType(CBaseRun::kTypeRace);
  }
  ~SOrderFixture() { ResetResultSettings(); }

  CResultRow* Make(const SRowPlan& plan) {
    auto pCompetitor = std::make_unique<CBaseCompetitor>();
    pCompetitor->SetId(plan.nId);
    pCompetitor->SetStatus(plan.nStatus);
    pCompetitor->SetStartPosition(plan.nStartPosition);
    pCompetitor->SetCategory(plan.nCategory);
    pCompetitor->SetNumber(plan.number.empty() ? std::to_string(plan.nId) : plan.number);
    pCompetitor->SetCorrectionLaps(plan.nCorrectionLaps);
    pCompetitor->SetCorrectionTotalTime(plan.nCorrectionTotal);
    pCompetitor->SetCorrectionBestLapTime(plan.nCorrectionBest);
    pCompetitor->SetCorrectionManualBonusPenalty(plan.nBonus);
    pCompetitor->SetCorrectionPosition(plan.nCorrectionPosition);
    auto pRow = std::make_unique<CResultRow>(&run, pCompetitor.get(), &matrix, nullptr);
    CResultRow* p = pRow.get();
    competitors.push_back(std::move(pCompetitor));
    rows.push_back(std::move(pRow));
    if (!plan.laps.empty()) {
      int64_t nTime = plan.nStart;
      Pass(p, nTime);
      for (int64_t nLap : plan.laps) Pass(p, nTime += nLap);
    }
    p->SetBunchTime(plan.nBunchTime);
    return p;
  }
  // Makes the row and puts it into the table's orders.
  CResultRow* Add(const SRowPlan& plan) {
    CResultRow* p = Make(plan);
    table.AddToOrders(p);
    return p;
  }
  CLapRow* Pass(CResultRow* pRow, int64_t nTime) {
    auto p = MakePassing(static_cast<int32_t>(passings.size() + 1), nTime);
    p->SetCompetitorId(pRow->GetCompetitorId());
    passings.push_back(std::move(p));
    bool bMerged = false;
    CObjectVector<CSectionResult> newBests;
    return pRow->AddPassing(passings.back().get(), run.FindTimelineOf(1), kStarted, bMerged, newBests);
  }
  // A full sort with the gaps of the result and best-lap orders, as a recalculation does.
  void SortWithGaps() {
    table.SortRows();
    table.ComputeGaps(0, table.GetResultOrder(), CResultTable::kOrderResult, table.GetResultGapRule());
    table.ComputeGaps(0, table.GetBestLapOrder(), CResultTable::kOrderBestLap, &CResultTable::GapByBestLap);
  }
  std::vector<int32_t> Ids(const CResultTable::CRowVector& order) const {
    std::vector<int32_t> ids;
    for (const CResultRow* p : order) ids.push_back(p->GetCompetitorId());
    return ids;
  }
  std::vector<uint16_t> Positions(const CResultTable::CRowVector& order, int nIndex) const {
    std::vector<uint16_t> positions;
    for (const CResultRow* p : order) positions.push_back(p->GetPosition(nIndex));
    return positions;
  }

  // Rows and what they point at outlive the table, which only points at them.
  CTestRun run;
  CTheMatrix matrix;
  std::vector<std::unique_ptr<CBaseCompetitor>> competitors;
  std::vector<std::unique_ptr<CBasePassing>> passings;
  std::vector<std::unique_ptr<CResultRow>> rows;
  CSettingsData data;
  CResultTable table{nullptr, &data};
};

int Sign(int n) { return (n > 0) - (n < 0); }

// ---- comparators ----------------------------------------------------------------------------

using Comparator = CResultTable::RowComparator;

struct SCompareCase {
  SCompareCase(const char* pszName_, SRowPlan a_, SRowPlan b_, Comparator compare_, int nExpected_,
               std::function<void()> settings_ = nullptr)
      : pszName(pszName_), a(std::move(a_)), b(std::move(b_)), compare(compare_), nExpected(nExpected_),
        settings(std::move(settings_)) {}
  const char* pszName;
  SRowPlan a, b;
  Comparator compare;
  int nExpected;  // sign: negative when a ranks ahead
  std::function<void()> settings;
};

SRowPlan Laps(int32_t nId, std::vector<int64_t> laps, uint8_t nStatus = 0, uint16_t nStartPosition = 0) {
  SRowPlan s;
  s.nId = nId;
  s.laps = std::move(laps);
  s.nStatus = nStatus;
  s.nStartPosition = nStartPosition;
  return s;
}
// Laps and total from the corrections alone.
SRowPlan Totals(int32_t nId, int16_t nLaps, int64_t nTotal, uint8_t nStatus = 0, uint16_t nStartPosition = 0) {
  SRowPlan s;
  s.nId = nId;
  s.nCorrectionLaps = nLaps;
  s.nCorrectionTotal = nTotal;
  s.nStatus = nStatus;
  s.nStartPosition = nStartPosition;
  return s;
}
SRowPlan With(SRowPlan s, const std::function<void(SRowPlan&)>& change) {
  change(s);
  return s;
}

TEST(ResultOrder, ComparatorsRankByTheirKeysInTurn) {
  const Comparator result = &CResultTable::CompareResult, overall = &CResultTable::CompareOverall,
                   handicap = &CResultTable::CompareHandicap, best = &CResultTable::CompareBestLap;
  const SCompareCase cases[] = {
      {"more laps ahead of a smaller total", Totals(1, 5, 900 * S), Totals(2, 4, 700 * S), result, -1},
      {"equal laps: the smaller total", Totals(1, 5, 901 * S), Totals(2, 5, 900 * S), result, 1},
      {"equal laps and totals: the smaller start position", Totals(1, 5, 900 * S, 0, 3), Totals(2, 5, 900 * S, 0, 2),
       result, 1},
      {"equal start positions too: the smaller competitor id", Totals(2, 5, 900 * S, 0, 2),
       Totals(1, 5, 900 * S, 0, 2), result, 1},
      {"no time sorts after a time", Totals(1, 5, kNoTime), Totals(2, 5, 900 * S), result, 1},
      {"status 3 behind an active row with fewer laps", Totals(1, 9, 900 * S, 3), Totals(2, 1, 90 * S), result, 1},
      {"status 4 behind status 3", Totals(1, 9, 900 * S, 4), Totals(2, 1, 90 * S, 3), result, 1},
      {"status 4 ahead of status 5", Totals(1, 1, 900 * S, 4), Totals(2, 9, 90 * S, 5), result, -1},
      {"equal out-statuses go on to the laps", Totals(1, 9, 900 * S, 5), Totals(2, 8, 90 * S, 5), result, -1},
      {"status 1 and 2 stay in place among the active", Totals(1, 4, 900 * S, 2), Totals(2, 5, 950 * S, 1), result,
       1},
      {"status 7 ranks as an ordinary row, on laps", Totals(1, 5, 900 * S, 7), Totals(2, 4, 700 * S, 0), result, -1},
      {"status 7 ranks ahead of status 3", Totals(1, 1, 900 * S, 7), Totals(2, 9, 90 * S, 3), result, -1},
      {"status 3 ranks behind status 7", Totals(1, 9, 90 * S, 3), Totals(2, 1, 900 * S, 7), result, 1},
      {"bunch finish on: the bunch total before the total",
       With(Totals(1, 5, 901 * S), [](SRowPlan& s) { s.nBunchTime = S; }), Totals(2, 5, 900500000), result, -1,
       [] { SetEnableBunchFinish(1); }},
      {"bunch finish off: the total", With(Totals(1, 5, 901 * S), [](SRowPlan& s) { s.nBunchTime = S; }),
       Totals(2, 5, 900500000), result, 1},
      {"result: the total with the time correction",
       With(Totals(1, 5, 900 * S), [](SRowPlan& s) { s.nBonus = 20 * S; }), Totals(2, 5, 905 * S), result, 1},
      {"overall: the total less the time correction",
       With(Totals(1, 5, 900 * S), [](SRowPlan& s) { s.nBonus = 20 * S; }), Totals(2, 5, 905 * S), overall, -1},
      {"overall: more laps first", Totals(1, 4, 100 * S), Totals(2, 5, 900 * S), overall, 1},
      {"handicap: the earlier last passing", Laps(1, {60 * S, 60 * S}, 0, 9), With(Laps(2, {60 * S, 61 * S}, 0, 1), [](SRowPlan&) {}),
       handicap, -1},
      {"handicap: a row without a last passing ranks after one with", Totals(1, 2, 0, 0, 1), Laps(2, {60 * S, 60 * S}, 0, 9),
       handicap, 1},
      {"best lap: the smaller best lap", Laps(1, {61 * S, 70 * S}), Laps(2, {60 * S, 90 * S}), best, 1},
      {"best lap: equal best, the smaller second best", Laps(1, {60 * S, 70 * S}), Laps(2, {60 * S, 69 * S}), best, 1},
      {"best lap: second best skipped, the earlier best lap passing",
       Laps(1, {60 * S, 70 * S}), With(Laps(2, {60 * S, 69 * S}), [](SRowPlan& s) { s.nStart = kT + S; }), best, -1,
       [] { SetBestSkipSecondTime(1); }},
      {"best lap: number 9 ahead of number 12 when all else is equal",
       With(Totals(1, 0, 0), [](SRowPlan& s) { s.number = "12"; s.nCorrectionBest = 60 * S; }),
       With(Totals(2, 0, 0), [](SRowPlan& s) { s.number = " 9b"; s.nCorrectionBest = 60 * S; }), best, 1},
      {"best lap: out-statuses last", With(Totals(1, 0, 0, 5), [](SRowPlan& s) { s.nCorrectionBest = 50 * S; }),
       With(Totals(2, 0, 0), [](SRowPlan& s) { s.nCorrectionBest = 60 * S; }), best, 1},
  };
  for (const SCompareCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    SOrderFixture f;
    if (c.settings) c.settings();
    CResultRow* pA = f.Make(c.a);
    CResultRow* pB = f.Make(c.b);
    EXPECT_EQ(Sign((f.table.*c.compare)(pA, pB)), c.nExpected);
    EXPECT_EQ(Sign((f.table.*c.compare)(pB, pA)), -c.nExpected);
  }
}

// Comparing passing times only when both rows have one ranks three rows with equal laps in a
// circle (early < late by time, late < none and none < early by start position). A row
// without a last passing ranks last among its laps instead.
TEST(ResultOrder, HandicapRowsWithoutALastPassingCannotFormACycle) {
  SOrderFixture f;
  f.table.SetType(CBaseRun::kTypeHandicap);
  CResultRow* pEarly = f.Add(Laps(1, {60 * S, 60 * S}, 0, 3));   // last passing kT + 120 s
  CResultRow* pLate = f.Add(Laps(2, {60 * S, 70 * S}, 0, 1));    // last passing kT + 130 s
  CResultRow* pNone = f.Add(Totals(3, 2, 0, 0, 2));              // two laps, no passing
  ASSERT_EQ(pNone->GetLapCount(), 2u);
  ASSERT_EQ(pNone->GetLastPassingBeforeFinish(), nullptr);
  ASSERT_EQ(pEarly->GetLapCount(), 2u);
  const Comparator compare = f.table.GetResultComparator();
  EXPECT_LT((f.table.*compare)(pEarly, pLate), 0);
  EXPECT_LT((f.table.*compare)(pLate, pNone), 0);
  EXPECT_LT((f.table.*compare)(pEarly, pNone), 0);
  f.SortWithGaps();
  EXPECT_EQ(f.Ids(f.table.GetResultOrder()), (std::vector<int32_t>{1, 2, 3}));
  // The handicap gap is by the last passing.
  EXPECT_EQ(pLate->GetGapToPrevious(0), 10 * S);
  EXPECT_EQ(pNone->GetGapToPrevious(0), 0);
}

// Random rows with ties on every key: each comparator, under each setting that it reads, is
// irreflexive, asymmetric and transitive, and so is the equivalence it leaves.
TEST(ResultOrder, EveryComparatorIsAStrictWeakOrderOnRandomRows) {
  for (uint32_t nSeed = 1; nSeed <= 3; ++nSeed) {
    SCOPED_TRACE(nSeed);
    SOrderFixture f;
    std::mt19937 random(nSeed);
    auto pick = [&random](int n) { return static_cast<int>(random() % static_cast<uint32_t>(n)); };
    const char* const numbers[] = {"1", "12", " 12", "x", "-3", "99999999999"};
    std::vector<CResultRow*> rows;
    for (int32_t nId = 1; nId <= 36; ++nId) {
      SRowPlan s;
      s.nId = nId;
      s.nStatus = static_cast<uint8_t>(pick(9));
      s.nStartPosition = static_cast<uint16_t>(pick(3));
      s.number = numbers[pick(6)];
      s.nStart = kT + pick(3) * S;
      for (int i = pick(4); i > 0; --i) s.laps.push_back((60 + pick(3)) * S);
      if (pick(4) == 0) s.nCorrectionLaps = static_cast<int16_t>(pick(3));
      if (pick(4) == 0) s.nBonus = pick(3) * S;
      if (pick(5) == 0) s.nCorrectionBest = 55 * S;
      CResultRow* p = f.Make(s);
      if (pick(3) == 0) p->SetBunchTime(pick(3) * S);
      rows.push_back(p);
    }
    const Comparator comparators[] = {&CResultTable::CompareResult, &CResultTable::CompareOverall,
                                      &CResultTable::CompareHandicap, &CResultTable::CompareBestLap};
    for (int nSettings = 0; nSettings < 4; ++nSettings) {
      SetEnableBunchFinish(nSettings & 1);
      SetBestSkipSecondTime((nSettings >> 1) & 1);
      for (Comparator compare : comparators) {
        auto c = [&](const CResultRow* a, const CResultRow* b) { return Sign((f.table.*compare)(a, b)); };
        for (const CResultRow* a : rows) {
          ASSERT_EQ(c(a, a), 0);
          for (const CResultRow* b : rows) {
            ASSERT_EQ(c(a, b), -c(b, a));
            for (const CResultRow* x : rows) {
              if (c(a, b) < 0 && c(b, x) < 0) {
                ASSERT_LT(c(a, x), 0);
              }
              if (c(a, b) == 0 && c(b, x) == 0) {
                ASSERT_EQ(c(a, x), 0);
              }
            }
          }
        }
      }
    }
  }
}

// ---- gap rules and gaps along an order ---------------------------------------------------------

TEST(ResultOrder, GapRulesGiveTimesLapsOrNoGap) {
  struct SCase {
    const char* pszName;
    SRowPlan a, b;
    CResultTable::GapRule rule;
    int64_t nExpected;
    uint32_t nTruncation;
  };
  const CResultTable::GapRule total = &CResultTable::GapByTotal, best = &CResultTable::GapByBestLap,
                              corrected = &CResultTable::GapByCorrectedTotal, last = &CResultTable::GapByLastPassing;
  const SCase cases[] = {
      {"equal laps: the time behind", Totals(1, 5, 600 * S), Totals(2, 5, 603500000), total, 3500000, 1},
      {"one lap down: 0x10000 in the high word", Totals(1, 5, 600 * S), Totals(2, 4, 500 * S), total, kLap, 1},
      {"three laps down", Totals(1, 5, 600 * S), Totals(2, 2, 500 * S), total, 3 * kLap, 1},
      {"truncated to seconds: 10.2 s and 10.6 s are level", Totals(1, 5, 10200000), Totals(2, 5, 10600000), total, 0, 4},
      {"truncated to tenths", Totals(1, 5, 10200000), Totals(2, 5, 10690000), total, 400000, 3},
      {"status 3 ahead: no gap", Totals(1, 5, 600 * S, 3), Totals(2, 5, 610 * S), total, kNoTime, 1},
      {"status 5 behind: no gap", Totals(1, 5, 600 * S), Totals(2, 5, 610 * S, 5), total, kNoTime, 1},
      {"status 4 keeps its gap", Totals(1, 5, 600 * S), Totals(2, 5, 610 * S, 4), total, 10 * S, 1},
      {"no total behind: no gap", Totals(1, 5, 600 * S), Totals(2, 0, 0), total, kNoTime, 1},
      {"ahead on fewer laps: the lap difference in the high word",
       Totals(1, 4, 600 * S), Totals(2, 5, 601 * S), total, static_cast<int64_t>(0xFFFF000000000000ull | 1000000), 1},
      {"best lap: the difference of the best laps", Laps(1, {60 * S, 65 * S}), Laps(2, {62 * S}), best, 2 * S, 1},
      {"best lap: none behind", Laps(1, {60 * S}), Laps(2, {}), best, kNoTime, 1},
      {"corrected total: the time correction is taken off",
       Totals(1, 5, 600 * S), With(Totals(2, 5, 610 * S), [](SRowPlan& s) { s.nBonus = 4 * S; }), corrected, 10 * S, 1},
      {"last passing: the later passing's distance", Laps(1, {60 * S, 60 * S}), Laps(2, {60 * S, 62 * S}), last, 2 * S, 1},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    SOrderFixture f;
    SetResultTruncation(c.nTruncation);
    CResultRow* pA = f.Make(c.a);
    CResultRow* pB = f.Make(c.b);
    EXPECT_EQ((f.table.*c.rule)(pA, pB), c.nExpected);
  }
}

TEST(ResultOrder, GapsAlongTheResultOrderCarryLapsAndTimesToTheFirst) {
  SOrderFixture f;
  // Added out of order; the sort puts them 1, 2, 3, 4.
  CResultRow* p3 = f.Add(Totals(3, 4, 590 * S));
  CResultRow* p1 = f.Add(Totals(1, 5, 600 * S));
  CResultRow* p4 = f.Add(Totals(4, 4, 595 * S));
  CResultRow* p2 = f.Add(Totals(2, 5, 602 * S));
  f.SortWithGaps();
  EXPECT_EQ(f.Ids(f.table.GetResultOrder()), (std::vector<int32_t>{1, 2, 3, 4}));
  EXPECT_EQ(f.Positions(f.table.GetResultOrder(), 0), (std::vector<uint16_t>{1, 2, 3, 4}));
  EXPECT_EQ(p1->GetGapToFirst(0), 0);
  EXPECT_EQ(p2->GetGapToPrevious(0), 2 * S);
  EXPECT_EQ(p2->GetGapToFirst(0), 2 * S);
  EXPECT_EQ(p3->GetGapToPrevious(0), kLap);
  EXPECT_EQ(static_cast<uint64_t>(p3->GetGapToPrevious(0)) >> 32, 0x10000u);
  // A lap behind the first: the time part of the row ahead's gap does not carry over.
  EXPECT_EQ(p3->GetGapToFirst(0), kLap);
  EXPECT_EQ(p4->GetGapToPrevious(0), 5 * S);
  EXPECT_EQ(p4->GetGapToFirst(0), kLap + 5 * S);
  EXPECT_EQ(p1->GetGapToNext(0), 2 * S);
  EXPECT_EQ(p3->GetGapToNext(0), 5 * S);
  EXPECT_EQ(p4->GetGapToNext(0), 0x0000FFFFFFFFFFFFll);
  // The row just ahead of a lapped row keeps the gap to next it had: a one-lap gap is shown
  // at the lapped row, not at the row ahead.
  EXPECT_EQ(p2->GetGapToNext(0), 0x0000FFFFFFFFFFFFll);
  // The category result vector orders and numbers alike.
  const CResultTable::CRowVector* pCategory = f.table.GetGroupRows(1, CResultTable::kOrderCategoryResult);
  ASSERT_NE(pCategory, nullptr);
  EXPECT_EQ(f.Ids(*pCategory), (std::vector<int32_t>{1, 2, 3, 4}));
  EXPECT_EQ(f.Positions(*pCategory, 2), (std::vector<uint16_t>{1, 2, 3, 4}));
  EXPECT_EQ(f.table.GetRowAtPosition(0, 3), p3);
  EXPECT_EQ(f.table.GetRowAtPosition(0, 5), nullptr);
  EXPECT_EQ(f.table.GetRowAtPosition(0, 0), nullptr);
  EXPECT_EQ(f.table.GetRowAtPosition(2, 1), nullptr);
}

// ---- incremental moves ---------------------------------------------------------------------

// A race taken passing by passing: after every lap each order is what a full sort gives (rows
// only gain on their own laps, so moving forward is enough), and at the end the gaps the
// incremental steps left equal those of a full recalculation.
TEST(ResultOrder, LapByLapMovesKeepEveryOrderAsAFullSortWouldHaveIt) {
  for (uint32_t nSeed = 1; nSeed <= 4; ++nSeed) {
    SCOPED_TRACE(nSeed);
    SOrderFixture f;
    SetEnableBunchFinish(nSeed % 2);
    std::mt19937 random(nSeed);
    struct SPass {
      int64_t nTime;
      CResultRow* pRow;
    };
    std::vector<SPass> race;
    for (int32_t nId = 1; nId <= 8; ++nId) {
      CResultRow* p = f.Add(With(Totals(nId, 0, 0), [&](SRowPlan& s) {
        s.nCategory = nId % 3;
        s.nStartPosition = static_cast<uint16_t>(9 - nId);
      }));
      int64_t nTime = kT + (nId % 4) * S / 2;
      race.push_back({nTime, p});
      for (int nLap = 0; nLap < 6; ++nLap) race.push_back({nTime += (58 + static_cast<int>(random() % 5)) * S, p});
    }
    std::stable_sort(race.begin(), race.end(), [](const SPass& a, const SPass& b) { return a.nTime < b.nTime; });
    f.SortWithGaps();
    auto check = [&f](const CResultTable::CRowVector& order, CResultTable::RowComparator compare, int nIndex) {
      std::vector<CResultRow*> sorted(order.begin(), order.end());
      std::stable_sort(sorted.begin(), sorted.end(),
                       [&](const CResultRow* a, const CResultRow* b) { return (f.table.*compare)(a, b) < 0; });
      ASSERT_TRUE(std::equal(sorted.begin(), sorted.end(), order.begin())) << "order " << nIndex;
      if (nIndex < 0) return;
      for (int i = 0; i < order.GetCount(); ++i) ASSERT_EQ(order.ElementAt(i)->GetPosition(nIndex), i + 1);
    };
    for (const SPass& pass : race) {
      const uint16_t nBefore = pass.pRow->GetPosition(0);
      ASSERT_NE(f.Pass(pass.pRow, pass.nTime), nullptr);
      f.table.UpdateOrdersAfterLap(pass.pRow);
      ASSERT_LE(pass.pRow->GetPosition(0), nBefore);
      check(f.table.GetResultOrder(), &CResultTable::CompareResult, 0);
      check(f.table.GetBestLapOrder(), &CResultTable::CompareBestLap, 1);
      check(f.table.GetOverallOrder(), &CResultTable::CompareOverall, -1);
      for (const auto& entry : *f.table.GetGroupedRows(2)) check(*entry.second, &CResultTable::CompareResult, 2);
      for (const auto& entry : *f.table.GetGroupedRows(3)) check(*entry.second, &CResultTable::CompareBestLap, 3);
    }
    EXPECT_EQ(f.table.GetLeaderChanges().GetCount() >= 1, true);
    EXPECT_EQ(f.table.GetLeader(), f.table.GetOverallOrder().ElementAt(0));

    std::vector<int64_t> incremental;
    auto gaps = [&f] {
      std::vector<int64_t> all;
      for (const auto& pRow : f.rows)
        for (int i = 0; i < 4; ++i) {
          all.push_back(pRow->GetGapToFirst(i));
          all.push_back(pRow->GetGapToPrevious(i));
        }
      return all;
    };
    incremental = gaps();
    f.SortWithGaps();
    for (const auto& entry : *f.table.GetGroupedRows(2))
      f.table.ComputeGaps(0, *entry.second, 2, &CResultTable::GapByTotal);
    for (const auto& entry : *f.table.GetGroupedRows(3))
      f.table.ComputeGaps(0, *entry.second, 3, &CResultTable::GapByBestLap);
    EXPECT_EQ(incremental, gaps());
  }
}

// A lap that overtakes moves the row past the rows it now beats and no further; the rows it
// passed show that they lost a place, the row ahead is left alone, and the gaps from the row
// ahead of the mover on are new.
TEST(ResultOrder, ALapThatOvertakesMovesTheRowPastTheRowsItBeatsOnly) {
  SOrderFixture f;
  CResultRow* pA = f.Add(Laps(1, {59 * S, 59 * S, 59 * S, 59 * S, 59 * S}));
  CResultRow* pB = f.Add(Laps(2, {60 * S, 60 * S, 60 * S, 61 * S}));
  CResultRow* pC = f.Add(Laps(3, {60 * S, 60 * S, 60 * S, 62 * S}));
  CResultRow* pD = f.Add(Laps(4, {60 * S, 60 * S, 60 * S, 63 * S}));
  f.SortWithGaps();
  for (CResultRow* p : {pA, pB, pC, pD}) p->SetStateCode(CResultRow::kStateNone);
  f.Pass(pD, kT + 300 * S);
  f.table.UpdateOrdersAfterLap(pD);
  EXPECT_EQ(f.Ids(f.table.GetResultOrder()), (std::vector<int32_t>{1, 4, 2, 3}));
  EXPECT_EQ(f.Positions(f.table.GetResultOrder(), 0), (std::vector<uint16_t>{1, 2, 3, 4}));
  EXPECT_EQ(pA->GetStateCode(), CResultRow::kStateNone);
  EXPECT_EQ(pB->GetStateCode(), CResultRow::kStateLost);
  EXPECT_EQ(pC->GetStateCode(), CResultRow::kStateLost);
  EXPECT_EQ(pD->GetGapToPrevious(0), 5 * S);
  EXPECT_EQ(pD->GetGapToFirst(0), 5 * S);
  EXPECT_EQ(pB->GetGapToPrevious(0), kLap);
  EXPECT_EQ(pB->GetGapToFirst(0), kLap);
  EXPECT_EQ(pC->GetGapToFirst(0), kLap + S);
  EXPECT_EQ(pA->GetGapToNext(0), 5 * S);
  // The category and the overall order moved alike; D's 57 s lap leads the best laps.
  EXPECT_EQ(f.Ids(*f.table.GetGroupRows(1, 2)), (std::vector<int32_t>{1, 4, 2, 3}));
  EXPECT_EQ(f.Ids(f.table.GetOverallOrder()), (std::vector<int32_t>{1, 4, 2, 3}));
  EXPECT_EQ(f.Ids(f.table.GetBestLapOrder()), (std::vector<int32_t>{4, 1, 2, 3}));
  EXPECT_EQ(pA->GetGapToPrevious(1), 2 * S);
  EXPECT_EQ(f.table.GetLeader(), pA);
}

// ---- bunch times -----------------------------------------------------------------------------

TEST(ResultOrder, FinishersWithinTheBunchGapShareTheFirstOfTheBunchsTotal) {
  struct SCase {
    const char* pszName;
    int32_t nMilli;
    std::vector<int64_t> totals;  // finishers in order
    std::vector<int64_t> bunchTotals;
    std::vector<uint8_t> markers;
  };
  const SCase cases[] = {
      {"1.1 s apart: one bunch", -1, {600 * S, 601100000}, {600 * S, 600 * S}, {15, 23}},
      {"1.2 s apart: two", -1, {600 * S, 601200000}, {600 * S, 601200000}, {15, 15}},
      {"a chain of 1.1 s gaps stays one bunch", -1, {600 * S, 601100000, 602200000}, {600 * S, 600 * S, 600 * S},
       {15, 23, 23}},
      {"the setting's own limit", 500, {600 * S, 600500000, 601100000}, {600 * S, 600 * S, 601100000}, {15, 23, 15}},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    SOrderFixture f;
    SetEnableBunchFinish(1);
    SetBunchFinishMilli(c.nMilli);
    std::vector<CResultRow*> rows;
    for (size_t i = 0; i < c.totals.size(); ++i) {
      // Start positions in reverse, so that only the totals can keep the finish order.
      CResultRow* p = f.Add(Totals(static_cast<int32_t>(i + 1), 5, c.totals[i], 0, static_cast<uint16_t>(9 - i)));
      p->SetStateCode(CResultRow::kStateFinished);
      rows.push_back(p);
    }
    CResultRow* pRiding = f.Add(Totals(9, 4, 550 * S));
    f.SortWithGaps();
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i]->GetBunchTotal(), c.bunchTotals[i]) << i;
      EXPECT_EQ(rows[i]->GetBunchMarker(), c.markers[i]) << i;
      EXPECT_EQ(rows[i]->GetPosition(0), i + 1);
    }
    // In a bunch the gap to the row ahead is 0; the gap ahead overall keeps the real distance.
    if (c.markers[1] == 23) {
      EXPECT_EQ(rows[1]->GetGapToPrevious(0), 0);
      EXPECT_EQ(rows[1]->GetGapAheadOverall(), c.totals[1] - c.totals[0]);
    }
    EXPECT_EQ(pRiding->GetBunchMarker(), CResultRow::kMarkerNormal);
    EXPECT_EQ(pRiding->GetBunchTotal(), 550 * S);
  }
}

TEST(ResultOrder, WithoutBunchFinishTheTotalsStandAsTheyAre) {
  SOrderFixture f;
  CResultRow* pA = f.Add(Totals(1, 5, 600 * S));
  CResultRow* pB = f.Add(Totals(2, 5, 601100000));
  pA->SetStateCode(CResultRow::kStateFinished);
  pB->SetStateCode(CResultRow::kStateFinished);
  f.SortWithGaps();
  EXPECT_EQ(pB->GetBunchTotal(), 601100000);
  EXPECT_EQ(pB->GetGapToPrevious(0), 1100000);
}

// ---- correction positions ----------------------------------------------------------------------

TEST(ResultOrder, CorrectionPositionsPlaceRowsAndTiesGoByCompetitorId) {
  SOrderFixture f;
  f.table.SetFlags(CResultTable::kRunCorrectionPositions);
  f.Add(Totals(1, 5, 600 * S));
  f.Add(With(Totals(2, 5, 601 * S), [](SRowPlan& s) { s.nCorrectionPosition = 1; }));
  f.Add(Totals(3, 5, 602 * S));
  f.Add(With(Totals(5, 5, 603 * S), [](SRowPlan& s) { s.nCorrectionPosition = 4; }));
  f.Add(With(Totals(4, 5, 604 * S), [](SRowPlan& s) { s.nCorrectionPosition = 4; s.nCategory = 2; }));
  f.Add(With(Totals(6, 5, 605 * S), [](SRowPlan& s) { s.nCorrectionPosition = 40; s.nCategory = 2; }));
  f.Add(With(Totals(7, 5, 606 * S), [](SRowPlan& s) { s.nCategory = 2; }));
  f.SortWithGaps();
  f.table.ApplyCorrectionPositions();
  // Equal correction positions are inserted by competitor id, each at its place: the later
  // insertion ends ahead, the same way at every recalculation.
  EXPECT_EQ(f.Ids(f.table.GetResultOrder()), (std::vector<int32_t>{2, 1, 3, 5, 4, 7, 6}));
  EXPECT_EQ(f.Positions(f.table.GetResultOrder(), 0), (std::vector<uint16_t>{1, 2, 3, 4, 5, 6, 7}));
  const CResultTable::CRowVector* pCategory = f.table.GetGroupRows(2, CResultTable::kOrderCategoryResult);
  ASSERT_NE(pCategory, nullptr);
  EXPECT_EQ(f.Ids(*pCategory), (std::vector<int32_t>{4, 7, 6}));
  EXPECT_EQ(f.Positions(*pCategory, 2), (std::vector<uint16_t>{1, 2, 3}));
  // The gaps follow the imposed order.
  EXPECT_EQ(f.table.GetRowAtPosition(0, 1)->GetGapToFirst(0), 0);
  EXPECT_EQ(f.table.GetRowAtPosition(0, 2)->GetGapToPrevious(0), -1 * S);

  // A running run keeps the order of the results.
  SOrderFixture running;
  running.table.SetFlags(CResultTable::kRunCorrectionPositions | CResultTable::kRunRunning);
  running.Add(Totals(1, 5, 600 * S));
  running.Add(With(Totals(2, 5, 601 * S), [](SRowPlan& s) { s.nCorrectionPosition = 1; }));
  running.SortWithGaps();
  running.table.ApplyCorrectionPositions();
  EXPECT_EQ(running.Ids(running.table.GetResultOrder()), (std::vector<int32_t>{1, 2}));
}

// ---- classification ----------------------------------------------------------------------------

TEST(ResultOrder, QualificationTypesClassifyRowsAndDescribeTheirLimit) {
  struct SCase {
    const char* pszName;
    uint8_t nType;
    double dValue;
    std::vector<uint32_t> classified;  // in result order
    const char* pszQualification;
    int64_t nLimit;
  };
  // Rows in result order: laps 10, 9, 8, 7, 5, and a row without laps; best laps 60, 62,
  // 63, 70, none, none seconds.
  const SCase cases[] = {
      {"1: positions below the value", 1, 3, {1, 1, 0, 0, 0, 0}, "from position 3", kNoTime},
      {"1: a negative value classifies nobody", 1, -4, {0, 0, 0, 0, 0, 0}, "from position 0", kNoTime},
      {"2: best lap within the percentage of the first's", 2, 105, {1, 1, 1, 0, 0, 0}, "105% = 1:03.000", 63 * S},
      {"3: within the percentage of the top 2's average", 3, 2105, {1, 1, 1, 0, 0, 0}, "105% of top 2 = 1:04.050",
       64050000},
      {"3: the top X is at most the row count", 3, 99100, {1, 1, 1, 0, 0, 0}, "100% of top 6 = 1:03.750", 63750000},
      {"4: best lap within a time", 4, 62.5e6, {1, 1, 0, 0, 0, 0}, "1:02.500", 62500000},
      {"5: 75% of the leader's 10 laps, rounded up", 5, 75, {1, 1, 1, 0, 0, 0}, "75% = 8 Laps", kNoTime},
      {"5: 100% asks one lap less than the leader", 5, 100, {1, 1, 0, 0, 0, 0}, "100% = 9 Laps", kNoTime},
      {"6: 75% of the leader's laps, cut", 6, 75, {1, 1, 1, 1, 0, 0}, "75% = 7 Laps", kNoTime},
      {"7: a number of laps", 7, 7, {1, 1, 1, 1, 0, 0}, "7 Laps", kNoTime},
      {"7: not a number classifies from 0 laps", 7, std::nan(""), {1, 1, 1, 1, 1, 1}, "0 Laps", kNoTime},
      {"7: beyond every integer", 7, 1e300, {0, 0, 0, 0, 0, 0}, "2147483647 Laps", kNoTime},
      {"other types classify everybody", 0, 5, {1, 1, 1, 1, 1, 1}, "", kNoTime},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    SOrderFixture f;
    f.table.SetQualification(c.nType, c.dValue);
    const int64_t bests[] = {60 * S, 62 * S, 63 * S, 70 * S, 0, 0};
    const int16_t laps[] = {10, 9, 8, 7, 5, 0};
    for (int i = 0; i < 6; ++i)
      f.Add(With(Totals(i + 1, laps[i], 600 * S + i * S), [&](SRowPlan& s) { s.nCorrectionBest = bests[i]; }));
    f.SortWithGaps();
    ASSERT_EQ(f.Ids(f.table.GetResultOrder()), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
    f.table.UpdateClassification();
    std::vector<uint32_t> classified;
    for (const CResultRow* p : f.table.GetResultOrder()) classified.push_back(p->IsClassified());
    EXPECT_EQ(classified, c.classified);
    EXPECT_EQ(f.table.GetQualificationText(), c.pszQualification);
    EXPECT_EQ(f.table.GetClassificationLimit(), c.nLimit);
    EXPECT_EQ(f.table.GetClassificationText(), "Not classified");
  }
}

// A share of the leader's laps is a share of the row's own category leader's: categories that
// race 8 and 4 laps are each classified against their own first row.
TEST(ResultOrder, LapSharesCountAgainstTheLeaderOfTheRowsCategory) {
  struct SCase {
    uint8_t nType;
    std::vector<uint32_t> classified;  // rows 1-3 of category 1, rows 4-6 of category 2
    const char* pszFirst;              // the qualification text of category 1, then of category 2
    const char* pszSecond;
  };
  // Category 1: 8, 6 and 5 laps; category 2: 4, 3 and 2. 60%: 4.8 and 2.4 laps.
  for (const SCase& c : {SCase{CBaseRun::kQualifyMinLeaderLapsUp, {1, 1, 1, 1, 1, 0}, "60% = 5 Laps", "60% = 3 Laps"},
                         SCase{CBaseRun::kQualifyMinLeaderLapsDown, {1, 1, 1, 1, 1, 1}, "60% = 4 Laps", "60% = 2 Laps"}}) {
    SCOPED_TRACE(static_cast<int>(c.nType));
    SOrderFixture f;
    f.table.SetQualification(c.nType, 60);
    const int16_t laps[] = {8, 6, 5, 4, 3, 2};
    for (int i = 0; i < 6; ++i)
      f.Add(With(Totals(i + 1, laps[i], 600 * S), [i](SRowPlan& s) { s.nCategory = i < 3 ? 1 : 2; }));
    f.SortWithGaps();
    ASSERT_EQ(f.Ids(f.table.GetResultOrder()), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
    f.table.UpdateClassification();
    std::vector<uint32_t> classified;
    for (const CResultRow* p : f.table.GetResultOrder()) classified.push_back(p->IsClassified());
    EXPECT_EQ(classified, c.classified);
    // Each category's text names its own leader's share; the run's that of the run's leader.
    EXPECT_EQ(f.table.GetQualificationText(1), c.pszFirst);
    EXPECT_EQ(f.table.GetQualificationText(2), c.pszSecond);
    EXPECT_EQ(f.table.GetQualificationText(), c.pszFirst);
    EXPECT_EQ(f.table.GetQualificationText(3), c.pszFirst) << "a category without rows";
  }
}

// The average of the top X rows' best laps when none of them has one: 0, not a division by 0.
TEST(ResultOrder, AverageOfTheTopRowsWithoutBestLapsIsZero) {
  SOrderFixture f;
  f.table.SetQualification(CBaseRun::kQualifyMaxAvgBestLapTime, 3105);
  for (int32_t nId = 1; nId <= 4; ++nId) f.Add(Totals(nId, static_cast<int16_t>(10 - nId), 600 * S));
  f.Add(With(Totals(5, 2, 600 * S), [](SRowPlan& s) { s.nCorrectionBest = 60 * S; }));
  f.SortWithGaps();
  f.table.UpdateClassification();
  EXPECT_EQ(f.table.GetClassificationLimit(), 0);
  for (const CResultRow* p : f.table.GetResultOrder()) EXPECT_EQ(p->IsClassified(), 0u) << p->GetCompetitorId();
}

TEST(ResultOrder, RowsOutOfTheRaceAtTheEndAreNotClassified) {
  SOrderFixture f;
  f.table.SetQualification(CBaseRun::kQualifyMinLaps, 0);
  f.Add(Totals(1, 5, 600 * S));
  f.Add(Totals(2, 3, 600 * S, 2));  // disqualified in place: stays classified
  f.Add(Totals(3, 9, 600 * S, 3));
  f.Add(Totals(4, 9, 600 * S, 4));
  f.Add(Totals(5, 9, 600 * S, 5));
  f.SortWithGaps();
  f.table.UpdateClassification();
  std::vector<uint32_t> classified;
  for (const CResultRow* p : f.table.GetResultOrder()) classified.push_back(p->IsClassified());
  EXPECT_EQ(f.Ids(f.table.GetResultOrder()), (std::vector<int32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(classified, (std::vector<uint32_t>{1, 1, 0, 0, 0}));
}

// "ClassifiedText" is a key chosen in the data: its text comes as it stands, never used as a
// format, and a key no table has comes as the key.
TEST(ResultOrder, TheClassificationTextIsTheSettingsTranslationUnformatted) {
  SOrderFixture f;
  f.Add(Totals(1, 5, 600 * S));
  f.data.SetSetting("ClassifiedText", "lgHint_Name_Version_Server");
  f.table.UpdateClassification();
  EXPECT_EQ(f.table.GetClassificationText(),
            CLanguages::GetInstance().TranslateUnformatted("lgHint_Name_Version_Server"));
  EXPECT_NE(f.table.GetClassificationText().find("%s"), std::string::npos);
  f.data.SetSetting("ClassifiedText", "Unplaced %s%n%n");
  f.table.UpdateClassification();
  EXPECT_EQ(f.table.GetClassificationText(), "Unplaced %s%n%n");
  f.data.SetSetting("ClassifiedText", "");
  f.table.UpdateClassification();
  EXPECT_EQ(f.table.GetClassificationText(), "Not classified");
}

}  // namespace
