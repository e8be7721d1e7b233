#pragma once
#include <cstdint>

#include "foundation/ZBObject.h"

// One detection of a transponder at a timeline: the decoder's raw times, the time of day used
// for results, the signal values and the links to competitor, timeline and decoder.
//
// bits: bits 2-4 (mask 0x1C) hold the passing kind, (bits >> 2) & 7: 0 an ordinary passing,
// 4 a prime passing, which uses the prime category id and prime id. The other bits and kinds
// belong to the timing input and the result calculation; the model only carries them.
//
// transponder: bits 0-28 the transponder number; bits 29-31 are given by the decoder and are
// carried unchanged (the model does not read them); -1 means no transponder.
//
// The prime category id, prime id and time correction exist only in the binary form, and the
// assignment does not copy them.
class CBasePassing : public CZBObject {
 public:
  using IdType = int32_t;
  // The binary form's size, id included; a buffer for n passings takes 82 * n + 8 bytes.
  static constexpr uint32_t kBinarySize = 82;
  static constexpr uint32_t kMinBinarySize = kBinarySize;
  static constexpr uint8_t kKindMask = 0x1C;
  static constexpr uint8_t kKindOrdinary = 0;
  static constexpr uint8_t kKindPrime = 4;
  static constexpr uint32_t kTransponderNumberMask = 0x1FFFFFFFu;

  explicit CBasePassing(int32_t nId = 0);
  CBasePassing(const CBasePassing&) = delete;
  ~CBasePassing() override;
  // Copies the members of the named form only: the prime category id, the prime id and the
  // time correction stay as they were.
  CBasePassing& operator=(const CBasePassing& other);

  // All 18 keys are written whatever the mask.
  void SerializeFields(CParameters& params, bool bLoad, uint64_t nMask) override;
  void Serialize(CZBBuffer& buffer, bool bLoad) override;

  template <class IO>
  void TransferBinary(IO& io) {
    io.Byte(m_nBits);
    io.Int(m_nTransponder);
    io.Byte(m_nDriver);
    io.Int64(m_nTimeOfDay);
    io.UShort(m_nHits);
    io.UShort(m_nStrength);
    io.Byte(m_nNoise);
    io.Byte(m_nPassingBits);
    io.Int(m_nTimelineId);
    io.Int(m_nCompetitorId);
    io.Byte(m_nCalculatedBits);
    io.Int(m_nDecoderPassingId);
    io.Int(m_nDecoderId);
    io.Int64(m_nRtcTime);
    io.Int64(m_nUtcTime);
    io.Int64(m_nOffsetTime);
    io.Int64(m_nUtcOffsetTime);
    io.UInt(m_nTimeCorrection);
    io.Int(m_nPrimeCategoryId);
    io.Byte(m_nPrimeId);
  }

  // With bUseUtc and a UTC time: utctime + utcoffsettime, else rtctime + offsettime; cut to
  // whole milliseconds toward zero. Stores and returns the time of day.
  int64_t CalculateTimeOfDay(bool bUseUtc);
  // Time of day, RTC and UTC times become t; both offsets 0.
  void SetTime(int64_t nTime);
  // The low 29 bits of the transponder word; a word of -1 gives 0xFFFFFFFF.
  uint32_t GetTransponderNumber() const;
  static uint32_t GetBinarySize() { return kBinarySize; }
  // 0-3, a signal-quality class from hits, strength and noise.
  int GetQualityClass() const;

  uint8_t GetKind() const { return static_cast<uint8_t>((m_nBits & kKindMask) >> 2); }

  int32_t GetId() const { return m_nId; }
  void SetId(int32_t nId) { m_nId = nId; }
  uint8_t GetBits() const { return m_nBits; }
  void SetBits(uint8_t n) { m_nBits = n; }
  int32_t GetDecoderPassingId() const { return m_nDecoderPassingId; }
  void SetDecoderPassingId(int32_t n) { m_nDecoderPassingId = n; }
  int32_t GetDecoderId() const { return m_nDecoderId; }
  void SetDecoderId(int32_t n) { m_nDecoderId = n; }
  int32_t GetTransponder() const { return m_nTransponder; }
  void SetTransponder(int32_t n) { m_nTransponder = n; }
  uint8_t GetDriver() const { return m_nDriver; }
  void SetDriver(uint8_t n) { m_nDriver = n; }
  int64_t GetTimeOfDay() const { return m_nTimeOfDay; }
  void SetTimeOfDay(int64_t n) { m_nTimeOfDay = n; }
  uint16_t GetHits() const { return m_nHits; }
  void SetHits(uint16_t n) { m_nHits = n; }
  uint16_t GetStrength() const { return m_nStrength; }
  void SetStrength(uint16_t n) { m_nStrength = n; }
  uint8_t GetNoise() const { return m_nNoise; }
  void SetNoise(uint8_t n) { m_nNoise = n; }
  uint8_t GetPassingBits() const { return m_nPassingBits; }
  void SetPassingBits(uint8_t n) { m_nPassingBits = n; }
  int32_t GetTimelineId() const { return m_nTimelineId; }
  void SetTimelineId(int32_t n) { m_nTimelineId = n; }
  int32_t GetPrimeCategoryId() const { return m_nPrimeCategoryId; }
  void SetPrimeCategoryId(int32_t n) { m_nPrimeCategoryId = n; }
  uint8_t GetPrimeId() const { return m_nPrimeId; }
  void SetPrimeId(uint8_t n) { m_nPrimeId = n; }
  int64_t GetRtcTime() const { return m_nRtcTime; }
  void SetRtcTime(int64_t n) { m_nRtcTime = n; }
  int64_t GetUtcTime() const { return m_nUtcTime; }
  void SetUtcTime(int64_t n) { m_nUtcTime = n; }
  int64_t GetOffsetTime() const { return m_nOffsetTime; }
  void SetOffsetTime(int64_t n) { m_nOffsetTime = n; }
  int64_t GetUtcOffsetTime() const { return m_nUtcOffsetTime; }
  void SetUtcOffsetTime(int64_t n) { m_nUtcOffsetTime = n; }
  uint32_t GetTimeCorrection() const { return m_nTimeCorrection; }
  void SetTimeCorrection(uint32_t n) { m_nTimeCorrection = n; }
  int32_t GetCompetitorId() const { return m_nCompetitorId; }
  void SetCompetitorId(int32_t n) { m_nCompetitorId = n; }
  uint8_t GetCalculatedBits() const { return m_nCalculatedBits; }
  void SetCalculatedBits(uint8_t n) { m_nCalculatedBits = n; }

 protected:
  int32_t m_nId;
  uint8_t m_nBits = 0;
  int32_t m_nDecoderPassingId = 0;
  int32_t m_nDecoderId = 0;
  int32_t m_nTransponder = 0;
  uint8_t m_nDriver = 255;
  int64_t m_nTimeOfDay = 0;
  uint16_t m_nHits = 0;
  uint16_t m_nStrength = 0;
  uint8_t m_nNoise = 0;
  uint8_t m_nPassingBits = 0;
  int32_t m_nTimelineId = 0;
  int32_t m_nPrimeCategoryId = -1;
  uint8_t m_nPrimeId = 255;
  int64_t m_nRtcTime = 0;
  int64_t m_nUtcTime = 0;
  int64_t m_nOffsetTime = 0;
  int64_t m_nUtcOffsetTime = 0;
  uint32_t m_nTimeCorrection = 0;
  int32_t m_nCompetitorId = -1;
  uint8_t m_nCalculatedBits = 0;
};
