/*
 * Serves TCP connections from one thread, which accepts them, feeds what they send to their
 * protocol objects, writes out their buffers and closes those that are idle or stuck. Other
 * threads do not touch a connection: they queue a message and signal m_Wake, and TakeCommands
 * applies it, finding the connection by its number. A connection ends by being marked dead;
 * PostLoss tells the module once and Reap removes it. While the module's queue is full, reading
 * stops, so the backlog stays with the senders. m_Peers, under its own mutex, outlives the
 * connections to answer address lookups.
 */
#include "decoders/ports/ListenThread.h"

#include <algorithm>

#include "decoders/DecoderChannel.h"
#include "decoders/p3/P3Protocol.h"
#include "decoders/ports/CommunicationThread.h"
#include "decoders/ports/PortOwner.h"
#include "model/DecoderTexts.h"
#include "platform/Clock.h"
#include "platform/ErrorText.h"
#include "platform/Interfaces.h"
#include "platform/PollSet.h"

// One connection --------------------------------------------------------------------------

CCommunicationSocket::CCommunicationSocket(CPortOwner* pModule, int32_t nNumber, platform::CTcpSocket socket,
                                           uint32_t nPeerAddress)
    : m_nNumber(nNumber),
      m_Socket(std::move(socket)),
      m_nPeerAddress(nPeerAddress),
      m_pProtocol(std::make_unique<CP3Protocol>(nNumber, pModule, false)) {
  // Both time limits count from here, so a peer that connects and never sends is still closed
  // after nIdleMs.
  m_nLastReceiveMs = m_nLastSendProgressMs = platform::MonotonicMillis();
}

CCommunicationSocket::~CCommunicationSocket() {
  m_pProtocol.reset();
  m_Socket.Close();
}

// Returns whether anything happened, not whether data came: a close or an error also gives true,
// with m_bAlive cleared. False means nothing to read, or already dead. Callers therefore look at
// IsAlive afterwards. The timeout of 0 keeps one quiet connection from holding up the others.
bool CCommunicationSocket::Receive(int64_t nNowMs) {
  if (!m_bAlive) return false;
  uint8_t buffer[kReadBlock];
  size_t nRead = 0;
  switch (m_Socket.Receive(buffer, sizeof buffer, nRead, 0)) {
    case platform::ESocketStatus::kOk:
      m_nLastReceiveMs = nNowMs;
      m_pProtocol->Feed(buffer, nRead);
      return true;
    case platform::ESocketStatus::kTimeout: return false;
    default: m_bAlive = false; return true;
  }
}

// Sends as much as the socket takes; m_nSendOffset marks how far the buffer has gone out, and the
// rest waits for the next time the socket is writable.
void CCommunicationSocket::Send(int64_t nNowMs) {
  if (!m_bAlive || !HasPending()) return;
  size_t nSent = 0;
  if (m_Socket.SendSome(m_sendBuffer.data() + m_nSendOffset, m_sendBuffer.size() - m_nSendOffset, nSent) !=
      platform::ESocketStatus::kOk) {
    m_bAlive = false;
    return;
  }
  // Only bytes really taken count as progress. A peer that takes none keeps its old time and runs
  // into the send timeout in ThreadLoop.
  if (nSent > 0) m_nLastSendProgressMs = nNowMs;
  m_nSendOffset += nSent;
  if (m_nSendOffset >= m_sendBuffer.size()) {
    m_sendBuffer.clear();
    m_nSendOffset = 0;
  } else if (m_nSendOffset > 65536 && m_nSendOffset > m_sendBuffer.size() / 2) {
    // The sent front is cut off only when it is larger than what remains: with 200,000 bytes
    // buffered and 120,000 sent, 80,000 are moved. Cutting after each send would move a long
    // backlog again and again.
    m_sendBuffer.erase(m_sendBuffer.begin(), m_sendBuffer.begin() + static_cast<ptrdiff_t>(m_nSendOffset));
    m_nSendOffset = 0;
  }
}

// Only fills the buffer; ThreadLoop sends it once the socket is writable. The message is rewound
// because TakeCommands has already read the target from it.
void CCommunicationSocket::SendCommand(CMessage& message) {
  if (!m_bAlive) return;
  message.Rewind();
  std::vector<uint8_t> bytes;
  int64_t nTime = 0;
  if (!m_pProtocol->Encode(message, bytes, nTime) || bytes.empty()) return;
  const size_t nPending = m_sendBuffer.size() - m_nSendOffset;
  // A command that does not fit is left out whole, so the stream never holds part of one. Bytes
  // already sent but not yet cut from the buffer do not count.
  if (nPending + bytes.size() > kMaxSendBuffer) return;
  if (nPending == 0) {
    m_sendBuffer.clear();
    m_nSendOffset = 0;
    // The decoder's time to take bytes starts now, not when the pass began: encoding a long
    // queue of commands must not count against it.
    m_nLastSendProgressMs = platform::MonotonicMillis();
  }
  m_sendBuffer.insert(m_sendBuffer.end(), bytes.begin(), bytes.end());
}

