/*
 * Builds the rows of three lap views of a run: one with typed cells, one with texts, and a report
 * of texts in driver blocks. Generate reads the options and adds the columns, and a complete
 * change of the table then starts a listing through StartListing. The listing works through hooks:
 * BeginListing resets the state of the listing, ListRow that of one competitor, ListLap makes and
 * fills a row for each lap that qualifies, and EndRow finishes the competitor. The best time, the
 * previous lap and the label live in view members between these calls, so the hooks depend on that
 * order. Cells carry no column name, so each fill method must add them in the order in which
 * Generate added the columns.
 */
#include "views/LapTimeViews.h"

#include <string>

#include "foundation/BoundedFormat.h"
#include "foundation/Languages.h"
#include "foundation/TextEnvironment.h"
#include "foundation/TimeText.h"
#include "model/BaseCompetitor.h"
#include "model/BaseSection.h"
#include "model/BaseTrack.h"
#include "results/LapRow.h"
#include "results/ResultRow.h"
#include "results/ResultSettings.h"
#include "results/ResultTime.h"
#include "results/ResultTable.h"
#include "results/SectionResult.h"
#include "views/CompetitorFilter.h"
#include "views/ViewColumns.h"

namespace {

// Index of the installation's default time decimals.
constexpr int kTimeDecimalsIndex = 1;
// The track's list of its course sections.
constexpr int kCourseList = 2;
// Stands for no particular driver. It is passed where a name is wanted without choosing a driver,
// and it is the driver index with which the report starts each competitor.
constexpr uint8_t kNoDriver = 255;
constexpr uint32_t kFirstLabel = 3;
// Attributes: the competitor's best lap, the best lap of the run, a pit lap, a report heading.
constexpr uint8_t kAttributeBest = 3;
constexpr uint8_t kAttributeRunBest = 4;
constexpr uint8_t kAttributePit = 11;
constexpr uint8_t kAttributeHeading = 12;

std::string TranslateLapTimes(const char* pszKey) { return CLanguages::GetInstance().Translate(pszKey); }

// The laps every lap view lists: not ignored, with a passing, counting.
bool IsListed(const CLapRow& lap) {
  // The passing id becomes the row key in two of the views, cast to unsigned, so a lap with id -1
  // must not get that far.
  return !lap.IsIgnored() && lap.GetPassingId() != -1 && lap.Counts();
}
bool IsListedWithTime(const CLapRow& lap) { return IsListed(lap) && lap.GetLapTime() != kNoTime; }
// A lap listed by its number may still lack a lap time, so the text helpers below have to cope
// with kNoTime.
bool IsListedWithNumber(const CLapRow& lap) { return IsListed(lap) && lap.GetLapNumber() != 0; }

bool IsPitLap(const CLapRow& lap) { return (lap.GetFlags() & CLapRow::kFlagPit) != 0; }

// A pit lap gets a "p" before its number: lap 7 reads "p7" when its pit flag is set, else "7". The
// buffer holds the longest int with its sign, the "p" and the closing zero, 13 characters in all.
std::string LapNumberText(const CLapRow& lap) {
  char sz[16];
  FormatBounded(sz, sizeof sz, IsPitLap(lap) ? "p%d" : "%d", static_cast<int>(lap.GetLapNumber()));
  return sz;
}

// Returns a std::string, so the text outlives the local buffer it was formatted in.
std::string TimeText(int64_t nTime, int nDecimals) {
  char sz[64];
  return FormatTime(sz, sizeof sz, nTime, true, nDecimals, false, 0, 0);
}

// Takes no decimals, unlike TimeText: the differences keep one fixed format whatever decimals the
// times beside them use.
std::string DiffText(int64_t nDiff) {
  char sz[64];
  return FormatDiff(sz, sizeof sz, nDiff, true, true, 3, 0, 0, 0);
}

// The difference to the competitor's best, then to the previous listed lap; either empty
// where a time is missing.
std::string DiffToBest(const CLapRow& lap, int64_t nBest) {
  return lap.GetLapTime() != kNoTime ? DiffText(TimeDiff(lap.GetLapTime(), nBest)) : std::string();
}
std::string DiffToPrevious(const CLapRow& lap, const CLapRow* pPrevious) {
  return pPrevious && pPrevious->GetLapTime() != kNoTime ? DiffText(TimeDiff(lap.GetLapTime(), pPrevious->GetLapTime()))
                                                          : std::string();
}

// A row without a competitor still yields a text, "() ", so that its laps can stand under a label
// too.
std::string CompetitorLabel(const CBaseCompetitor* pCompetitor) {
  if (!pCompetitor) return "() ";
  return "(" + pCompetitor->GetNumber() + ") " + pCompetitor->GetDriverName(kNoDriver);
}

// The text columns both lap-of-competitor views begin with.
void AddTextColumns(CBaseView& view, const std::vector<std::pair<const char*, int>>& columns) {
  for (const auto& [pszKey, nWidth] : columns) view.AddColumn(kCellText, pszKey, nWidth, 1, false, false);
}

}  // namespace

