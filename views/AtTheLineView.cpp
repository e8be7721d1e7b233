/*
 * Lists the latest passings of a run, oldest first, each row with its gap to the row before it.
 * The view works in one of two ways: normally rows come from the run's new laps through OnNewRows,
 * while in timeline mode they come from changed result rows last seen at the named timeline,
 * through OnRows. Both go through UpdateAndSend, where UpdateRows adds rows and trims the oldest
 * before the changes are sent. A row is filled once, when it is added, and keeps those cells from
 * then on.
 */
#include "views/AtTheLineView.h"

#include <vector>

#include "foundation/Languages.h"
#include "model/BaseCompetitor.h"
#include "model/BasePassing.h"
#include "model/BaseTimeline.h"
#include "results/LapRow.h"
#include "results/ResultRow.h"
#include "results/ResultTable.h"
#include "results/ResultTime.h"
#include "views/ViewColumns.h"
#include "views/ViewData.h"

namespace {

constexpr int kAtTheLineCompetitorFields = 3;
// Bit 4 of a lap's flags word: passing kinds 4 to 7, flags among them.
constexpr uint32_t kFlagHighKind = 0x10;

// A missing competitor counts as not hidden, so callers that need one have to check for it
// themselves.
bool IsHidden(const CBaseCompetitor* pCompetitor) { return pCompetitor && (pCompetitor->GetFlags() & 0x01); }

std::string TimelineNameOf(const CResultRow& row) { return row.GetLastTimeline() ? row.GetLastTimeline()->GetName() : ""; }

}  // namespace

CAtTheLineView::CAtTheLineView(CBaseModule* pModule, CViewData* pData) : CBaseResultView(pModule, pData) {}

CAtTheLineView::~CAtTheLineView() = default;

void CAtTheLineView::Generate() {
  const bool bFound = GenerateBase();
  m_nMaxRows = kMaxRows;
  m_strTimeline.clear();
  m_Parameters.Get("Timeline", m_strTimeline);

  AddColumnGroup("lgLabel_Competitor_Columns");
  AddColumn(kCellText, "lgHeader_No", 40, 1, true, false);
  AddColumn(kCellText, "lgHeader_First_Name", 60, 0, false, false);
  AddColumn(kCellText, "lgHeader_Last_Name", 100, 0, false, false);
  AddColumn(kCellText, "lgHeader_Name", 130, 0, true, false);
  AddColumn(kCellDWord, "lgcycleHeader_Category", 80, 0, true, false);
  AddColumn(kCellDWord, "lgHeader_CompetitorID", 80, 0, true, false);
  // Counts the columns AddFieldColumns really added instead of trusting the number asked for. Each
  // row writes exactly this many field cells; any other number would shift all later cells against
  // their columns.
  const int nBefore = GetColumns().GetCount();
  AddFieldColumns(kAtTheLineCompetitorFields);
  m_nFieldCount = GetColumns().GetCount() - nBefore;
  AddColumnGroup("lgLabel_Lap_Columns");
  AddColumn(kCellTime, "lgHeader_LastTm", 85, 1, true, false);
  AddColumn(kCellDouble, "lgHeader_LastSpd", 80, 1, false, false);
  AddColumn(kCellInteger, "lgHeader_Laps", 40, 1, true, false);
  AddColumnGroup("lgLabel_Result_Columns");
  AddColumn(kCellTime, "lgHeader_TotalTm", 75, 1, false, false);
  AddColumn(kCellTime, "lgHeader_TimeOfDay", 75, 1, false, false);
  AddColumn(kCellTime, "lgHeader_PreviousGap", 75, 1, true, false);
  AddColumn(kCellText, "lgHeader_LastPassingTimeline", 60, 0, false, false);
  AddCourseSectionColumns();

  // Timeline mode starts empty: its rows come with the passings that follow.
  if (bFound && m_pRun && !m_pRun->IsLoading() && !IsTimelineMode()) {
    // The first rows are put in the view but, as the changes are discarded without a send, they do
    // not go out as additions.
    UpdateRows(kChangeAll);
    m_changes.Discard();
  }
}

// A lap with a competitor is shown unless the competitor is hidden or the lap is ignored. One
// without a competitor is shown only when it is the finish flag, which needs both the high kind
// bit and the special flag value.
bool CAtTheLineView::IsLapShown(const CLapRow& lap) const {
  const CResultRow* pRow = lap.GetRow();
  const CBaseCompetitor* pCompetitor = pRow ? pRow->GetCompetitor() : nullptr;
  if (pCompetitor) return !IsHidden(pCompetitor) && !(lap.GetFlags() & CLapRow::kFlagIgnored);
  return (lap.GetFlags() & kFlagHighKind) && lap.GetSpecialFlag() == CLapRow::kSpecialFinish;
}

