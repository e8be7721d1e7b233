/*
 * Shows the program clock as a single row that is refilled from timer ticks. Generate adds the
 * columns, attaches to the timer and adds the filled row. OnNotify then refills that row and sends
 * it as modified when the clock has reached another whole second.
 */
#include "views/InfoView.h"

#include <ctime>
#include <string>

#include "foundation/TimeText.h"
#include "views/ViewColumns.h"
#include "views/ViewData.h"
#include "views/ViewLocale.h"

CInfoView::~CInfoView() { LeaveAll(this); }

void CInfoView::Generate() {
  m_nLastSecond = 0;
  AddColumnGroup("lgLabel_General");
  AddColumn(kCellText, "lgHeader_TimeOfDay", 120, 1, true, false);
  AddColumn(kCellRunningTime, "lgHeader_TimeOfDay_Seconds", 150, 1, true, false);
  AddColumn(kCellText, "lgHeader_Date", 150, 1, true, false);
  CTimerObserver::Attach(m_pData->GetTimerSubject());
  auto* pRow = new CInfoViewRow();
  pRow->Fill(m_pData);
  AddRow(pRow);
}

void CInfoView::OnNotify(CTimerSubject*) {
  const int64_t nSecond = GetNow() / kOneSecond;
  // Several ticks may fall into one second; only the first of them refills and sends the row.
  if (nSecond == m_nLastSecond) return;
  m_nLastSecond = nSecond;
  CBaseViewRow* pRow = m_Rows.ElementAt(0);
  if (!pRow) return;
  pRow->Fill(m_pData);
  BroadcastRows(2, m_Rows);
}

void CInfoViewRow::Fill(CViewData*) {
  Clear();
  // One reading serves all three cells, so the time and the date cannot come from different sides
  // of midnight.
  const int64_t nNow = GetNow();
  char sz[64];
  // The time of day without its seconds.
  std::string strTime = FormatTime(sz, sizeof sz, nNow, false, 0, false, 0, 0);
  // Cuts the last three characters, "14:05:09" to "14:05"; a shorter text gives an empty cell.
  strTime = strTime.size() >= 3 ? strTime.substr(0, strTime.size() - 3) : std::string();
  AddStringCell(strTime);
  AddRunningTimeCell(nNow, nNow, 1, 0, 0);
  // The program clock holds local time already: formatted as UTC it shows the local date.
  std::string strDate;
  struct tm broken;
  if (SecondsToUtc(nNow / kOneSecond, broken)) strDate = CViewLocale::GetInstance().Format("%x", broken);
  AddStringCell(strDate);
}
