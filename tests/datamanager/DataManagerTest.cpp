// The Data Manager driven on the test's thread with stand-in lists: the dispatch table and the
// routes by owner id, the client gate, the snapshot's parts, the load, save and destruction
// walks, dropping clients, and the folders it makes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "DataManagerTestSupport.h"
#include "foundation/DebugPrint.h"

namespace {

using namespace datatest;
namespace fs = std::filesystem;

// The senders the tests speak as. A and B say hello with the right protocol word, kRefused is
// first heard with another word, and kStranger never says hello, so the gate can be tried with
// both a listed but refused sender and an unlisted one.
const CModuleAddress kClientA = ClientAddress(0x21);
const CModuleAddress kClientB = ClientAddress(0x22);
const CModuleAddress kRefused = ClientAddress(0x23);
const CModuleAddress kStranger = ClientAddress(0x24);
const CModuleAddress kConsole(0x30, 77, 0x0000001122334455);

std::function<void(CMessage&)> Int(int32_t n) {
  return [n](CMessage& m) { m.WriteInt(n); };
}

class DataManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    // The module has no container: its own timer request would print a hook error.
    SetDebugOutputEnabled(false);
  }
  void TearDown() override {
    // The module goes while debug output is still off, so nothing its destruction prints as debug
    // output gets into the test run. The switch is global and has to be turned on again for the
    // tests that follow.
    m_pModule.reset();
    SetDebugOutputEnabled(true);
  }
  // The module on the temporary folder, started, with stand-ins in the given slots (all when
  // none are given), each answering with a marker reply of id 0x7777.
  CDirectDataManager& Start(std::vector<EDMList> slots = {}, std::map<EDMList, ListHandler> handlers = {}) {
    // Only slots the caller left out get the marker reply, so a test can pass its own handler for
    // one list and keep the default for the rest.
    for (int i = 0; i < kDMListCount; ++i)
      if (!handlers.count(static_cast<EDMList>(i))) handlers[static_cast<EDMList>(i)] = MarkerReply();
    SDataManagerSetup setup;
    setup.strDataFolder = m_folder.DataFolder();
    setup.strHostName = kHostName;
    setup.createList = StandInLists(m_pLog, slots, handlers);
    // The function is copied here, so a test that wants another file system answer must replace
    // m_isFat before it calls Start().
    setup.isFatFileSystem = m_isFat;
    m_pModule = std::make_unique<CDirectDataManager>(setup);
    m_pModule->OnStart();
    return *m_pModule;
  }
  static ListHandler MarkerReply() {
    // The reply is built from the request, so it can be told from the module's own answers by its
    // id alone.
    return [](CDataManager&, CMessage& request) { return std::make_unique<CMessage>(0x7777, request); };
  }
  // Messages the module sent with that id, to anyone.
  std::vector<SSeen> Sent(uint16_t nId) const {
    std::vector<SSeen> out;
    for (const SSeen& s : m_pModule->m_sent)
      if (s.nId == nId) out.push_back(s);
    return out;
  }
  // Module ids in sending order with repeats kept, so comparing against an exact list also catches
  // a client that is sent the same message twice.
  std::vector<uint16_t> Receivers(uint16_t nId) const {
    std::vector<uint16_t> out;
    for (const SSeen& s : Sent(nId)) out.push_back(s.to.nModuleId);
    return out;
  }

  CTempFolder m_folder;
  std::shared_ptr<CCallLog> m_pLog = std::make_shared<CCallLog>();
  std::function<bool(const std::string&)> m_isFat = [](const std::string&) { return false; };
  std::unique_ptr<CDirectDataManager> m_pModule;
};

