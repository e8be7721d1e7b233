#include "decoders/state/ClockMeasure.h"

#include <algorithm>
#include <cmath>

#include "foundation/ZBBuffer.h"

namespace {

// Readings are outside input: sums and differences wrap instead of overflowing.
int64_t Add(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b)); }
int64_t Sub(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b)); }

// A difference of readings as a double; one that does not fit 64 bits is far enough anyway.
double Distance(int64_t a, int64_t b) { return static_cast<double>(a) - static_cast<double>(b); }

// What a line moves over a distance, in whole microseconds, kept far from overflowing.
int64_t Scaled(double dRate, double dDistance) {
  constexpr double kBound = 4.0e18;
  const double d = std::clamp(dRate * dDistance, -kBound, kBound);
  return static_cast<int64_t>(std::llround(d));
}

// The rate of the line that keeps furthest inside every answer's bounds: as far above the
// lows as below the highs, where either comes closest. Each way of a link takes at least its own
// least delay, answer after answer, so the quickest of either way lie about that far off the
// clock's true line however slow the rest come, and over many answers the line that keeps clear
// of both sides by the most is the clock's: its rate rests on the few quickest of each way, not
// on the mean of them all. What is left open of it: the rates whose line keeps clear by no more
// than dSlack less (a way's least delay is itself known no better). False when no rate within
// [dLow, dHigh] keeps inside every answer. x must not be empty.
bool WidestClearRate(const std::vector<double>& x, const std::vector<double>& lo, const std::vector<double>& hi,
                     double dWidened, double dLow, double dHigh, double dSlack, double& dRate, double& dError) {
  // How far the line keeps clear at a rate: the least of lines less the most of lines, so it is
  // concave in the rate and its best is found by narrowing thirds. lo and hi come widened by
  // dWidened for each unit of |x| (what an old answer leaves more open for its age); the line is
  // judged on the bounds as the answers gave them, as widened ones would let every rate within
  // dWidened keep as clear.
  const auto clear = [&](double dAt) {
    double dLeast = 0, dMost = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      const double dAge = dWidened * std::fabs(x[i]);
      const double dHigh = hi[i] - dAge - dAt * x[i], dLow = lo[i] + dAge - dAt * x[i];
      dLeast = i == 0 ? dHigh : std::min(dLeast, dHigh);
      dMost = i == 0 ? dLow : std::max(dMost, dLow);
    }
    return (dLeast - dMost) / 2;
  };
  double a = dLow, b = dHigh;
  for (int k = 0; k < 100 && b - a > 1e-10; ++k) {
    const double d1 = a + (b - a) / 3, d2 = b - (b - a) / 3;
    if (clear(d1) < clear(d2))
      a = d1;
    else
      b = d2;
  }
  dRate = (a + b) / 2;
  const double dBest = clear(dRate);
  if (dBest < 0) return false;
  const auto edge = [&](double dTo) {
    if (clear(dTo) >= dBest - dSlack) return dTo;
    double dIn = dRate, dOut = dTo;
    for (int k = 0; k < 60 && std::fabs(dOut - dIn) > 1e-10; ++k) {
      const double dMid = (dIn + dOut) / 2;
      (clear(dMid) >= dBest - dSlack ? dIn : dOut) = dMid;
    }
    return dIn;
  };
  dError = (edge(dHigh) - edge(dLow)) / 2;
  return true;
}

}  // namespace

// --- the line ------------------------------------------------------------------------------

int64_t SClockModel::LineAt(int64_t nReading) const {
  return Add(nOffset, Scaled(dRate, Distance(nReading, nReference)));
}

int64_t SClockModel::At(int64_t nReading) const {
  return Add(LineAt(nReading), CClockMeasure::GlideLeft(nError, nErrorFrom, nReading, nErrorSlew, nErrorSlewUntil));
}

int64_t CClockMeasure::GlideLeft(int64_t nError, int64_t nFrom, int64_t nAt, int64_t nPerSecond, int64_t nUntil) {
  if (nError == 0 || nAt <= nFrom) return nError;
  const int64_t nSlowTo = std::clamp(nUntil, nFrom, nAt);
  const unsigned __int128 nSlow = static_cast<uint64_t>(nSlowTo) - static_cast<uint64_t>(nFrom);
  const unsigned __int128 nFull = static_cast<uint64_t>(nAt) - static_cast<uint64_t>(nSlowTo);
  const uint64_t nSize = nError > 0 ? static_cast<uint64_t>(nError) : 0 - static_cast<uint64_t>(nError);
  const unsigned __int128 nTaken =
      (nSlow * static_cast<uint64_t>(std::clamp<int64_t>(nPerSecond, 0, kGlidePerSecond)) + nFull * kGlidePerSecond) /
      1'000'000;
  if (nTaken >= nSize) return 0;
  const int64_t nLeft = static_cast<int64_t>(nSize - static_cast<uint64_t>(nTaken));
  return nError > 0 ? nLeft : -nLeft;
}

bool SClockModel::ShareGlide(int64_t nReading, int64_t nPerSecond, int64_t nUntil) {
  // A glide kept before at the full millisecond (the default, and older clocks files) counts as
  // the full glide.
  if (nError == 0) return false;
  if (nPerSecond >= CClockMeasure::kGlidePerSecond || nUntil <= nReading) {
    nPerSecond = CClockMeasure::kGlidePerSecond;
    nUntil = nReading;
  }
  nPerSecond = std::max<int64_t>(nPerSecond, 0);
  // The scale's glide is told anew at each answer of the time base, its end a rounding later
  // each time: the slower part lasts a second longer than told, so that a rounding is no change,
  // and a slower glide for a second is no harm where a faster one would be.
  constexpr int64_t kMargin = 1'000'000;
  const bool bFullNow = nErrorSlew >= CClockMeasure::kGlidePerSecond || nErrorSlewUntil <= nReading;
  const bool bSame = nPerSecond == CClockMeasure::kGlidePerSecond
                         ? bFullNow
                         : !bFullNow && nErrorSlew == nPerSecond && nErrorSlewUntil >= nUntil &&
                               Distance(nErrorSlewUntil, nUntil) <= 2.0 * kMargin;
  if (bSame) return false;
  if (nPerSecond < CClockMeasure::kGlidePerSecond)
    nUntil = Distance(INT64_MAX, nUntil) > kMargin ? nUntil + kMargin : INT64_MAX;
  if (nReading > nErrorFrom) {
    nError = CClockMeasure::GlideLeft(nError, nErrorFrom, nReading, nErrorSlew, nErrorSlewUntil);
    nErrorFrom = nReading;
  }
  nErrorSlew = nPerSecond;
  nErrorSlewUntil = nUntil;
  return true;
}

int64_t SClockModel::ReadingAt(int64_t nCounter) const {
  // reading + q(reading) = counter; q changes by far less than the reading, so a few steps do.
  int64_t nReading = Sub(nCounter, nOffset);
  for (int i = 0; i < 3; ++i) nReading = Sub(nCounter, At(nReading));
  return nReading;
}

