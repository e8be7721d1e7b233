// The decoder list under a flood of decoders that never get ready, and of passings resent that
// nobody asked for, each beside its baseline in the same run:
//
// - A ready decoder's passing beside 1,023 decoders that hold passings (as many as the list
//   takes, each sending 4,097 before it is ready; the holds stop at their bound over all
//   decoders), beside the same passing beside 1,023 ready decoders that hold nothing. Both
//   report nanoseconds per passing; target ratio at most 1.2: a record costs the same whatever
//   others hold. Both also report what is held and the process's resident memory.
// - A real decoder's passing behind a full queue of the module: the listen server reads nothing
//   more while kMaxQueuedRecords decoder messages wait, so a real passing waits at most for that
//   many flood records (and one read). Reports the milliseconds until it went out; target below
//   1,000.
// - Resend-done records with 20,000 passings parked (the bound over all decoders, after
//   1,000,000 were resent unasked): the bytes sent to the clients per record, beside the bytes of
//   one whole batch. Target: no bytes while the parked passings do not change.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "decoders/DecoderStateSupport.h"
#include "decoders/ports/ListenThread.h"

namespace {

using namespace statetest;

constexpr uint32_t kReal = 0xA01;
constexpr int32_t kRealPort = 5;
constexpr int64_t kRtc = 36'000'000'000;

// The list's host that keeps nothing: it only counts the bytes sent to the clients.
class CQuietHost : public CFakeHost {
 public:
  void SendToClients(const CMessage& message) override { nSentBytes += message.GetLength(); }
  void RouteCommand(std::unique_ptr<CMessage>) override {}
  void Log(const std::string&, const std::string&, uint8_t, uint32_t) override {}
  uint64_t nSentBytes = 0;
};

double ResidentMB() {
  long nPages = 0, nResident = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  const bool bRead = std::fscanf(f, "%ld %ld", &nPages, &nResident) == 2;
  std::fclose(f);
  return bRead ? static_cast<double>(nResident) * 4096.0 / (1 << 20) : 0;
}

void Feed(CDecoderList& list, std::unique_ptr<CMessage> p) { list.Dispatch(*p); }

// A ready decoder on its port, its passings counted from here.
void MakeReady(CDecoderList& list, CFakeHost& host, int32_t nPort, uint32_t nId) {
  Feed(list, Version(nPort, nId));
  Feed(list, PassingsInfo(nPort, nId, host.nSession, 1));
  Feed(list, TimeRequestSent(nPort, nId, 1'000'000'000'000));
  Feed(list, Time(nPort, nId, 1'000'000'000'000, kRtc));
}

// Decoders on ports of their own that each send one passing more than a hold takes and never
// get ready; or, as a baseline, are ready and send nothing.
void Flood(CDecoderList& list, CFakeHost& host, uint32_t nDecoders, bool bReady = false) {
  for (uint32_t d = 0; d < nDecoders; ++d) {
    const int32_t nPort = 100 + static_cast<int32_t>(d);
    if (bReady) {
      MakeReady(list, host, nPort, 0x100000 + d);
      continue;
    }
    Feed(list, Version(nPort, 0x100000 + d));
    for (uint32_t n = 1; n <= CDecoderList::kMaxHeldPassings + 1; ++n)
      Feed(list, Passing(nPort, 0x100000 + d, n, n, kRtc));
  }
}

void ReadyPassing(benchmark::State& state, bool bOthersReady) {
  CQuietHost host;
  CDecoderList list(host);
  MakeReady(list, host, kRealPort, kReal);
  Flood(list, host, 1023, bOthersReady);
  uint32_t nId = 0;
  for (auto _ : state) {
    ++nId;
    auto p = Passing(kRealPort, kReal, nId, 1000 + nId % 40, kRtc + nId);
    list.Dispatch(*p);
  }
  state.counters["held"] = static_cast<double>(list.GetHeldCount());
  state.counters["resident_MB"] = ResidentMB();
}

void BM_ReadyPassingBesideFullHolds(benchmark::State& state) { ReadyPassing(state, false); }
BENCHMARK(BM_ReadyPassingBesideFullHolds)->Unit(benchmark::kNanosecond);
void BM_ReadyPassingBesideReadyDecoders(benchmark::State& state) { ReadyPassing(state, true); }
BENCHMARK(BM_ReadyPassingBesideReadyDecoders)->Unit(benchmark::kNanosecond);

void BM_RealPassingBehindAFullQueue(benchmark::State& state) {
  CQuietHost host;
  CDecoderList list(host);
  MakeReady(list, host, kRealPort, kReal);
  Flood(list, host, 1023);
  // What the listen server lets wait in the module's queue at most: its bound and one read.
  const size_t nAhead = CListenThread::kMaxQueuedRecords + CCommunicationSocket::kReadBlock / 40;
  std::vector<std::unique_ptr<CMessage>> queue;
  uint32_t nFloodId = CDecoderList::kMaxHeldPassings + 2, nRealId = 0;
  for (auto _ : state) {
    state.PauseTiming();
    queue.clear();
    for (size_t i = 0; i < nAhead; ++i)
      queue.push_back(Passing(100 + static_cast<int32_t>(i % 1023), 0x100000 + static_cast<uint32_t>(i % 1023),
                              nFloodId++, 77, kRtc));
    ++nRealId;
    queue.push_back(Passing(kRealPort, kReal, nRealId, 1001, kRtc + nRealId));
    state.ResumeTiming();
    for (auto& p : queue) list.Dispatch(*p);
  }
}
BENCHMARK(BM_RealPassingBehindAFullQueue)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ResendDoneWithFullParking(benchmark::State& state) {
  CQuietHost host;
  CDecoderList list(host);
  constexpr uint32_t kDecoders = 3;
  for (uint32_t d = 0; d < kDecoders; ++d) MakeReady(list, host, 10 + static_cast<int32_t>(d), kReal + d);
  for (uint32_t n = 1; n <= 1'000'000; ++n) {
    const uint32_t d = n % kDecoders;
    Feed(list, Passing(10 + static_cast<int32_t>(d), kReal + d, n, 100000 + n, kRtc, CDecPassing::kFlagResent));
  }
  CZBBuffer batch;
  list.WriteParkedPassings(batch);
  Feed(list, ResendDone(10, kReal, 1, 5));  // the batch of the parked passings goes out once
  const uint64_t nFirst = host.nSentBytes;
  for (auto _ : state) {
    auto p = ResendDone(10, kReal, 1, 5);
    list.Dispatch(*p);
  }
  state.counters["parked"] = static_cast<double>(list.GetParkedCount());
  state.counters["batch_bytes"] = static_cast<double>(batch.GetLength());
  state.counters["bytes_per_record"] =
      static_cast<double>(host.nSentBytes - nFirst) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ResendDoneWithFullParking)->Unit(benchmark::kMicrosecond);

}  // namespace
