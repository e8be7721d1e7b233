/*
 * Runs a whole kernel inside the test process and checks module start, shutdown, peer messages,
 * timers, hot keys, configuration saving and the shared clock. CTestHost plays the main loop: the
 * kernel posts notices to its queue, and callbacks such as OnKernelReady and OnQuit run only while
 * a test pumps that queue. StartKernel sets the registration callback, creates the kernel and
 * waits for the ready notice; only then can StartAll or a single start request find the modules.
 * Modules write what they see to a recorder shared with the test, which can still be read after
 * they have ended. TearDown deletes the kernel.
 */
#include "kernel/KernelStartStop.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/XMLDocument.h"
#include "kernel/HotKeys.h"
#include "kernel/KernelObserver.h"
#include "kernel/KernelServices.h"
#include "kernel/KernelTestSupport.h"
#include "kernel/KernelThread.h"
#include "kernel/LoggingThread.h"
#include "kernel/MessageIds.h"
#include "kernel/ModuleContainer.h"
#include "kernel/Package.h"
#include "platform/Clock.h"
#include "platform/SharedMemory.h"

namespace fs = std::filesystem;
using namespace kerneltest;

namespace {

// The identity the kernel under test runs with. Messages that play a peer must differ from it in
// the process or the computer, or they would count as the kernel's own.
constexpr int64_t kOwnComputer = 0x0000123456789ABC;
constexpr uint32_t kOwnProcess = 4321;

// The host: drains its queue on the test's thread, as the main loop does.
class CTestHost : public CKernelObserver {
 public:
  void OnMessagePosted() override {}
  // The callback runs on the pumping thread before the pump tests its condition again, so when
  // StartKernel sees the count at 1 the modules are already registered.
  void OnKernelReady(int64_t nComputerId) override {
    ++m_nReady;
    m_nReadyComputer = nComputerId;
    if (m_fnReady) m_fnReady();
  }
  void OnModuleInitialised(uint16_t nModuleId) override { m_initialised.push_back(nModuleId); }
  void OnQuit() override { ++m_nQuits; }

  // The condition is tested before each message, so the pump stops as soon as it holds and leaves
  // later messages queued for the next call. Callbacks run on the caller's thread, which is why
  // the counters below need no lock. The result is false once the limit has passed with the
  // condition still unmet.
  bool PumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (std::unique_ptr<CMessage> p = Get(false)) {
        DispatchObserverMessage(*p);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return true;
  }
  // Handles what arrives within the time.
  void PumpFor(std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    // The extra second keeps the limit from ending the pump before the condition does.
    PumpUntil([&] { return std::chrono::steady_clock::now() > until; }, span + std::chrono::seconds(1));
  }

  int m_nReady = 0;
  int64_t m_nReadyComputer = 0;
  std::function<void()> m_fnReady;
  std::vector<uint16_t> m_initialised;
  int m_nQuits = 0;
};

// Never consents to a shutdown that is not forced.
class CStubbornModule : public CProbeModule {
 public:
  using CProbeModule::CProbeModule;
  bool CanStop() override { return false; }
};

// Takes its time to end, as a module saving large files does.
class CSlowModule : public CProbeModule {
 public:
  using CProbeModule::CProbeModule;
  // 1500 ms is longer than the 200 ms wait one test sets and far shorter than the default of 30 s.
  // With the short wait the time runs out first; with the default the module ends first.
  ~CSlowModule() override { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); }
};

// Hands the Data Manager its last messages as it ends, as the decoder module hands on the
// passings already in its queue.
class CLastWordsModule : public CProbeModule {
 public:
  // The receiving test picks these messages out of the Data Manager's record by this id.
  static constexpr uint16_t kLastWord = 80;
  static constexpr uint32_t kCount = 500;
  using CProbeModule::CProbeModule;
  // The body of this destructor runs before the base class is taken down, so KernelSendMessage can
  // still be used here.
  ~CLastWordsModule() override {
    for (uint32_t i = 0; i < kCount; ++i) {
      auto p = std::make_unique<CMessage>(kLastWord, CModuleAddress(4, 0, 0));
      p->WriteUInt(i);
      KernelSendMessage(std::move(p));
    }
  }
};

// A module as the tests see it. The factory given to the kernel copies pSeen, so the record
// outlives the module and can show its destruction.
struct SModule {
  uint16_t nId;
  std::string strName;
  std::shared_ptr<CRecorder> pSeen = std::make_shared<CRecorder>();
};

// The files of the folder whose names begin with the prefix, one after the other.
std::string ReadLogs(const fs::path& folder, const std::string& strPrefix = std::string()) {
  std::string all;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
    // Searching backwards from position 0 can match only at the start of the name; the default
    // empty prefix lets every file through.
    if (entry.path().filename().string().rfind(strPrefix, 0) != 0) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    all += ss.str();
  }
  return all;
}

// The lines of the shutdown progress, in the order written, from captured standard error.
std::vector<std::string> ProgressLines(const std::string& strErr) {
  std::vector<std::string> lines;
  std::stringstream ss(strErr);
  std::string line;
  while (std::getline(ss, line)) {
    // getline leaves the carriage return of a CRLF line end in place, and the exact comparisons in
    // the tests would fail on it.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // No mark is the beginning of another, so a line is taken at most once.
    for (const char* pszMark : {"   - Stopping modules:", "     + Request for stop:", "     + Module stopped :",
                                "   - All modules have stopped", "     + Request for shutdown:"}) {
      if (line.rfind(pszMark, 0) == 0) lines.push_back(line);
    }
  }
  return lines;
}

class KernelStartStopTest : public ::testing::Test {
 protected:
  // Also reached by tests that have deleted the kernel themselves, so DeleteKernel has to bear a
  // second call.
  void TearDown() override { m_host.DeleteKernel(); }

