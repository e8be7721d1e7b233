/*
 * Turns the results of one run into the columns and cells that concrete result views share.
 * GenerateBase reads the options and looks up the result table, then a concrete view adds columns,
 * and OnOpened attaches to the table last. While adding section columns the view stores a shape
 * (order and flags) per section, and the row writers walk those shapes instead of the track, so
 * cells stay in step with the columns already made. The run pointer and the stored subject are
 * shared state: both are cleared when the subject goes, and the rows lose their result rows at the
 * same time.
 */
#include "views/BaseResultView.h"

#include <algorithm>

#include "foundation/BoundedFormat.h"
#include "foundation/DebugPrint.h"
#include "foundation/Languages.h"
#include "foundation/TextEnvironment.h"
#include "foundation/TimeText.h"
#include "model/BaseCompetitor.h"
#include "model/BaseRun.h"
#include "model/BaseSection.h"
#include "model/BaseTrack.h"
#include "results/DriverResult.h"
#include "results/LapRow.h"
#include "results/ResultRow.h"
#include "results/ResultTable.h"
#include "results/SectionResult.h"
#include "views/ViewColumns.h"
#include "views/ViewData.h"
#include "views/ViewRowChanges.h"

namespace {

// Index of the installation's default time decimals.
constexpr int kResultTimeDecimalsIndex = 1;
// AddDriverColumns and AddDriverCells both loop to this bound, so the two agree on 6 groups of
// four, 24 columns and cells.
constexpr int kDrivers = 6;
// The track's list of every section in track order, and of its course sections.
constexpr int kSectionList = 0;
constexpr int kResultCourseList = 2;

int DefaultTimeDecimals() { return TextEnvTimeDecimals(kResultTimeDecimalsIndex); }

std::string TranslateResult(const char* pszKey) { return CLanguages::GetInstance().Translate(pszKey); }

// Builds a numbered column key. The format must hold exactly one %d: "lgHeader_Sec_%d" with 3
// gives "lgHeader_Sec_3".
std::string Numbered(const char* pszFormat, int n) {
  char sz[64];
  FormatBounded(sz, sizeof sz, pszFormat, n);
  return sz;
}

}  // namespace

// --- the view --------------------------------------------------------------------------------

CBaseResultView::CBaseResultView(CBaseModule* pModule, CViewData* pData)
    : CBaseView(pModule, pData), m_nSectionDecimals(DefaultTimeDecimals()), m_nDiffGapDecimals(DefaultTimeDecimals()) {}

// The subject is set only between OnOpened and OnSubjectRemoved, so a view that was never opened,
// or whose table has already gone, does not unsubscribe.
CBaseResultView::~CBaseResultView() {
  // Leave the table before the rows go: the last observer leaving may release it.
  if (m_pRunSubject) CResultsObserver::Unsubscribe(m_pRunSubject);
  m_pRun = nullptr;
  m_pRunSubject = nullptr;
}

// The two fallbacks differ: an absent option gives nDefault, an out-of-range one gives the
// installation's default. "SpeedDecimals" absent yields 1, set to 3 yields 3, and set to 7 yields
// the installation's time decimals. The range is checked on the 64-bit value, before the narrowing
// to int could turn a huge number into a small one.
int CBaseResultView::ReadDecimalsOption(const std::string& strKey, int nDefault) const {
  if (!m_Parameters.IsSet(strKey)) return nDefault;
  const int64_t nValue = m_Parameters.GetInt64(strKey);
  return nValue >= 0 && nValue <= 4 ? static_cast<int>(nValue) : DefaultTimeDecimals();
}

int CBaseResultView::GetDecimals(int nIndex) const {
  switch (nIndex) {
    case kSectionDecimals: return m_nSectionDecimals;
    case kSpeedDecimals: return m_nSpeedDecimals;
    case kDiffGapDecimals: return m_nDiffGapDecimals;
    default: return DefaultTimeDecimals();
  }
}

