#pragma once
#include <cstdint>

#include "model/Subjects.h"
#include "views/BaseView.h"
#include "views/BaseViewRow.h"

// "lgView_Info": one row with the server's clock (time of day in hours and minutes, a running
// clock, the date), refreshed on the first tick of every new second of the program clock and
// sent as modified.
class CInfoView : public CBaseView, public CTimerObserver {
 public:
  CInfoView(CBaseModule* pModule, CViewData* pData) : CBaseView(pModule, pData) {}
  ~CInfoView() override;
  void Generate() override;
  void OnNotify(CTimerSubject* pSubject) override;

  // The program clock in whole seconds at the last refresh.
  int64_t m_nLastSecond = 0;
};

class CInfoViewRow : public CBaseViewRow {
 public:
  CInfoViewRow() : CBaseViewRow(0, false) {}
  void Fill(CViewData* pData) override;
};