// Sends one request per row and compares the line of the list that got it. The "@0" at the end of
// each line is the read position: the module has to look at the owner id to choose a list, yet
// must hand the payload over from its start.
TEST_F(DataManagerTest, DispatchTableGivesEachRequestToItsListFromTheStartOfItsPayload) {
  struct SCase {
    uint16_t nId;
    int32_t nHead;         // the payload's first i32
    const char* pszLine;   // the stand-in's line, or "" when no list gets it
    bool bReply;           // the list's reply is passed on
  };
  // The owner rows fix the order of the tests on the id. 0xC0000001 is negative and also has bit
  // 30 set, and goes to the events, so the sign counts before bit 30. 0x60000002 has bits 30 and
  // 29 set and goes to the runs, so bit 30 counts before bit 29. Owner 5 has none of these bits: a
  // competitor falls through to the merges, an announcement is dropped.
  const SCase cases[] = {
      {MSG_TRACK_ADDED, 0, "tracks:message:33@0", true},
      {MSG_SECTION_REMOVED, 0, "tracks:message:40@0", true},
      {MSG_EVENT_ADDED, 0, "events:message:49@0", true},
      {MSG_EVENT_RELEASE, 0, "events:message:52@0", true},
      {MSG_RUN_ADDED, 0, "runs:message:65@0", true},
      {MSG_RANGE_REMOVED, 0, "runs:message:69@0", true},
      {MSG_RUN_SUBSCRIBE, 0, "runs:message:73@0", true},
      {MSG_RUN_RELEASE, 0, "runs:message:74@0", true},
      {MSG_RUN_PASSINGS_RELEASE, 0, "runs:message:115@0", true},
      {MSG_MERGE_ADDED, 0, "merges:message:81@0", true},
      {MSG_MERGE_RELEASE, 0, "merges:message:87@0", true},
      {MSG_PASSINGS_ADDED, 0, "passings:message:113@0", false},
      {MSG_PASSING_MODIFIED, 0, "passings:message:114@0", false},
      {116, 0, "passings:message:116@0", true},
      {117, 0, "passings:message:117@0", true},
      {MSG_TX_TRANSLATION_ADDED, 0, "transponder translations:message:128@0", true},
      {MSG_TX_TRANSLATION_REMOVED, 0, "transponder translations:message:130@0", true},
      {MSG_CHAMPIONSHIP_ADDED, 0, "championships:message:257@0", true},
      {MSG_CHAMPIONSHIP_REMOVED, 0, "championships:message:259@0", true},
      {MSG_OPTION_ADDED, 0, "settings:message:273@0", true},
      {MSG_OPTION_REMOVED, 0, "settings:message:275@0", true},
      {MSG_EVENT_GROUPS_IMPORT, 0, "event XML:message:288@0", true},
      {MSG_EVENT_GROUPS_EXPORT, 0, "event XML:message:289@0", true},
      // Competitors and categories by owner: events are negative, runs carry bit 30, the rest
      // are merges.
      {MSG_COMPETITOR_ADDED, static_cast<int32_t>(0x80000005), "events:message:98@0", false},
      {MSG_COMPETITOR_MODIFIED, 0x40000005, "runs:message:99@0", false},
      {MSG_COMPETITOR_REMOVED, 0x20000005, "merges:message:100@0", false},
      {MSG_COMPETITOR_ADDED, 5, "merges:message:98@0", false},
      {MSG_CATEGORY_ADDED, static_cast<int32_t>(0xC0000001), "events:message:305@0", false},
      {MSG_CATEGORY_MODIFIED, 0x40000001, "runs:message:306@0", false},
      {MSG_CATEGORY_REMOVED, 0x20000001, "merges:message:307@0", false},
      // Announcements: runs, then merges; any other owner is dropped.
      {MSG_ANNOUNCEMENT_ADDED, 0x40000002, "runs:message:70@0", false},
      {MSG_ANNOUNCEMENT_MODIFIED, 0x60000002, "runs:message:71@0", false},
      {MSG_ANNOUNCEMENT_REMOVED, 0x20000002, "merges:message:72@0", false},
      {MSG_ANNOUNCEMENT_ADDED, static_cast<int32_t>(0x80000002), "", false},
      {MSG_ANNOUNCEMENT_ADDED, 5, "", false},
      // Passings of a run go to the run list, a raw range of the file to the passing list.
      {MSG_RUN_PASSINGS, 0x40000003, "runs:message:112@0", true},
      {MSG_RUN_PASSINGS, -1, "passings:message:112@0", true},
  };
  CDirectDataManager& dm = Start();
  ASSERT_NE(dm.Hello(kClientA), nullptr);
  for (const SCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "id " << c.nId << " head 0x" << std::hex << c.nHead);
    m_pLog->Clear();
    std::unique_ptr<CMessage> pReply = dm.Receive(kClientA, c.nId, [&](CMessage& m) {
      m.WriteInt(c.nHead).WriteUInt(9);
    });
    // Lines about saving are left out, as they say nothing about where the request went.
    const std::vector<std::string> lines = m_pLog->LinesBut(":save:");
    if (*c.pszLine) {
      EXPECT_EQ(lines, std::vector<std::string>{c.pszLine});
    } else {
      EXPECT_TRUE(lines.empty());
    }
    EXPECT_EQ(pReply != nullptr, c.bReply);
    if (pReply) {
      EXPECT_EQ(pReply->m_nId, 0x7777);
    }
  }
  EXPECT_EQ(dm.CountLog("datarequest"), 2u);  // the two announcements without a holder
}

