#pragma once
#include <cstdint>

#include "model/BaseRange.h"

class CZBBuffer;

// A run's slice of the passing file: first and last record index (last -1 while the range is
// open) and the range's creation time in whole seconds of the program clock.
//
// Its record in "Runs.data" is 20 bytes: i32 first, i32 last, i32 time, u32 0, u32 0; run
// files up to version 0x01FFFFFF carry only the first 12.
class CDMRange : public CBaseRange {
 public:
  // The first run-file version whose range records are 20 bytes long.
  static constexpr uint32_t kLongRecordFrom = 0x02000000;

  explicit CDMRange(int32_t nFirst = -1, int32_t nLast = -1);
  ~CDMRange() override;

  static uint32_t GetRecordSize(uint32_t nFileVersion) { return nFileVersion >= kLongRecordFrom ? 20 : 12; }
  // A run's list holds its ranges as CBaseRange: the record is written off any range.
  static void WriteRecord(const CBaseRange& range, CZBBuffer& buffer);
  void ReadRecord(CZBBuffer& buffer, uint32_t nFileVersion);

  // The records of a passing file of nRecords that the range holds: first..last, an open last
  // running to the file's last record. False when it holds none: its first index is unset,
  // lies past the file, or lies behind its last. A range never reads a record it does not
  // contain (CBaseRange::Contains), which would be another run's passing.
  static bool GetRecords(const CBaseRange& range, uint32_t nRecords, uint32_t& nFirst, uint32_t& nLast);
};
