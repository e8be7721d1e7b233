// Discovery and clock synchronisation through real kernel starts: a data server and a console
// in one process, on ports of the test's own, as two computers would see each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "kernel/DiscoveryAndTime.h"
#include "kernel/KernelConfig.h"
#include "kernel/KernelInfo.h"
#include "kernel/KernelObserver.h"
#include "kernel/KernelServices.h"
#include "kernel/KernelStartStop.h"
#include "kernel/KernelTestSupport.h"
#include "kernel/KernelThread.h"
#include "kernel/TimeTestSupport.h"
#include "kernel/TimerService.h"
#include "platform/UdpSocket.h"

using namespace kerneltest;
using namespace timetest;

namespace {

constexpr uint32_t kLoopback = 0x0100007F;

class CHost : public CKernelObserver {
 public:
  void OnMessagePosted() override {}
  void OnKernelReady(int64_t) override { ++m_nReady; }
  void OnKernelInfo(const CKernelInfo& info) override { m_Servers.insert(info.m_nKey); }
  void OnModuleInitialised(uint16_t nModuleId) override {
    m_nMarks += nModuleId == kMark;
    m_nProbes += nModuleId == kProbe;
  }

  // Handles host messages on the test's thread until the predicate holds.
  bool PumpUntil(const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::unique_ptr<CMessage> p = Get(false);
      if (!p) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      if (p->m_nId == MSG_HOST_CLOCK_SYNCED)
        m_Synced.push_back(p->GetInt());
      else
        DispatchObserverMessage(*p);
    }
    return true;
  }

  int m_nReady = 0;
  static constexpr uint16_t kMark = 77;
  static constexpr uint16_t kProbe = 0x61;
  int m_nMarks = 0;
  int m_nProbes = 0;
  std::set<int64_t> m_Servers;
  std::vector<int32_t> m_Synced;
};

int64_t KeyOf(int64_t nComputerId, uint16_t nPort) {
  return static_cast<int64_t>((static_cast<uint64_t>(nComputerId) << 16) | nPort);
}

class DiscoveryAndTimeKernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CPackage::SetInstance(m_clock.Get());
    // The discovery port is held open by the test, so nobody else takes it meanwhile.
    platform::CUdpSocket::EOpenStep step;
    int nError = 0;
    ASSERT_TRUE(m_portHolder.Open(0, 0, step, nError));
    platform::CTcpListener timeProbe, linkProbe;
    ASSERT_TRUE(timeProbe.Listen(kLoopback, 0, 1, nError));
    ASSERT_TRUE(linkProbe.Listen(kLoopback, 0, 1, nError));
    m_nTimePort = timeProbe.GetPort();
    m_nLinkPort = linkProbe.GetPort();
  }
  void TearDown() override {
    m_console.DeleteKernel();
    m_server.DeleteKernel();
    CPackage::SetInstance(nullptr);
  }

  CKernelIdentity Identity(int64_t nComputerId, uint32_t nRole, const CTempFolder& folder) {
    CKernelConfig config;
    config.Open(folder.DataFolder(), nRole);
    config.SetValue(discoverykeys::kDiscoveryPort, std::to_string(m_portHolder.GetLocalPort()));
    config.SetValue(discoverykeys::kTimePort, std::to_string(m_nTimePort));
    config.SetValue(discoverykeys::kTimeBind, "127.0.0.1");
    std::string strError;
    EXPECT_TRUE(config.Save(strError)) << strError;
    CKernelIdentity own;
    own.nComputerId = nComputerId;
    own.nProcessId = static_cast<uint32_t>(nComputerId);
    own.nProductId = 23;
    own.nAddress = kLoopback;
    own.nRole = nRole;
    own.strDataFolder = folder.DataFolder();
    own.strHostName = "host-" + std::to_string(nComputerId);
    own.nConnectionPort = nRole == kRoleConsole ? 0 : m_nLinkPort;
    return own;
  }

  // The console kernel's own timer ticks it at once and at every whole minute, and each such
  // tick with a time source syncs the clock, whenever the loaded machine lets it come. The
  // test ends that subscription, so the ticks it counts are its own. The timer takes its
  // requests in order: once a probe module's first tick, asked for after the cancel, has come,
  // the cancel is done, and the kernel's ticks still queued before it are handled with its own.
  void StopKernelTicks(CKernelThread& kernel, CHost& host, int64_t nComputerId) {
    ASSERT_NE(kernel.RegisterModule(CModuleDescriptor(CHost::kProbe, "Tick probe", 0,
                                                      [this] { return new CProbeModule(m_pProbe); })),
              nullptr);
    kernel.RequestStartStopModule(CHost::kProbe, true);
    ASSERT_TRUE(host.PumpUntil([&] { return host.m_nProbes == 1; }));
    CTimerThread* pTimer = host.GetKernelStartStop()->GetServices().GetTimer();
    auto Subscription = [](const CModuleAddress& subscriber, int64_t nUserValue, uint32_t nInterval) {
      auto p = std::make_unique<CMessage>(MSG_TIMER_SUBSCRIBE, CModuleAddress(0, 0, 0));
      p->SetSource(subscriber);
      p->WriteInt64(nUserValue).WriteUInt(nInterval);
      return p;
    };
    // The kernel's subscription: from (0, 0, 0), with the kernel's queue as its value.
    pTimer->Post(Subscription(CModuleAddress(0, 0, 0),
                              static_cast<int64_t>(reinterpret_cast<intptr_t>(static_cast<CNGSMessageQueue*>(&kernel))), 0));
    pTimer->Post(Subscription(CModuleAddress(CHost::kProbe, static_cast<uint32_t>(nComputerId), nComputerId), 1,
                              CKernelServices::kConsoleTickInterval));
    ASSERT_TRUE(m_pProbe->WaitForId(kSeenTimer));
  }

  void PostTick(CKernelThread& kernel, const CModuleAddress& from) {
    auto pTick = std::make_unique<CMessage>(MSG_TIMER_TICK, CModuleAddress(0, 0, 0));
    pTick->SetSource(from);
    pTick->WriteInt64(0);
    kernel.Post(std::move(pTick));
  }

  CTestClock m_clock{0, kHour};
  platform::CUdpSocket m_portHolder;
  uint16_t m_nTimePort = 0;
  uint16_t m_nLinkPort = 0;  // the server's connection service, which answers name
  CTempFolder m_serverFolder, m_consoleFolder;
  CHost m_server, m_console;
  std::shared_ptr<CRecorder> m_pProbe = std::make_shared<CRecorder>();
};

