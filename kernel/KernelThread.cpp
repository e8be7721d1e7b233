/*
 * Routes messages between the modules of this process, the kernel's own handlers and peer kernels.
 * HandleMessage takes the tree's lock for the whole of one message; in shutdown mode it hands the
 * message to a filter, otherwise Route delivers it by its target address or looks up a handler by
 * its id. The handlers keep the tree of computers, processes and modules current, pass news to
 * local modules and peers, and send notices to the host through the observer queue. The recursive
 * lock lets code that runs inside a handler or hook call the public methods again.
 */
#include "kernel/KernelThread.h"

#include <cstdio>
#include <utility>

#include "foundation/DebugPrint.h"
#include "foundation/IdText.h"
#include "foundation/Languages.h"
#include "kernel/KernelInfo.h"
#include "kernel/LogItem.h"
#include "kernel/MessageIds.h"
#include "kernel/ModuleContainer.h"
#include "kernel/Package.h"

namespace {

using std::placeholders::_1;

// Longest text that Log puts into an item; the rest is cut off.
constexpr size_t kMaxThreadLogText = 127;

}  // namespace

// The local computer and its process exist from here until destruction, so the other methods use
// them without a null check. The table m_Computers owns the computer and m_pLocalComputer only
// refers to it. The handlers are defaults that SetHandler can replace or remove.
CKernelThread::CKernelThread(CNGSMessageQueue* pObserver, const CKernelIdentity& own)
    : CKernel(pObserver), m_Own(own) {
  m_pLocalComputer = new CComputer(this, pObserver, m_Own.nComputerId, m_Own.nAddress, m_Own);
  m_pLocalComputer->CreateLocalProcess();
  m_Computers.SetAt(m_Own.nComputerId, m_pLocalComputer);

  m_Handlers[MSG_MODULE_LIST] = std::bind(&CKernelThread::OnModuleListRequest, this, _1);
  m_Handlers[MSG_MODULE_INITIALISED] = std::bind(&CKernelThread::OnModuleInitialised, this, _1);
  m_Handlers[MSG_START_ALL_MODULES] = std::bind(&CKernelThread::StartAllModules, this, _1);
  m_Handlers[MSG_MODULE_STATE] = std::bind(&CKernelThread::OnModuleStateChanged, this, _1);
  m_Handlers[MSG_START_MODULE] = std::bind(&CKernelThread::PassToLocalProcess, this, _1);
  m_Handlers[MSG_STOP_MODULE] = std::bind(&CKernelThread::PassToLocalProcess, this, _1);
  m_Handlers[MSG_SERVER_INFO] = std::bind(&CKernelThread::OnKernelInfo, this, _1);
  m_Handlers[MSG_LOG_READ] = std::bind(&CKernelThread::ForwardToLogging, this, _1);
  m_Handlers[MSG_LOG_ITEM] = std::bind(&CKernelThread::ForwardToLogging, this, _1);
  m_Handlers[MSG_ERROR_REPORT] = std::bind(&CKernelThread::ForwardToLogging, this, _1);
  m_Handlers[MSG_LOG_ITEM_REMOTE] = std::bind(&CKernelThread::OnRemoteLogItem, this, _1);
  m_Handlers[MSG_LOG_FORWARD_LOCAL] = std::bind(&CKernelThread::OnForward, this, _1);
  m_Handlers[MSG_LOG_FORWARD_REMOTE] = std::bind(&CKernelThread::OnForward, this, _1);
  m_Handlers[MSG_SELECT_LANGUAGE] = std::bind(&CKernelThread::OnSetLanguage, this, _1);
  m_Handlers[MSG_SET_REMOTE_ROOT] = std::bind(&CKernelThread::OnSetRemote, this, _1);
  m_Handlers[MSG_REMOTE_SHUTDOWN] = std::bind(&CKernelThread::OnRemoteShutdown, this, _1);
}

CKernelThread::~CKernelThread() {
  // The thread must have ended before the tree it works on is taken apart.
  Stop();
  // Outgoing links still connecting post to this kernel: they end while it exists.
  m_LinkTable.DeletePending();
  // Containers stop their threads here; what they still post to the stopped kernel is dropped.
  m_Computers.DeleteAll();
  // DeleteAll has deleted the object behind this pointer.
  m_pLocalComputer = nullptr;
}

