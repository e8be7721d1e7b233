#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/ModuleDescriptor.h"
#include "kernel/NGSMessageThread.h"
#include "kernel/NGSModule.h"
#include "kernel/NGSSettings.h"

class CBaseModule;

// Hosts one module for the kernel: its registry record and its message thread in one object.
// Registered: thread running, inactive, no module. MSG_START_MODULE makes it active;
// MSG_MODULE_INIT creates the module, binds its hooks, loads its settings file
// ("<data folder>Config/ModuleXXXX.xml") and starts it; MSG_STOP_MODULE deletes the module.
// A changed setting is written to the file soon after (atomically, at most once a second) and
// once more when the container ends; a file that cannot be read is moved aside and reported.
// Kernel messages (source module 0) become calls of the module interface; every other message
// goes to the module's HandleMessage while it runs, and is deleted unanswered otherwise.
//
// Created without a kernel queue it is the plain record of a module in another process: it
// never runs and drops whatever is posted to it.
//
// Waiting for an answer: SendAndWait posts a request and blocks the module's thread until
// the reply to that request arrives or the wait times out. A message is that reply only when
// it wants-reply, comes from the request's destination, carries the request's inner id and
// names this container as its reply-to address (as the reply constructor and this class's
// own answers do); anything else goes into the queue. A no-answer reply releases the wait
// without a message, and a no-answer reply that nobody waits for any more is dropped.
//
// A wait that timed out is remembered (destination and inner id) for as long again as it
// lasted, a second at least: the first reply that matches it is that request's late answer, never the answer to
// a newer request with the same inner id. It reaches the module as an ordinary message
// (wants-reply cleared, so it is not answered), or is dropped when it says "no answer".
//
// Threads: Post runs on any thread; everything else on the container's thread (the host's for
// a host-pumped container). The reply hand-off and the timer counter are safe between them.
class CModuleContainer : public CNGSModule, public CNGSMessageThread {
 public:
  static constexpr int64_t kDefaultReplyTimeoutMs = 30000;
  // A longer time-out (from a settings file) is cut to this, which the clock can still add.
  static constexpr int64_t kMaxReplyTimeoutMs = 24LL * 3600 * 1000;
  // Ticks dropped while the module has not handled the previous one, before one is let through.
  static constexpr int32_t kTimerBacklog = 30;
  // A changed settings file is written at most this often, and this soon after the change.
  static constexpr int64_t kSaveIntervalMs = 1000;
  // Waits given up whose late answers are still told apart; the oldest is forgotten first.
  static constexpr size_t kMaxAbandonedWaits = 64;

  CModuleContainer(uint16_t nModuleId, uint32_t nProcessId, int64_t nComputerId, CNGSMessageQueue* pKernel,
                   CNGSMessageQueue* pHost);
  // Stops the thread (deleting a module that still runs), then saves the settings.
  ~CModuleContainer() override;

  // Takes id, name, flags and factory; flags 0 starts the thread.
  void SetDescriptor(const CModuleDescriptor& descriptor);
  // The data folder (ending with '/') below which "Config/ModuleXXXX.xml" lives; empty: none.
  void SetDataFolder(const std::string& strFolder) { m_strDataFolder = strFolder; }
  std::string GetSettingsPath() const;
  bool IsRecord() const { return m_pKernel == nullptr; }

  void Post(std::unique_ptr<CMessage> pMessage) override;
  void DrainQueue(bool bWait) override;

  // Hook targets, bound into the module.
  // Stamps the container's address as the source and posts to the kernel.
  void SendToKernel(std::unique_ptr<CMessage> pMessage);
  // Addressed from and to the container, posted to its own queue.
  void SendToThread(std::unique_ptr<CMessage> pMessage);
  // The reply (owned by the caller), or null for "no answer", a time-out or a stop.
  std::unique_ptr<CMessage> SendAndWait(std::unique_ptr<CMessage> pRequest);
  // Whether the module's last SendAndWait ended by its time-out (its answer may still come),
  // as opposed to an answer or a "no answer". Read on the module's thread.
  bool DidLastWaitTimeOut() const { return m_bLastWaitTimedOut; }
  bool GetSetting(const std::string& strKey, std::string& strValue, const std::string& strDefault);
  bool SetSetting(const std::string& strKey, const std::string& strValue);
  bool RemoveSetting(const std::string& strKey);
  void RequestStartStop(uint16_t nModuleId, bool bStart);

