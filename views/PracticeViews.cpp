/*
 * Keeps three console tables in step with the practice table: a row per transponder, a fixed set
 * of slots for recent passers, and a single summary row. Generate attaches the view to the table,
 * declares the columns and makes the first rows; after that each notification refills the rows
 * concerned and sends them out. The first two views note their changes in m_changes while updating
 * and send them once at the end, while the summary view broadcasts its row directly. Rows hold
 * plain pointers into the practice data, so these must be cleared when a practice row or the whole
 * table goes away. Cells have no names: a Fill must add them in the order in which its Generate
 * declared the columns.
 */
#include "views/PracticeViews.h"

#include "foundation/IdText.h"
#include "foundation/NumberText.h"
#include "foundation/TimeText.h"
#include "results/PracticeRow.h"
#include "results/PracticeTable.h"
#include "results/PracticeTransponderInfo.h"
#include "results/ResultSettings.h"
#include "views/ViewColumns.h"
#include "views/ViewData.h"

namespace {

// Marks the last lap cell when that lap equals the best one.
constexpr uint8_t kAttrBest = 3;
// Marks the difference cell when the last lap is the best and there is a second best to compare it
// with.
constexpr uint8_t kAttrPersonalBest = 5;

// Returns a std::string, so the text outlives the local buffer and callers can pass its c_str() on
// for as long as they hold the string.
std::string TransponderText(uint32_t nTransponder) {
  char sz[32];
  FormatTransponder(sz, sizeof sz, nTransponder);
  return sz;
}

}  // namespace

// Noted changes point at this view's rows, so they are dropped before the base class is torn down.
// Leaving the subjects here keeps the table from notifying a view that no longer exists.
CPracticeView::~CPracticeView() {
  m_changes.Discard();
  CPracticeObserver::LeaveAll(this);
}

void CPracticeView::Generate() {
  if (m_pPracticeTable) CPracticeObserver::Attach(m_pPracticeTable);
  AddColumnGroup("lgLabel_General_Columns");
  struct SColumn {
    int nType;
    const char* pszKey;
    int nWidth;
    uint8_t nOption;
  };
  // One entry per cell of CPracticeViewRow::Fill, in the same order, 19 in all. A column added,
  // moved or dropped here needs the same change there, or the later values land under the wrong
  // headers.
  static const SColumn kColumns[] = {
      {kCellText, "lgHeader_No", 40, 1},           {kCellText, "lgHeader_Class", 80, 0},
      {kCellText, "lgHeader_FirstName", 80, 0},    {kCellText, "lgHeader_LastName", 80, 0},
      {kCellText, "lgHeader_NickName", 130, 0},    {kCellText, "lgHeader_Name", 130, 0},
      {kCellText, "lgHeader_PictureURL", 80, 0},   {kCellText, "lgHeader_DisplayName", 100, 0},
      {kCellDWord, "lgHeader_Transponder", 70, 1}, {kCellText, "lgHeader_Color", 70, 1},
      {kCellTime, "lgHeader_BestTm", 75, 1},       {kCellTime, "lgHeader_LastTm", 85, 1},
      {kCellTime, "lgHeader_2ndLastTm", 85, 1},    {kCellTime, "lgHeader_3thLastTm", 85, 1},
      {kCellInteger, "lgHeader_Laps", 40, 1},      {kCellTime, "lgHeader_TotalTm", 75, 1},
      {kCellTime, "lgHeader_LastPassingTime", 60, 1}, {kCellTime, "lgHeader_TimeOfDay", 60, 1},
      {kCellDiff, "lgHeader_PersBestDiff", 60, 1},
  };
  for (const SColumn& c : kColumns) AddColumn(c.nType, c.pszKey, c.nWidth, c.nOption, false, false);
  if (!m_pPracticeTable) return;
  for (CPracticeRow* pRow : m_pPracticeTable->GetRows()) Show(pRow);
  // The first console gets these rows through SendAll.
  m_changes.Discard();
}

// Serves both new and changed practice rows, because the lookup by transponder decides which case
// it is. An added row whose transponder is already on view therefore refreshes that row instead of
// making a second one with the same key.
void CPracticeView::Show(CPracticeRow* pRow) {
  if (!pRow) return;
  auto* pViewRow = static_cast<CPracticeViewRow*>(FindRow(pRow->m_nTransponder));
  if (pViewRow) {
    // The practice row may be another object than last time for the same transponder, so the
    // pointer is replaced before Fill reads through it.
    pViewRow->SetRow(pRow);
    pViewRow->Fill(m_pData);
    m_changes.Modified(pViewRow);
    return;
  }
  pViewRow = new CPracticeViewRow(pRow, m_pPracticeTable);
  AddRow(pViewRow);
  pViewRow->Fill(m_pData);
  m_changes.Added(pViewRow);
}

