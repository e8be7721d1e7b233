// The decoder-module client fed scripted announcements and messages of decoder modules: which
// module it binds, what it sends, what it keeps and what its observers hear.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DMCommTestSupport.h"
#include "foundation/Languages.h"

namespace {

using namespace dmcommtest;

// Copies the buffer's bytes into a vector, so that a mismatch in EXPECT_EQ prints the bytes of
// both sides.
std::vector<uint8_t> Payload(const CZBBuffer& b) { return {b.GetData(), b.GetData() + b.GetLength()}; }

// One sent message as "<id>@<module>.<process>.<computer>".
std::string SentText(const CMessage& m) {
  return Str(m.m_nId) + "@" + Str(m.m_To.nModuleId) + "." + Str(m.m_To.nProcessId) + "." + Str(m.m_To.nComputerId);
}

// The same address form as the tail of SentText. An expected message is written Str(id) +
// At(address), and a wrong id or a wrong receiver shows up in one string comparison.
std::string At(const CModuleAddress& a) {
  return "@" + Str(a.nModuleId) + "." + Str(a.nProcessId) + "." + Str(a.nComputerId);
}

// One client with one observer, "w", attached. The module, the client and the watcher report into
// the same m_log, so a single comparison checks what was sent, what was logged, what was heard,
// and in which order.
class DMCommTest : public testing::Test {
 protected:
  DMCommTest() { m_watcher.Attach(&m_comm); }

  // Only the process and computer are taken from the address. The module id comes from the last
  // argument, whatever module id the address itself carries.
  void Announce(const CModuleAddress& a, bool bActive, uint16_t nModuleId = 3) {
    m_comm.OnModuleAnnounced(nModuleId, a.nProcessId, a.nComputerId, bActive ? 1 : 0);
  }
  // Builds a message from the given sender and hands it over at once. Without a writer the payload
  // stays empty.
  void Feed(const CModuleAddress& from, uint16_t nId, const std::function<void(CMessage&)>& write = nullptr) {
    m_comm.OnMessage(*From(from, nId, write));
  }
  // For messages built elsewhere, whose sender is not yet the one wanted. The source has to be set
  // because the client compares it with the module it is bound to. The rewind lets it read from
  // the first byte.
  void Feed(std::unique_ptr<CMessage> p, const CModuleAddress& from) {
    p->SetSource(from);
    p->Rewind();
    m_comm.OnMessage(*p);
  }
  // Bound to the local decoder module and connected, with the log and the sends cleared.
  void Connect() {
    // The order matters: the announcement binds the client, and only then does an acceptance from
    // that address count. Before it, kLocal is a stranger and the message would be passed over.
    Announce(kLocal, true);
    Feed(kLocal, MSG_DEC_SUBSCRIBE, Accepted(1, "timing-pc"));
    Take();
  }
  // Returns the log and leaves it empty by swapping. The sent messages stay in the module and only
  // the mark moves, so Sent() has to be read before Take(), while LastSent() still works after it.
  CallLog Take() {
    CallLog out;
    out.swap(m_log);
    m_sentBefore = m_module.m_sent.size();
    return out;
  }
  // What was sent since the last Take.
  std::vector<std::string> Sent() const {
    std::vector<std::string> out;
    for (size_t i = m_sentBefore; i < m_module.m_sent.size(); ++i) out.push_back(SentText(*m_module.m_sent[i]));
    return out;
  }
  // The newest message of the whole test, whether or not Take has passed it. At least one must
  // have been sent, since back() on an empty vector is undefined.
  const CMessage& LastSent() const { return *m_module.m_sent.back(); }

