// A storm of console requests at the Data Manager in a real kernel: 200 competitors added to the
// current run, one request each and none waited for, while the decoder module delivers a
// passing every 20 ms. Measured: the time until all 200 are announced, and the longest gap
// between two announcements of passings (113) from the storm's start until then; once on a disk
// whose every flush takes 10 ms (the platform's flushes and SQLite's), once on the same disk
// with flushes free, in the same run. The data folder lies in RAM, where a flush itself costs
// nothing, so that only the injected delay counts.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DataManagerBenchSupport.h"
#include "dataclient/DMComm.h"
#include "datamanager/DMCompetitor.h"
#include "datamanager/DataManager.h"
#include "datamanager/DataProtocol.h"
#include "foundation/DebugPrint.h"
#include "kernel/BaseModule.h"
#include "kernel/KernelThread.h"
#include "kernel/MessageIds.h"
#include "model/BaseEvent.h"
#include "model/BasePassing.h"
#include "model/BaseRun.h"
#include "platform/DiskFlush.h"
#include "platform/Event.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kAdds = 200;
constexpr auto kPassingEvery = std::chrono::milliseconds(20);
// These are module addresses. Data Manager, decoder and console are registered with the kernel in
// RunStorm, while kCommander is only a source address that marks a message as an order from the
// benchmark itself.
constexpr uint16_t kConsole = 0x30;
constexpr uint16_t kDecoder = 3;
constexpr uint16_t kCommander = 0x50;
constexpr uint16_t kCmdSetUp = 0x7301;
constexpr uint16_t kCmdStorm = 0x7302;

// --- a slow disk --------------------------------------------------------------------------------

std::atomic<int> g_nFlushDelayMs{0};
// Counts over the whole process and is not reset between storms, so RunStorm takes the difference
// of two readings.
std::atomic<int> g_nFlushes{0};

// Runs on whichever thread flushes, hence the atomics. With a delay of 0 it only counts, so the
// free and the slow storm take the same path through the hook and the file wrapper.
void SlowFlush() {
  ++g_nFlushes;
  if (const int n = g_nFlushDelayMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(n));
}

// SQLite's files: the default file system's, with the delay before each sync. The real file
// lives in the memory SQLite gives the wrapper; only its method table is swapped.
struct SSlowMethods {
  // Must stay the first member: SQLite is handed the address of methods, and SlowSync casts that
  // address back to the whole struct to find pReal.
  sqlite3_io_methods methods;
  const sqlite3_io_methods* pReal;
};
sqlite3_vfs* g_pRealVfs = nullptr;
sqlite3_vfs g_slowVfs;
std::mutex g_methodsMutex;
// One wrapper for each method table the real file system hands out, since it may use several.
// Entries are not erased, so an open file's pMethods stays valid until the process ends.
std::map<const sqlite3_io_methods*, std::unique_ptr<SSlowMethods>> g_methods;

// SQLite calls this through the swapped table. The delay comes first, then the real sync with the
// same file and flags, so its result code reaches SQLite unchanged.
int SlowSync(sqlite3_file* pFile, int nFlags) {
  SlowFlush();
  return reinterpret_cast<const SSlowMethods*>(pFile->pMethods)->pReal->xSync(pFile, nFlags);
}

int SlowOpen(sqlite3_vfs*, const char* pszName, sqlite3_file* pFile, int nFlags, int* pOutFlags) {
  // The real VFS is passed as the first argument, not the wrapper, because its xOpen expects its
  // own object. The file memory suffices because g_slowVfs copies szOsFile along with the other
  // fields.
  const int nResult = g_pRealVfs->xOpen(g_pRealVfs, pszName, pFile, nFlags, pOutFlags);
  // After a failed open there may be no method table to wrap. SQLite then sees the real result and
  // does not use the file.
  if (nResult != SQLITE_OK || !pFile->pMethods) return nResult;
  // Files can be opened on several threads at once, and the lookup may insert into the map.
  std::lock_guard<std::mutex> lock(g_methodsMutex);
  std::unique_ptr<SSlowMethods>& pSlow = g_methods[pFile->pMethods];
  if (!pSlow) {
    pSlow = std::make_unique<SSlowMethods>();
    // The copy keeps locking, reading, writing and the rest at the real functions. Only xSync is
    // diverted.
    pSlow->methods = *pFile->pMethods;
    pSlow->methods.xSync = &SlowSync;
    pSlow->pReal = pFile->pMethods;
  }
  pFile->pMethods = &pSlow->methods;
  return nResult;
}

