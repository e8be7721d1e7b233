// The event list and event objects in the Data Manager on a temporary data folder: 49 to 52,
// the active event, the delete cascade (also from a deleted track), loops refused or ended,
// "Events.data" with its older files, the containers of a followed event in the store, and a
// client building a track and an event tree through a real kernel.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "DataManagerTestSupport.h"
#include "datamanager/DMCategoryContainer.h"
#include "datamanager/DMCompetitorContainer.h"
#include "datamanager/DMEventList.h"
#include "datamanager/DMTrackList.h"
#include "datamanager/DataStore.h"
#include "foundation/DebugPrint.h"

namespace {

using namespace datatest;
namespace fs = std::filesystem;

// Requests are mostly made as client A, so that what the module sends to client B shows what the
// other clients are told.
const CModuleAddress kClientA = ClientAddress(0x21);
const CModuleAddress kClientB = ClientAddress(0x22);
// The id of the database event, the first one with the top bit set. Read as int32_t such ids are
// negative, which is why they are cast when they serve as a parent id.
constexpr uint32_t kDatabase = 0x80000000;

// Serializes an event in its full form and drops the first four bytes, the id, so that Event() can
// put another id in front. What the parameters don't set keeps the value CBaseEvent gives it.
std::vector<uint8_t> EventAfterId(const std::string& strName, int32_t nParent = -1, uint8_t nFlags = 0,
                                  int32_t nTrack = 0) {
  CBaseEvent e;
  e.SetName(strName);
  e.SetParentId(nParent);
  e.SetFlags(nFlags);
  e.SetTrackId(nTrack);
  CZBBuffer b;
  e.Serialize(b, false);
  return std::vector<uint8_t>(b.GetData() + 4, b.GetData() + b.GetLength());
}

// Makes the writer of a request body: the id, then the bytes as they are. It knows nothing of
// events, so the track requests below use it as well.
std::function<void(CMessage&)> Event(uint32_t nId, const std::vector<uint8_t>& rest) {
  // Captured by value, so the writer may outlive the temporary vector that callers pass in.
  return [=](CMessage& m) {
    m.WriteUInt(nId);
    m.WriteBytes(rest.data(), static_cast<uint32_t>(rest.size()));
  };
}

void WriteFile(const std::string& strPath, const CZBBuffer& b) {
  // An output stream creates no folders, and the tests plant their files before the module has run
  // for the first time.
  fs::create_directories(fs::path(strPath).parent_path());
  std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.GetData()), b.GetLength());
}

// An events file image of that version word with records of these (id, parent, name).
void WriteEventsFile(const std::string& strPath, uint32_t nVersion,
                     const std::vector<std::tuple<uint32_t, int32_t, std::string>>& events) {
  CZBBuffer b;
  // The count comes right after the version word and has to match the number of records that
  // follow.
  b.WriteUInt(nVersion).WriteUInt(static_cast<uint32_t>(events.size()));
  for (const auto& [nId, nParent, strName] : events) {
    // Written field by field rather than through CBaseEvent, so that ids can take the form they
    // have in a file (1, not 0x80000001) and the version word can be an older one. A parent of -1
    // becomes 0xFFFFFFFF.
    b.WriteUInt(nId).WriteUInt(0).WriteByte(0).WriteUInt(0).WriteUInt(static_cast<uint32_t>(nParent));
    b.WriteString(strName).WriteString("").WriteString("").WriteUInt(0).WriteUInt(0).WriteUInt(0).WriteUInt(0);
  }
  WriteFile(strPath, b);
}

