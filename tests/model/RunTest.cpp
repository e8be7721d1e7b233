// The module-side run fed scripted data manager messages, with the data client, its passing
// list and containers faked; what the run sends is captured by its module.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "RunTestSupport.h"

namespace {

using namespace runtest;

constexpr int32_t kRunId = 0x40000007;
// A notification given on attaching comes from no message, so observers log this tag where a
// message's inner id would otherwise stand.
const std::string kNoTagText = std::to_string(kNoTag);

// A data manager message carrying a run record, positioned after the run id as the data client
// hands it on.
std::unique_ptr<CMessage> RecordMessage(uint16_t nId, const CBaseRun& record, int64_t nTag) {
  auto p = std::make_unique<CMessage>(nId, 5, 0, 0);
  p->m_nInnerId = nTag;
  // Serialize works in both directions, writing with false and reading with true, so it takes a
  // non-const record; the cast lets the helper accept a const one for writing.
  const_cast<CBaseRun&>(record).Serialize(*p, false);
  AfterRunId(*p);
  return p;
}

// Passings as the data manager sends them: u32 count, then each passing's binary form.
std::unique_ptr<CMessage> PassingsMessage(uint16_t nId, const std::vector<CBasePassing*>& passings, int64_t nTag = 0) {
  // RunMessage puts the run id in front, so the count written next lands right behind it. Once
  // everything is written, AfterRunId moves the reading position back to that count.
  auto p = RunMessage(nId, kRunId, nTag);
  p->WriteUInt(static_cast<uint32_t>(passings.size()));
  for (CBasePassing* passing : passings) passing->Serialize(*p, false);
  AfterRunId(*p);
  return p;
}

// Fixture with one live run whose module, client and observers all write to a single log, so a
// test can check the order of steps across them. Feed and its helpers bring messages in, Take
// returns the log since the last look, and TakeSent hands out the captured messages. The log and
// the captured messages are emptied separately: Take leaves m_sent alone, and TakeSent leaves the
// log alone.
class LiveRunTest : public testing::Test {
 protected:
  LiveRunTest() : m_module(&m_log), m_client(m_log) {}

  void SetUp() override {
    m_pRun = std::make_unique<CProbeRun>(&m_module, &m_client, m_log);
    CBaseRun record;
    record.SetId(kRunId);
    record.SetName("Heat 1");
    auto pAdded = RecordMessage(MSG_ALL_DATA, record, 0);
    // The id is set by hand because the record is read from behind its run id, so decoding the
    // message would not supply it.
    m_pRun->SetId(kRunId);
    // MSG_ALL_DATA marks a record from the snapshot, for which OnRunAdded returns false. With
    // MSG_RUN_ADDED it returns true and announces the run.
    ASSERT_FALSE(m_pRun->OnRunAdded(*pAdded));
    m_log.clear();
  }

  void Feed(std::unique_ptr<CMessage> pMessage) { m_pRun->OnMessage(*pMessage); }
  // A run update with the given flags (and name), as the data manager broadcasts it.
  void Update(uint16_t nFlags, int64_t nTag, const std::string& strName = "Heat 1") {
    // The update carries a whole record, not a difference, so the name travels along even when a
    // test is about the flags alone.
    CBaseRun record;
    record.SetId(kRunId);
    record.SetName(strName);
    record.SetFlags(nFlags);
    Feed(RecordMessage(MSG_RUN_MODIFIED, record, nTag));
  }
  // The answer to a subscription holds the three containers one after another, each led by its
  // count. Answer({7}, 1) writes 1, 7 for the competitors, 1, 301 for the announcements and 0 for
  // the categories. Announcement 301 is in it whatever the argument, and tests that modify or
  // remove an announcement rely on that.
  void Answer(const std::vector<int32_t>& competitors, int64_t nTag) {
    auto p = RunMessage(MSG_RUN_SUBSCRIBE, kRunId, nTag);
    p->WriteUInt(static_cast<uint32_t>(competitors.size()));
    for (int32_t n : competitors) p->WriteInt(n);
    p->WriteUInt(1);  // announcements
    p->WriteInt(301);
    p->WriteUInt(0);  // categories
    AfterRunId(*p);
    Feed(std::move(p));
  }
  // Gives the oldest captured message first, or null when none is left. It is rewound, so the
  // first value a test reads is the run id.
  std::unique_ptr<CMessage> TakeSent() {
    if (m_module.m_sent.empty()) return nullptr;
    auto p = std::move(m_module.m_sent.front());
    m_module.m_sent.erase(m_module.m_sent.begin());
    p->Rewind();
    return p;
  }
  // Swapping empties the shared log, so an expectation covers just what happened since the
  // previous call.
  CallLog Take() {
    CallLog log;
    log.swap(m_log);
    return log;
  }