// Only the track list exists here, which gives two ways to have no receiver: an id without a row
// in the table, and a row whose list is absent.
TEST_F(DataManagerTest, UnknownIdsAndMissingListsPrintTheDebugLineAndAnswerNothing) {
  CDirectDataManager& dm = Start({kTrackList});
  ASSERT_NE(dm.Hello(kClientA), nullptr);
  // SetUp turned debug output off, and the expected line is debug output. It is switched on only
  // after the start, so the timer's hook error stays silent.
  SetDebugOutputEnabled(true);
  // Many of these ids sit directly beside a handled range, such as 32 and 41 around 33 to 40 or 97
  // and 101 around 98 to 100, so a range that is one too wide shows up.
  for (uint16_t nId : {2, 6, 15, 19, 32, 41, 48, 53, 64, 75, 80, 88, 97, 101, 111, 118, 127, 131, 256, 260, 272, 276,
                       287, 290, 304, 308, 0x7FFF}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(dm.Receive(kClientA, nId, Int(0)), nullptr) << nId;
    char szLine[80];
    // The bracket holds the module ids of sender and receiver: client A is 0x0021 and the Data
    // Manager 0x0004.
    std::snprintf(szLine, sizeof szLine, "Message 0x%08X not implemented (0x0021 -> 0x0004)!", nId);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(szLine), std::string::npos) << nId;
  }
  // A row whose list the system does not have yet says the same.
  testing::internal::CaptureStderr();
  EXPECT_EQ(dm.Receive(kClientA, MSG_OPTION_ADDED, Int(0)), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Message 0x00000111 not implemented"), std::string::npos);
  // The one list that exists must not be given messages meant for others.
  EXPECT_EQ(m_pLog->LinesWith("tracks:message").size(), 0u);
}

