/*
 * Builds and keeps up to date a view with one row per category of a run, showing the run's course,
 * clocks, leader, best lap, flags, field and sections. Generate attaches the view to its subjects,
 * lays out the columns and, unless the run is still loading, makes the first rows. After that,
 * notices arrive through OnRows and the OnNotify overloads, which lead to UpdateRows or RefillAll;
 * both rebuild rows through Fill, record them in m_changes and then send. Columns and cells are
 * matched by position alone, so the column table in Generate and the Add calls in Fill must stay
 * in step.
 */
#include "views/RunInfoView.h"

#include <string>

#include "dataclient/Mirrors.h"
#include "foundation/BoundedFormat.h"
#include "foundation/Languages.h"
#include "foundation/TimeText.h"
#include "model/BaseCategory.h"
#include "model/BaseCategoryContainer.h"
#include "model/BaseCompetitor.h"
#include "model/BaseCompetitorContainer.h"
#include "model/BaseEvent.h"
#include "model/BaseSection.h"
#include "model/BaseTrack.h"
#include "results/LapRow.h"
#include "results/ResultRow.h"
#include "results/ResultSettings.h"
#include "results/ResultTable.h"
#include "results/ResultTime.h"
#include "results/SectionResult.h"
#include "views/ViewColumns.h"
#include "views/ViewData.h"

namespace {

// Tested against the run's flags for the staggered column, which shows a translated yes or no.
constexpr uint16_t kRunStaggered = 0x0040;
constexpr uint8_t kTrackMiles = 0x02;
constexpr int kFlagStates = CResultTable::kFlagStates;

// The competitor's number and name for display, "%s - %s" of at most 511 characters.
std::string NumberAndName(const CBaseCompetitor* pCompetitor) {
  // A missing competitor gives empty text rather than a lone " - ".
  if (!pCompetitor) return std::string();
  char sz[512];
  FormatBounded(sz, sizeof sz, "%s - %s", pCompetitor->GetNumber().c_str(), pCompetitor->GetDriverName(255).c_str());
  return sz;
}

// A missing vector gives null, as happens when the run has no rows for the group or order asked
// for.
CResultRow* FirstOf(CResultTable::CRowVector* pRows) { return pRows ? pRows->ElementAt(0) : nullptr; }

}  // namespace

// Undoes the five attachments made in Generate, so that no subject keeps a pointer to a view that
// is gone. An observer base added to the class needs its line here too.
CRunInfoView::~CRunInfoView() {
  CTracksObserver::LeaveAll(this);
  CEventsObserver::LeaveAll(this);
  CRunsObserver::LeaveAll(this);
  CTimerObserver::LeaveAll(this);
  CCategoriesObserver::LeaveAll(this);
}

