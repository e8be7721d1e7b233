/*
 * Runs a console's side of one link to a server and keeps a client view for each open handle.
 * Requests go out through SendMessage; waiting commands then sit in PumpUntil, which reads frames
 * on the calling thread and passes them to Handle. From there a frame ends the pending Ask, or
 * goes to HandleResults and on to HandleView, which set the flags and views the waits look at.
 * Nothing is read between commands, so views change only while something pumps. Link must succeed
 * before a request can be sent.
 */
#include "console/ViewConsole.h"

#include <chrono>
#include <cstdio>

#include "kernel/MessageIds.h"

namespace console {

// Writes a line per definition and per change of one view, and counts the changes by kind.
class CViewConsole::CViewLines : public CZBViewObserver {
 public:
  CViewLines(uint32_t nHandle, LineFn& out) : m_nHandle(nHandle), m_out(out) {}
  void OnDefinition(CZBView* pView) override {
    m_out("definition " + std::to_string(m_nHandle) + " " + std::to_string(pView->GetColumnCount()));
  }
  void OnRowsChanged(int nKind, CZBView* pView) override {
    // A kind outside 0 to 3 is still written below but not counted, which keeps the index inside
    // the array.
    if (nKind >= 0 && nKind < 4) ++m_changes[nKind];
    // With handle 7, two rows removed and ten held, this writes "rows 7 3 2 10".
    m_out("rows " + std::to_string(m_nHandle) + " " + std::to_string(nKind) + " " +
          std::to_string(nKind == 3 ? pView->GetRemoved().GetCount() : pView->GetChanged().GetCount()) + " " +
          std::to_string(pView->GetRowCount()));
  }
  int m_changes[4] = {0, 0, 0, 0};