// Only notes changes; OnNotify does the sending. Each kind reads just its own list of the table,
// and an unlisted kind changes nothing.
void CPracticeView::Update(int32_t nKind) {
  if (!m_pPracticeTable) return;
  switch (nKind) {
    case CPracticeTable::kRowsAdded:
      for (CPracticeRow* pRow : m_pPracticeTable->GetAddedRows()) Show(pRow);
      break;
    case CPracticeTable::kRowsModified:
      for (CPracticeRow* pRow : m_pPracticeTable->GetModifiedRows()) Show(pRow);
      break;
    case CPracticeTable::kRowsRemoved:
      for (CPracticeRow* pRow : m_pPracticeTable->GetRemovedRows()) {
        // The practice row is deleted once this notification is over: the removed view row
        // keeps only its cells.
        if (auto* pViewRow = static_cast<CPracticeViewRow*>(FindRow(pRow->m_nTransponder))) {
          pViewRow->SetRow(nullptr);
          m_changes.Removed(pViewRow);
        }
      }
      break;
    default:
      break;
  }
}

void CPracticeView::OnNotify(int32_t nKind, CPracticeSubject*, int64_t) {
  Update(nKind);
  m_changes.SendInOrder({kChangeRemoved, kChangeAdded, kChangeModified});
}

// The practice rows go with the table, so each view row must drop its pointer as well. With the
// table null, a later Update returns at once.
void CPracticeView::OnSubjectRemoved(CPracticeSubject*) {
  m_pPracticeTable = nullptr;
  for (CBaseViewRow* pRow : GetRows()) static_cast<CPracticeViewRow*>(pRow)->SetRow(nullptr);
}

CPracticeViewRow::CPracticeViewRow(CPracticeRow* pRow, CPracticeTable* pTable)
    : CBaseViewRow(pRow ? pRow->m_nTransponder : 0, false), m_pRow(pRow), m_pPracticeTable(pTable) {}

void CPracticeViewRow::Fill(CViewData*) {
  Clear();
  // A row whose practice row is gone keeps the cells it was last sent with.
  if (!m_pRow) return;
  // Format and truncation are read again at each Fill, so a changed setting shows the next time a
  // row is filled.
  const uint8_t nStyle = static_cast<uint8_t>(GetResultFormat());
  const uint8_t nPrecision = static_cast<uint8_t>(GetResultTruncation());
  const CPracticeRow& row = *m_pRow;
  // Read when a practice row has no transponder info, so the identity cells are still added and
  // the later cells keep their columns.
  static const CPracticeTransponderInfo kNoInfo(0);
  const CPracticeTransponderInfo& info = row.m_pInfo ? *row.m_pInfo : kNoInfo;
  const std::string strTransponder = TransponderText(row.m_nTransponder);
  AddStringCell(info.m_strNumberText);
  AddStringCell(info.m_strClassText);
  AddStringCell(info.m_strFirstName);
  AddStringCell(info.m_strLastName);
  AddStringCell(info.m_strNickname);
  // The nickname goes in twice, for lgHeader_NickName and then lgHeader_Name. Without the second
  // cell all following values would move one column to the left.
  AddStringCell(info.m_strNickname);
  AddStringCell(info.m_strPictureUrl);
  AddStringCell(row.GetDisplayName());
  AddDWordCell(row.m_nTransponder, 0, strTransponder.c_str());
  AddStringCell(info.m_strColour);
  AddPlainTimeCell(row.m_nBestLap, nStyle, nPrecision);
  AddTimeCell(row.m_nLastLap, row.m_nLastLap == row.m_nBestLap ? kAttrBest : 0, nStyle, nPrecision);
  AddPlainTimeCell(row.m_nPreviousLap, nStyle, nPrecision);
  AddPlainTimeCell(row.m_nLapBeforePrevious, nStyle, nPrecision);
  AddDWordCell(row.m_nLaps);
  AddPlainTimeCell(row.m_nTotal, nStyle, nPrecision);
  AddPlainTimeCell(row.m_nLastPassing, nStyle, nPrecision);
  // The last passing also fills the lgHeader_TimeOfDay column.
  AddPlainTimeCell(row.m_nLastPassing, nStyle, nPrecision);
  // A last lap of 62 s against a best of 60 s gives 2 s. If the last lap is itself the best, it is
  // compared with the second best instead: 60 s against 61 s gives -1 s, marked as a personal
  // best. With no second best yet the difference is 0.
  if (row.m_nLastLap != row.m_nBestLap)
    AddPlainDiffCell(row.m_nLastLap - row.m_nBestLap, nStyle, nPrecision);
  else if (row.m_nSecondBestLap == kNoTime)
    AddPlainDiffCell(0, nStyle, nPrecision);
  else
    AddDiffCell(row.m_nBestLap - row.m_nSecondBestLap, kAttrPersonalBest, kDefaultDecimals, nullptr, 0, 0, 0);
}

