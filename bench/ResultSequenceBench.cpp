// A race day with a flag timed ahead of the clock: 300 riders, 8 laps of about 1:30 on one
// line, each passing arriving on its own 0.3 s after its time, the module ticking every 200 ms
// of race time, one console following the lap feed and the results view. The same race runs
// twice in one process: as it is, and with a yellow flag timed 10 minutes ahead given a tenth of
// the way in. Per passing: full recalculations ("recalcs") and bytes sent to the console
// ("bytes"); the flagged race beside the plain one as x_recalcs, x_bytes and x_time (the
// time of the whole intake, the harness's copies of what is sent included; x_recalcs counts
// one recalculation more on either side, so that a plain race without any divides by 1). The
// aim: 1.2 or less.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "results/ResultTableTestSupport.h"
#include "views/DataViewService.h"

using namespace tabletest;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kTick = 200000;
constexpr int64_t kLatency = 300000;
constexpr uint32_t kViewHandle = 1;

std::unique_ptr<CViewService> MakeService(CBaseModule* pManager, CData* pData, CPracticeTable* pPractice) {
  return CreateDataViewService(pManager, pData, pPractice);
}

SRunSetup RaceRun() {
  SRunSetup r;
  r.nFlags = CBaseRun::kFlagAlways | CBaseRun::kFlagCurrent | CBaseRun::kFlagPassings | CBaseRun::kFlagStartFlag;
  return r;
}

struct SDay {
  double dRecalculations = 0;
  double dBytes = 0;
  double dMs = 0;
  size_t nPassings = 0;
};

SDay RaceDay(bool bFlagAhead) {
  const SRace race{300, 8, 0, 90 * kSecond, 1};
  const Passings passings = PassingsOf(race);
  rmtest::SManager m(&MakeService);
  m.Bind();
  m.FromDataManager(MSG_ALL_DATA, SnapshotWithTimelines(STrackSetup(), RaceRun()));
  int64_t nNow = kStart - kSecond;
  RunTable(m).SetClock([&nNow] { return nNow; });
  m.Subscribe(Console(0), 1);
  m.Receive(Console(0), MSG_RESULT_ROWS, [](CMessage& msg) { msg.WriteUInt(kRun); });
  m.Receive(Console(0), MSG_VIEW_OPEN, [](CMessage& msg) {
    msg.WriteString("lgView_Results").WriteUInt(kViewHandle);
    CParameters params;
    params.Set("UniqueID", static_cast<uint32_t>(kRun));
    params.Serialize(msg, false);
  });
  SendRiders(m, RidersOf(race));
  SendPassings(m, Passings());
  m.Clear();

  SDay day;
  auto tally = [&] {
    for (const rmtest::SSeen& s : m.Module().m_sent)
      if (s.to == Console(0)) day.dBytes += static_cast<double>(s.payload.size());
    day.dRecalculations += static_cast<double>(m.CountLogs("recalculateforced"));
    m.Clear();
  };
  auto tickUntil = [&](int64_t nUntil) {
    for (int64_t nNext = nNow + kTick; nNext <= nUntil; nNext += kTick) {
      nNow = nNext;
      m.Module().OnTimer();
    }
    tally();
  };
  const size_t nFlagAt = passings.size() / 10;
  int32_t nFlagId = static_cast<int32_t>(passings.size()) + 1;
  const auto t0 = Clock::now();
  for (size_t i = 0; i < passings.size(); ++i) {
    const int64_t nArrival = passings[i]->GetTimeOfDay() + kLatency;
    tickUntil(nArrival);
    nNow = nArrival;
    if (bFlagAhead && i == nFlagAt) {
      Passings flag;
      flag.push_back(Flag(nFlagId++, nNow + 600 * kSecond, CLapRow::kFlagStateYellow));
      SendPassings(m, flag, MSG_PASSINGS_ADDED);
    }
    Passings one;
    one.push_back(std::make_unique<CBasePassing>(passings[i]->GetId()));
    *one.back() = *passings[i];
    one.back()->SetPrimeCategoryId(passings[i]->GetPrimeCategoryId());
    SendPassings(m, one, MSG_PASSINGS_ADDED);
    tally();
  }
  // The track goes quiet; the table settles.
  tickUntil(nNow + 10 * kSecond);
  day.dMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  day.nPassings = passings.size();
  return day;
}

void BM_RaceDayWithAFlagTenMinutesAhead(benchmark::State& state) {
  SDay plain, flagged;
  double dPlainMs = 1e300, dFlaggedMs = 1e300;
  // Alternating rounds, the best time of each: the first day also warms the allocator.
  for (auto _ : state)
    for (int nRound = 0; nRound < 3; ++nRound) {
      plain = RaceDay(false);
      flagged = RaceDay(true);
      dPlainMs = std::min(dPlainMs, plain.dMs);
      dFlaggedMs = std::min(dFlaggedMs, flagged.dMs);
    }
  const double n = static_cast<double>(plain.nPassings);
  auto ratio = [](double a, double b) { return b > 0 ? a / b : (a > 0 ? 1e9 : 1.0); };
  state.counters["passings"] = n;
  state.counters["recalcs_plain"] = plain.dRecalculations / n;
  state.counters["recalcs_flag"] = flagged.dRecalculations / n;
  state.counters["bytes_plain"] = plain.dBytes / n;
  state.counters["bytes_flag"] = flagged.dBytes / n;
  state.counters["x_recalcs"] = ratio(flagged.dRecalculations + 1, plain.dRecalculations + 1);
  state.counters["x_bytes"] = ratio(flagged.dBytes, plain.dBytes);
  state.counters["x_time"] = ratio(dFlaggedMs, dPlainMs);
}

}  // namespace

BENCHMARK(BM_RaceDayWithAFlagTenMinutesAhead)->Unit(benchmark::kMillisecond)->Iterations(1);
