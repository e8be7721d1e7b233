#include "datamanager/BackupRestore.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "datamanager/BackupFolder.h"
#include "datamanager/DataStore.h"
#include "datamanager/SQLiteLayer.h"
#include "platform/AtomicFile.h"
#include "platform/ConfinedFile.h"
#include "platform/FileTransfer.h"

namespace backuprestore {

const char* const kPassingFiles[2] = {"Passings.data", "Passings.dat"};

namespace {

// More entries than any data or backup folder holds; a folder beyond it is refused, not cut.
constexpr size_t kMaxEntries = 10000;
// The store's copy is written under this name and renamed into place once complete.
constexpr const char* kStoreCopy = "Objects.data.backup-copy";
// The files SQLite keeps beside a database.
constexpr const char* kStoreCompanions[] = {"-journal", "-wal", "-shm"};

bool EndsWith(const std::string& strText, const std::string& strEnd) {
  return strText.size() > strEnd.size() && strText.compare(strText.size() - strEnd.size(), strEnd.size(), strEnd) == 0;
}

bool IsPassingFile(const std::string& strName) {
  return strName == kPassingFiles[0] || strName == kPassingFiles[1];
}

void AddFailure(std::string& strError, const std::string& strFailure) {
  if (!strError.empty()) strError += "; ";
  strError += strFailure;
}

bool Exists(const std::string& strPath) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(strPath, ec));
}

bool CopyStore(CDataStore& store, const CBackupFolder& target, std::string& strError) {
  const int fd = target.GetHandle();
  std::string strIgnored;
  // What a killed backup may have left.
  platform::RemoveFileAt(fd, kStoreCopy, &strIgnored);
  for (const char* pszCompanion : kStoreCompanions)
    platform::RemoveFileAt(fd, std::string(kStoreCopy) + pszCompanion, &strIgnored);
  if (!store.BackupTo(platform::PathThroughFolder(fd, kStoreCopy))) {
    platform::RemoveFileAt(fd, kStoreCopy, &strIgnored);
    AddFailure(strError, std::string("the store could not be copied into ") + target.GetPath());
    return false;
  }
  std::string strFailure;
  if (!platform::ReplaceFileAt(fd, kStoreCopy, CDataStore::kFileName, &strFailure)) {
    platform::RemoveFileAt(fd, kStoreCopy, &strIgnored);
    AddFailure(strError, strFailure);
    return false;
  }
  return true;
}

}  // namespace

bool IsRestorableName(const std::string& strName) {
  return (EndsWith(strName, ".data") || EndsWith(strName, ".dat")) && strName.find('/') == std::string::npos;
}

bool CopyDataFolder(const std::string& strDataFolder, CDataStore* pStore, const CBackupFolder& target,
                    std::string& strError) {
  strError.clear();
  platform::CConfinedFolder data;
  if (data.Open(strDataFolder, "") != platform::EConfinedResult::kOk) {
    AddFailure(strError, "the data folder " + strDataFolder + " cannot be opened");
    return false;
  }
  // A copy onto the files themselves would rename the store's copy over the open store.
  struct stat dataStat {}, targetStat {};
  if (::fstat(data.GetHandle(), &dataStat) != 0 || ::fstat(target.GetHandle(), &targetStat) != 0 ||
      (dataStat.st_dev == targetStat.st_dev && dataStat.st_ino == targetStat.st_ino)) {
    AddFailure(strError, "the folder " + target.GetPath() + " is the data folder itself");
    return false;
  }
  std::vector<platform::SConfinedEntry> entries;
  bool bCut = false;
  if (!data.ReadEntries(entries, kMaxEntries, bCut) || bCut) {
    AddFailure(strError, "the data folder " + strDataFolder + " cannot be listed");
    return false;
  }
  const bool bStoreOpen = pStore && pStore->IsOpen();
  for (const platform::SConfinedEntry& entry : entries) {
    if (entry.bFolder || !(EndsWith(entry.strName, ".data") || IsPassingFile(entry.strName))) continue;
    if (entry.strName == CDataStore::kFileName && bStoreOpen) continue;
    std::string strFailure;
    if (!platform::CopyFileAtomicallyAt(data.GetHandle(), entry.strName, target.GetHandle(), entry.strName,
                                        target.GetPath() + "/" + entry.strName, &strFailure))
      AddFailure(strError, strFailure);
  }
  if (bStoreOpen) CopyStore(*pStore, target, strError);
  return strError.empty();
}

CDataRestore::CDataRestore(std::string strDataFolder, std::string strBackupFolder, std::string strStagingFolder)
    : m_strDataFolder(std::move(strDataFolder)),
      m_strBackupFolder(std::move(strBackupFolder)),
      m_strStagingFolder(std::move(strStagingFolder)) {}

CDataRestore::~CDataRestore() { RemoveStaging(); }

