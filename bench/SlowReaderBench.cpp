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
// that reads at once, one that reads slowly (read_Bps: 125 kB a second, a 1 Mbit/s link, through
// a 16 kB receive buffer; or 20 kB a second behind an 8 MB one, whose system takes megabytes
// ahead of it: buffer). Reported per console: its lag, from the last passing until its results,
// race results and at-the-line tables are what a console that opens them then shows (*_lag_s),
// and what it was sent (*_MB); for the console that reads at once also how long each rider's lap
// took from its passing to its results table (at_once_p50_ms, at_once_p99_ms, at_once_max_ms) and
// the changes that brought several riders' laps at once (at_once_merged: changes held for it as
// for a console that is behind); for the slow one the longest a lap it was shown took
// (slow_stalest_s). Target: the slow console's lag within a few seconds of what its link carries
// (a few of its tables' worth, some 300 kB: 2 to 3 s at 125 kB a second, 15 s at 20 kB),
// whatever the race's length, and no lap later than 45 s; the console that reads at once sent
// every change as it comes (none merged).
//
// BM_FastConsolesRace: a bunch race of 300 riders over 40 laps (each bunch 3 s long, 10 ms
// between riders, a new bunch every 3.5 s; a bunch moves every row behind the rider who
// crosses, so the results view's changes reach some 260 kB) followed by consoles on loopback
// that read at once, each with the results view open: one, then twenty. Reported over every
// console: how long each rider's lap took from its passing to the console's table (p50_ms,
// p99_ms, max_ms), the changes that brought several riders' laps at once (merged: changes held
// back as for a console that is behind) and the largest message (largest_kB). Target: none
// merged, the 99th percentile at most 50 ms for one console and near 10 ms for twenty.
//
// BM_SharedSlowCable: eight consoles across one cable of 2 Mbit/s (tc tbf between network
// namespaces) with a queue of 2 s or 1 s (queue_ms; a venue's Wi-Fi or shared uplink) follow the
// results view through a race of 200 riders in bunches (20 ms apart, one every 10 s or 20 s:
// every_s; each bunch changes every row, a table of some 190 kB for each console); with
// slow_s, the cable carries 512 kbit/s for that long from the first bunch on. Reported over the
// consoles: the longest from a bunch's last passing (or the cable being fast again, when later)
// until a console showed every rider at that bunch's laps (shown_s), and until a rider's lap of
// it reached a console (stalest_s), the laps that came more than 12 s late (late_laps), how long
// after the last passing all tables were what a fresh open shows (equal_s, equal: how many),
// and the most and the least a console read (most_MB, least_MB: how evenly the consoles were
// sent what they needed and shared the cable). Target: shown_s and stalest_s at most 12 s,
// late_laps none, every table equal.
//
// BM_FileReserveAcrossCable: a console across a cable of 8 Mbit/s with a second of queue (tc tbf
// between network namespaces) beside nine consoles on the server's side that take 64 kB a second
// and ask eight times for an 8 MB file ("LinkFileTotal" 32 MB: they hoard it): the console asks
// for 100 kB, then 64 MB, then 5 MB, each once the one before has come (or after 40 s). Reported: how long each
// took to come whole (small_s, five_MB_s, large_s; -1 when not within 40 s) and what of the 64 MB
// read came within the 40 s (large_MB_40s: none when it waits for the total). Target: the reserve
// serves no reply its link carries in more than 10 s (the 64 MB read waits for the total), and
// those it carries in time within 10 s.
//
// BM_FileReserve: the File Server's reserve beyond "LinkFileTotal" (the defaults: 256 MB, a
// reserve to 512 MB), with a 64 MB file in the data folder.
// - slow_consoles: nine consoles that take 64 kB a second through a 16 kB receive buffer each
//   ask eight times for the 64 MB file; then a console that reads at once asks for a 100 kB file
//   every second for 30 s, and, at 10 s, once for the 64 MB file. Reported: the longest wait of
//   its small reads (small_max_ms) and their median (small_p50_ms), the 64 MB read's wait
//   (large_s), and the server's resident memory before and at its peak. Target: every small
//   read within 2 s, the 64 MB read in its turn, the memory within twice the total and a reply.
// - hoarders_64MB, hoarders_4MB: 64 consoles that each ask eight times for the 64 MB file, or
//   for a 4 MB one, and read nothing; the server's memory is sampled for 10 s. Target:
//   within the total and a reply.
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
        !(pSlow = race.Follower(7301, static_cast<uint64_t>(state.range(0)), static_cast<int>(state.range(1)))) ||
        !race.OpenViews(*pSlow, 4) || !race.StartRace()) {
      state.SkipWithError(("the race could not be set up: " + race.GetError()).c_str());
      return;
    }
    const uint64_t nAtOnceBefore = pAtOnce->GetBytes(), nSlowBefore = pSlow->GetBytes();
    pAtOnce->FollowLaps(1);
    pSlow->FollowLaps(1);
    if (!race.Bunches()) {
      state.SkipWithError("a bunch could not be given");
      return;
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
    const console::SLapLatencies latencies = console::LapLatencies(race, *pAtOnce, 1);
    state.counters["at_once_p50_ms"] = latencies.At(0.5);
    state.counters["at_once_p99_ms"] = latencies.At(0.99);
    state.counters["at_once_max_ms"] = latencies.At(1.0);
    state.counters["at_once_merged"] =
        pAtOnce->Laps(1, [](const console::CLapFollower& laps) { return laps.GetMergedChanges(); });
    state.counters["slow_stalest_s"] = console::LapLatencies(race, *pSlow, 1).At(1.0) / 1000.0;
    race.Stop();
  }
}

