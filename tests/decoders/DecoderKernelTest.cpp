// The P3 protocol on a started kernel: a decoder module started from its descriptor, whose
// settings file holds the installation's envelope key, receives what a protocol object on a
// port thread of its own decodes, on the module's own thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "decoders/DecoderChannel.h"
#include "decoders/ProtocolOwner.h"
#include "decoders/p3/P3Protocol.h"
#include "foundation/Checksums.h"
#include "foundation/P3TestSupport.h"
#include "kernel/KernelIdentity.h"
#include "kernel/KernelObserver.h"
#include "kernel/KernelTestSupport.h"
#include "kernel/KernelThread.h"
#include "kernel/ModuleContainer.h"
#include "RecordLayoutCheck.h"

namespace {

namespace fs = std::filesystem;
using namespace kerneltest;

constexpr uint16_t kDecoderModule = 3;
const char* const kInstalledKey = "0F1E2D3C4B5A69788796A5B4C3D2E1F0";

// The host, drained on the test's thread as the main loop does.
class CHost : public CKernelObserver {
 public:
  void OnMessagePosted() override {}
  void OnKernelReady(int64_t) override {
    ++m_nReady;
    if (m_fnReady) m_fnReady();
  }
  void OnModuleInitialised(uint16_t nModuleId) override { m_initialised.push_back(nModuleId); }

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

  int m_nReady = 0;
  std::function<void()> m_fnReady;
  std::vector<uint16_t> m_initialised;
};

// The decoder module as far as protocol objects need it: it reads its P3 settings when it
// starts and records every decoder-channel message it handles.
class CDecoderProbe : public CProtocolOwner {
 public:
  explicit CDecoderProbe(std::shared_ptr<CRecorder> pSeen) : m_pSeen(std::move(pSeen)) {}
  void OnStart() override {
    LoadProtocolSettings();
    SetRecordLogging(true);
  }
  std::unique_ptr<CMessage> HandleMessage(CMessage& message) override {
    SSeen seen = SSeen::Of(message);
    seen.bWantsReply = dectest::ReadsWholeAsPosted(message);  // reused as "reads whole"
    m_pSeen->Add(seen);
    return nullptr;
  }
  void SendToClients(const CMessage&, uint32_t) override {}

