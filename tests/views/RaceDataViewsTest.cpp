// The lists of tracks, events, runs, merges and transponder translations over a real data
// client: what a console holds after opening them and after the Data Manager's broadcasts.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "views/LiveViewTestSupport.h"
#include "views/RaceDataViews.h"
#include "views/ViewLocale.h"

namespace liveview {
namespace {

constexpr int32_t kCup = static_cast<int32_t>(0x80000001);
constexpr int32_t kStage = static_cast<int32_t>(0x80000002);
constexpr int32_t kDay = static_cast<int32_t>(0x80000003);
constexpr int32_t kOther = static_cast<int32_t>(0x80000004);
constexpr int32_t kHeat = 0x40000001;
constexpr int32_t kTemplateRun = 0x40000002;
constexpr int32_t kOmnium = 0x20000001;
constexpr uint32_t kStartDate = 1700000000;  // 14 Nov 2023

std::shared_ptr<CBaseTrack> TrackWith(int32_t nId, const std::string& strName, uint8_t nFlags = 0) {
  std::shared_ptr<CBaseTrack> p = Track(nId, strName);
  p->SetFlags(nFlags);
  return p;
}

// Tracks 1 "Velodrome", 2 the template, 3 and 4 names one character off it, 5 deleted;
// events Cup > Stage 1 > Day 1 and Other (whose extra text 3 is "2"); run Heat of Day 1 and
// the template run; merge Omnium of the Cup; translation 1001 "T1".
SSnapshot Fixture() {
  SSnapshot s;
  s.tracks = {TrackWith(1, "Velodrome"), TrackWith(2, "Def@ult Track Properties"),
              TrackWith(3, "Def@ult Track Properties "), TrackWith(4, "Def@ult Track Propertiez"),
              TrackWith(5, "Old", 0x01)};
  auto event = [](int32_t nId, const std::string& strName, int32_t nParent) {
    std::shared_ptr<CBaseEvent> p = Event(nId, strName, nParent);
    p->SetDates(kStartDate, kStartDate + 86400);
    p->SetTrackId(1);
    return p;
  };
  s.events = {event(kCup, "Cup", -1), event(kStage, "Stage 1", kCup), event(kDay, "Day 1", kStage),
              event(kOther, "Other", -1)};
  s.events[3]->SetAdditional(3, "2");
  s.runs = {RunRecord(kHeat, "Heat", CBaseRun::kFlagAlways | 0x02), RunRecord(kTemplateRun, "Def@ult Run Properties")};
  s.runs[0]->SetEventId(kDay);
  s.runs[0]->SetType(3);
  std::shared_ptr<CBaseMerge> pMerge = Merge(kOmnium, "Omnium");
  pMerge->SetEventId(kCup);
  s.merges = {pMerge};
  s.translations = {{1001, "T1"}};
  return s;
}

std::unique_ptr<SOpenView> OpenNamed(SLive& live, const std::string& strName, const CParameters& params) {
  return live.OpenNamed(strName, params);
}

void ModifyTrack(SLive& live, int32_t nId, const std::string& strName, uint8_t nFlags) {
  live.Deliver(MSG_TRACK_MODIFIED, [&](CMessage& m) { TrackWith(nId, strName, nFlags)->Serialize(m, false); });
}

std::string Cell(const SOpenView& v, uint32_t nKey, size_t nCell) {
  const SRow* pRow = v.Row(nKey);
  if (!pRow) return "<no row>";
  if (nCell >= pRow->cells.size()) return "<no cell>";
  return pRow->cells[nCell].strText;
}

std::string LocalDate(const char* pszFormat, uint32_t nSeconds) {
  const time_t t = static_cast<time_t>(nSeconds);
  struct tm broken;
  localtime_r(&t, &broken);
  char sz[64];
  strftime(sz, sizeof sz, pszFormat, &broken);
  return sz;
}

struct SCase {
  const char* pszWhat;
  const char* pszView;
  std::vector<std::pair<std::string, std::string>> params;
  std::function<void(SLive&)> change;  // after opening; may be empty
  std::vector<uint16_t> sent;          // what the change sent
  std::vector<uint32_t> keys;          // the view's rows afterwards, in sending order
  std::function<void(const SOpenView&)> check;
};

TEST(RaceDataViews, ListsFollowTheDataClient) {
  const uint32_t kCupKey = static_cast<uint32_t>(kCup), kStageKey = static_cast<uint32_t>(kStage),
                 kDayKey = static_cast<uint32_t>(kDay), kOtherKey = static_cast<uint32_t>(kOther);
  // A locale of the test's own choosing for "%x": the C locale's month/day/year.
  CViewLocale c("C");
  CViewLocale::SetInstance(&c);
  const std::vector<SCase> cases = {
      {"the template track and deleted tracks are left out; names one character off it are not",
       "lgcycleView_Courses", {}, nullptr, {}, {1, 3, 4}, nullptr},
      {"a track marked deleted is sent removed and leaves; unmarked it comes back appended", "lgcycleView_Courses",
       {}, [](SLive& l) {
         ModifyTrack(l, 1, "Velodrome", 0x01);
         ModifyTrack(l, 1, "Velodrome", 0x00);
       },
       {MSG_VIEW_ROWS_REMOVED, MSG_VIEW_ROWS_ADDED}, {3, 4, 1}, nullptr},
      {"a new track while TrackID names another sends nothing", "lgcycleView_Courses", {{"TrackID", "3"}},
       [](SLive& l) { l.Deliver(MSG_TRACK_ADDED, [](CMessage& m) { TrackWith(6, "Track 6")->Serialize(m, false); }); },
       {}, {3}, nullptr},
      {"a change of a track sends its row modified", "lgcycleView_Courses", {}, [](SLive& l) { ModifyTrack(l, 4, "Oval", 0); },
       {MSG_VIEW_ROWS_MODIFIED}, {1, 3, 4}, [](const SOpenView& v) { EXPECT_EQ(Cell(v, 4, 1), "Oval"); }},
      {"EventID of a parent lists it and its children, not their children", "lgView_Events",
       {{"EventID", std::to_string(kCupKey)}}, nullptr, {}, {kCupKey, kStageKey}, nullptr},
      {"UseDutchLocale 1 writes day-month-year with dashes", "lgView_Events", {{"UseDutchLocale", "1"}}, nullptr, {},
       {kCupKey, kStageKey, kDayKey, kOtherKey},
       [](const SOpenView& v) { EXPECT_EQ(Cell(v, static_cast<uint32_t>(kCup), 5), LocalDate("%d-%m-%Y", kStartDate)); }},
      {"without it the date is the locale's short date", "lgView_Events", {{"UseDutchLocale", "0"}}, nullptr, {},
       {kCupKey, kStageKey, kDayKey, kOtherKey},
       [](const SOpenView& v) { EXPECT_EQ(Cell(v, static_cast<uint32_t>(kCup), 5), LocalDate("%m/%d/%y", kStartDate)); }},
      {"an empty extra text 3 shows sport 6, a \"2\" shows 2", "lgView_Events", {}, nullptr, {},
       {kCupKey, kStageKey, kDayKey, kOtherKey},
       [](const SOpenView& v) {
         EXPECT_EQ(v.Row(static_cast<uint32_t>(kCup))->cells[6].nValue, 6);
         EXPECT_EQ(v.Row(static_cast<uint32_t>(kOther))->cells[6].nValue, 2);
       }},
      {"a run names its event and the events above it; the template run is left out", "lgView_Runs", {}, nullptr, {},
       {static_cast<uint32_t>(kHeat)},
       [](const SOpenView& v) {
         const SRow* p = v.Row(kHeat);
         ASSERT_TRUE(p);
         // Without run fields a row has exactly the 14 cells of the 14 columns.
         EXPECT_EQ(v.reader.Definition().columns.size(), 14u);
         ASSERT_EQ(p->cells.size(), 14u);
         EXPECT_EQ(p->cells[13].strText, "Day 1, Stage 1, Cup");
         EXPECT_EQ(p->cells[3].nValue, 1);  // running
         EXPECT_EQ(p->cells[5].nValue, 3);  // type
       }},
      {"a merge shows the track of its event's root event", "lgView_Merges", {}, nullptr, {},
       {static_cast<uint32_t>(kOmnium)}, [](const SOpenView& v) { EXPECT_EQ(v.Row(kOmnium)->cells[1].nValue, 1); }},
      {"a removed translation is sent removed and leaves; an added one is appended with its number's text",
       "lgView_TxTranslations", {}, [](SLive& l) {
         l.Deliver(MSG_TX_TRANSLATION_REMOVED, [](CMessage& m) { m.WriteInt(1001); });
         l.Deliver(MSG_TX_TRANSLATION_ADDED, [](CMessage& m) {
           m.WriteInt(0x6000001);
           m.WriteString("F1");
         });
       },
       {MSG_VIEW_ROWS_REMOVED, MSG_VIEW_ROWS_ADDED}, {0x6000001},
       [](const SOpenView& v) {
         EXPECT_EQ(Cell(v, 0x6000001, 0), "F1");
         EXPECT_EQ(v.Row(0x6000001)->cells[1].nValue, 0x6000001);
         EXPECT_EQ(Cell(v, 0x6000001, 2), "CC-00001");
       }},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszWhat);
    SLive live(Fixture());
    std::unique_ptr<SOpenView> v = OpenNamed(live, c.pszView, Params(c.params));
    ASSERT_TRUE(v);
    if (c.change) c.change(live);
    EXPECT_EQ(v->Pump(), c.sent);
    EXPECT_EQ(v->Keys(), c.keys);
    std::vector<uint32_t> sorted = c.keys;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(v->ConsoleKeys(), sorted);
    if (c.check) c.check(*v);
  }
  CViewLocale::SetInstance(nullptr);
}

TEST(RaceDataViews, AnEventChainOverAParentCycleEnds) {
  SSnapshot s;
  s.events = {Event(kCup, "A", kStage), Event(kStage, "B", kCup)};
  s.runs = {RunRecord(kHeat, "Heat")};
  s.runs[0]->SetEventId(kCup);
  SLive live(s);
  std::unique_ptr<SOpenView> v = OpenNamed(live, "lgView_Runs", CParameters());
  ASSERT_TRUE(v && v->Row(kHeat));
  EXPECT_EQ(v->Row(kHeat)->cells[13].strText, "A, B");
}

// A whole list the data client reads again replaces every object of that kind: the view sends
// the new set and its rows show the new objects from then on (ASan would catch a row still
// reading a freed one).
TEST(RaceDataViews, AReloadedListIsSentWholeAndLaterChangesReadTheNewObjects) {
  SLive live(Fixture());
  std::unique_ptr<SOpenView> v = OpenNamed(live, "lgcycleView_Courses", CParameters());
  live.Deliver(MSG_TRACK_LIST, [](CMessage& m) {
    m.WriteUInt(2);
    for (auto p : {TrackWith(1, "Velodrome"), TrackWith(7, "Park")}) {
      p->Serialize(m, false);
      m.WriteUInt(0).WriteUInt(0);
    }
  });
  // The list announces each track as it reads it, then the whole list.
  const std::vector<uint16_t> sent = v->Pump();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), MSG_VIEW_ROWS);
  EXPECT_EQ(v->ConsoleKeys(), (std::vector<uint32_t>{1, 7}));
  ModifyTrack(live, 7, "Park Road", 0);
  EXPECT_EQ(v->Pump(), std::vector<uint16_t>{MSG_VIEW_ROWS_MODIFIED});
  EXPECT_EQ(Cell(*v, 7, 1), "Park Road");
  EXPECT_EQ(Cell(*v, 1, 1), "Velodrome");
}

