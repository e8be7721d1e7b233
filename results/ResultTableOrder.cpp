// Ordering, positions, gaps, bunch times, leaders and classification of the result table.
//
// Every comparator is a strict weak order (std::stable_sort and the incremental moves rely on
// it): each compares the rows by one key after another, and every key is a value of the row
// alone. Statuses 3 to 5 (out of the race) rank after all others, the lower first; every
// other status, above 5 included, ranks as an ordinary one.
#include "results/ResultTable.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <limits>
#include <vector>

#include "dataclient/Data.h"
#include "foundation/BoundedFormat.h"
#include "foundation/Languages.h"
#include "foundation/NumberFormat.h"
#include "model/BaseCategory.h"
#include "model/BaseCompetitor.h"
#include "model/BasePassing.h"
#include "results/ResultSettings.h"
#include "results/ResultTime.h"

namespace {

// A row's gap to next before any row follows it (low word -1, high word 0xFFFF).
constexpr int64_t kInitialGapToNext = 0x0000FFFFFFFFFFFFll;
// Gap to first keeps only the lap count of the row ahead's gap (the top 16 bits).
constexpr uint64_t kLapBits = 0xFFFF000000000000ull;
// Stands in when the run's bunch setting is negative. ComputeBunchTimes multiplies it by 1000, so
// the largest gap inside a bunch is then 1,120,000 time units.
constexpr int32_t kDefaultBunchMilli = 1120;

// A row without a competitor counts as status 0, so it ranks among the ordinary rows instead of
// behind them.
uint8_t StatusOf(const CResultRow* p) { return p->GetCompetitor() ? p->GetCompetitor()->GetStatus() : 0; }
bool IsOut(uint8_t nStatus) { return nStatus >= 3 && nStatus <= 5; }
// Statuses 3 and 5 have no gap: the row is not racing for a place.
bool HasNoGap(const CResultRow* p) {
  const uint8_t n = StatusOf(p);
  return n == 3 || n == 5;
}

// Uses only operator<, so it serves counts, times and ids alike. Callers swap the arguments to get
// the larger value first, as the comparators do with lap counts.
template <class T>
int Ascending(T a, T b) {
  return a < b ? -1 : b < a ? 1 : 0;
}

// Returns 0 when neither row is out, whatever their statuses are, so that the next key decides.
// Status 3 goes before status 5, and both go after a row of status 0 or 7.
int CompareStatus(const CResultRow* pA, const CResultRow* pB) {
  const uint8_t a = StatusOf(pA), b = StatusOf(pB);
  const bool bA = IsOut(a), bB = IsOut(b);
  if (bA && bB) return Ascending(a, b);
  if (bA) return 1;
  if (bB) return -1;
  return 0;
}

uint16_t StartPositionOf(const CResultRow* p) { return p->GetCompetitor() ? p->GetCompetitor()->GetStartPosition() : 0; }

// The competitor's number as the leading integer of its text (as atoi reads it, clamped).
long long NumberOf(const CResultRow* p) {
  // "12a" reads as 12, "A7" as 0 and "-4" as -4. A missing competitor also reads as 0, so such
  // rows tie with those whose number has no leading digits.
  if (!p->GetCompetitor()) return 0;
  const std::string text = p->GetCompetitor()->GetNumber();
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool bNegative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) bNegative = text[i++] == '-';
  long long n = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    n = n * 10 + (text[i] - '0');
    // Checked after each digit, so n is at most INT_MAX before the next multiplication and cannot
    // overflow a long long. "99999999999" ends as 2147483647.
    if (n > INT_MAX) {
      n = INT_MAX;
      break;
    }
  }
  return bNegative ? -n : n;
}

// The total with the competitor's time correction taken off; no time stays no time.
int64_t CorrectedTotal(const CResultRow* p) {
  // A correction that holds no time makes the whole total no time, while a row without a
  // competitor is corrected by 0 and keeps its total.
  const int64_t nCorrection = p->GetCompetitor() ? p->GetCompetitor()->GetTimeCorrection() : 0;
  return HasTime(nCorrection) ? TimeDiff(p->GetTotalTime(), nCorrection) : kNoTime;
}

// A row without a last passing before the finish counts as the latest, so that rows with and
// without one still order consistently.
int64_t LastPassingBeforeFinish(const CResultRow* p) {
  const CBasePassing* pPassing = p->GetLastPassingBeforeFinish();
  return pPassing ? pPassing->GetTimeOfDay() : kNoTime;
}

// A double as an integer of type T: cut toward zero, clamped to T's range, NaN 0.
template <class T>
T ClampToInteger(double d, T nLow = std::numeric_limits<T>::min(), T nHigh = std::numeric_limits<T>::max()) {
  // NaN has to be caught first: both range tests are false for it, and converting it to an integer
  // is undefined.
  if (std::isnan(d)) return 0;
  if (d <= static_cast<double>(nLow)) return nLow;
  // The test must be >= and not >. The largest int64_t rounds up to 2^63 as a double, and casting
  // a value equal to that would already be out of range.
  if (d >= static_cast<double>(nHigh)) return nHigh;
  return static_cast<T>(d);
}

// A time limit from a double: never no time, so that rows without a time stay above it.
int64_t LimitOf(double d) { return ClampToInteger<int64_t>(d, std::numeric_limits<int64_t>::min(), kNoTime - 1); }

