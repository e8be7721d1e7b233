// The built program (its release build; VELION_BENCH_SERVER names another one) on a data folder
// of its own, synchronising every four seconds, with scripted decoders that connect to its
// listen server through the tests' delay relay. A race of 200 riders who cross in a bunch within
// 2 s once a lap; each passing's error is its stored time in "Passings.data" less the time the
// decoder's clock, without its jumps, read as it happened, on the server's scale (read through
// its time service at the end). Reported in milliseconds: the largest |error|, its 99th
// percentile, the median, and how many passings lie beyond 20 ms (of their true time, or of
// their median where a jump is concerned); the passings made, stored, and stored twice.
//
// - UplinkBloat: the time base's uplink gains 1.2 s one way for two laps of 10 s, between two
//   clean laps before and two after. Target: every passing within 20 ms.
// - CutsOverATimeRequest: four laps in which the time base's cable is cut while a time request
//   is on its way (the cut lasts until the request has waited 1.5 s), twice with both ways back
//   at once and twice with the server's side back a second after the decoder's. Target: every
//   passing within 20 ms.
// - OneWayDelay: a 400 ms delay on the time base's uplink from the second lap on, clean at its
//   connect. Target: every passing within 20 ms.
// - JumpOnSlowLink: the time base on a 150-300 ms round trip (75-150 ms each way) whose clock
//   jumps 2.5 s ahead mid-race, 30 laps of 4 s (6,000 passings). Reports beyond_20ms counted
//   from the median. Target: at most 1% beyond 20 ms of the median, the median within 20 ms.
// - JoinBesideJitteryTimeBase: the time base on a 100-500 ms round trip (50-250 ms each way),
//   or with 25-250 ms each way, and a second decoder on the server's own network joining after
//   three laps; both race on for five. Reports the difference of their medians. Target: within
//   10 ms.
// - QuickerAfterSlowFirstOffset: the time base's first offset taken on a 100 +- 50 ms link each
//   way, which turns quick after two laps; the riders spread over each lap of 5 s. Reports the largest change of error between two
//   passings made within a second of each other. Target: 2 ms at most.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/DelayRelay.h"
#include "app/ServerProcessSupport.h"
#include "decoders/DecoderSimulator.h"
#include "decoders/PassingTimeSupport.h"
#include "kernel/KernelTestSupport.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint16_t kListenPort = 5500;
constexpr auto kRunLimit = std::chrono::seconds(120);
constexpr uint32_t kBase = decsim::kCaptureDecoder;
constexpr uint32_t kOther = 0x00041814;
constexpr uint16_t kTorTime = 0x24;
constexpr size_t kRiders = 200;
constexpr int64_t kTarget = 20'000;
const char* const kTimePortText = "Time-synchronization service started on port ";

std::string ServerProgram() {
  const char* psz = std::getenv("VELION_BENCH_SERVER");
  return psz && *psz ? psz : VELION_SERVER_PROGRAM;
}

