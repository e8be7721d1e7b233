#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "decoders/state/ClockMeasure.h"
#include "foundation/PassingIdSet.h"
#include "foundation/TimeText.h"

class CDecPassing;
class CDecoderHost;
class CDMStatus;
class CTimeScale;
class CMessage;
class CZBBuffer;
struct SDecNetworkValues;
struct SDecPassingsInfoRecord;
struct SDecTimelineRecord;
struct SDecTimingValues;
struct SDecVersionRecord;

// The Decoder Manager's record of one decoder that it reaches over a port, a connection the
// decoder opened itself, or UDP: who it is, whether it is connected, what it last reported of
// its version, settings and status, its time-base values, the numbering of its passings with
// the recovery of missed ones, and its error flags. It turns the decoder's records into state,
// log items and broadcasts (MSG_DEC_DECODER_MODIFIED, MSG_DEC_DECODER_STATE), sends the
// decoder its commands, and reads and writes its block of Devices.dat.
//
// Commands go out through the host's RouteCommand with the decoder's port as the target (-1,
// the UDP server, for a decoder heard only by UDP). Log items carry the decoder id as their
// user value. Everything runs on the Decoder Manager's thread; the host outlives the decoder.
class CDecoder {
 public:
  enum : uint32_t { kErrorLoop = 1, kErrorSync = 2, kErrorTemperature = 4, kErrorNoise = 8 };
  enum : uint32_t { kOptionGps = 0x1, kOptionGprs = 0x2, kOptionFlash = 0x4, kOptionModem = 0x8, kOptionDev = 0x8000 };
  // Older firmware keeps working; only a warning is logged.
  static constexpr uint16_t kFirstGoodBuild = 104;
  // A resend request asks for at most this many ids after the first; a wider range is asked
  // for piece by piece, each once the decoder has answered the one before.
  static constexpr uint32_t kMaxResendSpan = 499;
  // A piece the decoder does not answer within this many seconds is given up and the next
  // one asked for; its passings still count when they come.
  static constexpr uint32_t kResendStallTicks = 10;
  static constexpr uint32_t kNoPassingId = 0xFFFFFFFF;
  // Ranges of untaken ids kept before they are joined into one (a decoder numbers its passings
  // one after the other: a handful of ranges is a day's worth).
  static constexpr size_t kMaxUntakenRanges = 64;
  // The decoder type of a version reply that lacks it.
  static constexpr uint32_t kTypeNotGiven = 0xFFFFFFFF;
  // Silence counts at or above this make the disconnection a failure rather than a warning.
  static constexpr uint32_t kLongSilence = 15;
  // The version word of Devices.dat from which each optional part of the block is present.
  static constexpr uint32_t kStateWithInputs = 0x01000002;
  static constexpr uint32_t kStateWithLastPassing = 0x01000003;
  static constexpr uint32_t kStateWithSpecialInputs = 0x01000004;

  // What a client's settings changed (ApplyClientSettings).
  enum : uint32_t { kChangedNetwork = 1, kChangedTiming = 2, kChangedTimeline = 4 };

  CDecoder(int32_t nPort, uint32_t nDecoderId, CDecoderHost& host);
  virtual ~CDecoder();
  CDecoder(const CDecoder&) = delete;
  CDecoder& operator=(const CDecoder&) = delete;

  // --- commands --------------------------------------------------------------------------
  virtual void RequestTimelineSettings();
  virtual void RequestDeviceSettings();
  virtual void RequestTimingSettings();
  // Clears the range in memory and the power-cycle flag, then asks with the session id.
  virtual void RequestPassingsInfo();
  virtual void RequestVersion();
  virtual void RequestNetworkSettings();
  virtual void RequestNetworkSettingsEx();
  void SetSessionId(uint32_t nValue);
  void SendBeep(uint16_t nFrequency, uint16_t nDuration, uint16_t nPause);
  void RequestPingBox();
  void RequestTime();
  void SendDisplay(uint32_t nSet, uint32_t nEnter);
  void SendDisplayText(const std::string& strText);
  void SendTwoWay(uint32_t nTransponder, int64_t nValue, uint16_t nShort);
  void SendCommand47();
  void SendCommand1103();
  // Enable special, then flash with the value; refused (logged) while the enable-special
  // value is not set, since the flash command alone would reach a decoder not prepared for it.
  void SwitchFirmware(uint32_t nValue);
  void PowerOff();
  void Reset();
  // Also forgets which passing ids were delivered: the decoder numbers afresh.
  void ClearPassings();
  void SendNetworkSettings();
  void SendTimingSettings();
  void SendTimelineSettings();
  // Client request 145 carries data that no decoder of this system takes.
  void OnDecoderCommand() {}

