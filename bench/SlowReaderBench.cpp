// The built program (its release build; VELION_BENCH_SERVER names another one) on a data folder
// of its own, and a console without rights (linked from 127.0.0.2, outside "PeerCommandsAllow")
// that asks the File Server for a 6 MB file 400 times in one go, 2.4 GB of replies for some
// 40 kB of requests:
//
// - reads_nothing: the console then takes nothing. The server's resident memory is sampled
//   every 10 ms for 5 s from the moment its link says it paused (or 5 s after the requests when
//   it never does).
// - reads: the console reads every reply as it comes; memory is sampled until the last one is
//   in. Also reports how long the 2.4 GB took.
//
// Reported: resident memory before the requests and its peak (MB), and the peak's growth.
// Target: the growth with a console that reads nothing within the link's bound ("LinkSendBound",
// 64 MB) and a few replies, and of the order of the growth with a console that reads.
//
// BM_SlowConsoleRace: a bunch race on the program (console/BunchRace.h: 150 riders crossing the
// line in three bunches 6 s apart, each rider's passing a message of its own) followed by two
// consoles with the results, race results, at-the-line and run information views open: one
// that reads at once, one that reads 125 kB a second (a 1 Mbit/s link) through a 16 kB receive
// buffer. Reported per console: its lag, from the last passing until its results, race results
// and at-the-line tables are what a console that opens them then shows (*_lag_s), and what it
// was sent (*_MB). Target: the slow console's lag within a few seconds of what its link carries
// (a few of its tables' worth, some 300 kB: 2 to 3 s), whatever the race's length.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/LinkedConsoleSupport.h"
#include "app/ServerProcessSupport.h"
#include "console/BunchRace.h"
#include "kernel/KernelTestSupport.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kReads = 400;
constexpr size_t kFileBytes = 6u << 20;

std::string ServerProgram() {
  const char* psz = std::getenv("VELION_BENCH_SERVER");
  return psz && *psz ? psz : VELION_SERVER_PROGRAM;
}

double ResidentMB(pid_t pid) {
  const std::string strStatus = apptest::ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t n = strStatus.find("VmRSS:");
  return n == std::string::npos ? 0 : std::atof(strStatus.c_str() + n + 6) / 1024.0;
}

// Samples a process's resident memory on a thread of its own and keeps the peak.
class CPeakSampler {
 public:
  explicit CPeakSampler(pid_t pid) : m_pid(pid), m_thread([this] { Run(); }) {}
  ~CPeakSampler() { Stop(); }
  double Stop() {
    m_bStop = true;
    if (m_thread.joinable()) m_thread.join();
    return m_dPeak.load();
  }

