#pragma once
#include <cstdint>
#include <string>

#include "foundation/ZBBuffer.h"
#include "model/ModifyVector.h"

// One decoder port (a serial port, a TCP/IP connection to a decoder or a USB port) as the
// decoder module reports it and as a client sends it back to add or change a port. The decoder
// module keeps the same fields in its port settings and assigns the ids.
class CDMPort {
 public:
  enum EPortType : uint32_t { kSerial = 0, kTcpIp = 1, kUsb = 2 };
  // The record with its id and every text empty.
  static constexpr uint32_t kMinBinarySize = 45;

  CDMPort() = default;
  CDMPort(const CDMPort& other) = default;
  CDMPort& operator=(const CDMPort& other) = default;
  virtual ~CDMPort() = default;

  // Every field, the id first, each in its wire width.
  void Write(CZBBuffer& buffer) const;
  // The fields after the id; whole or not at all.
  bool Read(CZBBuffer& buffer);

  // A text naming the port: "COM 1 (9600, 8, None, 1)" or "COM 1" with the short flag,
  // "TCP/IP Host (host, port)" or the host alone, "USB", or an empty text for another type.
  // A parity or stop-bit value without a name shows as its number.
  std::string GetDescription(bool bShort) const;

  // Fields 1 to 14; the type travels as one byte.
  template <class IO>
  void TransferBinary(IO& io) {
    io.Byte(m_nType);
    io.UInt(m_nOpened);
    io.UInt(m_nAutoReconnect);
    io.Byte(m_nComPort);
    io.UInt(m_nBaudRate);
    io.Byte(m_nDataBits);
    io.Byte(m_nParity);
    io.Byte(m_nStopBits);
    io.Text(m_strHost);
    io.UInt(m_nTcpPort);
    io.Text(m_strModemInit);
    io.Text(m_strTelephone);
    io.UInt(m_nAutoRedial);
    io.UInt(m_nP98Mode);
  }

  int32_t GetId() const { return m_nId; }
  void SetId(int32_t n) { m_nId = n; }
  uint32_t GetType() const { return m_nType; }
  void SetType(EPortType e) { m_nType = static_cast<uint8_t>(e); }
  bool IsOpened() const { return m_nOpened != 0; }
  void SetOpened(bool b) { m_nOpened = b ? 1 : 0; }
  bool IsAutoReconnect() const { return m_nAutoReconnect != 0; }
  void SetAutoReconnect(bool b) { m_nAutoReconnect = b ? 1 : 0; }
  uint8_t GetComPort() const { return m_nComPort; }
  void SetComPort(uint8_t n) { m_nComPort = n; }
  uint32_t GetBaudRate() const { return m_nBaudRate; }
  void SetBaudRate(uint32_t n) { m_nBaudRate = n; }
  uint8_t GetDataBits() const { return m_nDataBits; }
  void SetDataBits(uint8_t n) { m_nDataBits = n; }
  // 0 None, 1 Odd, 2 Even, 3 Mark, 4 Space.
  uint8_t GetParity() const { return m_nParity; }
  void SetParity(uint8_t n) { m_nParity = n; }
  // 0 one, 1 one and a half, 2 two.
  uint8_t GetStopBits() const { return m_nStopBits; }
  void SetStopBits(uint8_t n) { m_nStopBits = n; }
  const std::string& GetHost() const { return m_strHost; }
  void SetHost(const std::string& s) { m_strHost = s; }
  uint32_t GetTcpPort() const { return m_nTcpPort; }
  void SetTcpPort(uint32_t n) { m_nTcpPort = n; }
  const std::string& GetModemInit() const { return m_strModemInit; }
  void SetModemInit(const std::string& s) { m_strModemInit = s; }
  const std::string& GetTelephone() const { return m_strTelephone; }
  void SetTelephone(const std::string& s) { m_strTelephone = s; }
  bool IsAutoRedial() const { return m_nAutoRedial != 0; }
  void SetAutoRedial(bool b) { m_nAutoRedial = b ? 1 : 0; }
  bool IsP98Mode() const { return m_nP98Mode != 0; }
  void SetP98Mode(bool b) { m_nP98Mode = b ? 1 : 0; }

 private:
  int32_t m_nId = 0;
  // Held in its wire width, so every value held is one the record can carry.
  uint8_t m_nType = kSerial;
  uint32_t m_nOpened = 0;
  uint32_t m_nAutoReconnect = 1;
  uint8_t m_nComPort = 1;
  uint32_t m_nBaudRate = 9600;
  uint8_t m_nDataBits = 8;
  uint8_t m_nParity = 0;
  uint8_t m_nStopBits = 0;
  std::string m_strHost;
  uint32_t m_nTcpPort = 5400;
  std::string m_strModemInit;
  std::string m_strTelephone;
  uint32_t m_nAutoRedial = 0;
  uint32_t m_nP98Mode = 0;
};

// A client's new or changed port: the record under another name.
class CModifyPort : public CDMPort {
 public:
  using CDMPort::operator=;
};

using CModifyPortVector = CModifyVector<CDMPort, CModifyPort>;
