// The road of a passing through the decoder list: held until its decoder is ready, filled in
// and sent, what the decoder lacks asked for once by the passing file's account, resent
// passings that nobody asked for parked and restored by clients exactly once.
#include <gtest/gtest.h>

#include <set>

#include "DecoderStateSupport.h"
#include "model/StoredPassings.h"

namespace {

using namespace statetest;

constexpr uint32_t kA = 0x00000A01;
constexpr uint32_t kB = 0x00000B02;
constexpr uint32_t kC = 0x00000C03;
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
  // Ids from first to last.
  static std::vector<int32_t> Ids(int32_t nFirst, int32_t nLast) {
    std::vector<int32_t> out;
    for (int32_t n = nFirst; n <= nLast; ++n) out.push_back(n);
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

// Whatever a decoder sends before it is ready waits and goes out in arrival order once it is:
// a decoder of another session (whose memory is never fetched), one lost by its silence and
// heard again (ready with its passings info: its clock's measure stays, and what its memory
// holds that did not come yet is asked for at once), one whose clock offset is taken anew (its
// clock moved). Nothing is dropped and nothing is asked for again that waited.
TEST_F(DecoderListIntakeTest, PassingsWaitUntilTheDecoderIsReady) {
  struct SCase {
    const char* pszName;
    bool bReadyFirst;  // passings 1 and 2 go out before the decoder falls back
    std::function<void(CDecoderList&, CFakeHost&)> fnFallBack;
    uint32_t nSession;  // of the passings info the decoder then gives: 0 ours
    size_t nHeldBeforeTime;
    std::vector<std::pair<uint32_t, uint32_t>> asked;
  };
  const SCase cases[] = {
      {"a decoder of another session", false, [](CDecoderList&, CFakeHost&) {}, 77, 5, {}},
      {"lost after the silence limit, then heard again", true,
       [](CDecoderList& l, CFakeHost& h) {
         h.settings["Devices/SilenceLimit"] = "3";
         l.LoadSettings();
         for (int i = 0; i < 3; ++i) l.OnTimer();
         EXPECT_FALSE(l.FindDecoder(kA)->IsConnected());
       },
       0, 0, {{5, 5}}},
      {"its clock measured anew", true, [](CDecoderList& l, CFakeHost&) { l.FindDecoder(kA)->RestartClockOffset(0); },
       0, 3, {}},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    host.Clear();
    host.settings.clear();
    CDecoderList l(host);
    const auto feed = [&](std::unique_ptr<CMessage> p) { EXPECT_TRUE(l.Dispatch(*p)); };
    feed(Version(2, kA));
    if (c.bReadyFirst) {
      feed(PassingsInfo(2, kA, host.nSession, 1, 1, 0));
      feed(TimeRequestSent(2, kA, kRequest));
      feed(Time(2, kA, kRequest, kRtc));
    }
    for (uint32_t n = 1; n <= 2; ++n) feed(Passing(2, kA, n, 100 + n, kRtc + n));
    c.fnFallBack(l, host);
    for (uint32_t n = 3; n <= 4; ++n) feed(Passing(2, kA, n, 100 + n, kRtc + n));
    feed(PassingsInfo(2, kA, c.nSession ? c.nSession : host.nSession, 1, 1, 5));
    feed(Passing(2, kA, 5, 105, kRtc + 5));
    EXPECT_EQ(c.nHeldBeforeTime, l.GetHeldCount(kA));
    feed(TimeRequestSent(2, kA, kRequest + 1));
    feed(Time(2, kA, kRequest + 1, kRtc));
    EXPECT_EQ(0u, l.GetHeldCount(kA));
    feed(Passing(2, kA, 6, 106, kRtc + 6));
    EXPECT_EQ((std::vector<int32_t>{1, 2, 3, 4, 5, 6}), PassingIds());
    EXPECT_EQ(c.asked, Asked(host));
    EXPECT_EQ(0u, host.CountLabel("passingignored"));
  }
}

// The hold is bounded per decoder and over all decoders. What it refuses is refused at the
// connection that sent it, said once, and fetched from the decoder's memory once it is ready,
// also for a decoder of another session, whose memory is otherwise never fetched.
TEST_F(DecoderListIntakeTest, WhatTheHoldRefusesIsFetchedOnceTheDecoderIsReady) {
  constexpr uint32_t kMax = CDecoderList::kMaxHeldPassings;
  struct SCase {
    const char* pszName;
    size_t nOthers;  // decoders whose passings fill the hold first
    uint32_t nSent;
    size_t nHeld;
    std::vector<std::pair<uint32_t, uint32_t>> asked;
  };
  const SCase cases[] = {
      {"beyond the decoder's bound", 0, kMax + 5, kMax, {{kMax + 1, kMax + 5}}},
      {"beyond the bound of all decoders", CDecoderList::kMaxHeldAll / kMax, 3, 0, {{1, 3}}},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    host.Clear();
    CDecoderList l(host);
    const auto feed = [&](std::unique_ptr<CMessage> p) { EXPECT_TRUE(l.Dispatch(*p)); };
    for (size_t i = 0; i < c.nOthers; ++i) {
      const int32_t nPort = 10 + static_cast<int32_t>(i);
      feed(Version(nPort, 0x5000 + static_cast<uint32_t>(i)));
      for (uint32_t n = 1; n <= kMax; ++n) feed(Passing(nPort, 0x5000 + static_cast<uint32_t>(i), n, n, kRtc));
    }
    feed(Version(6, kA));
    for (uint32_t n = 1; n <= c.nSent; ++n) feed(Passing(6, kA, n, n, kRtc + n));
    EXPECT_EQ(c.nHeld, l.GetHeldCount(kA));
    EXPECT_LE(l.GetHeldCount(), CDecoderList::kMaxHeldAll);
    EXPECT_EQ(1u, host.CountLabel("passingignored"));
    host.Clear();
    feed(PassingsInfo(6, kA, 0xFFFFFFFF, 1, 1, c.nSent));  // another session
    feed(TimeRequestSent(6, kA, kRequest));
    feed(Time(6, kA, kRequest, kRtc));
    EXPECT_EQ(Ids(1, static_cast<int32_t>(c.nHeld)), PassingIds());
    EXPECT_EQ(c.asked, Asked(host));
    const std::string strRefused = std::to_string(c.nSent - c.nHeld) +
                                   " passings of decoder 02-4B-51-00-0A-01 were refused while it was not ready; they "
                                   "are fetched from its memory";
    EXPECT_TRUE(host.Logged("passingignored", strRefused));
  }
}

// A decoder that leaves before it is ready is let go after the silence limit: what it sent is
// logged with its range. When it is back it is asked for everything from the first passing the
// server saw of it, whatever its session: what it sent before it left and what it made while
// away, which its next live passing shows, or without one its passings info; nothing it held
// before the server saw it. One that never answered its version request is let go as well.
TEST_F(DecoderListIntakeTest, ADecoderThatLeavesBeforeItIsReadyIsLetGoAndAskedForAllItMadeWhenBack) {
  constexpr int32_t kFirst = INT32_MIN, kSecond = INT32_MIN + 1;
  struct SCase {
    const char* pszName;
    bool bLive;  // a live passing follows its return
  };
  for (const SCase& c : {SCase{"a live passing follows", true}, SCase{"its passings info alone", false}}) {
    SCOPED_TRACE(c.pszName);
    host.Clear();
    host.settings["Devices/SilenceLimit"] = "3";
    CDecoderList l(host);
    l.LoadSettings();
    const auto feed = [&](std::unique_ptr<CMessage> p) { EXPECT_TRUE(l.Dispatch(*p)); };
    const auto ticks = [&](int n) {
      for (int i = 0; i < n; ++i) l.OnTimer();
    };
    feed(Version(kFirst, kA));
    for (uint32_t n = 21; n <= 30; ++n) feed(Passing(kFirst, kA, n, n, kRtc + n));
    feed(Passing(kFirst, kB, 5, 5, kRtc));  // a decoder that never answers
    l.OnPortRemoved(kFirst);
    ticks(2);
    EXPECT_EQ(10u, l.GetHeldCount(kA));
    EXPECT_EQ(1u, l.GetHeldCount(kB));
    ticks(1);
    EXPECT_EQ(0u, l.GetHeldCount());
    EXPECT_EQ((std::vector<std::string>{
                  "10 passings (21 - 30) held for decoder 02-4B-51-00-0A-01 are let go: it left before it was ready; "
                  "they are fetched from its memory when it is back",
                  "1 passings (5 - 5) held for decoder 02-4B-51-00-0B-02 are let go: it never answered its version "
                  "request"}),
              host.Texts("passingsletgo"));
    // Devices.dat keeps that they are wanted.
    EXPECT_EQ(20, l.FindDecoder(kA)->GetSavedLastPassingId());

    // Away, it made 31 to 40; it is back on a new connection, of another session.
    host.Clear();
    feed(Version(kSecond, kA));
    if (c.bLive) feed(Passing(kSecond, kA, 41, 41, kRtc + 41));
    feed(PassingsInfo(kSecond, kA, 0xFFFFFFFF, 1, 1, c.bLive ? 41 : 40));
    feed(TimeRequestSent(kSecond, kA, kRequest));
    feed(Time(kSecond, kA, kRequest, kRtc));
    EXPECT_EQ(c.bLive ? std::vector<int32_t>{41} : std::vector<int32_t>{}, PassingIds());
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{21, 40}}), Asked(host));
  }
}

