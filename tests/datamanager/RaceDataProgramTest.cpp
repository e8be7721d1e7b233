// A console's passings and the race data through the built program on a data folder of its
// own, with a console on the link: passings that name no run or a run not held, a kill while
// the run list cannot be written, a restore of a backup taken while passings waited for the
// disk, a passing file shorter than the runs' ranges, a restore killed among its renames, a
// damaged current-run record, a full disk under a run's start and stop, and a failed save's
// reason on standard error.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "DataProgramSupport.h"
#include "PersistenceTestSupport.h"
#include "RestoreKillSupport.h"
#include "datamanager/DMEvent.h"
#include "datamanager/DMTrackList.h"
#include "foundation/Checksums.h"
#include "kernel/LogItem.h"

namespace fs = std::filesystem;

namespace {

using dataprogram::CDataConsole;
using dataprogram::CProgram;
using dataprogram::kRunning;
using dataprogram::SSnapshotReader;

constexpr uint32_t kRecordSize = 65;

uint64_t RecordsIn(const fs::path& passings) {
  std::error_code ec;
  const uint64_t nSize = fs::file_size(passings, ec);
  return ec || nSize < 4 ? 0 : (nSize - 4) / kRecordSize;
}

// The lines of the day's log with that label and priority that hold the text, once there are
// at least nAtLeast of them (the logging service writes behind the module) or the wait is up.
std::vector<std::string> Logged(const fs::path& data, const std::string& strLabel, int nPriority,
                                const std::string& strText, size_t nAtLeast = 1) {
  std::vector<std::string> lines;
  apptest::WaitUntil([&] {
    lines.clear();
    std::istringstream in(apptest::DayLog(data));
    for (std::string strLine; std::getline(in, strLine);) {
      std::vector<std::string> fields;
      std::istringstream row(strLine);
      for (std::string strField; std::getline(row, strField, '\t');) fields.push_back(strField);
      if (fields.size() > 3 && fields[1] == strLabel && fields[3] == std::to_string(nPriority) &&
          fields[2].find(strText) != std::string::npos)
        lines.push_back(strLine);
    }
    return lines.size() >= nAtLeast;
  });
  return lines;
}

// A log item (as a console gets it) with that label, priority and text.
bool IsItem(CMessage& m, const std::string& strLabel, uint8_t nPriority, const std::string& strText) {
  m.Rewind();
  m.GetUInt();
  CLogItem item;
  item.Serialize(m, true);
  m.Rewind();
  return item.GetLabel() == strLabel && item.GetPriority() == nPriority &&
         item.GetMessage().find(strText) != std::string::npos;
}

// A log item that reached the console with that label, priority and text.
bool ConsoleGetsItem(CDataConsole& console, const std::string& strLabel, uint8_t nPriority, const std::string& strText) {
  return console.WaitFor(MSG_LOG_ITEM_REMOTE, [&](CMessage& m) { return IsItem(m, strLabel, nPriority, strText); }) !=
         nullptr;
}

// The program started with a console linked, and an event for the heats.
class RaceDataProgramTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(program.Start(), nullptr);
    nEvent = program.AddEvent("Spring Cup");
    ASSERT_NE(nEvent, -1);
  }

  CProgram program;
  int32_t nEvent = -1;
};

// A console's passings that name no run (a client's own list sends -1, a console program may
// send 0) go to the current run; those naming a deleted run, or one never held, are stored for
// no run: the running heat's range leaves them out, also after a kill.
TEST_F(RaceDataProgramTest, AConsolesPassingsNamingNoRunGoToTheCurrentRunAndThoseOfAMissingRunToNone) {
  const int32_t nHeat = program.AddRun(nEvent, "Heat 1");
  const int32_t nGone = program.AddRun(nEvent, "Heat 0");
  ASSERT_TRUE(program.SetRunning(nHeat, nEvent, "Heat 1", true));
  ASSERT_TRUE(program.Modify(nGone, nEvent, "Heat 0", CBaseRun::kFlagDeleted));
  ASSERT_TRUE(program.SendPassings(-1, 0, 5, nHeat));
  ASSERT_TRUE(program.SendPassings(0, 5, 5, nHeat));
  program.SendPassings(nGone, 10, 3, 0);
  program.SendPassings(0x40000999, 13, 2, 0);
  EXPECT_EQ(program.StoredPassings(), 15);
  EXPECT_EQ(program.RunPassings(nHeat), 10);
  EXPECT_EQ(Logged(program.Data(), "datarequest", 50, "passings are stored for no run", 2).size(), 2u);
  program.Kill();

  ASSERT_NE(program.Start(), nullptr);
  EXPECT_EQ(program.StoredPassings(), 15);
  EXPECT_EQ(program.RunPassings(nHeat), 10);
  ASSERT_TRUE(program.SendPassings(-1, 15, 2, nHeat));
  EXPECT_EQ(program.RunPassings(nHeat), 12);
  program.Stop();
}

