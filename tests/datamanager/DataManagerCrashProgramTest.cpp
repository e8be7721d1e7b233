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

#include "DataConsoleSupport.h"
#include "PassingTestSupport.h"
#include "PersistenceTestSupport.h"
#include "app/LinkedConsoleSupport.h"
#include "app/ServerProcessSupport.h"
#include "dataclient/DataTestSupport.h"
#include "datamanager/DataProtocol.h"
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
using dataprogram::kConsoleModule;
using dataprogram::kResultManager;

constexpr uint16_t kRunning = CBaseRun::kFlagCurrent;

// The built program on a data folder with one console linked and subscribed to its Data
// Manager; ended by a kill or in order, and started again on the same folder.
class CProgram {
 public:
  CProgram() { apptest::WriteTestConfiguration(m_data); }
  ~CProgram() {
    m_pConsole.reset();
    if (m_pServer && !m_pServer->HasExited()) Stop();
  }
  const fs::path& Data() const { return m_data; }
  fs::path DataFile(const std::string& strName) const { return m_data / "Data" / strName; }
  CDataConsole& Console() { return *m_pConsole; }

  // The snapshot the console was given; null when the program did not come up.
  std::unique_ptr<CMessage> Start() {
    m_pConsole.reset();
    const int nPort = dataprogram::StartProgram(m_pServer, m_data);
    if (nPort <= 0) return nullptr;
    m_pConsole = std::make_unique<CDataConsole>();
    if (!m_pConsole->Link(static_cast<uint16_t>(nPort))) return nullptr;
    if (!m_pConsole->Ask(kConsoleModule, MSG_SUBSCRIBE,
                         [](CMessage& m) { m.WriteUInt(1).WriteUInt(kDataProtocolWord); }, false))
      return nullptr;
    return m_pConsole->Ask(kConsoleModule, MSG_ALL_DATA, nullptr, true);
  }
  void Kill() {
    m_pConsole.reset();
    m_pServer->Signal(SIGKILL);
    EXPECT_EQ(m_pServer->WaitExit(), 128 + SIGKILL);
  }
  void Stop() {
    m_pConsole.reset();
    m_pServer->Signal(SIGTERM);
    EXPECT_EQ(m_pServer->WaitExit(), 0) << m_pServer->Err().Text();
  }
  // After a restore, which lets every client go: the console subscribes again.
  bool Resubscribe() {
    if (!m_pConsole->WaitFor(MSG_UNSUBSCRIBE)) return false;
    m_pConsole->Seen(MSG_UNSUBSCRIBE).clear();
    return m_pConsole->Ask(kConsoleModule, MSG_SUBSCRIBE,
                           [](CMessage& m) { m.WriteUInt(1).WriteUInt(kDataProtocolWord); }, false) &&
           m_pConsole->Ask(kConsoleModule, MSG_ALL_DATA, nullptr, true);
  }

