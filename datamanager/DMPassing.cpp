#include "datamanager/DMPassing.h"

namespace {

template <class T>
void Put(uint8_t*& p, T value) {
  uint64_t v = static_cast<uint64_t>(value);
  for (size_t i = 0; i < sizeof(T); ++i, v >>= 8) *p++ = static_cast<uint8_t>(v);
}

template <class T>
T Get(const uint8_t*& p) {
  uint64_t v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  p += sizeof(T);
  return static_cast<T>(v);
}

constexpr int64_t kMicroseconds = 1000000;

}  // namespace

CDMPassing::CDMPassing(int32_t nId) : CBasePassing(nId) {}

CDMPassing::~CDMPassing() = default;

void CDMPassing::CopyAll(const CBasePassing& other) {
  CBasePassing::operator=(other);
  m_nTimeCorrection = other.GetTimeCorrection();
  m_nPrimeCategoryId = other.GetPrimeCategoryId();
  m_nPrimeId = other.GetPrimeId();
}

void CDMPassing::WriteRecord(uint8_t* p) const {
  Put<int32_t>(p, m_nId);
  Put<uint8_t>(p, m_nBits);
  Put<int32_t>(p, m_nDecoderPassingId);
  Put<int32_t>(p, m_nDecoderId);
  Put<int32_t>(p, m_nTimelineId);
  Put<int32_t>(p, m_nTransponder);
  Put<int64_t>(p, m_nRtcTime);
  Put<int64_t>(p, m_nUtcTime);
  Put<int64_t>(p, m_nOffsetTime);
  // Whole seconds; the low 32 bits of a value that no real offset exceeds.
  Put<int32_t>(p, static_cast<int32_t>(static_cast<uint64_t>(m_nUtcOffsetTime / kMicroseconds)));
  Put<uint32_t>(p, m_nTimeCorrection);
  Put<uint16_t>(p, m_nHits);
  Put<uint16_t>(p, m_nStrength);
  Put<uint8_t>(p, m_nPassingBits);
  Put<uint8_t>(p, m_nNoise);
  Put<uint8_t>(p, m_nDriver);
  Put<int32_t>(p, m_nPrimeCategoryId);
  Put<uint8_t>(p, m_nPrimeId);
}

void CDMPassing::ReadRecord(const uint8_t* p) {
  m_nId = Get<int32_t>(p);
  m_nBits = Get<uint8_t>(p);
  m_nDecoderPassingId = Get<int32_t>(p);
  m_nDecoderId = Get<int32_t>(p);
  m_nTimelineId = Get<int32_t>(p);
  m_nTransponder = Get<int32_t>(p);
  m_nRtcTime = Get<int64_t>(p);
  m_nUtcTime = Get<int64_t>(p);
  m_nOffsetTime = Get<int64_t>(p);
  m_nUtcOffsetTime = static_cast<int64_t>(Get<int32_t>(p)) * kMicroseconds;
  m_nTimeCorrection = Get<uint32_t>(p);
  m_nHits = Get<uint16_t>(p);
  m_nStrength = Get<uint16_t>(p);
  m_nPassingBits = Get<uint8_t>(p);
  m_nNoise = Get<uint8_t>(p);
  m_nDriver = Get<uint8_t>(p);
  m_nPrimeCategoryId = Get<int32_t>(p);
  m_nPrimeId = Get<uint8_t>(p);
}

uint32_t CDMPassing::GetDriverIndex(uint32_t nTransponder) {
  if (nTransponder == 0xFFFFFFFFu) return 0xFFFFFFFFu;
  if (nTransponder < 0x20000000u) return 255;
  return (nTransponder >> 29) - 1;
}

void CDMPassing::CalculateBits(uint8_t nFlags) {
  uint8_t r = m_nPassingBits & 0x01;
  if ((m_nBits & kKindMask) == 0) {
    const uint32_t d = static_cast<uint32_t>(m_nStrength) - static_cast<uint32_t>(m_nNoise);
    if (d < 30) r |= 0x04;
    if (d < 60) r |= 0x02;
  }
  if (nFlags != 0) {
    if (nFlags & 0x04) {
      r |= 0x08;
      if (nFlags & 0x08) r |= 0x10;
      if (nFlags & 0x10) r |= 0x20;
    }
    if (nFlags & 0x02) r |= 0x40;
  }
  m_nCalculatedBits = r;
}

void CDMPassing::PrepareForStore() {
  if ((m_nBits & kKindMask) == 0x10) m_nPassingBits = m_nCalculatedBits;
}