void BM_FastConsolesRace(benchmark::State& state) {
  const int nConsoles = static_cast<int>(state.range(0));
  console::SRaceShape shape;
  shape.nRiders = 300;
  shape.nBunches = 40;
  shape.riderGap = std::chrono::milliseconds(state.range(1));
  shape.bunchEvery = shape.riderGap * shape.nRiders + std::chrono::milliseconds(500);
  for (auto _ : state) {
    console::CBunchRace race(shape);
    const std::string strWhyNot = race.Start(false, ServerProgram());
    if (!strWhyNot.empty()) {
      state.SkipWithError(strWhyNot.c_str());
      return;
    }
    if (!race.SetUp()) {
      state.SkipWithError(("the race could not be set up: " + race.GetError()).c_str());
      return;
    }
    std::vector<std::unique_ptr<console::CSlowConsole>> consoles;
    for (int n = 0; n < nConsoles; ++n) {
      consoles.push_back(race.Follower(7601 + static_cast<uint32_t>(n)));
      if (!consoles.back() || !race.OpenViews(*consoles.back(), 1) || !consoles.back()->FollowLaps(1)) {
        state.SkipWithError("a console could not follow the race");
        return;
      }
    }
    if (!race.StartRace() || !race.Bunches()) {
      state.SkipWithError(("the race could not be run: " + race.GetError()).c_str());
      return;
    }
    const std::string strLaps = std::to_string(shape.nBunches - 1);
    for (auto& pConsole : consoles)
      console::CSlowConsole::WaitFor([&] { return pConsole->Shown(1, "lgHeader_Laps")[strLaps] == shape.nRiders; },
                                     std::chrono::seconds(60));
    console::SLapLatencies all;
    int nMerged = 0;
    uint32_t nLargest = 0;
    for (auto& pConsole : consoles) {
      const console::SLapLatencies one = console::LapLatencies(race, *pConsole, 1);
      all.millis.insert(all.millis.end(), one.millis.begin(), one.millis.end());
      all.nMissing += one.nMissing;
      nMerged += pConsole->Laps(1, [](const console::CLapFollower& laps) { return laps.GetMergedChanges(); });
      nLargest = std::max(nLargest, pConsole->GetLargestMessage());
    }
    state.counters["p50_ms"] = all.At(0.5);
    state.counters["p99_ms"] = all.At(0.99);
    state.counters["max_ms"] = all.At(1.0);
    state.counters["merged"] = nMerged;
    state.counters["missing"] = all.nMissing;
    state.counters["largest_kB"] = nLargest / 1024.0;
    race.Stop();
  }
}

