// The module's operations for code inside it, which no request reaches: the cursors over the
// tracks, events and runs, the module's own deletion and restoring of events, runs and merges,
// the lookup of a shared setting and the version word; on the test's thread and, for what the
// clients see, through a real kernel.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DataManagerTestSupport.h"
#include "datamanager/DMEventList.h"
#include "datamanager/DMMergeList.h"
#include "datamanager/DMRunList.h"
#include "datamanager/DMTrackList.h"
#include "model/BaseEvent.h"
#include "model/BaseMerge.h"
#include "model/BaseRun.h"

namespace {

using namespace datatest;

const CModuleAddress kClientA = ClientAddress(0x21);
const CModuleAddress kClientB = ClientAddress(0x22);
constexpr uint32_t kDatabase = 0x80000000;

class DataManagerLookupsTest : public CDirectModuleTest {
 protected:
  CDirectDataManager& Start() { return StartFor({kClientA, kClientB}); }
  // Adds the object through its add request (49, 65, 81); the id of the reply, 0 when refused.
  template <class T>
  uint32_t Add(uint16_t nRequest, T& object) {
    auto pReply = m_pModule->Receive(kClientA, nRequest, [&](CMessage& m) {
      m.WriteUInt(0);
      WriteForm(m, object);
    });
    return pReply ? Words(Bytes(*pReply)).front() : 0;
  }
  uint32_t AddEvent(const std::string& strName, int32_t nParent = -1) {
    CBaseEvent event;
    event.SetName(strName);
    event.SetParentId(nParent);
    return Add(MSG_EVENT_ADDED, event);
  }
  uint32_t AddRun(const std::string& strName, uint32_t nEvent, uint16_t nFlags = 0) {
    CBaseRun run;
    run.SetName(strName);
    run.SetEventId(static_cast<int32_t>(nEvent));
    run.SetFlags(nFlags);
    return Add(MSG_RUN_ADDED, run);
  }
  uint32_t AddMerge(const std::string& strName, uint32_t nEvent) {
    CBaseMerge merge;
    merge.SetName(strName);
    merge.SetEventId(static_cast<int32_t>(nEvent));
    return Add(MSG_MERGE_ADDED, merge);
  }
  // The ids (first word) of the messages of that id sent to client B, in order.
  std::vector<uint32_t> SentToB(uint16_t nId) const {
    std::vector<uint32_t> ids;
    for (const SSeen& s : m_pModule->m_sent)
      if (s.nId == nId && s.to == kClientB) ids.push_back(Words(s.payload).front());
    return ids;
  }
  bool EveryAnnouncementUntagged() const {
    for (const SSeen& s : m_pModule->m_sent)
      if (s.nInnerId != 0) return false;
    return true;
  }
};

template <class T, class First, class Next>
std::vector<uint32_t> Walk(First first, Next next) {
  std::vector<uint32_t> ids;
  for (T* p = first(); p; p = next()) ids.push_back(static_cast<uint32_t>(p->GetId()));
  return ids;
}

TEST_F(DataManagerLookupsTest, CursorsWalkEveryObjectInIdOrderAndTakeWhatIsAddedBehindThem) {
  CDirectDataManager& dm = Start();
  const uint32_t nCup = AddEvent("Cup");
  const uint32_t nGone = AddEvent("Gone");
  const uint32_t nRun = AddRun("Race", nCup);
  ASSERT_TRUE(dm.SetEventDeleted(nGone, true));

  // Deleted objects are walked too; a run list holds its default run first.
  EXPECT_EQ(Walk<CDMEvent>([&] { return dm.GetFirstEvent(); }, [&] { return dm.GetNextEvent(); }),
            (std::vector<uint32_t>{kDatabase, nCup, nGone}));
  const std::vector<uint32_t> runs = Walk<CDMRun>([&] { return dm.GetFirstRun(); }, [&] { return dm.GetNextRun(); });
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs.back(), nRun);

  // A track added while the cursor stands on the first is the next step; the end stays the end.
  ASSERT_NE(dm.GetFirstTrack(), nullptr);
  EXPECT_EQ(dm.GetFirstTrack()->GetId(), 0);
  const CDMTrack* pNew = dm.GetTrackList()->CreateTrack();
  EXPECT_EQ(dm.GetNextTrack(), pNew);
  EXPECT_EQ(dm.GetNextTrack(), nullptr);
  EXPECT_EQ(dm.GetNextTrack(), nullptr);
}