// --- lap times -------------------------------------------------------------------------------

void CLaptimesView::Generate() {
  // Nothing below may run when the base refuses: the columns and the listing rely on what
  // GenerateBase set up, the run among it.
  if (!GenerateBase()) return;
  m_FilterCompetitors.clear();
  ReadCompetitorFilter(m_Parameters, m_FilterCompetitors);
  // The filter is on when at least one id was read; an empty list switches it off and does not
  // hide every competitor.
  m_bFilterCompetitors = m_FilterCompetitors.empty() ? 0 : 1;

  // FillLap adds its cells in this order. Gap, the difference to the previous lap, comes before
  // Diff, the difference to the best lap; the text views have these two the other way round.
  AddColumn(kCellDWord, "lgHeader_ResultID", 40, 1, false, false);
  AddColumn(kCellTime, "lgHeader_TimeOfDay", 80, 1, true, false);
  AddColumn(kCellTime, "lgHeader_PhTime", 80, 1, false, false);
  AddColumn(kCellInteger, "lgHeader_LeadLap", 40, 1, true, false);
  AddColumn(kCellInteger, "lgHeader_Lap", 40, 1, true, false);
  AddColumn(kCellTime, "lgHeader_Laptime", 85, 1, true, false);
  AddColumn(kCellDouble, "lgHeader_Speed", 70, 1, false, false);
  AddColumn(kCellDiff, "lgHeader_Gap", 70, 1, true, false);
  AddColumn(kCellDiff, "lgHeader_Diff", 70, 1, true, false);
  AddColumn(kCellInteger, "lgHeader_RMFlags", 40, 0, false, false);
  AddColumn(kCellInteger, "lgHeader_Hits", 40, 1, false, false);
  AddColumn(kCellInteger, "lgHeader_Strength", 40, 1, false, false);
  AddColumn(kCellInteger, "lgHeader_Noise", 40, 1, false, false);
  AddCourseSectionColumns();
  int32_t nInfo = 0;
  m_bAddCompetitorInfo = m_Parameters.Get("AddCompetitorInfo", nInfo) ? nInfo : 0;
  // These columns come last, after the course sections, because ListLap adds the competitor cells
  // after FillLap has added the section cells.
  if (m_bAddCompetitorInfo) AddCompetitorColumns(false);

  // While the run is loading the view opens with its columns and no rows; the first complete
  // change after that lists them.
  if (!m_pRun->IsLoading()) OnRows(kChangeAll, m_pRun, 0);
}

void CLaptimesView::OnRows(int32_t nKind, CResultsSubject*, int64_t) {
  if (nKind == kChangeAll && m_pRun) StartListing();
}

// Follows the sort method of the view, where the lap-of-competitor views keep to the result order.
const CResultTable::CRowVector* CLaptimesView::ListingOrder() { return m_pRun->GetSortedRows(m_nSortMethod); }

