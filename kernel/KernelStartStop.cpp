/*
 * Builds the kernel with its configuration, clock and services, and later takes the modules down
 * in order. The constructor enters this class's methods as handlers, shutdown filter and service
 * hooks, so that nearly all later work runs on the kernel thread. A shutdown passes through
 * OnShutdownRequest, OnShutdownAccepted and StopModules, and then HandleShutdownMessage, which
 * counts the stopped modules and posts the quit to the host. One CShutdownWatch bounds first the
 * wait for consent and then each round of stops. Its thread shares only the list of awaited
 * answers, under m_answersMutex, and otherwise posts to the kernel.
 */
#include "kernel/KernelStartStop.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "foundation/DebugPrint.h"
#include "foundation/Languages.h"
#include "kernel/DiscoveryAndTime.h"
#include "kernel/HotKeys.h"
#include "kernel/KernelLinks.h"
#include "kernel/KernelObserver.h"
#include "kernel/KernelServices.h"
#include "kernel/KernelThread.h"
#include "kernel/LogItem.h"
#include "kernel/LoggingThread.h"
#include "kernel/MessageIds.h"
#include "kernel/ModuleContainer.h"
#include "kernel/Package.h"
#include "kernel/TimerService.h"
#include "platform/Clock.h"

namespace {

using std::placeholders::_1;

constexpr uint8_t kPriorityShutdown = 10;
constexpr uint8_t kStartPriorityError = 50;
// Longest text put into a log item; the line on standard error is not cut.
constexpr size_t kMaxStartLogText = 127;

// Removes the first entry equal to the id; false when there is none.
bool RemoveFirst(std::vector<uint16_t>& ids, uint16_t nId) {
  // One occurrence goes per call, and an id that is not listed leaves the list as it was. Late or
  // repeated answers therefore do no harm.
  auto it = std::find(ids.begin(), ids.end(), nId);
  if (it == ids.end()) return false;
  ids.erase(it);
  return true;
}

// Four digits at least, so module 4 gives "0x0004". A 16-bit id fills at most seven of the eight
// bytes, with the end mark.
std::string ModuleIdText(uint16_t nModuleId) {
  char sz[8];
  std::snprintf(sz, sizeof sz, "0x%04X", nModuleId);
  return sz;
}

// Whole seconds are shown as seconds: 30000 gives "30 s", while 1500 gives "1500 ms".
std::string DurationText(int64_t nMillis) {
  return nMillis % 1000 == 0 ? std::to_string(nMillis / 1000) + " s" : std::to_string(nMillis) + " ms";
}

}  // namespace

// The old thread has been joined before the flag is cleared, so no other thread can see the reset
// and the lock is not needed for it. The callback moves into the new thread and must keep to
// objects that live until Cancel.
void CShutdownWatch::Arm(int64_t nMillis, std::function<void()> fnExpired) {
  Cancel();
  m_bCancelled = false;
  m_thread = std::thread([this, nMillis, fn = std::move(fnExpired)]() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate covers a Cancel that comes before the thread begins to wait, as well as
    // spurious wake-ups. True means cancelled, and the callback is skipped.
    if (m_wake.wait_for(lock, std::chrono::milliseconds(platform::ClampWaitMillis(nMillis)),
                        [this] { return m_bCancelled; }))
      return;
    // The callback runs without the lock, so Cancel can set its flag meanwhile and then wait in
    // join for the callback to end.
    lock.unlock();
    fn();
  });
}

// Does nothing when no watch was armed or it has been joined already. It must not be called from
// the callback, since a thread cannot join itself, nor while holding a lock that the callback
// takes.
void CShutdownWatch::Cancel() {
  if (!m_thread.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bCancelled = true;
  }
  m_wake.notify_all();
  m_thread.join();
}

