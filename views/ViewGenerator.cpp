/*
 * Serves consoles that list, open and close views, and keeps the open views in m_Views, where
 * subscriptions with equal name and parameters share one view. OpenView checks the counts and
 * memory, makes a view through its registered factory if none fits, then sends the definition and
 * the rows. Views that fill in steps advance through a message the generator posts to its own
 * module, one at a time; held rows go out when a link reports room or on a tick. Memory limits are
 * tested again after steps and rebuilds, so a subscription may end later with the same close reply
 * a refused open gets.
 */
#include "views/ViewGenerator.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <vector>

#include "foundation/BoundedFormat.h"
#include "foundation/Parameters.h"
#include "kernel/BaseModule.h"
#include "kernel/LinkBacklog.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"
#include "kernel/ModuleContainer.h"
#include "platform/Clock.h"

namespace {

constexpr const char* kHeapFull = "the open views hold as much memory as the server keeps for them";
constexpr const char* kShareFull = "the console's views hold as much memory as one console may";

// The longest text has 68 characters (8 hex digits, 10 decimal digits, 16 hex digits and the
// words), so the buffer holds it.
std::string AddressText(const CModuleAddress& address) {
  char sz[96];
  FormatBounded(sz, sizeof sz, "module 0x%04X of process %u on computer %016llX", static_cast<unsigned>(address.nModuleId),
                static_cast<unsigned>(address.nProcessId), static_cast<unsigned long long>(address.nComputerId));
  return sz;
}

}  // namespace

// Turns a link's report of room into a message to the module, so that the sending itself happens
// on the module's thread. It is held by shared pointer and can outlive the generator; the mutex
// guards the module pointer against Detach.
class CViewGenerator::CRoomWatch : public CLinkBacklog::CRoomWatch {
 public:
  explicit CRoomWatch(CBaseModule* pModule) : m_pModule(pModule) {}
  void OnRoom() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The exchange lets one message stand for however many reports come before Taken. The pointer
    // is tested first, so a detached watch leaves the flag alone.
    if (m_pModule && !m_bPosted.exchange(true))
      m_pModule->ThreadSendMessage(std::make_unique<CMessage>(MSG_RESULT_VIEW_ROOM, m_pModule->GetModuleId(), 0, 0));
  }
  // On the module's thread, before it sends what is held: a link that has room again after
  // this posts anew.
  void Taken() { m_bPosted.store(false); }
  // Waits for an OnRoom in progress; once this returns, no report uses the module any more.
  void Detach() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pModule = nullptr;
  }

 private:
  std::mutex m_mutex;
  CBaseModule* m_pModule;
  std::atomic<bool> m_bPosted{false};
};

CViewGenerator::CViewGenerator(CBaseModule* pManager, CViewData* pData, CPracticeTable* pPracticeTable)
    : m_pManager(pManager), m_pData(pData), m_pPracticeTable(pPracticeTable) {
  if (m_pManager) m_pRoomWatch = std::make_shared<CRoomWatch>(m_pManager);
  // Of two registrations with the same name the later one wins.
  for (const SViewRegistration& registration : GetViewRegistrations())
    m_Registry[registration.pszName] = registration.factory;
  // The setting lives in the module's settings file, which exists once a container hosts it.
  if (m_pManager && m_pManager->m_pContainer) {
    uint32_t nBytes = CBaseView::kDefaultFrameBytes;
    m_pManager->KernelGetSetting(kFrameBytesKey, nBytes, CBaseView::kDefaultFrameBytes);
    SetFrameBytes(nBytes);
    uint32_t nPerConsole = kDefaultMaxViewsPerConsole, nInAll = kDefaultMaxViews;
    m_pManager->KernelGetSetting(kMaxViewsPerConsoleKey, nPerConsole, kDefaultMaxViewsPerConsole);
    m_pManager->KernelGetSetting(kMaxViewsKey, nInAll, kDefaultMaxViews);
    SetViewCaps(nPerConsole, nInAll);
    uint32_t nMegabytes = kDefaultMaxViewMegabytes;
    m_pManager->KernelGetSetting(kMaxViewMegabytesKey, nMegabytes, kDefaultMaxViewMegabytes);
    // Widened before the shift: 4096 megabytes are 2^32 bytes, which would come out as 0 in 32
    // bits.
    SetMaxViewBytes(uint64_t{nMegabytes} << 20);
    nMegabytes = kDefaultMaxConsoleMegabytes;
    m_pManager->KernelGetSetting(kMaxConsoleMegabytesKey, nMegabytes, kDefaultMaxConsoleMegabytes);
    SetMaxConsoleViewBytes(uint64_t{nMegabytes} << 20);
  }
}

