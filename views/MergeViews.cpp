/*
 * Shows the stored rows of a merge as a table that follows their changes, and lists the merge's
 * sources in a second, static table. Generate reads the parameters, attaches to the merge, fixes
 * the source ids and makes the columns of the merge's kind. Each notification then runs through
 * ApplyRows, which rebinds, adds and removes rows, and OrderRows, which sorts, numbers, labels and
 * fills them; m_changes gathers what has to be sent. Cells carry no column name, so each Fill must
 * write them in the order in which the Add...Columns methods made the columns.
 */
#include "views/MergeViews.h"

#include <algorithm>
#include <cstring>

#include "foundation/BoundedFormat.h"
#include "foundation/DebugPrint.h"
#include "foundation/Languages.h"
#include "foundation/TimeText.h"
#include "model/BaseCategory.h"
#include "model/BaseEvent.h"
#include "model/BaseMerge.h"
#include "model/BaseMergeRow.h"
#include "model/BaseRun.h"
#include "model/EntityConventions.h"
#include "results/ResultSettings.h"
#include "views/ViewColumns.h"
#include "views/ViewData.h"

namespace {

// Entity kind of the user competitor fields.
constexpr int kMergeCompetitorFields = 3;
// The competitor status whose per-source laps a race merge does not show.
constexpr uint8_t kStatusNoSourceLaps = 3;

// Tested on the unsigned value, since source ids are held as signed numbers.
bool IsMergeId(int32_t nId) { return (static_cast<uint32_t>(nId) & kMergeIdBit) != 0; }

// Asked again at each use, so a row filled later follows the settings of that moment.
uint8_t Format() { return static_cast<uint8_t>(GetResultFormat()); }
uint8_t Truncation() { return static_cast<uint8_t>(GetResultTruncation()); }

// The compact time text of a source cell's time; empty for no time.
std::string SourceTime(int64_t nTime) {
  char sz[64];
  FormatTime(sz, sizeof sz, nTime, true, -1, false, Format(), Truncation());
  return sz;
}

// Category ids are looked up within the merge; -1 means no category. An unknown category gives an
// empty cell here, while OrderRows heads it with "---".
std::string CategoryName(CViewData* pData, uint32_t nMergeId, int32_t nCategory) {
  const CBaseCategory* pCategory = pData && nCategory != -1 ? pData->FindCategory(nMergeId, nCategory) : nullptr;
  return pCategory ? pCategory->GetName() : std::string();
}

}  // namespace

// --- the merge results view ------------------------------------------------------------------

CMergeResultsView::~CMergeResultsView() {
  // Pending changes are dropped unsent, and the view then leaves the merge so that no notification
  // reaches a destroyed object.
  m_changes.Discard();
  CMergeRowsObserver::LeaveAll(this);
}

void CMergeResultsView::Generate() {
  uint32_t nId = 0;
  m_nMergeId = m_Parameters.Get("UniqueID", nId) ? nId : 0xFFFFFFFF;
  int64_t nSort = 0;
  // Being able to read the parameter turns the mode on; the number itself is not used.
  m_nCategoryMode = m_Parameters.Get("SortByCategory", nSort) ? 1 : 0;
  uint32_t nFilter = kNoCategoryFilter;
  m_nCategoryFilter = m_Parameters.Get("CategoryFilter", nFilter) ? nFilter : kNoCategoryFilter;
  // A filter implies category mode, so the rows shown are numbered from 1 within their category
  // instead of by their place in the whole merge.
  if (m_nCategoryFilter != kNoCategoryFilter) m_nCategoryMode = 1;

  m_pMerge = m_pData ? m_pData->FindMerge(m_nMergeId) : nullptr;
  if (!m_pMerge) return;
  // While attached the merge keeps its rows loaded.
  CMergeRowsObserver::Attach(m_pMerge);
  // Needed before the columns are made: the widths, the set of columns and the class of the rows
  // depend on it.
  m_nMergeKind = m_pMerge->GetType();
  // The per-source cells follow these ids, so that they stay in step with the columns made
  // now whatever happens to the merge's sources later.
  m_sourceIds = m_pMerge->GetSources();
  switch (m_nMergeKind) {
    case CBaseMerge::kTypeTime: AddPracticeColumns(); break;
    case CBaseMerge::kTypeLapsThenTime: AddRaceColumns(); break;
    case CBaseMerge::kTypePoints: AddPointsColumns(); break;
    default: return;
  }
  ApplyRows(kChangeAll);
  // The generator sends every row to each new subscription.
  m_changes.Discard();
}

