#pragma once
// A decoder simulator for tests, written from the protocol texts: it plays the real capture
// (testdata/p3/decoder-capture.hex) as a P3 decoder that keeps every passing in its memory.
//
// CP3DecoderCore is the decoder itself, without a line: it answers the version, passings-info,
// time and resend requests it is given, and hands out the capture's frames as they come,
// either live (the bytes as captured) or while nobody listens (the passings only go into its
// memory, to be resent on request with the resend flag).
//
// CP3DecoderSimulator puts a core on a TCP connection on a thread of its own: it either
// accepts the connection of the server's TCP/IP port (a client port of the server) or
// connects to the server's decoder listen server. It says hello with its first status record,
// starts the capture after its first time answer on a connection, and can drop the connection
// after a number of live passings, let more passings pass while away, and come back.
//
// CP98DecoderSimulator is a P98 decoder on TCP/IP: it listens on TCP port 5100 (by which a
// server's TCP/IP port speaks P98) of a loopback address of its own, answers the version and
// time requests of the connection, sends a status line every second and a passing whenever the
// test says. Its clock counts the time of day from the value it is given.
//
// CUdpFlood is a host that floods the server's UDP decoder-command port with datagrams of
// passing records.
//
// LoadP98Lines gives the real P98 lines (testdata/p98/decoder-lines.txt) as a P98 decoder sends
// them on its serial line; the P98 test writes them into a pseudo-terminal.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/P3TestSupport.h"
#include "platform/TcpSocket.h"
#include "platform/UdpSocket.h"

namespace decsim {

// The decoder of the capture.
constexpr uint32_t kCaptureDecoder = 0x00041813;

// A moment of the steady clock in microseconds, the scale on which a test compares decoders.
inline int64_t SteadyMicros(std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now()) {
  return std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
}
constexpr size_t kCapturePassings = 84;

class CP3DecoderCore {
 public:
  CP3DecoderCore();

  // What the server wrote; the decoder's answers, as wire bytes.
  std::vector<uint8_t> Take(const uint8_t* pBytes, size_t nCount);
  // A new connection: the time is to be asked again before the capture goes on.
  void OnConnected();
  // The first status record of the capture, by which the server learns of the decoder.
  std::vector<uint8_t> Hello() const;

  // A decoder of another session answers its passings info with its own key (0: the key the
  // server asked with).
  void SetSessionKey(uint32_t nKey) { m_nSessionKey = nKey; }
  // While off, time requests get no answer (the answer is still to come).
  void SetTimeAnswers(bool bOn) { m_bTimeAnswers = bOn; }
  // A time request that comes within that long of a connection's start is answered that long
  // after it came (a link slow as it comes up), the clock read as the answer leaves (DueAnswers);
  // later ones at once.
  void SetTimeAnswersHeldAtConnect(std::chrono::microseconds hold) { m_connectHold = hold; }
  // A time request that comes within nWithin of a connection's start is answered nLate after it
  // came, the clock read as the request came: an uplink that holds the answers up (behind the
  // decoder's memory, or a slow one for good).
  void SetTimeAnswersLateAtConnect(std::chrono::microseconds late, std::chrono::microseconds within) {
    m_late = late;
    m_lateWithin = within;
  }
  // The answer to the next time request reads the clock as the request comes and goes out that
  // much later, as a link that holds one answer up on its way (it stays held across a new
  // connection, for the request that comes next).
  void HoldNextTimeAnswer(std::chrono::microseconds hold) { m_nextHold = hold; }
  // The held answers whose time has come, as wire bytes.
  std::vector<uint8_t> DueAnswers();
  // Another decoder than the capture's (made-up passings only).
  void SetDecoderId(uint32_t nId) { m_nDecoderId = nId; }
  uint32_t GetDecoderId() const { return m_nDecoderId; }

