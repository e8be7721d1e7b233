#pragma once
#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "decoders/DecoderRecords.h"
#include "decoders/PingBox.h"
#include "decoders/state/DecPassing.h"
#include "decoders/state/Decoder.h"
#include "decoders/state/TimeScale.h"

class CDecoderHost;
class CMessage;
class CZBBuffer;

// The Decoder Manager's knowledge of its decoders: one CDecoder per decoder id, in creation
// order too; which records it believes; the time-base decoder that the program clock follows;
// the intake of passings and the passings that decoders resend, parked until a client restores
// them; the ping boxes; the decoder requests of clients; lost decoders; and its settings.
//
// How the Decoder Manager drives it, all on its own thread (the list takes no locks):
//  - decoder channel records and internal messages: Dispatch, which takes every id that the
//    list handles and is false for any other; a record decoded from a UDP datagram goes to
//    OnDatagramRecord with the datagram's source address instead;
//  - MSG_DEC_CONNECTION_LOST with a negative number (a closed listen connection) and client
//    request 35 (after the port list removed the port): OnPortRemoved;
//  - client requests 66, 68, 69, 72, 77, 87, 112, 145, 256, 272, 273: OnClientRequest;
//    83: RestorePassings; replies 64, 74 and 82: WriteDecoderList, WritePingBoxList,
//    WriteParkedPassings; request 22 and the 20-second duty: Refresh;
//  - MSG_DEC_RUN_FLAG from the Data Manager: SetRunFlag;
//  - every second: OnTimer; its own SyncNow asks HasSyncableTimeBase, and its 2-second check
//    after a UDP time request runs CheckUdpSync;
//  - Devices.dat: LoadDevices and SaveDevices give and take the part after the version word
//    and session id; LoadSettings once at start, SaveSettings with every save.
//
// Outside input is never half applied: a record or request that does not read whole is
// dropped and logged ("decodermessagedropped").
//
// Module settings (texts in the module's settings file):
//   "Devices/Count", "Devices/Device<n>/MACAddress"  decoder id texts to connect to by TCP/IP
//                    (port 5403) when the decoder is heard over UDP without a port;
//   "Timebase/Auto", "Timebase/MAC", "Timebase/TimezoneName", "Timebase/UTCOffset"  the
//                    time-base values, written for clients to read; at start the computer's
//                    own time zone and automatic choice apply;
//   "Devices/MaxUDPDecoders"  how many decoders without a port the list holds before a
//                    datagram may create no more (default 64);
//   "Devices/MaxDecoders"  how many decoders the list holds at most (default 1024): to add one
//                    more, one is forgotten that is not connected and never gave a passing (the
//                    oldest), or is connected and never got ready (never answered both its
//                    passings-info request and its time) for half the silence limit (the longest
//                    waiting), one with nothing to fetch first; a decoder that got ready is never
//                    forgotten. When there is none, the new one is not added and is asked again
//                    once there is;
//   "Devices/MaxDecodersPerConnection"  how many decoders one connection of the listen server
//                    may hold (default 16);
//   "Devices/SilenceLimit"  seconds without a record from its port after which a connected
//                    decoder is lost (default 20);
//   "Timebase/JumpTolerance"  milliseconds (default 300) by which a decoder's time answer may
//                    differ from its held clock offset before it counts as a jump of its clock.
//
// Which connection speaks for a decoder: a decoder connected on a port or listen connection is
// believed only there. A record that names it from another one is refused and logged
// ("decoderrefused"), until its own connection closes or it is lost to silence; then the next
// connection it is heard on takes it. A listen connection from the address of the decoder's own
// may be the decoder back after a cable pull, its old connection half open (no close comes):
// the old one is asked for its time (a probe), and is taken for dead only when it gives no
// answer within kProbeTimeout on the monotonic clock; a pause alone never ends it. Meanwhile
// the newcomer is refused and remembered (the latest per decoder), and the moment the old one
// is known dead (probe unanswered, closed, or lost to silence) it is taken as the decoder's
// connection and asked for its time and what it holds, without waiting for a record of its own.
// An answer on the old connection to a time request made after the probe ends the wait: the
// newcomer stays refused and is forgotten. One probe at a time, at most one per kProbeGap: a
// newcomer that finds none waiting within it is refused without a wait. A newcomer that closes
// is forgotten, but the probe it called for still decides: on a link that keeps dropping the
// newcomers come and go while the old connection stays half open, and one that let the bound
// pass unanswered is closed all the same; the next connection that speaks for the decoder then
// takes it at once. The verdict waits while records read before it wait in the module's own
// queue (CDecoderHost::GetWaitingRecords): the answer may be among them. Nothing a refused
// connection sends is stored or sets the decoder's clock. Passings held for a decoder count only
// on the connection that sent them: when the decoder moves to another one they are dropped, and
// the new connection's passings info and live ids show what to fetch. A datagram counts for such
// a decoder only as the time answer of one on a serial port: one connected over TCP answers its
// time on its connection.
//
// Time: every decoder's clock is measured against the computer's counter (CClockMeasure: a line
// of its own rate, from what its time answers leave open; an answer that the link held up
// measures nothing; the first offset, and the offset after its clock moved, come from a quick
// answer or what several leave open, the passings waiting meanwhile within a bound; a better
// line is taken in gradually). The scale (CTimeScale) puts those on the program clock: the time
// base's clock, whose passings keep their offset, and the program clock is steered onto it every
// second, so it runs at the time base's rate. A prompt answer beyond what the line and a clock's
// drift leave open is a move of that decoder's own clock (logged "clockoutofsync"): its offset
// is taken anew, and for the time base the scale goes on from where it stands, as it does for a
// new time base. No sync reset makes a decoder's passings wait unless its own clock moved.
// A jump need not wait for the next answer: a live passing (not of a UTC decoder, which keeps
// its clock on UTC) that the line puts where its arrival says it cannot have been made
// (CClockMeasure::DisagreesWithArrival: later than its arrival, or earlier by more than the
// tolerance and the link's usual round trip), a status that reports a change of the decoder's
// GPS state, or passings info that says it was powered up, has the decoder asked for its time
// at once, and its passings wait for a prompt answer, so that each one timed after a jump gets
// the offset taken after it, while one that was only held up on its way keeps its time.
// A decoder's measure is its own, not its connection's: a decoder heard again on a new
// connection goes on with it (its answers judged against it), and a move keeps the line before
// it for the passings its clock made then. The measures, the scale and where the program clock
// stands on it are written (SaveClocks) and taken back at the next start on the same boot of the
// computer (LoadClocks), so a restart moves no passing.
// From the first decoder time that rests on the program clock on, a change of the computer's
// time zone no longer moves the clock's shift, so the scale of the passing times never jumps.
class CDecoderList {
 public:
  // Passings of one decoder held while it is not ready (see OnPassing), and of all decoders.
  static constexpr size_t kMaxHeldPassings = 4096;
  static constexpr size_t kMaxHeldAll = 65536;
  // Decoders not yet known whose passings are held while their version is asked for; of those
  // beyond, only where their passings start is kept (see OnPassing).
  static constexpr size_t kMaxHeldUnknownDecoders = 16;
  // Resends finished while their passings are held, per decoder (a decoder is asked for one
  // piece at a time).
  static constexpr size_t kMaxHeldResends = 16;
  // Passings parked for one decoder (resent unasked), and for all decoders.
  static constexpr size_t kMaxParkedPassings = 10000;
  static constexpr size_t kMaxParkedAll = 20000;
  static constexpr uint32_t kDefaultMaxUdpDecoders = 64;
  static constexpr uint32_t kDefaultMaxDecoders = 1024;
  static constexpr uint32_t kDefaultMaxPerConnection = 16;
  static constexpr uint32_t kAutoConnectTcpPort = 5403;
  // A connected decoder silent this many seconds is lost (module setting
  // "Devices/SilenceLimit").
  static constexpr uint32_t kLostAfterTicks = 20;
  // Microseconds within which a decoder's listen connection must answer the time request that a
  // newcomer from its address calls for, or be taken for dead: longer than a link stalls while
  // a wireless decoder roams (a few seconds), far shorter than the silence limit.
  static constexpr int64_t kProbeTimeout = 5'000'000;
  // Microseconds from one probe of a decoder's connection to the next at the soonest: a peer
  // that keeps connecting from the decoder's address cannot keep the decoder answering.
  static constexpr int64_t kProbeGap = 1'000'000;
  static constexpr uint32_t kAccountWaitTicks = 30;
  static constexpr uint32_t kCommand1103Ticks = 32;
  static constexpr uint32_t kPingBoxTicks = 182;
  static constexpr uint32_t kAutoConnectSightings = 20;
  // Timeline ids of a decoder that is preferred as time base.
  static constexpr int32_t kTimelineFinish = 257;
  static constexpr int32_t kTimelineFinish2 = 1025;
  // A time base whose answer has the program clock further off its scale than this is logged
  // ("clockoutofsync", "Computer clock out of sync").
  static constexpr int64_t kClockStepWarning = 1000000;
  // A decoder's time answer this far (microseconds) from its held clock offset is a jump of
  // its clock (setting "Timebase/JumpTolerance", milliseconds); a smaller move beyond what its
  // drift explains is taken alike, and logged as a move. The program clock further off the scale
  // than this is set in one step.
  static constexpr int64_t kDefaultJumpTolerance = 300000;

