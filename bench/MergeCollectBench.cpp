// The collecting step of a race merge over 10 runs of 2,000 riders (20,000 rows, combined by
// "registration", laps and totals summed, ranked, numbered and given gaps), beside grouping the
// same keys in a std::unordered_map, summing the same values and a std::stable_sort of the
// groups, in alternating rounds of the same run. Reported as milliseconds per round and as the
// ratio of the two.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/XMLDocument.h"
#include "results/MergeCalculation.h"
#include "results/MergeDefinition.h"

namespace {

// Generates the same rows on every call, and times two ways of reducing them to one entry per
// rider. Collect works on the row list in place, so each round makes a new list and a new copy of
// the definition before its clock starts. The plain side starts from a copy of values taken once
// from the rows' total cells, so both sides add up the same numbers. Both results are checked for
// the expected number of groups outside the timed parts.
constexpr int kRiders = 2000;
constexpr int kRuns = 10;
constexpr int64_t kSecond = 1000000;

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// 7919 shares no factor with 10000000, so different riders get different keys; a clash would merge
// two riders and fail the group count. Rider 1999 gives 15830081, cut to UCI5830081.
std::string Registration(int nRider) {
  char sz[16];
  std::snprintf(sz, sizeof(sz), "UCI%07d", nRider * 7919 % 10000000);
  return sz;
}

// Each run's rows in its result order, as the sources are read.
MergeRowList MakeRows() {
  MergeRowList rows;
  rows.reserve(kRiders * kRuns);
  for (int nRun = 0; nRun < kRuns; ++nRun) {
    for (int i = 0; i < kRiders; ++i) {
      // 37 shares no factor with 2000, so each run contains every rider exactly once, in an order
      // shifted by the run. Place 60 of run 0 is rider 2220 % 2000 = 220.
      const int nRider = (i * 37 + nRun * 101) % kRiders;
      auto pRow = std::make_unique<CModifyMergeRow>();
      pRow->SetRegistration(Registration(nRider));
      pRow->SetNumber(std::to_string(nRider + 1));
      pRow->SetFirstName("Rider");
      pRow->SetLastName("Number " + std::to_string(nRider));
      CModifyMergeCell* pCell = pRow->NewCell();
      pCell->SetId(0x40000001 + nRun);
      pCell->SetCompetitorId(nRider + 1);
      pCell->SetPosition(static_cast<uint16_t>(i + 1));
      // Integer division drops one lap per 400 places: 30 for places 0 to 399, down to 26 for the
      // last 400.
      pCell->SetLaps(static_cast<uint16_t>(30 - i / 400));
      pCell->SetLapsTime(3600 * kSecond + i * 250000ll);
      pCell->SetRawTime(3600 * kSecond + i * 250000ll + 123);
      pCell->SetTime1(60 * kSecond + (nRider % 97) * 1000);
      // Copied only after the cell's setters have run, since the plain input is read from this
      // total cell.
      CMergeCalculation::CopyMergeCell(pRow->GetTotalChangeCell(), *pCell);
      pRow->SetPosition(static_cast<uint16_t>(i + 1));
      rows.push_back(std::move(pRow));
    }
  }
  return rows;
}

struct SPlainResult {
  std::string strRegistration;
  uint16_t nLaps;
  int64_t nTotal;
  int64_t nRaw;
};

struct SPlainGroup {
  std::string strRegistration;
  uint32_t nLaps = 0;
  int64_t nTotal = 0;
  int64_t nRaw = 0;
  int nResults = 0;
};

void BM_MergeCollectRace(benchmark::State& state) {
  std::string strDefinition = "<MERGE>";
  for (int nRun = 0; nRun < kRuns; ++nRun) {
    char sz[48];
    std::snprintf(sz, sizeof(sz), "<RESULTS id='%X'/>", 0x40000001 + nRun);
    strDefinition += sz;
  }
  strDefinition += "<COLLECTOR duplicate='registration' method='sum'/></MERGE>";
  CXMLDocument definition;
  definition.LoadString(strDefinition);

  std::vector<SPlainResult> plainInput;
  {
    const MergeRowList rows = MakeRows();
    for (const auto& pRow : rows)
      plainInput.push_back({pRow->GetRegistration(), pRow->GetTotalChangeCell().GetLaps(),
                            pRow->GetTotalChangeCell().GetLapsTime(), pRow->GetTotalChangeCell().GetRawTime()});
  }

  double dCollect = 0, dPlain = 0;
  bool bFailed = false;
  for (auto _ : state) {
    MergeRowList rows = MakeRows();
    CXMLDocument document(definition);
    document.FindElement(mergedef::kRootElement);
    document.EnterElement();
    // The empty body is intended: the search itself moves past the RESULTS elements, so Collect
    // receives the document positioned after its sources.
    while (document.FindElement(mergedef::kSourceElement)) {
    }
    CMergeCalculation calculation(mergedef::kKindRace, nullptr, nullptr);
    auto start = std::chrono::steady_clock::now();
    calculation.Collect(document, rows);
    dCollect += SecondsSince(start);
    // The size is tested first, so front() is not reached on an empty list.
    bFailed |= rows.size() != kRiders || rows.front()->GetChangeCells().GetCount() != kRuns;
    rows.clear();

    std::vector<SPlainResult> input = plainInput;
    start = std::chrono::steady_clock::now();
    std::unordered_map<std::string, size_t> index;
    std::vector<SPlainGroup> groups;
    for (const SPlainResult& r : input) {
      // The candidate index is the place the next group would take. A new key keeps it and the
      // push below fills that place; a known key keeps its old index and only adds to its group.
      auto [it, bNew] = index.emplace(r.strRegistration, groups.size());
      if (bNew) groups.push_back({r.strRegistration});
      SPlainGroup& g = groups[it->second];
      g.nLaps += r.nLaps;
      g.nTotal += r.nTotal;
      g.nRaw += r.nRaw;
      ++g.nResults;
    }
    // More laps rank first, then the lower total, then the lower raw time; full ties stay in order
    // of first appearance.
    std::stable_sort(groups.begin(), groups.end(), [](const SPlainGroup& a, const SPlainGroup& b) {
      if (a.nLaps != b.nLaps) return a.nLaps > b.nLaps;
      if (a.nTotal != b.nTotal) return a.nTotal < b.nTotal;
      return a.nRaw < b.nRaw;
    });
    dPlain += SecondsSince(start);
    // Makes the sorted groups count as used, so the compiler cannot drop the work that was timed.
    benchmark::DoNotOptimize(groups.data());
    bFailed |= groups.size() != kRiders;
  }
  const double dRounds = static_cast<double>(state.iterations());
  state.counters["ms_collect"] = dCollect / dRounds * 1e3;
  state.counters["ms_plain"] = dPlain / dRounds * 1e3;
  state.counters["ratio_to_plain"] = dPlain > 0 ? dCollect / dPlain : 0;
  if (bFailed) state.SkipWithError("a round failed");
}

BENCHMARK(BM_MergeCollectRace)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
