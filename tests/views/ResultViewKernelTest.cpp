// The result view and the at-the-line view end to end: a real kernel with the Data Manager on
// a temporary data folder, the Result Manager with its view service, a stand-in decoder module
// whose passings the Data Manager gives the running run, and a console that subscribed to the
// Result Manager and opened both views. After every passing the console holds what the run's
// result table holds.
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "datamanager/DMRunList.h"
#include "datamanager/DataManagerTestSupport.h"
#include "model/BaseCompetitor.h"
#include "model/BaseEvent.h"
#include "model/BasePassing.h"
#include "model/BaseRun.h"
#include "model/BaseTimeline.h"
#include "results/CaptureKernelSupport.h"
#include "results/LapRow.h"
#include "results/ResultManager.h"
#include "results/ResultManagerTicker.h"
#include "results/ResultTable.h"
#include "views/AtTheLineView.h"
#include "views/DataViewService.h"
#include "views/ResultViewTestSupport.h"

namespace {

using namespace datatest;
using capturetest::CCaptureResultManager;

constexpr int kRiders = 200;
constexpr uint32_t kResults = 1;
constexpr uint32_t kAtTheLine = 2;

// A result view row as the comparison sees it: position and lap count; an at-the-line row: its
// lap number.
using Summary = std::map<uint32_t, std::pair<int64_t, int64_t>>;

class ResultViewKernelTest : public DataManagerKernelTest {
 protected:
  void SetUp() override {
    SSetup setup;
    setup.clients = {SClientOptions()};
    setup.bDecoderModule = true;
    setup.beforeStart = [this](CKernelThread& kernel) {
      SResultManagerSetup rm;
      rm.strDataFolder = m_folder.DataFolder();
      rm.strHostName = "rm-host";
      rm.viewFactory = &CreateDataViewService;
      ASSERT_NE(kernel.RegisterModule(CModuleDescriptor(CResultManager::kModuleId, CResultManager::kModuleName, 0, [this, rm] {
                  auto* p = new CCaptureResultManager(rm);
                  m_pResults = p;
                  return static_cast<CBaseModule*>(p);
                })),
                nullptr);
    };
    StartKernel(setup);
    ASSERT_TRUE(Client(0).WaitSubscribed());
    // No timer service runs here: the Result Manager is ticked as the server ticks it.
    m_ticker.Start(m_pKernel.get(), kOwnProcess, kOwnComputer);
  }
  void TearDown() override {
    m_ticker.Stop();
    DataManagerKernelTest::TearDown();
  }

  std::vector<uint8_t> Ask(uint16_t nId, std::function<void(CMessage&)> write) {
    Client(0).Ask(nId, std::move(write), ++m_nAsk);
    SSeen answer;
    EXPECT_TRUE(Client(0).WaitAnswer(m_nAsk, answer));
    return answer.payload;
  }
  void SetRun(uint32_t nRun, uint32_t nEvent, uint16_t nFlags) {
    Ask(MSG_RUN_MODIFIED, [=](CMessage& m) {
      CBaseRun run;
      run.SetName("Final");
      run.SetEventId(static_cast<int32_t>(nEvent));
      run.SetType(CBaseRun::kTypeRace);
      run.SetFlags(nFlags);
      m.WriteUInt(nRun);
      datatest::WriteForm(m, run);
    });
  }
  // A lap line, an event and a race with its riders, running.
  uint32_t MakeRace() {
    Client(0).Send(MSG_TIMELINE_ADDED, datatest::WriteFinishLine);
    EXPECT_TRUE(Client(0).WaitReceived(MSG_TIMELINE_ADDED));
    const std::vector<uint8_t> event = Ask(MSG_EVENT_ADDED, [](CMessage& m) {
      CBaseEvent e;
      e.SetName("Criterium");
      e.SetTrackId(0);
      m.WriteUInt(0);
      datatest::WriteForm(m, e);
    });
    const uint32_t nEvent = event.size() >= 4 ? Words(event).front() : 0;
    const std::vector<uint8_t> added = Ask(MSG_RUN_ADDED, [=](CMessage& m) {
      CBaseRun run;
      run.SetName("Final");
      run.SetEventId(static_cast<int32_t>(nEvent));
      run.SetType(CBaseRun::kTypeRace);
      m.WriteUInt(0);
      datatest::WriteForm(m, run);
    });
    const uint32_t nRun = added.size() >= 4 ? Words(added).front() : 0;
    Ask(MSG_RUN_SUBSCRIBE, [=](CMessage& m) { m.WriteInt(static_cast<int32_t>(nRun)); });
    Client(0).Send(MSG_COMPETITOR_ADDED, [=](CMessage& m) {
      m.WriteUInt(nRun).WriteUInt(kRiders);
      for (int i = 1; i <= kRiders; ++i) {
        CBaseCompetitor c;
        c.SetNumber(std::to_string(i));
        c.SetLastName("Rider " + std::to_string(i));
        c.SetCategory(-1);
        c.SetTransponderAt(0, Transponder(i));
        c.Serialize(m, false);
      }
    });
    EXPECT_TRUE(Client(0).WaitReceived(MSG_COMPETITOR_ADDED));
    Client(0).Send(MSG_RUN_RELEASE, [=](CMessage& m) { m.WriteInt(static_cast<int32_t>(nRun)); });
    SetRun(nRun, nEvent, CDMRunList::kFlagRunning);
    return nRun;
  }
  static uint32_t Transponder(int nRider) { return 5000u + static_cast<uint32_t>(nRider); }

