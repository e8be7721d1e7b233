// The port list and the decoder list fed scripted messages of the decoder module through a
// fake decoder-module client: what they keep, what the observers hear and what they send.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DecoderListsTestSupport.h"

namespace {

using namespace dmtest;

// Copies the bytes into a vector, so that a failed EXPECT_EQ compares contents instead of pointers
// and prints both sides.
std::vector<uint8_t> Payload(const CZBBuffer& b) { return {b.GetData(), b.GetData() + b.GetLength()}; }

// Each test gets its own lists, module and log. Messages go in through Feed, the watcher and the
// module write to m_log, and Take hands over what was written since the last look.
class DecoderListsTest : public testing::Test {
 protected:
  DecoderListsTest() { m_watcher.Attach(&m_comm); }

  // Routes by message id: the range from MSG_DEC_PORT_LIST to MSG_DEC_PORT_VALUE goes to the port
  // list, anything else to the decoder list. The message is destroyed on return, so whatever a
  // list keeps must be its own copy.
  void Feed(std::unique_ptr<CMessage> p) {
    if (p->m_nId >= MSG_DEC_PORT_LIST && p->m_nId <= MSG_DEC_PORT_VALUE)
      m_comm.m_ports.OnMessage(*p);
    else
      m_comm.m_decoders.OnMessage(*p);
  }
  // The log since the last call.
  CallLog Take() {
    // Swapping empties m_log without replacing the object. The module, the client and the watcher
    // hold on to that very object, so it has to stay the same one for the whole test.
    CallLog out;
    out.swap(m_log);
    return out;
  }
  // at() throws when fewer messages were sent, so a missing message fails the test instead of
  // reading past the end of the vector.
  const CMessage& Sent(size_t n) { return *m_module.m_sent.at(n); }

