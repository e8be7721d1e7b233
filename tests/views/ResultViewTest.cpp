// The result view inside a Result Manager, as a console sees it: the cells of result rows in
// several states, the five names showing the same, a reload that resends every row, the
// hidden rows and the by-category labels.
#include "views/ResultView.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dataclient/Data.h"
#include "foundation/Languages.h"
#include "results/ResultRow.h"
#include "results/ResultSettings.h"
#include "results/ResultTable.h"
#include "results/ResultTableTestSupport.h"
#include "views/ResultViewConsole.h"
#include "views/ViewTestSupport.h"

using namespace resultconsole;

namespace {

std::string Tr(const char* pszKey) { return CLanguages::GetInstance().Translate(pszKey); }

// A race on a 1 km track started by a green flag: riders 1 and 2 two laps, rider 3 one lap and
// out (status 1), rider 4 in category 2 without passings, rider 5 hidden with one lap.
struct SFixture {
  SFixture() { StartRun(m, GreenFlagRace()); }
  // Opens a view under the handle; the first open makes the table load, which the Data
  // Manager stand-in answers.
  void Open(const char* pszName, uint32_t nHandle, std::vector<std::pair<const char*, const char*>> options = {}) {
    OpenOnRun(m, pszName, nHandle, options);
    if (!m.SentTo(kDataManager, MSG_RUN_PASSINGS).empty()) Load();
    Pump();
  }
  void Load() {
    std::vector<std::unique_ptr<CBaseCompetitor>> riders;
    for (int32_t n = 1; n <= 5; ++n) riders.push_back(Rider(n, n == 4 ? 2 : 1, static_cast<uint32_t>(1000 + n)));
    riders[2]->SetStatus(1);
    riders[4]->SetFlags(0x01);
    SendRiders(m, riders);
    SendPassings(m, RacePassings());
  }
  static Passings RacePassings() {
    Passings p;
    p.push_back(Flag(1, kStart, CLapRow::kFlagStateStarted));
    p.push_back(Crossing(2, 1, kStart + 60 * kSecond));
    p.push_back(Crossing(3, 2, kStart + 61 * kSecond));
    p.push_back(Crossing(4, 3, kStart + 70 * kSecond));
    p.push_back(Crossing(5, 5, kStart + 72 * kSecond));
    p.push_back(Crossing(6, 1, kStart + 118 * kSecond));
    p.push_back(Crossing(7, 2, kStart + 125 * kSecond));
    return p;
  }
  // The Data Manager's changed record of a rider; the table recalculates, and tells its
  // changed rows, on its next ticks.
  void ModifyRider(CBaseCompetitor& rider) {
    SendRiderModified(m, rider);
    for (int i = 0; i < 10; ++i) m.Module().OnTimer();
    Pump();
  }
  void Pump() { PumpViews(m, readers); }
  std::map<std::string, viewtest::SCell> Cells(uint32_t nHandle, uint32_t nKey) { return CellsByKey(readers[nHandle], nKey); }
  CResultTable& Table() { return RunTable(m); }

