// P98 time: a time request tells the decoder list its request id and the reply is matched to
// that request alone; a decoder clock that counts the time of day is counted on across midnight.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "DecoderTestSupport.h"
#include "decoders/p98/P98Protocol.h"
#include "platform/Clock.h"

namespace {

using namespace dectest;

constexpr int32_t kPort = 7;
constexpr uint32_t kId1 = 0x00ABCDEF;   // decoder number 1
constexpr uint32_t kId12 = 0x00123456;  // decoder number 12
constexpr int64_t kSecond = 1'000'000;

std::atomic<int64_t> g_monotonic{1'000 * kSecond};
int64_t FakeMonotonic() { return g_monotonic.load(); }

// A protocol that has met decoders 1 and 12, on a monotonic clock the test moves.
class P98Time : public ::testing::Test {
 protected:
  P98Time() {
    platform::SetMonotonicClockForTest(&FakeMonotonic);
    Line("$;1;1;33;'A';'1';;;;;5;11259375;");
    Line("$;12;1;33;'B';'1';;;;;5;1193046;");
    owner.posted.clear();
  }
  ~P98Time() override { platform::SetMonotonicClockForTest(nullptr); }

  void Line(const std::string& strText) {
    const std::string strLine = protocol.FrameLine(strText);
    protocol.Feed(reinterpret_cast<const uint8_t*>(strLine.data()), strLine.size());
  }
  // Asks the decoder (or every decoder) for its time; the request id.
  int64_t Ask(uint32_t nDecoderId) {
    std::vector<uint8_t> bytes;
    int64_t nTime = 0;
    SDecHeader to = Header(kPort, nDecoderId);
    EXPECT_TRUE(protocol.Encode(*MakeDecMessage(MSG_DEC_TIME, to), bytes, nTime));
    return nTime;
  }
  static void Later(int64_t nMicros) { g_monotonic += nMicros; }
  std::vector<SDecTimeRecord> Replies() const {
    std::vector<SDecTimeRecord> out;
    for (CMessage* p : owner.WithId(MSG_DEC_TIME)) {
      SDecTimeRecord r;
      EXPECT_TRUE(ReadsWhole(*p, r));
      out.push_back(r);
    }
    return out;
  }
  std::vector<int64_t> PassingTimes() const {
    std::vector<int64_t> out;
    for (CMessage* p : owner.WithId(MSG_DEC_PASS_RECORD)) {
      SDecPassRecord r;
      EXPECT_TRUE(ReadsWhole(*p, r));
      out.push_back(r.nRtcTime);
    }
    return out;
  }

  CCollectingOwner owner;
  CP98Protocol protocol{kPort, &owner};
};

// The request is announced with its id, and the reply carries that id and the time it took:
// never the sync marker, which would stand for a UDP pulse the decoder never answered.
TEST_F(P98Time, ReplyCarriesItsOwnRequestAndItsLag) {
  const int64_t nRequest = Ask(kId1);
  SDecTimeRequestSent sent;
  ASSERT_TRUE(owner.Only(sent));
  EXPECT_EQ(kPort, sent.nPort);
  EXPECT_EQ(kId1, sent.nDecoderId);
  EXPECT_EQ(nRequest, sent.nRequestId);
  EXPECT_NE(0, nRequest);

  Later(40'000);
  Line("$;1;9;10;3725.5;");
  const std::vector<SDecTimeRecord> replies = Replies();
  ASSERT_EQ(1u, replies.size());
  EXPECT_EQ(kId1, replies[0].nDecoderId);
  EXPECT_EQ(nRequest, replies[0].nRequestId);
  EXPECT_EQ(3'725'500'000, replies[0].nRtcTime);
  EXPECT_EQ(40'000, replies[0].nLag);
  EXPECT_EQ(0u, protocol.GetIgnoredLines());
}

// Which replies are taken for a request: a P98 reply names none, so one that may answer
// another request, or that comes too late, is dropped rather than matched to the wrong moment.
TEST_F(P98Time, RepliesThatCannotBeMatchedAreDropped) {
  struct SStep {
    enum EKind { kAsk, kAskAll, kReply1, kReply12, kWait } eKind;
    int64_t nMicros = 0;  // kWait
  };
  struct SCase {
    const char* pszName;
    std::vector<SStep> steps;
    std::vector<std::pair<uint32_t, int>> matched;  // (decoder, index of the request it answers)
    uint64_t nIgnored;
  };
  using S = SStep;
  const std::vector<SCase> cases = {
      {"a reply to no request", {{S::kReply1}}, {}, 1},
      {"a second reply to one request", {{S::kAsk}, {S::kReply1}, {S::kReply1}}, {{kId1, 0}}, 1},
      {"a reply after the window", {{S::kAsk}, {S::kWait, CP98Protocol::kTimeReplyWindow + 1}, {S::kReply1}}, {}, 1},
      {"the next request after a late one is matched",
       {{S::kAsk}, {S::kWait, CP98Protocol::kTimeReplyWindow + 1}, {S::kAsk}, {S::kReply1}}, {{kId1, 1}}, 0},
      {"two requests waiting: the first reply may answer either",
       {{S::kAsk}, {S::kWait, kSecond}, {S::kAsk}, {S::kReply1}, {S::kReply1}}, {{kId1, 1}}, 1},
      {"two requests waiting and one reply: it may be the late answer to the first",
       {{S::kAsk}, {S::kWait, kSecond}, {S::kAsk}, {S::kReply1}}, {}, 1},
      {"the all-decoders request waits for each decoder's reply",
       {{S::kAskAll}, {S::kReply12}, {S::kReply1}}, {{kId12, 0}, {kId1, 0}}, 0},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    CCollectingOwner caseOwner;
    CP98Protocol p(kPort, &caseOwner);
    auto line = [&](const std::string& strText) {
      const std::string strLine = p.FrameLine(strText);
      p.Feed(reinterpret_cast<const uint8_t*>(strLine.data()), strLine.size());
    };
    line("$;1;1;33;'A';'1';;;;;5;11259375;");
    line("$;12;1;33;'B';'1';;;;;5;1193046;");
    std::vector<int64_t> requests;
    for (const SStep& step : c.steps) {
      std::vector<uint8_t> bytes;
      int64_t nTime = 0;
      switch (step.eKind) {
        case S::kAsk:
        case S::kAskAll: {
          SDecHeader to = Header(kPort, step.eKind == S::kAsk ? kId1 : kAllDecoders);
          ASSERT_TRUE(p.Encode(*MakeDecMessage(MSG_DEC_TIME, to), bytes, nTime));
          requests.push_back(nTime);
          std::this_thread::sleep_for(std::chrono::microseconds(2));  // two requests never share an id
          break;
        }
        case S::kReply1: line("$;1;9;10;100.25;"); break;
        case S::kReply12: line("$;12;9;10;200.5;"); break;
        case S::kWait: Later(step.nMicros); break;
      }
    }
    std::vector<std::pair<uint32_t, int64_t>> got, want;
    for (CMessage* m : caseOwner.WithId(MSG_DEC_TIME)) {
      SDecTimeRecord r;
      ASSERT_TRUE(ReadsWhole(*m, r));
      got.emplace_back(r.nDecoderId, r.nRequestId);
    }
    for (const auto& [nDecoder, nIndex] : c.matched) want.emplace_back(nDecoder, requests.at(nIndex));
    EXPECT_EQ(want, got);
    EXPECT_EQ(c.nIgnored, p.GetIgnoredLines());
  }
}

// A decoder whose clock counts the time of day starts again at midnight; its readings are
// counted on, so that a clock offset taken the evening before still dates them right.
TEST_F(P98Time, TimeOfDayClockIsCountedOnAcrossMidnight) {
  struct SReading {
    int64_t nAfter;        // microseconds since the reading before
    const char* pszTime;   // the decoder's clock text
    int64_t nExpected;     // what the passing carries
  };
  struct SCase {
    const char* pszName;
    std::vector<SReading> readings;
  };
  constexpr int64_t kDay = 86'400 * kSecond;
  const std::vector<SCase> cases = {
      {"midnight passes between two passings",
       {{0, "86370.0", 86'370 * kSecond}, {35 * kSecond, "5.0", kDay + 5 * kSecond}}},
      {"a passing from before midnight that comes after one from after it",
       {{0, "86399.9", 86'399'900'000}, {200'000, "0.05", kDay + 50'000}, {1'000, "86399.95", 86'399'950'000}}},
      {"two midnights",
       {{0, "86390.0", 86'390 * kSecond},
        {20 * kSecond, "10.0", kDay + 10 * kSecond},
        {kDay, "10.5", 2 * kDay + 10'500'000}}},
      {"a clock that counts beyond a day is not a time of day",
       {{0, "90000.0", 90'000 * kSecond}, {kSecond, "5.0", 5 * kSecond}}},
      {"a clock set back an hour stays on its day",
       {{0, "40000.0", 40'000 * kSecond}, {kSecond, "36401.0", 36'401 * kSecond}}},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    CCollectingOwner caseOwner;
    CP98Protocol p(kPort, &caseOwner);
    auto line = [&](const std::string& strText) {
      const std::string strLine = p.FrameLine(strText);
      p.Feed(reinterpret_cast<const uint8_t*>(strLine.data()), strLine.size());
    };
    line("$;1;1;33;'A';'1';;;;;5;11259375;");
    std::vector<int64_t> expected;
    for (const SReading& r : c.readings) {
      Later(r.nAfter);
      line(std::string("@;1;5;4711;") + r.pszTime + ";9;80;2;");
      expected.push_back(r.nExpected);
    }
    std::vector<int64_t> got;
    for (CMessage* m : caseOwner.WithId(MSG_DEC_PASS_RECORD)) {
      SDecPassRecord r;
      ASSERT_TRUE(ReadsWhole(*m, r));
      got.push_back(r.nRtcTime);
    }
    EXPECT_EQ(expected, got);
  }
}

// Time replies are readings of the same clock: a reply after midnight continues the day of
// the passings before it, and a passing then continues the reply's.
TEST_F(P98Time, TimeRepliesAndPassingsShareTheDayCount) {
  Line("@;1;5;4711;86395.0;9;80;2;");
  Later(10 * kSecond);
  const int64_t nRequest = Ask(kId1);
  Later(10'000);
  Line("$;1;9;10;5.01;");
  Later(30 * kSecond);
  Line("@;1;6;4711;35.0;9;80;2;");
  const std::vector<SDecTimeRecord> replies = Replies();
  ASSERT_EQ(1u, replies.size());
  EXPECT_EQ(nRequest, replies[0].nRequestId);
  EXPECT_EQ(86'405'010'000, replies[0].nRtcTime);
  EXPECT_EQ((std::vector<int64_t>{86'395 * kSecond, 86'435 * kSecond}), PassingTimes());
}

}  // namespace