// Drives a Data Manager directly: a request goes in through Receive, which returns the reply or
// null, and messages to clients collect in m_sent. Destroying m_pModule and calling Start() again
// is a restart on the same folder, so a reference to the old module or its list must not be used
// after that.
class DMEventListTest : public CDirectModuleTest {
 protected:
  CDirectDataManager& Start() { return StartFor({kClientA, kClientB}); }
  CDMEventList& Events() { return *m_pModule->GetEventList(); }
  std::string Data(const std::string& strName) const { return m_folder.DataFolder() + "Data/" + strName; }
  // Adds an event through 49 and returns its id (0 when refused).
  uint32_t Add(const std::string& strName, int32_t nParent = -1, uint8_t nFlags = 0, int32_t nTrack = 0) {
    // Id 0 leaves the choice of the id to the module; the first word of the reply is the id it
    // gave.
    auto pReply = m_pModule->Receive(kClientA, MSG_EVENT_ADDED, Event(0, EventAfterId(strName, nParent, nFlags, nTrack)));
    return pReply ? Words(Bytes(*pReply)).front() : 0;
  }
  // Sends the whole record, not a single field: an argument left out goes back to its default, so
  // a caller repeats the name and the parent it wants to keep. Null means the request was refused.
  std::unique_ptr<CMessage> Modify(uint32_t nId, const std::string& strName, int32_t nParent = -1, uint8_t nFlags = 0,
                                   int32_t nTrack = 0) {
    return m_pModule->Receive(kClientA, MSG_EVENT_MODIFIED, Event(nId, EventAfterId(strName, nParent, nFlags, nTrack)));
  }
  // The ids of the 50s the module sent to client B, in order.
  std::vector<uint32_t> ModifiedSentToB() const {
    std::vector<uint32_t> ids;
    for (const SSeen& s : m_pModule->m_sent)
      if (s.nId == MSG_EVENT_MODIFIED && s.to == kClientB) ids.push_back(Words(s.payload).front());
    return ids;
  }

};

TEST_F(DMEventListTest, AFreshStartHoldsTheDatabaseAndTheFirstEventGetsTheNextId) {
  Start();
  // Nothing was added yet, so the one entry is the database that the list makes for itself.
  ASSERT_EQ(Events().GetCount(), 1);
  EXPECT_EQ(Events().FindEvent(kDatabase)->GetName(), "Competitor and Category Database");
  EXPECT_EQ(Add("Spring Cup"), 0x80000001u);
  // The reply to the requester, a copy to the other client.
  size_t nCopies = 0;
  for (const SSeen& s : m_pModule->m_sent) nCopies += s.nId == MSG_EVENT_ADDED && s.to == kClientB;
  EXPECT_EQ(nCopies, 1u);
}

TEST_F(DMEventListTest, TheActiveFlagMovesAndTheOldHolderIsAnnouncedFirst) {
  Start();
  const uint32_t nFirst = Add("First", -1, CDMEvent::kFlagActive);
  const uint32_t nSecond = Add("Second");
  // Drops what the two additions sent and logged, so that the checks below see the modification
  // alone.
  m_pModule->m_sent.clear();
  m_pModule->m_logs.clear();
  ASSERT_NE(Modify(nSecond, "Second", -1, CDMEvent::kFlagActive), nullptr);
  EXPECT_FALSE(Events().FindEvent(nFirst)->IsActive());
  EXPECT_TRUE(Events().FindEvent(nSecond)->IsActive());
  // The first event loses the flag before the second one gets it, so a client that applies the
  // messages in order has no moment with two active events.
  EXPECT_EQ(ModifiedSentToB(), (std::vector<uint32_t>{nFirst, nSecond}));
  EXPECT_EQ(m_pModule->CountLog("eventactive"), 1u);
}

TEST_F(DMEventListTest, ADeletedEventTakesItsSubEventsWithIt) {
  Start();
  const uint32_t nTop = Add("Top");
  const uint32_t nChild = Add("Child", static_cast<int32_t>(nTop));
  const uint32_t nGrandChild = Add("Grandchild", static_cast<int32_t>(nChild));
  const uint32_t nOther = Add("Other");
  m_pModule->m_sent.clear();
  ASSERT_NE(Modify(nTop, "Top", -1, CDMEvent::kFlagDeleted), nullptr);
  // Deleted events stay in the list with their flag set until a restart, so FindEvent still
  // returns them here.
  for (uint32_t nId : {nTop, nChild, nGrandChild}) EXPECT_TRUE(Events().FindEvent(nId)->IsDeleted()) << nId;
  EXPECT_FALSE(Events().FindEvent(nOther)->IsDeleted());
  // Each descendant announced, then the request's own reply and copy.
  EXPECT_EQ(ModifiedSentToB(), (std::vector<uint32_t>{nChild, nGrandChild, nTop}));
  // One log line covers the whole cascade, although three events were flagged.
  EXPECT_EQ(m_pModule->CountLog("eventdelete"), 1u);
  EXPECT_FALSE(Events().IsEventAlive(nGrandChild));
  EXPECT_TRUE(Events().IsEventAlive(nOther));
}

