#include "decoders/state/ClockMeasure.h"

#include <algorithm>

bool CClockMeasure::IsLate(int64_t nRoundTrip, int64_t nTolerance) const {
  return !m_roundTrips.empty() && nRoundTrip > GetUsualRoundTrip() + nTolerance;
}

void CClockMeasure::NoteRoundTrip(int64_t nRoundTrip) {
  m_roundTrips.push_back(std::max<int64_t>(0, nRoundTrip));
  if (m_roundTrips.size() > kRoundTrips) m_roundTrips.erase(m_roundTrips.begin());
}

int64_t CClockMeasure::GetUsualRoundTrip() const {
  return m_roundTrips.empty() ? 0 : *std::min_element(m_roundTrips.begin(), m_roundTrips.end());
}

int64_t CClockMeasure::OffsetAt(int64_t nReading) const {
  if (!HasOffset()) return kNoTime;
  if (m_nFrom == m_nTarget || nReading <= m_nFromReading) return m_nFrom;
  const int64_t nDistance = m_nTarget > m_nFrom ? m_nTarget - m_nFrom : m_nFrom - m_nTarget;
  // Readings are the decoder's: a difference that does not fit is far enough for the whole way.
  const uint64_t nElapsed = static_cast<uint64_t>(nReading) - static_cast<uint64_t>(m_nFromReading);
  const uint64_t nMoved = nElapsed / (1'000'000 / kSlewPerSecond);
  if (nMoved >= static_cast<uint64_t>(nDistance)) return m_nTarget;
  return m_nTarget > m_nFrom ? m_nFrom + static_cast<int64_t>(nMoved) : m_nFrom - static_cast<int64_t>(nMoved);
}

void CClockMeasure::NoteReading(int64_t nReading) {
  if (HasOffset() && nReading > m_nLatest) m_nLatest = nReading;
}

void CClockMeasure::SetOffset(int64_t nOffset) {
  m_samples.clear();
  Take(nOffset, nOffset, 0, m_nLatest);
}

bool CClockMeasure::AddSample(const SAnswer& answer, int64_t nNow) {
  if (m_samples.empty()) m_nFirstSampleAt = nNow;
  m_samples.push_back(answer);
  if (answer.nRoundTrip > kQuickRoundTrip) return TakeSamplesIfDue(nNow);
  TakeSamples();
  return true;
}

bool CClockMeasure::TakeSamplesIfDue(int64_t nNow) {
  if (m_samples.empty() || (m_samples.size() < kMaxSamples && nNow - m_nFirstSampleAt < kSampleWait)) return false;
  TakeSamples();
  return true;
}

void CClockMeasure::TakeSamples() {
  int64_t nLow = m_samples[0].nLow, nHigh = m_samples[0].High(), nReading = m_samples[0].nReading;
  SAnswer quickest = m_samples[0];
  for (const SAnswer& a : m_samples) {
    nLow = std::max(nLow, a.nLow);
    nHigh = std::min(nHigh, a.High());
    nReading = std::max(nReading, a.nReading);
    if (a.nRoundTrip < quickest.nRoundTrip) quickest = a;
  }
  m_samples.clear();
  // Answers with nothing in common were not taken on one clock (it moved between them): the
  // quickest alone says the most.
  if (nLow > nHigh) {
    Take(quickest.nLow, quickest.High(), quickest.nRoundTrip, quickest.nReading);
  } else {
    Take(nLow, nHigh, quickest.nRoundTrip, nReading);
  }
}

int64_t CClockMeasure::AnswerBand(int64_t nRoundTrip) const { return std::max<int64_t>(0, nRoundTrip) / 2; }

int64_t CClockMeasure::OffsetBand() const { return HasOffset() ? (m_nHigh - m_nLow) / 2 : 0; }

