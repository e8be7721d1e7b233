/*
 * Gives a module its link to the container that owns it: messages, log items, settings, timer
 * requests and start or stop requests leave through member-function pointers that Attach stores.
 * Log, RequestTimer and NotifyKernel build a message and pass it to KernelSendMessage, while the
 * numeric settings calls convert to or from text and use the string forms. The hooks are plain
 * fields without a lock, so Attach has to finish before another thread of the module uses them.
 */
#include "kernel/BaseModule.h"

#include <cstdio>
#include <cstdlib>

#include "foundation/DebugPrint.h"
#include "kernel/LogItem.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"
#include "kernel/ModuleContainer.h"

namespace {
constexpr const char* kNoContainer = "m_pContainer not assigned";
}

CBaseModule::CBaseModule() = default;

CBaseModule::~CBaseModule() = default;

void CBaseModule::Attach(CModuleContainer* pContainer, uint16_t nModuleId, const CModuleHooks& hooks) {
  m_pContainer = pContainer;
  m_nModuleId = nModuleId;
  m_Hooks = hooks;
}

// The container is tested first because a bound hook still needs an object to be called on. A null
// pszHookText makes a missing hook fail without a debug line.
bool CBaseModule::CheckHook(bool bBound, const char* pszHookText) const {
  if (!m_pContainer) {
    DebugPrint("Error: %s\n", kNoContainer);
    return false;
  }
  if (!bBound) {
    if (pszHookText) DebugPrint("Error: %s\n", pszHookText);
    return false;
  }
  return true;
}

void CBaseModule::Log(const std::string& strLabel, const std::string& strText, uint8_t nPriority,
                      uint32_t nUserValue) {
  // Larger numbers are less important: at the initial level of 50, priority 50 is sent and 51 is
  // dropped before any item or message is built.
  if (nPriority > m_nLogLevel.load()) return;
  CLogItem item(strLabel, strText, nPriority, nUserValue);
  auto pMessage = std::make_unique<CMessage>(MSG_LOG_ITEM, 0, 0, 0);
  item.Serialize(*pMessage, false);
  KernelSendMessage(std::move(pMessage));
}

// Takes ownership of the raw pointer at once, so the message is deleted even when the hook is
// unbound; the caller must not use or delete it afterwards.
void CBaseModule::KernelSendMessage(CMessage* pMessage) {
  KernelSendMessage(std::unique_ptr<CMessage>(pMessage));
}

void CBaseModule::KernelSendMessage(std::unique_ptr<CMessage> pMessage) {
  if (!CheckHook(m_Hooks.pfnSendToKernel != nullptr, "KernelSendMessage not assigned")) return;
  (m_pContainer->*m_Hooks.pfnSendToKernel)(std::move(pMessage));
}

void CBaseModule::ThreadSendMessage(CMessage* pMessage) {
  ThreadSendMessage(std::unique_ptr<CMessage>(pMessage));
}

void CBaseModule::ThreadSendMessage(std::unique_ptr<CMessage> pMessage) {
  // Undeliverable before the hooks are bound; the message is freed rather than lost.
  if (!CheckHook(m_Hooks.pfnSendToThread != nullptr, "ThreadSendMessage not assigned")) return;
  (m_pContainer->*m_Hooks.pfnSendToThread)(std::move(pMessage));
}

std::unique_ptr<CMessage> CBaseModule::KernelSendMessageAndWait(std::unique_ptr<CMessage> pRequest) {
  // Null also stands for an unbound hook here, without a debug line; the request is then destroyed
  // on return.
  if (!m_pContainer || !m_Hooks.pfnSendAndWait) return nullptr;
  return (m_pContainer->*m_Hooks.pfnSendAndWait)(std::move(pRequest));
}

bool CBaseModule::KernelGetSetting(const std::string& strKey, std::string& strValue,
                                   const std::string& strDefault) {
  if (!CheckHook(m_Hooks.pfnGetSetting != nullptr, "KernelGetSetting not assigned")) return false;
  std::string strText;
  // The hook gets an empty default and a local string, so strValue receives the caller's default
  // only after the lookup has failed.
  if (!(m_pContainer->*m_Hooks.pfnGetSetting)(strKey, strText, std::string())) {
    strValue = strDefault;
    return false;
  }
  strValue = strText;
  return true;
}

