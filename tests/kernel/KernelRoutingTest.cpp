#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kernel/KernelInfo.h"
#include "kernel/KernelThread.h"
#include "kernel/Package.h"
#include "kernel/ModuleContainer.h"
#include "KernelTestSupport.h"

using namespace kerneltest;

namespace {

constexpr int64_t kOwnComputer = 0x0000AABBCCDDEEFF;
constexpr int64_t kFarComputer = 0x0000000000002222;
constexpr uint32_t kOwnProcess = 42;
constexpr uint32_t kFarProcess = 7;
constexpr uint32_t kNearProcess = 43;  // a console on this computer
// Source address for messages that come from none of the probes. Its module 0x50 is not registered
// in these tests and shows up as 0x0050 in debug lines.
const CModuleAddress kOutsider(0x50, kOwnProcess, kOwnComputer);

// A kernel of process 42 on its own computer, with probe modules and peers behind link stubs.
class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(kRoleDataServer); }
  void Make(uint32_t nRole) {
    // The old kernel goes first, so that two kernels never share the host queue and the data
    // folder. The queues and m_seen are kept, so their contents carry over when a test calls Make
    // again.
    m_pKernel.reset();
    CKernelIdentity own;
    own.nRole = nRole;
    own.nComputerId = kOwnComputer;
    own.nProcessId = kOwnProcess;
    own.nProductId = 23;
    own.nAddress = 0x0A00000A;
    own.strDataFolder = m_folder.DataFolder();
    m_pKernel = std::make_unique<CKernelThread>(&m_host, own);
    m_pKernel->SetLoggingQueue(&m_logging);
  }
  void TearDown() override { m_pKernel.reset(); }

  // The recorder is shared between m_seen and the module's factory, so a test can still read it
  // after the module has been destroyed. Adding the same id again puts a fresh recorder in its
  // place.
  void AddProbe(uint16_t nId, CProbeModule::MessageHandler handler = nullptr) {
    auto pSeen = std::make_shared<CRecorder>();
    m_seen[nId] = pSeen;
    ASSERT_NE(m_pKernel->RegisterModule(CModuleDescriptor(nId, "Probe " + std::to_string(nId), 0, [=] {
      return static_cast<CBaseModule*>(new CProbeModule(pSeen, handler));
    })),
              nullptr);
  }

  // Peers are attached before the kernel thread runs, as the tree belongs to it afterwards.
  std::shared_ptr<CRecorder> AddPeer(int64_t nComputerId, uint32_t nProcessId) {
    auto pSent = std::make_shared<CRecorder>();
    std::unique_ptr<CProcessLink> pLink = std::make_unique<CLinkStub>(pSent, nComputerId, nProcessId);
    CComputer* pComputer = m_pKernel->AddComputer(nComputerId, 0x0B00000A);
    // A process on this computer is attached as an accepted link, one on another computer as an
    // outgoing link.
    EXPECT_TRUE(nComputerId == kOwnComputer ? pComputer->AddAcceptedLink(pLink) : pComputer->AddOutgoingLink(pLink));
    return pSent;
  }

  void StartAll() {
    // The host queue outlives a kernel made anew by Make, so the wait counts on from here. Without
    // this, initialised messages from an earlier kernel would end the wait too soon.
    const size_t nBefore = m_host.Count(MSG_HOST_MODULE_INITIALISED);
    ASSERT_TRUE(m_pKernel->Start());
    m_pKernel->RequestStartAllModules();
    ASSERT_TRUE(m_host.WaitForId(MSG_HOST_MODULE_INITIALISED, nBefore + m_seen.size()));
  }

  // Posts and returns at once, with the message owned by the kernel from then on. The write
  // callback runs on the calling thread before posting and may set the payload as well as fields
  // such as m_nInnerId.
  void Send(uint16_t nId, const CModuleAddress& to, const CModuleAddress& from = kOutsider,
            const std::function<void(CMessage&)>& write = nullptr) {
    auto pMessage = std::make_unique<CMessage>(nId, to);
    pMessage->SetSource(from);
    if (write) write(*pMessage);
    m_pKernel->Post(std::move(pMessage));
  }

  // Keeps the order of arrival and leaves out module announcements and ids from 0xF000 up, so that
  // only the messages a test has sent remain.
  static std::vector<uint16_t> Ids(CRecorder& recorder) {
    std::vector<uint16_t> ids;
    for (const SSeen& s : recorder.Items())
      if (s.nId < 0xF000 && s.nId != MSG_MODULE_ANNOUNCE) ids.push_back(s.nId);
    return ids;
  }

  CTempFolder m_folder;
  CCaptureQueue m_host;
  CCaptureQueue m_logging;
  std::map<uint16_t, std::shared_ptr<CRecorder>> m_seen;
  // Declared last and therefore destroyed first, as the kernel holds plain pointers to the queues
  // above.
  std::unique_ptr<CKernelThread> m_pKernel;
};

