/*
 * Gives the operator's side of the server a message queue in place of a window. Other threads may
 * post to it; on the main thread PumpMessages first turns signals, the prompt timer and clock
 * shift changes into messages, then takes one and handles it. Control commands arrive on
 * connection threads in HandleControl, which queues a shared request and waits until OnControl has
 * answered it on the main thread or the wait is given up. Results leave as notices, log items or
 * control answers, and a close goes to the kernel as a shutdown request.
 */
#include "app/TrayIcon.h"

#include <chrono>
#include <cstdio>

#include "foundation/IdText.h"
#include "foundation/Languages.h"
#include "kernel/KernelThread.h"
#include "kernel/ModuleContainer.h"
#include "kernel/Package.h"
#include "platform/ChildProcess.h"
#include "platform/Clock.h"
#include "platform/ProgramSignals.h"

namespace {

constexpr uint8_t kPriorityShutdown = 10;
constexpr uint8_t kPriorityWarning = 50;
constexpr uint8_t kPriorityInfo = 100;
constexpr int64_t kCheckIntervalMs = 1000;
constexpr size_t kMaxConsolePath = 1023;

// The program's form: a log item through the kernel and a line on standard error.
class CProgramNotifier : public CTrayNotifier {
 public:
  explicit CProgramNotifier(CKernelThread* pKernel) : m_pKernel(pKernel) {}
  void Show(const std::string& strLabel, const std::string& strText, uint8_t nPriority) override {
    if (m_pKernel) m_pKernel->Log(strLabel, strText, nPriority);
    const CPackage* pPackage = CPackage::GetInstance();
    // Built as one string so that a single fputs writes the whole line and output of other threads
    // does not land inside it.
    const std::string strLine = std::string(pPackage ? pPackage->GetProductName() : "Server") + ": " + strText + "\n";
    std::fputs(strLine.c_str(), stderr);
    std::fflush(stderr);
  }

 private:
  CKernelThread* m_pKernel;
};

int64_t ClockShiftOfPackage() {
  CPackage* pPackage = CPackage::GetInstance();
  return pPackage ? pPackage->GetClockShift() : 0;
}

// At least one space always follows the text, even when it fills the column. At width 18 the 17
// characters of "Platform Version:" get one space and the 12 of "Server Type:" get six. Width
// counts bytes, not letters.
std::string Padded(const std::string& strText, size_t nWidth) {
  return strText.size() >= nWidth ? strText + " " : strText + std::string(nWidth - strText.size(), ' ');
}

}  // namespace

// A control command waiting for the main thread. Answered or abandoned, never both: the main
// thread skips a request whose connection stopped waiting, so a prompt is never left open by
// a command that no one hears the answer of.
struct CTrayIcon::SControlRequest {
  std::string strCommand;
  // Tells the first call from the second, since an empty strAnswer is also a valid answer.
  bool bHasAnswer = false;
  std::string strAnswer;

  // Guards bDone, bAbandoned and answer. The command fields above are filled before the request is
  // posted and not changed afterwards, so they need no lock.
  std::mutex mutex;
  std::condition_variable done;
  bool bDone = false;
  bool bAbandoned = false;
  SControlAnswer answer;
};

CTrayIcon::CTrayIcon(CKernelThread* pKernel, CTrayNotifier* pNotifier)
    : m_pKernel(pKernel), m_pNotifier(pNotifier), m_fnClockShift(&ClockShiftOfPackage) {
  // m_pNotifier is the pointer Notify uses in both cases; m_pOwnNotifier only keeps the default
  // one alive.
  if (!m_pNotifier) {
    m_pOwnNotifier = std::make_unique<CProgramNotifier>(pKernel);
    m_pNotifier = m_pOwnNotifier.get();
  }
  const CPackage* pPackage = CPackage::GetInstance();
  m_strTitle = pPackage ? pPackage->GetProductName() : "Server";
  if (m_strTitle.size() > 127) m_strTitle.resize(127);
  if (pKernel) {
    m_nOwnComputerId = pKernel->GetIdentity().nComputerId;
    m_nOwnProductId = pKernel->GetIdentity().nProductId;
  }
  // Kept in whole seconds: a shift of 3600000000 becomes 3600, and changes below a second go
  // unnoticed.
  m_nShiftSeconds = m_fnClockShift() / 1000000;
}

