#include "platform/Semaphore.h"

#include <chrono>

#include "platform/Clock.h"

namespace platform {

CSemaphore::CSemaphore(uint32_t nInitial, uint32_t nMaximum)
    : m_nCount(nInitial < nMaximum ? nInitial : nMaximum), m_nMaximum(nMaximum) {}

bool CSemaphore::Release(uint32_t n) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (n > m_nMaximum - m_nCount) return false;
    m_nCount += n;
  }
  if (n == 1)
    m_cv.notify_one();
  else
    m_cv.notify_all();
  return true;
}

void CSemaphore::Wait() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_cv.wait(lock, [this] { return m_nCount > 0; });
  --m_nCount;
}

bool CSemaphore::TryWait() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_nCount == 0) return false;
  --m_nCount;
  return true;
}

bool CSemaphore::WaitFor(int64_t nMillis) {
  // A wait of no time is a try: a timed wait that has run out still sleeps in the system for
  // its timer slack, tens of microseconds on every look at an empty queue.
  if (nMillis <= 0) return TryWait();
  std::unique_lock<std::mutex> lock(m_mutex);
  if (!m_cv.wait_for(lock, std::chrono::milliseconds(ClampWaitMillis(nMillis)),
                     [this] { return m_nCount > 0; }))
    return false;
  --m_nCount;
  return true;
}

}  // namespace platform
