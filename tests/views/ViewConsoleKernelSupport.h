#pragma once
// A console of the Result Manager on a real kernel: a module that subscribes to module 5 as a
// full client once it is announced, keeps its copy of every view it opened (by handle) and
// counts what module 5 sends it, and runs on its own thread the actions the test queues.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <future>
#include <thread>

#include "dataclient/DataKernelTestSupport.h"
#include "dataclient/DataTestSupport.h"
#include "model/BaseAnnouncementContainer.h"
#include "model/BaseCompetitorContainer.h"
#include "model/BaseRun.h"
#include "model/BaseTimeline.h"
#include "results/LapRow.h"
#include "results/ResultMessages.h"
#include "results/ResultManager.h"
#include "views/DataViewService.h"
#include "views/ViewConsoleProbe.h"
#include "views/ViewTestSupport.h"

namespace viewconsole {

using datakerneltest::CDataClientModule;
using datakerneltest::kCmdRun;
using datakerneltest::kCommander;

constexpr uint16_t kConsoleId = 0x31;

// The Data Manager with its lists in the node's data folder, the Result Manager with the view
// service, a data client of the Data Manager (0x41) and the view console (0x31), started.
class ViewConsoleKernelTest : public testing::Test {
 protected:
  void SetUp() override {
    // The Data Manager with its own lists in the node's data folder: they hold the containers.
    SDataManagerSetup dm;
    dm.strDataFolder = m_node.folder.DataFolder();
    dm.strHostName = m_node.own.strHostName;
    dm.isFatFileSystem = [](const std::string&) { return false; };
    ASSERT_NE(m_node.pKernel->RegisterModule(CModuleDescriptor(CDataManager::kModuleId, CDataManager::kModuleName, 0,
                                                               [dm] { return new CDataManager(dm); })),
              nullptr);
    SResultManagerSetup rm;
    rm.strDataFolder = m_node.folder.DataFolder();
    rm.strHostName = "rm-host";
    rm.viewFactory = &CreateDataViewService;
    ASSERT_NE(m_node.pKernel->RegisterModule(CModuleDescriptor(CResultManager::kModuleId, CResultManager::kModuleName,
                                                               0, [rm] { return new CResultManager(rm); })),
              nullptr);
    m_pClient = m_node.AddClient(0x41);
    auto pProbe = m_pConsole;
    ASSERT_NE(m_node.pKernel->RegisterModule(
                  CModuleDescriptor(kConsoleId, "View console", 0, [pProbe] { return new CViewConsole(pProbe, kCommander, kCmdRun); })),
              nullptr);
    m_node.pKernel->RequestStartAllModules();
    ASSERT_TRUE(m_pClient->WaitFor("cb:alldataloaded"));
    ASSERT_TRUE(m_pConsole->WaitSubscribed());
  }

  // Runs the function on the data client's thread and returns its result.
  template <class T>
  T OnClient(std::function<T(CData&)> fn) {
    auto pPromise = std::make_shared<std::promise<T>>();
    std::future<T> result = pPromise->get_future();
    m_node.Do(m_pClient, [fn, pPromise](CDataClientModule& m) { pPromise->set_value(fn(m.Data())); });
    EXPECT_EQ(result.wait_for(kPatience), std::future_status::ready);
    return result.get();
  }
  // A request of the console to module 5.
  void ConsoleSends(uint16_t nId, std::function<void(CMessage&)> write, int64_t nTag = 0) {
    m_pConsole->Queue([nId, write, nTag](CBaseModule& console, const CModuleAddress& server) {
      auto p = std::make_unique<CMessage>(nId, server);
      p->m_nInnerId = nTag;
      if (write) write(*p);
      console.KernelSendMessage(p.release());
    });
    Wake();
  }
  void Open(const std::string& strName, uint32_t nHandle, const CParameters& params) {
    ConsoleSends(MSG_VIEW_OPEN, [=](CMessage& m) {
      m.WriteString(strName).WriteUInt(nHandle);
      CParameters copy = params;
      copy.Serialize(m, false);
    });
  }
  void Wake() {
    auto pWake = std::make_unique<CMessage>(kCmdRun, CModuleAddress(kConsoleId, 0, 0));
    pWake->SetSource(CModuleAddress(kCommander, m_node.own.nProcessId, m_node.own.nComputerId));
    m_node.pKernel->Post(std::move(pWake));
  }

