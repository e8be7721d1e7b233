/*
 * Lists the laps of a run as rows of raw values. Generate lays down nine fixed columns, then one
 * per timeline and two per section, and remembers those counts. The listing takes its result rows
 * from ListingOrder and hands their laps to ListLap, which writes one row per lap with exactly
 * those cells. Rows are copies of the values, so they change only when a reload starts the listing
 * again, and they go when the view loses its run.
 */
#include "views/DebugLapView.h"

#include <string>

#include "foundation/BoundedFormat.h"
#include "foundation/Languages.h"
#include "model/BaseCompetitor.h"
#include "model/BaseSection.h"
#include "model/BaseTimeline.h"
#include "model/BaseTrack.h"
#include "results/LapRow.h"
#include "results/ResultRow.h"
#include "results/ResultTable.h"
#include "results/ResultTime.h"
#include "results/SectionResult.h"
#include "views/ViewColumns.h"

namespace {

// Track section list kept in section order.
constexpr int kDebugSectionList = 0;
constexpr uint8_t kAttributeBestLap = 3;

// Keys made of data names: looked up as they are, never as formats.
std::string Caption(const std::string& strKey) {
  std::string strText = CLanguages::GetInstance().TranslateUnformatted(strKey.c_str());
  return strText.size() > CDebugLapView::kMaxCaption ? std::string() : strText;
}

}  // namespace

CDebugLapView::CDebugLapView(CBaseModule* pModule, CViewData* pData) : CLapListView(pModule, pData) {}

CDebugLapView::~CDebugLapView() = default;

void CDebugLapView::Generate() {
  const bool bFound = GenerateBase();
  // The fixed columns are added even when the base finds nothing; the track's columns and the
  // listing depend on bFound.
  AddColumn(kCellDWord, "PassingID", 60, 1, true, false);
  AddColumn(kCellText, "No.", 40, 1, true, false);
  AddColumn(kCellInteger, "Lap", 40, 1, true, false);
  AddColumn(kCellInteger, "Lead", 40, 1, true, false);
  AddColumn(kCellTime, "Tx TOD", 80, 1, true, false);
  AddColumn(kCellTime, "Elap. Time", 80, 1, true, false);
  AddColumn(kCellTime, "Ph Time", 80, 1, true, false);
  AddColumn(kCellTime, "Laptime", 70, 1, true, false);
  AddColumn(kCellText, "ID", 60, 1, false, false);
  m_nTimelines = 0;
  m_nSections = 0;
  if (CBaseTrack* pTrack = bFound ? GetTrack() : nullptr) {
    for (CBaseTimeline* pTimeline : pTrack->GetTimelineList()) {
      const std::string strKey = pTimeline->GetDisplayName(true);
      AddColumn(kCellTime, strKey, 80, 1, false, false, Caption(strKey).c_str());
      ++m_nTimelines;
    }
    const CObjectVector<CBaseSection>& sections = pTrack->GetSectionList(kDebugSectionList);
    const std::string strTime = CLanguages::GetInstance().Translate("lgHeader_Tm");
    // All section times come before all speeds: sections S1 and S2 give S1 time, S2 time, S1
    // speed, S2 speed. Write fills its cells in the same order.
    for (CBaseSection* pSection : sections) {
      const std::string strKey = pSection->GetName() + " " + strTime;
      AddColumn(kCellTime, strKey, 80, 1, false, false, Caption(strKey).c_str());
    }
    for (CBaseSection* pSection : sections) {
      const std::string strKey = pSection->GetName();
      AddColumn(kCellDouble, strKey, 80, 1, false, false, Caption(strKey).c_str());
    }
    // With 2 timelines and 3 sections each row must have 9 + 2 + 3 + 3 = 17 cells.
    m_nSections = sections.GetCount();
  }
  // The framework sends the first rows after the definition; a loading table tells them once
  // its passings are in.
  if (bFound && m_pRun && !m_pRun->IsLoading()) StartListing();
}

const CResultTable::CRowVector* CDebugLapView::ListingOrder() {
  // Without a track there is no order to list by, just as Generate then adds no track columns.
  return GetTrack() ? m_pRun->GetSortedRows(m_nSortMethod) : nullptr;
}

void CDebugLapView::ListLap(const CResultRow& row, const CLapRow& lap) {
  // The open lap has no passing yet, hence no key of its own.
  if (lap.GetPassingId() < 0) return;
  auto* pRow = new CDebugLapViewRow(static_cast<uint32_t>(lap.GetPassingId()));
  pRow->Write(lap, row.GetCompetitor(), row.GetAdjustedBestLapTime(), m_nTimelines, m_nSections);
  AddListed(pRow);
}

void CDebugLapView::OnRows(int32_t nKind, CResultsSubject*, int64_t) {
  // A reload replaces the rows: the keys of the new set are those of the old one.
  if (m_pRun && nKind == kChangeAll) StartListing();
}

void CDebugLapView::OnSubjectRemoved(CResultsSubject* pSubject) {
  CBaseResultView::OnSubjectRemoved(pSubject);
  // m_pRun is looked at after the base class has handled the removal, so the rows go only if the
  // view no longer has its run.
  if (!m_pRun) DeleteAllRows();
}

void CDebugLapViewRow::Write(const CLapRow& lap, const CBaseCompetitor* pCompetitor, int64_t nAdjustedBestLap,
                             int nTimelines, int nSections) {
  Clear();
  m_nPosition = kNoPosition;
  m_nLabel = 0;
  AddDWordCell(static_cast<uint32_t>(lap.GetPassingId()));
  AddStringCell(pCompetitor ? pCompetitor->GetNumber() : std::string());
  AddIntegerCell(lap.GetLapNumber());
  AddIntegerCell(lap.GetLeaderLap());
  AddTimeCell(lap.GetPassingTime(), 0, kDefaultDecimals, nullptr, 0, 0);
  AddTimeCell(lap.GetElapsedTime(), 0, kDefaultDecimals, nullptr, 0, 0);
  AddTimeCell(lap.GetPhotocellTime(), 0, kDefaultDecimals, nullptr, 0, 0);
  // HasTime keeps two missing times from counting as equal, which would mark a lap without a time
  // as the best one.
  const bool bBest = HasTime(nAdjustedBestLap) && lap.GetLapTime() == nAdjustedBestLap;
  AddTimeCell(lap.GetLapTime(), bBest ? kAttributeBestLap : 0, kDefaultDecimals, nullptr, 0, 0);
  // The text needs 11 bytes with its end: id 26 gives 0x0000001A.
  char szId[16] = "";
  if (pCompetitor) FormatBounded(szId, sizeof szId, "0x%08X", static_cast<unsigned>(pCompetitor->GetId()));
  AddTextCell(szId);
  // The counts are those of the columns, not of the lap, so every row has the same number of
  // cells.
  for (int i = 0; i < nTimelines; ++i) AddTimeCell(lap.GetTimelinePassingTime(i), 0, kDefaultDecimals, nullptr, 0, 0);
  for (int i = 0; i < nSections; ++i) {
    const CSectionResult* pResult = lap.GetSectionResultAt(i);
    // A section without a result still gets its cell, no time here and 0.0 among the speeds;
    // leaving it out would shift the cells after it.
    AddTimeCell(pResult ? pResult->GetDuration() : kNoTime, 0, kDefaultDecimals, nullptr, 0, 0);
  }
  for (int i = 0; i < nSections; ++i) {
    const CSectionResult* pResult = lap.GetSectionResultAt(i);
    AddDoubleCell(pResult ? pResult->GetSpeed() : 0.0);
  }
}