TEST_F(DataManagerLookupsTest, WithoutTheirListsTheWalksAndLookupsFindNothing) {
  m_pModule = StartDirectDataManager(m_folder.DataFolder(),
                                     [](EDMList, CDataManager&) -> std::unique_ptr<CDMList> { return nullptr; });
  CDirectDataManager& dm = *m_pModule;
  EXPECT_EQ(dm.GetFirstTrack(), nullptr);
  EXPECT_EQ(dm.GetNextTrack(), nullptr);
  EXPECT_EQ(dm.GetFirstEvent(), nullptr);
  EXPECT_EQ(dm.GetFirstRun(), nullptr);
  EXPECT_FALSE(dm.SetEventDeleted(kDatabase + 1, true));
  EXPECT_FALSE(dm.SetRunDeleted(CDMRunList::kFirstId, true));
  EXPECT_FALSE(dm.SetMergeDeleted(0x20000000, true));
  std::string strValue = "kept";
  EXPECT_FALSE(dm.FindSetting("Language", strValue));
  EXPECT_EQ(strValue, "kept");
  EXPECT_EQ(dm.GetVersion(), 0x04030000u);
}

TEST_F(DataManagerLookupsTest, ASharedSettingIsFoundByItsKey) {
  CDirectDataManager& dm = Start();
  auto set = [&](uint16_t nId, const std::string& strKey, const std::string& strValue) {
    dm.Receive(kClientA, nId, [=](CMessage& m) { m.WriteString(strKey).WriteString(strValue); });
  };
  set(MSG_OPTION_ADDED, "Language", "7");
  set(MSG_OPTION_ADDED, "Empty", CParameters::kNull);
  std::string strValue;
  EXPECT_TRUE(dm.FindSetting("Language", strValue));
  EXPECT_EQ(strValue, "7");
  set(MSG_OPTION_MODIFIED, "Language", "12");
  EXPECT_TRUE(dm.FindSetting("Language", strValue));
  EXPECT_EQ(strValue, "12");
  // Absent, without a value, removed: not found, the text untouched.
  for (const char* pszKey : {"Missing", "Empty"}) {
    strValue = "kept";
    EXPECT_FALSE(dm.FindSetting(pszKey, strValue)) << pszKey;
    EXPECT_EQ(strValue, "kept");
  }
  dm.Receive(kClientA, MSG_OPTION_REMOVED, [](CMessage& m) { m.WriteString("Language"); });
  EXPECT_FALSE(dm.FindSetting("Language", strValue));
}

TEST_F(DataManagerLookupsTest, DeletingAnEventTakesItsTreeWithItAndEveryClientHearsIt) {
  CDirectDataManager& dm = Start();
  const uint32_t nCup = AddEvent("Cup");
  const uint32_t nStage = AddEvent("Stage", static_cast<int32_t>(nCup));
  const uint32_t nOther = AddEvent("Other");
  const uint32_t nRun = AddRun("Race", nStage, CDMRunList::kFlagRunning);
  const uint32_t nMerge = AddMerge("Overall", nCup);
  dm.m_sent.clear();

  ASSERT_TRUE(dm.SetEventDeleted(nCup, true));
  CDMEventList& events = *dm.GetEventList();
  EXPECT_TRUE(events.FindEvent(nCup)->IsDeleted());
  EXPECT_TRUE(events.FindEvent(nStage)->IsDeleted());
  EXPECT_FALSE(events.FindEvent(nOther)->IsDeleted());
  // The running run of the stage stopped with it: no run is current any more.
  EXPECT_TRUE(dm.GetRunList()->FindRun(nRun)->GetFlags() & CBaseRun::kFlagDeleted);
  EXPECT_EQ(dm.GetCurrentRun(), nullptr);
  EXPECT_TRUE(dm.GetMergeList()->FindMerge(nMerge)->IsDeleted());
  EXPECT_EQ(SentToB(MSG_EVENT_MODIFIED), (std::vector<uint32_t>{nCup, nStage}));
  EXPECT_EQ(SentToB(MSG_RUN_MODIFIED), std::vector<uint32_t>{nRun});
  EXPECT_EQ(SentToB(MSG_MERGE_MODIFIED), std::vector<uint32_t>{nMerge});
  EXPECT_TRUE(EveryAnnouncementUntagged());
  EXPECT_EQ(dm.CountLog("eventdelete"), 1u);

  // Restoring brings back the event alone, announced; the database and unknown ids refuse.
  dm.m_sent.clear();
  ASSERT_TRUE(dm.SetEventDeleted(nCup, false));
  EXPECT_FALSE(events.FindEvent(nCup)->IsDeleted());
  EXPECT_TRUE(events.FindEvent(nStage)->IsDeleted());
  EXPECT_EQ(SentToB(MSG_EVENT_MODIFIED), std::vector<uint32_t>{nCup});
  EXPECT_FALSE(dm.SetEventDeleted(kDatabase, true));
  EXPECT_FALSE(events.FindEvent(kDatabase)->IsDeleted());
  EXPECT_FALSE(dm.SetEventDeleted(0x80000077, true));

  // The files follow: after a restart the cup is back, the stage and its objects gone.
  dm.OnTimer();
  m_pModule.reset();
  CDirectDataManager& again = Start();
  EXPECT_NE(again.GetEventList()->FindEvent(nCup), nullptr);
  EXPECT_EQ(again.GetEventList()->FindEvent(nStage), nullptr);
  EXPECT_EQ(again.GetRunList()->FindRun(nRun), nullptr);
  EXPECT_EQ(again.GetMergeList()->FindMerge(nMerge), nullptr);
}

