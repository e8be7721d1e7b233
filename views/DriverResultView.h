#pragma once
#include <cstdint>

#include "views/DriverViews.h"

// "lgView_DriverResults": every visible driver of the run ranked together by best lap, with a
// rank cell, the competitor columns showing that driver, best and second-best lap, lap count
// and driving time. The rule in the run's parameters ("type" with "percentage", "maxpos" or
// "topx") decides who is classified (label id 1) and who not (0); label 0 carries the rule's
// text. Drivers of competitors out of the race rank last and are never classified.
class CDriverResultView : public CBaseDriverView {
 public:
  // The label text is cut to fit this buffer.
  static constexpr size_t kLabelBytes = 128;

  using CBaseDriverView::CBaseDriverView;

  void Generate() override;
  void BuildRows() override;
  CBaseDriverViewRow* CreateRow(uint32_t nKey, int nSortMethod, CDriverResult* pDriverResult,
                                uint32_t nRunId) override;
  void OnRows(int32_t nKind, CResultsSubject* pSubject, int64_t nTag) override;

  // True when the first row ranks before the second: out-of-race status last, then best lap,
  // second-best lap, their lap numbers, the longer driving time, start position and key.
  static bool CompareRows(const CBaseViewRow* pA, const CBaseViewRow* pB);
  void UpdateClassification();
};

class CDriverResultViewRow : public CBaseDriverViewRow {
 public:
  using CBaseDriverViewRow::CBaseDriverViewRow;
  // Writes every cell with the rank and marks the row classified.
  void FillWithPosition(CViewData* pData, uint32_t nRank);
};
