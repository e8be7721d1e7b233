#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/TimeText.h"

class CZBBuffer;

// A decoder's clock against the computer's counter (the program clock's local counter, which
// never steps), as a line: at a reading r of the decoder's clock the counter reads r + q(r),
// where q(r) = offset + rate x (r - reference). Where that puts a passing on the program clock
// is the decoder list's scale (CTimeScale); what it measures is the decoder's clock alone,
// whatever the program clock does meanwhile.
struct SClockModel {
  int64_t nReference = 0;  // the reading the line is anchored at
  int64_t nOffset = 0;     // q there
  double dRate = 0;        // dq per microsecond of the decoder's clock
  // What passings still carry of the line before the last change: it shrinks by nErrorSlew for
  // each second of the decoder's clock from nErrorFrom up to nErrorSlewUntil, by
  // CClockMeasure::kGlidePerSecond (a little under 1 ms) from there on. Less than that while the time scale
  // itself glides: passings move by both (ShareGlide).
  int64_t nError = 0;
  int64_t nErrorFrom = 0;
  int64_t nErrorSlew = 1'000;
  int64_t nErrorSlewUntil = 0;

  // q at that reading, as passings get it.
  int64_t At(int64_t nReading) const;
  // The line alone, without what is still being taken in.
  int64_t LineAt(int64_t nReading) const;
  // The reading the decoder's clock shows when the counter reads nCounter.
  int64_t ReadingAt(int64_t nCounter) const;
  // From reading nReading on, what passings still carry shrinks by nPerSecond a second up to
  // reading nUntil (what the scale's own motion leaves of a millisecond while it lasts), by the
  // full millisecond after: nothing steps where it changes. False when that is how it goes
  // already, or nothing is left to take in.
  bool ShareGlide(int64_t nReading, int64_t nPerSecond, int64_t nUntil);
  // Its kept form, as the clock measures and the time scale write it; Read refuses (false) a
  // line no clock could have.
  void Write(CZBBuffer& buffer) const;
  bool Read(CZBBuffer& buffer);
};