// The floor is 1048576 bytes, so a setting of 0 means one megabyte, not "no limit".
void CViewGenerator::SetMaxViewBytes(uint64_t nBytes) { m_nMaxViewBytes = nBytes < (1u << 20) ? (1u << 20) : nBytes; }

// Walks all views on each call; the loops that handle many views therefore keep a running sum
// instead.
uint64_t CViewGenerator::GetViewBytes() const {
  uint64_t nBytes = 0;
  for (const CBaseView* pView : m_Views) nBytes += pView->GetMemoryBytes();
  return nBytes;
}

void CViewGenerator::SetMaxConsoleViewBytes(uint64_t nBytes) {
  m_nMaxConsoleViewBytes = nBytes < (1u << 20) ? (1u << 20) : nBytes;
}

// Brings an address to the form in which consoles are compared. With own process 5 on computer 9,
// module 0x20 with process 0 and computer 0 becomes 0x20/5/9, and module 0x20 of process 7 on
// computer 9 becomes 0/7/9, the same as any other module of that process. Modules of the own
// process keep their ids and count as separate consoles.
CModuleAddress CViewGenerator::ConsoleOf(const CModuleAddress& address) const {
  CModuleAddress own;
  if (m_pManager && m_pManager->m_pContainer) own = m_pManager->m_pContainer->GetAddress();
  CModuleAddress console = address;
  if (console.nProcessId == 0) console.nProcessId = own.nProcessId;
  if (console.nComputerId == 0) console.nComputerId = own.nComputerId;
  // The link stamps the peer's process and computer on what it reads, not the module: a peer
  // that names many modules is still one console.
  if (console.nProcessId != own.nProcessId || console.nComputerId != own.nComputerId) console.nModuleId = 0;
  return console;
}

// Each console appears once, however many subscriptions it has on the view; the size of this list
// is the divisor for the shares.
std::vector<CModuleAddress> CViewGenerator::ConsolesOf(const CBaseView& view) const {
  std::vector<CModuleAddress> consoles;
  for (const CClient* pClient : view.GetClients()) {
    const CModuleAddress console = ConsoleOf(pClient->GetAddress());
    if (std::find(consoles.begin(), consoles.end(), console) == consoles.end()) consoles.push_back(console);
  }
  return consoles;
}

// A view's memory is split evenly among its consoles, not its subscriptions: 12 MB with three
// subscriptions of console A and one of B count as 6 MB for each. The division is reached only
// after the console was found in the list, so the divisor is at least 1.
uint64_t CViewGenerator::GetConsoleViewBytes(const CModuleAddress& address) const {
  const CModuleAddress console = ConsoleOf(address);
  uint64_t nBytes = 0;
  for (const CBaseView* pView : m_Views) {
    const std::vector<CModuleAddress> consoles = ConsolesOf(*pView);
    if (std::find(consoles.begin(), consoles.end(), console) != consoles.end())
      nBytes += pView->GetMemoryBytes() / consoles.size();
  }
  return nBytes;
}

