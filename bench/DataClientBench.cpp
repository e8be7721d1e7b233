// The data client's two hot roads: one new passing of the current run (MSG_PASSINGS_ADDED)
// into a followed run of 100,000 passings with one observer and into the client's own list,
// beside decoding the passing and inserting it into a std::map; and a snapshot of 500 events,
// 1,000 runs and 5,000 transponder translations, beside decoding the same bytes into plain
// vectors; and an event's subscription reply of 20,000 competitors and 200 categories, beside
// decoding the same bytes into plain vectors.
//
// Both sides of each comparison run on a heap that keeps what it frees, as the server's does
// (platform::RetainFreedMemory), warmed with room for what the timed loop takes. Otherwise
// the side that runs first pays the first touch of every fresh page, which on a virtual
// machine costs more than the work measured, and leaves the freed pages to the side after it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "dataclient/DataComm.h"
#include "foundation/DebugPrint.h"
#include "kernel/BaseModule.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"
#include "model/BaseCategory.h"
#include "model/BaseCompetitorContainer.h"
#include "model/BinaryFields.h"
#include "platform/Memory.h"

namespace {

constexpr int32_t kRunId = 0x40000001;
constexpr int kHeld = 100000;
constexpr int kAdded = 20000;
const CModuleAddress kServer(4, 77, 0x2222);

constexpr size_t kWarmBytes = 32u << 20;

// Touches and frees that many bytes in passing-sized blocks; the heap keeps them for the next
// allocations.
void WarmHeap(size_t nBytes) {
  platform::RetainFreedMemory(64u << 20);
  constexpr size_t kBlock = 160;
  std::vector<std::unique_ptr<char[]>> blocks;
  blocks.reserve(nBytes / kBlock);
  for (size_t n = 0; n < nBytes; n += kBlock) {
    blocks.emplace_back(new char[kBlock]);
    blocks.back()[0] = 1;
  }
  benchmark::DoNotOptimize(blocks.data());
}

// Sends go nowhere.
class CQuietModule : public CBaseModule {
 public:
  using CBaseModule::KernelSendMessage;
  void KernelSendMessage(CMessage* pMessage) override { delete pMessage; }
  std::unique_ptr<CMessage> HandleMessage(CMessage&) override { return nullptr; }
  void SendToClients(const CMessage&, uint32_t) override {}
};

class CCountingObserver : public CPassingsObserver {
 public:
  void OnNotify(int32_t, CObjectVector<CBasePassing>* p, int64_t) override { n += p ? p->GetCount() : 0; }
  int64_t n = 0;
};

using CComm = CDataComm<CTrack, Cevent, CRun, CMerge>;

std::unique_ptr<CMessage> FromServer(uint16_t nId) {
  auto p = std::make_unique<CMessage>(nId, CModuleAddress(5, 1, 0x1111));
  p->SetSource(kServer);
  return p;
}

void WritePassing(CZBBuffer& b, int32_t nId) {
  CBasePassing passing(nId);
  passing.SetTransponder(1000000 + nId % 300);
  passing.SetRtcTime(3600000000ll + nId * 1000ll);
  passing.Serialize(b, false);
}

void WriteRun(CZBBuffer& b, int32_t nId) {
  CBaseRun run;
  run.SetId(nId);
  run.SetName("Heat " + std::to_string(nId));
  run.SetFlags(CBaseRun::kFlagAlways);
  run.Serialize(b, false);
}

// A client bound to kServer, holding the snapshot.
void Bind(CComm& comm, CZBBuffer& snapshot) {
  CData& d = comm.GetData();
  d.Connect(4, CData::kProtocolWord, CData::kClientKind);
  d.OnModuleAnnounced(4, kServer.nProcessId, kServer.nComputerId, 1);
  auto pHello = FromServer(MSG_SUBSCRIBE);
  pHello->WriteString("server");
  comm.OnMessage(*pHello);
  auto pAll = FromServer(MSG_ALL_DATA);
  pAll->WriteBytes(snapshot.GetData(), snapshot.GetLength());
  comm.OnMessage(*pAll);
}

void BM_PassingIntoFollowedRun(benchmark::State& state) {
  // The module has no kernel: its notices would only print.
  SetDebugOutputEnabled(false);
  CQuietModule module;
  CComm comm(&module, nullptr);
  CZBBuffer snapshot;
  // Four field lists, no tracks, no events; one run; no merges, translations, championships
  // or settings.
  for (int i = 0; i < 6; ++i) snapshot.WriteUInt(0);
  snapshot.WriteInt(1);
  WriteRun(snapshot, kRunId);
  snapshot.WriteUInt(0);
  for (int i = 0; i < 4; ++i) snapshot.WriteUInt(0);
  Bind(comm, snapshot);
  CRun* pRun = comm.GetData().FindRun(kRunId);
  if (!pRun) return state.SkipWithError("the snapshot was not applied");
  CCountingObserver observer;
  observer.Attach(pRun);
  pRun->RequestPassings();
  {
    auto pLoad = FromServer(MSG_RUN_PASSINGS);
    pLoad->WriteInt(kRunId).WriteInt(kHeld);
    for (int i = 0; i < kHeld; ++i) WritePassing(*pLoad, i);
    comm.OnMessage(*pLoad);
  }

  auto pAdded = FromServer(MSG_PASSINGS_ADDED);
  pAdded->WriteInt(kRunId).WriteInt(1);
  WritePassing(*pAdded, 0);
  int32_t nId = kHeld;
  WarmHeap(kWarmBytes);
  for (auto _ : state) {
    pAdded->Seek(8);
    pAdded->WriteInt(nId++);
    comm.OnMessage(*pAdded);
  }
  if (pRun->GetPassingCount() != kHeld + static_cast<int>(state.iterations())) state.SkipWithError("passing lost");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PassingIntoFollowedRun)->Iterations(kAdded);

// Baseline: the same message decoded and the passing inserted into a map of 100,000.
void BM_PassingIntoMapBaseline(benchmark::State& state) {
  std::map<int32_t, std::unique_ptr<CBasePassing>> passings;
  for (int i = 0; i < kHeld; ++i) passings[i] = std::make_unique<CBasePassing>(i);
  auto pAdded = FromServer(MSG_PASSINGS_ADDED);
  pAdded->WriteInt(kRunId).WriteInt(1);
  WritePassing(*pAdded, 0);
  int32_t nId = kHeld;
  WarmHeap(kWarmBytes);
  for (auto _ : state) {
    pAdded->Seek(8);
    pAdded->WriteInt(nId++);
    pAdded->Rewind();
    pAdded->GetInt();
    const int32_t nCount = pAdded->GetInt();
    for (int32_t i = 0; i < nCount; ++i) {
      auto p = std::make_unique<CBasePassing>(pAdded->GetInt());
      ReadBinaryWhole(*p, *pAdded);
      p->CalculateTimeOfDay(false);
      const int32_t nKey = p->GetId();
      passings[nKey] = std::move(p);
    }
  }
  benchmark::DoNotOptimize(passings.size());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PassingIntoMapBaseline)->Iterations(kAdded);

constexpr int kEvents = 500;
constexpr int kRuns = 1000;
constexpr int kTranslations = 5000;

CZBBuffer& BigSnapshot() {
  static CZBBuffer b;
  if (b.GetLength() > 0) return b;
  for (int i = 0; i < 4; ++i) b.WriteUInt(0);
  b.WriteUInt(0);
  b.WriteUInt(kEvents);
  for (int i = 0; i < kEvents; ++i) {
    CBaseEvent event;
    event.SetId(static_cast<int32_t>(0x80000000u | static_cast<uint32_t>(i)));
    event.SetName("Event " + std::to_string(i));
    event.SetDates(1700000000u, 1700090000u);
    event.Serialize(b, false);
  }
  b.WriteInt(kRuns);
  for (int i = 0; i < kRuns; ++i) {
    WriteRun(b, 0x40000000 | i);
    b.WriteUInt(0);
  }
  b.WriteUInt(0);
  b.WriteInt(kTranslations);
  for (int i = 0; i < kTranslations; ++i) b.WriteInt(1000000 + i).WriteString(std::to_string(i));
  b.WriteInt(0);
  b.WriteUInt(0);
  return b;
}

void BM_Snapshot(benchmark::State& state) {
  SetDebugOutputEnabled(false);
  CQuietModule module;
  CComm comm(&module, nullptr);
  CZBBuffer empty;
  for (int i = 0; i < 12; ++i) empty.WriteUInt(0);
  Bind(comm, empty);
  CZBBuffer& bytes = BigSnapshot();
  auto pAll = FromServer(MSG_ALL_DATA);
  pAll->WriteBytes(bytes.GetData(), bytes.GetLength());
  for (auto _ : state) comm.OnMessage(*pAll);
  if (comm.GetData().GetRuns().GetCount() != kRuns) state.SkipWithError("snapshot not applied");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes.GetLength());
}
BENCHMARK(BM_Snapshot);

