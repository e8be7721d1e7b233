#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/ObjectMap.h"
#include "foundation/Parameters.h"
#include "kernel/Computer.h"
#include "kernel/Kernel.h"
#include "kernel/KernelIdentity.h"
#include "kernel/LinkTable.h"

class CNGSModule;

// The kernel thread: routes every message by its destination to a kernel request handled
// here, to a module container of this process, or towards another process through the
// computer that holds it (a linked peer's process posts it to its link). It owns the tree of
// known computers, processes and modules, and the services.
//
// Routing, for each message: in shutdown mode the shutdown filter takes it. A destination
// module other than 0 goes to that computer (0: the own one) and process (0: the local one);
// module 0 of process 0 or of the own process is a kernel request, dispatched by message id
// to the handler registered for it (unknown ids are dropped); module 0 of another process is
// routed like a module, with the computer id as it is. Messages for computers or processes
// that are not in the tree are dropped.
//
// Extending: handlers for further kernel requests are registered with SetHandler, the start
// and stop of the services with SetServiceHooks, before Start (or later on the kernel thread);
// a registered handler replaces an earlier one for the same id. The thread is started by Start
// once the kernel is set up.
//
// Threads: the tree and the tables are used by the kernel thread; the registry operations of
// CKernel may be called from the host thread as well and take the tree's lock, which the
// kernel thread holds while it handles a message. Handlers run under that lock. Everything
// else reaches the kernel by posting to its queue.
class CKernelThread : public CKernel {
 public:
  using Handler = std::function<void(std::unique_ptr<CMessage>)>;

  static constexpr uint32_t kNoLogTarget = 0xFFFFFFFF;
  static constexpr uint32_t kNoTimeSource = 0xFFFFFFFF;
  // Synchronises the shared clock with the time service at an IPv4 address; gives the new
  // clock in whole seconds, 0 when the exchange failed.
  using ClockSync = std::function<int32_t(uint32_t nAddress)>;

  // Creates the own computer with the local process. The thread is not started yet.
  CKernelThread(CNGSMessageQueue* pObserver, const CKernelIdentity& own);
  // Stops the thread (which stops the services), then deletes the tree and the services.
  ~CKernelThread() override;

  CModuleContainer* RegisterModule(const CModuleDescriptor& descriptor) override;
  CModuleContainer* GetFirstModule(CModulePosition& position) override;
  CModuleContainer* GetNextModule(CModulePosition& position) override;
  CModuleContainer* FindModule(uint16_t nModuleId) override;

  void SetHandler(uint16_t nId, Handler handler);
  // The handler registered for the id, empty when there is none: lets a handler be wrapped.
  Handler GetHandler(uint16_t nId) const;
  // Replaces the shutdown filter (default: log items go to logging, the rest is dropped).
  void SetShutdownFilter(Handler filter);
  // Run on the kernel thread: start before the first message, stop after the last. A start
  // that fails deals with the failure itself (log, shutdown request).
  using ServiceHook = std::function<void()>;
  void SetServiceHooks(ServiceHook start, ServiceHook stop);
  // Where log items, log reads and error reports go while no log target is set.
  void SetLoggingQueue(CNGSMessageQueue* pQueue) { m_pLoggingQueue = pQueue; }

  // Shared operations, for the kernel thread.
  // A log item of module 0 (text cut to 127 characters) posted to the own queue.
  void Log(const std::string& strLabel, const std::string& strText, uint8_t nPriority);
  CComputer* FindComputer(int64_t nComputerId) const { return m_Computers.Lookup(nComputerId); }
  // The computer of that id, created when it is not known; an existing one is never replaced.
  CComputer* AddComputer(int64_t nComputerId, uint32_t nAddress);
  CComputer* GetLocalComputer() const { return m_pLocalComputer; }
  const CObjectMap<int64_t, CComputer>& GetComputers() const { return m_Computers; }
  // A copy, from the own kernel, to every active container of the local process in ascending
  // module id; the caller keeps the message.
  void SendToLocalModules(const CMessage& message);
  // A copy, from the own kernel, to the kernel of every known process but the own, in
  // ascending computer and process id; the caller keeps the message.
  void SendToPeerKernels(const CMessage& message);
  void PostToObserver(std::unique_ptr<CMessage> pMessage);
  // Routing without the shutdown filter.
  void Route(std::unique_ptr<CMessage> pMessage);
  // MSG_MODULE_ADDED to the local modules and MSG_MODULE_ANNOUNCE to the peer kernels.
  void AnnounceModule(int64_t nComputerId, uint32_t nAddress, uint32_t nProcessId, CNGSModule& module);
  // To the log target's kernel while one is set and linked, else to the logging service. An
  // item that came from a peer is always written here: sent on, two servers that are each
  // other's log target would pass every item back and forth for ever.
  void ForwardToLogging(std::unique_ptr<CMessage> pMessage);
  void SetLogTarget(uint32_t nProcessId, int64_t nComputerId);
  void ClearLogTarget() { SetLogTarget(kNoLogTarget, 0x7FFFFFFFFFFFFFFF); }
  uint32_t GetLogTargetProcess() const { return m_nLogTargetProcess; }
  int64_t GetLogTargetComputer() const { return m_nLogTargetComputer; }