TEST_F(KernelTest, RoutesByComputerProcessAndModule) {
  AddProbe(3);
  auto pFar = AddPeer(kFarComputer, kFarProcess);
  auto pNear = AddPeer(kOwnComputer, kNearProcess);
  StartAll();

  // A zero process or computer stands for the kernel's own, so the first three rows name the same
  // module. The last two rows fail at different steps: 0x9999 is an unknown computer, while
  // process 8 is missing on a computer that is known.
  struct {
    CModuleAddress to;
    const char* where;  // "module", "far", "near" or "" (dropped)
  } cases[] = {
      {{3, 0, 0}, "module"},
      {{3, kOwnProcess, 0}, "module"},
      {{3, kOwnProcess, kOwnComputer}, "module"},
      {{5, 0, 0}, ""},  // no such module here
      {{5, kFarProcess, kFarComputer}, "far"},
      {{0, kFarProcess, kFarComputer}, "far"},
      {{4, kNearProcess, 0}, "near"},
      {{0, kNearProcess, 0}, ""},  // module 0 elsewhere keeps computer 0, which nobody has
      {{3, 0, 0x9999}, ""},
      {{3, 8, kFarComputer}, ""},
  };
  std::vector<uint16_t> toModule, toFar, toNear;
  testing::internal::CaptureStderr();
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Each row gets its own id, so a misrouted message can be traced to its row: id 0x7003 is row
    // 3, the module that does not exist.
    const uint16_t nId = static_cast<uint16_t>(0x7000 + i);
    Send(nId, cases[i].to);
    const std::string where = cases[i].where;
    if (where == "module") toModule.push_back(nId);
    if (where == "far") toFar.push_back(nId);
    if (where == "near") toNear.push_back(nId);
  }
  // Everything before these has been routed once they arrive.
  Send(0x7FFF, {3, 0, 0});
  // Each recorder needs its own marker, since an arrival at one says nothing about the others.
  Send(0x7FFF, {0, kFarProcess, kFarComputer});
  Send(0x7FFF, {4, kNearProcess, 0});
  ASSERT_TRUE(m_seen[3]->WaitForId(0x7FFF));
  ASSERT_TRUE(pFar->WaitForId(0x7FFF));
  ASSERT_TRUE(pNear->WaitForId(0x7FFF));
  // Read only after all three markers have arrived, as the debug line for the dropped row is
  // written on the kernel thread.
  const std::string strDebug = testing::internal::GetCapturedStderr();
  for (auto* p : {&toModule, &toFar, &toNear}) p->push_back(0x7FFF);
  EXPECT_EQ(Ids(*m_seen[3]), toModule);
  EXPECT_EQ(Ids(*pFar), toFar);
  EXPECT_EQ(Ids(*pNear), toNear);
  EXPECT_NE(strDebug.find("Message 0x00007003 not implemented (0x0050 -> 0x0005)!\r\n"), std::string::npos)
      << strDebug;

  // A message for a module reaches it with its own address as the destination.
  auto seen = m_seen[3]->ItemsWithId(0x7000);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].from, kOutsider);
}