// Baseline: the same bytes decoded into vectors of the plain records.
void BM_SnapshotIntoVectorsBaseline(benchmark::State& state) {
  CZBBuffer& bytes = BigSnapshot();
  CZBBuffer b;
  b.WriteBytes(bytes.GetData(), bytes.GetLength());
  for (auto _ : state) {
    b.Rewind();
    for (int i = 0; i < 5; ++i) b.GetUInt();
    std::vector<std::unique_ptr<CBaseEvent>> events(b.GetUInt());
    for (auto& p : events) {
      p = std::make_unique<CBaseEvent>();
      p->SetId(b.GetInt());
      ReadBinaryWhole(*p, b);
    }
    std::vector<std::unique_ptr<CBaseRun>> runs(static_cast<uint32_t>(b.GetInt()));
    for (auto& p : runs) {
      p = std::make_unique<CBaseRun>();
      p->SetId(b.GetInt());
      ReadBinaryWhole(*p, b);
      b.GetUInt();
    }
    b.GetUInt();
    std::vector<std::unique_ptr<CBaseTxTranslation>> translations(static_cast<uint32_t>(b.GetInt()));
    for (auto& p : translations) {
      p = std::make_unique<CBaseTxTranslation>();
      p->SetId(b.GetInt());
      ReadBinaryWhole(*p, b);
    }
    benchmark::DoNotOptimize(translations.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes.GetLength());
}
BENCHMARK(BM_SnapshotIntoVectorsBaseline);

constexpr int32_t kEventId = static_cast<int32_t>(0x80000001u);
constexpr int kCompetitors = 20000;
constexpr int kCategories = 200;

// An event's subscription reply after the event id: 20,000 competitors with a transponder
// each and 200 categories.
CZBBuffer& EventReply() {
  static CZBBuffer b;
  if (b.GetLength() > 0) return b;
  b.WriteUInt(kCompetitors);
  for (int i = 1; i <= kCompetitors; ++i) {
    CBaseCompetitor competitor;
    competitor.SetId(i);
    competitor.SetNumber(std::to_string(i));
    competitor.SetFirstName("First");
    competitor.SetLastName("Rider " + std::to_string(i));
    competitor.SetCategory(0x10000001 + i % kCategories);
    competitor.SetTransponder(0, 1000000u + static_cast<uint32_t>(i));
    competitor.Serialize(b, false);
  }
  b.WriteUInt(kCategories);
  for (int i = 0; i < kCategories; ++i) {
    CBaseCategory category;
    category.SetId(0x10000001 + i);
    category.SetName("Category " + std::to_string(i));
    category.Serialize(b, false);
  }
  return b;
}

class CCompetitorsCounter : public CCompetitorsObserver {
 public:
  void OnNotify(int32_t, CCompetitorsSubject*, int64_t) override { ++n; }
  int64_t n = 0;
};

// The reply into a followed event: both containers filled, the transponder index built, the
// observer told. Each round follows the event afresh (the release frees the last round's).
void BM_EventSubscriptionReply(benchmark::State& state) {
  SetDebugOutputEnabled(false);
  WarmHeap(kWarmBytes);
  CQuietModule module;
  CComm comm(&module, nullptr);
  CZBBuffer snapshot;
  for (int i = 0; i < 5; ++i) snapshot.WriteUInt(0);
  snapshot.WriteUInt(1);
  CBaseEvent event;
  event.SetId(kEventId);
  event.Serialize(snapshot, false);
  snapshot.WriteInt(0);
  for (int i = 0; i < 4; ++i) snapshot.WriteUInt(0);
  Bind(comm, snapshot);
  Cevent* pEvent = comm.GetData().FindEvent(kEventId);
  if (!pEvent) return state.SkipWithError("the snapshot was not applied");
  CZBBuffer& bytes = EventReply();
  auto pReply = FromServer(MSG_EVENT_SUBSCRIBE);
  pReply->WriteInt(kEventId);
  pReply->WriteBytes(bytes.GetData(), bytes.GetLength());
  CCompetitorsCounter observer;
  for (auto _ : state) {
    observer.Unsubscribe(pEvent);
    observer.Attach(pEvent);
    comm.OnMessage(*pReply);
  }
  CBaseCompetitorContainer* pCompetitors = pEvent->GetCompetitorContainer();
  if (!pCompetitors || pCompetitors->GetCompetitors().GetCount() != kCompetitors ||
      !pCompetitors->FindByTransponder(1000000u + kCompetitors) || !pEvent->FindCategory(0x10000001))
    state.SkipWithError("the reply was not applied");
  observer.Unsubscribe(pEvent);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes.GetLength());
}
BENCHMARK(BM_EventSubscriptionReply)->Unit(benchmark::kMillisecond);

// Baseline: the same bytes decoded into vectors of the plain records.
void BM_EventReplyIntoVectorsBaseline(benchmark::State& state) {
  WarmHeap(kWarmBytes);
  CZBBuffer& bytes = EventReply();
  CZBBuffer b;
  b.WriteBytes(bytes.GetData(), bytes.GetLength());
  for (auto _ : state) {
    b.Rewind();
    std::vector<std::unique_ptr<CBaseCompetitor>> competitors(b.GetUInt());
    for (auto& p : competitors) {
      p = std::make_unique<CBaseCompetitor>();
      p->SetId(b.GetInt());
      p->Serialize(b, true);
    }
    std::vector<std::unique_ptr<CBaseCategory>> categories(b.GetUInt());
    for (auto& p : categories) {
      p = std::make_unique<CBaseCategory>();
      p->SetId(b.GetInt());
      p->Serialize(b, true);
    }
    benchmark::DoNotOptimize(categories.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes.GetLength());
}
BENCHMARK(BM_EventReplyIntoVectorsBaseline)->Unit(benchmark::kMillisecond);

}  // namespace
