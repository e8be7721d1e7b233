#pragma once
#include <cstdint>
#include <string>

#include "foundation/Parameters.h"

// The named form of an entity in both directions. Reading takes every listed key that is
// present and not "(NULL)" and ignores the mask; writing writes a key only when its mask bit
// is set. The method names say how a value is written: Unsigned as "%u" (ids and other
// 32-bit values, so -1 becomes 4294967295 and reads back as -1), Decimal as a plain decimal of
// the value's own width and sign, Int64 as a signed 64-bit decimal, Double with six decimals
// and a point.
class CNamedFields {
 public:
  CNamedFields(CParameters& params, bool bLoad, uint64_t nMask) : m_params(params), m_bLoad(bLoad), m_nMask(nMask) {}

  bool IsLoad() const { return m_bLoad; }
  // Writing: whether the key of this bit is written.
  bool Wants(uint64_t nBit) const { return !m_bLoad && (m_nMask & nBit) != 0; }

  void Unsigned(const char* pszKey, uint64_t nBit, int32_t& v) {
    if (m_bLoad) m_params.Get(pszKey, v);
    else if (Wants(nBit)) m_params.Set(pszKey, static_cast<uint32_t>(v));
  }
  void Unsigned(const char* pszKey, uint64_t nBit, uint32_t& v) {
    if (m_bLoad) m_params.Get(pszKey, v);
    else if (Wants(nBit)) m_params.Set(pszKey, v);
  }
  void Decimal(const char* pszKey, uint64_t nBit, uint8_t& v) {
    if (m_bLoad) m_params.Get(pszKey, v);
    else if (Wants(nBit)) m_params.Set(pszKey, v);
  }
  void Decimal(const char* pszKey, uint64_t nBit, uint16_t& v) {
    if (m_bLoad) m_params.Get(pszKey, v);
    else if (Wants(nBit)) m_params.Set(pszKey, v);
  }
  void Decimal(const char* pszKey, uint64_t nBit, int16_t& v) {
    if (m_bLoad) m_params.Get(pszKey, v);
    else if (Wants(nBit)) m_params.Set(pszKey, v);
  }
  void Decimal(const char* pszKey, uint64_t nBit, int32_t& v) {
    if (m_bLoad) m_params.Get(pszKey, v);
    else if (Wants(nBit)) m_params.Set(pszKey, v);
  }
  void Int64(const char* pszKey, uint64_t nBit, int64_t& v) {
    if (m_bLoad) m_params.Get(pszKey, v);
    else if (Wants(nBit)) m_params.Set(pszKey, v);
  }
  void Double(const char* pszKey, uint64_t nBit, double& v) {
    if (m_bLoad) m_params.Get(pszKey, v);
    else if (Wants(nBit)) m_params.Set(pszKey, v);
  }
  void Text(const char* pszKey, uint64_t nBit, std::string& v) {
    if (m_bLoad) m_params.Get(pszKey, v);
    else if (Wants(nBit)) m_params.Set(pszKey, v);
  }

  CParameters& GetParameters() { return m_params; }

 private:
  CParameters& m_params;
  bool m_bLoad;
  uint64_t m_nMask;
};
