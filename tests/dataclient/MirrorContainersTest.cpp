// The data client's own containers, through a live run that follows them: loads, the
// broadcasts, the look-ups and the uploads.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dataclient/MirrorContainers.h"
#include "dataclient/MirrorTestSupport.h"

namespace datactest {
namespace {

constexpr int32_t kRun = 0x40000001;

// A client bound to a far Data Manager holding one run, which a watcher follows; the
// subscription reply holds competitors 1 (transponder 101) and 2 (102), announcement 5 and
// categories 12 and 13.
struct SFollowedRun {
  SClient client;
  CRun* pRun = nullptr;
  // The getters run at notification time; pRun is null while the watcher is being built and is set
  // in the constructor body.
  CContainerWatcher watcher{client.log, [this] { return pRun->GetCompetitorContainer(); },
                            [this] { return pRun->GetAnnouncementContainer(); },
                            [this] { return pRun->GetCategoryContainer(); }};

  // Without the reply the run is subscribed but its containers are still empty, so a test can
  // deliver a reply of its own and see the notifications it causes.
  explicit SFollowedRun(bool bReply = true) {
    client.Bind(kFar);
    SSnapshot s;
    s.runs.push_back(RunRecord(kRun, "Heat", CBaseRun::kFlagAlways));
    client.Deliver(kFar, MSG_ALL_DATA, Snapshot(s));
    pRun = client.data.FindRun(kRun);
    // The observers must be in place before the reply, since they are what creates the containers
    // it fills.
    pRun->AddCompetitorsObserver(&watcher);
    pRun->AddAnnouncementsObserver(&watcher);
    pRun->AddCategoriesObserver(&watcher);
    if (bReply) Deliver(MSG_RUN_SUBSCRIBE, Reply(), 9);
    client.Reset();
  }
  // Takes the watcher off while the run still exists. There is no look-up as in the event fixture,
  // so a test using this one must not deliver anything that replaces the run.
  ~SFollowedRun() {
    pRun->RemoveCategoriesObserver(&watcher);
    pRun->RemoveAnnouncementsObserver(&watcher);
    pRun->RemoveCompetitorsObserver(&watcher);
  }
  // A run's reply has the parts competitors, announcements, categories, each with its count. The
  // tests rely on these contents: 1=11 and 2=22 are what Numbers gives when nothing has changed.
  static std::function<void(CMessage&)> Reply() {
    return [](CMessage& m) {
      m.WriteUInt(2);
      WriteCompetitor(m, 1, "11", {101});
      WriteCompetitor(m, 2, "22", {102});
      m.WriteUInt(1);
      WriteAnnouncement(m, 5, "Start");
      m.WriteUInt(2);
      WriteCategory(m, 12, "Elite");
      WriteCategory(m, 13, "Juniors");
    };
  }
  // Adds the run id in front of the payload. The writer is called without a check, so it must be
  // set.
  void Deliver(uint16_t nId, const std::function<void(CMessage&)>& write, int64_t nTag = 0) {
    client.Deliver(kFar, nId, [&](CMessage& m) {
      m.WriteInt(kRun);
      write(m);
    }, nTag);
  }
  std::vector<std::string> Heard() const {
    return LinesStarting(client.log, {"competitors:", "announcements:", "categories:", "log:"});
  }
  // Lists id=number in the order of the container, 1=11,2=22 after the reply. Needs a followed
  // run, as the container is null otherwise.
  std::string Numbers() const {
    std::string s;
    for (const auto& entry : pRun->GetCompetitorContainer()->GetCompetitors())
      s += (s.empty() ? "" : ",") + Str(entry.first) + "=" + entry.second->GetNumber();
    return s;
  }
};

TEST(MirrorContainers, SubscriptionReplyLoadsAllThreeAndTellsAddedAndLoaded) {
  SFollowedRun f(false);
  f.Deliver(MSG_RUN_SUBSCRIBE, SFollowedRun::Reply(), 9);
  // Competitors are told as added, kind 1, with both ids in the touched list. The other two parts
  // are told as loaded, kind 0, with empty lists. All three repeat tag 9.
  EXPECT_EQ(f.Heard(), (std::vector<std::string>{"competitors:1:1,2/-:9", "announcements:0:-/-:9",
                                                 "categories:0:-/-:9"}));
  EXPECT_EQ(f.Numbers(), "1=11,2=22");
  EXPECT_EQ(f.pRun->GetCategoryContainer()->Find(13)->GetName(), "Juniors");
  EXPECT_EQ(f.pRun->GetAnnouncementContainer()->Find(5)->GetText(), "Start");
  EXPECT_EQ(f.pRun->GetCompetitorContainer()->FindByTransponder(102)->GetId(), 2);
}

// One broadcast after the reply; what the observers hear (with the owner's touched and
// removed lists at that moment), and what the containers hold afterwards.
TEST(MirrorContainers, BroadcastsAfterTheReply) {
  struct SCase {
    const char* pszName;
    uint16_t nId;
    std::function<void(CMessage&)> write;
    std::vector<std::string> heard;
    std::string numbers;
    std::function<void(CRun&)> check;
  };
  auto Categories = [](CRun& run) {
    std::string s;
    for (const auto& entry : run.GetCategoryContainer()->GetCategories())
      s += (s.empty() ? "" : ",") + Str(entry.first) + "=" + entry.second->GetName();
    return s;
  };
  // Captured by reference by the check below and set anew in the loop, so the check compares with
  // the category of its own fixture and not with that of an earlier case.
  CBaseCategory* pHeld12 = nullptr;
  const std::vector<SCase> cases = {
      {"an add for a held competitor keeps the held one, and still tells kind 1", MSG_COMPETITOR_ADDED,
       [](CMessage& m) {
         m.WriteUInt(2);
         // Competitor 1 is already held with number 11. The 99 is ignored and the id does not
         // appear in the touched list, which names 3 alone. A category added again behaves
         // differently and is overwritten.
         WriteCompetitor(m, 1, "99");
         WriteCompetitor(m, 3, "33", {103});
       },
       {"competitors:1:3/-:7"}, "1=11,2=22,3=33",
       [](CRun& run) { EXPECT_EQ(run.GetCompetitorContainer()->FindByTransponder(103)->GetId(), 3); }},
      {"two competitors removed: one call with both in the removed list", MSG_COMPETITOR_REMOVED,
       [](CMessage& m) { m.WriteUInt(3).WriteInt(1).WriteInt(8).WriteInt(2); }, {"competitors:3:-/1,2:7"}, "",
       [](CRun& run) {
         EXPECT_EQ(run.GetCompetitorContainer()->FindByTransponder(101), nullptr);
         // Removing a competitor must also take its transponders out of the index; with 101 and
         // 102 gone, nothing is left in it.
         EXPECT_EQ(run.GetCompetitorContainer()->GetTransponderIndexSize(), 0u);
       }},
      {"a change (held, unknown, held) applies both held ones, tells once and logs the unknown one",
       MSG_COMPETITOR_MODIFIED,
       [](CMessage& m) {
         m.WriteUInt(3);
         WriteCompetitor(m, 1, "10", {201});
         WriteCompetitor(m, 4, "44");
         WriteCompetitor(m, 2, "20", {202});
       },
       {"log:datamessage", "competitors:2:1,2/-:7"}, "1=10,2=20",
       [](CRun& run) {
         // Found by the new transponders, no longer by the old.
         EXPECT_EQ(run.GetCompetitorContainer()->FindByTransponder(201)->GetId(), 1);
         EXPECT_EQ(run.GetCompetitorContainer()->FindByTransponder(202)->GetId(), 2);
         EXPECT_EQ(run.GetCompetitorContainer()->FindByTransponder(101), nullptr);
       }},
      {"a change that does not decode whole changes nothing", MSG_COMPETITOR_MODIFIED,
       [](CMessage& m) {
         // Two entries are announced, but the second breaks off after its id and one more number.
         // The first is complete and still not applied, so the message is decoded to the end
         // before anything changes.
         m.WriteUInt(2);
         WriteCompetitor(m, 1, "10");
         m.WriteInt(2).WriteUInt(5);
       },
       {"log:datamessage"}, "1=11,2=22", nullptr},
      {"a count beyond the bytes changes nothing", MSG_COMPETITOR_ADDED,
       [](CMessage& m) {
         // The count claims 1000 entries where one follows. The message is rejected whole, and the
         // readable competitor 3 is not added.
         m.WriteUInt(1000);
         WriteCompetitor(m, 3, "33");
       },
       {"log:datamessage"}, "1=11,2=22", nullptr},
      {"a category added again is the held one read in place, told as changed", MSG_CATEGORY_ADDED,
       [](CMessage& m) { WriteCategory(m, 12, "Masters", 4); }, {"categories:2:12/-:7"}, "1=11,2=22",
       [&](CRun& run) {
         EXPECT_EQ(run.GetCategoryContainer()->Find(12), pHeld12);
         EXPECT_EQ(Categories(run), "12=Masters,13=Juniors");
       }},
      {"a new category", MSG_CATEGORY_ADDED, [](CMessage& m) { WriteCategory(m, 14, "Women"); },
       {"categories:1:14/-:7"}, "1=11,2=22",
       [&](CRun& run) { EXPECT_EQ(Categories(run), "12=Elite,13=Juniors,14=Women"); }},
      {"a category removed is readable while told", MSG_CATEGORY_REMOVED, [](CMessage& m) { m.WriteInt(13); },
       {"categories:3:-/13:7"}, "1=11,2=22", [&](CRun& run) { EXPECT_EQ(Categories(run), "12=Elite"); }},
      {"a change or removal of a category not held calls nobody", MSG_CATEGORY_MODIFIED,
       [](CMessage& m) { WriteCategory(m, 40, "X"); }, {}, "1=11,2=22",
       [&](CRun& run) { EXPECT_EQ(Categories(run), "12=Elite,13=Juniors"); }},
      {"an announcement changed", MSG_ANNOUNCEMENT_MODIFIED, [](CMessage& m) { WriteAnnouncement(m, 5, "Go"); },
       {"announcements:2:5/-:7"}, "1=11,2=22",
       [](CRun& run) { EXPECT_EQ(run.GetAnnouncementContainer()->Find(5)->GetText(), "Go"); }},
      {"an announcement removed", MSG_ANNOUNCEMENT_REMOVED, [](CMessage& m) { m.WriteInt(5); },
       {"announcements:3:-/5:7"}, "1=11,2=22",
       [](CRun& run) { EXPECT_EQ(run.GetAnnouncementContainer()->Find(5), nullptr); }},
      {"an announcement removal for an id not held calls nobody", MSG_ANNOUNCEMENT_REMOVED,
       [](CMessage& m) { m.WriteInt(6); }, {}, "1=11,2=22", nullptr},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    SFollowedRun f;
    // Must be read before the broadcast, or the comparison could not tell a category changed in
    // place from a replaced one.
    pHeld12 = f.pRun->GetCategoryContainer()->Find(12);
    f.Deliver(c.nId, c.write, 7);
    EXPECT_EQ(f.Heard(), c.heard);
    EXPECT_EQ(f.Numbers(), c.numbers);
    if (c.check) c.check(*f.pRun);
    // The touched and removed lists are valid during the notification alone; afterwards they are
    // empty again, so an observer has to read them while it is being called.
    EXPECT_EQ(f.pRun->GetCompetitorContainer()->GetTouched().GetCount(), 0);
    EXPECT_EQ(f.pRun->GetCategoryContainer()->GetRemoved().GetCount(), 0);
  }
}

TEST(MirrorContainers, AReplyPartThatDoesNotDecodeDropsItAndTheRest) {
  SFollowedRun f(false);
  f.Deliver(MSG_RUN_SUBSCRIBE, [](CMessage& m) {
    m.WriteUInt(1);
    WriteCompetitor(m, 1, "11");
    // Announces 50 announcements where one follows. By then the competitors have been applied and
    // told, and they stay, whereas the reply of an event is dropped as a whole in such a case.
    m.WriteUInt(50);
    WriteAnnouncement(m, 5, "Start");
    m.WriteUInt(1);
    WriteCategory(m, 12, "Elite");
  });
  // The competitors stand; the announcements part claims more than it holds and the
  // categories go with it.
  EXPECT_EQ(f.Heard(), (std::vector<std::string>{"competitors:1:1/-:0", "log:datamessage"}));
  EXPECT_EQ(f.pRun->GetAnnouncementContainer()->GetAnnouncements().GetCount(), 0);
  EXPECT_EQ(f.pRun->GetCategoryContainer()->GetCategories().GetCount(), 0);
}

TEST(MirrorContainers, UploadsInListOrderWithOwnerIdAndUserValue) {
  SFollowedRun f;
  CRun& run = *f.pRun;
  // Nothing is sent by these calls; they record changes until SendChanges. Modifying or removing
  // an id that is not held records nothing and returns null.
  run.NewCompetitor()->SetNumber("5");
  run.NewCompetitor()->SetNumber("6");
  run.ModifyCompetitor(2)->SetNumber("23");
  EXPECT_EQ(run.ModifyCompetitor(77), nullptr);
  run.RemoveCompetitor(1);
  EXPECT_EQ(run.RemoveCompetitor(77), nullptr);
  for (const char* psz : {"a", "b", "c"}) run.NewAnnouncement()->SetText(psz);
  run.RemoveAnnouncement(5);
  for (const char* psz : {"x", "y"}) run.NewCategory(nullptr)->SetName(psz);
  // A category made from a held one becomes a new entry that takes over its name and has the
  // source as its parent.
  CModifyCategory* pCopy = run.NewCategory(run.GetCategoryContainer()->Find(12));
  EXPECT_EQ(pCopy->GetParentId(), 12);
  run.ModifyCategory(13)->SetName("U23");
  ASSERT_TRUE(f.client.data.SendChanges(0x55));

  std::vector<std::string> heads;
  for (const auto& p : f.client.module.m_sent) heads.push_back(SentHead(*p));
  const std::string o = ":" + Str(kRun);
  // Announcements go first, then competitors, then categories, although the calls above began with
  // the competitors. New announcements and categories take one message each, while the two new
  // competitors share the single 98. The 85 is 0x55.
  EXPECT_EQ(heads, (std::vector<std::string>{"70#85" + o, "70#85" + o, "70#85" + o, "72#85" + o, "98#85" + o,
                                             "99#85" + o, "100#85" + o, "305#85" + o, "305#85" + o, "305#85" + o,
                                             "306#85" + o}));
  auto& sent = f.client.module.m_sent;
  // Announcements one each, in list order.
  std::vector<std::string> texts;
  for (int i = 0; i < 3; ++i) {
    CBaseAnnouncement a;
    // Skips the integer that stands ahead of the announcement itself; without this read Serialize
    // would start at the wrong place.
    sent[i]->GetInt();
    a.Serialize(*sent[i], true);
    texts.push_back(a.GetText());
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(sent[3]->GetInt(), 5);
  // The new competitors in one message with their count; the removed one as its id.
  EXPECT_EQ(sent[4]->GetUInt(), 2u);
  // Skips the count; the single id after it is the removed competitor.
  sent[6]->GetUInt();
  EXPECT_EQ(sent[6]->GetInt(), 1);
  EXPECT_EQ(sent[6]->GetRemaining(), 0u);
  // A category copied from 12 names 12 as its parent; new ones without a source name none.
  std::vector<std::string> categories;
  // Messages 7 to 9 are the three new categories; the changed one, 306, comes after them.
  for (int i = 7; i < 10; ++i) {
    CBaseCategory c;
    sent[i]->GetInt();
    c.Serialize(*sent[i], true);
    categories.push_back(c.GetName() + "^" + Str(c.GetParentId()));
  }
  EXPECT_EQ(categories, (std::vector<std::string>{"x^-1", "y^-1", "Elite^12"}));
  // Sent once; the second commit has nothing left.
  f.client.Reset();
  ASSERT_TRUE(f.client.data.SendChanges(0x56));
  EXPECT_TRUE(f.client.module.m_sent.empty());
}

TEST(MirrorContainers, ARunNobodyFollowsGetsNoContainerAndDropsItsBroadcasts) {
  // A bare client instead of the fixture, because the fixture's watcher would make the run a
  // followed one.
  SClient client;
  client.Bind(kFar);
  SSnapshot s;
  s.runs.push_back(RunRecord(kRun, "Heat", CBaseRun::kFlagAlways));
  client.Deliver(kFar, MSG_ALL_DATA, Snapshot(s));
  CRun* pRun = client.data.FindRun(kRun);
  client.Deliver(kFar, MSG_COMPETITOR_ADDED, [](CMessage& m) {
    // The run id is written by hand here, as the client's own Deliver does not add it.
    m.WriteInt(kRun).WriteUInt(1);
    WriteCompetitor(m, 1, "1");
  });
  EXPECT_EQ(pRun->GetCompetitorContainer(), nullptr);
  // Without a container there is nowhere to record the change, so the caller has to expect null.
  EXPECT_EQ(pRun->NewCompetitor(), nullptr);
}

}  // namespace
}  // namespace datactest
