// The run information view on a Result Manager driven on the test's thread, with the real data
// client, result table and view service: one row per category of the run, filled from the
// results, refreshed by results that move a leader, by category changes and once a second, the
// run type letters, laps to go, the leader's average speed, a removed category and the watched
// sections' best times; and the print header, which reads a filtered category's start there.
#include "views/RunInfoView.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "kernel/MessageIds.h"
#include "model/BaseCategory.h"
#include "model/BaseSection.h"
#include "results/ResultTableTestSupport.h"
#include "views/DataViewService.h"
#include "views/ReportTestSupport.h"

using namespace tabletest;
using reporttest::CFixedClock;

namespace {

const CModuleAddress kViewConsole(0x30, 77, 0x0A0B);
constexpr uint32_t kHandle = 9;

// Cells of a row by column.
enum : size_t {
  kCourse = 0, kLength = 1, kParentEvent = 3, kRunType = 6, kCategory = 8, kIsRunning = 10, kElapsed = 12,
  kLeadChanges = 13, kLeaderId = 14, kLeaderNo = 15, kLeader = 16, kLaps = 19, kAvgSpeed = 20, kRaceDistance = 21,
  kMargin = 22, kLapsToGo = 23, kTotalLaps = 24, kBestLaptime = 26, kBestLapBy = 28, kFlag = 30, kCompetitors = 42,
  kQualification = 44, kOnTrack = 46, kFixedColumns = 49
};

std::unique_ptr<CBaseCategory> Category(int32_t nId, const std::string& strName, uint8_t nFinishMethod = 2,
                                        uint16_t nDistance = 20) {
  auto p = std::make_unique<CBaseCategory>();
  p->SetId(nId);
  p->SetName(strName);
  p->SetFinishMethod(nFinishMethod, 255);
  p->SetRaceDistance(nDistance, 255);
  return p;
}

// A Result Manager with the views, a track with two timelines, an event and the run; a console
// that opens the run information view and keeps its copy.
struct SRunInfo {
  explicit SRunInfo(const SRunSetup& run = SRunSetup(), const STrackSetup& track = STrackSetup())
      : m(&CreateDataViewService), clock(nNow) {
    m.Bind();
    m.FromDataManager(MSG_ALL_DATA, SnapshotWithTimelines(track, run));
    Table().SetClock([this] { return nNow; });
    m.Clear();
  }
  CResultTable& Table() { return *static_cast<CResultTable*>(m.Data().FindRun(kRun)); }

  void Open(std::map<std::string, std::string> options = {}) {
    options.emplace("UniqueID", std::to_string(static_cast<uint32_t>(kRun)));
    CParameters params;
    for (const auto& [k, v] : options) params.Set(k, v);
    if (!m.Module().GetFullClients()->FindClient(kViewConsole)) m.Subscribe(kViewConsole, 1);
    m.Receive(kViewConsole, MSG_VIEW_OPEN, [&](CMessage& msg) {
      msg.WriteString("lgView_RunInfo").WriteUInt(kHandle);
      params.Serialize(msg, false);
    });
  }
  // Hands the view messages sent since to the console; their ids.
  std::vector<uint16_t> Deliver() {
    std::vector<uint16_t> ids;
    for (const rmtest::SSeen& s : m.Module().m_sent) {
      if (!(s.to == kViewConsole) || s.nId < MSG_VIEW_OPEN || s.nId > MSG_VIEW_ROWS_REMOVED) continue;
      reader.Apply(s.nId, s.payload.data(), s.payload.size());
      ids.push_back(s.nId);
    }
    m.Clear();
    return ids;
  }
  // One message per category, as the Data Manager sends them.
  void Categories(uint16_t nId, const std::vector<std::unique_ptr<CBaseCategory>>& categories) {
    for (const auto& p : categories)
      m.FromDataManager(nId, [&](CMessage& msg) {
        msg.WriteInt(kRun);
        p->Serialize(msg, false);
      });
  }
  void RemoveCategory(int32_t nId) {
    m.FromDataManager(MSG_CATEGORY_REMOVED, [&](CMessage& msg) { msg.WriteInt(kRun).WriteInt(nId); });
  }
  void Riders(const std::vector<std::unique_ptr<CBaseCompetitor>>& riders) {
    SendRiders(m, riders);
  }
  void Passings(uint16_t nId, const tabletest::Passings& passings) { SendPassings(m, passings, nId); }
  const viewtest::SRow& Row(uint32_t nKey) {
    static const viewtest::SRow none;
    auto it = reader.Rows().find(nKey);
    EXPECT_NE(it, reader.Rows().end()) << "no row " << nKey;
    return it == reader.Rows().end() ? none : it->second;
  }
  const viewtest::SCell& Cell(uint32_t nKey, size_t nColumn) {
    static const viewtest::SCell none;
    const viewtest::SRow& row = Row(nKey);
    return nColumn < row.cells.size() ? row.cells[nColumn] : none;
  }