// atol's reading (leading blanks, a sign, digits; 0 when there are none), but in 64 bits so
// that every text the setters write reads back: "%u" texts up to 4294967295.
bool CBaseModule::GetNumberText(const std::string& strKey, int64_t& nValue) {
  std::string strText;
  // The result is ignored because strText stays empty when the hook is unbound, and an empty
  // stored text counts as not found too. A text without digits, such as "abc", counts as found and
  // yields 0.
  KernelGetSetting(strKey, strText, std::string());
  if (strText.empty()) return false;
  nValue = std::strtoll(strText.c_str(), nullptr, 10);
  return true;
}

bool CBaseModule::KernelGetSetting(const std::string& strKey, int32_t& nValue, int32_t nDefault) {
  int64_t n = 0;
  const bool bFound = GetNumberText(strKey, n);
  // Going through uint32_t restores negative numbers: -1 is stored as "4294967295", read as that
  // 64-bit value, and becomes -1 again.
  nValue = bFound ? static_cast<int32_t>(static_cast<uint32_t>(n)) : nDefault;
  return bFound;
}

bool CBaseModule::KernelGetSetting(const std::string& strKey, uint8_t& nValue, uint8_t nDefault) {
  int64_t n = 0;
  const bool bFound = GetNumberText(strKey, n);
  // Keeps the low eight bits without a range check, so a stored "300" reads as 44.
  nValue = bFound ? static_cast<uint8_t>(n) : nDefault;
  return bFound;
}

bool CBaseModule::KernelGetSetting(const std::string& strKey, uint32_t& nValue, uint32_t nDefault) {
  int64_t n = 0;
  const bool bFound = GetNumberText(strKey, n);
  nValue = bFound ? static_cast<uint32_t>(n) : nDefault;
  return bFound;
}

bool CBaseModule::KernelSetSetting(const std::string& strKey, const std::string& strValue) {
  if (!CheckHook(m_Hooks.pfnSetSetting != nullptr, "KernelSetSetting not assigned")) return false;
  return (m_pContainer->*m_Hooks.pfnSetSetting)(strKey, strValue);
}

bool CBaseModule::KernelRemoveSetting(const std::string& strKey) {
  if (!CheckHook(m_Hooks.pfnRemoveSetting != nullptr, "KernelRemoveSetting not assigned")) return false;
  return (m_pContainer->*m_Hooks.pfnRemoveSetting)(strKey);
}

bool CBaseModule::KernelSetSetting(const std::string& strKey, uint32_t nValue) {
  // The longest text, "4294967295", needs 11 bytes with its terminator.
  char szText[16];
  std::snprintf(szText, sizeof szText, "%u", nValue);
  return KernelSetSetting(strKey, std::string(szText));
}

bool CBaseModule::KernelSetSetting(const std::string& strKey, int32_t nValue) {
  // The cast selects the uint32_t overload; without it this function would call itself endlessly.
  return KernelSetSetting(strKey, static_cast<uint32_t>(nValue));
}

bool CBaseModule::KernelSetSetting(const std::string& strKey, uint8_t nValue) {
  return KernelSetSetting(strKey, static_cast<uint32_t>(nValue));
}

void CBaseModule::KernelStartStopModule(uint16_t nModuleId, bool bStart) {
  if (!CheckHook(m_Hooks.pfnRequestStartStop != nullptr, "KernelStartStopModule not assigned")) return;
  (m_pContainer->*m_Hooks.pfnRequestStartStop)(nModuleId, bStart);
}

void CBaseModule::RequestTimer(uint32_t nIntervalMs) {
  auto pMessage = std::make_unique<CMessage>(MSG_TIMER_SUBSCRIBE, 0, 0, 0);
  // The module's own address travels as a 64-bit integer, ahead of the interval. It doesn't keep
  // the module alive.
  pMessage->WriteInt64(static_cast<int64_t>(reinterpret_cast<uintptr_t>(this)));
  pMessage->WriteUInt(nIntervalMs);
  KernelSendMessage(std::move(pMessage));
}

void CBaseModule::NotifyKernel(uint32_t nValue) {
  auto pMessage = std::make_unique<CMessage>(MSG_NOTIFY_KERNEL, 0, 0, 0);
  pMessage->WriteUInt(nValue);
  KernelSendMessage(std::move(pMessage));
}
