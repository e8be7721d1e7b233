// The appliance mode end to end in one kernel: the Virtual Decoder Manager on a fake appliance,
// the real Data Manager (whose passing list is a stand-in that records what it is given) and a
// console that subscribes to the decoder module. Every passing of the configured decoder, the
// resent day and the live ones alike, reaches the Data Manager's passing list once, also across
// a reconnect.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "ApplianceTestSupport.h"
#include "datamanager/DataManagerTestSupport.h"
#include "decoders/appliance/VirtualDecoderManager.h"

namespace {

using namespace datatest;
using appliancetest::kApplianceNow;
using appliancetest::kHost;

constexpr const char* kPassword = "Photo-Finish-9";

class ApplianceDataManagerTest : public DataManagerKernelTest {
 protected:
  void SetUp() override {
    appliancetest::ScriptTwoLoops(m_fake, kPassword, m_folder.Path());
  }

  uint32_t AddPassing(int64_t nTime, uint32_t nLoop, uint32_t nTransponder) {
    return appliancetest::AddPassing(m_fake, nTime, nLoop, nTransponder);
  }

  // A request to the decoder module from the console (client 0).
  void ToDecoders(uint16_t nId, const std::function<void(CMessage&)>& write = nullptr) {
    auto p = std::make_unique<CMessage>(nId, CModuleAddress(CVirtualDecoderManager::kModuleId, 0, 0));
    p->SetSource(Client(0).Address());
    if (write) write(*p);
    m_pKernel->Post(std::move(p));
  }
  void Connect() {
    ToDecoders(MSG_DEC_APPLIANCE_CONNECT, [](CMessage& m) {
      m.WriteString("timing-box").WriteString(kHost).WriteString("timer").WriteString(kPassword);
    });
  }
  // The console restores every passing of the next kept batch that holds nCount of them.
  void RestoreNextBatch(size_t nCount) {
    std::vector<appliancetest::SPassingSeen> batch;
    const size_t nSeen = m_nBatchesSeen;
    // Ticks as the decoder module's 5-second timer would, until the batch is there.
    ASSERT_TRUE(TickUntil([&](const std::vector<SSeen>& items) {
      size_t nBatch = 0;
      for (const SSeen& s : items) {
        if (s.nId != MSG_DEC_PASSING_BATCH || nBatch++ < nSeen) continue;
        m_nBatchesSeen = nBatch;
        CMessage m(s.nId, 0, 0, 0);
        m.WriteBytes(s.payload.data(), static_cast<uint32_t>(s.payload.size()));
        m.Rewind();
        batch = appliancetest::ReadPassingList(m);
        if (batch.size() == nCount) return true;
      }
      return false;
    }));
    ToDecoders(MSG_DEC_RESTORE_PASSINGS, [&](CMessage& m) {
      m.WriteUInt(static_cast<uint32_t>(batch.size()));
      for (const auto& p : batch) m.WriteUInt(p.nTransponder ? 1 : 0).WriteUInt(static_cast<uint32_t>(p.nDecoderPassingId));
    });
  }

  bool TickUntil(const std::function<bool(const std::vector<SSeen>&)>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      auto pTick = std::make_unique<CMessage>(MSG_TIMER_TICK, CModuleAddress(CVirtualDecoderManager::kModuleId, 0, 0));
      pTick->SetSource(CModuleAddress(0, kOwnProcess, kOwnComputer));
      m_pKernel->Post(std::move(pTick));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (pred(Client(0).Seen().Items())) return true;
    }
    return false;
  }

  CQXFakeAppliance m_fake{kHost};
  size_t m_nBatchesSeen = 0;
};

TEST_F(ApplianceDataManagerTest, TheResentDayAndLivePassingsReachTheDataManagerOnceAcrossAReconnect) {
  for (uint32_t i = 0; i < 3; ++i) AddPassing(kApplianceNow - 3600000000LL + i, 11, 100 + i);
  AddPassing(kApplianceNow - 1000, 12, 199);  // not configured: never offered

  SSetup setup;
  SClientOptions console;
  console.bSubscribe = false;
  setup.clients = {console};
  setup.lists = StandInLists(m_pLog, {kPassingList});
  setup.beforeStart = [](CKernelThread& kernel) {
    kernel.RegisterModule(GetVirtualDecoderManagerDescriptor());
    // The test ticks the decoder module itself (TickUntil).
    kernel.SetHandler(MSG_TIMER_SUBSCRIBE, [](std::unique_ptr<CMessage>) {});
  };
  StartKernel(setup);
  ASSERT_TRUE(m_host.WaitForId(MSG_HOST_MODULE_INITIALISED, 3));
  ToDecoders(MSG_DEC_SUBSCRIBE, [](CMessage& m) { m.WriteUInt(0).WriteUInt(CVirtualDecoderManager::kProtocolVersion); });
  ASSERT_TRUE(Client(0).WaitReceived(MSG_DEC_SUBSCRIBE));
  Connect();

  // The day comes as the kept batch at the timer's tick; the console restores it.
  RestoreNextBatch(3);
  ASSERT_TRUE(m_pLog->WaitFor("passings:passings:100:101:102"));
  AddPassing(kApplianceNow, 11, 4711);
  ASSERT_TRUE(m_pLog->WaitFor("passings:passings:4711"));

  // Disconnected, the appliance takes a passing the server has not seen; after the reconnect
  // the resent day holds it beside everything the Data Manager already has.
  ToDecoders(MSG_DEC_APPLIANCE_DISCONNECT);
  ASSERT_TRUE(Client(0).WaitReceived(MSG_DEC_APPLIANCE_CONNECTION, 2));
  AddPassing(kApplianceNow - 500, 11, 4800);
  Connect();
  ASSERT_TRUE(Client(0).WaitReceived(MSG_DEC_APPLIANCE_CONNECTION, 3));
  RestoreNextBatch(1);
  ASSERT_TRUE(m_pLog->WaitFor("passings:passings:4800"));
  AddPassing(kApplianceNow + 1, 11, 4900);
  ASSERT_TRUE(m_pLog->WaitFor("passings:passings:4900"));

  EXPECT_EQ(m_pLog->LinesWith("passings:passings"),
            (std::vector<std::string>{"passings:passings:100:101:102", "passings:passings:4711",
                                      "passings:passings:4800", "passings:passings:4900"}));
  // The console saw the same passings, each once: restored, live, restored, live.
  ASSERT_TRUE(Client(0).WaitReceived(MSG_DEC_PASSINGS, 4));
  std::vector<uint32_t> seen;
  for (const SSeen& s : Client(0).Received(MSG_DEC_PASSINGS)) {
    CMessage m(s.nId, 0, 0, 0);
    m.WriteBytes(s.payload.data(), static_cast<uint32_t>(s.payload.size()));
    m.Rewind();
    m.GetUInt();
    for (const auto& p : appliancetest::ReadPassingList(m)) seen.push_back(p.nTransponder);
  }
  EXPECT_EQ(seen, (std::vector<uint32_t>{100, 101, 102, 4711, 4800, 4900}));
}

}  // namespace