  // The order of these members matters. The log comes first because the others refer to it, and
  // the module precedes the client that is built on it. Destruction runs backwards, so the log
  // outlives everything that writes to it.
  CallLog m_log;
  CModule m_module{&m_log};
  CFakeDMComm m_comm{&m_module, m_log};
  CProbeObserver m_watcher{"w", m_log};
};

// --- port list -----------------------------------------------------------------------------

TEST_F(DecoderListsTest, PortListKeepsOneRecordPerIdAndRefreshesItInPlace) {
  Feed(PortList({Port(4, "a"), Port(6, "x")}));
  // Kept as a raw pointer to compare with later: an equal pointer with new values proves that the
  // record was refreshed and not replaced.
  CDMPort* pHeld = m_comm.m_ports.GetPort(4);
  ASSERT_NE(pHeld, nullptr);
  EXPECT_EQ(Take(), (CallLog{"w:portsloaded"}));

  // Two entries for one id: the second's values, in the record observers already hold.
  Feed(PortList({Port(4, "b"), Port(4, "c"), Port(5, "y")}));
  EXPECT_EQ(m_comm.m_ports.GetPortCount(), 3);  // a list never removes a port it leaves out
  EXPECT_EQ(m_comm.m_ports.GetPort(4), pHeld);
  EXPECT_EQ(pHeld->GetHost(), "c");
  EXPECT_EQ(Take(), (CallLog{"w:portsloaded"}));

  // An add for a held id reads into the held record too.
  Feed(PortMessage(MSG_DEC_PORT_ADDED, Port(4, "d")));
  EXPECT_EQ(m_comm.m_ports.GetPort(4), pHeld);
  EXPECT_EQ(pHeld->GetHost(), "d");
  Feed(PortMessage(MSG_DEC_PORT_ADDED, Port(9, "new")));
  EXPECT_EQ(Take(), (CallLog{"w:portadded:4:d", "w:portadded:9:new"}));

  // The walk goes by id and not by arrival: 4 and 6 came first, then 5, then 9, yet 5 stands
  // between 4 and 6.
  std::vector<int32_t> ids;
  for (CDMPort* p = m_comm.m_ports.GetFirstPort(); p; p = m_comm.m_ports.GetNextPort()) ids.push_back(p->GetId());
  EXPECT_EQ(ids, (std::vector<int32_t>{4, 5, 6, 9}));
}

TEST_F(DecoderListsTest, PortModifyAndRemove) {
  Feed(PortList({Port(1, "a"), Port(2, "b")}));
  Take();

  // Unknown ids change nothing and tell nobody; the rest of the payload is not even read.
  auto pUnknown = PortMessage(MSG_DEC_PORT_MODIFIED, Port(7, "z"));
  // Six bytes leave the four of the id and two of the record. A handler that read the whole port
  // before looking up the id would fail here and leave a log item, which the empty log below rules
  // out.
  pUnknown->SetLength(6);
  Feed(std::move(pUnknown));
  auto pUnknownRemove = FromDecoderModule(MSG_DEC_PORT_REMOVED);
  pUnknownRemove->WriteUInt(7);
  // Writing leaves the position at the end, so the message must be rewound before a list can read
  // the id from its start.
  pUnknownRemove->Rewind();
  Feed(std::move(pUnknownRemove));
  EXPECT_EQ(Take(), CallLog{});
  EXPECT_EQ(m_comm.m_ports.GetPortCount(), 2);

  Feed(PortMessage(MSG_DEC_PORT_MODIFIED, Port(2, "bb")));
  EXPECT_EQ(m_comm.m_ports.GetPort(2)->GetHost(), "bb");

  // The removed port is still whole while the observers hear of it, then gone.
  auto pRemove = FromDecoderModule(MSG_DEC_PORT_REMOVED);
  pRemove->WriteUInt(2);
  pRemove->Rewind();
  Feed(std::move(pRemove));
  // Both notifications are taken together. The second still carries the host "bb", which the
  // watcher reads from the record during the call, so the record may be freed only after the
  // observers have returned.
  EXPECT_EQ(Take(), (CallLog{"w:portmodified:2:bb", "w:portremoved:2:bb"}));
  EXPECT_EQ(m_comm.m_ports.GetPort(2), nullptr);
  EXPECT_EQ(m_comm.m_ports.GetPortCount(), 1);
}

TEST_F(DecoderListsTest, PortRequestsGoOutAtOnceOnlyForKnownPorts) {
  Feed(PortList({Port(1, "a")}));
  Take();
  // Port 8 is not in the list, so both requests must end before anything is sent, and ModifyPort
  // must return null instead of queueing a change.
  m_comm.m_ports.RemovePort(8);
  m_comm.m_ports.SendPortValue(8, 5);
  EXPECT_TRUE(m_module.m_sent.empty());
  EXPECT_EQ(m_comm.m_ports.ModifyPort(8), nullptr);

  m_comm.m_ports.RemovePort(1);
  // The bytes all differ, so the payload check shows the order on the wire: the id as 1, 0, 0, 0
  // and the value low byte first as DD, CC, BB, AA.
  m_comm.m_ports.SendPortValue(1, 0xAABBCCDD);
  ASSERT_EQ(m_module.SentIds(), (std::vector<uint16_t>{MSG_DEC_PORT_REMOVED, MSG_DEC_PORT_VALUE}));
  EXPECT_EQ(Payload(Sent(0)), (std::vector<uint8_t>{1, 0, 0, 0}));
  EXPECT_EQ(Payload(Sent(1)), (std::vector<uint8_t>{1, 0, 0, 0, 0xDD, 0xCC, 0xBB, 0xAA}));
  for (const auto& p : m_module.m_sent) EXPECT_EQ(p->m_To, DecoderModule());
  // The removal waits for the decoder module's broadcast.
  EXPECT_NE(m_comm.m_ports.GetPort(1), nullptr);
}

TEST_F(DecoderListsTest, PortCommitSendsNewThenChangedInQueueOrder) {
  Feed(PortList({Port(1, "a"), Port(2, "b")}));
  // Queued as change of 2, new port, change of 1. The commit must send the new port first and then
  // the changes in the order they were queued, 2 before 1, which is neither id order nor plain
  // queue order.
  CModifyPort* pChanged2 = m_comm.m_ports.ModifyPort(2);
  CModifyPort* pNew = m_comm.m_ports.NewPort();
  CModifyPort* pChanged1 = m_comm.m_ports.ModifyPort(1);
  ASSERT_TRUE(pChanged2 && pNew && pChanged1);
  // A new port carries id 0, and its TCP port is the default 5400 rather than the 5403 that the
  // Port helper fills in.
  EXPECT_EQ(pNew->GetId(), 0);
  EXPECT_EQ(pNew->GetTcpPort(), 5400u);
  pNew->SetType(CDMPort::kUsb);
  pChanged2->SetHost("b2");
  pChanged1->SetOpened(true);
  // Queued changes leave the list alone until the decoder module answers.
  EXPECT_EQ(m_comm.m_ports.GetPort(2)->GetHost(), "b");

  // The expected bytes are written before the commit, because the commit empties the queue and the
  // change records are not touched after it.
  CZBBuffer wantNew, want2, want1;
  pNew->Write(wantNew);
  pChanged2->Write(want2);
  pChanged1->Write(want1);
  m_comm.m_ports.CommitChanges();
  ASSERT_EQ(m_module.SentIds(), (std::vector<uint16_t>{MSG_DEC_PORT_ADDED, MSG_DEC_PORT_MODIFIED, MSG_DEC_PORT_MODIFIED}));
  EXPECT_EQ(Payload(Sent(0)), Payload(wantNew));
  EXPECT_EQ(Payload(Sent(1)), Payload(want2));
  EXPECT_EQ(Payload(Sent(2)), Payload(want1));
  EXPECT_TRUE(m_comm.m_ports.GetChanges().IsEmpty());

  // A second commit finds an empty queue and sends nothing, so the count stays at the three
  // messages of the first.
  m_comm.m_ports.CommitChanges();
  EXPECT_EQ(m_module.m_sent.size(), 3u);
}

TEST_F(DecoderListsTest, FindPortMatchesHostExactlyAndTakesTheLowestId) {
  // Ports 7 and 5 both match "localhost" and 5403. Port 7 arrived first, so the answer 5 shows
  // that the lowest id decides, and port 3 shows that a lower id does not help when the TCP port
  // differs.
  Feed(PortList({Port(7, "localhost", 5403), Port(3, "localhost", 5400), Port(5, "localhost", 5403)}));
  CDMPort* p = m_comm.m_ports.FindPort("localhost", 5403);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->GetId(), 5);
  EXPECT_EQ(m_comm.m_ports.FindPort("Localhost", 5403), nullptr);
  EXPECT_EQ(m_comm.m_ports.FindPort("localhost", 5409), nullptr);

