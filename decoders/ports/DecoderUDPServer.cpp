/*
 * Runs two broadcast sockets and the message queue on a single thread. Post filters what is
 * queued, HandleMessage encodes it and sends it out, and ReceiveOne wraps each datagram that comes
 * back for the module. Run joins these: it takes the queue, sleeps until the nearest deadline,
 * reads the ready sockets, then moves the poll, the drop log and the memory release on. The poll
 * step is the gate between them, since the queue stays shut while it is below kPollSteps. Stamps,
 * poll state and overflow state need no lock because that thread alone uses them; the ports and
 * drop counters are atomics for other readers.
 */
#include "decoders/ports/DecoderUDPServer.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

#include "decoders/DecoderChannel.h"
#include "decoders/p3/P3Protocol.h"
#include "decoders/ports/PortOwner.h"
#include "foundation/DebugPrint.h"
#include "platform/Clock.h"
#include "platform/ErrorText.h"
#include "platform/Memory.h"
#include "platform/PollSet.h"

namespace {

// The poll: each request for every decoder, with the sockets it goes out on.
constexpr uint16_t kPollIds[] = {MSG_DEC_VERSION,       MSG_DEC_NETWORK_CONFIG,  MSG_DEC_NETWORK_CONFIG_EX,
                                 MSG_DEC_TIMING_CONFIG, MSG_DEC_TIMELINE_CONFIG, MSG_DEC_DEVICE_CONFIG};
// The flags run parallel to kPollIds: step 1 goes out on A only, step 2 on B only. kPollSteps is
// taken from kPollIds alone, so a new id needs an entry in both flag arrays, or RunPollSteps reads
// past their end.
constexpr bool kPollOnA[] = {true, true, false, true, true, true};
constexpr bool kPollOnB[] = {true, false, true, true, true, true};
constexpr size_t kPollSteps = sizeof kPollIds / sizeof kPollIds[0];

// Works on the bytes as they lie in memory, so the result does not depend on the host's byte
// order: the bytes 1, 2, 3, 4 give 0x01020304.
uint32_t DatagramHostOrder(uint32_t nNetwork) {
  const auto* p = reinterpret_cast<const uint8_t*>(&nNetwork);
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

// The step starts past the last one, which means no poll is under way. The member's default of 0
// would start a poll on the first pass and hold the queue.
CDecoderUDPServer::CDecoderUDPServer(CPortOwner* pModule) : m_pModule(pModule), m_nPollStep(kPollSteps) {}

// The thread runs overrides and uses members of this class, so it has to end before they are
// destroyed; the base destructor would come too late.
CDecoderUDPServer::~CDecoderUDPServer() { Stop(); }

// Open reports the step that failed; a step without its own case keeps the general text. A failure
// is logged and returned, not thrown.
bool CDecoderUDPServer::CreateUDPSocket(platform::CUdpSocket& socket, uint16_t nLocalPort) {
  platform::CUdpSocket::EOpenStep step = platform::CUdpSocket::EOpenStep::kNone;
  int nError = 0;
  if (socket.Open(m_Settings.nBindAddress, nLocalPort, step, nError)) return true;
  const char* pszStep = "socket failed";
  switch (step) {
    case platform::CUdpSocket::EOpenStep::kBroadcast: pszStep = "setsockopt SO_BROADCAST failed"; break;
    case platform::CUdpSocket::EOpenStep::kReuseAddress: pszStep = "setsockopt SO_REUSEADDR failed"; break;
    case platform::CUdpSocket::EOpenStep::kBind: pszStep = "bind failed"; break;
    default: break;
  }
  DebugPrint("CreateUDPSocket: %s (%d, err=%d)", pszStep, static_cast<int>(nLocalPort), nError);
  m_pModule->Log("udpserver",
                 "The decoder command socket on UDP port " + std::to_string(nLocalPort) + " cannot be made (" +
                     pszStep + ": " + platform::SystemErrorText(nError) + "); no decoder command goes out on it.",
                 50, 0);
  return false;
}

void CDecoderUDPServer::OnStart() {
  // The sockets are opened independently, so one that fails does not keep the other from working.
  // The published port is the one the socket reports, not the one in the settings.
  if (CreateUDPSocket(m_SocketA, m_Settings.nLocalPortA)) m_nPortA.store(m_SocketA.GetLocalPort());
  if (CreateUDPSocket(m_SocketB, m_Settings.nLocalPortB)) m_nPortB.store(m_SocketB.GetLocalPort());
  m_receiveBuffer.resize(kMaxDatagram);
}

void CDecoderUDPServer::OnStop() {
  m_SocketA.Close();
  m_SocketB.Close();
  m_nPortA.store(0);
  m_nPortB.store(0);
}

size_t CDecoderUDPServer::Broadcast(bool bSocketA, const std::vector<uint8_t>& bytes, bool bStamp) {
  platform::CUdpSocket& socket = bSocketA ? m_SocketA : m_SocketB;
  if (!socket.IsOpen() || bytes.empty()) return 0;
  // Taken before the wait for room, so time spent waiting counts into the elapsed time of the
  // replies.
  if (bStamp) (bSocketA ? m_nStampA : m_nStampB) = m_pModule->GetLocalCounter();
  // No datagram is read while the thread waits here, hence the limit. When it runs out the bytes
  // are given up, not kept for a later try.
  if (socket.WaitWritable(1000) != platform::ESocketStatus::kOk) return 0;
  const uint16_t nPort = bSocketA ? m_Settings.nTargetPortA : m_Settings.nTargetPortB;
  return socket.SendTo(bytes.data(), bytes.size(), m_Settings.nBroadcastAddress, nPort) ? bytes.size() : 0;
}

void CDecoderUDPServer::BroadcastBoth(const std::vector<uint8_t>& bytes, bool bStamp) {
  Broadcast(true, bytes, bStamp);
  Broadcast(false, bytes, bStamp);
}

void CDecoderUDPServer::BroadcastCommand(CMessage& message) {
  CP3Protocol encoder(kNoPort, m_pModule, false);
  std::vector<uint8_t> bytes;
  int64_t nTime = 0;
  message.Rewind();
  if (encoder.Encode(message, bytes, nTime)) BroadcastBoth(bytes, false);
}

// The encoder gives back in nTime the time belonging to the request, and the pulse carries it to
// the module. If encoding fails, neither pulse nor request goes out.
void CDecoderUDPServer::BroadcastTime() {
  CP3Protocol encoder(kNoPort, m_pModule, false);
  SDecHeader header;
  auto pRequest = MakeDecMessage(MSG_DEC_TIME, header);
  std::vector<uint8_t> bytes;
  int64_t nTime = 0;
  if (!encoder.Encode(*pRequest, bytes, nTime)) return;
  SDecSyncPulse pulse;
  pulse.nSyncTime = nTime;
  pulse.nSentAt = m_pModule->GetLocalCounter();
  // Posted before the broadcast, so the module has the pulse queued ahead of any reply, which this
  // same thread can only read later.
  m_pModule->PostDecoderMessage(MakeDecMessage(pulse));
  BroadcastBoth(bytes, true);
}

// Each step sets the next due time 50 ms ahead, so a call normally sends one step and Run's later
// passes send the rest: six steps take about 250 ms from first to last.
void CDecoderUDPServer::RunPollSteps() {
  while (m_nPollStep < kPollSteps && platform::MonotonicMillis() >= m_nPollDueMs) {
    CP3Protocol encoder(kNoPort, m_pModule, false);
    SDecHeader header;
    auto pRequest = MakeDecMessage(kPollIds[m_nPollStep], header);
    std::vector<uint8_t> bytes;
    int64_t nTime = 0;
    if (encoder.Encode(*pRequest, bytes, nTime)) {
      if (kPollOnA[m_nPollStep]) Broadcast(true, bytes, false);
      if (kPollOnB[m_nPollStep]) Broadcast(false, bytes, false);
    }
    // A request the encoder refused keeps its pause.
    ++m_nPollStep;
    m_nPollDueMs = platform::MonotonicMillis() + kPollPauseMs;
  }
}

// The ids here must match those in HandleMessage: one listed only there would never reach it, one
// listed only here would be queued and then ignored.
void CDecoderUDPServer::Post(std::unique_ptr<CMessage> pMessage) {
  if (!pMessage) return;
  switch (pMessage->m_nId) {
    case MSG_DEC_RESET:
    case MSG_DEC_NETWORK_CONFIG:
    case MSG_DEC_TIMING_CONFIG:
    case MSG_DEC_TIME:
    case MSG_DEC_POLL_PORTS:
    case MSG_DEC_UDP_TIME_SYNC: CPollMessageThread::Post(std::move(pMessage)); break;
    default: break;
  }
}

void CDecoderUDPServer::HandleMessage(std::unique_ptr<CMessage> pMessage) {
  if (!pMessage) return;
  switch (pMessage->m_nId) {
    case MSG_DEC_RESET:
    case MSG_DEC_NETWORK_CONFIG:
    case MSG_DEC_TIMING_CONFIG:
    case MSG_DEC_TIME: BroadcastCommand(*pMessage); break;
    case MSG_DEC_POLL_PORTS:
      // Step 0 shuts the queue through CanTakeMessage, and a due time of now lets the first
      // request leave within this call.
      m_nPollStep = 0;
      m_nPollDueMs = platform::MonotonicMillis();
      RunPollSteps();
      break;
    case MSG_DEC_UDP_TIME_SYNC: BroadcastTime(); break;
    default: break;
  }
}

void CDecoderUDPServer::ReceiveOne(bool bSocketA) {
  platform::CUdpSocket& socket = bSocketA ? m_SocketA : m_SocketB;
  size_t nReceived = 0;
  uint32_t nFrom = 0;
  uint16_t nFromPort = 0;
  bool bTooLarge = false;
  if (socket.ReceiveFrom(m_receiveBuffer.data(), m_receiveBuffer.size(), nReceived, nFrom, nFromPort, bTooLarge) !=
      platform::ESocketStatus::kOk)
    return;
  // Read before any other work, so that handling does not add to the receipt time.
  const int64_t nNow = m_pModule->GetLocalCounter();
  if (bTooLarge) {
    m_nDropped.fetch_add(1);
    return;
  }
  if (nReceived == 0) return;
  int64_t& nStamp = bSocketA ? m_nStampA : m_nStampB;
  // Worked out before the stamp is cleared: a datagram 2,500,000 us after the request still
  // reports 2,500,000, and the next one reports the whole counter value. A dropped datagram can
  // expire the stamp too, as the bound is checked afterwards.
  const int64_t nElapsed = nNow - nStamp;
  if (nElapsed > kStampLifeUs) nStamp = 0;
  // The module takes datagrams one after the other; only this thread adds to what waits.
  if (m_pModule->GetQueuedDatagrams() >= kMaxQueuedDatagrams) return NoteOverflow();
  SDecUdpData data;
  data.nElapsed = nElapsed;
  data.datagram.assign(m_receiveBuffer.begin(), m_receiveBuffer.begin() + static_cast<ptrdiff_t>(nReceived));
  data.nSourceAddress = DatagramHostOrder(nFrom);
  data.nSourcePort = nFromPort;
  data.nReceiptTime = nNow;
  // Sized to the datagram: a message left to grow takes a growth step (32 KB) for each datagram
  // that waits, eight times the bound on what waits.
  auto pMessage = std::make_unique<CMessage>(SDecUdpData::kId, 0, 0, 0);
  pMessage->Reserve(static_cast<uint32_t>(nReceived) + kUdpDataFields);
  WriteDecPayload(*pMessage, data);
  m_pModule->PostDecoderMessage(std::move(pMessage));
}

void CDecoderUDPServer::NoteOverflow() {
  m_nOverflow.fetch_add(1);
  // Each drop moves the release on, so memory is not handed back in the middle of a flood.
  m_bReleaseDue = true;
  m_nReleaseAtMs = platform::MonotonicMillis() + kReleaseAfterFloodMs;
  if (m_bOverflowLogged) {
    ++m_nOverflowUnlogged;
    return;
  }
  m_bOverflowLogged = true;
  m_nOverflowLogMs = platform::MonotonicMillis();
  m_pModule->Log("udpserver",
                 "Datagrams are dropped: " + std::to_string(kMaxQueuedDatagrams) +
                     " datagrams wait for the decoder module already. The count follows once a minute.",
                 60, 0);
}

// A burst of 500 drops gives one line at once and a count of 499 a minute later. If the minute
// after that brings none, the flag is cleared and the next drop is again logged immediately.
void CDecoderUDPServer::LogOverflowCount() {
  if (!m_bOverflowLogged || platform::MonotonicMillis() - m_nOverflowLogMs < kDropLogPeriodMs) return;
  if (m_nOverflowUnlogged == 0) {
    m_bOverflowLogged = false;
    return;
  }
  m_pModule->Log("udpserver",
                 std::to_string(m_nOverflowUnlogged) + " more datagrams were dropped in the last minute: " +
                     std::to_string(kMaxQueuedDatagrams) + " waited for the decoder module.",
                 60, 0);
  m_nOverflowUnlogged = 0;
  m_nOverflowLogMs = platform::MonotonicMillis();
}

bool CDecoderUDPServer::CanTakeMessage() const { return m_nPollStep >= kPollSteps; }

void CDecoderUDPServer::Run() {
  platform::CPollSet poll;
  while (KeepRunning()) {
    // While a poll is being sent the queue waits, so nothing overtakes it.
    TakeMessages(SIZE_MAX);
    poll.Clear();
    poll.Add(GetWakeHandle(), true, false);
    const size_t iA = poll.Add(m_SocketA.GetHandle(), true, false);
    const size_t iB = poll.Add(m_SocketB.GetHandle(), true, false);
    // Without anything due, it waits for a datagram or a message as long as it takes.
    int64_t nWait = -1;
    // Keeps the earliest deadline: -1 stands for no limit, an overdue time gives 0, and 2000 ms
    // followed by 50 ms leaves 50.
    const auto wakeAt = [&nWait](int64_t nAtMs) {
      const int64_t nIn = std::max<int64_t>(0, nAtMs - platform::MonotonicMillis());
      nWait = nWait < 0 ? nIn : std::min(nWait, nIn);
    };
    if (m_nPollStep < kPollSteps) wakeAt(m_nPollDueMs);
    if (m_bOverflowLogged) wakeAt(m_nOverflowLogMs + kDropLogPeriodMs);
    if (m_bReleaseDue) wakeAt(m_nReleaseAtMs);
    if (poll.Wait(nWait) < 0) {
      // A wait that keeps failing would otherwise spin the thread.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (!KeepRunning()) break;
    if (poll.IsReady(iB)) ReceiveOne(false);
    if (poll.IsReady(iA)) ReceiveOne(true);
    RunPollSteps();
    LogOverflowCount();
    if (m_bReleaseDue && platform::MonotonicMillis() >= m_nReleaseAtMs) {
      m_bReleaseDue = false;
      platform::ReleaseFreedMemory();
    }
  }
}
