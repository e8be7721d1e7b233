/*
 * Ranks a run's competitors as of one lead lap or at a prime, and keeps that ranking up to date. A
 * notification goes through UpdateRows, which has each view row copy its lap from the result row,
 * then sorts the rows and numbers them. Numbering computes the gaps from neighbouring rows,
 * refills the cells and notes what changed in m_changes, which OnRows sends afterwards. Sorting,
 * gaps and cells all work on the copied laps, so a lap has to be taken before any of them runs.
 */
#include "views/LapResultViews.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "model/BaseCompetitor.h"
#include "results/LapRow.h"
#include "results/ResultRow.h"
#include "results/ResultSettings.h"
#include "results/ResultTable.h"
#include "results/ResultTime.h"
#include "views/ViewColumns.h"
#include "views/ViewData.h"

namespace {

constexpr uint8_t kAttributeGap = 15;
// A gap is either a time or a lap count in one int64: the laps sit from bit 48 up, so two laps are
// 2 << 48, and a non-negative value below 1 << 48 is a time.
constexpr int kLapShift = 48;
// Lap counts kept below the sign bit of a gap.
constexpr uint32_t kMaxGapLaps = 0x7FFF;

uint32_t LapsOf(int64_t nGap) { return static_cast<uint32_t>(static_cast<uint64_t>(nGap) >> kLapShift); }

// The sign is checked because a negative time has its upper bits set and would otherwise read as a
// huge lap count.
bool CountsLaps(int64_t nGap) { return HasTime(nGap) && nGap >= 0 && LapsOf(nGap) != 0; }

int64_t LapGap(uint32_t nLaps) { return static_cast<int64_t>(std::min(nLaps, kMaxGapLaps)) << kLapShift; }

// Competitors with these statuses sort behind all others, whatever their laps.
bool IsOutStatus(uint8_t nStatus) { return nStatus >= 3 && nStatus <= 5; }

// Whole numbers of the options, clamped to the field they go into.
int64_t Clamped(int64_t nValue, int64_t nLow, int64_t nHigh) { return std::max(nLow, std::min(nValue, nHigh)); }

}  // namespace

// --- the lap copy ----------------------------------------------------------------------------

SLapCopy::SLapCopy(const CLapRow& lap)
    : nLapNumber(lap.GetLapNumber()),
      nLapTime(lap.GetLapTime()),
      nElapsedTime(lap.GetElapsedTime()),
      nPassingTime(lap.GetPassingTime()),
      dSpeed(lap.GetSpeed()) {
  // The times keep their slot order, so a timeline index is also the index into this vector.
  timelineTimes.reserve(static_cast<size_t>(lap.GetTimelineSlotCount()));
  for (int i = 0; i < lap.GetTimelineSlotCount(); ++i) timelineTimes.push_back(lap.GetTimelinePassingTime(i));
}

// A negative index or one past the copied slots gives no time, so callers need not check the
// range.
int64_t SLapCopy::TimelineTime(int nIndex) const {
  return nIndex >= 0 && static_cast<size_t>(nIndex) < timelineTimes.size() ? timelineTimes[static_cast<size_t>(nIndex)]
                                                                           : kNoTime;
}

// --- the view --------------------------------------------------------------------------------

CResultOfLapView::CResultOfLapView(CBaseModule* pModule, CViewData* pData) : CBaseResultView(pModule, pData) {}

CResultOfLapView::~CResultOfLapView() = default;

