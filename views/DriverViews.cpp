/*
 * Builds the rows of the per-driver view and of the stint view from a run's sorted result rows.
 * Generate reads the options, adds the columns and fills the rows at once unless the run is still
 * loading; later, OnRows rebuilds them on a complete change and broadcasts the whole set.
 * CBaseDriverView::BuildRows walks the result rows and their drivers and gets its row objects from
 * the virtual CreateRow; CDriverView then sorts, fills and labels them. Rows keep raw pointers
 * into the run's table, so they are dropped before a rebuild and when the run goes. Fill must
 * write cells in column order.
 */
#include "views/DriverViews.h"

#include <vector>

#include "model/BaseCompetitor.h"
#include "model/BaseRun.h"
#include "model/EntityConventions.h"
#include "results/DriverResult.h"
#include "results/ResultRow.h"
#include "results/ResultTable.h"
#include "results/TrackResult.h"
#include "views/CompetitorFilter.h"
#include "views/ViewColumns.h"

namespace {

// BuildRows starts two below this id because it adds 2 before each new label, the first included:
// 1 becomes 3, then 5, then 7.
constexpr int32_t kFirstCompetitorLabel = 3;

}  // namespace

// --- the base row ----------------------------------------------------------------------------

CBaseDriverViewRow::CBaseDriverViewRow(uint32_t nKey, CBaseDriverView* pView, int nSortMethod,
                                       CDriverResult* pDriverResult, uint32_t nRunId)
    : CBaseViewRow(nKey),
      m_pView(pView),
      m_pDriverResult(pDriverResult),
      m_nSortMethod(static_cast<uint32_t>(nSortMethod)),
      m_nRunId(nRunId) {}

const CBaseCompetitor* CBaseDriverViewRow::GetCompetitor() const {
  return m_pDriverResult ? m_pDriverResult->GetCompetitor() : nullptr;
}

// Without a driver result the same seven cells are still written, with kNoTime for times, 0.0 for
// speeds and 0 for lap numbers, so the cells that follow stay under their columns.
void CBaseDriverViewRow::AddDriverResultCells() {
  const CDriverResult* d = m_pDriverResult;
  AddTimeCell(d ? d->GetBestLapTime() : kNoTime, 0, kDefaultDecimals, nullptr, 0, 0);
  AddDoubleCell(d ? d->GetBestLapSpeed() : 0.0);
  AddIntegerCell(d ? d->GetBestLapNumber() : 0);
  AddTimeCell(d ? d->GetBestLapPassingTime() : kNoTime, 0, kDefaultDecimals, nullptr, 0, 0);
  AddTimeCell(d ? d->GetSecondBestLapTime() : kNoTime, 0, kDefaultDecimals, nullptr, 0, 0);
  AddDoubleCell(d ? d->GetSecondBestLapSpeed() : 0.0);
  AddIntegerCell(d ? d->GetSecondBestLapNumber() : 0);
}

// --- the base view ---------------------------------------------------------------------------

bool CBaseDriverView::GenerateBase() {
  if (!CBaseResultView::GenerateBase()) return false;
  m_bShowHidden = m_Parameters.IsSet("ShowHidden");
  // These views take the plain orders only: the category filter does not turn them into the
  // per-category ones here. A value outside the four orders counts as absent.
  int64_t nSortType = -1;
  // The range test relies on kSortResult being the lowest and kSortCategoryBestLap the highest of
  // the four orders; a 7 or a -1 falls through to the choice by run type.
  if (m_Parameters.Get("SortType", nSortType) && nSortType >= kSortResult && nSortType <= kSortCategoryBestLap)
    m_nSortMethod = static_cast<int>(nSortType);
  else
    m_nSortMethod = m_pRun->GetType() < CBaseRun::kTypeRace ? kSortBestLap : kSortResult;
  return true;
}

void CBaseDriverView::AddDriverRowColumns() {
  AddCompetitorColumns(true);
  AddLaptimeColumns();
  AddColumn(kCellInteger, "lgHeader_Laps", 40, 1, true, false);
  AddColumn(kCellTime, "lgHeader_TotalTm", 75, 1, true, false);
}

// The run bit marks the id as a run's, the way CEventScheduleView tells run ids from event ids; 0
// stands for no run.
uint32_t CBaseDriverView::RunId() const { return m_pRun ? static_cast<uint32_t>(m_pRun->GetId()) | kRunIdBit : 0; }

bool CBaseDriverView::IsDriverVisible(const CDriverResult& driver) const {
  return IsCompetitorVisible(driver.GetCompetitor());
}

