// The time base: which decoder the program clock follows, the decoders' time answers, the
// sync resets and the computer clock check.
#include <algorithm>
#include <cstdlib>

#include "decoders/DecoderChannel.h"
#include "decoders/state/DecPassing.h"
#include "decoders/state/DecoderClock.h"
#include "decoders/state/DecoderHost.h"
#include "decoders/state/DecoderList.h"
#include "decoders/state/StateText.h"
#include "foundation/ZBBuffer.h"
#include "kernel/Message.h"

namespace {

// Sums and differences of decoder times wrap instead of overflowing: a decoder's values are
// outside input.
int64_t Add(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b)); }
int64_t Sub(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b)); }
struct STimeText {
  char sz[48];
};
STimeText TimeText(int64_t nTime) {
  STimeText text;
  FormatTime(text.sz, sizeof text.sz, nTime, true, -1, false, 0, 0);
  return text;
}

// How far a clock whose q (counter less reading) changes by dRate a microsecond of its own runs
// off the computer's, in ppm: a fast clock gains, its q falls.
double ClockPpm(double dRate) { return -dRate / (1 + dRate) * 1e6; }

}  // namespace

bool CDecoderList::IsFinishTimeline(int32_t nTimelineId) {
  return nTimelineId == kTimelineFinish || nTimelineId == kTimelineFinish2;
}

