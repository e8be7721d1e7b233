// Cell texts of live tables, per call: times, gaps and translations, beside a bare snprintf
// of the same digits as the baseline.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "foundation/Languages.h"
#include "foundation/TimeText.h"

namespace {

// Times in microseconds, cycled by every benchmark that masks its index with 7, so the count must
// stay at eight. They include a negative value and 7200000000, which needs 64 bits.
constexpr int64_t kLapTimes[] = {63512345, 3723456789, 1500000, -2250000, 58999999, 61000001, 7200000000, 999};

void BM_SnprintfBaseline(benchmark::State& state) {
  char sz[32];
  size_t i = 0;
  for (auto _ : state) {
    const int64_t t = kLapTimes[i++ & 7];
    const int64_t m = t < 0 ? -t : t;
    // 63512345 gives 1, 3 and 512, printed as 1:03.512. The sign was dropped above, so -2250000
    // prints as 0:02.250.
    std::snprintf(sz, sizeof sz, "%lld:%02lld.%03lld", static_cast<long long>(m / 60000000),
                  static_cast<long long>(m / 1000000 % 60), static_cast<long long>(m % 1000000 / 1000));
    benchmark::DoNotOptimize(sz);
  }
}
BENCHMARK(BM_SnprintfBaseline);

void BM_FormatTime(benchmark::State& state) {
  char sz[32];
  size_t i = 0;
  for (auto _ : state) {
    // Walks the same values in the same order as the baseline, so the two timings can be set side
    // by side.
    FormatTime(sz, sizeof sz, kLapTimes[i++ & 7], true, 3, false, 0, 0);
    benchmark::DoNotOptimize(sz);
  }
}
BENCHMARK(BM_FormatTime);

void BM_FormatDiffTime(benchmark::State& state) {
  char sz[32];
  size_t i = 0;
  for (auto _ : state) {
    FormatDiff(sz, sizeof sz, kLapTimes[i++ & 7], true, true, -1, 0, 0, 0);
    benchmark::DoNotOptimize(sz);
  }
}
BENCHMARK(BM_FormatDiffTime);

// Laps behind go through the translation tables.
void BM_FormatDiffLaps(benchmark::State& state) {
  char sz[32];
  int64_t nLaps = 1;
  for (auto _ : state) {
    // The lap count sits from bit 48 up. OR-ing in bit 48 keeps it from being zero: the counter's
    // 1, 2, 3, 0 become 1, 3, 3, 1 laps.
    FormatDiff(sz, sizeof sz, (nLaps++ & 3) << 48 | (int64_t(1) << 48), true, true, -1, 0, 0, 0);
    benchmark::DoNotOptimize(sz);
  }
}
BENCHMARK(BM_FormatDiffLaps);

void BM_TranslatePlain(benchmark::State& state) {
  CLanguages& languages = CLanguages::GetInstance();
  for (auto _ : state) {
    // The string is built and destroyed inside the loop, so its cost is part of the figure.
    std::string text = languages.Translate("lgHeader_Best_Laptime");
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_TranslatePlain);

void BM_TranslateWithValues(benchmark::State& state) {
  CLanguages& languages = CLanguages::GetInstance();
  for (auto _ : state) {
    std::string text = languages.Translate("lgLabel_Server_Version_Has_Started", "Velion Cycling", "1.1.3", "host");
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_TranslateWithValues);

void BM_TranslateIntoBuffer(benchmark::State& state) {
  CLanguages& languages = CLanguages::GetInstance();
  // One buffer serves all iterations, so no result string is constructed here per call.
  char sz[64];
  for (auto _ : state) {
    languages.TranslateInto(sz, sizeof sz, "lgcycleLabel_posdowntime_second");
    benchmark::DoNotOptimize(sz);
  }
}
BENCHMARK(BM_TranslateIntoBuffer);

}  // namespace
