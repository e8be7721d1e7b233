// The merge views end to end: the Data Manager on a temporary data folder, the Result Manager
// with its view service, and a console of it. Two runs are raced, a race merge of them is
// computed by the Result Manager and stored by the Data Manager; the console's merge results
// view then holds the stored rows with a column pair per run, its merge info view the legend,
// and a recomputation after another passing reaches the console as row changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "results/MergeKernelTestSupport.h"
#include "views/DataViewService.h"
#include "views/ViewConsoleProbe.h"

namespace {

using mergekernel::Definition;
using mergekernel::SRider;
using mergekernel::SStoredMerge;
using viewconsole::CConsoleProbe;
using viewconsole::CViewConsole;
using viewtest::CViewReader;

constexpr uint16_t kConsoleId = 0x31;
constexpr uint32_t kResults = 1;

class MergeViewsKernelTest : public mergekernel::CMergeKernelTest {
 protected:
  void StartWithConsole() {
    m_viewFactory = &CreateDataViewService;
    auto pProbe = m_pConsole;
    m_registerMore = [pProbe](CKernelThread& kernel) {
      ASSERT_NE(kernel.RegisterModule(CModuleDescriptor(kConsoleId, "View console", 0, [pProbe] {
        return new CViewConsole(pProbe, datatest::kCommander, datatest::kCmdRun);
      })),
                nullptr);
    };
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(m_pConsole->WaitSubscribed());
  }
  void Open(const std::string& strName, uint32_t nHandle, uint32_t nMerge) {
    Send(MSG_VIEW_OPEN, [=](CMessage& m) {
      m.WriteString(strName).WriteUInt(nHandle);
      CParameters params;
      params.Set("UniqueID", nMerge);
      params.Serialize(m, false);
    });
  }
  void Close(const std::string& strName, uint32_t nHandle) {
    Send(MSG_VIEW_CLOSE, [=](CMessage& m) { m.WriteString(strName).WriteUInt(nHandle); });
  }
  // A request of the console to the Result Manager.
  void Send(uint16_t nId, std::function<void(CMessage&)> write) {
    m_pConsole->Queue([=](CBaseModule& console, const CModuleAddress& server) {
      auto p = std::make_unique<CMessage>(nId, server);
      write(*p);
      console.KernelSendMessage(p.release());
    });
    auto pWake = std::make_unique<CMessage>(datatest::kCmdRun, CModuleAddress(kConsoleId, 0, 0));
    pWake->SetSource(CModuleAddress(datatest::kCommander, datatest::kOwnProcess, datatest::kOwnComputer));
    m_pKernel->Post(std::move(pWake));
  }
  // Opens the merge info view under new handles until one shows that many sources; its
  // handle, or 0.
  uint32_t OpenInfoWithSources(uint32_t nMerge, size_t nSources) {
    const auto deadline = std::chrono::steady_clock::now() + viewconsole::kPatience;
    for (uint32_t nHandle = 100; std::chrono::steady_clock::now() < deadline; ++nHandle) {
      Open("lgView_MergeInfo", nHandle, nMerge);
      // The complete row set follows the definition, empty or not.
      while (m_pConsole->Reader(nHandle).Messages().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (m_pConsole->Reader(nHandle).Rows().size() == nSources) return nHandle;
      // A console holds a bounded number of views: the tries do not pile up.
      Close("lgView_MergeInfo", nHandle);
    }
    return 0;
  }
  // One more lap for the rider in the run: started, a passing an hour on, stopped.
  void OneMoreLap(uint32_t nRun, uint32_t nEvent, const char* pszName, uint32_t nTransponder) {
    SetRunFlags(nRun, nEvent, pszName, CDMRunList::kFlagRunning);
    const size_t nBefore = Client(0).Received(MSG_PASSINGS_ADDED).size();
    PostAs(datatest::DecoderAddress(), MSG_DEC_PASSINGS, [&](CMessage& m) {
      m.WriteUInt(0xFFFFFFFF).WriteUInt(1);
      CBasePassing passing(0);
      passing.SetTransponder(static_cast<int32_t>(nTransponder));
      passing.SetTimelineId(1);
      passing.SetDecoderId(0x123456);
      passing.SetRtcTime(m_nClock);
      passing.SetTime(m_nClock);
      passing.Serialize(m, false);
    });
    EXPECT_TRUE(Client(0).WaitReceived(MSG_PASSINGS_ADDED, nBefore + 1));
    SetRunFlags(nRun, nEvent, pszName, 0);
  }

  // What a stored row shows in the columns the test compares: laps, then each run's text.
  static std::map<uint32_t, std::string> Expected(const SStoredMerge& stored, const std::vector<int32_t>& runs) {
    std::map<uint32_t, std::string> out;
    for (const auto& pRow : stored.rows) {
      std::string s = std::to_string(pRow->GetTotalCell().GetLaps()) + "/" + std::to_string(pRow->GetTotalCell().GetLapsTime());
      for (int32_t nRun : runs) {
        const CBaseMergeCell* pCell = pRow->FindCell(nRun);
        s += "|" + (pCell ? std::to_string(pCell->GetLaps()) : std::string("-"));
      }
      out[static_cast<uint32_t>(pRow->GetRowId())] = s;
    }
    return out;
  }
  // The same from the console's copy: the laps cell and the number before each run's "  [".
  static std::map<uint32_t, std::string> Shown(const CViewReader& reader) {
    std::map<uint32_t, std::string> out;
    const auto& columns = reader.Definition().columns;
    int nLaps = -1;
    std::vector<int> runs;
    for (size_t i = 0; i < columns.size(); ++i) {
      if (columns[i].m_sKey == "lgHeader_Laps") nLaps = static_cast<int>(i);
      if (columns[i].m_sKey == "lgHeader_RunName1" || columns[i].m_sKey == "lgHeader_RunName2") runs.push_back(static_cast<int>(i));
    }
    for (const auto& [nKey, row] : reader.Rows()) {
      if (nLaps < 0 || row.cells.size() != columns.size()) continue;
      std::string s = std::to_string(row.cells[static_cast<size_t>(nLaps)].nValue) + "/" +
                      std::to_string(row.cells[static_cast<size_t>(nLaps) + 1].nValue);
      for (int n : runs) s += "|" + row.cells[static_cast<size_t>(n)].strText.substr(0, row.cells[static_cast<size_t>(n)].strText.find("  ["));
      out[nKey] = s;
    }
    return out;
  }
  // Waits until the console's merge results view shows the rows the merge stores (read again
  // and again: a computation may still be committing).
  bool ShowsStored(uint32_t nMerge, const std::vector<int32_t>& runs) {
    const auto deadline = std::chrono::steady_clock::now() + viewconsole::kPatience;
    std::map<uint32_t, std::string> expected, shown;
    while (std::chrono::steady_clock::now() < deadline) {
      expected = Expected(Read(nMerge), runs);
      shown = Shown(m_pConsole->Reader(kResults));
      if (!expected.empty() && shown == expected) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::string strText;
    for (const auto& [k, v] : expected) strText += " " + std::to_string(k) + "=" + v;
    strText += " / shown";
    for (const auto& [k, v] : shown) strText += " " + std::to_string(k) + "=" + v;
    ADD_FAILURE() << "stored" << strText;
    return false;
  }
  // The rider's laps in run 2 as the console shows them (the number before "  ["); -1 without
  // the rider.
  static int RunTwoLaps(const CViewReader& reader, const std::string& strRegistration) {
    int nRegistration = -1, nRun2 = -1;
    const auto& columns = reader.Definition().columns;
    for (size_t i = 0; i < columns.size(); ++i) {
      if (columns[i].m_sKey == "lgcycleHeader_Bike_RegNumber") nRegistration = static_cast<int>(i);
      if (columns[i].m_sKey == "lgHeader_RunName2") nRun2 = static_cast<int>(i);
    }
    if (nRegistration < 0 || nRun2 < 0) return -1;
    for (const auto& entry : reader.Rows()) {
      const auto& cells = entry.second.cells;
      if (cells.size() == columns.size() && cells[static_cast<size_t>(nRegistration)].strText == strRegistration)
        return std::atoi(cells[static_cast<size_t>(nRun2)].strText.c_str());
    }
    return -1;
  }

  std::shared_ptr<CConsoleProbe> m_pConsole = std::make_shared<CConsoleProbe>();
};

TEST_F(MergeViewsKernelTest, AConsoleFollowsARaceMergeOfTwoRunsThroughItsComputations) {
  ASSERT_NO_FATAL_FAILURE(StartWithConsole());
  const uint32_t nEvent = AddEvent();
  const uint32_t nRun1 = AddRun(nEvent, "Heat 1");
  const uint32_t nRun2 = AddRun(nEvent, "Heat 2");
  const std::vector<SRider> riders = {{"REG-A", "1", "Elite", 4711}, {"REG-B", "2", "Junior", 4712}, {"REG-C", "3", "Elite", 4713}};
  const std::vector<SRider> ridersAgain = {{"REG-C", "13", "Elite", 5713}, {"REG-A", "11", "Elite", 5711}, {"REG-B", "12", "Junior", 5712}};
  RaceRun(nRun1, nEvent, "Heat 1", riders, {5, 4, 3}, true);
  RaceRun(nRun2, nEvent, "Heat 2", ridersAgain, {3, 5, 4}, true);
  const std::string strDefinition = Definition({nRun1, nRun2}, "<COLLECTOR duplicate=\"registration\" method=\"sum\"/>");
  const uint32_t nMerge = AddMerge(nEvent, CBaseMerge::kTypeLapsThenTime, strDefinition);
  Calculate(nMerge, nEvent, CBaseMerge::kTypeLapsThenTime, strDefinition);
  ASSERT_TRUE(WaitCalculated(nMerge));

  // The Result Manager hears of the computed merge beside the test's client: the legend,
  // built once, is opened until it shows both runs; then the results view opens.
  const uint32_t nInfo = OpenInfoWithSources(nMerge, 2);
  ASSERT_NE(nInfo, 0u);
  Open("lgView_MergeResults", kResults, nMerge);
  const std::vector<int32_t> runs = {static_cast<int32_t>(nRun1), static_cast<int32_t>(nRun2)};
  ASSERT_TRUE(ShowsStored(nMerge, runs));
  const CViewReader results = m_pConsole->Reader(kResults);
  EXPECT_EQ(results.Rows().size(), 3u);
  // A column pair per run: the laps text, then the total time.
  std::vector<std::pair<std::string, std::string>> sourceColumns;
  for (const auto& column : results.Definition().columns)
    if (column.m_sKey.rfind("lgHeader_RunName", 0) == 0) sourceColumns.emplace_back(column.m_sKey, column.m_sCaption);
  ASSERT_EQ(sourceColumns.size(), 4u);
  EXPECT_EQ(sourceColumns[0], (std::pair<std::string, std::string>{"lgHeader_RunName1", "R1. "}));
  EXPECT_EQ(sourceColumns[1].first, "lgHeader_RunName2");
  EXPECT_EQ(sourceColumns[2].first, "lgHeader_RunNameZB1");
  EXPECT_EQ(sourceColumns[3].first, "lgHeader_RunNameZB2");
  // Every row appeared in both runs, and the positions run 1, 2, 3.
  std::vector<uint16_t> positions;
  for (const auto& [nKey, row] : results.Rows()) {
    positions.push_back(row.nPosition);
    EXPECT_EQ(row.cells[2].nValue, 2) << nKey;
  }
  std::sort(positions.begin(), positions.end());
  EXPECT_EQ(positions, (std::vector<uint16_t>{1, 2, 3}));

  const CViewReader info = m_pConsole->Reader(nInfo);
  ASSERT_EQ(info.Rows().size(), 2u);
  EXPECT_EQ(info.Rows().at(nRun1).cells[0].strText, "R1.");
  EXPECT_EQ(info.Rows().at(nRun1).cells[1].strText, "Spring Cup - Heat 1");
  EXPECT_EQ(info.Rows().at(nRun2).cells[0].strText, "R2.");
  EXPECT_EQ(info.Rows().at(nRun2).cells[1].strText, "Spring Cup - Heat 2");

  // REG-B rides one more lap in run 2 and the merge is computed again, which stores its rows
  // anew: the console's view follows through row changes to exactly the new rows, never
  // through a second definition or complete set.
  std::set<uint32_t> before;
  for (const auto& entry : results.Rows()) before.insert(entry.first);
  const size_t nMessagesBefore = results.Messages().size();
  const int nLapsBefore = RunTwoLaps(results, "REG-B");
  EXPECT_GT(nLapsBefore, 0);
  OneMoreLap(nRun2, nEvent, "Heat 2", 5712);
  Calculate(nMerge, nEvent, CBaseMerge::kTypeLapsThenTime, strDefinition);
  ASSERT_TRUE(WaitCalculated(nMerge, 2));
  ASSERT_TRUE(ShowsStored(nMerge, runs));
  const CViewReader after = m_pConsole->Reader(kResults);
  ASSERT_GT(after.Messages().size(), nMessagesBefore);
  std::set<uint16_t> kinds;
  for (size_t i = nMessagesBefore; i < after.Messages().size(); ++i) kinds.insert(after.Messages()[i].nId);
  EXPECT_EQ(kinds.count(MSG_VIEW_ROWS), 0u);
  EXPECT_EQ(after.Rows().size(), 3u);
  for (const auto& entry : after.Rows()) EXPECT_EQ(before.count(entry.first), 0u) << entry.first;
  EXPECT_EQ(RunTwoLaps(after, "REG-B"), nLapsBefore + 1);
}

}  // namespace
