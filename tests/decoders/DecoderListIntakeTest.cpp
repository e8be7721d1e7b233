// The road of a passing through the decoder list: held or dropped until its decoder is ready,
// filled in and sent, resent passings parked, and restored by clients exactly once.
#include <gtest/gtest.h>

#include <set>

#include "DecoderStateSupport.h"

namespace {

using namespace statetest;

constexpr uint32_t kA = 0x00000A01;
constexpr uint32_t kB = 0x00000B02;
constexpr uint16_t kResent = CDecPassing::kFlagResent;
constexpr int64_t kRequest = 1'000'000'000'000;
constexpr int64_t kRtc = 36'000'000'000;

class DecoderListIntakeTest : public CListTest {
 protected:
  std::vector<uint32_t> Transponders() {
    std::vector<uint32_t> out;
    for (const auto& p : PassingsOf(host.Sent(MSG_DEC_PASSINGS))) out.push_back(static_cast<uint32_t>(p->GetTransponder()));
    return out;
  }
  std::vector<int32_t> PassingIds() {
    std::vector<int32_t> out;
    for (const auto& p : PassingsOf(host.Sent(MSG_DEC_PASSINGS))) out.push_back(p->GetDecoderPassingId());
    return out;
  }
};

// A P98 decoder cannot resend: its passings wait for the passings-info answer and the time
// answer, then go out in arrival order with the clock offset that answer gave.
TEST_F(DecoderListIntakeTest, PassingsThatCannotBeResentAreHeldUntilTheDecoderIsReady) {
  Connect(6, kA);
  host.Clear();
  for (uint32_t t = 1; t <= 3; ++t) Feed(Passing(6, kA, 0, t, kRtc + t));
  EXPECT_EQ(3u, list.GetHeldCount(kA));
  Feed(PassingsInfo(6, kA, 0xFFFFFFFF, 0xFFFFFFFF));  // what P98 answers
  EXPECT_TRUE(host.Sent(MSG_DEC_PASSINGS).empty());
  constexpr int64_t kPulse = 2'000'000'000'000;
  Feed(SyncPulse(kPulse));
  Feed(Time(6, kA, kSyncMarkerRequestId, kRtc));
  EXPECT_EQ(0u, list.GetHeldCount(kA));
  Feed(Passing(6, kA, 0, 4, kRtc + 4));
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 4}), Transponders());
  for (const auto& p : PassingsOf(host.Sent(MSG_DEC_PASSINGS))) {
    EXPECT_EQ(0, p->GetId());
    EXPECT_EQ(static_cast<int32_t>(kA), p->GetDecoderId());
    EXPECT_EQ(kPulse - kRtc, p->GetOffsetTime());
    EXPECT_EQ(257, p->GetTimelineId());
    EXPECT_EQ(2, p->GetPassingBits());
  }
  EXPECT_EQ(0u, host.CountLabel("passingignored"));
}

// A P3 decoder drops what arrives before it is ready; the recovery of its passings info
// fetches it again.
TEST_F(DecoderListIntakeTest, PassingsThatCanBeResentAreDroppedUntilTheDecoderIsReady) {
  Connect(2, kA);
  Feed(Passing(2, kA, 5, 100, kRtc));
  EXPECT_TRUE(host.Logged("passingignored", "passing received while waiting for last passing. Passing id 5 on decoder "
                                            "02-4B-51-00-0A-01"));
  Feed(PassingsInfo(2, kA, 0xFFFFFFFF, 0xFFFFFFFF));
  Feed(Passing(2, kA, 6, 100, kRtc));
  EXPECT_TRUE(host.Logged("passingignored",
                          "passing received while waiting for sync. Passing id 6 on decoder 02-4B-51-00-0A-01"));
  EXPECT_TRUE(host.Sent(MSG_DEC_PASSINGS).empty());
  EXPECT_EQ(0u, list.GetHeldCount(kA));
}

TEST_F(DecoderListIntakeTest, HoldIsCappedAndTheExcessLogged) {
  Connect(6, kA);
  for (uint32_t t = 1; t <= CDecoderList::kMaxHeldPassings + 5; ++t) Feed(Passing(6, kA, 0, t, kRtc));
  EXPECT_EQ(CDecoderList::kMaxHeldPassings, list.GetHeldCount(kA));
  EXPECT_EQ(1u, host.CountLabel("passingignored"));
  host.Clear();
  MakeReady(6, kA);
  const std::vector<uint32_t> sent = Transponders();
  ASSERT_EQ(CDecoderList::kMaxHeldPassings, sent.size());
  EXPECT_EQ(1u, sent.front());
  EXPECT_EQ(CDecoderList::kMaxHeldPassings, sent.back());
  EXPECT_TRUE(host.Logged("passingignored", "5 passings of decoder 02-4B-51-00-0A-01 were dropped while it was not ready"));
}

