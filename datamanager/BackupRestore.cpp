#include "datamanager/BackupRestore.h"

#include <fcntl.h>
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

bool IsStoreFile(const std::string& strName) {
  if (strName == CDataStore::kFileName) return true;
  for (const char* pszCompanion : kStoreCompanions)
    if (strName == std::string(CDataStore::kFileName) + pszCompanion) return true;
  return false;
}

}  // namespace

bool IsRestorableName(const std::string& strName) {
  return (EndsWith(strName, ".data") || EndsWith(strName, ".dat")) && strName.find('/') == std::string::npos;
}

// --- the backup ---------------------------------------------------------------------------

CBackupWriter::CBackupWriter(std::string strDataFolder, const CBackupFolder& target)
    : m_strDataFolder(std::move(strDataFolder)), m_target(target) {}

CBackupWriter::~CBackupWriter() {
  if (m_bCommitted || !m_staging.IsOpen()) return;
  // What a failed backup wrote goes; the target keeps the earlier set.
  m_staging = platform::CConfinedFolder();
  std::string strIgnored;
  platform::RemoveFolderAt(m_target.GetHandle(), kStagingName, &strIgnored);
}

const std::string& CBackupWriter::GetPath() const { return m_target.GetPath(); }

std::string CBackupWriter::Shown(const std::string& strName) const {
  return m_target.GetPath() + "/" + kStagingName + "/" + strName;
}

std::string CBackupWriter::GetStagedPath(const std::string& strName) const {
  return platform::PathThroughFolder(m_staging.GetHandle(), strName);
}

bool CBackupWriter::Begin(std::string& strError) {
  strError.clear();
  platform::CConfinedFolder data;
  if (data.Open(m_strDataFolder, "") != platform::EConfinedResult::kOk) {
    strError = "the data folder " + m_strDataFolder + " cannot be opened";
    return false;
  }
  // A backup onto the files themselves would move the data folder's files away.
  struct stat dataStat {}, targetStat {};
  if (::fstat(data.GetHandle(), &dataStat) != 0 || ::fstat(m_target.GetHandle(), &targetStat) != 0 ||
      (dataStat.st_dev == targetStat.st_dev && dataStat.st_ino == targetStat.st_ino)) {
    strError = "the folder " + m_target.GetPath() + " is the data folder itself";
    return false;
  }
  // What a killed backup left: half a set, never used.
  if (!platform::RemoveFolderAt(m_target.GetHandle(), kStagingName, &strError)) return false;
  if (platform::OpenChildFolder(m_target.GetFolder(), kStagingName, true, m_staging, &strError) ==
      platform::EConfinedResult::kOk)
    return true;
  if (strError.empty()) strError = "the folder " + Shown("") + " cannot be made";
  return false;
}

bool CBackupWriter::CopyStore(CDataStore* pStore, std::string& strError) {
  const int fd = m_staging.GetHandle();
  if (!pStore || !pStore->IsOpen()) {
    const std::string strPath = m_strDataFolder + CDataStore::kFileName;
    return !Exists(strPath) || CopyFile(strPath, CDataStore::kFileName, strError);
  }
  std::string strIgnored;
  if (!pStore->BackupTo(platform::PathThroughFolder(fd, kStoreCopy))) {
    platform::RemoveFileAt(fd, kStoreCopy, &strIgnored);
    strError = "the store could not be copied into " + Shown("");
    return false;
  }
  if (!platform::ReplaceFileAt(fd, kStoreCopy, CDataStore::kFileName, &strError)) {
    platform::RemoveFileAt(fd, kStoreCopy, &strIgnored);
    return false;
  }
  m_staged.insert(CDataStore::kFileName);
  return true;
}

bool CBackupWriter::WriteFile(const std::string& strName, const uint8_t* pData, size_t nSize, std::string& strError) {
  if (!platform::WriteFileAtomicallyAt(m_staging.GetHandle(), strName, Shown(strName), pData, nSize, &strError))
    return false;
  m_staged.insert(strName);
  return true;
}

bool CBackupWriter::WriteStream(const std::string& strName,
                                const std::function<bool(const platform::PieceSink&)>& produce, std::string& strError) {
  if (!platform::WriteStreamAtomicallyAt(m_staging.GetHandle(), strName, Shown(strName), produce, &strError))
    return false;
  m_staged.insert(strName);
  return true;
}

bool CBackupWriter::CopyFile(const std::string& strPath, const std::string& strName, std::string& strError) {
  if (!platform::CopyFileAtomicallyAt(AT_FDCWD, strPath, m_staging.GetHandle(), strName, Shown(strName), &strError))
    return false;
  m_staged.insert(strName);
  return true;
}