  // The console (client 0) subscribes to the Result Manager and opens a view there.
  void SubscribeToResults() {
    Client(0).Do([](CDataTestClient& c) {
      auto p = std::make_unique<CMessage>(MSG_SUBSCRIBE, CModuleAddress(CResultManager::kModuleId, kOwnProcess, kOwnComputer));
      p->WriteUInt(1).WriteUInt(CResultManager::kProtocolVersion);
      c.KernelSendMessage(p.release());
    });
  }
  void Open(const char* pszName, uint32_t nHandle, uint32_t nRun) {
    Client(0).Do([=](CDataTestClient& c) {
      auto p = std::make_unique<CMessage>(MSG_VIEW_OPEN, CModuleAddress(CResultManager::kModuleId, kOwnProcess, kOwnComputer));
      p->WriteString(pszName).WriteUInt(nHandle);
      CParameters params;
      params.Set("UniqueID", nRun);
      params.Serialize(*p, false);
      c.KernelSendMessage(p.release());
    });
  }
  // Hands the view messages the console got since the last call to its readers.
  void Pump() {
    // Read in place, under the recorder's lock: the record grows with every message.
    Client(0).Seen().WaitUntil([&](const std::vector<SSeen>& items) {
      for (; m_nApplied < items.size(); ++m_nApplied) {
        const SSeen& s = items[m_nApplied];
        if (s.from.nModuleId != CResultManager::kModuleId || s.payload.size() < 4) continue;
        if (s.nId != MSG_VIEW_OPEN && (s.nId < MSG_VIEW_ROWS || s.nId > MSG_VIEW_ROWS_REMOVED)) continue;
        const uint32_t nHandle = s.payload[0] | s.payload[1] << 8 | s.payload[2] << 16 | uint32_t(s.payload[3]) << 24;
        m_readers[nHandle].Apply(s.nId, s.payload.data(), s.payload.size());
      }
      return true;
    });
  }
  size_t Column(uint32_t nHandle, const char* pszKey) {
    const auto& columns = m_readers[nHandle].Definition().columns;
    for (size_t i = 0; i < columns.size(); ++i)
      if (columns[i].m_sKey == pszKey) return i;
    ADD_FAILURE() << pszKey;
    return 0;
  }