TEST_F(DataManagerTest, OnlyClientsOfThisProtocolVersionReachTheLists) {
  CDirectDataManager& dm = Start();
  ASSERT_NE(dm.Hello(kClientA), nullptr);
  std::unique_ptr<CMessage> pRefused = dm.Hello(kRefused, 0x01000001);
  ASSERT_NE(pRefused, nullptr);
  EXPECT_EQ(pRefused->m_nId, MSG_VERSION_REFUSED);
  m_pLog->Clear();
  size_t nRequests = 0;
  size_t nCount = 0;
  // The requests come from the protocol catalogue, so an id added there as coming from clients is
  // tested here without a change. Subscribe and unsubscribe are skipped because the gate doesn't
  // apply to them in the same way: a hello is how a sender gets in.
  const SDataProtocolEntry* pCatalogue = GetDataProtocolCatalogue(nCount);
  for (size_t i = 0; i < nCount; ++i) {
    const uint16_t nId = pCatalogue[i].nId;
    if (!pCatalogue[i].bFromClients || nId == MSG_SUBSCRIBE || nId == MSG_UNSUBSCRIBE) continue;
    for (const CModuleAddress& from : {kRefused, kStranger}) {
      // The first word is a run's id (bit 30), so requests routed by owner would find a list if
      // the gate let them through. A silent log therefore speaks for the gate and not for a
      // missing owner.
      EXPECT_EQ(dm.Receive(from, nId, [](CMessage& m) { m.WriteInt(0x40000001).WriteUInt(1).WriteUInt(2); }), nullptr)
          << nId;
      ++nRequests;
    }
  }
  EXPECT_TRUE(m_pLog->LinesBut(":save:").empty());
  // Exactly one log entry for each dropped request; the refused hello itself adds none under this
  // tag.
  EXPECT_EQ(dm.CountLog("datarequest"), nRequests);
  // The stranger is the second sender in the inner loop, so the last entry is about it.
  EXPECT_NE(dm.m_logs.back().find("module 0x0024 of process 4444 on computer 0000AABBCCDD0404"), std::string::npos)
      << dm.m_logs.back();
  // The refused client is still listed: a broadcast reaches it.
  CMessage broadcast(MSG_TRACK_LIST, 0, 0, 0);
  dm.AnnounceToAll(broadcast);
  EXPECT_EQ(Receivers(MSG_TRACK_LIST), (std::vector<uint16_t>{0x21, 0x23}));
  // A second hello with the right word lets it in; one with another word shuts it out again.
  dm.Hello(kRefused);
  dm.Receive(kRefused, MSG_OPTION_ADDED, Int(0));
  dm.Hello(kRefused, 0x02000000);
  dm.Receive(kRefused, MSG_OPTION_ADDED, Int(0));
  // Two option requests were sent and only the one between the two hellos arrived, so the latest
  // hello decides.
  EXPECT_EQ(m_pLog->LinesBut(":save:"), std::vector<std::string>{"settings:message:273@0"});
}

// A hello is two 32-bit words, 8 bytes. This one ends after 6, in the middle of the protocol word,
// and must leave the sender unlisted, which is why neither the broadcast nor the later snapshot
// request yields anything.
TEST_F(DataManagerTest, HelloCutShortListsNoOneAndAnswersNothing) {
  CDirectDataManager& dm = Start();
  EXPECT_EQ(dm.Receive(kClientA, MSG_SUBSCRIBE, [](CMessage& m) { m.WriteUInt(1).WriteUShort(0); }), nullptr);
  EXPECT_EQ(dm.CountLog("datarequest"), 1u);
  CMessage broadcast(MSG_TRACK_LIST, 0, 0, 0);
  dm.AnnounceToAll(broadcast);
  EXPECT_TRUE(Sent(MSG_TRACK_LIST).empty());
  EXPECT_EQ(dm.Receive(kClientA, MSG_ALL_DATA), nullptr);
}

// Two bytes cannot hold the 32-bit owner id that these four requests are routed by. No list may
// see them, and each leaves one log entry.
TEST_F(DataManagerTest, ContainerRequestsWithoutAnOwnerIdAreDroppedWhole) {
  CDirectDataManager& dm = Start();
  ASSERT_NE(dm.Hello(kClientA), nullptr);
  m_pLog->Clear();
  for (uint16_t nId : {MSG_COMPETITOR_ADDED, MSG_CATEGORY_REMOVED, MSG_ANNOUNCEMENT_ADDED, MSG_RUN_PASSINGS})
    EXPECT_EQ(dm.Receive(kClientA, nId, [](CMessage& m) { m.WriteUShort(0x4000); }), nullptr) << nId;
  EXPECT_TRUE(m_pLog->LinesBut(":save:").empty());
  EXPECT_EQ(dm.CountLog("datarequest"), 4u);
}