// A console's passing for a finished heat while "Runs.data" cannot be written (the passing
// file still can) waits in memory: a kill then loses it, but it never turns up in the running
// heat. Once the run list can be written it lands, the finished heat's after a kill too.
TEST_F(RaceDataProgramTest, AConsolesPassingForAFinishedHeatIsNeverTheRunningHeatsAfterAKill) {
  // Long names: the run file is larger than the passing file may grow.
  const std::string strFirst = "Heat 1 " + std::string(400, '1'), strSecond = "Heat 2 " + std::string(400, '2');
  const int32_t nFirst = program.AddRun(nEvent, strFirst);
  const int32_t nSecond = program.AddRun(nEvent, strSecond);
  ASSERT_TRUE(program.SetRunning(nFirst, nEvent, strFirst, true));
  ASSERT_TRUE(program.AddClientPassings(nFirst, 0, 2));
  ASSERT_TRUE(program.SetRunning(nFirst, nEvent, strFirst, false));
  ASSERT_TRUE(program.SetRunning(nSecond, nEvent, strSecond, true));
  ASSERT_TRUE(program.AddClientPassings(nSecond, 2, 2));
  const auto limit = [&] {
    const uint64_t nLimit = fs::file_size(program.DataFile("Passings.data")) + 4 * kRecordSize;
    EXPECT_GT(fs::file_size(program.DataFile("Runs.data")), nLimit);
    return program.LimitFiles(nLimit);
  };
  ASSERT_TRUE(limit());
  ASSERT_TRUE(program.AddClientPassings(nFirst, 4, 1));
  program.Kill();

  ASSERT_NE(program.Start(), nullptr);
  EXPECT_EQ(program.RunPassings({nFirst, nSecond}), (std::vector<int64_t>{2, 2})) << "the finished heat's passing is in the running heat";
  ASSERT_TRUE(limit());
  ASSERT_TRUE(program.AddClientPassings(nFirst, 4, 1));
  ASSERT_TRUE(program.LimitFiles(RLIM_INFINITY));
  ASSERT_TRUE(program.SendPassings(-1, 5, 1, nSecond));
  program.Kill();

  ASSERT_NE(program.Start(), nullptr);
  EXPECT_EQ(RecordsIn(program.DataFile("Passings.data")), 6u);
  EXPECT_EQ(program.RunPassings({nFirst, nSecond}), (std::vector<int64_t>{3, 3}));
  program.Stop();
}

// Heat 1's last passings wait in memory while the passing file takes nothing (a full disk). Its
// stop, which would name them, is refused while they cannot be written; once space is back it is
// taken, and a kill right after Heat 2's start leaves every passing Heat 1 was told it has in
// the file and in Heat 1, none in Heat 2.
TEST_F(RaceDataProgramTest, AHeatStoppedRightAfterSpaceComesBackKeepsItsWaitingPassingsAfterAKill) {
  const int32_t nFirst = program.AddRun(nEvent, "Heat 1");
  const int32_t nSecond = program.AddRun(nEvent, "Heat 2");
  ASSERT_TRUE(program.SetRunning(nFirst, nEvent, "Heat 1", true));
  ASSERT_TRUE(program.SendPassings(-1, 0, 200, nFirst));
  // A passing file far larger than the run file: only the passings meet the limit.
  ASSERT_LT(fs::file_size(program.DataFile("Runs.data")) * 4, fs::file_size(program.DataFile("Passings.data")));
  ASSERT_TRUE(program.LimitFiles(fs::file_size(program.DataFile("Passings.data"))));
  ASSERT_TRUE(program.SendPassings(-1, 200, 15, nFirst));
  ASSERT_EQ(program.StoredPassings(), 215);
  ASSERT_EQ(RecordsIn(program.DataFile("Passings.data")), 200u);
  EXPECT_FALSE(program.SetRunning(nFirst, nEvent, "Heat 1", false)) << "a stop naming passings only memory holds";

  ASSERT_TRUE(program.LimitFiles(RLIM_INFINITY));
  ASSERT_TRUE(program.SetRunning(nFirst, nEvent, "Heat 1", false));
  ASSERT_TRUE(program.SetRunning(nSecond, nEvent, "Heat 2", true));
  program.Kill();

  SSnapshotReader started(program.Start().get());
  EXPECT_EQ(RecordsIn(program.DataFile("Passings.data")), 215u);
  EXPECT_EQ(started.Ranges(nFirst), (std::vector<std::pair<int32_t, int32_t>>{{0, 214}}));
  EXPECT_EQ(started.Ranges(nSecond), (std::vector<std::pair<int32_t, int32_t>>{{215, -1}}));
  ASSERT_TRUE(program.SendPassings(-1, 300, 2, nSecond));
  EXPECT_EQ(program.RunPassings({nFirst, nSecond}), (std::vector<int64_t>{215, 2}));
  program.Stop();
}