// What the server knows of one decoder's clock, from its time answers: the line its passings
// are put on the counter by, how well it is known, and the usual round trip of the link the
// answers come over. How an answer is judged lives here; a glide's share with the scale and its start
// (CDecoderList::ShareGlides, OnTime) and the power-cycle check (CDecoder::kTimeCheckTicks) do not.
//
// An answer bounds the clock by causality alone: the decoder read its clock after the request
// left and before the answer was back, so q at that reading lies between the request's counter
// less the reading and that plus the round trip. The answers since the clock last moved are kept
// (kHistory at most, spread over the time they cover), and the line must pass through every one
// of their intervals: that bounds its rate and, at that rate, its offset. Within those bounds its
// rate is fitted to the middles of the answers whose round trips are alike the quickest one's (a
// lasting unevenness of the link then shifts them all alike, which costs the rate nothing),
// weighed against what clocks usually run at (kRateSpread about the rate known before) by how
// well the middles lie on a line: a link that jitters tells the rate slowly, a steady one at
// once. Over minutes (kEnvelopeSpan) the bounds of all the answers on either side tell it too:
// the line that keeps furthest inside all of them rests on the quickest of each way however slow
// the rest come; a rate it proves off what the others run at (kPriorApart) is not pulled back to
// it. Of the answers kept, those that come closest to either bound stay longest. At that rate the
// offset is the middle of what all the answers leave open, or, when one way of the link never
// waits and the other always does, near the steady way's bound. An old answer leaves a little
// more open for its age (kWander), as a crystal's rate wanders with its temperature. Before
// answers that lie apart tell the rate, it may be anything within kMaxDrift; so what an answer
// left open widens with the time since it was taken by as much as a clock may drift, and a later
// answer outside that is no disagreement to ignore:
// - within kSmallestStep of what the line leaves open, the rate wandered: the oldest answers
//   go until the rest and the new one agree;
// - beyond, the decoder's clock moved (a step of its own, small or large): Follow says so,
//   and its offset is taken anew from this answer as a first one; the rate the answers before
//   told is only where the new answers start from (a spare unit may have taken its place).
// - A clock whose answers prove it runs further off than kMaxDrift (a broken crystal) is
//   measured at its own rate, within kBrokenDrift, and said to be broken once. Before they
//   prove it, an answer beyond the line that lies on one line with the answers before only at
//   such rates is no move: it is taken as a rate that wandered.
// - An answer later than the link's usual round trip (the least of its last kRoundTrips
//   answers) by more than the jump tolerance was held up on its way: it narrows no line (the
//   decoder list still measures a clock known to have restarted by it, and sees a line it leaves
//   far behind as one the clock left). It still counts towards the usual round trip, so a
//   lasting change of the link is followed after kRoundTrips answers, never a single stall.
// - Without an offset (at first, and after the clock moved) the answers are gathered: one back
//   within kSurelyQuickRoundTrip gives the offset at once, one within kQuickRoundTrip with the
//   next answer (or the tick at kSampleWait); else the decoder is asked again until
//   kMaxSamples came or kSampleWait passed since the first, and the offset is what all of them
//   leave open (the quickest one's when they have nothing in common). Meanwhile the decoder has
//   no offset and its passings wait. A first offset over a link whose ways both wait now and then
//   (answers bound the clock on either side unlike each other by more than kSteadyStep) waits
//   out kSampleWait (kGathered answers at most): the answers of its first second come back alike
//   held up (behind a bunch of passings) and leave it open unevenly, by as much as the next
//   answers then move it, the passings stored meanwhile staying where it put them. While the
//   latest of them still narrow it (a queue ahead of them draining: consoles opening their views
//   on the same cable), it waits on for the quicker ones, kNarrowingWait at most; so does one
//   that rests on fewer than kFewestToJudge slow answers, the others lost or later than any
//   measure (two whose one way took alike by chance would pass for a steady link), and, on any
//   link, one that its answers leave open by more than kWideBand either way: a queue that stays
//   full while they come narrows nothing until it drains, and a way back that rides behind a
//   stream of passings comes back alike, steady but not quick. After the
//   clock moved, the passings on either side of the move are to keep one offset: the answers
//   are gathered on until they leave the new offset within kSmallestStep of as open as the line
//   before the move was (kGathered answers or kMovedWait at most). A few answers on a link that
//   jitters leave it open by tens of milliseconds, and the middle of that is where every later
//   passing would stay.
// - A better line is never taken in one step: passings get what the old one gave them there,
//   moving to the new one by kGlidePerSecond for each second of the decoder's clock, so passings
//   made within a second of each other are never moved apart by more than kSlewPerSecond (a new
//   rate moves them only as the clock runs).
// The measure belongs to the clock, not to the connection it is heard on: it outlives a
// reconnect (the next connection's answers are judged against it, widened by the time since as
// any older answer is) and, written with Write and taken back with Read, a restart of the server
// on the same boot of the computer (its counter goes on).
class CClockMeasure {
 public:
  static constexpr int64_t kQuickRoundTrip = 40'000;
  static constexpr int64_t kSurelyQuickRoundTrip = 10'000;
  static constexpr uint32_t kMaxSamples = 5;
  static constexpr int64_t kSampleWait = 3'000'000;
  // How much longer a first offset over an uneven link waits while its answers still narrow it
  // (a queue ahead of them draining), and by how much within kNarrowedWithin they do.
  static constexpr int64_t kNarrowingWait = 5'000'000;
  static constexpr int64_t kNarrowedWithin = 1'000'000;
  static constexpr size_t kFewestToJudge = 3;
  static constexpr int64_t kWideBand = 150'000;
  static constexpr int64_t kMovedWait = 10'000'000;
  static constexpr size_t kRoundTrips = 8;
  // Answers an offset that no quick answer gave is narrowed by, one after the other, before the
  // periodic synchronisation alone goes on with it.
  static constexpr uint32_t kNarrowingAnswers = 64;
  // What passings made within a second of each other may be moved apart by: a decoder's own
  // better line (kOwnSlewPerSecond) and the time scale's own motion (kScaleSlewPerSecond) share
  // it, so that both gliding at once, in opposite directions, stay within it.
  static constexpr int64_t kSlewPerSecond = 1'000;
  // What a glide takes a second of the clock that counts it. Passings move by more than the glide
  // alone: a clock kMaxDrift fast counts a second 1 us early, and refits of its rate while it
  // glides tilt its line by some ppm (kRateSpread). Under kSlewPerSecond by room for both.
  static constexpr int64_t kGlidePerSecond = 960;
  static constexpr int64_t kScaleSlewPerSecond = 100;
  // What the scale takes in at once-taken measures of a time base alone on it glides at while
  // another decoder's own better line moves its passings too: the two share the millisecond.
  static constexpr int64_t kSharedSlewPerSecond = kGlidePerSecond / 2;
  // What is left at nAt of nError, taken in nPerSecond (at most kGlidePerSecond) a second from
  // nFrom up to nUntil and kGlidePerSecond a second from there on.
  static int64_t GlideLeft(int64_t nError, int64_t nFrom, int64_t nAt, int64_t nPerSecond,
                           int64_t nUntil = INT64_MAX);
  // Longer round trips measure nothing (a reply window's worth).
  static constexpr int64_t kLongestRoundTrip = 10'000'000;
  // An offset beyond this (tens of thousands of years) is no clock's: the arithmetic on offsets
  // stays far from overflowing.
  static constexpr int64_t kLargestOffset = int64_t{1} << 60;
  // A clock's rate against the computer's: one further off (86 s a day) is broken. Most run
  // within kRateSpread of it.
  static constexpr double kMaxDrift = 1e-3;
  static constexpr double kRateSpread = 3e-5;
  static_assert(static_cast<double>(kGlidePerSecond) * (1 + kMaxDrift) + kRateSpread * 1e6 <= kSlewPerSecond,
                "a glide leaves room for a clock's rate and its refits");
  // Middles that tell how far they lie off a line by their residues: fewer may lie on one by
  // chance.
  static constexpr double kResidueAnswers = 5;
  // Answers whose bounds on one side lie this many times closer together than on the other show
  // a link whose one way never waits (once there are this many of them).
  static constexpr double kSidedRatio = 20;
  static constexpr size_t kSidedAnswers = 4;
  // What one way of a link takes at least that is taken for the steady way's own delay; a way
  // whose answers one after the other differ by more is no steady one (a wireless hop or a
  // loaded computer jitters a way that never waits by a few milliseconds).
  static constexpr int64_t kSteadyWay = 10'000;
  static constexpr int64_t kSteadyStep = 5'000;
  // Round trips alike the quickest: at most twice it and this much.
  static constexpr int64_t kAlikeRoundTrip = 2'000;
  // The quickest answers whose round trips tell how well the quickest one's middle is known.
  static constexpr size_t kQuickFew = 5;
  // Answers over this long (this many at least) tell the rate by their bounds on either side.
  static constexpr size_t kEnvelopeAnswers = 6;
  static constexpr int64_t kEnvelopeSpan = 60'000'000;
  // A rate its own answers tell this many standard deviations (its own and the prior's) off what
  // the other clocks run at is taken as they tell it: the prior is what most clocks do, not this
  // one.
  static constexpr double kPriorApart = 2;
  // How much more an answer leaves open for each microsecond of its age.
  static constexpr double kWander = 1e-6;
  // A later answer beyond what the line leaves open by less than this shows its rate wandered;
  // by more, the clock moved.
  static constexpr int64_t kSmallestStep = 5'000;
  // The answers kept since the clock last moved: on a link that jitters by a hundred
  // milliseconds, a few minutes' quickest answers of either way are seldom the same ones.
  static constexpr size_t kHistory = 64;
  // Answers gathered for an offset at most before it is taken (see the class comment).
  static constexpr size_t kGathered = 32;
  static constexpr size_t kEarlierLines = 4;
  // A clock proved further off than kMaxDrift is measured within this, once its answers over
  // kBrokenSpan show it; further off still, it is no clock at all.
  static constexpr double kBrokenDrift = 1e-2;
  static constexpr int64_t kBrokenSpan = 20'000'000;
  // Counter of a line that has held since before anything was measured.
  static constexpr int64_t kAlways = INT64_MIN;
  // The rate is kept when the clock moved only when answers this many, over this long, told it.
  static constexpr size_t kRateAnswers = 4;
  static constexpr int64_t kRateSpan = 240'000'000;