void CDecoderList::OnTime(CMessage& message) {
  SDecTimeRecord r;
  if (!ReadDecMessage(message, r)) return Drop(message, "the time record does not read whole");
  CDecoder* pDecoder = FindDecoder(r.nDecoderId);
  if (!pDecoder || !pDecoder->IsConnected()) return;
  if (!AcceptRecord(*pDecoder, r.nPort, message.m_nId)) return;
  if (pDecoder->GetType() == 34) {
    CMessage out(MSG_DEC_DECODER_TIME, 0, 0, 0);
    out.WriteUInt(m_host.GetClock().GetTickCount());
    out.WriteInt64(r.nUtcTime);
    SendToClients(out);
  }
  const int64_t nRequestId = r.nRequestId == kSyncMarkerRequestId ? m_nNetworkSyncTime : r.nRequestId;
  // An answer to no request of ours, a stale one or one already handled moves nothing.
  const CDecoder::STimeRequest* pRequest = nRequestId == kNoTime ? nullptr : pDecoder->FindTimeRequest(nRequestId);
  if (!pRequest || nRequestId == pDecoder->GetLastHandledRequestId()) return;
  const CDecoder::STimeRequest request = *pRequest;
  pDecoder->TakeTimeRequest(nRequestId);
  pDecoder->NoteAnswered(request.nNumber);
  OnProbeAnswer(*pDecoder, nRequestId);
  if (pDecoder->SetSyncNumber(static_cast<int32_t>(r.nSyncNumber))) pDecoder->SendRecord(MSG_DEC_DECODER_MODIFIED);

  const bool bUtc = r.nUtcTime != 0;
  const int64_t nUtcOffset = static_cast<int64_t>(m_nUtcOffset) * kOneSecond;
  const bool bTimeBase = pDecoder == m_pTimeBase;
  if (bUtc) {
    if (bTimeBase && !pDecoder->IsUtc()) {
      ResetSync("Timebase decoder switched to UTC");
      pDecoder->SetUtc(true);
      HoldTimeScale();
      return ReleaseReady();
    }
  } else if (pDecoder->IsUtc()) {
    // A UTC flag that came with its sync group's values is no answer of this decoder's own.
    if (pDecoder->GetClock().IsCopied()) {
      pDecoder->SetUtc(false);
    } else {
      pDecoder->SetUtc(false);
      return ResetSync("Invalid sync record received");
    }
  }
  // The round trip on the monotonic clock, from when the request went out to when the answer
  // came in, whichever protocol object sent the request. An answer later than the link's usual
  // round trip by more than the jump tolerance was held up on its way (the link stalled, or a
  // cable was out): it does not say when the decoder read its clock closely, so it narrows no
  // line and ends no wait; what waits for a measure is asked again. It still bounds the clock
  // within its round trip: a clock known to have moved is measured by it, and a line it leaves
  // far behind is one the clock left.
  int64_t nRoundTrip = r.nLag;
  if (nRoundTrip == kNoTime)
    nRoundTrip = Sub(r.nReceivedAt != kNoTime ? r.nReceivedAt : m_host.GetMonotonicMicros(), request.nSentAt);
  nRoundTrip = std::clamp<int64_t>(nRoundTrip, 0, CClockMeasure::kLongestRoundTrip);
  const bool bLate = nRoundTrip >= CClockMeasure::kLongestRoundTrip ||
                     pDecoder->GetClock().IsLate(nRoundTrip, m_nJumpTolerance);
  pDecoder->NoteRoundTrip(nRoundTrip);
  CClockMeasure::SAnswer answer{Sub(request.nCounter, r.nRtcTime), nRoundTrip, r.nRtcTime};
  // A clock known to have moved has no line that a prompt answer could be waited for by: a slow
  // one bounds it all the same, within its round trip.
  if (bLate && (!pDecoder->IsClockRestarted() || nRoundTrip >= CClockMeasure::kLongestRoundTrip)) {
    if (pDecoder->TakeLateTold())
      Log("clocksync",
          StateText("Time answer of %s came %0.3f sec after its request: its clock is not measured by it",
                    pDecoder->GetIdText().c_str(), static_cast<double>(nRoundTrip) / 1e6),
          100, pDecoder->GetId());
    if (OnLateCheckAnswer(*pDecoder, answer, nRequestId, request)) return;
    if (pDecoder->HasPort() &&
        (pDecoder->IsTimeCheckPending() || !pDecoder->HasClockOffset() || pDecoder->TakeNarrowingRequest()))
      pDecoder->RequestTime();
    return;
  }
  if (!bLate) pDecoder->ClearLateTold();
  if (!CClockMeasure::IsPlausible(answer))
    return Drop(message, "the time record puts the decoder's clock beyond any offset a clock can have");
  pDecoder->NoteMeasured();

  // Its clock: a first offset, what its answer shows of the line (drift or a better measure,
  // taken in gradually), or that the clock moved (taken anew).
  const bool bHadOffset = pDecoder->HasClockOffset();
  const bool bWasCopied = pDecoder->GetClock().IsCopied();
  bool bMoved = false, bAtOnce = false;
  if (!bHadOffset) {
    if (!MeasureClock(*pDecoder, answer)) return pDecoder->OnTimeAnswer(request.nNumber);
  } else {
    // A time base alone on its scale moves no other decoder's passings (its own stand on its
    // clock whatever its offset): a better measure is taken at once, so that a decoder that joins
    // later is not measured against one still being taken in. One whose passings stood on an
    // earlier time base's scale by its offset takes it in as any decoder does: taken at once, a
    // passing made just after it became the time base would land before that change on the
    // scale, and step by the whole measure from those beside it.
    const bool bAtOnceAlone = bTimeBase && !OthersOnScale() && !pDecoder->GetClock().HasEarlierScale();
    const CClockMeasure::SFollowed followed = pDecoder->FollowClock(answer, bAtOnceAlone);
    // Taken where the answer was read, a round trip ago: what the scale moved since is not to
    // be added to by the better line as well (ShareGlides).
    if (followed.bChanged && !followed.bMoved) {
      const int64_t nNow = CounterNow();
      int64_t nEnd = kNoTime;
      if (nNow != kNoTime && m_scale.IsFollowing() && m_scale.GlideRate(nNow, nEnd) != 0)
        pDecoder->StartClockGlideAt(nNow);
    }
    if (followed.bBroken)
      Log("clockoutofsync",
          StateText("Clock of %sdecoder %s runs %+0.0f ppm off the computer's, beyond the %0.0f ppm of a sound clock: "
                    "its crystal is broken; it is measured at its own rate%s",
                    bTimeBase ? "timebase " : "", pDecoder->GetIdText().c_str(), ClockPpm(pDecoder->GetClock().GetRate()),
                    CClockMeasure::kMaxDrift * 1e6,
                    bTimeBase ? ", and the computer clock follows it: another decoder would make a better timebase"
                              : ""),
          60, pDecoder->GetId());
    if (followed.bMoved) {
      bMoved = true;
      OnClockMoved(*pDecoder, followed.nMoved, bWasCopied, nRequestId, answer, Add(request.nCounter, nRoundTrip));
    } else {
      if (bWasCopied) pDecoder->ClearGroupDisagreementTold();
      bAtOnce = followed.nAtOnce != 0;
      if (bTimeBase && (followed.nAtOnce >= 1000 || followed.nAtOnce <= -1000))
        Log("clocksync",
            StateText("Clock offset of timebase %s measured closer by %+0.3f ms: no other decoder is on its scale, "
                      "it is taken at once, its passings move onto it %u ms a second",
                      pDecoder->GetIdText().c_str(), static_cast<double>(followed.nAtOnce) / 1e3,
                      static_cast<unsigned>(CClockMeasure::kSlewPerSecond / 1000)),
            100, pDecoder->GetId());
      if (bTimeBase && (followed.nTakenIn >= 1000 || followed.nTakenIn <= -1000))
        Log("clocksync",
            StateText("Clock offset of timebase %s measured closer: its passings follow it by "
                      "%+0.3f ms, %u ms a second",
                      pDecoder->GetIdText().c_str(), static_cast<double>(followed.nTakenIn) / 1e3,
                      static_cast<unsigned>(CClockMeasure::kSlewPerSecond / 1000)),
            100, pDecoder->GetId());
    }
  }
  if (bTimeBase && bHadOffset) m_bTimeBaseJumped = bMoved;
  const int64_t nAnswered = Add(request.nCounter, nRoundTrip);
  if (bTimeBase && pDecoder->HasClockOffset()) {
    FollowTimeBase(!bHadOffset || bMoved, bAtOnce);
    // What the scale took at once the program clock still takes in a millisecond a second: it
    // is no motion of the scale's own to follow as it comes.
    if (bAtOnce) m_scale.SteerFrom(CounterNow());
    const bool bUtcScale = bUtc && IsUtcMode();
    // In UTC mode the time base's UTC time is the scale; else the program clock follows its
    // clock where it stands, unless a UTC time base set it and the run does not go by the clock.
    // The program clock is set onto a scale first set from a UTC time at once: consoles and
    // linked servers are told the time the passings have, not one that reaches it in minutes.
    bool bStepNow = false;
    if (bUtcScale) {
      bStepNow = !m_bUtcSynchronised;
      m_scale.SetConstant(Sub(Add(r.nUtcTime, nUtcOffset), r.nRtcTime));
      m_bUtcSynchronised = true;
    }
    if (bUtcScale || !m_bUtcSynchronised || m_nRunFlag) {
      const int64_t nDelta = Sub(m_scale.Target(nAnswered), ClockScale());
      ReportComputerClock(pDecoder->GetClockOffset(), nDelta, nRequestId, r.nRtcTime, r.nUtcTime, r.nTimeFlags,
                          nRoundTrip);
      if (!bUtcScale) m_bUtcSynchronised = false;
    }
    SteerProgramClock(false, bStepNow);
    m_bClocksChanged = true;
  }
  pDecoder->SetSyncTimes(nRequestId, r.nRtcTime, r.nUtcTime, bUtc);
  if (pDecoder->HasClockOffset()) m_bClocksChanged = true;
  CopyToSyncGroup(*pDecoder);
  ShareGlides();
  // An offset that no quick answer gave is narrowed by a run of answers at once, not one a
  // synchronisation.
  if (!bMoved && pDecoder->HasPort() && pDecoder->HasClockOffset() && pDecoder->TakeNarrowingRequest())
    pDecoder->RequestTime();
  pDecoder->OnTimeAnswer(request.nNumber);
  if (pDecoder->HasClockOffset() || pDecoder->IsUtc()) HoldTimeScale();
  ReleaseReady();
}