  explicit CDecoderList(CDecoderHost& host);
  virtual ~CDecoderList();
  CDecoderList(const CDecoderList&) = delete;
  CDecoderList& operator=(const CDecoderList&) = delete;

  // --- the decoder channel -----------------------------------------------------------------
  // Hands a message of the decoder channel to its handler; false when the id is not the
  // list's (the manager handles or drops it). A record from another connection than the one
  // its decoder is connected on is taken and dropped here (see the class comment).
  bool Dispatch(CMessage& message);
  // A record decoded from a datagram from that IPv4 source (host order). It counts for a known
  // decoder only when it comes from the decoder's known address (its port's peer, else the
  // address it reported over its port, else, heard only by UDP, the source of its first
  // datagram); from anywhere else it is dropped and logged ("udprefused") once per decoder.
  void OnDatagramRecord(CMessage& record, uint32_t nSourceAddress);

  // The handlers Dispatch calls.
  // Passings (0x1001, and 0x1006 read in its own layout). A passing counts only once its
  // decoder is ready: it has answered its passings-info request, has its clock offset (a UTC
  // decoder too), its clock is not being checked, and the passing file's account is not
  // awaited (AwaitStoredAccount), and, for a decoder the server keeps no last id of, the first
  // passing seen of it is on disk. Until then the passings that came over a port are held, at
  // most kMaxHeldPassings per decoder and kMaxHeldAll in all, and go through the intake in
  // arrival order as soon as the decoder is ready. A passing beyond either bound is refused, at
  // the connection that sent it; like the held ones it is an untaken id of its decoder
  // (CDecoder::NoteUntaken), fetched from the decoder's memory once it is ready, whatever its
  // session. A passing of a decoder not yet known asks its port for the decoder's version. The
  // passings of at most kMaxHeldUnknownDecoders such decoders are held; of every other one only
  // the ids it sent are noted (its first live one, and the span of all), however many wait: once
  // it is known they are untaken ids, and its first live id is its first passing seen. They are
  // bounded as decoders are: at most "Devices/MaxDecoders", and "Devices/MaxDecodersPerConnection"
  // from one listen connection; beyond, what a decoder sends is not noted, said once per
  // connection ("passingignored"); one that sends nothing for the silence limit is forgotten, as
  // a hold of a decoder not yet known is let go. The first live passing seen of a decoder
  // the server keeps no last id of (CDecoder::NoteSeen) is written to Devices.dat before it is
  // taken (CDecoderHost::SaveDevicesFile), so a crash at any moment after leaves the decoder's
  // last id below it. Writes are bounded in rate: one that is due ends the decoder's wait when
  // it is made (OnDevicesWritten), carrying every decoder seen meanwhile, however many.
  //
  // A decoder that is not connected (its connection closed, or lost to silence) and not ready
  // is let go once it has been silent for the silence limit (one lost to silence at that tick):
  // its held passings are dropped and logged with their range ("passingsletgo"). They came on
  // the decoder's own last connection, so they stay untaken ids, fetched if it comes back, and
  // the decoder may be forgotten to make room. A hold from a connection the decoder has left
  // for another is dropped at once instead (DropReplacedHold), and its ids are no longer
  // wanted: whoever sent them, the new connection's passings info and live ids show what to
  // fetch. The same let-go holds for a decoder not yet known that sent nothing for that long. A record costs the same whatever other decoders hold: only the
  // decoder it names is looked at (the passing file's account and the time answers the server
  // asked for look at every held decoder).
  void OnPassing(CMessage& message);
  void OnPassingShort(CMessage& message);
  void OnStatus(CMessage& message);
  void OnTime(CMessage& message);
  void OnResendDone(CMessage& message);
  void OnTimeRequestSent(CMessage& message);
  void OnSyncPulse(CMessage& message);
  void OnPingBox(CMessage& message);
  void OnDecoderMessage(CMessage& message);
  void OnSpecialRecord(CMessage& message);
  void OnSpecialStatus(CMessage& message);
  void OnRecord45(CMessage& message);
  void OnFlashRecord(CMessage& message);
  void OnRecord47(CMessage& message);