// The three columns match the first three cells of BeginFill. A column group is only a heading and
// takes no cell.
void CMergeResultsView::AddGeneralColumns() {
  AddColumnGroup("lgLabel_General_Columns");
  AddColumn(kCellDWord, "lgHeader_Pos", 45, 1, true, false);
  AddColumn(kCellDWord, "lgcycleHeader_PosInCategory", m_nMergeKind == CBaseMerge::kTypeTime ? 45 : 40, 1, false, false);
  AddColumn(kCellInteger, "lgHeader_Appeared", 65, 1, false, false);
}

// Makes ten fixed columns plus the user fields, in the order BeginFill writes them. With two user
// fields a row starts with 3 + 10 + 2 = 15 cells before the cells of its kind.
void CMergeResultsView::AddCompetitorColumns(bool bPoints) {
  AddColumnGroup("lgLabel_Competitor_Columns");
  AddColumn(kCellText, "lgHeader_No", 40, 1, true, false);
  AddColumn(kCellText, "lgHeader_First_Name", 60, 0, false, false);
  AddColumn(kCellText, "lgHeader_Last_Name", 100, 0, false, false);
  AddColumn(kCellText, "lgHeader_Name", 130, 0, true, false);
  AddColumn(kCellText, "lgcycleHeader_Category", 80, 0, true, false);
  AddColumn(kCellText, bPoints ? "lgHeader_ChampionshipPoints" : "lgHeader_Points", 50, 1, true, false);
  AddColumn(kCellText, "lgHeader_Comment", 100, 0, false, false);
  AddColumn(kCellDWord, "lgHeader_Marker", 30, 1, false, false);
  AddFieldColumns(kMergeCompetitorFields);
  // The rows write as many field cells as there were columns for.
  m_nFieldCount = m_pData ? m_pData->GetFieldCount(kMergeCompetitorFields) : 0;
  AddColumn(kCellText, "lgcycleHeader_Bike_RegNumber", 60, 0, false, false);
  AddColumn(kCellTransponders, "lgHeader_Car_Transponders", 60, 1, false, false);
}

// Six result columns, then two blocks with a column per source: all first times, then all second
// times. Three sources give 6 + 2 * 3 = 12 cells, in the order CPracticeMergeRow::Fill writes
// them.
void CMergeResultsView::AddPracticeColumns() {
  AddGeneralColumns();
  AddCompetitorColumns(false);
  AddColumnGroup("lgLabel_Result_Columns");
  AddColumn(kCellTime, "lgHeader_OverallBestTime", 100, 1, true, false);
  AddColumn(kCellText, "lgHeader_InSession", 100, 0, true, false);
  AddColumn(kCellDiff, "lgHeader_Diff", 55, 1, true, false);
  AddColumn(kCellDiff, "lgHeader_Gap", 55, 1, true, false);
  AddColumn(kCellTime, "lgHeader_2ndOverallBestTime", 100, 1, false, false);
  AddColumn(kCellText, "lgHeader_2ndInSession", 100, 0, false, false);
  const CLanguages& languages = CLanguages::GetInstance();
  AddRunColumns(kCellText, "Best", languages.Translate("lgHeader_BestTm"), 70);
  AddRunColumns(kCellText, "2nd", languages.Translate("lgHeader_2nd_Best"), 70);
}