void CRunInfoView::Generate() {
  // When the base cannot generate, nothing is attached and no column is made. The lines below use
  // m_pRun and m_pData without a test and rely on this exit.
  if (!GenerateBase()) return;
  CTracksObserver::Attach(m_pData->GetTracksSubject());
  CEventsObserver::Attach(m_pData->GetEventsSubject());
  CRunsObserver::Attach(m_pData->GetRunsSubject());
  CTimerObserver::Attach(m_pData->GetTimerSubject());
  CCategoriesObserver::Attach(m_pRun);
  // Starting from 0 lets the first timer notice after a Generate refill the rows, since the
  // clock's second will differ from it.
  m_nLastSecond = 0;
  int32_t nDutch = 0;
  m_bUseDutchLocale = m_Parameters.Get("UseDutchLocale", nDutch) && nDutch != 0;

  struct SColumn {
    int nType;
    const char* pszKey;
    int nWidth;
    uint8_t nOption;
  };
  // The order here is the order in which Fill adds its cells: 49 fixed columns, then a pair per
  // watched section, then the best possible lap. A column put in, moved or dropped here needs the
  // same change in Fill, or the cells after it land under the wrong header.
  static const SColumn kColumns[] = {
      {kCellText, "lgcycleHeader_Course", 150, 0},     {kCellDouble, "lgHeader_Length", 150, 0},
      {kCellInteger, "lgHeader_UseMiles", 150, 0},     {kCellText, "lgHeader_ParentEvent", 150, 0},
      {kCellText, "lgHeader_Event", 150, 0},           {kCellText, "lgHeader_Run", 150, 0},
      {kCellText, "lgHeader_RunType", 150, 0},         {kCellDWord, "lgHeader_RunID", 150, 0},
      {kCellText, "lgcycleHeader_Category", 150, 0},   {kCellDateTime, "lgHeader_DateTime", 100, 1},
      {kCellInteger, "lgHeader_IsRunning", 100, 1},    {kCellRunningTime, "lgHeader_TimeOfDay", 150, 1},
      {kCellRunningTime, "lgHeader_ElapsedTime", 150, 1}, {kCellDWord, "lgHeader_LeadChangeCount", 150, 0},
      {kCellDWord, "lgHeader_LeaderID", 150, 0},       {kCellText, "lgHeader_LeaderNo", 150, 0},
      {kCellText, "lgHeader_Leader", 150, 0},          {kCellInteger, "lgHeader_LeaderStartLap", 150, 0},
      {kCellTime, "lgHeader_LeaderStartTime", 150, 0}, {kCellInteger, "lgHeader_Laps", 80, 1},
      {kCellDouble, "lgHeader_AvgSpeed", 80, 1},       {kCellDouble, "lgHeader_RaceDistance", 80, 1},
      {kCellDiff, "lgLabel_Margin_of_Victory", 80, 1}, {kCellInteger, "lgHeader_LapsToGo", 50, 1},
      {kCellInteger, "lgHeader_TotalLaps", 50, 1},     {kCellRunningTime, "lgHeader_TimeToGo", 80, 1},
      {kCellTime, "lgHeader_Best_Laptime", 80, 1},     {kCellDouble, "lgHeader_BestSpd", 50, 1},
      {kCellText, "lgHeader_BestLapBy", 150, 0},       {kCellInteger, "lgHeader_In_Lap", 50, 1},
      {kCellDWord, "lgHeader_Flag", 150, 0},           {kCellDWord, "lgHeader_FlagSpecial", 150, 0},
      {kCellInteger, "lgHeader_FlagLap", 150, 0},      {kCellTime, "lgHeader_FlagTime", 150, 0},
      {kCellTime, "lgHeader_StartTime", 80, 1},        {kCellTime, "lgHeader_GreenTime", 80, 1},
      {kCellTime, "lgHeader_YellowTime", 80, 1},       {kCellTime, "lgHeader_RedTime", 80, 1},
      {kCellInteger, "lgHeader_GreenLaps", 80, 1},     {kCellInteger, "lgHeader_YellowLaps", 80, 1},
      {kCellInteger, "lgHeader_YellowCount", 80, 1},   {kCellInteger, "lgHeader_FlagCount", 80, 1},
      {kCellInteger, "lgLabel_No_Competitors", 150, 1}, {kCellText, "lgHeader_Staggered", 150, 0},
      {kCellText, "lgHeader_NotQualifiedDescription", 150, 0}, {kCellTime, "lgHeader_NotQualifiedTime", 150, 0},
      {kCellInteger, "lgHeader_OnTrack", 60, 1},       {kCellInteger, "lgHeader_InPits", 60, 1},
      {kCellInteger, "lgHeader_Stopped", 60, 1},
  };
  for (const SColumn& c : kColumns) AddColumn(c.nType, c.pszKey, c.nWidth, c.nOption, false, false);
  m_nSectionColumns = 0;
  // Without a track the count stays 0 and the view has no section columns.
  if (CBaseTrack* pTrack = GetTrack()) {
    for (CBaseSection* pSection : pTrack->GetSectionList(CTrack::kWatchedList)) {
      // Counted up before the keys are formatted, so keys start at 1: the first watched section
      // gets lgHeader_Section1BestTLA and lgHeader_Section1BestTime. Both columns carry the
      // section's name as caption.
      ++m_nSectionColumns;
      char szKey[64];
      char szCaption[128];
      FormatBounded(szCaption, sizeof szCaption, "%s", pSection->GetName().c_str());
      FormatBounded(szKey, sizeof szKey, "lgHeader_Section%dBestTLA", m_nSectionColumns);
      AddColumn(kCellText, szKey, 150, 0, false, false, szCaption);
      FormatBounded(szKey, sizeof szKey, "lgHeader_Section%dBestTime", m_nSectionColumns);
      AddColumn(kCellTime, szKey, 150, 0, false, false, szCaption);
    }
  }
  AddColumn(kCellTime, "lgHeader_BestPossibleLaptime", 150, 0, false, false);
  // While the run is loading only the columns exist; rows are then made by a later notice that
  // reaches UpdateRows. The columns must be complete first, because new rows take
  // m_nSectionColumns from here.
  if (!m_pRun->IsLoading()) UpdateRows(0);
}