  SManager m{&MakeService};
  std::map<uint32_t, viewtest::CViewReader> readers;
};

TEST(ResultViewTest, CellsOfResultRowsInTheirStates) {
  SFixture f;
  f.Open("lgView_Results", 7);
  const viewtest::CViewReader& reader = f.readers[7];
  ASSERT_TRUE(reader.IsDefined());
  ASSERT_FALSE(reader.Messages().empty());
  EXPECT_EQ(reader.Messages()[0].nId, MSG_VIEW_ROWS);
  // The hidden rider is not listed; every other row carries its table position.
  ASSERT_EQ(reader.Rows().size(), 4u);
  for (const auto& [nKey, row] : reader.Rows())
    EXPECT_EQ(row.nPosition, f.Table().FindRow(static_cast<int32_t>(nKey))->GetPosition(0)) << nKey;

  const struct {
    uint32_t nKey;
    const char* pszPosText;
    int64_t nLaps;
    const char* pszLapsText;
    uint32_t nMarker;  // 0xFF: the table's state code
    double dSpeed;     // km/h
  } kCases[] = {
      // The first crossing starts lap 1: one lap in 118 s, under an hour, still a speed.
      {1, "1", 1, "1", 0xFF, 3600.0 / 118},
      {2, "2", 1, "1", 0xFF, 3600.0 / 125},
      {3, "", 0, "", 9, 0.0},  // DNF (texts below), 0 laps: an empty lap text and no speed
      {4, "", 0, "", 0xFF, 0.0},            // no passings: no laps, no total, no speed
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.nKey);
    const auto cells = f.Cells(7, c.nKey);
    const CResultRow* pRow = f.Table().FindRow(static_cast<int32_t>(c.nKey));
    if (c.nKey == 3) {
      EXPECT_EQ(cells.at("lgHeader_Pos").strText, Tr("lgLabel_DNF"));
      EXPECT_EQ(cells.at("lgcycleHeader_PosInCategory").strText, Tr("lgLabel_DNF"));
    } else if (c.nKey == 4) {
      EXPECT_EQ(cells.at("lgHeader_Pos").strText, pRow->IsClassified() ? std::to_string(pRow->GetPosition(0)) : "");
    } else {
      EXPECT_EQ(cells.at("lgHeader_Pos").strText, c.pszPosText);
    }
    // The value carries the position also where the text is empty.
    EXPECT_EQ(cells.at("lgHeader_Pos").nValue, pRow->GetPosition(0));
    EXPECT_EQ(cells.at("lgHeader_Marker").nValue, c.nMarker == 0xFF ? pRow->GetStateCode() : c.nMarker);
    EXPECT_EQ(cells.at("lgHeader_Laps").nValue, c.nLaps);
    EXPECT_EQ(cells.at("lgHeader_Laps").strText, c.pszLapsText);
    EXPECT_NEAR(cells.at("lgHeader_AvgSpeed").dValue, c.dSpeed, 1e-6);
    EXPECT_EQ(cells.at("lgHeader_TotalTm").nValue, pRow->GetTotalTime() == kNoTime ? kNoTime : pRow->GetTotalTime());
  }
  // Rider 2 is 7 s behind and its last lap (64 s) is slower than the leader's (58 s).
  const auto second = f.Cells(7, 2);
  EXPECT_EQ(second.at("lgHeader_Gap").nValue, 7 * kSecond);
  EXPECT_EQ(second.at("lgHeader_Gap").nAttribute, 6);
  EXPECT_EQ(second.at("lgHeader_LastTm").nValue, 64 * kSecond);
  // The leader's down-time text is built from its total time.
  char sz[96];
  FormatPositionDownTime(sz, sizeof sz, 0, static_cast<uint8_t>(GetResultTruncation()), 1,
                         f.Table().FindRow(1)->GetTotalTime());
  EXPECT_EQ(f.Cells(7, 1).at("lgcycleHeader_PosDowntime").strText, sz);
  // Rows follow the positions, ties by key.
  uint16_t nLast = 0;
  for (const auto& m : reader.Messages())
    for (const auto& row : m.rows) {
      EXPECT_LE(nLast, row.nPosition);
      nLast = row.nPosition;
    }
}

TEST(ResultViewTest, TheFourVariantsShowWhatTheResultViewShows) {
  SFixture f;
  const char* kNames[] = {"lgView_Results", "lgView_QualifyResults", "lgView_RaceResults",
                          "lgcycleView_QualifyResultsByCategory", "lgcycleView_RaceResultsByCategory"};
  for (uint32_t i = 0; i < 5; ++i) f.Open(kNames[i], 10 + i, {{"SortType", "2"}});
  const viewtest::CViewReader& base = f.readers[10];
  ASSERT_EQ(base.Rows().size(), 4u);
  for (uint32_t i = 1; i < 5; ++i) {
    SCOPED_TRACE(kNames[i]);
    const viewtest::CViewReader& other = f.readers[10 + i];
    ASSERT_EQ(other.Definition().columns.size(), base.Definition().columns.size());
    for (size_t c = 0; c < base.Definition().columns.size(); ++c)
      EXPECT_EQ(other.Definition().columns[c].m_sKey, base.Definition().columns[c].m_sKey);
    EXPECT_EQ(other.Labels(), base.Labels());
    ASSERT_EQ(other.Rows().size(), base.Rows().size());
    for (const auto& [nKey, row] : base.Rows()) {
      const auto& o = other.Rows().at(nKey);
      EXPECT_EQ(o.nLabel, row.nLabel);
      EXPECT_EQ(o.nPosition, row.nPosition);
      ASSERT_EQ(o.cells.size(), row.cells.size());
      for (size_t c = 0; c < row.cells.size(); ++c) {
        EXPECT_EQ(o.cells[c].nValue, row.cells[c].nValue) << c;
        EXPECT_EQ(o.cells[c].strText, row.cells[c].strText) << c;
        EXPECT_EQ(o.cells[c].nAttribute, row.cells[c].nAttribute) << c;
      }
    }
  }
}

TEST(ResultViewTest, AReloadResendsEveryVisibleRow) {
  SFixture f;
  f.Open("lgView_Results", 7);
  ASSERT_EQ(f.readers[7].Rows().size(), 4u);
  // The Data Manager sends the run's passings again: the table tells kind 0, and the console,
  // which replaces its rows by that set, must still hold every row.
  SendPassings(f.m, SFixture::RacePassings());
  f.Pump();
  const viewtest::CViewReader& reader = f.readers[7];
  ASSERT_FALSE(reader.Messages().empty());
  EXPECT_EQ(reader.Messages().back().nId, MSG_VIEW_ROWS);
  EXPECT_EQ(reader.Messages().back().rows.size(), 4u);
  EXPECT_EQ(reader.Rows().size(), 4u);
}