TEST_F(DataManagerLookupsTest, DeletingARunningRunStopsItAndARestoredRunComesBack) {
  CDirectDataManager& dm = Start();
  const uint32_t nCup = AddEvent("Cup");
  const uint32_t nRun = AddRun("Race", nCup, CDMRunList::kFlagRunning);
  ASSERT_EQ(dm.GetCurrentRun(), dm.GetRunList()->FindRun(nRun));
  dm.m_sent.clear();

  ASSERT_TRUE(dm.SetRunDeleted(nRun, true));
  const CDMRun* pRun = dm.GetRunList()->FindRun(nRun);
  EXPECT_TRUE(pRun->GetFlags() & CBaseRun::kFlagDeleted);
  EXPECT_FALSE(pRun->GetFlags() & CDMRunList::kFlagRunning);
  EXPECT_EQ(dm.GetCurrentRun(), nullptr);
  EXPECT_EQ(SentToB(MSG_RUN_MODIFIED), std::vector<uint32_t>{nRun});
  EXPECT_EQ(dm.CountLog("rundelete"), 1u);
  EXPECT_EQ(dm.CountLog("currentrundelete"), 1u);
  // The decoder module hears that no run is current (24 with 1).
  size_t nNotices = 0;
  for (const SSeen& s : dm.m_sent)
    if (s.nId == MSG_DEC_RUN_FLAG) nNotices += Words(s.payload) == std::vector<uint32_t>{1};
  EXPECT_EQ(nNotices, 1u);

  // Deleting it again changes and sends nothing; the default run and unknown runs refuse.
  dm.m_sent.clear();
  EXPECT_TRUE(dm.SetRunDeleted(nRun, true));
  EXPECT_TRUE(dm.m_sent.empty());
  EXPECT_FALSE(dm.SetRunDeleted(static_cast<uint32_t>(dm.GetRunList()->GetDefaultRun()->GetId()), true));
  EXPECT_FALSE(dm.GetRunList()->GetDefaultRun()->GetFlags() & CBaseRun::kFlagDeleted);
  EXPECT_FALSE(dm.SetRunDeleted(CDMRunList::kFirstId + 0x77, true));

  // Deleted, the run is not in "Runs.data"; one deleted and restored again is.
  const uint32_t nSecond = AddRun("Second", nCup);
  dm.m_sent.clear();
  ASSERT_TRUE(dm.SetRunDeleted(nSecond, true));
  ASSERT_TRUE(dm.SetRunDeleted(nSecond, false));
  EXPECT_EQ(SentToB(MSG_RUN_MODIFIED), (std::vector<uint32_t>{nSecond, nSecond}));
  dm.OnTimer();
  m_pModule.reset();
  CDirectDataManager& again = Start();
  EXPECT_EQ(again.GetRunList()->FindRun(nRun), nullptr);
  EXPECT_NE(again.GetRunList()->FindRun(nSecond), nullptr);
}