  // --- records ---------------------------------------------------------------------------
  // A record of the decoder channel for this decoder: version, network, timing, passings
  // info, beep, error, timeline and device settings. Other ids, and payloads that do not read
  // whole, change nothing.
  void OnRecord(CMessage& message);
  // Connecting starts the request sequence; ignored for a decoder without a port.
  void SetConnected(bool bConnected, bool bNotify);
  void OnStatus(const CDMStatus& status);
  // New error flags from the status, the time base (null: none) and the number of this
  // decoder's ping boxes that are active; stored here and in the status.
  void UpdateErrors(CDMStatus& status, const CDecoder* pTimeBase, int nActivePingBoxes);
  // Tracks the passing ids: a gap in live ids is asked for again.
  void OnPassing(const CDecPassing& passing, bool bResent);
  void OnPassingTimes(const CDecPassing& passing);
  void CountProgress();

  // --- passings and their recovery ---------------------------------------------------------
  // A decoder's passings are fetched again from its memory wherever the server lacks them:
  // the gaps in its live ids, and after its passings info whatever it holds that the passing file
  // does not (see below). The ids asked for are missing until they come
  // or the decoder's answer shows that it no longer has them; a range is asked for once per
  // connection, in pieces of at most kMaxResendSpan + 1 ids, one at a time. A missing id that
  // the decoder resends is delivered like a live passing; a resent passing that was not asked
  // for is parked by the decoder list.
  //
  // The passings-info range is fetched once the decoder list lets it (StartDueRecovery): when
  // the decoder has both its passings info and its clock offset, whichever came last (a decoder
  // on TCP is asked its time as it connects, and often answers that first), after the passings
  // held for it and the passing file's account. The range is fixed by the last id taken before
  // the held passings go out (and by the passing file's account), never by them: a decoder of
  // this session has what the server lacks of its memory range fetched, from where the server's
  // account of it begins (AccountStart; the whole range when its last id is unknown), whatever
  // ids another connection brought in its name meanwhile; one of another session has what lies
  // above its last id, or from the first passing the server saw of it. Each id is asked for once
  // per connection (Recover), whichever of these ways names it.
  bool IsRecoveryDue() const { return m_bRecoveryDue; }
  void StartDueRecovery();
  // A passing the decoder sent that the decoder list could not take yet: held while the
  // decoder is not ready, refused beyond the hold's bounds, or let go with the hold when the
  // decoder left before it was ready. Such ids stay wanted, whatever the decoder's session, until
  // they come, the file holds them or a resend shows the decoder no longer has them; each time
  // the decoder gets ready they are fetched from its memory, and the last id that Devices.dat
  // keeps stays below them. Kept as at most kMaxUntakenRanges ranges (beyond, their hull).
  void NoteUntaken(uint32_t nFirst, uint32_t nLast);
  void NoteUntaken(uint32_t nPassingId) { NoteUntaken(nPassingId, nPassingId); }
  // Adds [first, last] (id 0 and kNoPassingId left out) to a set kept as at most
  // kMaxUntakenRanges ranges: beyond, their hull.
  static void AddBounded(CPassingIdSet& ids, uint32_t nFirst, uint32_t nLast);
  const CPassingIdSet& GetUntakenIds() const { return m_untaken; }
  // The decoder finished a resend of that range: the next piece goes out.
  void OnResendDone(uint32_t nFirst, uint32_t nLast);
  // A second without an answer to the piece asked for.
  void TickRecovery();
  // A passing of this decoder went to the clients; bConfirmed: the Data Manager will say when
  // the passing file holds it.
  void OnDelivered(uint32_t nPassingId, bool bConfirmed);
  bool IsMissing(uint32_t nPassingId) const { return m_missing.Contains(nPassingId); }
  // What the passing file holds of this decoder (the Data Manager's account): the whole of it,
  // or what a flush added.
  void OnStored(const CPassingIdSet& ids, bool bWhole);
  const CPassingIdSet& GetStoredIds() const { return m_stored; }
  const CPassingIdSet& GetMissingIds() const { return m_missing; }
  // The last passing id that Devices.dat keeps: never past a passing the file may not hold
  // (one delivered but not confirmed stored, one missing, or one seen and not taken), and for
  // a decoder the server keeps no last id of, below the first passing it saw of it.
  int32_t GetSavedLastPassingId() const;
  // A live passing of the decoder reached the server (held, refused or taken). The first one
  // seen of a decoder the server keeps no last id of fixes where its passings start for the
  // server: what the decoder held before is not fetched, everything from that id on is, whatever
  // the decoder's session, also when the server dies before it was ready or the decoder comes
  // back after it was let go. True when this id fixed it: Devices.dat is to keep it at once.
  bool NoteSeen(uint32_t nPassingId);
  // Ids noted as untaken that are not the decoder's after all (what a replaced connection
  // sent): no longer wanted.
  void ForgetUntaken(const CPassingIdSet& ids) { m_untaken.RemoveAll(ids); }
  // The decoder's clock against the computer's counter (see CClockMeasure): its line, how well
  // it is known, and its link's usual round trip. The answers reach it through the decoder list,
  // which judges each one first. Where that puts a passing on the program clock is the list's
  // scale (SetScale; without one, where the program clock stands).
  const CClockMeasure& GetClock() const { return m_clock; }
  void SetScale(const CTimeScale* pScale) { m_pScale = pScale; }
  // The round trip of a handled answer, late or not: the link's usual round trip follows a
  // lasting change.
  void NoteRoundTrip(int64_t nRoundTrip) { m_clock.NoteRoundTrip(nRoundTrip); }
  // An answer for a decoder without an offset. True when it has its offset now; false when it is
  // to be asked again (its passings wait).
  bool AddClockSample(const CClockMeasure::SAnswer& answer);
  // Answers are gathered and the wait for a quicker one is over: they give the offset. True
  // when they did.
  bool TakeClockSampleIfDue();
  // A prompt answer for a decoder with an offset: the line follows it, or the clock moved.
  CClockMeasure::SFollowed FollowClock(const CClockMeasure::SAnswer& answer, bool bAtOnce = false);
  // From counter nCounter on, its passings take in its better line at nPerSecond a second until
  // counter nEnd (kNoTime: none), a millisecond after; false when that is how they go already.
  bool ShareClockGlide(int64_t nCounter, int64_t nPerSecond, int64_t nEnd);
  // The better line it just took starts moving its passings at counter nCounter.
  // It is the time base from that counter on.
  void StartScaleLine(int64_t nCounter) {
    if (m_clock.HasOffset()) m_clock.StartScaleLine(m_clock.GetModel().ReadingAt(nCounter));
  }
  void StartClockGlideAt(int64_t nCounter) {
    if (m_clock.HasOffset()) m_clock.StartGlideAt(m_clock.GetModel().ReadingAt(nCounter));
  }
  // Whether its passings made at that counter still take in a better line.
  bool IsClockGliding(int64_t nCounter) const {
    return m_clock.HasOffset() && m_clock.IsGliding(m_clock.GetModel().ReadingAt(nCounter));
  }
  // Its clock moved, as seen at counter nSeenAt: the offset is taken anew from the answers to
  // come, the passings waiting; the line it had stays for what the clock made before.
  void RestartClockOffset(int64_t nSeenAt);
  // Its clock is known to have moved or restarted and has no offset yet: every answer, slow or
  // not, bounds it within its round trip and is measured, so that its passings wait for the
  // answers to come, never for one that a slow link may never bring.
  bool IsClockRestarted() const { return m_bClockRestarted && !m_clock.HasOffset(); }
  // An answer on this connection reached the measure: the clock as it is now was checked.
  bool IsMeasuredSinceConnect() const { return m_bMeasuredSinceConnect; }
  void NoteMeasured() { m_bMeasuredSinceConnect = true; }
  void SetClockRatePrior(std::vector<double> otherRates) { m_clock.SetRatePrior(std::move(otherRates)); }
  // Whether to ask again at once to narrow an offset that no quick answer gave.
  bool TakeNarrowingRequest() { return m_clock.TakeNarrowingRequest(); }
  // The offset on the program clock a passing of that reading of the decoder's clock gets (no
  // time without an offset), and that it was taken.
  int64_t ClockOffsetAt(int64_t nReading) const;
  // The same for a passing, by the line its clock had when it was made (CClockMeasure::LineFor;
  // nNow: the counter now, kNoTime when not known); bCurrent: by the current line.
  int64_t ClockOffsetFor(int64_t nReading, int64_t nNow, bool& bCurrent) const;
  void NoteClockReading(int64_t nReading, int64_t nNow) { m_clock.NoteReading(nReading, nNow); }
  // A passing put by a line its clock had before it moved is told once a move.
  bool TakeEarlierLineTold() {
    const bool bWas = m_bEarlierLineTold;
    m_bEarlierLineTold = true;
    return !bWas;
  }
  // The measure as a restart takes it back (CClockMeasure::Read).
  void TakeClock(const CClockMeasure& clock);
  void WriteClock(CZBBuffer& buffer) const { m_clock.Write(buffer); }

