#pragma once
#include <cstdint>
#include <string>

class CZBBuffer;

// A ping box: a loop-trigger device that reports to a decoder. The decoder list keeps one per
// box (keyed by its code and decoder), fills it from the decoder's ping-box records
// (SDecPingBoxRecord), judges whether the box is still heard, and sends it to clients in the
// serialised form of Write, which the clients' ping-box record reads.
class CPingBox {
 public:
  // A box heard within this many microseconds of now is active.
  static constexpr int64_t kActiveWindow = 179999999;

  CPingBox(const std::string& strCode, int32_t nDecoderId);

  // The values of a ping-box record after its code (SDecPingBoxValues), from the buffer's
  // cursor: the whole record or nothing; false, with the box unchanged, when it runs short.
  bool Read(CZBBuffer& buffer);
  // code, decoder id, RTC, UTC, offset, the 16-bit value, strength, temperature, activity,
  // counter, loop id, active flag.
  void Write(CZBBuffer& buffer) const;

  // Active when the reference time (the UTC time when bUseUtc, else the RTC time) lies within
  // kActiveWindow of now, either way; a box never heard is not active.
  void UpdateActive(bool bUseUtc, int64_t nNow);
  // "C=<code>, T=<time of day> (<dd-mm-yy>), S=<strength>, T=<whole degrees>", the time being
  // the UTC time (the RTC time when that is 0) plus the time offset.
  std::string GetStatusText() const;

  const std::string& GetCode() const { return m_strCode; }
  int32_t GetDecoderId() const { return m_nDecoderId; }
  int64_t GetRtcTime() const { return m_nRtcTime; }
  int64_t GetUtcTime() const { return m_nUtcTime; }
  int64_t GetTimeOffset() const { return m_nTimeOffset; }
  void SetTimeOffset(int64_t nOffset) { m_nTimeOffset = nOffset; }
  uint16_t GetStrength() const { return m_nStrength; }
  uint16_t GetTemperature() const { return m_nTemperature; }
  uint8_t GetActivity() const { return m_nActivity; }
  uint32_t GetCounter() const { return m_nCounter; }
  uint16_t GetValue() const { return m_nValue; }
  uint8_t GetLoopId() const { return m_nLoopId; }
  bool IsActive() const { return m_bActive != 0; }

 private:
  std::string m_strCode;
  int32_t m_nDecoderId;
  int64_t m_nRtcTime;
  int64_t m_nUtcTime = 0;
  int64_t m_nTimeOffset = 0;
  uint16_t m_nStrength = 0;
  uint16_t m_nTemperature = 20;  // tenths of a degree
  uint8_t m_nActivity = 0;
  uint32_t m_nCounter = 0;
  uint16_t m_nValue = 0;
  uint8_t m_nLoopId = 0;
  uint8_t m_bActive = 0;
};