  // The program clock moves on to the next second and the module ticks.
  void NextSecond() {
    nNow += kSecond;
    clock.Set(nNow);
    m.Module().OnTimer();
  }

  int64_t nNow = kStart + 3600 * kSecond;
  rmtest::SManager m;
  CFixedClock clock;
  viewtest::CViewReader reader;
};

std::vector<std::unique_ptr<CBaseCategory>> Categories(std::vector<std::unique_ptr<CBaseCategory>> v) { return v; }

std::vector<std::unique_ptr<CBaseCompetitor>> ThreeRiders() {
  std::vector<std::unique_ptr<CBaseCompetitor>> riders;
  riders.push_back(Rider(1, 1, 1001));
  riders.push_back(Rider(2, 1, 1002));
  riders.push_back(Rider(3, 2, 1003));
  return riders;
}

SRunSetup Race(uint8_t nType = CBaseRun::kTypeRace) {
  SRunSetup r;
  r.nType = nType;
  r.nFlags = CBaseRun::kFlagAlways | CBaseRun::kFlagCurrent | CBaseRun::kFlagPassings | CBaseRun::kFlagStartFlag;
  return r;
}

// Four categories (20 laps; time and laps; no distance; 5 laps with a finish flag), three riders
// and a green flag for everybody; the view opened and the passings loaded.
struct SRace : SRunInfo {
  explicit SRace(uint8_t nType = CBaseRun::kTypeRace) : SRunInfo(Race(nType)) {
    Open();
    std::vector<std::unique_ptr<CBaseCategory>> categories;
    categories.push_back(Category(1, "Elite", CBaseCategory::kFinishLaps, 20));
    categories.push_back(Category(2, "Masters", CBaseCategory::kFinishTimeAndLaps, 10));
    categories.push_back(Category(3, "Juniors", CBaseCategory::kFinishNone, CBaseCategory::kNoDistance));
    categories.push_back(Category(4, "Youth", CBaseCategory::kFinishLaps, 5));
    Categories(MSG_CATEGORY_ADDED, categories);
    Riders(ThreeRiders());
    tabletest::Passings passings;
    passings.push_back(Flag(1, kStart, CLapRow::kFlagStateStarted));
    passings.push_back(Flag(2, kStart + kSecond, CLapRow::kFlagStateStarted, CLapRow::kSpecialFinish, 4));
    Passings(MSG_RUN_PASSINGS, passings);
    Deliver();
  }
};

TEST(RunInfoViewTest, ARowPerCategoryShowsTheRunTheLeaderAndWhatIsLeft) {
  SRace r;
  const viewtest::SDefinition& def = r.reader.Definition();
  ASSERT_EQ(def.columns.size(), kFixedColumns + 1u) << "no watched sections";
  EXPECT_EQ(def.columns.back().m_sKey, "lgHeader_BestPossibleLaptime");
  ASSERT_EQ(r.reader.Rows().size(), 4u);
  EXPECT_EQ(r.Cell(1, kCourse).strText, "Velodrome");
  EXPECT_EQ(r.Cell(1, kParentEvent).strText, "Grand Prix");
  EXPECT_EQ(r.Cell(1, kCategory).strText, "Elite");
  EXPECT_EQ(r.Cell(1, kRunType).strText, "R");
  EXPECT_EQ(r.Cell(1, kIsRunning).nValue, 1);
  EXPECT_EQ(r.Cell(1, kCompetitors).nValue, 3);

  // Laps to go: before the first lap the whole distance; finish method 3, a finish flag or no
  // distance leave it empty.
  struct {
    uint32_t nCategory;
    int64_t nLapsToGo;
    const char* text;
    int64_t nTotalLaps;
  } cases[] = {{1, 20, "20", 20}, {2, -1, "", 10}, {3, -1, "", 0}, {4, -1, "", 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nCategory);
    EXPECT_EQ(r.Cell(c.nCategory, kLapsToGo).nValue, c.nLapsToGo);
    EXPECT_EQ(r.Cell(c.nCategory, kLapsToGo).strText, c.text);
    EXPECT_EQ(r.Cell(c.nCategory, kTotalLaps).nValue, c.nTotalLaps);
  }

  // Ten minutes in, rider 1 leads category 1 on his first lap: a finite average speed.
  r.nNow = kStart + 700 * kSecond;
  tabletest::Passings laps;
  laps.push_back(Crossing(10, 1, kStart + 300 * kSecond));
  laps.push_back(Crossing(11, 2, kStart + 306 * kSecond));
  laps.push_back(Crossing(12, 1, kStart + 600 * kSecond));
  laps.push_back(Crossing(13, 2, kStart + 612 * kSecond));
  r.Passings(MSG_PASSINGS_ADDED, laps);
  // The last crossing moved no leader; the next second refreshes every row.
  r.NextSecond();
  r.Deliver();
  const CResultRow* pLeader = r.Table().FindRow(1);
  ASSERT_NE(pLeader, nullptr);
  ASSERT_GT(pLeader->GetLapCount(), 0u);
  const double dDistance = 1.0 * pLeader->GetLapCount();
  EXPECT_EQ(r.Cell(1, kLeaderId).nValue, 1);
  EXPECT_EQ(r.Cell(1, kLeaderNo).strText, "1");
  EXPECT_EQ(r.Cell(1, kLeader).strText, "1 - " + pLeader->GetCompetitor()->GetDriverName(255));
  EXPECT_EQ(r.Cell(1, kLaps).nValue, pLeader->GetLapCount());
  EXPECT_DOUBLE_EQ(r.Cell(1, kRaceDistance).dValue, dDistance);
  EXPECT_DOUBLE_EQ(r.Cell(1, kAvgSpeed).dValue, dDistance * 3600.0 / (pLeader->GetTotalTime() / 1e6));
  EXPECT_GT(r.Cell(1, kAvgSpeed).dValue, 0.0);
  EXPECT_EQ(r.Cell(1, kLapsToGo).nValue, 20 - static_cast<int64_t>(pLeader->GetLapCount()));
  EXPECT_EQ(r.Cell(1, kMargin).nValue, r.Table().FindRow(2)->GetGapToFirst(CResultTable::kOrderCategoryResult));
  // A category without riders has no leader.
  EXPECT_EQ(r.Cell(3, kLeaderId).nValue, 0);
  EXPECT_EQ(r.Cell(3, kLeader).strText, "");
  EXPECT_EQ(r.Cell(3, kAvgSpeed).dValue, 0.0);
}

// A share of the leader's laps reads, on each category's row, as that category's leader's laps:
// 60% of the 5 laps of category 1 are 3 laps; of the 2 of category 2, one lap (all of them would
// be the leader's own).
TEST(RunInfoViewTest, TheQualificationByLeaderLapsNamesEachCategorysOwnLaps) {
  SRace r;
  r.Table().SetQualification(CBaseRun::kQualifyMinLeaderLapsUp, 60);
  r.nNow = kStart + 700 * kSecond;
  tabletest::Passings laps;
  int32_t nId = 10;
  for (int nLap = 0; nLap <= 5; ++nLap) laps.push_back(Crossing(nId++, 1, kStart + (60 + nLap * 60) * kSecond));
  for (int nLap = 0; nLap <= 2; ++nLap) laps.push_back(Crossing(nId++, 3, kStart + (62 + nLap * 90) * kSecond));
  std::stable_sort(laps.begin(), laps.end(), [](const auto& a, const auto& b) { return a->GetTimeOfDay() < b->GetTimeOfDay(); });
  r.Passings(MSG_PASSINGS_ADDED, laps);
  ASSERT_EQ(r.Table().FindRow(1)->GetLapCount(), 5u);
  ASSERT_EQ(r.Table().FindRow(3)->GetLapCount(), 2u);
  // The table's classification round comes every fifth tick.
  for (int i = 0; i < 5; ++i) r.NextSecond();
  r.Deliver();
  EXPECT_EQ(r.Cell(1, kQualification).strText, "60% = 3 Laps");
  EXPECT_EQ(r.Cell(2, kQualification).strText, "60% = 1 Laps");
}

// A category's margin of victory is its runner-up's gap to the category's first: the second
// category, laps down on the run's leader, shows the 2.8 s between its own first two.
TEST(RunInfoViewTest, TheMarginOfVictoryIsTheGapWithinTheCategory) {
  SRunInfo r(Race());
  r.Open();
  r.Categories(MSG_CATEGORY_ADDED, Categories([] {
                 std::vector<std::unique_ptr<CBaseCategory>> v;
                 v.push_back(Category(1, "Elite", CBaseCategory::kFinishLaps, 8));
                 v.push_back(Category(2, "Masters", CBaseCategory::kFinishLaps, 4));
                 return v;
               }()));
  std::vector<std::unique_ptr<CBaseCompetitor>> riders = ThreeRiders();
  riders.push_back(Rider(4, 2, 1004));
  r.Riders(riders);
  tabletest::Passings passings;
  passings.push_back(Flag(1, kStart, CLapRow::kFlagStateStarted));
  int32_t nId = 2;
  for (int nLap = 1; nLap <= 4; ++nLap) {
    passings.push_back(Crossing(nId++, 1, kStart + nLap * 60 * kSecond));
    passings.push_back(Crossing(nId++, 2, kStart + nLap * 60 * kSecond + kSecond));
  }
  for (int nLap = 1; nLap <= 2; ++nLap) {
    passings.push_back(Crossing(nId++, 3, kStart + nLap * 90 * kSecond));
    passings.push_back(Crossing(nId++, 4, kStart + nLap * 90 * kSecond + 2800000));
  }
  std::stable_sort(passings.begin(), passings.end(),
                   [](const auto& a, const auto& b) { return a->GetTimeOfDay() < b->GetTimeOfDay(); });
  r.Passings(MSG_RUN_PASSINGS, passings);
  r.NextSecond();
  r.Deliver();
  ASSERT_EQ(r.Table().FindRow(4)->GetGapToFirst(CResultTable::kOrderResult) >> 48, 2) << "laps down on the run's first";
  EXPECT_EQ(r.Cell(1, kMargin).nValue, kSecond);
  EXPECT_EQ(r.Cell(2, kMargin).nValue, 2800000);
}

TEST(RunInfoViewTest, TheRunTypeHasALetterUpToFour) {
  for (const auto& [nType, pszLetter] : {std::pair<uint8_t, const char*>{0, "P"}, {1, "Q"}, {2, "R"}, {3, "T"},
                                         {4, "H"}, {7, ""}, {255, ""}}) {
    SCOPED_TRACE(nType);
    SRace r(nType);
    EXPECT_EQ(r.Cell(1, kRunType).strText, pszLetter);
  }
}

TEST(RunInfoViewTest, OnlyResultsThatMoveALeaderAreSent) {
  SRace r;
  tabletest::Passings first;
  first.push_back(Crossing(10, 1, kStart + 60 * kSecond));
  first.push_back(Crossing(11, 3, kStart + 62 * kSecond));
  first.push_back(Crossing(12, 1, kStart + 120 * kSecond));
  r.Passings(MSG_PASSINGS_ADDED, first);
  const std::vector<uint16_t> ids = r.Deliver();
  ASSERT_FALSE(ids.empty());
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(ids[i], MSG_VIEW_ROWS_MODIFIED);
    EXPECT_EQ(r.reader.Messages()[r.reader.Messages().size() - 1 - i].rows.size(), 4u) << "each row once";
  }
  // Rider 3 completes a slower lap behind the leader: neither leader moves.
  tabletest::Passings slower;
  slower.push_back(Crossing(13, 3, kStart + 150 * kSecond));
  r.Passings(MSG_PASSINGS_ADDED, slower);
  EXPECT_TRUE(r.Deliver().empty());
  // The leader's next lap changes the first row of the result order.
  tabletest::Passings leader;
  leader.push_back(Crossing(14, 1, kStart + 180 * kSecond));
  r.Passings(MSG_PASSINGS_ADDED, leader);
  EXPECT_EQ(r.Deliver(), (std::vector<uint16_t>{MSG_VIEW_ROWS_MODIFIED}));
  // A new category is added, and the others go as modified, each once.
  r.Categories(MSG_CATEGORY_ADDED, Categories([] {
                 std::vector<std::unique_ptr<CBaseCategory>> v;
                 v.push_back(Category(5, "Women"));
                 return v;
               }()));
  EXPECT_EQ(r.Deliver(), (std::vector<uint16_t>{MSG_VIEW_ROWS_ADDED, MSG_VIEW_ROWS_MODIFIED}));
  const auto& messages = r.reader.Messages();
  ASSERT_GE(messages.size(), 2u);
  ASSERT_EQ(messages[messages.size() - 2].rows.size(), 1u);
  EXPECT_EQ(messages[messages.size() - 2].rows[0].nKey, 5u);
  EXPECT_EQ(messages.back().rows.size(), 4u);
}

