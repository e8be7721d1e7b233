// The key/value store: the SQL layer on the system's SQLite and the Data Manager's store around
// it (opening, blobs, transactions and changed flags, a file that is not a database, a store
// that cannot be opened, a full store, a failed commit).
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "PersistenceTestSupport.h"
#include "datamanager/DBLayer.h"
#include "datamanager/DataStore.h"
#include "datamanager/SQLiteLayer.h"
#include "foundation/ZBBuffer.h"

namespace {

using persisttest::CLogCapture;
using persisttest::CProductFolder;

std::string Query(CDBLayer& layer, const std::string& strSql) {
  CDBTable result;
  if (!layer.Execute(result, strSql)) return "error: " + result.GetError();
  std::string strOut;
  for (size_t r = 0; r < result.GetRowCount(); ++r)
    for (size_t c = 0; c < result.GetColumnCount(); ++c) strOut += (strOut.empty() ? "" : ",") + result.GetValue(r, c);
  return strOut;
}

void Fill(CZBBuffer& buffer, uint32_t nLength, uint8_t nByte) {
  for (uint32_t i = 0; i < nLength; ++i) buffer.WriteByte(static_cast<uint8_t>(nByte + i));
}

class DataStoreTest : public ::testing::Test {
 protected:
  std::string StorePath() const { return m_folder.Data() + CDataStore::kFileName; }

  CProductFolder m_folder;
  CLogCapture m_log;
};

TEST_F(DataStoreTest, CreateDBLayerKnowsOnlySQLite) {
  EXPECT_EQ(CreateDBLayer("mysql", StorePath(), "", "", "", 0, &m_log), nullptr);
  EXPECT_EQ(CreateDBLayer("SQLite", StorePath(), "", "", "", 0, &m_log), nullptr);
  EXPECT_NE(CreateDBLayer("sqlite3", StorePath(), "", "", "", 0, &m_log), nullptr);
  auto pLayer = CreateDBLayer("sqlite", m_folder.Data() + "missing/Objects.data", "", "", "", 0, &m_log);
  EXPECT_EQ(pLayer, nullptr);
  ASSERT_EQ(m_log.Count("SQLitelayerConnect"), 1u) << m_log.Dump();
  EXPECT_EQ(m_log.WithLabel("SQLitelayerConnect")[0].nPriority, 10);
}

TEST_F(DataStoreTest, ReopeningAStoreWithItsTableLogsNothing) {
  {
    CDataStore store(&m_log, StorePath());
    ASSERT_TRUE(store.Open()) << m_log.Dump();
  }
  CDataStore store(&m_log, StorePath());
  ASSERT_TRUE(store.Open());
  ASSERT_TRUE(store.Open());  // an open store is closed and opened again
  EXPECT_TRUE(m_log.Lines().empty()) << m_log.Dump();
}

// Stored lengths are whole 4096-byte units with zeros behind the content; one row per key.
TEST_F(DataStoreTest, BlobsAreStoredInWholeUnitsOneRowPerKey) {
  CDataStore store(&m_log, StorePath());
  ASSERT_TRUE(store.Open());
  struct SCase {
    uint32_t nLength;
    uint64_t nStored;
  };
  for (const SCase& c : {SCase{0, 4096}, SCase{10, 4096}, SCase{4095, 4096}, SCase{4096, 8192}, SCase{8192, 12288},
                         SCase{10000, 12288}}) {
    SCOPED_TRACE(c.nLength);
    CZBBuffer blob;
    Fill(blob, c.nLength, 7);
    const std::string strKey = "run" + std::to_string(c.nLength);
    ASSERT_TRUE(store.SaveBlob(strKey, blob));
    EXPECT_EQ(Query(*store.GetLayer(), "SELECT length(value) FROM file WHERE key='" + strKey + "'"),
              std::to_string(c.nStored));
    CZBBuffer loaded;
    ASSERT_EQ(store.LoadBlob(strKey, loaded), EBlobRead::kFound);
    ASSERT_EQ(loaded.GetLength(), c.nStored);
    EXPECT_EQ(loaded.GetPosition(), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(loaded.GetData()), c.nLength),
              std::string(reinterpret_cast<const char*>(blob.GetData()), c.nLength));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(loaded.GetData()) + c.nLength, c.nStored - c.nLength),
              std::string(c.nStored - c.nLength, '\0'));
  }
  // The same key saved again replaces its row.
  CZBBuffer second;
  second.WriteUInt(0xABCD);
  ASSERT_TRUE(store.SaveBlob("run10", second));
  EXPECT_EQ(Query(*store.GetLayer(), "SELECT count(*) FROM file WHERE key='run10'"), "1");
  CZBBuffer loaded;
  ASSERT_EQ(store.LoadBlob("run10", loaded), EBlobRead::kFound);
  EXPECT_EQ(loaded.GetUInt(), 0xABCDu);
  EXPECT_EQ(m_log.Lines().size(), m_log.Count("SQLitelayerProfile")) << m_log.Dump();
}

