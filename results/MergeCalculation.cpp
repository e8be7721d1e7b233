/*
 * Joins and condenses a list of merge rows into one ranked list, changing it in place. Collect
 * drives the run: rows sharing a key are joined, the cells of each row are condensed into its
 * total cell, then the list is sorted and numbered, given gaps and filtered. The order matters,
 * since sorting reads the totals and the gaps read both the totals and the sorted order. The kind
 * given to the constructor (practice, race or points) picks the aggregation, the row order and the
 * form of the gaps. The comparison functors work on two levels: whole rows in SortRows, single
 * cells where an aggregation takes its best X.
 */
#include "results/MergeCalculation.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "foundation/Parameters.h"
#include "foundation/XMLDocument.h"
#include "results/MergeDefinition.h"
#include "results/MergeFilter.h"
#include "results/ResultTime.h"

namespace {

// Points as the orders see them: a NaN counts as 0, so that every order stays a strict weak
// order whatever a stored row holds.
double PointsKey(double d) { return std::isnan(d) ? 0.0 : d; }

// Three-way comparison, negative when a ranks ahead of b: Ahead(3, 5, true) is -1 and Ahead(3, 5,
// false) is 1.
template <class T>
int Ahead(const T& a, const T& b, bool bSmallerAhead) {
  // Equality has to be settled first, or equal values would rank by direction and break the strict
  // weak order the sorts need.
  if (a == b) return 0;
  return (a < b) == bSmallerAhead ? -1 : 1;
}

// The status step: the final statuses rank behind all others, the lower of them first.
int CompareMergeStatus(uint8_t a, uint8_t b) {
  const bool bFinalA = !CMergeCalculation::IsNotFinalStatus(a);
  const bool bFinalB = !CMergeCalculation::IsNotFinalStatus(b);
  if (bFinalA != bFinalB) return bFinalA ? 1 : -1;
  // Two statuses that are not final tie here even when they differ, so the results decide between
  // those rows.
  return bFinalA ? Ahead(a, b, true) : 0;
}

// Compared unsigned, so an id of -1 becomes 4294967295 and counts as the highest.
uint32_t CompetitorKey(const CBaseMergeCell& cell) { return static_cast<uint32_t>(cell.GetCompetitorId()); }

// The direction turns the times and counts but not the status step, so final statuses stay at the
// end either way. Only the ascending order breaks a full tie, with the higher competitor id first;
// descending returns 0 and leaves tied rows to the stable sort.
int CompareTimes(const CModifyMergeRow& a, const CModifyMergeRow& b, bool bAscending) {
  if (int r = CompareMergeStatus(a.GetStatus(), b.GetStatus())) return r;
  const CModifyMergeCell& x = a.GetTotalChangeCell();
  const CModifyMergeCell& y = b.GetTotalChangeCell();
  if (int r = Ahead(x.GetTime1(), y.GetTime1(), bAscending)) return r;
  if (int r = Ahead(x.GetTime2(), y.GetTime2(), bAscending)) return r;
  if (int r = Ahead(x.GetCount1(), y.GetCount1(), bAscending)) return r;
  if (int r = Ahead(x.GetCount2(), y.GetCount2(), bAscending)) return r;
  return bAscending ? Ahead(CompetitorKey(x), CompetitorKey(y), false) : 0;
}

// Ascending means best first here: most laps, then the shorter time. Descending puts the fewest
// laps first and stops there, so rows with equal laps keep their incoming order.
int CompareLaps(const CModifyMergeRow& a, const CModifyMergeRow& b, bool bAscending) {
  if (int r = CompareMergeStatus(a.GetStatus(), b.GetStatus())) return r;
  const CModifyMergeCell& x = a.GetTotalChangeCell();
  const CModifyMergeCell& y = b.GetTotalChangeCell();
  if (int r = Ahead(x.GetLaps(), y.GetLaps(), !bAscending)) return r;
  if (!bAscending) return 0;
  if (int r = Ahead(x.GetLapsTime(), y.GetLapsTime(), true)) return r;
  if (int r = Ahead(x.GetRawTime(), y.GetRawTime(), true)) return r;
  return Ahead(CompetitorKey(x), CompetitorKey(y), false);
}

int CellCount(const CModifyMergeRow& row) { return row.GetChangeCells().GetCount(); }
const CModifyMergeCell& CellAt(const CModifyMergeRow& row, int i) { return *row.GetChangeCells().ElementAt(i); }

// Sums of times that never wrap: a sum that does not fit is no time.
int64_t AddTime(int64_t nSum, int64_t nTime) { return TimeSum(nSum, nTime); }
// Integer division that drops the remainder, 100 by 3 giving 33. A sum that is no time is returned
// as it is, since dividing it would make it look like a real time.
int64_t DivideTime(int64_t nSum, int64_t nBy) { return HasTime(nSum) && nBy > 0 ? nSum / nBy : nSum; }

// The cells of the row that pass, in row order, then stably ordered. A row holds a few
// results, so an insertion sort into one reused vector does it without allocating.
template <class Pass, class Less>
const std::vector<CModifyMergeCell*>& TakeCells(const CModifyMergeRow& row, Pass pass, Less less) {
  // Reused by later calls with the same predicate and order types on the same thread, so the
  // returned reference holds only until the next such call. Callers finish with the cells before
  // they aggregate again.
  thread_local std::vector<CModifyMergeCell*> cells;
  cells.clear();
  for (CModifyMergeCell* p : row.GetChangeCells())
    if (pass(*p)) cells.push_back(p);
  const auto lessPtr = [&](const CModifyMergeCell* x, const CModifyMergeCell* y) { return less(*x, *y); };
  if (cells.size() > 32) {
    std::stable_sort(cells.begin(), cells.end(), lessPtr);
    return cells;
  }
  for (size_t i = 1; i < cells.size(); ++i) {
    CModifyMergeCell* p = cells[i];
    size_t j = i;
    // Shifts only past cells that strictly rank behind p, so equal cells keep their row order.
    // With most laps first, 5, 7a, 7b becomes 7a, 5, 7b and then 7a, 7b, 5.
    for (; j > 0 && lessPtr(p, cells[j - 1]); --j) cells[j] = cells[j - 1];
    cells[j] = p;
  }
  return cells;
}

}  // namespace

