#pragma once
// The Decoder Manager on a real kernel for the seam tests: the module with a way to run code
// on its thread, its settings on loopback test ports, and a subscriber module that follows it
// through CDMComm as the Data Manager does and restores every batch of parked passings.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dataclient/DMComm.h"
#include "decoders/manager/DecoderManager.h"
#include "kernel/KernelIdentity.h"
#include "kernel/KernelObserver.h"
#include "kernel/KernelTestSupport.h"
#include "kernel/KernelThread.h"
#include "model/BasePassing.h"
#include "model/DMCommObserver.h"

namespace dmtestsupport {

// A message to a module's own queue: run the next task of the test.
constexpr uint16_t kRunTask = 0x7F10;

// Tasks from the test's thread, run on a module's thread; Run waits for the result.
class CTaskQueue {
 public:
  template <class F>
  auto Run(CBaseModule& module, F f) -> decltype(f()) {
    using R = decltype(f());
    auto pTask = std::make_shared<std::packaged_task<R()>>(std::move(f));
    std::future<R> result = pTask->get_future();
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_tasks.push_back([pTask] { (*pTask)(); });
    }
    module.ThreadSendMessage(std::make_unique<CMessage>(kRunTask, 0, 0, 0));
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) throw std::runtime_error("task");
    return result.get();
  }
  void RunNext() {
    std::function<void()> task;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_tasks.empty()) return;
      task = std::move(m_tasks.front());
      m_tasks.pop_front();
    }
    task();
  }

 private:
  std::mutex m_mutex;
  std::deque<std::function<void()>> m_tasks;
};

// The Decoder Manager with the test's seams: tasks, and the device behind each COM number.
class CTestDecoderManager : public CDecoderManager {
 public:
  using CDecoderManager::CDecoderManager;

  std::unique_ptr<CMessage> HandleMessage(CMessage& message) override {
    if (message.m_nId == kRunTask && message.m_From.nModuleId == kModuleId) {
      m_tasks.RunNext();
      return nullptr;
    }
    return CDecoderManager::HandleMessage(message);
  }
  void OnStart() override {
    CDecoderManager::OnStart();
    m_bStarted = true;
  }
  std::string GetSerialDevice(uint8_t nComPort) const override {
    std::lock_guard<std::mutex> lock(m_deviceMutex);
    const auto it = m_devices.find(nComPort);
    return it == m_devices.end() ? std::string() : it->second;
  }
  void SetSerialDevice(uint8_t nComPort, const std::string& strDevice) {
    std::lock_guard<std::mutex> lock(m_deviceMutex);
    m_devices[nComPort] = strDevice;
  }
  template <class F>
  auto Run(F f) {
    return m_tasks.Run(*this, std::move(f));
  }

  std::atomic<bool> m_bStarted{false};

 private:
  CTaskQueue m_tasks;
  mutable std::mutex m_deviceMutex;
  std::map<uint8_t, std::string> m_devices;
};

// A passing as the subscriber saw it.
struct SSeenPassing {
  uint16_t nMessage = 0;  // 80
  int32_t nId = 0;
  int32_t nDecoderId = 0;
  int32_t nDecoderPassingId = 0;
  int32_t nTransponder = 0;
  int64_t nRtcTime = 0;
  int64_t nOffsetTime = 0;
  int32_t nHits = 0;
};

// What the subscriber module saw, shared with the test.
struct SSubscriberLog {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<SSeenPassing> passings;
  std::vector<size_t> batches;  // the size of every non-empty batch
  size_t nRestored = 0;
  bool bReady = false;
  bool bRefused = false;

  bool WaitUntil(const std::function<bool()>& pred, std::chrono::seconds wait = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, wait, pred);
  }
};

// A module that follows the decoder module with CDMComm, as the Data Manager does: it keeps
// every passing it is told of and restores every batch of parked passings it receives.
class CSubscriberModule : public CBaseModule, public CDMCommObserver {
 public:
  static constexpr uint16_t kModuleId = 5;