void CDecoderList::ShareGlides() {
  const int64_t nCounter = CounterNow();
  if (nCounter == kNoTime) return;
  bool bOwn = false;
  for (const CDecoder* p : m_order) bOwn = bOwn || p->IsClockGliding(nCounter);
  bool bChanged = bOwn && m_scale.SlowGlide(nCounter);
  int64_t nEnd = kNoTime;
  const int64_t nScale = m_scale.IsFollowing() ? m_scale.GlideRate(nCounter, nEnd) : 0;
  bool bTimeBase = false;
  for (CDecoder* p : m_order) {
    if (!p->ShareClockGlide(nCounter, CClockMeasure::kGlidePerSecond - nScale, nEnd)) continue;
    bChanged = true;
    bTimeBase = bTimeBase || p == m_pTimeBase;
  }
  // The scale carries the time base's line as its passings get it.
  if (bTimeBase) FollowTimeBase(false);
  if (bChanged) m_bClocksChanged = true;
}

void CDecoderList::FollowTimeBase(bool bMoved, bool bAtOnce) {
  if (!m_pTimeBase || !m_pTimeBase->HasClockOffset()) return;
  const CClockMeasure& clock = m_pTimeBase->GetClock();
  int64_t nCounter = CounterNow();
  if (nCounter == kNoTime) nCounter = Add(clock.GetLatestReading(), clock.At(clock.GetLatestReading()));
  m_scale.Follow(m_pTimeBase->GetId(), clock.GetModel(), nCounter, bMoved, bAtOnce);
}

void CDecoderList::SteerProgramClock(bool bTick, bool bAtOnce) {
  bool bStep = false;
  const int64_t nStep = m_scale.Steer(CounterNow(), ClockScale(), bTick, m_nJumpTolerance, bAtOnce, bStep);
  if (nStep == 0) return;
  CDecoderClock& clock = m_host.GetClock();
  // The shift stays: a zone change is no step of the decoders' clocks.
  clock.SetClockOffset(Add(clock.GetClockOffset(), nStep), clock.GetClockShift());
  if (bStep)
    Log("clocksync",
        StateText("Computer clock set %+0.3f sec onto the timebase's scale", static_cast<double>(nStep) / 1e6), 100,
        m_scale.GetSource());
}

bool CDecoderList::OthersOnScale() const {
  // A decoder that is away stores nothing meanwhile; what it resends when it is back is put by
  // the scale as it is then.
  for (const CDecoder* p : m_order)
    if (p != m_pTimeBase && p->IsConnected() && (p->HasClockOffset() || p->IsUtc())) return true;
  return false;
}

int64_t CDecoderList::CounterNow() {
  const int64_t nNow = m_host.GetClock().GetNow();
  return nNow == kNoTime ? kNoTime : Sub(nNow, ClockScale());
}

bool CDecoderList::CheckArrival(CDecoder& decoder, const SDecPassRecord& r) {
  // A passing from the decoder's memory comes late by design. A decoder on UTC keeps its
  // clock there, while the program clock follows the time base: its offset is no measure. A
  // check that got no prompt answer is no reason to let the next such passing go by the line.
  if ((r.nFlags & CDecPassing::kFlagResent) || decoder.IsUtc() || !decoder.HasClockOffset() ||
      decoder.IsTimeCheckPending())
    return false;
  // Timed where it cannot have been made, the clock moved since the offset was taken, or the
  // passing was held up on its way longer than the link holds anything: its time answer tells.
  if (!decoder.GetClock().DisagreesWithArrival(r.nRtcTime, CounterNow(), m_nJumpTolerance)) return false;
  decoder.StartTimeCheck();
  return true;
}

void CDecoderList::TickTimeChecks() {
  bool bEnded = false;
  for (CDecoder* p : m_order) {
    // No quicker answer came in time: the passings wait no longer.
    if (p->TakeClockSampleIfDue()) {
      LogSlowOffset(*p);
      if (p == m_pTimeBase) FollowTimeBase(true);
      bEnded = true;
    }
    AskAgain(*p);
    AskForRate(*p);
    if (!p->TickTimeCheck()) continue;
    bEnded = true;
    Log("clocksync",
        StateText("No answer of %s to its time request within %u s: its passings go on with its clock offset",
                  p->GetIdText().c_str(), CDecoder::kTimeCheckTicks),
        60, p->GetId());
  }
  if (bEnded) ReleaseReady();
}

bool CDecoderList::IsProbed(const CDecoder& decoder) const {
  const auto claim = m_claims.find(decoder.GetId());
  return claim != m_claims.end() && claim->second.nProbeSent != kNoTime;
}

void CDecoderList::AskAgain(CDecoder& decoder) {
  // A connection probed for a newcomer has its own bound: it is asked once.
  if (!decoder.IsConnected() || !decoder.HasPort() || IsProbed(decoder)) return;
  if (decoder.GetLastAskedNumber() <= decoder.GetLastAnsweredNumber() || decoder.GetLastAskedAt() == kNoTime) return;
  const uint32_t nInARow = decoder.GetUnansweredInARow();
  const bool bWaiting =
      !decoder.HasClockOffset() || decoder.IsTimeCheckPending() || decoder.GetClock().IsNarrowing();
  if (!bWaiting && nInARow >= kAskAgainPeriodic) return;
  int64_t nBound = std::max(kAskAgainAfter, decoder.GetLinkLag() + m_nJumpTolerance);
  // A clock known to have moved is asked at the steady pace: its passings wait for any answer.
  for (uint32_t i = kAskAgainSteady; i < nInARow && nBound < kAskAgainLongest && !decoder.IsClockRestarted(); ++i)
    nBound *= 2;
  nBound = std::min(nBound, std::max(kAskAgainLongest, decoder.GetLinkLag() + m_nJumpTolerance));
  const int64_t nNow = m_host.GetMonotonicMicros();
  if (nNow - decoder.GetLastAskedAt() < nBound) return;
  if (nInARow == 0)
    Log("clocksync",
        StateText("No answer of %s to its time request within %0.2f s: it is asked again", decoder.GetIdText().c_str(),
                  static_cast<double>(nBound) / 1e6),
        100, decoder.GetId());
  decoder.NoteAskedAgain(nNow);
  decoder.RequestTime();
}