// Module 10 asks module 11 on its own thread whenever it gets 0x200 with a u32 case, and notes
// what came back as 0x201 (inner id: the reply's id or -1; payload: the reply's payload).
TEST_F(KernelTest, TwoModulesExchangeRequestsAndReplies) {
  // The settings have to be on disk before module 10 starts; 000A in the file name is its id in
  // hex. The reply time limit ends the wait in the case where nobody answers.
  std::filesystem::create_directories(m_folder.Path() / "Config");
  std::ofstream(m_folder.Path() / "Config" / "Module000A.xml")
      << "<?xml version=\"1.0\"?>\r\n<settings>\r\n<replytimeout>300</replytimeout>\r\n</settings>\r\n";
  const CModuleAddress partner(11, kOwnProcess, kOwnComputer);
  AddProbe(10, [=](CProbeModule& m, CMessage& message) -> std::unique_ptr<CMessage> {
    if (message.m_nId != 0x200) return nullptr;
    const uint32_t nCase = message.GetUInt();
    static const uint16_t kRequests[] = {0x100, 0x102, 0x104, 0x107};
    // Module 13 is never registered, so the request of case 3 has no addressee.
    const CModuleAddress to = nCase == 3 ? CModuleAddress(13, kOwnProcess, kOwnComputer) : partner;
    auto pRequest = std::make_unique<CMessage>(kRequests[nCase], to);
    // Numbers the request by its case. Module 11 copies this number into its own question, so in
    // case 2 the waiting module is sent a 0x105 with inner id 502 before the real answer 0x106.
    pRequest->m_nInnerId = 500 + nCase;
    pRequest->WriteUInt(41);
    // Blocks the thread of module 10 until there is a result. A null reply means no answer, and
    // becomes inner id -1 with an empty payload below.
    std::unique_ptr<CMessage> pReply = m.KernelSendMessageAndWait(std::move(pRequest));
    auto pResult = std::make_unique<CMessage>(0x201, 0, 0, 0);
    if (pReply) pResult->CopyPayload(*pReply);
    pResult->m_nInnerId = pReply ? pReply->m_nId : -1;
    // Handing the result straight to the module puts it in the recorder without a trip through the
    // kernel.
    m.HandleMessage(*pResult);
    return nullptr;
  });
  AddProbe(11, [](CProbeModule& m, CMessage& message) -> std::unique_ptr<CMessage> {
    switch (message.m_nId) {
      case 0x100: {  // echo the value plus one
        auto pReply = std::make_unique<CMessage>(0x101, message);
        // The request carries 41, so the reply holds 42, which the table expects as the
        // little-endian bytes 42, 0, 0, 0.
        pReply->WriteUInt(message.GetUInt() + 1);
        return pReply;
      }
      case 0x104: {  // first ask the waiting module something itself, then answer
        auto pAsk = std::make_unique<CMessage>(0x105, message.m_From);
        pAsk->SetFlags(1, 0, 0, kMessageVersionWord);
        pAsk->m_nInnerId = message.m_nInnerId;
        // Sent before the answer is returned, so the question is under way while module 10 is
        // still waiting.
        m.KernelSendMessage(std::move(pAsk));
        return std::make_unique<CMessage>(0x106, message);
      }
      default:  // 0x102: no answer
        return nullptr;
    }
  });
  StartAll();

  struct {
    // The row index is the case number sent to module 10. Row 1 expects -1 without a time-out
    // item, so a partner that gives no answer must end the wait by other means than the time
    // limit.
    const char* name;
    int64_t nResult;
    std::vector<uint8_t> payload;
    size_t nTimeOuts;  // "replytimeout" log items after the case
  } cases[] = {
      {"answered", 0x101, {42, 0, 0, 0}, 0},
      {"answered with no answer", -1, {}, 0},
      {"a request of the partner comes before its answer", 0x106, {}, 0},
      {"the addressee is not registered", -1, {}, 1},
  };
  testing::internal::CaptureStderr();
  for (uint32_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    Send(0x200, {10, 0, 0}, kOutsider, [=](CMessage& m) { m.WriteUInt(i); });
    // Results pile up in the recorder, so case i waits for i + 1 of them and reads the one at
    // index i.
    ASSERT_TRUE(m_seen[10]->WaitForId(0x201, i + 1));
    const SSeen result = m_seen[10]->ItemsWithId(0x201)[i];
    EXPECT_EQ(result.nInnerId, cases[i].nResult);
    EXPECT_EQ(result.payload, cases[i].payload);
    // The log item of a time-out travels through the kernel after the result.
    m_logging.WaitUntil([&](const std::vector<SSeen>& items) {
      size_t n = 0;
      for (const SSeen& s : items) n += s.strLabel == "replytimeout";
      return n >= cases[i].nTimeOuts;
    });
    // The count runs over all cases so far. For the first three the wait above returns at once,
    // and a time-out item that came late would still break the exact count of 1 in the last case.
    EXPECT_EQ(m_logging.CountLabel("replytimeout"), cases[i].nTimeOuts);
  }
  testing::internal::GetCapturedStderr();
  // The partner's own request reached the waiting module afterwards, as an ordinary message.
  ASSERT_TRUE(m_seen[10]->WaitForId(0x105));
  EXPECT_EQ(m_seen[11]->Count(0x102), 1u);
}