  // --- clients -----------------------------------------------------------------------------
  void OnClientRequest(CMessage& request);
  // Request 83: count, then pairs. A pair names a parked passing by decoder id and passing
  // id; a first value that names no known decoder is the kind a module-side client writes
  // (1 transponder, 0 input), and the pair takes the one parked passing of that id and kind,
  // only when exactly one matches. Each parked passing is taken at most once.
  void RestorePassings(CMessage& request);
  // Count, then each parked passing (id, binary form), decoder by decoder, ids ascending.
  void WriteParkedPassings(CZBBuffer& buffer) const;
  // What is held when the module stops: a text for the report ("" when nothing), saying which
  // decoders' passings are not stored and are fetched again by the next start.
  std::string DescribeHeld() const;
  // Reply 64: count, each decoder's record and time-base values, then the time-base settings.
  void WriteDecoderList(CZBBuffer& buffer) const;
  // Reply 74: count, then each ping box.
  void WritePingBoxList(CZBBuffer& buffer) const;

  // --- the passing file's account ----------------------------------------------------------
  // The Data Manager of this process keeps the passing file: until its account of what the
  // file holds comes (MSG_DEC_PASSINGS_STORED, at most kAccountWaitTicks seconds), no decoder
  // is ready, so that nothing is fetched again that the file holds and nothing is taken for
  // missing that it lacks. Without a Data Manager recovery goes by Devices.dat's last ids.
  void AwaitStoredAccount();
  void StopAwaitingAccount();
  bool IsAccountAwaited() const { return m_bAccountAwaited; }
  // Devices.dat was written: the decoders whose first passing seen waited for it may be ready.
  void OnDevicesWritten();
  // MSG_DEC_PASSINGS_STORED from the own Data Manager.
  void OnStoredPassings(CMessage& message);

  // --- duties ------------------------------------------------------------------------------
  void OnTimer();
  void Refresh();
  void OnPortRemoved(int32_t nPort);
  void SetRunFlag(uint32_t nRunFlag) { m_nRunFlag = nRunFlag; }
  // A time base that has a port and is connected: the UDP time broadcast has a meaning.
  bool HasSyncableTimeBase() const;
  // After a UDP time request: every connected decoder that did not answer it is asked
  // directly.
  void CheckUdpSync();

