#include "views/ResultView.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "dataclient/Data.h"
#include "foundation/DebugPrint.h"
#include "foundation/Languages.h"
#include "foundation/TimeText.h"
#include "model/BaseCategory.h"
#include "model/BaseCompetitor.h"
#include "model/BasePassing.h"
#include "model/BaseTimeline.h"
#include "model/BaseTrack.h"
#include "results/LapRow.h"
#include "results/ResultRow.h"
#include "results/ResultSettings.h"
#include "results/ResultTable.h"
#include "results/ResultTime.h"
#include "views/ViewColumns.h"
#include "views/ViewData.h"

namespace {

std::string Tr(const char* pszKey) { return CLanguages::GetInstance().Translate(pszKey); }

bool GapCountsLaps(int64_t nGap) { return nGap != kNoTime && nGap >= 0 && (static_cast<uint64_t>(nGap) >> 48) != 0; }

}  // namespace

CResultView::CResultView(CBaseModule* pModule, CViewData* pData) : CBaseResultView(pModule, pData) {}

CResultView::~CResultView() = default;

void CResultView::Generate() {
  const bool bFound = GenerateBase();
  m_bByCategory = (m_nSortMethod == kSortCategoryResult || m_nSortMethod == kSortCategoryBestLap) &&
                  m_nCategoryFilter == kNoCategoryFilter;
  m_bDriverColumns = false;
  if (CData* pClient = m_pData->GetDataClient()) {
    const std::string strDriver = pClient->GetSettingText("DriverID");
    m_bDriverColumns = pClient->GetSettings().IsSet("DriverID") && strDriver != "(NULL)";
  }
  int64_t nShowDNF = 1;
  if (m_Parameters.Get("ShowDNF", nShowDNF)) m_nShowDNF = static_cast<int32_t>(nShowDNF);

  AddColumnGroup("lgLabel_General_Columns");
  AddColumn(kCellDWord, "lgHeader_Pos", 45, 1, true, false);
  AddColumn(kCellDWord, "lgcycleHeader_PosInCategory", 45, 1, false, false);
  AddColumn(kCellDWord, "lgHeader_Marker", 30, 1, false, false);
  AddCompetitorColumns(true);
  AddLaptimeColumns();
  AddColumnGroup("lgLabel_Lap_Columns");
  AddColumn(kCellTime, "lgHeader_LastTm", 85, 1, true, false);
  AddColumn(kCellDouble, "lgHeader_LastSpd", 80, 1, false, false);
  AddColumn(kCellInteger, "lgHeader_Laps", 40, 1, true, false);
  AddColumn(kCellTime, "lgHeader_2ndLastTm", 85, 1, false, false);
  AddColumn(kCellTime, "lgHeader_3thLastTm", 85, 1, false, false);
  AddColumn(kCellTime, "lgHeader_AvgTm", 80, 0, false, false);
  AddColumn(kCellTime, "lgHeader_Pace", 80, 1, false, false);
  AddColumnGroup("lgLabel_Result_Columns");
  AddColumn(kCellTime, "lgHeader_TotalTm", 75, 1, true, false);
  AddColumn(kCellDiff, "lgcycleHeader_BunchTm", 75, 1, true, false);
  AddColumn(kCellDiff, "lgcycleHeader_BunchGap", 60, 1, true, false);
  AddColumn(kCellDiff, "lgcycleHeader_BunchDiff", 60, 1, true, false);
  AddColumn(kCellDouble, "lgHeader_TotalDistance", 75, 1, false, false);
  AddColumn(kCellDouble, "lgHeader_AvgSpeed", 100, 1, false, false);
  AddColumn(kCellDiff, "lgHeader_Diff", 60, 1, true, false);
  AddColumn(kCellDiff, "lgHeader_Gap", 60, 1, true, false);
  AddColumn(kCellText, "lgcycleHeader_PosDowntime", 150, 1, false, false);
  AddColumn(kCellDiff, "lgHeader_LastTmDiff", 60, 1, false, false);
  AddColumn(kCellTime, "lgHeader_TimeOfDay", 75, 1, false, false);
  AddColumn(kCellText, "lgHeader_LastPassingTimeline", 60, 0, false, false);
  AddColumn(kCellTime, "lgHeader_LastPassingTime", 60, 0, false, false);
  AddColumn(kCellTime, "lgcycleHeader_LastSFPassingTime", 85, 0, false, false);
  AddColumn(kCellDiff, "lgHeader_GapBehind", 60, 1, false, false);
  AddColumn(kCellDiff, "lgHeader_PersBestDiff", 60, 1, false, false);
  AddColumn(kCellRunningTime, "lgcycleHeader_TimeToStart", 60, 1, false, false);
  AddColumn(kCellDWord, "lgHeader_RMFlags", 150, 0, false, false);
  AddColumn(kCellDWord, "lgHeader_LapsLed", 30, 1, false, false);
  AddColumn(kCellDWord, "lgHeader_HasPassings", 60, 0, false, false);
  AddColumn(kCellDWord, "lgHeader_HasManuals", 60, 0, false, false);
  AddColumn(kCellDWord, "lgHeader_HasPenalties", 60, 0, false, false);
  AddColumn(kCellDWord, "lgHeader_IsFinished", 60, 0, false, false);
  AddSectionColumns();
  AddBestSectionColumns();
  if (m_bDriverColumns) AddDriverColumns();
  AddColumn(kCellTime, "lgHeader_Finish_Correction", 60, 1, false, false);

  // A table nobody observed yet tells its rows once the view attaches (kind 0); one that is
  // loading tells them after its passings are in.
  if (bFound && m_pRun && !m_pRun->IsLoading()) {
    UpdateRows(kChangeAll);
    m_changes.Discard();
  }
}