void InstallSlowDisk() {
  // Set on each call, because the benchmark takes the hook away at its end.
  platform::SetDiskFlushHook(&SlowFlush);
  // The VFS is installed once. A second pass would find the wrapper as the default and store it as
  // the real one, and SlowOpen would then call itself without end.
  if (g_pRealVfs) return;
  g_pRealVfs = sqlite3_vfs_find(nullptr);
  g_slowVfs = *g_pRealVfs;
  g_slowVfs.zName = "velion-slow-disk";
  // The copied link belongs to SQLite's own list; registering sets it anew.
  g_slowVfs.pNext = nullptr;
  g_slowVfs.xOpen = &SlowOpen;
  // The 1 makes it the default, so databases opened without naming a VFS go through it. SQLite
  // keeps the pointer, which is why g_slowVfs is a global.
  sqlite3_vfs_register(&g_slowVfs, 1);
}

// --- the modules ----------------------------------------------------------------------------------

// The decoder module: takes the Data Manager's subscription.
class CDecoderStandIn : public CBaseModule {
 public:
  // Answers the subscription and nothing else. The passings do not come from here: the thread in
  // RunStorm posts them under this module's address.
  std::unique_ptr<CMessage> HandleMessage(CMessage& message) override {
    if (message.m_nId != MSG_DEC_SUBSCRIBE) return nullptr;
    auto pAnswer = std::make_unique<CMessage>(MSG_DEC_SUBSCRIBE, message);
    pAnswer->WriteUInt(0).WriteString("bench");
    return pAnswer;
  }
  void SendToClients(const CMessage&, uint32_t) override {}
};

// The console: subscribes, sets up a running heat it follows, then adds the competitors when
// told, and notes when each announcement arrives.
class CConsole : public CBaseModule {
 public:
  // Orders are told apart from announcements by the sender's module id, so they are neither timed
  // nor counted. SetUp and Storm run inside this call.
  std::unique_ptr<CMessage> HandleMessage(CMessage& message) override {
    if (message.m_From.nModuleId == kCommander) {
      if (message.m_nId == kCmdSetUp) SetUp();
      if (message.m_nId == kCmdStorm) Storm();
      return nullptr;
    }
    // Taken before the lock, so that waiting for the mutex does not shift the arrival time.
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (message.m_nId == MSG_PASSINGS_ADDED) m_passings.push_back(now);
    // The storm numbers its requests from 1, so an announcement with inner id 0 or less is not
    // counted. The increment comes last in the condition, and the equality lets m_done be set
    // once, at the 200th.
    if (message.m_nId == MSG_COMPETITOR_ADDED && message.m_nInnerId > 0 && ++m_nAdded == kAdds) {
      m_answered = now;
      m_done.Set();
    }
    return nullptr;
  }
  void SendToClients(const CMessage&, uint32_t) override {}

  std::mutex m_mutex;
  std::vector<Clock::time_point> m_passings;
  Clock::time_point m_started, m_answered;
  int m_nAdded = 0;
  platform::CEvent m_ready, m_done;