 private:
  void Run() {
    while (!m_bStop.load()) {
      m_dPeak = std::max(m_dPeak.load(), ResidentMB(m_pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  pid_t m_pid;
  std::atomic<bool> m_bStop{false};
  std::atomic<double> m_dPeak{0};
  std::thread m_thread;
};

void BM_SlowReader(benchmark::State& state) {
  const bool bReads = state.range(0) != 0;
  for (auto _ : state) {
    kerneltest::CTempFolder root;
    const fs::path data = root.Path() / "data";
    apptest::WriteTestConfiguration(data);
    apptest::ReplaceInFile(data / "Config" / "Server.xml", "</Kernel>",
                           "<PeerCommandsAllow>127.0.0.1</PeerCommandsAllow>\r\n</Kernel>");
    {
      std::ofstream big(data / "big.bin", std::ios::binary);
      const std::string strBlock(1u << 20, 'v');
      for (size_t n = 0; n < kFileBytes; n += strBlock.size()) big << strBlock;
    }
    apptest::CProgramRun server({"--data", data.string()}, std::string(), ServerProgram());
    if (!server.IsStarted() || !server.Err().WaitForText("Connection service started on port ") ||
        !apptest::WaitUntil([&] { return apptest::DayLog(data).find("module [1] is started") != std::string::npos; })) {
      state.SkipWithError("the server did not start");
      return;
    }
    const int nPort = apptest::NumberAfter(server.Err().Text(), "Connection service started on port ");
    apptest::CLinkedConsole console(0x00000A0B0C0D0E55, 5555);
    if (!console.Link(static_cast<uint16_t>(nPort), linktest::kOtherLoopback)) {
      state.SkipWithError("no link");
      return;
    }
    const double dBefore = ResidentMB(server.Pid());
    CPeakSampler sampler(server.Pid());
    const auto start = Clock::now();
    for (int i = 1; i <= kReads; ++i)
      console.Send(1, MSG_FILE_READ, [i](CMessage& m) { m.WriteInt(i).WriteInt(1).WriteString("big.bin"); });
    size_t nReplies = 0;
    if (bReads) {
      console.PumpUntil([&] {
        nReplies += console.Seen(MSG_FILE_READ).size();
        console.Seen(MSG_FILE_READ).clear();
        return nReplies >= static_cast<size_t>(kReads);
      });
      state.counters["read_s"] = std::chrono::duration<double>(Clock::now() - start).count();
    } else {
      // The link stops taking requests, or holds its bound of replies, once the console reads nothing.
      apptest::WaitUntil(
          [&] {
            const std::string strLog = apptest::DayLog(data);
            return strLog.find("Reading paused: ") != std::string::npos ||
                   strLog.find("Over the bound: ") != std::string::npos;
          },
          std::chrono::seconds(5));
      std::this_thread::sleep_for(std::chrono::seconds(5));
    }
    const double dPeak = sampler.Stop();
    state.counters["rss_before_MB"] = dBefore;
    state.counters["rss_peak_MB"] = dPeak;
    state.counters["rss_growth_MB"] = dPeak - dBefore;
    state.counters["replies"] = static_cast<double>(nReplies);
    server.Signal(SIGKILL);
    server.WaitExit();
  }
}

void BM_SlowConsoleRace(benchmark::State& state) {
  for (auto _ : state) {
    console::CBunchRace race;
    const std::string strWhyNot = race.Start(false, ServerProgram());
    if (!strWhyNot.empty()) {
      state.SkipWithError(strWhyNot.c_str());
      return;
    }
    std::unique_ptr<console::CSlowConsole> pAtOnce, pSlow;
    if (!race.SetUp() || !(pAtOnce = race.Follower(7201)) || !race.OpenViews(*pAtOnce, 4) ||
        !(pSlow = race.Follower(7301, 125000, 16384)) || !race.OpenViews(*pSlow, 4) || !race.StartRace()) {
      state.SkipWithError(("the race could not be set up: " + race.GetError()).c_str());
      return;
    }
    const uint64_t nAtOnceBefore = pAtOnce->GetBytes(), nSlowBefore = pSlow->GetBytes();
    Clock::time_point next = Clock::now();
    for (int i = 0; i < console::kBunches; ++i) {
      race.Pump(next);
      if (!race.Bunch()) {
        state.SkipWithError("a bunch could not be given");
        return;
      }
      next += console::kBunchEvery;
    }
    const Clock::time_point lastPassing = Clock::now();
    const std::string strLaps = std::to_string(console::kBunches - 1);
    console::CSlowConsole::WaitFor([&] { return pAtOnce->Shown(1, "lgHeader_Laps")[strLaps] == console::kRiders; },
                                   std::chrono::seconds(120));
    std::unique_ptr<console::CSlowConsole> pFresh = race.Follower(7401);
    if (!pFresh || !race.OpenViews(*pFresh, console::kComparedViews)) {
      state.SkipWithError("no fresh open");
      return;
    }
    const auto showsAsFresh = [&](console::CSlowConsole& c) {
      for (uint32_t h = 1; h <= console::kComparedViews; ++h)
        if (c.Table(h) != pFresh->Table(h)) return false;
      return true;
    };
    Clock::time_point atOnce = Clock::time_point::max(), slow = Clock::time_point::max();
    console::CSlowConsole::WaitFor([&] {
      if (atOnce == Clock::time_point::max() && showsAsFresh(*pAtOnce)) atOnce = Clock::now();
      if (slow == Clock::time_point::max() && showsAsFresh(*pSlow)) slow = Clock::now();
      return atOnce != Clock::time_point::max() && slow != Clock::time_point::max();
    }, std::chrono::seconds(300));
    const auto lag = [&](Clock::time_point t) {
      return t == Clock::time_point::max() ? -1.0 : std::chrono::duration<double>(t - lastPassing).count();
    };
    state.counters["at_once_lag_s"] = lag(atOnce);
    state.counters["slow_lag_s"] = lag(slow);
    state.counters["at_once_MB"] = static_cast<double>(pAtOnce->GetBytes() - nAtOnceBefore) / 1e6;
    state.counters["slow_MB"] = static_cast<double>(pSlow->GetBytes() - nSlowBefore) / 1e6;
    state.counters["slow_linked"] = pSlow->IsLinked() ? 1 : 0;
    race.Stop();
  }
}

}  // namespace

BENCHMARK(BM_SlowReader)->ArgName("reads")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SlowConsoleRace)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