  // --- decoders and time base --------------------------------------------------------------
  // Null for the types that are never made (9, 23, 32) and for an id already held.
  CDecoder* CreateDecoder(int32_t nPort, uint32_t nDecoderId, uint32_t nType);
  // Automatic choice after a start that took back the scale: the decoder the scale follows is
  // the time base again when it is back, whichever decoder is back first; a decoder back before
  // it is put on that scale by its own kept measure meanwhile. It is waited for as a time base
  // that fell silent is, the silence limit ("Devices/SilenceLimit") from the start; one not back
  // by then is lost, and the time base is chosen among the decoders connected.
  void SelectTimeBase();
  void SetTimeBase(CDecoder* pCandidate);
  // The decoder the kept scale follows, while it is waited for (see SelectTimeBase); null when
  // none is.
  CDecoder* GetAwaitedTimeBase() const;
  // Every decoder's synchronisation values go and every decoder is asked again; the measures of
  // their clocks stay (a change of time base moves no clock; a clock that did move, as after a
  // power failure, shows it by its next answer).
  void ResetSync(const std::string& strReason);
  void BroadcastTimeBase();
  void UseComputerTimeZone();

  // --- the clocks, kept across a restart ---------------------------------------------------
  // The scale, where the program clock stands on it, the UTC state, and each decoder's measure,
  // with the counter they were written at (the counter goes on across a restart of the server,
  // not across one of the computer: the caller keeps which boot it was).
  void SaveClocks(CZBBuffer& buffer);
  // Takes them back at the start, after LoadDevices: false, nothing taken, when they do not read
  // whole (exactly nTrailing bytes are left after them), hold what no measure can, put the
  // program clock further from the scale than its steering leaves it, or were written at a
  // counter later than now; strWhy says which. The program clock is set where it stood on the
  // scale (logged). Measures of decoders the list does not hold are left out. At most
  // kMaxStoredClocks are read. nLayout kFirstClocksLayout: as the first clocks file wrote them,
  // without the lines kept before each change.
  static constexpr uint32_t kMaxStoredClocks = 4096;
  static constexpr uint32_t kFirstClocksLayout = 1;
  bool LoadClocks(CZBBuffer& buffer, std::string& strWhy, uint32_t nLayout = 0, uint32_t nTrailing = 0);
  // The same part written before a gap of nUncounted that the counter did not count (the computer
  // slept; the boot-time clock, nSlept ahead of the counter now, and the wall clock, nWallAhead,
  // both counted it): its measures hold no more, but the time base's clock ran on at the scale's
  // rate, and the program clock is set where it would stand on the scale now (started on the wall
  // clock, it would move every passing after the restart by as far as it had been steered off
  // it). nOffWall: where that puts it against the wall clock. False, the program clock as it is,
  // when the part says of no scale a clock followed, or puts the program clock further off the
  // wall clock than a time base can have steered it since the computer started; strWhy says why.
  // Nothing else is taken.
  static constexpr int64_t kMostSteeredPpm = 1000;
  bool CarryClock(CZBBuffer& buffer, int64_t nUncounted, int64_t nSlept, int64_t nWallAhead, int64_t& nOffWall,
                  std::string& strWhy);
  // Whether the clocks are to be written now (true: the caller writes them with SaveClocks). A
  // restart goes on from what was last written: they are due as soon as that would put some
  // decoder's passings, or the program clock, further than kKeptWithin from where they go now, a
  // decoder's offset came or went, or the scale follows another clock or its UTC state changed.
  // What a restart does without (answers its fits take, a line still within the bound) waits
  // kKeptRefresh; bEnd (the module stops): whatever changed.
  static constexpr int64_t kKeptWithin = 500;
  static constexpr int64_t kKeptRefresh = 60'000'000;
  bool TakeClocksDue(bool bEnd = false);
  // The clocks could not be written: they are due again.
  void OnClocksNotWritten() { m_kept.bValid = false; }

  // --- files and settings ------------------------------------------------------------------
  // The decoder part of Devices.dat. A part that does not read empties the list and is false.
  bool LoadDevices(CZBBuffer& buffer, uint32_t nFileVersion);
  // Writes at most nMaxBytes, so that the file is never more than its load reads: when the
  // decoders do not fit, those that never gave a passing are left out first, the newest first
  // (logged "devicessave"). The decoders written keep their creation order.
  void SaveDevices(CZBBuffer& buffer, size_t nMaxBytes = SIZE_MAX) const;
  void LoadSettings();
  void SaveSettings();

  CDecoder* FindDecoder(uint32_t nDecoderId) const;
  const std::vector<CDecoder*>& GetDecoders() const { return m_order; }
  CDecoder* GetTimeBase() const { return m_pTimeBase; }
  uint32_t GetTimeBaseId() const { return m_nTimeBaseId; }
  bool IsAutoTimeBase() const { return m_bAuto; }
  int32_t GetUtcOffset() const { return m_nUtcOffset; }
  const std::string& GetTimeZoneName() const { return m_strTimeZoneName; }
  uint32_t GetRunFlag() const { return m_nRunFlag; }
  bool IsUtcMode() const { return m_nRunFlag != 0 || m_bUtcSynchronised; }
  int64_t GetNetworkSyncTime() const { return m_nNetworkSyncTime; }
  const std::vector<std::string>& GetAutoConnect() const { return m_autoConnect; }
  size_t GetParkedCount() const { return m_nParkedCount; }
  size_t GetHeldCount(uint32_t nDecoderId) const;
  size_t GetHeldCount() const { return m_nHeldCount; }
  const CPingBox* FindPingBox(const std::string& strKey) const;
  size_t GetPingBoxCount() const { return m_pingBoxes.size(); }
  uint64_t GetRefusedDatagrams() const { return m_nRefusedDatagrams; }
  uint64_t GetRefusedRecords() const { return m_nRefusedRecords; }

