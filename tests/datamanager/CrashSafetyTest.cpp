// What a crash or a full disk leaves of a list's data file and the store, with child processes
// that save for real: killed (SIGKILL) at any moment of a loop of numbered saves, and writing
// beyond their file-size limit (RLIMIT_FSIZE, SIGXFSZ ignored).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "PersistenceTestSupport.h"
#include "datamanager/DataFile.h"
#include "datamanager/DataStore.h"
#include "foundation/Datablock.h"

namespace {

using persisttest::CLogCapture;
using persisttest::CProductFolder;

// Large enough that a write takes several system calls and SQLite several pages.
constexpr uint32_t kFileFill = 96 * 1024;
constexpr uint32_t kBlobFill = 20 * 1024;

SDataFileSpec RoundsSpec() {
  SDataFileSpec spec;
  spec.strFileName = "Rounds.data";
  spec.strName = "Rounds";
  spec.strLoadError = "Error loading round data. ";
  return spec;
}

// The round number followed by a fill derived from it, so that a torn image never checks out.
void WriteRound(CZBBuffer& buffer, uint32_t nRound, uint32_t nFill) {
  buffer.WriteUInt(nRound);
  for (uint32_t i = 0; i < nFill / 4; ++i) buffer.WriteUInt(nRound * 2654435761u + i);
}

// The round of an image written by WriteRound; -1 when any word disagrees.
int64_t ReadRound(CZBBuffer& buffer, uint32_t nFill) {
  const uint32_t nRound = buffer.GetUInt();
  for (uint32_t i = 0; i < nFill / 4; ++i)
    if (buffer.GetUInt() != nRound * 2654435761u + i) return -1;
  return buffer.IsFailed() ? -1 : static_cast<int64_t>(nRound);
}

// Loads the file (removing what a killed save left): its round, or -1 when it did not load
// whole, -2 when there is none.
int64_t LoadFileRound(CDataFiles& files) {
  CDataFile file(files, RoundsSpec());
  int64_t nRound = -2;
  const SDataFileLoad result = file.Load([&](CDatablock& image, uint32_t) {
    nRound = ReadRound(image, kFileFill);
    return nRound < 0 ? std::string("torn") : std::string();
  });
  if (result.eStop == EDataFileStop::kNotFound) return -2;
  return result.IsLoaded() ? nRound : -1;
}

int64_t LoadBlobRound(CDataStore& store, const char* pszKey) {
  CZBBuffer buffer;
  const EBlobRead eRead = store.LoadBlob(pszKey, buffer);
  if (eRead == EBlobRead::kMissing) return -2;
  return eRead == EBlobRead::kFound ? ReadRound(buffer, kBlobFill) : -1;
}

// The first row of a statement run on the store's own connection (which rolls back what a
// killed transaction left in the journal before anything is read).
std::string Query(CDataStore& store, const std::string& strStatement) {
  CDBTable result;
  if (!store.GetLayer() || !store.GetLayer()->Execute(result, strStatement)) return "failed: " + result.GetError();
  return result.GetRowCount() && result.GetColumnCount() ? result.GetValue(0, 0) : std::string("(no row)");
}

// The child's loop: from the round after the one the file holds, each round saves both blobs
// in one transaction and the file, then reports the round on the pipe. Never returns.
[[noreturn]] void SaveRoundsForever(const CProductFolder& folder, int nReport) {
  CDataFiles files(nullptr, folder.Data(), folder.Backup());
  files.SetWarningSink(nullptr);
  CDataStore store(nullptr, folder.Data() + CDataStore::kFileName);
  int64_t nLast = LoadFileRound(files);
  if (!store.Open()) _exit(3);
  CDataFile file(files, RoundsSpec());
  file.Load([](CDatablock&, uint32_t) { return std::string(); });
  for (uint32_t nRound = static_cast<uint32_t>(nLast < 0 ? 0 : nLast) + 1;; ++nRound) {
    CZBBuffer blob;
    WriteRound(blob, nRound, kBlobFill);
    bool bA = true, bB = true, bFile = true;
    if (!store.Begin() || !store.SaveBlob("rounda", blob, &bA) || !store.SaveBlob("roundb", blob, &bB) ||
        !store.Commit())
      _exit(4);
    if (file.Save(bFile, true, [&](CDatablock& image) { WriteRound(image, nRound, kFileFill); }) !=
        EDataFileSave::kSaved)
      _exit(5);
    if (::write(nReport, &nRound, sizeof nRound) != static_cast<ssize_t>(sizeof nRound)) _exit(6);
  }
}

// Kills the child however the test ends.
struct SChild {
  pid_t pid = -1;
  ~SChild() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

TEST(CrashSafetyTest, AChildKilledWhileSavingLeavesWholeFilesAndOneTransactionsBlobs) {
  CProductFolder folder;
  std::mt19937 random(20260612);
  int64_t nLast = -2;  // the last round the children reported done
  for (int nKill = 0; nKill < 50; ++nKill) {
    SCOPED_TRACE("kill " + std::to_string(nKill));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    SChild child;
    child.pid = ::fork();
    ASSERT_GE(child.pid, 0);
    if (child.pid == 0) {
      ::close(fds[0]);
      SaveRoundsForever(folder, fds[1]);
    }
    ::close(fds[1]);
    // One round done (so that every kill lands in a running loop), then a moment at random.
    uint32_t nRound = 0;
    ASSERT_EQ(::read(fds[0], &nRound, sizeof nRound), static_cast<ssize_t>(sizeof nRound));
    nLast = nRound;
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
    ::kill(child.pid, SIGKILL);
    int nStatus = 0;
    ASSERT_EQ(::waitpid(child.pid, &nStatus, 0), child.pid);
    child.pid = -1;
    ASSERT_TRUE(WIFSIGNALED(nStatus)) << "the child ended by itself with " << WEXITSTATUS(nStatus);
    while (::read(fds[0], &nRound, sizeof nRound) == static_cast<ssize_t>(sizeof nRound)) nLast = nRound;
    ::close(fds[0]);

    CLogCapture log;
    CDataFiles files(&log, folder.Data(), folder.Backup());
    files.SetWarningSink(nullptr);
    const int64_t nFile = LoadFileRound(files);
    EXPECT_TRUE(nFile == nLast || nFile == nLast + 1) << nFile << " after " << nLast << "\n" << log.Dump();
    EXPECT_TRUE(persisttest::NamesStartingWith(folder.Data(), "Rounds.data.").empty());
    CDataStore store(&log, folder.Data() + CDataStore::kFileName);
    ASSERT_TRUE(store.Open()) << log.Dump();
    EXPECT_EQ(Query(store, "PRAGMA integrity_check"), "ok");
    const int64_t nA = LoadBlobRound(store, "rounda");
    EXPECT_EQ(nA, LoadBlobRound(store, "roundb"));
    EXPECT_TRUE(nA == nLast || nA == nLast + 1) << nA << " after " << nLast;
    if (testing::Test::HasFailure()) break;
  }
}

TEST(CrashSafetyTest, AFullDiskKeepsTheOldFileAndTheFlagAndSavesOnceThereIsRoom) {
  CProductFolder folder;
  {
    CDataFiles files(nullptr, folder.Data(), folder.Backup());
    CDataFile file(files, RoundsSpec());
    bool bChanged = true;
    ASSERT_EQ(file.Save(bChanged, true, [](CDatablock& image) { WriteRound(image, 1, 16); }), EDataFileSave::kSaved);
  }
  const std::string strOld = persisttest::ReadFile(folder.Data() + "Rounds.data");

  // The child writes under a limit below the new image, then without it; its exit status says
  // which check failed (0: none).
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    const rlim_t nHard = limit.rlim_max;
    limit.rlim_cur = 8192;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
    CLogCapture log;
    CDataFiles files(&log, folder.Data(), folder.Backup());
    files.SetWarningSink(nullptr);
    CDataFile file(files, RoundsSpec());
    bool bChanged = true;
    auto write = [](CDatablock& image) { WriteRound(image, 2, kFileFill); };
    if (file.Save(bChanged, true, write) != EDataFileSave::kFailed) _exit(11);
    if (!bChanged) _exit(12);
    if (log.Count("failwrite") != 1 || log.WithLabel("failwrite")[0].nPriority != 10) _exit(13);
    if (persisttest::ReadFile(folder.Data() + "Rounds.data") != strOld) _exit(14);
    if (!persisttest::NamesStartingWith(folder.Data(), "Rounds.data.").empty()) _exit(15);
    limit.rlim_cur = nHard;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(16);
    if (file.Save(bChanged, true, write) != EDataFileSave::kSaved || bChanged) _exit(17);
    _exit(0);
  }
  int nStatus = 0;
  ASSERT_EQ(::waitpid(pid, &nStatus, 0), pid);
  ASSERT_TRUE(WIFEXITED(nStatus)) << "signal " << WTERMSIG(nStatus);
  EXPECT_EQ(WEXITSTATUS(nStatus), 0);
  CDataFiles files(nullptr, folder.Data(), folder.Backup());
  EXPECT_EQ(LoadFileRound(files), 2);
}

}  // namespace
