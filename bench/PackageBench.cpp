// GetClock, which every time stamp reads (beside the bare monotonic clock), and log items
// written through the logging service (beside a plain append and sync of a line); each gives
// its ratio to the baseline measured in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "kernel/LogItem.h"
#include "kernel/LoggingThread.h"
#include "kernel/MessageIds.h"
#include "kernel/Package.h"
#include "platform/Clock.h"
#include "platform/SharedMemory.h"

namespace {

CProductPackage& Package() {
  static CProductPackage* p = [] {
    auto* pPackage = new CProductPackage;
    const std::string strName = "/VLNBench-" + std::to_string(getpid());
    pPackage->InitSharedClock(strName);
    pPackage->SetClockOffset(platform::WallMicros() - CPackage::GetLocalCounter(), pPackage->GetClockShift());
    platform::CSharedMemory::Unlink(strName);  // the mapping stays; nothing is left behind
    return pPackage;
  }();
  return *p;
}

void BM_MonotonicBaseline(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(platform::MonotonicMicros());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MonotonicBaseline)->Threads(1)->Threads(8)->UseRealTime();

double NanosSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
}

void BM_GetClock(benchmark::State& state) {
  CProductPackage& package = Package();
  constexpr int kBaselineCalls = 200000;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kBaselineCalls; ++i) benchmark::DoNotOptimize(platform::MonotonicMicros());
  const double nBaseline = NanosSince(t0) / kBaselineCalls;

  t0 = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(package.GetClock(true));
  const double nEach = NanosSince(t0) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.counters["x_monotonic"] = benchmark::Counter(nEach / nBaseline, benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_GetClock)->Threads(1)->Threads(8)->UseRealTime();

std::string TempFolder() {
  char sz[] = "/tmp/velion-bench-XXXXXX";
  return std::string(mkdtemp(sz)) + "/";
}

// Nanoseconds of one plain append and sync of a log-sized line.
double AppendAndSyncNanos(const std::string& strFolder, int nLines) {
  const int fd = open((strFolder + "plain.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const std::string strLine = "10:00:00.000\tpassing\tdecoder 7 passing 1234\t100\t3\t0\r\n";
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < nLines; ++i) {
    benchmark::DoNotOptimize(write(fd, strLine.data(), strLine.size()));
    fdatasync(fd);
  }
  const double n = NanosSince(t0) / nLines;
  close(fd);
  return n;
}

void BM_LogItems(benchmark::State& state) {
  Package();
  const std::string strFolder = TempFolder();
  const double nBaseline = AppendAndSyncNanos(strFolder, 500);
  CNGSMessageQueue kernel;
  const auto t0 = std::chrono::steady_clock::now();
  {
    CLoggingThread logging(&kernel, strFolder);
    logging.Start();
    for (auto _ : state) {
      auto pMessage = std::make_unique<CMessage>(MSG_LOG_ITEM, 0, 0, 0);
      pMessage->SetSource(CModuleAddress(3, 0, 0));
      CLogItem item("passing", "decoder 7 passing 1234", 100, 0);
      item.Serialize(*pMessage, false);
      logging.Post(std::move(pMessage));
      // Each written item comes back twice: for the modules and for the linked servers.
      kernel.Get(true);
      kernel.Get(true);
    }
  }
  const double nEach = NanosSince(t0) / static_cast<double>(state.iterations());
  std::filesystem::remove_all(strFolder);
  state.SetItemsProcessed(state.iterations());
  state.counters["x_append_sync"] = nEach / nBaseline;
}
BENCHMARK(BM_LogItems)->UseRealTime();

}  // namespace