TEST(ResultViewTest, HiddenRowsAndCategoryGroups) {
  const struct {
    const char* pszName;
    std::vector<std::pair<const char*, const char*>> options;
    std::vector<uint32_t> keys;
    std::vector<int32_t> labelIds;
  } kCases[] = {
      // The hidden rider alone, in a per-category order where it has no position and no
      // category vector: nothing is read outside the table's vectors.
      // The groups are the table's, whatever the view shows.
      {"hidden, category order", {{"ShowHidden", "1"}, {"SortType", "2"}}, {5}, {2, 3, 4, 5}},
      {"hidden, best-lap category order", {{"ShowHidden", "1"}, {"SortType", "3"}}, {5}, {2, 3, 4, 5}},
      // Two categories: groups k = 1 and 2, label ids 2k (classification) and 2k + 1 (the
      // category, "---" as the run holds no such category).
      {"by category", {{"SortType", "2"}}, {1, 2, 3, 4}, {2, 3, 4, 5}},
      {"a category filter", {{"CategoryFilter", "2"}}, {4}, {0}},
      {"result order", {}, {1, 2, 3, 4}, {0}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszName);
    SFixture f;
    f.Open("lgView_Results", 7, c.options);
    const viewtest::CViewReader& reader = f.readers[7];
    std::vector<uint32_t> keys;
    for (const auto& [nKey, row] : reader.Rows()) keys.push_back(nKey);
    EXPECT_EQ(keys, c.keys);
    std::vector<int32_t> ids;
    for (const auto& [nId, strText] : reader.Labels()) ids.push_back(nId);
    EXPECT_EQ(ids, c.labelIds);
    const bool bGrouped = c.labelIds.size() > 1;
    for (const auto& [nKey, row] : reader.Rows()) {
      if (bGrouped && nKey != 5) {
        const uint32_t nGroup = nKey == 4 ? 4 : 2;
        EXPECT_EQ(row.nLabel & ~1u, nGroup) << nKey;
        EXPECT_EQ(reader.Labels().at(static_cast<int32_t>(nGroup + 1)), "---");
      } else if (c.labelIds.size() == 1) {
        EXPECT_LE(row.nLabel, 1u) << nKey;
      }
    }
  }
}

}  // namespace

namespace {

TEST(ResultViewTest, HidingARowRemovesItAndShowingItAddsItAgain) {
  SFixture f;
  f.Open("lgView_Results", 7);
  ASSERT_EQ(f.readers[7].Rows().size(), 4u);
  auto modify = [&](uint8_t nFlags) {
    auto pRider = Rider(2, 1, 1002);
    pRider->SetFlags(nFlags);
    f.ModifyRider(*pRider);
  };
  modify(0x01);
  const viewtest::CViewReader& reader = f.readers[7];
  ASSERT_FALSE(reader.Messages().empty());
  EXPECT_EQ(reader.Messages().back().nId, MSG_VIEW_ROWS_REMOVED);
  EXPECT_EQ(reader.Rows().count(2), 0u);
  const size_t nBefore = reader.Messages().size();
  modify(0x00);
  // Added first (the others may follow as modified, their positions moved).
  ASSERT_GT(reader.Messages().size(), nBefore);
  const auto& added = reader.Messages()[nBefore];
  EXPECT_EQ(added.nId, MSG_VIEW_ROWS_ADDED);
  ASSERT_EQ(added.rows.size(), 1u);
  EXPECT_EQ(added.rows[0].nKey, 2u);
  EXPECT_EQ(reader.Rows().count(2), 1u);
  EXPECT_EQ(reader.Rows().size(), 4u);
}

}  // namespace

namespace {

TEST(ResultViewTest, StatusesGiveTheirTextsAndMarkers) {
  const struct {
    uint8_t nStatus;
    const char* pszText;
    uint32_t nMarker;
  } kCases[] = {{1, "lgLabel_DNF", 9},     {3, "lgLabel_DNF", 9}, {2, "lgcycleLabel_DQ", 10},
                {5, "lgcycleLabel_DQ", 10}, {4, "lgLabel_DNS", 8}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.nStatus));
    SFixture f;
    f.Open("lgView_Results", 7);
    auto pRider = Rider(1, 1, 1001);
    pRider->SetStatus(c.nStatus);
    f.ModifyRider(*pRider);
    const auto cells = f.Cells(7, 1);
    EXPECT_EQ(cells.at("lgHeader_Pos").strText, Tr(c.pszText));
    EXPECT_EQ(cells.at("lgcycleHeader_PosInCategory").strText, Tr(c.pszText));
    EXPECT_EQ(cells.at("lgHeader_Marker").nValue, c.nMarker);
    // The value still carries the position.
    EXPECT_EQ(cells.at("lgHeader_Pos").nValue, f.Table().FindRow(1)->GetPosition(0));
  }
}

}  // namespace