// The shift is done on the unsigned value so that the sign bit of a negative gap is not smeared
// into the result.
uint32_t HighWord(int64_t n) { return static_cast<uint32_t>(static_cast<uint64_t>(n) >> 32); }
// Gaps carry a lap count in their top 16 bits, which may be negative. Adding them as unsigned lets
// the carry wrap, where a signed overflow would be undefined.
int64_t WrappingSum(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// The gap of B behind A from two values of the same kind: a lap gap when A has more laps,
// else the time difference, with a non-positive lap difference in its high word when A has
// fewer laps. Lap differences beyond what the high word holds are clamped.
int64_t LapOrTimeGap(const CResultRow* pA, const CResultRow* pB, int64_t a, int64_t b) {
  if (!HasTime(a) || !HasTime(b)) return kNoTime;
  // The lap counts are widened before subtracting, so that a row with fewer laps gives a negative
  // number and not a wrapped one.
  int64_t nLaps = static_cast<int64_t>(pA->GetLapCount()) - static_cast<int64_t>(pB->GetLapCount());
  nLaps = std::clamp<int64_t>(nLaps, -0x7FFF, 0x7FFF);
  // With A two laps ahead the gap is 0x0002000000000000: the time part is dropped. The clamp to
  // 0x7FFF keeps the sign bit clear, so a lap gap in this direction is positive.
  if (nLaps > 0) return static_cast<int64_t>(static_cast<uint64_t>(nLaps) << 48);
  const int64_t nDiff = TimeDiff(b, a);
  if (!HasTime(nDiff)) return kNoTime;
  if (nLaps == 0) return nDiff;
  // One lap fewer puts 0xFFFF in the top 16 bits, so a difference of 500 becomes
  // 0xFFFF0000000001F4. The clamp to -0x7FFF keeps the sign bit set, which lets ComputeBunchTimes
  // reject such a gap by its sign.
  const uint64_t nHigh = static_cast<uint64_t>(static_cast<uint32_t>(static_cast<int32_t>(nLaps) * 0x10000)) << 32;
  return static_cast<int64_t>(static_cast<uint64_t>(nDiff) | nHigh);
}

// The gap rules cut each value before subtracting, which is not the same as cutting the gap. If
// the setting cuts to whole seconds, 10.9 and 12.1 are 2 apart, although 1.2 would be cut to 1.
int64_t Truncated(int64_t n) { return TruncateTime(static_cast<uint8_t>(GetResultTruncation()), n); }

// Where the row stands in the vector, searched outward from the place its position in the
// order (or, for the overall order, which keeps no positions, in the result order) suggests:
// the orders mostly agree, so the search ends at once.
int IndexOfRow(const CResultTable::CRowVector& rows, const CResultRow* pRow, int nOrder) {
  // Positions count from 1, and 0 and 0xFFFF are taken as no hint, which starts the search at the
  // front. The position is only a hint: a stale one costs time but never gives a wrong index.
  const uint16_t nPosition = pRow->GetPosition(nOrder >= 0 ? nOrder : CResultTable::kOrderResult);
  const int nCount = rows.GetCount();
  const int nHint = nPosition == 0xFFFF || nPosition == 0 ? 0 : std::min<int>(nPosition - 1, nCount - 1);
  // With position 5 the search looks at indexes 4, 5, 3, 6, 2 and so on. Distances up to nCount -
  // 1 reach each index from any starting point, so -1 means the row is really not in the vector.
  for (int d = 0; d < nCount; ++d) {
    const int nAfter = nHint + d, nBefore = nHint - d;
    if (nAfter >= nCount && nBefore < 0) break;
    if (nAfter < nCount && rows.ElementAt(nAfter) == pRow) return nAfter;
    if (nBefore >= 0 && rows.ElementAt(nBefore) == pRow) return nBefore;
  }
  return -1;
}

std::string OrderTimeText(int64_t nTime) {
  char sz[64];
  FormatTime(sz, sizeof sz, nTime, true, 255, false, static_cast<uint8_t>(GetResultFormat()), 0);
  return sz;
}

std::string NumberText(double d) {
  char sz[64];
  FormatNumber(sz, sizeof sz, d);
  return sz;
}

}  // namespace

// ---- comparators ----------------------------------------------------------------------------

int CResultTable::CompareResult(const CResultRow* pA, const CResultRow* pB) const {
  // Status and laps come before any time, so a row with more laps beats a faster one with fewer.
  // The swapped arguments on the lap count put the higher count first.
  if (int n = CompareStatus(pA, pB)) return n;
  if (int n = Ascending(pB->GetLapCount(), pA->GetLapCount())) return n;
  // Rows level on their bunch totals are still separated by their own totals below. The bunch
  // totals have to be up to date before this order is sorted or moved, which is why callers run
  // ComputeBunchTimes first.
  if (GetEnableBunchFinish() == 1)
    if (int n = Ascending(pA->GetBunchTotal(), pB->GetBunchTotal())) return n;
  if (int n = Ascending(pA->GetTotalTime(), pB->GetTotalTime())) return n;
  if (int n = Ascending(StartPositionOf(pA), StartPositionOf(pB))) return n;
  // The competitor id is the last key, so rows level on everything else fall in the same order
  // each time and not in the order they were added.
  return Ascending(pA->GetCompetitorId(), pB->GetCompetitorId());
}

// Reads no bunch value, and must not: ComputeBunchTimes walks this order to derive the bunch
// times, so the order has to be settled without them. It is also the order that RecordLeaderChange
// takes the leader from.
int CResultTable::CompareOverall(const CResultRow* pA, const CResultRow* pB) const {
  if (int n = CompareStatus(pA, pB)) return n;
  if (int n = Ascending(pB->GetLapCount(), pA->GetLapCount())) return n;
  if (int n = Ascending(CorrectedTotal(pA), CorrectedTotal(pB))) return n;
  if (int n = Ascending(StartPositionOf(pA), StartPositionOf(pB))) return n;
  return Ascending(pA->GetCompetitorId(), pB->GetCompetitorId());
}

int CResultTable::CompareHandicap(const CResultRow* pA, const CResultRow* pB) const {
  if (int n = CompareStatus(pA, pB)) return n;
  if (int n = Ascending(pB->GetLapCount(), pA->GetLapCount())) return n;
  // Compares the time of day of the last passing and not a total, so with equal laps the first
  // across the line is ahead, whatever its start time was.
  if (int n = Ascending(LastPassingBeforeFinish(pA), LastPassingBeforeFinish(pB))) return n;
  if (int n = Ascending(StartPositionOf(pA), StartPositionOf(pB))) return n;
  return Ascending(pA->GetCompetitorId(), pB->GetCompetitorId());
}

