// The result view inside a Result Manager, as a console sees it: the cells of result rows in
// several states, the five names showing the same, a reload that resends every row, the
// hidden rows and the by-category labels.
#include "views/ResultView.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "model/BaseCategory.h"
#include "results/ResultRow.h"
#include "results/ResultSettings.h"
#include "views/ResultViewConsole.h"
#include "views/ResultViewTestSupport.h"

namespace {

using namespace resultviewtest;

// A race on a 1 km track started by a green flag: riders 1 and 2 two laps, rider 3 one lap and
// out (status 1), rider 4 in category 2 without passings, rider 5 hidden with one lap.
struct SFixture : SViewedRun {
  Riders MakeRiders() override {
    Riders riders;
    for (int32_t n = 1; n <= 5; ++n) riders.push_back(Rider(n, n == 4 ? 2 : 1, static_cast<uint32_t>(1000 + n)));
    riders[2]->SetStatus(1);
    riders[4]->SetFlags(0x01);
    return riders;
  }
  Passings MakePassings() override { return RacePassings(); }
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
    // The same bytes: the definition, then the complete set.
    EXPECT_EQ(f.sent[10 + i], f.sent[10]);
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
  const size_t nBefore = f.readers[7].Messages().size();
  // The table takes the run's passings whole again and tells kind 0; the console, which
  // replaces its rows by that set, must still hold every row.
  f.Table().OnPassings(CResultTable::kPassingsAll, nullptr, 0);
  f.Pump();
  const viewtest::CViewReader& reader = f.readers[7];
  ASSERT_GT(reader.Messages().size(), nBefore);
  EXPECT_EQ(reader.Messages().back().nId, MSG_VIEW_ROWS);
  EXPECT_EQ(reader.Messages().back().rows.size(), 4u);
  EXPECT_EQ(reader.Rows().size(), 4u);
}

// Fifty riders on the screen; behind the view's back one becomes hidden and another leaves the
// table. The reload's complete set is then exactly the table's visible rows, in its order.
TEST(ResultViewTest, AReloadOfFiftyRowsSendsTheTablesVisibleRows) {
  struct SFifty : SViewedRun {
    Riders MakeRiders() override {
      Riders riders;
      for (int32_t n = 1; n <= 50; ++n) riders.push_back(Rider(n, 1 + n % 2, static_cast<uint32_t>(1000 + n)));
      return riders;
    }
    Passings MakePassings() override {
      Passings p;
      p.push_back(Flag(1, kStart, CLapRow::kFlagStateStarted));
      int32_t nId = 2;
      for (int nLap = 0; nLap < 3; ++nLap)
        for (int32_t n = 1; n <= 50; ++n) p.push_back(Crossing(nId++, n, kStart + (nLap * 60 + n) * kSecond + n * nLap * 100000));
      return p;
    }
  } f;
  f.Open("lgView_Results", 7);
  ASSERT_EQ(f.readers[7].Rows().size(), 50u);
  f.Table().FindRow(10)->GetCompetitor()->SetFlags(0x01);
  std::unique_ptr<CResultRow> pGone(f.Table().RemoveRow(20));
  const size_t nBefore = f.readers[7].Messages().size();
  f.Table().OnPassings(CResultTable::kPassingsAll, nullptr, 0);
  f.Pump();
  const viewtest::CViewReader& reader = f.readers[7];
  ASSERT_EQ(reader.Messages().size(), nBefore + 1);
  const auto& set = reader.Messages().back();
  EXPECT_EQ(set.nId, MSG_VIEW_ROWS);
  std::vector<std::pair<uint16_t, uint32_t>> sent, table;
  for (const auto& row : set.rows) sent.push_back({row.nPosition, row.nKey});
  for (const auto& [nId, pRow] : f.Table().GetRows())
    if (!pRow->GetCompetitor()->IsHidden()) table.push_back({pRow->GetPosition(0), static_cast<uint32_t>(nId)});
  std::sort(table.begin(), table.end());
  EXPECT_EQ(table.size(), 48u);
  EXPECT_EQ(sent, table);
  EXPECT_EQ(reader.Rows().size(), 48u);
  EXPECT_EQ(reader.Rows().count(10), 0u);
  EXPECT_EQ(reader.Rows().count(20), 0u);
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
    testing::internal::CaptureStderr();
    f.Open("lgView_Results", 7, c.options);
    const std::string strDebug = testing::internal::GetCapturedStderr();
    const viewtest::CViewReader& reader = f.readers[7];
    if (c.labelIds.size() > 1) {
      EXPECT_NE(strDebug.find("CResultView(): Category (1) not found for competitor (Rider 1)"), std::string::npos);
      EXPECT_NE(strDebug.find("CResultView(): Category (2) not found for competitor (Rider 4)"), std::string::npos);
    }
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
    f.m.FromDataManager(MSG_COMPETITOR_MODIFIED, [&](CMessage& msg) {
      msg.WriteInt(kRun);
      msg.WriteUInt(1);
      pRider->Serialize(msg, false);
    });
    // The table recalculates, and tells its changed rows, on its next ticks.
    for (int i = 0; i < 10; ++i) f.m.Module().OnTimer();
    f.Pump();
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
    f.m.FromDataManager(MSG_COMPETITOR_MODIFIED, [&](CMessage& msg) {
      msg.WriteInt(kRun);
      msg.WriteUInt(1);
      pRider->Serialize(msg, false);
    });
    for (int i = 0; i < 10; ++i) f.m.Module().OnTimer();
    f.Pump();
    const auto cells = f.Cells(7, 1);
    EXPECT_EQ(cells.at("lgHeader_Pos").strText, Tr(c.pszText));
    EXPECT_EQ(cells.at("lgcycleHeader_PosInCategory").strText, Tr(c.pszText));
    EXPECT_EQ(cells.at("lgHeader_Marker").nValue, c.nMarker);
    // The value still carries the position.
    EXPECT_EQ(cells.at("lgHeader_Pos").nValue, f.Table().FindRow(1)->GetPosition(0));
  }
}

}  // namespace

