#pragma once
#include <cstdint>
#include <unordered_map>

#include "model/OverridableSubjects.h"
#include "model/Subjects.h"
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

class CPracticeTopViewRow;

// "lgView_PracticeTop": "rowcount" fixed slots (1 to 100; absent, 0, above 100 or not a
// number give 10) keyed 0 on, holding the transponders that passed most recently. A
// transponder keeps the slot it first took; a newcomer takes a free slot, else the one whose
// transponder has been silent longest (the lower slot on equal times). Slots are never added
// or removed after opening: every change goes out as modified slots, each once per message.
class CPracticeTopView : public CBaseView, public CPracticeObserver {
 public:
  static constexpr uint32_t kDefaultRowCount = 10;
  static constexpr uint32_t kMaxRowCount = 100;

  CPracticeTopView(CBaseModule* pModule, CViewData* pData, CPracticeTable* pTable)
      : CBaseView(pModule, pData), m_pPracticeTable(pTable) {}
  ~CPracticeTopView() override;
  void Generate() override;
  void OnNotify(int32_t nKind, CPracticeSubject* pSubject, int64_t nTag) override;
  void OnSubjectRemoved(CPracticeSubject* pSubject) override;

  uint32_t GetRowCount() const { return m_nRowCount; }
  // The slot showing the transponder; null when none does.
  CPracticeTopViewRow* FindSlot(uint32_t nTransponder) const;

 private:
  void Update(int32_t nKind);
  // A free slot, else the one silent longest, its transponder forgotten.
  CPracticeTopViewRow* TakeSlot();
  void Refill(CPracticeTopViewRow* pSlot);

  CPracticeTable* m_pPracticeTable;
  uint32_t m_nRowCount = kDefaultRowCount;
  // Transponder to the slot showing it: exactly the transponders some slot shows.
  std::unordered_map<uint32_t, CPracticeTopViewRow*> m_Slots;
  CViewRowChanges m_changes{*this};
};

class CPracticeTopViewRow : public CBaseViewRow {
 public:
  CPracticeTopViewRow(uint32_t nSlot, CPracticeTable* pTable)
      : CBaseViewRow(nSlot, false), m_pPracticeTable(pTable) {}
  void Fill(CViewData* pData) override;
  void SetRow(CPracticeRow* pRow) { m_pRow = pRow; }
  CPracticeRow* GetRow() const { return m_pRow; }

 private:
  CPracticeRow* m_pRow = nullptr;
  CPracticeTable* m_pPracticeTable;
};

// "lgView_PracticeInfo": one summary row (key 0): a running clock, the time of the latest
// practice passing, the best practice lap and who drove it. The consoles run the clock
// themselves, so the row goes out as modified on every change of the table and, from the
// timer, at most once per second of the program clock.
class CPracticeInfoView : public CBaseView, public CPracticeObserver, public CTimerObserver {
 public:
  CPracticeInfoView(CBaseModule* pModule, CViewData* pData, CPracticeTable* pTable)
      : CBaseView(pModule, pData), m_pPracticeTable(pTable) {}
  ~CPracticeInfoView() override;
  void Generate() override;
  void OnNotify(int32_t nKind, CPracticeSubject* pSubject, int64_t nTag) override;
  void OnSubjectRemoved(CPracticeSubject* pSubject) override;
  void OnNotify(CTimerSubject* pSubject) override;

 private:
  // Fills the row and sends it as modified; makes it first when missing.
  void RefreshRow(bool bAnnounceAdded);

  CPracticeTable* m_pPracticeTable;
  int64_t m_nLastSecond = 0;
};

class CPracticeInfoViewRow : public CBaseViewRow {
 public:
  explicit CPracticeInfoViewRow(CPracticeTable* pTable) : CBaseViewRow(0, false), m_pPracticeTable(pTable) {}
  void Fill(CViewData* pData) override;
  void SetTable(CPracticeTable* pTable) { m_pPracticeTable = pTable; }

 private:
  CPracticeTable* m_pPracticeTable;
};
