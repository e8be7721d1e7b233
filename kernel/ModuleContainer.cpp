/*
 * Runs one module inside the kernel: queues what is sent to it, creates and destroys the module on
 * request, and keeps its settings. With descriptor flags of 0 the container drains its queue on
 * its own thread; otherwise it asks the host queue to pump it. HandleOne splits the traffic:
 * messages from the own kernel drive the container's life, the rest go to the module, whose
 * answers return through the kernel queue. A start request makes the container active, and a later
 * init message creates the module; what arrives between the two is held and replayed. Blocking
 * requests meet their answers in TakeReply, on the posting thread, under m_waitMutex.
 */
#include "kernel/ModuleContainer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>
#include <vector>

#include "foundation/DebugPrint.h"
#include "kernel/BaseModule.h"
#include "kernel/CrashReport.h"
#include "kernel/KernelInfo.h"
#include "kernel/LogItem.h"
#include "kernel/MessageIds.h"
#include "platform/Clock.h"
#include "platform/CrashHandler.h"

namespace {

// Parked in m_Awaited between waits, so that the address of a finished wait does not linger there.
const CModuleAddress kNothingAwaited(0xFFFF, 0, 0x7FFFFFFFFFFFFFFF);

// Module, process and computer are all 0 here, which IsOwnKernel reads as the local kernel.
std::unique_ptr<CMessage> NewKernelMessage(uint16_t nId) { return std::make_unique<CMessage>(nId, 0, 0, 0); }

// Holds one record of a module list until the whole list has been read without failure.
struct SAnnouncedModule {
  uint16_t nModuleId;
  uint32_t nProcessId;
  int64_t nComputerId;
  uint32_t nActive;
};

// Reads one module record (after its id) without keeping it; false when the stream failed.
bool ReadModuleRecord(CZBBuffer& buffer, uint32_t& nActive) {
  // Name and flags are read just to move the stream on to the active field and past it.
  std::string strName;
  uint32_t nFlags = 0;
  buffer.ReadString(strName).ReadUInt(nFlags).ReadUInt(nActive);
  return !buffer.IsFailed();
}

}  // namespace

CModuleContainer::CModuleContainer(uint16_t nModuleId, uint32_t nProcessId, int64_t nComputerId,
                                   CNGSMessageQueue* pKernel, CNGSMessageQueue* pHost)
    : CNGSModule(nModuleId, nProcessId, nComputerId),
      m_pKernel(pKernel),
      m_pHost(pHost),
      m_pSettings(std::make_unique<CNGSSettings>()),
      m_Awaited(kNothingAwaited) {}

CModuleContainer::~CModuleContainer() {
  // A module blocked in SendAndWait is woken first; otherwise stopping the thread could have to
  // wait out a whole reply timeout.
  CancelWait();
  // The thread goes first: it deletes a module that still runs, and nothing touches the
  // settings any more while they are written.
  Stop();
  SaveSettings();
}

// The id, the name and the factory must be in place before Start, because the new thread uses them
// as soon as messages arrive. A container with non-zero flags gets no thread and depends on the
// host's pump.
void CModuleContainer::SetDescriptor(const CModuleDescriptor& descriptor) {
  m_nModuleId = descriptor.nModuleId;
  SetName(descriptor.GetName());
  SetFlags(descriptor.nFlags);
  m_Factory = descriptor.pfnFactory;
  if (descriptor.nFlags == 0) Start();
}

// An empty data folder gives an empty path, which turns saving off. No separator is added after
// the folder, so it has to bring its own. Module id 0x2A gives "Config/Module002A.xml" below it.
std::string CModuleContainer::GetSettingsPath() const {
  if (m_strDataFolder.empty()) return std::string();
  char szName[16];
  std::snprintf(szName, sizeof szName, "Module%04X", static_cast<unsigned>(m_nModuleId));
  return m_strDataFolder + "Config/" + szName + ".xml";
}

