#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/KernelConfig.h"
#include "kernel/KernelIdentity.h"

class CMessage;
class CNGSMessageQueue;
class CKernelThread;
class CKernelServices;
class CKernelLinks;

// Runs a callback once after a time unless it is cancelled first; the callback runs on the
// watch's own thread. Arm and Cancel belong to one thread.
class CShutdownWatch {
 public:
  CShutdownWatch() = default;
  ~CShutdownWatch() { Cancel(); }
  CShutdownWatch(const CShutdownWatch&) = delete;
  CShutdownWatch& operator=(const CShutdownWatch&) = delete;

  // Replaces an armed watch.
  void Arm(int64_t nMillis, std::function<void()> fnExpired);
  // Returns once the callback can no longer run.
  void Cancel();

 private:
  std::thread m_thread;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_bCancelled = false;
};

// The kernel's life around its routing: the configuration file, the services, and the start
// and shutdown of the modules.
//
// Construction builds the kernel thread for the host's queue, reads the configuration (language,
// "Remote" as the kernel parameter "root", appliance mode), sets the shared clock to the wall
// clock, builds the services, enters its handlers in the kernel and starts the kernel thread,
// which starts the services and then tells the host MSG_HOST_KERNEL_READY. A service that fails
// to start is logged ("serviceserror"), shown on standard error, and the program is shut down
// with a forced request.
//
// Shutdown: MSG_SHUTDOWN_REQUEST with the forced flag 0 first asks every active module
// (MSG_SHUTDOWN_QUERY) and waits for all answers; then, as with the flag set at once, the kernel
// enters shutdown mode and sends MSG_STOP_MODULE to every active module but the Data Manager
// (kLastToStop), and to the Data Manager once they have all stopped, so that what they sent it
// before they stopped (the decoder module's last passings) is in its queue before its stop. In
// shutdown mode the kernel still carries messages from one module of its process to another;
// besides, it handles only log items and module states. It posts MSG_HOST_QUIT to the host when
// the last module has stopped. A module refuses by not answering (its CanStop is false): the
// asking shutdown waits for every answer or a forced request, and after the shutdown wait
// (configuration key "ShutdownWait" in seconds, 30 by default) logs once ("shutdownwait") which
// modules have not consented. The wait for each round of stops is bounded by the same time: a
// module that has not stopped by then is logged ("shutdownwait") and the shutdown goes on
// without it. An answer that no query asked for is ignored.
//
// Destruction stops the kernel thread, whose last act writes the configuration (the language in
// use and "Remote"; a failed save is logged and shown on standard error) and stops the services
// in reverse order; then the kernel with its modules and the services are deleted.
//
// The handlers run on the kernel thread; construction and destruction on the host's thread.
class CKernelStartStop {
 public:
  static constexpr const char* kKeyShutdownWait = "ShutdownWait";
  static constexpr int64_t kDefaultShutdownWait = 30000;  // ms
  // The module that keeps what the others hand it: the Data Manager.
  static constexpr uint16_t kLastToStop = 4;

  // pObserver is the host's queue (not owned). With bStart false the kernel thread is left
  // for Start.
  CKernelStartStop(CNGSMessageQueue* pObserver, const CKernelIdentity& own, bool bStart = true);
  ~CKernelStartStop();
  CKernelStartStop(const CKernelStartStop&) = delete;
  CKernelStartStop& operator=(const CKernelStartStop&) = delete;

  bool Start();

  CKernelThread& GetKernel() const { return *m_pKernel; }
  CKernelServices& GetServices() const { return *m_pServices; }
  CKernelLinks& GetLinks() const { return *m_pLinks; }
  // The kernel thread's, once it runs.
  CKernelConfig& GetConfig() { return m_Config; }
  // Before Start.
  void SetShutdownWait(int64_t nMillis) { m_nShutdownWait = nMillis; }

 private:
  void StartServices();
  void StopServices();
  void SaveConfig();

  void OnTimerSubscribe(std::unique_ptr<CMessage> pMessage);
  void OnHotKeyRegister(std::unique_ptr<CMessage> pMessage);
  void OnSetApplianceConnection(std::unique_ptr<CMessage> pMessage);
  void OnRemoteModuleInfo(std::unique_ptr<CMessage> pMessage);
  void StopAllModules(std::unique_ptr<CMessage> pMessage);
  void OnShutdownRequest(std::unique_ptr<CMessage> pMessage);
  void OnShutdownAccepted(std::unique_ptr<CMessage> pMessage);
  void HandleShutdownMessage(std::unique_ptr<CMessage> pMessage);

  bool IsFromLocalProcess(const CMessage& message) const;
  bool IsBetweenLocalModules(const CMessage& message) const;
  // Sends each its stop and arms the wait for them.
  void StopModules(const std::vector<uint16_t>& ids);
  std::string ModuleText(uint16_t nModuleId) const;
  void ReportShutdownWait(const std::string& strText);
  // The watch's report of the modules that have not consented yet.
  void ReportMissingConsent();
  // Shown where the program has no desktop: a line on standard error.
  void ShowMessage(const std::string& strText) const;

  CKernelIdentity m_Own;
  std::unique_ptr<CKernelThread> m_pKernel;
  std::unique_ptr<CKernelServices> m_pServices;
  // Its handlers are the kernel's: it goes after the kernel.
  std::unique_ptr<CKernelLinks> m_pLinks;
  CKernelConfig m_Config;
  bool m_bConfigOpened = false;
  bool m_bConfigSaved = false;
  int64_t m_nShutdownWait = kDefaultShutdownWait;

  // Written on the kernel thread; read by the watch's thread as well, under the lock.
  std::mutex m_answersMutex;
  std::vector<uint16_t> m_PendingAnswers;
  std::map<uint16_t, std::string> m_AnswerNames;
  // Kernel thread only.
  std::vector<uint16_t> m_PendingStops;
  // Stopped once the pending ones have.
  std::vector<uint16_t> m_LaterStops;
  bool m_bAwaitingAnswers = false;
  bool m_bQuitPosted = false;
  uint32_t m_nStopWaitTag = 0;
  CShutdownWatch m_Watch;
};