// The first live passing seen of a decoder whose last id the server does not keep is in
// Devices.dat before anything of it waits in the hold, whatever its session: the file then
// says to fetch everything from it, however the server dies. A decoder whose last id is kept
// costs no save.
TEST_F(DecoderListIntakeTest, TheFirstPassingSeenOfADecoderIsInDevicesDatBeforeItWaits) {
  struct SCase {
    const char* pszName;
    bool bVersionFirst;  // else its first passing comes before it is known
    bool bLastKept;      // Devices.dat keeps its last id, 40
    size_t nSaves;
  };
  const SCase cases[] = {
      {"a decoder that answered its version", true, false, 1},
      {"a passing before the decoder is known", false, false, 1},
      {"a decoder whose last id is kept", true, true, 0},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    host.Clear();
    CDecoderList l(host);
    const auto feed = [&](std::unique_ptr<CMessage> p) { EXPECT_TRUE(l.Dispatch(*p)); };
    if (c.bLastKept) {
      CDecoderList earlier(host);
      EXPECT_TRUE(earlier.Dispatch(*Version(6, kA)));
      EXPECT_TRUE(earlier.Dispatch(*PassingsInfo(6, kA, 0xFFFFFFFF, 1)));
      EXPECT_TRUE(earlier.Dispatch(*TimeRequestSent(6, kA, kRequest)));
      EXPECT_TRUE(earlier.Dispatch(*Time(6, kA, kRequest, kRtc)));
      EXPECT_TRUE(earlier.Dispatch(*Passing(6, kA, 40, 40, kRtc + 40)));
      CZBBuffer image;
      earlier.SaveDevices(image);
      image.Rewind();
      ASSERT_TRUE(l.LoadDevices(image, CDecoder::kStateWithSpecialInputs));
    }
    // What a crash right after each save leaves: the last id the next start goes by, and what
    // was held then.
    std::vector<std::pair<int32_t, size_t>> saved;
    host.fnSaveDevices = [&] {
      CZBBuffer image;
      l.SaveDevices(image);
      image.Rewind();
      CDecoderList next(host);
      EXPECT_TRUE(next.LoadDevices(image, CDecoder::kStateWithSpecialInputs));
      const CDecoder* p = next.FindDecoder(kA);
      saved.emplace_back(p ? p->GetLastPassingId() : -2, l.GetHeldCount(kA));
    };
    if (c.bVersionFirst) feed(Version(6, kA));
    feed(Passing(6, kA, 41, 41, kRtc + 41));
    if (!c.bVersionFirst) feed(Version(6, kA));
    for (uint32_t n = 42; n <= 45; ++n) feed(Passing(6, kA, n, n, kRtc + n));
    host.fnSaveDevices = nullptr;
    EXPECT_EQ(5u, l.GetHeldCount(kA));
    ASSERT_EQ(c.nSaves, saved.size());
    // A passing that came before its decoder was known waited in the hold of unknown decoders.
    if (c.nSaves) EXPECT_EQ(std::make_pair(int32_t{40}, size_t{c.bVersionFirst ? 0u : 1u}), saved[0]);
    EXPECT_EQ(40, l.FindDecoder(kA)->GetSavedLastPassingId());
  }
}