// Predicates.

bool CompareMergeRowsByTimes::operator()(const CModifyMergeRow& a, const CModifyMergeRow& b) const {
  return CompareTimes(a, b, bAscending) < 0;
}

bool CompareMergeRowsByLaps::operator()(const CModifyMergeRow& a, const CModifyMergeRow& b) const {
  return CompareLaps(a, b, bAscending) < 0;
}

CompareMergeRowsByPoints::CompareMergeRowsByPoints(bool bAscending, int32_t nTieSolver,
                                                   const std::vector<uint32_t>& sourceIds)
    : m_bAscending(bAscending), m_nTieSolver(nTieSolver) {
  // A repeated source id keeps its first place, because emplace does not overwrite.
  for (size_t i = 0; i < sourceIds.size(); ++i) m_places.emplace(sourceIds[i], i);
}

bool CompareMergeRowsByPoints::operator()(const CModifyMergeRow& a, const CModifyMergeRow& b) const {
  return Compare(a, b) < 0;
}

// The index of a source in the list given to the constructor. An id that is not listed gets a
// number past the count of distinct ids: with three of them at places 0, 1 and 2 it gets 4.
size_t CompareMergeRowsByPoints::Place(int32_t nSourceId) const {
  const auto it = m_places.find(static_cast<uint32_t>(nSourceId));
  return it == m_places.end() ? m_places.size() + 1 : it->second;
}

int CompareMergeRowsByPoints::Compare(const CModifyMergeRow& a, const CModifyMergeRow& b) const {
  if (m_bAscending) {
    // With the fewest points ahead, a row with few results would gain from what it missed: one
    // result of 2 points would beat three that sum to 6. The number of cells therefore decides
    // first, even before the status.
    if (int r = Ahead(CellCount(a), CellCount(b), false)) return r;
  }
  if (int r = CompareMergeStatus(a.GetStatus(), b.GetStatus())) return r;
  const double dPoints = PointsKey(a.GetTotalChangeCell().GetPoints());
  if (int r = Ahead(dPoints, PointsKey(b.GetTotalChangeCell().GetPoints()), m_bAscending)) return r;
  // Both fixed tie solvers compare in ascending order whatever the direction of the points, so the
  // faster or further row wins the tie. They return at once and never reach the countback.
  if (m_nTieSolver == mergedef::kTieSolverPractice) return CompareTimes(a, b, true);
  if (m_nTieSolver == mergedef::kTieSolverRace) return CompareLaps(a, b, true);
  // At a total of 0 the points countback is skipped and the positions decide first.
  if (dPoints != 0.0) {
    if (int r = CountbackPoints(a, b)) return r;
  }
  if (int r = CountbackPositions(a, b)) return r;
  return CompareLaps(a, b, true);
}

