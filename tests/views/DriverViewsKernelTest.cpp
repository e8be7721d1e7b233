// The driver, driver result and stint views end to end: a real Data Manager and the Result
// Manager with its view service on one kernel. A console sets up a race through module 5,
// gives it a start flag and manual passings, and then opens the three views on the run: each
// arrives as its definition and one complete set of what the run's table computed.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "model/BaseCompetitor.h"
#include "model/BaseCompetitorContainer.h"
#include "model/BaseRun.h"
#include "model/BaseTimeline.h"
#include "results/LapRow.h"
#include "results/ResultMessages.h"
#include "views/LiveViewTestSupport.h"
#include "views/ViewConsoleKernelSupport.h"

namespace {

using viewconsole::kPatience;
using viewtest::CViewReader;

constexpr int64_t kSec = 1000000;
constexpr int64_t kStart = 10LL * 3600 * kSec;

class DriverViewsKernelTest : public viewconsole::ViewConsoleKernelTest {
 protected:
  // The console's copy of the view once it holds that many rows.
  CViewReader WaitRows(uint32_t nHandle, size_t nRows) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    CViewReader reader;
    while (std::chrono::steady_clock::now() < deadline) {
      reader = m_pConsole->Reader(nHandle);
      if (reader.IsDefined() && reader.Rows().size() >= nRows) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return reader;
  }
};

std::string Cell(const CViewReader& reader, uint32_t nKey, const std::string& strColumn) {
  const auto& columns = reader.Definition().columns;
  for (size_t i = 0; i < columns.size(); ++i)
    if (columns[i].m_sKey == strColumn) {
      const viewtest::SCell& cell = reader.Rows().at(nKey).cells.at(i);
      return cell.nType == kCellText ? cell.strText : std::to_string(cell.nValue) + "|" + cell.strText;
    }
  return "?";
}

TEST_F(DriverViewsKernelTest, AConsoleOpensTheDriverViewsOnARunWithPassings) {
  // A finish line on the default track 0, an event on it, a race with a position rule.
  const int32_t nRun = AddRace([](CBaseRun& run) {
    run.GetParameters().Set("type", "position");
    run.GetParameters().Set("maxpos", "2");
  });
  ASSERT_NE(nRun, 0);
  // The Data Manager takes a run's competitors while somebody follows its containers: the
  // data client does.
  auto pFollower = m_pFollower;
  OnClient<int>([=](CData& d) {
    d.FindRun(nRun)->AddObserver(static_cast<CCompetitorsObserver*>(pFollower.get()));
    return 0;
  });
  auto competitors = [=](CData& d) {
    const CBaseCompetitorContainer* p = d.FindRun(nRun)->GetCompetitorContainer();
    return p ? p->GetCompetitors().GetCount() : -1;
  };
  ASSERT_TRUE(WaitUntil([&] { return OnClient<int>(competitors) == 0; }));
  // Rider 7 a team: Anna on transponder 4707, Ben on 4717; rider 8 Carl alone on 4708.
  ConsoleSends(MSG_COMPETITOR_ADDED, [nRun](CMessage& m) {
    m.WriteInt(nRun).WriteUInt(2);
    CBaseCompetitor team;
    team.SetId(0);
    team.SetNumber("7");
    team.SetLastName("Team");
    team.SetDriver(0, "Anna");
    team.SetDriver(1, "Ben");
    team.SetTransponder(0, 4707);
    team.SetTransponder(1, 4717);
    team.Serialize(m, false);
    CBaseCompetitor rider;
    rider.SetId(0);
    rider.SetNumber("8");
    rider.SetLastName("Solo");
    rider.SetDriver(0, "Carl");
    rider.SetTransponder(0, 4708);
    rider.Serialize(m, false);
  });
  ASSERT_TRUE(WaitUntil([&] { return OnClient<int>(competitors) == 2; }));

  // The console follows the run's rows, which makes its table load; then the start flag and
  // the crossings, each heard back as a lap once the Data Manager stored it.
  ConsoleSends(MSG_RESULT_ROWS, [nRun](CMessage& m) { m.WriteInt(nRun); });
  ASSERT_TRUE(m_pConsole->WaitCount(MSG_RESULT_ROWS, 1));
  GreenFlag(nRun, kStart);
  ASSERT_TRUE(m_pConsole->WaitCount(MSG_RESULT_LAP, 1));
  ManualPassing(nRun, 4707, kStart + 10 * kSec);
  ManualPassing(nRun, 4708, kStart + 12 * kSec);
  ManualPassing(nRun, 4707, kStart + 70 * kSec);
  ManualPassing(nRun, 4708, kStart + 75 * kSec);
  ManualPassing(nRun, 4717, kStart + 131 * kSec);
  ASSERT_TRUE(m_pConsole->WaitCount(MSG_RESULT_LAP, 6));

  const std::string strRun = datactest::Str(static_cast<uint32_t>(nRun));
  Open("lgView_DriverCompetitors", 1, liveview::Params({{"UniqueID", strRun}}));
  Open("lgView_DriverResults", 2, liveview::Params({{"UniqueID", strRun}}));
  Open("lgView_TrackResult", 3, liveview::Params({{"UniqueID", strRun}}));

  // Anna's lap of 60 s and Ben's of 61 s for the team, Carl's 63 s; each view came as one
  // complete set.
  const CViewReader drivers = WaitRows(1, 3);
  ASSERT_EQ(drivers.Rows().size(), 3u);
  ASSERT_EQ(drivers.Messages().size(), 1u);
  EXPECT_EQ(drivers.Messages()[0].nId, MSG_VIEW_ROWS);
  const struct {
    uint32_t nKey;
    const char* pszNumber;
    const char* pszName;
    int64_t nBest;
    uint32_t nLabel;
  } kDrivers[] = {{1, "7", "Anna", 60 * kSec, 3}, {2, "7", "Ben", 61 * kSec, 3}, {3, "8", "Carl", 63 * kSec, 5}};
  for (const auto& d : kDrivers) {
    SCOPED_TRACE(d.nKey);
    EXPECT_EQ(Cell(drivers, d.nKey, "lgHeader_No"), d.pszNumber);
    EXPECT_EQ(Cell(drivers, d.nKey, "lgHeader_Name"), d.pszName);
    EXPECT_EQ(Cell(drivers, d.nKey, "lgHeader_BestTm").substr(0, std::to_string(d.nBest).size() + 1),
              std::to_string(d.nBest) + "|");
    EXPECT_EQ(Cell(drivers, d.nKey, "lgHeader_Laps"), "1|1");
    EXPECT_EQ(drivers.Rows().at(d.nKey).nLabel, d.nLabel);
  }
  EXPECT_EQ(drivers.Messages()[0].rows.at(0).nKey, 1u);
  EXPECT_EQ(drivers.Labels(), (std::map<int32_t, std::string>{{3, "Team"}, {5, "Solo"}}));

  // All three ranked by best lap; "position" with "maxpos" 2 classifies the first only.
  const CViewReader results = WaitRows(2, 3);
  ASSERT_EQ(results.Rows().size(), 3u);
  EXPECT_EQ(results.Messages().size(), 1u);
  for (uint32_t nKey = 1; nKey <= 3; ++nKey) {
    EXPECT_EQ(Cell(results, nKey, "lgHeader_Pos"), std::to_string(nKey) + "|" + std::to_string(nKey));
    EXPECT_EQ(results.Rows().at(nKey).nLabel, nKey == 1 ? 1u : 0u);
    EXPECT_EQ(Cell(results, nKey, "lgHeader_Laps"), "1|1");
  }
  EXPECT_EQ(Cell(results, 1, "lgHeader_Name"), "Anna");
  EXPECT_EQ(results.Labels().at(0), "Not classified (from position 2)");

  // One stint each, neither ended.
  const CViewReader stints = WaitRows(3, 2);
  ASSERT_EQ(stints.Rows().size(), 2u);
  EXPECT_EQ(Cell(stints, 0, "lgHeader_No"), "7");
  EXPECT_EQ(Cell(stints, 1, "lgHeader_No"), "8");
  for (uint32_t nKey = 0; nKey < 2; ++nKey) {
    EXPECT_EQ(Cell(stints, nKey, "lgHeader_Stint"), "1|1");
    const std::string strEnd = Cell(stints, nKey, "lgHeader_EndLap");
    EXPECT_EQ(strEnd.substr(strEnd.find('|')), "|-");
  }
}

}  // namespace