// Runs on the thread of whoever posts. After the tick filter a message takes one of two ways: into
// the queue plus a pump request to the host, or, for a container with its own thread, through
// TakeReply and then into the queue.
void CModuleContainer::Post(std::unique_ptr<CMessage> pMessage) {
  if (!pMessage) return;
  // A module that falls behind keeps at most one tick in its queue per kTimerBacklog posted.
  // Only the own kernel's ticks count: only they are handled, and only handling resets it.
  if (pMessage->m_nId == MSG_TIMER_TICK && IsOwnKernel(pMessage->m_From)) {
    // The first tick after a handled one brings the count to 1 and passes. Counts from 2 to
    // kTimerBacklog are dropped; the one after that is logged, passes, and sets the count back to
    // 1.
    const int32_t nCount = ++m_nTimerCounter;
    if (nCount >= 2 && nCount <= kTimerBacklog) return;
    if (nCount > kTimerBacklog) {
      SendLog("timerenable", "Lot of timer messages were skipped. Re-enabling timer.");
      m_nTimerCounter.store(1);
    }
  }
  if (GetFlags() != 0 && m_pHost) {
    // Queued before the host is told, so that the pump finds the message there.
    CNGSMessageQueue::Post(std::move(pMessage));
    auto pPump = NewKernelMessage(MSG_HOST_PUMP_MODULE);
    pPump->WriteUShort(m_nModuleId);
    m_pHost->Post(std::move(pPump));
    return;
  }
  // Without a running thread nothing would drain the queue, so the message is dropped here.
  if (!IsRunning()) return;
  // An answer must be caught before it is queued: the thread that would drain the queue is the one
  // blocked in SendAndWait.
  if (TakeReply(pMessage)) return;
  CNGSMessageThread::Post(std::move(pMessage));
}

// True means the message was consumed here and pMessage is empty; false leaves it with the caller,
// to be queued as usual.
bool CModuleContainer::TakeReply(std::unique_ptr<CMessage>& pMessage) {
  if (!pMessage->m_bWantsReply && !pMessage->m_bNoAnswer) return false;
  std::lock_guard<std::mutex> lock(m_waitMutex);
  // Requests and their answers both carry the wants-reply flag. What marks an answer is the reply
  // address naming this container.
  const bool bReplyShape = pMessage->m_bWantsReply && pMessage->m_ReplyTo == GetAddress();
  // A partner answers in the order it was asked: the first such answer after a wait was given
  // up belongs to that wait, even when a newer request with the same inner id waits now.
  if (bReplyShape && TakeAbandoned(pMessage->m_From, pMessage->m_nInnerId)) {
    if (pMessage->m_bNoAnswer) {
      pMessage.reset();
      return true;
    }
    // Late: an ordinary message for the module, never answered back.
    pMessage->m_bWantsReply = 0;
    return false;
  }
  // Sender and inner id must both match, and just the first match counts: once m_bAnswered is set,
  // a second answer goes on as an ordinary message.
  const bool bAwaited = m_bWaiting && !m_bAnswered && bReplyShape && pMessage->m_From == m_Awaited &&
                        pMessage->m_nInnerId == m_nAwaitedInnerId;
  if (!bAwaited) {
    // A "no answer" for a wait that has ended carries nothing for the module; answering it
    // would send another one back.
    if (pMessage->m_bNoAnswer) {
      pMessage.reset();
      return true;
    }
    return false;
  }
  // With "no answer" m_pReply stays empty, so SendAndWait returns null at once instead of running
  // into its timeout.
  if (pMessage->m_bNoAnswer) {
    pMessage.reset();
  } else {
    pMessage->Rewind();
    m_pReply = std::move(pMessage);
  }
  m_bAnswered = true;
  m_waitDone.notify_all();
  return true;
}

// The caller must hold m_waitMutex. Expired entries go first, then at most one match is removed,
// the oldest. Two given-up waits with the same partner and inner id therefore absorb two answers.
bool CModuleContainer::TakeAbandoned(const CModuleAddress& from, int64_t nInnerId) {
  const int64_t nNow = platform::MonotonicMillis();
  m_Abandoned.erase(std::remove_if(m_Abandoned.begin(), m_Abandoned.end(),
                                   [nNow](const SAbandonedWait& w) { return nNow >= w.nUntilMs; }),
                    m_Abandoned.end());
  for (auto it = m_Abandoned.begin(); it != m_Abandoned.end(); ++it) {
    if (it->destination == from && it->nInnerId == nInnerId) {
      m_Abandoned.erase(it);
      return true;
    }
  }
  return false;
}

// SendAndWait checks the flag before it posts as well as while it waits, so a cancel that comes
// just ahead of a request is not lost.
void CModuleContainer::CancelWait() {
  std::lock_guard<std::mutex> lock(m_waitMutex);
  m_bCancelled = true;
  m_waitDone.notify_all();
}

