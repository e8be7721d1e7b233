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
  m_nFileBegun = progress.nFileBegun;
  if (progress.nBusyMicros < 0) {
    // At most the time since the last look: bytes that waited then may have gone at once after it.
    if (m_nLastLookMillis >= 0 && m_nLastWaiting > 0) m_nOwnBusyMicros += (nNow - m_nLastLookMillis) * 1000;
    progress.nBusyMicros = m_nOwnBusyMicros;
    m_nTickMicros = kOwnTickMicros;
  } else if (m_nLastBusyMicros >= 0 && progress.nBusyMicros > m_nLastBusyMicros) {
    // The system counts busy time in whole ticks of its own: the least step seen is one.
    m_nTickMicros = std::min(m_nTickMicros, progress.nBusyMicros - m_nLastBusyMicros);
  }
  m_nLastBusyMicros = progress.nBusyMicros;
  m_nLastLookMillis = nNow;
  m_nLastWaiting = nWaiting;
  // A stretch of busy time begins with the first look that finds bytes waiting after one that
  // found none: its looks measure the link as it is now.
  if (nWaiting > 0 && !m_bBusy) {
    m_bBusy = true;
    m_looks.clear();
  }
  // The link is given what it carries when half its window waits: what it carries in one of the
  // writer's looks or in two of its quickest round trips, half a least window at least.
  const bool bFull = nWaiting >= WindowLocked() / 2 || progress.bReaderBehind;
  if (!m_looks.empty() && m_looks.back().nTaken == progress.nTaken && m_looks.back().nBusyMicros == progress.nBusyMicros) {
    // An idle link's looks tell nothing new.
    m_looks.back().bFull = m_looks.back().bFull || bFull;
  } else if (m_looks.size() < 2 || nNow - m_looks.back().nMillis >= kSampleMillis) {
    // The stretch's first look stays as it was: what was taken since is what the stretch took.
    m_looks.push_back(SLook{nNow, progress.nTaken, progress.nBusyMicros, bFull});
  } else {
    m_looks.back().nTaken = progress.nTaken;
    m_looks.back().nBusyMicros = progress.nBusyMicros;
    m_looks.back().bFull = m_looks.back().bFull || bFull;
  }
  // The last look before the span stays: what was taken since it is what the span took.
  while (m_looks.size() > 2 &&
         (m_looks.size() > kMaxLooks || m_looks.back().nBusyMicros - m_looks[1].nBusyMicros >= kRateBusyMillis * 1000))
    m_looks.pop_front();
  if (StretchTellsLocked()) {
    // A stretch in which the link never had that much waiting was given less than it carries (a
    // few rows at a time, each waiting on the peer's delayed acknowledgement): what it took in its
    // busy time is what it was given, not its pace, and shows only that it carries at least that.
    const double dRate = StretchRateLocked();
    const bool bWasFull = std::any_of(m_looks.begin(), m_looks.end(), [](const SLook& look) { return look.bFull; });
    m_dRate = bWasFull ? dRate : std::max(m_dRate, dRate);
  } else if (nWaiting == 0 && m_bBusy && m_looks.size() >= 2 && m_dRate > 0) {
    // A stretch that ended with everything acknowledged carried all it was given in its time:
    // however little that was, the link carries at least that. Without this a console whose
    // views share a small window, each piece taken before the next, never shows a stretch that
    // tells, and keeps the window of a spell when its reader was starved. A link that has shown
    // no pace yet shows it with a stretch that tells: a handshake's few bytes are none.
    m_dRate = std::max(m_dRate, StretchRateLocked(true));
  }
  if (nWaiting == 0) m_bBusy = false;
  return nWaiting;
}

bool CLinkBacklog::StretchTellsLocked() const {
  if (m_looks.size() < 2) return false;
  const SLook& first = m_looks.front();
  const SLook& last = m_looks.back();
  // A few bytes that waited behind a delayed acknowledgement say nothing of what the link
  // carries; half a least window, or a span of busy time, does. Not a whole one: a sender the
  // window holds back sends a little less than its room, and a fast link drains between its
  // sends, so a whole window's worth may never be taken within one stretch and the rate of a
  // slow spell would stay.
  return last.nTaken - first.nTaken >= kWindowBytes / 2 || last.nBusyMicros - first.nBusyMicros >= kRateBusyMillis * 1000;
}

