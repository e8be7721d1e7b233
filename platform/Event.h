#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/Clock.h"

namespace platform {

// A signal that threads wait for. A manual-reset event stays set until Reset and releases
// every waiter; an auto-reset event releases one waiter and clears itself as it does.
class CEvent {
 public:
  explicit CEvent(bool bManualReset = false, bool bInitiallySet = false)
      : m_bManualReset(bManualReset), m_bSet(bInitiallySet) {}
  CEvent(const CEvent&) = delete;
  CEvent& operator=(const CEvent&) = delete;

  void Set() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_bSet = true;
    }
    if (m_bManualReset)
      m_cv.notify_all();
    else
      m_cv.notify_one();
  }

  void Reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bSet = false;
  }

  void Wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [this] { return m_bSet; });
    if (!m_bManualReset) m_bSet = false;
  }

  // False when the event was not set within nMillis (see ClampWaitMillis for long ones).
  bool WaitFor(int64_t nMillis) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_cv.wait_for(lock, std::chrono::milliseconds(ClampWaitMillis(nMillis)),
                       [this] { return m_bSet; }))
      return false;
    if (!m_bManualReset) m_bSet = false;
    return true;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  const bool m_bManualReset;
  bool m_bSet;
};

}  // namespace platform