// Devices.dat writes are bounded in rate: while the write of a decoder's first passing seen is
// due, nothing of the decoder is taken, although it is ready; the write lets its passings go
// out in arrival order.
TEST_F(DecoderListIntakeTest, NothingOfADecoderIsTakenBeforeItsFirstPassingSeenIsWritten) {
  Feed(Version(6, kA));
  Feed(PassingsInfo(6, kA, 0xFFFFFFFF, 1));
  Feed(TimeRequestSent(6, kA, kRequest));
  Feed(Time(6, kA, kRequest, kRtc));
  host.bDevicesWriteDue = true;
  for (uint32_t n = 7; n <= 9; ++n) Feed(Passing(6, kA, n, n, kRtc + n));
  EXPECT_TRUE(PassingIds().empty());
  EXPECT_EQ(3u, list.GetHeldCount(kA));
  EXPECT_EQ(6, list.FindDecoder(kA)->GetSavedLastPassingId());
  list.OnDevicesWritten();
  EXPECT_EQ(Ids(7, 9), PassingIds());
  Feed(Passing(6, kA, 10, 10, kRtc + 10));
  EXPECT_EQ(Ids(7, 10), PassingIds());
}

// A decoder whose hold was let go no longer fills the list: it may be forgotten to make room
// for a new one, after the decoders that hold nothing to fetch.
TEST_F(DecoderListIntakeTest, ADecoderLetGoMakesRoom) {
  constexpr int32_t kFlood = INT32_MIN;
  constexpr uint32_t kD = 0xD04, kE = 0xE05;
  host.settings["Devices/SilenceLimit"] = "2";
  host.settings["Devices/MaxDecoders"] = "2";
  list.LoadSettings();
  Connect(kFlood, kA);
  Feed(Passing(kFlood, kA, 1, 1, kRtc));
  Connect(kFlood, kB);
  list.OnPortRemoved(kFlood);
  Connect(7, kC);  // kA holds a passing: kB goes
  EXPECT_EQ(nullptr, list.FindDecoder(kB));
  list.OnPortRemoved(7);
  Ticks(2);
  EXPECT_EQ(0u, list.GetHeldCount(kA));
  Connect(8, kD);  // kC, with nothing to fetch, goes before kA
  EXPECT_EQ(nullptr, list.FindDecoder(kC));
  ASSERT_NE(nullptr, list.FindDecoder(kA));
  Connect(9, kE);
  EXPECT_EQ(nullptr, list.FindDecoder(kA));
  EXPECT_EQ(3u, host.CountLabel("decoderforgotten"));
}