  CKernelIdentity Identity() const {
    CKernelIdentity own;
    own.nComputerId = kOwnComputer;
    own.nProcessId = kOwnProcess;
    own.nProductId = 23;
    own.nAddress = 0x0100007F;
    own.nRole = kRoleDataServer;
    own.strDataFolder = m_folder.DataFolder();
    return own;
  }

  // The kernel with its services running and the modules registered on its ready notice.
  CKernelThread* StartKernel(std::vector<CModuleDescriptor> descriptors) {
    // The descriptors are captured by copy because the callback runs later, from the pump, and
    // stays in the host after this method has returned.
    m_host.m_fnReady = [this, descriptors] {
      for (const CModuleDescriptor& d : descriptors) m_host.GetKernel()->RegisterModule(d);
    };
    CKernelThread* pKernel = m_host.CreateKernel(Identity());
    EXPECT_NE(nullptr, pKernel);
    // Waits for exactly one notice, so a test that starts a second kernel on the same host must
    // set m_nReady back to 0 first.
    EXPECT_TRUE(m_host.PumpUntil([&] { return m_host.m_nReady == 1; }));
    return pKernel;
  }

  static CModuleDescriptor Probe(const SModule& module) {
    // Only the recorder is captured, not the reference to the SModule, because the factory runs
    // when the module starts. A module started twice writes to the same record both times.
    auto pSeen = module.pSeen;
    return CModuleDescriptor(module.nId, module.strName, 0, [pSeen] { return new CProbeModule(pSeen); });
  }

  bool StartAll(CKernelThread* pKernel, size_t nModules) {
    pKernel->RequestStartAllModules();
    // m_initialised grows over the whole test, so nModules is the total expected so far, not the
    // number this call starts.
    return m_host.PumpUntil([&] { return m_host.m_initialised.size() == nModules; });
  }

  CKernelStartStop& StartStop() { return *m_host.GetKernelStartStop(); }

  // Declared before the host, and so destroyed after it: the folder is still there while the host
  // goes.
  CTempFolder m_folder;
  CTestHost m_host;
};

// (module id, active) of every announcement a module received, in order.
std::vector<std::pair<uint16_t, int64_t>> Announced(CRecorder& seen) {
  // The address names the module being announced, not the sender, and nInnerId carries its state:
  // {4, 0} is module 4, known but not started.
  std::vector<std::pair<uint16_t, int64_t>> out;
  for (const SSeen& s : seen.ItemsWithId(kSeenAnnounced)) {
    EXPECT_EQ(kOwnProcess, s.from.nProcessId);
    EXPECT_EQ(kOwnComputer, s.from.nComputerId);
    out.emplace_back(s.from.nModuleId, s.nInnerId);
  }
  return out;
}

TEST_F(KernelStartStopTest, ModulesStartedInTurnLearnOfEachOtherInOrder) {
  SModule files{1, "File Server"}, data{4, "Data Manager"}, results{5, "Result Manager"};
  CKernelThread* pKernel = StartKernel({Probe(files), Probe(data), Probe(results)});
  EXPECT_EQ(kOwnComputer, m_host.m_nReadyComputer);

  // One at a time, each once the previous one has its module list.
  size_t nStarted = 0;
  for (SModule* pModule : {&files, &data, &results}) {
    pKernel->RequestStartStopModule(pModule->nId, true);
    ++nStarted;
    ASSERT_TRUE(m_host.PumpUntil([&] { return m_host.m_initialised.size() == nStarted; }));
    // A starting module first receives one announcement for each of the three registered modules.
    // Without this wait the next start could get in before the list is made, and {4, 0} in the
    // first module's list might arrive as {4, 1}.
    ASSERT_TRUE(pModule->pSeen->WaitUntil([](const std::vector<SSeen>& items) {
      size_t n = 0;
      for (const SSeen& s : items) n += s.nId == kSeenAnnounced;
      return n >= 3;
    }));
  }
  // The last start's announcement reaches each module on its own thread.
  for (auto [pModule, nAnnounced] : {std::pair<SModule*, size_t>{&files, 5}, {&data, 4}, {&results, 3}}) {
    // The count is copied under a new name because lambdas could not capture a structured binding
    // directly before C++20.
    ASSERT_TRUE(pModule->pSeen->WaitUntil([n = nAnnounced](const std::vector<SSeen>& items) {
      size_t nSeen = 0;
      for (const SSeen& s : items) nSeen += s.nId == kSeenAnnounced;
      return nSeen >= n;
    }));
  }
  EXPECT_EQ((std::vector<uint16_t>{1, 4, 5}), m_host.m_initialised);

  using List = std::vector<std::pair<uint16_t, int64_t>>;
  // The module list when it starts, then each later start.
  EXPECT_EQ((List{{1, 1}, {4, 0}, {5, 0}, {4, 1}, {5, 1}}), Announced(*files.pSeen));
  EXPECT_EQ((List{{1, 1}, {4, 1}, {5, 0}, {5, 1}}), Announced(*data.pSeen));
  EXPECT_EQ((List{{1, 1}, {4, 1}, {5, 1}}), Announced(*results.pSeen));
  for (SModule* pModule : {&files, &data, &results}) EXPECT_EQ(1u, pModule->pSeen->Count(kSeenStart));
}

