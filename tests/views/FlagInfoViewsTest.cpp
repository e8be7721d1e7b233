// The flag info and leader views inside a Result Manager, as a console sees them: the flag
// periods with their texts, spans and leader laps; the spells in the lead with their laps and
// times; what each sends on a complete announcement of the table, and that a new announcement
// replaces the rows.
#include "views/FlagInfoViews.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "foundation/Languages.h"
#include "model/BaseCategoryContainer.h"
#include "results/LapRow.h"
#include "results/ResultRow.h"
#include "views/RunViewTestSupport.h"

using namespace runviewtest;

namespace {

std::string Tr(const char* pszKey) { return CLanguages::GetInstance().Translate(pszKey); }

// Passings given by their time (seconds after the start) and made in time order, ids from 1.
struct SAt {
  int64_t nSeconds;
  std::function<std::unique_ptr<CBasePassing>(int32_t nId, int64_t nTime)> make;
};
Passings InTimeOrder(std::vector<SAt> at) {
  std::stable_sort(at.begin(), at.end(), [](const SAt& a, const SAt& b) { return a.nSeconds < b.nSeconds; });
  Passings p;
  int32_t nId = 1;
  for (const SAt& a : at) p.push_back(a.make(nId++, kStart + a.nSeconds * kSecond));
  return p;
}
SAt FlagAt(int64_t nSeconds, uint8_t nState, uint8_t nSpecial = 0, int32_t nCategory = -1) {
  return {nSeconds, [=](int32_t nId, int64_t nTime) { return Flag(nId, nTime, nState, nSpecial, nCategory); }};
}
SAt LineAt(int64_t nSeconds, int32_t nRider) {
  return {nSeconds, [=](int32_t nId, int64_t nTime) { return Crossing(nId, nRider, nTime); }};
}
// A rider crossing the line every nLapSeconds from the start, nCount times.
void Laps(std::vector<SAt>& at, int32_t nRider, int64_t nLapSeconds, int nCount) {
  for (int i = 1; i <= nCount; ++i) at.push_back(LineAt(i * nLapSeconds, nRider));
}

Riders TwoRiders() {
  Riders riders;
  riders.push_back(NamedRider(1, "Anquetil"));
  riders.push_back(NamedRider(2, "Bobet"));
  return riders;
}

// One flag row as the console shows it.
struct SFlagRow {
  int64_t nBegin, nEnd;  // seconds after the start
  std::string strFlag;
  int64_t nLeadLap;
  std::string strTotalLaps;
  std::string strCategory;
};

TEST(FlagInfoViewsTest, FlagPeriodsWithTheirKindsSpansAndLeaderLaps) {
  const struct {
    const char* pszName;
    std::vector<SAt> flags;
    std::vector<SFlagRow> rows;
  } kCases[] = {
      // The leader (a lap every 72 s) is on lap 3 at 5:00 and on lap 4 at 7:00; the flag
      // still in force has no row.
      {"start, yellow, start",
       {FlagAt(0, CLapRow::kFlagStateStarted), FlagAt(300, CLapRow::kFlagStateYellow),
        FlagAt(420, CLapRow::kFlagStateStarted)},
       {{0, 300, Tr("lgcycleLabel_Start_Category"), 0, "3", ""}, {300, 420, Tr("lgLabel_Yellow_Flag"), 3, "1", ""}}},
      {"a single flag", {FlagAt(0, CLapRow::kFlagStateStarted)}, {}},
      // A prime reads as a prime whatever its state; a plain flag of state 4 as the red flag,
      // under which the leader's laps do not count. The prime is category 1's, which the run
      // holds.
      {"a prime and a red flag",
       {FlagAt(0, CLapRow::kFlagStateStarted), FlagAt(100, CLapRow::kFlagStateYellow, CLapRow::kSpecialPrime, 1),
        FlagAt(200, CLapRow::kFlagStateRed), FlagAt(400, CLapRow::kFlagStateStarted)},
       {{0, 100, Tr("lgcycleLabel_Start_Category"), 0, "0", ""},
        {100, 200, Tr("lgcycleLabel_Prime"), 0, "1", "Elite"},
        {200, 400, Tr("lgLabel_Red_Flag"), 1, "0", ""}}},
      // The next flag is category 2's, whose leader has no lap: no count rather than a
      // wrapped one.
      {"the next flag on an earlier leader lap",
       {FlagAt(0, CLapRow::kFlagStateStarted), FlagAt(300, CLapRow::kFlagStateYellow),
        FlagAt(420, CLapRow::kFlagStateYellow, 0, 2)},
       {{0, 300, Tr("lgcycleLabel_Start_Category"), 0, "3", ""}, {300, 420, Tr("lgLabel_Yellow_Flag"), 3, "-", ""}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszName);
    SRunViews f;
    f.Follow();
    f.AddCategory(1, "Elite");
    std::vector<SAt> at = c.flags;
    Laps(at, 1, 72, 8);
    Riders riders;
    riders.push_back(NamedRider(1, "Anquetil"));
    f.Load(riders, InTimeOrder(at));
    f.Open("lgView_FlagInfo", 1);
    EXPECT_EQ(f.Keys(1), (std::vector<std::string>{"lgHeader_Begin", "lgHeader_End", "lgHeader_TotalTm", "lgHeader_Flag",
                                                   "lgHeader_LeadLap", "lgHeader_TotalLaps", "lgcycleHeader_Category"}));
    for (const CZBColumn& column : f.View(1).Definition().columns) {
      EXPECT_EQ(column.m_nGroup, CZBColumn::kNoGroup);
      EXPECT_EQ(column.m_nFlags, CZBColumn::kFlagPrincipal);
    }
    // At opening, and again, replacing them, after the table announces every row.
    for (int nPicture = 0; nPicture < 2; ++nPicture) {
      SCOPED_TRACE(nPicture);
      if (nPicture == 1) f.AnnounceAll();
      ASSERT_FALSE(f.View(1).Messages().empty());
      EXPECT_EQ(f.View(1).Messages().back().nId, MSG_VIEW_ROWS);
      ASSERT_EQ(f.View(1).Messages().back().rows.size(), c.rows.size());
      ASSERT_EQ(f.View(1).Rows().size(), c.rows.size());
      for (uint32_t k = 0; k < c.rows.size(); ++k) {
        SCOPED_TRACE(k);
        const SFlagRow& r = c.rows[k];
        const auto cells = f.Cells(1, k);
        EXPECT_EQ(cells.at("lgHeader_Begin").nValue, kStart + r.nBegin * kSecond);
        EXPECT_EQ(cells.at("lgHeader_End").nValue, kStart + r.nEnd * kSecond);
        EXPECT_EQ(cells.at("lgHeader_TotalTm").nValue, (r.nEnd - r.nBegin) * kSecond);
        EXPECT_EQ(cells.at("lgHeader_Flag").strText, r.strFlag);
        EXPECT_EQ(cells.at("lgHeader_LeadLap").nValue, r.nLeadLap);
        EXPECT_EQ(cells.at("lgHeader_TotalLaps").strText, r.strTotalLaps);
        EXPECT_EQ(cells.at("lgcycleHeader_Category").strText, r.strCategory);
        EXPECT_EQ(f.View(1).Rows().at(k).nPosition, 0xFFFF);
      }
    }
  }
}

// Anquetil leads from his lap 1; Bobet takes over on his lap 5 and is on lap 12 now.
Passings LeadChange() {
  std::vector<SAt> at;
  Laps(at, 1, 100, 12);
  for (int i = 1; i <= 5; ++i) at.push_back(LineAt(i * 100 + 1, 2));
  for (int i = 0; i <= 7; ++i) at.push_back(LineAt(590 + i * 90, 2));
  at.push_back(FlagAt(0, CLapRow::kFlagStateStarted));
  return InTimeOrder(at);
}

TEST(FlagInfoViewsTest, SpellsInTheLeadUpToTheNextLeaderOrTheLatestLap) {
  SRunViews f;
  f.Follow();
  f.Load(TwoRiders(), LeadChange());
  f.Open("lgView_LeaderInfo", 1, {{"NamesInUppercase", "1"}});
  const std::vector<std::string> keys = f.Keys(1);
  const std::vector<std::string> kOwn = {"lgHeader_FromLap", "lgHeader_From_Elapsed_Tm", "lgHeader_Begin_TOD",
                                         "lgHeader_ToLap",   "lgHeader_To_Elapsed_Tm",   "lgHeader_End_TOD",
                                         "lgHeader_TotalLaps", "lgHeader_TotalTm"};
  ASSERT_GT(keys.size(), kOwn.size());
  EXPECT_EQ(std::vector<std::string>(keys.end() - kOwn.size(), keys.end()), kOwn);
  const auto& groups = f.View(1).Definition().groups;
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].second, "lgLabel_Competitor_Columns");

