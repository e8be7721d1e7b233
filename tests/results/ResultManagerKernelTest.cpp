// The Result Manager on a real kernel beside the real Data Manager (its lists kept in memory),
// with test modules as consoles: what a console reads and hears through module 5 is what the
// Data Manager holds, also for changes made through module 5 itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "dataclient/DataKernelTestSupport.h"
#include "datamanager/DataManagerTestSupport.h"
#include "model/BaseAnnouncement.h"
#include "model/BaseCategory.h"
#include "model/BaseChampionship.h"
#include "model/BaseCompetitor.h"
#include "model/BaseMergeRow.h"
#include "model/BaseTxTranslation.h"
#include "model/BaseEvent.h"
#include "model/BaseTimeline.h"
#include "results/LapRow.h"
#include "results/ResultManager.h"

namespace {

using datatest::kCmdRun;
using datatest::kCommander;
using datatest::kOwnComputer;
using datatest::kOwnProcess;
using kerneltest::CGate;
using kerneltest::CRecorder;
using kerneltest::SSeen;

constexpr uint16_t kFirstConsole = 0x31;
// What a console records when module 5 is announced (inner id: started or not).
constexpr uint16_t kAnnounced = 0xFFFF;

// A console of the Result Manager: it subscribes with its flag when module 5 is announced,
// records everything module 5 sends it, and runs the test's actions on its own thread.
class CConsole;
class CConsoleHandle {
 public:
  using Action = std::function<void(CConsole&)>;
  CConsoleHandle(uint16_t nModuleId, uint32_t nFull, CKernelThread* pKernel,
                 CModuleAddress commander = CModuleAddress(kCommander, kOwnProcess, kOwnComputer))
      : m_nModuleId(nModuleId), m_nFull(nFull), m_pKernel(pKernel), m_commander(commander) {}

  void Do(Action action) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_actions.push_back(std::move(action));
    }
    auto pWake = std::make_unique<CMessage>(kCmdRun, CModuleAddress(m_nModuleId, 0, 0));
    pWake->SetSource(m_commander);
    m_pKernel->Post(std::move(pWake));
  }
  inline void Send(uint16_t nId, std::function<void(CMessage&)> write = nullptr, int64_t nInnerId = 0);
  std::deque<Action> TakeActions() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::deque<Action> actions;
    actions.swap(m_actions);
    return actions;
  }
  // Waits for a message with that id (and inner id, unless -1) from module 5.
  bool WaitFor(uint16_t nId, int64_t nInnerId = -1, size_t nCount = 1) {
    return m_seen.WaitUntil([&](const std::vector<SSeen>& items) {
      size_t n = 0;
      for (const SSeen& s : items) n += s.nId == nId && (nInnerId == -1 || s.nInnerId == nInnerId);
      return n >= nCount;
    });
  }
  std::vector<SSeen> Received(uint16_t nId) { return m_seen.ItemsWithId(nId); }
  size_t Count(uint16_t nId) { return m_seen.Count(nId); }

  const uint16_t m_nModuleId;
  const uint32_t m_nFull;
  CRecorder m_seen;

 private:
  CKernelThread* m_pKernel;
  CModuleAddress m_commander;
  std::mutex m_mutex;
  std::deque<Action> m_actions;
};

class CConsole : public CBaseModule {
 public:
  explicit CConsole(std::shared_ptr<CConsoleHandle> pHandle) : m_pHandle(std::move(pHandle)) {}

  std::unique_ptr<CMessage> HandleMessage(CMessage& message) override {
    if (message.m_nId == kCmdRun && message.m_From.nModuleId == kCommander) {
      for (CConsoleHandle::Action& action : m_pHandle->TakeActions()) action(*this);
    } else if (message.m_From.nModuleId == CResultManager::kModuleId) {
      m_pHandle->m_seen.Add(SSeen::Of(message));
    }
    return nullptr;
  }
  void SendToClients(const CMessage&, uint32_t) override {}
  void OnModuleAnnounced(uint16_t nModuleId, uint32_t nProcessId, int64_t nComputerId, uint32_t nActive) override {
    if (nModuleId != CResultManager::kModuleId) return;
    // Requests go to the Result Manager announced, on this or a linked server.
    if (nActive) m_server = CModuleAddress(nModuleId, nProcessId, nComputerId);
    SSeen seen;
    seen.nId = kAnnounced;
    seen.nInnerId = nActive;
    m_pHandle->m_seen.Add(seen);
    if (!nActive || m_bSubscribed) return;
    m_bSubscribed = true;
    const uint32_t nFull = m_pHandle->m_nFull;
    Send(MSG_SUBSCRIBE, [nFull](CMessage& m) { m.WriteUInt(nFull).WriteUInt(CResultManager::kProtocolVersion); }, 0);
  }
  void Send(uint16_t nId, const std::function<void(CMessage&)>& write, int64_t nInnerId) {
    auto p = std::make_unique<CMessage>(nId, m_server);
    p->m_nInnerId = nInnerId;
    if (write) write(*p);
    KernelSendMessage(p.release());
  }

