// The result table of a whole race, driven as the Result Manager drives it.
//
// Criterium: 150 riders, 50 laps, 3 timelines. Intake: every passing arrives on its own
// (MSG_PASSINGS_ADDED of one passing) with one results observer; the counter p99_ms is the
// 99th percentile of one passing's time. Recalculation: the full recalculation of all
// passings, beside a std::stable_sort by time of the same passings (x_sort).
//
// 24 hours: 400 teams of 4 drivers on a 2-timeline lap of about 1:30 (about 220,000
// passings): the full recalculation beside the sort, and the heap the run's passings and the
// table take (MB, bytes per passing beside the passing's 82-byte record).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "results/ResultTableTestSupport.h"

using namespace tabletest;

namespace {

using Clock = std::chrono::steady_clock;

// The table's clock stands after the last passing: passings ahead of it would wait for their time.
constexpr int64_t kAfterTheRace = kStart + 48LL * 3600 * kSecond;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

size_t HeapInUse() { return mallinfo2().uordblks; }

SRunSetup RaceRun() {
  SRunSetup r;
  r.nFlags = CBaseRun::kFlagAlways | CBaseRun::kFlagCurrent | CBaseRun::kFlagPassings | CBaseRun::kFlagStartFlag;
  return r;
}

double SortMs(const Passings& passings) {
  std::vector<CBasePassing*> v;
  for (const auto& p : passings) v.push_back(p.get());
  std::shuffle(v.begin(), v.end(), std::mt19937(7));
  const auto t0 = Clock::now();
  std::stable_sort(v.begin(), v.end(), [](const CBasePassing* a, const CBasePassing* b) {
    return a->GetTimeOfDay() < b->GetTimeOfDay();
  });
  const double d = Ms(Clock::now() - t0);
  benchmark::DoNotOptimize(v.data());
  return d;
}

// Criterium intake: the passings one message each, with one results observer.
void BM_CriteriumIntake(benchmark::State& state) {
  const SRace race = Criterium();
  const Passings passings = PassingsOf(race);
  std::vector<double> times;
  for (auto _ : state) {
    state.PauseTiming();
    STable t(STrackSetup(), RaceRun());
    t.nNow = kAfterTheRace;
    CResultsObserver observer;
    observer.Attach(&t.Table());
    t.AddRiders(RidersOf(race));
    t.LoadPassings(Passings());
    times.clear();
    state.ResumeTiming();
    for (const auto& p : passings) {
      Passings one;
      one.push_back(std::make_unique<CBasePassing>(p->GetId()));
      *one.back() = *p;
      one.back()->SetPrimeCategoryId(p->GetPrimeCategoryId());
      const auto t0 = Clock::now();
      t.AddPassings(one);
      times.push_back(Ms(Clock::now() - t0));
    }
    state.PauseTiming();
    observer.Unsubscribe(&t.Table());
    state.ResumeTiming();
  }
  std::sort(times.begin(), times.end());
  state.counters["passings"] = static_cast<double>(passings.size());
  state.counters["p99_ms"] = times.empty() ? 0 : times[times.size() * 99 / 100];
  state.counters["max_ms"] = times.empty() ? 0 : times.back();
}

void Recalculation(benchmark::State& state, const SRace& race, bool bMemory) {
  const Passings passings = PassingsOf(race);
  STable t(STrackSetup(), RaceRun());
  t.nNow = kAfterTheRace;
  const size_t nHeapBefore = HeapInUse();
  CResultsObserver observer;
  observer.Attach(&t.Table());
  t.AddRiders(RidersOf(race));
  t.LoadPassings(passings);
  const size_t nHeapAfter = HeapInUse();
  double dBest = 1e9, dSort = 1e9;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    t.Table().Recalculate(false);
    const double d = Ms(Clock::now() - t0);
    dBest = std::min(dBest, d);
    state.PauseTiming();
    dSort = std::min(dSort, SortMs(passings));
    state.ResumeTiming();
  }
  state.counters["passings"] = static_cast<double>(passings.size());
  state.counters["recalc_ms"] = dBest;
  state.counters["sort_ms"] = dSort;
  state.counters["x_sort"] = dSort > 0 ? dBest / dSort : 0;
  if (bMemory) {
    const double dBytes = static_cast<double>(nHeapAfter - nHeapBefore);
    state.counters["heap_MB"] = dBytes / (1024.0 * 1024.0);
    state.counters["bytes_per_passing"] = dBytes / static_cast<double>(passings.size());
  }
  observer.Unsubscribe(&t.Table());
}

void BM_CriteriumRecalculation(benchmark::State& state) { Recalculation(state, Criterium(), false); }

void BM_TwentyFourHoursRecalculation(benchmark::State& state) {
  Recalculation(state, TwentyFourHours(), true);
}

}  // namespace

BENCHMARK(BM_CriteriumIntake)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CriteriumRecalculation)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_TwentyFourHoursRecalculation)->Unit(benchmark::kMillisecond)->Iterations(3);