// The options are read before the run is looked up, so the decimals and the hidden switch are
// valid even when this returns false. A false return leaves the sort method, category filter and
// standard formatting as they were.
bool CBaseResultView::GenerateBase() {
  m_bShowHidden = m_Parameters.IsSet("ShowHidden");
  m_nSectionDecimals = ReadDecimalsOption("SectionDecimals", DefaultTimeDecimals());
  m_nSpeedDecimals = ReadDecimalsOption("SpeedDecimals", 1);
  m_nDiffGapDecimals = ReadDecimalsOption("DiffGapDecimals", DefaultTimeDecimals());
  m_bBunchAsTotal = m_Parameters.IsSet("BunchAsTotal");

  uint32_t nRunId = 0;
  CBaseRun* pRun = m_pData && m_Parameters.Get("UniqueID", nRunId) ? m_pData->FindRun(nRunId) : nullptr;
  // The cast also yields null for a null run, so one test covers a missing data source, a missing
  // or unknown id, and a run that is no result table.
  m_pRun = dynamic_cast<CResultTable*>(pRun);
  if (!m_pRun) return false;

  int32_t nFormatting = 0;
  m_nStandardFormatting = m_Parameters.Get("UseStandardFormatting", nFormatting) ? nFormatting : 0;
  // Must come after m_pRun is set, because without a "SortType" the order depends on the run's
  // type.
  DetermineSortMethod();
  return true;
}

// Does nothing without a run, and nothing on a second call, since the stored subject shows that
// the view is already attached. The subject is stored before Attach because the table may notify
// the view from within that call.
void CBaseResultView::OnOpened() {
  if (!m_pRun || m_pRunSubject) return;
  m_pRunSubject = m_pRun;
  CResultsObserver::Attach(m_pRun);
}

// Sets the category filter as well as the order, so IsCompetitorVisible depends on this having
// run. An explicit "SortType" wins over the run's type.
void CBaseResultView::DetermineSortMethod() {
  uint32_t nFilter = kNoCategoryFilter;
  m_nCategoryFilter = m_Parameters.Get("CategoryFilter", nFilter) ? nFilter : kNoCategoryFilter;
  const bool bFilter = m_nCategoryFilter != kNoCategoryFilter;

  // The method indexes the rows' four orders: a value outside them counts as absent.
  int64_t nSortType = -1;
  if (m_Parameters.Get("SortType", nSortType) && nSortType >= kSortResult && nSortType <= kSortCategoryBestLap) {
    m_nSortMethod = static_cast<int>(nSortType);
    // With a category filter the two overall orders move to their category counterparts: 1 becomes
    // 3 and 0 becomes 2. A requested 2 or 3 stays as it is, with or without a filter.
    if (bFilter && m_nSortMethod == kSortBestLap) m_nSortMethod = kSortCategoryBestLap;
    if (bFilter && m_nSortMethod == kSortResult) m_nSortMethod = kSortCategoryResult;
    return;
  }
  // Without a run the view is ordered as for a race. Types 0 and 1 sort by best lap, types 2 to 4
  // by result, and an unknown type also sorts by result but leaves a debug message.
  const uint8_t nType = m_pRun ? m_pRun->GetType() : static_cast<uint8_t>(CBaseRun::kTypeRace);
  switch (nType) {
    case 0:
    case 1: m_nSortMethod = bFilter ? kSortCategoryBestLap : kSortBestLap; break;
    case 2:
    case 3:
    case 4: m_nSortMethod = bFilter ? kSortCategoryResult : kSortResult; break;
    default:
      m_nSortMethod = bFilter ? kSortCategoryResult : kSortResult;
      DebugPrint("Unknown runtype in CBaseResultView::DetermineSortMethod()\n");
      break;
  }
}

void CBaseResultView::SendAll(const CClient& client) {
  if (m_pRun && !m_pRun->IsLoading()) CBaseView::SendAll(client);
}

bool CBaseResultView::IsRowVisible(const CResultRow& row) const { return IsCompetitorVisible(row.GetCompetitor()); }

// A null competitor counts as not hidden: it is listed in an ordinary view without a category
// filter, and rejected by a view of the hidden or by any category filter. Hidden and visible
// riders never share a view, as the flag must equal m_bShowHidden.
bool CBaseResultView::IsCompetitorVisible(const CBaseCompetitor* pCompetitor) const {
  const bool bHidden = pCompetitor && pCompetitor->IsHidden();
  if (bHidden != m_bShowHidden) return false;
  return m_nCategoryFilter == kNoCategoryFilter ||
         (pCompetitor && static_cast<uint32_t>(pCompetitor->GetCategory()) == m_nCategoryFilter);
}