// Heat 1 finished, Heat 2 running, and the disk full: a console corrects Heat 1 (a 113 naming
// it), five passings come, a second correction (for Heat 1, or for a run that is not there),
// two more passings. Each correction's claim waits for "Runs.data", and the passings between
// them lie in the part of Heat 2 that the second one splits off. The console hears once that
// the run list cannot be written, not at every passing. Once space is back the passing file
// takes every waiting passing with nothing new arriving, the run list follows, a stop of
// Heat 2 is taken, nothing blames the disk, and after a kill or an end in order each passing
// is in the run the console was told.
TEST_F(RaceDataProgramTest, TwoCorrectionsWithPassingsBetweenThemOnAFullDiskAllLandOnceSpaceIsBack) {
  const struct {
    const char* pszName;
    bool bSecondForHeat1;
    bool bKill;
  } cases[] = {{"the second correction for Heat 1, then a kill", true, true},
               {"the second correction for a run not there, then an end in order", false, false}};
  std::unique_ptr<CProgram> pOwn;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszName);
    CProgram* p = &program;
    int32_t nCup = nEvent;
    if (pOwn || &c != cases) {
      pOwn = std::make_unique<CProgram>();
      p = pOwn.get();
      ASSERT_NE(p->Start(), nullptr);
      nCup = p->AddEvent("Spring Cup");
    }
    const int32_t nFirst = p->AddRun(nCup, "Heat 1");
    const int32_t nSecond = p->AddRun(nCup, "Heat 2");
    // A run file far larger than the passing file will grow.
    ASSERT_GT(p->AddRun(nCup, std::string(200000, 'b')), 0);
    ASSERT_TRUE(p->SetRunning(nFirst, nCup, "Heat 1", true));
    ASSERT_TRUE(p->SendPassings(-1, 0, 5, nFirst));
    ASSERT_TRUE(p->SetRunning(nFirst, nCup, "Heat 1", false));
    ASSERT_TRUE(p->SetRunning(nSecond, nCup, "Heat 2", true));
    ASSERT_TRUE(p->SendPassings(-1, 5, 8, nSecond));
    ASSERT_TRUE(p->LimitFiles(fs::file_size(p->DataFile("Passings.data"))));

    ASSERT_TRUE(p->AddClientPassings(nFirst, 13, 1));
    for (uint32_t i = 14; i < 19; ++i) ASSERT_TRUE(p->SendPassings(-1, i, 1, nSecond));
    if (c.bSecondForHeat1)
      ASSERT_TRUE(p->AddClientPassings(nFirst, 19, 1));
    else
      p->SendPassings(0x40000999, 19, 1, 0);
    ASSERT_TRUE(p->SendPassings(-1, 20, 2, nSecond));
    ASSERT_EQ(p->StoredPassings(), 22);
    ASSERT_EQ(RecordsIn(p->DataFile("Passings.data")), 13u);
    const auto runListFailure = [](CMessage& m) { return IsItem(m, "failwrite", 10, "Runs.data"); };
    ASSERT_NE(p->Console().WaitFor(MSG_LOG_ITEM_REMOTE, runListFailure), nullptr);
    size_t nFailures = 0;
    const auto again = [&](CMessage& m) { return runListFailure(m) && ++nFailures > 1; };
    EXPECT_EQ(p->Console().WaitFor(MSG_LOG_ITEM_REMOTE, again, std::chrono::seconds(1)), nullptr)
        << "the run list's failure told again at a passing";

    const size_t nErrBefore = p->Server().Err().Text().size();
    ASSERT_TRUE(p->LimitFiles(RLIM_INFINITY));
    // Nothing else comes: the file takes them within a second or two, not at the minute's save.
    EXPECT_TRUE(apptest::WaitUntil([&] { return RecordsIn(p->DataFile("Passings.data")) == 22; },
                                   std::chrono::seconds(10)))
        << RecordsIn(p->DataFile("Passings.data")) << " passings in the file";
    EXPECT_TRUE(p->SetRunning(nSecond, nCup, "Heat 2", false)) << "the stop of Heat 2 is refused";
    EXPECT_EQ(p->Server().Err().Text().find("Runs.data", nErrBefore), std::string::npos)
        << p->Server().Err().Text().substr(nErrBefore);
    const std::vector<int64_t> expected = {c.bSecondForHeat1 ? 7 : 6, 15};
    EXPECT_EQ(p->RunPassings({nFirst, nSecond}), expected);
    if (c.bKill)
      p->Kill();
    else
      p->Stop();

    SSnapshotReader started(p->Start().get());
    EXPECT_EQ(RecordsIn(p->DataFile("Passings.data")), 22u);
    EXPECT_EQ(p->StoredPassings(), 22);
    EXPECT_EQ(p->RunPassings({nFirst, nSecond}), expected);
    ASSERT_NE(started.Run(nSecond), nullptr);
    EXPECT_FALSE(started.Run(nSecond)->GetFlags() & kRunning);
    p->Stop();
  }
}

