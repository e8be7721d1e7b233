/*
 * Turns handshake records, frame headers and link notices into bytes and back. Each encoder and
 * its decoder walk the same fields in the same order and widths, so a change to one must be made
 * in the other. On receipt, the frame reader gathers a header, builds a message from it, and fills
 * that message's payload until it is complete and joins the caller's list; which of the two stages
 * it is in depends on whether it holds a message.
 */
#include "kernel/LinkProtocol.h"

#include <algorithm>
#include <cstring>

#include "kernel/Message.h"

namespace {

// The width written is that of the argument's type, so a field whose type changes shifts
// everything behind it. The copy goes through memcpy because fields lie unaligned: the handshake's
// role starts at byte 5.
template <typename T>
void Put(uint8_t* p, size_t& nOffset, T value) {
  std::memcpy(p + nOffset, &value, sizeof value);
  nOffset += sizeof value;
}

template <typename T>
T Take(const uint8_t* p, size_t& nOffset) {
  T value;
  std::memcpy(&value, p + nOffset, sizeof value);
  nOffset += sizeof value;
  return value;
}

void PutAddress(uint8_t* p, size_t& nOffset, const CModuleAddress& address) {
  Put(p, nOffset, address.nModuleId);
  Put(p, nOffset, address.nProcessId);
  Put(p, nOffset, address.nComputerId);
}

CModuleAddress TakeAddress(const uint8_t* p, size_t& nOffset) {
  CModuleAddress address;
  address.nModuleId = Take<uint16_t>(p, nOffset);
  address.nProcessId = Take<uint32_t>(p, nOffset);
  address.nComputerId = Take<int64_t>(p, nOffset);
  return address;
}

}  // namespace

void CLinkHandshake::Encode(uint8_t (&bytes)[kHandshakeSize]) const {
  std::memset(bytes, 0, sizeof bytes);
  size_t n = 0;
  Put(bytes, n, nVersion);
  Put(bytes, n, nProductId);
  Put(bytes, n, nRole);
  Put(bytes, n, nComputerId);
  Put(bytes, n, nProcessId);
  // The name starts at byte 21 and at most 31 characters are copied, so a name of 40 ends at byte
  // 51 and byte 52 keeps the zero from the memset.
  std::memcpy(bytes + n, strHostName.data(), std::min(strHostName.size(), kHostNameField - 1));
}

CLinkHandshake CLinkHandshake::Decode(const uint8_t (&bytes)[kHandshakeSize]) {
  CLinkHandshake h;
  size_t n = 0;
  h.nVersion = Take<uint32_t>(bytes, n);
  h.nProductId = Take<uint8_t>(bytes, n);
  h.nRole = Take<uint32_t>(bytes, n);
  h.nComputerId = Take<int64_t>(bytes, n);
  h.nProcessId = Take<uint32_t>(bytes, n);
  const char* pName = reinterpret_cast<const char*>(bytes + n);
  // The length is limited to the field, so a name that fills all 32 bytes without a NUL does not
  // run past the record.
  h.strHostName.assign(pName, strnlen(pName, kHostNameField));
  return h;
}

bool CLinkHandshake::IsValidPeerOf(int64_t nOwnComputerId, uint32_t nOwnProcessId) const {
  if (nComputerId == 0 || nProcessId == 0 || nProcessId == 0xFFFFFFFF) return false;
  // Both ids must match to be refused: another process on the same computer is a valid peer.
  return !(nComputerId == nOwnComputerId && nProcessId == nOwnProcessId);
}

void EncodeFrameHeader(const CMessage& message, uint8_t (&header)[kFrameHeaderSize]) {
  size_t n = 0;
  Put(header, n, message.m_nId);
  PutAddress(header, n, message.m_To);
  PutAddress(header, n, message.m_From);
  Put(header, n, message.m_nVersion);
  Put(header, n, message.m_nInnerId);
  PutAddress(header, n, message.m_ReplyTo);
  Put(header, n, static_cast<uint8_t>(message.m_bWantsReply ? 1 : 0));
  Put(header, n, static_cast<uint8_t>(message.m_bNoAnswer ? 1 : 0));
  // Written at its own width, which must be one byte for the length to land at offset 59, where
  // StartMessage takes it.
  Put(header, n, message.m_bFlag3);
  Put(header, n, static_cast<int32_t>(message.GetLength()));
}

// Defined here, where CMessage is a complete type, as the header only declares it and unique_ptr
// needs the full type to delete it.
CLinkFrameReader::~CLinkFrameReader() = default;

