#pragma once
#include <memory>

#include "foundation/ObjectVector.h"
#include "model/BaseMerge.h"
#include "model/BaseMergeCell.h"
#include "model/BaseMergeRow.h"
#include "model/ModifyVector.h"

class CZBBuffer;

// Change records of merges, merge rows and merge cells.

class CModifyMerge : public CBaseMerge {
 public:
  using CBaseMerge::operator=;
};

class CModifyMergeCell : public CBaseMergeCell {
 public:
  using CBaseMergeCell::operator=;
};

// A row record keeps the cells it sends in cells of its own: a total change cell and the
// change cells, which it owns. The merge row's own total cell and cells are not used by the
// record's operations.
class CModifyMergeRow : public CBaseMergeRow {
 public:
  CModifyMergeRow();
  CModifyMergeRow(const CModifyMergeRow&) = delete;
  ~CModifyMergeRow() override;
  // Row id, position, filter mark and gaps; the source's total cell into the total change cell;
  // a copy of each of the source's cells appended to the change cells (those already there
  // stay); then the identity texts, category, points, comment, status, additional fields,
  // whole transponder words and drivers. Name, category text, flags, start position, grid
  // comment, bonus lists and corrections are not copied.
  CModifyMergeRow& operator=(const CBaseMergeRow& other);
  CModifyMergeRow& operator=(const CModifyMergeRow& other) { return *this = static_cast<const CBaseMergeRow&>(other); }

  // A new cell with the cell defaults, appended to the change cells.
  CModifyMergeCell* NewCell();
  // The row's binary form with the total change cell and the change cells in place of the
  // row's own; the name is written as it stands.
  virtual CZBBuffer& WriteChange(CZBBuffer& buffer);

  CModifyMergeCell& GetTotalChangeCell() const { return *m_pTotalChange; }
  const CObjectVector<CModifyMergeCell>& GetChangeCells() const { return m_changeCells; }

 private:
  std::unique_ptr<CModifyMergeCell> m_pTotalChange;
  CObjectVector<CModifyMergeCell> m_changeCells;
};

using CModifyMergeVector = CModifyVector<CBaseMerge, CModifyMerge>;
using CModifyMergeRowVector = CModifyVector<CBaseMergeRow, CModifyMergeRow>;
