// Decoders coming and going: the connect sequence, silence and loss, ports that go away, the
// datagrams a decoder is believed from, auto-connect and the one-second duties.
#include <gtest/gtest.h>

#include "DecoderStateSupport.h"

namespace {

using namespace statetest;

constexpr uint32_t kA = 0x00000A01;
constexpr uint32_t kB = 0x00000B02;
constexpr uint32_t kC = 0x00000C03;

using DecoderListConnectTest = CListTest;

TEST_F(DecoderListConnectTest, ConnectingSendsTheRequestsInOrder) {
  Feed(Version(2, kA));
  const CDecoder* p = list.FindDecoder(kA);
  ASSERT_NE(nullptr, p);
  EXPECT_TRUE(p->IsConnected());
  EXPECT_EQ((std::vector<uint16_t>{MSG_DEC_VERSION, MSG_DEC_NETWORK_CONFIG, MSG_DEC_NETWORK_CONFIG_EX,
                                   MSG_DEC_TIMING_CONFIG, MSG_DEC_TIMELINE_CONFIG, MSG_DEC_DEVICE_CONFIG,
                                   MSG_DEC_PASSINGS_INFO}),
            host.CommandIds());
  for (const auto& c : host.commands) EXPECT_EQ(std::make_pair(2, kA), Target(*c));
  EXPECT_TRUE(host.Logged("decoderconnect", "Decoder 02-4B-51-00-0A-01 succesfully connected (on port 2)"));
  // Announced to the clients, then the version it reported; the first connected decoder is
  // the time base.
  ASSERT_FALSE(host.sent.empty());
  EXPECT_EQ(MSG_DEC_DECODER_ADDED, host.sent[0]->m_nId);
  EXPECT_EQ(p, list.GetTimeBase());
  EXPECT_EQ(1u, host.CountLabel("decoderversion"));
  // A second record changes nothing of that.
  host.Clear();
  Feed(Status(2, kA));
  EXPECT_TRUE(host.commands.empty());
}

// Every record from its own port clears the silence: a decoder that talks is never lost.
TEST_F(DecoderListConnectTest, StatusEverySecondKeepsTheDecoderConnected) {
  Connect(2, kA);
  host.Clear();
  for (int i = 0; i < 60; ++i) {
    Feed(Status(2, kA));
    list.OnTimer();
  }
  EXPECT_TRUE(list.FindDecoder(kA)->IsConnected());
  EXPECT_EQ(0u, host.CountLabel("decoderdisconnect"));
  EXPECT_TRUE(host.closed.empty());
}

TEST_F(DecoderListConnectTest, SilentDecoderIsLostOnceAndItsPortClosesOnlyWhenUnused) {
  Connect(3, kA);
  Connect(3, kB);
  Connect(4, kC);
  host.Clear();
  for (int i = 1; i <= 19; ++i) {
    Feed(Status(3, kB));
    list.OnTimer();
  }
  EXPECT_TRUE(list.FindDecoder(kA)->IsConnected());
  Feed(Status(3, kB));
  list.OnTimer();  // the 20th silent second of A and C
  EXPECT_FALSE(list.FindDecoder(kA)->IsConnected());
  EXPECT_FALSE(list.FindDecoder(kC)->IsConnected());
  EXPECT_TRUE(list.FindDecoder(kB)->IsConnected());
  EXPECT_TRUE(host.Logged("decoderdisconnect", "Lost connection to decoder 02-4B-51-00-0A-01 () on port 3"));
  EXPECT_EQ(std::vector<int32_t>{4}, host.closed);  // B still uses port 3
  for (int i = 0; i < 30; ++i) {
    Feed(Status(3, kB));
    list.OnTimer();
  }
  size_t nLost = 0;
  for (const std::string& s : host.Texts("decoderdisconnect")) nLost += s.rfind("Lost connection", 0) == 0;
  EXPECT_EQ(2u, nLost);  // A and C, once each
  // The decoders lost are no time base any more, and tell the clients they went.
  EXPECT_EQ(list.FindDecoder(kB), list.GetTimeBase());
  host.Clear();
  Ticks(20);
  EXPECT_EQ(std::vector<int32_t>{3}, host.closed);
  EXPECT_EQ(nullptr, list.GetTimeBase());
}

// A decoder of the listen server: its connection closes, a new one comes; its commands go to
// the new one.
TEST_F(DecoderListConnectTest, ListenDecoderThatReconnectsGetsCommandsOnTheNewConnection) {
  constexpr int32_t kFirst = INT32_MIN;
  constexpr int32_t kSecond = INT32_MIN + 1;
  Connect(kFirst, kA);
  host.Clear();
  list.OnPortRemoved(kFirst);
  const CDecoder* p = list.FindDecoder(kA);
  EXPECT_FALSE(p->IsConnected());
  EXPECT_EQ(-1, p->GetPort());
  ASSERT_EQ(1u, host.Sent(MSG_DEC_DECODER_MODIFIED).size());
  EXPECT_EQ(nullptr, list.GetTimeBase());

  host.Clear();
  Feed(Status(kSecond, kA));
  EXPECT_TRUE(p->IsConnected());
  EXPECT_EQ(kSecond, p->GetPort());
  ASSERT_FALSE(host.commands.empty());
  for (const auto& c : host.commands) EXPECT_EQ(kSecond, Target(*c).first);
  host.Clear();
  list.OnClientRequest(*Request(MSG_DEC_RESET_DECODER, {kA}));
  ASSERT_EQ(1u, host.Commands(MSG_DEC_RESET).size());
  EXPECT_EQ(kSecond, Target(*host.commands[0]).first);
}

// A decoder lost on one port and heard on another answers there from then on.
TEST_F(DecoderListConnectTest, LostDecoderHeardOnAnotherPortMovesThere) {
  Connect(5, kA);
  Ticks(20);
  ASSERT_FALSE(list.FindDecoder(kA)->IsConnected());
  host.Clear();
  for (int i = 0; i < 30; ++i) {
    Feed(Status(INT32_MIN, kA));
    list.OnTimer();
  }
  EXPECT_TRUE(list.FindDecoder(kA)->IsConnected());
  EXPECT_EQ(INT32_MIN, list.FindDecoder(kA)->GetPort());
  EXPECT_EQ(0u, host.CountLabel("decoderdisconnect"));
}

// A connected decoder speaks only on its own connection: whatever another one sends in its
// name changes nothing, until its own falls silent past the limit.
TEST_F(DecoderListConnectTest, RecordsInTheNameOfADecoderConnectedElsewhereAreRefused) {
  constexpr int32_t kOwn = INT32_MIN, kIntruder = INT32_MIN + 1;
  host.settings["Devices/SilenceLimit"] = "5";
  list.LoadSettings();
  CDecoder* p = Connect(kOwn, kA);
  MakeReady(kOwn, kA);
  const int64_t nOffset = p->GetClockOffset();
  host.Clear();
  std::vector<std::unique_ptr<CMessage>> forged;
  forged.push_back(Passing(kIntruder, kA, 1, 99999, 36'002'000'000));
  forged.push_back(Status(kIntruder, kA, 200));
  forged.push_back(TimeRequestSent(kIntruder, kA, 5));
  forged.push_back(Time(kIntruder, kA, 5, 1));
  forged.push_back(PassingsInfo(kIntruder, kA, 1, 1, 1, 50));
  forged.push_back(ResendDone(kIntruder, kA, 1, 50));
  forged.push_back(Version(kIntruder, kA, 12, "fake"));
  forged.push_back(Timeline(kIntruder, kA, "fake", 300));
  const size_t nForged = forged.size();
  for (auto& m : forged) Feed(std::move(m));
  EXPECT_TRUE(host.sent.empty());
  EXPECT_TRUE(host.commands.empty());
  EXPECT_EQ(kOwn, p->GetPort());
  EXPECT_EQ(nOffset, p->GetClockOffset());
  EXPECT_EQ(257, p->GetTimelineId());
  EXPECT_EQ("P3 decoder", p->GetName());
  EXPECT_EQ(nForged, list.GetRefusedRecords());
  EXPECT_EQ(std::vector<std::string>{"Records of decoder 02-4B-51-00-0A-01 from port -2147483647 are refused: the "
                                     "decoder is connected on port -2147483648"},
            host.Texts("decoderrefused"));

  // Its own passings still arrive.
  Feed(Passing(kOwn, kA, 1, 1001, 36'001'000'000));
  const auto passings = PassingsOf(host.Sent(MSG_DEC_PASSINGS));
  ASSERT_EQ(1u, passings.size());
  EXPECT_EQ(1001, passings[0]->GetTransponder());

  // The intruder's talk keeps no one connected; once the decoder is lost, the next connection
  // it is heard on takes it.
  for (int i = 0; i < 4; ++i) {
    Feed(Status(kIntruder, kA));
    list.OnTimer();
  }
  EXPECT_TRUE(p->IsConnected());
  EXPECT_EQ(kOwn, p->GetPort());
  list.OnTimer();
  EXPECT_FALSE(p->IsConnected());
  Feed(Status(kIntruder, kA));
  EXPECT_TRUE(p->IsConnected());
  EXPECT_EQ(kIntruder, p->GetPort());
  EXPECT_EQ(1u, host.CountLabel("decoderrefused"));
}

// A connection of the listen server from the address of a connected decoder's own claims the
// decoder: it may be the decoder back after a cable pull, its old connection half open (no close
// comes), or anyone behind that address. The old connection is asked for its time; the newcomer is
// refused meanwhile, and what it sends is nobody's. What ends the wait decides: the old one
// answering keeps the decoder there, and the newcomer stays refused; the old one giving no
// answer within the bound, closing, or being lost to its silence hands the decoder to the
// newcomer at once, which is asked for its time and for what the decoder holds. A newcomer that
// closes leaves the probe to decide: an answer keeps the decoder where it is, and without one the
// old connection is closed all the same and the next connection that speaks takes the decoder.
// A pause of the old one alone ends nothing, only an answer to a request made after the probe
// counts as the old one's, and one still waiting in the module's own queue at the bound counts.
TEST_F(DecoderListConnectTest, ANewcomerFromTheDecodersAddressGetsItOnlyOnceItsConnectionIsKnownDead) {
  constexpr int32_t kOld = INT32_MIN, kNew = INT32_MIN + 1, kElsewhere = INT32_MIN + 2, kNext = INT32_MIN + 3;
  constexpr uint32_t kAddress = 0x0A000005;
  constexpr int64_t kBound = CDecoderList::kProbeTimeout;
  enum class EEnd { kAnswer, kEarlierRequestAnswered, kNoAnswerThenNewcomerSpeaks, kNoAnswerThenTick, kOldCloses,
                    kLostToSilence, kNewcomerClosesThenAnswer, kNewcomerCloses, kAnswerWaitsInTheQueue };
  struct SCase {
    const char* pszName;
    EEnd eEnd;
    const char* pszWhy;  // what became of the old connection when the newcomer took over; null: it did not
    bool bOldClosed;     // the list closed the old connection
  };
  const SCase cases[] = {
      {"old answers", EEnd::kAnswer, nullptr, false},
      {"only an earlier request answered", EEnd::kEarlierRequestAnswered, "gave no answer within 6.0 s and is closed",
       true},
      {"no answer, the newcomer speaks", EEnd::kNoAnswerThenNewcomerSpeaks,
       "gave no answer within 6.0 s and is closed", true},
      {"no answer, the tick", EEnd::kNoAnswerThenTick, "gave no answer within 6.0 s and is closed", true},
      {"old closes", EEnd::kOldCloses, "was closed", false},
      {"old lost to its silence", EEnd::kLostToSilence, "was lost to its silence", false},
      {"newcomer closes, then the old answers", EEnd::kNewcomerClosesThenAnswer, nullptr, false},
      {"answer waits in the module's queue at the bound", EEnd::kAnswerWaitsInTheQueue, nullptr, false},
      {"newcomer closes, no answer", EEnd::kNewcomerCloses, nullptr, true},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    CFakeHost h;
    h.peers = {{kOld, kAddress}, {kNew, kAddress}, {kElsewhere, 0x0A000009}, {kNext, kAddress}};
    h.settings["Devices/SilenceLimit"] = "3";
    CDecoderList l(h);
    l.LoadSettings();
    const auto feed = [&](std::unique_ptr<CMessage> m) { EXPECT_TRUE(l.Dispatch(*m)); };
    feed(Version(kOld, kA));
    feed(PassingsInfo(kOld, kA, 0xFFFFFFFF, 0xFFFFFFFF));
    feed(TimeRequestSent(kOld, kA, 1'000'000'000'000));
    feed(Time(kOld, kA, 1'000'000'000'000, 36'000'000'000));
    CDecoder* p = l.FindDecoder(kA);
    const int64_t nOffset = p->GetClockOffset();
    // A request made before the newcomer came, not answered yet.
    feed(TimeRequestSent(kOld, kA, 1'000'001'000'000));
    h.Clear();

    // From another address: refused, and nothing asked of the decoder.
    feed(Status(kElsewhere, kA));
    EXPECT_TRUE(h.commands.empty());
    // From its own: refused, and its connection asked for its time once, however often the
    // newcomer speaks.
    feed(Status(kNew, kA));
    feed(Passing(kNew, kA, 90000, 99999, 36'009'000'000));
    feed(TimeRequestSent(kNew, kA, 1'000'002'000'000));
    feed(Time(kNew, kA, 1'000'002'000'000, 46'000'000'000));
    ASSERT_EQ(1u, h.Commands(MSG_DEC_TIME).size());
    EXPECT_EQ(std::make_pair(kOld, kA), Target(*h.Commands(MSG_DEC_TIME)[0]));
    EXPECT_EQ(1u, h.commands.size());
    EXPECT_TRUE(h.Logged("decoderrefused", "Records of decoder 02-4B-51-00-0A-01 from port -2147483647 are refused: "
                                           "the decoder is connected on port -2147483648 from the same address, "
                                           "which is asked whether it still speaks"));
    h.nMonotonic = 1'000'000;
    feed(TimeRequestSent(kOld, kA, 1'000'003'000'000));  // the probe
    // Silent past the time a live decoder reports in, short of the bound: still the decoder's.
    h.nMonotonic = kBound - 1;
    l.OnTimer();
    l.OnTimer();
    feed(Status(kNew, kA));
    EXPECT_EQ(kOld, p->GetPort());
    EXPECT_TRUE(h.closed.empty());

    switch (c.eEnd) {
      case EEnd::kAnswer: feed(Time(kOld, kA, 1'000'003'000'000, 36'003'000'000)); break;
      case EEnd::kEarlierRequestAnswered:
        feed(Time(kOld, kA, 1'000'001'000'000, 36'001'000'000));
        h.nMonotonic = kBound + 1'000'000;
        l.OnTimer();
        break;
      case EEnd::kNoAnswerThenNewcomerSpeaks:
        h.nMonotonic = kBound + 1'000'000;
        feed(Status(kNew, kA));
        break;
      case EEnd::kNoAnswerThenTick:
        h.nMonotonic = kBound + 1'000'000;
        l.OnTimer();
        break;
      case EEnd::kOldCloses: l.OnPortRemoved(kOld); break;
      case EEnd::kLostToSilence: l.OnTimer(); break;
      case EEnd::kNewcomerClosesThenAnswer:
        l.OnPortRemoved(kNew);
        feed(Time(kOld, kA, 1'000'003'000'000, 36'003'000'000));
        break;
      case EEnd::kNewcomerCloses: l.OnPortRemoved(kNew); break;
      case EEnd::kAnswerWaitsInTheQueue:
        h.nMonotonic = kBound + 1'000'000;
        h.nWaitingRecords = 1;
        feed(Status(kOld, kA));
        l.OnTimer();
        feed(Status(kNew, kA));
        EXPECT_TRUE(h.closed.empty());
        h.nWaitingRecords = 0;
        feed(Time(kOld, kA, 1'000'003'000'000, 36'003'000'000));
        break;
    }
    // Whatever came later, nothing further is handed over once the wait ended.
    h.nMonotonic += 10 * kBound;
    if (c.eEnd == EEnd::kAnswer || c.eEnd == EEnd::kNewcomerCloses || c.eEnd == EEnd::kNewcomerClosesThenAnswer ||
        c.eEnd == EEnd::kAnswerWaitsInTheQueue)
      feed(Status(kOld, kA));
    l.OnTimer();

    const bool bTaken = c.pszWhy != nullptr;
    EXPECT_EQ(c.bOldClosed ? std::vector<int32_t>{kOld} : std::vector<int32_t>{}, h.closed);
    // Nothing the newcomer sent while refused counts: no passing, and its time answer no clock.
    EXPECT_TRUE(h.Sent(MSG_DEC_PASSINGS).empty());
    EXPECT_EQ(0u, l.GetHeldCount(kA));
    EXPECT_TRUE(p->GetUntakenIds().IsEmpty());
    if (c.bOldClosed && !bTaken) {
      // Nobody waits for it: the next connection that speaks for the decoder takes it at once.
      EXPECT_FALSE(p->IsConnected());
      EXPECT_TRUE(h.Logged("decoderdisconnect", "Decoder 02-4B-51-00-0A-01: its connection -2147483648 gave no "
                                                "answer within 55.0 s and is closed; the next connection that "
                                                "speaks for it takes it"));
      h.Clear();
      feed(Status(kNext, kA));
      EXPECT_TRUE(p->IsConnected());
      EXPECT_EQ(kNext, p->GetPort());
      ASSERT_EQ(1u, h.Commands(MSG_DEC_PASSINGS_INFO).size());
      EXPECT_EQ(kNext, Target(*h.Commands(MSG_DEC_PASSINGS_INFO)[0]).first);
      ASSERT_FALSE(h.Commands(MSG_DEC_TIME).empty());
      for (CMessage* m : h.Commands(MSG_DEC_TIME)) EXPECT_EQ(kNext, Target(*m).first);
      continue;
    }
    EXPECT_EQ(bTaken ? kNew : kOld, p->GetPort());
    EXPECT_TRUE(p->IsConnected());
    if (!bTaken) {
      EXPECT_EQ(nOffset, p->GetClockOffset());
      // The probe, and later what tells the decoder's rate: all of it on the decoder's connection.
      ASSERT_FALSE(h.Commands(MSG_DEC_TIME).empty());
      for (CMessage* m : h.Commands(MSG_DEC_TIME)) EXPECT_EQ(kOld, Target(*m).first);
      continue;
    }
    // The newcomer is asked what the decoder holds, and its time, at once.
    EXPECT_TRUE(h.Logged("decoderconnect", std::string("Decoder 02-4B-51-00-0A-01 connected again from 10.0.0.5 on "
                                                       "connection -2147483647: its connection -2147483648 ") +
                                               c.pszWhy));
    ASSERT_EQ(1u, h.Commands(MSG_DEC_PASSINGS_INFO).size());
    EXPECT_EQ(kNew, Target(*h.Commands(MSG_DEC_PASSINGS_INFO)[0]).first);
    const std::vector<CMessage*> asked = h.Commands(MSG_DEC_TIME);
    ASSERT_GE(asked.size(), 2u);
    for (size_t i = 1; i < asked.size(); ++i) EXPECT_EQ(kNew, Target(*asked[i]).first);
    if (c.bOldClosed) {
      // What the old connection still delivers is not the decoder's: it takes nothing back.
      h.Clear();
      feed(Status(kOld, kA));
      feed(Passing(kOld, kA, 7, 1007, 36'007'000'000));
      EXPECT_EQ(kNew, p->GetPort());
      EXPECT_TRUE(h.sent.empty());
      EXPECT_TRUE(h.commands.empty());
    }
  }
}

// Passings held for a decoder count only on the connection that sent them. A connection from
// the decoder's address that took it over when the decoder's own gave no answer, and sent a
// passing before it was ready, is replaced (taken over in turn the same way, or closed and
// followed by another): its
// passing is dropped, never released as the decoder's, and its id is not asked for; the decoder
// is asked on its new connection for what it made meanwhile.
TEST_F(DecoderListConnectTest, PassingsHeldFromAReplacedConnectionAreDropped) {
  constexpr int32_t kOwn = INT32_MIN, kForged = INT32_MIN + 1, kBack = INT32_MIN + 2;
  constexpr uint32_t kAddress = 0x0A000005;
  constexpr int64_t kRtc = 36'000'000'000, kRequest = 1'000'000'000'000;
  struct SCase {
    const char* pszName;
    bool bClosed;  // else taken over once it gave no answer
  };
  for (const SCase& c : {SCase{"taken over", false}, SCase{"closed", true}}) {
    SCOPED_TRACE(c.pszName);
    host.Clear();
    host.peers = {{kOwn, kAddress}, {kForged, kAddress}, {kBack, kAddress}};
    CDecoderList l(host);
    const auto feed = [&](std::unique_ptr<CMessage> m) { EXPECT_TRUE(l.Dispatch(*m)); };
    // A newcomer claims the decoder, whose connection then gives no answer in time.
    const auto claim = [&](int32_t nPort) {
      feed(Status(nPort, kA));
      host.nMonotonic += CDecoderList::kProbeTimeout;
    };
    const auto ready = [&](int32_t nPort, uint32_t nLast, int64_t nRequest) {
      feed(PassingsInfo(nPort, kA, 0xFFFFFFFF, 1, 1, nLast));
      feed(TimeRequestSent(nPort, kA, nRequest));
      feed(Time(nPort, kA, nRequest, kRtc));
    };
    feed(Version(kOwn, kA));
    ready(kOwn, 0, kRequest);
    for (uint32_t n = 1; n <= 4; ++n) feed(Passing(kOwn, kA, n, 1000 + n, kRtc + n));
    // Its cable is pulled; someone at its address speaks in its name.
    claim(kForged);
    feed(Status(kForged, kA));
    ASSERT_EQ(kForged, l.FindDecoder(kA)->GetPort());
    feed(Passing(kForged, kA, 90000, 99999, kRtc + 9));
    EXPECT_EQ(1u, l.GetHeldCount(kA));
    if (c.bClosed)
      l.OnPortRemoved(kForged);
    else
      claim(kBack);

    // The decoder is back; it made 5 and 6 meanwhile.
    host.Clear();
    feed(Status(kBack, kA));
    EXPECT_EQ(kBack, l.FindDecoder(kA)->GetPort());
    EXPECT_EQ(0u, l.GetHeldCount(kA));
    EXPECT_EQ(std::vector<std::string>{"1 passings (90000 - 90000) held for decoder 02-4B-51-00-0A-01 from port "
                                       "-2147483647 are dropped: the decoder is on port -2147483646 now, which is "
                                       "asked for what it holds"},
              host.Texts("passingsdropped"));
    feed(Passing(kBack, kA, 7, 1007, kRtc + 7));
    ready(kBack, 7, kRequest + 1);
    const auto passings = PassingsOf(host.Sent(MSG_DEC_PASSINGS));
    ASSERT_EQ(1u, passings.size());
    EXPECT_EQ(1007, passings[0]->GetTransponder());
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{5, 6}}), Asked(host));
    EXPECT_EQ(4, l.FindDecoder(kA)->GetSavedLastPassingId());
  }
}

// What one connection of the listen server may add is bounded, and so is the whole list; room
// is made by forgetting the oldest decoder that is gone and never gave a passing.
TEST_F(DecoderListConnectTest, DecodersAConnectionAnnouncesAreCappedAndTheListToo) {
  constexpr int32_t kFlood = INT32_MIN + 5, kSecond = INT32_MIN + 6;
  host.settings["Devices/MaxDecodersPerConnection"] = "3";
  host.settings["Devices/MaxDecoders"] = "6";
  list.LoadSettings();
  for (uint32_t i = 0; i < 100; ++i) Feed(Version(kFlood, 0x1000 + i));
  EXPECT_EQ(3u, list.GetDecoders().size());
  EXPECT_EQ(1u, host.CountLabel("decoderlimit"));
  // A real decoder with a passing.
  Connect(2, kA);
  MakeReady(2, kA);
  Feed(Passing(2, kA, 1, 1001, 36'001'000'000));
  for (uint32_t i = 0; i < 5; ++i) Feed(Version(kSecond, 0x2000 + i));
  EXPECT_EQ(6u, list.GetDecoders().size());
  EXPECT_EQ(2u, host.CountLabel("decoderlimit"));
  // Full, and every decoder is connected: a new one is not added, and that is said once.
  host.Clear();
  Feed(Version(3, kB));
  EXPECT_EQ(nullptr, list.FindDecoder(kB));
  EXPECT_EQ(0u, host.CountLabel("decoderlimit"));

  // Their connections gone, the flood's decoders make room, the oldest first; the decoder that
  // gave a passing stays, also when it is gone too.
  list.OnPortRemoved(kFlood);
  list.OnPortRemoved(2);
  host.Clear();
  const uint32_t added[] = {kB, kC, 0x3000};
  for (uint32_t nId : added) Feed(Version(3, nId));
  for (uint32_t nId : added) EXPECT_NE(nullptr, list.FindDecoder(nId));
  for (uint32_t nId : {0x1000u, 0x1001u, 0x1002u}) EXPECT_EQ(nullptr, list.FindDecoder(nId));
  EXPECT_EQ(3u, host.CountLabel("decoderforgotten"));
  Feed(Version(3, 0x3001));
  EXPECT_EQ(nullptr, list.FindDecoder(0x3001));
  EXPECT_EQ(1u, host.CountLabel("decoderlimit"));
  ASSERT_NE(nullptr, list.FindDecoder(kA));
  EXPECT_EQ(6u, list.GetDecoders().size());
}

// A decoder refused because the list is full is asked its version again once there is room,
// also one that sends only passings: nothing else would ask it again, and what it sends would
// wait for ever.
TEST_F(DecoderListConnectTest, ADecoderRefusedForLackOfRoomIsAskedAgainOnceThereIsRoom) {
  host.settings["Devices/MaxDecoders"] = "1";
  list.LoadSettings();
  Connect(2, kA);
  Feed(Version(3, kB));
  ASSERT_EQ(nullptr, list.FindDecoder(kB));
  for (uint32_t n = 1; n <= 5; ++n) {
    Feed(Passing(3, kB, n, 1000 + n, 36'000'000'000 + n));
    // Its first passing asks for the version once; the answer is refused as well.
    if (n == 1) Feed(Version(3, kB));
  }
  ASSERT_EQ(nullptr, list.FindDecoder(kB));
  host.Clear();
  Ticks(3);
  EXPECT_TRUE(host.Commands(MSG_DEC_VERSION).empty());

  // A's connection is gone, and A never gave a passing: it may be forgotten. B is asked once.
  list.OnPortRemoved(2);
  host.Clear();
  Ticks(2);
  ASSERT_EQ(1u, host.Commands(MSG_DEC_VERSION).size());
  EXPECT_EQ(std::make_pair(3, kB), Target(*host.Commands(MSG_DEC_VERSION)[0]));
  Feed(Version(3, kB));
  ASSERT_NE(nullptr, list.FindDecoder(kB));
  EXPECT_EQ(nullptr, list.FindDecoder(kA));
  host.Clear();
  MakeReady(3, kB);
  EXPECT_EQ(5u, PassingsOf(host.Sent(MSG_DEC_PASSINGS)).size());
}

// Decoders that keep talking but never get ready (answer neither their passings info nor their
// time) make room for a newcomer once they have waited half the silence limit, the longest
// waiting first. A decoder that got ready never does, also while a sync reset has taken its
// clock offset.
TEST_F(DecoderListConnectTest, DecodersThatNeverGetReadyMakeRoomTheLongestWaitingFirst) {
  constexpr int32_t kJunk = INT32_MIN + 5;
  constexpr uint32_t kTimeBase = 0x0000D104;
  host.settings["Devices/MaxDecoders"] = "5";
  host.settings["Devices/SilenceLimit"] = "6";
  list.LoadSettings();
  Connect(1, kTimeBase);
  MakeReady(1, kTimeBase);
  Connect(2, kA, 300);
  MakeReady(2, kA);
  Connect(kJunk, 0x100);
  // Each tick every decoder still speaks.
  const auto tick = [&] {
    list.OnTimer();
    for (const CDecoder* p : std::vector<CDecoder*>(list.GetDecoders())) Feed(Status(p->GetPort(), p->GetId()));
  };
  tick();
  list.ResetSync("test");
  Connect(kJunk, 0x101);
  Connect(kJunk, 0x102);
  Feed(Version(3, kB));
  EXPECT_EQ(nullptr, list.FindDecoder(kB));
  host.Clear();
  tick();
  EXPECT_TRUE(host.Commands(MSG_DEC_VERSION).empty());
  // 0x100 has waited half the silence limit: the newcomer is asked again, and takes its place.
  tick();
  ASSERT_EQ(1u, host.Commands(MSG_DEC_VERSION).size());
  EXPECT_EQ(std::make_pair(3, kB), Target(*host.Commands(MSG_DEC_VERSION)[0]));
  Feed(Version(3, kB));
  EXPECT_NE(nullptr, list.FindDecoder(kB));
  EXPECT_EQ(nullptr, list.FindDecoder(0x100));
  EXPECT_TRUE(host.Logged("decoderforgotten", "Decoder 02-4B-51-00-01-00, connected 3 s without getting ready, is "
                                              "forgotten to make room"));
  // The next newcomer waits for the next of them; kB is the youngest.
  Feed(Version(4, kC));
  EXPECT_EQ(nullptr, list.FindDecoder(kC));
  tick();
  Feed(Version(4, kC));
  EXPECT_NE(nullptr, list.FindDecoder(kC));
  EXPECT_EQ(nullptr, list.FindDecoder(0x101));
  for (uint32_t nId : {kTimeBase, kA, kB, 0x102u}) EXPECT_NE(nullptr, list.FindDecoder(nId)) << nId;
}

// Devices.dat is never written larger than its load reads: decoders that never gave a passing
// are left out first, the newest first.
TEST_F(DecoderListConnectTest, SavedDevicesFitTheLoadLimit) {
  for (uint32_t i = 0; i < 4; ++i) Feed(Version(5, 0x100 + i));
  Connect(2, kA);
  MakeReady(2, kA);
  Feed(Passing(2, kA, 1, 1001, 36'001'000'000));
  CZBBuffer whole;
  list.SaveDevices(whole);
  const size_t nWhole = whole.GetLength();
  struct SCase {
    size_t nBudget;
    std::vector<uint32_t> kept;
  } cases[] = {
      {nWhole, {0x100, 0x101, 0x102, 0x103, kA}},
      {nWhole - 1, {0x100, 0x101, 0x102, kA}},
      {nWhole / 2, {0x100, kA}},
      {8, {}},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.nBudget);
    CZBBuffer image;
    list.SaveDevices(image, c.nBudget);
    EXPECT_LE(image.GetLength(), c.nBudget);
    CFakeHost other;
    CDecoderList read(other);
    image.Rewind();
    ASSERT_TRUE(read.LoadDevices(image, 0x01000004));
    std::vector<uint32_t> ids;
    for (const CDecoder* p : read.GetDecoders()) ids.push_back(p->GetId());
    EXPECT_EQ(c.kept, ids);
  }
  EXPECT_EQ(3u, host.CountLabel("devicessave"));
}

TEST_F(DecoderListConnectTest, DatagramsCountOnlyFromTheDecodersKnownAddress) {
  constexpr uint32_t kPeer = 0x0A000005, kReported = 0x0A000006, kOther = 0x0A000009;
  // A decoder with a TCP/IP port: its port's peer.
  host.peers[2] = kPeer;
  Connect(2, kA);
  MakeReady(2, kA);
  Feed(TimeRequestSent(2, kA, 77));
  list.OnDatagramRecord(*Time(-1, kA, 77, 99), kOther);
  EXPECT_EQ(1u, list.GetRefusedDatagrams());
  EXPECT_EQ(1u, host.CountLabel("udprefused"));
  EXPECT_EQ(1'000'000'000'000, list.FindDecoder(kA)->GetLastHandledRequestId());
  list.OnDatagramRecord(*Time(-1, kA, 77, 99), kPeer);
  EXPECT_EQ(77, list.FindDecoder(kA)->GetLastHandledRequestId());

  // A serial decoder: the address it reported over its port, not one a datagram claims.
  Connect(7, kB);
  list.OnDatagramRecord(*Network(-1, kB, kOther), kOther);
  EXPECT_EQ(2u, list.GetRefusedDatagrams());
  Feed(Network(7, kB, kReported));
  list.OnDatagramRecord(*Status(-1, kB), kReported);
  EXPECT_EQ(2u, list.GetRefusedDatagrams());

  // A decoder heard only by UDP: the source of its first datagram.
  list.OnDatagramRecord(*Version(-1, kC), kOther);
  CDecoder* pC = list.FindDecoder(kC);
  ASSERT_NE(nullptr, pC);
  EXPECT_FALSE(pC->HasPort());
  EXPECT_EQ(kOther, pC->GetLearnedAddress());
  list.OnDatagramRecord(*Status(-1, kC), kPeer);
  EXPECT_EQ(3u, list.GetRefusedDatagrams());
  // Not heard for a whole poll period, it may come back from elsewhere.
  list.Refresh();
  list.Refresh();
  EXPECT_EQ(0u, pC->GetLearnedAddress());
  list.OnDatagramRecord(*Status(-1, kC), kPeer);
  EXPECT_EQ(3u, list.GetRefusedDatagrams());
  EXPECT_EQ(kPeer, pC->GetLearnedAddress());
}

// A connected decoder with a port takes only time answers by UDP; one whose port is lost has
// the port reopened when it is heard.
TEST_F(DecoderListConnectTest, DatagramOfADecoderWithAPort) {
  host.peers[2] = 0x0A000005;
  Connect(2, kA);
  host.Clear();
  list.OnDatagramRecord(*Status(-1, kA, 60), 0x0A000005);
  EXPECT_TRUE(host.Sent(MSG_DEC_DECODER_STATUS).empty());
  Ticks(20);
  host.Clear();
  list.OnDatagramRecord(*Status(-1, kA), 0x0A000005);
  EXPECT_EQ(std::vector<int32_t>{2}, host.reconnected);
  EXPECT_EQ(1u, host.Sent(MSG_DEC_DECODER_STATUS).size());
}

TEST_F(DecoderListConnectTest, DatagramsCreateDecodersOnlyUpToTheSetting) {
  host.settings["Devices/MaxUDPDecoders"] = "2";
  list.LoadSettings();
  for (uint32_t i = 1; i <= 4; ++i) list.OnDatagramRecord(*Version(-1, 0x100 + i), 0x0A000000 + i);
  EXPECT_EQ(2u, list.GetDecoders().size());
  EXPECT_EQ(1u, host.CountLabel("decoderlimit"));
  // Decoders on ports are not held back by it.
  Connect(1, kA);
  EXPECT_EQ(3u, list.GetDecoders().size());
}

// Auto-connect reaches a decoder heard only by UDP at its known address on TCP port 5403, at
// once and then every 21 seconds while it has no port.
TEST_F(DecoderListConnectTest, AutoConnectUsesTheKnownAddress) {
  host.settings["Devices/Count"] = "1";
  host.settings["Devices/Device0/MACAddress"] = "02-4b-51-00-0c-03";
  list.LoadSettings();
  list.OnDatagramRecord(*Version(-1, kC), 0xC0A8010A);
  // What a datagram claims as the decoder's address is not where it is reached.
  list.OnDatagramRecord(*Network(-1, kC, 0x08080808), 0xC0A8010A);
  list.OnTimer();
  ASSERT_EQ(1u, host.connectedHosts.size());
  EXPECT_EQ(std::make_pair(std::string("192.168.1.10"), 5403u), host.connectedHosts[0]);
  for (int i = 0; i < 20; ++i) {
    list.FindDecoder(kC)->SetSeen(true);
    list.OnTimer();
  }
  EXPECT_EQ(1u, host.connectedHosts.size());
  list.OnTimer();
  EXPECT_EQ(2u, host.connectedHosts.size());
}

TEST_F(DecoderListConnectTest, RefreshClearsSeenOfDecodersNotConnected) {
  Connect(2, kA);
  list.OnDatagramRecord(*Version(-1, kC), 0x0A000001);
  host.Clear();
  list.Refresh();
  EXPECT_FALSE(list.FindDecoder(kC)->IsSeen());
  EXPECT_TRUE(list.FindDecoder(kA)->IsSeen());
  ASSERT_EQ(1u, host.Sent(MSG_DEC_DECODER_MODIFIED).size());
  host.Clear();
  list.Refresh();
  EXPECT_TRUE(host.sent.empty());
}

TEST_F(DecoderListConnectTest, PeriodicCommandsGoToConnectedDecoders) {
  Connect(2, kA);
  Connect(3, kB);
  host.Clear();
  for (int i = 0; i < 190; ++i) {
    Feed(Status(2, kA));
    Feed(Status(3, kB));
    list.OnTimer();
  }
  // Every 32 seconds for each; the ping-box request every 182 only for a decoder with boxes.
  EXPECT_EQ(2u * 5u, host.Commands(MSG_DEC_COMMAND_1103).size());
  EXPECT_TRUE(host.Commands(MSG_DEC_PINGBOX).empty());
}

}  // namespace
