#pragma once
#include <cstdint>
#include <vector>

#include "results/ResultTable.h"
#include "views/BaseResultView.h"

class CLapRow;
class CResultRow;

// The base of the views that list the laps of a run's result rows (the lap times, the laps of
// competitors, the debug laps). A race of hundreds of riders over a hundred laps lists tens of
// thousands of laps, more than one message of the module may take without holding up every
// other console's passings; so a listing goes in steps. Each step lists laps until its
// deadline and sends them: the first step as the complete set (kind 0), the others as added
// rows (kind 1), the form a complete set too large for one message takes anyway.
//
// The result rows to walk, and their order, are taken when the listing starts; a step goes on
// where the last one stopped. Between two steps the table only appends laps, unless it deletes
// some (CResultTable::GetLapGeneration): then the listing starts again, as a new complete set.
// Every listed row is written once, as it is made, and keeps only its cells.
class CLapListView : public CBaseResultView {
 public:
  using CBaseResultView::CBaseResultView;

  bool IsFilling() const override { return m_bListing; }
  void FillStep(int64_t nDeadline) override;

 protected:
  // Starts the listing, with a first step of the view's step time, and sends its rows as the
  // complete set; asks for the steps that follow.
  void StartListing();
  // A listing begins: the view's own state is reset, rows and labels where it wants them
  // emptied. False leaves everything as it is and lists nothing.
  virtual bool BeginListing() = 0;
  // The result rows to walk, in order; null for none.
  virtual const CResultTable::CRowVector* ListingOrder() = 0;
  // Whether the result row's laps are listed.
  virtual bool Lists(const CResultRow&) const { return true; }
  // A listed result row begins, then every one of its laps, then it ends.
  virtual void ListRow(const CResultRow&) {}
  virtual void ListLap(const CResultRow& row, const CLapRow& lap) = 0;
  virtual void EndRow(const CResultRow&) {}
  // Adds a complete row to the view and to the rows of this step.
  void AddListed(CBaseViewRow* pRow);

 private:
  // Lists until the deadline, at least a few laps; false when nothing is left.
  bool ListUntil(int64_t nDeadline);

  bool m_bListing = false;
  uint64_t m_nGeneration = 0;
  // The competitor ids of the result rows to walk, the one being walked and its next lap.
  std::vector<int32_t> m_walk;
  size_t m_nRow = 0;
  int m_nLap = 0;
  bool m_bRowBegun = false;
  // The rows listed by the step under way (not owned: the view holds them).
  CObjectVector<CBaseViewRow> m_stepRows;
};