TEST_F(DataManagerTest, SnapshotHoldsTheFieldListsThenEveryListInProtocolOrder) {
  CDirectDataManager& dm = Start();
  ASSERT_NE(dm.Hello(kClientA), nullptr);
  // The last argument is the inner id of the request; the answer has to carry it back so that the
  // client can match the two.
  std::unique_ptr<CMessage> pSnapshot = dm.Receive(kClientA, MSG_ALL_DATA, nullptr, 0x1234);
  ASSERT_NE(pSnapshot, nullptr);
  EXPECT_EQ(pSnapshot->m_nId, MSG_ALL_DATA);
  EXPECT_EQ(pSnapshot->m_To, kClientA);
  EXPECT_EQ(pSnapshot->m_nInnerId, 0x1234);
  CZBBuffer fields;
  dm.GetFieldLists().WriteDefinitions(fields);
  const std::vector<uint8_t> bytes = Bytes(*pSnapshot);
  // Must stop the test on failure, because the iterator arithmetic below would run past the end of
  // a shorter answer.
  ASSERT_GT(bytes.size(), fields.GetLength());
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + fields.GetLength()), Bytes(fields));
  EXPECT_EQ(Words(std::vector<uint8_t>(bytes.begin() + fields.GetLength(), bytes.end())),
            (std::vector<uint32_t>{ListMarker(kTrackList), ListMarker(kEventList), ListMarker(kRunList),
                                   ListMarker(kMergeList), ListMarker(kTxTranslationList),
                                   ListMarker(kChampionshipList), ListMarker(kSettingList)}));
  // Seven lists of 4 bytes make 28. Checking the byte count as well leaves no room for a trailing
  // partial word.
  EXPECT_EQ(bytes.size(), fields.GetLength() + 28u);
}

// The parts carry no names, only their order, so a list that doesn't exist still has to fill its
// place with a zero word. The passing list is the one list present and adds nothing.
TEST_F(DataManagerTest, SnapshotWithoutListsIsTheFieldListsAndSevenEmptyParts) {
  CDirectDataManager& dm = Start({kPassingList});
  ASSERT_NE(dm.Hello(kClientA), nullptr);
  std::unique_ptr<CMessage> pSnapshot = dm.Receive(kClientA, MSG_ALL_DATA);
  ASSERT_NE(pSnapshot, nullptr);
  CZBBuffer expected;
  dm.GetFieldLists().WriteDefinitions(expected);
  for (int i = 0; i < 7; ++i) expected.WriteUInt(0);
  EXPECT_EQ(Bytes(*pSnapshot), Bytes(expected));
}

// All lists are cleared before the first one loads, and orphans are looked for only when
// everything is loaded, since runs and merges name their event by id and can't be judged before
// the events are there.
TEST_F(DataManagerTest, StartLoadsEveryListThenOpensThePassingFileThenChecksOrphans) {
  Start();
  EXPECT_EQ(m_pLog->Lines(),
            (std::vector<std::string>{
                "tracks:clear", "events:clear", "runs:clear", "merges:clear", "transponder translations:clear",
                "championships:clear", "settings:clear", "tracks:load", "events:load", "runs:load", "merges:load",
                "transponder translations:load", "championships:load", "settings:load", "passings:open",
                "runs:orphans", "merges:orphans", "events:orphans"}));
}

TEST_F(DataManagerTest, EveryTickSavesWhatChangedAndDestructionSavesBeforeAnyListGoes) {
  CDirectDataManager& dm = Start();
  m_pLog->Clear();
  dm.OnTimer();
  const std::vector<std::string> saves{"tracks:save:changed",        "events:save:changed",
                                       "runs:save:changed",          "merges:save:changed",
                                       "transponder translations:save:changed", "championships:save:changed",
                                       "settings:save:changed"};
  // The tick also lets the passing list write what it holds.
  std::vector<std::string> tick = saves;
  tick.push_back("passings:save:changed");
  EXPECT_EQ(m_pLog->Lines(), tick);
  m_pLog->Clear();
  m_pModule.reset();
  // Destruction repeats the seven saves of the tick but not the passing list's, and all of them
  // come before the first list is destroyed. The passing list is the last to go.
  std::vector<std::string> expected = saves;
  for (const char* psz : {"event XML", "settings", "championships", "transponder translations", "merges", "runs",
                          "events", "tracks", "passings"})
    expected.push_back(std::string(psz) + ":destroyed");
  EXPECT_EQ(m_pLog->Lines(), expected);
}

