#pragma once
#include <cstdint>

#include "decoders/DecoderRecords.h"
#include "model/BasePassing.h"

class CDecoder;

// A passing as it comes from one of the Decoder Manager's decoders: the channel's passing
// record read into the model's passing, with what the decoder adds (loop, flags). The
// decoders' special transponder numbers stand for inputs, not riders: reading maps them to
// passing kinds by the owning decoder's input assignments, and some of them are no passing
// at all. The passing id is tracked for every record, a passing or not.
class CDecPassing : public CBasePassing {
 public:
  // Transponder numbers that stand for inputs.
  static constexpr uint32_t kInput1 = 9991;
  static constexpr uint32_t kInput2 = 9992;
  static constexpr uint32_t kInput3 = 9993;
  static constexpr uint32_t kUserInput = 9995;
  static constexpr uint32_t kInput12 = 9996;
  static constexpr uint32_t kSpecial1 = 9997;
  static constexpr uint32_t kSpecial2 = 9998;
  // Passing bits (kind << 2) of the inputs.
  static constexpr uint8_t kBitsPhotocell1 = 4;
  static constexpr uint8_t kBitsPhotocell2 = 8;
  static constexpr uint8_t kBitsInput12 = 12;
  static constexpr uint8_t kBitsStartPulse = 16;
  static constexpr uint8_t kBitsFourthInput = 20;
  // Decoder flags: bit 0 adds one to the loop's passing bits; bit 1 marks a resent passing.
  static constexpr uint16_t kFlagLoopHalf = 0x1;
  static constexpr uint16_t kFlagResent = 0x2;

  // The decoder gives the input assignments; it must outlive the passing.
  explicit CDecPassing(const CDecoder& decoder);

  // Takes the record's values after its port and decoder id (which the caller has used to
  // find the decoder). True when the record is a passing to be delivered.
  bool Read(const SDecPassRecord& record);
  // The short passing (P3 record 6) in the full layout: loop 1, no flags, no UTC time.
  static SDecPassRecord FromShort(const SDecPassRecordShort& record);

  uint8_t GetLoopId() const { return m_nLoopId; }
  uint16_t GetDecoderFlags() const { return m_nDecoderFlags; }
  uint32_t GetUserFlags() const { return m_nUserFlags; }
  bool IsResent() const { return (m_nDecoderFlags & kFlagResent) != 0; }
  // The passing id as the decoder numbers it.
  uint32_t GetPassingId() const { return static_cast<uint32_t>(m_nDecoderPassingId); }
  // The kind a client names a parked passing by when it restores it: 1 for a transponder
  // passing, 0 for an input.
  uint32_t GetRestoreKind() const { return GetTransponderNumber() != 0 ? 1 : 0; }
  const CDecoder& GetDecoder() const { return m_decoder; }

 private:
  bool MapInput(uint32_t nInput);

  const CDecoder& m_decoder;
  uint8_t m_nLoopId = 0;
  uint16_t m_nDecoderFlags = 0;
  uint32_t m_nUserFlags = 0;
};
