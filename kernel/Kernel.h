#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "kernel/Computer.h"
#include "kernel/ModuleDescriptor.h"
#include "kernel/NGSMessageThread.h"

class CModuleContainer;

// The kernel as the host and the modules see it: one message thread through which every
// message of the process passes, the module registry, and requests that any thread may make.
// Each request builds one message for the kernel itself (module 0, process 0, computer 0)
// and posts it to the kernel's own queue; nothing is done on the caller's thread.
class CKernel : public CNGSMessageThread {
 public:
  // The observer is the host's queue for host messages; not owned, may be null.
  explicit CKernel(CNGSMessageQueue* pObserver);
  ~CKernel() override;

  // Registers a module with the local process; its container's thread starts at once. Null
  // when the id is taken.
  virtual CModuleContainer* RegisterModule(const CModuleDescriptor& descriptor) = 0;
  // The containers of the local process in ascending module id; null at the end.
  virtual CModuleContainer* GetFirstModule(CModulePosition& position) = 0;
  virtual CModuleContainer* GetNextModule(CModulePosition& position) = 0;
  virtual CModuleContainer* FindModule(uint16_t nModuleId) = 0;

  void RequestSelectLanguage(int32_t nLanguageId);
  void RequestApplianceMode(uint32_t bEnabled);
  void RequestStartStopModule(uint16_t nModuleId, bool bStart);
  void RequestStartAllModules();
  void RequestStopAllModules();
  void RequestStopListening();
  void RequestOpenConnection(int32_t nAddress, uint16_t nPort);
  void RequestCloseAllConnections();
  void RequestShutdown(uint32_t bForced);
  void RequestRemoteShutdown(uint32_t nValue);
  void RequestDiscovery();
  void RequestSetRemote(const std::string& strRoot);

  // When set, every routed message is traced on the debug output.
  void SetVerboseTrace(bool bVerbose) { m_bVerboseTrace.store(bVerbose); }
  bool IsVerboseTrace() const { return m_bVerboseTrace.load(); }
  // Links to peers of the own product on this computer and on others.
  int32_t GetLocalLinkCount() const { return m_nLocalLinks.load(); }
  int32_t GetRemoteLinkCount() const { return m_nRemoteLinks.load(); }
  // Kernel thread: one link more or less; a count never goes below 0.
  void ChangeLinkCount(bool bRemote, int32_t nDelta);
  CNGSMessageQueue* GetObserver() const { return m_pObserver; }

 protected:
  void PostRequest(uint16_t nId, uint16_t nToModule = 0);

  CNGSMessageQueue* m_pObserver;
  std::atomic<bool> m_bVerboseTrace{false};
  std::atomic<int32_t> m_nLocalLinks{0};
  std::atomic<int32_t> m_nRemoteLinks{0};
};