CKernelStartStop::CKernelStartStop(CNGSMessageQueue* pObserver, const CKernelIdentity& own, bool bStart)
    : m_Own(own) {
  // The kernel comes first because the services, the handlers and the links below all refer to it.
  m_pKernel = std::make_unique<CKernelThread>(pObserver, own);
  CKernelThread& kernel = *m_pKernel;

  CPackage* pPackage = CPackage::GetInstance();
  // Without a data folder no file is opened, and m_bConfigOpened stays false so that SaveConfig
  // writes nothing. ReadConfig runs in either case.
  if (!own.strDataFolder.empty()) {
    m_Config.Open(own.strDataFolder, own.nRole);
    m_bConfigOpened = true;
  }
  std::string strRemote;
  m_Config.ReadConfig(own.nRole, CLanguages::GetInstance(), pPackage, strRemote);
  if (own.nRole != kRoleConsole) kernel.GetParameters().Set("root", strRemote);
  std::string strWait;
  if (m_Config.GetValue(kKeyShutdownWait, strWait, std::string())) {
    // A value of "45" gives 45000 ms. Zero and negative numbers leave the default in place, and
    // the product is formed in 64 bits because a large number of seconds would overflow 32.
    const int32_t nSeconds = CKernelConfig::ParseLeadingNumber(strWait);
    if (nSeconds > 0) m_nShutdownWait = int64_t{nSeconds} * 1000;
  }

  // The shared clock shows the wall clock from here on; its shift stays.
  if (pPackage) {
    // Cut to whole milliseconds: 1234567 microseconds become 1234000. The offset is the difference
    // to the local counter, so that counter plus offset gives the wall clock.
    const int64_t nWall = platform::WallMicros() / 1000 * 1000;
    pPackage->SetClockOffset(nWall - CPackage::GetLocalCounter(), pPackage->GetClockShift());
  }

  CKernelServiceSetup setup;
  setup.pKernel = &kernel;
  setup.nProcessId = own.nProcessId;
  setup.nComputerId = own.nComputerId;
  if (!own.strDataFolder.empty()) setup.strLogFolder = own.strDataFolder + "Log/";
  m_pServices = std::make_unique<CKernelServices>(setup);
  AddDiscoveryAndTime(kernel, *m_pServices, m_Config, own, pPackage);

  // SetHandler replaces an entry of the same id, so these come after the defaults that the
  // kernel's constructor entered. They are bound to this object, which must outlive the kernel
  // thread.
  kernel.SetLoggingQueue(m_pServices->GetLogging());
  kernel.SetHandler(MSG_TIMER_SUBSCRIBE, std::bind(&CKernelStartStop::OnTimerSubscribe, this, _1));
  kernel.SetHandler(MSG_HOTKEY_REGISTER, std::bind(&CKernelStartStop::OnHotKeyRegister, this, _1));
  kernel.SetHandler(MSG_SET_APPLIANCE_MODE, std::bind(&CKernelStartStop::OnSetApplianceConnection, this, _1));
  kernel.SetHandler(MSG_MODULE_ANNOUNCE, std::bind(&CKernelStartStop::OnRemoteModuleInfo, this, _1));
  kernel.SetHandler(MSG_STOP_ALL_MODULES, std::bind(&CKernelStartStop::StopAllModules, this, _1));
  kernel.SetHandler(MSG_SHUTDOWN_REQUEST, std::bind(&CKernelStartStop::OnShutdownRequest, this, _1));
  // A module answers a shutdown query with the query's own id, so the handler of that id receives
  // consents.
  kernel.SetHandler(MSG_SHUTDOWN_QUERY, std::bind(&CKernelStartStop::OnShutdownAccepted, this, _1));
  kernel.SetShutdownFilter(std::bind(&CKernelStartStop::HandleShutdownMessage, this, _1));
  // The kernel thread calls these in OnStart and OnStop, with the tree's lock held.
  kernel.SetServiceHooks([this] { StartServices(); }, [this] { StopServices(); });
  // After the handlers above, some of which it guards against peers.
  m_pLinks = std::make_unique<CKernelLinks>(kernel, *m_pServices, m_Config);

  // Last, because the new thread at once uses the services, handlers and hooks set up above.
  if (bStart) Start();
}

CKernelStartStop::~CKernelStartStop() {
  // The thread's stop saves the configuration and stops the services; without a thread that
  // ever ran, the configuration is saved here.
  m_pKernel->Stop();
  // Has no effect when the thread's stop hook has saved already, thanks to m_bConfigSaved.
  SaveConfig();
  // The watch's callbacks use the kernel, so they must have ended before it is deleted. With the
  // kernel thread stopped, nothing can arm the watch again.
  m_Watch.Cancel();
  m_pKernel.reset();
  m_pServices.reset();
}

bool CKernelStartStop::Start() { return m_pKernel->Start(); }