// The server --------------------------------------------------------------------------------

CListenThread::CListenThread(CPortOwner* pModule) : m_pModule(pModule) {}

// Destroying a std::thread that is still joinable terminates the process, so it is joined first.
CListenThread::~CListenThread() { Stop(); }

// ThreadLoop reads the settings without a lock, so this belongs before Start.
void CListenThread::Configure(const SListenSettings& settings) { m_Settings = settings; }

void CListenThread::Log(const std::string& strText, uint8_t nPriority) const {
  if (m_pModule) m_pModule->Log("listenthread", strText, nPriority, 0);
}

// LogFrom gets the address with its bytes reversed, the same form m_Peers holds, while AddressText
// takes it as the socket gives it.
void CListenThread::LogAbout(uint32_t nPeer, const std::string& strText, uint8_t nPriority) const {
  if (m_pModule) m_pModule->LogFrom(__builtin_bswap32(nPeer), "listenthread", strText, nPriority, 0);
}

// Returns false when the thread already runs, the port cannot be had or no thread can be created;
// in the last case the listener and the published port are undone, so Start can be tried again.
bool CListenThread::Start() {
  if (m_thread.joinable()) return false;
  char sz[64];
  FormatCut(sz, sizeof sz, "Starting TCP/IP server (Port %u).", static_cast<unsigned>(m_Settings.nPort));
  Log(sz, 100);
  int nError = 0;
  if (!m_Listener.Listen(m_Settings.nBindAddress, m_Settings.nPort, 10, nError)) {
    Log("The TCP/IP server cannot listen on " + platform::AddressText(m_Settings.nBindAddress) + " port " +
            std::to_string(m_Settings.nPort) + ": " + platform::SystemErrorText(nError) +
            "; decoders cannot connect to this server.",
        50);
    return false;
  }
  m_nBoundPort.store(m_Listener.GetPort());
  // Set before the thread exists, because ThreadLoop would otherwise find it false and end at
  // once.
  m_bKeepRunning.store(true);
  try {
    m_thread = std::thread(&CListenThread::ThreadLoop, this);
  } catch (const std::system_error&) {
    m_bKeepRunning.store(false);
    m_Listener.Close();
    m_nBoundPort.store(0);
    return false;
  }
  return true;
}

void CListenThread::Stop() {
  if (!m_thread.joinable()) return;
  m_bKeepRunning.store(false);
  // The loop may be waiting without a time limit, so it has to be woken to see the flag.
  m_Wake.Signal();
  m_thread.join();
  // Closed only after the join, as the loop polls this handle until it ends. Commands left over
  // are purged so that a later Start does not begin with them.
  m_Listener.Close();
  m_nBoundPort.store(0);
  m_Commands.Purge();
  {
    std::lock_guard<std::mutex> lock(m_PeersMutex);
    m_Peers.clear();
  }
  Log("Stopping TCP/IP server.", 100);
}

// Queued first and signalled second, so the woken loop finds the message. While the server is not
// running, the message is dropped.
void CListenThread::SendToConnection(std::unique_ptr<CMessage> pMessage) {
  if (!pMessage || !m_bKeepRunning.load()) return;
  m_Commands.Post(std::move(pMessage));
  m_Wake.Signal();
}

// Goes through the command queue so that the connection is marked dead on the loop's thread, not
// on the caller's.
void CListenThread::CloseConnection(int32_t nNumber) {
  SPortControl control;
  control.nPort = nNumber;
  control.nValue = CCommunicationThread::kControlClose;
  SendToConnection(MakeDecMessage(MSG_DEC_PORT_VALUE, control));
}

// Gives 0 for an unknown number. A closed connection is still found until ForgetPeer, since Reap
// leaves its entry in place.
uint32_t CListenThread::GetPeerAddress(int32_t nNumber) const {
  std::lock_guard<std::mutex> lock(m_PeersMutex);
  const auto it = m_Peers.find(nNumber);
  return it == m_Peers.end() ? 0 : it->second;
}

void CListenThread::ForgetPeer(int32_t nNumber) {
  std::lock_guard<std::mutex> lock(m_PeersMutex);
  m_Peers.erase(nNumber);
}

