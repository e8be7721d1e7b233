// The Result Manager driven on the test's thread: its clients, what it forwards and drops,
// what it relays of the Data Manager's broadcasts, what makes results recalculate, the
// result settings, departures and passings a console submits.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <type_traits>

#include "model/BaseAnnouncement.h"
#include "model/BaseCategory.h"
#include "model/BaseChampionship.h"
#include "model/BaseCompetitor.h"
#include "model/BaseMergeRow.h"
#include "model/BasePassing.h"
#include "model/BaseRange.h"
#include "model/BaseSection.h"
#include "model/BaseTimeline.h"
#include "model/BaseTxTranslation.h"
#include "results/ResultManagerTestSupport.h"
#include "results/TheMatrix.h"

namespace {

using namespace rmtest;

// The event ids have the top bit set and do not fit a positive int32_t, so they are written as
// unsigned and cast; as signed values they are negative.
constexpr int32_t kTrack = 1;
constexpr int32_t kOtherTrack = 2;
constexpr int32_t kEvent = static_cast<int32_t>(0x80000001u);
constexpr int32_t kOtherEvent = static_cast<int32_t>(0x80000002u);
constexpr int32_t kRun = 0x40000001;
constexpr int32_t kOtherRun = 0x40000002;
constexpr int32_t kMerge = 0x20000001;

// A track with one event on it and two runs of that event, another track with its own event
// and run, and a merge.
SSnapshot Fixture() {
  // The links run from run to event to track: runs 0x40000001 and 0x40000003 belong to kEvent on
  // kTrack, run 0x40000002 to kOtherEvent on kOtherTrack. The recalculation tests depend on this
  // chain to tell runs that must change from those that must not.
  SSnapshot s;
  s.tracks = {Track(kTrack, "Velodrome"), Track(kOtherTrack, "Road")};
  auto pEvent = Event(kEvent, "Six days");
  pEvent->SetTrackId(kTrack);
  auto pOtherEvent = Event(kOtherEvent, "Criterium");
  pOtherEvent->SetTrackId(kOtherTrack);
  s.events = {std::move(pEvent), std::move(pOtherEvent)};
  auto pRun = RunRecord(kRun, "Madison");
  pRun->SetEventId(kEvent);
  auto pSecond = RunRecord(0x40000003, "Scratch");
  pSecond->SetEventId(kEvent);
  auto pOther = RunRecord(kOtherRun, "Final");
  pOther->SetEventId(kOtherEvent);
  s.runs = {std::move(pRun), std::move(pOther), std::move(pSecond)};
  s.merges = {Merge(kMerge, "Omnium")};
  s.translations = {{1234, "12"}};
  s.championships = {{7, "Cup"}};
  s.settings = {{"result_format", "0"}};
  return s;
}

// Copies a recorded payload into a fresh buffer and rewinds it, so that reading starts at the
// first byte. Only the first string is returned; bytes after it are ignored.
std::string StringAt(const std::vector<uint8_t>& bytes) {
  CZBBuffer b;
  b.WriteBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
  b.Rewind();
  return b.GetString();
}

// The result of FindRun is dereferenced without a check, so the id must be one the manager holds.
// The cast is unchecked too and relies on the module's runs being CRMRun objects.
CRMRun& RunOf(SManager& m, int32_t nId) { return *static_cast<CRMRun*>(m.Data().FindRun(nId)); }

// The count only means something as a difference: tests take it before a broadcast and compare it
// afterwards.
uint32_t RecalculationsOf(SManager& m, int32_t nId) { return RunOf(m, nId).GetRecalculationCount(); }

// --- subscription --------------------------------------------------------------------------

TEST(ResultManagerTest, SubscriptionsEnterTheListTheirFlagNamesOnlyWithTheProtocolVersion) {
  struct SCase {
    uint32_t nFull;
    uint32_t nVersion;
    uint16_t nReply;
    int nList;  // 1 full, 0 basic, -1 none
  };
  // Any non-zero first word selects the full list, as 1 and 7 show, and 0 selects the basic one.
  // The version has to match 0x01010000 exactly: the older 0x01000000 and the slightly newer
  // 0x01010001 are both refused.
  const SCase cases[] = {
      {1, 0x01010000, MSG_SUBSCRIBE, 1},      {7, 0x01010000, MSG_SUBSCRIBE, 1},
      {0, 0x01010000, MSG_SUBSCRIBE, 0},      {1, 0x01000000, MSG_VERSION_REFUSED, -1},
      {0, 0x01010001, MSG_VERSION_REFUSED, -1},
  };
  // Each case gets a manager of its own, so the client counts checked at the end start from zero.
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.nVersion);
    SManager m;
    m.Start();
    std::unique_ptr<CMessage> pReply = m.Receive(Console(0), MSG_SUBSCRIBE, [&](CMessage& msg) {
      msg.WriteUInt(c.nFull).WriteUInt(c.nVersion);
    });
    ASSERT_NE(pReply, nullptr);
    EXPECT_EQ(pReply->m_nId, c.nReply);
    EXPECT_EQ(pReply->m_To, Console(0));
    pReply->Rewind();
    if (c.nReply == MSG_SUBSCRIBE) {
      EXPECT_EQ(pReply->GetString(), kHostName);
    } else {
      EXPECT_EQ(pReply->GetLength(), 0u);
    }
    // Both lists are checked in each case: a client must be in the expected one and absent from
    // the other, and a refused client (-1) in neither.
    EXPECT_EQ(m.Module().GetFullClients()->CountClients(), c.nList == 1 ? 1 : 0);
    EXPECT_EQ(m.Module().GetBasicClients()->CountClients(), c.nList == 0 ? 1 : 0);
  }
}

// A second subscription with the other flag is answered like the first but does not move the
// client: Console(0) entered as basic and stays basic, although it now asks for the full list.
TEST(ResultManagerTest, ARepeatedSubscriptionStaysWhereItIsAndACutOneIsDropped) {
  SManager m;
  m.Start();
  EXPECT_EQ(m.Subscribe(Console(0), 0), MSG_SUBSCRIBE);
  EXPECT_EQ(m.Subscribe(Console(0), 1), MSG_SUBSCRIBE);
  EXPECT_EQ(m.Module().GetBasicClients()->CountClients(), 1);
  EXPECT_EQ(m.Module().GetFullClients()->CountClients(), 0);

  // This payload ends after the flag, with no version behind it. The request gets no reply at all,
  // not even a refusal, and leaves one entry in the log.
  EXPECT_EQ(m.Receive(Console(1), MSG_SUBSCRIBE, [](CMessage& msg) { msg.WriteUInt(1); }), nullptr);
  EXPECT_EQ(m.Module().GetFullClients()->CountClients(), 0);
  EXPECT_EQ(m.CountLogs(CResultManager::kRequestLabel), 1u);
}

// The order of calls is the point here: both consoles subscribe before the manager is bound or
// loaded. They are answered at once, and a second MSG_SUBSCRIBE follows only when the snapshot has
// been read.
TEST(ResultManagerTest, AClientSubscribedBeforeTheSnapshotHearsAgainOnceItIsRead) {
  SManager m;
  EXPECT_EQ(m.Subscribe(Console(0), 1), MSG_SUBSCRIBE);
  EXPECT_EQ(m.Subscribe(Console(1), 0), MSG_SUBSCRIBE);
  EXPECT_FALSE(m.Module().IsDataReady());
  m.Bind();
  // Nothing was cleared since the two subscriptions, so this also shows that a reply returned by
  // Receive does not appear in SentTo. What SentTo finds later is a notice the module sent by
  // itself.
  EXPECT_TRUE(m.SentTo(Console(0), MSG_SUBSCRIBE).empty());
  m.Load(Fixture());
  EXPECT_TRUE(m.Module().IsDataReady());
  for (uint16_t i : {0, 1}) {
    const std::vector<SSeen> notices = m.SentTo(Console(i), MSG_SUBSCRIBE);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(StringAt(notices[0].payload), kServerText);
  }
}

// --- who is served -------------------------------------------------------------------------