// The container stays in the tree, and the caller gets only a pointer to it.
CModuleContainer* CKernelThread::RegisterModule(const CModuleDescriptor& descriptor) {
  std::lock_guard<std::recursive_mutex> lock(m_treeMutex);
  return m_pLocalComputer->RegisterModule(descriptor);
}

// The lock covers this one step, not the whole walk. A handler holds it for its entire message, so
// its walk sees an unchanged tree; on another thread the tree may change between two steps.
CModuleContainer* CKernelThread::GetFirstModule(CModulePosition& position) {
  std::lock_guard<std::recursive_mutex> lock(m_treeMutex);
  return m_pLocalComputer->GetFirstModule(position);
}

CModuleContainer* CKernelThread::GetNextModule(CModulePosition& position) {
  std::lock_guard<std::recursive_mutex> lock(m_treeMutex);
  return m_pLocalComputer->GetNextModule(position);
}

CModuleContainer* CKernelThread::FindModule(uint16_t nModuleId) {
  std::lock_guard<std::recursive_mutex> lock(m_treeMutex);
  // Process 0 stands for the local process. Callers must be ready for a null result.
  return m_pLocalComputer->FindModule(0, nModuleId);
}

// An empty handler removes the entry, after which messages of that id to the kernel are dropped.
void CKernelThread::SetHandler(uint16_t nId, Handler handler) {
  std::lock_guard<std::recursive_mutex> lock(m_treeMutex);
  if (handler)
    m_Handlers[nId] = std::move(handler);
  else
    m_Handlers.erase(nId);
}

// Returns a copy, which stays usable when the entry is replaced. A caller can thus wrap the
// present handler in its own. The result is empty when the id has none.
CKernelThread::Handler CKernelThread::GetHandler(uint16_t nId) const {
  std::lock_guard<std::recursive_mutex> lock(m_treeMutex);
  auto it = m_Handlers.find(nId);
  return it == m_Handlers.end() ? Handler() : it->second;
}

// Either both numbers are zero, as in messages the kernel makes for itself, or both match. Process
// 0 with a nonzero computer does not count as this process.
bool CKernelThread::IsFromThisProcess(const CMessage& message) const {
  const CModuleAddress& from = message.m_From;
  if (from.nProcessId == 0 && from.nComputerId == 0) return true;
  return from.nProcessId == m_Own.nProcessId && from.nComputerId == m_Own.nComputerId;
}

// Takes effect in shutdown mode only. An empty filter brings DefaultShutdownFilter back.
void CKernelThread::SetShutdownFilter(Handler filter) {
  std::lock_guard<std::recursive_mutex> lock(m_treeMutex);
  m_ShutdownFilter = std::move(filter);
}

// Must be set before the thread starts, because OnStart calls the start hook just once. An empty
// hook is skipped.
void CKernelThread::SetServiceHooks(ServiceHook start, ServiceHook stop) {
  std::lock_guard<std::recursive_mutex> lock(m_treeMutex);
  m_StartServices = std::move(start);
  m_StopServices = std::move(stop);
}

// The lock is held while the services start, so other threads that want the tree wait until the
// start is over.
void CKernelThread::OnStart() {
  std::lock_guard<std::recursive_mutex> lock(m_treeMutex);
  StartServices();
}

void CKernelThread::OnStop() {
  // Held while the services stop. If stopping one means waiting for its thread, that thread must
  // not itself be waiting for this lock.
  std::lock_guard<std::recursive_mutex> lock(m_treeMutex);
  StopServices();
}

void CKernelThread::StartServices() {
  if (m_StartServices) m_StartServices();
}

void CKernelThread::StopServices() {
  if (m_StopServices) m_StopServices();
}

void CKernelThread::HandleMessage(std::unique_ptr<CMessage> pMessage) {
  if (!pMessage) return;
  std::lock_guard<std::recursive_mutex> lock(m_treeMutex);
  // The description goes in as an argument, not as the format, so percent signs in it are printed
  // as they are.
  if (m_bVerboseTrace.load()) DebugPrint("%s", pMessage->GetDescription().c_str());
  // Tested for each message, so a handler that sets the mode affects the very next one.
  if (m_bShutdownMode) {
    if (m_ShutdownFilter)
      m_ShutdownFilter(std::move(pMessage));
    else
      DefaultShutdownFilter(std::move(pMessage));
    return;
  }
  Route(std::move(pMessage));
}

