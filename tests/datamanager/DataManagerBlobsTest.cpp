// The Data Manager's container blobs in the real store of a temporary data folder: a run's
// containers saved and loaded, a blob that this program cannot read kept aside and never
// written over, a failed store write that keeps the changed flag, and a competitor field
// removed from blobs that are not loaded.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "DataManagerTestSupport.h"
#include "datamanager/DMAnnouncementContainer.h"
#include "datamanager/DMCategoryContainer.h"
#include "datamanager/DMCompetitorContainer.h"
#include "datamanager/DataStore.h"
#include "foundation/DebugPrint.h"
#include "foundation/ZBBuffer.h"

namespace {

using namespace datatest;

// Owner ids turn up in the store as eight hex digits after a word for the kind: this one's blob is
// read back under "run40000003", and the event 0x80000002 further down under "event80000002".
constexpr uint32_t kRunId = 0x40000003;
constexpr uint32_t kMergeId = 0x20000001;
const CModuleAddress kClientA = ClientAddress(0x21);

// One owner's containers, reporting to the module.
struct SContainers {
  explicit SContainers(CDataManager& dm, uint32_t nOwnerId = kRunId)
      : competitors(static_cast<int32_t>(nOwnerId), &dm, dm.GetFieldList(CDMFieldList::kCompetitorFields), true),
        announcements(&dm),
        categories(&dm) {}
  // The parts hold plain pointers into this object, so it has to outlive every save or load that
  // is given them.
  SDMBlobParts Parts() {
    SDMBlobParts parts;
    parts.pCompetitors = &competitors;
    parts.pAnnouncements = &announcements;
    parts.pCategories = &categories;
    return parts;
  }
  // The blob they make.
  std::vector<uint8_t> Blob() {
    // Encodes without touching the store, so two sets of containers can be compared byte for byte
    // instead of field by field.
    CZBBuffer buffer;
    CDMBlobCodec::Write(EDMBlobKind::kRun, Parts(), buffer);
    return Bytes(buffer);
  }
  CDMCompetitorContainer competitors;
  CDMAnnouncementContainer announcements;
  CDMCategoryContainer categories;
};

// Each value carries the rider's name and its field index, such as "Keller-3", so a value that
// slid under a neighbouring field shows up in a comparison. The default of eight matches the
// shared field list, which counts seven once a field has been removed.
std::unique_ptr<CDMCompetitor> Rider(int32_t nId, const std::string& strLast, uint32_t nTransponder,
                                     int nValues = 8) {
  auto p = std::make_unique<CDMCompetitor>(nId);
  p->SetFlags(0);
  p->SetLastName(strLast);
  p->SetCategory(0x10000001);
  p->AddTransponder(nTransponder);
  for (int i = 0; i < nValues; ++i) p->AddAdditional(strLast + "-" + std::to_string(i));
  return p;
}

// The ids 0 and 4 leave a gap on purpose: a load that numbered riders by position, or took the
// next id from their count, would not give the 5 that the restart test expects.
void Fill(SContainers& c) {
  c.competitors.Insert(Rider(0, "Moreau", 1001));
  c.competitors.Insert(Rider(4, "Keller", 1002));
  auto pAnnouncement = std::make_unique<CDMAnnouncement>();
  pAnnouncement->SetId(2);
  pAnnouncement->SetTimestamp(90000000);
  pAnnouncement->SetText("Bell lap");
  c.announcements.Insert(std::move(pAnnouncement));
  auto pCategory = std::make_unique<CDMCategory>();
  pCategory->SetName("Elite");
  c.categories.AddCategory(std::move(pCategory));
}

// A blob that a newer version wrote.
std::vector<uint8_t> NewerBlob() {
  CZBBuffer buffer;
  // The first word is the version. Blobs written here begin with 0x04030000, so 0x04040000 is one
  // step too new to be decoded.
  buffer.WriteUInt(0x04040000).WriteUInt(0).WriteUInt(0).WriteUInt(0x5A5A5A5A);
  return Bytes(buffer);
}

// Goes around the codec, so bytes that it would not produce can be put under a key.
bool SaveBytes(CDataManager& dm, const std::string& strKey, const std::vector<uint8_t>& bytes) {
  CZBBuffer buffer;
  buffer.WriteBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
  return dm.SaveBlob(strKey, buffer);
}

// A missing blob and a failed read both give an empty vector; a caller that must tell them apart
// has to look at the load's own result.
std::vector<uint8_t> Stored(CDataManager& dm, const std::string& strKey) {
  CZBBuffer buffer;
  if (dm.LoadBlob(strKey, buffer) != EBlobRead::kFound) return {};
  return Bytes(buffer);
}

// The first n bytes (the store keeps blobs in whole units, filled with zeros).
std::vector<uint8_t> Head(const std::vector<uint8_t>& bytes, size_t n) {
  // The length is capped at what is there, so a stored blob that is too short makes the comparison
  // fail instead of reading past its end.
  return std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(n, bytes.size())));
}

