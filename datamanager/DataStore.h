#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "datamanager/DBLayer.h"

class CZBBuffer;
class CZBLogWriter;

// The Data Manager's key/value store "Objects.data": one named blob per event, run and merge
// (their competitors, categories, announcements and merge rows), in the table "file" of an
// SQLite database reached through CDBLayer.
//
// Opening: a file that is not a database (or one damaged past reading) is moved aside, with
// its journal, and a new store is made; a store that cannot be opened at all leaves the Data
// Manager running without it: every blob operation then fails with a report, and Begin tries
// to open it again, so each save retries.
//
// Blobs and changed flags. A caller passes the changed flag of what it saves (or the pending
// flag of what it deletes): the flag is cleared only when the operation succeeded, so a
// failure leaves it set for the next save. Inside a transaction (Begin to Commit) success is
// provisional: when the commit fails, the transaction is rolled back and every flag that was
// cleared in it is set again. A flag given inside a transaction must live until its Commit;
// outside one, each operation is its own transaction and final at once.
//
//   store.Begin();                                  // SaveAll's first step
//   store.SaveBlob("event80000003", image, &m_bChanged);
//   store.Commit();                                 // false: m_bChanged is set again
//
// Everything runs on the Data Manager's thread; the log writer must outlive the store.
class CDataStore {
 public:
  static constexpr const char* kFileName = "Objects.data";
  static constexpr const char* kTable = "file";
  static constexpr const char* kLayerType = "sqlite";

  CDataStore(CZBLogWriter* pLog, std::string strPath);
  ~CDataStore();
  CDataStore(const CDataStore&) = delete;
  CDataStore& operator=(const CDataStore&) = delete;

  // Closes any open store, opens the file and makes its table (OpenStore). False, reported,
  // when no store could be opened.
  bool Open();
  // Ends an open transaction (rolled back, its cleared flags set again) and closes the store.
  void Close();
  bool IsOpen() const { return m_pLayer != nullptr; }
  const std::string& GetPath() const { return m_strPath; }

  // Begins a transaction, first opening the store when none is open. False (reported) when no
  // transaction could begin: the operations that follow then run one by one, each final.
  bool Begin();
  // Commits the transaction of Begin. A failed commit is rolled back and the flags cleared in
  // the transaction are set again; false, reported. True when no transaction was open.
  bool Commit();
  // Undoes the transaction of Begin: its cleared flags are set again. Nothing without one.
  void Rollback();
  bool IsInTransaction() const { return m_bTransaction; }
  // A blob operation or the commit failed since the last Begin: changes wait in memory.
  bool HasFailed() const { return m_bFailed; }

  // The blob operations on the table "file" (see CDBLayer). A given flag is cleared on success.
  bool SaveBlob(const std::string& strKey, const CZBBuffer& buffer, bool* pChanged = nullptr);
  EBlobRead LoadBlob(const std::string& strKey, CZBBuffer& buffer);
  bool DeleteBlob(const std::string& strKey, bool* pPending = nullptr);

  // Copies the open store, as one consistent state, into a new database file at the path.
  bool BackupTo(const std::string& strPath);

  // The layer, for the store's own tests; null while no store is open.
  CDBLayer* GetLayer() const { return m_pLayer.get(); }

 private:
  // Moves the file that is not a database, with its journal, out of the way; false, reported,
  // when it could not (the store then stays closed).
  bool MoveAside();
  // A layer with its table; bNotADatabase tells whether the file is what failed.
  bool Connect(bool& bNotADatabase);
  void ClearedInTransaction(bool* pFlag);
  // A blob operation without a store.
  bool ReportNoStore(const char* pszLetter, const std::string& strKey) const;
  void Log(const std::string& strLabel, const std::string& strText, uint8_t nPriority) const;

  CZBLogWriter* m_pLog;
  std::string m_strPath;
  std::unique_ptr<CDBLayer> m_pLayer;
  bool m_bTransaction = false;
  bool m_bFailed = false;
  // The flags cleared inside the open transaction, set again if it does not commit.
  std::vector<bool*> m_cleared;
};
