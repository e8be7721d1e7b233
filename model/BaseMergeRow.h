#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/ObjectVector.h"
#include "model/BaseCompetitor.h"
#include "model/BaseMergeCell.h"

// One competitor's row of a merged classification: the competitor's identity, extended with
// its rank, two gaps, the category name shown for it, its aggregated values (the total cell)
// and one cell per source. The row owns its total cell and its cells.
//
// A row is known in its merge by its row id; GetId and SetId name the row id here (the
// competitor id of the base is not used by rows), so lists of rows read and write like other
// entity lists. A gap is a microsecond difference or, for the classification by laps, the lap
// difference shifted left by 48 bits.
class CBaseMergeRow : public CBaseCompetitor {
 public:
  // Bytes of the binary form with empty texts, lists and no cells, row id included.
  static constexpr uint32_t kMinBinarySize = 160;

  CBaseMergeRow();
  CBaseMergeRow(const CBaseMergeRow&) = delete;
  CBaseMergeRow& operator=(const CBaseMergeRow&) = delete;
  ~CBaseMergeRow() override;

  // Rows have no named form.
  void SerializeFields(CParameters&, bool, uint64_t) override {}
  // Writing first derives the name from first and last name and keeps it; reading decodes
  // the whole record before it changes anything, reads the total cell in place and replaces
  // the cells, and leaves the name as it was.
  void Serialize(CZBBuffer& buffer, bool bLoad) override;

  template <class IO>
  void TransferBinary(IO& io) {
    TransferRow(io, *m_pTotalCell, m_cells);
  }

  // The first cell of that source id; null when none.
  CBaseMergeCell* FindCell(int32_t nSourceId) const;
  // A text of the row by column key: "registration", "driverregistration", "firstname",
  // "lastname", "name" (first name, blank, last name), "no", "category" (the category text),
  // "noclass" (number and category text), "additionalN" (field N from 1); "" for any other
  // key and for a field the row does not have.
  std::string GetColumnValue(const std::string& strKey) const;

  int32_t GetId() const { return m_nRowId; }
  void SetId(int32_t nId) { m_nRowId = nId; }
  int32_t GetRowId() const { return m_nRowId; }
  void SetRowId(int32_t nId) { m_nRowId = nId; }
  uint16_t GetPosition() const { return m_nPosition; }
  void SetPosition(uint16_t n) { m_nPosition = n; }
  uint8_t GetFilterMark() const { return m_nFilterMark; }
  void SetFilterMark(uint8_t n) { m_nFilterMark = n; }
  int64_t GetGapToFirst() const { return m_nGapToFirst; }
  int64_t GetGapToPrevious() const { return m_nGapToPrevious; }
  void SetGaps(int64_t nToFirst, int64_t nToPrevious) {
    m_nGapToFirst = nToFirst;
    m_nGapToPrevious = nToPrevious;
  }
  std::string GetCategoryText() const { return m_strCategoryText; }
  void SetCategoryText(const std::string& s) { m_strCategoryText = s; }
  CBaseMergeCell& GetTotalCell() const { return *m_pTotalCell; }
  const CObjectVector<CBaseMergeCell>& GetCells() const { return m_cells; }
  // Appends a cell, which the row then owns.
  void AddCell(std::unique_ptr<CBaseMergeCell> pCell) { m_cells.Add(pCell.release()); }

 protected:
  // The layout of the row's binary form after the row id; the change record writes its own
  // cells in the same places.
  template <class IO, class TCell>
  void TransferRow(IO& io, TCell& total, CObjectVector<TCell>& cells) {
    io.UShort(m_nPosition);
    io.Byte(m_nFilterMark);
    io.Int64(m_nGapToFirst);
    io.Int64(m_nGapToPrevious);
    io.Object(total);
    io.Objects(cells);
    io.Text(m_strRegistration);
    io.Text(m_strDriverRegistration);
    io.Text(m_strNumber);
    io.Text(m_strFirstName);
    io.Text(m_strLastName);
    io.Byte(m_nStatus);
    io.Double(m_dPoints);
    io.Text(m_strComment);
    io.Int(m_nCategory);
    io.List(m_transponders);
    io.TextList(m_drivers);
    io.TextList(m_additional);
  }

  int32_t m_nRowId = -1;
  uint16_t m_nPosition = 0xFFFF;
  uint8_t m_nFilterMark = 1;
  int64_t m_nGapToFirst = 0x7FFFFFFFFFFFFFFFll;
  int64_t m_nGapToPrevious = 0x7FFFFFFFFFFFFFFFll;
  std::string m_strCategoryText;
  std::unique_ptr<CBaseMergeCell> m_pTotalCell;
  CObjectVector<CBaseMergeCell> m_cells;
};
