/*
 * Decodes numbers stored lowest byte first, and bounded text, from a record's bytes.
 */
#include "decoders/appliance/QXRecord.h"

#include <cstring>

uint64_t CQXRecord::Field(uint32_t nOffset, uint32_t nWidth) const {
  // Subtracting keeps the check from wrapping: size 10, offset 8, width 4 compares 4 with 2 and
  // yields 0.
  if (nOffset > m_nSize || nWidth > m_nSize - nOffset) return 0;
  uint64_t nValue = 0;
  for (uint32_t i = 0; i < nWidth; ++i) nValue |= static_cast<uint64_t>(m_pData[nOffset + i]) << (8 * i);
  return nValue;
}

std::string CQXRecord::Text(uint32_t nOffset) const {
  if (nOffset >= m_nSize) return std::string();
  const char* p = reinterpret_cast<const char*>(m_pData + nOffset);
  uint32_t nMax = m_nSize - nOffset;
  if (nMax > kMaxText) nMax = kMaxText;
  return std::string(p, strnlen(p, nMax));
}
