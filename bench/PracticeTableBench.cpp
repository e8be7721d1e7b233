// 1,000,000 passings of 500 transponders through the practice table's OnPassings (in lists of
// 100, as the decoder module delivers them) with one observer, beside updating a plain
// std::unordered_map of the same rows with the same lap rule. The ratio counter is the
// table's time over the map's, measured in the same run on the thread's CPU clock, so that a
// busy machine does not blur it.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "foundation/TimeText.h"
#include "model/BasePassing.h"
#include "results/PracticeTable.h"

namespace {

constexpr int kPassings = 1000000;
constexpr int kTransponders = 500;
constexpr int kBatch = 100;
constexpr int32_t kLapLine = 0x0101;

struct SInput {
  std::vector<uint32_t> transponders;
  std::vector<int64_t> times;
};

// Riders in turn, one passing every 0.1 s: each laps in about 50 s, and now and then one is
// read twice in a row (a restarted lap).
const SInput& Input() {
  static const SInput input = [] {
    SInput in;
    in.transponders.reserve(kPassings);
    in.times.reserve(kPassings);
    int64_t nTime = 1'700'000'000LL * kOneSecond;
    for (int i = 0; i < kPassings; ++i) {
      const bool bReread = i % 997 == 0 && i > 0;
      in.transponders.push_back(bReread ? in.transponders.back() : 10000u + static_cast<uint32_t>(i % kTransponders));
      nTime += 100000;
      in.times.push_back(nTime);
    }
    return in;
  }();
  return input;
}

class CCountingObserver : public CPracticeObserver {
 public:
  void OnNotify(int32_t nKind, CPracticeSubject*, int64_t) override { m_nCount += static_cast<uint64_t>(nKind); }
  uint64_t m_nCount = 0;
};

struct SPlainRow {
  int64_t nBest = kNoTime, nSecondBest = kNoTime, nLast = kNoTime, nPrevious = kNoTime, nBefore = kNoTime;
  int64_t nLastPassing = kNoTime, nTotal = 0;
  uint32_t nLaps = 0;
};

double ThreadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double g_dBaselineSeconds = 0;

void BM_PracticeRowsInAnUnorderedMapBaseline(benchmark::State& state) {
  const SInput& in = Input();
  const int64_t nMinimum = 15 * kOneSecond;
  const double dStart = ThreadSeconds();
  for (auto _ : state) {
    std::unordered_map<uint32_t, SPlainRow> rows;
    for (int i = 0; i < kPassings; ++i) {
      SPlainRow& r = rows[in.transponders[i]];
      const int64_t t = in.times[i];
      if (r.nLastPassing != kNoTime) {
        const int64_t nLap = t - r.nLastPassing;
        if (nLap >= nMinimum) {
          r.nBefore = r.nPrevious;
          r.nPrevious = r.nLast;
          r.nLast = nLap;
          if (nLap < r.nBest) r.nSecondBest = r.nBest, r.nBest = nLap;
          r.nTotal += nLap;
          ++r.nLaps;
        }
      }
      r.nLastPassing = t;
    }
    benchmark::DoNotOptimize(rows.size());
  }
  g_dBaselineSeconds = (ThreadSeconds() - dStart) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PracticeRowsInAnUnorderedMapBaseline)->Unit(benchmark::kMillisecond);

void BM_PracticeTableOnPassings(benchmark::State& state) {
  const SInput& in = Input();
  std::vector<std::unique_ptr<CBasePassing>> pool;
  CObjectVector<CBasePassing> batch;
  for (int i = 0; i < kBatch; ++i) {
    pool.push_back(std::make_unique<CBasePassing>());
    pool.back()->SetTimelineId(kLapLine);
    batch.Add(pool.back().get());
  }
  uint32_t nLaps = 0;
  const double dStart = ThreadSeconds();
  for (auto _ : state) {
    // No module, no decoder client, no data folder: the table alone, never in a run.
    CPracticeTable table(nullptr, nullptr, nullptr, std::string());
    CCountingObserver observer;
    observer.Attach(&table);
    for (int i = 0; i < kPassings; i += kBatch) {
      for (int j = 0; j < kBatch; ++j) {
        pool[j]->SetTransponder(static_cast<int32_t>(in.transponders[i + j]));
        pool[j]->SetTimeOfDay(in.times[i + j]);
      }
      table.OnPassings(&batch);
    }
    nLaps = table.GetRow(10000)->m_nLaps;
    benchmark::DoNotOptimize(observer.m_nCount);
    observer.Unsubscribe(&table);
  }
  const double dSeconds = (ThreadSeconds() - dStart) / static_cast<double>(state.iterations());
  if (nLaps == 0) state.SkipWithError("no laps");
  state.SetItemsProcessed(state.iterations() * kPassings);
  state.counters["ratio_to_unordered_map"] = g_dBaselineSeconds > 0 ? dSeconds / g_dBaselineSeconds : 0;
}
BENCHMARK(BM_PracticeTableOnPassings)->Unit(benchmark::kMillisecond);

}  // namespace
