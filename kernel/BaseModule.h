#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kernel/KernelSender.h"

class CMessage;
class CModuleContainer;
class CKernelInfo;
class CLogItem;

// The seven kernel hooks of a module, each bound to an operation of its container. Unbound
// (null) from the module's construction until the container creates it.
struct CModuleHooks {
  void (CModuleContainer::*pfnSendToKernel)(std::unique_ptr<CMessage>) = nullptr;
  void (CModuleContainer::*pfnSendToThread)(std::unique_ptr<CMessage>) = nullptr;
  std::unique_ptr<CMessage> (CModuleContainer::*pfnSendAndWait)(std::unique_ptr<CMessage>) = nullptr;
  bool (CModuleContainer::*pfnGetSetting)(const std::string&, std::string&, const std::string&) = nullptr;
  bool (CModuleContainer::*pfnSetSetting)(const std::string&, const std::string&) = nullptr;
  bool (CModuleContainer::*pfnRemoveSetting)(const std::string&) = nullptr;
  void (CModuleContainer::*pfnRequestStartStop)(uint16_t, bool) = nullptr;
};

// The base of every module. Its virtual operations are the module interface, which the
// module's container calls on the module's own thread; they are declared once, here, in this
// order: Log, HandleMessage, SendToClients, OnStart, OnModuleAnnounced, OnKernelInfo,
// OnKernelConnected, OnKernelNotice, OnKernelDisconnected, OnSettingsChanged, OnTimer,
// OnLogItem, OnLogItems, OnHotKey, CanStop.
//
// The kernel hooks are the only way a module sends, waits for an answer, reads and writes its
// settings or asks for another module's start or stop. Until the container binds them, each
// hook writes "Error: ..." on the debug output and drops what it was given.
//
// Threads: KernelSendMessage, ThreadSendMessage and Log may be called from any thread of the
// module (port threads, parsers, library callbacks); the hooks and the log level they read are
// set before OnStart. KernelSendMessageAndWait and the settings hooks belong to the module's
// own thread.
class CBaseModule : public CKernelSender {
 public:
  CBaseModule();
  ~CBaseModule() override;
  CBaseModule(const CBaseModule&) = delete;
  CBaseModule& operator=(const CBaseModule&) = delete;

  // Module interface.
  // Sends a log item to the kernel when the priority is at most the module's level.
  void Log(const std::string& strLabel, const std::string& strText, uint8_t nPriority,
           uint32_t nUserValue) override;
  // Every message not from a kernel, while the module runs. The container keeps and deletes
  // the message; a returned reply is sent by the container (build it with the reply
  // constructor of CMessage).
  virtual std::unique_ptr<CMessage> HandleMessage(CMessage& message) = 0;
  // A copy of the message to the module's subscribers; the caller keeps the message. The
  // value's meaning belongs to the module.
  virtual void SendToClients(const CMessage& message, uint32_t nValue) = 0;
  // Once, after the hooks are bound and the log level is set.
  virtual void OnStart() {}
  // A module of this or a linked server; nActive 0 means it has stopped.
  virtual void OnModuleAnnounced(uint16_t /*nModuleId*/, uint32_t /*nProcessId*/, int64_t /*nComputerId*/,
                                 uint32_t /*nActive*/) {}
  // The record lives only during the call.
  virtual void OnKernelInfo(const CKernelInfo& /*info*/) {}
  virtual void OnKernelConnected(uint8_t /*nProductId*/, int64_t /*nComputerId*/, uint32_t /*nAddress*/,
                                 uint32_t /*nProcessId*/) {}
  // An outgoing link to that address and port failed to open.
  virtual void OnKernelNotice(uint32_t /*nAddress*/, uint16_t /*nPort*/) {}
  virtual void OnKernelDisconnected(uint8_t /*nProductId*/, int64_t /*nComputerId*/, uint32_t /*nAddress*/,
                                    uint32_t /*nProcessId*/) {}
  virtual void OnSettingsChanged() {}
  virtual void OnTimer() {}
  // Items live only during the call.
  virtual void OnLogItem(const CLogItem& /*item*/) {}
  virtual void OnLogItems(const std::vector<CLogItem>& /*items*/) {}
  virtual void OnHotKey(uint32_t /*nKeyCode*/, int64_t /*nTime*/) {}
  // Asked before a shutdown that is not forced.
  virtual bool CanStop() { return true; }

  // Kernel hooks. Every message given to them is handed over.
  void KernelSendMessage(CMessage* pMessage) override;
  void KernelSendMessage(std::unique_ptr<CMessage> pMessage);
  // Posts to the module's own queue, from any thread; handled later on the module's thread.
  void ThreadSendMessage(CMessage* pMessage);
  void ThreadSendMessage(std::unique_ptr<CMessage> pMessage);
  // Sends the request and blocks the module's thread until the addressed module answers or
  // the wait times out (setting "replytimeout", milliseconds, default 30000). The reply, or
  // null for "no answer", a time-out or an unbound hook.
  std::unique_ptr<CMessage> KernelSendMessageAndWait(std::unique_ptr<CMessage> pRequest);
  // Text form: the found flag; a missing key gives the default.
  bool KernelGetSetting(const std::string& strKey, std::string& strValue, const std::string& strDefault);
  // Typed forms: true only when the key has a non-empty text (else the default is stored).
  bool KernelGetSetting(const std::string& strKey, int32_t& nValue, int32_t nDefault);
  bool KernelGetSetting(const std::string& strKey, uint8_t& nValue, uint8_t nDefault);
  bool KernelGetSetting(const std::string& strKey, uint32_t& nValue, uint32_t nDefault);
  bool KernelSetSetting(const std::string& strKey, const std::string& strValue);
  // Numbers are written as unsigned decimal: -1 becomes "4294967295".
  bool KernelSetSetting(const std::string& strKey, int32_t nValue);
  bool KernelSetSetting(const std::string& strKey, uint8_t nValue);
  bool KernelSetSetting(const std::string& strKey, uint32_t nValue);
  // Takes the key, and every key below it, out of the settings file; false when it was not there.
  bool KernelRemoveSetting(const std::string& strKey);
  void KernelStartStopModule(uint16_t nModuleId, bool bStart);

  // Senders built on the hooks.
  // Asks the timer service for ticks at that interval; each arrives as OnTimer.
  void RequestTimer(uint32_t nIntervalMs);
  // A notice with the value that the kernel receives and drops.
  void NotifyKernel(uint32_t nValue);

  uint16_t GetModuleId() const { return m_nModuleId; }
  uint8_t GetLogLevel() const { return m_nLogLevel.load(); }
  void SetLogLevel(uint8_t nLevel) { m_nLogLevel.store(nLevel); }

  // The container, set when it creates the module; not owned.
  CModuleContainer* m_pContainer = nullptr;

 private:
  friend class CModuleContainer;
  // Called by the container before OnStart.
  void Attach(CModuleContainer* pContainer, uint16_t nModuleId, const CModuleHooks& hooks);
  // False (with the debug line) when the container or the given hook is missing.
  bool CheckHook(bool bBound, const char* pszHookText) const;
  bool GetNumberText(const std::string& strKey, int64_t& nValue);

  uint16_t m_nModuleId = 0;
  std::atomic<uint8_t> m_nLogLevel{50};
  CModuleHooks m_Hooks;
};