  // Clearing is silent: the only entry in the log comes from the list message fed at the start.
  m_comm.m_ports.Clear();
  EXPECT_EQ(m_comm.m_ports.GetPortCount(), 0);
  EXPECT_EQ(Take(), (CallLog{"w:portsloaded"}));
}

// --- decoder list --------------------------------------------------------------------------

TEST_F(DecoderListsTest, DecoderListThenAddRefreshesInPlace) {
  // The message is kept here instead of going through Feed, because the test reads on in it after
  // the list has taken its part.
  auto pList = DecoderList({{10, "First"}, {20, "Second"}});
  CMessage& list = *pList;
  m_comm.m_decoders.OnMessage(list);
  // The list notifies nobody (the client does, after the time-base settings it reads here).
  EXPECT_EQ(Take(), CallLog{});
  // The position must stand exactly behind the last decoder's state. If the list read one byte too
  // many or too few, neither this byte nor the number after it would come out right.
  EXPECT_EQ(list.GetByte(), 1);
  EXPECT_EQ(list.GetUInt(), 0xABCDEFu);
  ASSERT_EQ(m_comm.m_decoders.GetDecoderCount(), 2);
  CDMDecoder* pFirst = m_comm.m_decoders.FindDecoder(10);
  ASSERT_NE(pFirst, nullptr);
  // One default report serves as a marker. It is still there after the add below only if the
  // record stayed in place and its history was not emptied.
  pFirst->AddStatus(CDMStatus());

  Feed(DecoderMessage(MSG_DEC_DECODER_ADDED, {10, "Renamed", 300}));
  EXPECT_EQ(m_comm.m_decoders.GetDecoderCount(), 2);
  EXPECT_EQ(m_comm.m_decoders.FindDecoder(10), pFirst);
  EXPECT_EQ(pFirst->GetName(), "Renamed");
  EXPECT_EQ(pFirst->GetStatusHistory().GetCount(), 1);  // still connected: the history stays
  EXPECT_EQ(Take(), (CallLog{"w:decoderadded:10:Renamed:gate300"}));

  // A new decoder joins the arrival order at the end, whatever its id.
  Feed(DecoderMessage(MSG_DEC_DECODER_ADDED, {5, "Third"}));
  std::vector<uint32_t> order;
  for (CDMDecoder* p = m_comm.m_decoders.GetFirstDecoder(); p; p = m_comm.m_decoders.GetNextDecoder())
    order.push_back(p->GetId());
  EXPECT_EQ(order, (std::vector<uint32_t>{10, 20, 5}));
}

