#include "datamanager/BackupRestore.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "datamanager/BackupFolder.h"
#include "datamanager/DataStore.h"
#include "datamanager/SQLiteLayer.h"
#include "foundation/Checksums.h"
#include "foundation/Datablock.h"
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

bool Rename(const std::string& strFrom, const std::string& strTo, std::string& strError) {
  std::error_code ec;
  std::filesystem::rename(strFrom, strTo, ec);
  if (ec) strError = "cannot move " + strFrom + " to " + strTo + " (" + ec.message() + ")";
  return !ec;
}

// "VRRJ": a restore's journal, then the CRC-32 of what follows.
constexpr uint32_t kJournalMagic = 0x4A525256;

// What a restore replaces and moves in (CDataRestore::Replace).
struct SJournal {
  std::string strSource;
  std::string strKept;
  std::vector<std::string> replaced;
  std::vector<std::string> staged;
};

bool WriteJournal(const std::string& strPath, const SJournal& journal, std::string& strError) {
  CDatablock body;
  body.WriteString(journal.strSource).WriteString(journal.strKept);
  for (const std::vector<std::string>* pNames : {&journal.replaced, &journal.staged}) {
    body.WriteUInt(static_cast<uint32_t>(pNames->size()));
    for (const std::string& strName : *pNames) body.WriteString(strName);
  }
  CDatablock image;
  image.WriteUInt(kJournalMagic).WriteUInt(Crc32(0, body.GetData(), body.GetLength()));
  image.WriteBytes(body.GetData(), body.GetLength());
  return platform::WriteFileAtomically(strPath, image.GetData(), image.GetLength(), &strError);
}

bool ReadJournal(const std::string& strPath, SJournal& journal) {
  CDatablock image;
  if (platform::ReadWholeFile(strPath, 1u << 20,
                              [&image](uint64_t nSize) {
                                return nSize ? image.SetLengthToFill(static_cast<uint32_t>(nSize)) : image.GetData();
                              },
                              nullptr) != platform::EFileRead::kOk)
    return false;
  image.Rewind();
  const uint32_t nMagic = image.GetUInt();
  const uint32_t nCheck = image.GetUInt();
  if (image.IsFailed() || nMagic != kJournalMagic ||
      Crc32(0, image.GetData() + image.GetPosition(), image.GetRemaining()) != nCheck)
    return false;
  journal.strSource = image.GetString();
  journal.strKept = image.GetString();
  for (std::vector<std::string>* pNames : {&journal.replaced, &journal.staged}) {
    const uint32_t nCount = image.GetUInt();
    // Each name is at least its length word.
    if (image.IsFailed() || nCount > image.GetRemaining() / 4) return false;
    for (uint32_t i = 0; i < nCount && !image.IsFailed(); ++i) pNames->push_back(image.GetString());
  }
  // Only plain names of the two folders: a damaged record must not move anything elsewhere.
  for (const std::vector<std::string>* pNames : {&journal.replaced, &journal.staged})
    for (const std::string& strName : *pNames)
      if (strName.empty() || strName.find('/') != std::string::npos || strName == "." || strName == "..") return false;
  return !image.IsFailed() && !journal.strKept.empty() && journal.strKept.back() == '/';
}

void RemoveJournal(const std::string& strStagingFolder) {
  std::error_code ec;
  std::filesystem::remove(strStagingFolder + CDataRestore::kJournalName, ec);
  platform::FlushFolder(strStagingFolder);
}

// The folder's path without its closing '/'.
std::string Bare(const std::string& strFolder) {
  return !strFolder.empty() && strFolder.back() == '/' ? strFolder.substr(0, strFolder.size() - 1) : strFolder;
}

std::string ParentOf(const std::string& strFolder) {
  return std::filesystem::path(Bare(strFolder)).parent_path().string();
}