TEST_F(KernelStartStopTest, StartAllStartsEveryRegisteredModule) {
  SModule files{1, "File Server"}, data{4, "Data Manager"}, results{5, "Result Manager"};
  CKernelThread* pKernel = StartKernel({Probe(results), Probe(files), Probe(data)});
  ASSERT_TRUE(StartAll(pKernel, 3));
  std::vector<uint16_t> initialised = m_host.m_initialised;
  // All modules start together and report in whatever order their threads get there, so only the
  // set of ids is compared.
  std::sort(initialised.begin(), initialised.end());
  EXPECT_EQ((std::vector<uint16_t>{1, 4, 5}), initialised);
  // However the threads ran, every module ends up knowing all three as started.
  for (SModule* pModule : {&files, &data, &results}) {
    SCOPED_TRACE(pModule->strName);
    EXPECT_TRUE(pModule->pSeen->WaitUntil([](const std::vector<SSeen>& items) {
      // Keeps the latest state for each id. A module listed as 0 and announced as 1 afterwards
      // ends at 1, so the condition holds however many announcements came before.
      std::map<uint16_t, int64_t> last;
      for (const SSeen& s : items)
        if (s.nId == kSeenAnnounced) last[s.from.nModuleId] = s.nInnerId;
      return last == std::map<uint16_t, int64_t>{{1, 1}, {4, 1}, {5, 1}};
    }));
  }
}

TEST_F(KernelStartStopTest, ForcedShutdownStopsEveryModuleThenQuits) {
  SModule files{1, "File Server"}, data{4, "Data Manager"}, results{5, "Result Manager"};
  CKernelThread* pKernel = StartKernel({Probe(files), Probe(data), Probe(results)});
  ASSERT_TRUE(StartAll(pKernel, 3));

  testing::internal::CaptureStderr();
  // 1 forces the shutdown, so no module is asked for consent; 0 asks first. That is why the
  // progress below has no request for shutdown.
  pKernel->RequestShutdown(1);
  const bool bQuit = m_host.PumpUntil([&] { return m_host.m_nQuits == 1; });
  // Pumps on a little so that a second quit, if one came, would be counted.
  m_host.PumpFor(std::chrono::milliseconds(50));
  // The capture ends before the first assertion that can leave the test; otherwise standard error
  // would stay captured for the tests after it.
  const std::vector<std::string> lines = ProgressLines(testing::internal::GetCapturedStderr());
  ASSERT_TRUE(bQuit);
  EXPECT_EQ(1, m_host.m_nQuits);
  for (SModule* pModule : {&files, &data, &results}) EXPECT_EQ(1u, pModule->pSeen->Count(kSeenDestroyed));

  // Requests in ascending id, the Data Manager's once the others have stopped (in whatever
  // order they came); the end once.
  ASSERT_EQ(8u, lines.size());
  EXPECT_EQ("   - Stopping modules:", lines[0]);
  EXPECT_EQ("     + Request for stop: 0x0001 (File Server)", lines[1]);
  EXPECT_EQ("     + Request for stop: 0x0005 (Result Manager)", lines[2]);
  std::vector<std::string> stopped(lines.begin() + 3, lines.begin() + 5);
  std::sort(stopped.begin(), stopped.end());
  EXPECT_EQ((std::vector<std::string>{"     + Module stopped : 0x0001", "     + Module stopped : 0x0005"}), stopped);
  EXPECT_EQ("     + Request for stop: 0x0004 (Data Manager)", lines[5]);
  EXPECT_EQ("     + Module stopped : 0x0004", lines[6]);
  EXPECT_EQ("   - All modules have stopped, shutting down.", lines[7]);

  // Shutdown mode: a further request changes nothing.
  pKernel->RequestShutdown(0);
  m_host.PumpFor(std::chrono::milliseconds(50));
  EXPECT_EQ(1, m_host.m_nQuits);
}

// What a module sends the Data Manager up to its own stop still reaches it: the Data Manager
// stops only after the others, and module-to-module messages flow during the shutdown.
TEST_F(KernelStartStopTest, WhatTheOthersSendBeforeTheyStopReachesTheDataManager) {
  SModule decoders{3, "Decoder Manager"}, data{4, "Data Manager"}, results{5, "Result Manager"};
  auto pDecoderSeen = decoders.pSeen;
  CKernelThread* pKernel = StartKernel(
      {CModuleDescriptor(3, "Decoder Manager", 0, [pDecoderSeen] { return new CLastWordsModule(pDecoderSeen); }),
       Probe(data), Probe(results)});
  ASSERT_TRUE(StartAll(pKernel, 3));

  pKernel->RequestShutdown(1);
  ASSERT_TRUE(m_host.PumpUntil([&] { return m_host.m_nQuits == 1; }));
  // Read only after the quit, when the Data Manager has stopped, so nothing more can be added to
  // its record.
  const std::vector<SSeen> seen = data.pSeen->Items();
  size_t nWords = 0;
  bool bDestroyed = false;
  for (const SSeen& s : seen) {
    if (s.nId == kSeenDestroyed) bDestroyed = true;
    if (s.nId != CLastWordsModule::kLastWord) continue;
    // The message was built with a destination only, so the sender's address is filled in on the
    // way.
    EXPECT_EQ(3, s.from.nModuleId);
    // The record keeps the order of events, so a word found after the destruction mark would have
    // come too late.
    EXPECT_FALSE(bDestroyed);
    ++nWords;
  }
  // Exactly 500: none lost and none delivered twice.
  EXPECT_EQ(CLastWordsModule::kCount, nWords);
  EXPECT_EQ(1u, data.pSeen->Count(kSeenDestroyed));
}

TEST_F(KernelStartStopTest, ForcedShutdownWithoutActiveModulesQuitsAtOnce) {
  SModule files{1, "File Server"};
  CKernelThread* pKernel = StartKernel({Probe(files)});  // registered, never started
  pKernel->RequestShutdown(1);
  EXPECT_TRUE(m_host.PumpUntil([&] { return m_host.m_nQuits == 1; }));
  // The module was never created, so there is nothing to destroy and no stop to wait for.
  EXPECT_EQ(0u, files.pSeen->Count(kSeenDestroyed));
}