void CBaseDriverView::BuildRows() {
  // The old rows go first, whatever follows: a row kept across a change could point at the
  // driver result of a competitor removed since.
  ClearLabels();
  DeleteAllRows();
  CResultTable::CRowVector* pRows = m_pRun ? m_pRun->GetSortedRows(m_nSortMethod) : nullptr;
  if (!pRows) return;
  // A copy, because hidden rows may be appended below and the run's own sorted list must not grow
  // with them.
  std::vector<CResultRow*> rows(pRows->begin(), pRows->end());
  // Hidden competitors have rows but are in no order: shown on request, they follow in
  // competitor id order.
  if (m_bShowHidden)
    for (const auto& [nId, pResultRow] : m_pRun->GetRows())
      if (pResultRow->GetCompetitor() && pResultRow->GetCompetitor()->IsHidden()) rows.push_back(pResultRow);
  const uint32_t nRunId = RunId();
  // The key advances only for rows really added. With two visible drivers in the first result row
  // and one in the second, the keys are 1, 2 and 3; CompareRows depends on a competitor's keys
  // being consecutive.
  uint32_t nKey = 1;
  for (CResultRow* pResultRow : rows) {
    if (!pResultRow) continue;
    // The map walks the drivers by ascending index.
    for (const auto& [nDriver, pDriver] : pResultRow->GetDriverResults()) {
      if (!pDriver || !IsDriverVisible(*pDriver)) continue;
      AddRow(CreateRow(nKey++, m_nSortMethod, pDriver, nRunId));
    }
  }
}

void CBaseDriverView::RebuildAndBroadcast(int32_t nKind) {
  if (nKind != kChangeAll || !m_pRun) return;
  BuildRows();
  BroadcastRows(kChangeAll, m_Rows);
}

void CBaseDriverView::OnSubjectRemoved(CResultsSubject* pSubject) {
  CBaseResultView::OnSubjectRemoved(pSubject);
  // The base call comes first because this test reads m_pRun as it leaves it; a removed subject
  // that leaves the run in place leaves the rows too.
  if (!m_pRun) {
    ClearLabels();
    DeleteAllRows();
  }
}

// --- lgView_DriverCompetitors -----------------------------------------------------------------

void CDriverView::Generate() {
  if (!GenerateBase()) return;
  AddDriverRowColumns();
  // A loading table tells its rows (kind 0) once the passings are in.
  if (!m_pRun->IsLoading()) BuildRows();
}

CBaseDriverViewRow* CDriverView::CreateRow(uint32_t nKey, int nSortMethod, CDriverResult* pDriverResult,
                                           uint32_t nRunId) {
  return new CDriverViewRow(nKey, this, nSortMethod, pDriverResult, nRunId);
}

// Both rows need a driver result, which BuildRows ensures by skipping null drivers.
bool CDriverView::CompareRows(const CBaseViewRow* pA, const CBaseViewRow* pB) {
  const auto* a = static_cast<const CBaseDriverViewRow*>(pA);
  const auto* b = static_cast<const CBaseDriverViewRow*>(pB);
  const CDriverResult* da = a->GetDriverResult();
  const CDriverResult* db = b->GetDriverResult();
  // Keeps competitors in build order: with keys 1 and 2 for one and 3 for the next, only 1 and 2
  // can change places, whatever lap time 3 has.
  if (a->GetCompetitor() != b->GetCompetitor()) return a->m_nKey < b->m_nKey;
  // No time is the largest value, so a driver without a lap goes last.
  if (da->GetBestLapTime() != db->GetBestLapTime()) return da->GetBestLapTime() < db->GetBestLapTime();
  if (da->GetBestLapNumber() != db->GetBestLapNumber()) return da->GetBestLapNumber() < db->GetBestLapNumber();
  if (da->GetSecondBestLapTime() != db->GetSecondBestLapTime())
    return da->GetSecondBestLapTime() < db->GetSecondBestLapTime();
  if (da->GetSecondBestLapNumber() != db->GetSecondBestLapNumber())
    return da->GetSecondBestLapNumber() < db->GetSecondBestLapNumber();
  return a->m_nKey < b->m_nKey;
}

void CDriverView::BuildRows() {
  CBaseDriverView::BuildRows();
  // Sorting comes before the loop because a label is opened whenever the competitor differs from
  // the previous row's, which needs each competitor's drivers next to each other.
  m_Rows.StableSort(&CDriverView::CompareRows);
  int32_t nLabel = kFirstCompetitorLabel - 2;
  const CBaseCompetitor* pPrevious = nullptr;
  bool bFirst = true;
  for (CBaseViewRow* pRow : m_Rows) {
    auto* pDriverRow = static_cast<CDriverViewRow*>(pRow);
    pDriverRow->Fill(m_pData);
    const CBaseCompetitor* pCompetitor = pDriverRow->GetCompetitor();
    // bFirst opens the first label even when the first row has no competitor, which would
    // otherwise equal the initial null pPrevious. Two drivers of one competitor and one of another
    // get labels 3, 3 and 5.
    if (bFirst || pCompetitor != pPrevious) {
      nLabel += 2;
      SetLabel(nLabel, pCompetitor ? pCompetitor->GetDriverName(255) : std::string());
      pPrevious = pCompetitor;
      bFirst = false;
    }
    pRow->m_nLabel = static_cast<uint32_t>(nLabel);
  }
}

void CDriverView::OnRows(int32_t nKind, CResultsSubject*, int64_t) { RebuildAndBroadcast(nKind); }

