// The Data Manager with its own lists on a temporary data folder, ended as a kill -9 ends it
// (KillDirect) or with its data folder taking nothing: a competitor field removed keeps every
// value under its own field, a restore refuses a set whose runs reach past its passing file, and
// a backup holds what memory holds when the data folder takes nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DataManagerTestSupport.h"
#include "PassingTestSupport.h"
#include "PersistenceTestSupport.h"
#include "datamanager/DMCompetitorContainer.h"
#include "datamanager/DMEventList.h"
#include "datamanager/DMPassingList.h"
#include "datamanager/DMRunList.h"
#include "foundation/DebugPrint.h"
#include "model/BaseCompetitor.h"
#include "model/BaseEvent.h"
#include "model/BaseRun.h"

namespace {

using namespace datatest;
namespace fs = std::filesystem;

const CModuleAddress kClientA = ClientAddress(0x21);
constexpr uint16_t kRunning = CDMRunList::kFlagRunning;

class DataManagerDurabilityTest : public CDirectModuleTest {
 protected:
  CDirectDataManager& Start() { return StartFor({kClientA}); }
  std::string Data(const std::string& strName) const { return m_folder.DataFolder() + "Data/" + strName; }

  uint32_t AddEvent(const std::string& strName) {
    CBaseEvent event;
    event.SetName(strName);
    auto pReply = m_pModule->Receive(kClientA, MSG_EVENT_ADDED, [&](CMessage& m) {
      m.WriteUInt(0);
      WriteForm(m, event);
    });
    return pReply ? Words(Bytes(*pReply)).front() : 0;
  }
  uint32_t AddRun(const std::string& strName, uint32_t nEvent) {
    CBaseRun run;
    run.SetName(strName);
    run.SetEventId(static_cast<int32_t>(nEvent));
    auto pReply = m_pModule->Receive(kClientA, MSG_RUN_ADDED, [&](CMessage& m) {
      m.WriteUInt(0);
      WriteForm(m, run);
    });
    return pReply ? Words(Bytes(*pReply)).front() : 0;
  }
  void SetRunning(uint32_t nRun, bool bRunning) {
    Modify(nRun, [&](CBaseRun& run) {
      run.SetFlags(static_cast<uint16_t>(bRunning ? run.GetFlags() | kRunning : run.GetFlags() & ~kRunning));
    });
  }
  // 66 with the run as held, changed by the function.
  void Modify(uint32_t nRun, const std::function<void(CBaseRun&)>& change) {
    CBaseRun copy;
    CZBBuffer b;
    m_pModule->GetRunList()->FindRun(nRun)->Serialize(b, false);
    b.Seek(4);
    copy.Serialize(b, true);
    change(copy);
    m_pModule->Receive(kClientA, MSG_RUN_MODIFIED, [&](CMessage& m) {
      m.WriteUInt(nRun);
      WriteForm(m, copy);
    });
  }
  void Follow(uint32_t nRun, bool bFollow) {
    m_pModule->Receive(kClientA, bFollow ? MSG_RUN_SUBSCRIBE : MSG_RUN_RELEASE, [=](CMessage& m) { m.WriteUInt(nRun); });
  }
  // Riders whose competitor values are "<name>:<key of the field>" for every competitor field.
  void AddRiders(uint32_t nRun, const std::vector<std::string>& names) {
    const CDMFieldList& fields = *m_pModule->GetFieldList(CDMFieldList::kCompetitorFields);
    m_pModule->Receive(kClientA, MSG_COMPETITOR_ADDED, [&](CMessage& m) {
      m.WriteUInt(nRun).WriteUInt(static_cast<uint32_t>(names.size()));
      for (const std::string& strName : names) {
        CBaseCompetitor rider;
        rider.SetLastName(strName);
        for (int i = 0; i < fields.GetCount(); ++i) rider.SetAdditional(i, strName + ":" + fields.GetAt(i)->GetKey());
        rider.Serialize(m, false);
      }
    });
  }
  // Every value of the run's riders that does not stand under its own field, as
  // "<value> under <key>"; the run is followed for it and let go again.
  std::vector<std::string> MisplacedValues(uint32_t nRun) {
    Follow(nRun, true);
    const CDMFieldList& fields = *m_pModule->GetFieldList(CDMFieldList::kCompetitorFields);
    std::vector<std::string> wrong;
    const CDMCompetitorContainer* pRiders = m_pModule->GetRunList()->FindRun(nRun)->GetCompetitors();
    EXPECT_EQ(pRiders->GetCount(), 2);
    for (const auto& entry : pRiders->GetCompetitors()) {
      const CBaseCompetitor* pRider = entry.second;
      EXPECT_EQ(pRider->GetAdditionalCount(), fields.GetCount());
      for (int i = 0; i < pRider->GetAdditionalCount() && i < fields.GetCount(); ++i) {
        const std::string strValue = pRider->GetAdditional(i);
        if (strValue != pRider->GetLastName() + ":" + fields.GetAt(i)->GetKey())
          wrong.push_back(strValue + " under " + fields.GetAt(i)->GetKey());
      }
    }
    Follow(nRun, false);
    return wrong;
  }
  void AddDecoderPassings(uint32_t nFirst, int nCount) {
    std::vector<std::unique_ptr<CDMPassing>> owned;
    CObjectVector<CBasePassing> passings;
    for (int i = 0; i < nCount; ++i) {
      owned.push_back(passingtest::MakePassing(nFirst + static_cast<uint32_t>(i)));
      passings.Add(owned.back().get());
    }
    m_pModule->OnPassings(&passings);
    passings.RemoveAll();
  }
  std::unique_ptr<CMessage> Ask(uint16_t nId, const std::string& strFolder) {
    return m_pModule->Receive(kClientA, nId, [&](CMessage& m) {
      m.WriteString(strFolder);
      if (nId == MSG_RESTORE) m.WriteUInt(0);
    });
  }
  std::vector<std::string> Logs(const std::string& strLabel) const {
    std::vector<std::string> out;
    for (const std::string& s : m_pModule->m_logs)
      if (s.rfind(strLabel + ":", 0) == 0) out.push_back(s);
    return out;
  }

};

// 17 of a competitor field: whether the field file follows at once or cannot be written at all,
// a kill -9 right after the request leaves every value, in a followed run's containers and in a
// blob that is not loaded, under its own field.
TEST_F(DataManagerDurabilityTest, ARemovedCompetitorFieldKeepsEveryValueUnderItsFieldAfterACrash) {
  for (bool bFileWritable : {true, false}) {
    SCOPED_TRACE(bFileWritable ? "the field file is written" : "the field file cannot be written");
    m_pModule.reset();
    fs::remove_all(Data(""));
    Start();
    const uint32_t nEvent = AddEvent("Cup");
    const uint32_t nFollowed = AddRun("Heat 1", nEvent);
    const uint32_t nStored = AddRun("Heat 2", nEvent);
    for (uint32_t nRun : {nFollowed, nStored}) {
      Follow(nRun, true);
      AddRiders(nRun, {"Moreau", "Keller"});
    }
    Follow(nStored, false);
    ASSERT_FALSE(m_pModule->GetRunList()->FindRun(nStored)->HasContainers());
    const std::string strRemoved = m_pModule->GetFieldList(3)->GetAt(2)->GetKey();
    // A folder where the file goes: no save can replace it.
    if (!bFileWritable) {
      fs::remove(Data("FieldInfo.data"));
      fs::create_directories(Data("FieldInfo.data"));
    }
    m_pModule->Receive(kClientA, MSG_FIELD_REMOVED, [](CMessage& m) { m.WriteUInt(3).WriteUInt(2); });
    ASSERT_EQ(m_pModule->GetFieldList(3)->GetCount(), 7);

    KillDirect(m_pModule, m_folder.DataFolder());
    if (!bFileWritable) fs::remove(Data("FieldInfo.data"));
    Start();
    const CDMFieldList& fields = *m_pModule->GetFieldList(3);
    ASSERT_EQ(fields.GetCount(), 7);
    for (int i = 0; i < fields.GetCount(); ++i) EXPECT_NE(fields.GetAt(i)->GetKey(), strRemoved);
    EXPECT_TRUE(MisplacedValues(nFollowed).empty()) << testing::PrintToString(MisplacedValues(nFollowed));
    EXPECT_TRUE(MisplacedValues(nStored).empty()) << testing::PrintToString(MisplacedValues(nStored));
    // Once the field file holds the definitions, it is the file that says them again.
    m_pModule->OnTimer();
    KillDirect(m_pModule, m_folder.DataFolder());
    Start();
    EXPECT_EQ(m_pModule->GetFieldList(3)->GetCount(), 7);
    EXPECT_TRUE(MisplacedValues(nStored).empty());
  }
}

// A removal that the store does not take changes nothing: no definition goes, no value moves,
// nothing is announced.
TEST_F(DataManagerDurabilityTest, AFieldRemovalTheStoreDoesNotTakeChangesNothing) {
  Start();
  const uint32_t nRun = AddRun("Heat 1", AddEvent("Cup"));
  Follow(nRun, true);
  AddRiders(nRun, {"Moreau", "Keller"});
  Follow(nRun, false);
  // A folder in the store's place: no transaction can begin.
  m_pModule->CloseStore();
  fs::rename(Data("Objects.data"), Data("Objects.kept"));
  fs::create_directories(Data("Objects.data"));
  m_pModule->m_sent.clear();
  m_pModule->Receive(kClientA, MSG_FIELD_REMOVED, [](CMessage& m) { m.WriteUInt(3).WriteUInt(2); });
  EXPECT_EQ(m_pModule->GetFieldList(3)->GetCount(), 8);
  for (const SSeen& s : m_pModule->m_sent) EXPECT_NE(s.nId, MSG_FIELD_REMOVED);
  EXPECT_EQ(Logs("datarequest").size(), 1u);
  fs::remove(Data("Objects.data"));
  fs::rename(Data("Objects.kept"), Data("Objects.data"));
  m_pModule->OnTimer();
  EXPECT_TRUE(MisplacedValues(nRun).empty());
}

// A set whose run ranges reach past its passing file (a backup cut off between its files, by an
// older version) is not restored: the data stays as it is, reported at priority 10.
TEST_F(DataManagerDurabilityTest, ARestoreOfRunsThatReachPastThePassingFileIsRefused) {
  Start();
  const uint32_t nRun = AddRun("Race", AddEvent("Cup"));
  SetRunning(nRun, true);
  AddDecoderPassings(0, 10);
  SetRunning(nRun, false);
  ASSERT_NE(Ask(MSG_BACKUP, "R1"), nullptr);
  const std::string strSet = m_folder.DataFolder() + "Backups/R1/";
  const std::string strWhole = persisttest::ReadFile(strSet + "Passings.data");
  persisttest::WriteFile(strSet + "Passings.data", strWhole.substr(0, 4 + 65 * 5));
  const std::string strRuns = persisttest::ReadFile(Data("Runs.data"));
  AddDecoderPassings(10, 2);
  Ask(MSG_RESTORE, "R1");
  const std::vector<std::string> refused = Logs("backuprestore");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].rfind("backuprestore:10:", 0), 0u) << refused[0];
  EXPECT_NE(refused[0].find("'Race' [0x40000001] 0..9 of 5 passings"), std::string::npos) << refused[0];
  EXPECT_EQ(persisttest::ReadFile(Data("Runs.data")), strRuns);
  EXPECT_EQ(m_pModule->GetPassingList()->GetRecordCount(), 12u);
  // The whole set is restored.
  persisttest::WriteFile(strSet + "Passings.data", strWhole);
  Ask(MSG_RESTORE, "R1");
  EXPECT_EQ(m_pModule->GetPassingList()->GetRecordCount(), 10u);
}