 private:
  uint32_t m_nHandle;
  // Refers to the console's own m_out, so an observer must not outlive the console.
  LineFn& m_out;
};

CViewConsole::CViewConsole(int64_t nComputerId, uint32_t nProcessId, LineFn out)
    : m_nComputerId(nComputerId), m_nProcessId(nProcessId), m_out(std::move(out)) {}

CViewConsole::~CViewConsole() {
  // Each observer was attached to its view by raw pointer, so it goes while that view still
  // exists. HandleResults keeps the same order.
  m_observers.clear();
  m_views.clear();
}

bool CViewConsole::Link(uint16_t nPort) {
  if (!m_peer.Connect(nPort)) return false;
  if (!m_peer.SendHandshake(linktest::PeerHandshake(m_nComputerId, m_nProcessId, 3))) return false;
  // Fills m_server, from which ServerModule builds the address of every later request.
  m_bLinked = m_peer.ReadHandshake(m_server);
  return m_bLinked;
}

bool CViewConsole::Link(uint32_t nAddress, uint16_t nPort) {
  if (m_peer.Socket().Connect(nAddress, nPort, 10000) != platform::ESocketStatus::kOk) return false;
  if (!m_peer.SendHandshake(linktest::PeerHandshake(m_nComputerId, m_nProcessId, 3))) return false;
  m_bLinked = m_peer.ReadHandshake(m_server);
  return m_bLinked;
}

CModuleAddress CViewConsole::ServerModule(uint16_t nModule) const {
  return CModuleAddress(nModule, m_server.nProcessId, m_server.nComputerId);
}

bool CViewConsole::SendMessage(CMessage& message) {
  message.SetSource(CModuleAddress(kConsoleModule, m_nProcessId, m_nComputerId));
  // Counting up before use makes the first id 1. Zero therefore stays free to mean "no request" in
  // m_nAskInner and "announcement" in a received message.
  message.m_nInnerId = ++m_nInnerId;
  return m_bLinked && m_peer.SendFrame(message);
}

bool CViewConsole::Subscribe(uint32_t nFull, uint32_t nVersion, int64_t nTimeoutMillis) {
  CMessage request(MSG_SUBSCRIBE, ServerModule(kResultManager));
  request.WriteUInt(nFull).WriteUInt(nVersion);
  // Cleared before sending, so an earlier answer cannot end this wait. A refusal sets the flag
  // too: true means answered, not accepted.
  m_bSubscribeAnswered = false;
  if (!SendMessage(request)) return false;
  return PumpUntil([this] { return m_bSubscribeAnswered; }, nTimeoutMillis);
}

bool CViewConsole::List(int64_t nTimeoutMillis) {
  CMessage request(MSG_VIEW_LIST, ServerModule(kResultManager));
  m_bListAnswered = false;
  if (!SendMessage(request)) return false;
  return PumpUntil([this] { return m_bListAnswered; }, nTimeoutMillis);
}

bool CViewConsole::Open(uint32_t nHandle, const std::string& strName, const CParameters& params) {
  if (m_views.count(nHandle)) return false;
  auto pView = std::make_unique<CZBView>(strName, nHandle, true, true, false, params);
  auto pLines = std::make_unique<CViewLines>(nHandle, m_out);
  pLines->AttachView(pView.get());
  CMessage request(MSG_VIEW_OPEN, ServerModule(kResultManager));
  pView->WriteOpenRequest(request);
  // A handle may be opened again after a close; with the old entry left in place, IsClosed would
  // end waits on the new view at once.
  m_closed.erase(nHandle);
  m_views[nHandle] = std::move(pView);
  m_observers[nHandle] = std::move(pLines);
  return SendMessage(request);
}

bool CViewConsole::Close(uint32_t nHandle, int64_t nTimeoutMillis) {
  CZBView* pView = FindView(nHandle);
  if (!pView) return false;
  CMessage request(MSG_VIEW_CLOSE, ServerModule(kResultManager));
  request.WriteString(pView->GetName()).WriteUInt(nHandle);
  if (!SendMessage(request)) return false;
  // The answer destroys the view while this pumps, so the test captures the handle and pView must
  // not be used afterwards.
  return PumpUntil([this, nHandle] { return IsClosed(nHandle); }, nTimeoutMillis);
}

bool CViewConsole::Send(uint16_t nModule, uint16_t nId) {
  CMessage message(nId, ServerModule(nModule));
  return SendMessage(message);
}

bool CViewConsole::Post(uint16_t nModule, uint16_t nId, const std::function<void(CMessage&)>& write) {
  CMessage message(nId, ServerModule(nModule));
  if (write) write(message);
  return SendMessage(message);
}

std::unique_ptr<CMessage> CViewConsole::Ask(uint16_t nModule, uint16_t nId, const std::function<void(CMessage&)>& write,
                                            int64_t nTimeoutMillis, bool bWantsReply, AnswerTest isOwn) {
  CMessage request(nId, ServerModule(nModule));
  request.m_bWantsReply = bWantsReply ? 1 : 0;
  if (write) write(request);
  if (!SendMessage(request)) return nullptr;
  m_nAskModule = nModule;
  m_nAskId = nId;
  // The inner id exists only once SendMessage has assigned it. Setting the question up after
  // sending misses nothing, because frames are read only in PumpUntil.
  m_nAskInner = request.m_nInnerId;
  m_isOwn = std::move(isOwn);
  m_pAnswer.reset();
  PumpUntil([this] { return m_pAnswer != nullptr; }, nTimeoutMillis);
  // Ends the question, so an answer arriving after the time-out is handled like any other message.
  m_nAskInner = 0;
  m_isOwn = nullptr;
  std::unique_ptr<CMessage> pAnswer = std::move(m_pAnswer);
  if (pAnswer && pAnswer->m_bNoAnswer) return nullptr;
  if (pAnswer) pAnswer->Rewind();
  return pAnswer;
}

bool CViewConsole::IsOwn(CMessage& announcement) const {
  if (!m_isOwn) return true;
  // The test moves the read position. Rewinding on both sides lets it start at the payload and
  // leaves a rejected announcement readable for its normal handling.
  announcement.Rewind();
  const bool bOwn = m_isOwn(announcement);
  announcement.Rewind();
  return bOwn;
}

bool CViewConsole::WriteSeed(uint32_t nHandle, const std::string& strPath, size_t nMaxMessages) const {
  const auto it = m_received.find(nHandle);
  if (it == m_received.end() || it->second.empty()) return false;
  // Label rows and filtering allowed; observer A attached first.
  std::vector<uint8_t> seed = {6, 5};
  size_t nWritten = 0;
  for (const auto& [nId, body] : it->second) {
    if (nWritten == nMaxMessages) break;
    // The fuzz target's steps 0 to 4: definition, complete set, added, modified, removed.
    const uint8_t nStep = nId == MSG_VIEW_OPEN ? 0 : static_cast<uint8_t>(nId - MSG_VIEW_ROWS + 1);
    // The length has two bytes, low byte first: a body of 300 bytes is written as 44, 1. Skipped
    // messages do not count towards nMaxMessages.
    if (body.size() > 0xFFFF || nStep > 4) continue;
    seed.push_back(nStep);
    seed.push_back(static_cast<uint8_t>(body.size()));
    seed.push_back(static_cast<uint8_t>(body.size() >> 8));
    seed.insert(seed.end(), body.begin(), body.end());
    ++nWritten;
  }
  FILE* pFile = std::fopen(strPath.c_str(), "wb");
  if (!pFile) return false;
  const bool bWritten = std::fwrite(seed.data(), 1, seed.size(), pFile) == seed.size();
  // Closing comes first in the test so that the file is closed even after a short write; it can
  // also report a failure of buffered data.
  return std::fclose(pFile) == 0 && bWritten;
}

std::vector<uint32_t> CViewConsole::Handles() const {
  std::vector<uint32_t> handles;
  for (const auto& entry : m_views) handles.push_back(entry.first);
  return handles;
}

bool CViewConsole::PumpUntil(const std::function<bool()>& pred, int64_t nTimeoutMillis) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMillis);
  // The condition is tested before the clock, so one that already holds succeeds even with a time
  // of 0.
  while (!pred()) {
    const auto nLeft =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (nLeft <= 0) return false;
    // Waits in slices of at most 50 ms: with 120 ms left and no traffic, about 50, 50 and 20.
    std::unique_ptr<CMessage> pMessage = m_peer.ReadFrame(nLeft < 50 ? nLeft : 50);
    if (pMessage) {
      Handle(std::move(pMessage));
    } else if (m_peer.GetLastStatus() != platform::ESocketStatus::kTimeout) {
      m_out("unlinked");
      // From here on SendMessage fails without touching the socket. The condition gets a last
      // look, as earlier frames may have met it.
      m_bLinked = false;
      return pred();
    }
  }
  return true;
}