TEST_F(DecoderListsTest, DecoderListReadsEachEntrysStateAndRepeatedIdsRefreshOneDecoder) {
  // Decoder 10 comes twice with B in between. The later entry wins for name and state (6 and not
  // 4), while the decoder keeps its first place at index 0.
  SDecoder a{10, "A"}, again{10, "A2"}, b{20, "B"};
  a.nState = 4;
  again.nState = 6;
  Feed(DecoderList({a, b, again}));
  ASSERT_EQ(m_comm.m_decoders.GetDecoderCount(), 2);
  EXPECT_EQ(m_comm.m_decoders.FindDecoder(10)->GetName(), "A2");
  EXPECT_EQ(m_comm.m_decoders.FindDecoder(10)->GetState().m_nState, 6);
  EXPECT_EQ(m_comm.m_decoders.GetDecoders().ElementAt(0)->GetId(), 10u);
}

TEST_F(DecoderListsTest, ModifyNotifiesTheWatchedChanges) {
  // The starting point of the steps below: gate time 240, port 1, assigned timeline 2 and word 8
  // equal to 8.
  Feed(DecoderList({{10, "D", 240, 1, 2, 8}}));
  Take();
  // Each step changes decoder 10 ("D") to the gate time, port, timeline and word 8 it names.
  struct Case {
    // The steps build on each other, so their order matters. The "was" number is the value held
    // before the message: the timeline goes from 2 to 3 and reports was2. In the last step the
    // port goes from 1 to 4 while timeline and word 8 stay, and both notifications still come,
    // with the unchanged 3 and 9.
    const char* pszWhat;
    int32_t nGate, nPort, nTimeline, nWord8;
    CallLog heard;
  };
  const Case cases[] = {
      {"gate time only", 300, 1, 2, 8, {"w:decodermodified:10:D:gate300"}},
      {"assigned timeline", 300, 1, 3, 8, {"w:decodermodified:10:D:gate300", "w:valuechanged:10:D:gate300:was2"}},
      {"word 8", 300, 1, 3, 9, {"w:decodermodified:10:D:gate300", "w:referencechanged:10:D:gate300:was8"}},
      {"port",
       300, 4, 3, 9,
       {"w:decodermodified:10:D:gate300", "w:valuechanged:10:D:gate300:was3", "w:referencechanged:10:D:gate300:was9"}},
  };
  for (const Case& c : cases) {
    Feed(DecoderMessage(MSG_DEC_DECODER_MODIFIED, {10, "D", c.nGate, c.nPort, c.nTimeline, c.nWord8}));
    EXPECT_EQ(Take(), c.heard) << c.pszWhat;
  }
  // Unknown decoders are ignored.
  Feed(DecoderMessage(MSG_DEC_DECODER_MODIFIED, {11, "X"}));
  // A state message for an unknown decoder must neither notify nor create a decoder, hence the
  // count of 1 below.
  Feed(StateMessage(11, 3));
  EXPECT_EQ(Take(), CallLog{});
  EXPECT_EQ(m_comm.m_decoders.GetDecoderCount(), 1);

  Feed(StateMessage(10, 3));
  EXPECT_EQ(Take(), (CallLog{"w:decoderstate:10:D:gate300:3"}));
}