  // A check of the clock: a live passing was timed too far from its arrival, so the decoder is
  // asked for its time at once, and its passings wait for a prompt answer to that request or a
  // later one, at most kTimeCheckTicks seconds. An answer that the link held up still bounds the
  // clock within its round trip: one that the line lies beyond shows the clock moved (see
  // CDecoderList::OnTime), else the decoder is asked again. The next passing timed too far from
  // its arrival starts another check, answered or not; a status's GPS change starts none while
  // the last check got no prompt answer. Any reset of the time-base values ends it: the offset is
  // taken anew anyway.
  static constexpr uint32_t kTimeCheckTicks = 3;
  void StartTimeCheck();
  bool IsTimeCheckPending() const { return m_bTimeCheck; }
  bool MayCheckTime() const { return !m_bTimeCheck && !m_bTimeCheckUnanswered; }
  // A prompt time answer to the request of that number was handled: it ends the check when it
  // answers the check's request or a later one.
  void OnTimeAnswer(uint64_t nRequestNumber);
  // A second of the check's wait; true when the wait is over without an answer.
  bool TickTimeCheck();
  // The link's usual round trip (the least of its last answers; 0 when not known).
  int64_t GetLinkLag() const { return m_clock.GetUsualRoundTrip(); }
  void SetSyncTimes(int64_t nHandledRequestId, int64_t nSyncTime1, int64_t nSyncTime2, bool bUtc);
  // A sync group shares one clock: the other member's values, its clock's line among them, for a
  // decoder that has no measure of its own (its own answers then check it).
  void CopyTimeBase(const CDecoder& other);
  // Whether the decoder's clock is measured by its own answers (not only a sync group's copy).
  bool HasOwnClock() const { return m_clock.HasOffset() && !m_clock.IsCopied(); }
  // The values of the synchronisation go, the measure of the decoder's clock stays: a clock that
  // moved shows it by its next answer.
  void ResetTimeBase(bool bNotify);
  void SetReportedId(int32_t nId);
  // False when the number was ignored (0 or -1) or is the one held.
  bool SetSyncNumber(int32_t nSyncNumber);
  // A client's settings (request 66 after the decoder id), limited to what decoders take.
  // False, changing nothing, when the payload does not read whole; else nChanged says which
  // commands the settings call for (kChanged...).
  bool ApplyClientSettings(CZBBuffer& buffer, uint32_t& nChanged);