// Eight consoles across one cable of 2 Mbit/s with a deep queue (tc tbf in network namespaces
// of the bench's own) follow the results view through a race of 200 riders crossing the line in
// bunches 20 ms apart.
void BM_SharedSlowCable(benchmark::State& state) {
  if (!apptest::CShapedCable::WhyNot().empty()) {
    state.SkipWithError(apptest::CShapedCable::WhyNot().c_str());
    return;
  }
  const int64_t nQueueMillis = state.range(0);
  const int64_t nSlowSeconds = state.range(1);
  const int64_t nEverySeconds = state.range(2);
  constexpr int kConsoles = 8;
  console::SRaceShape shape;
  shape.nRiders = 200;
  shape.nBunches = nSlowSeconds ? static_cast<int>(nSlowSeconds / nEverySeconds) + 2 : 4;
  shape.bunchEvery = std::chrono::seconds(nEverySeconds);
  shape.cable = apptest::SCableShape{2000, 0, static_cast<uint32_t>(250 * nQueueMillis)};
  for (auto _ : state) {
    console::CBunchRace race(shape);
    const std::string strWhyNot = race.Start(true, ServerProgram());
    if (!strWhyNot.empty() || !race.SetUp()) {
      state.SkipWithError(("the race could not be set up: " + strWhyNot + race.GetError()).c_str());
      return;
    }
    std::vector<std::unique_ptr<console::CSlowConsole>> consoles;
    for (int n = 0; n < kConsoles; ++n) {
      consoles.push_back(race.Follower(7601 + static_cast<uint32_t>(n), 0, 0, true));
      if (!consoles.back() || !race.OpenViews(*consoles.back(), 1) || !consoles.back()->FollowLaps(1)) {
        state.SkipWithError("a console could not follow the race");
        return;
      }
    }
    if (!race.StartRace()) {
      state.SkipWithError(("the race could not be run: " + race.GetError()).c_str());
      return;
    }
    // A minute at 512 kbit/s from the first bunch on, then the cable as it was.
    Clock::time_point fastAgain;
    std::thread slow;
    if (nSlowSeconds) {
      race.Cable()->SetRate(512);
      slow = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::seconds(nSlowSeconds));
        race.Cable()->SetRate(2000);
        fastAgain = Clock::now();
      });
    }
    const bool bRun = race.Bunches();
    if (slow.joinable()) slow.join();
    if (!bRun) {
      state.SkipWithError("the race could not be run");
      return;
    }
    std::unique_ptr<console::CSlowConsole> pFresh = race.Follower(7701);
    const std::string strLaps = std::to_string(shape.nBunches - 1);
    if (!pFresh || !race.OpenViews(*pFresh, 1) ||
        !console::CSlowConsole::WaitFor([&] { return pFresh->Shown(1, "lgHeader_Laps")[strLaps] == shape.nRiders; },
                                        std::chrono::seconds(60))) {
      state.SkipWithError("a fresh console did not show the race's end");
      return;
    }
    const Clock::time_point end = race.PostedAt(shape.nBunches - 1, shape.nRiders - 1);
    int nEqual = 0;
    console::CSlowConsole::WaitFor([&] {
      nEqual = 0;
      for (auto& p : consoles) nEqual += p->Table(1) == pFresh->Table(1);
      return nEqual == kConsoles;
    }, std::chrono::seconds(120));
    const double dEqual = std::chrono::duration<double>(Clock::now() - end).count();
    double dShown = 0, dStalest = 0, dMB = 0, dLeastMB = -1;
    int nLate = 0;
    for (auto& p : consoles) {
      const console::SBunchesShown shown = console::BunchesShown(race, *p, 1, std::chrono::seconds(12), fastAgain);
      std::fprintf(stderr, "console: bunches shown (s after each):%s; stalest lap %.1f s; %.2f MB read%s\n",
                   shown.strEach.c_str(), shown.dStalest, p->GetBytes() / 1e6, p->IsLinked() ? "" : ", unlinked");
      dShown = shown.dShown < 0 || dShown < 0 ? -1 : std::max(dShown, shown.dShown);
      dStalest = std::max(dStalest, shown.dStalest);
      nLate += shown.nLate;
      dMB = std::max(dMB, p->GetBytes() / 1e6);
      dLeastMB = dLeastMB < 0 ? p->GetBytes() / 1e6 : std::min(dLeastMB, p->GetBytes() / 1e6);
    }
    state.counters["shown_s"] = dShown;
    state.counters["stalest_s"] = dStalest;
    state.counters["late_laps"] = nLate;
    state.counters["equal_s"] = dEqual;
    state.counters["equal"] = nEqual;
    state.counters["most_MB"] = dMB;
    state.counters["least_MB"] = dLeastMB;
    int nUnlinked = 0;
    for (auto& p : consoles) nUnlinked += !p->IsLinked();
    state.counters["unlinked"] = nUnlinked;
    for (const char* pszLabel : {"failsent", "connectionnoresponse", "linkoverflow", "linkbacklog", "linkpaused"})
      std::fprintf(stderr, "%s", race.LogLines(pszLabel).c_str());
    race.Stop();
  }
}

