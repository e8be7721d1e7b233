#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/ZBBuffer.h"
#include "kernel/LinkBacklog.h"

// Where a message goes or comes from. Module 0 is the kernel of a process; process id 0 means
// the local process where a computer delivers a message, computer id 0 the own computer where
// the kernel routes.
struct CModuleAddress {
  uint16_t nModuleId = 0;
  uint32_t nProcessId = 0;
  int64_t nComputerId = 0;

  CModuleAddress() = default;
  CModuleAddress(uint16_t nModule, uint32_t nProcess, int64_t nComputer)
      : nModuleId(nModule), nProcessId(nProcess), nComputerId(nComputer) {}

  bool operator==(const CModuleAddress& o) const {
    return nModuleId == o.nModuleId && nProcessId == o.nProcessId && nComputerId == o.nComputerId;
  }
  bool operator!=(const CModuleAddress& o) const { return !(*this == o); }
};

// The message version word of this server, stamped on every message it sends.
constexpr uint32_t kMessageVersionWord = 0x01010003;

// The routed message: a header plus the payload, which is the buffer itself (its written
// bytes, not the bytes from the cursor).
//
// Ownership: messages live on the heap. Posting a message to a queue or passing it to a kernel
// hook hands it over; whoever takes it from a queue deletes it after handling it or passes it
// on. Copies for several receivers are made with CopyPayload (or CClient::CreateMessage), never
// by sharing one message.
class CMessage : public CZBBuffer {
 public:
  // A new message to (module, process, computer) with an empty payload; source, reply-to,
  // version word, inner id and flags are 0.
  CMessage(uint16_t nId, uint16_t nToModule, uint32_t nToProcess, int64_t nToComputer);
  CMessage(uint16_t nId, const CModuleAddress& to);
  // The reply to a request: addressed to the request's source, from the request's
  // destination, reply-to the request's source, with its inner id and wants-reply value. The
  // version word is stamped when the reply is sent.
  CMessage(uint16_t nId, const CMessage& request);

  // Sets the source and stamps this server's version word.
  void SetSource(const CModuleAddress& from);
  void SetReplyTo(const CModuleAddress& replyTo) { m_ReplyTo = replyTo; }
  void SetFlags(uint32_t bWantsReply, uint32_t bNoAnswer, uint8_t bFlag3, uint32_t nVersion);

  // Makes the payload a copy of the other message's written bytes (length and capacity equal
  // to that length, cursor at the start) and takes its inner id and reply-to address. Id,
  // addresses, version word and flags stay. Copying a message onto itself does nothing.
  void CopyPayload(const CMessage& other);

  // Text for the kernel's verbose trace; messages carry none.
  std::string GetDescription() const { return std::string(); }

  uint16_t m_nId = 0;
  CModuleAddress m_To;
  CModuleAddress m_From;
  uint32_t m_nVersion = 0;
  // Travels with the message into replies and copies; the kernel's log forwarding keeps the
  // id to restore on delivery in it.
  int64_t m_nInnerId = 0;
  uint32_t m_bWantsReply = 0;
  uint32_t m_bNoAnswer = 0;
  uint8_t m_bFlag3 = 0;
  CModuleAddress m_ReplyTo;

  // Where a message from a linked peer came in, stamped by the link's reader and never sent on:
  // the address of the link's socket (whatever computer id the peer claims) and whether
  // "PeerCommandsAllow" admits that address. A message made in this process, replies and copies
  // included, has address 0 and is not admitted. The link's backlog tells a module that answers
  // the peer how much already waits to be sent to it.
  struct SLinkOrigin {
    uint32_t nAddress = 0;
    bool bCommandsAllowed = false;
    std::shared_ptr<CLinkBacklog> pBacklog;
  };
  SLinkOrigin m_Origin;
  // The message's bytes held against the backlog of the link that is to send it (CLinkBacklog),
  // or, for a peer's File Server request, its place in that peer's hold until it is answered;
  // released when the message is deleted.
  CSendCharge m_SendCharge;
};

// "module 0x0005 of process 1234 on computer 0000AABBCCDDEEFF": the sender of a message, as
// log items that record who asked for something name it.
std::string SenderText(const CMessage& message);
