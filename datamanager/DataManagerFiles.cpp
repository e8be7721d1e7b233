// The Data Manager's store, the reports its data files share, and backup and restore.
#include <string>
#include <vector>

#include "datamanager/BackupFolder.h"
#include "datamanager/BackupRestore.h"
#include "datamanager/DataFile.h"
#include "datamanager/DataManager.h"
#include "datamanager/DataStore.h"
#include "kernel/MessageIds.h"

// --- the store -------------------------------------------------------------------------------

void CDataManager::OpenStore() { m_pStore->Open(); }

void CDataManager::CloseStore() { m_pStore->Close(); }

bool CDataManager::SaveBlob(const std::string& strKey, const CZBBuffer& buffer, bool* pChanged) {
  return m_pStore->SaveBlob(strKey, buffer, pChanged);
}

EBlobRead CDataManager::LoadBlob(const std::string& strKey, CZBBuffer& buffer) {
  return m_pStore->LoadBlob(strKey, buffer);
}

bool CDataManager::DeleteBlob(const std::string& strKey, bool* pPending) {
  return m_pStore->DeleteBlob(strKey, pPending);
}

// --- the data files' reports ---------------------------------------------------------------

void CDataManager::ReportFileFailure(const std::string& strPath, const std::string& strName, bool bWrite) {
  m_pFiles->ReportFileFailure(strPath, strName, bWrite);
}

bool CDataManager::ClearReadOnly(const std::string& strPath) { return m_pFiles->ClearReadOnly(strPath); }

// --- backup and restore --------------------------------------------------------------------

std::vector<std::string> CDataManager::GetBackupRoots() {
  std::string strRoots;
  KernelGetSetting(backupfolder::kRootsSetting, strRoots, backupfolder::kDefaultRoots);
  if (strRoots.empty()) strRoots = backupfolder::kDefaultRoots;
  return backupfolder::ParseRoots(strRoots, m_setup.strDataFolder);
}

std::unique_ptr<CMessage> CDataManager::OnBackup(CMessage& message) {
  const std::string strText = message.GetString();
  if (message.IsFailed()) {
    DropRequest(message, "the folder text is cut short");
    return nullptr;
  }
  const std::string strAsker = " (asked by " + AddressText(message.m_From) + ")";
  // What changed reaches the files first, so that the copy is the data as it stands.
  SaveAll();
  CBackupFolder folder;
  if (!folder.Open(strText, GetBackupRoots(), true)) {
    Log("backupcreate", "Backup to directory [ " + strText + " ] refused: " + folder.GetError() + strAsker, 10, 0);
    return nullptr;
  }
  std::string strError;
  if (!backuprestore::CopyDataFolder(m_strDataFolder, m_pStore.get(), folder, strError)) {
    Log("backupcreate", "Backup to directory " + folder.GetPath() + " failed: " + strError + strAsker, 10, 0);
    return nullptr;
  }
  Log("backupcreate", "Backup created to directory: " + folder.GetPath() + strAsker, 100, 0);
  return NewAnnouncement(message);
}

std::unique_ptr<CMessage> CDataManager::OnRestore(CMessage& message) {
  const std::string strText = message.GetString();
  const uint32_t nMove = message.GetUInt();
  if (message.IsFailed()) {
    DropRequest(message, "the folder text or the move flag is cut short");
    return nullptr;
  }
  const std::string strAsker = " (asked by " + AddressText(message.m_From) + ")";
  auto fail = [&](const std::string& strWhy) {
    Log("backuprestore", "Restore from directory [ " + strText + " ] failed, nothing changed: " + strWhy + strAsker,
        10, 0);
    return nullptr;
  };
  CBackupFolder folder;
  if (!folder.Open(strText, GetBackupRoots(), false)) return fail(folder.GetError());
  // Staged beside "Data/", on its file system, so that the files are renamed in at the end.
  std::string strProduct = m_setup.strDataFolder;
  if (!strProduct.empty() && strProduct.back() != '/') strProduct += '/';
  backuprestore::CDataRestore restore(m_strDataFolder, m_strBackupFolder, strProduct + "Data.restore/");
  std::string strError;
  if (!restore.Stage(folder, strError)) return fail(strError);

  // Nothing has changed so far. Now the files in use are let go and replaced.
  CDMList* pPassings = GetList(kPassingList);
  if (pPassings) pPassings->Close();
  CloseStore();
  if (!restore.Replace(strError)) {
    // Undone: the files are those of the data in memory, which carries on.
    OpenStore();
    if (pPassings) pPassings->Open();
    return fail(strError);
  }
  if (nMove && !restore.RemoveSources(folder, strError))
    Log("backuprestore", "The restored files stay in " + folder.GetPath() + ": " + strError, 50, 0);
  Log("backuprestore", "Backup restored from directory: " + folder.GetPath() + strAsker, 100, 0);
  ResetClients();
  LoadAll();
  return nullptr;
}