// The program on a data folder of its own, its listen server on an address of its own, and its
// decoders: each connects through a relay of its own or straight to the server.
class CClockRace {
 public:
  CClockRace() {
    apptest::WriteTestConfiguration(m_data);
    m_nListenAddress = apptest::SetOwnListenAddress(m_data, kListenPort);
    apptest::AddDecoderSettings(m_data, "<Timebase>\r\n<SyncInterval>4</SyncInterval>\r\n</Timebase>");
  }
  ~CClockRace() {
    m_decoders.clear();
    m_relays.clear();
    if (!m_pRun) return;
    m_pRun->Signal(SIGTERM);
    m_pRun->WaitExit(kRunLimit);
  }
  bool Start() {
    const char* const kStarted[] = {"module [3] is started", "module [4] is started", "module [5] is started"};
    m_pRun = std::make_unique<apptest::CProgramRun>(std::vector<std::string>{"--data", m_data.string()}, std::string(),
                                                    ServerProgram());
    if (!m_pRun->IsStarted() || !m_pRun->Err().WaitForText(kTimePortText)) return false;
    m_nTimePort = static_cast<uint16_t>(apptest::NumberAfter(m_pRun->Err().Text(), kTimePortText));
    return m_nListenAddress != 0 && apptest::WaitUntil([&] {
             const std::string strLog = apptest::DayLog(m_data);
             for (const char* psz : kStarted)
               if (strLog.find(psz) == std::string::npos) return false;
             return true;
           });
  }
  apptest::CDelayRelay& AddRelay() {
    m_relays.push_back(std::make_unique<apptest::CDelayRelay>(m_nListenAddress, kListenPort));
    return *m_relays.back();
  }
  // A decoder of that id racing the 200 riders in a bunch within 2 s (or spread over that
  // window), a lap of that length, once it has its first offset; null when it had none in time.
  decsim::CScriptedDecoder* AddDecoder(uint32_t nId, apptest::CDelayRelay* pRelay, milliseconds lap,
                                       milliseconds window = milliseconds(2000)) {
    auto p = std::make_unique<decsim::CScriptedDecoder>();
    p->WithCore([nId](decsim::CP3DecoderCore& core) {
      core.SetDecoderId(nId);
      core.SetTimedPassings(true);
    });
    const milliseconds pace = window / kRiders;
    p->SetPace(pace);
    p->SetBunches(kRiders, lap - window + pace);
    if (pRelay)
      p->Start(pRelay->GetPort(), pRelay->GetAddress());
    else
      p->Start(kListenPort, m_nListenAddress);
    m_decoders.push_back(std::move(p));
    decsim::CScriptedDecoder& decoder = *m_decoders.back();
    if (!apptest::WaitUntil(
            [&] { return decoder.WithCore([](decsim::CP3DecoderCore& c) { return c.IsTimeAnswered(); }); }, kRunLimit))
      return nullptr;
    decoder.Produce(1'000'000);
    return &decoder;
  }
  // Waits until the decoder has made that many more passings.
  static bool WaitLaps(decsim::CScriptedDecoder& decoder, size_t nLaps) {
    const size_t nTarget = decoder.GetProduced() + nLaps * kRiders;
    return apptest::WaitUntil([&] { return decoder.GetProduced() >= nTarget; }, std::chrono::seconds(600));
  }
  static size_t TimeRequests(decsim::CScriptedDecoder& decoder) {
    return decoder.WithCore([](decsim::CP3DecoderCore& core) { return core.CountRequests(kTorTime); });
  }
  static bool WaitTimeRequests(decsim::CScriptedDecoder& decoder, size_t n) {
    const size_t nTarget = TimeRequests(decoder) + n;
    return apptest::WaitUntil([&] { return TimeRequests(decoder) >= nTarget; }, kRunLimit);
  }
  // Ends the decoder's passings, waits for them in the passing file and gives their errors;
  // the counts made, stored and stored twice go to the state's counters under that prefix.
  std::vector<dectest::SPassingError> End(decsim::CScriptedDecoder& decoder, uint32_t nId, benchmark::State& state,
                                          const std::string& strPrefix = std::string()) {
    const size_t nMade = decoder.EndPassings();
    std::multiset<uint32_t> ids;
    apptest::WaitUntil(
        [&] {
          size_t n = 0;
          for (const auto& p : dectest::StoredPassings(m_data)) n += static_cast<uint32_t>(p->GetDecoderId()) == nId;
          return n >= nMade;
        },
        kRunLimit);
    auto errors = dectest::PassingErrors(m_data, decoder, nId, m_nTimePort, nullptr, &ids);
    size_t nTwice = 0;
    for (const uint32_t nPassingId : std::set<uint32_t>(ids.begin(), ids.end())) nTwice += ids.count(nPassingId) > 1;
    state.counters[strPrefix + "made"] = static_cast<double>(nMade);
    state.counters[strPrefix + "stored"] = static_cast<double>(std::set<uint32_t>(ids.begin(), ids.end()).size());
    state.counters[strPrefix + "stored_twice"] = static_cast<double>(nTwice);
    return errors;
  }