TEST_F(KernelStartStopTest, ShutdownThatAsksFirstWaitsForEveryAnswer) {
  SModule files{1, "File Server"}, data{4, "Data Manager"};
  CKernelThread* pKernel = StartKernel({Probe(files), Probe(data)});
  ASSERT_TRUE(StartAll(pKernel, 2));

  testing::internal::CaptureStderr();
  pKernel->RequestShutdown(0);
  const bool bQuit = m_host.PumpUntil([&] { return m_host.m_nQuits == 1; });
  const std::vector<std::string> lines = ProgressLines(testing::internal::GetCapturedStderr());
  ASSERT_TRUE(bQuit);
  ASSERT_GE(lines.size(), 3u);
  // Both questions come before the heading of the stop phase, in ascending id: stopping begins
  // only once every module has consented. The later stop lines can vary in order and are not
  // compared here.
  EXPECT_EQ("     + Request for shutdown: 0x0001 (File Server)", lines[0]);
  EXPECT_EQ("     + Request for shutdown: 0x0004 (Data Manager)", lines[1]);
  EXPECT_EQ("   - Stopping modules:", lines[2]);
  EXPECT_EQ(1u, files.pSeen->Count(kSeenDestroyed));
  EXPECT_EQ(1u, data.pSeen->Count(kSeenDestroyed));
}

TEST_F(KernelStartStopTest, ModuleThatRefusesKeepsTheProgramRunningUntilAForcedRequest) {
  SModule files{1, "File Server"}, data{4, "Data Manager"};
  auto pDataSeen = data.pSeen;
  {
    // The wait comes from the configuration, in seconds.
    CKernelConfig config;
    config.Open(m_folder.DataFolder(), kRoleDataServer);
    config.SetValue(CKernelStartStop::kKeyShutdownWait, "1");
    std::string strError;
    ASSERT_TRUE(config.Save(strError)) << strError;
  }
  CKernelThread* pKernel = StartKernel(
      {Probe(files), CModuleDescriptor(4, "Data Manager", 0, [pDataSeen] { return new CStubbornModule(pDataSeen); })});
  ASSERT_TRUE(StartAll(pKernel, 2));

  // The refusal holds well past the wait: nothing stops, the program runs on.
  pKernel->RequestShutdown(0);
  // 2.5 s spans two full waits of 1 s, so a warning repeated at each wait would be in the log
  // twice; the second search below, from just after the first find, would then hit.
  m_host.PumpFor(std::chrono::milliseconds(2500));
  EXPECT_EQ(0, m_host.m_nQuits);
  EXPECT_EQ(0u, files.pSeen->Count(kSeenDestroyed));
  EXPECT_EQ(0u, data.pSeen->Count(kSeenDestroyed));

  // A forced request ends it.
  pKernel->RequestShutdown(1);
  ASSERT_TRUE(m_host.PumpUntil([&] { return m_host.m_nQuits == 1; }));
  EXPECT_EQ(1u, data.pSeen->Count(kSeenDestroyed));
  EXPECT_EQ(1u, files.pSeen->Count(kSeenDestroyed));
  // The logging service writes on its own thread, so the log is read only after the kernel has
  // ended and its lines are on disk.
  m_host.DeleteKernel();
  const std::string strLog = ReadLogs(m_folder.Path() / "Log");
  // Told once, after the wait, naming only the module that has not consented.
  const std::string strWaiting = "No consent to shut down after 1 s from 0x0004 (Data Manager); waiting";
  const size_t nFirst = strLog.find(strWaiting);
  EXPECT_NE(std::string::npos, nFirst) << strLog;
  EXPECT_EQ(std::string::npos, strLog.find(strWaiting, nFirst + 1)) << strLog;
  EXPECT_NE(std::string::npos, strLog.find("Module 0x0004 (Data Manager) did not answer")) << strLog;
  // Module 1 consented at once, so neither the waiting line nor the line on missing answers may
  // name it.
  EXPECT_EQ(std::string::npos, strLog.find("Module 0x0001")) << strLog;
  EXPECT_EQ(std::string::npos, strLog.find("0x0001 (File Server)")) << strLog;
}

TEST_F(KernelStartStopTest, ForcedRequestEndsTheWaitForAnswers) {
  SModule data{4, "Data Manager"};
  auto pSeen = data.pSeen;
  CKernelThread* pKernel =
      StartKernel({CModuleDescriptor(4, "Data Manager", 0, [pSeen] { return new CStubbornModule(pSeen); })});
  ASSERT_TRUE(StartAll(pKernel, 1));
  pKernel->RequestShutdown(0);
  // Gives the question time to go out, so the forced request arrives while the kernel is waiting
  // for the answer.
  m_host.PumpFor(std::chrono::milliseconds(100));
  pKernel->RequestShutdown(1);  // the default wait of 30 s is not waited out
  EXPECT_TRUE(m_host.PumpUntil([&] { return m_host.m_nQuits == 1; }, std::chrono::seconds(5)));
}

TEST_F(KernelStartStopTest, ModuleThatDoesNotStopInTimeIsReportedAndTheProgramQuits) {
  SModule files{1, "File Server"}, data{4, "Data Manager"};
  auto pDataSeen = data.pSeen;
  CKernelThread* pKernel = StartKernel(
      {Probe(files), CModuleDescriptor(4, "Data Manager", 0, [pDataSeen] { return new CSlowModule(pDataSeen); })});
  // In milliseconds here, while the configuration value is in seconds. Set before the shutdown is
  // requested, since the wait is measured from there.
  StartStop().SetShutdownWait(200);
  ASSERT_TRUE(StartAll(pKernel, 2));

  pKernel->RequestShutdown(1);
  ASSERT_TRUE(m_host.PumpUntil([&] { return m_host.m_nQuits == 1; }, std::chrono::seconds(5)));
  // The quit came while the slow module was still ending.
  EXPECT_EQ(0u, data.pSeen->Count(kSeenDestroyed));
  m_host.DeleteKernel();
  EXPECT_EQ(1u, data.pSeen->Count(kSeenDestroyed));
  const std::string strLog = ReadLogs(m_folder.Path() / "Log");
  EXPECT_NE(std::string::npos, strLog.find("Module 0x0004 (Data Manager) did not stop within 200 ms")) << strLog;
}