  // The decoder's clock: it reads the base (ten in the morning by default) at its origin (when
  // the core is made, unless set), runs on the steady clock at its own rate, and moves by every
  // jump. Decoders given one origin and base read one time, as a sync group's clocks do.
  int64_t Clock() const;
  int64_t ClockAt(std::chrono::steady_clock::time_point at) const;
  void SetClockBase(int64_t nBase) { m_nClockBase = nBase; }
  void SetClockOrigin(std::chrono::steady_clock::time_point origin) { m_origin = origin; }
  // Parts per million the clock gains on the steady clock (negative: loses), as a crystal runs
  // off its nominal rate; from the origin on.
  void SetClockRate(int64_t nPartsPerMillion) { m_nRatePpm = nPartsPerMillion; }
  // From now on the clock reads a second after the capture's last passing: every passing of the
  // capture lies behind it as it is played, as a decoder's memory lies behind its clock.
  void SetClockToCapture();
  void JumpClock(int64_t nBy) { m_nJump += nBy; }
  // Switched off and on: from now on the clock reads from nReading, and the passings info tells
  // of a power-up (a session counter of 0) until the server sets the counter again. What the
  // memory holds stays, each passing with the time its clock gave it then.
  void PowerCycle(int64_t nReading) {
    m_nJump += nReading - Clock();
    m_bPoweredUp = true;
  }
  // What the clock would read now without its jumps (the scale of UnjumpedTime).
  int64_t UnjumpedClock() const { return Clock() - m_nJump; }
  // Made-up passings timed by the clock as they happen, instead of a quarter of a second
  // apart; what the clock would have read without its jumps, by passing id.
  void SetTimedPassings(bool bTimed) { m_bTimedPassings = bTimed; }
  int64_t UnjumpedTime(uint32_t nPassingId) const;
  // The steady moment a timed passing happened (SteadyMicros), by passing id (0: not made): what
  // two decoders that see one crossing have in common, whatever their clocks read.
  int64_t MadeAt(uint32_t nPassingId) const;
  // The time answers carry the clock as UTC time as well.
  void SetUtcAnswers(bool bUtc) { m_bUtcAnswers = bUtc; }
  // The time answers carry that sync number (a sync group's members answer with one).
  void SetSyncNumber(uint32_t nSyncNumber) { m_nSyncNumber = nSyncNumber; }
  // Only every nth time request of a connection is answered (the nth, the 2nth, ...), as on a
  // link that loses most of what goes out; 1: every one.
  void SetTimeAnswerEvery(size_t n) { m_nAnswerEvery = n ? n : 1; }
  // The time requests of the connection since the last OnConnected: when each came (SteadyMicros)
  // and whether it was answered or is to be.
  struct STimeRequest {
    int64_t nAt;
    bool bAnswered;
  };
  const std::vector<STimeRequest>& GetTimeRequests() const { return m_timeRequests; }

  // A made-up passing with the next id after every one in the memory (riders 1000 to 1039 in
  // turn, a quarter of a second apart unless timed), kept in the memory; its frame, or nothing
  // when it happened while nobody listened.
  std::vector<uint8_t> NewPassing(bool bLive);
  uint32_t GetLastId() const { return m_memory.empty() ? 0 : m_memory.rbegin()->first; }
  // Made-up passings are numbered from that id on, when the memory holds none above it.
  void SetFirstNewId(uint32_t nId) { m_nFirstNewId = nId; }
  // n more passings go into the memory, and the decoder resends them although nobody asked,
  // followed by that many resend-done records: their frames.
  std::vector<uint8_t> ResendUnasked(size_t n, size_t nDoneRecords);

  // The next frames of the capture as they were captured; their passings go into the memory.
  std::vector<uint8_t> Live(size_t nFrames, size_t* pPassings = nullptr);
  // The next frames pass while nobody listens: their passings go into the memory only.
  size_t Offline(size_t nFrames);
  bool IsDone() const { return m_nNext >= m_frames.size(); }
  size_t GetNextFrame() const { return m_nNext; }
  bool IsTimeAnswered() const { return m_bTimeAnswered; }

  // What the server asked for; on the connection since the last OnConnected, in order.
  size_t CountRequests(uint16_t nTOR) const;
  const std::vector<uint16_t>& GetConnectionRequests() const { return m_connectionRequests; }
  // The passing ids it asked to be resent, in order.
  std::vector<uint32_t> GetResent() const { return m_resent; }

  // The capture's passing records, decoded, in order.
  const std::vector<p3test::SRecord>& GetPassings() const { return m_passings; }
  static uint32_t PassingId(const p3test::SRecord& record);