TEST(RunInfoViewTest, ARemovedCategoryLeavesAsRemovedAndIsNeverSentAgain) {
  SRace r;
  r.RemoveCategory(2);
  ASSERT_EQ(r.Deliver(), (std::vector<uint16_t>{MSG_VIEW_ROWS_REMOVED}));
  EXPECT_EQ(r.reader.Messages().back().rows.size(), 1u);
  EXPECT_EQ(r.reader.Messages().back().rows[0].nKey, 2u);
  EXPECT_EQ(r.reader.Rows().count(2), 0u);
  // The next second refreshes the three rows left; within the second nothing is sent.
  r.NextSecond();
  ASSERT_EQ(r.Deliver(), (std::vector<uint16_t>{MSG_VIEW_ROWS_MODIFIED}));
  std::vector<uint32_t> keys;
  for (const viewtest::SRow& row : r.reader.Messages().back().rows) keys.push_back(row.nKey);
  EXPECT_EQ(keys, (std::vector<uint32_t>{1, 3, 4}));
  r.m.Module().OnTimer();
  EXPECT_TRUE(r.Deliver().empty());
}

std::shared_ptr<CBaseSection> WatchedSection(uint8_t nId, const std::string& strName, uint32_t nEntry, uint32_t nExit) {
  return HalfKmSection(nId, strName, "", nEntry, nExit, 0x04);
}