// --- the link ------------------------------------------------------------------------------

bool CClockMeasure::IsLate(int64_t nRoundTrip, int64_t nTolerance) const {
  return !m_roundTrips.empty() && nRoundTrip > GetUsualRoundTrip() + nTolerance;
}

void CClockMeasure::NoteRoundTrip(int64_t nRoundTrip) {
  m_roundTrips.push_back(std::max<int64_t>(0, nRoundTrip));
  if (m_roundTrips.size() > kRoundTrips) m_roundTrips.erase(m_roundTrips.begin());
}

bool CClockMeasure::IsJittery() const {
  if (m_roundTrips.size() < 2) return false;
  const auto trips = std::minmax_element(m_roundTrips.begin(), m_roundTrips.end());
  return *trips.second - *trips.first > kJitteryRoundTrips;
}

int64_t CClockMeasure::GetUsualRoundTrip() const {
  return m_roundTrips.empty() ? 0 : *std::min_element(m_roundTrips.begin(), m_roundTrips.end());
}

// --- the fit -------------------------------------------------------------------------------

void CClockMeasure::SFit::Bounds(int64_t nReading, int64_t& nLow, int64_t& nHigh) const {
  const double dDistance = Distance(nReading, nReference);
  const int64_t nCentre = Add(nOffset, Scaled(dRate, dDistance));
  const int64_t nHalf = Add(nBand, Scaled(dRateSpread + kWander, std::fabs(dDistance)));
  nLow = Sub(nCentre, nHalf);
  nHigh = Add(nCentre, nHalf);
}

