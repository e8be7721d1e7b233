// A request and its reply between two modules through the kernel: module A waits on its own
// thread (KernelSendMessageAndWait) for module B's answer, which passes the kernel thread both
// ways. Reported as round trips per second and as a ratio of the time of one round trip to a
// bare request/reply between two message threads (no kernel, no containers) in the same run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "foundation/DebugPrint.h"
#include "kernel/BaseModule.h"
#include "kernel/KernelThread.h"
#include "kernel/MessageIds.h"
#include "kernel/ModuleContainer.h"
#include "kernel/NGSMessageThread.h"
#include "platform/Event.h"

namespace {

constexpr uint16_t kRun = 0x200;
constexpr uint16_t kRequest = 0x100;
constexpr uint16_t kReply = 0x101;
constexpr int kBatch = 1000;

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Waits for kBatch answers from module 11 each time it gets kRun, then sets the event.
class CAskingModule : public CBaseModule {
 public:
  explicit CAskingModule(platform::CEvent* pDone) : m_pDone(pDone) {}
  std::unique_ptr<CMessage> HandleMessage(CMessage& message) override {
    if (message.m_nId != kRun) return nullptr;
    const CModuleAddress partner(11, m_pContainer->GetProcessId(), m_pContainer->GetComputerId());
    for (int i = 0; i < kBatch; ++i) {
      auto pRequest = std::make_unique<CMessage>(kRequest, partner);
      pRequest->m_nInnerId = i;
      pRequest->WriteUInt(static_cast<uint32_t>(i));
      if (!KernelSendMessageAndWait(std::move(pRequest))) ++m_nLost;
    }
    m_pDone->Set();
    return nullptr;
  }
  void SendToClients(const CMessage&, uint32_t) override {}
  std::atomic<int> m_nLost{0};

 private:
  platform::CEvent* m_pDone;
};

class CAnsweringModule : public CBaseModule {
 public:
  std::unique_ptr<CMessage> HandleMessage(CMessage& message) override {
    auto pReply = std::make_unique<CMessage>(kReply, message);
    pReply->WriteUInt(message.GetUInt() + 1);
    return pReply;
  }
  void SendToClients(const CMessage&, uint32_t) override {}
};

// The baseline: a thread that answers every message by posting a reply to a second thread,
// which counts the replies and sends the next request.
class CBareThread : public CNGSMessageThread {
 public:
  ~CBareThread() override { Stop(); }
  CBareThread* pPeer = nullptr;
  platform::CEvent* pDone = nullptr;
  int nLeft = 0;

 protected:
  void HandleMessage(std::unique_ptr<CMessage> p) override {
    if (!p) return;
    if (!pDone) {  // the answering side
      auto pReply = std::make_unique<CMessage>(kReply, p->m_From);
      pReply->WriteUInt(p->GetUInt() + 1);
      pPeer->Post(std::move(pReply));
      return;
    }
    if (--nLeft <= 0) {
      pDone->Set();
      return;
    }
    auto pRequest = std::make_unique<CMessage>(kRequest, 11, 0, 0);
    pRequest->WriteUInt(static_cast<uint32_t>(nLeft));
    pPeer->Post(std::move(pRequest));
  }
};

double BareRoundTripSeconds() {
  platform::CEvent done;
  CBareThread asking, answering;
  asking.pPeer = &answering;
  asking.pDone = &done;
  answering.pPeer = &asking;
  asking.Start();
  answering.Start();
  asking.nLeft = 10 * kBatch;
  const auto start = std::chrono::steady_clock::now();
  answering.Post(std::make_unique<CMessage>(kRequest, 11, 0, 0));
  done.Wait();
  return SecondsSince(start) / (10 * kBatch);
}

void BM_KernelRequestReply(benchmark::State& state) {
  SetDebugOutputEnabled(false);
  const double dBare = BareRoundTripSeconds();

  CKernelIdentity own;
  own.nComputerId = 0x0000AABBCCDDEEFF;
  own.nProcessId = 42;
  CNGSMessageQueue host;
  platform::CEvent done;
  CAskingModule* pAsking = nullptr;
  auto pKernel = std::make_unique<CKernelThread>(&host, own);
  pKernel->RegisterModule(CModuleDescriptor(10, "Asking", 0, [&] {
    pAsking = new CAskingModule(&done);
    return static_cast<CBaseModule*>(pAsking);
  }));
  pKernel->RegisterModule(CModuleDescriptor(11, "Answering", 0, [] { return static_cast<CBaseModule*>(new CAnsweringModule); }));
  pKernel->Start();
  pKernel->RequestStartAllModules();
  for (int nSeen = 0; nSeen < 2;) {
    std::unique_ptr<CMessage> p = host.Get(true);
    if (p && p->m_nId == MSG_HOST_MODULE_INITIALISED) ++nSeen;
  }

  double dSeconds = 0;
  for (auto _ : state) {
    auto pRun = std::make_unique<CMessage>(kRun, 10, 0, 0);
    pRun->SetSource(CModuleAddress(0x50, own.nProcessId, own.nComputerId));
    const auto start = std::chrono::steady_clock::now();
    pKernel->Post(std::move(pRun));
    done.Wait();
    dSeconds += SecondsSince(start);
  }
  const double nRoundTrips = static_cast<double>(state.iterations()) * kBatch;
  state.counters["round_trips/s"] = benchmark::Counter(nRoundTrips, benchmark::Counter::kIsRate);
  state.counters["us_per_round_trip"] = dSeconds / nRoundTrips * 1e6;
  state.counters["ratio_to_bare_threads"] = dBare > 0 ? (dSeconds / nRoundTrips) / dBare : 0;
  state.counters["lost"] = pAsking ? pAsking->m_nLost.load() : 0;
  pKernel.reset();
}

BENCHMARK(BM_KernelRequestReply)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