  // --- forms -----------------------------------------------------------------------------
  // The decoder's block of Devices.dat; ReadState reads the parts the file's version has and
  // is false, changing nothing, when the block runs short.
  void WriteState(CZBBuffer& buffer) const;
  bool ReadState(CZBBuffer& buffer, uint32_t nFileVersion);
  // The decoder record in the layout of CDMDecoder, id first; addresses in dotted order.
  void WriteRecord(CZBBuffer& buffer) const;
  // The time-base values (MSG_DEC_DECODER_STATE after the id).
  void WriteTimeState(CZBBuffer& buffer) const;
  // The record under that id, and the state (71), to every client.
  void SendRecord(uint16_t nMessageId) const;
  void SendState() const;

  // --- identity and state ----------------------------------------------------------------
  uint32_t GetId() const { return m_nId; }
  std::string GetIdText() const;
  std::string GetOptionsText() const;
  // "<name> (<id text>): ", which leads a line about the decoder.
  std::string GetLabel() const;
  // The decoder as one row of an HTML status table, five cells: name, id text, "connected on
  // port <n>" or "disconnected", "v<version> build <n>" once the decoder has reported its
  // version since the start (else empty), and the hints: "Update decoder firmware" for a build
  // below kFirstGoodBuild, "Update software" for a version that did not tell its decoder type
  // (kTypeNotGiven: the decoder speaks a form this server does not read whole), separated by
  // "<br>". Every text the decoder gave is escaped.
  std::string GetStatusRow() const;
  int32_t GetPort() const { return m_nPort; }
  void SetPort(int32_t nPort) { m_nPort = nPort; }
  bool HasPort() const { return m_nPort != -1; }
  bool IsConnected() const { return m_bConnected; }
  bool IsSeen() const { return m_bSeen; }
  void SetSeen(bool bSeen) { m_bSeen = bSeen; }
  uint32_t GetSilence() const { return m_nSilence; }
  void SetSilence(uint32_t n) { m_nSilence = n; }
  uint32_t GetSightings() const { return m_nSightings; }
  void SetSightings(uint32_t n) { m_nSightings = n; }
  uint32_t GetErrorFlags() const { return m_nErrorFlags; }
  uint32_t GetType() const { return m_nType; }
  void SetType(uint32_t nType) { m_nType = nType; }
  const std::string& GetName() const { return m_strName; }
  const std::string& GetVersionText() const { return m_strVersion; }
  uint16_t GetBuild() const { return m_nBuild; }
  uint32_t GetOptions() const { return m_nOptions; }
  int32_t GetReportedId() const { return m_nReportedId; }