// A decoder that never gets ready and falls silent on a connection that stays open is lost at the
// silence limit, and what it holds is let go with it, since it has been silent that long: a
// decoder refused meanwhile because the list is full gets in at that tick, not a limit later.
TEST_F(DecoderListIntakeTest, ADecoderLostToSilenceIsLetGoWithItsLossAndMakesRoom) {
  constexpr int32_t kJunk = INT32_MIN, kReal = INT32_MIN + 1;
  host.settings["Devices/SilenceLimit"] = "5";
  host.settings["Devices/MaxDecoders"] = "1";
  list.LoadSettings();
  Connect(kJunk, kA);
  Feed(Passing(kJunk, kA, 1, 1, kRtc));
  Feed(Version(kReal, kB));
  ASSERT_EQ(nullptr, list.FindDecoder(kB));
  Ticks(4);
  Feed(Passing(kReal, kB, 1, 1001, kRtc));
  host.Clear();
  Ticks(1);
  EXPECT_FALSE(list.FindDecoder(kA)->IsConnected());
  EXPECT_EQ(0u, list.GetHeldCount(kA));
  EXPECT_EQ(1u, host.CountLabel("passingsletgo"));
  ASSERT_EQ(1u, host.Commands(MSG_DEC_VERSION).size());
  EXPECT_EQ(std::make_pair(kReal, kB), Target(*host.Commands(MSG_DEC_VERSION)[0]));
  Feed(Version(kReal, kB));
  ASSERT_NE(nullptr, list.FindDecoder(kB));
  EXPECT_EQ(nullptr, list.FindDecoder(kA));
  MakeReady(kReal, kB);
  EXPECT_EQ(std::vector<uint32_t>{1001}, Transponders());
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

// More decoders not yet known than the hold takes send passings before their version answers
// (decoders of another session that made 1 and 2 before the server saw them). Each is asked its
// version once. Those held deliver what they sent; every other one has its first passing seen
// (3) on disk before it is ready, and then fetches what it sent from its memory, nothing before.
TEST_F(DecoderListIntakeTest, EveryDecoderNotYetKnownKeepsItsFirstPassingSeenHoweverManyWait) {
  constexpr uint32_t kHeld = CDecoderList::kMaxHeldUnknownDecoders, kDecoders = kHeld + 3;
  const auto port = [](uint32_t i) { return INT32_MIN + static_cast<int32_t>(i); };
  for (uint32_t i = 0; i < kDecoders; ++i)
    for (uint32_t n = 3; n <= 5; ++n) Feed(Passing(port(i), 0x100 + i, n, n, kRtc + n));
  EXPECT_EQ(kDecoders, host.Commands(MSG_DEC_VERSION).size());
  for (uint32_t i = 0; i < kDecoders; ++i) {
    SCOPED_TRACE(i);
    const uint32_t nId = 0x100 + i;
    host.Clear();
    host.bDevicesWriteDue = true;
    Connect(port(i), nId);
    Feed(PassingsInfo(port(i), nId, 0xFFFFFFFF, 1, 1, 5));
    Feed(TimeRequestSent(port(i), nId, kRequest));
    Feed(Time(port(i), nId, kRequest, kRtc));
    EXPECT_EQ(2, list.FindDecoder(nId)->GetSavedLastPassingId());
    EXPECT_TRUE(PassingIds().empty());
    EXPECT_TRUE(Asked(host).empty());
    host.bDevicesWriteDue = false;
    list.OnDevicesWritten();
    EXPECT_EQ(i < kHeld ? Ids(3, 5) : std::vector<int32_t>{}, PassingIds());
    using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;
    EXPECT_EQ(i < kHeld ? Ranges() : Ranges({{3, 5}}), Asked(host));
  }
}

// Made-up decoder ids cannot take the notes of decoders not yet known from real ones for long:
// a listen connection gets at most its share of them, the list's bound holds in all, each noted
// one is asked its version once, and beyond it is said once where. One that sends nothing for
// the silence limit is forgotten, with what it sent, and makes room.
TEST_F(DecoderListIntakeTest, DecodersNotYetKnownBeyondTheHoldAreNotedWithinBounds) {
  constexpr int32_t kFlood = INT32_MIN, kOther = INT32_MIN + 1, kThird = INT32_MIN + 2;
  host.settings["Devices/MaxDecodersPerConnection"] = "2";
  host.settings["Devices/MaxDecoders"] = "3";
  host.settings["Devices/SilenceLimit"] = "3";
  list.LoadSettings();
  for (uint32_t i = 0; i < CDecoderList::kMaxHeldUnknownDecoders; ++i) Feed(Passing(kFlood, 0x5000 + i, 1, 1, kRtc));
  host.Clear();
  for (uint32_t i = 0; i < 10; ++i) Feed(Passing(kFlood, 0x6000 + i, 1, 1, kRtc));
  Feed(Passing(kOther, kA, 7, 7, kRtc));
  Feed(Passing(kThird, kB, 9, 9, kRtc));
  const auto asked = [&] {
    std::vector<std::pair<int32_t, uint32_t>> out;
    for (CMessage* m : host.Commands(MSG_DEC_VERSION)) out.push_back(Target(*m));
    return out;
  };
  EXPECT_EQ((std::vector<std::pair<int32_t, uint32_t>>{{kFlood, 0x6000}, {kFlood, 0x6001}, {kOther, kA}}), asked());
  EXPECT_EQ((std::vector<std::string>{
                "Passings of decoder 02-4B-51-00-60-02, not yet known, are ignored: 2 decoders not yet known wait "
                "on connection -2147483648 already",
                "Passings of decoder 02-4B-51-00-0B-02, not yet known, are ignored: 3 decoders not yet known wait "
                "already"}),
            host.Texts("passingignored"));
  Ticks(2);
  Feed(Passing(kOther, kA, 8, 8, kRtc));
  host.Clear();
  Ticks(1);
  const std::vector<std::string> letGo = host.Texts("passingsletgo");
  EXPECT_EQ(2, std::count_if(letGo.begin(), letGo.end(), [](const std::string& s) {
              return s.find("The passings (1 - 1) seen of decoder 02-4B-51-00-60-0") == 0 &&
                     s.find("are forgotten: it never answered its version request") != std::string::npos;
            }));
  Feed(Passing(kThird, kB, 10, 10, kRtc));
  EXPECT_EQ((std::vector<std::pair<int32_t, uint32_t>>{{kThird, kB}}), asked());
  Connect(kOther, kA);
  EXPECT_EQ(6, list.FindDecoder(kA)->GetSavedLastPassingId());
}

// A decoder heard only by UDP never gets ready. The first of its passings is logged at once,
// the rest once a minute with their count and ids; after a quiet minute the next is logged at
// once again. Each decoder is told apart.
TEST_F(DecoderListIntakeTest, PassingsOfADecoderHeardOnlyByUdpAreLoggedOnceAMinute) {
  constexpr uint32_t kPeerA = 0x0A000001, kPeerB = 0x0A000002;
  constexpr int64_t kMinute = 60'000'000;
  const auto send = [&](uint32_t nId, uint32_t nPeer, uint32_t nFirst, uint32_t nLast) {
    for (uint32_t n = nFirst; n <= nLast; ++n) list.OnDatagramRecord(*Passing(-1, nId, n, n, kRtc), nPeer);
  };
  list.OnDatagramRecord(*Version(-1, kA), kPeerA);
  list.OnDatagramRecord(*Version(-1, kB), kPeerB);
  list.OnDatagramRecord(*PassingsInfo(-1, kB, 0xFFFFFFFF, 1), kPeerB);
  send(kA, kPeerA, 1, 500);
  send(kB, kPeerB, 1, 1);
  EXPECT_EQ((std::vector<std::string>{
                "passing received while waiting for last passing. Passing id 1 on decoder 02-4B-51-00-0A-01",
                "passing received while waiting for sync. Passing id 1 on decoder 02-4B-51-00-0B-02"}),
            host.Texts("passingignored"));
  host.Clear();
  host.nMonotonic += kMinute - 1;
  Ticks(1);
  EXPECT_EQ(0u, host.CountLabel("passingignored"));
  host.nMonotonic += 1;
  Ticks(1);
  EXPECT_EQ((std::vector<std::string>{"499 more passings (2 - 500) received while waiting for last passing on decoder "
                                      "02-4B-51-00-0A-01 in the last minute"}),
            host.Texts("passingignored"));
  host.Clear();
  send(kB, kPeerB, 2, 2);
  send(kA, kPeerA, 501, 501);
  host.nMonotonic += kMinute;
  Ticks(1);
  EXPECT_EQ((std::vector<std::string>{
                "passing received while waiting for sync. Passing id 2 on decoder 02-4B-51-00-0B-02",
                "1 more passings (501 - 501) received while waiting for last passing on decoder 02-4B-51-00-0A-01 in "
                "the last minute"}),
            host.Texts("passingignored"));
  host.Clear();
  host.nMonotonic += kMinute;
  Ticks(1);
  send(kA, kPeerA, 502, 502);
  EXPECT_EQ((std::vector<std::string>{"passing received while waiting for last passing. Passing id 502 on decoder "
                                      "02-4B-51-00-0A-01"}),
            host.Texts("passingignored"));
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

// Across a reconnection, what came before the decoder was ready waits and goes out, a missing
// id is asked for once although both the passings info and the next live passing show it, and
// what the decoder resends goes out like a live passing, each id once. The measure of its clock
// stays across the reconnection: it is ready with its passings info.
TEST_F(DecoderListIntakeTest, AcrossAReconnectWithResendEveryIdIsDeliveredOnce) {
  Connect(2, kA);
  Feed(PassingsInfo(2, kA, host.nSession, 1, 1, 0));
  Feed(TimeRequestSent(2, kA, kRequest));
  Feed(Time(2, kA, kRequest, kRtc));
  for (uint32_t n = 1; n <= 10; ++n) Feed(Passing(2, kA, n, 100 + n, kRtc + n));

  Ticks(20);  // silent: lost
  ASSERT_FALSE(list.FindDecoder(kA)->IsConnected());
  Feed(Status(2, kA));  // back
  // Before its passings info: held; 12 never came live.
  Feed(Passing(2, kA, 11, 111, kRtc + 11));
  Feed(Passing(2, kA, 13, 113, kRtc + 13));
  host.commands.clear();
  Feed(PassingsInfo(2, kA, host.nSession, 1, 1, 13));
  Feed(TimeRequestSent(2, kA, kRequest + 1));
  Feed(Time(2, kA, kRequest + 1, kRtc));
  Feed(Passing(2, kA, 14, 114, kRtc + 14));
  EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{12, 12}}), Asked(host));

  // The decoder answers, and sends 11 and 14 again for good measure.
  for (uint32_t n : {11, 12, 14}) Feed(Passing(2, kA, n, 100 + n, kRtc + n, kResent));
  Feed(ResendDone(2, kA, 12, 12));
  EXPECT_EQ(0u, list.GetParkedCount());
  EXPECT_TRUE(host.Sent(MSG_DEC_PASSING_BATCH).empty());
  EXPECT_TRUE(host.Logged("passingsrecovered", "recovered passings 12 - 12"));
  EXPECT_FALSE(host.Sent(MSG_DEC_PASSING_PROGRESS).empty());

  std::multiset<int32_t> ids;
  for (int32_t n : PassingIds()) ids.insert(n);
  for (int32_t n = 1; n <= 14; ++n) EXPECT_EQ(1u, ids.count(n)) << n;
  EXPECT_EQ(14u, ids.size());
}

