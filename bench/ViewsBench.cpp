// A one-row change of a result-like view (40 cells, a label per category) sent to 20 console
// subscriptions: serialised once and copied per subscription, beside the same rows message
// built anew for each subscription, in the same run. Reported as the ratio of the broadcast's
// time to the builds' ("ratio_to_build_each"), measured in alternating rounds; the design aims
// at 0.5 or less. An iteration of the broadcast is a round of 64.
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kernel/BaseModule.h"
#include "kernel/Message.h"
#include "views/BaseView.h"
#include "views/BaseViewRow.h"

namespace {

constexpr int kSubscriptions = 20;
constexpr int kCells = 40;

// Takes every message as the kernel's queue would, and frees it.
class CSinkModule : public CBaseModule {
 public:
  void KernelSendMessage(CMessage* pMessage) override {
    benchmark::DoNotOptimize(pMessage->GetData());
    delete pMessage;
  }
  void Log(const std::string&, const std::string&, uint8_t, uint32_t) override {}
  std::unique_ptr<CMessage> HandleMessage(CMessage&) override { return nullptr; }
  void SendToClients(const CMessage&, uint32_t) override {}
};

class CResultLikeRow : public CBaseViewRow {
 public:
  explicit CResultLikeRow(uint32_t nKey) : CBaseViewRow(nKey) {}
  void Fill(CViewData*) override {
    Clear();
    m_nLabel = 3;
    m_nPosition = 12;
    for (int i = 0; i < kCells; ++i) {
      switch (i % 4) {
        case 0: AddDWordCell(static_cast<uint32_t>(i * 7)); break;
        case 1: AddStringCell("Competitor name " + std::to_string(i)); break;
        case 2: AddPlainTimeCell(3723456000LL + i, 0, 0); break;
        default: AddPlainDiffCell(1234567LL * i, 0, 0); break;
      }
    }
  }
};

class CResultLikeView : public CBaseView {
 public:
  using CBaseView::CBaseView;
  void Generate() override {
    for (int i = 0; i < kCells; ++i) AddColumn(i % 4 == 1 ? 3 : i % 4 == 0 ? 0 : i % 4 == 2 ? 4 : 6, "lgHeader_X", 50, 0, false, false);
    static const char* const kCategories[] = {"Elite men", "Elite women", "Juniors", "Masters 40+", "Masters 50+",
                                               "U23", "Youth", "Tandem"};
    int nLabel = 1;
    for (const char* p : kCategories) SetLabel(nLabel += 2, p);
    for (uint32_t k = 1; k <= 150; ++k) {
      auto* pRow = new CResultLikeRow(k);
      pRow->Fill(nullptr);
      AddRow(pRow);
    }
  }
};

struct SSetup {
  SSetup() : view(&sink, nullptr) {
    view.Open(CParameters(), "lgView_Results");
    for (int i = 0; i < kSubscriptions; ++i)
      view.AddClient(CModuleAddress(static_cast<uint16_t>(0x30 + i), 100u + i, 0x0A0B), static_cast<uint32_t>(i + 1));
    changed.Add(view.FindRow(75));
  }
  void Broadcast() { view.BroadcastRows(2, changed); }
  void BuildEach() {
    for (CClient* pClient : view.GetClients())
      for (std::unique_ptr<CMessage>& p : view.BuildRowsMessages(2, changed, pClient)) sink.KernelSendMessage(p.release());
  }
  CSinkModule sink;
  CResultLikeView view;
  CObjectVector<CBaseViewRow> changed;
};

SSetup& Setup() {
  static SSetup s;
  return s;
}

double SecondsOf(const std::function<void()>& fn, int nRuns) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < nRuns; ++i) fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Each iteration is a round of broadcasts; a round of the per-subscription builds follows it
// outside the timing, so both sides run equally warm and under the same load for the ratio.
constexpr int kRound = 64;

void BM_BroadcastOneRowTo20(benchmark::State& state) {
  SSetup& s = Setup();
  double dBroadcast = 0, dBuild = 0;
  for (auto _ : state) {
    dBroadcast += SecondsOf([&s] { s.Broadcast(); }, kRound);
    state.PauseTiming();
    dBuild += SecondsOf([&s] { s.BuildEach(); }, kRound);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRound * kSubscriptions);
  state.counters["ratio_to_build_each"] = dBuild > 0 ? dBroadcast / dBuild : 0;
}
BENCHMARK(BM_BroadcastOneRowTo20);