// Five result columns, then a text block with laps and time per source and a block with the time
// alone, as CRaceMergeRow::Fill writes them.
void CMergeResultsView::AddRaceColumns() {
  AddGeneralColumns();
  AddCompetitorColumns(false);
  AddColumnGroup("lgLabel_Result_Columns");
  AddColumn(kCellInteger, "lgHeader_Laps", 65, 1, true, false);
  AddColumn(kCellTime, "lgHeader_TotalTm", 95, 1, true, false);
  AddColumn(kCellText, "lgHeader_InSession", 100, 0, false, false);
  AddColumn(kCellDiff, "lgHeader_Diff", 65, 1, true, false);
  AddColumn(kCellDiff, "lgHeader_Gap", 65, 1, true, false);
  AddRunColumns(kCellText, "", "", 75);
  AddRunColumns(kCellTime, "ZB", CLanguages::GetInstance().Translate("lgHeader_TotalTm"), 95);
}

void CMergeResultsView::AddPointsColumns() {
  AddGeneralColumns();
  AddCompetitorColumns(true);
  AddColumnGroup("lgLabel_Result_Columns");
  AddColumn(kCellText, "lgHeader_TotalPoints", 65, 1, true, false);
  // The gaps are points here, so these are text columns and not the kCellDiff columns of the other
  // kinds.
  AddColumn(kCellText, "lgHeader_Diff", 55, 1, true, false);
  AddColumn(kCellText, "lgHeader_Gap", 55, 1, true, false);
  AddColumn(kCellInteger, "lgHeader_Laps", 65, 1, false, false);
  AddColumn(kCellTime, "lgHeader_TotalTm", 95, 1, false, false);
  AddColumn(kCellTime, "lgHeader_OverallBestTime", 100, 1, true, false);
  AddRunColumns(kCellText, "", "", 40);
  AddRunColumns(kCellTime, "ZB", CLanguages::GetInstance().Translate("lgHeader_TotalTm"), 95);
}

// Makes one block of source columns. The prefix keeps the keys of two blocks apart: source 1 is
// lgHeader_RunName1 in one and lgHeader_RunNameZB1 in the other.
void CMergeResultsView::AddRunColumns(int nType, const char* pszPrefix, const std::string& strSuffix, int nWidth) {
  int n = 0;
  for (int32_t nSource : m_sourceIds) {
    // Runs and merges share one count, so a run, a merge and a run are R1., M2. and R3. The merge
    // info view numbers its sources in the same way.
    ++n;
    char szKey[96];
    FormatBounded(szKey, sizeof szKey, "%s%s%d", "lgHeader_RunName", pszPrefix, n);
    // A caption that does not fit in 63 characters shows nothing rather than a fragment.
    char szCaption[64];
    // Only a run can supply a preamble for the caption; a merge always gets its number.
    const CBaseRun* pRun = m_pData && !IsMergeId(nSource) ? m_pData->FindRun(static_cast<uint32_t>(nSource)) : nullptr;
    if (pRun && !pRun->GetPreamble().empty())
      FormatBounded(szCaption, sizeof szCaption, "%s %s", pRun->GetPreamble().c_str(), strSuffix.c_str());
    else
      FormatBounded(szCaption, sizeof szCaption, "%s%d. %s", IsMergeId(nSource) ? "M" : "R", n, strSuffix.c_str());
    AddColumn(nType, szKey, nWidth, 1, false, false, szCaption);
  }
}

// A row without a category (-1) equals kNoCategoryFilter as an unsigned number, so no filter can
// select just those rows.
bool CMergeResultsView::IsShown(const CBaseMergeRow& row) const {
  return m_nCategoryFilter == kNoCategoryFilter || static_cast<uint32_t>(row.GetCategory()) == m_nCategoryFilter;
}

// The new row is added and noted for sending but still has no cells; OrderRows fills it before
// anything is sent.
CMergeResultsViewRow* CMergeResultsView::NewRow(CBaseMergeRow* pRow) {
  CMergeResultsViewRow* pViewRow = nullptr;
  switch (m_nMergeKind) {
    case CBaseMerge::kTypeTime: pViewRow = new CPracticeMergeRow(this, pRow); break;
    case CBaseMerge::kTypeLapsThenTime: pViewRow = new CRaceMergeRow(this, pRow); break;
    case CBaseMerge::kTypePoints: pViewRow = new CPointsMergeRow(this, pRow); break;
    default: return nullptr;
  }
  AddRow(pViewRow);
  m_changes.Added(pViewRow);
  return pViewRow;
}

