#pragma once
#include <cstdint>

#include "model/BasePassing.h"

// A passing as the Data Manager stores it: one 65-byte record of the passing file, whose index
// is the passing's id. The record keeps every field but timeofday, competitorid and
// calculatedbits, which a passing read back has at their defaults until a run sets them.
// Little-endian, in this order: i32 id, u8 bits, i32 decoderpassingid, i32 decoderid,
// i32 timelineid, i32 transponder, i64 rtctime, i64 utctime, i64 offsettime, i32 utcoffsettime in
// whole seconds (truncated toward zero), u32 time correction, u16 hits, u16 strength,
// u8 passingbits, u8 noise, u8 driver, i32 prime category id, u8 prime id.
class CDMPassing : public CBasePassing {
 public:
  static constexpr uint32_t kRecordSize = 65;

  explicit CDMPassing(int32_t nId = -1);
  ~CDMPassing() override;

  static uint32_t GetRecordSize() { return kRecordSize; }
  // Every field of the other passing, the three binary-only ones included (the base's
  // assignment leaves those out, which would lose a prime passing's category and prime).
  void CopyAll(const CBasePassing& other);

  // The record into pRecord[0..64], and back (the id included).
  void WriteRecord(uint8_t* pRecord) const;
  void ReadRecord(const uint8_t* pRecord);

  // The driver from the top three bits of a transponder word: 0xFFFFFFFF for -1, 255 for a
  // word without driver bits, else the driver number (bits 29-31) minus one.
  static uint32_t GetDriverIndex(uint32_t nTransponder);
  // calculatedbits from passingbits bit 0x01, the signal margin (ordinary passings only) and
  // a timeline's flag byte (0 without timeline).
  void CalculateBits(uint8_t nFlags);
  void ResetCalculatedBits() { m_nCalculatedBits = m_nPassingBits; }
  // A passing of kind 4 keeps its calculated bits as its passing bits in the file.
  void PrepareForStore();

 private:
  // The record's fields in file order, for the writer and the reader alike.
  template <class IO>
  void TransferRecord(IO& io);
};
