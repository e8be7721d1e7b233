// The result-of-lap view inside a Result Manager, as a console sees it: the standings at a
// leader's lap, at a prime and at a timeline passing, re-ordered and re-numbered with their
// gaps; two views with different options side by side; rows that leave with their competitor;
// a view opened while the table loads; a corrected passing.
#include "views/LapResultViews.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "views/LapResultViewTestSupport.h"

using namespace lapviewtest;

namespace {

constexpr int64_t kSkip = INT64_MIN;
int64_t Laps(int64_t n) { return n << 48; }

// Nine riders on laps of about a minute; the leader (1) completes lap 5 at 300 s.
//   3, 6 and 2 cross together each lap (start positions 1, 1 and 2);
//   4 is slower, 5 a lap down at lap 5, 9 two laps down, 8 stopped after a lap (status 6),
//   7 rode with the leader but did not start officially (status 4).
//   1, 3 and 4 pass the first split once, during lap 4 (210, 215 and 250 s).
void BuildRace(SLapViews& f) {
  f.AddRider(1, 3);
  f.AddRider(2, 2);
  f.AddRider(3, 1);
  f.AddRider(4, 4);
  f.AddRider(5, 5);
  f.AddRider(6, 1);
  f.AddRider(7, 7, 4);
  f.AddRider(8, 8, 6);
  f.AddRider(9, 9);
  f.riders[0]->SetBonusTime(0, 3 * kSecond);
  f.riders[0]->SetBonusPoints(0, 5.0);
  AddCrossings(f.passings, 1, 100, {60, 120, 180, 240, 300, 360});
  AddCrossings(f.passings, 2, 200, {62, 124, 186, 248, 310});
  AddCrossings(f.passings, 3, 300, {62, 124, 186, 248, 310});
  AddCrossings(f.passings, 4, 400, {70, 140, 210, 280, 350});
  AddCrossings(f.passings, 5, 500, {75, 150, 225, 299});
  AddCrossings(f.passings, 6, 600, {62, 124, 186, 248, 310});
  AddCrossings(f.passings, 7, 700, {61, 121, 181, 241, 301});
  AddCrossings(f.passings, 8, 800, {60});
  AddCrossings(f.passings, 9, 900, {100, 200, 290});
  AddCrossings(f.passings, 1, 1000, {210}, kIntermediate);
  AddCrossings(f.passings, 3, 1100, {215}, kIntermediate);
  AddCrossings(f.passings, 4, 1200, {250}, kIntermediate);
  std::stable_sort(f.passings.begin(), f.passings.end(),
                   [](const auto& a, const auto& b) { return a->GetTimeOfDay() < b->GetTimeOfDay(); });
}

struct SExpected {
  uint32_t nKey;
  int64_t nLaps;
  int64_t nTotal;        // seconds
  int64_t nDiff;         // gap to first, or the split's time of day with a prime
  int64_t nGap;          // gap to previous, or the prime's bonus time
};

TEST(ResultOfLapViewTest, StandingsAtALeadersLapAPrimeAndASplit) {
  const std::string kAfter200 = std::to_string(kStart + 200 * kSecond);
  const struct {
    const char* pszName;
    Options options;
    std::vector<uint32_t> order;
    std::vector<SExpected> rows;
  } kCases[] = {
      // Laps first, then elapsed time, start position, key; a status 6 rider keeps its place by
      // laps, the one that did not start (4) goes last whatever its laps. Gaps on equal laps are
      // times; a lap down shows laps, and the gap to first adds the lap counts only.
      {"lead lap 5",
       {{"LeadLap", "5"}},
       {1, 3, 6, 2, 4, 5, 9, 8, 7},
       {{1, 5, 300, kSkip, kSkip},
        {3, 5, 310, 10 * kSecond, 10 * kSecond},
        {6, 5, 310, 10 * kSecond, 0},
        {2, 5, 310, 10 * kSecond, 0},
        {4, 5, 350, 50 * kSecond, 40 * kSecond},
        {5, 4, 299, Laps(1), Laps(1)},
        {9, 3, 290, Laps(2), Laps(1)},
        {8, 1, 60, Laps(4), Laps(2)}}},
      // A prime at lead lap 3: every row shows lap 3 of the leader, the order goes by time
      // alone (9, a lap down, ahead of 4), the prime's bonus is the competitor's. The rider
      // stopped before lap 3 has no such lap and is not listed.
      {"prime at lead lap 3",
       {{"LeadLap", "3"}, {"PrimeIndex", "0"}},
       {1, 3, 6, 2, 9, 4, 5, 7},
       {{1, 3, 180, kNoTime, 3 * kSecond}, {3, 3, 186, kNoTime, 0}, {9, 3, 200, kNoTime, 0}, {4, 3, 210, kNoTime, 0}}},
      // A prime at the first split after 200 s: only riders that passed it then, by their
      // passing there; the total runs to the split.
      {"prime at a split after a time",
       {{"PrimeIndex", "0"}, {"TimelineIndex", "1"}, {"PrimeTime", kAfter200}},
       {1, 3, 4},
       {{1, 4, 210, kStart + 210 * kSecond, 3 * kSecond},
        {3, 4, 215, kStart + 215 * kSecond, 0},
        {4, 4, 250, kStart + 250 * kSecond, 0}}},
      // Prime time 0: lap 3, with the splits of the lap after it; rows without a split follow
      // by elapsed time.
      {"prime time 0 takes the next lap's splits",
       {{"LeadLap", "3"}, {"PrimeIndex", "0"}, {"TimelineIndex", "1"}, {"PrimeTime", "0"}},
       {1, 3, 4, 6, 2, 9, 5, 7},
       {{1, 3, 210, kStart + 210 * kSecond, kSkip}, {6, 3, 186, kNoTime, kSkip}, {9, 2, 200, kNoTime, kSkip}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszName);
    SLapViews f;
    BuildRace(f);
    f.Open("lgView_ResultsOfLap", 7, c.options);
    EXPECT_EQ(f.Order(7), c.order);
    const bool bPrime = c.options.size() > 1;
    std::vector<std::string> results;
    const auto& columns = f.Reader(7).Definition().columns;
    for (auto it = std::find_if(columns.begin(), columns.end(), [](const CZBColumn& k) { return k.m_sKey == "lgHeader_LastTm"; });
         it != columns.end(); ++it)
      results.push_back(it->m_sKey);
    const std::vector<std::string> kPrimeColumns = {"lgHeader_LastTm", "lgHeader_LastSpd", "lgHeader_Laps",
                                                    "lgHeader_TotalTm", "lgHeader_IntermediateTm",
                                                    "lgcycleHeader_PrimeBonusTime", "lgcycleHeader_PrimeBonusPoints"};
    const std::vector<std::string> kGapColumns = {"lgHeader_LastTm", "lgHeader_LastSpd", "lgHeader_Laps",
                                                  "lgHeader_TotalTm", "lgHeader_Diff", "lgHeader_Gap"};
    EXPECT_EQ(results, bPrime ? kPrimeColumns : kGapColumns);
    for (const SExpected& e : c.rows) {
      SCOPED_TRACE(e.nKey);
      const auto cells = f.Cells(7, e.nKey);
      ASSERT_FALSE(cells.empty());
      const auto order = f.Order(7);
      const uint32_t nPosition = static_cast<uint32_t>(std::find(order.begin(), order.end(), e.nKey) - order.begin()) + 1;
      EXPECT_EQ(cells.at("lgHeader_Pos").nValue, nPosition);
      EXPECT_EQ(f.Reader(7).Rows().at(e.nKey).nPosition, nPosition);
      EXPECT_EQ(cells.at("lgHeader_Laps").nValue, e.nLaps);
      EXPECT_EQ(cells.at("lgHeader_TotalTm").nValue, e.nTotal * kSecond);
      const char* pszFirst = bPrime ? "lgHeader_IntermediateTm" : "lgHeader_Diff";
      const char* pszSecond = bPrime ? "lgcycleHeader_PrimeBonusTime" : "lgHeader_Gap";
      if (e.nDiff != kSkip) EXPECT_EQ(cells.at(pszFirst).nValue, e.nDiff);
      if (e.nGap != kSkip) EXPECT_EQ(cells.at(pszSecond).nValue, e.nGap);
      if (bPrime) EXPECT_EQ(cells.at("lgcycleHeader_PrimeBonusPoints").dValue, e.nKey == 1 ? 5.0 : 0.0);
    }
  }
}

TEST(ResultOfLapViewTest, TwoViewsWithAndWithoutAPrimeKeepTheirOwnColumns) {
  SLapViews f;
  BuildRace(f);
  // Either order of opening: the later view's options must not reach the earlier one's rows.
  f.Open("lgView_ResultsOfLap", 7, {{"LeadLap", "5"}});
  f.Open("lgView_ResultsOfLap", 8, {{"LeadLap", "3"}, {"PrimeIndex", "0"}, {"TimelineIndex", "1"}, {"PrimeTime", "0"}});
  f.Open("lgView_ResultsOfLap", 9, {{"LeadLap", "5"}});
  ASSERT_EQ(f.Reader(7).Rows().size(), 9u);
  ASSERT_EQ(f.Reader(8).Rows().size(), 8u);
  // A corrected passing: the table takes its passings again and every view sends its rows,
  // which each console decodes by its own definition (the reader fails the test otherwise);
  // the rows show the corrected times.
  size_t nSeen[10] = {};
  for (uint32_t nHandle : {7u, 8u, 9u}) nSeen[nHandle] = f.Reader(nHandle).Messages().size();
  Passings changed;
  changed.push_back(Crossing(402, 4, kStart + 185 * kSecond));
  changed.push_back(Crossing(404, 4, kStart + 305 * kSecond));
  f.Modify(changed);
  for (uint32_t nHandle : {7u, 8u, 9u}) EXPECT_GT(f.Reader(nHandle).Messages().size(), nSeen[nHandle]) << nHandle;
  EXPECT_EQ(f.Order(7), (std::vector<uint32_t>{1, 4, 3, 6, 2, 5, 9, 8, 7}));
  EXPECT_EQ(f.Order(9), f.Order(7));
  EXPECT_EQ(f.Cells(7, 4).at("lgHeader_TotalTm").nValue, 305 * kSecond);
  EXPECT_EQ(f.Cells(7, 4).at("lgHeader_Gap").nValue, 5 * kSecond);
  EXPECT_EQ(f.Cells(7, 3).at("lgHeader_Gap").nValue, 5 * kSecond);
  EXPECT_EQ(f.Cells(8, 1).at("lgcycleHeader_PrimeBonusTime").nValue, 3 * kSecond);
  EXPECT_EQ(f.Cells(8, 4).at("lgHeader_LastTm").nValue, 45 * kSecond);
  EXPECT_EQ(f.Order(8), (std::vector<uint32_t>{1, 3, 4, 6, 2, 9, 5, 7}));
}

TEST(ResultOfLapViewTest, ARemovedCompetitorsRowLeavesAndTheOthersMoveUp) {
  SLapViews f;
  BuildRace(f);
  f.Open("lgView_ResultsOfLap", 7, {{"LeadLap", "5"}});
  ASSERT_EQ(f.Order(7), (std::vector<uint32_t>{1, 3, 6, 2, 4, 5, 9, 8, 7}));
  // The table frees the removed rider's result row after telling it: the view row must leave
  // before (ASan sees any later read), and the recalculation that follows refills the rest.
  f.RemoveRiders({3});
  bool bRemoved = false;
  for (const auto& m : f.Reader(7).Messages())
    if (m.nId == MSG_VIEW_ROWS_REMOVED)
      for (const auto& row : m.rows) bRemoved |= row.nKey == 3;
  EXPECT_TRUE(bRemoved);
  EXPECT_EQ(f.Order(7), (std::vector<uint32_t>{1, 6, 2, 4, 5, 9, 8, 7}));
  EXPECT_EQ(f.Cells(7, 6).at("lgHeader_Pos").nValue, 2);
  EXPECT_EQ(f.Cells(7, 6).at("lgHeader_Gap").nValue, 10 * kSecond);
}

TEST(ResultOfLapViewTest, ARowWhoseResultRowNoLongerHasItsLapLeaves) {
  SLapViews f;
  BuildRace(f);
  f.Open("lgView_ResultsOfLap", 7,
         {{"PrimeIndex", "0"}, {"TimelineIndex", "1"}, {"PrimeTime", std::to_string(kStart + 200 * kSecond)}});
  ASSERT_EQ(f.Order(7), (std::vector<uint32_t>{1, 3, 4}));
  // Rider 4's split was in fact before the prime time: no lap of it passes the split after it.
  Passings changed;
  changed.push_back(Crossing(1200, 4, kStart + 190 * kSecond, kIntermediate));
  f.Modify(changed);
  EXPECT_EQ(f.Reader(7).Messages().back().nId, MSG_VIEW_ROWS_REMOVED);
  EXPECT_EQ(f.Order(7), (std::vector<uint32_t>{1, 3}));
}

TEST(ResultOfLapViewTest, ARiderHiddenLeavesAndComesBackWhenShownAgain) {
  SLapViews f;
  BuildRace(f);
  f.Open("lgView_ResultsOfLap", 7, {{"LeadLap", "5"}});
  auto modify = [&](uint8_t nFlags) {
    auto pRider = Rider(3, 1, 1003);
    pRider->SetStartPosition(1);
    pRider->SetFlags(nFlags);
    SendRiderModified(f.m, *pRider);
    f.Settle();
  };
  modify(0x01);
  EXPECT_EQ(f.Order(7), (std::vector<uint32_t>{1, 6, 2, 4, 5, 9, 8, 7}));
  modify(0x00);
  EXPECT_EQ(f.Order(7), (std::vector<uint32_t>{1, 3, 6, 2, 4, 5, 9, 8, 7}));
  EXPECT_EQ(f.Cells(7, 3).at("lgHeader_Gap").nValue, 10 * kSecond);
}

TEST(ResultOfLapViewTest, AViewOpenedWhileTheTableLoadsGetsItsRowsWhenThePassingsArrive) {
  SLapViews f;
  BuildRace(f);
  f.Open("lgView_ResultsOfLap", 7, {{"LeadLap", "5"}}, false);
  EXPECT_TRUE(f.Reader(7).IsDefined());
  EXPECT_TRUE(f.Reader(7).Messages().empty());
  f.Answer();
  ASSERT_FALSE(f.Reader(7).Messages().empty());
  EXPECT_EQ(f.Reader(7).Messages().front().nId, MSG_VIEW_ROWS);
  EXPECT_EQ(f.Order(7), (std::vector<uint32_t>{1, 3, 6, 2, 4, 5, 9, 8, 7}));
  // An unchanged table tells its rows again: nothing is sent for rows whose cells stay.
  const size_t nBefore = f.Reader(7).Messages().size();
  f.Settle();
  EXPECT_EQ(f.Reader(7).Messages().size(), nBefore);
}

}  // namespace
