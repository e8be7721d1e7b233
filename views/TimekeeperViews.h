#pragma once
#include <cstdint>

#include "results/ResultTable.h"
#include "views/BaseResultView.h"
#include "views/ViewRowChanges.h"

// Two views of one run's results for the timekeepers ("UniqueID" names the run).

// "lgView_UnrelatedTx": the transponders seen in the run that belong to no competitor, one row
// per transponder number in ascending order, with its last passing time, passing count and the
// timeline of its last passing. A row keeps a copy of its record: a full recalculation deletes
// the table's records. Every whole-set notification of the table (kind 0) sends the complete
// row set; passings of such transponders (kind 2) send the changed and new rows.
class CUnrelatedTxView : public CBaseResultView {
 public:
  CUnrelatedTxView(CBaseModule* pModule, CViewData* pData) : CBaseResultView(pModule, pData) {}

  void Generate() override;
  void Update(int32_t nKind);
  void OnUnknownTransponders(int32_t nKind, CResultsSubject*, int64_t) override;

 private:
  void Apply(const CUnrelatedTx& record);

  CViewRowChanges m_changes{*this};
};

class CUnrelatedTxRow : public CBaseViewRow {
 public:
  CUnrelatedTxRow(const CUnrelatedTx& record, CUnrelatedTxView* pView)
      : CBaseViewRow(record.nTransponder), m_record(record), m_pView(pView) {}
  void Fill(CViewData* pData) override;

  CUnrelatedTx m_record;
  CUnrelatedTxView* m_pView;
};

// "lgView_Sequencer": one row per competitor of the run with its position in the view's order,
// its state code and, per timeline column, whether it passed that timeline in its current lap.
// The timeline columns are those of the track's timeline list when the view was made; every
// row writes exactly that many marks (the track marks, then the pit marks, then zeros). Rows are
// sent in ascending position, equal positions by key; rows without a position come last.
class CSequencerView : public CBaseResultView {
 public:
  CSequencerView(CBaseModule* pModule, CViewData* pData) : CBaseResultView(pModule, pData) {}

  void Generate() override;
  void Update(int32_t nKind);
  void OnRows(int32_t nKind, CResultsSubject*, int64_t) override;
  int GetTimelineCount() const { return m_nTimelineCount; }

 private:
  void SortByPosition();

  int m_nTimelineCount = 0;
  CViewRowChanges m_changes{*this};
};

class CSequencerViewRow : public CBaseResultViewRow {
 public:
  CSequencerViewRow(uint32_t nKey, CSequencerView* pView, CResultRow* pResultRow)
      : CBaseResultViewRow(nKey, pView, pResultRow),
        m_nSortMethod(pView->m_nSortMethod),
        m_nTimelineCount(pView->GetTimelineCount()) {}
  void Fill(CViewData* pData) override;

  int m_nSortMethod;
  int m_nTimelineCount;
};
