/*
 * Carries one transponder detection through its named and binary forms and derives values from it.
 * The raw clock times and their offsets are the input from which CalculateTimeOfDay refreshes the
 * stored time of day; changing them through their setters does not update it. The transponder
 * number and quality class are worked out on each call and not stored.
 */
#include "model/BasePassing.h"

#include "model/BinaryFields.h"
#include "model/NamedFields.h"

CBasePassing::CBasePassing(int32_t nId) : m_nId(nId) {}

CBasePassing::~CBasePassing() = default;

CBasePassing& CBasePassing::operator=(const CBasePassing& other) {
  if (this == &other) return *this;
  m_nId = other.m_nId;
  m_nBits = other.m_nBits;
  m_nTransponder = other.m_nTransponder;
  m_nTimeOfDay = other.m_nTimeOfDay;
  m_nHits = other.m_nHits;
  m_nStrength = other.m_nStrength;
  m_nNoise = other.m_nNoise;
  m_nPassingBits = other.m_nPassingBits;
  m_nTimelineId = other.m_nTimelineId;
  m_nCompetitorId = other.m_nCompetitorId;
  m_nCalculatedBits = other.m_nCalculatedBits;
  m_nDecoderPassingId = other.m_nDecoderPassingId;
  m_nDecoderId = other.m_nDecoderId;
  m_nRtcTime = other.m_nRtcTime;
  m_nUtcTime = other.m_nUtcTime;
  m_nOffsetTime = other.m_nOffsetTime;
  m_nUtcOffsetTime = other.m_nUtcOffsetTime;
  m_nDriver = other.m_nDriver;
  return *this;
}

void CBasePassing::SerializeFields(CParameters& params, bool bLoad, uint64_t) {
  // The caller's mask is ignored for loading as well, which is why the fields can all share bit 1.
  CNamedFields f(params, bLoad, kAllFields);
  f.Unsigned("id", 1, m_nId);
  f.Decimal("bits", 1, m_nBits);
  f.Unsigned("decoderpassingid", 1, m_nDecoderPassingId);
  f.Unsigned("decoderid", 1, m_nDecoderId);
  f.Unsigned("transponder", 1, m_nTransponder);
  f.Decimal("driver", 1, m_nDriver);
  f.Int64("timeofday", 1, m_nTimeOfDay);
  f.Decimal("hits", 1, m_nHits);
  f.Decimal("strength", 1, m_nStrength);
  f.Decimal("noise", 1, m_nNoise);
  f.Decimal("passingbits", 1, m_nPassingBits);
  f.Unsigned("timelineid", 1, m_nTimelineId);
  f.Int64("rtctime", 1, m_nRtcTime);
  f.Int64("utctime", 1, m_nUtcTime);
  f.Int64("offsettime", 1, m_nOffsetTime);
  f.Int64("utcoffsettime", 1, m_nUtcOffsetTime);
  f.Unsigned("competitorid", 1, m_nCompetitorId);
  f.Decimal("calculatedbits", 1, m_nCalculatedBits);
}

void CBasePassing::Serialize(CZBBuffer& buffer, bool bLoad) {
  SerializeEntity(*this, buffer, bLoad, m_nId);
}

int64_t CBasePassing::CalculateTimeOfDay(bool bUseUtc) {
  // Wrapping sums: a corrupt offset must not make the arithmetic undefined.
  auto add = [](int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
  };
  // A UTC time of 0 counts as absent, so the RTC time and its own offset are used even when UTC is
  // asked for.
  int64_t t = (bUseUtc && m_nUtcTime != 0) ? add(m_nUtcTime, m_nUtcOffsetTime) : add(m_nRtcTime, m_nOffsetTime);
  // Integer division drops the microseconds: 1234567 becomes 1234000, and -1500 becomes -1000.
  t = (t / 1000) * 1000;
  m_nTimeOfDay = t;
  return t;
}

void CBasePassing::SetTime(int64_t nTime) {
  // With equal clocks and no offsets, a later CalculateTimeOfDay gives the same result for either
  // clock. It still cuts to milliseconds, whereas the time stored here keeps its microseconds.
  m_nTimeOfDay = m_nRtcTime = m_nUtcTime = nTime;
  m_nOffsetTime = m_nUtcOffsetTime = 0;
}

uint32_t CBasePassing::GetTransponderNumber() const {
  // Masking -1 would give 0x1FFFFFFF, which looks like an ordinary number, so the missing
  // transponder is handled first.
  if (m_nTransponder == -1) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(m_nTransponder) & kTransponderNumberMask;
}

int CBasePassing::GetQualityClass() const {
  // Up to 11 hits, the count alone decides; strength and noise matter only from 12 hits on.
  if (m_nHits >= 9 && m_nHits <= 11) return 1;
  if (m_nHits <= 4) return 3;
  if (m_nHits <= 8) return 2;
  // Unsigned on purpose of the ranges below: noise above strength wraps to a huge value, matches
  // none of them and gives 0, as do a difference of 0 and one of 90 or more. Strength 100 with
  // noise 40 gives 60, so class 2.
  const uint32_t d = static_cast<uint32_t>(m_nStrength) - static_cast<uint32_t>(m_nNoise);
  if (d >= 61 && d <= 89) return 1;
  if (d >= 31 && d <= 60) return 2;
  if (d >= 1 && d <= 30) return 3;
  return 0;
}
