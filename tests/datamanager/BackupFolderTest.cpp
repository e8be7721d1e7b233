// The folder of a backup or restore request: the roots of "backuproots" and the table of
// folder texts, then the folder opened beneath its root on disk (made when asked, never through
// a link).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "PersistenceTestSupport.h"
#include "datamanager/BackupFolder.h"

namespace {

using persisttest::CProductFolder;

TEST(BackupRootsTest, TheSettingNamesAbsoluteRootsAndRelativeOnesBesideData) {
  // The entry without a leading slash is joined to the folder given as the second argument, here
  // "/srv/velion", while "/media" and "/mnt" stay as they are.
  EXPECT_EQ(backupfolder::ParseRoots(backupfolder::kDefaultRoots, "/srv/velion"),
            (std::vector<std::string>{"/srv/velion/Backups", "/media", "/mnt"}));
  // Traced entry by entry: "D:\x" has no leading slash, so it counts as relative and becomes
  // "/p/D:/x"; the empty entry is skipped; "/a//b/./c/" shrinks to "/a/b/c", which makes the next
  // entry a duplicate that is dropped; both entries with ".." are left out; "rel\sub" becomes
  // "/p/rel/sub".
  EXPECT_EQ(backupfolder::ParseRoots("D:\\x;;/a//b/./c/;/a/b/c;../up;/x/../y;rel\\sub", "/p"),
            (std::vector<std::string>{"/p/D:/x", "/a/b/c", "/p/rel/sub"}));
  EXPECT_TRUE(backupfolder::ParseRoots("", "/p").empty());
}

TEST(BackupRootsTest, FolderTextsResolveBeneathARootOrAreRefused) {
  // "/mnt/usb" lies inside "/mnt" and comes after it, so a search that stopped at the first
  // matching root would pick the wrong one.
  const std::vector<std::string> roots = {"/srv/velion/Backups", "/media", "/mnt", "/mnt/usb"};
  struct SCase {
    std::string strText;
    std::string strPath;  // empty: refused
  };
  // Relative texts land beneath the first root; absolute ones must lie strictly beneath some root,
  // so "/media" alone is refused, and so is "/mediax/r", which merely shares its first letters.
  // The explicit length 4 keeps the NUL and the "x" after it in the string; a plain literal would
  // end at "R1" and be accepted. The 256 letters are one more than the 255 bytes Linux file
  // systems commonly allow in a name.
  const std::vector<SCase> cases = {
      {"R1", "/srv/velion/Backups/R1"},
      {"Races\\2024\\R1", "/srv/velion/Backups/Races/2024/R1"},
      {"./a//b/", "/srv/velion/Backups/a/b"},
      {"/media/stick/races", "/media/stick/races"},
      {"\\media\\stick", "/media/stick"},
      {"/mnt/usb/r", "/mnt/usb/r"},
      {"/srv/velion/Backups/R2", "/srv/velion/Backups/R2"},
      {"C:\\Races\\R1", ""},
      {"c:/Races", ""},
      {"a/../b", ""},
      {"..", ""},
      {"/media/../etc", ""},
      {"/etc", ""},
      {"/etc/passwd", ""},
      {"/mediax/r", ""},
      {"/media", ""},
      {"/", ""},
      {".", ""},
      {"", ""},
      {std::string("R1\0x", 4), ""},
      {"//server/share", ""},
      {std::string(256, 'n'), ""},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.strText);
    backupfolder::SResolved resolved;
    std::string strWhy;
    const bool bAccepted = backupfolder::Resolve(c.strText, roots, resolved, strWhy);
    EXPECT_EQ(bAccepted, !c.strPath.empty()) << strWhy;
    if (bAccepted) {
      EXPECT_EQ(resolved.strPath, c.strPath);
      // The compared length takes in the slash after the root: for "/media" it is 7 characters, so
      // a path such as "/mediax/r" could not pass as beneath it.
      EXPECT_EQ(resolved.strPath.compare(0, roots[resolved.nRoot].size() + 1, roots[resolved.nRoot] + "/"), 0);
    } else {
      EXPECT_FALSE(strWhy.empty());
    }
  }
  // The longest root holds a path beneath two.
  backupfolder::SResolved resolved;
  std::string strWhy;
  ASSERT_TRUE(backupfolder::Resolve("/mnt/usb/r", roots, resolved, strWhy));
  // Index 3 is "/mnt/usb"; had "/mnt" at index 2 been chosen, the names left to open beneath it
  // would be "usb" and "r".
  EXPECT_EQ(resolved.nRoot, 3u);
  EXPECT_EQ(resolved.names, std::vector<std::string>{"r"});
  // With no roots, even a plain relative name has nothing to resolve against.
  EXPECT_FALSE(backupfolder::Resolve("R1", {}, resolved, strWhy));
}

