#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "datamanager/DBTable.h"

class CZBBuffer;
class CZBLogWriter;

// What a blob read came to.
enum class EBlobRead {
  kFound,    // the buffer holds the stored bytes, rewound
  kMissing,  // no such key: the buffer is untouched (empty for the callers); nothing is logged
  kFailed,   // the store could not answer: reported, the buffer untouched
};

// The Data Manager's SQL layer: a database reached by type name, one table of named blobs, and
// transactions around a save. No SQL is ever built from a text that is not the layer's own:
// there is no statement dictionary with parameters substituted into its texts, no quoting and
// no assignment or column-definition texts. Keys and blobs are always bound, never written into
// SQL, and so are the named parameters of a statement run by Execute (DBTable.h).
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
  // Runs one statement of the layer's own, its named parameters bound to the result's. A query
  // puts every row into the result (its table named by the first column's table); an INSERT
  // answers with the one column "lastrowid", a CREATE, DELETE, UPDATE or REPLACE with
  // "affectedrows", the rows it changed, each in one row of the table "response". False when it
  // failed or a parameter has no value (the result then holds the error text).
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
