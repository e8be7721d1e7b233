// The built program on a data folder of its own, killed (SIGKILL) at the moment that matters or
// given a backup folder that fills up, as a linked console sees its race data afterwards: the
// set-up and a run's start and stop, the current run, a console's correction to a finished heat,
// a competitor field removed, backups and restores.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "DataProgramSupport.h"
#include "PersistenceTestSupport.h"
#include "decoders/DecoderSimulator.h"
#include "kernel/KernelTestSupport.h"
#include "model/BaseCompetitor.h"
#include "model/BaseEvent.h"
#include "model/BaseRun.h"
#include "platform/TcpSocket.h"
#include "results/LapRow.h"

namespace fs = std::filesystem;

namespace {

using dataprogram::CDataConsole;
using dataprogram::CProgram;
using dataprogram::kConsoleModule;
using dataprogram::kResultManager;
using dataprogram::kRunning;
using dataprogram::SSnapshotReader;
using dataprogram::StartLimited;

// Every value of the riders that stands under another field than its own.
std::vector<std::string> Misplaced(const std::vector<std::unique_ptr<CBaseCompetitor>>& riders,
                                   const std::vector<std::string>& keys) {
  std::vector<std::string> wrong;
  for (const auto& pRider : riders) {
    const CBaseCompetitor& rider = *pRider;
    if (rider.GetAdditionalCount() != static_cast<int>(keys.size()))
      wrong.push_back(rider.GetLastName() + " has " + std::to_string(rider.GetAdditionalCount()) + " values");
    for (int i = 0; i < rider.GetAdditionalCount() && i < static_cast<int>(keys.size()); ++i)
      if (rider.GetAdditional(i) != rider.GetLastName() + ":" + keys[i])
        wrong.push_back(rider.GetAdditional(i) + " under " + keys[i]);
  }
  return wrong;
}

// A race set up, started and stopped in the last moments before a kill is there after it: the
// run, its riders, its start with its range, its stop.
TEST(DataManagerCrashProgramTest, ARaceSetUpStartedAndStoppedJustBeforeAKillIsThereAfterIt) {
  CProgram program;
  std::unique_ptr<CMessage> pSnapshot = program.Start();
  ASSERT_NE(pSnapshot, nullptr);
  const std::vector<std::string> keys = SSnapshotReader(pSnapshot.get()).SharedFieldKeys();
  const int32_t nEvent = program.AddEvent("Spring Cup");
  const int32_t nRun = program.AddRun(nEvent, "Heat 1");
  ASSERT_GT(nRun, 0);
  program.Follow(nRun);
  ASSERT_TRUE(program.AddRiders(nRun, {"Moreau", "Keller"}, keys));
  ASSERT_TRUE(program.SetRunning(nRun, nEvent, "Heat 1", true));
  program.Kill();

  SSnapshotReader started(program.Start().get());
  ASSERT_NE(started.Run(nRun), nullptr);
  EXPECT_TRUE(started.Run(nRun)->GetFlags() & kRunning);
  EXPECT_EQ(started.Ranges(nRun), (std::vector<std::pair<int32_t, int32_t>>{{0, -1}}));
  EXPECT_EQ(program.Follow(nRun).size(), 2u);
  ASSERT_TRUE(program.AddClientPassings(nRun, 0, 3));
  ASSERT_TRUE(program.SetRunning(nRun, nEvent, "Heat 1", false));
  program.Kill();

  SSnapshotReader stopped(program.Start().get());
  ASSERT_NE(stopped.Run(nRun), nullptr);
  EXPECT_FALSE(stopped.Run(nRun)->GetFlags() & kRunning);
  EXPECT_EQ(stopped.Ranges(nRun), (std::vector<std::pair<int32_t, int32_t>>{{0, 2}}));
  EXPECT_EQ(program.RunPassings(nRun), 3);
  program.Stop();
}

// Two heats running, the one started later current: after a restart the decoder's passings are
// still that heat's, whichever id is higher.
TEST(DataManagerCrashProgramTest, TheRunStartedLastTakesTheDecodersPassingsAfterARestart) {
  CProgram program;
  uint16_t nListenPort = 0;
  {
    platform::CTcpListener listener;
    int nError = 0;
    ASSERT_TRUE(listener.Listen(linktest::kLoopback, 0, 1, nError));
    nListenPort = listener.GetPort();
  }
  const fs::path config = program.Data() / "Config" / "Module0003.xml";
  std::string strConfig = apptest::ReadFile(config);
  const size_t nAt = strConfig.find("<ListenPort>0</ListenPort>");
  ASSERT_NE(nAt, std::string::npos);
  strConfig.replace(nAt, 26, "<ListenPort>" + std::to_string(nListenPort) + "</ListenPort>");
  std::ofstream(config, std::ios::binary | std::ios::trunc) << strConfig;

  ASSERT_NE(program.Start(), nullptr);
  const int32_t nEvent = program.AddEvent("Spring Cup");
  const int32_t nFirst = program.AddRun(nEvent, "Heat 1");
  const int32_t nSecond = program.AddRun(nEvent, "Heat 2");
  ASSERT_TRUE(program.SetRunning(nSecond, nEvent, "Heat 2", true));
  ASSERT_TRUE(program.SetRunning(nFirst, nEvent, "Heat 1", true));
  program.Stop();

  ASSERT_NE(program.Start(), nullptr);
  decsim::CP3DecoderSimulator decoder(decsim::CP3DecoderSimulator::EMode::kConnect, {});
  decoder.Start(nListenPort);
  CMessage* pTaken = program.Console().WaitFor(MSG_PASSINGS_ADDED);
  ASSERT_NE(pTaken, nullptr) << apptest::DayLog(program.Data());
  EXPECT_EQ(pTaken->GetInt(), nFirst);
  decoder.Stop();
  program.Stop();
}

// A flag given to a finished heat from a console (through the Result Manager) is that heat's,
// not the running one's, also after a kill; the running heat's passings go on around it.
TEST(DataManagerCrashProgramTest, AFlagForAFinishedHeatStaysInThatHeat) {
  CProgram program;
  ASSERT_NE(program.Start(), nullptr);
  const int32_t nEvent = program.AddEvent("Spring Cup");
  const int32_t nFirst = program.AddRun(nEvent, "Heat 1");
  const int32_t nSecond = program.AddRun(nEvent, "Heat 2");
  ASSERT_TRUE(program.SetRunning(nFirst, nEvent, "Heat 1", true));
  ASSERT_TRUE(program.AddClientPassings(nFirst, 0, 2));
  ASSERT_TRUE(program.SetRunning(nFirst, nEvent, "Heat 1", false));
  ASSERT_TRUE(program.SetRunning(nSecond, nEvent, "Heat 2", true));
  ASSERT_TRUE(program.AddClientPassings(nSecond, 2, 2));

  CDataConsole& console = program.Console();
  ASSERT_NE(console.Ask(kConsoleModule, MSG_SUBSCRIBE, [](CMessage& m) { m.WriteUInt(1).WriteUInt(0x01010000); },
                        false, kResultManager),
            nullptr);
  ASSERT_NE(console.Ask(kConsoleModule, MSG_RESULT_ROWS, [=](CMessage& m) { m.WriteInt(nFirst); }, true,
                        kResultManager),
            nullptr);
  console.Send(MSG_RESULT_LAP, [=](CMessage& m) {
    m.WriteInt(nFirst);
    CLapRecord flag;
    flag.nFlags = static_cast<uint32_t>(CLapRow::kKindFlag) << 2 | static_cast<uint32_t>(CLapRow::kFlagStateStarted) << 16;
    flag.nPassingTime = 1700000000000000LL;
    flag.WriteClient(m);
  }, false, kResultManager);
  ASSERT_NE(console.WaitFor(MSG_PASSINGS_ADDED,
                            [&](CMessage& m) { return m.GetInt() == nFirst && m.GetInt() == 1; }),
            nullptr)
      << apptest::DayLog(program.Data());
  ASSERT_TRUE(program.AddClientPassings(nSecond, 4, 1));
  EXPECT_EQ(program.RunPassings({nFirst, nSecond}), (std::vector<int64_t>{3, 3}));
  program.Kill();

  ASSERT_NE(program.Start(), nullptr);
  EXPECT_EQ(program.RunPassings({nFirst, nSecond}), (std::vector<int64_t>{3, 3}));
  program.Stop();
}

// A competitor field removed just before a kill: the field is gone and every rider's value
// stands under its own field, in a run that was followed and in one that was not.
TEST(DataManagerCrashProgramTest, ACompetitorFieldRemovedJustBeforeAKillLeavesEveryValueUnderItsField) {
  CProgram program;
  std::unique_ptr<CMessage> pSnapshot = program.Start();
  ASSERT_NE(pSnapshot, nullptr);
  std::vector<std::string> keys = SSnapshotReader(pSnapshot.get()).SharedFieldKeys();
  ASSERT_EQ(keys.size(), 8u);
  const int32_t nEvent = program.AddEvent("Spring Cup");
  const int32_t nFollowed = program.AddRun(nEvent, "Heat 1");
  const int32_t nStored = program.AddRun(nEvent, "Heat 2");
  for (int32_t nRun : {nFollowed, nStored}) {
    program.Follow(nRun);
    ASSERT_TRUE(program.AddRiders(nRun, {"Moreau", "Keller"}, keys));
  }
  program.Release(nStored);
  program.Console().Send(MSG_FIELD_REMOVED, [](CMessage& m) { m.WriteUInt(3).WriteUInt(3); });
  ASSERT_NE(program.Console().WaitFor(MSG_FIELD_REMOVED), nullptr);
  program.Kill();

  keys.erase(keys.begin() + 3);
  SSnapshotReader after(program.Start().get());
  EXPECT_EQ(after.SharedFieldKeys(), keys);
  for (int32_t nRun : {nFollowed, nStored}) {
    const std::vector<std::unique_ptr<CBaseCompetitor>> riders = program.Follow(nRun);
    EXPECT_EQ(riders.size(), 2u);
    EXPECT_TRUE(Misplaced(riders, keys).empty()) << nRun << ": " << testing::PrintToString(Misplaced(riders, keys));
  }
  program.Stop();
}

// A backup onto a medium that fills up on the way fails, is not answered, and leaves the earlier
// backup in its folder as it was; that backup restores whole. A restore keeps what it replaced
// in a folder of its own each time, so two in a row lose nothing that no backup holds.
TEST(DataManagerCrashProgramTest, ABackupThatFillsItsMediumKeepsTheEarlierOneAndRestoresLoseNothing) {
  CProgram program;
  // A day's passings, more than the medium will take beside the rest.
  fs::create_directories(program.DataFile(""));
  passingtest::WriteBytes(program.DataFile("Passings.data").string(), passingtest::FileImage(0x04000000, 3000));
  ASSERT_NE(program.Start(), nullptr);
  const int32_t nEvent = program.AddEvent("Spring Cup");
  const int32_t nRun = program.AddRun(nEvent, "Heat 1");
  ASSERT_TRUE(program.SetRunning(nRun, nEvent, "Heat 1", true));
  ASSERT_TRUE(program.AddClientPassings(nRun, 0, 2));
  std::unique_ptr<CMessage> pAnswer = program.Ask(MSG_BACKUP, "Race");
  ASSERT_NE(pAnswer, nullptr);
  ASSERT_EQ(pAnswer->m_bNoAnswer, 0u);
  const fs::path backup = program.Data() / "Backups" / "Race";
  std::map<std::string, std::string> earlier;
  for (const auto& entry : fs::directory_iterator(backup)) earlier[entry.path().filename().string()] = apptest::ReadFile(entry.path());
  ASSERT_TRUE(earlier.count("Runs.data") && earlier.count("Passings.data") && earlier.count("Objects.data"));
  ASSERT_TRUE(program.AddClientPassings(nRun, 2, 3));
  program.Stop();

  ASSERT_NE(StartLimited(program, 150 * 1024), nullptr);
  ASSERT_TRUE(program.SetRunning(nRun, nEvent, "Heat 1", false));
  pAnswer = program.Ask(MSG_BACKUP, "Race");
  ASSERT_NE(pAnswer, nullptr);
  EXPECT_EQ(pAnswer->m_bNoAnswer, 1u);
  std::map<std::string, std::string> now;
  for (const auto& entry : fs::directory_iterator(backup)) now[entry.path().filename().string()] = apptest::ReadFile(entry.path());
  EXPECT_TRUE(now == earlier) << "the earlier backup is not as it was";
  EXPECT_TRUE(apptest::WaitForDayLog(program.Data(), "the earlier backup there is kept")) << apptest::DayLog(program.Data());
  program.Stop();

  // Two restores of it in a row: what each replaced is kept in a folder of its own.
  ASSERT_NE(program.Start(), nullptr);
  for (int i = 0; i < 2; ++i) {
    program.Ask(MSG_RESTORE, "Race");
    ASSERT_TRUE(program.Resubscribe()) << apptest::DayLog(program.Data());
  }
  std::vector<uint64_t> kept;
  for (const auto& entry : fs::directory_iterator(program.DataFile("Backup")))
    if (entry.is_directory() && fs::exists(entry.path() / "Passings.data"))
      kept.push_back(fs::file_size(entry.path() / "Passings.data"));
  std::sort(kept.begin(), kept.end());
  // The first restore replaced the passings no backup held; the second, the restored ones.
  EXPECT_EQ(kept, (std::vector<uint64_t>{4 + 65 * 3002u, 4 + 65 * 3005u}));
  program.Stop();
  program.Start();
  EXPECT_EQ(program.RunPassings(nRun), 2);
  program.Stop();
}

// With the data folder taking nothing (a full disk), a backup holds what the Data Manager holds:
// a run added since restores.
TEST(DataManagerCrashProgramTest, ABackupWhileTheDataFolderTakesNothingHoldsTheRaceAsItStands) {
  CProgram program;
  ASSERT_NE(program.Start(), nullptr);
  const int32_t nEvent = program.AddEvent("Spring Cup");
  ASSERT_GT(program.AddRun(nEvent, "Heat 1"), 0);
  int32_t nFinal = -1;
  {
    persisttest::CImmutable frozen(program.DataFile("").string());
    if (!frozen.IsSet()) GTEST_SKIP() << "the immutable flag cannot be set here";
    nFinal = program.AddRun(nEvent, "Final");
    ASSERT_GT(nFinal, 0);
    std::unique_ptr<CMessage> pAnswer = program.Ask(MSG_BACKUP, "Race");
    ASSERT_NE(pAnswer, nullptr);
    EXPECT_EQ(pAnswer->m_bNoAnswer, 0u);
    program.Kill();
  }
  SSnapshotReader lost(program.Start().get());
  EXPECT_EQ(lost.Run(nFinal), nullptr) << "the disk was full: the new run never reached it";
  program.Ask(MSG_RESTORE, "Race");
  ASSERT_TRUE(program.Resubscribe()) << apptest::DayLog(program.Data());
  program.Stop();
  SSnapshotReader restored(program.Start().get());
  ASSERT_NE(restored.Run(nFinal), nullptr);
  EXPECT_EQ(restored.Run(nFinal)->GetName(), "Final");
  program.Stop();
}

}  // namespace
