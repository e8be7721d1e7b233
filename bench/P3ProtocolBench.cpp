// The P3 protocol object decoding a real decoder capture repeated to about 50 MB, beside the
// bare codec on the same bytes in the same run.
//   BM_P3Codec             CP3Parser alone: frames, records and fields popped by a reader.
//   BM_P3ProtocolSink      CP3Protocol: every record becomes its channel message, handed to
//                          an owner that frees it at once.
//   BM_P3ProtocolPosted    CP3Protocol posting with ThreadSendMessage into a started module's
//                          queue; the time runs until the module has handled every message.
// Each protocol run reports its throughput as a ratio to the codec's ("x_codec").
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "decoders/ProtocolOwner.h"
#include "decoders/p3/P3Protocol.h"
#include "foundation/P3Parser.h"
#include "kernel/KernelTestSupport.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"
#include "kernel/ModuleContainer.h"

namespace {

constexpr size_t kTarget = 50u << 20;
constexpr size_t kChunk = 4096;

struct SStream {
  std::vector<uint8_t> bytes;
  size_t nRecords = 0;
};

const SStream& Stream() {
  static const SStream s_stream = [] {
    SStream s;
    std::vector<uint8_t> capture;
    size_t nFrames = 0;
    std::ifstream in(VELION_TESTDATA "/p3/decoder-capture.hex");
    std::string line;
    while (std::getline(in, line)) {
      if (line.size() < 2) continue;
      ++nFrames;
      for (size_t i = 0; i + 1 < line.size(); i += 2)
        capture.push_back(static_cast<uint8_t>(std::stoul(line.substr(i, 2), nullptr, 16)));
    }
    if (capture.empty()) return s;
    s.bytes.reserve(kTarget + capture.size());
    while (s.bytes.size() < kTarget) {
      s.bytes.insert(s.bytes.end(), capture.begin(), capture.end());
      s.nRecords += nFrames;
    }
    return s;
  }();
  return s_stream;
}

template <class T>
void FeedAll(T& reader) {
  const std::vector<uint8_t>& s = Stream().bytes;
  for (size_t i = 0; i < s.size(); i += kChunk) reader.Feed(s.data() + i, std::min(kChunk, s.size() - i));
}

// What a protocol reader does with the codec alone: take each record and look at its fields.
class CCodecReader : public CP3Parser {
 public:
  using CP3Parser::Feed;
  void Feed(const uint8_t* p, size_t n) { CP3Parser::Feed(p, n, 0); }
  uint64_t m_nSum = 0;

 protected:
  void OnRecord(uint64_t) override {
    std::unique_ptr<CP3Record> pRecord = PopRecord();
    for (CP3Field* f = pRecord->GetFirstField(); f; f = pRecord->GetNextField()) m_nSum += f->GetLength() + f->GetTag();
  }
};

// Frees every message at once.
class CSinkOwner : public CProtocolOwner {
 public:
  std::unique_ptr<CMessage> HandleMessage(CMessage&) override { return nullptr; }
  void SendToClients(const CMessage&, uint32_t) override {}
  void PostDecoderMessage(std::unique_ptr<CMessage> pMessage) override { m_nPosted += pMessage->GetLength(); }
  uint64_t m_nPosted = 0;
};

// A started module that counts what its queue delivers.
class CCountingModule : public CProtocolOwner {
 public:
  explicit CCountingModule(std::atomic<uint64_t>& nHandled) : m_nHandled(nHandled) {}
  std::unique_ptr<CMessage> HandleMessage(CMessage&) override {
    m_nHandled.fetch_add(1, std::memory_order_release);
    return nullptr;
  }
  void SendToClients(const CMessage&, uint32_t) override {}

 private:
  std::atomic<uint64_t>& m_nHandled;
};

class CStartedModule {
 public:
  CStartedModule() : m_container(0, 1, 1, &m_kernel, nullptr) {
    const CModuleAddress self(3, 1, 1);
    m_container.SetDescriptor(CModuleDescriptor(3, "Decoder Manager", 0, [this] {
      auto* p = new CCountingModule(m_nHandled);
      m_pModule = p;
      return static_cast<CBaseModule*>(p);
    }));
    // As the kernel starts a module: the start, its state answered, then the creation.
    for (uint16_t nId : {MSG_START_MODULE, MSG_MODULE_INIT}) {
      auto p = std::make_unique<CMessage>(nId, self);
      p->SetSource(CModuleAddress());
      if (nId == MSG_MODULE_INIT) m_container.Serialize(*p, false);
      m_container.Post(std::move(p));
      m_kernel.WaitForId(nId == MSG_START_MODULE ? MSG_MODULE_STATE : MSG_MODULE_INITIALISED);
    }
    if (!m_pModule.load()) std::abort();
  }
  CProtocolOwner* Module() { return m_pModule.load(); }
  void WaitFor(uint64_t nCount) {
    while (m_nHandled.load(std::memory_order_acquire) < nCount) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  uint64_t Handled() const { return m_nHandled.load(); }

 private:
  kerneltest::CCaptureQueue m_kernel;
  std::atomic<uint64_t> m_nHandled{0};
  std::atomic<CCountingModule*> m_pModule{nullptr};
  CModuleContainer m_container;
};

// The best of a few runs: on a shared machine the least disturbed run is the fairest measure
// of each side of a ratio.
double SecondsOf(const std::function<void()>& fn, int nRuns) {
  double dBest = 0;
  for (int i = 0; i < nRuns; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    const double d = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (i == 0 || d < dBest) dBest = d;
  }
  return dBest;
}

void RunCodec() {
  CCodecReader reader;
  FeedAll(reader);
  benchmark::DoNotOptimize(reader.m_nSum);
}

double CodecSeconds() {
  static const double s_seconds = SecondsOf(RunCodec, 5);
  return s_seconds;
}

void Report(benchmark::State& state, double dSeconds) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Stream().bytes.size()));
  state.counters["x_codec"] = CodecSeconds() / dSeconds;
  state.counters["best_ms"] = dSeconds * 1000;
  state.counters["records"] = static_cast<double>(Stream().nRecords);
}

void BM_P3Codec(benchmark::State& state) {
  for (auto _ : state) RunCodec();
  Report(state, CodecSeconds());
}
BENCHMARK(BM_P3Codec)->Unit(benchmark::kMillisecond);

void BM_P3ProtocolSink(benchmark::State& state) {
  CSinkOwner owner;
  auto run = [&] {
    CP3Protocol protocol(7, &owner, false);
    FeedAll(protocol);
  };
  for (auto _ : state) run();
  benchmark::DoNotOptimize(owner.m_nPosted);
  Report(state, SecondsOf(run, 5));
}
BENCHMARK(BM_P3ProtocolSink)->Unit(benchmark::kMillisecond);

void BM_P3ProtocolPosted(benchmark::State& state) {
  CStartedModule module;
  auto run = [&] {
    const uint64_t nBefore = module.Handled();
    CP3Protocol protocol(7, module.Module(), false);
    FeedAll(protocol);
    module.WaitFor(nBefore + Stream().nRecords);
  };
  for (auto _ : state) run();
  Report(state, SecondsOf(run, 5));
}
BENCHMARK(BM_P3ProtocolPosted)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
