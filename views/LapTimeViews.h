#pragma once
#include <cstdint>
#include <vector>

#include "results/ResultTable.h"
#include "views/LapListView.h"

class CBaseCompetitor;
class CLapRow;
class CLapsOfCompetitorViewExRow;
class CResultRow;

// The lap views of a run: one row per listed lap of the run's result rows. A lap is listed
// when it is not ignored, has a passing, counts and (per view) has a lap time or a lap number.
//
// They are snapshots: the rows are listed when the view opens and listed again only when the
// table tells a complete change (kind 0), which goes to the consoles as a new complete set (in
// steps, CLapListView); the single-row changes leave them as they were. Every cell is written
// once, as the row is made: a row never reads its lap or result row again, since the table may
// delete both before the next complete change.
//
// Options besides the result options: "FilterCompetitors" (comma-separated competitor ids;
// only those are listed), and per view "AddCompetitorInfo" or "CategoryFilter".

// "lgView_LapTimes": every listed lap in the order of the view's sort method, with typed
// cells; "AddCompetitorInfo" not 0 adds the short competitor block. The per-category orders
// give no list: the view then holds no rows and still sends an empty set on each change.
class CLaptimesView : public CLapListView {
 public:
  using CLapListView::CLapListView;
  void Generate() override;
  void OnRows(int32_t nKind, CResultsSubject* pSubject, int64_t nTag) override;

  int32_t m_bFilterCompetitors = 0;
  int32_t m_bAddCompetitorInfo = 0;
  std::vector<int32_t> m_FilterCompetitors;

 protected:
  bool BeginListing() override { return true; }
  const CResultTable::CRowVector* ListingOrder() override;
  bool Lists(const CResultRow& row) const override;
  void ListRow(const CResultRow& row) override;
  void ListLap(const CResultRow& row, const CLapRow& lap) override;

 private:
  // The result row being listed: its best lap time and its last listed lap.
  int64_t m_nBest = 0;
  const CLapRow* m_pPrevious = nullptr;
};

class CLaptimesViewRow : public CBaseResultViewRow {
 public:
  CLaptimesViewRow(uint32_t nKey, CLaptimesView* pView, const CLapRow* pLap);
  void Fill(CViewData*) override {}
  // The row's cells from its lap of the result row; previous is the row's listed lap before
  // it (null for the first), best the result row's best lap time.
  void FillLap(const CResultRow& row, const CLapRow* pPrevious, int64_t nBest);

  // Decimals of the lap-time cell: never more than the result truncation keeps.
  static uint8_t LapTimeDecimals(uint32_t nTruncation);

 private:
  // Read by FillLap only, as the row is made: the table may delete the lap afterwards.
  const CLapRow* m_pLap;
};

// "lgView_LapsOfComp": the listed laps of the selected competitors in result order, as
// texts. Each competitor takes a label, "(number) name", with ids 3, 5, 7 ... in listing
// order, also one without a listed lap. A table without result rows leaves the rows and labels
// as they were and sends nothing.
// What both lap-of-competitor views share: the competitors they select ("FilterCompetitors"
// and their own copy of "CategoryFilter") and the start of a rebuild.
class CCompetitorLapsView : public CLapListView {
 public:
  using CLapListView::CLapListView;
  void OnRows(int32_t nKind, CResultsSubject* pSubject, int64_t nTag) override;

  int32_t m_bFilterCompetitors = 0;
  std::vector<int32_t> m_FilterCompetitors;
  uint32_t m_nLapCategoryFilter = kNoCategoryFilter;

 protected:
  void ReadSelection();
  bool IsSelected(const CResultRow& row) const;
  // A listing empties the labels and follows the result order; an order that holds no row
  // leaves the rows and labels as they are.
  bool BeginListing() override;
  const CResultTable::CRowVector* ListingOrder() override;
  bool Lists(const CResultRow& row) const override { return IsSelected(row); }

  // The label of the competitor being listed (3, 5, 7 ... in listing order), its best lap
  // time and its last listed lap.
  uint32_t m_nLabel = 0;
  int64_t m_nBest = 0;
  const CLapRow* m_pPrevious = nullptr;
};

class CLapsOfCompetitorView : public CCompetitorLapsView {
 public:
  using CCompetitorLapsView::CCompetitorLapsView;
  void Generate() override;

 protected:
  void ListRow(const CResultRow& row) override;
  void ListLap(const CResultRow& row, const CLapRow& lap) override;
  void EndRow(const CResultRow&) override { m_nLabel += 2; }
};

class CLapsOfCompetitorViewRow : public CBaseResultViewRow {
 public:
  CLapsOfCompetitorViewRow(uint32_t nKey, CLapsOfCompetitorView* pView, const CLapRow* pLap);
  void Fill(CViewData*) override {}
  void FillLap(const CLapRow* pPrevious, int64_t nBest);

 private:
  // Read by FillLap only, as the row is made.
  const CLapRow* m_pLap;
};

// "lgView_LapsOfCompEx": the same selection as a report. Per competitor, the laps in blocks
// of one team driver each: a heading with the driver's name (none for laps without a driver
// index), the laps, a row with the block's best time and a blank row. Rows are keyed 0, 1, 2
// ... in the order of one build; section cells are texts.
class CLapsOfCompetitorViewEx : public CCompetitorLapsView {
 public:
  using CCompetitorLapsView::CCompetitorLapsView;
  void Generate() override;
  // The text section columns of the run's course sections.
  void AddSectionColumns();

 protected:
  bool BeginListing() override;
  void ListRow(const CResultRow& row) override;
  void ListLap(const CResultRow& row, const CLapRow& lap) override;
  void EndRow(const CResultRow& row) override;

 private:
  // A new row of the listing under the next key, with the competitor's label.
  CLapsOfCompetitorViewExRow* NewRow(const CLapRow* pLap);
  // Closes the driver's block: its best time and a blank row.
  void CloseBlock();

  uint32_t m_nNextKey = 0;
  // The driver block under way: its driver index and its best lap.
  uint8_t m_nDriver = 0;
  const CLapRow* m_pBlockBest = nullptr;
};

class CLapsOfCompetitorViewExRow : public CBaseViewRow {
 public:
  CLapsOfCompetitorViewExRow(uint32_t nKey, const CLapRow* pLap, CLapsOfCompetitorViewEx* pView);
  void Fill(CViewData*) override {}
  void FillLap(const CLapRow* pPrevious, int64_t nBest);
  void FillDriverHeading(const CBaseCompetitor* pCompetitor, uint8_t nDriver);
  void FillBestTime(const CLapRow* pBlockBest);
  void FillBlank();

  void AddSectionCells(const CLapRow& lap);
  void AddSectionCell(const CSectionResult* pResult, bool bSpeed, int nDecimals);
  void AddEmptySectionCells();

 private:
  // Null for the heading, best-time and blank rows; read by FillLap only, as the row is made.
  const CLapRow* m_pLap;
  CLapsOfCompetitorViewEx* m_pView;
};