TEST(RunInfoViewTest, WatchedSectionsShowTheirBestsAndTheBestPossibleLapNeedsAll) {
  STrackSetup track;
  track.sections = {WatchedSection(1, "Climb", kFinish, kIntermediate), WatchedSection(2, "Descent", kIntermediate, kFinish)};
  SRunInfo r(Race(), track);
  r.Open();
  r.Categories(MSG_CATEGORY_ADDED, Categories([] {
                 std::vector<std::unique_ptr<CBaseCategory>> v;
                 v.push_back(Category(1, "Elite"));
                 return v;
               }()));
  std::vector<std::unique_ptr<CBaseCompetitor>> riders;
  riders.push_back(Rider(1, 1, 1001));
  riders.back()->SetAdditional(1, "ABC");
  r.Riders(riders);
  tabletest::Passings passings;
  passings.push_back(Flag(1, kStart, CLapRow::kFlagStateStarted));
  passings.push_back(Crossing(2, 1, kStart + 60 * kSecond));
  passings.push_back(Crossing(3, 1, kStart + 90 * kSecond, kIntermediate));
  r.Passings(MSG_RUN_PASSINGS, passings);
  r.Deliver();

  const viewtest::SDefinition& def = r.reader.Definition();
  ASSERT_EQ(def.columns.size(), kFixedColumns + 5u);
  EXPECT_EQ(def.columns[kFixedColumns].m_sKey, "lgHeader_Section1BestTLA");
  EXPECT_EQ(def.columns[kFixedColumns].m_sCaption, "Climb");
  EXPECT_EQ(def.columns[kFixedColumns + 3].m_sKey, "lgHeader_Section2BestTime");
  EXPECT_EQ(def.columns[kFixedColumns + 3].m_sCaption, "Descent");
  // The climb has its best; the descent, entered and never left, has none: no best possible lap.
  EXPECT_EQ(r.Cell(1, kFixedColumns).strText, "ABC");
  EXPECT_EQ(r.Cell(1, kFixedColumns + 1).nValue, 30 * kSecond);
  EXPECT_EQ(r.Cell(1, kFixedColumns + 2).strText, "");
  EXPECT_EQ(r.Cell(1, kFixedColumns + 3).nValue, kNoTime);
  EXPECT_EQ(r.Cell(1, kFixedColumns + 4).nValue, kNoTime);
  EXPECT_EQ(r.Cell(1, kFixedColumns + 4).strText, "");

  tabletest::Passings descent;
  descent.push_back(Crossing(4, 1, kStart + 150 * kSecond));
  r.Passings(MSG_PASSINGS_ADDED, descent);
  r.NextSecond();
  r.Deliver();
  EXPECT_EQ(r.Cell(1, kFixedColumns + 3).nValue, 60 * kSecond);
  EXPECT_EQ(r.Cell(1, kFixedColumns + 4).nValue, 90 * kSecond);
}