 private:
  std::shared_ptr<CConsoleHandle> m_pHandle;
  CModuleAddress m_server = CModuleAddress(CResultManager::kModuleId, 0, 0);
  bool m_bSubscribed = false;
};

void CConsoleHandle::Send(uint16_t nId, std::function<void(CMessage&)> write, int64_t nInnerId) {
  Do([=](CConsole& c) { c.Send(nId, write, nInnerId); });
}

class ResultManagerKernelTest : public datatest::DataManagerKernelTest {
 protected:
  // The Data Manager with its lists in memory, one client of its own (to change data beside
  // module 5), the Result Manager and consoles of it with the given flags.
  void Start(const std::vector<uint32_t>& consoleFlags, bool bMemoryLists = true) {
    SSetup setup;
    setup.clients = {datatest::SClientOptions()};
    if (bMemoryLists) setup.lists = datakerneltest::MemoryLists(m_pStore);
    setup.beforeStart = [this, consoleFlags](CKernelThread& kernel) {
      SResultManagerSetup rm;
      rm.strDataFolder = m_folder.DataFolder();
      rm.strHostName = "rm-host";
      ASSERT_NE(kernel.RegisterModule(CModuleDescriptor(CResultManager::kModuleId, CResultManager::kModuleName, 0,
                                                        [rm] { return new CResultManager(rm); })),
                nullptr);
      for (size_t i = 0; i < consoleFlags.size(); ++i) {
        auto pHandle = std::make_shared<CConsoleHandle>(static_cast<uint16_t>(kFirstConsole + i), consoleFlags[i], &kernel);
        m_consoles.push_back(pHandle);
        ASSERT_NE(kernel.RegisterModule(CModuleDescriptor(pHandle->m_nModuleId, "Console " + std::to_string(i), 0,
                                                          [pHandle] { return new CConsole(pHandle); })),
                  nullptr);
      }
    };
    StartKernel(setup);
    ASSERT_TRUE(Client(0).WaitSubscribed());
    // Each console has been told the data is ready (the notice after the snapshot, or its
    // own answer when it came later).
    for (auto& pConsole : m_consoles) ASSERT_TRUE(pConsole->WaitFor(MSG_SUBSCRIBE));
  }
  CConsoleHandle& Console(size_t i) { return *m_consoles.at(i); }

  // The snapshot a console reads from module 5, and the one the Data Manager's own client
  // reads from module 4, at the same moment of the data.
  std::vector<uint8_t> SnapshotOfModule5(size_t nConsole, int64_t nInnerId) {
    Console(nConsole).Send(MSG_ALL_DATA, nullptr, nInnerId);
    EXPECT_TRUE(Console(nConsole).WaitFor(MSG_ALL_DATA, nInnerId));
    for (const SSeen& s : Console(nConsole).Received(MSG_ALL_DATA))
      if (s.nInnerId == nInnerId) return s.payload;
    return {};
  }
  std::vector<uint8_t> SnapshotOfModule4(int64_t nInnerId) {
    Client(0).Ask(MSG_ALL_DATA, nullptr, nInnerId);
    SSeen answer;
    EXPECT_TRUE(Client(0).WaitAnswer(nInnerId, answer));
    return answer.payload;
  }

  std::shared_ptr<datakerneltest::SMemoryStore> m_pStore = std::make_shared<datakerneltest::SMemoryStore>();
  std::vector<std::shared_ptr<CConsoleHandle>> m_consoles;
};