void CResultOfLapView::Generate() {
  const bool bFound = GenerateBase();
  int64_t nValue = 0;
  // The clamp keeps the lead lap within 16 bits, as TakeLap narrows it to uint16_t: 70000 becomes
  // 65535 instead of wrapping to 4464.
  m_nLeadLap = m_Parameters.Get("LeadLap", nValue) ? static_cast<uint32_t>(Clamped(nValue, 0, 0xFFFF)) : 0;
  // Any negative index means none.
  m_nTimelineIndex = m_Parameters.Get("TimelineIndex", nValue) ? static_cast<int32_t>(Clamped(nValue, kNoIndex, INT32_MAX))
                                                               : kNoIndex;
  m_nPrimeIndex =
      m_Parameters.Get("PrimeIndex", nValue) ? static_cast<int32_t>(Clamped(nValue, kNoIndex, INT32_MAX)) : kNoIndex;
  // Without the option the prime's lap is found by its number. A value of 0 does that too, but
  // also takes the timelines from the following lap (see TakeLap).
  m_nPrimeTime = m_Parameters.Get("PrimeTime", nValue) ? nValue : kNoTime;

  AddColumnGroup("lgLabel_General_Columns");
  AddColumn(kCellDWord, "lgHeader_Pos", 45, 1, true, false);
  AddCompetitorColumns(true);
  m_nTruncation = GetResultTruncation();
  AddColumnGroup("lgLabel_Result_Columns");
  AddColumn(kCellTime, "lgHeader_LastTm", 85, 1, false, false);
  AddColumn(kCellDouble, "lgHeader_LastSpd", 80, 1, false, false);
  AddColumn(kCellInteger, "lgHeader_Laps", 50, 1, true, false);
  AddColumn(kCellTime, "lgHeader_TotalTm", 95, 1, true, false);
  // These columns must match the cells Fill adds in number and order: three with a prime, two gaps
  // without.
  if (HasPrime()) {
    AddColumn(kCellTime, "lgHeader_IntermediateTm", 95, 1, true, false);
    AddColumn(kCellTime, "lgcycleHeader_PrimeBonusTime", 95, 1, true, false);
    AddColumn(kCellDouble, "lgcycleHeader_PrimeBonusPoints", 50, 1, false, false);
  } else {
    AddColumn(kCellDiff, "lgHeader_Diff", 60, 1, true, false);
    AddColumn(kCellDiff, "lgHeader_Gap", 60, 1, true, false);
  }

  // The framework sends the first rows after the definition; a loading table tells them once
  // its passings are in.
  if (bFound && m_pRun && !m_pRun->IsLoading()) {
    UpdateRows(kChangeAll);
    // The rows just added were noted as changes; they are dropped here so that they are not sent a
    // second time.
    m_changes.Discard();
  }
}

// A complete set walks all result rows, any other kind only the changed ones. Both end by sorting
// and numbering the whole view, since one changed row can move others and alter their gaps.
// Sending is left to the caller.
void CResultOfLapView::UpdateRows(int32_t nKind) {
  if (!m_pRun) return;
  const CObjectMap<int32_t, CResultRow>& source = nKind == kChangeAll ? m_pRun->GetRows() : m_pRun->GetChangedRows();
  std::vector<uint32_t> kept;
  for (const auto& [nId, pResultRow] : source) {
    const uint32_t nKey = static_cast<uint32_t>(nId);
    auto* pRow = static_cast<CResultOfLapViewRow*>(FindRow(nKey));
    // A removed result row is freed after this notification: its view row leaves now, and an
    // invisible one leaves as it would never be refilled.
    if (nKind == kChangeRemoved || !IsRowVisible(*pResultRow)) {
      if (pRow) m_changes.Removed(pRow);
      continue;
    }
    if (pRow) {
      pRow->SetResultRow(pResultRow);
      // The lap is taken again on each change. With a prime the lap may no longer be found, and
      // the row then leaves the view.
      if (!pRow->TakeLap()) {
        m_changes.Removed(pRow);
        continue;
      }
    } else {
      pRow = new CResultOfLapViewRow(nKey, this, pResultRow);
      if (!pRow->TakeLap()) {
        // The view does not hold this row yet, so it is deleted here.
        delete pRow;
        continue;
      }
      AddRow(pRow);
      m_changes.Added(pRow);
    }
    if (nKind == kChangeAll) kept.push_back(nKey);
  }
  // View rows whose key was not met in the complete set are stale and leave. After a partial
  // change this would wrongly drop the untouched rows.
  if (nKind == kChangeAll) RemoveRowsNotKept(std::move(kept), m_changes);
  SortRows();
  NumberRows();
}

void CResultOfLapView::SortRows() {
  GetRows().StableSort([this](const CBaseViewRow* a, const CBaseViewRow* b) {
    return CompareRows(*static_cast<const CResultOfLapViewRow*>(a), *static_cast<const CResultOfLapViewRow*>(b));
  });
}