TEST(ResultManagerTest, AnUnlistedSenderIsNeitherAnsweredNorForwarded) {
  SManager m;
  m.Start(Fixture());
  m.Subscribe(Console(1), 1, 0x01000000);  // refused: still unlisted
  m.Clear();
  // Console(0) never subscribed and Console(1) was refused; both must be treated alike. Each sends
  // five requests, which gives the ten log entries expected at the end.
  for (const CModuleAddress& who : {Console(0), Console(1)}) {
    EXPECT_EQ(m.Receive(who, MSG_ALL_DATA), nullptr);
    EXPECT_EQ(m.Receive(who, MSG_EVENT_SUBSCRIBE, [](CMessage& msg) { msg.WriteInt(kEvent); }), nullptr);
    EXPECT_EQ(m.Receive(who, MSG_VIEW_OPEN, [](CMessage& msg) { msg.WriteString("lgcycleView_Results").WriteUInt(1); }),
              nullptr);
    m.Receive(who, MSG_TRACK_MODIFIED, [](CMessage& msg) { Track(kTrack, "Renamed")->Serialize(msg, false); });
    m.Receive(who, MSG_UNSUBSCRIBE);
  }
  EXPECT_TRUE(m.SentTo(kDataManager).empty());
  // The event's client list stays null until somebody is accepted as a subscriber, so a null
  // pointer proves that neither request got in.
  EXPECT_EQ(static_cast<CRMEvent*>(m.Data().FindEvent(kEvent))->GetClientList(), nullptr);
  EXPECT_EQ(m.CountLogs(CResultManager::kRequestLabel), 10u);
}

// Every id a client may send, against the data protocol's change requests: exactly those reach
// the Data Manager, unchanged; everything else the module neither handles nor forwards.
TEST(ResultManagerTest, OnlyTheDataProtocolsChangeRequestsAreForwarded) {
  // Together with the next set this divides the ids into three groups: forwarded, served by the
  // module, and unknown. A new message id has to be entered in one of the sets, or the loop
  // expects it to be logged and dropped.
  const std::set<uint16_t> changes = {4,   5,   16,  17,  18,  33,  34,  35,  36,  37,  38,  39,  40,  49,
                                      50,  65,  66,  67,  68,  69,  70,  71,  72,  81,  82,  83,  84,  85,
                                      98,  99,  100, 114, 116, 117, 128, 129, 130, 257, 258, 259, 273, 274,
                                      275, 288, 289, 305, 306, 307, 0x8003};
  // Requests the module serves itself (with an id it does not hold, so they do nothing).
  const std::set<uint16_t> served = {0, 1, 3, 51, 52, 73, 74, 86, 87, 112, 113, 115, 0x8000, 0x8001, 0x8002, 0x8004,
                                     0x8020, 0x8021, 0x8022};
  SManager m;
  m.Start(Fixture());
  m.Subscribe(Console(0), 1);
  // Ids 0 and 1 are in the served set, so the loop can start at 2. It runs beyond 0x8022, the
  // highest id listed, to cover unknown ids on both sides of the known ones.
  for (uint32_t nId = 2; nId <= 0x8040; ++nId) {
    if (served.count(static_cast<uint16_t>(nId))) continue;
    // The reset covers the log as well as the sent messages; the check for exactly one log entry
    // per unknown id depends on it.
    m.Clear();
    // The tag needs more than 32 bits and differs for each id. A forward that shortened the tag or
    // reused the one before would fail the comparison below.
    m.Receive(Console(0), static_cast<uint16_t>(nId), [](CMessage& msg) { msg.WriteInt(0x7777).WriteString("x"); },
              0x1234500000 + nId);
    const std::vector<SSeen> sent = m.SentTo(kDataManager);
    if (changes.count(static_cast<uint16_t>(nId))) {
      ASSERT_EQ(sent.size(), 1u) << nId;
      EXPECT_EQ(sent[0].nId, nId);
      EXPECT_EQ(sent[0].nInnerId, 0x1234500000 + nId);
      CZBBuffer expected;
      expected.WriteInt(0x7777).WriteString("x");
      EXPECT_EQ(sent[0].payload, Bytes(expected));
    } else {
      // An assertion ends the test at the first wrong id, where an expectation would repeat the
      // failure for thousands of them. The check looks at all sent messages, not just those to the
      // Data Manager.
      ASSERT_TRUE(m.Module().m_sent.empty()) << nId;
      ASSERT_EQ(m.CountLogs(CResultManager::kRequestLabel), 1u) << nId;
    }
  }
}

TEST(ResultManagerTest, ARefreshStepIsTakenOnlyFromTheModuleItself) {
  SManager m;
  m.Start(Fixture());
  // The step names a merge the fixture holds, so that only the sender differs between this request
  // and the one sent from a foreign address below.
  m.Receive(kSelf, MSG_RESULT_MERGE_REFRESH, [](CMessage& msg) { msg.WriteInt(kMerge); });
  // Another message that comes back from the module itself is passed over without a log entry,
  // even with an empty payload.
  m.Receive(kSelf, MSG_TRACK_MODIFIED);
  EXPECT_EQ(m.CountLogs(CResultManager::kRequestLabel), 0u);
  m.Receive(CModuleAddress(5, 77, 0x0000999988887777), MSG_RESULT_MERGE_REFRESH,
            [](CMessage& msg) { msg.WriteInt(kMerge); });
  EXPECT_EQ(m.CountLogs(CResultManager::kRequestLabel), 1u);
  EXPECT_TRUE(m.Module().m_sent.empty());
}

// --- leaving -------------------------------------------------------------------------------

TEST(ResultManagerTest, UnsubscribingLeavesEverythingWithoutAnAnswerOrAForward) {
  SManager m;
  m.Start(Fixture());
  m.Subscribe(Console(0), 1);
  m.Subscribe(Console(1), 0);
  ASSERT_NE(m.Receive(Console(0), MSG_EVENT_SUBSCRIBE, [](CMessage& msg) { msg.WriteInt(kEvent); }), nullptr);
  ASSERT_NE(m.Receive(Console(0), MSG_RUN_SUBSCRIBE, [](CMessage& msg) { msg.WriteInt(kRun); }), nullptr);
  ASSERT_NE(m.Receive(Console(0), MSG_MERGE_SUBSCRIBE, [](CMessage& msg) { msg.WriteInt(kMerge); }), nullptr);
  // Clearing here leaves only the traffic caused by the unsubscription, so that the releases
  // counted below cannot come from the three subscriptions above.
  m.Clear();

  EXPECT_EQ(m.Receive(Console(0), MSG_UNSUBSCRIBE), nullptr);
  EXPECT_TRUE(m.SentTo(Console(0)).empty());
  // The unsubscription itself must not travel on: the Data Manager only hears of it through the
  // releases of the event, run and merge.
  EXPECT_TRUE(m.SentTo(kDataManager, MSG_UNSUBSCRIBE).empty());
  EXPECT_EQ(m.Module().GetFullClients()->CountClients(), 0);
  // When the last client leaves, the list pointer goes back to null instead of pointing at an
  // empty list. Code that reads GetClientList has to expect that.
  EXPECT_EQ(static_cast<CRMEvent*>(m.Data().FindEvent(kEvent))->GetClientList(), nullptr);
  EXPECT_EQ(RunOf(m, kRun).GetClientList(), nullptr);
  EXPECT_EQ(static_cast<CRMMerge*>(m.Data().FindMerge(kMerge))->GetClientList(), nullptr);
  // What only it followed is released at the Data Manager.
  for (uint16_t nRelease : {MSG_EVENT_RELEASE, MSG_RUN_RELEASE, MSG_MERGE_RELEASE})
    EXPECT_EQ(m.SentTo(kDataManager, nRelease).size(), 1u) << nRelease;

  // The live copy still follows the Data Manager for the others.
  m.FromDataManager(MSG_EVENT_MODIFIED, [](CMessage& msg) { Event(kEvent, "Renamed")->Serialize(msg, false); });
  // Console(1) never followed the event, yet it gets the change because it is in the basic list.
  // Console(0) is in neither list any more and gets nothing.
  EXPECT_TRUE(m.SentTo(Console(0)).empty());
  EXPECT_EQ(m.SentTo(Console(1), MSG_EVENT_MODIFIED).size(), 1u);
}