  // --- what the console asks for
  int32_t AddEvent(const std::string& strName) {
    std::unique_ptr<CMessage> p = m_pConsole->Ask(kConsoleModule, MSG_EVENT_ADDED, [&](CMessage& m) {
      CBaseEvent event;
      event.SetName(strName);
      event.SetParentId(-1);
      event.SetTrackId(0);
      event.Serialize(m, false);
    }, true);
    return p && !p->m_bNoAnswer ? p->GetInt() : -1;
  }
  int32_t AddRun(int32_t nEvent, const std::string& strName) {
    std::unique_ptr<CMessage> p = m_pConsole->Ask(kConsoleModule, MSG_RUN_ADDED, apptest::RunForm(0, nEvent, strName, 0), true);
    return p && !p->m_bNoAnswer ? p->GetInt() : -1;
  }
  // Starts or stops the run; true once the program answered.
  bool SetRunning(int32_t nRun, int32_t nEvent, const std::string& strName, bool bRunning) {
    const uint16_t nFlags = bRunning ? kRunning : CBaseRun::kFlagPassings;
    std::unique_ptr<CMessage> p =
        m_pConsole->Ask(kConsoleModule, MSG_RUN_MODIFIED, apptest::RunForm(nRun, nEvent, strName, nFlags), true);
    return p && p->m_nId == MSG_RUN_MODIFIED && !p->m_bNoAnswer;
  }
  // The riders of the run, which the console follows from then on (id, last name, values).
  std::vector<std::unique_ptr<CBaseCompetitor>> Follow(int32_t nRun) {
    std::vector<std::unique_ptr<CBaseCompetitor>> riders;
    std::unique_ptr<CMessage> p =
        m_pConsole->Ask(kConsoleModule, MSG_RUN_SUBSCRIBE, [=](CMessage& m) { m.WriteInt(nRun); }, true);
    if (!p || p->m_bNoAnswer) return riders;
    p->GetInt();
    const uint32_t nCount = p->GetUInt();
    for (uint32_t i = 0; i < nCount && !p->IsFailed(); ++i) {
      auto pRider = std::make_unique<CBaseCompetitor>();
      pRider->SetId(p->GetInt());
      pRider->Serialize(*p, true);
      riders.push_back(std::move(pRider));
    }
    return riders;
  }
  void Release(int32_t nRun) {
    m_pConsole->Send(MSG_RUN_RELEASE, [=](CMessage& m) { m.WriteInt(nRun); });
  }
  // Riders whose values are "<name>:<key of the field>" for the competitor fields of the
  // snapshot; true once announced.
  bool AddRiders(int32_t nRun, const std::vector<std::string>& names, const std::vector<std::string>& keys) {
    const size_t nBefore = m_pConsole->Seen(MSG_COMPETITOR_ADDED).size();
    m_pConsole->Send(MSG_COMPETITOR_ADDED, [&](CMessage& m) {
      m.WriteInt(nRun).WriteUInt(static_cast<uint32_t>(names.size()));
      for (const std::string& strName : names) {
        CBaseCompetitor rider;
        rider.SetLastName(strName);
        for (size_t i = 0; i < keys.size(); ++i) rider.SetAdditional(static_cast<int>(i), strName + ":" + keys[i]);
        rider.Serialize(m, false);
      }
    });
    size_t nSeen = 0;
    return m_pConsole->WaitFor(MSG_COMPETITOR_ADDED, [&](CMessage&) { return ++nSeen > nBefore; }) != nullptr;
  }
  // A console's passings for the run (113); true once announced under the run's id.
  bool AddClientPassings(int32_t nRun, uint32_t nFirst, int nCount) {
    std::vector<std::unique_ptr<CDMPassing>> owned;
    std::vector<std::pair<int32_t, const CBasePassing*>> items;
    for (int i = 0; i < nCount; ++i) {
      owned.push_back(passingtest::MakePassing(nFirst + static_cast<uint32_t>(i), 0x10));
      items.emplace_back(0, owned.back().get());
    }
    const size_t nBefore = m_pConsole->Seen(MSG_PASSINGS_ADDED).size();
    m_pConsole->Send(MSG_PASSINGS_ADDED, passingtest::PassingItems(nRun, items));
    size_t nSeen = 0;
    return m_pConsole->WaitFor(MSG_PASSINGS_ADDED, [&](CMessage& m) { return ++nSeen > nBefore && m.GetInt() == nRun; });
  }
  // The number of passings the run holds (112), -1 without an answer.
  int64_t RunPassings(int32_t nRun) {
    std::unique_ptr<CMessage> p =
        m_pConsole->Ask(kConsoleModule, MSG_RUN_PASSINGS, [=](CMessage& m) { m.WriteInt(nRun); }, true);
    if (!p || p->m_bNoAnswer || p->m_nId != MSG_RUN_PASSINGS) return -1;
    p->GetInt();
    const uint32_t nCount = p->GetUInt();
    m_pConsole->Send(MSG_RUN_PASSINGS_RELEASE, [=](CMessage& m) { m.WriteInt(nRun); });
    return nCount;
  }
  // 4 or 5; the answer (no-answer marked) or null.
  std::unique_ptr<CMessage> Ask(uint16_t nId, const std::string& strFolder) {
    return m_pConsole->Ask(kConsoleModule, nId, [&](CMessage& m) {
      m.WriteString(strFolder);
      if (nId == MSG_RESTORE) m.WriteUInt(0);
    }, true);
  }