  const fs::path& Data() const { return m_data; }

 private:
  kerneltest::CTempFolder m_root;
  fs::path m_data = m_root.Path() / "data";
  uint32_t m_nListenAddress = 0;
  uint16_t m_nTimePort = 0;
  std::unique_ptr<apptest::CProgramRun> m_pRun;
  std::vector<std::unique_ptr<apptest::CDelayRelay>> m_relays;
  std::vector<std::unique_ptr<decsim::CScriptedDecoder>> m_decoders;
};

void Report(benchmark::State& state, const std::vector<dectest::SPassingError>& errors, bool bFromMedian = false,
            const std::string& strPrefix = std::string()) {
  const auto figures = dectest::SErrorFigures::Of(errors, kTarget, bFromMedian);
  state.counters[strPrefix + "error_max_ms"] = static_cast<double>(figures.nMaxAbs) / 1e3;
  state.counters[strPrefix + "error_p99_ms"] = static_cast<double>(figures.nP99Abs) / 1e3;
  state.counters[strPrefix + "error_median_ms"] = static_cast<double>(figures.nMedian) / 1e3;
  state.counters[strPrefix + "beyond_20ms"] = static_cast<double>(figures.nBeyond);
}

#define START_OR_SKIP(race)                          \
  if (!(race).Start()) {                             \
    state.SkipWithError("the server did not start"); \
    return;                                          \
  }
#define DECODER_OR_SKIP(p)                                    \
  if (!(p)) {                                                 \
    state.SkipWithError("the decoder got no offset in time"); \
    return;                                                   \
  }

