#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "decoders/appliance/QXConnectorOwner.h"
#include "decoders/appliance/QuorixSDK.h"
#include "kernel/BaseModule.h"
#include "kernel/ClientList.h"
#include "kernel/ModuleDescriptor.h"

class CQXConnector;

// The decoder module (module 3) in appliance mode: no ports or decoders of its own, but one
// CQXConnector to the timing appliance, whose decoders, ports, status and passings it serves
// to its subscribers in the decoder-data protocol:
//
//   16  MSG_DEC_SUBSCRIBE              u32 flag, u32 version -> 16 (u32 0, host name) for
//                                      0x01000005, else 18; the sender is a client either way
//   17  MSG_DEC_UNSUBSCRIBE            the sender leaves the client list
//   33  MSG_DEC_PORT_ADDED             a port to an appliance decoder (its address and port value)
//   35  MSG_DEC_PORT_REMOVED           u32 port id: the decoder loses port and configuration
//   64  MSG_DEC_DECODER_LIST           -> the appliance decoders and the time-base settings
//   66  MSG_DEC_DECODER_MODIFIED       u32 decoder id, settings: (un)configures the decoder
//   82  MSG_DEC_PASSING_BATCH          -> the kept passings of configured decoders
//   83  MSG_DEC_RESTORE_PASSINGS       u32 count, (u32 kind, u32 id) pairs -> broadcasts 80, 82
//   288 MSG_DEC_APPLIANCE_CONNECTION   -> host name, host IP, user, password slot, u32 connected
//   289 MSG_DEC_APPLIANCE_LIST         -> the listed appliances
//   293 MSG_DEC_APPLIANCE_STATE        -> u32 connection state
//   294 MSG_DEC_APPLIANCE_CONNECT      host name, host IP, user, password
//   295 MSG_DEC_APPLIANCE_DISCONNECT
//
// Every other id gets the "not implemented" debug line and no answer. A subscriber whose
// version was refused stays a client and receives every broadcast, but its requests (all but
// 16 and 17), like those of a module that never subscribed, are refused with a log item.
// Everything runs on the module's thread, library callbacks included (MSG_DEC_SDK_PUMP from
// its own queue).
class CVirtualDecoderManager : public CBaseModule, private CQXConnectorOwner {
 public:
  static constexpr uint16_t kModuleId = 3;
  static constexpr const char* kModuleName = "Virtual Decoder Manager";
  static constexpr uint32_t kProtocolVersion = 0x01000005;
  static constexpr uint32_t kTimerMs = 5000;
  // The appliance password's own file, beside the module's settings file.
  static constexpr const char* kPasswordFileName = "QXPassword";

  // On the appliance library given (the stand-in unless a test gives another).
  explicit CVirtualDecoderManager(const CQuorixSDK& library);
  // Saves the configured decoders, then frees the library.
  ~CVirtualDecoderManager() override;

  std::unique_ptr<CMessage> HandleMessage(CMessage& message) override;
  void SendToClients(const CMessage& message, uint32_t nValue) override;
  void OnStart() override;
  void OnModuleAnnounced(uint16_t nModuleId, uint32_t nProcessId, int64_t nComputerId, uint32_t nActive) override;
  void OnTimer() override;

  CQXConnector* GetConnector() { return m_pConnector.get(); }

 private:
  std::unique_ptr<CMessage> Subscribe(CMessage& request);
  void Unsubscribe(const CModuleAddress& address);
  bool IsAccepted(const CMessage& request);

  // CQXConnectorOwner.
  void PostPump() override;
  bool GetSetting(const std::string& strKey, std::string& strValue, const std::string& strDefault) override;
  bool SetSetting(const std::string& strKey, const std::string& strValue) override;
  bool RemoveSetting(const std::string& strKey) override;
  void LogItem(const std::string& strLabel, const std::string& strText, uint8_t nPriority,
               uint32_t nUserValue) override;
  void Broadcast(const CMessage& message) override;

  const CQuorixSDK& m_library;
  CClientList m_clients;
  // Clients whose subscription was refused.
  std::vector<CModuleAddress> m_refused;
  std::unique_ptr<CQXConnector> m_pConnector;
};

// Module 3, "Virtual Decoder Manager", own thread, on the stand-in library.
CModuleDescriptor GetVirtualDecoderManagerDescriptor();
CBaseModule* CreateVirtualDecoderManager();
