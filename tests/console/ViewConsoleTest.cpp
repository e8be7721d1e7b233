// The test console as a program of its own: it links over loopback to a kernel of this test
// that hosts a stand-in Result Manager (module 5) serving views through the view generator,
// subscribes, lists, opens views under several handles, follows their changes, sorts, dumps
// and exports them, and closes one.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/ServerProcessSupport.h"
#include "console/ConsoleOutput.h"
#include "foundation/XMLDocument.h"
#include "kernel/KernelConfig.h"
#include "kernel/KernelLinks.h"
#include "kernel/KernelObserver.h"
#include "kernel/KernelStartStop.h"
#include "kernel/KernelTestSupport.h"
#include "kernel/KernelThread.h"
#include "kernel/Package.h"
#include "kernel/LinkTestSupport.h"
#include "kernel/SocketListener.h"
#include "model/BasePassing.h"
#include "views/ViewGenerator.h"
#include "views/ViewTestSupport.h"

using namespace kerneltest;
using namespace viewtest;

namespace {

constexpr uint16_t kResultManager = 5;
// Commands to the stand-in, sent by the console; and what it notes for the test.
constexpr uint16_t kCmdChange = 0x7F01;  // item 1 renamed
constexpr uint16_t kCmdAdd = 0x7F02;     // item 3 added
constexpr uint16_t kCmdRemove = 0x7F03;  // item 2 removed
constexpr uint16_t kCmdCount = 0x7F04;   // note views * 1000 + subscriptions
constexpr uint16_t kSeenCount = 0xF101;

// The Result Manager as far as a console sees it here: the subscription with its protocol
// version, and the view requests through a generator over test data.
class CStandInResultManager : public CBaseModule {
 public:
  explicit CStandInResultManager(std::shared_ptr<CRecorder> pSeen) : m_pSeen(std::move(pSeen)) {}
  ~CStandInResultManager() override { m_pGenerator.reset(); }

