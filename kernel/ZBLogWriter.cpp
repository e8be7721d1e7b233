#include "kernel/ZBLogWriter.h"

#include "kernel/LogItem.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"

std::unique_ptr<CMessage> CreateLogItemMessage(uint8_t nLevel, const std::string& label,
                                               const std::string& text, uint8_t nPriority,
                                               uint32_t nUserValue) {
  if (nPriority > nLevel) return nullptr;
  CLogItem item(label, text, nPriority, nUserValue);
  auto pMessage = std::make_unique<CMessage>(MSG_LOG_ITEM, 0, 0, 0);
  item.Serialize(*pMessage, false);  // the item's binary form begins with its id, 0
  return pMessage;
}