 private:
  // Sends one request to the Data Manager and blocks until the reply is there. SetUp needs this,
  // as each step uses what the one before has created.
  std::unique_ptr<CMessage> Ask(uint16_t nId, const std::function<void(CMessage&)>& write) {
    auto p = std::make_unique<CMessage>(nId, CModuleAddress(CDataManager::kModuleId, 0, 0));
    if (write) write(*p);
    return KernelSendMessageAndWait(std::move(p));
  }
  template <class T>
  static void WriteForm(CMessage& m, T& object) {
    // The object goes into a scratch buffer first, because the request carries its form without
    // the leading four bytes that Serialize writes.
    CZBBuffer form;
    object.Serialize(form, false);
    m.WriteBytes(form.GetData() + 4, form.GetLength() - 4);
  }
  void SetUp() {
    Ask(MSG_SUBSCRIBE, [](CMessage& m) { m.WriteUInt(1).WriteUInt(kDataProtocolWord); });
    std::unique_ptr<CMessage> pEvent = Ask(MSG_EVENT_ADDED, [](CMessage& m) {
      CBaseEvent event;
      event.SetName("Storm Cup");
      event.SetParentId(-1);
      m.WriteUInt(0);
      WriteForm(m, event);
    });
    // Without a reply the id becomes -1, and the run is then added under that event id.
    const int32_t nEvent = pEvent ? pEvent->GetInt() : -1;
    std::unique_ptr<CMessage> pRun = Ask(MSG_RUN_ADDED, [&](CMessage& m) {
      CBaseRun run;
      run.SetName("Heat");
      run.SetEventId(nEvent);
      run.SetFlags(CBaseRun::kFlagAlways | CBaseRun::kFlagCurrent);
      m.WriteUInt(0);
      WriteForm(m, run);
    });
    m_nRun = pRun ? pRun->GetInt() : -1;
    // Following the run comes after adding it, since its id is known only from the reply. m_ready
    // is set last, so RunStorm cannot start the storm before all four requests are through.
    Ask(MSG_RUN_SUBSCRIBE, [this](CMessage& m) { m.WriteInt(m_nRun); });
    m_ready.Set();
  }
  void Storm() {
    {
      // RunStorm reads m_started under the same mutex. The clock starts before the first request
      // is built, so building and sending all 200 counts as well.
      std::lock_guard<std::mutex> lock(m_mutex);
      m_started = Clock::now();
    }
    for (int i = 1; i <= kAdds; ++i) {
      auto p = std::make_unique<CMessage>(MSG_COMPETITOR_ADDED, CModuleAddress(CDataManager::kModuleId, 0, 0));
      // The inner id marks the announcement as belonging to the storm when it comes back to
      // HandleMessage.
      p->m_nInnerId = i;
      p->WriteInt(m_nRun).WriteUInt(1);
      CDMCompetitor rider(0);
      rider.SetNumber(std::to_string(i));
      // Riders get 5001 to 5200, while the decoder thread's transponders start at 9001, so no
      // passing belongs to a rider being added.
      rider.SetTransponderAt(0, 5000 + static_cast<uint32_t>(i));
      rider.Serialize(*p, false);
      KernelSendMessage(std::move(p));
    }
  }

  int32_t m_nRun = -1;
};

struct SStorm {
  double dAnsweredMs = 0;
  double dLongestGapMs = 0;
  int nFlushes = 0;
};

