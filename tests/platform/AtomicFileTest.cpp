/*
 * Tests the functions that replace a file in one step or move it out of the way, against real
 * files in a fresh temporary folder per test. Besides the contents, the tests check the permission
 * bits, the error text and the number of files left behind, so that a forgotten temporary file
 * shows up. Some tests change state of the whole process (the umask, the file-size limit, a signal
 * handler, the wall clock) and put it back afterwards.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/AtomicFile.h"
#include "platform/Clock.h"

namespace {

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/atomicXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dir = pattern;
  }
  void TearDown() override {
    // With an error code remove_all reports a failure instead of throwing out of the teardown.
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }
  std::string Path(const std::string& name) const { return m_dir + "/" + name; }
  static std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  // Only the target itself is left in the folder: no temporary files.
  size_t FilesInFolder() const {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(m_dir)) {
      (void)e;
      ++n;
    }
    return n;
  }
  std::string m_dir;
};

TEST_F(AtomicFileTest, CreatesAndReplacesKeepingTheMode) {
  const std::string path = Path("data.bin");
  std::string error;
  ASSERT_TRUE(platform::WriteFileAtomically(path, "first", 5, &error)) << error;
  EXPECT_EQ(Read(path), "first");
  // A mode that differs from the usual one for new files, so that the check after the next write
  // proves it was carried over from the old file.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  const std::string big(1 << 20, 'x');
  ASSERT_TRUE(platform::WriteFileAtomically(path, big.data(), big.size(), &error)) << error;
  EXPECT_EQ(Read(path), big);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Zero bytes are a valid content and leave an empty file; the error pointer may be null.
  ASSERT_TRUE(platform::WriteFileAtomically(path, "", 0, nullptr));
  EXPECT_EQ(Read(path), "");
  EXPECT_EQ(FilesInFolder(), 1u);
}

TEST_F(AtomicFileTest, PrivateFileIsOwnerOnlyWhatTheUmaskOrTheOldFileWas) {
  const std::string path = Path("secret");
  // With a umask of 0 nothing is masked out, so the 0600 found below must come from the function
  // itself. The mask is restored before the first ASSERT, which could leave the test early.
  const mode_t oldMask = ::umask(0);
  std::string error;
  const bool bCreated = platform::WritePrivateFileAtomically(path, "first", 5, &error);
  ::umask(oldMask);
  ASSERT_TRUE(bCreated) << error;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // A copy someone opened to others is closed again by the next save.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(platform::WritePrivateFileAtomically(path, "second", 6, &error)) << error;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Read(path), "second");
  EXPECT_EQ(FilesInFolder(), 1u);
}

TEST_F(AtomicFileTest, FailuresAreReportedAndLeaveTheOldFile) {
  std::string error;
  // The parent folder is not created on the way.
  EXPECT_FALSE(platform::WriteFileAtomically(Path("missing/data.bin"), "x", 1, &error));
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
  std::filesystem::create_directory(Path("sub"));
  EXPECT_FALSE(platform::WriteFileAtomically(Path("sub"), "x", 1, &error));  // a folder is not replaced
  EXPECT_TRUE(std::filesystem::is_directory(Path("sub")));

  // A write that runs out of room (here: the file-size limit) keeps the old contents.
  const std::string path = Path("data.bin");
  ASSERT_TRUE(platform::WriteFileAtomically(path, "old contents", 12, &error)) << error;
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Going over the limit raises SIGXFSZ, which by default ends the process. When it is ignored,
  // the write fails with an error that the function can report.
  auto* const oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered, so it can be raised again without privileges. Of the 100000
  // bytes at most 4096 fit, so the write fails partway.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string big(100000, 'y');
  // The result is kept and checked later, once the limit and the handler are back, so that the
  // test's own output is not caught by them.
  const bool bWritten = platform::WriteFileAtomically(path, big.data(), big.size(), &error);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(bWritten);
  EXPECT_NE(error.find("Cannot write"), std::string::npos) << error;
  EXPECT_EQ(Read(path), "old contents");
  EXPECT_EQ(FilesInFolder(), 2u);  // data.bin and sub
}

// Counts in microseconds; the extra quarter of a second does not appear in the stamp, which ends
// at whole seconds.
int64_t FixedWall() { return 1715940930LL * 1000000 + 250000; }  // 2024-05-17 10:15:30.25 UTC

TEST_F(AtomicFileTest, FileMovedAsideGetsAStampedNameAndNeverReplacesAnother) {
  // Replaces the clock for the whole process, which is why the test passes nullptr at the end.
  platform::SetWallClockForTest(&FixedWall);
  const std::string path = Path("Server.xml");
  const std::string stamped = path + ".unreadable-20240517-101530";
  struct {
    const char* contents;
    const char* aside;
  } cases[] = {
      {"first", ".unreadable-20240517-101530"},
      {"second", ".unreadable-20240517-101530-2"},  // within the same second
      {"third", ".unreadable-20240517-101530-3"},
  };
  // The clock stands still, so each round wants the same stamped name. The first gets it as it is,
  // the next ones get -2 and -3, and the contents show that each file was really moved.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contents);
    std::ofstream(path, std::ios::binary) << c.contents;
    std::string aside, error;
    ASSERT_TRUE(platform::MoveFileAside(path, &aside, &error)) << error;
    EXPECT_EQ(aside, path + c.aside);
    EXPECT_EQ(Read(aside), c.contents);
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  EXPECT_EQ(Read(stamped), "first");

  // Nothing to move: the reason, and nothing new in the folder.
  std::string aside = "unchanged", error;
  EXPECT_FALSE(platform::MoveFileAside(Path("missing.xml"), &aside, &error));
  // On failure the output name is left as the caller had it.
  EXPECT_EQ(aside, "unchanged");
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
  EXPECT_EQ(FilesInFolder(), 3u);
  platform::SetWallClockForTest(nullptr);
}

}  // namespace
