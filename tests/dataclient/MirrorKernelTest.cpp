// The mirrors in a module of a started kernel, against the real Data Manager with its own
// track and event lists (the other lists are the test's in-memory stand-ins): a followed event
// survives a field change, and a seeded series of timeline, section, competitor and category
// changes ends in a copy equal to that of a client that reads and follows afresh.
#include <gtest/gtest.h>

#include <random>

#include "dataclient/DataKernelTestSupport.h"
#include "model/BaseCategoryContainer.h"
#include "model/BaseCompetitorContainer.h"

namespace datakerneltest {
namespace {

constexpr int64_t kComputer = 0x0000AABBCCDD3232;
constexpr uint32_t kProcess = 3232;
constexpr uint16_t kClientA = 0x31;
constexpr uint16_t kClientB = 0x32;
// Both tests find the event by this name and not by pointer or id, because a resend of the events
// puts a new copy in place of the old one while the name stays.
constexpr const char* kMeeting = "Meeting";

// Registers the Data Manager with a factory that builds it from a copy of the setup, so the setup
// outlives this call. Both tests call it before RequestStartAllModules. The ASSERT inside ends
// just this helper; the calling test runs on.
void AddDataManager(SNode& node, std::shared_ptr<SMemoryStore> pStore) {
  SDataManagerSetup setup;
  setup.strDataFolder = node.folder.DataFolder();
  setup.strHostName = node.own.strHostName;
  auto memory = MemoryLists(std::move(pStore));
  // The choice is made per list: tracks and events get the real list, since their subscriptions
  // and broadcasts are what the tests exercise, and the others come from the memory factory, which
  // the lambda holds by value.
  setup.createList = [memory](EDMList eList, CDataManager& owner) {
    return eList == kTrackList || eList == kEventList ? CreateDataManagerList(eList, owner) : memory(eList, owner);
  };
  // A fixed answer keeps the result independent of the disk on which the test folder lies.
  setup.isFatFileSystem = [](const std::string&) { return false; };
  ASSERT_NE(node.pKernel->RegisterModule(CModuleDescriptor(CDataManager::kModuleId, CDataManager::kModuleName, 0,
                                                           [setup] { return new CDataManager(setup); })),
            nullptr);
}

// The client's lines, for a failure's message.
std::string Dump(const std::shared_ptr<CClientProbe>& p) {
  std::string s;
  for (const std::string& line : p->Lines()) s += line + "\n";
  return s;
}

// Returns the first event with the name in the list's own order, or nullptr if there is none. The
// pointer is good just until the events are sent again, so callers look it up anew inside each
// node.Do instead of keeping it.
Cevent* FindByName(CData& data, const std::string& strName) {
  for (const auto& entry : data.GetEvents())
    if (entry.second->GetName() == strName) return entry.second;
  return nullptr;
}

// Follows the competitors of the event with that name, also when a list brings a new copy of
// it, as a module that shows them does; notes "follow:<kind>:<competitors>:<tag>".
class CFollower : public CEventsObserver, public CCompetitorsObserver {
 public:
  // Attaching to the events comes before the first look-up, so an event that is not there yet is
  // picked up by a later notification, and one that is already there is followed at once.
  CFollower(CDataClientModule& module, std::string strName) : m_module(module), m_strName(std::move(strName)) {
    CEventsObserver::Attach(&module.Data());
    Follow();
  }
  ~CFollower() override = default;

  // The event in the call is ignored, because the name decides. A list read anew or an added event
  // can bring a new copy to attach to; for other kinds the attachment is left as it is.
  void OnNotify(int32_t nKind, CBaseEvent*, int64_t) override {
    if (nKind == kChangeAll || nKind == kChangeAdded) Follow();
  }
  void OnNotify(int32_t nKind, CCompetitorsSubject* pSubject, int64_t nTag) override {
    // The cast holds because Follow attaches this observer to nothing but a Cevent. A count of -1
    // in the line means that the event has no competitor container, as opposed to 0 for an empty
    // one.
    CBaseCompetitorContainer* p = static_cast<Cevent*>(pSubject)->GetCompetitorContainer();
    m_module.Note("follow:" + Str(nKind) + ":" + Str(p ? p->GetCompetitors().GetCount() : -1) + ":" + Str(nTag));
  }