namespace {

// A run as a case sets it up: its riders and passings, and what it changes before the view
// opens (the clock, the run's start, a timeline's pit flags).
struct SSituation : SViewedRun {
  explicit SSituation(const SRunSetup& run, const STrackSetup& track = STrackSetup()) : SViewedRun(run, track) {}
  Riders MakeRiders() override {
    Riders riders;
    for (int32_t n = 1; n <= nRiders; ++n) riders.push_back(Rider(n, 1, static_cast<uint32_t>(1000 + n)));
    if (shape) shape(riders);
    return riders;
  }
  Passings MakePassings() override { return passings ? passings() : Passings(); }

  int32_t nRiders = 3;
  std::function<void(Riders&)> shape;
  std::function<Passings()> passings;
};

using Cells = std::map<std::string, viewtest::SCell>;

// Crossings of the line: {rider, seconds after the start}, with ids from 2 on after the green
// flag (id 1).
Passings Green(std::vector<std::pair<int32_t, double>> crossings, int32_t nTimeline = kFinish) {
  Passings p;
  p.push_back(Flag(1, kStart, CLapRow::kFlagStateStarted));
  int32_t nId = 2;
  for (const auto& [nRider, dSeconds] : crossings)
    p.push_back(Crossing(nId++, nRider, kStart + static_cast<int64_t>(dSeconds * kSecond), nTimeline));
  return p;
}

TEST(ResultViewTest, CellsInTheirSituations) {
  const struct {
    const char* pszName;
    SRunSetup run;
    int32_t nRiders;
    std::function<void(Riders&)> shape;
    std::function<Passings()> passings;
    Options options;
    std::function<void(SSituation&)> before;  // before the view opens
    std::function<void(SSituation&)> check;
  } kCases[] = {
      {"average speed in double over 0, 10 minutes and 2 hours", StartedRace(), 3, nullptr,
       [] {
         // Rider 1: one lap, 10 minutes in all; rider 2: ten laps, 2 hours; rider 3 crosses
         // at the start: no lap and a total of 0.
         std::vector<std::pair<int32_t, double>> c = {{3, 0}, {1, 1}, {2, 1}, {1, 600}};
         for (int nLap = 1; nLap <= 10; ++nLap) c.push_back({2, 720.0 * nLap});
         return Green(c);
       },
       {}, nullptr,
       [](SSituation& f) {
         EXPECT_EQ(f.Table().FindRow(1)->GetTotalTime(), 600 * kSecond);
         EXPECT_EQ(f.Table().FindRow(2)->GetTotalTime(), 7200 * kSecond);
         EXPECT_NEAR(f.Cells(7, 1).at("lgHeader_AvgSpeed").dValue, 6.0, 1e-9);
         EXPECT_NEAR(f.Cells(7, 2).at("lgHeader_AvgSpeed").dValue, 5.0, 1e-9);
         EXPECT_EQ(f.Cells(7, 3).at("lgHeader_AvgSpeed").dValue, 0.0);
       }},
      {"M and G: laps down, and a faster last lap than the row ahead", [] {
         // Difference modes show in the styles that print empty differences.
         SRunSetup run = StartedRace();
         run.settings = {{"result_format", "2"}};
         return run;
       }(),
       3, nullptr,
       [] {
         // Rider 1 two laps; rider 2 one lap of 70 s; rider 3 one lap of 65 s, 3 s behind.
         return Green({{1, 1}, {2, 2}, {3, 10}, {1, 60}, {2, 72}, {3, 75}, {1, 120}});
       },
       {}, nullptr,
       [](SSituation& f) {
         const Cells first = f.Cells(7, 1), second = f.Cells(7, 2), third = f.Cells(7, 3);
         ASSERT_EQ(third.at("lgHeader_Pos").nValue, 3);
         // Position 1 always prints its difference; a row a lap down behind a row a lap down
         // leaves it blank (M 2), one a lap down behind the leader prints it (M 0).
         EXPECT_EQ(first.at("lgHeader_Pos").strText, "1.");
         EXPECT_NE(first.at("lgHeader_Diff").strText, "");
         EXPECT_NE(first.at("lgHeader_Gap").strText, "");
         EXPECT_NE(second.at("lgHeader_Diff").strText, "");
         EXPECT_EQ(third.at("lgHeader_Diff").strText, "");
         EXPECT_EQ(third.at("lgHeader_Gap").nValue, 3 * kSecond);
         EXPECT_EQ(third.at("lgHeader_Gap").nAttribute, 5);
         EXPECT_EQ(third.at("lgHeader_Diff").nAttribute, 15);
       }},
      {"a bunch finish counted as the total", [] {
         SRunSetup run = StartedRace();
         run.settings = {{"enable_bunch_finish", "1"}};
         return run;
       }(),
       3, nullptr,
       [] {
         Passings p = Green({{1, 1}, {2, 1.5}, {3, 2}});
         p.push_back(Flag(10, kStart + 50 * kSecond, CLapRow::kFlagStateStarted, CLapRow::kSpecialFinish));
         p.push_back(Crossing(11, 1, kStart + 60 * kSecond));
         p.push_back(Crossing(12, 2, kStart + 60300000));
         p.push_back(Crossing(13, 3, kStart + 65 * kSecond));
         return p;
       },
       {{"BunchAsTotal", "1"}}, nullptr,
       [](SSituation& f) {
         const CResultRow* pSecond = f.Table().FindRow(2);
         ASSERT_EQ(pSecond->GetBunchTime(), 300000);
         // The second rider's total is the bunch's; the third rode alone.
         EXPECT_EQ(f.Cells(7, 2).at("lgHeader_TotalTm").nValue, f.Table().FindRow(1)->GetTotalTime());
         EXPECT_EQ(f.Cells(7, 2).at("lgcycleHeader_BunchDiff").nValue, 300000);
         EXPECT_EQ(f.Cells(7, 3).at("lgHeader_TotalTm").nValue, f.Table().FindRow(3)->GetTotalTime());
       }},
      {"no lap before any flag: the grid comment", StartedRace(), 2,
       [](Riders& r) { r[0]->SetGridComment("Row 2"); }, [] { return Passings(); }, {}, nullptr,
       [](SSituation& f) {
         EXPECT_EQ(f.Cells(7, 1).at("lgHeader_LastTm").strText, "Row 2");
         EXPECT_EQ(f.Cells(7, 1).at("lgHeader_LastTm").nValue, kNoTime);
         EXPECT_EQ(f.Cells(7, 2).at("lgHeader_LastTm").strText, "");
       }},
      {"retired with and without a lap", StartedRace(), 3,
       [](Riders& r) {
         r[0]->SetStatus(1);
         r[1]->SetStatus(3);
         r[2]->SetGridComment("Row 2");
       },
       [] { return Green({{1, 1}, {2, 2}, {3, 3}, {1, 60}}); }, {}, nullptr,
       [](SSituation& f) {
         for (uint32_t nKey : {1u, 2u}) {
           EXPECT_EQ(f.Cells(7, nKey).at("lgHeader_LastTm").strText, Tr("lgLabel_Retired")) << nKey;
           EXPECT_EQ(f.Cells(7, nKey).at("lgHeader_LastTm").nAttribute, 15) << nKey;
         }
         EXPECT_EQ(f.Cells(7, 1).at("lgHeader_LastTm").nValue, 59 * kSecond);
         // Under the green flag a rider without a lap shows no grid comment.
         EXPECT_EQ(f.Cells(7, 3).at("lgHeader_LastTm").strText, "");
       }},
      {"in the pit and out of it", StartedRace(), 2, nullptr,
       [] {
         Passings p = Green({{1, 1}, {2, 2}, {1, 60}, {2, 61}});
         p.push_back(Crossing(10, 1, kStart + 70 * kSecond, kIntermediate));
         p.push_back(Crossing(11, 2, kStart + 71 * kSecond, kSecondIntermediate));
         return p;
       },
       {},
       [](SSituation& f) {
         CBaseTrack* pTrack = f.m.Data().FindTrack(kTrack);
         pTrack->FindTimeline(kIntermediate)->SetFlags(CResultRow::kTimelinePitIn);
         pTrack->FindTimeline(kSecondIntermediate)->SetFlags(CResultRow::kTimelinePitOut);
       },
       [](SSituation& f) {
         const Cells in = f.Cells(7, 1), out = f.Cells(7, 2);
         EXPECT_EQ(in.at("lgHeader_LastTm").strText, Tr("lgLabel_IN_PIT"));
         EXPECT_EQ(in.at("lgHeader_LastTm").nAttribute, f.Table().FindRow(1)->GetPitMarker());
         EXPECT_EQ(in.at("lgHeader_LastTm").nValue, 59 * kSecond);
         EXPECT_EQ(out.at("lgHeader_LastTm").strText, Tr("lgLabel_OUT"));
         EXPECT_EQ(out.at("lgHeader_Marker").nValue, 12);
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszName);
    SSituation f(c.run);
    f.nRiders = c.nRiders;
    f.shape = c.shape;
    f.passings = c.passings;
    if (c.before) c.before(f);
    f.Open("lgView_Results", 7, c.options);
    ASSERT_EQ(f.readers[7].Rows().size(), static_cast<size_t>(c.nRiders));
    c.check(f);
  }
}

// The countdown to a rider's own start in a time trial: from 2 s after the start on, or 10 s
// after its last passing, or in a race, the cell carries nothing.
TEST(ResultViewTest, TimeToStartCountsDownInTheStartWindow) {
  const struct {
    const char* pszName;
    uint8_t nType;
    int64_t nNowFromStart;    // µs
    int64_t nPassingFromNow;  // µs; 0: no passing
    int64_t nValue;           // kNoTime: an empty cell
    const char* pszText;
  } kCases[] = {
      {"5 s before", CBaseRun::kTypeTimeTrial, -5 * kSecond, 0, 6 * kSecond, nullptr},
      {"at the start", CBaseRun::kTypeTimeTrial, 0, 0, 3 * kSecond, "Start"},
      {"1.9 s after", CBaseRun::kTypeTimeTrial, 1900000, 0, 1100000, "Start"},
      {"2 s after", CBaseRun::kTypeTimeTrial, 2 * kSecond, 0, kNoTime, ""},
      {"a passing 10 s ago", CBaseRun::kTypeTimeTrial, -5 * kSecond, -10 * kSecond, 6 * kSecond, nullptr},
      {"a passing 11 s ago", CBaseRun::kTypeTimeTrial, -5 * kSecond, -11 * kSecond, kNoTime, ""},
      {"a race", CBaseRun::kTypeRace, -5 * kSecond, 0, kNoTime, ""},
  };
  constexpr uint32_t kRunStart = 1800000000;  // seconds since 1970
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszName);
    SRunSetup run;
    run.nType = c.nType;
    SSituation f(run);
    f.nRiders = 1;
    f.shape = [](Riders& r) { r[0]->SetStartPosition(1); };
    CResultTable& table = f.Table();
    table.SetDateTime(kRunStart);
    // Without a category the start is the run's own; a race has none of its own.
    CBaseCompetitor probe;
    probe.SetStartPosition(1);
    const int64_t nStart = c.nType == CBaseRun::kTypeRace ? kStart : probe.GetStartTime(&table);
    ASSERT_NE(nStart, kNoTime);
    const int64_t nNow = nStart + c.nNowFromStart;
    table.SetClock([nNow] { return nNow; });
    f.passings = [&] {
      Passings p;
      if (c.nPassingFromNow) p.push_back(Crossing(2, 1, nNow + c.nPassingFromNow));
      return p;
    };
    f.Open("lgView_Results", 7);
    const viewtest::SCell cell = f.Cells(7, 1).at("lgcycleHeader_TimeToStart");
    EXPECT_EQ(cell.nValue, c.nValue);
    EXPECT_EQ(cell.strText, c.pszText ? c.pszText : cell.strText);
    EXPECT_EQ(cell.bFixedText, c.pszText && *c.pszText ? 1 : 0);
    EXPECT_EQ(cell.nReference, c.nValue == kNoTime ? kNoTime : nNow);
  }
}

}  // namespace

