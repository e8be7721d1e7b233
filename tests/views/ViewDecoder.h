/*
 * Turns the bytes of one view message into plain structs. DecodeDefinition has to succeed first,
 * because DecodeRows takes the number and layout of the cells from def.columns and the bytes
 * themselves carry no types. Both work on a buffer of their own, check each count against the
 * bytes left before looping on it, and return false with a short reason in why. After a failure
 * the output holds whatever was read up to that point.
 */
#pragma once
// A decoder of the view protocol as a console reads it, without a test framework: a definition,
// then rows messages whose cells it reads by column type only. A cell that does not fit its
// column, a row with too many or too few cells, or bytes left over fail the message.
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "foundation/ZBBuffer.h"
#include "kernel/MessageIds.h"
#include "views/ViewColumns.h"

namespace viewtest {

// nType decides which value fields are filled; the rest keep their zeros. strText is read for
// every type.
struct SCell {
  uint8_t nType = 0;
  int64_t nValue = 0;  // every integer value, widened
  double dValue = 0;
  // This and the three fields below are set for kCellRunningTime only.
  int64_t nReference = 0;
  uint8_t nDirection = 0, bFixedText = 0, nDecimals = 0;
  uint8_t nAttribute = 0;
  std::string strText;
  std::vector<int32_t> transponders;
};

struct SRow {
  uint32_t nKey = 0;
  uint32_t nLabel = 0;
  uint16_t nPosition = 0;
  std::vector<SCell> cells;
};

struct SDefinition {
  uint32_t nHandle = 0;
  std::vector<std::pair<uint8_t, std::string>> groups;  // id, key
  std::vector<CZBColumn> columns;
};

// nId comes from the caller, since the payload does not contain it.
struct SRowsMessage {
  uint16_t nId = 0;
  uint32_t nHandle = 0;
  std::vector<std::tuple<int32_t, std::string, std::string>> labels;
  std::vector<SRow> rows;
};

inline std::unique_ptr<CZBBuffer> BufferOf(const uint8_t* p, size_t n) {
  auto pBuffer = std::make_unique<CZBBuffer>(1024);
  if (n) pBuffer->WriteBytes(p, static_cast<uint32_t>(n));
  pBuffer->Rewind();
  return pBuffer;
}

// A counted text whose count fits the bytes left.
inline bool ReadText(CZBBuffer& b, std::string& s) {
  // The count is only peeked at: ReadString reads it again, hence the seek back. A count of 14
  // with 10 bytes left returns false before ReadString runs.
  const uint32_t nAt = b.GetPosition();
  const uint32_t n = b.GetUInt();
  if (b.IsFailed() || n > b.GetRemaining()) return false;
  b.Seek(nAt);
  b.ReadString(s);
  return !b.IsFailed();
}

inline bool DecodeDefinition(const uint8_t* p, size_t n, SDefinition& def, std::string& why) {
  auto pb = BufferOf(p, n);
  CZBBuffer& b = *pb;
  def = SDefinition();
  def.nHandle = b.GetUInt();
  const uint32_t nGroups = b.GetUInt();
  // A group takes at least one byte, so a larger count cannot be true, and the loop stays bounded
  // by the message size. The comma operator sets why and then returns false.
  if (b.IsFailed() || nGroups > b.GetRemaining()) return why = "group count", false;
  for (uint32_t i = 0; i < nGroups; ++i) {
    const uint8_t nId = b.GetByte();
    std::string key;
    if (!ReadText(b, key)) return why = "group", false;
    def.groups.emplace_back(nId, key);
  }
  const uint32_t nColumns = b.GetUInt();
  if (b.IsFailed() || nColumns > b.GetRemaining()) return why = "column count", false;
  for (uint32_t i = 0; i < nColumns; ++i) {
    CZBColumn c;
    c.m_nId = b.GetUInt();
    c.m_nGroup = b.GetByte();
    c.m_nType = b.GetByte();
    if (!ReadText(b, c.m_sCaption) || !ReadText(b, c.m_sKey)) return why = "column texts", false;
    c.m_nWidth = b.GetInt();
    c.m_nOption = b.GetByte();
    c.m_nFlags = b.GetByte();
    if (b.IsFailed()) return why = "column", false;
    if (c.m_nType > kCellTransponders) return why = "column type " + std::to_string(c.m_nType), false;
    def.columns.push_back(c);
  }
  if (b.IsFailed() || b.GetRemaining() != 0) return why = "definition length", false;
  return true;
}

// The cells of one row by the definition's column types; every byte must be used.
inline bool DecodeCells(CZBBuffer& b, const SDefinition& def, std::vector<SCell>& cells, std::string& why) {
  cells.clear();
  for (const CZBColumn& column : def.columns) {
    SCell c;
    c.nType = column.m_nType;
    bool bText = true;
    switch (column.m_nType) {
      case kCellDWord: c.nValue = b.GetUInt(); break;
      case kCellInteger: c.nValue = b.GetInt(); break;
      case kCellDouble: c.dValue = b.GetDouble(); break;
      case kCellText: bText = ReadText(b, c.strText); break;
      case kCellTime:
      case kCellDiff: c.nValue = b.GetInt64(); break;
      case kCellRunningTime:
        c.nValue = b.GetInt64();
        c.nReference = b.GetInt64();
        c.nDirection = b.GetByte();
        c.bFixedText = b.GetByte();
        c.nDecimals = b.GetByte();
        break;
      case kCellDate:
      case kCellDateTime: c.nValue = b.GetUInt(); break;
      case kCellTransponders: {
        const uint32_t nCount = b.GetUInt();
        c.nAttribute = b.GetByte();
        // Dividing the bytes left avoids the overflow that nCount * 4 could have; with 10 bytes
        // left, at most 2 transponders pass.
        if (b.IsFailed() || nCount > b.GetRemaining() / 4) return why = "transponder count", false;
        for (uint32_t i = 0; i < nCount; ++i) c.transponders.push_back(b.GetInt());
        break;
      }
      default: return why = "column type", false;
    }
    if (!bText) return why = "text of cell " + std::to_string(cells.size()), false;
    // Transponder cells carry the attribute before their values, the other types after the value.
    if (column.m_nType != kCellTransponders) c.nAttribute = b.GetByte();
    if (column.m_nType != kCellText && !ReadText(b, c.strText)) return why = "text of cell " + std::to_string(cells.size()), false;
    // Only a text cell without its attribute byte gets here failed; for other types ReadText has
    // already tested the flag.
    if (b.IsFailed()) return why = "cell " + std::to_string(cells.size()) + " cut short", false;
    cells.push_back(c);
  }
  if (b.GetRemaining() != 0) return why = "bytes after the last cell", false;
  return true;
}

// The caller pairs def with the message: the handle is read but not compared with def.nHandle.
inline bool DecodeRows(const uint8_t* p, size_t n, uint16_t nId, const SDefinition& def, SRowsMessage& out,
                       std::string& why) {
  auto pb = BufferOf(p, n);
  CZBBuffer& b = *pb;
  out = SRowsMessage();
  out.nId = nId;
  out.nHandle = b.GetUInt();
  const uint32_t nLabels = b.GetUInt();
  if (b.IsFailed() || nLabels > b.GetRemaining()) return why = "label count", false;
  for (uint32_t i = 0; i < nLabels; ++i) {
    const int32_t nLabel = b.GetInt();
    std::string a, c;
    if (!ReadText(b, a) || !ReadText(b, c)) return why = "label", false;
    out.labels.emplace_back(nLabel, a, c);
  }
  const uint32_t nRows = b.GetUInt();
  if (b.IsFailed() || nRows > b.GetRemaining()) return why = "row count", false;
  for (uint32_t i = 0; i < nRows; ++i) {
    SRow row;
    row.nKey = b.GetUInt();
    row.nLabel = b.GetUInt();
    row.nPosition = b.GetUShort();
    const uint32_t nBytes = b.GetUInt();
    if (b.IsFailed() || nBytes > b.GetRemaining()) return why = "row length", false;
    // The cells get a buffer of exactly nBytes, so a wrong cell cannot read into the next row, and
    // unused bytes show up as this row's error.
    auto pCells = BufferOf(b.GetData() + b.GetPosition(), nBytes);
    b.Seek(b.GetPosition() + nBytes);
    // The old why is read before it is replaced, giving for example "row 7: text of cell 2", with
    // cells counted from 0.
    if (!DecodeCells(*pCells, def, row.cells, why)) return why = "row " + std::to_string(row.nKey) + ": " + why, false;
    out.rows.push_back(std::move(row));
  }
  if (b.IsFailed() || b.GetRemaining() != 0) return why = "rows message length", false;
  return true;
}

// Relies on the rows ids being contiguous; an id added between these two counts as rows.
inline bool IsRowsId(uint16_t nId) { return nId >= MSG_VIEW_ROWS && nId <= MSG_VIEW_ROWS_REMOVED; }

}  // namespace viewtest
