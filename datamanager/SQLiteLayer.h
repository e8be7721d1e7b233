#pragma once
#include <map>
#include <string>
#include <vector>

#include "datamanager/DBLayer.h"

struct sqlite3;
struct sqlite3_stmt;

// CDBLayer on SQLite 3. Statements are compiled with sqlite3_prepare_v2, which recompiles by
// itself after a schema change, so nothing here retries without end. The blob statements of a
// table are compiled once and kept until Close.
//
// Transactions: while one begun by Begin is open, a blob operation that finds SQLite has ended
// it by itself (after a full disk or an I/O error rolled it back) fails, so that the rest of a
// save never lands piece by piece outside the transaction it belongs to.
class CSQLiteLayer : public CDBLayer {
 public:
  explicit CSQLiteLayer(CZBLogWriter* pOwner);
  ~CSQLiteLayer() override;

  void Close() override;
  bool Execute(CDBTable& result, const std::string& strStatement) override;
  bool IsOpen() const override { return m_pDb != nullptr; }
  bool Connect(const std::string& strDatabase, const std::string& strUser, const std::string& strPassword,
               const std::string& strHost, int nPort) override;

  bool Begin() override;
  bool Commit() override;
  bool Rollback() override;
  bool IsInTransaction() const override;

  bool CreateTable(const std::string& strTable) override;
  bool SaveBlob(const std::string& strTable, const std::string& strKey, const CZBBuffer& buffer) override;
  EBlobRead LoadBlob(const std::string& strTable, const std::string& strKey, CZBBuffer& buffer) override;
  bool DeleteBlob(const std::string& strTable, const std::string& strKey) override;
  bool BackupTo(const std::string& strPath) override;
  bool IsLastErrorNotADatabase() const override;

  // How long a statement waits for a lock held by another connection before it fails.
  static constexpr int kBusyTimeoutMs = 2000;

 private:
  enum EBlobStatement { kSave, kLoad, kDelete, kBlobStatements };
  struct STableStatements {
    sqlite3_stmt* statements[kBlobStatements] = {};
  };

  // The kept statement of the table, compiled on first use; null (reported) when it cannot be.
  sqlite3_stmt* GetStatement(const std::string& strTable, EBlobStatement eStatement, const char* pszLetter,
                             const std::string& strKey);
  // False, reported, when a blob operation cannot run now: no connection, or its transaction
  // was ended by SQLite.
  bool CheckUsable(const char* pszLetter, const std::string& strKey);
  // The "database" report of a failed stage; false, for the caller's return.
  bool ReportError(int nCode, const char* pszLetter, const char* pszStage, const std::string& strKey);
  bool ReportText(const std::string& strError, const char* pszLetter, const char* pszStage, const std::string& strKey);
  void FinalizeStatements();

  sqlite3* m_pDb = nullptr;
  std::string m_strDatabase;
  bool m_bTransaction = false;
  int m_nLastError = 0;
  std::map<std::string, STableStatements> m_statements;
  // The padded copy of the blob being saved, kept to spare an allocation per blob.
  std::vector<uint8_t> m_padded;
};

// Whether the file is an SQLite database that reads whole ("PRAGMA quick_check" says "ok");
// opened read-only, so the file is never changed. *pError says why not.
bool CheckSQLiteFile(const std::string& strPath, std::string* pError);