TEST(ResultManagerTest, ADepartingConsoleLosesItsPlacesAndIsToldSo) {
  SManager m;
  m.Start(Fixture());
  m.Subscribe(Console(0), 1);
  m.Subscribe(Console(1), 0);
  // Both consoles follow the event, but only Console(0) follows the run and the merge. The
  // departure must therefore keep the first and release the other two.
  m.Receive(Console(0), MSG_EVENT_SUBSCRIBE, [](CMessage& msg) { msg.WriteInt(kEvent); });
  m.Receive(Console(1), MSG_EVENT_SUBSCRIBE, [](CMessage& msg) { msg.WriteInt(kEvent); });
  m.Receive(Console(0), MSG_RUN_SUBSCRIBE, [](CMessage& msg) { msg.WriteInt(kRun); });
  m.Receive(Console(0), MSG_MERGE_SUBSCRIBE, [](CMessage& msg) { msg.WriteInt(kMerge); });
  m.Clear();

  const CModuleAddress gone = Console(0);
  // The final argument of 0 is what reports the module as gone. The console sends no request
  // itself, so the manager has to find it in each list by its address.
  m.Module().OnModuleAnnounced(gone.nModuleId, gone.nProcessId, gone.nComputerId, 0);
  EXPECT_EQ(m.SentTo(gone, MSG_UNSUBSCRIBE).size(), 1u);
  EXPECT_EQ(m.Module().GetFullClients()->CountClients(), 0);
  EXPECT_EQ(m.Module().GetBasicClients()->CountClients(), 1);
  // The event's list survives with Console(1) as its one client. That is also why no
  // MSG_EVENT_RELEASE may go to the Data Manager at the end of the test.
  CClientList* pEventClients = static_cast<CRMEvent*>(m.Data().FindEvent(kEvent))->GetClientList();
  ASSERT_NE(pEventClients, nullptr);
  EXPECT_EQ(pEventClients->CountClients(), 1);
  EXPECT_EQ(pEventClients->FindClient(gone), nullptr);
  EXPECT_EQ(RunOf(m, kRun).GetClientList(), nullptr);
  EXPECT_EQ(static_cast<CRMMerge*>(m.Data().FindMerge(kMerge))->GetClientList(), nullptr);
  // What only it followed is released at the Data Manager.
  EXPECT_EQ(m.SentTo(kDataManager, MSG_RUN_RELEASE).size(), 1u);
  EXPECT_EQ(m.SentTo(kDataManager, MSG_MERGE_RELEASE).size(), 1u);
  // Releasing also has to end the merge's own state of being followed; otherwise a later first
  // subscriber could be taken for one of several.
  EXPECT_FALSE(static_cast<CRMMerge*>(m.Data().FindMerge(kMerge))->IsFollowed());
  EXPECT_TRUE(m.SentTo(kDataManager, MSG_EVENT_RELEASE).empty());
}

TEST(ResultManagerTest, LosingTheDataManagerResetsTheClientsOnlyWhenTheDataWasReady) {
  {
    // With the snapshot loaded, the loss of the Data Manager makes the clients' copies worthless:
    // each is sent MSG_UNSUBSCRIBE, both lists are emptied and the data counts as not ready.
    SManager m;
    m.Start(Fixture());
    m.Subscribe(Console(0), 1);
    m.Subscribe(Console(1), 0);
    m.Clear();
    m.Module().OnModuleAnnounced(kDataManager.nModuleId, kDataManager.nProcessId, kDataManager.nComputerId, 0);
    EXPECT_EQ(m.SentTo(Console(0), MSG_UNSUBSCRIBE).size(), 1u);
    EXPECT_EQ(m.SentTo(Console(1), MSG_UNSUBSCRIBE).size(), 1u);
    EXPECT_EQ(m.Module().GetFullClients()->CountClients() + m.Module().GetBasicClients()->CountClients(), 0);
    EXPECT_FALSE(m.Module().IsDataReady());
  }
  {
    // Here the manager is bound but never loaded, so the data is not ready. The client gets no
    // notice in this state, yet the list is expected to be empty all the same.
    SManager m;
    m.Bind();
    m.Subscribe(Console(0), 1);
    m.Clear();
    m.Module().OnModuleAnnounced(kDataManager.nModuleId, kDataManager.nProcessId, kDataManager.nComputerId, 0);
    EXPECT_TRUE(m.SentTo(Console(0), MSG_UNSUBSCRIBE).empty());
    EXPECT_EQ(m.Module().GetFullClients()->CountClients(), 0);
  }
}

TEST(ResultManagerTest, AFieldDefinitionChangeResetsEveryClient) {
  SManager m;
  m.Start(Fixture());
  m.Subscribe(Console(0), 1);
  m.Subscribe(Console(1), 0);
  m.Clear();
  // One added field is enough for the reset. Both lists end up empty, and as an unlisted sender is
  // not served, a console has to subscribe again before it can ask for anything.
  m.FromDataManager(MSG_FIELD_ADDED, [](CMessage& msg) {
    msg.WriteUInt(3);
    datactest::WriteField(msg, "Club");
  });
  EXPECT_EQ(m.SentTo(Console(0), MSG_UNSUBSCRIBE).size(), 1u);
  EXPECT_EQ(m.SentTo(Console(1), MSG_UNSUBSCRIBE).size(), 1u);
  EXPECT_EQ(m.Module().GetFullClients()->CountClients() + m.Module().GetBasicClients()->CountClients(), 0);
}

// --- relays --------------------------------------------------------------------------------

// Every broadcast of the Data Manager that the module relays, with the relay's id, its
// payload and who gets it; the relay carries the broadcast's tag.
TEST(ResultManagerTest, BroadcastsAreRelayedWithTheirTagToTheClientsTheyConcern) {
  // Rows that stop after bBasic keep bTagged at true. Only backup, import and export set it to
  // false, and their relays are expected with tag 0.
  struct SCase {
    const char* pszName;
    uint16_t nId;
    std::function<void(CMessage&)> write;
    bool bBasic;  // basic clients get it too
    bool bTagged = true;  // answers to a client's request carry no tag
  };
  const std::vector<SCase> cases = {
      {"track added", MSG_TRACK_ADDED, [](CMessage& msg) { Track(9, "Oval")->Serialize(msg, false); }, true},
      {"track changed", MSG_TRACK_MODIFIED, [](CMessage& msg) { Track(kTrack, "Oval")->Serialize(msg, false); }, true},
      {"event added", MSG_EVENT_ADDED,
       [](CMessage& msg) { Event(static_cast<int32_t>(0x80000009u), "New")->Serialize(msg, false); }, true},
      {"event changed", MSG_EVENT_MODIFIED, [](CMessage& msg) { Event(kEvent, "New")->Serialize(msg, false); }, true},
      {"run added", MSG_RUN_ADDED, [](CMessage& msg) { RunRecord(0x40000009, "New", 0x0010)->Serialize(msg, false); }, true},
      {"run changed", MSG_RUN_MODIFIED, [](CMessage& msg) { RunRecord(kRun, "New", 0x0010)->Serialize(msg, false); }, true},
      {"merge added", MSG_MERGE_ADDED, [](CMessage& msg) { Merge(0x20000009, "New")->Serialize(msg, false); }, true},
      {"merge changed", MSG_MERGE_MODIFIED, [](CMessage& msg) { Merge(kMerge, "New")->Serialize(msg, false); }, true},
      {"range added", MSG_RANGE_ADDED, [](CMessage& msg) { msg.WriteInt(kRun).WriteInt(1).WriteInt(9).WriteInt(0); },
       false},
      {"translation added", MSG_TX_TRANSLATION_ADDED, [](CMessage& msg) { msg.WriteInt(77).WriteString("7"); }, false},
      {"translation changed", MSG_TX_TRANSLATION_MODIFIED, [](CMessage& msg) { msg.WriteInt(1234).WriteString("8"); },
       false},
      {"translation removed", MSG_TX_TRANSLATION_REMOVED, [](CMessage& msg) { msg.WriteInt(1234); }, false},
      {"championship added", MSG_CHAMPIONSHIP_ADDED,
       [](CMessage& msg) { msg.WriteInt(8).WriteString("").WriteString("Tour").WriteString(""); }, false},
      {"championship changed", MSG_CHAMPIONSHIP_MODIFIED,
       [](CMessage& msg) { msg.WriteInt(7).WriteString("").WriteString("Tour").WriteString(""); }, false},
      {"championship removed", MSG_CHAMPIONSHIP_REMOVED, [](CMessage& msg) { msg.WriteInt(7); }, false},
      {"setting added", MSG_OPTION_ADDED, [](CMessage& msg) { msg.WriteString("x").WriteString("1"); }, false},
      {"setting changed", MSG_OPTION_MODIFIED, [](CMessage& msg) { msg.WriteString("result_format").WriteString("2"); },
       false},
      {"setting removed", MSG_OPTION_REMOVED, [](CMessage& msg) { msg.WriteString("result_format"); }, false},
      {"backup", MSG_BACKUP, nullptr, false, false},
      {"import", MSG_EVENT_GROUPS_IMPORT, [](CMessage& msg) { msg.WriteInt(kEvent); }, false, false},
      {"export", MSG_EVENT_GROUPS_EXPORT, [](CMessage& msg) { msg.WriteInt(kEvent).WriteString("<groups/>"); }, false, false},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    SManager m;
    m.Start(Fixture());
    m.Subscribe(Console(0), 1);
    m.Subscribe(Console(1), 0);
    m.Clear();
    // The id is added to a base above 32 bits, so each case has a tag of its own and a shortened
    // one would show.
    const int64_t nTag = 0x5150000000ll + c.nId;
    m.FromDataManager(c.nId, c.write, nTag);
    // No message id is given, so this collects whatever Console(0) received. Exactly one message
    // is allowed: a relay accompanied by a reset or a second relay would fail.
    const std::vector<SSeen> full = m.SentTo(Console(0));
    ASSERT_EQ(full.size(), 1u);
    EXPECT_EQ(full[0].nId, c.nId);
    EXPECT_EQ(full[0].nInnerId, c.bTagged ? nTag : 0);
    // The same writer that filled the broadcast fills the expected message, so the relay has to
    // match it byte for byte. The backup case has no writer, and its relay must be empty.
    CMessage expected(c.nId, 0, 0, 0);
    if (c.write) c.write(expected);
    EXPECT_EQ(full[0].payload, Bytes(expected));
    EXPECT_EQ(m.SentTo(Console(1)).size(), c.bBasic ? 1u : 0u);
  }
}

