/*
 * Runs the server on the main thread: it creates the kernel, sets the tray object and the control
 * channel on top of it, and loops until the tray has handled its quit message. Kernel callbacks go
 * on to the tray, and OnKernelReady also registers the modules. Teardown order matters: the
 * control channel stops first because its handler uses the tray, then the kernel is deleted while
 * the tray its callbacks reach still exists, and the tray goes last.
 */
#include "app/Server.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

#include "app/ControlChannel.h"
#include "app/ServerModules.h"
#include "app/TrayIcon.h"
#include "foundation/DebugPrint.h"
#include "kernel/CrashReport.h"
#include "kernel/KernelThread.h"
#include "kernel/Message.h"
#include "kernel/Package.h"
#include "platform/CrashHandler.h"

CServer::CServer() = default;

CServer::CServer(const CKernelIdentity& own) : m_Own(own) {}

CServer::~CServer() {
  m_pControl.reset();
  DeleteKernel();
  m_pTray.reset();
}

std::string CServer::GetControlSocketName(uint32_t nRole) {
  const CPackage* pPackage = CPackage::GetInstance();
  const std::string strFamily = pPackage ? pPackage->GetFamilyName() : "Velion";
  // With no package and role 1 this gives "VLN_Velion_PROGRAM1.ctl". The role in the name keeps
  // servers of different roles apart in one folder.
  return "VLN_" + strFamily + "_PROGRAM" + std::to_string(nRole) + ".ctl";
}

int CServer::Run() {
  CKernelThread* pKernel = m_Own ? CreateKernel(*m_Own) : CreateKernel();
  if (!pKernel) {
    std::fputs("The kernel could not be created.\n", stderr);
    return 1;
  }
  pKernel->SetVerboseTrace(true);
  m_pTray = std::make_unique<CTrayIcon>(pKernel, m_pNotifier);
  m_pTray->ShowIcon(true);
  StartControl();

  MainLoop();

  // No control command reaches the tray from here on.
  if (m_pControl) m_pControl->Stop();
  m_pTray->ShowIcon(false);
  // A kernel that quit without ever running its services failed to start, unless the quit
  // was asked for here before they ran.
  const bool bStartFailed = !m_bKernelReady && !m_pTray->IsCloseRequested();
  DeleteKernel();
  m_pControl.reset();
  m_pTray.reset();
  return bStartFailed ? 1 : 0;
}

void CServer::StartControl() {
  const std::string strFolder = GetKernel()->GetIdentity().strDataFolder;
  if (strFolder.empty()) return;
  CTrayIcon* pTray = m_pTray.get();
  m_pControl = std::make_unique<CControlServer>(
      [pTray](const std::string& strCommand, const std::string* pAnswer) {
        return pTray->HandleControl(strCommand, pAnswer);
      });
  // Stop runs on the main thread and joins connection threads that may be waiting for that same
  // thread to answer. The flag lets them give up soon instead of sitting out their full wait, and
  // it is set before Start so that the first command already has it.
  pTray->SetControlStopping(m_pControl->GetStoppingFlag());
  std::string strError;
  if (!m_pControl->Start(strFolder, GetControlSocketName(GetKernel()->GetIdentity().nRole), strError)) {
    // The server runs on; the signals still close it.
    GetKernel()->Log("ctlerror", strError, 50);
    std::fprintf(stderr, "%s\n", strError.c_str());
    m_pControl.reset();
  }
}

void CServer::MainLoop() {
  bool bRunning = true;
  while (bRunning) bRunning = Pass(bRunning);
}

bool CServer::Pass(bool bRunning) {
  try {
    // If this throws, bRunning keeps the value it came in with and the loop goes on. After the
    // quit message the pass still handles one host message before the loop ends.
    bRunning = m_pTray->PumpMessages();
    if (std::unique_ptr<CMessage> pMessage = Get(false)) DispatchObserverMessage(*pMessage);
  } catch (const std::exception& e) {
    ReportException(e.what());
  } catch (...) {
    ReportException("an exception of unknown type");
  }
  // Outside the try block, so a pass that throws every time still sleeps and does not spin.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return bRunning;
}

void CServer::ReportException(const char* pszWhat) {
  DebugPrint("Exception in the main loop: %s\r\n", pszWhat);
  platform::CCrashContext context;
  // The stack has already unwound to Pass here, so the context shows the main loop and not the
  // place of the throw.
  platform::CaptureCrashContext(context);
  WriteCrashReport(context, kCodeCppException, GetKernel());
}

void CServer::RegisterModules(int64_t /*nComputerId*/) {
  CKernelThread* pKernel = GetKernel();
  if (!pKernel) return;
  for (const CModuleDescriptor& descriptor : GetServerModules(CPackage::GetInstance()))
    pKernel->RegisterModule(descriptor);
  pKernel->RequestStartAllModules();
}

void CServer::OnKernelReady(int64_t nComputerId) {
  // Run reads this after the loop: a quit without it, and without a close request, gives exit code
  // 1.
  m_bKernelReady = true;
  if (m_pTray) m_pTray->OnServicesStarted();
  RegisterModules(nComputerId);
}

void CServer::OnConnected(uint8_t nProductId, uint32_t /*nRole*/, const std::string& strHostName, int64_t nComputerId,
                          uint32_t nAddress, uint32_t nProcessId) {
  if (m_pTray) m_pTray->OnPeerConnected(nProductId, nComputerId, nAddress, nProcessId, strHostName);
}

void CServer::OnDisconnected(uint8_t nProductId, uint32_t /*nRole*/, const std::string& /*strHostName*/,
                             int64_t nComputerId, uint32_t nAddress, uint32_t nProcessId) {
  if (m_pTray) m_pTray->OnPeerDisconnected(nProductId, nComputerId, nAddress, nProcessId);
}

void CServer::OnQuit() {
  // Does not end the loop itself: the quit waits in the tray's queue behind earlier messages,
  // which are handled first, one a pass.
  if (m_pTray) m_pTray->PostQuit();
}

void CServer::OnKernelInfo(const CKernelInfo& info) {
  if (m_pTray) m_pTray->OnKernelInfo(info);
}