// Ends the subscriptions of consoles over their limit on this view, and returns false when the
// view was deleted; the caller must not touch it then. With a limit of 10 MB, a 24 MB view is 8 MB
// for each of A, B and C. If A holds 4 MB elsewhere it leaves, B and C then stand at 12 MB each,
// and they leave too.
bool CViewGenerator::KeepToShares(CBaseView* pView) {
  // Each console that leaves raises the part of those that stay: look again until none is over.
  for (bool bClosed = true; bClosed;) {
    bClosed = false;
    for (const CModuleAddress& console : ConsolesOf(*pView)) {
      if (GetConsoleViewBytes(console) <= m_nMaxConsoleViewBytes) continue;
      // Copied before anything is removed, because RemoveClient changes the client list. The
      // client's own address is kept, since ConsoleOf may have cleared the module id the reply
      // needs.
      std::vector<std::pair<CModuleAddress, uint32_t>> gone;
      for (const CClient* pClient : pView->GetClients())
        if (ConsoleOf(pClient->GetAddress()) == console) gone.emplace_back(pClient->GetAddress(), CBaseView::HandleOf(*pClient));
      for (const auto& [address, nHandle] : gone) {
        pView->RemoveClient(address, nHandle);
        Drop(address, MSG_VIEW_OPEN, kShareFull);
        SendCloseReply(pView->GetName(), address, nHandle);
      }
      bClosed = true;
      // The console list and the shares are out of date after a removal, so the search starts
      // again. Every round takes away at least one subscription, which makes the loop end.
      break;
    }
    if (pView->GetClientCount() == 0) {
      DeleteView(pView);
      return false;
    }
  }
  return true;
}

void CViewGenerator::SetViewCaps(uint32_t nPerConsole, uint32_t nInAll) {
  m_nMaxViewsPerConsole = nPerConsole < 1 ? 1 : nPerConsole;
  m_nMaxViews = nInAll < 1 ? 1 : nInAll;
}

// Counts subscriptions, not distinct views: one view opened under two handles counts twice.
uint32_t CViewGenerator::CountConsoleViews(const CModuleAddress& address) const {
  const CModuleAddress console = ConsoleOf(address);
  uint32_t n = 0;
  for (const CBaseView* pView : m_Views)
    for (const CClient* pClient : pView->GetClients()) n += ConsoleOf(pClient->GetAddress()) == console ? 1 : 0;
  return n;
}

// Spares pKeep even if it loses its last client, as the caller is about to add one. The caller
// must delete it if that does not happen.
void CViewGenerator::ReplaceSubscription(const CModuleAddress& console, uint32_t nHandle, const CBaseView* pKeep) {
  std::vector<CBaseView*> empty;
  for (CBaseView* pView : m_Views)
    if (pView->RemoveClient(console, nHandle) && pView != pKeep) empty.push_back(pView);
  for (CBaseView* pView : empty) DeleteView(pView);
}

// The watch is detached first, so that no link posts to the module while the views go.
CViewGenerator::~CViewGenerator() {
  if (m_pRoomWatch) m_pRoomWatch->Detach();
  DeleteAllViews();
  m_Registry.clear();
}

// MakeView hands this value to a view, so a change reaches the views made afterwards.
void CViewGenerator::SetFrameBytes(uint32_t nBytes) {
  if (nBytes < CBaseView::kMinFrameBytes) nBytes = CBaseView::kMinFrameBytes;
  if (nBytes > kMaxFrameBytes) nBytes = kMaxFrameBytes;
  m_nFrameBytes = nBytes;
}

// Replaces the factory of a registered name only; an unknown name is refused and never added to
// the list consoles see.
bool CViewGenerator::SetFactory(const std::string& strName, CViewFactory factory) {
  auto it = m_Registry.find(strName);
  if (it == m_Registry.end()) return false;
  it->second = std::move(factory);
  return true;
}

std::unique_ptr<CMessage> CViewGenerator::OnMessage(CMessage& request) {
  switch (request.m_nId) {
    case MSG_VIEW_LIST: return SendViewList(request);
    case MSG_VIEW_OPEN: OpenView(request); return nullptr;
    case MSG_VIEW_CLOSE: OnCloseView(request); return nullptr;
    case MSG_RESULT_VIEW_STEP: OnFillStep(); return nullptr;
    case MSG_RESULT_VIEW_ROOM:
      if (m_pRoomWatch) m_pRoomWatch->Taken();
      CatchUpHolds();
      return nullptr;
    default: return nullptr;
  }
}

std::unique_ptr<CMessage> CViewGenerator::SendViewList(const CMessage& request) {
  auto pReply = std::make_unique<CMessage>(MSG_VIEW_LIST, request);
  pReply->WriteUInt(static_cast<uint32_t>(m_Registry.size()));
  for (const auto& entry : m_Registry) pReply->WriteString(entry.first);
  return pReply;
}