CClockMeasure::SFit CClockMeasure::Fit(const std::vector<SAnswer>& answers, double dPriorRate, double dPriorSpread,
                                       double dPriorError) const {
  SFit fit;
  if (answers.empty()) return fit;
  // Values relative to the latest answer, so that doubles hold them to the microsecond.
  int64_t nReference = answers[0].nReading;
  int64_t nQuickest = answers[0].nRoundTrip;
  for (const SAnswer& a : answers) {
    nReference = std::max(nReference, a.nReading);
    nQuickest = std::min(nQuickest, a.nRoundTrip);
  }
  const int64_t nBase = answers.back().nLow;
  const size_t n = answers.size();
  std::vector<double> x(n), lo(n), hi(n), middle(n);
  for (size_t i = 0; i < n; ++i) {
    x[i] = Distance(answers[i].nReading, nReference);
    const double dLow = Distance(answers[i].nLow, nBase);
    const double dAge = kWander * std::fabs(x[i]);
    lo[i] = dLow - dAge;
    hi[i] = dLow + static_cast<double>(answers[i].nRoundTrip) + dAge;
    middle[i] = dLow + static_cast<double>(answers[i].nRoundTrip) / 2;
  }
  // The rates every pair of answers allows: a line through both intervals.
  double dRateLow = dPriorRate - dPriorSpread, dRateHigh = dPriorRate + dPriorSpread;
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) {
      const double dx = x[j] - x[i];
      if (dx <= 0) continue;
      dRateHigh = std::min(dRateHigh, (hi[j] - lo[i]) / dx);
      dRateLow = std::max(dRateLow, (lo[j] - hi[i]) / dx);
    }
  if (dRateLow > dRateHigh) return fit;

  // The middles of the answers alike the quickest, fitted by least squares. A middle lies off
  // the truth by half the difference of its two ways: of the quickest answers little more than
  // what the link's quickest ways differ by, the same for all of them, which costs the rate
  // nothing; of a slower one, up to what it took longer (a variance of that over twelve, as
  // for a way that took anything up to that much longer).
  // The quickest answer is known no better than the few next quickest came: on a link that
  // jitters, its two ways are no more alike than theirs. Trusted to a venue network's worth, one
  // or two quick answers outweigh every other and fix the rate alone; where the slower answers
  // wait on one way more than the other (an uplink that carries the passings), the line through
  // the quick ones and the slower ones' middles leans by thousands of ppm.
  const double dQuickest = static_cast<double>(nQuickest);
  const double dAlike = 2.0 * dQuickest + static_cast<double>(kAlikeRoundTrip);
  std::vector<int64_t> trips(n);
  for (size_t i = 0; i < n; ++i) trips[i] = answers[i].nRoundTrip;
  const size_t nNext = std::min(n, kQuickFew) - 1;
  std::nth_element(trips.begin(), trips.begin() + static_cast<ptrdiff_t>(nNext), trips.end());
  const double dFloor = std::max(static_cast<double>(kAlikeRoundTrip), static_cast<double>(trips[nNext] - nQuickest));
  std::vector<double> weight(n, 0.0);
  double dCount = 0, dWeights = 0, dSquares = 0, dSumX = 0, dSumM = 0;
  for (size_t i = 0; i < n; ++i) {
    const double dRoundTrip = static_cast<double>(answers[i].nRoundTrip);
    if (dRoundTrip > dAlike) continue;
    const double dLonger = dRoundTrip - dQuickest;
    weight[i] = 12.0 / (dLonger * dLonger + dFloor * dFloor);
    dCount += 1;
    dWeights += weight[i];
    dSquares += weight[i] * weight[i];
    dSumX += weight[i] * x[i];
    dSumM += weight[i] * middle[i];
  }
  const double dMeanX = dSumX / dWeights, dMeanM = dSumM / dWeights;
  double dXX = 0, dXM = 0, dFar = 0;
  for (size_t i = 0; i < n; ++i) {
    if (weight[i] == 0) continue;
    dXX += weight[i] * (x[i] - dMeanX) * (x[i] - dMeanX);
    dXM += weight[i] * (x[i] - dMeanX) * (middle[i] - dMeanM);
    dFar = std::max(dFar, std::fabs(x[i] - dMeanX));
  }
  const double dPriorWeight = 1.0 / (dPriorError * dPriorError);
  double dRate = dPriorRate, dRateError = dPriorError;
  double dDataRate = 0, dDataWeight = 0;
  // Middles within a second of each other tell no rate.
  if (dCount >= 2 && dFar >= 500'000) {
    const double dFitted = dXM / dXX;
    // Middles that lie further off the line than their round trips say (the link's two ways
    // jitter alike) tell the rate less, once there are enough of them to show it.
    double dScale = 1;
    const double dEffective = dWeights * dWeights / dSquares;
    if (dEffective >= kResidueAnswers) {
      double dResidues = 0;
      for (size_t i = 0; i < n; ++i) {
        if (weight[i] == 0) continue;
        const double r = middle[i] - dMeanM - dFitted * (x[i] - dMeanX);
        dResidues += weight[i] * r * r;
      }
      // Each weighed residue is one where the middles lie as their round trips say.
      dScale = std::max(1.0, dResidues / dCount * dEffective / (dEffective - 2));
    }
    dDataRate = dFitted;
    dDataWeight = dXX / dScale;
  }
  // Over minutes, the bounds of every answer on either side tell the rate where the middles of
  // the few quick ones cannot, on a link that jitters: the line that keeps furthest inside them
  // all (WidestClearRate). Never better than a venue's network leaves the quickest answers alike
  // over the span.
  bool bEnvelope = false;
  const auto span = std::minmax_element(x.begin(), x.end());
  double dEnvelope = 0, dEnvelopeError = 0;
  if (n >= kEnvelopeAnswers && *span.second - *span.first >= static_cast<double>(kEnvelopeSpan) &&
      WidestClearRate(x, lo, hi, kWander, dRateLow, dRateHigh, static_cast<double>(kAlikeRoundTrip) / 2, dEnvelope,
                      dEnvelopeError)) {
    const double dLeast = static_cast<double>(kAlikeRoundTrip) / (*span.second - *span.first);
    dEnvelopeError = std::max({dEnvelopeError, dLeast, kWander});
    const double dEnvelopeWeight = 1.0 / (dEnvelopeError * dEnvelopeError);
    dDataRate = (dDataRate * dDataWeight + dEnvelope * dEnvelopeWeight) / (dDataWeight + dEnvelopeWeight);
    dDataWeight += dEnvelopeWeight;
    // The bounds over minutes, on their own, beyond what the prior leaves open.
    bEnvelope = std::fabs(dEnvelope - dPriorRate) >
                kPriorApart * std::sqrt(dPriorError * dPriorError + dEnvelopeError * dEnvelopeError);
  }
  if (dDataWeight > 0) {
    // What the other clocks run at is no measure of this one: answers whose bounds over minutes
    // prove it runs elsewhere (beyond what both leave open) are not pulled back to it. The
    // middles alone prove nothing of the kind: where one way waits behind passings more than the
    // other, they lean by as much as the prior holds back.
    const double dApart = std::fabs(dDataRate - dPriorRate);
    if (bEnvelope && dApart * dApart > kPriorApart * kPriorApart * (1.0 / dDataWeight + dPriorError * dPriorError)) {
      dRate = dDataRate;
      dRateError = 1.0 / std::sqrt(dDataWeight);
    } else {
      dRate = (dDataRate * dDataWeight + dPriorRate * dPriorWeight) / (dDataWeight + dPriorWeight);
      // Known as well as its own answers tell it: what the others run at makes a rate likelier,
      // it does not tell this clock's. Taken for known on the prior's strength, a clock 100 ppm
      // off on a link that jitters was asked no more and ran 40 ppm short for minutes.
      dRateError = 1.0 / std::sqrt(dDataWeight);
    }
  }
  dRate = std::clamp(dRate, dRateLow, dRateHigh);

  // At that rate, the offsets every answer allows: their middle (the quickest answers, whichever
  // way their unevenness lies, bound it closest).
  double dLow = lo[0] - dRate * x[0], dHigh = hi[0] - dRate * x[0];
  for (size_t i = 1; i < n; ++i) {
    dLow = std::max(dLow, lo[i] - dRate * x[i]);
    dHigh = std::min(dHigh, hi[i] - dRate * x[i]);
  }
  // Rounding of the rate may cost a fraction of a microsecond.
  if (dLow > dHigh + 0.5) return fit;
  if (dLow > dHigh) dLow = dHigh = (dLow + dHigh) / 2;
  double dOffset = (dLow + dHigh) / 2;
  // A link whose one way never waits while the other always does (an uplink queued behind a
  // video upload, whose answers may never come quickly): the answers' bound on that steady side
  // is where the decoder read its clock but for that way's own delay, a venue's network's worth
  // (kSteadyWay), never more than the queued way's (half of what is left open). Which way is
  // steady shows in how much answers one after the other differ on each side (by reading, so
  // that a rate measured a little off costs nothing). Taken for steady where it is only alike (a
  // way back behind a stream of passings), it costs up to that way's least delay: a first offset
  // its answers leave open by more than kWideBand waits for them to narrow it (IsLeftWide).
  // Answers read within a venue network's worth of each other travelled together (requests
  // that went out at once): alike for that, they tell nothing of either way.
  std::vector<double> lowSteps, highSteps;
  if (n >= kSidedAnswers) {
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&x](size_t a, size_t b) { return x[a] < x[b]; });
    for (size_t k = 1; k < n; ++k) {
      const size_t i = order[k - 1], j = order[k];
      if (x[j] - x[i] < static_cast<double>(kSteadyWay)) continue;
      lowSteps.push_back(std::fabs((lo[j] - dRate * x[j]) - (lo[i] - dRate * x[i])));
      highSteps.push_back(std::fabs((hi[j] - dRate * x[j]) - (hi[i] - dRate * x[i])));
    }
  }
  if (lowSteps.size() + 1 >= kSidedAnswers) {
    const size_t nMid = lowSteps.size() / 2;
    std::nth_element(lowSteps.begin(), lowSteps.begin() + static_cast<ptrdiff_t>(nMid), lowSteps.end());
    std::nth_element(highSteps.begin(), highSteps.begin() + static_cast<ptrdiff_t>(nMid), highSteps.end());
    const double dLowSteps = lowSteps[nMid], dHighSteps = highSteps[nMid];
    const double dSteady = static_cast<double>(kAlikeRoundTrip);
    // A way that is merely steady, not quick (a queue that stays full), differs by more than a
    // venue's network from one answer to the next.
    const double dWay = std::min((dHigh - dLow) / 4, static_cast<double>(kSteadyWay));
    const double dStill = static_cast<double>(kSteadyStep);
    if (dLowSteps <= dStill && dHighSteps > dSteady && dLowSteps * kSidedRatio < dHighSteps) dOffset = dLow + dWay;
    if (dHighSteps <= dStill && dLowSteps > dSteady && dHighSteps * kSidedRatio < dLowSteps) dOffset = dHigh - dWay;
  }
  fit.bOk = true;
  fit.nReference = nReference;
  fit.nOffset = Add(nBase, static_cast<int64_t>(std::llround(dOffset)));
  fit.dRate = dRate;
  fit.nBand = static_cast<int64_t>(std::llround((dHigh - dLow) / 2));
  fit.dRateSpread = (dRateHigh - dRateLow) / 2;
  // Few answers close together may leave it open by more than any clock runs off: that says only
  // that they do not tell it, and a kept measure holds no more.
  fit.dRateError = std::min(dRateError, kBrokenDrift);
  return fit;
}

