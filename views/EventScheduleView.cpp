/*
 * Builds the timetable of one top event in a single pass and does not update it afterwards.
 * Generate finds the event from the "UniqueID" parameter, adds the columns, then makes and fills a
 * row for each run whose root event is that one. The rows are gathered in a local list, sorted by
 * start, and only then labelled by date and handed to the view. Fill writes twelve cells in the
 * order of the twelve columns Generate adds.
 */
#include "views/EventScheduleView.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

#include "foundation/BoundedFormat.h"
#include "foundation/Languages.h"
#include "foundation/TimeText.h"
#include "model/BaseEvent.h"
#include "model/BaseRun.h"
#include "model/EntityConventions.h"
#include "views/ViewColumns.h"
#include "views/ViewData.h"
#include "views/ViewLocale.h"

namespace {

// A run is left out when its name equals this text exactly, letter case included.
constexpr const char* kTemplateRunName = "Def@ult Run Properties";

std::string TranslateSchedule(const char* pszKey) { return CLanguages::GetInstance().Translate(pszKey); }

// The run's start in local time with the format, in the user's locale; empty when it cannot be
// formatted.
std::string LocalText(uint32_t nSeconds, const char* pszFormat) {
  struct tm broken;
  if (!SecondsToLocal(nSeconds, broken)) return std::string();
  return CViewLocale::GetInstance().Format(pszFormat, broken);
}

}  // namespace

void CEventScheduleView::Generate() {
  uint32_t nUniqueId = 0;
  // A missing parameter leaves 0, which has no run bit and is therefore looked up as an event id.
  if (!m_Parameters.Get("UniqueID", nUniqueId)) nUniqueId = 0;
  CBaseEvent* pSchedule = nullptr;
  if (nUniqueId & kRunIdBit) {
    CBaseRun* pRun = m_pData->FindRun(nUniqueId);
    if (!pRun) return;
    pSchedule = m_pData->FindRootEvent(m_pData->FindEvent(static_cast<uint32_t>(pRun->GetEventId())));
  } else {
    pSchedule = m_pData->FindEvent(nUniqueId);
  }
  if (!pSchedule) return;
  int32_t nDutch = 0;
  m_Parameters.Get("UseDutchLocale", nDutch);

  AddColumn(kCellText, "lgHeader_DateTime", 140, 0, true, false);
  AddColumn(kCellText, "lgHeader_Group", 120, 0, true, false);
  AddColumn(kCellText, "lgHeader_Name", 120, 0, true, false);
  AddColumn(kCellText, "lgHeader_Type", 80, 0, true, false);
  AddColumn(kCellText, "lgHeader_Start_Method", 120, 0, false, false);
  AddColumn(kCellText, "lgHeader_Count_First_Passing", 80, 1, false, false);
  AddColumn(kCellText, "lgHeader_RaceDistance", 80, 1, false, false);
  AddColumn(kCellText, "lgHeader_RaceTime", 80, 1, false, false);
  AddColumn(kCellDateTime, "lgHeader_Date", 100, 1, false, false);
  AddColumn(kCellText, "lgHeader_Minimum_Laptime", 70, 1, false, false);
  AddColumn(kCellText, "lgHeader_Results", 60, 0, false, false);
  AddColumn(kCellDWord, "lgHeader_UniqueID", 60, 0, false, false);

  std::vector<CBaseRun*> runs;
  m_pData->CollectRuns(runs);
  std::vector<CEventScheduleViewRow*> rows;
  for (CBaseRun* pRun : runs) {
    if ((pRun->GetFlags() & CBaseRun::kFlagDeleted) || pRun->GetName() == kTemplateRunName) continue;
    // Each run is traced up to its root event, so runs in nested groups count too.
    if (m_pData->FindRootEvent(m_pData->FindEvent(static_cast<uint32_t>(pRun->GetEventId()))) != pSchedule) continue;
    // The key is the run's id, so it does not depend on where sorting puts the row.
    auto* pRow = new CEventScheduleViewRow(static_cast<uint32_t>(pRun->GetId()), nDutch != 0, pRun);
    pRow->Fill(m_pData);
    rows.push_back(pRow);
  }
  // Start order; ids are unique, so the order is total.
  std::sort(rows.begin(), rows.end(), [](const CEventScheduleViewRow* a, const CEventScheduleViewRow* b) {
    if (a->GetRun()->GetDateTime() != b->GetRun()->GetDateTime())
      return a->GetRun()->GetDateTime() < b->GetRun()->GetDateTime();
    return a->GetRun()->GetId() > b->GetRun()->GetId();
  });
  std::string strPrevious;
  int32_t nLabel = 1;
  for (CEventScheduleViewRow* pRow : rows) {
    const std::string strDate = LocalText(pRow->GetRun()->GetDateTime(), "%x");
    // Start order keeps equal dates together, so comparing with the previous text is enough. Two
    // runs on one day and one on the next give label 3 on the first row, none set on the second
    // and 5 on the third.
    if (strDate != strPrevious) {
      nLabel += 2;
      SetLabel(nLabel, strDate);
      pRow->m_nLabel = static_cast<uint32_t>(nLabel);
      strPrevious = strDate;
    }
    AddRow(pRow);
  }
}

void CEventScheduleViewRow::Fill(CViewData* pData) {
  Clear();
  CBaseRun& run = *m_pRun;
  const uint16_t nFlags = run.GetFlags();
  char sz[128];

  // A run starting at 14:05 shows as 02:05 PM or as 14:05, depending on the locale's clock.
  AddStringCell(LocalText(run.GetDateTime(), CViewLocale::GetInstance().Is12Hour() ? "%I:%M %p" : "%H:%M"));
  // The group is the event that directly holds the run, which need not be the top event of the
  // schedule.
  CBaseEvent* pEvent = pData->FindEvent(static_cast<uint32_t>(run.GetEventId()));
  AddStringCell(pEvent ? pEvent->GetName() : std::string());
  AddStringCell(run.GetName());
  // A type other than qualifying or race is shown as practice.
  const uint8_t nType = run.GetType();
  AddStringCell(TranslateSchedule(nType == CBaseRun::kTypeQualify ? "lgLabel_Qualify"
                          : nType == CBaseRun::kTypeRace  ? "lgLabel_Race"
                                                          : "lgLabel_Practice"));
  AddStringCell(TranslateSchedule((nFlags & CBaseRun::kFlagStartFlag) ? "lgLabel_First_Flag" : "lgLabel_First_Passing"));
  AddStringCell(TranslateSchedule((nFlags & CBaseRun::kFlagCountFirstLap) ? "lgLabel_Yes" : "lgLabel_No"));
  const uint16_t nDistance = run.GetRaceDistance(-1);
  // 0xFFFF means no distance. Otherwise 0 and 1 take the singular word, 2 and up the plural.
  if (nDistance == 0xFFFF)
    std::strcpy(sz, "-");
  else
    FormatBounded(sz, sizeof sz, "%d %s", nDistance, TranslateSchedule(nDistance < 2 ? "lgHeader_Lap" : "lgHeader_Laps").c_str());
  AddTextCell(sz);
  AddTextCell(FormatTime(sz, sizeof sz, run.GetRaceTime(-1), true, 0, false, 0, 0));
  AddDateTimeCell(run.GetDateTime());
  AddTextCell(FormatTime(sz, sizeof sz, run.GetMinimumLapTime(), true, 0, false, 0, 0));
  AddStringCell(TranslateSchedule((nFlags & CBaseRun::kFlagPassings) ? "lgLabel_Yes" : "lgLabel_No"));
  AddDWordCell(static_cast<uint32_t>(run.GetId()));
}
