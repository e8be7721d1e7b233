#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/ControlChannel.h"
#include "platform/SleepInhibitor.h"

class CKernelInfo;
class CKernelThread;

// What the tray shows where there is no desktop. The program's form writes each balloon and
// message box as a log item and a line "<product>: <text>" on standard error; tests record.
class CTrayNotifier {
 public:
  virtual ~CTrayNotifier() = default;
  virtual void Show(const std::string& strLabel, const std::string& strText, uint8_t nPriority) = 0;
};

// The notification-area icon of a server without a desktop. Its hidden window becomes a queue
// of window messages that PumpMessages takes one at a time on the main thread, fed by:
// - the close signals (SIGTERM, SIGINT, SIGHUP): the menu's close, already confirmed: one
//   forced shutdown request through the kernel, never a direct teardown;
// - SIGUSR1: the server information, written to the log;
// - the local control channel (ctl info, start-console, close): its connection threads post a
//   request and wait for the main thread's answer;
// - its own timer (the close prompt three seconds after the last console of this computer
//   unlinked), the check of the clock's time-zone shift and the collection of started consoles.
// Balloons (server started, a server linked or unlinked) and message boxes (the standby and
// time-zone warnings, the close prompt that the last local console's end opens) go to the
// notifier. The close prompt of the control channel needs the confirmation word; the one that
// a console's end opens is only shown: nothing shuts the server down without the word.
//
// Once the kernel's services run, the system is kept from suspending (the login manager's
// "sleep" lock in "block" mode) until the icon goes; where no login manager answers, the
// server runs on and says once that suspend cannot be refused.
//
// Everything but PostQuit, PostCommand and HandleControl runs on the main thread.
class CTrayIcon {
 public:
  // Commands of the context menu (and of the headless sources).
  static constexpr uint32_t kCommandStartConsole = 1;
  static constexpr uint32_t kCommandCloseLinks = 3;
  static constexpr uint32_t kCommandServerInfo = 4;
  static constexpr uint32_t kCommandClose = 6;
  // A close already confirmed (by a signal or the confirmation word).
  static constexpr uint32_t kCommandCloseConfirmed = 100;
  static constexpr uint32_t kTimerClosePrompt = 12;
  static constexpr int64_t kClosePromptDelayMs = 3000;
  // The word that confirms `ctl close`.
  static constexpr const char* kConfirmWord = "yes";
  // How long a control connection waits for the main thread.
  static constexpr int64_t kControlWaitMs = 10000;
  // How long the login manager may take to give the suspend lock.
  static constexpr int64_t kInhibitWaitMs = 5000;

  // The kernel is not owned and must outlive the tray; without a notifier the program's form
  // (log and standard error) is used. The product record gives names, folders and the clock.
  CTrayIcon(CKernelThread* pKernel, CTrayNotifier* pNotifier = nullptr);
  ~CTrayIcon();
  CTrayIcon(const CTrayIcon&) = delete;
  CTrayIcon& operator=(const CTrayIcon&) = delete;

  // true: the icon appears; false: it goes, and with it the suspend lock.
  bool ShowIcon(bool bShow);
  // Every service of the kernel runs: the started balloon, and suspend is refused from here on.
  void OnServicesStarted();
  void ShowBalloon(const std::string& strText);
  // Takes at most one window message and handles it; false only when it was the quit message.
  bool PumpMessages();

  // Any thread.
  void PostQuit();
  void PostCommand(uint32_t nCommand);
  // The control channel's handler: hands the command to the main thread and waits (bounded)
  // for its answer.
  SControlAnswer HandleControl(const std::string& strCommand, const std::string* pAnswer);
  // Makes HandleControl stop waiting (the control channel is closing).
  void SetControlStopping(const std::atomic<bool>* pStopping) { m_pControlStopping = pStopping; }

  void OnPeerConnected(uint8_t nProductId, int64_t nComputerId, uint32_t nAddress, uint32_t nProcessId,
                       const std::string& strHostName);
  void OnPeerDisconnected(uint8_t nProductId, int64_t nComputerId, uint32_t nAddress, uint32_t nProcessId);
  void OnKernelInfo(const CKernelInfo& /*info*/) {}
  void OnCommand(uint32_t nCommand);

  // Starts the console program of the program folder with the arguments; false with the
  // reason when it is not a regular executable file or does not start.
  bool StartConsole(const std::vector<std::string>& arguments, std::string& strResult);
  // The close prompt's text, counting the linked servers on other computers.
  std::string GetClosePromptText() const;
  // The "Server Information" dialog as text lines.
  std::string FillServerInformation() const;
  // True once a shutdown was asked for here.
  bool IsCloseRequested() const { return m_bCloseRequested; }

  // For tests: the clock's time-zone shift in microseconds (default: the product record's) and
  // the close prompt's delay.
  void SetClockShiftSource(std::function<int64_t()> fnShift);
  void SetClosePromptDelay(int64_t nMillis) { m_nClosePromptDelayMs = nMillis; }

 private:
  struct SControlRequest;
  struct SWindowMessage {
    enum EKind { kQuit, kCommand, kTimer, kTimeChange, kControl } eKind = kQuit;
    uint32_t nId = 0;
    int nValue = 0;  // the signal of a close that came by signal
    std::shared_ptr<SControlRequest> pRequest;
  };

  void Post(SWindowMessage message);
  // Turns what came from signals, timers and the clock into window messages.
  void CollectEvents();
  void Dispatch(const SWindowMessage& message);
  void OnTimeChange();
  void OnControl(SControlRequest& request);
  // The menu's close: the prompt shown, or, already confirmed, the forced shutdown request.
  void PromptCloseServer();
  void RefuseSuspend();
  void RequestClose(const std::string& strReason);
  void Notify(const std::string& strLabel, const std::string& strText, uint8_t nPriority);
  std::string Title() const;

  CKernelThread* m_pKernel;
  CTrayNotifier* m_pNotifier;
  std::unique_ptr<CTrayNotifier> m_pOwnNotifier;
  std::string m_strTitle;
  int64_t m_nOwnComputerId = 0;
  uint8_t m_nOwnProductId = 0;
  std::map<int64_t, std::string> m_HostNames;  // of linked servers, by computer id

  std::mutex m_queueMutex;
  std::deque<SWindowMessage> m_Queue;
  const std::atomic<bool>* m_pControlStopping = nullptr;

  // Main thread only.
  bool m_bIconShown = false;
  bool m_bClosePromptOpen = false;
  bool m_bCloseRequested = false;
  int64_t m_nClosePromptDue = 0;  // monotonic ms; 0 = no timer
  int64_t m_nClosePromptDelayMs = kClosePromptDelayMs;
  std::function<int64_t()> m_fnClockShift;
  int64_t m_nShiftSeconds = 0;
  int64_t m_nNextShiftCheck = 0;
  std::vector<int64_t> m_Consoles;  // started, not collected yet
  platform::CSleepInhibitor m_SleepLock;
};