  // One time answer: the request's counter less the decoder's reading (the least q can be), the
  // round trip on the counter, and the reading.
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
  // Whether the link's last answers came back further apart than kJitteryRoundTrips: a later
  // answer may well be quicker on one way than those the line rests on.
  bool IsJittery() const;
  static constexpr int64_t kJitteryRoundTrips = 20'000;

  // --- the clock ----------------------------------------------------------------------------
  bool HasOffset() const { return m_bHasOffset; }
  const SClockModel& GetModel() const { return m_model; }
  // q at that reading, as passings get it (0 without an offset): of a reading before the line
  // last changed, what the line then gave it.
  int64_t At(int64_t nReading) const;
  // A passing of that reading was taken: the decoder's clock has come that far, when the line
  // lands it no later than nNow (the counter now; kNoTime: not known) allows.
  void NoteReading(int64_t nReading, int64_t nNow = kNoTime);
  int64_t GetLatestReading() const { return m_nLatest; }
  // The rate a decoder measured anew most likely runs at (what the computer's clock costs every
  // decoder alike: the other decoders' rates), until its own answers tell.
  void SetRatePrior(double dRate);
  // The same from the other decoders' rates told by their own answers: their median.
  void SetRatePrior(std::vector<double> otherRates);
  // Whether its own answers told its rate well (against kRateSpread).
  bool IsRateKnown() const { return m_bHasOffset && !m_bCopied && m_dRateError < kRateSpread / 2; }
  double GetRate() const { return m_model.dRate; }
  // An answer for a decoder without an offset. True when it has its offset now.
  bool AddSample(const SAnswer& answer, int64_t nNow);
  uint32_t GetSampleCount() const { return static_cast<uint32_t>(m_samples.size()); }
  // Answers are gathered and the wait for a quicker one is over: they give the offset. True
  // when they did.
  bool TakeSamplesIfDue(int64_t nNow);
  // The round trip of the quickest answer the offset rests on.
  int64_t GetRoundTrip() const { return m_nRoundTrip; }
  // Half of what the answers leave open of the offset now, and of the rate.
  int64_t GetBand() const { return m_nBand; }
  double GetRateSpread() const { return m_dRateSpread; }
  // Half of what the line leaves open of q at that reading: the band, widened by what the rate
  // leaves open over the distance from the latest answer.
  int64_t OpenAt(int64_t nReading) const;
  // Whether its answers proved it broken (see kBrokenDrift).
  bool IsBroken() const { return m_dMaxDrift > kMaxDrift; }

