// The appliance mode on a real start: a kernel made by its host (CreateKernel) on a temporary
// data folder, with the Data Manager on its own lists, the Virtual Decoder Manager on a fake
// appliance and a console whose decoder client connects the appliance and restores every
// passing each batch offers, as an operator would. What must hold is what a race needs: every
// passing of the configured decoder, the resent day and the live ones, lands once in
// "Passings.data" and once at the console, also across a reconnect and a resent live passing, and
// a live passing once across a restart, whatever the driver information made of its transponder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ApplianceTestSupport.h"
#include "dataclient/DMComm.h"
#include "datamanager/DMPassing.h"
#include "datamanager/DMPassingList.h"
#include "datamanager/DataManager.h"
#include "decoders/appliance/VirtualDecoderManager.h"
#include "kernel/BaseModule.h"
#include "kernel/KernelIdentity.h"
#include "kernel/KernelObserver.h"
#include "kernel/KernelThread.h"
#include "kernel/Package.h"
#include "model/DMCommObserver.h"

namespace {

using appliancetest::kApplianceNow;
using appliancetest::kHost;
using kerneltest::CRecorder;
using kerneltest::CTempFolder;
using kerneltest::SSeen;

constexpr int64_t kComputer = 0x0000AABBCCDD0404;
constexpr uint32_t kProcess = 4444;
constexpr uint16_t kConsoleId = 0x21;
constexpr const char* kPassword = "Sprint-Lap-42";
// Commands of the test to the console.
constexpr uint16_t kCmdConnect = 0x7301;
constexpr uint16_t kCmdDisconnect = 0x7302;
// What the console reports: a passing it received (transponder in the inner id, 0 for an
// auxiliary event with its bits in the label), a batch it restored, a connection state, a
// batch message with its count.
constexpr uint16_t kSeenPassing = 0x7F01;
constexpr uint16_t kSeenBatch = 0x7F02;
constexpr uint16_t kSeenConnection = 0x7F03;
constexpr uint16_t kSeenReady = 0x7F04;
constexpr uint16_t kSeenBatchMessage = 0x7F05;

// A console: the system's decoder client in a module of its own.
class CConsole : public CBaseModule, private CDMCommObserver {
 public:
  explicit CConsole(std::shared_ptr<CRecorder> pSeen) : m_pSeen(std::move(pSeen)) {}
  ~CConsole() override {
    if (m_pComm) CDMCommObserver::Detach(m_pComm.get());
  }

  void OnStart() override {
    m_pComm = std::make_unique<CDMComm>(this, 0);
    CDMCommObserver::Attach(m_pComm.get());
  }
  void OnModuleAnnounced(uint16_t nModuleId, uint32_t nProcessId, int64_t nComputerId, uint32_t nActive) override {
    if (m_pComm) m_pComm->OnModuleAnnounced(nModuleId, nProcessId, nComputerId, nActive);
  }
  std::unique_ptr<CMessage> HandleMessage(CMessage& message) override {
    if (message.m_From.nModuleId == CDMComm::kDecoderModuleId) {
      if (message.m_nId == MSG_DEC_PASSING_BATCH) Report(kSeenBatchMessage, message.GetUInt());
      message.Rewind();
      m_pComm->OnMessage(message);
    } else if (message.m_nId == kCmdConnect) {
      m_pComm->ConnectAppliance("timing-box", kHost, "timer", kPassword);
    } else if (message.m_nId == kCmdDisconnect) {
      m_pComm->DisconnectAppliance();
    }
    return nullptr;
  }
  void SendToClients(const CMessage&, uint32_t) override {}

 private:
  void Report(uint16_t nId, int64_t nValue, const std::string& strLabel = "") {
    SSeen s;
    s.nId = nId;
    s.nInnerId = nValue;
    s.strLabel = strLabel;
    m_pSeen->Add(std::move(s));
  }
  void OnReady() override { Report(kSeenReady, 0); }
  void OnPassings(CObjectVector<CBasePassing>* pPassings) override {
    for (const CBasePassing* p : *pPassings) Report(kSeenPassing, p->GetTransponder(), std::to_string(p->GetBits()));
  }
  // Everything the batch offers is restored at once.
  void OnPassingBatch() override {
    std::vector<uint32_t> ids;
    for (const CBasePassing* p : m_pComm->GetPassingBatch()) ids.push_back(static_cast<uint32_t>(p->GetDecoderPassingId()));
    for (uint32_t nId : ids) m_pComm->RestorePassing(nId);
    m_pComm->CommitChanges();
    Report(kSeenBatch, static_cast<int64_t>(ids.size()));
  }
  void OnApplianceConnection(std::string, std::string, std::string, std::string, uint32_t nState) override {
    Report(kSeenConnection, nState);
  }