void CLinkFrameReader::StartMessage(std::vector<std::unique_ptr<CMessage>>& messages) {
  size_t n = 0;
  const uint16_t nId = Take<uint16_t>(m_header, n);
  const CModuleAddress to = TakeAddress(m_header, n);
  auto pMessage = std::make_unique<CMessage>(nId, to);
  pMessage->m_From = TakeAddress(m_header, n);
  pMessage->m_nVersion = Take<uint32_t>(m_header, n);
  pMessage->m_nInnerId = Take<int64_t>(m_header, n);
  pMessage->m_ReplyTo = TakeAddress(m_header, n);
  pMessage->m_bWantsReply = Take<uint8_t>(m_header, n);
  pMessage->m_bNoAnswer = Take<uint8_t>(m_header, n);
  pMessage->m_bFlag3 = Take<uint8_t>(m_header, n);
  const int32_t nLength = Take<int32_t>(m_header, n);
  m_nHeaderFill = 0;
  // The sign is tested before the cast, since a negative length would otherwise become a huge
  // unsigned one and fail the reader instead of giving an empty payload.
  if (nLength > 0 && static_cast<uint32_t>(nLength) > m_nMaxPayload) {
    m_bFailed = true;
    m_nRefusedLength = nLength;
    return;
  }
  // An empty frame is complete with its header, so it is handed over here and m_pMessage stays
  // null.
  if (nLength <= 0) {
    ++m_nFrames;
    messages.push_back(std::move(pMessage));
    return;
  }
  // Every byte is written from the stream before the message leaves the reader.
  if (!pMessage->SetLengthToFill(static_cast<uint32_t>(nLength))) {
    // No memory for it: as good as too large.
    m_bFailed = true;
    m_nRefusedLength = nLength;
    return;
  }
  m_pMessage = std::move(pMessage);
  m_nPayloadFill = 0;
}

// Each pass takes either header or payload bytes. With 70 bytes that begin a frame of payload
// length 10, the first pass takes 63 and starts the message, the second puts 7 in its payload, and
// the last 3 come with a later call.
size_t CLinkFrameReader::Feed(const uint8_t* pData, size_t nLength, std::vector<std::unique_ptr<CMessage>>& messages) {
  size_t nUsed = 0;
  while (nUsed < nLength && !m_bFailed) {
    if (m_pMessage) {
      size_t nRoom = 0;
      uint8_t* pRoom = GetPayloadRoom(nRoom);
      const size_t nPart = std::min(nRoom, nLength - nUsed);
      std::memcpy(pRoom, pData + nUsed, nPart);
      nUsed += nPart;
      CommitPayload(nPart, messages);
      continue;
    }
    const size_t nPart = std::min(kFrameHeaderSize - m_nHeaderFill, nLength - nUsed);
    std::memcpy(m_header + m_nHeaderFill, pData + nUsed, nPart);
    m_nHeaderFill += nPart;
    nUsed += nPart;
    if (m_nHeaderFill == kFrameHeaderSize) StartMessage(messages);
  }
  return nUsed;
}

uint8_t* CLinkFrameReader::GetPayloadRoom(size_t& nRoom) {
  nRoom = 0;
  if (!m_pMessage) return nullptr;
  nRoom = m_pMessage->GetLength() - m_nPayloadFill;
  return m_pMessage->GetData() + m_nPayloadFill;
}

void CLinkFrameReader::CommitPayload(size_t nLength, std::vector<std::unique_ptr<CMessage>>& messages) {
  if (!m_pMessage) return;
  // The count is cut to what is still unfilled, so the fill never passes the length: at 60 of 100,
  // a commit of 50 adds 40.
  m_nPayloadFill += static_cast<uint32_t>(std::min<size_t>(nLength, m_pMessage->GetLength() - m_nPayloadFill));
  if (m_nPayloadFill < m_pMessage->GetLength()) return;
  m_pMessage->Rewind();
  ++m_nFrames;
  // The move leaves m_pMessage null, which sends Feed back to gathering a header.
  messages.push_back(std::move(m_pMessage));
  m_nPayloadFill = 0;
}

void CLinkRecord::Write(CZBBuffer& buffer) const {
  buffer.WriteUInt(nHandle).WriteUInt(nVersion).WriteByte(nProductId).WriteUInt(nRole);
  buffer.WriteString(strHostName).WriteInt64(nComputerId).WriteUInt(nAddress).WriteUInt(nProcessId);
}

bool CLinkRecord::Read(CZBBuffer& buffer) {
  buffer.ReadUInt(nHandle).ReadUInt(nVersion).ReadByte(nProductId).ReadUInt(nRole);
  buffer.ReadString(strHostName).ReadInt64(nComputerId).ReadUInt(nAddress).ReadUInt(nProcessId);
  // Failure is tested once, after the whole chain, so a false result does not tell which fields
  // were read.
  return !buffer.IsFailed();
}

const char* RoleName(uint32_t nRole) {
  switch (nRole) {
    case 0: return "Data Server";
    case 1: return "Result Server";
    case 3: return "Console";
    default: return "";
  }
}
