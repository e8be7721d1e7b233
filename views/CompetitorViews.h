#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "model/OverridableSubjects.h"
#include "model/Subjects.h"
#include "views/BaseView.h"
#include "views/BaseViewRow.h"
#include "views/ViewRowChanges.h"

class CBaseCompetitor;
class CBaseCompetitorContainer;
class CBaseEvent;
class CBaseRun;

// "lgView_Competitors": the competitors of one event or run ("UniqueID"), one row per
// competitor keyed by its id, with the competitor block (the short block for the event id
// 0x80000000 itself, the full one otherwise). Options: "FilterCompetitors", comma-separated
// competitor ids (a piece that is no number counts as 0; at most kMaxFilterIds are read), and
// "CategoryFilter", one category id.
//
// Competitor changes are sent as added, modified and removed rows: a change that moves a
// competitor into the filter adds its row, one that moves it out removes it. A change of a
// transponder translation refills the rows of the competitors that carry that number; any
// change of the owner's categories refills every row. A reload (kind 0) sends the whole set,
// built afresh from what the owner holds. The view leaves the categories before the
// competitors, so that the owner releases its containers when the view goes; when the owner
// goes, its rows go with it.
class CCompetitorView : public CBaseView,
                        public CCompetitorsObserver,
                        public CTxTranslationsObserver,
                        public CCategoriesObserver {
 public:
  CCompetitorView(CBaseModule* pModule, CViewData* pData) : CBaseView(pModule, pData) {}
  ~CCompetitorView() override;

  void Generate() override;
  bool PassesFilter(const CBaseCompetitor* pCompetitor) const;
  const std::vector<int32_t>& GetFilterIds() const { return m_filterIds; }

  void OnCompetitorsChanged(int32_t nKind);
  void OnTxTranslationsChanged(const CBaseTxTranslation* pTranslation);
  void OnCategoriesChanged();

  void OnNotify(int32_t nKind, CCompetitorsSubject*, int64_t) override { OnCompetitorsChanged(nKind); }
  void OnNotify(int32_t, CBaseTxTranslation* pTranslation, int64_t) override { OnTxTranslationsChanged(pTranslation); }
  void OnNotify(int32_t, CCategoriesSubject*, int64_t) override { OnCategoriesChanged(); }
  void OnSubjectRemoved(CCompetitorsSubject*) override { ForgetOwner(); }
  void OnSubjectRemoved(CCategoriesSubject*) override { ForgetOwner(); }

 private:
  CBaseCompetitorContainer* Container() const;
  void Apply(CBaseCompetitor* pCompetitor);
  void ForgetOwner();

  CBaseEvent* m_pEvent = nullptr;
  CBaseRun* m_pRun = nullptr;
  uint32_t m_nObjectId = 0;
  bool m_bFilter = false;
  std::vector<int32_t> m_filterIds;
  int32_t m_nCategoryFilter = -1;
  CViewRowChanges m_changes{*this};
};

class CCompetitorViewRow : public CBaseViewRow {
 public:
  CCompetitorViewRow(uint32_t nKey, CBaseCompetitor* pCompetitor, uint32_t nOwnerId, int nFieldCount)
      : CBaseViewRow(nKey), m_pCompetitor(pCompetitor), m_nOwnerId(nOwnerId), m_nFieldCount(nFieldCount) {}
  void Fill(CViewData* pData) override;

  CBaseCompetitor* m_pCompetitor;
  uint32_t m_nOwnerId;
  // The user competitor fields of the view's columns.
  int m_nFieldCount;
};

// "lgView_CombinedCompetitors": the competitors of one run ("UniqueID") and of the run's
// event together, one row per registration: a registration held in both shows the run's
// competitor, with the run as owner. Competitors without a registration are no one's
// duplicates: each keeps a row of its own. Rows are numbered from a counter that never
// repeats within the view, so a new row never takes the key of one still shown.
//
// Every notification of either owner rebuilds the pairing and sends removed, added and
// modified rows (a reload sends the whole set). When either owner goes, the view is emptied.
class CCombinedCompetitorView : public CBaseView, public CCompetitorsObserver {
 public:
  CCombinedCompetitorView(CBaseModule* pModule, CViewData* pData) : CBaseView(pModule, pData) {}

  void Generate() override;
  void Rebuild();

  void OnNotify(int32_t nKind, CCompetitorsSubject*, int64_t) override;
  void OnSubjectRemoved(CCompetitorsSubject*) override;

 private:
  // A registration, or for a competitor without one its owner and id.
  using RowKey = std::tuple<std::string, uint32_t, int32_t>;
  void Pair(CBaseCompetitorContainer* pContainer, uint32_t nOwnerId, std::map<RowKey, CBaseViewRow*>& left);

  CBaseEvent* m_pEvent = nullptr;
  CBaseRun* m_pRun = nullptr;
  uint32_t m_nObjectId = 0;
  std::map<RowKey, CBaseViewRow*> m_rowsByRegistration;
  uint32_t m_nNextKey = 0;
  CViewRowChanges m_changes{*this};
};

class CCombinedCompetitorViewRow : public CBaseViewRow {
 public:
  CCombinedCompetitorViewRow(uint32_t nKey, CBaseCompetitor* pCompetitor, uint32_t nOwnerId, int nFieldCount)
      : CBaseViewRow(nKey), m_pCompetitor(pCompetitor), m_nOwnerId(nOwnerId), m_nFieldCount(nFieldCount) {}
  void Fill(CViewData* pData) override;

  CBaseCompetitor* m_pCompetitor;
  // The event or run whose competitor it is.
  uint32_t m_nOwnerId;
  int m_nFieldCount;
};