  // --- passings ----------------------------------------------------------------------------
  // The line a passing of that reading is put by: the current one, or, when it lands the reading
  // where no passing can have been made (later than nNow, the counter now; kNoTime: not known,
  // or before the clock last moved), the latest earlier line that lands it within the span that
  // line held over. Null without an offset; pbCurrent says whether it is the current line.
  const SClockModel* LineFor(int64_t nReading, int64_t nNow, bool* pbCurrent = nullptr) const;
  // A live passing of that reading came in at counter nArrival (kNoTime: not known): whether the
  // line puts it where its arrival says it cannot have been made: later than its arrival by more
  // than the line leaves open (no link delivers before it is sent), or earlier by more than the
  // link's usual round trip and the tolerance (a link that holds passings up that long would
  // have held its answers too).
  bool DisagreesWithArrival(int64_t nReading, int64_t nArrival, int64_t nTolerance) const;
  size_t GetEarlierLineCount() const { return m_earlier.size(); }
  // A prompt answer for a decoder with an offset (see the class comment).
  struct SFollowed {
    bool bMoved = false;      // the clock moved: nothing taken; Restart, then AddSample
    int64_t nMoved = 0;       // by about this much (its clock ahead: positive)
    bool bChanged = false;    // the line changed
    int64_t nTakenIn = 0;     // what passings are still to take in of the change, there
    int64_t nAtOnce = 0;      // what was taken at once, there
    bool bBroken = false;     // its answers proved it broken just now (see kBrokenDrift)
  };
  // At once: nothing else is measured on this line (a time base alone on its scale), so a better
  // measure need not be taken in gradually.
  SFollowed Follow(const SAnswer& answer, bool bAtOnce = false);
  // A better line just taken starts moving passings at nReading, what they get there as they got
  // it before: none was put by it yet.
  void StartGlideAt(int64_t nReading) {
    if (m_bHasOffset && m_model.nError != 0 && nReading > m_model.nErrorFrom) m_model.nErrorFrom = nReading;
  }
  // What the line is still taking in goes on as SClockModel::ShareGlide says.
  bool ShareGlide(int64_t nReading, int64_t nPerSecond, int64_t nUntil);
  // The decoder is the time base from that reading on: a line it takes at once from there (alone
  // on the scale) holds for its readings since, not for those it made before.
  void StartScaleLine(int64_t nReading);
  // Whether its passings stood on another time base's scale, by its offset, before it became the
  // time base.
  bool HasEarlierScale() const { return m_nScaleFrom != kAlways; }
  // Whether passings made at that reading still carry some of the line before.
  bool IsGliding(int64_t nReading) const {
    return m_bHasOffset && GlideLeft(m_model.nError, m_model.nErrorFrom, nReading, m_model.nErrorSlew,
                                     m_model.nErrorSlewUntil) != 0;
  }
  // The clock moved, seen at counter nSeenAt: the offset is forgotten, and the rate too unless
  // answers told it well; the line it had is kept as an earlier one.
  void Restart(int64_t nSeenAt);