void CMergeResultsView::BindRows() {
  // Collected first, so that m_Rows is not changed while it is being walked.
  std::vector<CBaseViewRow*> gone;
  for (CBaseViewRow* pRow : m_Rows) {
    auto* pViewRow = static_cast<CMergeResultsViewRow*>(pRow);
    // The old pointer may belong to a freed row, so it is overwritten without being read. The view
    // row's key is the merge row's id.
    pViewRow->SetMergeRow(m_pMerge ? m_pMerge->GetRows().Lookup(pRow->m_nKey) : nullptr);
    if (!pViewRow->GetMergeRow()) gone.push_back(pRow);
  }
  for (CBaseViewRow* pRow : gone) m_changes.Removed(pRow);
}

void CMergeResultsView::ApplyRows(int32_t nKind) {
  // The range test relies on the three kinds being consecutive numbers; other kinds have neither
  // columns nor rows.
  if (!m_pMerge || m_nMergeKind < CBaseMerge::kTypeTime || m_nMergeKind > CBaseMerge::kTypePoints) return;
  // Also takes out the rows a removal names: the merge no longer holds them.
  BindRows();
  if (nKind == kChangeAll || nKind == kChangeAdded || nKind == kChangeModified) {
    CObjectVector<CBaseMergeRow>& rows = m_pMerge->GetRowList(nKind == kChangeAll ? 0 : 1);
    for (CBaseMergeRow* pMergeRow : rows) {
      if (!pMergeRow) continue;
      auto* pRow = static_cast<CMergeResultsViewRow*>(FindRow(static_cast<uint32_t>(pMergeRow->GetRowId())));
      const bool bShown = IsShown(*pMergeRow);
      if (!pRow) {
        // A row can also be new to the view on a modification, when its category has just come to
        // match the filter.
        if (bShown) NewRow(pMergeRow);
      } else if (!bShown) {
        // Without a merge row it no longer counts in its category, and a Fill leaves its cells
        // alone.
        pRow->SetMergeRow(nullptr);
        m_changes.Removed(pRow);
      } else if (nKind == kChangeModified) {
        m_changes.Modified(pRow);
      }
    }
  }
  // Done for every kind of change, as a removal also shifts the numbers of the rows that stay.
  OrderRows();
  // Outside category mode OrderRows gives marked rows label 1 and the others label 0. Only label 0
  // gets a heading, and only if the merge's parameters hold a text for it.
  if (!IsCategoryMode()) {
    ClearLabels();
    const std::string strNotQualified = m_pMerge->GetParameters().GetString("NotQualifiedDescription");
    if (!strNotQualified.empty()) SetLabel(0, strNotQualified);
  }
}