void CClockMeasure::TakeFit(const SFit& fit, int64_t nAt, bool bAtOnce) {
  // Taken at once (a time base alone on its scale), it holds for every reading since the decoder
  // became the time base.
  if (bAtOnce)
    m_glides.erase(std::upper_bound(m_glides.begin(), m_glides.end(), m_nScaleFrom,
                                    [](int64_t n, const SEarlierGlide& g) { return n < g.nTo; }),
                   m_glides.end());
  else if (m_bHasOffset)
    KeepGlideUntil(nAt, m_model);
  SClockModel line;
  line.nReference = fit.nReference;
  line.nOffset = fit.nOffset;
  line.dRate = fit.dRate;
  line.nErrorFrom = nAt;
  // From where passings stand at that reading, so that the offset they get never steps.
  if (!bAtOnce && m_bHasOffset) line.nError = Sub(m_model.At(nAt), line.LineAt(nAt));
  m_model = line;
  m_nBand = fit.nBand;
  m_dRateSpread = fit.dRateSpread;
  m_dRateError = fit.dRateError;
  m_bHasOffset = true;
  m_bCopied = false;
  int64_t nQuickest = m_history.empty() ? 0 : m_history[0].nRoundTrip;
  for (const SAnswer& a : m_history) nQuickest = std::min(nQuickest, a.nRoundTrip);
  m_nRoundTrip = nQuickest;
}

void CClockMeasure::AddToHistory(const SAnswer& answer) {
  auto it = std::upper_bound(m_history.begin(), m_history.end(), answer.nReading,
                             [](int64_t n, const SAnswer& a) { return n < a.nReading; });
  m_history.insert(it, answer);
  if (m_history.size() <= kHistory) return;
  // The answers that bound the clock closest on either side, at the rate measured, stay: on a
  // link that jitters each way they are seldom the quickest ones.
  const double dRate = m_bHasOffset ? m_model.dRate : m_dPriorRate;
  const int64_t nReference = m_history.back().nReading, nBase = m_history.back().nLow;
  size_t nLowest = 0, nHighest = 0;
  double dLowest = 0, dHighest = 0;
  for (size_t i = 0; i < m_history.size(); ++i) {
    const double dShift = dRate * Distance(m_history[i].nReading, nReference);
    const double dLow = Distance(m_history[i].nLow, nBase) - dShift;
    const double dHigh = dLow + static_cast<double>(m_history[i].nRoundTrip);
    if (i == 0 || dLow > dLowest) {
      dLowest = dLow;
      nLowest = i;
    }
    if (i == 0 || dHigh < dHighest) {
      dHighest = dHigh;
      nHighest = i;
    }
  }
  const auto bKept = [&](size_t i) { return i == nLowest || i == nHighest; };
  // How far an answer keeps off the closer of the two bounds the kept ones set at that rate: one
  // whose one way came quickly tells that side however slowly its other way came.
  const auto slack = [&](size_t i) {
    const double dLow = Distance(m_history[i].nLow, nBase) - dRate * Distance(m_history[i].nReading, nReference);
    return std::min(dLowest - dLow, dLow + static_cast<double>(m_history[i].nRoundTrip) - dHighest);
  };
  // Of the two others closest together, the one that keeps further off both bounds goes: what is
  // kept spreads over the time the answers cover, those that bound the clock closest first.
  size_t nGoes = m_history.size();
  double dClosest = 0;
  for (size_t k = 0; k + 1 < m_history.size(); ++k) {
    const double d = Distance(m_history[k + 1].nReading, m_history[k].nReading);
    if (nGoes != m_history.size() && d >= dClosest) continue;
    size_t nOne = slack(k + 1) > slack(k) ? k + 1 : k;
    if (bKept(nOne)) nOne = nOne == k ? k + 1 : k;
    if (bKept(nOne)) continue;
    dClosest = d;
    nGoes = nOne;
  }
  if (nGoes < m_history.size()) m_history.erase(m_history.begin() + static_cast<ptrdiff_t>(nGoes));
}

// --- the offset ----------------------------------------------------------------------------

int64_t CClockMeasure::At(int64_t nReading) const {
  if (!m_bHasOffset) return 0;
  if (!m_glides.empty() && nReading < m_glides.back().nTo) {
    const auto it = std::upper_bound(m_glides.begin(), m_glides.end(), nReading,
                                     [](int64_t n, const SEarlierGlide& g) { return n < g.nTo; });
    return it->model.At(nReading);
  }
  return m_model.At(nReading);
}

void CClockMeasure::KeepGlideUntil(int64_t nReading, const SClockModel& was) {
  // A change at or before the last one kept leaves nothing the line before gave alone.
  if (!m_glides.empty() && nReading <= m_glides.back().nTo) return;
  if (m_glides.size() >= kEarlierGlides) m_glides.erase(m_glides.begin());
  m_glides.push_back({nReading, was});
}

void CClockMeasure::StartScaleLine(int64_t nReading) {
  if (!m_bHasOffset) return;
  KeepGlideUntil(nReading, m_model);
  m_nScaleFrom = nReading;
}

bool CClockMeasure::ShareGlide(int64_t nReading, int64_t nPerSecond, int64_t nUntil) {
  if (!m_bHasOffset) return false;
  const SClockModel was = m_model;
  if (!m_model.ShareGlide(nReading, nPerSecond, nUntil)) return false;
  KeepGlideUntil(nReading, was);
  return true;
}

int64_t CClockMeasure::OpenAt(int64_t nReading) const {
  if (!m_bHasOffset) return 0;
  const double dDistance = std::fabs(Distance(nReading, m_model.nReference));
  return Add(m_nBand, Scaled(m_dRateSpread + kWander, dDistance));
}

const SClockModel* CClockMeasure::LineFor(int64_t nReading, int64_t nNow, bool* pbCurrent) const {
  if (pbCurrent) *pbCurrent = true;
  if (!m_bHasOffset) return nullptr;
  // Where a line lands the reading, against the span it held over: a little either side for what
  // it leaves open there.
  const auto lands = [&](const SClockModel& model, int64_t nBand, int64_t nFrom, int64_t nTo) {
    const int64_t nAt = Add(nReading, model.At(nReading));
    const int64_t nSlack = Add(nBand, Add(Scaled(m_dRateSpread + kWander, std::fabs(Distance(nReading, model.nReference))),
                                          kSmallestStep));
    if (nTo != kNoTime && nAt > Add(nTo, nSlack)) return false;
    return nFrom == kAlways || nAt >= Sub(nFrom, nSlack);
  };
  if (m_earlier.empty() || lands(m_model, m_nBand, m_nLineFrom, nNow)) return &m_model;
  for (auto it = m_earlier.rbegin(); it != m_earlier.rend(); ++it)
    if (lands(it->model, it->nBand, it->nFrom, it->nTo)) {
      if (pbCurrent) *pbCurrent = false;
      return &it->model;
    }
  // No line lands it where it can have been made: the current one, as any other passing.
  return &m_model;
}

bool CClockMeasure::DisagreesWithArrival(int64_t nReading, int64_t nArrival, int64_t nTolerance) const {
  if (!m_bHasOffset || nArrival == kNoTime) return false;
  const int64_t nAfter = Sub(Add(nReading, m_model.At(nReading)), nArrival);
  if (nAfter > Add(OpenAt(nReading), kSmallestStep)) return true;
  return nAfter < -Add(nTolerance, GetUsualRoundTrip());
}