CPracticeTopView::~CPracticeTopView() {
  m_changes.Discard();
  CPracticeObserver::LeaveAll(this);
}

void CPracticeTopView::Generate() {
  if (m_pPracticeTable) CPracticeObserver::Attach(m_pPracticeTable);
  AddColumnGroup("lgLabel_General_Columns");
  // Read as a 64-bit number so that a huge text cannot wrap into the allowed range.
  m_nRowCount = kDefaultRowCount;
  std::string strCount;
  int64_t nCount = 0;
  // The default set above stays unless every test passes. The text 4294967301 would become 5 in 32
  // bits; here it is over kMaxRowCount and leaves 10 slots, just as 0 or 101 does.
  if (m_Parameters.Get("rowcount", strCount) && ParseInt64(strCount, nCount) && nCount >= 1 &&
      nCount <= static_cast<int64_t>(kMaxRowCount))
    m_nRowCount = static_cast<uint32_t>(nCount);
  struct SColumn {
    int nType;
    const char* pszKey;
    int nWidth;
    uint8_t nOption;
  };
  // These 16 columns are matched by position in both branches of CPracticeTopViewRow::Fill, the
  // empty slot and the occupied one.
  static const SColumn kColumns[] = {
      {kCellText, "lgHeader_No", 40, 1},           {kCellText, "lgHeader_Class", 80, 0},
      {kCellText, "lgHeader_FirstName", 80, 0},    {kCellText, "lgHeader_LastName", 80, 0},
      {kCellText, "lgHeader_NickName", 130, 0},    {kCellText, "lgHeader_PictureURL", 80, 0},
      {kCellText, "lgHeader_DisplayName", 100, 0}, {kCellDWord, "lgHeader_Transponder", 70, 1},
      {kCellText, "lgHeader_Color", 70, 1},        {kCellTime, "lgHeader_BestTm", 75, 1},
      {kCellTime, "lgHeader_LastTm", 85, 1},       {kCellTime, "lgHeader_2ndLastTm", 85, 1},
      {kCellTime, "lgHeader_3thLastTm", 85, 1},    {kCellInteger, "lgHeader_Laps", 40, 1},
      {kCellTime, "lgHeader_TotalTm", 75, 1},      {kCellTime, "lgHeader_LastPassingTime", 60, 1},
  };
  for (const SColumn& c : kColumns) AddColumn(c.nType, c.pszKey, c.nWidth, c.nOption, false, false);
  // The slots start without a practice row, so this Fill writes empty cells. Update hands them out
  // as transponders complete laps.
  for (uint32_t n = 0; n < m_nRowCount; ++n) {
    auto* pSlot = new CPracticeTopViewRow(n, m_pPracticeTable);
    AddRow(pSlot);
    pSlot->Fill(m_pData);
  }
  m_changes.Discard();
}

CPracticeTopViewRow* CPracticeTopView::FindSlot(uint32_t nTransponder) const {
  auto it = m_Slots.find(nTransponder);
  return it == m_Slots.end() ? nullptr : it->second;
}

// The first free slot ends the search, even after occupied ones. Otherwise last passings of 900,
// 700 and 700 give the second slot, since the strict comparison keeps the earlier of two equals.
// The result is null only when the view has no rows.
CPracticeTopViewRow* CPracticeTopView::TakeSlot() {
  CPracticeTopViewRow* pOldest = nullptr;
  for (CBaseViewRow* pRow : GetRows()) {
    auto* pSlot = static_cast<CPracticeTopViewRow*>(pRow);
    if (!pSlot->GetRow()) return pSlot;
    if (!pOldest || pSlot->GetRow()->m_nLastPassing < pOldest->GetRow()->m_nLastPassing) pOldest = pSlot;
  }
  // Must happen while the slot still points at its old practice row, which supplies the key. The
  // caller then sets the new row and enters it in m_Slots, so that map and slots agree again.
  if (pOldest) m_Slots.erase(pOldest->GetRow()->m_nTransponder);
  return pOldest;
}