TEST(ResultManagerTest, RangeRelaysCarryThePositionTheRangeHeld) {
  SManager m;
  m.Start(Fixture());
  m.Subscribe(Console(0), 1);
  // The run gets three ranges, 0 to 9, 10 to 19 and 20 to 29, at positions 0, 1 and 2.
  for (int i = 0; i < 3; ++i)
    m.FromDataManager(MSG_RANGE_ADDED, [i](CMessage& msg) { msg.WriteInt(kRun).WriteInt(10 * i).WriteInt(10 * i + 9).WriteInt(i); });
  m.Clear();
  // Removing position 1 takes out 10 to 19 and moves 20 to 29 up from position 2 to position 1.
  // The relay has to name the position held before the removal.
  m.FromDataManager(MSG_RANGE_REMOVED, [](CMessage& msg) { msg.WriteInt(kRun).WriteUInt(1); }, 41);
  // Position 1 now means the former third range, which becomes 20 to 25 with 5 as its last value.
  m.FromDataManager(MSG_RANGE_MODIFIED, [](CMessage& msg) { msg.WriteInt(kRun).WriteUInt(1).WriteInt(20).WriteInt(25).WriteInt(5); }, 42);
  // Only positions 0 and 1 are left, so position 2 does not exist any more. This broadcast is
  // dropped, which is why three broadcasts give two relays.
  m.FromDataManager(MSG_RANGE_MODIFIED, [](CMessage& msg) { msg.WriteInt(kRun).WriteUInt(2).WriteInt(1).WriteInt(2).WriteInt(3); }, 43);
  const std::vector<SSeen> sent = m.SentTo(Console(0));
  ASSERT_EQ(sent.size(), 2u);
  CZBBuffer removed;
  removed.WriteInt(kRun).WriteUInt(1);
  EXPECT_EQ(sent[0].nId, MSG_RANGE_REMOVED);
  EXPECT_EQ(sent[0].payload, Bytes(removed));
  CZBBuffer modified;
  modified.WriteInt(kRun).WriteUInt(1).WriteInt(20).WriteInt(25).WriteInt(5);
  EXPECT_EQ(sent[1].nId, MSG_RANGE_MODIFIED);
  EXPECT_EQ(sent[1].nInnerId, 42);
  EXPECT_EQ(sent[1].payload, Bytes(modified));
}

TEST(ResultManagerTest, ASnapshotOfABasicClientLeavesOutRangesTranslationsAndChampionships) {
  SManager m;
  m.Start(Fixture());
  // The fixture's runs have no ranges. This one is added before either console asks for its
  // snapshot, so that there is something for the basic snapshot to leave out.
  m.FromDataManager(MSG_RANGE_ADDED, [](CMessage& msg) { msg.WriteInt(kRun).WriteInt(1).WriteInt(9).WriteInt(0); });
  m.Subscribe(Console(0), 1);
  m.Subscribe(Console(1), 0);
  std::unique_ptr<CMessage> pFull = m.Receive(Console(0), MSG_ALL_DATA);
  std::unique_ptr<CMessage> pBasic = m.Receive(Console(1), MSG_ALL_DATA);
  ASSERT_NE(pFull, nullptr);
  ASSERT_NE(pBasic, nullptr);
  EXPECT_EQ(pFull->m_To, Console(0));

  // The full one is the copy itself; both read as the Data Manager's snapshot does.
  EXPECT_EQ(Bytes(*pFull), datactest::MirrorBytes(m.Data()));
  // Both replies are fed to mirror clients as if the Data Manager had sent them. Loading proves
  // that the basic snapshot is still complete in form, although parts of its content are missing.
  datactest::SClient full, basic;
  full.Bind();
  basic.Bind();
  full.Deliver(datactest::kLocal, MSG_ALL_DATA, [&](CMessage& msg) { msg.WriteBytes(pFull->GetData(), pFull->GetLength()); });
  basic.Deliver(datactest::kLocal, MSG_ALL_DATA, [&](CMessage& msg) { msg.WriteBytes(pBasic->GetData(), pBasic->GetLength()); });
  ASSERT_TRUE(full.data.IsLoaded());
  ASSERT_TRUE(basic.data.IsLoaded());
  EXPECT_EQ(datactest::MirrorBytes(full.data), datactest::MirrorBytes(m.Data()));
  // The basic copy keeps all three runs but without their ranges: the count for kRun is 0 here and
  // 1 in the full copy.
  EXPECT_EQ(basic.data.GetRuns().GetCount(), 3);
  EXPECT_EQ(basic.data.FindRun(kRun)->GetRangeCount(), 0);
  EXPECT_EQ(full.data.FindRun(kRun)->GetRangeCount(), 1);
  EXPECT_EQ(basic.data.GetTxTranslations().GetCount(), 0);
  EXPECT_EQ(basic.data.GetChampionships().GetCount(), 0);
  // Settings are not among the parts left out, so a basic client can read them as a full one does.
  EXPECT_EQ(basic.data.GetSettingText("result_format"), "0");
}