CTrayIcon::~CTrayIcon() {
  // Whoever still waits hears that no answer comes.
  std::lock_guard<std::mutex> lock(m_queueMutex);
  for (SWindowMessage& message : m_Queue) {
    if (!message.pRequest) continue;
    // The queue is locked first and the request second. HandleControl has released the queue,
    // inside Post, before it locks its request, so the two do not block each other.
    std::lock_guard<std::mutex> requestLock(message.pRequest->mutex);
    message.pRequest->bAbandoned = true;
    message.pRequest->done.notify_all();
  }
}

void CTrayIcon::SetClockShiftSource(std::function<int64_t()> fnShift) {
  m_fnClockShift = std::move(fnShift);
  // The baseline is taken again from the new source, or the swap itself would be reported as a
  // time change.
  m_nShiftSeconds = m_fnClockShift() / 1000000;
}

std::string CTrayIcon::Title() const { return m_strTitle; }

void CTrayIcon::Notify(const std::string& strLabel, const std::string& strText, uint8_t nPriority) {
  m_pNotifier->Show(strLabel, strText, nPriority);
}

bool CTrayIcon::ShowIcon(bool bShow) {
  m_bIconShown = bShow;
  // Hiding the icon also lets the computer suspend again. Showing it takes no lock; that waits for
  // OnServicesStarted.
  if (!bShow) m_SleepLock.Release();
  return true;
}

void CTrayIcon::OnServicesStarted() {
  // Only now: a start whose services fail must never have said that it started.
  const CPackage* pPackage = CPackage::GetInstance();
  ShowBalloon(CLanguages::GetInstance().Translate(
      "lgLabel_Server_Version_Has_Started", m_strTitle.c_str(), pPackage ? pPackage->GetVersionText() : "",
      pPackage ? pPackage->GetHostName().c_str() : ""));
  RefuseSuspend();
}

void CTrayIcon::RefuseSuspend() {
  if (m_SleepLock.IsHeld()) return;
  const char* psz = m_strTitle.c_str();
  const std::string strWarning = CLanguages::GetInstance().Translate("lgMsgGeral_Standby_Program_Message", psz, psz);
  std::string strError;
  std::unique_ptr<platform::CInhibitBus> pBus = platform::OpenSystemBus(kInhibitWaitMs, strError);
  platform::SInhibitRequest request;
  request.strWho = m_strTitle;
  request.strWhy = strWarning;
  // Only the reason given to the system is made a single line; the notice below keeps the line
  // breaks of strWarning.
  for (char& c : request.strWhy)
    if (c == '\n') c = ' ';
  if (pBus && m_SleepLock.Take(*pBus, request, strError)) {
    Notify("standby", strWarning, kPriorityInfo);
    return;
  }
  // Not fatal: the server runs on without the lock. strError comes from whichever step failed,
  // opening the bus or taking the lock.
  Notify("standby", "Suspend cannot be refused while " + m_strTitle + " runs: " + strError, kPriorityWarning);
}

void CTrayIcon::ShowBalloon(const std::string& strText) { Notify("balloon", strText, kPriorityInfo); }

void CTrayIcon::Post(SWindowMessage message) {
  std::lock_guard<std::mutex> lock(m_queueMutex);
  m_Queue.push_back(std::move(message));
}

void CTrayIcon::PostQuit() {
  SWindowMessage message;
  message.eKind = SWindowMessage::kQuit;
  Post(std::move(message));
}

