/*
 * Checks how command messages become P98 lines on the wire, and what comes of those that give no
 * line. A protocol object works against a collecting owner, which keeps what is posted and logged
 * to it, so the tests can look at Encode's result and bytes as well as at side effects. A command
 * names a decoder id while the line carries the decoder's number, so tests whose commands need a
 * number first feed version replies that tie the two. Those replies post messages of their own,
 * which have to be cleared before posted messages are counted.
 */
#include <gtest/gtest.h>

#include <functional>

#include "DecoderTestSupport.h"
#include "RecordLayoutCheck.h"
#include "decoders/p98/P98Protocol.h"

namespace {

using namespace dectest;

constexpr int32_t kPort = 6;
// In decimal 11259375, the id in the version reply that MapDecoders feeds for number 1.
constexpr uint32_t kId1 = 0x00ABCDEF;   // decoder number 1
constexpr uint32_t kId12 = 0x00123456;  // decoder number 12
// No fed line ties a number to this id, so a command for it cannot be put into a line.
constexpr uint32_t kUnmapped = 0x00777777;

// FrameLine puts SOH before the text and the checksum field and CR LF behind it, so the line
// passes the check in Feed.
void FeedLine(CP98Protocol& protocol, const std::string& strText) {
  const std::string strLine = protocol.FrameLine(strText);
  protocol.Feed(reinterpret_cast<const uint8_t*>(strLine.data()), strLine.size());
}

// A protocol that has met decoders 1 and 12.
void MapDecoders(CP98Protocol& protocol) {
  // Counting the $ as the first field, the second is the decoder's number and the twelfth its id:
  // 11259375 is kId1.
  FeedLine(protocol, "$;1;1;33;'A';'1';;;;;5;11259375;");
  FeedLine(protocol, "$;12;1;33;'B';'1';;;;;5;1193046;");
}

SDecHeader To(uint32_t nDecoderId) { return Header(kPort, nDecoderId); }

struct SEncodeCase {
  const char* pszName;
  // A maker and not the message itself: the table comes from an initializer list, whose elements
  // are copied, and a unique_ptr cannot be copied.
  std::function<std::unique_ptr<CMessage>()> make;
  const char* pszWire;  // null: Encode gives false and no bytes
};

std::vector<SEncodeCase> EncodeCases() {
  SDecBeep beep;
  beep.nPort = kPort;
  beep.nDecoderId = kId1;
  beep.nFrequency = 880;
  beep.nDuration = 100;
  beep.nHold = 50;
  SDecBeep beepAll = beep;
  beepAll.nDecoderId = kAllDecoders;
  SDecNetworkCommand query;
  query.nPort = kPort;
  query.nDecoderId = kId1;
  SDecNetworkCommand queryAll = query;
  queryAll.nDecoderId = kAllDecoders;
  SDecProtocolModeCommand mode3;
  mode3.nPort = kPort;
  mode3.nDecoderId = kId1;
  mode3.nMode = 3;
  SDecProtocolModeCommand modeB = mode3;
  modeB.nDecoderId = kAllDecoders;
  // Modes do not go out as they stand: 3 is sent as 2, and 'b', character code 98, as 0.
  modeB.nMode = 'b';
  SDecProtocolModeCommand modeUnmapped = mode3;
  modeUnmapped.nDecoderId = kUnmapped;

  // The lines hold the decoder's number, so kId12 gives 12. For all decoders the number field is
  // empty, as in ?;;0;33;1; but beep, power off and the network query have no such form and are
  // refused. The checksums are written out, so an error in the CRC code cannot cancel itself out
  // in the comparison.
  return {
      {"reset", Make(MSG_DEC_RESET, To(kId1)), "\x01?;1;;0;x36D6\r\n"},
      {"reset, all", Make(MSG_DEC_RESET, To(kAllDecoders)), "\x01?;;;0;xAD2F\r\n"},
      {"reset, unmapped id", Make(MSG_DEC_RESET, To(kUnmapped)), nullptr},
      {"version", Make(MSG_DEC_VERSION, To(kId1)), "\x01?;1;0;33;1;x61C0\r\n"},
      {"version, all", Make(MSG_DEC_VERSION, To(kAllDecoders)), "\x01?;;0;33;1;xC483\r\n"},
      {"network query: two lines", Make(MSG_DEC_NETWORK_CONFIG, query),
       "\x01?;1;0;67;1;x46F4\r\n\x01?;1;0;68;1;x56CA\r\n"},
      {"network query, all", Make(MSG_DEC_NETWORK_CONFIG, queryAll), nullptr},
      {"time", Make(MSG_DEC_TIME, To(kId1)), "\x01?;1;0;10;xB9F2\r\n"},
      {"time, all", Make(MSG_DEC_TIME, To(kAllDecoders)), "\x01?;;;10;x505D\r\n"},
      {"beep", Make(MSG_DEC_BEEP, beep), "\x01?;1;0;15;880;100;50;x9012\r\n"},
      {"beep, all", Make(MSG_DEC_BEEP, beepAll), nullptr},
      {"power off", Make(MSG_DEC_POWER_OFF_CMD, To(kId1)), "\x01?;1;0;6;xE03F\r\n"},
      {"power off, two-digit number", Make(MSG_DEC_POWER_OFF_CMD, To(kId12)), "\x01?;12;0;6;xC1C4\r\n"},
      {"power off, all", Make(MSG_DEC_POWER_OFF_CMD, To(kAllDecoders)), nullptr},
      {"power off, decoder that never sent its version", Make(MSG_DEC_POWER_OFF_CMD, To(kUnmapped)), nullptr},
      {"protocol mode 3 gives 2", Make(MSG_DEC_SET_PROTOCOL_MODE, mode3), "\x01?;1;0;37;2;1234567;xCEE1\r\n"},
      {"protocol mode 'b' gives 0, all", Make(MSG_DEC_SET_PROTOCOL_MODE, modeB), "\x01?;;;37;0;1234567;x4B70\r\n"},
      {"protocol mode, unmapped id", Make(MSG_DEC_SET_PROTOCOL_MODE, modeUnmapped), nullptr},
      {"protocol mode without its value", Make(MSG_DEC_SET_PROTOCOL_MODE, To(kId1)), nullptr},
      {"a command P98 does not know", Make(MSG_DEC_PING, To(kId1)), nullptr},
      {"a payload shorter than port and id", [] {
         // With only the port written, the header ends before the decoder id, and Encode must
         // refuse it instead of using a half-read header.
         auto p = std::make_unique<CMessage>(MSG_DEC_RESET, 0, 0, 0);
         p->WriteInt(kPort);
         return p;
       }, nullptr},
  };
}

TEST(P98Commands, EveryCommandLineAndItsCrc) {
  CCollectingOwner owner;
  SP98Settings settings;
  // Without a guard the two mode cases that expect a line would be refused.
  settings.strModeGuard = "1234567";
  owner.SetP98Settings(settings);
  CP98Protocol protocol(kPort, &owner);
  MapDecoders(protocol);
  // The version records from MapDecoders would fail the read as SDecTimeRequestSent below.
  owner.posted.clear();
  for (const SEncodeCase& c : EncodeCases()) {
    SCOPED_TRACE(c.pszName);
    std::unique_ptr<CMessage> pCommand = c.make();
    // The stray byte shows that Encode empties the vector, also when it refuses the command.
    std::vector<uint8_t> bytes = {0xEE};
    int64_t nTime = 0;
    const bool bEncoded = protocol.Encode(*pCommand, bytes, nTime);
    EXPECT_EQ(c.pszWire != nullptr, bEncoded);
    EXPECT_EQ(c.pszWire ? std::string(c.pszWire) : std::string(), std::string(bytes.begin(), bytes.end()));
  }
  // Only the time requests tell the decoder list of themselves: one for decoder 1, then one
  // for each decoder of the all-decoders form.
  std::vector<uint32_t> asked;
  for (const auto& p : owner.posted) {
    SDecTimeRequestSent sent;
    ASSERT_TRUE(ReadsWhole(*p, sent)) << p->m_nId;
    asked.push_back(sent.nDecoderId);
  }
  // The first kId1 comes from the single time request; the all-decoders request sends one line but
  // adds kId1 and kId12.
  EXPECT_EQ((std::vector<uint32_t>{kId1, kId1, kId12}), asked);
  // An unmapped id, a short payload or an unknown command gives false without a log item.
  EXPECT_TRUE(owner.logged.empty());
}

// The guard has no built-in value: without the setting the command is refused, and logged
// once for all the owner's objects (port threads make a temporary object for each command).
TEST(P98Commands, ProtocolModeWithoutItsGuardIsRefusedAndLoggedOnce) {
  CCollectingOwner owner;
  SDecProtocolModeCommand mode;
  mode.nPort = -1;
  mode.nDecoderId = kAllDecoders;
  mode.nMode = 3;
  for (int i = 0; i < 3; ++i) {
    // Each object lives for one round, so the fact that the refusal was logged must be kept
    // outside it for the count below to be 1.
    CP98Protocol temporary(kPort, &owner);
    std::vector<uint8_t> bytes;
    int64_t nTime = 0;
    EXPECT_FALSE(temporary.Encode(*MakeDecMessage(mode), bytes, nTime));
    EXPECT_TRUE(bytes.empty());
  }
  ASSERT_EQ(1u, owner.logged.size());
  EXPECT_EQ("protocolmodeunset", owner.logged[0].strLabel);
  EXPECT_NE(std::string::npos, owner.logged[0].strText.find(CProtocolOwner::kModeGuardSetting));
}

// The guard stays text: blanks and CR LF around it are cut, but leading zeros are kept, so 0012345
// does not shrink to 12345.
TEST(P98Commands, ModeGuardSettingTakesSevenDigitsOnly) {
  const struct {
    const char* pszText;
    const char* pszGuard;  // null: refused
  } cases[] = {{"1234567", "1234567"}, {" 0012345\r\n", "0012345"}, {"123456", nullptr},
               {"12345678", nullptr},  {"12a4567", nullptr},        {"", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszText);
    // A refused text must leave the output as it was.
    std::string strGuard = "unchanged";
    EXPECT_EQ(c.pszGuard != nullptr, SP98Settings::ParseModeGuard(c.pszText, strGuard));
    EXPECT_EQ(c.pszGuard ? c.pszGuard : "unchanged", strGuard);
  }
}

// P98 decoders keep no passings to resend: the passings-info request is answered at once by
// the protocol, with no line on the wire, for any decoder id.
TEST(P98Commands, PassingsInfoIsAnsweredWithNoResend) {
  CCollectingOwner owner;
  owner.SetRecordLogging(true);
  CP98Protocol protocol(kPort, &owner);
  SDecPassingsInfoCommand info;
  info.nPort = kPort;
  info.nDecoderId = kUnmapped;
  info.nSessionKey = 3;
  std::vector<uint8_t> bytes;
  int64_t nTime = 0;
  // False means here that there is nothing to send, not that the request failed: the answer is
  // already posted.
  EXPECT_FALSE(protocol.Encode(*MakeDecMessage(info), bytes, nTime));
  EXPECT_TRUE(bytes.empty());
  SDecPassingsInfoRecord r;
  ASSERT_TRUE(owner.Only(r));
  EXPECT_EQ(kPort, r.nPort);
  EXPECT_EQ(kUnmapped, r.nDecoderId);
  // The answer does not repeat the request's session key 3.
  EXPECT_EQ(0xFFFFFFFFu, r.nSessionKey);
  EXPECT_EQ(0xFFFFFFFFu, r.nSessionCount);
  EXPECT_EQ(0xFFFFFFFFu, r.nFirstId);
  EXPECT_EQ(0xFFFFFFFFu, r.nLastId);
  SDecProtocolLog line;
  ASSERT_TRUE(owner.Only(line));
  EXPECT_EQ('G', line.nKind);
  EXPECT_NE(std::string::npos, line.strLine.find("P98: Resend Passings not Supported"));
}

// The address query clears the remembered address; settings are never sent, with a log item.
TEST(P98Commands, NetworkQueryClearsTheAddressAndSettingsAreRefused) {
  CCollectingOwner owner;
  CP98Protocol protocol(kPort, &owner);
  MapDecoders(protocol);
  // The octets 10, 1, 2, 3 become 0x0A010203, the first one highest.
  FeedLine(protocol, "$;1;1;67;1;10;1;2;3;");
  ASSERT_EQ(0x0A010203u, protocol.GetRememberedAddress());

  SDecNetworkCommand set;
  set.nPort = kPort;
  set.nDecoderId = kId1;
  set.bHasValues = true;
  set.values = {1, 0xC0A80114, 0xFFFFFF00, 0xC0A80101, 0x08080808};
  std::vector<uint8_t> bytes;
  int64_t nTime = 0;
  EXPECT_FALSE(protocol.Encode(*MakeDecMessage(MSG_DEC_NETWORK_CONFIG, set), bytes, nTime));
  EXPECT_TRUE(bytes.empty());
  ASSERT_EQ(1u, owner.logged.size());
  EXPECT_EQ("networkconfignotsent", owner.logged[0].strLabel);
  // The refusal leaves the remembered address alone; only a query that is really encoded clears
  // it.
  EXPECT_EQ(0x0A010203u, protocol.GetRememberedAddress());

  set.bHasValues = false;
  // Without values the same command is a query, and encoding it sets the address to 0 before any
  // reply has come.
  EXPECT_TRUE(protocol.Encode(*MakeDecMessage(MSG_DEC_NETWORK_CONFIG, set), bytes, nTime));
  EXPECT_EQ(0u, protocol.GetRememberedAddress());
}

TEST(P98Commands, DebugLinesOfTheCommandsThatHaveOne) {
  CCollectingOwner owner;
  owner.SetRecordLogging(true);
  CP98Protocol protocol(kPort, &owner);
  MapDecoders(protocol);
  owner.posted.clear();
  std::vector<uint8_t> bytes;
  int64_t nTime = 0;
  SDecHeader to = To(kId1);
  ASSERT_TRUE(protocol.Encode(*MakeDecMessage(MSG_DEC_TIME, to), bytes, nTime));
  // Later Encode calls get the same nTime, so the request id is kept here for the text comparison.
  const int64_t nRequestId = nTime;
  ASSERT_TRUE(protocol.Encode(*MakeDecMessage(MSG_DEC_VERSION, to), bytes, nTime));
  ASSERT_TRUE(protocol.Encode(*MakeDecMessage(MSG_DEC_RESET, to), bytes, nTime));
  // Picked by message id, since the time command also posts an SDecTimeRequestSent. Three commands
  // give two lines, as the reset has none.
  const std::vector<CMessage*> lines = owner.WithId(MSG_DEC_PROTOCOL_LOG);
  ASSERT_EQ(2u, lines.size());
  SDecProtocolLog time, version;
  ASSERT_TRUE(ReadsWhole(*lines[0], time));
  ASSERT_TRUE(ReadsWhole(*lines[1], version));
  EXPECT_EQ('S', time.nKind);
  EXPECT_NE(std::string::npos, time.strLine.find(" : P98: ++SEND Time Info Command (REQUEST) - RID:" +
                                                 std::to_string(nRequestId) + " ++\r\n"));
  EXPECT_EQ('G', version.nKind);
  EXPECT_NE(std::string::npos, version.strLine.find(" : P98: ++SEND Version Command++\r\n"));
  EXPECT_EQ(kId1, version.nDecoderId);
}

}  // namespace