// A run's containers reach the consoles that subscribed to the run: a batch of competitors as
// one message, categories one message each; others hear nothing of them.
TEST(ResultManagerTest, ARunsContainerBatchesGoToItsSubscribers) {
  SManager m;
  m.Start(Fixture());
  m.Subscribe(Console(0), 1);
  m.Subscribe(Console(1), 1);
  ASSERT_NE(m.Receive(Console(0), MSG_RUN_SUBSCRIBE, [](CMessage& msg) { msg.WriteInt(kRun); }), nullptr);
  // The first subscription makes the run hold containers. Batches that arrive from here on have
  // something to go into, and a subscriber to be relayed to.
  ASSERT_TRUE(RunOf(m, kRun).HasContainers());
  m.Clear();
  // Writes the run id, the count and then the competitors. The broadcast and the expected relay
  // both use it, so any change to the batch format applies to both sides of the comparison.
  auto competitors = [](CMessage& msg) {
    msg.WriteInt(kRun).WriteUInt(3);
    for (int32_t nId : {11, 12, 13}) {
      CBaseCompetitor competitor;
      competitor.SetId(nId);
      competitor.SetLastName("Rider " + std::to_string(nId));
      competitor.Serialize(msg, false);
    }
  };
  m.FromDataManager(MSG_COMPETITOR_ADDED, competitors, 71);
  std::vector<SSeen> sent = m.SentTo(Console(0), MSG_COMPETITOR_ADDED);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].nInnerId, 71);
  CMessage expected(MSG_COMPETITOR_ADDED, 0, 0, 0);
  competitors(expected);
  EXPECT_EQ(sent[0].payload, Bytes(expected));
  // A removal carries the run id, a count and bare competitor ids. Taking out 11 and 13 leaves 12,
  // and the two removals have to arrive as one message.
  m.FromDataManager(MSG_COMPETITOR_REMOVED, [](CMessage& msg) { msg.WriteInt(kRun).WriteUInt(2).WriteInt(11).WriteInt(13); }, 72);
  sent = m.SentTo(Console(0), MSG_COMPETITOR_REMOVED);
  ASSERT_EQ(sent.size(), 1u);
  CZBBuffer removed;
  removed.WriteInt(kRun).WriteUInt(2).WriteInt(11).WriteInt(13);
  EXPECT_EQ(sent[0].payload, Bytes(removed));

  // A category message has no count and holds a single category, so three broadcasts give three
  // relays, unlike the competitor batch above.
  for (int32_t nId : {1, 2, 3})
    m.FromDataManager(MSG_CATEGORY_ADDED, [nId](CMessage& msg) {
      CBaseCategory category;
      category.SetId(nId);
      msg.WriteInt(kRun);
      category.Serialize(msg, false);
    });
  EXPECT_EQ(m.SentTo(Console(0), MSG_CATEGORY_ADDED).size(), 3u);
  // Console(1) is a full client but did not subscribe to the run, so being in the full list is not
  // enough to receive container messages.
  EXPECT_TRUE(m.SentTo(Console(1)).empty());

  // The last subscriber gone: released at the Data Manager, and no more relays.
  m.Receive(Console(0), MSG_RUN_RELEASE, [](CMessage& msg) { msg.WriteInt(kRun); });
  EXPECT_EQ(m.SentTo(kDataManager, MSG_RUN_RELEASE).size(), 1u);
  // The containers go with the last subscriber, so the next one cannot be given data that stopped
  // being kept up to date.
  EXPECT_FALSE(RunOf(m, kRun).HasContainers());
}

// A merge's rows, announcements and categories reach the consoles that subscribed to the merge,
// each relay with its broadcast's tag: the rows of a broadcast as one relay (a held row that
// comes again as a change), announcements and categories one relay each. Others hear nothing,
// and nothing is relayed once the last subscriber left.
TEST(ResultManagerTest, AMergesRowsAndContainersGoToItsSubscribers) {
  // The number is derived from the id, so row 3 carries "33". A relay that mixed up rows would
  // differ in content and not just in order.
  auto Row = [](CZBBuffer& b, int32_t nRowId) {
    CBaseMergeRow row;
    row.SetRowId(nRowId);
    row.SetNumber(std::to_string(nRowId * 11));
    row.Serialize(b, false);
  };
  // The ids are captured by value because the returned writer is stored in the steps and runs long
  // after this call. It takes a CZBBuffer, so the same writer can fill a broadcast and the buffer
  // it is compared with.
  auto Rows = [Row](std::vector<int32_t> ids) {
    return [Row, ids](CZBBuffer& b) {
      b.WriteInt(kMerge).WriteUInt(static_cast<uint32_t>(ids.size()));
      for (int32_t nId : ids) Row(b, nId);
    };
  };
  auto Ids = [](std::vector<int32_t> ids) {
    return [ids](CZBBuffer& b) {
      b.WriteInt(kMerge).WriteUInt(static_cast<uint32_t>(ids.size()));
      for (int32_t nId : ids) b.WriteInt(nId);
    };
  };
  // An announcement or category of the merge (the kind told by a null pointer of its type):
  // the merge id, then the object.
  auto Item = [](int32_t nId, auto* pKind) {
    // The pointer only supplies the type through decltype and is never dereferenced, so a null one
    // will do. Each call of the writer builds a fresh item with nothing but its id set.
    return [nId](CZBBuffer& b) {
      std::remove_pointer_t<decltype(pKind)> item;
      item.SetId(nId);
      b.WriteInt(kMerge);
      item.Serialize(b, false);
    };
  };
  auto Announcement = [Item](int32_t nId) { return Item(nId, static_cast<CBaseAnnouncement*>(nullptr)); };
  auto Category = [Item](int32_t nId) { return Item(nId, static_cast<CBaseCategory*>(nullptr)); };
  // Unlike a row removal, the removal of an announcement or category has no count: it is the merge
  // id followed by one item id.
  auto IdOf = [](int32_t nId) { return [nId](CZBBuffer& b) { b.WriteInt(kMerge).WriteInt(nId); }; };
  using Write = std::function<void(CZBBuffer&)>;
  struct SStep {
    const char* pszName;
    std::vector<std::pair<uint16_t, Write>> broadcasts;
    std::vector<std::pair<uint16_t, Write>> relays;  // what the subscriber gets, in order
  };
  // The steps share one manager and build on each other, so their order matters. After rows 1, 2
  // and 3, the broadcast of 4 and 2 splits in two: 4 is new, 2 is already held. The next steps
  // change and then remove rows 3 and 1, which must still be there.
  const std::vector<SStep> steps = {
      {"three rows added", {{MSG_MERGE_ROWS_ADDED, Rows({1, 2, 3})}}, {{MSG_MERGE_ROWS_ADDED, Rows({1, 2, 3})}}},
      {"a held row added again",
       {{MSG_MERGE_ROWS_ADDED, Rows({4, 2})}},
       {{MSG_MERGE_ROWS_ADDED, Rows({4})}, {MSG_MERGE_ROWS_MODIFIED, Rows({2})}}},
      {"rows changed", {{MSG_MERGE_ROWS_MODIFIED, Rows({3, 1})}}, {{MSG_MERGE_ROWS_MODIFIED, Rows({3, 1})}}},
      {"rows removed", {{MSG_MERGE_ROWS_REMOVED, Ids({1, 3})}}, {{MSG_MERGE_ROWS_REMOVED, Ids({1, 3})}}},
      {"announcements",
       {{MSG_ANNOUNCEMENT_ADDED, Announcement(5)}, {MSG_ANNOUNCEMENT_MODIFIED, Announcement(5)},
        {MSG_ANNOUNCEMENT_REMOVED, IdOf(5)}},
       {{MSG_ANNOUNCEMENT_ADDED, Announcement(5)}, {MSG_ANNOUNCEMENT_MODIFIED, Announcement(5)},
        {MSG_ANNOUNCEMENT_REMOVED, IdOf(5)}}},
      {"categories",
       {{MSG_CATEGORY_ADDED, Category(6)}, {MSG_CATEGORY_MODIFIED, Category(6)}, {MSG_CATEGORY_REMOVED, IdOf(6)}},
       {{MSG_CATEGORY_ADDED, Category(6)}, {MSG_CATEGORY_MODIFIED, Category(6)}, {MSG_CATEGORY_REMOVED, IdOf(6)}}},
  };
  SManager m;
  m.Start(Fixture());
  m.Subscribe(Console(0), 1);
  m.Subscribe(Console(1), 1);
  ASSERT_NE(m.Receive(Console(0), MSG_MERGE_SUBSCRIBE, [](CMessage& msg) { msg.WriteInt(kMerge); }), nullptr);
  int64_t nTag = 900;
  for (const SStep& step : steps) {
    SCOPED_TRACE(step.pszName);
    m.Clear();
    // Each broadcast gets the next tag. The second step has one broadcast, tagged 902, and both
    // its relays carry 902. The announcements are tagged 905, 906 and 907, so with nTag at 907 the
    // first of three relays is expected to carry 907 - 2 = 905.
    for (const auto& broadcast : step.broadcasts) m.FromDataManager(broadcast.first, broadcast.second, ++nTag);
    const std::vector<SSeen> sent = m.SentTo(Console(0));
    ASSERT_EQ(sent.size(), step.relays.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].nId, step.relays[i].first);
      // One broadcast per relay, or all relays of the one broadcast, carry its tag.
      EXPECT_EQ(sent[i].nInnerId, step.broadcasts.size() == 1 ? nTag : nTag - static_cast<int64_t>(sent.size() - 1 - i));
      CZBBuffer expected;
      step.relays[i].second(expected);
      EXPECT_EQ(sent[i].payload, Bytes(expected));
    }
    // Console(1) is a full client throughout but never subscribed to the merge, so no step may
    // reach it.
    EXPECT_TRUE(m.SentTo(Console(1)).empty());
  }
  m.Receive(Console(0), MSG_MERGE_RELEASE, [](CMessage& msg) { msg.WriteInt(kMerge); });
  EXPECT_EQ(m.SentTo(kDataManager, MSG_MERGE_RELEASE).size(), 1u);
  m.Clear();
  // The broadcast is well formed and would have been relayed a moment ago; only the missing
  // subscriber makes the difference.
  m.FromDataManager(MSG_MERGE_ROWS_ADDED, Rows({7}), 999);
  EXPECT_TRUE(m.SentTo(Console(0)).empty());
}

