// P3 decoding of a real decoder capture repeated to about 50 MB, fed in one call and in 4 KB
// pieces, into records and fields that a reader pops. Baselines in the same run: a bare pass
// that only finds, unescapes and checks the CRC-16 of every frame (the least work the format
// asks for), and memcpy. Each decoding run reports its throughput as a ratio to the bare pass
// ("x_bare") and the chunked run also to one call ("x_one_call").
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "foundation/Checksums.h"
#include "foundation/P3Parser.h"

namespace {

constexpr size_t kTarget = 50u << 20;
constexpr size_t kChunk = 4096;

const std::vector<uint8_t>& Stream() {
  static const std::vector<uint8_t> s_stream = [] {
    std::vector<uint8_t> capture;
    std::ifstream in(VELION_TESTDATA "/p3/decoder-capture.hex");
    std::string line;
    while (std::getline(in, line)) {
      for (size_t i = 0; i + 1 < line.size(); i += 2)
        capture.push_back(static_cast<uint8_t>(std::stoul(line.substr(i, 2), nullptr, 16)));
    }
    std::vector<uint8_t> all;
    if (capture.empty()) return all;
    all.reserve(kTarget + capture.size());
    while (all.size() < kTarget) all.insert(all.end(), capture.begin(), capture.end());
    return all;
  }();
  return s_stream;
}

// Takes every record and looks at each field, as a protocol reader would.
class CConsumer : public CP3Parser {
 public:
  uint64_t m_nSum = 0;

 protected:
  void OnRecord(uint64_t) override {
    std::unique_ptr<CP3Record> pRecord = PopRecord();
    for (CP3Field* f = pRecord->GetFirstField(); f; f = pRecord->GetNextField()) m_nSum += f->GetLength() + f->GetTag();
  }
};

// Finds each frame, unescapes it into one scratch buffer and checks its CRC; nothing else.
size_t BarePass(const std::vector<uint8_t>& s, const uint16_t table[256], std::vector<uint8_t>& scratch) {
  size_t nGood = 0;
  const uint8_t* p = s.data();
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const auto* pStart = static_cast<const uint8_t*>(std::memchr(p + i, 0x8E, n - i));
    if (!pStart) break;
    size_t j = static_cast<size_t>(pStart - p) + 1;
    while (j < n && (p[j] | 1) != 0x8F) ++j;
    if (j == n) break;
    if (p[j] == 0x8E) {
      i = j;
      continue;
    }
    const size_t s0 = static_cast<size_t>(pStart - p);
    if (scratch.size() < j - s0 + 1) scratch.resize(j - s0 + 1);
    uint8_t* o = scratch.data();
    size_t w = 0;
    o[w++] = 0x8E;
    for (size_t r = s0 + 1; r < j; ++r) o[w++] = p[r] == 0x8D && r + 1 < j ? static_cast<uint8_t>(p[++r] - 0x20) : p[r];
    o[w++] = 0x8F;
    if (w >= 11) {
      const uint16_t nCrc = static_cast<uint16_t>(o[4] | o[5] << 8);
      o[4] = o[5] = 0;
      nGood += Crc16(table, o, w) == nCrc;
    }
    i = j + 1;
  }
  return nGood;
}

double SecondsOf(const std::function<void()>& fn, int nRuns) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < nRuns; ++i) fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / nRuns;
}

double BareSeconds() {
  static const double s_seconds = [] {
    uint16_t table[256];
    Crc16Table(table);
    std::vector<uint8_t> scratch;
    scratch.resize(1024);
    return SecondsOf([&] { benchmark::DoNotOptimize(BarePass(Stream(), table, scratch)); }, 3);
  }();
  return s_seconds;
}

void Decode(size_t nChunk) {
  const std::vector<uint8_t>& s = Stream();
  CConsumer parser;
  for (size_t i = 0; i < s.size(); i += nChunk) parser.Feed(s.data() + i, std::min(nChunk, s.size() - i), 0);
  benchmark::DoNotOptimize(parser.m_nSum);
}

double OneCallSeconds() {
  static const double s_seconds = SecondsOf([] { Decode(Stream().size()); }, 3);
  return s_seconds;
}

void Report(benchmark::State& state, double dSeconds) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Stream().size()));
  state.counters["x_bare"] = BareSeconds() / dSeconds;
}

void BM_Memcpy(benchmark::State& state) {
  const std::vector<uint8_t>& s = Stream();
  std::vector<uint8_t> dst(s.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), s.data(), s.size());
    benchmark::ClobberMemory();
  }
  Report(state, SecondsOf([&] { std::memcpy(dst.data(), s.data(), s.size()); benchmark::ClobberMemory(); }, 3));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

void BM_BareUnescapeCrc(benchmark::State& state) {
  uint16_t table[256];
  Crc16Table(table);
  std::vector<uint8_t> scratch;
  scratch.resize(1024);
  for (auto _ : state) benchmark::DoNotOptimize(BarePass(Stream(), table, scratch));
  Report(state, BareSeconds());
}
BENCHMARK(BM_BareUnescapeCrc)->Unit(benchmark::kMillisecond);

void BM_P3DecodeOneCall(benchmark::State& state) {
  for (auto _ : state) Decode(Stream().size());
  Report(state, OneCallSeconds());
}
BENCHMARK(BM_P3DecodeOneCall)->Unit(benchmark::kMillisecond);

void BM_P3DecodeChunked4K(benchmark::State& state) {
  for (auto _ : state) Decode(kChunk);
  const double dSeconds = SecondsOf([] { Decode(kChunk); }, 3);
  Report(state, dSeconds);
  state.counters["x_one_call"] = OneCallSeconds() / dSeconds;
}
BENCHMARK(BM_P3DecodeChunked4K)->Unit(benchmark::kMillisecond);

}  // namespace