void CMergeResultsView::OrderRows() {
  // What the consoles hold of each row not already going out, to find the rows that change
  // only through their neighbours.
  struct SHeld {
    CBaseViewRow* pRow;
    std::string strCells;
    uint32_t nLabel;
    uint16_t nPosition;
  };
  std::vector<SHeld> held;
  for (CBaseViewRow* pRow : m_Rows) {
    auto* pViewRow = static_cast<CMergeResultsViewRow*>(pRow);
    // Taken before the position and the cells are overwritten below. Rows already noted as added
    // or modified go out anyway and need no comparison.
    if (!m_changes.IsAdded(pRow) && !m_changes.IsModified(pRow))
      held.push_back({pRow, std::string(reinterpret_cast<const char*>(pRow->GetData()), pRow->GetLength()),
                      pRow->m_nLabel, pRow->m_nPosition});
    pRow->m_nPosition = pViewRow->GetMergeRow() ? pViewRow->GetMergeRow()->GetPosition() : CBaseViewRow::kNoPosition;
  }
  std::vector<CBaseViewRow*> ordered(m_Rows.begin(), m_Rows.end());
  std::sort(ordered.begin(), ordered.end(), [](const CBaseViewRow* a, const CBaseViewRow* b) {
    // The key settles equal positions, so the order is the same each time although std::sort is
    // not stable.
    return a->m_nPosition != b->m_nPosition ? a->m_nPosition < b->m_nPosition : a->m_nKey < b->m_nKey;
  });
  // Only the list is rebuilt; the same row objects go back in sorted order.
  m_Rows.RemoveAll();
  for (CBaseViewRow* pRow : ordered) m_Rows.Add(pRow);

  m_categoryCounts.clear();
  for (CBaseViewRow* pRow : m_Rows) {
    auto* pViewRow = static_cast<CMergeResultsViewRow*>(pRow);
    if (const CBaseMergeRow* pMergeRow = pViewRow->GetMergeRow()) {
      // A category seen for the first time starts at 0, so numbering begins at 1. Rows of
      // categories A, B, A, B get 1, 1, 2, 2, which is why the sort has to come first.
      uint32_t& nCount = m_categoryCounts[pMergeRow->GetCategory()];
      pViewRow->m_nPosInCategory = ++nCount;
      pRow->m_nLabel = pMergeRow->GetFilterMark() ? 1 : 0;
    }
    // BeginFill reads the mode and the number in the category, so both are set before Fill.
    pViewRow->m_nCategoryMode = m_nCategoryMode;
    pRow->Fill(m_pData);
  }

  if (IsCategoryMode()) {
    ClearLabels();
    m_categoryLabels.clear();
    // Labels are given in the order in which the categories first appear, in steps of two: rows of
    // A, B, A get 1, 3, 1. They replace the labels set from the filter mark above.
    int32_t nLabel = 1;
    for (CBaseViewRow* pRow : m_Rows) {
      const CBaseMergeRow* pMergeRow = static_cast<CMergeResultsViewRow*>(pRow)->GetMergeRow();
      if (!pMergeRow) continue;
      const int32_t nCategory = pMergeRow->GetCategory();
      auto it = m_categoryLabels.find(nCategory);
      if (it == m_categoryLabels.end()) {
        it = m_categoryLabels.emplace(nCategory, nLabel).first;
        const CBaseCategory* pCategory = m_pData ? m_pData->FindCategory(m_nMergeId, nCategory) : nullptr;
        if (!pCategory)
          DebugPrint("CMergeResultsView(): Category (0x%x) not found in merge (0x%x)\n", static_cast<unsigned>(nCategory),
                     static_cast<unsigned>(m_nMergeId));
        SetLabel(nLabel, pCategory ? pCategory->GetName() : std::string("---"));
        nLabel += 2;
      }
      pRow->m_nLabel = static_cast<uint32_t>(it->second);
    }
  }

  // If the first of a category leaves, the second becomes 1 there and must be sent, although the
  // merge reported no change to it. The lengths are compared first, so memcmp stays within both
  // buffers.
  for (const SHeld& h : held) {
    if (h.pRow->m_nLabel != h.nLabel || h.pRow->m_nPosition != h.nPosition ||
        h.strCells.size() != h.pRow->GetLength() ||
        std::memcmp(h.strCells.data(), h.pRow->GetData(), h.strCells.size()) != 0)
      m_changes.Modified(h.pRow);
  }
}

void CMergeResultsView::OnNotify(int32_t nKind, CMergeRowsSubject*, int64_t) {
  ApplyRows(nKind);
  if (nKind == kChangeAll) {
    // A reload: the complete row set says everything.
    m_changes.Send(kChangeAll);
    return;
  }
  // One notification can cause all three: a modified row may enter or leave the filter and change
  // the numbers of its neighbours.
  m_changes.SendInOrder({kChangeAdded, kChangeModified, kChangeRemoved});
}

void CMergeResultsView::OnSubjectRemoved(CMergeRowsSubject*) {
  m_pMerge = nullptr;
  // The merge rows go with the merge, so no view row may keep a pointer to one. With m_pMerge
  // null, ApplyRows does nothing from here on.
  for (CBaseViewRow* pRow : m_Rows) static_cast<CMergeResultsViewRow*>(pRow)->SetMergeRow(nullptr);
}

