#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/AtomicFile.h"
#include "platform/ConfinedFile.h"

class CBackupFolder;
class CDataStore;

// What a backup copies and a restore replaces, apart from the Data Manager's messages.
namespace backuprestore {

// The names of the live passing file (the older name is kept in use while it exists).
extern const char* const kPassingFiles[2];

// A backup that replaces the one in its folder only as a whole. Its files are written into the
// staging folder kStagingName inside the target, each atomically; Commit then moves the earlier
// backup's files (the "*.data" and "*.dat" files and the store's journals) into kReplacedName,
// moves the new ones in and removes both work folders. A backup that fails, or is destroyed
// before Commit, removes its staging folder and leaves the target as it was; only a crash
// between the first and the last move of Commit leaves the target mixed, with the rest of both
// sets in the work folders (a restore refuses such a folder).
//
//   CBackupWriter writer(dataFolder, target);
//   writer.Begin(error);                      // the staging folder, emptied
//   writer.CopyStore(store, error);           // the store, as one state
//   writer.WriteFile / WriteStream / CopyFile // the rest, by name
//   writer.CopyRest(error);                   // every other "*.data" file of the data folder
//   writer.Commit(error);
//
// The data folder itself is refused as the target (a root that holds it would allow it).
// Everything runs on one thread; the target must stay open while the writer lives.
class CBackupWriter {
 public:
  static constexpr const char* kStagingName = ".backup-incomplete";
  static constexpr const char* kReplacedName = ".backup-replaced";

  CBackupWriter(std::string strDataFolder, const CBackupFolder& target);
  ~CBackupWriter();
  CBackupWriter(const CBackupWriter&) = delete;
  CBackupWriter& operator=(const CBackupWriter&) = delete;

  bool Begin(std::string& strError);
  // The store as one consistent state (sqlite3_backup); its file as it stands when no store is
  // open, and nothing when there is none.
  bool CopyStore(CDataStore* pStore, std::string& strError);
  bool WriteFile(const std::string& strName, const uint8_t* pData, size_t nSize, std::string& strError);
  bool WriteStream(const std::string& strName, const std::function<bool(const platform::PieceSink&)>& produce,
                   std::string& strError);
  // A file of the caller's own path, copied as it is.
  bool CopyFile(const std::string& strPath, const std::string& strName, std::string& strError);
  // Every "*.data" file of the data folder that is not staged yet, but the store and the
  // passing file (whose copies are the caller's).
  bool CopyRest(std::string& strError);
  bool Commit(std::string& strError);

  // A staged file's path for a library that takes only paths (the store's).
  std::string GetStagedPath(const std::string& strName) const;
  bool IsStaged(const std::string& strName) const { return m_staged.count(strName) != 0; }
  // A file the caller made in the staging folder itself (through GetStagedPath).
  void Adopt(const std::string& strName) { m_staged.insert(strName); }
  const std::string& GetPath() const;

 private:
  std::string Shown(const std::string& strName) const;

  std::string m_strDataFolder;
  const CBackupFolder& m_target;
  platform::CConfinedFolder m_staging;
  std::set<std::string> m_staged;
  bool m_bCommitted = false;
};

// A restore in two halves, so that nothing changes until every source file is safely staged.
//
//   CDataRestore restore(dataFolder, backupFolder, stagingFolder);
//   if (!restore.Stage(source, error)) ...        // nothing changed
//   // close the passing file and the store
//   if (!restore.Replace(error)) ...              // undone: the files are as before
//   restore.RemoveSources(source, error);         // the move flag
//
// Stage copies every regular "*.data" and "*.dat" file of the source (no links, no other
// names) into the staging folder, atomically, and checks a store among them; a source without
// any such file, or one that a backup left half replaced (CBackupWriter), is refused. Replace
// moves each file that a staged one replaces into a new folder of its own in the backup folder,
// named by the time stamp (platform::MakeStampedFolder), so that no restore ever overwrites what
// an earlier one kept (the whole store with its journal always, also when the source holds
// none; both names of the passing file when the source holds either), then renames the staged
// files in; when a step fails, every move made so far is undone.
//
// Before the first move, Replace writes the journal kJournalName into the staging folder
// (atomically): the source, the folder that keeps the replaced files, the names it replaces and
// the names it moves in. A start that finds it (the process was killed among the moves)
// finishes the restore or, when that fails, puts the earlier files back (RecoverRestore). Once
// every move is done, the journal is moved out of the staging folder to DoneMark beside it, in
// one rename, and then the staging folder and the mark are removed, one after the other: a
// start that finds the mark says the restore was finished and where the replaced files are
// (and removes what is left of the staging folder), whichever step a kill came after. So a
// staging folder without a journal and without the mark is always one that replaced nothing.
class CDataRestore {
 public:
  static constexpr const char* kJournalName = "restore.journal";
  // Moves a file (a rename within one file system); false with the reason.
  using Mover = std::function<bool(const std::string& strFrom, const std::string& strTo, std::string& strError)>;