 private:
  std::vector<uint8_t> Answer(const p3test::SRecord& request);
  // The clock's reading (kReadNow: as the answer is made).
  static constexpr int64_t kReadNow = INT64_MIN;
  std::vector<uint8_t> TimeAnswer(const std::vector<uint8_t>& requestId, int64_t nClock = kReadNow);
  // The passings of the memory from first to last, flagged as resent, and the resend-done record.
  std::vector<uint8_t> Resend(uint32_t nFirst, uint32_t nLast, size_t nDoneRecords);
  void Remember(size_t nFrame);

  std::vector<std::vector<uint8_t>> m_frames;
  std::vector<p3test::SRecord> m_records;
  std::vector<p3test::SRecord> m_passings;
  size_t m_nNext = 0;
  std::map<uint32_t, p3test::SRecord> m_memory;
  p3test::CCollector m_parser;
  size_t m_nTaken = 0;
  std::map<uint16_t, size_t> m_requests;
  std::vector<uint16_t> m_connectionRequests;
  std::vector<uint32_t> m_resent;
  bool m_bTimeAnswered = false;
  bool m_bTimeAnswers = true;
  uint32_t m_nSessionKey = 0;
  bool m_bPoweredUp = false;
  uint32_t m_nDecoderId = kCaptureDecoder;
  int64_t m_nClockBase = 36'000'000'000;
  int64_t m_nJump = 0;
  bool m_bTimedPassings = false;
  bool m_bUtcAnswers = false;
  uint32_t m_nSyncNumber = 0xFFFFFFFF;
  size_t m_nAnswerEvery = 1;
  std::vector<STimeRequest> m_timeRequests;
  int64_t m_nRatePpm = 0;
  std::chrono::microseconds m_connectHold{0};
  std::chrono::steady_clock::time_point m_connectedAt{};
  struct SHeldAnswer {
    std::chrono::steady_clock::time_point due;
    std::vector<uint8_t> requestId;
    int64_t nClock;
  };
  std::vector<SHeldAnswer> m_heldAnswers;
  std::chrono::microseconds m_nextHold{0};
  std::chrono::microseconds m_late{0};
  std::chrono::microseconds m_lateWithin{0};
  uint32_t m_nFirstNewId = 1;
  std::map<uint32_t, int64_t> m_unjumped;
  std::map<uint32_t, int64_t> m_madeAt;
  std::chrono::steady_clock::time_point m_origin = std::chrono::steady_clock::now();
};

class CP3DecoderSimulator {
 public:
  enum class EMode {
    kServe,    // accept the connection of the server's TCP/IP port
    kConnect,  // connect to the server's decoder listen server
  };
  struct SPlan {
    // Live passings after which the connection is dropped (0: never).
    size_t nDropAfterPassings = 0;
    // Frames of the capture that pass while the decoder is away.
    size_t nOfflineFrames = 0;
    // Frames sent per pass of the loop while the capture plays.
    size_t nFramesPerPass = 40;
    // The loopback address it connects from (kConnect; 0: the system's choice), so that a
    // test can play a decoder at another address than its other peers.
    uint32_t nLocalAddress = 0;
  };

  // kServe listens on loopback at once (GetPort); kConnect connects to the port given to
  // Start.
  CP3DecoderSimulator(EMode eMode, SPlan plan);
  ~CP3DecoderSimulator();
  CP3DecoderSimulator(const CP3DecoderSimulator&) = delete;
  CP3DecoderSimulator& operator=(const CP3DecoderSimulator&) = delete;

  // The loopback port that a server port is to reach (kServe).
  uint16_t GetPort() const { return m_nListenPort; }
  void Start(uint16_t nServerPort = 0);
  void Stop();

  bool IsDone() const { return m_bDone.load(); }
  size_t GetConnections() const { return m_nConnections.load(); }
  // Calls f with the core under the simulator's lock.
  template <class F>
  auto WithCore(F f) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return f(m_core);
  }

 private:
  void Run();
  bool Establish(platform::CTcpSocket& socket);
  // Serves one connection; false when it was dropped on purpose (come back), true to end.
  bool Serve(platform::CTcpSocket& socket);

  const EMode m_eMode;
  const SPlan m_plan;
  platform::CTcpListener m_listener;
  uint16_t m_nListenPort = 0;
  uint16_t m_nServerPort = 0;
  std::mutex m_mutex;
  CP3DecoderCore m_core;
  size_t m_nLivePassings = 0;
  bool m_bDropped = false;
  std::atomic<bool> m_bStop{false};
  std::atomic<bool> m_bDone{false};
  std::atomic<size_t> m_nConnections{0};
  std::thread m_thread;
};