// The user fields of each kind follow the fixed columns, a cell per field, empty where the
// object has fewer texts.
TEST(RaceDataViews, UserFieldsFollowTheFixedColumns) {
  SSnapshot s = Fixture();
  s.fields = {{"Surface", "Roof"}, {"Organiser"}, {"Jury"}, {}};
  s.tracks[0]->SetAdditional(0, "Wood");
  SLive live(s);
  std::unique_ptr<SOpenView> tracks = OpenNamed(live, "lgcycleView_Courses", CParameters());
  ASSERT_EQ(tracks->reader.Definition().columns.size(), 9u);
  EXPECT_EQ(tracks->reader.Definition().columns[7].m_sCaption, "Surface");
  EXPECT_EQ(Cell(*tracks, 1, 7), "Wood");
  EXPECT_EQ(Cell(*tracks, 1, 8), "");
  std::unique_ptr<SOpenView> runs = OpenNamed(live, "lgView_Runs", CParameters());
  EXPECT_EQ(runs->Row(kHeat)->cells.size(), 15u);
  std::unique_ptr<SOpenView> events = OpenNamed(live, "lgView_Events", CParameters());
  EXPECT_EQ(events->Row(static_cast<uint32_t>(kCup))->cells.size(), 8u);
}

// A console may open a view before the Result Manager has read its data: the snapshot then
// brings the objects and the user field definitions at once. The rows keep to the columns the
// console was given, so they still decode.
TEST(RaceDataViews, AViewOpenedBeforeTheSnapshotKeepsToItsColumns) {
  SSnapshot s = Fixture();
  s.fields = {{"Surface"}, {"Organiser", "Jury"}, {"Team"}, {}};
  for (const char* pszName : {"lgcycleView_Courses", "lgView_Events", "lgView_Runs"}) {
    SCOPED_TRACE(pszName);
    SLive live(s, false);
    std::unique_ptr<SOpenView> v = OpenNamed(live, pszName, CParameters());
    ASSERT_TRUE(v && v->reader.IsDefined());
    live.Deliver(MSG_ALL_DATA, Snapshot(s));
    v->Pump();
    EXPECT_FALSE(v->ConsoleKeys().empty());
    for (const auto& [nKey, row] : v->reader.Rows()) EXPECT_EQ(row.cells.size(), v->reader.Definition().columns.size());
  }
}

}  // namespace
}  // namespace liveview