// Blocks the module's thread until an answer, a cancel or the timeout. Null can mean a refused
// call, a cancel, a "no answer" or a timeout; m_bLastWaitTimedOut is set for the timeout alone.
std::unique_ptr<CMessage> CModuleContainer::SendAndWait(std::unique_ptr<CMessage> pRequest) {
  m_bLastWaitTimedOut = false;
  // A container with flags is refused because its Post never calls TakeReply: the wait could not
  // be ended by an answer.
  if (!pRequest || !m_pKernel || GetFlags() != 0) return nullptr;
  pRequest->SetSource(GetAddress());
  pRequest->SetFlags(1, 0, 0, kMessageVersionWord);
  // The answering container stamps its full address; process 0 and computer 0 stand for ours.
  CModuleAddress awaited = pRequest->m_To;
  if (awaited.nProcessId == 0) awaited.nProcessId = m_nProcessId;
  if (awaited.nComputerId == 0) awaited.nComputerId = m_nComputerId;
  // Kept for the timeout log, since the request itself is moved away before then.
  const uint16_t nRequestId = pRequest->m_nId;
  {
    std::lock_guard<std::mutex> lock(m_waitMutex);
    if (m_bCancelled) return nullptr;
    // Set before the request leaves, so that the reply cannot arrive unrecognised.
    m_bWaiting = true;
    m_bAnswered = false;
    m_Awaited = awaited;
    m_nAwaitedInnerId = pRequest->m_nInnerId;
    m_pReply.reset();
  }
  // Posted without holding m_waitMutex, which TakeReply needs in order to accept the answer.
  m_pKernel->Post(std::move(pRequest));

  // A negative setting becomes 0, which checks for an answer once and does not block.
  const int64_t nTimeout = std::clamp<int64_t>(m_nReplyTimeoutMs.load(), 0, kMaxReplyTimeoutMs);
  std::unique_lock<std::mutex> lock(m_waitMutex);
  // The predicate also covers an answer that came between the post and this line, and it ignores
  // spurious wake-ups.
  const bool bDone = m_waitDone.wait_for(lock, std::chrono::milliseconds(nTimeout),
                                         [this] { return m_bAnswered || m_bCancelled; });
  std::unique_ptr<CMessage> pReply = std::move(m_pReply);
  m_bLastWaitTimedOut = !bDone;
  if (!bDone) {
    // Its answer may still come; remembered for as long again as the wait lasted.
    if (m_Abandoned.size() >= kMaxAbandonedWaits) m_Abandoned.erase(m_Abandoned.begin());
    // With a timeout of 5000 ms the entry lives another 5000 ms; with 200 ms it lives 1000 ms, the
    // minimum.
    m_Abandoned.push_back(
        SAbandonedWait{awaited, m_nAwaitedInnerId, platform::MonotonicMillis() + std::max<int64_t>(nTimeout, 1000)});
  }
  m_bWaiting = false;
  m_bAnswered = false;
  m_Awaited = kNothingAwaited;
  // Released before SendLog, so that posting to the kernel does not happen under the wait lock.
  lock.unlock();
  if (!bDone) {
    char szText[128];
    std::snprintf(szText, sizeof szText, "No answer to message 0x%04X from module 0x%04X within %lld ms",
                  static_cast<unsigned>(nRequestId), static_cast<unsigned>(awaited.nModuleId),
                  static_cast<long long>(nTimeout));
    SendLog("replytimeout", szText, 50);
  }
  return pReply;
}

// Overwrites the source with this container's address but leaves the receiver as set, so messages
// for other modules travel this way too.
void CModuleContainer::SendToKernel(std::unique_ptr<CMessage> pMessage) {
  if (!pMessage || !m_pKernel) return;
  pMessage->SetSource(GetAddress());
  m_pKernel->Post(std::move(pMessage));
}

// Goes through Post rather than calling the module directly, so the message takes its turn behind
// what is already queued.
void CModuleContainer::SendToThread(std::unique_ptr<CMessage> pMessage) {
  if (!pMessage) return;
  pMessage->SetSource(GetAddress());
  pMessage->m_To = GetAddress();
  Post(std::move(pMessage));
}