// The recovery waits for the passings info and the clock offset, whichever comes last: a decoder
// on TCP is asked its time when it connects, and its answer may come before its passings info.
TEST_F(DecoderListIntakeTest, TheMemoryIsFetchedAlsoWhenTheTimeAnswerComesFirst) {
  constexpr int32_t kListen = INT32_MIN;
  Connect(kListen, kA);
  Feed(TimeRequestSent(kListen, kA, 1'000'000'000'000));
  Feed(Time(kListen, kA, 1'000'000'000'000, kRtc));
  ASSERT_TRUE(list.FindDecoder(kA)->HasClockOffset());
  EXPECT_TRUE(Asked(host).empty());
  Feed(PassingsInfo(kListen, kA, host.nSession, 1, 1, 10));
  EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{1, 10}}), Asked(host));
}

// A decoder of another session, new to the server, sends live passings before it is ready. It
// is asked for everything from the first of them once it has both its passings info and its
// time answer, whichever comes last, also when it came back on a new connection meanwhile
// (what the old one left held is dropped) and sends nothing live there: each id from there on
// is delivered or asked for, once, and a later time answer asks for nothing again.
TEST_F(DecoderListIntakeTest, ADecoderOfAnotherSessionIsAskedOnceForAllFromItsFirstPassingWhicheverAnswerIsLast) {
  constexpr int32_t kFirst = INT32_MIN, kSecond = INT32_MIN + 1;
  using CRanges = std::vector<std::pair<uint32_t, uint32_t>>;
  struct SCase {
    const char* pszName;
    bool bTimeFirst;
    bool bBack;  // on a new connection before it is ready, where it sends nothing live
    std::vector<int32_t> delivered;
    CRanges asked;
  };
  const std::vector<int32_t> kHeld = {21, 22, 23, 24, 25, 31};
  const SCase cases[] = {
      {"passings info, then the time answer", false, false, kHeld, {{26, 30}}},
      {"the time answer, then the passings info", true, false, kHeld, {{26, 30}}},
      {"back, passings info first", false, true, {}, {{21, 31}}},
      {"back, time answer first", true, true, {}, {{21, 31}}},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    host.Clear();
    CDecoderList l(host);
    const auto feed = [&](std::unique_ptr<CMessage> p) { EXPECT_TRUE(l.Dispatch(*p)); };
    feed(Version(kFirst, kA));
    for (uint32_t n = 21; n <= 25; ++n) feed(Passing(kFirst, kA, n, n, kRtc + n));
    // It makes 26 to 30 unseen.
    int32_t nPort = kFirst;
    if (c.bBack) {
      l.OnPortRemoved(kFirst);
      nPort = kSecond;
      feed(Version(nPort, kA));
    } else {
      feed(Passing(nPort, kA, 31, 31, kRtc + 31));
    }
    const auto time = [&](int64_t nLater) {
      feed(TimeRequestSent(nPort, kA, kRequest + nLater));
      feed(Time(nPort, kA, kRequest + nLater, kRtc + nLater));
    };
    if (c.bTimeFirst) time(0);
    feed(PassingsInfo(nPort, kA, 0xFFFFFFFF, 1, 1, 31));
    if (!c.bTimeFirst) {
      EXPECT_TRUE(Asked(host).empty());
      time(0);
    }
    EXPECT_EQ(c.delivered, PassingIds());
    EXPECT_EQ(c.asked, Asked(host));
    time(1'000'000);
    EXPECT_EQ(c.asked, Asked(host));
  }
}

