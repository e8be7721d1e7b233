/*
 * Runs the accept thread and one thread per handshake, and parks each finished socket under a
 * ticket until the kernel asks for it. A connection passes the gate, the address filter and the
 * handshake caps before it gets its thread; that thread swaps records with the peer, stores the
 * socket and posts the notice. The mutex m_mutex guards the handshakes, parked sockets and
 * tickets, while m_bListening tells both kinds of thread to end. Configure has to come before
 * Start, and Stop takes things down in the order they feed each other.
 */
#include "kernel/SocketListener.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "foundation/DebugPrint.h"
#include "kernel/LogItem.h"
#include "kernel/MessageIds.h"
#include "kernel/NGSMessageQueue.h"
#include "platform/Clock.h"
#include "platform/Interfaces.h"

namespace {

constexpr int kListenBacklog = 10;
constexpr uint8_t kListenPriorityError = 50;
// After the system ran out of descriptors, the next accept waits this long.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

}  // namespace

CSocketListener::CSocketListener(CNGSMessageQueue* pKernel) : m_pKernel(pKernel) {}

// A std::thread destroyed while still joinable ends the process, so the threads are joined here
// even if nobody called Stop.
CSocketListener::~CSocketListener() { Stop(); }

// The accept and handshake threads read m_Link and m_Settings without a lock, so these must not
// change while the service listens.
void CSocketListener::Configure(const CLinkSettings& link, const CListenerSettings& listener) {
  m_Link = link;
  m_Settings = listener;
  std::lock_guard<std::mutex> lock(m_gateMutex);
  m_bTakingPeers = !listener.bHoldPeers;
}

void CSocketListener::TakePeers() {
  {
    // Set under the gate's mutex, so that the change cannot fall between the accept thread's check
    // and its sleep and be missed.
    std::lock_guard<std::mutex> lock(m_gateMutex);
    m_bTakingPeers = true;
  }
  m_gate.notify_all();
}

bool CSocketListener::IsTakingPeers() const {
  std::lock_guard<std::mutex> lock(m_gateMutex);
  return m_bTakingPeers;
}

bool CSocketListener::Start(std::string& strFailure) {
  strFailure.clear();
  if (m_bListening.load()) return true;
  int nError = 0;
  if (!m_Listener.Listen(m_Settings.nBindAddress, m_Settings.nPort, kListenBacklog, nError, true)) {
    // These errors are a shortage of descriptors or memory and say nothing about the port, so the
    // text leaves it out.
    if (nError == EMFILE || nError == ENFILE || nError == ENOBUFS || nError == ENOMEM) {
      strFailure = "Could not start the Socket Listener: creating a new socket failed";
      return false;
    }
    DebugPrint("   - Connection service -NOT- started on port %d.\r\n", static_cast<int>(m_Settings.nPort));
    DebugPrint("     Reason: listen-socket error (%d).\r\n", nError);
    char sz[128];
    std::snprintf(sz, sizeof sz, "Could not start the Socket Listener on port %d: Error %d",
                  static_cast<int>(m_Settings.nPort), nError);
    strFailure = sz;
    return false;
  }
  m_nPort = m_Listener.GetPort();
  // Set before the thread starts: AcceptMain would otherwise find it false and return at once.
  m_bListening.store(true);
  try {
    m_acceptThread = std::thread(&CSocketListener::AcceptMain, this);
  } catch (const std::system_error&) {
    // Undone, so that Stop has nothing to do and a later Start tries again from the beginning.
    m_bListening.store(false);
    m_Listener.Close();
    strFailure = "Could not start the Socket Listener: its thread did not start";
    return false;
  }
  DebugPrint("   - Connection service started on port %d.\r\n", static_cast<int>(m_nPort));
  return true;
}

