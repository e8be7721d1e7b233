#pragma once
#include <cstdint>
#include <string>

#include "foundation/ZBObject.h"

// The description of one server found by discovery or a link. Discovery raises the age with
// every query it sends and clears it when the server answers.
//
// Binary form (both directions, the reader reads the key too): i64 key, host name, u32 IPv4
// address, u32 netmask, u16 connection port, i64 computer id, byte product id, u32 language
// id, u32 link protocol version, u32 message version word, u32 role, product name, version
// text, two further texts, u32 age.
class CKernelInfo : public CZBObject {
 public:
  // The host name and computer id come from the program's product record when there is one.
  explicit CKernelInfo(int64_t nKey = 0);

  void SerializeFields(CParameters& params, bool bLoad, uint64_t nMask) override;
  void Serialize(CZBBuffer& buffer, bool bLoad) override;

  bool IsAlive() const { return m_nAge < 4; }

  int64_t m_nKey;
  std::string m_strHostName;
  uint32_t m_nAddress = 0x0100007F;
  uint32_t m_nNetmask = 0xFFFFFF00;
  uint16_t m_nPort = 0;
  int64_t m_nComputerId = 0;
  uint8_t m_nProductId = 0;
  uint32_t m_nLanguageId = 0;
  uint32_t m_nLinkVersion = 0;
  uint32_t m_nMessageVersion = 0;
  uint32_t m_nRole = 3;
  std::string m_strProductName;
  std::string m_strVersionText;
  std::string m_strText1;
  std::string m_strText2;
  uint32_t m_nAge = 0;
};