// Takes the keys by value because it sorts them for the binary search; the caller's order does not
// matter. With rows 1, 2, 3 and kept keys {3, 1}, the sorted keys are {1, 3} and row 2 is reported
// as removed.
void CBaseResultView::RemoveRowsNotKept(std::vector<uint32_t> kept, CViewRowChanges& changes) {
  // Rows whose result row the table no longer holds leave with the reload, unread.
  std::sort(kept.begin(), kept.end());
  // The leaving rows are gathered before any is reported, so the walk over the view's rows does
  // not depend on what Removed does to that list.
  std::vector<CBaseViewRow*> gone;
  for (CBaseViewRow* pRow : GetRows())
    if (!std::binary_search(kept.begin(), kept.end(), pRow->m_nKey)) gone.push_back(pRow);
  for (CBaseViewRow* pRow : gone) changes.Removed(pRow);
}

// Only the sort method and category filter are renewed here; the existing rows are not touched.
void CBaseResultView::OnRun(int32_t, CResultsSubject*, int64_t) { DetermineSortMethod(); }

// Compares against the stored subject instead of converting m_pRun, whose object may be partly
// destroyed by now. Clearing both pointers also keeps the destructor from unsubscribing from a
// table that is gone.
void CBaseResultView::OnSubjectRemoved(CResultsSubject* pSubject) {
  if (!pSubject || pSubject != m_pRunSubject) return;
  m_pRun = nullptr;
  m_pRunSubject = nullptr;
  // The table's rows went with it.
  for (CBaseViewRow* pRow : m_Rows)
    if (auto* pResultRow = dynamic_cast<CBaseResultViewRow*>(pRow)) pResultRow->SetResultRow(nullptr);
}

CBaseTrack* CBaseResultView::GetTrack() const { return m_pRun ? m_pRun->GetTrack() : nullptr; }

// Either flag is enough for a speed. Together with ShowsTime this gives three cases: neither flag
// shows a time only, kSectionSpeed alone a speed only, and kSectionSpeedAndTime both, whether or
// not kSectionSpeed is set too.
bool CBaseResultView::ShowsSpeed(uint8_t nFlags) {
  return (nFlags & (CSectionResult::kSectionSpeed | CSectionResult::kSectionSpeedAndTime)) != 0;
}

bool CBaseResultView::ShowsTime(uint8_t nFlags) {
  return (nFlags & CSectionResult::kSectionSpeed) == 0 || (nFlags & CSectionResult::kSectionSpeedAndTime) != 0;
}

// Copies order and flags by value, so the shapes hold no pointers into the track. Without a track
// the result is empty.
std::vector<CBaseResultView::SSectionShape> CBaseResultView::ShapesOf(int nList) const {
  std::vector<SSectionShape> shapes;
  if (CBaseTrack* pTrack = GetTrack())
    for (CBaseSection* pSection : pTrack->GetSectionList(nList)) shapes.push_back({pSection->GetOrder(), pSection->GetFlags()});
  return shapes;
}

// The order and types of these seven columns must match the cells AddLaptimeCells writes; a change
// here needs the same change there.
void CBaseResultView::AddLaptimeColumns() {
  AddColumnGroup("lgLabel_Laptime_Columns");
  AddColumn(kCellTime, "lgHeader_BestTm", 85, 1, false, false);
  AddColumn(kCellDouble, "lgHeader_BestSpd", 80, 1, false, false);
  AddColumn(kCellInteger, "lgHeader_In_Lap", 50, 1, false, false);
  AddColumn(kCellTime, "lgHeader_BestTOD", 85, 1, false, false);
  AddColumn(kCellTime, "lgHeader_2nd_Best", 85, 1, false, false);
  AddColumn(kCellDouble, "lgHeader_2nd_Spd", 80, 1, false, false);
  AddColumn(kCellInteger, "lgHeader_2nd_Lap", 60, 1, false, false);
}

