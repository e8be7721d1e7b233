#pragma once
#include <cstdint>
#include <string>

#include "decoders/appliance/QuorixSDK.h"

// Reads the fields of one appliance library record (qx::rec offsets). The library owns the
// bytes; the reader never passes the record's end: a field that does not lie wholly inside the
// record reads as 0, a text stops at its NUL, at the record's end or at kMaxText bytes.
class CQXRecord {
 public:
  static constexpr uint32_t kMaxText = 255;

  CQXRecord(const uint8_t* pData, uint32_t nSize) : m_pData(pData), m_nSize(pData ? nSize : 0) {}
  explicit CQXRecord(qx::SRecord record) : CQXRecord(record.pData, record.nSize) {}
  // The nIndex-th record of an array delivered to a notice.
  static CQXRecord InArray(const uint8_t* pRecords, uint32_t nRecordSize, uint32_t nIndex) {
    return CQXRecord(pRecords + static_cast<size_t>(nRecordSize) * nIndex, nRecordSize);
  }

  int64_t Int64(uint32_t nOffset) const { return static_cast<int64_t>(Field(nOffset, 8)); }
  uint32_t UInt32(uint32_t nOffset) const { return static_cast<uint32_t>(Field(nOffset, 4)); }
  int16_t Int16(uint32_t nOffset) const { return static_cast<int16_t>(Field(nOffset, 2)); }
  uint16_t UInt16(uint32_t nOffset) const { return static_cast<uint16_t>(Field(nOffset, 2)); }
  uint8_t Byte(uint32_t nOffset) const { return static_cast<uint8_t>(Field(nOffset, 1)); }
  bool Bit(uint32_t nOffset, uint32_t nBit) const { return (UInt32(nOffset) >> nBit) & 1u; }
  std::string Text(uint32_t nOffset) const;

 private:
  uint64_t Field(uint32_t nOffset, uint32_t nWidth) const;

  const uint8_t* m_pData;
  uint32_t m_nSize;
};
