// The built program (its release build; VELION_BENCH_SERVER names another one) on a data folder
// of its own, with a scripted decoder streaming timed passings into its listen server. Each
// passing's delay is the time from its crossing (the decoder's clock when it happened) to its
// record in "Passings.data", read every few milliseconds.
//
// - UDP flood: for 30 s a host sends datagrams of 4 KB packed with well-formed passing records
//   to the decoder-command port, as fast as the system takes them or 5,000 a second, while the
//   decoder streams 100 passings a second. Reports the server's resident memory before, at its
//   peak during the flood and 20 s after it ends, and what the flood left (rss_kept_MB: after
//   less before); the decoder's passings stored by the end of the flood and 20 s later, of
//   those made; the datagrams sent; the passings' delays (median, 99th percentile, longest). A
//   server whose memory passes 3 GB has its flood ended there (flood_s says when). Baseline:
//   the same stream without a flood. Targets: memory within a few MB of the baseline's during
//   the flood, and back near it after; every passing stored while the flood goes on, with
//   delays of the order of the baseline's.
// - Reconnects: a bunch race (bunches of 20 riders a second apart) for 30 s whose decoder drops
//   its connection every 3 s and comes back at once, beside the same race without drops.
//   Reports the delays (median, 99th percentile, longest) and the passings stored, and twice.
//   Target: a reconnect holds the passings back by about a round trip, not seconds.
// - Cable pull in a finish bunch: 100 riders cross within 2 s at a decoder that sends no status
//   records; after the 40th its cable is pulled, its old connection left open and silent (no
//   close comes), and it goes on from a new connection from the same address and never connects
//   again (unless the server closes that one); beside the same bunch without the pull. Reports
//   the delay of the bunch's last passing to the file, the longest and the median, and the
//   passings stored. Target: every passing within seconds (the old connection's probe bound),
//   not the minute of an idle close.
// - Mixed UDP flood: for 30 s a host sends, as fast as the system takes them, datagrams of 4 KB
//   packed with well-formed version, status and passing records of random decoder ids, drawn
//   from 256 ids (so the flood's version records make decoders, whose statuses and passings
//   then come again and again) or from 16 million, beside the same server without a flood.
//   Reports the server's resident memory before, at its peak, at the end of the flood and 20 s
//   after it, what it kept (rss_kept_MB), its day log's growth and the datagrams sent. Target:
//   near what the README gives, under 14 MB with about 1 MB kept.
// - A link that keeps dropping after a half-open loss: 300 riders, 16 laps of 6 s (50 passings a
//   second); each of the decoder's connections lives a while (4 s, or 2 s) and the decoder then
//   closes it and is away 2 s (1 s with 2 s connections); at 32.5 s (or as it next connects)
//   its cable is pulled instead, that connection left half open, and it connects again at once.
//   Beside the same drops without the pull. Reports the delay of the race's last passing to the
//   file, the longest delay of those made after the pull, the median, and the passings stored,
//   and twice. Target: no passing later than 8 s (the old connection's probe bound and a down
//   gap), not the silence limit.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/ServerProcessSupport.h"
#include "decoders/DecoderSimulator.h"
#include "decoders/DecoderTestSupport.h"
#include "kernel/KernelTestSupport.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kListenPort = 5500;
constexpr auto kRunLimit = std::chrono::seconds(60);
constexpr double kMemoryGuardMB = 3000;

std::string ServerProgram() {
  const char* psz = std::getenv("VELION_BENCH_SERVER");
  return psz && *psz ? psz : VELION_SERVER_PROGRAM;
}

double ResidentMB(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) return 0;
  char line[256];
  double dMB = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "VmRSS:", 6) == 0) dMB = std::atof(line + 6) / 1024.0;
  std::fclose(f);
  return dMB;
}

// The program on a data folder of its own, its listen server on an address of its own.
struct SServer {
  kerneltest::CTempFolder root;
  fs::path data = root.Path() / "data";
  uint32_t nListenAddress = 0;
  std::unique_ptr<apptest::CProgramRun> pRun;

