// The passing file: appending through the Data Manager's passing list (batches of 1 and 100,
// a current run that a client follows) beside raw 65-byte writes with a disk flush every 11
// records on the same disk; and reading a run's worth of 1,000,000 passings back into passing
// objects beside a raw read of the same bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "datamanager/DMPassing.h"
#include "datamanager/DMPassingList.h"
#include "datamanager/DMRun.h"
#include "datamanager/DataManager.h"
#include "foundation/Datablock.h"
#include "foundation/DebugPrint.h"

namespace {

class CTempFolder {
 public:
  CTempFolder() {
    std::string strPattern = (std::filesystem::temp_directory_path() / "velion-bench-passings-XXXXXX").string();
    if (mkdtemp(strPattern.data())) m_strPath = strPattern + "/";
  }
  ~CTempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(m_strPath, ec);
  }
  const std::string& Path() const { return m_strPath; }

 private:
  std::string m_strPath;
};

// The module without a kernel: what it sends and logs goes nowhere; one run is current.
class CBenchDataManager : public CDataManager {
 public:
  using CDataManager::CDataManager;
  using CDataManager::KernelSendMessage;
  void KernelSendMessage(CMessage* pMessage) override { delete pMessage; }
  void Log(const std::string&, const std::string&, uint8_t, uint32_t) override {}
  CDMRun* GetCurrentRun() override { return m_pRun.get(); }
  std::unique_ptr<CDMRun> m_pRun;
};

std::unique_ptr<CDMPassing> MakePassing(uint32_t n) {
  auto p = std::make_unique<CDMPassing>(-1);
  // Prime passings: a run without a track takes them in, so the run's map grows as it would.
  p->SetBits(0x10);
  p->SetTransponder(static_cast<int32_t>(1000 + n % 500));
  p->SetDecoderId(0x00ABCDEF);
  p->SetRtcTime(3600000000ll + n * 1000ll);
  p->SetUtcTime(1700000000000000ll + n * 1000ll);
  p->SetHits(30);
  p->SetStrength(140);
  return p;
}

struct SModule {
  SModule() {
    SetDebugOutputEnabled(false);
    SDataManagerSetup setup;
    setup.strDataFolder = folder.Path();
    setup.strHostName = "bench";
    setup.isFatFileSystem = [](const std::string&) { return false; };
    pModule = std::make_unique<CBenchDataManager>(setup);
    pModule->OnStart();
    pModule->m_pRun = std::make_unique<CDMRun>(*pModule);
    pModule->m_pRun->SetId(0x40000001);
    pModule->m_pRun->AddPassingClient(CModuleAddress(0x21, 1, 1));
  }
  CTempFolder folder;
  std::unique_ptr<CBenchDataManager> pModule;
};

void BM_AppendThroughThePassingList(benchmark::State& state) {
  SModule module;
  const int nBatch = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<CDMPassing>> owned;
  CObjectVector<CBasePassing> batch;
  for (int i = 0; i < nBatch; ++i) {
    owned.push_back(MakePassing(static_cast<uint32_t>(i)));
    batch.Add(owned.back().get());
  }
  for (auto _ : state) {
    module.pModule->OnPassings(&batch);
    // A long race keeps the run's map large; the map's growth is part of the cost, but the
    // benchmark's thousands of iterations would exceed any real race, so it is kept bounded.
    if (module.pModule->m_pRun->GetPassingMap().size() > 200000) {
      state.PauseTiming();
      module.pModule->m_pRun->ClearPassings();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations() * nBatch);
}
BENCHMARK(BM_AppendThroughThePassingList)->Arg(1)->Arg(100);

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

std::string& BigFile(CTempFolder& folder) {
  static std::string strPath;
  if (!strPath.empty()) return strPath;
  std::filesystem::create_directories(folder.Path() + "Data");
  strPath = folder.Path() + "Data/Passings.data";
  std::vector<uint8_t> bytes(4 + static_cast<size_t>(kRunPassings) * 65);
  bytes[3] = 0x04;
  for (uint32_t i = 0; i < kRunPassings; ++i) {
    std::unique_ptr<CDMPassing> p = MakePassing(i);
    p->SetId(static_cast<int32_t>(i));
    p->WriteRecord(bytes.data() + 4 + static_cast<size_t>(i) * 65);
  }
  const int fd = ::open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  ::close(fd);
  return strPath;
}

CTempFolder& BigFolder() {
  static CTempFolder folder;
  return folder;
}

// The run's load: one read of the range, then a passing object per record into the run's map.
void BM_RunLoadOfAMillionPassings(benchmark::State& state) {
  CTempFolder& folder = BigFolder();
  BigFile(folder);
  SetDebugOutputEnabled(false);
  SDataManagerSetup setup;
  setup.strDataFolder = folder.Path();
  setup.strHostName = "bench";
  setup.isFatFileSystem = [](const std::string&) { return false; };
  CBenchDataManager module(setup);
  module.OnStart();
  CDMPassingList& list = *module.GetPassingList();
  CDMRun run(module);
  for (auto _ : state) {
    CDatablock block(0x1000);
    const uint32_t n = list.ReadRange(0, 0xFFFFFFFF, block);
    for (uint32_t i = 0; i < n; ++i) {
      auto p = std::make_unique<CDMPassing>();
      p->ReadRecord(block.GetData() + static_cast<size_t>(i) * 65);
      run.AcceptPassing(std::move(p), false);
    }
    benchmark::DoNotOptimize(run.GetPassingMap().size());
    state.PauseTiming();
    run.ClearPassings();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kRunPassings) * 65);
}
BENCHMARK(BM_RunLoadOfAMillionPassings)->Unit(benchmark::kMillisecond);

void BM_RawReadBaseline(benchmark::State& state) {
  const std::string& strPath = BigFile(BigFolder());
  const int fd = ::open(strPath.c_str(), O_RDONLY);
  std::vector<uint8_t> bytes(static_cast<size_t>(kRunPassings) * 65);
  for (auto _ : state) {
    if (::pread(fd, bytes.data(), bytes.size(), 4) != static_cast<ssize_t>(bytes.size())) state.SkipWithError("read");
    benchmark::DoNotOptimize(bytes.data());
  }
  ::close(fd);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_RawReadBaseline)->Unit(benchmark::kMillisecond);

}  // namespace