// Expects the rows sorted. The first pass sets positions and gaps, the second refills the cells
// that show them.
void CResultOfLapView::NumberRows() {
  std::vector<uint16_t> was;
  // The old positions are saved before they are overwritten. The order does not change in between,
  // so the index still matches in the last loop.
  for (CBaseViewRow* pRow : GetRows()) was.push_back(pRow->m_nPosition);
  CResultOfLapViewRow* pBefore = nullptr;
  uint16_t nPosition = 0;
  for (CBaseViewRow* pBase : GetRows()) {
    auto* pRow = static_cast<CResultOfLapViewRow*>(pBase);
    pRow->m_nPosition = ++nPosition;
    // Gaps are computed afresh each time: a row without a gap shows none, not an old one.
    if (!pBefore) {
      pRow->m_nGapToFirst = 0;
      pRow->m_nGapToPrevious = 0;
    } else {
      const int64_t g = GetGapToPrevious(*pBefore, *pRow);
      pRow->m_nGapToPrevious = g;
      // The gap to the first row is summed up row by row. Laps add to laps: 2 behind the first,
      // then 1 more, gives 3. A time gap adds to whatever the row before had, while a lap gap
      // discards a mere time before it. Once a row has no gap to the first, the rows after it have
      // none either.
      if (!HasTime(g) || !HasTime(pBefore->m_nGapToFirst))
        pRow->m_nGapToFirst = kNoTime;
      else if (!CountsLaps(g))
        pRow->m_nGapToFirst = TimeSum(g, pBefore->m_nGapToFirst);
      else
        pRow->m_nGapToFirst = LapGap(LapsOf(g) + (CountsLaps(pBefore->m_nGapToFirst) ? LapsOf(pBefore->m_nGapToFirst) : 0));
    }
    pBefore = pRow;
  }
  // Every row is filled; a row whose cells or place changed is sent as modified.
  std::vector<uint8_t> before;
  size_t nIndex = 0;
  for (CBaseViewRow* pRow : GetRows()) {
    const uint16_t nWas = was[nIndex++];
    // Fill clears the row's buffer, so its old bytes are copied for the comparison.
    before.assign(pRow->GetData(), pRow->GetData() + pRow->GetLength());
    const uint32_t nLabelWas = pRow->m_nLabel;
    pRow->Fill(m_pData);
    const bool bSame = before.size() == pRow->GetLength() && nLabelWas == pRow->m_nLabel && nWas == pRow->m_nPosition &&
                       (before.empty() || std::memcmp(before.data(), pRow->GetData(), before.size()) == 0);
    if (!bSame) m_changes.Modified(pRow);
  }
}

// Orders by out status, laps (without a prime), time at the timeline if one is chosen, elapsed
// time and start position. The key comes last, so that rows with equal results keep a fixed order.
bool CResultOfLapView::CompareRows(const CResultOfLapViewRow& a, const CResultOfLapViewRow& b) const {
  const CResultRow* pA = a.GetResultRow();
  const CResultRow* pB = b.GetResultRow();
  const CBaseCompetitor* cA = pA ? pA->GetCompetitor() : nullptr;
  const CBaseCompetitor* cB = pB ? pB->GetCompetitor() : nullptr;
  const uint8_t sA = cA ? cA->GetStatus() : 0;
  const uint8_t sB = cB ? cB->GetStatus() : 0;
  // A competitor with status 3 and 20 laps sorts behind one with status 0 and 5 laps; among the
  // out statuses the lower number goes first.
  if (IsOutStatus(sA) != IsOutStatus(sB)) return !IsOutStatus(sA);
  if (IsOutStatus(sA) && sA != sB) return sA < sB;
  if (!HasPrime() && a.GetLap().nLapNumber != b.GetLap().nLapNumber) return a.GetLap().nLapNumber > b.GetLap().nLapNumber;
  if (HasTimeline()) {
    const int64_t tA = a.GetLap().TimelineTime(m_nTimelineIndex);
    const int64_t tB = b.GetLap().TimelineTime(m_nTimelineIndex);
    if (tA != tB) return tA < tB;
  }
  if (a.GetLap().nElapsedTime != b.GetLap().nElapsedTime) return a.GetLap().nElapsedTime < b.GetLap().nElapsedTime;
  const uint16_t nStartA = cA ? cA->GetStartPosition() : 0;
  const uint16_t nStartB = cB ? cB->GetStartPosition() : 0;
  if (nStartA != nStartB) return nStartA < nStartB;
  return a.m_nKey < b.m_nKey;
}