// A row with no last timeline has an empty name and so does not match a named timeline.
bool CAtTheLineView::IsAtTimeline(const CResultRow& row) const {
  return TimelineNameOf(row) == m_strTimeline && !IsHidden(row.GetCompetitor());
}

// Reads the time from the newest row, which sits at the end. No value means there is no row yet,
// which keeps that case apart from a passing at time 0.
std::optional<int64_t> CAtTheLineView::LastPassingTime() const {
  const int nCount = m_Rows.GetCount();
  if (nCount == 0) return std::nullopt;
  return static_cast<const CAtTheLineViewRow*>(m_Rows.ElementAt(nCount - 1))->GetPassingTime();
}

// Moves previous on to the lap just added, so calls in a loop chain their gaps: passings at 10.0,
// 12.5 and 13.0 seconds give no gap, then 2.5, then 0.5, if previous starts empty.
void CAtTheLineView::AddLap(CLapRow* pLap, std::optional<int64_t>& previous, bool bAtTheLine) {
  auto* pRow = new CAtTheLineViewRow(static_cast<uint32_t>(pLap->GetPassingId()), this, pLap, previous, bAtTheLine,
                                     m_nFieldCount);
  // Fill has to come before the passing time is read below, because it is Fill that stores it in
  // the row.
  pRow->Fill(m_pData);
  AddRow(pRow);
  m_changes.Added(pRow);
  previous = pRow->GetPassingTime();
}

void CAtTheLineView::UpdateRows(int32_t nKind) {
  if (!m_pRun) return;
  if (nKind == kChangeAll) {
    // A copy, since Removed takes each row out of m_Rows while the loop runs.
    std::vector<CBaseViewRow*> old(m_Rows.begin(), m_Rows.end());
    for (CBaseViewRow* pRow : old) m_changes.Removed(pRow);
    const CObjectVector<CLapRow>& laps = m_pRun->GetAllLaps();
    std::optional<int64_t> previous;
    // Starts so that at most m_nMaxRows laps are looked at: with 250 laps and a maximum of 100 it
    // begins at index 150. Laps that are not shown count too, so fewer rows may result, and no
    // trim is needed afterwards.
    for (int i = laps.GetCount() > m_nMaxRows ? laps.GetCount() - m_nMaxRows : 0; i < laps.GetCount(); ++i) {
      CLapRow* pLap = laps.ElementAt(i);
      if (pLap && IsLapShown(*pLap)) AddLap(pLap, previous, !IsTimelineMode());
    }
    return;
  }
  if (nKind == kChangeAdded) {
    // Continues from the newest row, so the first new lap gets its gap to a row sent earlier.
    std::optional<int64_t> previous = LastPassingTime();
    for (CLapRow* pLap : m_pRun->GetNewLaps())
      if (pLap && IsLapShown(*pLap)) AddLap(pLap, previous, !IsTimelineMode());
    Trim();
    return;
  }
  // Modified results matter in timeline mode only; otherwise rows already listed stay as they were
  // filled.
  if (nKind != kChangeModified || !IsTimelineMode()) return;
  std::optional<int64_t> previous = LastPassingTime();
  for (const auto& [nId, pResultRow] : m_pRun->GetChangedRows()) {
    if (!pResultRow || !IsAtTimeline(*pResultRow)) continue;
    const CBasePassing* pLast = pResultRow->GetLastPassing();
    const int64_t nTime = pLast ? pLast->GetTimeOfDay() : kNoTime;
    int64_t& nStored = m_passingTimes[static_cast<uint32_t>(nId)];
    // A result row can change for reasons other than a new passing. Only a time different from the
    // one stored for this id adds a row, so the same passing is not listed twice.
    if (nStored == nTime) continue;
    nStored = nTime;
    if (CLapRow* pLap = pResultRow->GetLastCountedLap()) AddLap(pLap, previous, false);
  }
  Trim();
}

// Drops rows from the front, the oldest, until the maximum holds. The loop ends because Removed
// takes the row out of m_Rows at once.
void CAtTheLineView::Trim() {
  while (m_Rows.GetCount() > m_nMaxRows) m_changes.Removed(m_Rows.ElementAt(0));
}

// Removed rows go out first, then the whole set or the additions. A modified notification is also
// sent as added rows, since UpdateRows answers it with new rows and does not refill old ones.
void CAtTheLineView::UpdateAndSend(int32_t nKind) {
  UpdateRows(nKind);
  m_changes.Send(kChangeRemoved);
  if (nKind == kChangeAll)
    m_changes.Send(kChangeAll);
  else
    m_changes.Send(kChangeAdded);
}

// Together with OnNewRows this splits the work by mode: outside timeline mode UpdateRows does
// nothing with a modified kind, and in timeline mode OnNewRows ignores the laps.
void CAtTheLineView::OnRows(int32_t nKind, CResultsSubject*, int64_t) {
  if (m_pRun && nKind == kChangeModified) UpdateAndSend(kChangeModified);
}