 private:
  std::shared_ptr<CRecorder> m_pSeen;
};

TEST(DecoderKernel, CaptureFromAPortThreadReachesTheDecoderModule) {
  CTempFolder folder;
  fs::create_directories(folder.Path() / "Config");
  std::ofstream(folder.Path() / "Config" / "Module0003.xml")
      << "<?xml version=\"1.0\"?>\r\n<settings>\r\n<P3>\r\n<EnvelopeKey>" << kInstalledKey
      << "</EnvelopeKey>\r\n</P3>\r\n</settings>\r\n";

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
  own.nComputerId = 0x0000112233445566;
  own.nProcessId = 5150;
  own.nProductId = 23;
  own.nAddress = 0x0100007F;
  own.strDataFolder = folder.DataFolder();
  ASSERT_NE(nullptr, host.CreateKernel(own));
  struct SCleanUp {
    CHost& host;
    ~SCleanUp() { host.DeleteKernel(); }
  } cleanUp{host};
  ASSERT_TRUE(host.PumpUntil([&] { return host.m_nReady == 1; }));
  host.GetKernel()->RequestStartAllModules();
  ASSERT_TRUE(host.PumpUntil([&] { return host.m_initialised.size() == 1; }));
  // OnStart has run once the module reports the record-logging switch.
  ASSERT_TRUE(host.PumpUntil([&] { return pModule.load() && pModule.load()->IsRecordLogging(); }));

  // A port thread: its protocol object is made and fed there, the capture in 4 KB pieces.
  const std::vector<uint8_t> stream = p3test::Join(p3test::LoadCapture());
  ASSERT_FALSE(stream.empty());
  std::vector<uint8_t> sealedCommand;
  std::thread port([&] {
    CP3Protocol protocol(7, pModule.load(), true);
    for (size_t i = 0; i < stream.size(); i += 4096)
      protocol.Feed(stream.data() + i, std::min<size_t>(4096, stream.size() - i));
    SDecHeader ping;
    ping.nPort = 7;
    ping.nDecoderId = 268307;
    int64_t nTime = 0;
    protocol.Encode(*MakeDecMessage(MSG_DEC_PING, ping), sealedCommand, nTime);
  });
  port.join();

  ASSERT_TRUE(pSeen->WaitUntil([](const std::vector<SSeen>& items) {
    size_t n = 0;
    for (const SSeen& s : items) n += s.nId == MSG_DEC_PASS_RECORD || s.nId == MSG_DEC_STATUS_RECORD;
    return n == 1388;
  }));
  ASSERT_TRUE(pSeen->WaitUntil([](const std::vector<SSeen>& items) {
    size_t n = 0;
    for (const SSeen& s : items) n += s.nId == MSG_DEC_PROTOCOL_LOG;
    return n == 1389;  // one line per record and one for the ping
  }));
  EXPECT_EQ(84u, pSeen->Count(MSG_DEC_PASS_RECORD));
  EXPECT_EQ(1304u, pSeen->Count(MSG_DEC_STATUS_RECORD));
  for (const SSeen& s : pSeen->Items()) EXPECT_TRUE(s.bWantsReply) << s.nId;

  // The first passing, as the module read it from its queue.
  CMessage first(MSG_DEC_PASS_RECORD, 0, 0, 0);
  const std::vector<uint8_t> payload = pSeen->ItemsWithId(MSG_DEC_PASS_RECORD)[0].payload;
  first.WriteBytes(payload.data(), static_cast<uint32_t>(payload.size()));
  SDecPassRecord pass;
  ASSERT_TRUE(ReadsWhole(first, pass));
  EXPECT_EQ(7, pass.nPort);
  EXPECT_EQ(268307u, pass.nDecoderId);
  EXPECT_EQ(5691251u, pass.nTransponder);

  // The command went out sealed under the key of the module's settings file.
  p3test::CCollector parser;
  parser.Feed(sealedCommand.data(), sealedCommand.size(), 0);
  ASSERT_EQ(1u, parser.records.size());
  ASSERT_EQ(0x4C, parser.records[0].nTOR);
  std::vector<uint8_t> content = parser.records[0].fields[0].second;
  uint8_t key[16];
  ASSERT_TRUE(SP3Settings::ParseEnvelopeKey(kInstalledKey, key));
  for (size_t i = 0; i + 8 <= content.size(); i += 8) TeaDecipher(&content[i], key);
  p3test::CCollector inner;
  inner.Feed(content.data(), content.size(), 0);
  ASSERT_EQ(1u, inner.records.size());
  EXPECT_EQ(0x20, inner.records[0].nTOR);
}

TEST(DecoderKernel, SettingsThatCannotBeReadAreLoggedAndNotUsed) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"<P3><EnvelopeKey>not a key</EnvelopeKey><EnableSpecialCode>12x</EnableSpecialCode></P3>", false},
      {"<P3><EnableSpecialCode>0x0123456789abcdef</EnableSpecialCode></P3>", true},
  };
  for (const auto& [strSettings, bGood] : cases) {
    SCOPED_TRACE(strSettings);
    CTempFolder folder;
    fs::create_directories(folder.Path() / "Config");
    std::ofstream(folder.Path() / "Config" / "Module0003.xml")
        << "<?xml version=\"1.0\"?>\r\n<settings>" << strSettings << "</settings>\r\n";
    CCaptureQueue kernel;
    auto pSeen = std::make_shared<CRecorder>();
    std::atomic<CDecoderProbe*> pModule{nullptr};
    CModuleContainer container(0, 5150, 0x0000112233445566, &kernel, nullptr);
    container.SetDataFolder(folder.DataFolder());
    container.SetDescriptor(CModuleDescriptor(kDecoderModule, "Decoder Manager", 0, [&] {
      auto* p = new CDecoderProbe(pSeen);
      pModule = p;
      return static_cast<CBaseModule*>(p);
    }));
    const CModuleAddress self(kDecoderModule, 5150, 0x0000112233445566);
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
    while (!(pModule.load() && pModule.load()->IsRecordLogging()) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(pModule.load() && pModule.load()->IsRecordLogging());

    const SP3Settings settings = pModule.load()->GetP3Settings();
    EXPECT_EQ(0, std::memcmp(settings.envelopeKey, SP3Settings::kDefaultEnvelopeKey, 16));
    EXPECT_EQ(bGood, settings.bHasEnableSpecial);
    EXPECT_EQ(bGood ? 0x0123456789abcdefu : 0u, settings.nEnableSpecial);
    EXPECT_EQ(bGood ? 0u : 2u, kernel.CountLabel("p3settings"));
  }
}

}  // namespace
