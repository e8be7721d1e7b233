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
  m_nTaken = progress.nTaken;
  if (!m_bInSpell && nWaiting > kDrainedBytes) {
    m_bInSpell = true;
    m_nSpellStart = nNow;
    m_nSpellTaken = progress.nTaken;
  } else if (m_bInSpell && nWaiting <= kDrainedBytes) {
    m_bInSpell = false;
    // The spell ended with the acknowledgement that brought what waits within the mark: the
    // last one, at the latest, whenever this look comes.
    int64_t nEnd = nNow;
    if (m_probe && progress.nLastTakenMillis >= 0) nEnd = std::clamp(progress.nLastTakenMillis, m_nSpellStart, nNow);
    const uint64_t nTaken = progress.nTaken > m_nSpellTaken ? progress.nTaken - m_nSpellTaken : 0;
    // What left without being taken (dropped with an ended link) says nothing of the peer.
    if (nTaken > 0) {
      const int64_t nMillis = nEnd - m_nSpellStart;
      m_open.dBytes += static_cast<double>(nTaken);
      m_open.dMillis += static_cast<double>(nMillis < 1 ? 1 : nMillis);
      if (m_open.dBytes >= static_cast<double>(kRateBytes)) {
        m_measures.push_back(m_open);
        if (m_measures.size() > kMeasures) m_measures.pop_front();
        m_open = SMeasure();
      }
    }
  }
  return nWaiting;
}

void CLinkBacklog::SetPeerProbe(PeerProbe probe) {
  std::lock_guard<std::mutex> lock(m_spellMutex);
  if (m_bClosed.load()) return;
  m_probe = std::move(probe);
  // A spell under way counted what left the queue: from now on it counts what the peer takes.
  if (m_bInSpell && m_probe) m_nSpellTaken = m_probe().nTaken;
  LookLocked();
}

void CLinkBacklog::SetMeasureSender(std::function<void()> send) {
  std::lock_guard<std::mutex> measureLock(m_measureMutex);
  if (!m_bClosed.load()) m_measureSender = std::move(send);
}

bool CLinkBacklog::RequestMeasure() {
  // Held while the link sends, so that Close (which takes it too) waits for the send: the
  // link is not gone under it.
  std::lock_guard<std::mutex> measureLock(m_measureMutex);
  {
    std::lock_guard<std::mutex> lock(m_spellMutex);
    LookLocked();
    if (!m_measures.empty() || m_open.dBytes > 0 || m_bMeasureAsked || !m_measureSender || m_bClosed.load())
      return false;
    m_bMeasureAsked = true;
  }
  // Outside the spells' lock: the link charges what it sends on this backlog.
  m_measureSender();
  return true;
}

uint64_t CLinkBacklog::GetWaitingBytes() const {
  std::lock_guard<std::mutex> lock(m_spellMutex);
  return LookLocked();
}

uint64_t CLinkBacklog::GetDrainMark() const {
  std::lock_guard<std::mutex> lock(m_spellMutex);
  const uint64_t nWaiting = LookLocked();
  return m_nTaken + (nWaiting > kDrainedBytes ? nWaiting - kDrainedBytes : 0);
}

bool CLinkBacklog::HasTaken(uint64_t nMark) const {
  std::lock_guard<std::mutex> lock(m_spellMutex);
  LookLocked();
  return m_nTaken >= nMark;
}

bool CLinkBacklog::IsMeasured() const {
  std::lock_guard<std::mutex> lock(m_spellMutex);
  LookLocked();
  return !m_measures.empty() || m_open.dBytes > 0;
}

uint64_t CLinkBacklog::CarryBytesLocked(int64_t nMillis) const {
  // The best of the latest measures: what the link has shown it takes now, so that one stall
  // of a fast link, or a slow past, does not stand for its pace.
  double dRate = 0;
  for (const SMeasure& measure : m_measures) dRate = std::max(dRate, measure.dBytes / measure.dMillis);
  if (m_measures.empty()) {
    if (m_open.dBytes <= 0) return kGraceBytes;
    dRate = m_open.dBytes / m_open.dMillis;
  }
  return static_cast<uint64_t>(dRate * static_cast<double>(nMillis < 0 ? 0 : nMillis));
}

uint64_t CLinkBacklog::GetCarryBytes(int64_t nMillis) const {
  std::lock_guard<std::mutex> lock(m_spellMutex);
  LookLocked();
  return CarryBytesLocked(nMillis);
}

bool CLinkBacklog::CarriesLocked(uint64_t nBytes) const {
  // Not kGraceBytes at most, as for what waits: a peer that has shown it takes that much at
  // once is sent it at once, however large, and one not measured yet has not shown otherwise.
  if (nBytes <= kDrainedBytes || (m_measures.empty() && m_open.dBytes <= 0)) return true;
  return nBytes - kDrainedBytes <= CarryBytesLocked(kCarryMillis);
}

bool CLinkBacklog::CarriesAtOnce(uint64_t nBytes) const {
  std::lock_guard<std::mutex> lock(m_spellMutex);
  LookLocked();
  return CarriesLocked(nBytes);
}

bool CLinkBacklog::IsBehind(uint64_t nComing) const {
  if (m_bClosed.load()) return false;
  std::lock_guard<std::mutex> lock(m_spellMutex);
  const uint64_t nWaiting = LookLocked();
  if (nWaiting + nComing <= kDrainedBytes) return false;
  if (m_bInSpell && platform::MonotonicMillis() - m_nSpellStart > kDrainMillis) return true;
  if (nWaiting > kDrainedBytes && nWaiting - kDrainedBytes > std::min(kGraceBytes, CarryBytesLocked(kCarryMillis)))
    return true;
  return nComing > 0 && !CarriesLocked(nWaiting + nComing);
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
    std::lock_guard<std::mutex> measureLock(m_measureMutex);
    m_measureSender = nullptr;
  }
  {
    // No probe runs any more once this returns, so the link may close its socket.
    std::lock_guard<std::mutex> lock(m_spellMutex);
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
