/*
 * Keeps the kernel's services in a list sorted by start order and runs those whose role mask
 * includes the current role. Start walks the list forwards and records what came up; Stop works
 * back through that record, so a service ends before the ones it was started after. The logging
 * thread, timer thread and keyboard hooks are created with the CKernelServices object and belong
 * to it, while the list entries for them only borrow pointers.
 */
#include "kernel/KernelServices.h"

#include <algorithm>

#include "foundation/DebugPrint.h"
#include "kernel/HotKeys.h"
#include "kernel/LoggingThread.h"
#include "kernel/MessageIds.h"
#include "kernel/NGSMessageThread.h"
#include "kernel/Package.h"
#include "kernel/TimerService.h"

namespace {

// The console's extras: the keyboard hook, a discovery query at once and a periodic tick for
// the kernel itself.
class CConsoleService : public CKernelService {
 public:
  CConsoleService(CNGSMessageQueue* pKernel, CTimerThread* pTimer, CKernelHooks* pHooks)
      : m_pKernel(pKernel), m_pTimer(pTimer), m_pHooks(pHooks) {}

  std::string GetName() const override { return "Keyboard hook"; }

  // An empty result means success; other text is the failure that CKernelServices::Start passes
  // on. The hook comes first, so a failure leaves no query or subscription posted.
  std::string Start() override {
    if (!m_pHooks->Install()) return "Could not install the keyboard hook";
    if (m_pKernel) {
      auto pQuery = std::make_unique<CMessage>(MSG_DISCOVER_NOW, CModuleAddress(0, 0, 0));
      pQuery->SetSource(CModuleAddress(0, 0, 0));
      m_pKernel->Post(std::move(pQuery));
    }
    auto pSubscribe = std::make_unique<CMessage>(MSG_TIMER_SUBSCRIBE, CModuleAddress(0, 0, 0));
    pSubscribe->SetSource(CModuleAddress(0, 0, 0));
    // The payload is a 64-bit value, here the address of the kernel's queue, followed by the tick
    // interval.
    pSubscribe->WriteInt64(static_cast<int64_t>(reinterpret_cast<intptr_t>(m_pKernel)))
        .WriteUInt(CKernelServices::kConsoleTickInterval);
    m_pTimer->Post(std::move(pSubscribe));
    return std::string();
  }

  void Stop() override { m_pHooks->Remove(); }

 private:
  CNGSMessageQueue* m_pKernel;
  CTimerThread* m_pTimer;
  CKernelHooks* m_pHooks;
};

}  // namespace

CThreadService::CThreadService(const std::string& strName, CNGSMessageThread* pThread)
    : m_strName(strName), m_pThread(pThread) {}

// Turns the thread's yes or no into the text a service reports, such as "Could not start the Timer
// service".
std::string CThreadService::Start() {
  if (m_pThread->Start()) return std::string();
  return "Could not start the " + m_strName;
}

void CThreadService::Stop() { m_pThread->Stop(); }

// Nothing runs yet: the objects are only created and listed, and Start brings them up. An empty
// log folder selects the CLoggingThread constructor that takes no folder.
CKernelServices::CKernelServices(const CKernelServiceSetup& setup)
    : m_pLogging(setup.strLogFolder.empty() ? std::make_unique<CLoggingThread>(setup.pKernel)
                                            : std::make_unique<CLoggingThread>(setup.pKernel, setup.strLogFolder)),
      m_pTimer(std::make_unique<CTimerThread>(setup.pKernel, setup.nProcessId, setup.nComputerId)),
      m_pHooks(std::make_unique<CKernelHooks>(setup.pKernel)) {
  Add(kOrderLogging, RoleBit(kRoleDataServer), std::make_unique<CThreadService>("Logging service", m_pLogging.get()));
  Add(kOrderTimer, kAllRoles, std::make_unique<CThreadService>("Timer service", m_pTimer.get()));
  Add(kOrderConsole, RoleBit(kRoleConsole),
      std::make_unique<CConsoleService>(setup.pKernel, m_pTimer.get(), m_pHooks.get()));
}

CKernelServices::~CKernelServices() {
  // Has to come before the list is cleared, since m_Started holds plain pointers to services that
  // the entries own.
  Stop();
  // Entries refer to the services below; they go first.
  m_Entries.clear();
}

// upper_bound finds the first entry with a greater order, so equal orders keep the sequence in
// which they were added: with 10, 20, 20 listed, another 20 goes last and a 15 goes second.
void CKernelServices::Add(int nOrder, uint32_t nRoles, std::unique_ptr<CKernelService> pService) {
  if (!pService) return;
  auto it = std::upper_bound(m_Entries.begin(), m_Entries.end(), nOrder,
                             [](int n, const SEntry& entry) { return n < entry.nOrder; });
  m_Entries.insert(it, SEntry{nOrder, nRoles, std::move(pService)});
}

// Stops at the first failure and leaves the earlier services running. A later call skips those and
// tries the failed one again.
bool CKernelServices::Start(uint32_t nRole, std::string& strFailure) {
  strFailure.clear();
  DebugPrint("   Starting services...\r\n");
  DebugPrint("   --------------------\r\n");
  for (SEntry& entry : m_Entries) {
    if (!(entry.nRoles & RoleBit(nRole))) continue;
    if (std::find(m_Started.begin(), m_Started.end(), entry.pService.get()) != m_Started.end()) continue;
    strFailure = entry.pService->Start();
    if (!strFailure.empty()) return false;
    // Recorded only after success, so Stop is not called on a service that failed to start.
    m_Started.push_back(entry.pService.get());
  }
  return true;
}

void CKernelServices::Stop() {
  if (m_Started.empty()) return;
  DebugPrint("\r\n\r\n   Stopping services...\r\n");
  DebugPrint("   --------------------\r\n");
  while (!m_Started.empty()) {
    CKernelService* pService = m_Started.back();
    // Taken off the record before it is stopped, so no service is stopped twice; a further Stop,
    // as from the destructor, finds nothing to do.
    m_Started.pop_back();
    pService->Stop();
  }
}

std::vector<std::string> CKernelServices::GetStartedNames() const {
  std::vector<std::string> names;
  for (const CKernelService* pService : m_Started) names.push_back(pService->GetName());
  return names;
}
