/*
 * Checks the byte layout of the handshake, the frame header and the link record, and how the frame
 * reader turns a stream of bytes back into messages. MakeMessage builds a message whose contents
 * follow from its id, Frame joins its header and payload into bytes, and ExpectSame compares what
 * the reader returns with the original. The layout tests read fixed offsets, so a field that moves
 * or changes width fails here. A reader keeps a half-read frame between calls, which is why the
 * stream tests do not share one.
 */
#include "kernel/LinkProtocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/Message.h"

namespace {

// The fields are packed, for example a 4-byte role at offset 5, so the value is copied out instead
// of read through a cast pointer. The caller must keep nOffset plus the size of T inside the
// buffer.
template <typename T>
T At(const uint8_t* p, size_t nOffset) {
  T v;
  std::memcpy(&v, p + nOffset, sizeof v);
  return v;
}

TEST(LinkProtocolTest, HandshakeRecordLayout) {
  CLinkHandshake h;
  h.nVersion = 0x04010000;
  h.nProductId = 23;
  h.nRole = 3;
  h.nComputerId = 0x0000123456789ABC;
  h.nProcessId = 0xCAFE;
  h.strHostName = std::string(40, 'h');  // sent as its first 31 characters
  uint8_t bytes[kHandshakeSize];
  h.Encode(bytes);
  EXPECT_EQ(At<uint32_t>(bytes, 0), 0x04010000u);
  EXPECT_EQ(bytes[4], 23);
  EXPECT_EQ(At<uint32_t>(bytes, 5), 3u);
  EXPECT_EQ(At<int64_t>(bytes, 9), 0x0000123456789ABC);
  EXPECT_EQ(At<uint32_t>(bytes, 17), 0xCAFEu);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes + 21), 31), std::string(31, 'h'));
  // The name field covers bytes 21 to 52. Sending at most 31 characters keeps this last byte zero.
  EXPECT_EQ(bytes[52], 0);
  EXPECT_EQ(CLinkHandshake::Decode(bytes).strHostName, std::string(31, 'h'));

  // A peer may fill all 32 bytes; the name is read without running past the field.
  std::memset(bytes + 21, 'x', 32);
  EXPECT_EQ(CLinkHandshake::Decode(bytes).strHostName, std::string(32, 'x'));
  // A zero in the sixth byte of the field ends the name after five characters, although more x's
  // follow it.
  bytes[21 + 5] = 0;
  EXPECT_EQ(CLinkHandshake::Decode(bytes).strHostName, "xxxxx");
}

TEST(LinkProtocolTest, PeersThatNameNoProcessOfTheirOwnAreInvalid) {
  struct {
    int64_t nComputer;
    uint32_t nProcess;
    bool bValid;
  } cases[] = {
      {7, 9, true}, {0, 9, false}, {7, 0, false}, {7, 0xFFFFFFFF, false}, {100, 200, false}, {100, 201, true},
  };
  // The receiving side is computer 100, process 200. The same computer with process 201 is a valid
  // peer, while process numbers 0 and 0xFFFFFFFF are refused even from another computer.
  for (const auto& c : cases) {
    CLinkHandshake h;
    h.nComputerId = c.nComputer;
    h.nProcessId = c.nProcess;
    EXPECT_EQ(h.IsValidPeerOf(100, 200), c.bValid) << c.nComputer << "/" << c.nProcess;
  }
}

// Flags come from the low bits of the id: id 1 sets m_bWantsReply, id 2 sets m_bNoAnswer, id 3
// both and id 4 neither. Payload byte i is i * 7 + nId modulo 256, so a lost or shifted byte shows
// up in a compare.
std::unique_ptr<CMessage> MakeMessage(uint16_t nId, uint32_t nPayload) {
  auto p = std::make_unique<CMessage>(nId, CModuleAddress(4, 0x11, 0x2222));
  p->m_From = CModuleAddress(5, 0x33, 0x4444);
  p->m_ReplyTo = CModuleAddress(6, 0x55, 0x6666);
  p->m_nVersion = 0x01010003;
  p->m_nInnerId = 0x7777000000000001LL + nId;
  p->m_bWantsReply = nId & 1;
  p->m_bNoAnswer = (nId >> 1) & 1;
  p->m_bFlag3 = static_cast<uint8_t>(nId);
  for (uint32_t i = 0; i < nPayload; ++i) p->WriteByte(static_cast<uint8_t>(i * 7 + nId));
  return p;
}

std::vector<uint8_t> Frame(const CMessage& m) {
  uint8_t header[kFrameHeaderSize];
  EncodeFrameHeader(m, header);
  std::vector<uint8_t> bytes(kFrameHeaderSize + m.GetLength());
  std::memcpy(bytes.data(), header, kFrameHeaderSize);
  // An empty message skips the copy, because memcpy needs valid pointers even for a length of
  // zero.
  if (m.GetLength() > 0) std::memcpy(bytes.data() + kFrameHeaderSize, m.GetData(), m.GetLength());
  return bytes;
}