// Gives laps when the row before has more of them, 12 against 10 making a gap of 2 laps, otherwise
// a time. If either elapsed time is missing there is no gap.
int64_t CResultOfLapView::GetGapToPrevious(const CResultOfLapViewRow& before, const CResultOfLapViewRow& row) const {
  const int64_t nBefore = before.GetLap().nElapsedTime;
  const int64_t nRow = row.GetLap().nElapsedTime;
  if (!HasTime(nBefore) || !HasTime(nRow)) return kNoTime;
  const uint8_t nTruncation = static_cast<uint8_t>(m_nTruncation);
  const uint16_t nLapsBefore = before.GetLap().nLapNumber;
  const uint16_t nLaps = row.GetLap().nLapNumber;
  if (nLapsBefore > nLaps) return LapGap(static_cast<uint32_t>(nLapsBefore - nLaps));
  // Equal laps, or a row ahead on laps that sorts behind (its status): a time alone.
  return TimeDiff(TruncateTime(nTruncation, nRow), TruncateTime(nTruncation, nBefore));
}

void CResultOfLapView::OnRows(int32_t nKind, CResultsSubject*, int64_t) {
  if (!m_pRun) return;
  UpdateRows(nKind);
  // A change of one kind can cause the others, as an added row pushes those below it down a place,
  // so all three kinds are sent.
  if (nKind == kChangeAll)
    m_changes.Send(kChangeAll);
  else
    m_changes.SendInOrder({kChangeRemoved, kChangeAdded, kChangeModified});
}

void CResultOfLapView::OnSubjectRemoved(CResultsSubject* pSubject) {
  CBaseResultView::OnSubjectRemoved(pSubject);
  // The view rows point at result rows of the run, so they go once the base class has let go of
  // it. The noted changes refer to those view rows and are dropped first.
  if (!m_pRun) {
    m_changes.Discard();
    DeleteAllRows();
  }
}

// --- the row ---------------------------------------------------------------------------------

CResultOfLapViewRow::CResultOfLapViewRow(uint32_t nKey, CResultOfLapView* pView, CResultRow* pResultRow)
    : CBaseResultViewRow(nKey, pView, pResultRow),
      m_pLapView(pView),
      m_nLeadLap(pView->m_nLeadLap),
      m_nFormat(static_cast<uint8_t>(GetResultFormat())),
      m_nTruncation(static_cast<uint8_t>(GetResultTruncation())) {}

// Copies the lap this row stands for and resets its gaps, which NumberRows sets again. False means
// there is nothing to show, and UpdateRows then removes or discards the row.
bool CResultOfLapViewRow::TakeLap() {
  m_bHasLap = false;
  m_lap = SLapCopy();
  m_nGapToFirst = 0;
  m_nGapToPrevious = 0;
  CResultRow* r = m_pResultRow;
  if (!r) return false;
  const CResultOfLapView& v = *m_pLapView;
  const uint16_t nLeadLap = static_cast<uint16_t>(m_nLeadLap);
  if (!v.HasPrime()) {
    // Never null: a row without laps gives an empty lap, and is still shown.
    m_lap = SLapCopy(*r->GetAtLeadLap(nLeadLap));
    m_bHasLap = true;
    return true;
  }
  const int64_t nPrimeTime = v.m_nPrimeTime;
  const bool bByLap = nPrimeTime == 0 || !HasTime(nPrimeTime);
  // A real prime time finds the lap by its passing at the timeline; otherwise the lap number
  // decides.
  const CLapRow* pLap = bByLap ? r->FindLapByNumber(nLeadLap) : r->FindLapByTimelineTime(nPrimeTime, v.m_nTimelineIndex);
  if (!pLap) return false;
  m_lap = SLapCopy(*pLap);
  // The upper bound keeps nLeadLap + 1 from wrapping round to lap 0.
  if (nPrimeTime == 0 && nLeadLap < 0xFFFF) {
    // The prime is taken at the timelines of the lap after the lead lap; the lap line stays.
    if (const CLapRow* pNext = r->FindLapByNumber(static_cast<uint16_t>(nLeadLap + 1))) {
      const SLapCopy next(*pNext);
      // With lead lap 5, slots from 1 on take the times of lap 6 and slot 0 keeps that of lap 5. A
      // slot lap 6 lacks becomes no time.
      for (size_t i = 1; i < m_lap.timelineTimes.size(); ++i) m_lap.timelineTimes[i] = next.TimelineTime(static_cast<int>(i));
    }
  }
  m_bHasLap = true;
  return true;
}