  // The id of the event or run of that name once the data client holds it; 0 when it never came.
  int32_t IdOf(const std::string& strName, bool bRun) {
    for (int i = 0; i < 3000; ++i) {
      const int32_t nId = OnClient<int32_t>([&](CData& d) -> int32_t {
        if (bRun) {
          for (const auto& r : d.GetRuns())
            if (r.second->GetName() == strName) return r.first;
        } else {
          for (const auto& e : d.GetEvents())
            if (e.second->GetName() == strName) return e.first;
        }
        return 0;
      });
      if (nId) return nId;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }
  // A finish line (timeline 1) on the default track 0, the event "Cup" on it and the race
  // "Final", made the current run with a start flag once it exists; configure sets more of the
  // run's record. The run's id; 0 when the data client never heard of the event or the run.
  int32_t AddRace(const std::function<void(CBaseRun&)>& configure = nullptr) {
    ConsoleSends(MSG_TIMELINE_ADDED, WriteFinishLine);
    ConsoleSends(MSG_EVENT_ADDED, [](CMessage& m) {
      auto p = datactest::Event(0, "Cup");
      p->SetTrackId(0);
      p->Serialize(m, false);
    });
    const int32_t nEvent = IdOf("Cup", false);
    if (!nEvent) return 0;
    auto run = [nEvent, configure](int32_t nId, uint16_t nFlags) {
      return [=](CMessage& m) {
        auto p = datactest::RunRecord(nId, "Final", nFlags);
        p->SetEventId(nEvent);
        p->SetType(CBaseRun::kTypeRace);
        p->SetMinimumLapTime(0);
        if (configure) configure(*p);
        p->Serialize(m, false);
      };
    };
    ConsoleSends(MSG_RUN_ADDED, run(0, 0));
    const int32_t nRun = IdOf("Final", true);
    if (nRun)
      ConsoleSends(MSG_RUN_MODIFIED, run(nRun, CBaseRun::kFlagAlways | CBaseRun::kFlagStartFlag | CBaseRun::kFlagCurrent |
                                                    CBaseRun::kFlagPassings));
    return nRun;
  }
  // A lap record of the console for the run, which the Data Manager stores as a passing.
  void SubmitLap(int32_t nRun, const CLapRecord& record) {
    ConsoleSends(MSG_RESULT_LAP, [=](CMessage& m) {
      CLapRecord r = record;
      m.WriteInt(nRun);
      r.WriteClient(m);
    });
  }
  // The green flag for every category.
  void GreenFlag(int32_t nRun, int64_t nTime) {
    CLapRecord flag;
    flag.nFlags = static_cast<uint32_t>(CLapRow::kKindFlag) << 2 | static_cast<uint32_t>(CLapRow::kFlagStateStarted) << 16;
    flag.nPassingTime = nTime;
    SubmitLap(nRun, flag);
  }
  // A manual passing of the transponder at the finish line.
  void ManualPassing(int32_t nRun, uint32_t nTransponder, int64_t nTime) {
    CLapRecord manual;
    manual.nFlags = static_cast<uint32_t>(CLapRow::kKindManual) << 2;
    manual.nPassingTime = nTime;
    manual.nTimelineId = 1;
    manual.nTransponder = nTransponder;
    SubmitLap(nRun, manual);
  }
  // Polls the condition until it holds; false when it never did.
  static bool WaitUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  // Waits until the console's view shows what the data client holds and the data client's side
  // passes the check (the change has reached it).
  bool ViewMatches(uint32_t nHandle, const RowSummary& rowFn, std::function<Summary(CData&)> clientFn,
                   const std::function<bool(const Summary&)>& reached) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    Summary client, view;
    while (std::chrono::steady_clock::now() < deadline) {
      client = OnClient<Summary>(clientFn);
      view = m_pConsole->Rows(nHandle, rowFn);
      if (reached(client) && client == view && m_pConsole->IsDefined(nHandle)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "view " << nHandle << (m_pConsole->IsDefined(nHandle) ? "" : " (no definition)") << " shows " << Text(view) << ", the data client holds " << Text(client);
    return false;
  }
  static std::string Text(const Summary& s) {
    std::string out;
    for (const auto& [k, v] : s) out += std::to_string(k) + "=" + v + "; ";
    return out;
  }

  // Makes the data client follow an event's or run's containers; it outlives the node.
  struct CFollower : CCompetitorsObserver, CAnnouncementsObserver {};
  std::shared_ptr<CFollower> m_pFollower = std::make_shared<CFollower>();
  datakerneltest::SNode m_node{0x00000A0000000031, 4711};
  std::shared_ptr<datakerneltest::CClientProbe> m_pClient;
  std::shared_ptr<CConsoleProbe> m_pConsole = std::make_shared<CConsoleProbe>();
};

// Whether a summary holds the text somewhere: the change has reached it.
inline std::function<bool(const Summary&)> Has(const std::string& strText) {
  return [strText](const Summary& s) {
    for (const auto& entry : s)
      if (entry.second.find(strText) != std::string::npos) return true;
    return false;
  };
}

inline std::string CellText(const SRow& row, size_t nCell) { return nCell < row.cells.size() ? row.cells[nCell].strText : "?"; }

}  // namespace viewconsole