void ExpectSame(const CMessage& a, const CMessage& b) {
  EXPECT_EQ(a.m_nId, b.m_nId);
  EXPECT_EQ(a.m_To, b.m_To);
  EXPECT_EQ(a.m_From, b.m_From);
  EXPECT_EQ(a.m_ReplyTo, b.m_ReplyTo);
  EXPECT_EQ(a.m_nVersion, b.m_nVersion);
  EXPECT_EQ(a.m_nInnerId, b.m_nInnerId);
  EXPECT_EQ(a.m_bWantsReply, b.m_bWantsReply);
  EXPECT_EQ(a.m_bNoAnswer, b.m_bNoAnswer);
  EXPECT_EQ(a.m_bFlag3, b.m_bFlag3);
  // The assertion leaves this function when the lengths differ, so that memcmp below cannot read
  // past the shorter payload.
  ASSERT_EQ(a.GetLength(), b.GetLength());
  EXPECT_EQ(0, std::memcmp(a.GetData(), b.GetData(), a.GetLength()));
  // A received message must stand at its start, ready for its first read.
  EXPECT_EQ(b.GetPosition(), 0u);
}

TEST(LinkProtocolTest, FrameHeaderLayout) {
  auto m = MakeMessage(0x1234, 3);
  const std::vector<uint8_t> bytes = Frame(*m);
  // The length field at offset 59 takes 4 bytes, which makes a 63-byte header, and the payload
  // adds 3.
  ASSERT_EQ(bytes.size(), 66u);
  EXPECT_EQ(At<uint16_t>(bytes.data(), 0), 0x1234);
  EXPECT_EQ(At<uint16_t>(bytes.data(), 2), 4);
  EXPECT_EQ(At<uint32_t>(bytes.data(), 4), 0x11u);
  EXPECT_EQ(At<int64_t>(bytes.data(), 8), 0x2222);
  EXPECT_EQ(At<uint16_t>(bytes.data(), 16), 5);
  EXPECT_EQ(At<uint32_t>(bytes.data(), 18), 0x33u);
  EXPECT_EQ(At<int64_t>(bytes.data(), 22), 0x4444);
  EXPECT_EQ(At<uint32_t>(bytes.data(), 30), 0x01010003u);
  EXPECT_EQ(At<int64_t>(bytes.data(), 34), 0x7777000000000001LL + 0x1234);
  EXPECT_EQ(At<uint16_t>(bytes.data(), 42), 6);
  EXPECT_EQ(At<uint32_t>(bytes.data(), 44), 0x55u);
  EXPECT_EQ(At<int64_t>(bytes.data(), 48), 0x6666);
  // The low byte of id 0x1234 is 0x34, whose two lowest bits are clear. Both flags are therefore
  // 0, and the third flag byte holds 0x34.
  EXPECT_EQ(bytes[56], 0);
  EXPECT_EQ(bytes[57], 0);
  EXPECT_EQ(bytes[58], 0x34);
  EXPECT_EQ(At<int32_t>(bytes.data(), 59), 3);
}

TEST(LinkProtocolTest, AStreamCutAtEveryByteReadsTheSame) {
  std::vector<std::unique_ptr<CMessage>> sent;
  // The ids run from 1 to 8. Payloads of 62, 63 and 64 bytes lie around the header size, and the
  // empty ones test frames that are complete as soon as their header is.
  for (uint32_t nPayload : {0u, 1u, 62u, 63u, 64u, 300u, 0u, 5u}) sent.push_back(MakeMessage(static_cast<uint16_t>(sent.size() + 1), nPayload));
  std::vector<uint8_t> stream;
  for (const auto& m : sent) {
    const std::vector<uint8_t> f = Frame(*m);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  auto Check = [&](const std::vector<std::unique_ptr<CMessage>>& got) {
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) ExpectSame(*sent[i], *got[i]);
  };
  // Eight headers of 63 bytes and 495 payload bytes make 999 bytes, so there are 1000 cuts. The
  // first and the last of them also feed the reader an empty piece.
  for (size_t nCut = 0; nCut <= stream.size(); ++nCut) {
    SCOPED_TRACE(nCut);
    CLinkFrameReader reader(1 << 20);
    std::vector<std::unique_ptr<CMessage>> got;
    EXPECT_EQ(reader.Feed(stream.data(), nCut, got), nCut);
    EXPECT_EQ(reader.Feed(stream.data() + nCut, stream.size() - nCut, got), stream.size() - nCut);
    EXPECT_TRUE(reader.IsBetweenFrames());
    Check(got);
  }
  // One byte at a time.
  CLinkFrameReader reader(1 << 20);
  std::vector<std::unique_ptr<CMessage>> got;
  for (uint8_t b : stream) reader.Feed(&b, 1, got);
  Check(got);
  EXPECT_EQ(reader.GetFrameCount(), sent.size());
}

