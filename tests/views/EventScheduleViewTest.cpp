// The event schedule: which runs it lists for a run, a top event, a sub-event or a cycle of
// parents; their start order with ties; the date labels; the texts of each cell; the 12-hour and
// 24-hour clocks of two user locales.
#include "views/EventScheduleView.h"

#include <gtest/gtest.h>

#include "kernel/KernelTestSupport.h"
#include "views/ReportTestSupport.h"

using namespace reporttest;

// glibc keeps the search path that LOCPATH gives a locale it loads (for the whole program).
extern "C" const char* __lsan_default_suppressions() { return "leak:__argz_add_sep\n"; }

namespace {

constexpr uint32_t kTop = 0x80000001, kSub = 0x80000002, kOther = 0x80000003, kLoopA = 0x80000004,
                   kLoopB = 0x80000005;
// 14 Nov 2023 10:00 and 15 Nov 2023 09:30 UTC.
constexpr uint32_t kDay1 = 1699956000, kDay2 = 1700040600;

// A top event with a sub-event, another top event and two events that are each other's parent;
// runs of all of them, one deleted and the template run.
struct SScheduleFixture {
  SScheduleFixture() {
    data.AddEvent(kTop, "Spring Cup");
    data.AddEvent(kSub, "Juniors", static_cast<int32_t>(kTop));
    data.AddEvent(kOther, "Autumn Cup");
    data.AddEvent(kLoopA, "Loop A", static_cast<int32_t>(kLoopB));
    data.AddEvent(kLoopB, "Loop B", static_cast<int32_t>(kLoopA));
    CTestRun& r1 = data.AddRun(0x40000001, "Final", kTop, CBaseRun::kTypeRace, kDay1,
                               CBaseRun::kFlagStartFlag | CBaseRun::kFlagPassings);
    r1.AddCategory(1, "Elite").SetRaceDistance(1, CBaseRun::kTypeRace);
    r1.SetMinimumLapTime(45000000);
    data.AddRun(0x40000002, "Junior final", kSub, CBaseRun::kTypeQualify, kDay1, CBaseRun::kFlagCountFirstLap);
    CTestRun& r3 = data.AddRun(0x40000003, "Chrono", kTop, CBaseRun::kTypeTimeTrial, kDay2);
    CBaseCategory& c3 = r3.AddCategory(4, "Open");
    c3.SetRaceDistance(0, CBaseRun::kTypeTimeTrial);
    c3.SetRaceTime(20 * 60000000LL, CBaseRun::kTypeTimeTrial);
    data.AddRun(0x40000004, "Scratched", kTop, CBaseRun::kTypeRace, kDay1, CBaseRun::kFlagDeleted);
    data.AddRun(0x40000005, "Def@ult Run Properties", kTop, CBaseRun::kTypeRace, kDay1);
    data.AddRun(0x40000006, "Elsewhere", kOther, CBaseRun::kTypeRace, kDay1);
    data.AddRun(0x40000007, "Lost", kLoopA, CBaseRun::kTypeRace, kDay1);
  }
  CReportData data;
};

TEST(EventScheduleViewTest, ListsTheRunsOfTheTopEventInStartOrderUnderDateLabels) {
  CScopedTimeZone zone("UTC");
  CCLocale c;
  SScheduleFixture f;
  struct {
    const char* what;
    std::map<std::string, std::string> options;
    size_t nColumns;
    std::vector<uint32_t> keys;  // in sending order
  } cases[] = {
      {"a run: its top event, sub-events included", {{"UniqueID", "1073741825"}}, 12,
       {0x40000002, 0x40000001, 0x40000003}},
      {"the top event", {{"UniqueID", std::to_string(kTop)}}, 12, {0x40000002, 0x40000001, 0x40000003}},
      {"a sub-event with a parent lists nothing", {{"UniqueID", std::to_string(kSub)}}, 12, {}},
      {"a run of a sub-event shows its top event", {{"UniqueID", "1073741826"}}, 12,
       {0x40000002, 0x40000001, 0x40000003}},
      {"an event in a parent cycle", {{"UniqueID", std::to_string(kLoopA)}}, 12, {}},
      {"a run whose event is in a parent cycle", {{"UniqueID", "1073741831"}}, 0, {}},
      {"a missing run", {{"UniqueID", "1073741899"}}, 0, {}},
      {"a merge", {{"UniqueID", "536870913"}}, 0, {}},
      {"no id", {}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SOpenView<CEventScheduleView> v(f.data, c.options, "lgView_EventSchedule");
    EXPECT_EQ(v.reader.Definition().columns.size(), c.nColumns);
    std::vector<uint32_t> keys;
    for (CBaseViewRow* p : v.view.GetRows()) keys.push_back(p->m_nKey);
    EXPECT_EQ(keys, c.keys);
    ASSERT_EQ(v.reader.Rows().size(), c.keys.size());
    if (c.keys.size() != 3) continue;
    // The first row of each date carries the date's label, the others 0.
    EXPECT_EQ(v.Row(0x40000002).nLabel, 3u);
    EXPECT_EQ(v.Row(0x40000001).nLabel, 0u);
    EXPECT_EQ(v.Row(0x40000003).nLabel, 5u);
    EXPECT_EQ(v.reader.Labels(), (std::map<int32_t, std::string>{{3, "11/14/23"}, {5, "11/15/23"}}));
  }
}

TEST(EventScheduleViewTest, EachCellShowsItsRun) {
  CScopedTimeZone zone("UTC");
  CCLocale c;
  SScheduleFixture f;
  SOpenView<CEventScheduleView> v(f.data, {{"UniqueID", std::to_string(kTop)}}, "lgView_EventSchedule");
  const std::string strYes = Tr("lgLabel_Yes"), strNo = Tr("lgLabel_No");
  // Time, group, name, type, start method, count first passing, distance, race time, date,
  // minimum lap time, results, id.
  EXPECT_EQ(v.Texts(0x40000001),
            (std::vector<std::string>{"10:00", "Spring Cup", "Final", Tr("lgLabel_Race"), Tr("lgLabel_First_Flag"),
                                      strNo, "1 " + Tr("lgHeader_Lap"), "", "Tue Nov 14 10:00:00 2023", "45", strYes,
                                      "1073741825"}));
  // A sub-event's run is grouped under its own event; a qualifying run without categories.
  EXPECT_EQ(v.Texts(0x40000002),
            (std::vector<std::string>{"10:00", "Juniors", "Junior final", Tr("lgLabel_Qualify"),
                                      Tr("lgLabel_First_Passing"), strYes, "-", "", "Tue Nov 14 10:00:00 2023", "",
                                      strNo, "1073741826"}));
  // A time trial shows the practice text; a distance of 0 still counts laps.
  const std::vector<std::string> chrono = v.Texts(0x40000003);
  EXPECT_EQ(chrono[3], Tr("lgLabel_Practice"));
  EXPECT_EQ(chrono[6], "0 " + Tr("lgHeader_Lap"));
  EXPECT_EQ(chrono[7], "20:00");
  const viewtest::SCell& date = v.Row(0x40000003).cells[8];
  EXPECT_EQ(date.nType, kCellDateTime);
  EXPECT_EQ(date.nValue, kDay2);
  EXPECT_EQ(v.Row(0x40000003).cells[11].nValue, 0x40000003);
}

TEST(EventScheduleViewTest, TimesAndDatesFollowTheUserLocaleOrTheFixedForm) {
  kerneltest::CTempFolder folder;
  CTestLocales locales(folder.Path());
  if (!locales.Ready()) GTEST_SKIP() << "localedef or the locale sources are not installed";
  CScopedTimeZone zone("UTC");
  SScheduleFixture f;
  f.data.m_runs[0x40000003]->SetDateTime(kDay2 + 5 * 3600);  // 14:30
  struct {
    const char* locale;
    const char* dutch;
    const char* time;
    const char* label;
    const char* date;
  } cases[] = {
      {"en_US.UTF-8", "0", "02:30 PM", "11/15/2023", "Wed 15 Nov 2023 02:30:00 PM UTC"},
      {"de_DE.UTF-8", "0", "14:30", "15.11.2023", "Mi 15 Nov 2023 14:30:00 UTC"},
      {"en_US.UTF-8", "1", "02:30 PM", "11/15/2023", "15-11-2023 14:30:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.locale) + " dutch " + c.dutch);
    CViewLocale locale(c.locale);
    ASSERT_TRUE(locale.IsLoaded());
    CViewLocale::SetInstance(&locale);
    SOpenView<CEventScheduleView> v(f.data, {{"UniqueID", std::to_string(kTop)}, {"UseDutchLocale", c.dutch}},
                                    "lgView_EventSchedule");
    EXPECT_EQ(v.Texts(0x40000003)[0], c.time);
    EXPECT_EQ(v.Texts(0x40000003)[8], c.date);
    EXPECT_EQ(v.reader.Labels().at(5), c.label);
    CViewLocale::SetInstance(nullptr);
  }
}

}  // namespace
