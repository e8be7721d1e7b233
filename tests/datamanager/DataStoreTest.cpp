// The key/value store: the SQL layer on the system's SQLite and the Data Manager's store around
// it (opening, blobs, transactions and changed flags, a file that is not a database, a store
// that cannot be opened, a full store, a failed commit).
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "PersistenceTestSupport.h"
#include "datamanager/DBLayer.h"
#include "datamanager/DataStore.h"
#include "datamanager/SQLiteLayer.h"
#include "foundation/XMLDocument.h"
#include "model/BaseRun.h"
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

// A change answers with one row of the table "response": an INSERT with the row id it made,
// the others with the rows it changed (this statement's own, not the last change's).
TEST_F(DataStoreTest, ChangesAnswerWithTheirRowIdOrTheRowsTheyChanged) {
  CDataStore store(&m_log, StorePath());
  ASSERT_TRUE(store.Open());
  const struct {
    const char* pszStatement;
    const char* pszColumn;
    uint8_t nType;
    const char* pszValue;
  } kSteps[] = {
      {"CREATE TABLE lap (id INTEGER PRIMARY KEY, rider TEXT)", "affectedrows", CDBTable::kTypeText, "0"},
      {"INSERT INTO lap (rider) VALUES ('a')", "lastrowid", CDBTable::kTypeInt, "1"},
      {"  insert into lap (rider) values ('b')", "lastrowid", CDBTable::kTypeInt, "2"},
      {"UPDATE lap SET rider = 'c'", "affectedrows", CDBTable::kTypeText, "2"},
      {"CREATE TABLE pit (id INTEGER)", "affectedrows", CDBTable::kTypeText, "0"},
      {"REPLACE INTO lap (id, rider) VALUES (2, 'd')", "affectedrows", CDBTable::kTypeText, "1"},
      {"DELETE FROM lap WHERE id = 1", "affectedrows", CDBTable::kTypeText, "1"},
  };
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.pszStatement);
    CDBTable result;
    ASSERT_TRUE(store.GetLayer()->Execute(result, step.pszStatement)) << result.GetError();
    EXPECT_EQ(result.GetTableName(), "response");
    ASSERT_EQ(result.GetColumnCount(), 1u);
    EXPECT_EQ(result.GetColumnName(0), step.pszColumn);
    EXPECT_EQ(result.GetColumnType(0), step.nType);
    ASSERT_EQ(result.GetRowCount(), 1u);
    EXPECT_EQ(result.GetValue(0, 0), step.pszValue);
  }
  CDBTable result;
  ASSERT_TRUE(store.GetLayer()->Execute(result, "INSERT INTO lap (rider) VALUES ('e')"));
  EXPECT_EQ(result.GetInt("lastrowid"), 3);
  EXPECT_EQ(result.GetInt64("lastrowid"), 3);
  EXPECT_FALSE(store.GetLayer()->Execute(result, "INSERT INTO lap (id) VALUES (3)"));
  EXPECT_FALSE(result.GetError().empty());
  EXPECT_EQ(m_log.Count("SQLitelayerSQLError"), 1u) << m_log.Dump();
}

// A query's result names the first column's table and the statement's column count, also when
// no row comes; its columns are those of its first row.
TEST_F(DataStoreTest, AQueryNamesItsTableAndColumnCountAlsoWithoutRows) {
  CDataStore store(&m_log, StorePath());
  ASSERT_TRUE(store.Open());
  CDBTable scratch;
  ASSERT_TRUE(store.GetLayer()->Execute(scratch, "CREATE TABLE lap (id INTEGER PRIMARY KEY, rider TEXT)"));
  ASSERT_TRUE(store.GetLayer()->Execute(scratch, "INSERT INTO lap (rider) VALUES ('a'), ('b')"));
  const struct {
    const char* pszStatement;
    const char* pszTable;
    uint32_t nColumns;
    size_t nRows;
  } kQueries[] = {
      {"SELECT rider, id FROM lap", "lap", 2, 2},
      {"SELECT rider, id FROM lap WHERE id > 99", "lap", 2, 0},
      {"SELECT count(*) FROM lap WHERE id > 99", "empty", 1, 1},
      {"SELECT 1, 2, 3 WHERE 0", "empty", 3, 0},
  };
  for (const auto& q : kQueries) {
    SCOPED_TRACE(q.pszStatement);
    CDBTable result;
    ASSERT_TRUE(store.GetLayer()->Execute(result, q.pszStatement)) << result.GetError();
    EXPECT_EQ(result.GetTableName(), q.pszTable);
    EXPECT_EQ(result.GetResultColumnCount(), q.nColumns);
    EXPECT_EQ(result.GetRowCount(), q.nRows);
    EXPECT_EQ(result.GetColumnCount(), q.nRows ? q.nColumns : 0u);
    EXPECT_EQ(result.GetStatement(), q.pszStatement);
    EXPECT_TRUE(result.GetError().empty());
  }
}

