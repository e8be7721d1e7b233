// The time base: which decoder it is, the time answers the decoders give, sync resets and
// the program clock that follows the time-base decoder.
#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "DecoderStateSupport.h"
#include "decoders/p3/P3Protocol.h"
#include "decoders/p98/P98Protocol.h"
#include "platform/Clock.h"

namespace {

using namespace statetest;
using dectest::Frame;
using dectest::U32;
using dectest::U64;
using dectest::U8;

constexpr uint32_t kA = 0x00000A01;
constexpr uint32_t kB = 0x00000B02;
constexpr int64_t kT = 1'000'000'000'000;
constexpr int64_t kRtc = 36'000'000'000;

using DecoderListTimeTest = CListTest;

TEST_F(DecoderListTimeTest, FirstConnectedFinishDecoderKeepsTheTimeBase) {
  Connect(2, kA, 257);
  Connect(3, kB, 1025);
  EXPECT_EQ(list.FindDecoder(kA), list.GetTimeBase());
  EXPECT_EQ(kA, list.GetTimeBaseId());
  EXPECT_EQ(1u, host.CountLabel("syncreset"));
  EXPECT_EQ(1u, host.CountLabel("timebaseenable"));
}

TEST_F(DecoderListTimeTest, FinishDecoderReplacesAnotherTimeBaseWithASyncReset) {
  Connect(2, kA, 300);
  ASSERT_EQ(list.FindDecoder(kA), list.GetTimeBase());
  host.Clear();
  Connect(3, kB, 257);
  EXPECT_EQ(list.FindDecoder(kB), list.GetTimeBase());
  EXPECT_TRUE(host.Logged("timebaseremove", "Timebase 02-4B-51-00-0A-01 removed"));
  EXPECT_TRUE(host.Logged("timebaseenable", "Decoder 02-4B-51-00-0B-02 is enabled as timebase"));
  EXPECT_TRUE(host.Logged("syncreset", "Sync reset because of Change of timebase"));
  const auto broadcasts = host.Sent(MSG_DEC_TIMEBASE_CONFIG);
  ASSERT_FALSE(broadcasts.empty());
  CMessage& m = *broadcasts.back();
  m.Rewind();
  EXPECT_EQ(1, m.GetByte());
  EXPECT_EQ(kB, m.GetUInt());
  // A third decoder of another timeline changes nothing; losing B hands over to the first
  // connected one.
  host.Clear();
  Connect(4, 0xC03, 300);
  EXPECT_EQ(list.FindDecoder(kB), list.GetTimeBase());
  for (int i = 0; i < 20; ++i) {
    Feed(Status(2, kA));
    Feed(Status(4, 0xC03));
    list.OnTimer();
  }
  EXPECT_EQ(list.FindDecoder(kA), list.GetTimeBase());
}

// An answer that carries the sync marker answers the network sync pulse.
TEST_F(DecoderListTimeTest, SyncMarkerStandsForTheLastSyncPulse) {
  Connect(2, kA);
  Connect(3, kB);
  Feed(SyncPulse(kT));
  EXPECT_EQ(1u, host.CountLabel("syncat"));
  Feed(Time(3, kB, kSyncMarkerRequestId, kRtc));
  const CDecoder* p = list.FindDecoder(kB);
  EXPECT_EQ(kT - kRtc, p->GetClockOffset());
  EXPECT_EQ(kT, p->GetLastHandledRequestId());
  // Handled once; after a sync reset there is no pulse to stand for.
  Feed(Time(3, kB, kSyncMarkerRequestId, kRtc + 5));
  EXPECT_EQ(kRtc, p->GetSyncTime1());
  list.ResetSync("test");
  Feed(Time(3, kB, kSyncMarkerRequestId, kRtc + 5));
  EXPECT_EQ(kNoTime, p->GetLastHandledRequestId());
  EXPECT_EQ(kNoTime, p->GetSyncTime1());
}

TEST_F(DecoderListTimeTest, AnswerToAnotherOrAnAnsweredRequestIsIgnored) {
  Connect(2, kA);
  Connect(3, kB);
  Feed(TimeRequestSent(3, kB, kT));
  Feed(Time(3, kB, kT - 1, kRtc));  // stale
  const CDecoder* p = list.FindDecoder(kB);
  EXPECT_FALSE(p->HasClockOffset());
  Feed(Time(3, kB, kT, kRtc));
  EXPECT_EQ(kT - kRtc, p->GetClockOffset());
  Feed(Time(3, kB, kT, kRtc + 99));  // the same request again
  EXPECT_EQ(kRtc, p->GetSyncTime1());
}

// The program clock follows the time base's clock as it runs: a drift its answers show (3 ms in
// a minute) the program clock takes in a millisecond a second and goes on at that rate, while a
// step of the time base's own clock (2 s within a jump tolerance of 5 s) moves it not at all:
// the time base's offset is taken anew.
TEST_F(DecoderListTimeTest, ProgramClockFollowsTheTimeBasesDriftNotItsSteps) {
  Connect(2, kA);
  Feed(PassingsInfo(2, kA, 0xFFFFFFFF, 0xFFFFFFFF));
  const int64_t nStart = host.clock.nOffset;
  const auto moved = [&] { return host.clock.nOffset - nStart; };
  const int64_t nCounter = kT - host.clock.ServerTime(0);
  host.clock.nCounter = nCounter;
  Feed(TimeRequestSent(2, kA, kT));
  Feed(Time(2, kA, kT, kRtc, 0, 1000));
  EXPECT_EQ(kT + 500 - kRtc, list.FindDecoder(kA)->GetClockOffset());
  Ticks(1);
  EXPECT_TRUE(host.clock.sets.empty());

  host.clock.nCounter = nCounter + 60'000'000;
  const int64_t nRequest = host.clock.ServerTime(host.clock.nCounter);
  Feed(TimeRequestSent(2, kA, nRequest));
  Feed(Time(2, kA, nRequest, kRtc + 60'003'000, 0, 1000));
  std::vector<int64_t> steps;
  for (int i = 0; i < 5; ++i) {
    const int64_t nWas = moved();
    host.clock.nCounter += kOneSecond;
    Ticks(1);
    steps.push_back(moved() - nWas);
  }
  // A millisecond a second, and what the scale runs at (50 ppm here).
  for (int64_t n : steps) EXPECT_LE(std::llabs(n), CClockMeasure::kSlewPerSecond + 60);
  EXPECT_NEAR(2'500.0, static_cast<double>(moved()), 500.0);
  EXPECT_EQ(0u, host.CountLabel("clockoutofsync"));
  for (const auto& set : host.clock.sets) EXPECT_EQ(host.clock.nShift, set.second);
  while (host.clock.nCounter < nCounter + 120'000'000) {
    host.clock.nCounter += kOneSecond;
    Feed(Status(2, kA));
    Ticks(1);
  }

  host.settings["Timebase/JumpTolerance"] = "5000";
  list.LoadSettings();
  const int64_t nBefore = moved();
  const int64_t nNext = host.clock.ServerTime(host.clock.nCounter);
  Feed(TimeRequestSent(2, kA, nNext));
  Feed(Time(2, kA, nNext, kRtc + 122'006'000, 0, 1000));
  Ticks(1);
  ASSERT_EQ(1u, host.CountLabel("clockoutofsync"));
  EXPECT_NE(std::string::npos, host.Texts("clockoutofsync")[0].find("Clock of timebase decoder 02-4B-51-00-0A-01 moved +2.00"))
      << host.Texts("clockoutofsync")[0];
  EXPECT_NEAR(static_cast<double>(nBefore), static_cast<double>(moved()), 500.0);
}

// A decoder that is no time base gets a clock offset but does not move the program clock.
TEST_F(DecoderListTimeTest, OtherDecodersDoNotMoveTheProgramClock) {
  Connect(2, kA);
  Connect(3, kB);
  Feed(TimeRequestSent(3, kB, kT));
  Feed(Time(3, kB, kT, kRtc));
  EXPECT_TRUE(list.FindDecoder(kB)->HasClockOffset());
  EXPECT_TRUE(host.clock.sets.empty());
}

// A P3 time answer of record version 1 with its UTC flag, through the protocol object: the
// time base switches to UTC with a sync reset, then (in UTC mode) its UTC time steers the
// clock, shifted by the UTC offset.
TEST_F(DecoderListTimeTest, VersionOneUtcAnswerOfTheTimeBase) {
  host.clock.nShift = -3600 * kOneSecond;
  list.UseComputerTimeZone();
  list.SetRunFlag(1);
  Connect(2, kA);
  auto answer = [&](int64_t nRequest, int64_t nUtc) {
    dectest::CCollectingOwner owner;
    CP3Protocol protocol(2, &owner, false);
    const std::vector<uint8_t> frame =
        Frame(0x24, {{0x81, U32(kA)}, {0x85, U64(static_cast<uint64_t>(nRequest))}, {1, U64(static_cast<uint64_t>(nUtc))},
                     {2, U8(1)}},
              1);
    protocol.FeedWithLag(frame.data(), frame.size(), 8'000);
    ASSERT_EQ(1u, owner.WithId(MSG_DEC_TIME).size());
    Feed(TimeRequestSent(2, kA, nRequest));
    list.Dispatch(*owner.WithId(MSG_DEC_TIME)[0]);
  };
  const int64_t nUtc = kT - 3600 * kOneSecond;  // the computer's time is local time
  host.Clear();
  answer(kT, nUtc);
  EXPECT_TRUE(host.Logged("syncreset", "Sync reset because of Timebase decoder switched to UTC"));
  EXPECT_TRUE(list.FindDecoder(kA)->IsUtc());
  EXPECT_TRUE(host.clock.sets.empty());

  const int64_t nStart = host.clock.nOffset;
  // 40 ms ahead, read within an 8 ms round trip: 36 ms ahead of the program clock, which gets
  // there a millisecond a second.
  host.clock.nCounter = kT + 60'000'000 - host.clock.ServerTime(0);
  answer(kT + 60'000'000, nUtc + 60'000'000 + 40'000);
  for (int i = 0; i < 40; ++i) {
    const int64_t nWas = host.clock.nOffset;
    host.clock.nCounter += kOneSecond;
    Feed(Status(2, kA));
    Ticks(1);
    EXPECT_LE(std::llabs(host.clock.nOffset - nWas), CClockMeasure::kSlewPerSecond);
  }
  EXPECT_EQ(nStart + 40'000 - 4'000, host.clock.nOffset);
  EXPECT_TRUE(list.IsUtcMode());
  EXPECT_TRUE(list.FindDecoder(kA)->IsUtc());
  // Then an answer without UTC is no sync record of this decoder.
  host.Clear();
  Feed(TimeRequestSent(2, kA, kT + 120'000'000));
  Feed(Time(2, kA, kT + 120'000'000, kRtc));
  EXPECT_TRUE(host.Logged("syncreset", "Sync reset because of Invalid sync record received"));
}

// A sync group shares one clock: a member that has no measure of its own takes the answering
// member's values, and its own answer then checks them. A member measured by its own answers
// keeps its own, and the time base never takes another decoder's: a newcomer whose clock is not
// the group's moves nothing but itself, and one that had the group's values is told and
// measured on its own.
TEST_F(DecoderListTimeTest, SyncGroupMembersShareOnlyWhatTheirOwnAnswersDoNotContradict) {
  constexpr uint32_t kC = 0x00000C03;
  Connect(2, kA);
  Connect(3, kB);
  Connect(4, kC);
  // C answered once, slowly: it has the group's number and no measure of its own yet.
  Feed(TimeRequestSent(4, kC, kT - 5'000'000));
  Feed(Time(4, kC, kT - 5'000'000, kRtc, 0, 200'000, 7));
  ASSERT_FALSE(list.FindDecoder(kC)->HasClockOffset());
  Feed(TimeRequestSent(2, kA, kT));
  Feed(Time(2, kA, kT, kRtc, 0, 0, 7));
  EXPECT_EQ(7, list.FindDecoder(kA)->GetSyncNumber());
  EXPECT_FALSE(list.FindDecoder(kB)->HasClockOffset());
  ASSERT_TRUE(list.FindDecoder(kC)->HasClockOffset());
  EXPECT_EQ(list.FindDecoder(kA)->GetClockOffset(), list.FindDecoder(kC)->GetClockOffset());
  EXPECT_EQ(kT, list.FindDecoder(kC)->GetLastHandledRequestId());

  // B's clock reads 250 ms more than A's: B is measured by it; A keeps its own.
  const int64_t nOffsetA = list.FindDecoder(kA)->GetClockOffset();
  Feed(TimeRequestSent(3, kB, kT + 1'000));
  Feed(Time(3, kB, kT + 1'000, kRtc + 251'000, 0, 0, 7));
  EXPECT_EQ(kT + 1'000 - (kRtc + 251'000), list.FindDecoder(kB)->GetClockOffset());
  EXPECT_EQ(nOffsetA, list.FindDecoder(kA)->GetClockOffset());
  EXPECT_EQ(nOffsetA, list.FindDecoder(kC)->GetClockOffset());
  EXPECT_EQ(kT, list.FindDecoder(kA)->GetLastHandledRequestId());
  EXPECT_EQ(0u, host.CountLabel("clockoutofsync"));

  // C's own clock is 2 s off the group's: it is told, and measured by its own answer.
  Feed(TimeRequestSent(4, kC, kT + 2'000));
  Feed(Time(4, kC, kT + 2'000, kRtc + 2'002'000, 0, 0, 7));
  EXPECT_TRUE(host.Logged("clockoutofsync",
                          "Clock of decoder 02-4B-51-00-0C-03 is +2.000 sec from its sync group 7's: it is measured on "
                          "its own"));
  EXPECT_EQ(kT + 2'000 - (kRtc + 2'002'000), list.FindDecoder(kC)->GetClockOffset());
  EXPECT_EQ(nOffsetA, list.FindDecoder(kA)->GetClockOffset());
  EXPECT_EQ(1u, host.CountLabel("syncreset"));
}

TEST_F(DecoderListTimeTest, PowerFailureOfTheTimeBaseResetsTheSync) {
  Connect(2, kA);
  host.Clear();
  Feed(PassingsInfo(2, kA, host.nSession, 0));
  EXPECT_TRUE(host.Logged("syncreset", "Sync reset because of timebase power failure."));
}

TEST_F(DecoderListTimeTest, DecoderOfType34ReportsItsTimeToClients) {
  Feed(Version(2, kA, 34));
  host.Clear();
  Feed(Time(2, kA, 5, kRtc, 123456));
  ASSERT_EQ(1u, host.Sent(MSG_DEC_DECODER_TIME).size());
  CMessage& m = *host.Sent(MSG_DEC_DECODER_TIME)[0];
  m.Rewind();
  EXPECT_EQ(host.clock.nTick, m.GetUInt());
  EXPECT_EQ(123456, m.GetInt64());
}

// 2 s after a UDP time broadcast, decoders that did not answer it are asked directly.
TEST_F(DecoderListTimeTest, DecodersThatMissedTheUdpSyncAreAskedDirectly) {
  Connect(2, kA);
  Connect(3, kB);
  EXPECT_TRUE(list.HasSyncableTimeBase());
  Feed(SyncPulse(kT));
  list.OnDatagramRecord(*Time(-1, kA, kT, kRtc), 0);  // no known address: refused
  Feed(Time(2, kA, kT, kRtc));
  host.Clear();
  list.CheckUdpSync();
  ASSERT_EQ(1u, host.Commands(MSG_DEC_TIME).size());
  EXPECT_EQ(std::make_pair(3, kB), Target(*host.commands[0]));
  EXPECT_TRUE(host.Logged("clocksync", "UDP Sync failed for 02-4B-51-00-0B-02"));
}

// A decoder on TCP never answers the UDP time request: whenever it is left without its clock
// offset while connected (it connects, comes back on another connection, the sync is reset) it
// is asked on its connection at once, and its passings go out as soon as it answers, one round
// trip later, instead of after the UDP request's round. One on a serial line is asked by the
// broadcast, as before.
struct STimeAsked {
  const char* pszName;
  int32_t nPort;
  int32_t nAgain;  // the connection it comes back on
  bool bTcp;
};
class TimeAskedOnTheConnectionTest : public CListTest, public ::testing::WithParamInterface<STimeAsked> {};

TEST_P(TimeAskedOnTheConnectionTest, AtOnceWheneverItLacksItsOffset) {
  const STimeAsked& c = GetParam();
  host.tcpPorts = {4, 5};
  const auto asked = [&](int32_t nPort) {
    size_t n = 0;
    for (CMessage* m : host.Commands(MSG_DEC_TIME)) n += Target(*m) == std::make_pair(nPort, kA);
    return n;
  };
  Connect(2, kB);  // the time base, on a serial line
  host.Clear();
  Connect(c.nPort, kA);
  EXPECT_EQ(c.bTcp ? 1u : 0u, asked(c.nPort));
  Feed(PassingsInfo(c.nPort, kA, 0xFFFFFFFF, 0xFFFFFFFF));
  Feed(Passing(c.nPort, kA, 1, 1001, kRtc + 1000));
  EXPECT_TRUE(host.Sent(MSG_DEC_PASSINGS).empty());
  Feed(TimeRequestSent(c.nPort, kA, kT));
  Feed(Time(c.nPort, kA, kT, kRtc));
  EXPECT_EQ(1u, PassingsOf(host.Sent(MSG_DEC_PASSINGS)).size());

  list.OnPortRemoved(c.nPort);
  host.Clear();
  Feed(Status(c.nAgain, kA));
  ASSERT_TRUE(list.FindDecoder(kA)->IsConnected());
  EXPECT_EQ(c.bTcp ? 1u : 0u, asked(c.nAgain));
  host.Clear();
  list.ResetSync("test");
  EXPECT_EQ(c.bTcp ? 1u : 0u, asked(c.nAgain));
  EXPECT_EQ(0u, asked(c.nPort));
}

INSTANTIATE_TEST_SUITE_P(DecoderListTime, TimeAskedOnTheConnectionTest,
                         ::testing::Values(STimeAsked{"ListenConnection", INT32_MIN + 1, INT32_MIN + 2, true},
                                           STimeAsked{"TcpIpPort", 4, 5, true},
                                           STimeAsked{"SerialLine", 3, 6, false}),
                         [](const ::testing::TestParamInfo<STimeAsked>& info) {
                           return std::string(info.param.pszName);
                         });

// Each time answer is matched to its own request. A network sync pulse that goes out while the
// answer to a direct request is on its way does not make that answer count for nothing: a time
// base answering in UTC, whose first answer resets the sync, would otherwise wait a whole
// round more each time. An answer that comes after the answer to a later request is not taken.
TEST_F(DecoderListTimeTest, AnAnswerOnItsWayCountsAfterASyncPulseButNotAfterALaterAnswer) {
  constexpr int32_t kListen = INT32_MIN + 1;
  constexpr int64_t kUtc = 1'700'000'000'000'000;
  list.SetRunFlag(1);
  Connect(kListen, kA);
  Feed(PassingsInfo(kListen, kA, 0xFFFFFFFF, 0xFFFFFFFF));
  Feed(Passing(kListen, kA, 1, 1001, kRtc + 1000));
  Feed(TimeRequestSent(kListen, kA, kT));
  Feed(SyncPulse(kT + 1000));
  host.Clear();
  Feed(Time(kListen, kA, kT, kRtc, kUtc));
  const CDecoder* p = list.FindDecoder(kA);
  ASSERT_TRUE(p->IsUtc());
  ASSERT_EQ(1u, host.Commands(MSG_DEC_TIME).size());
  Feed(TimeRequestSent(kListen, kA, kT + 2000));
  Feed(SyncPulse(kT + 3000));
  Feed(Time(kListen, kA, kT + 2000, kRtc + 2000, kUtc + 2000));
  // In UTC mode its passings land on its UTC time.
  EXPECT_EQ(kUtc - kRtc + list.GetUtcOffset() * kOneSecond, p->GetClockOffset());
  EXPECT_EQ(1u, PassingsOf(host.Sent(MSG_DEC_PASSINGS)).size());

  // A decoder on a serial line asked directly, then by a pulse: the pulse's answer comes first;
  // the late one would be a jump of its clock.
  host.Clear();
  Connect(3, kB);
  Feed(TimeRequestSent(3, kB, kT + 4000));
  Feed(SyncPulse(kT + 5000));
  Feed(Time(3, kB, kT + 5000, kRtc + 5000));
  const CDecoder* b = list.FindDecoder(kB);
  EXPECT_EQ(kT + 5000, b->GetLastHandledRequestId());
  Feed(Time(3, kB, kT + 4000, kRtc + 900'000));
  EXPECT_EQ(kT + 5000, b->GetLastHandledRequestId());
  EXPECT_EQ(kRtc + 5000, b->GetSyncTime1());
  EXPECT_EQ(0u, host.CountLabel("clockoutofsync"));
}

// Client request 256 is answered with the computer's own zone, whatever it asked.
TEST_F(DecoderListTimeTest, TimeBaseRequestBringsTheComputersZone) {
  host.clock.nShift = -7200 * kOneSecond;
  host.clock.strZone = "EET";
  auto pRequest = std::make_unique<CMessage>(MSG_DEC_TIMEBASE_CONFIG, 0, 0, 0);
  pRequest->WriteByte(0);
  pRequest->WriteUInt(kA);
  pRequest->WriteInt(3600);
  pRequest->WriteString("Elsewhere");
  list.OnClientRequest(*pRequest);
  EXPECT_EQ(7200, list.GetUtcOffset());
  EXPECT_TRUE(list.IsAutoTimeBase());
  ASSERT_EQ(1u, host.Sent(MSG_DEC_TIMEBASE_CONFIG).size());
  CMessage& m = *host.Sent(MSG_DEC_TIMEBASE_CONFIG)[0];
  m.Rewind();
  EXPECT_EQ(1, m.GetByte());
  EXPECT_EQ(0xFFFFFFFFu, m.GetUInt());
  EXPECT_EQ(7200, m.GetInt());
  EXPECT_EQ("EET", m.GetString());
  EXPECT_EQ(0u, m.GetRemaining());
}

// --- one scale for every decoder ------------------------------------------------------------

// How long a first offset resting on one slow answer waits for another.
constexpr int64_t kLoneAnswerWait = CClockMeasure::kSampleWait + CClockMeasure::kNarrowingWait;

// A decoder's clock in these tests: it reads the local counter plus its own base, plus a jump
// from a moment on.
struct SDecoderClock {
  int32_t nPort;
  uint32_t nId;
  int64_t nBase;
  int64_t nJumpAt = kNoTime;
  int64_t nJump = 0;
  int64_t nLag = 0;  // the network lag its time answers carry
  int64_t Read(int64_t nCounter) const { return nCounter + nBase + (nCounter >= nJumpAt ? nJump : 0); }
};

class DecoderListScaleTest : public CListTest {
 protected:
  // The decoder connects and tells its passings info; it is asked for its time and answers. On
  // a link slower than a quick answer, its offset comes once the wait for another answer is over.
  void Join(const SDecoderClock& d, int64_t nCounter) {
    Connect(d.nPort, d.nId);
    Feed(PassingsInfo(d.nPort, d.nId, 0xFFFFFFFF, 0xFFFFFFFF));
    Ask(d, nCounter);
    if (list.FindDecoder(d.nId)->HasClockOffset()) return;
    host.nMonotonic += kLoneAnswerWait;
    list.OnTimer();
  }
  // A time request stamped with the server time, and the decoder's answer at once.
  void Ask(const SDecoderClock& d, int64_t nCounter) {
    const int64_t nRequest = host.clock.ServerTime(nCounter);
    Feed(TimeRequestSent(d.nPort, d.nId, nRequest));
    Answer(d, nCounter);
  }
  // A time request made at that moment whose answer took that long each way: the decoder read
  // its clock nUp after the request.
  void AnswerSplit(const SDecoderClock& d, int64_t nCounter, int64_t nUp, int64_t nDown) {
    const int64_t nRequest = host.clock.ServerTime(nCounter);
    Feed(TimeRequestSent(d.nPort, d.nId, nRequest));
    Feed(Time(d.nPort, d.nId, nRequest, d.Read(nCounter + nUp), 0, nUp + nDown));
  }
  // The decoder's answer to the request made at that moment, its clock read half its lag later.
  void Answer(const SDecoderClock& d, int64_t nCounter) {
    Feed(Time(d.nPort, d.nId, host.clock.ServerTime(nCounter), d.Read(nCounter + d.nLag / 2), 0, d.nLag));
  }
  // A live passing of the decoder timed at that moment, handled at the moment it arrives.
  void Arrive(const SDecoderClock& d, int64_t nTimed, int64_t nArrives) {
    host.clock.nCounter = nArrives;
    Feed(Passing(d.nPort, d.nId, ++m_nPassingId, 4711, d.Read(nTimed)));
  }
  // The times on the program clock of the passings sent so far (a sum that wraps, as a passing
  // without offset would).
  std::vector<int64_t> SentTimes() const {
    std::vector<int64_t> out;
    for (const auto& p : PassingsOf(host.Sent(MSG_DEC_PASSINGS)))
      out.push_back(
          static_cast<int64_t>(static_cast<uint64_t>(p->GetRtcTime()) + static_cast<uint64_t>(p->GetOffsetTime())));
    return out;
  }
  // A passing of the decoder at that moment; its time on the program clock.
  int64_t PassingTime(const SDecoderClock& d, int64_t nCounter) {
    host.sent.clear();
    Feed(Passing(d.nPort, d.nId, ++m_nPassingId, 4711, d.Read(nCounter)));
    const auto passings = PassingsOf(host.Sent(MSG_DEC_PASSINGS));
    if (passings.size() != 1) {
      ADD_FAILURE() << "no passing of " << d.nId;
      return kNoTime;
    }
    return passings[0]->GetRtcTime() + passings[0]->GetOffsetTime();
  }
  // Seconds in which the decoders are heard (so that none is lost to its silence); the counter
  // runs on with them once the test set it.
  void TicksHeard(int n, std::initializer_list<const SDecoderClock*> decoders) {
    for (int i = 0; i < n; ++i) {
      if (host.clock.nCounter != kNoTime) host.clock.nCounter += kOneSecond;
      for (const SDecoderClock* d : decoders) Feed(Status(d->nPort, d->nId));
      list.OnTimer();
    }
  }
  // How far the program clock was moved, in all.
  int64_t ClockMoved() const { return host.clock.nOffset - m_nStartOffset; }

  const int64_t m_nStartOffset = host.clock.nOffset;
  uint32_t m_nPassingId = 0;
};

constexpr int64_t kMinute = 60'000'000;
constexpr int64_t kHour = 3'600'000'000;

// A change to or from daylight saving between two syncs is no step of any decoder's clock: the
// program clock keeps its scale, so that decoders that see one rider at the same moment give it
// one time, also one that takes its offset right after the change.
class ZoneChangeTest : public DecoderListScaleTest, public ::testing::WithParamInterface<int64_t> {};

TEST_P(ZoneChangeTest, BetweenTwoSyncsKeepsOneScale) {
  const int64_t nScale = host.clock.ServerTime(0);
  const SDecoderClock a{2, kA, 7 * kHour}, b{3, kB, -3 * kHour}, c{4, 0xC03, 11 * kHour};
  Join(a, 0);
  Join(b, 1'000);
  ASSERT_EQ(list.FindDecoder(kA), list.GetTimeBase());
  const int64_t nBefore = PassingTime(a, 10 * kOneSecond);

  // Half a minute later the zone changes; the next tick sees it. A decoder joins before the
  // next sync, which comes a minute after the first.
  list.OnTimer();
  host.clock.ChangeZone(GetParam());
  list.OnTimer();
  EXPECT_EQ(1u, host.CountLabel("timezonechange"));
  Join(c, 40 * kOneSecond);
  for (const SDecoderClock* d : {&a, &b, &c}) Ask(*d, kMinute);

  const int64_t nAt = kMinute + 10 * kOneSecond;
  for (const SDecoderClock* d : {&a, &b, &c}) EXPECT_EQ(nScale + nAt, PassingTime(*d, nAt)) << d->nId;
  EXPECT_EQ(kMinute, PassingTime(a, nAt) - nBefore);
  EXPECT_EQ(0u, host.CountLabel("clockoutofsync"));
  EXPECT_EQ(0, ClockMoved());
  for (const auto& set : host.clock.sets) EXPECT_EQ(-3600 * kOneSecond, set.second);
  // UTC decoders' passings come onto the same scale, whatever a client asks.
  list.UseComputerTimeZone();
  EXPECT_EQ(3600, list.GetUtcOffset());
}

// Local time an hour on, and an hour back.
INSTANTIATE_TEST_SUITE_P(DecoderListTime, ZoneChangeTest, ::testing::Values(-2 * kHour, 0 * kHour),
                         [](const ::testing::TestParamInfo<int64_t>& info) {
                           return std::string(info.param < -kHour ? "HourOn" : "HourBack");
                         });

// A time base alone on its scale, its first offset from a slow answer (100 ms off: 250 ms up,
// 50 ms down; or 350 ms off, more than the jump tolerance: 800 ms up, 100 ms down): a quick
// answer's better measure moves no other decoder's passings, so the scale takes it at once; its
// own passings move onto it a millisecond a second and are not held, and the program clock stays
// where the scale was anchored, however far the first offset was off. A decoder that joins next
// is on the time base's scale. Taken in gradually, the joiner is measured against an offset still
// 90 ms and more off, and stays so for a minute and a half.
struct SSlowFirst {
  const char* pszName;
  int64_t nUp, nDown;
};
void PrintTo(const SSlowFirst& c, std::ostream* os) { *os << c.pszName; }
class TimeBaseAloneTest : public DecoderListScaleTest, public ::testing::WithParamInterface<SSlowFirst> {};

TEST_P(TimeBaseAloneTest, ABetterMeasureIsTakenAtOnce) {
  const SSlowFirst& c = GetParam();
  SDecoderClock a{2, kA, 7 * kHour}, b{3, kB, -3 * kHour};
  Connect(a.nPort, a.nId);
  Feed(PassingsInfo(a.nPort, a.nId, 0xFFFFFFFF, 0xFFFFFFFF));
  host.clock.nCounter = 0;
  AnswerSplit(a, 0, c.nUp, c.nDown);
  host.nMonotonic += kLoneAnswerWait;
  list.OnTimer();
  ASSERT_TRUE(list.FindDecoder(kA)->HasClockOffset());
  host.clock.nCounter = kOneSecond;
  const int64_t nBefore = PassingTime(a, kOneSecond);

  host.clock.nCounter = 10 * kOneSecond;
  const int64_t nClockBefore = ClockMoved();
  AnswerSplit(a, 10 * kOneSecond, 500, 500);
  char szCloser[64];
  std::snprintf(szCloser, sizeof szCloser, "measured closer by %+0.3f ms",
                static_cast<double>(c.nUp - c.nDown) / 2e3);
  const auto lines = host.Texts("clocksync");
  EXPECT_EQ(1, std::count_if(lines.begin(), lines.end(), [&](const std::string& s) {
              return s.find(szCloser) != std::string::npos;
            })) << szCloser << ::testing::PrintToString(lines);
  host.clock.nCounter = 11 * kOneSecond;
  EXPECT_EQ(10 * kOneSecond + CClockMeasure::kGlidePerSecond, PassingTime(a, 11 * kOneSecond) - nBefore);
  EXPECT_EQ(0u, host.CountLabel("passingsheld"));
  TicksHeard(1, {&a});
  EXPECT_LE(std::llabs(ClockMoved() - nClockBefore), 100);

  Join(b, 12 * kOneSecond);
  const int64_t nAt = 13 * kOneSecond;
  host.clock.nCounter = nAt;
  EXPECT_NEAR(static_cast<double>(PassingTime(a, nAt)), static_cast<double>(PassingTime(b, nAt)), 1'000.0);
}

INSTANTIATE_TEST_SUITE_P(DecoderListTime, TimeBaseAloneTest,
                         ::testing::Values(SSlowFirst{"WithinTheJumpTolerance", 250'000, 50'000},
                                           SSlowFirst{"BeyondTheJumpTolerance", 800'000, 100'000}),
                         [](const ::testing::TestParamInfo<SSlowFirst>& info) {
                           return std::string(info.param.pszName);
                         });

// A decoder's clock that jumps gets its offset anew, logged; a jump of the time base leaves the
// program clock where it is and synchronises the others again.
struct SJump {
  bool bTimeBase;
  int64_t nJump;
};
class ClockJumpTest : public DecoderListScaleTest, public ::testing::WithParamInterface<SJump> {};

TEST_P(ClockJumpTest, OffsetIsTakenAnewAndTheProgramClockStays) {
  SDecoderClock a{2, kA, 7 * kHour}, b{3, kB, -3 * kHour};
  Join(a, 0);
  Join(b, 1'000);
  ASSERT_EQ(list.FindDecoder(kA), list.GetTimeBase());
  SDecoderClock& jumper = GetParam().bTimeBase ? a : b;
  jumper.nJumpAt = 30 * kOneSecond;
  jumper.nJump = GetParam().nJump;
  host.Clear();
  // The sync a minute later: the time base answers first.
  Ask(a, kMinute);
  Ask(b, kMinute + 1'000);

  const int64_t nAt = kMinute + 10 * kOneSecond;
  EXPECT_EQ(host.clock.ServerTime(nAt), PassingTime(a, nAt));
  EXPECT_EQ(host.clock.ServerTime(nAt), PassingTime(b, nAt));
  EXPECT_EQ(0, ClockMoved());
  const std::vector<std::string> texts = host.Texts("clockoutofsync");
  ASSERT_EQ(1u, texts.size());
  EXPECT_NE(std::string::npos, texts[0].find(jumper.nId == kA ? "02-4B-51-00-0A-01" : "02-4B-51-00-0B-02"))
      << texts[0];
  EXPECT_EQ(GetParam().bTimeBase ? 1 : 0, host.nSyncNow);
  // The next sync finds every clock where its new offset says.
  host.Clear();
  Ask(a, 2 * kMinute);
  Ask(b, 2 * kMinute + 1'000);
  EXPECT_EQ(0u, host.CountLabel("clockoutofsync"));
  EXPECT_EQ(0, ClockMoved());
}

INSTANTIATE_TEST_SUITE_P(DecoderListTime, ClockJumpTest,
                         ::testing::Values(SJump{true, 10 * kOneSecond}, SJump{true, -kHour},
                                           SJump{false, 10 * kOneSecond}, SJump{false, -kHour}),
                         [](const ::testing::TestParamInfo<SJump>& info) {
                           return std::string(info.param.bTimeBase ? "TimeBase" : "Other") +
                                  (info.param.nJump > 0 ? "Ahead10s" : "BackAnHour");
                         });

// A time base whose clock stands still jumps back at every answer: each one takes its offset
// anew, but only the first sets off a synchronisation of its own, so that there is no loop of
// them.
TEST_F(DecoderListScaleTest, TimeBaseClockThatStandsStillSetsOffNoLoopOfSyncs) {
  SDecoderClock a{2, kA, 7 * kHour};
  Join(a, 0);
  host.Clear();
  for (int i = 1; i <= 3; ++i) {
    a.nJumpAt = 0;
    a.nJump = -i * kMinute;  // it reads what it read at the start
    Ask(a, i * kMinute);
  }
  EXPECT_EQ(3u, host.CountLabel("clockoutofsync"));
  EXPECT_EQ(1, host.nSyncNow);
  EXPECT_EQ(0, ClockMoved());
}

// A live passing tells a jump of its decoder's clock at once: one timed beyond the tolerance
// from its arrival has the decoder asked for its time, and the decoder's passings wait for the
// answer. Each then gets the offset of the moment it was timed: the one taken after the jump,
// or, when the answer shows none (the passing was held up on its way), the one it had. One
// late by no more than the tolerance and the link's lag goes out at once.
struct SArrival {
  const char* pszName;
  bool bTimeBase;
  int64_t nJump;
  int64_t nHeldUp;  // how long after it was timed a passing arrives
  int64_t nLag;     // the link's lag by the decoder's time answers
  bool bChecked;
};
class PassingArrivalTest : public DecoderListScaleTest, public ::testing::WithParamInterface<SArrival> {};

TEST_P(PassingArrivalTest, EachPassingGetsTheOffsetOfTheMomentItWasTimed) {
  SDecoderClock a{2, kA, 7 * kHour}, b{3, kB, -3 * kHour};
  SDecoderClock& d = GetParam().bTimeBase ? a : b;
  d.nLag = GetParam().nLag;
  Join(a, 0);
  Join(b, 1'000);
  ASSERT_EQ(list.FindDecoder(kA), list.GetTimeBase());
  d.nJumpAt = 30 * kOneSecond;
  d.nJump = GetParam().nJump;
  host.Clear();

  const int64_t nAt = 40 * kOneSecond, nNext = nAt + kOneSecond / 2;
  Arrive(d, nAt, nAt + GetParam().nHeldUp);
  Arrive(d, nNext, nNext + GetParam().nHeldUp);
  const auto asked = host.Commands(MSG_DEC_TIME);
  ASSERT_EQ(GetParam().bChecked ? 1u : 0u, asked.size());
  if (GetParam().bChecked) {
    EXPECT_EQ(std::make_pair(d.nPort, d.nId), Target(*asked[0]));
    EXPECT_TRUE(host.Sent(MSG_DEC_PASSINGS).empty());
    EXPECT_EQ(2u, list.GetHeldCount(d.nId));
    Ask(d, nNext + GetParam().nHeldUp + kOneSecond);
  }
  EXPECT_EQ((std::vector<int64_t>{host.clock.ServerTime(nAt), host.clock.ServerTime(nNext)}), SentTimes());
  EXPECT_EQ(0, ClockMoved());
  EXPECT_EQ(GetParam().nJump != 0 ? 1u : 0u, host.CountLabel("clockoutofsync"));
}

INSTANTIATE_TEST_SUITE_P(
    DecoderListTime, PassingArrivalTest,
    ::testing::Values(SArrival{"InTime", false, 0, 20'000, 0, false},
                      SArrival{"OtherAhead10s", false, 10 * kOneSecond, 20'000, 0, true},
                      SArrival{"OtherBackAnHourAndTenSeconds", false, -3610 * kOneSecond, 20'000, 0, true},
                      SArrival{"TimeBaseAhead10s", true, 10 * kOneSecond, 20'000, 0, true},
                      SArrival{"HeldUpOnItsWay", false, 0, 2 * kOneSecond, 0, true},
                      SArrival{"LateWithinTheLinksLag", false, 0, 1'500'000, 1'400'000, false}),
    [](const ::testing::TestParamInfo<SArrival>& info) { return std::string(info.param.pszName); });

// A time request that waits on a stalled link (a wireless decoder roaming) is answered seconds
// late: the decoder read its clock somewhere in that wait, so the answer shows neither a jump of
// its clock nor a step of the program clock, from the time base or from another decoder.
TEST_F(DecoderListScaleTest, AnAnswerThatWaitedOnAStalledLinkMovesNoClock) {
  const SDecoderClock a{2, kA, 7 * kHour}, b{3, kB, -3 * kHour};
  Join(a, 0);
  Join(b, 1'000);
  ASSERT_EQ(list.FindDecoder(kA), list.GetTimeBase());
  for (const SDecoderClock* d : {&a, &b}) {
    const int64_t nRequest = host.clock.ServerTime(20 * kOneSecond);
    Feed(TimeRequestSent(d->nPort, d->nId, nRequest));
    Feed(Time(d->nPort, d->nId, nRequest, d->Read(23 * kOneSecond), 0, 3'200'000));
    EXPECT_EQ(host.clock.ServerTime(30 * kOneSecond), PassingTime(*d, 30 * kOneSecond));
  }
  EXPECT_EQ(0, ClockMoved());
  EXPECT_EQ(0u, host.CountLabel("clockoutofsync"));
  // The next answer, in time, is measured again.
  Ask(a, 40 * kOneSecond);
  EXPECT_EQ(host.clock.ServerTime(50 * kOneSecond), PassingTime(b, 50 * kOneSecond));
  EXPECT_EQ(0, ClockMoved());
}

// Answers that a poor link held up, one after the other: the decoder read its clock early in a
// long round trip (the answer waited on its way back), late in it (the request waited), or
// anywhere in it (a cable out for seconds). Each is later than the link's usual round trip by
// more than the tolerance, so none measures a jump or the program clock, nor becomes the link's
// usual round trip for the next one to pass. A one-way delay that lasts does become the link's
// usual round trip after a few answers, and what its answers then show of the clock lies within
// what their round trips leave open. Every passing keeps its time throughout (within what the
// last prompt answer's age leaves open).
struct SHeldUpLink {
  const char* pszName;
  int64_t nUp;    // the request's way
  int64_t nDown;  // the answer's way
  int nAnswers;
};
void PrintTo(const SHeldUpLink& c, std::ostream* os) { *os << c.pszName; }
class HeldUpLinkTest : public DecoderListScaleTest,
                       public ::testing::WithParamInterface<std::tuple<SHeldUpLink, bool>> {};

TEST_P(HeldUpLinkTest, NoAnswerMovesAClockAndEveryPassingKeepsItsTime) {
  const auto& [c, bTimeBase] = GetParam();
  const SDecoderClock a{2, kA, 7 * kHour}, b{3, kB, -3 * kHour};
  Join(a, 0);
  Join(b, 1'000);
  ASSERT_EQ(list.FindDecoder(kA), list.GetTimeBase());
  const SDecoderClock& d = bTimeBase ? a : b;
  host.Clear();
  for (int i = 0; i < c.nAnswers; ++i) {
    const int64_t nAt = (10 + 5 * i) * kOneSecond;
    AnswerSplit(d, nAt, c.nUp, c.nDown);
    const int64_t nPassing = nAt + c.nUp + c.nDown + kOneSecond / 2;
    // Within what the age of the last prompt answer leaves open (a crystal's rate wanders).
    EXPECT_NEAR(static_cast<double>(host.clock.ServerTime(nPassing)), static_cast<double>(PassingTime(d, nPassing)),
                100.0)
        << "after answer " << i + 1;
  }
  EXPECT_EQ(0, ClockMoved());
  EXPECT_EQ(0u, host.CountLabel("clockoutofsync"));
  // Told once, not at every late answer.
  EXPECT_EQ(1, std::count_if(host.logged.begin(), host.logged.end(), [](const SLogged& l) {
              return l.strText.find("its clock is not measured by it") != std::string::npos;
            }));
  EXPECT_TRUE(host.Logged("clocksync", "Time answer of " + list.FindDecoder(d.nId)->GetIdText() + " came " +
                                           (c.nUp + c.nDown == 1'200'000 ? "1.200" : c.nUp + c.nDown == 400'000 ? "0.400" : "5.000") +
                                           " sec after its request: its clock is not measured by it"));
}

INSTANTIATE_TEST_SUITE_P(
    DecoderListTime, HeldUpLinkTest,
    ::testing::Combine(::testing::Values(SHeldUpLink{"AnswersWaitOnTheirWayBack", 0, 1'200'000, 5},
                                         SHeldUpLink{"RequestsWaitOnTheirWay", 1'200'000, 0, 5},
                                         SHeldUpLink{"CableOutFiveSeconds", 2'500'000, 2'500'000, 3},
                                         SHeldUpLink{"OneWayDelayThatLastsBack", 0, 400'000, 12},
                                         SHeldUpLink{"OneWayDelayThatLastsThere", 400'000, 0, 12}),
                       ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<SHeldUpLink, bool>>& info) {
      return std::string(std::get<0>(info.param).pszName) + (std::get<1>(info.param) ? "TimeBase" : "Other");
    });

// A jump of a decoder's clock on an unsteady link (75-150 ms each way): the answer that shows it
// is one of several, and the offset after it is the middle of what they all leave open, while
// the passings wait. Taken from the one answer (the quickest of them), it would put every
// passing 20 ms early. The link was prompt before the jump, so the answers never leave the new
// offset as little open as the old one was: the passings wait for the bound of the wait.
TEST_F(DecoderListScaleTest, AnOffsetAfterAJumpOnAnUnsteadyLinkComesFromWhatSeveralAnswersLeaveOpen) {
  SDecoderClock a{2, kA, 7 * kHour}, b{3, kB, -3 * kHour};
  Join(a, 0);
  Join(b, 1'000);
  b.nJumpAt = 30 * kOneSecond;
  b.nJump = 2'500'000;
  host.Clear();
  const int64_t nAt = 40 * kOneSecond;
  Arrive(b, nAt, nAt + 100'000);
  ASSERT_EQ(1u, host.Commands(MSG_DEC_TIME).size());
  const std::vector<std::pair<int64_t, int64_t>> answers = {
      {120'000, 80'000}, {75'000, 140'000}, {140'000, 76'000}, {150'000, 90'000}, {100'000, 130'000}};
  int64_t nAsked = nAt + 100'000;
  for (size_t i = 0; i < answers.size(); ++i) {
    EXPECT_TRUE(SentTimes().empty()) << "before answer " << i + 1;
    AnswerSplit(b, nAsked, answers[i].first, answers[i].second);
    nAsked += answers[i].first + answers[i].second + 1'000;
    if (i == 0) EXPECT_EQ(1u, host.CountLabel("clockoutofsync"));
  }
  // The check's request and one after each answer.
  EXPECT_EQ(answers.size() + 1, host.Commands(MSG_DEC_TIME).size());
  EXPECT_TRUE(SentTimes().empty());
  host.nMonotonic += CClockMeasure::kMovedWait;
  TicksHeard(1, {&a, &b});
  const std::vector<int64_t> sent = SentTimes();
  ASSERT_EQ(1u, sent.size());
  EXPECT_NEAR(static_cast<double>(host.clock.ServerTime(nAt)), static_cast<double>(sent[0]), 1'000.0);
  EXPECT_EQ(0, ClockMoved());
  EXPECT_EQ(1u, host.CountLabel("clockoutofsync"));
}

// A jump of a decoder's clock on the unsteady link its offset was measured on (75 ms each way
// at least): the first answers after it all waited longer one way, and what they leave open
// has its middle 20 ms off. The passings wait on until the answers leave the new offset about as
// little open as the old one was, so that they keep one offset on either side of the jump.
TEST_F(DecoderListScaleTest, AnOffsetAfterAJumpWaitsUntilItIsKnownAsWellAsTheOneBefore) {
  SDecoderClock a{2, kA, 7 * kHour}, b{3, kB, -3 * kHour};
  b.nLag = 150'000;
  Join(a, 0);
  Join(b, 1'000);
  ASSERT_TRUE(list.FindDecoder(kB)->HasClockOffset());
  const int64_t nBefore = 20 * kOneSecond;
  host.clock.nCounter = nBefore;
  const int64_t nTimeBefore = PassingTime(b, nBefore);
  ASSERT_NEAR(static_cast<double>(host.clock.ServerTime(nBefore)), static_cast<double>(nTimeBefore), 1'000.0);
  b.nJumpAt = 30 * kOneSecond;
  b.nJump = 2'500'000;
  host.Clear();
  const int64_t nAt = 40 * kOneSecond;
  Arrive(b, nAt, nAt + 100'000);
  // Each way 75 ms at least; the way up waited 40-65 ms more each time.
  const std::vector<std::pair<int64_t, int64_t>> uneven = {
      {115'000, 80'000}, {120'000, 76'000}, {130'000, 90'000}, {125'000, 75'000}, {140'000, 78'000}, {118'000, 85'000}};
  int64_t nAsked = nAt + 100'000;
  for (const auto& [nUp, nDown] : uneven) {
    AnswerSplit(b, nAsked, nUp, nDown);
    nAsked += nUp + nDown + 1'000;
    host.nMonotonic += nUp + nDown + 1'000;
  }
  TicksHeard(1, {&a, &b});
  EXPECT_TRUE(SentTimes().empty());
  EXPECT_EQ(1u, host.CountLabel("clockoutofsync"));
  AnswerSplit(b, nAsked, 76'000, 77'000);
  const std::vector<int64_t> sent = SentTimes();
  ASSERT_EQ(1u, sent.size());
  EXPECT_NEAR(static_cast<double>(host.clock.ServerTime(nAt)), static_cast<double>(sent[0]), 1'000.0);
}

// When no answer follows the one that showed a jump on a slow link, the wait for more ends by its
// bound: the passings go out with the offset that answer gives.
TEST_F(DecoderListScaleTest, AnOffsetAfterAJumpComesWithinTheWaitsBoundWhenNoOtherAnswerComes) {
  SDecoderClock a{2, kA, 7 * kHour}, b{3, kB, -3 * kHour};
  Join(a, 0);
  Join(b, 1'000);
  b.nJumpAt = 30 * kOneSecond;
  b.nJump = 2'500'000;
  host.Clear();
  const int64_t nAt = 40 * kOneSecond;
  Arrive(b, nAt, nAt + 100'000);
  AnswerSplit(b, nAt + 100'000, 100'000, 100'000);
  EXPECT_EQ(1u, host.CountLabel("clockoutofsync"));
  TicksHeard(static_cast<int>(CClockMeasure::kSampleWait / kOneSecond) - 1, {&a, &b});
  host.nMonotonic += CClockMeasure::kSampleWait;
  TicksHeard(1, {&a, &b});
  EXPECT_TRUE(SentTimes().empty());
  host.nMonotonic += CClockMeasure::kMovedWait - CClockMeasure::kSampleWait;
  TicksHeard(1, {&a, &b});
  EXPECT_EQ(std::vector<int64_t>{host.clock.ServerTime(nAt)}, SentTimes());
  EXPECT_TRUE(host.Logged("clocksync", "Clock offset of 02-4B-51-00-0B-02 taken from a time answer back after 0.200 sec"));
}

// A check whose answer the link held up: the answer still bounds the clock within its round trip,
// and the line lies a second beyond it: the jump is told, the passings keep waiting and the
// decoder is asked again; the prompt answer that follows gives the new offset, and each passing
// is stored at its time, none a second early.
TEST_F(DecoderListScaleTest, ACheckAnsweredLateWaitsForAPromptAnswer) {
  SDecoderClock a{2, kA, 7 * kHour}, b{3, kB, -3 * kHour};
  Join(a, 0);
  Join(b, 1'000);
  b.nJumpAt = 30 * kOneSecond;
  b.nJump = -kOneSecond;
  host.Clear();
  const int64_t nFirst = 40 * kOneSecond, nSecond = nFirst + 100'000;
  Arrive(b, nFirst, nFirst + 20'000);
  Arrive(b, nSecond, nSecond + 20'000);
  ASSERT_EQ(1u, host.Commands(MSG_DEC_TIME).size());
  AnswerSplit(b, nSecond + 20'000, 0, 500'000);
  EXPECT_TRUE(SentTimes().empty());
  EXPECT_EQ(2u, list.GetHeldCount(kB));
  EXPECT_EQ(2u, host.Commands(MSG_DEC_TIME).size());
  EXPECT_EQ(1u, host.CountLabel("clockoutofsync"));
  AnswerSplit(b, nSecond + 600'000, 500, 500);
  // Where the two answers leave it together: within half the prompt one's round trip.
  const std::vector<int64_t> sent = SentTimes();
  ASSERT_EQ(2u, sent.size());
  EXPECT_LE(std::llabs(sent[0] - host.clock.ServerTime(nFirst)), 500);
  EXPECT_LE(std::llabs(sent[1] - host.clock.ServerTime(nSecond)), 500);
  EXPECT_EQ(1u, host.CountLabel("clockoutofsync"));
  EXPECT_EQ(0, ClockMoved());
}

// A time base on an unsteady link (75-150 ms each way, no two answers alike) whose clock does not
// drift: none of its answers steps the program clock (each has the clock where its round trip
// leaves room for it). What they show of the time base's offset the program clock follows, a
// millisecond a second, and a decoder that joins later on a prompt link agrees with the time
// base within what forty answers ten seconds apart leave unknown of its clock (its rate to some
// 25 ppm): 12 ms where its answers end, 16 ms two minutes on. Each draw of the link is a case;
// with the quickest answer's middle taken for known to a venue network's worth, some put the
// decoder 17-23 ms from the time base.
class UnsteadyTimeBaseTest : public DecoderListScaleTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(UnsteadyTimeBaseTest, MovesTheProgramClockGraduallyAndALaterDecoderAgreesWithIt) {
  const SDecoderClock a{2, kA, 7 * kHour}, b{3, kB, -3 * kHour};
  Connect(a.nPort, a.nId);
  Feed(PassingsInfo(a.nPort, a.nId, 0xFFFFFFFF, 0xFFFFFFFF));
  std::mt19937 random(GetParam());
  std::uniform_int_distribution<int64_t> leg(75'000, 150'000);
  int64_t nAt = kOneSecond;
  for (int i = 0; i < 40; ++i, nAt += 10 * kOneSecond) {
    const int64_t nUp = leg(random);
    AnswerSplit(a, nAt, nUp, leg(random));
  }
  ASSERT_EQ(list.FindDecoder(kA), list.GetTimeBase());
  EXPECT_EQ(0, ClockMoved());
  EXPECT_EQ(0u, host.CountLabel("clockoutofsync"));
  Join(b, nAt);
  const int64_t nLater = nAt + 10 * kOneSecond;
  EXPECT_NEAR(static_cast<double>(PassingTime(a, nLater)), static_cast<double>(PassingTime(b, nLater)), 12'000.0);
  // The program clock gets there a millisecond a second besides what the scale moves (which moves
  // a millisecond a second itself while a better measure of the time base is taken in), never in
  // a step.
  host.clock.nCounter = nLater;
  std::vector<int64_t> moved{ClockMoved()};
  for (int i = 0; i < 120; ++i) {
    TicksHeard(1, {&a, &b});
    moved.push_back(ClockMoved());
    EXPECT_LE(std::abs(moved.back() - moved[moved.size() - 2]), 2 * CClockMeasure::kSlewPerSecond);
  }
  // There b runs on its own clock, the scale on the rate the time base was measured at.
  const int64_t nEnd = nLater + 120 * kOneSecond;
  EXPECT_NEAR(static_cast<double>(host.clock.ServerTime(nEnd)), static_cast<double>(PassingTime(b, nEnd)), 5'000.0);
  EXPECT_NEAR(static_cast<double>(PassingTime(a, nEnd)), static_cast<double>(PassingTime(b, nEnd)), 16'000.0);
}

INSTANTIATE_TEST_SUITE_P(DecoderListScale, UnsteadyTimeBaseTest, ::testing::Values(95u, 62u, 72u, 75u));

// A decoder's reading is outside input: one that puts its clock beyond any offset a clock can
// have is dropped, whatever its round trip, and the decoder keeps waiting for a real answer.
TEST_F(DecoderListScaleTest, ATimeAnswerBeyondAnyClockIsDropped) {
  const SDecoderClock a{2, kA, 7 * kHour}, b{3, kB, -3 * kHour};
  Join(a, 0);
  Connect(b.nPort, b.nId);
  Feed(PassingsInfo(b.nPort, b.nId, 0xFFFFFFFF, 0xFFFFFFFF));
  for (const int64_t nReading : {INT64_MIN, INT64_MAX - 5, -(int64_t{1} << 62)})
    for (const int64_t nLag : {int64_t{0}, int64_t{90'000}, int64_t{1} << 62}) {
      const int64_t nRequest = host.clock.ServerTime(kOneSecond);
      Feed(TimeRequestSent(b.nPort, b.nId, nRequest));
      Feed(Time(b.nPort, b.nId, nRequest, nReading, 0, nLag));
      EXPECT_FALSE(list.FindDecoder(kB)->HasClockOffset()) << nReading << " " << nLag;
    }
  EXPECT_EQ(0, ClockMoved());
  Ask(b, 2 * kOneSecond);
  EXPECT_EQ(host.clock.ServerTime(3 * kOneSecond), PassingTime(b, 3 * kOneSecond));
}

// A decoder on a link of 75 ms each way, each way waiting up to 60 ms more at times, whose time
// requests went out two at a time (one asked again at once beside another): a pair travels
// together, so its two answers were read at one moment, however each came back. Alike because
// they travelled together, they show no way that never waits, and the offset is the middle of
// what the answers leave open. Taken for a quick way that never waits, the requests' way would
// put the clock 65 ms off.
TEST_F(DecoderListScaleTest, AnswersToRequestsThatTravelledTogetherShowNoSteadyWay) {
  const SDecoderClock a{2, kA, 7 * kHour}, b{3, kB, -3 * kHour};
  Join(a, 0);
  Connect(b.nPort, b.nId);
  Feed(PassingsInfo(b.nPort, b.nId, 0xFFFFFFFF, 0xFFFFFFFF));
  // Per pair the way there (shared), and each answer's way back.
  const struct {
    int64_t nThere, nBackFirst, nBackSecond;
  } pairs[] = {{95'000, 120'000, 80'000},  {130'000, 77'000, 110'000}, {80'000, 135'000, 90'000},
               {115'000, 95'000, 125'000}, {76'000, 100'000, 130'000}, {105'000, 132'000, 78'000}};
  int64_t nAt = kOneSecond;
  for (const auto& pair : pairs) {
    AnswerSplit(b, nAt, pair.nThere, pair.nBackFirst);
    AnswerSplit(b, nAt + 100, pair.nThere - 100, pair.nBackSecond);
    nAt += 500'000;
    host.nMonotonic += 500'000;
    Ticks(1);
  }
  ASSERT_TRUE(list.FindDecoder(kB)->HasClockOffset());
  // What they leave open: the way there 76 ms at least, the way back 77: its middle is half a
  // millisecond off. Once what the answers showed is taken in:
  const int64_t nWhen = 90 * kOneSecond;
  EXPECT_NEAR(static_cast<double>(host.clock.ServerTime(nWhen)), static_cast<double>(PassingTime(b, nWhen)), 1'000.0);
}

// A decoder that answers no time request has its passings held: it is told as they start to
// wait, and then once a minute with their count while more come, until it answers.
TEST_F(DecoderListScaleTest, PassingsHeldForATimeAnswerAreTold) {
  const SDecoderClock a{2, kA, 7 * kHour}, b{3, kB, -3 * kHour};
  Join(a, 0);
  Connect(b.nPort, b.nId);
  Feed(PassingsInfo(b.nPort, b.nId, 0xFFFFFFFF, 0xFFFFFFFF));
  host.Clear();
  for (int i = 1; i <= 3; ++i) Arrive(b, i * kOneSecond, i * kOneSecond);
  EXPECT_EQ((std::vector<std::string>{"Passings of decoder 02-4B-51-00-0B-02 are held until it answers a time "
                                      "request (from passing id 1)"}),
            host.Texts("passingsheld"));
  Ticks(1);
  EXPECT_EQ(1u, host.CountLabel("passingsheld"));
  host.nMonotonic += 60 * kOneSecond;
  Ticks(1);
  EXPECT_TRUE(host.Logged("passingsheld", "3 passings of decoder 02-4B-51-00-0B-02 are held until it answers a "
                                          "time request (2 in the last minute)"));
  Ask(b, 70 * kOneSecond);
  EXPECT_EQ(3u, SentTimes().size());
  host.nMonotonic += 60 * kOneSecond;
  Ticks(1);
  EXPECT_EQ(2u, host.CountLabel("passingsheld"));
}

// A decoder's clock offset comes from a time answer whose round trip is short, read at its
// middle. A slow answer (the link held it up as the decoder connected) has the decoder asked
// again while its passings wait; the first quick answer gives the offset, else, once a few came
// or the wait's bound passed, what they leave open in common. An offset from a slow answer yields
// to a later quicker one, taken in gradually. Each decoder here reads its clock as its answer leaves, so a slow answer taken
// as it came would put every passing early by its round trip.
constexpr int64_t kWaitPasses = -1;  // no answer comes before the wait's bound
struct SSlowAnswers {
  const char* pszName;
  bool bTimeBase;
  std::vector<int64_t> answers;  // round trips, one request after the other
  size_t nAskedAgain;            // time requests the list made itself (one more to narrow a slow offset, one
                                 // for the rate of an offset taken 2 s after its last answer)
  int64_t nError;                // where the passings land, from when they happened
  bool bThenQuick;               // a quick answer comes at the next sync
};
void PrintTo(const SSlowAnswers& c, std::ostream* os) { *os << c.pszName; }
class SlowTimeAnswerTest : public DecoderListScaleTest, public ::testing::WithParamInterface<SSlowAnswers> {};

TEST_P(SlowTimeAnswerTest, PassingsWaitForAQuickAnswerWithinABound) {
  const SSlowAnswers& c = GetParam();
  SDecoderClock a{2, kA, 7 * kHour}, b{3, kB, -3 * kHour};
  const SDecoderClock& d = c.bTimeBase ? a : b;
  if (!c.bTimeBase) Join(a, 0);
  Connect(d.nPort, d.nId);
  ASSERT_EQ(list.FindDecoder(kA), list.GetTimeBase());
  Feed(PassingsInfo(d.nPort, d.nId, 0xFFFFFFFF, 0xFFFFFFFF));
  host.Clear();
  // A passing before any answer waits.
  Arrive(d, kOneSecond, kOneSecond);
  const CDecoder* p = list.FindDecoder(d.nId);
  int64_t nAt = 2 * kOneSecond;
  for (int64_t nRoundTrip : c.answers) {
    if (nRoundTrip == kWaitPasses) {
      EXPECT_FALSE(p->HasClockOffset());
      EXPECT_TRUE(host.Sent(MSG_DEC_PASSINGS).empty());
      host.nMonotonic += kLoneAnswerWait;
      Ticks(1);
      continue;
    }
    const int64_t nRequest = host.clock.ServerTime(nAt);
    Feed(TimeRequestSent(d.nPort, d.nId, nRequest));
    Feed(Time(d.nPort, d.nId, nRequest, d.Read(nAt + nRoundTrip), 0, nRoundTrip));
    nAt += nRoundTrip + 1'000;
  }
  EXPECT_EQ(c.nAskedAgain, host.Commands(MSG_DEC_TIME).size());
  ASSERT_TRUE(p->HasClockOffset());
  Arrive(d, 5 * kOneSecond, 5 * kOneSecond);
  EXPECT_EQ((std::vector<int64_t>{host.clock.ServerTime(kOneSecond) + c.nError,
                                  host.clock.ServerTime(5 * kOneSecond) + c.nError}),
            SentTimes());
  if (c.bThenQuick) {
    // A quicker answer shows the offset's error. The decoder's passings take it in gradually, a
    // little under a millisecond for each second of its clock (what the scale's own motion leaves
    // of the full glide), so that no two passings close together are moved apart; the time base's
    // alone on its scale the full glide, onto where its answers put it against the anchor of the
    // scale, while the program clock stays there.
    host.clock.nCounter = kMinute;
    Ask(d, kMinute);
    const int64_t nRate = CClockMeasure::kGlidePerSecond;
    const int64_t nSeconds = -c.nError / nRate + 1;
    const int64_t nNext = kMinute + kOneSecond, nThere = kMinute + nSeconds * kOneSecond;
    Arrive(d, nNext, nNext);
    EXPECT_EQ(host.clock.ServerTime(nNext) + c.nError + nRate, SentTimes().back());
    if (c.bTimeBase) TicksHeard(static_cast<int>(nSeconds), {&d});
    Arrive(d, nThere, nThere);
    EXPECT_EQ(host.clock.ServerTime(nThere), SentTimes().back());
  }
  EXPECT_EQ(0, ClockMoved());
  EXPECT_EQ(0u, host.CountLabel("clockoutofsync"));
}

INSTANTIATE_TEST_SUITE_P(
    DecoderListTime, SlowTimeAnswerTest,
    ::testing::Values(
        SSlowAnswers{"OtherHeldAQuarterSecondThenPrompt", false, {250'000, 300}, 1, -150, false},
        SSlowAnswers{"TimeBaseHeldOneAndAHalfSecondsThenPrompt", true, {1'500'000, 300}, 1, -150, false},
        SSlowAnswers{"SurelyQuickAtOnce", false, {8'000}, 0, -4'000, false},
        // Quick, but by no more than the computer busy as the link came up might hold up one way:
        // the next answer, asked at once, says which; without one (asked again as the request
        // stays unanswered), the bound takes it.
        SSlowAnswers{"QuickCheckedByTheNext", false, {30'000, 2'000}, 1, -1'000, false},
        SSlowAnswers{"QuickAloneTakenAtTheBound", false, {30'000, kWaitPasses}, 3, -15'000, false},
        // Every one read as it left: the way back never waits while the way there always does, so
        // the offset is taken near the steady way's bound.
        SSlowAnswers{"EverySlowTheQuickestOfFive", false, {120'000, 90'000, 150'000, 110'000, 130'000}, 5, -10'000,
                     true},
        SSlowAnswers{"TimeBaseSlowAndNoOtherWithinTheBound", true, {200'000, kWaitPasses}, 1, -100'000, true},
        SSlowAnswers{"SlowAndNoOtherWithinTheBound", false, {200'000, 700'000, kWaitPasses}, 3, -100'000, true}),
    [](const ::testing::TestParamInfo<SSlowAnswers>& info) { return std::string(info.param.pszName); });

// The wait for a check's answer is bounded: without one, the passings go on with the offset
// held, and the next passing timed as far from its arrival starts another check, answered or not.
// A check ends only with the answer to its own request: one to an earlier request, answered
// before the jump, would show none.
TEST_F(DecoderListScaleTest, ACheckEndsInTimeAndOnlyWithTheAnswerToItsOwnRequest) {
  SDecoderClock a{2, kA, 7 * kHour}, b{3, kB, -3 * kHour};
  Join(a, 0);
  Join(b, 1'000);
  b.nJumpAt = 30 * kOneSecond;
  b.nJump = 10 * kOneSecond;
  host.Clear();
  const int64_t nFirst = 40 * kOneSecond;
  Arrive(b, nFirst, nFirst);
  Feed(TimeRequestSent(b.nPort, b.nId, host.clock.ServerTime(nFirst)));
  Ticks(static_cast<int>(CDecoder::kTimeCheckTicks) - 1);
  EXPECT_TRUE(SentTimes().empty());
  Ticks(1);
  EXPECT_EQ(std::vector<int64_t>{host.clock.ServerTime(nFirst) + 10 * kOneSecond}, SentTimes());
  EXPECT_TRUE(host.Logged("clocksync", "No answer of 02-4B-51-00-0B-02 to its time request within 3 s: its "
                                       "passings go on with its clock offset"));
  host.Clear();
  Arrive(b, nFirst + kOneSecond, nFirst + kOneSecond);
  EXPECT_TRUE(SentTimes().empty());
  EXPECT_EQ(1u, host.Commands(MSG_DEC_TIME).size());
  Ticks(static_cast<int>(CDecoder::kTimeCheckTicks));
  EXPECT_EQ(1u, SentTimes().size());

  // The next sync's answer takes the jump. Then a sync pulse, a second jump, a passing after
  // it, and the pulse's answer, given before the jump, while the check waits.
  Feed(SyncPulse(host.clock.ServerTime(kMinute)));
  Answer(b, kMinute);
  b.nBase += b.nJump;
  b.nJumpAt = 63 * kOneSecond;
  b.nJump = 5 * kOneSecond;
  Feed(SyncPulse(host.clock.ServerTime(62 * kOneSecond)));
  host.Clear();
  const int64_t nSecond = 64 * kOneSecond;
  Arrive(b, nSecond, nSecond);
  ASSERT_EQ(1u, host.Commands(MSG_DEC_TIME).size());
  Answer(b, 62 * kOneSecond);
  EXPECT_TRUE(SentTimes().empty());
  EXPECT_EQ(1u, list.GetHeldCount(kB));
  Ask(b, 65 * kOneSecond);
  EXPECT_EQ(std::vector<int64_t>{host.clock.ServerTime(nSecond)}, SentTimes());
}

// A time answer in a datagram counts for a decoder connected on a port only when that port is
// no TCP connection: a decoder on TCP answers its time there, while anyone on the network can
// send a datagram from its address. It is asked on its connection instead, without the warning
// for a decoder that missed the broadcast.
struct SDatagramAnswer {
  const char* pszName;
  int32_t nPort;
  bool bTcpIp;
  bool bTaken;
};
class DatagramTimeAnswerTest : public DecoderListScaleTest, public ::testing::WithParamInterface<SDatagramAnswer> {};

TEST_P(DatagramTimeAnswerTest, CountsOnlyForADecoderThatIsNotOnTcp) {
  constexpr uint32_t kAddress = 0xC0A80105;
  const SDecoderClock a{2, kA, 7 * kHour}, b{GetParam().nPort, kB, -3 * kHour};
  host.peers[b.nPort] = kAddress;
  if (GetParam().bTcpIp) host.tcpPorts.insert(b.nPort);
  Join(a, 0);
  Join(b, 1'000);
  host.Clear();
  // The broadcast's answer in b's name, from b's address, with b's clock 10 s behind.
  const int64_t nPulse = host.clock.ServerTime(kMinute);
  Feed(SyncPulse(nPulse));
  list.OnDatagramRecord(*Time(-1, kB, nPulse, b.Read(kMinute) - 10 * kOneSecond), kAddress);
  EXPECT_EQ(GetParam().bTaken ? 1u : 0u, host.CountLabel("clockoutofsync"));

  list.CheckUdpSync();
  size_t nAsked = 0;
  for (CMessage* p : host.Commands(MSG_DEC_TIME)) nAsked += Target(*p) == std::make_pair(b.nPort, kB);
  EXPECT_EQ(GetParam().bTaken ? 0u : 1u, nAsked);
  EXPECT_FALSE(host.Logged("clocksync", "UDP Sync failed for 02-4B-51-00-0B-02"));
  if (!GetParam().bTaken) {
    Ask(b, kMinute + kOneSecond / 2);
    EXPECT_EQ(host.clock.ServerTime(kMinute + kOneSecond), PassingTime(b, kMinute + kOneSecond));
  }
}

INSTANTIATE_TEST_SUITE_P(DecoderListTime, DatagramTimeAnswerTest,
                         ::testing::Values(SDatagramAnswer{"SerialPort", 3, false, true},
                                           SDatagramAnswer{"TcpIpPort", 3, true, false},
                                           SDatagramAnswer{"ListenConnection", -5, false, false}),
                         [](const ::testing::TestParamInfo<SDatagramAnswer>& info) {
                           return std::string(info.param.pszName);
                         });

// A time base that answers in UTC has its first answer reset the synchronisation without
// giving it an offset: its passings wait for the next answer, and each is timed by the offset.
TEST_F(DecoderListScaleTest, AUtcTimeBaseDeliversNoPassingBeforeItsOffset) {
  list.SetRunFlag(1);
  const SDecoderClock a{2, kA, 7 * kHour};
  Connect(a.nPort, a.nId);
  Feed(PassingsInfo(a.nPort, a.nId, 0xFFFFFFFF, 0xFFFFFFFF));
  const auto utcAnswer = [&](int64_t nCounter) {
    const int64_t nRequest = host.clock.ServerTime(nCounter);
    Feed(TimeRequestSent(a.nPort, a.nId, nRequest));
    // Its UTC time is the server time in UTC.
    Feed(Time(a.nPort, a.nId, nRequest, a.Read(nCounter), nRequest + host.clock.nClockShift));
  };
  Feed(Passing(a.nPort, a.nId, 1, 4711, a.Read(kOneSecond)));
  utcAnswer(2 * kOneSecond);
  ASSERT_TRUE(list.FindDecoder(kA)->IsUtc());
  Feed(Passing(a.nPort, a.nId, 2, 4712, a.Read(3 * kOneSecond)));
  EXPECT_TRUE(host.Sent(MSG_DEC_PASSINGS).empty());
  EXPECT_EQ(2u, list.GetHeldCount(kA));
  utcAnswer(4 * kOneSecond);
  EXPECT_EQ((std::vector<int64_t>{host.clock.ServerTime(kOneSecond), host.clock.ServerTime(3 * kOneSecond)}),
            SentTimes());

  // Its clock stays on UTC while the program clock follows it: a passing that its offset puts
  // off its arrival tells no jump and waits for nothing.
  host.Clear();
  host.clock.nNow = host.clock.ServerTime(5 * kOneSecond) + 10 * kOneSecond;
  Feed(Passing(a.nPort, a.nId, 3, 4713, a.Read(5 * kOneSecond)));
  EXPECT_EQ(1u, SentTimes().size());
  EXPECT_TRUE(host.Commands(MSG_DEC_TIME).empty());
}

// A time answer whose protocol object did not send its request (the UDP broadcast's, answered on
// a decoder's TCP connection or in a datagram that came late) has its round trip measured from
// when the request went out to when the answer came in, on the monotonic clock: one back after
// 200 ms is a slow answer (its decoder is asked again, and its passings wait for a quicker one),
// whatever the program clock did meanwhile, and a quick one gives the offset at once.
TEST_F(DecoderListScaleTest, ARoundTripIsMeasuredFromWhenTheRequestWentOutWhoeverSentIt) {
  const SDecoderClock a{2, kA, 7 * kHour}, b{3, kB, -3 * kHour};
  Join(a, 0);
  Connect(b.nPort, b.nId);
  Feed(PassingsInfo(b.nPort, b.nId, 0xFFFFFFFF, 0xFFFFFFFF));
  host.Clear();
  const auto broadcast = [&](int64_t nCounter, int64_t nBack, int64_t nReadAfter) {
    SDecSyncPulse pulse;
    pulse.nSyncTime = host.clock.ServerTime(nCounter);
    pulse.nSentAt = nCounter;
    Feed(MakeDecMessage(pulse));
    host.clock.nOffset += 2 * kOneSecond;  // no part of the round trip
    SDecTimeRecord r;
    r.nPort = b.nPort;
    r.nDecoderId = b.nId;
    r.nRequestId = pulse.nSyncTime;
    r.nRtcTime = b.Read(nCounter + nReadAfter);
    r.nLag = kNoTime;
    r.nReceivedAt = nCounter + nBack;
    Feed(MakeDecMessage(r));
    host.clock.nOffset -= 2 * kOneSecond;
  };
  broadcast(kMinute, 200'000, 190'000);
  EXPECT_FALSE(list.FindDecoder(kB)->HasClockOffset());
  EXPECT_TRUE(host.Logged("clocksync", "Time answer of 02-4B-51-00-0B-02 came back after 0.200 sec: its clock offset "
                                       "waits for a quicker answer"));
  EXPECT_EQ(1u, host.Commands(MSG_DEC_TIME).size());
  broadcast(kMinute + kOneSecond, 2'000, 1'000);
  ASSERT_TRUE(list.FindDecoder(kB)->HasClockOffset());
  const int64_t nAt = kMinute + 2 * kOneSecond;
  EXPECT_NEAR(static_cast<double>(host.clock.ServerTime(nAt)), static_cast<double>(PassingTime(b, nAt)), 1'000.0);
}

// An answer measures the decoder's clock against the computer's counter, which moves of the
// program clock leave alone: one to a request made before the kernel set the program clock 5 s
// on (it took a peer's time) gives the decoder its offset all the same, on the time base's
// scale, and the next tick puts the program clock back on that scale, in one step (the move is
// beyond the jump tolerance).
TEST_F(DecoderListScaleTest, AnAnswerMeasuresTheClockWhateverTheProgramClockDidMeanwhile) {
  const SDecoderClock a{2, kA, 7 * kHour}, b{3, kB, -3 * kHour};
  Join(a, 0);
  Connect(b.nPort, b.nId);
  Feed(PassingsInfo(b.nPort, b.nId, 0xFFFFFFFF, 0xFFFFFFFF));
  const int64_t nScale = host.clock.ServerTime(0);
  Feed(TimeRequestSent(b.nPort, b.nId, host.clock.ServerTime(kMinute)));
  host.clock.nOffset += 5 * kOneSecond;
  Feed(Time(b.nPort, b.nId, host.clock.ServerTime(kMinute) - 5 * kOneSecond, b.Read(kMinute)));
  ASSERT_TRUE(list.FindDecoder(kB)->HasClockOffset());
  const int64_t nAt = kMinute + kOneSecond;
  EXPECT_EQ(nScale + nAt, PassingTime(b, nAt));
  EXPECT_EQ(nScale + nAt, PassingTime(a, nAt));
  host.clock.nCounter = nAt;
  list.OnTimer();
  EXPECT_EQ(0, ClockMoved());
  EXPECT_TRUE(host.Logged("clocksync", "Computer clock set -5.000 sec onto the timebase's scale"));
}

// --- P98 decoders ----------------------------------------------------------------------------

// A P98 decoder on port 2 as the list meets it: its lines go through a P98 object whose records
// reach the list, and the list's commands for the port are encoded by that object. The decoder's
// clock reads the server time plus its own base.
class DecoderListP98Test : public CListTest {
 protected:
  static constexpr int32_t kP98Port = 2;

  // The protocol object stamps its requests with the server time and the monotonic counter: the
  // program clock is where the server time is on that counter, as the product record's is.
  DecoderListP98Test() { host.clock.nOffset = GetNow() - platform::MonotonicMicros() + host.clock.nClockShift; }

  void Line(const std::string& strText) {
    const std::string strLine = protocol.FrameLine(strText);
    protocol.Feed(reinterpret_cast<const uint8_t*>(strLine.data()), strLine.size());
    Deliver();
  }
  void Deliver() {
    std::vector<std::unique_ptr<CMessage>> posted = std::move(owner.posted);
    owner.posted.clear();
    for (auto& p : posted) {
      p->Rewind();
      list.Dispatch(*p);
    }
  }
  // Encodes the list's commands for the port, as its port thread would; whether a time request
  // was among them.
  bool Send() {
    bool bTime = false;
    std::vector<std::unique_ptr<CMessage>> commands = std::move(host.commands);
    host.commands.clear();
    for (auto& c : commands) {
      if (Target(*c).first != kP98Port) continue;
      c->Rewind();
      std::vector<uint8_t> bytes;
      int64_t nTime = 0;
      if (protocol.Encode(*c, bytes, nTime) && c->m_nId == MSG_DEC_TIME) bTime = true;
      Deliver();
    }
    return bTime;
  }
  static std::string Seconds(int64_t nMicros) {
    char sz[40];
    std::snprintf(sz, sizeof sz, "%lld.%06lld", static_cast<long long>(nMicros / 1'000'000),
                  static_cast<long long>(nMicros % 1'000'000));
    return sz;
  }
  // Connects the decoder, which answers its requests; the sync pulse of its connection was
  // given 2 s before the direct request that follows the pulse's check.
  void Start() {
    Line("$;1;1;33;'P98 Decoder';'2.1';;;;;10;2561;200;");
    ASSERT_NE(nullptr, list.FindDecoder(kA));
    Send();
    Sync();
  }
  // A sync: the UDP pulse (which a P98 decoder does not answer), the direct request 2 s later,
  // and the decoder's reply.
  void Sync() {
    Feed(SyncPulse(GetNow() - 2 * kOneSecond));
    list.CheckUdpSync();
    ASSERT_TRUE(Send());
    Line("$;1;7;10;" + Seconds(GetNow() + nBase) + ";");
  }
  // The decoder's passing at server time nTime; the time the list gives it.
  int64_t PassingAt(int64_t nTime) {
    host.sent.clear();
    Line("@;1;8;4711;" + Seconds(nTime + nBase) + ";9;80;2;");
    const auto passings = PassingsOf(host.Sent(MSG_DEC_PASSINGS));
    if (passings.size() != 1) return kNoTime;
    return passings[0]->GetRtcTime() + passings[0]->GetOffsetTime();
  }

  int64_t nBase = 0;
  dectest::CCollectingOwner owner;
  CP98Protocol protocol{kP98Port, &owner};
};

// The reply to the direct request is matched to that request's moment, not to the pulse's 2 s
// before; as time base the decoder then leaves the program clock where it is.
TEST_F(DecoderListP98Test, ReplyIsMatchedToItsOwnRequest) {
  nBase = -1'700'000'000'000'000 + 5 * kHour;
  Start();
  ASSERT_TRUE(list.FindDecoder(kA)->HasClockOffset());
  ASSERT_EQ(list.FindDecoder(kA), list.GetTimeBase());
  // Within the few milliseconds the test itself takes between the request and the reply.
  constexpr double kWithin = 20'000;
  const int64_t nAt = GetNow() + 3 * kOneSecond;
  EXPECT_NEAR(static_cast<double>(nAt), static_cast<double>(PassingAt(nAt)), kWithin);

  const int64_t nClock = host.clock.nOffset;
  Sync();
  Sync();
  EXPECT_NEAR(static_cast<double>(nClock), static_cast<double>(host.clock.nOffset), kWithin);
  EXPECT_EQ(0u, host.CountLabel("clockoutofsync"));
  const int64_t nLater = GetNow() + 4 * kOneSecond;
  EXPECT_NEAR(static_cast<double>(nLater), static_cast<double>(PassingAt(nLater)), kWithin);
}

// A P98 decoder whose clock counts the time of day, synchronised before midnight, dates the
// passings after midnight on the next day.
TEST_F(DecoderListP98Test, TimeOfDayDecoderAcrossMidnight) {
  constexpr int64_t kDay = 86'400 * kOneSecond;
  const int64_t nNow = GetNow();
  nBase = kDay - 30 * kOneSecond - nNow;  // the decoder's clock reads 23:59:30 now
  Start();
  ASSERT_TRUE(list.FindDecoder(kA)->HasClockOffset());
  // Its text for a passing 40 s later is 00:00:10.
  host.sent.clear();
  Line("@;1;8;4711;10.000000;9;80;2;");
  const auto passings = PassingsOf(host.Sent(MSG_DEC_PASSINGS));
  ASSERT_EQ(1u, passings.size());
  EXPECT_NEAR(static_cast<double>(nNow + 40 * kOneSecond),
              static_cast<double>(passings[0]->GetRtcTime() + passings[0]->GetOffsetTime()), 100'000.0);
}

}  // namespace
