/*
 * Loads the P3 and P98 settings, keeps them for protocol objects on other threads, and passes
 * posted messages to the module's queue. LoadProtocolSettings fills local objects and hands them
 * to the setters, so the mutex is held just for the copy and not while settings are read or
 * parsed. The getters return copies, which a later load does not change.
 */
#include "decoders/ProtocolOwner.h"

#include <string>

#include "kernel/Message.h"

void CProtocolOwner::LoadProtocolSettings() {
  SP3Settings settings;
  std::string strText;
  // An absent or empty text skips the parser, so the log line is for text that is present but
  // unreadable.
  if (KernelGetSetting(kEnvelopeKeySetting, strText, std::string()) && !strText.empty() &&
      !SP3Settings::ParseEnvelopeKey(strText, settings.envelopeKey)) {
    Log("p3settings", std::string("The setting ") + kEnvelopeKeySetting +
                          " is not 32 hexadecimal digits; the built-in envelope key is used.",
        50, 0);
  }
  if (KernelGetSetting(kEnableSpecialSetting, strText, std::string()) && !strText.empty()) {
    settings.bHasEnableSpecial = SP3Settings::ParseValue64(strText, settings.nEnableSpecial);
    if (!settings.bHasEnableSpecial)
      Log("p3settings", std::string("The setting ") + kEnableSpecialSetting + " is not a 64-bit number.", 50, 0);
  }
  SetP3Settings(settings);

  SP98Settings p98;
  if (KernelGetSetting(kModeGuardSetting, strText, std::string()) && !strText.empty() &&
      !SP98Settings::ParseModeGuard(strText, p98.strModeGuard)) {
    Log("p98settings", std::string("The setting ") + kModeGuardSetting +
                           " is not seven decimal digits; the protocol-mode command is not sent.",
        50, 0);
  }
  SetP98Settings(p98);
}

SP3Settings CProtocolOwner::GetP3Settings() const {
  // The returned copy is made before the lock is released.
  std::lock_guard<std::mutex> lock(m_settingsMutex);
  return m_P3Settings;
}

void CProtocolOwner::SetP3Settings(const SP3Settings& settings) {
  std::lock_guard<std::mutex> lock(m_settingsMutex);
  m_P3Settings = settings;
}

SP98Settings CProtocolOwner::GetP98Settings() const {
  std::lock_guard<std::mutex> lock(m_settingsMutex);
  return m_P98Settings;
}

void CProtocolOwner::SetP98Settings(const SP98Settings& settings) {
  std::lock_guard<std::mutex> lock(m_settingsMutex);
  m_P98Settings = settings;
}

void CProtocolOwner::PostDecoderMessage(std::unique_ptr<CMessage> pMessage) { ThreadSendMessage(std::move(pMessage)); }
