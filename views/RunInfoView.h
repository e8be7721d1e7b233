#pragma once
#include <cstdint>

#include "model/Subjects.h"
#include "views/BaseResultView.h"
#include "views/BaseViewRow.h"
#include "views/ViewRowChanges.h"

// "lgView_RunInfo": one row per category of a run with what a race-control panel shows of it:
// course, event, run and category, the clocks (time of day, elapsed, to go), the category's
// leader with laps, average speed and margin of victory, laps to go, best lap, the flag in
// force with flag times and counts, competitors on track, in the pits and stopped, and the
// best time of every watched section with the best possible lap.
//
// It follows the run's results (a change of the overall or best-lap leader, or a new category,
// refills every row), the run's categories (a removed category's row leaves with a removal),
// the run, its event, the tracks, and the timer, once per new second of the program clock.
// Changes go out through the row-change lists: every row once per message and none after it
// left the view. A row reads its run through the view, which forgets the run when the run's
// results go.
class CRunInfoView : public CBaseResultView,
                     public CTracksObserver,
                     public CEventsObserver,
                     public CRunsObserver,
                     public CTimerObserver,
                     public CCategoriesObserver {
 public:
  CRunInfoView(CBaseModule* pModule, CViewData* pData) : CBaseResultView(pModule, pData) {}
  ~CRunInfoView() override;
  void Generate() override;

  // Makes the rows of new categories; unless kind is 0, refills only when a changed row leads
  // the result or best-lap order or a row was added. Kind 0 sends the whole set.
  void UpdateRows(int nKind);
  // Refills every row and sends them as modified.
  void RefillAll();

  void OnRows(int32_t nKind, CResultsSubject* pSubject, int64_t nTag) override;
  void OnNotify(int32_t nKind, CCategoriesSubject* pSubject, int64_t nTag) override;
  void OnNotify(int32_t nKind, CBaseTrack* pTrack, int64_t nTag) override;
  void OnNotify(int32_t nKind, CBaseEvent* pEvent, int64_t nTag) override;
  void OnNotify(int32_t nKind, CBaseRun* pRun, int64_t nTag) override;
  void OnNotify(CTimerSubject* pSubject) override;

  int64_t m_nLastSecond = 0;
  // Watched sections given a pair of columns at Generate.
  int m_nSectionColumns = 0;
  bool m_bUseDutchLocale = false;

 private:
  void RefillRows();

  CViewRowChanges m_changes{*this};
};

class CRunInfoViewRow : public CBaseViewRow {
 public:
  // Run types 0 to 4 have a letter; any other type shows the empty text.
  static const char* RunTypeLetter(uint8_t nType);

  CRunInfoViewRow(uint32_t nCategoryId, CRunInfoView* pView, int nSectionPairs, bool bFixedDateFormat)
      : CBaseViewRow(nCategoryId, bFixedDateFormat), m_pView(pView), m_nSectionPairs(nSectionPairs) {}
  void Fill(CViewData* pData) override;

 private:
  CRunInfoView* m_pView;
  int m_nSectionPairs;
};