// A seeded series of additions and changes of every kind, half of them sent to the Data
// Manager directly and half through module 5. Each is waited for at the full console, whose
// relay carries the request's tag; then both snapshots are read.
TEST_F(ResultManagerKernelTest, AfterASeriesOfChangesModule5sSnapshotEqualsModule4s) {
  Start({1, 0});
  std::mt19937 random(20261213);
  int32_t nTracks = 0, nEvents = 0, nRuns = 0, nMerges = 0, nChampionships = 0;
  for (int64_t nTag = 1; nTag <= 60; ++nTag) {
    uint16_t nId = 0;
    std::function<void(CMessage&)> write;
    const std::string strName = "name" + std::to_string(random() % 1000);
    switch (random() % 7) {
      case 0:
        nId = nTracks && random() % 2 ? MSG_TRACK_MODIFIED : MSG_TRACK_ADDED;
        write = [=](CMessage& m) {
          auto p = datactest::Track(nId == MSG_TRACK_ADDED ? 0 : 1 + static_cast<int32_t>(nTag % nTracks), strName);
          p->SetLength(static_cast<double>(nTag));
          p->Serialize(m, false);
        };
        nTracks += nId == MSG_TRACK_ADDED;
        break;
      case 1:
        nId = nEvents && random() % 2 ? MSG_EVENT_MODIFIED : MSG_EVENT_ADDED;
        write = [=](CMessage& m) {
          const uint32_t nEvent = nId == MSG_EVENT_ADDED ? 0 : 1 + static_cast<uint32_t>(nTag % nEvents);
          datactest::Event(static_cast<int32_t>(0x80000000u | nEvent), strName)->Serialize(m, false);
        };
        nEvents += nId == MSG_EVENT_ADDED;
        break;
      case 2:
        nId = nRuns && random() % 2 ? MSG_RUN_MODIFIED : MSG_RUN_ADDED;
        write = [=](CMessage& m) {
          const int32_t nRun = nId == MSG_RUN_ADDED ? 0 : 1 + static_cast<int32_t>(nTag % nRuns);
          auto p = datactest::RunRecord(0x40000000 | nRun, strName, 0x0010);
          p->GetParameters().Set("ClassifiedText", strName);
          p->Serialize(m, false);
        };
        nRuns += nId == MSG_RUN_ADDED;
        break;
      case 3:
        nId = nMerges && random() % 2 ? MSG_MERGE_MODIFIED : MSG_MERGE_ADDED;
        write = [=](CMessage& m) {
          const int32_t nMerge = nId == MSG_MERGE_ADDED ? 0 : 1 + static_cast<int32_t>(nTag % nMerges);
          datactest::Merge(0x20000000 | nMerge, strName)->Serialize(m, false);
        };
        nMerges += nId == MSG_MERGE_ADDED;
        break;
      case 4:
        // A new transponder each time: an addition for a held one is told as a change.
        nId = MSG_TX_TRANSLATION_ADDED;
        write = [=](CMessage& m) { m.WriteInt(static_cast<int32_t>(5000 + nTag)).WriteString(strName); };
        break;
      case 5:
        nId = nChampionships && random() % 2 ? MSG_CHAMPIONSHIP_MODIFIED : MSG_CHAMPIONSHIP_ADDED;
        write = [=](CMessage& m) {
          m.WriteInt(nId == MSG_CHAMPIONSHIP_ADDED ? 0 : 1 + static_cast<int32_t>(nTag % nChampionships));
          m.WriteString("").WriteString(strName).WriteString("");
        };
        nChampionships += nId == MSG_CHAMPIONSHIP_ADDED;
        break;
      default:
        nId = MSG_OPTION_MODIFIED;
        write = [=](CMessage& m) { m.WriteString("key" + std::to_string(nTag % 5)).WriteString(strName); };
        break;
    }
    if (nTag % 2)
      Client(0).Send(nId, write, nTag);
    else
      Console(0).Send(nId, write, nTag);
    ASSERT_TRUE(Console(0).WaitFor(nId, nTag)) << nTag;
  }
  const std::vector<uint8_t> module4 = SnapshotOfModule4(1001);
  ASSERT_FALSE(module4.empty());
  EXPECT_EQ(SnapshotOfModule5(0, 1002), module4);

  // The basic console's snapshot reads as one without translations and championships.
  datactest::SClient basic;
  basic.Bind();
  const std::vector<uint8_t> bytes = SnapshotOfModule5(1, 1003);
  basic.Deliver(datactest::kLocal, MSG_ALL_DATA, [&](CMessage& m) { m.WriteBytes(bytes.data(), static_cast<uint32_t>(bytes.size())); });
  ASSERT_TRUE(basic.data.IsLoaded());
  EXPECT_EQ(basic.data.GetRuns().GetCount(), nRuns);
  EXPECT_EQ(basic.data.GetTracks().GetCount(), nTracks);
  EXPECT_EQ(basic.data.GetTxTranslations().GetCount(), 0);
  EXPECT_EQ(basic.data.GetChampionships().GetCount(), 0);
  // Basic consoles heard the object relays, but none of the translations or settings.
  EXPECT_EQ(Console(1).Count(MSG_TX_TRANSLATION_ADDED) + Console(1).Count(MSG_OPTION_MODIFIED), 0u);
}

TEST_F(ResultManagerKernelTest, AfterAConsoleUnsubscribesTheOthersStillHearEveryChange) {
  Start({1, 1});
  Console(0).Send(MSG_UNSUBSCRIBE);
  // Its requests are not served any more; the drop also shows the leave was handled.
  Console(0).Send(MSG_ALL_DATA, nullptr, 77);
  ASSERT_TRUE(WaitLog(CResultManager::kRequestLabel));
  // Module 5 stays subscribed at module 4: its copy still follows, and the other console hears.
  for (int64_t nTag = 11; nTag <= 12; ++nTag) {
    Client(0).Send(MSG_TRACK_ADDED, [](CMessage& m) { datactest::Track(0, "Oval")->Serialize(m, false); }, nTag);
    ASSERT_TRUE(Console(1).WaitFor(MSG_TRACK_ADDED, nTag));
  }
  EXPECT_EQ(Console(0).Count(MSG_TRACK_ADDED), 0u);
  EXPECT_EQ(Console(0).Count(MSG_UNSUBSCRIBE), 0u);
  EXPECT_EQ(Console(0).Count(MSG_ALL_DATA), 0u);
}