  // The time source: the IPv4 address (network byte order) of the peer whose time service
  // this kernel follows, kNoTimeSource when there is none. Set when a link to a server of the
  // own product on another computer opens; cleared when that link closes or all close.
  uint32_t GetTimeSource() const { return m_nTimeSource.load(); }
  bool HasTimeSource() const { return GetTimeSource() != kNoTimeSource; }
  void SetTimeSource(uint32_t nAddress) { m_nTimeSource.store(nAddress); }
  void ClearTimeSource() { SetTimeSource(kNoTimeSource); }
  // The time service's synchronisation, set by whoever builds it; none by default.
  void SetClockSync(ClockSync fnSync);
  // Kernel thread: synchronises with the time service at the address through the hook (0
  // without one) and posts MSG_HOST_CLOCK_SYNCED with the result to the observer.
  int32_t SyncClock(uint32_t nAddress);

  bool IsShutdownMode() const { return m_bShutdownMode; }
  void SetShutdownMode(bool bOn) { m_bShutdownMode = bOn; }
  const CKernelIdentity& GetIdentity() const { return m_Own; }
  // Made in this process (by the kernel, a service, a link's threads or a local module), not
  // received from a peer: a link gives every frame its peer's process and computer as source.
  bool IsFromThisProcess(const CMessage& message) const;
  // The handles of the links and the outgoing links that are still connecting.
  CLinkTable& GetLinkTable() { return m_LinkTable; }
  CParameters& GetParameters() { return m_Parameters; }

  // Diagnostic texts.
  std::string GetSystemInfoText(bool bWithLinkState) const;
  std::string GetPromptText(const std::string& strText, bool bIndent) const;

 protected:
  void OnStart() override;
  void OnStop() override;
  void HandleMessage(std::unique_ptr<CMessage> pMessage) override;
  void DispatchKernelMessage(std::unique_ptr<CMessage> pMessage);
  // The service hooks; without them there is nothing to start.
  virtual void StartServices();
  virtual void StopServices();

 private:
  void Deliver(int64_t nComputerId, uint32_t nProcessId, std::unique_ptr<CMessage> pMessage);
  void DefaultShutdownFilter(std::unique_ptr<CMessage> pMessage);

  // Kernel requests handled here.
  void OnModuleListRequest(std::unique_ptr<CMessage> pMessage);
  void OnModuleInitialised(std::unique_ptr<CMessage> pMessage);
  void StartAllModules(std::unique_ptr<CMessage> pMessage);
  void OnModuleStateChanged(std::unique_ptr<CMessage> pMessage);
  void OnKernelInfo(std::unique_ptr<CMessage> pMessage);
  void OnRemoteLogItem(std::unique_ptr<CMessage> pMessage);
  void OnForward(std::unique_ptr<CMessage> pMessage);
  void OnSetLanguage(std::unique_ptr<CMessage> pMessage);
  void OnSetRemote(std::unique_ptr<CMessage> pMessage);
  void OnRemoteShutdown(std::unique_ptr<CMessage> pMessage);
  void PassToLocalProcess(std::unique_ptr<CMessage> pMessage);

  CKernelIdentity m_Own;
  mutable std::recursive_mutex m_treeMutex;
  CObjectMap<int64_t, CComputer> m_Computers;  // owned
  CComputer* m_pLocalComputer = nullptr;
  std::map<uint16_t, Handler> m_Handlers;
  Handler m_ShutdownFilter;
  bool m_bShutdownMode = false;
  ServiceHook m_StartServices;
  ServiceHook m_StopServices;
  CNGSMessageQueue* m_pLoggingQueue = nullptr;
  uint32_t m_nLogTargetProcess = kNoLogTarget;
  int64_t m_nLogTargetComputer = 0x7FFFFFFFFFFFFFFF;
  std::atomic<uint32_t> m_nTimeSource{kNoTimeSource};
  // Outlives the tree, whose links leave it as they are deleted.
  CLinkTable m_LinkTable;
  ClockSync m_ClockSync;
  CParameters m_Parameters;
};