void CClockMeasure::NoteReading(int64_t nReading, int64_t nNow) {
  if (!m_bHasOffset || nReading <= m_nLatest) return;
  // A reading the line lands after now is none this clock made: another clock's (one it had
  // before it moved), or a decoder's error. It would carry the line's slewing far ahead.
  if (nNow != kNoTime && Add(nReading, m_model.At(nReading)) > Add(nNow, Add(OpenAt(nReading), kSmallestStep))) return;
  m_nLatest = nReading;
}

void CClockMeasure::SetRatePrior(double dRate) {
  // A rate told by the decoder's own answers before its clock moved says more.
  if (m_bHasOffset || m_dPriorSpread != kMaxDrift) return;
  m_dPriorRate = std::clamp(dRate, -kMaxDrift / 2, kMaxDrift / 2);
}

void CClockMeasure::SetRatePrior(std::vector<double> otherRates) {
  // The computer's clock costs every decoder alike: what most of the others run at.
  if (otherRates.empty()) return;
  const auto itMiddle = otherRates.begin() + static_cast<ptrdiff_t>(otherRates.size() / 2);
  std::nth_element(otherRates.begin(), itMiddle, otherRates.end());
  SetRatePrior(*itMiddle);
}

bool CClockMeasure::LieOnlyOnABrokenLine(std::vector<SAnswer> answers, SFit& fit) const {
  std::sort(answers.begin(), answers.end(), [](const SAnswer& a, const SAnswer& b) { return a.nReading < b.nReading; });
  // On one line at a rate no sound clock runs at, whatever rate within it: no step of a clock
  // puts them there.
  fit = Fit(answers, 0, kBrokenDrift, kBrokenDrift);
  return fit.bOk && std::fabs(fit.dRate) - fit.dRateSpread > kMaxDrift;
}

bool CClockMeasure::TakeBrokenRate(const std::vector<SAnswer>& answers) {
  if (IsBroken() || answers.size() < 3) return false;
  int64_t nFirst = answers[0].nReading, nLast = answers[0].nReading;
  for (const SAnswer& a : answers) {
    nFirst = std::min(nFirst, a.nReading);
    nLast = std::max(nLast, a.nReading);
  }
  if (Distance(nLast, nFirst) < static_cast<double>(kBrokenSpan)) return false;
  SFit fit;
  if (!LieOnlyOnABrokenLine(answers, fit)) return false;
  m_dMaxDrift = kBrokenDrift;
  m_dPriorRate = fit.dRate;
  m_dPriorSpread = kBrokenDrift;
  m_dPriorError = kBrokenDrift;
  return true;
}

bool CClockMeasure::AddSample(const SAnswer& answer, int64_t nNow) {
  if (m_samples.empty()) m_nFirstSampleAt = nNow;
  KeepRecent(answer);
  // By reading, as a fit takes them.
  const auto at = std::upper_bound(m_samples.begin(), m_samples.end(), answer.nReading,
                                   [](int64_t n, const SAnswer& a) { return n < a.nReading; });
  m_sampleAt.insert(m_sampleAt.begin() + (at - m_samples.begin()), nNow);
  m_samples.insert(at, answer);
  if (!HasQuickSample()) return TakeSamplesIfDue(nNow);
  // A quick answer that is not surely quick leaves the offset open by up to half of it (the
  // computer busy as the link came up holds up one way alone): every passing stored by it would
  // glide for as many seconds onto what the next answer, asked at once, shows.
  if (m_samples.size() == 1 && answer.nRoundTrip > kSurelyQuickRoundTrip) return false;
  TakeSamples();
  return true;
}

bool CClockMeasure::HasQuickSample() const {
  return std::any_of(m_samples.begin(), m_samples.end(),
                     [](const SAnswer& a) { return a.nRoundTrip <= kQuickRoundTrip; });
}

bool CClockMeasure::TakeSamplesIfDue(int64_t nNow) {
  if (m_samples.empty()) return false;
  const int64_t nWaited = nNow - m_nFirstSampleAt;
  if (m_samples.size() < kMaxSamples && nWaited < kSampleWait) return false;
  // A quick answer bounds it closely enough to wait no longer for the next one.
  if (!HasQuickSample() && nWaited < kSampleWait + kNarrowingWait && m_samples.size() < kGathered && m_nMovedBand < 0) {
    const SFit all = Fit(m_samples);
    if (IsOnTooFewAnswers() || IsLeftWide(all) ||
        (IsLinkUneven() && (nWaited < kSampleWait || IsStillNarrowing(nNow, all))))
      return false;
  }
  if (nWaited < kMovedWait && m_samples.size() < kGathered && IsMoveUnsettled()) return false;
  TakeSamples();
  return true;
}

bool CClockMeasure::IsLinkUneven() const {
  // After a move the line before sets how open the new offset may be left (IsMoveUnsettled).
  if (m_nMovedBand >= 0 || m_samples.empty()) return false;
  // Where each answer bounds the clock on either side, at the rate it most likely runs: a way
  // that never waits bounds it alike every time, and the offset is taken near that bound (Fit).
  const SAnswer& latest = m_samples.back();
  double dLowLeast = 0, dLowMost = 0, dHighLeast = 0, dHighMost = 0;
  for (size_t i = 0; i < m_samples.size(); ++i) {
    const SAnswer& a = m_samples[i];
    const double dLow = Distance(a.nLow, latest.nLow) - m_dPriorRate * Distance(a.nReading, latest.nReading);
    const double dHigh = dLow + static_cast<double>(a.nRoundTrip);
    dLowLeast = i == 0 ? dLow : std::min(dLowLeast, dLow);
    dLowMost = i == 0 ? dLow : std::max(dLowMost, dLow);
    dHighLeast = i == 0 ? dHigh : std::min(dHighLeast, dHigh);
    dHighMost = i == 0 ? dHigh : std::max(dHighMost, dHigh);
  }
  const double dStill = static_cast<double>(kSteadyStep);
  return dLowMost - dLowLeast > dStill && dHighMost - dHighLeast > dStill;
}

bool CClockMeasure::IsOnTooFewAnswers() const {
  // One answer cannot show its link uneven, and two whose one way happened to take alike show a
  // steady way that is not there: the offset would be the middle of a queue's worth of round
  // trip. The next ones (lost, or later than any measure meanwhile) say by how far they were held up.
  return m_samples.size() < kFewestToJudge;
}

bool CClockMeasure::IsStillNarrowing(int64_t nNow, const SFit& all) const {
  if (m_samples.size() < 2) return false;
  if (!all.bOk || all.nBand <= kSmallestStep) return false;
  // The latest answer counts however long ago it came: answers a round trip of a second apart,
  // or some of them lost, still narrow it.
  const size_t nLatest = static_cast<size_t>(std::max_element(m_sampleAt.begin(), m_sampleAt.end()) - m_sampleAt.begin());
  std::vector<SAnswer> before;
  for (size_t i = 0; i < m_samples.size(); ++i)
    if (i != nLatest && nNow - m_sampleAt[i] > kNarrowedWithin) before.push_back(m_samples[i]);
  if (before.empty()) return true;
  const SFit earlier = Fit(before);
  return !earlier.bOk || earlier.nBand - all.nBand > kSmallestStep;
}