double CLinkBacklog::StretchRateLocked(bool bRaise) const {
  const SLook& first = m_looks.front();
  const SLook& last = m_looks.back();
  if (last.nTaken <= first.nTaken) return 0;
  // The system counts busy time in its own ticks (4 ms on many systems): bytes taken within no
  // tick may still have taken one, and a count of k ticks may stand for up to k + 1. A short
  // stretch that only raises the rate is taken at its longest: a few hundred bytes taken across
  // no tick boundary on a slow cable would otherwise read as megabytes a second, and the window
  // they opened would fill the cable's queue with whole tables.
  const double dBusy = static_cast<double>(last.nBusyMicros - first.nBusyMicros);
  const double dTick = static_cast<double>(m_nTickMicros);
  const double dBusySeconds = (bRaise ? dBusy + dTick : std::max(dBusy, dTick)) / 1e6;
  return static_cast<double>(last.nTaken - first.nTaken) / dBusySeconds;
}

double CLinkBacklog::RateLocked() const { return m_dRate; }

uint64_t CLinkBacklog::WindowLocked() const {
  const double dSpan =
      std::max<double>(static_cast<double>(2 * kRoomLookMillis), 4.0 * static_cast<double>(m_nQuickestMicros) / 1000.0) / 1000.0;
  const double dWindow = std::min(RateLocked() * dSpan, static_cast<double>(m_nBound / 2));
  return std::max(kWindowBytes, static_cast<uint64_t>(dWindow));
}

uint64_t CLinkBacklog::RoomWaitingLocked(uint64_t nWaiting) const {
  // A reply's charge goes while the link still counts it begun (the writer releases the charge
  // first), so a reply sent is never taken for one not begun.
  const uint64_t nFile = m_nFileBytes.load();
  const uint64_t nNotBegun = nFile > m_nFileBegun ? nFile - m_nFileBegun : 0;
  return nWaiting > nNotBegun ? nWaiting - nNotBegun : 0;
}

void CLinkBacklog::SetPeerProbe(PeerProbe probe) {
  std::lock_guard<std::mutex> lock(m_lookMutex);
  if (m_bClosed.load()) return;
  m_probe = std::move(probe);
  // What left the queue is no count of what the socket's peer takes: the looks begin anew.
  m_looks.clear();
  m_bBusy = false;
  m_dRate = 0;
  m_nLastLookMillis = -1;
  m_nLastBusyMicros = -1;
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
  const uint64_t nWaiting = RoomWaitingLocked(LookLocked());
  const uint64_t nWindow = WindowLocked();
  return nWaiting < nWindow ? nWindow - nWaiting : 0;
}

double CLinkBacklog::GetRate() const {
  std::lock_guard<std::mutex> lock(m_lookMutex);
  LookLocked();
  return RateLocked();
}

void CLinkBacklog::WatchRoom(const std::shared_ptr<CRoomWatch>& pWatch) {
  if (!pWatch) return;
  {
    std::lock_guard<std::mutex> lock(m_lookMutex);
    if (!m_bClosed.load()) {
      if (std::find(m_watches.begin(), m_watches.end(), pWatch) == m_watches.end()) m_watches.push_back(pWatch);
      if (!m_bWatched.exchange(true) && m_roomWaker) m_roomWaker();
    }
  }
  // The window may have opened before the watch came: nothing would look again.
  CheckRoom();
}

void CLinkBacklog::CheckRoom() {
  std::vector<std::shared_ptr<CRoomWatch>> told;
  {
    std::lock_guard<std::mutex> lock(m_lookMutex);
    if (m_watches.empty()) return;
    if (!m_bClosed.load()) {
      const uint64_t nWaiting = RoomWaitingLocked(LookLocked());
      const uint64_t nWindow = WindowLocked();
      if (nWaiting > nWindow / 2) return;
    }
    told.swap(m_watches);
    m_bWatched.store(false);
  }
  for (const std::shared_ptr<CRoomWatch>& pWatch : told) pWatch->OnRoom();
}

void CLinkBacklog::SetRoomWaker(std::function<void()> wake) {
  std::lock_guard<std::mutex> lock(m_lookMutex);
  if (!m_bClosed.load()) m_roomWaker = std::move(wake);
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
  if (m_bWatched.load()) CheckRoom();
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
    m_roomWaker = nullptr;
  }
  // Whoever waits for room learns that the link ended.
  CheckRoom();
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