// Runs as the kernel's start hook. On success the host is told that the kernel is ready; on
// failure it is not, and a forced shutdown is requested instead. Services that started before the
// failing one keep running until StopServices.
void CKernelStartStop::StartServices() {
  CKernelThread& kernel = *m_pKernel;
  std::string strFailure;
  const bool bStarted = m_pServices->Start(m_Own.nRole, strFailure);
  if (!m_Config.GetLoadReport().empty()) kernel.Log("configerror", m_Config.GetLoadReport(), kStartPriorityError);
  if (bStarted) {
    std::unique_ptr<CMessage> pReady = CreateHostMessage(MSG_HOST_KERNEL_READY);
    pReady->WriteInt64(m_Own.nComputerId);
    kernel.PostToObserver(std::move(pReady));
    return;
  }
  kernel.Log("serviceserror", strFailure, kPriorityShutdown);
  ShowMessage(CLanguages::GetInstance().Translate("lgLabel_CouldNotStartInternalService") + ": " + strFailure);
  kernel.Log("shutdown", "Shutdown forced", kPriorityShutdown);
  ShowMessage(CLanguages::GetInstance().Translate("lgLabel_ProgramShutdown"));
  kernel.RequestShutdown(1);
}

// The order matters: a failed save posts its log item to the logging service, which must still be
// running to write it.
void CKernelStartStop::StopServices() {
  SaveConfig();
  m_pServices->Stop();
}

void CKernelStartStop::SaveConfig() {
  if (m_bConfigSaved || !m_bConfigOpened) return;
  // Set before the attempt, so a failed save is reported once and not tried again by the
  // destructor.
  m_bConfigSaved = true;
  m_Config.WriteConfig(CLanguages::GetInstance().GetCurrentLanguage(), m_pKernel->GetParameters().GetString("root"));
  std::string strError;
  if (m_Config.Save(strError)) return;
  const std::string strText = "Configuration not saved: " + strError;
  // Straight to the logging service, which writes what it holds before it stops; the kernel's
  // own queue may already be past its last message.
  CLogItem item("configerror", strText.substr(0, kMaxStartLogText), kStartPriorityError, 0);
  auto pItem = std::make_unique<CMessage>(MSG_LOG_ITEM, CModuleAddress(0, 0, 0));
  item.Serialize(*pItem, false);
  m_pServices->GetLogging()->Post(std::move(pItem));
  ShowMessage(strText);
}

// The line is put together first and written with one call, then flushed, so it appears even when
// the program ends soon after. Without a package the name is "Server".
void CKernelStartStop::ShowMessage(const std::string& strText) const {
  const CPackage* pPackage = CPackage::GetInstance();
  const std::string strLine = std::string(pPackage ? pPackage->GetProductName() : "Server") + ": " + strText + "\n";
  std::fputs(strLine.c_str(), stderr);
  std::fflush(stderr);
}

// Both numbers must match exactly. A source of process 0 and computer 0 does not count here,
// unlike in CKernelThread::IsFromThisProcess.
bool CKernelStartStop::IsFromLocalProcess(const CMessage& message) const {
  return message.m_From.nProcessId == m_Own.nProcessId && message.m_From.nComputerId == m_Own.nComputerId;
}

// FindModule takes the tree's lock, so this is for the kernel thread. The watch's thread uses
// m_AnswerNames instead.
std::string CKernelStartStop::ModuleText(uint16_t nModuleId) const {
  CModuleContainer* pContainer = m_pKernel->FindModule(nModuleId);
  return pContainer ? pContainer->GetName() : std::string("Unknown");
}

// Called from the kernel thread and from the watch's thread, which works because Log only posts an
// item. A long list of modules is cut in the log but passed whole to DebugPrint.
void CKernelStartStop::ReportShutdownWait(const std::string& strText) {
  m_pKernel->Log("shutdownwait", strText, kPriorityShutdown);
  DebugPrint("     ! %s\r\n", strText.c_str());
}

void CKernelStartStop::ReportMissingConsent() {
  // On the watch's thread: the kernel thread may hold the tree's lock while it cancels the
  // watch, so the names come from the list taken when the queries went out.
  std::string strModules;
  {
    std::lock_guard<std::mutex> lock(m_answersMutex);
    for (uint16_t nId : m_PendingAnswers) {
      // With module 5 named "A" and module 7 named "B" the text becomes "0x0005 (A), 0x0007 (B)".
      if (!strModules.empty()) strModules += ", ";
      auto it = m_AnswerNames.find(nId);
      strModules += ModuleIdText(nId) + " (" + (it == m_AnswerNames.end() ? "Unknown" : it->second) + ")";
    }
  }
  // The last answer may have come in just as the time ran out; then there is nobody to name.
  if (strModules.empty()) return;
  ReportShutdownWait("No consent to shut down after " + DurationText(m_nShutdownWait) + " from " + strModules +
                     "; waiting for it or a forced shutdown");
}

