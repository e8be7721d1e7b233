#pragma once
#include <cstdint>
#include <vector>

#include "views/BaseResultView.h"

class CBaseCompetitor;
class CDriverResult;
class CTrackResult;
class CBaseDriverView;

// A row showing one driver's part of a competitor's result. The driver result belongs to the
// run's table: the view rebuilds all its rows on every complete change and drops them when the
// table goes, so a row never outlives what it points at.
class CBaseDriverViewRow : public CBaseViewRow {
 public:
  CBaseDriverViewRow(uint32_t nKey, CBaseDriverView* pView, int nSortMethod, CDriverResult* pDriverResult,
                     uint32_t nRunId);

  // Subclasses write their cells; this row has none of its own.
  void Fill(CViewData*) override {}
  // The seven cells of the lap-time column set, from the driver result.
  void AddDriverResultCells();

  CDriverResult* GetDriverResult() const { return m_pDriverResult; }
  const CBaseCompetitor* GetCompetitor() const;

 protected:
  CBaseDriverView* m_pView;
  CDriverResult* m_pDriverResult;
  uint32_t m_nSortMethod;
  uint32_t m_nRunId;
};

// The base of the per-driver views: one row per visible driver of every result row, in the
// order of the view's sort method. Only the complete changes of the table (kind 0) rebuild the
// rows; the others leave the view as it is.
class CBaseDriverView : public CBaseResultView {
 public:
  using CBaseResultView::CBaseResultView;

  // The result options, then "ShowHidden", the run and "SortType" again: a sort type in 0..3
  // is taken as it is (no per-category order), any other or none follows the run's type
  // (best-lap order for practice and qualifying). False without a run.
  bool GenerateBase();
  // Empties the view and its labels, then adds a row per visible driver with keys 1, 2, 3 ...
  // Without a row list for the sort method (the per-category orders) the view stays empty.
  virtual void BuildRows();
  virtual CBaseDriverViewRow* CreateRow(uint32_t nKey, int nSortMethod, CDriverResult* pDriverResult,
                                        uint32_t nRunId) = 0;
  // The competitor's hidden flag matches "ShowHidden" and its category the category filter.
  bool IsDriverVisible(const CDriverResult& driver) const;

  // The table's rows and driver results go with it: so do the view's rows.
  void OnSubjectRemoved(CResultsSubject* pSubject) override;

 protected:
  uint32_t RunId() const;
  // The driver's columns: the competitor columns, best and second-best lap, lap count and
  // driving time.
  void AddDriverRowColumns();
  // Rebuilds on a complete change and sends the whole set, also an empty one.
  void RebuildAndBroadcast(int32_t nKind);
};

// "lgView_DriverCompetitors": per driver the competitor columns, best and second-best lap, lap
// count and driving time; the drivers of one competitor together, best lap first, under a label
// with the competitor's name (ids 3, 5, 7 ...).
class CDriverView : public CBaseDriverView {
 public:
  using CBaseDriverView::CBaseDriverView;

  void Generate() override;
  void BuildRows() override;
  CBaseDriverViewRow* CreateRow(uint32_t nKey, int nSortMethod, CDriverResult* pDriverResult,
                                uint32_t nRunId) override;
  void OnRows(int32_t nKind, CResultsSubject* pSubject, int64_t nTag) override;

  // Rows of different competitors keep the build's order; a competitor's drivers go by best
  // lap, best lap number, second-best lap and its number, then key. A strict weak order, as the
  // drivers of one competitor have consecutive keys.
  static bool CompareRows(const CBaseViewRow* pA, const CBaseViewRow* pB);
};

class CDriverViewRow : public CBaseDriverViewRow {
 public:
  using CBaseDriverViewRow::CBaseDriverViewRow;
  void Fill(CViewData* pData) override;
};

// "lgView_TrackResult": one row per stint of every competitor in result order (keys 0, 1,
// 2 ...), with its number within the competitor, first and last lap, start, end and duration.
// A category filter selects by category alone; without one, "FilterCompetitors" may name the
// competitors shown.
class CTrackResultView : public CBaseResultView {
 public:
  using CBaseResultView::CBaseResultView;

  void Generate() override;
  void OnRows(int32_t nKind, CResultsSubject* pSubject, int64_t nTag) override;
  void OnSubjectRemoved(CResultsSubject* pSubject) override;

  bool m_bFilterCompetitors = false;
  std::vector<int32_t> m_FilterCompetitors;

 private:
  bool IsSelected(const CResultRow& row) const;
};

class CTrackResultViewRow : public CBaseResultViewRow {
 public:
  CTrackResultViewRow(uint32_t nKey, CTrackResultView* pView, CResultRow* pResultRow, CTrackResult* pStint,
                      int32_t nStint);
  void Fill(CViewData* pData) override;

 private:
  int32_t m_nStint;
  CTrackResult* m_pStint;
};