// A passing of a decoder not yet known asks its port for the version, and waits for it.
TEST_F(DecoderListIntakeTest, HeldPassingOfAnUnknownDecoderAsksForItsVersion) {
  Feed(Passing(6, kA, 0, 77, kRtc));
  Feed(Passing(6, kA, 0, 78, kRtc));
  ASSERT_EQ(1u, host.Commands(MSG_DEC_VERSION).size());
  EXPECT_EQ(std::make_pair(6, kA), Target(*host.commands[0]));
  Connect(6, kA);
  MakeReady(6, kA);
  EXPECT_EQ((std::vector<uint32_t>{77, 78}), Transponders());
}

// P3 record 6 goes through the same intake, as a loop-1 passing without UTC time.
TEST_F(DecoderListIntakeTest, ShortPassingIsDelivered) {
  Connect(2, kA);
  MakeReady(2, kA, kRequest, kRtc);
  SDecPassRecordShort r;
  r.nPort = 2;
  r.nDecoderId = kA;
  r.nPassingId = 9;
  r.nTransponder = 1234;
  r.nRtcTime = kRtc + 500;
  r.nHits = 7;
  Feed(MakeDecMessage(r));
  const auto passings = PassingsOf(host.Sent(MSG_DEC_PASSINGS));
  ASSERT_EQ(1u, passings.size());
  EXPECT_EQ(1234, passings[0]->GetTransponder());
  EXPECT_EQ(9, passings[0]->GetDecoderPassingId());
  EXPECT_EQ(kRtc + 500, passings[0]->GetRtcTime());
  EXPECT_EQ(0, passings[0]->GetUtcTime());
  EXPECT_EQ(7, passings[0]->GetHits());
  EXPECT_EQ(2, passings[0]->GetPassingBits());
  EXPECT_EQ(kRequest - kRtc, passings[0]->GetOffsetTime());
}

TEST_F(DecoderListIntakeTest, FourthInputSetsTheLastPassingTimesAndLoop3TakesTheFirstTimeline) {
  Connect(2, kA);
  Feed(Timeline(2, kA, "Split", 300));  // the first timeline is 300 from now on
  Feed(Timeline(2, kA, "Finish", 257));
  MakeReady(2, kA);
  host.Clear();
  Feed(Passing(2, kA, 1, 9993, kRtc + 10));
  EXPECT_TRUE(host.Sent(MSG_DEC_PASSINGS).empty());
  EXPECT_EQ(kRtc + 10, list.FindDecoder(kA)->GetLastPassingRtc());
  EXPECT_EQ(1u, host.Sent(MSG_DEC_DECODER_STATE).size());
  Feed(Passing(2, kA, 2, 55, kRtc, 0, 3));
  Feed(Passing(2, kA, 3, 56, kRtc, 0, 1));
  const auto passings = PassingsOf(host.Sent(MSG_DEC_PASSINGS));
  ASSERT_EQ(2u, passings.size());
  EXPECT_EQ(300, passings[0]->GetTimelineId());
  EXPECT_EQ(257, passings[1]->GetTimelineId());
}

// Across a reconnection, what the decoder resends is parked once, never what went out live,
// and restored exactly once: every id reaches the clients once.
TEST_F(DecoderListIntakeTest, AcrossAReconnectWithResendEveryIdIsDeliveredOnce) {
  Connect(2, kA);
  Feed(PassingsInfo(2, kA, host.nSession, 1, 1, 0));
  Feed(TimeRequestSent(2, kA, kRequest));
  Feed(Time(2, kA, kRequest, kRtc));
  for (uint32_t n = 1; n <= 10; ++n) Feed(Passing(2, kA, n, 100 + n, kRtc + n));

  Ticks(20);  // silent: lost
  ASSERT_FALSE(list.FindDecoder(kA)->IsConnected());
  Feed(Status(2, kA));  // back
  Feed(Passing(2, kA, 11, 111, kRtc));  // before its passings info: dropped
  Feed(PassingsInfo(2, kA, host.nSession, 1, 1, 12));
  Feed(Passing(2, kA, 13, 113, kRtc));  // before its time: dropped
  host.commands.clear();
  Feed(TimeRequestSent(2, kA, kRequest + 1));
  Feed(Time(2, kA, kRequest + 1, kRtc));
  Feed(Passing(2, kA, 14, 114, kRtc));  // live again: 11 to 13 are missing
  std::vector<std::pair<uint32_t, uint32_t>> asked;
  for (CMessage* m : host.Commands(MSG_DEC_RESEND)) {
    SDecResendCommand c;
    ASSERT_TRUE(ReadsWhole(*m, c));
    asked.emplace_back(c.nFirstId, c.nLastId);
  }
  EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{11, 12}, {11, 13}}), asked);

  // The decoder answers both requests, and sends 14 again for good measure.
  for (uint32_t n : {11, 12, 11, 12, 13, 14}) Feed(Passing(2, kA, n, 100 + n, kRtc + n, kResent));
  EXPECT_EQ(3u, list.GetParkedCount());
  Feed(ResendDone(2, kA, 11, 13));
  ASSERT_EQ(1u, host.Sent(MSG_DEC_PASSING_BATCH).size());
  EXPECT_EQ(3u, BatchOf(*host.Sent(MSG_DEC_PASSING_BATCH)[0]).size());
  EXPECT_TRUE(host.Logged("passingsrecovered", "recovered passings 11 - 13"));
  EXPECT_FALSE(host.Sent(MSG_DEC_PASSING_PROGRESS).empty());

  list.RestorePassings(*Request(MSG_DEC_RESTORE_PASSINGS, {5, kA, 11, kA, 12, kA, 13, kA, 11, kA, 14}));
  // A late copy of a restored passing is not parked again.
  Feed(Passing(2, kA, 12, 112, kRtc + 12, kResent));
  EXPECT_EQ(0u, list.GetParkedCount());

  std::multiset<int32_t> ids;
  for (int32_t n : PassingIds()) ids.insert(n);
  for (int32_t n = 1; n <= 14; ++n) EXPECT_EQ(1u, ids.count(n)) << n;
  EXPECT_EQ(14u, ids.size());
}