void CKernelStartStop::OnTimerSubscribe(std::unique_ptr<CMessage> pMessage) {
  m_pServices->GetTimer()->Post(std::move(pMessage));
}

void CKernelStartStop::OnHotKeyRegister(std::unique_ptr<CMessage> pMessage) {
  // The hooks get a reference only, and the message is deleted when this handler returns.
  m_pServices->GetHooks()->OnHotKeyMessage(*pMessage);
}

void CKernelStartStop::OnSetApplianceConnection(std::unique_ptr<CMessage> pMessage) {
  const uint32_t bEnabled = pMessage->GetUInt();
  if (pMessage->IsFailed()) return;
  // Only the console passes the setting on. A kernel in another role just applies it, so the
  // message does not circulate between peers.
  if (m_Own.nRole == kRoleConsole) m_pKernel->SendToPeerKernels(*pMessage);
  m_Config.SetApplianceMode(bEnabled != 0);
}

// The fields are read in the order in which CKernelThread::AnnounceModule writes them, and a
// change there must be made here too. All are read before the failure check, so a short message
// alters no record.
void CKernelStartStop::OnRemoteModuleInfo(std::unique_ptr<CMessage> pMessage) {
  CMessage& message = *pMessage;
  const int64_t nComputerId = message.GetInt64();
  const uint32_t nAddress = message.GetUInt();
  const uint32_t nProcessId = message.GetUInt();
  const uint16_t nModuleId = message.GetUShort();
  const std::string strName = message.GetString();
  const uint32_t nFlags = message.GetUInt();
  const uint32_t bActive = message.GetUInt();
  if (message.IsFailed()) return;
  // A peer describes its own modules, never this process's (nor "any" or "local" process).
  if (nProcessId == 0 || nProcessId == 0xFFFFFFFF) return;
  if (nComputerId == m_Own.nComputerId && nProcessId == m_Own.nProcessId) return;
  CComputer* pComputer = m_pKernel->FindComputer(nComputerId);
  if (!pComputer) return;
  // A repeated announcement updates the existing record, and only a new module gets one. A
  // computer not yet in the tree is not created here; its announcement is dropped.
  CModuleContainer* pModule = pComputer->FindModule(nProcessId, nModuleId);
  if (!pModule) pModule = pComputer->AddModuleRecord(nProcessId, nModuleId);
  if (!pModule) return;
  pModule->SetName(strName);
  pModule->SetFlags(nFlags);
  pModule->SetActive(bActive != 0);
  // Told to the local modules only; peers hear it from the module's own kernel.
  CMessage added(MSG_MODULE_ADDED, 0, 0, 0);
  added.WriteInt64(nComputerId).WriteUInt(nAddress).WriteUInt(nProcessId);
  pModule->Serialize(added, false);
  m_pKernel->SendToLocalModules(added);
}

// Posts a stop to each local module, active or not. The kernel does not enter shutdown mode, so it
// goes on running afterwards.
void CKernelStartStop::StopAllModules(std::unique_ptr<CMessage>) {
  CModulePosition position;
  for (CModuleContainer* p = m_pKernel->GetFirstModule(position); p; p = m_pKernel->GetNextModule(position)) {
    auto pStop = std::make_unique<CMessage>(MSG_STOP_MODULE, CModuleAddress(p->GetModuleId(), 0, 0));
    pStop->SetSource(CModuleAddress(0, 0, 0));
    m_pKernel->Post(std::move(pStop));
  }
}

