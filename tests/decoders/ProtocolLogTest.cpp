/*
 * Checks the log lines that a P3 protocol object posts to its owner beside the records it decodes
 * and the commands it encodes. The fixture pins the server time to one value, so the time at the
 * start of a line is known and whole lines can be compared as text. Record logging must be on at
 * the owner before the protocol object is made, because the object goes by the state it found
 * then. The tests feed frames, encode commands or call LogLine, and then read the posted messages
 * back in order.
 */
#include <gtest/gtest.h>

#include "DecoderTestSupport.h"
#include "decoders/p3/P3Protocol.h"
#include "foundation/P3TestSupport.h"
#include "foundation/TextEnvironment.h"
#include "foundation/TimeText.h"

namespace {

using namespace dectest;

constexpr uint32_t kDecoder = 0x00041813;
const SField kId{0x81, U32(kDecoder)};
// 10:20:30.5 on some day, in microseconds.
constexpr int64_t kNow = 19000 * kOneDay + 10 * kOneHour + 20 * kOneMinute + 30 * kOneSecond + 500000;

int64_t FixedNow() { return kNow; }

// Expected times come from the same formatter as the lines, so the tests do not depend on how a
// time is written.
std::string T(int64_t nTime) {
  char sz[48];
  return FormatTime(sz, sizeof sz, nTime, true, -1, false, 0, 0);
}

class ProtocolLog : public ::testing::Test {
 protected:
  void SetUp() override {
    STextEnvironment env;
    env.pfnServerTime = &FixedNow;
    SetTextEnvironment(&env);
    // Done here so that it precedes the protocol object each test creates in its body.
    m_owner.SetRecordLogging(true);
  }
  // The text environment outlives the fixture, so the fixed clock has to be taken out again or
  // later tests would run on it.
  void TearDown() override { SetTextEnvironment(nullptr); }

  std::vector<SDecProtocolLog> Lines() const {
    std::vector<SDecProtocolLog> lines;
    for (CMessage* p : m_owner.WithId(MSG_DEC_PROTOCOL_LOG)) {
      SDecProtocolLog line;
      EXPECT_TRUE(ReadsWhole(*p, line));
      lines.push_back(line);
    }
    return lines;
  }

  static std::string Prefix(uint32_t nDecoderId) {
    return T(kNow) + " - " + CBaseProtocol::FormatDecoderId(nDecoderId) + " : ";
  }