bool CModuleContainer::GetSetting(const std::string& strKey, std::string& strValue, const std::string& strDefault) {
  return m_pSettings->Get(strKey, strValue, strDefault);
}

// A save is scheduled just when Set returns true; the file itself is written later, from
// DrainQueue.
bool CModuleContainer::SetSetting(const std::string& strKey, const std::string& strValue) {
  if (!m_pSettings->Set(strKey, strValue)) return false;
  ScheduleSave();
  return true;
}

bool CModuleContainer::RemoveSetting(const std::string& strKey) {
  if (!m_pSettings->Remove(strKey)) return false;
  ScheduleSave();
  return true;
}

void CModuleContainer::ScheduleSave() {
  // Saved soon, so that a crash cannot take the change with it; at most once a second, so
  // that a module setting many keys in a row writes the file once.
  if (!m_bSaveDue && !GetSettingsPath().empty()) {
    m_bSaveDue = true;
    // With a one-second interval and the last save at 10000, a change at 10300 is due at 11000,
    // while one at 15000 is due at once.
    m_nSaveDueMs = std::max(platform::MonotonicMillis(), m_nLastSaveMs + kSaveIntervalMs);
  }
}

void CModuleContainer::SaveSettingsIfDue() {
  if (!m_bSaveDue) return;
  const int64_t nNow = platform::MonotonicMillis();
  if (nNow < m_nSaveDueMs) return;
  m_bSaveDue = false;
  m_nLastSaveMs = nNow;
  std::string strError;
  // A false from SaveSettings with nothing modified is not a failure: there was nothing left to
  // write.
  if (SaveSettings(&strError) || !m_pSettings->IsModified()) {
    m_bSaveFailureReported = false;
    return;
  }
  // Tried again a second later; said once per run of failures.
  if (!m_bSaveFailureReported) SendLog("configerror", "Settings not saved: " + strError, 50);
  m_bSaveFailureReported = true;
  m_bSaveDue = true;
  m_nSaveDueMs = nNow + kSaveIntervalMs;
}

// The source is deliberately not this container's address: HandleOne in the target obeys start and
// stop requests only when the sender passes IsOwnKernel.
void CModuleContainer::RequestStartStop(uint16_t nModuleId, bool bStart) {
  if (!m_pKernel) return;
  auto pMessage = std::make_unique<CMessage>(bStart ? MSG_START_MODULE : MSG_STOP_MODULE, nModuleId, 0, 0);
  pMessage->SetSource(CModuleAddress());
  m_pKernel->Post(std::move(pMessage));
}

// Can be called from a posting thread, as the tick filter in Post does. The item carries the
// module id, and the message source is not stamped.
void CModuleContainer::SendLog(const std::string& strLabel, const std::string& strText, uint8_t nPriority) {
  if (!m_pKernel) return;
  CLogItem item(strLabel, strText, nPriority, m_nModuleId);
  auto pMessage = NewKernelMessage(MSG_LOG_ITEM);
  item.Serialize(*pMessage, false);
  m_pKernel->Post(std::move(pMessage));
}

bool CModuleContainer::LoadSettings() {
  char szName[16];
  std::snprintf(szName, sizeof szName, "Module%04X", static_cast<unsigned>(m_nModuleId));
  m_strSettingsName = szName;
  const bool bLoaded = m_pSettings->Load(GetSettingsPath());
  // The report is logged whatever Load returned, so problems in a file that still loaded are seen
  // too.
  if (!m_pSettings->GetLoadReport().empty()) SendLog("configerror", m_pSettings->GetLoadReport(), 50);
  return bLoaded;
}

bool CModuleContainer::SaveSettings(std::string* pError) {
  const std::string strPath = GetSettingsPath();
  return !strPath.empty() && m_pSettings->Save(strPath, pError);
}

void CModuleContainer::Run() {
  while (IsRunning()) DrainQueue(true);
}

// Keeps an exception from ending the thread: just the one message is lost, and the loop goes on.
// The id is read first because the message is moved away before a report could need it.
void CModuleContainer::HandleGuarded(std::unique_ptr<CMessage> pMessage) {
  const uint16_t nId = pMessage ? pMessage->m_nId : 0;
  try {
    HandleOne(std::move(pMessage));
  } catch (const std::exception& e) {
    ReportFault(nId, e.what());
  } catch (...) {
    ReportFault(nId, "unknown exception");
  }
}

