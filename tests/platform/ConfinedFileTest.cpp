/*
 * Tests file access that is confined to a base folder: splitting a path, reading, writing,
 * deleting and listing. Each test gets a fresh tree with the base beside an outside folder, so
 * that a way out through a link or ".." would have something to reach. The checks compare the
 * exact result code and then look at the disk, to see that a refused call changed nothing and a
 * successful write left no temporary file.
 */
#include "platform/ConfinedFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using platform::EConfinedResult;

namespace {

// A base folder "base" beside an outside folder "outside" that links try to reach.
class ConfinedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/confinedXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_root = pattern;
    fs::create_directories(m_root / "base" / "sub");
    fs::create_directories(m_root / "outside");
    Put("outside/secret.txt", "secret");
    Put("base/sub/file.txt", "inside");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(m_root, ec);
  }
  std::string Base() const { return (m_root / "base").string() + "/"; }
  void Put(const std::string& strName, const std::string& strText) {
    std::ofstream(m_root / strName, std::ios::binary) << strText;
  }
  std::string Get(const std::string& strName) const {
    std::ifstream f(m_root / strName, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  // Reads through the callback interface: the function announces the size, and the callback
  // returns the memory to fill. If no memory was asked for, the text ends up empty.
  EConfinedResult Read(const std::string& strPath, std::string& strText, uint64_t nMax = 1 << 20) {
    std::vector<uint8_t> room;
    const EConfinedResult result = platform::ReadConfinedFile(
        Base(), strPath, nMax,
        [&room](uint64_t nSize) {
          // One byte more than needed, so that data() points to real memory for an empty file too.
          // The extra byte is cut off again below.
          room.resize(nSize + 1);
          return room.data();
        },
        nullptr);
    strText.assign(room.begin(), room.empty() ? room.end() : room.end() - 1);
    return result;
  }
  size_t EntriesIn(const std::string& strFolder) const {
    size_t n = 0;
    // Adds 1 for each entry; directory_iterator itself leaves out "." and "..".
    for (const auto& e : fs::directory_iterator(m_root / strFolder)) n += !e.path().empty();
    return n;
  }
  fs::path m_root;
};

TEST(ConfinedPathTest, SplitsOnBothSeparatorsAndRefusesEveryWayOut) {
  // Empty parts and "." are dropped, so "a//./b/" gives a and b. Any ".." is refused, even in
  // "a/../b", which would stay inside, and so is a leading separator of either kind. The explicit
  // length 3 keeps the zero byte in the string, and 256 characters are one more than a Linux file
  // name may have. Three dots are an ordinary name.
  struct SCase {
    std::string strPath;
    bool bAccepted;
    std::vector<std::string> names;
  } cases[] = {
      {"", true, {}},
      {"a", true, {"a"}},
      {"a/b\\c.txt", true, {"a", "b", "c.txt"}},
      {"a//./b/", true, {"a", "b"}},
      {"..", false, {}},
      {"a/../b", false, {}},
      {"a\\..\\..\\etc", false, {}},
      {"/etc/passwd", false, {}},
      {"\\etc\\passwd", false, {}},
      {std::string("a\0b", 3), false, {}},
      {std::string(256, 'n'), false, {}},
      {"...", true, {"..."}},
  };
  for (const SCase& c : cases) {
    // The old entry must be gone afterwards, also when the path is refused.
    std::vector<std::string> names{"stale"};
    EXPECT_EQ(platform::SplitConfinedPath(c.strPath, names), c.bAccepted) << c.strPath;
    EXPECT_EQ(names, c.names) << c.strPath;
  }
  std::string strDeep;
  // Runs once more than the limit, so the path is just one level too deep.
  for (size_t i = 0; i <= platform::kMaxConfinedDepth; ++i) strDeep += "d/";
  std::vector<std::string> names;
  EXPECT_FALSE(platform::SplitConfinedPath(strDeep, names));
}

TEST_F(ConfinedFileTest, ReadsAFileWholeBeneathTheBase) {
  std::string strText;
  EXPECT_EQ(Read("sub\\file.txt", strText), EConfinedResult::kOk);
  EXPECT_EQ(strText, "inside");
  Put("base/empty", "");
  EXPECT_EQ(Read("empty", strText), EConfinedResult::kOk);
  EXPECT_EQ(strText, "");
  EXPECT_EQ(Read("missing.txt", strText), EConfinedResult::kNotFound);
  EXPECT_EQ(Read("nofolder/file.txt", strText), EConfinedResult::kNotFound);
  // The file has 6 bytes and is too large for a limit of 6 but not for 7: the size must stay below
  // the limit.
  EXPECT_EQ(Read("sub/file.txt", strText, 6), EConfinedResult::kTooLarge);
  EXPECT_EQ(Read("sub/file.txt", strText, 7), EConfinedResult::kOk);
}

TEST_F(ConfinedFileTest, LinksFifosFoldersAndEscapesAreRefusedForEveryOperation) {
  fs::create_symlink(m_root / "outside", m_root / "base" / "escape");
  fs::create_symlink(m_root / "outside" / "secret.txt", m_root / "base" / "secret-link");
  ASSERT_EQ(mkfifo((m_root / "base" / "fifo").c_str(), 0600), 0);
  // One path for each obstacle: a link as a folder on the way, a link as the last name, "..", an
  // absolute path, a FIFO and a plain folder.
  const std::vector<std::string> refused = {"escape/secret.txt", "secret-link", "../outside/secret.txt",
                                            "/tmp/x", "fifo", "sub"};
  for (const std::string& strPath : refused) {
    std::string strText;
    // A FIFO must not block the reader: this returns at once.
    EXPECT_EQ(Read(strPath, strText), EConfinedResult::kRefused) << strPath;
    // Overwriting is allowed here, so a refusal comes from the kind of target and not from its
    // mere existence.
    EXPECT_EQ(platform::WriteConfinedFile(Base(), strPath, "x", 1, true, nullptr), EConfinedResult::kRefused)
        << strPath;
    EXPECT_EQ(platform::DeleteConfinedFile(Base(), strPath, nullptr), EConfinedResult::kRefused) << strPath;
  }
  EXPECT_EQ(Get("outside/secret.txt"), "secret");
  // The delete must remove neither the file behind the link nor the link itself.
  EXPECT_TRUE(fs::is_symlink(m_root / "base" / "secret-link"));
  EXPECT_TRUE(fs::is_directory(m_root / "base" / "sub"));
  platform::CConfinedFolder folder;
  // Something that exists but is a link or a file is refused, while a missing name is reported as
  // not found.
  EXPECT_EQ(folder.Open(Base(), "escape"), EConfinedResult::kRefused);
  EXPECT_EQ(folder.Open(Base(), "sub/file.txt"), EConfinedResult::kRefused);
  EXPECT_EQ(folder.Open(Base(), "none"), EConfinedResult::kNotFound);
  EXPECT_EQ(folder.Open(Base(), "sub"), EConfinedResult::kOk);
}

TEST_F(ConfinedFileTest, WritesAtomicallyIntoExistingFoldersOnlyAndNeverOverAnExecutable) {
  EXPECT_EQ(platform::WriteConfinedFile(Base(), "sub/new.txt", "one", 3, false, nullptr), EConfinedResult::kOk);
  EXPECT_EQ(Get("base/sub/new.txt"), "one");
  // With the flag false an existing file is left alone and reported as kExists; with true it is
  // replaced.
  EXPECT_EQ(platform::WriteConfinedFile(Base(), "sub/new.txt", "two", 3, false, nullptr), EConfinedResult::kExists);
  EXPECT_EQ(Get("base/sub/new.txt"), "one");
  EXPECT_EQ(platform::WriteConfinedFile(Base(), "sub\\new.txt", "three", 5, true, nullptr), EConfinedResult::kOk);
  EXPECT_EQ(Get("base/sub/new.txt"), "three");
  // A null pointer is accepted when the size is 0.
  EXPECT_EQ(platform::WriteConfinedFile(Base(), "sub/empty.txt", nullptr, 0, false, nullptr), EConfinedResult::kOk);
  EXPECT_EQ(fs::file_size(m_root / "base" / "sub" / "empty.txt"), 0u);
  // No temporary file stays beside them.
  EXPECT_EQ(EntriesIn("base/sub"), 3u);

  EXPECT_EQ(platform::WriteConfinedFile(Base(), "newfolder/a.txt", "x", 1, true, nullptr), EConfinedResult::kNotFound);
  EXPECT_FALSE(fs::exists(m_root / "base" / "newfolder"));
  // The empty path stands for the base folder itself, which can be opened and listed but not
  // written to as a file.
  EXPECT_EQ(platform::WriteConfinedFile(Base(), "", "x", 1, true, nullptr), EConfinedResult::kRefused);

  Put("base/program", "#!/bin/sh\n");
  // Adds the owner's execute bit and keeps the others. That single bit is enough to have both the
  // write and the delete refused.
  fs::permissions(m_root / "base" / "program", fs::perms::owner_exec, fs::perm_options::add);
  EXPECT_EQ(platform::WriteConfinedFile(Base(), "program", "evil", 4, true, nullptr), EConfinedResult::kRefused);
  EXPECT_EQ(platform::DeleteConfinedFile(Base(), "program", nullptr), EConfinedResult::kRefused);
  EXPECT_EQ(Get("base/program"), "#!/bin/sh\n");
}

TEST_F(ConfinedFileTest, DeletesRegularFilesAndTellsTheRealResult) {
  EXPECT_EQ(platform::DeleteConfinedFile(Base(), "sub/file.txt", nullptr), EConfinedResult::kOk);
  EXPECT_FALSE(fs::exists(m_root / "base" / "sub" / "file.txt"));
  // A second delete finds nothing and says so instead of reporting success again.
  EXPECT_EQ(platform::DeleteConfinedFile(Base(), "sub/file.txt", nullptr), EConfinedResult::kNotFound);
  EXPECT_EQ(platform::DeleteConfinedFile(Base(), "none/file.txt", nullptr), EConfinedResult::kNotFound);
}

TEST_F(ConfinedFileTest, EntriesComeInNameOrderWithoutLinksAndUpToTheCap) {
  Put("base/b.txt", "bb");
  Put("base/a.txt", "a");
  fs::create_symlink(m_root / "outside", m_root / "base" / "c-link");
  // A link back to the base would send a recursive walk round in circles if it were listed or
  // opened.
  fs::create_symlink(m_root / "base", m_root / "base" / "loop");
  ASSERT_EQ(mkfifo((m_root / "base" / "d-fifo").c_str(), 0600), 0);
  platform::CConfinedFolder folder;
  ASSERT_EQ(folder.Open(Base(), ""), EConfinedResult::kOk);
  std::vector<platform::SConfinedEntry> entries;
  // Starts as true so that the check below proves ReadEntries sets it to false.
  bool bCut = true;
  ASSERT_TRUE(folder.ReadEntries(entries, 10, bCut));
  EXPECT_FALSE(bCut);
  // The base holds six entries; the two links and the FIFO are left out, and the rest come sorted
  // by name.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].strName, "a.txt");
  EXPECT_EQ(entries[0].nSize, 1u);
  EXPECT_EQ(entries[1].strName, "b.txt");
  EXPECT_EQ(entries[2].strName, "sub");
  EXPECT_TRUE(entries[2].bFolder);
  struct stat st;
  ASSERT_EQ(stat((m_root / "base" / "a.txt").c_str(), &st), 0);
  EXPECT_EQ(entries[0].nModifiedSeconds, st.st_mtim.tv_sec);

  // A second read of the same open folder starts from the beginning and replaces the earlier
  // entries. Three entries against a cap of 2 set the cut mark.
  ASSERT_TRUE(folder.ReadEntries(entries, 2, bCut));
  EXPECT_TRUE(bCut);
  EXPECT_EQ(entries.size(), 2u);

  platform::CConfinedFolder child;
  EXPECT_TRUE(folder.OpenChild("sub", child));
  // Opening a child follows the same rules as opening by path: neither a link nor the parent is
  // accepted.
  EXPECT_FALSE(folder.OpenChild("loop", child));
  EXPECT_FALSE(folder.OpenChild("..", child));
}

}  // namespace