bool CLaptimesView::Lists(const CResultRow& row) const {
  return PassesCompetitorFilter(m_bFilterCompetitors != 0, m_FilterCompetitors, row.GetCompetitorId());
}

// Forgetting the previous lap keeps the first lap of this competitor from being compared with the
// last lap of the one listed before.
void CLaptimesView::ListRow(const CResultRow& row) {
  m_nBest = row.GetBestLapTime();
  m_pPrevious = nullptr;
}

void CLaptimesView::ListLap(const CResultRow& row, const CLapRow& lap) {
  if (!IsListedWithTime(lap)) return;
  auto* pRow = new CLaptimesViewRow(static_cast<uint32_t>(lap.GetPassingId()), this, &lap);
  // FillLap has to come first: it clears the row, which would wipe out competitor cells added
  // earlier. The row must also be complete before AddListed, since its Fill is empty and adds
  // nothing later.
  pRow->FillLap(row, m_pPrevious, m_nBest);
  if (m_bAddCompetitorInfo)
    pRow->AddCompetitorCells(m_pData, row.GetCompetitor(), 0, false, kNoDriver, 0, false, 0, GetCompetitorFieldCount());
  AddListed(pRow);
  // Set after the row is filled, so that FillLap saw the lap before and not the lap itself. Laps
  // that are not listed return earlier and so do not count as previous.
  m_pPrevious = &lap;
}

CLaptimesViewRow::CLaptimesViewRow(uint32_t nKey, CLaptimesView* pView, const CLapRow* pLap)
    : CBaseResultViewRow(nKey, pView, nullptr), m_pLap(pLap) {}

// Turns a truncation code into a number of decimals. Codes below 3 are that number already, so 2
// gives 2 decimals, while code 3 means tenths and gives 1.
uint8_t CLaptimesViewRow::LapTimeDecimals(uint32_t nTruncation) {
  switch (nTruncation) {
    case 3: return 1;  // tenths
    case 4:            // seconds, minutes, hours
    case 5:
    case 6: return 0;
    default: return static_cast<uint8_t>(nTruncation);
  }
}

void CLaptimesViewRow::FillLap(const CResultRow& row, const CLapRow* pPrevious, int64_t nBest) {
  Clear();
  const CLapRow& lap = *m_pLap;
  const uint8_t nFormat = static_cast<uint8_t>(GetResultFormat());
  const uint32_t nTruncation = GetResultTruncation();
  // The plain time and difference cells take the truncation code as it is; the lap-time cell below
  // is the one that needs it converted by LapTimeDecimals.
  const uint8_t nPrecision = static_cast<uint8_t>(nTruncation);
  const int64_t nLapTime = lap.GetLapTime();

  AddDWordCell(static_cast<uint32_t>(row.GetCompetitorId()));
  AddPlainTimeCell(lap.GetPassingTime(), nFormat, nPrecision);
  AddPlainTimeCell(lap.GetPhotocellTime(), nFormat, nPrecision);
  AddIntegerCell(lap.GetLeaderLap());
  AddIntegerCell(lap.GetLapNumber(), IsPitLap(lap) ? kAttributePit : 0);
  uint8_t nAttribute = 0;
  // A lap equal to the competitor's best is marked, so two laps with the same best time are both
  // marked. When the competitor is also first in the best-lap order, its best is the best of the
  // run and takes the stronger mark.
  if (nLapTime == nBest) nAttribute = row.GetPosition(CBaseResultView::kSortBestLap) == 1 ? kAttributeRunBest : kAttributeBest;
  AddTimeCell(nLapTime, nAttribute, LapTimeDecimals(nTruncation), nullptr, 0, 0);
  AddDoubleCell(lap.GetSpeed());
  // The first listed lap has no previous one and shows a difference of 0, where the text views
  // leave the cell empty.
  AddPlainDiffCell(pPrevious ? TimeDiff(nLapTime, pPrevious->GetLapTime()) : 0, nFormat, nPrecision);
  AddPlainDiffCell(nBest != kNoTime ? TimeDiff(nLapTime, nBest) : 0, 3, nPrecision);
  AddDWordCell(lap.GetFlags());
  AddIntegerCell(lap.GetHits());
  AddIntegerCell(lap.GetStrength());
  AddIntegerCell(lap.GetNoise());
  AddCourseSectionCells(m_pLap, kOwnMark, kOwnMark);
}

