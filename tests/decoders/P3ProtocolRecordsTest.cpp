/*
 * Feeds P3 byte streams to CP3Protocol and checks the messages it posts to a collecting owner,
 * together with its counts of ignored records, dropped frames and dropped envelopes. The bytes
 * come either from a recorded capture, which is also cut into chunks of many sizes, or from frames
 * built field by field to pin down one rule. A second fixture adds a sender that seals frames into
 * envelopes. Both fixtures replace the program clock with one shared value that neither of them
 * resets, so a test that depends on the time must store its own before it feeds anything.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <random>

#include "DecoderTestSupport.h"
#include "RecordLayoutCheck.h"
#include "decoders/p3/P3Protocol.h"
#include "foundation/P3TestSupport.h"
#include "foundation/TextEnvironment.h"
#include "platform/Clock.h"
#include "foundation/TimeText.h"

namespace {

using namespace dectest;

constexpr int32_t kPort = 7;
constexpr uint32_t kDecoder = 0x00041813;  // the capture's decoder, 268307

// The program clock, fixed by each test.
std::atomic<int64_t> g_nNow{1'600'000'000'000'000};
// Installed as a plain function pointer, which can carry no state; that is why the time sits at
// namespace scope and not in the fixture.
int64_t FixedNow() { return g_nNow.load(); }

// The capture is held in statics because loading it for each test would be wasteful. P3Envelopes
// inherits the suite set-up and so runs it again; that is harmless, since it assigns the statics
// and does not append to them.
class P3Records : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_frames = p3test::LoadCapture();
    s_stream = p3test::Join(s_frames);
  }
  void SetUp() override {
    STextEnvironment env;
    env.pfnServerTime = &FixedNow;
    SetTextEnvironment(&env);
  }
  void TearDown() override { SetTextEnvironment(nullptr); }

  // (id, payload) of everything the owner got.
  static std::vector<std::pair<uint16_t, std::vector<uint8_t>>> Posted(const CCollectingOwner& owner) {
    // Ids and payloads are copied in posting order, so two lists compare equal only when the same
    // messages came with the same bytes in the same order.
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> out;
    for (size_t i = 0; i < owner.posted.size(); ++i) out.emplace_back(owner.posted[i]->m_nId, owner.Payload(i));
    return out;
  }

  static std::vector<std::vector<uint8_t>> s_frames;
  static std::vector<uint8_t> s_stream;
};
std::vector<std::vector<uint8_t>> P3Records::s_frames;
std::vector<uint8_t> P3Records::s_stream;

TEST_F(P3Records, CaptureBecomesPassingAndStatusRecords) {
  // The test has to stop here without the capture, since further down it takes element 0 of the
  // pass and status lists.
  ASSERT_EQ(1388u, s_frames.size()) << "missing capture";
  CCollectingOwner owner;
  CP3Protocol protocol(kPort, &owner, false);
  protocol.Feed(s_stream.data(), s_stream.size());

  // One message per captured frame: 84 passings and 1304 status records make up the 1388, so no
  // frame is lost, doubled or turned into another kind.
  ASSERT_EQ(1388u, owner.posted.size());
  EXPECT_EQ(84u, owner.WithId(MSG_DEC_PASS_RECORD).size());
  EXPECT_EQ(1304u, owner.WithId(MSG_DEC_STATUS_RECORD).size());
  EXPECT_EQ(0u, protocol.GetIgnoredRecords());
  for (const auto& p : owner.posted) EXPECT_TRUE(ReadsWholeAsPosted(*p)) << p->m_nId;

  SDecPassRecord pass;
  ASSERT_TRUE(ReadsWhole(*owner.WithId(MSG_DEC_PASS_RECORD)[0], pass));
  EXPECT_EQ(kPort, pass.nPort);
  EXPECT_EQ(268307u, pass.nDecoderId);
  EXPECT_EQ(157777u, pass.nPassingId);
  EXPECT_EQ(1, pass.nLoopId);  // field 2 absent
  EXPECT_EQ(5691251u, pass.nTransponder);
  EXPECT_EQ(1551542808933000, pass.nRtcTime);
  EXPECT_EQ(0, pass.nUtcTime);
  EXPECT_EQ(52, pass.nHits);
  EXPECT_EQ(178, pass.nStrength);
  EXPECT_EQ(0xFFFFFFFFu, pass.nExtra);

  SDecStatusRecord status;
  ASSERT_TRUE(ReadsWhole(*owner.WithId(MSG_DEC_STATUS_RECORD)[0], status));
  EXPECT_EQ(kPort, status.nPort);
  EXPECT_EQ(268307u, status.nDecoderId);
  EXPECT_EQ(39, status.nNoise);
  EXPECT_EQ(0, status.nGps);
  // A two-byte field read at one byte keeps its low byte.
  EXPECT_EQ(22, status.nTemperature);
}

TEST_F(P3Records, AnyChunkingGivesTheSameMessages) {
  CCollectingOwner whole;
  // The protocol is a temporary that is gone after this statement, so whatever is compared later
  // must already be with the owner by then.
  CP3Protocol(kPort, &whole, false).Feed(s_stream.data(), s_stream.size());
  const auto expected = Posted(whole);
  ASSERT_EQ(1388u, expected.size());

  // The fixed seed gives the same random chunk sizes on each run, so a failure can be repeated.
  std::mt19937 random(19);
  // Size 1 cuts the stream at every byte, 4096 puts many frames into one call, and 0 stands for a
  // new random size at each step.
  for (size_t nChunk : {1, 2, 7, 31, 4096, 0}) {
    SCOPED_TRACE(nChunk);
    CCollectingOwner owner;
    CP3Protocol protocol(kPort, &owner, false);
    for (size_t i = 0; i < s_stream.size();) {
      // The random size is 1 to 200 and never 0, so the loop always advances; the minimum trims
      // the last chunk to what is left of the stream.
      const size_t n = std::min(nChunk ? nChunk : 1 + random() % 200, s_stream.size() - i);
      protocol.Feed(s_stream.data() + i, n);
      i += n;
    }
    EXPECT_EQ(expected, Posted(owner));
  }
}

TEST_F(P3Records, EveryFrameEnvelopedByOurEncoderGivesTheSameMessages) {
  CCollectingOwner plain;
  CP3Protocol(kPort, &plain, false).Feed(s_stream.data(), s_stream.size());

  // This object only seals and never receives, so it needs no owner.
  CP3Protocol sender(kPort, nullptr, true);
  std::vector<uint8_t> sealed;
  // Taken by value because Envelop rewrites the vector in place, and the shared capture must stay
  // as it is for the other tests.
  for (std::vector<uint8_t> frame : s_frames) {
    ASSERT_TRUE(sender.Envelop(frame));
    ASSERT_NE(s_frames[0], frame);
    sealed.insert(sealed.end(), frame.begin(), frame.end());
  }
  // The first size hands over the whole sealed stream in one call; the second cuts it every 5
  // bytes, so envelopes have to be put together from pieces.
  for (size_t nChunk : {sealed.size(), size_t{5}}) {
    CCollectingOwner owner;
    CP3Protocol receiver(kPort, &owner, false);
    for (size_t i = 0; i < sealed.size(); i += nChunk) receiver.Feed(sealed.data() + i, std::min(nChunk, sealed.size() - i));
    EXPECT_EQ(Posted(plain), Posted(owner));
    EXPECT_EQ(0u, receiver.GetDroppedEnvelopes());
  }
}

// One record case: the frame, and what must be posted (checked by the function), or nothing.
struct SRecordCase {
  const char* pszName;
  // Usually a single frame, but the image case joins two, so one case may post more than one
  // message.
  std::vector<uint8_t> frame;
  std::function<void(const CCollectingOwner&)> check;  // null: nothing is posted
};

// Field 0x81 carries the decoder id. A record without it is not posted, as two of the last cases
// show, so the other cases start with it to be tested on their own rule.
const SField kId{0x81, U32(kDecoder)};

// Each case names its rule, and its check reads the posted message back into the record type.
// Frame takes the record type, the fields and then the version, which most cases leave at its
// default. Cases with a null check must have exactly one record, because the runner expects an
// ignored count of 1.
std::vector<SRecordCase> RecordCases() {
  return {
      {"pass: transponder text replaces 0 and field 15 is not applied",
       Frame(1, {kId, {3, U32(0)}, {10, Chars("1234")}, {15, U8(2)}}),
       [](const CCollectingOwner& o) {
         SDecPassRecord r;
         ASSERT_TRUE(o.Only(r));
         // Field 3 is 0, so the text "1234" is used. Had field 15 been applied as in the next
         // case, 0x40000000 would have been added to the number.
         EXPECT_EQ(1234u, r.nTransponder);
       }},
      {"pass: field 15 gives the top bits", Frame(1, {kId, {3, U32(5)}, {15, U8(2)}}),
       [](const CCollectingOwner& o) {
         SDecPassRecord r;
         ASSERT_TRUE(o.Only(r));
         // The 2 from field 15 lands above bit 28: 2 shifted left by 29 is 0x40000000, and the 5
         // from field 3 stays in the low bits.
         EXPECT_EQ(0x40000005u, r.nTransponder);
       }},
      {"pass: GPS flags 3", Frame(1, {kId, {4, U64(777)}, {8, U16(0x3)}, {12, U8(3)}, {16, U64(5)}, {19, U32(9)}}),
       [](const CCollectingOwner& o) {
         SDecPassRecord r;
         ASSERT_TRUE(o.Only(r));
         // The UTC time is the 777 of field 4, not the 5 of field 16.
         EXPECT_EQ(777, r.nUtcTime);
         // The 0x3 of field 8 is kept and bit 0x10 is set on top of it.
         EXPECT_EQ(0x13, r.nFlags);
         EXPECT_EQ(9u, r.nExtra);
       }},
      {"pass: a long field keeps its low bytes, a short one is zero-extended",
       Frame(1, {kId, {1, U64(0x1122334455667788)}, {2, U16(0x0203)}, {4, U16(0xFFFF)}}),
       [](const CCollectingOwner& o) {
         SDecPassRecord r;
         ASSERT_TRUE(o.Only(r));
         // Eight bytes are given for a four-byte value: 0x1122334455667788 keeps 0x55667788. In
         // the same way 0x0203 keeps 3 as the one-byte loop id.
         EXPECT_EQ(0x55667788u, r.nPassingId);
         EXPECT_EQ(3, r.nLoopId);
         // Two bytes of 0xFF in a wider signed time must give 65535; sign extension would give -1.
         EXPECT_EQ(0xFFFF, r.nRtcTime);
       }},
      {"pass: an empty field reads as 0, not as the default", Frame(1, {kId, {2, {}}, {19, {}}}),
       [](const CCollectingOwner& o) {
         SDecPassRecord r;
         ASSERT_TRUE(o.Only(r));
         // A field that is present with no bytes differs from one that is absent: the capture's
         // first passing has no field 2 and gets loop id 1.
         EXPECT_EQ(0, r.nLoopId);
         EXPECT_EQ(0u, r.nExtra);
       }},
      {"status: temperature 20 without field 7, extra from field 15", Frame(2, {kId, {1, U16(300)}, {15, U32(4)}}),
       [](const CCollectingOwner& o) {
         SDecStatusRecord r;
         ASSERT_TRUE(o.Only(r));
         // 300 does not fit in one byte, so this also shows that the noise is read wider than the
         // temperature; its low byte alone would be 44.
         EXPECT_EQ(300, r.nNoise);
         EXPECT_EQ(20, r.nTemperature);
         EXPECT_EQ(4u, r.nExtra);
       }},
      {"version: type widened, texts, field 0x83",
       Frame(3, {kId, {1, U8(9)}, {2, Chars("Kovra")}, {3, Chars("4.1")}, {10, U16(104)}, {0x83, U32(77)}}),
       [](const CCollectingOwner& o) {
         SDecVersionRecord r;
         ASSERT_TRUE(o.Only(r));
         EXPECT_EQ(9u, r.nType);
         EXPECT_EQ("Kovra", r.strName);
         EXPECT_EQ("4.1", r.strVersion);
         EXPECT_EQ(104, r.nBuild);
         EXPECT_EQ(77u, r.nReportedId);
       }},
      {"version: a long name is cut at 255 bytes",
       Frame(3, {kId, {2, std::vector<uint8_t>(400, 'n')}}, 2, 1),
       [](const CCollectingOwner& o) {
         SDecVersionRecord r;
         ASSERT_TRUE(o.Only(r));
         // The 400 bytes sent are cut, and the record is still posted rather than refused.
         EXPECT_EQ(std::string(255, 'n'), r.strName);
       }},
      {"time without field 0x85", Frame(0x24, {kId, {1, U64(5)}}), nullptr},
      {"time version 1: flag bit 0 makes UTC the RTC time, bit 1 the time flags 1",
       Frame(0x24, {kId, {0x85, U64(1000)}, {1, U64(555)}, {2, U8(3)}, {6, U32(0)}}, 1),
       [](const CCollectingOwner& o) {
         SDecTimeRecord r;
         ASSERT_TRUE(o.Only(r));
         EXPECT_EQ(1000, r.nRequestId);
         // Flags 3 has both bits set: bit 0 copies the 555 of field 1 into the UTC time, and bit 1
         // becomes time flags 1.
         EXPECT_EQ(555, r.nUtcTime);
         EXPECT_EQ(1, r.nTimeFlags);
         EXPECT_EQ(0xFFFFFFFFu, r.nSyncNumber);  // 0 is "none"
       }},
      {"time version 2 reads flags and UTC from fields 4 and 5",
       Frame(0x24, {kId, {0x85, U64(1000)}, {1, U64(555)}, {2, U8(3)}, {4, U16(6)}, {5, U64(444)}, {6, U32(3)}}),
       [](const CCollectingOwner& o) {
         SDecTimeRecord r;
         ASSERT_TRUE(o.Only(r));
         // Fields 1 and 2 hold 555 and 3 here as well, so reading them by the version 1 rule would
         // show up as wrong values.
         EXPECT_EQ(444, r.nUtcTime);
         EXPECT_EQ(6, r.nTimeFlags);
         EXPECT_EQ(3u, r.nSyncNumber);
       }},
      {"time claiming the P98 sync marker", Frame(0x24, {kId, {0x85, U64(0xCAFECAFE)}, {1, U64(5)}}), nullptr},
      {"passings info carrying field 0x85",
       Frame(0x15, {kId, {1, U32(1)}, {2, U32(2)}, {3, U32(3)}, {4, U32(4)}, {0x85, U64(1)}}), nullptr},
      {"passings info without field 4", Frame(0x15, {kId, {1, U32(1)}, {2, U32(2)}, {3, U32(3)}}), nullptr},
      {"passings info: SK first", Frame(0x15, {kId, {1, U32(11)}, {2, U32(22)}, {3, U32(33)}, {4, U32(44)}}),
       [](const CCollectingOwner& o) {
         SDecPassingsInfoRecord r;
         ASSERT_TRUE(o.Only(r));
         // The session key comes from field 2 and the count from field 1, so the record's order is
         // not the order of the field tags. Four different values make any swap visible.
         EXPECT_EQ(22u, r.nSessionKey);
         EXPECT_EQ(11u, r.nSessionCount);
         EXPECT_EQ(33u, r.nFirstId);
         EXPECT_EQ(44u, r.nLastId);
       }},
      {"device settings with device id 0", Frame(0x36, {kId, {2, U8(1)}, {5, U32(0)}}), nullptr},
      {"device settings with field 2 = 0", Frame(0x36, {kId, {2, U8(0)}, {5, U32(9)}}), nullptr},
      {"device settings: the device id comes before the decoder id",
       Frame(0x36, {kId, {2, U8(1)}, {5, U32(0x00ABCDEF)}, {6, U8(4)}, {9, Chars("box")}}),
       [](const CCollectingOwner& o) {
         SDecDeviceRecord r;
         ASSERT_TRUE(o.Only(r));
         EXPECT_EQ(0x00ABCDEFu, r.nDeviceId);
         EXPECT_EQ(kDecoder, r.nDecoderId);
         EXPECT_EQ(4u, r.nType);
         EXPECT_EQ("box", r.strName);
       }},
      {"record 0x47: field 11 = 1 makes field 3 zero", Frame(0x47, {kId, {2, U8(5)}, {3, U32(8)}, {11, U32(1)}}),
       [](const CCollectingOwner& o) {
         SDecRecord47 r;
         ASSERT_TRUE(o.Only(r));
         EXPECT_EQ(5, r.nValue2);
         // Field 3 was sent as 8 but field 11 overrides it, while field 2 is left alone. In the
         // next case a missing field 3 gives 0xFFFF, so zero and absent stay distinct.
         EXPECT_EQ(0u, r.nValue);
       }},
      {"record 0x47 without field 3", Frame(0x47, {kId}),
       [](const CCollectingOwner& o) {
         SDecRecord47 r;
         ASSERT_TRUE(o.Only(r));
         EXPECT_EQ(0xFFFFu, r.nValue);
       }},
      {"record 0x45 without its value", Frame(0x45, {kId}), nullptr},
      {"network 0x16: addresses in fields 8-11, network order",
       Frame(0x16, {kId, {1, U8(2)}, {8, {192, 168, 1, 20}}, {9, {255, 255, 255, 0}}, {10, {192, 168, 1, 1}},
                    {11, {8, 8, 8, 8}}}),
       [](const CCollectingOwner& o) {
         SDecNetworkRecordEx r;
         ASSERT_TRUE(o.Only(r));
         EXPECT_EQ(2, r.values.nPortSetting);
         // The first byte sent becomes the top byte: 192, 168, 1, 20 are C0, A8, 01, 14 in hex,
         // giving 0xC0A80114.
         EXPECT_EQ(0xC0A80114u, r.values.nAddress);
         EXPECT_EQ(0xFFFFFF00u, r.values.nSubnetMask);
         EXPECT_EQ(0xC0A80101u, r.values.nGateway);
         EXPECT_EQ(0x08080808u, r.values.nDnsServer);
         EXPECT_EQ(1, r.nFlag);
       }},
      {"timing without field 1", Frame(0x12, {kId, {2, U32(1)}}), nullptr},
      {"timing: absent values are 'not given'", Frame(0x12, {kId, {1, U16(50)}, {5, U32(7)}}),
       [](const CCollectingOwner& o) {
         SDecTimingRecord r;
         ASSERT_TRUE(o.Only(r));
         EXPECT_EQ(50, r.values.nSquelch);
         // Only fields 1 and 5 were sent. All bits set marks a value as not given, which keeps it
         // apart from a real 0.
         EXPECT_EQ(0xFFFFFFFFu, r.values.nGateTime);
         EXPECT_EQ(7u, r.values.nSyncTime);
       }},
      {"beep without field 3", Frame(0x2D, {kId, {1, U16(1)}, {2, U16(2)}}), nullptr},
      {"ping box without field 7",
       Frame(0x2F, {kId, {1, Chars("PB1")}, {2, U64(1)}, {4, U16(1)}, {5, U16(1)}, {6, U8(1)}}), nullptr},
      {"ping box ends with loop id and active flag 1",
       Frame(0x2F, {kId, {1, Chars("PB1")}, {2, U64(10)}, {4, U16(60)}, {5, U16(215)}, {6, U8(2)}, {7, U32(99)}}),
       [](const CCollectingOwner& o) {
         SDecPingBoxRecord r;
         ASSERT_TRUE(o.Only(r));
         EXPECT_EQ("PB1", r.strCode);
         EXPECT_EQ(215, r.values.nTemperature);
         EXPECT_EQ(99u, r.values.nCounter);
         // No field of this frame holds a 1, so the loop id and the active flag are supplied by
         // the decoding and not by the sender.
         EXPECT_EQ(1, r.values.nLoopId);
         EXPECT_EQ(1, r.values.nActive);
       }},
      {"special record: field 1 absent is no time, given twice", Frame(0x1003, {kId, {2, U16(2)}}),
       [](const CCollectingOwner& o) {
         SDecSpecialRecord r;
         ASSERT_TRUE(o.Only(r));
         EXPECT_EQ(kNoTime, r.nTime1);
         EXPECT_EQ(kNoTime, r.nTime1Copy);
         EXPECT_EQ(2, r.nValue2);
       }},
      {"display image carries field 1, flash image nothing", Cat({Frame(0x33, {kId, {1, {1, 2, 3}}}), Frame(0x32, {kId})}),
       [](const CCollectingOwner& o) {
         SDecImageRecord r;
         // The two messages share this record type, so each is picked by its message id. Reusing r
         // also shows that reading the empty flash image clears the three bytes read before it.
         ASSERT_TRUE(o.Only(r, MSG_DEC_DISPLAY));
         EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), r.block);
         ASSERT_TRUE(o.Only(r, MSG_DEC_FLASH));
         EXPECT_TRUE(r.block.empty());
       }},
      {"two-way record is stamped with the program time", Frame(0x41, {kId, {3, U32(42)}, {6, {9, 9}}}),
       [](const CCollectingOwner& o) {
         SDecTwoWayRecord r;
         ASSERT_TRUE(o.Only(r));
         EXPECT_EQ(42u, r.nTransponder);
         EXPECT_EQ(0xFFFFFFFFu, r.nMessageId);
         // Compared with the shared clock value and not with a number, so the case holds whatever
         // time an earlier test left there.
         EXPECT_EQ(g_nNow.load(), r.nArrival);
       }},
      {"record without the decoder id", Frame(1, {{3, U32(5)}}), nullptr},
      {"record without fields", Frame(2, {}), nullptr},
      {"record type without a handler", Frame(0x99, {kId}), nullptr},
  };
}

TEST_F(P3Records, RecordCases) {
  for (const SRecordCase& c : RecordCases()) {
    SCOPED_TRACE(c.pszName);
    CCollectingOwner owner;
    // A new protocol and owner for each case, so the counters start at 0 and no leftover bytes
    // reach the next case.
    CP3Protocol protocol(kPort, &owner, false);
    protocol.Feed(c.frame.data(), c.frame.size());
    // Even a refused record travels in a well-formed frame: refusing the content counts as an
    // ignored record, not as a dropped frame.
    EXPECT_EQ(0u, protocol.GetDroppedFrames());
    if (!c.check) {
      EXPECT_TRUE(owner.posted.empty());
      EXPECT_EQ(1u, protocol.GetIgnoredRecords());
      continue;
    }
    for (const auto& p : owner.posted) EXPECT_TRUE(ReadsWholeAsPosted(*p)) << p->m_nId;
    // A failed ASSERT inside the check returns only from that function, so the remaining cases
    // still run.
    c.check(owner);
  }
}

// A TIME answer's lag is the datagram's stamp, or, for a request this object did not make (a
// broadcast's), not known: the record carries when it came in instead, and the decoder list
// measures it from when that request went out. Never by the program clock, which may have
// moved meanwhile (the request id is a program time).
TEST_F(P3Records, TimeLagIsTheStampOrLeftToWhoeverSentTheRequest) {
  // The request id used below is 4,999,000,000, so a lag wrongly taken from this clock would be
  // 1,000,000, which matches none of the expected values.
  g_nNow = 5'000'000'000;
  const std::vector<uint8_t> time = Frame(0x24, {kId, {0x85, U64(4'999'000'000)}, {1, U64(1)}});
  CCollectingOwner owner;
  CP3Protocol protocol(-1, &owner, false);
  protocol.FeedWithLag(time.data(), time.size(), 50'000);
  protocol.Feed(time.data(), time.size());
  // The stamp belongs to the bytes it came with, including a frame they complete.
  protocol.FeedWithLag(time.data(), 9, 20'000);
  protocol.FeedWithLag(time.data() + 9, time.size() - 9, 30'000);
  protocol.FeedReceivedAt(time.data(), time.size(), 777'000);
  // A request id far from now must not overflow.
  const std::vector<uint8_t> hostile = Frame(0x24, {kId, {0x85, U64(0x8000000000000000)}, {1, U64(1)}});
  // Taken before the feed, so the receipt time that Feed notes by itself cannot be earlier than
  // this.
  const int64_t nBefore = platform::MonotonicMicros();
  protocol.Feed(hostile.data(), hostile.size());

  const std::vector<CMessage*> found = owner.WithId(MSG_DEC_TIME);
  // One record per complete frame, in feeding order: stamped, plain, split in two, given a receipt
  // time, and the extreme id.
  ASSERT_EQ(5u, found.size());
  std::vector<SDecTimeRecord> records(found.size());
  for (size_t i = 0; i < found.size(); ++i) ASSERT_TRUE(ReadsWhole(*found[i], records[i]));
  EXPECT_EQ(50'000, records[0].nLag);
  EXPECT_EQ(kNoTime, records[1].nLag);
  EXPECT_EQ(30'000, records[2].nLag);
  EXPECT_EQ(kNoTime, records[3].nLag);
  EXPECT_EQ(777'000, records[3].nReceivedAt);
  EXPECT_EQ(kNoTime, records[4].nLag);
  EXPECT_GE(records[4].nReceivedAt, nBefore);
}

// The round trip of an answer to a request this object made is taken on a clock that never
// steps: a step of the program clock between the request and its answer is no part of it.
TEST_F(P3Records, ARoundTripIsNoStepOfTheProgramClock) {
  g_nNow = 5'000'000'000;
  CCollectingOwner owner;
  CP3Protocol protocol(kPort, &owner, false);
  std::vector<uint8_t> bytes;
  int64_t nRequestId = 0;
  SDecHeader request = Header(kPort, kDecoder);
  // Encode hands back the request id. The answer must repeat it in field 0x85 to be recognised as
  // belonging to this object's request.
  ASSERT_TRUE(protocol.Encode(*MakeDecMessage(MSG_DEC_TIME, request), bytes, nRequestId));
  // The program clock jumps 5 seconds between request and answer. A lag measured on it would be
  // 5,000,000 and fail the upper bound of 1,000,000 below.
  g_nNow = 5'000'000'000 + 5'000'000;
  const std::vector<uint8_t> time =
      Frame(0x24, {kId, {0x85, U64(static_cast<uint64_t>(nRequestId))}, {1, U64(1)}});
  protocol.Feed(time.data(), time.size());
  const std::vector<CMessage*> found = owner.WithId(MSG_DEC_TIME);
  ASSERT_EQ(1u, found.size());
  SDecTimeRecord r;
  ASSERT_TRUE(ReadsWhole(*found[0], r));
  EXPECT_GE(r.nLag, 0);
  // The bound leaves a full second of real time for the few steps between encoding and feeding, so
  // a slow machine does not fail the test.
  EXPECT_LT(r.nLag, 1'000'000);
}

// Envelopes sealed by a sender on the built-in key.
class P3Envelopes : public P3Records {
 protected:
  // Works on its own copy, as Envelop changes the vector in place, and returns the sealed bytes.
  // It uses EXPECT because ASSERT cannot be used in a function that returns a value.
  std::vector<uint8_t> Sealed(std::vector<uint8_t> bytes) {
    EXPECT_TRUE(m_sender.Envelop(bytes));
    return bytes;
  }
  CP3Protocol m_sender{kPort, nullptr, true};
};

TEST_F(P3Envelopes, EnvelopesThatCannotHoldRecordsAreDroppedAndCounted) {
  const std::vector<uint8_t> status = Frame(2, {kId, {1, U16(7)}});
  const std::vector<uint8_t> sealed = Sealed(status);
  // Each entry fails for its own reason. 12 bytes are not whole blocks, while the 32 bytes of the
  // last entry are, so that one can only be refused by what decryption yields.
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
      {"content not whole blocks", Frame(0x4C, {{1, std::vector<uint8_t>(12, 0x55)}})},
      {"empty content", Frame(0x4C, {{1, {}}})},
      {"no content", Frame(0x4C, {{0x85, U64(1)}})},
      {"an envelope inside an envelope", Sealed(sealed)},
      {"content under another key", Frame(0x4C, {{1, std::vector<uint8_t>(32, 0x42)}})},
  };
  for (const auto& [pszName, frame] : cases) {
    SCOPED_TRACE(pszName);
    CCollectingOwner owner;
    CP3Protocol protocol(kPort, &owner, false);
    protocol.Feed(frame.data(), frame.size());
    // The stream goes on with the next frame.
    protocol.Feed(status.data(), status.size());
    // One drop per case, also for the nested envelope, which is counted once and not once per
    // layer.
    EXPECT_EQ(1u, protocol.GetDroppedEnvelopes());
    ASSERT_EQ(1u, owner.posted.size());
    EXPECT_EQ(MSG_DEC_STATUS_RECORD, owner.posted[0]->m_nId);
  }
}

TEST_F(P3Envelopes, EnvelopeBesideAPartialFrame) {
  const std::vector<uint8_t> pass = Frame(1, {kId, {1, U32(1)}, {3, U32(5)}});
  const std::vector<uint8_t> status = Frame(2, {kId, {1, U16(7)}});
  const std::vector<uint8_t> sealed = Sealed(pass);
  const std::vector<uint8_t> all = Cat({sealed, status});
  // Every split: the envelope completes while the status frame is cut, or is itself cut.
  for (size_t nCut = 1; nCut < all.size(); ++nCut) {
    SCOPED_TRACE(nCut);
    CCollectingOwner owner;
    CP3Protocol protocol(kPort, &owner, false);
    protocol.Feed(all.data(), nCut);
    protocol.Feed(all.data() + nCut, all.size() - nCut);
    ASSERT_EQ(2u, owner.posted.size());
    // The order matters as well: the sealed passing came first and must be posted ahead of the
    // plain status frame.
    EXPECT_EQ(MSG_DEC_PASS_RECORD, owner.posted[0]->m_nId);
    EXPECT_EQ(MSG_DEC_STATUS_RECORD, owner.posted[1]->m_nId);
  }
  // An envelope whose content ends in half a frame: that half never joins the next envelope.
  const std::vector<uint8_t> half = Sealed(Cat({status, std::vector<uint8_t>(pass.begin(), pass.begin() + 8)}));
  const std::vector<uint8_t> rest = Sealed(std::vector<uint8_t>(pass.begin() + 8, pass.end()));
  CCollectingOwner owner;
  CP3Protocol protocol(kPort, &owner, false);
  const std::vector<uint8_t> both = Cat({half, rest, status});
  protocol.Feed(both.data(), both.size());
  // One status record comes from inside the first envelope and one from the plain frame at the
  // end, which shows that the stream recovers after the broken content.
  ASSERT_EQ(2u, owner.posted.size());
  EXPECT_EQ(MSG_DEC_STATUS_RECORD, owner.posted[0]->m_nId);
  EXPECT_EQ(MSG_DEC_STATUS_RECORD, owner.posted[1]->m_nId);
  EXPECT_EQ(1u, protocol.GetDroppedEnvelopes());
}

// The stamp belongs to the datagram, not to a record sealed inside it; when the datagram came in
// is the inner record's too.
TEST_F(P3Envelopes, TimeInsideAnEnvelopeTakesNoStampButTheDatagramsReceipt) {
  g_nNow = 9'000'000;
  const std::vector<uint8_t> time = Frame(0x24, {kId, {0x85, U64(8'000'000)}, {1, U64(1)}});
  // The same time record is sent twice in one datagram, first sealed and then plain, so the two
  // treatments can be compared under one stamp.
  const std::vector<uint8_t> datagram = Cat({Sealed(time), time});
  CCollectingOwner owner;
  CP3Protocol protocol(-1, &owner, false);
  protocol.FeedWithLag(datagram.data(), datagram.size(), 40'000);
  protocol.FeedReceivedAt(datagram.data(), datagram.size(), 123'456);
  const std::vector<CMessage*> found = owner.WithId(MSG_DEC_TIME);
  // Two feeds of two records each: 0 and 1 are the sealed and the plain one from the stamped feed,
  // 2 and 3 the same pair from the feed with a receipt time.
  ASSERT_EQ(4u, found.size());
  SDecTimeRecord inner, outer, innerReceived;
  ASSERT_TRUE(ReadsWhole(*found[0], inner));
  ASSERT_TRUE(ReadsWhole(*found[1], outer));
  ASSERT_TRUE(ReadsWhole(*found[2], innerReceived));
  EXPECT_EQ(kNoTime, inner.nLag);
  EXPECT_EQ(40'000, outer.nLag);
  EXPECT_EQ(kNoTime, innerReceived.nLag);
  EXPECT_EQ(123'456, innerReceived.nReceivedAt);
}

TEST_F(P3Envelopes, KeyComesFromTheOwnersSettings) {
  SP3Settings settings;
  // 32 hex digits make a 16-byte key.
  ASSERT_TRUE(SP3Settings::ParseEnvelopeKey("00112233445566778899AABBCCDDEEFF", settings.envelopeKey));
  CCollectingOwner owner;
  owner.SetP3Settings(settings);
  CP3Protocol sender(kPort, &owner, true);
  std::vector<uint8_t> bytes = Frame(2, {kId});
  ASSERT_TRUE(sender.Envelop(bytes));

  CP3Protocol sameKey(kPort, &owner, false);
  sameKey.Feed(bytes.data(), bytes.size());
  // This owner is given no settings, so its protocol falls back to the built-in key and cannot
  // open the envelope.
  CCollectingOwner other;
  CP3Protocol builtInKey(kPort, &other, false);
  builtInKey.Feed(bytes.data(), bytes.size());
  EXPECT_EQ(1u, owner.posted.size());
  EXPECT_TRUE(other.posted.empty());
  // A wrong key shows up as a dropped envelope, so the loss can be seen in the count although
  // nothing is posted.
  EXPECT_EQ(1u, builtInKey.GetDroppedEnvelopes());
}

TEST_F(P3Records, IdFilterKeepsOnlyRecordsForThisObject) {
  CCollectingOwner owner;
  CP3Protocol protocol(kPort, &owner, false);
  protocol.SetIdFilter(true);
  // The filter is carried by the object's own requests.
  CMessage request(MSG_DEC_VERSION, 0, 0, 0);
  request.WriteInt(kPort).WriteUInt(kDecoder);
  std::vector<uint8_t> bytes;
  int64_t nTime = 0;
  ASSERT_TRUE(protocol.Encode(request, bytes, nTime));
  // The filter value is chosen inside the protocol, so the test decodes the request it has just
  // encoded and takes the value from field 0x85.
  p3test::CCollector decoded;
  decoded.Feed(bytes.data(), bytes.size(), 0);
  ASSERT_EQ(1u, decoded.records.size());
  uint64_t nFilter = 0;
  for (const auto& [tag, value] : decoded.records[0].fields)
    if (tag == 0x85) std::memcpy(&nFilter, value.data(), 8);
  // The value stays 0 if the request has no field 0x85, so this stops the test before it builds
  // answers around a filter that was never sent.
  ASSERT_NE(0u, nFilter);

  const std::vector<uint8_t> answered = Frame(2, {kId, {0x85, U64(nFilter)}});
  const std::vector<uint8_t> unasked = Frame(2, {kId});
  const std::vector<uint8_t> other = Frame(2, {kId, {0x85, U64(nFilter + 1)}});
  for (const auto* p : {&answered, &unasked, &other}) protocol.Feed(p->data(), p->size());
  // Only the answer that repeats the filter value passes; the record without field 0x85 and the
  // one whose value is off by one are held back.
  EXPECT_EQ(1u, owner.posted.size());
  protocol.SetIdFilter(false);
  protocol.Feed(unasked.data(), unasked.size());
  // The record refused a moment ago is now posted, so it was the filter that stopped it and not
  // its content.
  EXPECT_EQ(2u, owner.posted.size());
}

}  // namespace
