#pragma once
#include <atomic>
#include <memory>
#include <mutex>

#include "decoders/p3/P3Settings.h"
#include "decoders/p98/P98Settings.h"
#include "decoders/p98/P98Shared.h"
#include "kernel/BaseModule.h"

class CMessage;

// The module that protocol objects work for: the Decoder Manager derives from it. Protocol
// objects live on port threads and servers, so everything they take from their owner here
// is safe to call from any thread; only LoadProtocolSettings belongs to the module's own
// thread, where the settings hooks run.
//
// Module settings (texts in the module's settings file):
//   "P3/EnvelopeKey"        32 hexadecimal digits, the envelope key's bytes in order;
//                           absent or unreadable: the decoders' built-in key.
//   "P3/EnableSpecialCode"  the 64-bit value of the ENABLE SPECIAL command, decimal or "0x"
//                           hexadecimal; no default, and the command is not sent without it.
//   "P98/ModeGuard"         the seven decimal digits of the P98 protocol-mode command's
//                           guard; no default, and the command is not sent without it.
// A setting that cannot be read is logged ("p3settings", "p98settings") without its value and
// not used.
class CProtocolOwner : public CBaseModule {
 public:
  static constexpr const char* kEnvelopeKeySetting = "P3/EnvelopeKey";
  static constexpr const char* kEnableSpecialSetting = "P3/EnableSpecialCode";
  static constexpr const char* kModeGuardSetting = "P98/ModeGuard";

  // The record-logging switch, which every protocol object copies into its debug flag when
  // it is made.
  bool IsRecordLogging() const { return m_bRecordLogging.load(); }
  void SetRecordLogging(bool bOn) { m_bRecordLogging.store(bOn); }

  // Reads the P3 and P98 settings; on the module's thread, normally from OnStart.
  void LoadProtocolSettings();
  SP3Settings GetP3Settings() const;
  void SetP3Settings(const SP3Settings& settings);
  SP98Settings GetP98Settings() const;
  void SetP98Settings(const SP98Settings& settings);
  // What the P98 objects working for this owner share across their port threads.
  CP98Shared& GetP98Shared() { return m_P98Shared; }

  // Every message a protocol object posts comes through here, from the protocol's thread,
  // and goes to the module's own queue. Ownership passes.
  virtual void PostDecoderMessage(std::unique_ptr<CMessage> pMessage);

 private:
  std::atomic<bool> m_bRecordLogging{false};
  mutable std::mutex m_settingsMutex;
  SP3Settings m_P3Settings;
  SP98Settings m_P98Settings;
  CP98Shared m_P98Shared;
};
