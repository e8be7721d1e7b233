#pragma once
#include <cstdint>
#include <string>

#include "model/BaseMergeRow.h"

class CDMFieldList;

// A stored row of a merge: the merged classification's row with the competitor's data and its
// cells, and its stored record in the merge's blob (DMBlobCodec.h).
//
// Stored record (little-endian; strings as u32 length and bytes):
//   i32 row id; u16 position; u8 filter mark; i64 gap to first; i64 gap to previous;
//   the row's own cell record; i32 number of cells; each cell record in list order;
//   string registration, driver registration, number, first name, last name;
//   double points; string comment; u8 status; i32 category;
//   i32 n, n x i32 transponder words; i32 n, n driver names; i32 n, n additional values.
// It is not the row's binary form (there status comes before points and the counts are
// unsigned).
//
// Cell record: the cell's binary form, id first: i32 id, i32 competitor id, u16 position,
// i64 time, u16 count, double value, i64 time, u16 count, double value, u16 laps, i64 laps
// time, double points, double value, string status text, i64 raw time. Blobs below version
// word 0x04030000 hold it without the raw time, which then reads as the laps time.
class CDMMergeRow : public CBaseMergeRow {
 public:
  // The first version word whose cells carry the raw time.
  static constexpr uint32_t kRawTimeFrom = 0x04030000;
  // Bytes of a row record with empty texts, no cells and no lists, in the oldest layout.
  static constexpr uint32_t kMinRecordSize = 152;
  static constexpr uint32_t kMinOlderCellSize = 76;

  explicit CDMMergeRow(int32_t nRowId = 0);
  CDMMergeRow(const CDMMergeRow&) = delete;
  CDMMergeRow& operator=(const CDMMergeRow&) = delete;
  ~CDMMergeRow() override;

  void WriteRecord(CZBBuffer& buffer) const;
  // Reads a stored record of a blob of that version word. Only a whole record is applied
  // (false, the stream failed, otherwise): the own cell is read in place, the cells held are
  // replaced by those read, the transponder and driver lists replaced, the additional values
  // appended and then fitted to the list when one is given.
  bool ReadRecord(CZBBuffer& buffer, uint32_t nVersion, const CDMFieldList* pFields);

  // A competitor field was defined (a value appended) or removed (the value at the index goes).
  void AddFieldValue(const std::string& strText) { m_additional.push_back(strText); }
  void RemoveFieldValue(int nIndex);

  static void WriteCellRecord(const CBaseMergeCell& cell, CZBBuffer& buffer);
  // Only a whole record is applied to the cell (false, the stream failed, otherwise).
  static bool ReadCellRecord(CBaseMergeCell& cell, CZBBuffer& buffer, uint32_t nVersion);
};