// --- laps of competitors ---------------------------------------------------------------------

void CCompetitorLapsView::ReadSelection() {
  m_FilterCompetitors.clear();
  m_bFilterCompetitors = ReadCompetitorFilter(m_Parameters, m_FilterCompetitors) ? 1 : 0;
  // Reset before the parameter is read, so that a view without a "CategoryFilter" shows all
  // categories and keeps nothing from an earlier Generate.
  m_nLapCategoryFilter = kNoCategoryFilter;
  m_Parameters.Get("CategoryFilter", m_nLapCategoryFilter);
}

// Both filters must pass. A row without a competitor has no category: it is kept while the
// category filter is off and dropped as soon as one is set.
bool CCompetitorLapsView::IsSelected(const CResultRow& row) const {
  if (!PassesCompetitorFilter(m_bFilterCompetitors != 0, m_FilterCompetitors, row.GetCompetitorId())) return false;
  if (m_nLapCategoryFilter == kNoCategoryFilter) return true;
  const CBaseCompetitor* pCompetitor = row.GetCompetitor();
  return pCompetitor && static_cast<uint32_t>(pCompetitor->GetCategory()) == m_nLapCategoryFilter;
}

void CCompetitorLapsView::OnRows(int32_t nKind, CResultsSubject*, int64_t) {
  if (nKind == kChangeAll) StartListing();
}

bool CCompetitorLapsView::BeginListing() {
  const CResultTable::CRowVector* pRows = ListingOrder();
  // Tested before the labels are cleared: when the listing does not start, the old rows stay and
  // still refer to their labels by id.
  if (!pRows || pRows->GetCount() == 0) return false;
  ClearLabels();
  m_nLabel = kFirstLabel;
  return true;
}

const CResultTable::CRowVector* CCompetitorLapsView::ListingOrder() { return m_pRun->GetSortedRows(kSortResult); }

void CLapsOfCompetitorView::Generate() {
  if (!GenerateBase()) return;
  ReadSelection();

  // FillLap must add its cells in this order: Diff is the difference to the competitor's best lap,
  // Gap the one to the previous listed lap.
  AddTextColumns(*this, {{"lgHeader_Lap", 40},
                         {"lgHeader_Laptime", 60},
                         {"lgHeader_Diff", 60},
                         {"lgHeader_Gap", 60},
                         {"lgHeader_TimeOfDay", 80}});
  AddCourseSectionColumns();

  if (!m_pRun->IsLoading()) OnRows(kChangeAll, m_pRun, 0);
}

void CLapsOfCompetitorView::ListRow(const CResultRow& row) {
  // The label is set before any lap is seen, under the id that ListLap then copies into each row
  // of this competitor.
  SetLabel(static_cast<int32_t>(m_nLabel), CompetitorLabel(row.GetCompetitor()));
  m_nBest = row.GetBestLapTime();
  m_pPrevious = nullptr;
}

void CLapsOfCompetitorView::ListLap(const CResultRow&, const CLapRow& lap) {
  if (!IsListedWithNumber(lap)) return;
  auto* pRow = new CLapsOfCompetitorViewRow(static_cast<uint32_t>(lap.GetPassingId()), this, &lap);
  pRow->FillLap(m_pPrevious, m_nBest);
  pRow->m_nLabel = m_nLabel;
  AddListed(pRow);
  m_pPrevious = &lap;
}

CLapsOfCompetitorViewRow::CLapsOfCompetitorViewRow(uint32_t nKey, CLapsOfCompetitorView* pView, const CLapRow* pLap)
    : CBaseResultViewRow(nKey, pView, nullptr), m_pLap(pLap) {}

