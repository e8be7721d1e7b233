#pragma once
#include <cstdint>
#include <string>

#include "foundation/ZBBuffer.h"

// A client's copy of a ping box, a loop-trigger device that reports to a decoder. The client
// keys it by its code and its decoder's id text; the code is given at construction and read
// by the holder ahead of the record.
class CDMPingBox {
 public:
  // The status text is at most this long.
  static constexpr size_t kMaxStatusText = 254;

  explicit CDMPingBox(const std::string& strCode = std::string()) : m_strCode(strCode) {}

  // Every field but the code, in order; whole or not at all.
  bool Read(CZBBuffer& buffer);
  // The whole record as the decoder module sends it: the code, then the fields.
  void Write(CZBBuffer& buffer) const;
  // "<Loop trigger>: <code>\t<Strength>: <n>\t<Temperature>: <degrees>" with the labels in the
  // selected language and the temperature in whole degrees.
  std::string GetStatusText() const;

  template <class IO>
  void TransferBinary(IO& io) {
    io.UInt(m_nDecoderId);
    io.Int64(m_nRtcTime);
    io.Int64(m_nUtcTime);
    io.Int64(m_nTimeOffset);
    io.UShort(m_nValue);
    io.UShort(m_nStrength);
    io.UShort(m_nTemperature);
    io.Byte(m_nByte);
    io.UInt(m_nCount);
    io.Byte(m_nByte2);
    io.Byte(m_nActive);
  }

  const std::string& GetCode() const { return m_strCode; }
  uint32_t GetDecoderId() const { return m_nDecoderId; }
  void SetDecoderId(uint32_t n) { m_nDecoderId = n; }
  int64_t GetRtcTime() const { return m_nRtcTime; }
  void SetRtcTime(int64_t n) { m_nRtcTime = n; }
  int64_t GetUtcTime() const { return m_nUtcTime; }
  void SetUtcTime(int64_t n) { m_nUtcTime = n; }
  int64_t GetTimeOffset() const { return m_nTimeOffset; }
  void SetTimeOffset(int64_t n) { m_nTimeOffset = n; }
  // The box's 16-bit record value (bit 0: its times are UTC).
  uint16_t GetValue() const { return m_nValue; }
  void SetValue(uint16_t n) { m_nValue = n; }
  uint16_t GetStrength() const { return m_nStrength; }
  void SetStrength(uint16_t n) { m_nStrength = n; }
  // Tenths of a degree.
  uint16_t GetTemperature() const { return m_nTemperature; }
  void SetTemperature(uint16_t n) { m_nTemperature = n; }
  uint8_t GetByte() const { return m_nByte; }
  void SetByte(uint8_t n) { m_nByte = n; }
  uint32_t GetCount() const { return m_nCount; }
  void SetCount(uint32_t n) { m_nCount = n; }
  uint8_t GetByte2() const { return m_nByte2; }
  void SetByte2(uint8_t n) { m_nByte2 = n; }
  bool IsActive() const { return m_nActive != 0; }
  uint8_t GetActive() const { return m_nActive; }
  void SetActive(uint8_t n) { m_nActive = n; }

 private:
  std::string m_strCode;
  uint32_t m_nDecoderId = 0;
  int64_t m_nRtcTime = 0x7FFFFFFFFFFFFFFFll;
  int64_t m_nUtcTime = 0;
  int64_t m_nTimeOffset = 0;
  uint16_t m_nValue = 0;
  uint16_t m_nStrength = 0;
  uint16_t m_nTemperature = 20;
  uint8_t m_nByte = 0;
  uint32_t m_nCount = 0;
  uint8_t m_nByte2 = 0;
  uint8_t m_nActive = 0;
};