TEST_F(DecoderListsTest, StatusReportsGoToKnownDecodersOnly) {
  Feed(DecoderList({{10, "D"}}));
  Take();
  CDMStatus status;
  status.m_nDecoderId = 99;
  // The return value tells whether the report found its decoder; 99 is not in the list, so the
  // report is turned away.
  EXPECT_FALSE(m_comm.m_decoders.OnDecoderStatus(status));
  status.m_nDecoderId = 10;
  status.m_nNoise = 60;
  EXPECT_TRUE(m_comm.m_decoders.OnDecoderStatus(status));
  // The list looks the decoder up through its client, which is what writes these two lines. No
  // observer line appears, so the list itself does not announce reports.
  EXPECT_EQ(Take(), (CallLog{"comm:finddecoder:99", "comm:finddecoder:10"}));
  const CDMDecoder* p = m_comm.m_decoders.FindDecoder(10);
  ASSERT_NE(p->GetLastStatus(), nullptr);
  EXPECT_EQ(p->GetLastStatus()->m_nNoise, 60);

  // A decoder reported as not connected loses its reports.
  Feed(DecoderMessage(MSG_DEC_DECODER_MODIFIED, {10, "D", 240, 1, 1, 0, 0}));
  // The last 0 in the message is the connected word. The pointer p is still good because a
  // modification reads into the held record.
  EXPECT_EQ(p->GetStatusHistory().GetCount(), 0);
}

TEST_F(DecoderListsTest, DecoderCommandsGoOutAtOnceOnlyForKnownDecoders) {
  Feed(DecoderList({{0x123456, "D"}}));
  // All three commands check the id against the list first, so a decoder it does not hold causes
  // no message at all.
  m_comm.m_decoders.PowerOffDecoder(0x654321);
  m_comm.m_decoders.ResetDecoder(0x654321);
  m_comm.m_decoders.ClearDecoderPassings(0x654321);
  EXPECT_EQ(m_comm.m_decoders.ModifyDecoder(0x654321), nullptr);
  EXPECT_TRUE(m_module.m_sent.empty());

  m_comm.m_decoders.PowerOffDecoder(0x123456);
  m_comm.m_decoders.ResetDecoder(0x123456);
  m_comm.m_decoders.ClearDecoderPassings(0x123456);
  ASSERT_EQ(m_module.SentIds(), (std::vector<uint16_t>{MSG_DEC_POWER_OFF, MSG_DEC_RESET_DECODER, MSG_DEC_CLEAR_DECODER}));
  for (const auto& p : m_module.m_sent) {
    // The three commands share one payload, the id as four bytes with the low byte first: 0x123456
    // goes out as 56 34 12 00.
    EXPECT_EQ(Payload(*p), (std::vector<uint8_t>{0x56, 0x34, 0x12, 0x00}));
    EXPECT_EQ(p->m_To, DecoderModule());
  }
}

TEST_F(DecoderListsTest, DecoderCommitSendsChangeRequestsInQueueOrder) {
  Feed(DecoderList({{10, "A"}, {20, "B"}}));
  // Decoder 20 is changed first although 10 stands first in the list, so the order of the two
  // messages shows that the queue decides.
  CModifyDecoder* pB = m_comm.m_decoders.ModifyDecoder(20);
  CModifyDecoder* pA = m_comm.m_decoders.ModifyDecoder(10);
  ASSERT_TRUE(pA && pB);
  pB->SetGateTime(500);
  pA->SetTimelineName("Pit in");
  // The change sits in its own record. The listed decoder keeps the default gate time 240 and not
  // the queued 500.
  EXPECT_EQ(m_comm.m_decoders.FindDecoder(20)->GetGateTime(), 240);

  CZBBuffer wantB, wantA;
  pB->Write(wantB);
  pA->Write(wantA);
  m_comm.m_decoders.CommitChanges();
  ASSERT_EQ(m_module.SentIds(), (std::vector<uint16_t>{MSG_DEC_DECODER_MODIFIED, MSG_DEC_DECODER_MODIFIED}));
  EXPECT_EQ(Payload(Sent(0)), Payload(wantB));
  EXPECT_EQ(Payload(Sent(1)), Payload(wantA));
  EXPECT_TRUE(m_comm.m_decoders.GetChanges().IsEmpty());
}

TEST_F(DecoderListsTest, RequestsAskTheBoundDecoderModule) {
  m_comm.m_ports.RequestPorts();
  m_comm.m_decoders.RequestDecoders();
  ASSERT_EQ(m_module.SentIds(), (std::vector<uint16_t>{MSG_DEC_PORT_LIST, MSG_DEC_DECODER_LIST}));
  for (const auto& p : m_module.m_sent) {
    // A request is just its message id with an empty payload; the same id comes back from the
    // decoder module with the list as its content.
    EXPECT_EQ(p->GetLength(), 0u);
    EXPECT_EQ(p->m_To, DecoderModule());
  }
}