 private:
  kerneltest::CTempFolder m_root;
  fs::path m_data = m_root.Path() / "data";
  std::unique_ptr<apptest::CProgramRun> m_pServer;
  std::unique_ptr<CDataConsole> m_pConsole;
};

// The race data of a snapshot as a console's data client holds it.
struct SSnapshotReader {
  explicit SSnapshotReader(CMessage* pSnapshot) {
    client.Bind();
    if (!pSnapshot) return;
    const std::vector<uint8_t> bytes(pSnapshot->GetData(), pSnapshot->GetData() + pSnapshot->GetLength());
    client.Deliver(datactest::kLocal, MSG_ALL_DATA,
                   [&](CMessage& m) { m.WriteBytes(bytes.data(), static_cast<uint32_t>(bytes.size())); });
  }
  const CRun* Run(int32_t nRun) const { return client.data.FindRun(nRun); }
  // The run's ranges, first and last record.
  std::vector<std::pair<int32_t, int32_t>> Ranges(int32_t nRun) const {
    std::vector<std::pair<int32_t, int32_t>> out;
    if (const CRun* p = Run(nRun))
      for (const CBaseRange* pRange : p->GetRanges()) out.emplace_back(pRange->GetFrom(), pRange->GetTo());
    return out;
  }
  std::vector<std::string> SharedFieldKeys() {
    std::vector<std::string> keys;
    if (CObjectVector<CBaseField>* pFields = client.data.GetFieldList(3))
      for (const CBaseField* pField : *pFields) keys.push_back(pField->GetKey());
    return keys;
  }
  datactest::SClient client;
};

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
  EXPECT_EQ(program.RunPassings(nFirst), 3);
  EXPECT_EQ(program.RunPassings(nSecond), 3);
  program.Kill();

  ASSERT_NE(program.Start(), nullptr);
  EXPECT_EQ(program.RunPassings(nFirst), 3);
  EXPECT_EQ(program.RunPassings(nSecond), 3);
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

// Runs the program with its files limited to that size (a medium that fills up), as a child
// of this process with SIGXFSZ ignored; the limit holds only for that child.
std::unique_ptr<CMessage> StartLimited(CProgram& program, rlim_t nLimit) {
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit limited = saved;
  limited.rlim_cur = nLimit;
  if (::setrlimit(RLIMIT_FSIZE, &limited) != 0) return nullptr;
  std::unique_ptr<CMessage> pSnapshot = program.Start();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  return pSnapshot;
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
  EXPECT_NE(apptest::DayLog(program.Data()).find("the earlier backup there is kept"), std::string::npos);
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
// a run started since restores as running.
TEST(DataManagerCrashProgramTest, ABackupWhileTheDataFolderTakesNothingHoldsTheRaceAsItStands) {
  CProgram program;
  ASSERT_NE(program.Start(), nullptr);
  const int32_t nEvent = program.AddEvent("Spring Cup");
  const int32_t nRun = program.AddRun(nEvent, "Heat 1");
  {
    persisttest::CImmutable frozen(program.DataFile("").string());
    if (!frozen.IsSet()) GTEST_SKIP() << "the immutable flag cannot be set here";
    ASSERT_TRUE(program.SetRunning(nRun, nEvent, "Heat 1", true));
    std::unique_ptr<CMessage> pAnswer = program.Ask(MSG_BACKUP, "Race");
    ASSERT_NE(pAnswer, nullptr);
    EXPECT_EQ(pAnswer->m_bNoAnswer, 0u);
    program.Kill();
  }
  SSnapshotReader lost(program.Start().get());
  ASSERT_NE(lost.Run(nRun), nullptr);
  EXPECT_FALSE(lost.Run(nRun)->GetFlags() & kRunning) << "the disk was full: the start never reached it";
  program.Ask(MSG_RESTORE, "Race");
  ASSERT_TRUE(program.Resubscribe()) << apptest::DayLog(program.Data());
  program.Stop();
  SSnapshotReader restored(program.Start().get());
  ASSERT_NE(restored.Run(nRun), nullptr);
  EXPECT_TRUE(restored.Run(nRun)->GetFlags() & kRunning);
  program.Stop();
}

}  // namespace