// The reserve for a console across a cable of 8 Mbit/s with a queue of a second, beside nine
// consoles on the server's side that take 64 kB a second and hoard the total (32 MB).
void BM_FileReserveAcrossCable(benchmark::State& state) {
  if (!apptest::CShapedCable::WhyNot().empty()) {
    state.SkipWithError(apptest::CShapedCable::WhyNot().c_str());
    return;
  }
  for (auto _ : state) {
    apptest::CShapedCable cable(apptest::SCableShape{8000, 0, 1000000});
    kerneltest::CTempFolder root;
    const fs::path data = root.Path() / "data";
    apptest::WriteTestConfiguration(data);
    apptest::ReplaceInFile(data / "Config" / "Server.xml", "<ConnectionAddress>127.0.0.1</ConnectionAddress>",
                           std::string("<ConnectionAddress>") + apptest::CShapedCable::ServerAddressText() +
                               "</ConnectionAddress>\r\n<LinkFileTotal>33554432</LinkFileTotal>");
    for (const auto& [strName, nMB] : {std::pair<std::string, size_t>{"big.bin", 8}, {"five.bin", 5}, {"large.bin", 64}}) {
      std::ofstream file(data / strName, std::ios::binary);
      const std::string strBlock(1u << 20, strName[0]);
      for (size_t n = 0; n < nMB; ++n) file << strBlock;
    }
    std::ofstream(data / "small.bin", std::ios::binary) << std::string(100u << 10, 's');
    const auto command = cable.ServerCommand(ServerProgram(), {"--data", data.string()});
    std::unique_ptr<apptest::CProgramRun> pServer;
    const int nPort = cable.IsReady() ? apptest::StartServerWithModules(pServer, data, apptest::kWait, &command) : -1;
    if (nPort <= 0) {
      state.SkipWithError("the server did not start across the cable");
      return;
    }
    const uint32_t nAddress = htonl(apptest::CShapedCable::kServerAddress);
    const double dBefore = ResidentMB(pServer->Pid());
    std::vector<std::unique_ptr<console::CSlowConsole>> hoarders;
    for (uint32_t n = 0; n < 9; ++n) {
      hoarders.push_back(std::make_unique<console::CSlowConsole>(0x00000A0B0C0D0F00 + n, 6000 + n, 64u << 10, 16384));
      if (!cable.InServer([&] { return hoarders.back()->Link(nAddress, static_cast<uint16_t>(nPort)); })) {
        state.SkipWithError("no link");
        return;
      }
      for (int i = 0; i < 8; ++i)
        hoarders.back()->Request(1, MSG_FILE_READ, [](CMessage& m) { m.WriteInt(1).WriteInt(1).WriteString("big.bin"); });
    }
    apptest::WaitUntil([&] { return ResidentMB(pServer->Pid()) > dBefore + 30; });
    console::CSlowConsole reader(0x00000A0B0C0D0E77, 7777, 0, 0);
    if (!cable.InPeer([&] { return reader.Link(nAddress, static_cast<uint16_t>(nPort)); })) {
      state.SkipWithError("no link across the cable");
      return;
    }
    // Each read in turn: how long until its reply came whole (-1: not within 40 s).
    const auto read = [&](int32_t nId, const char* pszName) {
      const Clock::time_point asked = Clock::now();
      reader.Request(1, MSG_FILE_READ, [&](CMessage& m) { m.WriteInt(nId).WriteInt(1).WriteString(pszName); });
      Clock::time_point at;
      return reader.WaitFileReply(nId, std::chrono::seconds(40), at) ? std::chrono::duration<double>(at - asked).count()
                                                                     : -1.0;
    };
    state.counters["small_s"] = read(1, "small.bin");
    const uint64_t nBeforeLarge = reader.GetBytes();
    state.counters["large_s"] = read(2, "large.bin");
    // What of it came meanwhile: a reply the reserve served comes on at the cable's pace.
    state.counters["large_MB_40s"] = static_cast<double>(reader.GetBytes() - nBeforeLarge) / 1e6;
    state.counters["five_MB_s"] = read(3, "five.bin");
    pServer->Signal(SIGKILL);
    pServer->WaitExit();
  }
}

// nHoardedMB: 0 for the slow consoles beside one that reads, else the file the hoarders ask for.
void BM_FileReserve(benchmark::State& state, int nHoardedMB) {
  const bool bSlowConsoles = nHoardedMB == 0;
  const std::string strHoarded = nHoardedMB == 4 ? "medium.bin" : "large.bin";
  constexpr size_t kLarge = 64u << 20;
  for (auto _ : state) {
    kerneltest::CTempFolder root;
    const fs::path data = root.Path() / "data";
    apptest::WriteTestConfiguration(data);
    {
      std::ofstream large(data / "large.bin", std::ios::binary);
      const std::string strBlock(1u << 20, 'L');
      for (size_t n = 0; n < kLarge; n += strBlock.size()) large << strBlock;
      std::ofstream(data / "small.bin", std::ios::binary) << std::string(100u << 10, 's');
      std::ofstream(data / "medium.bin", std::ios::binary) << std::string(4u << 20, 'm');
    }
    apptest::CProgramRun server({"--data", data.string()}, std::string(), ServerProgram());
    if (!server.IsStarted() || !server.Err().WaitForText("Connection service started on port ") ||
        !apptest::WaitUntil([&] { return apptest::DayLog(data).find("module [1] is started") != std::string::npos; })) {
      state.SkipWithError("the server did not start");
      return;
    }
    const uint16_t nPort =
        static_cast<uint16_t>(apptest::NumberAfter(server.Err().Text(), "Connection service started on port "));
    const double dBefore = ResidentMB(server.Pid());
    CPeakSampler sampler(server.Pid());
    const auto readLarge = [](CMessage& m) { m.WriteInt(1).WriteInt(1).WriteString("large.bin"); };
    if (!bSlowConsoles) {
      const auto readHoarded = [&](CMessage& m) { m.WriteInt(1).WriteInt(1).WriteString(strHoarded); };
      std::vector<std::unique_ptr<apptest::CLinkedConsole>> hoarders;
      for (uint32_t n = 0; n < 64; ++n) {
        hoarders.push_back(std::make_unique<apptest::CLinkedConsole>(0x00000A0B0C0D0F00 + n, 6000 + n));
        if (!hoarders.back()->Link(nPort)) {
          state.SkipWithError("no link");
          return;
        }
        for (int i = 0; i < 8; ++i) hoarders.back()->Send(1, MSG_FILE_READ, readHoarded);
      }
      std::this_thread::sleep_for(std::chrono::seconds(10));
    } else {
      std::vector<std::unique_ptr<console::CSlowConsole>> slow;
      for (uint32_t n = 0; n < 9; ++n) {
        slow.push_back(std::make_unique<console::CSlowConsole>(0x00000A0B0C0D0F00 + n, 6000 + n, 64u << 10, 16384));
        if (!slow.back()->Link(htonl(INADDR_LOOPBACK), nPort)) {
          state.SkipWithError("no link");
          return;
        }
        for (int i = 0; i < 8; ++i) slow.back()->Request(1, MSG_FILE_READ, readLarge);
      }
      apptest::CLinkedConsole reader(0x00000A0B0C0D0E77, 7777);
      if (!reader.Link(nPort)) {
        state.SkipWithError("no link");
        return;
      }
      std::vector<double> small;
      double dLarge = -1;
      const auto start = Clock::now();
      int32_t nLargeId = 0;
      Clock::time_point largeAt;
      for (int32_t k = 1; k <= 30; ++k) {
        std::this_thread::sleep_until(start + std::chrono::seconds(k));
        if (k == 10) {
          nLargeId = 1000;
          largeAt = Clock::now();
          reader.Send(1, MSG_FILE_READ, [&](CMessage& m) { m.WriteInt(nLargeId).WriteInt(1).WriteString("large.bin"); });
        }
        const auto asked = Clock::now();
        reader.Send(1, MSG_FILE_READ, [&](CMessage& m) { m.WriteInt(k).WriteInt(1).WriteString("small.bin"); });
        bool bAnswered = false;
        reader.PumpUntil([&] {
          for (auto& p : reader.Seen(MSG_FILE_READ)) {
            p->Rewind();
            const int32_t nId = p->GetInt();
            if (nId == nLargeId && dLarge < 0) dLarge = std::chrono::duration<double>(Clock::now() - largeAt).count();
            if (nId == k) bAnswered = true;
          }
          reader.Seen(MSG_FILE_READ).clear();
          return bAnswered;
        }, std::chrono::seconds(60));
        // One that is not answered within the minute stands for the rest.
        small.push_back(bAnswered ? std::chrono::duration<double, std::milli>(Clock::now() - asked).count() : 60000);
        if (!bAnswered) break;
      }
      std::sort(small.begin(), small.end());
      state.counters["small_p50_ms"] = small[small.size() / 2];
      state.counters["small_max_ms"] = small.back();
      state.counters["large_s"] = dLarge;
    }
    const double dPeak = sampler.Stop();
    state.counters["rss_before_MB"] = dBefore;
    state.counters["rss_peak_MB"] = dPeak;
    server.Signal(SIGKILL);
    server.WaitExit();
  }
}

