// The one save/load routine of a list's data file: the image, the stop texts and logs, the
// move-aside of a file that does not load, the backup-folder fallback, conversion from an older
// file, and what a killed save leaves behind.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "PersistenceTestSupport.h"
#include "datamanager/DataFile.h"
#include "foundation/Datablock.h"

namespace {

using persisttest::CLogCapture;
using persisttest::CProductFolder;
using persisttest::Exists;
using persisttest::ReadFile;
using persisttest::Word;
using persisttest::WriteFile;

// A test list: a u32 count and that many u32 values.
struct STestList {
  std::vector<uint32_t> values;
  bool bChanged = false;
  int nRestarts = 0;

  CDataFile::Reader Reader() {
    return [this](CDatablock& image, uint32_t) {
      const uint32_t nCount = image.GetUInt();
      if (nCount > image.GetRemaining()) return std::string("Count exceeds the file");
      for (uint32_t i = 0; i < nCount; ++i) values.push_back(image.GetUInt());
      return std::string();
    };
  }
  CDataFile::Writer Writer() const {
    return [this](CDatablock& image) {
      image.WriteUInt(static_cast<uint32_t>(values.size()));
      for (uint32_t v : values) image.WriteUInt(v);
    };
  }
};

std::string Image(uint32_t nVersion, const std::vector<uint32_t>& values) {
  std::string s = Word(nVersion) + Word(static_cast<uint32_t>(values.size()));
  for (uint32_t v : values) s += Word(v);
  return s;
}

class DataFileTest : public ::testing::Test {
 protected:
  DataFileTest() : m_files(&m_log, m_folder.Data(), m_folder.Backup()) {
    m_files.SetWarningSink([this](const std::string& strCaption, const std::string& strText) {
      m_warnings.push_back(strCaption + ": " + strText);
    });
  }
  static SDataFileSpec Tracks() {
    SDataFileSpec spec;
    spec.strFileName = "Tracks.data";
    spec.strName = "Tracks";
    spec.strLoadError = "Error loading track data. ";
    return spec;
  }
  static SDataFileSpec Settings() {
    SDataFileSpec spec;
    spec.strFileName = "Settings.data";
    spec.strName = "Settings";
    spec.strLoadError = "Error loading settings data. ";
    spec.eKind = EDataFileKind::kBackupCopy;
    spec.bMissingIsNotFound = false;
    return spec;
  }
  std::vector<std::string> LoadLines() {
    std::vector<std::string> out;
    for (const auto& line : m_log.WithLabel("datamanager")) out.push_back(line.strText);
    return out;
  }