// --- messages that do not decode -----------------------------------------------------------

// Each bad message is dropped whole with a log item: the lists keep what they held, nobody is
// told, and nothing is half applied.
TEST_F(DecoderListsTest, BadMessagesAreDroppedWhole) {
  struct Case {
    const char* pszWhat;
    std::function<std::unique_ptr<CMessage>()> make;
  };
  // Shortens the payload from its end and rewinds it, so that reading starts normally and runs out
  // of bytes on the way.
  auto cut = [](std::unique_ptr<CMessage> p, uint32_t nLess) {
    p->SetLength(p->GetLength() - nLess);
    p->Rewind();
    return p;
  };
  // Two of the cuts rest on the layout. A port with an empty host takes 45 bytes, so cutting 43
  // leaves two of the four id bytes. The settings behind a decoder list take 1 + 4 + 4 + 4 + 15 =
  // 28 bytes, so cutting 30 removes them and the last two bytes of the second decoder's state.
  const Case cases[] = {
      {"port list cut in its last entry", [&] { return cut(PortList({Port(1, "new1"), Port(3, "new3")}), 1); }},
      {"port list counting more entries than it holds", [&] {
         auto p = PortList({Port(1, "new1")});
         p->WriteInt(5);  // the count comes first
         p->Rewind();
         return p;
       }},
      {"port list without a count", [&] { return cut(PortList({}), 1); }},
      {"port added cut short", [&] { return cut(PortMessage(MSG_DEC_PORT_ADDED, Port(1, "new1")), 3); }},
      {"port modified cut short", [&] { return cut(PortMessage(MSG_DEC_PORT_MODIFIED, Port(1, "new1")), 2); }},
      {"port removed without an id", [&] { return cut(PortMessage(MSG_DEC_PORT_REMOVED, Port(1, "")), 43); }},
      {"decoder list cut in a state", [&] { return cut(DecoderList({{10, "new"}, {30, "new"}}), 30); }},
      {"decoder list counting more than it holds", [&] {
         auto p = DecoderList({{10, "new"}});
         // Overwrites the real count of 1. After the one decoder only the 28 bytes of settings are
         // left, too few for another record, so the read must stop there whatever the count says.
         p->WriteInt(1000000);
         p->Rewind();
         return p;
       }},
      {"decoder added cut short", [&] { return cut(DecoderMessage(MSG_DEC_DECODER_ADDED, {30, "new"}), 1); }},
      {"decoder modified cut short", [&] {
         // These values differ from the held decoder's, and the connected word is 0. Were any of
         // it applied, the gate time 240 or the single report checked below would be gone.
         SDecoder s{10, "new", 999, 7, 7, 7, 0};
         return cut(DecoderMessage(MSG_DEC_DECODER_MODIFIED, s), 4);
       }},
      {"decoder state cut short", [&] { return cut(StateMessage(10, 9), 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszWhat);
    // Each case starts from its own client and lists, so one that does apply something cannot
    // disturb the next.
    CallLog log;
    CModule module(&log);
    CFakeDMComm comm(&module, log);
    CProbeObserver watcher("w", log);
    watcher.Attach(&comm);
    {
      auto p = PortList({Port(1, "old1"), Port(2, "old2")});
      comm.m_ports.OnMessage(*p);
      auto q = DecoderList({{10, "old"}});
      comm.m_decoders.OnMessage(*q);
      comm.m_decoders.FindDecoder(10)->AddStatus(CDMStatus());
    }
    // Drops the notification of the setup, so that the log holds only what the bad message causes.
    log.clear();

    auto pBad = c.make();
    if (pBad->m_nId <= MSG_DEC_PORT_VALUE)
      comm.m_ports.OnMessage(*pBad);
    else
      comm.m_decoders.OnMessage(*pBad);
    // Exactly one log item and no observer line: the message was noticed, and nobody was told of a
    // change.
    EXPECT_EQ(log, (CallLog{"log:decodermessage"}));
    EXPECT_TRUE(pBad->IsFailed());
    ASSERT_EQ(module.m_logTexts.size(), 1u);
    // The blank after the number keeps a shorter id from matching the beginning of a longer one.
    EXPECT_NE(module.m_logTexts[0].find("Message " + Str(pBad->m_nId) + " "), std::string::npos);

    EXPECT_EQ(comm.m_ports.GetPortCount(), 2);
    EXPECT_EQ(comm.m_ports.GetPort(1)->GetHost(), "old1");
    // Port 3 and decoder 30 occur only in bad messages. Their absence shows that complete entries
    // in front of the cut were not added either.
    EXPECT_EQ(comm.m_ports.GetPort(3), nullptr);
    ASSERT_EQ(comm.m_decoders.GetDecoderCount(), 1);
    const CDMDecoder* pDecoder = comm.m_decoders.FindDecoder(10);
    EXPECT_EQ(pDecoder->GetName(), "old");
    EXPECT_EQ(pDecoder->GetGateTime(), 240);
    EXPECT_EQ(pDecoder->GetState().m_nState, 1);
    EXPECT_EQ(pDecoder->GetStatusHistory().GetCount(), 1);
  }
}

TEST_F(DecoderListsTest, OtherIdsAreIgnored) {
  // This message and the next are not even rewound: the lists must pass over the id without
  // reading, since a failed read would leave a log item.
  auto p = FromDecoderModule(MSG_DEC_PORT_VALUE);
  p->WriteUInt(1);
  m_comm.m_ports.OnMessage(*p);
  auto q = FromDecoderModule(MSG_DEC_DECODER_STATUS);
  q->WriteUInt(1);
  m_comm.m_decoders.OnMessage(*q);
  auto r = DecoderList({{1, "x"}});
  m_comm.m_ports.OnMessage(*r);
  EXPECT_EQ(Take(), CallLog{});
  EXPECT_EQ(m_comm.m_ports.GetPortCount(), 0);
  EXPECT_EQ(m_comm.m_decoders.GetDecoderCount(), 0);
}

// --- observers -----------------------------------------------------------------------------

// An observer that runs a step of its own while it is being called.
class CActingObserver : public CProbeObserver {
 public:
  using CProbeObserver::CProbeObserver;
  std::function<void()> m_onPortsLoaded;
  void OnPortsLoaded() override {
    // The call is logged before the step runs, so the log shows this observer even when its step
    // changes who is attached.
    CProbeObserver::OnPortsLoaded();
    if (m_onPortsLoaded) m_onPortsLoaded();
  }
};

// Attaching twice makes one link, counted once on each side, and b is called before a because it
// was attached first. Detaching twice is as harmless as once.
TEST(DMCommObserverLinks, CalledOncePerEventInAttachOrder) {
  CallLog log;
  CModule module(&log);
  CFakeDMComm comm(&module, log);
  CProbeObserver a("a", log), b("b", log);
  b.Attach(&comm);
  a.Attach(&comm);
  a.Attach(&comm);
  EXPECT_EQ(comm.GetObserverCount(), 2);
  EXPECT_EQ(a.GetClientCount(), 1);
  comm.m_ports.OnMessage(*PortList({}));
  EXPECT_EQ(log, (CallLog{"b:portsloaded", "a:portsloaded"}));

  log.clear();
  b.Detach(&comm);
  b.Detach(&comm);
  comm.m_ports.OnMessage(*PortList({}));
  EXPECT_EQ(log, (CallLog{"a:portsloaded"}));
  EXPECT_FALSE(b.IsAttachedTo(&comm));
  EXPECT_FALSE(comm.HasObserver(&b));
}

TEST(DMCommObserverLinks, ObserversLeavingOrArrivingDuringACall) {
  CallLog log;
  CModule module(&log);
  CFakeDMComm comm(&module, log);
  // Held by pointer so that it can be destroyed in the middle of the notification, before its own
  // turn has come.
  auto pLeaver = std::make_unique<CProbeObserver>("leaver", log);
  CActingObserver first("first", log);
  CProbeObserver late("late", log);
  first.Attach(&comm);
  pLeaver->Attach(&comm);
  // The first observer destroys the next one and attaches a new one during its call.
  first.m_onPortsLoaded = [&] {
    pLeaver.reset();
    late.Attach(&comm);
  };
  comm.m_ports.OnMessage(*PortList({}));
  // The destroyed observer is skipped, and the one attached during the call hears nothing of the
  // event in progress; it joins from the next one on.
  EXPECT_EQ(log, (CallLog{"first:portsloaded"}));

  log.clear();
  first.m_onPortsLoaded = nullptr;
  comm.m_ports.OnMessage(*PortList({}));
  EXPECT_EQ(log, (CallLog{"first:portsloaded", "late:portsloaded"}));
}

TEST(DMCommObserverLinks, EitherSideMayGoFirst) {
  CallLog log;
  CModule module(&log);
  auto pOne = std::make_unique<CFakeDMComm>(&module, log);
  CFakeDMComm two(&module, log);
  {
    // This observer goes out of scope while attached to two clients, and each of them must have
    // dropped it by then.
    CProbeObserver gone("gone", log);
    gone.Attach(pOne.get());
    gone.Attach(&two);
  }
  EXPECT_EQ(pOne->GetObserverCount(), 0);
  EXPECT_EQ(two.GetObserverCount(), 0);

  CProbeObserver stays("stays", log);
  stays.Attach(pOne.get());
  stays.Attach(&two);
  // The other direction: the client goes first, and the observer must forget that one link and
  // keep the one to the second client.
  pOne.reset();
  EXPECT_EQ(stays.GetClientCount(), 1);
  EXPECT_TRUE(stays.IsAttachedTo(&two));
  two.m_ports.OnMessage(*PortList({}));
  EXPECT_EQ(log, (CallLog{"stays:portsloaded"}));
}

TEST(DMCommObserverLinks, TheCursorWalksInAttachOrderAndEndsWhenItsObserverLeaves) {
  CallLog log;
  CModule module(&log);
  CFakeDMComm comm(&module, log);
  EXPECT_EQ(comm.GetFirstObserver(), nullptr);
  // Asking for the next observer on an empty list gives null and not an error.
  EXPECT_EQ(comm.GetNextObserver(), nullptr);

  CProbeObserver a("a", log), c("c", log), d("d", log);
  auto pB = std::make_unique<CProbeObserver>("b", log);
  for (CDMCommObserver* p : std::initializer_list<CDMCommObserver*>{&a, pB.get(), &c, &d}) p->Attach(&comm);
  // Another observer leaving keeps the cursor where it stands.
  EXPECT_EQ(comm.GetFirstObserver(), &a);
  c.Detach(&comm);
  // c left while the cursor stood on a, so the walk goes on with b and then steps straight to d.
  EXPECT_EQ(comm.GetNextObserver(), pB.get());
  EXPECT_EQ(comm.GetNextObserver(), &d);
  EXPECT_EQ(comm.GetNextObserver(), nullptr);
  EXPECT_EQ(comm.GetNextObserver(), nullptr);

  // The observer under the cursor going away ends the walk, also when a new observer comes to
  // stand where it was in memory: the walk never goes on from an observer that left.
  std::optional<CProbeObserver> slot;
  // The optional provides fixed storage: an observer built in it again gets the address of the one
  // before, which the last part of this test depends on.
  slot.emplace("e", log);
  slot->Attach(&comm);
  EXPECT_EQ(comm.GetFirstObserver(), &a);
  EXPECT_EQ(comm.GetNextObserver(), pB.get());
  // The cursor stands on b when b is destroyed. The walk ends there although d and e are still
  // attached, and only a fresh start reaches them.
  pB.reset();
  EXPECT_EQ(comm.GetNextObserver(), nullptr);
  EXPECT_EQ(comm.GetFirstObserver(), &a);
  EXPECT_EQ(comm.GetNextObserver(), &d);
  EXPECT_EQ(comm.GetNextObserver(), &*slot);
  CDMCommObserver* pWhere = &*slot;
  slot.reset();
  slot.emplace("f", log);
  ASSERT_EQ(&*slot, pWhere);
  slot->Attach(&comm);
  // Gives the walk somewhere to go. The new observer f has the address the cursor last returned,
  // so a cursor that only compared addresses would take f for e and go on to c instead of ending.
  c.Attach(&comm);
  EXPECT_EQ(comm.GetNextObserver(), nullptr);
  EXPECT_TRUE(log.empty());
}

}  // namespace