// Target module 4 with process and computer 0 goes to the local module 4. Module 0 with process 0
// or the own process goes to a handler here. Module 0 with another process goes to that process on
// the computer named in the address.
void CKernelThread::Route(std::unique_ptr<CMessage> pMessage) {
  if (!pMessage) return;
  // Copied, because the message is moved away in the same call that uses the address.
  const CModuleAddress to = pMessage->m_To;
  if (to.nModuleId != 0) {
    Deliver(to.nComputerId ? to.nComputerId : m_Own.nComputerId, to.nProcessId, std::move(pMessage));
    return;
  }
  if (to.nProcessId == 0 || to.nProcessId == m_Own.nProcessId) {
    DispatchKernelMessage(std::move(pMessage));
    return;
  }
  Deliver(to.nComputerId, to.nProcessId, std::move(pMessage));
}

// A message for a computer that is not in the table is dropped without a report.
void CKernelThread::Deliver(int64_t nComputerId, uint32_t nProcessId, std::unique_ptr<CMessage> pMessage) {
  if (CComputer* pComputer = m_Computers.Lookup(nComputerId))
    pComputer->DeliverMessage(nProcessId, std::move(pMessage));
}

// An id without a handler is dropped silently. The handler runs from its place in the table, so it
// must not replace or remove its own entry while it runs.
void CKernelThread::DispatchKernelMessage(std::unique_ptr<CMessage> pMessage) {
  auto it = m_Handlers.find(pMessage->m_nId);
  if (it != m_Handlers.end()) it->second(std::move(pMessage));
}

// Applies until a filter has been set: log items addressed to the kernel still reach the log and
// the rest is dropped.
void CKernelThread::DefaultShutdownFilter(std::unique_ptr<CMessage> pMessage) {
  if (pMessage->m_To.nModuleId == 0 && pMessage->m_nId == MSG_LOG_ITEM) ForwardToLogging(std::move(pMessage));
}

// Only posts to the kernel's own queue, so it can be called from other threads. The item then
// reaches ForwardToLogging through the handler table, or through the filter in shutdown mode.
void CKernelThread::Log(const std::string& strLabel, const std::string& strText, uint8_t nPriority) {
  CLogItem item(strLabel, strText.substr(0, kMaxThreadLogText), nPriority, 0);
  auto pMessage = std::make_unique<CMessage>(MSG_LOG_ITEM, 0, 0, 0);
  item.Serialize(*pMessage, false);
  Post(std::move(pMessage));
}

// For an id that is already known the existing computer is returned and the given address is not
// used. A new one belongs to the table.
CComputer* CKernelThread::AddComputer(int64_t nComputerId, uint32_t nAddress) {
  if (CComputer* pComputer = m_Computers.Lookup(nComputerId)) return pComputer;
  auto* pComputer = new CComputer(this, m_pObserver, nComputerId, nAddress, m_Own);
  m_Computers.SetAt(nComputerId, pComputer);
  return pComputer;
}

// Each active module gets its own copy, addressed to it and sent in the name of this kernel. The
// copies go straight into the containers and do not pass through Route. The given message stays
// unchanged, so the caller can send it elsewhere as well.
void CKernelThread::SendToLocalModules(const CMessage& message) {
  CProcess* pLocal = m_pLocalComputer->GetLocalProcess();
  for (const auto& [nModuleId, pContainer] : pLocal->GetModules()) {
    if (!pContainer->IsActive()) continue;
    auto pCopy = std::make_unique<CMessage>(message.m_nId, nModuleId, m_Own.nProcessId, m_Own.nComputerId);
    pCopy->CopyPayload(message);
    pCopy->SetSource(CModuleAddress(0, m_Own.nProcessId, m_Own.nComputerId));
    pContainer->Post(std::move(pCopy));
  }
}

void CKernelThread::SendToPeerKernels(const CMessage& message) {
  // The own computer is in the table too, so the walk includes it.
  for (const auto& [nComputerId, pComputer] : m_Computers) pComputer->ForwardToPeerProcesses(message);
}

void CKernelThread::PostToObserver(std::unique_ptr<CMessage> pMessage) {
  // Without a host queue the notice is simply deleted.
  if (m_pObserver && pMessage) m_pObserver->Post(std::move(pMessage));
}

