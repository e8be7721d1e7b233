// The mechanics of backup and restore on real folders and the system's SQLite: the copy of the
// data folder, the staged restore, and the undo when a step fails.
#include <gtest/gtest.h>

#include <filesystem>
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
  void Backup(CBackupFolder& folder, const std::string& strText) {
    ASSERT_TRUE(folder.Open(strText, Roots(), true)) << folder.GetError();
    std::string strError;
    ASSERT_TRUE(backuprestore::CopyDataFolder(m_folder.Data(), &m_store, folder, strError)) << strError;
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
    return bReplaced;
  }

  CProductFolder m_folder;
  CLogCapture m_log;
  CDataStore m_store{&m_log, m_folder.Data() + CDataStore::kFileName};
};

// A backup then a restore gives back every data file byte for byte and the store's blobs; what
// the restore replaced is kept in "Backup/".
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
  EXPECT_EQ(ReadFile(m_folder.Backup() + "Tracks.data"), "tracks-2");
  EXPECT_EQ(ReadFile(m_folder.Backup() + "Passings.data").size(), 65u * 5 + 4);
  CDataStore replaced(&m_log, m_folder.Backup() + "Objects.data");
  ASSERT_TRUE(replaced.Open());
  EXPECT_EQ(LoadBlob(replaced, "run40000001"), "new");
  EXPECT_FALSE(Exists(Staging()));
  // The source is left as it was.
  EXPECT_EQ(ReadFile(strCopy + "Tracks.data"), "tracks-1");
}

// A backup without a store in it: the current store goes to "Backup/" with its journal, and
// the store starts empty.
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
  EXPECT_TRUE(Exists(m_folder.Backup() + "Objects.data"));
  EXPECT_TRUE(Exists(m_folder.Backup() + "Objects.data-journal"));
  CDataStore replaced(&m_log, m_folder.Backup() + "Objects.data");
  ASSERT_TRUE(replaced.Open());
  EXPECT_EQ(LoadBlob(replaced, "event80000001"), "blob-1");
}

// A root that holds the data folder would let a backup copy onto the files themselves, the
// store's copy renamed over the open store: refused, nothing touched.
TEST_F(BackupRestoreTest, ABackupIntoTheDataFolderItselfIsRefused) {
  CBackupFolder folder;
  ASSERT_TRUE(folder.Open("Data", {m_folder.Path()}, false)) << folder.GetError();
  const std::string strStore = ReadFile(Data("Objects.data"));
  std::string strError;
  EXPECT_FALSE(backuprestore::CopyDataFolder(m_folder.Data(), &m_store, folder, strError));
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
    EXPECT_FALSE(Exists(m_folder.Backup() + "Tracks.data"));
    EXPECT_FALSE(Exists(Staging()));
  }
}

// A move that fails once the files are being replaced undoes every move made before it.
TEST_F(BackupRestoreTest, AReplaceThatFailsMidwayIsUndone) {
  CBackupFolder backup;
  Backup(backup, "Race1");
  WriteFile(Data("Events.data"), "events-2");
  WriteFile(Data("Tracks.data"), "tracks-2");
  // "Events.data" moves into "Backup/" first; a folder in the place of "Tracks.data" stops it.
  std::filesystem::create_directories(m_folder.Backup() + "Tracks.data");
  std::string strError;
  EXPECT_FALSE(Restore("Race1", strError));
  EXPECT_NE(strError.find("Tracks.data"), std::string::npos) << strError;
  EXPECT_EQ(ReadFile(Data("Events.data")), "events-2");
  EXPECT_EQ(ReadFile(Data("Tracks.data")), "tracks-2");
  EXPECT_EQ(LoadBlob(m_store, "event80000001"), "blob-1");
  EXPECT_FALSE(Exists(m_folder.Backup() + "Events.data"));
  EXPECT_FALSE(Exists(m_folder.Backup() + "Objects.data"));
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
  EXPECT_EQ(ReadFile(m_folder.Backup() + "Passings.dat"), "older passing file");
}

TEST(BackupRestoreNamesTest, OnlyDataFileNamesAreRestored) {
  for (const char* pszName : {"Tracks.data", "EventSetup.dat", "x.dat"}) EXPECT_TRUE(backuprestore::IsRestorableName(pszName));
  for (const char* pszName : {"Tracks.data.tmp.1.2", "Objects.data-journal", "Tracks.data.unreadable-20240101-000000",
                              ".data", "notes.txt", "Objects.data.backup-copy"})
    EXPECT_FALSE(backuprestore::IsRestorableName(pszName)) << pszName;
}

}  // namespace