// A restore keeps what it replaces in a folder of its own, which must hold every change the
// consoles were told of: while a change is held only in memory ("Runs.data" cannot be written),
// a restore is refused, with nothing changed; once the change is on disk, it is taken and the
// kept run file holds the change.
TEST_F(DataManagerDurabilityTest, ARestoreIsRefusedWhileAnAnnouncedChangeIsNotOnDisk) {
  Start();
  const uint32_t nRun = AddRun("Heat 1", AddEvent("Cup"));
  ASSERT_NE(Ask(MSG_BACKUP, "R1"), nullptr);
  // A folder where the file goes: no save can replace it.
  fs::remove(Data("Runs.data"));
  fs::create_directories(Data("Runs.data"));
  Modify(nRun, [](CBaseRun& run) { run.SetName("Final"); });
  ASSERT_EQ(m_pModule->GetRunList()->FindRun(nRun)->GetName(), "Final");

  Ask(MSG_RESTORE, "R1");
  const std::vector<std::string> refused = Logs("backuprestore");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].rfind("backuprestore:10:", 0), 0u) << refused[0];
  EXPECT_NE(refused[0].find("the changes to Runs are not on disk"), std::string::npos) << refused[0];
  EXPECT_EQ(m_pModule->GetRunList()->FindRun(nRun)->GetName(), "Final");
  EXPECT_TRUE(fs::is_empty(Data("Backup")));

  fs::remove(Data("Runs.data"));
  Ask(MSG_RESTORE, "R1");
  EXPECT_EQ(m_pModule->GetRunList()->FindRun(nRun)->GetName(), "Heat 1");
  std::string strKept;
  for (const auto& entry : fs::directory_iterator(Data("Backup"))) strKept = entry.path().string();
  EXPECT_NE(persisttest::ReadFile(strKept + "/Runs.data").find("Final"), std::string::npos);
}

