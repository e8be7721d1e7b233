#include "kernel/SocketPair.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <system_error>
#include <vector>

#include "kernel/KernelThread.h"
#include "kernel/LogItem.h"
#include "kernel/MessageIds.h"
#include "kernel/WebFileManager.h"
#include "platform/Clock.h"
#include "platform/Interfaces.h"

namespace {

constexpr size_t kMaxLogText = 127;
constexpr uint8_t kPriorityInfo = 100;
constexpr uint8_t kPriorityError = 50;
// The reader's buffer: one receive takes many small frames, or a large one whole.
constexpr size_t kReadBuffer = 256 * 1024;
// A payload with at least this much still to come is read straight into its message: a copy
// of it costs more than the receive calls it saves.
constexpr size_t kDirectRead = kReadBuffer;
// What one send of the writer gathers at most.
constexpr size_t kMaxBatchFrames = 64;
constexpr size_t kMaxBatchBytes = 4 << 20;
// The socket is handed a batch in pieces of at most an eighth of the link's window (two full
// segments at least), each a burst of its own. Where links share a queue on the server's side of
// a slow cable (the uplink the server sits on), each one's share of the cable is what it has in
// that queue, and the system lets a connection keep only a few of its bursts there: one whose
// round trips were once quick (it linked while the cable was idle) it sends in bursts as large as
// what it is handed, and for minutes that console took twice the share of the others while they
// waited for their standings. Pieces keep every link's bursts alike; a fast link's window is
// large, and its pieces too.
constexpr size_t kPiecesPerWindow = 8;
constexpr size_t kLeastPieceBytes = 2 * 1448;
// What the socket may hold unsent: a slow peer's backlog then waits in the link's queue, where
// the backlog counts it, instead of seconds of it in the system's send buffer. A link whose
// backlog is down to this has drained.
constexpr int kSocketUnsentBytes = static_cast<int>(CLinkBacklog::kDrainedBytes);
// The longest wait between the system's tries to resend what a cut or a drop lost: its own wait
// doubles with every try, to 26 s and more after a venue Wi-Fi's drop of half a minute, and the
// console would see nothing for that long after its network is back. Not much shorter: the bound
// caps the system's retransmission time-out itself, and a console behind an access point that
// queues two seconds (a round trip of 600 ms and more on a busy one) must not be sent again what
// is only queued.
constexpr int kRetransmitBoundMillis = 3000;
// Refused frames logged per link; the rest are only counted.
constexpr uint32_t kMaxRefusedLogs = 10;
// How long a File Server reply waits at most for the peer's other messages and the views' holds
// before it begins (CSocketPair::ReplyMayBegin).
constexpr int64_t kReplyTurnMillis = 2000;
// How long after its system took a keep-alive a peer that answers them may take to read it
// before its reader counts as behind (CSocketPair::WatchPeer).
constexpr int64_t kReaderLateMillis = 250;
// What a link sends between two such keep-alives at least: half a least window, the least a
// reader can be behind by before it counts.
constexpr uint64_t kProbeEveryBytes = CLinkBacklog::kWindowBytes / 2;

// The kernel's own link notices: only this process makes them.
bool IsLinkNotice(const CMessage& message) {
  return message.m_To.nModuleId == 0 && message.m_nId >= MSG_LINK_ACCEPTED && message.m_nId <= MSG_LINK_OPEN_FAILED;
}

}  // namespace

CSocketPair::CSocketPair(uint8_t nPeerProductId, uint32_t nPeerRole, const std::string& strPeerHostName,
                         int64_t nPeerComputerId, uint32_t nPeerAddress, uint32_t nPeerProcessId,
                         CNGSMessageQueue* pKernel, CLinkTable* pTable)
    : m_pKernel(pKernel),
      m_pTable(pTable),
      m_Settings(pTable->GetSettings()),
      m_pBacklog(std::make_shared<CLinkBacklog>(m_Settings.nSendBound, m_Settings.nSendBound + m_Settings.nMaxFrame,
                                                pTable->GetFileTotal())),
      m_nPeerProductId(nPeerProductId),
      m_nPeerRole(nPeerRole),
      m_strPeerHostName(strPeerHostName),
      m_nPeerComputerId(nPeerComputerId),
      m_nPeerAddress(nPeerAddress),
      m_nPeerProcessId(nPeerProcessId),
      m_bPeerCommandsAllowed(m_Settings.peerCommandsAllowed.IsAllowed(nPeerAddress)) {
  m_nHandle = m_pTable->Add(this);
}

CSocketPair::~CSocketPair() {
  Close(false);
  m_pTable->Remove(m_nHandle);
}

