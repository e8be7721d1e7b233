// The P98 protocol object on a bunch finish: about 20 MB of checksummed passing lines of one
// mapped decoder, fed in 4 KB pieces, beside a memcpy of the same bytes in the same run.
//   BM_P98Memcpy       the bytes copied in 4 KB pieces.
//   BM_P98Passings     CP98Protocol: each line cut, checked, split and posted as a passing to
//                      an owner that frees it at once.
//   BM_P98HeldBurst    the passings of 4,000 riders held until their decoder's version reply
//                      arrives, then posted in order.
// Each protocol run reports its throughput as a ratio to memcpy's ("x_memcpy").
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "decoders/ProtocolOwner.h"
#include "decoders/p98/P98Protocol.h"
#include "kernel/Message.h"

namespace {

constexpr size_t kTarget = 20u << 20;
constexpr size_t kChunk = 4096;

class CSinkOwner : public CProtocolOwner {
 public:
  std::unique_ptr<CMessage> HandleMessage(CMessage&) override { return nullptr; }
  void SendToClients(const CMessage&, uint32_t) override {}
  void Log(const std::string&, const std::string&, uint8_t, uint32_t) override { ++m_nLogged; }
  void PostDecoderMessage(std::unique_ptr<CMessage> pMessage) override { m_nPosted += pMessage->GetLength(); }
  uint64_t m_nPosted = 0;
  uint64_t m_nLogged = 0;
};

struct SLines {
  std::string strVersion;
  std::string strPassings;
  size_t nLines = 0;
};

// Passing lines as a decoder writes them for a field of riders crossing again and again: as
// many as make nBytes, or nCount lines.
const SLines& Lines(size_t nBytes, size_t nCount) {
  static std::map<std::pair<size_t, size_t>, SLines> s_lines;
  SLines& s = s_lines[{nBytes, nCount}];
  if (!s.strPassings.empty()) return s;
  const CP98Protocol framer(0, nullptr);
  s.strVersion = framer.FrameLine("$;1;1;33;\"Decoder\";\"2.1\";;;;;5;4660;201;");
  for (uint32_t i = 0; s.strPassings.size() < nBytes && s.nLines < nCount; ++i) {
    const std::string strTime = std::to_string(3600 + i / 8) + "." + std::to_string(100 + i % 900);
    s.strPassings += framer.FrameLine("@\t1\t" + std::to_string(i) + "\t" + std::to_string(1000000 + i % 400) + "\t" +
                                      strTime + "\t" + std::to_string(20 + i % 200) + "\t" + std::to_string(40 + i % 90) +
                                      "\t2\t");
    ++s.nLines;
  }
  return s;
}

void FeedAll(CP98Protocol& protocol, const std::string& s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  for (size_t i = 0; i < s.size(); i += kChunk) protocol.Feed(p + i, std::min(kChunk, s.size() - i));
}

double SecondsOf(const std::function<void()>& fn, int nRuns) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < nRuns; ++i) fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / nRuns;
}

void RunMemcpy(const std::string& s) {
  static char s_buffer[kChunk];
  for (size_t i = 0; i < s.size(); i += kChunk) {
    std::memcpy(s_buffer, s.data() + i, std::min(kChunk, s.size() - i));
    benchmark::ClobberMemory();
  }
}

void Report(benchmark::State& state, const SLines& lines, double dSeconds) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * lines.strPassings.size()));
  state.counters["x_memcpy"] = SecondsOf([&] { RunMemcpy(lines.strPassings); }, 3) / dSeconds;
  state.counters["lines_per_s"] = static_cast<double>(lines.nLines) / dSeconds;
}

void BM_P98Memcpy(benchmark::State& state) {
  const SLines& lines = Lines(kTarget, SIZE_MAX);
  for (auto _ : state) RunMemcpy(lines.strPassings);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * lines.strPassings.size()));
}
BENCHMARK(BM_P98Memcpy)->Unit(benchmark::kMillisecond);

void BM_P98Passings(benchmark::State& state) {
  const SLines& lines = Lines(kTarget, SIZE_MAX);
  CSinkOwner owner;
  auto run = [&] {
    CP98Protocol protocol(4, &owner);
    FeedAll(protocol, lines.strVersion);
    FeedAll(protocol, lines.strPassings);
  };
  for (auto _ : state) run();
  benchmark::DoNotOptimize(owner.m_nPosted);
  Report(state, lines, SecondsOf(run, 3));
}
BENCHMARK(BM_P98Passings)->Unit(benchmark::kMillisecond);

void BM_P98HeldBurst(benchmark::State& state) {
  const SLines& lines = Lines(SIZE_MAX, 4000);
  CSinkOwner owner;
  auto run = [&] {
    CP98Protocol protocol(4, &owner);
    FeedAll(protocol, lines.strPassings);
    FeedAll(protocol, lines.strVersion);
    if (protocol.GetHeldPassings() != 0 || owner.m_nLogged != 0) state.SkipWithError("passings lost");
  };
  for (auto _ : state) run();
  benchmark::DoNotOptimize(owner.m_nPosted);
  Report(state, lines, SecondsOf(run, 3));
}
BENCHMARK(BM_P98HeldBurst)->Unit(benchmark::kMillisecond);

}  // namespace
