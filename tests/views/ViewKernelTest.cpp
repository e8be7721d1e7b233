// The view protocol end to end: a console module of one kernel asks a stand-in Result Manager
// (module 5) of another kernel, linked over loopback TCP, for the list of views, opens an
// unknown name and a stand-in view with two handles, sees a change reach both copies, closes
// one, and leaves with the link: the view goes with its last subscriptions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kernel/KernelConfig.h"
#include "kernel/KernelLinks.h"
#include "kernel/KernelObserver.h"
#include "kernel/KernelStartStop.h"
#include "kernel/KernelTestSupport.h"
#include "kernel/KernelThread.h"
#include "kernel/Package.h"
#include "kernel/LinkTestSupport.h"
#include "kernel/SocketListener.h"
#include "views/ViewGenerator.h"
#include "views/ViewTestSupport.h"

using namespace kerneltest;
using namespace viewtest;

namespace {

constexpr uint16_t kResultManager = 5;
constexpr uint16_t kConsole = 0x30;
// Commands of the test to the stand-in Result Manager, and what it notes in reply.
constexpr uint16_t kCmdChange = 0x7F01;  // change item 1 of every open test view
constexpr uint16_t kCmdCount = 0x7F02;   // note the number of views and subscriptions
constexpr uint16_t kSeenCount = 0xF101;  // nInnerId = views * 1000 + subscriptions

constexpr int64_t kComputerA = 0x00000A0000000051;
constexpr int64_t kComputerB = 0x00000B0000000052;

// The Result Manager as far as views go: a generator over test data, the view requests routed
// to it, and departed modules' subscriptions removed.
class CStandInResultManager : public CBaseModule {
 public:
  explicit CStandInResultManager(std::shared_ptr<CRecorder> pSeen) : m_pSeen(std::move(pSeen)) {}
  ~CStandInResultManager() override { m_pGenerator.reset(); }

  void OnStart() override {
    m_pGenerator = std::make_unique<CViewGenerator>(this, &m_data, nullptr);
    m_pGenerator->SetFactory("lgView_Info", [](const SViewContext& c) -> CBaseView* {
      return new CTestView(c.pModule, c.pData, {SItem{1, "One", 1000000, 1}, SItem{2, "Two", 2000000, 1}});
    });
  }
  std::unique_ptr<CMessage> HandleMessage(CMessage& message) override {
    switch (message.m_nId) {
      case MSG_VIEW_LIST:
      case MSG_VIEW_OPEN:
      case MSG_VIEW_CLOSE: return m_pGenerator->OnMessage(message);
      case kCmdChange:
        for (CBaseView* pView : m_pGenerator->GetViews())
          static_cast<CTestView*>(pView)->ChangeItem(1, SItem{1, "Changed", 3000000, 1});
        return nullptr;
      case kCmdCount: {
        int nSubscriptions = 0;
        for (CBaseView* pView : m_pGenerator->GetViews()) nSubscriptions += pView->GetClientCount();
        SSeen s;
        s.nId = kSeenCount;
        s.nInnerId = m_pGenerator->GetViews().GetCount() * 1000 + nSubscriptions;
        m_pSeen->Add(s);
        return nullptr;
      }
      default: return nullptr;
    }
  }
  void SendToClients(const CMessage&, uint32_t) override {}
  void OnModuleAnnounced(uint16_t nModuleId, uint32_t nProcessId, int64_t nComputerId, uint32_t nActive) override {
    if (nActive == 0 && m_pGenerator)
      m_pGenerator->CloseClientViews(CModuleAddress(nModuleId, nProcessId, nComputerId), CViewService::kAnyHandle);
  }

 private:
  std::shared_ptr<CRecorder> m_pSeen;
  CTestData m_data;
  std::unique_ptr<CViewGenerator> m_pGenerator;
};

// A command of the test to the stand-in, from a module of its own kernel (a message from
// module 0 would be taken for the kernel's own).
std::unique_ptr<CMessage> Command(uint16_t nId) {
  auto p = std::make_unique<CMessage>(nId, CModuleAddress(kResultManager, 0, 0));
  p->SetSource(CModuleAddress(0x41, 0, 0));
  return p;
}

class CHost : public CKernelObserver, public CRecorder {
 public:
  void Post(std::unique_ptr<CMessage> pMessage) override {
    if (pMessage) Add(SSeen::Of(*pMessage));
  }
  void OnMessagePosted() override {}
  void OnKernelReady(int64_t) override {}
};

// One kernel of this test program with its own identity and data folder.
struct SNode {
  SNode(int64_t nComputer, uint32_t nProcess, uint16_t nModule, CModuleDescriptor::Factory factory) {
    own.nComputerId = nComputer;
    own.nProcessId = nProcess;
    own.nProductId = 23;
    own.nAddress = linktest::kLoopback;
    own.nRole = kRoleDataServer;
    own.strDataFolder = folder.DataFolder();
    own.strHostName = "host" + std::to_string(nProcess);
    CKernelConfig config;
    config.Open(own.strDataFolder, own.nRole);
    std::string strError;
    EXPECT_TRUE(config.Save(strError)) << strError;
    pKernel = host.CreateKernel(own);
    EXPECT_TRUE(host.WaitForId(MSG_HOST_KERNEL_READY));
    pKernel->RegisterModule(CModuleDescriptor(nModule, "Module", 0, std::move(factory)));
    pKernel->RequestStartAllModules();
  }
  ~SNode() { host.DeleteKernel(); }
  uint16_t Port() const {
    CSocketListener* p = host.GetKernelStartStop()->GetLinks().GetListener();
    return p ? p->GetPort() : 0;
  }