void CDriverViewRow::Fill(CViewData* pData) {
  Clear();
  const CDriverResult* d = m_pDriverResult;
  AddCompetitorCells(pData, GetCompetitor(), m_nRunId, true, d ? d->GetDriverIndex() : 255, 0, false, 0,
                     m_pView ? m_pView->GetCompetitorFieldCount() : -1);
  AddDriverResultCells();
  AddIntegerCell(d ? static_cast<int32_t>(d->GetLapCount()) : 0);
  AddTimeCell(d ? d->GetDrivingTime() : kNoTime, 0, kDefaultDecimals, nullptr, 0, 0);
}

// --- lgView_TrackResult ----------------------------------------------------------------------

void CTrackResultView::Generate() {
  if (!GenerateBase()) return;
  m_FilterCompetitors.clear();
  // An empty list counts as no filter, so a parameter that names nobody does not restrict the
  // stints.
  m_bFilterCompetitors = ReadCompetitorFilter(m_Parameters, m_FilterCompetitors) && !m_FilterCompetitors.empty();
  AddColumn(kCellInteger, "lgHeader_Stint", 40, 1, false, false);
  AddCompetitorColumns(false);
  AddColumnGroup("lgLabel_Stint_Columns");
  AddColumn(kCellInteger, "lgHeader_StartLap", 40, 1, false, false);
  AddColumn(kCellTime, "lgHeader_StartTime", 80, 1, false, false);
  AddColumn(kCellInteger, "lgHeader_EndLap", 40, 1, false, false);
  AddColumn(kCellTime, "lgHeader_EndTime", 80, 1, false, false);
  AddColumn(kCellTime, "lgHeader_StintTime", 40, 1, false, false);
  if (!m_pRun->IsLoading()) OnRows(kChangeAll, nullptr, 0);
}

bool CTrackResultView::IsSelected(const CResultRow& row) const {
  const CBaseCompetitor* pCompetitor = row.GetCompetitor();
  // The category filter decides alone where it is set.
  if (m_nCategoryFilter != kNoCategoryFilter)
    return pCompetitor && static_cast<uint32_t>(pCompetitor->GetCategory()) == m_nCategoryFilter;
  return PassesCompetitorFilter(m_bFilterCompetitors, m_FilterCompetitors, row.GetCompetitorId());
}

void CTrackResultView::OnRows(int32_t nKind, CResultsSubject*, int64_t) {
  if (nKind != kChangeAll || !m_pRun) return;
  DeleteAllRows();
  // The stints follow the result order, whatever order the view was asked for.
  if (CResultTable::CRowVector* pRows = m_pRun->GetSortedRows(kSortResult)) {
    uint32_t nKey = 0;
    for (CResultRow* pResultRow : *pRows) {
      if (!pResultRow || !IsSelected(*pResultRow)) continue;
      int32_t nStint = 0;
      for (CTrackResult* pStint : pResultRow->GetStints()) {
        // Skipped null stints use up neither a key nor a stint number. Keys run on over the whole
        // view while numbers restart per competitor: two stints, then one, give keys 0, 1, 2 and
        // stint numbers 1, 2, 1.
        if (!pStint) continue;
        auto* pRow = new CTrackResultViewRow(nKey++, this, pResultRow, pStint, ++nStint);
        pRow->Fill(m_pData);
        AddRow(pRow);
      }
    }
  }
  BroadcastRows(kChangeAll, m_Rows);
}

void CTrackResultView::OnSubjectRemoved(CResultsSubject* pSubject) {
  CBaseResultView::OnSubjectRemoved(pSubject);
  if (!m_pRun) DeleteAllRows();
}

CTrackResultViewRow::CTrackResultViewRow(uint32_t nKey, CTrackResultView* pView, CResultRow* pResultRow,
                                         CTrackResult* pStint, int32_t nStint)
    : CBaseResultViewRow(nKey, pView, pResultRow), m_nStint(nStint), m_pStint(pStint) {}

void CTrackResultViewRow::Fill(CViewData* pData) {
  Clear();
  const CTrackResult* s = m_pStint;
  const CBaseCompetitor* pCompetitor = m_pResultRow ? m_pResultRow->GetCompetitor() : nullptr;
  AddIntegerCell(m_nStint);
  AddCompetitorCells(pData, pCompetitor, 0, false, s ? s->GetDriverIndex() : 255, 0, false, 0,
                     m_pView ? m_pView->GetCompetitorFieldCount() : -1);
  AddIntegerCell(s ? s->GetFirstLapNumber() : 0xFFFF);
  AddTimeCell(s ? s->GetStartTime() : kNoTime, 0, kDefaultDecimals, nullptr, 0, 0);
  const bool bEnded = s && s->HasEnded();
  // A stint that has not ended is given "-" beside its lap number; a missing stint gets 0xFFFF,
  // also with "-".
  AddIntegerCell(s ? s->GetLastLapNumber() : 0xFFFF, 0, bEnded ? nullptr : "-");
  AddTimeCell(s ? s->GetEndTime() : kNoTime, 0, kDefaultDecimals, nullptr, 0, 0);
  AddTimeCell(s ? s->GetDuration() : kNoTime, 0, kDefaultDecimals, nullptr, 0, 0);
}