class DecoderListRestoreTest : public DecoderListIntakeTest {
 protected:
  void SetUp() override {
    for (uint32_t d : {kA, kB}) {
      Connect(static_cast<int32_t>(d & 0xF), d);
      MakeReady(static_cast<int32_t>(d & 0xF), d);
    }
    Feed(Passing(1, kA, 11, 100, kRtc, kResent));
    Feed(Passing(1, kA, 12, 9996, kRtc, kResent));  // an input: kind 0
    Feed(Passing(2, kB, 11, 200, kRtc, kResent));
    ASSERT_EQ(3u, list.GetParkedCount());
    host.Clear();
  }
};

TEST_F(DecoderListRestoreTest, PairsByDecoderOrByKind) {
  struct SCase {
    const char* pszName;
    std::vector<uint32_t> values;  // the payload after the count
    std::vector<uint32_t> restored;  // transponders
  };
  const SCase cases[] = {
      {"decoder and id", {kA, 11}, {100}},
      {"a repeated pair takes the passing once", {kA, 11, kA, 11}, {100}},
      {"kind 0 and id", {0, 12}, {0}},
      {"kind of another passing of that id", {1, 12}, {}},
      {"kind matching two passings", {1, 11}, {}},
      {"pairs naming nothing parked", {kA, 99, 0xDEAD, 11}, {}},
      {"both decoders", {kB, 11, kA, 12}, {200, 0}},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    SetUp();
    const size_t nBefore = list.GetParkedCount();
    auto pRequest = std::make_unique<CMessage>(MSG_DEC_RESTORE_PASSINGS, 0, 0, 0);
    pRequest->WriteUInt(static_cast<uint32_t>(c.values.size() / 2));
    for (uint32_t v : c.values) pRequest->WriteUInt(v);
    list.RestorePassings(*pRequest);
    EXPECT_EQ(c.restored, Transponders());
    ASSERT_EQ(1u, host.Sent(MSG_DEC_PASSING_BATCH).size());
    EXPECT_EQ(nBefore - c.restored.size(), BatchOf(*host.Sent(MSG_DEC_PASSING_BATCH)[0]).size());
    EXPECT_TRUE(host.Logged("manualpassingrestore", "Manually restored passings: " + std::to_string(c.values.size() / 2)));
    // SetUp parks again what was taken; what is left stays parked once.
    list.RestorePassings(*Request(MSG_DEC_RESTORE_PASSINGS, {3, kA, 11, kA, 12, kB, 11}));
    EXPECT_EQ(0u, list.GetParkedCount());
    for (uint32_t d : {kA, kB}) list.FindDecoder(d)->GetDeliveredIds().Clear();
  }
}

TEST_F(DecoderListRestoreTest, ACountBeyondItsPairsIsDropped) {
  list.RestorePassings(*Request(MSG_DEC_RESTORE_PASSINGS, {2, kA, 11}));
  EXPECT_TRUE(host.Sent(MSG_DEC_PASSINGS).empty());
  EXPECT_EQ(3u, list.GetParkedCount());
  EXPECT_EQ(1u, host.CountLabel("decodermessagedropped"));
}

// 82 on request: every parked passing, decoder by decoder, ids ascending.
TEST_F(DecoderListRestoreTest, ParkedPassingsAreListedByDecoderAndId) {
  CZBBuffer buffer;
  list.WriteParkedPassings(buffer);
  CMessage m(MSG_DEC_PASSING_BATCH, 0, 0, 0);
  m.WriteBytes(buffer.GetData(), buffer.GetLength());
  const auto batch = BatchOf(m);
  ASSERT_EQ(3u, batch.size());
  EXPECT_EQ(std::make_pair(static_cast<int32_t>(kA), 11), std::make_pair(batch[0]->GetDecoderId(), batch[0]->GetDecoderPassingId()));
  EXPECT_EQ(std::make_pair(static_cast<int32_t>(kA), 12), std::make_pair(batch[1]->GetDecoderId(), batch[1]->GetDecoderPassingId()));
  EXPECT_EQ(std::make_pair(static_cast<int32_t>(kB), 11), std::make_pair(batch[2]->GetDecoderId(), batch[2]->GetDecoderPassingId()));
}

}  // namespace
