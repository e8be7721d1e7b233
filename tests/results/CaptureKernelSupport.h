// A started kernel with the Decoder Manager and the Result Manager for tests that play the real
// capture through the decoder simulator: the Result Manager runs code on its own thread on
// request and keeps the decoder module's passings it heard.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "decoders/DecoderManagerSupport.h"
#include "results/ResultManager.h"

namespace capturetest {

using dmtestsupport::CTaskQueue;
using dmtestsupport::CTestDecoderManager;
using dmtestsupport::kRunTask;
using kerneltest::CTempFolder;

// The Result Manager with a way to run code on its thread; it counts the decoder module's
// passings as they reach it, with their times by transponder.
class CCaptureResultManager : public CResultManager {
 public:
  using CResultManager::CResultManager;

  std::unique_ptr<CMessage> HandleMessage(CMessage& message) override {
    if (message.m_nId == kRunTask && message.m_From.nModuleId == kModuleId) {
      m_tasks.RunNext();
      return nullptr;
    }
    return CResultManager::HandleMessage(message);
  }
  void OnStart() override {
    CResultManager::OnStart();
    m_bStarted = true;
  }
  void OnPassings(CObjectVector<CBasePassing>* pPassings) override {
    for (CBasePassing* p : *pPassings) m_times[p->GetTransponderNumber()].push_back(p->GetTimeOfDay());
    m_nPassings += static_cast<size_t>(pPassings->GetCount());
  }
  template <class F>
  auto Run(F f) {
    return m_tasks.Run(*this, std::move(f));
  }

  std::atomic<bool> m_bStarted{false};
  // Read on the module's thread only.
  size_t m_nPassings = 0;
  std::map<uint32_t, std::vector<int64_t>> m_times;

 private:
  CTaskQueue m_tasks;
};

class CCaptureKernel : public CKernelObserver {
 public:
  explicit CCaptureKernel(const CTempFolder& folder) : m_folder(folder) {}
  ~CCaptureKernel() override { DeleteKernel(); }

  void OnMessagePosted() override {}
  void OnKernelReady(int64_t) override {
    GetKernel()->RegisterModule(CModuleDescriptor(CDecoderManager::kModuleId, CDecoderManager::kModuleName, 0, [this] {
      auto* p = new CTestDecoderManager(dmtestsupport::TestSetup(m_folder));
      m_pDecoders = p;
      return static_cast<CBaseModule*>(p);
    }));
    GetKernel()->RegisterModule(CModuleDescriptor(CResultManager::kModuleId, CResultManager::kModuleName, 0, [this] {
      SResultManagerSetup setup;
      setup.strDataFolder = m_folder.DataFolder();
      setup.strHostName = "timing-pc";
      auto* p = new CCaptureResultManager(setup);
      m_pResults = p;
      return static_cast<CBaseModule*>(p);
    }));
    m_bReady = true;
  }
  bool Start() {
    CKernelIdentity own;
    own.nComputerId = 0x0000112233445566;
    own.nProcessId = 5161;
    own.nProductId = 23;
    own.nAddress = 0x0100007F;
    own.strDataFolder = m_folder.DataFolder();
    if (!CreateKernel(own) || !PumpUntil([&] { return m_bReady; })) return false;
    GetKernel()->RequestStartAllModules();
    return PumpUntil([&] {
      return m_pDecoders.load() && m_pDecoders.load()->m_bStarted && m_pResults.load() && m_pResults.load()->m_bStarted;
    });
  }
  bool PumpUntil(const std::function<bool()>& pred, std::chrono::seconds wait = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (std::unique_ptr<CMessage> p = Get(false))
        DispatchObserverMessage(*p);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  CTestDecoderManager& Decoders() { return *m_pDecoders.load(); }
  CCaptureResultManager& Results() { return *m_pResults.load(); }

 private:
  const CTempFolder& m_folder;
  bool m_bReady = false;
  std::atomic<CTestDecoderManager*> m_pDecoders{nullptr};
  std::atomic<CCaptureResultManager*> m_pResults{nullptr};
};

}  // namespace capturetest
