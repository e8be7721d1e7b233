// The lap chart, flag info and leader views end to end: a console sets up a race through the
// Result Manager (a finish line, an event, a running run, three riders), submits the flags and
// the riders' passings, which the Data Manager stores and sends back, and opens the views on
// the run: it gets their definitions and every row. Opened again once nobody follows the run,
// the views get their rows when the table has loaded the passings from the Data Manager.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Languages.h"
#include "foundation/TimeText.h"
#include "model/BaseCompetitor.h"
#include "model/BaseCompetitorContainer.h"
#include "model/BaseEvent.h"
#include "model/BaseRun.h"
#include "model/BaseTimeline.h"
#include "results/LapRow.h"
#include "views/LiveViewTestSupport.h"
#include "views/ViewConsoleKernelSupport.h"

namespace {

using namespace viewconsole;

constexpr int64_t kSecond = 1000000;
constexpr int32_t kFinishLine = 1;

class ChartViewsKernelTest : public ViewConsoleKernelTest {
 protected:
  // A flag or a manual passing on the finish line, as a console submits it.
  void Submit(int32_t nRun, uint32_t nFlags, int64_t nTime, uint32_t nTransponder = 0) {
    CLapRecord record;
    record.nFlags = nFlags;
    record.nPassingTime = nTime;
    record.nTimelineId = kFinishLine;
    record.nTransponder = nTransponder;
    SubmitLap(nRun, record);
  }
  // Waits until the view shows exactly these rows (each row's summary by key).
  bool Shows(uint32_t nHandle, const RowSummary& fn, const Summary& expected) {
    return ViewMatches(nHandle, fn, [expected](CData&) { return expected; }, [](const Summary&) { return true; });
  }
  // The index of the column with that key in the view's definition (once it came).
  size_t Column(uint32_t nHandle, const std::string& strKey) {
    for (int i = 0; i < 3000; ++i) {
      const viewtest::SDefinition def = m_pConsole->Definition(nHandle);
      for (size_t c = 0; c < def.columns.size(); ++c)
        if (def.columns[c].m_sKey == strKey) return c;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no column " << strKey << " in view " << nHandle;
    return 0;
  }
};

std::string Joined(const SRow& row) {
  std::string out;
  for (size_t i = 0; i < row.cells.size(); ++i) out += (i ? "|" : "") + row.cells[i].strText;
  return out;
}

TEST_F(ChartViewsKernelTest, AConsoleGetsTheDefinitionsAndEveryRowOfARaceItRan) {
  ConsoleSends(MSG_TIMELINE_ADDED, WriteFinishLine);
  ConsoleSends(MSG_EVENT_ADDED, [](CMessage& m) {
    auto p = datactest::Event(0, "Criterium");
    p->SetTrackId(0);
    p->Serialize(m, false);
  });
  const int32_t nEvent = IdOf("Criterium", false);
  ASSERT_NE(nEvent, 0);
  ConsoleSends(MSG_RUN_ADDED, [nEvent](CMessage& m) {
    auto p = datactest::RunRecord(0, "Final",
                                  CBaseRun::kFlagAlways | CBaseRun::kFlagStartFlag | CBaseRun::kFlagCurrent |
                                      CBaseRun::kFlagPassings);
    p->SetEventId(nEvent);
    p->SetType(CBaseRun::kTypeRace);
    p->SetMinimumLapTime(0);
    p->Serialize(m, false);
  });
  const int32_t nRun = IdOf("Final", true);
  ASSERT_NE(nRun, 0);
  // The data client follows the run's riders, so the Data Manager holds its container.
  auto pFollower = m_pFollower;
  OnClient<int>([=](CData& d) {
    d.FindRun(nRun)->AddObserver(static_cast<CCompetitorsObserver*>(pFollower.get()));
    return 0;
  });
  const char* const kNames[] = {"Anquetil", "Bobet", "Coppi"};
  for (uint32_t i = 0; i < 3; ++i) {
    ConsoleSends(MSG_COMPETITOR_ADDED, [=](CMessage& m) {
      CBaseCompetitor rider;
      rider.SetId(0);
      rider.SetNumber(std::to_string(7 + i));
      rider.SetLastName(kNames[i]);
      rider.SetCategory(-1);
      rider.SetTransponder(0, 4701 + i);
      m.WriteInt(nRun).WriteUInt(1);
      rider.Serialize(m, false);
    });
  }
  const CParameters run = liveview::Params({{"UniqueID", datactest::Str(static_cast<uint32_t>(nRun))}});
  // The result view keeps the run followed while the race is run.
  Open("lgView_Results", 9, run);
  const size_t nLaps = Column(9, "lgHeader_Laps");
  const RowSummary laps = [nLaps](const SRow& r) { return CellText(r, nLaps); };
  ASSERT_TRUE(WaitUntil([&] { return m_pConsole->Rows(9, laps).size() == 3; }));

  // Start, yellow at 2:30 and green at 4:10; a lap a minute, Bobet ahead from his third
  // crossing.
  const int64_t nStart = (GetNow() / kSecond - 3600) * kSecond;
  const uint32_t kFlag = static_cast<uint32_t>(CLapRow::kKindFlag) << 2;
  const uint32_t kManual = static_cast<uint32_t>(CLapRow::kKindManual) << 2;
  const std::map<int64_t, std::pair<uint32_t, uint32_t>> kPassings = {
      {0, {kFlag | uint32_t{CLapRow::kFlagStateStarted} << 16, 0}},
      {150, {kFlag | uint32_t{CLapRow::kFlagStateYellow} << 16, 0}},
      {250, {kFlag | uint32_t{CLapRow::kFlagStateStarted} << 16, 0}},
      {61, {kManual, 4701}},  {62, {kManual, 4702}},  {63, {kManual, 4703}},  {121, {kManual, 4701}},
      {122, {kManual, 4702}}, {123, {kManual, 4703}}, {179, {kManual, 4702}}, {181, {kManual, 4701}},
      {183, {kManual, 4703}}, {239, {kManual, 4702}}, {241, {kManual, 4701}}, {243, {kManual, 4703}},
      {299, {kManual, 4702}}, {301, {kManual, 4701}}, {303, {kManual, 4703}},
  };
  for (const auto& [nSeconds, passing] : kPassings) Submit(nRun, passing.first, nStart + nSeconds * kSecond, passing.second);
  Summary finished;
  for (const auto& [nKey, strLaps] : m_pConsole->Rows(9, laps)) finished[nKey] = "4";
  ASSERT_EQ(finished.size(), 3u);
  ASSERT_TRUE(Shows(9, laps, finished));

  const std::string strHeader = CLanguages::GetInstance().Translate("lgHeader_Competitors");
  const Summary kChart = {
      {0, strHeader + "|0|Anquetil (7)|Bobet (8)|Coppi (9)"},
      {1, "|0|7|8|9"}, {2, "|1|7|8|9"}, {3, "|2|8|7|9"}, {4, "|3|8|7|9"}, {5, "|4|8|7|9"},
  };
  const Summary kFlags = {
      {0, "0|150|" + CLanguages::GetInstance().Translate("lgcycleLabel_Start_Category") + "|0|1"},
      {1, "150|250|" + CLanguages::GetInstance().Translate("lgLabel_Yellow_Flag") + "|1|2"},
  };
  // Who, from and to which lap, laps and seconds led.
  const Summary kLeaders = {{0, "7|1|1|1|58"}, {1, "8|2|4|3|120"}};

  auto checkViews = [&](uint32_t nChart, uint32_t nFlagInfo, uint32_t nLeader) {
    EXPECT_TRUE(Shows(nChart, Joined, kChart));
    const size_t nBegin = Column(nFlagInfo, "lgHeader_Begin");
    const RowSummary flagRow = [nBegin, nStart](const SRow& r) {
      if (r.cells.size() < nBegin + 6) return std::string("?");
      return std::to_string((r.cells[nBegin].nValue - nStart) / kSecond) + "|" +
             std::to_string((r.cells[nBegin + 1].nValue - nStart) / kSecond) + "|" + r.cells[nBegin + 3].strText + "|" +
             r.cells[nBegin + 4].strText + "|" + r.cells[nBegin + 5].strText;
    };
    EXPECT_TRUE(Shows(nFlagInfo, flagRow, kFlags));
    const size_t nFrom = Column(nLeader, "lgHeader_FromLap");
    const RowSummary leaderRow = [nFrom](const SRow& r) {
      if (r.cells.size() < nFrom + 8) return std::string("?");
      return r.cells[0].strText + "|" + r.cells[nFrom].strText + "|" + r.cells[nFrom + 3].strText + "|" +
             r.cells[nFrom + 6].strText + "|" + std::to_string(r.cells[nFrom + 7].nValue / kSecond);
    };
    EXPECT_TRUE(Shows(nLeader, leaderRow, kLeaders));
  };

  // Opened on the run the table holds: the definitions and every row at once.
  Open("lgView_Lapchart", 1, run);
  Open("lgView_FlagInfo", 2, run);
  Open("lgView_LeaderInfo", 3, run);
  checkViews(1, 2, 3);
  CParameters special = run;
  special.Set("SpecialLapchart", "1");
  Open("lgView_Lapchart", 4, special);
  const size_t nColumns = Column(4, "LBL3") + 1;
  EXPECT_EQ(nColumns, 10u);
  EXPECT_TRUE(Shows(4, [](const SRow& r) { return std::to_string(r.cells.size()) + "|" + CellText(r, 0); },
                    {{0, "10|0"}, {1, "10|1"}, {2, "10|2"}, {3, "10|3"}, {4, "10|4"}}));

  // Nobody follows the run any more: the table lets its results go. Opened again, the views
  // get their rows once the table has loaded the passings from the Data Manager.
  for (uint32_t nHandle : {9u, 1u, 2u, 3u, 4u})
    ConsoleSends(MSG_VIEW_CLOSE, [nHandle](CMessage& m) { m.WriteString("any").WriteUInt(nHandle); });
  Open("lgView_FlagInfo", 12, run);
  Open("lgView_LeaderInfo", 13, run);
  Open("lgView_Lapchart", 11, run);
  checkViews(11, 12, 13);
}

}  // namespace