  const struct {
    const char* pszName;
    int64_t nFromLap, nFromElapsed, nToLap, nToElapsed, nTotalLaps, nTotalTime;  // times in seconds
  } kRows[] = {
      {"Anquetil", 1, 200, 4, 590, 4, 390},
      {"Bobet", 5, 590, 12, 1220, 8, 630},
  };
  for (int nPicture = 0; nPicture < 2; ++nPicture) {
    SCOPED_TRACE(nPicture);
    if (nPicture == 1) f.AnnounceAll();
    EXPECT_EQ(f.View(1).Messages().back().nId, MSG_VIEW_ROWS);
    ASSERT_EQ(f.View(1).Messages().back().rows.size(), 2u);
    for (uint32_t k = 0; k < 2; ++k) {
      SCOPED_TRACE(k);
      const auto& r = kRows[k];
      const auto cells = f.Cells(1, k);
      // Names as stored, whatever "NamesInUppercase" says.
      bool bName = false;
      for (const auto& [strKey, cell] : cells) bName = bName || cell.strText == r.pszName;
      EXPECT_TRUE(bName);
      EXPECT_EQ(cells.at("lgHeader_FromLap").nValue, r.nFromLap);
      EXPECT_EQ(cells.at("lgHeader_From_Elapsed_Tm").nValue, r.nFromElapsed * kSecond);
      EXPECT_EQ(cells.at("lgHeader_Begin_TOD").nValue, kStart + r.nFromElapsed * kSecond);
      EXPECT_EQ(cells.at("lgHeader_ToLap").nValue, r.nToLap);
      EXPECT_EQ(cells.at("lgHeader_To_Elapsed_Tm").nValue, r.nToElapsed * kSecond);
      EXPECT_EQ(cells.at("lgHeader_End_TOD").nValue, kStart + r.nToElapsed * kSecond);
      EXPECT_EQ(cells.at("lgHeader_TotalLaps").nValue, r.nTotalLaps);
      EXPECT_EQ(cells.at("lgHeader_TotalTm").nValue, r.nTotalTime * kSecond);
    }
  }
}