namespace {

// The label of the classified rows is the table's classification text with its qualification
// rule, cut to what 512 bytes hold however long the setting is.
TEST(ResultViewTest, TheClassificationLabelIsTheTablesTextCutTo512Bytes) {
  for (const std::string& strText : {std::string("Finishers"), std::string(600, 'F')}) {
    SCOPED_TRACE(strText.size());
    SRunSetup run = StartedRace();
    run.settings = {{"ClassifiedText", strText}};
    SSituation f(run);
    f.passings = [] { return Green({{1, 1}, {2, 2}, {1, 60}}); };
    f.Open("lgView_Results", 7);
    const std::string& strClass = f.Table().GetClassificationText();
    const std::string& strRule = f.Table().GetQualificationText();
    ASSERT_EQ(strClass, strText);
    const std::string strWhole = strRule.empty() ? strClass : strClass + " (" + strRule + ")";
    ASSERT_EQ(f.readers[7].Labels().count(0), 1u);
    EXPECT_EQ(f.readers[7].Labels().at(0), strWhole.substr(0, 511));
    for (const auto& [nKey, row] : f.readers[7].Rows())
      EXPECT_EQ(row.nLabel, f.Table().FindRow(static_cast<int32_t>(nKey))->IsClassified() ? 1u : 0u) << nKey;
  }
}

// A prime of category 1 (number 2, its flag passing 9 at 10:01:30) that riders 1 and 2 took;
// rider 4 of category 2 holds the bonus of that category's own prime 2. A console corrects the
// prime flag's time, then ignores it; the Data Manager stand-in answers each change with its
// broadcast, as the real one does.
struct SPrimeRace : SViewedRun {
  static constexpr int64_t kPrimeTime = kStart + 90 * kSecond;
  Riders MakeRiders() override {
    Riders riders;
    for (int32_t n : {1, 2, 4}) riders.push_back(Rider(n, n == 4 ? 2 : 1, static_cast<uint32_t>(1000 + n)));
    const struct {
      int64_t nTime;
      double dPoints;
    } bonus[] = {{3 * kSecond, 5.0}, {2 * kSecond, 3.0}, {kSecond, 1.0}};
    for (size_t i = 0; i < riders.size(); ++i) {
      riders[i]->SetBonusTime(2, bonus[i].nTime);
      riders[i]->SetBonusPoints(2, bonus[i].dPoints);
    }
    return riders;
  }
  Passings MakePassings() override {
    Passings p = SFixture::RacePassings();
    p.push_back(Flag(9, kPrimeTime, CLapRow::kFlagStateStarted, CLapRow::kSpecialPrime, 1));
    p.back()->SetPrimeId(2);
    return p;
  }
  void AddCategories() {
    for (int32_t nId : {1, 2}) {
      m.FromDataManager(MSG_CATEGORY_ADDED, [&](CMessage& msg) {
        CBaseCategory c;
        c.SetId(nId);
        c.SetName(nId == 1 ? "Elite" : "Junior");
        c.AddPrime(2)->SetValues(nId == 1 ? kPrimeTime : kStart, 1, 0, 0);
        msg.WriteInt(kRun);
        c.Serialize(msg, false);
      });
    }
    Tick(1);
  }
  // The console's change of the prime flag's lap.
  void EditPrimeFlag(int64_t nTime, bool bIgnored) {
    CLapRecord lap;
    lap.nPassingId = 9;
    lap.nFlags = CLapRow::kKindFlag << 2 | uint32_t{CLapRow::kFlagStateStarted} << 16 |
                 uint32_t{CLapRow::kSpecialPrime} << 19 | (bIgnored ? 1u : 0u);
    lap.nPassingTime = nTime;
    lap.nTimelineId = kFinish;
    lap.nCategoryId = 1;
    lap.nPrimeId = 2;
    m.Receive(Console(0), MSG_RESULT_ROWS_MODIFIED, [&](CMessage& msg) {
      msg.WriteUInt(kRun).WriteUInt(1);
      lap.WriteClient(msg);
    }, 4711);
  }
  // What went to the Data Manager under the id, each record after the run id.
  template <class T>
  std::vector<std::unique_ptr<T>> Submitted(uint16_t nId, bool bCounted) {
    std::vector<std::unique_ptr<T>> out;
    for (const rmtest::SSeen& s : m.SentTo(kDataManager, nId)) {
      EXPECT_EQ(s.nInnerId, 4711);
      CZBBuffer b;
      b.WriteBytes(s.payload.data(), static_cast<uint32_t>(s.payload.size()));
      b.Rewind();
      EXPECT_EQ(b.GetInt(), kRun);
      const uint32_t nCount = bCounted ? b.GetUInt() : 1;
      for (uint32_t i = 0; i < nCount; ++i) {
        out.push_back(std::make_unique<T>());
        out.back()->SetId(b.GetInt());
        out.back()->Serialize(b, true);
      }
      EXPECT_FALSE(b.IsFailed());
    }
    return out;
  }
  // The Data Manager takes the changes and broadcasts them to every client.
  void Broadcast() {
    std::vector<rmtest::SSeen> changes;
    for (uint16_t nId : {MSG_PASSING_MODIFIED, MSG_COMPETITOR_MODIFIED, MSG_CATEGORY_MODIFIED})
      for (const rmtest::SSeen& s : m.SentTo(kDataManager, nId)) changes.push_back(s);
    m.Clear();
    for (const rmtest::SSeen& s : changes)
      m.FromDataManager(s.nId, [&](CMessage& msg) {
        msg.WriteBytes(s.payload.data(), static_cast<uint32_t>(s.payload.size()));
      }, s.nInnerId);
    Tick(10);
  }
  const CBasePrime& Prime() { return *Table().FindCategory(1)->FindPrime(2); }
  const CBaseCompetitor& Competitor(int32_t nId) { return *Table().FindRow(nId)->GetCompetitor(); }
};

TEST(ResultViewTest, APrimeFlagCorrectedThenIgnoredMovesThePrimeAndTakesItsBonusFromItsCategory) {
  SPrimeRace f;
  f.Open("lgView_Results", 7);
  f.AddCategories();
  ASSERT_EQ(f.Cells(7, 1).at("lgcycleHeader_TotalBonusTime").nValue, -3 * kSecond);
  ASSERT_EQ(f.Cells(7, 1).at("lgcycleHeader_TotalBonusPoints").dValue, 5.0);
  f.m.Clear();

  // A corrected time: the prime moves with its flag; every rider keeps the bonus.
  const int64_t nCorrected = SPrimeRace::kPrimeTime + 4 * kSecond;
  f.EditPrimeFlag(nCorrected, false);
  const auto categories = f.Submitted<CBaseCategory>(MSG_CATEGORY_MODIFIED, false);
  ASSERT_EQ(categories.size(), 1u);
  EXPECT_EQ(categories[0]->GetId(), 1);
  ASSERT_NE(categories[0]->FindPrime(2), nullptr);
  EXPECT_EQ(categories[0]->FindPrime(2)->GetFirstValue(), nCorrected);
  EXPECT_FALSE(CResultTable::IsPrimeIgnored(*categories[0]->FindPrime(2)));
  EXPECT_TRUE(f.Submitted<CBaseCompetitor>(MSG_COMPETITOR_MODIFIED, true).empty());
  f.Broadcast();
  EXPECT_EQ(f.Prime().GetFirstValue(), nCorrected);
  EXPECT_EQ(f.Competitor(1).GetBonusTime(2), 3 * kSecond);

  // Ignored: the prime counts for nobody of its category any more, in the table and the view.
  f.EditPrimeFlag(nCorrected, true);
  const auto ignored = f.Submitted<CBaseCategory>(MSG_CATEGORY_MODIFIED, false);
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_TRUE(CResultTable::IsPrimeIgnored(*ignored[0]->FindPrime(2)));
  EXPECT_EQ(ignored[0]->FindPrime(2)->GetFirstValue(), nCorrected);
  std::vector<int32_t> reset;
  for (const auto& pRider : f.Submitted<CBaseCompetitor>(MSG_COMPETITOR_MODIFIED, true)) {
    reset.push_back(pRider->GetId());
    EXPECT_EQ(pRider->GetBonusTime(2), 0);
    EXPECT_EQ(pRider->GetBonusPoints(2), 0.0);
  }
  EXPECT_EQ(reset, (std::vector<int32_t>{1, 2}));
  f.Broadcast();
  EXPECT_TRUE(CResultTable::IsPrimeIgnored(f.Prime()));
  for (int32_t nRider : {1, 2}) {
    SCOPED_TRACE(nRider);
    EXPECT_EQ(f.Competitor(nRider).GetBonusTime(2), 0);
    EXPECT_EQ(f.Competitor(nRider).GetBonusPoints(2), 0.0);
    EXPECT_EQ(f.Cells(7, static_cast<uint32_t>(nRider)).at("lgcycleHeader_TotalBonusTime").nValue, 0);
    EXPECT_EQ(f.Cells(7, static_cast<uint32_t>(nRider)).at("lgcycleHeader_TotalBonusPoints").dValue, 0.0);
  }
  EXPECT_EQ(f.Cells(7, 4).at("lgcycleHeader_TotalBonusTime").nValue, -kSecond);
  EXPECT_EQ(f.Cells(7, 4).at("lgcycleHeader_TotalBonusPoints").dValue, 1.0);
  // The flag's lap is ignored as well.
  for (const CLapRow* pLap : f.Table().GetAllLaps())
    if (pLap->GetPassingId() == 9) EXPECT_TRUE(pLap->IsIgnored());

  // Ignoring it again changes nothing more.
  f.EditPrimeFlag(nCorrected, true);
  EXPECT_TRUE(f.Submitted<CBaseCategory>(MSG_CATEGORY_MODIFIED, false).empty());
  EXPECT_TRUE(f.Submitted<CBaseCompetitor>(MSG_COMPETITOR_MODIFIED, true).empty());
}

// What the table's five-tick round changes reaches a console already following the view, also
// on a quiet track where nothing else is pending: a rider stopped in a watched section shows
// "STOP", and a qualifier's position marker clears again.
TEST(ResultViewTest, TheTablesRoundReachesTheViewOnAQuietTrack) {
  STrackSetup watched;
  watched.sections.push_back(HalfKmSection(1, "Back straight", "B", kIntermediate, kSecondIntermediate, 0x04));
  watched.sections.back()->SetStopTimeout(10 * kSecond);
  SRunSetup qualifying = StartedRace();
  qualifying.nType = CBaseRun::kTypeQualify;
  const struct {
    const char* pszName;
    SRunSetup run;
    STrackSetup track;
    // After the view opened: rider 1 enters the section; rider 2 improves on its lap.
    int32_t nRider;
    int64_t nAt;
    int32_t nTimeline;
    const char* pszKey;
    std::function<bool(const viewtest::SCell&)> shown;
  } kCases[] = {
      {"stopped in a watched section", StartedRace(), watched, 1, 70 * kSecond, kIntermediate, "lgHeader_Sec_0",
       [](const viewtest::SCell& c) { return c.strText == "STOP"; }},
      {"a qualifier's marker", qualifying, STrackSetup(), 2, 100 * kSecond, kFinish, "lgHeader_Marker",
       [](const viewtest::SCell& c) { return c.nValue == 0; }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszName);
    SSituation f(c.run, c.track);
    int64_t nNow = kStart + 101 * kSecond;
    f.Table().SetClock([&nNow] { return nNow; });
    f.nRiders = 2;
    f.passings = [] { return Green({{1, 1}, {2, 2}, {1, 60}, {2, 62}}); };
    f.Open("lgView_Results", 7);
    Passings later;
    later.push_back(Crossing(10, c.nRider, kStart + c.nAt, c.nTimeline));
    f.AddPassings(later);
    f.Tick(1);
    const uint32_t nRider = static_cast<uint32_t>(c.nRider);
    ASSERT_FALSE(c.shown(f.Cells(7, nRider).at(c.pszKey))) << "nothing to show yet";
    // Nothing passes any more; the rounds go on.
    nNow += 60 * kSecond;
    f.Tick(30);
    EXPECT_TRUE(c.shown(f.Cells(7, nRider).at(c.pszKey)));
  }
}

// The column keys of the cells where two copies of a row differ; "label" and "position" for
// the row's header.
std::vector<std::string> Differences(const viewtest::CViewReader& reader, const viewtest::SRow& a, const viewtest::SRow& b) {
  std::vector<std::string> keys;
  if (a.nLabel != b.nLabel) keys.push_back("label");
  if (a.nPosition != b.nPosition) keys.push_back("position");
  for (size_t i = 0; i < a.cells.size() || i < b.cells.size(); ++i) {
    const bool bSame = i < a.cells.size() && i < b.cells.size() && a.cells[i].nValue == b.cells[i].nValue &&
                       a.cells[i].dValue == b.cells[i].dValue && a.cells[i].nReference == b.cells[i].nReference &&
                       a.cells[i].nAttribute == b.cells[i].nAttribute && a.cells[i].strText == b.cells[i].strText &&
                       a.cells[i].transponders == b.cells[i].transponders;
    if (!bSame) keys.push_back(i < reader.Definition().columns.size() ? reader.Definition().columns[i].m_sKey : "?");
  }
  return keys;
}

// A lap reaches a console as the rows it changed and no others, though the table names every
// row behind the rider as changed. Six riders 1 s apart on 60 s laps: riders 1 and 2 have
// ridden three laps, riders 3 to 6, a lap down, two. The crossings follow in order, each with
// the rows whose cells changed, worked out from the gaps (a gap to the leader adds up the gaps
// of the rows ahead, laps and time). After each, the console holds what a console that opens
// the view afresh gets.
TEST(ResultViewTest, ALapSendsTheRowsItChangedAndNoOthers) {
  SSituation f(StartedRace());
  f.nRiders = 6;
  f.passings = [] {
    return Green({{1, 61}, {2, 62}, {3, 63}, {4, 64}, {5, 65}, {6, 66}, {1, 121}, {2, 122}, {3, 123}, {4, 124},
                  {5, 125}, {6, 126}, {1, 181}, {2, 182}});
  };
  f.Open("lgView_Results", 7);
  ASSERT_EQ(f.readers[7].Rows().size(), 6u);
  const struct {
    const char* pszWhat;
    int32_t nRider;
    int64_t nAt;
    std::set<uint32_t> sent;
  } kSteps[] = {
      // Each rider behind is a lap further behind the leader.
      {"the leader's fourth lap", 1, 241, {1, 2, 3, 4, 5, 6}},
      // Its own row, and rider 3, now two laps behind it. The leader's gap to the rider behind
      // kept its time while that rider was a lap down, and is that time again; riders 4 to 6
      // stay two laps and some seconds behind the leader.
      {"the second rider's fourth lap", 2, 242, {2, 3}},
      // Rider 3 is a lap behind the leaders again; the gaps to the leader of the riders behind
      // add up from it. Rider 2's gap to the rider behind keeps its two laps.
      {"a lapped rider's third lap", 3, 243, {3, 4, 5, 6}},
      {"the next lapped rider's third lap", 4, 244, {4, 5, 6}},
      // Rider 6 passes rider 5 on the road: the two change places, and rider 4 has another behind it.
      {"the last rider's third lap", 6, 246, {4, 5, 6}},
  };
  int32_t nId = 100;
  uint32_t nFresh = 100;
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.pszWhat);
    const size_t nBefore = f.readers[7].Messages().size();
    Passings one;
    one.push_back(Crossing(nId++, step.nRider, kStart + step.nAt * kSecond));
    f.AddPassings(one);
    f.Tick(2);
    std::set<uint32_t> sent;
    const auto& messages = f.readers[7].Messages();
    for (size_t i = nBefore; i < messages.size(); ++i) {
      EXPECT_EQ(messages[i].nId, MSG_VIEW_ROWS_MODIFIED);
      for (const auto& row : messages[i].rows) EXPECT_TRUE(sent.insert(row.nKey).second) << "sent twice: " << row.nKey;
    }
    EXPECT_EQ(sent, step.sent);
    // A console that opens the view now gets the rows this console holds.
    f.Open("lgView_Results", nFresh, {{"Fresh", std::to_string(nFresh).c_str()}});
    const viewtest::CViewReader& fresh = f.readers[nFresh++];
    ASSERT_EQ(fresh.Rows().size(), 6u);
    for (const auto& [nKey, row] : fresh.Rows())
      EXPECT_EQ(Differences(fresh, f.readers[7].Rows().at(nKey), row), std::vector<std::string>()) << "rider " << nKey;
  }
}

}  // namespace

