// The mechanics of backup and restore on real folders and the system's SQLite: the backup
// written beside its folder's set and swapped in whole, the staged restore, the folder of its
// own that keeps what each restore replaced, and the undo when a step fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "PersistenceTestSupport.h"
#include "datamanager/BackupFolder.h"
#include "datamanager/BackupRestore.h"
#include "datamanager/DataStore.h"
#include "foundation/ZBBuffer.h"

namespace {

using backuprestore::CDataRestore;
using persisttest::CLogCapture;
using persisttest::CProductFolder;
using persisttest::Exists;
using persisttest::ReadFile;
using persisttest::WriteFile;

class BackupRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(Data("Tracks.data"), "tracks-1");
    WriteFile(Data("Events.data"), "events-1");
    WriteFile(Data("Passings.data"), std::string(65 * 3 + 4, 'p'));
    WriteFile(Data("notes.txt"), "not a data file");
    WriteFile(Data("Tracks.data.tmp.1.2"), "a killed save's");
    ASSERT_TRUE(m_store.Open());
    SaveBlob("event80000001", "blob-1");
  }
  std::string Data(const std::string& strName) const { return m_folder.Data() + strName; }
  std::vector<std::string> Roots() const { return {m_folder.Path() + "/Backups"}; }
  std::string Staging() const { return m_folder.Path() + "/Data.restore/"; }
  void SaveBlob(const std::string& strKey, const std::string& strText) {
    CZBBuffer blob;
    blob.WriteString(strText);
    ASSERT_TRUE(m_store.SaveBlob(strKey, blob));
  }
  std::string LoadBlob(CDataStore& store, const std::string& strKey) {
    CZBBuffer blob;
    if (store.LoadBlob(strKey, blob) != EBlobRead::kFound) return "(none)";
    return blob.GetString();
  }
  // The writer's steps as the Data Manager takes them, with the live passing file copied as it
  // stands (the Data Manager's passing list writes it itself). False, with the reason, when one
  // fails; the writer is gone then.
  bool WriteBackup(const CBackupFolder& folder, std::string& strError,
                   const std::function<bool(backuprestore::CBackupWriter&, std::string&)>& extra = nullptr) {
    backuprestore::CBackupWriter writer(m_folder.Data(), folder);
    if (!writer.Begin(strError) || !writer.CopyStore(&m_store, strError)) return false;
    for (const char* pszName : backuprestore::kPassingFiles)
      if (Exists(Data(pszName)) && !writer.CopyFile(Data(pszName), pszName, strError)) return false;
    if (extra && !extra(writer, strError)) return false;
    return writer.CopyRest(strError) && writer.Commit(strError);
  }
  void Backup(CBackupFolder& folder, const std::string& strText) {
    ASSERT_TRUE(folder.Open(strText, Roots(), true)) << folder.GetError();
    std::string strError;
    ASSERT_TRUE(WriteBackup(folder, strError)) << strError;
  }
  // The steps of a restore as the Data Manager takes them: stage, close, replace, reopen.
  bool Restore(const std::string& strText, std::string& strError) {
    CBackupFolder source;
    if (!source.Open(strText, Roots(), false)) {
      strError = source.GetError();
      return false;
    }
    CDataRestore restore(m_folder.Data(), m_folder.Backup(), Staging());
    if (!restore.Stage(source, strError)) return false;
    m_store.Close();
    const bool bReplaced = restore.Replace(strError);
    m_store.Open();
    m_strKept = restore.GetKeptFolder();
    return bReplaced;
  }
  // The folders of "Backup/" that restores made.
  std::vector<std::string> KeptFolders() const {
    std::vector<std::string> folders;
    for (const auto& entry : std::filesystem::directory_iterator(m_folder.Backup()))
      if (entry.is_directory()) folders.push_back(entry.path().string() + "/");
    std::sort(folders.begin(), folders.end());
    return folders;
  }

  CProductFolder m_folder;
  CLogCapture m_log;
  CDataStore m_store{&m_log, m_folder.Data() + CDataStore::kFileName};
  // Where the last restore kept what it replaced.
  std::string m_strKept;
};