// A line is considered only on the change from free to busy, and m_BusyLog may still hold it back
// and count it. Without a module the count is 0, so the answer is not busy.
bool CListenThread::IsModuleBusy() {
  const size_t nQueued = m_pModule ? m_pModule->GetQueuedDecoderMessages() : 0;
  const bool bWasBusy = m_bModuleBusy;
  m_bModuleBusy = nQueued >= kMaxQueuedRecords;
  uint64_t nUnlogged = 0;
  if (m_bModuleBusy && !bWasBusy && m_BusyLog.ShouldLog(0, platform::MonotonicMillis(), nUnlogged)) {
    std::string strText = "The decoder module has " + std::to_string(nQueued) +
                          " decoder messages to take: nothing more is read until it has taken some.";
    if (nUnlogged) strText += " " + std::to_string(nUnlogged) + " more times since the last line.";
    Log(strText, 60);
  }
  return m_bModuleBusy;
}

// Only the wake handle is polled: sockets with unread bytes would end each wait at once. Commands
// are still taken, so closing works meanwhile, and the time limit brings ThreadLoop back to check
// the module's queue.
void CListenThread::WaitWhileBusy() {
  platform::CPollSet poll;
  const size_t iWake = poll.Add(m_Wake.GetHandle(), true, false);
  if (poll.Wait(kBusyWaitMs) > 0 && poll.IsReady(iWake)) {
    m_Wake.Clear();
    TakeCommands();
  }
}

int32_t CListenThread::NextNumber() {
  // Negative, never -1 (every decoder) and never one in use; with the cap far below 2^31
  // numbers a free one is always found.
  for (;;) {
    const int32_t n = m_nNextNumber;
    // Counts up towards -2 and then starts over: -3 is followed by -2, and -2 by kFirstNumber, so
    // the step never lands on -1.
    m_nNextNumber = n >= -2 ? kFirstNumber : n + 1;
    if (n != -1 && m_ByNumber.find(n) == m_ByNumber.end()) return n;
  }
}

void CListenThread::Accept() {
  // A burst of connections is taken at once, so that the system's short queue of them never
  // fills and turns decoders away before they are even seen.
  for (size_t i = 0; i < kAcceptsPerPass; ++i)
    if (!AcceptOne()) return;
}

// False means that no connection was waiting, which ends the burst in Accept. A refused one
// returns true, so those behind it still get their turn.
bool CListenThread::AcceptOne() {
  platform::CTcpSocket socket;
  if (m_Listener.Accept(socket, 0) != platform::ESocketStatus::kOk) return false;
  const uint32_t nPeer = socket.GetPeerAddress();
  const std::string strPeer = platform::AddressText(nPeer);
  if (!m_Settings.allowed.IsAllowed(nPeer)) return Refuse(nPeer, "not in the allow-list"), true;
  if (m_Connections.size() >= m_Settings.nMaxConnections)
    return Refuse(nPeer, std::to_string(m_Settings.nMaxConnections) + " connections are held already"), true;
  // Connections that died in this pass still count, as Reap runs after Accept. With a limit of 2,
  // a third from the same address is refused.
  const size_t nFromPeer = static_cast<size_t>(
      std::count_if(m_Connections.begin(), m_Connections.end(),
                    [nPeer](const std::unique_ptr<CCommunicationSocket>& p) { return p->GetPeerAddress() == nPeer; }));
  if (nFromPeer >= m_Settings.nMaxPerAddress)
    return Refuse(nPeer, "the address holds " + std::to_string(nFromPeer) + " connections already"), true;
  char sz[96];
  FormatCut(sz, sizeof sz, "Accepting Connection (Handle = 0x%x, IP = %s).", static_cast<unsigned>(socket.GetHandle()),
            strPeer.c_str());
  LogAbout(nPeer, sz, 100);
  socket.SetKeepAlive(false);
  // Closing returns at once: the system still sends what is queued.
  socket.SetLingerOff();
  const int32_t nNumber = NextNumber();
  auto pConnection = std::make_unique<CCommunicationSocket>(m_pModule, nNumber, std::move(socket), nPeer);
  // The decoder reports its version at once.
  SDecHeader version;
  auto pVersion = MakeDecMessage(MSG_DEC_VERSION, version);
  // The request is only buffered here. The next pass polls the new socket for writing because it
  // has pending bytes.
  pConnection->SendCommand(*pVersion);
  // A plain pointer to an object that m_Connections owns. It stays valid when the vector grows,
  // since only the unique_ptrs move, and Reap erases it before the object goes.
  m_ByNumber[nNumber] = pConnection.get();
  {
    std::lock_guard<std::mutex> lock(m_PeersMutex);
    // Closed connections the module has not yet forgotten are bounded too: past the bound
    // they go first.
    if (m_Peers.size() >= 2 * m_Settings.nMaxConnections + kAcceptsPerPass)
      for (auto itPeer = m_Peers.begin(); itPeer != m_Peers.end();)
        itPeer = m_ByNumber.count(itPeer->first) ? std::next(itPeer) : m_Peers.erase(itPeer);
    m_Peers[nNumber] = __builtin_bswap32(nPeer);
  }
  m_Connections.push_back(std::move(pConnection));
  m_nConnections.store(m_Connections.size());
  return true;
}