  explicit SServer(uint16_t nUdpPort = 0) {
    apptest::WriteTestConfiguration(data);
    nListenAddress = apptest::SetOwnListenAddress(data, kListenPort);
    if (nUdpPort)
      apptest::ReplaceDecoderSetting(data, "<UDPLocalPortA>0</UDPLocalPortA>",
                                     "<UDPLocalPortA>" + std::to_string(nUdpPort) + "</UDPLocalPortA>");
  }
  bool Start() {
    const char* const kStarted[] = {"module [3] is started", "module [4] is started", "module [5] is started"};
    pRun = std::make_unique<apptest::CProgramRun>(std::vector<std::string>{"--data", data.string()}, std::string(),
                                                  ServerProgram());
    if (!pRun->IsStarted() || !pRun->Err().WaitForText("Connection service started on port ")) return false;
    return apptest::WaitUntil([&] {
      const std::string strLog = apptest::DayLog(data);
      for (const char* psz : kStarted)
        if (strLog.find(psz) == std::string::npos) return false;
      return true;
    });
  }
  ~SServer() {
    if (!pRun) return;
    pRun->Signal(SIGTERM);
    pRun->WaitExit(kRunLimit);
  }
};

// Reads what the passing file gained since the last look: the decoder's ids, each with its
// delay from its crossing (the decoder's clock now less the time it was made).
class CStoredWatch {
 public:
  CStoredWatch(const fs::path& data, decsim::CScriptedDecoder& decoder)
      : m_path(data / "Data" / "Passings.data"), m_decoder(decoder) {}

  void Look() {
    std::FILE* f = std::fopen(m_path.c_str(), "rb");
    if (!f) return;
    std::fseek(f, static_cast<long>(m_nRead), SEEK_SET);
    std::vector<char> bytes(65);
    while (std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size()) {
      m_nRead += bytes.size();
      uint32_t nPassingId = 0, nDecoderId = 0;
      std::memcpy(&nPassingId, bytes.data() + 5, 4);
      std::memcpy(&nDecoderId, bytes.data() + 9, 4);
      if (nDecoderId != decsim::kCaptureDecoder) continue;
      const int64_t nDelay = m_decoder.WithCore(
          [nPassingId](decsim::CP3DecoderCore& c) { return c.Clock() - c.UnjumpedTime(nPassingId); });
      if (m_seen[nPassingId]++ == 0) {
        m_delays.push_back(nDelay);
        m_delayOf[nPassingId] = nDelay;
      }
    }
    std::fclose(f);
  }
  size_t Stored() const { return m_delays.size(); }
  size_t Twice() const {
    return static_cast<size_t>(
        std::count_if(m_seen.begin(), m_seen.end(), [](const auto& p) { return p.second > 1; }));
  }
  // The delay of the passing with that id, in milliseconds (0: not stored).
  double DelayOfMs(uint32_t nPassingId) const {
    const auto it = m_delayOf.find(nPassingId);
    return it == m_delayOf.end() ? 0 : static_cast<double>(it->second) / 1000.0;
  }
  // The delay at that fraction of the sorted delays, in milliseconds.
  double DelayMs(double dAt) const {
    if (m_delays.empty()) return 0;
    std::vector<int64_t> sorted = m_delays;
    std::sort(sorted.begin(), sorted.end());
    const size_t i = std::min(sorted.size() - 1, static_cast<size_t>(dAt * static_cast<double>(sorted.size())));
    return static_cast<double>(sorted[i]) / 1000.0;
  }

 private:
  fs::path m_path;
  decsim::CScriptedDecoder& m_decoder;
  size_t m_nRead = 4;  // the version word
  std::map<uint32_t, int> m_seen;
  std::vector<int64_t> m_delays;
  std::map<uint32_t, int64_t> m_delayOf;
};