// A console on a linked server is served like a local one, and when its link closes its
// server announces it gone and the Result Manager forgets it.
TEST(ResultManagerLinkedKernels, AConsoleOnALinkedServerIsServedUntilItsLinkCloses) {
  datakerneltest::SNode server(0x00000B0000000002, 200);
  server.AddDataManager(std::make_shared<datakerneltest::SMemoryStore>());
  SResultManagerSetup rm;
  rm.strDataFolder = server.folder.DataFolder();
  rm.strHostName = "rm-host";
  // Read by the test only for the polls below, while the module is idle between messages.
  std::atomic<CResultManager*> pManager{nullptr};
  ASSERT_NE(server.pKernel->RegisterModule(CModuleDescriptor(CResultManager::kModuleId, CResultManager::kModuleName, 0,
                                                             [rm, &pManager] {
                                                               auto* p = new CResultManager(rm);
                                                               pManager = p;
                                                               return p;
                                                             })),
            nullptr);
  auto pLocal = server.AddClient(0x41);
  server.pKernel->RequestStartAllModules();

  datakerneltest::SNode remote(0x00000A0000000001, 100);
  auto pConsole = std::make_shared<CConsoleHandle>(
      kFirstConsole, 1, remote.pKernel, CModuleAddress(kCommander, remote.own.nProcessId, remote.own.nComputerId));
  ASSERT_NE(remote.pKernel->RegisterModule(CModuleDescriptor(kFirstConsole, "Console", 0,
                                                             [pConsole] { return new CConsole(pConsole); })),
            nullptr);
  remote.pKernel->RequestStartAllModules();
  ASSERT_NE(server.Port(), 0);
  remote.pKernel->RequestOpenConnection(0x0100007F, server.Port());
  ASSERT_TRUE(pConsole->WaitFor(MSG_SUBSCRIBE));
  pConsole->Send(MSG_ALL_DATA, nullptr, 500);
  ASSERT_TRUE(pConsole->WaitFor(MSG_ALL_DATA, 500));
  // A change made on the server reaches the console over the link with its tag.
  ASSERT_TRUE(pLocal->WaitFor("cb:alldataloaded"));
  server.Do(pLocal, [](datakerneltest::CDataClientModule& m) {
    m.Data().NewTrack()->SetName("Oval");
    m.Data().SendChanges(600);
  });
  ASSERT_TRUE(pConsole->WaitFor(MSG_TRACK_ADDED, 600));
  ASSERT_NE(pManager.load(), nullptr);
  EXPECT_EQ(pManager.load()->GetFullClients()->CountClients(), 1);

  remote.pKernel->RequestCloseAllConnections();
  bool bGone = false;
  for (int i = 0; i < 500 && !bGone; ++i) {
    bGone = pManager.load()->GetFullClients()->CountClients() == 0;
    if (!bGone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(bGone);
}

// --- a slow Data Manager ---------------------------------------------------------------------

constexpr int32_t kSlowEvent = static_cast<int32_t>(0x80000001u);
constexpr int32_t kSlowRun = 0x40000001;
constexpr int32_t kSlowMerge = 0x20000001;

// An owner of containers that module 5 loads by a waited request.
struct SLoadKind {
  const char* pszName;
  uint16_t nLoad;
  uint16_t nRelease;
  int32_t nOwner;
  uint16_t nFirstRelay;  // what tells of the first part: competitors, or a merge's rows
  bool bAnnouncements;   // runs and merges have them, events not
};
const SLoadKind kLoadKinds[] = {
    {"event", MSG_EVENT_SUBSCRIBE, MSG_EVENT_RELEASE, kSlowEvent, MSG_COMPETITOR_ADDED, false},
    {"run", MSG_RUN_SUBSCRIBE, MSG_RUN_RELEASE, kSlowRun, MSG_COMPETITOR_ADDED, true},
    {"merge", MSG_MERGE_SUBSCRIBE, MSG_MERGE_RELEASE, kSlowMerge, MSG_MERGE_ROWS_ADDED, true},
};

std::vector<uint8_t> Bytes(const CZBBuffer& b) { return std::vector<uint8_t>(b.GetData(), b.GetData() + b.GetLength()); }

// The first part, u32 count and the objects: one stale competitor (or row), or the current ones.
void WriteFirstPart(CZBBuffer& b, const SLoadKind& kind, bool bCurrent) {
  const std::vector<std::string> names = bCurrent ? std::vector<std::string>{"Ahrens", "Brandt", "Cordes"}
                                                  : std::vector<std::string>{"Stale"};
  b.WriteUInt(static_cast<uint32_t>(names.size()));
  for (size_t i = 0; i < names.size(); ++i) {
    if (kind.nFirstRelay == MSG_MERGE_ROWS_ADDED) {
      CBaseMergeRow row;
      row.SetRowId(static_cast<int32_t>(1 + i));
      row.SetNumber(names[i]);
      row.Serialize(b, false);
    } else {
      CBaseCompetitor competitor;
      competitor.SetId(static_cast<int32_t>(101 + i));
      competitor.SetLastName(names[i]);
      competitor.Serialize(b, false);
    }
  }
}
void WriteAnnouncement(CZBBuffer& b) {
  CBaseAnnouncement announcement;
  announcement.SetId(5);
  announcement.Serialize(b, false);
}
void WriteCategory(CZBBuffer& b) {
  CBaseCategory category;
  category.SetId(7);
  category.SetName("Elite");
  category.Serialize(b, false);
}
// What a load's answer holds: the owner id, the first part, the announcements (runs and
// merges) and the categories; the stale answer has no announcement and no category.
void WriteContent(CZBBuffer& b, const SLoadKind& kind, bool bCurrent) {
  b.WriteInt(kind.nOwner);
  WriteFirstPart(b, kind, bCurrent);
  if (kind.bAnnouncements) {
    b.WriteUInt(bCurrent ? 1 : 0);
    if (bCurrent) WriteAnnouncement(b);
  }
  b.WriteUInt(bCurrent ? 1 : 0);
  if (bCurrent) WriteCategory(b);
}

// Module 4's stand-in: it serves the hello and a snapshot with an event, a run of it and a
// merge, and answers every load of the kind with the current content; when it is slow, the
// first one only once the test opens the gate, by when module 5 has given up waiting for it,
// and with stale content.
class CSlowDataManager : public CBaseModule {
 public:
  CSlowDataManager(const SLoadKind& kind, bool bSlow, std::shared_ptr<CRecorder> pSeen, std::shared_ptr<CGate> pGate)
      : m_kind(kind), m_bSlow(bSlow), m_pSeen(std::move(pSeen)), m_pGate(std::move(pGate)) {}

  std::unique_ptr<CMessage> HandleMessage(CMessage& request) override {
    m_pSeen->Add(SSeen::Of(request));
    std::unique_ptr<CMessage> pAnswer;
    if (request.m_nId == MSG_SUBSCRIBE) {
      pAnswer = std::make_unique<CMessage>(MSG_SUBSCRIBE, request);
      pAnswer->WriteString("slow-dm");
    } else if (request.m_nId == MSG_ALL_DATA) {
      datactest::SSnapshot snapshot;
      snapshot.events = {datactest::Event(kSlowEvent, "Six days")};
      auto pRun = datactest::RunRecord(kSlowRun, "Madison");
      pRun->SetEventId(kSlowEvent);
      snapshot.runs = {std::move(pRun)};
      snapshot.merges = {datactest::Merge(kSlowMerge, "Omnium")};
      pAnswer = std::make_unique<CMessage>(MSG_ALL_DATA, request);
      datactest::WriteSnapshot(*pAnswer, snapshot);
    } else if (request.m_nId == m_kind.nLoad) {
      const bool bLate = m_bSlow && m_nLoads++ == 0;
      if (bLate) m_pGate->Pass();
      pAnswer = std::make_unique<CMessage>(m_kind.nLoad, request);
      WriteContent(*pAnswer, m_kind, !bLate);
    }
    return pAnswer;
  }
  void SendToClients(const CMessage&, uint32_t) override {}

 private:
  const SLoadKind m_kind;
  const bool m_bSlow;
  std::shared_ptr<CRecorder> m_pSeen;
  std::shared_ptr<CGate> m_pGate;
  int m_nLoads = 0;
};

// Module 5 with what it logs kept for the test.
class CLoggedResultManager : public CResultManager {
 public:
  CLoggedResultManager(SResultManagerSetup setup, std::shared_ptr<CRecorder> pLogs)
      : CResultManager(std::move(setup)), m_pLogs(std::move(pLogs)) {}
  void Log(const std::string& strLabel, const std::string& strText, uint8_t nPriority, uint32_t nFlags) override {
    SSeen seen;
    seen.strLabel = strLabel;
    m_pLogs->Add(seen);
    CResultManager::Log(strLabel, strText, nPriority, nFlags);
  }

 private:
  std::shared_ptr<CRecorder> m_pLogs;
};

// A real kernel with the stand-in of module 4 for loads of one kind, module 5 (with a short
// "replytimeout" beside a slow stand-in) and two full consoles, started.
struct SStandInNode {
  SStandInNode(const SLoadKind& kind, bool bSlow) {
    if (bSlow) {
      std::filesystem::create_directories(node.folder.Path() / "Config");
      std::ofstream(node.folder.Path() / "Config" / "Module0005.xml")
          << "<?xml version=\"1.0\"?>\r\n<settings>\r\n<replytimeout>500</replytimeout>\r\n</settings>\r\n";
    }
    auto pSeen = pDataManagerSeen;
    auto pGateOf = pGate;
    EXPECT_NE(node.pKernel->RegisterModule(CModuleDescriptor(4, "Slow Data Manager", 0, [kind, bSlow, pSeen, pGateOf] {
                return new CSlowDataManager(kind, bSlow, pSeen, pGateOf);
              })),
              nullptr);
    SResultManagerSetup rm;
    rm.strDataFolder = node.folder.DataFolder();
    rm.strHostName = "rm-host";
    auto pLogsOf = pLogs;
    EXPECT_NE(node.pKernel->RegisterModule(CModuleDescriptor(CResultManager::kModuleId, CResultManager::kModuleName, 0,
                                                             [rm, pLogsOf] { return new CLoggedResultManager(rm, pLogsOf); })),
              nullptr);
    const CModuleAddress commander(kCommander, node.own.nProcessId, node.own.nComputerId);
    for (uint16_t i = 0; i < 2; ++i) {
      auto pConsole =
          std::make_shared<CConsoleHandle>(static_cast<uint16_t>(kFirstConsole + i), 1, node.pKernel, commander);
      EXPECT_NE(node.pKernel->RegisterModule(CModuleDescriptor(pConsole->m_nModuleId, "Console", 0,
                                                               [pConsole] { return new CConsole(pConsole); })),
                nullptr);
      consoles.push_back(pConsole);
    }
    node.pKernel->RequestStartAllModules();
  }
  // Each console subscribed; the first one holds the snapshot (a console may have subscribed
  // before module 5 read it: asked until it holds it).
  bool WaitReady() {
    for (auto& pConsole : consoles)
      if (!pConsole->WaitFor(MSG_SUBSCRIBE)) return false;
    for (int64_t nAsk = 1; nAsk <= 200; ++nAsk) {
      consoles[0]->Send(MSG_ALL_DATA, nullptr, nAsk);
      if (!consoles[0]->WaitFor(MSG_ALL_DATA, nAsk)) return false;
      for (const SSeen& s : consoles[0]->Received(MSG_ALL_DATA)) {
        if (s.nInnerId != nAsk) continue;
        datactest::SClient reader;
        reader.Bind();
        reader.Deliver(datactest::kLocal, MSG_ALL_DATA,
                       [&](CMessage& m) { m.WriteBytes(s.payload.data(), static_cast<uint32_t>(s.payload.size())); });
        if (reader.data.FindMerge(kSlowMerge)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // The last console leaving releases the owner at the Data Manager, the first one not.
  void CheckTheLastReleaseReachesTheDataManager(const SLoadKind& kind) {
    auto Owner = [&kind](CMessage& m) { m.WriteInt(kind.nOwner); };
    const size_t nReleases = pDataManagerSeen->Count(kind.nRelease);
    consoles[0]->Send(kind.nRelease, Owner);
    consoles[0]->Send(MSG_ALL_DATA, nullptr, 1001);
    ASSERT_TRUE(consoles[0]->WaitFor(MSG_ALL_DATA, 1001));
    EXPECT_EQ(pDataManagerSeen->Count(kind.nRelease), nReleases);
    consoles[1]->Send(kind.nRelease, Owner);
    EXPECT_TRUE(pDataManagerSeen->WaitForId(kind.nRelease, nReleases + 1));
  }

  datakerneltest::SNode node{0x00000C0000000003, 300};
  std::shared_ptr<CRecorder> pDataManagerSeen = std::make_shared<CRecorder>();
  std::shared_ptr<CGate> pGate = std::make_shared<CGate>();
  std::shared_ptr<CRecorder> pLogs = std::make_shared<CRecorder>();
  std::vector<std::shared_ptr<CConsoleHandle>> consoles;
};

// The first console's subscription loads the containers and its reply holds them; a second
// console's reply holds them without another load; the last one leaving releases them.
TEST(ResultManagerStandIn, TheFirstSubscriberReadsTheContainersInItsReplyAndASecondDoesNotReload) {
  for (const SLoadKind& kind : kLoadKinds) {
    SCOPED_TRACE(kind.pszName);
    SStandInNode s(kind, false);
    ASSERT_TRUE(s.WaitReady());
    auto Owner = [&kind](CMessage& m) { m.WriteInt(kind.nOwner); };
    CZBBuffer content;
    WriteContent(content, kind, true);
    for (size_t i = 0; i < 2; ++i) {
      s.consoles[i]->Send(kind.nLoad, Owner);
      ASSERT_TRUE(s.consoles[i]->WaitFor(kind.nLoad));
      EXPECT_EQ(s.consoles[i]->Received(kind.nLoad)[0].payload, Bytes(content)) << i;
    }
    EXPECT_EQ(s.pDataManagerSeen->Count(kind.nLoad), 1u);
    s.CheckTheLastReleaseReachesTheDataManager(kind);
  }
}

// A load that the Data Manager answers too late, for an event, a run and a merge: module 5
// releases it there and answers the console with empty containers; the late answer is dropped,
// not read; the next tick loads again and the console hears the whole content as additions,
// carrying no tag. A second console then reads it in its reply without another load, and the
// last one leaving releases it.
TEST(ResultManagerStandIn, ALoadAnsweredTooLateIsReleasedIgnoredAndTriedAgain) {
  for (const SLoadKind& kind : kLoadKinds) {
    SCOPED_TRACE(kind.pszName);
    SStandInNode s(kind, true);
    ASSERT_TRUE(s.WaitReady());
    auto& consoles = s.consoles;
    auto& pDataManagerSeen = s.pDataManagerSeen;
    auto& pLogs = s.pLogs;
    auto Owner = [&kind](CMessage& m) { m.WriteInt(kind.nOwner); };

    // Given up after the short wait: released at the Data Manager, the console answered empty.
    consoles[0]->Send(kind.nLoad, Owner);
    ASSERT_TRUE(consoles[0]->WaitFor(kind.nLoad));
    CZBBuffer empty;
    empty.WriteInt(kind.nOwner).WriteUInt(0).WriteUInt(0);
    if (kind.bAnnouncements) empty.WriteUInt(0);
    EXPECT_EQ(consoles[0]->Received(kind.nLoad)[0].payload, Bytes(empty));
    EXPECT_GE(pLogs->CountLabel("replytimeout"), 1u);
    s.pGate->Open();
    ASSERT_TRUE(pDataManagerSeen->WaitForId(kind.nRelease));

    // The late answer is dropped; the load at the next tick brings the current content: the
    // first part as one relay, then each announcement and category.
    ASSERT_TRUE(consoles[0]->WaitFor(MSG_CATEGORY_ADDED));
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> expected;
    CZBBuffer first;
    first.WriteInt(kind.nOwner);
    WriteFirstPart(first, kind, true);
    expected.emplace_back(kind.nFirstRelay, Bytes(first));
    if (kind.bAnnouncements) {
      CZBBuffer announcement;
      announcement.WriteInt(kind.nOwner);
      WriteAnnouncement(announcement);
      expected.emplace_back(MSG_ANNOUNCEMENT_ADDED, Bytes(announcement));
    }
    CZBBuffer category;
    category.WriteInt(kind.nOwner);
    WriteCategory(category);
    expected.emplace_back(MSG_CATEGORY_ADDED, Bytes(category));
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> relayed;
    for (const SSeen& s : consoles[0]->m_seen.Items()) {
      if (s.nId != kind.nFirstRelay && s.nId != MSG_ANNOUNCEMENT_ADDED && s.nId != MSG_CATEGORY_ADDED) continue;
      EXPECT_EQ(s.nInnerId, 0);
      relayed.emplace_back(s.nId, s.payload);
    }
    EXPECT_EQ(relayed, expected);
    EXPECT_TRUE(pLogs->WaitUntil([](const std::vector<SSeen>& items) {
      return std::any_of(items.begin(), items.end(),
                         [](const SSeen& s) { return s.strLabel == CResultManager::kRequestLabel; });
    }));
    // Every load asks with an inner id of its own, so no answer is taken for another's.
    const std::vector<SSeen> loads = pDataManagerSeen->ItemsWithId(kind.nLoad);
    ASSERT_GE(loads.size(), 2u);
    EXPECT_NE(loads[0].nInnerId, loads[1].nInnerId);

    // The second console reads the content in its reply, and nothing is loaded again.
    consoles[1]->Send(kind.nLoad, Owner);
    ASSERT_TRUE(consoles[1]->WaitFor(kind.nLoad));
    CZBBuffer reply;
    WriteContent(reply, kind, true);
    EXPECT_EQ(consoles[1]->Received(kind.nLoad)[0].payload, Bytes(reply));
    EXPECT_EQ(pDataManagerSeen->Count(kind.nLoad), loads.size());

    s.CheckTheLastReleaseReachesTheDataManager(kind);
  }
}

// A console follows a run's rows through module 5, beside the real Data Manager: it gets the
// run's laps, submits a start flag and a manual passing for a rider, and hears each back as a
// lap once the Data Manager has stored it and sent it to module 5.
TEST_F(ResultManagerKernelTest, AConsoleFollowsARunsRowsAndItsFlagAndManualPassingComeBackAsLaps) {
  // The Data Manager's own lists, on the test's data folder: passings are stored for real.
  Start({1}, false);
  int64_t nAsk = 100;
  auto ask = [&](uint16_t nId, std::function<void(CMessage&)> write) {
    Client(0).Ask(nId, std::move(write), ++nAsk);
    SSeen answer;
    EXPECT_TRUE(Client(0).WaitAnswer(nAsk, answer)) << nId;
    return datatest::Words(answer.payload);
  };
  // A finish line on the default track 0, an event on it, a running run with a rider.
  const std::vector<uint32_t> track = {0};
  Client(0).Send(MSG_TIMELINE_ADDED, datatest::WriteFinishLine);
  ASSERT_TRUE(Client(0).WaitReceived(MSG_TIMELINE_ADDED));
  const std::vector<uint32_t> event = ask(MSG_EVENT_ADDED, [&](CMessage& m) {
    CBaseEvent e;
    e.SetName("Spring Cup");
    e.SetTrackId(static_cast<int32_t>(track[0]));
    m.WriteUInt(0);
    datatest::WriteForm(m, e);
  });
  ASSERT_FALSE(event.empty());
  auto runForm = [&](uint16_t nFlags) {
    return [=](CMessage& m) {
      CBaseRun run;
      run.SetName("Final");
      run.SetEventId(static_cast<int32_t>(event[0]));
      run.SetType(CBaseRun::kTypeRace);
      run.SetMinimumLapTime(0);
      if (nFlags) run.SetFlags(nFlags);
      datatest::WriteForm(m, run);
    };
  };
  const std::vector<uint32_t> added = ask(MSG_RUN_ADDED, [&](CMessage& m) {
    m.WriteUInt(0);
    runForm(0)(m);
  });
  ASSERT_FALSE(added.empty());
  const int32_t nRun = static_cast<int32_t>(added[0]);
  ask(MSG_RUN_MODIFIED, [&](CMessage& m) {
    m.WriteUInt(static_cast<uint32_t>(nRun));
    runForm(CBaseRun::kFlagAlways | CBaseRun::kFlagStartFlag | CBaseRun::kFlagCurrent | CBaseRun::kFlagPassings)(m);
  });
  // The Data Manager's client follows the run's competitors, to see the rider land.
  ask(MSG_RUN_SUBSCRIBE, [=](CMessage& m) { m.WriteInt(nRun); });
  Client(0).Send(MSG_COMPETITOR_ADDED, [=](CMessage& m) {
    CBaseCompetitor rider;
    rider.SetNumber("7");
    rider.SetLastName("Rider");
    rider.SetTransponder(0, 4711);
    m.WriteInt(nRun).WriteUInt(1);
    rider.Serialize(m, false);
  });
  ASSERT_TRUE(Client(0).WaitReceived(MSG_COMPETITOR_ADDED));

  // The subscription: the table loads the rider and the passings, then sends every lap.
  Console(0).Send(MSG_RESULT_ROWS, [=](CMessage& m) { m.WriteInt(nRun); });
  ASSERT_TRUE(Console(0).WaitFor(MSG_RESULT_ROWS));
  EXPECT_EQ(datatest::Words(Console(0).Received(MSG_RESULT_ROWS)[0].payload),
            (std::vector<uint32_t>{static_cast<uint32_t>(nRun), 0}));

  const int64_t nStart = 10LL * 3600 * 1000000;
  auto submit = [&](const CLapRecord& record, int64_t nTag) {
    Console(0).Send(MSG_RESULT_LAP, [=](CMessage& m) {
      CLapRecord r = record;
      m.WriteInt(nRun);
      r.WriteClient(m);
    }, nTag);
  };
  CLapRecord flag;
  flag.nFlags = static_cast<uint32_t>(CLapRow::kKindFlag) << 2 | static_cast<uint32_t>(CLapRow::kFlagStateStarted) << 16;
  flag.nPassingTime = nStart;
  submit(flag, 201);
  ASSERT_TRUE(Console(0).WaitFor(MSG_RESULT_LAP));
  CLapRecord manual;
  manual.nFlags = static_cast<uint32_t>(CLapRow::kKindManual) << 2;
  manual.nPassingTime = nStart + 60 * 1000000LL;
  manual.nTimelineId = 1;
  manual.nTransponder = 4711;
  submit(manual, 202);
  ASSERT_TRUE(Console(0).WaitFor(MSG_RESULT_LAP, -1, 2));

  std::vector<CLapRecord> laps;
  for (const SSeen& s : Console(0).Received(MSG_RESULT_LAP)) {
    CZBBuffer b;
    b.WriteBytes(s.payload.data(), static_cast<uint32_t>(s.payload.size()));
    b.Rewind();
    EXPECT_EQ(b.GetInt(), nRun);
    CLapRecord record;
    ASSERT_TRUE(record.Read(b));
    laps.push_back(record);
  }
  ASSERT_EQ(laps.size(), 2u);
  EXPECT_EQ(laps[0].nFlags >> 2 & 7, CLapRow::kKindFlag);
  EXPECT_EQ(laps[0].nPassingTime, nStart);
  EXPECT_EQ(laps[1].nFlags >> 2 & 7, CLapRow::kKindManual);
  EXPECT_EQ(laps[1].nPassingTime, nStart + 60 * 1000000LL);
  EXPECT_NE(laps[1].nCompetitorId, -1) << "the Data Manager gave the passing its rider";
}

}  // namespace