// Adds rows for categories that have none yet, then decides whether a refill is worth its cost.
// New rows are still empty until RefillRows fills them further down, so a path that added a row
// must not return early.
void CRunInfoView::UpdateRows(int nKind) {
  if (!m_pRun) return;
  bool bAdded = false;
  if (CBaseCategoryContainer* pCategories = m_pRun->GetCategoryContainer()) {
    for (const auto& entry : pCategories->GetCategories()) {
      // The category id serves as row key; Fill casts the key back to a signed id to look the
      // category up.
      const uint32_t nKey = static_cast<uint32_t>(entry.second->GetId());
      if (FindRow(nKey)) continue;
      // The row gets the number of section pairs fixed at Generate, so its cells keep matching the
      // columns if the track's section list changes later.
      auto* pRow = new CRunInfoViewRow(nKey, this, m_nSectionColumns, m_bUseDutchLocale);
      AddRow(pRow);
      m_changes.Added(pRow);
      bAdded = true;
    }
  }
  // A change to a row that leads neither order is dropped here without a refill. Both orders are
  // those of the whole run, not of a category, and rows are compared by pointer. A full update or
  // a new row skips the test.
  if (nKind != kChangeAll && !bAdded) {
    CResultRow* pLeader = FirstOf(m_pRun->GetSortedRows(CResultTable::kOrderResult));
    CResultRow* pBestLap = FirstOf(m_pRun->GetSortedRows(CResultTable::kOrderBestLap));
    bool bLeaderChanged = false;
    for (const auto& entry : m_pRun->GetChangedRows()) {
      if (entry.second == pLeader || entry.second == pBestLap) {
        bLeaderChanged = true;
        break;
      }
    }
    if (!bLeaderChanged) return;
  }
  RefillRows();
  // Whatever changed besides new rows goes as modified, so a row is sent once per message.
  if (nKind == kChangeAll)
    m_changes.Send(kChangeAll);
  else
    m_changes.SendInOrder({kChangeAdded, kChangeModified});
}

// Fills and records but does not send: UpdateRows and RefillAll each choose the kind under which
// the rows go out.
void CRunInfoView::RefillRows() {
  for (CBaseViewRow* pRow : m_Rows) {
    pRow->Fill(m_pData);
    m_changes.Modified(pRow);
  }
}

void CRunInfoView::RefillAll() {
  if (!m_pRun) return;
  RefillRows();
  m_changes.Send(kChangeModified);
}

// Rows here stand for categories, not competitors, so a result row that is removed takes no row
// out of this view and triggers no refill.
void CRunInfoView::OnRows(int32_t nKind, CResultsSubject*, int64_t) {
  if (nKind != kChangeRemoved) UpdateRows(nKind);
}

void CRunInfoView::OnNotify(int32_t nKind, CCategoriesSubject*, int64_t) {
  if (!m_pRun) return;
  if (nKind != kChangeRemoved) {
    UpdateRows(nKind);
    return;
  }
  // The removed categories come from the container's own list of removals, and one that never had
  // a row is passed over.
  if (CBaseCategoryContainer* pCategories = m_pRun->GetCategoryContainer()) {
    for (CBaseCategory* pCategory : pCategories->GetRemoved())
      if (CBaseViewRow* pRow = FindRow(static_cast<uint32_t>(pCategory->GetId()))) m_changes.Removed(pRow);
  }
  m_changes.Send(kChangeRemoved);
}

void CRunInfoView::OnNotify(int32_t, CBaseTrack*, int64_t) { RefillAll(); }