TEST_F(DataStoreTest, AMissingKeyIsEmptyAndSilentAndDeletingOneIsNoFailure) {
  CDataStore store(&m_log, StorePath());
  ASSERT_TRUE(store.Open());
  CZBBuffer buffer;
  EXPECT_EQ(store.LoadBlob("event80000001", buffer), EBlobRead::kMissing);
  EXPECT_EQ(buffer.GetLength(), 0u);
  bool bPending = true;
  EXPECT_TRUE(store.DeleteBlob("event80000001", &bPending));
  EXPECT_FALSE(bPending);
  CZBBuffer blob;
  Fill(blob, 20, 1);
  ASSERT_TRUE(store.SaveBlob("event80000001", blob));
  ASSERT_TRUE(store.DeleteBlob("event80000001"));
  EXPECT_EQ(store.LoadBlob("event80000001", buffer), EBlobRead::kMissing);
  EXPECT_TRUE(m_log.Lines().empty()) << m_log.Dump();
}

// Keys reach SQLite only as bound values: a key that looks like SQL is just a key.
TEST_F(DataStoreTest, KeysAreBoundNeverWrittenIntoSql) {
  CDataStore store(&m_log, StorePath());
  ASSERT_TRUE(store.Open());
  const std::string strKey = "x'); DROP TABLE file; --";
  CZBBuffer blob;
  blob.WriteString("kept");
  ASSERT_TRUE(store.SaveBlob(strKey, blob));
  ASSERT_TRUE(store.SaveBlob("other", blob));
  CZBBuffer loaded;
  ASSERT_EQ(store.LoadBlob(strKey, loaded), EBlobRead::kFound);
  EXPECT_EQ(loaded.GetString(), "kept");
  EXPECT_EQ(Query(*store.GetLayer(), "SELECT count(*) FROM file"), "2");
}

TEST_F(DataStoreTest, BeginAndCommitLeaveProfileLinesAtPriority240) {
  CDataStore store(&m_log, StorePath());
  ASSERT_TRUE(store.Open());
  ASSERT_TRUE(store.Begin());
  ASSERT_TRUE(store.Commit());
  const auto lines = m_log.WithLabel("SQLitelayerProfile");
  ASSERT_EQ(lines.size(), 2u) << m_log.Dump();
  EXPECT_EQ(lines[0].nPriority, 240);
  EXPECT_EQ(lines[0].strText.compare(0, 32, "SQL: BEGIN TRANSACTION;   [ELAP:"), 0) << lines[0].strText;
  EXPECT_NE(lines[1].strText.find("COMMIT TRANSACTION;"), std::string::npos);
  EXPECT_NE(lines[1].strText.find(" ms]"), std::string::npos);
}

TEST_F(DataStoreTest, ABadStatementIsReportedWithItsError) {
  CDataStore store(&m_log, StorePath());
  ASSERT_TRUE(store.Open());
  CDBTable result;
  EXPECT_FALSE(store.GetLayer()->Execute(result, "SELEC nothing"));
  EXPECT_FALSE(result.GetError().empty());
  ASSERT_EQ(m_log.Count("SQLitelayerSQLError"), 1u);
  EXPECT_EQ(m_log.WithLabel("SQLitelayerSQLError")[0].nPriority, 10);
}