// Each request starts afresh: it drops the answers still awaited and, unless forced, asks all
// active modules again. Once the kernel is in shutdown mode the filter gets the messages and
// requests no longer reach this handler.
void CKernelStartStop::OnShutdownRequest(std::unique_ptr<CMessage> pMessage) {
  CKernelThread& kernel = *m_pKernel;
  const uint32_t bForced = pMessage->GetUInt();
  if (pMessage->IsFailed()) return;
  const CModuleAddress& from = pMessage->m_From;
  if (from.nProcessId != 0 && !IsFromLocalProcess(*pMessage)) {
    kernel.Log("shutdown",
               "Shutdown requested by process " + std::to_string(from.nProcessId) + " of computer " +
                   std::to_string(from.nComputerId),
               kPriorityShutdown);
  }
  // Ends the earlier wait before its list is changed. The lock must not be held here, because
  // Cancel waits for a callback that may need it.
  m_Watch.Cancel();
  if (bForced) {
    // Filled only when an asking shutdown came before this forced one; it then names those that
    // had not consented.
    for (uint16_t nId : m_PendingAnswers) {
      ReportShutdownWait("Module " + ModuleIdText(nId) + " (" + ModuleText(nId) +
                         ") did not answer the shutdown query; it is stopped all the same");
    }
  }
  {
    std::lock_guard<std::mutex> lock(m_answersMutex);
    m_PendingAnswers.clear();
    m_AnswerNames.clear();
  }
  m_bAwaitingAnswers = false;

  if (!bForced) {
    CModulePosition position;
    for (CModuleContainer* p = kernel.GetFirstModule(position); p; p = kernel.GetNextModule(position)) {
      if (!p->IsActive()) continue;
      {
        std::lock_guard<std::mutex> lock(m_answersMutex);
        m_PendingAnswers.push_back(p->GetModuleId());
        // The name is kept with the id because the watch's thread cannot look it up in the tree.
        m_AnswerNames[p->GetModuleId()] = p->GetName();
      }
      auto pQuery = std::make_unique<CMessage>(MSG_SHUTDOWN_QUERY, CModuleAddress(p->GetModuleId(), 0, 0));
      pQuery->SetSource(CModuleAddress(0, 0, 0));
      pQuery->SetFlags(0, 0, 0, kMessageVersionWord);
      DebugPrint("     + Request for shutdown: 0x%04X (%s)\r\n", p->GetModuleId(), p->GetName().c_str());
      kernel.GetLocalComputer()->DeliverMessage(0, std::move(pQuery));
    }
  }
  // Empty after a forced request or when no module is active. The null message tells
  // OnShutdownAccepted that no answer has to be checked.
  if (m_PendingAnswers.empty()) {
    OnShutdownAccepted(nullptr);
  } else {
    m_bAwaitingAnswers = true;
    // A module that does not consent refuses on purpose (timing runs, say): the shutdown
    // waits for it, or for a forced request. After the wait the log says once who holds it.
    m_Watch.Arm(m_nShutdownWait, [this] { ReportMissingConsent(); });
  }
  kernel.RequestStopListening();
}

// Called with an answer, or with null to go on at once. With modules 1 and 4 awaited, the answer
// of 4 leaves 1 and returns; the answer of 1 empties the list and the stopping begins.
void CKernelStartStop::OnShutdownAccepted(std::unique_ptr<CMessage> pMessage) {
  CKernelThread& kernel = *m_pKernel;
  if (kernel.IsShutdownMode()) return;
  if (pMessage) {
    // Only an answer to a query that is out counts: a stray one must not stop the program.
    if (!m_bAwaitingAnswers || !IsFromLocalProcess(*pMessage)) return;
    std::lock_guard<std::mutex> lock(m_answersMutex);
    // An id that is not awaited removes nothing, so the list stays filled and the shutdown goes on
    // waiting.
    RemoveFirst(m_PendingAnswers, pMessage->m_From.nModuleId);
    if (!m_PendingAnswers.empty()) return;
  }
  // The lock above has been released by now; holding it could block the watch's report while
  // Cancel waits for that report.
  m_Watch.Cancel();
  m_bAwaitingAnswers = false;

  // From the next message on, HandleMessage hands everything to HandleShutdownMessage.
  kernel.SetShutdownMode(true);
  DebugPrint("   - Stopping modules:\r\n");
  // Everything the other modules hand the Data Manager before they stop still reaches it: it
  // stops once they all have, behind what they sent in its queue.
  std::vector<uint16_t> first;
  CModulePosition position;
  for (CModuleContainer* p = kernel.GetFirstModule(position); p; p = kernel.GetNextModule(position)) {
    if (!p->IsActive()) continue;
    if (p->GetModuleId() == kLastToStop)
      m_LaterStops.push_back(p->GetModuleId());
    else
      first.push_back(p->GetModuleId());
  }
  // With modules 1, 2 and 4 active, the first round is 1 and 2 and the later one is 4. With only 4
  // active, it goes into the first round.
  if (first.empty()) first.swap(m_LaterStops);
  StopModules(first);
  // Null only runs the closing check, which posts the quit at once when no module had to be
  // stopped.
  HandleShutdownMessage(nullptr);
}