void CResultView::UpdateRows(int32_t nKind) {
  if (!m_pRun) return;
  const CObjectMap<int32_t, CResultRow>& source = nKind == kChangeAll ? m_pRun->GetRows() : m_pRun->GetChangedRows();
  // The table names rows that may not have changed (all those behind a rider who completed a
  // lap): only the rows whose label, position or cells changed are sent.
  const bool bCompare = nKind != kChangeAll;
  if (bCompare) m_changes.BeginRefill();
  std::vector<uint32_t> kept;
  for (const auto& [nId, pResultRow] : source) {
    const uint32_t nKey = static_cast<uint32_t>(nId);
    auto* pRow = static_cast<CResultViewRow*>(FindRow(nKey));
    const bool bVisible = IsRowVisible(*pResultRow);
    if (nKind == kChangeRemoved || !bVisible) {
      // A removed row leaves; an invisible one leaves on a modification and, as the whole
      // set is reconciled, on a reload too (a console replaces its rows by that set).
      if (pRow && nKind != kChangeAdded) m_changes.Removed(pRow);
      continue;
    }
    if (pRow) {
      if (bCompare) m_changes.Refilling(pRow);
      pRow->SetResultRow(pResultRow);
      pRow->Fill(m_pData);
    } else {
      pRow = new CResultViewRow(nKey, m_nShowDNF, m_bDriverColumns, m_nSortMethod, this, pResultRow);
      pRow->Fill(m_pData);
      AddRow(pRow);
      m_changes.Added(pRow);
    }
    if (nKind == kChangeAll) kept.push_back(nKey);
  }
  if (nKind == kChangeAll) RemoveRowsNotKept(std::move(kept), m_changes);
  SortRows();
  UpdateClassificationLabel();
  UpdateCategoryGroups();
  if (bCompare) m_changes.EndRefill();
}

void CResultView::SortRows() {
  GetRows().StableSort([](const CBaseViewRow* a, const CBaseViewRow* b) {
    return a->m_nPosition != b->m_nPosition ? a->m_nPosition < b->m_nPosition : a->m_nKey < b->m_nKey;
  });
}

void CResultView::UpdateClassificationLabel() {
  for (CBaseViewRow* pRow : GetRows()) {
    const CResultRow* pResultRow = static_cast<CResultViewRow*>(pRow)->GetResultRow();
    pRow->m_nLabel = pResultRow && pResultRow->IsClassified() ? 1 : 0;
  }
  // A view of one category reads that category's rule.
  m_strClassificationLabel =
      ClassificationLabelOf(m_nCategoryFilter == kNoCategoryFilter ? -1 : static_cast<int32_t>(m_nCategoryFilter));
  ClearLabels();
  if (!m_strClassificationLabel.empty()) SetLabel(0, m_strClassificationLabel);
}

