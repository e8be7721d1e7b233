/*
 * Builds decoder commands as messages, has CP3Protocol encode them and checks the bytes by
 * decoding them again with the test collector. One table of commands, with the record type and
 * fields expected of each, drives both the plain and the enveloped test, so a new row is checked
 * in both forms. The fixture replaces the server clock with a fixed time, which makes the time
 * request as predictable as the rest. Other tests cover what Encode refuses, what it posts or logs
 * to its owner on the way, and how the texts of the settings are parsed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>

#include "DecoderTestSupport.h"
#include "RecordLayoutCheck.h"
#include "decoders/p3/P3Protocol.h"
#include "foundation/P3TestSupport.h"
#include "foundation/TextEnvironment.h"

namespace {

using namespace dectest;
using Fields = std::map<uint8_t, std::vector<uint8_t>>;

constexpr int32_t kPort = 3;
constexpr uint32_t kDecoder = 0x0012ABCD;
constexpr int64_t kNow = 1'700'000'000'123'456;

// Stands in for the server clock, so that field 0x85 of the time request and the time handed back
// by Encode can be compared exactly.
int64_t FixedNow() { return kNow; }

// The one record that the bytes hold, decoded by the codec alone.
bool DecodeOne(const std::vector<uint8_t>& bytes, uint16_t& nTOR, Fields& fields) {
  p3test::CCollector parser;
  parser.Feed(bytes.data(), bytes.size(), 0);
  // Exactly one record and no drops: two records in the bytes, or something the parser threw away,
  // fail the decoding.
  if (parser.records.size() != 1 || !parser.drops.empty()) return false;
  nTOR = parser.records[0].nTOR;
  fields.clear();
  // The map sorts by tag, so the comparisons say nothing about the order of the fields on the
  // wire, and of a repeated tag only the last value would remain.
  for (const auto& [tag, value] : parser.records[0].fields) fields[tag] = value;
  return true;
}

// One row of the table. The message is held as a function that makes it, because the rows are
// copied out of an initializer list and a unique_ptr cannot be copied. In the fields an empty
// value means that the tag is present without bytes; a tag that is not listed must be absent.
struct SCommandCase {
  const char* pszName;
  std::function<std::unique_ptr<CMessage>()> make;
  uint16_t nTOR;
  Fields fields;
};

SDecHeader To(uint32_t nDecoderId) { return Header(kPort, nDecoderId); }

// A command with a request and a set form is filled once as the request, then copied and given its
// values, so the two rows differ only in what the set adds. Some commands are given kDecoder
// although their row has no field 0x81 (beep, ping box, timeline, device settings): the row then
// checks that the id is left out.
std::vector<SCommandCase> CommandCases() {
  const std::vector<uint8_t> id = U32(kDecoder);
  SDecResendCommand resend;
  resend.nDecoderId = kDecoder;
  SDecResendCommand resendRange = resend;
  resendRange.bHasRange = true;
  resendRange.nFirstId = 101;
  resendRange.nLastId = 104;
  SDecNetworkCommand network;
  network.nDecoderId = kDecoder;
  SDecNetworkCommand networkSet = network;
  networkSet.bHasValues = true;
  // The highest byte goes out first: 0xC0A80114 must arrive as 192, 168, 1, 20. The leading 1
  // becomes the single byte of field 1, which is 0 in the request.
  networkSet.values = {1, 0xC0A80114, 0xFFFFFF00, 0xC0A80101, 0x08080808};
  SDecTimingCommand timing;
  timing.nDecoderId = kDecoder;
  SDecTimingCommand timingSet = timing;
  timingSet.bHasValues = true;
  // The values differ from one another, so two swapped fields would show. The first is expected in
  // 16 bits, the other four in 32.
  timingSet.values = {50, 240, 40, 41, 7};
  SDecPassingsInfoCommand info;
  info.nDecoderId = kDecoder;
  info.nSessionKey = 1234;
  SDecPassingsInfoCommand infoSession = info;
  infoSession.bHasSessionCount = true;
  // The one number is expected twice: as 64 bits in field 0x85 and as 32 bits in field 1. Without
  // the flag, field 0x85 is absent and field 1 is empty.
  infoSession.nSessionCount = 1;
  SDecBeep beep;
  beep.nDecoderId = kDecoder;
  beep.nFrequency = 523;
  beep.nDuration = 62;
  beep.nHold = 10;
  SDecDisplayTextCommand text;
  text.strText = "GO";
  SDecDisplayCommand display;
  display.nDecoderId = kDecoder;
  SDecDisplayCommand displaySet = display;
  displaySet.nSet = 2;
  SDecTimelineCommand timeline;
  timeline.nDecoderId = kDecoder;
  SDecTimelineCommand timelineSet = timeline;
  timelineSet.bHasValues = true;
  // 257 needs more than one byte, so an id cut to its low byte would arrive as 1 and fail. The set
  // writes fields 1, 2, 4 and 5 only, while the request names all of 1 to 6.
  timelineSet.nTimelineId = 257;
  timelineSet.strName = "Finish";
  timelineSet.nSquelch = 80;
  timelineSet.nGateTime = 300;
  SDecFlashCommand flash;
  flash.nValue = 3;
  SDecTwoWayCommand twoWay;
  twoWay.nDecoderId = kDecoder;
  twoWay.nTransponder = 77;
  twoWay.nValue1 = 5;
  twoWay.block = {1, 2};
  twoWay.nValue4 = 9;
  SDecTwoWayCommand twoWayBare = twoWay;
  // Zero and an empty block mean "not given": fields 3 and 6 must then be missing altogether, not
  // present and empty.
  twoWayBare.nTransponder = 0;
  twoWayBare.block.clear();
  SDecTwoWaySend send;
  send.nTransponder = 88;
  // Set to something other than zero so that the row shows the value is left out in any case, not
  // just when it is zero.
  send.nValue64 = -1;
  send.nValue = 6;
  SDecCommand1101 c1101;
  c1101.nDecoderId = kDecoder;
  c1101.nTransponder = 99;
  c1101.nUserFlags = 0x10;

  return {
      {"reset", Make(MSG_DEC_RESET, To(kDecoder)), 0, {{0x81, id}}},
      {"reset of every decoder has no decoder id", Make(MSG_DEC_RESET, To(kAllDecoders)), 0, {}},
      {"version request", Make(MSG_DEC_VERSION, To(kDecoder)), 3,
       {{0x81, id}, {1, {}}, {2, {}}, {3, {}}, {4, {}}, {8, {}}, {10, {}}, {12, {}}}},
      {"resend request", Make(MSG_DEC_RESEND, resend), 4, {{0x81, id}, {1, {}}, {2, {}}}},
      {"resend range", Make(MSG_DEC_RESEND, resendRange), 4, {{0x81, id}, {1, U32(101)}, {2, U32(104)}}},
      {"clear passings", Make(MSG_DEC_CLEAR_PASSINGS, To(kDecoder)), 5, {{0x81, id}, {1, U8(1)}}},
      {"network request", Make(MSG_DEC_NETWORK_CONFIG, network), 0x11,
       {{0x81, id}, {1, U8(0)}, {2, {}}, {3, {}}, {4, {}}, {5, {}}}},
      {"network set, addresses in network order", Make(MSG_DEC_NETWORK_CONFIG, networkSet), 0x11,
       {{0x81, id}, {1, U8(1)}, {2, {192, 168, 1, 20}}, {3, {255, 255, 255, 0}}, {4, {192, 168, 1, 1}}, {5, {8, 8, 8, 8}}}},
      {"extended network set: addresses in fields 2-5, empty 6-10", Make(MSG_DEC_NETWORK_CONFIG_EX, networkSet), 0x16,
       {{0x81, id}, {1, U8(1)}, {2, {192, 168, 1, 20}}, {3, {255, 255, 255, 0}}, {4, {192, 168, 1, 1}},
        {5, {8, 8, 8, 8}}, {6, {}}, {7, {}}, {8, {}}, {9, {}}, {10, {}}}},
      {"timing request", Make(MSG_DEC_TIMING_CONFIG, timing), 0x12,
       {{0x81, id}, {1, {}}, {2, {}}, {3, {}}, {4, {}}, {5, {}}}},
      {"timing set with sync 7", Make(MSG_DEC_TIMING_CONFIG, timingSet), 0x12,
       {{0x81, id}, {1, U16(50)}, {2, U32(240)}, {3, U32(40)}, {4, U32(41)}, {5, U32(7)}}},
      {"passings info request", Make(MSG_DEC_PASSINGS_INFO, info), 0x15,
       {{0x81, id}, {1, {}}, {2, U32(1234)}, {3, {}}, {4, {}}}},
      {"passings info with session id", Make(MSG_DEC_PASSINGS_INFO, infoSession), 0x15,
       {{0x81, id}, {0x85, U64(1)}, {1, U32(1)}, {2, U32(1234)}, {3, {}}, {4, {}}}},
      {"ping", Make(MSG_DEC_PING, To(kDecoder)), 0x20, {{0x81, id}}},
      {"time request carries the server time", Make(MSG_DEC_TIME, To(kDecoder)), 0x24,
       {{0x85, U64(kNow)}, {1, {}}, {2, {}}, {3, {}}, {4, {}}, {5, {}}, {6, {}}}},
      {"beep", Make(MSG_DEC_BEEP, beep), 0x2D, {{1, U16(523)}, {2, U16(62)}, {3, U16(10)}}},
      {"power off", Make(MSG_DEC_POWER_OFF_CMD, To(kDecoder)), 0x2E, {{0x81, id}, {1, U8(1)}}},
      {"ping box request", Make(MSG_DEC_PINGBOX, To(kDecoder)), 0x2F,
       {{1, {}}, {2, {}}, {3, {}}, {4, {}}, {5, {}}, {6, {}}, {7, {}}, {8, {}}, {9, {}}}},
      {"display text", Make(MSG_DEC_DISPLAY_TEXT, text), 0x33, {{4, Chars("GO")}}},
      {"display request", Make(MSG_DEC_DISPLAY, display), 0x33, {{0x81, id}, {1, U8(1)}}},
      {"display set", Make(MSG_DEC_DISPLAY, displaySet), 0x33, {{0x81, id}, {1, U8(1)}, {2, U8(2)}}},
      {"timeline request", Make(MSG_DEC_TIMELINE_CONFIG, timeline), 0x4A,
       {{1, {}}, {2, {}}, {3, {}}, {4, {}}, {5, {}}, {6, {}}}},
      {"timeline set", Make(MSG_DEC_TIMELINE_CONFIG, timelineSet), 0x4A,
       {{1, Chars("Finish")}, {2, U32(257)}, {4, U16(80)}, {5, U32(300)}}},
      {"device settings request", Make(MSG_DEC_DEVICE_CONFIG, To(kDecoder)), 0x36,
       {{1, {}}, {2, {}}, {3, {}}, {4, {}}, {5, {}}, {6, {}}, {7, {}}, {8, {}}, {9, {}}, {10, {}}}},
      {"flash", Make(MSG_DEC_FLASH, flash), 0x32, {{5, U8(3)}}},
      {"two-way", Make(MSG_DEC_TWO_WAY_RECORD, twoWay), 0x41,
       {{0x81, id}, {1, U16(5)}, {3, U32(77)}, {4, U8(9)}, {6, {1, 2}}}},
      {"two-way without transponder or block", Make(MSG_DEC_TWO_WAY_RECORD, twoWayBare), 0x41,
       {{0x81, id}, {1, U16(5)}, {4, U8(9)}}},
      {"two-way send leaves out the 64-bit value", Make(MSG_DEC_TWO_WAY_SEND, send), 1, {{3, U32(88)}, {6, U16(6)}}},
      {"command 0x47", Make(MSG_DEC_COMMAND_47_SEND, To(kDecoder)), 0x47, {{1, U8(1)}, {2, {}}, {3, {}}}},
      {"command 0x1101", Make(MSG_DEC_COMMAND_1101, c1101), 1,
       {{0x81, id}, {1, {}}, {3, U32(99)}, {4, {}}, {14, U32(0x10)}}},
  };
}

// The text environment is set through a free function and outlasts a single test object, so it is
// taken back after each test; otherwise the fixed clock could reach tests that do not expect it.
class P3Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    STextEnvironment env;
    env.pfnServerTime = &FixedNow;
    SetTextEnvironment(&env);
  }
  void TearDown() override { SetTextEnvironment(nullptr); }
};

TEST_F(P3Commands, EveryCommandBecomesItsRecord) {
  for (const SCommandCase& c : CommandCases()) {
    SCOPED_TRACE(c.pszName);
    CCollectingOwner owner;
    CP3Protocol protocol(kPort, &owner, false);
    std::unique_ptr<CMessage> pCommand = c.make();
    std::vector<uint8_t> bytes;
    // A value no clock here gives: if Encode wrote the time, or even a zero, for another command,
    // the last check of the loop would see it.
    int64_t nTime = -5;
    ASSERT_TRUE(protocol.Encode(*pCommand, bytes, nTime));
    uint16_t nTOR = 0;
    Fields fields;
    ASSERT_TRUE(DecodeOne(bytes, nTOR, fields));
    EXPECT_EQ(c.nTOR, nTOR);
    EXPECT_EQ(c.fields, fields);
    // Only the time request writes the time.
    EXPECT_EQ(pCommand->m_nId == MSG_DEC_TIME ? kNow : -5, nTime);
  }
}

// Encodes each command twice, plain and enveloped, and compares after deciphering. This depends on
// the fixed clock: with a running one the two time requests could carry different times. The null
// owner also requires that Encode manages without one, even for the time request, which otherwise
// posts an announcement.
TEST_F(P3Commands, EnvelopedCommandHoldsThePlainRecord) {
  for (const SCommandCase& c : CommandCases()) {
    SCOPED_TRACE(c.pszName);
    CP3Protocol plain(kPort, nullptr, false), sealed(kPort, nullptr, true);
    std::unique_ptr<CMessage> pCommand = c.make();
    std::vector<uint8_t> plainBytes, sealedBytes;
    int64_t nTime = 0;
    ASSERT_TRUE(plain.Encode(*pCommand, plainBytes, nTime));
    ASSERT_TRUE(sealed.Encode(*pCommand, sealedBytes, nTime));
    uint16_t nTOR = 0;
    Fields fields;
    ASSERT_TRUE(DecodeOne(sealedBytes, nTOR, fields));
    ASSERT_EQ(0x4C, nTOR);
    std::vector<uint8_t> content = fields[1];
    ASSERT_EQ(0u, content.size() % 8);
    // The cipher works on blocks of 8 bytes, each deciphered in place and independently of the one
    // before.
    for (size_t i = 0; i < content.size(); i += 8) TeaDecipher(&content[i], SP3Settings::kDefaultEnvelopeKey);
    // The envelope fills the last block with zeros, so the plain record is extended likewise: a
    // record of 20 bytes would be compared as 24.
    plainBytes.resize(content.size(), 0);
    EXPECT_EQ(plainBytes, content);
  }
}

TEST_F(P3Commands, CommandsWithoutAP3FormOrWithAShortPayloadGiveNothing) {
  CCollectingOwner owner;
  CP3Protocol protocol(kPort, &owner, false);
  // Starts with a byte in it, so the first refusal shows that Encode empties the output rather
  // than leaving old bytes to be sent.
  std::vector<uint8_t> bytes = {1};
  int64_t nTime = 0;
  for (uint16_t nId : {MSG_DEC_COMMAND_1102, MSG_DEC_COMMAND_1103, MSG_DEC_SET_PROTOCOL_MODE, MSG_DEC_PASS_RECORD}) {
    SCOPED_TRACE(nId);
    SDecHeader h = To(kDecoder);
    EXPECT_FALSE(protocol.Encode(*MakeDecMessage(nId, h), bytes, nTime));
    EXPECT_TRUE(bytes.empty());
  }
  // A beep without its hold, a resend with half a range, a command without decoder id.
  CMessage beep(MSG_DEC_BEEP, 0, 0, 0);
  beep.WriteInt(kPort).WriteUInt(kDecoder).WriteUShort(440).WriteUShort(100);
  CMessage resend(MSG_DEC_RESEND, 0, 0, 0);
  resend.WriteInt(kPort).WriteUInt(kDecoder).WriteByte(1);
  CMessage reset(MSG_DEC_RESET, 0, 0, 0);
  reset.WriteInt(kPort);
  for (CMessage* p : {&beep, &resend, &reset}) {
    EXPECT_FALSE(protocol.Encode(*p, bytes, nTime));
    EXPECT_TRUE(bytes.empty());
  }
  // A refusal leaves nothing half-built behind.
  SDecHeader ping = To(kDecoder);
  ASSERT_TRUE(protocol.Encode(*MakeDecMessage(MSG_DEC_PING, ping), bytes, nTime));
  // Neither the refused commands nor the ping may post a message to the owner.
  EXPECT_TRUE(owner.posted.empty());
}

TEST_F(P3Commands, TimeRequestIsAnnouncedForAPortButNotForBroadcasts) {
  for (int32_t nPort : {kPort, kNoPort}) {
    SCOPED_TRACE(nPort);
    CCollectingOwner owner;
    CP3Protocol protocol(nPort, &owner, false);
    SDecHeader h = To(kDecoder);
    h.nPort = nPort;
    std::vector<uint8_t> bytes;
    int64_t nTime = 0;
    ASSERT_TRUE(protocol.Encode(*MakeDecMessage(MSG_DEC_TIME, h), bytes, nTime));
    EXPECT_EQ(kNow, nTime);
    // The request id is remembered for a broadcast too; only the posted announcement depends on
    // having a port.
    EXPECT_EQ(kNow, protocol.GetLastTimeRequestId());
    SDecTimeRequestSent sent;
    if (nPort == kNoPort) {
      EXPECT_TRUE(owner.posted.empty());
      continue;
    }
    ASSERT_TRUE(owner.Only(sent));
    EXPECT_EQ(kPort, sent.nPort);
    EXPECT_EQ(kDecoder, sent.nDecoderId);
    EXPECT_EQ(kNow, sent.nRequestId);
  }
}

TEST_F(P3Commands, EnableSpecialNeedsItsSettingAndSaysSoOnce) {
  CCollectingOwner owner;
  std::vector<uint8_t> bytes;
  int64_t nTime = 0;
  {
    CP3Protocol protocol(kPort, &owner, false);
    // Three refusals by the same protocol object must leave a single log entry, which carries the
    // decoder id as its user value.
    for (int i = 0; i < 3; ++i) {
      SDecHeader h = To(kDecoder);
      EXPECT_FALSE(protocol.Encode(*MakeDecMessage(MSG_DEC_ENABLE_SPECIAL, h), bytes, nTime));
    }
    ASSERT_EQ(1u, owner.logged.size());
    EXPECT_EQ("enablespecialunset", owner.logged[0].strLabel);
    EXPECT_EQ(kDecoder, owner.logged[0].nUserValue);
  }
  SP3Settings settings;
  ASSERT_TRUE(SP3Settings::ParseValue64("0x0123456789ABCDEF", settings.nEnableSpecial));
  // Parsing fills only the number; this separate flag marks it as set. The settings go to the
  // owner before the second protocol is constructed, and this order is the only one tested here.
  settings.bHasEnableSpecial = true;
  owner.SetP3Settings(settings);
  CP3Protocol protocol(kPort, &owner, false);
  SDecHeader h = To(kDecoder);
  ASSERT_TRUE(protocol.Encode(*MakeDecMessage(MSG_DEC_ENABLE_SPECIAL, h), bytes, nTime));
  uint16_t nTOR = 0;
  Fields fields;
  ASSERT_TRUE(DecodeOne(bytes, nTOR, fields));
  EXPECT_EQ(0x1000, nTOR);
  // All 64 bits must survive, and the decoder id given in the header does not appear as field
  // 0x81.
  EXPECT_EQ((Fields{{1, U8(1)}, {2, U64(0x0123456789ABCDEF)}}), fields);
}

TEST(P3Settings, TextsOfTheSettings) {
  uint8_t key[16] = {};
  EXPECT_TRUE(SP3Settings::ParseEnvelopeKey("7c19e4b05f83a2d6c4e817b95a0f3d62", key));
  EXPECT_EQ(0, std::memcmp(key, SP3Settings::kDefaultEnvelopeKey, 16));
  // A key is exactly 32 hex digits for 16 bytes. Refused here are an empty text, one far too
  // short, one a digit short, one with a letter beyond f, and one with a space after a full key.
  for (const char* psz : {"", "7c19", "7c19e4b05f83a2d6c4e817b95a0f3d6", "7c19e4b05f83a2d6c4e817b95a0f3d6g",
                          "7c19e4b05f83a2d6c4e817b95a0f3d62 "})
    EXPECT_FALSE(SP3Settings::ParseEnvelopeKey(psz, key)) << psz;

  uint64_t n = 0;
  EXPECT_TRUE(SP3Settings::ParseValue64("18446744073709551615", n));
  EXPECT_EQ(UINT64_MAX, n);
  EXPECT_TRUE(SP3Settings::ParseValue64("0xFFFFFFFFFFFFFFFF", n));
  // The decimal and the hex text with the most digits are both UINT64_MAX + 1, which would wrap to
  // 0 if overflow went unnoticed. The others check that a bare prefix, trailing letters, a sign
  // and a leading space are refused, which strtoull alone would not do.
  for (const char* psz : {"", "0x", "18446744073709551616", "0x10000000000000000", "12a", "-1", " 1"})
    EXPECT_FALSE(SP3Settings::ParseValue64(psz, n)) << psz;
}

}  // namespace