// A decoder of made-up passings (CP3DecoderCore::NewPassing) that connects to the server's
// decoder listen server, as a test script drives it. Passings happen when the script says,
// one per pace: they go out live while the decoder is connected and speaking, and only into
// its memory while it has no connection. It answers what the server asks at once, connects
// again when the server closed the connection or was not there, sends a status record twice a
// second while connected, and can stay away (Leave, Return), stay connected and silent (it
// then sends nothing, answers nothing, and no passing happens) or stall for a while.
class CScriptedDecoder {
 public:
  // bWaitForTime: the first passings happen only once the server has asked for the time and
  // got it; a decoder that does not wait sends its first passings before anything is settled.
  explicit CScriptedDecoder(uint32_t nSessionKey = 0, bool bWaitForTime = true);
  ~CScriptedDecoder();
  CScriptedDecoder(const CScriptedDecoder&) = delete;
  CScriptedDecoder& operator=(const CScriptedDecoder&) = delete;

  // The listen server at that port of the loopback address (host order).
  void Start(uint16_t nServerPort, uint32_t nServerAddress = 0x7F000001);
  void Stop();
  // Connects from that loopback address (host order; before Start).
  void SetLocalAddress(uint32_t nAddress) { m_nLocalAddress = nAddress; }
  // Its cable pulled and put back: the connection is left as it is, without a close (half
  // open on the server's side), and a new one is made; returns once it is.
  void Abandon();
  // Its link goes down without a close: the connection is left half open, as Abandon does, and
  // the decoder stays away (passings go into its memory) until Return; returns once it is away.
  void Vanish();
  // Time requests go unanswered while held.
  void HoldTimeAnswers(bool bHold);
  // n more passings resent although nobody asked, then that many resend-done records.
  void ResendUnasked(size_t n, size_t nDoneRecords);
  // n more passings happen, one per pace (0: as fast as they can go).
  void Produce(size_t n);
  void SetPace(std::chrono::microseconds pace) { m_nPaceMicros = pace.count(); }
  // Riders in bunches: after every nRiders passings (one per pace) the next comes that gap
  // later (0 riders: no bunches).
  void SetBunches(size_t nRiders, std::chrono::microseconds gap) {
    m_nGapMicros = gap.count();
    m_nBunchRiders = nRiders;
  }
  void SetSilent(bool bSilent) { m_bSilent = bSilent; }
  // Its link stalls (a wireless decoder roaming) while set: it reads nothing, sends nothing and
  // no passing happens; then it answers what came meanwhile and goes on on the same connection.
  void SetStalled(bool bStalled) { m_bStalled = bStalled; }
  // Without status records (before Start): the decoder says nothing when it connects, and
  // then only its passings and its answers.
  void SetStatusRecords(bool bOn) { m_bStatusRecords = bOn; }
  // Closes the connection, and returns once it is closed: what happens from then on goes into
  // the memory only.
  void Leave();
  void Return() { m_bAway = false; }
  // Passings that happened so far; all have happened once it equals what was asked.
  size_t GetProduced() const { return m_nProduced.load(); }
  // No more passings happen than have happened now: how many that is.
  size_t EndPassings();
  bool IsConnected() const { return m_bConnected.load(); }
  size_t GetConnections() const { return m_nConnections.load(); }
  template <class F>
  auto WithCore(F f) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return f(m_core);
  }

 private:
  void Run();

  uint16_t m_nServerPort = 0;
  uint32_t m_nServerAddress = 0x7F000001;
  uint32_t m_nLocalAddress = 0;
  std::mutex m_mutex;
  CP3DecoderCore m_core;
  std::vector<uint8_t> m_pending;  // under m_mutex: sent by the thread with the next passings
  std::atomic<bool> m_bAbandon{false};
  std::atomic<bool> m_bVanish{false};
  std::vector<platform::CTcpSocket> m_abandoned;  // on the thread only
  std::atomic<int64_t> m_nPaceMicros{0};
  std::atomic<size_t> m_nBunchRiders{0};
  std::atomic<int64_t> m_nGapMicros{0};
  std::atomic<size_t> m_nWanted{0};
  std::atomic<size_t> m_nProduced{0};
  std::atomic<bool> m_bSilent{false};
  std::atomic<bool> m_bStalled{false};
  std::atomic<bool> m_bStatusRecords{true};
  std::atomic<bool> m_bAway{false};
  std::atomic<bool> m_bConnected{false};
  std::atomic<size_t> m_nConnections{0};
  const bool m_bWaitForTime;
  bool m_bTimeAnswered = false;  // on the thread only
  std::atomic<bool> m_bStop{false};
  std::thread m_thread;
};