  explicit CSubscriberModule(std::shared_ptr<SSubscriberLog> pLog) : m_pLog(std::move(pLog)) {}
  ~CSubscriberModule() override {
    if (m_pComm) CDMCommObserver::Detach(m_pComm.get());
  }

  void OnStart() override {
    m_pComm = std::make_unique<CDMComm>(this, 0);
    CDMCommObserver::Attach(m_pComm.get());
    m_bStarted = true;
  }
  void OnModuleAnnounced(uint16_t nModuleId, uint32_t nProcessId, int64_t nComputerId, uint32_t nActive) override {
    if (m_pComm) m_pComm->OnModuleAnnounced(nModuleId, nProcessId, nComputerId, nActive);
  }
  std::unique_ptr<CMessage> HandleMessage(CMessage& message) override {
    if (message.m_nId == kRunTask && message.m_From.nModuleId == kModuleId) {
      m_tasks.RunNext();
    } else if (message.m_From.nModuleId == 3) {
      m_pComm->OnMessage(message);
      if (message.m_nId == MSG_DEC_PASSING_BATCH) RestoreBatch();
    }
    return nullptr;
  }
  void SendToClients(const CMessage&, uint32_t) override {}

  void OnReady() override { Note([](SSubscriberLog& log) { log.bReady = true; }); }
  void OnRefused() override { Note([](SSubscriberLog& log) { log.bRefused = true; }); }
  void OnPassings(CObjectVector<CBasePassing>* pPassings) override {
    std::vector<SSeenPassing> seen;
    for (CBasePassing* p : *pPassings)
      seen.push_back({MSG_DEC_PASSINGS, p->GetId(), p->GetDecoderId(), p->GetDecoderPassingId(), p->GetTransponder(),
                      p->GetRtcTime(), p->GetOffsetTime(), p->GetHits()});
    Note([&](SSubscriberLog& log) { log.passings.insert(log.passings.end(), seen.begin(), seen.end()); });
  }

  template <class F>
  auto Run(F f) {
    return m_tasks.Run(*this, std::move(f));
  }
  CDMComm& Comm() { return *m_pComm; }

  std::atomic<bool> m_bStarted{false};

 private:
  void RestoreBatch() {
    std::vector<int32_t> ids;
    for (CBasePassing* p : m_pComm->GetPassingBatch()) ids.push_back(p->GetDecoderPassingId());
    if (ids.empty()) return;
    size_t nRestored = 0;
    for (int32_t n : ids) nRestored += m_pComm->RestorePassing(static_cast<uint32_t>(n)) ? 1 : 0;
    m_pComm->CommitChanges();
    Note([&](SSubscriberLog& log) {
      log.batches.push_back(ids.size());
      log.nRestored += nRestored;
    });
  }
  void Note(const std::function<void(SSubscriberLog&)>& f) {
    {
      std::lock_guard<std::mutex> lock(m_pLog->mutex);
      f(*m_pLog);
    }
    m_pLog->cv.notify_all();
  }

  std::shared_ptr<SSubscriberLog> m_pLog;
  std::unique_ptr<CDMComm> m_pComm;
  CTaskQueue m_tasks;
};