// A decoder whose last id the server does not know (new to it, or the server died before it was
// saved) streams before it is ready: what it sent live goes out first, and its memory range is
// fetched less that, not cut off by the live ids. Until then Devices.dat keeps the first id
// seen as wanted, and a last id known keeps the range after it.
TEST_F(DecoderListIntakeTest, TheMemoryRangeIsFetchedAlthoughHeldLivePassingsGoFirst) {
  struct SCase {
    const char* pszName;
    int32_t nLastKnown;  // -1: unknown
    std::vector<std::pair<uint32_t, uint32_t>> asked;
  };
  const SCase cases[] = {
      {"last id unknown", -1, {{1, 500}, {501, 511}}},
      {"last id known", 300, {{301, 511}}},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    host.Clear();
    CDecoderList l(host);
    const auto feed = [&](std::unique_ptr<CMessage> p) { EXPECT_TRUE(l.Dispatch(*p)); };
    if (c.nLastKnown != -1) {
      feed(Version(2, kA));
      feed(PassingsInfo(2, kA, host.nSession, 1, 1, static_cast<uint32_t>(c.nLastKnown)));
      feed(TimeRequestSent(2, kA, kRequest));
      feed(Time(2, kA, kRequest, kRtc));
      for (uint32_t n = 1; n <= static_cast<uint32_t>(c.nLastKnown); ++n) feed(Passing(2, kA, n, n, kRtc + n));
      l.OnPortRemoved(2);
    }
    feed(Version(3, kA));
    for (uint32_t n = 512; n <= 520; ++n) feed(Passing(3, kA, n, n, kRtc + n));
    CDecoder& d = *l.FindDecoder(kA);
    EXPECT_EQ(c.nLastKnown == -1 ? 511 : c.nLastKnown, d.GetSavedLastPassingId());
    host.Clear();
    // A decoder known before is ready with its passings info, one new to the server with its
    // first time answer.
    feed(PassingsInfo(3, kA, host.nSession, 1, 1, 520));
    feed(TimeRequestSent(3, kA, kRequest + 1));
    feed(Time(3, kA, kRequest + 1, kRtc));
    EXPECT_EQ(Ids(512, 520), PassingIds());
    feed(ResendDone(3, kA, c.asked[0].first, c.asked[0].second));
    EXPECT_EQ(c.asked, Asked(host));
  }
}