// Reads the position and gaps as they stand, so NumberRows must have set them for this row before.
void CResultOfLapViewRow::Fill(CViewData* pSource) {
  Clear();
  m_nLabel = 1;
  const CResultOfLapView& v = *m_pLapView;
  CResultTable* pTable = v.GetRun();
  const CBaseCompetitor* pCompetitor = m_pResultRow ? m_pResultRow->GetCompetitor() : nullptr;
  const uint8_t nDecimals = static_cast<uint8_t>(v.GetDecimals(CBaseResultView::kDiffGapDecimals));

  AddDWordCell(m_nPosition);
  AddCompetitorCells(pSource, pCompetitor, pTable ? static_cast<uint32_t>(pTable->GetId()) : 0, true, 255, 0, false, 0,
                     v.GetCompetitorFieldCount());
  AddPlainTimeCell(m_lap.nLapTime, m_nFormat, m_nTruncation);
  AddDoubleCell(m_lap.dSpeed);
  const bool bLeadLapShown = v.HasPrime() && !v.HasTimeline();
  AddIntegerCell(bLeadLapShown ? static_cast<int32_t>(m_nLeadLap) : static_cast<int32_t>(m_lap.nLapNumber));
  int64_t nTotal = m_lap.nElapsedTime;
  const int64_t nAtTimeline = v.HasTimeline() ? m_lap.TimelineTime(v.m_nTimelineIndex) : kNoTime;
  // Moves the total from the lap's passing to the timeline's: 100 s elapsed at a passing at 500 s,
  // with the timeline passed at 520 s, gives 120 s. A timeline passed at 480 s gives 80 s.
  if (HasTime(nAtTimeline)) nTotal = TimeDiff(TimeSum(nTotal, nAtTimeline), m_lap.nPassingTime);
  AddPlainTimeCell(nTotal, m_nFormat, m_nTruncation);
  if (v.HasPrime()) {
    AddPlainTimeCell(nAtTimeline, m_nFormat, m_nTruncation);
    AddPlainTimeCell(pCompetitor ? pCompetitor->GetBonusTime(v.m_nPrimeIndex) : kNoTime, m_nFormat, m_nTruncation);
    AddDoubleCell(pCompetitor ? pCompetitor->GetBonusPoints(v.m_nPrimeIndex) : 0.0);
    return;
  }
  // Mode 1 marks the first row. Mode 2 is for a row level on laps with the one before while both
  // are laps down, such as the second of two rows with 10 laps behind a leader with 12, or for a
  // gap to the previous row that truncates to zero.
  int nMode = 0;
  if (m_nPosition == 1)
    nMode = 1;
  else if ((CountsLaps(m_nGapToFirst) && !CountsLaps(m_nGapToPrevious)) ||
           (HasTime(m_nGapToPrevious) && TruncateTime(m_nTruncation, m_nGapToPrevious) == 0))
    nMode = 2;
  AddDiffCell(m_nGapToFirst, kAttributeGap, nDecimals, nullptr, m_nFormat, m_nTruncation, nMode);
  AddDiffCell(m_nGapToPrevious, kAttributeGap, nDecimals, nullptr, m_nFormat, m_nTruncation, m_nPosition == 1 ? 1 : 0);
}
