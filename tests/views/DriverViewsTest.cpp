// The driver view and the stint view inside a Result Manager, as a console sees them: a team's
// drivers together under its name, best lap first; the options that pick the rows; stints
// numbered per competitor; and only complete changes of the table resending the views, also
// when nothing is left to show.
#include "views/DriverViews.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "dataclient/Data.h"
#include "model/BaseCompetitor.h"
#include "model/BaseTimeline.h"
#include "model/BaseTrack.h"
#include "results/ResultRow.h"
#include "views/ResultViewConsole.h"

using namespace resultconsole;

namespace {

constexpr int64_t kSec = kSecond;

// Team 1 ("Team A": Anna, then Ben) three laps, Anna's 62.0 s, Ben's 61.5 and 63.0; rider 2
// two laps (60, 63); rider 3 hidden, one lap; rider 4 in category 2, one lap.
void Stage(SResultConsole& c) {
  CBaseCompetitor& team = c.AddRider(1, kStart + 11 * kSec, {62 * kSec}, 0);
  team.SetLastName("Team A");
  team.SetDriver(0, "Anna");
  team.SetDriver(1, "Ben");
  c.AddCrossings(1, kStart + 134500000, {63 * kSec}, 1);
  c.AddRider(2, kStart + 12 * kSec, {60 * kSec, 63 * kSec}).SetLastName("Solo");
  CBaseCompetitor& hidden = c.AddRider(3, kStart + 14 * kSec, {66 * kSec});
  hidden.SetLastName("Hidden");
  hidden.SetFlags(0x01);
  c.AddRider(4, kStart + 15 * kSec, {70 * kSec}, 0, 2).SetLastName("Other");
}

// Each sent row as "number/name" with its label id.
std::vector<std::string> Shown(SResultConsole& c, uint32_t nHandle) {
  std::vector<std::string> out;
  for (uint32_t nKey : c.SentOrder(nHandle)) {
    const auto cells = c.Cells(nHandle, nKey);
    out.push_back(cells.at("lgHeader_No").strText + "/" + cells.at("lgHeader_Name").strText + "@" +
                  std::to_string(c.Reader(nHandle).Rows().at(nKey).nLabel));
  }
  return out;
}

TEST(DriverViewsTest, DriversOfACompetitorGoTogetherUnderItsNameBestLapFirst) {
  SResultConsole c;
  Stage(c);
  c.Open("lgView_DriverCompetitors", 1);
  // Competitors in result order; Ben's 61.5 before Anna's 62.0; keys in build order.
  EXPECT_EQ(Shown(c, 1), (std::vector<std::string>{"1/Ben@3", "1/Anna@3", "2/Solo@5", "4/Other@7"}));
  EXPECT_EQ(c.SentOrder(1), (std::vector<uint32_t>{2, 1, 3, 4}));
  EXPECT_EQ(c.Reader(1).Labels(), (std::map<int32_t, std::string>{{3, "Team A"}, {5, "Solo"}, {7, "Other"}}));

  const auto ben = c.Cells(1, 2);
  EXPECT_EQ(ben.at("lgHeader_BestTm").nValue, 61500000);
  EXPECT_EQ(ben.at("lgHeader_In_Lap").nValue, 2);
  EXPECT_EQ(ben.at("lgHeader_2nd_Best").nValue, 63 * kSec);
  EXPECT_EQ(ben.at("lgHeader_2nd_Lap").nValue, 3);
  EXPECT_EQ(ben.at("lgHeader_Laps").nValue, 2);
  EXPECT_EQ(ben.at("lgHeader_TotalTm").nValue, 124500000);
  const auto anna = c.Cells(1, 1);
  EXPECT_EQ(anna.at("lgHeader_BestTm").nValue, 62 * kSec);
  EXPECT_EQ(anna.at("lgHeader_2nd_Best").nValue, kNoTime);
  EXPECT_EQ(anna.at("lgHeader_Laps").nValue, 1);
  for (const auto& [nKey, row] : c.Reader(1).Rows()) EXPECT_EQ(row.nPosition, 0xFFFF) << nKey;
}

TEST(DriverViewsTest, OptionsPickTheDriversAndTheirOrder) {
  const struct {
    const char* pszName;
    Options options;
    std::vector<std::string> shown;
  } kCases[] = {
      {"hidden ones only", {{"ShowHidden", "1"}}, {"3/Hidden@3"}},
      {"a category", {{"CategoryFilter", "2"}}, {"4/Other@3"}},
      // Best-lap order: rider 2's 60 s first.
      {"best-lap order", {{"SortType", "1"}}, {"2/Solo@3", "1/Ben@5", "1/Anna@5", "4/Other@7"}},
      // A sort type outside the four orders counts as absent: the race's result order, not
      // the low 32 bits (1).
      {"sort type beyond 32 bits", {{"SortType", "4294967297"}}, {"1/Ben@3", "1/Anna@3", "2/Solo@5", "4/Other@7"}},
      {"negative sort type", {{"SortType", "-1"}}, {"1/Ben@3", "1/Anna@3", "2/Solo@5", "4/Other@7"}},
      // The per-category orders give no list: no rows.
      {"category result order", {{"SortType", "2"}}, {}},
      {"category best-lap order", {{"SortType", "3"}}, {}},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.pszName);
    SResultConsole c;
    Stage(c);
    c.Open("lgView_DriverCompetitors", 1, k.options);
    ASSERT_FALSE(c.Reader(1).Messages().empty());
    EXPECT_EQ(c.Reader(1).Messages().back().nId, MSG_VIEW_ROWS);
    EXPECT_EQ(Shown(c, 1), k.shown);
    EXPECT_EQ(c.Reader(1).Rows().size(), k.shown.size());
  }
  // Without the run: the definition has no columns, and no row comes.
  SResultConsole c;
  Stage(c);
  c.Open("lgView_DriverCompetitors", 1, {{"UniqueID", "1073741830"}});
  EXPECT_TRUE(c.Reader(1).IsDefined());
  EXPECT_TRUE(c.Reader(1).Definition().columns.empty());
  EXPECT_TRUE(c.Reader(1).Rows().empty());
}