int CResultTable::CompareBestLap(const CResultRow* pA, const CResultRow* pB) const {
  if (int n = CompareStatus(pA, pB)) return n;
  if (int n = Ascending(pA->GetAdjustedBestLapTime(), pB->GetAdjustedBestLapTime())) return n;
  // The second best lap breaks a tie of equal best laps unless the setting is 1. With it skipped,
  // the rider who set the best lap earlier comes first.
  if (GetBestSkipSecondTime() != 1)
    if (int n = Ascending(pA->GetSecondBestLapTime(), pB->GetSecondBestLapTime())) return n;
  if (int n = Ascending(pA->GetBestLapPassingTime(), pB->GetBestLapPassingTime())) return n;
  if (int n = Ascending(pB->GetLapCount(), pA->GetLapCount())) return n;
  if (int n = Ascending(pA->GetTotalTime(), pB->GetTotalTime())) return n;
  // Compared as numbers, so 9 comes before 10, where comparing the texts would put 10 first.
  if (int n = Ascending(NumberOf(pA), NumberOf(pB))) return n;
  if (int n = Ascending(StartPositionOf(pA), StartPositionOf(pB))) return n;
  return Ascending(pA->GetCompetitorId(), pB->GetCompetitorId());
}

// Has to change together with GetResultGapRule: for a handicap both work on the last passing
// before the finish, otherwise both work on totals.
CResultTable::RowComparator CResultTable::GetResultComparator() const {
  return m_nType == kTypeHandicap ? &CResultTable::CompareHandicap : &CResultTable::CompareResult;
}

CResultTable::GapRule CResultTable::GetResultGapRule() const {
  return m_nType == kTypeHandicap ? &CResultTable::GapByLastPassing : &CResultTable::GapByTotal;
}

// ---- gap rules -------------------------------------------------------------------------------

int64_t CResultTable::GapByTotal(const CResultRow* pA, const CResultRow* pB) const {
  // Status 4 also ranks behind the field but still gets a gap; only 3 and 5 on either side take it
  // away.
  if (HasNoGap(pA) || HasNoGap(pB)) return kNoTime;
  return LapOrTimeGap(pA, pB, Truncated(pA->GetBunchTotal()), Truncated(pB->GetBunchTotal()));
}

int64_t CResultTable::GapByLastPassing(const CResultRow* pA, const CResultRow* pB) const {
  if (HasNoGap(pA) || HasNoGap(pB)) return kNoTime;
  return LapOrTimeGap(pA, pB, Truncated(LastPassingBeforeFinish(pA)), Truncated(LastPassingBeforeFinish(pB)));
}

int64_t CResultTable::GapByBestLap(const CResultRow* pA, const CResultRow* pB) const {
  if (HasNoGap(pA) || HasNoGap(pB)) return kNoTime;
  // A difference of lap times only: lap counts do not enter, so the result carries no lap
  // difference in its top bits, unlike the other gap rules.
  return TimeDiff(Truncated(pB->GetAdjustedBestLapTime()), Truncated(pA->GetAdjustedBestLapTime()));
}

int64_t CResultTable::GapByCorrectedTotal(const CResultRow* pA, const CResultRow* pB) const {
  if (HasNoGap(pA) || HasNoGap(pB)) return kNoTime;
  // The totals are not truncated here, because ComputeBunchTimes compares this gap with the bunch
  // limit and a cut value could move a row across it.
  return LapOrTimeGap(pA, pB, CorrectedTotal(pA), CorrectedTotal(pB));
}

// ---- orders ----------------------------------------------------------------------------------

void CResultTable::AddToOrders(CResultRow* pRow) {
  // Hidden competitors are kept out of all the orders. A row must be added only once, since
  // nothing here looks for it in the vectors first.
  if (!pRow || !pRow->GetCompetitor() || pRow->GetCompetitor()->IsHidden()) return;
  m_resultOrder.Add(pRow);
  m_bestLapOrder.Add(pRow);
  m_overallOrder.Add(pRow);
  // The row goes to the end with the last position, whatever its results are. It reaches its real
  // place through MoveUp or SortRows.
  pRow->SetPosition(kOrderResult, static_cast<uint16_t>(m_resultOrder.GetCount()), false, false);
  pRow->SetPosition(kOrderBestLap, static_cast<uint16_t>(m_bestLapOrder.GetCount()), false, false);
  const int32_t nCategory = pRow->GetCompetitor()->GetCategory();
  CRowVector* pResult = m_categoryResultRows.Lookup(nCategory);
  CRowVector* pBest = m_categoryBestLapRows.Lookup(nCategory);
  if (!pResult || !pBest) {
    // A category's two vectors are made when its first row arrives. The row keeps pointers to them
    // through SetCategoryVectors, so they must outlive the row's use of them and must not be
    // replaced in the maps.
    if (!pResult) {
      pResult = new CRowVector;
      m_categoryResultRows.SetAt(nCategory, pResult);
    }
    if (!pBest) {
      pBest = new CRowVector;
      m_categoryBestLapRows.SetAt(nCategory, pBest);
    }
  }
  if (m_categoryIndexes.find(nCategory) == m_categoryIndexes.end()) {
    // Categories are numbered from 0 in the order in which their first row is added, and later
    // rows find the index already there.
    const int nIndex = static_cast<int>(m_categoryIndexes.size());
    m_categoryIndexes[nCategory] = nIndex;
  }
  pResult->Add(pRow);
  pBest->Add(pRow);
  pRow->SetCategoryVectors(pResult, pBest);
  pRow->SetPosition(kOrderCategoryResult, static_cast<uint16_t>(pResult->GetCount()), false, false);
  pRow->SetPosition(kOrderCategoryBestLap, static_cast<uint16_t>(pBest->GetCount()), false, false);
}

int CResultTable::MoveUp(CResultRow* pRow, CRowVector& rows, int nIndex, bool bAfterLap, RowComparator compare) {
  if (!pRow) return 0;
  if (!m_bRecalculating) MarkChanged(pRow);
  // Has to run before any position is changed, as the row's own position is the search hint.
  int i = IndexOfRow(rows, pRow, nIndex);
  if (i < 0) return 0;
  // A single row has nobody to pass, but it still needs its position written, with the flag that
  // tells whether a lap caused it.
  if (rows.GetCount() == 1) {
    if (nIndex >= 0) pRow->SetPosition(nIndex, 1, bAfterLap, false);
    return 0;
  }
  // Rows only move forward here: a row that lost time waits for the next full recalculation.
  while (i > 0) {
    CResultRow* pAhead = rows.ElementAt(i - 1);
    // Stops on a tie as well, so a row only passes one it strictly beats. Stopping at the first
    // such row is enough because the rows ahead are already in order.
    if ((this->*compare)(pRow, pAhead) >= 0) break;
    // Rows ahead are shifted back one at a time and the moving row is written once at the end.
    // Going from index 5 to 2, the rows at 2, 3 and 4 get positions 4, 5 and 6, and the mover gets
    // 3.
    rows.SetAt(i, pAhead);
    if (nIndex >= 0) pAhead->SetPosition(nIndex, static_cast<uint16_t>(i + 1), bAfterLap, true);
    --i;
  }
  rows.SetAt(i, pRow);
  if (nIndex >= 0) pRow->SetPosition(nIndex, static_cast<uint16_t>(i + 1), bAfterLap, false);
  // Returns the index of the row ahead of the mover, or 0 at the front, since ComputeGaps takes
  // its start row only as a reference. A row placed at index 2 returns 1, so its own gap is
  // computed too.
  return i > 0 ? i - 1 : 0;
}