// The shapes are replaced before the track is tested, so without a track they end up empty and the
// cell writers add no section cells, matching a group without columns.
void CBaseResultView::AddSectionColumnsOf(const std::string& strGroup, bool bCourse) {
  AddColumnGroup(strGroup);
  (bCourse ? m_courseShapes : m_sectionShapes) = ShapesOf(bCourse ? kResultCourseList : kSectionList);
  CBaseTrack* pTrack = GetTrack();
  if (!pTrack) return;
  const std::string strTime = TranslateResult("lgHeader_Tm");
  for (CBaseSection* pSection : pTrack->GetSectionList(bCourse ? kResultCourseList : kSectionList)) {
    const std::string strShort = pSection->GetShortName();
    AddColumn(ShowsSpeed(pSection->GetFlags()) ? kCellDouble : kCellTime, Numbered("lgHeader_Sec_%d", pSection->GetOrder()),
              55, 1, false, false, strShort.c_str());
    // The second column appears exactly when ShowsSpeed and ShowsTime are both true, which keeps
    // the column count equal to the cell count. A section of order 3 with this flag gets
    // "lgHeader_Sec_3" for the speed, then "lgHeader_Sec_Tm_3" for the time.
    if (pSection->GetFlags() & CSectionResult::kSectionSpeedAndTime) {
      const std::string strCaption = strShort + " " + strTime;
      AddColumn(kCellTime, Numbered("lgHeader_Sec_Tm_%d", pSection->GetOrder()), 55, 1, false, false,
                strCaption.c_str());
    }
  }
}

void CBaseResultView::AddSectionColumns() { AddSectionColumnsOf("lgLabel_Section_Columns", false); }

void CBaseResultView::AddCourseSectionColumns() { AddSectionColumnsOf("lgcycleLabel_Course_Section_Columns", true); }

// Fills the same shape list as AddSectionColumns, from the same track list, so a view can use both
// sets while their cell writers share one list.
void CBaseResultView::AddBestSectionColumns() {
  AddColumnGroup("lgLabel_Best_Section_Columns");
  m_sectionShapes = ShapesOf(kSectionList);
  CBaseTrack* pTrack = GetTrack();
  if (!pTrack) return;
  const std::string strBest = TranslateResult("lgLabel_Best");
  const std::string strTime = TranslateResult("lgHeader_Tm");
  int nPlace = 0;
  for (CBaseSection* pSection : pTrack->GetSectionList(kSectionList)) {
    const std::string strShort = pSection->GetShortName();
    // The first key counts places in the list, the second the section's order number.
    const std::string strCaption = strShort + " " + strBest;
    AddColumn(ShowsSpeed(pSection->GetFlags()) ? kCellDouble : kCellTime, Numbered("lgHeader_SecBest_%d", nPlace++), 55,
              1, false, false, strCaption.c_str());
    if (pSection->GetFlags() & CSectionResult::kSectionSpeedAndTime) {
      const std::string strTimeCaption = strCaption + " " + strTime;
      AddColumn(kCellTime, Numbered("lgHeader_SecBest_Tm_%d", pSection->GetOrder()), 55, 1, false, false,
                strTimeCaption.c_str());
    }
  }
}

// Keys count drivers from 0 and captions from 1: the first driver has the key
// "lgHeader_Driver_Name_0" and a caption ending in " 1". The order of name, best time, best lap
// and laps is the one AddDriverCells writes.
void CBaseResultView::AddDriverColumns() {
  AddColumnGroup("lgLabel_Driver_Columns");
  const std::string strDriver = TranslateResult("lgHeader_Driver");
  const std::string strBest = TranslateResult("lgHeader_BestTm");
  const std::string strInLap = TranslateResult("lgHeader_In_Lap");
  const std::string strLaps = TranslateResult("lgHeader_Laps");
  for (int d = 0; d < kDrivers; ++d) {
    const std::string strNumber = " " + std::to_string(d + 1);
    AddColumn(kCellText, Numbered("lgHeader_Driver_Name_%d", d), 150, 0, false, false, (strDriver + strNumber).c_str());
    AddColumn(kCellTime, Numbered("lgHeader_Driver_BestTm_%d", d), 150, 1, false, false, (strBest + strNumber).c_str());
    AddColumn(kCellInteger, Numbered("lgHeader_Driver_Best_In_Lap_%d", d), 60, 1, false, false,
              (strInLap + strNumber).c_str());
    AddColumn(kCellInteger, Numbered("lgHeader_Driver_Laps_%d", d), 60, 1, false, false, (strLaps + strNumber).c_str());
  }
}

// --- the row ---------------------------------------------------------------------------------

