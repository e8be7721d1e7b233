#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "model/OverridableSubjects.h"
#include "views/BaseView.h"
#include "views/BaseViewRow.h"
#include "views/ViewRowChanges.h"

class CBaseMerge;
class CBaseMergeCell;
class CBaseMergeRow;
class CMergeResultsViewRow;

// "lgView_MergeResults": the stored classification of one merge ("UniqueID"), one row per
// stored merge row (keyed by its row id) in merge-position order, with the competitor block,
// the result columns of the merge's kind (1 time, 2 laps then time, 3 points) and one or two
// columns per source. "CategoryFilter" shows one category only; it, or "SortByCategory",
// numbers the rows within their category and heads each category with a label.
//
// The view follows the rows the data client holds for the merge, never a computation's
// working rows. Those rows can be freed and read again under the view (a reload after a load
// that timed out), so before any row is filled every view row is pointed at the merge's row
// of its id, and a row whose merge row is gone leaves the view. A change goes out as added,
// modified and removed rows, each row once per message; a row whose cells or header change
// only because another row moved (its position in the category, its label) is sent as
// modified too. A reload (kind 0) sends the complete row set.
class CMergeResultsView : public CBaseView, public CMergeRowsObserver {
 public:
  static constexpr uint32_t kNoCategoryFilter = 0xFFFFFFFF;

  CMergeResultsView(CBaseModule* pModule, CViewData* pData) : CBaseView(pModule, pData) {}
  ~CMergeResultsView() override;

  void Generate() override;
  void OnNotify(int32_t nKind, CMergeRowsSubject* pSubject, int64_t nTag) override;
  // The merge goes with its rows: the view keeps the cells it last sent.
  void OnSubjectRemoved(CMergeRowsSubject* pSubject) override;

  bool IsShown(const CBaseMergeRow& row) const;
  CBaseMerge* GetMerge() const { return m_pMerge; }
  uint32_t GetMergeId() const { return m_nMergeId; }
  uint8_t GetMergeKind() const { return m_nMergeKind; }
  bool IsCategoryMode() const { return m_nCategoryMode != 0; }
  uint32_t GetCategoryFilter() const { return m_nCategoryFilter; }
  // The merge's source ids as the columns were made for them.
  const std::vector<int32_t>& GetSourceIds() const { return m_sourceIds; }
  int GetFieldCount() const { return m_nFieldCount; }

 private:
  void AddGeneralColumns();
  void AddCompetitorColumns(bool bPoints);
  void AddPracticeColumns();
  void AddRaceColumns();
  void AddPointsColumns();
  void AddRunColumns(int nType, const char* pszPrefix, const std::string& strSuffix, int nWidth);

  void ApplyRows(int32_t nKind);
  // Points every view row at the merge's row of its key; rows without one leave the view.
  void BindRows();
  CMergeResultsViewRow* NewRow(CBaseMergeRow* pRow);
  void OrderRows();

  uint32_t m_nMergeId = 0xFFFFFFFF;
  CBaseMerge* m_pMerge = nullptr;
  uint8_t m_nMergeKind = 0;
  int32_t m_nCategoryMode = 0;
  uint32_t m_nCategoryFilter = kNoCategoryFilter;
  std::vector<int32_t> m_sourceIds;
  int m_nFieldCount = 0;
  std::map<int32_t, uint32_t> m_categoryCounts;
  std::map<int32_t, int32_t> m_categoryLabels;
  CViewRowChanges m_changes{*this};
};

// A row of the merge results view; the kinds below fill it.
class CMergeResultsViewRow : public CBaseViewRow {
 public:
  CMergeResultsViewRow(CMergeResultsView* pView, CBaseMergeRow* pRow);
  void Fill(CViewData*) override {}

  CBaseMergeRow* GetMergeRow() const { return m_pMergeRow; }
  void SetMergeRow(CBaseMergeRow* pRow) { m_pMergeRow = pRow; }

  uint32_t m_nPosInCategory = 0;
  int32_t m_nCategoryMode = 0;

 protected:
  // Clears the row and writes the general and competitor cells; false (cells kept as they
  // were last sent) without a merge row.
  bool BeginFill(CViewData* pData);
  // The data client's name of the run or merge with that id; empty when it holds none.
  static std::string GetRunOrMergeName(CViewData* pData, int32_t nSourceId);
  const CBaseMergeCell* FindCell(int32_t nSourceId) const;

  CMergeResultsView* m_pView;
  CBaseMergeRow* m_pMergeRow;
};

class CPracticeMergeRow : public CMergeResultsViewRow {
 public:
  using CMergeResultsViewRow::CMergeResultsViewRow;
  void Fill(CViewData* pData) override;
};

class CRaceMergeRow : public CMergeResultsViewRow {
 public:
  using CMergeResultsViewRow::CMergeResultsViewRow;
  void Fill(CViewData* pData) override;
};

class CPointsMergeRow : public CMergeResultsViewRow {
 public:
  using CMergeResultsViewRow::CMergeResultsViewRow;
  void Fill(CViewData* pData) override;
};

// "lgView_MergeInfo": the legend of a merge's sources, one row per source id in the merge's
// order (keyed by the id): "R<n>." for a run, "M<n>." for a merge, and "<event> - <name>" of
// the source the data holds. Built once when opened; later changes of the sources do not
// reach it.
class CMergeInfoView : public CBaseView {
 public:
  CMergeInfoView(CBaseModule* pModule, CViewData* pData) : CBaseView(pModule, pData) {}
  void Generate() override;

 private:
  uint32_t m_nMergeId = 0xFFFFFFFF;
  CBaseMerge* m_pMerge = nullptr;
};

class CMergeInfoViewRow : public CBaseViewRow {
 public:
  CMergeInfoViewRow(uint32_t nSourceId, int32_t nIndex) : CBaseViewRow(nSourceId, false), m_nIndex(nIndex) {}
  void Fill(CViewData* pData) override;

 private:
  int32_t m_nIndex;
};