class DataManagerBlobsTest : public testing::Test {
 protected:
  void SetUp() override { SetDebugOutputEnabled(false); }
  // The module goes first, so whatever it prints while closing is still muted.
  void TearDown() override {
    m_pModule.reset();
    SetDebugOutputEnabled(true);
  }
  CDirectDataManager& Start() {
    // Every start uses the same folder, which is what makes a second one a restart. The assignment
    // destroys the old module only after the new one has been built, so a test resets the pointer
    // beforehand to keep two modules from having the folder open together.
    m_pModule = StartDirectDataManager(m_folder.DataFolder(), StandInLists(m_pLog));
    return *m_pModule;
  }
  size_t CountLogAt(const std::string& strLabel, int nPriority) const {
    size_t n = 0;
    // The closing colon keeps priority 1 from also matching entries of priority 10: "blobaside:1:"
    // is no prefix of "blobaside:10:...".
    const std::string strStart = strLabel + ":" + std::to_string(nPriority) + ":";
    for (const std::string& s : m_pModule->m_logs) n += s.compare(0, strStart.size(), strStart) == 0;
    return n;
  }

  CTempFolder m_folder;
  std::shared_ptr<CCallLog> m_pLog = std::make_shared<CCallLog>();
  std::unique_ptr<CDirectDataManager> m_pModule;
};

TEST_F(DataManagerBlobsTest, ARunsContainersSavedAreLoadedAgainAfterARestart) {
  std::vector<uint8_t> blob;
  {
    CDirectDataManager& dm = Start();
    SContainers saved(dm);
    Fill(saved);
    blob = saved.Blob();
    bool bChanged = true;
    // The flag is passed by address because the save itself clears it once the blob has been
    // taken.
    EXPECT_TRUE(dm.SaveContainerBlob(EDMBlobKind::kRun, kRunId, saved.Parts(), &bChanged));
    EXPECT_FALSE(bChanged);
    const std::vector<uint8_t> stored = Stored(dm, "run40000003");
    ASSERT_GE(stored.size(), 4u);
    // The version word 0x04030000, lowest byte first.
    EXPECT_EQ(Head(stored, 4), (std::vector<uint8_t>{0x00, 0x00, 0x03, 0x04}));
    m_pModule.reset();
  }
  CDirectDataManager& dm = Start();
  SContainers loaded(dm);
  EXPECT_EQ(dm.LoadContainerBlob(EDMBlobKind::kRun, kRunId, loaded.Parts()), EDMBlobRead::kDecoded);
  EXPECT_EQ(loaded.Blob(), blob);
  EXPECT_EQ(loaded.competitors.GetNextId(), 5);
  EXPECT_EQ(loaded.competitors.FindByTransponder(1002)->GetLastName(), "Keller");
  // An owner without a blob starts empty, silently.
  SContainers fresh(dm, 0x40000009);
  EXPECT_EQ(dm.LoadContainerBlob(EDMBlobKind::kRun, 0x40000009, fresh.Parts()), EDMBlobRead::kEmpty);
  EXPECT_EQ(dm.CountLog("blobaside"), 0u);
}

