#include "kernel/KernelLinks.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "kernel/HotKeys.h"
#include "kernel/KernelConfig.h"
#include "kernel/KernelObserver.h"
#include "kernel/KernelServices.h"
#include "kernel/KernelStartStop.h"
#include "kernel/KernelTestSupport.h"
#include "kernel/KernelThread.h"
#include "kernel/LinkTestSupport.h"
#include "kernel/ModuleContainer.h"
#include "kernel/Package.h"
#include "kernel/SocketListener.h"
#include "kernel/TimerService.h"
#include "kernel/WebFileManager.h"

namespace fs = std::filesystem;
using namespace kerneltest;
using namespace linktest;

namespace {

constexpr uint16_t kProbeModule = 4;
// A probe asked kAsk sends kQuestion to the module named in the payload and waits for kAnswer.
constexpr uint16_t kAsk = 702;
constexpr uint16_t kQuestion = 700;
constexpr uint16_t kAnswer = 701;
constexpr uint16_t kSeenAnswer = 0xF0F0;

// The host of one kernel: records every host message as it is posted.
class CLinkHost : public CKernelObserver, public CRecorder {
 public:
  void Post(std::unique_ptr<CMessage> pMessage) override {
    if (pMessage) Add(SSeen::Of(*pMessage));
  }
  void OnMessagePosted() override {}
  void OnKernelReady(int64_t) override {}
};

// One kernel in this test program, with its own identity, data folder and settings, and a
// probe module that records what it handles and answers requests 700 with 701.
struct SNode {
  // bStartModules: the probe is registered and started as soon as the kernel is ready, as the
  // program's host does; otherwise the test does it with StartModules.
  SNode(int64_t nComputer, uint32_t nProcess, uint32_t nRole, const std::map<std::string, std::string>& settings = {},
        uint8_t nProduct = 23, bool bExpectReady = true, bool bStartModules = true) {
    own.nComputerId = nComputer;
    own.nProcessId = nProcess;
    own.nProductId = nProduct;
    own.nAddress = kLoopback;
    own.nRole = nRole;
    own.strDataFolder = folder.DataFolder();
    own.strHostName = "host" + std::to_string(nProcess);
    CKernelConfig config;
    config.Open(own.strDataFolder, nRole);
    for (const auto& [key, value] : settings) config.SetValue(key, value);
    std::string strError;
    EXPECT_TRUE(config.Save(strError)) << strError;
    pKernel = host.CreateKernel(own);
    if (!bExpectReady) return;
    EXPECT_TRUE(host.WaitForId(MSG_HOST_KERNEL_READY));
    if (bStartModules) StartModules();
  }
  void StartModules() {
    auto pRecorder = pSeen;
    pKernel->RegisterModule(CModuleDescriptor(kProbeModule, "Probe", 0, [pRecorder] {
      return new CProbeModule(pRecorder, [](CProbeModule& module, CMessage& m) -> std::unique_ptr<CMessage> {
        if (m.m_nId == kAsk) {
          // Asks the module named in the payload, waiting on this module's thread.
          CModuleAddress to;
          m.ReadUShort(to.nModuleId).ReadUInt(to.nProcessId).ReadInt64(to.nComputerId);
          std::unique_ptr<CMessage> pAnswer = module.KernelSendMessageAndWait(std::make_unique<CMessage>(kQuestion, to));
          if (pAnswer) module.Note(kSeenAnswer, pAnswer->m_nId);
          return nullptr;
        }
        if (m.m_nId != kQuestion) return nullptr;
        auto pReply = std::make_unique<CMessage>(kAnswer, m);
        pReply->WriteString("answer");
        return pReply;
      });
    }));
    pKernel->RequestStartAllModules();
    EXPECT_TRUE(pSeen->WaitForId(kSeenStart));
  }
  ~SNode() { host.DeleteKernel(); }

  uint16_t Port() const {
    CSocketListener* p = host.GetKernelStartStop()->GetLinks().GetListener();
    return p ? p->GetPort() : 0;
  }
  void Open(const SNode& other) { pKernel->RequestOpenConnection(static_cast<int32_t>(kLoopback), other.Port()); }
  // Waits for the kernel thread to have handled everything posted so far.
  void Settle() {
    std::atomic<bool> bDone{false};
    pKernel->SetHandler(0x7FF0, [&bDone](std::unique_ptr<CMessage>) { bDone = true; });
    pKernel->Post(std::make_unique<CMessage>(0x7FF0, 0, 0, 0));
    for (int i = 0; i < 10000 && !bDone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::string Logs() const {
    std::string all;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder.Path() / "Log", ec)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      all += ss.str();
    }
    return all;
  }