CBaseResultViewRow::CBaseResultViewRow(uint32_t nKey, CBaseResultView* pView, CResultRow* pResultRow,
                                       bool bFixedDateFormat)
    : CBaseViewRow(nKey, bFixedDateFormat), m_pView(pView), m_pResultRow(pResultRow) {}

void CBaseResultViewRow::AddLaptimeCells(uint8_t nAttribute) {
  // kAttributeBestLapOnly goes to the first cell alone and the other six get 0; any other
  // attribute is applied to all seven.
  const uint8_t nOthers = nAttribute == kAttributeBestLapOnly ? 0 : nAttribute;
  const CResultRow* p = m_pResultRow;
  AddTimeCell(p ? p->GetBestLapTime() : kNoTime, nAttribute, kDefaultDecimals, nullptr, 0, 0);
  AddDoubleCell(p ? p->GetBestLapSpeed() : 0.0, nOthers);
  AddIntegerCell(p ? static_cast<int32_t>(p->GetBestLapNumber()) : 0, nOthers);
  AddTimeCell(p ? p->GetBestLapPassingTime() : kNoTime, nOthers, kDefaultDecimals, nullptr, 0, 0);
  AddTimeCell(p ? p->GetSecondBestLapTime() : kNoTime, nOthers, kDefaultDecimals, nullptr, 0, 0);
  AddDoubleCell(p ? p->GetSecondBestLapSpeed() : 0.0, nOthers);
  AddIntegerCell(p ? static_cast<int32_t>(p->GetSecondBestLapNumber()) : 0, nOthers);
}

// A null pszText asks for the result's own value, while an empty string is a real text that blanks
// the cell. The difference matters to callers, since an empty text also suppresses "STOP".
void CBaseResultViewRow::AddSectionCell(const CSectionResult* pResult, bool bSpeed, int nDecimals, uint8_t nAttribute,
                                        const char* pszText) {
  if (!pResult) {
    if (bSpeed)
      AddDoubleCell(0.0, kAttributeNoResult, pszText ? pszText : "");
    else
      AddTimeCell(kNoTime, kAttributeNoResult, static_cast<uint8_t>(nDecimals), pszText ? pszText : "", 0, 0);
    return;
  }
  // Resolved only after the null test, as the mark is read from the result. A missing result
  // therefore gets kAttributeNoResult even when kOwnMark was asked for.
  if (nAttribute == kOwnMark) nAttribute = pResult->GetMark();
  if (!pszText && pResult->IsStoppedMarked()) pszText = "STOP";
  if (bSpeed) {
    // Declared outside the inner block because pszText may point into it until AddDoubleCell has
    // been called.
    char sz[64];
    if (!pszText) {
      // The cell keeps the full speed as its value and only the text is rounded: 123.456 with 2
      // decimals reads "123.46".
      FormatBounded(sz, sizeof sz, "%0.*f", nDecimals, pResult->GetSpeed());
      pszText = sz;
    }
    AddDoubleCell(pResult->GetSpeed(), nAttribute, pszText);
  } else {
    AddTimeCell(pResult->GetDuration(), nAttribute, static_cast<uint8_t>(nDecimals), pszText, 0, 0);
  }
}

// For a section showing both values the speed cell comes before the time cell, the order in which
// AddSectionColumnsOf makes the columns. Without a result row each section still gets its cells,
// empty ones.
void CBaseResultViewRow::AddSectionCells(bool bShowWatched, uint8_t nSpeedAttribute, uint8_t nTimeAttribute) {
  if (!m_pView) return;
  const int nSpeedDecimals = m_pView->GetDecimals(CBaseResultView::kSpeedDecimals);
  const int nTimeDecimals = m_pView->GetDecimals(CBaseResultView::kSectionDecimals);
  for (const CBaseResultView::SSectionShape& section : m_pView->GetSectionShapes()) {
    // The row keeps its section results by the section's order.
    const CSectionResult* pResult = m_pResultRow ? m_pResultRow->GetCurrentSectionAt(section.nOrder) : nullptr;
    const char* pszText = !bShowWatched && (section.nFlags & CSectionResult::kSectionWatched) ? "" : nullptr;
    if (CBaseResultView::ShowsSpeed(section.nFlags)) AddSectionCell(pResult, true, nSpeedDecimals, nSpeedAttribute, pszText);
    if (CBaseResultView::ShowsTime(section.nFlags)) AddSectionCell(pResult, false, nTimeDecimals, nTimeAttribute, pszText);
  }
}