// Looks at the length first and seeks back, because ReadString reads it again. An overlong or
// cut-off name is thus turned down before a string is built from it.
bool CViewGenerator::ReadName(CMessage& request, std::string& strName) {
  const uint32_t nAt = request.GetPosition();
  const uint32_t nLength = request.GetUInt();
  if (request.IsFailed() || nLength > kMaxViewName || nLength > request.GetRemaining()) return false;
  request.Seek(nAt);
  request.ReadString(strName);
  return !request.IsFailed();
}

void CViewGenerator::OpenView(CMessage& request) {
  request.Rewind();
  request.ClearFailed();
  std::string strName;
  uint32_t nHandle = 0;
  // Without a readable handle there is nothing to address a reply to, so the request is only
  // logged. From here on each refusal also sends a close reply.
  if (!ReadName(request, strName) || request.ReadUInt(nHandle).IsFailed()) {
    Drop(request, "the name and handle cannot be read");
    return;
  }
  auto it = m_Registry.find(strName);
  if (it == m_Registry.end() || !it->second) {
    SendCloseReply(strName, request.m_From, nHandle);
    return;
  }
  CParameters params;
  if (!params.Serialize(request, true) || request.IsFailed() ||
      params.GetValueCount() + params.GetBlobCount() > kMaxParameters) {
    Drop(request, "its parameters cannot be read");
    SendCloseReply(strName, request.m_From, nHandle);
    return;
  }
  // Looked up before the old subscription is replaced: a console that reopens the only
  // subscription of a view keeps that view instead of having it deleted and made again.
  CBaseView* pView = FindView(strName, params);
  // The console's handle names one subscription: opened again, the old one goes. So a console
  // that reopens its views holds no more than it did.
  ReplaceSubscription(request.m_From, nHandle, pView);
  const char* pszRefused = nullptr;
  // The subscription count applies to every open; the total and memory limits apply only when a
  // new view is needed. Counting after the replacement lets a console at its limit reopen a
  // handle: with a limit of 20 it stands at 19 here.
  if (CountConsoleViews(request.m_From) >= m_nMaxViewsPerConsole)
    pszRefused = "the console holds as many views as it may";
  else if (!pView && static_cast<uint32_t>(m_Views.GetCount()) >= m_nMaxViews)
    pszRefused = "as many views are open as the server keeps";
  else if (!pView && GetViewBytes() >= m_nMaxViewBytes)
    pszRefused = kHeapFull;
  else if (!pView && GetConsoleViewBytes(request.m_From) >= m_nMaxConsoleViewBytes)
    pszRefused = kShareFull;
  if (pszRefused) {
    // The view may have been spared by ReplaceSubscription with no client left; nobody joins it
    // now, so it goes.
    if (pView && pView->GetClientCount() == 0) DeleteView(pView);
    Drop(request, pszRefused);
    SendCloseReply(strName, request.m_From, nHandle);
    return;
  }
  if (!pView) {
    pView = MakeView(strName, params);
    if (!pView) {
      // The console would otherwise wait for a definition that never comes.
      Drop(request, "the view cannot be made");
      SendCloseReply(strName, request.m_From, nHandle);
      return;
    }
    // A view made whole that passes the heap cap goes at once; one that fills in steps is
    // watched step by step.
    const char* pszOver = nullptr;
    // GetViewBytes already includes the new view, which MakeView put into m_Views. The console's
    // share does not, as the view has no client yet, so its whole size is added.
    if (!pView->IsFilling() && GetViewBytes() > m_nMaxViewBytes)
      pszOver = kHeapFull;
    else if (!pView->IsFilling() &&
             GetConsoleViewBytes(request.m_From) + pView->GetMemoryBytes() > m_nMaxConsoleViewBytes)
      pszOver = kShareFull;
    if (pszOver) {
      DeleteView(pView);
      Drop(request, pszOver);
      SendCloseReply(strName, request.m_From, nHandle);
      return;
    }
  }
  CClient* pClient = pView->AddClient(request, nHandle);
  // The definition must precede the rows: a cell's layout follows from its column's type alone.
  pView->SendDefinition(*pClient);
  pView->SendAll(*pClient);
  if (pView->IsFilling()) PostStep();
}