  CTempFolder folder;
  CKernelIdentity own;
  CLinkHost host;
  CKernelThread* pKernel = nullptr;
  std::shared_ptr<CRecorder> pSeen = std::make_shared<CRecorder>();
};

size_t CountOf(const std::string& strText, const std::string& strWhat) {
  size_t n = 0;
  for (size_t i = strText.find(strWhat); i != std::string::npos; i = strText.find(strWhat, i + 1)) ++n;
  return n;
}

bool WaitFor(const std::function<bool()>& pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

constexpr int64_t kComputerA = 0x00000A0000000001;
constexpr int64_t kComputerB = 0x00000B0000000002;

TEST(KernelLinksTest, LinkedKernelsSeeEachOthersModulesAndAnswerRequests) {
  SNode a(kComputerA, 100, kRoleDataServer);
  SNode b(kComputerB, 200, kRoleDataServer);
  std::atomic<int> nSyncs{0};
  b.pKernel->SetClockSync([&nSyncs](uint32_t) {
    ++nSyncs;
    return 1234;
  });
  ASSERT_NE(a.Port(), 0);
  b.Open(a);
  // Each side's module learns of the other's from the peer's kernel information.
  auto Announced = [](SNode& node, const CModuleAddress& module) {
    return node.pSeen->WaitUntil([&](const std::vector<SSeen>& items) {
      for (const SSeen& s : items)
        if (s.nId == kSeenAnnounced && s.from == module && s.nInnerId == 1) return true;
      return false;
    });
  };
  ASSERT_TRUE(Announced(b, CModuleAddress(kProbeModule, 100, kComputerA)));
  ASSERT_TRUE(Announced(a, CModuleAddress(kProbeModule, 200, kComputerB)));
  ASSERT_TRUE(a.host.WaitForId(MSG_HOST_PEER_CONNECTED));
  ASSERT_TRUE(b.host.WaitForId(MSG_HOST_PEER_CONNECTED));

  // A request from B's module to A's module, answered across the link to the waiting module.
  auto pAsk = std::make_unique<CMessage>(kAsk, CModuleAddress(kProbeModule, 0, 0));
  pAsk->SetSource(CModuleAddress(9, 200, kComputerB));
  pAsk->WriteUShort(kProbeModule).WriteUInt(100).WriteInt64(kComputerA);
  b.pKernel->Post(std::move(pAsk));
  ASSERT_TRUE(b.pSeen->WaitForId(kSeenAnswer));
  EXPECT_EQ(b.pSeen->ItemsWithId(kSeenAnswer)[0].nInnerId, kAnswer);
  ASSERT_TRUE(a.pSeen->WaitForId(kQuestion));
  EXPECT_EQ(a.pSeen->ItemsWithId(kQuestion)[0].from, CModuleAddress(kProbeModule, 200, kComputerB));

  // Outgoing to a server of the own product on another computer: its time source.
  EXPECT_EQ(b.pKernel->GetTimeSource(), kLoopback);
  EXPECT_EQ(nSyncs.load(), 1);
  ASSERT_TRUE(b.host.WaitForId(MSG_HOST_CLOCK_SYNCED));
  EXPECT_FALSE(a.pKernel->HasTimeSource());
  EXPECT_EQ(a.pKernel->GetRemoteLinkCount(), 1);
  EXPECT_EQ(b.pKernel->GetRemoteLinkCount(), 1);

  // Closing all: both sides are told, the modules of the peer go inactive, the time source goes.
  b.pKernel->RequestCloseAllConnections();
  ASSERT_TRUE(a.host.WaitForId(MSG_HOST_PEER_DISCONNECTED));
  ASSERT_TRUE(b.host.WaitForId(MSG_HOST_PEER_DISCONNECTED));
  ASSERT_TRUE(WaitFor([&] { return a.pKernel->GetRemoteLinkCount() == 0 && b.pKernel->GetRemoteLinkCount() == 0; }));
  b.Settle();
  EXPECT_FALSE(b.pKernel->HasTimeSource());
  EXPECT_TRUE(a.pSeen->WaitUntil([](const std::vector<SSeen>& items) {
    for (const SSeen& s : items)
      if (s.nId == kSeenAnnounced && s.from == CModuleAddress(kProbeModule, 200, kComputerB) && s.nInnerId == 0)
        return true;
    return false;
  }));

  // The peer can link again after all links were closed.
  b.Open(a);
  ASSERT_TRUE(b.host.WaitForId(MSG_HOST_PEER_CONNECTED, 2));
  ASSERT_TRUE(WaitFor([&] { return a.pKernel->GetRemoteLinkCount() == 1; }));
}

TEST(KernelLinksTest, LinkCountsTimeSourceAndLogTargetFollowThePeer) {
  struct {
    const char* name;
    uint8_t nProductA;
    int64_t nComputerA;
    uint32_t nRoleA;
    uint32_t nRoleB;
    int32_t nRemoteB, nLocalB;
    bool bTimeSourceB;
    bool bLogTargetB;  // B logs to A
    bool bLogTargetA;  // A logs to B
  } cases[] = {
      {"server of the own product elsewhere", 23, kComputerA, kRoleDataServer, kRoleDataServer, 1, 0, true, true, true},
      {"server on the same computer", 23, kComputerB, kRoleDataServer, kRoleConsole, 0, 1, false, true, false},
      {"result server for a console", 23, kComputerA, kRoleResultServer, kRoleConsole, 1, 0, true, true, false},
      {"result server for a server", 23, kComputerA, kRoleResultServer, kRoleDataServer, 1, 0, true, false, true},
      {"another product", 24, kComputerA, kRoleDataServer, kRoleDataServer, 0, 0, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SNode a(c.nComputerA, 100, c.nRoleA, {}, c.nProductA);
    SNode b(kComputerB, 200, c.nRoleB);
    b.Open(a);
    ASSERT_TRUE(b.host.WaitForId(MSG_HOST_PEER_CONNECTED));
    ASSERT_TRUE(a.host.WaitForId(MSG_HOST_PEER_CONNECTED));
    b.Settle();
    a.Settle();
    EXPECT_EQ(b.pKernel->GetRemoteLinkCount(), c.nRemoteB);
    EXPECT_EQ(b.pKernel->GetLocalLinkCount(), c.nLocalB);
    EXPECT_EQ(b.pKernel->GetTimeSource(), c.bTimeSourceB ? kLoopback : CKernelThread::kNoTimeSource);
    EXPECT_EQ(b.pKernel->GetLogTargetProcess(), c.bLogTargetB ? 100u : CKernelThread::kNoLogTarget);
    EXPECT_EQ(a.pKernel->GetLogTargetProcess(), c.bLogTargetA ? 200u : CKernelThread::kNoLogTarget);
    // Closed, nothing of the peer stays in force.
    a.pKernel->RequestCloseAllConnections();
    ASSERT_TRUE(b.host.WaitForId(MSG_HOST_PEER_DISCONNECTED));
    ASSERT_TRUE(a.host.WaitForId(MSG_HOST_PEER_DISCONNECTED));
    b.Settle();
    a.Settle();
    EXPECT_EQ(b.pKernel->GetRemoteLinkCount() + b.pKernel->GetLocalLinkCount(), 0);
    EXPECT_EQ(a.pKernel->GetRemoteLinkCount() + a.pKernel->GetLocalLinkCount(), 0);
    EXPECT_FALSE(b.pKernel->HasTimeSource());
    EXPECT_EQ(b.pKernel->GetLogTargetProcess(), CKernelThread::kNoLogTarget);
    EXPECT_EQ(a.pKernel->GetLogTargetProcess(), CKernelThread::kNoLogTarget);
  }
}

TEST(KernelLinksTest, TwoLinkedDataServersWriteEachLogItemOnce) {
  SNode a(kComputerA, 100, kRoleDataServer);
  SNode b(kComputerB, 200, kRoleDataServer);
  b.Open(a);
  ASSERT_TRUE(a.host.WaitForId(MSG_HOST_PEER_CONNECTED));
  ASSERT_TRUE(b.host.WaitForId(MSG_HOST_PEER_CONNECTED));
  a.Settle();
  b.Settle();
  ASSERT_EQ(a.pKernel->GetLogTargetProcess(), 200u);
  ASSERT_EQ(b.pKernel->GetLogTargetProcess(), 100u);
  a.pKernel->Log("marker", "item-from-a", 100);
  b.pKernel->Log("marker", "item-from-b", 100);
  ASSERT_TRUE(WaitFor([&] {
    return CountOf(a.Logs() + b.Logs(), "item-from-a") >= 1 && CountOf(a.Logs() + b.Logs(), "item-from-b") >= 1;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a bounce would have come back by now
  EXPECT_EQ(CountOf(b.Logs(), "item-from-a"), 1u);
  EXPECT_EQ(CountOf(a.Logs(), "item-from-b"), 1u);
  EXPECT_EQ(CountOf(a.Logs(), "item-from-a"), 0u);
  EXPECT_EQ(CountOf(b.Logs(), "item-from-b"), 0u);
}

TEST(KernelLinksTest, IdleLinksStayUpOnKeepAlives) {
  SNode a(kComputerA, 100, kRoleDataServer, {{"LinkTurnMs", "20"}});
  SNode b(kComputerB, 200, kRoleDataServer, {{"LinkTurnMs", "20"}});
  b.Open(a);
  ASSERT_TRUE(a.host.WaitForId(MSG_HOST_PEER_CONNECTED));
  // Far more than 30 turns of 20 ms without a module speaking.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(a.host.Count(MSG_HOST_PEER_DISCONNECTED), 0u);
  EXPECT_EQ(b.host.Count(MSG_HOST_PEER_DISCONNECTED), 0u);
}

// A console that links the moment the port opens, while the host has not registered the
// modules yet, and sends its request without waiting: the link is taken only once the modules
// are registered and started, and the request reaches its module and is answered (a link
// taken before would have carried it to a module that was not there, and it was dropped).
TEST(KernelLinksTest, ARequestSentWhileTheServerStartsIsAnswered) {
  SNode a(kComputerA, 100, kRoleDataServer, {}, 23, true, false);
  CSocketListener* pListener = a.host.GetKernelStartStop()->GetLinks().GetListener();
  ASSERT_NE(pListener, nullptr);
  CRawPeer peer;
  ASSERT_TRUE(peer.Connect(a.Port()));
  ASSERT_TRUE(peer.SendHandshake(PeerHandshake(kComputerB, 300)));
  CMessage question(kQuestion, CModuleAddress(kProbeModule, 100, kComputerA));
  question.SetSource(CModuleAddress(0x30, 300, kComputerB));
  question.SetFlags(1, 0, 0, kMessageVersionWord);
  question.m_nInnerId = 77;
  ASSERT_TRUE(peer.SendFrame(question));
  EXPECT_FALSE(pListener->IsTakingPeers());

  a.StartModules();
  EXPECT_TRUE(pListener->IsTakingPeers());
  CLinkHandshake seen;
  ASSERT_TRUE(peer.ReadHandshake(seen));
  std::unique_ptr<CMessage> pAnswer;
  while (!pAnswer) {
    std::unique_ptr<CMessage> p = peer.ReadFrame();
    if (!p) break;
    if (p->m_nId == kAnswer) pAnswer = std::move(p);
  }
  ASSERT_NE(pAnswer, nullptr);
  EXPECT_EQ(pAnswer->m_nInnerId, 77);
  EXPECT_EQ(pAnswer->m_To, CModuleAddress(0x30, 300, kComputerB));
  EXPECT_EQ(a.pSeen->ItemsWithId(kQuestion).size(), 1u);
}

TEST(KernelLinksTest, AnotherVersionIsRefusedOnBothSides) {
  SNode a(kComputerA, 100, kRoleDataServer);
  // A client of another version gets the server's record and the door.
  CRawPeer client;
  ASSERT_TRUE(client.Connect(a.Port()));
  ASSERT_TRUE(client.SendHandshake(PeerHandshake(kComputerB, 300, 3, 23, 0x04020000)));
  CLinkHandshake seen;
  ASSERT_TRUE(client.ReadHandshake(seen));
  EXPECT_EQ(seen.nVersion, kLinkProtocolVersion);
  EXPECT_EQ(seen.nComputerId, kComputerA);
  EXPECT_EQ(seen.strHostName, "host100");
  EXPECT_TRUE(client.WaitClosed());

  // A server of another version: the outgoing side tells its host.
  platform::CTcpListener server;
  int nError = 0;
  ASSERT_TRUE(server.Listen(kLoopback, 0, 2, nError));
  a.pKernel->RequestOpenConnection(static_cast<int32_t>(kLoopback), server.GetPort());
  platform::CTcpSocket socket;
  ASSERT_EQ(server.Accept(socket, kLong), platform::ESocketStatus::kOk);
  CRawPeer peer;
  peer.Adopt(std::move(socket));
  ASSERT_TRUE(peer.ReadHandshake(seen));
  ASSERT_TRUE(peer.SendHandshake(PeerHandshake(kComputerB, 300, 0, 23, 0x04020000)));
  ASSERT_TRUE(a.host.WaitForId(MSG_HOST_VERSION_MISMATCH));
  const SSeen mismatch = a.host.ItemsWithId(MSG_HOST_VERSION_MISMATCH)[0];
  uint32_t nAddress = 0, nVersion = 0;
  std::memcpy(&nAddress, mismatch.payload.data(), 4);
  std::memcpy(&nVersion, mismatch.payload.data() + 4, 4);
  EXPECT_EQ(nAddress, kLoopback);
  EXPECT_EQ(nVersion, 0x04020000u);
  EXPECT_EQ(a.host.Count(MSG_HOST_PEER_CONNECTED), 0u);
  EXPECT_EQ(a.host.Count(MSG_HOST_CONNECT_FAILED), 0u);

  // Nobody there at all: a failed connect, told to the host and the modules.
  const uint16_t nPort = server.GetPort();
  server.Close();
  a.pKernel->RequestOpenConnection(static_cast<int32_t>(kLoopback), nPort);
  ASSERT_TRUE(a.host.WaitForId(MSG_HOST_CONNECT_FAILED));
  ASSERT_TRUE(a.pSeen->WaitForId(kSeenLinkFailed));
  EXPECT_EQ(a.pSeen->ItemsWithId(kSeenLinkFailed)[0].nInnerId, nPort);
  a.Settle();
  EXPECT_EQ(a.pKernel->GetLinkTable().GetCount(), 0u);
}

TEST(KernelLinksTest, SilentAndHalfHandshakesDelayNobodyAndNeverBecomeLinks) {
  SNode a(kComputerA, 100, kRoleDataServer, {{"LinkHandshakeMs", "6000"}});
  CRawPeer silent, half;
  ASSERT_TRUE(silent.Connect(a.Port()));
  ASSERT_TRUE(half.Connect(a.Port()));
  uint8_t bytes[kHandshakeSize];
  PeerHandshake(kComputerB, 300).Encode(bytes);
  ASSERT_TRUE(half.SendBytes(bytes, 20));
  // A real peer links while both still hold their handshakes open.
  SNode b(kComputerB, 200, kRoleDataServer);
  const auto start = std::chrono::steady_clock::now();
  b.Open(a);
  ASSERT_TRUE(b.host.WaitForId(MSG_HOST_PEER_CONNECTED));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Both are closed at their handshake time and never come up.
  EXPECT_TRUE(silent.WaitClosed());
  EXPECT_TRUE(half.WaitClosed());
  a.Settle();
  EXPECT_EQ(a.host.Count(MSG_HOST_PEER_CONNECTED), 1u);
}

// One address holds only a few handshakes; beyond them its connections are closed at once,
// logged once a minute, and a peer from another address still links.
TEST(KernelLinksTest, OneAddressHoldsOnlyAFewHandshakes) {
  SNode a(kComputerA, 100, kRoleDataServer, {{"LinkHandshakeMs", "6000"}, {"LinkHandshakesPerAddress", "2"}});
  CRawPeer silent[5];
  for (CRawPeer& peer : silent) ASSERT_TRUE(peer.Connect(a.Port()));
  // The two held wait for their handshake time; the rest are closed at once.
  for (int i = 2; i < 5; ++i) EXPECT_TRUE(silent[i].WaitClosed(3000)) << i;
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(silent[i].WaitClosed(50)) << i;
  CRawPeer other;
  ASSERT_TRUE(other.Connect(a.Port(), kOtherLoopback));
  ASSERT_TRUE(other.SendHandshake(PeerHandshake(kComputerB, 300)));
  CLinkHandshake seen;
  ASSERT_TRUE(other.ReadHandshake(seen));
  ASSERT_TRUE(a.host.WaitForId(MSG_HOST_PEER_CONNECTED));
  EXPECT_TRUE(
      WaitFor([&] { return CountOf(a.Logs(), "Connection refused from 127.0.0.1 (2 handshakes of the address") == 1; }));
  EXPECT_EQ(CountOf(a.Logs(), "Connection refused"), 1u);
}

// A raw peer linked to A's kernel, speaking for process 300 of computer B.
struct SLinkedRawPeer {
  explicit SLinkedRawPeer(SNode& node, uint32_t nProcess = 300, uint32_t nRole = kRoleConsole) : nProcessId(nProcess) {
    EXPECT_TRUE(peer.Connect(node.Port()));
    EXPECT_TRUE(peer.SendHandshake(PeerHandshake(kComputerB, nProcess, nRole)));
    CLinkHandshake seen;
    EXPECT_TRUE(peer.ReadHandshake(seen));
    own = CModuleAddress(0, nProcess, kComputerB);
    // The kernel's information arrives once the link is ready.
    for (std::unique_ptr<CMessage> p = peer.ReadFrame(); p; p = peer.ReadFrame()) {
      if (p->m_nId != MSG_PEER_KERNEL_INFO) continue;
      pInfo = std::move(p);
      break;
    }
  }
  void Send(uint16_t nId, uint16_t nToModule, uint16_t nFromModule, const std::function<void(CMessage&)>& fill) {
    auto p = std::make_unique<CMessage>(nId, CModuleAddress(nToModule, 100, kComputerA));
    p->SetSource(CModuleAddress(nFromModule, nProcessId, kComputerB));
    fill(*p);
    EXPECT_TRUE(peer.SendFrame(*p));
  }
  CRawPeer peer;
  uint32_t nProcessId;
  CModuleAddress own;
  std::unique_ptr<CMessage> pInfo;  // the kernel information that the linked kernel sent
};

TEST(KernelLinksTest, APeerCannotCloseAnotherPeersLinkNorDescribeOthers) {
  SNode a(kComputerA, 100, kRoleDataServer);
  SNode b(kComputerB, 200, kRoleDataServer);
  b.Open(a);
  ASSERT_TRUE(a.host.WaitForId(MSG_HOST_PEER_CONNECTED));
  SLinkedRawPeer raw(a);
  ASSERT_TRUE(a.host.WaitForId(MSG_HOST_PEER_CONNECTED, 2));
  // The linked kernel described its own computer and process only, and ended with a u32 0.
  ASSERT_NE(raw.pInfo, nullptr);
  EXPECT_EQ(raw.pInfo->m_From, CModuleAddress(0, 100, kComputerA));
  EXPECT_EQ(raw.pInfo->m_To, CModuleAddress(0, 300, kComputerB));
  EXPECT_EQ(raw.pInfo->GetInt64(), kComputerA);
  raw.pInfo->GetUInt();
  EXPECT_EQ(raw.pInfo->GetUInt(), 1u);
  CProcessRecordData described;
  ASSERT_TRUE(described.Read(*raw.pInfo));
  EXPECT_EQ(described.nProcessId, 100u);
  ASSERT_EQ(described.modules.size(), 1u);
  EXPECT_EQ(described.modules[0].nModuleId, kProbeModule);
  EXPECT_EQ(raw.pInfo->GetUInt(), 0u);
  EXPECT_EQ(raw.pInfo->GetRemaining(), 0u);
  EXPECT_FALSE(raw.pInfo->IsFailed());
  // Forged notices naming B's link, and kernel information about B's process and another.
  raw.Send(MSG_CLOSE_CONNECTION, 0, 0, [](CMessage& m) { m.WriteInt64(kComputerB).WriteUInt(200); });
  raw.Send(MSG_LINK_CLOSED, 0, 0, [](CMessage& m) { m.WriteUInt(1).WriteUInt(kLinkProtocolVersion); });
  raw.Send(MSG_PEER_KERNEL_INFO, 0, 0, [](CMessage& m) {
    m.WriteInt64(kComputerB).WriteUInt(0x0100007F).WriteUInt(2);
    m.WriteUInt(200).WriteByte(23).WriteUInt(1).WriteUShort(9).WriteString("Fake").WriteUInt(0).WriteUInt(1);
    m.WriteUInt(300).WriteByte(23).WriteUInt(1).WriteUShort(8).WriteString("Own").WriteUInt(0).WriteUInt(1);
    m.WriteUInt(0);
  });
  raw.Send(MSG_PEER_KERNEL_INFO, 0, 0, [](CMessage& m) {
    m.WriteInt64(kComputerA).WriteUInt(0x0100007F).WriteUInt(1);
    m.WriteUInt(100).WriteByte(23).WriteUInt(1).WriteUShort(9).WriteString("Fake").WriteUInt(0).WriteUInt(1);
    m.WriteUInt(0);
  });
  ASSERT_TRUE(a.pSeen->WaitUntil([](const std::vector<SSeen>& items) {
    for (const SSeen& s : items)
      if (s.nId == kSeenAnnounced && s.from == CModuleAddress(8, 300, kComputerB)) return true;
    return false;
  }));
  a.Settle();
  for (const SSeen& s : a.pSeen->ItemsWithId(kSeenAnnounced)) EXPECT_NE(s.from.nModuleId, 9) << s.from.nProcessId;
  EXPECT_EQ(a.pKernel->FindComputer(kComputerB)->FindModule(200, 9), nullptr);
  EXPECT_EQ(a.host.Count(MSG_HOST_PEER_DISCONNECTED), 0u);
  EXPECT_EQ(b.host.Count(MSG_HOST_PEER_DISCONNECTED), 0u);
  EXPECT_EQ(a.pKernel->GetRemoteLinkCount(), 2);
}

TEST(KernelLinksTest, WhatAPeerCreatesIsCappedAndReleasedWithItsLink) {
  SNode a(kComputerA, 100, kRoleDataServer);
  CKernelServices& services = a.host.GetKernelStartStop()->GetServices();
  {
    SLinkedRawPeer raw(a);
    for (int i = 0; i < 40; ++i) {
      raw.Send(MSG_TIMER_SUBSCRIBE, 0, 5, [i](CMessage& m) { m.WriteInt64(i).WriteUInt(60000); });
      raw.Send(MSG_HOTKEY_REGISTER, 0, 5, [i](CMessage& m) { m.WriteUInt(1).WriteUInt(0x20000 + i); });
      raw.Send(MSG_ERROR_REPORT, 0, 5, [](CMessage& m) {
        m.WriteString("<message>x</message><evil/>").WriteString("").WriteString("").WriteString("");
      });
    }
    for (int i = 0; i < 300; ++i) {
      raw.Send(MSG_MODULE_ANNOUNCE, 0, 0, [i](CMessage& m) {
        m.WriteInt64(kComputerB).WriteUInt(0x0100007F).WriteUInt(300).WriteUShort(static_cast<uint16_t>(10 + i));
        m.WriteString("M").WriteUInt(0).WriteUInt(1);
      });
    }
    ASSERT_TRUE(WaitFor([&] { return services.GetTimer()->GetSubscriptionCount() == CKernelLinks::kMaxPeerTimers; }));
    a.Settle();
    ASSERT_TRUE(WaitFor([&] { return CountOf(a.Logs(), "Exception occurred") == CKernelLinks::kMaxPeerErrorReports; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    a.Settle();
    EXPECT_EQ(services.GetTimer()->GetSubscriptionCount(), CKernelLinks::kMaxPeerTimers);
    CKeyClient client;
    EXPECT_TRUE(services.GetHooks()->FindClient(0x20000 + CKernelLinks::kMaxPeerHotKeys - 1, client));
    EXPECT_FALSE(services.GetHooks()->FindClient(0x20000 + CKernelLinks::kMaxPeerHotKeys, client));
    EXPECT_EQ(static_cast<size_t>(a.pKernel->FindComputer(kComputerB)->GetProcess(300)->GetModules().GetCount()),
              CKernelLinks::kMaxPeerModules);
    EXPECT_EQ(CountOf(a.Logs(), "Exception occurred"), CKernelLinks::kMaxPeerErrorReports);
    EXPECT_GE(CountOf(a.Logs(), "peerlimit"), 1u);
    // The report texts of a peer are element text: its markup is escaped.
    size_t nReports = 0;
    for (const fs::directory_entry& e : fs::directory_iterator(a.folder.Path() / "Log")) {
      if (e.path().filename().string().rfind("error-", 0) != 0) continue;
      std::ifstream in(e.path());
      std::stringstream ss;
      ss << in.rdbuf();
      EXPECT_EQ(ss.str().find("<evil/>"), std::string::npos);
      EXPECT_NE(ss.str().find("&lt;evil/&gt;"), std::string::npos);
      ++nReports;
    }
    EXPECT_EQ(nReports, CKernelLinks::kMaxPeerErrorReports);
  }
  // The raw peer has gone: its subscriptions and keys go with its link.
  ASSERT_TRUE(a.host.WaitForId(MSG_HOST_PEER_DISCONNECTED));
  ASSERT_TRUE(WaitFor([&] { return services.GetTimer()->GetSubscriptionCount() == 0; }));
  a.Settle();
  CKeyClient client;
  EXPECT_FALSE(services.GetHooks()->FindClient(0x20000, client));
  EXPECT_EQ(a.pKernel->FindComputer(kComputerB)->GetProcess(300), nullptr);
}

// Consoles that read nothing each ask several times for a file, beyond what the File Server
// keeps for all links ("LinkFileTotal"): beside the total, what they hold of the reserve is one
// reply, however many of them ask, and a console that has shown it takes its replies is still
// answered from the reserve. Once they read, each has every reply in order.
TEST(KernelLinksTest, ConsolesThatReadNothingHoldTheFileTotalAndOneReply) {
  constexpr uint64_t kTotal = 4u << 20;
  constexpr size_t kFile = 256u << 10;
  SNode a(kComputerA, 100, kRoleDataServer, {{"LinkFileTotal", std::to_string(kTotal)}}, 23, true, false);
  const std::string strFolder = a.folder.DataFolder();
  std::ofstream(strFolder + "hoard.bin", std::ios::binary) << std::string(kFile, 'h');
  std::ofstream(strFolder + "small.bin", std::ios::binary) << std::string(8u << 10, 's');
  a.pKernel->RegisterModule(CModuleDescriptor(CWebFileManager::kModuleId, CWebFileManager::kModuleName, 0, [strFolder] {
    return new CWebFileManager([strFolder](uint32_t nKind) { return nKind == 1 ? strFolder : std::string(); });
  }));
  a.StartModules();

  const auto readOf = [](int32_t nId, const char* pszFile = "hoard.bin") {
    return [nId, pszFile](CMessage& m) { m.WriteInt(nId).WriteInt(1).WriteString(pszFile); };
  };
  // Reads until the reply of that id has come whole.
  const auto awaitReply = [](CRawPeer& peer, int32_t nId) {
    for (std::unique_ptr<CMessage> p = peer.ReadFrame(); p; p = peer.ReadFrame()) {
      if (p->m_nId != MSG_FILE_READ) continue;
      p->Rewind();
      return p->GetInt() == nId && p->GetUInt() == 1u;
    }
    return false;
  };
  SLinkedRawPeer reader(a, 301);
  reader.Send(MSG_FILE_READ, CWebFileManager::kModuleId, 0x30, readOf(1));
  ASSERT_TRUE(awaitReply(reader.peer, 1));
  a.Settle();
  const std::shared_ptr<CLinkTotal> pTotal = a.pKernel->GetLinkTable().GetFileTotal();
  ASSERT_EQ(pTotal->GetBound(), kTotal);

  // The most the File Server's replies held at once, until it stops.
  struct SSampler {
    explicit SSampler(const CLinkTotal& total)
        : thread([this, &total] {
            while (bSampling) {
              nPeak = std::max(nPeak.load(), total.GetBytes());
              std::this_thread::yield();
            }
          }) {}
    ~SSampler() { Stop(); }
    uint64_t Stop() {
      bSampling = false;
      if (thread.joinable()) thread.join();
      return nPeak;
    }
    std::atomic<bool> bSampling{true};
    std::atomic<uint64_t> nPeak{0};
    std::thread thread;
  } sampler(*pTotal);
  constexpr int kHoarders = 10;
  constexpr int32_t kReads = 8;
  std::vector<std::unique_ptr<CRawPeer>> hoarders;
  for (int n = 0; n < kHoarders; ++n) {
    auto pPeer = std::make_unique<CRawPeer>();
    // What their systems take for them stays small, so what they hoard waits in the server.
    const int nBuffer = 4096;
    ASSERT_TRUE(pPeer->Socket().Create());
    ASSERT_EQ(setsockopt(pPeer->Socket().GetHandle(), SOL_SOCKET, SO_RCVBUF, &nBuffer, sizeof nBuffer), 0);
    ASSERT_TRUE(pPeer->Connect(a.Port()));
    const uint32_t nProcess = 310 + static_cast<uint32_t>(n);
    ASSERT_TRUE(pPeer->SendHandshake(PeerHandshake(kComputerB, nProcess, kRoleConsole)));
    CLinkHandshake seen;
    ASSERT_TRUE(pPeer->ReadHandshake(seen));
    // Once its link is ready, so that the next handshake from this address finds room.
    std::unique_ptr<CMessage> pInfo = pPeer->ReadFrame();
    while (pInfo && pInfo->m_nId != MSG_PEER_KERNEL_INFO) pInfo = pPeer->ReadFrame();
    ASSERT_TRUE(pInfo);
    for (int32_t i = 1; i <= kReads; ++i) {
      CMessage request(MSG_FILE_READ, CModuleAddress(CWebFileManager::kModuleId, 100, kComputerA));
      request.SetSource(CModuleAddress(0x30, nProcess, kComputerB));
      readOf(i)(request);
      ASSERT_TRUE(pPeer->SendFrame(request));
    }
    hoarders.push_back(std::move(pPeer));
  }
  ASSERT_TRUE(WaitFor([&] { return pTotal->IsOverBound(); }));
  // Behind the hoarders' requests, each served from the reserve while it takes its replies.
  for (int32_t nId = 2; nId <= 3; ++nId) {
    reader.Send(MSG_FILE_READ, CWebFileManager::kModuleId, 0x30, readOf(nId, "small.bin"));
    ASSERT_TRUE(awaitReply(reader.peer, nId)) << "not answered beside the hoarders";
  }
  const uint64_t nPeak = sampler.Stop();
  // The total may be passed by the reply that found it within its bound; beyond that, one reply
  // of the reserve.
  const uint64_t nReply = kFile + 1024;
  EXPECT_LE(nPeak, kTotal + 2 * nReply) << "of " << kHoarders << " hoarders' replies of " << nReply;

  // The replies each has in order.
  std::vector<int32_t> inOrder(hoarders.size(), 0);
  std::vector<std::thread> readers;
  for (size_t n = 0; n < hoarders.size(); ++n)
    readers.emplace_back([&, n] {
      for (std::unique_ptr<CMessage> p = hoarders[n]->ReadFrame(); p; p = hoarders[n]->ReadFrame()) {
        if (p->m_nId != MSG_FILE_READ) continue;
        p->Rewind();
        if (p->GetInt() != inOrder[n] + 1 || p->GetUInt() != 1u || ++inOrder[n] == kReads) break;
      }
    });
  for (std::thread& t : readers) t.join();
  for (size_t n = 0; n < hoarders.size(); ++n)
    EXPECT_EQ(inOrder[n], kReads) << "hoarder " << n << ", " << static_cast<int>(hoarders[n]->GetLastStatus());
}

TEST(KernelLinksTest, PeerCommandsAreLoggedAndCanBeRefused) {
  for (const char* pszSetting : {"allow", "refuse"}) {
    SCOPED_TRACE(pszSetting);
    SNode a(kComputerA, 100, kRoleDataServer, {{"PeerCommands", pszSetting}});
    SLinkedRawPeer raw(a);
    raw.Send(MSG_SET_REMOTE_ROOT, 0, 0, [](CMessage& m) { m.WriteString("/peer/root"); });
    ASSERT_TRUE(WaitFor([&] { return CountOf(a.Logs(), "peerrequest") == 1; }));
    a.Settle();
    const bool bRefused = std::string(pszSetting) == "refuse";
    EXPECT_EQ(a.pKernel->GetParameters().GetString("root"), bRefused ? "" : "/peer/root");
    EXPECT_EQ(CountOf(a.Logs(), bRefused ? "Refused request 0x101C from 127.0.0.1" : "Request 0x101C from 127.0.0.1"),
              1u);
  }
}

// Every kernel command of a peer (here its root and its language) comes only from the addresses
// of "PeerCommandsAllow" (by default this computer and its networks).
TEST(KernelLinksTest, PeerCommandsComeOnlyFromAllowedAddresses) {
  struct SCase {
    const char* pszAllow;
    bool bHonoured;
    const char* pszLogged;
  } cases[] = {
      {"10.1.2.3", false, "Refused request 0x101C from 127.0.0.1 (process 12C): the address is not in PeerCommandsAllow"},
      {"10.0.0.0/8 127.0.0.1", true, "Request 0x101C from 127.0.0.1"},
      {"", true, "Request 0x101C from 127.0.0.1"},
      // A list that does not read lets only this computer in.
      {"10.1", true, "PeerCommandsAllow has a bad entry '10.1'"},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszAllow);
    SNode a(kComputerA, 100, kRoleDataServer, {{"PeerCommandsAllow", c.pszAllow}});
    SLinkedRawPeer raw(a);
    raw.Send(MSG_SET_REMOTE_ROOT, 0, 0, [](CMessage& m) { m.WriteString("/peer/root"); });
    raw.Send(MSG_SELECT_LANGUAGE, 0, 0, [](CMessage& m) { m.WriteInt(9); });
    ASSERT_TRUE(WaitFor([&] { return CountOf(a.Logs(), "equest 0x101B from 127.0.0.1") == 1; }));
    a.Settle();
    EXPECT_EQ(a.pKernel->GetParameters().GetString("root"), c.bHonoured ? "/peer/root" : "");
    EXPECT_EQ(CountOf(a.Logs(), "Refused request 0x101B"), c.bHonoured ? 0u : 1u);
    EXPECT_TRUE(WaitFor([&] { return CountOf(a.Logs(), c.pszLogged) == 1; })) << a.Logs();
  }
}

TEST(KernelLinksTest, AFrameAboveTheCapClosesOnlyItsLink) {
  SNode a(kComputerA, 100, kRoleDataServer, {{"MaxLinkFrame", "1024"}});
  SNode b(kComputerB, 200, kRoleDataServer);
  b.Open(a);
  ASSERT_TRUE(a.host.WaitForId(MSG_HOST_PEER_CONNECTED));
  SLinkedRawPeer raw(a, 300);
  ASSERT_TRUE(a.host.WaitForId(MSG_HOST_PEER_CONNECTED, 2));
  raw.Send(800, kProbeModule, 5, [](CMessage& m) { m.SetLength(4096); });
  EXPECT_TRUE(raw.peer.WaitClosed());
  ASSERT_TRUE(a.host.WaitForId(MSG_HOST_PEER_DISCONNECTED));
  a.Settle();
  EXPECT_EQ(a.pKernel->GetRemoteLinkCount(), 1);
  EXPECT_EQ(b.host.Count(MSG_HOST_PEER_DISCONNECTED), 0u);
  // A logs to B, its peer data server.
  EXPECT_TRUE(WaitFor([&] { return CountOf(a.Logs() + b.Logs(), "frametoolarge") == 1; }));
}

TEST(KernelLinksTest, CloseConnectionForAnUnknownProcessOnlyLogs) {
  SNode a(kComputerA, 100, kRoleDataServer);
  auto pClose = std::make_unique<CMessage>(MSG_CLOSE_CONNECTION, 0, 0, 0);
  pClose->WriteInt64(kComputerA).WriteUInt(999);
  a.pKernel->Post(std::move(pClose));
  EXPECT_TRUE(WaitFor([&] { return CountOf(a.Logs(), "Close connection 127.0.0.1") == 1; }));
  EXPECT_EQ(a.pKernel->GetLocalComputer()->GetProcess(100), a.pKernel->GetLocalComputer()->GetLocalProcess());
}

TEST(KernelLinksTest, TheListenerHonoursItsSettings) {
  {
    // Only listed addresses come in.
    SNode a(kComputerA, 100, kRoleDataServer, {{"ConnectionAllow", "10.1.2.3"}});
    CRawPeer client;
    ASSERT_TRUE(client.Connect(a.Port()));
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_TRUE(WaitFor([&] { return CountOf(a.Logs(), "Connection refused from 127.0.0.1 (not allowed)") == 1; }));
  }
  {
    // A bad list keeps the service from starting rather than letting everyone in.
    SNode a(kComputerA, 100, kRoleDataServer, {{"ConnectionAllow", "10.1.2"}}, 23, false);
    EXPECT_TRUE(a.host.WaitForId(MSG_HOST_QUIT));
    EXPECT_TRUE(WaitFor([&] { return CountOf(a.Logs(), "ConnectionAllow has a bad entry '10.1.2'") == 1; }));
  }
  {
    // Links beyond the cap are refused and closed.
    SNode a(kComputerA, 100, kRoleDataServer, {{"MaxLinks", "1"}});
    SLinkedRawPeer first(a, 300);
    ASSERT_TRUE(a.host.WaitForId(MSG_HOST_PEER_CONNECTED));
    CRawPeer second;
    ASSERT_TRUE(second.Connect(a.Port()));
    ASSERT_TRUE(second.SendHandshake(PeerHandshake(kComputerB, 301)));
    CLinkHandshake seen;
    ASSERT_TRUE(second.ReadHandshake(seen));
    EXPECT_TRUE(second.WaitClosed());
    EXPECT_TRUE(WaitFor([&] { return CountOf(a.Logs(), "(too many links)") == 1; }));
    EXPECT_EQ(a.host.Count(MSG_HOST_PEER_CONNECTED), 1u);
  }
  {
    // The console role has no connection service.
    SNode c(kComputerA, 100, kRoleConsole);
    EXPECT_EQ(c.Port(), 0);
  }
}

}  // namespace
