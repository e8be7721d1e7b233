/*
 * Fills a merge row record from a merge row and writes it out in the row's binary form, with the
 * record's own total cell and change cells taking the place of the row's.
 */
#include "model/ModifyMerge.h"

#include "model/BinaryFields.h"

CModifyMergeRow::CModifyMergeRow() : m_pTotalChange(std::make_unique<CModifyMergeCell>()) {}

CModifyMergeRow::~CModifyMergeRow() { m_changeCells.DeleteAll(); }

CModifyMergeRow& CModifyMergeRow::operator=(const CBaseMergeRow& other) {
  if (this == &other) return *this;
  m_nRowId = other.GetRowId();
  m_nPosition = other.GetPosition();
  m_nFilterMark = other.GetFilterMark();
  m_nGapToFirst = other.GetGapToFirst();
  m_nGapToPrevious = other.GetGapToPrevious();
  *m_pTotalChange = other.GetTotalCell();
  // Cells are appended, not replaced: assigning a row of 3 cells twice leaves 6 change cells.
  for (const CBaseMergeCell* pCell : other.GetCells()) *NewCell() = *pCell;
  CopyIdentityTexts(other);
  m_dPoints = other.GetPoints();
  m_additional = other.GetAdditionalTexts();
  m_transponders = other.GetTransponderWords();
  m_drivers = other.GetDrivers();
  return *this;
}

CModifyMergeCell* CModifyMergeRow::NewCell() {
  auto pCell = std::make_unique<CModifyMergeCell>();
  m_changeCells.Add(pCell.get());
  // Released only after Add, so the cell is freed if Add throws; from here the list owns it.
  return pCell.release();
}

CZBBuffer& CModifyMergeRow::WriteChange(CZBBuffer& buffer) {
  buffer.WriteInt(m_nRowId);
  CBinaryWriter writer(buffer);
  TransferRow(writer, *m_pTotalChange, m_changeCells);
  return buffer;
}
