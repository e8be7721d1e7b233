#pragma once
#include <cstdint>
#include <string>

#include "views/BaseView.h"
#include "views/BaseViewRow.h"

class CBaseRun;

// "lgView_EventSchedule": the timetable of an event, one row per run whose top event is the
// schedule's event, in start order (equal start times: the higher run id first), each calendar
// date heading its first row with a label (ids 3, 5, 7 ...). A picture taken at Generate: later
// changes of the runs are not followed.
//
// "UniqueID" names a run (the schedule shows its top event) or an event (the schedule shows
// that event itself, which must then be a top event to list any run). Without either the view
// has no columns and no rows.
class CEventScheduleView : public CBaseView {
 public:
  CEventScheduleView(CBaseModule* pModule, CViewData* pData) : CBaseView(pModule, pData) {}
  void Generate() override;
};

class CEventScheduleViewRow : public CBaseViewRow {
 public:
  CEventScheduleViewRow(uint32_t nKey, bool bFixedDateFormat, CBaseRun* pRun)
      : CBaseViewRow(nKey, bFixedDateFormat), m_pRun(pRun) {}
  void Fill(CViewData* pData) override;
  CBaseRun* GetRun() const { return m_pRun; }

 private:
  CBaseRun* m_pRun;
};
