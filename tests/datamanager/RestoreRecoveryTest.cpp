// A restore killed among its steps, as the next start finds it: finished, or put back when it
// cannot be finished, and said which; one killed before its first rename changed nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "PersistenceTestSupport.h"
#include "RestoreKillSupport.h"
#include "datamanager/BackupRestore.h"

namespace {

namespace fs = std::filesystem;
using backuprestore::ERestoreRecovery;
using backuprestore::RecoverRestore;
using persisttest::CProductFolder;
using persisttest::ReadFile;
using persisttest::WriteFile;

using Files = std::map<std::string, std::string>;

class RestoreRecoveryTest : public ::testing::Test {
 protected:
  // The data in use ("A"): a store, a passing file and two lists; the backup ("B"): the
  // passing file under its older name, one list of both and one the data lacks.
  void Prepare() {
    m_pFolder = std::make_unique<CProductFolder>();
    for (const char* pszName : {"Objects.data", "Passings.data", "Runs.data", "Tracks.data"})
      WriteFile(m_pFolder->Data() + pszName, std::string("A:") + pszName);
    fs::create_directories(Source());
    for (const char* pszName : {"Passings.dat", "Runs.data", "Merges.data"})
      WriteFile(Source() + pszName, std::string("B:") + pszName);
  }
  std::string Source() const { return m_pFolder->Path() + "/Backups/Race/"; }
  std::string Staging() const { return m_pFolder->Path() + "/Data.restore/"; }
  std::string Done() const { return backuprestore::CDataRestore::DoneMark(Staging()); }
  bool KillAfter(int nMoves) {
    return restoretest::RestoreKilledAfter(m_pFolder->Data(), m_pFolder->Backup(), Staging(),
                                           {m_pFolder->Path() + "/Backups"}, "Race", nMoves);
  }
  static Files FilesIn(const std::string& strFolder) {
    Files files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(strFolder, ec))
      if (entry.is_regular_file()) files[entry.path().filename().string()] = ReadFile(entry.path().string());
    return files;
  }
  // The one folder in "Data/Backup/" that keeps what the restore replaced.
  std::string Kept() const {
    for (const auto& entry : fs::directory_iterator(m_pFolder->Backup()))
      if (entry.is_directory()) return entry.path().string() + "/";
    return std::string();
  }

  std::unique_ptr<CProductFolder> m_pFolder;
};

const Files kRestored = {{"Passings.dat", "B:Passings.dat"},
                         {"Runs.data", "B:Runs.data"},
                         {"Merges.data", "B:Merges.data"},
                         {"Tracks.data", "A:Tracks.data"}};
const Files kEarlier = {{"Objects.data", "A:Objects.data"},
                        {"Passings.data", "A:Passings.data"},
                        {"Runs.data", "A:Runs.data"},
                        {"Tracks.data", "A:Tracks.data"}};

// Killed after any of its steps, also after its last file moved in, while its work folder is
// still there or half removed: the next start has the restored data in use and says so, naming
// the folder that keeps what it replaced; killed after its very last step, nothing is left to
// say.
TEST_F(RestoreRecoveryTest, ARestoreKilledAfterAnyOfItsStepsIsFinishedAtTheNextStartAndSaidSo) {
  int nKilled = 0;
  for (int nSteps = 1;; ++nSteps) {
    SCOPED_TRACE(nSteps);
    Prepare();
    if (!KillAfter(nSteps)) break;
    ++nKilled;
    const bool bLeftNothing = !fs::exists(Staging()) && !fs::exists(Done());
    std::string strReport;
    const ERestoreRecovery eFound = RecoverRestore(m_pFolder->Data(), Staging(), strReport);
    if (bLeftNothing) {
      EXPECT_EQ(eFound, ERestoreRecovery::kNone) << strReport;
    } else {
      EXPECT_EQ(eFound, ERestoreRecovery::kFinished) << strReport;
      EXPECT_NE(strReport.find("the restored data is in use"), std::string::npos) << strReport;
      EXPECT_NE(strReport.find(Kept()), std::string::npos) << strReport;
    }
    EXPECT_EQ(FilesIn(m_pFolder->Data()), kRestored);
    EXPECT_EQ(FilesIn(Kept()), (Files{{"Objects.data", "A:Objects.data"},
                                      {"Passings.data", "A:Passings.data"},
                                      {"Runs.data", "A:Runs.data"}}));
    EXPECT_FALSE(fs::exists(Staging()));
    EXPECT_FALSE(fs::exists(Done()));
    // Nothing is left for a later start.
    EXPECT_EQ(RecoverRestore(m_pFolder->Data(), Staging(), strReport), ERestoreRecovery::kNone);
  }
  // Three files moved out, three moved in, then the journal marks the restore done and the work
  // folder and that mark go.
  EXPECT_EQ(nKilled, 9);
}

TEST_F(RestoreRecoveryTest, ARestoreThatCannotBeFinishedIsPutBack) {
  Prepare();
  ASSERT_TRUE(KillAfter(2));
  // Something in the way of a file still to move out.
  fs::create_directories(Kept() + "Runs.data");
  std::string strReport;
  EXPECT_EQ(RecoverRestore(m_pFolder->Data(), Staging(), strReport), ERestoreRecovery::kUndone);
  EXPECT_NE(strReport.find("the earlier data is back"), std::string::npos) << strReport;
  EXPECT_EQ(FilesIn(m_pFolder->Data()), kEarlier);
  EXPECT_EQ(RecoverRestore(m_pFolder->Data(), Staging(), strReport), ERestoreRecovery::kNone);
}

TEST_F(RestoreRecoveryTest, ARestoreKilledWhileItStagedChangedNothing) {
  Prepare();
  std::string strReport;
  EXPECT_EQ(RecoverRestore(m_pFolder->Data(), Staging(), strReport), ERestoreRecovery::kNone);
  EXPECT_TRUE(strReport.empty());
  fs::create_directories(Staging());
  WriteFile(Staging() + "Runs.data", "B:Runs.data");
  EXPECT_EQ(RecoverRestore(m_pFolder->Data(), Staging(), strReport), ERestoreRecovery::kNothingChanged);
  EXPECT_FALSE(fs::exists(Staging()));
  EXPECT_EQ(FilesIn(m_pFolder->Data()), kEarlier);
}

}  // namespace