// --- its rows --------------------------------------------------------------------------------

CMergeResultsViewRow::CMergeResultsViewRow(CMergeResultsView* pView, CBaseMergeRow* pRow)
    : CBaseViewRow(pRow ? static_cast<uint32_t>(pRow->GetRowId()) : 0, false), m_pView(pView), m_pMergeRow(pRow) {}

std::string CMergeResultsViewRow::GetRunOrMergeName(CViewData* pData, int32_t nSourceId) {
  if (!pData) return std::string();
  if (IsMergeId(nSourceId)) {
    const CBaseMerge* pMerge = pData->FindMerge(static_cast<uint32_t>(nSourceId));
    return pMerge ? pMerge->GetName() : std::string();
  }
  const CBaseRun* pRun = pData->FindRun(static_cast<uint32_t>(nSourceId));
  return pRun ? pRun->GetName() : std::string();
}

// Null also when the row has no cell for that source; the callers then write a placeholder, so
// that later cells stay under their columns.
const CBaseMergeCell* CMergeResultsViewRow::FindCell(int32_t nSourceId) const {
  return m_pMergeRow ? m_pMergeRow->FindCell(nSourceId) : nullptr;
}

bool CMergeResultsViewRow::BeginFill(CViewData* pData) {
  // Tested before Clear, because the old cells have to survive when there is nothing to fill from.
  if (!m_pMergeRow) return false;
  Clear();
  const CBaseMergeRow& row = *m_pMergeRow;
  const uint8_t nStatus = row.GetStatus();

  // General cells.
  const uint32_t nPosition = m_nCategoryMode ? m_nPosInCategory : row.GetPosition();
  std::string strPosition;
  // Statuses 1 to 5 show their text instead of the number, but the cell's value stays the
  // position. A row placed 7 overall and 3 in its category shows 3 in category mode.
  if (nStatus >= 1 && nStatus <= 5) {
    strPosition = StatusText(nStatus, false);
  } else {
    char sz[16];
    FormatBounded(sz, sizeof sz, "%d", static_cast<int>(nPosition));
    strPosition = sz;
  }
  AddDWordCell(nPosition, 0, strPosition.c_str());
  AddDWordCell(m_nPosInCategory);
  AddIntegerCell(row.GetCells().GetCount());

  // Competitor cells, names as stored.
  AddStringCell(row.GetNumber());
  AddStringCell(row.GetFirstName());
  AddStringCell(row.GetLastName());
  // The stored form carries no name: a row read from it names the rider by first and last name.
  const std::string strName = row.GetDriverName(255);
  AddStringCell(strName.empty() ? CBaseCompetitor::DeriveName(row.GetFirstName(), row.GetLastName()) : strName);
  AddStringCell(CategoryName(pData, m_pView->GetMergeId(), row.GetCategory()));
  AddStringCell(FormatPoints(row.GetTotalPoints()));
  AddStringCell(row.GetComment());
  // Statuses 1 to 5 share three marker values; any other status, whose row shows a position, gets
  // 0.
  int32_t nMarker = 0;
  if (nStatus == 2 || nStatus == 5)
    nMarker = 10;
  else if (nStatus == 4)
    nMarker = 8;
  else if (nStatus == 1 || nStatus == 3)
    nMarker = 9;
  AddIntegerCell(nMarker);
  // The count was fixed when the columns were made, so the registration and the transponders stay
  // under their own columns.
  for (int i = 0; i < m_pView->GetFieldCount(); ++i) AddStringCell(row.GetAdditional(i));
  AddStringCell(row.GetRegistration());
  AddTransponderCell(pData, &row);
  return true;
}

