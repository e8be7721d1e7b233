#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform {

// Counting semaphore with a maximum count. Release fails (and changes nothing) when it would
// raise the count above the maximum, so a caller can tell that units were not handed out.
// Any thread may release or wait; waiters are woken in no particular order.
class CSemaphore {
 public:
  CSemaphore(uint32_t nInitial, uint32_t nMaximum);
  CSemaphore(const CSemaphore&) = delete;
  CSemaphore& operator=(const CSemaphore&) = delete;

  // Adds n units; false, with the count unchanged, when that would pass the maximum.
  bool Release(uint32_t n = 1);
  // Takes one unit, waiting without time-out until one is there.
  void Wait();
  // Takes one unit when one is there; never waits.
  bool TryWait();
  // Takes one unit, waiting at most nMillis (see ClampWaitMillis for long ones); false when
  // none came in time.
  bool WaitFor(int64_t nMillis);

  uint32_t GetMaximum() const { return m_nMaximum; }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  uint32_t m_nCount;
  const uint32_t m_nMaximum;
};

}  // namespace platform
