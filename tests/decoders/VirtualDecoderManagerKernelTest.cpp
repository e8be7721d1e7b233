// The Virtual Decoder Manager started by a real kernel on a temporary data folder, with a fake
// appliance on the stand-in library and two subscriber modules: one of the protocol's version,
// one refused. What the subscribers see is what a console or the Data Manager would see.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ApplianceTestSupport.h"
#include "decoders/appliance/VirtualDecoderManager.h"
#include "kernel/KernelIdentity.h"
#include "kernel/KernelThread.h"
#include "kernel/Package.h"

namespace {

using namespace appliancetest;
using kerneltest::CCaptureQueue;
using kerneltest::CProbeModule;
using kerneltest::CRecorder;
using kerneltest::SSeen;

constexpr int64_t kComputer = 0x0000AABBCCDD0303;
constexpr uint32_t kProcess = 3333;
constexpr uint16_t kConsole = 0x21;  // subscribes with the protocol's version
constexpr uint16_t kOldConsole = 0x22;  // subscribes with another version
constexpr const char* kPassword = "Ch3ckered-Flag";

CModuleAddress Address(uint16_t nModule) { return CModuleAddress(nModule, kProcess, kComputer); }

std::unique_ptr<CMessage> Read(const SSeen& seen) {
  auto p = std::make_unique<CMessage>(seen.nId, 0, 0, 0);
  p->WriteBytes(seen.payload.data(), static_cast<uint32_t>(seen.payload.size()));
  p->Rewind();
  return p;
}

std::vector<SPassingSeen> PassingsIn(const SSeen& seen) {
  auto m = Read(seen);
  if (seen.nId == MSG_DEC_PASSINGS) {
    EXPECT_EQ(m->GetUInt(), 0xFFFFFFFFu);
  }
  return ReadPassingList(*m);
}

std::string FileText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class VirtualDecoderManagerKernel : public testing::Test {
 protected:
  void SetUp() override {
    appliancetest::ScriptTwoLoops(m_fake, kPassword, m_folder.Path());

    CKernelIdentity own;
    own.nComputerId = kComputer;
    own.nProcessId = kProcess;
    own.nProductId = 23;
    own.nAddress = 0x0100007F;
    own.strDataFolder = m_folder.DataFolder();
    m_pKernel = std::make_unique<CKernelThread>(&m_host, own);
    m_pKernel->SetLoggingQueue(&m_logging);
    // The test is the timer service: it records the module's request and ticks when it wants.
    m_pKernel->SetHandler(MSG_TIMER_SUBSCRIBE, [this](std::unique_ptr<CMessage> p) { m_timer.Add(SSeen::Of(*p)); });
    ASSERT_NE(m_pKernel->RegisterModule(GetVirtualDecoderManagerDescriptor()), nullptr);
    for (const auto& console : {std::pair{kConsole, m_pConsole}, std::pair{kOldConsole, m_pOldConsole}}) {
      const auto pSeen = console.second;
      ASSERT_NE(m_pKernel->RegisterModule(CModuleDescriptor(console.first, "Console " + std::to_string(console.first), 0,
                                                            [pSeen] { return new CProbeModule(pSeen); })),
                nullptr);
    }
    ASSERT_TRUE(m_pKernel->Start());
    m_pKernel->RequestStartAllModules();
    ASSERT_TRUE(m_host.WaitForId(MSG_HOST_MODULE_INITIALISED, 3));
  }
  void TearDown() override { m_pKernel.reset(); }

  // A message to the decoder module as if the module at that address had sent it.
  void PostAs(uint16_t nFrom, uint16_t nId, const std::function<void(CMessage&)>& write = nullptr) {
    auto p = std::make_unique<CMessage>(nId, CModuleAddress(CVirtualDecoderManager::kModuleId, 0, 0));
    p->SetSource(Address(nFrom));
    if (write) write(*p);
    m_pKernel->Post(std::move(p));
  }
  void Subscribe(uint16_t nFrom, uint32_t nVersion) {
    PostAs(nFrom, MSG_DEC_SUBSCRIBE, [nVersion](CMessage& m) { m.WriteUInt(0).WriteUInt(nVersion); });
  }
  void RequestConnect(uint16_t nFrom, const std::string& strPassword) {
    PostAs(nFrom, MSG_DEC_APPLIANCE_CONNECT, [&](CMessage& m) {
      m.WriteString("timing-box").WriteString(kHost).WriteString("timer").WriteString(strPassword);
    });
  }
  // Ticks the decoder module, as its 5-second timer would, until the condition holds.
  bool TickUntil(CRecorder& seen, const std::function<bool(const std::vector<SSeen>&)>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      auto pTick = std::make_unique<CMessage>(MSG_TIMER_TICK, CModuleAddress(CVirtualDecoderManager::kModuleId, 0, 0));
      pTick->SetSource(CModuleAddress(0, kProcess, kComputer));
      m_pKernel->Post(std::move(pTick));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (pred(seen.Items())) return true;
    }
    return false;
  }
  bool WaitLog(const std::string& strLabel, size_t nCount = 1) {
    return m_logging.WaitUntil([&](const std::vector<SSeen>& items) {
      size_t n = 0;
      for (const SSeen& s : items) n += s.strLabel == strLabel;
      return n >= nCount;
    });
  }