  // What the table holds, read on the Result Manager's thread: its visible rows, the passing
  // ids and lap numbers of its last 30 lap rows, and its lap row count.
  struct STableView {
    Summary rows;
    std::vector<uint32_t> lastLaps;
    std::map<uint32_t, int64_t> lapNumbers;
    int nLaps = -1;
  };
  STableView TableOf(uint32_t nRun) {
    CCaptureResultManager& rm = *m_pResults.load();
    return rm.Run([&] {
      STableView t;
      CData* pData = rm.GetData();
      auto* pTable = pData ? dynamic_cast<CResultTable*>(pData->FindRun(static_cast<int32_t>(nRun))) : nullptr;
      if (!pTable || pTable->IsLoading()) return t;
      for (const auto& [nId, pRow] : pTable->GetRows())
        if (!pRow->GetCompetitor()->IsHidden())
          t.rows[static_cast<uint32_t>(nId)] = {pRow->GetPosition(0), static_cast<int64_t>(pRow->GetLapCount())};
      const auto& laps = pTable->GetAllLaps();
      t.nLaps = laps.GetCount();
      for (int i = std::max(0, laps.GetCount() - CAtTheLineView::kMaxRows); i < laps.GetCount(); ++i) {
        const CLapRow* pLap = laps.ElementAt(i);
        t.lastLaps.push_back(static_cast<uint32_t>(pLap->GetPassingId()));
        t.lapNumbers[static_cast<uint32_t>(pLap->GetPassingId())] = pLap->GetLapNumber();
      }
      return t;
    });
  }
  // Waits until the table holds every rider and that many lap rows, and the console's views
  // show it.
  bool ConsoleShowsTable(uint32_t nRun, int nLaps) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string strWhy;
    while (std::chrono::steady_clock::now() < deadline) {
      const STableView t = TableOf(nRun);
      Pump();
      strWhy.clear();
      if (t.nLaps != nLaps || t.rows.size() != static_cast<size_t>(kRiders)) {
        strWhy = "the table holds " + std::to_string(t.nLaps) + " laps, " + std::to_string(t.rows.size()) + " rows";
      } else if (!m_readers[kResults].IsDefined() || !m_readers[kAtTheLine].IsDefined()) {
        strWhy = "no definition";
      } else {
        Summary shown;
        const size_t nLapsColumn = Column(kResults, "lgHeader_Laps");
        for (const auto& [nKey, row] : m_readers[kResults].Rows())
          shown[nKey] = {row.nPosition, row.cells.at(nLapsColumn).nValue};
        const std::vector<uint32_t> order = resultviewtest::OrderOf(m_readers[kAtTheLine]);
        std::map<uint32_t, int64_t> lapNumbers;
        const size_t nLapColumn = Column(kAtTheLine, "lgHeader_Laps");
        for (const auto& [nKey, row] : m_readers[kAtTheLine].Rows()) lapNumbers[nKey] = row.cells.at(nLapColumn).nValue;
        if (shown != t.rows) strWhy = "the result view differs";
        else if (order != t.lastLaps || lapNumbers != t.lapNumbers) strWhy = "the at-the-line view differs";
        else return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ADD_FAILURE() << "after " << nLaps << " laps: " << strWhy;
    return false;
  }

  std::atomic<CCaptureResultManager*> m_pResults{nullptr};
  rmtest::CResultManagerTicker m_ticker;
  int64_t m_nAsk = 0;
  size_t m_nApplied = 0;
  std::map<uint32_t, viewtest::CViewReader> m_readers;
};

TEST_F(ResultViewKernelTest, AConsoleHoldsTheTablesRowsAfterEveryPassing) {
  const uint32_t nRun = MakeRace();
  ASSERT_NE(nRun, 0u);
  ASSERT_TRUE(m_pResults.load());
  // The Result Manager knows the run and its riders before the console asks for it.
  CCaptureResultManager& rm = *m_pResults.load();
  bool bKnown = false;
  for (int i = 0; i < 3000 && !bKnown; ++i) {
    bKnown = rm.Run([&] {
      CData* pData = rm.GetData();
      CBaseRun* pRun = pData ? pData->FindRun(static_cast<int32_t>(nRun)) : nullptr;
      return pRun != nullptr;
    });
    if (!bKnown) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(bKnown);
  SubscribeToResults();
  ASSERT_TRUE(Client(0).WaitReceived(MSG_SUBSCRIBE));
  Open("lgView_Results", kResults, nRun);
  Open("lgView_AtTheLine", kAtTheLine, nRun);
  ASSERT_TRUE(ConsoleShowsTable(nRun, 0));
  ASSERT_EQ(m_readers[kResults].Rows().size(), static_cast<size_t>(kRiders));

  // Two crossings of every rider, the second lap in the reverse order, one passing at a time.
  int nLaps = 0;
  for (int nLap = 0; nLap < 2; ++nLap) {
    for (int k = 0; k < kRiders; ++k) {
      const int nRider = nLap == 0 ? k + 1 : kRiders - k;
      const int64_t nTime = 3600 * kOneSecond + nLap * 90 * kOneSecond + k * 200000;
      PostAs(DecoderAddress(), MSG_DEC_PASSINGS, [&](CMessage& m) {
        m.WriteUInt(0xFFFFFFFF).WriteUInt(1);
        CBasePassing passing(0);
        passing.SetTransponder(static_cast<int32_t>(Transponder(nRider)));
        passing.SetTimelineId(1);
        passing.SetDecoderId(0x123456);
        passing.SetRtcTime(nTime);
        passing.SetTime(nTime);
        passing.Serialize(m, false);
      });
      ASSERT_TRUE(ConsoleShowsTable(nRun, ++nLaps)) << "rider " << nRider << " lap " << nLap;
    }
  }
  EXPECT_EQ(m_readers[kAtTheLine].Rows().size(), static_cast<size_t>(CAtTheLineView::kMaxRows));
}

}  // namespace