// A cable's case for BM_CableRace.
struct SCableCase {
  int nConsoles = 8;
  uint32_t nRateKbit = 2000;
  uint32_t nQueueMillis = 2000;
  int nBunches = 4;
  int nEverySeconds = 10;
  // The consoles open the results view as the first bunch crosses the line (else before the race).
  bool bOpenWithRace = true;
  // From after the first bunch the cable carries nSlowKbit for nSlowSeconds, then nFastKbit;
  // with nSwitchSeconds it switches between the two that often until the race ends.
  uint32_t nSlowKbit = 0;
  int nSlowSeconds = 0;
  uint32_t nFastKbit = 0;
  int nSwitchSeconds = 0;
  // A console across the cable downloads a file of that size as the race starts.
  size_t nDownloadBytes = 0;
};

// Consoles across one shaped cable (tc tbf between network namespaces) follow the results view
// through a race of 200 riders in bunches (20 ms apart, each changing every row: some 190 kB of
// table for each console), as the case says. Reported over the consoles: the longest from a
// bunch's last passing (or the cable being fast again, when later) until a console showed every
// rider at that bunch's laps (shown_s), and from its last passing however slow the cable until a
// rider's lap of it reached a console (stalest_s), the laps later than 12 s (45 s with a slow
// spell: late_laps), the tables equal to a fresh open in the end
// (equal), the consoles cut (unlinked, and the "failsent" and "connectionnoresponse" lines,
// cut_lines); once the cable is fast for good, the longest from a bunch's last passing until every
// console showed it, for the bunches that began a bunch's time later (fast_shown_ms), and the
// changes held back and sent together meanwhile (fast_merged); for a switching cable, the longest
// from a fast spell's start until a console showed every bunch that had ended before it
// (spell_right_s). Targets: shown_s and stalest_s at most 12 s (45 s at 512 kbit/s), fast_shown_ms
// at most 300, spell_right_s at most 2, unlinked and cut_lines none, every table equal.
void BM_CableRace(benchmark::State& state, SCableCase c) {
  if (!apptest::CShapedCable::WhyNot().empty()) {
    state.SkipWithError(apptest::CShapedCable::WhyNot().c_str());
    return;
  }
  console::SRaceShape shape;
  shape.nRiders = 200;
  shape.nBunches = c.nBunches;
  shape.bunchEvery = std::chrono::seconds(c.nEverySeconds);
  shape.cable = apptest::SCableShape{c.nRateKbit, 0, static_cast<uint32_t>(c.nRateKbit / 8 * c.nQueueMillis)};
  for (auto _ : state) {
    console::CBunchRace race(shape);
    const std::string strWhyNot = race.Start(true, ServerProgram());
    if (!strWhyNot.empty() || !race.SetUp()) {
      state.SkipWithError(("the race could not be set up: " + strWhyNot + race.GetError()).c_str());
      return;
    }
    if (c.nDownloadBytes) {
      std::ofstream file(race.DataFolder() / "download.bin", std::ios::binary);
      const std::string strBlock(1u << 20, 'd');
      for (size_t n = 0; n < c.nDownloadBytes >> 20; ++n) file << strBlock;
    }
    std::unique_ptr<console::CSlowConsole> pDirector = race.Follower(7501);
    if (!pDirector || !race.OpenViews(*pDirector, 1) || !pDirector->FollowLaps(1)) {
      state.SkipWithError("the director's console could not follow the race");
      return;
    }
    std::vector<std::unique_ptr<console::CSlowConsole>> consoles;
    for (int n = 0; n < c.nConsoles; ++n) {
      consoles.push_back(race.Follower(7601 + static_cast<uint32_t>(n), 0, 0, true));
      if (!consoles.back() || (!c.bOpenWithRace && (!race.OpenViews(*consoles.back(), 1) || !consoles.back()->FollowLaps(1)))) {
        state.SkipWithError("a console could not follow the race");
        return;
      }
    }
    std::unique_ptr<console::CSlowConsole> pDownload = c.nDownloadBytes ? race.Follower(7590, 0, 0, true) : nullptr;
    if (!race.StartRace()) {
      state.SkipWithError(("the race could not be run: " + race.GetError()).c_str());
      return;
    }
    if (pDownload)
      pDownload->Request(1, MSG_FILE_READ, [](CMessage& m) { m.WriteInt(1).WriteInt(1).WriteString("download.bin"); });
    std::vector<std::thread> opens;
    std::atomic<int> nOpened{0};
    if (c.bOpenWithRace)
      for (auto& pConsole : consoles)
        opens.emplace_back([&race, &nOpened, p = pConsole.get()] { nOpened += race.OpenViews(*p, 1) && p->FollowLaps(1); });
    // The cable's rate over the race: the starts of its fast spells.
    std::vector<Clock::time_point> fastAt;
    std::atomic<bool> bRaceOver{false};
    std::thread cable;
    if (c.nSlowKbit) {
      cable = std::thread([&] {
        std::this_thread::sleep_for(shape.riderGap * shape.nRiders + std::chrono::milliseconds(500));
        const int nSpell = c.nSwitchSeconds ? c.nSwitchSeconds : c.nSlowSeconds;
        for (bool bSlow = true; !bRaceOver.load(); bSlow = !bSlow) {
          race.Cable()->SetRate(bSlow ? c.nSlowKbit : c.nFastKbit);
          if (!bSlow) fastAt.push_back(Clock::now());
          if (!c.nSwitchSeconds && !bSlow) break;
          for (int t = 0; t < nSpell * 10 && !bRaceOver.load(); ++t) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      });
    }
    const bool bRun = race.Bunches();
    bRaceOver = true;
    if (cable.joinable()) cable.join();
    for (std::thread& open : opens) open.join();
    if (!bRun || (c.bOpenWithRace && nOpened.load() != c.nConsoles)) {
      state.SkipWithError("the race could not be run");
      return;
    }
    const std::string strLaps = std::to_string(shape.nBunches - 1);
    console::CSlowConsole::WaitFor([&] {
      race.Pump(Clock::now() + std::chrono::milliseconds(20));
      for (auto& p : consoles)
        if (p->Table(1) != pDirector->Table(1)) return false;
      return true;
    }, std::chrono::seconds(120));
    int nEqual = 0;
    for (auto& p : consoles) nEqual += p->Table(1) == pDirector->Table(1);
    // A cable slow until then counts a bunch's lateness from when it was fast again.
    const Clock::time_point fastForGood = c.nSlowKbit && !c.nSwitchSeconds && !fastAt.empty() ? fastAt.back() : Clock::time_point();
    double dShown = 0, dStalest = 0, dFastShown = 0, dSpellRight = 0, dMB = 0, dLeastMB = -1;
    int nLate = 0, nUnlinked = 0, nFastMerged = 0;
    const auto shownAt = [&](console::CSlowConsole& console, int nBunch, Clock::time_point& at) {
      return console.Laps(1, [&](const console::CLapFollower& laps) { return laps.AllShownAt(nBunch, at); });
    };
    for (auto& p : consoles) {
      // Laps are judged from their bunch's end however slow the cable was; bunches shown, from
      // the cable being fast again.
      const console::SBunchesShown stale = console::BunchesShown(race, *p, 1, std::chrono::seconds(c.nSlowSeconds ? 45 : 12));
      const console::SBunchesShown shown = console::BunchesShown(race, *p, 1, std::chrono::seconds(12), fastForGood);
      dShown = shown.dShown < 0 || dShown < 0 ? -1 : std::max(dShown, shown.dShown);
      dStalest = std::max(dStalest, stale.dStalest);
      nLate += stale.nLate;
      dMB = std::max(dMB, p->GetBytes() / 1e6);
      dLeastMB = dLeastMB < 0 ? p->GetBytes() / 1e6 : std::min(dLeastMB, p->GetBytes() / 1e6);
      nUnlinked += !p->IsLinked();
      if (fastForGood != Clock::time_point()) {
        for (int b = 1; b < shape.nBunches; ++b) {
          if (race.PostedAt(b, 0) < fastForGood + shape.bunchEvery) continue;
          Clock::time_point at;
          const double dLate = shownAt(*p, b, at)
                                   ? std::chrono::duration<double, std::milli>(at - race.PostedAt(b, shape.nRiders - 1)).count()
                                   : 1e9;
          dFastShown = std::max(dFastShown, dLate);
        }
        nFastMerged += p->Laps(1, [&](const console::CLapFollower& laps) { return laps.GetMergedChangesAfter(fastForGood + shape.bunchEvery); });
      }
      if (c.nSwitchSeconds) {
        for (const Clock::time_point& spell : fastAt) {
          int nDone = 0;
          for (int b = 1; b < shape.nBunches && race.PostedAt(b, shape.nRiders - 1) < spell; ++b) nDone = b;
          Clock::time_point at;
          if (nDone == 0) continue;
          const double dRight = shownAt(*p, nDone, at) ? std::max(0.0, std::chrono::duration<double>(at - spell).count()) : 1e9;
          dSpellRight = std::max(dSpellRight, dRight);
        }
      }
    }
    state.counters["shown_s"] = dShown;
    state.counters["stalest_s"] = dStalest;
    state.counters["late_laps"] = nLate;
    state.counters["equal"] = nEqual;
    state.counters["unlinked"] = nUnlinked;
    state.counters["most_MB"] = dMB;
    state.counters["least_MB"] = dLeastMB;
    int nCutLines = 0;
    for (const char* pszLabel : {"failsent", "connectionnoresponse"}) {
      const std::string strLines = race.LogLines(pszLabel);
      nCutLines += static_cast<int>(std::count(strLines.begin(), strLines.end(), '\n'));
      std::fprintf(stderr, "%s", strLines.c_str());
    }
    state.counters["cut_lines"] = nCutLines;
    if (fastForGood != Clock::time_point()) {
      state.counters["fast_shown_ms"] = dFastShown;
      state.counters["fast_merged"] = nFastMerged;
    }
    if (c.nSwitchSeconds) state.counters["spell_right_s"] = dSpellRight;
    if (pDownload) {
      Clock::time_point at;
      state.counters["download_done"] = pDownload->WaitFileReply(1, std::chrono::seconds(1), at);
    }
    race.Stop();
  }
}

// A console across a LAN cable (20 or 100 Mbit/s: rate_kbit) links after the first bunch of a race
// of 300 riders 10 ms apart and opens four views 2 s apart (results, race results, at the line
// and run information: tables taken in milliseconds, its next request seconds later), then two
// bunches follow; beside it a
// console on the server's side follows the results view. Reported: how long each rider's lap
// of those bunches took from its passing to the LAN console's results table (lan_p50_ms,
// lan_p99_ms), and to the console beside it (beside_p99_ms). Target: lan_p99_ms at most 300.
void BM_LanConsoleOpeningViews(benchmark::State& state) {
  if (!apptest::CShapedCable::WhyNot().empty()) {
    state.SkipWithError(apptest::CShapedCable::WhyNot().c_str());
    return;
  }
  console::SRaceShape shape;
  shape.nRiders = 300;
  shape.riderGap = std::chrono::milliseconds(10);
  shape.cable = apptest::SCableShape{static_cast<uint32_t>(state.range(0)), 0, 1000000};
  for (auto _ : state) {
    console::CBunchRace race(shape);
    const std::string strWhyNot = race.Start(true, ServerProgram());
    std::unique_ptr<console::CSlowConsole> pBeside;
    if (!strWhyNot.empty() || !race.SetUp() || !(pBeside = race.Follower(7201)) || !race.OpenViews(*pBeside, 1) ||
        !pBeside->FollowLaps(1) || !race.StartRace() || !race.Bunch()) {
      state.SkipWithError(("the race could not be run: " + strWhyNot + race.GetError()).c_str());
      return;
    }
    std::unique_ptr<console::CSlowConsole> pLan = race.Follower(7301, 0, 0, true);
    CParameters params;
    params.Set("UniqueID", std::to_string(race.RunId()));
    uint32_t nHandle = 0;
    bool bOpened = pLan != nullptr;
    for (const std::string& strView : console::kViews) {
      bOpened = bOpened && pLan->Open(++nHandle, strView, params) && pLan->WaitReady(nHandle, std::chrono::seconds(30));
      race.Pump(Clock::now() + std::chrono::seconds(2));
    }
    if (!bOpened || !pLan->Request(console::CSlowConsole::kResultManager, MSG_VIEW_LIST, [](CMessage&) {}) ||
        !pLan->FollowLaps(1)) {
      state.SkipWithError("the LAN console could not open its views");
      return;
    }
    race.Pump(Clock::now() + std::chrono::milliseconds(500));
    for (int b = 1; b < 3; ++b) {
      race.Bunch();
      race.Pump(Clock::now() + std::chrono::seconds(1));
    }
    console::CSlowConsole::WaitFor([&] { return pLan->Shown(1, "lgHeader_Laps")["2"] == shape.nRiders; },
                                   std::chrono::seconds(30));
    const console::SLapLatencies lan = console::LapLatencies(race, *pLan, 1), beside = console::LapLatencies(race, *pBeside, 1);
    state.counters["lan_p50_ms"] = lan.At(0.5);
    state.counters["lan_p99_ms"] = lan.At(0.99);
    state.counters["lan_missing"] = lan.nMissing;
    state.counters["beside_p99_ms"] = beside.At(0.99);
    race.Stop();
  }
}

// The same LAN console (100 Mbit/s) beside nine consoles on the server's side that take 64 kB a
// second and have asked for far more than the File Server keeps for all ("LinkFileTotal" 32 MB):
// it reads a 300 kB table, waits 1.5 s, reads another, waits, a 100 kB one, then a 5 MB export.
// Reported: how long the export took (export_s; -1 when not within 60 s) and the longest of the
// other reads (reads_max_s). Target: the export within 10 s in every run.
void BM_LanReadsBesideHoarders(benchmark::State& state) {
  if (!apptest::CShapedCable::WhyNot().empty()) {
    state.SkipWithError(apptest::CShapedCable::WhyNot().c_str());
    return;
  }
  console::SRaceShape shape;
  shape.cable = apptest::SCableShape{100000, 0, 1000000};
  shape.strKernelKeys = "<LinkFileTotal>33554432</LinkFileTotal>\r\n";
  for (auto _ : state) {
    console::CBunchRace race(shape);
    if (!race.Start(true, ServerProgram()).empty()) {
      state.SkipWithError("the program did not start");
      return;
    }
    for (const auto& [strName, nBytes] : {std::pair<std::string, size_t>{"big.bin", 8u << 20}, {"five.bin", 5u << 20},
                                          {"table.bin", 300u << 10}, {"small.bin", 100u << 10}})
      std::ofstream(race.DataFolder() / strName, std::ios::binary) << std::string(nBytes, strName[0]);
    std::vector<std::unique_ptr<console::CSlowConsole>> hoarders;
    for (uint32_t n = 0; n < 9; ++n) {
      hoarders.push_back(race.Follower(6000 + n, 64u << 10, 16384));
      if (!hoarders.back()) {
        state.SkipWithError("a hoarder did not link");
        return;
      }
      for (int i = 0; i < 8; ++i)
        hoarders.back()->Request(1, MSG_FILE_READ, [](CMessage& m) { m.WriteInt(1).WriteInt(1).WriteString("big.bin"); });
    }
    std::unique_ptr<console::CSlowConsole> pLan = race.Follower(7301, 0, 0, true);
    if (!pLan) {
      state.SkipWithError("the LAN console did not link");
      return;
    }
    const auto read = [&](int32_t nId, const char* pszName) {
      const Clock::time_point asked = Clock::now();
      pLan->Request(1, MSG_FILE_READ, [&](CMessage& m) { m.WriteInt(nId).WriteInt(1).WriteString(pszName); });
      Clock::time_point at;
      return pLan->WaitFileReply(nId, std::chrono::seconds(60), at) ? std::chrono::duration<double>(at - asked).count() : -1.0;
    };
    double dReads = 0;
    int32_t nId = 0;
    for (const char* pszName : {"table.bin", "table.bin", "small.bin"}) {
      const double dTook = read(++nId, pszName);
      dReads = dTook < 0 || dReads < 0 ? -1 : std::max(dReads, dTook);
      if (nId <= 2) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    state.counters["reads_max_s"] = dReads;
    state.counters["export_s"] = read(++nId, "five.bin");
    race.Stop();
  }
}

}  // namespace

BENCHMARK(BM_SlowReader)->ArgName("reads")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SlowConsoleRace)->ArgNames({"read_Bps", "buffer"})->Args({125000, 16384})->Args({20000, 8 << 20})->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_FileReserve, slow_consoles, 0)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_FileReserve, hoarders_64MB, 64)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_FileReserve, hoarders_4MB, 4)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SharedSlowCable)->ArgNames({"queue_ms", "slow_s", "every_s"})->Args({2000, 0, 10})->Args({1000, 0, 10})->Args({2000, 60, 10})->Args({2000, 0, 20})->Args({1000, 0, 20})->Args({2000, 60, 20})->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_FileReserveAcrossCable)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_FastConsolesRace)->ArgNames({"consoles", "gap_ms"})->Args({1, 10})->Args({20, 10})->Args({1, 20})->Args({20, 20})->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_CableRace, opened_with_race_2M_q2s, SCableCase{})->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_CableRace, opened_with_race_2M_q1s, SCableCase{8, 2000, 1000})->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_CableRace, slow_512k_5min_then_10M, SCableCase{8, 2000, 2000, 34, 10, false, 512, 300, 10000})->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_CableRace, switching_256k_10M_30s, SCableCase{8, 10000, 400, 14, 10, false, 256, 0, 10000, 30})->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_CableRace, wifi_4M_20_consoles_20MB_download, SCableCase{20, 4000, 1000, 4, 10, false, 0, 0, 0, 0, 20u << 20})->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_LanConsoleOpeningViews)->ArgName("rate_kbit")->Arg(20000)->Arg(100000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_LanReadsBesideHoarders)->Iterations(1)->Repetitions(7)->UseRealTime()->Unit(benchmark::kSecond);