// Returns a view that m_Views owns and that has no client yet; the caller adds one or deletes it.
// Null means there is no factory or the factory gave nothing.
CBaseView* CViewGenerator::MakeView(const std::string& strName, const CParameters& params) {
  auto it = m_Registry.find(strName);
  if (it == m_Registry.end() || !it->second) return nullptr;
  SViewContext context;
  context.pModule = m_pManager;
  context.pData = m_pData;
  context.pPracticeTable = m_pPracticeTable;
  CBaseView* pView = it->second(context);
  if (!pView) return nullptr;
  // Frame size, step length and callbacks are set before Open, so that they are in place for
  // whatever Open starts.
  pView->SetFrameBytes(m_nFrameBytes);
  pView->SetStepMicros(m_nStepMicros);
  pView->SetStepRequest([this] { PostStep(); });
  pView->SetRoomWatch(m_pRoomWatch);
  pView->Open(params, strName);
  m_Views.Add(pView);
  return pView;
}

// Walks a copy of the client list, so a change to the list during sending cannot upset the loop.
void CViewGenerator::SendToSubscriptions(CBaseView& view) {
  const std::vector<CClient*> clients(view.GetClients().begin(), view.GetClients().end());
  for (CClient* pClient : clients) {
    view.SendDefinition(*pClient);
    view.SendAll(*pClient);
  }
}

// Name, addresses and handles are copied first because they belong to the view being deleted. The
// pointer is dead on return.
void CViewGenerator::CloseView(CBaseView* pView, const std::string& strWhy) {
  const std::string strName = pView->GetName();
  std::vector<std::pair<CModuleAddress, uint32_t>> subscriptions;
  for (const CClient* pClient : pView->GetClients())
    subscriptions.emplace_back(pClient->GetAddress(), CBaseView::HandleOf(*pClient));
  DeleteView(pView);
  for (const auto& [address, nHandle] : subscriptions) {
    Drop(address, MSG_VIEW_OPEN, strWhy);
    SendCloseReply(strName, address, nHandle);
  }
}

void CViewGenerator::RebuildAllViews() {
  // A snapshot, since the loop adds new views to m_Views and removes old ones.
  const std::vector<CBaseView*> old(m_Views.begin(), m_Views.end());
  // Made from the data, a view may hold far more than before: the heap cap holds for it as for
  // an open (one that fills in steps is watched step by step).
  uint64_t nHeld = GetViewBytes();
  for (CBaseView* pOld : old) {
    // Old and new view exist side by side for a while, so the sum is kept by hand: of 100 MB held,
    // an old view of 30 leaves 70, and a new one of 50 is tested as 120.
    nHeld -= pOld->GetMemoryBytes();
    CBaseView* pNew = MakeView(pOld->GetName(), pOld->GetParameters());
    if (!pNew) {
      CloseView(pOld, "the view cannot be made");
      continue;
    }
    // The new view takes over each client's address, handle and backlog while the old view still
    // has them.
    for (const CClient* pClient : pOld->GetClients())
      pNew->AddClient(pClient->GetAddress(), CBaseView::HandleOf(*pClient), pOld->GetBacklog(*pClient));
    // Must come before KeepToShares, which would otherwise charge the consoles for both views.
    DeleteView(pOld);
    const uint64_t nNew = pNew->GetMemoryBytes();
    if (!pNew->IsFilling() && nHeld + nNew > m_nMaxViewBytes) {
      CloseView(pNew, kHeapFull);
      continue;
    }
    if (!pNew->IsFilling() && !KeepToShares(pNew)) continue;
    nHeld += nNew;
    SendToSubscriptions(*pNew);
  }
}

// At most one step message is under way, however many views ask for one.
void CViewGenerator::PostStep() {
  if (m_bStepPosted || !m_pManager) return;
  m_bStepPosted = true;
  m_pManager->ThreadSendMessage(std::make_unique<CMessage>(MSG_RESULT_VIEW_STEP, m_pManager->GetModuleId(), 0, 0));
}