void CTrayIcon::PostCommand(uint32_t nCommand) {
  SWindowMessage message;
  message.eKind = SWindowMessage::kCommand;
  message.nId = nCommand;
  Post(std::move(message));
}

void CTrayIcon::CollectEvents() {
  if (const int nSignal = platform::TakeCloseSignal()) {
    SWindowMessage message;
    message.eKind = SWindowMessage::kCommand;
    message.nId = kCommandCloseConfirmed;
    // A signal number other than 0 is how Dispatch tells a close by signal from the same command
    // posted through PostCommand, and so which reason is logged.
    message.nValue = nSignal;
    Post(std::move(message));
  }
  if (platform::TakeInfoSignal()) PostCommand(kCommandServerInfo);
  const int64_t nNow = platform::MonotonicMillis();
  // Zero means that no prompt is due. It is cleared before posting, so one due time gives one
  // prompt.
  if (m_nClosePromptDue != 0 && nNow >= m_nClosePromptDue) {
    m_nClosePromptDue = 0;
    SWindowMessage message;
    message.eKind = SWindowMessage::kTimer;
    message.nId = kTimerClosePrompt;
    Post(std::move(message));
  }
  if (nNow >= m_nNextShiftCheck) {
    m_nNextShiftCheck = nNow + kCheckIntervalMs;
    // m_nShiftSeconds changes only when OnTimeChange handles the message, so a slow queue can
    // collect more than one of these for the same change.
    if (m_fnClockShift() / 1000000 != m_nShiftSeconds) {
      SWindowMessage message;
      message.eKind = SWindowMessage::kTimeChange;
      Post(std::move(message));
    }
    // Consoles started from here are child processes; those that have ended leave the list in this
    // check, once every kCheckIntervalMs.
    for (auto it = m_Consoles.begin(); it != m_Consoles.end();)
      it = platform::CollectProgram(*it) ? m_Consoles.erase(it) : it + 1;
  }
}

bool CTrayIcon::PumpMessages() {
  CollectEvents();
  SWindowMessage message;
  {
    // The lock ends with this block, before Dispatch: a handler may post messages of its own, and
    // the mutex must not be held by its own thread then. Other threads can also post while a
    // handler runs.
    std::lock_guard<std::mutex> lock(m_queueMutex);
    if (m_Queue.empty()) return true;
    message = std::move(m_Queue.front());
    m_Queue.pop_front();
  }
  Dispatch(message);
  return message.eKind != SWindowMessage::kQuit;
}

void CTrayIcon::Dispatch(const SWindowMessage& message) {
  switch (message.eKind) {
    case SWindowMessage::kQuit:
      break;
    case SWindowMessage::kCommand:
      if (message.nId == kCommandCloseConfirmed && message.nValue != 0) {
        RequestClose(std::string("signal ") + platform::SignalName(message.nValue));
      } else {
        OnCommand(message.nId);
      }
      break;
    case SWindowMessage::kTimer:
      if (message.nId == kTimerClosePrompt) PromptCloseServer();
      break;
    case SWindowMessage::kTimeChange:
      OnTimeChange();
      break;
    case SWindowMessage::kControl:
      // The message's shared pointer keeps the request alive during the call, even when the
      // waiting connection has already given up and returned.
      if (message.pRequest) OnControl(*message.pRequest);
      break;
  }
}

void CTrayIcon::OnCommand(uint32_t nCommand) {
  switch (nCommand) {
    case kCommandStartConsole: {
      std::string strResult;
      StartConsole({}, strResult);
      break;
    }
    case kCommandCloseLinks:
      if (m_pKernel) m_pKernel->RequestCloseAllConnections();
      break;
    case kCommandServerInfo: {
      const std::string strInfo = FillServerInformation();
      // Each line becomes a log item of its own and blank lines are skipped. In "a\n\nb\n" the
      // second search finds its end at its own start, index 2, so only "a" and "b" are logged.
      size_t nStart = 0;
      while (nStart < strInfo.size()) {
        size_t nEnd = strInfo.find('\n', nStart);
        if (nEnd == std::string::npos) nEnd = strInfo.size();
        if (nEnd > nStart && m_pKernel) m_pKernel->Log("serverinfo", strInfo.substr(nStart, nEnd - nStart), kPriorityInfo);
        nStart = nEnd + 1;
      }
      break;
    }
    case kCommandClose:
      PromptCloseServer();
      break;
    case kCommandCloseConfirmed:
      RequestClose("the operator");
      break;
    default:
      break;
  }
}

