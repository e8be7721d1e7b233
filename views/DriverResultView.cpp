/*
 * Ranks the drivers of a run, mainly by best lap, and marks which of them count as classified.
 * BuildRows lets the base class make the rows, sorts them with CompareRows, fills each with its
 * rank and then calls UpdateClassification. The order matters: filling sets every row's m_nLabel
 * to 1, and the classification then takes the first row as its reference and looks for drivers out
 * of the race at the end. Its results are the m_nLabel of each row and one label text for the
 * view.
 */
#include "views/DriverResultView.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <string>

#include "foundation/BoundedFormat.h"
#include "foundation/Languages.h"
#include "foundation/NumberFormat.h"
#include "foundation/TextEnvironment.h"
#include "foundation/TimeText.h"
#include "model/BaseCompetitor.h"
#include "model/BaseRun.h"
#include "results/DriverResult.h"
#include "results/MergeDefinition.h"
#include "results/ResultTable.h"
#include "results/ResultTime.h"
#include "views/ViewColumns.h"
#include "views/ViewData.h"

namespace {

// The run that carries the installation's default run settings.
constexpr uint32_t kDefaultRunId = 0x40000000;
// Index of the installation's default time decimals.
constexpr int kDriverTimeDecimalsIndex = 1;

std::string TrDriver(const char* pszKey) { return CLanguages::GetInstance().Translate(pszKey); }

// Text beyond kLabelBytes is cut. The attribute lets the compiler check the arguments against the
// format, so names and translations belong in the arguments, not in pszFormat.
__attribute__((format(printf, 1, 2))) std::string LabelText(const char* pszFormat, ...) {
  char sz[CDriverResultView::kLabelBytes];
  va_list args;
  va_start(args, pszFormat);
  FormatBoundedV(sz, sizeof sz, EOverflow::kCut, 0, pszFormat, args);
  va_end(args);
  return sz;
}

// A driver without a competitor counts as status 0 and so as in the race.
bool IsOutOfRace(const CBaseCompetitor* pCompetitor) {
  const uint8_t nStatus = pCompetitor ? pCompetitor->GetStatus() : 0;
  return nStatus >= 3 && nStatus <= 5;
}

// The cast is unchecked and relies on the view's rows being driver rows, as CreateRow makes them.
const CDriverResult* DriverOf(const CBaseViewRow* pRow) {
  return static_cast<const CBaseDriverViewRow*>(pRow)->GetDriverResult();
}

// A missing driving time counts as 0, because CompareRows puts the longer time first and kNoTime
// would beat every real time.
int64_t DrivingTimeOf(const CDriverResult& d) {
  const int64_t n = d.GetDrivingTime();
  return HasTime(n) ? n : 0;
}

}  // namespace

void CDriverResultView::Generate() {
  if (!GenerateBase()) return;
  AddColumn(kCellDWord, "lgHeader_Pos", 45, 1, true, false);
  AddDriverRowColumns();
  // A loading table tells its rows (kind 0) once the passings are in.
  if (!m_pRun->IsLoading()) BuildRows();
}

// BuildRows casts each row to CDriverResultViewRow, so this must not return another type.
CBaseDriverViewRow* CDriverResultView::CreateRow(uint32_t nKey, int nSortMethod, CDriverResult* pDriverResult,
                                                 uint32_t nRunId) {
  return new CDriverResultViewRow(nKey, this, nSortMethod, pDriverResult, nRunId);
}