 private:
  void Follow() {
    Cevent* pEvent = FindByName(m_module.Data(), m_strName);
    // The check prevents a second attachment to the same copy, which could double the notes. A new
    // copy is not attached yet, so it passes and gets its own subscription.
    if (pEvent && !CCompetitorsObserver::IsAttachedTo(pEvent)) CCompetitorsObserver::Attach(pEvent);
  }

  CDataClientModule& m_module;
  std::string m_strName;
};

// The double pointer lets the test and its copied lambdas share one slot: the follower is created
// and destroyed inside node.Do, while the test can see from outside whether the slot is empty.
std::shared_ptr<std::unique_ptr<CFollower>> NewFollowerSlot() { return std::make_shared<std::unique_ptr<CFollower>>(); }

// Each step waits for a log line that no earlier step wrote. The follow lines run 0:0, 1:2, 1:0
// and 2:4 (competitors and tag), so an older line cannot satisfy a later wait.
TEST(MirrorKernel, AFollowedEventIsReleasedAndFollowedAgainWhenAFieldChangeResendsTheEvents) {
  SNode node(kComputer, kProcess);
  AddDataManager(node, std::make_shared<SMemoryStore>());
  auto pA = node.AddClient(kClientA);
  node.pKernel->RequestStartAllModules();
  ASSERT_TRUE(pA->WaitFor("cb:alldataloaded"));
  node.Do(pA, [](CDataClientModule& m) {
    m.Data().NewEvent()->SetName(kMeeting);
    m.Data().SendChanges(1);
  });
  auto pFollower = NewFollowerSlot();
  // The line is matched by its start and by its closing tag 1, the value given to SendChanges, so
  // what stands between them need not be known.
  ASSERT_TRUE(pA->WaitUntil([](const std::vector<std::string>& lines) {
    for (const std::string& s : lines)
      if (s.rfind("events:1:", 0) == 0 && s.size() > 2 && s.substr(s.size() - 2) == ":1") return true;
    return false;
  }));
  node.Do(pA, [pFollower](CDataClientModule& m) { *pFollower = std::make_unique<CFollower>(m, kMeeting); });
  // The reply to the subscription: no competitors yet.
  ASSERT_TRUE(pA->WaitFor("follow:1:0:0"));
  node.Do(pA, [](CDataClientModule& m) {
    FindByName(m.Data(), kMeeting)->NewCompetitor()->SetNumber("7");
    m.Data().SendChanges(2);
  });
  // One competitor, with the tag 2 of the SendChanges above.
  ASSERT_TRUE(pA->WaitFor("follow:1:1:2"));

  // A competitor field goes: the Data Manager sends the events again; the old copy releases,
  // the new one subscribes, and its competitor arrives again.
  node.Do(pA, [](CDataClientModule& m) { m.Data().RemoveField(3, 0); });
  // Tag 0 marks the reply to a new subscription, as in the first follow line, but now with one
  // competitor. It shows that the new copy subscribed and received what the old one had.
  ASSERT_TRUE(pA->WaitFor("follow:1:1:0")) << Dump(pA);
  node.Do(pA, [](CDataClientModule& m) {
    Cevent* pEvent = FindByName(m.Data(), kMeeting);
    // Read from the copy found now, not from the one followed first. The count is tested before
    // begin() is used, and "none" makes an empty container readable in the failure.
    const auto& competitors = pEvent->GetCompetitorContainer()->GetCompetitors();
    m.Note("followed:" + Str(pEvent->IsFollowed()) + ":" +
           (competitors.GetCount() ? competitors.begin()->second->GetNumber() : std::string("none")));
  });
  EXPECT_TRUE(pA->WaitFor("followed:1:7"));
  // And the Data Manager keeps following for it: a new competitor arrives.
  node.Do(pA, [](CDataClientModule& m) {
    FindByName(m.Data(), kMeeting)->NewCompetitor()->SetNumber("8");
    m.Data().SendChanges(4);
  });
  EXPECT_TRUE(pA->WaitFor("follow:1:2:4"));
  // The follower refers to the module, so it is destroyed there, and the test waits for the empty
  // slot before the node goes out of scope.
  node.Do(pA, [pFollower](CDataClientModule&) { pFollower->reset(); });
  ASSERT_TRUE(pA->WaitUntil([pFollower](const std::vector<std::string>&) { return !*pFollower; }));
}

// Everything of the track and the followed event that a client derives, as one line.
std::string State(CData& data) {
  // Lists are written in their held order, so a difference in sorting shows as well as a
  // difference in content.
  std::string s;
  for (const auto& entry : data.GetTracks()) {
    CTrack& track = *entry.second;
    s += "track " + Str(entry.first) + " course:";
    for (CBaseSection* p : track.GetCourseSections()) s += Str(p->GetId()) + ",";
    s += " pit:";
    for (CBaseSection* p : track.GetPitSections()) s += Str(p->GetId()) + ",";
    s += " watched:";
    for (CBaseSection* p : track.GetWatchedSections()) s += Str(p->GetId()) + ",";
    s += " stats:" + Str(track.GetTrackTimelineCount()) + "/" + Str(track.GetPitTimelineCount()) + "/" +
         Str(track.GetFirstPitTimelineIndex()) + "/" + Str(track.GetFirstMarkedTimelineIndex()) + ";";
  }
  if (Cevent* pEvent = FindByName(data, kMeeting)) {
    // Competitors and categories are compared as their serialized bytes, so each written field
    // counts without being named here. The length in front makes a missing or additional record
    // easy to see.
    CZBBuffer b;
    pEvent->WriteCompetitors(b);
    pEvent->WriteCategories(b);
    s += " event bytes:" + Str(b.GetLength()) + ":";
    for (uint32_t i = 0; i < b.GetLength(); ++i) s += Str(b.GetData()[i]) + ".";
    // Competitors may share a transponder number, so the text also records which of them the
    // look-up returns; two clients must agree on that winner. -1 stands for a number that is not
    // found.
    if (CBaseCompetitorContainer* p = pEvent->GetCompetitorContainer())
      for (const auto& c : p->GetCompetitors())
        for (uint32_t nWord : c.second->GetTransponderWords())
          s += " tx" + Str(nWord) + "=" + Str(p->FindByTransponder(nWord) ? p->FindByTransponder(nWord)->GetId() : -1);
  }
  return s;
}

// One random change of the track's timelines and sections or of the followed event's
// competitors and categories.
void RandomChange(CData& d, std::mt19937& rng, int nStep) {
  // Precondition: the client holds a track and the followed event with its containers, since the
  // cases below use both directly.
  CTrack* pTrack = d.GetTracks().GetCount() ? d.GetTracks().begin()->second : nullptr;
  Cevent* pEvent = FindByName(d, kMeeting);
  // Returns a random entry's value, or nullptr for an empty map, in which case no random number is
  // drawn.
  auto Pick = [&rng](auto& map) -> decltype(map.begin()->second) {
    if (map.GetCount() == 0) return nullptr;
    auto it = map.begin();
    std::advance(it, static_cast<int>(rng() % static_cast<uint32_t>(map.GetCount())));
    return it->second;
  };
  // Gives 255, which stands for no timeline, when the track has none and otherwise in one draw of
  // six, so that sections with a missing end occur too.
  auto TimelineId = [&]() -> uint32_t {
    CBaseTimeline* p = Pick(pTrack->GetTimelines());
    return p && rng() % 6 ? static_cast<uint32_t>(p->GetId()) : 255u;
  };
  // A case that finds nothing to pick breaks out of the switch and the loop draws again, so one
  // call makes exactly one change. It ends because adding a timeline, section, competitor or
  // category needs nothing to be there.
  for (;;) {
    switch (rng() % 12) {
      case 0:
      case 1: {
        CModifyTimeline* p = pTrack->NewTimeline();
        // Steps do not repeat within a run, so no two new timelines propose the same id, and they
        // stay below 255.
        p->SetId(nStep);
        // Five orders for many timelines make ties frequent, which tests that equal orders sort
        // alike in both clients.
        p->SetOrder(static_cast<uint8_t>(rng() % 5));
        // The draws are nested: 0x04 comes in 1/4 of cases, 0x08 in 3/16, 0x20 in 3/16 and no flag
        // in the remaining 3/8.
        p->SetFlags(static_cast<uint8_t>(rng() % 4 == 0 ? 0x04 : rng() % 4 == 0 ? 0x08 : rng() % 3 == 0 ? 0x20 : 0));
        d.SendChanges(nStep);
        return;
      }
      case 2:
        if (CBaseTimeline* p = Pick(pTrack->GetTimelines())) {
          // The exclusive or toggles 0x04 and leaves the other flags as they were.
          pTrack->ModifyTimeline(*p)->SetFlags(static_cast<uint8_t>(p->GetFlags() ^ 0x04));
          d.SendChanges(nStep);
          return;
        }
        break;
      case 3:
        // A removal is a request of its own, so no SendChanges follows.
        if (CBaseTimeline* p = Pick(pTrack->GetTimelines())) return pTrack->RequestRemoveTimeline(*p);
        break;
      case 4:
      case 5: {
        CModifySection* p = pTrack->NewSection();
        p->SetTimelines(TimelineId(), TimelineId());
        p->SetOrder(static_cast<uint8_t>(rng() % 5));
        p->SetFlags(static_cast<uint8_t>(rng() % 3 == 0 ? 0x05 : 0x01));
        d.SendChanges(nStep);
        return;
      }
      case 6:
        if (CBaseSection* p = Pick(pTrack->GetSections())) {
          pTrack->ModifySection(*p)->SetTimelines(TimelineId(), TimelineId());
          d.SendChanges(nStep);
          return;
        }
        break;
      case 7:
        if (CBaseSection* p = Pick(pTrack->GetSections())) return pTrack->RequestRemoveSection(*p);
        break;
      case 8: {
        CModifyCompetitor* p = pEvent->NewCompetitor();
        p->SetNumber(Str(nStep));
        // Just eight numbers, 1000 to 1007, so competitors soon share one and the look-up in State
        // has ties to settle.
        p->SetTransponder(0, 1000u + rng() % 8);
        d.SendChanges(nStep);
        return;
      }
      case 9:
        if (CBaseCompetitor* p = Pick(pEvent->GetCompetitorContainer()->GetCompetitors())) {
          if (rng() % 2) {
            pEvent->ModifyCompetitor(p->GetId())->SetTransponder(0, 1000u + rng() % 8);
          } else {
            pEvent->RemoveCompetitor(p->GetId());
          }
          d.SendChanges(nStep);
          return;
        }
        break;
      case 10:
        pEvent->NewCategory(nullptr)->SetName("Category " + Str(nStep));
        d.SendChanges(nStep);
        return;
      default:
        if (CBaseCategory* p = Pick(pEvent->GetCategoryContainer()->GetCategories())) {
          if (rng() % 2)
            pEvent->ModifyCategory(p->GetId())->SetName("Renamed " + Str(nStep));
          else
            pEvent->RemoveCategory(p->GetId());
          d.SendChanges(nStep);
          return;
        }
        break;
    }
  }
}

TEST(MirrorKernel, SeededSeriesOfTrackAndFollowedEventChangesEndsAsAFreshClientsCopy) {
  SNode node(kComputer, kProcess);
  AddDataManager(node, std::make_shared<SMemoryStore>());
  auto pA = node.AddClient(kClientA);
  // This client is added without a connection and joins by Connect after the last change, so it
  // reads the final state in one go.
  auto pB = node.AddClient(kClientB, false);
  node.pKernel->RequestStartAllModules();
  ASSERT_TRUE(pA->WaitFor("cb:alldataloaded"));
  node.Do(pA, [](CDataClientModule& m) {
    m.Data().NewEvent()->SetName(kMeeting);
    m.Data().SendChanges(1);
    // The setting is sent after the change, so its echo tells that the change before it has been
    // dealt with. The echo's closing 0 is not the value: later values give the same line, so the
    // waits count its occurrences.
    m.Data().SetSetting("sync", "0");
  });
  ASSERT_TRUE(pA->WaitFor("settings:1:sync:0"));
  auto pFollower = NewFollowerSlot();
  node.Do(pA, [pFollower](CDataClientModule& m) {
    *pFollower = std::make_unique<CFollower>(m, kMeeting);
    m.Data().SetSetting("sync", "1");
  });
  ASSERT_TRUE(pA->WaitFor("follow:1:0:0"));
  // The second echo, for the value "1".
  ASSERT_TRUE(pA->WaitFor("settings:1:sync:0", 2)) << Dump(pA);

  constexpr int kSteps = 70;
  // Shared, so the generator's state carries on from step to step although each lambda is a copy.
  auto pRng = std::make_shared<std::mt19937>(20261213);
  for (int nStep = 2; nStep < kSteps; ++nStep) {
    node.Do(pA, [pRng, nStep](CDataClientModule& m) {
      RandomChange(m.Data(), *pRng, nStep);
      m.Data().SetSetting("sync", Str(nStep));
    });
    // Two echoes came before the loop, so step 2 waits for the third and step n for number n + 1.
    // Waiting at each step means the next change picks from an up-to-date copy.
    ASSERT_TRUE(pA->WaitFor("settings:1:sync:0", static_cast<size_t>(nStep) + 1)) << nStep << Dump(pA);
  }
  auto pFresh = NewFollowerSlot();
  node.Do(pB, [](CDataClientModule& m) { m.Connect(); });
  ASSERT_TRUE(pB->WaitFor("cb:alldataloaded"));
  // The fresh client must follow the event as well, or its event part would lack what the first
  // client received by following.
  node.Do(pB, [pFresh](CDataClientModule& m) { *pFresh = std::make_unique<CFollower>(m, kMeeting); });
  // Accepts any competitor count, since the random series decides it.
  ASSERT_TRUE(pB->WaitUntil([](const std::vector<std::string>& lines) {
    for (const std::string& s : lines)
      if (s.rfind("follow:1:", 0) == 0) return true;
    return false;
  }));
  node.Do(pA, [](CDataClientModule& m) { m.Note("state:" + State(m.Data())); });
  node.Do(pB, [](CDataClientModule& m) { m.Note("state:" + State(m.Data())); });
  auto StateOf = [](const std::shared_ptr<CClientProbe>& p) {
    std::string s;
    // The wait's result is not used; on a timeout the text stays empty, which the check for "event
    // bytes" below turns into a failure.
    p->WaitUntil([&s](const std::vector<std::string>& lines) {
      for (const std::string& line : lines)
        if (line.rfind("state:", 0) == 0) s = line;
      return !s.empty();
    });
    return s;
  };
  const std::string strA = StateOf(pA);
  EXPECT_EQ(strA, StateOf(pB));
  // Two empty texts, or two without the event, would also be equal; this makes sure that something
  // was compared.
  EXPECT_NE(strA.find("event bytes"), std::string::npos);
  EXPECT_EQ(pA->Mirror(), pB->Mirror());
  node.Do(pA, [pFollower](CDataClientModule&) { pFollower->reset(); });
  node.Do(pB, [pFresh](CDataClientModule&) { pFresh->reset(); });
  ASSERT_TRUE(pA->WaitUntil([pFollower](const std::vector<std::string>&) { return !*pFollower; }));
  ASSERT_TRUE(pB->WaitUntil([pFresh](const std::vector<std::string>&) { return !*pFresh; }));
}

}  // namespace
}  // namespace datakerneltest
