// The passing file: appending through the Data Manager's passing list (batches of 1 and 100)
// while the current run, with 500 competitors, is followed, and the same batches as the decoder
// module's messages through the module's handling with 200 runs held (which checks after each
// whether the runs changed and must be written), beside raw 65-byte writes with a
// disk flush every 11 records on the same disk; and a run loading 1,000,000 passings from the
// file (read in slices, a passing per record taken into the run, each linked to its
// competitor), also with the first follower's reply, beside a raw read of the same bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "DataManagerBenchSupport.h"
#include "datamanager/DMPassingList.h"
#include "kernel/MessageIds.h"
#include "model/BaseRun.h"
#include "model/BinaryFields.h"

namespace {

using namespace dmbench;

constexpr uint32_t kCompetitors = 500;
constexpr uint32_t kFirstTransponder = 1000;

std::unique_ptr<CDMPassing> MakePassing(uint32_t n) {
  auto p = std::make_unique<CDMPassing>(-1);
  p->SetTimelineId(kLine);
  p->SetTransponder(static_cast<int32_t>(kFirstTransponder + n % kCompetitors));
  p->SetDecoderId(0x00ABCDEF);
  p->SetRtcTime(3600000000ll + n * 1000ll);
  p->SetUtcTime(1700000000000000ll + n * 1000ll);
  p->SetHits(30);
  p->SetStrength(140);
  p->SetNoise(20);
  return p;
}

// Appends a batch an iteration through `append`, then checks that the run linked them.
template <class Append>
void MeasureAppends(benchmark::State& state, CDMRun& run, int nBatch, Append append) {
  for (auto _ : state) {
    append();
    // A long race keeps the run's map large; the map's growth is part of the cost, but the
    // benchmark's iterations would exceed any real race, so it is kept bounded.
    if (run.GetHeldCount() > 250000) {
      state.PauseTiming();
      run.ClearPassings();
      state.ResumeTiming();
    }
  }
  if (run.GetHeld().empty() || run.GetHeld().back()->GetCompetitorId() == -1)
    state.SkipWithError("the run did not link the passings");
  state.SetItemsProcessed(state.iterations() * nBatch);
}

void BM_AppendThroughThePassingList(benchmark::State& state) {
  CTempFolder folder;
  std::unique_ptr<CBenchDataManager> pModule = StartModule(folder.Path());
  const SRace race = MakeRace(*pModule);
  CDMRun& run = FollowedRun(*pModule, race, pModule->GetPassingList()->GetRecordCount());
  AddRunCompetitors(run, kFirstTransponder, kCompetitors);
  Follow(run);
  const int nBatch = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<CDMPassing>> owned;
  CObjectVector<CBasePassing> batch;
  for (int i = 0; i < nBatch; ++i) {
    owned.push_back(MakePassing(static_cast<uint32_t>(i)));
    batch.Add(owned.back().get());
  }
  MeasureAppends(state, run, nBatch, [&] { pModule->OnPassings(&batch); });
}
BENCHMARK(BM_AppendThroughThePassingList)->Arg(1)->Arg(100);

void BM_AppendThroughTheModule(benchmark::State& state) {
  CTempFolder folder;
  std::unique_ptr<CBenchDataManager> pModule = StartModule(folder.Path());
  const SRace race = MakeRace(*pModule);
  // A race day's runs beside the one that takes the passings.
  for (int i = 0; i < 200; ++i)
    pModule->Receive(MSG_RUN_ADDED, [&](CMessage& m) {
      CBaseRun r;
      r.SetName("Heat " + std::to_string(i));
      r.SetEventId(static_cast<int32_t>(race.nRound));
      r.Serialize(m, false);
    });
  CDMRun& run = FollowedRun(*pModule, race, pModule->GetPassingList()->GetRecordCount());
  AddRunCompetitors(run, kFirstTransponder, kCompetitors);
  Follow(run);
  const CModuleAddress decoders(3, 7, 1);
  pModule->OnModuleAnnounced(decoders.nModuleId, decoders.nProcessId, decoders.nComputerId, 1);
  const int nBatch = static_cast<int>(state.range(0));
  CMessage batch(MSG_DEC_PASSINGS, CModuleAddress(CDataManager::kModuleId, 0, 0));
  batch.SetSource(decoders);
  batch.WriteUInt(0).WriteUInt(static_cast<uint32_t>(nBatch));
  for (int i = 0; i < nBatch; ++i) {
    batch.WriteUInt(0);
    SerializeEntity(*MakePassing(static_cast<uint32_t>(i)), batch, false);
  }
  MeasureAppends(state, run, nBatch, [&] {
    batch.Rewind();
    pModule->HandleMessage(batch);
  });
}
BENCHMARK(BM_AppendThroughTheModule)->Arg(1)->Arg(100);

// Baseline: 65-byte records written at the end of a file, fdatasync every 11 records.
void BM_RawWriteBaseline(benchmark::State& state) {
  CTempFolder folder;
  const int fd = ::open((folder.Path() + "raw.data").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  const int nBatch = static_cast<int>(state.range(0));
  uint8_t record[65] = {};
  uint64_t nOffset = 4;
  int nCounter = 0;
  for (auto _ : state) {
    for (int i = 0; i < nBatch; ++i) {
      record[0] = static_cast<uint8_t>(i);
      if (::pwrite(fd, record, sizeof record, static_cast<off_t>(nOffset)) != sizeof record) state.SkipWithError("write");
      nOffset += sizeof record;
      if (++nCounter > 10) {
        nCounter = 0;
        ::fdatasync(fd);
      }
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations() * nBatch);
}
BENCHMARK(BM_RawWriteBaseline)->Arg(1)->Arg(100);

constexpr uint32_t kRunPassings = 1000000;

CTempFolder& BigFolder() {
  static CTempFolder folder;
  static bool bWritten = false;
  if (!bWritten) {
    WritePassingFile(folder.Path(), kRunPassings, [](uint32_t i) { return kFirstTransponder + i % kCompetitors; });
    bWritten = true;
  }
  return folder;
}

// The run's load: every record of its range read and taken in, each linked to its competitor.
// Argument 0: the allocator keeps what the program lets it keep (64 MB), so the 144 MB of
// passings of every load are fresh memory again; 1: it keeps all freed memory, so the load runs
// on memory touched before (the raw read's buffer is reused the same way).
void BM_RunLoadOfAMillionPassings(benchmark::State& state) {
  CTempFolder& folder = BigFolder();
  std::unique_ptr<CBenchDataManager> pModule = StartModule(folder.Path());
  platform::RetainFreedMemory(state.range(0) ? size_t{1} << 30 : kProgramRetains);
  const SRace race = MakeRace(*pModule);
  CDMRun& run = FollowedRun(*pModule, race, 0);
  AddRunCompetitors(run, kFirstTransponder, kCompetitors);
  for (auto _ : state) {
    run.LoadPassings();
    state.PauseTiming();
    if (run.GetHeldCount() != kRunPassings || run.GetHeld().front()->GetCompetitorId() == -1)
      state.SkipWithError("the run did not load and link every passing");
    run.ClearPassings();
    state.ResumeTiming();
  }
  platform::RetainFreedMemory(kProgramRetains);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kRunPassings) * 65);
}
BENCHMARK(BM_RunLoadOfAMillionPassings)->Arg(0)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
// The first load touches the memory; the others reuse it.
BENCHMARK(BM_RunLoadOfAMillionPassings)->Arg(1)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// The first follower's 112: the load and the reply of 82 bytes per passing; the last 115 frees
// them again (not timed).
void BM_FirstFollowerOfAMillionPassings(benchmark::State& state) {
  CTempFolder& folder = BigFolder();
  std::unique_ptr<CBenchDataManager> pModule = StartModule(folder.Path());
  const SRace race = MakeRace(*pModule);
  CDMRun& run = FollowedRun(*pModule, race, 0);
  AddRunCompetitors(run, kFirstTransponder, kCompetitors);
  for (auto _ : state) {
    std::unique_ptr<CMessage> pReply = Follow(run);
    benchmark::DoNotOptimize(pReply->GetLength());
    state.PauseTiming();
    pReply.reset();
    Release(run);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kRunPassings) * 65);
}
BENCHMARK(BM_FirstFollowerOfAMillionPassings)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawReadBaseline(benchmark::State& state) {
  const std::string strPath = BigFolder().Path() + "Data/Passings.data";
  const int fd = ::open(strPath.c_str(), O_RDONLY);
  std::vector<uint8_t> bytes(static_cast<size_t>(kRunPassings) * 65);
  for (auto _ : state) {
    if (::pread(fd, bytes.data(), bytes.size(), 4) != static_cast<ssize_t>(bytes.size())) state.SkipWithError("read");
    benchmark::DoNotOptimize(bytes.data());
  }
  ::close(fd);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_RawReadBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same read into memory allocated afresh each time, as a load's passings are.
void BM_RawReadIntoFreshMemoryBaseline(benchmark::State& state) {
  const std::string strPath = BigFolder().Path() + "Data/Passings.data";
  const int fd = ::open(strPath.c_str(), O_RDONLY);
  const size_t nBytes = static_cast<size_t>(kRunPassings) * 65;
  for (auto _ : state) {
    std::unique_ptr<uint8_t[]> pBytes(new uint8_t[nBytes]);
    if (::pread(fd, pBytes.get(), nBytes, 4) != static_cast<ssize_t>(nBytes)) state.SkipWithError("read");
    benchmark::DoNotOptimize(pBytes.get());
  }
  ::close(fd);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(nBytes));
}
BENCHMARK(BM_RawReadIntoFreshMemoryBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