// One payload serves both audiences; only the id changes between the two sends. The receiving
// kernel reads it in OnRemoteModuleInfo, field by field in this order, so both ends must change
// together.
void CKernelThread::AnnounceModule(int64_t nComputerId, uint32_t nAddress, uint32_t nProcessId, CNGSModule& module) {
  CMessage added(MSG_MODULE_ADDED, 0, 0, 0);
  added.WriteInt64(nComputerId);
  added.WriteUInt(nAddress);
  added.WriteUInt(nProcessId);
  module.Serialize(added, false);
  SendToLocalModules(added);
  added.m_nId = MSG_MODULE_ANNOUNCE;
  SendToPeerKernels(added);
}

// The two numbers name one peer process and are looked up together in ForwardToLogging.
void CKernelThread::SetLogTarget(uint32_t nProcessId, int64_t nComputerId) {
  m_nLogTargetProcess = nProcessId;
  m_nLogTargetComputer = nComputerId;
}

void CKernelThread::SetClockSync(ClockSync fnSync) {
  std::lock_guard<std::recursive_mutex> lock(m_treeMutex);
  m_ClockSync = std::move(fnSync);
}

// Without a sync function the result is 0. The host gets its notice in either case.
int32_t CKernelThread::SyncClock(uint32_t nAddress) {
  const int32_t nSeconds = m_ClockSync ? m_ClockSync(nAddress) : 0;
  auto pNotice = std::make_unique<CMessage>(MSG_HOST_CLOCK_SYNCED, 0, 0, 0);
  pNotice->WriteInt(nSeconds);
  PostToObserver(std::move(pNotice));
  return nSeconds;
}

// Only this process's own log messages go to the log target. Those that came from a peer are
// written here, so two kernels that name each other as target do not pass an item back and forth.
void CKernelThread::ForwardToLogging(std::unique_ptr<CMessage> pMessage) {
  if (m_nLogTargetProcess != kNoLogTarget && IsFromThisProcess(*pMessage)) {
    CComputer* pComputer = m_Computers.Lookup(m_nLogTargetComputer);
    CProcess* pProcess = pComputer ? pComputer->GetProcess(m_nLogTargetProcess) : nullptr;
    // A link that is already closing counts as gone.
    if (pProcess && pProcess->GetLink() && !pProcess->GetLink()->IsClosing()) {
      pMessage->m_To = CModuleAddress(0, m_nLogTargetProcess, m_nLogTargetComputer);
      pProcess->Deliver(std::move(pMessage));
      return;
    }
    // The peer that took our log is gone: the log is written here again.
    ClearLogTarget();
  }
  // Reached also after the target was cleared, so the message that found the peer gone is still
  // written. Without a logging queue it is dropped.
  if (m_pLoggingQueue) m_pLoggingQueue->Post(std::move(pMessage));
}

void CKernelThread::OnModuleListRequest(std::unique_ptr<CMessage> pMessage) {
  auto pReply = std::make_unique<CMessage>(MSG_MODULE_LIST, *pMessage);
  pReply->SetSource(CModuleAddress());
  // The count goes first, so the reader knows how many computers follow. The lock held by
  // HandleMessage keeps the table from changing between the count and the entries.
  pReply->WriteUInt(static_cast<uint32_t>(m_Computers.GetCount()));
  for (const auto& [nComputerId, pComputer] : m_Computers) pComputer->Serialize(*pReply, false);
  Post(std::move(pReply));
}

// The host is given only the id of the module, taken from the source address.
void CKernelThread::OnModuleInitialised(std::unique_ptr<CMessage> pMessage) {
  auto pNotice = std::make_unique<CMessage>(MSG_HOST_MODULE_INITIALISED, 0, 0, 0);
  pNotice->WriteUShort(pMessage->m_From.nModuleId);
  PostToObserver(std::move(pNotice));
}

// The starts are posted, not delivered, so no module starts while this loop is walking the table.
// Inactive modules are included.
void CKernelThread::StartAllModules(std::unique_ptr<CMessage>) {
  for (const auto& [nModuleId, pContainer] : m_pLocalComputer->GetLocalProcess()->GetModules()) {
    auto pStart = std::make_unique<CMessage>(MSG_START_MODULE, nModuleId, 0, 0);
    pStart->SetSource(CModuleAddress());
    Post(std::move(pStart));
  }
}