// Walks both rows from their last cell towards the first, and the first difference decides. With
// most points ahead, cells 10, 5 and 8, 7 both total 15, but the last pair 5 against 7 puts the
// second row ahead. If the shorter row runs out without a difference, the row with more cells
// leads.
int CompareMergeRowsByPoints::CountbackPoints(const CModifyMergeRow& a, const CModifyMergeRow& b) const {
  const int na = CellCount(a);
  const int nb = CellCount(b);
  for (int i = 1; i <= std::min(na, nb); ++i) {
    if (int r = Ahead(PointsKey(CellAt(a, na - i).GetPoints()), PointsKey(CellAt(b, nb - i).GetPoints()), m_bAscending))
      return r;
  }
  if (na != nb) return na > nb ? -1 : 1;
  if (na == 0) return 0;
  // Ascending the later source ranks ahead, descending the earlier.
  return Ahead(Place(CellAt(a, 0).GetId()), Place(CellAt(b, 0).GetId()), !m_bAscending);
}

// The same walk from the last cell, on positions. The lower position is ahead whichever way the
// points are ordered, and in the last step the row whose first cell has the later source leads.
int CompareMergeRowsByPoints::CountbackPositions(const CModifyMergeRow& a, const CModifyMergeRow& b) const {
  const int na = CellCount(a);
  const int nb = CellCount(b);
  for (int i = 1; i <= std::min(na, nb); ++i) {
    if (int r = Ahead(CellAt(a, na - i).GetPosition(), CellAt(b, nb - i).GetPosition(), true)) return r;
  }
  if (na != nb) return na > nb ? -1 : 1;
  if (na == 0) return 0;
  return Ahead(Place(CellAt(a, 0).GetId()), Place(CellAt(b, 0).GetId()), false);
}

// Ascending, a full tie goes to the lower competitor id, the reverse of the row order in
// CompareTimes. Descending, tied cells compare as equal and keep their row order.
bool CompareMergeCellsByTime::operator()(const CBaseMergeCell& a, const CBaseMergeCell& b) const {
  if (int r = Ahead(a.GetTime1(), b.GetTime1(), bAscending)) return r < 0;
  if (int r = Ahead(a.GetCount1(), b.GetCount1(), bAscending)) return r < 0;
  return bAscending && CompetitorKey(a) < CompetitorKey(b);
}

// Time, raw time and competitor id break ties only with the most laps first; otherwise cells with
// equal laps stay in row order.
bool CompareMergeCellsByLaps::operator()(const CBaseMergeCell& a, const CBaseMergeCell& b) const {
  if (int r = Ahead(a.GetLaps(), b.GetLaps(), !bMostFirst)) return r < 0;
  if (!bMostFirst) return false;
  if (int r = Ahead(a.GetLapsTime(), b.GetLapsTime(), true)) return r < 0;
  if (int r = Ahead(a.GetRawTime(), b.GetRawTime(), true)) return r < 0;
  return CompetitorKey(a) > CompetitorKey(b);
}

// Not-a-number points compare as 0, as in the row order, so a damaged value cannot upset the sort.
bool CompareMergeCellsByValue::operator()(const CBaseMergeCell& a, const CBaseMergeCell& b) const {
  if (int r = Ahead(PointsKey(a.GetPoints()), PointsKey(b.GetPoints()), bFewestFirst)) return r < 0;
  return bFewestFirst && CompetitorKey(a) < CompetitorKey(b);
}

// Cells.

void CMergeCalculation::ResetMergeCell(CBaseMergeCell& cell) {
  cell.SetTime1(kNoTime);
  cell.SetTime2(kNoTime);
  cell.SetLapsTime(kNoTime);
  cell.SetRawTime(kNoTime);
  cell.SetCount1(0);
  cell.SetCount2(0);
  cell.SetLaps(0);
  cell.SetValue1(0.0);
  cell.SetValue2(0.0);
}

