#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CZBBuffer;
class CZBLogWriter;

// The result of a statement run by CDBLayer::Execute: the columns' names and every row's
// values as texts (a null value is an empty text), or the error text when it failed.
class CDBTable {
 public:
  CDBTable() = default;
  CDBTable(const CDBTable&) = delete;
  CDBTable& operator=(const CDBTable&) = delete;
  virtual ~CDBTable() { Clear(); }

  // Drops rows, columns and texts.
  void Clear();
  // Starts a result: the statement, its table ("empty" when none) and the error text.
  void Init(uint32_t nColumns, const std::string& strStatement, const std::string& strTable,
            const std::string& strError);
  void AddColumn(const std::string& strName);
  void AddRow();
  // The value of a column of the last row.
  void SetValue(uint32_t nColumn, const std::string& strValue);

  size_t GetColumnCount() const { return m_columns.size(); }
  size_t GetRowCount() const { return m_rows.size(); }
  const std::string& GetColumnName(size_t nColumn) const { return m_columns.at(nColumn); }
  const std::string& GetValue(size_t nRow, size_t nColumn) const { return m_rows.at(nRow).at(nColumn); }
  const std::string& GetStatement() const { return m_strStatement; }
  const std::string& GetTableName() const { return m_strTable; }
  const std::string& GetError() const { return m_strError; }

 private:
  std::string m_strStatement;
  std::string m_strTable;
  std::string m_strError;
  uint32_t m_nColumns = 0;
  std::vector<std::string> m_columns;
  std::vector<std::vector<std::string>> m_rows;
};

// What a blob read came to.
enum class EBlobRead {
  kFound,    // the buffer holds the stored bytes, rewound
  kMissing,  // no such key: the buffer is untouched (empty for the callers); nothing is logged
  kFailed,   // the store could not answer: reported, the buffer untouched
};

// The Data Manager's SQL layer: a database reached by type name, one table of named blobs, and
// transactions around a save. Only the part the system uses exists: no statement dictionary,
// parameter substitution, quoting or column definitions, so no SQL is ever built from a text
// that is not the layer's own. Keys and blobs are always bound, never written into SQL.
//
// Errors: every failed step is reported to the owner's log, and every operation tells whether
// it succeeded, so that a caller keeps its changed flag when its data did not reach the store.
// Blob operations report with label "database" (priority 100) the text
// "<error> [<operation letter>, <stage>, <key or table>]" (letters "C" create, "W" write,
// "R" read, "D" delete); statements run by Execute with "SQLitelayerSQLError" (priority 10)
// and, after a statement that succeeded, a "SQLitelayerProfile" line (priority 240) with its
// time; a failed connection with "SQLitelayerConnect" (priority 10).
//
// Used on one thread only (the Data Manager's); the owner's log must outlive the layer.
class CDBLayer {
 public:
  // pOwner's Log receives the layer's items; null: nothing is logged.
  explicit CDBLayer(CZBLogWriter* pOwner);
  CDBLayer(const CDBLayer&) = delete;
  CDBLayer& operator=(const CDBLayer&) = delete;
  virtual ~CDBLayer() = default;

  virtual void Close() = 0;
  // Runs one statement of the layer's own, every row into the result. False when it failed
  // (the result then holds the error text).
  virtual bool Execute(CDBTable& result, const std::string& strStatement) = 0;
  virtual bool IsOpen() const = 0;
  // Opens the database, creating it when missing. The three texts and the integer are kept by
  // the interface for other back ends; SQLite uses none of them.
  virtual bool Connect(const std::string& strDatabase, const std::string& strUser, const std::string& strPassword,
                       const std::string& strHost, int nPort) = 0;

  // Transactions. Each reports its failure and returns false; a failed Commit leaves the
  // transaction open for the caller's Rollback.
  virtual bool Begin() { return false; }
  virtual bool Commit() { return false; }
  virtual bool Rollback() { return false; }
  // Whether a transaction begun here is still open (SQLite may end one by itself after a
  // failed statement, such as a full disk).
  virtual bool IsInTransaction() const { return false; }

  // "CREATE TABLE IF NOT EXISTS <table> (key TEXT PRIMARY KEY, value BLOB)". The table name is
  // the caller's own constant, never outside text.
  virtual bool CreateTable(const std::string& strTable) = 0;
  // Stores the buffer's bytes (from its start to its length) under the key, one row per key.
  // The stored value is padded with zeros to the next multiple of 4096 bytes (a length that is
  // a multiple gains a whole 4096): its readers read their own content and ignore the tail.
  virtual bool SaveBlob(const std::string& strTable, const std::string& strKey, const CZBBuffer& buffer) = 0;
  // Writes the stored bytes at the start of the buffer (give it empty) and rewinds it.
  virtual EBlobRead LoadBlob(const std::string& strTable, const std::string& strKey, CZBBuffer& buffer) = 0;
  // Removes the key's row; a missing key is no failure.
  virtual bool DeleteBlob(const std::string& strTable, const std::string& strKey) = 0;

  // Copies the whole open database, as one consistent state, into a new database file at the
  // path (which must not exist yet). False, reported, when it could not.
  virtual bool BackupTo(const std::string& strPath) = 0;
  // Whether the last failure found that the file is not a database of this back end (or one
  // damaged past reading): such a file can only be moved aside.
  virtual bool IsLastErrorNotADatabase() const { return false; }

 protected:
  void Log(const std::string& strLabel, const std::string& strText, uint8_t nPriority) const;

 private:
  CZBLogWriter* m_pOwner;
};

// The unit in which blobs are stored.
constexpr uint32_t kBlobUnit = 4096;
// The stored length of a blob of n bytes: the next multiple of the unit above n.
constexpr uint64_t StoredBlobLength(uint64_t n) { return (n / kBlobUnit + 1) * kBlobUnit; }

// A connected layer of that type ("sqlite" or "sqlite3"), or null when the type is unknown or
// the connection failed (reported by the layer).
std::unique_ptr<CDBLayer> CreateDBLayer(const std::string& strType, const std::string& strDatabase,
                                        const std::string& strUser, const std::string& strPassword,
                                        const std::string& strHost, int nPort, CZBLogWriter* pOwner);
