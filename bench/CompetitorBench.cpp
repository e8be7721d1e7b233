// The transponder look-up that every passing makes, over a start list of 10,000 competitors,
// beside a plain scan of a vector holding the same transponder words.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "model/BaseCompetitor.h"
#include "model/BaseCompetitorContainer.h"

namespace {

constexpr int kCompetitors = 10000;
constexpr int kLookups = 4096;

struct SField {
  SField() {
    for (int i = 0; i < kCompetitors; ++i) {
      auto p = std::make_unique<CBaseCompetitor>();
      p->SetId(i);
      // Numbers spread over the range real transponders use, in no particular order.
      const uint32_t nNumber = 1000000u + static_cast<uint32_t>((static_cast<uint64_t>(i) * 7919u) % 9000000u);
      p->SetTransponderAt(0, nNumber);
      words.push_back(nNumber);
      competitors.push_back(p.get());
      container.GetCompetitors().SetAt(static_cast<uint32_t>(i), p.release());
    }
    container.RebuildTransponderIndex();
    // Passings of riders anywhere on the list, and now and then of a transponder nobody carries.
    uint32_t nSeed = 12345;
    for (int i = 0; i < kLookups; ++i) {
      nSeed = nSeed * 1103515245u + 12345u;
      const uint32_t k = (nSeed >> 8) % kCompetitors;
      lookups.push_back(i % 16 == 15 ? 999u : words[k]);
    }
  }
  CBaseCompetitorContainer container;
  std::vector<uint32_t> words;
  std::vector<CBaseCompetitor*> competitors;
  std::vector<uint32_t> lookups;
};

SField& Field() {
  static SField field;
  return field;
}

void BM_FindByTransponder(benchmark::State& state) {
  SField& f = Field();
  size_t i = 0;
  for (auto _ : state) {
    const CBaseCompetitor* p = f.container.FindByTransponder(f.lookups[i]);
    benchmark::DoNotOptimize(p);
    if (++i == f.lookups.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindByTransponder);

// Baseline: the first equal word of the vector, and the competitor at its place.
void BM_VectorScanBaseline(benchmark::State& state) {
  SField& f = Field();
  size_t i = 0;
  for (auto _ : state) {
    auto it = std::find(f.words.begin(), f.words.end(), f.lookups[i]);
    const CBaseCompetitor* p = it == f.words.end() ? nullptr : f.competitors[static_cast<size_t>(it - f.words.begin())];
    benchmark::DoNotOptimize(p);
    if (++i == f.lookups.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VectorScanBaseline);

}  // namespace