// Only a complete change of the table resends a view, as one set holding each driver or stint
// once; the changes of single rows leave the views as they are.
TEST(DriverViewsTest, OnlyACompleteChangeResendsTheViews) {
  SResultConsole c;
  Stage(c);
  const char* kNames[] = {"lgView_DriverCompetitors", "lgView_DriverResults", "lgView_TrackResult"};
  for (uint32_t h = 0; h < 3; ++h) c.Open(kNames[h], h + 1);
  std::vector<size_t> before;
  for (uint32_t h = 1; h <= 3; ++h) {
    ASSERT_FALSE(c.Reader(h).Rows().empty()) << h;
    before.push_back(c.Reader(h).Messages().size());
  }
  c.m.FromDataManager(MSG_PASSINGS_ADDED, [](CMessage& msg) {
    msg.WriteInt(kRun);
    Passings more;
    more.push_back(Crossing(500, 2, kStart + 200 * kSec));
    WritePassings(msg, more);
  });
  c.Tick(10);
  c.Pump();
  for (uint32_t h = 1; h <= 3; ++h) EXPECT_EQ(c.Reader(h).Messages().size(), before[h - 1]) << h;

  c.ReloadPassings();
  c.Pump();
  for (uint32_t h = 1; h <= 3; ++h) {
    SCOPED_TRACE(kNames[h - 1]);
    const auto& messages = c.Reader(h).Messages();
    ASSERT_EQ(messages.size(), before[h - 1] + 1);
    EXPECT_EQ(messages.back().nId, MSG_VIEW_ROWS);
    std::set<uint32_t> keys;
    for (const auto& row : messages.back().rows) EXPECT_TRUE(keys.insert(row.nKey).second) << row.nKey;
    // Four drivers, or the stints of three competitors.
    EXPECT_EQ(keys.size(), h == 3 ? 3u : 4u);
  }
}

// Every competitor removed (the table tells the removed rows, which these views ignore), then
// the run's passings loaded again: each view sends an empty set, and reads nothing of the
// removed rows on the way.
TEST(DriverViewsTest, EveryCompetitorRemovedThenAReloadSendsAnEmptySet) {
  SResultConsole c;
  Stage(c);
  const char* kNames[] = {"lgView_DriverCompetitors", "lgView_DriverResults", "lgView_TrackResult"};
  for (uint32_t h = 0; h < 3; ++h) c.Open(kNames[h], h + 1);
  c.RemoveRiders({1, 2, 3, 4});
  c.Tick(10);
  c.ReloadPassings();
  c.Pump();
  for (uint32_t h = 1; h <= 3; ++h) {
    SCOPED_TRACE(kNames[h - 1]);
    const auto& messages = c.Reader(h).Messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().nId, MSG_VIEW_ROWS);
    EXPECT_TRUE(messages.back().rows.empty());
    EXPECT_TRUE(messages.back().labels.empty());
    EXPECT_TRUE(c.Reader(h).Rows().empty());
  }
}

