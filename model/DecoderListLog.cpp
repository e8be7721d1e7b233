/*
 * Logs decoder module messages that are dropped, and reads the id that leads a message, logging
 * when it is missing.
 */
#include "model/DecoderListLog.h"

#include "foundation/BoundedFormat.h"
#include "kernel/BaseModule.h"
#include "kernel/Message.h"

namespace {
constexpr uint8_t kPriorityError = 50;
}

void LogDroppedDecoderMessage(CBaseModule* pModule, const CMessage& message, const char* pszWhy) {
  if (!pModule) return;
  char szText[160];
  FormatBounded(szText, sizeof szText, "Message %u from the decoder module dropped: %s",
                static_cast<unsigned>(message.m_nId), pszWhy);
  pModule->Log("decodermessage", szText, kPriorityError, 0);
}

bool ReadLeadingId(CBaseModule* pModule, CMessage& message, uint32_t& nId) {
  nId = message.GetUInt();
  // On success the position is just past the id, where the record, if any, begins.
  if (!message.IsFailed()) return true;
  LogDroppedDecoderMessage(pModule, message, "the id is missing");
  return false;
}