TEST_F(KernelStartStopTest, PeerMessagesDoNotEndTheWaitForTheOwnModulesToStop) {
  constexpr uint32_t kPeerProcess = 99;
  struct SCase {
    const char* pszName;
    uint16_t nId;
    CModuleAddress from;
    uint32_t nValue;
  };
  // Each case looks like a message that would end the stop wait, with the id, module number and
  // value of the real one. Only the process in the source address, 99 and not 4321, tells it
  // apart.
  const SCase cases[] = {
      {"a peer's module of the same id stopped", MSG_MODULE_STATE, CModuleAddress(4, kPeerProcess, kOwnComputer), 0},
      {"a peer kernel's wake-up with the stop wait's tag", MSG_NOTIFY_KERNEL,
       CModuleAddress(0, kPeerProcess, kOwnComputer), 1},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    // The host is shared by both rounds. StartKernel waits for one ready notice and StartAll for
    // one initialised module, so figures left from the first round would mislead both.
    m_host.m_nReady = 0;
    m_host.m_nQuits = 0;
    m_host.m_initialised.clear();
    SModule data{4, "Data Manager"};
    auto pSeen = data.pSeen;
    CKernelThread* pKernel =
        StartKernel({CModuleDescriptor(4, "Data Manager", 0, [pSeen] { return new CSlowModule(pSeen); })});
    ASSERT_TRUE(StartAll(pKernel, 1));

    pKernel->RequestShutdown(1);
    auto pHostile = std::make_unique<CMessage>(c.nId, CModuleAddress(0, kOwnProcess, 0));
    pHostile->SetSource(c.from);
    pHostile->WriteUInt(c.nValue);
    // Posted after the shutdown request, so the kernel handles it while the module is still in its
    // 1.5 s of ending.
    pKernel->Post(std::move(pHostile));
    ASSERT_TRUE(m_host.PumpUntil([&] { return m_host.m_nQuits == 1; }, std::chrono::seconds(10)));
    // The quit waited for the slow module itself.
    EXPECT_EQ(1u, data.pSeen->Count(kSeenDestroyed));
    m_host.DeleteKernel();
  }
}

TEST_F(KernelStartStopTest, StrayShutdownAnswerDoesNotStopTheProgram) {
  SModule files{1, "File Server"};
  CKernelThread* pKernel = StartKernel({Probe(files)});
  ASSERT_TRUE(StartAll(pKernel, 1));
  // An answer with no question before it: no shutdown was requested. The source is the process's
  // own module, so only the missing request can be the reason for ignoring it.
  auto pAnswer = std::make_unique<CMessage>(MSG_SHUTDOWN_QUERY, CModuleAddress(0, 0, 0));
  pAnswer->SetSource(CModuleAddress(1, kOwnProcess, kOwnComputer));
  pKernel->Post(std::move(pAnswer));
  m_host.PumpFor(std::chrono::milliseconds(100));
  EXPECT_EQ(0, m_host.m_nQuits);
  EXPECT_EQ(0u, files.pSeen->Count(kSeenDestroyed));
}

TEST_F(KernelStartStopTest, StopAllModulesStopsWithoutShuttingDown) {
  SModule files{1, "File Server"}, data{4, "Data Manager"};
  CKernelThread* pKernel = StartKernel({Probe(files), Probe(data)});
  ASSERT_TRUE(StartAll(pKernel, 2));
  pKernel->RequestStopAllModules();
  // These waits do not pump the host: the recorder is filled from the module's thread.
  ASSERT_TRUE(files.pSeen->WaitForId(kSeenDestroyed));
  ASSERT_TRUE(data.pSeen->WaitForId(kSeenDestroyed));
  m_host.PumpFor(std::chrono::milliseconds(50));
  EXPECT_EQ(0, m_host.m_nQuits);
  // The program runs on: a module can start again.
  pKernel->RequestStartStopModule(4, true);
  // Two starts from StartAll and the new one make three, as the list is not cleared in between.
  EXPECT_TRUE(m_host.PumpUntil([&] { return m_host.m_initialised.size() == 3; }));
}

TEST_F(KernelStartStopTest, ModuleGetsTimerTicksThroughTheKernel) {
  auto pSeen = std::make_shared<CRecorder>();
  CKernelThread* pKernel = StartKernel({CModuleDescriptor(4, "Data Manager", 0, [pSeen] {
    return new CProbeModule(pSeen, nullptr, [](CProbeModule& m) { m.RequestTimer(100); });
  })});
  ASSERT_TRUE(StartAll(pKernel, 1));
  // Two ticks from a single request show that the timer repeats.
  EXPECT_TRUE(pSeen->WaitForId(kSeenTimer, 2));
}