// The passings a decoder resends while its time is taken anew are held, its resend-done record
// is not: they still count as asked for when they go through, and are stored, not parked.
TEST_F(DecoderListIntakeTest, AResendAnsweredWhileItsPassingsAreHeldIsDeliveredNotParked) {
  Connect(2, kA);
  MakeReady(2, kA);
  Feed(Passing(2, kA, 10, 110, kRtc + 10));
  Feed(Passing(2, kA, 13, 113, kRtc + 13));
  ASSERT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{11, 12}}), Asked(host));
  list.FindDecoder(kA)->RestartClockOffset(0);
  for (uint32_t n : {11, 12}) Feed(Passing(2, kA, n, 100 + n, kRtc + n, kResent));
  Feed(ResendDone(2, kA, 11, 12));
  EXPECT_EQ(2u, list.GetHeldCount(kA));
  Feed(TimeRequestSent(2, kA, kRequest + 1));
  Feed(Time(2, kA, kRequest + 1, kRtc));
  EXPECT_EQ((std::vector<int32_t>{10, 13, 11, 12}), PassingIds());
  EXPECT_EQ(0u, list.GetParkedCount());
  EXPECT_TRUE(list.FindDecoder(kA)->GetMissingIds().IsEmpty());
}

// The passing file's account (MSG_DEC_PASSINGS_STORED) as recovery goes by it: while it is
// awaited no decoder is ready; once it came, only what the file lacks of the decoder's memory
// is asked for, and the last id Devices.dat keeps waits for the file's confirmations.
TEST_F(DecoderListIntakeTest, RecoveryAsksOnlyForWhatThePassingFileLacks) {
  const auto account = [](bool bWhole, std::vector<std::pair<uint32_t, uint32_t>> ranges) {
    SStoredPassings stored;
    stored.bWhole = bWhole;
    for (const auto& r : ranges) stored.decoders[kA].AddRange(r.first, r.second);
    auto p = std::make_unique<CMessage>(MSG_DEC_PASSINGS_STORED, 0, 0, 0);
    stored.Write(*p);
    return p;
  };
  list.AwaitStoredAccount();
  Connect(2, kA);
  Feed(PassingsInfo(2, kA, host.nSession, 1, 1, 60));
  Feed(TimeRequestSent(2, kA, kRequest));
  Feed(Time(2, kA, kRequest, kRtc));
  Feed(Passing(2, kA, 61, 161, kRtc + 61));
  EXPECT_EQ(1u, list.GetHeldCount(kA));
  EXPECT_TRUE(host.Commands(MSG_DEC_RESEND).empty());

  list.OnStoredPassings(*account(true, {{1, 40}, {45, 50}}));
  EXPECT_EQ(0u, list.GetHeldCount(kA));
  CDecoder& d = *list.FindDecoder(kA);
  EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{41, 44}}), Asked(host));
  for (uint32_t n = 41; n <= 44; ++n) Feed(Passing(2, kA, n, 100 + n, kRtc + n, kResent));
  Feed(ResendDone(2, kA, 41, 44));
  EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{41, 44}, {51, 60}}), Asked(host));
  for (uint32_t n = 51; n <= 60; ++n) Feed(Passing(2, kA, n, 100 + n, kRtc + n, kResent));
  Feed(ResendDone(2, kA, 51, 60));
  EXPECT_EQ(2u, Asked(host).size());
  EXPECT_EQ(61, d.GetLastPassingId());
  // Delivered, not yet on disk: Devices.dat keeps what the file confirmed.
  EXPECT_EQ(40, d.GetSavedLastPassingId());
  list.OnStoredPassings(*account(false, {{41, 44}, {51, 55}}));
  EXPECT_EQ(55, d.GetSavedLastPassingId());
  list.OnStoredPassings(*account(false, {{56, 61}}));
  EXPECT_EQ(61, d.GetSavedLastPassingId());
  std::set<int32_t> ids;
  for (int32_t n : PassingIds()) EXPECT_TRUE(ids.insert(n).second) << n;
  EXPECT_EQ(15u, ids.size());
}

