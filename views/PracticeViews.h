#pragma once
#include <cstdint>

#include "model/OverridableSubjects.h"
#include "views/BaseView.h"
#include "views/BaseViewRow.h"
#include "views/ViewRowChanges.h"

class CPracticeRow;
class CPracticeTable;

// "lgView_Practice": one row per transponder practising outside a run (keyed by its number),
// with its identity, last laps, lap count, total and the difference to its personal best.
// Every change of the practice table reaches the consoles in its own messages, removed rows
// before added ones and added before modified, each row once per message. A null table gives
// the columns and never a row.
class CPracticeView : public CBaseView, public CPracticeObserver {
 public:
  CPracticeView(CBaseModule* pModule, CViewData* pData, CPracticeTable* pTable)
      : CBaseView(pModule, pData), m_pPracticeTable(pTable) {}
  ~CPracticeView() override;
  void Generate() override;
  void OnNotify(int32_t nKind, CPracticeSubject* pSubject, int64_t nTag) override;
  // The table is going away: its rows with it, so the view forgets them too.
  void OnSubjectRemoved(CPracticeSubject* pSubject) override;

  CPracticeTable* GetPracticeTable() const { return m_pPracticeTable; }

 private:
  void Update(int32_t nKind);
  // The practice row's view row, made and added when missing, and filled.
  void Show(CPracticeRow* pRow);

  CPracticeTable* m_pPracticeTable;
  CViewRowChanges m_changes{*this};
};

class CPracticeViewRow : public CBaseViewRow {
 public:
  CPracticeViewRow(CPracticeRow* pRow, CPracticeTable* pTable);
  void Fill(CViewData* pData) override;
  void SetRow(CPracticeRow* pRow) { m_pRow = pRow; }
  CPracticeRow* GetRow() const { return m_pRow; }

 private:
  CPracticeRow* m_pRow;
  CPracticeTable* m_pPracticeTable;
};