// "Config/Module0003.xml": the listen and UDP servers on loopback, on ports the system picks;
// UDP commands go to the given loopback port (the discard port by default, where no one
// listens). strPorts goes inside the "Ports" element (the ports themselves), strExtra inside
// the root, as they are.
inline void WriteManagerSettings(const std::filesystem::path& dataFolder, uint16_t nUdpTarget = 9,
                                 const std::string& strPorts = std::string(),
                                 const std::string& strExtra = std::string()) {
  std::filesystem::create_directories(dataFolder / "Config");
  std::ofstream(dataFolder / "Config" / "Module0003.xml")
      << "<?xml version=\"1.0\"?>\r\n<settings>\r\n<Ports>\r\n"
         "<ListenAddress>127.0.0.1</ListenAddress>\r\n<ListenPort>0</ListenPort>\r\n"
         "<UDPAddress>127.0.0.1</UDPAddress>\r\n<UDPLocalPortA>0</UDPLocalPortA>\r\n"
         "<UDPLocalPortB>0</UDPLocalPortB>\r\n<UDPBroadcast>127.0.0.1</UDPBroadcast>\r\n"
         "<UDPTargetPortA>"
      << nUdpTarget << "</UDPTargetPortA>\r\n<UDPTargetPortB>" << nUdpTarget
      << "</UDPTargetPortB>\r\n"
      << strPorts << "</Ports>\r\n"
      << strExtra << "</settings>\r\n";
}

inline SDecoderManagerSetup TestSetup(const kerneltest::CTempFolder& folder) {
  SDecoderManagerSetup setup;
  setup.strDataFolder = folder.DataFolder();
  setup.strProgramFolder = folder.DataFolder();
  setup.strHostName = "timing-pc";
  return setup;
}

// A real kernel with the Decoder Manager and the subscriber module, drained on the test's
// thread as the program's main loop does.
class CManagerKernel : public CKernelObserver {
 public:
  CManagerKernel(const kerneltest::CTempFolder& folder, std::shared_ptr<SSubscriberLog> pLog,
                 std::function<CTestDecoderManager*()> factory = nullptr)
      : m_folder(folder), m_pLog(std::move(pLog)), m_factory(std::move(factory)) {
    if (!m_factory) m_factory = [this] { return new CTestDecoderManager(TestSetup(m_folder)); };
  }
  ~CManagerKernel() override { DeleteKernel(); }

  void OnMessagePosted() override {}
  void OnKernelReady(int64_t) override {
    GetKernel()->RegisterModule(CModuleDescriptor(CSubscriberModule::kModuleId, "Subscriber", 0, [this] {
      auto* p = new CSubscriberModule(m_pLog);
      m_pSubscriber = p;
      return static_cast<CBaseModule*>(p);
    }));
    GetKernel()->RegisterModule(CModuleDescriptor(CDecoderManager::kModuleId, CDecoderManager::kModuleName, 0, [this] {
      CTestDecoderManager* p = m_factory();
      m_pManager = p;
      return static_cast<CBaseModule*>(p);
    }));
    m_bReady = true;
  }

  // True once both modules ran their OnStart.
  bool Start() {
    CKernelIdentity own;
    own.nComputerId = 0x0000112233445566;
    own.nProcessId = 5160;
    own.nProductId = 23;
    own.nAddress = 0x0100007F;
    own.strDataFolder = m_folder.DataFolder();
    if (!CreateKernel(own) || !PumpUntil([&] { return m_bReady; })) return false;
    GetKernel()->RequestStartAllModules();
    return PumpUntil([&] {
      return m_pManager.load() && m_pManager.load()->m_bStarted && m_pSubscriber.load() &&
             m_pSubscriber.load()->m_bStarted;
    });
  }
  bool PumpUntil(const std::function<bool()>& pred, std::chrono::seconds wait = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (std::unique_ptr<CMessage> p = Get(false))
        DispatchObserverMessage(*p);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  CTestDecoderManager& Manager() { return *m_pManager.load(); }
  CSubscriberModule& Subscriber() { return *m_pSubscriber.load(); }

 private:
  const kerneltest::CTempFolder& m_folder;
  std::shared_ptr<SSubscriberLog> m_pLog;
  std::function<CTestDecoderManager*()> m_factory;
  bool m_bReady = false;
  std::atomic<CTestDecoderManager*> m_pManager{nullptr};
  std::atomic<CSubscriberModule*> m_pSubscriber{nullptr};
};

}  // namespace dmtestsupport