// A backup then a restore gives back every data file byte for byte and the store's blobs; what
// the restore replaced is kept in a folder of its own in "Backup/".
TEST_F(BackupRestoreTest, ABackupRestoredGivesBackEveryFileByteForByte) {
  CBackupFolder backup;
  Backup(backup, "Race1");
  const std::string strCopy = m_folder.Path() + "/Backups/Race1/";
  EXPECT_EQ(ReadFile(strCopy + "Tracks.data"), "tracks-1");
  EXPECT_EQ(ReadFile(strCopy + "Events.data"), "events-1");
  EXPECT_EQ(ReadFile(strCopy + "Passings.data"), ReadFile(Data("Passings.data")));
  EXPECT_TRUE(Exists(strCopy + "Objects.data"));
  EXPECT_FALSE(Exists(strCopy + "notes.txt"));
  EXPECT_FALSE(Exists(strCopy + "Tracks.data.tmp.1.2"));
  EXPECT_EQ(persisttest::NamesStartingWith(strCopy, "Objects.data").size(), 1u);

  // Everything changes after the backup.
  WriteFile(Data("Tracks.data"), "tracks-2");
  std::filesystem::remove(Data("Events.data"));
  WriteFile(Data("Passings.data"), std::string(65 * 5 + 4, 'q'));
  SaveBlob("event80000001", "blob-2");
  SaveBlob("run40000001", "new");
  const std::string strStoreCopy = ReadFile(strCopy + "Objects.data");

  std::string strError;
  ASSERT_TRUE(Restore("Race1", strError)) << strError;
  EXPECT_EQ(ReadFile(Data("Tracks.data")), "tracks-1");
  EXPECT_EQ(ReadFile(Data("Events.data")), "events-1");
  EXPECT_EQ(ReadFile(Data("Passings.data")), ReadFile(strCopy + "Passings.data"));
  EXPECT_EQ(ReadFile(Data("Objects.data")), strStoreCopy);
  EXPECT_EQ(LoadBlob(m_store, "event80000001"), "blob-1");
  EXPECT_EQ(LoadBlob(m_store, "run40000001"), "(none)");
  ASSERT_EQ(KeptFolders(), std::vector<std::string>{m_strKept});
  EXPECT_EQ(ReadFile(m_strKept + "Tracks.data"), "tracks-2");
  EXPECT_EQ(ReadFile(m_strKept + "Passings.data").size(), 65u * 5 + 4);
  CDataStore replaced(&m_log, m_strKept + "Objects.data");
  ASSERT_TRUE(replaced.Open());
  EXPECT_EQ(LoadBlob(replaced, "run40000001"), "new");
  EXPECT_FALSE(Exists(Staging()));
  // The source is left as it was.
  EXPECT_EQ(ReadFile(strCopy + "Tracks.data"), "tracks-1");
}

// A backup without a store in it: the current store is kept with its journal, and the store
// starts empty.
TEST_F(BackupRestoreTest, ARestoreWithoutAStoreStartsAnEmptyOne) {
  const std::string strSource = m_folder.Path() + "/Backups/Old/";
  std::filesystem::create_directories(strSource);
  WriteFile(strSource + "Tracks.data", "old tracks");
  WriteFile(strSource + "EventSetup.dat", "older layout");
  WriteFile(Data("Objects.data-journal"), "");
  std::string strError;
  ASSERT_TRUE(Restore("Old", strError)) << strError;
  EXPECT_EQ(ReadFile(Data("Tracks.data")), "old tracks");
  EXPECT_EQ(ReadFile(Data("EventSetup.dat")), "older layout");
  EXPECT_EQ(ReadFile(Data("Events.data")), "events-1");  // nothing replaced it
  EXPECT_EQ(LoadBlob(m_store, "event80000001"), "(none)");
  EXPECT_TRUE(Exists(m_strKept + "Objects.data"));
  EXPECT_TRUE(Exists(m_strKept + "Objects.data-journal"));
  CDataStore replaced(&m_log, m_strKept + "Objects.data");
  ASSERT_TRUE(replaced.Open());
  EXPECT_EQ(LoadBlob(replaced, "event80000001"), "blob-1");
}

// Two restores in a row: the second keeps what it replaced in a folder of its own, so the only
// copy of what the first replaced (data no backup holds) is still there.
TEST_F(BackupRestoreTest, EachRestoreKeepsWhatItReplacedInAFolderOfItsOwn) {
  CBackupFolder backup;
  Backup(backup, "Race1");
  WriteFile(Data("Passings.data"), std::string(65 * 8 + 4, 'n'));
  std::string strError;
  ASSERT_TRUE(Restore("Race1", strError)) << strError;
  const std::string strFirst = m_strKept;
  ASSERT_TRUE(Restore("Race1", strError)) << strError;
  ASSERT_NE(m_strKept, strFirst);
  EXPECT_THAT(KeptFolders(), testing::UnorderedElementsAre(strFirst, m_strKept));
  EXPECT_EQ(ReadFile(strFirst + "Passings.data"), std::string(65 * 8 + 4, 'n'));
  EXPECT_EQ(ReadFile(m_strKept + "Passings.data"), ReadFile(Data("Passings.data")));
}

