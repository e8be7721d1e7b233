#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/TimeText.h"

// What the server knows of one decoder's clock, from its time answers: the clock offset its
// passings are put on the program clock by, how well that offset is known, and the usual round
// trip of the link the answers come over.
//
// An answer bounds the offset by causality alone: the decoder read its clock after the request
// left and before the answer was back, so the offset (program clock less the decoder's reading)
// lies between the request's time less the reading and that plus the round trip. Its middle is
// off by at most half the round trip. Every road into a clock (the decoder's first offset, its
// offset after a jump of its clock, a better one later, the program clock's drift by the time
// base) goes by such intervals alike:
// - An answer later than the link's usual round trip (the least of its last kRoundTrips
//   answers) by more than the jump tolerance was held up on its way: it measures nothing. It
//   still counts towards the usual round trip, so a lasting change of the link (a route that
//   stays slower) is followed after kRoundTrips answers, never a single stall.
// - Without an offset (at first, and after a jump) the answers are gathered: one back within
//   kQuickRoundTrip gives the offset at once; else the decoder is asked again until kMaxSamples
//   came or kSampleWait passed since the first, and the offset is the middle of what all of
//   them leave open (the common part of their intervals; the quickest one's when they have none
//   in common). Meanwhile the decoder has no offset and its passings wait.
// - Each later answer that leaves less of the offset open narrows it to what both leave open;
//   one that has nothing in common with an offset that no quick answer gave replaces it when it
//   is quicker. A better offset is never taken in one step: the offset passings get moves
//   towards it by kSlewPerSecond for each second of the decoder's clock, so passings made close
//   together are never moved apart by more than that.
// - An answer that has nothing in common with the offset shows the decoder's clock away from
//   it by at least the gap between the two (Band: half the answer's round trip and half of what
//   the offset leaves open): beyond the jump tolerance that is a jump; for the time base, the
//   gap itself is the program clock's drift.
class CClockMeasure {
 public:
  static constexpr int64_t kQuickRoundTrip = 40'000;
  static constexpr uint32_t kMaxSamples = 5;
  static constexpr int64_t kSampleWait = 3'000'000;
  static constexpr size_t kRoundTrips = 8;
  // Answers an offset that no quick answer gave is narrowed by at once, one after the other,
  // before the periodic synchronisation alone goes on with it.
  static constexpr uint32_t kNarrowingAnswers = 64;
  static constexpr int64_t kSlewPerSecond = 1'000;
  // Longer round trips measure nothing (a reply window's worth).
  static constexpr int64_t kLongestRoundTrip = 10'000'000;
  // An offset beyond this (tens of thousands of years) is no clock's: the arithmetic on offsets
  // stays far from overflowing.
  static constexpr int64_t kLargestOffset = int64_t{1} << 60;

  // One time answer: the request's time on today's program clock less the decoder's reading
  // (the least the offset can be), the round trip on a clock that never steps, and the reading.
  struct SAnswer {
    int64_t nLow;
    int64_t nRoundTrip;
    int64_t nReading;
    int64_t High() const { return nLow + nRoundTrip; }
    int64_t Middle() const { return nLow + nRoundTrip / 2; }
  };

  // Whether an answer can be measured at all: its round trip within kLongestRoundTrip and its
  // offset within kLargestOffset (a decoder's reading is outside input).
  static bool IsPlausible(const SAnswer& answer) {
    return answer.nRoundTrip >= 0 && answer.nRoundTrip <= kLongestRoundTrip && answer.nLow <= kLargestOffset &&
           answer.nLow >= -kLargestOffset;
  }

  // --- the link -----------------------------------------------------------------------------
  // Whether an answer of that round trip came later than the link's usual round trip by more
  // than the tolerance; never before the link has answered.
  bool IsLate(int64_t nRoundTrip, int64_t nTolerance) const;
  void NoteRoundTrip(int64_t nRoundTrip);
  // The least round trip of the link's last answers; 0 before any.
  int64_t GetUsualRoundTrip() const;