// A backup taken while passings waited for the passing file holds them; restored, each is in the
// file once, not again behind it.
TEST_F(RaceDataProgramTest, ARestoredBackupTakenWhilePassingsWaitedHoldsEachOnce) {
  const int32_t nRun = program.AddRun(nEvent, "Heat 1");
  ASSERT_TRUE(program.SetRunning(nRun, nEvent, "Heat 1", true));
  ASSERT_TRUE(program.SendPassings(-1, 0, 5, nRun));
  {
    persisttest::CImmutable frozen(program.DataFile("Passings.data").string());
    if (!frozen.IsSet()) GTEST_SKIP() << "the immutable flag cannot be set here";
    ASSERT_TRUE(program.SendPassings(-1, 5, 4, nRun));
    ASSERT_EQ(RecordsIn(program.DataFile("Passings.data")), 5u);
    std::unique_ptr<CMessage> pAnswer = program.Ask(MSG_BACKUP, "Race");
    ASSERT_NE(pAnswer, nullptr);
    ASSERT_EQ(pAnswer->m_bNoAnswer, 0u);
  }
  program.Ask(MSG_RESTORE, "Race");
  ASSERT_TRUE(program.Resubscribe()) << apptest::DayLog(program.Data());
  EXPECT_EQ(program.StoredPassings(), 9);
  EXPECT_EQ(RecordsIn(program.DataFile("Passings.data")), 9u);
  EXPECT_EQ(program.RunPassings(nRun), 9);
  program.Stop();
  EXPECT_EQ(RecordsIn(program.DataFile("Passings.data")), 9u);
}

// A passing file that lost its last records (a power loss) under ranges that name them: the
// start says so, and cuts the ranges back, so that the next passings go to the running heat,
// not to the finished one.
TEST_F(RaceDataProgramTest, APassingFileShorterThanTheRangesIsReportedAndTheRangesAreCut) {
  const int32_t nFirst = program.AddRun(nEvent, "Heat 1");
  const int32_t nSecond = program.AddRun(nEvent, "Heat 2");
  ASSERT_TRUE(program.SetRunning(nFirst, nEvent, "Heat 1", true));
  ASSERT_TRUE(program.SendPassings(-1, 0, 20, nFirst));
  ASSERT_TRUE(program.SetRunning(nFirst, nEvent, "Heat 1", false));
  ASSERT_TRUE(program.SetRunning(nSecond, nEvent, "Heat 2", true));
  program.Stop();
  fs::resize_file(program.DataFile("Passings.data"), 4 + 9 * kRecordSize);

  SSnapshotReader started(program.Start().get());
  EXPECT_EQ(started.Ranges(nFirst), (std::vector<std::pair<int32_t, int32_t>>{{0, 8}}));
  EXPECT_EQ(started.Ranges(nSecond), (std::vector<std::pair<int32_t, int32_t>>{{9, -1}}));
  EXPECT_TRUE(program.Server().Err().WaitForText("Runs reach past the passing file")) << program.Server().Err().Text();
  EXPECT_EQ(Logged(program.Data(), "runrange", 10, "0..19 cut to 0..8").size(), 1u) << apptest::DayLog(program.Data());
  EXPECT_EQ(Logged(program.Data(), "runrange", 10, "20.. cut to 9..").size(), 1u);
  ASSERT_TRUE(program.SendPassings(-1, 100, 3, nSecond));
  EXPECT_EQ(program.RunPassings({nFirst, nSecond}), (std::vector<int64_t>{9, 3}));
  program.Kill();

  ASSERT_NE(program.Start(), nullptr);
  EXPECT_EQ(program.RunPassings({nFirst, nSecond}), (std::vector<int64_t>{9, 3}));
  program.Stop();
}

