#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CNGSMessageQueue;
class CNGSMessageThread;
class CLoggingThread;
class CTimerThread;
class CKernelHooks;

// One service of the kernel as its start list sees it.
class CKernelService {
 public:
  virtual ~CKernelService() = default;
  // Shown in the start and stop reports.
  virtual std::string GetName() const = 0;
  // Empty when the service runs; otherwise the failure text that the kernel logs.
  virtual std::string Start() = 0;
  // Called once for every service whose Start succeeded.
  virtual void Stop() = 0;
};

// A service that is one message thread.
class CThreadService : public CKernelService {
 public:
  // The thread is not owned.
  CThreadService(const std::string& strName, CNGSMessageThread* pThread);
  std::string GetName() const override { return m_strName; }
  std::string Start() override;
  void Stop() override;

 private:
  std::string m_strName;
  CNGSMessageThread* m_pThread;
};

// Who the services serve: the kernel's queue and its own address parts.
struct CKernelServiceSetup {
  CNGSMessageQueue* pKernel = nullptr;  // must outlive the services
  uint32_t nProcessId = 0;
  int64_t nComputerId = 0;
  std::string strLogFolder;             // the logging service's folder, ending with '/'
};

// The kernel's services and the one ordered list through which they start and stop.
//
// Every service has a place in the order and the roles it runs in. Start runs the entries of
// the role in ascending place and ends at the first failure, leaving the services already
// started running; Stop stops exactly the started ones, in reverse order, so the logging
// service (first) stops last and records the others' ends. A service added later only adds
// its entry at its place.
//
// The logging service, the timer service and the hot keys are built here; the kernel reaches
// their queues through the getters. Start and Stop run on the kernel thread.
class CKernelServices {
 public:
  // Places in the start order.
  static constexpr int kOrderLogging = 100;
  static constexpr int kOrderTimer = 200;
  static constexpr int kOrderDiscovery = 300;
  static constexpr int kOrderConsole = 350;  // keyboard hook, first query, kernel tick
  static constexpr int kOrderListener = 400;
  static constexpr int kOrderTimeService = 500;

  static constexpr uint32_t RoleBit(uint32_t nRole) { return nRole < 32 ? 1u << nRole : 0u; }
  static constexpr uint32_t kAllRoles = 0xFFFFFFFFu;

  // The kernel's tick in the console role, in milliseconds.
  static constexpr uint32_t kConsoleTickInterval = 60000;

  explicit CKernelServices(const CKernelServiceSetup& setup);
  ~CKernelServices();
  CKernelServices(const CKernelServices&) = delete;
  CKernelServices& operator=(const CKernelServices&) = delete;

  // Enters a service at its place; entries at the same place keep the order of adding.
  void Add(int nOrder, uint32_t nRoles, std::unique_ptr<CKernelService> pService);

  // Starts the role's services in order. False at the first failure, with the service's text.
  bool Start(uint32_t nRole, std::string& strFailure);
  // Stops the started services in reverse order.
  void Stop();

  CLoggingThread* GetLogging() const { return m_pLogging.get(); }
  CTimerThread* GetTimer() const { return m_pTimer.get(); }
  CKernelHooks* GetHooks() const { return m_pHooks.get(); }

  // Names of the started services in their start order.
  std::vector<std::string> GetStartedNames() const;

 private:
  struct SEntry {
    int nOrder;
    uint32_t nRoles;
    std::unique_ptr<CKernelService> pService;
  };

  std::unique_ptr<CLoggingThread> m_pLogging;
  std::unique_ptr<CTimerThread> m_pTimer;
  std::unique_ptr<CKernelHooks> m_pHooks;
  std::vector<SEntry> m_Entries;             // in start order
  std::vector<CKernelService*> m_Started;    // in start order
};