int CResultTable::MoveUpOverall(CResultRow* pRow) {
  if (!pRow) return 0;
  // The overall order stores no positions, so the search is hinted by the row's place in the
  // result order.
  int i = IndexOfRow(m_overallOrder, pRow, -1);
  if (i < 0) return 0;
  while (i > 0) {
    CResultRow* pAhead = m_overallOrder.ElementAt(i - 1);
    if (CompareOverall(pRow, pAhead) >= 0) break;
    m_overallOrder.SetAt(i, pAhead);
    --i;
  }
  m_overallOrder.SetAt(i, pRow);
  // Returns the row's own index, not the one ahead as MoveUp does; ComputeBunchTimes takes the
  // step back itself.
  return i;
}

void CResultTable::UpdateOrdersAfterLap(CResultRow* pRow) {
  if (!pRow) return;
  const bool bRace = IsRace();
  const RowComparator compare = GetResultComparator();

  // The overall order and the bunch times come first because the result order and its gaps read
  // the bunch totals. During a recalculation the bunch times and gaps are left out here, and
  // SortRows computes the bunch times over the complete order.
  const int nOverall = MoveUpOverall(pRow);
  if (!m_bRecalculating) ComputeBunchTimes(nOverall);

  int nFrom = MoveUp(pRow, m_resultOrder, kOrderResult, bRace, compare);
  // Must come between the move and ComputeGaps: it zeroes the gaps of the new first row, and the
  // gaps to first are summed up from there.
  RecordLeaderChange();
  // Only a lap by the leader triggers this pass over the categories; laps by other rows leave the
  // states as they are.
  if (bRace && pRow == m_pLeader) UpdateLappedStates();
  if (!m_bRecalculating) ComputeGaps(nFrom, m_resultOrder, kOrderResult, GetResultGapRule());

  if (CRowVector* pCategory = pRow->GetCategoryResultRows()) {
    nFrom = MoveUp(pRow, *pCategory, kOrderCategoryResult, false, compare);
    if (!m_bRecalculating) {
      // An nFrom of 0 means the row is first or second. If it is second, ComputeGaps starts at the
      // first row and writes over these zeros at once.
      if (nFrom == 0) {
        pRow->SetGapToFirst(kOrderCategoryResult, 0);
        pRow->SetGapToPrevious(kOrderCategoryResult, 0);
      }
      ComputeGaps(nFrom, *pCategory, kOrderCategoryResult, &CResultTable::GapByTotal);
    }
  }

  nFrom = MoveUp(pRow, m_bestLapOrder, kOrderBestLap, !bRace, &CResultTable::CompareBestLap);
  // Called again because the best-lap order may have a new first row, whose gaps need zeroing
  // before the next call. The leader part does nothing if the leader is still the same.
  RecordLeaderChange();
  if (!m_bRecalculating) ComputeGaps(nFrom, m_bestLapOrder, kOrderBestLap, &CResultTable::GapByBestLap);

  if (CRowVector* pCategory = pRow->GetCategoryBestLapRows()) {
    nFrom = MoveUp(pRow, *pCategory, kOrderCategoryBestLap, false, &CResultTable::CompareBestLap);
    if (!m_bRecalculating) {
      if (nFrom == 0) {
        pRow->SetGapToFirst(kOrderCategoryBestLap, 0);
        pRow->SetGapToPrevious(kOrderCategoryBestLap, 0);
      }
      ComputeGaps(nFrom, *pCategory, kOrderCategoryBestLap, &CResultTable::GapByBestLap);
    }
  }
}

namespace {

void Renumber(CResultTable::CRowVector& rows, int nIndex) {
  uint16_t n = 0;
  for (CResultRow* p : rows) p->SetPosition(nIndex, ++n, false, false);
}

}  // namespace

void CResultTable::SortRows() {
  auto sort = [this](CRowVector& rows, RowComparator compare, int nIndex) {
    // The sort needs a strict less-than, so ties give false both ways and stay in their former
    // order.
    rows.StableSort([this, compare](const CResultRow* a, const CResultRow* b) { return (this->*compare)(a, b) < 0; });
    if (nIndex >= 0) Renumber(rows, nIndex);
  };
  const RowComparator compare = GetResultComparator();
  sort(m_bestLapOrder, &CResultTable::CompareBestLap, kOrderBestLap);
  sort(m_overallOrder, &CResultTable::CompareOverall, -1);
  // Sits between the sorts on purpose: it needs the sorted overall order, and the result orders
  // sorted after it compare bunch totals.
  ComputeBunchTimes(0);
  sort(m_resultOrder, compare, kOrderResult);
  for (const auto& entry : m_categoryBestLapRows) sort(*entry.second, &CResultTable::CompareBestLap, kOrderCategoryBestLap);
  for (const auto& entry : m_categoryResultRows) sort(*entry.second, compare, kOrderCategoryResult);
}

// ---- gaps and bunches ------------------------------------------------------------------------

