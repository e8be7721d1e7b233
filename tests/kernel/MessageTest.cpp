/*
 * Pins down which parts of a message each operation sets, copies or leaves alone. The tests fill
 * the header fields with distinct non-zero values, then build a reply, stamp a source or copy a
 * payload, and compare field by field. Payload checks also follow the cursor, length, capacity and
 * failure flag, since reads and writes share one position.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "kernel/Message.h"

namespace {

// Wider than 32 bits, so an address that cut the computer part down to an int would fail the
// comparisons.
constexpr int64_t kComputer = 0x0000A1B2C3D4E5F6;

TEST(Message, PlainConstructorLeavesEverythingButTheDestinationZero) {
  CMessage m(58, 0, 0, 0);
  EXPECT_EQ(m.m_nId, 58);
  EXPECT_EQ(m.m_From, CModuleAddress(0, 0, 0));
  EXPECT_EQ(m.m_ReplyTo, CModuleAddress(0, 0, 0));
  EXPECT_EQ(m.m_nVersion, 0u);
  EXPECT_EQ(m.m_nInnerId, 0);
  EXPECT_EQ(m.m_bWantsReply, 0u);
  EXPECT_EQ(m.m_bNoAnswer, 0u);
  EXPECT_EQ(m.m_bFlag3, 0);
  EXPECT_EQ(m.GetLength(), 0u);
  // The buffer has room before anything is written; capacity and length are separate figures.
  EXPECT_EQ(m.GetCapacity(), 1024u);

  CMessage to(3, 5, 7, kComputer);
  EXPECT_EQ(to.m_To, CModuleAddress(5, 7, kComputer));
}

TEST(Message, ReplyGoesBackToTheRequestsSource) {
  CMessage request(51, 5, 7, kComputer);
  request.SetSource(CModuleAddress(4, 7, kComputer));
  // The arguments are wants-reply, no-answer, the third flag and the version. All are non-zero, so
  // a field wrongly carried into the reply would show.
  request.SetFlags(1, 1, 1, 0x01020304);
  request.m_nInnerId = -42;
  request.WriteUInt(0xDEADBEEF);

  CMessage reply(52, request);
  EXPECT_EQ(reply.m_nId, 52);
  // The request went from module 4 to module 5, so the reply goes from 5 to 4.
  EXPECT_EQ(reply.m_To, CModuleAddress(4, 7, kComputer));
  EXPECT_EQ(reply.m_From, CModuleAddress(5, 7, kComputer));
  EXPECT_EQ(reply.m_ReplyTo, CModuleAddress(4, 7, kComputer));
  EXPECT_EQ(reply.m_nInnerId, -42);
  EXPECT_EQ(reply.m_bWantsReply, 1u);
  EXPECT_EQ(reply.m_bNoAnswer, 0u);  // never copied from the request
  EXPECT_EQ(reply.m_bFlag3, 0);
  EXPECT_EQ(reply.m_nVersion, 0u);   // stamped only when the reply is sent
  EXPECT_EQ(reply.GetLength(), 0u);

  // The counterpart with the flag clear shows that a reply copies wants-reply from the request
  // rather than always setting it.
  CMessage plainRequest(1, 0, 0, 0);
  CMessage plainReply(1, plainRequest);
  EXPECT_EQ(plainReply.m_bWantsReply, 0u);
}

TEST(Message, SetSourceStampsTheVersionAndSetFlagsSetsAllFour) {
  CMessage m(1, 0, 0, 0);
  m.SetSource(CModuleAddress(4, 9, kComputer));
  EXPECT_EQ(m.m_From, CModuleAddress(4, 9, kComputer));
  EXPECT_EQ(m.m_nVersion, 0x01010003u);

  // The link reader restores what came over the wire, the peer's version word included.
  m.SetFlags(1, 0, 7, 0x01010002);
  EXPECT_EQ(m.m_bWantsReply, 1u);
  EXPECT_EQ(m.m_bNoAnswer, 0u);
  EXPECT_EQ(m.m_bFlag3, 7);
  EXPECT_EQ(m.m_nVersion, 0x01010002u);
}

TEST(Message, CopyPayloadTakesAllWrittenBytesFromTheStart) {
  CMessage source(80, 5, 0, 0);
  source.m_nInnerId = 99;
  source.SetReplyTo(CModuleAddress(4, 2, kComputer));
  source.WriteUInt(1).WriteUInt(2).WriteUInt(3);
  // Eight of the 12 bytes lie after the cursor. A copy that began at the cursor would lose the
  // first value.
  source.Seek(4);  // the reader stands in the middle

  CMessage copy(81, 6, 1, kComputer);
  copy.SetSource(CModuleAddress(3, 1, kComputer));
  copy.SetFlags(1, 1, 0, 0x01010003);
  copy.WriteString("old payload that must go");
  copy.GetUInt();
  copy.GetUInt();
  copy.GetUInt();
  copy.GetUInt();
  copy.GetUInt();  // reads past the end: failure flag set
  // The flag must be set beforehand, or the later check that CopyPayload clears it would prove
  // nothing.
  ASSERT_TRUE(copy.IsFailed());

  copy.CopyPayload(source);
  EXPECT_EQ(copy.GetLength(), 12u);
  // The copy is sized to the 12 bytes exactly, so the four-byte append further down has to enlarge
  // the buffer to at least 16.
  EXPECT_EQ(copy.GetCapacity(), 12u);
  EXPECT_EQ(copy.GetPosition(), 0u);
  EXPECT_FALSE(copy.IsFailed());
  EXPECT_EQ(copy.GetUInt(), 1u);
  EXPECT_EQ(copy.GetUInt(), 2u);
  EXPECT_EQ(copy.GetUInt(), 3u);
  // The inner id and the reply address travel with the payload, unlike the rest of the header.
  EXPECT_EQ(copy.m_nInnerId, 99);
  EXPECT_EQ(copy.m_ReplyTo, CModuleAddress(4, 2, kComputer));
  // The header of the copy stays its own.
  EXPECT_EQ(copy.m_nId, 81);
  EXPECT_EQ(copy.m_To, CModuleAddress(6, 1, kComputer));
  EXPECT_EQ(copy.m_From, CModuleAddress(3, 1, kComputer));
  EXPECT_EQ(copy.m_bNoAnswer, 1u);
  // The source is untouched, its cursor included.
  EXPECT_EQ(source.GetPosition(), 4u);
  EXPECT_EQ(source.GetLength(), 12u);

  // An append after the copy grows the buffer.
  copy.Seek(copy.GetLength());
  copy.WriteUInt(4);
  EXPECT_FALSE(copy.IsFailed());
  EXPECT_EQ(copy.GetLength(), 16u);
  EXPECT_GE(copy.GetCapacity(), 16u);
  copy.Seek(12);
  EXPECT_EQ(copy.GetUInt(), 4u);
}

TEST(Message, CopyPayloadOfAnEmptyMessageAndOntoItself) {
  CMessage empty(1, 0, 0, 0);
  CMessage copy(2, 0, 0, 0);
  copy.WriteUInt(5);
  copy.CopyPayload(empty);
  EXPECT_EQ(copy.GetLength(), 0u);
  EXPECT_EQ(copy.GetRemaining(), 0u);
  copy.WriteByte(9);  // an empty copy still grows
  EXPECT_EQ(copy.GetLength(), 1u);
  EXPECT_EQ(copy.GetData()[0], 9);

  CMessage self(3, 0, 0, 0);
  self.WriteUInt(0x01020304);
  self.m_nInnerId = 5;
  // Copying onto itself must be a no-op: releasing the old buffer first would destroy the very
  // bytes to be copied.
  self.CopyPayload(self);
  EXPECT_EQ(self.GetLength(), 4u);
  EXPECT_EQ(self.GetPosition(), 4u);  // nothing happened, not even a rewind
  self.Rewind();
  EXPECT_EQ(self.GetUInt(), 0x01020304u);
}

}  // namespace
