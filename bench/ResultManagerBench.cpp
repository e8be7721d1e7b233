// A console's snapshot (MSG_ALL_DATA) from the Result Manager's live copy of 500 events, 1,000
// runs and 5,000 transponder translations, beside writing the same objects into a CZBBuffer in
// a plain loop. The ratio counter of the first is its time over the baseline's, measured in the
// same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/DebugPrint.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"
#include "kernel/ModuleContainer.h"
#include "model/BaseEvent.h"
#include "model/BaseRun.h"
#include "model/BaseTxTranslation.h"
#include "results/ResultManager.h"

namespace {

constexpr int kEvents = 500;
constexpr int kRuns = 1000;
constexpr int kTranslations = 5000;
constexpr int64_t kComputer = 0x1111;
constexpr uint32_t kProcess = 1;
// All three addresses share process and computer and differ only in the module id. Messages are
// handed straight to the module, so no kernel is needed to route them.
const CModuleAddress kServer(4, kProcess, kComputer);
const CModuleAddress kConsole(0x21, kProcess, kComputer);
const CModuleAddress kSelf(5, kProcess, kComputer);

// Sends go nowhere.
class CQuietManager : public CResultManager {
 public:
  explicit CQuietManager(SResultManagerSetup setup)
      : CResultManager(std::move(setup)), m_record(kModuleId, kProcess, kComputer, nullptr, nullptr) {
    // Gives the module a container record of its own in place of the one a kernel would supply. It
    // is set in the body because m_record is built after the base class.
    m_pContainer = &m_record;
  }
  // Members are destroyed before the base destructor runs, so the pointer is cleared here to keep
  // the base from reaching a record that is gone.
  ~CQuietManager() override { m_pContainer = nullptr; }
  using CResultManager::KernelSendMessage;
  // The override takes over the message, so it has to delete it; otherwise each send would leak.
  // The using line above keeps the base's other overloads visible, which this one would hide.
  void KernelSendMessage(CMessage* pMessage) override { delete pMessage; }
  void Log(const std::string&, const std::string&, uint8_t, uint32_t) override {}

 private:
  CModuleContainer m_record;
};

std::unique_ptr<CBaseEvent> NewEvent(int i) {
  auto p = std::make_unique<CBaseEvent>();
  // The top bit makes the id negative as an int32_t: event 1 becomes 0x80000001, which is
  // -2147483647. Runs start at 0x40000000 and translations at 1,000,000, so the three ranges do
  // not meet.
  p->SetId(static_cast<int32_t>(0x80000000u | static_cast<uint32_t>(i)));
  p->SetName("Event " + std::to_string(i));
  p->SetDates(1700000000u, 1700090000u);
  return p;
}
std::unique_ptr<CBaseRun> NewRun(int i) {
  auto p = std::make_unique<CBaseRun>();
  p->SetId(0x40000000 | i);
  p->SetName("Heat " + std::to_string(i));
  p->SetFlags(CBaseRun::kFlagAlways);
  return p;
}
std::unique_ptr<CBaseTxTranslation> NewTranslation(int i) {
  auto p = std::make_unique<CBaseTxTranslation>();
  p->SetId(1000000 + i);
  p->SetShortNr(std::to_string(i));
  return p;
}

// Feeds the module its starting data. Each count stands directly before its objects, and each run
// is followed by a zero word of its own. The order must be what the module reads, and the baseline
// writes the same sequence, so a change here belongs there too.
void WriteSnapshot(CZBBuffer& b) {
  for (int i = 0; i < 4; ++i) b.WriteUInt(0);
  b.WriteUInt(0);
  b.WriteUInt(kEvents);
  for (int i = 0; i < kEvents; ++i) NewEvent(i)->Serialize(b, false);
  b.WriteUInt(kRuns);
  for (int i = 0; i < kRuns; ++i) {
    NewRun(i)->Serialize(b, false);
    b.WriteUInt(0);
  }
  b.WriteUInt(0);
  b.WriteUInt(kTranslations);
  for (int i = 0; i < kTranslations; ++i) NewTranslation(i)->Serialize(b, false);
  b.WriteUInt(0);
  b.WriteUInt(0);
}

// The sender matters: the same message id is a snapshot to take in when it comes from kServer and
// a request to answer when it comes from kConsole.
std::unique_ptr<CMessage> Message(const CModuleAddress& from, uint16_t nId) {
  auto p = std::make_unique<CMessage>(nId, kSelf);
  p->SetSource(from);
  return p;
}

// Filled by the baseline, which is registered first and so runs first. If a filter leaves it out,
// this stays 0 and the ratio is reported as 0.
double g_dBaselineSeconds = 0;

// Baseline: the same objects, held in vectors, written in a plain loop.
void BM_SnapshotWrittenInALoopBaseline(benchmark::State& state) {
  std::vector<std::unique_ptr<CBaseEvent>> events;
  std::vector<std::unique_ptr<CBaseRun>> runs;
  std::vector<std::unique_ptr<CBaseTxTranslation>> translations;
  for (int i = 0; i < kEvents; ++i) events.push_back(NewEvent(i));
  for (int i = 0; i < kRuns; ++i) runs.push_back(NewRun(i));
  for (int i = 0; i < kTranslations; ++i) translations.push_back(NewTranslation(i));
  // The clock starts after the objects are built, so only the writing is measured.
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // A new message each time, so that growing its buffer is part of the cost, as it is for a
    // reply the module builds.
    CMessage b(MSG_ALL_DATA, kConsole);
    for (int i = 0; i < 5; ++i) b.WriteUInt(0);
    b.WriteUInt(kEvents);
    for (auto& p : events) p->Serialize(b, false);
    b.WriteUInt(kRuns);
    for (auto& p : runs) {
      p->Serialize(b, false);
      b.WriteUInt(0);
    }
    b.WriteUInt(0);
    b.WriteUInt(kTranslations);
    for (auto& p : translations) p->Serialize(b, false);
    b.WriteUInt(0);
    b.WriteUInt(0);
    benchmark::DoNotOptimize(b.GetData());
  }
  g_dBaselineSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SnapshotWrittenInALoopBaseline);