// A restore killed among its renames leaves a mixed data folder; the next start finishes it,
// says so, and the console sees the backup's race. Killed once every file is in but before its
// work folder is gone, or while that goes, the start says just as truly that the restored data
// is in use, and where the replaced files are.
TEST_F(RaceDataProgramTest, AStartFinishesARestoreKilledAmongItsStepsAndSaysSo) {
  const int32_t nFirst = program.AddRun(nEvent, "Heat 1");
  std::unique_ptr<CMessage> pAnswer = program.Ask(MSG_BACKUP, "Race");
  ASSERT_NE(pAnswer, nullptr);
  ASSERT_EQ(pAnswer->m_bNoAnswer, 0u);
  const std::string strProduct = program.Data().string() + "/";
  const std::string strStaging = strProduct + "Data.restore";
  // The nth step from the first one on the work folder itself or its journal (once every file is in).
  const auto onceEveryFileIsIn = [&](int nNth) {
    return [&strStaging, nNth, nSeen = 0](int, const std::string& strPath) mutable {
      if (nSeen == 0 && strPath != strStaging && strPath != strStaging + "/" &&
          strPath != strStaging + "/" + backuprestore::CDataRestore::kJournalName)
        return false;
      return ++nSeen == nNth;
    };
  };
  const struct {
    const char* pszWhen;
    std::function<bool(int, const std::string&)> after;
    const char* pszSaid;
  } cases[] = {
      {"after its second rename", [](int nStep, const std::string&) { return nStep == 2; }, "is finished now"},
      {"once every file is in", onceEveryFileIsIn(1), "was finished before the program stopped"},
      {"as its work folder goes", onceEveryFileIsIn(2), "was finished before the program stopped"},
  };
  std::map<std::string, size_t> said;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszWhen);
    const int32_t nSecond = program.AddRun(nEvent, "Heat 2");
    program.StopAndLetGo();
    ASSERT_TRUE(restoretest::RestoreKilledWhen(strProduct + "Data/", strProduct + "Data/Backup/", strStaging + "/",
                                               {strProduct + "Backups"}, "Race", c.after));
    std::string strKept;
    for (const auto& entry : fs::directory_iterator(strProduct + "Data/Backup"))
      if (entry.is_directory() && (strKept.empty() || entry.path().string() > strKept)) strKept = entry.path().string();

    SSnapshotReader restored(program.Start().get());
    ASSERT_NE(restored.Run(nFirst), nullptr);
    EXPECT_EQ(restored.Run(nFirst)->GetName(), "Heat 1");
    EXPECT_EQ(restored.Run(nSecond), nullptr);
    EXPECT_TRUE(program.Server().Err().WaitForText("the restored data is in use")) << program.Server().Err().Text();
    EXPECT_NE(program.Server().Err().Text().find(strKept), std::string::npos) << program.Server().Err().Text();
    const size_t nSaid = ++said[c.pszSaid];
    EXPECT_EQ(Logged(program.Data(), "backuprestore", 10, c.pszSaid, nSaid).size(), nSaid);
    EXPECT_FALSE(fs::exists(strStaging));
    EXPECT_FALSE(fs::exists(backuprestore::CDataRestore::DoneMark(strStaging + "/")));
  }
  program.Stop();
}