// Ids without a container are skipped, so the pending list may stay empty. The caller must then go
// on by itself, as no state message will come.
void CKernelStartStop::StopModules(const std::vector<uint16_t>& ids) {
  CKernelThread& kernel = *m_pKernel;
  for (uint16_t nId : ids) {
    CModuleContainer* p = kernel.FindModule(nId);
    if (!p) continue;
    m_PendingStops.push_back(nId);
    auto pStop = std::make_unique<CMessage>(MSG_STOP_MODULE, CModuleAddress(nId, 0, 0));
    pStop->SetSource(CModuleAddress(0, 0, 0));
    DebugPrint("     + Request for stop: 0x%04X (%s)\r\n", nId, p->GetName().c_str());
    kernel.GetLocalComputer()->DeliverMessage(0, std::move(pStop));
  }
  if (m_PendingStops.empty()) return;
  // The wake-up is a notice to the kernel, which the shutdown filter recognises by its tag.
  const uint32_t nTag = ++m_nStopWaitTag;
  // Each round has its own tag. A wake-up of round 1 that is still queued when round 2 begins
  // carries 1 while 2 is expected, and does not cut the second wait short. The callback only
  // posts, leaving the pending list to the kernel thread.
  m_Watch.Arm(m_nShutdownWait, [&kernel, nTag] {
    auto pWake = std::make_unique<CMessage>(MSG_NOTIFY_KERNEL, CModuleAddress(0, 0, 0));
    pWake->SetSource(CModuleAddress(0, 0, 0));
    pWake->WriteUInt(nTag);
    kernel.Post(std::move(pWake));
  });
}

// The source needs its full address, while a zero process or computer in the target stands for the
// own one. Messages from or to the kernel itself, module 0, are excluded.
bool CKernelStartStop::IsBetweenLocalModules(const CMessage& message) const {
  const CModuleAddress& to = message.m_To;
  return message.m_From.nModuleId != 0 && IsFromLocalProcess(message) && to.nModuleId != 0 &&
         (to.nProcessId == 0 || to.nProcessId == m_Own.nProcessId) &&
         (to.nComputerId == 0 || to.nComputerId == m_Own.nComputerId);
}

// Runs for each message in shutdown mode and once with null. It first deals with the message and
// then checks whether the current round is finished.
void CKernelStartStop::HandleShutdownMessage(std::unique_ptr<CMessage> pMessage) {
  CKernelThread& kernel = *m_pKernel;
  if (pMessage && IsBetweenLocalModules(*pMessage)) {
    // A module that has not stopped yet takes what another sent before it stopped; a stopped
    // container drops it.
    kernel.GetLocalComputer()->DeliverMessage(0, std::move(pMessage));
    return;
  }
  if (pMessage && pMessage->m_To.nModuleId == 0) {
    if (pMessage->m_nId == MSG_LOG_ITEM) {
      kernel.ForwardToLogging(std::move(pMessage));
    } else if (pMessage->m_nId == MSG_MODULE_STATE && IsFromLocalProcess(*pMessage)) {
      // Only the own containers count: a peer's module of the same id has not stopped ours.
      const uint16_t nModuleId = pMessage->m_From.nModuleId;
      // A module that reports after its wait was given up is no longer listed, and nothing
      // changes.
      RemoveFirst(m_PendingStops, nModuleId);
      DebugPrint("     + Module stopped : 0x%04X\r\n", nModuleId);
    } else if (pMessage->m_nId == MSG_NOTIFY_KERNEL && pMessage->m_From == CModuleAddress(0, 0, 0) &&
               pMessage->GetUInt() == m_nStopWaitTag && !pMessage->IsFailed() && !m_bQuitPosted) {
      for (uint16_t nId : m_PendingStops) {
        ReportShutdownWait("Module " + ModuleIdText(nId) + " (" + ModuleText(nId) + ") did not stop within " +
                           DurationText(m_nShutdownWait) + "; shutting down without it");
      }
      // Giving up on these lets the check below go on to the next round or to the quit.
      m_PendingStops.clear();
    }
  }
  if (m_bQuitPosted || !m_PendingStops.empty()) return;
  if (!m_LaterStops.empty()) {
    std::vector<uint16_t> later;
    // Emptied before the stops go out, so the later round is sent only once.
    later.swap(m_LaterStops);
    StopModules(later);
    // Still empty when the module has no container any more; the quit then follows directly.
    if (!m_PendingStops.empty()) return;
  }
  // Messages keep arriving after this point, and the flag keeps the quit from being posted again.
  m_bQuitPosted = true;
  m_Watch.Cancel();
  DebugPrint("   - All modules have stopped, shutting down.\r\n");
  kernel.PostToObserver(CreateHostMessage(MSG_HOST_QUIT));
}