// A fault inside a module's handler: the module goes on with its next message, and its report
// is the one the main loop writes (system, stack, registers), the fault's own text escaped.
TEST_F(KernelStartStopTest, AFaultInAModuleWritesAWholeReportAndTheModuleGoesOn) {
  auto pSeen = std::make_shared<CRecorder>();
  // Atomic because the handler counts on the module's thread, and shared so that the count lives
  // as long as the handler that holds it.
  auto pTicks = std::make_shared<std::atomic<int>>(0);
  CKernelThread* pKernel = StartKernel({CModuleDescriptor(4, "Data Manager", 0, [pSeen, pTicks] {
    return new CProbeModule(
        pSeen, nullptr, [](CProbeModule& m) { m.RequestTimer(50); },
        [pTicks](CProbeModule&) {
          // Only the first tick throws. The text contains markup and a closing message tag, which
          // would end the element early if written as it is.
          if (++*pTicks == 1) throw std::runtime_error("rider <17> & \"team\" </message>");
        });
  })});
  ASSERT_TRUE(StartAll(pKernel, 1));
  // Three recorded ticks mean that the module kept receiving after the first one threw.
  EXPECT_TRUE(pSeen->WaitForId(kSeenTimer, 3));

  std::string strReport;
  // The report goes to a file of its own. Waiting for the closing tag keeps the test from parsing
  // a half-written one.
  ASSERT_TRUE(m_host.PumpUntil([&] {
    strReport = ReadLogs(m_folder.Path() / "Log", "error-");
    return strReport.find("</errorreport>") != std::string::npos;
  }));
  CXMLDocument report;
  ASSERT_TRUE(report.LoadString(strReport)) << report.GetResultText() << "\n" << strReport;
  // The report is walked with a cursor: FindElement moves among siblings, EnterElement goes down
  // and LeaveElement comes back up. Each LeaveElement below is needed before the next section can
  // be found.
  ASSERT_TRUE(report.FindElement("errorreport") && report.EnterElement());
  ASSERT_TRUE(report.FindElement("message"));
  EXPECT_NE(std::string::npos, report.GetContent().find("caused a Microsoft C++ Exception (0xe06d7363)"));
  EXPECT_NE(std::string::npos, report.GetContent().find("Module 0x0004 failed to handle message 0x"));
  // The parser gives the text back unescaped, so it must equal what was thrown.
  EXPECT_NE(std::string::npos, report.GetContent().find(": rider <17> & \"team\" </message>")) << report.GetContent();
  ASSERT_TRUE(report.FindElement("system") && report.EnterElement());
  EXPECT_TRUE(report.FindElement("time"));
  ASSERT_TRUE(report.FindElement("modulename"));
  EXPECT_FALSE(report.GetContent().empty());
  EXPECT_TRUE(report.FindElement("processor"));
  EXPECT_TRUE(report.FindElement("memory"));
  report.LeaveElement();
  ASSERT_TRUE(report.FindElement("registers") && report.EnterElement());
  int nRegisters = 0;
  while (report.FindElement()) ++nRegisters;
  EXPECT_EQ(12, nRegisters);
  report.LeaveElement();
  ASSERT_TRUE(report.FindElement("stack") && report.EnterElement());
  ASSERT_TRUE(report.FindElement("frames") && report.EnterElement());
  EXPECT_TRUE(report.FindElement("frame"));
}

TEST_F(KernelStartStopTest, HotKeyClaimReachesTheTable) {
  auto pSeen = std::make_shared<CRecorder>();
  CKernelThread* pKernel = StartKernel({CModuleDescriptor(4, "Data Manager", 0, [pSeen] {
    return new CProbeModule(pSeen, nullptr, [](CProbeModule& m) {
      // The all-zero address means the kernel, which passes the claim on to the hook table.
      auto pClaim = std::make_unique<CMessage>(MSG_HOTKEY_REGISTER, CModuleAddress(0, 0, 0));
      pClaim->WriteUInt(1).WriteInt(0x10074);
      m.KernelSendMessage(std::move(pClaim));
    });
  })});
  ASSERT_TRUE(StartAll(pKernel, 1));
  CKeyClient client;
  // The claim travels from the module's thread through the kernel, so the table is polled.
  // FindClient fills client on success, and the address must be the full one of the module, with
  // process and computer.
  EXPECT_TRUE(m_host.PumpUntil([&] { return StartStop().GetServices().GetHooks()->FindClient(0x10074, client); }));
  EXPECT_EQ(CModuleAddress(4, kOwnProcess, kOwnComputer), client.GetAddress());
}

TEST_F(KernelStartStopTest, KernelEndWritesTheConfiguration) {
  CKernelThread* pKernel = StartKernel({});
  pKernel->RequestApplianceMode(1);
  pKernel->RequestSetRemote("\\\\timing\\races");
  // Time for the kernel's thread to take up both requests, so that the missing file below shows
  // they were handled without a save.
  m_host.PumpFor(std::chrono::milliseconds(50));
  const fs::path config = m_folder.Path() / "Config" / "Server.xml";
  EXPECT_FALSE(fs::exists(config));  // written only when the kernel ends
  m_host.DeleteKernel();

  CKernelConfig written;
  ASSERT_TRUE(written.Load(config.string()));
  std::string strValue;
  EXPECT_TRUE(written.GetValue("QXConnection", strValue, ""));
  EXPECT_EQ("enabled", strValue);
  EXPECT_TRUE(written.GetValue("Remote", strValue, ""));
  EXPECT_EQ("\\\\timing\\races", strValue);
  // Nothing in the test sets the language, so the value shows that settings left alone are written
  // too. The fallback passed is empty and cannot be the source of it.
  EXPECT_TRUE(written.GetValue("Language", strValue, ""));
  EXPECT_EQ("9", strValue);
}

TEST_F(KernelStartStopTest, FailedConfigurationSaveIsReported) {
  {
    // With a plain file under that name the folder cannot be created, so the save has nowhere to
    // write. The block closes the stream before the kernel starts.
    std::ofstream block(m_folder.Path() / "Config");  // a file where the folder belongs
    block << "x";
  }
  StartKernel({});
  // Captured only from here, because the save takes place when the kernel is deleted.
  testing::internal::CaptureStderr();
  m_host.DeleteKernel();
  const std::string strErr = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, strErr.find("Configuration not saved")) << strErr;
  const std::string strLog = ReadLogs(m_folder.Path() / "Log");
  EXPECT_NE(std::string::npos, strLog.find("configerror")) << strLog;
}

