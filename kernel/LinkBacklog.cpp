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
  std::lock_guard<std::mutex> lock(m_spellMutex);
  const uint64_t nBefore = bAdd ? m_nBytes.fetch_add(nBytes) : m_nBytes.fetch_sub(nBytes);
  const uint64_t nAfter = bAdd ? nBefore + nBytes : nBefore - nBytes;
  if (!bAdd) m_nReleased += nBytes;
  if (!m_bInSpell && nAfter > kDrainedBytes) {
    m_bInSpell = true;
    m_nSpellStart = platform::MonotonicMillis();
    m_nSpellReleased = m_nReleased;
  } else if (m_bInSpell && nAfter <= kDrainedBytes) {
    m_bInSpell = false;
    const int64_t nMillis = platform::MonotonicMillis() - m_nSpellStart;
    // The older spells keep their rate but weigh as kRateMillis at most.
    if (m_dRateMillis > kRateMillis) {
      m_dRateBytes *= kRateMillis / m_dRateMillis;
      m_dRateMillis = kRateMillis;
    }
    m_dRateBytes += static_cast<double>(m_nReleased - m_nSpellReleased);
    m_dRateMillis += static_cast<double>(nMillis < 1 ? 1 : nMillis);
  }
  return nBefore;
}

uint64_t CLinkBacklog::CarryBytesLocked(int64_t nMillis) const {
  if (m_dRateMillis <= 0) return kGraceBytes;
  return static_cast<uint64_t>(m_dRateBytes / m_dRateMillis * static_cast<double>(nMillis < 0 ? 0 : nMillis));
}

uint64_t CLinkBacklog::GetCarryBytes(int64_t nMillis) const {
  std::lock_guard<std::mutex> lock(m_spellMutex);
  return CarryBytesLocked(nMillis);
}

bool CLinkBacklog::IsBehind() const {
  if (m_bClosed.load()) return false;
  std::lock_guard<std::mutex> lock(m_spellMutex);
  const uint64_t nBytes = m_nBytes.load();
  if (nBytes <= kDrainedBytes) return false;
  if (m_bInSpell && platform::MonotonicMillis() - m_nSpellStart > kDrainMillis) return true;
  return nBytes - kDrainedBytes > std::min(kGraceBytes, CarryBytesLocked(kCarryMillis));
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
  std::lock_guard<std::mutex> lock(m_mutex);
  m_bClosed.store(true);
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
