// The Data Manager's save of 2,000 changed container blobs of 8 KB (a list that saves them
// through the module's store, in SaveAll's one transaction) beside plain SQLite inserts of the
// same blobs into the same kind of table, emptied before each round, in one transaction, in
// alternating rounds of the same run (the store updates its rows in place after the first
// round; the plain inserts make theirs anew in the freed pages). Reported as milliseconds per save and as the ratio of the two.
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "datamanager/DMList.h"
#include "datamanager/DataManager.h"
#include "datamanager/DataStore.h"
#include "foundation/ZBBuffer.h"

namespace {

constexpr int kBlobs = 2000;
// The content of a blob; the store pads it to 8 KB.
constexpr uint32_t kBlobBytes = 8000;

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct SBlobs {
  SBlobs() {
    for (int i = 0; i < kBlobs; ++i) {
      char szKey[32];
      std::snprintf(szKey, sizeof szKey, "event%X", 0x80000000u + static_cast<unsigned>(i));
      keys.emplace_back(szKey);
      buffers.push_back(std::make_unique<CZBBuffer>());
      for (uint32_t n = 0; n < kBlobBytes / 4; ++n) buffers.back()->WriteUInt(static_cast<uint32_t>(i) * 7919u + n);
    }
  }
  std::vector<std::string> keys;
  std::vector<std::unique_ptr<CZBBuffer>> buffers;
};

// The list whose objects all changed: each saves its blob and clears its flag.
class CBlobList : public CDMList {
 public:
  CBlobList(CDataManager& owner, const SBlobs& blobs) : m_owner(owner), m_blobs(blobs), m_changed(kBlobs) {}
  void MarkAll() {
    for (auto& c : m_changed) c.bChanged = true;
  }
  void Save(bool) override {
    for (int i = 0; i < kBlobs; ++i)
      if (m_changed[i].bChanged) m_owner.SaveBlob(m_blobs.keys[i], *m_blobs.buffers[i], &m_changed[i].bChanged);
  }

 private:
  struct SFlag {
    bool bChanged = false;
  };
  CDataManager& m_owner;
  const SBlobs& m_blobs;
  std::vector<SFlag> m_changed;
};

// The module without a kernel: what it sends goes nowhere, what it logs is dropped.
class CBenchDataManager : public CDataManager {
 public:
  using CDataManager::CDataManager;
  void KernelSendMessage(CMessage* pMessage) override { delete pMessage; }
  using CDataManager::KernelSendMessage;
  void Log(const std::string&, const std::string&, uint8_t, uint32_t) override {}
};

class CPlainInserts {
 public:
  explicit CPlainInserts(const std::string& strPath) {
    sqlite3_open_v2(strPath.c_str(), &m_pDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    sqlite3_exec(m_pDb, "CREATE TABLE IF NOT EXISTS file (key TEXT PRIMARY KEY, value BLOB)", nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(m_pDb, "INSERT INTO file(key, value) VALUES(?1, ?2)", -1, &m_pInsert, nullptr);
  }
  ~CPlainInserts() {
    sqlite3_finalize(m_pInsert);
    sqlite3_close(m_pDb);
  }
  // Empties the table, so that the next run inserts every row anew (into the pages freed here).
  bool Empty() { return sqlite3_exec(m_pDb, "DELETE FROM file", nullptr, nullptr, nullptr) == SQLITE_OK; }
  bool Run(const SBlobs& blobs) {
    bool bOk = sqlite3_exec(m_pDb, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    for (int i = 0; i < kBlobs && bOk; ++i) {
      sqlite3_bind_text(m_pInsert, 1, blobs.keys[i].data(), static_cast<int>(blobs.keys[i].size()), SQLITE_STATIC);
      sqlite3_bind_blob(m_pInsert, 2, blobs.buffers[i]->GetData(), static_cast<int>(blobs.buffers[i]->GetLength()),
                        SQLITE_STATIC);
      bOk = sqlite3_step(m_pInsert) == SQLITE_DONE;
      sqlite3_reset(m_pInsert);
    }
    return sqlite3_exec(m_pDb, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK && bOk;
  }

 private:
  sqlite3* m_pDb = nullptr;
  sqlite3_stmt* m_pInsert = nullptr;
};

void BM_SaveAllChangedBlobs(benchmark::State& state) {
  std::string strFolder = (std::filesystem::temp_directory_path() / "velion-bench-XXXXXX").string();
  if (!mkdtemp(strFolder.data())) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const SBlobs blobs;
  CBlobList* pList = nullptr;
  SDataManagerSetup setup;
  setup.strDataFolder = strFolder + "/";
  setup.isFatFileSystem = [](const std::string&) { return false; };
  setup.createList = [&](EDMList eList, CDataManager& owner) -> std::unique_ptr<CDMList> {
    if (eList != kEventList) return nullptr;
    auto p = std::make_unique<CBlobList>(owner, blobs);
    pList = p.get();
    return p;
  };
  auto pModule = std::make_unique<CBenchDataManager>(setup);
  pModule->OnStart();
  CPlainInserts plain(strFolder + "/plain.db");

  // 0: the store's rows are there from the round before (a save of changed objects); 1: the
  // store is emptied too, so that both sides insert every row.
  const bool bEmptyStore = state.range(0) != 0;
  double dSaveAll = 0, dPlain = 0;
  bool bFailed = false;
  for (auto _ : state) {
    pList->MarkAll();
    bFailed |= !plain.Empty();
    if (bEmptyStore) {
      CDBTable result;
      bFailed |= !pModule->GetStore().GetLayer()->Execute(result, "DELETE FROM file");
    }
    auto start = std::chrono::steady_clock::now();
    pModule->SaveAll();
    dSaveAll += SecondsSince(start);
    start = std::chrono::steady_clock::now();
    bFailed |= !plain.Run(blobs);
    dPlain += SecondsSince(start);
  }
  const double dRounds = static_cast<double>(state.iterations());
  state.counters["ms_saveall"] = dSaveAll / dRounds * 1e3;
  state.counters["ms_plain_inserts"] = dPlain / dRounds * 1e3;
  state.counters["ratio_to_plain"] = dPlain > 0 ? dSaveAll / dPlain : 0;
  if (bFailed) state.SkipWithError("the plain inserts failed");
  pModule.reset();
  std::error_code ec;
  std::filesystem::remove_all(strFolder, ec);
}

BENCHMARK(BM_SaveAllChangedBlobs)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
