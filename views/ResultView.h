#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "views/BaseResultView.h"
#include "views/ViewRowChanges.h"

class CResultRow;

// The classification of one run: a row per visible result row of the run's table, refilled as
// the table tells its changed rows. The rows keep the table's order for the view's sort method
// (ties by key, so equal positions never swap between two sends); a by-category view labels
// each row with its category group.
class CResultView : public CBaseResultView {
 public:
  CResultView(CBaseModule* pModule, CViewData* pData);
  ~CResultView() override;

  void Generate() override;
  void OnRows(int32_t nKind, CResultsSubject* pSubject, int64_t nTag) override;
  // The run's table goes: its rows go with it.
  void OnSubjectRemoved(CResultsSubject* pSubject) override;

  // Kind 0 walks every row of the table, 1 to 3 the table's changed rows.
  void UpdateRows(int32_t nKind);
  void UpdateClassificationLabel();
  void UpdateCategoryGroups();
  // The classification text with the qualification text of the category (-1: of the run).
  std::string ClassificationLabelOf(int32_t nCategoryId) const;

  bool IsByCategory() const { return m_bByCategory; }
  const std::string& GetClassificationLabel() const { return m_strClassificationLabel; }

  bool m_bByCategory = false;
  int32_t m_nShowDNF = 1;
  bool m_bDriverColumns = false;

 private:
  void SortRows();

  std::string m_strClassificationLabel;
  std::map<uint32_t, int32_t> m_categoryGroups;
  CViewRowChanges m_changes{*this};
};

// The variants carry their own name only: they show what "lgView_Results" shows.
class CQualifyResultView : public CResultView {
  using CResultView::CResultView;
};
class CRaceResultView : public CResultView {
  using CResultView::CResultView;
};
class CQualifyResultByCategoryView : public CResultView {
  using CResultView::CResultView;
};
class CRaceResultByCategoryView : public CResultView {
  using CResultView::CResultView;
};

class CResultViewRow : public CBaseResultViewRow {
 public:
  CResultViewRow(uint32_t nKey, int32_t nShowDNF, bool bDriverColumns, int nSortMethod, CResultView* pView,
                 CResultRow* pResultRow);
  void Fill(CViewData* pSource) override;

 private:
  CResultView* m_pResultView;
  int m_nSortMethod;
  int32_t m_nShowDNF;
  bool m_bDriverColumns;
  bool m_bBunchAsTotal = false;
};