void CMergeCalculation::CopyMergeCell(CBaseMergeCell& target, const CBaseMergeCell& source) {
  target = source;
  // Set separately so that the target carries the source's raw time whatever the assignment
  // copies.
  target.SetRawTime(source.GetRawTime());
}

// The calculation.

CMergeCalculation::CMergeCalculation(uint8_t nKind, CData* pData, CParameters* pParameters)
    : m_nKind(nKind), m_pData(pData), m_pParameters(pParameters) {}

// Expects the document positioned where the collector element can be found, and uses that position
// again in ApplyFilters to reach the filters inside it.
void CMergeCalculation::Collect(CXMLDocument& document, MergeRowList& rows) {
  // Where no "COLLECTOR" follows, the position stays on the element found last.
  document.FindElement(mergedef::kCollectorElement);
  const mergedef::SCollectorSettings settings = mergedef::SCollectorSettings::Read(document);
  MergeDuplicates(settings.strDuplicate, rows);
  Aggregate(settings.nMethod, rows, settings.nBestX, !settings.bDropMax, !settings.bDescending);
  SortRows(!settings.bDescending, rows, settings.nTieSolver);
  // Rows with a final status lose their results only after sorting, because the sort still reads
  // their totals. It comes before the gaps, so those rows get no time gap from a result that no
  // longer shows.
  for (auto& pRow : rows) {
    if (IsNotFinalStatus(pRow->GetStatus())) continue;
    for (CModifyMergeCell* pCell : pRow->GetChangeCells()) ResetMergeCell(*pCell);
    ResetMergeCell(pRow->GetTotalChangeCell());
  }
  ComputeGaps(rows);
  ApplyFilters(document, rows);
}

// Runs the filters in document order, each on the list as the one before left it. Every
// description goes to the same parameter key. EnterElement and LeaveElement are paired, so the
// document returns to the collector level; without child elements nothing is done.
void CMergeCalculation::ApplyFilters(CXMLDocument& document, MergeRowList& rows) {
  if (!document.EnterElement()) return;
  while (document.FindElement(mergedef::kFilterElement)) {
    CMergeFilter filter(&document, m_pData);
    const std::string strDescription = filter.Apply(rows);
    if (m_pParameters) m_pParameters->Set(mergedef::kNotQualifiedKey, strDescription);
  }
  document.LeaveElement();
}

// The first row of each key survives in its place, and each later one becomes an extra cell on it,
// made from its total. Keys A, B, A, C leave rows A, B, C, with one added cell on A. A key that is
// not a duplicate key leaves the list as it is.
void CMergeCalculation::MergeDuplicates(const std::string& strKey, MergeRowList& rows) {
  if (!mergedef::IsDuplicateKey(strKey)) return;
  // Holds the surviving row by plain pointer, which stays valid while its unique_ptr moves within
  // the list. The resets are cells that came from results with a final status.
  struct SGroup {
    CModifyMergeRow* pRow;
    std::vector<CModifyMergeCell*> resets;
  };
  std::vector<SGroup> groups;
  std::unordered_map<std::string, size_t> firstOfKey;
  firstOfKey.reserve(rows.size());
  // The write position never passes the row being read, so the list is compacted in place. Until
  // the first duplicate both are the same element, and moving a unique_ptr onto itself keeps its
  // row.
  auto out = rows.begin();
  for (auto& pRow : rows) {
    auto [it, bFirst] = firstOfKey.try_emplace(pRow->GetColumnValue(strKey), groups.size());
    if (bFirst) {
      groups.push_back({pRow.get(), {}});
      if (!IsNotFinalStatus(pRow->GetStatus()) && pRow->GetChangeCells().GetCount() > 0)
        groups.back().resets.push_back(pRow->GetChangeCells().ElementAt(0));
      *out++ = std::move(pRow);
      continue;
    }
    SGroup& group = groups[it->second];
    CModifyMergeCell* pCell = group.pRow->NewCell();
    // Must happen before the duplicate row is released below, since the total being copied belongs
    // to it.
    CopyMergeCell(*pCell, pRow->GetTotalChangeCell());
    if (IsNotFinalStatus(pRow->GetStatus()))
      group.pRow->SetStatus(std::min(group.pRow->GetStatus(), pRow->GetStatus()));
    else
      group.resets.push_back(pCell);
    pRow.reset();
  }
  rows.erase(out, rows.end());
  // Whether a group ends with a final status is known only after all its rows are seen, so the
  // blanking waits until here. If it does not, cells from final-status results are emptied and
  // cannot count; if it does, they are kept.
  for (SGroup& group : groups) {
    if (!IsNotFinalStatus(group.pRow->GetStatus())) continue;
    for (CModifyMergeCell* pCell : group.resets) ResetMergeCell(*pCell);
  }
}