// Rider 1 goes into the pits twice (timeline 2 enters the pit lane, 3 leaves it): three stints,
// the last still open; rider 2 one stint, closed by nothing either.
void StageStints(SResultConsole& c) {
  CBaseTrack* pTrack = c.m.Data().FindTrack(kTrack);
  ASSERT_NE(pTrack, nullptr);
  pTrack->FindTimeline(kIntermediate)->SetFlags(CResultRow::kTimelinePitLane | CResultRow::kTimelinePitIn);
  pTrack->FindTimeline(kSecondIntermediate)->SetFlags(CResultRow::kTimelinePitLane | CResultRow::kTimelinePitOut);
  c.AddRider(1, kStart + 10 * kSec, {60 * kSec});
  c.Cross(1, kStart + 80 * kSec, 0, kIntermediate);
  c.Cross(1, kStart + 100 * kSec, 0, kSecondIntermediate);
  c.Cross(1, kStart + 150 * kSec);
  c.Cross(1, kStart + 160 * kSec, 0, kIntermediate);
  c.Cross(1, kStart + 180 * kSec, 0, kSecondIntermediate);
  c.Cross(1, kStart + 230 * kSec);
  c.AddRider(2, kStart + 12 * kSec, {61 * kSec});
  c.AddRider(4, kStart + 13 * kSec, {62 * kSec}, 0, 2);
}

TEST(DriverViewsTest, StintsAreNumberedPerCompetitorWithRunningKeys) {
  SResultConsole c;
  StageStints(c);
  c.Open("lgView_TrackResult", 1);
  ASSERT_EQ(c.SentOrder(1), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  const struct {
    uint32_t nKey;
    const char* pszNumber;
    int64_t nStint;
    const char* pszEndLap;
    bool bEnded;
  } kRows[] = {{0, "1", 1, "1", true}, {1, "1", 2, "2", true}, {2, "1", 3, "-", false},
               {3, "2", 1, "-", false}, {4, "4", 1, "-", false}};
  for (const auto& r : kRows) {
    SCOPED_TRACE(r.nKey);
    const auto cells = c.Cells(1, r.nKey);
    EXPECT_EQ(cells.at("lgHeader_No").strText, r.pszNumber);
    EXPECT_EQ(cells.at("lgHeader_Stint").nValue, r.nStint);
    EXPECT_EQ(cells.at("lgHeader_EndLap").strText, r.pszEndLap);
    EXPECT_EQ(c.Reader(1).Rows().at(r.nKey).nLabel, 0u);
    if (r.bEnded) {
      EXPECT_NE(cells.at("lgHeader_EndTime").nValue, kNoTime);
      EXPECT_EQ(cells.at("lgHeader_StintTime").nValue,
                cells.at("lgHeader_EndTime").nValue - cells.at("lgHeader_StartTime").nValue);
    } else {
      EXPECT_EQ(cells.at("lgHeader_EndTime").nValue, kNoTime);
      EXPECT_EQ(cells.at("lgHeader_StintTime").nValue, kNoTime);
    }
  }
  // The pit entries end the first two stints.
  EXPECT_EQ(c.Cells(1, 0).at("lgHeader_EndTime").nValue, kStart + 80 * kSec);
  EXPECT_EQ(c.Cells(1, 1).at("lgHeader_EndTime").nValue, kStart + 160 * kSec);
  EXPECT_EQ(c.Cells(1, 1).at("lgHeader_StartTime").nValue, kStart + 100 * kSec);
}

TEST(DriverViewsTest, TheCategoryFilterDecidesOverTheCompetitorFilter) {
  const struct {
    const char* pszName;
    Options options;
    std::vector<std::string> numbers;
  } kCases[] = {
      {"competitor filter", {{"FilterCompetitors", "2"}}, {"2"}},
      {"a piece that is no number", {{"FilterCompetitors", "x,4"}}, {"4"}},
      {"category over competitors", {{"CategoryFilter", "2"}, {"FilterCompetitors", "1,2"}}, {"4"}},
      {"empty filter", {{"FilterCompetitors", ""}}, {"1", "1", "1", "2", "4"}},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.pszName);
    SResultConsole c;
    StageStints(c);
    c.Open("lgView_TrackResult", 1, k.options);
    std::vector<std::string> numbers;
    for (uint32_t nKey : c.SentOrder(1)) numbers.push_back(c.Cells(1, nKey).at("lgHeader_No").strText);
    EXPECT_EQ(numbers, k.numbers);
  }
}

}  // namespace

