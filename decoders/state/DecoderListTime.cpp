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
#include "kernel/Message.h"

namespace {

// Sums and differences of decoder times wrap instead of overflowing: a decoder's values are
// outside input.
int64_t Add(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b)); }
int64_t Sub(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b)); }
// What of a difference lies beyond the band around 0.
int64_t Beyond(int64_t nDifference, int64_t nBand) {
  if (nDifference > nBand) return nDifference - nBand;
  if (nDifference < -nBand) return nDifference + nBand;
  return 0;
}

struct STimeText {
  char sz[48];
};
STimeText TimeText(int64_t nTime) {
  STimeText text;
  FormatTime(text.sz, sizeof text.sz, nTime, true, -1, false, 0, 0);
  return text;
}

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
  // The request id is the server time when the request was made; a step of the program clock
  // since then (the time base's, or the kernel's sync with a peer) moves it onto today's scale.
  // After a large one the moment of the request is uncertain: the next request does better.
  const int64_t nMoved = Sub(ClockScale(), pRequest->nScale);
  const uint64_t nRequestNumber = pRequest->nNumber;
  pDecoder->TakeTimeRequest(nRequestId);
  OnProbeAnswer(*pDecoder, nRequestId);
  if (nMoved > kClockStepWarning || nMoved < -kClockStepWarning) {
    Log("clocksync",
        StateText("Time answer of %s not used: the computer clock moved %0.3f sec since it was asked",
                  pDecoder->GetIdText().c_str(), static_cast<double>(nMoved) / 1e6),
        100, pDecoder->GetId());
    return;
  }
  const int64_t nComputerTime = Add(nRequestId, nMoved);
  if (pDecoder->SetSyncNumber(static_cast<int32_t>(r.nSyncNumber))) pDecoder->SendRecord(MSG_DEC_DECODER_MODIFIED);

  const bool bUtc = r.nUtcTime != 0;
  const int64_t nUtcOffset = static_cast<int64_t>(m_nUtcOffset) * kOneSecond;
  const int64_t nDecoderTime = bUtc && IsUtcMode() ? Add(r.nUtcTime, nUtcOffset) : r.nRtcTime;
  const bool bTimeBase = pDecoder == m_pTimeBase;
  if (bUtc) {
    if (bTimeBase && !pDecoder->IsUtc()) {
      ResetSync("Timebase decoder switched to UTC");
      pDecoder->SetUtc(true);
      HoldTimeScale();
      return ReleaseReady();
    }
  } else if (pDecoder->IsUtc()) {
    return ResetSync("Invalid sync record received");
  }
  // The round trip on a clock that never steps. An answer later than the link's usual round
  // trip by more than the jump tolerance was held up on its way (the link stalled, or a
  // cable was out): it does not say when the decoder read its clock, so it moves nothing and
  // ends no wait. What waits for a measure is asked again.
  const bool bKnownLag = r.nLag != kNoTime;
  const int64_t nRoundTrip = bKnownLag ? std::clamp<int64_t>(r.nLag, 0, CClockMeasure::kLongestRoundTrip) : 0;
  const bool bLate = bKnownLag && (nRoundTrip >= CClockMeasure::kLongestRoundTrip ||
                                   pDecoder->GetClock().IsLate(nRoundTrip, m_nJumpTolerance));
  if (bKnownLag) pDecoder->NoteRoundTrip(nRoundTrip);
  if (bLate) {
    Log("clocksync",
        StateText("Time answer of %s came %0.3f sec after its request: its clock is not measured by it",
                  pDecoder->GetIdText().c_str(), static_cast<double>(nRoundTrip) / 1e6),
        100, pDecoder->GetId());
    if (pDecoder->HasPort() && (pDecoder->IsTimeCheckPending() || !pDecoder->HasClockOffset()))
      pDecoder->RequestTime();
    return;
  }
  CClockMeasure::SAnswer answer{Sub(nComputerTime, r.nRtcTime), nRoundTrip, r.nRtcTime};
  if (!CClockMeasure::IsPlausible(answer))
    return Drop(message, "the time record puts the decoder's clock beyond any offset a clock can have");
  // On the scale the program clock is on its way to (see FollowTimeBase): no offset carries where
  // the clock stood while it moved.
  answer.nLow += m_nScaleTarget - m_nScaleMoved;
  const bool bHadOffset = pDecoder->HasClockOffset();
  if (!bHadOffset && !MeasureClock(*pDecoder, answer)) return pDecoder->OnTimeAnswer(nRequestNumber);
  // How far the decoder's clock has gone from its offset since it was taken, read at the middle
  // of the round trip as the offset was; and how far it may be without saying anything.
  const CClockMeasure& clock = pDecoder->GetClock();
  const int64_t nMeasured = bHadOffset ? Sub(clock.GetTarget(), answer.Middle()) : 0;
  const int64_t nBand = clock.Band(nRoundTrip);
  const bool bJump = nMeasured > m_nJumpTolerance + nBand || nMeasured < -(m_nJumpTolerance + nBand);
  if (bUtc && IsUtcMode()) {
    if (bHadOffset && !bJump) pDecoder->NarrowClockOffset(answer);
    pDecoder->SetSyncTimes(nRequestId, r.nRtcTime, r.nUtcTime, true);
    CopyToSyncGroup(*pDecoder);
    if (bTimeBase) {
      const int64_t nDelta = Sub(nDecoderTime, nComputerTime);
      CheckComputerClock(pDecoder->GetClockOffset(), nDelta,
                         Beyond(Sub(nDelta, nRoundTrip / 2), clock.AnswerBand(nRoundTrip)), nComputerTime,
                         r.nRtcTime, r.nUtcTime, r.nTimeFlags, r.nLag);
      m_bUtcSynchronised = true;
    }
  } else {
    const bool bCheck = bTimeBase && pDecoder->HasClockOffset() && (!m_bUtcSynchronised || m_nRunFlag);
    if (bJump) {
      OnClockJump(*pDecoder, nMeasured, nComputerTime, answer);
    } else {
      // An offset that a slow answer gave is narrowed by the answers that follow. The time base's
      // offset is what the program clock follows: what a later answer shows of it moves the
      // program clock and every other decoder's offset instead, gradually, so that they share
      // whatever the time base's link costs it. Otherwise what the time base's answer shows
      // beyond its band is the program clock's drift.
      bool bNarrowed = false;
      if (bHadOffset && bCheck) {
        int64_t nMoved = 0;
        bNarrowed = pDecoder->NarrowTimeBaseOffset(answer, nMoved);
        if (nMoved != 0) FollowTimeBase(*pDecoder, -nMoved);
      } else if (bHadOffset) {
        bNarrowed = pDecoder->NarrowClockOffset(answer);
      }
      if (bCheck)
        CheckComputerClock(pDecoder->GetClockOffset(), Add(nMeasured, nRoundTrip / 2),
                           bNarrowed ? 0 : Beyond(nMeasured, nBand), nComputerTime, r.nRtcTime, r.nUtcTime,
                           r.nTimeFlags, r.nLag);
    }
    if (bTimeBase && bHadOffset) m_bTimeBaseJumped = bJump;
    if (bCheck) m_bUtcSynchronised = false;
    pDecoder->SetSyncTimes(nRequestId, r.nRtcTime, r.nUtcTime, bUtc);
    CopyToSyncGroup(*pDecoder);
  }
  // An offset that no quick answer gave is narrowed by a run of answers at once, not one a
  // synchronisation.
  if (!bJump && pDecoder->HasPort() && pDecoder->HasClockOffset() && pDecoder->TakeNarrowingRequest())
    pDecoder->RequestTime();
  pDecoder->OnTimeAnswer(nRequestNumber);
  if (pDecoder->HasClockOffset() || pDecoder->IsUtc()) HoldTimeScale();
  ReleaseReady();
}