void CResultTable::ComputeGaps(int nStart, CRowVector& rows, int nIndex, GapRule rule) {
  const int nCount = rows.GetCount();
  // A start outside the list is pulled into range, and an empty list ends at the next check. The
  // gaps to first and previous of the start row are not written here, so the caller must have them
  // right.
  int i = std::clamp(nStart, 0, nCount);
  if (i >= nCount) return;
  CResultRow* pA = rows.ElementAt(i);
  for (++i; i < nCount; ++i) {
    CResultRow* pB = rows.ElementAt(i);
    const int64_t nGap = (this->*rule)(pA, pB);
    // A row without a gap gets zeros and then serves as the reference for the next row, so the
    // gaps to first behind it are summed from 0 again.
    if (nGap == kNoTime) {
      pB->SetGapToPrevious(nIndex, 0);
      pB->SetGapToFirst(nIndex, 0);
    } else {
      // Read before it is overwritten, because the old gap may still be wanted as the gap to next
      // below.
      const int64_t nOld = pB->GetGapToPrevious(nIndex);
      pB->SetGapToPrevious(nIndex, nGap);
      const uint32_t nLaps = HighWord(nGap) >> 16;
      // When A has just completed a lap that B has not, the new gap is one lap and would hide the
      // time between them. A therefore keeps the previous gap to B, say 2,300,000, as its gap to
      // next. If the old gap was 0 or one lap as well, the value A holds stays.
      if (nLaps != 1)
        pA->SetGapToNext(nIndex, nGap);
      else if (nOld != 0 && (nOld < 0 || (HighWord(nOld) >> 16) != 1))
        pA->SetGapToNext(nIndex, nOld);
      const int64_t nAheadToFirst = pA->GetGapToFirst(nIndex);
      // On equal laps both parts add up: A one lap down and B 500 behind A gives one lap and 500.
      // If the laps differ, only A's lap count is added: with A 3000 behind the first and B one
      // lap behind A, the result is one lap, without the 3000.
      pB->SetGapToFirst(nIndex, nLaps == 0 ? WrappingSum(nAheadToFirst, nGap)
                                           : WrappingSum(nGap, static_cast<int64_t>(static_cast<uint64_t>(nAheadToFirst) & kLapBits)));
      if (!m_bRecalculating) MarkPending(pA);
    }
    // Each row is treated as the last until the next round of the loop makes it A and may write
    // its real gap to next.
    pB->SetGapToNext(nIndex, kInitialGapToNext);
    if (!m_bRecalculating) MarkPending(pB);
    pA = pB;
  }
}

void CResultTable::ComputeBunchTimes(int nStart) {
  if (GetEnableBunchFinish() != 1) return;
  const int nCount = m_overallOrder.GetCount();
  // A single row has nobody to form a bunch with, so its values are left as they are.
  if (nCount < 2) return;
  const int32_t nMilli = GetBunchFinishMilli() < 0 ? kDefaultBunchMilli : GetBunchFinishMilli();
  const int64_t nLimit = static_cast<int64_t>(nMilli) * 1000;
  // Writes and marks a row only if one of the three values differs. The walk runs to the end of
  // the order after each lap, and without this check it would mark each row it visits.
  auto set = [this](CResultRow* p, int64_t nGapAhead, int64_t nBunchTime, uint8_t nMarker) {
    if (p->GetGapAheadOverall() == nGapAhead && p->GetBunchTime() == nBunchTime && p->GetBunchMarker() == nMarker) return;
    p->SetGapAheadOverall(nGapAhead);
    p->SetBunchTime(nBunchTime);
    p->SetBunchMarker(nMarker);
    if (!m_bRecalculating) MarkPending(p);
  };
  if (nStart <= 0) {
    CResultRow* pFirst = m_overallOrder.ElementAt(0);
    if (pFirst->IsStateSix()) set(pFirst, 0, 0, CResultRow::kMarkerNormal);
  }
  // Begins one pair early so that the row at nStart is measured against the row ahead of it: a
  // start of 4 compares 3 with 4 first. It goes on to the end because each bunch time builds on
  // the one before.
  for (int i = std::max(nStart - 1, 0); i + 1 < nCount; ++i) {
    CResultRow* pA = m_overallOrder.ElementAt(i);
    CResultRow* pB = m_overallOrder.ElementAt(i + 1);
    if (!pB->IsStateSix()) continue;
    // The row ahead gives nothing to measure from, so B starts afresh with no gap and no bunch
    // time.
    if (!pA->IsStateSix()) {
      set(pB, 0, 0, CResultRow::kMarkerNormal);
      continue;
    }
    // B's gap behind A; a negative value (A on fewer laps) is no bunch either.
    const int64_t nGap = GapByCorrectedTotal(pA, pB);
    const int64_t nAheadBunch = HasTime(pA->GetBunchTime()) ? pA->GetBunchTime() : 0;
    // The limit applies to each gap alone, and the bunch time adds them up. With a limit of
    // 1,120,000 and totals of 0, 800,000, 1,700,000 and 3,500,000, the bunch times are 0, 800,000,
    // 1,700,000 and 0: the third row belongs although it is further than the limit from the first.
    // A lap gap is at least 2^48, far above any limit an int32_t setting can give.
    const int64_t nBunch = HasTime(nGap) && nGap >= 0 && nGap <= nLimit ? TimeSum(nAheadBunch, nGap) : kNoTime;
    if (HasTime(nBunch))
      set(pB, nGap, nBunch, CResultRow::kMarkerInBunch);
    else
      set(pB, nGap, 0, CResultRow::kMarkerNormal);
  }
}

// ---- leaders, lapped rows, corrections -------------------------------------------------------

void CResultTable::RecordLeaderChange() {
  // The first rows need explicit zeros because ComputeGaps writes only the rows behind its start
  // row. A row that has just taken the front would otherwise keep the gap from its old place.
  if (CResultRow* p = m_resultOrder.ElementAt(0)) {
    p->SetGapToFirst(kOrderResult, 0);
    p->SetGapToPrevious(kOrderResult, 0);
  }
  if (CResultRow* p = m_bestLapOrder.ElementAt(0)) {
    p->SetGapToFirst(kOrderBestLap, 0);
    p->SetGapToPrevious(kOrderBestLap, 0);
  }
  // The leader is the first row of the overall order, which may differ from the first row of the
  // result order. It counts only once it has a timed passing and at least one lap, so nobody leads
  // before the first lap.
  CResultRow* pFirst = m_overallOrder.ElementAt(0);
  if (!pFirst || pFirst == m_pLeader || !HasTime(pFirst->GetLastTimedPassingTime()) || pFirst->GetLapCount() == 0)
    return;
  // Copies the lap count and times as they are at the change, since the row itself goes on
  // changing with later laps.
  auto* pChange = new CNewLeader;
  pChange->pRow = pFirst;
  pChange->nLapCount = pFirst->GetLapCount();
  pChange->nTotalTime = pFirst->GetTotalTime();
  pChange->nLastPassingTime = pFirst->GetLastTimedPassingTime();
  m_leaderChanges.Add(pChange);
  m_pLeader = pFirst;
}

