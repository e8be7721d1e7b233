// The print header and footer: the objects each id names (run, merge, event, none, missing, a
// parent cycle), the texts of the four header rows with the run description's forms, the
// footer's additional texts, product name and printing line, the run row's 12-hour and 24-hour
// clocks, and numbers that keep their point after the footer is built.
#include "views/PrintViews.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "kernel/KernelTestSupport.h"
#include "kernel/Package.h"
#include "views/ReportTestSupport.h"

using namespace reporttest;

namespace {

using Texts = std::vector<std::string>;

// The top bit marks an event id, and kDatabase is that bit with nothing else set. Parent and event
// references are stored as int32_t, so these values turn negative and need the casts used in the
// fixture.
constexpr uint32_t kTop = 0x80000001, kSub = 0x80000002, kLoopA = 0x80000004, kLoopB = 0x80000005,
                   kDatabase = 0x80000000;
// The next two bits mark a run (0x40000000) and a merge (0x20000000). The header cases depend on
// this: 1073741899 is 0x4000004B, a run id that is never added and gives four blank rows, while 17
// has no kind bit and gives no rows at all.
constexpr uint32_t kRace = 0x40000001, kSingle = 0x40000002, kSeveral = 0x40000003, kTimed = 0x40000004,
                   kLoopRun = 0x40000005, kMerge = 0x20000001;
constexpr uint32_t kStart = 1699956000;  // 14 Nov 2023 10:00 UTC

// One set of objects shared by the header and footer tests. Events form a small tree (kSub below
// kTop) plus a separate cycle, and runs and the merge hang on them. Names, category counts and
// distances appear literally in the expected rows, so changing one here means changing the
// matching texts.
struct SPrintFixture {
  SPrintFixture() {
    data.AddTrack(7, "Velodrome", 0.4);
    data.AddTrack(8, "Road loop", 5.25, CBaseTrack::kFlagMiles);
    data.AddEvent(kDatabase, "Database");
    data.AddEvent(kTop, "Spring Cup", -1, 7);
    // The sub-event has track 8 while its parent has track 7. Rows for kSub still expect the
    // Velodrome, which proves that the track comes from the top event and not from the event named
    // by the id.
    data.AddEvent(kSub, "Juniors", static_cast<int32_t>(kTop), 8);
    // Loop A and Loop B name each other as parent, so a climb to the top event that only stops at
    // a parentless event would never end. The expected result is an empty title and no track.
    data.AddEvent(kLoopA, "Loop A", static_cast<int32_t>(kLoopB));
    data.AddEvent(kLoopB, "Loop B", static_cast<int32_t>(kLoopA));
    CTestRun& race = data.AddRun(kRace, "Final", kSub, CBaseRun::kTypeRace, kStart);
    // A distance of 1 checks the singular word: "1" with the lap label, against "30" with the laps
    // label for kTimed. The run has further categories, so its description also carries the name
    // "Elite".
    race.AddCategory(3, "Elite").SetRaceDistance(1, CBaseRun::kTypeRace);
    // The 2 given to AddPrime is the value that the PrimeIndex option passes to find "Mid-race
    // sprint".
    race.AddCategory(4, "Masters").AddPrime(2)->SetName("Mid-race sprint");
    race.AddCategory(5, "");
    data.AddRun(kSingle, "Heat", kTop, CBaseRun::kTypeRace, kStart).AddCategory(9, "Open").SetRaceDistance(1, 2);
    // Two categories and no filter leave no single category to describe, so the fourth row is
    // expected to hold the qualify label alone.
    CTestRun& several = data.AddRun(kSeveral, "Omnium race", kTop, CBaseRun::kTypeQualify, kStart);
    several.AddCategory(1, "A");
    several.AddCategory(2, "B");
    CTestRun& timed = data.AddRun(kTimed, "Points", kTop, CBaseRun::kTypeRace, kStart);
    CBaseCategory& both = timed.AddCategory(1, "Both");
    both.SetRaceDistance(30, CBaseRun::kTypeRace);
    // Race times are in microseconds: 3600000000 is 3600 s and prints as 1:00:00. The 1800 s and
    // 1200 s below print as 30:00 and 20:00, without an hour part.
    both.SetRaceTime(3600000000LL, CBaseRun::kTypeRace);
    // With both a time and a distance set, the finish method chooses the joining word: "and" here,
    // "or" for the next category.
    both.SetFinishMethod(CBaseCategory::kFinishTimeAndLaps, CBaseRun::kTypeRace);
    CBaseCategory& either = timed.AddCategory(2, "Either");
    either.SetRaceDistance(10, CBaseRun::kTypeRace);
    either.SetRaceTime(1800000000LL, CBaseRun::kTypeRace);
    either.SetFinishMethod(CBaseCategory::kFinishTimeOrLaps, CBaseRun::kTypeRace);
    // No distance is set, so the description shows the time followed by the time label instead of
    // a lap count.
    timed.AddCategory(3, "Timed").SetRaceTime(1200000000LL, CBaseRun::kTypeRace);
    data.AddRun(kLoopRun, "Lost", kLoopA, CBaseRun::kTypeRace, kStart);
    data.AddMergeWithCategory(kMerge, "Omnium", 6, "Women");
    // The merge gets its event only now, through the stored object. Without it the header could
    // not climb from kMerge over kSub to "Spring Cup", nor could the footer find the additional
    // texts.
    data.m_merges[kMerge]->SetEventId(static_cast<int32_t>(kSub));
  }
  CReportData data;
};

// Each case opens a view with its options and compares all rows. The fourth row depends on which
// options are present: PrimeIndex wins over LeadLap when both are given, LeadLap replaces the race
// type and distance, and a Report name is shown in their place too.
TEST(PrintHeaderViewTest, RowsNameTheObjectsAndWhatTheReportShows) {
  // The zone and the locale below fix the expected "11/14/23 10:00"; another machine setting could
  // shift the hour or reorder the date.
  CTimeZone zone("UTC");
  CCLocale locale;
  SPrintFixture f;
  const std::string strKm = "Velodrome 0.400 " + Tr("lgCombo_Km"), strMiles = "Road loop 5.250 " + Tr("lgCombo_Miles");
  const std::string strRace = Tr("lgLabel_Race"), strLap = Tr("lgLabel_Lap"), strLaps = Tr("lgLabel_Laps");
  const std::string strWhen = "11/14/23 10:00";
  const Texts blank{"", "", ""};
  struct {
    const char* what;
    const char* name;
    std::map<std::string, std::string> options;
    std::vector<Texts> rows;
  } cases[] = {
      {"an event: its top event with its track, no run rows", "lgView_PrintEventHeader",
       {{"UniqueID", std::to_string(kSub)}},
       {{"Spring Cup", "", ""}, {"", "Juniors", strKm}, blank, blank}},
      {"a run of a sub-event, a category with one lap", "lgView_PrintHeader",
       {{"UniqueID", std::to_string(kRace)}, {"CategoryFilter", "3"}},
       {{"Spring Cup", "", ""}, {"", "Juniors", strKm}, {"", "Final", strWhen},
        {"", strRace + " - Elite (1 " + strLap + ")", ""}}},
      {"the only category shows its distance, not its name", "lgView_PrintHeader",
       {{"UniqueID", std::to_string(kSingle)}},
       {{"Spring Cup", "", ""}, {"", "Spring Cup", strKm}, {"", "Heat", strWhen}, {"", strRace + " (1 " + strLap + ")", ""}}},
      {"several categories and no filter", "lgView_PrintHeader", {{"UniqueID", std::to_string(kSeveral)}},
       {{"Spring Cup", "", ""}, {"", "Spring Cup", strKm}, {"", "Omnium race", strWhen}, {"", Tr("lgLabel_Qualify"), ""}}},
      {"the result of a lap", "lgView_PrintHeader",
       {{"UniqueID", std::to_string(kRace)}, {"LeadLap", "5"}, {"CategoryFilter", "3"}},
       {{"Spring Cup", "", ""}, {"", "Juniors", strKm}, {"", "Final", strWhen},
        {"", Tr("lgLabel_Result_Of_Lap") + ": 5 (Elite)", ""}}},
      {"the result of a lap without category", "lgView_PrintHeader",
       {{"UniqueID", std::to_string(kRace)}, {"LeadLap", "5"}},
       {{"Spring Cup", "", ""}, {"", "Juniors", strKm}, {"", "Final", strWhen},
        {"", Tr("lgLabel_Result_Of_Lap") + ": 5", ""}}},
      {"a prime of the category", "lgView_PrintHeader",
       {{"UniqueID", std::to_string(kRace)}, {"LeadLap", "5"}, {"CategoryFilter", "4"}, {"PrimeIndex", "2"}},
       {{"Spring Cup", "", ""}, {"", "Juniors", strKm}, {"", "Final", strWhen},
        {"", Tr("lgcycleLabel_Prime") + ": Mid-race sprint (Masters)", ""}}},
      {"a named report of a category", "lgView_PrintHeader",
       {{"UniqueID", std::to_string(kRace)}, {"Report", "Sprint points"}, {"CategoryFilter", "4"}},
       {{"Spring Cup", "", ""}, {"", "Juniors", strKm}, {"", "Final", strWhen}, {"", "Sprint points (Masters)", ""}}},
      {"time and laps", "lgView_PrintHeader", {{"UniqueID", std::to_string(kTimed)}, {"CategoryFilter", "1"}},
       {{"Spring Cup", "", ""}, {"", "Spring Cup", strKm}, {"", "Points", strWhen},
        {"", strRace + " - Both (1:00:00 " + Tr("lgLabel_And") + " 30 " + strLaps + ")", ""}}},
      {"time or laps", "lgView_PrintHeader", {{"UniqueID", std::to_string(kTimed)}, {"CategoryFilter", "2"}},
       {{"Spring Cup", "", ""}, {"", "Spring Cup", strKm}, {"", "Points", strWhen},
        {"", strRace + " - Either (30:00 " + Tr("lgLabel_Or") + " 10 " + strLaps + ")", ""}}},
      {"time alone", "lgView_PrintHeader", {{"UniqueID", std::to_string(kTimed)}, {"CategoryFilter", "3"}},
       {{"Spring Cup", "", ""}, {"", "Spring Cup", strKm}, {"", "Points", strWhen},
        {"", strRace + " - Timed (20:00 " + Tr("lgLabel_Time") + ")", ""}}},
      {"a merge with its category", "lgView_PrintHeader", {{"UniqueID", std::to_string(kMerge)}, {"CategoryFilter", "6"}},
       {{"Spring Cup", "", ""}, {"", "Juniors", strKm}, {"", "Omnium", ""}, {"", "Women", ""}}},
      {"the competitor database", "lgView_PrintEventHeader", {{"UniqueID", std::to_string(kDatabase)}},
       {{Tr("lgLabel_Competitor_Database"), "", ""}, {"", "Database", ""}, blank, blank}},
      {"a run in a parent cycle", "lgView_PrintHeader", {{"UniqueID", std::to_string(kLoopRun)}},
       {{"", "", ""}, {"", "Loop A", ""}, {"", "Lost", strWhen}, {"", strRace, ""}}},
      {"a missing run", "lgView_PrintHeader", {{"UniqueID", "1073741899"}}, {blank, blank, blank, blank}},
      {"no kind bit", "lgView_PrintHeader", {{"UniqueID", "17"}}, {}},
      {"no id", "lgView_PrintHeader", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SOpenView<CPrintHeaderView> v(f.data, c.options, c.name);
    ASSERT_EQ(v.reader.Definition().columns.size(), 3u);
    EXPECT_EQ(v.reader.Definition().columns[2].m_sKey, "lgHeader_Value3");
    // The assertion must come before the loop, which looks rows up by key up to the expected
    // count. For the two cases without a usable id the count is 0 and the loop does not run.
    ASSERT_EQ(v.reader.Rows().size(), c.rows.size());
    for (uint32_t nKey = 0; nKey < c.rows.size(); ++nKey) EXPECT_EQ(v.Texts(nKey), c.rows[nKey]) << "row " << nKey;
  }
  // A track in miles, and the attributes of the content cells.
  SOpenView<CPrintHeaderView> v(f.data, {{"UniqueID", std::to_string(kTop)}}, "lgView_PrintEventHeader");
  // The track changes between the two openings, so the view opened next is the one that reads
  // track 8 and shows miles.
  f.data.m_events[kTop]->SetTrackId(8);
  SOpenView<CPrintHeaderView> miles(f.data, {{"UniqueID", std::to_string(kTop)}}, "lgView_PrintEventHeader");
  EXPECT_EQ(miles.Texts(1)[2], strMiles);
  // Flattens four rows of three cells into twelve attributes, so index = 3 * row + column. The
  // value 12 at indexes 0, 4 and 5 is thus the title in row 0 and the event name and track in row
  // 1; the blank cells have 0.
  std::vector<int> attributes;
  for (uint32_t nKey = 0; nKey < 4; ++nKey)
    for (const viewtest::SCell& cell : v.Row(nKey).cells) attributes.push_back(cell.nAttribute);
  EXPECT_EQ(attributes, (std::vector<int>{12, 0, 0, 0, 12, 12, 0, 0, 0, 0, 0, 0}));
}

TEST(PrintHeaderViewTest, TheRunRowUsesTheClockOfTheUserLocale) {
  kerneltest::CTempFolder folder;
  CTestLocales locales(folder.Path());
  if (!locales.Ready()) GTEST_SKIP() << "localedef or the locale sources are not installed";
  // In POSIX notation "CET-1" is one hour ahead of UTC, with no summer time.
  CTimeZone zone("CET-1");
  SPrintFixture f;
  // 10:00 UTC plus five hours is 15:00 UTC, hence 16:00 local. An afternoon hour is needed to tell
  // the clocks apart: 04:00 PM against 16:00.
  f.data.m_runs[kRace]->SetDateTime(kStart + 5 * 3600);  // 16:00 in the zone
  for (const auto& [pszLocale, pszText] : {std::pair{"en_US.UTF-8", "11/14/2023 04:00 PM"},
                                           std::pair{"de_DE.UTF-8", "14.11.2023 16:00"}}) {
    SCOPED_TRACE(pszLocale);
    CViewLocale locale(pszLocale);
    CViewLocale::SetInstance(&locale);
    SOpenView<CPrintHeaderView> v(f.data, {{"UniqueID", std::to_string(kRace)}}, "lgView_PrintHeader");
    EXPECT_EQ(v.Texts(2)[2], pszText);
    // The instance points to a local of this loop body, so it is cleared before that object is
    // destroyed.
    CViewLocale::SetInstance(nullptr);
  }
}

// The clock stands one microsecond before 10:00:01 and the expected line still reads 10:00:00, so
// the fraction is cut off, not rounded.
TEST(PrintFooterViewTest, AdditionalTextsProductNameAndTheTimeOfPrinting) {
  kerneltest::CTempFolder folder;
  CTestLocales locales(folder.Path());
  if (!locales.Ready()) GTEST_SKIP() << "localedef or the locale sources are not installed";
  CPackageEnvironment environment;
  environment.strProgramFile = (folder.Path() / "VelionCyclingServer").string();
  environment.strHome = folder.Path().string();
  CProductPackage package(environment);
  CPackage::SetInstance(&package);
  SPrintFixture f;
  CBaseEvent& top = *f.data.m_events[kTop];
  // All five texts are filled, yet the expected rows show 0, 1, 2 and 4. Numbering the texts makes
  // the skipped index 3 visible.
  for (int i = 0; i < 5; ++i) top.SetAdditional(i, "text " + std::to_string(i));
  // 14 Nov 2023 10:00:00 on the program clock, which holds local time.
  CFixedClock clock(int64_t{kStart} * 1000000 + 999999);
  CViewLocale german("de_DE.UTF-8");
  CViewLocale::SetInstance(&german);
  // Formatted as a UTC moment: the zone name is the one of UTC whatever the local zone.
  const std::string strPrinted = Tr("lgLabel_Printed") + " Di 14 Nov 2023 10:00:00 GMT";
  const std::vector<Texts> topRows = {{"", "text 0", package.GetProductName()},
                                      {"", "text 1", ""},
                                      {"", "text 2", ""},
                                      {"", "text 4", ""},
                                      {strPrinted, "", ""}};
  // Without a top event the additional texts are blank, but the product name and the printing line
  // remain.
  const std::vector<Texts> emptyRows = {{"", "", package.GetProductName()}, {"", "", ""}, {"", "", ""}, {"", "", ""},
                                        {strPrinted, "", ""}};
  struct {
    const char* what;
    std::map<std::string, std::string> options;
    // A reference, so the row vectors above must outlive the cases.
    const std::vector<Texts>& rows;
  } cases[] = {
      {"a run of a sub-event reads its top event", {{"UniqueID", std::to_string(kRace)}}, topRows},
      {"a sub-event", {{"UniqueID", std::to_string(kSub)}}, topRows},
      {"a merge of a sub-event", {{"UniqueID", std::to_string(kMerge)}}, topRows},
      {"a run in a parent cycle", {{"UniqueID", std::to_string(kLoopRun)}}, emptyRows},
      {"no id", {}, emptyRows},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SOpenView<CPrintFooterView> v(f.data, c.options, "lgView_PrintFooter");
    EXPECT_EQ(v.reader.Definition().columns.size(), 3u);
    // Unlike the header, the footer has its five rows even when no id is given.
    ASSERT_EQ(v.reader.Rows().size(), 5u);
    for (uint32_t nKey = 0; nKey < 5; ++nKey) EXPECT_EQ(v.Texts(nKey), c.rows[nKey]) << "row " << nKey;
    EXPECT_EQ(v.Row(3).cells[2].nAttribute, 12);
    EXPECT_EQ(v.Row(4).cells[0].nAttribute, 12);
  }
  EXPECT_STREQ(package.GetProductName(), "Velion Cycling");
  // The footer formats in the user's locale without making it the process's.
  char sz[16];
  // A German locale left active for the process would print "2,5" here.
  std::snprintf(sz, sizeof sz, "%.1f", 2.5);
  EXPECT_STREQ(sz, "2.5");
  // Both instances point to locals of this test and are cleared before those go out of scope, so
  // that later tests don't reach destroyed objects.
  CViewLocale::SetInstance(nullptr);
  CPackage::SetInstance(nullptr);
}

}  // namespace
