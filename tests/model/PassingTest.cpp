/*
 * Pins down the stored forms of a passing and the values derived from it. One filled passing is
 * checked against a hand-built byte table in both directions, then against its named form in a
 * parameter set. The later tests cover the time of day, the transponder number, the quality class
 * and assignment. The binary form carries three members that the named form and assignment leave
 * out: the time correction, the prime category id and the prime id.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/Parameters.h"
#include "foundation/ZBBuffer.h"
#include "model/BasePassing.h"

namespace {

// The 82-byte binary form, built by hand from the layout; every member has a distinct value
// so a field at the wrong offset or of the wrong width cannot go unnoticed.
const std::vector<uint8_t> kPassingBytes = {
    0x04, 0x03, 0x02, 0x01,                          //  0 id 0x01020304
    0x11,                                            //  4 bits
    0x05, 0x00, 0x00, 0xE0,                          //  5 transponder 0xE0000005
    0x02,                                            //  9 driver
    0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // 10 timeofday
    0x0B, 0x0A,                                      // 18 hits
    0x0D, 0x0C,                                      // 20 strength
    0x0E,                                            // 22 noise
    0x0F,                                            // 23 passingbits
    0x24, 0x23, 0x22, 0x21,                          // 24 timelineid
    0xFF, 0xFF, 0xFF, 0xFF,                          // 28 competitorid -1
    0x33,                                            // 32 calculatedbits
    0x44, 0x43, 0x42, 0x41,                          // 33 decoderpassingid
    0x54, 0x53, 0x52, 0x51,                          // 37 decoderid
    0x68, 0x67, 0x66, 0x65, 0x64, 0x63, 0x62, 0x61,  // 41 rtctime
    0x78, 0x77, 0x76, 0x75, 0x74, 0x73, 0x72, 0x71,  // 49 utctime
    0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // 57 offsettime -2
    0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // 65 utcoffsettime
    0x94, 0x93, 0x92, 0x91,                          // 73 time correction
    0x11, 0x00, 0x00, 0x00,                          // 77 prime category id 17
    0x07,                                            // 81 prime id
};

// Must stay in step with kPassingBytes, member by member. The table is little-endian, so hits
// 0x0A0B appears there as 0B 0A.
void FillLikeFixture(CBasePassing& p) {
  p.SetId(0x01020304);
  p.SetBits(0x11);
  p.SetTransponder(static_cast<int32_t>(0xE0000005u));
  p.SetDriver(2);
  p.SetTimeOfDay(0x1122334455667788ll);
  p.SetHits(0x0A0B);
  p.SetStrength(0x0C0D);
  p.SetNoise(0x0E);
  p.SetPassingBits(0x0F);
  p.SetTimelineId(0x21222324);
  p.SetCompetitorId(-1);
  p.SetCalculatedBits(0x33);
  p.SetDecoderPassingId(0x41424344);
  p.SetDecoderId(0x51525354);
  p.SetRtcTime(0x6162636465666768ll);
  p.SetUtcTime(0x7172737475767778ll);
  p.SetOffsetTime(-2);
  p.SetUtcOffsetTime(0x0102030405060708ll);
  p.SetTimeCorrection(0x91929394u);
  p.SetPrimeCategoryId(17);
  p.SetPrimeId(7);
}

std::vector<uint8_t> Bytes(const CZBBuffer& b) { return {b.GetData(), b.GetData() + b.GetLength()}; }

TEST(PassingBinary, WritesTheEightyTwoByteLayout) {
  ASSERT_EQ(kPassingBytes.size(), 82u);
  EXPECT_EQ(CBasePassing::GetBinarySize(), 82u);
  CBasePassing p;
  FillLikeFixture(p);
  CZBBuffer buffer;
  p.Serialize(buffer, false);
  EXPECT_EQ(Bytes(buffer), kPassingBytes);
}

TEST(PassingBinary, ReadsTheLayoutAfterTheIdAndDropsAShortRecordWhole) {
  CZBBuffer buffer;
  buffer.WriteBytes(kPassingBytes.data(), 82);
  buffer.Rewind();
  // The caller takes the id off the buffer first, and the reading Serialize continues at byte 4.
  // Writing does include the id, which is why the copy can be compared with the full 82 bytes.
  CBasePassing read(buffer.GetInt());
  read.Serialize(buffer, true);
  ASSERT_FALSE(buffer.IsFailed());
  EXPECT_EQ(buffer.GetRemaining(), 0u);
  CZBBuffer again;
  read.Serialize(again, false);
  EXPECT_EQ(Bytes(again), kPassingBytes);
  EXPECT_EQ(read.GetCompetitorId(), -1);
  EXPECT_EQ(read.GetOffsetTime(), -2);
  EXPECT_EQ(read.GetPrimeCategoryId(), 17);

  // One byte short: nothing of the record is taken.
  CZBBuffer shortBuffer;
  // 78 bytes follow the id, so 77 cut off just the last one, the prime id.
  shortBuffer.WriteBytes(kPassingBytes.data() + 4, 77);
  shortBuffer.Rewind();
  CBasePassing untouched(5);
  untouched.Serialize(shortBuffer, true);
  EXPECT_TRUE(shortBuffer.IsFailed());
  CZBBuffer fresh, after;
  // A new passing with the same id is the yardstick: equal bytes mean that no member was touched
  // by the failed read.
  CBasePassing(5).Serialize(fresh, false);
  untouched.Serialize(after, false);
  EXPECT_EQ(Bytes(after), Bytes(fresh));
}

TEST(PassingNamed, WritesAllEighteenKeysWhateverTheMask) {
  CBasePassing p;
  FillLikeFixture(p);
  CParameters params;
  p.SerializeFields(params, false, 0);
  EXPECT_EQ(params.GetValueCount(), 18u);
  // The competitor and transponder are written as unsigned 32-bit numbers, so -1 becomes
  // 4294967295, while the offset keeps its sign. Hits 0x0A0B is 10 * 256 + 11 = 2571.
  EXPECT_EQ(params.GetString("competitorid"), "4294967295");
  EXPECT_EQ(params.GetString("transponder"), "3758096389");
  EXPECT_EQ(params.GetString("offsettime"), "-2");
  EXPECT_EQ(params.GetString("bits"), "17");
  EXPECT_EQ(params.GetString("hits"), "2571");
  EXPECT_FALSE(params.Contains("timecorrection"));

  // A set of "(NULL)" values changes nothing.
  CParameters nulls;
  for (std::string key = params.GetFirstKey(); !key.empty(); key = params.GetNextKey()) nulls.Set(key, CParameters::kNull);
  CBasePassing q;
  FillLikeFixture(q);
  q.SerializeFields(nulls, true, kAllFields);
  CParameters after;
  q.SerializeFields(after, false, 0);
  EXPECT_EQ(after, params);
}

TEST(Passing, CalculatesTheTimeOfDayInWholeMilliseconds) {
  // The clock and its offset are added first and the sum is then cut to whole milliseconds:
  // 10000999 + 1000000 = 11000999 gives 11000000. A UTC time of 0 counts as absent, and its offset
  // is then ignored too, as the 5000000 in the first case shows.
  struct Case {
    bool bUseUtc;
    int64_t nRtc, nOffset, nUtc, nUtcOffset, nExpected;
  };
  const Case cases[] = {
      {true, 1234567, 0, 0, 5000000, 1234000},          // no UTC time: the decoder clock counts
      {false, -1500, 0, 0, 0, -1000},                   // negative times move up toward zero
      {true, 1, 2, 10000999, 1000000, 11000000},        // UTC time plus its offset
      {false, 2000000, 500, 99999999, 7, 2000000},      // UTC not wanted
      {false, 1000, -1001, 0, 0, 0},                    // -1 us truncates to 0
  };
  for (const Case& c : cases) {
    CBasePassing p;
    p.SetRtcTime(c.nRtc);
    p.SetOffsetTime(c.nOffset);
    p.SetUtcTime(c.nUtc);
    p.SetUtcOffsetTime(c.nUtcOffset);
    EXPECT_EQ(p.CalculateTimeOfDay(c.bUseUtc), c.nExpected) << c.nRtc << " " << c.nUtc;
    EXPECT_EQ(p.GetTimeOfDay(), c.nExpected);
  }
}

TEST(Passing, TransponderNumberKindAndQualityClass) {
  struct Tx {
    uint32_t nWord, nNumber;
  };
  // The number is the low 29 bits of the word, so 0x20000000 gives 0. The word with all bits set
  // is the exception and comes back whole; one less, 0xFFFFFFFE, is masked again.
  for (const Tx& t : {Tx{0xE0000005u, 5}, Tx{0xFFFFFFFFu, 0xFFFFFFFFu}, Tx{0x1FFFFFFFu, 0x1FFFFFFFu}, Tx{0x20000000u, 0},
                      Tx{0xFFFFFFFEu, 0x1FFFFFFEu}}) {
    CBasePassing p;
    p.SetTransponder(static_cast<int32_t>(t.nWord));
    EXPECT_EQ(p.GetTransponderNumber(), t.nNumber) << std::hex << t.nWord;
  }

  CBasePassing prime;
  prime.SetBits(0x13);  // kind 4 with bits 0 and 1 set
  EXPECT_EQ(prime.GetKind(), CBasePassing::kKindPrime);

  struct Quality {
    uint16_t nHits, nStrength;
    uint8_t nNoise;
    int nClass;
  };
  // Below 12 hits the hits decide: 4 gives class 3, 5 to 8 give 2, 9 and 11 give 1, even with
  // strength 500. At 12 hits the results follow strength minus noise: 30 gives 3, 31 and 60 give
  // 2, 61 and 80 give 1, 90 gives 0. A difference of 0 or below, as in 50 against 60, also gives
  // 0.
  const Quality cases[] = {{12, 100, 20, 1}, {12, 100, 10, 0}, {7, 0, 255, 2},  {9, 0, 0, 1},    {11, 500, 0, 1},
                           {4, 100, 20, 3},  {0, 0, 0, 3},     {5, 100, 20, 2}, {8, 100, 20, 2}, {12, 50, 60, 0},
                           {12, 40, 10, 3},  {12, 41, 10, 2},  {12, 70, 10, 2}, {12, 71, 10, 1}, {12, 10, 10, 0}};
  for (const Quality& q : cases) {
    CBasePassing p;
    p.SetHits(q.nHits);
    p.SetStrength(q.nStrength);
    p.SetNoise(q.nNoise);
    EXPECT_EQ(p.GetQualityClass(), q.nClass) << q.nHits << " " << q.nStrength << " " << int(q.nNoise);
  }
}

TEST(Passing, AssignmentKeepsTheTargetsBinaryOnlyMembers) {
  CBasePassing source;
  FillLikeFixture(source);
  CBasePassing target(99);
  target.SetPrimeCategoryId(3);
  target.SetPrimeId(1);
  target.SetTimeCorrection(250);
  // The id is copied along with the other members, so 99 is lost; the three set just above must
  // survive.
  target = source;
  EXPECT_EQ(target.GetId(), source.GetId());
  EXPECT_EQ(target.GetUtcOffsetTime(), source.GetUtcOffsetTime());
  EXPECT_EQ(target.GetDriver(), source.GetDriver());
  EXPECT_EQ(target.GetPrimeCategoryId(), 3);
  EXPECT_EQ(target.GetPrimeId(), 1);
  EXPECT_EQ(target.GetTimeCorrection(), 250u);

  CParameters a, b;
  source.SerializeFields(a, false, 0);
  target.SerializeFields(b, false, 0);
  // The named forms agree although the three kept members differ, because none of them has a key.
  EXPECT_EQ(a, b);

  // One time goes into both clocks and the offsets are cleared, so old offsets cannot shift the
  // new time in a later calculation.
  target.SetTime(777000);
  EXPECT_EQ(target.GetTimeOfDay(), 777000);
  EXPECT_EQ(target.GetRtcTime(), 777000);
  EXPECT_EQ(target.GetUtcTime(), 777000);
  EXPECT_EQ(target.GetOffsetTime(), 0);
  EXPECT_EQ(target.GetUtcOffsetTime(), 0);
}

}  // namespace