void CDecoderList::AskForRate(CDecoder& decoder) {
  if (!decoder.IsConnected() || !decoder.HasPort() || !decoder.HasOwnClock() || IsProbed(decoder)) return;
  const CClockMeasure& clock = decoder.GetClock();
  // A link that jitters is asked on after that: its line rests on the few answers whose one way
  // came quickly, and a rate told within kRateSpread / 2 still moves a line drawn from them by a
  // millisecond a minute.
  if ((clock.IsRateKnown() && !clock.IsJittery()) || clock.IsNarrowing()) return;
  // Not while a request waits for its answer.
  if (decoder.GetLastAskedNumber() > decoder.GetLastAnsweredNumber() || decoder.GetLastAnsweredAt() == kNoTime) return;
  const int64_t nAfter = decoder.GetRateRequests() < kRateRequests ? kRateRequestAfter : kRateRequestLater;
  if (m_host.GetMonotonicMicros() - decoder.GetLastAnsweredAt() < nAfter) return;
  decoder.NoteRateRequest();
  decoder.RequestTime();
}

bool CDecoderList::OnLateCheckAnswer(CDecoder& decoder, const CClockMeasure::SAnswer& answer, int64_t nRequestId,
                                     const CDecoder::STimeRequest& request) {
  if (!decoder.IsTimeCheckPending() || !decoder.HasOwnClock() || decoder.IsUtc() ||
      !CClockMeasure::IsPlausible(answer))
    return false;
  // The decoder read its clock between the request and the answer: a line that lands that
  // reading beyond, by more than it leaves open and the tolerance, is one the clock left.
  const CClockMeasure& clock = decoder.GetClock();
  const int64_t nLine = clock.At(answer.nReading);
  const int64_t nOpen = clock.OpenAt(answer.nReading) + m_nJumpTolerance;
  if (nLine >= Sub(answer.nLow, nOpen) && nLine <= Add(answer.High(), nOpen)) return false;
  OnClockMoved(decoder, Sub(nLine, answer.Middle()), false, nRequestId, answer, Add(request.nCounter, answer.nRoundTrip));
  decoder.NoteMeasured();
  decoder.OnTimeAnswer(request.nNumber);
  ReleaseReady();
  return true;
}

bool CDecoderList::MeasureClock(CDecoder& decoder, const CClockMeasure::SAnswer& answer) {
  const bool bFirst = decoder.GetClock().GetSampleCount() == 0;
  // Until its own answers tell its rate, a decoder most likely runs as the others do against the
  // computer's clock (which is what moves them all alike).
  if (bFirst) {
    std::vector<double> rates;
    for (const CDecoder* p : m_order)
      if (p != &decoder && p->IsConnected() && p->GetClock().IsRateKnown()) rates.push_back(p->GetClock().GetRate());
    decoder.SetClockRatePrior(std::move(rates));
  }
  if (decoder.AddClockSample(answer)) {
    if (!bFirst || answer.nRoundTrip > CClockMeasure::kQuickRoundTrip) LogSlowOffset(decoder);
    return true;
  }
  if (bFirst)
    Log("clocksync",
        StateText("Time answer of %s came back after %0.3f sec: its clock offset waits for a quicker answer",
                  decoder.GetIdText().c_str(), static_cast<double>(answer.nRoundTrip) / 1e6),
        100, decoder.GetId());
  // Asked again at once: the next answer is likely quicker than one held up as the link came up.
  decoder.RequestTime();
  return false;
}

void CDecoderList::LogSlowOffset(const CDecoder& decoder) {
  Log("clocksync",
      StateText("Clock offset of %s taken from a time answer back after %0.3f sec",
                decoder.GetIdText().c_str(), static_cast<double>(decoder.GetClock().GetRoundTrip()) / 1e6),
      100, decoder.GetId());
}

void CDecoderList::OnClockMoved(CDecoder& decoder, int64_t nMoved, bool bGroup, int64_t nComputerTime,
                                const CClockMeasure::SAnswer& answer, int64_t nSeenAt) {
  const bool bTimeBase = &decoder == m_pTimeBase;
  if (bGroup) {
    if (decoder.TakeGroupDisagreementTold())
      Log("clockoutofsync",
          StateText("Clock of decoder %s is %+0.3f sec from its sync group %d's: it is measured on its own",
                    decoder.GetIdText().c_str(), static_cast<double>(nMoved) / 1e6, decoder.GetSyncNumber()),
          60, decoder.GetId());
  } else {
    // Moving the program clock by it would move it under every other decoder: the decoder's
    // own offset is taken anew instead, and with the time base's the others are checked against
    // the unmoved clock at once. A step below the jump tolerance is a step all the same (a GPS
    // lock, an operator): its passings would keep it for the rest of the race.
    const bool bJump = nMoved > m_nJumpTolerance || nMoved < -m_nJumpTolerance;
    // On a UTC scale the time base's UTC time is the scale, and the computer clock goes where its
    // answers put it; on any other the scale goes on from where it stands.
    std::string strClock;
    if (bTimeBase && decoder.IsUtc() && IsUtcMode())
      strClock = StateText(", the computer clock follows its UTC time as the offset is taken (in one step beyond "
                           "%0.3f sec, else %u ms a second) and the decoders are synchronised again",
                           static_cast<double>(m_nJumpTolerance) / 1e6,
                           static_cast<unsigned>(CClockMeasure::kSlewPerSecond / 1000));
    else if (bTimeBase)
      strClock = ", the computer clock stays and the decoders are synchronised again";
    Log("clockoutofsync",
        StateText("Clock of %sdecoder %s %s %+0.3f sec [RTCTime: %s, ComputerTime: %s]: its clock offset is taken "
                  "anew%s",
                  bTimeBase ? "timebase " : "", decoder.GetIdText().c_str(), bJump ? "jumped" : "moved",
                  static_cast<double>(nMoved) / 1e6, TimeText(answer.nReading).sz, TimeText(nComputerTime).sz,
                  strClock.c_str()),
        60, decoder.GetId());
  }
  // From this answer as a first one: a quick one gives the offset at once, else the decoder is
  // asked again and its passings wait for what the next answers leave open.
  decoder.RestartClockOffset(nSeenAt);
  MeasureClock(decoder, answer);
  // A clock that jumps at every answer (one that stands still) gets no sync after each.
  if (bTimeBase && !bGroup && !m_bTimeBaseJumped) m_host.SyncNow();
}