void CMergeCalculation::Aggregate(uint8_t nMethod, MergeRowList& rows, uint16_t nBestX, bool bKeep,
                                  bool bAscending) const {
  for (auto& pRow : rows) {
    CModifyMergeRow& row = *pRow;
    // A single result needs no condensing, so such a row keeps the total it came with and best X
    // has no effect on it.
    if (row.GetChangeCells().GetCount() < 2) continue;
    switch (m_nKind) {
      case mergedef::kKindPractice:
        if (nMethod == mergedef::kMethodMax) AggregatePracticeSlowest(row);
        else if (nMethod == mergedef::kMethodAverage) AggregatePracticeAverage(row, nBestX, bAscending, false);
        else if (nMethod == mergedef::kMethodSum) AggregatePracticeAverage(row, nBestX, bAscending, true);
        else AggregatePracticeBest(row);
        break;
      case mergedef::kKindRace:
        // There is no slowest method for races: a maximum falls through to the best result, like
        // any method not named here.
        if (nMethod == mergedef::kMethodAverage) AggregateRaceAverage(row, nBestX, bKeep);
        else if (nMethod == mergedef::kMethodSum) AggregateRaceSum(row, nBestX, bKeep);
        else AggregateRaceBest(row);
        break;
      case mergedef::kKindPoints:
        if (nMethod == mergedef::kMethodMax) AggregatePointsMinMax(row, true);
        else if (nMethod == mergedef::kMethodAverage) AggregatePointsAverage(row, nBestX, bKeep);
        else if (nMethod == mergedef::kMethodSum) AggregatePointsSum(row, nBestX, bKeep, bAscending);
        else AggregatePointsMinMax(row, false);
        break;
      default:
        break;
    }
  }
}

// The fastest cell becomes the total, the earlier one on a tie. Missing times need no test, since
// the search relies on kNoTime comparing above real times.
void CMergeCalculation::AggregatePracticeBest(CModifyMergeRow& row) {
  const auto& cells = row.GetChangeCells();
  const CModifyMergeCell* pBest = cells.ElementAt(0);
  for (const CModifyMergeCell* p : cells)
    if (p->GetTime1() < pBest->GetTime1()) pBest = p;
  CModifyMergeCell& summary = row.GetTotalChangeCell();
  CopyMergeCell(summary, *pBest);
  // The second-best lap of the whole row: every second-best lap, and the best laps that lost.
  int64_t nTime = kNoTime;
  uint16_t nLap = 0;
  double dSpeed = 0.0;
  for (const CModifyMergeCell* p : cells) {
    // Cells are compared by address, so another cell with the same best time still counts as
    // second best. For best and second laps 61, 63 and 60, 64 the total gets 60 and then 61, the
    // best lap that lost.
    if (p != pBest && p->GetTime1() < nTime) {
      nTime = p->GetTime1();
      nLap = p->GetCount1();
      dSpeed = p->GetValue1();
    }
    if (p->GetTime2() < nTime) {
      nTime = p->GetTime2();
      nLap = p->GetCount2();
      dSpeed = p->GetValue2();
    }
  }
  summary.SetTime2(nTime);
  summary.SetCount2(nLap);
  summary.SetValue2(dSpeed);
}