// A file that is not a database is kept aside; a new store is made, with nothing of the old
// one's companions beside it.
TEST_F(DataStoreTest, AFileThatIsNotADatabaseIsMovedAsideAndANewStoreMade) {
  const std::string strJunk(5000, 'j');
  persisttest::WriteFile(StorePath(), strJunk);
  persisttest::WriteFile(StorePath() + "-journal", "old journal");
  CDataStore store(&m_log, StorePath());
  ASSERT_TRUE(store.Open()) << m_log.Dump();
  ASSERT_EQ(m_log.Count("storeaside"), 1u) << m_log.Dump();
  EXPECT_EQ(m_log.WithLabel("storeaside")[0].nPriority, 10);
  const auto aside = persisttest::NamesStartingWith(m_folder.Data(), "Objects.data.unreadable-");
  ASSERT_GE(aside.size(), 1u) << m_log.Dump();
  EXPECT_EQ(persisttest::ReadFile(m_folder.Data() + aside[0]), strJunk);
  EXPECT_FALSE(persisttest::Exists(StorePath() + "-journal"));
  CZBBuffer blob;
  blob.WriteUInt(5);
  EXPECT_TRUE(store.SaveBlob("run40000001", blob));
  EXPECT_EQ(Query(*store.GetLayer(), "PRAGMA integrity_check"), "ok");
}

// A store that cannot be opened: blob operations fail with a report and keep the caller's
// flag; the next save opens it once it can be.
TEST_F(DataStoreTest, AStoreThatCannotBeOpenedFailsEveryBlobAndIsRetriedAtTheNextSave) {
  std::filesystem::create_directories(StorePath());  // a folder in the store's place
  CDataStore store(&m_log, StorePath());
  EXPECT_FALSE(store.Open());
  EXPECT_FALSE(store.IsOpen());
  EXPECT_GE(m_log.Count("SQLitelayerConnect") + m_log.Count("database"), 1u) << m_log.Dump();
  m_log.Clear();

  CZBBuffer blob;
  blob.WriteUInt(77);
  bool bChanged = true;
  EXPECT_FALSE(store.SaveBlob("event80000002", blob, &bChanged));
  EXPECT_TRUE(bChanged);
  CZBBuffer loaded;
  EXPECT_EQ(store.LoadBlob("event80000002", loaded), EBlobRead::kFailed);
  EXPECT_FALSE(store.DeleteBlob("event80000002"));
  EXPECT_EQ(m_log.Count("database"), 3u) << m_log.Dump();
  EXPECT_FALSE(store.Begin());

  std::filesystem::remove(StorePath());
  ASSERT_TRUE(store.Begin()) << m_log.Dump();
  EXPECT_TRUE(store.SaveBlob("event80000002", blob, &bChanged));
  EXPECT_FALSE(bChanged);
  EXPECT_TRUE(store.Commit());
  ASSERT_EQ(store.LoadBlob("event80000002", loaded), EBlobRead::kFound);
  EXPECT_EQ(loaded.GetUInt(), 77u);
}