// Returns whether pA ranks before pB. Each criterion decides only when all earlier ones are equal:
// two drivers with the same best lap are parted by their second best, then by the lap numbers, the
// longer driving time and the start position. The row key comes last and gives full ties a fixed
// order.
bool CDriverResultView::CompareRows(const CBaseViewRow* pA, const CBaseViewRow* pB) {
  const CDriverResult* a = DriverOf(pA);
  const CDriverResult* b = DriverOf(pB);
  const CBaseCompetitor* pCa = a->GetCompetitor();
  const CBaseCompetitor* pCb = b->GetCompetitor();
  const bool bOutA = IsOutOfRace(pCa);
  const bool bOutB = IsOutOfRace(pCb);
  // Exactly one of the two is out of the race here, and A goes first if that one is B.
  if (bOutA != bOutB) return bOutB;
  // A status out of the race implies a competitor, so neither pointer is null once bOutA holds and
  // both flags are equal.
  if (bOutA && pCa->GetStatus() != pCb->GetStatus()) return pCa->GetStatus() < pCb->GetStatus();
  if (a->GetBestLapTime() != b->GetBestLapTime()) return a->GetBestLapTime() < b->GetBestLapTime();
  if (a->GetSecondBestLapTime() != b->GetSecondBestLapTime()) return a->GetSecondBestLapTime() < b->GetSecondBestLapTime();
  if (a->GetBestLapNumber() != b->GetBestLapNumber()) return a->GetBestLapNumber() < b->GetBestLapNumber();
  if (a->GetSecondBestLapNumber() != b->GetSecondBestLapNumber())
    return a->GetSecondBestLapNumber() < b->GetSecondBestLapNumber();
  if (DrivingTimeOf(*a) != DrivingTimeOf(*b)) return DrivingTimeOf(*a) > DrivingTimeOf(*b);
  const uint16_t nStartA = pCa ? pCa->GetStartPosition() : 0;
  const uint16_t nStartB = pCb ? pCb->GetStartPosition() : 0;
  if (nStartA != nStartB) return nStartA < nStartB;
  return pA->m_nKey < pB->m_nKey;
}

void CDriverResultView::BuildRows() {
  CBaseDriverView::BuildRows();
  m_Rows.StableSort(&CDriverResultView::CompareRows);
  uint32_t nRank = 0;
  // Ranks are given after the sort and run 1, 2, 3 without gaps, over ties and drivers out of the
  // race as well.
  for (CBaseViewRow* pRow : m_Rows) static_cast<CDriverResultViewRow*>(pRow)->FillWithPosition(m_pData, ++nRank);
  UpdateClassification();
}

void CDriverResultView::OnRows(int32_t nKind, CResultsSubject*, int64_t) { RebuildAndBroadcast(nKind); }

