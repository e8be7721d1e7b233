// The settings list in the Data Manager on a temporary data folder: 273 to 275 with their
// answers and copies, the snapshot part, and "Settings.data" in both layouts with the backup
// fallback.
#include <filesystem>

#include "DMSharedListsTestSupport.h"
#include "datamanager/DMSettingList.h"

namespace {

using namespace sharedlists;
namespace fs = std::filesystem;

class DMSettingListTest : public SharedListTest {
 protected:
  // The reference belongs to the current module. Restart replaces that module, so call this again
  // afterwards instead of keeping the result.
  CDMSettingList& Settings() { return *dynamic_cast<CDMSettingList*>(m_pModule->GetList(kSettingList)); }
  std::string File() const { return DataFile("Settings.data"); }
};

TEST_F(DMSettingListTest, RequestsAreAnsweredToTheSenderAndCopiedToTheOthers) {
  Start();
  // RunSteps works on the module that Start made, and the steps share its state, so their order
  // matters: "laps" goes from 10 to 12, and "gap" is created by a modify request and removed
  // again.
  RunSteps<CDMSettingList>(
      kSettingList,
      {
          {"added", MSG_OPTION_ADDED, CBytes().Str("laps").Str("10"), true, CBytes().Str("laps").Str("10")},
          {"modified", MSG_OPTION_MODIFIED, CBytes().Str("laps").Str("12"), true, CBytes().Str("laps").Str("12")},
          {"modified adds an absent key", MSG_OPTION_MODIFIED, CBytes().Str("gap").Str(""), true,
           CBytes().Str("gap").Str("")},
          {"an absent key is removed all the same", MSG_OPTION_REMOVED, CBytes().Str("nowhere"), true,
           CBytes().Str("nowhere")},
          {"removed", MSG_OPTION_REMOVED, CBytes().Str("gap"), true, CBytes().Str("gap")},
          {"value missing", MSG_OPTION_ADDED, CBytes().Str("cut"), false, {}},
          {"key cut short", MSG_OPTION_REMOVED, CBytes().I32(40).U8('k'), false, {}},
      });
  // One pair is left: the count 1, then "laps" with the later value 12. Neither of the two
  // malformed requests has left a trace.
  EXPECT_EQ(Part(kSettingList), CBytes().I32(1).Str("laps").Str("12").Get());
  // One line for each unanswered step: "cut" has a key but no value, and the last key announces 40
  // bytes where one follows. Removing the absent "nowhere" is answered and adds no line.
  EXPECT_EQ(m_pModule->CountLog("datarequest"), 2u);
}

TEST_F(DMSettingListTest, AFirstStartWritesNothingUntilASettingChangesAndARestartKeepsIt) {
  CDirectDataManager& dm = Start();
  EXPECT_TRUE(Logged("Setting data not loaded. Length is zero")) << Logs();
  // A missing file gives an empty list that does not count as changed, so the tick below has
  // nothing to write.
  EXPECT_FALSE(Settings().IsChanged());
  dm.OnTimer();
  EXPECT_FALSE(fs::exists(File()));

  // Blanks, quotes, an equals sign and a line break would need escaping in a text format. Here
  // each string is stored behind its length, so they must come back byte for byte.
  dm.Receive(kClientA, MSG_OPTION_ADDED, [](CMessage& m) { m.WriteString("a b=\"c\"").WriteString("line\r\nnext"); });
  dm.OnTimer();
  // The version word, then the map's binary form: the values, then no blobs.
  EXPECT_EQ(ReadFileBytes(File()), AsText(CBytes().I32(0x04030000).I32(1).Str("a b=\"c\"").Str("line\r\nnext").I32(0)));
  Restart();
  EXPECT_EQ(Settings().GetSettings().GetString("a b=\"c\""), "line\r\nnext");
  // Loading must not set the flag, or every start would rewrite the file.
  EXPECT_FALSE(Settings().IsChanged());
}

TEST_F(DMSettingListTest, TheOlderLayoutKeepsTheLaterTextOfAKeyReadTwiceAndIsRewrittenOnlyAfterAChange) {
  // The older layout has a version word, a count and the pairs, but no blob count at the end. The
  // count 3 includes "mode" twice.
  const std::vector<uint8_t> older =
      CBytes().I32(0x03020000).I32(3).Str("mode").Str("first").Str("other").Str("x").Str("mode").Str("second");
  WriteFileBytes(File(), older);
  CDirectDataManager& dm = Start();
  // Three stored pairs become two: "second" replaces "first" under "mode", and the count sent is
  // that of the distinct keys.
  EXPECT_EQ(Part(kSettingList), CBytes().I32(2).Str("mode").Str("second").Str("other").Str("x").Get());
  EXPECT_EQ(Settings().GetSettings().GetName(), "");
  // The tick leaves the older bytes as they are, duplicate included, because a load alone does not
  // convert the file.
  dm.OnTimer();
  EXPECT_EQ(ReadFileBytes(File()), AsText(older));

  // The first real change rewrites the whole file: current version word, the one remaining pair,
  // and the blob count 0 that the older layout lacked.
  dm.Receive(kClientA, MSG_OPTION_REMOVED, [](CMessage& m) { m.WriteString("other"); });
  dm.OnTimer();
  EXPECT_EQ(ReadFileBytes(File()), AsText(CBytes().I32(0x04030000).I32(1).Str("mode").Str("second").I32(0)));
}

TEST_F(DMSettingListTest, FilesThatDoNotLoadAreMovedAsideAndSurviveTheNextSave) {
  struct SCase {
    const char* pszName;
    std::vector<uint8_t> bytes;
    const char* pszStop;
  };
  // The first version word is one above the current 0x04030000. The second file promises two pairs
  // but ends after the second key, and the third promises five and holds one.
  const std::vector<SCase> cases = {
      {"newer", CBytes().I32(0x04030001).I32(1).Str("k").Str("v").I32(0), "File is newer than current version"},
      {"cut inside a pair", CBytes().I32(0x04030000).I32(2).Str("k").Str("v").Str("k2"), "File is cut short"},
      {"older layout cut", CBytes().I32(0x03000000).I32(5).Str("k").Str("v"), "File is cut short"},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    // The module goes before its folder is emptied, so each case starts from a single file and
    // finds only its own moved copy below.
    m_pModule.reset();
    fs::remove_all(m_folder.DataFolder() + "Data");
    WriteFileBytes(File(), c.bytes);
    CDirectDataManager& dm = Start();
    EXPECT_TRUE(Logged(std::string("Setting data not loaded. ") + c.pszStop)) << Logs();
    EXPECT_EQ(dm.CountLog("fileaside"), 1u);
    // Nothing of a file that did not load is taken, and nothing is written for it.
    EXPECT_EQ(Part(kSettingList), CBytes().I32(0).Get());
    EXPECT_FALSE(Settings().IsChanged());
    const std::vector<std::string> aside = DataNames("Settings.data.unreadable");
    ASSERT_EQ(aside.size(), 1u);

    // This change causes a new "Settings.data" to be written. The unread bytes must still be whole
    // under the name they were moved to.
    dm.Receive(kClientA, MSG_OPTION_ADDED, [](CMessage& m) { m.WriteString("k").WriteString("new"); });
    dm.OnTimer();
    EXPECT_EQ(ReadFileBytes(DataFile(aside[0])), AsText(c.bytes));
    EXPECT_EQ(ReadFileBytes(File()), AsText(CBytes().I32(0x04030000).I32(1).Str("k").Str("new").I32(0)));
  }
}

TEST_F(DMSettingListTest, ASaveThatCannotWriteTheDataFolderGoesToTheBackupFolderAndKeepsTheFlag) {
  CDirectDataManager& dm = Start();
  // A folder in the file's place: no write can replace it, even as root.
  fs::create_directories(File());
  dm.Receive(kClientA, MSG_OPTION_ADDED, [](CMessage& m) { m.WriteString("k").WriteString("v"); });
  const std::string strImage = AsText(CBytes().I32(0x04030000).I32(1).Str("k").Str("v").I32(0));
  // The request's own save fails first, then every tick's.
  EXPECT_EQ(dm.CountLog("failwrite"), 1u);
  for (size_t nTick = 1; nTick <= 2; ++nTick) {
    dm.OnTimer();
    // The request accounts for one failure, so the count is 2 after the first tick and 3 after the
    // second: the flag stays set and every tick tries again.
    EXPECT_EQ(dm.CountLog("failwrite"), nTick + 1);
    EXPECT_TRUE(Logged("Data is saved in backup directory.")) << Logs();
    EXPECT_EQ(ReadFileBytes(BackupFile("Settings.data")), strImage);
    // No load reads the backup copy: the data file is tried again at every save.
    EXPECT_TRUE(Settings().IsChanged());
  }
  // The folder is still empty, so a plain remove is enough. The next tick then saves without a new
  // request, and only this successful write to the data file clears the flag.
  fs::remove(File());
  dm.OnTimer();
  EXPECT_EQ(ReadFileBytes(File()), strImage);
  EXPECT_FALSE(Settings().IsChanged());
}

}  // namespace