void CSocketPair::Post(std::unique_ptr<CMessage> pMessage) {
  if (!pMessage || m_bClosing.load()) return;
  // A reply charged by the module that made it stays charged once.
  if (!pMessage->m_SendCharge.IsSendOn(m_pBacklog.get()))
    pMessage->m_SendCharge.Take(m_pBacklog, pMessage->GetLength());
  CNGSMessageQueue::Post(std::move(pMessage));
  if (m_pBacklog->IsOverBound() && m_bRunning.load() && !m_bBoundLogged.exchange(true)) {
    char szText[112];
    std::snprintf(szText, sizeof szText, "Over the bound: %llu bytes wait to be sent to",
                  static_cast<unsigned long long>(m_pBacklog->GetBytes()));
    Log("linkbacklog", szText, kPriorityError);
  }
  if (m_pBacklog->IsOverCeiling() && m_bRunning.load() && !m_bOverflowLogged.exchange(true)) {
    char szText[96];
    std::snprintf(szText, sizeof szText, "Closing: %llu bytes wait to be sent to",
                  static_cast<unsigned long long>(m_pBacklog->GetBytes()));
    Log("linkoverflow", szText, kPriorityError);
    // The reader notices, ends and has the kernel close the link.
    StopRunning();
  }
}

CLinkRecord CSocketPair::GetRecord() const {
  CLinkRecord record;
  record.nHandle = m_nHandle;
  record.nVersion = m_nPeerVersion.load();
  record.nProductId = m_nPeerProductId;
  record.nRole = m_nPeerRole;
  record.strHostName = m_strPeerHostName;
  record.nComputerId = m_nPeerComputerId;
  record.nAddress = m_nPeerAddress;
  record.nProcessId = m_nPeerProcessId;
  return record;
}

void CSocketPair::PostToKernel(std::unique_ptr<CMessage> pMessage) {
  if (m_pKernel) m_pKernel->Post(std::move(pMessage));
}

void CSocketPair::Log(const std::string& strLabel, const std::string& strText, uint8_t nPriority) {
  char szText[kMaxLogText + 1];
  const int nSocket = m_nSocketHandle.load();
  std::snprintf(szText, sizeof szText, "%s %s [%s, %s, 0x%04X]", strText.c_str(), RoleName(m_nPeerRole),
                m_strPeerHostName.c_str(), platform::AddressText(m_nPeerAddress).c_str(),
                static_cast<unsigned>(nSocket));
  CLogItem item(strLabel, szText, nPriority, static_cast<uint32_t>(nSocket));
  auto pMessage = std::make_unique<CMessage>(MSG_LOG_ITEM, 0, 0, 0);
  item.Serialize(*pMessage, false);
  PostToKernel(std::move(pMessage));
}

void CSocketPair::PostLinkRecord(uint16_t nId) {
  auto pMessage = std::make_unique<CMessage>(nId, 0, 0, 0);
  GetRecord().Write(*pMessage);
  PostToKernel(std::move(pMessage));
}

