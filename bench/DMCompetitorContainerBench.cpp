// A competitor request 98 that adds 100 riders to a run's container of 10,000: decoded whole,
// given ids, checked against the transponders held, indexed and announced to one client. Beside
// it, in the same run, the same bytes decoded into a plain vector of competitors; the counter
// "ratio_to_plain_decode" is the time of one 98 over the time of that decode.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "datamanager/DMCompetitorContainer.h"
#include "datamanager/DMFieldList.h"
#include "kernel/BaseModule.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"

namespace {

constexpr int kHeld = 10000;
constexpr int kAdded = 100;
constexpr int32_t kRunId = 0x40000001;

// One client: every announcement is copied once, as the client list does.
class COneClientModule : public CBaseModule {
 public:
  std::unique_ptr<CMessage> HandleMessage(CMessage&) override { return nullptr; }
  void SendToClients(const CMessage& message, uint32_t) override {
    CMessage copy(message.m_nId, CModuleAddress(0x21, 1, 1));
    copy.CopyPayload(message);
    benchmark::DoNotOptimize(copy.GetData());
  }
};

std::unique_ptr<CDMCompetitor> Rider(int32_t nId, uint32_t nTransponder) {
  auto p = std::make_unique<CDMCompetitor>(nId);
  p->SetFlags(0);
  p->SetNumber(std::to_string(nId + 1));
  p->SetFirstName("Rider");
  p->SetLastName("Number " + std::to_string(nId));
  p->SetRegistration("LIC-" + std::to_string(nId));
  p->AddTransponder(nTransponder);
  for (int i = 0; i < 8; ++i) p->AddAdditional("value");
  return p;
}

uint32_t TransponderOf(int i) { return 1000000u + static_cast<uint32_t>((static_cast<uint64_t>(i) * 7919u) % 9000000u); }

// The request's bytes after the owner id: 100 riders whose transponders nobody holds yet.
std::vector<uint8_t> RequestBytes() {
  CZBBuffer buffer;
  buffer.WriteUInt(kAdded);
  for (int i = 0; i < kAdded; ++i) Rider(0, TransponderOf(kHeld + i))->Serialize(buffer, false);
  return std::vector<uint8_t>(buffer.GetData(), buffer.GetData() + buffer.GetLength());
}

std::unique_ptr<CMessage> Request(uint16_t nId, const std::vector<uint8_t>& bytes) {
  auto p = std::make_unique<CMessage>(nId, CModuleAddress(4, 1, 1));
  p->WriteInt(kRunId);
  p->WriteBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
  p->Seek(4);
  return p;
}

// Seconds of one plain decode of the bytes into a vector, the best of a few rounds.
double PlainDecodeSeconds(const std::vector<uint8_t>& bytes) {
  double dBest = 1e9;
  for (int nRound = 0; nRound < 5; ++nRound) {
    constexpr int kTimes = 200;
    const auto start = std::chrono::steady_clock::now();
    for (int n = 0; n < kTimes; ++n) {
      CZBBuffer buffer;
      buffer.WriteBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
      buffer.Rewind();
      const uint32_t nCount = buffer.GetUInt();
      std::vector<std::unique_ptr<CBaseCompetitor>> read;
      read.reserve(nCount);
      for (uint32_t i = 0; i < nCount; ++i) {
        auto p = std::make_unique<CBaseCompetitor>();
        p->SetId(buffer.GetInt());
        p->Serialize(buffer, true);
        read.push_back(std::move(p));
      }
      benchmark::DoNotOptimize(read.data());
    }
    const double d = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kTimes;
    if (d < dBest) dBest = d;
  }
  return dBest;
}

void BM_Apply98To10000(benchmark::State& state) {
  COneClientModule module;
  CDMFieldList fields(CDMFieldList::kCompetitorFields, &module);
  for (int i = 0; i < 8; ++i) fields.AddField("f", "k", 50, 100, 0, 0);
  CDMCompetitorContainer container(kRunId, &module, &fields, true);
  std::vector<std::unique_ptr<CDMCompetitor>> held;
  for (int i = 0; i < kHeld; ++i) held.push_back(Rider(i, TransponderOf(i)));
  container.InsertAll(held);
  const std::vector<uint8_t> bytes = RequestBytes();
  const double dPlain = PlainDecodeSeconds(bytes);

  double dSeconds = 0;
  for (auto _ : state) {
    auto pAdd = Request(MSG_COMPETITOR_ADDED, bytes);
    const auto start = std::chrono::steady_clock::now();
    container.OnMessage(*pAdd);
    const double d = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(d);
    dSeconds += d;
    // Back to 10,000 for the next round, outside the time.
    CZBBuffer ids;
    ids.WriteUInt(kAdded);
    for (int i = 0; i < kAdded; ++i) ids.WriteInt(container.GetNextId() - kAdded + i);
    auto pRemove = Request(MSG_COMPETITOR_REMOVED, std::vector<uint8_t>(ids.GetData(), ids.GetData() + ids.GetLength()));
    container.OnMessage(*pRemove);
  }
  const double dPer98 = dSeconds / static_cast<double>(state.iterations());
  state.counters["us_per_98"] = dPer98 * 1e6;
  state.counters["us_plain_decode"] = dPlain * 1e6;
  state.counters["ratio_to_plain_decode"] = dPlain > 0 ? dPer98 / dPlain : 0;
}
BENCHMARK(BM_Apply98To10000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