bool CClockMeasure::IsLeftWide(const SFit& all) const {
  // A queue that stays full while the answers come narrows nothing until it drains: the middle
  // of what they leave open is off by up to half the queue, and the quicker answers after it
  // are not told by any narrowing before them.
  return all.bOk && all.nBand > kWideBand;
}

bool CClockMeasure::IsMoveUnsettled() const {
  if (m_nMovedBand < 0) return false;
  const SFit fit = Fit(m_samples);
  // Answers with nothing in common are no measure to wait on: the clock moved again.
  return fit.bOk && fit.nBand > m_nMovedBand + kSmallestStep;
}

void CClockMeasure::TakeSamples() {
  std::vector<SAnswer> samples;
  samples.swap(m_samples);
  m_sampleAt.clear();
  SFit fit = Fit(samples);
  if (!fit.bOk) {
    // Answers with nothing in common were not taken on one clock (it moved between them): the
    // quickest alone says the most.
    const SAnswer quickest = *std::min_element(samples.begin(), samples.end(), [](const SAnswer& a, const SAnswer& b) {
      return a.nRoundTrip < b.nRoundTrip;
    });
    samples.assign(1, quickest);
    fit = Fit(samples);
  }
  m_history = samples;
  m_nMovedBand = -1;
  m_nLatest = fit.nReference;
  // A new offset (at first, or after the clock moved) is taken at once: the passings waited.
  TakeFit(fit, m_nLatest, true);
  m_nNarrowingLeft = 2 * m_nBand > kQuickRoundTrip ? kNarrowingAnswers : 0;
}

CClockMeasure::SFollowed CClockMeasure::Follow(const SAnswer& answer, bool bAtOnce) {
  SFollowed out;
  const int64_t nAt = std::max(m_nLatest, answer.nReading);
  int64_t nLow = 0, nHigh = 0;
  std::vector<SAnswer> with = m_history;
  SFit fit;
  if (m_history.empty()) {
    // A line taken from another decoder: this decoder's own first answer checks it.
    SFit shared;
    shared.bOk = true;
    shared.nReference = m_model.nReference;
    shared.nOffset = m_model.nOffset;
    shared.dRate = m_model.dRate;
    shared.nBand = m_nBand;
    shared.dRateSpread = m_dRateSpread;
    shared.Bounds(answer.nReading, nLow, nHigh);
  } else {
    with.insert(std::upper_bound(with.begin(), with.end(), answer.nReading,
                                 [](int64_t n, const SAnswer& a) { return n < a.nReading; }),
                answer);
    fit = Fit(with);
    if (!fit.bOk) {
      const SFit before = Fit(m_history);
      if (before.bOk) {
        before.Bounds(answer.nReading, nLow, nHigh);
      } else {
        nLow = answer.nLow;
        nHigh = answer.High();
      }
    }
  }
  if (!fit.bOk && !m_history.empty()) {
    // Answers that keep leaving a sound clock's line may all lie on a broken one's.
    std::vector<SAnswer> recent = m_recent;
    recent.push_back(answer);
    if (TakeBrokenRate(recent)) {
      out.bBroken = true;
      // The answers that proved it span more than those left since its rate last seemed to
      // wander: asked often, those may cover a few seconds, and tell its rate by hundreds of ppm.
      AddRecent(with);
      fit = Fit(with);
      if (!fit.bOk) {
        std::sort(recent.begin(), recent.end(),
                  [](const SAnswer& a, const SAnswer& b) { return a.nReading < b.nReading; });
        with = recent;
        fit = Fit(with);
      }
    }
  }
  if (!fit.bOk) {
    // How far the answer lies beyond what the line leaves open.
    int64_t nBeyond = 0;
    if (answer.High() < nLow) nBeyond = Sub(answer.High(), nLow);
    if (answer.nLow > nHigh) nBeyond = Sub(answer.nLow, nHigh);
    if (nBeyond > kSmallestStep || nBeyond < -kSmallestStep) {
      // Answers that lie on one line with those before only at rates no sound clock has are no
      // step of it, only a broken crystal not proved so yet (kBrokenSpan): taken as a rate that
      // wandered until they prove it or leave that line too. Taken anew, its passings would step
      // at every answer. Answers that also allow a sound rate (a few, or over a link that
      // jitters) may be a step just as well, and a step is followed at once.
      bool bBrokenLine = false;
      if (!m_history.empty() && !IsBroken()) {
        std::vector<SAnswer> all = with;
        AddRecent(all);
        SFit broken;
        bBrokenLine = LieOnlyOnABrokenLine(std::move(all), broken);
      }
      if (!bBrokenLine) {
        // By as much as the answer's middle lies from where the line has the clock.
        out.bMoved = true;
        out.nMoved = -Sub(answer.Middle(), Add(nLow, Sub(nHigh, nLow) / 2));
        return out;
      }
    }
    if (m_history.empty()) {
      // Close enough: the line is this decoder's own from here.
      m_dPriorRate = m_model.dRate;
      m_dPriorError = std::max(m_dRateError, kWander);
      m_dPriorSpread = std::max(m_dRateSpread, kWander);
      with.assign(1, answer);
    }
    // The rate wandered: the oldest answers go until the rest agree with this one (this one
    // alone always does).
    for (fit = Fit(with); !fit.bOk && with.size() > 1; fit = Fit(with)) {
      auto oldest = std::min_element(with.begin(), with.end(), [&answer](const SAnswer& a, const SAnswer& b) {
        // Never the new one.
        if (a.nReading == answer.nReading && a.nLow == answer.nLow) return false;
        if (b.nReading == answer.nReading && b.nLow == answer.nLow) return true;
        return a.nReading < b.nReading;
      });
      with.erase(oldest);
    }
    if (!fit.bOk) {
      // Not even with what was told of the rate: that goes too.
      m_dPriorRate = 0;
      m_dPriorError = kRateSpread;
      m_dPriorSpread = m_dMaxDrift;
      fit = Fit(with);
    }
  }
  const SClockModel was = m_model;
  m_history.clear();
  for (const SAnswer& a : with) AddToHistory(a);
  fit = Fit(m_history);
  if (!fit.bOk) {
    m_history.assign(1, answer);
    fit = Fit(m_history);
  }
  TakeFit(fit, nAt, bAtOnce);
  m_nLatest = nAt;
  KeepRecent(answer);
  out.bChanged = m_model.LineAt(nAt) != was.LineAt(nAt) || m_model.dRate != was.dRate;
  out.nTakenIn = m_model.nError;
  if (bAtOnce) out.nAtOnce = Sub(m_model.At(nAt), was.At(nAt));
  return out;
}

