// The lap chart inside a Result Manager, as a console sees it: its columns in both forms, the
// header row and the lap rows with their keys, padding and order, the laps it leaves out, a
// picture taken while the run loads, riders that come after the columns were counted, and a
// new picture on every complete announcement of the table.
#include "views/LapchartView.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "foundation/Languages.h"
#include "results/LapRow.h"
#include "results/ResultRow.h"
#include "views/RunViewTestSupport.h"

using namespace runviewtest;

namespace {

using Texts = std::vector<std::string>;
// Stands for the translated "lgHeader_Competitors" in expected rows.
const char* const kHeader = "@";

struct SRider {
  int32_t nId;
  int64_t nOffset;  // seconds behind the minute of each lap
  int nLaps;        // line crossings: laps 0 to nLaps - 1
  bool bHidden = false;
};

// Riders named "R<id>" with number 10 + id, crossing the line each minute after the start
// plus their offset. Passing ids follow the times; riders listed first get the lower id on
// equal times.
struct SRace {
  std::vector<SRider> riders;

  Riders Competitors() const {
    Riders out;
    std::vector<SRider> sorted = riders;
    std::sort(sorted.begin(), sorted.end(), [](const SRider& a, const SRider& b) { return a.nId < b.nId; });
    for (const SRider& r : sorted) out.push_back(NamedRider(r.nId, "R" + std::to_string(r.nId), r.bHidden));
    return out;
  }
  Passings Crossings() const {
    struct SAt {
      int64_t nTime;
      int32_t nRider;
    };
    std::vector<SAt> at;
    for (const SRider& r : riders)
      for (int nLap = 0; nLap < r.nLaps; ++nLap) at.push_back({kStart + ((nLap + 1) * 60 + r.nOffset) * kSecond, r.nId});
    std::stable_sort(at.begin(), at.end(), [](const SAt& a, const SAt& b) { return a.nTime < b.nTime; });
    Passings p;
    p.push_back(Flag(1, kStart, CLapRow::kFlagStateStarted));
    int32_t nId = 2;
    for (const SAt& a : at) p.push_back(Crossing(nId++, a.nRider, a.nTime));
    return p;
  }
};

// Three visible riders and a hidden one that is fastest; on every lap rider 3 leads, then 1, 2.
SRace FourLaps() { return {{{1, 2, 4}, {2, 3, 4}, {3, 1, 4}, {4, 0, 4, true}}}; }

// The counted lap of the rider with that number (lap 0 the first crossing).
CLapRow* LapOf(CResultTable& table, int32_t nRider, int nIndex) { return table.FindRow(nRider)->GetLaps().ElementAt(nIndex); }

Texts TextsOf(const viewtest::SRow& row) {
  Texts out;
  for (const viewtest::SCell& c : row.cells) out.push_back(c.strText);
  return out;
}

const Texts kPlainColumns = {"lgHeader_Competitors", "lgHeader_Lap", "0", "1", "2"};
const Texts kSpecialColumns = {"lgHeader_Lap", "Res1", "RM1", "LBL1", "Res2", "RM2", "LBL2", "Res3", "RM3", "LBL3"};
const Options kSpecial = {{"SpecialLapchart", "1"}};
// The flags word of a lap under the green flag.
const std::string kGreen = std::to_string(uint32_t{CLapRow::kFlagStateStarted} << 16);

Texts Plain(const std::string& strLap, Texts numbers) {
  numbers.insert(numbers.begin(), {"", strLap});
  return numbers;
}
// A special row: the lap, then per place the rider id, or "" for a missing place.
Texts Special(const std::string& strLap, const Texts& riders) {
  Texts out = {strLap};
  for (const std::string& r : riders) {
    if (r.empty())
      out.insert(out.end(), {"-", "-", "0"});
    else
      out.insert(out.end(), {r, kGreen, "0"});
  }
  return out;
}

TEST(LapchartViewTest, ColumnsRowsAndOrderOfBothForms) {
  const Texts kHeaderRow = {kHeader, "0", "R3 (13)", "R1 (11)", "R2 (12)"};
  const struct {
    const char* pszName;
    SRace race;
    Options options;
    std::function<void(CResultTable&)> mutate;
    Texts columns;
    std::vector<Texts> rows;  // keys 0, 1, 2 ...
  } kCases[] = {
      {"plain: the header row in the order of the first lap, then laps 0 to 3",
       FourLaps(),
       {},
       nullptr,
       kPlainColumns,
       {kHeaderRow, Plain("0", {"13", "11", "12"}), Plain("1", {"13", "11", "12"}), Plain("2", {"13", "11", "12"}),
        Plain("3", {"13", "11", "12"})}},
      {"special: triples numbered from 1, no header row",
       FourLaps(),
       kSpecial,
       nullptr,
       kSpecialColumns,
       {Special("0", {"3", "1", "2"}), Special("1", {"3", "1", "2"}), Special("2", {"3", "1", "2"}),
        Special("3", {"3", "1", "2"})}},
      {"plain: two laps fewer end the rows with empty texts",
       {{{1, 2, 4}, {2, 3, 4}, {3, 1, 2}}},
       {},
       nullptr,
       kPlainColumns,
       {kHeaderRow, Plain("0", {"13", "11", "12"}), Plain("1", {"13", "11", "12"}), Plain("2", {"11", "12", ""}),
        Plain("3", {"11", "12", ""})}},
      {"special: two laps fewer end the rows with '-', '-', '0'",
       {{{1, 2, 4}, {2, 3, 4}, {3, 1, 2}}},
       kSpecial,
       nullptr,
       kSpecialColumns,
       {Special("0", {"3", "1", "2"}), Special("1", {"3", "1", "2"}), Special("2", {"1", "2", ""}),
        Special("3", {"1", "2", ""})}},
      {"equal elapsed times go by passing id",
       {{{2, 2, 2}, {1, 2, 2}, {3, 1, 2}}},
       {},
       nullptr,
       kPlainColumns,
       {{kHeader, "0", "R3 (13)", "R2 (12)", "R1 (11)"}, Plain("0", {"13", "12", "11"}), Plain("1", {"13", "12", "11"})}},
      {"laps before the start, without passing, not counting or of a lap number taken are left out",
       FourLaps(),
       {},
       [](CResultTable& t) {
         CLapRow* pBeforeStart = LapOf(t, 2, 1);
         pBeforeStart->SetFlags(pBeforeStart->GetFlags() & ~(7u << 16));
         LapOf(t, 3, 1)->SetPassingId(-1);
         LapOf(t, 1, 2)->SetLapNumber(1);
         LapOf(t, 1, 3)->SetLapState(LapOf(t, 1, 3)->GetLapState() & ~CLapRow::kStateCounts);
       },
       kPlainColumns,
       {kHeaderRow, Plain("0", {"13", "11", "12"}), Plain("1", {"11", "", ""}), Plain("2", {"13", "12", ""}),
        Plain("3", {"13", "12", ""})}},
      {"plain: one lap number only still gives the header row first",
       {{{1, 2, 1}, {2, 3, 1}, {3, 1, 1}}},
       {},
       nullptr,
       kPlainColumns,
       {kHeaderRow, Plain("0", {"13", "11", "12"})}},
      {"special: one lap number only",
       {{{1, 2, 1}, {2, 3, 1}, {3, 1, 1}}},
       kSpecial,
       nullptr,
       kSpecialColumns,
       {Special("0", {"3", "1", "2"})}},
      {"no lap taken: no row, not even the header",
       {{{1, 2, 0}, {2, 3, 0}, {3, 1, 0}, {4, 0, 3, true}}},
       {},
       nullptr,
       kPlainColumns,
       {}},
  };
  const std::string strHeader = CLanguages::GetInstance().Translate("lgHeader_Competitors");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszName);
    SRunViews f;
    f.Follow();
    f.Load(c.race.Competitors(), c.race.Crossings());
    if (c.mutate) c.mutate(f.Table());
    f.Open("lgView_Lapchart", 1, c.options);
    EXPECT_EQ(f.Keys(1), c.columns);
    for (const CZBColumn& column : f.View(1).Definition().columns) {
      const bool bCompetitor = column.m_nId >= (c.options.empty() ? 2u : 1u);
      EXPECT_EQ(column.m_sCaption, bCompetitor ? column.m_sKey : std::string()) << column.m_sKey;
      EXPECT_EQ(column.m_nGroup, CZBColumn::kNoGroup);
    }
    std::vector<Texts> expected = c.rows;
    for (Texts& row : expected)
      for (std::string& s : row)
        if (s == kHeader) s = strHeader;
    // The picture at opening, and again after the table announces every row: the second
    // replaces the first, keys from 0 again.
    for (int nPicture = 0; nPicture < 2; ++nPicture) {
      SCOPED_TRACE(nPicture);
      if (nPicture == 1) {
        f.AnnounceAll();
        ASSERT_FALSE(f.View(1).Messages().empty());
        EXPECT_EQ(f.View(1).Messages().back().nId, MSG_VIEW_ROWS);
        EXPECT_EQ(f.View(1).Messages().back().rows.size(), expected.size());
      }
      std::vector<Texts> shown;
      for (const auto& [nKey, row] : f.View(1).Rows()) {
        EXPECT_EQ(nKey, shown.size());
        EXPECT_EQ(row.nPosition, 0xFFFF);
        EXPECT_EQ(row.nLabel, 0u);
        shown.push_back(TextsOf(row));
      }
      EXPECT_EQ(shown, expected);
    }
  }
}