void CDecoderList::FollowTimeBase(const CDecoder& timeBase, int64_t nBy) {
  m_nScaleTarget = Add(m_nScaleTarget, nBy);
  for (CDecoder* p : m_order)
    if (p != &timeBase) p->ShiftClockOffset(nBy);
  if (nBy >= 1000 || nBy <= -1000)
    Log("clocksync",
        StateText("Clock offset of timebase %s measured closer: the computer clock and the other decoders follow it "
                  "by %+0.3f ms, %u ms a second",
                  timeBase.GetIdText().c_str(), static_cast<double>(nBy) / 1e3,
                  static_cast<unsigned>(CClockMeasure::kSlewPerSecond / 1000)),
        100, timeBase.GetId());
}

void CDecoderList::TickScale() {
  const int64_t nLeft = Sub(m_nScaleTarget, m_nScaleMoved);
  if (nLeft == 0) return;
  const int64_t nStep = std::clamp(nLeft, -CClockMeasure::kSlewPerSecond, CClockMeasure::kSlewPerSecond);
  CDecoderClock& clock = m_host.GetClock();
  clock.SetClockOffset(Add(clock.GetClockOffset(), nStep), clock.GetClockShift());
  m_nScaleMoved = Add(m_nScaleMoved, nStep);
}

bool CDecoderList::CheckArrival(CDecoder& decoder, const SDecPassRecord& r) {
  // A passing from the decoder's memory comes late by design. A decoder on UTC keeps its
  // clock there, while the program clock follows the time base: its offset is no measure.
  if ((r.nFlags & CDecPassing::kFlagResent) || decoder.IsUtc() || !decoder.HasClockOffset() ||
      !decoder.MayCheckTime())
    return false;
  const int64_t nNow = m_host.GetClock().GetNow();
  if (nNow == kNoTime) return false;
  // How long after its arrival the passing is timed: a little before it, by the link's delay,
  // unless the clock jumped since the offset was taken, or the passing was held up on its way.
  const int64_t nAfter = Sub(Add(r.nRtcTime, decoder.ClockOffsetAt(r.nRtcTime)), nNow);
  if (nAfter <= m_nJumpTolerance && nAfter >= -(m_nJumpTolerance + decoder.GetLinkLag())) return false;
  decoder.StartTimeCheck();
  return true;
}

