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
//
// Clocks of their own, synchronised once a minute (the default): each passing keeps the steady
// moment it happened at, and a decoder is judged on the time base's scale (its stored times
// interpolated over the moments of its passings), in milliseconds: the largest |difference| and
// the median, over the race, from its third minute, or its last minute.
// - RatesOnOneScale: beside_prompt_time_base, decoders at +-20, +-100 and +500 ppm for 10 min;
//   time_base_100ppm_off, a decoder at the computer's rate beside a time base 100 ppm fast, 6 min;
//   computer_300ppm_off_time_base_150ms_each_way, the time base and a decoder present from the
//   start both 300 ppm fast, the time base on 150 ms each way, another decoder joining halfway,
//   7 min. Target: every decoder within 10 ms all race (at 500 ppm from the third minute on).
// - DriftOnJitteryLinks: beside a prompt time base, decoders at -300, -100, +100 and +300 ppm,
//   each on a link of its own jittering 10-120 ms each way, and one at -300 ppm jittering only on
//   its way to the decoder, 13 min. Target: every decoder within 10 ms from the third minute.
// - ClockSteps: after a minute one decoder's clock steps +250 ms and another's -250 ms; three
//   minutes on. Target: within 20 ms from two minutes after the step on, and a clock line for each
//   ("clock_lines").
// - SyncGroupNewcomer: the time base and a decoder answer with sync number 7; after a minute a
//   decoder whose clock is 250 ms or 2 s off theirs joins with sync number 7; two minutes on.
//   Target: the time base, the other member and the program clock move by at most 2 ms; no sync
//   reset, no jump of the group's clocks logged.
// - TimeBaseLost: the time base's connection closes after two minutes; the other decoder, on a
//   100-500 ms round trip, races on for a minute. Target: no two of its passings within 1 s moved
//   apart by more than 2 ms, none held ("held_lines"; "latest_arrival_ms" from 30 s before).
// - SlowUplink: a decoder on a 20-600 ms uplink beside a prompt time base, four minutes. Target:
//   within 20 ms after its narrowing run.
// - UnansweredRequests: a decoder that answers only every third time request, riders from its
//   connect. Target: asked again within 3 s of an unanswered request, no passing more than 5 s late.
//
// A clock's measure kept across connections and restarts (synchronised once a minute):
// - PowerCycle: a decoder (arg 1: the time base) drops its link after a minute, makes passings on
//   its old clock for 3 s, is switched off and on and comes back. Target: every passing within
//   25 ms, the move logged once, the program clock unmoved but for its drift.
// - ReconnectEveryMinute: decoders whose link drops every minute for 2 s beside a prompt time
//   base, 7 min. Target: on 50-250 ms each way the stored times span at most 10 ms from the first
//   minute, as a decoder's that stays connected; on a 20-600 ms uplink no reconnect starts more
//   than 20 ms off; a 500 ppm decoder within 10 ms from the third minute.
// - ServerRestart: a time base and a decoder 300 ppm off the computer; the server stopped (arg 0)
//   or killed (arg 1) after 2 min and started again 2 s later. Target: the passings after it
//   continue their line within 5 ms ("step_ms"), no two within 1 s moved apart by more than 1 ms.
// - JitteryLossyTimeBase: the time base on 100 +- 50 ms each way with 1% lost, a decoder on a link
//   of its own alike, five draws. Target: the time base within 25 ms of the computer's clock it
//   was taken against, the decoder within 10 ms of it.
// - FlappingFromAFreshFolder: from a fresh data folder, a decoder's link dropping every 20 s.
//   Target: no two passings within 1 s moved apart by more than 1 ms.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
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
  // Synchronising every that many seconds.
  explicit CClockRace(int nSyncSeconds = 4) {
    apptest::WriteTestConfiguration(m_data);
    m_nListenAddress = apptest::SetOwnListenAddress(m_data, kListenPort);
    apptest::AddDecoderSettings(
        m_data, "<Timebase>\r\n<SyncInterval>" + std::to_string(nSyncSeconds) + "</SyncInterval>\r\n</Timebase>");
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
    const size_t nStarts = apptest::CountOf(apptest::DayLog(m_data), kStarted[0]);
    m_pRun = std::make_unique<apptest::CProgramRun>(std::vector<std::string>{"--data", m_data.string()}, std::string(),
                                                    ServerProgram());
    if (!m_pRun->IsStarted() || !m_pRun->Err().WaitForText(kTimePortText)) return false;
    m_nTimePort = static_cast<uint16_t>(apptest::NumberAfter(m_pRun->Err().Text(), kTimePortText));
    return m_nListenAddress != 0 && apptest::WaitUntil([&] {
             const std::string strLog = apptest::DayLog(m_data);
             for (const char* psz : kStarted)
               if (apptest::CountOf(strLog, psz) <= nStarts) return false;
             return true;
           });
  }
  // The server ends on that signal and starts again on the same folder after a pause; its
  // decoders connect again as they find it.
  bool Restart(int nSignal, milliseconds down) {
    m_pRun->Signal(nSignal);
    if (m_pRun->WaitExit(kRunLimit) == -1) return false;
    std::this_thread::sleep_for(down);
    return Start();
  }
  apptest::CDelayRelay& AddRelay() {
    m_relays.push_back(std::make_unique<apptest::CDelayRelay>(m_nListenAddress, kListenPort));
    return *m_relays.back();
  }
  // A decoder of that id racing the 200 riders in a bunch within 2 s (or spread over that
  // window), a lap of that length, once it has its first offset; null when it had none in time.
  // Its core set up further as given; one that does not wait for its time races from its connect.
  decsim::CScriptedDecoder* AddDecoder(uint32_t nId, apptest::CDelayRelay* pRelay, milliseconds lap,
                                       milliseconds window = milliseconds(2000),
                                       const std::function<void(decsim::CP3DecoderCore&)>& setUp = {},
                                       bool bWaitForTime = true) {
    auto p = std::make_unique<decsim::CScriptedDecoder>(0, bWaitForTime);
    p->WithCore([&](decsim::CP3DecoderCore& core) {
      core.SetDecoderId(nId);
      core.SetTimedPassings(true);
      if (setUp) setUp(core);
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
    if (!bWaitForTime) {
      decoder.Produce(1'000'000);
      return &decoder;
    }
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
    dectest::SServerReading reading;
    if (!dectest::SServerReading::Take(m_nTimePort, reading)) state.SkipWithError("the server's time service did not answer");
    auto errors = dectest::PassingErrorsAt(m_data, decoder, nId, reading, &ids);
    size_t nTwice = 0;
    for (const uint32_t nPassingId : std::set<uint32_t>(ids.begin(), ids.end())) nTwice += ids.count(nPassingId) > 1;
    state.counters[strPrefix + "made"] = static_cast<double>(nMade);
    state.counters[strPrefix + "stored"] = static_cast<double>(std::set<uint32_t>(ids.begin(), ids.end()).size());
    state.counters[strPrefix + "stored_twice"] = static_cast<double>(nTwice);
    return errors;
  }

  const fs::path& Data() const { return m_data; }
  uint16_t TimePort() const { return m_nTimePort; }
  // Ends the decoder's passings and waits for them in the passing file, each with the steady
  // moment it happened.
  std::vector<dectest::SStoredAt> EndAt(decsim::CScriptedDecoder& decoder, uint32_t nId) {
    const size_t nMade = decoder.EndPassings();
    apptest::WaitUntil([&] { return dectest::StoredAt(m_data, decoder, nId).size() >= nMade; }, kRunLimit);
    return dectest::StoredAt(m_data, decoder, nId);
  }
  // Where the program clock stands against the steady clock (its time less the steady moment).
  int64_t ProgramClock() const {
    const auto at = Clock::now();
    int64_t nTime = 0;
    return dectest::ServerTimeAt(m_nTimePort, at, nTime) ? nTime - decsim::SteadyMicros(at) : 0;
  }
  size_t CountLogLines(size_t nFrom, const std::string& strLabel, uint32_t nId) const {
    const std::string strLog = apptest::DayLog(m_data);
    return dectest::LogLinesNaming(strLog.size() > nFrom ? strLog.substr(nFrom) : std::string(), strLabel,
                                   dectest::DecoderIdText(nId))
        .size();
  }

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

// --- clocks of their own: rates, steps, sync groups, a lost time base, a slow uplink ------------

constexpr int kMinuteSync = 60;  // the default "SyncInterval": a synchronisation each minute
constexpr int64_t kSecond = 1'000'000;
constexpr auto kLap = milliseconds(10'000);
const auto kLapsPerMinute = static_cast<size_t>(std::chrono::minutes(1) / kLap);

double Ms(int64_t nMicros) { return static_cast<double>(nMicros) / 1e3; }

// A decoder's passings made from nFrom on (before nUntil) against another decoder's scale.
dectest::SErrorFigures OnScale(const std::vector<dectest::SStoredAt>& scale,
                               const std::vector<dectest::SStoredAt>& passings, int64_t nFrom,
                               int64_t nUntil = INT64_MAX) {
  std::vector<dectest::SPassingError> errors;
  for (const auto& e : dectest::ScaleErrors(passings, dectest::CPassingScale(scale), nFrom))
    if (e.nMade < nUntil) errors.push_back(e);
  return dectest::SErrorFigures::Of(errors, kTarget);
}

void ReportScale(benchmark::State& state, const std::string& strPrefix, const dectest::SErrorFigures& figures) {
  state.counters[strPrefix + "max_ms"] = Ms(figures.nMaxAbs);
  state.counters[strPrefix + "median_ms"] = Ms(figures.nMedian);
}

std::string PpmName(int64_t nPpm) { return (nPpm > 0 ? "+" : "") + std::to_string(nPpm) + "ppm_"; }

std::function<void(decsim::CP3DecoderCore&)> AtRate(int64_t nPpm) {
  return [nPpm](decsim::CP3DecoderCore& core) { core.SetClockRate(nPpm); };
}

// Decoders whose clocks run at their own rates (parts per million against the steady clock),
// beside a time base whose riders spread over each 10 s lap so that its scale covers every
// moment; the others' riders cross in a bunch within 2 s. A joiner comes halfway.
struct SRateRace {
  int64_t nBasePpm;
  milliseconds baseEachWay;  // the time base's link, each way (0: on the server's network)
  std::vector<int64_t> others;
  bool bJoiner;  // a decoder at the time base's rate joins halfway
  int nMinutes;
};
const SRateRace kBesidePromptTimeBase{0, milliseconds(0), {20, -20, 100, -100, 500}, false, 10};
const SRateRace kTimeBaseOff100ppm{100, milliseconds(0), {0}, false, 6};
const SRateRace kComputerOff300ppmSlowTimeBase{300, milliseconds(150), {300}, true, 7};

void RatesOnOneScale(benchmark::State& state, const SRateRace* pRace) {
  const SRateRace& r = *pRace;
  for (auto _ : state) {
    CClockRace race(kMinuteSync);
    START_OR_SKIP(race);
    apptest::CDelayRelay* pRelay = nullptr;
    if (r.baseEachWay.count() > 0) {
      pRelay = &race.AddRelay();
      pRelay->SetDelays(r.baseEachWay);
    }
    decsim::CScriptedDecoder* pBase = race.AddDecoder(kBase, pRelay, kLap, kLap, AtRate(r.nBasePpm));
    DECODER_OR_SKIP(pBase);
    const int64_t nStart = decsim::SteadyMicros();
    std::vector<std::pair<decsim::CScriptedDecoder*, int64_t>> others;
    for (size_t i = 0; i < r.others.size(); ++i) {
      others.emplace_back(
          race.AddDecoder(kOther + static_cast<uint32_t>(i), nullptr, kLap, milliseconds(2000), AtRate(r.others[i])),
          r.others[i]);
      DECODER_OR_SKIP(others.back().first);
    }
    const size_t nLaps = static_cast<size_t>(r.nMinutes) * kLapsPerMinute;
    CClockRace::WaitLaps(*pBase, nLaps / 2);
    decsim::CScriptedDecoder* pJoiner = nullptr;
    const int64_t nJoined = decsim::SteadyMicros();
    if (r.bJoiner) {
      pJoiner = race.AddDecoder(kOther + 100, nullptr, kLap, milliseconds(2000), AtRate(r.nBasePpm));
      DECODER_OR_SKIP(pJoiner);
    }
    CClockRace::WaitLaps(*pBase, nLaps - nLaps / 2);
    const int64_t nEnd = decsim::SteadyMicros();
    const auto base = race.EndAt(*pBase, kBase);
    for (size_t i = 0; i < others.size(); ++i) {
      const auto passings = race.EndAt(*others[i].first, kOther + static_cast<uint32_t>(i));
      const std::string strName = PpmName(others[i].second);
      ReportScale(state, strName + "all_race_", OnScale(base, passings, nStart));
      ReportScale(state, strName + "from_3rd_minute_", OnScale(base, passings, nStart + 120 * kSecond));
      ReportScale(state, strName + "last_minute_", OnScale(base, passings, nEnd - 60 * kSecond));
    }
    if (pJoiner) {
      const auto passings = race.EndAt(*pJoiner, kOther + 100);
      ReportScale(state, "joiner_all_race_", OnScale(base, passings, nJoined));
      ReportScale(state, "joiner_last_minute_", OnScale(base, passings, nEnd - 60 * kSecond));
    }
  }
}
BENCHMARK_CAPTURE(RatesOnOneScale, beside_prompt_time_base, &kBesidePromptTimeBase)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(RatesOnOneScale, time_base_100ppm_off, &kTimeBaseOff100ppm)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(RatesOnOneScale, computer_300ppm_off_time_base_150ms_each_way, &kComputerOff300ppmSlowTimeBase)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// Decoders hundreds of ppm off a prompt time base, each on a link of its own that jitters by
// 10-120 ms both ways (one of them only on its way to the decoder), 13 minutes.
void DriftOnJitteryLinks(benchmark::State& state) {
  struct SDrifting {
    int64_t nPpm;
    bool bBothWays;
  };
  const SDrifting drifting[] = {{-300, true}, {-100, true}, {100, true}, {300, true}, {-300, false}};
  constexpr int kMinutes = 13;
  for (auto _ : state) {
    CClockRace race(kMinuteSync);
    START_OR_SKIP(race);
    decsim::CScriptedDecoder* pBase = race.AddDecoder(kBase, nullptr, kLap, kLap);
    DECODER_OR_SKIP(pBase);
    const int64_t nStart = decsim::SteadyMicros();
    std::vector<decsim::CScriptedDecoder*> others;
    for (size_t i = 0; i < std::size(drifting); ++i) {
      apptest::CDelayRelay& relay = race.AddRelay();
      relay.SetSeed(100 + i);
      relay.SetDelay(apptest::CDelayRelay::kDown, milliseconds(10), milliseconds(110));
      relay.SetDelay(apptest::CDelayRelay::kUp, milliseconds(10), milliseconds(drifting[i].bBothWays ? 110 : 0));
      others.push_back(race.AddDecoder(kOther + static_cast<uint32_t>(i), &relay, kLap, milliseconds(2000),
                                       AtRate(drifting[i].nPpm)));
      DECODER_OR_SKIP(others.back());
    }
    for (int nMinute = 0; nMinute < kMinutes; ++nMinute) CClockRace::WaitLaps(*pBase, kLapsPerMinute);
    const int64_t nEnd = decsim::SteadyMicros();
    const auto base = race.EndAt(*pBase, kBase);
    for (size_t i = 0; i < others.size(); ++i) {
      const auto passings = race.EndAt(*others[i], kOther + static_cast<uint32_t>(i));
      const std::string strName = PpmName(drifting[i].nPpm) + (drifting[i].bBothWays ? "both_ways_" : "to_it_");
      ReportScale(state, strName + "from_3rd_minute_", OnScale(base, passings, nStart + 120 * kSecond));
      ReportScale(state, strName + "last_minute_", OnScale(base, passings, nEnd - 60 * kSecond));
    }
  }
}
BENCHMARK(DriftOnJitteryLinks)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void ClockSteps(benchmark::State& state) {
  constexpr int64_t kStep = 250'000;
  for (auto _ : state) {
    CClockRace race(kMinuteSync);
    START_OR_SKIP(race);
    decsim::CScriptedDecoder* pBase = race.AddDecoder(kBase, nullptr, kLap, kLap);
    DECODER_OR_SKIP(pBase);
    decsim::CScriptedDecoder* pAhead = race.AddDecoder(kOther, nullptr, kLap);
    DECODER_OR_SKIP(pAhead);
    decsim::CScriptedDecoder* pBack = race.AddDecoder(kOther + 1, nullptr, kLap);
    DECODER_OR_SKIP(pBack);
    CClockRace::WaitLaps(*pBase, kLapsPerMinute);
    const size_t nLogFrom = apptest::DayLog(race.Data()).size();
    const int64_t nStepped = decsim::SteadyMicros();
    pAhead->WithCore([](decsim::CP3DecoderCore& core) { core.JumpClock(kStep); });
    pBack->WithCore([](decsim::CP3DecoderCore& core) { core.JumpClock(-kStep); });
    CClockRace::WaitLaps(*pBase, 3 * kLapsPerMinute);
    const auto base = race.EndAt(*pBase, kBase);
    for (const auto& [pDecoder, nId, pszName] :
         {std::tuple<decsim::CScriptedDecoder*, uint32_t, const char*>{pAhead, kOther, "ahead_"},
          std::tuple<decsim::CScriptedDecoder*, uint32_t, const char*>{pBack, kOther + 1, "back_"}}) {
      const auto passings = race.EndAt(*pDecoder, nId);
      ReportScale(state, std::string(pszName) + "first_2min_",
                  OnScale(base, passings, nStepped, nStepped + 120 * kSecond));
      ReportScale(state, std::string(pszName) + "from_2min_", OnScale(base, passings, nStepped + 120 * kSecond));
      state.counters[std::string(pszName) + "clock_lines"] = static_cast<double>(
          race.CountLogLines(nLogFrom, "clockoutofsync", nId) + race.CountLogLines(nLogFrom, "clocksync", nId));
    }
  }
}
BENCHMARK(ClockSteps)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Arg: how far the newcomer's clock is off the group's, milliseconds.
void SyncGroupNewcomer(benchmark::State& state) {
  constexpr uint32_t kSyncNumber = 7;
  const uint32_t kMember = kOther, kNewcomer = kOther + 1;
  for (auto _ : state) {
    CClockRace race(kMinuteSync);
    START_OR_SKIP(race);
    const auto origin = Clock::now();
    const int64_t nGroupClock =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const auto inGroup = [&](int64_t nOff) {
      return [=](decsim::CP3DecoderCore& core) {
        core.SetClockOrigin(origin);
        core.SetClockBase(nGroupClock + nOff);
        core.SetSyncNumber(kSyncNumber);
      };
    };
    decsim::CScriptedDecoder* pBase = race.AddDecoder(kBase, nullptr, kLap, kLap, inGroup(0));
    DECODER_OR_SKIP(pBase);
    decsim::CScriptedDecoder* pMember = race.AddDecoder(kMember, nullptr, kLap, milliseconds(2000), inGroup(0));
    DECODER_OR_SKIP(pMember);
    CClockRace::WaitLaps(*pBase, kLapsPerMinute);
    const int64_t nClockWas = race.ProgramClock();
    const size_t nLogFrom = apptest::DayLog(race.Data()).size();
    const int64_t nJoined = decsim::SteadyMicros();
    decsim::CScriptedDecoder* pNewcomer =
        race.AddDecoder(kNewcomer, nullptr, kLap, milliseconds(2000), inGroup(state.range(0) * 1000));
    DECODER_OR_SKIP(pNewcomer);
    int64_t nClockMoved = 0;
    const size_t nTarget = pBase->GetProduced() + 2 * kLapsPerMinute * kRiders;
    apptest::WaitUntil(
        [&] {
          nClockMoved = std::max(nClockMoved, std::abs(race.ProgramClock() - nClockWas));
          std::this_thread::sleep_for(milliseconds(500));
          return pBase->GetProduced() >= nTarget;
        },
        std::chrono::seconds(600));
    const auto base = race.EndAt(*pBase, kBase);
    const auto member = race.EndAt(*pMember, kMember);
    const auto newcomer = race.EndAt(*pNewcomer, kNewcomer);
    state.counters["time_base_moved_ms"] = Ms(dectest::MovedFrom(dectest::SteadyErrors(base), nJoined, nJoined));
    state.counters["member_moved_ms"] = Ms(dectest::MovedFrom(dectest::SteadyErrors(member), nJoined, nJoined));
    state.counters["program_clock_moved_ms"] = Ms(nClockMoved);
    ReportScale(state, "newcomer_", OnScale(base, newcomer, nJoined + 10 * kSecond));
    state.counters["group_jump_lines"] = static_cast<double>(race.CountLogLines(nLogFrom, "clockoutofsync", kBase) +
                                                             race.CountLogLines(nLogFrom, "clockoutofsync", kMember));
    const std::string strLog = apptest::DayLog(race.Data());
    state.counters["sync_resets"] =
        static_cast<double>(apptest::CountOf(strLog.substr(std::min(nLogFrom, strLog.size())), "\tsyncreset\t"));
  }
}
BENCHMARK(SyncGroupNewcomer)
    ->ArgName("off_ms")
    ->Arg(250)
    ->Arg(2000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// The time base's connection closes after two minutes; the other decoder, on a 100-500 ms round
// trip (50-250 ms each way), races on for a minute, a rider every 25 ms.
void TimeBaseLost(benchmark::State& state) {
  for (auto _ : state) {
    CClockRace race(kMinuteSync);
    START_OR_SKIP(race);
    dectest::CPassingArrivals arrivals(race.Data());
    decsim::CScriptedDecoder* pBase = race.AddDecoder(kBase, nullptr, kLap, kLap);
    DECODER_OR_SKIP(pBase);
    apptest::CDelayRelay& relay = race.AddRelay();
    relay.SetDelays(milliseconds(50), milliseconds(200));
    const auto lap = milliseconds(5'000);
    decsim::CScriptedDecoder* pStays = race.AddDecoder(kOther, &relay, lap, lap);
    DECODER_OR_SKIP(pStays);
    CClockRace::WaitLaps(*pBase, 2 * kLapsPerMinute);
    const size_t nLogFrom = apptest::DayLog(race.Data()).size();
    const int64_t nLost = decsim::SteadyMicros();
    pBase->Leave();
    CClockRace::WaitLaps(*pStays, 12);
    const auto stays = race.EndAt(*pStays, kOther);
    apptest::WaitUntil([&] { return arrivals.FirstSeen(kOther, stays.back().nPassingId) != 0; });
    const auto errors = dectest::SteadyErrors(stays);
    state.counters["largest_change_within_1s_ms"] = Ms(dectest::LargestChangeWithin(errors, kSecond));
    int64_t nLatest = 0;
    for (const auto& p : stays)
      if (p.nAt >= nLost - 30 * kSecond) {
        const int64_t nSeen = arrivals.FirstSeen(kOther, p.nPassingId);
        nLatest = std::max(nLatest, (nSeen ? nSeen : decsim::SteadyMicros()) - p.nAt);
      }
    state.counters["latest_arrival_ms"] = Ms(nLatest);
    state.counters["held_lines"] = static_cast<double>(race.CountLogLines(nLogFrom, "passingsheld", kOther));
  }
}
BENCHMARK(TimeBaseLost)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// A decoder whose uplink takes 20-600 ms, beside a prompt time base, for four minutes.
void SlowUplink(benchmark::State& state) {
  for (auto _ : state) {
    CClockRace race(kMinuteSync);
    START_OR_SKIP(race);
    decsim::CScriptedDecoder* pBase = race.AddDecoder(kBase, nullptr, kLap, kLap);
    DECODER_OR_SKIP(pBase);
    apptest::CDelayRelay& relay = race.AddRelay();
    relay.SetDelay(apptest::CDelayRelay::kUp, milliseconds(20), milliseconds(580));
    decsim::CScriptedDecoder* pSlow = race.AddDecoder(kOther, &relay, kLap);
    DECODER_OR_SKIP(pSlow);
    const int64_t nFirst = decsim::SteadyMicros();
    CClockRace::WaitLaps(*pBase, 4 * kLapsPerMinute);
    const auto base = race.EndAt(*pBase, kBase);
    const auto slow = race.EndAt(*pSlow, kOther);
    ReportScale(state, "from_30s_", OnScale(base, slow, nFirst + 30 * kSecond));
    ReportScale(state, "from_2min_", OnScale(base, slow, nFirst + 120 * kSecond));
    state.counters["time_requests"] = static_cast<double>(CClockRace::TimeRequests(*pSlow));
  }
}
BENCHMARK(SlowUplink)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// A decoder that answers only every third time request of its connection, its riders spread
// over each lap from its connect on, beside a prompt time base; the first 20 s of its passings.
void UnansweredRequests(benchmark::State& state) {
  constexpr uint32_t kJudged = 400;
  for (auto _ : state) {
    CClockRace race(kMinuteSync);
    START_OR_SKIP(race);
    dectest::CPassingArrivals arrivals(race.Data());
    decsim::CScriptedDecoder* pBase = race.AddDecoder(kBase, nullptr, kLap, kLap);
    DECODER_OR_SKIP(pBase);
    decsim::CScriptedDecoder* pDeaf = race.AddDecoder(
        kOther, nullptr, kLap, kLap, [](decsim::CP3DecoderCore& core) { core.SetTimeAnswerEvery(3); }, false);
    const auto madeAt = [&](uint32_t nId) {
      return pDeaf->WithCore([nId](decsim::CP3DecoderCore& core) { return core.MadeAt(nId); });
    };
    apptest::WaitUntil(
        [&] {
          for (uint32_t nId = 1; nId <= kJudged; ++nId)
            if (arrivals.FirstSeen(kOther, nId) == 0) return false;
          return true;
        },
        std::chrono::seconds(120));
    int64_t nLatest = 0;
    for (uint32_t nId = 1; nId <= kJudged; ++nId) {
      const int64_t nSeen = arrivals.FirstSeen(kOther, nId);
      nLatest = std::max(nLatest, (nSeen ? nSeen : decsim::SteadyMicros()) - madeAt(nId));
    }
    const auto requests = pDeaf->WithCore([](decsim::CP3DecoderCore& core) { return core.GetTimeRequests(); });
    int64_t nLongestUnasked = 0;
    for (size_t i = 0; i + 1 < requests.size(); ++i)
      if (!requests[i].bAnswered) nLongestUnasked = std::max(nLongestUnasked, requests[i + 1].nAt - requests[i].nAt);
    state.counters["longest_unanswered_until_asked_again_s"] = static_cast<double>(nLongestUnasked) / 1e6;
    state.counters["latest_passing_s"] = static_cast<double>(nLatest) / 1e6;
    pDeaf->EndPassings();
  }
}
BENCHMARK(UnansweredRequests)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// --- a clock's measure kept across connections and restarts -----------------------------------

// Each stored passing of the decoder, to the microsecond, against its clock without its jumps
// (its offset), by the steady moment it was made: how its passings moved against each other.
std::vector<dectest::SPassingError> OffsetsOf(const std::vector<dectest::SStoredAt>& passings,
                                              decsim::CScriptedDecoder& decoder) {
  std::vector<dectest::SPassingError> out;
  for (const auto& p : passings) {
    const int64_t nReading =
        decoder.WithCore([&](decsim::CP3DecoderCore& core) { return core.UnjumpedTime(p.nPassingId); });
    out.push_back({p.nPassingId, p.nAt, p.nStored - nReading});
  }
  return out;
}

// The spread (largest less least) of the decoder's passings against the scale from nFrom on.
double SpreadOnScale(const std::vector<dectest::SStoredAt>& scale, const std::vector<dectest::SStoredAt>& passings,
                     int64_t nFrom) {
  int64_t nLeast = INT64_MAX, nMost = INT64_MIN;
  for (const auto& e : dectest::ScaleErrors(passings, dectest::CPassingScale(scale), nFrom)) {
    nLeast = std::min(nLeast, e.nError);
    nMost = std::max(nMost, e.nError);
  }
  return nLeast == INT64_MAX ? 0 : Ms(nMost - nLeast);
}

// Beside a time base whose riders spread over each lap and a decoder 80 ppm fast, a decoder's link
// goes down after a minute; it makes passings on its old clock for 3 s while it is away, is
// switched off and on (its clock reads from zero) and comes back resending what it holds; two
// minutes on. Arg 1: the decoder switched off and on is the time base. Target: every passing of
// it within 25 ms ("beyond_20ms" counts those beyond 20), its move logged once ("move_lines"),
// the program clock moved by no more than its drift ("program_clock_moved_ms").
void PowerCycle(benchmark::State& state) {
  const bool bTimeBase = state.range(0) != 0;
  for (auto _ : state) {
    CClockRace race(kMinuteSync);
    START_OR_SKIP(race);
    decsim::CScriptedDecoder* pBase = race.AddDecoder(kBase, nullptr, kLap, kLap);
    DECODER_OR_SKIP(pBase);
    decsim::CScriptedDecoder* pFast = race.AddDecoder(kOther + 1, nullptr, kLap, kLap, AtRate(80));
    DECODER_OR_SKIP(pFast);
    decsim::CScriptedDecoder* pCycled = pBase;
    if (!bTimeBase) {
      pCycled = race.AddDecoder(kOther, nullptr, kLap, kLap);
      DECODER_OR_SKIP(pCycled);
    }
    const uint32_t nCycled = bTimeBase ? kBase : kOther;
    CClockRace::WaitLaps(*pCycled, kLapsPerMinute);
    const size_t nLogFrom = apptest::DayLog(race.Data()).size();
    const int64_t nClockWas = race.ProgramClock();
    pCycled->Leave();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    pCycled->WithCore([](decsim::CP3DecoderCore& core) { core.PowerCycle(0); });
    pCycled->Return();
    CClockRace::WaitLaps(*pFast, 2 * kLapsPerMinute);
    state.counters["program_clock_moved_ms"] = Ms(std::abs(race.ProgramClock() - nClockWas));
    state.counters["move_lines"] = static_cast<double>(race.CountLogLines(nLogFrom, "clockoutofsync", nCycled));
    Report(state, race.End(*pCycled, nCycled, state));
  }
}
BENCHMARK(PowerCycle)->ArgName("time_base")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Beside a prompt time base, decoders whose link drops every minute for 2 s (a Wi-Fi drop), seven
// minutes: two on 50-250 ms each way (one stays connected), one on a 20-600 ms uplink, one 500 ppm
// fast on the server's network. Targets: from the first minute on, the stored times of the one
// that drops span at most 10 ms against the time base, as the one that stays does; no reconnect
// on the 20-600 ms uplink starts more than 20 ms off (its first 10 s after each); the 500 ppm one
// keeps its rate (within 10 ms from the third minute); no two of its passings within a second of
// each other moved apart by more than a millisecond.
void ReconnectEveryMinute(benchmark::State& state) {
  for (auto _ : state) {
    CClockRace race(kMinuteSync);
    START_OR_SKIP(race);
    decsim::CScriptedDecoder* pBase = race.AddDecoder(kBase, nullptr, kLap, kLap);
    DECODER_OR_SKIP(pBase);
    const int64_t nStart = decsim::SteadyMicros();
    const auto jittery = [&] {
      apptest::CDelayRelay& relay = race.AddRelay();
      relay.SetDelays(milliseconds(50), milliseconds(200));
      return &relay;
    };
    decsim::CScriptedDecoder* pStays = race.AddDecoder(kOther, jittery(), kLap);
    DECODER_OR_SKIP(pStays);
    decsim::CScriptedDecoder* pDrops = race.AddDecoder(kOther + 1, jittery(), kLap);
    DECODER_OR_SKIP(pDrops);
    apptest::CDelayRelay& uplink = race.AddRelay();
    uplink.SetDelay(apptest::CDelayRelay::kUp, milliseconds(20), milliseconds(580));
    decsim::CScriptedDecoder* pUplink = race.AddDecoder(kOther + 2, &uplink, kLap, kLap);
    DECODER_OR_SKIP(pUplink);
    decsim::CScriptedDecoder* pFast = race.AddDecoder(kOther + 3, nullptr, kLap, kLap, AtRate(500));
    DECODER_OR_SKIP(pFast);
    std::vector<int64_t> backs;
    for (int nMinute = 1; nMinute <= 6; ++nMinute) {
      CClockRace::WaitLaps(*pBase, kLapsPerMinute);
      for (auto* p : {pDrops, pUplink, pFast}) p->Leave();
      std::this_thread::sleep_for(std::chrono::seconds(2));
      for (auto* p : {pDrops, pUplink, pFast}) p->Return();
      backs.push_back(decsim::SteadyMicros());
    }
    CClockRace::WaitLaps(*pBase, kLapsPerMinute);
    const auto base = race.EndAt(*pBase, kBase);
    const auto stays = race.EndAt(*pStays, kOther);
    const auto drops = race.EndAt(*pDrops, kOther + 1);
    const auto slow = race.EndAt(*pUplink, kOther + 2);
    const auto fast = race.EndAt(*pFast, kOther + 3);
    state.counters["stays_spread_ms"] = SpreadOnScale(base, stays, nStart + 60 * kSecond);
    state.counters["drops_spread_ms"] = SpreadOnScale(base, drops, nStart + 60 * kSecond);
    int64_t nWorstStart = 0;
    for (const int64_t nBack : backs)
      nWorstStart = std::max(nWorstStart, OnScale(base, slow, nBack, nBack + 10 * kSecond).nMaxAbs);
    state.counters["uplink_worst_reconnect_ms"] = Ms(nWorstStart);
    ReportScale(state, "500ppm_from_3rd_minute_", OnScale(base, fast, nStart + 120 * kSecond));
    // Against the time base's scale: its own offsets change by its rate.
    state.counters["500ppm_largest_change_within_1s_ms"] =
        Ms(dectest::LargestChangeWithin(dectest::ScaleErrors(fast, dectest::CPassingScale(base)), kSecond));
  }
}
BENCHMARK(ReconnectEveryMinute)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// A time base and a decoder both 300 ppm off the computer's clock, riders spread over each lap;
// the server stopped (SIGTERM) or killed (SIGKILL) after two minutes and started again 2 s later,
// a minute on. Target: the passings after the restart continue the line they were on within
// 5 ms ("step_ms": how far the passings moved across the restart against each other); no two
// within a second of each other moved apart by more than a millisecond (stopped).
void ServerRestart(benchmark::State& state) {
  const int nSignal = state.range(0) ? SIGKILL : SIGTERM;
  for (auto _ : state) {
    CClockRace race(kMinuteSync);
    START_OR_SKIP(race);
    decsim::CScriptedDecoder* pBase = race.AddDecoder(kBase, nullptr, kLap, kLap, AtRate(300));
    DECODER_OR_SKIP(pBase);
    decsim::CScriptedDecoder* pOther = race.AddDecoder(kOther, nullptr, kLap, kLap, AtRate(300));
    DECODER_OR_SKIP(pOther);
    CClockRace::WaitLaps(*pBase, 2 * kLapsPerMinute);
    const int64_t nDown = decsim::SteadyMicros();
    if (!race.Restart(nSignal, milliseconds(2000))) {
      state.SkipWithError("the server did not start again");
      return;
    }
    CClockRace::WaitLaps(*pBase, kLapsPerMinute);
    for (const auto& [pDecoder, nId, pszName] :
         {std::tuple<decsim::CScriptedDecoder*, uint32_t, const char*>{pBase, kBase, "base_"},
          std::tuple<decsim::CScriptedDecoder*, uint32_t, const char*>{pOther, kOther, "other_"}}) {
      const auto offsets = OffsetsOf(race.EndAt(*pDecoder, nId), *pDecoder);
      // The offsets of the last 10 s before against those of the first 30 s after: the clocks
      // run at the time base's rate, so their offsets stay put but for a step.
      std::vector<dectest::SPassingError> before, after;
      for (const auto& e : offsets) {
        if (e.nMade >= nDown - 10 * kSecond && e.nMade < nDown) before.push_back(e);
        if (e.nMade >= nDown && e.nMade < nDown + 30 * kSecond) after.push_back(e);
      }
      state.counters[std::string(pszName) + "step_ms"] =
          Ms(dectest::SErrorFigures::Of(after, kTarget).nMedian - dectest::SErrorFigures::Of(before, kTarget).nMedian);
      state.counters[std::string(pszName) + "largest_change_within_1s_ms"] =
          Ms(dectest::LargestChangeWithin(offsets, kSecond));
    }
  }
}
BENCHMARK(ServerRestart)->ArgName("killed")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// A time base across a link of 100 +- 50 ms each way that loses 1% of what it carries, riders in
// a bunch within 2 s each 10 s lap, and a second decoder on a link of its own alike; three
// minutes. Arg: the draw of the links' delays. Target: from the second minute on, the time base's
// passings within 25 ms of the computer's clock it was taken against ("base_from_computer_max_ms":
// where the program clock stood before it), the second decoder within 10 ms of it.
void JitteryLossyTimeBase(benchmark::State& state) {
  for (auto _ : state) {
    CClockRace race;
    START_OR_SKIP(race);
    const int64_t nStood = race.ProgramClock();
    const auto lossy = [&](uint64_t nSeed) {
      apptest::CDelayRelay& relay = race.AddRelay();
      relay.SetSeed(nSeed);
      relay.SetDelays(milliseconds(50), milliseconds(100));
      relay.SetLoss(apptest::CDelayRelay::kUp, 0.01);
      relay.SetLoss(apptest::CDelayRelay::kDown, 0.01);
      return &relay;
    };
    decsim::CScriptedDecoder* pBase = race.AddDecoder(kBase, lossy(2 * state.range(0)), kLap);
    DECODER_OR_SKIP(pBase);
    decsim::CScriptedDecoder* pOther = race.AddDecoder(kOther, lossy(2 * state.range(0) + 1), kLap);
    DECODER_OR_SKIP(pOther);
    const int64_t nFrom = decsim::SteadyMicros() + 60 * kSecond;
    CClockRace::WaitLaps(*pBase, 3 * kLapsPerMinute);
    const auto base = race.EndAt(*pBase, kBase);
    const auto other = race.EndAt(*pOther, kOther);
    std::vector<dectest::SPassingError> fromComputer;
    for (const auto& p : base)
      if (p.nAt >= nFrom) fromComputer.push_back({p.nPassingId, p.nAt, p.nStored - (p.nAt + nStood)});
    const auto figures = dectest::SErrorFigures::Of(fromComputer, kTarget);
    state.counters["base_from_computer_max_ms"] = Ms(figures.nMaxAbs);
    state.counters["base_from_computer_median_ms"] = Ms(figures.nMedian);
    ReportScale(state, "other_on_base_", OnScale(base, other, nFrom));
  }
}
BENCHMARK(JitteryLossyTimeBase)
    ->ArgName("draw")
    ->DenseRange(1, 5)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// Decoders on the server's network from a fresh data folder: a time base and a decoder whose
// riders spread over each lap, the decoder's link dropping every 20 s for a second; three minutes.
// Target: no two passings of either within a second of each other moved apart by more than a
// millisecond, from the first on.
void FlappingFromAFreshFolder(benchmark::State& state) {
  for (auto _ : state) {
    CClockRace race;
    START_OR_SKIP(race);
    decsim::CScriptedDecoder* pBase = race.AddDecoder(kBase, nullptr, kLap, kLap);
    DECODER_OR_SKIP(pBase);
    decsim::CScriptedDecoder* pFlaps = race.AddDecoder(kOther, nullptr, kLap, kLap);
    DECODER_OR_SKIP(pFlaps);
    for (int i = 0; i < 9; ++i) {
      CClockRace::WaitLaps(*pBase, 2);
      pFlaps->Leave();
      std::this_thread::sleep_for(std::chrono::seconds(1));
      pFlaps->Return();
    }
    state.counters["base_largest_change_within_1s_ms"] =
        Ms(dectest::LargestChangeWithin(OffsetsOf(race.EndAt(*pBase, kBase), *pBase), kSecond));
    state.counters["flapping_largest_change_within_1s_ms"] =
        Ms(dectest::LargestChangeWithin(OffsetsOf(race.EndAt(*pFlaps, kOther), *pFlaps), kSecond));
  }
}
BENCHMARK(FlappingFromAFreshFolder)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
