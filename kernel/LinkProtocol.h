#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CMessage;
class CZBBuffer;

// The wire form of a server link, little-endian and unaligned throughout.
//
// Handshake record, 53 bytes, sent once in each direction as the connection starts: u32 link
// protocol version, byte product id, u32 role, i64 computer id, u32 process id, 32 bytes of
// host name (at most 31 characters, NUL-padded).
//
// Frame, one per message: a 63-byte header (u16 id; destination u16 module, u32 process, i64
// computer; source likewise; u32 version word; i64 inner id; reply-to likewise; three flag
// bytes; i32 payload length) and then the payload.

constexpr uint32_t kLinkProtocolVersion = 0x04010000;
constexpr size_t kHandshakeSize = 53;
constexpr size_t kFrameHeaderSize = 63;
constexpr size_t kHostNameField = 32;

// One side's handshake record.
struct CLinkHandshake {
  uint32_t nVersion = kLinkProtocolVersion;
  uint8_t nProductId = 0;
  uint32_t nRole = 0;
  int64_t nComputerId = 0;
  uint32_t nProcessId = 0;
  std::string strHostName;

  // The host name goes out as its first 31 characters.
  void Encode(uint8_t (&bytes)[kHandshakeSize]) const;
  // The host name is the field up to its first NUL, at most 32 characters.
  static CLinkHandshake Decode(const uint8_t (&bytes)[kHandshakeSize]);
  // A peer must name a process of its own: computer id 0 and process ids 0 and 0xFFFFFFFF
  // mean "own" or "any" in routing, and a process is never its own peer.
  bool IsValidPeerOf(int64_t nOwnComputerId, uint32_t nOwnProcessId) const;
};

// The header of the message's frame; the payload length is the message's length.
void EncodeFrameHeader(const CMessage& message, uint8_t (&header)[kFrameHeaderSize]);

// Turns a byte stream, cut anywhere, back into the messages of its frames. The messages carry
// the header as it was received (the sender's version word included), their payload rewound.
// A length of 0 or less gives an empty payload.
//
// A frame that announces a payload above the cap cannot be skipped safely: the reader stops
// there for good (IsFailed), consumes nothing more, and tells the length it refused.
class CLinkFrameReader {
 public:
  explicit CLinkFrameReader(uint32_t nMaxPayload) : m_nMaxPayload(nMaxPayload) {}
  ~CLinkFrameReader();

  // Takes what it can of the bytes and appends each completed message. Returns the bytes
  // consumed, which is all of them unless the reader fails.
  size_t Feed(const uint8_t* pData, size_t nLength, std::vector<std::unique_ptr<CMessage>>& messages);

  // While a payload is being filled, its unfilled part, so that a large payload can be read
  // into it directly; null otherwise. CommitPayload then counts the bytes written there.
  uint8_t* GetPayloadRoom(size_t& nRoom);
  void CommitPayload(size_t nLength, std::vector<std::unique_ptr<CMessage>>& messages);

  bool IsFailed() const { return m_bFailed; }
  int32_t GetRefusedLength() const { return m_nRefusedLength; }
  // No frame is half read.
  bool IsBetweenFrames() const { return m_nHeaderFill == 0 && !m_pMessage; }
  uint64_t GetFrameCount() const { return m_nFrames; }

 private:
  void StartMessage(std::vector<std::unique_ptr<CMessage>>& messages);

  uint32_t m_nMaxPayload;
  uint8_t m_header[kFrameHeaderSize] = {};
  size_t m_nHeaderFill = 0;
  std::unique_ptr<CMessage> m_pMessage;  // the frame whose payload is being filled
  uint32_t m_nPayloadFill = 0;
  bool m_bFailed = false;
  int32_t m_nRefusedLength = 0;
  uint64_t m_nFrames = 0;
};

// The payload of the link notices (MSG_LINK_READY, MSG_LINK_OPENED, MSG_LINK_OPEN_FAILED,
// MSG_LINK_CLOSED): i32 link handle, i32 peer link protocol version, byte product id, i32 role,
// string host name, i64 computer id, i32 IPv4 address, i32 process id.
struct CLinkRecord {
  uint32_t nHandle = 0;
  uint32_t nVersion = 0;
  uint8_t nProductId = 255;
  uint32_t nRole = 0;
  std::string strHostName;
  int64_t nComputerId = 0;
  uint32_t nAddress = 0;
  uint32_t nProcessId = 0;

  void Write(CZBBuffer& buffer) const;
  // False (stream failed) when the payload is short.
  bool Read(CZBBuffer& buffer);
};

// "Data Server", "Result Server", "Console", or an empty text for the other roles.
const char* RoleName(uint32_t nRole);
