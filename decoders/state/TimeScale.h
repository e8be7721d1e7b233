#pragma once
#include <cstdint>
#include <vector>

#include "decoders/state/ClockMeasure.h"

class CDecoderClock;
class CZBBuffer;

// The scale the decoders' times are put on: the server time less the computer's counter, as it
// is to be at a moment of the counter. Every decoder is measured against the counter
// (CClockMeasure); the scale is what makes that a server time, the same for all of them.
//
// It follows the time base: the time base's passings land at their reading plus a constant (the
// time base keeps its offset), so the scale is that constant less the time base's q, and the
// program clock is steered onto it (it runs at the time base's rate, whatever the computer's).
// Another decoder's passing at reading r lands at r + q(r) + scale(r + q(r)): on the time base's
// clock, whatever the computer's clock did in between. What a better measure shows of the time
// base's own clock moves the scale as gradually as the measure takes it in, so the decoders
// beside it share what its link costs it. A new time base, or one whose clock moved, is taken
// from where the scale stands, so that no passing steps; the scale then follows its rate.
// Before any time base was measured the scale is where the program clock stands.
//
// Where the time base was taken (or taken anew) the scale stood somewhere: the program clock, the
// computer's clock at a start. That anchor holds: a better measure of the time base's offset
// shows where its passings belong against it (the constant takes what the measure moved, so that
// every offset stays within what its answers allow), while the scale runs on at the time base's
// rate. Its passings move there as any decoder's move onto its better line, and what the better
// rate moves the scale itself by since the line before was answered glides besides at
// CClockMeasure::kScaleSlewPerSecond. While the scale moves, each decoder's own better line
// (the time base's too) takes in what that leaves of a millisecond a second, the full
// millisecond once it stops (CDecoderList::ShareGlides): together they move no passings within
// a second apart by more than a millisecond, in whichever directions they go. A better measure
// taken at once (nothing else on its line) moves the scale at once the other way, so that a
// decoder that joins is on one scale with the time base's passings as they stand, and the
// time base's passings take it in at the full millisecond until another decoder's own better
// line moves its passings too, half of it then (SlowGlide); the program clock is steered onto where both are
// going (Target), not back and forth. On a UTC scale the constant is the time
// base's UTC and holds as set.
//
// The program clock is steered onto the scale (Steer): what the scale itself moved since the
// last tick as it comes, and kSlewPerSecond a second besides; in one step when it is further from
// it than the jump tolerance, or when the scale was first set from a UTC time.
//
// Written with Write and taken back with Read, the scale outlives a restart of the server on the
// same boot of the computer, as the measures of the decoders' clocks do.
class CTimeScale {
 public:
  explicit CTimeScale(CDecoderClock& clock) : m_pClock(&clock) {}

  int64_t At(int64_t nCounter) const;
  // Where the scale is going at that counter: the program clock is steered onto it.
  int64_t Target(int64_t nCounter) const;
  bool IsFollowing() const { return m_bFollowing; }
  uint32_t GetSource() const { return m_nSource; }
  // The time base (decoder nId) as its clock is measured now. A new one, or one whose clock
  // moved, is taken from where the scale stands at nCounter; the same clock measured again moves
  // the scale with it. bAtOnce: the measure took it at once (no other decoder on its scale).
  void Follow(uint32_t nId, const SClockModel& model, int64_t nCounter, bool bMoved, bool bAtOnce = false);
  // The time base's passings land at their reading plus nConstant from here (UTC: its UTC time is
  // the scale); it holds as set.
  void SetConstant(int64_t nConstant) {
    m_earlier.clear();
    m_nConstant = nConstant;
    m_nConstantError = 0;
    m_bAnchored = false;
  }
  int64_t GetConstant() const { return m_nConstant; }
  // Glides kept for passings made before a later measure changed the glide (kEarlierGlides at
  // most).
  size_t GetEarlierGlideCount() const { return m_earlier.size(); }
  static constexpr size_t kEarlierGlides = 64;
  // The constant the time base's passings get at that counter, while they move onto a better
  // measure.
  int64_t ConstantAt(int64_t nCounter) const;
  // How fast the scale itself moves at nCounter (what it still carries of where it stood before
  // the time base's last better measure), in microseconds a second; 0, nEnd kNoTime, when it
  // does not move. nEnd: the counter at which it stops. A decoder's own better line moves its
  // passings by what that leaves of a millisecond a second until then.
  int64_t GlideRate(int64_t nCounter, int64_t& nEnd) const;
  // What the scale takes in at the full rate (a time base alone on it took a measure at once)
  // goes on at kSharedSlewPerSecond from nCounter: another decoder's own better line moves its
  // passings too, and both share the millisecond rather than one waiting for the other. False
  // when it moved no faster.
  bool SlowGlide(int64_t nCounter);
  // The time base's reading at that counter (while following).
  int64_t ReadingAt(int64_t nCounter) const { return m_model.ReadingAt(nCounter); }