TEST(LapchartViewTest, OpenedWhileTheRunLoadsItGetsItsRowsWhenThePassingsArrive) {
  const SRace race = FourLaps();
  SRunViews f;
  // The riders are known, the passings still to come (the table asked for both as another
  // console began to follow the run).
  f.Follow();
  f.AddRiders(race.Competitors());
  f.Open("lgView_Lapchart", 1);
  ASSERT_TRUE(f.Table().IsLoading());
  EXPECT_EQ(f.Keys(1), kPlainColumns);
  EXPECT_TRUE(f.View(1).Messages().empty());
  f.Load({}, race.Crossings());
  ASSERT_EQ(f.View(1).Messages().size(), 1u);
  EXPECT_EQ(f.View(1).Messages()[0].nId, MSG_VIEW_ROWS);
  ASSERT_EQ(f.View(1).Rows().size(), 5u);
  EXPECT_EQ(TextsOf(f.View(1).Rows().at(4)), Plain("3", {"13", "11", "12"}));
  // Later laps leave the picture as it is.
  Passings more;
  more.push_back(Crossing(100, 1, kStart + 301 * kSecond));
  SendPassings(f.m, more, MSG_PASSINGS_ADDED);
  f.Pump();
  EXPECT_EQ(f.View(1).Messages().size(), 1u);
}