 private:
  struct SHold {
    std::deque<SDecPassRecord> records;
    // Passings refused beyond a bound since the hold began.
    uint64_t nRefused = 0;
    // The ids held and refused: [first, last], first > last while none.
    uint32_t nFirstId = 0xFFFFFFFF;
    uint32_t nLastId = 0;
    // Seconds its decoder has not been connected (one not yet known: has sent nothing).
    uint32_t nIdleTicks = 0;
    // Resends the decoder finished while their passings were held: first and last id.
    std::vector<std::pair<uint32_t, uint32_t>> resent;
    // The connection (port) all of it came from: only there does it count as the decoder's.
    int32_t nPort = -1;
    // Every id it took or refused, as the decoder's untaken ids note them (bounded alike).
    CPassingIdSet noted;
    // While its decoder waits for a time answer: when that was last told (monotonic; no time:
    // not yet) and the passings held since.
    int64_t nTimeToldAt = kNoTime;
    uint64_t nTimeWaited = 0;
  };
  // Found in constant time: every record of a held decoder looks for its hold.
  using CHolds = std::unordered_map<uint32_t, SHold>;

  bool AcceptRecord(CDecoder& decoder, int32_t nPort, uint16_t nId);
  // The records Dispatch hands on.
  void DispatchRecord(CMessage& message);
  // True (logged) when the record names a decoder connected on another port or connection. A
  // connection of the listen server from the address of the decoder's own is remembered and
  // the old one probed (see the class comment); one whose wait ended with the old one dead
  // has the decoder by then, and its record counts.
  bool IsFromAnotherConnection(int32_t nPort, uint32_t nDecoderId);
  // A newcomer from the address of the decoder's own claims it: remembered, and the decoder's
  // connection probed unless a probe waits already. False when it is refused without a wait
  // (the last probe went out less than kProbeGap ago).
  bool ClaimFromSameAddress(CDecoder& decoder, int32_t nNewcomer);
  // Ends a probe that got no answer in time: the decoder's connection is closed and the
  // newcomer, when one waits, takes the decoder; else the next connection that speaks for it.
  void CheckProbe(uint32_t nDecoderId);
  // The decoder's connection answered the time request nRequestId.
  void OnProbeAnswer(CDecoder& decoder, int64_t nRequestId);
  // The decoder leaves its connection (closed or lost): the newcomer that waited for it, or
  // -1; the claim ends either way.
  int32_t EndClaim(uint32_t nDecoderId);
  // The newcomer becomes the decoder's connection, as if a record had come from it (logged with
  // what became of the old one).
  void TakeNewcomer(CDecoder& decoder, int32_t nOld, int32_t nNewcomer, const std::string& strWhy);
  // Whether a decoder that a record announces may be added now; makes room when the list is
  // full. Logged when not; one refused because the list is full waits for room
  // (m_roomWaiters).
  bool MayCreate(int32_t nPort, uint32_t nDecoderId);
  // A decoder may be added now: the list is not full, or holds one that may be forgotten.
  bool HasRoom() const;
  // Every second: once there is room, the decoders refused for the lack of it are asked their
  // version again, whatever they send meanwhile (one that sends only passings would be asked
  // by nothing else).
  void AskWaitingForRoom();
  // Forgets a decoder that may go (see "Devices/MaxDecoders"); false when none may.
  bool ForgetUnused();
  bool IsForgettable(const CDecoder& decoder) const;
  // Every second: how long each connected decoder has waited without getting ready.
  void CountUnready();
  uint32_t UnreadyForgetTicks() const { return std::max<uint32_t>(1, m_nLostAfterTicks / 2); }
  void Drop(const CMessage& message, const char* pszReason);
  void SendVersionRequest(int32_t nPort, uint32_t nDecoderId);
  void SendToClients(const CMessage& message) const;
  void Log(const char* pszLabel, const std::string& strText, uint8_t nPriority, uint32_t nUserValue = 0) const;