  // --- the program clock -------------------------------------------------------------------
  // How far to move the program clock, which stands at nClockScale (its offset less its shift),
  // to bring it onto the scale at counter nCounter: on a tick (bTick) what the scale itself moved
  // since the last tick, and kSlewPerSecond besides; at any call all of it when it is further
  // off than nJumpTolerance or bAtOnce is set (bStep then). 0 when nothing is to move.
  int64_t Steer(int64_t nCounter, int64_t nClockScale, bool bTick, int64_t nJumpTolerance, bool bAtOnce, bool& bStep);
  // What the scale moved at once (a better measure of a time base alone on it) is no motion to
  // follow as it comes: steering goes on from where it stands at nCounter.
  void SteerFrom(int64_t nCounter);
  // The program clock is another one now (a server took over the shared clock): the next tick
  // measures the scale's own motion afresh.
  void ForgetSteering() { m_nSteeredCounter = kNoTime; }

  // --- kept across a restart ---------------------------------------------------------------
  void Write(CZBBuffer& buffer) const;
  // False, unchanged, when it does not read whole or holds what no scale can. bFirstLayout: as
  // first written, without the glides kept before each change.
  bool Read(CZBBuffer& buffer, bool bFirstLayout = false);

 private:
  // Where the time base's passings landed with the glide the scale had up to counter nTo.
  struct SEarlierGlide {
    int64_t nTo = 0;
    SClockModel model;
    int64_t nConstant = 0;
    int64_t nConstantError = 0;
    int64_t nConstantFrom = 0;
    int64_t nConstantSlew = 0;
    // The change that ended it was taken at once (the time base alone on the scale), or was
    // another line (a new time base, or its clock moved).
    bool bAtOnce = false;
    bool bLineEnds = false;
  };
  static int64_t ConstantOf(const SClockModel& model, int64_t nConstant, int64_t nError, int64_t nFrom, int64_t nSlew,
                            bool bAnchored, int64_t nCounter);
  // The scale as it stands holds up to nCounter only: passings made before keep what it gave
  // them, by the time base's line as it was (bAtOnce: as it is taken at once from there;
  // bLineEnds: another line follows).
  void KeepGlideUntil(int64_t nCounter, bool bAtOnce = false, bool bLineEnds = false);

  CDecoderClock* m_pClock;
  bool m_bFollowing = false;
  uint32_t m_nSource = 0;
  SClockModel m_model;
  int64_t m_nConstant = 0;
  // What the scale still carries of where it stood before the last better measure of the time
  // base, besides what the time base's own line is taking in: it shrinks by m_nConstantSlew for
  // each second of the counter from m_nConstantFrom on.
  int64_t m_nConstantError = 0;
  int64_t m_nConstantFrom = 0;
  int64_t m_nConstantSlew = CClockMeasure::kScaleSlewPerSecond;
  // The constant takes what a better measure of the time base moved (not on a UTC scale).
  bool m_bAnchored = false;
  // The counter and the scale at the last tick that steered the program clock, and the constant
  // then (a new constant is no motion of the scale's own).
  int64_t m_nSteeredCounter = kNoTime;
  int64_t m_nSteeredScale = 0;
  int64_t m_nSteeredConstant = 0;
  // Oldest first, by nTo. A passing fetched from a decoder's memory lands where it would have
  // landed live: a better measure of the time base changes where its passings go from the
  // counter it came in at, never before; nor does a new time base. Written with the scale, so
  // that after a restart too.
  std::vector<SEarlierGlide> m_earlier;
};