// With bWait it handles at most one queued message, so that Run can check IsRunning between
// messages. Without it, it empties the queue and returns without blocking. Both ways end by
// looking for a due save.
void CModuleContainer::DrainQueue(bool bWait) {
  if (bWait) {
    // With a save pending, the wait for the next message ends when the save is due.
    std::unique_ptr<CMessage> pMessage =
        m_bSaveDue ? GetFor(std::max<int64_t>(m_nSaveDueMs - platform::MonotonicMillis(), 0)) : Get(true);
    // The wait may have ended because the container is stopping; the message is then left
    // unhandled. A null from a timed wait is harmless, as HandleOne ignores it.
    if (IsRunning()) {
      HandleGuarded(std::move(pMessage));
      ReplayEarly();
    }
    SaveSettingsIfDue();
    return;
  }
  while (std::unique_ptr<CMessage> pMessage = Get(false)) {
    HandleGuarded(std::move(pMessage));
    ReplayEarly();
  }
  SaveSettingsIfDue();
}

// Keeps messages for an active container whose module does not exist yet, within a limit on their
// number and on their total bytes. A message that exactly fills the byte limit is still held.
void CModuleContainer::HoldEarly(std::unique_ptr<CMessage> pMessage) {
  const size_t nBytes = pMessage->GetLength();
  if (m_Early.size() < kMaxEarlyMessages && m_nEarlyBytes + nBytes <= kMaxEarlyBytes) {
    m_nEarlyBytes += nBytes;
    m_Early.push_back(std::move(pMessage));
    return;
  }
  // Logged once per start; StartModule clears the flag.
  if (!m_bEarlyDropLogged) {
    char szText[160];
    std::snprintf(szText, sizeof szText,
                  "Messages for the '%s' module [%d] dropped: more came than are held until it runs",
                  GetName().c_str(), static_cast<int>(m_nModuleId));
    SendLog("earlydrop", szText, 50);
    m_bEarlyDropLogged = true;
  }
  // The sender of a dropped request is told, so that it need not wait for its timeout.
  if (pMessage->m_bWantsReply) AnswerNone(*pMessage);
}

void CModuleContainer::DropEarly() {
  std::deque<std::unique_ptr<CMessage>> held;
  // Emptied and its byte count reset before any answer is posted, so the member state is already
  // consistent by then.
  held.swap(m_Early);
  m_nEarlyBytes = 0;
  for (const auto& pMessage : held)
    if (pMessage->m_bWantsReply) AnswerNone(*pMessage);
}

// Does nothing until Init has created the module. Because it runs right after each handled
// message, held messages reach the module in arrival order and ahead of what is still queued.
void CModuleContainer::ReplayEarly() {
  while (m_pModule && !m_Early.empty()) {
    std::unique_ptr<CMessage> pMessage = std::move(m_Early.front());
    m_Early.pop_front();
    // The min keeps the unsigned count from wrapping below zero.
    m_nEarlyBytes -= std::min(m_nEarlyBytes, static_cast<size_t>(pMessage->GetLength()));
    HandleGuarded(std::move(pMessage));
  }
}

// Ends the sender's wait without a result. It copies the inner id and names the sender as reply
// address, the two things TakeReply compares besides the source.
void CModuleContainer::AnswerNone(const CMessage& request) {
  if (!m_pKernel) return;
  auto pNoAnswer = std::make_unique<CMessage>(request.m_nId, request.m_From);
  pNoAnswer->m_nInnerId = request.m_nInnerId;
  pNoAnswer->SetReplyTo(request.m_From);
  pNoAnswer->SetSource(GetAddress());
  pNoAnswer->SetFlags(1, 1, 0, kMessageVersionWord);
  m_pKernel->Post(std::move(pNoAnswer));
}

void CModuleContainer::ReportFault(uint16_t nMessageId, const char* pszWhat) {
  if (!m_pKernel) return;
  char szText[512];
  // Text beyond 511 characters is cut off.
  std::snprintf(szText, sizeof szText, "Module 0x%04X failed to handle message 0x%04X: %s",
                static_cast<unsigned>(m_nModuleId), static_cast<unsigned>(nMessageId), pszWhat);
  // The same report as the main loop's: the system, the stack and the registers tell where.
  platform::CCrashContext context;
  platform::CaptureCrashContext(context);
  std::unique_ptr<CMessage> pReport = MakeCrashReport(context, kCodeCppException, szText);
  pReport->SetSource(GetAddress());
  m_pKernel->Post(std::move(pReport));
}