void CViewConsole::Handle(std::unique_ptr<CMessage> pMessage) {
  const CModuleAddress& from = pMessage->m_From;
  // The server's link asks now and then whether the console is still there; a console that
  // stays silent for half a minute while it only listens is dropped.
  if (pMessage->m_nId == MSG_LINK_KEEPALIVE && from.nModuleId == 0) {
    // Only a keepalive with a payload is answered, and the answer is empty, so two ends following
    // this rule cannot answer each other endlessly.
    if (pMessage->GetLength() > 0) {
      CMessage alive(MSG_LINK_KEEPALIVE, 0, m_server.nProcessId, m_server.nComputerId);
      alive.SetSource(CModuleAddress(0, m_nProcessId, m_nComputerId));
      if (m_bLinked) m_peer.SendFrame(alive);
    }
    return;
  }
  const bool bAnnounced = pMessage->m_nId == m_nAskId && pMessage->m_nInnerId == 0;
  // A reply is matched by module and inner id, whatever its message id; an announcement needs the
  // asked id and inner id 0. Only the first match is taken, and it does not reach HandleResults.
  if (m_nAskInner && !m_pAnswer && from.nModuleId == m_nAskModule &&
      (pMessage->m_nInnerId == m_nAskInner || (bAnnounced && IsOwn(*pMessage)))) {
    m_pAnswer = std::move(pMessage);
    return;
  }
  // The other modules' announcements (the Data Manager's changes) are not the console's concern.
  if (from.nModuleId == kResultManager) HandleResults(*pMessage);
}