  // Every passing a recorder got as MSG_DEC_PASSINGS, by transponder.
  static std::vector<uint32_t> LiveTransponders(CRecorder& seen) {
    std::vector<uint32_t> out;
    for (const SSeen& s : seen.ItemsWithId(MSG_DEC_PASSINGS))
      for (const SPassingSeen& p : PassingsIn(s)) out.push_back(p.nTransponder);
    return out;
  }

  kerneltest::CTempFolder m_folder;
  CQXFakeAppliance m_fake{kHost};
  CCaptureQueue m_host;
  CCaptureQueue m_logging;
  CRecorder m_timer;
  std::shared_ptr<CRecorder> m_pConsole = std::make_shared<CRecorder>();
  std::shared_ptr<CRecorder> m_pOldConsole = std::make_shared<CRecorder>();
  std::unique_ptr<CKernelThread> m_pKernel;
};

TEST_F(VirtualDecoderManagerKernel, SubscribersFollowTheApplianceItsDecodersAndItsPassings) {
  // The day before the connect: three passings of the configured loop, one of the other.
  for (uint32_t i = 0; i < 3; ++i) {
    SQXPassingInfo p;
    p.nTime = kApplianceNow - 3600000000LL + i;
    p.nDecoderId = 11;
    p.nTransponder = 100 + i;
    m_fake.AddPassing(p);
  }
  SQXPassingInfo other;
  other.nTime = kApplianceNow - 1000;
  other.nDecoderId = 12;
  other.nTransponder = 199;
  m_fake.AddPassing(other);

  Subscribe(kConsole, CVirtualDecoderManager::kProtocolVersion);
  Subscribe(kOldConsole, 0x01000004);
  ASSERT_TRUE(m_pConsole->WaitForId(MSG_DEC_SUBSCRIBE));
  ASSERT_TRUE(m_pOldConsole->WaitForId(MSG_DEC_VERSION_REFUSED));
  {
    auto m = Read(m_pConsole->ItemsWithId(MSG_DEC_SUBSCRIBE)[0]);
    EXPECT_EQ(m->GetUInt(), 0u);
    const CPackage* pPackage = CPackage::GetInstance();
    EXPECT_EQ(m->GetString(), pPackage ? pPackage->GetHostName() : std::string());
  }

  RequestConnect(kConsole, kPassword);
  // Both hear of the connection (without the password), the loops and the configured port.
  for (const auto& pSeen : {m_pConsole, m_pOldConsole}) {
    ASSERT_TRUE(pSeen->WaitForId(MSG_DEC_APPLIANCE_CONNECTION));
    ASSERT_TRUE(pSeen->WaitForId(MSG_DEC_DECODER_ADDED, 2));
    ASSERT_TRUE(pSeen->WaitForId(MSG_DEC_PORT_ADDED));
    auto m = Read(pSeen->ItemsWithId(MSG_DEC_APPLIANCE_CONNECTION)[0]);
    EXPECT_EQ(m->GetString(), "timing-box");
    EXPECT_EQ(m->GetString(), kHost);
    EXPECT_EQ(m->GetString(), "timer");
    EXPECT_EQ(m->GetString(), CQXConnector::kPasswordPlaceholder);
    EXPECT_EQ(m->GetUInt(), 1u);
  }
  ASSERT_TRUE(WaitLog("connectchanged"));

  // The module asked for its 5-second ticks at start.
  ASSERT_TRUE(m_timer.WaitForId(MSG_TIMER_SUBSCRIBE));
  ASSERT_EQ(m_timer.Items()[0].payload.size(), 12u);
  EXPECT_EQ(m_timer.Items()[0].payload[8] | m_timer.Items()[0].payload[9] << 8, 5000);

  // The kept day goes out with a tick: loop 11's three passings, in one batch.
  std::vector<SPassingSeen> batch;
  ASSERT_TRUE(TickUntil(*m_pConsole, [&](const std::vector<SSeen>& items) {
    for (const SSeen& s : items)
      if (s.nId == MSG_DEC_PASSING_BATCH && s.payload.size() > 4 && s.payload[0] == 3) {
        batch = PassingsIn(s);
        return true;
      }
    return false;
  }));
  ASSERT_EQ(batch.size(), 3u);
  for (const SPassingSeen& p : batch) EXPECT_EQ(p.nTimelineId, 7);

  // A live passing reaches both subscribers once.
  SQXPassingInfo live;
  live.nTime = kApplianceNow;
  live.nDecoderId = 11;
  live.nTransponder = 4711;
  m_fake.AddPassing(live);
  ASSERT_TRUE(m_pConsole->WaitForId(MSG_DEC_PASSINGS));
  ASSERT_TRUE(m_pOldConsole->WaitForId(MSG_DEC_PASSINGS));

  // The console restores the day: every subscriber gets it as passings, then an empty batch.
  PostAs(kConsole, MSG_DEC_RESTORE_PASSINGS, [&](CMessage& m) {
    m.WriteUInt(3);
    for (const SPassingSeen& p : batch) m.WriteUInt(1).WriteUInt(static_cast<uint32_t>(p.nDecoderPassingId));
  });
  ASSERT_TRUE(m_pOldConsole->WaitForId(MSG_DEC_PASSINGS, 2));
  EXPECT_EQ(LiveTransponders(*m_pOldConsole), (std::vector<uint32_t>{4711, 100, 101, 102}));

  // Requests: the old console's are refused; 32 is not served; 82, 288, 293 and 64 are answered
  // to the asker, in order.
  testing::internal::CaptureStderr();
  for (uint16_t nId : {MSG_DEC_PORT_LIST, MSG_DEC_PASSING_BATCH, MSG_DEC_APPLIANCE_CONNECTION,
                       MSG_DEC_APPLIANCE_STATE, MSG_DEC_DECODER_LIST})
    PostAs(kConsole, nId);
  PostAs(kOldConsole, MSG_DEC_APPLIANCE_STATE);
  PostAs(kOldConsole, MSG_DEC_APPLIANCE_DISCONNECT);
  const bool bAnswered = m_pConsole->WaitForId(MSG_DEC_DECODER_LIST);
  const std::string strDebug = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(bAnswered);
  EXPECT_NE(strDebug.find("Message 0x00000020 not implemented (0x0021 -> 0x0003)!"), std::string::npos) << strDebug;
  ASSERT_TRUE(WaitLog("requestrefused", 2));
  EXPECT_EQ(m_pConsole->Count(MSG_DEC_PORT_LIST), 0u);
  {
    // The batch a console asks for is the kept one: empty since the restore.
    auto m = Read(m_pConsole->ItemsWithId(MSG_DEC_PASSING_BATCH).back());
    EXPECT_EQ(m->GetUInt(), 0u);
  }
  {
    auto m = Read(m_pConsole->ItemsWithId(MSG_DEC_APPLIANCE_STATE).back());
    EXPECT_EQ(m->GetUInt(), qx::kStateStreaming);
    auto list = Read(m_pConsole->ItemsWithId(MSG_DEC_DECODER_LIST)[0]);
    EXPECT_EQ(list->GetUInt(), 2u);
  }
  EXPECT_EQ(m_pOldConsole->Count(MSG_DEC_APPLIANCE_STATE), 1u);  // the broadcast only, no reply
  EXPECT_TRUE(m_fake.IsConnected());

  // An unsubscribed console hears nothing more.
  PostAs(kOldConsole, MSG_DEC_UNSUBSCRIBE);
  PostAs(kConsole, MSG_DEC_APPLIANCE_DISCONNECT);
  ASSERT_TRUE(m_pConsole->WaitForId(MSG_DEC_APPLIANCE_CONNECTION, 2));
  EXPECT_EQ(m_pOldConsole->Count(MSG_DEC_APPLIANCE_CONNECTION), 1u);

  // Stopped, the module keeps its configuration and the password in its own private file.
  m_pKernel.reset();
  const std::string strSettings = FileText(m_folder.Path() / "Config" / "Module0003.xml");
  EXPECT_NE(strSettings.find("<HostIP>10.20.0.5</HostIP>"), std::string::npos) << strSettings;
  EXPECT_NE(strSettings.find("<TimelineID>7</TimelineID>"), std::string::npos);
  EXPECT_EQ(strSettings.find(kPassword), std::string::npos);
  EXPECT_EQ(strSettings.find("Password"), std::string::npos);
  struct stat st {};
  const std::filesystem::path passwordFile = m_folder.Path() / "Config" / CVirtualDecoderManager::kPasswordFileName;
  ASSERT_EQ(::stat(passwordFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(FileText(passwordFile), kPassword);
  for (const SSeen& s : m_logging.Items()) {
    const std::string strPayload(s.payload.begin(), s.payload.end());
    EXPECT_EQ(strPayload.find(kPassword), std::string::npos) << s.strLabel;
  }
}

}  // namespace