TEST(LapchartViewTest, RidersAddedAfterTheColumnsWereCountedGetTheirColumnsWithTheNextPicture) {
  for (const Options& options : {Options{}, kSpecial}) {
    SCOPED_TRACE(options.empty() ? "plain" : "special");
    SRunViews f;
    f.Follow();
    const SRace race = FourLaps();
    f.Load(race.Competitors(), race.Crossings());
    f.Open("lgView_Lapchart", 1, options);
    const size_t nColumns = f.Keys(1).size();
    const size_t nPerRider = options.empty() ? 1 : 3;
    // Rider 5 comes later and is the fastest: it takes the first place of every lap.
    Riders late;
    late.push_back(NamedRider(5, "R5"));
    f.AddRiders(late);
    Passings late5;
    for (int nLap = 0; nLap < 4; ++nLap) late5.push_back(Crossing(100 + nLap, 5, kStart + ((nLap + 1) * 60 - 1) * kSecond));
    SendPassings(f.m, late5, MSG_PASSINGS_ADDED);
    // Passings earlier than the latest taken make the table recalculate on a later tick; the
    // chart takes its next picture, with a column for the new rider, when the table announces
    // every row.
    for (int i = 0; i < 10; ++i) f.m.Module().OnTimer();
    f.AnnounceAll();
    ASSERT_EQ(f.Keys(1).size(), nColumns + nPerRider);
    ASSERT_FALSE(f.View(1).Rows().empty());
    for (const auto& [nKey, row] : f.View(1).Rows()) EXPECT_EQ(row.cells.size(), nColumns + nPerRider) << nKey;
    const Texts lap2 = TextsOf(f.View(1).Rows().at(options.empty() ? 3 : 2));
    if (options.empty()) {
      EXPECT_EQ(TextsOf(f.View(1).Rows().at(0)),
                (Texts{f.View(1).Rows().at(0).cells[0].strText, "0", "R5 (15)", "R3 (13)", "R1 (11)", "R2 (12)"}));
      EXPECT_EQ(lap2, Plain("2", {"15", "13", "11", "12"}));
    } else {
      EXPECT_EQ(lap2, Special("2", {"5", "3", "1", "2"}));
    }
  }
}