// The print header of a run reads the category's start from the run's results.
TEST(PrintHeaderViewTest, TheDescriptionOfAFilteredCategoryShowsItsStart) {
  SRace r;
  r.m.Receive(kViewConsole, MSG_VIEW_OPEN, [&](CMessage& msg) {
    CParameters params;
    params.Set("UniqueID", std::to_string(static_cast<uint32_t>(kRun)));
    params.Set("CategoryFilter", "1");
    msg.WriteString("lgView_PrintHeader").WriteUInt(kHandle + 1);
    params.Serialize(msg, false);
  });
  viewtest::CViewReader header;
  for (const rmtest::SSeen& s : r.m.Module().m_sent)
    if (s.to == kViewConsole) header.Apply(s.nId, s.payload.data(), s.payload.size());
  ASSERT_EQ(header.Rows().count(3), 1u);
  EXPECT_EQ(header.Rows().at(3).cells[1].strText,
            reporttest::Tr("lgLabel_Race") + " - Elite (20 " + reporttest::Tr("lgLabel_Laps") + ") " +
                reporttest::Tr("lgLabel_Started_at") + " 10:00:00");
}

TEST(RunInfoViewTest, WithoutItsRunTheViewIsEmptyAndARunChangeRefillsEveryRow) {
  SRunInfo none;
  none.Open({{"UniqueID", "1073741977"}});
  none.Deliver();
  ASSERT_TRUE(none.reader.IsDefined());
  EXPECT_TRUE(none.reader.Definition().columns.empty());
  EXPECT_TRUE(none.reader.Rows().empty());

  SRace r;
  r.m.FromDataManager(MSG_RUN_MODIFIED, [](CMessage& msg) {
    CBaseRun run;
    run.SetId(kRun);
    run.SetName("Final B");
    run.SetEventId(kEvent);
    run.SetType(CBaseRun::kTypeRace);
    run.SetFlags(Race().nFlags);
    run.Serialize(msg, false);
  });
  const std::vector<uint16_t> ids = r.Deliver();
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.back(), MSG_VIEW_ROWS_MODIFIED);
  EXPECT_EQ(r.reader.Messages().back().rows.size(), 4u);
  EXPECT_EQ(r.Cell(3, 5).strText, "Final B");
}