bool CSocketPair::StartConnect(uint16_t nPort) {
  std::lock_guard<std::mutex> lock(m_socketMutex);
  if (m_Socket.IsOpen() || m_connectThread.joinable() || m_bClosing.load()) return false;
  m_nPort = nPort;
  try {
    m_connectThread = std::thread(&CSocketPair::ConnectMain, this);
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

bool CSocketPair::StartThreads() {
  try {
    m_writerThread = std::thread(&CSocketPair::WriterMain, this);
    m_readerThread = std::thread(&CSocketPair::ReaderMain, this);
  } catch (const std::system_error&) {
    // The writer, when it started, ends at the close.
    m_bRunning.store(false);
    Log("socketfailed", "Socket threads could not start for", kPriorityError);
    return false;
  }
  return true;
}

void CSocketPair::BoundRetransmits(platform::CTcpSocket& socket) const {
  socket.SetRetransmitBound(kRetransmitBoundMillis);
  // The system counts its tries to give a connection up, some 40 s of them once they are bounded
  // (a quarter of an hour unbounded): a console beyond a longer drop would lose its link at the
  // system's word. The link judges its peer by its own limits, which a peer that takes nothing
  // reaches within three times the longer of them; the system gives up only after that.
  const int64_t nLinkLimit = std::max(m_Settings.nSendStallMillis, static_cast<int64_t>(kSilenceTurns) * m_Settings.nTurnMillis);
  if (nLinkLimit > 0) socket.SetUnacknowledgedLimit(3 * nLinkLimit + kRetransmitBoundMillis);
}

bool CSocketPair::Accept(platform::CTcpSocket socket) {
  {
    std::lock_guard<std::mutex> lock(m_socketMutex);
    if (m_Socket.IsOpen() || m_connectThread.joinable() || m_bClosing.load()) {
      socket.Close();
      return false;
    }
    socket.SetKeepAlive(false);
    socket.SetLingerOff();
    socket.SetNoDelay(true);
    socket.SetUnsentLimit(kSocketUnsentBytes);
    BoundRetransmits(socket);
    m_nSocketHandle.store(socket.GetHandle());
    m_Socket = std::move(socket);
  }
  m_bRunning.store(true);
  m_bWasUp.store(true);
  WatchPeer();
  if (!StartThreads()) return false;
  PostLinkRecord(MSG_LINK_READY);
  Log("connectionaccept", "Connection accepted from", kPriorityInfo);
  return true;
}

void CSocketPair::ConnectMain() {
  // A link to this computer's own address goes through loopback.
  const uint32_t nTarget = m_nPeerAddress == m_Settings.nAddress ? htonl(INADDR_LOOPBACK) : m_nPeerAddress;
  {
    std::lock_guard<std::mutex> lock(m_socketMutex);
    if (m_bClosing.load() || !m_Socket.Create()) {
      if (!m_bClosing.load()) PostLinkRecord(MSG_LINK_OPEN_FAILED);
      return;
    }
    m_Socket.SetAckClocked();
    BoundRetransmits(m_Socket);
    m_nSocketHandle.store(m_Socket.GetHandle());
  }
  auto Fail = [this]() {
    m_Socket.Shutdown();
    if (!m_bClosing.load()) PostLinkRecord(MSG_LINK_OPEN_FAILED);
  };
  if (m_Socket.Connect(nTarget, m_nPort, m_Settings.nHandshakeMillis) != platform::ESocketStatus::kOk) return Fail();

  uint8_t bytes[kHandshakeSize];
  m_Settings.GetHandshake().Encode(bytes);
  if (m_Socket.SendAll(bytes, sizeof bytes, m_Settings.nHandshakeMillis) != platform::ESocketStatus::kOk) return Fail();
  // The version comes first: a peer of another version may close right after it.
  if (m_Socket.ReceiveAll(bytes, 4, m_Settings.nHandshakeMillis) != platform::ESocketStatus::kOk) return Fail();
  uint32_t nVersion = 0;
  std::memcpy(&nVersion, bytes, 4);
  if (nVersion != m_Settings.nLinkVersion) {
    m_nPeerVersion.store(nVersion);
    Log("socketopenfailed", "Socket Failed to open connection (version mismatch)", kPriorityError);
    return Fail();
  }
  if (m_Socket.ReceiveAll(bytes + 4, kHandshakeSize - 4, m_Settings.nHandshakeMillis) != platform::ESocketStatus::kOk)
    return Fail();
  const CLinkHandshake peer = CLinkHandshake::Decode(bytes);
  if (!peer.IsValidPeerOf(m_Settings.nComputerId, m_Settings.nProcessId)) {
    Log("socketopenfailed", "Socket Failed to open connection (invalid peer)", kPriorityError);
    return Fail();
  }
  m_nPeerProductId = peer.nProductId;
  m_nPeerRole = peer.nRole;
  m_nPeerComputerId = peer.nComputerId;
  m_nPeerProcessId = peer.nProcessId;
  m_strPeerHostName = peer.strHostName;
  m_nPeerVersion.store(peer.nVersion);
  m_Socket.SetNoDelay(true);
  m_Socket.SetUnsentLimit(kSocketUnsentBytes);

  m_bRunning.store(true);
  m_bWasUp.store(true);
  WatchPeer();
  PostLinkRecord(MSG_LINK_OPENED);
  if (!StartThreads()) {
    // Already in the kernel's tree (or about to be): the kernel closes it as any stopped link.
    PostCloseConnection();
    return;
  }
  PostLinkRecord(MSG_LINK_READY);
  Log("socketopened", "Socket opened connection to", kPriorityInfo);
}

void CSocketPair::PostCloseConnection() {
  // The handle after the text's two values tells the kernel which link of the peer stopped.
  auto pClose = std::make_unique<CMessage>(MSG_CLOSE_CONNECTION, 0, 0, 0);
  pClose->WriteInt64(m_nPeerComputerId).WriteUInt(m_nPeerProcessId).WriteUInt(m_nHandle);
  PostToKernel(std::move(pClose));
}

void CSocketPair::StopRunning() {
  // The other thread of the pair notices at once.
  if (m_bRunning.exchange(false)) m_Socket.Shutdown();
}

std::unique_ptr<CMessage> CSocketPair::MakeKeepAlive(bool bWithPayload) const {
  auto pAlive = std::make_unique<CMessage>(MSG_LINK_KEEPALIVE, 0, m_nPeerProcessId, m_nPeerComputerId);
  pAlive->SetSource(CModuleAddress(0, m_Settings.nProcessId, m_Settings.nComputerId));
  if (bWithPayload) pAlive->WriteUInt(1);
  return pAlive;
}

void CSocketPair::PostKeepAlive(bool bWithPayload) { Post(MakeKeepAlive(bWithPayload)); }

void CSocketPair::WatchPeer() {
  // The socket is there until Close, which ends the backlog's calls before it closes it.
  // Called under the backlog's lock only, so its own state needs none.
  m_pBacklog->SetPeerProbe([this, nHeldMicros = int64_t{0}, nLastMillis = int64_t{-1}, bWasHeld = false,
                            nAnswerDue = uint64_t{0}, nDueSince = int64_t{-1}, nReceivedAtDue = uint64_t{0},
                            bExcused = false, nLastTaken = uint64_t{0}]() mutable {
    const platform::CTcpSocket::SSendProgress progress = m_Socket.GetSendProgress();
    const int64_t nNow = platform::MonotonicMillis();
    // A peer that answers keep-alives has read no further than the oldest one it has not
    // answered: what its system acknowledged beyond that waits in its receive buffer, unread.
    uint64_t nOldest = 0;
    if (m_bPeerAnswers.load()) {
      std::lock_guard<std::mutex> lock(m_probeMutex);
      if (!m_probeEnds.empty()) nOldest = m_probeEnds.front();
    }
    if (nOldest != nAnswerDue) {
      nAnswerDue = nOldest;
      nDueSince = -1;
      bExcused = false;
    }
    uint64_t nTaken = progress.nTaken;
    if (nOldest != 0 && nOldest < progress.nTaken && !bExcused) {
      if (nDueSince < 0) {
        nDueSince = nNow;
        nReceivedAtDue = m_nBytesReceived.load();
      }
      // The peer answers after what it sends already (an upload, a stream of requests): while
      // it sends that much, its answer tells nothing of its reading, and this keep-alive is not
      // waited for.
      // Nor while this side reads nothing of the peer: the answer may be here, unread.
      if (m_nBytesReceived.load() - nReceivedAtDue >= kProbeEveryBytes || m_bReadingPaused.load())
        bExcused = true;
      else
        nTaken = nOldest;
    }
    // Never less than it was shown to have taken before.
    nTaken = std::max(nTaken, nLastTaken);
    nLastTaken = nTaken;
    // Behind, not only slow to answer: its system took the keep-alive a while ago (a few of the
    // link's quickest round trips beyond kReaderLateMillis, so that a console that handles a large
    // change, or that the machine kept off the processor for a moment, is not judged by it).
    const int64_t nLate = kReaderLateMillis + 4 * progress.nQuickestMicros / 1000;
    const bool bLate = nDueSince >= 0 && !bExcused && nNow - nDueSince >= nLate;
    // While the peer's system holds nothing unacknowledged it counts no busy time, but the link
    // is as busy as a reader that is behind keeps it: that time is the peer's too.
    if (bWasHeld && nLastMillis >= 0) nHeldMicros += (nNow - nLastMillis) * 1000;
    bWasHeld = bLate && nTaken < progress.nTaken && progress.nTaken >= m_Socket.GetBytesSent();
    nLastMillis = nNow;
    // What the batch being sent hands over is still charged on the backlog: only what lies
    // before it counts here, less what the peer has taken of the batch already.
    const uint64_t nHanded = std::min(m_Socket.GetBytesSent(), m_nBatchStart.load());
    CLinkBacklog::SPeerProgress peer;
    peer.nInSocket = static_cast<int64_t>(nHanded) - static_cast<int64_t>(nTaken);
    peer.nTaken = nTaken;
    peer.nQuickestMicros = progress.nQuickestMicros;
    peer.nBusyMicros = progress.nBusyMicros < 0 ? progress.nBusyMicros : progress.nBusyMicros + nHeldMicros;
    peer.nFileBegun = m_nFileBegun.load();
    // The link was given more than it carries once half a least window more waits unread.
    peer.bReaderBehind = bLate && progress.nTaken - nTaken >= CLinkBacklog::kWindowBytes / 2;
    return peer;
  });
  // A unit without a message: the writer's blocking wait returns and it looks for room from
  // then on (WriterMain).
  m_pBacklog->SetRoomWaker([this] { GetSemaphore().Release(); });
}

std::unique_ptr<CMessage> CSocketPair::OnReceived(std::unique_ptr<CMessage> pMessage) {
  m_nFramesReceived.fetch_add(1);
  if (IsLinkNotice(*pMessage)) {
    if (++m_nRefusedFrames <= kMaxRefusedLogs) {
      char szText[64];
      std::snprintf(szText, sizeof szText, "Refused frame 0x%04X from", static_cast<unsigned>(pMessage->m_nId));
      Log("framerefused", szText, kPriorityError);
    }
    return nullptr;
  }
  if (pMessage->m_nId == MSG_LINK_KEEPALIVE && pMessage->m_From.nModuleId == 0) {
    if (pMessage->GetLength() > 0) {
      PostKeepAlive(false);
    } else {
      // The answers come in the order of what they answer.
      std::lock_guard<std::mutex> lock(m_probeMutex);
      if (!m_probeEnds.empty()) m_probeEnds.pop_front();
      m_bPeerAnswers.store(true);
    }
    return nullptr;
  }
  // The peer speaks only for itself, and is judged by where its socket is.
  pMessage->m_From.nProcessId = m_nPeerProcessId;
  pMessage->m_From.nComputerId = m_nPeerComputerId;
  pMessage->m_Origin.nAddress = m_nPeerAddress;
  pMessage->m_Origin.bCommandsAllowed = m_bPeerCommandsAllowed;
  pMessage->m_Origin.pBacklog = m_pBacklog;
  return pMessage;
}

bool CSocketPair::Deliver(std::unique_ptr<CMessage>& pMessage) {
  // The bound holds from the frame read while it was passed, not from the next turn: a frame
  // that came in a wait begun within it waits too.
  if (m_pBacklog->IsOtherOverBound()) return false;
  if (pMessage->m_To.nModuleId == CWebFileManager::kModuleId) {
    // Counted until it is answered (or dropped), wherever it waits meanwhile.
    if (!m_pBacklog->HasRoomForRequest(pMessage->GetLength())) return false;
    pMessage->m_SendCharge.Take(m_pBacklog, pMessage->GetLength(), CLinkBacklog::ECharge::kFileRequest);
  }
  PostToKernel(std::move(pMessage));
  return true;
}

void CSocketPair::ReaderMain() {
  CLinkFrameReader reader(m_Settings.nMaxFrame);
  std::vector<uint8_t> buffer(kReadBuffer);
  std::vector<std::unique_ptr<CMessage>> messages;
  // Read while the File Server's hold of this peer was full, or while more than the bound
  // waited besides file replies: they go on in their order once there is room. Nothing more is
  // read meanwhile, so this is at most one receive's frames.
  std::deque<std::unique_ptr<CMessage>> waiting;
  uint32_t nSilence = 0;
  uint64_t nTaken = m_Socket.GetBytesTaken();
  // Whether the peer took bytes of ours since the last look, of what lies up to the end of the
  // last message that is no keep-alive: that is life as much as bytes it sends, since a peer
  // busy taking what we queued cannot yet see a keep-alive queued behind it. Keep-alives alone
  // are no such work: a peer whose system takes them but that never answers is silent.
  const auto TookBytes = [this, &nTaken] {
    const uint64_t nNow = m_Socket.GetBytesTaken();
    const bool bLife = nNow > nTaken && nTaken < m_nDataEnd.load();
    nTaken = nNow;
    return bLife;
  };
  // Whether the peer has taken none of what it was sent for the send time, on whatever road:
  // the writer's send judges this only while it waits for room, but what the socket holds can
  // wait as long with the writer idle (views that hold rows until the peer takes what waited),
  // while the peer's own keep-alives keep every turn from being silent. Any byte taken is life.
  // The time runs from the first look that finds bytes waiting, not from the last that found
  // none: a turn may last longer than the send time, and what was sent at its end has not waited.
  uint64_t nStallTaken = nTaken;
  int64_t nStallSince = -1;
  const auto Stalled = [this, &nStallTaken, &nStallSince] {
    // The limit before what was taken: an acknowledgement in between shows as progress.
    const int64_t nLimit = m_Socket.GetStallLimit(m_Settings.nSendStallMillis);
    const uint64_t nNow = m_Socket.GetBytesTaken();
    const int64_t nNowMillis = platform::MonotonicMillis();
    if (nNow >= m_Socket.GetBytesSent()) {
      nStallSince = -1;
      return false;
    }
    if (nStallSince < 0 || nNow != nStallTaken) {
      nStallTaken = nNow;
      nStallSince = nNowMillis;
      return false;
    }
    return nNowMillis - nStallSince >= nLimit;
  };
  while (m_bRunning.load()) {
    if (Stalled()) {
      LogSendStall();
      break;
    }
    // Taken first, so that a release after the looks below still ends the wait at once.
    const uint64_t nWakes = m_pBacklog->GetWakeCount();
    while (!waiting.empty() && Deliver(waiting.front())) waiting.pop_front();
    const bool bOtherOver = m_pBacklog->IsOtherOverBound();
    m_bReadingPaused.store(!waiting.empty() || bOtherOver);
    if (!waiting.empty() || bOtherOver) {
      // A pause is no silence: the peer may well be reading all the while.
      PauseReading(!bOtherOver, nWakes);
      if (TookBytes()) nSilence = 0;
      continue;
    }
    size_t nRoom = 0;
    uint8_t* pDirect = reader.GetPayloadRoom(nRoom);
    const bool bDirect = pDirect && nRoom >= kDirectRead;
    size_t nReceived = 0;
    const platform::ESocketStatus status = bDirect
        ? m_Socket.Receive(pDirect, nRoom, nReceived, m_Settings.nTurnMillis)
        : m_Socket.Receive(buffer.data(), buffer.size(), nReceived, m_Settings.nTurnMillis);
    if (status == platform::ESocketStatus::kTimeout) {
      // As the stall's, the limit before what was taken.
      const int64_t nSilenceLimit = m_Socket.GetStallLimit(static_cast<int64_t>(kSilenceTurns) * m_Settings.nTurnMillis);
      if (TookBytes()) {
        nSilence = 0;
        continue;
      }
      ++nSilence;
      // What the system itself still holds has not reached the peer: the keep-alive queued
      // behind it cannot be answered yet.
      const int64_t nSilentMillis = static_cast<int64_t>(nSilence) * m_Settings.nTurnMillis;
      if (nSilence >= kSilenceTurns && nSilentMillis >= nSilenceLimit) {
        if (m_bRunning.load() && !m_bClosing.load())
          Log("connectionnoresponse", "No response from the socket", kPriorityError);
        break;
      }
      if (nSilence % kKeepAliveTurns == 0) PostKeepAlive(true);
      continue;
    }
    if (status != platform::ESocketStatus::kOk) {
      if (!m_bClosing.load()) m_nReceiveFailures.fetch_add(1);
      break;
    }
    nSilence = 0;
    m_nBytesReceived.fetch_add(nReceived);
    if (bDirect)
      reader.CommitPayload(nReceived, messages);
    else
      reader.Feed(buffer.data(), nReceived, messages);
    for (std::unique_ptr<CMessage>& pReceived : messages) {
      std::unique_ptr<CMessage> pMessage = OnReceived(std::move(pReceived));
      if (pMessage && (!waiting.empty() || !Deliver(pMessage))) waiting.push_back(std::move(pMessage));
    }
    messages.clear();
    if (reader.IsFailed()) {
      m_nReceiveFailures.fetch_add(1);
      char szText[96];
      std::snprintf(szText, sizeof szText, "Frame of %d bytes over the limit of %u from", reader.GetRefusedLength(),
                    m_Settings.nMaxFrame);
      Log("frametoolarge", szText, kPriorityError);
      break;
    }
  }
  StopRunning();
  if (!m_bClosing.load()) PostCloseConnection();
}

void CSocketPair::LogSendStall() {
  // The writer and the reader may both find the stall: it is told once.
  if (m_bRunning.load() && !m_bClosing.load() && !m_bStallLogged.exchange(true))
    Log("failsent", "Failed to sent on socket [Select]", kPriorityError);
}

void CSocketPair::PauseReading(bool bHoldFull, uint64_t nWakes) {
  if (!m_bPauseLogged.exchange(true)) {
    char szText[112];
    if (bHoldFull)
      std::snprintf(szText, sizeof szText, "Reading paused: %u file requests (%llu bytes) wait for their answer for",
                    m_pBacklog->GetRequestCount(), static_cast<unsigned long long>(m_pBacklog->GetRequestBytes()));
    else
      std::snprintf(szText, sizeof szText, "Reading paused: %llu bytes besides file replies wait to be sent to",
                    static_cast<unsigned long long>(m_pBacklog->GetOtherBytes()));
    Log("linkpaused", szText, kPriorityError);
  }
  m_pBacklog->WaitForRoom(m_Settings.nTurnMillis, nWakes);
}

bool CSocketPair::ReplyMayBegin(uint64_t nLength, int64_t& nWaitingSince) const {
  const int64_t nNow = platform::MonotonicMillis();
  if (nWaitingSince < 0) nWaitingSince = nNow;
  // Neither the rest nor the views keep a reply waiting longer than it takes the link to carry it
  // (kReplyTurnMillis at most): the download is the peer's too, and goes at half the link at least
  // while its views hold rows all the while, a small read at once.
  const double dRate = m_pBacklog->GetRate();
  const int64_t nTurnMillis =
      dRate > 0 ? std::min<int64_t>(kReplyTurnMillis, static_cast<int64_t>(static_cast<double>(nLength) * 1000.0 / dRate))
                : kReplyTurnMillis;
  if (nNow - nWaitingSince >= nTurnMillis) return true;
  // Charged and not here yet (on its way through the kernel) goes first too; what views hold
  // goes as the window opens, which the reply, not begun, leaves to them.
  return m_pBacklog->GetOtherBytes() == 0 && m_pBacklog->GetHolderCount() == 0;
}

void CSocketPair::WriterMain() {
  std::vector<std::unique_ptr<CMessage>> batch;
  std::vector<uint8_t> headers;
  std::vector<platform::CSendSpan> spans;
  // File Server replies taken from the queue and not begun, in their order: a reply is one frame
  // and holds the link until it is whole, so what else waits for the peer goes before it, and a
  // reply begins once the views that hold rows for the peer have sent them (ReplyMayBegin). They
  // stay charged on the backlog until sent, and go with the writer.
  std::deque<std::unique_ptr<CMessage>> replies;
  int64_t nReplyWaitingSince = -1;
  // Where the last keep-alive with a payload ended, on the socket's count of bytes sent.
  uint64_t nProbedTo = 0;
  while (!m_bClosing.load()) {
    // While someone holds back what the peer's window had no room for, or a reply waits for its
    // turn, the writer is what looks for the acknowledgements that open it: nothing else runs on
    // the link meanwhile.
    std::unique_ptr<CMessage> pNext =
        m_pBacklog->IsRoomWatched() || !replies.empty() ? GetFor(CLinkBacklog::kRoomLookMillis) : Get(true);
    m_pBacklog->CheckRoom();
    if (m_bClosing.load()) break;
    batch.clear();
    size_t nBytes = 0;
    while (pNext) {
      if (pNext->m_SendCharge.IsFileReplyOn(m_pBacklog.get())) {
        replies.push_back(std::move(pNext));
      } else {
        nBytes += pNext->GetLength();
        batch.push_back(std::move(pNext));
      }
      if (batch.size() >= kMaxBatchFrames || nBytes >= kMaxBatchBytes) break;
      pNext = Get(false);
    }
    // A link that no longer runs takes its messages and drops them until it is closed.
    if (!m_bRunning.load()) {
      batch.clear();
      replies.clear();
      continue;
    }
    const bool bFileReply = batch.empty();
    if (bFileReply) {
      if (replies.empty() || !ReplyMayBegin(replies.front()->GetLength(), nReplyWaitingSince)) continue;
      batch.push_back(std::move(replies.front()));
      replies.pop_front();
    } else if (m_Socket.GetBytesSent() + nBytes >= nProbedTo + kProbeEveryBytes &&
               std::any_of(batch.begin(), batch.end(), [](const std::unique_ptr<CMessage>& p) {
                 return !(p->m_nId == MSG_LINK_KEEPALIVE && p->m_From.nModuleId == 0);
               })) {
      // A keep-alive ends a batch of messages unless one is still unanswered: its answer tells
      // when the peer has read the batch (WatchPeer). Not after every few bytes: the peer
      // answers each.
      std::lock_guard<std::mutex> lock(m_probeMutex);
      if (m_probeEnds.empty()) batch.push_back(MakeKeepAlive(true));
    }

    headers.resize(batch.size() * kFrameHeaderSize);
    spans.clear();
    size_t nFrames = 0;
    uint64_t nOffset = m_Socket.GetBytesSent();
    uint64_t nDataEnd = 0;
    std::vector<uint64_t> probeEnds;
    for (size_t i = 0; i < batch.size(); ++i) {
      const CMessage& message = *batch[i];
      // The close's wake-up is no frame.
      if (message.m_nId == 0 && message.m_To == CModuleAddress() && m_bClosing.load()) continue;
      // The frame's length is an i32.
      if (message.GetLength() > 0x7FFFFFFFu) {
        m_nSendFailures.fetch_add(1);
        continue;
      }
      uint8_t(&header)[kFrameHeaderSize] = *reinterpret_cast<uint8_t(*)[kFrameHeaderSize]>(&headers[i * kFrameHeaderSize]);
      EncodeFrameHeader(message, header);
      spans.push_back(platform::CSendSpan{&headers[i * kFrameHeaderSize], kFrameHeaderSize});
      if (message.GetLength() > 0) spans.push_back(platform::CSendSpan{message.GetData(), message.GetLength()});
      ++nFrames;
      nOffset += kFrameHeaderSize + message.GetLength();
      if (!(message.m_nId == MSG_LINK_KEEPALIVE && message.m_From.nModuleId == 0))
        nDataEnd = nOffset;
      else if (message.GetLength() > 0)
        probeEnds.push_back(nProbedTo = nOffset);
    }
    if (nDataEnd) m_nDataEnd.store(nDataEnd);
    if (!probeEnds.empty()) {
      // Noted before the peer can answer.
      std::lock_guard<std::mutex> lock(m_probeMutex);
      for (uint64_t nEnd : probeEnds) {
        if (m_probeEnds.size() >= kMaxProbes) m_probeEnds.pop_front();
        m_probeEnds.push_back(nEnd);
      }
    }
    m_nBatchStart.store(m_Socket.GetBytesSent());
    // Begun, the reply takes room in the window as the link hands it over: what follows waits
    // behind it.
    if (bFileReply) m_nFileBegun.store(batch.front()->GetLength());
    // A File Server reply (a file, an export: megabytes in one message) is handed to the socket
    // no more than its window beyond what the peer acknowledged, so that it goes at what the
    // link carries, not as a burst that fills a shared cable's queue ahead of every other
    // console's standings. The rest is held to the window where it is made (a view's changes)
    // or is small.
    const platform::CTcpSocket::OutstandingLimit window = [this]() -> uint64_t {
      if (m_bClosing.load() || !m_bRunning.load()) return UINT64_MAX;
      return m_pBacklog->GetWindow();
    };
    const size_t nPiece = static_cast<size_t>(std::max<uint64_t>(kLeastPieceBytes, m_pBacklog->GetWindow() / kPiecesPerWindow));
    const platform::ESocketStatus status = m_Socket.SendAll(spans.data(), spans.size(), m_Settings.nSendStallMillis,
                                                            bFileReply ? window : platform::CTcpSocket::OutstandingLimit(), nPiece);
    // What is sent no longer waits in the queue: the charges go with the messages now, not at
    // the next turn. The socket's count takes the batch over first, so that it is never missed
    // from what waits for the peer; the reply's charge goes while it still counts as begun.
    m_nBatchStart.store(kNoBatch);
    batch.clear();
    if (bFileReply) {
      m_nFileBegun.store(0);
      nReplyWaitingSince = -1;
    }
    if (status == platform::ESocketStatus::kOk) {
      m_nFramesSent.fetch_add(nFrames);
      continue;
    }
    m_nSendFailures.fetch_add(1);
    if (status == platform::ESocketStatus::kTimeout) LogSendStall();
    if (!m_bClosing.load()) StopRunning();
  }
}

void CSocketPair::Close(bool bNotify) {
  if (m_bClosing.exchange(true)) return;
  m_bRunning.store(false);
  m_pBacklog->Close();
  {
    std::lock_guard<std::mutex> lock(m_socketMutex);
    m_Socket.Shutdown();
  }
  // Wakes the writer; straight into the queue, since Post drops messages from now on.
  CNGSMessageQueue::Post(std::make_unique<CMessage>(0, 0, 0, 0));
  if (m_connectThread.joinable()) m_connectThread.join();
  if (m_writerThread.joinable()) m_writerThread.join();
  if (m_bWasUp.load()) Log("socketclosed", "Closed socket to", kPriorityInfo);
  if (m_readerThread.joinable()) m_readerThread.join();
  m_Socket.Close();
  m_nSocketHandle.store(-1);
  Purge();
  if (bNotify) PostLinkRecord(MSG_LINK_CLOSED);
}

bool CreateOutgoingLink(CKernelThread& kernel, uint32_t nAddress, uint16_t nPort) {
  CLinkTable& table = kernel.GetLinkTable();
  auto pLink = std::make_unique<CSocketPair>(255, 3, std::string(), 0x7FFFFFFFFFFFFFFF, nAddress, 0xFFFFFFFF, &kernel,
                                             &table);
  if (!pLink->StartConnect(nPort)) return false;
  table.KeepPending(std::move(pLink));
  return true;
}