void CDecoderList::TickTimeChecks() {
  bool bEnded = false;
  for (CDecoder* p : m_order) {
    // No quicker answer came in time: the passings wait no longer.
    if (p->TakeClockSampleIfDue()) {
      LogSlowOffset(*p);
      bEnded = true;
    }
    if (!p->TickTimeCheck()) continue;
    bEnded = true;
    Log("clocksync",
        StateText("No answer of %s to its time request within %u s: its passings go on with its clock offset",
                  p->GetIdText().c_str(), CDecoder::kTimeCheckTicks),
        60, p->GetId());
  }
  if (bEnded) ReleaseReady();
}

bool CDecoderList::MeasureClock(CDecoder& decoder, const CClockMeasure::SAnswer& answer) {
  const bool bFirst = decoder.GetClock().GetSampleCount() == 0;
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

void CDecoderList::OnClockJump(CDecoder& decoder, int64_t nJump, int64_t nComputerTime,
                               const CClockMeasure::SAnswer& answer) {
  const bool bTimeBase = &decoder == m_pTimeBase;
  // Moving the program clock by the jump would move it under every other decoder: the
  // decoder's own offset is taken anew instead, and with the time base's the others are
  // checked against the unmoved clock at once.
  Log("clockoutofsync",
      StateText("Clock of %sdecoder %s jumped %+0.3f sec [RTCTime: %s, ComputerTime: %s]: its clock offset is taken "
                "anew%s",
                bTimeBase ? "timebase " : "", decoder.GetIdText().c_str(), static_cast<double>(nJump) / 1e6,
                TimeText(answer.nReading).sz, TimeText(nComputerTime).sz,
                bTimeBase ? ", the computer clock stays and the decoders are synchronised again" : ""),
      60, decoder.GetId());
  // From this answer as a first one: a quick one gives the offset at once, else the decoder is
  // asked again and its passings wait for what the next answers leave open.
  decoder.RestartClockOffset();
  MeasureClock(decoder, answer);
  // A clock that jumps at every answer (one that stands still) gets no sync after each.
  if (bTimeBase && !m_bTimeBaseJumped) m_host.SyncNow();
}

void CDecoderList::RegisterTimeRequest(CDecoder& decoder, int64_t nRequestId, bool bPulse) {
  decoder.AddTimeRequest(nRequestId, ClockScale(), bPulse);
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

void CDecoderList::CopyToSyncGroup(const CDecoder& decoder) {
  const int32_t nSync = decoder.GetSyncNumber();
  if (nSync == 0 || nSync == -1) return;
  for (CDecoder* p : m_order)
    if (p != &decoder && p->IsConnected() && p->GetSyncNumber() == nSync) p->CopyTimeBase(decoder);
}

void CDecoderList::CheckComputerClock(int64_t nClockOffset, int64_t nDelta, int64_t nStep, int64_t nComputerTime,
                                      int64_t nRtcTime, int64_t nUtcTime, uint16_t nFlags, int64_t nLag) {
  if (nLag == kNoTime) nLag = 0;
  if (nDelta > kClockStepWarning || nDelta < -kClockStepWarning)
    Log("clockoutofsync",
        StateText("Computer clock out of sync: %0.3f sec [ComputerTime: %s, RTCTime: %s, UTCTime: %s, Flags: %x, "
                  "NetworkLag: %0.3f ms]",
                  static_cast<double>(nDelta) / 1e6, TimeText(nComputerTime).sz, TimeText(nRtcTime).sz,
                  TimeText(nUtcTime).sz, static_cast<unsigned>(nFlags), static_cast<double>(nLag) / 1e3),
        60, m_pTimeBase ? m_pTimeBase->GetId() : 0);
  CDecoderClock& clock = m_host.GetClock();
  // The shift stays: a zone change is no step of the decoders' clocks.
  clock.SetClockOffset(Add(clock.GetClockOffset(), nStep), clock.GetClockShift());
  Log("clocksync",
      StateText("Determine computer clock offset: RTCTime:=%s, RTCOffset=%s, Delta=%0.3lf ms, Network Lag=%0.3lf ms",
                TimeText(nRtcTime).sz, TimeText(nClockOffset).sz, static_cast<double>(nStep) / 1e3,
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
    if (p->IsConnected() && !p->IsTimeCheckPending()) RegisterTimeRequest(*p, r.nSyncTime, true);
}

void CDecoderList::SelectTimeBase() {
  if (m_bAuto) {
    if (!(m_pTimeBase && m_pTimeBase->IsConnected())) m_nTimeBaseId = 0xFFFFFFFF;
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
    for (CDecoder* p : std::vector<CDecoder*>(m_order)) SetTimeBase(p);
  } else if (CDecoder* p = FindDecoder(m_nTimeBaseId)) {
    SetTimeBase(p);
  }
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
  if (bReset) ResetSync("Change of timebase");
  BroadcastTimeBase();
}

void CDecoderList::ResetSync(const std::string& strReason) {
  Log("syncreset", "Sync reset because of " + strReason, 60, m_pTimeBase ? m_pTimeBase->GetId() : 0);
  m_bTimeBaseJumped = false;
  // Every offset is taken anew: the program clock stays where it stands.
  m_nScaleTarget = m_nScaleMoved;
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