// Leaves m_bClosePromptOpen alone, so this notice does not stop a control command from opening its
// own question.
void CTrayIcon::PromptCloseServer() {
  // Without a desktop no one can answer here: the prompt is shown, and only the confirmation
  // word of the control channel closes the server.
  Notify("closeprompt",
         GetClosePromptText() + "\n(To close it: VelionCyclingServer ctl close, and the word \"" + kConfirmWord +
             "\".)",
         kPriorityInfo);
}

void CTrayIcon::RequestClose(const std::string& strReason) {
  if (!m_pKernel) return;
  // The kernel is asked only once; later requests are logged and change nothing. CServer::Run also
  // relies on the flag to tell a wanted quit from a failed start.
  if (m_bCloseRequested) {
    m_pKernel->Log("shutdown", "Close asked again by " + strReason + "; the shutdown is under way", kPriorityShutdown);
    return;
  }
  m_bCloseRequested = true;
  m_pKernel->Log("shutdown", "Close asked by " + strReason, kPriorityShutdown);
  m_pKernel->RequestShutdown(1);
}

std::string CTrayIcon::GetClosePromptText() const {
  const int32_t nRemote = m_pKernel ? m_pKernel->GetRemoteLinkCount() : 0;
  CLanguages& languages = CLanguages::GetInstance();
  if (nRemote > 0)
    return languages.Translate("lgMsgGeneral_Close_Server_Program_Remote_Connections", static_cast<int>(nRemote),
                               m_strTitle.c_str());
  return languages.Translate("lgMsgGeneral_Close_Server_Program", m_strTitle.c_str());
}

void CTrayIcon::OnTimeChange() {
  const int64_t nShift = m_fnClockShift() / 1000000;
  // Looked at again because the message may be a repeat, or the shift may have gone back since it
  // was posted.
  if (nShift == m_nShiftSeconds) return;
  // The new shift becomes the baseline, so each change is announced once and not at every check.
  m_nShiftSeconds = nShift;
  const char* psz = m_strTitle.c_str();
  Notify("timezone", CLanguages::GetInstance().Translate("lgMsgGeral_Restart_Program_Timezone", psz, psz, psz),
         kPriorityWarning);
}

void CTrayIcon::OnPeerConnected(uint8_t nProductId, int64_t nComputerId, uint32_t /*nAddress*/,
                                uint32_t /*nProcessId*/, const std::string& strHostName) {
  // Announces only servers of the same product on other computers; links from this computer are
  // dealt with when they end.
  if (nProductId != m_nOwnProductId || nComputerId == m_nOwnComputerId) return;
  // Remembered because OnPeerDisconnected is given no host name, only the computer id.
  m_HostNames[nComputerId] = strHostName;
  ShowBalloon(CLanguages::GetInstance().Translate("lgLabel_Connected_to_Kernel", strHostName.c_str(),
                                                  m_strTitle.c_str()));
}

void CTrayIcon::OnPeerDisconnected(uint8_t nProductId, int64_t nComputerId, uint32_t /*nAddress*/,
                                   uint32_t /*nProcessId*/) {
  // Tested before the product, so a link from this computer counts whatever its product id.
  if (nComputerId == m_nOwnComputerId) {
    // The last console of this computer went: the close prompt follows a little later.
    if (m_pKernel && m_pKernel->GetLocalLinkCount() > 0) return;
    // A further disconnect overwrites the due time, so the delay runs from the latest one.
    m_nClosePromptDue = platform::MonotonicMillis() + m_nClosePromptDelayMs;
    return;
  }
  if (nProductId != m_nOwnProductId) return;
  auto it = m_HostNames.find(nComputerId);
  // A peer whose connection was not recorded is announced with an empty name.
  const std::string strHost = it == m_HostNames.end() ? std::string() : it->second;
  ShowBalloon(
      CLanguages::GetInstance().Translate("lgLabel_Disconnected_From_Kernel", strHost.c_str(), m_strTitle.c_str()));
}