TEST(LapchartViewTest, AChartOpenedBeforeTheRidersAreLoadedGetsTheirColumnsWithThePicture) {
  SRunViews f;
  f.Follow();
  f.Open("lgView_Lapchart", 1);
  // Only the competitor and lap columns: nobody is known yet.
  ASSERT_EQ(f.Keys(1).size(), 2u);
  const SRace race = FourLaps();
  f.Load(race.Competitors(), race.Crossings());
  f.AnnounceAll();
  ASSERT_EQ(f.Keys(1).size(), 2u + 3u);
  ASSERT_FALSE(f.View(1).Rows().empty());
  for (const auto& [nKey, row] : f.View(1).Rows()) EXPECT_EQ(row.cells.size(), 5u) << nKey;
}

TEST(LapchartViewTest, ANewPictureWithFewerLapsLeavesNoRowOfTheOldOne) {
  SRunViews f;
  f.Follow();
  const SRace race = FourLaps();
  f.Load(race.Competitors(), race.Crossings());
  f.Open("lgView_Lapchart", 1);
  ASSERT_EQ(f.View(1).Rows().size(), 5u);
  for (int32_t nRider = 1; nRider <= 4; ++nRider) LapOf(f.Table(), nRider, 3)->SetLapState(0);
  f.AnnounceAll();
  EXPECT_EQ(f.View(1).Messages().back().nId, MSG_VIEW_ROWS);
  EXPECT_EQ(f.View(1).Messages().back().rows.size(), 4u);
  EXPECT_EQ(f.View(1).Rows().size(), 4u);
}

TEST(LapchartViewTest, WithoutItsRunTheViewHasNoColumnsAndNoRows) {
  SRunViews f;
  f.Follow();
  const SRace race = FourLaps();
  f.Load(race.Competitors(), race.Crossings());
  f.Open("lgView_Lapchart", 1, {{"UniqueID", "1073741999"}});
  EXPECT_TRUE(f.View(1).IsDefined());
  EXPECT_TRUE(f.Keys(1).empty());
  EXPECT_TRUE(f.View(1).Rows().empty());
}

TEST(LapchartViewTest, ChartOrderIsLapElapsedTimePassingIdThenRider) {
  auto lap = [](uint16_t nLap, int64_t nElapsed, int32_t nPassing, int32_t nRider) {
    auto p = std::make_unique<CLapRow>();
    p->SetLapNumber(nLap);
    p->SetElapsedTime(nElapsed);
    p->SetPassingId(nPassing);
    p->SetCompetitorId(nRider);
    return p;
  };
  const struct {
    std::unique_ptr<CLapRow> a, b;
    bool bAFirst;
  } kCases[] = {
      {lap(1, 900, 9, 1), lap(2, 100, 1, 1), true},   // the lap number first
      {lap(2, 100, 9, 1), lap(2, 200, 1, 1), true},   // then the elapsed time
      {lap(2, 100, 3, 2), lap(2, 100, 4, 1), true},   // then the passing id
      {lap(2, 100, 3, 1), lap(2, 100, -5, 1), true},  // compared unsigned
      // The green flag's laps share its passing: the rider decides.
      {lap(0, 0, 1, 1), lap(0, 0, 1, 2), true},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(CLapchartView::CompareLaps(c.a.get(), c.b.get()), c.bAFirst);
    EXPECT_EQ(CLapchartView::CompareLaps(c.b.get(), c.a.get()), !c.bAFirst);
    EXPECT_FALSE(CLapchartView::CompareLaps(c.a.get(), c.a.get()));
  }
}

TEST(LapchartViewTest, AHeaderTextThatDoesNotFitLeavesItsCellEmpty) {
  // "%s (%s)" of the name and number "11" takes the name's length plus five bytes of 127.
  for (const size_t nName : {size_t{122}, size_t{123}}) {
    SCOPED_TRACE(nName);
    SRunViews f;
    f.Follow();
    Riders riders;
    riders.push_back(NamedRider(1, std::string(nName, 'n')));
    Passings p;
    p.push_back(Flag(1, kStart, CLapRow::kFlagStateStarted));
    p.push_back(Crossing(2, 1, kStart + 60 * kSecond));
    f.Load(riders, p);
    f.Open("lgView_Lapchart", 1);
    ASSERT_EQ(f.View(1).Rows().size(), 2u);
    EXPECT_EQ(f.View(1).Rows().at(0).cells.at(2).strText, nName == 122 ? std::string(nName, 'n') + " (11)" : "");
  }
}

}  // namespace
