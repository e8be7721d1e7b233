// Automatic competitors: a run of the round holds 100,000 passings of its 500 competitors when
// 500 transponders the round knows, but the run does not, pass the line for the first time;
// each becomes the run's competitor, and the run's passings of its transponder are relinked.
// Beside it, a plain scan of a vector of the 100,000 passings' transponders for one number:
// what a relink that walks every passing costs at the least. Variant 0: the new transponders
// have no earlier passing in the run; variant 20: each has 20 (read back after a restart).
#include <benchmark/benchmark.h>

#include <algorithm>

#include "DataManagerBenchSupport.h"
#include "datamanager/DMCompetitorContainer.h"

namespace {

using namespace dmbench;

constexpr uint32_t kPassings = 100000;
constexpr uint32_t kKnown = 500;
constexpr uint32_t kNew = 500;
constexpr uint32_t kFirstKnown = 1000;
constexpr uint32_t kFirstNew = 5000;

void BM_AutomaticCompetitor(benchmark::State& state) {
  const uint32_t nEarlier = static_cast<uint32_t>(state.range(0));
  CTempFolder folder;
  // The earlier passings of the new transponders come first in the file.
  WritePassingFile(folder.Path(), kPassings, [&](uint32_t i) {
    return i < nEarlier * kNew ? kFirstNew + i % kNew : kFirstKnown + i % kKnown;
  });
  std::unique_ptr<CBenchDataManager> pModule = StartModule(folder.Path());
  const SRace race = MakeRace(*pModule);
  AddEventCompetitors(*pModule, race.nRound, kFirstNew, kNew, race.nCategory);
  CDMRun& run = FollowedRun(*pModule, race, 0);
  AddRunCompetitors(run, kFirstKnown, kKnown);
  Follow(run);
  if (run.GetHeldCount() != kPassings) state.SkipWithError("the run did not load its passings");
  uint32_t n = 0;
  for (auto _ : state) {
    CDMPassing passing(static_cast<int32_t>(kPassings + n));
    passing.SetTimelineId(kLine);
    passing.SetTransponder(static_cast<int32_t>(kFirstNew + n));
    if (!run.OfferPassing(passing) || passing.GetCompetitorId() == -1) state.SkipWithError("no competitor added");
    ++n;
  }
  if (run.GetCompetitors()->GetCount() != static_cast<int>(kKnown + n)) state.SkipWithError("competitors missing");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AutomaticCompetitor)->Arg(0)->Arg(20)->Iterations(kNew)->Unit(benchmark::kMicrosecond);

void BM_VectorScanBaseline(benchmark::State& state) {
  std::vector<uint32_t> transponders(kPassings);
  for (uint32_t i = 0; i < kPassings; ++i) transponders[i] = kFirstKnown + i % kKnown;
  uint32_t n = 0;
  for (auto _ : state) {
    const uint32_t nNumber = kFirstNew + n++ % kNew;
    benchmark::DoNotOptimize(std::count(transponders.begin(), transponders.end(), nNumber));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VectorScanBaseline)->Unit(benchmark::kMicrosecond);

}  // namespace