// Unlike HandleGuarded, this lets an exception from the module reach the caller.
void CModuleContainer::HandleMessage(std::unique_ptr<CMessage> pMessage) {
  HandleOne(std::move(pMessage));
  ReplayEarly();
}

void CModuleContainer::HandleOne(std::unique_ptr<CMessage> pMessage) {
  if (!pMessage) return;
  // Refers into the message, so it must not be used once pMessage has been moved on, as into
  // HoldEarly.
  const CModuleAddress& from = pMessage->m_From;
  // Checked before IsActive, because a start request has to reach an inactive container. A message
  // from another process's or computer's kernel is dropped.
  if (from.nModuleId == 0) {
    if (IsOwnKernel(from)) DispatchKernelMessage(*pMessage);
    return;
  }
  if (!IsActive()) return;
  if (!m_pModule) {
    HoldEarly(std::move(pMessage));
    return;
  }
  std::unique_ptr<CMessage> pReply = m_pModule->HandleMessage(*pMessage);
  if (pReply) {
    // A reply to a waiting sender carries what its wait recognises.
    if (pMessage->m_bWantsReply && pReply->m_To == from) {
      pReply->m_nInnerId = pMessage->m_nInnerId;
      pReply->SetReplyTo(from);
    }
    pReply->SetSource(GetAddress());
    pReply->SetFlags(pMessage->m_bWantsReply, 0, 0, kMessageVersionWord);
    m_pKernel->Post(std::move(pReply));
  } else if (pMessage->m_bWantsReply) {
    // The module returned nothing, yet the sender is waiting and has to hear so.
    AnswerNone(*pMessage);
  }
}

// Zero stands for "here". In process 7, senders with module 0 and process 0 or 7 pass if the
// computer fits as well, and process 9 does not.
bool CModuleContainer::IsOwnKernel(const CModuleAddress& from) const {
  return from.nModuleId == 0 && (from.nProcessId == 0 || from.nProcessId == m_nProcessId) &&
         (from.nComputerId == 0 || from.nComputerId == m_nComputerId);
}

// Fields must be read in the order they were written. The module's hooks are called only after the
// stream proved unfailed, so they do not see half-read values.
void CModuleContainer::DispatchKernelMessage(CMessage& message) {
  switch (message.m_nId) {
    case MSG_MODULE_LIST:
      ReadModuleList(message);
      break;
    case MSG_MODULE_ADDED:
      ReadModuleAdded(message);
      break;
    case MSG_MODULE_INIT:
      Init(message);
      break;
    case MSG_SHUTDOWN_QUERY:
      // The query sent back means "ready to stop"; a module that cannot stop yet is signalled by
      // silence. Having no module counts as ready.
      if (!m_pModule || m_pModule->CanStop()) SendToKernel(NewKernelMessage(MSG_SHUTDOWN_QUERY));
      break;
    case MSG_TIMER_TICK:
      // Reset before OnTimer runs, so that a tick arriving during a long OnTimer is queued rather
      // than skipped.
      m_nTimerCounter.store(0);
      if (m_pModule) m_pModule->OnTimer();
      break;
    case MSG_HOTKEY_PRESSED: {
      const int64_t nTime = message.GetInt64();
      const uint32_t nKey = message.GetUInt();
      if (m_pModule && !message.IsFailed()) m_pModule->OnHotKey(nKey, nTime);
      break;
    }
    case MSG_SERVER_INFO: {
      CKernelInfo info;
      info.Serialize(message, true);
      if (m_pModule && !message.IsFailed()) m_pModule->OnKernelInfo(info);
      break;
    }
    case MSG_LOG_READ:
      ReadLogItems(message);
      break;
    case MSG_LOG_ITEM: {
      CLogItem item;
      // An unsigned int stands ahead of the item and is skipped; ReadLogItems does the same for
      // its items.
      message.GetUInt();
      item.Serialize(message, true);
      if (m_pModule && !message.IsFailed()) m_pModule->OnLogItem(item);
      break;
    }
    case MSG_LINK_READY:
    case MSG_LINK_CLOSED: {
      const uint8_t nProduct = message.GetByte();
      const int64_t nComputer = message.GetInt64();
      const uint32_t nAddress = message.GetUInt();
      const uint32_t nProcess = message.GetUInt();
      if (!m_pModule || message.IsFailed()) break;
      if (message.m_nId == MSG_LINK_READY)
        m_pModule->OnKernelConnected(nProduct, nComputer, nAddress, nProcess);
      else
        m_pModule->OnKernelDisconnected(nProduct, nComputer, nAddress, nProcess);
      break;
    }
    case MSG_MODULE_LINK_FAILED: {
      const uint32_t nAddress = message.GetUInt();
      const uint16_t nPort = message.GetUShort();
      if (m_pModule && !message.IsFailed()) m_pModule->OnKernelNotice(nAddress, nPort);
      break;
    }
    case MSG_START_MODULE:
      StartModule();
      break;
    case MSG_STOP_MODULE:
      StopModule();
      break;
    default:
      break;
  }
}