void CSocketListener::Stop() {
  if (!m_bListening.exchange(false)) return;
  {
    // Taken so that a wait at the gate either sees the stop or is woken by it.
    std::lock_guard<std::mutex> lock(m_gateMutex);
  }
  m_gate.notify_all();
  m_Listener.Interrupt();
  // With the accept thread gone no handshake can be added, so the passes below see them all.
  if (m_acceptThread.joinable()) m_acceptThread.join();
  m_Listener.Close();
  {
    // Handshakes in progress end at once.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& pHandshake : m_Handshakes) pHandshake->socket.Shutdown();
  }
  // Joined before the parked sockets are taken out, as a handshake that passed its listening check
  // may still have parked one.
  ReapHandshakes(true);
  std::map<uint32_t, platform::CTcpSocket> accepted;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    accepted.swap(m_Accepted);
  }
  accepted.clear();
  DebugPrint("   - Connection service stopped.\r\n");
}

platform::CTcpSocket CSocketListener::TakeAccepted(uint32_t nTicket) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_Accepted.find(nTicket);
  if (it == m_Accepted.end()) return platform::CTcpSocket();
  // Ownership moves to the caller and the entry goes, so a second call with the same ticket gets
  // an empty socket.
  platform::CTcpSocket socket = std::move(it->second);
  m_Accepted.erase(it);
  return socket;
}

void CSocketListener::Log(const std::string& strLabel, const std::string& strText, uint8_t nPriority) {
  CLogItem item(strLabel, strText.substr(0, 127), nPriority, 0);
  auto pMessage = std::make_unique<CMessage>(MSG_LOG_ITEM, 0, 0, 0);
  item.Serialize(*pMessage, false);
  m_pKernel->Post(std::move(pMessage));
}

void CSocketListener::Refuse(platform::CTcpSocket& socket, uint32_t nAddress, const std::string& strWhy) {
  socket.Close();
  LogRefusal(nAddress, strWhy);
}

void CSocketListener::LogRefusal(uint32_t nAddress, const std::string& strWhy) {
  uint64_t nUnlogged = 0;
  {
    std::lock_guard<std::mutex> lock(m_refusalMutex);
    if (!m_Refusals.ShouldLog(nAddress, platform::MonotonicMillis(), nUnlogged)) return;
  }
  std::string strText = "Connection refused from " + platform::AddressText(nAddress) + " (" + strWhy + ")";
  // The count is per address, whatever the reasons were: of three refusals within a minute the
  // first is logged, and the next one after that minute ends in "; 2 more since".
  if (nUnlogged) strText += "; " + std::to_string(nUnlogged) + " more since";
  Log("connectionrefused", strText, kListenPriorityError);
}