void CLapsOfCompetitorViewRow::FillLap(const CLapRow* pPrevious, int64_t nBest) {
  Clear();
  const CLapRow& lap = *m_pLap;
  // The text views take their decimals from the installation's settings, not from the result
  // truncation that the typed view uses.
  const int nDecimals = TextEnvTimeDecimals(kTimeDecimalsIndex);
  AddStringCell(LapNumberText(lap));
  // Marks the competitor's own best here; the best lap of the run gets no mark of its own in the
  // text views.
  AddStringCell(TimeText(lap.GetLapTime(), nDecimals), lap.GetLapTime() == nBest ? kAttributeBest : 0);
  AddStringCell(DiffToBest(lap, nBest));
  AddStringCell(DiffToPrevious(lap, pPrevious));
  AddStringCell(TimeText(lap.GetPassingTime(), nDecimals));
  AddCourseSectionCells(m_pLap, kOwnMark, kOwnMark);
}

// --- laps of competitors as a report ---------------------------------------------------------

void CLapsOfCompetitorViewEx::Generate() {
  if (!GenerateBase()) return;
  ReadSelection();

  // Eight columns stand before the sections: the lap, a spacer and six more. Every fill method of
  // the report row must add exactly eight cells first, or its section cells slide under the wrong
  // headers.
  AddTextColumns(*this, {{"lgHeader_Lap", 40}});
  AddColumn(kCellText, "lgHeader_Space", 10, 0, false, true, "");
  AddTextColumns(*this, {{"lgHeader_Laptime", 60},
                         {"lgHeader_Diff", 60},
                         {"lgHeader_Gap", 60},
                         {"lgHeader_TimeOfDay", 80},
                         {"lgHeader_Speed", 70},
                         {"lgHeader_Flag", 70}});
  AddSectionColumns();

  if (!m_pRun->IsLoading()) OnRows(kChangeAll, m_pRun, 0);
}

void CLapsOfCompetitorViewEx::AddSectionColumns() {
  AddColumnGroup("lgcycleLabel_Course_Section_Columns");
  // The cells follow the sections as the columns were made, whatever becomes of the track.
  m_courseShapes = ShapesOf(kCourseList);
  CBaseTrack* pTrack = GetTrack();
  if (!pTrack) return;
  const std::string strTime = TranslateLapTimes("lgHeader_Tm");
  for (CBaseSection* pSection : pTrack->GetSectionList(kCourseList)) {
    const std::string strShort = pSection->GetShortName();
    char szKey[128];
    char szCaption[128];
    FormatBounded(szKey, sizeof szKey, "lgHeader_Sec_%d", pSection->GetOrder());
    FormatBounded(szCaption, sizeof szCaption, "%s", strShort.c_str());
    AddColumn(kCellText, szKey, 55, 1, false, false, szCaption);
    // A section with this flag gets a second column, for its time. With order 2 the keys are
    // "lgHeader_Sec_2" and then "lgHeader_Sec_Tm_2". The row methods must therefore give one cell
    // for a plain section and two for this kind, speed before time.
    if (pSection->GetFlags() & CSectionResult::kSectionSpeedAndTime) {
      FormatBounded(szKey, sizeof szKey, "lgHeader_Sec_Tm_%d", pSection->GetOrder());
      FormatBounded(szCaption, sizeof szCaption, "%s %s", strShort.c_str(), strTime.c_str());
      AddColumn(kCellText, szKey, 55, 1, false, false, szCaption);
    }
  }
}

bool CLapsOfCompetitorViewEx::BeginListing() {
  if (!CCompetitorLapsView::BeginListing()) return false;
  // Keys start again with each listing, since heading, best-time and blank rows have no passing id
  // to be keyed by. One driver with two laps takes 0 for the heading, 1 and 2 for the laps, 3 for
  // the best time and 4 for the blank row.
  m_nNextKey = 0;
  return true;
}