  std::shared_ptr<CRecorder> m_pSeen;
  std::unique_ptr<CDMComm> m_pComm;
};

class CHost : public CKernelObserver, public CRecorder {
 public:
  void Post(std::unique_ptr<CMessage> pMessage) override {
    if (pMessage) Add(SSeen::Of(*pMessage));
  }
  void OnMessagePosted() override {}
  void OnKernelReady(int64_t) override {}
};

class ApplianceStartTest : public testing::Test {
 protected:
  void SetUp() override {
    appliancetest::ScriptTwoLoops(m_fake, kPassword, m_folder.Path());
  }
  void TearDown() override { m_host.DeleteKernel(); }

  void Start() {
    CKernelIdentity own;
    own.nComputerId = kComputer;
    own.nProcessId = kProcess;
    own.nProductId = 23;
    own.nAddress = 0x0100007F;
    own.nRole = kRoleDataServer;
    own.strDataFolder = m_folder.DataFolder();
    own.strHostName = "timing-pc";
    // A start after a stop: the host has seen the notices of the first.
    const size_t nReady = m_host.Count(MSG_HOST_KERNEL_READY);
    const size_t nInitialised = m_host.Count(MSG_HOST_MODULE_INITIALISED);
    m_pKernel = m_host.CreateKernel(own);
    ASSERT_NE(m_pKernel, nullptr);
    ASSERT_TRUE(m_host.WaitForId(MSG_HOST_KERNEL_READY, nReady + 1));
    SDataManagerSetup dm;
    dm.strDataFolder = m_folder.DataFolder();
    dm.strHostName = own.strHostName;
    dm.isFatFileSystem = [](const std::string&) { return false; };
    ASSERT_NE(m_pKernel->RegisterModule(CModuleDescriptor(CDataManager::kModuleId, CDataManager::kModuleName, 0,
                                                          [dm] { return new CDataManager(dm); })),
              nullptr);
    ASSERT_NE(m_pKernel->RegisterModule(GetVirtualDecoderManagerDescriptor()), nullptr);
    auto pSeen = m_pConsole;
    ASSERT_NE(m_pKernel->RegisterModule(
                  CModuleDescriptor(kConsoleId, "Console", 0, [pSeen] { return new CConsole(pSeen); })),
              nullptr);
    m_pKernel->RequestStartAllModules();
    ASSERT_TRUE(m_host.WaitForId(MSG_HOST_MODULE_INITIALISED, nInitialised + 3));
  }