  // Whether the decoder is to be asked again at once to narrow an offset that no quick answer
  // gave (see kNarrowingAnswers); each call counts one.
  bool TakeNarrowingRequest();
  // The run goes on while what the answers leave open is more than round trips alike the
  // quickest would: every answer of it may be the quick one.
  bool IsNarrowing() const { return m_nNarrowingLeft > 0 && 2 * m_nBand > kAlikeRoundTrip; }
  // Forgets the offset and the answers gathered, not the link.
  void ClearOffset();
  // Forgets everything.
  void Clear();
  // A clock the decoder shares with another (a sync group): its line, as a first offset that
  // the decoder's own answers check (an own answer beyond it is a move). Only a clock that has
  // no measure of its own takes it: false, nothing taken, for one that has.
  bool CopyFrom(const CClockMeasure& other);
  bool IsCopied() const { return m_bCopied; }
  bool HasOwnMeasure() const { return m_bHasOffset && !m_bCopied; }
  // Two clocks that are to be one (a sync group's): how far this one reads ahead of the other at
  // counter nAt, in pnBy; true when that is more than what both lines leave open there allows.
  bool DisagreesWith(const CClockMeasure& other, int64_t nAt, int64_t& nBy) const;

  // --- kept across a restart ---------------------------------------------------------------
  // The measure, its answers, its earlier lines and its link's round trips (not answers still
  // being gathered, which a restart asks again).
  void Write(CZBBuffer& buffer) const;
  // False, the measure unchanged, when the stored measure does not read whole or holds what no
  // measure can (counts beyond their bounds, rates beyond kBrokenDrift, offsets beyond
  // kLargestOffset): it is outside input. bFirstLayout: as first written, without the lines kept
  // before each change.
  bool Read(CZBBuffer& buffer, bool bFirstLayout = false);