// Named parameters reach SQLite as bound values, whatever they hold: a text that looks like
// SQL is stored as it is, a blob keeps every byte. A parameter without a value runs nothing,
// and the parameters are used once.
TEST_F(DataStoreTest, NamedParametersAreBoundAsValuesNeverAsSql) {
  CDataStore store(&m_log, StorePath());
  ASSERT_TRUE(store.Open());
  CDBLayer& layer = *store.GetLayer();
  const std::string strKey = "x'); DROP TABLE file; --";
  const std::vector<uint8_t> blob = {'a', 0, ' ', 0xFF, ' '};
  CDBTable result;
  result.SetParameter("Key", strKey);
  result.SetParameter("value", blob);
  ASSERT_TRUE(layer.Execute(result, "INSERT INTO file (key, value) VALUES (:key, @VALUE)")) << result.GetError();
  EXPECT_EQ(result.GetParameters().GetValueCount() + result.GetParameters().GetBlobCount(), 0u);

  result.SetParameter("key", strKey);
  ASSERT_TRUE(layer.Execute(result, "SELECT key, value, length(value) AS bytes FROM file WHERE key = $key"));
  ASSERT_EQ(result.GetRowCount(), 1u);
  EXPECT_EQ(result.GetText("key"), strKey);
  CZBBuffer copied;
  ASSERT_TRUE(result.CopyBlob(result.FindColumn("value"), copied));
  EXPECT_EQ(std::vector<uint8_t>(copied.GetData(), copied.GetData() + copied.GetLength()), blob);
  EXPECT_EQ(result.GetInt("bytes"), 5);

  // Used once: the same statement again lacks its value and runs nothing.
  EXPECT_FALSE(layer.Execute(result, "DELETE FROM file WHERE key = :key"));
  EXPECT_NE(result.GetError().find(":key"), std::string::npos) << result.GetError();
  ASSERT_EQ(m_log.Count("DBLayerParamMissing"), 1u) << m_log.Dump();
  EXPECT_EQ(m_log.WithLabel("DBLayerParamMissing")[0].nPriority, 10);
  // A parameter without a name can take no value either.
  EXPECT_FALSE(layer.Execute(result, "DELETE FROM file WHERE key = ?"));
  EXPECT_EQ(Query(layer, "SELECT count(*) FROM file"), "1");

  // An object's named form gives parameters by its keys, which copy into a parameter map.
  CBaseRun run;
  run.SetName("Final's");
  result.FillParameters(run);
  CParameters copy;
  result.CopyParameters(copy);
  EXPECT_EQ(copy.GetString("name"), "Final's");
  ASSERT_TRUE(layer.Execute(result, "SELECT :name AS n")) << result.GetError();
  EXPECT_EQ(result.GetText("n"), "Final's");
}