  void Command(uint16_t nId) {
    auto p = std::make_unique<CMessage>(nId, CModuleAddress(kConsoleId, 0, 0));
    p->SetSource(CModuleAddress(0x50, kProcess, kComputer));
    m_pKernel->Post(std::move(p));
  }
  // Ticks the decoder module, as its 5-second timer does, until what the console saw satisfies
  // the predicate.
  bool TickUntil(const std::function<bool(const std::vector<SSeen>&)>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      Tick();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (pred(m_pConsole->Items())) return true;
    }
    return false;
  }
  void Tick() {
    auto pTick = std::make_unique<CMessage>(MSG_TIMER_TICK, CModuleAddress(CVirtualDecoderManager::kModuleId, 0, 0));
    pTick->SetSource(CModuleAddress(0, kProcess, kComputer));
    m_pKernel->Post(std::move(pTick));
  }
  bool WaitForPassings(size_t nCount) {
    return TickUntil([nCount](const std::vector<SSeen>& items) {
      return std::count_if(items.begin(), items.end(), [](const SSeen& s) { return s.nId == kSeenPassing; }) >=
             static_cast<std::ptrdiff_t>(nCount);
    });
  }
  static size_t CountConnection(const std::vector<SSeen>& items, uint32_t nState) {
    size_t n = 0;
    for (const SSeen& s : items) n += s.nId == kSeenConnection && s.nInnerId == nState;
    return n;
  }
  std::vector<int64_t> ConsolePassings() {
    std::vector<int64_t> out;
    for (const SSeen& s : m_pConsole->ItemsWithId(kSeenPassing)) out.push_back(s.nInnerId);
    return out;
  }
  // The passing file's records, in order: transponder (0 with its bits for an event).
  std::vector<std::unique_ptr<CDMPassing>> FileRecords() {
    std::ifstream in(m_folder.Path() / "Data" / CDMPassingList::kFileName, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::unique_ptr<CDMPassing>> out;
    EXPECT_GE(bytes.size(), CDMPassingList::kHeaderSize);
    if (bytes.size() < CDMPassingList::kHeaderSize) return out;
    EXPECT_EQ((bytes.size() - CDMPassingList::kHeaderSize) % CDMPassing::kRecordSize, 0u);
    for (size_t at = CDMPassingList::kHeaderSize; at + CDMPassing::kRecordSize <= bytes.size(); at += CDMPassing::kRecordSize) {
      auto p = std::make_unique<CDMPassing>();
      p->ReadRecord(bytes.data() + at);
      out.push_back(std::move(p));
    }
    return out;
  }
  uint32_t AddPassing(int64_t nTime, uint32_t nLoop, uint32_t nTransponder) {
    return appliancetest::AddPassing(m_fake, nTime, nLoop, nTransponder);
  }

  // A live passing of transponder 100 made two seconds before the appliance's time, under the
  // driver information given, is filed; the server starts again and connects, the appliance
  // resends its day and the console restores all it is offered. The passing file holds that
  // passing once, and a later live one after it.
  void ExpectFiledOnceAcrossARestart(const std::vector<SQXDriverInfo>& drivers) {
    m_fake.SetDriverInfo(drivers);
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(m_pConsole->WaitForId(kSeenReady));
    Command(kCmdConnect);
    ASSERT_TRUE(m_pConsole->WaitUntil([](const std::vector<SSeen>& items) { return CountConnection(items, 1) > 0; }));
    AddPassing(kApplianceNow - 2000000, 11, 100);
    ASSERT_TRUE(WaitForPassings(1));
    ASSERT_EQ(m_pConsole->Count(kSeenBatch), 0u) << "not live";
    m_host.DeleteKernel();

    m_pConsole = std::make_shared<CRecorder>();
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(m_pConsole->WaitForId(kSeenReady));
    Command(kCmdConnect);
    ASSERT_TRUE(TickUntil([](const std::vector<SSeen>& items) {
      return std::any_of(items.begin(), items.end(), [](const SSeen& s) { return s.nId == kSeenBatch; });
    }));
    AddPassing(kApplianceNow + 1, 11, 200);
    ASSERT_TRUE(TickUntil([](const std::vector<SSeen>& items) {
      return std::any_of(items.begin(), items.end(),
                         [](const SSeen& s) { return s.nId == kSeenPassing && s.nInnerId == 200; });
    }));
    m_host.DeleteKernel();
    m_pKernel = nullptr;
    std::vector<std::pair<int32_t, int32_t>> filed;  // decoder passing id, transponder
    for (const auto& p : FileRecords()) filed.emplace_back(p->GetDecoderPassingId(), p->GetTransponder());
    std::string strFiled;
    for (const auto& [nId, nTransponder] : filed) strFiled += " " + std::to_string(nTransponder);
    ASSERT_EQ(filed.size(), 2u) << "filed:" << strFiled;
    EXPECT_EQ(filed[1].second, 200);
    EXPECT_NE(filed[0].first, filed[1].first);
  }

  CTempFolder m_folder;
  CQXFakeAppliance m_fake{kHost};
  CHost m_host;
  CKernelThread* m_pKernel = nullptr;
  std::shared_ptr<CRecorder> m_pConsole = std::make_shared<CRecorder>();
};

TEST_F(ApplianceStartTest, EveryPassingOfTheConfiguredDecoderLandsOnceInThePassingFileAndAtTheConsole) {
  // The day on the appliance before the connect: three passings and a photocell event of the
  // configured loop, and a passing of the loop nobody set up, which is never offered.
  for (uint32_t i = 0; i < 3; ++i) AddPassing(kApplianceNow - 3600000000LL + i, 11, 100 + i);
  SQXAuxInfo photocell;
  photocell.nLibraryDecoderId = 9011;
  photocell.nTime = kApplianceNow - 1800000000LL;
  photocell.nFlags = 0;  // input 1
  m_fake.AddAuxEvent(photocell);
  AddPassing(kApplianceNow - 1000, 12, 199);

  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(m_pConsole->WaitForId(kSeenReady));
  Command(kCmdConnect);

  // The resent day comes as a batch at a tick; the console restores it, and it is filed.
  ASSERT_TRUE(WaitForPassings(4));
  const uint32_t nLive = AddPassing(kApplianceNow, 11, 4711);
  ASSERT_TRUE(WaitForPassings(5));
  // The appliance sends that live passing again; the next live one shows it was handled.
  m_fake.ResendPassing(nLive);
  AddPassing(kApplianceNow + 1, 11, 4712);
  ASSERT_TRUE(WaitForPassings(6));

  // Disconnected, the appliance takes a passing the server has not seen; the reconnect's
  // resent day holds it beside everything the server already has.
  const size_t nDisconnected = CountConnection(m_pConsole->Items(), 0);
  Command(kCmdDisconnect);
  ASSERT_TRUE(m_pConsole->WaitUntil(
      [&](const std::vector<SSeen>& items) { return CountConnection(items, 0) > nDisconnected; }));
  AddPassing(kApplianceNow - 500, 11, 4800);
  Command(kCmdConnect);
  ASSERT_TRUE(WaitForPassings(7));
  AddPassing(kApplianceNow + 2, 11, 4900);
  ASSERT_TRUE(WaitForPassings(8));

  // After a further tick the kept batch, asked for, is empty: nothing waits to be offered twice.
  const size_t nBatchMessages = m_pConsole->Count(kSeenBatchMessage);
  Tick();
  auto pAsk = std::make_unique<CMessage>(MSG_DEC_PASSING_BATCH, CModuleAddress(CVirtualDecoderManager::kModuleId, 0, 0));
  pAsk->SetSource(CModuleAddress(kConsoleId, kProcess, kComputer));
  m_pKernel->Post(std::move(pAsk));
  ASSERT_TRUE(m_pConsole->WaitForId(kSeenBatchMessage, nBatchMessages + 1));
  EXPECT_EQ(m_pConsole->ItemsWithId(kSeenBatchMessage).back().nInnerId, 0);
  int64_t nOffered = 0;
  for (const SSeen& s : m_pConsole->ItemsWithId(kSeenBatch)) nOffered += s.nInnerId;
  EXPECT_EQ(nOffered, 5);  // the day's four, then 4800

  EXPECT_EQ(ConsolePassings(), (std::vector<int64_t>{100, 101, 102, 0, 4711, 4712, 4800, 4900}));
  // Stopped, the server has closed the file: every passing once, in the order it came, the
  // photocell event with its input's bits, all on the configured decoder's timeline.
  m_host.DeleteKernel();
  m_pKernel = nullptr;
  const std::vector<std::unique_ptr<CDMPassing>> records = FileRecords();
  std::vector<int32_t> transponders;
  for (size_t i = 0; i < records.size(); ++i) {
    transponders.push_back(records[i]->GetTransponder());
    EXPECT_EQ(records[i]->GetId(), static_cast<int32_t>(i));
    EXPECT_EQ(records[i]->GetTimelineId(), 7);
    EXPECT_EQ(records[i]->GetBits(), records[i]->GetTransponder() == 0 ? 4 : 0);
  }
  EXPECT_EQ(transponders, (std::vector<int32_t>{100, 101, 102, 0, 4711, 4712, 4800, 4900}));
}

// The driver information maps a transponder to a number whose own record maps it further: both
// steps apply, whether the passing came live or with the resent day.
TEST_F(ApplianceStartTest, APassingUnderChainedDriverNumbersIsFiledOnceAcrossARestart) {
  const int64_t nHour = 3600000000LL;
  ExpectFiledOnceAcrossARestart({{kApplianceNow - 2 * nHour, kApplianceNow + 2 * nHour, 100, 5100},
                                 {kApplianceNow - 2 * nHour, kApplianceNow + 2 * nHour, 5100, 6100}});
}

// The riders changed a second before the appliance delivered a passing made before the change:
// the passing is its rider's of its own time, live and resent alike.
TEST_F(ApplianceStartTest, APassingDeliveredAfterAChangeOfRidersIsFiledOnceAcrossARestart) {
  const int64_t nHour = 3600000000LL;
  ExpectFiledOnceAcrossARestart({{kApplianceNow - 2 * nHour, kApplianceNow - 1000000, 100, 5100},
                                 {kApplianceNow - 1000000, kApplianceNow + 2 * nHour, 100, 6100}});
}

}  // namespace