  // A log item (the module id as user value) posted to the kernel.
  void SendLog(const std::string& strLabel, const std::string& strText, uint8_t nPriority = 100);
  // Reports a settings file that could not be read (log item "configerror").
  bool LoadSettings();
  bool SaveSettings(std::string* pError = nullptr);

  // Normally the setting "replytimeout", read when the module is created.
  void SetReplyTimeout(int64_t nMillis) { m_nReplyTimeoutMs.store(nMillis); }
  int64_t GetReplyTimeout() const { return m_nReplyTimeoutMs.load(); }

 protected:
  void OnStop() override;
  void Run() override;
  void HandleMessage(std::unique_ptr<CMessage> pMessage) override;

 private:
  void HandleOne(std::unique_ptr<CMessage> pMessage);
  // Module 0 of this process: the kernel that steers the container (a linked peer's does not).
  bool IsOwnKernel(const CModuleAddress& from) const;
  void DispatchKernelMessage(CMessage& message);
  void ReadModuleList(CMessage& message);
  void ReadModuleAdded(CMessage& message);
  void ReadLogItems(CMessage& message);
  void Init(CMessage& message);
  void StartModule();
  void StopModule();
  bool StopInstance();
  void AnswerShutdownQuery();
  void ReportFault(uint16_t nMessageId, const char* pszWhat);
  // True when the message was taken as the awaited reply.
  bool TakeReply(std::unique_ptr<CMessage>& pMessage);
  // Forgets the oldest live abandoned wait of that destination and inner id; false when there
  // is none. Under m_waitMutex.
  bool TakeAbandoned(const CModuleAddress& from, int64_t nInnerId);
  void CancelWait();
  // Writes the settings when a save is due; a failed save is tried again a second later.
  void SaveSettingsIfDue();
  void ScheduleSave();

  CModuleDescriptor::Factory m_Factory;
  CNGSMessageQueue* m_pKernel;
  CNGSMessageQueue* m_pHost;
  std::unique_ptr<CBaseModule> m_pModule;
  // Messages that reach a started container before its module exists: others see the module
  // as running from its start, so a subscription may come first. Handed to the module right
  // after the message that created it, each on its own and in arrival order. Capped in count
  // and bytes; what the cap turns away, and what is held when the module cannot be created or
  // stops, is dropped, a sender that waits getting the no-answer reply at once.
  std::deque<std::unique_ptr<CMessage>> m_Early;
  size_t m_nEarlyBytes = 0;
  bool m_bEarlyDropLogged = false;
  static constexpr size_t kMaxEarlyMessages = 10000;
  static constexpr size_t kMaxEarlyBytes = size_t{64} << 20;
  void HoldEarly(std::unique_ptr<CMessage> pMessage);
  void DropEarly();
  void ReplayEarly();
  // Handles one message; a fault costs that message only and is reported.
  void HandleGuarded(std::unique_ptr<CMessage> pMessage);
  // The no-answer reply that releases a sender waiting for an answer to the request.
  void AnswerNone(const CMessage& request);
  bool m_bListReceived = false;
  std::atomic<int32_t> m_nTimerCounter{0};
  std::string m_strDataFolder;
  std::string m_strSettingsName;
  std::unique_ptr<CNGSSettings> m_pSettings;
  std::atomic<int64_t> m_nReplyTimeoutMs{kDefaultReplyTimeoutMs};
  bool m_bLastWaitTimedOut = false;
  // The settings' save schedule, on the container's thread (monotonic milliseconds).
  bool m_bSaveDue = false;
  int64_t m_nSaveDueMs = 0;
  int64_t m_nLastSaveMs = INT64_MIN / 2;
  bool m_bSaveFailureReported = false;

  // The pending request; guarded by m_waitMutex.
  std::mutex m_waitMutex;
  std::condition_variable m_waitDone;
  bool m_bWaiting = false;
  bool m_bAnswered = false;
  bool m_bCancelled = false;
  CModuleAddress m_Awaited;
  int64_t m_nAwaitedInnerId = 0;
  std::unique_ptr<CMessage> m_pReply;
  struct SAbandonedWait {
    CModuleAddress destination;
    int64_t nInnerId;
    int64_t nUntilMs;  // monotonic
  };
  std::vector<SAbandonedWait> m_Abandoned;
};
