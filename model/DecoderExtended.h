#pragma once
#include <cstdint>

#include "foundation/ZBBuffer.h"

// Two records that the decoder module passes through for a decoder: what its decoder
// reported in the P3 records 0x1003 (MSG_DEC_DECODER_RECORD) and 0x1002
// (MSG_DEC_SPECIAL_STATUS). The members are named after the P3 fields they come from; the
// records carry them unchanged. The ids (and the info's state word) travel ahead of the
// record and are read by whoever constructs it.

class CDecoderExtendedInfo {
 public:
  CDecoderExtendedInfo(uint32_t nDecoderId = 0, uint32_t nStateWord = 0)
      : m_nDecoderId(nDecoderId), m_nStateWord(nStateWord) {}

  // The record after the id and the state word; whole or not at all.
  bool Read(CZBBuffer& buffer);
  void Write(CZBBuffer& buffer) const;
  // The decoder module keeps one of the two times of field 1: with the flag the second
  // becomes "no time", else the first.
  void ClearTime(bool bFlag);

  template <class IO>
  void TransferBinary(IO& io) {
    io.UShort(m_nField3);
    io.Int64(m_nTime1);
    io.Int64(m_nTime2);
    io.UShort(m_nField2);
    io.Int64(m_nField6);
    io.Int(m_nField5);
    io.Int(m_nField11);
    io.Int(m_nField4);
    io.Int(m_nField9);
  }

  uint32_t m_nDecoderId;
  // A word of the decoder module's state of that decoder.
  uint32_t m_nStateWord;
  uint16_t m_nField3 = 0;
  int64_t m_nTime1 = 0x7FFFFFFFFFFFFFFFll;
  int64_t m_nTime2 = 0x7FFFFFFFFFFFFFFFll;
  uint16_t m_nField2 = 0;
  int64_t m_nField6 = 0;
  int32_t m_nField5 = -1;
  int32_t m_nField11 = 0;
  int32_t m_nField4 = 0;
  int32_t m_nField9 = 0;
};

class CDecoderExtendedStatus {
 public:
  explicit CDecoderExtendedStatus(uint32_t nDecoderId = 0) : m_nDecoderId(nDecoderId) {}

  // The record after the id; whole or not at all.
  bool Read(CZBBuffer& buffer);
  void Write(CZBBuffer& buffer) const;

  template <class IO>
  void TransferBinary(IO& io) {
    io.Int(m_nField7);
    io.UShort(m_nField1);
    io.Byte(m_nField8);
    io.UShort(m_nReserved);
    io.Int(m_nField2);
    io.Int(m_nField3);
    io.Int(m_nField4);
    io.Int(m_nField11);
    io.Int(m_nField12);
    io.Int(m_nField13);
    io.Int64(m_nField9);
    io.Int64(m_nField10);
    io.UShort(m_nField14);
    io.Int64(m_nField15);
  }

  uint32_t m_nDecoderId;
  int32_t m_nField7 = -1;
  uint16_t m_nField1 = 0;
  uint8_t m_nField8 = 0;
  // Always 0 from the decoder module.
  uint16_t m_nReserved = 0;
  int32_t m_nField2 = 0;
  int32_t m_nField3 = 0;
  int32_t m_nField4 = 0;
  int32_t m_nField11 = 0;
  int32_t m_nField12 = 0;
  int32_t m_nField13 = 0;
  int64_t m_nField9 = 0;
  int64_t m_nField10 = 0;
  uint16_t m_nField14 = 0;
  int64_t m_nField15 = 0;
};
