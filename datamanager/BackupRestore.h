#pragma once
#include <string>
#include <vector>

class CBackupFolder;
class CDataStore;

// What a backup copies and a restore replaces, apart from the Data Manager's messages.
namespace backuprestore {

// The names of the live passing file (the older name is kept in use while it exists).
extern const char* const kPassingFiles[2];

// Copies the data folder into the open backup folder: every "*.data" file, the live passing
// file whatever its name, and the store as one consistent state (sqlite3_backup; the file
// itself when no store is open), each atomically, so a copy is either whole or absent. Goes on
// after a failure, so that as much as possible is copied; false when anything failed, with the
// failures in strError. The data folder itself is refused as the target (a root that holds it
// would allow it). Nothing else may write the data folder meanwhile.
bool CopyDataFolder(const std::string& strDataFolder, CDataStore* pStore, const CBackupFolder& target,
                    std::string& strError);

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
// any such file is refused. Replace moves each file that a staged one replaces into the backup
// folder (the whole store with its journal always, also when the source holds none; both
// names of the passing file when the source holds either), then renames the staged files in;
// when a step fails, every move made so far is undone.
class CDataRestore {
 public:
  // Folders end with '/'; the staging folder is the restore's own, emptied first.
  CDataRestore(std::string strDataFolder, std::string strBackupFolder, std::string strStagingFolder);
  ~CDataRestore();
  CDataRestore(const CDataRestore&) = delete;
  CDataRestore& operator=(const CDataRestore&) = delete;

  bool Stage(const CBackupFolder& source, std::string& strError);
  bool Replace(std::string& strError);
  // Removes the restored files from the source folder.
  bool RemoveSources(const CBackupFolder& source, std::string& strError);

  // The names that were staged (and, after Replace, restored), in name order.
  const std::vector<std::string>& GetNames() const { return m_names; }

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
  std::vector<std::string> m_names;
};

// Whether a file of a backup folder is restored: a plain "*.data" or "*.dat" name.
bool IsRestorableName(const std::string& strName);

}  // namespace backuprestore