TEST_F(DataManagerBlobsTest, ABlobThatCannotBeReadSurvivesAChangeAndARelease) {
  struct SCase {
    const char* pszName;
    EDMBlobRead eRead;
    bool bDamaged;  // else written by a newer version
  };
  for (const SCase& c : {SCase{"newer", EDMBlobRead::kNewer, false}, SCase{"damaged", EDMBlobRead::kUnreadable, true}}) {
    SCOPED_TRACE(c.pszName);
    m_pModule.reset();
    // Both cases use the same key, so the blob and the ".unread" copy of the first would otherwise
    // still be there for the second. The module is gone by now and no longer holds the files.
    std::filesystem::remove_all(m_folder.DataFolder() + "Data");
    CDirectDataManager& dm = Start();
    CZBBuffer original;
    {
      SContainers source(dm);
      Fill(source);
      CDMBlobCodec::Write(EDMBlobKind::kRun, source.Parts(), original);
    }
    if (c.bDamaged) {
      // More competitors than the bytes (filler included) can hold.
      original.Seek(4);
      // Only the word after the four-byte version is overwritten. The version still passes, and
      // the load has to fail on the count itself.
      original.WriteUInt(100000);
    } else {
      // The contents stay decodable and only the version changes, so a refusal here can come from
      // nothing else.
      original.Rewind();
      original.WriteUInt(0x04040000);
    }
    ASSERT_TRUE(dm.SaveBlob("run40000003", original));
    const std::vector<uint8_t> originalBytes = Bytes(original);

    SContainers follower(dm);
    EXPECT_EQ(dm.LoadContainerBlob(EDMBlobKind::kRun, kRunId, follower.Parts()), c.eRead);
    // A refused load leaves the containers empty, not half filled.
    EXPECT_EQ(follower.competitors.GetCount(), 0);
    EXPECT_EQ(follower.categories.GetCategories().GetCount(), 0);
    EXPECT_EQ(CountLogAt("blobaside", 10), 1u);
    EXPECT_EQ(Head(Stored(dm, "run40000003.unread"), originalBytes.size()), originalBytes);

    // A change, then the last follower leaves: the blob is written, the copy stays as it was.
    follower.competitors.AddCompetitor(Rider(0, "Novak", 2001));
    bool bChanged = true;
    EXPECT_TRUE(dm.SaveContainerBlob(EDMBlobKind::kRun, kRunId, follower.Parts(), &bChanged));
    EXPECT_FALSE(bChanged);
    EXPECT_EQ(Head(Stored(dm, "run40000003.unread"), originalBytes.size()), originalBytes);
    SContainers next(dm);
    EXPECT_EQ(dm.LoadContainerBlob(EDMBlobKind::kRun, kRunId, next.Parts()), EDMBlobRead::kDecoded);
    EXPECT_EQ(next.competitors.GetCount(), 1);
  }
}

TEST_F(DataManagerBlobsTest, ABlobTheStoreCouldNotReadIsCopiedAsideBeforeItIsWrittenOver) {
  CDirectDataManager& dm = Start();
  CZBBuffer original;
  {
    SContainers source(dm);
    Fill(source);
    CDMBlobCodec::Write(EDMBlobKind::kRun, source.Parts(), original);
  }
  ASSERT_TRUE(dm.SaveBlob("run40000003", original));
  dm.CloseStore();
  SContainers follower(dm);
  // The blob is intact but out of reach. The answer must differ from kEmpty, or the two riders in
  // it would be taken for nonexistent and overwritten by the next save.
  EXPECT_EQ(dm.LoadContainerBlob(EDMBlobKind::kRun, kRunId, follower.Parts()), EDMBlobRead::kUnreadable);
  EXPECT_EQ(follower.competitors.GetCount(), 0);
  follower.competitors.AddCompetitor(Rider(0, "Novak", 2001));
  // Without a store nothing is saved, and the flag stays for the next save.
  bool bChanged = true;
  EXPECT_FALSE(dm.SaveContainerBlob(EDMBlobKind::kRun, kRunId, follower.Parts(), &bChanged));
  EXPECT_TRUE(bChanged);
  dm.OpenStore();
  // No copy could be made while the store was closed, so this save has to make it first: the
  // follower holds only Novak, and Moreau and Keller exist nowhere else.
  EXPECT_TRUE(dm.SaveContainerBlob(EDMBlobKind::kRun, kRunId, follower.Parts(), &bChanged));
  EXPECT_FALSE(bChanged);
  EXPECT_EQ(Head(Stored(dm, "run40000003.unread"), original.GetLength()), Bytes(original));
}