void CClockMeasure::Restart(int64_t nSeenAt) {
  // A step of the clock is seldom a change of its rate: what answers over a while told of it is
  // where the new ones start from (below).
  int64_t nSpan = 0;
  if (m_history.size() >= 2) nSpan = Sub(m_history.back().nReading, m_history.front().nReading);
  const bool bKeepRate = m_history.size() >= kRateAnswers && nSpan >= kRateSpan;
  const double dRate = m_model.dRate;
  const bool bOwn = m_bHasOffset && !m_bCopied && !m_history.empty();
  const int64_t nBand = bOwn ? m_nBand : -1;
  // The line it had stays for what its clock made before the move: up to where the move was
  // seen; the new one holds from the latest reading the old one had (the move came after it).
  std::vector<SEarlierLine> earlier = std::move(m_earlier);
  int64_t nFrom = nSeenAt;
  if (bOwn) {
    const int64_t nLatestAt = Add(m_nLatest, m_model.At(m_nLatest));
    if (nLatestAt < nSeenAt) nFrom = nLatestAt;
    SEarlierLine line;
    line.model = m_model;
    line.nFrom = m_nLineFrom;
    line.nTo = nSeenAt;
    line.nBand = m_nBand;
    earlier.push_back(line);
    if (earlier.size() > kEarlierLines) earlier.erase(earlier.begin());
  }
  const double dMaxDrift = m_dMaxDrift, dBrokenRate = m_dPriorRate;
  std::vector<SAnswer> recent = std::move(m_recent);
  ClearOffset();
  m_earlier = std::move(earlier);
  m_recent = std::move(recent);
  m_nLineFrom = bOwn ? nFrom : m_nLineFrom;
  m_nMovedBand = nBand;
  m_dMaxDrift = dMaxDrift;
  if (IsBroken()) {
    m_dPriorRate = dBrokenRate;
    m_dPriorSpread = m_dPriorError = kBrokenDrift;
  }
  // Where the new answers start from, no more: a spare unit swapped in under the same id runs at
  // its own rate, which its answers after the move are to show, not leave as another move.
  if (bKeepRate) m_dPriorRate = IsBroken() ? dRate : std::clamp(dRate, -kMaxDrift / 2, kMaxDrift / 2);
}

void CClockMeasure::AddRecent(std::vector<SAnswer>& answers) const {
  for (const SAnswer& a : m_recent)
    if (std::none_of(answers.begin(), answers.end(),
                     [&a](const SAnswer& b) { return b.nReading == a.nReading && b.nLow == a.nLow; }))
      answers.insert(std::upper_bound(answers.begin(), answers.end(), a.nReading,
                                      [](int64_t n, const SAnswer& b) { return n < b.nReading; }),
                     a);
}

void CClockMeasure::KeepRecent(const SAnswer& answer) {
  // Spread over at least kBrokenSpan, however often the decoder is asked: answers a few seconds
  // apart show no rate beyond a sound clock's, only a step too small to call a move.
  if (!m_recent.empty() && Distance(answer.nReading, m_recent.back().nReading) >= 0 &&
      Distance(answer.nReading, m_recent.back().nReading) < static_cast<double>(kBrokenSpan) / (kRecentAnswers - 2))
    return;
  m_recent.push_back(answer);
  if (m_recent.size() > kRecentAnswers) m_recent.erase(m_recent.begin());
}

bool CClockMeasure::TakeNarrowingRequest() {
  if (!IsNarrowing()) return false;
  --m_nNarrowingLeft;
  return true;
}

void CClockMeasure::ClearOffset() {
  m_samples.clear();
  m_sampleAt.clear();
  m_history.clear();
  m_nFirstSampleAt = 0;
  m_bHasOffset = m_bCopied = false;
  m_model = SClockModel{};
  m_nBand = m_nRoundTrip = m_nLatest = 0;
  m_dRateSpread = kMaxDrift;
  m_dRateError = kRateSpread;
  m_dPriorRate = 0;
  m_dPriorError = kRateSpread;
  m_dPriorSpread = kMaxDrift;
  m_nNarrowingLeft = 0;
  m_nMovedBand = -1;
  m_nLineFrom = kAlways;
  m_earlier.clear();
  m_glides.clear();
  m_nScaleFrom = kAlways;
  m_dMaxDrift = kMaxDrift;
  m_recent.clear();
}

void CClockMeasure::Clear() {
  ClearOffset();
  m_roundTrips.clear();
}

bool CClockMeasure::CopyFrom(const CClockMeasure& other) {
  // A measure of its own says more than the group's line.
  if (HasOwnMeasure() || !other.m_bHasOffset) return false;
  m_samples.clear();
  m_sampleAt.clear();
  m_history.clear();
  m_bHasOffset = true;
  m_bCopied = true;
  m_model = other.m_model;
  m_nBand = other.m_nBand;
  m_dRateSpread = other.m_dRateSpread;
  m_dRateError = other.m_dRateError;
  m_dPriorRate = other.m_model.dRate;
  m_dPriorError = std::max(other.m_dRateError, kWander);
  m_dPriorSpread = std::max(other.m_dRateSpread, kWander);
  m_nRoundTrip = other.m_nRoundTrip;
  m_nLatest = other.m_nLatest;
  m_nNarrowingLeft = 0;
  m_nMovedBand = -1;
  return true;
}

bool CClockMeasure::DisagreesWith(const CClockMeasure& other, int64_t nAt, int64_t& nBy) const {
  nBy = 0;
  if (!m_bHasOffset || !other.m_bHasOffset) return false;
  const int64_t nMine = m_model.ReadingAt(nAt), nTheirs = other.m_model.ReadingAt(nAt);
  nBy = Sub(nMine, nTheirs);
  // One clock read by two links: they agree within what both measures leave open, and what a
  // sync cable lets two members differ by.
  const int64_t nOpen = Add(Add(OpenAt(nMine), other.OpenAt(nTheirs)), kAlikeRoundTrip);
  return nBy > nOpen || nBy < -nOpen;
}

// --- kept across a restart -----------------------------------------------------------------

namespace {

class CStateWriter {
 public:
  explicit CStateWriter(CZBBuffer& buffer) : m_buffer(buffer) {}
  void Int64(int64_t& n) { m_buffer.WriteInt64(n); }
  void Double(double& d) { m_buffer.WriteDouble(d); }
  void Flag(bool& b) { m_buffer.WriteByte(b ? 1 : 0); }
  // A count of what follows; the reader refuses one beyond nMost.
  bool Count(size_t& n, size_t /*nMost*/) {
    m_buffer.WriteUInt(static_cast<uint32_t>(n));
    return true;
  }
  bool IsReading() const { return false; }
  bool IsFirstLayout() const { return false; }

 private:
  CZBBuffer& m_buffer;
};

class CStateReader {
 public:
  explicit CStateReader(CZBBuffer& buffer, bool bFirstLayout = false) : m_buffer(buffer), m_bFirst(bFirstLayout) {}
  bool IsFirstLayout() const { return m_bFirst; }
  void Int64(int64_t& n) { n = m_buffer.GetInt64(); }
  void Double(double& d) {
    d = m_buffer.GetDouble();
    if (!std::isfinite(d)) m_buffer.SetFailed();
  }
  void Flag(bool& b) {
    const uint8_t n = m_buffer.GetByte();
    if (n > 1) m_buffer.SetFailed();
    b = n == 1;
  }
  bool Count(size_t& n, size_t nMost) {
    const uint32_t nRead = m_buffer.GetUInt();
    if (m_buffer.IsFailed() || nRead > nMost) {
      m_buffer.SetFailed();
      n = 0;
      return false;
    }
    n = nRead;
    return true;
  }
  bool IsReading() const { return true; }