void CSocketListener::ReapHandshakes(bool bAll) {
  std::list<std::unique_ptr<SHandshake>> done;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_Handshakes.begin(); it != m_Handshakes.end();) {
      if (bAll || (*it)->bDone.load()) {
        done.push_back(std::move(*it));
        it = m_Handshakes.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined without m_mutex: a handshake still needs that lock to finish, and waiting for it with
  // the lock held would deadlock.
  for (auto& pHandshake : done)
    if (pHandshake->thread.joinable()) pHandshake->thread.join();
}

void CSocketListener::AcceptMain() {
  {
    std::unique_lock<std::mutex> lock(m_gateMutex);
    // Stop also ends this wait; the loop below then does not run.
    m_gate.wait(lock, [this] { return m_bTakingPeers || !m_bListening.load(); });
  }
  while (m_bListening.load()) {
    platform::CTcpSocket socket;
    const platform::ESocketStatus status = m_Listener.Accept(socket, platform::kNoTimeout);
    if (status == platform::ESocketStatus::kClosed) break;
    if (status == platform::ESocketStatus::kError) {
      std::this_thread::sleep_for(kAcceptBackoff);
      continue;
    }
    if (status != platform::ESocketStatus::kOk) continue;
    // Finished handshakes stay in the list until the next connection or Stop; cleared here, they
    // do not count towards the caps.
    ReapHandshakes(false);
    const uint32_t nAddress = socket.GetPeerAddress();
    if (!m_Settings.allowed.IsAllowed(nAddress)) {
      Refuse(socket, nAddress, "not allowed");
      continue;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    size_t nFromAddress = 0;
    for (const auto& pPending : m_Handshakes) nFromAddress += pPending->nAddress == nAddress ? 1 : 0;
    // The new connection is not in the count yet: with a cap of 4 per address, a fifth is refused
    // while four are listed.
    const bool bFull = m_Handshakes.size() >= m_Settings.nMaxHandshakes;
    if (bFull || nFromAddress >= m_Settings.nMaxHandshakesPerAddress) {
      lock.unlock();
      Refuse(socket, nAddress,
             bFull ? std::to_string(m_Settings.nMaxHandshakes) + " handshakes under way"
                   : std::to_string(nFromAddress) + " handshakes of the address under way");
      continue;
    }
    auto pHandshake = std::make_unique<SHandshake>();
    pHandshake->socket = std::move(socket);
    pHandshake->nAddress = nAddress;
    try {
      pHandshake->thread = std::thread(&CSocketListener::HandshakeMain, this, pHandshake.get());
    } catch (const std::system_error&) {
      pHandshake->socket.Close();
      continue;
    }
    // The thread may be running already. Its pointer stays valid because entries are removed only
    // by this thread, or by Stop once this thread has ended, and each is joined before it is
    // freed.
    m_Handshakes.push_back(std::move(pHandshake));
  }
}

void CSocketListener::HandshakeMain(SHandshake* pHandshake) {
  platform::CTcpSocket& socket = pHandshake->socket;
  uint8_t bytes[kHandshakeSize];
  bool bOk = socket.ReceiveAll(bytes, sizeof bytes, m_Link.nHandshakeMillis) == platform::ESocketStatus::kOk;
  CLinkHandshake peer;
  if (bOk) {
    peer = CLinkHandshake::Decode(bytes);
    uint8_t own[kHandshakeSize];
    // Sent before the versions are compared, so that a peer of another version still gets this
    // side's record and can tell why the link fails.
    m_Link.GetHandshake().Encode(own);
    bOk = socket.SendAll(own, sizeof own, m_Link.nHandshakeMillis) == platform::ESocketStatus::kOk;
  }
  // Another version is refused without a log item, as the peer reports it on its side.
  bOk = bOk && peer.nVersion == m_Link.nLinkVersion;
  // Read now, since the socket may be moved away below and the notice needs the address.
  const uint32_t nAddress = socket.GetPeerAddress();
  if (bOk && !peer.IsValidPeerOf(m_Link.nComputerId, m_Link.nProcessId)) {
    LogRefusal(nAddress, "invalid peer");
    bOk = false;
  }
  std::unique_ptr<CMessage> pNotice;
  {
    // The socket is moved or closed under the same lock with which Stop shuts down the listed
    // sockets, so the two cannot meet on it.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (bOk && m_bListening.load()) {
      do {
        ++m_nLastTicket;
      } while (m_nLastTicket == 0 || m_Accepted.count(m_nLastTicket));
      const uint32_t nTicket = m_nLastTicket;
      pNotice = std::make_unique<CMessage>(MSG_LINK_ACCEPTED, 0, 0, 0);
      pNotice->WriteUInt(peer.nVersion).WriteByte(peer.nProductId).WriteUInt(peer.nRole);
      pNotice->WriteString(peer.strHostName).WriteInt64(peer.nComputerId).WriteUInt(nAddress);
      pNotice->WriteUInt(peer.nProcessId).WriteUInt(nTicket);
      m_Accepted[nTicket] = std::move(socket);
    } else {
      socket.Close();
    }
  }
  // Posted after the socket is parked, so the kernel finds it however soon it handles the notice.
  if (pNotice) m_pKernel->Post(std::move(pNotice));
  // Must stay the last step: from here on the accept thread may join this thread and free the
  // record.
  pHandshake->bDone.store(true);
}