TEST_F(KernelTest, LogForwardingPassesOnlyTheLogMessages) {
  AddProbe(3);
  AddProbe(4);
  auto pFar = AddPeer(kFarComputer, kFarProcess);
  StartAll();
  // Wraps a log item in a forward message whose inner id names the message it is to be passed on
  // as. The source is left at its default.
  auto forward = [&](uint16_t nId, int64_t nInner, const CModuleAddress& from = CModuleAddress()) {
    Send(nId, {0, 0, 0}, from, [&](CMessage& m) {
      m.m_nInnerId = nInner;
      CLogItem item("forwarded", "text", 100, 0);
      item.Serialize(m, false);
    });
  };
  forward(MSG_LOG_FORWARD_LOCAL, MSG_LOG_ITEM);
  // If this were passed on, it would reach the modules as a stop request; the check for
  // kSeenDestroyed below covers that.
  forward(MSG_LOG_FORWARD_LOCAL, MSG_STOP_MODULE);
  // The inner id is wider than a message id. Cut to 16 bits, this value would turn into
  // MSG_MODULE_INIT, so it has to be compared at full width.
  forward(MSG_LOG_FORWARD_LOCAL, 0x10000 + MSG_MODULE_INIT);
  forward(MSG_LOG_FORWARD_REMOTE, MSG_LOG_ITEM_REMOTE);
  forward(MSG_LOG_FORWARD_REMOTE, MSG_SHUTDOWN_REQUEST);
  // Each direction has its own permitted id: the local log item is refused on the remote path.
  forward(MSG_LOG_FORWARD_REMOTE, MSG_LOG_ITEM);
  // A peer's written item reaches the modules here as a log item.
  Send(MSG_LOG_ITEM_REMOTE, {0, 0, 0}, CModuleAddress(0, kFarProcess, kFarComputer), [](CMessage& m) {
    CLogItem item("remote", "text", 100, 0);
    item.Serialize(m, false);
  });
  Send(0x7FFF, {3, 0, 0});
  Send(0x7FFF, {4, 0, 0});
  Send(0x7FFF, {0, kFarProcess, kFarComputer});
  for (uint16_t nModule : {3, 4}) {
    SCOPED_TRACE(nModule);
    ASSERT_TRUE(m_seen[nModule]->WaitForId(0x7FFF));
    std::vector<std::string> labels;
    for (const SSeen& s : m_seen[nModule]->ItemsWithId(kSeenLogItem)) labels.push_back(s.strLabel);
    // Of the three local forwards only the first gets through, followed by the item from the peer.
    EXPECT_EQ(labels, (std::vector<std::string>{"forwarded", "remote"}));
    EXPECT_EQ(m_seen[nModule]->Count(kSeenDestroyed), 0u);
  }
  ASSERT_TRUE(pFar->WaitForId(0x7FFF));
  std::vector<SSeen> sent;
  for (const SSeen& s : pFar->Items())
    if (s.nId != MSG_MODULE_ANNOUNCE) sent.push_back(s);
  // One forwarded log item and the 0x7FFF marker; the other two remote forwards must leave no
  // trace.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].nId, MSG_LOG_ITEM_REMOTE);
  EXPECT_EQ(sent[0].to, CModuleAddress(0, kFarProcess, kFarComputer));
  // The message was posted with a default source and leaves with the kernel's own address, module
  // 0 of process 42.
  EXPECT_EQ(sent[0].from, CModuleAddress(0, kOwnProcess, kOwnComputer));
}

TEST_F(KernelTest, LogTrafficGoesToTheLogTargetWhileItsProcessIsThere) {
  auto pFar = AddPeer(kFarComputer, kFarProcess);
  m_pKernel->SetLogTarget(kFarProcess, kFarComputer);
  // A request of this test, handled on the kernel thread: the peer process goes away.
  constexpr uint16_t kDropPeer = 0x6001;
  m_pKernel->SetHandler(kDropPeer, [this](std::unique_ptr<CMessage>) {
    m_pKernel->FindComputer(kFarComputer)->RemoveProcess(kFarProcess, false);
  });
  // No modules are registered, so there is nothing to wait for as StartAll does.
  ASSERT_TRUE(m_pKernel->Start());
  m_pKernel->Log("first", "text", 100);
  ASSERT_TRUE(pFar->WaitForId(MSG_LOG_ITEM));
  EXPECT_EQ(pFar->ItemsWithId(MSG_LOG_ITEM)[0].to, CModuleAddress(0, kFarProcess, kFarComputer));
  EXPECT_EQ(m_logging.Count(MSG_LOG_ITEM), 0u);

  // Posted before the second item is logged, so the kernel has removed the process by the time it
  // looks for the log target.
  Send(kDropPeer, {0, 0, 0});
  m_pKernel->Log("second", "text", 100);
  ASSERT_TRUE(m_logging.WaitForId(MSG_LOG_ITEM));
  // Being the first item in the logging queue, it also shows that "first" went to the peer alone.
  EXPECT_EQ(m_logging.ItemsWithId(MSG_LOG_ITEM)[0].strLabel, "second");
}