void CBaseResultViewRow::AddBestSectionCells(uint8_t nSpeedAttribute, uint8_t nTimeAttribute) {
  if (!m_pView) return;
  CResultTable* pTable = m_pView->GetRun();
  const int nSpeedDecimals = m_pView->GetDecimals(CBaseResultView::kSpeedDecimals);
  const int nTimeDecimals = m_pView->GetDecimals(CBaseResultView::kSectionDecimals);
  for (const CBaseResultView::SSectionShape& section : m_pView->GetSectionShapes()) {
    const CSectionResult* pBest = m_pResultRow ? m_pResultRow->GetBestSectionAt(section.nOrder) : nullptr;
    const CSectionResult* pRunBest = pTable ? pTable->GetSectionBestAt(section.nOrder) : nullptr;
    // Needs a best result on both sides and a real time, so two missing times do not count as a
    // match. Riders with equal durations are all marked. The speed cell is marked by the same test
    // on the duration, not by comparing speeds.
    const bool bRunBest = pBest && pRunBest && pBest->GetDuration() != kNoTime &&
                          pBest->GetDuration() == pRunBest->GetDuration();
    const uint8_t nSpeed = bRunBest ? CBaseResultView::kAttributeRunBest : nSpeedAttribute;
    const uint8_t nTime = bRunBest ? CBaseResultView::kAttributeRunBest : nTimeAttribute;
    if (CBaseResultView::ShowsSpeed(section.nFlags)) AddSectionCell(pBest, true, nSpeedDecimals, nSpeed, nullptr);
    if (CBaseResultView::ShowsTime(section.nFlags)) AddSectionCell(pBest, false, nTimeDecimals, nTime, nullptr);
  }
}

void CBaseResultViewRow::AddCourseSectionCells(const CLapRow* pLap, uint8_t nSpeedAttribute, uint8_t nTimeAttribute) {
  if (!m_pView) return;
  const int nSpeedDecimals = m_pView->GetDecimals(CBaseResultView::kSpeedDecimals);
  const int nTimeDecimals = m_pView->GetDecimals(CBaseResultView::kSectionDecimals);
  // Counts places in the course list, not section orders: course sections with orders 2 and 5 are
  // read from the lap at 0 and 1. It advances for each shape, with or without a result, so later
  // sections stay aligned.
  int nIndex = 0;
  for (const CBaseResultView::SSectionShape& section : m_pView->GetCourseSectionShapes()) {
    // A lap keeps its course sections by their place among them.
    const CSectionResult* pResult = pLap ? pLap->GetSectionResultAt(nIndex) : nullptr;
    ++nIndex;
    if (CBaseResultView::ShowsSpeed(section.nFlags)) AddSectionCell(pResult, true, nSpeedDecimals, nSpeedAttribute, nullptr);
    if (CBaseResultView::ShowsTime(section.nFlags)) AddSectionCell(pResult, false, nTimeDecimals, nTimeAttribute, nullptr);
  }
}

// The name is written only for a driver who has a result; otherwise the group gets an empty name,
// no time and two zeros, even if the competitor has a driver at that place. Both branches must
// write four cells of the same types, or the following drivers would slip into the wrong columns.
void CBaseResultViewRow::AddDriverCells() {
  const CBaseCompetitor* pCompetitor = m_pResultRow ? m_pResultRow->GetCompetitor() : nullptr;
  for (int d = 0; d < kDrivers; ++d) {
    const CDriverResult* pDriver =
        m_pResultRow ? m_pResultRow->GetDriverResults().Lookup(static_cast<uint8_t>(d)) : nullptr;
    if (pDriver) {
      AddStringCell(pCompetitor ? pCompetitor->GetDriver(static_cast<uint8_t>(d)) : std::string());
      AddTimeCell(pDriver->GetBestLapTime(), 0, kDefaultDecimals, nullptr, 0, 0);
      AddIntegerCell(pDriver->GetBestLapNumber());
      AddIntegerCell(static_cast<int32_t>(pDriver->GetLapCount()));
    } else {
      AddStringCell(std::string());
      AddTimeCell(kNoTime, 0, kDefaultDecimals, nullptr, 0, 0);
      AddIntegerCell(0);
      AddIntegerCell(0);
    }
  }
}
