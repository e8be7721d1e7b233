// The P98 protocol on a started kernel: a decoder module started from its descriptor, whose
// settings file holds the protocol-mode guard, receives on its own thread what a P98 object on
// a port thread decodes from the real lines, and the mode command that port sends carries the
// guard of the settings file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "RecordLayoutCheck.h"
#include "decoders/DecoderChannel.h"
#include "decoders/ProtocolOwner.h"
#include "decoders/p98/P98Protocol.h"
#include "kernel/KernelIdentity.h"
#include "kernel/KernelObserver.h"
#include "kernel/KernelTestSupport.h"
#include "kernel/KernelThread.h"
#include "kernel/ModuleContainer.h"

namespace {

namespace fs = std::filesystem;
using namespace kerneltest;

constexpr uint16_t kDecoderModule = 3;
constexpr int32_t kPort = 2;

class CHost : public CKernelObserver {
 public:
  void OnMessagePosted() override {}
  void OnKernelReady(int64_t) override {
    if (m_fnReady) m_fnReady();
    m_bReady = true;
  }
  void OnModuleInitialised(uint16_t) override { ++m_nInitialised; }

  bool PumpUntil(const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (std::unique_ptr<CMessage> p = Get(false))
        DispatchObserverMessage(*p);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  std::function<void()> m_fnReady;
  bool m_bReady = false;
  int m_nInitialised = 0;
};

// Reads its protocol settings when it starts and records every decoder-channel message it
// handles on its own thread.
class CDecoderProbe : public CProtocolOwner {
 public:
  explicit CDecoderProbe(std::shared_ptr<CRecorder> pSeen) : m_pSeen(std::move(pSeen)) {}
  void OnStart() override {
    LoadProtocolSettings();
    m_bStarted = true;
  }
  std::unique_ptr<CMessage> HandleMessage(CMessage& message) override {
    SSeen seen = SSeen::Of(message);
    seen.bWantsReply = dectest::ReadsWholeAsPosted(message);  // reused as "reads whole"
    m_pSeen->Add(seen);
    return nullptr;
  }
  void SendToClients(const CMessage&, uint32_t) override {}

  std::atomic<bool> m_bStarted{false};