  CTempFolder folder;
  CKernelIdentity own;
  CHost host;
  CKernelThread* pKernel = nullptr;
};

TEST(ViewKernelTest, ConsoleOnALinkedKernelListsOpensSharesAndLeaves) {
  auto pManagerSeen = std::make_shared<CRecorder>();
  auto pConsoleSeen = std::make_shared<CRecorder>();
  SNode a(kComputerA, 100, kResultManager, [pManagerSeen] { return new CStandInResultManager(pManagerSeen); });
  SNode b(kComputerB, 200, kConsole, [pConsoleSeen] { return new CProbeModule(pConsoleSeen); });
  ASSERT_TRUE(pConsoleSeen->WaitForId(kSeenStart));
  ASSERT_NE(a.Port(), 0);
  b.pKernel->RequestOpenConnection(static_cast<int32_t>(linktest::kLoopback), a.Port());
  ASSERT_TRUE(pConsoleSeen->WaitUntil([](const std::vector<SSeen>& items) {
    for (const SSeen& s : items)
      if (s.nId == kSeenAnnounced && s.from == CModuleAddress(kResultManager, 100, kComputerA) && s.nInnerId == 1)
        return true;
    return false;
  }));

  const CModuleAddress manager(kResultManager, 100, kComputerA);
  const CModuleAddress console(kConsole, 200, kComputerB);
  // The console module's requests, sent through its own kernel.
  auto Ask = [&](uint16_t nId, const std::function<void(CMessage&)>& write) {
    auto p = std::make_unique<CMessage>(nId, manager);
    p->SetSource(console);
    if (write) write(*p);
    b.pKernel->Post(std::move(p));
  };
  auto Open = [&](const std::string& strName, uint32_t nHandle) {
    Ask(MSG_VIEW_OPEN, [&](CMessage& m) {
      m.WriteString(strName).WriteUInt(nHandle);
      CParameters params;
      params.Set("UniqueID", std::string("7"));
      params.Serialize(m, false);
    });
  };
  auto Count = [&](int64_t nExpected) {
    const size_t nBefore = pManagerSeen->Count(kSeenCount);
    a.pKernel->Post(Command(kCmdCount));
    if (!pManagerSeen->WaitForId(kSeenCount, nBefore + 1)) return false;
    return pManagerSeen->ItemsWithId(kSeenCount).back().nInnerId == nExpected;
  };

  // The list: 42 names in byte-wise order.
  Ask(MSG_VIEW_LIST, nullptr);
  ASSERT_TRUE(pConsoleSeen->WaitForId(MSG_VIEW_LIST));
  {
    SSeen list = pConsoleSeen->ItemsWithId(MSG_VIEW_LIST)[0];
    EXPECT_EQ(list.from, manager);
    auto pb = BufferOf(list.payload.data(), list.payload.size());
    ASSERT_EQ(pb->GetUInt(), 42u);
    std::vector<std::string> names;
    for (int i = 0; i < 42; ++i) names.push_back(pb->GetString());
    EXPECT_FALSE(pb->IsFailed());
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(names.front(), "lgView_Announcements");
  }

  // An unknown name with handle 7 is answered with a close, and nothing is made.
  Open("lgView_Unknown", 7);
  ASSERT_TRUE(pConsoleSeen->WaitForId(MSG_VIEW_CLOSE));
  {
    SSeen close = pConsoleSeen->ItemsWithId(MSG_VIEW_CLOSE)[0];
    auto pb = BufferOf(close.payload.data(), close.payload.size());
    EXPECT_EQ(pb->GetString(), "lgView_Unknown");
    EXPECT_EQ(pb->GetUInt(), 7u);
  }
  EXPECT_TRUE(Count(0));

  // The stand-in view with two handles: one view, two subscriptions, each copy whole.
  Open("lgView_Info", 1);
  Open("lgView_Info", 2);
  ASSERT_TRUE(pConsoleSeen->WaitForId(MSG_VIEW_ROWS, 2));
  EXPECT_TRUE(Count(1002));
  a.pKernel->Post(Command(kCmdChange));
  ASSERT_TRUE(pConsoleSeen->WaitForId(MSG_VIEW_ROWS_MODIFIED, 2));
  std::map<uint32_t, CViewReader> readers;
  for (const SSeen& s : pConsoleSeen->Items()) {
    if (s.nId != MSG_VIEW_OPEN && !IsRowsId(s.nId)) continue;
    ASSERT_GE(s.payload.size(), 4u);
    const uint32_t nHandle = s.payload[0] | s.payload[1] << 8 | s.payload[2] << 16 | uint32_t(s.payload[3]) << 24;
    readers[nHandle].Apply(s.nId, s.payload.data(), s.payload.size());
  }
  ASSERT_EQ(readers.size(), 2u);
  for (auto& [nHandle, reader] : readers) {
    SCOPED_TRACE(nHandle);
    ASSERT_EQ(reader.Rows().size(), 2u);
    EXPECT_EQ(reader.Rows().at(1).cells[3].strText, "Changed");
    EXPECT_EQ(reader.Labels().at(1), "Elite");
  }

  // Closing one handle leaves the view to the other; the console's leaving takes the rest.
  Ask(MSG_VIEW_CLOSE, [](CMessage& m) { m.WriteString("lgView_Info").WriteUInt(2); });
  ASSERT_TRUE(pConsoleSeen->WaitForId(MSG_VIEW_CLOSE, 2));
  EXPECT_TRUE(Count(1001));
  Open("lgView_Info", 3);
  ASSERT_TRUE(pConsoleSeen->WaitForId(MSG_VIEW_ROWS, 3));
  EXPECT_TRUE(Count(1002));
  b.pKernel->RequestCloseAllConnections();
  bool bGone = false;
  for (int i = 0; i < 500 && !bGone; ++i) {
    bGone = Count(0);
    if (!bGone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(bGone);
}

}  // namespace
