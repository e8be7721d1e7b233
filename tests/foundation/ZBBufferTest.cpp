/*
 * Tests CZBBuffer, a byte buffer with one cursor for both reading and writing, and the file
 * transfer that CDatablock adds. Values are written, the cursor is rewound, and the same values
 * are read back in the same order. Growth is automatic until a length is fixed by SetLength,
 * SetLengthToFill or ReadFromFile. An access that does not fit raises a failure flag that stays
 * set through Rewind until ClearFailed, so the tests check it after a run of calls.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "foundation/Datablock.h"
#include "foundation/ZBBuffer.h"

namespace {

std::vector<uint8_t> Bytes(const CZBBuffer& b) { return {b.GetData(), b.GetData() + b.GetLength()}; }

// The expected numbers follow capacity = step * (need / step + 1) in whole numbers, with the step
// raised before each growth. In the third row the second write needs 0x10001 bytes: the step
// doubles from 0x8000 to 0x10000, and the capacity becomes 0x10000 * 2 = 0x20000.
TEST(ZBBufferGrowth, StepsDoubleAndCapacityExceedsNeed) {
  struct Case { uint32_t initial; std::vector<uint32_t> writes; uint32_t capacity, step; };
  const Case cases[] = {
      {1024, {1025}, 0x8000, 0x8000},          // first growth jumps to 32 KB
      {1024, {0x8000}, 0x10000, 0x8000},       // need equal to the step still gets one more step
      {1024, {0x8000, 0x8001}, 0x20000, 0x10000},  // second growth doubles the step
      {1024, {1024}, 1024, 1024},              // exactly full: no growth
  };
  for (const Case& c : cases) {
    CZBBuffer b(c.initial);
    for (uint32_t n : c.writes) {
      std::vector<uint8_t> chunk(n, 0xAB);
      b.WriteBytes(chunk.data(), n);
    }
    EXPECT_EQ(b.GetCapacity(), c.capacity);
    EXPECT_EQ(b.GetGrowthStep(), c.step);
    EXPECT_FALSE(b.IsFailed());
  }
}

TEST(ZBBufferGrowth, GrowthKeepsContentAndCursor) {
  CZBBuffer b(4);
  for (uint32_t i = 0; i < 20000; ++i) b.WriteUInt(i);
  EXPECT_EQ(b.GetLength(), 80000u);
  EXPECT_EQ(b.GetPosition(), 80000u);
  b.Rewind();
  for (uint32_t i = 0; i < 20000; ++i) ASSERT_EQ(b.GetUInt(), i);
}

TEST(ZBBufferGrowth, AReservedBufferTakesItsWritesWithoutMoving) {
  CZBBuffer b;
  b.WriteUInt(7);
  // Reserve takes the total size, so the 4 bytes already written are counted in.
  ASSERT_TRUE(b.Reserve(4 + 100000 * 8));
  EXPECT_EQ(b.GetLength(), 4u);
  EXPECT_EQ(b.GetPosition(), 4u);
  // Taken after Reserve, which may itself move the storage.
  const uint8_t* pStorage = b.GetData();
  for (uint32_t i = 0; i < 100000; ++i) b.WriteInt64(i);
  EXPECT_EQ(b.GetData(), pStorage);
  EXPECT_TRUE(b.Reserve(8)) << "less than held: nothing to do";
  b.Rewind();
  EXPECT_EQ(b.GetUInt(), 7u);
  for (uint32_t i = 0; i < 100000; ++i) ASSERT_EQ(b.GetInt64(), static_cast<int64_t>(i));
}

// Integers are stored lowest byte first, so 0xBEEF becomes EF BE. Strings and blobs carry a 4-byte
// count and no terminator, while WriteBlobData and WriteBytes store bare bytes whose number the
// reader has to know.
TEST(ZBBufferPrimitives, LittleEndianLayoutAndRoundTrip) {
  CZBBuffer b;
  b.WriteByte(0xFE).WriteChar(-2).WriteShort(-2).WriteUShort(0xBEEF).WriteInt(-1).WriteUInt(4294967295u)
      .WriteInt64(0x7FFFFFFFFFFFFFFFll).WriteDouble(-1.25).WriteString("ab").WriteString("")
      .WriteCString("xyz").WriteBlob({1, 2}).WriteBlobData({9}).WriteBytes("Q", 1);
  const std::vector<uint8_t> expected = {
      0xFE, 0xFE, 0xFE, 0xFF, 0xEF, 0xBE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F,
      0, 0, 0, 0, 0, 0, 0xF4, 0xBF,  // -1.25
      2, 0, 0, 0, 'a', 'b', 0, 0, 0, 0, 3, 0, 0, 0, 'x', 'y', 'z', 2, 0, 0, 0, 1, 2, 9, 'Q'};
  EXPECT_EQ(Bytes(b), expected);

  b.Rewind();
  uint8_t u8; int8_t i8; int16_t i16; uint16_t u16; int32_t i32; uint32_t u32; int64_t i64; double d;
  std::string s1 = "old", s2 = "old", s3;
  std::vector<uint8_t> blob;
  // Nothing in the buffer marks types, so reads must repeat the order and widths of the writes.
  b.ReadByte(u8).ReadChar(i8).ReadShort(i16).ReadUShort(u16).ReadInt(i32).ReadUInt(u32).ReadInt64(i64)
      .ReadDouble(d).ReadString(s1).ReadString(s2).ReadString(s3).ReadBlob(blob);
  EXPECT_EQ(u8, 0xFE); EXPECT_EQ(i8, -2); EXPECT_EQ(i16, -2); EXPECT_EQ(u16, 0xBEEF);
  EXPECT_EQ(i32, -1); EXPECT_EQ(u32, 4294967295u); EXPECT_EQ(i64, 0x7FFFFFFFFFFFFFFFll); EXPECT_EQ(d, -1.25);
  EXPECT_EQ(s1, "ab"); EXPECT_EQ(s2, ""); EXPECT_EQ(s3, "xyz");
  EXPECT_EQ(blob, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(b.GetByte(), 9); EXPECT_EQ(b.GetByte(), 'Q');
  EXPECT_FALSE(b.IsFailed());
  EXPECT_EQ(b.GetRemaining(), 0u);
}

// A stored count of 0 leaves the target as it was, whereas an empty string clears its target. Code
// that reuses a vector has to clear it first.
TEST(ZBBufferPrimitives, EmptyBlobLeavesVectorAlone) {
  CZBBuffer b;
  b.WriteBlob({});
  EXPECT_EQ(b.GetLength(), 4u);
  b.Rewind();
  std::vector<uint8_t> v = {7, 8};
  b.ReadBlob(v);
  EXPECT_EQ(v, (std::vector<uint8_t>{7, 8}));
}

TEST(ZBBufferSeek, CountPatchedAfterItems) {
  CZBBuffer b;
  b.WriteUInt(0);
  for (int i = 0; i < 3; ++i) b.WriteInt(i);
  // Seek returns the position it leaves, here 4 + 3 * 4 = 16. Overwriting the count in front does
  // not cut the length.
  EXPECT_EQ(b.Seek(0), 16u);
  b.WriteUInt(3);
  EXPECT_EQ(b.GetLength(), 16u);
  b.Rewind();
  EXPECT_EQ(b.GetUInt(), 3u);
}

TEST(ZBBufferSeek, GapAfterSeekPastEndReadsAsZeros) {
  CZBBuffer b(8);
  b.WriteByte(1);
  b.Seek(6);
  b.WriteByte(2);
  ASSERT_EQ(b.GetLength(), 7u);
  EXPECT_EQ(Bytes(b), (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 2}));
}

TEST(ZBBufferFailure, ShortReadsYieldZerosAndStick) {
  CZBBuffer b;
  b.WriteUShort(0x1234);
  b.Rewind();
  uint32_t v = 99;
  // Four bytes are wanted and two are there: the target gets 0 instead of a partial value.
  b.ReadUInt(v);
  EXPECT_EQ(v, 0u);
  EXPECT_TRUE(b.IsFailed());
  EXPECT_EQ(b.GetPosition(), b.GetLength());
  // Sticky: a later read that would fit still sees the flag.
  b.Rewind();
  EXPECT_EQ(b.GetUShort(), 0x1234);
  EXPECT_TRUE(b.IsFailed());
}

// Both counts claim more than the two bytes that follow. The huge one also tests the arithmetic: 4
// + 0xFFFFFFFF wraps to 3 in 32 bits, so a bound check that added them that way would accept it.
TEST(ZBBufferFailure, HostileCountsNeverReadPastTheEnd) {
  struct Case { const char* name; uint32_t count; };
  for (Case c : {Case{"huge", 0xFFFFFFFFu}, Case{"one past", 3u}}) {
    SCOPED_TRACE(c.name);
    CZBBuffer b;
    b.WriteUInt(c.count).WriteBytes("ab", 2);
    b.Rewind();
    std::string s = "keep";
    b.ReadString(s);
    EXPECT_TRUE(b.IsFailed());
    EXPECT_EQ(s, "");
    EXPECT_EQ(b.GetPosition(), b.GetLength());

    // Rewind leaves the flag set, so ClearFailed is needed for the next read to prove its own
    // failure.
    b.Rewind(); b.ClearFailed();
    std::vector<uint8_t> v = {5};
    b.ReadBlob(v);
    EXPECT_TRUE(b.IsFailed());
    // A failed blob read keeps the vector's contents, while the failed string read above empties
    // its target.
    EXPECT_EQ(v, std::vector<uint8_t>{5});

    b.Rewind(); b.ClearFailed();
    char dest[8] = "zzzzzzz";
    EXPECT_EQ(b.ReadCString(dest, sizeof dest), 0u);
    EXPECT_STREQ(dest, "");
    EXPECT_TRUE(b.IsFailed());
  }
}

TEST(ZBBufferFailure, CStringTruncatesButSkipsWholeText) {
  CZBBuffer b;
  b.WriteString("abcdefghij").WriteInt(42);
  b.Rewind();
  char dest[4];
  // Three characters and the terminator fill the 4 bytes. The cursor still passes all ten stored
  // characters, so the next integer is read from its proper place.
  EXPECT_EQ(b.ReadCString(dest, sizeof dest), 3u);
  EXPECT_STREQ(dest, "abc");
  EXPECT_EQ(b.GetInt(), 42);
  EXPECT_FALSE(b.IsFailed());
}

TEST(ZBBufferFailure, FixedLengthWritesStayInsideTheBlock) {
  CZBBuffer b;
  b.WriteInt(7);
  // Fixing the length turns automatic growth off. From here the capacity, not the length, bounds
  // what can be written.
  b.SetLength(8);
  EXPECT_FALSE(b.IsAutoGrow());
  const uint32_t cap = b.GetCapacity();
  b.Seek(0);
  b.WriteInt(1).WriteInt(2);
  EXPECT_EQ(b.GetLength(), 8u);
  EXPECT_FALSE(b.IsFailed());
  b.Seek(cap - 2);
  b.WriteInt(3);  // would pass the block
  EXPECT_TRUE(b.IsFailed());
  EXPECT_EQ(b.GetCapacity(), cap);
}

TEST(ZBBufferSetLength, KeepsPrefixAndSizesByStep) {
  CZBBuffer b(16);
  b.WriteInt(0x01020304);
  b.SetLength(40);  // step 16: 16 * (40/16 + 1) = 48
  EXPECT_EQ(b.GetCapacity(), 48u);
  EXPECT_EQ(b.GetLength(), 40u);
  b.Rewind();
  EXPECT_EQ(b.GetInt(), 0x01020304);
  EXPECT_EQ(b.GetInt(), 0);  // beyond the old data: zeros, not heap garbage
}

TEST(ZBBufferSetLength, ToFillGivesExactlyTheBlockToWrite) {
  CZBBuffer b;
  b.WriteInt(5);
  b.Seek(2);
  uint8_t* p = b.SetLengthToFill(6);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p, b.GetData());
  EXPECT_EQ(b.GetLength(), 6u);
  EXPECT_EQ(b.GetCapacity(), 6u);
  EXPECT_EQ(b.GetPosition(), 0u);
  EXPECT_FALSE(b.IsAutoGrow());
  std::memcpy(p, "abcdef", 6);
  // Only 2 of the 4 bytes would fit. The write is refused as a whole, so the last two letters
  // stay.
  b.Seek(4);
  b.WriteInt(1);  // would pass the block
  EXPECT_TRUE(b.IsFailed());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.GetData()), 6), "abcdef");
  // A length of 0 also gives a non-null pointer, so it cannot be mistaken for a failure.
  EXPECT_NE(CZBBuffer().SetLengthToFill(0), nullptr);
}

TEST(ZBBufferSpace, WriteSpaceIsAWriteTheCallerFills) {
  CZBBuffer b(16);
  b.WriteInt(1);
  // The pointer holds only until the storage moves, so the space is filled before anything else is
  // written.
  uint8_t* p = b.WriteSpace(40000);  // grows as a write of 40,000 bytes would
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p, b.GetData() + 4);
  EXPECT_EQ(b.GetPosition(), 40004u);
  EXPECT_EQ(b.GetLength(), 40004u);
  std::memset(p, 0xAB, 40000);
  b.WriteUShort(2);
  b.Rewind();
  EXPECT_EQ(b.GetInt(), 1);
  EXPECT_EQ(b.GetByte(), 0xAB);

  CZBBuffer fixed;
  fixed.SetLength(8);
  fixed.Seek(4);
  ASSERT_NE(fixed.WriteSpace(4), nullptr);
  EXPECT_EQ(fixed.WriteSpace(fixed.GetCapacity()), nullptr);  // would pass the block
  EXPECT_TRUE(fixed.IsFailed());
}

TEST(ZBBufferSpace, ReadSpaceIsAReadOfTheWholeBlockOrNothing) {
  CZBBuffer b;
  b.WriteInt(0x01020304).WriteInt(5);
  b.Rewind();
  const uint8_t* p = b.ReadSpace(4);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[0], 0x04);
  EXPECT_EQ(b.GetPosition(), 4u);
  // Only 4 bytes are left, and no shorter block is handed out.
  EXPECT_EQ(b.ReadSpace(5), nullptr);
  EXPECT_TRUE(b.IsFailed());
  EXPECT_EQ(b.GetPosition(), b.GetLength());
}

// Gives each test its own temporary file. One descriptor serves writing and reading with a single
// file offset, which is why the tests seek back to 0 in between.
class DatablockFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/datablockXXXXXX";
    m_fd = mkstemp(tmpl);
    ASSERT_GE(m_fd, 0);
    m_path = tmpl;
  }
  void TearDown() override {
    close(m_fd);
    unlink(m_path.c_str());
  }
  int m_fd = -1;
  std::string m_path;
};

TEST_F(DatablockFile, ReadsWholeFileWithStepSizedCapacity) {
  std::vector<uint8_t> content(10000);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(write(m_fd, content.data(), content.size()), 10000);
  lseek(m_fd, 0, SEEK_SET);
  CDatablock block(4096);
  ASSERT_TRUE(block.ReadFromFile(m_fd, 10000));
  // Whole steps again: 4096 * (10000 / 4096 + 1) = 4096 * 3 = 12288.
  EXPECT_EQ(block.GetCapacity(), 12288u);
  EXPECT_EQ(block.GetLength(), 10000u);
  EXPECT_FALSE(block.IsAutoGrow());
  EXPECT_EQ(Bytes(block), content);
}

TEST_F(DatablockFile, ShortFileIsAFailure) {
  ASSERT_EQ(write(m_fd, "abc", 3), 3);
  lseek(m_fd, 0, SEEK_SET);
  CDatablock block(4096);
  EXPECT_FALSE(block.ReadFromFile(m_fd, 10));
}

TEST_F(DatablockFile, WriteThenReadBack) {
  CDatablock out(4096);
  out.WriteUInt(3).WriteString("passing");
  // The cursor stands at the end after the writes, yet all 15 held bytes (4 + 4 + 7) go to the
  // file.
  ASSERT_TRUE(out.WriteToFile(m_fd));
  lseek(m_fd, 0, SEEK_SET);
  CDatablock in(4096);
  ASSERT_TRUE(in.ReadFromFile(m_fd, out.GetLength()));
  EXPECT_EQ(in.GetUInt(), 3u);
  EXPECT_EQ(in.GetString(), "passing");
  int bad = open("/dev/null", O_RDONLY);
  EXPECT_FALSE(out.WriteToFile(bad));  // not writable
  close(bad);
}

}  // namespace