void CResultTable::UpdateLappedStates() {
  for (const auto& entry : m_categoryResultRows) {
    CRowVector& rows = *entry.second;
    if (rows.GetCount() < 2) continue;
    const CLapRow* pLeaderLap = GetLeaderLap(entry.first);
    const int64_t nLeader = pLeaderLap ? pLeaderLap->GetLapNumber() : 0;
    // Starts at 1, so the category's first row is never given a lapped state.
    for (int i = 1; i < rows.GetCount(); ++i) {
      CResultRow* pRow = rows.ElementAt(i);
      const uint8_t nState = pRow->GetStateCode();
      // A row that has finished or is in the pit lane keeps that state, which shares the same
      // field with the lapped ones.
      if (nState == CResultRow::kStateFinished || nState == CResultRow::kStatePitLane) continue;
      // With the category leader on lap 12, a row whose leader lap is 11 gets no state, 10 gives
      // kStateLappedTwice, and 9 or less gives kStateLappedMore.
      const int64_t nBehind = nLeader - static_cast<int64_t>(pRow->GetLeaderLap());
      const uint8_t nNew = nBehind <= 1 ? CResultRow::kStateNone
                                        : nBehind == 2 ? CResultRow::kStateLappedTwice : CResultRow::kStateLappedMore;
      if (nNew == nState) continue;
      pRow->SetStateCode(nNew);
      if (!m_bRecalculating) MarkPending(pRow);
    }
  }
}

void CResultTable::ApplyCorrectionPositions() {
  // Imposed places apply only once the run has stopped, and only if its flag asks for them. While
  // it runs, the incremental moves rely on the vectors being in comparator order.
  if ((GetFlags() & kRunRunning) || !(GetFlags() & kRunCorrectionPositions)) return;
  const bool bRace = IsRace();
  CRowVector& main = bRace ? m_resultOrder : m_bestLapOrder;
  const int nMain = bRace ? kOrderResult : kOrderBestLap;
  const int nCategory = bRace ? kOrderCategoryResult : kOrderCategoryBestLap;
  auto correction = [](const CResultRow* p) {
    return p->GetCompetitor() ? static_cast<int>(p->GetCompetitor()->GetCorrectionPosition()) : 0;
  };

  std::vector<CResultRow*> placed;
  for (CResultRow* p : main)
    if (correction(p) > 0) placed.push_back(p);
  if (placed.empty()) return;
  // The placed rows are taken out before any is put back, so that the remaining rows close up and
  // the target places are counted without gaps.
  main.RemoveIf([&correction](const CResultRow* p) { return correction(p) > 0; });
  // Equal correction positions go by competitor id: the same order at every recalculation.
  std::stable_sort(placed.begin(), placed.end(), [&correction](const CResultRow* a, const CResultRow* b) {
    const int nA = correction(a), nB = correction(b);
    return nA != nB ? nA < nB : a->GetCompetitorId() < b->GetCompetitorId();
  });
  // Inserting by ascending place keeps the earlier ones where they are. From A B C D with D set to
  // 1 and A to 3, B C remain, then D B C, then D B A C.
  for (CResultRow* p : placed) main.InsertAt(correction(p) - 1, p);
  Renumber(main, nMain);

  CRowVectorMap& categories = bRace ? m_categoryResultRows : m_categoryBestLapRows;
  for (const auto& entry : categories) {
    // The categories follow the main order, so this has to come after main has been renumbered:
    // the positions just written are the sort key.
    entry.second->StableSort(
        [nMain](const CResultRow* a, const CResultRow* b) { return a->GetPosition(nMain) < b->GetPosition(nMain); });
    Renumber(*entry.second, nCategory);
  }

  // The gaps follow the imposed order, so that no row shows the gap of a place it left.
  const GapRule rule = bRace ? GetResultGapRule() : &CResultTable::GapByBestLap;
  const GapRule categoryRule = bRace ? &CResultTable::GapByTotal : &CResultTable::GapByBestLap;
  // ComputeGaps does not write its start row's gap to first, so the row now in front has to lose
  // its old gaps here, or they would be added to the rows behind.
  if (CResultRow* p = main.ElementAt(0)) {
    p->SetGapToFirst(nMain, 0);
    p->SetGapToPrevious(nMain, 0);
  }
  ComputeGaps(0, main, nMain, rule);
  for (const auto& entry : categories) {
    if (CResultRow* p = entry.second->ElementAt(0)) {
      p->SetGapToFirst(nCategory, 0);
      p->SetGapToPrevious(nCategory, 0);
    }
    ComputeGaps(0, *entry.second, nCategory, categoryRule);
  }
}

// ---- classification --------------------------------------------------------------------------

namespace {

// The laps a row needs for a share v (in percent) of its leader's laps: rounded up, and one
// lap less than the leader when that is all of them; or cut.
int32_t MinLeaderLaps(uint8_t nType, double v, double dLeaderLaps) {
  // The two types differ in rounding: 75 percent of 10 laps is 7.5, which asks 7 laps here and 8
  // below.
  if (nType == CBaseRun::kQualifyMinLeaderLapsDown) return ClampToInteger<int32_t>(v * dLeaderLaps / 100.0);
  int32_t k = ClampToInteger<int32_t>(std::ceil(dLeaderLaps / 100.0 * v));
  // Takes effect only if the rounded share equals all the leader's laps: 95 percent of 10 rounds
  // up to 10 and becomes 9. A leader without laps asks 0, not -1.
  if (k > 0 && static_cast<double>(k) == dLeaderLaps) --k;
  return k;
}

// The qualification text of the leader-lap types: the share and the laps it asks of a field
// whose leader has that many laps.
std::string LeaderLapsText(uint8_t nType, double v, double dLeaderLaps) {
  char sz[CLanguages::kMaxText];
  FormatBounded(sz, sizeof sz, "%s%% = %d %s", NumberText(v).c_str(), MinLeaderLaps(nType, v, dLeaderLaps),
                CLanguages::GetInstance().Translate("lgHeader_Laps").c_str());
  return sz;
}

}  // namespace