void CMergeCalculation::AggregatePracticeSlowest(CModifyMergeRow& row) {
  const auto& cells = row.GetChangeCells();
  const CModifyMergeCell* pSlowest = cells.ElementAt(0);
  for (const CModifyMergeCell* p : cells)
    if (p->GetTime1() > pSlowest->GetTime1()) pSlowest = p;
  CModifyMergeCell& summary = row.GetTotalChangeCell();
  CopyMergeCell(summary, *pSlowest);
  // The second-best values came along with the copied cell and have no meaning beside a slowest
  // lap.
  summary.SetTime2(kNoTime);
  summary.SetCount2(0);
  summary.SetValue2(0.0);
}

// Takes up to nBestX timed cells, fastest first when ascending and slowest first otherwise. With
// times 60, 62, 70 and a best X of 2 the average is 61 ascending and 66 descending.
void CMergeCalculation::AggregatePracticeAverage(CModifyMergeRow& row, uint16_t nBestX, bool bAscending, bool bSum) {
  const auto& cells = TakeCells(
      row, [](const CBaseMergeCell& c) { return HasTime(c.GetTime1()); }, CompareMergeCellsByTime{bAscending});
  const size_t n = std::min<size_t>(nBestX, cells.size());
  int64_t nTime = 0;
  double dSpeed = 0.0;
  for (size_t i = 0; i < n; ++i) {
    nTime = AddTime(nTime, cells[i]->GetTime1());
    dSpeed += cells[i]->GetValue1();
  }
  CModifyMergeCell& summary = row.GetTotalChangeCell();
  // No cell with a time, or a best X of 0: the total must say no time, not a sum of 0 that would
  // rank as the fastest.
  if (n == 0) {
    summary.SetTime1(kNoTime);
    summary.SetValue1(0.0);
  } else if (bSum) {
    summary.SetTime1(nTime);
    summary.SetValue1(0.0);
  } else {
    summary.SetTime1(DivideTime(nTime, static_cast<int64_t>(n)));
    summary.SetValue1(dSpeed / static_cast<double>(n));
  }
  // An average or a sum belongs to no single lap, so the lap number and the second-best values are
  // cleared.
  summary.SetCount1(0);
  summary.SetTime2(kNoTime);
  summary.SetCount2(0);
  summary.SetValue2(0.0);
}

// Most laps win, then the shorter time; a full tie keeps the earlier cell.
void CMergeCalculation::AggregateRaceBest(CModifyMergeRow& row) {
  const auto& cells = row.GetChangeCells();
  const CModifyMergeCell* pBest = cells.ElementAt(0);
  for (const CModifyMergeCell* p : cells) {
    if (p->GetLaps() > pBest->GetLaps() || (p->GetLaps() == pBest->GetLaps() && p->GetLapsTime() < pBest->GetLapsTime()))
      pBest = p;
  }
  CopyMergeCell(row.GetTotalChangeCell(), *pBest);
}

void CMergeCalculation::AggregateRaceAverage(CModifyMergeRow& row, uint16_t nBestX, bool bKeep) {
  const auto& cells = TakeCells(
      row, [](const CBaseMergeCell& c) { return HasTime(c.GetLapsTime()); }, CompareMergeCellsByLaps{!bKeep});
  const size_t k = std::min<size_t>(nBestX, cells.size());
  // Results without a time add nothing but still count in the divisor. With laps 10 and 8, a third
  // result without a time and a best X of 3, the total is 18 / 3 = 6 laps.
  uint64_t nLaps = 0;
  int64_t nTotal = 0;
  int64_t nRaw = 0;
  for (size_t i = 0; i < k; ++i) {
    nLaps += cells[i]->GetLaps();
    nTotal = AddTime(nTotal, cells[i]->GetLapsTime());
    nRaw = AddTime(nRaw, cells[i]->GetRawTime());
  }
  // Divided by every counted result, with a time or not.
  const auto d = static_cast<int64_t>(std::min<size_t>(nBestX, static_cast<size_t>(row.GetChangeCells().GetCount())));
  CModifyMergeCell& summary = row.GetTotalChangeCell();
  summary.SetLaps(static_cast<uint16_t>(nLaps / static_cast<uint64_t>(d)));
  summary.SetLapsTime(DivideTime(nTotal, d));
  summary.SetRawTime(DivideTime(nRaw, d));
}