TEST_F(DiscoveryAndTimeKernelTest, ServerAndConsoleFindEachOtherAndTheConsoleFollowsTheServersClock) {
  CKernelThread* pServer = m_server.CreateKernel(Identity(0xA1, kRoleDataServer, m_serverFolder));
  ASSERT_TRUE(m_server.PumpUntil([&] { return m_server.m_nReady == 1; }));
  CKernelThread* pConsole = m_console.CreateKernel(Identity(0xB2, kRoleConsole, m_consoleFolder));
  ASSERT_TRUE(m_console.PumpUntil([&] { return m_console.m_nReady == 1; }));

  const std::vector<std::string> serverServices = m_server.GetKernelStartStop()->GetServices().GetStartedNames();
  const std::vector<std::string> consoleServices = m_console.GetKernelStartStop()->GetServices().GetStartedNames();
  auto Has = [](const std::vector<std::string>& names, const char* psz) {
    return std::find(names.begin(), names.end(), psz) != names.end();
  };
  EXPECT_TRUE(Has(serverServices, "Server discovery") && Has(serverServices, "Time service"));
  EXPECT_TRUE(Has(consoleServices, "Server discovery"));
  EXPECT_FALSE(Has(consoleServices, "Time service"));  // the data server's only

  // The console queries at its start; the server asks again now that the console listens.
  pServer->RequestDiscovery();
  const int64_t nServerKey = KeyOf(0xA1, m_nLinkPort), nConsoleKey = KeyOf(0xB2, 0);
  for (CHost* pHost : {&m_server, &m_console}) {
    EXPECT_TRUE(pHost->PumpUntil([&] { return pHost->m_Servers.count(nServerKey) && pHost->m_Servers.count(nConsoleKey); }))
        << (pHost == &m_server ? "server" : "console");
  }

  // Without a time source a tick does nothing; a tick that is not the own timer's never counts.
  const CModuleAddress ownTimer(0, 0xB2, 0xB2);
  // The kernel tells the host of a module's initialisation in the order of its queue: once
  // the host has the notice, the kernel has handled every message posted before it.
  auto HandledSoFar = [&] {
    const int nMarks = m_console.m_nMarks;
    auto pMark = std::make_unique<CMessage>(MSG_MODULE_INITIALISED, CModuleAddress(0, 0, 0));
    pMark->SetSource(CModuleAddress(CHost::kMark, 0xB2, 0xB2));
    pConsole->Post(std::move(pMark));
    return m_console.PumpUntil([&] { return m_console.m_nMarks > nMarks; });
  };
  ASSERT_NO_FATAL_FAILURE(StopKernelTicks(*pConsole, m_console, 0xB2));
  PostTick(*pConsole, ownTimer);
  ASSERT_TRUE(HandledSoFar());
  EXPECT_TRUE(m_console.m_Synced.empty());
  pConsole->SetTimeSource(kLoopback);
  PostTick(*pConsole, CModuleAddress(0, 0xA1, 0xA1));
  PostTick(*pConsole, ownTimer);
  ASSERT_TRUE(m_console.PumpUntil([&] { return m_console.m_Synced.size() == 1; }));
  ASSERT_TRUE(HandledSoFar());
  ASSERT_EQ(m_console.m_Synced.size(), 1u);
  EXPECT_NEAR(m_console.m_Synced[0], static_cast<double>(platform::WallMicros() / kSecond), 5.0);

  // A time source whose service cannot be reached reports 0.
  pConsole->SetTimeSource(0x0200007F);  // 127.0.0.2: the service listens on 127.0.0.1 only
  PostTick(*pConsole, ownTimer);
  ASSERT_TRUE(m_console.PumpUntil([&] { return m_console.m_Synced.size() == 2; }));
  EXPECT_EQ(m_console.m_Synced[1], 0);
}

}  // namespace
