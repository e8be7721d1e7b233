#pragma once
#include <cstdint>

#include "foundation/ObjectVector.h"
#include "foundation/ZBBuffer.h"
#include "foundation/ZBObject.h"
#include "views/client/ZBViewCell.h"

// One row of a client's copy of a view: key, label id, position and either one decoded cell
// per column (in column order) or, in raw mode, the cell bytes exactly as received.
//
// The key is read by the view before it chooses the row, so Serialize with the load flag
// starts at the label id. A load is whole or failed: the cells must use exactly the row's byte
// count; otherwise the buffer's failure flag is set and the row's content is not to be used.
// Label rows and the template carry the key kNoKey.
class CZBViewRow : public CZBObject {
 public:
  static constexpr uint32_t kNoKey = 0xFFFFFFFF;
  static constexpr uint16_t kNoPosition = 0xFFFF;

  // A row shaped like the template: the key, the raw flag and, unless raw, one new empty cell
  // per template cell.
  CZBViewRow(uint32_t nKey, bool bRaw, const CZBViewRow* pTemplate);
  ~CZBViewRow() override;
  CZBViewRow(const CZBViewRow&) = delete;
  CZBViewRow& operator=(const CZBViewRow&) = delete;

  void SerializeFields(CParameters&, bool, uint64_t) override {}
  // Load: label id, position, byte count, then the cells (or the raw bytes). Save: key,
  // label id, position, byte count, the cells (or the raw bytes).
  void Serialize(CZBBuffer& buffer, bool bLoad) override;

  // The cell at the index; null for a negative index or one beyond the cells.
  CZBViewCell* GetCell(int nIndex) const { return m_Cells.ElementAt(nIndex); }
  // Walks the cells (shared cursor of the cell vector).
  CZBViewCell* GetFirstCell() { return m_Cells.GetFirst(); }
  CZBViewCell* GetNextCell() { return m_Cells.GetNext(); }
  int GetCellCount() const { return m_Cells.GetCount(); }
  bool IsLabelRow() const { return m_bLabelRow; }

  // Takes over the content of another row of the same shape (label id, position, byte count,
  // cells or raw bytes), so that a row keeps its identity when it is refilled.
  void TakeContent(CZBViewRow& other);
  // Adds an empty cell (while the template is built).
  void AddCell(CZBViewCell* pCell) { m_Cells.Add(pCell); }

  uint32_t m_nKey;
  uint32_t m_nLabel = 0;
  uint16_t m_nPosition = kNoPosition;
  bool m_bRaw;
  bool m_bLabelRow = false;
  uint32_t m_nByteCount = 0;
  CZBBuffer m_Data{1024};
  CObjectVector<CZBViewCell> m_Cells;  // owned

  // Reads this row's cells from the next nBytes of the buffer; false when they do not take
  // exactly those bytes (the cells' content is then not to be used). A view decodes raw bytes
  // with it through a row that has cells.
  bool ReadCells(CZBBuffer& buffer, uint32_t nBytes);
};