// Adds the laps and times of up to nBestX timed results, taking those with the most laps first
// when bKeep is set. Without any timed result the total time is 0, not kNoTime. It touches only
// laps, total time and raw time, which lets the points methods call it on a total already filled.
void CMergeCalculation::AggregateRaceSum(CModifyMergeRow& row, uint16_t nBestX, bool bKeep) {
  const auto& cells = TakeCells(
      row, [](const CBaseMergeCell& c) { return HasTime(c.GetLapsTime()); }, CompareMergeCellsByLaps{bKeep});
  const size_t k = std::min<size_t>(nBestX, cells.size());
  uint16_t nLaps = 0;
  int64_t nTotal = 0;
  int64_t nRaw = 0;
  for (size_t i = 0; i < k; ++i) {
    nLaps = static_cast<uint16_t>(nLaps + cells[i]->GetLaps());
    nTotal = AddTime(nTotal, cells[i]->GetLapsTime());
    nRaw = AddTime(nRaw, cells[i]->GetRawTime());
  }
  CModifyMergeCell& summary = row.GetTotalChangeCell();
  summary.SetLaps(nLaps);
  summary.SetLapsTime(nTotal);
  summary.SetRawTime(nRaw);
}

void CMergeCalculation::AggregatePointsMinMax(CModifyMergeRow& row, bool bMost) {
  const auto& cells = row.GetChangeCells();
  const CModifyMergeCell* pChosen = cells.ElementAt(0);
  for (const CModifyMergeCell* p : cells) {
    // Only a cell strictly ahead replaces the choice, so equal points keep the earlier one.
    if (Ahead(PointsKey(p->GetPoints()), PointsKey(pChosen->GetPoints()), !bMost) < 0) pChosen = p;
  }
  CModifyMergeCell& summary = row.GetTotalChangeCell();
  CopyMergeCell(summary, *pChosen);
  int64_t nBest = kNoTime;
  uint16_t nLaps = 0;
  int64_t nTotal = 0;
  // The points come from the chosen cell, but the best time, laps and total time cover every cell.
  // With fewest points wanted, points 10, 7, 7 and laps 12, 11, 10 give the second cell's 7 points
  // and 33 laps.
  for (const CModifyMergeCell* p : cells) {
    nBest = std::min(nBest, p->GetTime1());
    nLaps = static_cast<uint16_t>(nLaps + p->GetLaps());
    // A cell without a time is left out, so it cannot spoil the total of the others.
    if (HasTime(p->GetLapsTime())) nTotal = AddTime(nTotal, p->GetLapsTime());
  }
  if (HasTime(nBest)) summary.SetTime1(nBest);
  summary.SetLaps(nLaps);
  summary.SetLapsTime(nTotal);
}

void CMergeCalculation::AggregatePointsAverage(CModifyMergeRow& row, uint16_t nBestX, bool bKeep) {
  double dSum = 0.0;
  if (bKeep) {
    const auto& cells = TakeCells(
        row, [](const CBaseMergeCell& c) { return PointsKey(c.GetPoints()) != 0.0; }, CompareMergeCellsByValue{false});
    const size_t k = std::min<size_t>(nBestX, cells.size());
    for (size_t i = 0; i < k; ++i) dSum += PointsKey(cells[i]->GetPoints());
  }
  // Results with 0 points are not picked but still count in the divisor: points 10, 0, 5 with a
  // best X of 3 give 15 / 3 = 5.
  const size_t d = std::min<size_t>(nBestX, static_cast<size_t>(row.GetChangeCells().GetCount()));
  // AggregatePracticeBest overwrites the whole total with a copied cell, so it has to run first;
  // the race sums and then the points are laid over it.
  AggregatePracticeBest(row);
  AggregateRaceSum(row, nBestX, bKeep);
  row.GetTotalChangeCell().SetPoints(d > 0 ? dSum / static_cast<double>(d) : dSum);
}

void CMergeCalculation::AggregatePointsSum(CModifyMergeRow& row, uint16_t nBestX, bool bKeep, bool bAscending) {
  double dSum = 0.0;
  if (bKeep) {
    // Ascending, a result of 0 points is a good one and takes part; descending, it is left out and
    // gets no mark. Points 1, 3, 0 with a best X of 2 sum to 0 + 1 = 1 ascending, and the 3 is
    // marked as dropped; descending they sum to 3 + 1 = 4.
    const auto& cells = TakeCells(
        row, [&](const CBaseMergeCell& c) { return bAscending || PointsKey(c.GetPoints()) != 0.0; },
        CompareMergeCellsByValue{bAscending});
    const size_t k = std::min<size_t>(nBestX, cells.size());
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i < k) dSum += PointsKey(cells[i]->GetPoints());
      else cells[i]->SetStatusText("X");
    }
  }
  // Same order as in the average: the copy first, then the race sums, and the points last so that
  // neither call can replace them.
  AggregatePracticeBest(row);
  AggregateRaceSum(row, nBestX, bKeep);
  row.GetTotalChangeCell().SetPoints(dSum);
}