namespace {

// The module's data client bound to the Data Manager, which has not sent its data yet.
struct SBeforeTheData {
  SBeforeTheData() {
    m.Bind();
    for (uint16_t nConsole : {0, 1}) m.Subscribe(tabletest::Console(nConsole), 1);
  }
  void Open(uint16_t nConsole, uint32_t nHandle) {
    m.Receive(tabletest::Console(nConsole), MSG_VIEW_OPEN, [&](CMessage& msg) {
      msg.WriteString("lgView_Results").WriteUInt(nHandle);
      CParameters params;
      params.Set("UniqueID", static_cast<uint32_t>(tabletest::kRun));
      params.Serialize(msg, false);
    });
  }
  // What the consoles got, each view handle of each console its own copy.
  void Pump() {
    for (const rmtest::SSeen& s : m.Module().m_sent) {
      if (s.payload.size() < 4 || (s.nId != MSG_VIEW_OPEN && !viewtest::IsRowsId(s.nId))) continue;
      readers[{s.to.nModuleId, s.payload[0]}].Apply(s.nId, s.payload.data(), s.payload.size());
    }
    m.Clear();
  }

  tabletest::SManager m{&resultconsole::MakeService};
  std::map<std::pair<uint16_t, uint8_t>, viewtest::CViewReader> readers;
};

}  // namespace