  // Folders end with '/'; the staging folder is the restore's own, emptied first.
  CDataRestore(std::string strDataFolder, std::string strBackupFolder, std::string strStagingFolder);
  ~CDataRestore();
  CDataRestore(const CDataRestore&) = delete;
  CDataRestore& operator=(const CDataRestore&) = delete;

  bool Stage(const CBackupFolder& source, std::string& strError);
  bool Replace(std::string& strError);
  // Removes a file or a folder whole (a missing one is no failure).
  using Remover = std::function<void(const std::string& strPath)>;
  // The rename that Replace moves each file and, at its end, the journal with (by default
  // std::filesystem::rename), and the removal of the staging folder and of the mark (by default
  // a removal with its parent folder flushed).
  void SetMover(Mover mover) { m_move = std::move(mover); }
  void SetRemover(Remover remover) { m_remove = std::move(remover); }
  // The mark of a restore that is done, its journal beside the staging folder: "<staging>.done".
  // (Earlier programs renamed the staging folder itself to that name; a start reads both.)
  static std::string DoneMark(const std::string& strStagingFolder);
  // Removes the restored files from the source folder.
  bool RemoveSources(const CBackupFolder& source, std::string& strError);

  // The names that were staged (and, after Replace, restored), in name order.
  const std::vector<std::string>& GetNames() const { return m_names; }
  // Where a file of that name will be once Replace is done: the staged copy, else the data
  // folder's own.
  std::string GetResultPath(const std::string& strName) const;
  // The folder that keeps what Replace replaced (ending with '/'); empty before.
  const std::string& GetKeptFolder() const { return m_strKept; }

 private:
  struct SMove {
    std::string strFrom;
    std::string strTo;
  };
  // Undoes the moves in reverse; false when one could not be undone.
  bool Undo(std::vector<SMove>& moves, std::string& strError);
  void RemoveStaging();

  std::string m_strDataFolder;
  std::string m_strBackupFolder;
  std::string m_strStagingFolder;
  std::string m_strKept;
  std::string m_strSource;
  std::vector<std::string> m_names;
  Mover m_move;
  Remover m_remove;
};

// What a start found of a restore in the staging folder.
enum class ERestoreRecovery {
  kNone,            // no restore was under way
  kNothingChanged,  // one was cut off before it replaced any file; its staged copies are gone
  kFinished,        // one was cut off among its moves and is finished now, or had ended
  kUndone,          // one was cut off among its moves, could not be finished and is undone
  kFailed,          // one was cut off and could be neither finished nor undone
};
// Finishes or undoes a restore that a killed process left in the staging folder (see
// CDataRestore); strReport says what was done, with the folders that hold the files.
ERestoreRecovery RecoverRestore(const std::string& strDataFolder, const std::string& strStagingFolder,
                                std::string& strReport);

// Whether a file of a backup folder is restored: a plain "*.data" or "*.dat" name.
bool IsRestorableName(const std::string& strName);

}  // namespace backuprestore