void CDecoderList::RegisterTimeRequest(CDecoder& decoder, int64_t nRequestId, int64_t nSentAt, bool bPulse) {
  decoder.AddTimeRequest(nRequestId, ClockScale(), nSentAt, bPulse);
}

int64_t CDecoderList::ClockScale() {
  CDecoderClock& clock = m_host.GetClock();
  return Sub(clock.GetClockOffset(), clock.GetClockShift());
}

void CDecoderList::HoldTimeScale() {
  if (m_bScaleHeld) return;
  m_bScaleHeld = true;
  const int64_t nShift = m_host.GetClock().HoldClockShift();
  // UTC decoders' times come onto the same scale by the UTC offset.
  const int32_t nUtcOffset = static_cast<int32_t>(-(nShift / kOneSecond));
  if (nUtcOffset == m_nUtcOffset) return;
  m_nUtcOffset = nUtcOffset;
  BroadcastTimeBase();
}

void CDecoderList::WatchTimeZone() {
  const int64_t nZone = m_host.GetClock().GetTimeZoneShift();
  const int64_t nWas = m_nZoneShift;
  m_nZoneShift = nZone;
  if (nWas == kNoTime || nZone == nWas || !m_bScaleHeld) return;
  Log("timezonechange",
      StateText("The computer's time zone moved by %+lld min; the computer clock keeps its time, so that passing "
                "times stay on one scale",
                static_cast<long long>((nWas - nZone) / 60 / kOneSecond)),
      60);
}

void CDecoderList::CopyToSyncGroup(CDecoder& decoder) {
  const int32_t nSync = decoder.GetSyncNumber();
  if (nSync == 0 || nSync == -1 || !decoder.HasOwnClock()) return;
  const auto inGroup = [&](const CDecoder* p) {
    return p->IsConnected() && p->GetSyncNumber() == nSync && p->HasOwnClock();
  };
  // The group's clock is the time base's when it is in the group, else its first member's; the
  // decoder that answered may be that one itself, and then it is the one the others are judged
  // by, not one that disagrees with them.
  const bool bTimeBaseInGroup = m_pTimeBase && inGroup(m_pTimeBase);
  const CDecoder* pGroup = bTimeBaseInGroup ? m_pTimeBase : nullptr;
  for (const CDecoder* p : m_order)
    if (!pGroup && inGroup(p)) pGroup = p;
  // A member measured by its own answers keeps its own measure (the time base never takes
  // another's); one whose clock is not where the group's is is said so, once.
  int64_t nBy = 0;
  const int64_t nAt = CounterNow();
  if (!pGroup || pGroup == &decoder || nAt == kNoTime ||
      !decoder.GetClock().DisagreesWith(pGroup->GetClock(), nAt, nBy)) {
    decoder.ClearGroupDisagreementTold();
  } else if (decoder.TakeGroupDisagreementTold()) {
    Log("clockoutofsync",
        StateText("Clock of decoder %s is %+0.3f sec from its sync group %d's: it is measured on its own",
                  decoder.GetIdText().c_str(), static_cast<double>(nBy) / 1e6, nSync),
        60, decoder.GetId());
  }
  // A group the time base is in shares the time base's clock, not whichever member answered.
  if (bTimeBaseInGroup && m_pTimeBase != &decoder) return;
  for (CDecoder* p : m_order)
    if (p != &decoder && p != m_pTimeBase && p->IsConnected() && p->GetSyncNumber() == nSync && !p->HasOwnClock())
      p->CopyTimeBase(decoder);
}

void CDecoderList::ReportComputerClock(int64_t nClockOffset, int64_t nDelta, int64_t nComputerTime, int64_t nRtcTime,
                                       int64_t nUtcTime, uint16_t nFlags, int64_t nLag) {
  if (nDelta > kClockStepWarning || nDelta < -kClockStepWarning)
    Log("clockoutofsync",
        StateText("Computer clock out of sync: %0.3f sec [ComputerTime: %s, RTCTime: %s, UTCTime: %s, Flags: %x, "
                  "NetworkLag: %0.3f ms]",
                  static_cast<double>(nDelta) / 1e6, TimeText(nComputerTime).sz, TimeText(nRtcTime).sz,
                  TimeText(nUtcTime).sz, static_cast<unsigned>(nFlags), static_cast<double>(nLag) / 1e3),
        60, m_pTimeBase ? m_pTimeBase->GetId() : 0);
  Log("clocksync",
      StateText("Determine computer clock offset: RTCTime:=%s, RTCOffset=%s, Delta=%0.3lf ms, Network Lag=%0.3lf ms",
                TimeText(nRtcTime).sz, TimeText(nClockOffset).sz, static_cast<double>(nDelta) / 1e3,
                static_cast<double>(nLag) / 1e3),
      100, m_pTimeBase ? m_pTimeBase->GetId() : 0);
}

void CDecoderList::OnSyncPulse(CMessage& message) {
  SDecSyncPulse r;
  if (!ReadDecMessage(message, r)) return Drop(message, "the sync pulse has no time");
  m_nNetworkSyncTime = r.nSyncTime;
  Log("syncat", std::string("Network sync-pulse given at: ") + TimeText(r.nSyncTime).sz, 100);
  // A decoder whose clock is being checked waits for the answer to its own request.
  for (CDecoder* p : m_order)
    if (p->IsConnected() && !p->IsTimeCheckPending()) RegisterTimeRequest(*p, r.nSyncTime, r.nSentAt, true);
}