TEST_F(DMEventListTest, ADeletedTrackDeletesItsEventsAndTheirSubEvents) {
  Start();
  const uint32_t nOnTrack = Add("On the track", -1, 0, 0);
  // On track 5, so only its parent link can get it deleted along with track 0. The third event is
  // on track 5 without such a parent and has to survive.
  const uint32_t nChild = Add("Child elsewhere", static_cast<int32_t>(nOnTrack), 0, 5);
  const uint32_t nElsewhere = Add("Elsewhere", -1, 0, 5);
  CBaseTrack deleted;
  deleted.SetName("Gone");
  deleted.SetFlags(CDMTrackList::kFlagDeleted);
  CZBBuffer form;
  deleted.Serialize(form, false);
  const std::vector<uint8_t> rest(form.GetData() + 4, form.GetData() + form.GetLength());
  // Id 0 names an existing track here, unlike in a request that adds something, where 0 asks for a
  // new id.
  ASSERT_NE(m_pModule->Receive(kClientA, MSG_TRACK_MODIFIED, Event(0, rest)), nullptr);
  EXPECT_TRUE(Events().FindEvent(nOnTrack)->IsDeleted());
  EXPECT_TRUE(Events().FindEvent(nChild)->IsDeleted());
  EXPECT_FALSE(Events().FindEvent(nElsewhere)->IsDeleted());
  // The deletion reached "Events.data" with the track's request: a restart has them gone.
  m_pModule.reset();
  Start();
  // The reloaded list leaves deleted events out altogether; they don't come back with the flag
  // set.
  EXPECT_EQ(Events().FindEvent(nOnTrack), nullptr);
  EXPECT_EQ(Events().FindEvent(nChild), nullptr);
  EXPECT_NE(Events().FindEvent(nElsewhere), nullptr);
}

TEST_F(DMEventListTest, AParentThatWouldMakeALoopIsRefusedWhole) {
  Start();
  const uint32_t nTop = Add("Top");
  const uint32_t nChild = Add("Child", static_cast<int32_t>(nTop));
  m_pModule->m_sent.clear();
  // The top event would hang below its own child: top, child, top again. The new name in the same
  // request must not be applied either.
  EXPECT_EQ(Modify(nTop, "Renamed", static_cast<int32_t>(nChild)), nullptr);
  EXPECT_EQ(Events().FindEvent(nTop)->GetName(), "Top");
  EXPECT_EQ(Events().FindEvent(nTop)->GetParentId(), -1);
  EXPECT_EQ(Modify(nTop, "Self", static_cast<int32_t>(nTop)), nullptr);
  // The id about to be given out is used as the parent, so the new event would be its own parent
  // as soon as it existed.
  EXPECT_EQ(Add("Own parent", static_cast<int32_t>(Events().GetNextId())), 0u);
  EXPECT_TRUE(m_pModule->m_sent.empty());
  // One line for each of the three refusals: the child as parent, the event itself, and the id not
  // yet given out.
  EXPECT_EQ(m_pModule->CountLog("datarequest"), 3u);
}

