#pragma once
// A decoder module for the seam tests: a stand-in that reads its protocol settings when it
// starts and records every decoder-channel message it handles on its own thread, started
// either by a real kernel from its descriptor or in a container of its own against a
// capturing kernel queue.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "RecordLayoutCheck.h"
#include "decoders/ProtocolOwner.h"
#include "kernel/KernelIdentity.h"
#include "kernel/KernelObserver.h"
#include "kernel/KernelTestSupport.h"
#include "kernel/KernelThread.h"
#include "kernel/ModuleContainer.h"

namespace dectest {

constexpr uint16_t kDecoderModule = 3;

// The decoder module as far as protocol objects need it. Seen messages record in bWantsReply
// whether the payload read whole by the layout of its id.
class CDecoderProbe : public CProtocolOwner {
 public:
  CDecoderProbe(std::shared_ptr<kerneltest::CRecorder> pSeen, bool bRecordLogging)
      : m_pSeen(std::move(pSeen)), m_bLogging(bRecordLogging) {}
  void OnStart() override {
    LoadProtocolSettings();
    SetRecordLogging(m_bLogging);
    m_bStarted = true;
  }
  std::unique_ptr<CMessage> HandleMessage(CMessage& message) override {
    kerneltest::SSeen seen = kerneltest::SSeen::Of(message);
    seen.bWantsReply = ReadsWholeAsPosted(message);
    m_pSeen->Add(seen);
    return nullptr;
  }
  void SendToClients(const CMessage&, uint32_t) override {}

  std::atomic<bool> m_bStarted{false};

 private:
  std::shared_ptr<kerneltest::CRecorder> m_pSeen;
  const bool m_bLogging;
};

// "Config/Module0003.xml" of the data folder with this inside its root element.
inline void WriteDecoderSettings(const kerneltest::CTempFolder& folder, const std::string& strInner) {
  std::filesystem::create_directories(folder.Path() / "Config");
  std::ofstream(folder.Path() / "Config" / "Module0003.xml")
      << "<?xml version=\"1.0\"?>\r\n<settings>\r\n" << strInner << "\r\n</settings>\r\n";
}

// A real kernel on the data folder, drained on the test's thread as the main loop does, with
// the module the factory makes registered as the decoder module once the kernel is ready.
// Start() returns the module after its OnStart ran (its m_bStarted), or null.
template <class TModule>
class CModuleKernel : public CKernelObserver {
 public:
  CModuleKernel(const kerneltest::CTempFolder& folder, std::function<TModule*()> factory)
      : m_strDataFolder(folder.DataFolder()), m_factory(std::move(factory)) {}
  ~CModuleKernel() override { DeleteKernel(); }

  void OnMessagePosted() override {}
  void OnKernelReady(int64_t) override {
    GetKernel()->RegisterModule(CModuleDescriptor(kDecoderModule, "Decoder Manager", 0, [this] {
      TModule* p = m_factory();
      m_pModule = p;
      return static_cast<CBaseModule*>(p);
    }));
    m_bReady = true;
  }

  TModule* Start() {
    CKernelIdentity own;
    own.nComputerId = 0x0000112233445566;
    own.nProcessId = 5150;
    own.nProductId = 23;
    own.nAddress = 0x0100007F;
    own.strDataFolder = m_strDataFolder;
    if (!CreateKernel(own) || !PumpUntil([&] { return m_bReady; })) return nullptr;
    GetKernel()->RequestStartAllModules();
    if (!PumpUntil([&] { return m_pModule.load() && m_pModule.load()->m_bStarted; })) return nullptr;
    return m_pModule.load();
  }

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

 private:
  const std::string m_strDataFolder;
  std::function<TModule*()> m_factory;
  bool m_bReady = false;
  std::atomic<TModule*> m_pModule{nullptr};
};

// The probe on a real kernel.
class CDecoderKernel : public CModuleKernel<CDecoderProbe> {
 public:
  CDecoderKernel(const kerneltest::CTempFolder& folder, std::shared_ptr<kerneltest::CRecorder> pSeen,
                 bool bRecordLogging)
      : CModuleKernel(folder, [pSeen, bRecordLogging] { return new CDecoderProbe(pSeen, bRecordLogging); }) {}
};

// The probe started in a container of its own, whose kernel queue captures what the module
// sends (its log items among them). Start() returns the probe after its OnStart ran, or null.
class CDecoderContainer {
 public:
  explicit CDecoderContainer(const kerneltest::CTempFolder& folder)
      : m_container(0, 5150, 0x0000112233445566, &m_kernel, nullptr) {
    m_container.SetDataFolder(folder.DataFolder());
    m_container.SetDescriptor(CModuleDescriptor(kDecoderModule, "Decoder Manager", 0, [this] {
      auto* p = new CDecoderProbe(std::make_shared<kerneltest::CRecorder>(), true);
      m_pModule = p;
      return static_cast<CBaseModule*>(p);
    }));
  }

  CDecoderProbe* Start() {
    const CModuleAddress self(kDecoderModule, 5150, 0x0000112233445566);
    auto pStart = std::make_unique<CMessage>(MSG_START_MODULE, self);
    pStart->SetSource(CModuleAddress());
    m_container.Post(std::move(pStart));
    if (!m_kernel.WaitForId(MSG_MODULE_STATE)) return nullptr;
    auto pInit = std::make_unique<CMessage>(MSG_MODULE_INIT, self);
    pInit->SetSource(CModuleAddress());
    m_container.Serialize(*pInit, false);
    m_container.Post(std::move(pInit));
    if (!m_kernel.WaitForId(MSG_MODULE_INITIALISED)) return nullptr;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(m_pModule.load() && m_pModule.load()->m_bStarted) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return m_pModule.load() && m_pModule.load()->m_bStarted ? m_pModule.load() : nullptr;
  }

  kerneltest::CCaptureQueue& Kernel() { return m_kernel; }

 private:
  kerneltest::CCaptureQueue m_kernel;  // outlives the container, which posts to it
  std::atomic<CDecoderProbe*> m_pModule{nullptr};
  CModuleContainer m_container;
};

}  // namespace dectest