void CDecoderList::SelectTimeBase() {
  CDecoder* pAwaited = m_bAuto ? GetAwaitedTimeBase() : nullptr;
  if (m_bAuto) {
    if (!(m_pTimeBase && m_pTimeBase->IsConnected())) m_nTimeBaseId = pAwaited ? pAwaited->GetId() : 0xFFFFFFFF;
  } else if (m_pTimeBase && m_pTimeBase->IsConnected() && m_pTimeBase->GetId() == m_nTimeBaseId) {
    return;
  }
  // A time base that is still connected stays while the decoders are offered to it; only a
  // lost one (or, chosen by hand, one of another id) goes first.
  if (m_pTimeBase && !(m_bAuto && m_pTimeBase->IsConnected())) {
    Log("timebaseremove", StateText("Timebase %s removed", m_pTimeBase->GetIdText().c_str()), 100,
        m_pTimeBase->GetId());
    m_pTimeBase = nullptr;
    BroadcastTimeBase();
  }
  if (m_bAuto) {
    if (pAwaited) {
      // Whoever is back first, the scale stays the kept time base's: none is taken before it, and
      // it is offered before the others once it is back.
      if (!pAwaited->IsConnected()) return;
      m_nAwaitedTimeBase = 0xFFFFFFFF;
      SetTimeBase(pAwaited);
    }
    for (CDecoder* p : std::vector<CDecoder*>(m_order)) SetTimeBase(p);
  } else if (CDecoder* p = FindDecoder(m_nTimeBaseId)) {
    SetTimeBase(p);
  }
}

CDecoder* CDecoderList::GetAwaitedTimeBase() const {
  if (m_nAwaitedTimeBase == 0xFFFFFFFF || !m_scale.IsFollowing() || m_scale.GetSource() != m_nAwaitedTimeBase)
    return nullptr;
  return FindDecoder(m_nAwaitedTimeBase);
}

void CDecoderList::TickAwaitedTimeBase() {
  const CDecoder* pAwaited = GetAwaitedTimeBase();
  if (!pAwaited) {
    m_nAwaitedTimeBase = 0xFFFFFFFF;
    return;
  }
  if (++m_nAwaitedTicks < m_nLostAfterTicks) return;
  // Away as long as a silent time base is before it is lost: so is this one.
  Log("timebaseremove",
      StateText("Timebase %s not back within %u s of the start: the timebase is chosen among the decoders connected",
                pAwaited->GetIdText().c_str(), m_nLostAfterTicks),
      60, pAwaited->GetId());
  m_nAwaitedTimeBase = 0xFFFFFFFF;
  SelectTimeBase();
  if (!m_pTimeBase) BroadcastTimeBase();
}

void CDecoderList::SetTimeBase(CDecoder* pCandidate) {
  if (!pCandidate || !pCandidate->IsConnected() || pCandidate == m_pTimeBase) return;
  bool bReset = false;
  if (!m_pTimeBase) {
    bReset = true;
  } else if (!m_pTimeBase->IsConnected()) {
  } else if (!IsFinishTimeline(m_pTimeBase->GetTimelineId()) && IsFinishTimeline(pCandidate->GetTimelineId())) {
    bReset = true;
  } else {
    return;
  }
  if (m_pTimeBase)
    Log("timebaseremove", StateText("Timebase %s removed", m_pTimeBase->GetIdText().c_str()), 100,
        m_pTimeBase->GetId());
  m_pTimeBase = pCandidate;
  m_nTimeBaseId = pCandidate->GetId();
  Log("timebaseenable", StateText("Decoder %s is enabled as timebase", pCandidate->GetIdText().c_str()), 100,
      pCandidate->GetId());
  // Its clock sets the scale from where the scale stands: no passing steps. The decoder the scale
  // already follows (back after a restart of the server or a reconnect, its measure kept) goes on
  // with it, with what the scale still takes in: taken anew, the passings made before would lose
  // that, and those it resends from its memory would step by it against the ones stored live.
  // Its clock moved meanwhile, its first answer says so and it is taken anew then.
  const bool bSameLine = m_scale.IsFollowing() && m_scale.GetSource() == pCandidate->GetId();
  if (!bSameLine) {
    const int64_t nCounter = CounterNow();
    if (nCounter != kNoTime) pCandidate->StartScaleLine(nCounter);
  }
  FollowTimeBase(!bSameLine);
  if (bReset) ResetSync("Change of timebase");
  BroadcastTimeBase();
}

void CDecoderList::ResetSync(const std::string& strReason) {
  Log("syncreset", "Sync reset because of " + strReason, 60, m_pTimeBase ? m_pTimeBase->GetId() : 0);
  m_bTimeBaseJumped = false;
  // Every decoder is measured again, its passings going on meanwhile: what the new answers show
  // is taken in gradually, unless the decoder's own clock moved. The program clock stays.
  for (CDecoder* p : m_order) p->ResetTimeBase(true);
  m_nNetworkSyncTime = kNoTime;
  m_host.SyncNow();
  // Decoders on TCP answer only on their connections: asked there at once, their passings
  // wait one round trip for the new offset, not the UDP request's round.
  for (CDecoder* p : m_order)
    if (p->IsConnected() && m_host.IsTcpPort(p->GetPort())) p->RequestTime();
}

void CDecoderList::BroadcastTimeBase() {
  CMessage message(MSG_DEC_TIMEBASE_CONFIG, 0, 0, 0);
  message.WriteByte(m_bAuto ? 1 : 0);
  message.WriteUInt(m_nTimeBaseId);
  message.WriteInt(m_nUtcOffset);
  message.WriteString(m_strTimeZoneName);
  SendToClients(message);
}

void CDecoderList::UseComputerTimeZone() {
  CDecoderClock& clock = m_host.GetClock();
  // Once decoder times rest on the program clock, its held shift is the zone they are in.
  const int64_t nShift = m_bScaleHeld ? clock.GetClockShift() : clock.GetTimeZoneShift();
  m_nUtcOffset = static_cast<int32_t>(-(nShift / kOneSecond));
  m_strTimeZoneName = clock.GetTimeZoneName().substr(0, 128);
  m_bAuto = true;
  BroadcastTimeBase();
}

// --- the clocks, kept across a restart ---------------------------------------------------

