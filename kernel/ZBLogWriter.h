#pragma once
#include <cstdint>
#include <memory>
#include <string>

class CMessage;

// Where log items go: the interface that every module implements. Lower priorities are more
// important (10 shutdown, 50 errors, 100 information); an implementation passes an item on
// only when its priority is within its own level.
class CZBLogWriter {
 public:
  virtual ~CZBLogWriter() = default;
  virtual void Log(const std::string& label, const std::string& text, uint8_t nPriority,
                   uint32_t nUserValue) = 0;
};

// The MSG_LOG_ITEM that a module sends for one item through its kernel hook: addressed to the
// kernel (module 0, process 0, computer 0), with a 32-bit 0 and the item (module id 0; the
// kernel takes the sender's) as payload. Null when the priority is above the module's level
// nLevel, so the item goes nowhere.
std::unique_ptr<CMessage> CreateLogItemMessage(uint8_t nLevel, const std::string& label,
                                               const std::string& text, uint8_t nPriority,
                                               uint32_t nUserValue);
