#pragma once
#include <cstdint>

#include "model/Subjects.h"
#include "views/BaseView.h"
#include "views/BaseViewRow.h"

class CBaseEvent;
class CBaseMerge;
class CBaseRun;
class CBaseTrack;
class CBaseTxTranslation;
class CData;

// The lists of the race data a console picks from: tracks ("courses"), events, runs, merges
// and transponder translations, one row per object keyed by its id (a translation by its
// transponder number), straight from the data client. They keep no row lists: every change of
// one object goes out as a one-row message of its kind, and a removed object's row leaves the
// view after it was sent.
//
// When opened they skip objects marked deleted and the data's template objects (named
// "Def@ult ... Properties"); later additions are taken as they come, appended at the end.
//
// A whole list that the data client reloads (kind 0) replaces every object of that kind, so
// the view builds its rows afresh from the reloaded list and sends them as the complete set;
// a row never keeps an object of an earlier list. For the same reason a row takes the object
// of each notification about its key before it is refilled.

// What the five lists share: the rows built from the data client's collection, and built
// afresh on a reload.
//
// The user field columns are those defined when the view was generated: its rows write exactly
// that many field cells, also after the definitions changed (a snapshot read after the view
// was opened brings them), so the rows always decode by the definition the consoles hold.
class CRaceDataListView : public CBaseView {
 protected:
  using CBaseView::CBaseView;
  // The field columns of the kind, remembered for the rows.
  void AddUserFieldColumns(int nKind);
  // The rows of the objects listed at open, in ascending id; nothing without a data client.
  virtual void BuildRows(CData* pClient) = 0;
  // Every row made again from the reloaded list and sent as the complete set.
  void Reload();
  CData* DataClient() const;

  int m_nFieldColumns = 0;
};

// "lgcycleView_Courses". Option "TrackID": only the track with that id.
class CTrackView : public CRaceDataListView, public CTracksObserver {
 public:
  CTrackView(CBaseModule* pModule, CViewData* pData) : CRaceDataListView(pModule, pData) {}
  void Generate() override;
  void OnNotify(int32_t nKind, CBaseTrack* pTrack, int64_t nTag) override;

 private:
  bool Passes(const CBaseTrack* pTrack) const;
  void BuildRows(CData* pClient) override;

  int32_t m_nTrackFilter = -1;
};

// "lgView_Events". Options "EventID" (that event and its direct children) and
// "UseDutchLocale" (fixed day-month-year dates).
class CEventView : public CRaceDataListView, public CEventsObserver {
 public:
  CEventView(CBaseModule* pModule, CViewData* pData) : CRaceDataListView(pModule, pData) {}
  void Generate() override;
  void OnNotify(int32_t nKind, CBaseEvent* pEvent, int64_t nTag) override;

 private:
  bool Passes(const CBaseEvent* pEvent) const;
  void BuildRows(CData* pClient) override;

  int32_t m_nFixedDate = 0;
  int32_t m_nEventFilter = -1;
};

// "lgView_Runs".
class CRunView : public CRaceDataListView, public CRunsObserver {
 public:
  CRunView(CBaseModule* pModule, CViewData* pData) : CRaceDataListView(pModule, pData) {}
  void Generate() override;
  void OnNotify(int32_t nKind, CBaseRun* pRun, int64_t nTag) override;

  // The names of the run's event and of its parents up the chain, joined by ", "; the chain
  // ends before an event it already named, so parent ids that lead in a circle end it too.
  // Empty when the run's event is not found.
  static std::string EventChainText(CViewData* pData, const CBaseRun& run);

 private:
  void BuildRows(CData* pClient) override;
};

// "lgView_Merges".
class CMergeView : public CRaceDataListView, public CMergesObserver {
 public:
  CMergeView(CBaseModule* pModule, CViewData* pData) : CRaceDataListView(pModule, pData) {}
  void Generate() override;
  void OnNotify(int32_t nKind, CBaseMerge* pMerge, int64_t nTag) override;

 private:
  void BuildRows(CData* pClient) override;
};

// "lgView_TxTranslations".
class CTxTranslationView : public CRaceDataListView, public CTxTranslationsObserver {
 public:
  CTxTranslationView(CBaseModule* pModule, CViewData* pData) : CRaceDataListView(pModule, pData) {}
  void Generate() override;
  void OnNotify(int32_t nKind, CBaseTxTranslation* pTranslation, int64_t nTag) override;

 private:
  void BuildRows(CData* pClient) override;
};

// The rows: each shows one object, which the view keeps current.
template <class TObject>
class CObjectViewRow : public CBaseViewRow {
 public:
  CObjectViewRow(uint32_t nKey, TObject* pObject, int nFieldColumns, bool bFixedDate = false)
      : CBaseViewRow(nKey, bFixedDate), m_pObject(pObject), m_nFieldColumns(nFieldColumns) {}
  TObject* m_pObject;
  // The view's user field columns.
  int m_nFieldColumns;
};

class CTrackViewRow : public CObjectViewRow<CBaseTrack> {
 public:
  using CObjectViewRow::CObjectViewRow;
  void Fill(CViewData* pData) override;
};
class CEventViewRow : public CObjectViewRow<CBaseEvent> {
 public:
  using CObjectViewRow::CObjectViewRow;
  void Fill(CViewData* pData) override;
};
class CRunViewRow : public CObjectViewRow<CBaseRun> {
 public:
  using CObjectViewRow::CObjectViewRow;
  void Fill(CViewData* pData) override;
};
class CMergeViewRow : public CObjectViewRow<CBaseMerge> {
 public:
  using CObjectViewRow::CObjectViewRow;
  void Fill(CViewData* pData) override;
};
class CTxTranslationViewRow : public CObjectViewRow<CBaseTxTranslation> {
 public:
  using CObjectViewRow::CObjectViewRow;
  void Fill(CViewData* pData) override;
};
