#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kernel/KernelIdentity.h"
#include "kernel/KernelObserver.h"

class CControlServer;
class CTrayIcon;
class CTrayNotifier;

// The program's main-thread object: it creates the kernel and the tray icon, runs the main
// loop, registers the modules when the kernel's services run, and tears everything down in a
// fixed order when the kernel reports that every module has stopped.
//
// The main loop, until the tray's quit message: each pass takes at most one tray message and at
// most one host message, then sleeps a millisecond. An exception in a pass costs that message
// and leaves an error report; the loop goes on.
//
// Run's teardown deletes the kernel exactly once (its deletion saves the configuration, stops
// the services and ends the modules' threads); nothing else deletes it.
class CServer : public CKernelObserver {
 public:
  // The kernel of the program's product record.
  CServer();
  // The kernel of the given identity (tests). With a data folder, the control channel listens
  // there.
  explicit CServer(const CKernelIdentity& own);
  ~CServer() override;

  // 0 after a shutdown asked for here or by a peer; 1 when the kernel could not start its
  // services (the kernel has said why on standard error).
  int Run();
  // The modules of GetServerModules, then the request to start them all.
  void RegisterModules(int64_t nComputerId);

  // Only while Run runs; for tests, from the main thread or the tray's any-thread operations.
  CTrayIcon* GetTray() const { return m_pTray.get(); }
  // Set before Run: a notifier of the tests' own.
  void SetNotifier(CTrayNotifier* pNotifier) { m_pNotifier = pNotifier; }
  // The control channel's socket file in the data folder.
  static std::string GetControlSocketName(uint32_t nRole);

  void OnMessagePosted() override {}
  void OnKernelReady(int64_t nComputerId) override;
  void OnConnected(uint8_t nProductId, uint32_t nRole, const std::string& strHostName, int64_t nComputerId,
                   uint32_t nAddress, uint32_t nProcessId) override;
  void OnDisconnected(uint8_t nProductId, uint32_t nRole, const std::string& strHostName, int64_t nComputerId,
                      uint32_t nAddress, uint32_t nProcessId) override;
  void OnQuit() override;
  void OnKernelInfo(const CKernelInfo& info) override;

 private:
  void MainLoop();
  // One pass; the running flag as the tray left it.
  bool Pass(bool bRunning);
  void StartControl();
  void ReportException(const char* pszWhat);

  std::optional<CKernelIdentity> m_Own;
  std::unique_ptr<CTrayIcon> m_pTray;
  std::unique_ptr<CControlServer> m_pControl;
  CTrayNotifier* m_pNotifier = nullptr;
  bool m_bKernelReady = false;
};