  CCollectingOwner m_owner;
};

TEST_F(ProtocolLog, DecoderIdTextShowsTheThreeLowBytes) {
  // The top byte 0x12 is dropped: AB, CD and EF follow the fixed 02-4B-51.
  EXPECT_EQ("02-4B-51-AB-CD-EF", CBaseProtocol::FormatDecoderId(0x12ABCDEF));
  EXPECT_EQ("02-4B-51-00-00-00", CBaseProtocol::FormatDecoderId(0));
}

TEST_F(ProtocolLog, LineFormAndCap) {
  CP3Protocol protocol(1, &m_owner, false);
  // A null or empty text returns 0 and posts nothing, which is why only two lines are found below.
  EXPECT_EQ(0, protocol.LogLine(kDecoder, nullptr, 'G'));
  EXPECT_EQ(0, protocol.LogLine(kDecoder, "", 'G'));
  EXPECT_EQ(1, protocol.LogLine(0x12ABCDEF, "hello", 'G'));
  const std::string strLong(5000, 'x');
  EXPECT_EQ(1, protocol.LogLine(kDecoder, strLong.c_str(), 'T'));

  const std::vector<SDecProtocolLog> lines = Lines();
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(0x12ABCDEFu, lines[0].nDecoderId);
  EXPECT_EQ('G', lines[0].nKind);
  EXPECT_EQ(Prefix(0x12ABCDEF) + "hello\r\n", lines[0].strLine);
  // The cap covers the prefix and the line end too. The 5000 characters are cut so that CR LF
  // still fits, and the line ends with "x\r\n" at exactly kMaxLogLine.
  EXPECT_EQ(CBaseProtocol::kMaxLogLine, lines[1].strLine.size());
  EXPECT_EQ(Prefix(kDecoder), lines[1].strLine.substr(0, Prefix(kDecoder).size()));
  EXPECT_EQ("x\r\n", lines[1].strLine.substr(lines[1].strLine.size() - 3));
}

TEST_F(ProtocolLog, NoLinesWhenTheProtocolWasMadeWithLoggingOff) {
  CCollectingOwner quiet;
  CP3Protocol protocol(1, &quiet, false);
  quiet.SetRecordLogging(true);  // too late for this object
  const std::vector<uint8_t> frames = Cat({Frame(1, {kId}), Frame(2, {kId})});
  protocol.Feed(frames.data(), frames.size());
  EXPECT_EQ(0, protocol.LogLine(kDecoder, "text", 'G'));
  // One message for each frame: decoding goes on as usual, only the lines are missing.
  ASSERT_EQ(2u, quiet.posted.size());
  EXPECT_TRUE(quiet.WithId(MSG_DEC_PROTOCOL_LOG).empty());
}

TEST_F(ProtocolLog, EachRecordAndCommandWritesItsKindAfterItsMessage) {
  CP3Protocol protocol(1, &m_owner, false);
  // The first character of each expected text is the line's kind, so "TPASS." means kind 'T' and
  // the text "PASS.". Fields missing from the frame appear as 0. The CR and LF inside the name are
  // written as \x0D\x0A, so that one record stays one line.
  const std::vector<std::pair<std::vector<uint8_t>, std::string>> records = {
      {Frame(1, {kId, {1, U32(9)}, {3, U32(5)}, {4, U64(kOneHour)}}), "TPASS.   -- PID:9, LID:1, Tx:5, RTC:" + T(kOneHour) + ", UTC:" + T(0) + ", Hit:0, Str:0, Flg:0x0, GPS:0, UsF:0x0"},
      {Frame(2, {kId, {1, U16(39)}, {7, U8(22)}}), "SSTATUS  -- GPS:0, Sat:0, Ns:39, Temp:22, AC:0, Volt:0, Ping:0"},
      {Frame(3, {kId, {1, U8(4)}, {2, Chars("Dec\r\nX")}, {3, Chars("2.0")}, {10, U16(110)}}),
       "GVERSION -- Type:4, Name: Dec\\x0D\\x0AX, Vs:2.0, Bld:110, Fl:0x0"},
      {Frame(0x15, {kId, {1, U32(1)}, {2, U32(2)}, {3, U32(3)}, {4, U32(4)}}), "TPASINFO -- SK:2, SID:1, FID:3, TID:4"},
      {Frame(0x24, {kId, {0x85, U64(3405695743)}, {1, U64(0)}}), "STIME    -- RID:3405695743, RTCTime:" + T(0) + ", UTCTime:" + T(0) + ", Flags:0x0"},
      {Frame(0x41, {kId, {3, U32(5)}, {2, U32(6)}}), "T2WAY.   -- Tx:5, MID:6"},
      {Frame(0x32, {kId}), "GIMAGE"},
      {Frame(0x45, {kId, {1, U32(1)}}), ""},  // no line
  };
  for (const auto& [frame, strExpected] : records) protocol.Feed(frame.data(), frame.size());

  SDecHeader resend;
  resend.nDecoderId = kDecoder;
  SDecHeader time = resend;
  std::vector<uint8_t> bytes;
  int64_t nTime = 0;
  ASSERT_TRUE(protocol.Encode(*MakeDecMessage(MSG_DEC_RESEND, resend), bytes, nTime));
  ASSERT_TRUE(protocol.Encode(*MakeDecMessage(MSG_DEC_TIME, time), bytes, nTime));

  std::vector<std::string> expected;
  for (const auto& [frame, strExpected] : records)
    if (!strExpected.empty()) expected.push_back(strExpected);
  expected.push_back("T++SEND Resend Passings (REQUEST)++");
  // The time request carries the current time as its RID, which is kNow under the fixed clock.
  expected.push_back("S++SEND Time Info Command (REQUEST) - RID:" + std::to_string(kNow) + " ++");

  std::vector<std::string> seen;
  uint16_t nPrevious = 0;
  for (const auto& p : m_owner.posted) {
    if (p->m_nId == MSG_DEC_PROTOCOL_LOG) {
      // A line follows the message it reports (the time request's announcement included).
      EXPECT_NE(MSG_DEC_PROTOCOL_LOG, nPrevious);
      SDecProtocolLog line;
      ASSERT_TRUE(ReadsWhole(*p, line));
      EXPECT_EQ(kDecoder, line.nDecoderId);
      const std::string strPrefix = Prefix(kDecoder);
      ASSERT_EQ(strPrefix, line.strLine.substr(0, strPrefix.size()));
      ASSERT_EQ("\r\n", line.strLine.substr(line.strLine.size() - 2));
      // Puts the kind in front and cuts off the prefix and the final CR LF, which gives the form
      // used in the table.
      seen.push_back(static_cast<char>(line.nKind) +
                     line.strLine.substr(strPrefix.size(), line.strLine.size() - strPrefix.size() - 2));
    }
    nPrevious = p->m_nId;
  }
  EXPECT_EQ(expected, seen);
}

}  // namespace
