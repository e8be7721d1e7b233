// The decoder list on a started kernel: a small decoder module hosts it on its own thread; a
// port thread with a P3 object plays a decoder that answers its requests and then sends the
// real capture; a client module of the same process receives every passing of the capture
// once, as the decoder captured it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "DecoderHostStub.h"
#include "DecoderKernelSupport.h"
#include "decoders/DecoderTestSupport.h"
#include "decoders/p3/P3Protocol.h"
#include "decoders/state/DecoderList.h"
#include "foundation/P3TestSupport.h"
#include "model/BasePassing.h"

namespace {

using namespace kerneltest;
using dectest::Frame;
using dectest::U16;
using dectest::U32;
using dectest::U64;
using dectest::U8;

constexpr uint16_t kClientModule = 5;
constexpr uint32_t kCaptureDecoder = 0x00041813;
constexpr int32_t kPort = 0;
// The module's own note to itself: the UDP time answers are due (its timer's 2 s check).
constexpr uint16_t kCheckUdpSync = 0x7301;

// A decoder on a port thread: commands come in through Post; the P3 object encodes them and
// the decoder answers version, passings-info and time requests; after its first time answer it
// sends the capture.
class CSimulatedPort {
 public:
  explicit CSimulatedPort(CProtocolOwner* pOwner) : m_pOwner(pOwner), m_thread([this] { Run(); }) {}
  ~CSimulatedPort() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_bStop = true;
    }
    m_cv.notify_all();
    m_thread.join();
  }
  void Post(std::unique_ptr<CMessage> p) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_queue.push_back(std::move(p));
    }
    m_cv.notify_all();
  }

 private:
  void Run() {
    CP3Protocol protocol(kPort, m_pOwner, false);
    const auto feed = [&](const std::vector<uint8_t>& bytes) { protocol.Feed(bytes.data(), bytes.size()); };
    const std::vector<uint8_t> capture = p3test::Join(p3test::LoadCapture());
    const dectest::SField id{0x81, U32(kCaptureDecoder)};
    bool bCaptureSent = false;
    for (;;) {
      std::unique_ptr<CMessage> p;
      {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [&] { return m_bStop || !m_queue.empty(); });
        if (m_bStop) return;
        p = std::move(m_queue.front());
        m_queue.pop_front();
      }
      std::vector<uint8_t> bytes;
      int64_t nTime = 0;
      if (!protocol.Encode(*p, bytes, nTime)) continue;
      switch (p->m_nId) {
        case MSG_DEC_VERSION: feed(Frame(3, {id, {1, U8(10)}, {2, dectest::Chars("Capture")}, {10, U16(300)}})); break;
        case MSG_DEC_PASSINGS_INFO: {
          SDecPassingsInfoCommand c;
          ReadDecMessage(*p, c);
          feed(Frame(0x15, {id, {1, U32(1)}, {2, U32(c.nSessionKey)}, {3, U32(1)}, {4, U32(0)}}));
          break;
        }
        case MSG_DEC_TIME:
          feed(Frame(0x24, {id, {0x85, U64(static_cast<uint64_t>(nTime))}, {1, U64(36'000'000'000)}, {2, U8(0)}}));
          if (!bCaptureSent) {
            bCaptureSent = true;
            for (size_t i = 0; i < capture.size(); i += 4096)
              protocol.Feed(capture.data() + i, std::min<size_t>(4096, capture.size() - i));
          }
          break;
        default: break;
      }
    }
  }

  CProtocolOwner* const m_pOwner;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<std::unique_ptr<CMessage>> m_queue;
  bool m_bStop = false;
  std::thread m_thread;
};

// The decoder module as far as the list needs one: it hands the decoder channel to the list,
// its broadcasts to the client module, commands to the port, and plays the UDP server's part
// of a time synchronisation (the pulse, then the check for decoders that did not answer).
class CListModule : public CProtocolOwner, public CDecoderHost {
 public:
  void OnStart() override {
    LoadProtocolSettings();
    m_pPort = std::make_unique<CSimulatedPort>(this);
    m_list.LoadSettings();
    m_bStarted = true;
  }
  ~CListModule() override { m_pPort.reset(); }
  std::unique_ptr<CMessage> HandleMessage(CMessage& message) override {
    if (message.m_nId == kCheckUdpSync) {
      m_list.CheckUdpSync();
    } else if (!m_list.Dispatch(message)) {
      m_list.OnClientRequest(message);
    }
    return nullptr;
  }
  void SendToClients(const CMessage&, uint32_t) override {}

  void SendToClients(const CMessage& message) override {
    auto p = std::make_unique<CMessage>(message.m_nId, CModuleAddress(kClientModule, 0, 0));
    p->WriteBytes(message.GetData(), message.GetLength());
    KernelSendMessage(std::move(p));
  }
  void RouteCommand(std::unique_ptr<CMessage> pCommand) override {
    if (Target(*pCommand) == kPort) m_pPort->Post(std::move(pCommand));
  }
  void ClosePort(int32_t) override {}
  void ReconnectPort(int32_t) override {}
  void ConnectHost(const std::string&, uint32_t) override {}
  uint32_t GetPortPeerAddress(int32_t) override { return 0; }
  bool IsTcpPort(int32_t) override { return false; }
  bool SyncNow() override {
    if (!m_list.HasSyncableTimeBase()) return false;
    SDecSyncPulse pulse;
    pulse.nSyncTime = GetNow();
    ThreadSendMessage(MakeDecMessage(pulse));
    ThreadSendMessage(std::make_unique<CMessage>(kCheckUdpSync, 0, 0, 0));
    return true;
  }
  uint32_t GetSessionId() override { return 1'700'000'000; }
  bool SaveDevicesFile() override { return true; }
  CDecoderTones* GetTones() override { return nullptr; }
  bool HasEnableSpecial() override { return GetP3Settings().bHasEnableSpecial; }
  void Log(const std::string& strLabel, const std::string& strText, uint8_t nPriority, uint32_t nUserValue) override {
    CBaseModule::Log(strLabel, strText, nPriority, nUserValue);
  }
  bool GetSetting(const std::string& strKey, std::string& strValue) override {
    return KernelGetSetting(strKey, strValue, std::string());
  }
  void SetSetting(const std::string& strKey, const std::string& strValue) override { KernelSetSetting(strKey, strValue); }
  CDecoderClock& GetClock() override { return m_clock; }

  std::atomic<bool> m_bStarted{false};

 private:
  static int32_t Target(CMessage& m) {
    SDecHeader h;
    return ReadDecMessage(m, h) ? h.nPort : -2;
  }

  statetest::CFakeClock m_clock;  // the test leaves the program's clock alone
  CDecoderList m_list{*this};
  std::unique_ptr<CSimulatedPort> m_pPort;
};

// A real kernel with the decoder module and a client module, drained on the test's thread.
class CListKernel : public CKernelObserver {
 public:
  CListKernel(const CTempFolder& folder, std::shared_ptr<CRecorder> pSeen)
      : m_strDataFolder(folder.DataFolder()), m_pSeen(std::move(pSeen)) {}
  ~CListKernel() override { DeleteKernel(); }

  void OnMessagePosted() override {}
  void OnKernelReady(int64_t) override {
    GetKernel()->RegisterModule(CModuleDescriptor(kClientModule, "Client", 0, [this] {
      return static_cast<CBaseModule*>(new CProbeModule(m_pSeen));
    }));
    GetKernel()->RegisterModule(CModuleDescriptor(dectest::kDecoderModule, "Decoder Manager", 0, [this] {
      auto* p = new CListModule;
      m_pModule = p;
      return static_cast<CBaseModule*>(p);
    }));
    m_bReady = true;
  }

  bool Start() {
    CKernelIdentity own;
    own.nComputerId = 0x0000112233445566;
    own.nProcessId = 5151;
    own.nProductId = 23;
    own.nAddress = 0x0100007F;
    own.strDataFolder = m_strDataFolder;
    if (!CreateKernel(own) || !PumpUntil([&] { return m_bReady; })) return false;
    GetKernel()->RequestStartAllModules();
    return PumpUntil([&] { return m_pModule.load() && m_pModule.load()->m_bStarted; });
  }
  bool PumpUntil(const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (std::unique_ptr<CMessage> p = Get(false))
        DispatchObserverMessage(*p);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  CListModule* Module() { return m_pModule.load(); }

 private:
  const std::string m_strDataFolder;
  std::shared_ptr<CRecorder> m_pSeen;
  bool m_bReady = false;
  std::atomic<CListModule*> m_pModule{nullptr};
};

// What the capture holds, decoded by a P3 object of its own: the passings as the decoder sent
// them.
std::vector<SDecPassRecord> CapturedPassings() {
  dectest::CCollectingOwner owner;
  CP3Protocol protocol(kPort, &owner, false);
  const std::vector<uint8_t> capture = p3test::Join(p3test::LoadCapture());
  protocol.Feed(capture.data(), capture.size());
  std::vector<SDecPassRecord> out;
  for (CMessage* m : owner.WithId(MSG_DEC_PASS_RECORD)) {
    SDecPassRecord r;
    EXPECT_TRUE(ReadsWhole(*m, r));
    out.push_back(r);
  }
  return out;
}

TEST(DecoderListKernel, EveryPassingOfTheCaptureReachesTheClientOnce) {
  const std::vector<SDecPassRecord> captured = CapturedPassings();
  ASSERT_EQ(84u, captured.size());
  CTempFolder folder;
  auto pSeen = std::make_shared<CRecorder>();
  CListKernel kernel(folder, pSeen);
  ASSERT_TRUE(kernel.Start());

  // The decoder speaks first, as a decoder on a freshly opened port does.
  SDecHeader ask;
  ask.nPort = kPort;
  ask.nDecoderId = kCaptureDecoder;
  kernel.Module()->RouteCommand(MakeDecMessage(MSG_DEC_VERSION, ask));

  auto passingsIn = [](const std::vector<SSeen>& items) {
    size_t n = 0;
    for (const SSeen& s : items)
      if (s.nId == MSG_DEC_PASSINGS && s.payload.size() >= 8) n += s.payload[4] | (s.payload[5] << 8);
    return n;
  };
  ASSERT_TRUE(pSeen->WaitUntil([&](const std::vector<SSeen>& items) { return passingsIn(items) >= 84; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // nothing more may come

  std::vector<std::unique_ptr<CBasePassing>> received;
  for (const SSeen& s : pSeen->ItemsWithId(MSG_DEC_PASSINGS)) {
    CMessage m(MSG_DEC_PASSINGS, 0, 0, 0);
    m.WriteBytes(s.payload.data(), static_cast<uint32_t>(s.payload.size()));
    m.Rewind();
    EXPECT_EQ(0xFFFFFFFFu, m.GetUInt());
    const uint32_t n = m.GetUInt();
    for (uint32_t i = 0; i < n; ++i) {
      auto p = std::make_unique<CBasePassing>(m.GetInt());
      p->Serialize(m, true);
      received.push_back(std::move(p));
    }
    EXPECT_FALSE(m.IsFailed());
  }
  ASSERT_EQ(captured.size(), received.size());
  for (size_t i = 0; i < captured.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(static_cast<int32_t>(captured[i].nTransponder), received[i]->GetTransponder());
    EXPECT_EQ(captured[i].nRtcTime, received[i]->GetRtcTime());
    EXPECT_EQ(captured[i].nHits, received[i]->GetHits());
    EXPECT_EQ(static_cast<int32_t>(captured[i].nPassingId), received[i]->GetDecoderPassingId());
    EXPECT_EQ(static_cast<int32_t>(kCaptureDecoder), received[i]->GetDecoderId());
    EXPECT_NE(kNoTime, received[i]->GetOffsetTime());
  }
  // The client heard of the decoder and its state too.
  EXPECT_EQ(1u, pSeen->Count(MSG_DEC_DECODER_ADDED));
  EXPECT_GE(pSeen->Count(MSG_DEC_DECODER_STATUS), 1000u);
}

}  // namespace