class CP98DecoderSimulator {
 public:
  static constexpr uint16_t kTcpPort = 5100;
  static constexpr uint8_t kNumber = 1;

  // The decoder's clock reads nClockStart (microseconds) now and runs on the steady clock.
  CP98DecoderSimulator(int64_t nClockStart, uint32_t nDecoderId);
  ~CP98DecoderSimulator();
  CP98DecoderSimulator(const CP98DecoderSimulator&) = delete;
  CP98DecoderSimulator& operator=(const CP98DecoderSimulator&) = delete;

  // The loopback address it listens on, as dotted text; empty when none could be bound.
  const std::string& GetAddress() const { return m_strAddress; }
  void Start();
  void Stop();

  int64_t Clock() const;
  // Sends a passing of the transponder now; the steady time it was sent. False while no
  // server is connected.
  bool Pass(uint32_t nTransponder, std::chrono::steady_clock::time_point& sent);
  bool IsConnected() const { return m_bConnected.load(); }
  size_t CountTimeReplies() const { return m_nTimeReplies.load(); }

 private:
  void Run();
  void Answer(const std::string& strText);
  bool SendLine(const std::string& strText);
  std::string ClockText() const;

  const int64_t m_nClockStart;
  const uint32_t m_nDecoderId;
  const std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
  std::string m_strAddress;
  platform::CTcpListener m_listener;
  platform::CTcpSocket m_socket;
  std::mutex m_sendMutex;
  uint32_t m_nSequence = 0;  // under m_sendMutex
  std::atomic<bool> m_bConnected{false};
  std::atomic<size_t> m_nTimeReplies{0};
  std::atomic<bool> m_bStop{false};
  std::thread m_thread;
};

// Where the server's UDP decoder commands go in a test (its "UDPTargetPortA"): a socket on a
// loopback port of its own that collects the time requests among them.
class CCommandListener {
 public:
  CCommandListener();
  ~CCommandListener();
  CCommandListener(const CCommandListener&) = delete;
  CCommandListener& operator=(const CCommandListener&) = delete;

  // 0 when no socket could be had.
  uint16_t GetPort() const { return m_nPort; }
  // The request ids of the time requests heard so far, in order.
  std::vector<int64_t> GetTimeRequests() const;

 private:
  void Run();

  platform::CUdpSocket m_socket;
  uint16_t m_nPort = 0;
  mutable std::mutex m_mutex;
  std::vector<int64_t> m_timeRequests;
  std::atomic<bool> m_bStop{false};
  std::thread m_thread;
};

// A host that floods a UDP port of the server (its decoder-command sockets') from loopback, on
// a thread of its own: datagrams packed with well-formed P3 passing records of a decoder that
// is none of the test's, back to back or at a rate.
class CUdpFlood {
 public:
  // nPerSecond 0: as fast as the system takes them.
  CUdpFlood(uint16_t nTargetPort, size_t nDatagramBytes = 4096, uint32_t nPerSecond = 0);
  ~CUdpFlood();
  CUdpFlood(const CUdpFlood&) = delete;
  CUdpFlood& operator=(const CUdpFlood&) = delete;

  void Start();
  void Stop();
  uint64_t GetSent() const { return m_nSent.load(); }

  static constexpr uint32_t kDecoderId = 0x00EEEE01;

 private:
  void Run();

  const uint16_t m_nTargetPort;
  const uint32_t m_nPerSecond;
  std::vector<uint8_t> m_datagram;
  platform::CUdpSocket m_socket;
  std::atomic<uint64_t> m_nSent{0};
  std::atomic<bool> m_bStop{false};
  std::thread m_thread;
};

// The real P98 lines, each as the decoder sends it.
std::vector<std::string> LoadP98Lines();

}  // namespace decsim