std::string CResultTable::GetQualificationText(int32_t nCategoryId) const {
  const uint8_t nType = GetQualificationType();
  // Other types do not depend on the category, so the text last built by UpdateClassification
  // serves them all. It is also the fallback for a category that has no rows yet.
  if (nType != kQualifyMinLeaderLapsUp && nType != kQualifyMinLeaderLapsDown) return m_strQualificationText;
  // Categories race their own distances: the laps asked of one follow its own leader.
  const CRowVector* pRows = m_categoryResultRows.Lookup(nCategoryId);
  const CResultRow* pLeader = pRows ? pRows->ElementAt(0) : nullptr;
  if (!pLeader) return m_strQualificationText;
  return LeaderLapsText(nType, GetQualificationValue(), static_cast<double>(pLeader->GetLapCount()));
}

void CResultTable::UpdateClassification() {
  const bool bRace = IsRace();
  CRowVector& main = bRace ? m_resultOrder : m_bestLapOrder;
  // Works on the order as it stands, so it has to follow the sorting and any imposed places. With
  // no rows the texts and the limit keep their former values.
  const int nCount = main.GetCount();
  if (nCount == 0) return;

  // The setting is a key from data: looked up, never used as a format.
  const std::string strKey = m_pDataClient ? m_pDataClient->GetSettingText("ClassifiedText") : std::string();
  m_strClassificationText = strKey.empty() ? CLanguages::GetInstance().TranslateUnformatted("lgLabel_NotClassified")
                                           : CLanguages::GetInstance().TranslateUnformatted(strKey.c_str());

  const double v = GetQualificationValue();
  // The run's leader on laps: the first row of the overall order.
  const CResultRow* pLeader = m_overallOrder.ElementAt(0);
  const double dLeaderLaps = pLeader ? static_cast<double>(pLeader->GetLapCount()) : 0.0;
  const std::string strLaps = CLanguages::GetInstance().Translate("lgHeader_Laps");
  char szQ[CLanguages::kMaxText];
  szQ[0] = '\0';
  int64_t nLimit = kNoTime;
  int64_t nMinLaps = 0;
  uint16_t nMaxPosition = 0;

  const uint8_t nType = GetQualificationType();
  switch (nType) {
    case kQualifyMaxPosition:
      nMaxPosition = ClampToInteger<uint16_t>(v);
      FormatBounded(szQ, sizeof szQ, "%s %d", CLanguages::GetInstance().Translate("lgLabel_From_Pos").c_str(),
                    static_cast<int>(nMaxPosition));
      break;
    case kQualifyMaxBestLapTime: {
      const int64_t nBest = main.ElementAt(0)->GetAdjustedBestLapTime();
      // The best lap of the first row is divided by 100 in integers before the percentage is
      // applied: 107 percent of 60,000,000 is 107 * 600,000 = 64,200,000. Without a best lap the
      // limit is 0.
      nLimit = LimitOf(v * static_cast<double>((HasTime(nBest) ? nBest : 0) / 100));
      FormatBounded(szQ, sizeof szQ, "%s%% = %s", NumberText(v).c_str(), OrderTimeText(nLimit).c_str());
      break;
    }
    case kQualifyMaxAvgBestLapTime: {
      // One value carries two settings: thousands are the number of top rows and the rest is the
      // percentage. 3107 means 107 percent of the average of the top 3. Plain 107 gives a count of
      // 0, which is raised to 1, and a count above the field is cut to its size.
      const int64_t nTop = std::clamp<int64_t>(ClampToInteger<int64_t>(v / 1000), 1, nCount);
      const double p = std::fmod(v, 1000.0);
      // The wide sum cannot overflow for any number of int64_t times, and the average fits an
      // int64_t again.
      __int128 nSum = 0;
      int64_t nWith = 0;
      for (int i = 0; i < nTop; ++i) {
        const int64_t nBest = main.ElementAt(i)->GetAdjustedBestLapTime();
        // Rows without a best lap are left out of both the sum and the divisor, so they do not
        // distort the average.
        if (!HasTime(nBest)) continue;
        nSum += nBest;
        ++nWith;
      }
      // Without a best lap among them the average is 0, as the best-lap limit takes it.
      const int64_t nAverage = nWith == 0 ? 0 : static_cast<int64_t>(nSum / nWith);
      nLimit = LimitOf(p * static_cast<double>(nAverage / 100));
      FormatBounded(szQ, sizeof szQ, "%s%% %s %d = %s", NumberText(p).c_str(),
                    CLanguages::GetInstance().Translate("lgLabel_Top_X").c_str(), static_cast<int>(nTop),
                    OrderTimeText(nLimit).c_str());
      break;
    }
    case kQualifyMinLapTime:
      nLimit = LimitOf(v);
      FormatBounded(szQ, sizeof szQ, "%s", OrderTimeText(nLimit).c_str());
      break;
    case kQualifyMinLeaderLapsUp:
    case kQualifyMinLeaderLapsDown:
      FormatBounded(szQ, sizeof szQ, "%s", LeaderLapsText(nType, v, dLeaderLaps).c_str());
      break;
    case kQualifyMinLaps: {
      const int32_t k = ClampToInteger<int32_t>(v);
      nMinLaps = k;
      FormatBounded(szQ, sizeof szQ, "%d %s", k, strLaps.c_str());
      break;
    }
    default:
      break;
  }
  m_strQualificationText = szQ;
  m_nClassificationLimit = nLimit;

  auto classify = [this](CResultRow* p, uint32_t nClassified) {
    // A row is marked pending only if its classification really changes, so running this
    // repeatedly causes no needless updates.
    if (p->IsClassified() == nClassified) return;
    p->SetClassified(nClassified);
    if (!m_bRecalculating) MarkPending(p);
  };
  for (int i = 0; i < nCount; ++i) {
    CResultRow* p = main.ElementAt(i);
    bool bClassified = true;
    switch (nType) {
      case kQualifyMaxPosition:
        // The value names the first place that is no longer classified: with 11, places 1 to 10
        // are.
        bClassified = i + 1 < nMaxPosition;
        break;
      case kQualifyMaxBestLapTime:
      case kQualifyMaxAvgBestLapTime:
      case kQualifyMinLapTime:
        // A row without a best lap fails this test, because LimitOf keeps the limit below no time.
        // A time equal to the limit passes.
        bClassified = p->GetAdjustedBestLapTime() <= nLimit;
        break;
      case kQualifyMinLeaderLapsUp:
      case kQualifyMinLeaderLapsDown: {
        // A share of the leader of the row's own category: categories race their own distances.
        const CRowVector* pCategory = p->GetCategoryResultRows();
        const CResultRow* pCategoryLeader = pCategory ? pCategory->ElementAt(0) : nullptr;
        // The overall leader is only a fallback for a row without a category leader. At 75 percent
        // rounded up, a category leader with 20 laps asks 15, even if the overall leader has 30
        // and would ask 23.
        const double dLaps = pCategoryLeader ? static_cast<double>(pCategoryLeader->GetLapCount()) : dLeaderLaps;
        bClassified = static_cast<int64_t>(p->GetLapCount()) >= MinLeaderLaps(nType, v, dLaps);
        break;
      }
      case kQualifyMinLaps:
        bClassified = static_cast<int64_t>(p->GetLapCount()) >= nMinLaps;
        break;
      default:
        break;
    }
    classify(p, bClassified ? 1 : 0);
  }
  // Statuses 3 to 5 lose the classification whatever the rule above gave them. The scan goes
  // backwards and stops at the first row that is not out, relying on CompareStatus having put
  // those rows last.
  for (int i = nCount - 1; i >= 0 && IsOut(StatusOf(main.ElementAt(i))); --i) classify(main.ElementAt(i), 0);
}