// A root that holds the data folder would let a backup copy onto the files themselves, the
// store's copy renamed over the open store: refused, nothing touched.
TEST_F(BackupRestoreTest, ABackupIntoTheDataFolderItselfIsRefused) {
  CBackupFolder folder;
  ASSERT_TRUE(folder.Open("Data", {m_folder.Path()}, false)) << folder.GetError();
  const std::string strStore = ReadFile(Data("Objects.data"));
  std::string strError;
  EXPECT_FALSE(WriteBackup(folder, strError));
  EXPECT_NE(strError.find("data folder itself"), std::string::npos) << strError;
  EXPECT_EQ(ReadFile(Data("Objects.data")), strStore);
  EXPECT_EQ(LoadBlob(m_store, "event80000001"), "blob-1");
  EXPECT_TRUE(persisttest::NamesStartingWith(m_folder.Data(), "Objects.data.").empty());
}

// A restore whose source fails while it is staged changes nothing: a damaged store, a folder
// without data files, or a folder that is not there.
TEST_F(BackupRestoreTest, ASourceThatFailsWhileStagedChangesNothing) {
  const std::string strSource = m_folder.Path() + "/Backups/Bad/";
  std::filesystem::create_directories(strSource);
  WriteFile(strSource + "Tracks.data", "bad tracks");
  WriteFile(strSource + "Objects.data", std::string(8192, 'x'));
  std::filesystem::create_directories(m_folder.Path() + "/Backups/Empty");
  WriteFile(m_folder.Path() + "/Backups/Empty/readme.txt", "no data here");
  for (const char* pszText : {"Bad", "Empty", "Missing"}) {
    SCOPED_TRACE(pszText);
    std::string strError;
    EXPECT_FALSE(Restore(pszText, strError));
    EXPECT_FALSE(strError.empty());
    EXPECT_EQ(ReadFile(Data("Tracks.data")), "tracks-1");
    EXPECT_EQ(LoadBlob(m_store, "event80000001"), "blob-1");
    EXPECT_TRUE(KeptFolders().empty());
    EXPECT_FALSE(Exists(Staging()));
  }
}

// A backup that fails on the way (here a file it must copy is gone; a stick that fills fails
// the same way) leaves the earlier backup in its folder as it was, with no half set beside it.
// One that succeeds replaces the whole earlier set, an older file of it included, and leaves
// what is not a data file alone.
TEST_F(BackupRestoreTest, ABackupReplacesTheEarlierSetOnlyAsAWhole) {
  CBackupFolder backup;
  Backup(backup, "Race1");
  const std::string strCopy = m_folder.Path() + "/Backups/Race1/";
  WriteFile(strCopy + "Fields.data", "an older version's file");
  WriteFile(strCopy + "readme.txt", "the organiser's notes");
  const std::vector<std::string> before = persisttest::NamesStartingWith(strCopy, "");
  std::map<std::string, std::string> bytes;
  for (const std::string& strName : before) bytes[strName] = ReadFile(strCopy + strName);

  WriteFile(Data("Tracks.data"), "tracks-2");
  WriteFile(Data("Passings.data"), std::string(65 * 9 + 4, 'r'));
  std::string strError;
  EXPECT_FALSE(WriteBackup(backup, strError, [&](backuprestore::CBackupWriter& writer, std::string& strWhy) {
    return writer.WriteFile("Runs.data", reinterpret_cast<const uint8_t*>("runs-2"), 6, strWhy) &&
           writer.CopyFile(Data("Gone.data"), "Gone.data", strWhy);
  }));
  EXPECT_NE(strError.find("Gone.data"), std::string::npos) << strError;
  EXPECT_EQ(persisttest::NamesStartingWith(strCopy, ""), before);
  for (const std::string& strName : before) EXPECT_EQ(ReadFile(strCopy + strName), bytes[strName]) << strName;

  ASSERT_TRUE(WriteBackup(backup, strError)) << strError;
  EXPECT_EQ(ReadFile(strCopy + "Tracks.data"), "tracks-2");
  EXPECT_EQ(ReadFile(strCopy + "Passings.data"), std::string(65 * 9 + 4, 'r'));
  EXPECT_FALSE(Exists(strCopy + "Fields.data"));
  EXPECT_EQ(ReadFile(strCopy + "readme.txt"), "the organiser's notes");
  EXPECT_FALSE(Exists(strCopy + backuprestore::CBackupWriter::kStagingName));
  EXPECT_FALSE(Exists(strCopy + backuprestore::CBackupWriter::kReplacedName));
}