namespace {

// The columns each view adds of its own, around the shared sets: key, type, width, the group
// they join and flag 0.
TEST(DriverViewsTest, DefinitionsCarryTheirOwnColumns) {
  struct SColumn {
    const char* pszKey;
    uint8_t nType;
    int32_t nWidth;
    const char* pszGroup;  // null: no group
    bool bFlag0;
  };
  const struct {
    const char* pszName;
    std::vector<SColumn> first;
    std::vector<SColumn> last;
  } kViews[] = {
      {"lgView_DriverCompetitors",
       {{"lgHeader_No", kCellText, 40, "lgLabel_Competitor_Columns", true}},
       {{"lgHeader_2nd_Lap", kCellInteger, 60, "lgLabel_Laptime_Columns", false},
        {"lgHeader_Laps", kCellInteger, 40, "lgLabel_Laptime_Columns", true},
        {"lgHeader_TotalTm", kCellTime, 75, "lgLabel_Laptime_Columns", true}}},
      {"lgView_DriverResults",
       {{"lgHeader_Pos", kCellDWord, 45, nullptr, true},
        {"lgHeader_No", kCellText, 40, "lgLabel_Competitor_Columns", true}},
       {{"lgHeader_Laps", kCellInteger, 40, "lgLabel_Laptime_Columns", true},
        {"lgHeader_TotalTm", kCellTime, 75, "lgLabel_Laptime_Columns", true}}},
      {"lgView_TrackResult",
       {{"lgHeader_Stint", kCellInteger, 40, nullptr, false},
        {"lgHeader_No", kCellText, 40, "lgLabel_Competitor_Columns", true}},
       {{"lgHeader_StartLap", kCellInteger, 40, "lgLabel_Stint_Columns", false},
        {"lgHeader_StartTime", kCellTime, 80, "lgLabel_Stint_Columns", false},
        {"lgHeader_EndLap", kCellInteger, 40, "lgLabel_Stint_Columns", false},
        {"lgHeader_EndTime", kCellTime, 80, "lgLabel_Stint_Columns", false},
        {"lgHeader_StintTime", kCellTime, 40, "lgLabel_Stint_Columns", false}}},
  };
  for (const auto& v : kViews) {
    SCOPED_TRACE(v.pszName);
    SResultConsole c;
    Stage(c);
    c.Open(v.pszName, 1);
    const viewtest::SDefinition& def = c.Reader(1).Definition();
    ASSERT_GE(def.columns.size(), v.first.size() + v.last.size());
    std::map<uint8_t, std::string> groups(def.groups.begin(), def.groups.end());
    auto check = [&](const SColumn& expected, const CZBColumn& column) {
      SCOPED_TRACE(expected.pszKey);
      EXPECT_EQ(column.m_sKey, expected.pszKey);
      EXPECT_EQ(column.m_nType, expected.nType);
      EXPECT_EQ(column.m_nWidth, expected.nWidth);
      EXPECT_EQ(column.m_nFlags & 1, expected.bFlag0 ? 1 : 0);
      EXPECT_EQ(column.m_nFlags & 2, 0);
      EXPECT_EQ(groups.count(column.m_nGroup) ? groups[column.m_nGroup] : std::string(),
                expected.pszGroup ? expected.pszGroup : "");
    };
    for (size_t i = 0; i < v.first.size(); ++i) check(v.first[i], def.columns[i]);
    const size_t nFrom = def.columns.size() - v.last.size();
    for (size_t i = 0; i < v.last.size(); ++i) check(v.last[i], def.columns[nFrom + i]);
  }
}

}  // namespace
