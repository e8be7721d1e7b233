// The Data Manager's store, the reports its data files share, and backup and restore.
#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "datamanager/BackupFolder.h"
#include "datamanager/BackupRestore.h"
#include "datamanager/DataFile.h"
#include "datamanager/DataManager.h"
#include "datamanager/DMPassingList.h"
#include "datamanager/DMRunList.h"
#include "datamanager/DataStore.h"
#include "foundation/Datablock.h"
#include "kernel/MessageIds.h"

// --- the store -------------------------------------------------------------------------------

void CDataManager::OpenStore() { m_pStore->Open(); }

void CDataManager::CloseStore() { m_pStore->Close(); }

// A backup's blobs leave every flag as it is: the data store does not hold them yet.
bool CDataManager::SaveBlob(const std::string& strKey, const CZBBuffer& buffer, bool* pChanged) {
  if (!m_pBackupStore) return m_pStore->SaveBlob(strKey, buffer, pChanged);
  const bool bSaved = m_pBackupStore->SaveBlob(strKey, buffer, nullptr);
  m_bBackupStoreFailed |= !bSaved;
  return bSaved;
}

EBlobRead CDataManager::LoadBlob(const std::string& strKey, CZBBuffer& buffer) {
  return (m_pBackupStore ? m_pBackupStore : m_pStore.get())->LoadBlob(strKey, buffer);
}

bool CDataManager::DeleteBlob(const std::string& strKey, bool* pPending) {
  if (!m_pBackupStore) return m_pStore->DeleteBlob(strKey, pPending);
  const bool bDeleted = m_pBackupStore->DeleteBlob(strKey, nullptr);
  m_bBackupStoreFailed |= !bDeleted;
  return bDeleted;
}

// --- the data files' reports ---------------------------------------------------------------

void CDataManager::ReportFileFailure(const std::string& strPath, const std::string& strName, bool bWrite) {
  m_pFiles->ReportFileFailure(strPath, strName, bWrite);
}

bool CDataManager::ClearReadOnly(const std::string& strPath) { return m_pFiles->ClearReadOnly(strPath); }

// --- backup and restore --------------------------------------------------------------------

std::string CDataManager::GetRestoreFolder() const {
  // Beside "Data/", on its file system, so that the files are renamed in at the end.
  std::string strProduct = m_setup.strDataFolder;
  if (!strProduct.empty() && strProduct.back() != '/') strProduct += '/';
  return strProduct + "Data.restore/";
}

void CDataManager::RecoverRestore() {
  std::string strReport;
  const backuprestore::ERestoreRecovery eFound =
      backuprestore::RecoverRestore(m_strDataFolder, GetRestoreFolder(), strReport);
  if (eFound == backuprestore::ERestoreRecovery::kNone) return;
  const bool bWarn = eFound != backuprestore::ERestoreRecovery::kNothingChanged;
  ShowMessageBox("backuprestore", "Restore cut off", strReport, bWarn ? 10 : 50);
}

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
  // What changed reaches the files first; what they do not take the backup takes from memory.
  SaveAll();
  CBackupFolder folder;
  // A missing folder is made: a backup that copied nothing into it must not be answered as done.
  if (!folder.Open(strText, GetBackupRoots(), true)) {
    Log("backupcreate", "Backup to directory [ " + strText + " ] refused: " + folder.GetError() + strAsker, 10, 0);
    return nullptr;
  }
  std::string strError;
  if (!WriteBackup(folder, strError)) {
    Log("backupcreate",
        "Backup to directory " + folder.GetPath() + " failed, the earlier backup there is kept: " + strError + strAsker,
        10, 0);
    return nullptr;
  }
  if (!strError.empty()) Log("backupcreate", "Backup to directory " + folder.GetPath() + " left " + strError, 50, 0);
  Log("backupcreate", "Backup created to directory: " + folder.GetPath() + strAsker, 100, 0);
  return NewAnnouncement(message);
}