void CViewGenerator::OnFillStep() {
  // Cleared before the work, so that a request made during this step or at its end posts a new
  // message.
  m_bStepPosted = false;
  const int64_t nDeadline = platform::MonotonicMicros() + m_nStepMicros;
  const int nViews = m_Views.GetCount();
  // From where the last step stopped: every filling view moves on in turn.
  std::vector<CBaseView*> filling;
  for (int i = 0; i < nViews; ++i) {
    // Goes round the ring from m_nNextFill: with 5 views and a start of 3 the order is 3, 4, 0, 1,
    // 2. The modulo also covers a start left too high by deleted views; with no views the loop
    // body never runs.
    CBaseView* pView = m_Views.ElementAt(static_cast<int>((m_nNextFill + static_cast<size_t>(i)) % static_cast<size_t>(nViews)));
    if (pView->IsFilling()) filling.push_back(pView);
  }
  const CBaseView* pNext = nullptr;
  // A step changes the heap of its own view only: the others are counted once.
  uint64_t nHeld = GetViewBytes();
  for (CBaseView* pView : filling) {
    // The first moves on however late it is: every step makes progress.
    if (pView != filling.front() && platform::MonotonicMicros() >= nDeadline) {
      pNext = pView;
      break;
    }
    nHeld -= pView->GetMemoryBytes();
    pView->FillStep(nDeadline);
    const uint64_t nView = pView->GetMemoryBytes();
    // A view closed here or by KeepToShares is gone, so its bytes stay out of the sum for the
    // views after it.
    if (nHeld + nView > m_nMaxViewBytes)
      CloseView(pView, kHeapFull);
    else if (KeepToShares(pView))
      nHeld += nView;
  }
  // The next view is found again by its pointer, because closing views moves the indexes. If the
  // deadline cut nothing off, the next step starts at 0.
  m_nNextFill = 0;
  bool bMore = false;
  for (int i = 0; i < m_Views.GetCount(); ++i) {
    if (m_Views.ElementAt(i) == pNext) m_nNextFill = static_cast<size_t>(i);
    bMore = bMore || m_Views.ElementAt(i)->IsFilling();
  }
  // Posting instead of looping lets the module handle other messages between two steps.
  if (bMore) PostStep();
}

CBaseView* CViewGenerator::FindView(const std::string& strName, const CParameters& params) {
  for (CBaseView* pView : m_Views)
    if (pView->GetName() == strName && pView->GetParameters() == params) return pView;
  return nullptr;
}

void CViewGenerator::OnCloseView(CMessage& request) {
  request.Rewind();
  request.ClearFailed();
  std::string strName;
  uint32_t nHandle = 0;
  if (!ReadName(request, strName) || request.ReadUInt(nHandle).IsFailed()) {
    Drop(request, "the name and handle cannot be read");
    return;
  }
  // The name is only echoed: the sender's subscription with the handle goes wherever it is.
  CloseClientViews(request.m_From, nHandle);
  SendCloseReply(strName, request.m_From, nHandle);
}

// Views are deleted only after the walk, since DeleteView takes them out of the collection being
// walked.
void CViewGenerator::CloseClientViews(const CModuleAddress& module, int64_t nHandle) {
  std::vector<CBaseView*> empty;
  for (CBaseView* pView : m_Views)
    if (pView->RemoveClient(module, nHandle)) empty.push_back(pView);
  for (CBaseView* pView : empty) DeleteView(pView);
}

void CViewGenerator::SendCloseReply(const std::string& strName, const CModuleAddress& to, uint32_t nHandle) {
  auto pMessage = std::make_unique<CMessage>(MSG_VIEW_CLOSE, to);
  pMessage->WriteString(strName).WriteUInt(nHandle);
  Send(std::move(pMessage));
}

// Deletes only what m_Views held, so a pointer no longer in the collection is left alone.
void CViewGenerator::DeleteView(CBaseView* pView) {
  if (m_Views.Remove(pView)) delete pView;
}

void CViewGenerator::DeleteAllViews() { m_Views.DeleteAll(); }