// The refused client is told as well, because it is listed too. Afterwards the list of clients is
// empty, so a broadcast reaches no one.
TEST_F(DataManagerTest, SettingsChangeSendsEveryClientOneUnsubscribeAndEmptiesTheList) {
  CDirectDataManager& dm = Start();
  dm.Hello(kClientA);
  dm.Hello(kRefused, 0x01000001);
  dm.Hello(kConsole);
  dm.OnSettingsChanged();
  EXPECT_EQ(Receivers(MSG_UNSUBSCRIBE), (std::vector<uint16_t>{0x21, 0x23, 0x30}));
  for (const SSeen& s : Sent(MSG_UNSUBSCRIBE)) EXPECT_TRUE(s.payload.empty());
  dm.m_sent.clear();
  CMessage broadcast(MSG_TRACK_LIST, 0, 0, 0);
  dm.AnnounceToAll(broadcast);
  EXPECT_TRUE(dm.m_sent.empty());
  // The clients must subscribe again before their requests count.
  m_pLog->Clear();
  EXPECT_EQ(dm.Receive(kClientA, MSG_ALL_DATA), nullptr);
  EXPECT_EQ(dm.Receive(kClientA, MSG_OPTION_ADDED, Int(0)), nullptr);
  EXPECT_TRUE(m_pLog->LinesBut(":save:").empty());
}

TEST_F(DataManagerTest, VanishedModuleGetsOneUnsubscribeAndLeavesEverySubscriptionList) {
  CDirectDataManager& dm = Start();
  dm.Hello(kClientA);
  dm.Hello(kConsole);
  m_pLog->Clear();
  // The last argument tells whether the module is there: 1 must change nothing, 0 means it has
  // gone.
  dm.OnModuleAnnounced(kConsole.nModuleId, kConsole.nProcessId, kConsole.nComputerId, 1);
  EXPECT_TRUE(dm.m_sent.empty());
  EXPECT_TRUE(m_pLog->Lines().empty());

  dm.OnModuleAnnounced(kConsole.nModuleId, kConsole.nProcessId, kConsole.nComputerId, 0);
  ASSERT_EQ(Sent(MSG_UNSUBSCRIBE).size(), 1u);
  EXPECT_EQ(Sent(MSG_UNSUBSCRIBE)[0].to, kConsole);
  EXPECT_EQ(m_pLog->Lines(),
            (std::vector<std::string>{"events:removeclient:48", "runs:removeclient:48", "merges:removeclient:48"}));
  dm.m_sent.clear();
  CMessage broadcast(MSG_TRACK_LIST, 0, 0, 0);
  dm.AnnounceToAll(broadcast);
  EXPECT_EQ(Receivers(MSG_TRACK_LIST), std::vector<uint16_t>{0x21});
  EXPECT_EQ(dm.Receive(kConsole, MSG_ALL_DATA), nullptr);

  // A module that was no client is sent nothing, but still leaves the subscriptions.
  dm.m_sent.clear();
  m_pLog->Clear();
  dm.OnModuleAnnounced(kConsole.nModuleId, kConsole.nProcessId, kConsole.nComputerId, 0);
  EXPECT_TRUE(dm.m_sent.empty());
  // The same three removals from events, runs and merges are made again, although the module is no
  // longer in the list of clients.
  EXPECT_EQ(m_pLog->Lines().size(), 3u);
}