void CDecoderList::SaveClocks(CZBBuffer& buffer) {
  const int64_t nCounter = CounterNow();
  buffer.WriteInt64(nCounter);
  m_scale.Write(buffer);
  // Where the program clock stands on the scale: a restart sets it there again.
  const bool bPlace = m_scale.IsFollowing() && nCounter != kNoTime;
  buffer.WriteByte(bPlace ? 1 : 0);
  buffer.WriteInt64(bPlace ? Sub(ClockScale(), m_scale.Target(nCounter)) : 0);
  buffer.WriteByte(m_bUtcSynchronised ? 1 : 0);
  buffer.WriteByte(m_bScaleHeld ? 1 : 0);
  uint32_t nCount = 0;
  for (const CDecoder* p : m_order) nCount += p->GetClock().HasOffset() ? 1 : 0;
  nCount = std::min(nCount, kMaxStoredClocks);
  buffer.WriteUInt(nCount);
  for (const CDecoder* p : m_order) {
    if (!p->GetClock().HasOffset() || nCount == 0) continue;
    --nCount;
    buffer.WriteUInt(p->GetId());
    p->WriteClock(buffer);
  }
  KeepWritten(nCounter);
}

void CDecoderList::KeepWritten(int64_t nCounter) {
  m_kept.bValid = nCounter != kNoTime;
  m_kept.nCounter = nCounter;
  m_kept.scale = m_scale;
  m_kept.bPlace = m_scale.IsFollowing() && nCounter != kNoTime;
  m_kept.nPlace = m_kept.bPlace ? Sub(ClockScale(), m_scale.Target(nCounter)) : 0;
  m_kept.bUtc = m_bUtcSynchronised;
  m_kept.bHeld = m_bScaleHeld;
  m_kept.clocks.clear();
  for (const CDecoder* p : m_order) {
    if (m_kept.clocks.size() >= kMaxStoredClocks) break;
    if (p->GetClock().HasOffset()) m_kept.clocks.emplace(p->GetId(), p->GetClock());
  }
}

bool CDecoderList::KeptDiverges(int64_t nCounter) {
  if (m_scale.IsFollowing() != m_kept.scale.IsFollowing() || m_scale.GetSource() != m_kept.scale.GetSource() ||
      m_bUtcSynchronised != m_kept.bUtc || m_bScaleHeld != m_kept.bHeld)
    return true;
  const auto beyond = [](int64_t a, int64_t b) {
    const int64_t n = Sub(a, b);
    return n > kKeptWithin || n < -kKeptWithin;
  };
  // Where a restart would set the program clock against where it stands.
  if (m_kept.bPlace && beyond(Add(m_kept.scale.Target(nCounter), m_kept.nPlace), ClockScale())) return true;
  size_t nWithOffset = 0;
  for (const CDecoder* p : m_order) {
    const CClockMeasure& clock = p->GetClock();
    if (!clock.HasOffset()) continue;
    if (++nWithOffset > kMaxStoredClocks) break;
    const auto it = m_kept.clocks.find(p->GetId());
    if (it == m_kept.clocks.end()) return true;
    // A passing made now, by the line and the scale as they go and as a restart would take them.
    const int64_t nReading = clock.GetModel().ReadingAt(nCounter);
    const int64_t q = clock.At(nReading), qKept = it->second.At(nReading);
    if (beyond(Add(q, m_scale.At(Add(nReading, q))), Add(qKept, m_kept.scale.At(Add(nReading, qKept))))) return true;
  }
  return std::min<size_t>(nWithOffset, kMaxStoredClocks) != m_kept.clocks.size();
}

bool CDecoderList::TakeClocksDue(bool bEnd) {
  const int64_t nCounter = CounterNow();
  if (nCounter == kNoTime) return false;
  bool bDue = false;
  if (!m_kept.bValid) {
    // Nothing written yet (or the write failed): due once there is anything a restart needs.
    bDue = m_bClocksChanged || m_scale.IsFollowing();
    for (const CDecoder* p : m_order) bDue = bDue || p->GetClock().HasOffset();
  } else {
    bDue = KeptDiverges(nCounter) ||
           (m_bClocksChanged && (bEnd || Sub(nCounter, m_kept.nCounter) >= kKeptRefresh));
  }
  if (bDue) m_bClocksChanged = false;
  return bDue;
}

