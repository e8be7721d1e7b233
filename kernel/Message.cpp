/*
 * Builds routed messages and their replies, copies payloads between them and names senders in
 * text. A message gets its destination when it is made and its source from SetSource. The reply
 * constructor takes that source as its own destination, so a request must be stamped before it is
 * answered.
 */
#include "kernel/Message.h"

#include <cinttypes>
#include <cstdio>

namespace {
constexpr uint32_t kInitialPayload = 1024;
}

CMessage::CMessage(uint16_t nId, uint16_t nToModule, uint32_t nToProcess, int64_t nToComputer)
    : CZBBuffer(kInitialPayload), m_nId(nId), m_To(nToModule, nToProcess, nToComputer) {}

CMessage::CMessage(uint16_t nId, const CModuleAddress& to)
    : CZBBuffer(kInitialPayload), m_nId(nId), m_To(to) {}

CMessage::CMessage(uint16_t nId, const CMessage& request)
    : CZBBuffer(kInitialPayload),
      m_nId(nId),
      m_To(request.m_From),
      m_From(request.m_To),
      m_nInnerId(request.m_nInnerId),
      m_bWantsReply(request.m_bWantsReply),
      m_ReplyTo(request.m_From) {}

void CMessage::SetSource(const CModuleAddress& from) {
  m_From = from;
  m_nVersion = kMessageVersionWord;
}

void CMessage::SetFlags(uint32_t bWantsReply, uint32_t bNoAnswer, uint8_t bFlag3,
                        uint32_t nVersion) {
  m_bWantsReply = bWantsReply;
  m_bNoAnswer = bNoAnswer;
  m_bFlag3 = bFlag3;
  m_nVersion = nVersion;
}

void CMessage::CopyPayload(const CMessage& other) {
  // ReplaceWith would otherwise be given a pointer into the very buffer it is about to replace.
  if (&other == this) return;
  ReplaceWith(other.GetData(), other.GetLength());
  m_nInnerId = other.m_nInnerId;
  m_ReplyTo = other.m_ReplyTo;
}

std::string SenderText(const CMessage& message) {
  // The longest text is 64 characters plus the terminator.
  char sz[96];
  std::snprintf(sz, sizeof sz, "module 0x%04X of process %" PRIu32 " on computer %016" PRIX64,
                message.m_From.nModuleId, message.m_From.nProcessId,
                static_cast<uint64_t>(message.m_From.nComputerId));
  return sz;
}