void RemoveWhole(const std::string& strPath) {
  std::error_code ec;
  std::filesystem::remove_all(strPath, ec);
  platform::FlushFolder(ParentOf(strPath));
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

std::string CDataRestore::DoneMark(const std::string& strStagingFolder) { return Bare(strStagingFolder) + ".done"; }

CDataRestore::CDataRestore(std::string strDataFolder, std::string strBackupFolder, std::string strStagingFolder)
    : m_strDataFolder(std::move(strDataFolder)),
      m_strBackupFolder(std::move(strBackupFolder)),
      m_strStagingFolder(std::move(strStagingFolder)),
      m_move(&Rename),
      m_remove(&RemoveWhole) {}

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
  m_strSource = source.GetPath();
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

  auto fail = [&] {
    RemoveJournal(m_strStagingFolder);
    std::error_code ecKept;
    std::filesystem::remove(strKept, ecKept);
    return false;
  };
  // A crash among the moves below leaves the folder mixed: the journal lets the next start
  // finish them (RecoverRestore).
  const SJournal journal{m_strSource, strKept, replaced, m_names};
  if (!WriteJournal(m_strStagingFolder + kJournalName, journal, strError)) return fail();
  std::vector<SMove> moves;
  auto move = [&](const std::string& strFrom, const std::string& strTo) {
    if (!m_move(strFrom, strTo, strError)) {
      Undo(moves, strError);
      return false;
    }
    moves.push_back({strFrom, strTo});
    return true;
  };
  for (const std::string& strName : replaced)
    if (Exists(m_strDataFolder + strName) && !move(m_strDataFolder + strName, strKept + strName)) return fail();
  for (const std::string& strName : m_names)
    if (!move(m_strStagingFolder + strName, m_strDataFolder + strName)) return fail();
  platform::FlushFolder(m_strDataFolder);
  platform::FlushFolder(strKept);
  // Done. The journal leaves the staging folder for the name that says so, in one rename: a
  // start that finds it knows the restore ended (and where the replaced files are), and never
  // takes a staging folder whose journal went for one that did not begin. The folder goes
  // before the mark, so that each step leaves the mark or nothing.
  const std::string strDone = DoneMark(m_strStagingFolder);
  RemoveWhole(strDone);
  std::string strIgnored;
  if (m_move(m_strStagingFolder + kJournalName, strDone, strIgnored)) {
    platform::FlushFolder(m_strStagingFolder);
    platform::FlushFolder(ParentOf(m_strStagingFolder));
    m_remove(m_strStagingFolder);
    m_remove(strDone);
  } else {
    // The journal must not outlive the restore: the next start would take the files that the
    // restored data makes for leftovers of an unfinished one.
    RemoveJournal(m_strStagingFolder);
    RemoveStaging();
  }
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

ERestoreRecovery RecoverRestore(const std::string& strDataFolder, const std::string& strStagingFolder,
                                std::string& strReport) {
  strReport.clear();
  // A restore that ended, killed before its staging folder and its mark were gone: only the
  // report is left.
  ERestoreRecovery eDone = ERestoreRecovery::kNone;
  const std::string strDone = CDataRestore::DoneMark(strStagingFolder);
  const std::string strJournal = strStagingFolder + CDataRestore::kJournalName;
  if (Exists(strDone)) {
    SJournal journal;
    std::error_code ec;
    const bool bRead = ReadJournal(
        std::filesystem::is_directory(strDone, ec) ? strDone + "/" + CDataRestore::kJournalName : strDone, journal);
    strReport = bRead ? "A restore from " + journal.strSource +
                            " was finished before the program stopped: the restored data is in use, the files it "
                            "replaced are in " + journal.strKept
                      : std::string("A restore was finished before the program stopped: the restored data is in use");
    eDone = ERestoreRecovery::kFinished;
    // Its staging folder, whose journal the mark is, goes first: the mark says what it was.
    if (!Exists(strJournal)) RemoveWhole(strStagingFolder);
    RemoveWhole(strDone);
  }
  if (!Exists(strStagingFolder)) return eDone;
  if (!Exists(strJournal)) {
    // Cut off while it staged its copies: the data folder was never touched.
    std::error_code ec;
    std::filesystem::remove_all(strStagingFolder, ec);
    strReport = "A restore was cut off before it replaced any file; the data is as it was";
    return ERestoreRecovery::kNothingChanged;
  }
  SJournal journal;
  if (!ReadJournal(strJournal, journal)) {
    strReport = "A restore was cut off, and its journal " + strJournal +
                " cannot be read: the data folder is left as it is; the restored files not yet moved in are in " +
                strStagingFolder + ", and the replaced ones are in a folder of " + strDataFolder + "Backup/";
    return ERestoreRecovery::kFailed;
  }
  const std::string strFrom = "A restore from " + journal.strSource + " was cut off while it replaced the data files";
  auto isStaged = [&](const std::string& strName) {
    return std::find(journal.staged.begin(), journal.staged.end(), strName) != journal.staged.end();
  };
  // Each name is either where it was or where the restore moves it, so both ways go by what is
  // still where.
  std::string strError;
  bool bDone = true;
  for (const std::string& strName : journal.replaced) {
    // A restored file already moved in stays; every other file of the name is the earlier one.
    if (!bDone || !Exists(strDataFolder + strName) || (isStaged(strName) && !Exists(strStagingFolder + strName)))
      continue;
    bDone = !Exists(journal.strKept + strName) && Rename(strDataFolder + strName, journal.strKept + strName, strError);
    if (!bDone && strError.empty()) strError = journal.strKept + strName + " is taken";
  }
  for (const std::string& strName : journal.staged) {
    if (!bDone || !Exists(strStagingFolder + strName)) continue;
    bDone = !Exists(strDataFolder + strName) && Rename(strStagingFolder + strName, strDataFolder + strName, strError);
    if (!bDone && strError.empty()) strError = strDataFolder + strName + " is taken";
  }
  platform::FlushFolder(strDataFolder);
  platform::FlushFolder(journal.strKept);
  if (bDone) {
    RemoveJournal(strStagingFolder);
    std::error_code ec;
    std::filesystem::remove_all(strStagingFolder, ec);
    strReport = strFrom + "; it is finished now: the restored data is in use, the files it replaced are in " +
                journal.strKept;
    return ERestoreRecovery::kFinished;
  }
  // Back: the restored files out, the earlier ones in.
  std::string strUndo;
  bool bUndone = true;
  for (const std::string& strName : journal.staged)
    if (!Exists(strStagingFolder + strName) && Exists(strDataFolder + strName))
      bUndone = Rename(strDataFolder + strName, strStagingFolder + strName, strUndo) && bUndone;
  for (const std::string& strName : journal.replaced)
    if (Exists(journal.strKept + strName) && !Exists(strDataFolder + strName))
      bUndone = Rename(journal.strKept + strName, strDataFolder + strName, strUndo) && bUndone;
  platform::FlushFolder(strDataFolder);
  platform::FlushFolder(strStagingFolder);
  if (bUndone) {
    std::error_code ec;
    std::filesystem::remove_all(strStagingFolder, ec);
    strReport = strFrom + " and cannot be finished (" + strError + "); the earlier data is back";
    return ERestoreRecovery::kUndone;
  }
  strReport = strFrom + " and can be neither finished (" + strError + ") nor undone (" + strUndo +
              "): the data folder may hold files of both; the earlier ones are in " + journal.strKept +
              ", the restored ones in " + strStagingFolder;
  return ERestoreRecovery::kFailed;
}

}  // namespace backuprestore