bool CDecoderList::LoadClocks(CZBBuffer& buffer, std::string& strWhy, uint32_t nLayout, uint32_t nTrailing) {
  const bool bFirstLayout = nLayout == kFirstClocksLayout;
  int64_t nSaved = kNoTime, nPlaceOnScale = 0;
  CTimeScale scale(m_host.GetClock());
  uint8_t nPlace = 0;
  const bool bHead = ReadClocksHead(buffer, bFirstLayout, nSaved, scale, nPlace, nPlaceOnScale);
  const uint8_t nUtc = buffer.GetByte();
  const uint8_t nHeld = buffer.GetByte();
  const uint32_t nCount = buffer.GetUInt();
  if (buffer.IsFailed() || !bHead || nUtc > 1 || nHeld > 1 || nCount > kMaxStoredClocks) {
    strWhy = "the time base's scale does not read whole";
    return false;
  }
  const int64_t nCounter = CounterNow();
  if (nCounter == kNoTime || nSaved == kNoTime || nSaved > nCounter) {
    strWhy = "it was written after the computer's counter reads now";
    return false;
  }
  // The scale gives server times: none a clock shows lies centuries from 1970.
  constexpr int64_t kLatestTime = int64_t{1} << 53;
  const int64_t nScaleNow = scale.IsFollowing() ? Add(scale.Target(nCounter), nCounter) : 0;
  if (nScaleNow > kLatestTime || nScaleNow < -kLatestTime) {
    strWhy = StateText("its scale gives a time %0.0f years from 1970", static_cast<double>(nScaleNow) / 3.15576e13);
    return false;
  }
  std::vector<std::pair<uint32_t, CClockMeasure>> clocks;
  for (uint32_t i = 0; i < nCount; ++i) {
    const uint32_t nId = buffer.GetUInt();
    CClockMeasure clock;
    if (buffer.IsFailed() || !clock.Read(buffer, bFirstLayout)) {
      strWhy = StateText("the clock of decoder %u does not read whole", i + 1);
      return false;
    }
    clocks.emplace_back(nId, std::move(clock));
  }
  if (buffer.GetRemaining() != nTrailing) {
    strWhy = StateText("the clocks do not end where the file does (%u bytes left)", buffer.GetRemaining());
    return false;
  }
  // A scale that follows a clock is always written with the program clock's place on it: without
  // one, the program clock would stand wherever it happens to be against the scale.
  if (scale.IsFollowing() && nPlace != 1) {
    strWhy = "its scale follows a clock but does not say where the computer clock stands on it";
    return false;
  }
  if (nPlace == 1 && IsPlaceBeyondSteering(nPlaceOnScale, strWhy)) return false;
  size_t nTaken = 0;
  for (auto& [nId, clock] : clocks) {
    CDecoder* p = FindDecoder(nId);
    if (!p) continue;
    p->TakeClock(clock);
    ++nTaken;
  }
  m_scale = scale;
  // The decoder it follows is the time base again when it is back (SelectTimeBase).
  m_nAwaitedTicks = 0;
  m_nAwaitedTimeBase = m_scale.IsFollowing() ? m_scale.GetSource() : 0xFFFFFFFF;
  if (const CDecoder* pAwaited = m_bAuto && !m_pTimeBase ? GetAwaitedTimeBase() : nullptr) {
    m_nTimeBaseId = pAwaited->GetId();
    Log("timebaseenable",
        StateText("Timebase %s of the scale taken back is waited for %u s: a decoder back before it is put on its "
                  "scale by its own clock measure",
                  pAwaited->GetIdText().c_str(), m_nLostAfterTicks),
        100, pAwaited->GetId());
    BroadcastTimeBase();
  } else {
    m_nAwaitedTimeBase = 0xFFFFFFFF;
  }
  m_bUtcSynchronised = nUtc == 1;
  if (nHeld == 1) HoldTimeScale();
  m_bClocksChanged = false;
  // The program clock where it stood on the scale: consoles, linked servers and the requests
  // made of decoders go on from where they were.
  int64_t nStep = 0;
  if (nPlace == 1 && m_scale.IsFollowing()) {
    nStep = Sub(Add(m_scale.Target(nCounter), nPlaceOnScale), ClockScale());
    if (nStep != 0) {
      CDecoderClock& clock = m_host.GetClock();
      clock.SetClockOffset(Add(clock.GetClockOffset(), nStep), clock.GetClockShift());
    }
  }
  Log("clocksync",
      StateText("Clock measures of %zu decoders and the timebase's scale taken back from %0.1f sec ago: the computer "
                "clock set %+0.3f sec onto the scale",
                nTaken, static_cast<double>(Sub(nCounter, nSaved)) / 1e6, static_cast<double>(nStep) / 1e6),
      100, m_scale.GetSource());
  // A restart now would go on with what was taken back: nothing is due to be written for it.
  KeepWritten(nCounter);
  return true;
}

bool CDecoderList::ReadClocksHead(CZBBuffer& buffer, bool bFirstLayout, int64_t& nSaved, CTimeScale& scale,
                                  uint8_t& nPlace, int64_t& nPlaceOnScale) {
  nSaved = buffer.GetInt64();
  const bool bScale = scale.Read(buffer, bFirstLayout);
  nPlace = buffer.GetByte();
  nPlaceOnScale = buffer.GetInt64();
  return !buffer.IsFailed() && bScale && nPlace <= 1;
}

bool CDecoderList::IsPlaceBeyondSteering(int64_t nPlaceOnScale, std::string& strWhy) const {
  const int64_t nMostPlace = 2 * std::max(m_nJumpTolerance, kDefaultJumpTolerance) + kOneSecond;
  if (nPlaceOnScale <= nMostPlace && nPlaceOnScale >= -nMostPlace) return false;
  strWhy = StateText("it puts the computer clock %+0.3f sec off the scale", static_cast<double>(nPlaceOnScale) / 1e6);
  return true;
}

bool CDecoderList::CarryClock(CZBBuffer& buffer, int64_t nUncounted, int64_t nSlept, int64_t nWallAhead,
                              int64_t& nOffWall, std::string& strWhy) {
  nOffWall = 0;
  int64_t nSaved = kNoTime, nPlaceOnScale = 0;
  CTimeScale scale(m_host.GetClock());
  uint8_t nPlace = 0;
  if (!ReadClocksHead(buffer, false, nSaved, scale, nPlace, nPlaceOnScale)) {
    strWhy = "the time base's scale does not read whole";
    return false;
  }
  if (!scale.IsFollowing() || nPlace != 1) {
    strWhy = "no time base's scale was followed";
    return false;
  }
  const int64_t nCounter = CounterNow();
  if (nCounter == kNoTime || nSaved == kNoTime || nUncounted <= 0 || nSaved > Add(nCounter, nUncounted)) {
    strWhy = "it was written after the computer's clocks read now";
    return false;
  }
  if (IsPlaceBeyondSteering(nPlaceOnScale, strWhy)) return false;
  // Where the counter would read had it counted the gap: the scale there, the program clock's
  // place on it, as against the counter that reads now.
  const int64_t nScale = Add(nUncounted, Add(scale.Target(Add(nCounter, nUncounted)), nPlaceOnScale));
  CDecoderClock& clock = m_host.GetClock();
  const int64_t nShift = clock.GetClockShift();
  nOffWall = Sub(Add(nScale, nShift), nWallAhead);
  // Started (or kept) within a second of the wall clock, a program clock drifts off it no faster
  // than its time base's clock runs off the computer's.
  const int64_t nSinceBoot = Add(nCounter, nSlept);
  const int64_t nMost = kOneSecond + (nSinceBoot > 0 ? nSinceBoot / 1'000'000 * kMostSteeredPpm : 0);
  if (nOffWall > nMost || nOffWall < -nMost) {
    strWhy = StateText("it puts the computer clock %+0.3f sec off the wall clock, further than a timebase can have "
                       "steered it since the computer started",
                       static_cast<double>(nOffWall) / 1e6);
    return false;
  }
  const int64_t nStep = Sub(nScale, ClockScale());
  if (nStep != 0) clock.SetClockOffset(Add(clock.GetClockOffset(), nStep), nShift);
  return true;
}