TEST(LinkProtocolTest, APayloadCanBeReadStraightIntoItsMessage) {
  auto m = MakeMessage(9, 1000);
  const std::vector<uint8_t> bytes = Frame(*m);
  CLinkFrameReader reader(1 << 20);
  std::vector<std::unique_ptr<CMessage>> got;
  size_t nRoom = 0;
  // Before a header has been read there is no message to receive a payload, so no room is offered.
  EXPECT_EQ(reader.GetPayloadRoom(nRoom), nullptr);
  reader.Feed(bytes.data(), kFrameHeaderSize + 10, got);
  uint8_t* pRoom = reader.GetPayloadRoom(nRoom);
  ASSERT_NE(pRoom, nullptr);
  // Ten of the 1000 payload bytes came in with the header, which leaves 990.
  ASSERT_EQ(nRoom, 990u);
  std::memcpy(pRoom, bytes.data() + kFrameHeaderSize + 10, 500);
  reader.CommitPayload(500, got);
  EXPECT_TRUE(got.empty());
  // The direct copy and Feed share one position: 10 + 500 bytes are in, and the remaining 490
  // complete the frame.
  reader.Feed(bytes.data() + kFrameHeaderSize + 510, 490, got);
  ASSERT_EQ(got.size(), 1u);
  ExpectSame(*m, *got[0]);
}

TEST(LinkProtocolTest, LengthsOfZeroOrLessGiveEmptyPayloads) {
  auto m = MakeMessage(3, 0);
  std::vector<uint8_t> bytes = Frame(*m);
  const int32_t nNegative = -5;
  // Offset 59 holds the payload length. With -5 there, the following frame must be found right
  // behind this header, or its two-byte payload would not come out.
  std::memcpy(bytes.data() + 59, &nNegative, 4);
  const std::vector<uint8_t> next = Frame(*MakeMessage(4, 2));
  bytes.insert(bytes.end(), next.begin(), next.end());
  CLinkFrameReader reader(1 << 20);
  std::vector<std::unique_ptr<CMessage>> got;
  reader.Feed(bytes.data(), bytes.size(), got);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->GetLength(), 0u);
  EXPECT_EQ(got[1]->GetLength(), 2u);
}

TEST(LinkProtocolTest, AFrameAboveTheCapStopsTheReader) {
  const std::vector<uint8_t> small = Frame(*MakeMessage(1, 100));
  const std::vector<uint8_t> large = Frame(*MakeMessage(2, 101));
  std::vector<uint8_t> bytes = small;
  bytes.insert(bytes.end(), large.begin(), large.end());
  bytes.insert(bytes.end(), small.begin(), small.end());
  // A cap of 100 still admits a payload of exactly 100 bytes; 101 is the first length refused.
  CLinkFrameReader reader(100);
  std::vector<std::unique_ptr<CMessage>> got;
  const size_t nUsed = reader.Feed(bytes.data(), bytes.size(), got);
  EXPECT_EQ(got.size(), 1u);
  EXPECT_TRUE(reader.IsFailed());
  EXPECT_EQ(reader.GetRefusedLength(), 101);
  // The reader takes the first frame, 163 bytes, and the 63 header bytes that reveal the excess
  // length, 226 in all. The third frame is not touched, and the failure also holds for later
  // calls.
  EXPECT_EQ(nUsed, small.size() + kFrameHeaderSize);
  EXPECT_EQ(reader.Feed(small.data(), small.size(), got), 0u);
}

TEST(LinkProtocolTest, LinkRecordRoundTripAndShortPayload) {
  CLinkRecord record;
  record.nHandle = 5;
  record.nVersion = kLinkProtocolVersion;
  record.nProductId = 23;
  record.nRole = 1;
  record.strHostName = "timing-2";
  record.nComputerId = 0x0102030405060708;
  record.nAddress = 0x0100007F;
  record.nProcessId = 77;
  CZBBuffer buffer;
  record.Write(buffer);
  // The host name is written as a 4-byte length and its 8 characters, which brings the record to
  // 41 bytes.
  EXPECT_EQ(buffer.GetLength(), 4u + 4 + 1 + 4 + 4 + 8 + 8 + 4 + 4);
  buffer.Rewind();
  CLinkRecord read;
  ASSERT_TRUE(read.Read(buffer));
  EXPECT_EQ(read.strHostName, "timing-2");
  EXPECT_EQ(read.nComputerId, record.nComputerId);
  EXPECT_EQ(read.nProcessId, 77u);
  CZBBuffer shortBuffer;
  // Four bytes are enough for one number at most, so Read must report that the record is
  // incomplete.
  shortBuffer.WriteUInt(5);
  shortBuffer.Rewind();
  EXPECT_FALSE(read.Read(shortBuffer));
  EXPECT_STREQ(RoleName(0), "Data Server");
  EXPECT_STREQ(RoleName(1), "Result Server");
  // A role without a name gives an empty string and not null, a difference that EXPECT_STREQ
  // checks.
  EXPECT_STREQ(RoleName(2), "");
  EXPECT_STREQ(RoleName(3), "Console");
  EXPECT_STREQ(RoleName(9), "");
}

}  // namespace