// The module's own deletion of a running run, or of its event, stops the run first: while
// "Runs.data" cannot be written it is refused (false) and the run runs on, still current; once
// the file can be written it is taken.
TEST_F(DataManagerDurabilityTest, TheModulesOwnDeletionOfARunningRunWaitsForTheRunList) {
  Start();
  const uint32_t nEvent = AddEvent("Cup");
  const uint32_t nRun = AddRun("Heat 1", nEvent);
  SetRunning(nRun, true);
  const CDMRun* pRun = m_pModule->GetRunList()->FindRun(nRun);
  const struct {
    const char* pszWhat;
    std::function<bool()> remove;
  } deletions[] = {
      {"its event", [&] { return m_pModule->SetEventDeleted(nEvent, true); }},
      {"the run", [&] { return m_pModule->SetRunDeleted(nRun, true); }},
  };
  for (const auto& d : deletions) {
    SCOPED_TRACE(d.pszWhat);
    // A folder where the file goes: no save can replace it.
    fs::remove(Data("Runs.data"));
    fs::create_directories(Data("Runs.data"));
    EXPECT_FALSE(d.remove());
    EXPECT_EQ(m_pModule->GetCurrentRun(), pRun);
    EXPECT_EQ(pRun->GetFlags() & (kRunning | CBaseRun::kFlagDeleted), kRunning);
    EXPECT_FALSE(m_pModule->GetEventList()->FindEvent(nEvent)->IsDeleted());
  }
  fs::remove(Data("Runs.data"));
  EXPECT_TRUE(m_pModule->SetRunDeleted(nRun, true));
  EXPECT_EQ(m_pModule->GetCurrentRun(), nullptr);
  EXPECT_EQ(pRun->GetFlags() & (kRunning | CBaseRun::kFlagDeleted), CBaseRun::kFlagDeleted);
}