  void OnStart() override {
    m_pGenerator = std::make_unique<CViewGenerator>(this, &m_data, nullptr);
    m_pGenerator->SetFactory("lgView_Info", [](const SViewContext& c) -> CBaseView* {
      return new CTestView(c.pModule, c.pData, {SItem{1, "One", 1000000, 1}, SItem{2, "Two \"2\" <b>", 2000000, 1}});
    });
  }
  std::unique_ptr<CMessage> HandleMessage(CMessage& message) override {
    switch (message.m_nId) {
      case MSG_SUBSCRIBE: {
        message.GetUInt();
        const uint32_t nVersion = message.GetUInt();
        if (message.IsFailed() || nVersion != 0x01010000) return std::make_unique<CMessage>(MSG_VERSION_REFUSED, message);
        auto pReply = std::make_unique<CMessage>(MSG_SUBSCRIBE, message);
        pReply->WriteString("stand-in");
        return pReply;
      }
      case MSG_VIEW_LIST:
      case MSG_VIEW_OPEN:
      case MSG_VIEW_CLOSE: return m_pGenerator->OnMessage(message);
      case kCmdChange: ForEach([](CTestView& v) { v.ChangeItem(1, SItem{1, "Changed", 3000000, 1}); }); return nullptr;
      case kCmdAdd: ForEach([](CTestView& v) { v.ChangeItem(3, SItem{3, "Three", 500000, 0}); }); return nullptr;
      case kCmdRemove: ForEach([](CTestView& v) { v.RemoveItem(2); }); return nullptr;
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

 private:
  template <class F>
  void ForEach(F f) {
    for (CBaseView* pView : m_pGenerator->GetViews()) f(*static_cast<CTestView*>(pView));
  }
  std::shared_ptr<CRecorder> m_pSeen;
  CTestData m_data;
  std::unique_ptr<CViewGenerator> m_pGenerator;
};

// The Data Manager as far as a console's crossings see it: a client's passings (113) are
// announced to every client under 113 with inner id 0. Here another passing of the run (as a
// flag's, which the Result Manager stores) is announced first, while the console waits.
class CStandInDataManager : public CBaseModule {
 public:
  std::unique_ptr<CMessage> HandleMessage(CMessage& message) override {
    if (message.m_nId != MSG_PASSINGS_ADDED) return nullptr;
    const int32_t nRun = message.GetInt();
    const int32_t nCount = message.GetInt();
    auto pOther = std::make_unique<CMessage>(MSG_PASSINGS_ADDED, message.m_From);
    pOther->WriteInt(nRun).WriteInt(1);
    CBasePassing flag(41);
    flag.SetTime(1000);
    flag.Serialize(*pOther, false);
    KernelSendMessage(std::move(pOther));
    auto pOwn = std::make_unique<CMessage>(MSG_PASSINGS_ADDED, message.m_From);
    pOwn->WriteInt(nRun).WriteInt(nCount).WriteBytes(message.GetData() + message.GetPosition(), message.GetRemaining());
    KernelSendMessage(std::move(pOwn));
    return nullptr;
  }
  void SendToClients(const CMessage&, uint32_t) override {}
};

class CHost : public CKernelObserver, public CRecorder {
 public:
  void Post(std::unique_ptr<CMessage> pMessage) override {
    if (pMessage) Add(SSeen::Of(*pMessage));
  }
  void OnMessagePosted() override {}
  void OnKernelReady(int64_t) override {}
};

// A kernel of this test with the stand-in as module 5, its links on a loopback port.
class CServerNode {
 public:
  // A turn given makes the links' reader turn (and so the silence after which a peer is
  // dropped, 30 turns) that many milliseconds.
  explicit CServerNode(std::shared_ptr<CRecorder> pSeen, int64_t nTurnMillis = 0) {
    m_own.nComputerId = 0x00000A0000000061;
    m_own.nProcessId = 300;
    m_own.nProductId = 23;
    m_own.nAddress = linktest::kLoopback;
    m_own.nRole = kRoleDataServer;
    m_own.strDataFolder = m_folder.DataFolder();
    m_own.strHostName = "console-test";
    CKernelConfig config;
    config.Open(m_own.strDataFolder, m_own.nRole);
    if (nTurnMillis) {
      EXPECT_TRUE(config.SetValue(CKernelLinks::kKeyTurn, std::to_string(nTurnMillis)));
    }
    std::string strError;
    EXPECT_TRUE(config.Save(strError)) << strError;
    m_pKernel = m_host.CreateKernel(m_own);
    EXPECT_TRUE(m_host.WaitForId(MSG_HOST_KERNEL_READY));
    m_pKernel->RegisterModule(
        CModuleDescriptor(kResultManager, "Result Manager", 0, [pSeen] { return new CStandInResultManager(pSeen); }));
    m_pKernel->RegisterModule(CModuleDescriptor(4, "Data Manager", 0, [] { return new CStandInDataManager(); }));
    m_pKernel->RequestStartAllModules();
  }
  ~CServerNode() { m_host.DeleteKernel(); }
  uint16_t Port() const {
    CSocketListener* p = m_host.GetKernelStartStop()->GetLinks().GetListener();
    return p ? p->GetPort() : 0;
  }
  void Post(uint16_t nId) {
    auto p = std::make_unique<CMessage>(nId, CModuleAddress(kResultManager, 0, 0));
    p->SetSource(CModuleAddress(0x41, 0, 0));
    m_pKernel->Post(std::move(p));
  }

 private:
  CTempFolder m_folder;
  CKernelIdentity m_own;
  mutable CHost m_host;
  CKernelThread* m_pKernel = nullptr;
};

using consoleoutput::Export;
using consoleoutput::Has;
using consoleoutput::Lines;

TEST(ViewConsoleTest, ConsoleSubscribesOpensFollowsExportsAndCloses) {
  auto pSeen = std::make_shared<CRecorder>();
  CServerNode server(pSeen);
  ASSERT_TRUE(apptest::WaitUntil([&] { return server.Port() != 0; }));
  std::ostringstream script;
  script << "link " << server.Port() << "\n"
         << "subscribe 1 0x01000000\n"
         << "subscribe\n"
         << "list\n"
         << "open 7 lgView_Unknown\n"
         << "wait 7\n"
         << "open 1 lgView_Info UniqueID=7\n"
         << "open 2 lgView_Info UniqueID=7\n"
         << "wait 1\nwait 2\n"
         << "send 5 " << kCmdChange << "\n"
         << "await 1 2 1\nawait 2 2 1\n"
         << "send 5 " << kCmdAdd << "\n"
         << "await 1 1 1\n"
         << "send 5 " << kCmdRemove << "\n"
         << "await 1 3 1\nawait 2 3 1\n"
         << "sort 1 lgHeader_Name desc\n"
         << "dump 1\nxml 1\njson 2\n"
         << "close 2\n"
         << "quit\n";
  apptest::CProgramRun console({"--timeout", "30000"}, script.str(), VIEW_CONSOLE_PROGRAM);
  ASSERT_TRUE(console.IsStarted());
  ASSERT_EQ(console.WaitExit(std::chrono::seconds(120)), 0) << console.Out().Text() << console.Err().Text();
  console.Out().WaitEnd();
  const std::string strOut = console.Out().Text();
  const std::vector<std::string> lines = Lines(strOut);
  SCOPED_TRACE(strOut);
  for (const std::string& s : lines) {
    EXPECT_NE(s.rfind("timeout", 0), 0u);
    EXPECT_NE(s.rfind("error", 0), 0u);
    EXPECT_NE(s.rfind("undecodable", 0), 0u);
  }
  EXPECT_TRUE(Has(lines, "linked"));
  EXPECT_TRUE(Has(lines, "refused"));
  EXPECT_TRUE(Has(lines, "subscribed stand-in"));
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& s) { return s.rfind("views 42 lgView_", 0) == 0; }));
  EXPECT_TRUE(Has(lines, "closed 7 lgView_Unknown"));
  EXPECT_TRUE(Has(lines, "definition 1 10"));
  EXPECT_TRUE(Has(lines, "ready 1 2"));
  EXPECT_TRUE(Has(lines, "ready 2 2"));
  EXPECT_TRUE(Has(lines, "seen 1 3 1"));
  EXPECT_TRUE(Has(lines, "closed 2 lgView_Info"));
  // Sorted by name, descending: "Three" before "Changed".
  std::vector<std::string> dump;
  for (const std::string& s : lines)
    if (s.rfind("row 1 ", 0) == 0) dump.push_back(s.substr(0, s.find(' ', s.find(' ', 6) + 1)));
  // Key and label id: row 3 without a label, a separator, the label row of group 1, row 1.
  EXPECT_EQ(dump, (std::vector<std::string>{"row 1 3 0", "row 1 - 4294967295", "row 1 - 1", "row 1 1 1"}));