void CRunInfoView::OnNotify(int32_t, CBaseEvent* pEvent, int64_t) {
  // Events are matched by id, so a notice about an event other than the run's own refills nothing.
  if (m_pRun && pEvent && pEvent->GetId() == m_pRun->GetEventId()) RefillAll();
}

void CRunInfoView::OnNotify(int32_t, CBaseRun* pRun, int64_t) {
  if (m_pRun && pRun == m_pRun) RefillAll();
}

void CRunInfoView::OnNotify(CTimerSubject*) {
  // Whole-number division cuts the clock to seconds: notices at 12.3 s and 12.9 s both give 12 and
  // only the first refills, while 13.0 s gives 13 and refills again.
  const int64_t nSecond = GetNow() / kOneSecond;
  if (nSecond == m_nLastSecond) return;
  m_nLastSecond = nSecond;
  RefillAll();
}

const char* CRunInfoViewRow::RunTypeLetter(uint8_t nType) {
  static const char* const kLetters[] = {"P", "Q", "R", "T", "H"};
  // The bound 5 is the number of letters in the table and has to change with it.
  return nType < 5 ? kLetters[nType] : "";
}

// Rebuilds the cells from scratch, one Add call per column and in column order. Each if/else pair
// below must therefore add the same number and kind of cells in both branches.
void CRunInfoViewRow::Fill(CViewData* pData) {
  Clear();
  CResultTable* pRun = m_pView->GetRun();
  // Once the view has forgotten its run, the row stays cleared, without cells.
  if (!pRun) return;
  const int32_t nCategoryId = static_cast<int32_t>(m_nKey);
  CBaseCategoryContainer* pCategories = pRun->GetCategoryContainer();
  CBaseCategory* pCategory = pCategories ? pCategories->Find(nCategoryId) : nullptr;
  const uint8_t nFormat = static_cast<uint8_t>(GetResultFormat());
  const uint8_t nTruncation = static_cast<uint8_t>(GetResultTruncation());
  const int64_t nNow = GetNow();
  CBaseTrack* pTrack = pRun->GetTrack();
  CBaseEvent* pEvent = pData->FindEvent(static_cast<uint32_t>(pRun->GetEventId()));
  CBaseEvent* pRoot = pData->FindRootEvent(pEvent);
  // With no track the length is 0, which also makes the leader's distance and average speed 0.
  const double dLength = pTrack ? pTrack->GetLength() : 0.0;

  AddStringCell(pTrack ? pTrack->GetName() : std::string());
  AddDoubleCell(dLength);
  AddIntegerCell(pTrack && (pTrack->GetFlags() & kTrackMiles) ? 1 : 0);
  AddStringCell(pRoot ? pRoot->GetName() : std::string(" - "));
  AddStringCell(pEvent ? pEvent->GetName() : std::string());
  AddStringCell(pRun->GetName());
  AddTextCell(RunTypeLetter(pRun->GetType()));
  AddDWordCell(static_cast<uint32_t>(pRun->GetId()));
  AddStringCell(pCategory ? pCategory->GetName() : std::string());
  AddDateTimeCell(pRun->GetDateTime());
  AddIntegerCell((pRun->GetFlags() & CResultTable::kRunRunning) ? 1 : 0);
  AddRunningTimeCell(nNow, nNow, 1, 0, 0);
  int64_t nReference = kNoTime;
  // The elapsed time is kept because the remaining time below is worked out from it. nReference is
  // handed over to be filled in, and keeps kNoTime if the call leaves it alone.
  const int64_t nElapsed = pRun->GetElapsedTime(&nReference, nCategoryId);
  AddRunningTimeCell(nElapsed, nReference, 1, 0, 0);
  const CObjectVector<CNewLeader>& leaderChanges = pRun->GetLeaderChanges();
  AddDWordCell(static_cast<uint32_t>(leaderChanges.GetCount()));

  CResultTable::CRowVector* pCategoryRows = pRun->GetGroupRows(nCategoryId, CResultTable::kOrderCategoryResult);
  CResultRow* pLeader = FirstOf(pCategoryRows);
  if (pLeader) {
    const CBaseCompetitor* pCompetitor = pLeader->GetCompetitor();
    // The last leader change is read from the run's list, which is fetched without a category,
    // while the leader itself comes from this category's rows. The result is tested for null
    // before use.
    const CNewLeader* pLast = leaderChanges.ElementAt(leaderChanges.GetCount() - 1);
    AddDWordCell(static_cast<uint32_t>(pLeader->GetCompetitorId()));
    AddStringCell(pCompetitor ? pCompetitor->GetNumber() : std::string());
    AddStringCell(NumberAndName(pCompetitor));
    AddIntegerCell(pLast ? static_cast<int32_t>(pLast->nLapCount) : 0);
    AddTimeCell(pLast ? pLast->nTotalTime : kNoTime, 0, nFormat, nTruncation);
    const uint32_t nLaps = pLeader->GetLapCount();
    AddIntegerCell(static_cast<int32_t>(nLaps));
    const double dDistance = dLength * nLaps;
    // In double: in whole numbers the hours of a race shorter than one are 0.
    const int64_t nTotal = pLeader->GetTotalTime();
    // Distance per hour: 10 laps of 4.5 make 45, and 45 in half an hour gives 45 * 1 h / 0.5 h =
    // 90. A missing or zero total gives 0.0 and avoids a division by zero.
    const double dSpeed =
        HasTime(nTotal) && nTotal != 0 ? dDistance * static_cast<double>(kOneHour) / static_cast<double>(nTotal) : 0.0;
    AddDoubleCell(dSpeed);
    AddDoubleCell(dDistance);
  } else {
    // Eight placeholder cells, matching the eight of the branch above, so the margin that follows
    // stays in its column.
    AddDWordCell(0);
    AddTextCell("");
    AddTextCell("");
    AddIntegerCell(0);
    AddTimeCell(kNoTime, 0, nFormat, nTruncation);
    AddIntegerCell(0);
    AddDoubleCell(0.0);
    AddDoubleCell(0.0);
  }
  CResultRow* pSecond = pCategoryRows ? pCategoryRows->ElementAt(1) : nullptr;
  // The runner-up's gap within the category: another category's leader decides nothing here.
  AddPlainDiffCell(pSecond ? pSecond->GetGapToFirst(CResultTable::kOrderCategoryResult) : kNoTime, nFormat, nTruncation);
  const int nLapsToGo = pRun->GetCategoryLapOffset(pCategory);
  // An offset of -1 is shown as empty text; for other values no text is passed.
  AddIntegerCell(nLapsToGo, 0, nLapsToGo == -1 ? "" : nullptr);
  const uint16_t nDistance = pRun->GetRaceDistance(nCategoryId);
  AddIntegerCell(nDistance == CBaseCategory::kNoDistance ? 0 : nDistance);
  const int64_t nRemaining = pRun->GetRemainingTime(pCategory, nElapsed, &nReference);
  AddRunningTimeCell(nRemaining, nReference, 0, 0, 0);

  CResultRow* pBest = FirstOf(pRun->GetGroupRows(nCategoryId, CResultTable::kOrderCategoryBestLap));
  // A first row without a best lap time counts as no best lap, and the four cells are then
  // placeholders.
  if (pBest && HasTime(pBest->GetBestLapTime())) {
    AddTimeCell(pBest->GetBestLapTime(), 0, nFormat, nTruncation);
    AddDoubleCell(pBest->GetBestLapSpeed());
    AddStringCell(NumberAndName(pBest->GetCompetitor()));
    AddIntegerCell(static_cast<int32_t>(pBest->GetBestLapNumber()));
  } else {
    AddTimeCell(kNoTime, 0, nFormat, nTruncation);
    AddDoubleCell(0.0);
    AddTextCell("");
    AddIntegerCell(0);
  }

  const CLapRow* pFlag = pRun->FindCategoryFlagLap(nCategoryId);
  // Two three-bit numbers packed in the lap's flags: bits 16 to 18 here, bits 19 to 21 in the next
  // cell. Flags of 0x000A0000 give 2 here and 1 there.
  AddIntegerCell(pFlag ? static_cast<int32_t>(pFlag->GetFlags() >> 16 & 7) : 0);
  AddIntegerCell(pFlag ? static_cast<int32_t>(pFlag->GetFlags() >> 19 & 7) : 0);
  AddIntegerCell(pFlag ? pFlag->GetLapNumber() : 0);
  AddTimeCell(pFlag ? pFlag->GetElapsedTime() : kNoTime, 0, nFormat, nTruncation);
  AddTimeCell(kNoTime, 0, 0, nullptr, nFormat, nTruncation);
  // States 1, 2 and 4 fill the green, yellow and red time columns, in that order.
  for (int nState : {1, 2, 4}) AddTimeCell(pRun->GetFlagDuration(nState), 0, 0, nullptr, nFormat, nTruncation);
  AddIntegerCell(static_cast<int32_t>(pRun->GetFlagCount(1)));
  AddIntegerCell(static_cast<int32_t>(pRun->GetFlagCount(2)));
  AddIntegerCell(static_cast<int32_t>(pRun->GetFlagLaps(2)));
  uint32_t nFlagLaps = 0;
  // Sums the laps over all flag states, including state 0.
  for (int nState = 0; nState < kFlagStates; ++nState) nFlagLaps += pRun->GetFlagLaps(nState);
  AddIntegerCell(static_cast<int32_t>(nFlagLaps));
  CBaseCompetitorContainer* pCompetitors = pRun->GetCompetitorContainer();
  AddIntegerCell(pCompetitors ? pCompetitors->GetCompetitors().GetCount() : 0);
  AddStringCell(CLanguages::GetInstance().Translate((pRun->GetFlags() & kRunStaggered) ? "lgLabel_Yes" : "lgLabel_No"));
  AddStringCell(pRun->GetQualificationText(nCategoryId));
  AddTimeCell(pRun->GetClassificationLimit(), 0, nFormat, nTruncation);

  int32_t nOnTrack = 0, nInPits = 0, nStopped = 0;
  // Goes over the rows of the whole run, so the three counts are the same in each category's row.
  // A competitor is counted once, and the final state is tested first: a row that is both final
  // and overdue counts as in the pits. Hidden competitors and rows without one are left out.
  for (const auto& entry : pRun->GetRows()) {
    const CResultRow* pRow = entry.second;
    const CBaseCompetitor* pCompetitor = pRow->GetCompetitor();
    if (!pCompetitor || pCompetitor->IsHidden()) continue;
    if (pRow->HasFinalState(false))
      ++nInPits;
    else if (pRow->IsOverdue())
      ++nStopped;
    else
      ++nOnTrack;
  }
  AddIntegerCell(nOnTrack);
  AddIntegerCell(nInPits);
  AddIntegerCell(nStopped);

  // The sum starts at 0, which counts as a time, and turns to kNoTime for good at the first
  // section without one. Bests of 20, 25 and 30 s give 75 s; if the second is missing, the total
  // is no time at all.
  int64_t nBestPossible = 0;
  CObjectVector<CBaseSection>* pWatched = pTrack ? &pTrack->GetSectionList(CTrack::kWatchedList) : nullptr;
  // Runs to the number of column pairs, not to the length of the track's present list, so a
  // shorter list still yields a text and a time cell per pair.
  for (int i = 0; i < m_nSectionPairs; ++i) {
    const CBaseSection* pSection = pWatched ? pWatched->ElementAt(i) : nullptr;
    // The best is looked up by the section's own order, which need not equal its index i among the
    // watched sections.
    const CSectionResult* pBestSection = pSection ? pRun->GetSectionBestAt(pSection->GetOrder()) : nullptr;
    const CBaseCompetitor* pCompetitor =
        pBestSection && pCompetitors ? pCompetitors->Find(pBestSection->GetCompetitorId()) : nullptr;
    AddStringCell(pCompetitor ? pCompetitor->GetAdditional(1) : std::string());
    const int64_t nDuration = pBestSection ? pBestSection->GetDuration() : kNoTime;
    AddTimeCell(nDuration, 0, nFormat, nTruncation);
    nBestPossible = HasTime(nBestPossible) && HasTime(nDuration) ? nBestPossible + nDuration : kNoTime;
  }
  AddTimeCell(nBestPossible, 0, nFormat, nTruncation);
}