// A current-run record that is damaged, cut, or names a run not held or not running: the last
// running run in id order takes the passings, and a priority item names it.
TEST_F(RaceDataProgramTest, ADamagedCurrentRunRecordFallsBackAndNamesTheRunMadeCurrent) {
  const int32_t nFirst = program.AddRun(nEvent, "Heat 1");
  const int32_t nSecond = program.AddRun(nEvent, "Heat 2");
  const int32_t nStopped = program.AddRun(nEvent, "Heat 3");
  ASSERT_TRUE(program.SetRunning(nSecond, nEvent, "Heat 2", true));
  // Started last: current, although Heat 2 runs beside it with the higher id.
  ASSERT_TRUE(program.SetRunning(nFirst, nEvent, "Heat 1", true));
  program.Stop();
  const std::string strWhole = apptest::ReadFile(program.DataFile("Runs.data"));
  ASSERT_GT(strWhole.size(), 16u);
  // The record behind the runs: marker, length, CRC-32, run id.
  const size_t nRecord = strWhole.size() - 16;
  const auto naming = [&](uint32_t nRun) {
    std::string s = strWhole;
    const uint8_t id[4] = {static_cast<uint8_t>(nRun), static_cast<uint8_t>(nRun >> 8), static_cast<uint8_t>(nRun >> 16),
                           static_cast<uint8_t>(nRun >> 24)};
    const uint32_t nCheck = Crc32(0, id, 4);
    for (int i = 0; i < 4; ++i) {
      s[nRecord + 8 + i] = static_cast<char>(nCheck >> (8 * i));
      s[nRecord + 12 + i] = static_cast<char>(id[i]);
    }
    return s;
  };
  struct SCase {
    const char* pszName;
    std::string strFile;
    const char* pszWhy;
  };
  std::string strBadSum = strWhole, strCut = strWhole.substr(0, strWhole.size() - 3);
  strBadSum[nRecord + 8] ^= 0x5A;
  const SCase cases[] = {
      {"checksum", strBadSum, "is damaged"},
      {"cut", strCut, "is cut short"},
      {"unknown run", naming(0x40000999), "names the run 0x40000999, which is not there"},
      {"stopped run", naming(static_cast<uint32_t>(nStopped)), "names the run 'Heat 3'"},
  };
  uint32_t nNext = 0;
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    persisttest::WriteFile(program.DataFile("Runs.data").string(), c.strFile);
    ASSERT_NE(program.Start(), nullptr);
    EXPECT_TRUE(program.SendPassings(-1, nNext, 1, nSecond));
    nNext += 1;
    EXPECT_EQ(Logged(program.Data(), "currentrun", 10, std::string("Runs.data ") + c.pszWhy).size(), 1u)
        << apptest::DayLog(program.Data());
    program.Kill();
  }
  EXPECT_EQ(Logged(program.Data(), "currentrun", 10, "'Heat 2' [", 4).size(), 4u);
}