TEST(FlagInfoViewsTest, WithoutALeadChangeTheLeaderViewSendsNoRowsUntilItHasRowsToTakeBack) {
  SRunViews f;
  f.AddRiders(TwoRiders());
  f.Open("lgView_LeaderInfo", 1);
  // Opened while the run loads, the console waits for its first set: once the passings are in,
  // it gets one, empty, as a console that opened the view afterwards would.
  Passings start;
  start.push_back(Flag(1, kStart, CLapRow::kFlagStateStarted));
  f.Load({}, start);
  EXPECT_TRUE(f.View(1).IsDefined());
  ASSERT_EQ(f.View(1).Messages().size(), 1u);
  EXPECT_EQ(f.View(1).Messages().back().nId, MSG_VIEW_ROWS);
  EXPECT_TRUE(f.View(1).Messages().back().rows.empty());
  // Nobody has a timed lap yet: a later announcement gives no rows message.
  f.AnnounceAll();
  EXPECT_EQ(f.View(1).Messages().size(), 1u);
}

TEST(FlagInfoViewsTest, LeaderRowsGoWhenTheLeadChangesAreGone) {
  SRunViews f;
  f.Follow();
  f.Load(TwoRiders(), LeadChange());
  f.Open("lgView_LeaderInfo", 1);
  ASSERT_EQ(f.View(1).Rows().size(), 2u);
  // Both riders leave the race: the table forgets their lead changes, and the next picture is
  // an empty set that takes the rows back.
  f.m.FromDataManager(MSG_COMPETITOR_REMOVED, [](CMessage& msg) {
    msg.WriteInt(kRun);
    msg.WriteUInt(2);
    msg.WriteInt(1);
    msg.WriteInt(2);
  });
  ASSERT_EQ(f.Table().GetLeaderChanges().GetCount(), 0);
  f.AnnounceAll();
  ASSERT_FALSE(f.View(1).Messages().empty());
  EXPECT_EQ(f.View(1).Messages().back().nId, MSG_VIEW_ROWS);
  EXPECT_TRUE(f.View(1).Messages().back().rows.empty());
  EXPECT_TRUE(f.View(1).Rows().empty());
}