void CViewConsole::HandleResults(CMessage& message) {
  message.Rewind();
  switch (message.m_nId) {
    case MSG_SUBSCRIBE:
      m_bSubscribeAnswered = true;
      m_out("subscribed " + message.GetString());
      return;
    case MSG_VERSION_REFUSED:
      m_bSubscribeAnswered = true;
      m_out("refused");
      return;
    case MSG_UNSUBSCRIBE:
      // The server dropped its views with its clients.
      m_out("unsubscribed");
      m_observers.clear();
      m_views.clear();
      return;
    case MSG_VIEW_LIST: {
      const uint32_t nCount = message.GetUInt();
      std::string strLine = "views " + std::to_string(nCount);
      // Stopping at the first failed read keeps a wrong count from running the loop on.
      for (uint32_t i = 0; i < nCount && !message.IsFailed(); ++i) strLine += " " + message.GetString();
      m_bListAnswered = true;
      m_out(message.IsFailed() ? "views unreadable" : strLine);
      return;
    }
    case MSG_VIEW_CLOSE: {
      const std::string strName = message.GetString();
      const uint32_t nHandle = message.GetUInt();
      // Nothing is erased when reading failed, since the handle may not be the one sent.
      if (message.IsFailed()) {
        m_out("close unreadable");
        return;
      }
      m_observers.erase(nHandle);
      m_views.erase(nHandle);
      m_closed[nHandle] = strName;
      m_out("closed " + std::to_string(nHandle) + " " + strName);
      return;
    }
    case MSG_VIEW_OPEN:
    case MSG_VIEW_ROWS:
    case MSG_VIEW_ROWS_ADDED:
    case MSG_VIEW_ROWS_MODIFIED:
    case MSG_VIEW_ROWS_REMOVED: HandleView(message); return;
    default: return;
  }
}

void CViewConsole::HandleView(CMessage& message) {
  const uint32_t nHandle = message.GetUInt();
  if (message.IsFailed()) {
    m_out("message " + std::to_string(message.m_nId) + " without a handle");
    return;
  }
  CZBView* pView = FindView(nHandle);
  if (!pView) {
    m_out("unknown " + std::to_string(nHandle));
    return;
  }
  const uint32_t nBody = message.GetPosition();
  // Copied before Apply reads on, and kept even if Apply fails; WriteSeed later takes its messages
  // from here.
  m_received[nHandle].emplace_back(message.m_nId, std::vector<uint8_t>(message.GetData() + nBody,
                                                                       message.GetData() + message.GetLength()));
  if (!pView->Apply(message.m_nId, message))
    m_out("undecodable " + std::to_string(nHandle) + " " + std::to_string(message.m_nId) + " " + pView->GetLastError());
}

// The view stays owned by m_views. Look it up again after pumping, as a close or unsubscribe
// message destroys it.
CZBView* CViewConsole::FindView(uint32_t nHandle) const {
  auto it = m_views.find(nHandle);
  return it == m_views.end() ? nullptr : it->second.get();
}

int CViewConsole::ChangeCount(uint32_t nHandle, int nKind) const {
  auto it = m_observers.find(nHandle);
  // The counts live in the observer, so they read 0 once the view is closed and start afresh when
  // its handle is reopened.
  return it == m_observers.end() || nKind < 0 || nKind > 3 ? 0 : it->second->m_changes[nKind];
}

}  // namespace console