  // The declaration order is needed: members are built from top to bottom, and the module takes
  // the log, the client takes the module and the watcher takes the log. Destruction runs the other
  // way, so the log outlives its users.
  CallLog m_log;
  size_t m_sentBefore = 0;
  CCommModule m_module{&m_log};
  CDMComm m_comm{&m_module, 0};
  CWatcher m_watcher{"w", m_log};
};

// --- binding -------------------------------------------------------------------------------

TEST_F(DMCommTest, BindingFollowsTheAnnouncements) {
  const std::string sub = Str(MSG_DEC_SUBSCRIBE), unsub = Str(MSG_DEC_UNSUBSCRIBE), list = Str(MSG_MODULE_LIST);
  // One announcement. The module id is separate from the address so that a case can announce the
  // same process and computer under an id other than 3.
  struct SStep {
    CModuleAddress who;
    bool bActive;
    uint16_t nModuleId = 3;
  };
  // The expected outcome of one script. In the first case the remote module is subscribed to, then
  // a local one starts: the client unsubscribes from the remote one before it subscribes to the
  // local one, and the observer hears one "notready" for the change.
  struct SCase {
    const char* pszName;
    std::vector<SStep> steps;
    std::vector<std::string> sent;
    CallLog heard;
    // An unbound client still reports module id 3, with the two kUnbound values as process and
    // computer. The cases that end unbound expect exactly that address.
    CModuleAddress bound;
  } cases[] = {
      {"a remote one is bound until one on the own computer starts",
       {{kFar, true}, {kLocalOther, true}},
       {sub + At(kFar), unsub + At(kFar), sub + At(kLocalOther)},
       {"w:notready"},
       kLocalOther},
      {"of two on the own computer the first announced stays",
       {{kLocal, true}, {kLocalOther, true}},
       {sub + At(kLocal)},
       {},
       kLocal},
      {"of two remote ones the first announced stays",
       {{kFar, true}, {kOtherFar, true}},
       {sub + At(kFar)},
       {},
       kFar},
      {"one on the own computer is not given up for a remote one",
       {{kLocal, true}, {kFar, true}},
       {sub + At(kLocal)},
       {},
       kLocal},
      {"the bound one announced again changes nothing",
       {{kFar, true}, {kFar, true}},
       {sub + At(kFar)},
       {},
       kFar},
      {"the bound remote one stops: the copy goes and the module list is asked for",
       {{kFar, true}, {kFar, false}},
       {sub + At(kFar), list + At(kKernel)},
       {"w:notready"},
       CModuleAddress(3, CDMComm::kUnboundProcess, CDMComm::kUnboundComputer)},
      {"another process's decoder module on the bound one's computer stopping is not ours",
       {{kLocal, true}, {kLocalOther, false}},
       {sub + At(kLocal)},
       {},
       kLocal},
      {"a stop of a module never bound changes nothing",
       {{kFar, false}},
       {},
       {},
       CModuleAddress(3, CDMComm::kUnboundProcess, CDMComm::kUnboundComputer)},
      {"other modules are no decoder module",
       {{kLocal, true, 4}, {kFar, true, 5}},
       {},
       {},
       CModuleAddress(3, CDMComm::kUnboundProcess, CDMComm::kUnboundComputer)},
      {"after a loss the next one announced is bound",
       {{kFar, true}, {kFar, false}, {kOtherFar, true}},
       {sub + At(kFar), list + At(kKernel), sub + At(kOtherFar)},
       {"w:notready"},
       kOtherFar},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    CallLog log;
    // A client of its own for each case. With the fixture's client, the binding left by one case
    // would decide the outcome of the next.
    CCommModule module(&log);
    CDMComm comm(&module, 0);
    CWatcher watcher("w", log);
    watcher.Attach(&comm);
    for (const SStep& s : c.steps) comm.OnModuleAnnounced(s.nModuleId, s.who.nProcessId, s.who.nComputerId, s.bActive);
    std::vector<std::string> sent;
    for (const auto& p : module.m_sent) sent.push_back(SentText(*p));
    EXPECT_EQ(sent, c.sent);
    CallLog heard;
    // The module writes its own "sent:" lines into the same log. They are checked through m_sent
    // above, so only the watcher's lines are kept here.
    for (const std::string& line : log)
      if (line.rfind("w:", 0) == 0) heard.push_back(line);
    EXPECT_EQ(heard, c.heard);
    EXPECT_EQ(comm.GetServerAddress(), c.bound);
    // IsBound must agree with the address: it is expected to be false exactly in the cases whose
    // bound address has the unbound process id.
    EXPECT_EQ(comm.IsBound(), c.bound.nProcessId != CDMComm::kUnboundProcess);
  }
}

TEST_F(DMCommTest, SubscriptionCarriesTheFlagAndTheVersion) {
  CallLog log;
  CCommModule module(&log);
  CDMComm comm(&module, 7);
  comm.OnModuleAnnounced(3, kLocal.nProcessId, kLocal.nComputerId, 1);
  ASSERT_EQ(module.m_sent.size(), 1u);
  // The first four bytes are the constructor's second argument, 7, low byte first. The version
  // follows as 5, 0, 0, 1.
  EXPECT_EQ(Payload(*module.m_sent[0]), (std::vector<uint8_t>{7, 0, 0, 0, 5, 0, 0, 1}));
}

// The seven requests are compared in order, so adding or moving one in the client has to be
// matched here. That "ready" is the last log line shows that the observers are told after the
// requests have gone out.
TEST_F(DMCommTest, AcceptanceAsksForEverythingThenTellsTheObservers) {
  Announce(kLocal, true);
  Take();
  Feed(kLocal, MSG_DEC_SUBSCRIBE, Accepted(1, "timing-pc"));
  const std::string to = At(kLocal);
  EXPECT_EQ(Sent(), (std::vector<std::string>{Str(MSG_DEC_PORT_LIST) + to, Str(MSG_DEC_DECODER_LIST) + to,
                                              Str(MSG_DEC_PINGBOX_LIST) + to, Str(MSG_DEC_PASSING_BATCH) + to,
                                              Str(MSG_DEC_APPLIANCE_LIST) + to, Str(MSG_DEC_APPLIANCE_CONNECTION) + to,
                                              Str(MSG_DEC_APPLIANCE_STATE) + to}));
  EXPECT_EQ(Take().back(), "w:ready");
  EXPECT_TRUE(m_comm.IsConnected());
  EXPECT_EQ(m_comm.GetRecordLogFlag(), 1u);
  EXPECT_EQ(m_comm.GetServerText(), "timing-pc");

  // An acceptance without its switch says nothing the client can use.
  CDMComm other(&m_module, 0);
  other.OnModuleAnnounced(3, kLocal.nProcessId, kLocal.nComputerId, 1);
  Take();
  other.OnMessage(*From(kLocal, MSG_DEC_SUBSCRIBE));
  EXPECT_FALSE(other.IsConnected());
  EXPECT_EQ(Take(), (CallLog{"log:decodermessage"}));
}

// A refusal differs from a loss: the address is kept, no module list is asked for, and the
// observers hear "refused" instead of "notready".
TEST_F(DMCommTest, ARefusedClientStaysBoundAndSendsNothingMore) {
  Announce(kLocal, true);
  Take();
  Feed(kLocal, MSG_DEC_VERSION_REFUSED);
  EXPECT_EQ(Take(), (CallLog{"w:refused"}));
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(m_comm.GetServerAddress(), kLocal);
  EXPECT_FALSE(m_comm.IsConnected());
}

TEST_F(DMCommTest, OnlyTheBoundDecoderModuleIsHeard) {
  // Unbound, every decoder module is a stranger.
  Feed(kLocal, MSG_DEC_PASSINGS, Passings({{1001}}));
  Connect();

  // The same passing from a module 3 the client never bound, from one that shares the bound
  // one's computer, and from the bound process under another module id.
  Feed(kFar, MSG_DEC_PASSINGS, Passings({{1002}}));
  Feed(kLocalOther, MSG_DEC_PASSINGS, Passings({{1003}}));
  Feed(CModuleAddress(4, kOwnProcess, kOwnComputer), MSG_DEC_PASSINGS, Passings({{1004}}));
  // A stranger's unsubscribe must not end the connection, and a stranger's batch must not replace
  // the one held. Both would otherwise look like valid messages of the bound module.
  Feed(kFar, MSG_DEC_UNSUBSCRIBE);
  Feed(kFar, MSG_DEC_PASSING_BATCH, Batch({{1005}}));
  EXPECT_TRUE(Take().empty());
  EXPECT_TRUE(m_comm.IsConnected());

  Feed(kLocal, MSG_DEC_PASSINGS, Passings({{1006}}));
  // The line reads count, then transponder@time for each passing: one passing, transponder 1006,
  // time 0 because the message gave no time.
  EXPECT_EQ(Take(), (CallLog{"w:passings:1:1006@0"}));

  // A module the client left for a local one is a stranger from then on.
  CallLog log;
  CCommModule module(&log);
  CDMComm comm(&module, 0);
  CWatcher watcher("w", log);
  watcher.Attach(&comm);
  comm.OnModuleAnnounced(3, kFar.nProcessId, kFar.nComputerId, 1);
  comm.OnModuleAnnounced(3, kLocal.nProcessId, kLocal.nComputerId, 1);
  // Drops the subscriptions and the "notready" of the change from the remote to the local module,
  // so that the log holds nothing but the outcome of the two messages below.
  log.clear();
  comm.OnMessage(*From(kFar, MSG_DEC_PASSINGS, Passings({{1007}})));
  comm.OnMessage(*From(kLocal, MSG_DEC_PASSINGS, Passings({{1008}})));
  EXPECT_EQ(log, (CallLog{"w:passings:1:1008@0"}));
}

// Every part of the copy is first given a value other than its empty one, since a field that was
// still at its default would pass the checks below even if the loss did not reset it. A new field
// of the copy needs a line in both halves.
TEST_F(DMCommTest, LossEmptiesTheWholeCopy) {
  Connect();
  Feed(dmtest::PortList({dmtest::Port(1, "10.0.0.1")}), kLocal);
  Feed(dmtest::DecoderList({{0x123456, "Finish"}}), kLocal);
  Feed(kLocal, MSG_DEC_PINGBOX_LIST, PingBoxes({PingBox("P1", 0x123456, 10)}));
  Feed(kLocal, MSG_DEC_APPLIANCE_LIST, Appliances({Appliance(9, "QX")}));
  Feed(kLocal, MSG_DEC_PASSING_BATCH, Batch({{1, 5}, {2, 6}}));
  // Moves passing 5 to the restore list and leaves 6 in the batch, so that both lists have
  // something to lose.
  ASSERT_TRUE(m_comm.RestorePassing(5));
  Feed(kLocal, MSG_DEC_APPLIANCE_CONNECTION, [](CMessage& m) {
    m.WriteString("qx").WriteString("10.0.0.9").WriteString("admin").WriteString("secret").WriteUInt(1);
  });
  Feed(kLocal, MSG_DEC_APPLIANCE_STATE, [](CMessage& m) { m.WriteUInt(3); });
  // Queues a port change, and the next line a decoder change. Neither is committed, so both are
  // still pending at the loss and could otherwise be sent to the next module bound.
  m_comm.NewPort();
  ASSERT_NE(m_comm.ModifyDecoder(0x123456), nullptr);
  // This value came at the end of the decoder list fed above. The check makes sure the time-base
  // settings really were filled before they are expected to be empty.
  ASSERT_EQ(m_comm.GetTimebaseDecoderId(), 0xABCDEFu);
  Take();

  Feed(kLocal, MSG_DEC_UNSUBSCRIBE);
  // The observers hear of the loss before the module list is asked for.
  EXPECT_EQ(Take(), (CallLog{"w:notready", "sent:" + Str(MSG_MODULE_LIST)}));
  EXPECT_FALSE(m_comm.IsBound());
  EXPECT_FALSE(m_comm.IsConnected());
  EXPECT_EQ(m_comm.GetFirstPort(), nullptr);
  EXPECT_EQ(m_comm.GetFirstDecoder(), nullptr);
  EXPECT_EQ(m_comm.GetPingBoxCount(), 0);
  EXPECT_EQ(m_comm.GetApplianceCount(), 0);
  EXPECT_EQ(m_comm.GetPassingBatch().GetCount(), 0);
  EXPECT_EQ(m_comm.GetRestoreList().GetCount(), 0);
  EXPECT_TRUE(m_comm.GetPortList().GetChanges().IsEmpty());
  EXPECT_TRUE(m_comm.GetDecoderList().GetChanges().IsEmpty());
  EXPECT_EQ(m_comm.GetTimebaseDecoderId(), CDMComm::kNoDecoder);
  EXPECT_EQ(m_comm.GetAutomaticTimebase(), 0);
  EXPECT_EQ(m_comm.GetUtcOffset(), 0);
  EXPECT_EQ(m_comm.GetTimeZoneName(), "");
  EXPECT_EQ(m_comm.GetApplianceHostName(), "");
  EXPECT_EQ(m_comm.GetApplianceUser(), "");
  EXPECT_FALSE(m_comm.IsAppliancePasswordSet());
  EXPECT_EQ(m_comm.GetApplianceConnected(), 0u);
  EXPECT_EQ(m_comm.GetApplianceState(), 0u);
  EXPECT_EQ(m_comm.GetRecordLogFlag(), 0u);
  EXPECT_EQ(m_comm.GetServerText(), "-");
}

// --- what the copy keeps -------------------------------------------------------------------

TEST_F(DMCommTest, DecoderListBringsTheTimebaseSettings) {
  Connect();
  Feed(dmtest::DecoderList({{0x123456, "Finish"}, {0x654321, "Split"}}), kLocal);
  EXPECT_EQ(Take(), (CallLog{"w:decodersloaded"}));
  EXPECT_EQ(m_comm.FindDecoder(0x654321)->GetName(), "Split");
  EXPECT_EQ(m_comm.GetAutomaticTimebase(), 1);
  EXPECT_EQ(m_comm.GetTimebaseDecoderId(), 0xABCDEFu);
  EXPECT_EQ(m_comm.GetUtcOffset(), 3600);
  EXPECT_EQ(m_comm.GetTimeZoneName(), "Europe/Brussels");

  // A broadcast of the settings replaces them without telling anyone.
  Feed(kLocal, MSG_DEC_TIMEBASE_CONFIG, [](CMessage& m) {
    m.WriteByte(0).WriteUInt(0x654321).WriteInt(-18000).WriteString("America/New_York");
  });
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ(m_comm.GetAutomaticTimebase(), 0);
  EXPECT_EQ(m_comm.GetTimebaseDecoderId(), 0x654321u);
  EXPECT_EQ(m_comm.GetUtcOffset(), -18000);
  EXPECT_EQ(m_comm.GetTimeZoneName(), "America/New_York");

  // A decoder list that does not decode is dropped by the list: the bytes after it are not
  // taken for settings, and nobody hears of a load.
  auto pBroken = dmtest::DecoderList({{0x111111, "Broken"}});
  // Cuts the message to 30 bytes. The zone name from the earlier broadcast must survive, which
  // shows that the remaining bytes were not read as settings.
  pBroken->SetLength(30);
  Feed(std::move(pBroken), kLocal);
  EXPECT_EQ(Take(), (CallLog{"log:decodermessage"}));
  EXPECT_EQ(m_comm.GetTimeZoneName(), "America/New_York");
}

TEST_F(DMCommTest, ARepeatedPingBoxKeyKeepsTheLastRecordInOnePlace) {
  Connect();
  Feed(kLocal, MSG_DEC_PINGBOX_LIST,
       PingBoxes({PingBox("P1", 0x123456, 10), PingBox("P1", 0x654321, 20), PingBox("P1", 0x123456, 30)}));
  EXPECT_EQ(Take(), (CallLog{"w:pingboxesloaded"}));
  EXPECT_EQ(m_comm.GetPingBoxCount(), 2);
  const std::string strKey = CDMComm::PingBoxKey("P1", 0x123456);
  // The key is the code, directly followed by six hex bytes. The last three are the decoder id,
  // high byte first: 0x123456 gives 12-34-56. The same code at another decoder is thus another
  // key.
  EXPECT_EQ(strKey, "P102-4B-51-12-34-56");
  CDMPingBox* pBox = m_comm.FindPingBox(strKey);
  ASSERT_NE(pBox, nullptr);
  EXPECT_EQ(pBox->GetStrength(), 30);
  EXPECT_EQ(m_comm.FindPingBox(CDMComm::PingBoxKey("P1", 0x654321))->GetStrength(), 20);

  // Added and changed boxes with a held key are read into the box observers already hold.
  Feed(kLocal, MSG_DEC_PINGBOX_ADDED, [](CMessage& m) { PingBox("P1", 0x123456, 40).Write(m); });
  Feed(kLocal, MSG_DEC_PINGBOX_CHANGED, [](CMessage& m) { PingBox("P1", 0x123456, 50).Write(m); });
  Feed(kLocal, MSG_DEC_PINGBOX_ADDED, [](CMessage& m) { PingBox("P2", 0x123456, 60).Write(m); });
  // Compares addresses, not contents. An observer may hold this pointer, so an update that
  // replaced the object would leave it dangling.
  EXPECT_EQ(m_comm.FindPingBox(strKey), pBox);
  EXPECT_EQ(pBox->GetStrength(), 50);
  // A change for a box the client does not hold is passed over without a word.
  Feed(kLocal, MSG_DEC_PINGBOX_CHANGED, [](CMessage& m) { PingBox("P9", 0x123456, 70).Write(m); });
  EXPECT_EQ(Take(), (CallLog{"w:pingboxadded:P1:40", "w:pingboxchanged:P1:50", "w:pingboxadded:P2:60"}));
  // Two boxes from the list and P2 from the second addition. The addition of P1 found its key
  // held, and the change for P9 added nothing.
  EXPECT_EQ(m_comm.GetPingBoxCount(), 3);
}

TEST_F(DMCommTest, AnApplianceIsStillThereWhileItsRemovalIsTold) {
  Connect();
  Feed(kLocal, MSG_DEC_APPLIANCE_LIST, Appliances({Appliance(1, "North"), Appliance(2, "South")}));
  // Kept to check further down that a modification changes the record in place instead of putting
  // a new one there.
  CQXAppliance* pNorth = m_comm.FindAppliance(1);
  Feed(kLocal, MSG_DEC_APPLIANCE_ADDED, [](CMessage& m) { Appliance(3, "East").Write(m); });
  Feed(kLocal, MSG_DEC_APPLIANCE_MODIFIED, [](CMessage& m) {
    m.WriteInt64(1);
    m.WriteString("North gate").WriteUInt(2);
  });
  EXPECT_EQ(m_comm.FindAppliance(1), pNorth);
  // The watcher reads the name during its call: under ASan a record freed first would show.
  Feed(kLocal, MSG_DEC_APPLIANCE_REMOVED, [](CMessage& m) { m.WriteInt64(1); });
  // Unknown appliances: nothing, and nobody is told.
  Feed(kLocal, MSG_DEC_APPLIANCE_MODIFIED, [](CMessage& m) {
    m.WriteInt64(8);
    m.WriteString("x").WriteUInt(0);
  });
  Feed(kLocal, MSG_DEC_APPLIANCE_REMOVED, [](CMessage& m) { m.WriteInt64(8); });
  EXPECT_EQ(Take(), (CallLog{"w:appliancesloaded", "w:applianceadded:3:East", "w:appliancemodified:1:North gate",
                             "w:applianceremoved:1:North gate"}));
  EXPECT_EQ(m_comm.FindAppliance(1), nullptr);
  // Two from the list, one added and one removed. The messages for the unknown id 8 changed
  // nothing.
  EXPECT_EQ(m_comm.GetApplianceCount(), 2);
}

// The client may tell that a password is set, but must not hold or forward its text. The empty
// brackets in the watcher's line are the place where it would appear.
TEST_F(DMCommTest, TheAppliancePasswordIsNeverKeptOrPassedOn) {
  Connect();
  Feed(kLocal, MSG_DEC_APPLIANCE_CONNECTION, [](CMessage& m) {
    m.WriteString("qx-host").WriteString("10.0.0.9").WriteString("admin").WriteString("s3cret!").WriteUInt(1);
  });
  EXPECT_EQ(Take(), (CallLog{"w:applianceconnection:qx-host:10.0.0.9:admin:[]:1"}));
  EXPECT_EQ(m_comm.GetApplianceHostName(), "qx-host");
  EXPECT_EQ(m_comm.GetApplianceHostAddress(), "10.0.0.9");
  EXPECT_EQ(m_comm.GetApplianceUser(), "admin");
  EXPECT_TRUE(m_comm.IsAppliancePasswordSet());
  EXPECT_EQ(m_comm.GetApplianceConnected(), 1u);

  // Nothing in the client's object holds the text.
  const char* pBytes = reinterpret_cast<const char*>(&m_comm);
  // Takes the object's raw bytes as text. Seven characters are few enough for the common
  // std::string implementations to store inside the object itself, so a password kept in such a
  // member would be found here.
  const std::string strObject(pBytes, pBytes + sizeof(CDMComm));
  EXPECT_EQ(strObject.find("s3cret!"), std::string::npos);

  Feed(kLocal, MSG_DEC_APPLIANCE_CONNECTION, [](CMessage& m) {
    m.WriteString("qx-host").WriteString("10.0.0.9").WriteString("admin").WriteString("").WriteUInt(0);
  });
  // An empty password clears the flag again, so the flag follows the latest message and does not
  // stay set once it has been.
  EXPECT_FALSE(m_comm.IsAppliancePasswordSet());
  Feed(kLocal, MSG_DEC_APPLIANCE_STATE, [](CMessage& m) { m.WriteUInt(4); });
  EXPECT_EQ(m_comm.GetApplianceState(), 4u);
  EXPECT_EQ(Take(), (CallLog{"w:applianceconnection:qx-host:10.0.0.9:admin:[]:0", "w:appliancestate:4"}));
}

// --- passings ------------------------------------------------------------------------------

TEST_F(DMCommTest, LivePassingsTakeTheUtcTimeOfDayAndAreGoneAfterTheCall) {
  Connect();
  // 10:00:00.1234 UTC plus an hour's offset, and one without a UTC time on its decoder clock.
  Feed(kLocal, MSG_DEC_PASSINGS,
       Passings({{4711, 1, 36000123400, 5, 3600000000}, {4712, 2, 0, 7000999999, 0}}));
  EXPECT_EQ(Take(), (CallLog{"w:passings:2:4711@39600123:4712@7000999"}));
  // Nothing of a live message is kept in the batch.
  EXPECT_EQ(m_comm.GetPassingBatch().GetCount(), 0);
}

// Follows the passings through both lists. RestorePassing moves one from the batch to the restore
// list by its id, so a second call for the same id finds nothing and returns false, as does an id
// that was never there.
TEST_F(DMCommTest, ABatchReplacesBothListsAndOnlyANonEmptyOneIsTold) {
  Connect();
  Feed(kLocal, MSG_DEC_PASSING_BATCH, Batch({{1001, 11}, {0, 12}, {1003, 13}}));
  EXPECT_EQ(Take(), (CallLog{"w:passingbatch"}));
  ASSERT_EQ(m_comm.GetPassingBatch().GetCount(), 3);
  EXPECT_TRUE(m_comm.RestorePassing(12));
  EXPECT_TRUE(m_comm.RestorePassing(11));
  EXPECT_FALSE(m_comm.RestorePassing(12));
  EXPECT_FALSE(m_comm.RestorePassing(99));
  EXPECT_EQ(m_comm.GetPassingBatch().GetCount(), 1);

  // The commit sends the restore list, kind first (0 for a passing without a transponder);
  // it stays until the next batch.
  m_comm.CommitChanges();
  EXPECT_EQ(Sent(), (std::vector<std::string>{Str(MSG_DEC_RESTORE_PASSINGS) + At(kLocal)}));
  // The count 2 comes first, then kind and id of each passing, in the order they were restored and
  // not in batch order: 0 and 12 for the one without a transponder, then 1 and 11.
  EXPECT_EQ(Payload(LastSent()), (std::vector<uint8_t>{2, 0, 0, 0, 0, 0, 0, 0, 12, 0, 0, 0, 1, 0, 0, 0, 11, 0, 0, 0}));
  EXPECT_EQ(m_comm.GetRestoreList().GetCount(), 2);
  Take();

  // An empty batch still clears both lists, though nobody is told. An observer that needs to know
  // the batch is gone cannot wait for a call here.
  Feed(kLocal, MSG_DEC_PASSING_BATCH, Batch({}));
  EXPECT_EQ(m_comm.GetPassingBatch().GetCount(), 0);
  EXPECT_EQ(m_comm.GetRestoreList().GetCount(), 0);
  EXPECT_TRUE(Take().empty());
  m_comm.CommitChanges();
  // With the restore list empty, the commit has nothing to send, not even a message with a count
  // of zero.
  EXPECT_TRUE(Sent().empty());
}

// The observer list is changed while it is being walked. The walk must go on to "b" after "a" has
// left, must skip "c", which was detached before its turn, and must not reach "d", which was
// attached during the walk.
TEST_F(DMCommTest, AnObserverDetachingItselfInAWalk) {
  Connect();
  CWatcher first("a", m_log), second("b", m_log), third("c", m_log), late("d", m_log);
  first.Attach(&m_comm);
  second.Attach(&m_comm);
  third.Attach(&m_comm);
  // "a" leaves and takes "c" with it; "b" brings in "d", who waits for the next walk.
  first.m_onPassings = [&] {
    first.Detach(&m_comm);
    third.Detach(&m_comm);
  };
  second.m_onPassings = [&] { late.Attach(&m_comm); };
  Feed(kLocal, MSG_DEC_PASSINGS, Passings({{7}}));
  EXPECT_EQ(Take(), (CallLog{"w:passings:1:7@0", "a:passings:1:7@0", "b:passings:1:7@0"}));

  // Without this, "b" would attach "d" a second time in the next walk.
  second.m_onPassings = nullptr;
  Feed(kLocal, MSG_DEC_PASSINGS, Passings({{8}}));
  EXPECT_EQ(Take(), (CallLog{"w:passings:1:8@0", "b:passings:1:8@0", "d:passings:1:8@0"}));
}

// --- decoder reports -----------------------------------------------------------------------

TEST_F(DMCommTest, DecoderReportsReachTheObserversWithTheirValuesInOrder) {
  Connect();
  // The decoder has to be known first, because the status report below is also stored in that
  // decoder's history, not only passed to the observers.
  Feed(dmtest::DecoderList({{0x123456, "Finish"}}), kLocal);
  Take();
  Feed(kLocal, MSG_DEC_DECODER_STATUS, [](CMessage& m) {
    CDMStatus s;
    s.m_nDecoderId = 0x123456;
    s.m_nNoise = 33;
    s.Write(m);
  });
  EXPECT_EQ(m_comm.FindDecoder(0x123456)->GetStatusHistory().GetCount(), 1);
  Feed(kLocal, MSG_DEC_PASSING_PROGRESS, [](CMessage& m) { m.WriteUInt(0x123456).WriteUInt(40).WriteUInt(90); });
  Feed(kLocal, MSG_DEC_DECODER_RECORD, [](CMessage& m) {
    m.WriteUInt(0x123456).WriteUInt(3);
    CDecoderExtendedInfo info;
    info.m_nField3 = 17;
    info.Write(m);
  });
  Feed(kLocal, MSG_DEC_SPECIAL_STATUS, [](CMessage& m) {
    m.WriteUInt(0x123456);
    CDecoderExtendedStatus status;
    status.m_nField7 = 5;
    status.Write(m);
  });
  Feed(kLocal, MSG_DEC_DECODER_FLAG, [](CMessage& m) { m.WriteByte(2).WriteUInt(0x123456); });
  Feed(kLocal, MSG_DEC_DECODER_TIME, [](CMessage& m) { m.WriteUInt(50000).WriteInt64(1700000000000000); });
  // These two are called directly on the client and not through a message, yet they reach the
  // observers in the same way. The watcher writes the number of bytes of the block, and decoder id
  // 0x123456 in decimal, 1193046.
  m_comm.OnDecoderData(0x123456, {1, 2, 3});
  m_comm.OnDecoderValue(0x123456, 9);
  EXPECT_EQ(Take(), (CallLog{"w:status:1193046:33", "w:progress:1193046:40:90", "w:decoderrecord:1193046:3:17",
                             "w:specialstatus:1193046:5", "w:flag:2:1193046", "w:time:50000:1700000000000000",
                             "w:block:1193046:3", "w:number:1193046:9"}));

  // Ids the client does not know go to the debug output, nowhere else.
  testing::internal::CaptureStderr();
  Feed(kLocal, MSG_DEC_PASSINGS_IN_MEMORY, [](CMessage& m) { m.WriteUInt(1).WriteUInt(2).WriteUInt(3); });
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Message 0x00000046 not implemented (0x0003 -> 0x0005)!\r\n");
  EXPECT_TRUE(Take().empty());
}

// Fills the copy with known values, then feeds broken messages that carry different ones. Strength
// 99 against the held 10, or "Renamed" against "North", would show a message applied in part
// before its error was found.
TEST_F(DMCommTest, MessagesThatDoNotDecodeAreDroppedWhole) {
  Connect();
  Feed(kLocal, MSG_DEC_PASSING_BATCH, Batch({{1001, 11}}));
  Feed(kLocal, MSG_DEC_PINGBOX_LIST, PingBoxes({PingBox("P1", 1, 10)}));
  Feed(kLocal, MSG_DEC_APPLIANCE_LIST, Appliances({Appliance(1, "North")}));
  Feed(kLocal, MSG_DEC_APPLIANCE_CONNECTION, [](CMessage& m) {
    m.WriteString("qx").WriteString("10.0.0.9").WriteString("admin").WriteString("").WriteUInt(1);
  });
  Take();

  // Each writes a valid payload and then cuts it to the given length (0: left whole), or
  // claims a count its bytes cannot hold.
  struct SCase {
    const char* pszName;
    uint16_t nId;
    std::function<void(CMessage&)> write;
    uint32_t nCut;
  } cases[] = {
      {"live passings claiming four billion", MSG_DEC_PASSINGS,
       [](CMessage& m) { m.WriteUInt(0xFFFFFFFF).WriteUInt(0xFFFFFFFF); }, 0},
      {"live passings cut in the second", MSG_DEC_PASSINGS, Passings({{1}, {2}}), 8 + 82 + 40},
      {"a batch claiming one more than it holds", MSG_DEC_PASSING_BATCH,
       [](CMessage& m) {
         m.WriteUInt(2);
         WritePassing(m, {5});
       },
       0},
      {"a batch cut short", MSG_DEC_PASSING_BATCH, Batch({{5}}), 50},
      {"ping boxes claiming more than they hold", MSG_DEC_PINGBOX_LIST,
       [](CMessage& m) {
         m.WriteUInt(3);
         PingBox("P1", 1, 99).Write(m);
       },
       0},
      {"a ping-box list with a long code in the last entry", MSG_DEC_PINGBOX_LIST,
       PingBoxes({PingBox("P1", 1, 99), PingBox(std::string(200, 'x'), 1, 99)}), 4 + 47 + 150},
      {"an added ping box cut short", MSG_DEC_PINGBOX_ADDED, [](CMessage& m) { PingBox("P1", 1, 99).Write(m); },
       20},
      {"a changed ping box cut short", MSG_DEC_PINGBOX_CHANGED, [](CMessage& m) { PingBox("P1", 1, 99).Write(m); },
       20},
      {"appliances claiming more than they hold", MSG_DEC_APPLIANCE_LIST,
       [](CMessage& m) {
         m.WriteUInt(2);
         Appliance(1, "Renamed").Write(m);
       },
       0},
      {"a modified appliance cut short", MSG_DEC_APPLIANCE_MODIFIED,
       [](CMessage& m) {
         m.WriteInt64(1);
         m.WriteString("Renamed").WriteUInt(0);
       },
       14},
      {"an appliance connection without its flag", MSG_DEC_APPLIANCE_CONNECTION,
       [](CMessage& m) { m.WriteString("other").WriteString("1.2.3.4").WriteString("u").WriteString("p"); }, 0},
      {"a status report cut short", MSG_DEC_DECODER_STATUS, [](CMessage& m) { CDMStatus().Write(m); }, 12},
      {"a decoder record cut short", MSG_DEC_DECODER_RECORD,
       [](CMessage& m) {
         m.WriteUInt(1).WriteUInt(0);
         CDecoderExtendedInfo().Write(m);
       },
       20},
      {"time-base settings cut in the zone name", MSG_DEC_TIMEBASE_CONFIG,
       [](CMessage& m) { m.WriteByte(1).WriteUInt(1).WriteInt(0).WriteString("Europe/Paris"); }, 16},
      {"a decoder time without its time", MSG_DEC_DECODER_TIME, [](CMessage& m) { m.WriteUInt(1); }, 0},
      {"an appliance state without a value", MSG_DEC_APPLIANCE_STATE, nullptr, 0},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    auto p = From(kLocal, c.nId, c.write);
    if (c.nCut) p->SetLength(c.nCut);
    // The overload for finished messages is used because the cut has to come after the payload is
    // written and before the client reads it.
    Feed(std::move(p), kLocal);
    // The comparison is with the whole log, so it also proves that no observer was called and
    // nothing was sent in reply.
    EXPECT_EQ(Take(), (CallLog{"log:decodermessage"}));
  }
  // Nothing of what the copy held changed.
  ASSERT_EQ(m_comm.GetPassingBatch().GetCount(), 1);
  EXPECT_EQ(m_comm.GetPassingBatch().ElementAt(0)->GetTransponderNumber(), 1001u);
  EXPECT_EQ(m_comm.GetPingBoxCount(), 1);
  EXPECT_EQ(m_comm.FindPingBox(CDMComm::PingBoxKey("P1", 1))->GetStrength(), 10);
  EXPECT_EQ(m_comm.GetApplianceCount(), 1);
  EXPECT_EQ(m_comm.FindAppliance(1)->GetName(), "North");
  EXPECT_EQ(m_comm.GetApplianceHostName(), "qx");
  EXPECT_EQ(m_comm.GetTimeZoneName(), "");
  EXPECT_EQ(m_comm.GetApplianceState(), 0u);
}

// --- requests ------------------------------------------------------------------------------

TEST_F(DMCommTest, RequestsCarryTheirValuesToTheBoundModule) {
  Connect();
  struct SCase {
    const char* pszName;
    std::function<void(CDMComm&)> request;
    uint16_t nId;
    std::vector<uint8_t> payload;
  } cases[] = {
      {"refresh", [](CDMComm& c) { c.Refresh(); }, MSG_DEC_REFRESH, {}},
      {"sync now", [](CDMComm& c) { c.SyncNow(); }, MSG_DEC_SYNC_NOW, {}},
      {"ping box", [](CDMComm& c) { c.RequestPingBox(0x123456); }, MSG_DEC_REQUEST_PINGBOX, {0x56, 0x34, 0x12, 0}},
      {"firmware", [](CDMComm& c) { c.SwitchFirmware(1, 2); }, MSG_DEC_SWITCH_FIRMWARE, {1, 0, 0, 0, 2, 0, 0, 0}},
      {"display", [](CDMComm& c) { c.SendDisplayRequest(1, 2, 3); }, MSG_DEC_DISPLAY_REQUEST,
       {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}},
      {"time base", [](CDMComm& c) { c.SendTimebaseConfig(1, 2, -1, "UT"); }, MSG_DEC_TIMEBASE_CONFIG,
       {1, 2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 'U', 'T'}},
      {"two-way", [](CDMComm& c) { c.SendTwoWay(1, 2, 3, 4); }, MSG_DEC_TWO_WAY,
       {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 4, 0}},
      {"command 47", [](CDMComm& c) { c.SendCommand47(5); }, MSG_DEC_COMMAND_47, {5, 0, 0, 0}},
      {"appliance connect", [](CDMComm& c) { c.ConnectAppliance("h", "a", "u", "p"); }, MSG_DEC_APPLIANCE_CONNECT,
       {1, 0, 0, 0, 'h', 1, 0, 0, 0, 'a', 1, 0, 0, 0, 'u', 1, 0, 0, 0, 'p'}},
      {"appliance disconnect", [](CDMComm& c) { c.DisconnectAppliance(); }, MSG_DEC_APPLIANCE_DISCONNECT, {}},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    c.request(m_comm);
    // Asserts instead of expecting, because LastSent below means something only if exactly this
    // one request went out.
    ASSERT_EQ(Sent(), (std::vector<std::string>{Str(c.nId) + At(kLocal)}));
    EXPECT_EQ(Payload(LastSent()), c.payload);
    Take();
  }
}

TEST_F(DMCommTest, NothingIsSentWhileUnbound) {
  Feed(dmtest::PortList({dmtest::Port(1, "10.0.0.1")}), kLocal);  // not bound: not taken
  m_comm.Refresh();
  m_comm.SyncNow();
  m_comm.RequestPingBox(1);
  m_comm.SendTimebaseConfig(1, 2, 3, "x");
  m_comm.ConnectAppliance("h", "a", "u", "p");
  m_comm.DisconnectAppliance();
  m_comm.RemovePort(1);
  m_comm.PowerOffDecoder(1);
  m_comm.AddUsbPort();
  m_comm.AddSerialPort(3, 0);
  m_comm.AddTcpPort("10.0.0.1", 5403);
  m_comm.ConnectDecoder(1);
  EXPECT_TRUE(m_module.m_sent.empty());
  // A commit while unbound leaves nothing queued for the next decoder module.
  EXPECT_TRUE(m_comm.GetPortList().GetChanges().IsEmpty());

  // The same after a loss.
  Connect();
  Feed(kLocal, MSG_DEC_UNSUBSCRIBE);
  Take();
  m_comm.SyncNow();
  m_comm.AddUsbPort();
  EXPECT_TRUE(Sent().empty());
  // The request a caller builds itself goes nowhere the kernel delivers.
  EXPECT_EQ(m_comm.NewRequest(MSG_DEC_REFRESH)->m_To,
            CModuleAddress(3, CDMComm::kUnboundProcess, CDMComm::kUnboundComputer));
}

TEST_F(DMCommTest, PortShortcutsOpenTheirPortAndCommit) {
  Connect();
  Feed(dmtest::PortList({dmtest::Port(4, "10.0.0.4", 5403)}), kLocal);
  Feed(dmtest::DecoderList({{0x000001, "NoPort", 240, -1}, {0x000002, "HasPort", 240, 4}}), kLocal);
  Take();

  // Checks that exactly one message with this id went out and reads the port back from it. The
  // payload is copied first, because reading moves a position and the sent message is const. The
  // id is taken before Read, which expects to start behind it.
  auto sentPort = [&](uint16_t nId) {
    EXPECT_EQ(Sent(), (std::vector<std::string>{Str(nId) + At(kLocal)}));
    CMessage copy(0, kLocal);
    copy.CopyPayload(LastSent());
    CDMPort port;
    port.SetId(copy.GetInt());
    EXPECT_TRUE(port.Read(copy));
    Take();
    return port;
  };

  // Host and TCP port both match port 4, so no second port is made. The message is a modification
  // that keeps id 4, and the port is open in it.
  m_comm.AddTcpPort("10.0.0.4", 5403);  // a known port, opened again as a change
  CDMPort port = sentPort(MSG_DEC_PORT_MODIFIED);
  EXPECT_EQ(port.GetId(), 4);
  EXPECT_TRUE(port.IsOpened());

  m_comm.AddTcpPort("10.0.0.5", 5403);
  port = sentPort(MSG_DEC_PORT_ADDED);
  EXPECT_EQ(port.GetType(), CDMPort::kTcpIp);
  EXPECT_EQ(port.GetHost(), "10.0.0.5");
  EXPECT_EQ(port.GetTcpPort(), 5403u);
  EXPECT_TRUE(port.IsOpened());

  m_comm.AddSerialPort(3, 1);
  port = sentPort(MSG_DEC_PORT_ADDED);
  EXPECT_EQ(port.GetType(), CDMPort::kSerial);
  EXPECT_EQ(port.GetComPort(), 3);
  EXPECT_TRUE(port.IsP98Mode());
  EXPECT_TRUE(port.IsOpened());
  // A COM port number of 256 is refused: nothing is created or sent, whereas 3 above went through.
  m_comm.AddSerialPort(256, 0);
  EXPECT_TRUE(Sent().empty());

  m_comm.AddUsbPort();
  port = sentPort(MSG_DEC_PORT_ADDED);
  EXPECT_EQ(port.GetType(), CDMPort::kUsb);
  // The USB port is in this mode without the caller asking for it, unlike the serial port, which
  // takes it from the second argument.
  EXPECT_TRUE(port.IsP98Mode());

  // A decoder without a port is reached at its address; one with a port, or unknown, is not.
  m_comm.ConnectDecoder(0x000002);
  m_comm.ConnectDecoder(0x000009);
  EXPECT_TRUE(Sent().empty());
  m_comm.ConnectDecoder(0x000001);
  port = sentPort(MSG_DEC_PORT_ADDED);
  EXPECT_EQ(port.GetHost(), "0.0.0.0");
  EXPECT_EQ(port.GetTcpPort(), 5400u);
}

TEST(DMCommDefaults, DefaultTcpPortByDecoderType) {
  // The pairs sit on both sides of each change: 17 and 18, 22 to 24, 47 and 48. Type 23 is an
  // exception inside the range that otherwise gives 5403.
  const std::pair<uint32_t, uint32_t> cases[] = {{0, 5400},  {17, 5400}, {18, 5403}, {22, 5403}, {23, 5409},
                                                 {24, 5403}, {47, 5403}, {48, 5411}, {200, 5411}};
  for (const auto& [nType, nPort] : cases) EXPECT_EQ(CDMComm::DefaultTcpPort(nType), nPort) << nType;
}

TEST(DMCommDefaults, TimelineTypeLabels) {
  // In hex the last digit gives the number in a label: 2563 is 0xA03 and names Intermediate3. The
  // codes 0, 256 and 2820 have no label; 2820 is one past the last intermediate speed.
  const std::pair<uint32_t, const char*> cases[] = {
      {257, "lgLabel_TimelineStartFinish"},         {258, "lgLabel_TimelineStartFinishSpeed"},
      {1025, "lgLabel_TimelinePitStartFinish"},     {1281, "lgLabel_TimelinePitIn"},
      {1537, "lgLabel_TimelinePitOut"},             {2561, "lgLabel_TimelineIntermediate1"},
      {2563, "lgLabel_TimelineIntermediate3"},      {2817, "lgLabel_TimelineIntermediateSpeed1"},
      {2819, "lgLabel_TimelineIntermediateSpeed3"}, {0, nullptr},
      {256, nullptr},                                {2820, nullptr}};
  for (const auto& [nCode, pszKey] : cases) {
    SCOPED_TRACE(nCode);
    // The buffer starts with text in it, so a code without a label passes only if the function
    // really writes an empty string.
    char sz[64] = "junk";
    TimelineTypeLabel(sz, sizeof sz, nCode);
    // The expected text comes from the same translation table, so the test does not depend on the
    // language in use.
    EXPECT_EQ(std::string(sz), pszKey ? CLanguages::GetInstance().Translate(pszKey) : std::string());
  }
  char szSmall[4];
  TimelineTypeLabel(szSmall, sizeof szSmall, 257);
  // A label too long for the buffer is cut to three characters, and the fourth byte holds the
  // terminator.
  EXPECT_EQ(std::strlen(szSmall), 3u);
}

}  // namespace