// The first console's subscription to an event follows its containers (the load itself waits
// on the kernel, which this module has not), a competitor batch of three reaches the event's subscribers as one message, and
// the last one leaving releases them.
TEST(ResultManagerTest, AnEventsContainersAreFollowedWhileConsolesSubscribeToIt) {
  SManager m;
  m.Start(Fixture());
  m.Subscribe(Console(0), 1);
  m.Subscribe(Console(1), 0);
  m.Subscribe(Console(2), 1);
  m.Clear();
  std::unique_ptr<CMessage> pReply = m.Receive(Console(0), MSG_EVENT_SUBSCRIBE, [](CMessage& msg) { msg.WriteInt(kEvent); });
  ASSERT_NE(pReply, nullptr);
  CZBBuffer empty;
  // With nothing loaded yet, the reply is the event id followed by two counts of zero.
  empty.WriteInt(kEvent).WriteUInt(0).WriteUInt(0);
  EXPECT_EQ(Bytes(*pReply), Bytes(empty));
  // Following starts with the first subscription, even though the reply was empty. That is what
  // lets the competitor batch below be kept and relayed.
  EXPECT_TRUE(static_cast<CRMEvent*>(m.Data().FindEvent(kEvent))->IsFollowed());
  ASSERT_NE(m.Receive(Console(1), MSG_EVENT_SUBSCRIBE, [](CMessage& msg) { msg.WriteInt(kEvent); }), nullptr);

  auto competitors = [](CMessage& msg) {
    msg.WriteInt(kEvent).WriteUInt(3);
    for (int32_t nId : {21, 22, 23}) {
      CBaseCompetitor competitor;
      competitor.SetId(nId);
      competitor.Serialize(msg, false);
    }
  };
  m.FromDataManager(MSG_COMPETITOR_ADDED, competitors, 81);
  // Console(0) is a full client and Console(1) a basic one, and both get the batch. For containers
  // the subscription to the event decides, not the list.
  for (uint16_t i : {0, 1}) {
    const std::vector<SSeen> sent = m.SentTo(Console(i), MSG_COMPETITOR_ADDED);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].nInnerId, 81);
    CMessage expected(MSG_COMPETITOR_ADDED, 0, 0, 0);
    competitors(expected);
    EXPECT_EQ(sent[0].payload, Bytes(expected));
  }
  EXPECT_TRUE(m.SentTo(Console(2)).empty());
  // A later subscriber reads them in its reply.
  pReply = m.Receive(Console(2), MSG_EVENT_SUBSCRIBE, [](CMessage& msg) { msg.WriteInt(kEvent); });
  ASSERT_NE(pReply, nullptr);
  pReply->Rewind();
  // Skips the event id, so that the next value read is the competitor count. It is 3 now, where
  // the first subscriber was given 0.
  pReply->GetInt();
  EXPECT_EQ(pReply->GetUInt(), 3u);

  // Three consoles leave, but the Data Manager hears a single release, sent when no subscriber
  // remains.
  for (uint16_t i : {0, 1, 2}) m.Receive(Console(i), MSG_EVENT_RELEASE, [](CMessage& msg) { msg.WriteInt(kEvent); });
  EXPECT_EQ(m.SentTo(kDataManager, MSG_EVENT_RELEASE).size(), 1u);
  EXPECT_EQ(static_cast<CRMEvent*>(m.Data().FindEvent(kEvent))->GetClientList(), nullptr);
}

// --- recalculation and rebuild -------------------------------------------------------------

TEST(ResultManagerTest, RunChangesRecalculateOnlyWhenResultsDependOnThem) {
  struct SCase {
    const char* pszName;
    std::function<void(CBaseRun&)> change;
    uint32_t nRecalculations;
  };
  // Only a change the results depend on counts. Of the flags, 0x0100, 0x0002 and 0x0080 each cause
  // one recalculation, while 0x0200 and 0x2000 cause none. A flag that starts to affect results
  // needs its expected count changed here.
  const std::vector<SCase> cases = {
      {"name", [](CBaseRun& r) { r.SetName("Renamed"); }, 0},
      {"minimum lap time", [](CBaseRun& r) { r.SetMinimumLapTime(20000000); }, 1},
      {"type", [](CBaseRun& r) { r.SetType(2); }, 1},
      {"parameter", [](CBaseRun& r) { r.GetParameters().Set("ClassifiedText", "x"); }, 1},
      {"counttimered", [](CBaseRun& r) { r.SetFlags(r.GetFlags() | 0x0100); }, 1},
      {"started", [](CBaseRun& r) { r.SetFlags(r.GetFlags() | 0x0002); }, 1},
      {"finish option 0x0080", [](CBaseRun& r) { r.SetFlags(r.GetFlags() | 0x0080); }, 1},
      {"option 0x0200", [](CBaseRun& r) { r.SetFlags(r.GetFlags() | 0x0200); }, 0},
      {"option 0x2000", [](CBaseRun& r) { r.SetFlags(r.GetFlags() | 0x2000); }, 0},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    SManager m;
    m.Start(Fixture());
    const uint32_t nBefore = RecalculationsOf(m, kRun), nOtherBefore = RecalculationsOf(m, kOtherRun);
    // A broadcast carries the whole record, so it has to repeat the fixture's name and event; a
    // missing event id would be a change of its own. The "name" case, expecting 0, shows that
    // passing 0x0010 brings no recalculation by itself.
    auto pRecord = RunRecord(kRun, "Madison", 0x0010);
    pRecord->SetEventId(kEvent);
    c.change(*pRecord);
    m.FromDataManager(MSG_RUN_MODIFIED, [&](CMessage& msg) { pRecord->Serialize(msg, false); });
    EXPECT_EQ(RecalculationsOf(m, kRun), nBefore + c.nRecalculations);
    EXPECT_EQ(RecalculationsOf(m, kOtherRun), nOtherBefore);
    // The same record again changes nothing more.
    m.FromDataManager(MSG_RUN_MODIFIED, [&](CMessage& msg) { pRecord->Serialize(msg, false); });
    // The decision rests on comparing the new record with the held one and not on the arrival of a
    // message: an identical broadcast leaves the count alone.
    EXPECT_EQ(RecalculationsOf(m, kRun), nBefore + c.nRecalculations);
  }
}

