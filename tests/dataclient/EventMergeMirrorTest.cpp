// The live event and merge: subscription by their observers, the replies, the broadcasts of
// their containers and rows, the links and the uploads.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dataclient/MirrorContainers.h"
#include "dataclient/MirrorTestSupport.h"
#include "model/BinaryFields.h"

namespace datactest {
namespace {

// The value exceeds the signed range, hence the cast from unsigned. As int32_t it is -2147483647,
// and that is the form in which the id appears in the expected log lines.
constexpr int32_t kEvent = static_cast<int32_t>(0x80000001u);
constexpr int32_t kChildEvent = static_cast<int32_t>(0x80000002u);
constexpr int32_t kMerge = 0x20000001;
constexpr int32_t kLoneMerge = 0x20000002;
// The tag in notifications that an observer gets on attaching, where no message supplies one.
const std::string kNoTagText = Str(kNoTag);

inline void WriteRow(CZBBuffer& b, int32_t nRowId, const std::string& strNumber) {
  CBaseMergeRow row;
  row.SetRowId(nRowId);
  row.SetNumber(strNumber);
  row.Serialize(b, false);
}

// Logs rows:<kind>:<touched>/<removed>:<tag>. The two id lists are read from the merge during the
// call, so a line shows what an observer can see at that moment.
class CRowsWatcher : public CMergeRowsObserver {
 public:
  // Takes a reference to the pointer, not its value: the fixture builds the watcher while pMerge
  // is still null and fills it in later through Find.
  CRowsWatcher(CallLog& log, CMerge*& pMerge) : m_log(log), m_pMerge(pMerge) {}
  void OnNotify(int32_t nKind, CMergeRowsSubject*, int64_t nTag) override {
    m_log.push_back("rows:" + Str(nKind) + ":" + Ids(m_pMerge->GetTouchedRows()) + "/" +
                    Ids(m_pMerge->GetRemovedRows()) + ":" + Str(nTag));
  }

 private:
  CallLog& m_log;
  CMerge*& m_pMerge;
};

// A client bound to a far Data Manager with track 1, event 1 on it, its child event 2 and
// merge 1 of the child event, merge 2 of an event nobody has; two container watchers for the
// event and two (and a rows watcher) for the merge.
struct SFixture {
  SClient client;
  Cevent* pEvent = nullptr;
  CMerge* pMerge = nullptr;
  // The getters are for competitors, announcements and categories, in that order; an event has no
  // announcements here, a merge no competitors. They are functions because the containers come and
  // go with the subscription, and pEvent itself is still null at this point.
  CContainerWatcher e1{client.log, [this] { return pEvent->GetCompetitorContainer(); }, [] { return nullptr; },
                       [this] { return pEvent->GetCategoryContainer(); }};
  CContainerWatcher e2{client.log, [this] { return pEvent->GetCompetitorContainer(); }, [] { return nullptr; },
                       [this] { return pEvent->GetCategoryContainer(); }};
  CContainerWatcher m1{client.log, [] { return nullptr; }, [this] { return pMerge->GetAnnouncementContainer(); },
                       [this] { return pMerge->GetCategoryContainer(); }};
  CRowsWatcher rows{client.log, pMerge};