bool CTrayIcon::StartConsole(const std::vector<std::string>& arguments, std::string& strResult) {
  const CPackage* pPackage = CPackage::GetInstance();
  if (!pPackage) {
    strResult = "No program folder is known.";
    return false;
  }
  const std::string strFolder = pPackage->GetPath(kFolderProgram);
  // The file name is appended as it is, so the folder path must end with its separator.
  const std::string strPath = strFolder + pPackage->GetConsoleFileName();
  if (strPath.size() > kMaxConsolePath || !platform::IsRegularExecutable(strPath)) {
    strResult = "The console program " + strPath + " is not there (no regular executable file).";
    return false;
  }
  std::string strError;
  const int64_t nProcess = platform::StartProgram(strPath, arguments, strFolder, &strError);
  if (nProcess < 0) {
    strResult = strError;
    return false;
  }
  // Kept so that CollectEvents can collect the process when it ends. The list has no lock, so this
  // must run on the thread that pumps the messages.
  m_Consoles.push_back(nProcess);
  strResult = "Started " + strPath + ".";
  return true;
}

std::string CTrayIcon::FillServerInformation() const {
  const CPackage* pPackage = CPackage::GetInstance();
  CLanguages& languages = CLanguages::GetInstance();
  constexpr size_t kLabelWidth = 18;
  std::string strText = languages.Translate("lgTitle_Server_Information", m_strTitle.c_str()) + "\n";
  auto Line = [&](const std::string& strLabel, const std::string& strValue) {
    strText += Padded(strLabel, kLabelWidth) + strValue + "\n";
  };
  const uint32_t nRole = pPackage ? pPackage->GetRole() : 0;
  Line(languages.Translate("lgLabel_Hostname"), pPackage ? pPackage->GetHostName() : std::string());
  Line(languages.Translate("lgLabel_IPAddress"), pPackage ? pPackage->GetAddressText() : std::string());
  Line(languages.Translate("lgLabel_Server_Version"), pPackage ? FormatVersion(pPackage->GetProductVersion()) : "");
  Line("Platform Version:", pPackage ? FormatVersion(pPackage->GetPlatformVersion()) : "");
  Line("Server Type:", nRole == kRoleDataServer ? "Server" : nRole == kRoleResultServer ? "Second server" : "Main");
  strText += "\n" + Padded(languages.Translate("lgHeader_Name"), 32) + languages.Translate("lgHeader_Started") + "\n";
  if (m_pKernel) {
    CModulePosition position;
    for (CModuleContainer* p = m_pKernel->GetFirstModule(position); p; p = m_pKernel->GetNextModule(position))
      strText += Padded(p->GetName(), 32) + (p->IsActive() ? "yes" : "no") + "\n";
  }
  return strText;
}

