/*
 * Keeps named blobs in a database file through a CDBLayer and keeps the callers' changed flags in
 * step with what was really stored. Begin opens a layer when there is none, the blob calls go to
 * it, and a successful save or delete clears the caller's flag and, inside a transaction,
 * remembers its address in m_cleared. Commit forgets these addresses on success; a failed Commit,
 * a Rollback or a Close sets the flags again through them.
 */
#include "datamanager/DataStore.h"

#include <filesystem>
#include <system_error>

#include "kernel/ZBLogWriter.h"
#include "platform/AtomicFile.h"

namespace {

// The companions SQLite keeps beside a database; a database moved without them would be
// mended from the wrong journal, or a new one spoiled by the old.
constexpr const char* kCompanions[] = {"-journal", "-wal", "-shm"};

}  // namespace

CDataStore::CDataStore(CZBLogWriter* pLog, std::string strPath) : m_pLog(pLog), m_strPath(std::move(strPath)) {}

CDataStore::~CDataStore() { Close(); }

void CDataStore::Log(const std::string& strLabel, const std::string& strText, uint8_t nPriority) const {
  if (m_pLog) m_pLog->Log(strLabel, strText, nPriority, 0);
}

bool CDataStore::Connect(bool& bNotADatabase) {
  bNotADatabase = false;
  m_pLayer = CreateDBLayer(kLayerType, m_strPath, "", "", "", 0, m_pLog);
  if (!m_pLayer) return false;
  // Making the table is the first access to the file's content, since SQLite opens a file without
  // reading it. A file that is no database shows itself here, and the layer must be asked why
  // before it is released.
  if (m_pLayer->CreateTable(kTable)) return true;
  bNotADatabase = m_pLayer->IsLastErrorNotADatabase();
  m_pLayer.reset();
  return false;
}

bool CDataStore::Open() {
  Close();
  bool bNotADatabase = false;
  if (Connect(bNotADatabase)) return true;
  // Only a file judged not to be a database is moved and replaced. After other failures, such as a
  // locked file, it stays where it is and a later Begin tries again.
  return bNotADatabase && MoveAside() && Connect(bNotADatabase);
}

bool CDataStore::MoveAside() {
  std::string strAside, strError;
  if (!platform::MoveFileAside(m_strPath, &strAside, &strError)) {
    Log("storeaside", "The store [ " + m_strPath + " ] is not a database and cannot be moved aside (" + strError +
                          "); it stays closed", 10);
    return false;
  }
  for (const char* pszCompanion : kCompanions) {
    const std::string strFrom = m_strPath + pszCompanion;
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is gone still counts as
    // present and is moved.
    if (!std::filesystem::exists(std::filesystem::symlink_status(strFrom, ec))) continue;
    std::filesystem::rename(strFrom, strAside + pszCompanion, ec);
    if (ec) {
      Log("storeaside", "The store [ " + m_strPath + " ] was moved to [ " + strAside + " ] but its " + pszCompanion +
                            " file cannot follow (" + ec.message() + "); the store stays closed", 10);
      return false;
    }
  }
  Log("storeaside", "The store [ " + m_strPath + " ] is not a database; it is kept as [ " + strAside +
                        " ] and a new store is made", 10);
  return true;
}

void CDataStore::Close() {
  // Needs the layer, so it comes before the reset.
  Rollback();
  m_pLayer.reset();
}

bool CDataStore::Begin() {
  m_cleared.clear();
  m_bTransaction = false;
  m_bFailed = false;
  if (!m_pLayer && !Open()) return false;
  m_bTransaction = m_pLayer->Begin();
  return m_bTransaction;
}

bool CDataStore::Commit() {
  if (!m_bTransaction) return true;
  m_bTransaction = false;
  if (m_pLayer && m_pLayer->Commit()) {
    m_cleared.clear();
    return true;
  }
  // A commit can fail with the transaction still open, as when another process holds a lock, so it
  // is undone before the flags are set again. With three flagged blobs saved, three flags return
  // to true and the report says 3.
  if (m_pLayer) m_pLayer->Rollback();
  for (bool* pFlag : m_cleared) *pFlag = true;
  m_bFailed = true;
  Log("storesave", "The store [ " + m_strPath + " ] did not save; " + std::to_string(m_cleared.size()) +
                       " changes stay marked for the next save", 10);
  m_cleared.clear();
  return false;
}

void CDataStore::Rollback() {
  if (!m_bTransaction) return;
  m_bTransaction = false;
  if (m_pLayer) m_pLayer->Rollback();
  for (bool* pFlag : m_cleared) *pFlag = true;
  m_cleared.clear();
}

void CDataStore::ClearedInTransaction(bool* pFlag) {
  if (!pFlag) return;
  *pFlag = false;
  if (m_bTransaction) m_cleared.push_back(pFlag);
}

bool CDataStore::ReportNoStore(const char* pszLetter, const std::string& strKey) const {
  Log("database", std::string("no store is open [") + pszLetter + ", prepair, " + strKey + "]", 100);
  return false;
}

bool CDataStore::SaveBlob(const std::string& strKey, const CZBBuffer& buffer, bool* pChanged) {
  if (!m_pLayer || !m_pLayer->SaveBlob(kTable, strKey, buffer)) {
    m_bFailed = true;
    return m_pLayer ? false : ReportNoStore("W", strKey);
  }
  ClearedInTransaction(pChanged);
  return true;
}

EBlobRead CDataStore::LoadBlob(const std::string& strKey, CZBBuffer& buffer) {
  if (!m_pLayer) {
    // A failed read does not touch m_bFailed: no change is left waiting by it.
    ReportNoStore("R", strKey);
    return EBlobRead::kFailed;
  }
  return m_pLayer->LoadBlob(kTable, strKey, buffer);
}

bool CDataStore::DeleteBlob(const std::string& strKey, bool* pPending) {
  if (!m_pLayer || !m_pLayer->DeleteBlob(kTable, strKey)) {
    m_bFailed = true;
    return m_pLayer ? false : ReportNoStore("D", strKey);
  }
  ClearedInTransaction(pPending);
  return true;
}

bool CDataStore::BackupTo(const std::string& strPath) {
  if (!m_pLayer) return ReportNoStore("B", strPath);
  return m_pLayer->BackupTo(strPath);
}