std::unique_ptr<decsim::CScriptedDecoder> StartDecoder(SServer& server, std::chrono::microseconds pace,
                                                       bool bStatusRecords = true) {
  auto p = std::make_unique<decsim::CScriptedDecoder>();
  p->WithCore([](decsim::CP3DecoderCore& core) { core.SetTimedPassings(true); });
  p->SetStatusRecords(bStatusRecords);
  p->SetPace(pace);
  p->Start(kListenPort, server.nListenAddress);
  apptest::WaitUntil([&] { return p->WithCore([](decsim::CP3DecoderCore& c) { return c.IsTimeAnswered(); }); });
  return p;
}

// Args: datagrams a second (0: as fast as they go; -1: no flood, the baseline).
void UdpFlood(benchmark::State& state) {
  constexpr int kFloodSeconds = 30, kAfterSeconds = 20, kPerSecond = 100;
  const int64_t nRate = state.range(0);
  for (auto _ : state) {
    const uint16_t nUdpPort = apptest::FreeLoopbackUdpPort();
    SServer server(nUdpPort);
    if (!server.Start()) {
      state.SkipWithError("the server did not start");
      return;
    }
    const pid_t pid = server.pRun->Pid();
    auto pDecoder = StartDecoder(server, std::chrono::microseconds(1'000'000 / kPerSecond));
    CStoredWatch watch(server.data, *pDecoder);
    const double dBefore = ResidentMB(pid);
    std::unique_ptr<decsim::CUdpFlood> pFlood;
    if (nRate >= 0) {
      pFlood = std::make_unique<decsim::CUdpFlood>(nUdpPort, 4096, static_cast<uint32_t>(nRate));
      pFlood->Start();
    }
    const size_t nMade = static_cast<size_t>(kFloodSeconds * kPerSecond);
    pDecoder->Produce(nMade);
    double dPeak = dBefore;
    const auto floodStart = Clock::now();
    const auto floodEnd = floodStart + std::chrono::seconds(kFloodSeconds);
    for (auto next = Clock::now(); Clock::now() < floodEnd; next += std::chrono::milliseconds(5)) {
      watch.Look();
      dPeak = std::max(dPeak, ResidentMB(pid));
      // A server that takes a flood without a bound is not left to take the machine's memory.
      if (dPeak > kMemoryGuardMB) break;
      std::this_thread::sleep_until(next);
    }
    state.counters["flood_s"] = std::chrono::duration<double>(Clock::now() - floodStart).count();
    const uint64_t nSent = pFlood ? pFlood->GetSent() : 0;
    if (pFlood) pFlood->Stop();
    const size_t nDuring = watch.Stored();
    const auto afterEnd = Clock::now() + std::chrono::seconds(kAfterSeconds);
    for (auto next = Clock::now(); Clock::now() < afterEnd; next += std::chrono::milliseconds(5)) {
      watch.Look();
      std::this_thread::sleep_until(next);
    }
    state.counters["rss_before_MB"] = dBefore;
    state.counters["rss_peak_MB"] = dPeak;
    state.counters["rss_after_MB"] = ResidentMB(pid);
    state.counters["rss_kept_MB"] = ResidentMB(pid) - dBefore;
    state.counters["datagrams_sent"] = static_cast<double>(nSent);
    state.counters["passings_made"] = static_cast<double>(nMade);
    state.counters["stored_by_flood_end"] = static_cast<double>(nDuring);
    state.counters["stored_20s_later"] = static_cast<double>(watch.Stored());
    state.counters["delay_p50_ms"] = watch.DelayMs(0.5);
    state.counters["delay_p99_ms"] = watch.DelayMs(0.99);
    state.counters["delay_max_ms"] = watch.DelayMs(1.0);
    pDecoder->Stop();
  }
}
BENCHMARK(UdpFlood)->ArgName("per_second")->Arg(-1)->Arg(0)->Arg(5000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Args: milliseconds between the decoder's drops (0: it never drops).
void Reconnects(benchmark::State& state) {
  constexpr int kSeconds = 30, kBunch = 20;
  const int64_t nDropEveryMs = state.range(0);
  for (auto _ : state) {
    SServer server;
    if (!server.Start()) {
      state.SkipWithError("the server did not start");
      return;
    }
    // A bunch crosses within 200 ms, one a second.
    auto pDecoder = StartDecoder(server, std::chrono::milliseconds(10));
    CStoredWatch watch(server.data, *pDecoder);
    const auto start = Clock::now();
    auto nextBunch = start;
    auto nextDrop = start + std::chrono::milliseconds(nDropEveryMs);
    size_t nMade = 0;
    for (auto next = start; Clock::now() < start + std::chrono::seconds(kSeconds); next += std::chrono::milliseconds(2)) {
      if (Clock::now() >= nextBunch) {
        pDecoder->Produce(kBunch);
        nMade += kBunch;
        nextBunch += std::chrono::seconds(1);
      }
      if (nDropEveryMs && Clock::now() >= nextDrop) {
        pDecoder->Leave();
        pDecoder->Return();
        nextDrop += std::chrono::milliseconds(nDropEveryMs);
      }
      watch.Look();
      std::this_thread::sleep_until(next);
    }
    apptest::WaitUntil([&] {
      watch.Look();
      return watch.Stored() >= nMade;
    });
    state.counters["passings_made"] = static_cast<double>(nMade);
    state.counters["stored"] = static_cast<double>(watch.Stored());
    state.counters["stored_twice"] = static_cast<double>(watch.Twice());
    state.counters["delay_p50_ms"] = watch.DelayMs(0.5);
    state.counters["delay_p99_ms"] = watch.DelayMs(0.99);
    state.counters["delay_max_ms"] = watch.DelayMs(1.0);
    pDecoder->Stop();
  }
}
BENCHMARK(Reconnects)->ArgName("drop_every_ms")->Arg(0)->Arg(3000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Args: 1 when the decoder's cable is pulled in the middle of the bunch (0: never).
void FinishBunchCablePull(benchmark::State& state) {
  constexpr size_t kRiders = 100, kBefore = 40;
  const bool bPull = state.range(0) != 0;
  for (auto _ : state) {
    SServer server;
    if (!server.Start()) {
      state.SkipWithError("the server did not start");
      return;
    }
    auto pDecoder = StartDecoder(server, std::chrono::milliseconds(20), false);
    CStoredWatch watch(server.data, *pDecoder);
    pDecoder->Produce(kBefore);
    apptest::WaitUntil([&] { return pDecoder->GetProduced() >= kBefore; });
    if (bPull) pDecoder->Abandon();
    pDecoder->Produce(kRiders - kBefore);
    for (const auto end = Clock::now() + std::chrono::seconds(120); watch.Stored() < kRiders && Clock::now() < end;) {
      watch.Look();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    state.counters["passings_made"] = static_cast<double>(kRiders);
    state.counters["stored"] = static_cast<double>(watch.Stored());
    state.counters["last_delay_ms"] = watch.DelayOfMs(static_cast<uint32_t>(kRiders));
    state.counters["delay_p50_ms"] = watch.DelayMs(0.5);
    state.counters["delay_max_ms"] = watch.DelayMs(1.0);
    pDecoder->Stop();
  }
}
BENCHMARK(FinishBunchCablePull)->ArgName("pulled")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// A host that sends datagrams of mixed records of random decoder ids to a UDP port as fast as
// the system takes them, from a pool made up front so that making them costs the flood nothing.
class CMixedUdpFlood {
 public:
  static constexpr size_t kPool = 1024;

  CMixedUdpFlood(uint16_t nTargetPort, uint32_t nIds) : m_nTargetPort(nTargetPort) {
    std::mt19937 random(90);
    for (size_t d = 0; d < kPool; ++d) {
      std::vector<uint8_t> datagram;
      for (uint32_t n = 1;; ++n) {
        const dectest::SField id{0x81, dectest::U32(0x00A00000 + random() % nIds)};
        std::vector<uint8_t> record;
        switch (random() % 3) {
          case 0:
            record = dectest::Frame(
                0x03, {id, {1, dectest::U8(10)}, {2, dectest::Chars("Flood")}, {10, dectest::U16(300)}});
            break;
          case 1: record = dectest::Frame(0x02, {{1, dectest::U16(10)}, id}); break;
          default:
            record = dectest::Frame(0x01, {{1, dectest::U32(n)},
                                           {3, dectest::U32(4000 + n)},
                                           {4, dectest::U64(36'000'000'000ull + n * 1000ull)},
                                           id});
        }
        if (datagram.size() + record.size() > 4096) break;
        datagram.insert(datagram.end(), record.begin(), record.end());
      }
      m_pool.push_back(std::move(datagram));
    }
    platform::CUdpSocket::EOpenStep step = platform::CUdpSocket::EOpenStep::kNone;
    int nError = 0;
    m_socket.Open(htonl(INADDR_LOOPBACK), 0, step, nError);
  }
  ~CMixedUdpFlood() { Stop(); }
  void Start() {
    m_thread = std::thread([this] {
      for (size_t n = 0; !m_bStop; ++n) {
        const std::vector<uint8_t>& datagram = m_pool[n % kPool];
        if (m_socket.SendTo(datagram.data(), datagram.size(), htonl(INADDR_LOOPBACK), m_nTargetPort)) ++m_nSent;
      }
    });
  }
  void Stop() {
    m_bStop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  uint64_t GetSent() const { return m_nSent.load(); }

 private:
  const uint16_t m_nTargetPort;
  std::vector<std::vector<uint8_t>> m_pool;
  platform::CUdpSocket m_socket;
  std::atomic<uint64_t> m_nSent{0};
  std::atomic<bool> m_bStop{false};
  std::thread m_thread;
};

uint64_t DayLogBytes(const fs::path& data) {
  uint64_t n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(data / "Log", ec))
    if (entry.path().extension() == ".log") n += entry.file_size(ec);
  return n;
}

// Args: how many decoder ids the flood's records are drawn from (0: no flood, the baseline).
void UdpFloodMixed(benchmark::State& state) {
  constexpr int kFloodSeconds = 30, kAfterSeconds = 20;
  const uint32_t nIds = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    const uint16_t nUdpPort = apptest::FreeLoopbackUdpPort();
    SServer server(nUdpPort);
    if (!server.Start()) {
      state.SkipWithError("the server did not start");
      return;
    }
    const pid_t pid = server.pRun->Pid();
    const double dBefore = ResidentMB(pid);
    const uint64_t nLogBefore = DayLogBytes(server.data);
    CMixedUdpFlood flood(nUdpPort, std::max<uint32_t>(nIds, 1));
    if (nIds) flood.Start();
    double dPeak = dBefore;
    const auto floodStart = Clock::now();
    for (auto next = floodStart; Clock::now() < floodStart + std::chrono::seconds(kFloodSeconds);
         next += std::chrono::milliseconds(20)) {
      dPeak = std::max(dPeak, ResidentMB(pid));
      if (dPeak > kMemoryGuardMB) break;
      std::this_thread::sleep_until(next);
    }
    state.counters["flood_s"] = std::chrono::duration<double>(Clock::now() - floodStart).count();
    flood.Stop();
    const double dAtEnd = ResidentMB(pid);
    for (auto next = Clock::now(), end = next + std::chrono::seconds(kAfterSeconds); Clock::now() < end;
         next += std::chrono::milliseconds(20)) {
      dPeak = std::max(dPeak, ResidentMB(pid));
      std::this_thread::sleep_until(next);
    }
    state.counters["rss_before_MB"] = dBefore;
    state.counters["rss_peak_MB"] = dPeak;
    state.counters["rss_flood_end_MB"] = dAtEnd;
    state.counters["rss_after_MB"] = ResidentMB(pid);
    state.counters["rss_kept_MB"] = ResidentMB(pid) - dBefore;
    state.counters["log_growth_KB"] = static_cast<double>(DayLogBytes(server.data) - nLogBefore) / 1024.0;
    state.counters["datagrams_sent"] = static_cast<double>(flood.GetSent());
  }
}
BENCHMARK(UdpFloodMixed)
    ->ArgName("ids")
    ->Arg(0)
    ->Arg(256)
    ->Arg(1 << 24)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// Args: 1 when a connection is left half open at 32.5 s (0: it never is); how long each
// connection lives, in milliseconds (the decoder is then away half as long, at least a second).
void DroppingLinkAfterAHalfOpenLoss(benchmark::State& state) {
  constexpr size_t kRiders = 300, kLaps = 16;
  constexpr auto kLap = std::chrono::seconds(6);
  constexpr auto kPull = std::chrono::milliseconds(32'500);
  const bool bPull = state.range(0) != 0;
  const auto up = std::chrono::milliseconds(state.range(1));
  const auto away = std::max<std::chrono::milliseconds>(up / 2, std::chrono::seconds(1));
  for (auto _ : state) {
    SServer server;
    if (!server.Start()) {
      state.SkipWithError("the server did not start");
      return;
    }
    const size_t nMade = kRiders * kLaps;
    auto pDecoder = StartDecoder(server, std::chrono::duration_cast<std::chrono::microseconds>(kLap) / kRiders);
    CStoredWatch watch(server.data, *pDecoder);
    pDecoder->Produce(nMade);
    const auto start = Clock::now();
    // Each connection lives its while from when it was made; the pull (of the first connection
    // that is up at 32.5 s or after) makes a new one at once.
    auto connected = start;
    bool bAway = false, bPulled = false;
    auto back = start;
    uint32_t nFirstAfterPull = 0;
    for (auto next = start; pDecoder->GetProduced() < nMade; next += std::chrono::milliseconds(2)) {
      const auto now = Clock::now();
      if (bPull && !bPulled && !bAway && now >= start + kPull) {
        bPulled = true;
        nFirstAfterPull = pDecoder->WithCore([](decsim::CP3DecoderCore& c) { return c.GetLastId() + 1; });
        pDecoder->Abandon();
        connected = Clock::now();
      } else if (!bAway && now >= connected + up) {
        pDecoder->Leave();
        bAway = true;
        back = Clock::now() + away;
      } else if (bAway && now >= back) {
        pDecoder->Return();
        bAway = false;
        connected = Clock::now();
      }
      watch.Look();
      std::this_thread::sleep_until(next);
    }
    if (bAway) pDecoder->Return();
    for (const auto end = Clock::now() + std::chrono::seconds(120); watch.Stored() < nMade && Clock::now() < end;) {
      watch.Look();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    double dAfterPullMax = 0;
    for (uint32_t nId = nFirstAfterPull ? nFirstAfterPull : 1; nId <= nMade; ++nId)
      dAfterPullMax = std::max(dAfterPullMax, watch.DelayOfMs(nId));
    state.counters["passings_made"] = static_cast<double>(nMade);
    state.counters["stored"] = static_cast<double>(watch.Stored());
    state.counters["stored_twice"] = static_cast<double>(watch.Twice());
    state.counters["last_delay_ms"] = watch.DelayOfMs(static_cast<uint32_t>(nMade));
    state.counters["after_pull_max_ms"] = dAfterPullMax;
    state.counters["delay_p50_ms"] = watch.DelayMs(0.5);
    state.counters["delay_max_ms"] = watch.DelayMs(1.0);
    pDecoder->Stop();
  }
}

}  // namespace

BENCHMARK(DroppingLinkAfterAHalfOpenLoss)
    ->ArgNames({"half_open", "up_ms"})
    ->Args({0, 4000})
    ->Args({1, 4000})
    ->Args({0, 2000})
    ->Args({1, 2000})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