  // The order of these members matters: the module and the client are built on the log, and the
  // run is built on both. Being last, the run is destroyed first, while what it logs to and sends
  // through still exists.
  CallLog m_log;
  CCaptureModule m_module;
  CFakeDataClient m_client;
  std::unique_ptr<CProbeRun> m_pRun;
};

// The three containers live and die together. The first observer of any of the three kinds creates
// them and sends one subscription; they stay until the last observer has gone, whichever kind it
// watched.
TEST_F(LiveRunTest, ObserversShareOneSubscriptionOfTheContainers) {
  CProbeObserver first("first", m_log), second("second", m_log), third("third", m_log);
  first.CAnnouncementsObserver::Attach(m_pRun.get());
  // The log shows message ids in decimal: 73 is MSG_RUN_SUBSCRIBE, and 74 further down is
  // MSG_RUN_RELEASE. The containers already exist when the request goes out, so an answer has
  // somewhere to go.
  EXPECT_EQ(Take(), (CallLog{"competitors:created", "announcements:created", "categories:created", "sent:73"}));
  auto pSubscribe = TakeSent();
  EXPECT_EQ(pSubscribe->m_To, ServerAddress());
  // Four bytes are the run id alone; the request does not name the kind of observer that caused
  // it.
  ASSERT_EQ(pSubscribe->GetLength(), 4u);
  EXPECT_EQ(pSubscribe->GetInt(), kRunId);
  EXPECT_TRUE(m_pRun->HasContainers());

  // Later observers find the containers and hear kind 0 at once, whether or not the answer
  // has come; nothing more is sent.
  m_pRun->AddCategoriesObserver(&second);
  third.CCompetitorsObserver::Attach(m_pRun.get());
  EXPECT_EQ(Take(), (CallLog{"second:categories:0:" + kNoTagText, "third:competitors:0:" + kNoTagText}));
  // Attached again: one entry, but the update runs and the observer hears kind 0 again.
  first.CAnnouncementsObserver::Attach(m_pRun.get());
  EXPECT_EQ(m_pRun->CAnnouncementsSubject::GetObserverCount(), 1);
  EXPECT_EQ(Take(), (CallLog{"first:announcements:0:" + kNoTagText}));

  // Attach was called twice for this observer, yet one Unsubscribe is enough because the second
  // call added no further entry.
  EXPECT_EQ(first.CAnnouncementsObserver::Unsubscribe(m_pRun.get()), 1);
  m_pRun->RemoveCategoriesObserver(&second);
  // The third observer still watches the competitors, and that keeps the announcements and
  // categories alive too, although nobody observes those any more.
  EXPECT_TRUE(Take().empty());
  EXPECT_TRUE(m_pRun->HasContainers());
  third.CCompetitorsObserver::Unsubscribe(m_pRun.get());
  // The release is sent before the containers are destroyed.
  EXPECT_EQ(Take(), (CallLog{"sent:74", "announcements:destroyed", "categories:destroyed", "competitors:destroyed"}));
  EXPECT_FALSE(m_pRun->HasContainers());
  EXPECT_EQ(m_pRun->GetCompetitorContainer(), nullptr);

  // An answer that arrives after the release finds no container and is dropped.
  Answer({1}, 8);
  EXPECT_TRUE(Take().empty());
}

// For a change, the order is fixed: the container takes the message, then the run's hook is
// called, then the observers are notified. The message's inner id goes through to both hook and
// observers as the tag.
TEST_F(LiveRunTest, ContainerMessagesReachTheirContainerAndNotifyWithTheTag) {
  // Without containers every container message is dropped.
  for (uint16_t nId : {MSG_RUN_SUBSCRIBE, MSG_ANNOUNCEMENT_ADDED, MSG_CATEGORY_ADDED, MSG_COMPETITOR_ADDED,
                       MSG_RUN_RELEASE}) {
    Feed(RunMessage(nId, kRunId, 1));
  }
  EXPECT_TRUE(Take().empty());

  CProbeObserver watcher("w", m_log);
  watcher.CCompetitorsObserver::Attach(m_pRun.get());
  watcher.CAnnouncementsObserver::Attach(m_pRun.get());  // hears kind 0 at once
  m_pRun->AddCategoriesObserver(&watcher);
  Take();

  // One message serves all three containers in turn. Its values are 2, 11, 12, then 1, 301, then
  // 0, so the order in which the containers read must match the order in which they were written.
  // Loaded competitors are announced as added, kind 1, while the other two report kind 0.
  Answer({11, 12}, 55);
  EXPECT_EQ(Take(), (CallLog{"competitors:73", "hook:CompetitorsAdded:55", "w:competitors:1:55",
                         "announcements:73", "hook:AnnouncementsLoaded:55", "w:announcements:0:55",
                         "categories:73", "hook:CategoriesLoaded:55", "w:categories:0:55"}));

  // In the observer lines the kinds are 1 for added, 2 for modified and 3 for removed, followed by
  // the tag 9. The last row has neither hook nor observer line: the container is handed the
  // message, but nobody is told.
  struct {
    uint16_t nId;
    CallLog expected;
  } cases[] = {
      {MSG_ANNOUNCEMENT_ADDED, {"announcements:70", "hook:AnnouncementsAdded:9", "w:announcements:1:9"}},
      {MSG_ANNOUNCEMENT_MODIFIED, {"announcements:71", "hook:AnnouncementsModified:9", "w:announcements:2:9"}},
      {MSG_ANNOUNCEMENT_REMOVED, {"announcements:72", "hook:AnnouncementsRemoved:9", "w:announcements:3:9"}},
      {MSG_CATEGORY_ADDED, {"categories:305", "hook:CategoriesAdded:9", "w:categories:1:9"}},
      {MSG_CATEGORY_MODIFIED, {"categories:306", "hook:CategoriesModified:9", "w:categories:2:9"}},
      {MSG_CATEGORY_REMOVED, {"categories:307", "hook:CategoriesRemoved:9", "w:categories:3:9"}},
      {MSG_COMPETITOR_MODIFIED, {"competitors:99", "hook:CompetitorsModified:9", "w:competitors:2:9"}},
      {MSG_COMPETITOR_REMOVED, {"competitors:100", "hook:CompetitorsRemoved:9", "w:competitors:3:9"}},
      {MSG_RUN_RELEASE, {"competitors:74"}},  // every other id goes to the competitors
  };
  for (const auto& c : cases) {
    Feed(RunMessage(c.nId, kRunId, 9));
    EXPECT_EQ(Take(), c.expected) << c.nId;
  }
  // The watcher is a local and goes before the fixture's run does, so its category registration is
  // taken back by hand.
  m_pRun->RemoveCategoriesObserver(&watcher);
}

// The passing list goes through three states: not followed, requested and loaded. Passings are
// accepted only after a request; the answer turns requested into loaded, and a release leads back
// to the start.
TEST_F(LiveRunTest, PassingsLoadOnlyWhenRequested) {
  CProbeObserver watcher("w", m_log);
  watcher.CPassingsObserver::Attach(m_pRun.get());
  CBasePassing first(100), dropped(101), second(102);
  first.SetCompetitorId(5);
  dropped.SetBits(0x15);  // kind bits 0x14: never filed
  second.SetCompetitorId(6);

  Feed(PassingsMessage(MSG_PASSINGS_ADDED, {&first}));
  Feed(PassingsMessage(MSG_RUN_PASSINGS, {&first}));  // an answer nobody asked for
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ(m_pRun->GetPassingCount(), 0);

  m_pRun->RequestPassings();
  m_pRun->RequestPassings();
  // The second request finds the first still open and sends nothing. 112 is MSG_RUN_PASSINGS.
  EXPECT_EQ(Take(), (CallLog{"sent:112"}));
  auto pRequest = TakeSent();
  EXPECT_EQ(pRequest->GetInt(), kRunId);
  EXPECT_TRUE(m_pRun->ArePassingsRequested());

  Feed(PassingsMessage(MSG_RUN_PASSINGS, {&first, &dropped}, 21));
  // The old list is deleted and the client told before the answer is filed, so an answer replaces
  // the list and never adds to it. Of the two passings sent, one is filed, hence loaded:1. The
  // observer hears kind 0 with -1 in the place where later changes to single passings carry 1.
  EXPECT_EQ(Take(), (CallLog{"passings:deleteall", "client:passingscleared:" + std::to_string(kRunId),
                         "passings:loaded:1", "w:passings:0:21:-1"}));
  EXPECT_TRUE(m_pRun->ArePassingsLoaded());
  EXPECT_FALSE(m_pRun->ArePassingsRequested());
  m_pRun->RequestPassings();  // loaded passings are followed live: no second fetch of the set
  EXPECT_TRUE(Take().empty());

  Feed(PassingsMessage(MSG_PASSINGS_ADDED, {&second}, 22));
  EXPECT_EQ(Take(), (CallLog{"passings:added:1", "w:passings:1:22:1"}));
  second.SetHits(9);
  // A modified passing is matched by its id: passing 102 is updated in place, so the list still
  // holds two entries and the lookup below finds 9 hits.
  Feed(PassingsMessage(MSG_PASSING_MODIFIED, {&second}, 23));
  EXPECT_EQ(Take(), (CallLog{"passings:modified:1", "w:passings:2:23:1"}));

  ASSERT_EQ(m_pRun->GetPassingCount(), 2);
  // GetFirstPassing and GetNextPassing share a position kept by the run, so the order of these
  // calls matters. The walk ends with null.
  EXPECT_EQ(m_pRun->GetFirstPassing()->GetId(), 100);
  EXPECT_EQ(m_pRun->GetNextPassing()->GetId(), 102);
  EXPECT_EQ(m_pRun->GetNextPassing(), nullptr);
  EXPECT_EQ(m_pRun->FindPassing(102)->GetHits(), 9);
  CObjectVector<CBasePassing> found;
  // The second argument is a competitor id, not a passing id: 6 was given to passing 102.
  m_pRun->FindPassings(found, 6);
  ASSERT_EQ(found.GetCount(), 1);
  EXPECT_EQ(found.ElementAt(0)->GetId(), 102);

  // A second answer that was not asked for is ignored.
  Feed(PassingsMessage(MSG_RUN_PASSINGS, {}, 24));
  EXPECT_TRUE(Take().empty());

  m_pRun->ReleasePassings();
  // Releasing empties the local list first and then sends 115, MSG_RUN_PASSINGS_RELEASE. A second
  // release has nothing to give back and stays silent, and passings that arrive afterwards are
  // dropped as they were before the request.
  EXPECT_EQ(Take(), (CallLog{"passings:deleteall", "client:passingscleared:" + std::to_string(kRunId), "sent:115"}));
  m_pRun->ReleasePassings();
  Feed(PassingsMessage(MSG_PASSINGS_ADDED, {&first}));
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ(m_pRun->GetPassingCount(), 0);
}

// The kind of the runs notification follows the deleted flag; the current flag goes to the
// data client whenever it changed or is set; hooks come before and after the read.
TEST_F(LiveRunTest, RunUpdatesNotifyByTheDeletedFlag) {
  CProbeObserver watcher("w", m_log);
  // Notifications about runs come from the data client, not from the run itself, so the watcher
  // attaches there.
  watcher.CRunsObserver::Attach(&m_client);
  const std::string strId = std::to_string(kRunId);
  // Bit 0x0001 is the deleted flag and 0x0002 the current flag. 0x0030 to 0x0031 sets deleted and
  // gives kind 3; going back gives kind 1, as if the run were new; with the bit unchanged the kind
  // is 2. The RunChanging hook still sees the old flags, so a start at 0x0030 is logged as 48. The
  // number after currentrun is the new state of the current flag.
  struct {
    uint16_t nBefore, nAfter;
    CallLog expected;
  } cases[] = {
      {0x0030, 0x0031, {"hook:RunChanging:flags=48", "hook:RunChanged:5", "w:runs:3:5:" + strId}},
      {0x0031, 0x0030, {"hook:RunChanging:flags=49", "hook:RunChanged:5", "w:runs:1:5:" + strId}},
      {0x0030, 0x0030, {"hook:RunChanging:flags=48", "hook:RunChanged:5", "w:runs:2:5:" + strId}},
      {0x0030, 0x0032,
       {"hook:RunChanging:flags=48", "client:currentrun:1", "hook:RunChanged:5", "w:runs:2:5:" + strId}},
      {0x0032, 0x0032,
       {"hook:RunChanging:flags=50", "client:currentrun:1", "hook:RunChanged:5", "w:runs:2:5:" + strId}},
      {0x0032, 0x0030,
       {"hook:RunChanging:flags=50", "client:currentrun:0", "hook:RunChanged:5", "w:runs:2:5:" + strId}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nAfter);
    // This sets the starting flags directly on the run, without a message; the Take that follows
    // clears the log so that the row covers the update alone.
    m_pRun->SetFlags(c.nBefore);
    Take();
    Update(c.nAfter, 5, "Renamed");
    EXPECT_EQ(Take(), c.expected);
    EXPECT_EQ(m_pRun->GetName(), "Renamed");
  }

  // A record that does not decode is dropped before any hook hears of it.
  CBaseRun record;
  record.SetName("Cut");
  auto pCut = RecordMessage(MSG_RUN_MODIFIED, record, 6);
  CMessage cut(MSG_RUN_MODIFIED, 5, 0, 0);
  // The 4 skipped bytes are the run id, so the message begins where the data client would leave
  // it, with just the first 10 bytes of the record behind that point.
  cut.WriteBytes(pCut->GetData() + 4, 10);
  cut.Rewind();
  m_pRun->OnMessage(cut);
  EXPECT_TRUE(Take().empty());
  // The name is still the old one and not "Cut", so a record has to decode completely before any
  // of it reaches the run.
  EXPECT_EQ(m_pRun->GetName(), "Renamed");
}

TEST_F(LiveRunTest, ClearingThePassingsFlagEmptiesTheLoadedList) {
  CBasePassing passing(100);
  m_pRun->RequestPassings();
  Feed(PassingsMessage(MSG_RUN_PASSINGS, {&passing}));
  // 0x0034 with 0x0200 makes 0x0234, the 564 that the RunChanging hook logs at the next update.
  Update(0x0034 | 0x0200, 1);  // started, passings in UTC
  EXPECT_EQ(m_pRun->GetPassingCount(), 1);
  EXPECT_TRUE(m_pRun->GetPassingsFlag());
  Take();

  Update(0x0030, 2);
  // The list is emptied between the two hooks: RunChanging can still see the passings, RunChanged
  // finds them gone. No observer is attached here, so no notification line appears.
  EXPECT_EQ(Take(), (CallLog{"hook:RunChanging:flags=564", "passings:deleteall",
                         "client:passingscleared:" + std::to_string(kRunId), "hook:RunChanged:2"}));
  EXPECT_EQ(m_pRun->GetPassingCount(), 0);
  EXPECT_TRUE(m_pRun->ArePassingsLoaded());  // the empty list is the run's state
  EXPECT_FALSE(m_pRun->GetPassingsFlag());
  // Because the emptied list still counts as loaded, a live passing is filed at once, with no new
  // request.
  Feed(PassingsMessage(MSG_PASSINGS_ADDED, {&passing}));
  EXPECT_EQ(m_pRun->GetPassingCount(), 1);

  // Setting the flag, or leaving it, drops nothing.
  Update(0x0034, 3);
  Update(0x0034, 4);
  EXPECT_EQ(m_pRun->GetPassingCount(), 1);
}

TEST_F(LiveRunTest, AddedRunIsAnnouncedOutsideTheSnapshotAndLinked) {
  // The root event carries track 9, while the child below it has -1 and so names no track of its
  // own. A run of the child event must look further up to find its track.
  CBaseEvent& root = m_client.AddEvent(static_cast<int32_t>(0x80000001u), -1, 9);
  m_client.AddEvent(static_cast<int32_t>(0x80000002u), root.GetId(), -1);
  CBaseTimeline* pTimeline = new CBaseTimeline();
  pTimeline->SetId(3);
  m_client.AddTrack(9).GetTimelines().SetAt(3, pTimeline);
  CProbeObserver watcher("w", m_log);
  watcher.CRunsObserver::Attach(&m_client);

  CBaseRun record;
  record.SetEventId(static_cast<int32_t>(0x80000002u));
  record.SetFlags(0x0210);
  CProbeRun snapshot(&m_module, &m_client, m_log);
  snapshot.SetId(kRunId + 1);
  // The snapshot run is linked but not announced: the attached observer stays silent and no hook
  // is called.
  EXPECT_FALSE(snapshot.OnRunAdded(*RecordMessage(MSG_ALL_DATA, record, 3)));
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ(snapshot.GetEvent(), m_client.FindEvent(static_cast<int32_t>(0x80000002u)));
  // The track comes from the parent: the run's event has none, its root has 9. Timelines are then
  // looked up in that track, so 3 is found and 4 gives null.
  EXPECT_EQ(snapshot.GetTrack(), m_client.FindTrack(9));
  EXPECT_EQ(snapshot.FindTimeline(3), pTimeline);
  EXPECT_EQ(snapshot.FindTimeline(4), nullptr);
  EXPECT_EQ(snapshot.GetPassingsRunId(), static_cast<uint32_t>(kRunId + 1));
  EXPECT_TRUE(snapshot.GetPassingsFlag());

  CProbeRun added(&m_module, &m_client, m_log);
  added.SetId(kRunId + 2);
  // An unknown event does not stop the run from being added. It is announced and keeps its flags,
  // but event, track and timeline lookups give null.
  record.SetEventId(77);  // not an event the client holds
  EXPECT_TRUE(added.OnRunAdded(*RecordMessage(MSG_RUN_ADDED, record, 4)));
  EXPECT_EQ(Take(), (CallLog{"hook:RunAdded:4", "w:runs:1:4:" + std::to_string(kRunId + 2)}));
  EXPECT_EQ(added.GetEvent(), nullptr);
  EXPECT_EQ(added.GetTrack(), nullptr);
  EXPECT_EQ(added.FindTimeline(3), nullptr);
  EXPECT_EQ(added.GetFlags(), 0x0210);
}

TEST_F(LiveRunTest, RangeMessages) {
  CProbeObserver watcher("w", m_log);
  watcher.CRangesObserver::Attach(m_pRun.get());
  // Writes the given integers behind the run id. A new range has three, starting with from and to;
  // a change has the position in front of those three, and a removal has the position alone.
  auto Range = [](uint16_t nId, int64_t nTag, std::initializer_list<int32_t> values) {
    auto p = RunMessage(nId, kRunId, nTag);
    for (int32_t n : values) p->WriteInt(n);
    AfterRunId(*p);
    return p;
  };

  // From the snapshot: filed without hook or notification.
  m_pRun->OnRangeAdded(*Range(MSG_ALL_DATA, 1, {1, 10, 0}));
  EXPECT_TRUE(Take().empty());
  Feed(Range(MSG_RANGE_ADDED, 7, {20, -1, 5}));
  // The hook is given the position in the list, here 1, while the observer line ends with the
  // range's from value, 20.
  EXPECT_EQ(Take(), (CallLog{"hook:RangeAdded:1:7", "w:ranges:1:7:20"}));
  ASSERT_EQ(m_pRun->GetRangeCount(), 2);

  Feed(Range(MSG_RANGE_MODIFIED, 8, {1, 20, 30, 5}));
  EXPECT_EQ(Take(), (CallLog{"hook:RangeModified:1:8", "w:ranges:2:8:20"}));
  EXPECT_EQ(m_pRun->GetRangeAt(1)->GetTo(), 30);

  // Positions outside the list and records cut short change nothing.
  Feed(Range(MSG_RANGE_MODIFIED, 9, {2, 1, 1, 1}));
  Feed(Range(MSG_RANGE_MODIFIED, 9, {-1, 1, 1, 1}));
  Feed(Range(MSG_RANGE_MODIFIED, 9, {0, 99, 99}));
  Feed(Range(MSG_RANGE_ADDED, 9, {99, 99}));
  Feed(Range(MSG_RANGE_REMOVED, 9, {2}));
  Feed(Range(MSG_RANGE_REMOVED, 9, {}));
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ(m_pRun->GetRangeCount(), 2);
  // The record {0, 99, 99} was one integer short. Its end is still 10, so the values are not
  // written one by one as they are read.
  EXPECT_EQ(m_pRun->GetRangeAt(0)->GetTo(), 10);

  // The hook sees the range still in its place; observers read it after it left the list.
  Feed(Range(MSG_RANGE_REMOVED, 10, {0}));
  // The observer still reads from value 1 after the range has left the list, so the range must not
  // be deleted before the notification is done.
  EXPECT_EQ(Take(), (CallLog{"hook:RangeRemoved:0:10", "w:ranges:3:10:1"}));
  ASSERT_EQ(m_pRun->GetRangeCount(), 1);
  // The remaining range moved from position 1 to 0. Positions in range messages therefore hold
  // just for the list as it stands at that moment.
  EXPECT_EQ(m_pRun->GetRangeAt(0)->GetFrom(), 20);
}

TEST_F(LiveRunTest, RangeCommitSendsNewAndChangedAndDropsRemovals) {
  // AddNewRange files a range in the run itself and sends nothing. GetRangeChanges, in contrast,
  // gives the queue of records waiting for a commit.
  m_pRun->AddNewRange()->SetBounds(1, 2);
  m_pRun->AddNewRange()->SetBounds(3, 4);
  CModifyRangeVector& queue = m_pRun->GetRangeChanges();
  queue.AddNew()->SetBounds(10, -1);
  queue.AddNew()->SetBounds(11, -1);
  // ModifyRange queues a separate record that remembers the range's position. Changing its bounds
  // leaves the run's own range as it was, which is checked after the commit.
  CModifyRange* pChanged = m_pRun->ModifyRange(m_pRun->GetRangeAt(1));
  ASSERT_NE(pChanged, nullptr);
  EXPECT_EQ(pChanged->GetPosition(), 1u);
  pChanged->SetBounds(3, 5);
  queue.AddRemoved(*m_pRun->GetRangeAt(0));
  CBaseRange stranger;
  // A range that is not in the run's list has no position to send, so it gives no record.
  EXPECT_EQ(m_pRun->ModifyRange(&stranger), nullptr);

  m_pRun->CommitRangeChanges(99);
  // Four records are pending but three messages go out: the queued removal is dropped, and the
  // queue is empty afterwards all the same.
  ASSERT_EQ(m_module.SentIds(), (std::vector<uint16_t>{MSG_RANGE_ADDED, MSG_RANGE_ADDED, MSG_RANGE_MODIFIED}));
  for (const auto& p : m_module.m_sent) EXPECT_EQ(p->m_nInnerId, 99);
  auto pAdded = TakeSent();
  // 16 bytes are the run id and three 4-byte range values. The change below has 20, because the
  // position comes in between.
  ASSERT_EQ(pAdded->GetLength(), 16u);
  EXPECT_EQ(pAdded->GetInt(), kRunId);
  EXPECT_EQ(pAdded->GetInt(), 10);
  EXPECT_EQ(pAdded->GetInt(), -1);
  TakeSent();
  auto pModified = TakeSent();
  ASSERT_EQ(pModified->GetLength(), 20u);
  EXPECT_EQ(pModified->GetInt(), kRunId);
  EXPECT_EQ(pModified->GetInt(), 1);  // the position
  EXPECT_EQ(pModified->GetInt(), 3);
  EXPECT_EQ(pModified->GetInt(), 5);
  EXPECT_TRUE(queue.IsEmpty());
  EXPECT_EQ(m_pRun->GetRangeAt(1)->GetTo(), 4);  // the run changes with the broadcast only

  // RemoveRange does not wait for a commit: it sends the position at once, and a range the run
  // does not hold sends nothing. The count stays 2 until the data manager's own removal message
  // arrives.
  m_pRun->RemoveRange(m_pRun->GetRangeAt(1));
  m_pRun->RemoveRange(&stranger);
  auto pRemove = TakeSent();
  ASSERT_NE(pRemove, nullptr);
  EXPECT_EQ(pRemove->m_nId, MSG_RANGE_REMOVED);
  EXPECT_EQ(pRemove->GetInt(), kRunId);
  EXPECT_EQ(pRemove->GetUInt(), 1u);
  EXPECT_EQ(TakeSent(), nullptr);
  EXPECT_EQ(m_pRun->GetRangeCount(), 2);
}

TEST_F(LiveRunTest, CommitSendsEveryPendingChangeInOrderWithOneTag) {
  CProbeObserver watcher("w", m_log);
  // Announcement, competitor and category records need the containers, so an observer is attached
  // to create them. The subscription this sends is cleared before the commit is looked at.
  watcher.CAnnouncementsObserver::Attach(m_pRun.get());
  Answer({}, 1);
  m_module.m_sent.clear();

  m_pRun->CommitChanges(1234);  // nothing pending: nothing sent
  EXPECT_TRUE(m_module.m_sent.empty());

  CBasePassing held(100);
  m_pRun->RequestPassings();
  // ModifyPassing needs a passing the run holds, so one is requested and loaded first.
  Feed(PassingsMessage(MSG_RUN_PASSINGS, {&held}));
  m_module.m_sent.clear();
  // Filled in reverse order of the commit, which keeps its own.
  m_pRun->NewCategory(nullptr);
  m_pRun->NewCompetitor();
  ASSERT_NE(m_pRun->NewAnnouncement(), nullptr);
  m_pRun->GetRangeChanges().AddNew();
  ASSERT_NE(m_pRun->ModifyPassing(100), nullptr);
  m_pRun->NewPassing()->SetTime(5000000);
  Take();

  m_pRun->CommitChanges(4321);
  // The order belongs to the commit, not to the calls that filled the queues: passings, ranges,
  // announcements, competitors, categories, with new passings ahead of changed ones.
  EXPECT_EQ(m_module.SentIds(), (std::vector<uint16_t>{MSG_PASSINGS_ADDED, MSG_PASSING_MODIFIED, MSG_RANGE_ADDED,
                                                        MSG_ANNOUNCEMENT_ADDED, MSG_COMPETITOR_ADDED, MSG_CATEGORY_ADDED}));
  for (const auto& p : m_module.m_sent) {
    EXPECT_EQ(p->m_nInnerId, 4321) << p->m_nId;
    EXPECT_EQ(p->m_To, ServerAddress());
    p->Rewind();
    EXPECT_EQ(p->GetInt(), kRunId) << p->m_nId;  // the run id, or the owner id
  }
  CallLog order = Take();
  // Dropping the sent lines leaves those written by the passing list and the containers, which
  // show that each was asked to send its own records once.
  order.erase(std::remove_if(order.begin(), order.end(), [](const std::string& s) { return s.rfind("sent:", 0) == 0; }),
              order.end());
  EXPECT_EQ(order, (CallLog{"passings:send", "announcements:send", "competitors:send", "categories:send"}));

  m_module.m_sent.clear();
  // The first commit emptied the queues, so a second one has nothing to repeat.
  m_pRun->CommitChanges(4322);
  EXPECT_TRUE(m_module.m_sent.empty());
}

TEST_F(LiveRunTest, PassingRecordsKeepPrimeAndCorrection) {
  CBasePassing prime(100);
  prime.SetBits(0x10);
  prime.SetPrimeCategoryId(4);
  prime.SetPrimeId(2);
  prime.SetTimeCorrection(1500);
  m_pRun->RequestPassings();
  Feed(PassingsMessage(MSG_RUN_PASSINGS, {&prime}));
  ASSERT_EQ(m_pRun->FindPassing(100)->GetPrimeId(), 2);

  // The record starts as a copy of the loaded passing. Setting one field must leave the prime and
  // correction fields intact, since the whole passing is sent back and not just what changed.
  CModifyPassing* pRecord = m_pRun->ModifyPassing(100);
  ASSERT_NE(pRecord, nullptr);
  pRecord->SetCalculatedBits(0x08);
  EXPECT_EQ(pRecord->GetPrimeCategoryId(), 4);
  EXPECT_EQ(pRecord->GetPrimeId(), 2);
  EXPECT_EQ(pRecord->GetTimeCorrection(), 1500u);
  EXPECT_EQ(m_pRun->ModifyPassing(101), nullptr);
  CModifyPassing* pNew = m_pRun->NewPassing();
  EXPECT_EQ(pNew->GetId(), 0);
  // A new passing has id 0 and starts with prime id 255, not 0.
  EXPECT_EQ(pNew->GetPrimeId(), 255);

  // The data manager receives the prime fields with the change.
  m_module.m_sent.clear();
  m_pRun->CommitChanges(1);
  // New passings are sent before changed ones, so this message is taken off first just to reach
  // the change behind it.
  auto pAdded = TakeSent();
  auto pModified = TakeSent();
  ASSERT_NE(pModified, nullptr);
  EXPECT_EQ(pModified->m_nId, MSG_PASSING_MODIFIED);
  EXPECT_EQ(pModified->GetInt(), kRunId);
  EXPECT_EQ(pModified->GetUInt(), 1u);
  // The id stands in front of the passing's other fields and goes to the constructor, so it has to
  // be read before Serialize takes the rest.
  CBasePassing received(pModified->GetInt());
  received.Serialize(*pModified, true);
  EXPECT_EQ(received.GetCalculatedBits(), 0x08);
  EXPECT_EQ(received.GetPrimeCategoryId(), 4);
  EXPECT_EQ(received.GetPrimeId(), 2);
  EXPECT_EQ(received.GetTimeCorrection(), 1500u);
}

// Without its container a record operation gives null and a write writes nothing.
TEST_F(LiveRunTest, ContainerRecordsNeedTheirContainer) {
  CZBBuffer buffer;
  EXPECT_EQ(m_pRun->NewAnnouncement(), nullptr);
  EXPECT_EQ(m_pRun->ModifyAnnouncement(301), nullptr);
  EXPECT_EQ(m_pRun->RemoveAnnouncement(301), nullptr);
  EXPECT_EQ(m_pRun->NewCategory(nullptr), nullptr);
  EXPECT_EQ(m_pRun->ModifyCategory(1), nullptr);
  EXPECT_EQ(m_pRun->NewCompetitor(), nullptr);
  EXPECT_EQ(m_pRun->ModifyCompetitor(1), nullptr);
  EXPECT_EQ(m_pRun->RemoveCompetitor(1), nullptr);
  m_pRun->WriteAnnouncements(buffer);
  m_pRun->WriteCategories(buffer);
  m_pRun->WriteCompetitors(buffer);
  // Not even a zero count is written while the containers are missing.
  EXPECT_EQ(buffer.GetLength(), 0u);
  EXPECT_TRUE(Take().empty());

  CProbeObserver watcher("w", m_log);
  watcher.CAnnouncementsObserver::Attach(m_pRun.get());
  // The answer gives the containers competitor 7 and announcement 301, the ids used below; 302 is
  // in neither and gives null.
  Answer({7}, 1);
  Take();
  EXPECT_NE(m_pRun->NewAnnouncement(), nullptr);
  EXPECT_NE(m_pRun->ModifyAnnouncement(301), nullptr);
  EXPECT_EQ(m_pRun->ModifyAnnouncement(302), nullptr);
  EXPECT_NE(m_pRun->RemoveAnnouncement(301), nullptr);
  m_pRun->NewCategory(nullptr);
  m_pRun->ModifyCategory(1);
  m_pRun->ModifyCompetitor(7);
  m_pRun->RemoveCompetitor(7);
  EXPECT_EQ(Take(), (CallLog{"categories:new", "categories:modify:1", "competitors:modify:7", "competitors:remove:7"}));
  m_pRun->WriteCompetitors(buffer);
  m_pRun->WriteAnnouncements(buffer);
  m_pRun->WriteCategories(buffer);
  EXPECT_EQ(buffer.GetLength(), 12u);
  buffer.Rewind();
  // The competitors were written first, so the buffer opens with their count, 1.
  EXPECT_EQ(buffer.GetUInt(), 1u);
}

// A run dropped from the client's list while a data manager is bound tells it first, so it
// does not keep the module subscribed to a run it no longer holds.
TEST_F(LiveRunTest, ARunDestroyedWhileFollowedReleasesWhatItFollows) {
  struct {
    const char* name;
    bool bBound, bContainers, bPassings;
    std::vector<uint16_t> expected;
  } cases[] = {
      {"bound, both followed", true, true, true, {MSG_RUN_RELEASE, MSG_RUN_PASSINGS_RELEASE}},
      {"bound, containers only", true, true, false, {MSG_RUN_RELEASE}},
      {"bound, nothing followed", true, false, false, {}},
      {"no data manager bound", false, true, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the run, the watcher outlives it, so the run is destroyed with an observer
    // still attached.
    CProbeObserver watcher("w", m_log);
    auto pRun = std::make_unique<CProbeRun>(&m_module, &m_client, m_log);
    pRun->SetId(kRunId);
    if (c.bContainers) watcher.CAnnouncementsObserver::Attach(pRun.get());
    if (c.bPassings) pRun->RequestPassings();
    // Pending records go with the run, unsent.
    pRun->NewPassing();
    pRun->GetRangeChanges().AddNew();
    pRun->NewAnnouncement();
    m_module.m_sent.clear();
    // The binding changes only after the run has begun to follow, so the last row covers a data
    // manager lost in between: the run still has both to release but sends nothing.
    m_client.m_bBound = c.bBound;
    pRun.reset();
    EXPECT_EQ(m_module.SentIds(), c.expected);
    for (const auto& p : m_module.m_sent) {
      p->Rewind();
      EXPECT_EQ(p->GetInt(), kRunId);
    }
    // The client is shared by the rows and by the fixture's own run, so the binding is restored
    // before the next one starts.
    m_client.m_bBound = true;
  }
}

}  // namespace
