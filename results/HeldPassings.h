#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/TimeText.h"

class CBasePassing;

// The passings of a run timed ahead of the clock, held out of the laps until their time comes.
// It points into the run's passings and owns nothing; the table empties it whenever it takes
// the run's passings again (a full recalculation, the release).
//
// At most a bound of them are kept, the earliest in time: a broken or hostile source may send
// any number of passings timed ahead, and each is stored with the run already. Of those beyond
// the bound only their number and the earliest time are kept. Every passing kept is at least as
// early as every one beyond, so the kept ones come due first; once the earliest time beyond comes,
// only the run's passings themselves hold the rest, and the table takes them all again (a full
// recalculation, which keeps the next earliest up to the bound).
class CHeldPassings {
 public:
  static constexpr size_t kDefaultBound = 10000;

  explicit CHeldPassings(size_t nBound = kDefaultBound) : m_nBound(nBound) {}

  // In time order, after those of the same time held before it.
  void Hold(CBasePassing* pPassing);
  // The kept passings timed up to nNow, in the order held, taken out.
  std::vector<CBasePassing*> TakeDue(int64_t nNow);
  void Clear();

  // Whether a passing beyond the bound is due: only the run's passings hold it.
  bool IsBeyondBoundDue(int64_t nNow) const { return HasBeyondBound() && nNow >= m_nBeyondEarliest; }
  bool HasBeyondBound() const { return m_nBeyond > 0; }
  size_t GetCount() const { return m_held.size(); }
  uint64_t GetBeyondCount() const { return m_nBeyond; }
  size_t GetBound() const { return m_nBound; }
  // At least 1: the earliest passing ahead is always kept.
  void SetBound(size_t nBound);

 private:
  void PutBeyond(const CBasePassing& passing);

  size_t m_nBound;
  std::vector<CBasePassing*> m_held;
  uint64_t m_nBeyond = 0;
  int64_t m_nBeyondEarliest = kNoTime;
};