SControlAnswer CTrayIcon::HandleControl(const std::string& strCommand, const std::string* pAnswer) {
  // Shared between this call and the queue: after a timeout this function returns while the
  // request may still be queued, and the main thread must find it intact.
  auto pRequest = std::make_shared<SControlRequest>();
  pRequest->strCommand = strCommand;
  pRequest->bHasAnswer = pAnswer != nullptr;
  if (pAnswer) pRequest->strAnswer = *pAnswer;
  SWindowMessage message;
  message.eKind = SWindowMessage::kControl;
  message.pRequest = pRequest;
  Post(std::move(message));

  const int64_t nDeadline = platform::MonotonicMillis() + kControlWaitMs;
  // The main thread may have answered before this lock is taken. bDone is then already set and the
  // loop is skipped, so a notification sent too early does no harm.
  std::unique_lock<std::mutex> lock(pRequest->mutex);
  while (!pRequest->bDone && !pRequest->bAbandoned) {
    const int64_t nLeft = nDeadline - platform::MonotonicMillis();
    if (nLeft <= 0 || (m_pControlStopping && m_pControlStopping->load())) break;
    // Raising the stop flag does not wake the condition variable, so a wait lasts at most 100 ms
    // before the flag is read again. With 5000 ms left it waits 100, with 40 left it waits 40.
    pRequest->done.wait_for(lock, std::chrono::milliseconds(std::min<int64_t>(nLeft, 100)));
  }
  // Checked before giving up, so an answer that arrived right at the deadline is still returned.
  if (pRequest->bDone) return pRequest->answer;
  // Set under the request's mutex, so OnControl sees it before it starts and skips the command
  // that the client is told went unanswered.
  pRequest->bAbandoned = true;
  return {SControlAnswer::kRefused, "The server does not answer."};
}

void CTrayIcon::OnControl(SControlRequest& request) {
  // Held for the whole command. The waiting thread needs this mutex to give up, so a command once
  // begun is always answered, even when its deadline passes meanwhile.
  std::lock_guard<std::mutex> lock(request.mutex);
  if (request.bAbandoned) {
    // The answer to a prompt that no one waits for any more still closes the prompt; it
    // closes nothing else, as its sender was told that nothing happened.
    if (request.strCommand == "close" && request.bHasAnswer) m_bClosePromptOpen = false;
    return;
  }
  SControlAnswer& answer = request.answer;
  const std::string& strCommand = request.strCommand;
  if (strCommand == "info") {
    answer = {SControlAnswer::kDone, FillServerInformation()};
  } else if (strCommand == "start-console") {
    // As the menu's item: not while a console of this computer is linked.
    std::string strResult;
    if (m_pKernel && m_pKernel->GetLocalLinkCount() > 0) {
      answer = {SControlAnswer::kRefused, "A console of this computer is linked; the console is not started again."};
    } else {
      const bool bStarted = StartConsole({}, strResult);
      answer = {bStarted ? SControlAnswer::kDone : SControlAnswer::kRefused, strResult};
    }
  } else if (strCommand == "close") {
    if (!request.bHasAnswer) {
      if (m_bCloseRequested) {
        answer = {SControlAnswer::kDone, m_strTitle + " is closing already."};
      } else if (m_bClosePromptOpen) {
        // The open prompt belongs to the tray and not to a connection, so a second client is
        // refused until the first exchange is over.
        answer = {SControlAnswer::kRefused, "Another close prompt is open."};
      } else {
        // Cleared by the second call, which CControlServer::Serve makes even when the question
        // could not be sent or no answer came. Without that call no control command could close
        // the server any more.
        m_bClosePromptOpen = true;
        answer = {SControlAnswer::kQuestion,
                  GetClosePromptText() + "\nType \"" + kConfirmWord + "\" to close it: "};
      }
    } else {
      // The prompt ends with any answer, right or wrong; to try again the client must send the
      // command anew.
      m_bClosePromptOpen = false;
      // An exact comparison: only the line end was stripped, so an added blank or another letter
      // case means that the server keeps running.
      if (request.strAnswer == kConfirmWord) {
        RequestClose("the control command");
        answer = {SControlAnswer::kDone, "Closing " + m_strTitle + "."};
      } else {
        answer = {SControlAnswer::kRefused, m_strTitle + " keeps running."};
      }
    }
  } else {
    answer = {SControlAnswer::kRefused, "Unknown command. The commands are: info, start-console, close."};
  }
  // Set last, under the lock, so the waiting thread cannot see it before the answer is complete.
  request.bDone = true;
  request.done.notify_all();
}