TEST_F(DMEventListTest, AStoredLoopEndsAndIsNotAlive) {
  // Events 1 and 2 are each other's parent; 3 hangs below them; 4 has parent 5 (read as 0x80000005).
  WriteEventsFile(Data("Events.data"), 0x04030000,
                  {{1, 2, "A"}, {2, 1, "B"}, {3, 1, "C"}, {4, 5, "D"}, {5, -1, "E"}, {0, -1, "Old database"}});
  Start();
  EXPECT_EQ(Events().FindEvent(0x80000004)->GetParentId(), static_cast<int32_t>(0x80000005));
  EXPECT_EQ(Events().FindEvent(0x80000005)->GetParentId(), -1);
  EXPECT_EQ(Events().FindEvent(kDatabase)->GetName(), "Competitor and Category Database");
  // Going up from event 1 leads to 2 and back to 1 without reaching an event of parent -1, so it
  // doesn't count as alive. From 4 the way is 5, then -1, and it does.
  EXPECT_FALSE(Events().IsEventAlive(0x80000001));
  EXPECT_TRUE(Events().IsEventAlive(0x80000004));
  // The orphan check flagged the loop and what hangs below it.
  for (uint32_t nId : {0x80000001u, 0x80000002u, 0x80000003u}) EXPECT_TRUE(Events().FindEvent(nId)->IsDeleted()) << nId;
  m_pModule->m_sent.clear();
  // Starts inside the loop, where 2 and 3 are children of 1 and 1 is a child of 2. The walk has to
  // end with one message for each event, even though the loading flagged all three already.
  Events().DeleteEvent(0x80000001, true);
  EXPECT_EQ(ModifiedSentToB(), (std::vector<uint32_t>{0x80000001, 0x80000002, 0x80000003}));
}

TEST_F(DMEventListTest, EventsOutliveARestartAndOlderFilesGoOnlyOnceSaved) {
  // Both files hold an event with id 1. The name found after the start tells which one was used:
  // the older file is converted in preference to "Events.data".
  WriteEventsFile(Data("EventSetup.dat"), 0x03020000, {{1, -1, "Converted"}});
  WriteEventsFile(Data("Events.data"), 0x04030000, {{1, -1, "Current"}});
  CZBBuffer competitors;
  competitors.WriteUInt(0x04030000);
  // The same fields as a record in WriteEventsFile, but with no count before them. Id 0 is the
  // database and 0xFFFFFFFF is parent -1.
  competitors.WriteUInt(0).WriteUInt(0).WriteByte(0).WriteUInt(0).WriteUInt(0xFFFFFFFF);
  competitors.WriteString("Riders").WriteString("").WriteString("").WriteUInt(0).WriteUInt(0).WriteUInt(0).WriteUInt(0);
  WriteFile(Data("CompetitorSetup.dat"), competitors);
  {
    CDirectDataManager& dm = Start();
    EXPECT_EQ(Events().FindEvent(0x80000001)->GetName(), "Converted");
    EXPECT_EQ(Events().FindEvent(kDatabase)->GetName(), "Riders");
    EXPECT_EQ(dm.CountLog("competitorsconvert"), 1u);
    // Nothing is removed before the new file holds the data.
    EXPECT_TRUE(fs::exists(Data("EventSetup.dat")));
    EXPECT_TRUE(fs::exists(Data("CompetitorSetup.dat")));
    // The tick writes the converted events to "Events.data" and only then removes the two older
    // files.
    dm.OnTimer();
    EXPECT_FALSE(fs::exists(Data("EventSetup.dat")));
    EXPECT_FALSE(fs::exists(Data("CompetitorSetup.dat")));
    // Ends the module while the block still holds dm, which refers to it and must not be used past
    // this line.
    m_pModule.reset();
  }
  // The database's own record is written but never read: the list makes the database itself.
  Start();
  EXPECT_EQ(Events().FindEvent(0x80000001)->GetName(), "Converted");
  EXPECT_EQ(Events().FindEvent(kDatabase)->GetName(), "Competitor and Category Database");
}