// One storm on a fresh data folder and kernel, every flush taking that long.
SStorm RunStorm(int nFlushDelayMs) {
  dmbench::CTempFolder folder(true);
  CKernelIdentity own;
  own.nComputerId = 0x0000AABBCCDDEE01;
  own.nProcessId = 4242;
  own.strDataFolder = folder.Path();
  CNGSMessageQueue host;
  auto pKernel = std::make_unique<CKernelThread>(&host, own);
  SDataManagerSetup setup;
  setup.strDataFolder = folder.Path();
  setup.strHostName = "bench";
  setup.isFatFileSystem = [](const std::string&) { return false; };
  CConsole* pConsole = nullptr;
  pKernel->RegisterModule(CModuleDescriptor(CDataManager::kModuleId, CDataManager::kModuleName, 0,
                                            [setup] { return static_cast<CBaseModule*>(new CDataManager(setup)); }));
  pKernel->RegisterModule(CModuleDescriptor(kDecoder, "Decoder Manager", 0,
                                            [] { return static_cast<CBaseModule*>(new CDecoderStandIn); }));
  // The factory runs in the kernel and leaves the new module in pConsole, which is read only after
  // the wait below has seen the modules initialised.
  pKernel->RegisterModule(CModuleDescriptor(kConsole, "Console", 0, [&] {
    pConsole = new CConsole;
    return static_cast<CBaseModule*>(pConsole);
  }));
  pKernel->Start();
  pKernel->RequestStartAllModules();
  // One notice for each of the three modules registered above; other host messages are taken and
  // dropped.
  for (int nSeen = 0; nSeen < 3;) {
    std::unique_ptr<CMessage> p = host.Get(true);
    if (p && p->m_nId == MSG_HOST_MODULE_INITIALISED) ++nSeen;
  }
  const auto command = [&](uint16_t nId) {
    auto p = std::make_unique<CMessage>(nId, kConsole, 0, 0);
    p->SetSource(CModuleAddress(kCommander, own.nProcessId, own.nComputerId));
    pKernel->Post(std::move(p));
  };
  command(kCmdSetUp);
  pConsole->m_ready.Wait();

  // Set only now, so that start and setup run without delay in both storms.
  g_nFlushDelayMs = nFlushDelayMs;
  std::atomic<bool> bStop{false};
  std::thread decoder([&] {
    for (int32_t nId = 1; !bStop; ++nId) {
      auto p = std::make_unique<CMessage>(MSG_DEC_PASSINGS, CDataManager::kModuleId, 0, 0);
      p->SetSource(CModuleAddress(kDecoder, own.nProcessId, own.nComputerId));
      p->WriteUInt(0xFFFFFFFF).WriteUInt(1);
      CBasePassing passing(0);
      // Passing 3, for example, has transponder 9003 and RTC time 3,000,000: the ids and times
      // rise, and no transponder comes twice.
      passing.SetTransponder(9000 + nId);
      passing.SetDecoderId(0x123456);
      passing.SetDecoderPassingId(nId);
      passing.SetRtcTime(1000000LL * nId);
      passing.Serialize(*p, false);
      pKernel->Post(std::move(p));
      std::this_thread::sleep_for(kPassingEvery);
    }
  });
  // The passings flow before the storm begins.
  std::this_thread::sleep_for(10 * kPassingEvery);
  // Read after the lead-in of about ten passings, so that flushes from the start, the setup and
  // the lead-in are left out.
  const int nFlushesBefore = g_nFlushes.load();
  command(kCmdStorm);
  pConsole->m_done.Wait();
  const int nFlushes = g_nFlushes.load() - nFlushesBefore;
  bStop = true;
  // The thread posts to the kernel through a reference, so it must have ended before pKernel is
  // reset.
  decoder.join();
  g_nFlushDelayMs = 0;

  SStorm storm;
  storm.nFlushes = nFlushes;
  {
    std::lock_guard<std::mutex> lock(pConsole->m_mutex);
    const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    storm.dAnsweredMs = ms(pConsole->m_answered - pConsole->m_started);
    // The start counts as the first mark and the last announcement as the final one. With a start
    // at 0, passings at 15 and 40 and the end at 100 ms, the gaps are 15, 25 and 60, so the result
    // is 60.
    Clock::time_point last = pConsole->m_started;
    for (const Clock::time_point& t : pConsole->m_passings) {
      if (t < pConsole->m_started) continue;
      // Times were appended in order of arrival, so nothing after this one can lie inside the
      // storm. The decoder runs on a little past the end.
      if (t > pConsole->m_answered) break;
      storm.dLongestGapMs = std::max(storm.dLongestGapMs, ms(t - last));
      last = t;
    }
    storm.dLongestGapMs = std::max(storm.dLongestGapMs, ms(pConsole->m_answered - last));
  }
  // Ends the modules while the locals they refer to still exist, and after the last use of
  // pConsole.
  pKernel.reset();
  return storm;
}

// Both storms run within one iteration, so the benchmark's own time covers the two together with
// their setup. The counters carry the actual results.
void BM_CompetitorStorm(benchmark::State& state) {
  SetDebugOutputEnabled(false);
  InstallSlowDisk();
  SStorm free, slow;
  for (auto _ : state) {
    free = RunStorm(0);
    slow = RunStorm(static_cast<int>(state.range(0)));
  }
  state.counters["answered_ms_flushes_free"] = free.dAnsweredMs;
  state.counters["answered_ms"] = slow.dAnsweredMs;
  state.counters["ratio_to_flushes_free"] = free.dAnsweredMs > 0 ? slow.dAnsweredMs / free.dAnsweredMs : 0;
  state.counters["longest_passing_gap_ms_flushes_free"] = free.dLongestGapMs;
  state.counters["longest_passing_gap_ms"] = slow.dLongestGapMs;
  state.counters["flushes_flushes_free"] = free.nFlushes;
  state.counters["flushes"] = slow.nFlushes;
  platform::SetDiskFlushHook(nullptr);
}
// One iteration, since each storm builds a kernel and a data folder of its own. Real time is used
// because the work happens on other threads than this one. The argument is the delay per flush in
// ms.
BENCHMARK(BM_CompetitorStorm)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