TEST_F(DataManagerBlobsTest, AFailedStoreWriteInsideASaveKeepsTheChangedFlag) {
  CDirectDataManager& dm = Start();
  SContainers c(dm);
  Fill(c);
  bool bChanged = true;
  // The store's transaction is rolled back: what was cleared in it is set again.
  ASSERT_TRUE(dm.GetStore().Begin());
  // Inside an open transaction the save reports success and clears the flag before anything is
  // final.
  EXPECT_TRUE(dm.SaveContainerBlob(EDMBlobKind::kRun, kRunId, c.Parts(), &bChanged));
  EXPECT_FALSE(bChanged);
  // Closing with the transaction still open undoes it, and the flag is set again through the
  // address given to the save. Such a flag must therefore live until the transaction ends.
  dm.CloseStore();
  EXPECT_TRUE(bChanged);
  dm.OpenStore();
  EXPECT_TRUE(Stored(dm, "run40000003").empty());
}

TEST_F(DataManagerBlobsTest, ASharedFieldRemovedReachesTheBlobsThatAreNotLoaded) {
  CDirectDataManager& dm = Start();
  dm.Hello(kClientA);
  {
    SContainers run(dm);
    Fill(run);
    ASSERT_TRUE(dm.SaveContainerBlob(EDMBlobKind::kRun, kRunId, run.Parts(), nullptr));
    CDMAnnouncementContainer announcements(&dm);
    CDMCategoryContainer categories(&dm);
    CObjectMap<uint32_t, CBaseMergeRow> rows;
    auto pRow = std::make_unique<CDMMergeRow>(7);
    for (int i = 0; i < 8; ++i) pRow->AddFieldValue("row-" + std::to_string(i));
    // The map takes over the raw pointer, which is why the rows are deleted by hand after the
    // save.
    rows.SetAt(7, pRow.release());
    SDMBlobParts parts;
    parts.pAnnouncements = &announcements;
    parts.pCategories = &categories;
    parts.pRows = &rows;
    ASSERT_TRUE(dm.SaveContainerBlob(EDMBlobKind::kMerge, kMergeId, parts, nullptr));
    rows.DeleteAll();
  }
  const std::vector<uint8_t> newer = NewerBlob();
  ASSERT_TRUE(SaveBytes(dm, "event80000002", newer));

  // The third shared field goes: the module's list, then each blob that is not loaded.
  dm.Receive(kClientA, MSG_FIELD_REMOVED, [](CMessage& m) { m.WriteUInt(3).WriteUInt(2); });
  ASSERT_EQ(dm.GetFieldList(3)->GetCount(), 7);
  EXPECT_TRUE(dm.RemoveFieldValueInBlob(EDMBlobKind::kRun, kRunId, 2));
  EXPECT_TRUE(dm.RemoveFieldValueInBlob(EDMBlobKind::kMerge, kMergeId, 2));
  // Neither a blob that is too new nor an owner that never had one (0x80000005) counts as a
  // failure.
  EXPECT_TRUE(dm.RemoveFieldValueInBlob(EDMBlobKind::kEvent, 0x80000002, 2));
  EXPECT_TRUE(dm.RemoveFieldValueInBlob(EDMBlobKind::kEvent, 0x80000005, 2));

  SContainers run(dm);
  ASSERT_EQ(dm.LoadContainerBlob(EDMBlobKind::kRun, kRunId, run.Parts()), EDMBlobRead::kDecoded);
  // Index 2 is the third value: "Keller-2" is gone and the later ones each moved down by one, in
  // step with the shortened field list.
  EXPECT_EQ(run.competitors.Find(4)->GetAdditionalTexts(),
            (std::vector<std::string>{"Keller-0", "Keller-1", "Keller-3", "Keller-4", "Keller-5", "Keller-6",
                                      "Keller-7"}));
  CDMAnnouncementContainer announcements(&dm);
  CDMCategoryContainer categories(&dm);
  SDMBlobParts parts;
  parts.pAnnouncements = &announcements;
  parts.pCategories = &categories;
  std::vector<std::unique_ptr<CDMMergeRow>> rows;
  // Loaded rows come back in a vector of their own that owns them, not through the parts as in the
  // save.
  ASSERT_EQ(dm.LoadContainerBlob(EDMBlobKind::kMerge, kMergeId, parts, &rows), EDMBlobRead::kDecoded);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]->GetAdditionalTexts(),
            (std::vector<std::string>{"row-0", "row-1", "row-3", "row-4", "row-5", "row-6", "row-7"}));
  // A blob that does not decode is left as it is.
  EXPECT_EQ(Head(Stored(dm, "event80000002"), newer.size()), newer);
}

}  // namespace