  // --- the offset ---------------------------------------------------------------------------
  bool HasOffset() const { return m_nTarget != kNoTime; }
  // The offset the answers give; passings get it once a change has been taken in.
  int64_t GetTarget() const { return m_nTarget; }
  // The offset a passing of that reading gets (no time without an offset).
  int64_t OffsetAt(int64_t nReading) const;
  // The offset passings get now: at the latest reading the decoder gave.
  int64_t GetOffset() const { return OffsetAt(m_nLatest); }
  // A passing of that reading was taken: the decoder's clock has come that far.
  void NoteReading(int64_t nReading);
  // An offset given outright (no round trip known): taken as exact, at once.
  void SetOffset(int64_t nOffset);
  // An answer for a decoder without an offset. True when it has its offset now.
  bool AddSample(const SAnswer& answer, int64_t nNow);
  uint32_t GetSampleCount() const { return static_cast<uint32_t>(m_samples.size()); }
  // Answers are gathered and the wait for a quicker one is over: they give the offset. True
  // when they did.
  bool TakeSamplesIfDue(int64_t nNow);
  // The round trip of the quickest answer the offset rests on; 0 when not known.
  int64_t GetRoundTrip() const { return m_nRoundTrip; }
  // How far the middle of an answer of that round trip may lie from the offset while the two
  // still have something in common: half the answer's round trip and half of what the offset
  // leaves open.
  int64_t Band(int64_t nRoundTrip) const { return AnswerBand(nRoundTrip) + OffsetBand(); }
  int64_t AnswerBand(int64_t nRoundTrip) const;
  int64_t OffsetBand() const;
  // An answer that leaves less of the offset open narrows it to what both leave open; a quicker
  // one with nothing in common replaces an offset that no quick answer gave. True when the
  // offset it gives changed (passings take the change in gradually).
  bool Narrow(const SAnswer& answer);
  // The same for the time base, whose offset is what the program clock follows: the offset stays
  // and what the answer leaves open is moved by as much as the offset would have moved (nMoved),
  // for the program clock and the other decoders to follow instead. True when it narrowed.
  bool NarrowKeepingOffset(const SAnswer& answer, int64_t& nMoved);
  // Whether the decoder is to be asked again at once to narrow its offset (see
  // kNarrowingAnswers); each call counts one.
  bool TakeNarrowingRequest();
  // The program clock's scale moves by nBy: what the answers left open moves with it, and the
  // offset passings get follows gradually from that reading on.
  void Shift(int64_t nBy, int64_t nReading);
  int64_t GetLatestReading() const { return m_nLatest; }
  // Forgets the offset and the answers gathered, not the link.
  void ClearOffset();
  // Forgets everything (a new connection is a new link).
  void Clear();
  // Another decoder's offset, as it stands (a sync group shares one clock).
  void CopyOffset(const CClockMeasure& other);

 private:
  void TakeSamples();
  // Narrows what the answers leave open to what this one leaves open as well; true when it did.
  bool NarrowInterval(const SAnswer& answer);
  void Take(int64_t nLow, int64_t nHigh, int64_t nRoundTrip, int64_t nReading);
  void MoveTarget(int64_t nTarget, int64_t nReading);

  std::vector<int64_t> m_roundTrips;  // the link's last answers, oldest first
  std::vector<SAnswer> m_samples;     // gathered for an offset
  int64_t m_nFirstSampleAt = 0;       // monotonic

  int64_t m_nTarget = kNoTime;
  int64_t m_nLow = 0;         // what the answers leave open of the offset
  int64_t m_nHigh = 0;
  int64_t m_nRoundTrip = 0;   // the quickest answer among them
  // The offset passings get moves from m_nFrom, at the reading m_nFromReading, towards the
  // target.
  int64_t m_nFrom = kNoTime;
  int64_t m_nFromReading = 0;
  int64_t m_nLatest = 0;      // the latest reading the decoder gave
  uint32_t m_nNarrowingLeft = 0;
};