// A console opens the results of a run before the module has its data: the view has no run to
// show. A second console opening it later shares it. When the data arrives, the view is made
// again for both: its run's table loads, and both consoles get its riders.
TEST(ResultViewTest, AViewOpenedBeforeTheDataIsMadeAgainWhenItArrives) {
  SBeforeTheData b;
  b.Open(0, 3);
  b.Pump();
  b.Open(1, 4);
  b.Pump();
  const auto console0 = std::make_pair(tabletest::Console(0).nModuleId, uint8_t{3});
  const auto console1 = std::make_pair(tabletest::Console(1).nModuleId, uint8_t{4});
  EXPECT_TRUE(b.readers[console0].Rows().empty());
  EXPECT_TRUE(b.readers[console1].Rows().empty());
  b.m.FromDataManager(MSG_ALL_DATA, tabletest::SnapshotWithTimelines(tabletest::STrackSetup(), resultconsole::GreenFlagRace()));
  ASSERT_EQ(b.m.SentTo(tabletest::kDataManager, MSG_RUN_PASSINGS).size(), 1u) << "the table of the view's run loads";
  std::vector<std::unique_ptr<CBaseCompetitor>> riders;
  riders.push_back(tabletest::Rider(1, 1, 1001));
  riders.push_back(tabletest::Rider(2, 1, 1002));
  tabletest::SendRiders(b.m, riders);
  tabletest::Passings passings;
  passings.push_back(tabletest::Flag(1, tabletest::kStart, CLapRow::kFlagStateStarted));
  passings.push_back(tabletest::Crossing(2, 1, tabletest::kStart + 60 * tabletest::kSecond));
  tabletest::SendPassings(b.m, passings);
  b.Pump();
  for (const auto& key : {console0, console1}) {
    SCOPED_TRACE(key.first);
    EXPECT_EQ(b.readers[key].Rows().size(), 2u);
  }
}