// With the data folder taking nothing (a full disk: its files, the store's journal and the
// passing file refuse every write), a backup still holds what memory holds: the run added
// since, and the passings waiting for the passing file with the ids they will get.
TEST_F(DataManagerDurabilityTest, ABackupHoldsWhatMemoryHoldsWhileTheDataFolderTakesNothing) {
  Start();
  const uint32_t nEvent = AddEvent("Cup");
  const uint32_t nRun = AddRun("Race", nEvent);
  SetRunning(nRun, true);
  AddDecoderPassings(0, 2);
  uint32_t nFinal = 0;
  {
    persisttest::CImmutable folder(Data(""));
    persisttest::CImmutable passings(Data("Passings.data"));
    if (!folder.IsSet() || !passings.IsSet()) GTEST_SKIP() << "the immutable flag cannot be set here";
    nFinal = AddRun("Final", nEvent);
    AddDecoderPassings(2, 3);
    ASSERT_EQ(m_pModule->GetPassingList()->GetHeldCount(), 3u);
    ASSERT_FALSE(Logs("failwrite").empty());
    std::unique_ptr<CMessage> pAnswer = Ask(MSG_BACKUP, "R1");
    ASSERT_NE(pAnswer, nullptr);
    EXPECT_EQ(pAnswer->m_nId, MSG_BACKUP);
  }
  // The backup read as a restore reads it: a data folder of its own.
  KillDirect(m_pModule, m_folder.DataFolder());
  CTempFolder restored;
  fs::create_directories(restored.DataFolder() + "Data");
  for (const auto& entry : fs::directory_iterator(m_folder.DataFolder() + "Backups/R1"))
    if (entry.is_regular_file()) fs::copy(entry.path(), restored.DataFolder() + "Data/" + entry.path().filename().string());
  std::unique_ptr<CDirectDataManager> pBackup = StartDirectDataManager(restored.DataFolder());
  const CDMRun* pRun = pBackup->GetRunList()->FindRun(nRun);
  ASSERT_NE(pRun, nullptr);
  EXPECT_EQ(pBackup->GetRunList()->GetCurrentRun(), pRun);
  ASSERT_NE(pBackup->GetRunList()->FindRun(nFinal), nullptr);
  EXPECT_EQ(pBackup->GetRunList()->FindRun(nFinal)->GetName(), "Final");
  ASSERT_EQ(pBackup->GetPassingList()->GetRecordCount(), 5u);
  const std::vector<uint8_t> bytes = passingtest::ReadBytes(restored.DataFolder() + "Data/Passings.data");
  for (uint32_t i = 0; i < 5; ++i) {
    CDMPassing stored;
    stored.ReadRecord(bytes.data() + 4 + 65 * i);
    EXPECT_EQ(passingtest::StoredFields(stored), passingtest::StoredFieldsWithId(*passingtest::MakePassing(i), i));
  }
  pBackup.reset();
}