// Baseline: the rows message built for each subscription with its handle.
void BM_BuildEachFor20Baseline(benchmark::State& state) {
  SSetup& s = Setup();
  for (auto _ : state) s.BuildEach();
  state.SetItemsProcessed(state.iterations() * kSubscriptions);
}
BENCHMARK(BM_BuildEachFor20Baseline);

}  // namespace

// A results view of a 2,000-competitor run shared by 20 subscriptions. A passing changes one
// row: it is refilled once and its message copied per subscription, beside 20 unshared views
// each refilling and building it ("ratio_to_unshared", aim 0.5 or less). A refresh of kind 0
// refills every row and sends the complete set, beside filling the same rows into one buffer
// and copying that 20 times ("ratio_to_fill_and_copy", aim 1.5 or less).
namespace {

constexpr uint32_t kRunRows = 2000;

class CRunResultsView : public CResultLikeView {
 public:
  using CResultLikeView::CResultLikeView;
  void Generate() override {
    CResultLikeView::Generate();
    for (uint32_t k = 151; k <= kRunRows; ++k) {
      auto* pRow = new CResultLikeRow(k);
      pRow->Fill(nullptr);
      AddRow(pRow);
    }
  }
};

struct SRunSetup {
  SRunSetup() : view(&sink, nullptr) {
    view.Open(CParameters(), "lgView_Results");
    for (int i = 0; i < kSubscriptions; ++i)
      view.AddClient(CModuleAddress(static_cast<uint16_t>(0x30 + i), 100u + i, 0x0A0B), static_cast<uint32_t>(i + 1));
    pChanged = view.FindRow(1000);
    changed.Add(pChanged);
  }
  void SharedOneRow() {
    pChanged->Fill(nullptr);
    view.BroadcastRows(2, changed);
  }
  void UnsharedOneRow() {
    for (CClient* pClient : view.GetClients()) {
      pChanged->Fill(nullptr);
      for (std::unique_ptr<CMessage>& p : view.BuildRowsMessages(2, changed, pClient)) sink.KernelSendMessage(p.release());
    }
  }
  void SharedRefresh() {
    for (CBaseViewRow* pRow : view.GetRows()) pRow->Fill(nullptr);
    view.BroadcastRows(0, view.GetRows());
  }
  void FillAndCopy() {
    CZBBuffer all(1024);
    for (CBaseViewRow* pRow : view.GetRows()) {
      pRow->Fill(nullptr);
      pRow->Serialize(all);
    }
    for (int i = 0; i < kSubscriptions; ++i) {
      auto* pMessage = new CMessage(0x8024, CModuleAddress(0x30, 100, 0x0A0B));
      pMessage->WriteBytes(all.GetData(), all.GetLength());
      sink.KernelSendMessage(pMessage);
    }
  }
  CSinkModule sink;
  CRunResultsView view;
  CBaseViewRow* pChanged = nullptr;
  CObjectVector<CBaseViewRow> changed;
};

SRunSetup& RunSetup() {
  static SRunSetup s;
  return s;
}

// Both sides in alternating rounds, the baseline outside the timing, as above.
void BM_OneRowOfARunTo20(benchmark::State& state) {
  SRunSetup& s = RunSetup();
  double dShared = 0, dUnshared = 0;
  for (auto _ : state) {
    dShared += SecondsOf([&s] { s.SharedOneRow(); }, kRound);
    state.PauseTiming();
    dUnshared += SecondsOf([&s] { s.UnsharedOneRow(); }, kRound);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRound * kSubscriptions);
  state.counters["ratio_to_unshared"] = dUnshared > 0 ? dShared / dUnshared : 0;
  state.counters["unshared_us"] = dUnshared * 1e6 / (static_cast<double>(state.iterations()) * kRound);
}
BENCHMARK(BM_OneRowOfARunTo20);

void BM_RefreshOfARunTo20(benchmark::State& state) {
  SRunSetup& s = RunSetup();
  double dShared = 0, dBaseline = 0;
  for (auto _ : state) {
    dShared += SecondsOf([&s] { s.SharedRefresh(); }, 1);
    state.PauseTiming();
    dBaseline += SecondsOf([&s] { s.FillAndCopy(); }, 1);
    state.ResumeTiming();
  }
  state.counters["ratio_to_fill_and_copy"] = dBaseline > 0 ? dShared / dBaseline : 0;
  state.counters["fill_and_copy_ms"] = dBaseline * 1e3 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RefreshOfARunTo20)->Unit(benchmark::kMillisecond);

}  // namespace