// A folder that a backup left half replaced (killed between its moves) is not restored: its
// files may be of two sets.
TEST_F(BackupRestoreTest, AFolderABackupLeftHalfReplacedIsNotRestored) {
  CBackupFolder backup;
  Backup(backup, "Race1");
  const std::string strCopy = m_folder.Path() + "/Backups/Race1/";
  std::filesystem::create_directories(strCopy + backuprestore::CBackupWriter::kReplacedName);
  std::filesystem::rename(strCopy + "Tracks.data",
                          strCopy + backuprestore::CBackupWriter::kReplacedName + "/Tracks.data");
  WriteFile(Data("Tracks.data"), "tracks-2");
  std::string strError;
  EXPECT_FALSE(Restore("Race1", strError));
  EXPECT_NE(strError.find("cut off"), std::string::npos) << strError;
  EXPECT_EQ(ReadFile(Data("Tracks.data")), "tracks-2");
  EXPECT_TRUE(KeptFolders().empty());
}

// A move that fails once the files are being replaced undoes every move made before it.
TEST_F(BackupRestoreTest, AReplaceThatFailsMidwayIsUndone) {
  CBackupFolder backup;
  Backup(backup, "Race1");
  WriteFile(Data("Events.data"), "events-2");
  WriteFile(Data("Tracks.data"), "tracks-2");
  // "Events.data" and the store are kept first; a "Tracks.data" that cannot move stops it.
  persisttest::CImmutable frozen(Data("Tracks.data"));
  if (!frozen.IsSet()) GTEST_SKIP() << "the immutable flag cannot be set here";
  std::string strError;
  EXPECT_FALSE(Restore("Race1", strError));
  frozen.Release();
  EXPECT_NE(strError.find("Tracks.data"), std::string::npos) << strError;
  EXPECT_EQ(ReadFile(Data("Events.data")), "events-2");
  EXPECT_EQ(ReadFile(Data("Tracks.data")), "tracks-2");
  EXPECT_EQ(LoadBlob(m_store, "event80000001"), "blob-1");
  EXPECT_TRUE(KeptFolders().empty());
}

// The move flag: the restored files leave the source folder; other files stay.
TEST_F(BackupRestoreTest, RemoveSourcesTakesTheRestoredFilesOutOfTheSource) {
  CBackupFolder backup;
  Backup(backup, "Race1");
  const std::string strCopy = m_folder.Path() + "/Backups/Race1/";
  WriteFile(strCopy + "readme.txt", "stays");
  CBackupFolder source;
  ASSERT_TRUE(source.Open("Race1", Roots(), false));
  CDataRestore restore(m_folder.Data(), m_folder.Backup(), Staging());
  std::string strError;
  ASSERT_TRUE(restore.Stage(source, strError)) << strError;
  m_store.Close();
  ASSERT_TRUE(restore.Replace(strError)) << strError;
  ASSERT_TRUE(restore.RemoveSources(source, strError)) << strError;
  EXPECT_EQ(persisttest::NamesStartingWith(strCopy, ""), std::vector<std::string>{"readme.txt"});
  EXPECT_EQ(ReadFile(Data("Tracks.data")), "tracks-1");
}

// The live passing file is copied whatever its name, and a restore of either name replaces both.
TEST_F(BackupRestoreTest, ThePassingFileIsCopiedAndReplacedUnderEitherName) {
  std::filesystem::remove(Data("Passings.data"));
  WriteFile(Data("Passings.dat"), "older passing file");
  CBackupFolder backup;
  Backup(backup, "Race1");
  const std::string strCopy = m_folder.Path() + "/Backups/Race1/";
  EXPECT_EQ(ReadFile(strCopy + "Passings.dat"), "older passing file");

  const std::string strOther = m_folder.Path() + "/Backups/New/";
  std::filesystem::create_directories(strOther);
  WriteFile(strOther + "Passings.data", "new passing file");
  std::string strError;
  ASSERT_TRUE(Restore("New", strError)) << strError;
  EXPECT_EQ(ReadFile(Data("Passings.data")), "new passing file");
  EXPECT_FALSE(Exists(Data("Passings.dat")));
  EXPECT_EQ(ReadFile(m_strKept + "Passings.dat"), "older passing file");
}

TEST(BackupRestoreNamesTest, OnlyDataFileNamesAreRestored) {
  for (const char* pszName : {"Tracks.data", "EventSetup.dat", "x.dat"}) EXPECT_TRUE(backuprestore::IsRestorableName(pszName));
  for (const char* pszName : {"Tracks.data.tmp.1.2", "Objects.data-journal", "Tracks.data.unreadable-20240101-000000",
                              ".data", "notes.txt", "Objects.data.backup-copy"})
    EXPECT_FALSE(backuprestore::IsRestorableName(pszName)) << pszName;
}

}  // namespace