// Without the account in time the decoders go by Devices.dat.
TEST_F(DecoderListIntakeTest, AnAccountThatDoesNotComeIsWaitedForOnlySoLong) {
  host.settings["Devices/SilenceLimit"] = "100";
  list.LoadSettings();
  list.AwaitStoredAccount();
  Connect(2, kA);
  MakeReady(2, kA);
  Feed(Passing(2, kA, 1, 101, kRtc));
  Ticks(static_cast<int>(CDecoderList::kAccountWaitTicks) - 1);
  EXPECT_EQ(1u, list.GetHeldCount(kA));
  Ticks(1);
  EXPECT_EQ(0u, list.GetHeldCount(kA));
  EXPECT_EQ((std::vector<int32_t>{1}), PassingIds());
  EXPECT_EQ(1u, host.CountLabel("passingsrecovery"));
}

// Parked passings are bounded per decoder and over all decoders: beyond, the oldest of the
// parking decoder's own go, never another's; what goes is said once a tick with its range, and
// stays in the decoder's memory.
TEST_F(DecoderListIntakeTest, ParkedPassingsAreBoundedAndTheOldestGo) {
  constexpr uint32_t kMax = CDecoderList::kMaxParkedPassings;
  static_assert(CDecoderList::kMaxParkedAll == 2 * kMax, "two decoders fill the parked passings");
  for (uint32_t d : {kA, kB, kC}) {
    Connect(static_cast<int32_t>(d & 0xF), d);
    MakeReady(static_cast<int32_t>(d & 0xF), d);
  }
  for (uint32_t n = 1; n <= kMax + 3; ++n) Feed(Passing(1, kA, n, 100000 + n, kRtc, kResent));
  Feed(Passing(1, kA, 2, 100002, kRtc, kResent));  // older than every parked one: it goes at once
  EXPECT_EQ(kMax, list.GetParkedCount());
  for (uint32_t n = 1; n <= kMax; ++n) Feed(Passing(2, kB, n, 100000 + n, kRtc, kResent));
  Feed(Passing(3, kC, 1, 1, kRtc, kResent));  // nothing of its own to give up
  Feed(Passing(2, kB, kMax + 1, 100000 + kMax + 1, kRtc, kResent));
  EXPECT_EQ(2 * kMax, list.GetParkedCount());
  EXPECT_TRUE(host.Texts("passingsparked").empty());
  Ticks(1);
  const std::string strBounds =
      " beyond 10000 for it (20000 for all decoders) are dropped; they stay in the decoder's memory";
  EXPECT_EQ((std::vector<std::string>{"4 parked passings (1 - 3) of decoder 02-4B-51-00-0A-01" + strBounds,
                                      "1 parked passings (1 - 1) of decoder 02-4B-51-00-0B-02" + strBounds,
                                      "1 parked passings (1 - 1) of decoder 02-4B-51-00-0C-03" + strBounds}),
            host.Texts("passingsparked"));
  CZBBuffer buffer;
  list.WriteParkedPassings(buffer);
  CMessage m(MSG_DEC_PASSING_BATCH, 0, 0, 0);
  m.WriteBytes(buffer.GetData(), buffer.GetLength());
  const auto batch = BatchOf(m);
  ASSERT_EQ(2 * kMax, batch.size());
  EXPECT_EQ(4, batch.front()->GetDecoderPassingId());
  EXPECT_EQ(static_cast<int32_t>(kMax + 1), batch.back()->GetDecoderPassingId());
  Ticks(1);
  EXPECT_EQ(3u, host.CountLabel("passingsparked"));
}

// After a resend the clients get the parked batch only when it changed since the last one they
// got (it replaces their whole list), and at most once a tick; one due meanwhile goes with the
// next tick.
TEST_F(DecoderListIntakeTest, TheParkedBatchGoesOutOnlyWhenItChanged) {
  Connect(2, kA);
  MakeReady(2, kA);
  host.Clear();
  const auto batches = [&] {
    std::vector<std::vector<int32_t>> out;
    for (CMessage* m : host.Sent(MSG_DEC_PASSING_BATCH)) {
      std::vector<int32_t> ids;
      for (const auto& p : BatchOf(*m)) ids.push_back(p->GetDecoderPassingId());
      out.push_back(ids);
    }
    return out;
  };
  Feed(ResendDone(2, kA, 1, 5));
  EXPECT_TRUE(batches().empty());
  Feed(Passing(2, kA, 11, 11, kRtc, kResent));
  Feed(ResendDone(2, kA, 1, 5));
  Feed(ResendDone(2, kA, 1, 5));
  EXPECT_EQ((std::vector<std::vector<int32_t>>{{11}}), batches());
  Feed(Passing(2, kA, 12, 12, kRtc, kResent));
  Feed(ResendDone(2, kA, 1, 5));
  EXPECT_EQ(1u, batches().size());
  Ticks(1);
  Ticks(1);
  EXPECT_EQ((std::vector<std::vector<int32_t>>{{11}, {11, 12}}), batches());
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