  int32_t GetSyncNumber() const { return m_nSyncNumber; }
  bool IsUtc() const { return m_bUtc; }
  void SetUtc(bool bUtc) { m_bUtc = bUtc; }
  // The time requests whose answers are awaited, oldest first: those sent on the decoder's
  // port, and the last network sync pulse (only the last one: the lag of a datagram answer is
  // measured from the last broadcast). Each answer is matched to its own request, so a pulse
  // never makes the answer to a direct request already on its way count for nothing, and a
  // taken answer ends the wait for every request made before it: an answer that comes after a
  // later one is never taken. At most kMaxTimeRequests are awaited (the oldest go first).
  struct STimeRequest {
    int64_t nId;
    // The counter when it was made (see CClockMeasure), and the monotonic clock when it went out
    // (the round trip of an answer whose protocol did not send the request is measured from
    // it).
    int64_t nCounter;
    int64_t nSentAt;
    // Requests are numbered in the order they are made (their ids are times of a clock that
    // may step).
    uint64_t nNumber;
    // Where the program clock stood (offset less shift) when the request was made: its id is a
    // server time of that moment.
    int64_t nScale;
    bool bPulse;
  };
  static constexpr size_t kMaxTimeRequests = 4;
  // The first request made in a check is the check's. nSentAt: monotonic, kNoTime when not
  // known (then now).
  void AddTimeRequest(int64_t nRequestId, int64_t nScale, int64_t nSentAt, bool bPulse);
  // A request left unanswered is asked again after a bound (see CDecoderList::AskAgain): the
  // last direct request (not a pulse), when it was made, and how often in a row none came.
  uint64_t GetLastAskedNumber() const { return m_nLastAskedNumber; }
  int64_t GetLastAskedAt() const { return m_nLastAskedAt; }
  uint64_t GetLastAnsweredNumber() const { return m_nLastAnsweredNumber; }
  uint32_t GetUnansweredInARow() const { return m_nUnansweredInARow; }
  void NoteAskedAgain(int64_t nNow) {
    ++m_nUnansweredInARow;
    m_nLastAskedAt = nNow;
  }
  // An answer came to the request of that number, late or not.
  void NoteAnswered(uint64_t nRequestNumber);
  int64_t GetLastAnsweredAt() const { return m_nLastAnsweredAt; }
  // Requests made to tell the rate of a clock measured anew (see CDecoderList::AskForRate).
  uint32_t GetRateRequests() const { return m_nRateRequests; }
  void NoteRateRequest() { ++m_nRateRequests; }
  // A late answer is told once, until a prompt one comes.
  bool TakeLateTold() {
    const bool bWas = m_bLateTold;
    m_bLateTold = true;
    return !bWas;
  }
  void ClearLateTold() { m_bLateTold = false; }
  // A member of a sync group whose own answers disagree with the group is told once, until it
  // agrees again.
  bool TakeGroupDisagreementTold() {
    const bool bWas = m_bGroupDisagreementTold;
    m_bGroupDisagreementTold = true;
    return !bWas;
  }
  void ClearGroupDisagreementTold() { m_bGroupDisagreementTold = false; }
  // The awaited request of that id; null when there is none.
  const STimeRequest* FindTimeRequest(int64_t nRequestId) const;
  // The answer to that request is taken.
  void TakeTimeRequest(int64_t nRequestId);
  int64_t GetLastHandledRequestId() const { return m_nLastHandledRequestId; }
  int64_t GetSyncTime1() const { return m_nSyncTime1; }
  int64_t GetSyncTime2() const { return m_nSyncTime2; }
  bool HasClockOffset() const { return m_clock.HasOffset(); }
  // The offset on the program clock that passings get now (at the latest reading).
  int64_t GetClockOffset() const { return ClockOffsetAt(m_clock.GetLatestReading()); }
  bool HasTime() const { return m_bHasTime; }
  int64_t GetLastPassingRtc() const { return m_nLastPassingRtc; }
  int64_t GetLastPassingUtc() const { return m_nLastPassingUtc; }