void BM_SnapshotFromTheResultManager(benchmark::State& state) {
  SetDebugOutputEnabled(false);
  SResultManagerSetup setup;
  CQuietManager module(setup);
  module.OnStart();
  // The server is announced and greets before its snapshot arrives, and the console subscribes
  // before it asks for one. This follows the order of a real connection.
  module.OnModuleAnnounced(4, kProcess, kComputer, 1);
  auto pHello = Message(kServer, MSG_SUBSCRIBE);
  pHello->WriteString("server");
  module.HandleMessage(*pHello);
  auto pAll = Message(kServer, MSG_ALL_DATA);
  WriteSnapshot(*pAll);
  // Writing and reading share one position, so it goes back to the start before the module reads
  // what was written.
  pAll->Rewind();
  module.HandleMessage(*pAll);
  auto pSubscribe = Message(kConsole, MSG_SUBSCRIBE);
  pSubscribe->WriteUInt(1).WriteUInt(CResultManager::kProtocolVersion);
  pSubscribe->Rewind();
  module.HandleMessage(*pSubscribe);
  // Guards the measurement: without the 1,000 runs in place, the loop would time a nearly empty
  // snapshot and look fast.
  if (module.GetData()->GetRuns().GetCount() != kRuns) state.SkipWithError("snapshot not applied");
  auto pRequest = Message(kConsole, MSG_ALL_DATA);
  const auto start = std::chrono::steady_clock::now();
  size_t nBytes = 0;
  for (auto _ : state) {
    // The request has no payload to use up, so one message serves all iterations. The reply is
    // freed at the end of each, and that is timed as well.
    std::unique_ptr<CMessage> pReply = module.HandleMessage(*pRequest);
    nBytes = pReply ? pReply->GetLength() : 0;
    benchmark::DoNotOptimize(pReply.get());
  }
  const double dSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / static_cast<double>(state.iterations());
  if (nBytes == 0) state.SkipWithError("no snapshot");
  // The length of the last reply stands for all of them, since the live copy does not change
  // inside the loop.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * nBytes));
  state.counters["ratio_to_plain_loop"] = g_dBaselineSeconds > 0 ? dSeconds / g_dBaselineSeconds : 0;
}
BENCHMARK(BM_SnapshotFromTheResultManager);

}  // namespace