  // Intake.
  void Intake(const SDecPassRecord& record);
  // A passing that came by datagram while its decoder is not ready: nothing holds it (only a
  // decoder on a port gets ready). The first is logged at once ("passingignored"), the rest of
  // the decoder's once a minute with their count (TellIgnored, every second).
  void Ignore(const CDecoder& decoder, const SDecPassRecord& record);
  void TellIgnored();
  // Passings held for a decoder without its clock offset (one that does not answer its time
  // requests): told as they start to wait, then once a minute with their count.
  void TellWaitingForTime(SHold& hold, const CDecoder& decoder, uint32_t nPassingId);
  void TellStillWaitingForTime();
  bool IsReady(const CDecoder& decoder) const;
  void Hold(CDecoder& decoder, const SDecPassRecord& record);
  void HoldUnknown(const SDecPassRecord& record);
  // The ids a decoder not yet known sent, when its passings are not held.
  void NoteUnknown(const SDecPassRecord& record);
  void EraseSeenUnknown(uint32_t nDecoderId);
  // Every second: decoders not yet known that sent nothing for the silence limit are forgotten.
  void LetGoSeenUnknown();
  void AddToHold(SHold& hold, const SDecPassRecord& record, CDecoder* pDecoder);
  // A hold of that decoder from another connection than nPort: what a connection that was
  // replaced (taken over, or closed and followed by another) sent is never released as the
  // decoder's. Dropped and logged ("passingsdropped"); its ids are no longer wanted of the
  // decoder, whose next connection asks it for what it holds.
  void DropReplacedHold(CHolds& holds, uint32_t nDecoderId, int32_t nPort);
  // The held passings of that decoder go through the intake, in arrival order.
  void Release(CDecoder& decoder);
  // The same for every held decoder that is ready: after a time answer the server asked for,
  // which may have made other decoders (its sync group) ready too.
  void ReleaseReady();
  void Take(CDecoder& decoder, const SDecPassRecord& record);
  // After a record of that decoder: when it is ready, its held passings go through the intake,
  // then the recovery that waited for that starts.
  void Settle(uint32_t nDecoderId);
  // The same for every decoder: the passing file's account came or is no longer awaited.
  void SettleAll();
  // A new decoder takes what was held and stored for it while it was not known.
  void Adopt(CDecoder& decoder);
  // The decoder's first passing seen goes to disk; until it is there, the decoder is not ready.
  void NoteFirstSeen(CDecoder& decoder);
  // Every second: pieces of a recovery that got no answer, the wait for the account, the holds
  // of decoders that left, the parked passings dropped, and a parked batch that is due.
  void OnIntakeTick();
  void LetGoHolds(CHolds& holds, bool bKnown);
  void SendPassings(const std::vector<const CDecPassing*>& passings) const;
  void Park(CDecoder& decoder, std::unique_ptr<CDecPassing> pPassing);
  void LogParkedDrops();
  // MSG_DEC_PASSING_BATCH to every client when the parked passings changed since the last one,
  // at most once a tick; later in the tick it is due and the tick sends it.
  void OfferParkedBatch();
  void SendParkedBatch();