void CListenThread::Refuse(uint32_t nPeer, const std::string& strWhy) {
  uint64_t nUnlogged = 0;
  if (!m_Refusals.ShouldLog(nPeer, platform::MonotonicMillis(), nUnlogged)) return;
  std::string strText = "Refusing Connection (IP = " + platform::AddressText(nPeer) + "): " + strWhy + ".";
  if (nUnlogged) strText += " " + std::to_string(nUnlogged) + " more were refused since the last line.";
  Log(strText, 50);
}

void CListenThread::TakeCommands() {
  // A burst is taken in parts, the connections served between them.
  for (size_t nTaken = 0;; ++nTaken) {
    if (nTaken == kCommandsPerPass) {
      // The caller cleared the wake before this call, so without a new signal the remaining
      // commands would lie until another one came.
      m_Wake.Signal();
      return;
    }
    std::unique_ptr<CMessage> pMessage = m_Commands.GetFor(0);
    if (!pMessage) return;
    pMessage->Rewind();
    // Every message in this queue must begin with the number of its connection. One that is too
    // short, or whose connection has gone, is discarded.
    const int32_t nTarget = pMessage->GetInt();
    if (pMessage->IsFailed()) continue;
    auto it = m_ByNumber.find(nTarget);
    if (it == m_ByNumber.end()) continue;
    // Any message with this id closes the connection; the value it carries is not looked at.
    if (pMessage->m_nId == MSG_DEC_PORT_VALUE)
      it->second->SetDead();
    else
      it->second->SendCommand(*pMessage);
  }
}

// Called from ReadToEnd, from the read loop and from Reap; the flag keeps the module from getting
// the loss twice.
void CListenThread::PostLoss(CCommunicationSocket& connection) {
  if (connection.IsLossPosted()) return;
  connection.SetLossPosted();
  LogAbout(connection.GetPeerAddress(),
           "Closing Connection (IP = " + platform::AddressText(connection.GetPeerAddress()) + ").", 100);
  SDecConnectionLost lost;
  lost.nPort = connection.GetNumber();
  m_pModule->PostDecoderMessage(MakeDecMessage(lost));
}

// False means the module became busy before the end was reached; the caller then holds back all
// other reads and tries again on a later pass.
bool CListenThread::ReadToEnd(CCommunicationSocket& connection, int64_t nNowMs) {
  // Bounded by what the system holds of it: after its close the peer can send nothing more.
  while (connection.IsAlive()) {
    if (IsModuleBusy()) return false;
    if (!connection.Receive(nNowMs)) break;
  }
  if (!connection.IsAlive()) PostLoss(connection);
  return true;
}

// Runs last in a pass, because erasing earlier would shift m_Connections against the poll indexes
// that ThreadLoop still uses.
void CListenThread::Reap() {
  for (auto it = m_Connections.begin(); it != m_Connections.end();) {
    if ((*it)->IsAlive()) {
      ++it;
      continue;
    }
    PostLoss(**it);
    m_ByNumber.erase((*it)->GetNumber());
    it = m_Connections.erase(it);
  }
  m_nConnections.store(m_Connections.size());
}

