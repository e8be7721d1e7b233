// The competitor block shared by the one-competitor-per-row views: its columns on the view
// side and its cells on the row side. The two must stay in step, cell for column.
#include <string>

#include "foundation/BoundedFormat.h"
#include "foundation/GeneralText.h"
#include "foundation/Languages.h"
#include "model/BaseCategory.h"
#include "model/BaseCompetitor.h"
#include "model/BaseRun.h"
#include "model/EntityConventions.h"
#include "views/BaseView.h"
#include "views/BaseViewRow.h"
#include "views/ViewColumns.h"
#include "views/ViewData.h"

namespace {

// Entity kind of the user competitor fields.
constexpr int kCompetitorFields = 3;

// The competitor's category in the view's run, merge or event (by the id's kind bit, the run's
// first), and the run when the category was found in one. A competitor's -1 (no category)
// finds nothing.
const CBaseCategory* FindCategory(CViewData* pData, uint32_t nObjectId, int32_t nCategoryId, const CBaseRun** ppRun) {
  *ppRun = nullptr;
  // The caller's run pointer is already null here, so an early return leaves no stale run behind.
  if (!pData || nCategoryId == -1) return nullptr;
  const CBaseCategory* pCategory = pData->FindCategory(nObjectId, nCategoryId);
  // A category found through an event or merge id leaves the run null, and the start time cell
  // then stays empty.
  if (pCategory && (nObjectId & kRunIdBit)) *ppRun = pData->FindRun(nObjectId);
  return pCategory;
}

}  // namespace

// The order here is the contract for both branches of AddCompetitorCells: a column added, moved or
// removed needs the same change in each. There are 5 leading columns, 9 more when bFull is set,
// the user fields, and 3 at the end; with two user fields that makes 19 in full and 10 without.
void CBaseView::AddCompetitorColumns(bool bFull) {
  AddColumnGroup("lgLabel_Competitor_Columns");
  AddColumn(kCellText, "lgHeader_No", 40, 1, true, false);
  AddColumn(kCellText, "lgHeader_First_Name", 60, 0, false, false);
  AddColumn(kCellText, "lgHeader_Last_Name", 100, 0, false, false);
  AddColumn(kCellText, "lgHeader_Name", 130, 0, true, false);
  AddColumn(kCellText, "lgcycleHeader_Category", 80, 0, true, false);
  if (bFull) {
    AddColumn(kCellDouble, "lgHeader_Points", 50, 1, false, false);
    AddColumn(kCellText, "lgHeader_Comment", 100, 0, false, false);
    AddColumn(kCellDWord, "lgHeader_Start_Pos", 60, 1, false, false);
    AddColumn(kCellDWord, "lgHeader_IsHidden", 40, 0, false, false);
    AddColumn(kCellText, "lgHeader_Status", 60, 0, false, false);
    AddColumn(kCellTime, "lgHeader_MinimumLaptime", 30, 0, false, false);
    AddColumn(kCellTime, "lgcycleHeader_TotalBonusTime", 30, 0, false, false);
    AddColumn(kCellDouble, "lgcycleHeader_TotalBonusPoints", 50, 1, false, false);
    AddColumn(kCellTime, "lgHeader_StartTime", 60, 1, false, false);
  }
  AddFieldColumns(kCompetitorFields);
  // Remembers how many field columns were made now, so that rows filled later can pass this count
  // and keep to it.
  m_nCompetitorFields = m_pData ? m_pData->GetFieldCount(kCompetitorFields) : 0;
  AddColumn(kCellText, "lgcycleHeader_Bike_RegNumber", 60, 0, false, false);
  AddColumn(kCellText, "lgcycleHeader_Competitor_RegNumber", 60, 0, false, false);
  AddColumn(kCellTransponders, "lgHeader_Car_Transponders", 60, 1, false, false);
}