  CXMLDocument document;
  const std::string strXml = Export(strOut, "xml", 1);
  ASSERT_TRUE(document.LoadString(strXml)) << strXml << document.GetResultText();
  ASSERT_TRUE(document.FindElement("table") && document.EnterElement());
  ASSERT_TRUE(document.FindElement("columns"));
  EXPECT_EQ(document.GetAttribute("lgHeader_Name"), "Name");
  ASSERT_TRUE(document.FindElement("row"));
  EXPECT_EQ(document.GetAttribute("lgHeader_Name"), "Three");
  const std::string strJson = Export(strOut, "json", 2);
  EXPECT_EQ(strJson.rfind("\"columns\":[\"_Pos\",\"_Int\",", 0), 0u) << strJson;
  EXPECT_NE(strJson.find("\"Changed\""), std::string::npos) << strJson;
  EXPECT_EQ(strJson.find("Two"), std::string::npos) << strJson;

  // The server holds the view for handle 1 alone.
  const size_t nBefore = pSeen->Count(kSeenCount);
  server.Post(kCmdCount);
  ASSERT_TRUE(pSeen->WaitForId(kSeenCount, nBefore + 1));
  EXPECT_EQ(pSeen->ItemsWithId(kSeenCount).back().nInnerId, 1001);
}

// The console's crossings are answered by the Data Manager's announcement of those passings,
// not by the first 113 that comes while it waits.
TEST(ViewConsoleTest, CrossingsWaitForTheAnnouncementOfTheirOwnPassings) {
  auto pSeen = std::make_shared<CRecorder>();
  CServerNode server(pSeen);
  ASSERT_TRUE(apptest::WaitUntil([&] { return server.Port() != 0; }));
  std::ostringstream script;
  script << "link " << server.Port() << "\ncrossings 2001 257 60000 100000 3\nquit\n";
  apptest::CProgramRun console({"--timeout", "30000"}, script.str(), VIEW_CONSOLE_PROGRAM);
  ASSERT_TRUE(console.IsStarted());
  ASSERT_EQ(console.WaitExit(std::chrono::seconds(120)), 0) << console.Err().Text();
  console.Out().WaitEnd();
  EXPECT_TRUE(Has(Lines(console.Out().Text()), "crossings 2001 3")) << console.Out().Text();
}

// A console that only listens for longer than the link's silence limit answers the server's
// keep-alive and stays linked.
TEST(ViewConsoleTest, AQuietConsoleAnswersTheKeepAliveAndStaysLinked) {
  auto pSeen = std::make_shared<CRecorder>();
  CServerNode server(pSeen, 20);
  ASSERT_TRUE(apptest::WaitUntil([&] { return server.Port() != 0; }));
  std::ostringstream script;
  script << "link " << server.Port() << "\nsubscribe\npump 2000\nlist\nquit\n";
  apptest::CProgramRun console({"--timeout", "30000"}, script.str(), VIEW_CONSOLE_PROGRAM);
  ASSERT_TRUE(console.IsStarted());
  ASSERT_EQ(console.WaitExit(std::chrono::seconds(120)), 0) << console.Err().Text();
  console.Out().WaitEnd();
  const std::vector<std::string> lines = Lines(console.Out().Text());
  EXPECT_FALSE(Has(lines, "unlinked")) << console.Out().Text();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& s) { return s.rfind("views 42 ", 0) == 0; }))
      << console.Out().Text();
}

}  // namespace