  // Time.
  // A request whose answer the decoder is to carry (a network sync pulse, or one sent on its
  // port): where the program clock stood then, and when it went out on the monotonic clock
  // (kNoTime: now).
  void RegisterTimeRequest(CDecoder& decoder, int64_t nRequestId, int64_t nSentAt, bool bPulse);
  // The program clock's offset less its shift: the server time less the local counter.
  int64_t ClockScale();
  // Whether a decoder besides the time base stores its passings on the scale.
  bool OthersOnScale() const;
  // Passings move by the scale's own motion and their decoder's own better line both: each
  // decoder's takes in what the scale leaves of a millisecond a second while the scale moves,
  // the full millisecond once it stops; a scale moving at the full millisecond (a time base
  // alone on it took a measure at once) slows to share it with a decoder that has one.
  void ShareGlides();
  // The local counter now; kNoTime when the program clock does not say.
  int64_t CounterNow();
  // What a clocks part begins with: the counter it was written at, the time base's scale and the
  // program clock's place on it. False: it does not read whole.
  bool ReadClocksHead(CZBBuffer& buffer, bool bFirstLayout, int64_t& nSaved, CTimeScale& scale, uint8_t& nPlace,
                      int64_t& nPlaceOnScale);
  // The program clock is steered onto the scale, stepped when further off than the jump
  // tolerance: a place beyond that is none it can have stood at (strWhy says so).
  bool IsPlaceBeyondSteering(int64_t nPlaceOnScale, std::string& strWhy) const;
  // Decoder times rest on the program clock from here: its shift no longer follows the zone.
  void HoldTimeScale();
  // The decoder's clock moved by about nMoved (its own answer showed it): logged, and its offset
  // is taken anew from this answer as a first one. bGroup: the line it had was its sync group's.
  void OnClockMoved(CDecoder& decoder, int64_t nMoved, bool bGroup, int64_t nComputerTime,
                    const CClockMeasure::SAnswer& answer, int64_t nSeenAt);
  // A time answer of a decoder without an offset (see CClockMeasure::AddSample): true when it has
  // its offset now; else it is asked again.
  bool MeasureClock(CDecoder& decoder, const CClockMeasure::SAnswer& answer);
  // A late answer to a decoder whose clock is being checked: true when it shows the clock moved
  // (then measured anew from it); false when it leaves the line as it is.
  bool OnLateCheckAnswer(CDecoder& decoder, const CClockMeasure::SAnswer& answer, int64_t nRequestId,
                         const CDecoder::STimeRequest& request);
  void LogSlowOffset(const CDecoder& decoder);
  // A live passing timed beyond the jump tolerance from its arrival (late by more than the
  // tolerance and the link's lag): the decoder's clock is checked (CDecoder::StartTimeCheck)
  // and true, the passing is to be held.
  bool CheckArrival(CDecoder& decoder, const SDecPassRecord& record);
  // Every second: checks that got no answer in time end, and the held passings go on; time
  // requests left unanswered are asked again (AskAgain).
  void TickTimeChecks();
  // Every second: ends the wait for the kept time base once it ran the silence limit.
  void TickAwaitedTimeBase();
  // A decoder whose last direct time request got no answer within kAskAgainAfter (or its link's
  // usual round trip and the jump tolerance, when longer) is asked again: while it waits for a
  // measure (no offset, a check, the narrowing run) every time, the wait doubling once
  // kAskAgainSteady went unanswered in a row, up to kAskAgainLongest; else kAskAgainPeriodic
  // times, then the next synchronisation asks.
  static constexpr int64_t kAskAgainAfter = 750'000;
  static constexpr uint32_t kAskAgainSteady = 4;
  static constexpr int64_t kAskAgainLongest = 8'000'000;
  // A clock measured anew whose rate its own answers do not tell yet runs on the others' rate
  // (or none) until they do: it is asked at the first second's tick kRateRequestAfter after each
  // answer, kRateRequests times (twelve minutes on a link that answers within half a second), so
  // that its rate is known within its first minutes, not one synchronisation after another. On a
  // link that jitters by a hundred milliseconds only the few quickest answers tell it: a request
  // every ten seconds brings too few of them, and one every three seconds left a clock 100 ppm off
  // leaning to the others' rate into its fourth minute, 15 ms off. One request at a time, so a
  // slow link is asked no faster than it answers.
  static constexpr int64_t kRateRequestAfter = 500'000;
  static constexpr uint32_t kRateRequests = 720;
  // Then kRateRequestLater after each answer until they do, and for as long as its link jitters
  // (CClockMeasure::IsJittery): on such a link a minute's synchronisation seldom brings one of
  // the few answers that narrow the rate, and a rate left 25 ppm off drifts its passings 1.5 ms
  // a minute.
  static constexpr int64_t kRateRequestLater = 10'000'000;
  void AskForRate(CDecoder& decoder);
  static constexpr uint32_t kAskAgainPeriodic = 2;
  void AskAgain(CDecoder& decoder);
  // The decoder's connection is asked whether it still speaks for a newcomer (see the class
  // comment): nothing else asks it meanwhile.
  bool IsProbed(const CDecoder& decoder) const;
  // Logs a change of the computer's time zone that the held scale does not follow.
  void WatchTimeZone();
  // A sync group shares one clock: a member with no measure of its own takes the decoder's; the
  // time base never takes another decoder's values, and a member measured by its own answers
  // keeps its own (its answers check the group's).
  void CopyToSyncGroup(CDecoder& decoder);
  // The time base's clock as measured now: the scale follows it (see CTimeScale); bMoved: its
  // clock moved, or it is measured anew, and is taken from where the scale stands.
  void FollowTimeBase(bool bMoved, bool bAtOnce = false);
  // Every second (and at once after a time-base answer when it is far): the program clock is
  // moved onto the scale (CTimeScale::Steer), in one step when it is further from it than the
  // jump tolerance (the kernel set it) or bAtOnce (the scale first set from a UTC time).
  void SteerProgramClock(bool bTick, bool bAtOnce = false);
  // The time base's answer as the computer clock check reports it: how far the program clock
  // was from the scale (nDelta), logged ("clocksync", and "clockoutofsync" beyond a second).
  void ReportComputerClock(int64_t nClockOffset, int64_t nDelta, int64_t nComputerTime, int64_t nRtcTime,
                           int64_t nUtcTime, uint16_t nFlags, int64_t nLag);
  static bool IsFinishTimeline(int32_t nTimelineId);

  // Datagrams.
  uint32_t KnownAddress(const CDecoder& decoder) const;
  bool CheckDatagramSource(CDecoder& decoder, uint32_t nSource);
  size_t CountPortless() const;

  int CountActivePingBoxes(uint32_t nDecoderId) const;
  bool HasPingBox(uint32_t nDecoderId) const;
  void ClearDecoders();

  CDecoderHost& m_host;

  std::map<uint32_t, std::unique_ptr<CDecoder>> m_decoders;
  std::vector<CDecoder*> m_order;
  std::vector<std::string> m_autoConnect;

  bool m_bAuto = true;
  CDecoder* m_pTimeBase = nullptr;
  uint32_t m_nTimeBaseId = 0xFFFFFFFF;
  // The time base of the kept scale waited for after a start, and for how many ticks so far.
  uint32_t m_nAwaitedTimeBase = 0xFFFFFFFF;
  uint32_t m_nAwaitedTicks = 0;
  int32_t m_nUtcOffset = 0;
  std::string m_strTimeZoneName;
  uint32_t m_nRunFlag = 0;
  bool m_bUtcSynchronised = false;
  int64_t m_nNetworkSyncTime = kNoTime;
  int64_t m_nJumpTolerance = kDefaultJumpTolerance;
  bool m_bScaleHeld = false;
  bool m_bTimeBaseJumped = false;  // the time base's last answer showed its clock moved
  CTimeScale m_scale;
  // A measure or the scale changed since the clocks were last written (TakeClocksDue).
  bool m_bClocksChanged = false;
  // The clocks as last written or taken back: what a restart would go on with.
  struct SKeptClocks {
    bool bValid = false;
    int64_t nCounter = 0;
    CTimeScale scale;
    bool bPlace = false;
    int64_t nPlace = 0;
    bool bUtc = false;
    bool bHeld = false;
    std::map<uint32_t, CClockMeasure> clocks;
    explicit SKeptClocks(CDecoderClock& clock) : scale(clock) {}
  };
  SKeptClocks m_kept;
  void KeepWritten(int64_t nCounter);
  bool KeptDiverges(int64_t nCounter);
  int64_t m_nZoneShift = kNoTime;  // the computer's zone at the last look