TEST_F(KernelTest, StartedModulesLearnOfEachOtherAndOfAStop) {
  AddProbe(3);
  AddProbe(4);
  auto pFar = AddPeer(kFarComputer, kFarProcess);
  StartAll();
  // Builds a condition for WaitUntil: the recorder has seen an announcement sent by the given
  // module, with inner id 1 for active or 0 for stopped. A module is expected to hear of its own
  // start as well.
  auto sawActive = [](uint16_t nModule, int64_t nActive) {
    return [=](const std::vector<SSeen>& items) {
      for (const SSeen& s : items)
        if (s.nId == kSeenAnnounced && s.from == CModuleAddress(nModule, kOwnProcess, kOwnComputer) &&
            s.nInnerId == nActive)
          return true;
      return false;
    };
  };
  for (uint16_t nModule : {3, 4}) {
    SCOPED_TRACE(nModule);
    EXPECT_TRUE(m_seen[nModule]->WaitUntil(sawActive(3, 1)));
    EXPECT_TRUE(m_seen[nModule]->WaitUntil(sawActive(4, 1)));
  }
  // Each start is announced to the peer kernel too.
  ASSERT_TRUE(pFar->WaitForId(MSG_MODULE_ANNOUNCE, 2));
  EXPECT_EQ(m_logging.CountLabel("modulestart"), 2u);

  m_pKernel->RequestStartStopModule(4, false);
  EXPECT_TRUE(m_seen[4]->WaitForId(kSeenDestroyed));
  // Both waits must succeed before IsActive is read, as the stop runs on other threads and the
  // request only asks for it.
  EXPECT_TRUE(m_seen[3]->WaitUntil(sawActive(4, 0)));
  EXPECT_TRUE(m_pKernel->FindModule(3)->IsActive());
  // A stopped module stays registered, so FindModule still returns an entry for it.
  EXPECT_FALSE(m_pKernel->FindModule(4)->IsActive());
}

TEST_F(KernelTest, AConsolePassesRequestsOnToItsServersAndAServerKeepsThem) {
  for (uint32_t nRole : {kRoleDataServer, kRoleConsole}) {
    SCOPED_TRACE(nRole);
    // Replaces the kernel from SetUp, so each round has its own role and its own peer.
    Make(nRole);
    const size_t nInfos = m_host.Count(MSG_HOST_SERVER_INFO);
    AddProbe(3);
    auto pFar = AddPeer(kFarComputer, kFarProcess);
    StartAll();
    Send(MSG_REMOTE_SHUTDOWN, {0, 0, 0}, kOutsider, [](CMessage& m) { m.WriteUInt(1); });
    Send(MSG_SET_REMOTE_ROOT, {0, 0, 0}, kOutsider, [](CMessage& m) { m.WriteString("D:/Races"); });
    // A language that the tables do not know changes nothing and tells nobody.
    Send(MSG_SELECT_LANGUAGE, {0, 0, 0}, kOutsider, [](CMessage& m) { m.WriteInt(0x7654); });
    // A server seen by discovery: the modules and the host hear of it.
    Send(MSG_SERVER_INFO, {0, 0, 0}, kOutsider, [](CMessage& m) {
      CKernelInfo info(77);
      info.Serialize(m, false);
    });
    Send(0x7FFF, {0, kFarProcess, kFarComputer});
    ASSERT_TRUE(pFar->WaitForId(0x7FFF));
    // The host queue still holds the messages of the first round, so the wait asks for one more
    // than were there at its start.
    ASSERT_TRUE(m_host.WaitForId(MSG_HOST_SERVER_INFO, nInfos + 1));
    std::vector<uint16_t> toPeer;
    for (const SSeen& s : pFar->Items())
      if (s.nId != MSG_MODULE_ANNOUNCE && s.nId != 0x7FFF) toPeer.push_back(s.nId);
    if (nRole == kRoleConsole) {
      // The console sends MSG_REMOTE_SHUTDOWN on under another id, MSG_SHUTDOWN_REQUEST, and the
      // root under its own id, in the order of posting.
      EXPECT_EQ(toPeer, (std::vector<uint16_t>{MSG_SHUTDOWN_REQUEST, MSG_SET_REMOTE_ROOT}));
    } else {
      EXPECT_TRUE(toPeer.empty());
    }
    // The language request was posted before the marker, so it has been handled by now. The count
    // covers both rounds.
    EXPECT_EQ(m_host.Count(MSG_HOST_LANGUAGE_CHANGED), 0u);
    ASSERT_TRUE(m_seen[3]->WaitForId(kSeenKernelInfo));
    EXPECT_EQ(m_seen[3]->ItemsWithId(kSeenKernelInfo)[0].nInnerId, 77);
  }
}

}  // namespace