TEST(ResultManagerTest, TrackGeometryRecalculatesTheRunsOnThatTrackOnly) {
  struct SCase {
    const char* pszName;
    std::function<void(CBaseTrack&)> change;
    uint32_t nRecalculations;
  };
  // Each case changes one field. The name has no effect on results, while the length and the two
  // photocell values each cause exactly one recalculation per run.
  const std::vector<SCase> cases = {
      {"name", [](CBaseTrack& t) { t.SetName("Renamed"); }, 0},
      {"length", [](CBaseTrack& t) { t.SetLength(250.0); }, 1},
      {"photocell separation", [](CBaseTrack& t) { t.SetPhotocellSeparation(40); }, 1},
      {"photocell time-out", [](CBaseTrack& t) { t.SetPhotocellTimeout(800); }, 1},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    SManager m;
    m.Start(Fixture());
    m.Subscribe(Console(1), 0);
    m.Clear();
    const uint32_t nBefore = RecalculationsOf(m, kRun), nOtherBefore = RecalculationsOf(m, kOtherRun);
    auto pRecord = Track(kTrack, "Velodrome");
    c.change(*pRecord);
    m.FromDataManager(MSG_TRACK_MODIFIED, [&](CMessage& msg) { pRecord->Serialize(msg, false); });
    // The relay is independent of the recalculation: the basic client hears of the track in each
    // case, including the change of name that recalculates nothing.
    EXPECT_EQ(m.SentTo(Console(1), MSG_TRACK_MODIFIED).size(), 1u);
    EXPECT_EQ(RecalculationsOf(m, kRun), nBefore + c.nRecalculations);
    // Run 0x40000003 is the second run of the event on this track. The change has to reach each
    // run through its event, as runs hold no track id in the fixture.
    EXPECT_EQ(RecalculationsOf(m, 0x40000003), nBefore + c.nRecalculations);
    EXPECT_EQ(RecalculationsOf(m, kOtherRun), nOtherBefore);
  }
}

// A result view or merged classification watching a run: its layout follows the timelines
// and sections of the run's track.
class CResultsWatcher : public CResultsObserver {};

// The track id goes in front of the timeline, since the receiver has to know the track before it
// can place the timeline. Broadcasts and expected relays share this writer.
void WriteTimeline(CZBBuffer& b, int32_t nTrack, int32_t nId, const std::string& strName) {
  CBaseTimeline timeline;
  timeline.SetId(nId);
  timeline.SetName(strName);
  b.WriteInt(nTrack);
  timeline.Serialize(b, false);
}

TEST(ResultManagerTest, TimelinesAndSectionsGoToFullClientsAndResetThemUnderAWatchedRun) {
  SManager m;
  m.Start(Fixture());
  m.Subscribe(Console(0), 1);
  m.Subscribe(Console(1), 0);
  m.Clear();
  // Nobody watches a run: the relay only, to full clients, with the tag.
  m.FromDataManager(MSG_TIMELINE_ADDED, [](CMessage& msg) { WriteTimeline(msg, kTrack, 1, "Finish"); }, 31);
  const std::vector<SSeen> relays = m.SentTo(Console(0), MSG_TIMELINE_ADDED);
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_EQ(relays[0].nInnerId, 31);
  CZBBuffer expected;
  WriteTimeline(expected, kTrack, 1, "Finish");
  EXPECT_EQ(relays[0].payload, Bytes(expected));
  EXPECT_TRUE(m.SentTo(Console(1)).empty());
  EXPECT_TRUE(m.SentTo(Console(0), MSG_UNSUBSCRIBE).empty());

  CResultsWatcher watcher;
  // The first watcher sits on the run of the other track, so that a reset triggered by any watched
  // run at all, whatever its track, would be caught by the next check.
  RunOf(m, kOtherRun).AddObserver(static_cast<CResultsObserver*>(&watcher));
  // A run on another track is watched: still no reset.
  m.FromDataManager(MSG_TIMELINE_ADDED, [](CMessage& msg) { WriteTimeline(msg, kTrack, 2, "Pit"); }, 32);
  EXPECT_TRUE(m.SentTo(Console(0), MSG_UNSUBSCRIBE).empty());
  // A renamed timeline changes no layout.
  m.FromDataManager(MSG_TIMELINE_MODIFIED, [](CMessage& msg) { WriteTimeline(msg, kOtherTrack, 0, "x"); }, 33);

  // From here a run on kTrack is watched as well. The rename that follows must still pass without
  // a reset, so being watched is not sufficient: the set of timelines has to change.
  RunOf(m, kRun).AddObserver(static_cast<CResultsObserver*>(&watcher));
  m.FromDataManager(MSG_TIMELINE_MODIFIED, [](CMessage& msg) { WriteTimeline(msg, kTrack, 1, "Line"); }, 34);
  EXPECT_TRUE(m.SentTo(Console(0), MSG_UNSUBSCRIBE).empty());
  m.FromDataManager(MSG_TIMELINE_ADDED, [](CMessage& msg) { WriteTimeline(msg, kTrack, 3, "Split"); }, 35);
  // The added timeline resets both clients. Console(1) is included although it is basic and is
  // never sent the timeline relays.
  EXPECT_EQ(m.SentTo(Console(0), MSG_UNSUBSCRIBE).size(), 1u);
  EXPECT_EQ(m.SentTo(Console(1), MSG_UNSUBSCRIBE).size(), 1u);
  EXPECT_EQ(m.Module().GetFullClients()->CountClients() + m.Module().GetBasicClients()->CountClients(), 0);
  // The watcher is declared after the manager and therefore destroyed before it. Without these two
  // calls the runs would be left with a pointer to an object that no longer exists.
  RunOf(m, kRun).RemoveObserver(static_cast<CResultsObserver*>(&watcher));
  RunOf(m, kOtherRun).RemoveObserver(static_cast<CResultsObserver*>(&watcher));
}

TEST(ResultManagerTest, AMergeIsRebuiltWhenItsCalculationIsRequested) {
  SManager m;
  m.Start(Fixture());
  // Sends the merge with the given flags and returns its rebuild count afterwards. The merge is
  // looked up after the broadcast, because MSG_MERGE_ADDED creates it.
  auto Send = [&](uint16_t nId, int32_t nMergeId, uint8_t nFlags) {
    auto pRecord = Merge(nMergeId, "Omnium");
    pRecord->SetFlags(nFlags);
    m.FromDataManager(nId, [&](CMessage& msg) { pRecord->Serialize(msg, false); });
    return static_cast<CRMMerge*>(m.Data().FindMerge(nMergeId))->GetRebuildCount();
  };
  // A rebuild follows when bit 0x02 goes from clear to set. The new merge arrives with it set and
  // counts 1; repeating 0x02 or adding 0x04 to make 0x06 does not set it anew, so the count stays
  // 1.
  EXPECT_EQ(Send(MSG_MERGE_ADDED, 0x20000005, 0x02), 1u);
  EXPECT_EQ(Send(MSG_MERGE_MODIFIED, 0x20000005, 0x02), 1u);
  EXPECT_EQ(Send(MSG_MERGE_MODIFIED, 0x20000005, 0x06), 1u);
  EXPECT_EQ(Send(MSG_MERGE_ADDED, 0x20000006, 0x00), 0u);
  // The fixture's merge starts at 0, and 0x04 alone leaves it there. Setting 0x02 gives 1,
  // clearing it keeps 1, and setting it once more gives 2, so the bit has to be cleared before it
  // can request another rebuild.
  EXPECT_EQ(Send(MSG_MERGE_MODIFIED, kMerge, 0x04), 0u);
  EXPECT_EQ(Send(MSG_MERGE_MODIFIED, kMerge, 0x02), 1u);
  EXPECT_EQ(Send(MSG_MERGE_MODIFIED, kMerge, 0x00), 1u);
  EXPECT_EQ(Send(MSG_MERGE_MODIFIED, kMerge, 0x02), 2u);
}

// --- result settings -----------------------------------------------------------------------

