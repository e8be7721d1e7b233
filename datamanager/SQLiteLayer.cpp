/*
 * Runs SQL and stores blobs over one SQLite connection. Free-form statements go through Execute,
 * which binds the parameters held in the result table, then fills that table with rows, a one-row
 * answer or an error. Blob calls take a shorter path: CheckUsable, a prepared statement that
 * GetStatement keeps per table, then bind, step and reset. m_bTransaction is the layer's own idea
 * of an open transaction and is compared with SQLite's autocommit state, because SQLite can end a
 * transaction by itself. m_nLastError keeps a result code from which IsLastErrorNotADatabase tells
 * a damaged file from other trouble.
 */
#include "datamanager/SQLiteLayer.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "foundation/ZBBuffer.h"

namespace {

// Table names are the callers' own constants; anything else never reaches SQL.
bool IsTableName(const std::string& strTable) {
  // A table name cannot be bound as a parameter and is joined into the SQL text, so it is held to
  // ASCII letters, digits and underscores, 1 to 64 of them.
  return !strTable.empty() && strTable.size() <= 64 &&
         std::all_of(strTable.begin(), strTable.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

std::string BlobStatementText(int nStatement, const std::string& strTable) {
  // The numbers are the values of EBlobStatement that GetStatement passes in: 0 for kSave, 1 for
  // kLoad, and kDelete through the default.
  switch (nStatement) {
    case 0:  // save: one row per key, whether it exists or not
      // ON CONFLICT(key) needs a unique index on key, which the PRIMARY KEY in CreateTable gives.
      return "INSERT INTO " + strTable + "(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value";
    case 1:
      return "SELECT value FROM " + strTable + " WHERE key = ?1";
    default:
      return "DELETE FROM " + strTable + " WHERE key = ?1";
  }
}

// The statement's first word in lower case.
std::string LeadingWord(const std::string& strStatement) {
  size_t n = 0;
  while (n < strStatement.size() && std::isspace(static_cast<unsigned char>(strStatement[n]))) ++n;
  std::string strWord;
  // Stops at the first character that is not a letter: "  INSERT INTO t" gives "insert", while a
  // statement that opens with a comment gives an empty word.
  for (; n < strStatement.size() && std::isalpha(static_cast<unsigned char>(strStatement[n])); ++n)
    strWord += static_cast<char>(std::tolower(static_cast<unsigned char>(strStatement[n])));
  return strWord;
}

// The type code of a query's column, from its value in the first row.
uint8_t ColumnType(sqlite3_stmt* pStatement, int nColumn) {
  switch (sqlite3_column_type(pStatement, nColumn)) {
    case SQLITE_INTEGER: return CDBTable::kTypeInt64;
    case SQLITE_FLOAT: return CDBTable::kTypeDouble;
    case SQLITE_BLOB: return CDBTable::kTypeBlob;
    default: return CDBTable::kTypeText;
  }
}

// Binds every named parameter of the statement to the value of that name (a blob as a blob,
// "(NULL)" as null); false, with the first name that has no value, when one has none.
bool BindParameters(sqlite3_stmt* pStatement, const CParameters& parameters, std::string& strMissing) {
  const int nCount = sqlite3_bind_parameter_count(pStatement);
  for (int i = 1; i <= nCount; ++i) {
    const char* pszName = sqlite3_bind_parameter_name(pStatement, i);
    if (!pszName || !pszName[0] || !pszName[1]) {
      strMissing = "?" + std::to_string(i);  // a parameter without a name can take no value
      return false;
    }
    // Drops the prefix character that SQLite keeps in the name and lowers the rest: ":EventId"
    // looks up "eventid".
    std::string strName = pszName + 1;
    for (char& c : strName) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::vector<uint8_t> blob;
    int nCode = SQLITE_OK;
    if (parameters.Get(strName, blob)) {
      // SQLITE_TRANSIENT makes SQLite take its own copy, which is needed because blob, like
      // strValue below, is gone at the end of this pass, before the statement runs.
      nCode = sqlite3_bind_blob64(pStatement, i, blob.data(), blob.size(), SQLITE_TRANSIENT);
    } else if (parameters.Contains(strName)) {
      const std::string strValue = parameters.GetString(strName);
      nCode = strValue == CParameters::kNull
                  ? sqlite3_bind_null(pStatement, i)
                  : sqlite3_bind_text64(pStatement, i, strValue.data(), strValue.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else {
      strMissing = pszName;
      return false;
    }
    if (nCode != SQLITE_OK) {
      strMissing = pszName;
      return false;
    }
  }
  return true;
}

std::string TrimRight(std::string strText) {
  while (!strText.empty() && (strText.back() == ' ' || strText.back() == '\t')) strText.pop_back();
  return strText;
}

}  // namespace

CSQLiteLayer::CSQLiteLayer(CZBLogWriter* pOwner) : CDBLayer(pOwner) {}

CSQLiteLayer::~CSQLiteLayer() { Close(); }

void CSQLiteLayer::FinalizeStatements() {
  for (auto& entry : m_statements)
    for (sqlite3_stmt*& pStatement : entry.second.statements) {
      sqlite3_finalize(pStatement);
      pStatement = nullptr;
    }
  m_statements.clear();
}

void CSQLiteLayer::Close() {
  FinalizeStatements();
  if (m_pDb) sqlite3_close(m_pDb);  // every statement is finalised: the close cannot be refused
  m_pDb = nullptr;
  m_bTransaction = false;
}

bool CSQLiteLayer::Connect(const std::string& strDatabase, const std::string&, const std::string&,
                           const std::string&, int) {
  Close();
  m_strDatabase = strDatabase;
  // Even a failed open usually leaves a handle, which carries the error text and must be closed;
  // it is null when SQLite had no memory for one. Success does not prove that the file is a
  // database, as its content is first read by a later statement.
  m_nLastError = sqlite3_open_v2(strDatabase.c_str(), &m_pDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (m_nLastError != SQLITE_OK) {
    const std::string strError = m_pDb ? sqlite3_errmsg(m_pDb) : sqlite3_errstr(m_nLastError);
    sqlite3_close(m_pDb);
    m_pDb = nullptr;
    Log("SQLitelayerConnect", "Error connecting to database on " + strDatabase + " (" + strError + ")", 10);
    return false;
  }
  sqlite3_busy_timeout(m_pDb, kBusyTimeoutMs);
  return true;
}

bool CSQLiteLayer::Execute(CDBTable& result, const std::string& strStatement) {
  const auto start = std::chrono::steady_clock::now();
  result.Clear();
  if (!m_pDb) {
    m_nLastError = SQLITE_MISUSE;
    result.Init(0, strStatement, "empty", "no database is open");
    Log("SQLitelayerSQLError", "no database is open: " + strStatement, 10);
    return false;
  }
  sqlite3_stmt* pStatement = nullptr;
  int nCode = sqlite3_prepare_v2(m_pDb, strStatement.c_str(), static_cast<int>(strStatement.size()), &pStatement,
                                 nullptr);
  auto fail = [&](int nError) {
    m_nLastError = nError;
    // Copied before the finalise, because later calls on the connection can replace the text.
    const std::string strError = sqlite3_errmsg(m_pDb);
    sqlite3_finalize(pStatement);
    result.Init(0, strStatement, "empty", strError);
    Log("SQLitelayerSQLError", strError + ": " + strStatement, 10);
    return false;
  };
  if (nCode != SQLITE_OK) return fail(nCode);
  std::string strMissing;
  if (!BindParameters(pStatement, result.GetParameters(), strMissing)) {
    m_nLastError = SQLITE_RANGE;
    sqlite3_finalize(pStatement);
    const std::string strError = "the parameter " + strMissing + " has no value";
    result.Init(0, strStatement, "empty", strError);
    Log("DBLayerParamMissing", "\"" + strStatement + "\"->SQL: " + strError, 10);
    return false;
  }

  // Words outside this list take the query path below. "BEGIN TRANSACTION;" gives "begin", has 0
  // columns, and its first step ends the loop with SQLITE_DONE, so transaction commands answer
  // with an empty result.
  const std::string strVerb = LeadingWord(strStatement);
  if (strVerb == "insert" || strVerb == "create" || strVerb == "delete" || strVerb == "update" ||
      strVerb == "replace") {
    // A change answers with one row: the row id it inserted, or how many rows it changed.
    const sqlite3_int64 nTotalBefore = sqlite3_total_changes64(m_pDb);
    nCode = sqlite3_step(pStatement);
    if (nCode != SQLITE_DONE) return fail(nCode);
    // Only INSERT answers with a row id; REPLACE, which can insert as well, answers with a count.
    // A DELETE that takes the connection's total from 10 to 13 answers 3.
    const bool bInsert = strVerb == "insert";
    result.Init(1, strStatement, "response", "");
    result.AddColumn(bInsert ? "lastrowid" : "affectedrows", 2, bInsert ? CDBTable::kTypeInt : CDBTable::kTypeText);
    result.AddRow();
    // Counted over this statement alone: the connection's count of the last change would
    // answer a CREATE with the rows of an earlier statement.
    result.SetValue(0, std::to_string(bInsert ? sqlite3_last_insert_rowid(m_pDb)
                                              : sqlite3_total_changes64(m_pDb) - nTotalBefore));
    sqlite3_finalize(pStatement);
    result.ClearParameters();
    m_nLastError = SQLITE_OK;
    return true;
  }

  // A query: its column count and its first column's table are the statement's, also when
  // no row comes; the columns are defined by the first row, whose values give their types.
  const int nColumns = sqlite3_column_count(pStatement);
  // SQLite gives null for a column that is an expression, such as count(*), and the result is then
  // named "empty". The call exists only in SQLite builds with SQLITE_ENABLE_COLUMN_METADATA.
  const char* pszTable = nColumns > 0 ? sqlite3_column_table_name(pStatement, 0) : nullptr;
  result.Init(static_cast<uint32_t>(nColumns), strStatement, pszTable ? pszTable : "empty", "");
  bool bDefined = false;
  while ((nCode = sqlite3_step(pStatement)) == SQLITE_ROW) {
    if (!bDefined) {
      for (int i = 0; i < nColumns; ++i)
        result.AddColumn(sqlite3_column_name(pStatement, i), CDBTable::kQueryWidth, ColumnType(pStatement, i));
      bDefined = true;
    }
    result.AddRow();
    for (int i = 0; i < nColumns; ++i) {
      if (result.GetColumnType(static_cast<size_t>(i)) == CDBTable::kTypeBlob) {
        // A blob keeps its bytes: blanks at its end, or a NUL inside it, are part of it.
        const void* pData = sqlite3_column_blob(pStatement, i);
        // Asked after sqlite3_column_blob, since a conversion made by that call can change the
        // length.
        const int nBytes = sqlite3_column_bytes(pStatement, i);
        result.SetValue(static_cast<uint32_t>(i),
                        pData && nBytes > 0 ? std::string(static_cast<const char*>(pData), static_cast<size_t>(nBytes))
                                            : std::string());
        continue;
      }
      const unsigned char* pszText = sqlite3_column_text(pStatement, i);
      result.SetValue(static_cast<uint32_t>(i), TrimRight(pszText ? reinterpret_cast<const char*>(pszText) : ""));
    }
  }
  if (nCode != SQLITE_DONE) return fail(nCode);
  sqlite3_finalize(pStatement);
  result.ClearParameters();
  m_nLastError = SQLITE_OK;
  const double dMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // The fixed text takes 17 characters, the time at least 8 and the final NUL one, 26 in all; a
  // statement shorter than 20 is padded to 20, so an empty one needs 46 of its 64 bytes. Long
  // statements leave 38 to spare for a wider time.
  std::vector<char> line(strStatement.size() + 64);
  std::snprintf(line.data(), line.size(), "SQL: %-20s [ELAP: %8.3f ms]", strStatement.c_str(), dMs);
  Log("SQLitelayerProfile", line.data(), 240);
  return true;
}

bool CSQLiteLayer::Begin() {
  CDBTable scratch;
  if (!Execute(scratch, "BEGIN TRANSACTION;")) return false;
  m_bTransaction = true;
  return true;
}

bool CSQLiteLayer::Commit() {
  CDBTable scratch;
  const bool bCommitted = Execute(scratch, "COMMIT TRANSACTION;");
  // A COMMIT refused because the database is busy leaves the transaction open, and the flag stays
  // set so that it can be retried or rolled back. If autocommit is on again, SQLite has ended the
  // transaction and the flag goes down in spite of the failure.
  if (bCommitted || !m_pDb || sqlite3_get_autocommit(m_pDb)) m_bTransaction = false;
  return bCommitted;
}

bool CSQLiteLayer::Rollback() {
  m_bTransaction = false;
  // Nothing to undo when SQLite has already rolled the transaction back itself.
  if (!m_pDb || sqlite3_get_autocommit(m_pDb)) return m_pDb != nullptr;
  CDBTable scratch;
  return Execute(scratch, "ROLLBACK TRANSACTION;");
}

bool CSQLiteLayer::IsInTransaction() const { return m_bTransaction && m_pDb && !sqlite3_get_autocommit(m_pDb); }

bool CSQLiteLayer::IsLastErrorNotADatabase() const {
  // The low byte of an extended result code is its primary code: SQLITE_CORRUPT_VTAB is 267, and
  // 267 & 0xFF is 11, SQLITE_CORRUPT.
  const int nPrimary = m_nLastError & 0xFF;
  return nPrimary == SQLITE_NOTADB || nPrimary == SQLITE_CORRUPT;
}

bool CSQLiteLayer::ReportText(const std::string& strError, const char* pszLetter, const char* pszStage,
                              const std::string& strKey) {
  Log("database", strError + " [" + pszLetter + ", " + pszStage + ", " + strKey + "]", 100);
  return false;
}

bool CSQLiteLayer::ReportError(int nCode, const char* pszLetter, const char* pszStage, const std::string& strKey) {
  m_nLastError = nCode;
  // Reads the connection's current message, so callers report before they reset the statement or
  // make another call on the connection.
  return ReportText(m_pDb ? sqlite3_errmsg(m_pDb) : sqlite3_errstr(nCode), pszLetter, pszStage, strKey);
}

bool CSQLiteLayer::CheckUsable(const char* pszLetter, const std::string& strKey) {
  if (!m_pDb) {
    m_nLastError = SQLITE_MISUSE;
    return ReportText("no database is open", pszLetter, "prepair", strKey);
  }
  // SQLite can roll back by itself, for instance on a full disk. Autocommit is then on while
  // m_bTransaction is still true, and a further write would be final on its own although the
  // earlier ones are lost. Blob calls are refused until Commit or Rollback lowers the flag; Commit
  // then fails, which tells the caller that the transaction was not kept.
  if (m_bTransaction && sqlite3_get_autocommit(m_pDb)) {
    m_nLastError = SQLITE_ABORT;
    return ReportText("the transaction was rolled back after an earlier failure", pszLetter, "prepair", strKey);
  }
  return true;
}

sqlite3_stmt* CSQLiteLayer::GetStatement(const std::string& strTable, EBlobStatement eStatement,
                                         const char* pszLetter, const std::string& strKey) {
  if (!IsTableName(strTable)) {
    m_nLastError = SQLITE_MISUSE;
    ReportText("not a table name", pszLetter, "prepair", strTable);
    return nullptr;
  }
  // A reference into the map: prepare writes the new statement straight into its slot, and later
  // calls for the same table and kind reuse it. A failed prepare puts null back, so the next call
  // tries again.
  sqlite3_stmt*& pStatement = m_statements[strTable].statements[eStatement];
  if (pStatement) return pStatement;
  const std::string strSql = BlobStatementText(eStatement, strTable);
  const int nCode = sqlite3_prepare_v2(m_pDb, strSql.c_str(), static_cast<int>(strSql.size()), &pStatement, nullptr);
  if (nCode != SQLITE_OK) {
    sqlite3_finalize(pStatement);
    pStatement = nullptr;
    ReportError(nCode, pszLetter, "prepair", strKey);
  }
  return pStatement;
}

bool CSQLiteLayer::CreateTable(const std::string& strTable) {
  if (!m_pDb) {
    m_nLastError = SQLITE_MISUSE;
    return ReportText("no database is open", "C", "exec", strTable);
  }
  if (!IsTableName(strTable)) {
    m_nLastError = SQLITE_MISUSE;
    return ReportText("not a table name", "C", "exec", strTable);
  }
  // IF NOT EXISTS leaves an existing table and its rows alone. Even then the schema is read, so a
  // file that is no database fails here.
  const std::string strSql = "CREATE TABLE IF NOT EXISTS " + strTable + " (key TEXT PRIMARY KEY, value BLOB)";
  const int nCode = sqlite3_exec(m_pDb, strSql.c_str(), nullptr, nullptr, nullptr);
  if (nCode != SQLITE_OK) return ReportError(nCode, "C", "exec", strTable);
  m_nLastError = SQLITE_OK;
  return true;
}

bool CSQLiteLayer::SaveBlob(const std::string& strTable, const std::string& strKey, const CZBBuffer& buffer) {
  if (!CheckUsable("W", strKey)) return false;
  sqlite3_stmt* pStatement = GetStatement(strTable, kSave, "W", strKey);
  if (!pStatement) return false;
  // Zeros behind the content: the filler carries no meaning and must not carry old memory.
  const uint32_t nLength = buffer.GetLength();
  // nStored must not be below nLength, or the length of the zero fill would wrap round. LoadBlob
  // returns the filler with the content, so a reader has to know from the content where it ends.
  const uint64_t nStored = StoredBlobLength(nLength);
  m_padded.resize(nStored);
  if (nLength) std::memcpy(m_padded.data(), buffer.GetData(), nLength);
  std::memset(m_padded.data() + nLength, 0, nStored - nLength);

  // SQLITE_STATIC makes no copy: strKey and m_padded must stay unchanged until the bindings are
  // cleared below.
  int nCode = sqlite3_bind_text(pStatement, 1, strKey.data(), static_cast<int>(strKey.size()), SQLITE_STATIC);
  if (nCode == SQLITE_OK) nCode = sqlite3_bind_blob64(pStatement, 2, m_padded.data(), nStored, SQLITE_STATIC);
  if (nCode == SQLITE_OK) nCode = sqlite3_step(pStatement);
  const bool bSaved = nCode == SQLITE_DONE;
  if (!bSaved) ReportError(nCode, "W", "step", strKey);
  // Reset on failure too, because the statement is kept for the next call and an unfinished one
  // can hold a lock.
  sqlite3_reset(pStatement);
  sqlite3_clear_bindings(pStatement);
  if (bSaved) m_nLastError = SQLITE_OK;
  return bSaved;
}

EBlobRead CSQLiteLayer::LoadBlob(const std::string& strTable, const std::string& strKey, CZBBuffer& buffer) {
  if (!CheckUsable("R", strKey)) return EBlobRead::kFailed;
  sqlite3_stmt* pStatement = GetStatement(strTable, kLoad, "R", strKey);
  if (!pStatement) return EBlobRead::kFailed;
  EBlobRead eRead = EBlobRead::kFailed;
  int nCode = sqlite3_bind_text(pStatement, 1, strKey.data(), static_cast<int>(strKey.size()), SQLITE_STATIC);
  if (nCode == SQLITE_OK) nCode = sqlite3_step(pStatement);
  if (nCode == SQLITE_ROW) {
    const int nBytes = sqlite3_column_bytes(pStatement, 0);
    const void* pData = sqlite3_column_blob(pStatement, 0);
    buffer.Rewind();
    // Copies while the statement still stands on its row; SQLite's pointer dies with the reset. A
    // zero-length blob writes nothing and still counts as found.
    if (nBytes > 0 && pData) buffer.WriteBytes(pData, static_cast<uint32_t>(nBytes));
    buffer.Rewind();
    if (buffer.IsFailed()) {
      ReportText("the blob does not fit the buffer", "R", "step", strKey);
    } else {
      eRead = EBlobRead::kFound;
    }
  } else if (nCode == SQLITE_DONE) {
    eRead = EBlobRead::kMissing;
  } else {
    ReportError(nCode, "R", "step", strKey);
  }
  sqlite3_reset(pStatement);
  sqlite3_clear_bindings(pStatement);
  if (eRead != EBlobRead::kFailed) m_nLastError = SQLITE_OK;
  return eRead;
}

bool CSQLiteLayer::DeleteBlob(const std::string& strTable, const std::string& strKey) {
  if (!CheckUsable("D", strKey)) return false;
  sqlite3_stmt* pStatement = GetStatement(strTable, kDelete, "D", strKey);
  if (!pStatement) return false;
  int nCode = sqlite3_bind_text(pStatement, 1, strKey.data(), static_cast<int>(strKey.size()), SQLITE_STATIC);
  if (nCode == SQLITE_OK) nCode = sqlite3_step(pStatement);
  // A key that is not in the table also ends in SQLITE_DONE, so deleting it twice succeeds both
  // times.
  const bool bDeleted = nCode == SQLITE_DONE;
  if (!bDeleted) ReportError(nCode, "D", "step", strKey);
  sqlite3_reset(pStatement);
  sqlite3_clear_bindings(pStatement);
  if (bDeleted) m_nLastError = SQLITE_OK;
  return bDeleted;
}

bool CSQLiteLayer::BackupTo(const std::string& strPath) {
  if (!m_pDb) {
    m_nLastError = SQLITE_MISUSE;
    return ReportText("no database is open", "B", "backup", strPath);
  }
  sqlite3* pCopy = nullptr;
  int nCode = sqlite3_open_v2(strPath.c_str(), &pCopy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  std::string strError;
  if (nCode == SQLITE_OK) {
    sqlite3_busy_timeout(pCopy, kBusyTimeoutMs);
    // The copy's pages reach the disk with its commit, before anyone renames it into place.
    nCode = sqlite3_exec(pCopy, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
  }
  if (nCode == SQLITE_OK) {
    sqlite3_backup* pBackup = sqlite3_backup_init(pCopy, "main", m_pDb, "main");
    if (!pBackup) {
      // The backup's errors are kept on the destination connection, hence pCopy here and in the
      // message below.
      nCode = sqlite3_errcode(pCopy);
    } else {
      // -1 copies all remaining pages in one call, so no write can come between two parts of the
      // copy.
      nCode = sqlite3_backup_step(pBackup, -1);
      // Called after a failed step as well, since it frees the backup. SQLITE_DONE gives way to
      // its result, SQLITE_OK when all went well; an earlier error keeps its place.
      const int nFinish = sqlite3_backup_finish(pBackup);
      if (nCode == SQLITE_DONE) nCode = nFinish;
    }
  }
  if (nCode != SQLITE_OK) strError = pCopy ? sqlite3_errmsg(pCopy) : sqlite3_errstr(nCode);
  if (pCopy && sqlite3_close(pCopy) != SQLITE_OK && nCode == SQLITE_OK) {
    nCode = SQLITE_ERROR;
    strError = "cannot close the copy";
  }
  if (nCode != SQLITE_OK) {
    m_nLastError = nCode;
    return ReportText(strError.empty() ? std::string(sqlite3_errstr(nCode)) : strError, "B", "backup", strPath);
  }
  m_nLastError = SQLITE_OK;
  return true;
}

bool CheckSQLiteFile(const std::string& strPath, std::string* pError) {
  sqlite3* pDb = nullptr;
  // Read-only without the create flag: a missing file is an error and is not made.
  int nCode = sqlite3_open_v2(strPath.c_str(), &pDb, SQLITE_OPEN_READONLY, nullptr);
  std::string strResult;
  if (nCode == SQLITE_OK) {
    sqlite3_stmt* pStatement = nullptr;
    nCode = sqlite3_prepare_v2(pDb, "PRAGMA quick_check", -1, &pStatement, nullptr);
    if (nCode == SQLITE_OK && (nCode = sqlite3_step(pStatement)) == SQLITE_ROW) {
      const unsigned char* pszText = sqlite3_column_text(pStatement, 0);
      // A database that passes gives the one row "ok"; otherwise the first row names a problem,
      // and that one alone is reported.
      strResult = pszText ? reinterpret_cast<const char*>(pszText) : "";
      nCode = SQLITE_OK;
    }
    sqlite3_finalize(pStatement);
  }
  std::string strError;
  if (nCode != SQLITE_OK) strError = pDb ? sqlite3_errmsg(pDb) : sqlite3_errstr(nCode);
  else if (strResult != "ok") strError = "damaged: " + strResult;
  sqlite3_close(pDb);
  if (pError) *pError = strError;
  return strError.empty();
}