// The payload nests computers, their processes and their modules, with a count ahead of each
// level.
void CModuleContainer::ReadModuleList(CMessage& message) {
  // Read whole before the module hears of any record: a bad list is dropped whole.
  std::vector<SAnnouncedModule> modules;
  const uint32_t nComputers = message.GetUInt();
  // A huge or damaged count does no harm beyond the payload: the loops end as soon as the stream
  // fails.
  for (uint32_t c = 0; c < nComputers && !message.IsFailed(); ++c) {
    const int64_t nComputerId = message.GetInt64();
    message.GetUInt();  // address
    const uint32_t nProcesses = message.GetUInt();
    for (uint32_t p = 0; p < nProcesses && !message.IsFailed(); ++p) {
      const uint32_t nProcessId = message.GetUInt();
      message.GetByte();  // product id
      const uint32_t nModules = message.GetUInt();
      for (uint32_t m = 0; m < nModules && !message.IsFailed(); ++m) {
        // Braced initialisers are evaluated left to right, so the id is read here, before
        // ReadModuleRecord reads the rest.
        SAnnouncedModule module{message.GetUShort(), nProcessId, nComputerId, 0};
        if (ReadModuleRecord(message, module.nActive)) modules.push_back(module);
      }
    }
  }
  if (message.IsFailed()) return;
  // From here on ReadModuleAdded passes single additions on.
  m_bListReceived = true;
  if (!m_pModule) return;
  for (const SAnnouncedModule& m : modules)
    m_pModule->OnModuleAnnounced(m.nModuleId, m.nProcessId, m.nComputerId, m.nActive);
}

void CModuleContainer::ReadModuleAdded(CMessage& message) {
  // Additions that come before the list are ignored, so the module does not hear of them ahead of
  // it.
  if (!m_bListReceived) return;
  const int64_t nComputerId = message.GetInt64();
  message.GetUInt();  // address
  const uint32_t nProcessId = message.GetUInt();
  const uint16_t nModuleId = message.GetUShort();
  uint32_t nActive = 0;
  if (!ReadModuleRecord(message, nActive) || !m_pModule) return;
  m_pModule->OnModuleAnnounced(nModuleId, nProcessId, nComputerId, nActive);
}

// All or nothing: if one item fails to read, the module gets none of them.
void CModuleContainer::ReadLogItems(CMessage& message) {
  std::vector<CLogItem> items;
  const uint32_t nCount = message.GetUInt();
  for (uint32_t i = 0; i < nCount && !message.IsFailed(); ++i) {
    CLogItem item;
    message.GetUInt();
    item.Serialize(message, true);
    if (!message.IsFailed()) items.push_back(item);
  }
  if (m_pModule && !message.IsFailed()) m_pModule->OnLogItems(items);
}

