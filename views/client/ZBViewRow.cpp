/*
 * Moves a view row between its wire form and its cells, or its raw bytes in raw mode. The byte
 * count in front of the content ties both directions together: saving measures the cells to fill
 * it in, and loading holds ReadCells to it. Problems in a load are reported through the buffer's
 * failure flag.
 */
#include "views/client/ZBViewRow.h"

#include <utility>

CZBViewRow::CZBViewRow(uint32_t nKey, bool bRaw, const CZBViewRow* pTemplate) : m_nKey(nKey), m_bRaw(bRaw) {
  if (bRaw || !pTemplate) return;
  for (const CZBViewCell* pCell : pTemplate->m_Cells) m_Cells.Add(pCell->CreateEmpty());
}

CZBViewRow::~CZBViewRow() { m_Cells.DeleteAll(); }

void CZBViewRow::Serialize(CZBBuffer& buffer, bool bLoad) {
  if (!bLoad) {
    buffer.WriteUInt(m_nKey).WriteUInt(m_nLabel).WriteUShort(m_nPosition);
    if (m_bRaw) {
      buffer.WriteUInt(m_nByteCount).WriteBytes(m_Data.GetData(), m_nByteCount);
      return;
    }
    // The count is what the cells take now, written in front of them once they are out.
    const uint32_t nCountAt = buffer.GetPosition();
    buffer.WriteUInt(0);
    const uint32_t nStart = buffer.GetPosition();
    for (CZBViewCell* pCell : m_Cells) pCell->Serialize(buffer, false);
    const uint32_t nEnd = buffer.GetPosition();
    buffer.Seek(nCountAt);
    buffer.WriteUInt(nEnd - nStart);
    buffer.Seek(nEnd);
    return;
  }
  buffer.ReadUInt(m_nLabel).ReadUShort(m_nPosition);
  const uint32_t nBytes = buffer.GetUInt();
  if (buffer.IsFailed()) return;
  // Checked before either branch, since the raw one copies straight from the buffer's memory and
  // would otherwise read past its end.
  if (nBytes > buffer.GetRemaining()) {
    buffer.SetFailed();
    return;
  }
  m_nByteCount = nBytes;
  if (m_bRaw) {
    m_Data.Empty();
    m_Data.WriteBytes(buffer.GetData() + buffer.GetPosition(), nBytes);
    buffer.Seek(buffer.GetPosition() + nBytes);
    return;
  }
  if (!ReadCells(buffer, nBytes)) buffer.SetFailed();
}

bool CZBViewRow::ReadCells(CZBBuffer& buffer, uint32_t nBytes) {
  const uint32_t nStart = buffer.GetPosition();
  for (CZBViewCell* pCell : m_Cells) {
    pCell->Serialize(buffer, true);
    // A cell must not reach into the next row's bytes.
    if (buffer.IsFailed() || buffer.GetPosition() - nStart > nBytes) return false;
  }
  // Cells that use too few bytes fail as well: with a count of 20, stopping after 18 is an error.
  return buffer.GetPosition() - nStart == nBytes;
}

void CZBViewRow::TakeContent(CZBViewRow& other) {
  m_nLabel = other.m_nLabel;
  m_nPosition = other.m_nPosition;
  m_nByteCount = other.m_nByteCount;
  if (m_bRaw) {
    m_Data.Empty();
    m_Data.WriteBytes(other.m_Data.GetData(), other.m_Data.GetLength());
  }
  // The other row receives this row's former cells and deletes them in its destructor, so each
  // cell keeps exactly one owner.
  std::swap(m_Cells, other.m_Cells);
}