TEST(ResultManagerTest, ResultSettingsTakeTheirDefaultsWhenMissingOrOutOfRange) {
  struct SCase {
    std::vector<std::pair<std::string, std::string>> settings;
    uint32_t bBestInPit;
    int32_t bSkip, bBunch, nMilli;
    uint32_t nFormat, nTruncation;
  };
  // In the second row "2", "3" and "7" lie just beyond their ranges and give the defaults 0, 0 and
  // 1, while the third row shows that format 2 and truncation 6 are still taken. Text is read as a
  // number, so "01" counts as 1. In the last row 4294967296 becomes 0 and 4294967297 becomes 1,
  // the low 32 bits; that 0 is kept and not replaced by 1120.
  const SCase cases[] = {
      {{}, 0, 0, 0, 1120, 0, 1},
      {{{"set_best_in_pit", "2"}, {"result_format", "3"}, {"result_truncation", "7"}}, 0, 0, 0, 1120, 0, 1},
      {{{"set_best_in_pit", "1"}, {"best_skip_second_time", "1"}, {"enable_bunch_finish", "1"},
        {"bunch_finish_milli", "500"}, {"result_format", "2"}, {"result_truncation", "6"}},
       1, 1, 1, 500, 2, 6},
      {{{"bunch_finish_milli", "-5"}, {"result_truncation", "(NULL)"}, {"best_skip_second_time", "01"}},
       0, 1, 0, 1120, 0, 1},
      {{{"bunch_finish_milli", "4294967296"}, {"result_format", "4294967297"}}, 0, 0, 0, 0, 1, 1},
  };
  for (const SCase& c : cases) {
    SManager m;
    SSnapshot s = Fixture();
    // Replaces the fixture's settings completely, including its result_format, so the first row
    // really starts with no setting at all.
    s.settings = c.settings;
    m.Start(s);
    EXPECT_EQ(m.Module().GetMatrix()->m_bBestInPit, c.bBestInPit);
    // These getters are free functions and take no manager, so the values outlast the one that set
    // them. The fourth row expects format 0 after the third set 2, which shows that a start also
    // resets settings that are missing.
    EXPECT_EQ(GetBestSkipSecondTime(), c.bSkip);
    EXPECT_EQ(GetEnableBunchFinish(), c.bBunch);
    EXPECT_EQ(GetBunchFinishMilli(), c.nMilli);
    EXPECT_EQ(GetResultFormat(), c.nFormat);
    EXPECT_EQ(GetResultTruncation(), c.nTruncation);
  }
}

TEST(ResultManagerTest, AChangedResultSettingRecalculatesEveryRunOnce) {
  SManager m;
  m.Start(Fixture());
  m.Subscribe(Console(0), 1);
  const uint32_t nBefore = RecalculationsOf(m, kRun);
  m.FromDataManager(MSG_OPTION_MODIFIED, [](CMessage& msg) { msg.WriteString("result_format").WriteString("1"); });
  EXPECT_EQ(GetResultFormat(), 1u);
  // The starting count was taken from kRun only, so this also relies on all three runs having
  // begun with the same count.
  for (int32_t nRun : {kRun, kOtherRun, 0x40000003}) EXPECT_EQ(RecalculationsOf(m, nRun), nBefore + 1);
  // Neither the same value again nor a setting that has nothing to do with results may cost a
  // recalculation; the count stays one above the start.
  m.FromDataManager(MSG_OPTION_MODIFIED, [](CMessage& msg) { msg.WriteString("result_format").WriteString("1"); });
  m.FromDataManager(MSG_OPTION_ADDED, [](CMessage& msg) { msg.WriteString("unrelated").WriteString("1"); });
  EXPECT_EQ(RecalculationsOf(m, kRun), nBefore + 1);

  m.Clear();
  m.FromDataManager(MSG_OPTION_REMOVED, [](CMessage& msg) { msg.WriteString("result_format"); });
  const std::vector<SSeen> relays = m.SentTo(Console(0), MSG_OPTION_REMOVED);
  ASSERT_EQ(relays.size(), 1u);
  CZBBuffer keyOnly;
  keyOnly.WriteString("result_format");
  EXPECT_EQ(relays[0].payload, Bytes(keyOnly));
  // Removal puts the default 0 back in place of 1. That is a change of value, so each removal that
  // alters the effective setting recalculates once more, here to two above the start.
  EXPECT_EQ(GetResultFormat(), 0u);
  EXPECT_EQ(RecalculationsOf(m, kRun), nBefore + 2);
}

// --- passings a console submits ------------------------------------------------------------

void WriteSubmitted(CZBBuffer& b, int32_t nId, uint8_t nBits, uint8_t nCalculated) {
  // The transponder follows from the id, so passing 2 has 1002, and the prime category is set to
  // 3. With these filled in, a commit that lost a field or swapped passings would not match the
  // request.
  CBasePassing passing(nId);
  passing.SetBits(nBits);
  passing.SetTransponder(1000 + nId);
  passing.SetCalculatedBits(nCalculated);
  passing.SetPrimeCategoryId(3);
  passing.Serialize(b, false);
}

TEST(ResultManagerTest, SubmittedPassingsAreCommittedTogetherOrNotAtAll) {
  struct SCase {
    const char* pszName;
    std::function<void(CMessage&)> write;
    bool bCommitted;
    uint32_t nCut = 0;  // bytes cut off the end
  };
  // This is 4 placed two bits up, which makes 0x10. The cases that set calculated bits all use it.
  const uint8_t kFlag = 4 << 2;
  // The calculated bits hold two values with separate limits. 4 | 3 << 3 is 28, state 4 with
  // special flag 3, and is accepted; state 7 is refused, and so is 4 << 3, which is 32 or special
  // flag 4. Where the second passing is at fault, the valid first one must not be committed
  // either.
  const std::vector<SCase> cases = {
      {"two passings", [](CMessage& msg) {
         msg.WriteInt(kRun).WriteUInt(2);
         WriteSubmitted(msg, 1, 0, 0);
         WriteSubmitted(msg, 2, 3 << 2, 0);
       }, true},
      {"flags within range", [&](CMessage& msg) {
         msg.WriteInt(kRun).WriteUInt(1);
         WriteSubmitted(msg, 1, kFlag, 4 | 3 << 3);
       }, true},
      {"cut short", [](CMessage& msg) {
         msg.WriteInt(kRun).WriteUInt(2);
         WriteSubmitted(msg, 1, 0, 0);
         WriteSubmitted(msg, 2, 0, 0);
       }, false, 1},
      {"count beyond the bytes", [](CMessage& msg) {
         // The count claims 0x40000000 passings while the bytes hold one. The request has to be
         // refused as a whole, without the one readable passing being committed.
         msg.WriteInt(kRun).WriteUInt(0x40000000);
         WriteSubmitted(msg, 1, 0, 0);
       }, false},
      {"no count", [](CMessage& msg) { msg.WriteInt(kRun); }, false},
      {"flag state 7", [&](CMessage& msg) {
         msg.WriteInt(kRun).WriteUInt(2);
         WriteSubmitted(msg, 1, 0, 0);
         WriteSubmitted(msg, 2, kFlag, 7);
       }, false},
      {"special flag 4", [&](CMessage& msg) {
         msg.WriteInt(kRun).WriteUInt(1);
         WriteSubmitted(msg, 1, kFlag, 4 << 3);
       }, false},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    SManager m;
    m.Start(Fixture());
    m.Subscribe(Console(0), 1);
    m.Clear();
    // The request is built on the side first, so that bytes can be cut off its end before sending
    // and the uncut form is still there to compare with the commit.
    CMessage request(MSG_PASSINGS_ADDED, kSelf);
    c.write(request);
    m.Receive(Console(0), MSG_PASSINGS_ADDED,
              [&](CMessage& msg) { msg.WriteBytes(request.GetData(), request.GetLength() - c.nCut); }, 0x77);
    const std::vector<SSeen> sent = m.SentTo(kDataManager, MSG_PASSINGS_ADDED);
    if (!c.bCommitted) {
      // No message id is given, so a refused request may not reach the Data Manager in any form.
      // The single log entry shows that it was dropped on purpose.
      EXPECT_TRUE(m.SentTo(kDataManager).empty());
      EXPECT_EQ(m.CountLogs(CResultManager::kRequestLabel), 1u);
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    // The commit carries what the console sent: the run, the count and every passing whole.
    EXPECT_EQ(sent[0].payload, Bytes(request));
  }
}

// --- late answers --------------------------------------------------------------------------

TEST(ResultManagerTest, AContainerAnswerOutsideAWaitIsDropped) {
  SManager m;
  m.Start(Fixture());
  // Nobody asked for these answers, so there is no wait they could belong to. Each of the three
  // gives one log entry, and although they name a run the manager holds, they must not create
  // containers for it.
  for (uint16_t nId : {MSG_EVENT_SUBSCRIBE, MSG_RUN_SUBSCRIBE, MSG_MERGE_SUBSCRIBE})
    m.FromDataManager(nId, [](CMessage& msg) { msg.WriteInt(kRun).WriteUInt(0).WriteUInt(0).WriteUInt(0); });
  EXPECT_EQ(m.CountLogs(CResultManager::kRequestLabel), 3u);
  EXPECT_FALSE(RunOf(m, kRun).HasContainers());
}

}  // namespace
