/*
 * Keeps pointers to passings sorted by time, up to a bound, and only counts the rest. Hold inserts
 * in place and TakeDue cuts off the due front; the count beyond the bound goes back to zero only
 * in Clear.
 */
#include "results/HeldPassings.h"

#include <algorithm>

#include "model/BasePassing.h"

void CHeldPassings::Hold(CBasePassing* pPassing) {
  const int64_t nTime = pPassing->GetTimeOfDay();
  // Those kept stay the earliest: a passing no earlier than one beyond the bound joins them.
  if (HasBeyondBound() && nTime >= m_nBeyondEarliest) return PutBeyond(*pPassing);
  if (m_held.size() >= m_nBound) {
    // With a bound of 2 and times 10 and 20 kept, a 15 pushes the 20 out, while another 20 goes
    // beyond itself.
    if (nTime >= m_held.back()->GetTimeOfDay()) return PutBeyond(*pPassing);
    PutBeyond(*m_held.back());
    m_held.pop_back();
  }
  auto it = std::upper_bound(m_held.begin(), m_held.end(), nTime,
                             [](int64_t n, const CBasePassing* p) { return n < p->GetTimeOfDay(); });
  m_held.insert(it, pPassing);
}

void CHeldPassings::PutBeyond(const CBasePassing& passing) {
  ++m_nBeyond;
  m_nBeyondEarliest = std::min(m_nBeyondEarliest, passing.GetTimeOfDay());
}

std::vector<CBasePassing*> CHeldPassings::TakeDue(int64_t nNow) {
  // A passing timed exactly nNow is due.
  auto itDue = std::upper_bound(m_held.begin(), m_held.end(), nNow,
                                [](int64_t n, const CBasePassing* p) { return n < p->GetTimeOfDay(); });
  std::vector<CBasePassing*> due(m_held.begin(), itDue);
  m_held.erase(m_held.begin(), itDue);
  return due;
}

void CHeldPassings::Clear() {
  m_held.clear();
  m_nBeyond = 0;
  m_nBeyondEarliest = kNoTime;
}

// A lower bound does not drop passings already kept.
void CHeldPassings::SetBound(size_t nBound) { m_nBound = std::max<size_t>(nBound, 1); }