  uint8_t GetGpsState() const { return m_nGps; }
  void ClearGpsState() { m_nGps = 0; }
  uint8_t GetNoise() const { return m_nNoise; }
  uint8_t GetLastPingBoxCount() const { return m_nLastPingBoxes; }
  uint8_t GetExpectedPingBoxCount() const { return m_nExpectedPingBoxes; }

  uint8_t GetNetworkPortByte() const { return m_nNetworkPort; }
  // Network settings as the decoder reported them, host order.
  uint32_t GetAddress() const { return m_nAddress; }
  uint32_t GetSubnetMask() const { return m_nSubnetMask; }
  uint32_t GetGateway() const { return m_nGateway; }
  uint32_t GetNameServer() const { return m_nNameServer; }
  // The address the decoder reported over its port (not over UDP), host order; 0 when none.
  uint32_t GetPortReportedAddress() const { return m_nPortReportedAddress; }
  // The source of the datagrams of a decoder heard only by UDP, host order; 0 when none.
  uint32_t GetLearnedAddress() const { return m_nLearnedAddress; }
  // The peer its port reached when it last connected, host order; 0 when not known. Its log
  // items are about that peer.
  uint32_t GetConnectionAddress() const { return m_nConnectionAddress; }
  void SetLearnedAddress(uint32_t nAddress) { m_nLearnedAddress = nAddress; }

  uint16_t GetSquelch() const { return m_nSquelch; }
  int32_t GetGateTime() const { return m_nGateTime; }
  int32_t GetPhotocell1Time() const { return m_nPhotocell1Time; }
  int32_t GetPhotocell2Time() const { return m_nPhotocell2Time; }
  int32_t GetSyncTime() const { return m_nSyncTimeSetting; }

  const std::string& GetTimelineName() const { return m_strTimelineName; }
  int32_t GetTimelineId() const { return m_nTimelineId; }
  int32_t GetFirstTimelineId() const { return m_nFirstTimelineId; }
  int32_t GetTimelineExtra() const { return m_nTimelineExtra; }