void CPracticeMergeRow::Fill(CViewData* pData) {
  if (!BeginFill(pData)) return;
  const CBaseMergeRow& row = *m_pMergeRow;
  const CBaseMergeCell& total = row.GetTotalCell();
  AddTimeCell(total.GetTime1(), 0, kDefaultDecimals, nullptr, 0, 0);
  // The first cell with the summary's best time names the source, so when two sources share that
  // time the earlier cell wins. The dash stays if none matches.
  std::string strBestIn = "-";
  for (const CBaseMergeCell* pCell : row.GetCells()) {
    // A summary without a time was driven in no source.
    if (pCell && total.GetTime1() != kNoTime && pCell->GetTime1() == total.GetTime1()) {
      strBestIn = GetRunOrMergeName(pData, pCell->GetId());
      break;
    }
  }
  AddStringCell(strBestIn);
  AddPlainDiffCell(row.GetGapToFirst(), Format(), Truncation());
  AddPlainDiffCell(row.GetGapToPrevious(), Format(), Truncation());
  AddPlainTimeCell(total.GetTime2(), Format(), Truncation());
  std::string strSecondIn;
  for (const CBaseMergeCell* pCell : row.GetCells()) {
    if (pCell && total.GetTime2() != kNoTime &&
        (pCell->GetTime1() == total.GetTime2() || pCell->GetTime2() == total.GetTime2())) {
      strSecondIn = GetRunOrMergeName(pData, pCell->GetId());
      break;
    }
  }
  AddStringCell(strSecondIn);
  // Walks the ids the columns were made for, not the row's own cells, so a source the row lacks
  // still gets an empty cell.
  for (int32_t nSource : m_pView->GetSourceIds()) {
    const CBaseMergeCell* pCell = FindCell(nSource);
    AddStringCell(pCell ? SourceTime(pCell->GetTime1()) : std::string());
  }
  for (int32_t nSource : m_pView->GetSourceIds()) {
    const CBaseMergeCell* pCell = FindCell(nSource);
    AddStringCell(pCell ? SourceTime(pCell->GetTime2()) : std::string());
  }
}

void CRaceMergeRow::Fill(CViewData* pData) {
  if (!BeginFill(pData)) return;
  const CBaseMergeRow& row = *m_pMergeRow;
  const CBaseMergeCell& total = row.GetTotalCell();
  AddIntegerCell(total.GetLaps());
  AddPlainTimeCell(total.GetLapsTime(), Format(), Truncation());
  // Names the first source whose laps equal the summary's laps; the dash stays if none does.
  std::string strLapsIn = "-";
  for (const CBaseMergeCell* pCell : row.GetCells()) {
    if (pCell && pCell->GetLaps() == total.GetLaps()) {
      strLapsIn = GetRunOrMergeName(pData, pCell->GetId());
      break;
    }
  }
  AddStringCell(strLapsIn);
  AddPlainDiffCell(row.GetGapToFirst(), Format(), Truncation());
  AddPlainDiffCell(row.GetGapToPrevious(), Format(), Truncation());
  for (int32_t nSource : m_pView->GetSourceIds()) {
    const CBaseMergeCell* pCell = FindCell(nSource);
    if (!pCell || row.GetStatus() == kStatusNoSourceLaps) {
      AddTextCell("-");
      continue;
    }
    char sz[96];
    // Twelve laps show as "12  [time]", and as "12  []" when the source has no time.
    FormatBounded(sz, sizeof sz, "%d  [%s]", static_cast<int>(pCell->GetLaps()), SourceTime(pCell->GetLapsTime()).c_str());
    AddTextCell(sz);
  }
  for (int32_t nSource : m_pView->GetSourceIds()) {
    const CBaseMergeCell* pCell = FindCell(nSource);
    // A missing source is written as kNoTime, which keeps one cell per column.
    AddPlainTimeCell(pCell ? pCell->GetLapsTime() : kNoTime, Format(), Truncation());
  }
}

