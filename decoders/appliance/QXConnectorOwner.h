#pragma once
#include <cstdint>
#include <string>

class CMessage;

// What the appliance connector needs of the module that owns it: its own queue for the pump
// message, its settings, its log and its clients. The Virtual Decoder Manager implements it;
// every call but PostPump comes on the module's thread.
class CQXConnectorOwner {
 public:
  virtual ~CQXConnectorOwner() = default;

  // MSG_DEC_SDK_PUMP to the module's own queue. Any thread.
  virtual void PostPump() = 0;
  // The module's settings file.
  virtual bool GetSetting(const std::string& strKey, std::string& strValue, const std::string& strDefault) = 0;
  virtual bool SetSetting(const std::string& strKey, const std::string& strValue) = 0;
  virtual bool RemoveSetting(const std::string& strKey) = 0;
  virtual void LogItem(const std::string& strLabel, const std::string& strText, uint8_t nPriority,
                       uint32_t nUserValue) = 0;
  // A copy to every client of the module; the message stays with the caller.
  virtual void Broadcast(const CMessage& message) = 0;
};
