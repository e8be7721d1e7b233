// A merge of 2,000 rows of 10 cells each: its blob written through the merge and the module's
// store (the blob codec, then the store, in one transaction) and read back into the merge,
// beside plain SQLite inserting and selecting a blob of as many bytes in a table of the same
// kind, in alternating rounds of the same run. Reported as milliseconds per write and read and
// as the ratio of the two.
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "datamanager/DMBlobCodec.h"
#include "datamanager/DMMerge.h"
#include "datamanager/DMMergeList.h"
#include "datamanager/DMMergeRow.h"
#include "datamanager/DataManager.h"
#include "datamanager/DataStore.h"
#include "foundation/ZBBuffer.h"
#include "kernel/MessageIds.h"

namespace {

// Builds one merge inside a data module on a temporary folder, encodes its blob once beforehand
// and gives those bytes to a separate SQLite database in the same folder. Each round saves the
// merge in a store transaction, clears its rows and loads them again, then inserts and selects the
// plain blob, with a running total of seconds for each side. Failures gather in one flag, so a
// single bad round marks the whole run as an error.
constexpr int kRows = 2000;
constexpr int kCells = 10;

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class CBenchDataManager : public CDataManager {
 public:
  using CDataManager::CDataManager;
  // The message comes as an owning raw pointer and goes no further, so it has to be deleted here.
  void KernelSendMessage(CMessage* pMessage) override { delete pMessage; }
  using CDataManager::KernelSendMessage;
  void Log(const std::string&, const std::string&, uint8_t, uint32_t) override {}
};

std::unique_ptr<CDMMergeRow> Row(int nRow) {
  auto p = std::make_unique<CDMMergeRow>(nRow);
  p->SetFirstName("Rider");
  p->SetLastName("Number " + std::to_string(nRow));
  p->SetNumber(std::to_string(nRow + 1));
  p->SetTransponder(0, 100000u + static_cast<uint32_t>(nRow));
  for (int i = 0; i < 8; ++i) p->AddFieldValue("value " + std::to_string(i));
  for (int c = 0; c < kCells; ++c) {
    auto pCell = std::make_unique<CBaseMergeCell>();
    pCell->SetId(0x40000001 + c);
    pCell->SetPosition(static_cast<uint16_t>(nRow + 1));
    // The row step of 1000 leaves room for the cell index, so no two cells share a time: row 3,
    // cell 4 gives 3600003004.
    pCell->SetTime1(3600000000ll + nRow * 1000ll + c);
    pCell->SetLaps(static_cast<uint16_t>(20 + c));
    pCell->SetPoints(nRow * 0.5);
    pCell->SetStatusText("OK");
    p->AddCell(std::move(pCell));
  }
  return p;
}

class CPlainBlob {
 public:
  explicit CPlainBlob(const std::string& strPath) {
    sqlite3_open_v2(strPath.c_str(), &m_pDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // The table has to exist before the two statements below are prepared, because SQLite resolves
    // table names while compiling.
    sqlite3_exec(m_pDb, "CREATE TABLE IF NOT EXISTS file (key TEXT PRIMARY KEY, value BLOB)", nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(m_pDb, "INSERT INTO file(key, value) VALUES(?1, ?2)", -1, &m_pInsert, nullptr);
    sqlite3_prepare_v2(m_pDb, "SELECT value FROM file WHERE key = ?1", -1, &m_pSelect, nullptr);
  }
  ~CPlainBlob() {
    // Both statements go first: sqlite3_close refuses with SQLITE_BUSY while a prepared statement
    // is still open.
    sqlite3_finalize(m_pInsert);
    sqlite3_finalize(m_pSelect);
    sqlite3_close(m_pDb);
  }
  // Empties the table, so that the next write inserts the row anew.
  bool Empty() { return sqlite3_exec(m_pDb, "DELETE FROM file", nullptr, nullptr, nullptr) == SQLITE_OK; }
  // The key is the primary key, so a second write without Empty() in between fails on the insert.
  // COMMIT is tried even then, so that the transaction does not stay open into the next round.
  bool Write(const std::vector<uint8_t>& bytes) {
    bool bOk = sqlite3_exec(m_pDb, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_bind_text(m_pInsert, 1, "merge20000000", -1, SQLITE_STATIC);
    sqlite3_bind_blob(m_pInsert, 2, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
    bOk = bOk && sqlite3_step(m_pInsert) == SQLITE_DONE;
    sqlite3_reset(m_pInsert);
    return sqlite3_exec(m_pDb, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK && bOk;
  }
  // The bytes copied out, as a reader that keeps them must.
  size_t Read(std::vector<uint8_t>& out) {
    sqlite3_bind_text(m_pSelect, 1, "merge20000000", -1, SQLITE_STATIC);
    size_t n = 0;
    // With no row, n stays 0 and out keeps its old content, so the caller must judge by the
    // returned size.
    if (sqlite3_step(m_pSelect) == SQLITE_ROW) {
      const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(m_pSelect, 0));
      n = static_cast<size_t>(sqlite3_column_bytes(m_pSelect, 0));
      out.assign(p, p + n);
    }
    // The blob pointer is no longer valid after this reset, so the copy above has to come first.
    sqlite3_reset(m_pSelect);
    return n;
  }

 private:
  sqlite3* m_pDb = nullptr;
  sqlite3_stmt* m_pInsert = nullptr;
  sqlite3_stmt* m_pSelect = nullptr;
};

void BM_MergeBlobWriteAndRead(benchmark::State& state) {
  std::string strFolder = (std::filesystem::temp_directory_path() / "velion-bench-XXXXXX").string();
  if (!mkdtemp(strFolder.data())) {
    state.SkipWithError("no temporary folder");
    return;
  }
  SDataManagerSetup setup;
  setup.strDataFolder = strFolder + "/";
  setup.isFatFileSystem = [](const std::string&) { return false; };
  auto pModule = std::make_unique<CBenchDataManager>(setup);
  pModule->OnStart();
  CDMMerge* pMerge = pModule->GetMergeList()->CreateMerge(0x80000000);
  // Held by a follower, so that the rows stay in memory between the rounds.
  pMerge->AddClient(CModuleAddress(0x21, 1, 1));
  for (int i = 0; i < kRows; ++i) pMerge->AddRow(Row(i));

  CZBBuffer blob;
  {
    SDMBlobParts parts;
    parts.pAnnouncements = pMerge->GetAnnouncements();
    parts.pCategories = pMerge->GetCategories();
    parts.pRows = &pMerge->GetRows();
    CDMBlobCodec::Write(EDMBlobKind::kMerge, parts, blob);
  }
  const std::vector<uint8_t> bytes(blob.GetData(), blob.GetData() + blob.GetLength());
  CPlainBlob plain(strFolder + "/plain.db");
  std::vector<uint8_t> readBack;

  double dMerge = 0, dPlain = 0;
  bool bFailed = false;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    // The |= operator does not short-circuit, so Commit is called even when Begin or SaveBlob has
    // failed.
    bFailed |= !pModule->GetStore().Begin();
    bFailed |= !pMerge->SaveBlob(false);
    bFailed |= !pModule->GetStore().Commit();
    // Without this, the row count below could be met by the rows already in memory even if the
    // load brought back nothing.
    pMerge->ClearRows(false);
    pMerge->LoadBlob();
    dMerge += SecondsSince(start);
    bFailed |= pMerge->GetRowCount() != kRows;

    // Emptied before the clock restarts, so the delete is not charged to the plain side.
    bFailed |= !plain.Empty();
    start = std::chrono::steady_clock::now();
    bFailed |= !plain.Write(bytes);
    bFailed |= plain.Read(readBack) != bytes.size();
    dPlain += SecondsSince(start);
  }
  const double dRounds = static_cast<double>(state.iterations());
  state.counters["blob_kb"] = static_cast<double>(bytes.size()) / 1024.0;
  state.counters["ms_merge"] = dMerge / dRounds * 1e3;
  state.counters["ms_plain"] = dPlain / dRounds * 1e3;
  state.counters["ratio_to_plain"] = dPlain > 0 ? dMerge / dPlain : 0;
  if (bFailed) state.SkipWithError("a round failed");
  // The module is destroyed before its data folder is removed. The error_code overload reports a
  // failed removal through ec instead of throwing.
  pModule.reset();
  std::error_code ec;
  std::filesystem::remove_all(strFolder, ec);
}

// The time column covers whole rounds, with both sides and the untimed steps; the counters hold
// the separate figures.
BENCHMARK(BM_MergeBlobWriteAndRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
