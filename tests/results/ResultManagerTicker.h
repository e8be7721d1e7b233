#pragma once
// The Result Manager's tick, every 200 ms as the server gives it, for a test kernel that runs
// no timer service.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "kernel/KernelThread.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"
#include "results/ResultManager.h"

namespace rmtest {

class CResultManagerTicker {
 public:
  CResultManagerTicker() = default;
  CResultManagerTicker(const CResultManagerTicker&) = delete;
  CResultManagerTicker& operator=(const CResultManagerTicker&) = delete;
  ~CResultManagerTicker() { Stop(); }

  // Ticks module 5 of the kernel, as the timer of the own process and computer would, until Stop.
  void Start(CKernelThread* pKernel, uint32_t nOwnProcess, int64_t nOwnComputer) {
    Stop();
    m_bTicking = true;
    m_thread = std::thread([this, pKernel, nOwnProcess, nOwnComputer] {
      while (m_bTicking) {
        auto pTick = std::make_unique<CMessage>(MSG_TIMER_TICK, CModuleAddress(CResultManager::kModuleId, 0, 0));
        pTick->SetSource(CModuleAddress(0, nOwnProcess, nOwnComputer));
        pTick->WriteInt64(0);
        pKernel->Post(std::move(pTick));
        std::this_thread::sleep_for(std::chrono::milliseconds(CResultManager::kTickMs));
      }
    });
  }
  void Stop() {
    m_bTicking = false;
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  std::atomic<bool> m_bTicking{false};
  std::thread m_thread;
};

}  // namespace rmtest