CLapsOfCompetitorViewExRow* CLapsOfCompetitorViewEx::NewRow(const CLapRow* pLap) {
  auto* pRow = new CLapsOfCompetitorViewExRow(m_nNextKey++, pLap, this);
  pRow->m_nLabel = m_nLabel;
  return pRow;
}

void CLapsOfCompetitorViewEx::CloseBlock() {
  CLapsOfCompetitorViewExRow* pBest = NewRow(nullptr);
  pBest->FillBestTime(m_pBlockBest);
  AddListed(pBest);
  CLapsOfCompetitorViewExRow* pBlank = NewRow(nullptr);
  pBlank->FillBlank();
  AddListed(pBlank);
  // Marks that no block is open, so the next lap starts a new best and a driver change does not
  // close the same block twice.
  m_pBlockBest = nullptr;
}

void CLapsOfCompetitorViewEx::ListRow(const CResultRow& row) {
  SetLabel(static_cast<int32_t>(m_nLabel), CompetitorLabel(row.GetCompetitor()));
  m_nBest = row.GetBestLapTime();
  m_pPrevious = nullptr;
  m_pBlockBest = nullptr;
  // Laps without a driver index at the start of a competitor match this value and so get no
  // heading. With driver indexes 255, 255, 0 the rows are two laps, their best time, a blank row,
  // the heading of driver 0 and its lap.
  m_nDriver = kNoDriver;
}

void CLapsOfCompetitorViewEx::ListLap(const CResultRow& row, const CLapRow& lap) {
  if (!IsListedWithNumber(lap)) return;
  if (lap.GetDriver() != m_nDriver) {
    // The block before closes whenever it holds a lap, also one of laps without a driver
    // index: its best time must not run on into the next driver's block.
    if (m_pBlockBest) CloseBlock();
    CLapsOfCompetitorViewExRow* pHeading = NewRow(nullptr);
    pHeading->FillDriverHeading(row.GetCompetitor(), lap.GetDriver());
    AddListed(pHeading);
    m_nDriver = lap.GetDriver();
  }
  // The first of equal lap times stays the block's best.
  if (!m_pBlockBest || lap.GetLapTime() < m_pBlockBest->GetLapTime()) m_pBlockBest = &lap;
  CLapsOfCompetitorViewExRow* pRow = NewRow(&lap);
  pRow->FillLap(m_pPrevious, m_nBest);
  AddListed(pRow);
  // Not reset when the driver changes: the first lap of a new block shows its gap to the last lap
  // of the driver before.
  m_pPrevious = &lap;
}

void CLapsOfCompetitorViewEx::EndRow(const CResultRow& row) {
  // A competitor with laps closes its last block, also one without a listed lap.
  if (row.GetLaps().GetCount() > 0) CloseBlock();
  // Moves on after CloseBlock, because NewRow stamps the current label on the closing rows; moved
  // earlier, they would fall under the next competitor's label.
  m_nLabel += 2;
}

// The base gets just the key here, so the row keeps its own pointer to the view, from which it
// reads the section shapes and decimals.
CLapsOfCompetitorViewExRow::CLapsOfCompetitorViewExRow(uint32_t nKey, const CLapRow* pLap,
                                                       CLapsOfCompetitorViewEx* pView)
    : CBaseViewRow(nKey), m_pLap(pLap), m_pView(pView) {}

void CLapsOfCompetitorViewExRow::FillLap(const CLapRow* pPrevious, int64_t nBest) {
  Clear();
  if (!m_pLap) return;
  const CLapRow& lap = *m_pLap;
  const int nDecimals = TextEnvTimeDecimals(kTimeDecimalsIndex);
  AddStringCell(LapNumberText(lap));
  AddTextCell("");
  AddStringCell(TimeText(lap.GetLapTime(), nDecimals), lap.GetLapTime() == nBest ? kAttributeBest : 0);
  AddStringCell(DiffToBest(lap, nBest));
  AddStringCell(DiffToPrevious(lap, pPrevious));
  AddStringCell(TimeText(lap.GetPassingTime(), nDecimals));
  // Wide enough for any double in "%f".
  char szSpeed[400];
  // "%f" writes six decimals, so a speed of 87.5 reads "87.500000"; the view's speed decimals
  // apply to the section cells alone.
  FormatBounded(szSpeed, sizeof szSpeed, "%f", lap.GetSpeed());
  AddTextCell(szSpeed);
  AddStringCell(FlagStartText(lap.GetFlagState()));
  AddSectionCells(lap);
}