  CProductFolder m_folder;
  CLogCapture m_log;
  CDataFiles m_files;
  std::vector<std::string> m_warnings;
};

TEST_F(DataFileTest, SavesTheVersionWordAndContentAndLoadsThemBack) {
  CDataFile file(m_files, Tracks());
  STestList list;
  list.values = {5, 6, 7};
  list.bChanged = true;
  EXPECT_EQ(file.Save(list.bChanged, true, list.Writer()), EDataFileSave::kSaved);
  EXPECT_FALSE(list.bChanged);
  EXPECT_EQ(ReadFile(file.GetPath()), Image(0x04030000, {5, 6, 7}));

  STestList loaded;
  const SDataFileLoad result = file.Load(loaded.Reader());
  EXPECT_TRUE(result.IsLoaded());
  EXPECT_EQ(result.nVersion, 0x04030000u);
  EXPECT_EQ(loaded.values, (std::vector<uint32_t>{5, 6, 7}));
  EXPECT_TRUE(m_log.Lines().empty()) << m_log.Dump();
}

// A save with nothing changed touches no file; an unconditional one writes.
TEST_F(DataFileTest, ASaveWithoutChangeWritesNothing) {
  CDataFile file(m_files, Tracks());
  STestList list;
  list.values = {1};
  list.bChanged = true;
  ASSERT_EQ(file.Save(list.bChanged, true, list.Writer()), EDataFileSave::kSaved);
  struct stat before {};
  ASSERT_EQ(::stat(file.GetPath().c_str(), &before), 0);
  list.values = {2};  // changed in memory, but nobody set the flag
  EXPECT_EQ(file.Save(list.bChanged, true, list.Writer()), EDataFileSave::kUnchanged);
  struct stat after {};
  ASSERT_EQ(::stat(file.GetPath().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(ReadFile(file.GetPath()), Image(0x04030000, {1}));
  EXPECT_EQ(file.Save(list.bChanged, false, list.Writer()), EDataFileSave::kSaved);
  EXPECT_EQ(ReadFile(file.GetPath()), Image(0x04030000, {2}));
}

// A change that leaves the image as the file holds it (as loaded or last written) costs no
// write, and the flag is cleared: the file holds it. A file gone or cut behind the list's back
// is written again.
TEST_F(DataFileTest, AnImageTheFileHoldsIsNotWrittenAgain) {
  CDataFile file(m_files, Tracks());
  WriteFile(file.GetPath(), Image(0x04030000, {3, 4}));
  STestList list;
  ASSERT_TRUE(file.Load(list.Reader()).IsLoaded());
  struct stat before {};
  ASSERT_EQ(::stat(file.GetPath().c_str(), &before), 0);
  for (bool bOnlyWhenChanged : {true, false}) {
    list.bChanged = true;
    EXPECT_EQ(file.Save(list.bChanged, bOnlyWhenChanged, list.Writer()), EDataFileSave::kUnchanged);
    EXPECT_FALSE(list.bChanged);
  }
  struct stat after {};
  ASSERT_EQ(::stat(file.GetPath().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);

  list.values = {3, 4, 5};
  list.bChanged = true;
  ASSERT_EQ(file.Save(list.bChanged, true, list.Writer()), EDataFileSave::kSaved);
  list.bChanged = true;
  EXPECT_EQ(file.Save(list.bChanged, true, list.Writer()), EDataFileSave::kUnchanged);
  for (const std::string& strOnDisk : {std::string(), Image(0x04030000, {3})}) {
    if (strOnDisk.empty())
      std::filesystem::remove(file.GetPath());
    else
      WriteFile(file.GetPath(), strOnDisk);
    list.bChanged = true;
    EXPECT_EQ(file.Save(list.bChanged, true, list.Writer()), EDataFileSave::kSaved);
    EXPECT_EQ(ReadFile(file.GetPath()), Image(0x04030000, {3, 4, 5}));
  }
}

// Every way a load stops: its text after the list's error text, and whether the file is moved
// aside (all but a missing or empty file), so the defaults saved next never replace it.
TEST_F(DataFileTest, ALoadThatStopsLogsItsTextAndMovesTheFileAsideUnlessMissingOrEmpty) {
  struct SCase {
    const char* pszWhat;
    bool bSettings;
    bool bWrite;
    std::string strBytes;
    std::string strStop;
    bool bAside;
  };
  const std::vector<SCase> cases = {
      {"missing tracks", false, false, "", "Not found", false},
      {"missing settings", true, false, "", "Length is zero", false},
      {"empty", false, true, "", "Length is zero", false},
      {"newer", false, true, Image(0x04040000, {1}), "File is newer than current version", true},
      {"newer by one", false, true, Image(0x04030001, {}), "File is newer than current version", true},
      {"version cut", false, true, std::string("\x00\x00", 2), "File is cut short", true},
      {"records cut", false, true, Image(0x04030000, {1, 2, 3}).substr(0, 14), "File is cut short", true},
      {"count beyond the file", false, true, Word(0x04030000) + Word(1000000), "Count exceeds the file", true},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszWhat);
    CProductFolder folder;
    CLogCapture log;
    CDataFiles files(&log, folder.Data(), folder.Backup());
    CDataFile file(files, c.bSettings ? Settings() : Tracks());
    if (c.bWrite) WriteFile(file.GetPath(), c.strBytes);
    STestList list;
    const SDataFileLoad result = file.Load(list.Reader());
    EXPECT_FALSE(result.IsLoaded());
    EXPECT_EQ(result.strStop, c.strStop);
    const auto lines = log.WithLabel("datamanager");
    ASSERT_EQ(lines.size(), 1u) << log.Dump();
    EXPECT_EQ(lines[0].strText, file.GetSpec().strLoadError + c.strStop);
    EXPECT_EQ(lines[0].nPriority, 100);
    const auto aside = persisttest::NamesStartingWith(folder.Data(), file.GetSpec().strFileName + ".unreadable-");
    ASSERT_EQ(aside.size(), c.bAside ? 1u : 0u);
    EXPECT_EQ(log.Count("fileaside"), c.bAside ? 1u : 0u);
    if (c.bAside) {
      EXPECT_EQ(ReadFile(folder.Data() + aside[0]), c.strBytes);
      EXPECT_EQ(log.WithLabel("fileaside")[0].nPriority, 10);
    }
    // A load creates no file.
    EXPECT_FALSE(Exists(file.GetPath()) && !c.bWrite);
    // The list's defaults are saved next, never over what was there.
    list.values = {42};
    list.bChanged = true;
    EXPECT_EQ(file.Save(list.bChanged, true, list.Writer()), EDataFileSave::kSaved);
    EXPECT_EQ(ReadFile(file.GetPath()), Image(0x04030000, {42}));
  }
}

// A load needs only read access: a read-only file loads (its owner gets write access back, as
// the report says), and a save replaces it.
TEST_F(DataFileTest, AReadOnlyFileLoads) {
  CDataFile file(m_files, Tracks());
  WriteFile(file.GetPath(), Image(0x04030000, {9}));
  ASSERT_EQ(::chmod(file.GetPath().c_str(), 0444), 0);
  STestList list;
  EXPECT_TRUE(file.Load(list.Reader()).IsLoaded());
  EXPECT_EQ(list.values, std::vector<uint32_t>{9});
  ASSERT_EQ(m_log.Count("readonlyremove"), 1u) << m_log.Dump();
  EXPECT_EQ(m_log.WithLabel("readonlyremove")[0].strText, "Read-only attribute on [ " + file.GetPath() + " ] removed.");
  list.values.push_back(10);
  list.bChanged = true;
  EXPECT_EQ(file.Save(list.bChanged, true, list.Writer()), EDataFileSave::kSaved);
}

// Long paths are never cut: a data folder deeper than 512 bytes works like any other.
TEST_F(DataFileTest, LongPathsAreNotCut) {
  std::string strDeep = m_folder.Path();
  while (strDeep.size() < 600) strDeep += "/" + std::string(60, 'd');
  std::filesystem::create_directories(strDeep + "/Data/Backup");
  CDataFiles files(&m_log, strDeep + "/Data/", strDeep + "/Data/Backup/");
  CDataFile file(files, Tracks());
  STestList list;
  list.values = {3};
  list.bChanged = true;
  ASSERT_EQ(file.Save(list.bChanged, true, list.Writer()), EDataFileSave::kSaved);
  STestList loaded;
  EXPECT_TRUE(file.Load(loaded.Reader()).IsLoaded());
  EXPECT_EQ(loaded.values, std::vector<uint32_t>{3});
}

// What a save killed before its rename left is removed at the next load; other names stay.
TEST_F(DataFileTest, AKilledSavesTemporaryFileIsRemovedAtTheNextLoad) {
  CDataFile file(m_files, Tracks());
  WriteFile(file.GetPath(), Image(0x04030000, {1}));
  WriteFile(m_folder.Data() + "Tracks.data.tmp.4242.7", "half");
  WriteFile(m_folder.Data() + "Tracks.data.tmp.notmine", "keep");
  WriteFile(m_folder.Data() + "Events.data.tmp.4242.8", "another list's");
  STestList list;
  EXPECT_TRUE(file.Load(list.Reader()).IsLoaded());
  EXPECT_FALSE(Exists(m_folder.Data() + "Tracks.data.tmp.4242.7"));
  EXPECT_TRUE(Exists(m_folder.Data() + "Tracks.data.tmp.notmine"));
  EXPECT_TRUE(Exists(m_folder.Data() + "Events.data.tmp.4242.8"));
}

// A plain list that cannot write keeps its flag and reports without claiming a backup copy; a
// list with the backup fallback writes the copy, says so, and still keeps its flag (no load
// reads that copy); the warning gives the system's reason as the log item does. A folder in the
// file's place makes the write fail, even for root.
TEST_F(DataFileTest, AFailedWriteReportsAndKeepsTheFlagWithOrWithoutTheBackupCopy) {
  for (bool bSettings : {false, true}) {
    SCOPED_TRACE(bSettings ? "settings" : "tracks");
    m_log.Clear();
    m_warnings.clear();
    CDataFile file(m_files, bSettings ? Settings() : Tracks());
    std::filesystem::create_directories(file.GetPath());
    STestList list;
    list.values = {8};
    list.bChanged = true;
    EXPECT_EQ(file.Save(list.bChanged, true, list.Writer()), EDataFileSave::kFailed);
    EXPECT_TRUE(list.bChanged);
    const auto lines = m_log.WithLabel("failwrite");
    ASSERT_EQ(lines.size(), 1u) << m_log.Dump();
    EXPECT_EQ(lines[0].nPriority, 10);
    const std::string strStart =
        "Failed to write [ " + file.GetPath() + " ]." + (bSettings ? " Data is saved in backup directory." : "");
    EXPECT_EQ(lines[0].strText.compare(0, strStart.size(), strStart), 0) << lines[0].strText;
    if (!bSettings) {
      EXPECT_EQ(lines[0].strText.find("backup"), std::string::npos);
    }
    EXPECT_EQ(Exists(m_folder.Backup() + "Settings.data"), bSettings);
    if (bSettings) {
      EXPECT_EQ(ReadFile(m_folder.Backup() + "Settings.data"), Image(0x04030000, {8}));
    }
    ASSERT_EQ(m_warnings.size(), 1u);
    EXPECT_EQ(m_warnings[0].find("backup") != std::string::npos, bSettings) << m_warnings[0];
    // The warning (standard error) gives the system's reason, as the log item does.
    const std::string strReason = lines[0].strText.substr(strStart.size());
    ASSERT_GT(strReason.size(), 4u) << lines[0].strText;
    EXPECT_NE(m_warnings[0].find(strReason), std::string::npos) << m_warnings[0] << " | " << strReason;
    // Saved once the way is free.
    std::filesystem::remove(file.GetPath());
    EXPECT_EQ(file.Save(list.bChanged, true, list.Writer()), EDataFileSave::kSaved);
    EXPECT_FALSE(list.bChanged);
  }
}

TEST_F(DataFileTest, TheBackupCopyTakesItsOwnNameWhenGiven) {
  SDataFileSpec spec = Settings();
  spec.strFileName = "FieldInfo.data";
  spec.strBackupName = "FieldsInfo.data";
  CDataFile file(m_files, spec);
  std::filesystem::create_directories(file.GetPath());
  STestList list;
  list.bChanged = true;
  EXPECT_EQ(file.Save(list.bChanged, false, list.Writer()), EDataFileSave::kFailed);
  EXPECT_TRUE(Exists(m_folder.Backup() + "FieldsInfo.data"));
  EXPECT_FALSE(Exists(m_folder.Backup() + "FieldInfo.data"));
}

// An older file is read in place of the data file while it exists, and removed only once its
// content is saved under the new name: a failed save leaves it where it is.
TEST_F(DataFileTest, AConvertedOlderFileIsRemovedOnlyAfterTheSaveUnderTheNewName) {
  SDataFileSpec spec = Tracks();
  spec.strFileName = "TxTranslations.data";
  spec.strLegacyName = "TxTranslationSetup.dat";
  CDataFile file(m_files, spec);
  const std::string strLegacy = m_folder.Data() + spec.strLegacyName;
  WriteFile(strLegacy, Image(0x04020000, {11, 12}));
  WriteFile(file.GetPath(), Image(0x04030000, {99}));  // the older file wins while it exists

  STestList list;
  const SDataFileLoad result = file.Load(list.Reader());
  ASSERT_TRUE(result.IsLoaded());
  EXPECT_TRUE(result.bLegacy);
  EXPECT_EQ(result.nVersion, 0x04020000u);
  EXPECT_EQ(list.values, (std::vector<uint32_t>{11, 12}));
  EXPECT_TRUE(Exists(strLegacy));

  // Not changed, yet saved: the conversion waits for it. The first save fails.
  std::filesystem::remove(file.GetPath());
  std::filesystem::create_directories(file.GetPath());
  EXPECT_EQ(file.Save(list.bChanged, true, list.Writer()), EDataFileSave::kFailed);
  EXPECT_TRUE(Exists(strLegacy));
  std::filesystem::remove(file.GetPath());
  EXPECT_EQ(file.Save(list.bChanged, true, list.Writer()), EDataFileSave::kSaved);
  EXPECT_FALSE(Exists(strLegacy));
  EXPECT_EQ(ReadFile(file.GetPath()), Image(0x04030000, {11, 12}));
  EXPECT_EQ(file.Save(list.bChanged, true, list.Writer()), EDataFileSave::kUnchanged);
}

// An older file that does not load is moved aside; the list drops what it read of it and loads
// the current file instead, which is then never overwritten by the broken conversion.
TEST_F(DataFileTest, AnOlderFileThatFailsGivesWayToTheCurrentFile) {
  SDataFileSpec spec = Tracks();
  spec.strFileName = "Runs.data";
  spec.strLegacyName = "RunSetup.dat";
  CDataFile file(m_files, spec);
  WriteFile(m_folder.Data() + "RunSetup.dat", Image(0x04020000, {1, 2, 3}).substr(0, 13));
  WriteFile(file.GetPath(), Image(0x04030000, {7}));
  STestList list;
  const SDataFileLoad result = file.Load(list.Reader(), [&list] {
    list.values.clear();
    ++list.nRestarts;
  });
  EXPECT_TRUE(result.IsLoaded());
  EXPECT_FALSE(result.bLegacy);
  EXPECT_EQ(list.nRestarts, 1);
  EXPECT_EQ(list.values, std::vector<uint32_t>{7});
  EXPECT_FALSE(Exists(m_folder.Data() + "RunSetup.dat"));
  EXPECT_EQ(persisttest::NamesStartingWith(m_folder.Data(), "RunSetup.dat.unreadable-").size(), 1u);
  EXPECT_EQ(m_log.Count("fileaside"), 1u);
}

// A file that fails to load and cannot be moved aside is never saved over: the list is not
// saved until a later load succeeds.
TEST_F(DataFileTest, AFileThatCannotBeMovedAsideIsNotSavedOver) {
  CDataFile file(m_files, Tracks());
  const std::string strBad = Image(0x04040000, {1});
  WriteFile(file.GetPath(), strBad);
  STestList list;
  {
    persisttest::CImmutable frozen(m_folder.Data());
    if (!frozen.IsSet()) GTEST_SKIP() << "the immutable flag cannot be set here";
    EXPECT_FALSE(file.Load(list.Reader()).IsLoaded());
  }
  EXPECT_TRUE(file.IsKept());
  const auto lines = m_log.WithLabel("fileaside");
  ASSERT_EQ(lines.size(), 1u) << m_log.Dump();
  EXPECT_NE(lines[0].strText.find("Tracks are not saved until it loads"), std::string::npos) << lines[0].strText;
  list.values = {1};
  list.bChanged = true;
  EXPECT_EQ(file.Save(list.bChanged, false, list.Writer()), EDataFileSave::kFailed);
  EXPECT_TRUE(list.bChanged);
  EXPECT_EQ(ReadFile(file.GetPath()), strBad);

  // The file mended by hand: the next load takes it and saving resumes.
  WriteFile(file.GetPath(), Image(0x04030000, {4}));
  STestList again;
  EXPECT_TRUE(file.Load(again.Reader()).IsLoaded());
  EXPECT_FALSE(file.IsKept());
  again.values.push_back(5);
  again.bChanged = true;
  EXPECT_EQ(file.Save(again.bChanged, true, again.Writer()), EDataFileSave::kSaved);
}

}  // namespace