void CPointsMergeRow::Fill(CViewData* pData) {
  if (!BeginFill(pData)) return;
  const CBaseMergeRow& row = *m_pMergeRow;
  const CBaseMergeCell& total = row.GetTotalCell();
  AddStringCell(FormatPoints(total.GetPoints()));
  // The gap fields hold points in this kind of merge, with kNoTime still meaning none. If either
  // gap is missing, both cells show a dash.
  if (row.GetGapToFirst() == kNoTime || row.GetGapToPrevious() == kNoTime) {
    AddTextCell("-");
    AddTextCell("-");
  } else {
    AddStringCell(FormatPoints(static_cast<double>(row.GetGapToFirst())));
    AddStringCell(FormatPoints(static_cast<double>(row.GetGapToPrevious())));
  }
  AddIntegerCell(total.GetLaps());
  AddTimeCell(total.GetLapsTime(), 0, kDefaultDecimals, nullptr, 0, 0);
  AddTimeCell(total.GetTime1(), 0, kDefaultDecimals, nullptr, 0, 0);
  for (int32_t nSource : m_pView->GetSourceIds()) {
    const CBaseMergeCell* pCell = FindCell(nSource);
    if (!pCell)
      AddTextCell("--");
    else if (!pCell->GetStatusText().empty() && pCell->GetPoints() == 0.0)
      AddStringCell(pCell->GetStatusText());
    else
      AddStringCell(FormatPoints(pCell->GetPoints()));
  }
  for (int32_t nSource : m_pView->GetSourceIds()) {
    const CBaseMergeCell* pCell = FindCell(nSource);
    AddTimeCell(pCell ? pCell->GetLapsTime() : kNoTime, 0, kDefaultDecimals, nullptr, 0, 0);
  }
}

// --- the merge info view ---------------------------------------------------------------------

void CMergeInfoView::Generate() {
  uint32_t nId = 0;
  m_nMergeId = m_Parameters.Get("UniqueID", nId) ? nId : 0xFFFFFFFF;
  m_pMerge = m_pData ? m_pData->FindMerge(m_nMergeId) : nullptr;
  if (!m_pMerge) return;
  AddColumn(kCellText, "lgHeader_ShortName", 5, 0, true, false);
  AddColumn(kCellText, "lgHeader_Name", 200, 0, true, false);
  int32_t nIndex = 0;
  for (int32_t nSource : m_pMerge->GetSources()) {
    // Counts from 1 over runs and merges together, which gives the numbers used in the source
    // captions of the merge results view.
    auto* pRow = new CMergeInfoViewRow(static_cast<uint32_t>(nSource), ++nIndex);
    pRow->Fill(m_pData);
    AddRow(pRow);
  }
}

void CMergeInfoViewRow::Fill(CViewData* pData) {
  Clear();
  const int32_t nSource = static_cast<int32_t>(m_nKey);
  // Stays empty for an id with neither the merge bit nor the run bit.
  char szShort[12] = "";
  if (IsMergeId(nSource))
    FormatBounded(szShort, sizeof szShort, "M%d.", m_nIndex);
  else if (m_nKey & kRunIdBit)
    FormatBounded(szShort, sizeof szShort, "R%d.", m_nIndex);
  AddTextCell(szShort);

  std::string strEvent, strName;
  // Tells a source the data does not hold, which leaves the name cell empty, from one that is held
  // but has no event, which gives " - Heat 1" instead of "Spring Cup - Heat 1".
  bool bHeld = false;
  int32_t nEvent = -1;
  if (pData && IsMergeId(nSource)) {
    if (const CBaseMerge* pMerge = pData->FindMerge(m_nKey)) {
      bHeld = true;
      strName = pMerge->GetName();
      nEvent = pMerge->GetEventId();
    }
  } else if (pData) {
    if (const CBaseRun* pRun = pData->FindRun(m_nKey)) {
      bHeld = true;
      strName = pRun->GetName();
      nEvent = pRun->GetEventId();
    }
  }
  // A text past 254 characters shows nothing rather than a fragment.
  char szName[255] = "";
  if (bHeld) {
    // pData needs no test here, because bHeld is set only after a lookup through it.
    const CBaseEvent* pEvent = nEvent != -1 ? pData->FindEvent(static_cast<uint32_t>(nEvent)) : nullptr;
    if (pEvent) strEvent = pEvent->GetName();
    FormatBounded(szName, sizeof szName, "%s - %s", strEvent.c_str(), strName.c_str());
  }
  AddTextCell(szName);
}