TEST_F(DataManagerLookupsTest, DeletingAndRestoringAMergeIsAnnouncedAndSaved) {
  CDirectDataManager& dm = Start();
  const uint32_t nCup = AddEvent("Cup");
  const uint32_t nMerge = AddMerge("Overall", nCup);
  dm.m_sent.clear();
  ASSERT_TRUE(dm.SetMergeDeleted(nMerge, true));
  EXPECT_TRUE(dm.GetMergeList()->FindMerge(nMerge)->IsDeleted());
  EXPECT_EQ(dm.CountLog("mergedelete"), 1u);
  ASSERT_TRUE(dm.SetMergeDeleted(nMerge, false));
  EXPECT_FALSE(dm.GetMergeList()->FindMerge(nMerge)->IsDeleted());
  EXPECT_EQ(SentToB(MSG_MERGE_MODIFIED), (std::vector<uint32_t>{nMerge, nMerge}));
  EXPECT_TRUE(EveryAnnouncementUntagged());
  EXPECT_FALSE(dm.SetMergeDeleted(0x20000077, true));

  ASSERT_TRUE(dm.SetMergeDeleted(nMerge, true));
  m_pModule.reset();
  EXPECT_EQ(Start().GetMergeList()->FindMerge(nMerge), nullptr);
}

// Through a real kernel: the module's own deletion of an event reaches a subscribed client as
// the event's 50 and its run's 66, and the next start no longer has them.
class CDeletingDataManager : public CDataManager {
 public:
  static constexpr uint16_t kDeleteEvent = 0x7E01;
  using CDataManager::CDataManager;
  std::unique_ptr<CMessage> HandleMessage(CMessage& message) override {
    if (message.m_nId != kDeleteEvent) return CDataManager::HandleMessage(message);
    SetEventDeleted(message.GetUInt(), true);
    SaveAll();
    return nullptr;
  }
};

class DataManagerLookupsKernelTest : public DataManagerKernelTest {
 protected:
  void Start() {
    SSetup setup;
    setup.clients = {SClientOptions{}};
    setup.makeDataManager = [](const SDataManagerSetup& dm) { return new CDeletingDataManager(dm); };
    StartKernel(setup);
    ASSERT_TRUE(Client(0).WaitSubscribed());
  }
  uint32_t AddAnswered(uint16_t nId, const std::function<void(CMessage&)>& write) {
    Client(0).Ask(nId, write, ++m_nAsk);
    SSeen answer;
    EXPECT_TRUE(Client(0).WaitAnswer(m_nAsk, answer));
    return answer.payload.size() >= 4 ? Words(answer.payload).front() : 0;
  }
  int64_t m_nAsk = 0;
};

TEST_F(DataManagerLookupsKernelTest, TheModulesOwnDeletionReachesTheClientsAndTheFiles) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const uint32_t nEvent = AddAnswered(MSG_EVENT_ADDED, [](CMessage& m) {
    CBaseEvent event;
    event.SetName("Cup");
    m.WriteUInt(0);
    WriteForm(m, event);
  });
  const uint32_t nRun = AddAnswered(MSG_RUN_ADDED, [nEvent](CMessage& m) {
    CBaseRun run;
    run.SetName("Race");
    run.SetEventId(static_cast<int32_t>(nEvent));
    m.WriteUInt(0);
    WriteForm(m, run);
  });
  ASSERT_NE(nRun, 0u);
  PostAs(ClientAddress(kCommander), CDeletingDataManager::kDeleteEvent, [nEvent](CMessage& m) { m.WriteUInt(nEvent); });
  ASSERT_TRUE(Client(0).WaitReceived(MSG_RUN_MODIFIED));
  ASSERT_TRUE(Client(0).WaitReceived(MSG_EVENT_MODIFIED));
  const std::vector<SSeen> events = Client(0).Received(MSG_EVENT_MODIFIED);
  ASSERT_EQ(events.size(), 1u);
  CZBBuffer form;
  form.WriteBytes(events[0].payload.data(), static_cast<uint32_t>(events[0].payload.size()));
  form.Rewind();
  CBaseEvent announced;
  EXPECT_EQ(form.GetUInt(), nEvent);
  announced.Serialize(form, true);
  EXPECT_TRUE(announced.GetFlags() & CDMEvent::kFlagDeleted);

  m_pKernel.reset();
  m_clients.clear();
  ASSERT_NO_FATAL_FAILURE(Start());
  Client(0).Ask(MSG_EVENT_MODIFIED, [nEvent](CMessage& m) {
    CBaseEvent event;
    m.WriteUInt(nEvent);
    WriteForm(m, event);
  }, ++m_nAsk);
  SSeen answer;
  ASSERT_TRUE(Client(0).WaitAnswer(m_nAsk, answer));
  // The event is not held after the restart: the change is not answered.
  EXPECT_EQ(answer.bNoAnswer, 1u);
}

}  // namespace