void CLapsOfCompetitorViewExRow::FillDriverHeading(const CBaseCompetitor* pCompetitor, uint8_t nDriver) {
  Clear();
  AddTextCell("");
  AddStringCell(pCompetitor ? pCompetitor->GetDriver(nDriver) : std::string(), kAttributeHeading);
  // One empty cell, the heading and these six make up the eight cells before the sections.
  for (int i = 0; i < 6; ++i) AddTextCell("");
  AddEmptySectionCells();
}

void CLapsOfCompetitorViewExRow::FillBestTime(const CLapRow* pBlockBest) {
  Clear();
  AddTextCell("");
  // A competitor whose laps were all left out closes a block without a best lap; the row then
  // formats kNoTime.
  const std::string strTime = TimeText(pBlockBest ? pBlockBest->GetLapTime() : kNoTime, -1);
  char sz[255];
  FormatBounded(sz, sizeof sz, "%s: %s", TranslateLapTimes("lgHeader_BestTm").c_str(), strTime.c_str());
  AddTextCell(sz, kAttributeHeading);
  for (int i = 0; i < 6; ++i) AddTextCell("");
  AddEmptySectionCells();
}

void CLapsOfCompetitorViewExRow::FillBlank() {
  Clear();
  for (int i = 0; i < 8; ++i) AddTextCell("");
  AddEmptySectionCells();
}

void CLapsOfCompetitorViewExRow::AddSectionCells(const CLapRow& lap) {
  int nIndex = 0;
  for (const CBaseResultView::SSectionShape& section : m_pView->GetCourseSectionShapes()) {
    // The index advances once per section, not per cell, so the speed and the time of one section
    // come from the same result.
    const CSectionResult* pResult = lap.GetSectionResultAt(nIndex++);
    if (CBaseResultView::ShowsSpeed(section.nFlags)) AddSectionCell(pResult, true, m_pView->m_nSpeedDecimals);
    if (CBaseResultView::ShowsTime(section.nFlags)) AddSectionCell(pResult, false, m_pView->m_nSectionDecimals);
  }
}

// Adds one cell in every case, an empty one when the lap has no result for the section, so the
// cells after it keep their columns. The stop mark goes before the values: a stopped section with
// two columns reads "STOP" in both. With 1 decimal a speed of 87.26 reads "87.3".
void CLapsOfCompetitorViewExRow::AddSectionCell(const CSectionResult* pResult, bool bSpeed, int nDecimals) {
  char sz[64] = "";
  if (pResult && pResult->IsStoppedMarked())
    FormatBounded(sz, sizeof sz, "STOP");
  else if (pResult && bSpeed)
    FormatBounded(sz, sizeof sz, "%0.*f", nDecimals, pResult->GetSpeed());
  else if (pResult)
    FormatTime(sz, sizeof sz, pResult->GetDuration(), true, nDecimals, false, 0, 0);
  AddTextCell(sz);
}

// Uses the same two tests as AddSectionCells, so rows without a lap get as many cells as lap rows;
// a change to one of the methods must be made in the other.
void CLapsOfCompetitorViewExRow::AddEmptySectionCells() {
  for (const CBaseResultView::SSectionShape& section : m_pView->GetCourseSectionShapes()) {
    if (CBaseResultView::ShowsSpeed(section.nFlags)) AddTextCell("");
    if (CBaseResultView::ShowsTime(section.nFlags)) AddTextCell("");
  }
}