// Creates the module in a fixed order: settings, factory, hooks, module list request, log level
// and timeout, then OnStart. The module can thus use its settings and send messages from OnStart
// on.
void CModuleContainer::Init(CMessage& message) {
  // The payload is this container's own record; only a module that is started and not yet
  // created is created, so a stray second init cannot replace a running module.
  message.GetUShort();
  std::string strName;
  message.ReadString(strName);
  if (!message.IsFailed() && !strName.empty()) SetName(strName);
  if (!IsActive() || m_pModule) return;

  LoadSettings();
  CBaseModule* pModule = m_Factory ? m_Factory() : nullptr;
  if (!pModule) {
    // The container stays active without a module: later messages are held again, and another init
    // may try once more.
    DropEarly();
    DebugPrint("Error: module 0x%04X could not be created\r\n", static_cast<unsigned>(m_nModuleId));
    return;
  }
  m_pModule.reset(pModule);
  CModuleHooks hooks;
  hooks.pfnSendToKernel = &CModuleContainer::SendToKernel;
  hooks.pfnSendToThread = &CModuleContainer::SendToThread;
  hooks.pfnSendAndWait = &CModuleContainer::SendAndWait;
  hooks.pfnGetSetting = &CModuleContainer::GetSetting;
  hooks.pfnSetSetting = &CModuleContainer::SetSetting;
  hooks.pfnRemoveSetting = &CModuleContainer::RemoveSetting;
  hooks.pfnRequestStartStop = &CModuleContainer::RequestStartStop;
  m_pModule->Attach(this, m_nModuleId, hooks);

  // The list is asked for before OnStart, but its answer is handled from the queue after this
  // method has returned.
  m_bListReceived = false;
  SendToKernel(NewKernelMessage(MSG_MODULE_LIST));

  std::string strValue;
  GetSetting("maxpriority", strValue, "100");
  // Text without a leading number gives level 0. The cast keeps the low 8 bits, so 300 would
  // become 44.
  m_pModule->SetLogLevel(static_cast<uint8_t>(std::strtoll(strValue.c_str(), nullptr, 10)));
  if (GetSetting("replytimeout", strValue, std::string())) {
    const long long nMillis = std::strtoll(strValue.c_str(), nullptr, 10);
    // Zero, negative or non-numeric text leaves the present timeout alone; SendAndWait applies the
    // upper limit.
    if (nMillis > 0) SetReplyTimeout(nMillis);
  }

  // What came before the module existed follows this message (ReplayEarly), also when the
  // start operation fails: the module goes on as after any fault.
  m_pModule->OnStart();
  // Not sent when OnStart throws: the exception leaves Init, while m_pModule stays in place.
  SendToKernel(NewKernelMessage(MSG_MODULE_INITIALISED));
}

// Makes the container active but creates no module; that is left to Init. Messages held from an
// earlier start are answered and dropped first.
void CModuleContainer::StartModule() {
  // The queue is not emptied: everything posted before the start request has been handled (and
  // dropped, the container being inactive) by now, so what waits there came after it and is
  // for the started module, such as a console's request routed right behind the start.
  DropEarly();
  m_bEarlyDropLogged = false;
  SetActive(true);
  m_bListReceived = false;
  char szText[128];
  std::snprintf(szText, sizeof szText, "The '%s' module [%d] is started", GetName().c_str(),
                static_cast<int>(m_nModuleId));
  SendLog("modulestart", szText);
  auto pState = NewKernelMessage(MSG_MODULE_STATE);
  // 1 reports the container as started, 0 in StopModule as stopped.
  pState->WriteUInt(1);
  SendToKernel(std::move(pState));
}

// Log and state message go out only if the container was active, so a repeated stop stays silent
// towards the kernel.
void CModuleContainer::StopModule() {
  if (!StopInstance()) return;
  char szText[128];
  std::snprintf(szText, sizeof szText, "The '%s' module [%d] is stopped", GetName().c_str(),
                static_cast<int>(m_nModuleId));
  SendLog("modulestop", szText);
  auto pState = NewKernelMessage(MSG_MODULE_STATE);
  pState->WriteUInt(0);
  SendToKernel(std::move(pState));
}

// Shared by StopModule, which announces the stop, and OnStop, which does not. False means there
// was nothing to stop.
bool CModuleContainer::StopInstance() {
  if (!IsActive()) {
    DebugPrint("StopModule (0x%04X) called, but module is not active\r\n", static_cast<unsigned>(m_nModuleId));
    return false;
  }
  DebugPrint("Module (0x%04X) is stopping\r\n", static_cast<unsigned>(m_nModuleId));
  // Inactive before the module is destroyed, so that HandleOne holds no further messages for it.
  SetActive(false);
  m_pModule.reset();
  // Answers requests that were still held for a module that was never created.
  DropEarly();
  return true;
}

void CModuleContainer::OnStop() {
  {
    // Posting threads may still be in TakeReply, which writes m_pReply under the same lock.
    std::lock_guard<std::mutex> lock(m_waitMutex);
    m_pReply.reset();
  }
  StopInstance();
}