  SFixture() {
    client.Bind(kFar);
    client.Deliver(kFar, MSG_ALL_DATA, Snapshot(Data()));
    Find();
    client.Reset();
  }
  // The watchers are destroyed before the client, so they are taken off here while both sides
  // still exist. The removals run whether or not the case attached the watcher.
  ~SFixture() {
    // A case may have replaced the event by a full list. The stored pointer is then stale, so it
    // is merely compared with the current one and not followed; the merge gets the same test
    // below.
    if (client.data.FindEvent(kEvent) != pEvent) return;
    pEvent->RemoveObserver(static_cast<CCompetitorsObserver*>(&e1));
    pEvent->RemoveObserver(static_cast<CCompetitorsObserver*>(&e2));
    pEvent->DetachCategoriesObserver(&e1);
    pEvent->DetachCategoriesObserver(&e2);
    if (client.data.FindMerge(kMerge) != pMerge) return;
    pMerge->RemoveObserver(&rows);
    pMerge->RemoveObserver(static_cast<CAnnouncementsObserver*>(&m1));
    pMerge->DetachCategoriesObserver(&m1);
  }
  static SSnapshot Data() {
    SSnapshot s;
    s.tracks.push_back(Track(1, "Velodrome"));
    auto pEvent = Event(kEvent, "Meeting");
    // The root event alone gets the track. The child has none of its own, so the merge can reach
    // track 1 just by way of the child's parent.
    pEvent->SetTrackId(1);
    s.events.push_back(std::move(pEvent));
    s.events.push_back(Event(kChildEvent, "Day 1", kEvent));
    auto pMerge = Merge(kMerge, "Omnium");
    pMerge->SetEventId(kChildEvent);
    s.merges.push_back(std::move(pMerge));
    auto pLone = Merge(kLoneMerge, "Elsewhere");
    pLone->SetEventId(static_cast<int32_t>(0x80000077u));
    s.merges.push_back(std::move(pLone));
    return s;
  }
  // Stores raw pointers into the client's data. After a full list of events or merges they are out
  // of date, and the cases that send one look the object up again.
  void Find() {
    pEvent = client.data.FindEvent(kEvent);
    pMerge = client.data.FindMerge(kMerge);
  }
  // Puts the owner's id ahead of the payload and passes the tag as the inner id, which the client
  // repeats in its notifications. Capturing by reference is enough, as the writer runs before
  // client.Deliver returns.
  void Deliver(uint16_t nId, int32_t nOwner, const std::function<void(CMessage&)>& write, int64_t nTag = 0) {
    client.Deliver(kFar, nId, [&](CMessage& m) {
      m.WriteInt(nOwner);
      if (write) write(m);
    }, nTag);
  }
  // The expected lists also hold sent:<message id> lines, which Trace contributes without being
  // given a prefix for them. Callback lines are not asked for, and no case expects one.
  std::vector<std::string> Heard() {
    return Trace(client, {"competitors:", "categories:", "announcements:", "rows:", "events:", "merges:", "log:"});
  }
  // The event followed and its reply read: competitors 1 and 2 of category 12 and 3 of
  // category 13, category 12.
  void FollowEvent() {
    // The observer comes first: it causes the subscription and creates the containers that the
    // reply then fills.
    pEvent->AddObserver(static_cast<CCompetitorsObserver*>(&e1));
    Deliver(MSG_EVENT_SUBSCRIBE, kEvent, [](CMessage& m) {
      m.WriteUInt(3);
      WriteCompetitor(m, 1, "11", {}, 12);
      WriteCompetitor(m, 2, "22", {}, 12);
      // Category 13 is not among the categories sent below. The competitor is there to show that
      // removing category 12 takes competitors 1 and 2 and leaves this one.
      WriteCompetitor(m, 3, "33", {}, 13);
      m.WriteUInt(1);
      WriteCategory(m, 12, "Elite");
    });
    // Drops the subscription and the notifications of the reply, so a case that starts with this
    // helper expects no sent:51.
    client.Reset();
  }
  // The merge followed and its reply read: rows 1 and 2, announcement 5, category 12.
  void FollowMerge() {
    pMerge->AddObserver(&rows);
    // The parts come in the order rows, announcements, categories, each after its own count.
    Deliver(MSG_MERGE_SUBSCRIBE, kMerge, [](CMessage& m) {
      m.WriteUInt(2);
      WriteRow(m, 1, "11");
      WriteRow(m, 2, "22");
      m.WriteUInt(1);
      WriteAnnouncement(m, 5, "Start");
      m.WriteUInt(1);
      WriteCategory(m, 12, "Elite");
    });
    client.Reset();
  }
};

using Steps = std::function<void(SFixture&)>;

// The heard list must match exactly and in order, so an empty one asserts silence. A null check
// means that the log alone decides.
struct SCase {
  const char* pszName;
  Steps steps;
  std::vector<std::string> heard;
  Steps check;
};

void RunCases(const std::vector<SCase>& cases) {
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    // A fresh client per case, so no subscription or change carries over. The log is compared
    // before the check runs, which keeps anything the check triggers out of the comparison.
    SFixture f;
    c.steps(f);
    EXPECT_EQ(f.Heard(), c.heard);
    if (c.check) c.check(f);
  }
}

// A watcher observes several subjects, so it converts to more than one observer type. Naming the
// base picks the AddObserver or RemoveObserver overload that is meant.
CCompetitorsObserver* C(CContainerWatcher& w) { return &w; }
CAnnouncementsObserver* A(CContainerWatcher& w) { return &w; }

TEST(EventMirror, SubscriptionFollowsTheObservers) {
  RunCases({
      {"the first competitors observer subscribes once; a categories observer after it sends nothing and hears "
       "kind 0 at once",
       [](SFixture& f) {
         // Message 51 is the subscription and 52 the release. The first observer gets no
         // notification on attaching, because the data has yet to arrive; the categories observer
         // joins an event already followed and is told at once.
         f.pEvent->AddObserver(C(f.e1));
         f.pEvent->AttachCategoriesObserver(&f.e2);
       },
       {"sent:51", "categories:0:-/-:" + kNoTagText},
       [](SFixture& f) {
         EXPECT_TRUE(f.pEvent->IsFollowed());
         EXPECT_NE(f.pEvent->GetCompetitorContainer(), nullptr);
         EXPECT_NE(f.pEvent->GetCategoryContainer(), nullptr);
       }},
      {"the last observer leaving releases once and frees both containers",
       [](SFixture& f) {
         f.pEvent->AddObserver(C(f.e1));
         f.pEvent->AttachCategoriesObserver(&f.e2);
         // One observer is still left after this line, so nothing is sent; the release goes out
         // with the second removal.
         f.pEvent->RemoveObserver(C(f.e1));
         f.pEvent->DetachCategoriesObserver(&f.e2);
       },
       {"sent:51", "categories:0:-/-:" + kNoTagText, "sent:52"},
       [](SFixture& f) {
         EXPECT_FALSE(f.pEvent->IsFollowed());
         EXPECT_EQ(f.pEvent->GetCompetitorContainer(), nullptr);
         EXPECT_EQ(f.pEvent->GetCategoryContainer(), nullptr);
         // Changes need a followed event: without the container a new competitor is refused with
         // null.
         EXPECT_EQ(f.pEvent->NewCompetitor(), nullptr);
       }},
      {"the same observer twice is one entry, which one detach removes",
       [](SFixture& f) {
         f.pEvent->AddObserver(C(f.e1));
         // The repeated add leaves the count at 1 but still calls the observer with kind 0. As
         // there is one entry, the single removal below is the last one and sends the release.
         f.pEvent->AddObserver(C(f.e1));
         EXPECT_EQ(f.pEvent->CCompetitorsSubject::GetObserverCount(), 1);
         f.pEvent->RemoveObserver(C(f.e1));
       },
       {"sent:51", "competitors:0:-/-:" + kNoTagText, "sent:52"}, nullptr},
      {"the reply: competitors kind 1, categories kind 0",
       [](SFixture& f) {
         f.pEvent->AddObserver(C(f.e1));
         f.pEvent->AttachCategoriesObserver(&f.e1);
         // Tag 6 comes back in both notifications. Competitors are told as added, with id 1 in the
         // touched list; categories are told as loaded, with both lists empty.
         f.Deliver(MSG_EVENT_SUBSCRIBE, kEvent, [](CMessage& m) {
           m.WriteUInt(1);
           WriteCompetitor(m, 1, "11", {101});
           m.WriteUInt(1);
           WriteCategory(m, 12, "Elite");
         }, 6);
       },
       {"sent:51", "categories:0:-/-:" + kNoTagText, "competitors:1:1/-:6", "categories:0:-/-:6"},
       [](SFixture& f) {
         EXPECT_EQ(f.pEvent->FindCategory(12)->GetName(), "Elite");
         EXPECT_EQ(f.pEvent->GetCompetitorContainer()->FindByTransponder(101)->GetId(), 1);
       }},
      {"a reply whose categories do not decode changes neither container",
       [](SFixture& f) {
         f.pEvent->AddObserver(C(f.e1));
         f.Deliver(MSG_EVENT_SUBSCRIBE, kEvent, [](CMessage& m) {
           m.WriteUInt(1);
           WriteCompetitor(m, 1, "11");
           // Claims three categories with no bytes behind them. The competitor before it reads
           // well but is not applied either, so the reply of an event is taken whole or not at
           // all.
           m.WriteUInt(3);
         });
       },
       {"sent:51", "log:datamessage"},
       [](SFixture& f) { EXPECT_EQ(f.pEvent->GetCompetitorContainer()->GetCompetitors().GetCount(), 0); }},
      {"competitors for an event nobody follows change nothing",
       [](SFixture& f) {
         f.Deliver(MSG_COMPETITOR_ADDED, kEvent, [](CMessage& m) {
           m.WriteUInt(1);
           WriteCompetitor(m, 1, "11");
         });
       },
       {}, [](SFixture& f) { EXPECT_EQ(f.pEvent->GetCompetitorContainer(), nullptr); }},
      {"setting the deleted mark is kind 3, clearing it kind 1",
       [](SFixture& f) {
         // The first message sets the mark and gives kind 3. The second finds it already set and
         // is an ordinary change, kind 2. The third clears it, kind 1. The flag value doubles as
         // the tag, which ties each log line to its message.
         for (uint8_t nFlags : {1, 1, 0}) {
           f.Deliver(MSG_EVENT_MODIFIED, kEvent, [&](CMessage& m) {
             auto p = Event(kEvent, "Meeting");
             p->SetFlags(nFlags);
             // Deliver has already written the event id, so just the binary form follows here, not
             // the whole of Serialize.
             CBinaryWriter writer(m);
             p->TransferBinary(writer);
           }, nFlags);
         }
       },
       {"events:3:" + Str(kEvent) + ":1", "events:2:" + Str(kEvent) + ":1", "events:1:" + Str(kEvent) + ":0"},
       nullptr},
      {"a followed event that a full list replaces releases first",
       [](SFixture& f) {
         f.pEvent->AddObserver(C(f.e1));
         // The list holds the root event alone. The release has to go out while the old event
         // still exists, hence sent:52 ahead of both notifications about the new list.
         f.client.Deliver(kFar, MSG_EVENT_LIST, [](CMessage& m) {
           m.WriteUInt(1);
           Event(kEvent, "Meeting")->Serialize(m, false);
         });
       },
       {"sent:51", "sent:52", "events:1:" + Str(kEvent) + ":0", "events:0:-:0"},
       [](SFixture& f) {
         // Looked up anew, since f.pEvent still points at the replaced event.
         EXPECT_FALSE(f.client.data.FindEvent(kEvent)->IsFollowed());
         // The merge of the child event, which the list dropped, lost its event.
         EXPECT_EQ(f.client.data.FindMerge(kMerge)->GetEvent(), nullptr);
       }},
  });
}

TEST(EventMirror, ChangeRecordsAndUploads) {
  SFixture f;
  // Without this the event has no containers and NewCompetitor would return null.
  f.FollowEvent();
  Cevent& event = *f.pEvent;
  event.NewCompetitor()->SetNumber("33");
  EXPECT_EQ(event.RemoveCategory(99), nullptr);
  ASSERT_NE(event.RemoveCategory(12), nullptr);
  event.NewCategory(nullptr)->SetName("Juniors");
  // 0x21 is 33, the user value that appears after the # of each head below.
  ASSERT_TRUE(f.client.data.SendChanges(0x21));
  std::vector<std::string> heads;
  for (const auto& p : f.client.module.m_sent) heads.push_back(SentHead(*p));
  const std::string o = ":" + Str(kEvent);
  // Competitor changes go before category changes, whatever the order of the calls: new
  // competitors 98, removed ones 100, then the new category 305 and the removed one 307.
  EXPECT_EQ(heads, (std::vector<std::string>{"98#33" + o, "100#33" + o, "305#33" + o, "307#33" + o}));
  // The category's two competitors go with it.
  CMessage& removed = *f.client.module.m_sent[1];
  // SentHead has left the cursor at the count, so the reads continue from there: two ids, 1 and 2.
  // Competitor 3 belongs to category 13 and stays.
  EXPECT_EQ(removed.GetUInt(), 2u);
  EXPECT_EQ(removed.GetInt(), 1);
  EXPECT_EQ(removed.GetInt(), 2);
  CZBBuffer written;
  event.WriteCompetitors(written);
  written.Rewind();
  // Still the three competitors of the reply, although one was added and two removed: recording
  // and sending changes leaves the held copy as it was.
  EXPECT_EQ(written.GetUInt(), 3u);
}

TEST(MergeMirror, SubscriptionRowsAndContainers) {
  RunCases({
      {"the first rows observer subscribes once; an announcements observer after it sends nothing and hears nothing",
       [](SFixture& f) {
         // For a merge 86 is the subscription and 87 the release. Joining a merge that is already
         // followed brings no immediate call, unlike the categories observer of an event.
         f.pMerge->AddObserver(&f.rows);
         f.pMerge->AddObserver(A(f.m1));
       },
       {"sent:86"}, [](SFixture& f) { EXPECT_TRUE(f.pMerge->IsFollowed()); }},
      {"the reply: rows without a word, the announcements quietly, the categories kind 0",
       [](SFixture& f) {
         f.pMerge->AddObserver(&f.rows);
         f.pMerge->AttachCategoriesObserver(&f.m1);
         f.pMerge->AddObserver(A(f.m1));
         f.Deliver(MSG_MERGE_SUBSCRIBE, kMerge, [](CMessage& m) {
           m.WriteUInt(2);
           // Row 2 is sent ahead of row 1 on purpose: the row vector must keep the order of
           // arrival, 2,1, while FindRow goes by id.
           WriteRow(m, 2, "22");
           WriteRow(m, 1, "11");
           m.WriteUInt(1);
           WriteAnnouncement(m, 5, "Start");
           m.WriteUInt(1);
           WriteCategory(m, 12, "Elite");
         }, 3);
       },
       {"sent:86", "categories:0:-/-:3"},
       [](SFixture& f) {
         EXPECT_EQ(Ids(f.pMerge->GetRowVector()), "2,1");
         EXPECT_EQ(f.pMerge->FindRow(1)->GetNumber(), "11");
         EXPECT_EQ(f.pMerge->FindCategory(12)->GetName(), "Elite");
         EXPECT_EQ(f.pMerge->GetFirstCategory(), f.pMerge->FindCategory(12));
         // Continues the walk that GetFirstCategory started on the line before, so the two calls
         // must stay in this order. With one category the walk ends here.
         EXPECT_EQ(f.pMerge->GetNextCategory(), nullptr);
         EXPECT_EQ(f.pMerge->GetAnnouncementContainer()->Find(5)->GetText(), "Start");
       }},
      {"the last observer leaving releases and empties the rows",
       [](SFixture& f) {
         f.FollowMerge();
         f.pMerge->RemoveObserver(&f.rows);
       },
       {"sent:87"},
       [](SFixture& f) {
         EXPECT_FALSE(f.pMerge->IsFollowed());
         // The rows belong to the merge itself, so after the release they are empty and not null;
         // both the keyed rows and the ordered vector have to be cleared.
         EXPECT_EQ(f.pMerge->GetRows().GetCount(), 0);
         EXPECT_EQ(f.pMerge->GetRowVector().GetCount(), 0);
       }},
      {"a change (held, unknown, held) applies both held rows, tells once and logs the unknown one",
       [](SFixture& f) {
         f.FollowMerge();
         f.Deliver(MSG_MERGE_ROWS_MODIFIED, kMerge, [](CMessage& m) {
           m.WriteUInt(3);
           WriteRow(m, 1, "10");
           // Row 9 is not held and sits between two held ones, which shows that the loop goes on
           // after it. Its log line precedes the single notification, sent once all rows have been
           // dealt with.
           WriteRow(m, 9, "90");
           WriteRow(m, 2, "20");
         }, 4);
       },
       {"log:datamessage", "rows:2:1,2/-:4"},
       [](SFixture& f) {
         EXPECT_EQ(f.pMerge->FindRow(1)->GetNumber(), "10");
         EXPECT_EQ(f.pMerge->FindRow(2)->GetNumber(), "20");
         EXPECT_EQ(f.pMerge->FindRow(9), nullptr);
       }},
      {"an add of a new and a held row: kind 1 with the new, kind 2 with the held one read in place",
       [](SFixture& f) {
         f.FollowMerge();
         // The address is kept to prove that the held row is read in place. Comparing it here, not
         // in the check, is needed because the variable is local to this step.
         CBaseMergeRow* pHeld = f.pMerge->FindRow(1);
         f.Deliver(MSG_MERGE_ROWS_ADDED, kMerge, [](CMessage& m) {
           m.WriteUInt(2);
           WriteRow(m, 3, "33");
           WriteRow(m, 1, "10");
         }, 4);
         EXPECT_EQ(f.pMerge->FindRow(1), pHeld);
       },
       {"rows:1:3/-:4", "rows:2:1/-:4"},
       [](SFixture& f) {
         EXPECT_EQ(Ids(f.pMerge->GetRowVector()), "1,2,3");
         EXPECT_EQ(f.pMerge->FindRow(1)->GetNumber(), "10");
       }},
      {"removed rows are readable while told, then gone",
       [](SFixture& f) {
         f.FollowMerge();
         // Id 8 is not held: it is passed over without a log line and is missing from the removed
         // list, which shows row 2 alone.
         f.Deliver(MSG_MERGE_ROWS_REMOVED, kMerge, [](CMessage& m) { m.WriteUInt(2).WriteInt(2).WriteInt(8); }, 4);
       },
       {"rows:3:-/2:4"}, [](SFixture& f) { EXPECT_EQ(Ids(f.pMerge->GetRowVector()), "1"); }},
      {"rows and announcements for a merge nobody follows change nothing",
       [](SFixture& f) {
         f.Deliver(MSG_ANNOUNCEMENT_ADDED, kMerge, [](CMessage& m) { WriteAnnouncement(m, 5, "x"); });
         f.Deliver(MSG_MERGE_ROWS_ADDED, kMerge, [](CMessage& m) {
           m.WriteUInt(1);
           WriteRow(m, 3, "33");
         });
       },
       {}, [](SFixture& f) { EXPECT_EQ(f.pMerge->GetRows().GetCount(), 0); }},
      {"a followed merge that a full list replaces releases first",
       [](SFixture& f) {
         f.FollowMerge();
         f.client.Deliver(kFar, MSG_MERGE_LIST, [](CMessage& m) {
           m.WriteUInt(1);
           Merge(kMerge, "Omnium")->Serialize(m, false);
         });
       },
       {"sent:87", "merges:1:" + Str(kMerge) + ":0", "merges:0:-:0"},
       [](SFixture& f) { EXPECT_FALSE(f.client.data.FindMerge(kMerge)->IsFollowed()); }},
  });
}

TEST(MergeMirror, LinksToItsEventAndTheTrackOfTheRootEvent) {
  SFixture f;
  EXPECT_EQ(f.pMerge->GetEvent(), f.client.data.FindEvent(kChildEvent));
  EXPECT_EQ(f.pMerge->GetTrack(), f.client.data.FindTrack(1));
  CMerge* pLone = f.client.data.FindMerge(kLoneMerge);
  EXPECT_EQ(pLone->GetEvent(), nullptr);
  EXPECT_EQ(pLone->GetTrack(), nullptr);
  // The event arrives later: the merge finds it.
  f.client.Deliver(kFar, MSG_EVENT_ADDED, [](CMessage& m) {
    // The late event has the root event as its parent, so its arrival gives the merge both an
    // event and, through the parent, track 1.
    auto p = Event(static_cast<int32_t>(0x80000077u), "Late", kEvent);
    p->Serialize(m, false);
  });
  EXPECT_EQ(pLone->GetEvent(), f.client.data.FindEvent(static_cast<int32_t>(0x80000077u)));
  EXPECT_EQ(pLone->GetTrack(), f.client.data.FindTrack(1));
  // A new track list: the old track is gone and the merge holds the new one.
  f.client.Deliver(kFar, MSG_TRACK_LIST, [](CMessage& m) {
    m.WriteUInt(1);
    Track(1, "Rebuilt")->Serialize(m, false);
    // The counts of timelines and sections, both zero, that follow a track in the list.
    m.WriteUInt(0).WriteUInt(0);
  });
  EXPECT_EQ(f.pMerge->GetTrack(), f.client.data.FindTrack(1));
  EXPECT_EQ(f.pMerge->GetTrack()->GetName(), "Rebuilt");
}

TEST(MergeMirror, UploadsContainersThenRowsWithMergeIdAndUserValue) {
  SFixture f;
  f.FollowMerge();
  CMerge& merge = *f.pMerge;
  // Row changes are made first although they are sent last, which shows that the order of sending
  // does not depend on the order of the calls.
  merge.NewRow()->SetNumber("7");
  merge.NewRow()->SetNumber("8");
  merge.ModifyRow(2)->SetNumber("23");
  EXPECT_EQ(merge.ModifyRow(99), nullptr);
  merge.RemoveRow(1);
  merge.NewCategory()->SetName("Women");
  merge.NewAnnouncement()->SetText("Go");
  ASSERT_TRUE(f.client.data.SendChanges(0x42));
  std::vector<std::string> heads;
  for (const auto& p : f.client.module.m_sent) heads.push_back(SentHead(*p));
  const std::string o = ":" + Str(kMerge);
  // The announcement (70) and the category (305) go first, then new rows (83), the changed row
  // (84) and the removed one (85). 0x42 gives the 66.
  EXPECT_EQ(heads, (std::vector<std::string>{"70#66" + o, "305#66" + o, "83#66" + o, "84#66" + o, "85#66" + o}));
  auto& sent = f.client.module.m_sent;
  // Both new rows share one message, and this is their count.
  EXPECT_EQ(sent[2]->GetInt(), 2);
  EXPECT_EQ(sent[2]->GetInt(), -1);  // a new row's id
  EXPECT_EQ(sent[4]->GetInt(), 1);
  EXPECT_EQ(sent[4]->GetInt(), 1);
  EXPECT_EQ(sent[4]->GetRemaining(), 0u);
  f.client.Reset();
  // The first call used up the recorded changes. A second one still succeeds but sends nothing.
  ASSERT_TRUE(f.client.data.SendChanges(0x43));
  EXPECT_TRUE(f.client.module.m_sent.empty());
}

}  // namespace
}  // namespace datactest