// Unlike a vanished module, a client that unsubscribes causes no "removeclient" lines in the
// lists. It only loses broadcasts and the right to make requests.
TEST_F(DataManagerTest, UnsubscribeTakesOnlyTheSenderOutAndKeepsItsSubscriptions) {
  CDirectDataManager& dm = Start();
  dm.Hello(kClientA);
  dm.Hello(kClientB);
  m_pLog->Clear();
  EXPECT_EQ(dm.Receive(kClientA, MSG_UNSUBSCRIBE), nullptr);
  EXPECT_TRUE(m_pLog->LinesBut(":save:").empty());
  CMessage broadcast(MSG_TRACK_LIST, 0, 0, 0);
  dm.AnnounceToAll(broadcast);
  EXPECT_EQ(Receivers(MSG_TRACK_LIST), std::vector<uint16_t>{0x22});
  EXPECT_EQ(dm.Receive(kClientA, MSG_OPTION_ADDED, Int(0)), nullptr);
  EXPECT_TRUE(m_pLog->LinesBut(":save:").empty());
}

// No client has said hello here: passings handed in through OnPassings don't pass the client gate.
// The single line shows that both arrive in one call and in their order.
TEST_F(DataManagerTest, NewPassingsFromTheDecoderClientGoToThePassingList) {
  CDirectDataManager& dm = Start();
  m_pLog->Clear();
  CBasePassing first(0), second(0);
  first.SetTransponder(1001);
  second.SetTransponder(1002);
  CObjectVector<CBasePassing> passings;
  passings.Add(&first);
  passings.Add(&second);
  dm.OnPassings(&passings);
  EXPECT_EQ(m_pLog->Lines(), std::vector<std::string>{"passings:passings:1001:1002"});
}

TEST_F(DataManagerTest, MakesItsFoldersWithTheirParents) {
  fs::path root = m_folder.Path() / "deep" / "er";
  // Built by hand instead of through Start(), because the data folder must be a path whose parents
  // don't exist yet. No list factory is set, so the folders must be made without any lists.
  SDataManagerSetup setup;
  setup.strDataFolder = root.string() + "/";
  setup.isFatFileSystem = m_isFat;
  m_pModule = std::make_unique<CDirectDataManager>(setup);
  m_pModule->OnStart();
  EXPECT_TRUE(fs::is_directory(root / "Data" / "Backup"));
  EXPECT_EQ(m_pModule->GetDataFolder(), root.string() + "/Data/");
  EXPECT_EQ(m_pModule->GetBackupFolder(), root.string() + "/Data/Backup/");
  EXPECT_EQ(m_pModule->CountLog("datafolder"), 0u);
}

TEST_F(DataManagerTest, FolderThatCannotBeMadeAndAFatVolumeAreReportedAndTheModuleRunsOn) {
  // A plain file takes the name of the folder, so "Data/" can't be made and neither can
  // "Data/Backup/" beneath it, which gives the two log entries below. The temporary stream closes
  // at the end of the statement, so the file is in place before the start.
  std::ofstream(m_folder.Path() / "Data") << "not a folder";
  std::string strAsked;
  m_isFat = [&strAsked](const std::string& strPath) {
    strAsked = strPath;
    return true;
  };
  // Capturing has to begin before Start(), where both warnings are printed. They appear although
  // SetUp turned debug output off, so they don't depend on that switch.
  testing::internal::CaptureStderr();
  CDirectDataManager& dm = Start();
  const std::string strError = testing::internal::GetCapturedStderr();
  EXPECT_EQ(strAsked, m_folder.DataFolder() + "Data/");
  EXPECT_EQ(dm.CountLog("datafolder:10"), 2u);  // "Data/" and "Data/Backup/"
  EXPECT_EQ(dm.CountLog("filesystem:10"), 1u);
  EXPECT_NE(strError.find("Could not create the folder [ " + m_folder.DataFolder() + "Data/ ]"), std::string::npos)
      << strError;
  EXPECT_NE(strError.find("File system warning: The data is stored on a FAT file system. FAT is not recommended"),
            std::string::npos)
      << strError;
  // The hello is still answered as usual: neither the missing folders nor the FAT warning keeps
  // the module from serving clients.
  std::unique_ptr<CMessage> pReply = dm.Hello(kClientA);
  ASSERT_NE(pReply, nullptr);
  EXPECT_EQ(pReply->m_nId, MSG_SUBSCRIBE);
}

}  // namespace
