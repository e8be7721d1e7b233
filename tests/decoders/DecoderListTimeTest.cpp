// The time base: which decoder it is, the time answers the decoders give, sync resets and
// the program clock that follows the time-base decoder.
#include <gtest/gtest.h>

#include "DecoderStateSupport.h"
#include "decoders/p3/P3Protocol.h"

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

// The P98 answer names no request: it answers the network sync pulse.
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
  EXPECT_FALSE(p->HasClockOffset());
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

// The time base's answers steer the program clock: each moves its offset by the drift since
// the first answer, less half the network lag.
TEST_F(DecoderListTimeTest, ProgramClockFollowsTheTimeBaseByDeltaLessHalfTheLag) {
  Connect(2, kA);
  Feed(PassingsInfo(2, kA, 0xFFFFFFFF, 0xFFFFFFFF));
  const int64_t nStart = host.clock.nOffset;
  Feed(TimeRequestSent(2, kA, kT));
  Feed(Time(2, kA, kT, kRtc, 0, 1000));
  ASSERT_EQ(1u, host.clock.sets.size());
  EXPECT_EQ(nStart - 500, host.clock.sets[0].first);
  EXPECT_EQ(host.clock.nShift, host.clock.sets[0].second);

  // A minute later the decoder has run 3 ms ahead of the computer.
  Feed(TimeRequestSent(2, kA, kT + 60'000'000));
  Feed(Time(2, kA, kT + 60'000'000, kRtc + 60'003'000, 0, 1000));
  ASSERT_EQ(2u, host.clock.sets.size());
  EXPECT_EQ(nStart - 500 + 3000 - 500, host.clock.sets[1].first);
  EXPECT_EQ(0u, host.CountLabel("clockoutofsync"));
  EXPECT_EQ(2u, host.CountLabel("clocksync"));

  // A step over a second is made, and logged.
  Feed(TimeRequestSent(2, kA, kT + 120'000'000));
  Feed(Time(2, kA, kT + 120'000'000, kRtc + 122'003'000));
  EXPECT_EQ(1u, host.CountLabel("clockoutofsync"));
  EXPECT_EQ(nStart - 500 + 2500 + 2'003'000, host.clock.sets[2].first);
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
    protocol.FeedWithLag(frame.data(), frame.size(), 20'000);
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
  answer(kT + 60'000'000, nUtc + 60'000'000 + 4000);
  ASSERT_EQ(1u, host.clock.sets.size());
  EXPECT_EQ(nStart + 4000 - 10'000, host.clock.sets[0].first);
  EXPECT_TRUE(list.IsUtcMode());
  EXPECT_TRUE(list.FindDecoder(kA)->IsUtc());
  // Then an answer without UTC is no sync record of this decoder.
  host.Clear();
  Feed(TimeRequestSent(2, kA, kT + 120'000'000));
  Feed(Time(2, kA, kT + 120'000'000, kRtc));
  EXPECT_TRUE(host.Logged("syncreset", "Sync reset because of Invalid sync record received"));
}

TEST_F(DecoderListTimeTest, SyncGroupSharesTheTimeBaseValues) {
  Connect(2, kA);
  Connect(3, kB);
  Feed(TimeRequestSent(2, kA, kT));
  Feed(Time(2, kA, kT, kRtc, 0, 0, 7));
  EXPECT_EQ(7, list.FindDecoder(kA)->GetSyncNumber());
  EXPECT_FALSE(list.FindDecoder(kB)->HasClockOffset());
  Feed(TimeRequestSent(3, kB, kT + 1));
  Feed(Time(3, kB, kT + 1, kRtc, 0, 0, 7));
  Feed(TimeRequestSent(2, kA, kT + 2));
  Feed(Time(2, kA, kT + 2, kRtc + 2, 0, 0, 7));
  EXPECT_EQ(kT + 2, list.FindDecoder(kB)->GetLastHandledRequestId());
  EXPECT_EQ(list.FindDecoder(kA)->GetClockOffset(), list.FindDecoder(kB)->GetClockOffset());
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

}  // namespace