// Two console passings for a finished heat wait while "Runs.data" cannot be written, with the
// decoders' passings of the running heat between and behind them: the second one's claim splits
// the running heat's range around those between. The failure is told once: the decoders'
// batches try the save again at most once a second, quietly, and the minute's save tells it
// again. Once a save takes the run list every waiting passing is written in order, each in its
// own heat, although the run list names those between the two before they are written.
TEST_F(DataManagerDurabilityTest, ConsolePassingsWithDecoderPassingsBetweenThemWaitForTheRunListAndLandOnceItTakes) {
  Start();
  const uint32_t nEvent = AddEvent("Cup");
  const uint32_t nFirst = AddRun("Heat 1", nEvent);
  const uint32_t nSecond = AddRun("Heat 2", nEvent);
  SetRunning(nFirst, true);
  AddDecoderPassings(0, 2);
  SetRunning(nFirst, false);
  SetRunning(nSecond, true);
  // A folder where the file goes: no save can replace it.
  fs::remove(Data("Runs.data"));
  fs::create_directories(Data("Runs.data"));
  const auto correct = [&](uint32_t nPassing) {
    const std::unique_ptr<CDMPassing> pFlag = passingtest::MakePassing(nPassing);
    m_pModule->Receive(kClientA, MSG_PASSINGS_ADDED,
                       passingtest::PassingItems(static_cast<int32_t>(nFirst), {{0, pFlag.get()}}));
  };
  correct(900);
  const CDMPassingList& passings = *m_pModule->GetPassingList();
  ASSERT_EQ(passings.GetHeldCount(), 1u);
  const size_t nFailures = Logs("failwrite").size();
  ASSERT_GT(nFailures, 0u);

  for (uint32_t i = 0; i < 10; ++i) AddDecoderPassings(3 + i, 1);
  correct(901);
  for (uint32_t i = 0; i < 10; ++i) AddDecoderPassings(14 + i, 1);
  EXPECT_EQ(passings.GetHeldCount(), 22u);
  EXPECT_EQ(passings.GetWrittenCount(), 2u);
  // A second later a batch tries the save again, and says nothing new.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  AddDecoderPassings(24, 1);
  EXPECT_EQ(passings.GetHeldCount(), 23u);
  EXPECT_EQ(Logs("failwrite").size(), nFailures) << "the failure told again";
  m_pModule->OnTimer();
  EXPECT_EQ(Logs("failwrite").size(), nFailures + 1) << "the minute's save tells it";

  // Space is back: the next batch a second later tries the save again, and it takes.
  fs::remove(Data("Runs.data"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  AddDecoderPassings(25, 1);
  EXPECT_EQ(passings.GetHeldCount(), 0u);
  EXPECT_EQ(passings.GetWrittenCount(), 26u);
  const auto runsOf = [&](uint32_t nRecord) {
    std::vector<CDMRun*> runs;
    m_pModule->GetRunList()->CollectRunsWithPassing(nRecord, runs);
    std::vector<int32_t> ids;
    for (const CDMRun* p : runs) ids.push_back(p->GetId());
    return ids;
  };
  for (uint32_t nRecord : {0u, 2u, 13u})
    EXPECT_EQ(runsOf(nRecord), std::vector<int32_t>{static_cast<int32_t>(nFirst)}) << nRecord;
  for (uint32_t nRecord : {3u, 12u, 14u, 25u})
    EXPECT_EQ(runsOf(nRecord), std::vector<int32_t>{static_cast<int32_t>(nSecond)}) << nRecord;
}

}  // namespace