TEST_F(DMEventListTest, AFailedConversionLosesNoEventsFile) {
  CZBBuffer cut;
  // The header promises three records, but the data ends after the id of the first.
  cut.WriteUInt(0x03020000).WriteUInt(3).WriteUInt(1);
  WriteFile(Data("EventSetup.dat"), cut);
  WriteEventsFile(Data("Events.data"), 0x04030000, {{1, -1, "Current"}});
  CDirectDataManager& dm = Start();
  EXPECT_EQ(Events().FindEvent(0x80000001)->GetName(), "Current");
  // The database and "Current": the record that was cut short left no event behind.
  EXPECT_EQ(Events().GetCount(), 2);
  EXPECT_TRUE(fs::exists(Data("Events.data")));
  // Saving after the failed conversion must write the events that were read from "Events.data",
  // which the restart then proves.
  dm.OnTimer();
  m_pModule.reset();
  Start();
  EXPECT_EQ(Events().FindEvent(0x80000001)->GetName(), "Current");
}

TEST_F(DMEventListTest, FollowedContainersAreStoredAfterTheLastRelease) {
  CDirectDataManager& dm = Start();
  const uint32_t nEvent = Add("Cup");
  for (const CModuleAddress& client : {kClientA, kClientB}) {
    auto pReply = dm.Receive(client, MSG_EVENT_SUBSCRIBE, [=](CMessage& m) { m.WriteUInt(nEvent); });
    ASSERT_NE(pReply, nullptr);
    // The event id and two zero words, since the new event has no categories or competitors yet.
    EXPECT_EQ(Words(Bytes(*pReply)), (std::vector<uint32_t>{nEvent, 0, 0}));
  }
  dm.Receive(kClientA, MSG_COMPETITOR_ADDED, [=](CMessage& m) {
    // The event id, the number of competitors, and then the first one's id. That id of 0 replaces
    // the one skipped at the front of the serialized form.
    m.WriteInt(static_cast<int32_t>(nEvent)).WriteUInt(1).WriteInt(0);
    CBaseCompetitor c;
    c.SetLastName("Moreau");
    CZBBuffer form;
    c.Serialize(form, false);
    m.WriteBytes(form.GetData() + 4, form.GetLength() - 4);
  });
  EXPECT_EQ(Events().FindEvent(nEvent)->GetCompetitors()->GetCount(), 1);
  // The change is stored as it is made, while both still follow.
  CZBBuffer stored;
  // The name in the store is "event" followed by the id in hexadecimal, here 0x80000001.
  EXPECT_EQ(dm.LoadBlob("event80000001", stored), EBlobRead::kFound);
  dm.Receive(kClientA, MSG_EVENT_RELEASE, [=](CMessage& m) { m.WriteUInt(nEvent); });
  // Client B still follows the event, so the release by A must leave the containers in memory.
  EXPECT_TRUE(Events().FindEvent(nEvent)->HasContainers());
  dm.Receive(kClientB, MSG_EVENT_RELEASE, [=](CMessage& m) { m.WriteUInt(nEvent); });
  EXPECT_FALSE(Events().FindEvent(nEvent)->HasContainers());
  EXPECT_EQ(dm.LoadBlob("event80000001", stored), EBlobRead::kFound);
  // Followed again, the competitor is back.
  auto pReply = dm.Receive(kClientA, MSG_EVENT_SUBSCRIBE, [=](CMessage& m) { m.WriteUInt(nEvent); });
  ASSERT_NE(pReply, nullptr);
  EXPECT_EQ(Events().FindEvent(nEvent)->GetCompetitors()->GetCount(), 1);
}