void CAtTheLineView::OnNewRows(int32_t nKind, CResultsSubject*, int64_t) {
  if (m_pRun && !IsTimelineMode() && (nKind == kChangeAll || nKind == kChangeAdded)) UpdateAndSend(nKind);
}

// --- the row ---------------------------------------------------------------------------------

CAtTheLineViewRow::CAtTheLineViewRow(uint32_t nKey, CAtTheLineView* pView, CLapRow* pLap,
                                     std::optional<int64_t> previousPassingTime, bool bAtTheLine, int nFieldCount)
    : CBaseResultViewRow(nKey, pView, nullptr),
      m_pLap(pLap),
      m_previousPassingTime(previousPassingTime),
      m_bAtTheLine(bAtTheLine),
      m_nFieldCount(nFieldCount) {}

void CAtTheLineViewRow::Fill(CViewData*) {
  // The lap is let go at the end of the first fill, so a later call returns here, before Clear,
  // and the cells survive.
  if (!m_pLap) return;
  Clear();
  const CLapRow& lap = *m_pLap;
  const CResultRow* r = lap.GetRow();
  const CBaseCompetitor* c = r ? r->GetCompetitor() : nullptr;
  m_nPosition = kNoPosition;
  m_nLabel = 0;

  // Without a competitor the same number of cells is written, empty or 0, to keep the later ones
  // under their columns.
  AddStringCell(c ? c->GetNumber() : "", 16);
  AddStringCell(c ? c->GetFirstName() : "", 16);
  AddStringCell(c ? c->GetLastName() : "", 16);
  AddStringCell(c ? c->GetDriverName(255) : "", 16);
  AddDWordCell(c ? static_cast<uint32_t>(c->GetCategory()) : 0, 16);
  AddDWordCell(c ? static_cast<uint32_t>(c->GetId()) : 0, 16);
  for (int i = 0; i < m_nFieldCount; ++i) AddStringCell(c ? c->GetAdditional(i) : "", 16);

  if (r) {
    // A lap without a time is nobody's best, however empty the best is.
    const int64_t nLapTime = lap.GetLapTime();
    uint8_t nL = 0;
    // Attribute 4 marks the best lap of the row that leads the best lap order, 3 a competitor's
    // own best, 0 any other lap. This is judged at fill time: a lap beaten later keeps its mark.
    if (HasTime(nLapTime) && nLapTime == r->GetAdjustedBestLapTime())
      nL = r->GetPosition(CResultTable::kOrderBestLap) == 1 ? 4 : 3;
    AddTimeCell(nLapTime, nL, kDefaultDecimals, nullptr, 0, 0);
    AddDoubleCell(lap.GetSpeed(), 16);
    AddIntegerCell(lap.GetLapNumber(), 16);
  } else {
    // A lap without a result row is shown as a flag: the speed and lap number cells get empty
    // texts so that their zeros do not show.
    AddTimeCell(0, 16, 0, "FLAG", 0, 0);
    AddDoubleCell(0.0, 16, "");
    AddIntegerCell(0, 16, "");
  }
  AddTimeCell(lap.GetElapsedTime(), 0, kDefaultDecimals, nullptr, 0, 0);
  const CBasePassing* pLast = r ? r->GetLastPassing() : nullptr;
  // At the line this is the lap's own passing time. In timeline mode it is the time of day of the
  // competitor's last passing, or kNoTime when there is none.
  AddTimeCell(m_bAtTheLine ? lap.GetPassingTime() : (pLast ? pLast->GetTimeOfDay() : kNoTime), 0, kDefaultDecimals,
              nullptr, 0, 0);
  // The first row has nothing to measure from, and a flag gets an empty gap. The flag's passing
  // time is stored all the same, so the next row's gap counts from the flag.
  if (m_previousPassingTime && r) {
    const int64_t nGap = TimeDiff(lap.GetPassingTime(), *m_previousPassingTime);
    char sz[64];
    std::string strText = FormatTime(sz, sizeof sz, nGap, true, 1, true, 0, 0);
    // Only the text changes for a pit lap; the cell's value remains the gap.
    if (lap.GetFlags() & CLapRow::kFlagPit) strText = CLanguages::GetInstance().Translate("lgLabel_Pit");
    AddTimeCell(nGap, 15, kDefaultDecimals, strText.c_str(), 0, 0);
  } else {
    AddTimeCell(0, 15, kDefaultDecimals, "", 0, 0);
  }
  AddStringCell(r ? TimelineNameOf(*r) : "", 0);
  AddCourseSectionCells(m_pLap, 16, 15);

  // Kept for the gap of the next row, which is worked out after this row has let go of its lap.
  // The course section cells above still need the lap, so it is released last.
  m_nPassingTime = lap.GetPassingTime();
  m_pLap = nullptr;
}
