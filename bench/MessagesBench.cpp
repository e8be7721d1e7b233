// Messages handed from one thread to a message thread: throughput in messages per second, and
// the latency of one message from its post to its handler (median and 99th percentile), with
// a small and a 4 KB payload. The latency is also given as a ratio to a bare hand-off of the
// same messages through a mutex, a condition variable and a deque, measured in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kernel/Message.h"
#include "kernel/NGSMessageThread.h"
#include "platform/Event.h"

namespace {

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A message whose first 8 bytes will hold the time of its post, padded to nSize bytes.
std::unique_ptr<CMessage> MakeMessage(uint32_t nSize) {
  static const std::vector<uint8_t> filler(1 << 16, 0x5A);
  auto p = std::make_unique<CMessage>(80, 5, 0, 0);
  p->WriteInt64(0);
  if (nSize > 8) p->WriteBytes(filler.data(), std::min<uint32_t>(nSize - 8, 1 << 16));
  p->Rewind();
  return p;
}

void StampAndRewind(CMessage& m) {
  m.Rewind();
  m.WriteInt64(NowNanos());
}

class CountingThread : public CNGSMessageThread {
 public:
  ~CountingThread() override { Stop(); }

  // Signals when the handled count reaches the target; set before the posts it waits for.
  void Expect(uint64_t nMore) { m_nTarget = m_nHandled.load() + nMore; }
  void WaitDone() { m_done.Wait(); }
  bool bRecord = false;
  std::vector<int64_t> latencies;

 protected:
  void HandleMessage(std::unique_ptr<CMessage> p) override {
    if (!p) return;
    const int64_t nSent = p->GetInt64();
    if (bRecord) latencies.push_back(NowNanos() - nSent);
    if (m_nHandled.fetch_add(1) + 1 == m_nTarget) m_done.Set();
  }

 private:
  std::atomic<uint64_t> m_nHandled{0};
  std::atomic<uint64_t> m_nTarget{0};
  platform::CEvent m_done;
};

double Percentile(std::vector<int64_t>& v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  return static_cast<double>(v[i]) / 1000.0;  // microseconds
}

void BM_MessageThroughput(benchmark::State& state) {
  const auto nSize = static_cast<uint32_t>(state.range(0));
  constexpr int kBatch = 1000;
  CountingThread thread;
  thread.Start();
  for (auto _ : state) {
    thread.Expect(kBatch);
    for (int i = 0; i < kBatch; ++i) thread.Post(MakeMessage(nSize));
    thread.WaitDone();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<int64_t>(nSize));
}
BENCHMARK(BM_MessageThroughput)->Arg(16)->Arg(4096)->UseRealTime();

// Median latency of the bare hand-off, once per run and payload size.
double BaselineMedianMicros(uint32_t nSize) {
  constexpr int kRounds = 20000;
  std::mutex mutex;
  std::condition_variable cv, doneCv;
  std::deque<std::unique_ptr<CMessage>> queue;
  bool bDone = false, bQuit = false;
  std::vector<int64_t> latencies;
  latencies.reserve(kRounds);
  std::thread consumer([&] {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      cv.wait(lock, [&] { return bQuit || !queue.empty(); });
      if (bQuit) return;
      std::unique_ptr<CMessage> p = std::move(queue.front());
      queue.pop_front();
      p->Rewind();
      latencies.push_back(NowNanos() - p->GetInt64());
      bDone = true;
      doneCv.notify_one();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    std::unique_ptr<CMessage> p = MakeMessage(nSize);
    StampAndRewind(*p);
    std::unique_lock<std::mutex> lock(mutex);
    bDone = false;
    queue.push_back(std::move(p));
    cv.notify_one();
    doneCv.wait(lock, [&] { return bDone; });
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    bQuit = true;
  }
  cv.notify_one();
  consumer.join();
  return Percentile(latencies, 0.5);
}

void BM_MessageLatency(benchmark::State& state) {
  const auto nSize = static_cast<uint32_t>(state.range(0));
  static double baseline[2] = {0, 0};
  double& rBaseline = baseline[nSize > 16 ? 1 : 0];
  if (rBaseline == 0) rBaseline = BaselineMedianMicros(nSize);

  CountingThread thread;
  thread.bRecord = true;
  thread.latencies.reserve(1 << 20);
  thread.Start();
  for (auto _ : state) {
    std::unique_ptr<CMessage> p = MakeMessage(nSize);
    thread.Expect(1);
    StampAndRewind(*p);
    thread.Post(std::move(p));
    thread.WaitDone();
  }
  thread.Stop();
  const double p50 = Percentile(thread.latencies, 0.5);
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = Percentile(thread.latencies, 0.99);
  state.counters["raw_p50_us"] = rBaseline;
  state.counters["p50_vs_raw"] = rBaseline > 0 ? p50 / rBaseline : 0;
}
BENCHMARK(BM_MessageLatency)->Arg(16)->Arg(4096)->UseRealTime();

}  // namespace