// The sorts must be stable, because the descending orders report ties as equal and rely on the
// incoming order. The tie solver matters only for points.
void CMergeCalculation::SortRows(bool bAscending, MergeRowList& rows, int32_t nTieSolver) const {
  using Row = std::unique_ptr<CModifyMergeRow>;
  switch (m_nKind) {
    case mergedef::kKindPractice: {
      const CompareMergeRowsByTimes less{bAscending};
      std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) { return less(*a, *b); });
      break;
    }
    case mergedef::kKindRace: {
      const CompareMergeRowsByLaps less{bAscending};
      std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) { return less(*a, *b); });
      break;
    }
    case mergedef::kKindPoints: {
      const CompareMergeRowsByPoints less(bAscending, nTieSolver, m_sourceIds);
      std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) { return less(*a, *b); });
      break;
    }
    default:
      break;
  }
  // Positions start at 1 and stop at 65535, so a longer list repeats the last number instead of
  // wrapping to 0.
  for (size_t i = 0; i < rows.size(); ++i) rows[i]->SetPosition(static_cast<uint16_t>(std::min<size_t>(i + 1, 0xFFFF)));
}

// Sets for each row its gap to the first row and to the one before it, so the list must already be
// in its final order.
void CMergeCalculation::ComputeGaps(MergeRowList& rows) const {
  if (rows.empty()) return;
  const CModifyMergeCell& first = rows.front()->GetTotalChangeCell();
  for (size_t i = 0; i < rows.size(); ++i) {
    CModifyMergeRow& row = *rows[i];
    const CModifyMergeCell& cell = row.GetTotalChangeCell();
    const CModifyMergeCell* pPrevious = i > 0 ? &rows[i - 1]->GetTotalChangeCell() : nullptr;
    switch (m_nKind) {
      case mergedef::kKindPractice:
        if (!pPrevious) row.SetGaps(kNoTime, kNoTime);
        else row.SetGaps(TimeDiff(cell.GetTime1(), first.GetTime1()), TimeDiff(cell.GetTime1(), pPrevious->GetTime1()));
        break;
      case mergedef::kKindRace: {
        if (!pPrevious || !HasTime(cell.GetLapsTime())) {
          row.SetGaps(kNoTime, kNoTime);
          break;
        }
        // Laps behind, in the high word shifted by 16; a time behind on the same lap.
        const auto gap = [&](const CModifyMergeCell& other) -> int64_t {
          // Negative when this row has more laps than the other, as with the fewest laps first.
          const int32_t nLapsBehind = static_cast<int32_t>(other.GetLaps()) - static_cast<int32_t>(cell.GetLaps());
          // Shifted as unsigned, so a negative number of laps keeps its bit pattern. A row with 18
          // laps behind a leader with 20 gets 2 shifted by 48, which is 562949953421312.
          if (nLapsBehind != 0) return static_cast<int64_t>(static_cast<uint64_t>(static_cast<int64_t>(nLapsBehind)) << 48);
          return TimeDiff(cell.GetLapsTime(), other.GetLapsTime());
        };
        row.SetGaps(gap(first), gap(*pPrevious));
        break;
      }
      case mergedef::kKindPoints:
        // The first row has gaps of 0 here, not kNoTime, because these gaps are points. With 50,
        // 45 and 42 points the third row gets 8 and 3; when the fewest points lead, the gaps turn
        // negative.
        if (!pPrevious) row.SetGaps(0, 0);
        else
          row.SetGaps(mergedef::ClampToInt64(first.GetPoints() - cell.GetPoints()),
                      mergedef::ClampToInt64(pPrevious->GetPoints() - cell.GetPoints()));
        break;
      default:
        break;
    }
  }
}
