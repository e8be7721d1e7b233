#include "decoders/state/TimeScale.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>

#include "decoders/state/DecoderClock.h"
#include "foundation/ZBBuffer.h"

namespace {

int64_t Add(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b)); }
int64_t Sub(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b)); }
int64_t Abs(int64_t n) { return n == INT64_MIN ? INT64_MAX : n < 0 ? -n : n; }
bool IsOffset(int64_t n) { return n <= CClockMeasure::kLargestOffset && n >= -CClockMeasure::kLargestOffset; }

// How fast what the scale still carries is taken in, as written: 0 not anchored, 1 its own
// motion's rate, 2 the full one (taken at once, the time base alone on it), 3 that shared with
// another decoder.
uint8_t SlewCode(bool bAnchored, int64_t nSlew) {
  return !bAnchored                                     ? 0
         : nSlew >= CClockMeasure::kGlidePerSecond      ? 2
         : nSlew == CClockMeasure::kSharedSlewPerSecond ? 3
                                                        : 1;
}
int64_t SlewOf(uint8_t nCode) {
  return nCode == 2   ? CClockMeasure::kGlidePerSecond
         : nCode == 3 ? CClockMeasure::kSharedSlewPerSecond
                      : CClockMeasure::kScaleSlewPerSecond;
}

}  // namespace

int64_t CTimeScale::ConstantOf(const SClockModel& model, int64_t nConstant, int64_t nError, int64_t nFrom,
                               int64_t nSlew, bool bAnchored, int64_t nCounter) {
  // Anchored, the time base's passings carry its own better line as any decoder's do, and the
  // scale's own motion besides.
  if (bAnchored && model.nError != 0) {
    const int64_t nReading = model.ReadingAt(nCounter);
    nConstant = Add(nConstant, Sub(model.At(nReading), model.LineAt(nReading)));
  }
  return Add(nConstant, CClockMeasure::GlideLeft(nError, nFrom, nCounter, nSlew));
}

int64_t CTimeScale::ConstantAt(int64_t nCounter) const {
  if (m_bFollowing && !m_earlier.empty() && nCounter < m_earlier.back().nTo) {
    const auto it = std::upper_bound(m_earlier.begin(), m_earlier.end(), nCounter,
                                     [](int64_t n, const SEarlierGlide& g) { return n < g.nTo; });
    return ConstantOf(it->model, it->nConstant, it->nConstantError, it->nConstantFrom, it->nConstantSlew, true,
                      nCounter);
  }
  return ConstantOf(m_model, m_nConstant, m_nConstantError, m_nConstantFrom, m_nConstantSlew,
                    m_bFollowing && m_bAnchored, nCounter);
}

void CTimeScale::KeepGlideUntil(int64_t nCounter, bool bAtOnce, bool bLineEnds) {
  if (!m_bFollowing || !m_bAnchored || nCounter == kNoTime) return;
  if (!m_earlier.empty() && nCounter <= m_earlier.back().nTo) return;
  // Taken at once and flat before nCounter (nothing of its glide taken in by then), the scale
  // that follows gives those passings what this one did.
  const bool bOwnFlat = m_model.nError == 0 || m_model.ReadingAt(nCounter) <= m_model.nErrorFrom;
  const bool bScaleFlat = m_nConstantError == 0 || nCounter <= m_nConstantFrom;
  if (bAtOnce && bOwnFlat && bScaleFlat && !bLineEnds) return;
  // Beyond the bound the oldest goes: what it covered gets what the next one gave where it began,
  // within that glide's own bound of where it was.
  if (m_earlier.size() >= kEarlierGlides) m_earlier.erase(m_earlier.begin());
  m_earlier.push_back(
      {nCounter, m_model, m_nConstant, m_nConstantError, m_nConstantFrom, m_nConstantSlew, bAtOnce, bLineEnds});
}

int64_t CTimeScale::GlideRate(int64_t nCounter, int64_t& nEnd) const {
  nEnd = kNoTime;
  if (nCounter == kNoTime || CClockMeasure::GlideLeft(m_nConstantError, m_nConstantFrom, nCounter, m_nConstantSlew) == 0)
    return 0;
  const __int128 nEndAt = static_cast<__int128>(m_nConstantFrom) +
                          (static_cast<__int128>(Abs(m_nConstantError)) * 1'000'000 + m_nConstantSlew - 1) / m_nConstantSlew;
  nEnd = nEndAt > INT64_MAX ? INT64_MAX : static_cast<int64_t>(nEndAt);
  return m_nConstantSlew;
}

