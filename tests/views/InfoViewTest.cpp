// The information view: the clock's three cells, one refresh per new second of the program
// clock sent as modified, the date in two user locales, and a view deleted before its timer.
#include "views/InfoView.h"

#include <gtest/gtest.h>

#include "kernel/KernelTestSupport.h"
#include "kernel/MessageIds.h"
#include "views/ReportTestSupport.h"

using namespace reporttest;

namespace {

// 14 Nov 2023 14:05:09.250 on the program clock.
constexpr int64_t kNow = 1699970709LL * 1000000 + 250000;

TEST(InfoViewTest, OneRowWithTheClockRefreshedOncePerSecond) {
  CCLocale locale;
  CFixedClock clock(kNow);
  CReportData data;
  SOpenView<CInfoView> v(data, {}, "lgView_Info");
  const viewtest::SDefinition& def = v.reader.Definition();
  ASSERT_EQ(def.columns.size(), 3u);
  EXPECT_EQ(def.groups, (std::vector<std::pair<uint8_t, std::string>>{{0, "lgLabel_General"}}));
  EXPECT_EQ(def.columns[1].m_nType, kCellRunningTime);
  ASSERT_EQ(v.reader.Rows().size(), 1u);
  const viewtest::SRow& row = v.Row(0);
  EXPECT_EQ(row.cells[0].strText, "14:05");
  EXPECT_EQ(row.cells[1].nValue, kNow);
  EXPECT_EQ(row.cells[1].nReference, kNow);
  EXPECT_EQ(row.cells[1].nDirection, 1);
  EXPECT_EQ(row.cells[1].bFixedText, 0);
  EXPECT_EQ(row.cells[1].nDecimals, 0);
  EXPECT_EQ(row.cells[2].strText, "11/14/23");

  // The first tick is in a new second (none was refreshed on a tick yet); later ticks of that
  // second send nothing; the next second sends the row as modified.
  struct {
    int64_t nNow;
    size_t nMessages;
    const char* time;
  } ticks[] = {
      {kNow, 1, "14:05"}, {kNow + 700000, 0, ""}, {kNow + 750000, 1, "14:05"}, {kNow + 50 * 1000000, 1, "14:05"},
      {kNow + 51 * 1000000, 1, "14:06"}, {kNow + 51 * 1000000 + 10, 0, ""},
  };
  for (const auto& t : ticks) {
    SCOPED_TRACE(t.nNow);
    clock.Set(t.nNow);
    data.m_timer.Notify();
    ASSERT_EQ(v.Deliver(), t.nMessages);
    if (!t.nMessages) continue;
    const viewtest::SRowsMessage& m = v.reader.Messages().back();
    EXPECT_EQ(m.nId, MSG_VIEW_ROWS_MODIFIED);
    ASSERT_EQ(m.rows.size(), 1u);
    EXPECT_EQ(m.rows[0].cells[0].strText, t.time);
    EXPECT_EQ(m.rows[0].cells[1].nReference, t.nNow);
  }
}

TEST(InfoViewTest, TheDateFollowsTheUserLocale) {
  kerneltest::CTempFolder folder;
  CTestLocales locales(folder.Path());
  if (!locales.Ready()) GTEST_SKIP() << "localedef or the locale sources are not installed";
  CFixedClock clock(kNow);
  CReportData data;
  for (const auto& [pszLocale, pszDate] : {std::pair{"en_US.UTF-8", "11/14/2023"}, std::pair{"de_DE.UTF-8", "14.11.2023"}}) {
    SCOPED_TRACE(pszLocale);
    CViewLocale locale(pszLocale);
    CViewLocale::SetInstance(&locale);
    SOpenView<CInfoView> v(data, {}, "lgView_Info");
    EXPECT_EQ(v.Texts(0)[2], pszDate);
    EXPECT_EQ(v.Texts(0)[0], "14:05");
    CViewLocale::SetInstance(nullptr);
  }
}

TEST(InfoViewTest, ADeletedViewIsNoLongerTicked) {
  CFixedClock clock(kNow);
  CReportData data;
  auto pView = std::make_unique<SOpenView<CInfoView>>(data, std::map<std::string, std::string>{}, "lgView_Info");
  SOpenView<CInfoView> other(data, {}, "lgView_Info");
  pView.reset();
  clock.Set(kNow + 5000000);
  data.m_timer.Notify();
  EXPECT_EQ(other.Deliver(), 1u);
}

}  // namespace