TEST_F(KernelStartStopTest, PeerAnnouncementReachesTheLocalModulesOnly) {
  constexpr int64_t kPeerComputer = 0x0000AA0000000001;
  constexpr uint32_t kPeerProcess = 99;
  SModule files{1, "File Server"};
  auto pSent = std::make_shared<CRecorder>();
  // Built directly, not through the host's CreateKernel, so that the peer's link and the module
  // are in place before Start. It is a local and ends with the test, ahead of the fixture.
  CKernelStartStop startStop(&m_host, Identity(), false);
  CKernelThread& kernel = startStop.GetKernel();
  std::unique_ptr<CProcessLink> pLink = std::make_unique<CLinkStub>(pSent, kPeerComputer, kPeerProcess);
  ASSERT_TRUE(kernel.AddComputer(kPeerComputer, 0x0200007F)->AddAcceptedLink(pLink));
  kernel.RegisterModule(Probe(files));
  ASSERT_TRUE(startStop.Start());
  kernel.RequestStartAllModules();
  ASSERT_TRUE(m_host.PumpUntil([&] { return m_host.m_initialised.size() == 1; }));
  ASSERT_TRUE(files.pSeen->WaitForId(kSeenAnnounced));  // its own start, from the module list
  // The module's own start may already have been announced to the peer, so only what is sent after
  // this point counts.
  const size_t nSentBefore = pSent->Count(MSG_MODULE_ANNOUNCE);

  // Every call sends from the same peer; the parameters change only what the message claims. The
  // fields are written in the order the kernel reads them, so they must stay in this sequence.
  auto Announce = [&kernel](int64_t nComputerId, uint32_t nProcessId, uint16_t nModuleId, uint32_t bActive) {
    auto p = std::make_unique<CMessage>(MSG_MODULE_ANNOUNCE, CModuleAddress(0, kOwnProcess, 0));
    p->SetSource(CModuleAddress(0, kPeerProcess, kPeerComputer));
    p->WriteInt64(nComputerId).WriteUInt(0x0200007F).WriteUInt(nProcessId).WriteUShort(nModuleId);
    p->WriteString("Decoder Manager").WriteUInt(0).WriteUInt(bActive);
    kernel.Post(std::move(p));
  };
  // A peer cannot describe this process's modules, nor a process it does not have.
  Announce(kOwnComputer, kOwnProcess, 1, 0);
  Announce(kPeerComputer, 5, 3, 1);
  Announce(kPeerComputer, kPeerProcess, 3, 1);
  // The three messages are handled in the order posted. Had either of the first two been accepted,
  // it would have arrived second, in place of the valid one, and the total would be above 2.
  ASSERT_TRUE(files.pSeen->WaitForId(kSeenAnnounced, 2));
  m_host.PumpFor(std::chrono::milliseconds(50));

  const std::vector<SSeen> announced = files.pSeen->ItemsWithId(kSeenAnnounced);
  ASSERT_EQ(2u, announced.size());
  EXPECT_EQ(CModuleAddress(3, kPeerProcess, kPeerComputer), announced[1].from);
  EXPECT_EQ(1, announced[1].nInnerId);
  // The first message called module 1 inactive, and that must not have changed the kernel's own
  // record.
  EXPECT_TRUE(kernel.FindModule(1)->IsActive());
  EXPECT_EQ(nSentBefore, pSent->Count(MSG_MODULE_ANNOUNCE));  // not sent on to peers
}

TEST_F(KernelStartStopTest, StartSetsTheServerClockAtOnceAndTheLogIsNamedWithToday) {
  // The program's record on a clock of its own that nobody has set yet, as after a reboot.
  CPackageEnvironment env;
  env.strProgramFile = "/opt/velion/VelionCyclingServer";
  env.strDataVariable = m_folder.Path().string();
  CProductPackage package(env);
  package.SetRole(kRoleDataServer);
  // Ports the system picks: the role's own may be taken by another server on this machine.
  fs::create_directories(m_folder.Path() / "Config");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the kernel can read it.
  std::ofstream(m_folder.Path() / "Config" / "Server.xml", std::ios::binary)
      << "<?xml version=\"1.0\"?>\r\n<Kernel>\r\n<ConnectionPort>0</ConnectionPort>\r\n"
         "<TimeServicePort>0</TimeServicePort>\r\n<DiscoveryPort>0</DiscoveryPort>\r\n</Kernel>\r\n";
  // The process id keeps test runs side by side on separate clocks; the unlink clears one left by
  // a run that broke off.
  const std::string strClock = "/VLNTest-start-" + std::to_string(getpid());
  platform::CSharedMemory::Unlink(strClock);
  ASSERT_EQ(1, package.InitSharedClock(strClock));
  CPackage::SetInstance(&package);
  // Runs on every way out, a failed assertion included. It is declared after the package and so
  // destroyed before it: the kernel ends while the package it uses is still alive and set.
  // TearDown would be too late for that.
  struct SCleanUp {
    CTestHost& host;
    std::string strClock;
    ~SCleanUp() {
      host.DeleteKernel();
      CPackage::SetInstance(nullptr);
      platform::CSharedMemory::Unlink(strClock);
    }
  } cleanUp{m_host, strClock};

  auto LocalDate = [] {
    const time_t now = time(nullptr);
    struct tm parts {};
    localtime_r(&now, &parts);
    char sz[16];
    std::strftime(sz, sizeof sz, "%Y-%m-%d", &parts);
    return std::string(sz);
  };
  // The date is taken before and after the run, so a run across midnight may match either day.
  const std::string strDayBefore = LocalDate();
  ASSERT_NE(nullptr, m_host.CreateKernel());
  const int64_t nExpected = platform::WallMicros() - package.GetClockShift();
  // Within one second, in microseconds. Checked before any pumping, so the clock has to be set by
  // the time CreateKernel returns.
  EXPECT_LT(std::llabs(package.GetServerTime() - nExpected), 1000000) << package.GetServerTime();
  ASSERT_TRUE(m_host.PumpUntil([&] { return m_host.m_nReady == 1; }));
  // The logging service opens the day's file on its own thread; its stop has it done.
  m_host.DeleteKernel();
  const std::string strDayAfter = LocalDate();

  std::vector<std::string> logs;
  for (const fs::directory_entry& entry : fs::directory_iterator(m_folder.Path() / "Log"))
    logs.push_back(entry.path().filename().string());
  ASSERT_EQ(1u, logs.size());
  EXPECT_TRUE(logs[0] == strDayBefore + ".log" || logs[0] == strDayAfter + ".log") << logs[0];
}