  std::map<uint32_t, std::map<uint32_t, std::unique_ptr<CDecPassing>>> m_parked;
  size_t m_nParkedCount = 0;
  // Parked passings dropped for their bounds, per decoder, not yet logged: count and ids.
  struct SParkedDrop {
    uint64_t nCount = 0;
    uint32_t nFirstId = 0xFFFFFFFF;
    uint32_t nLastId = 0;
  };
  std::map<uint32_t, SParkedDrop> m_parkedDropped;
  bool m_bParkedChanged = false;  // since the last batch went out
  bool m_bBatchSentThisTick = false;
  bool m_bBatchDue = false;
  CHolds m_held;
  // Holds of decoders not yet known.
  CHolds m_heldUnknown;
  // Passings ignored per decoder since their last line (see Ignore); bounded with the list.
  static constexpr int64_t kIgnoredLogPeriod = 60'000'000;
  struct SIgnored {
    int64_t nToldAt = kNoTime;  // monotonic
    uint64_t nCount = 0;
    uint32_t nFirstId = 0;
    uint32_t nLastId = 0;
    bool bSync = false;  // waiting for its time, else for its passings info
  };
  std::unordered_map<uint32_t, SIgnored> m_ignored;
  // Decoders not yet known beyond those held: the ids they sent, by the connection (port) they
  // came from; at most m_nMaxDecoders, m_nMaxPerConnection on a listen connection.
  struct SSeenUnknown {
    int32_t nPort = -1;
    uint32_t nFirstLiveId = 0;  // 0: none yet
    uint32_t nFirstId = 0xFFFFFFFF;  // the span of every id seen; first > last while none
    uint32_t nLastId = 0;
    uint32_t nIdleTicks = 0;  // seconds since it last sent something
    // The peer of its connection (host order; 0: not known): lines about it count against that
    // peer's share of the log.
    uint32_t nAddress = 0;
  };
  std::unordered_map<uint32_t, SSeenUnknown> m_seenUnknown;
  std::unordered_map<int32_t, uint32_t> m_seenUnknownOnConnection;
  // Connections (and the whole list: -1) whose bound on them was said.
  std::set<int32_t> m_seenUnknownLimitLogged;
  // Decoders whose first passing seen waits for its Devices.dat write (bounded with the list).
  std::unordered_set<uint32_t> m_unwritten;
  // Seconds each decoder has been connected without getting ready; kBeenReady once it was.
  static constexpr uint32_t kBeenReady = UINT32_MAX;
  std::unordered_map<uint32_t, uint32_t> m_unready;
  size_t m_nHeldCount = 0;
  std::map<std::string, std::unique_ptr<CPingBox>> m_pingBoxes;

  uint32_t m_nTicks32 = 0;
  uint32_t m_nTicks182 = 0;

  bool m_bAccountAwaited = false;
  bool m_bAccountKnown = false;
  uint32_t m_nAccountWaitTicks = 0;
  // The account's part for decoders not made yet.
  std::map<uint32_t, CPassingIdSet> m_storedUnknown;

  uint32_t m_nMaxUdpDecoders = kDefaultMaxUdpDecoders;
  uint32_t m_nMaxDecoders = kDefaultMaxDecoders;
  uint32_t m_nMaxPerConnection = kDefaultMaxPerConnection;
  uint32_t m_nLostAfterTicks = kLostAfterTicks;
  uint64_t m_nRefusedRecords = 0;
  // The port last logged for a decoder's refused records, so each intruder is logged once.
  std::map<uint32_t, int32_t> m_refusedPortLogged;
  // Listen connections closed because their decoder came back on a new one: their records
  // still queued are dropped (erased when the connection's loss comes, OnPortRemoved).
  std::set<int32_t> m_replacedConnections;
  // A connected decoder claimed by a listen connection from the address of its own, and the
  // probe of its connection that decides between them; one per decoder, dropped when the
  // decoder leaves its connection.
  struct SClaim {
    int32_t nConnection = -1;       // the decoder's connection that is probed
    int32_t nNewcomer = -1;         // the latest newcomer waiting for the probe; -1: none
    int64_t nProbeSent = kNoTime;   // monotonic; kNoTime: no probe waits
    int64_t nLastProbe = kNoTime;   // monotonic: when the last probe went out
    std::vector<int64_t> probeIds;  // time requests made on the connection since the probe
  };
  std::map<uint32_t, SClaim> m_claims;
  // Decoders refused because the list was full, by the port they answered on: at most the
  // per-connection cap on each, so bounded with the ports and connections (and dropped with
  // them).
  std::map<int32_t, std::set<uint32_t>> m_roomWaiters;
  // Connections whose decoder cap was logged, and whether the whole list's was.
  std::set<int32_t> m_connectionLimitLogged;
  bool m_bListLimitLogged = false;
  mutable size_t m_nLeftOutLogged = 0;
  // Set while a datagram's record is handled: its source.
  bool m_bInDatagram = false;
  uint32_t m_nDatagramSource = 0;
  uint64_t m_nRefusedDatagrams = 0;
  std::set<uint32_t> m_refusedLogged;
  bool m_bUdpLimitLogged = false;
};