void CPracticeTopView::Refill(CPracticeTopViewRow* pSlot) {
  pSlot->Fill(m_pData);
  m_changes.Modified(pSlot);
}

// Lapped rows come first and whatever the kind, as only they can claim a slot. Modified rows
// refresh a slot they already have but never take one, so an edited name does not push out a
// transponder that is still passing.
void CPracticeTopView::Update(int32_t nKind) {
  if (!m_pPracticeTable) return;
  for (CPracticeRow* pRow : m_pPracticeTable->GetLappedRows()) {
    CPracticeTopViewRow* pSlot = FindSlot(pRow->m_nTransponder);
    if (!pSlot) {
      pSlot = TakeSlot();
      if (!pSlot) return;
      pSlot->SetRow(pRow);
      m_Slots[pRow->m_nTransponder] = pSlot;
    }
    Refill(pSlot);
  }
  if (nKind == CPracticeTable::kRowsModified) {
    for (CPracticeRow* pRow : m_pPracticeTable->GetModifiedRows())
      if (CPracticeTopViewRow* pSlot = FindSlot(pRow->m_nTransponder)) Refill(pSlot);
  } else if (nKind == CPracticeTable::kRowsRemoved) {
    for (CPracticeRow* pRow : m_pPracticeTable->GetRemovedRows()) {
      CPracticeTopViewRow* pSlot = FindSlot(pRow->m_nTransponder);
      if (!pSlot) continue;
      // The pointer is cleared before Refill, so that Fill writes an empty slot instead of reading
      // a practice row about to be deleted. Erasing the map entry makes the slot free for
      // TakeSlot.
      pSlot->SetRow(nullptr);
      m_Slots.erase(pRow->m_nTransponder);
      Refill(pSlot);
    }
  }
}

void CPracticeTopView::OnNotify(int32_t nKind, CPracticeSubject*, int64_t) {
  Update(nKind);
  m_changes.Send(kChangeModified);
}

// The map is emptied together with the row pointers, so no transponder still leads to a slot that
// shows nothing. Nothing is refilled or sent from here.
void CPracticeTopView::OnSubjectRemoved(CPracticeSubject*) {
  m_pPracticeTable = nullptr;
  m_Slots.clear();
  for (CBaseViewRow* pRow : GetRows()) static_cast<CPracticeTopViewRow*>(pRow)->SetRow(nullptr);
}

void CPracticeTopViewRow::Fill(CViewData*) {
  Clear();
  if (!m_pRow) {
    // Writes an empty slot with the same 16 cells as an occupied one: seven texts, the
    // transponder, the colour, four lap times, the lap count, the total and the last passing.
    for (int i = 0; i < 7; ++i) AddTextCell("");
    AddDWordCell(0, 0, "0");
    AddTextCell("");
    for (int i = 0; i < 4; ++i) AddTimeCell(kNoTime, 0, kDefaultDecimals, nullptr, 0, 0);
    AddIntegerCell(0);
    AddTimeCell(kNoTime, 0, kDefaultDecimals, nullptr, 0, 0);
    AddTimeCell(kNoTime, 0, kDefaultDecimals, nullptr, 0, 0);
    return;
  }
  const CPracticeRow& row = *m_pRow;
  static const CPracticeTransponderInfo kNoInfo(0);
  const CPracticeTransponderInfo& info = row.m_pInfo ? *row.m_pInfo : kNoInfo;
  const std::string strTransponder = TransponderText(row.m_nTransponder);
  AddStringCell(info.m_strNumberText);
  AddStringCell(info.m_strClassText);
  AddStringCell(info.m_strFirstName);
  AddStringCell(info.m_strLastName);
  AddStringCell(info.m_strNickname);
  AddStringCell(info.m_strPictureUrl);
  AddStringCell(row.GetDisplayName());
  AddDWordCell(row.m_nTransponder, 0, strTransponder.c_str());
  AddStringCell(info.m_strColour);
  AddTimeCell(row.m_nBestLap, 0, kDefaultDecimals, nullptr, 0, 0);
  AddTimeCell(row.m_nLastLap, row.m_nLastLap == row.m_nBestLap ? kAttrBest : 0, 1, nullptr, 0, 0);
  AddTimeCell(row.m_nPreviousLap, 0, kDefaultDecimals, nullptr, 0, 0);
  AddTimeCell(row.m_nLapBeforePrevious, 0, kDefaultDecimals, nullptr, 0, 0);
  AddDWordCell(row.m_nLaps);
  AddTimeCell(row.m_nTotal, 0, kDefaultDecimals, nullptr, 0, 0);
  AddTimeCell(row.m_nLastPassing, 0, kDefaultDecimals, nullptr, 0, 0);
}

