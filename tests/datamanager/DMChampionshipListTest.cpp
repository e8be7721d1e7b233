// The championship list in the Data Manager on a temporary data folder: 257 to 259 with their
// answers and copies, ids, the snapshot part and "Championships.data".
#include <filesystem>

#include "DMSharedListsTestSupport.h"
#include "datamanager/DMChampionshipList.h"

namespace {

using namespace sharedlists;
namespace fs = std::filesystem;

class DMChampionshipListTest : public SharedListTest {
 protected:
  CDMChampionshipList& Championships() {
    return *dynamic_cast<CDMChampionshipList*>(m_pModule->GetList(kChampionshipList));
  }
  std::string File() const { return DataFile("Championships.data"); }
};

CBytes Texts(const std::string& strName) { return CBytes().Str("first " + strName).Str(strName).Str("third " + strName); }

TEST_F(DMChampionshipListTest, RequestsAreAnsweredToTheSenderAndCopiedToTheOthers) {
  CDirectDataManager& dm = Start();
  EXPECT_TRUE(Logged("Championship data not or partially loaded. Length is zero")) << Logs();
  RunSteps<CDMChampionshipList>(
      kChampionshipList,
      {
          // The id a client sends is a placeholder: two adds get consecutive ids.
          {"first added", MSG_CHAMPIONSHIP_ADDED, CBytes().I32(99).Raw(Texts("Cup")), true,
           CBytes().I32(0).Raw(Texts("Cup"))},
          {"second added", MSG_CHAMPIONSHIP_ADDED, CBytes().I32(0).Raw(Texts("Series")), true,
           CBytes().I32(1).Raw(Texts("Series"))},
          {"modified", MSG_CHAMPIONSHIP_MODIFIED, CBytes().I32(1).Raw(Texts("Series 2")), true,
           CBytes().I32(1).Raw(Texts("Series 2"))},
          {"modified, absent", MSG_CHAMPIONSHIP_MODIFIED, CBytes().I32(7).Raw(Texts("X")), false, {}},
          {"removed, absent", MSG_CHAMPIONSHIP_REMOVED, CBytes().I32(7), false, {}},
          {"modified, cut short", MSG_CHAMPIONSHIP_MODIFIED, CBytes().I32(1).Str("only one"), false, {}},
          {"added, cut short", MSG_CHAMPIONSHIP_ADDED, CBytes().I32(0), false, {}},
      });
  const auto pReply = dm.Receive(kClientA, MSG_CHAMPIONSHIP_REMOVED, [](CMessage& m) { m.WriteInt(0); }, 0x77);
  ASSERT_NE(pReply, nullptr);
  EXPECT_EQ(Bytes(*pReply), CBytes().I32(0).Get());
  EXPECT_TRUE(Logged("championshipdelete:100:The championship 'Cup' [0x00000000] is deleted")) << Logs();
  EXPECT_EQ(Part(kChampionshipList), CBytes().I32(1).I32(1).Raw(Texts("Series 2")).Get());
}

TEST_F(DMChampionshipListTest, TheFileGivesTheNextIdAndItsByteAfterTheIdIsIgnoredAndWrittenAsZero) {
  // Ids 3 and 7, the byte after the id not 0, and 3 listed twice: the later record stays.
  WriteFileBytes(File(), CBytes()
                             .I32(0x04020000)
                             .I32(3)
                             .I32(3).U8(9).Raw(Texts("Old"))
                             .I32(7).U8(1).Raw(Texts("Seven"))
                             .I32(3).U8(0).Raw(Texts("Three")));
  CDirectDataManager& dm = Start();
  EXPECT_TRUE(Logged("3 championships loaded")) << Logs();
  EXPECT_EQ(Championships().GetCount(), 2);
  EXPECT_EQ(Championships().Find(3)->GetName(), "Three");
  const auto pReply = dm.Receive(kClientA, MSG_CHAMPIONSHIP_ADDED, [](CMessage& m) {
    m.WriteInt(-1);
    const std::vector<uint8_t> texts = Texts("Eight");
    m.WriteBytes(texts.data(), static_cast<uint32_t>(texts.size()));
  });
  ASSERT_NE(pReply, nullptr);
  EXPECT_EQ(Bytes(*pReply), CBytes().I32(8).Raw(Texts("Eight")).Get());
  dm.OnTimer();
  EXPECT_TRUE(Logged("3 championships saved")) << Logs();
  EXPECT_EQ(ReadFileBytes(File()), AsText(CBytes()
                                              .I32(0x04030000)
                                              .I32(3)
                                              .I32(3).U8(0).Raw(Texts("Three"))
                                              .I32(7).U8(0).Raw(Texts("Seven"))
                                              .I32(8).U8(0).Raw(Texts("Eight"))));
  Restart();
  EXPECT_EQ(Championships().GetNextId(), 9);
  EXPECT_FALSE(Championships().IsChanged());
}

TEST_F(DMChampionshipListTest, AFileCutShortIsMovedAsideAndWhatItGaveIsSavedUnderTheName) {
  const std::vector<uint8_t> cut = CBytes().I32(0x04030000).I32(2).I32(4).U8(0).Raw(Texts("Four")).I32(5).U8(0).Str("x");
  WriteFileBytes(File(), cut);
  CDirectDataManager& dm = Start();
  EXPECT_TRUE(Logged("Championship data not or partially loaded. File is cut short")) << Logs();
  EXPECT_EQ(Part(kChampionshipList), CBytes().I32(1).I32(4).Raw(Texts("Four")).Get());
  const std::vector<std::string> aside = DataNames("Championships.data.unreadable");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(Championships().IsChanged());
  dm.OnTimer();
  EXPECT_EQ(ReadFileBytes(DataFile(aside[0])), AsText(cut));
  EXPECT_EQ(ReadFileBytes(File()), AsText(CBytes().I32(0x04030000).I32(1).I32(4).U8(0).Raw(Texts("Four"))));
  Restart();
  EXPECT_EQ(Part(kChampionshipList), CBytes().I32(1).I32(4).Raw(Texts("Four")).Get());
}

// The console listing: one line per championship by its name (a name is never a format), or
// the text for none.
TEST_F(DMChampionshipListTest, TheListingNamesEachChampionshipOrSaysThereAreNone) {
  CDirectDataManager& dm = Start();
  EXPECT_EQ(Championships().GetListing(), "There are no Championships.\r\n");
  for (const char* pszName : {"Cup", "Series %s%n"})
    dm.Receive(kClientA, MSG_CHAMPIONSHIP_ADDED, [pszName](CMessage& m) {
      const std::vector<uint8_t> bytes = CBytes().I32(0).Raw(Texts(pszName)).Get();
      m.WriteBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
    });
  EXPECT_EQ(Championships().GetListing(),
            "  ID Name\r\n" + std::string(46, '=') + "\r\n   0 Cup\r\n   1 Series %s%n\r\n");
}

// A save that cannot write the data folder goes to the backup folder, and its warning names the
// list "Transponder Championships"; the list stays changed, so the data file is tried again.
TEST_F(DMChampionshipListTest, AFailedWriteIsSavedInTheBackupFolderAndWarnsOfTransponderChampionships) {
  CDirectDataManager& dm = Start();
  // A folder in the file's place: no write can replace it, even as root.
  fs::create_directories(File());
  testing::internal::CaptureStderr();
  dm.Receive(kClientA, MSG_CHAMPIONSHIP_ADDED, [](CMessage& m) {
    const std::vector<uint8_t> bytes = CBytes().I32(0).Raw(Texts("Cup")).Get();
    m.WriteBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
  });
  const std::string strWarnings = testing::internal::GetCapturedStderr();
  EXPECT_NE(strWarnings.find("Could not write the file " + File() + " (Transponder Championships)."), std::string::npos)
      << strWarnings;
  EXPECT_TRUE(Logged("Data is saved in backup directory.")) << Logs();
  EXPECT_EQ(ReadFileBytes(BackupFile("Championships.data")),
            AsText(CBytes().I32(0x04030000).I32(1).I32(0).U8(0).Raw(Texts("Cup"))));
  EXPECT_TRUE(Championships().IsChanged());
}

}  // namespace
