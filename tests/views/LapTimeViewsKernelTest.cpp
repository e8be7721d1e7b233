// The lap time views end to end: a real Data Manager and the Result Manager with its view
// service on one kernel. A console sets up a race through module 5 (finish line, event, current
// run, riders), gives it manual passings, and opens the three lap views on the run: each
// arrives as its definition and one complete set of the run's laps. Closed and opened again, a
// view gets its definition at once and its rows once the table has loaded the run's passings
// from the Data Manager.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dataclient/Data.h"
#include "model/BaseCompetitor.h"
#include "views/ViewConsoleKernelSupport.h"

namespace {

using viewtest::CViewReader;

constexpr int64_t kSecond = 1000000;
constexpr int64_t kStart = 10LL * 3600 * kSecond;

class LapTimeViewsKernelTest : public viewconsole::ViewConsoleKernelTest {
 protected:
  // Waits until the console's copy of the view passes the check.
  bool WaitView(uint32_t nHandle, const std::function<bool(const CViewReader&)>& check) {
    return WaitUntil([&] { return check(m_pConsole->Reader(nHandle)); });
  }
  void Close(const std::string& strName, uint32_t nHandle) {
    ConsoleSends(MSG_VIEW_CLOSE, [=](CMessage& m) { m.WriteString(strName).WriteUInt(nHandle); });
  }
  static CParameters OnRun(int32_t nRun, std::vector<std::pair<std::string, std::string>> options = {}) {
    CParameters params;
    params.Set("UniqueID", static_cast<uint32_t>(nRun));
    for (const auto& [strKey, strValue] : options) params.Set(strKey, strValue);
    return params;
  }
  void AddRiders(int32_t nRun, const std::vector<std::pair<int32_t, std::string>>& riders) {
    ConsoleSends(MSG_COMPETITOR_ADDED, [=](CMessage& m) {
      m.WriteInt(nRun).WriteUInt(static_cast<uint32_t>(riders.size()));
      for (const auto& [nNumber, strName] : riders) {
        CBaseCompetitor c;
        c.SetNumber(std::to_string(nNumber));
        c.SetLastName(strName);
        c.SetTransponder(0, static_cast<uint32_t>(1000 + nNumber));
        c.Serialize(m, false);
      }
    });
  }
  // The rider's transponder at the finish line, the seconds after the start.
  void Cross(int32_t nRun, int32_t nNumber, int64_t nTime) {
    ManualPassing(nRun, static_cast<uint32_t>(1000 + nNumber), kStart + nTime * kSecond);
  }
};

// The texts of a view's rows in sending order, of the given columns.
std::vector<std::string> Texts(const CViewReader& reader, const std::vector<size_t>& columns) {
  std::vector<std::string> out;
  if (reader.Messages().empty()) return out;
  for (const viewtest::SRow& row : reader.Messages().back().rows) {
    std::string s = std::to_string(row.nLabel);
    for (size_t c : columns) s += "|" + (c < row.cells.size() ? row.cells[c].strText : "?");
    out.push_back(s);
  }
  return out;
}

TEST_F(LapTimeViewsKernelTest, AConsoleSeesTheLapsOfTheRunsRiders) {
  const int32_t nRun = AddRace();
  ASSERT_NE(nRun, 0);
  // The console follows the run's rows, which makes its table load and follow the run's
  // competitors; then the riders, whose ids the Data Manager gives (the result view's keys).
  ConsoleSends(MSG_RESULT_ROWS, [nRun](CMessage& m) { m.WriteInt(nRun); });
  ASSERT_TRUE(m_pConsole->WaitCount(MSG_RESULT_ROWS, 1));
  AddRiders(nRun, {{1, "Merckx"}, {2, "Coppi"}});
  Open("lgView_Results", 1, OnRun(nRun));
  ASSERT_TRUE(WaitView(1, [](const CViewReader& r) { return r.Rows().size() == 2; }));
  std::map<std::string, std::string> ids;  // number -> id
  const CViewReader results = m_pConsole->Reader(1);
  for (const auto& [nKey, row] : results.Rows()) ids[row.cells.at(3).strText] = std::to_string(nKey);
  ASSERT_EQ(ids.size(), 2u);

  // The green flag, then the crossings, each heard back as a lap once the Data Manager stored
  // it: Merckx laps 60 and 58 s, Coppi 64 s.
  GreenFlag(nRun, kStart);
  const std::pair<int32_t, int64_t> kCrossings[] = {{1, 10}, {2, 11}, {1, 70}, {2, 75}, {1, 128}};
  for (const auto& [nNumber, nSeconds] : kCrossings) Cross(nRun, nNumber, nSeconds);
  ASSERT_TRUE(m_pConsole->WaitCount(MSG_RESULT_LAP, 6));

  Open("lgView_LapTimes", 2, OnRun(nRun, {{"AddCompetitorInfo", "1"}}));
  Open("lgView_LapsOfComp", 3, OnRun(nRun));
  Open("lgView_LapsOfCompEx", 4, OnRun(nRun, {{"FilterCompetitors", ids["2"]}}));
  for (uint32_t nHandle : {2u, 3u, 4u})
    ASSERT_TRUE(WaitView(nHandle, [](const CViewReader& r) { return !r.Messages().empty(); })) << nHandle;

  // Each came as its definition and one complete set.
  const CViewReader lapTimes = m_pConsole->Reader(2);
  EXPECT_EQ(lapTimes.Messages().size(), 1u);
  EXPECT_EQ(lapTimes.Definition().columns.at(0).m_sKey, "lgHeader_ResultID");
  EXPECT_EQ(lapTimes.Definition().columns.at(13).m_sKey, "lgHeader_No");
  // Label, competitor id, lap number, lap time and the competitor's number, in result order.
  EXPECT_EQ(Texts(lapTimes, {0, 4, 5, 13}),
            (std::vector<std::string>{"0|" + ids["1"] + "|1|1:00.0|1", "0|" + ids["1"] + "|2|58.0|1",
                                      "0|" + ids["2"] + "|1|1:04.0|2"}));

  const CViewReader laps = m_pConsole->Reader(3);
  EXPECT_EQ(laps.Messages().size(), 1u);
  EXPECT_EQ(Texts(laps, {0, 1, 2, 3}),
            (std::vector<std::string>{"3|1|1:00.000|+2.000|", "3|2|58.000||-2.000", "5|1|1:04.000||"}));
  EXPECT_EQ(laps.Labels(), (std::map<int32_t, std::string>{{3, "(1) Merckx"}, {5, "(2) Coppi"}}));

  const CViewReader report = m_pConsole->Reader(4);
  EXPECT_EQ(Texts(report, {0, 1, 2}), (std::vector<std::string>{"3|1||1:04.000", "3||Best time: 1:04.000|", "3|||"}));

  // Every view closed and the rows unfollowed, the table lets the run go; opened again, the
  // view has its definition at once and its rows once the table has the run's passings again.
  for (const auto& [strName, nHandle] :
       std::vector<std::pair<std::string, uint32_t>>{{"lgView_Results", 1}, {"lgView_LapTimes", 2},
                                                     {"lgView_LapsOfComp", 3}, {"lgView_LapsOfCompEx", 4}})
    Close(strName, nHandle);
  ConsoleSends(MSG_RESULT_UNSUBSCRIBE, [nRun](CMessage& m) { m.WriteInt(nRun); });
  Open("lgView_LapsOfComp", 5, OnRun(nRun, {{"FilterCompetitors", ids["1"]}}));
  ASSERT_TRUE(WaitView(5, [](const CViewReader& r) { return !r.Messages().empty(); }));
  const CViewReader again = m_pConsole->Reader(5);
  EXPECT_EQ(again.Messages().size(), 1u);
  EXPECT_EQ(Texts(again, {0, 1, 2, 3}), (std::vector<std::string>{"3|1|1:00.000|+2.000|", "3|2|58.000||-2.000"}));
}

}  // namespace