bool CTimeScale::SlowGlide(int64_t nCounter) {
  if (m_nConstantSlew <= CClockMeasure::kSharedSlewPerSecond || nCounter == kNoTime) return false;
  const int64_t nLeft = CClockMeasure::GlideLeft(m_nConstantError, m_nConstantFrom, nCounter, m_nConstantSlew);
  if (nLeft == 0) return false;
  KeepGlideUntil(nCounter);
  if (nCounter > m_nConstantFrom) {
    m_nConstantError = nLeft;
    m_nConstantFrom = nCounter;
  }
  m_nConstantSlew = CClockMeasure::kSharedSlewPerSecond;
  return true;
}

int64_t CTimeScale::At(int64_t nCounter) const {
  if (!m_bFollowing) return Sub(m_pClock->GetClockOffset(), m_pClock->GetClockShift());
  // Before the last change, where the scale stood then, by the line it followed then: a passing
  // fetched from a decoder's memory lands where it would have landed live. A line the time base
  // took at once (alone on the scale) moved every counter's place with it: by the line that
  // followed, so that a decoder that joins is put on the scale as the time base's passings stand.
  if (!m_earlier.empty() && nCounter < m_earlier.back().nTo) {
    const auto it = std::upper_bound(m_earlier.begin(), m_earlier.end(), nCounter,
                                     [](int64_t n, const SEarlierGlide& g) { return n < g.nTo; });
    // Lines taken at once one after the other each moved every counter's place: the first that
    // was not (a gradual one, which passings before it keep) or the current one.
    auto next = it;
    while (next != m_earlier.end() && next->bAtOnce) ++next;
    const SClockModel& line = !it->bAtOnce ? it->model : next != m_earlier.end() ? next->model : m_model;
    return Sub(ConstantOf(it->model, it->nConstant, it->nConstantError, it->nConstantFrom, it->nConstantSlew, true,
                          nCounter),
               line.At(line.ReadingAt(nCounter)));
  }
  return Sub(ConstantAt(nCounter), m_model.At(m_model.ReadingAt(nCounter)));
}

int64_t CTimeScale::Target(int64_t nCounter) const {
  if (!m_bFollowing || !m_bAnchored) return At(nCounter);
  // Where the scale and the time base's passings end up once both took in what they still carry.
  return Sub(m_nConstant, m_model.LineAt(m_model.ReadingAt(nCounter)));
}

void CTimeScale::Follow(uint32_t nId, const SClockModel& model, int64_t nCounter, bool bMoved, bool bAtOnce) {
  if (m_bFollowing && nId == m_nSource && !bMoved) {
    // What the better measure shows of where the time base's clock was where the line before
    // was last answered: its passings move there from where they stand. What it shows of the
    // clock's rate since is drift, which the scale follows.
    const int64_t nReading = m_model.nReference;
    const int64_t nWas = ConstantAt(nCounter);
    const bool bLeft = CClockMeasure::GlideLeft(m_nConstantError, m_nConstantFrom, nCounter, m_nConstantSlew) != 0;
    const int64_t nSlewBefore = m_nConstantSlew;
    const int64_t nCloser = Sub(model.LineAt(nReading), m_model.LineAt(nReading));
    // Taken at once, it moves every counter's place, as the time base's own measure forgets its
    // earlier lines then: the counters before, back to where its line began, go by the line that
    // follows.
    if (bAtOnce)
      for (auto it = m_earlier.rbegin(); it != m_earlier.rend() && !it->bLineEnds; ++it) it->bAtOnce = true;
    KeepGlideUntil(nCounter, bAtOnce);
    m_model = model;
    if (!m_bAnchored) return;
    // The time base's own better line is taken in as any decoder's is (the measure's glide);
    // what is left besides is the scale's own motion, which every decoder's passings share. It
    // is taken in slower than a decoder's own line, so that both at once, in opposite
    // directions, move no passings made within a second apart by more than kSlewPerSecond;
    // alone on the scale (taken at once), the time base's passings take it at that rate until
    // another decoder's own better line moves its passings too (SlowGlide).
    m_nConstant = Add(m_nConstant, nCloser);
    m_nConstantError = 0;
    m_nConstantError = Sub(nWas, ConstantAt(nCounter));
    m_nConstantFrom = nCounter;
    m_nConstantSlew = bAtOnce ? CClockMeasure::kGlidePerSecond
                      : bLeft ? std::max(nSlewBefore, CClockMeasure::kScaleSlewPerSecond)
                              : CClockMeasure::kScaleSlewPerSecond;
    return;
  }
  const int64_t nWas = At(nCounter);
  // What the counters before got stays theirs, by the line they got it by.
  if (m_bFollowing && m_bAnchored)
    KeepGlideUntil(nCounter, false, true);
  else
    m_earlier.clear();
  m_model = model;
  m_bAnchored = true;
  m_bFollowing = true;
  m_nSource = nId;
  m_nConstantError = 0;
  m_nConstant = Add(nWas, model.LineAt(model.ReadingAt(nCounter)));
}

