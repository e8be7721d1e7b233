/*
 * Slides each added lap through a fixed-length window and compares it with entries of the other
 * kind twice, on entering and on leaving. Reset has to run first: until it fills the window with
 * placeholders, added laps are ignored. The window moves one slot per AddLap or FlushOne, not by a
 * clock, so flushes are what carry the last photocells out when no more laps come. A photocell
 * that leaves without a partner goes to a side list, where later transponder laps can still claim
 * it.
 */
#include "results/PassingQueue.h"

#include <algorithm>

#include "results/LapRow.h"
#include "results/ResultTime.h"

CPassingQueue::CPassingQueue(uint32_t nTimeoutMs, uint32_t nSeparationMs)
    : m_nTimeoutMs(nTimeoutMs), m_nSeparationMs(nSeparationMs), m_pPlaceholder(std::make_unique<CLapRow>()) {}

CPassingQueue::~CPassingQueue() = default;

// A lap that already has a row counts as a transponder lap here, whatever its kind.
bool CPassingQueue::IsPhotocell(const CLapRow* pLap) const {
  const uint8_t nKind = pLap->GetKind();
  return pLap->GetRow() == nullptr && (nKind == CLapRow::kKindPhotocell1 || nKind == CLapRow::kKindPhotocell2 ||
                                       nKind == CLapRow::kKindPhotocell3);
}

void CPassingQueue::Reset() {
  m_window.clear();
  m_unmatched.clear();
  m_nPhotocells = 0;
  if (!IsEnabled()) return;
  // Five slots a second of the time-out, truncated: 400 ms is two.
  const uint64_t nSlots = static_cast<uint64_t>(m_nTimeoutMs) * 5 / 1000;
  m_window.assign(static_cast<size_t>(nSlots), m_pPlaceholder.get());
}

CLapRow* CPassingQueue::Shift(CLapRow* pLap) {
  m_window.push_back(pLap);
  CLapRow* pFront = m_window.front();
  m_window.pop_front();
  return pFront;
}

bool CPassingQueue::Match(CLapRow* pPhotocell, CLapRow* pLap) {
  const int64_t nPhotocellTime = pPhotocell->GetPhotocellTime();
  const int64_t nLapTime = pLap->GetPassingTime();
  if (!HasTime(nPhotocellTime) || !HasTime(nLapTime)) return false;
  // Both are times of day: the low 32 bits hold a difference of up to 35 minutes.
  const int32_t nDiff = static_cast<int32_t>(static_cast<uint32_t>(nPhotocellTime) - static_cast<uint32_t>(nLapTime));
  // Widening before the negation keeps the most negative 32-bit difference from overflowing.
  const int64_t nAbs = nDiff < 0 ? -static_cast<int64_t>(nDiff) : nDiff;
  // The limit is inclusive: a separation of 50 ms gives 50000, so a difference of 50000 matches
  // and 50001 does not.
  if (nAbs > static_cast<int64_t>(m_nSeparationMs) * 1000) return false;
  // A lap within reach of several photocells keeps the time of the one matched last.
  pLap->SetPhotocellTime(nPhotocellTime);
  pLap->SetPhotocellState(CLapRow::kPhotocellMatched);
  pPhotocell->SetPhotocellState(CLapRow::kPhotocellMatched);
  m_changedLaps.Add(pLap, true);
  return true;
}

void CPassingQueue::Process(CLapRow* pEntry, bool bEntering) {
  if (pEntry == m_pPlaceholder.get()) return;
  if (IsPhotocell(pEntry)) {
    for (CLapRow* pLap : m_window)
      if (pLap != m_pPlaceholder.get() && !IsPhotocell(pLap) && HasTime(pLap->GetPassingTime())) Match(pEntry, pLap);
    if (bEntering) return;
    --m_nPhotocells;
    if (pEntry->GetPhotocellState() == CLapRow::kPhotocellWaiting) {
      // Nothing to pair with: the photocell stands on its own time.
      pEntry->SetPhotocellState(CLapRow::kPhotocellUnmatched);
      pEntry->SetPassingTime(pEntry->GetPhotocellTime());
      m_changedLaps.Add(pEntry, true);
    }
    // Read afresh, because the branch above may just have changed the state.
    const uint32_t nState = pEntry->GetPhotocellState();
    if ((nState == 2 || nState == CLapRow::kPhotocellUnmatched) &&
        std::find(m_unmatched.begin(), m_unmatched.end(), pEntry) == m_unmatched.end())
      m_unmatched.push_back(pEntry);
    return;
  }
  for (CLapRow* pLap : m_window)
    if (pLap != m_pPlaceholder.get() && IsPhotocell(pLap)) Match(pLap, pEntry);
}

void CPassingQueue::AddLap(CLapRow* pLap, bool bPhotocell) {
  if (m_window.empty() || !pLap) return;
  if (bPhotocell) {
    // The count rises by the caller's flag but falls by IsPhotocell, so the two must agree for a
    // lap.
    ++m_nPhotocells;
    pLap->SetPhotocellState(CLapRow::kPhotocellWaiting);
  }
  Process(pLap, true);
  // The new lap is already in the window when the oldest entry leaves, so a departing photocell is
  // compared with it too.
  Process(Shift(pLap), false);
  if (bPhotocell) return;
  // A late transponder lap may still claim a photocell that already stood on its own.
  for (auto it = m_unmatched.begin(); it != m_unmatched.end();) {
    CLapRow* pPhotocell = *it;
    if (Match(pPhotocell, pLap)) {
      it = m_unmatched.erase(it);
      // The lap now carries the photocell's time, so the photocell no longer stands as a passing
      // of its own.
      pPhotocell->SetPassingTime(kNoTime);
      m_changedLaps.Add(pPhotocell, true);
    } else {
      ++it;
    }
  }
}

void CPassingQueue::FlushOne() {
  if (m_window.empty()) return;
  Process(Shift(m_pPlaceholder.get()), false);
}

void CPassingQueue::FlushAll() {
  const size_t nSlots = m_window.size();
  for (size_t i = 0; i < nSlots; ++i) FlushOne();
}

bool CPassingQueue::Contains(const CLapRow* pLap) const {
  return std::find(m_window.begin(), m_window.end(), pLap) != m_window.end() ||
         std::find(m_unmatched.begin(), m_unmatched.end(), pLap) != m_unmatched.end() || m_changedLaps.Contains(pLap);
}

void CPassingQueue::Forget(const CLapRow* pLap) {
  if (!pLap || pLap == m_pPlaceholder.get()) return;
  for (CLapRow*& pSlot : m_window) {
    if (pSlot != pLap) continue;
    // A forgotten photocell never leaves through Process, which would otherwise lower the count.
    if (IsPhotocell(pSlot)) --m_nPhotocells;
    pSlot = m_pPlaceholder.get();
  }
  m_unmatched.erase(std::remove(m_unmatched.begin(), m_unmatched.end(), pLap), m_unmatched.end());
  m_changedLaps.RemoveIf([pLap](CLapRow* p) { return p == pLap; });
}