  int32_t GetPhotocell1Input() const { return m_nPhotocell1Input; }
  int32_t GetPhotocell2Input() const { return m_nPhotocell2Input; }
  int32_t GetStartPulseInput() const { return m_nStartPulseInput; }
  int32_t GetFourthInput() const { return m_nFourthInput; }
  void SetInputs(int32_t nPhotocell1, int32_t nPhotocell2, int32_t nStartPulse, int32_t nFourth);
  uint32_t GetSpecialInputs() const { return m_nSpecialInputs; }
  void SetSpecialInputs(uint32_t n) { m_nSpecialInputs = n; }

  // Passing numbering: the range the decoder reported in memory, the last id held.
  int32_t GetRangeFirst() const { return m_nRangeFirst; }
  int32_t GetRangeLast() const { return m_nRangeLast; }
  bool IsPowerCycled() const { return m_bPowerCycle; }
  bool IsRecoveryPending() const { return m_bRecoveryPending; }
  int32_t GetLastPassingId() const { return m_nLastPassingId; }
  bool HasPassingsInfo() const { return m_bPassingsInfo; }
  uint32_t GetProgressCount() const { return m_nProgressCount; }
  uint32_t GetProgressTotal() const { return m_nProgressTotal; }
  // The ids delivered to the clients (live or restored) since the decoder last connected: a
  // resend of one of them is not parked again.
  CPassingIdSet& GetDeliveredIds() { return m_delivered; }

 private:
  void Log(const char* pszLabel, const std::string& strText, uint8_t nPriority = 100) const;
  void Send(std::unique_ptr<CMessage> pCommand) const;
  void SendHeaderCommand(uint16_t nId) const;
  // A command of that layout addressed to this decoder on its port.
  template <class TCommand>
  TCommand Addressed() const {
    TCommand c;
    c.nPort = m_nPort;
    c.nDecoderId = m_nId;
    return c;
  }
  void OnVersion(const SDecVersionRecord& r);
  void OnNetwork(const SDecNetworkValues& values, bool bExtended, uint8_t nFlag, uint32_t nExtra, bool bFromPort);
  void OnTiming(const SDecTimingValues& values);
  void OnPassingsInfo(const SDecPassingsInfoRecord& r);
  void OnTimeline(const SDecTimelineRecord& r);
  void OnBeep();
  void LogGateTime();
  // Adds the ids of [first, last] that are neither stored, delivered nor asked for already to
  // what is fetched, and asks for the next piece.
  void Recover(uint32_t nFirst, uint32_t nLast);
  // The last id taken, or else the one before the first id seen; -1 when neither is known.
  int64_t KnownLastId() const;
  // Where the server's account of the decoder begins, below which a passings info's range is not
  // fetched: the first id the passing file holds of it, at most the one after the last id taken
  // when the passings info came; -1: the whole range is fetched.
  int64_t AccountStart() const;
  void RunRecoveryCheck();
  void SendNextPiece();
  bool IsAsking() const { return m_nAskedFirst <= m_nAskedLast; }
  // A new connection: what was asked for on the old one is asked again if still missing.
  void ResetRecovery();
  void ClearTimeBase();
  // The offset came: what waited for it goes on.
  void OnClockOffsetTaken();
  int64_t OffsetOnScale(const SClockModel& line, int64_t nReading) const;

  CDecoderHost& m_host;

  const uint32_t m_nId;
  const uint32_t m_nIdCopy;
  int32_t m_nPort;
  int32_t m_nReportedId = -1;

  bool m_bConnected = false;
  bool m_bSeen = false;
  uint32_t m_nSilence = 0;
  uint32_t m_nSightings = 20;
  uint32_t m_nErrorFlags = 0;

  uint32_t m_nType = 0;
  std::string m_strName = "Unknown";
  std::string m_strVersion;
  std::string m_strText1;
  std::string m_strText2;
  int32_t m_nVersionValue = 0;
  int64_t m_nVersionValue64 = 0;
  uint16_t m_nBuild = 0;
  uint32_t m_nOptions = 0;
  // A version record came since the start (Devices.dat keeps no build).
  bool m_bVersionKnown = false;