void CDriverResultView::UpdateClassification() {
  const int nRows = m_Rows.GetCount();
  if (nRows == 0 || !m_pRun) return;
  const CParameters& params = m_pRun->GetParameters();

  // The default run's text is a key from data: looked up, never used as a format.
  std::string strBase;
  if (CBaseRun* pDefault = m_pData ? m_pData->FindRun(kDefaultRunId) : nullptr) {
    const std::string strKey = pDefault->GetParameter("ClassifiedText");
    if (!strKey.empty()) strBase = CLanguages::GetInstance().TranslateUnformatted(strKey.c_str());
  }
  if (strBase.empty()) strBase = TrDriver("lgLabel_NotClassified");
  const char* pszBase = strBase.c_str();
  std::string strText = LabelText("%s", pszBase);

  const std::string strType = m_pRun->GetParameter("type");
  const double dPercentage = params.GetDouble("percentage");
  char szPercentage[64];
  FormatNumber(szPercentage, sizeof szPercentage, dPercentage);
  const CDriverResult* pFirst = DriverOf(m_Rows.ElementAt(0));

  // Gives each row label 1 or 0 from the test passed in, which gets the driver and the row's index
  // counted from 0.
  auto classify = [this](const auto& isClassified) {
    int nIndex = 0;
    for (CBaseViewRow* pRow : m_Rows) {
      const CDriverResult* pDriver = DriverOf(pRow);
      pRow->m_nLabel = pDriver && isClassified(*pDriver, nIndex) ? 1 : 0;
      ++nIndex;
    }
  };

  if (strType == "position") {
    const uint16_t nMax = static_cast<uint16_t>(params.GetInt64("maxpos"));
    strText = LabelText("%s (%s %d)", pszBase, TrDriver("lgLabel_From_Pos").c_str(), static_cast<int>(nMax));
    // The text names the first position that is no longer classified: with maxpos 4, ranks 1 to 3
    // get label 1 and rank 4 gets 0.
    classify([nMax](const CDriverResult&, int nIndex) { return nIndex + 1 < nMax; });
  } else if (strType == "laps" || strType == "lapsdown") {
    // The measure is the lap count of the first row, which leads by best lap and need not have the
    // most laps.
    const double dLaps = pFirst ? static_cast<double>(pFirst->GetLapCount()) : 0.0;
    // Multiplied first: 10 laps at 70 % are 7 laps, where 10 / 100.0 * 70 rounds up to 8.
    const int32_t nMinLaps = mergedef::ClampToInt32(std::ceil(dLaps * dPercentage / 100.0));
    strText = LabelText("%s (%s%% = %d %s)", pszBase, szPercentage, nMinLaps, TrDriver("lgHeader_Laps").c_str());
    classify([nMinLaps](const CDriverResult& d, int) { return static_cast<int64_t>(d.GetLapCount()) >= nMinLaps; });
  } else if (strType == "bestlaptime" || strType == "bestlaptime_topx") {
    const bool bTop = strType == "bestlaptime_topx";
    int64_t nReference = 0;
    int32_t nCounted = 0;
    if (!bTop) {
      const int64_t nBest = pFirst ? pFirst->GetBestLapTime() : kNoTime;
      nReference = HasTime(nBest) ? nBest : 0;
    } else {
      // A topx of 0 counts as 1, and one larger than the table as the number of rows.
      const int32_t nTop = std::max(1, std::min(static_cast<int32_t>(static_cast<uint32_t>(params.GetInt64("topx"))), nRows));
      // Summed in 128 bits, so that adding many 64-bit times cannot overflow before the division.
      __int128 nSum = 0;
      for (int i = 0; i < nTop; ++i) {
        const CDriverResult* pDriver = DriverOf(m_Rows.ElementAt(i));
        const int64_t nBest = pDriver ? pDriver->GetBestLapTime() : kNoTime;
        if (!HasTime(nBest)) continue;
        nSum += nBest;
        ++nCounted;
      }
      // The average is taken over the drivers that have a time: best laps of 60 and 62 and a third
      // driver without one give 61, and the text names 2 drivers.
      nReference = nCounted > 0 ? static_cast<int64_t>(nSum / nCounted) : 0;
    }
    // Held below "no time", so that a driver without a best lap is never within it.
    const int64_t nLimit =
        std::min(mergedef::ClampToInt64(static_cast<double>(nReference / 100) * dPercentage), kNoTime - 1);
    // The reference loses its last two digits before it is multiplied: 6543219 at 107 % gives
    // 65432 * 107 = 7001224. A limit of 0, as when there is no reference time, leaves the labels
    // at 1 and the text without a limit.
    if (nLimit > 0) {
      char szLimit[64];
      FormatTime(szLimit, sizeof szLimit, nLimit, true, TextEnvTimeDecimals(kDriverTimeDecimalsIndex), false, 0, 0);
      if (bTop)
        strText = LabelText("%s (%s%% %s %d = %s)", pszBase, szPercentage, TrDriver("lgLabel_Top_X").c_str(), nCounted,
                            szLimit);
      else
        strText = LabelText("%s (%s%% = %s)", pszBase, szPercentage, szLimit);
      classify([nLimit](const CDriverResult& d, int) { return HasTime(d.GetBestLapTime()) && d.GetBestLapTime() <= nLimit; });
    }
  }

  // Drivers of competitors out of the race rank last and are never classified.
  for (int i = nRows - 1; i >= 0; --i) {
    const CDriverResult* pDriver = DriverOf(m_Rows.ElementAt(i));
    // The sort has gathered these drivers at the end, so the first one still in the race ends the
    // walk.
    if (!pDriver || !pDriver->GetCompetitor() || !IsOutOfRace(pDriver->GetCompetitor())) break;
    m_Rows.ElementAt(i)->m_nLabel = 0;
  }

  ClearLabels();
  if (!strText.empty()) SetLabel(0, strText);
}

void CDriverResultViewRow::FillWithPosition(CViewData* pData, uint32_t nRank) {
  Clear();
  // Stands unless UpdateClassification changes it, as for a "type" that it does not handle.
  m_nLabel = 1;
  const CDriverResult* d = m_pDriverResult;
  AddDWordCell(nRank);
  AddCompetitorCells(pData, GetCompetitor(), m_nRunId, true, d ? d->GetDriverIndex() : 255, 0, false, 0,
                     m_pView ? m_pView->GetCompetitorFieldCount() : -1);
  AddDriverResultCells();
  // A row without a driver result still gets its last cells, 0 laps and no time, so that it
  // matches the columns.
  AddIntegerCell(d ? static_cast<int32_t>(d->GetLapCount()) : 0);
  AddTimeCell(d ? d->GetDrivingTime() : kNoTime, 0, kDefaultDecimals, nullptr, 0, 0);
}
