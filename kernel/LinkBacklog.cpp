#include "kernel/LinkBacklog.h"

#include <chrono>

void CLinkBacklog::Release(uint64_t nBytes) {
  const uint64_t nBefore = m_nBytes.fetch_sub(nBytes);
  // Only the step back within the bound wakes the reader.
  if (nBefore > m_nBound && nBefore - nBytes <= m_nBound) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cv.notify_all();
  }
}

bool CLinkBacklog::WaitWithinBound(int64_t nMillis) {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_cv.wait_for(lock, std::chrono::milliseconds(nMillis < 0 ? 0 : nMillis),
                [this] { return !IsOverBound() || m_bClosed.load(); });
  return !IsOverBound();
}

void CLinkBacklog::Close() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_bClosed.store(true);
  m_cv.notify_all();
}

void CSendCharge::Take(const std::shared_ptr<CLinkBacklog>& pBacklog, uint64_t nBytes) {
  Release();
  if (!pBacklog) return;
  pBacklog->Add(nBytes);
  m_pBacklog = pBacklog;
  m_nBytes = nBytes;
}

void CSendCharge::Release() {
  if (!m_pBacklog) return;
  m_pBacklog->Release(m_nBytes);
  m_pBacklog.reset();
  m_nBytes = 0;
}