TEST_F(DMEventListTest, AReleaseWhoseSaveFailsKeepsTheContainersUntilASaveSucceeds) {
  CDirectDataManager& dm = Start();
  const uint32_t nEvent = Add("Cup");
  dm.Receive(kClientA, MSG_EVENT_SUBSCRIBE, [=](CMessage& m) { m.WriteUInt(nEvent); });
  // A folder in the store's place: no save can open it.
  dm.CloseStore();
  fs::rename(Data("Objects.data"), Data("Objects.kept"));
  fs::create_directories(Data("Objects.data"));
  dm.Receive(kClientA, MSG_CATEGORY_ADDED, [=](CMessage& m) {
    m.WriteInt(static_cast<int32_t>(nEvent));
    CBaseCategory c;
    c.SetName("Elite");
    c.Serialize(m, false);
  });
  dm.Receive(kClientA, MSG_EVENT_RELEASE, [=](CMessage& m) { m.WriteUInt(nEvent); });
  // Nobody follows the event any more, but the category exists only in memory, so letting the
  // containers go would lose it.
  ASSERT_TRUE(Events().FindEvent(nEvent)->HasContainers());
  EXPECT_TRUE(Events().FindEvent(nEvent)->IsContainersChanged());
  // The next tick opens the store again and saves; the one after lets the containers go.
  fs::remove(Data("Objects.data"));
  fs::rename(Data("Objects.kept"), Data("Objects.data"));
  dm.OnTimer();
  EXPECT_FALSE(Events().FindEvent(nEvent)->IsContainersChanged());
  dm.OnTimer();
  EXPECT_FALSE(Events().FindEvent(nEvent)->HasContainers());
  auto pReply = dm.Receive(kClientA, MSG_EVENT_SUBSCRIBE, [=](CMessage& m) { m.WriteUInt(nEvent); });
  ASSERT_NE(pReply, nullptr);
  EXPECT_EQ(Events().FindEvent(nEvent)->GetCategories()->GetCategories().GetCount(), 1);
}

TEST_F(DMEventListTest, TheDatabaseHoldsItsDefaultCategoryWhileFollowed) {
  CDirectDataManager& dm = Start();
  auto pReply = dm.Receive(kClientA, MSG_EVENT_SUBSCRIBE, [](CMessage& m) { m.WriteUInt(kDatabase); });
  ASSERT_NE(pReply, nullptr);
  // This id lies just below the ids given to added categories. The category is its own parent, so
  // a walk up the parents must allow for that.
  const CDMCategory* pDefault = Events().FindEvent(kDatabase)->GetCategories()->Find(0x10000000);
  ASSERT_NE(pDefault, nullptr);
  EXPECT_EQ(pDefault->GetParentId(), 0x10000000);
  EXPECT_EQ(pDefault->GetImage(), 1);
  // Not a change: nothing is stored at the release.
  dm.Receive(kClientA, MSG_EVENT_RELEASE, [](CMessage& m) { m.WriteUInt(kDatabase); });
  CZBBuffer stored;
  EXPECT_EQ(dm.LoadBlob("event80000000", stored), EBlobRead::kMissing);
}

TEST_F(DMEventListTest, ASharedFieldRemovedReachesLoadedAndStoredCompetitors) {
  CDirectDataManager& dm = Start();
  const uint32_t nStored = Add("Stored");
  const uint32_t nLoaded = Add("Loaded");
  // Adds the competitor straight to the event instead of by request, with eight additional texts
  // "v0" to "v7", so that a removed one is easy to spot. The client has to follow the event first,
  // as the containers are only there then.
  auto addRider = [&](uint32_t nEvent) {
    dm.Receive(kClientA, MSG_EVENT_SUBSCRIBE, [=](CMessage& m) { m.WriteUInt(nEvent); });
    auto p = std::make_unique<CDMCompetitor>(0);
    for (int i = 0; i < 8; ++i) p->AddAdditional("v" + std::to_string(i));
    Events().FindEvent(nEvent)->AddCompetitor(std::move(p));
  };
  addRider(nStored);
  addRider(nLoaded);
  dm.Receive(kClientA, MSG_EVENT_RELEASE, [=](CMessage& m) { m.WriteUInt(nStored); });
  ASSERT_FALSE(Events().FindEvent(nStored)->HasContainers());
  // The second word is the index of the removed text: "v2" goes and the later ones move down by
  // one.
  dm.Receive(kClientA, MSG_FIELD_REMOVED, [](CMessage& m) { m.WriteUInt(3).WriteUInt(2); });
  const std::vector<std::string> expected{"v0", "v1", "v3", "v4", "v5", "v6", "v7"};
  EXPECT_EQ(Events().FindEvent(nLoaded)->GetCompetitors()->Find(0)->GetAdditionalTexts(), expected);
  dm.Receive(kClientA, MSG_EVENT_SUBSCRIBE, [=](CMessage& m) { m.WriteUInt(nStored); });
  // This event was out of memory when the field was removed, so its stored competitors have to be
  // brought in line by the time they are followed again.
  EXPECT_EQ(Events().FindEvent(nStored)->GetCompetitors()->Find(0)->GetAdditionalTexts(), expected);
}