 private:
  CZBBuffer& m_buffer;
  bool m_bFirst;
};

template <class IO>
void TransferModel(IO& io, SClockModel& model) {
  io.Int64(model.nReference);
  io.Int64(model.nOffset);
  io.Double(model.dRate);
  io.Int64(model.nError);
  io.Int64(model.nErrorFrom);
  io.Int64(model.nErrorSlew);
  io.Int64(model.nErrorSlewUntil);
}

template <class IO>
bool TransferAnswers(IO& io, std::vector<CClockMeasure::SAnswer>& answers, size_t nMost) {
  size_t n = answers.size();
  if (!io.Count(n, nMost)) return false;
  answers.resize(n);
  for (CClockMeasure::SAnswer& a : answers) {
    io.Int64(a.nLow);
    io.Int64(a.nRoundTrip);
    io.Int64(a.nReading);
  }
  return true;
}

bool IsSoundModel(const SClockModel& model) {
  return std::fabs(model.dRate) <= CClockMeasure::kBrokenDrift && model.nOffset <= CClockMeasure::kLargestOffset &&
         model.nOffset >= -CClockMeasure::kLargestOffset && model.nError <= CClockMeasure::kLargestOffset &&
         model.nError >= -CClockMeasure::kLargestOffset && model.nErrorSlew >= 0 &&
         model.nErrorSlew <= CClockMeasure::kSlewPerSecond;
}

}  // namespace

void SClockModel::Write(CZBBuffer& buffer) const {
  CStateWriter writer(buffer);
  SClockModel model = *this;
  TransferModel(writer, model);
}

bool SClockModel::Read(CZBBuffer& buffer) {
  CStateReader reader(buffer);
  SClockModel model;
  TransferModel(reader, model);
  if (buffer.IsFailed() || !IsSoundModel(model)) return false;
  *this = model;
  return true;
}

template <class IO>
bool CClockMeasure::Transfer(IO& io) {
  io.Flag(m_bHasOffset);
  io.Flag(m_bCopied);
  TransferModel(io, m_model);
  io.Int64(m_nBand);
  io.Double(m_dRateSpread);
  io.Double(m_dPriorRate);
  io.Double(m_dPriorError);
  io.Double(m_dPriorSpread);
  io.Double(m_dRateError);
  io.Double(m_dMaxDrift);
  io.Int64(m_nRoundTrip);
  io.Int64(m_nLatest);
  int64_t nNarrowing = m_nNarrowingLeft;
  io.Int64(nNarrowing);
  m_nNarrowingLeft = static_cast<uint32_t>(std::clamp<int64_t>(nNarrowing, 0, kNarrowingAnswers));
  io.Int64(m_nMovedBand);
  io.Int64(m_nLineFrom);
  if (!TransferAnswers(io, m_history, kHistory) || !TransferAnswers(io, m_recent, kRecentAnswers)) return false;
  size_t n = m_roundTrips.size();
  if (!io.Count(n, kRoundTrips)) return false;
  m_roundTrips.resize(n);
  for (int64_t& nRoundTrip : m_roundTrips) io.Int64(nRoundTrip);
  n = m_earlier.size();
  if (!io.Count(n, kEarlierLines)) return false;
  m_earlier.resize(n);
  for (SEarlierLine& line : m_earlier) {
    TransferModel(io, line.model);
    io.Int64(line.nFrom);
    io.Int64(line.nTo);
    io.Int64(line.nBand);
  }
  if (io.IsFirstLayout()) return true;
  io.Int64(m_nScaleFrom);
  n = m_glides.size();
  if (!io.Count(n, kEarlierGlides)) return false;
  m_glides.resize(n);
  for (SEarlierGlide& glide : m_glides) {
    io.Int64(glide.nTo);
    TransferModel(io, glide.model);
  }
  return true;
}

void CClockMeasure::Write(CZBBuffer& buffer) const {
  CStateWriter writer(buffer);
  const_cast<CClockMeasure*>(this)->Transfer(writer);
}

bool CClockMeasure::Read(CZBBuffer& buffer, bool bFirstLayout) {
  CClockMeasure read;
  CStateReader reader(buffer, bFirstLayout);
  if (!read.Transfer(reader) || buffer.IsFailed()) return false;
  // What no measure holds: a broken file, or one of another program.
  const auto isAnswer = [](const SAnswer& a) { return IsPlausible(a); };
  const auto isRate = [](double d) { return d >= 0 && d <= kBrokenDrift; };
  bool bSound = IsSoundModel(read.m_model) && (read.m_dMaxDrift == kMaxDrift || read.m_dMaxDrift == kBrokenDrift) &&
                std::fabs(read.m_dPriorRate) <= kBrokenDrift && isRate(read.m_dRateSpread) &&
                isRate(read.m_dPriorSpread) && read.m_dPriorError > 0 && read.m_dRateError >= 0 &&
                read.m_nBand >= 0 && read.m_nBand <= kLongestRoundTrip &&
                read.m_nRoundTrip >= 0 && read.m_nRoundTrip <= kLongestRoundTrip && read.m_nMovedBand >= -1 &&
                read.m_nMovedBand <= kLongestRoundTrip && (read.m_bHasOffset || !read.m_bCopied) &&
                (read.m_bHasOffset || read.m_history.empty());
  for (const SAnswer& a : read.m_history) bSound = bSound && isAnswer(a);
  for (const SAnswer& a : read.m_recent) bSound = bSound && isAnswer(a);
  for (const int64_t n : read.m_roundTrips) bSound = bSound && n >= 0 && n <= kLongestRoundTrip;
  for (const SEarlierLine& line : read.m_earlier)
    bSound = bSound && IsSoundModel(line.model) && line.nBand >= 0 && line.nBand <= kLongestRoundTrip;
  for (size_t i = 0; i < read.m_glides.size(); ++i)
    bSound = bSound && IsSoundModel(read.m_glides[i].model) && (i == 0 || read.m_glides[i - 1].nTo < read.m_glides[i].nTo);
  if (!bSound) return false;
  // Written before it was bounded, a rate left that open is one not told.
  read.m_dRateError = std::min(read.m_dRateError, kBrokenDrift);
  read.m_dPriorError = std::min(read.m_dPriorError, kBrokenDrift);
  // Answers stay in the order a fit takes them.
  std::sort(read.m_history.begin(), read.m_history.end(),
            [](const SAnswer& a, const SAnswer& b) { return a.nReading < b.nReading; });
  *this = std::move(read);
  return true;
}