TEST(RunInfoViewTest, AChangeOfTheRunsEventRefillsAndAParentCycleLeavesNoParent) {
  SRace r;
  EXPECT_EQ(r.Cell(1, kParentEvent).strText, "Grand Prix");
  // The event names itself as its parent: the walk to the top event ends without one.
  r.m.FromDataManager(MSG_EVENT_MODIFIED, [](CMessage& msg) {
    CBaseEvent event;
    event.SetId(kEvent);
    event.SetName("Grand Prix 2");
    event.SetParentId(kEvent);
    event.SetTrackId(kTrack);
    event.SetDates(1000, 2000);
    event.Serialize(msg, false);
  });
  const std::vector<uint16_t> ids = r.Deliver();
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.back(), MSG_VIEW_ROWS_MODIFIED);
  EXPECT_EQ(r.Cell(1, kParentEvent).strText, " - ");
  EXPECT_EQ(r.Cell(1, 4).strText, "Grand Prix 2");
}

TEST(RunInfoViewTest, AChangedTrackRefillsEveryRow) {
  SRace r;
  EXPECT_EQ(r.Cell(1, kCourse).strText, "Velodrome");
  r.m.FromDataManager(MSG_TRACK_MODIFIED, [](CMessage& msg) {
    CBaseTrack track;
    track.SetId(kTrack);
    track.SetName("Outdoor oval");
    track.SetLength(0.25);
    track.Serialize(msg, false);
  });
  const std::vector<uint16_t> ids = r.Deliver();
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.back(), MSG_VIEW_ROWS_MODIFIED);
  EXPECT_EQ(r.reader.Messages().back().rows.size(), 4u);
  EXPECT_EQ(r.Cell(4, kCourse).strText, "Outdoor oval");
  EXPECT_DOUBLE_EQ(r.Cell(4, kLength).dValue, 0.25);
}

}  // namespace