// Generate may have attached the view to both the practice table and the timer, so both have to be
// left.
CPracticeInfoView::~CPracticeInfoView() {
  CPracticeObserver::LeaveAll(this);
  CTimerObserver::LeaveAll(this);
}

void CPracticeInfoView::Generate() {
  m_nLastSecond = 0;
  if (m_pPracticeTable) CPracticeObserver::Attach(m_pPracticeTable);
  AddColumnGroup("lgLabel_General_Columns");
  AddColumn(kCellRunningTime, "lgHeader_TimeOfDay", 150, 1, true, false);
  AddColumn(kCellTime, "lgHeader_LastPassingTime", 60, 1, false, false);
  AddColumn(kCellTime, "lgHeader_BestTm", 75, 1, false, false);
  AddColumn(kCellText, "lgHeader_BestLapBy", 150, 0, false, false);
  // The row is made before the timer is attached, so the first tick finds it. It exists without a
  // table too, showing the clock beside empty results.
  RefreshRow(false);
  if (CTimerSubject* pTimer = m_pData ? m_pData->GetTimerSubject() : nullptr) CTimerObserver::Attach(pTimer);
}

// The flag matters only when the row has to be made; an existing row is broadcast as modified
// either way.
void CPracticeInfoView::RefreshRow(bool bAnnounceAdded) {
  if (CBaseViewRow* pRow = FindRow(0)) {
    pRow->Fill(m_pData);
    BroadcastRow(kChangeModified, pRow);
    return;
  }
  auto* pRow = new CPracticeInfoViewRow(m_pPracticeTable);
  AddRow(pRow);
  pRow->Fill(m_pData);
  // At Generate nobody is subscribed yet: the first console gets the row through SendAll.
  if (bAnnounceAdded) BroadcastRow(kChangeAdded, pRow);
}

// The kind is ignored, because any change of the table may alter the last passing or the best lap.
void CPracticeInfoView::OnNotify(int32_t, CPracticeSubject*, int64_t) {
  if (CBaseViewRow* pRow = FindRow(0)) {
    pRow->Fill(m_pData);
    BroadcastRow(kChangeModified, pRow);
  }
}

void CPracticeInfoView::OnSubjectRemoved(CPracticeSubject*) {
  m_pPracticeTable = nullptr;
  // The row has its own copy of the table pointer. Once that is null, the next timer refresh shows
  // no times and an empty name.
  if (CBaseViewRow* pRow = FindRow(0)) static_cast<CPracticeInfoViewRow*>(pRow)->SetTable(nullptr);
}

void CPracticeInfoView::OnNotify(CTimerSubject*) {
  // Whole seconds are compared: ticks at 12.90 s and 12.95 s both give 12, so the second is
  // dropped, and 13.00 s goes out. Testing for a difference rather than an increase lets a clock
  // that was set back refresh the row as well.
  const int64_t nSecond = GetNow() / kOneSecond;
  if (nSecond == m_nLastSecond) return;
  m_nLastSecond = nSecond;
  if (CBaseViewRow* pRow = FindRow(0)) {
    pRow->Fill(m_pData);
    BroadcastRow(kChangeModified, pRow);
  }
}

void CPracticeInfoViewRow::Fill(CViewData*) {
  Clear();
  // Read once, so that both values of the running cell describe the same moment.
  const int64_t nNow = GetNow();
  AddRunningTimeCell(nNow, nNow, 1, 0, 0, nullptr);
  AddTimeCell(m_pPracticeTable ? m_pPracticeTable->m_nLastPassingTime : kNoTime, 0, kDefaultDecimals, nullptr, 0, 0);
  AddTimeCell(m_pPracticeTable ? m_pPracticeTable->m_nBestLap : kNoTime, 0, kDefaultDecimals, nullptr, 0, 0);
  AddStringCell(m_pPracticeTable ? m_pPracticeTable->m_strBestName : std::string());
}