TEST(FlagInfoViewsTest, OpenedWhileTheRunLoadsTheyGetTheirRowsWhenThePassingsArrive) {
  SRunViews f;
  f.Follow();
  f.AddRiders(TwoRiders());
  f.Open("lgView_FlagInfo", 1);
  f.Open("lgView_LeaderInfo", 2);
  ASSERT_TRUE(f.Table().IsLoading());
  EXPECT_TRUE(f.View(1).Messages().empty());
  EXPECT_TRUE(f.View(2).Messages().empty());
  std::vector<SAt> at = {FlagAt(0, CLapRow::kFlagStateStarted), FlagAt(300, CLapRow::kFlagStateYellow)};
  Laps(at, 1, 100, 5);
  f.Load({}, InTimeOrder(at));
  ASSERT_EQ(f.View(1).Messages().size(), 1u);
  EXPECT_EQ(f.View(1).Rows().size(), 1u);
  ASSERT_EQ(f.View(2).Messages().size(), 1u);
  EXPECT_EQ(f.View(2).Rows().size(), 1u);
  // Later flags and laps leave both pictures as they are.
  Passings more;
  more.push_back(Flag(50, kStart + 600 * kSecond, CLapRow::kFlagStateStarted));
  more.push_back(Crossing(51, 2, kStart + 601 * kSecond));
  SendPassings(f.m, more, MSG_PASSINGS_ADDED);
  f.Pump();
  EXPECT_EQ(f.View(1).Messages().size(), 1u);
  EXPECT_EQ(f.View(2).Messages().size(), 1u);
}

TEST(FlagInfoViewsTest, AFlagThatGoesTakesItsRowWithItInTheNextPicture) {
  SRunViews f;
  f.Follow();
  std::vector<SAt> at = {FlagAt(0, CLapRow::kFlagStateStarted), FlagAt(300, CLapRow::kFlagStateYellow),
                         FlagAt(420, CLapRow::kFlagStateStarted)};
  Laps(at, 1, 72, 8);
  Passings passings = InTimeOrder(at);
  Riders riders;
  riders.push_back(NamedRider(1, "Anquetil"));
  f.Load(riders, passings);
  f.Open("lgView_FlagInfo", 1);
  ASSERT_EQ(f.View(1).Rows().size(), 2u);
  // The yellow flag is ignored from now on: the table takes every passing again.
  Passings yellow;
  for (const auto& p : passings)
    if (p->GetTimeOfDay() == kStart + 300 * kSecond) {
      yellow.push_back(Flag(p->GetId(), p->GetTimeOfDay(), CLapRow::kFlagStateYellow));
      yellow.back()->SetBits(static_cast<uint8_t>(yellow.back()->GetBits() | CLapRow::kFlagIgnored));
    }
  ASSERT_EQ(yellow.size(), 1u);
  SendPassings(f.m, yellow, MSG_PASSING_MODIFIED);
  for (int i = 0; i < 10; ++i) f.m.Module().OnTimer();
  ASSERT_EQ(f.Table().GetFlagLapList().GetCount(), 2);
  f.AnnounceAll();
  EXPECT_EQ(f.View(1).Messages().back().nId, MSG_VIEW_ROWS);
  ASSERT_EQ(f.View(1).Rows().size(), 1u);
  EXPECT_EQ(f.Cells(1, 0).at("lgHeader_End").nValue, kStart + 420 * kSecond);
}

TEST(FlagInfoViewsTest, WithoutTheirRunTheViewsHaveNoColumnsAndNoRows) {
  SRunViews f;
  for (uint32_t nHandle : {1u, 2u}) {
    f.Open(nHandle == 1 ? "lgView_FlagInfo" : "lgView_LeaderInfo", nHandle, {{"UniqueID", "1073741999"}});
    EXPECT_TRUE(f.View(nHandle).IsDefined());
    EXPECT_TRUE(f.Keys(nHandle).empty());
    EXPECT_TRUE(f.View(nHandle).Rows().empty());
  }
}

}  // namespace