std::string CResultView::ClassificationLabelOf(int32_t nCategoryId) const {
  if (!m_pRun) return std::string();
  const std::string& strClass = m_pRun->GetClassificationText();
  const std::string strQual = nCategoryId == -1 ? m_pRun->GetQualificationText() : m_pRun->GetQualificationText(nCategoryId);
  char sz[512];
  if (!strQual.empty())
    std::snprintf(sz, sizeof sz, "%s (%s)", strClass.c_str(), strQual.c_str());
  else
    std::snprintf(sz, sizeof sz, "%s", strClass.c_str());
  return sz;
}

void CResultView::UpdateCategoryGroups() {
  if (!m_bByCategory || !m_pRun) return;
  m_categoryGroups.clear();
  ClearLabels();
  int32_t k = 0;
  for (const auto& [nCategoryId, pRows] : *m_pRun->GetGroupedRows(m_nSortMethod)) {
    ++k;  // every group counts, also one without a first competitor
    const CResultRow* pFirst = pRows ? pRows->ElementAt(0) : nullptr;
    const CBaseCompetitor* pCompetitor = pFirst ? pFirst->GetCompetitor() : nullptr;
    if (!pCompetitor) continue;
    SetLabel(2 * k, ClassificationLabelOf(nCategoryId));
    const CBaseCategory* pCategory =
        m_pData->FindCategory(static_cast<uint32_t>(m_pRun->GetId()), pCompetitor->GetCategory());
    if (pCategory) {
      SetLabel(2 * k + 1, pCategory->GetName());
    } else {
      DebugPrint("CResultView(): Category (%d) not found for competitor (%s)\n", pCompetitor->GetCategory(),
                 pCompetitor->GetDisplayName(0, 255).c_str());
      SetLabel(2 * k + 1, "---");
    }
    m_categoryGroups[static_cast<uint32_t>(pCompetitor->GetCategory())] = 2 * k;
  }
  for (CBaseViewRow* pRow : GetRows()) {
    const CResultRow* pResultRow = static_cast<CResultViewRow*>(pRow)->GetResultRow();
    const CBaseCompetitor* pCompetitor = pResultRow ? pResultRow->GetCompetitor() : nullptr;
    if (!pCompetitor) continue;
    const auto it = m_categoryGroups.find(static_cast<uint32_t>(pCompetitor->GetCategory()));
    if (it != m_categoryGroups.end()) pRow->m_nLabel = static_cast<uint32_t>(it->second) + (pRow->m_nLabel & 1);
  }
}

void CResultView::OnRows(int32_t nKind, CResultsSubject*, int64_t) {
  if (!m_pRun) return;
  UpdateRows(nKind);
  // A reload sends the whole set; the others their lists, added before modified before removed.
  if (nKind == kChangeAll)
    m_changes.Send(kChangeAll);
  else
    m_changes.SendInOrder({kChangeAdded, kChangeModified, kChangeRemoved});
}

void CResultView::OnSubjectRemoved(CResultsSubject* pSubject) {
  CBaseResultView::OnSubjectRemoved(pSubject);
  // Rows without their result rows could not refill: the view is empty until it is opened again.
  if (!m_pRun) {
    m_changes.Discard();
    DeleteAllRows();
  }
}

CResultViewRow::CResultViewRow(uint32_t nKey, int32_t nShowDNF, bool bDriverColumns, int nSortMethod,
                               CResultView* pView, CResultRow* pResultRow)
    : CBaseResultViewRow(nKey, pView, pResultRow),
      m_pResultView(pView),
      m_nSortMethod(nSortMethod),
      m_nShowDNF(nShowDNF),
      m_bDriverColumns(bDriverColumns) {}