std::string CViewGenerator::DescribeViews() {
  if (m_Views.GetCount() == 0) return "No connected views found.\r\n";
  std::string strText;
  for (CBaseView* pView : m_Views) strText += pView->Describe() + "\r\n";
  return strText;
}

void CViewGenerator::Drop(const CMessage& request, const std::string& strWhy) { Drop(request.m_From, request.m_nId, strWhy); }

void CViewGenerator::Drop(const CModuleAddress& from, uint16_t nMessageId, const std::string& strWhy) {
  // A console that keeps trying would fill the log: its first drop is logged at once, the
  // others of the minute as one line at its end.
  auto it = m_drops.find(from);
  if (it != m_drops.end()) {
    // Only the latest message id and reason are kept, so the summary line names the last drop, not
    // each one.
    ++it->second.nCount;
    it->second.nMessageId = nMessageId;
    it->second.strWhy = strWhy;
    return;
  }
  // The limit bounds the map's size; an address that finds it full is logged but not recorded.
  if (m_drops.size() < kMaxDropRecords) m_drops[from].nSince = platform::MonotonicMillis();
  LogDrop(from, nMessageId, strWhy, 0);
}

void CViewGenerator::CatchUpHolds() {
  // What subscriptions hold goes as acknowledgements open their links' windows, also when
  // nothing changes any more: the holds of a link in turn, the one whose turn came longest ago
  // first, each as much as its link then has room for, so that a console's views share its link.
  struct SHolder {
    uint64_t nSince;
    CBaseView* pView;
    const CClient* pClient;
  };
  std::vector<SHolder> holders;
  for (CBaseView* pView : m_Views)
    for (const CClient* pClient : pView->GetClients())
      if (const CHeldRows* pHeld = pView->GetHeldRows(*pClient)) holders.push_back(SHolder{pHeld->GetSince(), pView, pClient});
  // The smallest GetSince goes first: holds from 40, 12 and 25 are served as 12, 25, 40.
  std::sort(holders.begin(), holders.end(), [](const SHolder& a, const SHolder& b) { return a.nSince < b.nSince; });
  for (const SHolder& holder : holders) holder.pView->CatchUp(*holder.pClient);
}

void CViewGenerator::OnTick() {
  // Also the road when no link told the watch (one without a socket to look at).
  CatchUpHolds();
  const int64_t nNow = platform::MonotonicMillis();
  for (auto it = m_drops.begin(); it != m_drops.end();) {
    SDrops& drops = it->second;
    if (nNow - drops.nSince < kDropLogMillis) {
      ++it;
      continue;
    }
    // Nothing came since the last log line, so the record goes, and the address's next drop is
    // logged at once again. Erase gives the following entry, hence no increment here.
    if (drops.nCount == 0) {
      it = m_drops.erase(it);
      continue;
    }
    LogDrop(it->first, drops.nMessageId, drops.strWhy, drops.nCount);
    // The record stays with a count of 0. Of seven drops in one interval the first is logged at
    // once and the other six as one line here; a console that goes on is summed up again an
    // interval later.
    drops = SDrops();
    drops.nSince = nNow;
    ++it;
  }
}

void CViewGenerator::LogDrop(const CModuleAddress& from, uint16_t nMessageId, const std::string& strWhy, uint32_t nMore) {
  if (!m_pManager) return;
  char sz[48];
  FormatBounded(sz, sizeof sz, "View request 0x%04X from ", static_cast<unsigned>(nMessageId));
  std::string strText = sz + AddressText(from) + " dropped: " + strWhy;
  if (nMore > 0) {
    // The buffer can be reused because its first text was already copied into strText.
    FormatBounded(sz, sizeof sz, " (%u dropped in the last minute)", static_cast<unsigned>(nMore));
    strText += sz;
  }
  m_pManager->Log("viewrequest", strText, 50, 0);
}

// Release hands the message over to the kernel; without a manager it is destroyed here, unsent.
void CViewGenerator::Send(std::unique_ptr<CMessage> pMessage) {
  if (m_pManager) static_cast<CKernelSender*>(m_pManager)->KernelSendMessage(pMessage.release());
}
