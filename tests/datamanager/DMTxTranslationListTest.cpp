// The transponder translation list in the Data Manager on a temporary data folder: 128 to 130
// with their answers and copies, the snapshot part, "TxTranslations.data" and the conversion of
// the older "TxTranslationSetup.dat".
#include <filesystem>

#include "DMSharedListsTestSupport.h"
#include "datamanager/DMTxTranslationList.h"

namespace {

using namespace sharedlists;
namespace fs = std::filesystem;

// Each test writes the files it needs before Start, since the list reads them as the module
// starts. It then drives the list by requests or by OnTimer, which saves when the list is marked
// changed, and checks the snapshot, the log and the bytes on disk.
class DMTxTranslationListTest : public SharedListTest {
 protected:
  // Looked up in the module on each call rather than held, so the tests call it only after Start.
  CDMTxTranslationList& Translations() {
    return *dynamic_cast<CDMTxTranslationList*>(m_pModule->GetList(kTxTranslationList));
  }
  std::string File() const { return DataFile("TxTranslations.data"); }
  std::string Legacy() const { return DataFile("TxTranslationSetup.dat"); }
};

// The steps share one list and build on each other: id 5 must be held before it can be refused as
// a duplicate, modified and removed. The flag in each step tells whether the request is taken, and
// the last bytes are what the other clients get.
TEST_F(DMTxTranslationListTest, RequestsAreAnsweredToTheSenderAndCopiedToTheOthers) {
  CDirectDataManager& dm = Start();
  RunSteps<CDMTxTranslationList>(
      kTxTranslationList,
      {
          {"added under the client's id", MSG_TX_TRANSLATION_ADDED, CBytes().I32(5).Str("A12"), true,
           CBytes().I32(5).Str("A12")},
          {"added over a held id", MSG_TX_TRANSLATION_ADDED, CBytes().I32(5).Str("B"), false, {}},
          {"modified", MSG_TX_TRANSLATION_MODIFIED, CBytes().I32(5).Str("A13"), true, CBytes().I32(5).Str("A13")},
          {"modified, absent", MSG_TX_TRANSLATION_MODIFIED, CBytes().I32(6).Str("Z"), false, {}},
          {"removed, absent", MSG_TX_TRANSLATION_REMOVED, CBytes().I32(6), false, {}},
          {"added, negative id", MSG_TX_TRANSLATION_ADDED, CBytes().I32(-3).Str("N"), true, CBytes().I32(-3).Str("N")},
          {"added, text cut short", MSG_TX_TRANSLATION_ADDED, CBytes().I32(9).I32(10).U8('x'), false, {}},
          {"removed", MSG_TX_TRANSLATION_REMOVED, CBytes().I32(5), true, CBytes().I32(5)},
      });
  // Id 5 was removed again and the cut record for id 9 (length 10, one byte present) left nothing
  // behind, so one record remains.
  EXPECT_EQ(Part(kTxTranslationList), CBytes().I32(1).I32(-3).Str("N").Get());
  EXPECT_EQ(dm.CountLog("datarequest"), 4u);
  // Unlike a championship's, a removal writes no log item (but the save's own).
  dm.m_logs.clear();
  ASSERT_NE(dm.Receive(kClientA, MSG_TX_TRANSLATION_REMOVED, [](CMessage& m) { m.WriteInt(-3); }), nullptr);
  // rfind from position 0 matches only at the start of a line, so this is a prefix test. The
  // removal empties the list, hence the count of 0 in the save's line.
  for (const std::string& strLine : dm.m_logs)
    EXPECT_TRUE(strLine.rfind("datamanager:100:0 tx translations saved", 0) == 0 || strLine.rfind("SQLitelayerProfile", 0) == 0)
        << strLine;
}

TEST_F(DMTxTranslationListTest, EveryLoadMarksTheListChangedSoEveryStartWritesTheFileOnce) {
  // An image of version 4.1.0 with id 300 twice: both records count as loaded, but the later one
  // replaces the earlier, so one is held and saved.
  WriteFileBytes(File(), CBytes().I32(0x04010000).I32(2).I32(300).Str("1").I32(300).Str("2"));
  CDirectDataManager& dm = Start();
  EXPECT_TRUE(Logged("2 tx translations loaded")) << Logs();
  EXPECT_EQ(Translations().Find(300)->GetShortNr(), "2");
  EXPECT_TRUE(Translations().IsChanged());
  dm.OnTimer();
  EXPECT_TRUE(Logged("1 tx translations saved")) << Logs();
  EXPECT_EQ(ReadFileBytes(File()), AsText(CBytes().I32(0x04030000).I32(1).I32(300).Str("2")));
  // Without this the first save's line would still be found below.
  dm.m_logs.clear();
  dm.OnTimer();
  EXPECT_FALSE(Logged("tx translations saved"));
}

TEST_F(DMTxTranslationListTest, TheOlderFileIsReadAndRemovedOnlyOnceTheNewFileHoldsItsRecords) {
  WriteFileBytes(Legacy(), CBytes().I32(0x04020000).I32(2).I32(11).Str("A1").I32(12).Str("A2"));
  // The older file wins over a data file beside it.
  WriteFileBytes(File(), CBytes().I32(0x04030000).I32(1).I32(99).Str("stale"));
  // A folder in the backup copy's place too: the failing save below leaves no copy anywhere.
  fs::create_directories(BackupFile("TxTranslations.data"));
  CDirectDataManager& dm = Start();
  EXPECT_TRUE(Logged("txtranslationsconvert:100:TxTranslationSetup.dat file converted from version: 4.2.0")) << Logs();
  EXPECT_EQ(Part(kTxTranslationList), CBytes().I32(2).I32(11).Str("A1").I32(12).Str("A2").Get());

  // The new file cannot be written: the older one stays, and so does the flag.
  fs::remove(File());
  // A folder under the file's name makes the write fail. The stale file had to go first, because a
  // folder cannot be created where a regular file stands.
  fs::create_directories(File());
  dm.OnTimer();
  EXPECT_EQ(dm.CountLog("failwrite"), 1u);
  EXPECT_TRUE(fs::exists(Legacy()));
  EXPECT_TRUE(Translations().IsChanged());

  // The flag is still set, so the next timer call tries the save again without any new request.
  fs::remove(File());
  dm.OnTimer();
  EXPECT_EQ(ReadFileBytes(File()), AsText(CBytes().I32(0x04030000).I32(2).I32(11).Str("A1").I32(12).Str("A2")));
  EXPECT_FALSE(fs::exists(Legacy()));
  // With the older file gone, the two records can only come from the new one.
  Restart();
  EXPECT_FALSE(Logged("txtranslationsconvert"));
  EXPECT_EQ(Translations().GetCount(), 2);
}

TEST_F(DMTxTranslationListTest, AnOlderFileThatDoesNotLoadIsKeptAsideAndTheDataFileIsReadInstead) {
  // Version 5.0.0 is above the 4.3.0 that the list writes, so the load stops at the version word.
  // The bytes are kept for the comparison at the end.
  const std::vector<uint8_t> newer = CBytes().I32(0x05000000).I32(1).I32(1).Str("future");
  WriteFileBytes(Legacy(), newer);
  WriteFileBytes(File(), CBytes().I32(0x04030000).I32(1).I32(7).Str("B7"));
  CDirectDataManager& dm = Start();
  EXPECT_TRUE(Logged("Error loading tx translation data. File is newer than current version")) << Logs();
  EXPECT_FALSE(Logged("txtranslationsconvert"));
  EXPECT_EQ(Part(kTxTranslationList), CBytes().I32(1).I32(7).Str("B7").Get());
  const std::vector<std::string> aside = DataNames("TxTranslationSetup.dat.unreadable");
  ASSERT_EQ(aside.size(), 1u);
  // A save now must leave the file set aside untouched.
  dm.OnTimer();
  EXPECT_EQ(ReadFileBytes(DataFile(aside[0])), AsText(newer));
}

// The console listing: each transponder number with its short number, in number order, or the
// text for none.
TEST_F(DMTxTranslationListTest, TheListingGivesEachNumberWithItsShortNumberOrSaysThereAreNone) {
  CDirectDataManager& dm = Start();
  EXPECT_EQ(Translations().GetListing(), "There are no TxTranslations.\r\n");
  // Sent out of number order to show the sorting. The init captures are there because C++17 does
  // not let a lambda capture structured bindings directly.
  for (const auto& [nId, pszShort] : {std::pair<int32_t, const char*>{1234567, "12"}, {7, "7"}, {-1, "99"}})
    dm.Receive(kClientA, MSG_TX_TRANSLATION_ADDED, [nId = nId, pszShort = pszShort](CMessage& m) {
      m.WriteInt(nId).WriteString(pszShort);
    });
  // Numbers are shown and sorted as unsigned, so -1 becomes 4294967295 and comes last. They are
  // padded to four places, and longer ones are not cut.
  EXPECT_EQ(Translations().GetListing(), "  ID Name\r\n" + std::string(46, '=') +
                                             "\r\n   7 7\r\n1234567 12\r\n4294967295 99\r\n");
}

}  // namespace