// With "Runs.data" unable to take a write (a full disk; the day's log still can), a heat's stop,
// another's start and the running heat's deletion are refused: the console waiting for each
// gets the empty no-answer at once, a priority-10 item says why, no item tells of a stop or a
// deletion, and nothing is named unsaved, since memory is as the disk holds it. A rename is taken, and every console hears that the runs are not on disk. An end in
// order names them as lost, and the next start has the race as the console was told it.
TEST_F(RaceDataProgramTest, OnAFullDiskAStartOrStopIsRefusedAndWhatIsNotOnDiskIsNamed) {
  const int32_t nFirst = program.AddRun(nEvent, "Heat 1");
  const int32_t nSecond = program.AddRun(nEvent, "Heat 2");
  // A run file far larger than the log will grow.
  ASSERT_GT(program.AddRun(nEvent, std::string(200000, 'b')), 0);
  ASSERT_TRUE(program.SetRunning(nFirst, nEvent, "Heat 1", true));
  const uint64_t nLog = apptest::DayLog(program.Data()).size();
  ASSERT_GT(fs::file_size(program.DataFile("Runs.data")), nLog + 100000);
  ASSERT_TRUE(program.LimitFiles(nLog + 100000));

  // A console that sends 66 without asking to wait still waits for the 66 that answers it.
  const struct {
    int32_t nRun;
    const char* pszName;
    uint16_t nFlags;
    bool bWantsReply;
  } refused[] = {{nFirst, "Heat 1", CBaseRun::kFlagPassings, true},
                 {nSecond, "Heat 2", kRunning, true},
                 {nFirst, "Heat 1", CBaseRun::kFlagPassings, false},
                 {nFirst, "Heat 1", kRunning | CBaseRun::kFlagDeleted, true}};
  for (const auto& r : refused) {
    SCOPED_TRACE(std::string(r.pszName) + (r.bWantsReply ? ", waiting" : ", not waiting"));
    const std::unique_ptr<CMessage> pAnswer = program.Console().Ask(
        dataprogram::kConsoleModule, MSG_RUN_MODIFIED, apptest::RunForm(r.nRun, nEvent, r.pszName, r.nFlags),
        r.bWantsReply);
    ASSERT_NE(pAnswer, nullptr) << "no answer at all";
    EXPECT_EQ(pAnswer->m_nId, MSG_RUN_MODIFIED);
    EXPECT_EQ(pAnswer->m_bNoAnswer, 1u);
    EXPECT_EQ(pAnswer->GetLength(), 0u);
  }
  // Each refusal's item; before them the program says what is not on disk, so none may come.
  size_t nRefused = 0;
  EXPECT_TRUE(program.Console().WaitFor(MSG_LOG_ITEM_REMOTE, [&](CMessage& m) {
    return IsItem(m, "datarequest", 10, "refused") && ++nRefused == std::size(refused);
  }));
  for (const auto& pItem : program.Console().Seen(MSG_LOG_ITEM_REMOTE)) {
    EXPECT_FALSE(IsItem(*pItem, "unsaved", 10, "")) << "an unsaved item after a refusal";
    // What was refused is not told as done (Heat 1's start before is).
    for (const auto& [pszLabel, pszText] : {std::pair<const char*, const char*>{"runstatechange", "is stopped"},
                                            {"runstatechange", "Run 'Heat 2'"},
                                            {"rundelete", ""},
                                            {"currentrundelete", ""}})
      for (uint8_t nPriority : {10, 50, 100})
        EXPECT_FALSE(IsItem(*pItem, pszLabel, nPriority, pszText)) << pszLabel << " " << pszText;
  }
  EXPECT_TRUE(program.Modify(nSecond, nEvent, "Final", CBaseRun::kFlagPassings));
  EXPECT_TRUE(ConsoleGetsItem(program.Console(), "unsaved", 10, "Runs"));
  program.Stop();
  EXPECT_TRUE(program.Server().Err().WaitForText("Changes lost")) << program.Server().Err().Text();
  EXPECT_EQ(Logged(program.Data(), "unsaved", 10, "lost: Runs").size(), 1u) << apptest::DayLog(program.Data());

  SSnapshotReader after(program.Start().get());
  ASSERT_NE(after.Run(nFirst), nullptr);
  ASSERT_NE(after.Run(nSecond), nullptr);
  EXPECT_TRUE(after.Run(nFirst)->GetFlags() & kRunning);
  EXPECT_FALSE(after.Run(nSecond)->GetFlags() & kRunning);
  EXPECT_EQ(after.Run(nSecond)->GetName(), "Heat 2");
  program.Stop();
}

// A save the disk refuses is told on standard error with the system's reason, the very one the
// consoles' "failwrite" item gives, so an operator without a console learns why too.
TEST_F(RaceDataProgramTest, AFailedSavesLineOnStandardErrorGivesTheSystemsReason) {
  const int32_t nHeat = program.AddRun(nEvent, "Heat 1");
  // A run file far larger than the log will grow.
  ASSERT_GT(program.AddRun(nEvent, std::string(200000, 'b')), 0);
  const uint64_t nLog = apptest::DayLog(program.Data()).size();
  ASSERT_TRUE(program.LimitFiles(nLog + 100000));

  // Renaming a heat is kept in memory while the disk is full; its save fails.
  EXPECT_TRUE(program.Modify(nHeat, nEvent, "Final", CBaseRun::kFlagPassings));
  std::string strItem;
  ASSERT_TRUE(program.Console().WaitFor(MSG_LOG_ITEM_REMOTE, [&](CMessage& m) {
    if (!IsItem(m, "failwrite", 10, "Runs.data")) return false;
    m.GetUInt();
    CLogItem item;
    item.Serialize(m, true);
    m.Rewind();
    strItem = item.GetMessage();
    return true;
  }));
  // "Failed to write [ …/Runs.data ]. (<reason>)"
  const size_t nReason = strItem.find("]. (");
  ASSERT_NE(nReason, std::string::npos) << strItem;
  const std::string strReason = strItem.substr(nReason + 3);
  ASSERT_GT(strReason.size(), 4u) << strItem;
  EXPECT_TRUE(program.Server().Err().WaitForText(strReason)) << strReason << "\n" << program.Server().Err().Text();
  const std::string strErr = program.Server().Err().Text();
  const size_t nAt = strErr.find(strReason);
  if (nAt != std::string::npos) {
    const size_t nLineStart = strErr.rfind('\n', nAt);
    const std::string strLine =
        strErr.substr(nLineStart == std::string::npos ? 0 : nLineStart + 1, strErr.find('\n', nAt) - nLineStart);
    EXPECT_NE(strLine.find("Runs.data"), std::string::npos) << strLine;
  }
  ASSERT_TRUE(program.LimitFiles(RLIM_INFINITY));
  program.Stop();
}