// ---- readers ---------------------------------------------------------------------------------

CResultTable::CRowVector* CResultTable::GetSortedRows(int nIndex) {
  // Only the two orders over the whole field are known here. Any other index gives null, which
  // GetRowAtPosition passes on as no row.
  return nIndex == kOrderResult ? &m_resultOrder : nIndex == kOrderBestLap ? &m_bestLapOrder : nullptr;
}

CResultTable::CRowVectorMap* CResultTable::GetGroupedRows(int nIndex) {
  return nIndex == kOrderCategoryResult ? &m_categoryResultRows : &m_categoryBestLapRows;
}

CResultTable::CRowVector* CResultTable::GetGroupRows(int32_t nCategoryId, int nIndex) {
  return GetGroupedRows(nIndex)->Lookup(nCategoryId);
}

CResultRow* CResultTable::GetRowAtPosition(int nIndex, int nPosition) {
  CRowVector* pRows = GetSortedRows(nIndex);
  // Positions count from 1 and vector indexes from 0.
  return pRows ? pRows->ElementAt(nPosition - 1) : nullptr;
}

int CResultTable::GetCategoryIndex(int32_t nCategoryId) const {
  const auto it = m_categoryIndexes.find(nCategoryId);
  return it == m_categoryIndexes.end() ? -1 : it->second;
}

int64_t CResultTable::GetElapsedTime(int64_t* pNow, int32_t nCategoryId) {
  const CLapRow* pReference = GetCategoryReference(nCategoryId);
  if (!pReference) return kNoTime;
  const int64_t nElapsed = pReference->GetElapsedTime();
  // While the run is going, the clock continues from the reference lap: with 60 seconds elapsed at
  // a reference passed 5 seconds ago, the result is 65. Otherwise the reference's own elapsed time
  // is returned and stands still.
  if ((GetFlags() & kRunRunning) && pReference->IsTimed() && HasTime(nElapsed)) {
    const int64_t nNow = Now();
    // Written only on this path, so a caller that reads it must set it to a default before the
    // call.
    if (pNow) *pNow = nNow;
    return TimeSum(nElapsed, TimeDiff(nNow, pReference->GetPassingTime()));
  }
  return nElapsed;
}

int CResultTable::GetCategoryLapOffset(const CBaseCategory* pCategory) {
  // Gives the laps the category's first row still has to go, or -1 if that has no meaning. A
  // finish that is already there also gives -1, so CheckFinishByLaps, which waits for 0, asks for
  // no second flag.
  if (!pCategory || GetCategoryFinish(pCategory->GetId())) return -1;
  const CRowVector* pRows = m_categoryResultRows.Lookup(pCategory->GetId());
  const uint16_t nDistance = pCategory->GetRaceDistance();
  if (!pRows || pCategory->GetFinishMethod() == 3 || nDistance == 0 || nDistance == 0xFFFF) return -1;
  // Nobody has completed a lap yet, so the whole distance is still to go.
  if (pRows->GetCount() == 0) return nDistance;
  const int64_t nLeft = static_cast<int64_t>(nDistance) - static_cast<int64_t>(pRows->ElementAt(0)->GetLapCount());
  // With a distance of 10, a leader on 8 laps gives 2, on 10 gives 0 and on 11 gives -1, so 0 is
  // seen only while the leader has exactly the full distance.
  return nLeft >= 0 ? static_cast<int>(nLeft) : -1;
}

int64_t CResultTable::GetRemainingTime(const CBaseCategory* pCategory, int64_t nElapsed, int64_t* pOutTime) {
  if (!pCategory) return kNoTime;
  const uint8_t nMethod = pCategory->GetFinishMethod();
  if (nMethod != 1 && nMethod != 3 && nMethod != 4) return kNoTime;
  const int64_t nRaceTime = pCategory->GetRaceTime();
  if (!HasTime(nRaceTime)) {
    if (pOutTime) *pOutTime = kNoTime;
    return kNoTime;
  }
  // An unknown elapsed time counts as 0, so before the clock starts the whole race time remains.
  const int64_t nRemaining = TimeDiff(nRaceTime, HasTime(nElapsed) ? nElapsed : 0);
  // An overrun is reported as 0 and not as a negative time or no time. CheckFinishByTime depends
  // on the difference: it skips a category without a remaining time and acts on 0.
  if (!HasTime(nRemaining) || nRemaining < 0) {
    if (pOutTime) *pOutTime = kNoTime;
    return 0;
  }
  return nRemaining;
}

CLapRow* CResultTable::FindCategoryFlagLap(int32_t nCategoryId) const {
  // The category's own flag, or the one for every category when that is later.
  return GetCategoryFlag(nCategoryId);
}