void CBaseViewRow::AddCompetitorCells(CViewData* pData, const CBaseCompetitor* pCompetitor, uint32_t nObjectId,
                                      bool bFull, uint8_t nDriver, uint8_t nAttribute, bool bUpperCase,
                                      uint8_t nNameMode, int nFieldCount) {
  // A given count wins, even 0. If the view was made with 2 fields and a third definition arrives
  // later, passing 2 still writes two cells; -1 would write three and shift the cells behind them.
  // Without data the fallback is 0.
  const int nFields = nFieldCount >= 0 ? nFieldCount : pData ? pData->GetFieldCount(kCompetitorFields) : 0;
  if (!pCompetitor) {
    // A row without a competitor keeps the block's shape, with nothing in it.
    AddTextCell("", nAttribute);
    // The three names and the category.
    for (int i = 0; i < 4; ++i) AddTextCell("", 0);
    if (bFull) {
      // The empty text is passed on purpose: a null would make the writer show "-" here and "0" in
      // the integer cells below.
      AddDoubleCell(0.0, 0, "");
      AddTextCell("", 0);
      AddIntegerCell(0, 0, "");
      AddIntegerCell(0, 0, "");
      AddTextCell("", 0);
      // Null is fine for times, since kNoTime already formats to an empty text.
      AddTimeCell(kNoTime, 0, kDefaultDecimals, nullptr, 0, 0);
      AddTimeCell(kNoTime, 0, kDefaultDecimals, nullptr, 0, 0);
      AddDoubleCell(0.0, 0, "");
      AddTimeCell(kNoTime, 0, 0, nullptr, 0, 0);
    }
    // The attribute goes on the number and the user fields here as well, so an empty row is marked
    // like a filled one.
    for (int i = 0; i < nFields; ++i) AddTextCell("", nAttribute);
    AddTextCell("", 0);
    AddTextCell("", 0);
    AddTransponderCell(pData, nullptr);
    return;
  }

  // Applied to the three name cells only; number, category and comment keep their case.
  auto names = [bUpperCase](std::string strText) { return bUpperCase ? ToUpper(strText) : strText; };
  const CBaseRun* pRun = nullptr;
  // One lookup serves two cells: the category name and, through pRun, the start time.
  const CBaseCategory* pCategory = FindCategory(pData, nObjectId, pCompetitor->GetCategory(), &pRun);

  AddStringCell(pCompetitor->GetNumber(), nAttribute);
  AddStringCell(names(pCompetitor->GetFirstName()), 0);
  AddStringCell(names(pCompetitor->GetLastNameForDisplay(nNameMode)), 0);
  AddStringCell(names(pCompetitor->GetDisplayName(nNameMode, nDriver)), 0);
  AddStringCell(pCategory ? pCategory->GetName() : std::string(), 0);
  if (bFull) {
    const double dPoints = pCompetitor->GetTotalPoints();
    // FormatPoints replaces the writer's own text, so 0 points show "0" instead of "-" and 12.5
    // shows "12.5" instead of "12.500". The temporary string lives until the call ends, long
    // enough for the writer to copy it.
    AddDoubleCell(dPoints, 0, FormatPoints(dPoints).c_str());
    AddStringCell(pCompetitor->GetComment(), 0);
    AddIntegerCell(pCompetitor->GetStartPosition(), 0);
    AddIntegerCell(pCompetitor->IsHidden() ? 1 : 0, 0);
    AddStringCell(StatusText(pCompetitor->GetStatus(), false), 0);
    AddTimeCell(pCompetitor->GetMinimumLapTime(), 0, kDefaultDecimals, nullptr, 0, 0);
    AddTimeCell(pCompetitor->GetTimeCorrection(), 0, kDefaultDecimals, nullptr, 0, 0);
    // Uses the writer's own text, unlike the total points: a sum of 0 shows "-" and 2.5 shows
    // "2.500".
    AddDoubleCell(pCompetitor->GetBonusPointsSum(), 0);
    // The start time exists only in a run that holds the competitor's category.
    AddTimeCell(pRun ? pCompetitor->GetStartTime(pRun) : kNoTime, 0, 0, nullptr, 0, 0);
  }
  // Runs to the column count, not to the number of values the competitor has.
  for (int i = 0; i < nFields; ++i) AddStringCell(pCompetitor->GetAdditional(i), nAttribute);
  AddStringCell(pCompetitor->GetRegistration(), 0);
  AddStringCell(pCompetitor->GetDriverRegistration(), 0);
  AddTransponderCell(pData, pCompetitor);
}

// Several statuses share a text, so the status cannot be recovered from it. The short form differs
// only for 0 and 16.
std::string CBaseViewRow::StatusText(uint8_t nStatus, bool bShort) {
  const CLanguages& languages = CLanguages::GetInstance();
  switch (nStatus) {
    case 0: return bShort ? std::string() : languages.Translate("lgLabel_Active");
    case 1:
    case 3: return languages.Translate("lgLabel_DNF");
    case 2:
    case 5: return languages.Translate("lgcycleLabel_DQ");
    case 4: return languages.Translate("lgLabel_DNS");
    case 16: return languages.Translate(bShort ? "lgLabel_ShortPastChampion" : "lgLabel_PastChampion");
    default: break;
  }
  // Statuses 6 to 15 are numbered from 1 to 10 behind the translated prefix: 6 gives 1 and 15
  // gives 10.
  if (nStatus >= 6 && nStatus <= 15) {
    char sz[8];
    FormatBounded(sz, sizeof sz, "%d", nStatus - 5);
    return languages.Translate("lgLabel_ShortProvisional") + sz;
  }
  // Statuses from 17 up have no text.
  return std::string();
}
