/*
 * Feeds P98 lines, real and made up, to a protocol object and checks the records it posts to its
 * owner. A line runs from SOH to LF, may arrive in pieces, and must pass its checksum before its
 * fields count; the protocol's counters then tell rejected, ignored, held and dropped lines apart.
 * Lines carry a decoder number and records an id, and a version reply ties the two. Passings that
 * come before that reply are held and released by it, while a status goes out at once. The owner
 * must outlive the protocol, which can still log to it while being destroyed.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "DecoderTestSupport.h"
#include "RecordLayoutCheck.h"
#include "decoders/p98/P98Protocol.h"

namespace {

using namespace dectest;

constexpr int32_t kPort = 4;

// The three real lines, each with its CR LF.
std::vector<std::string> RealLines() {
  // Binary mode keeps the CR before each LF, which text mode on Windows would remove.
  std::ifstream in(VELION_TESTDATA "/p98/decoder-lines.txt", std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  std::vector<std::string> lines;
  std::string s = all.str();
  for (size_t nStart = 0; nStart < s.size();) {
    const size_t nEnd = s.find('\n', nStart);
    // A tail without LF is left out; the count of 3 in the test shows whether the data was cut
    // short.
    if (nEnd == std::string::npos) break;
    lines.push_back(s.substr(nStart, nEnd + 1 - nStart));
    nStart = nEnd + 1;
  }
  return lines;
}

// (id, payload) of everything posted, in order.
using Posted = std::vector<std::pair<uint16_t, std::vector<uint8_t>>>;
// The owner holds pointers, so two runs are made comparable by copying out ids and payload bytes.
Posted PostedOf(const CCollectingOwner& owner) {
  Posted out;
  for (size_t i = 0; i < owner.posted.size(); ++i) out.emplace_back(owner.posted[i]->m_nId, owner.Payload(i));
  return out;
}

// Uses EXPECT because a function that returns a value cannot use ASSERT. With a null message or a
// layout that does not match, the test is marked as failed and the caller goes on with a T that
// was not properly read.
template <class T>
T Read(CMessage* p) {
  T layout;
  EXPECT_TRUE(p && ReadsWhole(*p, layout));
  return layout;
}

// A protocol with a port sender that keeps what it sends.
struct SProtocol {
  explicit SProtocol(CCollectingOwner& owner, int32_t nPort = kPort) : protocol(nPort, &owner) {
    // The lambda keeps this, so an SProtocol must stay where it was made: in a copy, the sender
    // would still write to the first object's list.
    protocol.SetPortSender([this](const std::vector<uint8_t>& bytes) { sent.emplace_back(bytes.begin(), bytes.end()); });
  }
  void Feed(const std::string& s) { protocol.Feed(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
  // Adds a correct checksum; lines with broken or unusual framing have to go through Feed.
  void Line(const std::string& strText) { Feed(protocol.FrameLine(strText)); }

  CP98Protocol protocol;
  std::vector<std::string> sent;
};

// The eleventh field, the type, is empty. The twelfth, the id, is 0, so the number 101 serves as
// id, and 123 is the build.
const std::string kVersionOf101 = "$;101;1;33;\"P98 Decoder\";\"2.10\";;;;;;0;123;";

// Each real line whole, cut at every byte, and after noise: the status of the unmapped number
// goes out with id 0xFFFFFFFF, the passing is held and asks for versions, the reply of the
// unknown number 40 is dropped. The version reply then releases the passing under its id.
TEST(P98Lines, RealLinesInEveryCutAndAfterNoise) {
  const std::vector<std::string> lines = RealLines();
  ASSERT_EQ(3u, lines.size()) << "missing test data";
  // Fifteen bytes, 8 with an explicit length and 7 behind them. They hold line ends and something
  // like a checksum field but no SOH, so they must count as noise and not as a rejected line.
  const std::string strNoise = std::string("junk\r\n\x02\xff", 8) + "x53D2\r\n";

  std::vector<std::vector<std::string>> feeds;  // each: the chunks of one run
  std::vector<std::string> whole = lines;
  feeds.push_back(whole);
  // A line of n bytes adds n - 1 runs. Cuts start at 1 and stop before the end, so neither piece
  // is empty, and the other lines stay whole and in order.
  for (const std::string& line : lines)
    for (size_t nCut = 1; nCut < line.size(); ++nCut) {
      std::vector<std::string> chunks;
      for (const std::string& other : lines) {
        // Compares addresses and not texts, so exactly one line is cut even if two had the same
        // text.
        if (&other != &line) {
          chunks.push_back(other);
          continue;
        }
        chunks.push_back(line.substr(0, nCut));
        chunks.push_back(line.substr(nCut));
      }
      feeds.push_back(chunks);
    }
  std::vector<std::string> noisy;
  for (const std::string& line : lines) noisy.push_back(strNoise + line);
  // Has to stay the last feed, since the noise count below finds this run by its index.
  feeds.push_back(noisy);

  Posted expected;
  for (size_t i = 0; i < feeds.size(); ++i) {
    SCOPED_TRACE(i);
    CCollectingOwner owner;
    SProtocol p(owner);
    for (const std::string& chunk : feeds[i]) p.Feed(chunk);

    EXPECT_EQ(0u, p.protocol.GetRejectedLines());
    EXPECT_EQ(1u, p.protocol.GetIgnoredLines());  // the reply of number 40
    EXPECT_EQ(1u, p.protocol.GetHeldPassings());
    EXPECT_EQ(0u, p.protocol.GetBufferedBytes());
    // Three lines with 15 bytes of noise each make 45 in the last run.
    EXPECT_EQ(i + 1 == feeds.size() ? 3 * strNoise.size() : 0u, p.protocol.GetNoiseBytes());
    ASSERT_EQ(1u, owner.posted.size());
    const SDecStatusRecord status = Read<SDecStatusRecord>(owner.posted[0].get());
    EXPECT_EQ(kPort, status.nPort);
    EXPECT_EQ(0xFFFFFFFFu, status.nDecoderId);
    EXPECT_EQ(0, status.nNoise);
    EXPECT_EQ(20, status.nTemperature);
    EXPECT_EQ(0, status.nVoltage);
    EXPECT_EQ(0, status.nGps);
    EXPECT_EQ(0xFFFFFFFFu, status.nExtra);
    // The held passing asked every decoder for its version, once.
    EXPECT_EQ(std::vector<std::string>{p.protocol.FrameLine("?;;0;33;1;")}, p.sent);

    p.Line(kVersionOf101);
    EXPECT_EQ(0u, p.protocol.GetHeldPassings());
    // The version is posted before the passing it releases, so the order is status, version,
    // passing.
    ASSERT_EQ(3u, owner.posted.size());
    const SDecVersionRecord version = Read<SDecVersionRecord>(owner.posted[1].get());
    EXPECT_EQ(101u, version.nDecoderId);
    EXPECT_EQ("P98 Decoder", version.strName);
    EXPECT_EQ("2.10", version.strVersion);
    // The type field is empty and the name gives no type either.
    EXPECT_EQ(0xFFFFFFFFu, version.nType);
    EXPECT_EQ(123, version.nBuild);
    // The reported id keeps the 0 of the line, while nDecoderId has the number used in its place.
    EXPECT_EQ(0u, version.nReportedId);
    const SDecPassRecord pass = Read<SDecPassRecord>(owner.posted[2].get());
    EXPECT_EQ(kPort, pass.nPort);
    EXPECT_EQ(101u, pass.nDecoderId);
    EXPECT_EQ(8110984u, pass.nTransponder);
    // Lines give seconds with a fraction and records hold millionths, so this is 2434.835 seconds.
    EXPECT_EQ(2'434'835'000, pass.nRtcTime);
    EXPECT_EQ(0, pass.nUtcTime);
    EXPECT_EQ(190, pass.nHits);
    EXPECT_EQ(40, pass.nStrength);
    EXPECT_EQ(1, pass.nLoopId);
    EXPECT_EQ(0, pass.nFlags);
    EXPECT_EQ(0u, pass.nPassingId);
    EXPECT_EQ(0xFFFFFFFFu, pass.nExtra);
    // A second version reply finds the number mapped: nothing more is released or asked.
    p.Line(kVersionOf101);
    EXPECT_EQ(4u, owner.posted.size());
    EXPECT_EQ(1u, p.sent.size());

    // The uncut run is the reference: no cut or noise may change the ids, their order or a payload
    // byte.
    if (i == 0)
      expected = PostedOf(owner);
    else
      EXPECT_EQ(expected, PostedOf(owner));
  }
}

// Number 1 is mapped to id 0x00ABCDEF before each case.
constexpr uint32_t kId1 = 0x00ABCDEF;
// Fields 11 to 13 are type 5, id 11259375 (0x00ABCDEF) and build 200.
const std::string kMapOne = "$;1;1;33;\"Decoder\";\"1.0\";;;;;5;11259375;200;";

struct SLineCase {
  const char* pszName;
  std::vector<std::string> lines;  // texts framed by FrameLine; raw bytes when they start with SOH
  // Called after the last line of the case; the version record of the mapping line is already
  // cleared by then.
  std::function<void(const CCollectingOwner&, const CP98Protocol&)> check;
};

std::vector<SLineCase> LineCases() {
  // Returns a checker. It captures nId by value because the parameter is gone when the checker
  // runs.
  auto only = [](uint16_t nId) {
    return [nId](const CCollectingOwner& owner, const CP98Protocol& p) {
      EXPECT_EQ(0u, p.GetRejectedLines() + p.GetIgnoredLines());
      ASSERT_EQ(1u, owner.posted.size());
      EXPECT_EQ(nId, owner.posted[0]->m_nId);
    };
  };
  // Rejected means that the framing or checksum was wrong and no field was used. Ignored, below,
  // means that the line was well formed but gave nothing to post.
  auto rejected = [](const CCollectingOwner& owner, const CP98Protocol& p) {
    EXPECT_EQ(1u, p.GetRejectedLines());
    EXPECT_TRUE(owner.posted.empty());
  };
  auto ignored = [](const CCollectingOwner& owner, const CP98Protocol& p) {
    EXPECT_EQ(0u, p.GetRejectedLines());
    EXPECT_EQ(1u, p.GetIgnoredLines());
    EXPECT_TRUE(owner.posted.empty());
  };
  // The checks copy these readers with [=], as they run after this function has returned and a
  // reference would dangle. With no such message, at(0) throws and the test fails instead of
  // reading past an empty vector.
  auto pass = [](const CCollectingOwner& owner) { return Read<SDecPassRecord>(owner.WithId(MSG_DEC_PASS_RECORD).at(0)); };
  auto status = [](const CCollectingOwner& owner) {
    return Read<SDecStatusRecord>(owner.WithId(MSG_DEC_STATUS_RECORD).at(0));
  };
  auto version = [](const CCollectingOwner& owner) { return Read<SDecVersionRecord>(owner.WithId(MSG_DEC_VERSION).at(0)); };
  auto network = [](const CCollectingOwner& owner) {
    return Read<SDecNetworkRecord>(owner.WithId(MSG_DEC_NETWORK_CONFIG).at(0));
  };
  const char kSoh = 0x01;

  return {
      {"flags 0x1C3: loop 1, flag 1, transponder bits 29-31 set",
       {"@;1;9;1234;10.5;3;4;451;"},
       [=](const CCollectingOwner& o, const CP98Protocol&) {
         const SDecPassRecord r = pass(o);
         EXPECT_EQ(kId1, r.nDecoderId);
         EXPECT_EQ(1, r.nLoopId);
         EXPECT_EQ(1, r.nFlags);
         // The last field, 451 or 0x1C3, also supplies the top three transponder bits: 0xE0000000
         // + 1234 = 3758097618, the number the record log test expects.
         EXPECT_EQ(0xE0000000u | 1234u, r.nTransponder);
         EXPECT_EQ(10'500'000, r.nRtcTime);
         EXPECT_EQ(3, r.nHits);
         EXPECT_EQ(4, r.nStrength);
       }},
      {"missing passing fields read 0", {"@;1;"}, [=](const CCollectingOwner& o, const CP98Protocol&) {
         const SDecPassRecord r = pass(o);
         EXPECT_EQ(kId1, r.nDecoderId);
         EXPECT_EQ(0u, r.nTransponder);
         EXPECT_EQ(0, r.nRtcTime);
         EXPECT_EQ(0, r.nLoopId);
         EXPECT_EQ(0, r.nHits);
       }},
      {"numbers that do not parse read 0", {"@;1;9;abc;x;;-4;99999999999;"},
       [=](const CCollectingOwner& o, const CP98Protocol&) {
         // Each bad field becomes 0 by itself and the passing is still posted. The flags value
         // 99999999999 is above the 32-bit limit of 4294967295 and must give 0, not its low bits.
         const SDecPassRecord r = pass(o);
         EXPECT_EQ(0u, r.nTransponder);
         EXPECT_EQ(0, r.nRtcTime);
         EXPECT_EQ(0, r.nStrength);
         EXPECT_EQ(0, r.nFlags);
       }},
      {"status with every field", {"#;1;7;35;0;-5;12.34;2;1;"}, [=](const CCollectingOwner& o, const CP98Protocol&) {
         const SDecStatusRecord r = status(o);
         EXPECT_EQ(kId1, r.nDecoderId);
         EXPECT_EQ(35, r.nNoise);
         // The cast reads the temperature as a signed byte, in which -5 is 0xFB.
         EXPECT_EQ(-5, static_cast<int8_t>(r.nTemperature));
         // Tenths of a volt, with the rest cut: 12.34 gives 123. The largest value is 255, so 25.5
         // volts.
         EXPECT_EQ(123, r.nVoltage);
         EXPECT_EQ(2, r.nAC);
         EXPECT_EQ(3, r.nGps);
         EXPECT_EQ(0, r.nSatellites);
         EXPECT_EQ(0, r.nLoopPing);
       }},
      {"missing status fields: temperature 20, the rest 0", {"#;1;"},
       [=](const CCollectingOwner& o, const CP98Protocol&) {
         const SDecStatusRecord r = status(o);
         EXPECT_EQ(20, r.nTemperature);
         EXPECT_EQ(0, r.nNoise);
         EXPECT_EQ(0, r.nVoltage);
       }},
      {"voltage 1e300 is held to 255", {"#;1;7;0;0;20;1e300;"},
       [=](const CCollectingOwner& o, const CP98Protocol&) { EXPECT_EQ(255, status(o).nVoltage); }},
      {"voltage NaN, below zero and not a number give 0", {"#;1;7;0;0;20;nan;", "#;1;7;0;0;20;-3;", "#;1;7;0;0;20;12V;"},
       [=](const CCollectingOwner& o, const CP98Protocol&) {
         // Three lines give three records: a bad voltage does not cost the status. 12V must not
         // pass as 12, and NaN has to be caught before the conversion to an integer, which C++
         // leaves undefined for it.
         ASSERT_EQ(3u, o.posted.size());
         for (const auto& p : o.posted) EXPECT_EQ(0, Read<SDecStatusRecord>(p.get()).nVoltage);
       }},
      {"status of number 300 cannot map", {"#;300;7;"},
       [=](const CCollectingOwner& o, const CP98Protocol&) { EXPECT_EQ(0xFFFFFFFFu, status(o).nDecoderId); }},
      {"passing of number 300 is dropped, counted", {"@;300;7;55;1.0;"},
       [=](const CCollectingOwner& o, const CP98Protocol& p) {
         // Number 300 cannot be mapped, so no version reply could ever release this passing; it is
         // counted as dropped instead of being held.
         EXPECT_TRUE(o.posted.empty());
         EXPECT_EQ(0u, p.GetHeldPassings());
         EXPECT_EQ(1u, p.GetDroppedPassings());
       }},
      {"checksum after ','", {"#,1,7,35,"}, only(MSG_DEC_STATUS_RECORD)},
      {"checksum after TAB", {"#\t1\t7\t35\t"}, only(MSG_DEC_STATUS_RECORD)},
      {"checksum field of 7 characters", {std::string(1, kSoh) + "#;1;x006176\r\n"}, only(MSG_DEC_STATUS_RECORD)},
      {"lower-case hex, LF without CR", {std::string(1, kSoh) + "#;1;22;x2a8e\n"}, only(MSG_DEC_STATUS_RECORD)},
      {"checksum field of 8 characters", {std::string(1, kSoh) + "#;1;x0006176\r\n"}, rejected},
      {"checksum xZZ", {std::string(1, kSoh) + "#;1;xZZ\r\n"}, rejected},
      {"checksum without x", {std::string(1, kSoh) + "#;1;6176\r\n"}, rejected},
      {"checksum x alone", {std::string(1, kSoh) + "#;1;x\r\n"}, rejected},
      {"checksum with a blank", {std::string(1, kSoh) + "#;1;x6176 \r\n"}, rejected},
      {"wrong CRC", {std::string(1, kSoh) + "#;1;x6177\r\n"}, rejected},
      {"no separator", {std::string(1, kSoh) + "#1x6176\r\n"}, rejected},
      {"a NUL hides the rest of the line from the CRC",
       {std::string(1, kSoh) + "#;1;" + std::string(1, '\0') + "9;x" + "6176\r\n"}, rejected},
      {"unknown kind", {"!;1;2;"}, ignored},
      {"reply of an unmapped number", {"$;2;1;10;55.5;"}, ignored},
      {"time reply of 0 posts nothing", {"$;1;1;10;0;"}, ignored},
      {"unknown reply", {"$;1;1;99;"}, ignored},
      {"time reply to no request of ours", {"$;1;3;10;3725.5;"}, ignored},
      {"beep reply", {"$;1;3;15;880;100;50;"}, [=](const CCollectingOwner& o, const CP98Protocol&) {
         const SDecBeep r = Read<SDecBeep>(o.WithId(MSG_DEC_BEEP).at(0));
         EXPECT_EQ(880, r.nFrequency);
         EXPECT_EQ(100, r.nDuration);
         EXPECT_EQ(50, r.nHold);
       }},
      {"error replies", {"$;1;3;0;1;3;", "$;1;3;0;1;9;", "$;1;3;0;2;", "$;1;3;0;3;", "$;1;3;0;7;"},
       [=](const CCollectingOwner& o, const CP98Protocol&) {
         // The fifth field picks the text, and a sixth field of 3 adds the part in brackets. The
         // unknown detail 9 adds nothing, and the unknown code 7 still gets a text.
         std::vector<std::string> texts;
         for (CMessage* p : o.WithId(MSG_DEC_ERROR)) texts.push_back(Read<SDecErrorRecord>(p).strText);
         EXPECT_EQ((std::vector<std::string>{"Syntax or CRC error (CRC Error)", "Syntax or CRC error", "Wrong decoder ID",
                                             "Unknown command", "Unknown error"}),
                   texts);
       }},
      {"address and netmask: host order", {"$;1;3;67;1;10;1;2;3;", "$;1;3;68;1;255;255;0;0;"},
       [=](const CCollectingOwner& o, const CP98Protocol& p) {
         // The address reply is only remembered; the netmask reply then posts one record with
         // both. Neither line has a gateway, so it stays 0.
         ASSERT_EQ(1u, o.posted.size());
         const SDecNetworkRecord r = network(o);
         EXPECT_EQ(kId1, r.nDecoderId);
         EXPECT_EQ(0x0A010203u, r.values.nAddress);
         EXPECT_EQ(0xFFFF0000u, r.values.nSubnetMask);
         EXPECT_EQ(0u, r.values.nGateway);
         EXPECT_EQ(0x0A010203u, p.GetRememberedAddress());
       }},
      {"octets 999 and 1.2.3 do not resolve",
       {"$;1;3;67;1;10;1;2;3;", "$;1;3;67;1;999;1;2;3;", "$;1;3;68;1;1.2.3;", "$;1;3;68;1;255;255;255;"},
       [=](const CCollectingOwner& o, const CP98Protocol& p) {
         EXPECT_EQ(0x0A010203u, p.GetRememberedAddress());  // 67 with 999 leaves it
         const std::vector<CMessage*> replies = o.WithId(MSG_DEC_NETWORK_CONFIG);
         // Both netmask replies post a record although their masks cannot be used: the mask is 0
         // and the address is the last good one.
         ASSERT_EQ(2u, replies.size());
         for (CMessage* m : replies) {
           const SDecNetworkRecord r = Read<SDecNetworkRecord>(m);
           EXPECT_EQ(0x0A010203u, r.values.nAddress);
           EXPECT_EQ(0u, r.values.nSubnetMask);
         }
       }},
      {"Concentrator without a type field gives type 9", {"$;2;1;33;'Lap Concentrator';'1.0';"},
       [=](const CCollectingOwner& o, const CP98Protocol&) { EXPECT_EQ(9u, version(o).nType); }},
      {"Kovra2 and QENrc names", {"$;2;1;33;'Kovra2 x';'1.0';", "$;3;1;33;'QENrc';'1.0';;;;;"},
       [=](const CCollectingOwner& o, const CP98Protocol&) {
         // Numbers 2 and 3 differ so that each reply registers its own decoder. The first name has
         // text behind it, so the match is not on the whole field.
         const std::vector<CMessage*> v = o.WithId(MSG_DEC_VERSION);
         ASSERT_EQ(2u, v.size());
         EXPECT_EQ(3u, Read<SDecVersionRecord>(v[0]).nType);
         EXPECT_EQ(1u, Read<SDecVersionRecord>(v[1]).nType);
       }},
      {"a given type wins over the name", {"$;2;1;33;'Concentrator';'1.0';;;;;4;"},
       [=](const CCollectingOwner& o, const CP98Protocol&) { EXPECT_EQ(4u, version(o).nType); }},
      {"decoder id field 0 registers the number as id", {"$;2;1;33;'D';'1.0';;;;;1;0;", "@;2;1;77;1.0;"},
       [=](const CCollectingOwner& o, const CP98Protocol& p) {
         EXPECT_EQ(2u, version(o).nDecoderId);
         // The passing is not held, because the reply before it has already tied number 2 to id 2.
         EXPECT_EQ(2u, pass(o).nDecoderId);
         EXPECT_EQ(2u, p.FindDecoderId(2));
       }},
      {"decoder id 0xFFFFFFFF would mean every decoder: the number is the id",
       {"$;2;1;33;'D';'1.0';;;;;1;4294967295;"},
       [=](const CCollectingOwner& o, const CP98Protocol&) { EXPECT_EQ(2u, version(o).nDecoderId); }},
      {"a mapped number keeps its id", {"$;1;1;33;'D';'1.1';;;;;1;77;"},
       [=](const CCollectingOwner& o, const CP98Protocol&) { EXPECT_EQ(kId1, version(o).nDecoderId); }},
      {"quoted name and version lose their quotes", {"$;2;1;33;\"Lap Decoder\";\"v2.1\";'a';'b';;;;9;42;"},
       [=](const CCollectingOwner& o, const CP98Protocol&) {
         // The fields 'a' and 'b' are passed over, and id and build are still taken from the
         // twelfth and thirteenth field.
         const SDecVersionRecord r = version(o);
         EXPECT_EQ("Lap Decoder", r.strName);
         EXPECT_EQ("v2.1", r.strVersion);
         EXPECT_EQ(9u, r.nDecoderId);
         EXPECT_EQ(42, r.nBuild);
       }},
      {"empty and one-character text fields become empty", {"$;2;1;33;;V;", "$;3;1;33;\"\";x;"},
       [=](const CCollectingOwner& o, const CP98Protocol&) {
         // A pair of quotes needs two characters, so V and x have none to lose and give an empty
         // text.
         ASSERT_EQ(2u, o.WithId(MSG_DEC_VERSION).size());
         for (CMessage* m : o.WithId(MSG_DEC_VERSION)) {
           const SDecVersionRecord r = Read<SDecVersionRecord>(m);
           EXPECT_EQ("", r.strName);
           EXPECT_EQ("", r.strVersion);
         }
       }},
  };
}

TEST(P98Lines, TableOfEdgeCases) {
  for (const SLineCase& c : LineCases()) {
    SCOPED_TRACE(c.pszName);
    CCollectingOwner owner;
    SProtocol p(owner);
    p.Line(kMapOne);
    ASSERT_EQ(kId1, p.protocol.FindDecoderId(1));
    // Drops the version record of the mapping line, so that the checks count only what the case
    // itself posts.
    owner.posted.clear();
    for (const std::string& line : c.lines) {
      // These lines bring their own framing and checksum, good or bad; FrameLine would wrap them
      // in a second, correct one.
      if (!line.empty() && line[0] == 0x01)
        p.Feed(line);
      else
        p.Line(line);
    }
    // Whatever the case checks, each posted message must match its layout with no bytes missing or
    // left over.
    for (const auto& m : owner.posted) EXPECT_TRUE(ReadsWholeAsPosted(*m)) << m->m_nId;
    c.check(owner, p.protocol);
  }
}

TEST(P98Lines, LineOutgrowingTheBufferIsDroppedAndTheNextLineIsTaken) {
  CCollectingOwner owner;
  SProtocol p(owner);
  p.Line(kMapOne);
  owner.posted.clear();
  // 5005 bytes with no LF, which is more than the buffer takes.
  const std::string strLong = "\x01#;1;" + std::string(5000, '7');
  p.Feed(strLong);
  // Exactly one full buffer was given up. The 7s after it have no SOH before them, so they start
  // no line and do not overflow again.
  EXPECT_EQ(CP98Protocol::kBufferSize, p.protocol.GetOverflowBytes());
  EXPECT_LE(p.protocol.GetBufferedBytes(), CP98Protocol::kBufferSize);
  // Ends the remains of the long line, which must not be taken for a line of their own.
  p.Feed("\r\n");
  p.Line("#;1;0;5;");
  ASSERT_EQ(1u, owner.posted.size());
  EXPECT_EQ(5, Read<SDecStatusRecord>(owner.posted[0].get()).nNoise);
  // A line lost to overflow never gets as far as its checksum, so it is not counted as rejected.
  EXPECT_EQ(0u, p.protocol.GetRejectedLines());

  // A line that lost its LF is abandoned at the next SOH, which starts a good line; also
  // when the buffer fills up behind it.
  owner.posted.clear();
  // No LF follows, so the SOH of the next line has to end this one, and its noise value 6 must not
  // show up below.
  p.Feed("\x01#;1;0;6;x1234");
  p.Line("#;1;0;8;");
  p.Feed("\x01#;1;0;" + std::string(3000, '9'));
  // With the 3007 bytes before it this line of 2017 makes 5024, too much for the buffer, so the
  // room must come from the abandoned line. The 2000 blanks before the 10 are skipped when the
  // number is read.
  p.Feed(p.protocol.FrameLine("#;1;0;" + std::string(2000, ' ') + "10;"));
  ASSERT_EQ(2u, owner.posted.size());
  EXPECT_EQ(8, Read<SDecStatusRecord>(owner.posted[0].get()).nNoise);
  EXPECT_EQ(10, Read<SDecStatusRecord>(owner.posted[1].get()).nNoise);
}

TEST(P98Lines, HeldPassingsWaitInOrderForTheirOwnNumber) {
  CCollectingOwner owner;
  SProtocol p(owner);
  p.Line("@;5;1;501;1.0;");
  p.Line("@;6;1;601;2.0;");
  p.Line("@;5;1;502;3.0;");
  EXPECT_TRUE(owner.posted.empty());
  EXPECT_EQ(3u, p.protocol.GetHeldPassings());
  EXPECT_EQ(2u, p.sent.size());  // one request per number that began to wait

  // Releases 601 although 501 was held earlier: order is kept within a number, not across numbers.
  p.Line("$;6;1;33;'D6';'1';;;;;;600;");
  std::vector<uint32_t> tx;
  for (CMessage* m : owner.WithId(MSG_DEC_PASS_RECORD)) tx.push_back(Read<SDecPassRecord>(m).nTransponder);
  EXPECT_EQ(std::vector<uint32_t>{601}, tx);
  p.Line("$;5;1;33;'D5';'1';;;;;;500;");
  // Version and passing of number 6, then the version of number 5 with its two passings in order
  // of arrival.
  ASSERT_EQ(5u, owner.posted.size());
  EXPECT_EQ(MSG_DEC_VERSION, owner.posted[2]->m_nId);
  const SDecPassRecord first = Read<SDecPassRecord>(owner.posted[3].get());
  const SDecPassRecord second = Read<SDecPassRecord>(owner.posted[4].get());
  EXPECT_EQ(501u, first.nTransponder);
  EXPECT_EQ(502u, second.nTransponder);
  EXPECT_EQ(500u, second.nDecoderId);
  EXPECT_EQ(0u, p.protocol.GetHeldPassings());
}

TEST(P98Lines, HoldIsCappedAndTheExcessCountedAndLoggedOnce) {
  CCollectingOwner owner;
  SProtocol p(owner);
  const size_t nCap = CP98Protocol::kMaxHeldPassings;
  std::string strAll;
  // The transponders count up from 1000, so the release below shows which passings were kept.
  for (size_t i = 0; i < nCap + 5; ++i) strAll += p.protocol.FrameLine("@;9;1;" + std::to_string(1000 + i) + ";1.5;");
  p.Feed(strAll);
  EXPECT_EQ(nCap, p.protocol.GetHeldPassings());
  EXPECT_EQ(5u, p.protocol.GetDroppedPassings());
  // Five passings over the cap give one log item; the counter tells how many were lost.
  ASSERT_EQ(1u, owner.logged.size());
  EXPECT_EQ("p98passingsdropped", owner.logged[0].strLabel);
  EXPECT_EQ(1u, p.sent.size());

  p.Line("$;9;1;33;'D';'1';");
  const std::vector<CMessage*> passes = owner.WithId(MSG_DEC_PASS_RECORD);
  ASSERT_EQ(nCap, passes.size());
  // The first nCap passings are kept and the latest ones dropped. ASSERT stops at the first
  // mismatch, which would otherwise repeat for the rest.
  for (size_t i = 0; i < nCap; ++i) ASSERT_EQ(1000 + i, Read<SDecPassRecord>(passes[i]).nTransponder);
}

TEST(P98Lines, PassingsStillHeldWhenThePortGoesAreReported) {
  CCollectingOwner owner;
  {
    SProtocol p(owner);
    // The block ends while this passing is still held, and destroying the protocol logs the loss.
    p.Line("@;9;1;1000;1.5;");
  }
  ASSERT_EQ(1u, owner.logged.size());
  EXPECT_EQ("p98passingsdropped", owner.logged[0].strLabel);
}

// Two ports, both with decoder number 1 and no id of their own: the decoder list sees one
// decoder, and the second port is logged once, however often it repeats its version.
TEST(P98Lines, SameIdOnTwoPortsIsOneDecoderAndLoggedOnce) {
  CCollectingOwner owner;
  {
    SProtocol first(owner, 1);
    SProtocol second(owner, 2);
    // There is no id field, so the number 1 becomes the id on both ports.
    const std::string strVersion = "$;1;1;33;'D';'1.0';";
    first.Line(strVersion);
    second.Line(strVersion);
    second.Line(strVersion);
    // A repeat from the port that had the id first must not be logged as a clash either.
    first.Line(strVersion);
    for (CMessage* m : owner.WithId(MSG_DEC_VERSION)) EXPECT_EQ(1u, Read<SDecVersionRecord>(m).nDecoderId);
    ASSERT_EQ(1u, owner.logged.size());
    EXPECT_EQ("p98duplicatedecoder", owner.logged[0].strLabel);
    EXPECT_NE(std::string::npos, owner.logged[0].strText.find("port 2"));
  }
  // Once both ports are closed, the id is free again.
  owner.logged.clear();
  // This port logs nothing only if the first two gave up the id when they were destroyed.
  SProtocol third(owner, 3);
  third.Line("$;1;1;33;'D';'1.0';");
  EXPECT_TRUE(owner.logged.empty());
}

// With record logging on, each decoded record is followed by its line for the record log; a
// decoder's text cannot break that log's lines.
TEST(P98Lines, RecordLogLines) {
  CCollectingOwner owner;
  owner.SetRecordLogging(true);
  SProtocol p(owner);
  // The ESC byte in the name must reach the log as the four characters \x1B.
  p.Line("$;1;1;33;'Dec\x1b';'1.0';;;;;5;11259375;200;");
  p.Line("#;1;7;35;0;-5;12.34;2;1;");
  p.Line("@;1;9;1234;10.5;3;4;451;");
  // The time reply answers the request that went before it.
  SDecHeader to;
  to.nPort = kPort;
  to.nDecoderId = kId1;
  std::vector<uint8_t> bytes;
  int64_t nRequest = 0;
  // Without this request the time reply would be ignored. nRequest receives the id that both time
  // lines in the log must show.
  ASSERT_TRUE(p.protocol.Encode(*MakeDecMessage(MSG_DEC_TIME, to), bytes, nRequest));
  p.Line("$;1;3;10;3725.5;");
  std::vector<std::pair<uint8_t, std::string>> lines;
  for (CMessage* m : owner.WithId(MSG_DEC_PROTOCOL_LOG)) {
    const SDecProtocolLog line = Read<SDecProtocolLog>(m);
    EXPECT_EQ(kId1, line.nDecoderId);
    // The comparison starts behind the first separator; what stands before it is left out.
    const size_t nText = line.strLine.find(" : ");
    ASSERT_NE(std::string::npos, nText);
    lines.emplace_back(line.nKind, line.strLine.substr(nText + 3));
  }
  ASSERT_EQ(5u, lines.size());
  EXPECT_EQ('G', lines[0].first);
  EXPECT_EQ("P98: VERSION -- Type:5, Name: Dec\\x1B, Vs:1.0, Bld:200, Fl:0x0\r\n", lines[0].second);
  EXPECT_EQ('S', lines[1].first);
  // The log shows the voltage as it was sent, 12.34, while the record keeps 123 tenths.
  EXPECT_EQ("P98: STATUS  -- GPS:3, Sat:0, Ns:35, Temp:-5, AC:2, Volt:12.34, Ping:0\r\n", lines[1].second);
  EXPECT_EQ('T', lines[2].first);
  EXPECT_EQ(0u, lines[2].second.find("P98: PASS.   -- PID:0, LID:1, Tx:3758097618, RTC:"));
  // The clock text between this and the part checked above is left open, as it is for the time
  // reply below.
  EXPECT_NE(std::string::npos, lines[2].second.find(", Hit:3, Str:4, Flg:0x1, GPS:0, UsF:0x0\r\n"));
  EXPECT_EQ('S', lines[3].first);
  EXPECT_EQ("P98: ++SEND Time Info Command (REQUEST) - RID:" + std::to_string(nRequest) + " ++\r\n",
            lines[3].second);
  EXPECT_EQ('S', lines[4].first);
  EXPECT_EQ(0u, lines[4].second.find("P98: TIME    -- RID:" + std::to_string(nRequest) + ", RTCTime:"));
  EXPECT_NE(std::string::npos, lines[4].second.find(", Flags:0x0\r\n"));
}

}  // namespace