 private:
  std::shared_ptr<CRecorder> m_pSeen;
};

TEST(P98Kernel, RealLinesFromAPortThreadReachTheDecoderModule) {
  CTempFolder folder;
  fs::create_directories(folder.Path() / "Config");
  std::ofstream(folder.Path() / "Config" / "Module0003.xml")
      << "<?xml version=\"1.0\"?>\r\n<settings>\r\n<P98>\r\n<ModeGuard>4711000</ModeGuard>\r\n</P98>\r\n</settings>\r\n";
  std::ifstream in(VELION_TESTDATA "/p98/decoder-lines.txt", std::ios::binary);
  std::stringstream lines;
  lines << in.rdbuf();
  ASSERT_FALSE(lines.str().empty());

  auto pSeen = std::make_shared<CRecorder>();
  std::atomic<CDecoderProbe*> pModule{nullptr};
  CHost host;
  host.m_fnReady = [&] {
    host.GetKernel()->RegisterModule(CModuleDescriptor(kDecoderModule, "Decoder Manager", 0, [&] {
      auto* p = new CDecoderProbe(pSeen);
      pModule = p;
      return static_cast<CBaseModule*>(p);
    }));
  };
  CKernelIdentity own;
  own.nComputerId = 0x0000665544332211;
  own.nProcessId = 5151;
  own.nProductId = 23;
  own.nAddress = 0x0100007F;
  own.strDataFolder = folder.DataFolder();
  ASSERT_NE(nullptr, host.CreateKernel(own));
  struct SCleanUp {
    CHost& host;
    ~SCleanUp() { host.DeleteKernel(); }
  } cleanUp{host};
  ASSERT_TRUE(host.PumpUntil([&] { return host.m_bReady; }));
  host.GetKernel()->RequestStartAllModules();
  ASSERT_TRUE(host.PumpUntil([&] { return pModule.load() && pModule.load()->m_bStarted; }));

  // The port thread: its P98 object is made, fed and asked to encode there.
  std::vector<std::string> sent;
  std::string strModeCommand;
  std::thread port([&] {
    CP98Protocol protocol(kPort, pModule.load());
    protocol.SetPortSender([&](const std::vector<uint8_t>& bytes) { sent.emplace_back(bytes.begin(), bytes.end()); });
    const std::string strAll = lines.str() + protocol.FrameLine("$;101;1;33;'Lap';'1.0';;;;;;1052;");
    protocol.Feed(reinterpret_cast<const uint8_t*>(strAll.data()), strAll.size());
    SDecProtocolModeCommand mode;
    mode.nMode = 3;
    std::vector<uint8_t> bytes;
    int64_t nTime = 0;
    if (protocol.Encode(*MakeDecMessage(mode), bytes, nTime)) strModeCommand.assign(bytes.begin(), bytes.end());
  });
  port.join();

  ASSERT_TRUE(pSeen->WaitUntil([](const std::vector<SSeen>& items) { return items.size() == 3; }));
  const std::vector<SSeen> items = pSeen->Items();
  ASSERT_EQ(3u, items.size());
  EXPECT_EQ(MSG_DEC_STATUS_RECORD, items[0].nId);
  EXPECT_EQ(MSG_DEC_VERSION, items[1].nId);
  EXPECT_EQ(MSG_DEC_PASS_RECORD, items[2].nId);
  for (const SSeen& s : items) EXPECT_TRUE(s.bWantsReply) << s.nId;
  CMessage received(MSG_DEC_PASS_RECORD, 0, 0, 0);
  received.WriteBytes(items[2].payload.data(), static_cast<uint32_t>(items[2].payload.size()));
  SDecPassRecord pass;
  ASSERT_TRUE(ReadsWhole(received, pass));
  EXPECT_EQ(kPort, pass.nPort);
  EXPECT_EQ(1052u, pass.nDecoderId);
  EXPECT_EQ(8110984u, pass.nTransponder);
  EXPECT_EQ(2'434'835'000, pass.nRtcTime);

  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(std::string("\x01?;;0;33;1;xC483\r\n"), sent[0]);
  EXPECT_EQ("\x01?;;;37;2;4711000;x3A2B\r\n", strModeCommand);
}

// A guard that is not seven digits is logged without its value and not used: the module's
// P98 objects then refuse the mode command.
TEST(P98Kernel, UnreadableGuardSettingIsLoggedAndNotUsed) {
  for (const char* pszGuard : {"12345", "4711000"}) {
    SCOPED_TRACE(pszGuard);
    const bool bGood = std::string(pszGuard).size() == 7;
    CTempFolder folder;
    fs::create_directories(folder.Path() / "Config");
    std::ofstream(folder.Path() / "Config" / "Module0003.xml")
        << "<?xml version=\"1.0\"?>\r\n<settings><P98><ModeGuard>" << pszGuard << "</ModeGuard></P98></settings>\r\n";
    CCaptureQueue kernel;
    std::atomic<CDecoderProbe*> pModule{nullptr};
    CModuleContainer container(0, 5151, 0x0000665544332211, &kernel, nullptr);
    container.SetDataFolder(folder.DataFolder());
    container.SetDescriptor(CModuleDescriptor(kDecoderModule, "Decoder Manager", 0, [&] {
      auto* p = new CDecoderProbe(std::make_shared<CRecorder>());
      pModule = p;
      return static_cast<CBaseModule*>(p);
    }));
    const CModuleAddress self(kDecoderModule, 5151, 0x0000665544332211);
    auto pStart = std::make_unique<CMessage>(MSG_START_MODULE, self);
    pStart->SetSource(CModuleAddress());
    container.Post(std::move(pStart));
    ASSERT_TRUE(kernel.WaitForId(MSG_MODULE_STATE));
    auto pInit = std::make_unique<CMessage>(MSG_MODULE_INIT, self);
    pInit->SetSource(CModuleAddress());
    container.Serialize(*pInit, false);
    container.Post(std::move(pInit));
    ASSERT_TRUE(kernel.WaitForId(MSG_MODULE_INITIALISED));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(pModule.load() && pModule.load()->m_bStarted) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(pModule.load() && pModule.load()->m_bStarted);

    EXPECT_EQ(bGood ? pszGuard : "", pModule.load()->GetP98Settings().strModeGuard);
    EXPECT_EQ(bGood ? 0u : 1u, kernel.CountLabel("p98settings"));
  }
}

}  // namespace