void CResultViewRow::Fill(CViewData* pSource) {
  Clear();
  CResultView* v = m_pResultView;
  CResultTable* pTable = v->GetRun();
  const CResultRow* r = m_pResultRow;
  if (!pTable || !r) return;  // the view drops its rows when the table goes
  m_nLabel = 1;
  m_nSortMethod = v->m_nSortMethod;
  m_bBunchAsTotal = v->m_bBunchAsTotal;
  const int nSort = m_nSortMethod;
  const uint16_t nPos = r->GetPosition(nSort);
  m_nPosition = nPos;

  const uint8_t nTrunc = static_cast<uint8_t>(GetResultTruncation());
  const uint8_t nFormat = v->m_nStandardFormatting ? 0 : static_cast<uint8_t>(GetResultFormat());
  const uint16_t nRunFlags = pTable->GetFlags();
  const bool bRunning = (nRunFlags & 0x2) != 0;
  const bool bHasData = (nRunFlags & 0x4) != 0;
  const bool bClassified = r->IsClassified() != 0;
  uint8_t nMarker = r->GetStateCode();
  const CLapRow* pFlagLap = pTable->GetCurrentFlagLap();
  const uint32_t nFlagState = pFlagLap ? (pFlagLap->GetFlags() >> 16) & 0x7 : 0;
  const uint32_t nSpecialFlag = pFlagLap ? (pFlagLap->GetFlags() >> 19) & 0x7 : 0;
  const int nSecond = (nSort == CBaseResultView::kSortResult || nSort == CBaseResultView::kSortCategoryResult) ? 2 : 3;
  const bool bByCategoryOrder = nSort == CBaseResultView::kSortCategoryResult || nSort == CBaseResultView::kSortCategoryBestLap;
  const CObjectVector<CResultRow>* pCategoryRows = nullptr;
  if (bByCategoryOrder)
    pCategoryRows = nSort == CBaseResultView::kSortCategoryResult ? r->GetCategoryResultRows() : r->GetCategoryBestLapRows();

  // The row ahead, read only inside its vector: a hidden row shown on request has no position
  // (0xFFFF) and no category vector.
  const CResultRow* pAhead = nullptr;
  if (nPos > 1 && nPos != kNoPosition) {
    if (bByCategoryOrder)
      pAhead = pCategoryRows ? pCategoryRows->ElementAt(nPos - 2) : nullptr;
    else
      pAhead = pTable->GetRowAtPosition(nSort, nPos - 1);
  }

  char szPos[32];
  char szSecond[32];
  FormatPosition(szPos, sizeof szPos, nFormat, nPos);
  std::snprintf(szSecond, sizeof szSecond, "%d", r->GetPosition(nSecond));
  std::string strPos = szPos;
  std::string strSecond = szSecond;
  const CBaseCompetitor* pCompetitor = r->GetCompetitor();
  switch (pCompetitor ? pCompetitor->GetStatus() : 0) {
    case 1:
    case 3:
      strPos = strSecond = Tr("lgLabel_DNF");
      nMarker = 9;
      break;
    case 2:
    case 5:
      strPos = strSecond = Tr("lgcycleLabel_DQ");
      nMarker = 10;
      break;
    case 4:
      strPos = strSecond = Tr("lgLabel_DNS");
      nMarker = 8;
      break;
    default:
      if (!bClassified) strPos.clear(), strSecond.clear();
      break;
  }

  const int nOwnCategoryIndex = pCompetitor ? std::max(0, pTable->GetCategoryIndex(pCompetitor->GetCategory())) : 0;
  uint32_t nCategoryHigh = bByCategoryOrder ? static_cast<uint32_t>(nOwnCategoryIndex) : 0;
  if (!bRunning && bHasData) {
    nCategoryHigh = 0;
    const CResultRow* pFirst = pCategoryRows ? pCategoryRows->ElementAt(0) : nullptr;
    if (bByCategoryOrder && pFirst)
      nCategoryHigh = pFirst->GetPosition(pTable->GetType() == CBaseRun::kTypeRace ? 0 : 1);
  }

  const bool bInPit = r->HasFinalState(false);
  const uint8_t nLapMarker = r->GetLastLapMarker();
  uint8_t nA = nFlagState == 0 ? 15 : (bInPit ? r->GetPitMarker() : 16);
  if (nSecond == 2) {
    if (!(nMarker == 1 || nMarker == 4 || nA == 11 || nA == 18)) nA = 15;
  } else if (nA != 11) {
    nA = bClassified ? 16 : 15;
  }
  if (nLapMarker == 4) nA = 4;
  const uint8_t nDriver = bRunning ? r->GetLastDriver() : 255;
  const uint8_t nDiffDecimals = static_cast<uint8_t>(v->GetDecimals(CBaseResultView::kDiffGapDecimals));

  AddDWordCell(nCategoryHigh * 65536u + nPos, nMarker == 4 && bRunning ? 5 : 20, strPos.c_str());
  AddDWordCell(static_cast<uint32_t>(nOwnCategoryIndex) * 65536u + r->GetPosition(nSecond), 0, strSecond.c_str());
  AddDWordCell(nMarker);
  AddCompetitorCells(pSource, pCompetitor, static_cast<uint32_t>(pTable->GetId()), true, nDriver, nA,
                     v->m_bNamesInUppercase, nFormat, v->GetCompetitorFieldCount());
  AddLaptimeCells(nSecond == 3 ? (bClassified ? 16 : 15) : nA);

  // The last lap: a retired or pitted row says so, one without a lap shows its grid comment
  // while no flag is out.
  const int64_t nLast = r->GetLastLapTime(0);
  if (!HasTime(nLast)) {
    std::string strText;
    uint8_t nAttr = nA;
    if (nFlagState == 0 && nSpecialFlag == 0) {
      strText = pCompetitor ? pCompetitor->GetGridComment() : "";
    } else if (nMarker == 9) {
      strText = Tr("lgLabel_Retired");
      nAttr = 15;
    }
    AddTimeCell(kNoTime, nAttr, 3, strText.c_str(), nFormat, nTrunc);
  } else if (nMarker == 9) {
    AddTimeCell(nLast, 15, kDefaultDecimals, Tr("lgLabel_Retired").c_str(), nFormat, nTrunc);
  } else if (bInPit) {
    AddTimeCell(nLast, r->GetPitMarker(), kDefaultDecimals,
                Tr(nMarker == 12 ? "lgLabel_OUT" : "lgLabel_IN_PIT").c_str(), nFormat, nTrunc);
  } else {
    AddTimeCell(nLast, nLapMarker, kDefaultDecimals, nullptr, nFormat, nTrunc);
  }
  AddDoubleCell(r->GetLastLapSpeed());
  const uint32_t nLaps = r->GetLapCount();
  AddIntegerCell(static_cast<int32_t>(nLaps), 16, nLaps == 0 ? "" : nullptr);
  AddPlainTimeCell(r->GetLastLapTime(1), nFormat, nTrunc);
  AddPlainTimeCell(r->GetLastLapTime(2), nFormat, nTrunc);
  AddPlainTimeCell(r->GetAverageLapTime(), nFormat, nTrunc);
  AddPlainTimeCell(r->GetPace(), nFormat, nTrunc);

  int64_t nT = r->GetTotalTime();
  if (m_bBunchAsTotal && HasTime(r->GetBunchTime())) {
    const int64_t nNet = TimeDiff(nT, r->GetBunchTime());
    if (HasTime(nNet)) nT = nNet;
  }
  if (HasTime(nT)) nT = TruncateTime(nTrunc, nT);
  AddPlainTimeCell(nT, nFormat, nTrunc);
  const int nBunchMode = GetEnableBunchFinish() ? 0 : 2;
  AddDiffCell(r->GetTimeBehind(), r->GetBunchMarker(), nDiffDecimals, nullptr, nFormat, nTrunc, nBunchMode);
  AddDiffCell(r->GetGapAheadOverall(), r->GetBunchMarker(), nDiffDecimals, nullptr, nFormat, nTrunc, nBunchMode);
  AddDiffCell(r->GetBunchTime(), r->GetBunchMarker(), nDiffDecimals, nullptr, nFormat, nTrunc, nBunchMode);
  AddDoubleCell(r->GetDistance());
  // In double: kilometres per hour over the whole race, also for races under an hour.
  const CBaseTrack* pTrack = v->GetTrack();
  const double dSpeed = HasTime(nT) && nT != 0 && pTrack
                            ? pTrack->GetLength() * nLaps * 3600000000.0 / static_cast<double>(nT)
                            : 0.0;
  AddDoubleCell(dSpeed);

  const uint8_t nD = nSecond == 3 ? 16 : 15;
  const int64_t nGapFirst = r->GetGapToFirst(nSort);
  const int64_t nGapPrevious = r->GetGapToPrevious(nSort);
  int nM = 0;
  if (nPos == 1)
    nM = 1;
  else if ((GapCountsLaps(nGapFirst) && !GapCountsLaps(nGapPrevious)) ||
           (HasTime(nGapPrevious) && TruncateTime(nTrunc, nGapPrevious) == 0))
    nM = 2;
  AddDiffCell(nGapFirst, nD, nDiffDecimals, nullptr, nFormat, nTrunc, nM);
  uint8_t nG = nD;
  if (nSecond == 2 && pAhead && nGapPrevious != 0) {
    const int64_t nAheadLast = pAhead->GetLastLapTime(0);
    if (nLast < nAheadLast) nG = 5;
    else if (nLast > nAheadLast) nG = 6;
  }
  AddDiffCell(nGapPrevious, nG, nDiffDecimals, nullptr, nFormat, nTrunc, nPos == 1 ? 1 : 0);
  char szDown[96];
  FormatPositionDownTime(szDown, sizeof szDown, nFormat, nTrunc, nPos, nPos == 1 ? r->GetTotalTime() : nGapFirst);
  AddStringCell(szDown);
  const int64_t nPrevious = r->GetLastLapTime(1);
  const int64_t nAdjustedBest = r->GetAdjustedBestLapTime();
  AddDiffCell(HasTime(nAdjustedBest) && HasTime(nPrevious) ? TimeDiff(nLast, nPrevious) : kNoTime, nD, nDiffDecimals,
              nullptr, nFormat, nTrunc, 0);
  AddPlainTimeCell(r->GetLastTimedPassingTime(), nFormat, nTrunc);
  AddStringCell(r->GetLastTimeline() ? r->GetLastTimeline()->GetName() : std::string());
  AddPlainTimeCell(r->GetLastPassing() ? r->GetLastPassing()->GetTimeOfDay() : kNoTime, nFormat, nTrunc);
  AddPlainTimeCell(r->GetLastPassingBeforeFinish() ? r->GetLastPassingBeforeFinish()->GetTimeOfDay() : kNoTime,
                   nFormat, nTrunc);
  AddDiffCell(r->GetGapToNext(nSort), 0, nDiffDecimals, nullptr, nFormat, nTrunc, 0);
  int64_t nPersonal = kNoTime;
  uint8_t nPersonalAttr = 0;
  if (HasTime(nAdjustedBest)) {
    if (nLast == nAdjustedBest && HasTime(r->GetSecondBestLapTime())) {
      nPersonal = TimeDiff(nAdjustedBest, r->GetSecondBestLapTime());
      nPersonalAttr = 5;
    } else {
      nPersonal = TimeDiff(nLast, nAdjustedBest);
    }
  }
  AddDiffCell(nPersonal, nPersonalAttr, nDiffDecimals, nullptr, nFormat, nTrunc, 0);

  // A countdown to the competitor's own start, in runs with individual starts only.
  const int64_t nNow = pTable->Now();
  const int64_t nStart = pCompetitor ? pCompetitor->GetStartTime(pTable) : 0;
  const bool bStartSet = nStart != 0 && HasTime(nStart);
  const int64_t nDelta = bStartSet ? nStart - nNow : 0;
  const CBasePassing* pLastPassing = r->GetLastPassing();
  if (bStartSet && bRunning && nDelta > -2000000 && pTable->GetType() > CBaseRun::kTypeRace &&
      (!pLastPassing || pLastPassing->GetTimeOfDay() >= nNow - 10000000)) {
    if (nDelta > 0)
      AddRunningTimeCell(nDelta + 1000000, nNow, 0, 0, 0);
    else
      AddRunningTimeCell(nDelta + 3000000, nNow, 0, 0, 0, "Start");
  } else {
    AddRunningTimeCell(kNoTime, kNoTime, 0, 0, 0);
  }
  AddDWordCell(r->GetLastTimedFlags());
  AddDWordCell(r->GetLapsLed());
  AddDWordCell(r->GetLaps().GetCount() >= 2 ? 1 : 0);
  AddDWordCell(r->GetManualPassings() != 0 || r->GetPhotocellPassings() != 0 ? 1 : 0);
  AddDWordCell(pCompetitor ? static_cast<uint32_t>(pCompetitor->GetHasCorrections()) : 0);
  AddDWordCell(r->IsStateSix() ? 1 : 0);
  AddSectionCells(true, kOwnMark, kOwnMark);
  AddBestSectionCells(0, 0);
  if (m_bDriverColumns) AddDriverCells();
  AddTimeCell(r->HasFinishOffset() ? r->GetFinishOffset() : kNoTime, 0, kDefaultDecimals, nullptr, 0, 0);
}
