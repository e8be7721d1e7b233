// MSG_RESULT_ROWS of 30,000 laps: the message written from the laps and the laps read back
// from it, beside a memcpy of the same bytes into a buffer and back out, measured in the same
// run. The counter x_memcpy is the time of the rows over the time of the copies.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "kernel/MessageIds.h"
#include "results/LapRow.h"
#include "results/ResultMessages.h"

namespace {

constexpr int kLaps = 30000;

// Built once, on first use, and kept until the program ends, so the plain pointers from
// LapPointers stay valid.
const std::vector<std::unique_ptr<CLapRow>>& Laps() {
  static const std::vector<std::unique_ptr<CLapRow>> s_laps = [] {
    std::vector<std::unique_ptr<CLapRow>> laps;
    for (int i = 0; i < kLaps; ++i) {
      auto p = std::make_unique<CLapRow>();
      p->SetPassingId(i);
      p->SetCompetitorId(i % 200);
      p->SetTransponder(100000 + static_cast<uint32_t>(i % 200));
      p->SetLapNumber(static_cast<uint16_t>(i / 200));
      // 200 riders pass 150,000 apart, so each returns after 30,000,000, which is the lap time's
      // base. Lap 4321 is rider 121 on lap 21 at 36,648,150,000. The ll suffix is needed: 29,999
      // times 150,000 does not fit into 32 bits.
      p->SetPassingTime(36000000000ll + i * 150000ll);
      p->SetElapsedTime(i * 150000ll);
      p->SetLapTime(30000000 + i % 1000);
      p->SetFlags(0x10000);
      p->SetLapState(7);
      laps.push_back(std::move(p));
    }
    return laps;
  }();
  return s_laps;
}

std::vector<CLapRow*> LapPointers() {
  std::vector<CLapRow*> v;
  for (const auto& p : Laps()) v.push_back(p.get());
  return v;
}

void WriteAndRead(const std::vector<CLapRow*>& laps) {
  std::unique_ptr<CMessage> pMessage = MakeLapListMessage(MSG_RESULT_ROWS, 0x40000001, laps);
  pMessage->Rewind();
  // Reads past the word that stands before the lap list, because ReadLapList has to begin at the
  // list itself.
  pMessage->GetUInt();
  std::vector<CLapRecord> read;
  ReadLapList(*pMessage, read);
  benchmark::DoNotOptimize(read.data());
}

// Eight bytes ahead of the records, then one record of fixed size for each lap. The copies and the
// byte rates use this size, so it has to follow any change to the message layout.
size_t MessageBytes() { return 8 + static_cast<size_t>(kLaps) * CLapRow::kRecordSize; }

// All three buffers must have the same size, as neither copy checks its target. The clobbers make
// the compiler carry out both copies although nobody reads the result.
void CopyInAndOut(std::vector<uint8_t>& src, std::vector<uint8_t>& buffer, std::vector<uint8_t>& dst) {
  std::memcpy(buffer.data(), src.data(), src.size());
  benchmark::ClobberMemory();
  std::memcpy(dst.data(), buffer.data(), buffer.size());
  benchmark::ClobberMemory();
}

// Mean time of one call; nRuns must be above 0.
double SecondsOf(const std::function<void()>& fn, int nRuns) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < nRuns; ++i) fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / nRuns;
}

double MemcpySeconds() {
  static const double s_seconds = [] {
    std::vector<uint8_t> src(MessageBytes(), 0x5A), buffer(MessageBytes()), dst(MessageBytes());
    // One copy before the timing, so that the caches are warm for the twenty that count. The
    // result is kept, and each later call divides by the same figure.
    CopyInAndOut(src, buffer, dst);
    return SecondsOf([&] { CopyInAndOut(src, buffer, dst); }, 20);
  }();
  return s_seconds;
}

void BM_ResultRowsWriteRead(benchmark::State& state) {
  const std::vector<CLapRow*> laps = LapPointers();
  for (auto _ : state) WriteAndRead(laps);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * MessageBytes()));
  // Timed apart from the loop above, with five more rounds, so that rows and copies are measured
  // by the same helper.
  state.counters["x_memcpy"] = SecondsOf([&] { WriteAndRead(laps); }, 5) / MemcpySeconds();
}
BENCHMARK(BM_ResultRowsWriteRead)->Unit(benchmark::kMillisecond);

// Shows the raw copy rate in the report. The x_memcpy counter does not use it but takes its own
// measurement in MemcpySeconds, so either benchmark can run alone.
void BM_MemcpyBaseline(benchmark::State& state) {
  std::vector<uint8_t> src(MessageBytes(), 0x5A), buffer(MessageBytes()), dst(MessageBytes());
  for (auto _ : state) CopyInAndOut(src, buffer, dst);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * MessageBytes()));
}
BENCHMARK(BM_MemcpyBaseline)->Unit(benchmark::kMillisecond);

}  // namespace
