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
      apptest::WaitUntil([&] { return apptest::DayLog(data).find("Reading paused: ") != std::string::npos; },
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

}  // namespace

BENCHMARK(BM_SlowReader)->ArgName("reads")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