// A nonzero state is answered with MSG_MODULE_INIT, which carries the container's data; any valid
// state is then announced to local modules and peers. The init message only joins the kernel's
// queue, while the announcement goes straight to the containers and so gets ahead of it.
void CKernelThread::OnModuleStateChanged(std::unique_ptr<CMessage> pMessage) {
  // Only the local process's own containers report their state here.
  const CModuleAddress& from = pMessage->m_From;
  // Both numbers must match; a zero source is refused here too.
  if (from.nProcessId != m_Own.nProcessId || from.nComputerId != m_Own.nComputerId) return;
  CModuleContainer* pContainer = m_pLocalComputer->FindModule(0, from.nModuleId);
  const uint32_t nState = pMessage->GetUInt();
  if (!pContainer || pMessage->IsFailed()) return;
  if (nState != 0) {
    auto pInit = std::make_unique<CMessage>(MSG_MODULE_INIT, *pMessage);
    pContainer->Serialize(*pInit, false);
    Post(std::move(pInit));
  }
  AnnounceModule(m_Own.nComputerId, m_Own.nAddress, m_Own.nProcessId, *pContainer);
}

void CKernelThread::PassToLocalProcess(std::unique_ptr<CMessage> pMessage) {
  // Process 0 means the local process to DeliverMessage.
  m_pLocalComputer->DeliverMessage(0, std::move(pMessage));
}

// Reads the whole record before anything is sent, so a damaged message reaches neither the modules
// nor the host. The host's notice is written anew from the values read.
void CKernelThread::OnKernelInfo(std::unique_ptr<CMessage> pMessage) {
  CKernelInfo info;
  info.Serialize(*pMessage, true);
  if (pMessage->IsFailed()) return;
  SendToLocalModules(*pMessage);
  auto pNotice = std::make_unique<CMessage>(MSG_HOST_SERVER_INFO, 0, 0, 0);
  info.Serialize(*pNotice, false);
  PostToObserver(std::move(pNotice));
}

void CKernelThread::OnRemoteLogItem(std::unique_ptr<CMessage> pMessage) {
  // Changed before the send, because the copies take over the message's id. The local modules thus
  // see an ordinary log item.
  pMessage->m_nId = MSG_LOG_ITEM;
  SendToLocalModules(*pMessage);
}

void CKernelThread::OnForward(std::unique_ptr<CMessage> pMessage) {
  // The inner id names the message to pass on; only the two log messages may be made this
  // way, never a kernel or container command.
  const uint16_t nId = static_cast<uint16_t>(pMessage->m_nInnerId & 0xFFFF);
  // Each forwarding id accepts one inner id, and other pairs are dropped. An item sent to the
  // peers arrives there as MSG_LOG_ITEM_REMOTE, and OnRemoteLogItem turns it into MSG_LOG_ITEM for
  // that kernel's modules.
  if (pMessage->m_nId == MSG_LOG_FORWARD_LOCAL && nId == MSG_LOG_ITEM) {
    pMessage->m_nId = nId;
    SendToLocalModules(*pMessage);
  } else if (pMessage->m_nId == MSG_LOG_FORWARD_REMOTE && nId == MSG_LOG_ITEM_REMOTE) {
    pMessage->m_nId = nId;
    SendToPeerKernels(*pMessage);
  }
}

// A language that cannot be selected here is neither sent to the peers nor reported to the host.
// Only the console sends it on, so peers do not echo it to one another.
void CKernelThread::OnSetLanguage(std::unique_ptr<CMessage> pMessage) {
  const int32_t nLanguageId = pMessage->GetInt();
  if (pMessage->IsFailed() || !CLanguages::GetInstance().SelectLanguage(nLanguageId)) return;
  if (m_Own.nRole == kRoleConsole) SendToPeerKernels(*pMessage);
  auto pNotice = std::make_unique<CMessage>(MSG_HOST_LANGUAGE_CHANGED, 0, 0, 0);
  pNotice->WriteInt(nLanguageId);
  PostToObserver(std::move(pNotice));
}

// The value is kept as the parameter "root", from which CKernelStartStop writes it into the
// configuration at the end. As with the language, only the console sends it on.
void CKernelThread::OnSetRemote(std::unique_ptr<CMessage> pMessage) {
  std::string strRoot;
  pMessage->ReadString(strRoot);
  if (pMessage->IsFailed()) return;
  if (m_Own.nRole == kRoleConsole) SendToPeerKernels(*pMessage);
  m_Parameters.Set("root", strRoot);
}

// Acts only in the console role. The number is handed on unchanged as the forced flag that
// OnShutdownRequest reads: 0 asks the modules first, another value stops them at once.
void CKernelThread::OnRemoteShutdown(std::unique_ptr<CMessage> pMessage) {
  const uint32_t nValue = pMessage->GetUInt();
  if (pMessage->IsFailed() || m_Own.nRole != kRoleConsole) return;
  CMessage request(MSG_SHUTDOWN_REQUEST, 0, 0, 0);
  request.WriteUInt(nValue);
  SendToPeerKernels(request);
}

