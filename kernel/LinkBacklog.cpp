#include "kernel/LinkBacklog.h"

#include <algorithm>
#include <chrono>

#include "platform/Clock.h"

uint64_t CLinkBacklog::GetOtherBytes() const {
  // The File Server's part is added before and taken off after the whole, so that the rest is
  // never seen larger than it is.
  const uint64_t nFile = m_nFileBytes.load();
  const uint64_t nAll = m_nBytes.load();
  return nAll > nFile ? nAll - nFile : 0;
}

bool CLinkBacklog::HasRoomForRequest(uint64_t nBytes) const {
  const uint32_t nCount = m_nRequests.load();
  return nCount == 0 || (nCount < kMaxRequests && m_nRequestBytes.load() + nBytes <= m_nBound);
}

void CLinkBacklog::Add(uint64_t nBytes, ECharge charge) {
  switch (charge) {
    case ECharge::kFileRequest:
      m_nRequestBytes.fetch_add(nBytes);
      m_nRequests.fetch_add(1);
      return;
    case ECharge::kFileReply:
      m_nFileBytes.fetch_add(nBytes);
      if (m_pTotal) m_pTotal->Add(nBytes);
      break;
    case ECharge::kQueued:
      break;
  }
  Change(nBytes, true);
}

uint64_t CLinkBacklog::Change(uint64_t nBytes, bool bAdd) {
  std::lock_guard<std::mutex> lock(m_lookMutex);
  const uint64_t nBefore = bAdd ? m_nBytes.fetch_add(nBytes) : m_nBytes.fetch_sub(nBytes);
  if (!bAdd) m_nReleased += nBytes;
  LookLocked();
  return nBefore;
}

uint64_t CLinkBacklog::LookLocked() const {
  const int64_t nNow = platform::MonotonicMillis();
  SPeerProgress progress;
  if (m_probe) progress = m_probe();
  else progress.nTaken = m_nReleased;
  const int64_t nCharged = static_cast<int64_t>(m_nBytes.load());
  const uint64_t nWaiting = nCharged + progress.nInSocket > 0 ? static_cast<uint64_t>(nCharged + progress.nInSocket) : 0;
  if (progress.nQuickestMicros > 0) m_nQuickestMicros = progress.nQuickestMicros;
  if (m_taken.empty() || nNow - m_taken.back().nMillis >= kSampleMillis) {
    m_taken.push_back(STaken{nNow, progress.nTaken});
  } else {
    m_taken.back().nTaken = progress.nTaken;
  }
  // The last look before the span stays: what was taken since it is what the span took.
  const int64_t nSpan = std::max<int64_t>(kRecentMillis, 2 * m_nQuickestMicros / 1000);
  while (m_taken.size() > 1 && nNow - m_taken[1].nMillis >= nSpan) m_taken.pop_front();
  return nWaiting;
}

uint64_t CLinkBacklog::WindowLocked() const {
  if (m_taken.size() < 2) return kWindowBytes;
  // What was taken since the look that begins the span (or the first look, when the link is
  // younger); after a look long before the span, that much over the span's share of the time.
  const STaken& first = m_taken.front();
  const STaken& last = m_taken.back();
  const int64_t nSpan = std::max<int64_t>(kRecentMillis, 2 * m_nQuickestMicros / 1000);
  const int64_t nElapsed = last.nMillis - first.nMillis;
  double dTaken = static_cast<double>(last.nTaken > first.nTaken ? last.nTaken - first.nTaken : 0);
  if (nElapsed > nSpan) dTaken *= static_cast<double>(nSpan) / static_cast<double>(nElapsed);
  return std::max(kWindowBytes, 2 * static_cast<uint64_t>(dTaken));
}

void CLinkBacklog::SetPeerProbe(PeerProbe probe) {
  std::lock_guard<std::mutex> lock(m_lookMutex);
  if (m_bClosed.load()) return;
  m_probe = std::move(probe);
  // What left the queue is no count of what the socket's peer takes: the looks begin anew.
  m_taken.clear();
  LookLocked();
}

uint64_t CLinkBacklog::GetWaitingBytes() const {
  std::lock_guard<std::mutex> lock(m_lookMutex);
  return LookLocked();
}

uint64_t CLinkBacklog::GetWindow() const {
  std::lock_guard<std::mutex> lock(m_lookMutex);
  LookLocked();
  return WindowLocked();
}

uint64_t CLinkBacklog::GetRoom() const {
  if (m_bClosed.load()) return 0;
  std::lock_guard<std::mutex> lock(m_lookMutex);
  const uint64_t nWaiting = LookLocked();
  const uint64_t nWindow = WindowLocked();
  return nWaiting < nWindow ? nWindow - nWaiting : 0;
}

void CLinkBacklog::Release(uint64_t nBytes, ECharge charge) {
  if (charge == ECharge::kFileRequest) {
    m_nRequests.fetch_sub(1);
    m_nRequestBytes.fetch_sub(nBytes);
    Wake();
    return;
  }
  const uint64_t nOtherBefore = GetOtherBytes();
  const uint64_t nBefore = Change(nBytes, false);
  if (charge == ECharge::kFileReply) {
    m_nFileBytes.fetch_sub(nBytes);
    if (m_pTotal) m_pTotal->Release(nBytes);
  }
  // Only a step back within the bound wakes a waiter: most releases change nothing for it.
  const bool bWithin = nBefore > m_nBound && nBefore - nBytes <= m_nBound;
  const bool bOtherWithin = charge == ECharge::kQueued && nOtherBefore > m_nBound && GetOtherBytes() <= m_nBound;
  if (bWithin || bOtherWithin) Wake();
}

void CLinkBacklog::Wake() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_nWakes.fetch_add(1);
  m_cv.notify_all();
}

bool CLinkBacklog::WaitWithinBound(int64_t nMillis) {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_cv.wait_for(lock, std::chrono::milliseconds(nMillis < 0 ? 0 : nMillis),
                [this] { return !IsOverBound() || m_bClosed.load(); });
  return !IsOverBound();
}

void CLinkBacklog::WaitForRoom(int64_t nMillis, uint64_t nWakeCount) {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_cv.wait_for(lock, std::chrono::milliseconds(nMillis < 0 ? 0 : nMillis),
                [&] { return m_nWakes.load() != nWakeCount || m_bClosed.load(); });
}

void CLinkBacklog::Close() {
  {
    // No probe runs any more once this returns, so the link may close its socket.
    std::lock_guard<std::mutex> lock(m_lookMutex);
    m_bClosed.store(true);
    m_probe = nullptr;
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  m_cv.notify_all();
}

CSendCharge& CSendCharge::operator=(CSendCharge&& other) noexcept {
  if (this == &other) return *this;
  Release();
  m_pBacklog = std::move(other.m_pBacklog);
  m_nBytes = other.m_nBytes;
  m_charge = other.m_charge;
  other.m_pBacklog.reset();
  other.m_nBytes = 0;
  return *this;
}

void CSendCharge::Take(const std::shared_ptr<CLinkBacklog>& pBacklog, uint64_t nBytes, CLinkBacklog::ECharge charge) {
  Release();
  if (!pBacklog) return;
  pBacklog->Add(nBytes, charge);
  m_pBacklog = pBacklog;
  m_nBytes = nBytes;
  m_charge = charge;
}

void CSendCharge::Release() {
  if (!m_pBacklog) return;
  m_pBacklog->Release(m_nBytes, m_charge);
  m_pBacklog.reset();
  m_nBytes = 0;
}
