/*
 * Plays timing decoders against a server under test: from a recorded capture, from a script, as a
 * line-based P98 peer, and as plain UDP traffic. CP3DecoderCore has no socket: it turns request
 * bytes into answer bytes and keeps the passings it has made, so a resend can return them later.
 * CP3DecoderSimulator and CScriptedDecoder each run one thread that moves bytes between a socket
 * and such a core, and touch the core under m_mutex. Passings sent live normally wait until the
 * server's time request has been answered on the connection. Each Start launches the thread, and
 * Stop, also called by the destructors, ends and joins it.
 */
#include "DecoderSimulator.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>

#include "decoders/DecoderTestSupport.h"
#include "foundation/Checksums.h"

namespace decsim {

namespace {

constexpr uint16_t kTorPass = 0x01;
constexpr uint16_t kTorStatus = 0x02;
constexpr uint16_t kTorVersion = 0x03;
constexpr uint16_t kTorResend = 0x04;
constexpr uint16_t kTorPassingsInfo = 0x15;
constexpr uint16_t kTorTime = 0x24;
constexpr uint8_t kTagDecoderId = 0x81;
constexpr uint8_t kTagRequestId = 0x85;
// Passing flags (tag 8): the passing comes from the decoder's memory.
constexpr uint16_t kFlagResent = 0x2;

// The pointer leads into the record and is good only while the record lives unchanged. With a tag
// present twice the first one counts; with none the result is null, which Number turns into its
// default.
const std::vector<uint8_t>* Field(const p3test::SRecord& r, uint8_t nTag) {
  for (const auto& [nFieldTag, value] : r.fields)
    if (nFieldTag == nTag) return &value;
  return nullptr;
}

// Reads the value with the lowest byte first, so the bytes 10 27 (hex) give 10000. Bytes after the
// eighth are left out. The default stands for a missing field only: a field that is present but
// empty gives 0.
uint64_t Number(const std::vector<uint8_t>* p, uint64_t nDefault = 0) {
  if (!p) return nDefault;
  uint64_t n = 0;
  for (size_t i = 0; i < p->size() && i < 8; ++i) n |= static_cast<uint64_t>((*p)[i]) << (8 * i);
  return n;
}

std::vector<dectest::SField> Fields(const p3test::SRecord& r) {
  std::vector<dectest::SField> out;
  for (const auto& [nTag, value] : r.fields) out.push_back({nTag, value});
  return out;
}

void Append(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

// The capture, read and decoded once: a test that plays many decoders starts each from a copy.
struct SCapture {
  // The two lists run in parallel: Hello and Live find a record by index and send the frame at the
  // same index. That holds only while each captured frame parses to exactly one record.
  std::vector<std::vector<uint8_t>> frames;
  std::vector<p3test::SRecord> records;
};

// The function's static is built at the first call, by one thread even when several come at once,
// and lives to the end of the program. Each core copies from it, so no test changes another's
// capture.
const SCapture& Capture() {
  static const SCapture capture = [] {
    SCapture c;
    c.frames = p3test::LoadCapture();
    p3test::CCollector parser;
    for (const auto& frame : c.frames) parser.Feed(frame.data(), frame.size(), 0);
    c.records = parser.records;
    return c;
  }();
  return capture;
}

}  // namespace

CP3DecoderCore::CP3DecoderCore() : m_frames(Capture().frames), m_records(Capture().records) {
  for (const auto& r : m_records)
    if (r.nTOR == kTorPass) m_passings.push_back(r);
}

uint32_t CP3DecoderCore::PassingId(const p3test::SRecord& record) {
  return static_cast<uint32_t>(Number(Field(record, 1)));
}

// Drops only what belongs to the old connection: an answer held for it must not go out on the new
// one, and live passings wait again for a time request. The memory of passings, the place in the
// capture and the total request counts stay, so a decoder that reconnects goes on where it was.
void CP3DecoderCore::OnConnected() {
  m_bTimeAnswered = false;
  m_connectionRequests.clear();
  m_connectedAt = std::chrono::steady_clock::now();
  m_heldAnswers.clear();
  m_timeRequests.clear();
}

// Hands out the held time answers whose moment has come, in the order they were held. Only here
// does a held answer count as given, so a decoder waiting for its time to be asked stays quiet
// through the hold.
std::vector<uint8_t> CP3DecoderCore::DueAnswers() {
  std::vector<uint8_t> out;
  const auto now = std::chrono::steady_clock::now();
  for (auto it = m_heldAnswers.begin(); it != m_heldAnswers.end();) {
    if (it->due > now) {
      ++it;
      continue;
    }
    m_bTimeAnswered = true;
    Append(out, TimeAnswer(it->requestId, it->nClock));
    it = m_heldAnswers.erase(it);
  }
  return out;
}

// With kReadNow the clock is read as the answer is built; any other value is a reading taken
// earlier, so the answer carries a time that is old by as long as it was held.
std::vector<uint8_t> CP3DecoderCore::TimeAnswer(const std::vector<uint8_t>& requestId, int64_t nRead) {
  // A clock that stood still would jump back by the time between two answers.
  const uint64_t nClock = static_cast<uint64_t>(nRead == kReadNow ? Clock() : nRead);
  std::vector<dectest::SField> fields{{kTagDecoderId, dectest::U32(m_nDecoderId)},
                                      {kTagRequestId, requestId},
                                      {1, dectest::U64(nClock)},
                                      {2, dectest::U8(0)}};
  if (m_bUtcAnswers) fields.push_back({5, dectest::U64(nClock)});
  // All bits set means that no sync number is set, and the field is then left out rather than sent
  // with that value.
  if (m_nSyncNumber != 0xFFFFFFFF) fields.push_back({6, dectest::U32(m_nSyncNumber)});
  return dectest::Frame(kTorTime, fields);
}

std::vector<uint8_t> CP3DecoderCore::Hello() const {
  if (m_nDecoderId == kCaptureDecoder)
    for (size_t i = 0; i < m_records.size(); ++i)
      if (m_records[i].nTOR == kTorStatus) return m_frames[i];
  // Without the capture, or for another decoder: a status record of its decoder.
  return dectest::Frame(kTorStatus, {{1, dectest::U16(10)}, {kTagDecoderId, dectest::U32(m_nDecoderId)}});
}

int64_t CP3DecoderCore::Clock() const { return ClockAt(std::chrono::steady_clock::now()); }

// Microseconds: the base, the jump, the time since m_origin and the drift on that time. At 50 ppm,
// 10 s elapsed adds 10,000,000 * 50 / 1,000,000 = 500. The product is taken before the division,
// since dividing first would lose every drift below a whole second.
int64_t CP3DecoderCore::ClockAt(std::chrono::steady_clock::time_point at) const {
  const int64_t nElapsed = std::chrono::duration_cast<std::chrono::microseconds>(at - m_origin).count();
  return m_nClockBase + m_nJump + nElapsed + nElapsed * m_nRatePpm / 1'000'000;
}

// Shifts the base by the difference to the present reading, so the clock stands one second after
// the latest captured passing whatever jump and drift are in force. With the clock at 5,000,000
// and the last passing at 40,000,000 the base grows by 36,000,000 and the clock reads 41,000,000.
void CP3DecoderCore::SetClockToCapture() {
  uint64_t nLast = 0;
  for (const auto& r : m_passings) nLast = std::max(nLast, Number(Field(r, 4)));
  m_nClockBase += static_cast<int64_t>(nLast) + 1'000'000 - Clock();
}

// The passing's time with the clock's jump taken out. Only passings made while m_bTimedPassings
// was set are known here; for others the answer is 0.
int64_t CP3DecoderCore::UnjumpedTime(uint32_t nPassingId) const {
  const auto it = m_unjumped.find(nPassingId);
  return it == m_unjumped.end() ? 0 : it->second;
}

int64_t CP3DecoderCore::MadeAt(uint32_t nPassingId) const {
  const auto it = m_madeAt.find(nPassingId);
  return it == m_madeAt.end() ? 0 : it->second;
}

// The memory is ordered by passing id, which Resend and the passings info rely on for their
// ranges. A second passing with the same id replaces the first.
void CP3DecoderCore::Remember(size_t nFrame) {
  if (m_records[nFrame].nTOR == kTorPass) m_memory[PassingId(m_records[nFrame])] = m_records[nFrame];
}

// nFrames counts frames of every type, not passings, which is why the passings among them are told
// separately. Each passing is remembered before it is sent, so one lost on the way can still be
// asked for. At the end of the capture the result is empty.
std::vector<uint8_t> CP3DecoderCore::Live(size_t nFrames, size_t* pPassings) {
  std::vector<uint8_t> out;
  size_t nPassings = 0;
  for (size_t i = 0; i < nFrames && m_nNext < m_frames.size(); ++i, ++m_nNext) {
    Remember(m_nNext);
    if (m_records[m_nNext].nTOR == kTorPass) ++nPassings;
    Append(out, m_frames[m_nNext]);
  }
  if (pPassings) *pPassings = nPassings;
  return out;
}

// Moves through the capture as Live does but gives no bytes: these passings happened while nobody
// was connected, and the server can get them only through a resend.
size_t CP3DecoderCore::Offline(size_t nFrames) {
  size_t nPassings = 0;
  for (size_t i = 0; i < nFrames && m_nNext < m_frames.size(); ++i, ++m_nNext) {
    Remember(m_nNext);
    if (m_records[m_nNext].nTOR == kTorPass) ++nPassings;
  }
  return nPassings;
}

std::vector<uint8_t> CP3DecoderCore::NewPassing(bool bLive) {
  // The id follows the last one unless m_nFirstNewId lies higher, which leaves a gap in the ids.
  // The untimed passings are a quarter second apart by id: id 4 gets 36,001,000,000.
  const uint32_t nId = std::max(GetLastId() + 1, m_nFirstNewId);
  int64_t nTime = 36'000'000'000 + 250'000 * static_cast<int64_t>(nId);
  if (m_bTimedPassings) {
    // One instant for both: a thread put aside between two readings would time the passing
    // later than it was made.
    const auto now = std::chrono::steady_clock::now();
    nTime = ClockAt(now);
    m_unjumped[nId] = nTime - m_nJump;
    m_madeAt[nId] = SteadyMicros(now);
  }
  p3test::SRecord r;
  r.nVersion = 2;
  r.nTOR = kTorPass;
  r.fields = {{1, dectest::U32(nId)},
              {3, dectest::U32(1000 + nId % 40)},
              {4, dectest::U64(static_cast<uint64_t>(nTime))},
              {5, dectest::U16(120)},
              {6, dectest::U16(30)},
              {8, dectest::U16(0)},
              {kTagDecoderId, dectest::U32(m_nDecoderId)}};
  // Stored whether or not it is sent. With bLive false this is all that happens, and the empty
  // result tells the caller there is nothing to send.
  m_memory[nId] = r;
  if (!bLive) return {};
  return dectest::Frame(kTorPass, Fields(r), r.nVersion);
}

size_t CP3DecoderCore::CountRequests(uint16_t nTOR) const {
  const auto it = m_requests.find(nTOR);
  return it == m_requests.end() ? 0 : it->second;
}

// The parser's list of records grows over the calls, and m_nTaken marks how far it has been
// answered, so no request is answered twice. Several requests in one piece get their answers
// joined in the same order.
std::vector<uint8_t> CP3DecoderCore::Take(const uint8_t* pBytes, size_t nCount) {
  m_parser.Feed(pBytes, nCount, 0);
  std::vector<uint8_t> out;
  for (; m_nTaken < m_parser.records.size(); ++m_nTaken) Append(out, Answer(m_parser.records[m_nTaken]));
  return out;
}

// Every record is counted before it is looked at, so requests that get no answer show in the
// counts too. An empty result means that nothing is to be sent now, either because the request is
// ignored or because its answer is held.
std::vector<uint8_t> CP3DecoderCore::Answer(const p3test::SRecord& request) {
  ++m_requests[request.nTOR];
  m_connectionRequests.push_back(request.nTOR);
  const dectest::SField id{kTagDecoderId, dectest::U32(m_nDecoderId)};
  switch (request.nTOR) {
    case kTorVersion:
      return dectest::Frame(kTorVersion,
                            {id, {1, dectest::U8(10)}, {2, dectest::Chars("Capture")}, {10, dectest::U16(300)}});
    case kTorPassingsInfo: {
      // An empty memory is told as first 1 and last 0, a range that holds no id.
      const uint32_t nFirst = m_memory.empty() ? 1 : m_memory.begin()->first;
      const uint32_t nLast = m_memory.empty() ? 0 : m_memory.rbegin()->first;
      // A session key of 0 means none was set: the decoder then echoes the key of the request, or
      // 0 when the request has none.
      const uint32_t nKey = m_nSessionKey ? m_nSessionKey : static_cast<uint32_t>(Number(Field(request, 2)));
      // The server sets the session counter: the power-up is told.
      const std::vector<uint8_t>* pCount = Field(request, 1);
      // Done before the answer is built, so the request that sets the counter is already answered
      // with 1. A request without the field, or with it empty, leaves the power-up standing.
      if (pCount && !pCount->empty()) m_bPoweredUp = false;
      return dectest::Frame(kTorPassingsInfo, {id,
                                               {1, dectest::U32(m_bPoweredUp ? 0 : 1)},
                                               {2, dectest::U32(nKey)},
                                               {3, dectest::U32(nFirst)},
                                               {4, dectest::U32(nLast)}});
    }
    case kTorTime: {
      const std::vector<uint8_t>* pRequestId = Field(request, kTagRequestId);
      const auto now = std::chrono::steady_clock::now();
      // Counts this request as well, hence the + 1. With m_nAnswerEvery at 3 the first and second
      // request on a connection go unanswered and the third is answered. The value must not be 0,
      // as it divides.
      const bool bAnswered = pRequestId && m_bTimeAnswers && (m_timeRequests.size() + 1) % m_nAnswerEvery == 0;
      m_timeRequests.push_back({SteadyMicros(now), bAnswered});
      if (!bAnswered) return {};
      // Holds one answer only: the hold is cleared once used. The clock is read now and not when
      // the answer leaves, so the server sees a long round trip with an early reading.
      if (m_nextHold.count() > 0) {
        m_heldAnswers.push_back({now + m_nextHold, *pRequestId, Clock()});
        m_nextHold = std::chrono::microseconds(0);
        return {};
      }
      // For a while after connecting every answer is late in the same way, with the clock read at
      // the request.
      if (now - m_connectedAt < m_lateWithin) {
        m_heldAnswers.push_back({now + m_late, *pRequestId, Clock()});
        return {};
      }
      // Unlike the two holds above, this one has the clock read when the answer goes out, so the
      // reading is fresh although the answer took long.
      if (now - m_connectedAt < m_connectHold) {
        m_heldAnswers.push_back({now + m_connectHold, *pRequestId, kReadNow});
        return {};
      }
      m_bTimeAnswered = true;
      return TimeAnswer(*pRequestId);
    }
    case kTorResend:
      // A request without limits means the whole memory: a missing first id counts as 0 and a
      // missing last id as the highest 32-bit number.
      return Resend(static_cast<uint32_t>(Number(Field(request, 1), 0)),
                    static_cast<uint32_t>(Number(Field(request, 2), 0xFFFFFFFF)), 1);
    default: return {};
  }
}

// Both ends of the range are included, and ids the memory does not hold are passed over.
// nDoneRecords is the number of closing records: 1 is the usual answer, 0 leaves the resend
// without its end, and 2 ends it twice.
std::vector<uint8_t> CP3DecoderCore::Resend(uint32_t nFirst, uint32_t nLast, size_t nDoneRecords) {
  std::vector<uint8_t> out;
  for (auto it = m_memory.lower_bound(nFirst); it != m_memory.end() && it->first <= nLast; ++it) {
    std::vector<dectest::SField> fields = Fields(it->second);
    bool bFlags = false;
    for (auto& f : fields)
      if (f.nTag == 8) {
        // Sets the resent bit beside the flags already there: 0 becomes 2 and 1 becomes 3. Only
        // the copied fields change; the passing in memory keeps its own flags, so each resend
        // starts from them.
        f.value = dectest::U16(static_cast<uint16_t>(Number(&f.value) | kFlagResent));
        bFlags = true;
      }
    if (!bFlags) fields.push_back({8, dectest::U16(kFlagResent)});
    Append(out, dectest::Frame(kTorPass, fields, it->second.nVersion));
    m_resent.push_back(it->first);
  }
  const dectest::SField id{kTagDecoderId, dectest::U32(m_nDecoderId)};
  // The closing record names the range that was asked for, not the ids found, so it comes even
  // when there was nothing to resend.
  for (size_t i = 0; i < nDoneRecords; ++i)
    Append(out, dectest::Frame(kTorResend, {id, {1, dectest::U32(nFirst)}, {2, dectest::U32(nLast)}}));
  return out;
}

std::vector<uint8_t> CP3DecoderCore::ResendUnasked(size_t n, size_t nDoneRecords) {
  // Taken before the new passings are made, so the range covers just those. With the last id at 10
  // and n at 3, and no higher m_nFirstNewId, ids 11 to 13 are resent.
  const uint32_t nFirst = GetLastId() + 1;
  for (size_t i = 0; i < n; ++i) NewPassing(false);
  return Resend(nFirst, GetLastId(), nDoneRecords);
}

// --- on a connection -------------------------------------------------------------------------

CP3DecoderSimulator::CP3DecoderSimulator(EMode eMode, SPlan plan) : m_eMode(eMode), m_plan(plan) {
  if (m_eMode == EMode::kServe) {
    int nError = 0;
    // Listens from construction on, at a port the system picks, so the port can be handed to the
    // server before Start. If listening fails, m_nListenPort keeps its initial value.
    if (m_listener.Listen(htonl(INADDR_LOOPBACK), 0, 4, nError)) m_nListenPort = m_listener.GetPort();
  }
}

CP3DecoderSimulator::~CP3DecoderSimulator() { Stop(); }

void CP3DecoderSimulator::Start(uint16_t nServerPort) {
  m_nServerPort = nServerPort;
  m_thread = std::thread([this] { Run(); });
}

// The flag goes up before the listener is interrupted, so a thread woken from Accept finds it set
// and leaves. A second call is harmless, because the thread is no longer joinable.
void CP3DecoderSimulator::Stop() {
  m_bStop = true;
  m_listener.Interrupt();
  if (m_thread.joinable()) m_thread.join();
}

// Tries in short steps so that m_bStop is noticed between them; false means stopped. Each attempt
// to connect gets a fresh socket, and only the one that succeeded is handed over.
// m_plan.nLocalAddress goes to Bind as it is, so it must be in network order.
bool CP3DecoderSimulator::Establish(platform::CTcpSocket& socket) {
  while (!m_bStop) {
    if (m_eMode == EMode::kServe) {
      if (m_listener.Accept(socket, 100) == platform::ESocketStatus::kOk) return true;
    } else {
      platform::CTcpSocket s;
      if ((m_plan.nLocalAddress == 0 || s.Bind(m_plan.nLocalAddress)) &&
          s.Connect(htonl(INADDR_LOOPBACK), m_nServerPort, 2000) == platform::ESocketStatus::kOk) {
        socket = std::move(s);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return false;
}

void CP3DecoderSimulator::Run() {
  for (;;) {
    platform::CTcpSocket socket;
    if (!Establish(socket)) return;
    ++m_nConnections;
    // True from Serve means it was told to stop; false means the connection ended, and the decoder
    // comes back with a new one.
    if (Serve(socket)) return;
  }
}

bool CP3DecoderSimulator::Serve(platform::CTcpSocket& socket) {
  socket.SetNoDelay(true);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_core.OnConnected();
    const std::vector<uint8_t> hello = m_core.Hello();
    socket.SendAll(hello.data(), hello.size(), 5000);
  }
  uint8_t buffer[4096];
  while (!m_bStop) {
    // The wait also paces the capture: with nothing to read, a turn takes up to 5 ms before the
    // next frames go out.
    if (socket.WaitReadable(5) == platform::ESocketStatus::kOk) {
      size_t nReceived = 0;
      const platform::ESocketStatus status = socket.Receive(buffer, sizeof buffer, nReceived, 0);
      if (status == platform::ESocketStatus::kClosed || status == platform::ESocketStatus::kError) return false;
      if (status != platform::ESocketStatus::kOk) continue;
      std::vector<uint8_t> answer;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Only the answer is made under the lock. Sending may block for seconds and would keep a
        // test that wants the core waiting.
        answer = m_core.Take(buffer, nReceived);
      }
      if (!answer.empty() && socket.SendAll(answer.data(), answer.size(), 5000) != platform::ESocketStatus::kOk)
        return false;
    }
    std::vector<uint8_t> live;
    bool bDrop = false;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (!m_core.IsTimeAnswered() || m_core.IsDone()) {
        // Set on the turn after the last frames were sent, since this is reached only when no more
        // are taken. Whoever sees it true knows those frames were handed to the socket.
        m_bDone = m_core.IsDone();
        continue;
      }
      // Frame by frame near the drop, so that it comes after exactly that many passings.
      const bool bNearDrop = m_plan.nDropAfterPassings != 0 && !m_bDropped;
      // Both ways send at most nFramesPerPass frames a turn: normally as one batch, near the drop
      // as single frames. With 10 frames a turn and a drop after 3 passings, the loop ends at the
      // frame that holds the third passing, and the frames behind it are not sent.
      for (size_t i = 0; i < (bNearDrop ? m_plan.nFramesPerPass : 1) && !m_core.IsDone(); ++i) {
        size_t nPassings = 0;
        const std::vector<uint8_t> bytes = m_core.Live(bNearDrop ? 1 : m_plan.nFramesPerPass, &nPassings);
        live.insert(live.end(), bytes.begin(), bytes.end());
        m_nLivePassings += nPassings;
        if (bNearDrop && m_nLivePassings >= m_plan.nDropAfterPassings) {
          bDrop = true;
          break;
        }
      }
    }
    if (!live.empty() && socket.SendAll(live.data(), live.size(), 5000) != platform::ESocketStatus::kOk) return false;
    if (bDrop) {
      std::lock_guard<std::mutex> lock(m_mutex);
      // The drop happens once: later connections find this set and play to the end. The offline
      // frames are skipped before the socket closes, so those passings are already in memory when
      // the decoder reconnects.
      m_bDropped = true;
      m_core.Offline(m_plan.nOfflineFrames);
      socket.Close();
      return false;
    }
  }
  return true;
}

// --- a scripted decoder --------------------------------------------------------------------

CScriptedDecoder::CScriptedDecoder(uint32_t nSessionKey, bool bWaitForTime) : m_bWaitForTime(bWaitForTime) {
  m_core.SetSessionKey(nSessionKey);
}

CScriptedDecoder::~CScriptedDecoder() { Stop(); }

void CScriptedDecoder::Start(uint16_t nServerPort, uint32_t nServerAddress) {
  m_nServerPort = nServerPort;
  m_nServerAddress = nServerAddress;
  m_thread = std::thread([this] { Run(); });
}

void CScriptedDecoder::Stop() {
  m_bStop = true;
  if (m_thread.joinable()) m_thread.join();
}

// Only raises the target and returns at once; Run makes the passings at its own pace.
void CScriptedDecoder::Produce(size_t n) { m_nWanted += n; }

size_t CScriptedDecoder::EndPassings() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Lowers the target to what has been made. Run checks the target again under the same lock
  // before each passing, so the number returned is final until Produce is called again.
  m_nWanted = m_nProduced.load();
  return m_nWanted;
}

void CScriptedDecoder::Abandon() {
  // Read before the flag is set: a quick reconnect would otherwise be counted already, and the
  // loop below would wait out its 30 seconds for another.
  const size_t nBefore = m_nConnections;
  m_bAbandon = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (m_nConnections == nBefore && m_thread.joinable() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void CScriptedDecoder::Vanish() {
  // Set before m_bAway: Run looks at m_bAway first, and if it saw that alone it would close the
  // socket in the ordinary way.
  m_bVanish = true;
  m_bAway = true;
  while (m_bConnected && m_thread.joinable()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void CScriptedDecoder::HoldTimeAnswers(bool bHold) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_core.SetTimeAnswers(!bHold);
}

void CScriptedDecoder::ResendUnasked(size_t n, size_t nDoneRecords) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const std::vector<uint8_t> bytes = m_core.ResendUnasked(n, nDoneRecords);
  m_pending.insert(m_pending.end(), bytes.begin(), bytes.end());
}

// Returns once the connection is closed. The decoder stays away while m_bAway is set, and the
// passings it makes meanwhile go into memory only.
void CScriptedDecoder::Leave() {
  m_bAway = true;
  while (m_bConnected && m_thread.joinable()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void CScriptedDecoder::Run() {
  platform::CTcpSocket socket;
  auto nextDue = std::chrono::steady_clock::now();
  auto lastStatus = nextDue;
  const auto lose = [&] {
    socket.Close();
    m_bConnected = false;
  };
  uint8_t buffer[4096];
  while (!m_bStop) {
    if (m_bConnected && m_bAway) {
      if (m_bVanish.exchange(false)) {
        // Kept open rather than closed, so the server gets no sign that the connection has ended.
        m_abandoned.push_back(std::move(socket));
        m_bConnected = false;
      } else {
        lose();
      }
    }
    if (m_bConnected && m_bAbandon) {
      m_abandoned.push_back(std::move(socket));
      m_bConnected = false;
    }
    m_bAbandon = false;
    // A stalled decoder neither reads nor sends, but its connection stays open. Leaving and
    // abandoning are handled above, so they work during a stall too.
    if (m_bStalled) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    if (!m_bConnected && !m_bAway) {
      platform::CTcpSocket s;
      // Both addresses are held in host order here and turned for the socket, unlike the
      // simulator's plan, which holds network order.
      if ((m_nLocalAddress == 0 || s.Bind(htonl(m_nLocalAddress))) &&
          s.Connect(htonl(m_nServerAddress), m_nServerPort, 200) == platform::ESocketStatus::kOk) {
        socket = std::move(s);
        socket.SetNoDelay(true);
        std::vector<uint8_t> hello;
        {
          std::lock_guard<std::mutex> lock(m_mutex);
          m_core.OnConnected();
          if (m_bStatusRecords) hello = m_core.Hello();
        }
        m_bConnected = hello.empty() || socket.SendAll(hello.data(), hello.size(), 5000) == platform::ESocketStatus::kOk;
        // Counted only when the greeting is out, as Abandon waits for this number and the passings
        // start by it.
        if (m_bConnected) ++m_nConnections;
      }
    }
    if (m_bConnected && socket.WaitReadable(2) == platform::ESocketStatus::kOk) {
      size_t nReceived = 0;
      const platform::ESocketStatus status = socket.Receive(buffer, sizeof buffer, nReceived, 0);
      if (status == platform::ESocketStatus::kClosed || status == platform::ESocketStatus::kError) {
        lose();
      } else if (status == platform::ESocketStatus::kOk) {
        std::vector<uint8_t> answer;
        {
          std::lock_guard<std::mutex> lock(m_mutex);
          // The core takes the requests of a silent decoder as well, so they are counted although
          // nothing is sent back.
          answer = m_core.Take(buffer, nReceived);
        }
        // A silent decoder answers nothing, then or later.
        if (!m_bSilent && !answer.empty() &&
            socket.SendAll(answer.data(), answer.size(), 5000) != platform::ESocketStatus::kOk)
          lose();
      }
    }
    if (!m_bConnected) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The passings due now.
    std::vector<uint8_t> live;
    const auto now = std::chrono::steady_clock::now();
    // Limits how much is caught up. With a pace of 5 ms, a thread 30 ms behind makes 7 passings in
    // this turn; one 60 ms behind starts the schedule anew and makes one, instead of sending a
    // burst.
    if (nextDue < now - std::chrono::milliseconds(50)) nextDue = now;
    // Passings happen once the decoder has met the server (and its time was asked for, when it
    // waits for that), and while it is away.
    if (!m_bTimeAnswered) {
      std::lock_guard<std::mutex> lock(m_mutex);
      // Once true this stays true, while the core forgets it at each connection. After a reconnect
      // the passings therefore go on without waiting for a new time request.
      m_bTimeAnswered = m_core.IsTimeAnswered();
    }
    const bool bRunning = (m_nConnections > 0 && (m_bTimeAnswered || !m_bWaitForTime)) || m_bAway;
    while (bRunning && !m_bSilent && m_nProduced < m_nWanted && nextDue <= now) {
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The count is settled under the lock: EndPassings may have come since the check.
        if (m_nProduced >= m_nWanted) break;
        // Away or unconnected, the passing is only remembered and the frame is empty. It still
        // counts as produced, and the server has to ask for it.
        const std::vector<uint8_t> frame = m_core.NewPassing(m_bConnected && !m_bAway);
        live.insert(live.end(), frame.begin(), frame.end());
        ++m_nProduced;
      }
      const size_t nBunch = m_nBunchRiders.load();
      // The passing just made is already counted here. With 4 riders to a bunch, the long gap
      // follows passings 4, 8 and 12, and the pace separates the others; with 0 there are no
      // bunches.
      nextDue += std::chrono::microseconds(nBunch && m_nProduced % nBunch == 0 ? m_nGapMicros.load()
                                                                                : m_nPaceMicros.load());
    }
    // A status record now and then, as a decoder on a line keeps saying it is there.
    if (m_bConnected && !m_bSilent && m_bStatusRecords && now - lastStatus > std::chrono::milliseconds(500)) {
      lastStatus = now;
      std::lock_guard<std::mutex> lock(m_mutex);
      const std::vector<uint8_t> status = m_core.Hello();
      live.insert(live.end(), status.begin(), status.end());
    }
    if (m_bConnected && !m_bSilent) {
      std::lock_guard<std::mutex> lock(m_mutex);
      // Unasked resends wait in m_pending until there is a connection to carry them, so one queued
      // while the decoder is away goes out after it returns.
      live.insert(live.end(), m_pending.begin(), m_pending.end());
      m_pending.clear();
      const std::vector<uint8_t> due = m_core.DueAnswers();
      live.insert(live.end(), due.begin(), due.end());
    }
    // A failed send ends the connection. Passings in the lost bytes are still in the core's memory
    // and can be resent.
    if (!live.empty() && socket.SendAll(live.data(), live.size(), 5000) != platform::ESocketStatus::kOk) lose();
  }
}

// --- a P98 decoder ------------------------------------------------------------------------------

CP98DecoderSimulator::CP98DecoderSimulator(int64_t nClockStart, uint32_t nDecoderId)
    : m_nClockStart(nClockStart), m_nDecoderId(nDecoderId) {
  // Port 5100 is fixed; an address of its own keeps side-by-side tests apart.
  std::random_device random;
  for (int nTry = 0; nTry < 20 && m_strAddress.empty(); ++nTry) {
    const uint32_t nAddress = 0x7F000000u | (random() % 0xFEFEu + 0x0101u) << 8 | (random() % 253u + 1u);
    int nError = 0;
    // An address already taken just costs a try. After 20 failures m_strAddress stays empty, which
    // is how a caller can tell that nothing listens.
    if (!m_listener.Listen(htonl(nAddress), kTcpPort, 2, nError)) continue;
    char sz[20];
    std::snprintf(sz, sizeof sz, "%u.%u.%u.%u", nAddress >> 24, nAddress >> 16 & 255, nAddress >> 8 & 255,
                  nAddress & 255);
    m_strAddress = sz;
  }
}

CP98DecoderSimulator::~CP98DecoderSimulator() { Stop(); }

void CP98DecoderSimulator::Start() { m_thread = std::thread([this] { Run(); }); }

void CP98DecoderSimulator::Stop() {
  m_bStop = true;
  m_listener.Interrupt();
  {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    // Ends a Receive in which Run may be waiting. The lock is needed because Run puts the accepted
    // socket into m_socket under it.
    m_socket.Shutdown();
  }
  if (m_thread.joinable()) m_thread.join();
}

int64_t CP98DecoderSimulator::Clock() const {
  return m_nClockStart +
         std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - m_start).count();
}

std::string CP98DecoderSimulator::ClockText() const {
  // Cut to whole milliseconds, not rounded: 12,007,999 microseconds give "12.007".
  const int64_t nMillis = Clock() / 1000;
  char sz[40];
  std::snprintf(sz, sizeof sz, "%lld.%03lld", static_cast<long long>(nMillis / 1000),
                static_cast<long long>(nMillis % 1000));
  return sz;
}

// Called from the thread of Run and from that of a test, so one lock covers the numbering and the
// send: the sequence numbers reach the server in rising order and no two lines mix. False means
// not connected or not sent.
bool CP98DecoderSimulator::SendLine(const std::string& strText) {
  std::lock_guard<std::mutex> lock(m_sendMutex);
  if (!m_bConnected) return false;
  // The sequence field follows the number; the clock is read under the lock, as it goes out.
  std::string strLine = strText;
  const size_t n = strLine.find(";S;");
  if (n != std::string::npos) strLine.replace(n, 3, ";" + std::to_string(++m_nSequence) + ";");
  const size_t nClock = strLine.find("CLOCK");
  if (nClock != std::string::npos) strLine.replace(nClock, 5, ClockText());
  uint16_t table[256];
  Crc16Table(table);
  char szCrc[8];
  // Computed after the sequence and the clock are filled in, since it covers the text as sent, up
  // to its last semicolon. The leading byte 1 and the "x" are not part of it.
  std::snprintf(szCrc, sizeof szCrc, "x%04X", Crc16String(table, strLine.c_str()));
  const std::string strFramed = std::string(1, '\x01') + strLine + szCrc + "\r\n";
  return m_socket.SendAll(strFramed.data(), strFramed.size(), 5000) == platform::ESocketStatus::kOk;
}

bool CP98DecoderSimulator::Pass(uint32_t nTransponder, std::chrono::steady_clock::time_point& sent) {
  // Taken before the line is built, so the clock in the line is never earlier than this moment,
  // even when SendLine has to wait for the lock.
  sent = std::chrono::steady_clock::now();
  return SendLine("@;1;S;" + std::to_string(nTransponder) + ";CLOCK;9;80;2;");
}

void CP98DecoderSimulator::Answer(const std::string& strText) {
  // "?;number;sequence;command;parameters;": the number is empty for every decoder.
  std::vector<std::string> fields(1);
  for (const char c : strText) {
    if (c == ';')
      fields.emplace_back();
    else
      fields.back() += c;
  }
  // "?;1;7;10;" splits into "?", "1", "7", "10" and an empty last field. Requests for a decoder
  // number other than 1 are passed over without an answer.
  if (fields.size() < 4 || fields[0] != "?" || !(fields[1].empty() || fields[1] == "1")) return;
  if (fields[3] == "33") {
    SendLine("$;1;S;33;'P98 Simulator';'1.0';;;;;10;" + std::to_string(m_nDecoderId) + ";200;");
  } else if (fields[3] == "10") {
    if (SendLine("$;1;S;10;CLOCK;")) ++m_nTimeReplies;
  }
}

void CP98DecoderSimulator::Run() {
  platform::CTcpSocket socket;
  // Takes a single connection: when it ends, the thread ends too and the simulator does not listen
  // for another.
  while (!m_bStop && m_listener.Accept(socket, 100) != platform::ESocketStatus::kOk) {
  }
  if (m_bStop) return;
  {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    m_socket = std::move(socket);
    m_socket.SetNoDelay(true);
    m_bConnected = true;
  }
  std::string strHeld;
  auto nextStatus = std::chrono::steady_clock::now();
  char buffer[4096];
  while (!m_bStop) {
    if (std::chrono::steady_clock::now() >= nextStatus) {
      SendLine("#;1;S;10;0;25;12.0;0;0;");
      // Counted from the last due time and not from now, so that late turns do not add up and the
      // status lines keep to one a second on average.
      nextStatus += std::chrono::seconds(1);
    }
    size_t nReceived = 0;
    const platform::ESocketStatus status = m_socket.Receive(buffer, sizeof buffer, nReceived, 20);
    if (status == platform::ESocketStatus::kClosed || status == platform::ESocketStatus::kError) break;
    if (status != platform::ESocketStatus::kOk) continue;
    // TCP keeps no line borders: a piece may hold half a line or several. The unfinished rest
    // waits here for the next piece.
    strHeld.append(buffer, nReceived);
    for (size_t nEnd; (nEnd = strHeld.find('\n')) != std::string::npos;) {
      std::string strLine = strHeld.substr(0, nEnd);
      strHeld.erase(0, nEnd + 1);
      const size_t nSoh = strLine.find('\x01');
      const size_t nCrc = strLine.rfind(";x");
      if (nSoh == std::string::npos || nCrc == std::string::npos || nCrc < nSoh) continue;
      // Cuts out the text between the leading byte and the checksum and keeps the closing
      // semicolon. With the byte 1 at 0 and "?;1;7;10;x" after it, nCrc is 9 and the nine
      // characters "?;1;7;10;" remain.
      Answer(strLine.substr(nSoh + 1, nCrc + 1 - nSoh - 1));
    }
  }
  std::lock_guard<std::mutex> lock(m_sendMutex);
  m_bConnected = false;
}

// --- a UDP flood ---------------------------------------------------------------------------------

CUdpFlood::CUdpFlood(uint16_t nTargetPort, size_t nDatagramBytes, uint32_t nPerSecond)
    : m_nTargetPort(nTargetPort), m_nPerSecond(nPerSecond) {
  // Fills one datagram with whole records, as many as fit in nDatagramBytes. It is built once and
  // sent again and again, so the same passing ids repeat in each datagram.
  for (uint32_t nId = 1;; ++nId) {
    const std::vector<uint8_t> record =
        dectest::Frame(kTorPass, {{1, dectest::U32(nId)},
                                  {3, dectest::U32(4000 + nId % 100)},
                                  {4, dectest::U64(36'000'000'000ull + nId * 1000ull)},
                                  {5, dectest::U16(120)},
                                  {6, dectest::U16(30)},
                                  {kTagDecoderId, dectest::U32(kDecoderId)}});
    if (m_datagram.size() + record.size() > nDatagramBytes) break;
    Append(m_datagram, record);
  }
  platform::CUdpSocket::EOpenStep step = platform::CUdpSocket::EOpenStep::kNone;
  int nError = 0;
  m_socket.Open(htonl(INADDR_LOOPBACK), 0, step, nError);
}

CUdpFlood::~CUdpFlood() { Stop(); }

void CUdpFlood::Start() { m_thread = std::thread([this] { Run(); }); }

void CUdpFlood::Stop() {
  m_bStop = true;
  if (m_thread.joinable()) m_thread.join();
}

void CUdpFlood::Run() {
  const auto start = std::chrono::steady_clock::now();
  while (!m_bStop) {
    if (m_nPerSecond) {
      // The due time follows from the number sent, so a late thread catches up: at 2000 a second,
      // datagram 101 is due 100 * 1,000,000 / 2000 = 50,000 microseconds after the start. A rate
      // of 0 skips this and sends without pause.
      const auto due = start + std::chrono::microseconds(m_nSent.load() * 1'000'000 / m_nPerSecond);
      if (due > std::chrono::steady_clock::now()) {
        // Sleeps at most 5 ms at a time, so that Stop does not wait long at a low rate.
        std::this_thread::sleep_until(std::min(due, std::chrono::steady_clock::now() + std::chrono::milliseconds(5)));
        continue;
      }
    }
    if (m_socket.SendTo(m_datagram.data(), m_datagram.size(), htonl(INADDR_LOOPBACK), m_nTargetPort)) ++m_nSent;
  }
}

// --- the decoders' side of the UDP commands ---------------------------------------------------

CCommandListener::CCommandListener() {
  platform::CUdpSocket::EOpenStep step = platform::CUdpSocket::EOpenStep::kNone;
  int nError = 0;
  // If the socket does not open, no thread is started and m_nPort is not set; a test should check
  // the port before it uses the listener.
  if (!m_socket.Open(htonl(INADDR_LOOPBACK), 0, step, nError)) return;
  m_nPort = m_socket.GetLocalPort();
  m_thread = std::thread([this] { Run(); });
}

CCommandListener::~CCommandListener() {
  m_bStop = true;
  // Comes after the flag, so the woken thread sees it at once instead of waiting out its second in
  // WaitReadable.
  m_socket.Wake();
  if (m_thread.joinable()) m_thread.join();
}

std::vector<int64_t> CCommandListener::GetTimeRequests() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_timeRequests;
}

void CCommandListener::Run() {
  std::vector<uint8_t> buffer(65536);
  while (!m_bStop) {
    bool bWoken = false;
    if (m_socket.WaitReadable(1000, bWoken) != platform::ESocketStatus::kOk) continue;
    size_t nReceived = 0;
    uint32_t nFrom = 0;
    uint16_t nFromPort = 0;
    bool bTooLarge = false;
    if (m_socket.ReceiveFrom(buffer.data(), buffer.size(), nReceived, nFrom, nFromPort, bTooLarge) !=
        platform::ESocketStatus::kOk)
      continue;
    // A new parser for each datagram, so that a record cut short in one cannot run into the next.
    p3test::CCollector parser;
    parser.Feed(buffer.data(), nReceived, 0);
    std::lock_guard<std::mutex> lock(m_mutex);
    // Keeps the request id of each time request in order of arrival. One without an id is kept as
    // 0, so the size of the list still tells how many came.
    for (const p3test::SRecord& r : parser.records)
      if (r.nTOR == kTorTime) m_timeRequests.push_back(static_cast<int64_t>(Number(Field(r, kTagRequestId))));
  }
}

std::vector<std::string> LoadP98Lines() {
  std::ifstream in(VELION_TESTDATA "/p98/decoder-lines.txt", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> lines;
  size_t nStart = 0;
  for (size_t n = all.find("\r\n"); n != std::string::npos; n = all.find("\r\n", nStart)) {
    // Each line keeps its "\r\n", so it can be sent as it is. Text after the last line end is left
    // out, and a file that cannot be opened gives an empty list.
    lines.push_back(all.substr(nStart, n + 2 - nStart));
    nStart = n + 2;
  }
  return lines;
}

}  // namespace decsim