// A server that starts again on this boot of the computer finds the shared clock where its last
// run (or a server beside it) steered it onto the decoders' time base: within a second of the
// wall clock it goes on from there, so that the consoles reading it see no jump; further off, it
// is set to the wall clock as after a reboot.
TEST_F(KernelStartStopTest, StartKeepsAClockSetNearTheWallClockAndSetsOneFarOff) {
  fs::create_directories(m_folder.Path() / "Config");
  std::ofstream(m_folder.Path() / "Config" / "Server.xml", std::ios::binary)
      << "<?xml version=\"1.0\"?>\r\n<Kernel>\r\n<ConnectionPort>0</ConnectionPort>\r\n"
         "<TimeServicePort>0</TimeServicePort>\r\n<DiscoveryPort>0</DiscoveryPort>\r\n</Kernel>\r\n";
  CPackageEnvironment env;
  env.strProgramFile = "/opt/velion/VelionCyclingServer";
  env.strDataVariable = m_folder.Path().string();
  // 0.4 s ahead and 0.7 s behind lie within the second and are kept; 5 s ahead lies outside it and
  // is replaced.
  for (const int64_t nSteered : {int64_t{400'000}, int64_t{-700'000}, int64_t{5'000'000}}) {
    SCOPED_TRACE(nSteered);
    const std::string strClock = "/VLNTest-kept-" + std::to_string(getpid()) + "-" + std::to_string(nSteered);
    platform::CSharedMemory::Unlink(strClock);
    {
      // The server before it, gone.
      CProductPackage before(env);
      ASSERT_EQ(1, before.InitSharedClock(strClock));
      // Server time is the local counter plus the offset, less the shift. An offset of wall time +
      // nSteered - counter therefore makes the clock run nSteered ahead of the wall clock.
      before.SetClockOffset(platform::WallMicros() + nSteered - CPackage::GetLocalCounter(), before.GetClockShift());
    }
    CProductPackage package(env);
    package.SetRole(kRoleDataServer);
    // Opens the same name again and so finds the offset the first package left there.
    ASSERT_EQ(1, package.InitSharedClock(strClock));
    CPackage::SetInstance(&package);
    struct SCleanUp {
      CTestHost& host;
      std::string strClock;
      ~SCleanUp() {
        host.DeleteKernel();
        CPackage::SetInstance(nullptr);
        platform::CSharedMemory::Unlink(strClock);
      }
    } cleanUp{m_host, strClock};
    // The ready count goes on rising from round to round, so each round compares with the value
    // before its own start.
    const int nReady = m_host.m_nReady;
    ASSERT_NE(nullptr, m_host.CreateKernel());
    const bool bKept = nSteered < 1'000'000 && nSteered > -1'000'000;
    const int64_t nExpected = platform::WallMicros() - package.GetClockShift() + (bKept ? nSteered : 0);
    // The tolerance of 100 ms must stay below the smallest steering. A clock wrongly reset in the
    // 400 ms case would be off by 400000 and fail.
    EXPECT_LT(std::llabs(package.GetServerTime() - nExpected), 100'000) << package.GetServerTime() - nExpected;
    ASSERT_TRUE(m_host.PumpUntil([&] { return m_host.m_nReady > nReady; }));
  }
}

// A service that refuses to start, as a listener whose port is taken.
class CRefusingService : public CKernelService {
 public:
  std::string GetName() const override { return "Connection service"; }
  std::string Start() override { return "Could not start the Socket Listener on port 51742: Error 98"; }
  void Stop() override {}
};

TEST_F(KernelStartStopTest, ServiceThatCannotStartShutsTheProgramDown) {
  {
    CKernelStartStop startStop(&m_host, Identity(), false);
    startStop.GetServices().Add(CKernelServices::kOrderListener, CKernelServices::kAllRoles,
                                std::make_unique<CRefusingService>());
    testing::internal::CaptureStderr();
    // Start succeeds even though a service will fail; the failure shows afterwards as a quit, with
    // no ready notice before it.
    ASSERT_TRUE(startStop.Start());
    const bool bQuit = m_host.PumpUntil([&] { return m_host.m_nQuits == 1; });
    const std::string strErr = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(bQuit);
    EXPECT_EQ(0, m_host.m_nReady);
    EXPECT_NE(std::string::npos, strErr.find("Could not start the Socket Listener on port 51742: Error 98")) << strErr;
    EXPECT_TRUE(startStop.GetServices().GetLogging()->IsRunning());  // the services run until the end
  }
  const std::string strLog = ReadLogs(m_folder.Path() / "Log");
  EXPECT_NE(std::string::npos, strLog.find("serviceserror")) << strLog;
  EXPECT_NE(std::string::npos, strLog.find("Shutdown forced")) << strLog;
}

}  // namespace