void UplinkBloat(benchmark::State& state) {
  for (auto _ : state) {
    CClockRace race;
    START_OR_SKIP(race);
    apptest::CDelayRelay& relay = race.AddRelay();
    decsim::CScriptedDecoder* pBase = race.AddDecoder(kBase, &relay, milliseconds(10'000));
    DECODER_OR_SKIP(pBase);
    CClockRace::WaitLaps(*pBase, 2);
    relay.SetDelay(apptest::CDelayRelay::kUp, milliseconds(1200));
    CClockRace::WaitLaps(*pBase, 2);
    relay.SetDelay(apptest::CDelayRelay::kUp, milliseconds(0));
    CClockRace::WaitLaps(*pBase, 2);
    Report(state, race.End(*pBase, kBase, state));
  }
}
BENCHMARK(UplinkBloat)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void CutsOverATimeRequest(benchmark::State& state) {
  using apptest::CDelayRelay;
  for (auto _ : state) {
    CClockRace race;
    START_OR_SKIP(race);
    CDelayRelay& relay = race.AddRelay();
    decsim::CScriptedDecoder* pBase = race.AddDecoder(kBase, &relay, milliseconds(6'000));
    DECODER_OR_SKIP(pBase);
    CClockRace::WaitLaps(*pBase, 1);
    for (const milliseconds serverBackAfter : {milliseconds(0), milliseconds(1000), milliseconds(0), milliseconds(1000)}) {
      CClockRace::WaitTimeRequests(*pBase, 1);
      relay.SetCut(true);
      apptest::WaitUntil([&] { return relay.GetWaiting(CDelayRelay::kDown) > 0; }, kRunLimit);
      const Clock::time_point held = Clock::now();
      apptest::WaitUntil([&] { return Clock::now() - held >= milliseconds(1500); });
      relay.SetCut(CDelayRelay::kUp, false);
      if (serverBackAfter.count() > 0) {
        const size_t nWaiting = relay.GetWaiting(CDelayRelay::kDown);
        apptest::WaitUntil([&] { return relay.GetWaiting(CDelayRelay::kDown) > nWaiting; }, std::chrono::seconds(5));
        const Clock::time_point back = Clock::now();
        apptest::WaitUntil([&] { return Clock::now() - back >= serverBackAfter; });
      }
      relay.SetCut(CDelayRelay::kDown, false);
      CClockRace::WaitLaps(*pBase, 1);
    }
    Report(state, race.End(*pBase, kBase, state));
  }
}
BENCHMARK(CutsOverATimeRequest)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void OneWayDelay(benchmark::State& state) {
  for (auto _ : state) {
    CClockRace race;
    START_OR_SKIP(race);
    apptest::CDelayRelay& relay = race.AddRelay();
    decsim::CScriptedDecoder* pBase = race.AddDecoder(kBase, &relay, milliseconds(10'000));
    DECODER_OR_SKIP(pBase);
    CClockRace::WaitLaps(*pBase, 1);
    relay.SetDelay(apptest::CDelayRelay::kUp, milliseconds(400));
    CClockRace::WaitLaps(*pBase, 4);
    Report(state, race.End(*pBase, kBase, state));
  }
}
BENCHMARK(OneWayDelay)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void JumpOnSlowLink(benchmark::State& state) {
  for (auto _ : state) {
    CClockRace race;
    START_OR_SKIP(race);
    apptest::CDelayRelay& relay = race.AddRelay();
    relay.SetDelays(milliseconds(75), milliseconds(75));
    decsim::CScriptedDecoder* pBase = race.AddDecoder(kBase, &relay, milliseconds(4'000));
    DECODER_OR_SKIP(pBase);
    CClockRace::WaitLaps(*pBase, 15);
    pBase->WithCore([](decsim::CP3DecoderCore& core) { core.JumpClock(2'500'000); });
    CClockRace::WaitLaps(*pBase, 15);
    Report(state, race.End(*pBase, kBase, state), true);
  }
}
BENCHMARK(JumpOnSlowLink)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Args: each way's least delay and jitter on top, milliseconds.
void JoinBesideJitteryTimeBase(benchmark::State& state) {
  for (auto _ : state) {
    CClockRace race;
    START_OR_SKIP(race);
    apptest::CDelayRelay& relay = race.AddRelay();
    relay.SetDelays(milliseconds(state.range(0)), milliseconds(state.range(1)));
    decsim::CScriptedDecoder* pBase = race.AddDecoder(kBase, &relay, milliseconds(5'000));
    DECODER_OR_SKIP(pBase);
    CClockRace::WaitLaps(*pBase, 3);
    decsim::CScriptedDecoder* pOther = race.AddDecoder(kOther, nullptr, milliseconds(5'000));
    DECODER_OR_SKIP(pOther);
    CClockRace::WaitLaps(*pOther, 5);
    const auto base = race.End(*pBase, kBase, state, "base_");
    const auto other = race.End(*pOther, kOther, state, "other_");
    Report(state, base, false, "base_");
    Report(state, other, false, "other_");
    state.counters["median_difference_ms"] =
        static_cast<double>(dectest::SErrorFigures::Of(other, kTarget).nMedian -
                            dectest::SErrorFigures::Of(base, kTarget).nMedian) /
        1e3;
  }
}
BENCHMARK(JoinBesideJitteryTimeBase)
    ->ArgNames({"least_ms", "jitter_ms"})
    ->Args({50, 200})
    ->Args({25, 225})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

void QuickerAfterSlowFirstOffset(benchmark::State& state) {
  for (auto _ : state) {
    CClockRace race;
    START_OR_SKIP(race);
    apptest::CDelayRelay& relay = race.AddRelay();
    relay.SetDelays(milliseconds(50), milliseconds(100));
    // The riders spread over the lap: a step of the offset between bunches would go unseen.
    decsim::CScriptedDecoder* pBase = race.AddDecoder(kBase, &relay, milliseconds(5'000), milliseconds(5'000));
    DECODER_OR_SKIP(pBase);
    CClockRace::WaitLaps(*pBase, 2);
    relay.SetDelays(milliseconds(0));
    CClockRace::WaitLaps(*pBase, 4);
    const auto errors = race.End(*pBase, kBase, state);
    Report(state, errors);
    state.counters["largest_change_within_1s_ms"] =
        static_cast<double>(dectest::LargestChangeWithin(errors, 1'000'000)) / 1e3;
  }
}
BENCHMARK(QuickerAfterSlowFirstOffset)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