void CDataRestore::RemoveStaging() {
  std::error_code ec;
  std::filesystem::remove_all(m_strStagingFolder, ec);
}

bool CDataRestore::Stage(const CBackupFolder& source, std::string& strError) {
  strError.clear();
  m_names.clear();
  RemoveStaging();
  std::error_code ec;
  std::filesystem::create_directories(m_strStagingFolder, ec);
  platform::CConfinedFolder staging;
  if (ec || staging.Open(m_strStagingFolder, "") != platform::EConfinedResult::kOk) {
    strError = "the staging folder " + m_strStagingFolder + " cannot be made";
    return false;
  }
  std::vector<platform::SConfinedEntry> entries;
  bool bCut = false;
  if (!source.GetFolder().ReadEntries(entries, kMaxEntries, bCut) || bCut) {
    strError = "the folder " + source.GetPath() + " cannot be listed";
    return false;
  }
  std::vector<std::string> names;
  for (const platform::SConfinedEntry& entry : entries) {
    if (entry.bFolder || !IsRestorableName(entry.strName)) continue;
    std::string strFailure;
    if (!platform::CopyFileAtomicallyAt(source.GetHandle(), entry.strName, staging.GetHandle(), entry.strName,
                                        m_strStagingFolder + entry.strName, &strFailure)) {
      strError = strFailure;
      RemoveStaging();
      return false;
    }
    names.push_back(entry.strName);
  }
  if (names.empty()) {
    strError = "the folder " + source.GetPath() + " holds no data file";
    RemoveStaging();
    return false;
  }
  if (std::find(names.begin(), names.end(), CDataStore::kFileName) != names.end()) {
    std::string strFailure;
    if (!CheckSQLiteFile(m_strStagingFolder + CDataStore::kFileName, &strFailure)) {
      strError = "the store of " + source.GetPath() + " is not usable: " + strFailure;
      RemoveStaging();
      return false;
    }
  }
  m_names = std::move(names);
  return true;
}

bool CDataRestore::Undo(std::vector<SMove>& moves, std::string& strError) {
  bool bUndone = true;
  for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
    std::error_code ec;
    std::filesystem::rename(it->strTo, it->strFrom, ec);
    if (ec) {
      bUndone = false;
      AddFailure(strError, "cannot move " + it->strTo + " back (" + ec.message() + ")");
    }
  }
  moves.clear();
  platform::FlushFolder(m_strDataFolder);
  platform::FlushFolder(m_strBackupFolder);
  return bUndone;
}

bool CDataRestore::Replace(std::string& strError) {
  strError.clear();
  if (m_names.empty()) {
    strError = "nothing is staged";
    return false;
  }
  std::error_code ec;
  std::filesystem::create_directories(m_strBackupFolder, ec);
  if (ec) {
    strError = "the folder " + m_strBackupFolder + " cannot be made (" + ec.message() + ")";
    return false;
  }
  // What the staged files replace: each of the same name; the store with its journal whatever
  // the source holds (a store kept beside the restored files would not match them); the
  // passing file under both its names when the source holds it under either.
  std::vector<std::string> replaced = m_names;
  replaced.push_back(CDataStore::kFileName);
  for (const char* pszCompanion : kStoreCompanions) replaced.push_back(std::string(CDataStore::kFileName) + pszCompanion);
  if (std::any_of(m_names.begin(), m_names.end(), IsPassingFile))
    replaced.insert(replaced.end(), std::begin(kPassingFiles), std::end(kPassingFiles));
  std::sort(replaced.begin(), replaced.end());
  replaced.erase(std::unique(replaced.begin(), replaced.end()), replaced.end());

  std::vector<SMove> moves;
  auto move = [&](const std::string& strFrom, const std::string& strTo) {
    std::error_code ecMove;
    std::filesystem::rename(strFrom, strTo, ecMove);
    if (ecMove) {
      strError = "cannot move " + strFrom + " to " + strTo + " (" + ecMove.message() + ")";
      Undo(moves, strError);
      return false;
    }
    moves.push_back({strFrom, strTo});
    return true;
  };
  for (const std::string& strName : replaced)
    if (Exists(m_strDataFolder + strName) && !move(m_strDataFolder + strName, m_strBackupFolder + strName))
      return false;
  for (const std::string& strName : m_names)
    if (!move(m_strStagingFolder + strName, m_strDataFolder + strName)) return false;
  platform::FlushFolder(m_strDataFolder);
  platform::FlushFolder(m_strBackupFolder);
  RemoveStaging();
  return true;
}

bool CDataRestore::RemoveSources(const CBackupFolder& source, std::string& strError) {
  strError.clear();
  for (const std::string& strName : m_names) {
    std::string strFailure;
    if (!platform::RemoveFileAt(source.GetHandle(), strName, &strFailure)) AddFailure(strError, strFailure);
  }
  platform::FlushFolder(source.GetHandle());
  return strError.empty();
}

}  // namespace backuprestore