 private:
  struct SFit {
    bool bOk = false;
    int64_t nReference = 0;
    int64_t nOffset = 0;
    double dRate = 0;
    int64_t nBand = 0;
    double dRateSpread = 0;
    // How well the rate is known from the middles and what was known before (a standard
    // deviation).
    double dRateError = kRateSpread;
    // What the fit leaves open of q at that reading.
    void Bounds(int64_t nReading, int64_t& nLow, int64_t& nHigh) const;
  };
  SFit Fit(const std::vector<SAnswer>& answers) const {
    return Fit(answers, m_dPriorRate, m_dPriorSpread, m_dPriorError);
  }
  SFit Fit(const std::vector<SAnswer>& answers, double dPriorRate, double dPriorSpread, double dPriorError) const;
  // The answers (the new one among them) fit no line of a sound clock: whether they prove a
  // broken one; then it is measured as one from here.
  bool TakeBrokenRate(const std::vector<SAnswer>& answers);
  // Whether the answers lie on one line only at rates beyond kMaxDrift (within kBrokenDrift);
  // fit is that line.
  bool LieOnlyOnABrokenLine(std::vector<SAnswer> answers, SFit& fit) const;
  template <class IO>
  bool Transfer(IO& io);
  // The line that the answers kept give, taken in gradually from where passings stand.
  void TakeFit(const SFit& fit, int64_t nAt, bool bAtOnce);
  void TakeSamples();
  // After a move: the answers gathered leave the offset more open than the line before it.
  bool IsMoveUnsettled() const;
  // Before a first offset: the answers gathered bound the clock on either side unlike each
  // other by more than kSteadyStep (each way of the link waits now and then).
  bool IsLinkUneven() const;
  // Before a first offset (all: what every answer gathered leaves open): the answers that came
  // within kNarrowedWithin before nNow, and the latest, left it less open by more than
  // kSmallestStep than those before them did.
  bool IsStillNarrowing(int64_t nNow, const SFit& all) const;
  // Before a first offset: fewer slow answers came than tell whether a way of the link waits.
  bool IsOnTooFewAnswers() const;
  bool HasQuickSample() const;
  // Before a first offset: the answers leave it open by more than kWideBand either way.
  bool IsLeftWide(const SFit& all) const;
  void AddToHistory(const SAnswer& answer);

  std::vector<int64_t> m_roundTrips;  // the link's last answers, oldest first
  std::vector<SAnswer> m_samples;     // gathered for an offset
  std::vector<int64_t> m_sampleAt;    // monotonic, when each of them came
  int64_t m_nFirstSampleAt = 0;       // monotonic
  std::vector<SAnswer> m_history;     // since the clock last moved, by reading

  bool m_bHasOffset = false;
  bool m_bCopied = false;
  SClockModel m_model;
  int64_t m_nBand = 0;
  double m_dRateSpread = kMaxDrift;
  // What the answers before the last move told of the rate: about it, and within what at most.
  double m_dPriorRate = 0;
  double m_dPriorError = kRateSpread;
  double m_dPriorSpread = kMaxDrift;
  double m_dRateError = kRateSpread;
  int64_t m_nRoundTrip = 0;
  int64_t m_nLatest = 0;
  uint32_t m_nNarrowingLeft = 0;
  // What the line before the last move left open, while its new offset is gathered; else -1.
  int64_t m_nMovedBand = -1;
  // The counter from which the current line holds (kAlways: from before anything was measured).
  int64_t m_nLineFrom = kAlways;
  // Lines of the clock before its last moves, oldest first, each with the counters it held over.
  struct SEarlierLine {
    SClockModel model;
    int64_t nFrom = kAlways;
    int64_t nTo = 0;
    int64_t nBand = 0;
  };
  std::vector<SEarlierLine> m_earlier;
  // The line as it stood before each later change of it (a better line, a glide shared anew), up
  // to the reading it changed at, oldest first: a passing fetched from the decoder's memory gets
  // what it would have got live, not the glide as it stands when it comes; after a restart of the
  // server too (written with the measure).
  struct SEarlierGlide {
    int64_t nTo = 0;
    SClockModel model;
  };
  std::vector<SEarlierGlide> m_glides;
  static constexpr size_t kEarlierGlides = 64;
  // Where the decoder became the time base (StartScaleLine); kAlways: before anything kept.
  int64_t m_nScaleFrom = kAlways;
  // The line changes at that reading: what it gave before (was) stays for the readings before.
  void KeepGlideUntil(int64_t nReading, const SClockModel& was);
  // How far off a rate its answers may show: kMaxDrift, kBrokenDrift once proved broken.
  double m_dMaxDrift = kMaxDrift;
  // The latest prompt answers taken, whatever became of the line since (a move, a rate that
  // wandered): what proves a broken clock, whose answers keep leaving a sound clock's line.
  std::vector<SAnswer> m_recent;
  static constexpr size_t kRecentAnswers = 6;
  void KeepRecent(const SAnswer& answer);
  // The recent answers that answers (by reading) lack, put in among them in reading order.
  void AddRecent(std::vector<SAnswer>& answers) const;
};