bool CBackupWriter::CopyRest(std::string& strError) {
  platform::CConfinedFolder data;
  std::vector<platform::SConfinedEntry> entries;
  bool bCut = false;
  if (data.Open(m_strDataFolder, "") != platform::EConfinedResult::kOk || !data.ReadEntries(entries, kMaxEntries, bCut) ||
      bCut) {
    strError = "the data folder " + m_strDataFolder + " cannot be listed";
    return false;
  }
  for (const platform::SConfinedEntry& entry : entries) {
    if (entry.bFolder || !EndsWith(entry.strName, ".data") || IsPassingFile(entry.strName) ||
        IsStoreFile(entry.strName) || IsStaged(entry.strName))
      continue;
    if (!platform::CopyFileAtomicallyAt(data.GetHandle(), entry.strName, m_staging.GetHandle(), entry.strName,
                                        Shown(entry.strName), &strError))
      return false;
    m_staged.insert(entry.strName);
  }
  return true;
}

bool CBackupWriter::Commit(std::string& strError) {
  strError.clear();
  const int nTarget = m_target.GetHandle();
  if (!platform::FlushFolder(m_staging.GetHandle())) {
    strError = "the folder " + Shown("") + " cannot be flushed";
    return false;
  }
  // An earlier swap that was cut off: its set is superseded by the whole one staged now.
  if (!platform::RemoveFolderAt(nTarget, kReplacedName, &strError)) return false;
  platform::CConfinedFolder replaced;
  if (platform::OpenChildFolder(m_target.GetFolder(), kReplacedName, true, replaced, &strError) !=
      platform::EConfinedResult::kOk) {
    if (strError.empty()) strError = "the folder " + m_target.GetPath() + "/" + kReplacedName + " cannot be made";
    return false;
  }
  std::vector<platform::SConfinedEntry> entries;
  bool bCut = false;
  if (!m_target.GetFolder().ReadEntries(entries, kMaxEntries, bCut) || bCut) {
    strError = "the folder " + m_target.GetPath() + " cannot be listed";
    return false;
  }
  struct SMove {
    int nFrom;
    int nTo;
    std::string strName;
  };
  std::vector<SMove> moves;
  auto undo = [&] {
    for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
      std::string strIgnored;
      platform::MoveBetweenFolders(it->nTo, it->strName, it->nFrom, it->strName, &strIgnored);
    }
    platform::FlushFolder(nTarget);
    return false;
  };
  // The earlier set out of the way first, so that no file of it passes for part of the new one.
  for (const platform::SConfinedEntry& entry : entries) {
    if (entry.bFolder || !(IsRestorableName(entry.strName) || IsStoreFile(entry.strName))) continue;
    if (!platform::MoveBetweenFolders(nTarget, entry.strName, replaced.GetHandle(), entry.strName, &strError))
      return undo();
    moves.push_back({nTarget, replaced.GetHandle(), entry.strName});
  }
  for (const std::string& strName : m_staged) {
    if (!platform::MoveBetweenFolders(m_staging.GetHandle(), strName, nTarget, strName, &strError)) return undo();
    moves.push_back({m_staging.GetHandle(), nTarget, strName});
  }
  if (!platform::FlushFolder(nTarget)) {
    strError = "the folder " + m_target.GetPath() + " cannot be flushed";
    return undo();
  }
  m_bCommitted = true;
  // The new set is whole in place: the work folders are only in the way now.
  replaced = platform::CConfinedFolder();
  m_staging = platform::CConfinedFolder();
  std::string strLeft;
  const bool bReplacedGone = platform::RemoveFolderAt(nTarget, kReplacedName, &strLeft);
  const bool bStagingGone = platform::RemoveFolderAt(nTarget, kStagingName, &strLeft);
  platform::FlushFolder(nTarget);
  if (!bReplacedGone || !bStagingGone) strError = strLeft;
  return true;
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
    if (entry.bFolder && entry.strName == CBackupWriter::kReplacedName) {
      // A backup was cut off while it replaced the files: what is there may be of two sets.
      strError = "a backup into " + source.GetPath() + " was cut off while it replaced its files (the earlier ones are in " +
                 CBackupWriter::kReplacedName + ", the newer ones in " + CBackupWriter::kStagingName + ")";
      RemoveStaging();
      return false;
    }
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
  // Nothing to restore: going on would only lose the store (a restore without "Objects.data"
  // starts an empty one) and drop every client.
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

std::string CDataRestore::GetResultPath(const std::string& strName) const {
  if (std::find(m_names.begin(), m_names.end(), strName) != m_names.end()) return m_strStagingFolder + strName;
  return m_strDataFolder + strName;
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
  // A folder of this restore's own: an earlier restore's files are never written over.
  std::string strKept;
  if (!platform::MakeStampedFolder(m_strBackupFolder, &strKept, &strError)) return false;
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
  auto fail = [&] {
    std::error_code ecKept;
    std::filesystem::remove(strKept, ecKept);
    return false;
  };
  for (const std::string& strName : replaced)
    if (Exists(m_strDataFolder + strName) && !move(m_strDataFolder + strName, strKept + strName)) return fail();
  for (const std::string& strName : m_names)
    if (!move(m_strStagingFolder + strName, m_strDataFolder + strName)) return fail();
  platform::FlushFolder(m_strDataFolder);
  platform::FlushFolder(strKept);
  RemoveStaging();
  m_strKept = strKept;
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