class BackupFolderTest : public ::testing::Test {
 protected:
  // Relative texts resolve beneath "Backups", the first root; "stick" is reached only by an
  // absolute text.
  std::vector<std::string> Roots() const { return {m_folder.Path() + "/Backups", m_folder.Path() + "/stick"}; }
  CProductFolder m_folder;
};

TEST_F(BackupFolderTest, OpenMakesTheFolderAndItsRootWhenAsked) {
  CBackupFolder folder;
  // This must run before the folder is made: the root itself is still missing here, which gives a
  // different reason from the missing folder beneath an existing root further down.
  EXPECT_FALSE(folder.Open("Race/R1", Roots(), false));
  EXPECT_NE(folder.GetError().find("cannot be opened"), std::string::npos) << folder.GetError();
  ASSERT_TRUE(folder.Open("Race\\R1", Roots(), true)) << folder.GetError();
  EXPECT_EQ(folder.GetPath(), m_folder.Path() + "/Backups/Race/R1");
  EXPECT_TRUE(std::filesystem::is_directory(m_folder.Path() + "/Backups/Race/R1"));
  EXPECT_GE(folder.GetHandle(), 0);
  CBackupFolder again;
  EXPECT_TRUE(again.Open(m_folder.Path() + "/Backups/Race/R1", Roots(), false)) << again.GetError();
  // The root and "Race" exist by now, so only the last name is missing.
  EXPECT_FALSE(again.Open("Race/R2", Roots(), false));
  EXPECT_NE(again.GetError().find("does not exist"), std::string::npos) << again.GetError();
}

// A link beneath the root is never followed, whether it leads out of the root or not; the
// folder it leads to stays untouched.
TEST_F(BackupFolderTest, ASymbolicLinkBeneathTheRootIsRefused) {
  const std::string strOutside = m_folder.Path() + "/outside";
  std::filesystem::create_directories(strOutside);
  std::filesystem::create_directories(m_folder.Path() + "/Backups/inner");
  std::filesystem::create_directory_symlink(strOutside, m_folder.Path() + "/Backups/out");
  std::filesystem::create_directory_symlink(m_folder.Path() + "/Backups/inner", m_folder.Path() + "/Backups/in");
  // The link is tried as the last name and as one on the way to a folder still to be made. Making
  // is asked for, so a link that was followed would leave "new" in its target, which the emptiness
  // checks below would show.
  for (const char* pszText : {"out", "out/new", "in/new"}) {
    SCOPED_TRACE(pszText);
    CBackupFolder folder;
    EXPECT_FALSE(folder.Open(pszText, Roots(), true));
    EXPECT_NE(folder.GetError().find("symbolic link"), std::string::npos) << folder.GetError();
  }
  EXPECT_TRUE(std::filesystem::is_empty(strOutside));
  EXPECT_TRUE(std::filesystem::is_empty(m_folder.Path() + "/Backups/inner"));
}

// The root itself may be a link of the operator's own.
TEST_F(BackupFolderTest, ARootThatIsALinkIsTheOperatorsOwn) {
  std::filesystem::create_directories(m_folder.Path() + "/real");
  std::filesystem::create_directory_symlink(m_folder.Path() + "/real", m_folder.Path() + "/stick");
  CBackupFolder folder;
  // The text is absolute because a relative "R1" would go beneath "Backups" and never meet the
  // link.
  ASSERT_TRUE(folder.Open(m_folder.Path() + "/stick/R1", Roots(), true)) << folder.GetError();
  EXPECT_TRUE(std::filesystem::is_directory(m_folder.Path() + "/real/R1"));
}

TEST_F(BackupFolderTest, AFileWhereAFolderShouldBeIsRefused) {
  std::filesystem::create_directories(m_folder.Path() + "/Backups");
  persisttest::WriteFile(m_folder.Path() + "/Backups/file", "x");
  CBackupFolder folder;
  // A regular file stands where a parent folder is needed, and asking for folders to be made does
  // not replace it.
  EXPECT_FALSE(folder.Open("file/sub", Roots(), true));
  EXPECT_FALSE(folder.GetError().empty());
}

}  // namespace