// A commit that fails (another connection holds a read lock past the busy time-out) is rolled
// back: nothing of the transaction is stored, and the flags cleared in it are set again.
TEST_F(DataStoreTest, AFailedCommitIsRolledBackAndItsFlagsAreSetAgain) {
  CDataStore store(&m_log, StorePath());
  ASSERT_TRUE(store.Open());
  CZBBuffer old;
  old.WriteUInt(1);
  ASSERT_TRUE(store.SaveBlob("merge20000001", old));

  sqlite3* pReader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(StorePath().c_str(), &pReader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(pReader, "BEGIN; SELECT count(*) FROM file;", nullptr, nullptr, nullptr), SQLITE_OK);

  ASSERT_TRUE(store.Begin());
  CZBBuffer blob;
  blob.WriteUInt(2);
  bool bFirst = true, bSecond = true, bDeleted = true;
  ASSERT_TRUE(store.SaveBlob("merge20000001", blob, &bFirst));
  ASSERT_TRUE(store.SaveBlob("merge20000002", blob, &bSecond));
  ASSERT_TRUE(store.DeleteBlob("merge20000003", &bDeleted));
  EXPECT_FALSE(bFirst || bSecond || bDeleted);
  EXPECT_FALSE(store.Commit());
  EXPECT_TRUE(bFirst && bSecond && bDeleted);
  EXPECT_GE(m_log.Count("SQLitelayerSQLError"), 1u) << m_log.Dump();
  EXPECT_EQ(m_log.Count("storesave"), 1u) << m_log.Dump();

  sqlite3_exec(pReader, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_close(pReader);
  CZBBuffer loaded;
  ASSERT_EQ(store.LoadBlob("merge20000001", loaded), EBlobRead::kFound);
  EXPECT_EQ(loaded.GetUInt(), 1u);
  EXPECT_EQ(store.LoadBlob("merge20000002", loaded), EBlobRead::kMissing);

  // The next save goes through with what stayed marked.
  ASSERT_TRUE(store.Begin());
  ASSERT_TRUE(store.SaveBlob("merge20000001", blob, &bFirst));
  ASSERT_TRUE(store.Commit());
  EXPECT_FALSE(bFirst);
}

// A full store (its page limit reached): old data intact, the failed blob keeps its flag, the
// failure is reported; once the limit goes the save succeeds.
TEST_F(DataStoreTest, AFullStoreKeepsOldDataAndFlagsUntilThereIsRoom) {
  CDataStore store(&m_log, StorePath());
  ASSERT_TRUE(store.Open());
  CZBBuffer old;
  Fill(old, 100, 3);
  ASSERT_TRUE(store.SaveBlob("event80000001", old));
  const std::string strPages = Query(*store.GetLayer(), "PRAGMA page_count");
  ASSERT_EQ(Query(*store.GetLayer(), "PRAGMA max_page_count=" + strPages), strPages);

  CZBBuffer big;
  Fill(big, 64 * 1024, 9);
  const int nBlobs = 4;
  bool flags[nBlobs] = {true, true, true, true};
  ASSERT_TRUE(store.Begin());
  for (int i = 0; i < nBlobs; ++i) store.SaveBlob("run4000000" + std::to_string(i), big, &flags[i]);
  store.Commit();
  int nMarked = 0;
  for (bool b : flags) nMarked += b;
  EXPECT_GT(nMarked, 0);
  EXPECT_GE(m_log.Count("database"), 1u) << m_log.Dump();
  CZBBuffer loaded;
  ASSERT_EQ(store.LoadBlob("event80000001", loaded), EBlobRead::kFound);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(loaded.GetData()), 100),
            std::string(reinterpret_cast<const char*>(old.GetData()), 100));
  for (int i = 0; i < nBlobs; ++i) {
    if (flags[i]) {
      EXPECT_NE(store.LoadBlob("run4000000" + std::to_string(i), loaded), EBlobRead::kFound) << i;
    }
  }

  Query(*store.GetLayer(), "PRAGMA max_page_count=1073741823");
  ASSERT_TRUE(store.Begin());
  for (int i = 0; i < nBlobs; ++i) {
    if (flags[i]) {
      EXPECT_TRUE(store.SaveBlob("run4000000" + std::to_string(i), big, &flags[i]));
    }
  }
  ASSERT_TRUE(store.Commit());
  for (int i = 0; i < nBlobs; ++i) {
    EXPECT_FALSE(flags[i]);
    EXPECT_EQ(store.LoadBlob("run4000000" + std::to_string(i), loaded), EBlobRead::kFound);
  }
  EXPECT_EQ(Query(*store.GetLayer(), "PRAGMA integrity_check"), "ok");
}

TEST_F(DataStoreTest, BackupToCopiesOneConsistentStateAndCheckSQLiteFileTellsAGoodFile) {
  CDataStore store(&m_log, StorePath());
  ASSERT_TRUE(store.Open());
  CZBBuffer blob;
  blob.WriteString("copy me");
  ASSERT_TRUE(store.SaveBlob("event80000007", blob));
  const std::string strCopy = m_folder.Path() + "/copy.data";
  ASSERT_TRUE(store.BackupTo(strCopy)) << m_log.Dump();
  std::string strError;
  EXPECT_TRUE(CheckSQLiteFile(strCopy, &strError)) << strError;
  CDataStore copy(&m_log, strCopy);
  ASSERT_TRUE(copy.Open());
  CZBBuffer loaded;
  ASSERT_EQ(copy.LoadBlob("event80000007", loaded), EBlobRead::kFound);
  EXPECT_EQ(loaded.GetString(), "copy me");

  persisttest::WriteFile(m_folder.Path() + "/junk.data", std::string(4096, 'x'));
  EXPECT_FALSE(CheckSQLiteFile(m_folder.Path() + "/junk.data", &strError));
  EXPECT_FALSE(strError.empty());
}

}  // namespace
