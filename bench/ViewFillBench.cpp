// Large views on a race of 300 riders over 100 laps (30,000 passings), driven through the Result
// Manager the way its tests drive it, its queue played first in, first out: what a console
// sends, the Data Manager's passings and the view steps the module posts to itself.
//
// Memory: the heap one "lgView_LapTimes" holds once filled (heap_MB_per_view, from the
// allocator, and estimate_MB_per_view, the generator's own count, which its cap uses).
//
// Delay: a passing arrives every 10 ms of the clock and reaches the console that follows the
// run's laps when the module has handled it; meanwhile ten consoles open a view of all laps each
// (each its own, 50 ms apart). max_delay_ms is the longest wait of a passing for the module,
// beside none_max_delay_ms, the same race with no view opened, measured in the same run. The
// design aims at 100 ms or less.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "results/ResultTableTestSupport.h"
#include "views/DataViewService.h"
#include "views/ViewGenerator.h"

using namespace tabletest;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kViews = 10;
constexpr auto kPassingEvery = std::chrono::milliseconds(10);
constexpr auto kOpenEvery = std::chrono::milliseconds(50);

size_t HeapInUse() { return mallinfo2().uordblks; }

CViewGenerator* g_pGenerator = nullptr;
std::unique_ptr<CViewService> Service(CBaseModule* pManager, CData* pData, CPracticeTable* pPractice) {
  return CreateDataViewService(pManager, pData, pPractice, [](CViewGenerator& generator) { g_pGenerator = &generator; });
}

SRunSetup RaceRun() {
  SRunSetup r;
  r.nFlags = CBaseRun::kFlagAlways | CBaseRun::kFlagCurrent | CBaseRun::kFlagPassings | CBaseRun::kFlagStartFlag;
  return r;
}

// The module with the race loaded and console 1 following the run's laps.
struct SRaceModule {
  SRaceModule() : m(&Service) {
    m.Bind();
    m.FromDataManager(MSG_ALL_DATA, SnapshotWithTimelines(STrackSetup(), RaceRun()));
    RunTable(m).SetClock([] { return kStart + 48LL * 3600 * kSecond; });
    m.Subscribe(Console(0), 1);
    m.Subscribe(Console(1), 1);
    m.Receive(Console(1), MSG_RESULT_ROWS, [](CMessage& msg) { msg.WriteUInt(kRun); });
    const SRace race{300, 100, 0, 90 * kSecond, 1};
    SendRiders(m, RidersOf(race));
    SendPassings(m, PassingsOf(race));
    m.Clear();
  }
  void Open(uint32_t nHandle) {
    m.Receive(Console(0), MSG_VIEW_OPEN, [nHandle](CMessage& msg) {
      msg.WriteString("lgView_LapTimes").WriteUInt(nHandle);
      CParameters params;
      params.Set("UniqueID", static_cast<uint32_t>(kRun));
      // Each console's own view: the parameters differ.
      params.Set("Console", nHandle);
      params.Serialize(msg, false);
    });
  }
  bool Filling() const {
    for (const CBaseView* pView : g_pGenerator->GetViews())
      if (pView->IsFilling()) return true;
    return false;
  }
  void Step() { m.Receive(rmtest::kSelf, MSG_RESULT_VIEW_STEP, [](CMessage&) {}); }

  rmtest::SManager m;
  int32_t nNextId = 100000;
};

// Plays the queue for as long as the passings take: the longest wait of a passing, in ms.
double LongestDelay(SRaceModule& r, int nViews) {
  enum EKind { kPassing, kOpen, kStep };
  struct SEntry {
    EKind eKind;
    Clock::time_point arrival;
    uint32_t nValue;
  };
  std::deque<SEntry> queue;
  const auto t0 = Clock::now();
  const int nPassings = 60;
  int nSent = 0, nOpened = 0;
  bool bStepQueued = false;
  double dLongest = 0;
  while (nSent < nPassings || !queue.empty()) {
    const auto now = Clock::now();
    while (nSent < nPassings && t0 + nSent * kPassingEvery <= now) {
      queue.push_back({kPassing, t0 + nSent * kPassingEvery, static_cast<uint32_t>(nSent)});
      ++nSent;
    }
    while (nOpened < nViews && t0 + nOpened * kOpenEvery <= now) {
      queue.push_back({kOpen, now, static_cast<uint32_t>(nOpened + 1)});
      ++nOpened;
    }
    if (queue.empty()) continue;
    const SEntry entry = queue.front();
    queue.pop_front();
    switch (entry.eKind) {
      case kPassing: {
        Passings one;
        const int32_t nRider = static_cast<int32_t>(entry.nValue % 300 + 1);
        // A new passing each, later than every one before.
        one.push_back(Crossing(r.nNextId, nRider, kStart + 40LL * 3600 * kSecond + r.nNextId * kSecond));
        ++r.nNextId;
        SendPassings(r.m, one, MSG_PASSINGS_ADDED);
        dLongest = std::max(dLongest, std::chrono::duration<double, std::milli>(Clock::now() - entry.arrival).count());
        break;
      }
      case kOpen: r.Open(entry.nValue); break;
      case kStep:
        bStepQueued = false;
        r.Step();
        break;
    }
    r.m.Clear();
    // What the generator posts to the module's own queue: one step at a time, at the back.
    if (!bStepQueued && r.Filling()) {
      queue.push_back({kStep, Clock::now(), 0});
      bStepQueued = true;
    }
  }
  // The views that were still filling finish, so that the next round starts alike.
  while (r.Filling()) r.Step();
  r.m.Clear();
  return dLongest;
}

void BM_LapTimesViewMemory(benchmark::State& state) {
  double dHeap = 0, dEstimate = 0;
  uint32_t nHandle = 1;
  for (auto _ : state) {
    state.PauseTiming();
    SRaceModule r;
    state.ResumeTiming();
    const size_t nBefore = HeapInUse();
    // What the module sent goes, as the kernel would take it.
    r.Open(nHandle);
    r.m.Clear();
    while (r.Filling()) {
      r.Step();
      r.m.Clear();
    }
    dHeap = static_cast<double>(HeapInUse() - nBefore) / (1024.0 * 1024.0);
    dEstimate = static_cast<double>(g_pGenerator->GetViewBytes()) / (1024.0 * 1024.0);
    state.PauseTiming();
    r.m.Clear();
    state.ResumeTiming();
  }
  state.counters["heap_MB_per_view"] = dHeap;
  state.counters["estimate_MB_per_view"] = dEstimate;
}

void BM_PassingDelayWhileTenLargeViewsOpen(benchmark::State& state) {
  SRaceModule r;
  double dNone = 0, dViews = 0;
  for (auto _ : state) {
    dNone = std::max(dNone, LongestDelay(r, 0));
    state.PauseTiming();
    g_pGenerator->DeleteAllViews();
    state.ResumeTiming();
    dViews = std::max(dViews, LongestDelay(r, kViews));
    state.PauseTiming();
    g_pGenerator->DeleteAllViews();
    state.ResumeTiming();
  }
  state.counters["none_max_delay_ms"] = dNone;
  state.counters["max_delay_ms"] = dViews;
}

}  // namespace

BENCHMARK(BM_LapTimesViewMemory)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PassingDelayWhileTenLargeViewsOpen)->Unit(benchmark::kMillisecond)->Iterations(3);