bool CClockMeasure::NarrowInterval(const SAnswer& answer) {
  if (!HasOffset()) return false;
  const int64_t nLow = std::max(m_nLow, answer.nLow), nHigh = std::min(m_nHigh, answer.High());
  if (nLow <= nHigh) {
    if (nHigh - nLow >= m_nHigh - m_nLow) return false;
    m_nLow = nLow;
    m_nHigh = nHigh;
  } else if (m_nRoundTrip > kQuickRoundTrip && answer.nRoundTrip < m_nRoundTrip) {
    // Nothing in common with an offset that no quick answer gave: a quicker answer says more.
    m_nLow = answer.nLow;
    m_nHigh = answer.High();
  } else {
    // Nothing in common: the time base's clock and the program clock drifted apart (the
    // program clock follows), or another decoder's did since its offset was taken.
    return false;
  }
  m_nRoundTrip = std::min(m_nRoundTrip, answer.nRoundTrip);
  return true;
}

bool CClockMeasure::Narrow(const SAnswer& answer) {
  if (!NarrowInterval(answer)) return false;
  const int64_t nWas = m_nTarget;
  MoveTarget(m_nLow + (m_nHigh - m_nLow) / 2, answer.nReading);
  return m_nTarget != nWas;
}

bool CClockMeasure::NarrowKeepingOffset(const SAnswer& answer, int64_t& nMoved) {
  nMoved = 0;
  if (!NarrowInterval(answer)) return false;
  nMoved = m_nLow + (m_nHigh - m_nLow) / 2 - m_nTarget;
  m_nLow -= nMoved;
  m_nHigh -= nMoved;
  NoteReading(answer.nReading);
  return true;
}

bool CClockMeasure::TakeNarrowingRequest() {
  if (m_nNarrowingLeft == 0 || m_nHigh - m_nLow <= kQuickRoundTrip) return false;
  --m_nNarrowingLeft;
  return true;
}

void CClockMeasure::Shift(int64_t nBy, int64_t nReading) {
  for (SAnswer& a : m_samples) a.nLow += nBy;
  if (!HasOffset()) return;
  m_nLow += nBy;
  m_nHigh += nBy;
  MoveTarget(m_nTarget + nBy, nReading);
}

void CClockMeasure::ClearOffset() {
  m_samples.clear();
  m_nFirstSampleAt = 0;
  m_nTarget = m_nFrom = kNoTime;
  m_nLow = m_nHigh = m_nRoundTrip = m_nFromReading = m_nLatest = 0;
  m_nNarrowingLeft = 0;
}

void CClockMeasure::Clear() {
  ClearOffset();
  m_roundTrips.clear();
}

void CClockMeasure::CopyOffset(const CClockMeasure& other) {
  m_samples.clear();
  m_nTarget = other.m_nTarget;
  m_nLow = other.m_nLow;
  m_nHigh = other.m_nHigh;
  m_nRoundTrip = other.m_nRoundTrip;
  m_nFrom = other.m_nFrom;
  m_nFromReading = other.m_nFromReading;
  m_nLatest = other.m_nLatest;
  m_nNarrowingLeft = 0;
}

void CClockMeasure::Take(int64_t nLow, int64_t nHigh, int64_t nRoundTrip, int64_t nReading) {
  m_nLow = nLow;
  m_nHigh = nHigh;
  m_nRoundTrip = nRoundTrip;
  // A new offset (at first, or after a jump) is taken at once: the passings waited for it.
  m_nTarget = m_nFrom = nLow + (nHigh - nLow) / 2;
  m_nFromReading = m_nLatest = nReading;
  m_nNarrowingLeft = nHigh - nLow > kQuickRoundTrip ? kNarrowingAnswers : 0;
}

void CClockMeasure::MoveTarget(int64_t nTarget, int64_t nReading) {
  // From where passings stand at that reading (or at the start of the move under way, if that
  // is later), so that the offset they get never steps.
  const int64_t nAt = std::max(nReading, m_nFromReading);
  m_nFrom = OffsetAt(nAt);
  m_nFromReading = nAt;
  m_nTarget = nTarget;
  NoteReading(nReading);
}
