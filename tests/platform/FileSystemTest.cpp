// The file-system check on this machine's own mounts: every vfat mount listed in /proc/mounts
// is FAT, the temporary folder and a missing path are not.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/FileSystem.h"

TEST(FileSystemTest, FatOnlyWhereTheMountTableSaysVfat) {
  EXPECT_FALSE(platform::IsFatFileSystem(std::filesystem::temp_directory_path().string()));
  EXPECT_FALSE(platform::IsFatFileSystem("/no/such/folder/anywhere"));
  std::ifstream mounts("/proc/mounts");
  std::string strLine;
  while (std::getline(mounts, strLine)) {
    std::istringstream fields(strLine);
    std::string strDevice, strPoint, strType;
    fields >> strDevice >> strPoint >> strType;
    if (strType == "vfat" || strType == "msdos") {
      std::error_code ec;
      if (std::filesystem::is_directory(strPoint, ec)) {
        EXPECT_TRUE(platform::IsFatFileSystem(strPoint)) << strPoint;
      }
    }
  }
}