// --- through a real start -------------------------------------------------------------------------

class DMEventTreeKernelTest : public DataManagerKernelTest {
 protected:
  void StartOneClient() {
    SSetup setup;
    setup.clients = {SClientOptions()};
    // A failed ASSERT only leaves the function it stands in. The wrapper stops this function as
    // well, and the tests wrap their call to it for the same reason.
    ASSERT_NO_FATAL_FAILURE(StartKernel(setup));
    ASSERT_TRUE(Client(0).WaitSubscribed());
  }
  // The answer to the request for all data, as raw bytes. Comparing two of these compares
  // everything the module reports without naming a field.
  std::vector<uint8_t> Snapshot() {
    Client(0).Ask(MSG_ALL_DATA, nullptr, ++m_nAsk);
    SSeen answer;
    // EXPECT, because ASSERT can't be used in a function that returns a value. After a timeout the
    // payload is empty.
    EXPECT_TRUE(Client(0).WaitAnswer(m_nAsk, answer));
    return answer.payload;
  }
  SSeen Ask(uint16_t nId, std::function<void(CMessage&)> write) {
    Client(0).Ask(nId, std::move(write), ++m_nAsk);
    SSeen answer;
    EXPECT_TRUE(Client(0).WaitAnswer(m_nAsk, answer));
    return answer;
  }
  // Raised before each question, so the first is 501, and not reset by a restart: a late answer
  // can't be taken for that of a newer question.
  int64_t m_nAsk = 500;
};

TEST_F(DMEventTreeKernelTest, AClientBuildsATrackAndAnEventTreeThatARestartKeeps) {
  ASSERT_NO_FATAL_FAILURE(StartOneClient());
  CBaseTrack track;
  track.SetName("Velodrome");
  CZBBuffer trackForm;
  track.Serialize(trackForm, false);
  const std::vector<uint8_t> trackRest(trackForm.GetData() + 4, trackForm.GetData() + trackForm.GetLength());
  Client(0).Send(MSG_TRACK_ADDED, Event(0, trackRest));
  // The timeline names its track by id, so the track has to exist before the timeline is sent.
  ASSERT_TRUE(Client(0).WaitReceived(MSG_TRACK_ADDED));
  Client(0).Send(MSG_TIMELINE_ADDED, [](CMessage& m) {
    // Track 1, which both events below name as theirs.
    m.WriteUInt(1);
    CBaseTimeline t;
    t.SetId(257);
    t.SetName("S/F");
    t.SetFlags(0x02);
    t.Serialize(m, false);
  });
  ASSERT_TRUE(Client(0).WaitReceived(MSG_TIMELINE_ADDED));
  const SSeen top = Ask(MSG_EVENT_ADDED, Event(0, EventAfterId("Season", -1, 0, 1)));
  ASSERT_EQ(top.nId, MSG_EVENT_ADDED);
  const uint32_t nTop = Words(top.payload).front();
  const SSeen child = Ask(MSG_EVENT_ADDED, Event(0, EventAfterId("Round 1", static_cast<int32_t>(nTop), 0, 1)));
  ASSERT_EQ(Words(child.payload).front(), nTop + 1);
  const std::vector<uint8_t> before = Snapshot();

  // Kernel and clients both go, so the snapshot after the second start can only come from what was
  // written to the data folder.
  m_pKernel.reset();
  m_clients.clear();
  ASSERT_NO_FATAL_FAILURE(StartOneClient());
  EXPECT_EQ(Snapshot(), before);
}

}  // namespace