int64_t CTimeScale::Steer(int64_t nCounter, int64_t nClockScale, bool bTick, int64_t nJumpTolerance, bool bAtOnce,
                          bool& bStep) {
  bStep = false;
  if (!m_bFollowing || nCounter == kNoTime) return 0;
  const int64_t nTarget = Target(nCounter);
  const int64_t nLeft = Sub(nTarget, nClockScale);
  // What the scale itself moved since the last tick (its rate, and a better measure of the time
  // base taken in) is followed as it comes; what is left besides, a millisecond a second. A new
  // constant (a new time base, or its UTC time taken for the scale) is no such move.
  int64_t nOwn = 0;
  if (bTick && m_nSteeredCounter != kNoTime && m_nSteeredConstant == m_nConstant) nOwn = Abs(Sub(nTarget, m_nSteeredScale));
  if (bTick) {
    m_nSteeredCounter = nCounter;
    m_nSteeredScale = nTarget;
    m_nSteeredConstant = m_nConstant;
  }
  if (nLeft == 0) return 0;
  bStep = bAtOnce || nLeft > nJumpTolerance || nLeft < -nJumpTolerance;
  if (bStep) return nLeft;
  if (!bTick) return 0;
  const int64_t nMost = CClockMeasure::kSlewPerSecond + std::min<int64_t>(nOwn, nJumpTolerance);
  return std::clamp(nLeft, -nMost, nMost);
}

void CTimeScale::SteerFrom(int64_t nCounter) {
  if (m_nSteeredCounter == kNoTime || nCounter == kNoTime) return;
  m_nSteeredCounter = nCounter;
  m_nSteeredScale = Target(nCounter);
}

void CTimeScale::Write(CZBBuffer& buffer) const {
  buffer.WriteByte(m_bFollowing ? 1 : 0);
  buffer.WriteUInt(m_nSource);
  m_model.Write(buffer);
  buffer.WriteInt64(m_nConstant);
  buffer.WriteInt64(m_nConstantError);
  buffer.WriteInt64(m_nConstantFrom);
  buffer.WriteByte(SlewCode(m_bAnchored, m_nConstantSlew));
  buffer.WriteUInt(static_cast<uint32_t>(m_earlier.size()));
  for (const SEarlierGlide& g : m_earlier) {
    buffer.WriteInt64(g.nTo);
    g.model.Write(buffer);
    buffer.WriteInt64(g.nConstant);
    buffer.WriteInt64(g.nConstantError);
    buffer.WriteInt64(g.nConstantFrom);
    buffer.WriteByte(SlewCode(true, g.nConstantSlew));
    buffer.WriteByte(static_cast<uint8_t>((g.bAtOnce ? 1 : 0) | (g.bLineEnds ? 2 : 0)));
  }
}

bool CTimeScale::Read(CZBBuffer& buffer, bool bFirstLayout) {
  const uint8_t nFollowing = buffer.GetByte();
  const uint32_t nSource = buffer.GetUInt();
  SClockModel model;
  const bool bModel = model.Read(buffer);
  const int64_t nConstant = buffer.GetInt64();
  const int64_t nConstantError = buffer.GetInt64();
  const int64_t nConstantFrom = buffer.GetInt64();
  const uint8_t nAnchored = buffer.GetByte();
  if (buffer.IsFailed() || !bModel || nFollowing > 1 || nAnchored > 3 || !IsOffset(nConstantError) ||
      !IsOffset(nConstant))
    return false;
  const uint32_t nEarlier = bFirstLayout ? 0 : buffer.GetUInt();
  if (buffer.IsFailed() || nEarlier > kEarlierGlides) return false;
  std::vector<SEarlierGlide> earlier(nEarlier);
  for (SEarlierGlide& g : earlier) {
    g.nTo = buffer.GetInt64();
    const bool bEarlierModel = g.model.Read(buffer);
    g.nConstant = buffer.GetInt64();
    g.nConstantError = buffer.GetInt64();
    g.nConstantFrom = buffer.GetInt64();
    const uint8_t nSlew = buffer.GetByte();
    const uint8_t nKind = buffer.GetByte();
    if (buffer.IsFailed() || !bEarlierModel || nSlew < 1 || nSlew > 3 || nKind > 3 ||
        !IsOffset(g.nConstantError) || !IsOffset(g.nConstant) || (&g != earlier.data() && (&g - 1)->nTo >= g.nTo))
      return false;
    g.nConstantSlew = SlewOf(nSlew);
    g.bAtOnce = (nKind & 1) != 0;
    g.bLineEnds = (nKind & 2) != 0;
  }
  m_bFollowing = nFollowing == 1;
  m_nSource = nSource;
  m_model = model;
  m_nConstant = nConstant;
  m_nConstantError = nConstantError;
  m_nConstantFrom = nConstantFrom;
  m_bAnchored = nAnchored != 0;
  m_nConstantSlew = SlewOf(nAnchored);
  m_nSteeredCounter = kNoTime;
  m_earlier = std::move(earlier);
  return true;
}
