/*
 * Turns two lists kept by the run, its flag laps and its lead changes, into rows that each cover a
 * span of time. Both views work alike: an entry gives the start of a row and the entry after it
 * the end. OnRows rebuilds the complete set on a complete change and broadcasts it, and Generate
 * calls it directly when the run is not loading. They differ at the end of the list: the last flag
 * gets no row, while the last lead is shown up to the leader's latest lap.
 */
#include "views/FlagInfoViews.h"

#include <algorithm>
#include <limits>

#include "model/BaseCategory.h"
#include "model/BaseCategoryContainer.h"
#include "results/LapRow.h"
#include "results/ResultRow.h"
#include "results/ResultTable.h"
#include "results/ResultTime.h"
#include "views/ViewColumns.h"

namespace {

void AddTime(CBaseViewRow& row, int64_t nTime) {
  row.AddTimeCell(nTime, 0, CBaseViewRow::kDefaultDecimals, nullptr, 0, 0);
}

// 3,000,000,000 becomes 2,147,483,647 instead of wrapping to a negative number.
int32_t ClampedToInt32(int64_t n) {
  return static_cast<int32_t>(std::clamp<int64_t>(n, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

}  // namespace

// --- flag info -------------------------------------------------------------------------------

CFlagInfoView::~CFlagInfoView() = default;

void CFlagInfoView::Generate() {
  if (!GenerateBase()) return;
  AddColumn(kCellTime, "lgHeader_Begin", 100, 1, true, false);
  AddColumn(kCellTime, "lgHeader_End", 100, 1, true, false);
  AddColumn(kCellTime, "lgHeader_TotalTm", 80, 1, true, false);
  AddColumn(kCellText, "lgHeader_Flag", 80, 0, true, false);
  AddColumn(kCellDWord, "lgHeader_LeadLap", 40, 1, true, false);
  AddColumn(kCellDWord, "lgHeader_TotalLaps", 40, 1, true, false);
  AddColumn(kCellText, "lgcycleHeader_Category", 80, 0, true, false);
  if (!m_pRun->IsLoading()) OnRows(kChangeAll, m_pRun, 0);
}

void CFlagInfoView::OnRows(int32_t nKind, CResultsSubject*, int64_t) {
  if (nKind != kChangeAll || !m_pRun) return;
  // A new picture replaces the last one: the console takes the complete set as its rows.
  DeleteAllRows();
  const CObjectVector<CLapRow>& flags = m_pRun->GetFlagLapList();
  const CBaseCategoryContainer* pCategories = m_pRun->GetCategoryContainer();
  // Three flags give two rows with keys 0 and 1, each ending where the next flag begins; with one
  // flag or none the set is empty but still broadcast.
  uint32_t nKey = 0;
  // The last flag is still in force: it has no end yet, and no row.
  for (int i = 0; i + 1 < flags.GetCount(); ++i) {
    const CLapRow* pBegin = flags.ElementAt(i);
    const CBaseCategory* pCategory = pCategories ? pCategories->Find(pBegin->GetCategoryId()) : nullptr;
    auto* pRow = new CFlagInfoViewRow(nKey++, pCategory, pBegin, flags.ElementAt(i + 1));
    pRow->Fill(m_pData);
    AddRow(pRow);
  }
  BroadcastRows(kChangeAll, m_Rows);
}

void CFlagInfoViewRow::Fill(CViewData*) {
  Clear();
  const CLapRow* b = m_pBegin;
  const CLapRow* e = m_pEnd;
  AddTime(*this, b ? b->GetPassingTime() : kNoTime);
  AddTime(*this, e ? e->GetPassingTime() : kNoTime);
  AddTime(*this, b && e ? TimeDiff(e->GetPassingTime(), b->GetPassingTime()) : kNoTime);
  std::string strFlag;
  if (b) {
    // A special flag from kSpecialPrime to kSpecialStop names the row itself; with other values
    // the flag state does.
    const uint8_t nSpecial = b->GetSpecialFlag();
    strFlag = nSpecial >= CLapRow::kSpecialPrime && nSpecial <= CLapRow::kSpecialStop ? FlagEndText(nSpecial)
                                                                                      : FlagStartText(b->GetFlagState());
  }
  AddStringCell(strFlag);
  AddIntegerCell(b ? b->GetLeaderLap() : 0);
  // The next flag may be another category's, whose leader is on an earlier lap: no count
  // rather than a wrapped one.
  const bool bLaps = b && e && e->GetLeaderLap() >= b->GetLeaderLap();
  // Leader laps 12 and 15 give 3; 15 and 12 give 0xFFFFFFFF, where the unsigned difference would
  // read 4294967293.
  AddDWordCell(bLaps ? static_cast<uint32_t>(e->GetLeaderLap() - b->GetLeaderLap()) : 0xFFFFFFFF);
  AddStringCell(m_pCategory ? m_pCategory->GetName() : std::string());
}

// --- leader info -----------------------------------------------------------------------------

CLeaderView::~CLeaderView() = default;

void CLeaderView::Generate() {
  if (!GenerateBase()) return;
  AddCompetitorColumns(true);
  AddColumn(kCellInteger, "lgHeader_FromLap", 50, 1, true, false);
  AddColumn(kCellTime, "lgHeader_From_Elapsed_Tm", 120, 1, true, false);
  AddColumn(kCellTime, "lgHeader_Begin_TOD", 80, 1, false, false);
  AddColumn(kCellInteger, "lgHeader_ToLap", 50, 1, true, false);
  AddColumn(kCellTime, "lgHeader_To_Elapsed_Tm", 120, 1, true, false);
  AddColumn(kCellTime, "lgHeader_End_TOD", 80, 1, false, false);
  AddColumn(kCellInteger, "lgHeader_TotalLaps", 50, 1, true, false);
  AddColumn(kCellTime, "lgHeader_TotalTm", 80, 1, true, false);
  if (!m_pRun->IsLoading()) OnRows(kChangeAll, m_pRun, 0);
}

void CLeaderView::SendAll(const CClient& client) {
  // While the run loads, the full set is still to come. The flag makes OnRows broadcast on the
  // next complete change even with no lead changes and no rows to remove, a case it otherwise
  // skips.
  if (m_pRun && m_pRun->IsLoading()) m_bSetOwed = true;
  CBaseResultView::SendAll(client);
}

void CLeaderView::OnRows(int32_t nKind, CResultsSubject*, int64_t) {
  if (nKind != kChangeAll || !m_pRun) return;
  const CObjectVector<CNewLeader>& changes = m_pRun->GetLeaderChanges();
  // Nothing to tell unless there is a lead change, rows shown before must go, or a
  // subscription still waits for its first set.
  if (!changes.GetCount() && !m_Rows.GetCount() && !m_bSetOwed) return;
  m_bSetOwed = false;
  DeleteAllRows();
  for (int i = 0; i < changes.GetCount(); ++i) {
    // Each lead is paired with the change that ends it. The last has no next change, and Fill
    // takes the end of such a lead from the leader's result row.
    auto* pRow = new CLeaderViewRow(static_cast<uint32_t>(i), changes.ElementAt(i), changes.ElementAt(i + 1),
                                    static_cast<uint32_t>(m_pRun->GetId()), GetCompetitorFieldCount());
    pRow->Fill(m_pData);
    AddRow(pRow);
  }
  BroadcastRows(kChangeAll, m_Rows);
}

void CLeaderViewRow::Fill(CViewData* pData) {
  Clear();
  const CNewLeader* f = m_pFrom;
  const CResultRow* pRow = f ? f->pRow : nullptr;
  AddCompetitorCells(pData, pRow ? pRow->GetCompetitor() : nullptr, m_nRunId, true, 255, 0, false, 0, m_nFieldCount);
  // Counts are held in 64 bits so that the differences below can go negative without wrapping;
  // they are clamped only when written.
  const int64_t nFromLaps = f ? f->nLapCount : 0;
  const int64_t nFromPassing = f ? f->nLastPassingTime : kNoTime;
  AddIntegerCell(ClampedToInt32(nFromLaps));
  AddTime(*this, f ? f->nTotalTime : kNoTime);
  AddTime(*this, nFromPassing);
  int64_t nToLap = 0, nLaps = 0;
  int64_t nToTotal = kNoTime, nToPassing = kNoTime;
  if (const CNewLeader* t = m_pTo) {
    // The lead ends on the lap before the next leader's: taken on lap 5 and lost on lap 9, it runs
    // to lap 8 and counts 9 - 5 = 4 laps.
    nToLap = static_cast<int64_t>(t->nLapCount) - 1;
    nToTotal = t->nTotalTime;
    nToPassing = t->nLastPassingTime;
    nLaps = static_cast<int64_t>(t->nLapCount) - nFromLaps;
  } else if (pRow) {
    // The current leader: up to its latest lap, that lap included.
    nToLap = pRow->GetLapCount();
    nToTotal = pRow->GetTotalTime();
    nToPassing = pRow->GetLastTimedPassingTime();
    // Taken on lap 5 with 9 laps now done, the lead counts 9 - 5 + 1 = 5 laps.
    nLaps = static_cast<int64_t>(pRow->GetLapCount()) - nFromLaps + 1;
  }
  AddIntegerCell(ClampedToInt32(nToLap));
  AddTime(*this, nToTotal);
  AddTime(*this, nToPassing);
  AddIntegerCell(ClampedToInt32(nLaps));
  // Measured between the two passings, not from the elapsed totals; for a finished lead the end is
  // the passing stored with the next change.
  AddTime(*this, TimeDiff(nToPassing, nFromPassing));
}