bool CDataManager::WriteBackup(const CBackupFolder& folder, std::string& strError) {
  backuprestore::CBackupWriter writer(m_strDataFolder, folder);
  if (!writer.Begin(strError) || !writer.CopyStore(m_pStore.get(), strError)) return false;
  // On top of the copies, what memory holds: every list's image and the blobs not yet saved,
  // through the lists' own saves (a data disk that is full holds less than memory).
  CDataStore store(this, writer.GetStagedPath(CDataStore::kFileName));
  if (!store.Open() || !store.Begin()) {
    strError = "the store of the backup cannot be written";
    return false;
  }
  SDataFileSink sink;
  sink.write = [&writer](const std::string& strName, const CDatablock& image, std::string& strWhy) {
    return writer.WriteFile(strName, image.GetData(), image.GetLength(), strWhy);
  };
  sink.copy = [&writer](const std::string& strPath, const std::string& strName, std::string& strWhy) {
    return writer.CopyFile(strPath, strName, strWhy);
  };
  m_pFiles->SetSink(&sink);
  m_pBackupStore = &store;
  m_bBackupStoreFailed = false;
  SaveFields(true);
  for (EDMList eList : {kTrackList, kEventList, kRunList, kMergeList, kTxTranslationList, kChampionshipList,
                        kSettingList})
    if (CDMList* pList = GetList(eList)) pList->Save(true);
  m_pBackupStore = nullptr;
  m_pFiles->SetSink(nullptr);
  const bool bStored = !m_bBackupStoreFailed && store.Commit();
  store.Close();
  if (!sink.strError.empty()) {
    strError = sink.strError;
    return false;
  }
  if (!bStored) {
    strError = "the store of the backup did not take the containers";
    return false;
  }
  writer.Adopt(CDataStore::kFileName);
  if (CDMPassingList* pPassings = GetPassingList(); pPassings && !pPassings->WriteBackup(writer, strError)) return false;
  return writer.CopyRest(strError) && writer.Commit(strError);
}

std::string CDataManager::FindRangePastPassings(const backuprestore::CDataRestore& restore) {
  const std::vector<std::string>& staged = restore.GetNames();
  auto isStaged = [&](const std::string& strName) {
    return std::find(staged.begin(), staged.end(), strName) != staged.end();
  };
  auto exists = [](const std::string& strPath) {
    std::error_code ec;
    return std::filesystem::is_regular_file(strPath, ec);
  };
  // The passing file that the restored set will use: a staged one replaces both names.
  const bool bPassingsStaged = isStaged(CDMPassingList::kFileName) || isStaged(CDMPassingList::kLegacyFileName);
  std::string strPassings;
  for (const char* pszName : {CDMPassingList::kLegacyFileName, CDMPassingList::kFileName}) {
    const std::string strPath = restore.GetResultPath(pszName);
    if (strPassings.empty() && (!bPassingsStaged || isStaged(pszName)) && exists(strPath)) strPassings = strPath;
  }
  std::error_code ec;
  const uint64_t nSize = strPassings.empty() ? 0 : std::filesystem::file_size(strPassings, ec);
  const uint64_t nRecords = ec || nSize < CDMPassingList::kHeaderSize
                                ? 0
                                : (nSize - CDMPassingList::kHeaderSize) / CDMPassingList::kRecordSize;
  // The run file that the load will read: the older one while it is there.
  for (const char* pszName : {"RunSetup.dat", "Runs.data"}) {
    const std::string strPath = restore.GetResultPath(pszName);
    if (exists(strPath)) return CDMRunList::FindRangePastRecords(*this, strPath, nRecords);
  }
  return std::string();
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
  // The files it replaces are kept: they must hold every change announced before it.
  SaveAll();
  const std::string strUnsaved = UnsavedText();
  if (!strUnsaved.empty()) return fail("the changes to " + strUnsaved + " are not on disk, and the restore would lose them");
  backuprestore::CDataRestore restore(m_strDataFolder, m_strBackupFolder, GetRestoreFolder());
  std::string strError;
  if (!restore.Stage(folder, strError)) return fail(strError);
  // A set whose runs own records its passing file lacks would give them another race's.
  const std::string strPast = FindRangePastPassings(restore);
  if (!strPast.empty()) return fail("a run's range reaches past the passing file: " + strPast);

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
  Log("backuprestore", "Backup restored from directory: " + folder.GetPath() + strAsker + "; the files it replaced are in " +
                           restore.GetKeptFolder(),
      100, 0);
  ResetClients();
  LoadAll();
  return nullptr;
}
