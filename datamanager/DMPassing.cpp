/*
 * Turns a passing into its fixed-size record and back, and derives its calculated bits. One
 * template walks the fields for both directions, and the writer or reader handed to it moves its
 * own pointer, so the two layouts cannot drift apart. The passing list fills a passing with
 * CopyAll, then calls PrepareForStore before the record is written.
 */
#include "datamanager/DMPassing.h"

namespace {

constexpr int64_t kMicroseconds = 1000000;

// Little-endian fields into the record, in the order TransferRecord names them.
struct SRecordWriter {
  uint8_t* p;
  template <class T>
  void operator()(const T& value) {
    uint64_t v = static_cast<uint64_t>(value);
    for (size_t i = 0; i < sizeof(T); ++i, v >>= 8) *p++ = static_cast<uint8_t>(v);
  }
  // Whole seconds; the low 32 bits of a value that no real offset exceeds.
  void Seconds(const int64_t& nMicros) {
    (*this)(static_cast<int32_t>(static_cast<uint64_t>(nMicros / kMicroseconds)));
  }
};

// And out of it.
struct SRecordReader {
  const uint8_t* p;
  template <class T>
  void operator()(T& value) {
    uint64_t v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    p += sizeof(T);
    value = static_cast<T>(v);
  }
  // The fraction is gone after a round trip: -1500000 is written as -1 and comes back as -1000000.
  void Seconds(int64_t& nMicros) {
    int32_t nSeconds = 0;
    (*this)(nSeconds);
    nMicros = static_cast<int64_t>(nSeconds) * kMicroseconds;
  }
};

}  // namespace

CDMPassing::CDMPassing(int32_t nId) : CBasePassing(nId) {}

CDMPassing::~CDMPassing() = default;

void CDMPassing::CopyAll(const CBasePassing& other) {
  CBasePassing::operator=(other);
  m_nTimeCorrection = other.GetTimeCorrection();
  m_nPrimeCategoryId = other.GetPrimeCategoryId();
  m_nPrimeId = other.GetPrimeId();
}

// Each field takes the size of its member's type, so a changed type or order shifts all that
// follows and makes existing files unreadable.
template <class IO>
void CDMPassing::TransferRecord(IO& io) {
  io(m_nId);
  io(m_nBits);
  io(m_nDecoderPassingId);
  io(m_nDecoderId);
  io(m_nTimelineId);
  io(m_nTransponder);
  io(m_nRtcTime);
  io(m_nUtcTime);
  io(m_nOffsetTime);
  io.Seconds(m_nUtcOffsetTime);
  io(m_nTimeCorrection);
  io(m_nHits);
  io(m_nStrength);
  io(m_nPassingBits);
  io(m_nNoise);
  io(m_nDriver);
  io(m_nPrimeCategoryId);
  io(m_nPrimeId);
}

void CDMPassing::WriteRecord(uint8_t* pRecord) const {
  SRecordWriter writer{pRecord};
  // The writer only reads the fields.
  const_cast<CDMPassing&>(*this).TransferRecord(writer);
}

void CDMPassing::ReadRecord(const uint8_t* pRecord) {
  SRecordReader reader{pRecord};
  TransferRecord(reader);
}

uint32_t CDMPassing::GetDriverIndex(uint32_t nTransponder) {
  if (nTransponder == 0xFFFFFFFFu) return 0xFFFFFFFFu;
  if (nTransponder < 0x20000000u) return 255;
  // 0x20000000 gives 0 and 0xE0000000 gives 6.
  return (nTransponder >> 29) - 1;
}

void CDMPassing::CalculateBits(uint8_t nFlags) {
  uint8_t r = m_nPassingBits & 0x01;
  if ((m_nBits & kKindMask) == 0) {
    // Unsigned, so a strength below the noise wraps to a huge margin and sets neither bit; a
    // margin of 40 sets only 0x02, 20 sets both.
    const uint32_t d = static_cast<uint32_t>(m_nStrength) - static_cast<uint32_t>(m_nNoise);
    if (d < 30) r |= 0x04;
    if (d < 60) r |= 0x02;
  }
  if (nFlags != 0) {
    // Flags 0x08 and 0x10 count only together with 0x04: 0x0E adds 0x58, 0x18 adds nothing.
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
  // The record has no calculated bits, so they survive only if copied before WriteRecord.
  if ((m_nBits & kKindMask) == 0x10) m_nPassingBits = m_nCalculatedBits;
}