// The typed getters read the current row by index or name, and only a column of their kind;
// the setters store numbers as texts that read back, whatever the locale.
TEST_F(DataStoreTest, TypedAccessReadsTheCurrentRowOfTheColumnsKind) {
  CDataStore store(&m_log, StorePath());
  ASSERT_TRUE(store.Open());
  CDBTable result;
  ASSERT_TRUE(store.GetLayer()->Execute(
      result, "SELECT 300 AS n, -2 AS neg, 2.5 AS d, 'text  ' AS t, NULL AS none, x'0001' AS b "
              "UNION ALL SELECT 7, 4294967295, 0.25, '(NULL)', 'later', x''"));
  ASSERT_EQ(result.GetRowCount(), 2u);
  const struct {
    const char* pszName;
    uint8_t nType;
    uint32_t nWidth;
    uint32_t nSize;
  } kColumns[] = {{"n", 3, 18, 8},  {"neg", 3, 18, 8}, {"d", 4, 18, 8},
                  {"t", 5, 1, 0}, {"none", 5, 1, 0}, {"b", 6, 1, 0}};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(result.FindColumn(kColumns[i].pszName), static_cast<int>(i));
    EXPECT_EQ(result.GetColumnType(i), kColumns[i].nType) << i;
    EXPECT_EQ(result.GetColumnWidth(i), kColumns[i].nWidth) << i;
    EXPECT_EQ(result.GetValueSize(i), kColumns[i].nSize) << i;
  }
  EXPECT_EQ(result.GetRowWidth(), 18u * 3 + 3);
  EXPECT_EQ(result.GetRowSize(), 24u);
  EXPECT_EQ(result.FindColumn("missing"), -1);

  // The last row added is current.
  EXPECT_EQ(result.GetCurrentRow(), 1);
  EXPECT_EQ(result.GetUInt("neg"), 4294967295u);
  EXPECT_EQ(result.GetInt("neg"), -1);
  EXPECT_EQ(result.GetText("t"), "");  // "(NULL)"
  EXPECT_EQ(result.GetText("none"), "later");
  ASSERT_TRUE(result.SelectRow(0));
  EXPECT_FALSE(result.SelectRow(2));
  EXPECT_EQ(result.GetCurrentRow(), 0);
  EXPECT_EQ(result.GetInt64("n"), 300);
  EXPECT_EQ(result.GetByte("n"), 44);  // the low 8 bits
  EXPECT_EQ(result.GetShort("neg"), -2);
  EXPECT_DOUBLE_EQ(result.GetDouble("d"), 2.5);
  EXPECT_DOUBLE_EQ(result.GetDouble("n"), 300.0);
  EXPECT_EQ(result.GetText("t"), "text");  // trailing blanks go
  EXPECT_EQ(result.GetText("none"), "");
  // Another kind's column, or none, reads as nothing.
  EXPECT_EQ(result.GetInt("d"), 0);
  EXPECT_EQ(result.GetInt("t"), 0);
  EXPECT_EQ(result.GetText("n"), "");
  EXPECT_EQ(result.GetInt("missing"), 0);
  CZBBuffer buffer;
  EXPECT_FALSE(result.CopyBlob(result.FindColumn("t"), buffer));
  EXPECT_EQ(buffer.GetLength(), 0u);

  EXPECT_TRUE(result.SetShort(result.FindColumn("neg"), -3));
  EXPECT_TRUE(result.SetDouble(result.FindColumn("d"), 1.0 / 3));
  EXPECT_FALSE(result.SetInt(9, 1));
  EXPECT_EQ(result.GetValue(0, 1), "-3");
  EXPECT_EQ(result.GetShort("neg"), -3);
  EXPECT_EQ(result.GetValue(0, 2), "0.333333");
  CDBTable empty;
  EXPECT_EQ(empty.GetInt(0), 0);
  EXPECT_FALSE(empty.SetInt(0, 1));
}

// The XML dump reads back as XML whatever the result holds: markup and control characters in
// values, names that are no XML names, a name twice, a blob.
TEST_F(DataStoreTest, TheXmlDumpReadsBackWhateverTheValues) {
  CDataStore store(&m_log, StorePath());
  ASSERT_TRUE(store.Open());
  CDBTable result;
  result.SetParameter("odd", std::string("<a href=\"x\">&amp;'\x01") + "\tend");
  ASSERT_TRUE(store.GetLayer()->Execute(result, "SELECT :odd AS v, count(*), 1 AS v, x'00FF' AS b"));
  const std::string strXml = result.ToXml();
  CXMLDocument document;
  ASSERT_TRUE(document.LoadString(strXml)) << strXml << document.GetResultText();
  ASSERT_TRUE(document.FindElement("/dbresult"));
  EXPECT_EQ(document.GetAttribute("query"), result.GetStatement());
  EXPECT_FALSE(document.HasAttribute("error"));
  ASSERT_TRUE(document.FindElement("/dbresult/empty"));
  EXPECT_EQ(document.GetAttribute("v"), "<a href=\"x\">&amp;'?\tend");
  EXPECT_EQ(document.GetAttribute("count___"), "1");
  EXPECT_EQ(document.GetAttribute("v_2"), "1");
  EXPECT_EQ(document.GetAttribute("b"), "00FF");
  EXPECT_EQ(result.ToXml(true),
            "<empty v=\"&lt;a href=&quot;x&quot;&gt;&amp;amp;&apos;?&#9;end\" "
            "count___=\"1\" v_2=\"1\" b=\"00FF\"/>\r\n");

  EXPECT_FALSE(store.GetLayer()->Execute(result, "SELECT rider FROM nowhere"));
  ASSERT_TRUE(document.LoadString(result.ToXml()));
  ASSERT_TRUE(document.FindElement("/dbresult"));
  EXPECT_NE(document.GetAttribute("error").find("nowhere"), std::string::npos) << result.ToXml();
}

}  // namespace