// With "Runs.data" unable to take a write, deleting the running heat's event, or the track its
// event is on, would stop the heat: each is refused whole, as the stop itself is (the waiting
// console gets the empty no-answer, a priority-10 item says why). The heat runs on and the
// passings sent meanwhile are its own, also after an end in order and a start.
TEST_F(RaceDataProgramTest, OnAFullDiskADeletionThatStopsTheRunningHeatIsRefusedAsAStopIs) {
  CDataConsole& console = program.Console();
  const int32_t nTrack = apptest::IdOf(console.Ask(dataprogram::kConsoleModule, MSG_TRACK_ADDED, [](CMessage& m) {
    CBaseTrack track;
    track.SetName("Velodrome");
    track.SetLength(0.25);
    track.Serialize(m, false);
  }, true).get());
  ASSERT_GT(nTrack, 0);
  const auto eventForm = [&](int32_t nId, uint8_t nFlags) {
    return [=](CMessage& m) {
      CBaseEvent event;
      event.SetId(nId);
      event.SetName("Track Cup");
      event.SetParentId(-1);
      event.SetTrackId(nTrack);
      event.SetFlags(nFlags);
      event.Serialize(m, false);
    };
  };
  const int32_t nCup = apptest::IdOf(console.Ask(dataprogram::kConsoleModule, MSG_EVENT_ADDED, eventForm(0, 0), true).get());
  ASSERT_NE(nCup, -1);
  const int32_t nHeat = program.AddRun(nCup, "Heat 1");
  // A run file far larger than the log will grow.
  ASSERT_GT(program.AddRun(nCup, std::string(200000, 'b')), 0);
  ASSERT_TRUE(program.SetRunning(nHeat, nCup, "Heat 1", true));
  const uint64_t nLog = apptest::DayLog(program.Data()).size();
  ASSERT_TRUE(program.LimitFiles(nLog + 100000));

  const struct {
    const char* pszWhat;
    uint16_t nId;
    std::function<void(CMessage&)> write;
  } deletions[] = {
      {"the event", MSG_EVENT_MODIFIED, eventForm(nCup, CDMEvent::kFlagDeleted)},
      {"the track", MSG_TRACK_MODIFIED, [&](CMessage& m) {
         CBaseTrack track;
         track.SetId(nTrack);
         track.SetName("Velodrome");
         track.SetLength(0.25);
         track.SetFlags(CDMTrackList::kFlagDeleted);
         track.Serialize(m, false);
       }},
  };
  uint32_t nSent = 0;
  for (const auto& d : deletions) {
    SCOPED_TRACE(d.pszWhat);
    const std::unique_ptr<CMessage> pAnswer = console.Ask(dataprogram::kConsoleModule, d.nId, d.write, true);
    ASSERT_NE(pAnswer, nullptr);
    EXPECT_EQ(pAnswer->m_bNoAnswer, 1u) << "the deletion was taken";
    EXPECT_TRUE(ConsoleGetsItem(console, "datarequest", 10, "the deletion stops a running run"));
    console.Seen(MSG_LOG_ITEM_REMOTE).clear();
    EXPECT_TRUE(program.SendPassings(-1, nSent, 2, nHeat)) << "the heat no longer takes the passings";
    nSent += 2;
  }
  program.Stop();

  SSnapshotReader after(program.Start().get());
  ASSERT_NE(after.Run(nHeat), nullptr);
  EXPECT_TRUE(after.Run(nHeat)->GetFlags() & kRunning);
  EXPECT_FALSE(after.Run(nHeat)->GetFlags() & CBaseRun::kFlagDeleted);
  EXPECT_EQ(program.RunPassings(nHeat), 4);
  program.Stop();
}

}  // namespace