// Builds the report as one text with CR LF line ends. Without a package the rows that depend on it
// stay blank and the port is shown as 0.
std::string CKernelThread::GetSystemInfoText(bool bWithLinkState) const {
  const CPackage* pPackage = CPackage::GetInstance();
  const std::string strRule(71, '-');
  char szLine[512];
  // Empty from the start, so an address that is not filled in below prints as nothing.
  char szAddress[32] = "", szNetmask[32] = "", szBroadcast[32] = "", szMac[32] = "";
  FormatIPAddress(szAddress, sizeof szAddress, m_Own.nAddress);
  // Unsigned, so the shift fills with zeros. The id 0x0000AABBCCDDEEFF splits into the low part
  // 0xCCDDEEFF and the high part 0x0000AABB.
  const uint64_t nComputerId = static_cast<uint64_t>(m_Own.nComputerId);
  FormatMACAddress(szMac, sizeof szMac, static_cast<uint32_t>(nComputerId), static_cast<uint32_t>(nComputerId >> 32),
                   true);
  if (pPackage) {
    FormatIPAddress(szNetmask, sizeof szNetmask, pPackage->GetNetmask());
    FormatIPAddress(szBroadcast, sizeof szBroadcast, pPackage->GetBroadcast());
  }
  const std::string strMessageVersion = FormatVersion(kMessageVersionWord);

  std::string text = strRule + "\r\n";
  // A line longer than the buffer is cut, not overrun. Host name and paths, whose length is open,
  // are appended to the string directly.
  std::snprintf(szLine, sizeof szLine, "System Information: '%s %s %s'-kernel (v%s)\r\n",
                pPackage ? pPackage->GetProductName() : "", strMessageVersion.c_str(),
                pPackage ? pPackage->GetVersionText() : "", strMessageVersion.c_str());
  text += szLine;
  text += strRule + "\r\n";
  std::snprintf(szLine, sizeof szLine, "Codename           : %s\r\n", pPackage ? pPackage->GetCodename() : "");
  text += szLine;
  text += "Hostname           : " + (pPackage ? pPackage->GetHostName() : std::string()) + "\r\n";
  std::snprintf(szLine, sizeof szLine, "Process ID         : %X\r\n", m_Own.nProcessId);
  text += szLine;
  text += std::string("IP-address         : ") + szAddress + "\r\n";
  text += std::string("Netmask            : ") + szNetmask + "\r\n";
  text += std::string("Broadcast          : ") + szBroadcast + "\r\n";
  text += std::string("MAC address        : ") + szMac + "\r\n";
  text += "OS-type            : Linux\r\n";
  text += "Application path   : " + (pPackage ? pPackage->GetPath(kFolderProgram) : std::string()) + "\r\n";
  text += "All-user-data path : " + m_Own.strDataFolder + "\r\n";
  text += "Kernel version     : " + (pPackage ? FormatVersion(pPackage->GetPlatformVersion()) : std::string()) + "\r\n";
  std::snprintf(szLine, sizeof szLine, "TCP/IP port        : %d\r\n",
                pPackage ? static_cast<int>(pPackage->GetConnectionPort(m_Own.nRole, 255)) : 0);
  text += szLine;
  if (bWithLinkState) {
    // One link of either kind is enough for "Yes".
    const bool bConnected = GetLocalLinkCount() > 0 || GetRemoteLinkCount() > 0;
    text += std::string("Connected          : ") + (bConnected ? "Yes" : "No") + "\r\n";
  }
  text += strRule + "\r\n";
  return text;
}

// With the text "Ready" and indenting, the result is "   Ready", a line end and "   Kernel@host:>
// ". An empty text leaves just the line end before the prompt. No line end follows the prompt, so
// input continues on its line.
std::string CKernelThread::GetPromptText(const std::string& strText, bool bIndent) const {
  const std::string strIndent = bIndent ? "   " : "";
  std::string text;
  if (!strText.empty()) text = strIndent + strText;
  text += "\r\n";
  const CPackage* pPackage = CPackage::GetInstance();
  text += strIndent + "Kernel@" + (pPackage ? pPackage->GetHostName() : std::string()) + ":> ";
  return text;
}