void CListenThread::ThreadLoop() {
  platform::CPollSet poll;
  std::vector<size_t> indexes;
  while (m_bKeepRunning.load()) {
    if (IsModuleBusy()) {
      WaitWhileBusy();
      continue;
    }
    poll.Clear();
    const size_t iWake = poll.Add(m_Wake.GetHandle(), true, false);
    const size_t iListener = poll.Add(m_Listener.GetHandle(), true, false);
    // indexes[i] belongs to m_Connections[i], so until the reads and sends are done nothing may be
    // removed from or inserted into the middle of that list.
    indexes.clear();
    int64_t nDue = -1;
    for (const auto& pConnection : m_Connections) {
      // Writability is asked for only with bytes pending; an idle socket nearly always has room
      // and would end every wait at once.
      indexes.push_back(poll.Add(pConnection->GetHandle(), true, pConnection->HasPending()));
      // The wait ends at the earliest limit of any connection. With a last receipt at 1000 and
      // 60000 idle, that is 61000; bytes pending since 5000 with a timeout of 10000 bring it
      // forward to 15000.
      int64_t n = pConnection->GetLastReceiveMs() + m_Settings.nIdleMs;
      if (pConnection->HasPending()) n = std::min(n, pConnection->GetLastSendProgressMs() + m_Settings.nSendTimeoutMs);
      nDue = nDue < 0 ? n : std::min(nDue, n);
    }
    const int64_t nWait = nDue < 0 ? -1 : std::max<int64_t>(0, nDue - platform::MonotonicMillis());
    if (poll.Wait(nWait) < 0) {
      Log("Listen thread poll error: " + platform::SystemErrorText(errno), 50);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    int64_t nNow = platform::MonotonicMillis();
    if (poll.IsReady(iWake)) {
      // Cleared before the queue is read: a signal arriving meanwhile then survives for the next
      // pass, where the reverse order could wipe it out.
      m_Wake.Clear();
      TakeCommands();
    }
    // The connections of this pass first: one accepted now is not in the poll set yet.
    const size_t nPolled = indexes.size();
    // The modulo covers a list that has shrunk: with 5 connections and m_nNextRead at 7, the order
    // is 2, 3, 4, 0, 1.
    const size_t nStart = nPolled ? m_nNextRead % nPolled : 0;
    // Those their peers closed before the others, each to its end and its loss: a decoder's
    // new connection is read only after the loss of the one it closed. Until the module has
    // taken enough for that, no other is read.
    bool bHeldBack = false;
    for (size_t i = 0; i < nPolled && !bHeldBack; ++i)
      if (poll.IsPeerClosed(indexes[i])) bHeldBack = !ReadToEnd(*m_Connections[i], nNow);
    for (size_t n = 0; n < nPolled; ++n) {
      const size_t i = (nStart + n) % nPolled;
      CCommunicationSocket& connection = *m_Connections[i];
      if (poll.IsReadable(indexes[i]) || poll.IsBroken(indexes[i])) {
        if (!bHeldBack && IsModuleBusy()) {
          bHeldBack = true;
          // The next pass begins with the first one not read.
          m_nNextRead = i;
        }
        if (bHeldBack) {
          connection.NoteWaiting(nNow);
        } else {
          connection.Receive(nNow);
          // Ready but nothing came and no close either: an error the next wait would repeat.
          if (poll.IsBroken(indexes[i]) && !poll.IsReadable(indexes[i])) connection.SetDead();
          // Posted here rather than left to Reap, so the loss comes ahead of anything from
          // connections read later in this pass.
          if (!connection.IsAlive()) PostLoss(connection);
        }
      }
      // Sending goes on while reads are held back, as it adds nothing to the module's queue.
      if (poll.IsWritable(indexes[i])) connection.Send(nNow);
    }
    // The start moves on by one each full pass, so no connection is always served first. After a
    // pass cut short, the place noted above is kept.
    if (!bHeldBack) m_nNextRead = nStart + 1;
    if (poll.IsReadable(iListener)) Accept();
    // Read anew, since reading and accepting may have taken a while.
    nNow = platform::MonotonicMillis();
    for (const auto& pConnection : m_Connections) {
      if (nNow - pConnection->GetLastReceiveMs() >= m_Settings.nIdleMs) {
        LogAbout(pConnection->GetPeerAddress(),
                 "Connection " + platform::AddressText(pConnection->GetPeerAddress()) + " sent nothing for " +
                     std::to_string(m_Settings.nIdleMs / 1000) + " s.",
                 50);
        pConnection->SetDead();
      } else if (pConnection->HasPending() &&
                 nNow - pConnection->GetLastSendProgressMs() >= m_Settings.nSendTimeoutMs) {
        LogAbout(pConnection->GetPeerAddress(),
                 "Connection " + platform::AddressText(pConnection->GetPeerAddress()) + " took no byte for " +
                     std::to_string(m_Settings.nSendTimeoutMs) + " ms.",
                 50);
        pConnection->SetDead();
      }
    }
    Reap();
  }
  // On the way out each remaining connection is marked dead, so Reap reports its loss and empties
  // the lists before the join in Stop returns.
  for (auto& pConnection : m_Connections) pConnection->SetDead();
  Reap();
}