  int32_t m_nSyncNumber = -1;
  bool m_bUtc = false;
  std::vector<STimeRequest> m_timeRequests;
  int64_t m_nLastHandledRequestId = kNoTime;
  int64_t m_nSyncTime1 = kNoTime;
  int64_t m_nSyncTime2 = kNoTime;
  bool m_bHasTime = false;
  int64_t m_nLastPassingRtc = kNoTime;
  int64_t m_nLastPassingUtc = kNoTime;
  bool m_bTimeCheck = false;
  bool m_bTimeCheckUnanswered = false;
  uint32_t m_nTimeCheckTicks = 0;
  uint64_t m_nTimeCheckRequest = 0;  // 0: the check's request is not made yet
  uint64_t m_nRequestNumber = 0;     // of the last request made
  uint64_t m_nLastAskedNumber = 0;
  int64_t m_nLastAskedAt = kNoTime;  // monotonic
  uint64_t m_nLastAnsweredNumber = 0;
  uint32_t m_nUnansweredInARow = 0;
  int64_t m_nLastAnsweredAt = kNoTime;  // monotonic
  uint32_t m_nRateRequests = 0;
  bool m_bLateTold = false;
  bool m_bGroupDisagreementTold = false;
  bool m_bEarlierLineTold = false;
  bool m_bClockRestarted = false;
  bool m_bMeasuredSinceConnect = false;
  CClockMeasure m_clock;
  const CTimeScale* m_pScale = nullptr;

  uint8_t m_nGps = 0;
  uint8_t m_nStatusByte = 0;     // the satellites the decoder last reported
  int32_t m_nStatusValue = -1;   // the status record's 32-bit value
  uint8_t m_nNoise = 255;
  uint8_t m_nLastPingBoxes = 0;
  uint8_t m_nExpectedPingBoxes = 0;

  uint8_t m_nNetworkPort = 1;
  uint32_t m_nAddress = 0;
  uint32_t m_nSubnetMask = 0;
  uint32_t m_nGateway = 0;
  uint32_t m_nNameServer = 0;
  uint8_t m_nNetworkFlag = 1;
  int32_t m_nNetworkExtra = 0;
  uint8_t m_nComPort = 0;
  uint32_t m_nPortReportedAddress = 0;
  uint32_t m_nLearnedAddress = 0;
  uint32_t m_nConnectionAddress = 0;

  uint16_t m_nSquelch = 0;
  int32_t m_nGateTime = 240;
  int32_t m_nPhotocell1Time = 40;
  int32_t m_nPhotocell2Time = 40;
  int32_t m_nSyncTimeSetting = 5000;

  std::string m_strTimelineName;
  int32_t m_nTimelineId = 257;
  int32_t m_nFirstTimelineId = -1;
  int32_t m_nTimelineExtra = -1;
  uint8_t m_nDevice = 0;

  int32_t m_nPhotocell1Input = 1;
  int32_t m_nPhotocell2Input = 0;
  int32_t m_nStartPulseInput = 2;
  int32_t m_nFourthInput = 3;
  uint32_t m_nSpecialInputs = 0;

  int32_t m_nRangeFirst = -1;
  int32_t m_nRangeLast = -1;
  int64_t m_nRangeFloor = -1;  // see AccountStart
  bool m_bPowerCycle = false;
  bool m_bRecoveryPending = false;
  uint32_t m_nProgressCount = 0;
  uint32_t m_nProgressTotal = 0;
  int32_t m_nLastPassingId = -1;
  uint32_t m_nFirstSeenId = kNoPassingId;
  bool m_bPassingsInfo = false;
  CPassingIdSet m_delivered;
  bool m_bRecoveryDue = false;
  // Ids still to be asked for on this connection, and the piece asked for (first > last:
  // none) with the seconds it has waited.
  CPassingIdSet m_wanted;
  CPassingIdSet m_asked;
  uint32_t m_nAskedFirst = 1;
  uint32_t m_nAskedLast = 0;
  uint32_t m_nAskedTicks = 0;
  CPassingIdSet m_missing;
  CPassingIdSet m_untaken;
  CPassingIdSet m_stored;
  CPassingIdSet m_unconfirmed;
};
