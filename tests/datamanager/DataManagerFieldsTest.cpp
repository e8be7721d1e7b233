// The Data Manager's field definitions on the test's thread with stand-in lists: 16 to 18 of
// every kind with the lists sent again, the limit of the shared list, the snapshot's field
// parts, and the field file "FieldInfo.data" with its older form "Fields.data".
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "DataManagerTestSupport.h"
#include "foundation/DebugPrint.h"
#include "foundation/ZBBuffer.h"

namespace {

using namespace datatest;
namespace fs = std::filesystem;

const CModuleAddress kClientA = ClientAddress(0x21);
const CModuleAddress kClientB = ClientAddress(0x22);

// The lambda captures by value, so the returned writer stays valid after the caller's arguments
// are gone; the case table below keeps such writers and runs them later. It writes the kind first
// and then the definition, and nKind is not checked here, so a test can also send a kind that does
// not exist, such as 7.
std::function<void(CMessage&)> Definition(uint32_t nKind, const std::string& strCaption) {
  return [=](CMessage& m) {
    m.WriteUInt(nKind);
    CDMField(strCaption, "lgHeader_Test", 70, 40, 1, 0).Serialize(m, false);
  };
}
std::function<void(CMessage&)> Index(uint32_t nKind, uint32_t nIndex) {
  return [=](CMessage& m) { m.WriteUInt(nKind).WriteUInt(nIndex); };
}
// The same layout as an addition with the index between kind and definition. The new definition is
// sent whole, not just the caption that differs.
std::function<void(CMessage&)> Modification(uint32_t nKind, uint32_t nIndex, const std::string& strCaption) {
  return [=](CMessage& m) {
    m.WriteUInt(nKind).WriteUInt(nIndex);
    CDMField(strCaption, "lgHeader_Test", 70, 40, 1, 0).Serialize(m, false);
  };
}

std::vector<std::string> Captions(const CDMFieldList& list) {
  std::vector<std::string> out;
  for (int i = 0; i < list.GetCount(); ++i) out.push_back(list.GetAt(i)->GetCaption());
  return out;
}

class DataManagerFieldsTest : public testing::Test {
 protected:
  void SetUp() override { SetDebugOutputEnabled(false); }
  // The module is destroyed while debug output is still off, because its destruction saves the
  // field file and may write output of its own. The temporary folder is a member and so still
  // exists at that point.
  void TearDown() override {
    m_pModule.reset();
    SetDebugOutputEnabled(true);
  }
  CDirectDataManager& Start(std::vector<EDMList> slots = {}) {
    m_pModule = StartDirectDataManager(m_folder.DataFolder(), StandInLists(m_pLog, slots));
    return *m_pModule;
  }
  // Started with two clients of this protocol, nothing sent or called yet.
  CDirectDataManager& StartWithClients(std::vector<EDMList> slots = {}) {
    // Both greetings cause traffic and calls of their own, so the sent messages and the call log
    // are emptied afterwards. Tests can then compare complete sequences instead of searching in
    // them.
    CDirectDataManager& dm = Start(slots);
    dm.Hello(kClientA);
    dm.Hello(kClientB);
    dm.m_sent.clear();
    m_pLog->Clear();
    return dm;
  }
  // The ids the module sent to client A, in order.
  std::vector<uint16_t> SentToA() const {
    std::vector<uint16_t> out;
    for (const SSeen& s : m_pModule->m_sent)
      if (s.to == kClientA) out.push_back(s.nId);
    return out;
  }
  // The pointer refers to an element of m_sent, so it holds only until the module sends again or
  // m_sent is cleared. Tests make their requests first and look up the announcements afterwards.
  // Null means client A got no such message.
  const SSeen* FirstSent(uint16_t nId) const {
    for (const SSeen& s : m_pModule->m_sent)
      if (s.nId == nId && s.to == kClientA) return &s;
    return nullptr;
  }
  std::string FieldFile() const { return m_folder.DataFolder() + "Data/FieldInfo.data"; }
  std::string LegacyFile() const { return m_folder.DataFolder() + "Data/Fields.data"; }

  CTempFolder m_folder;
  std::shared_ptr<CCallLog> m_pLog = std::make_shared<CCallLog>();
  std::unique_ptr<CDirectDataManager> m_pModule;
};

TEST_F(DataManagerFieldsTest, FreshFolderHasTheDefaultsAndTheFirstSaveWritesTheFieldFile) {
  CDirectDataManager& dm = Start();
  EXPECT_EQ(dm.GetFieldList(0)->GetCount(), 0);
  EXPECT_EQ(dm.GetFieldList(1)->GetCount(), 5);
  EXPECT_EQ(dm.GetFieldList(2)->GetCount(), 1);
  ASSERT_EQ(dm.GetFieldList(3)->GetCount(), 8);
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(dm.GetFieldList(3)->GetAt(i)->GetKey(), "lgHeader_CarAdditional" + std::to_string(i));
  // The kinds end at 3; asking for the next one gives null instead of a list.
  EXPECT_EQ(dm.GetFieldList(4), nullptr);
  // Starting on an empty folder writes nothing by itself. The defaults count as an unsaved change,
  // which the first timer tick then puts on disk.
  EXPECT_FALSE(fs::exists(FieldFile()));
  dm.OnTimer();
  EXPECT_TRUE(fs::exists(FieldFile()));
  EXPECT_FALSE(dm.IsFieldsChanged());
}

TEST_F(DataManagerFieldsTest, EachRequestIsAnnouncedToAllAndAnAdditionOrRemovalSendsItsListsAgain) {
  struct SCase {
    const char* pszName;
    uint16_t nId;
    std::function<void(CMessage&)> write;
    std::vector<uint16_t> sent;         // to client A, in order
    std::vector<std::string> calls;     // of the stand-in lists
    std::vector<int> counts;            // of kinds 0 to 3 afterwards
  };
  // Each case starts from the default counts 0, 5, 1 and 8, which decide where the limits lie.
  // Event index 4 is the last that can be removed and 5 the first beyond; run index 1 is already
  // beyond, since there is one run field. The shared list is full at eight, so a ninth is refused.
  // In the short definition a single word follows the kind, so reading the field runs out of data.
  const std::vector<SCase> cases = {
      {"track field added", MSG_FIELD_ADDED, Definition(0, "Surface"), {MSG_FIELD_ADDED, MSG_TRACK_LIST},
       {"tracks:addfield:0"}, {1, 5, 1, 8}},
      {"event field removed", MSG_FIELD_REMOVED, Index(1, 4), {MSG_FIELD_REMOVED, MSG_EVENT_LIST},
       {"events:removefield:1:4"}, {0, 4, 1, 8}},
      {"run field added", MSG_FIELD_ADDED, Definition(2, "Wind"), {MSG_FIELD_ADDED, MSG_RUN_LIST},
       {"runs:addfield:2"}, {0, 5, 2, 8}},
      {"shared field removed", MSG_FIELD_REMOVED, Index(3, 2),
       {MSG_FIELD_REMOVED, MSG_EVENT_LIST, MSG_RUN_LIST, MSG_MERGE_LIST},
       {"events:removefield:3:2", "runs:removefield:3:2", "merges:removefield:3:2"}, {0, 5, 1, 7}},
      {"event field modified", MSG_FIELD_MODIFIED, Modification(1, 0, "Chief"), {MSG_FIELD_MODIFIED}, {},
       {0, 5, 1, 8}},
      {"removal beyond the list", MSG_FIELD_REMOVED, Index(1, 5), {}, {}, {0, 5, 1, 8}},
      {"modification beyond the list", MSG_FIELD_MODIFIED, Modification(2, 1, "x"), {}, {}, {0, 5, 1, 8}},
      {"shared field beyond eight", MSG_FIELD_ADDED, Definition(3, "Ninth"), {}, {}, {0, 5, 1, 8}},
      {"kind 7", MSG_FIELD_ADDED, Definition(7, "Nothing"), {}, {}, {0, 5, 1, 8}},
      {"definition cut short", MSG_FIELD_ADDED, [](CMessage& m) { m.WriteUInt(2).WriteUInt(9); }, {}, {},
       {0, 5, 1, 8}},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    // The old module must go before the folder is emptied, since its destruction saves the field
    // file and would leave it in the fresh folder.
    m_pModule.reset();
    fs::remove_all(m_folder.DataFolder() + "Data");
    CDirectDataManager& dm = StartWithClients();
    // The tick saves the defaults and clears the changed flag. With the file then deleted, its
    // presence after the request can only come from the save that the request itself makes, even
    // where the request is refused.
    dm.OnTimer();
    ASSERT_FALSE(dm.IsFieldsChanged());
    fs::remove(FieldFile());
    m_pLog->Clear();
    // The request carries inner id 0x77 and gets no direct answer, whether taken or refused. The
    // requester learns of success from the announcement, which carries inner id 0 like everyone
    // else's.
    EXPECT_EQ(dm.Receive(kClientA, c.nId, c.write, 0x77), nullptr);
    EXPECT_EQ(SentToA(), c.sent);
    // Save calls are left out because the request's own save also reaches the lists; what remains
    // are the calls that add or remove a field's values.
    EXPECT_EQ(m_pLog->LinesBut(":save:"), c.calls);
    for (uint32_t nKind = 0; nKind < 4; ++nKind) EXPECT_EQ(dm.GetFieldList(nKind)->GetCount(), c.counts[nKind]);
    // Every announcement reaches every client, the requester included, with inner id 0.
    for (const SSeen& s : dm.m_sent) EXPECT_EQ(s.nInnerId, 0);
    // Two clients are greeted, so a removal of a shared field with its four messages makes eight
    // sends, and a refused request makes none.
    EXPECT_EQ(dm.m_sent.size(), 2 * c.sent.size());
    // Whatever happened, the request's own save wrote the field file.
    EXPECT_TRUE(fs::exists(FieldFile()));
    EXPECT_FALSE(dm.IsFieldsChanged());
    // An empty sent list marks the refused cases: these log exactly one "datarequest" line, the
    // accepted ones log none.
    EXPECT_EQ(dm.CountLog("datarequest"), c.sent.empty() ? 1u : 0u);
  }
}

TEST_F(DataManagerFieldsTest, AnnouncementsCarryTheKindTheIndexAndTheDefinition) {
  CDirectDataManager& dm = StartWithClients();
  // The run list starts with "Weather" at index 0. "Wind" is added at index 1, becomes "Gusts"
  // there, and the removal of index 0 takes "Weather" away, so "Gusts" alone remains.
  dm.Receive(kClientA, MSG_FIELD_ADDED, Definition(2, "Wind"));
  dm.Receive(kClientA, MSG_FIELD_MODIFIED, Modification(2, 1, "Gusts"));
  dm.Receive(kClientA, MSG_FIELD_REMOVED, Index(2, 0));
  // The expected payloads are built by hand rather than taken from the request writers, which pins
  // the layout: kind and definition for an addition, kind, index and definition for a
  // modification, kind and index for a removal.
  CZBBuffer expected;
  expected.WriteUInt(2);
  CDMField("Wind", "lgHeader_Test", 70, 40, 1, 0).Serialize(expected, false);
  ASSERT_NE(FirstSent(MSG_FIELD_ADDED), nullptr);
  EXPECT_EQ(FirstSent(MSG_FIELD_ADDED)->payload, Bytes(expected));
  CZBBuffer modified;
  modified.WriteUInt(2).WriteInt(1);
  CDMField("Gusts", "lgHeader_Test", 70, 40, 1, 0).Serialize(modified, false);
  ASSERT_NE(FirstSent(MSG_FIELD_MODIFIED), nullptr);
  EXPECT_EQ(FirstSent(MSG_FIELD_MODIFIED)->payload, Bytes(modified));
  ASSERT_NE(FirstSent(MSG_FIELD_REMOVED), nullptr);
  EXPECT_EQ(Words(FirstSent(MSG_FIELD_REMOVED)->payload), (std::vector<uint32_t>{2, 0}));
  EXPECT_EQ(Captions(*dm.GetFieldList(2)), std::vector<std::string>{"Gusts"});
  // The list sent again is the list's part of the snapshot.
  ASSERT_NE(FirstSent(MSG_RUN_LIST), nullptr);
  EXPECT_EQ(Words(FirstSent(MSG_RUN_LIST)->payload), std::vector<uint32_t>{ListMarker(kRunList)});
}

TEST_F(DataManagerFieldsTest, ListsThatDoNotExistAreNotSentAgain) {
  CDirectDataManager& dm = StartWithClients({kRunList, kPassingList});
  // The track list is not there, so the addition is announced with no list after it. The shared
  // removal would send events, runs and merges again, and of these only the run list exists. The
  // definitions change all the same.
  dm.Receive(kClientA, MSG_FIELD_ADDED, Definition(0, "Surface"));
  dm.Receive(kClientA, MSG_FIELD_REMOVED, Index(3, 0));
  EXPECT_EQ(SentToA(), (std::vector<uint16_t>{MSG_FIELD_ADDED, MSG_FIELD_REMOVED, MSG_RUN_LIST}));
}

TEST_F(DataManagerFieldsTest, SnapshotBeginsWithTheFourFieldLists) {
  CDirectDataManager& dm = StartWithClients();
  dm.Receive(kClientA, MSG_FIELD_ADDED, Definition(0, "Surface"));
  std::unique_ptr<CMessage> pSnapshot = dm.Receive(kClientA, MSG_ALL_DATA);
  ASSERT_NE(pSnapshot, nullptr);
  CZBBuffer expected;
  for (uint32_t nKind = 0; nKind < 4; ++nKind) dm.GetFieldList(nKind)->Write(expected);
  for (EDMList eList : {kTrackList, kEventList, kRunList, kMergeList, kTxTranslationList, kChampionshipList,
                        kSettingList})
    expected.WriteUInt(ListMarker(eList));
  EXPECT_EQ(Bytes(*pSnapshot), Bytes(expected));
  // The first word is the count of track fields. Adding "Surface" beforehand makes it 1, which
  // tells it apart from the empty default list.
  EXPECT_EQ(Words(Bytes(*pSnapshot))[0], 1u);
}

// --- the field file ------------------------------------------------------------------------------

void WriteFile(const std::string& strPath, const std::vector<uint8_t>& bytes) {
  // Binary mode keeps line-end bytes in the image from being translated, and truncation makes sure
  // no tail of an earlier file is left behind.
  std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A field file image: the version word, then the competitor fields' stored records.
std::vector<uint8_t> FieldImage(uint32_t nVersion, const std::vector<std::string>& captions) {
  CZBBuffer buffer;
  buffer.WriteUInt(nVersion);
  buffer.WriteUInt(static_cast<uint32_t>(captions.size()));
  for (const std::string& s : captions) {
    // WriteRecord writes only the present record layout, so images up to and including version
    // 0x03000192 are put together by hand below. An image of 0x02020000 takes the manual way, one
    // of 0x04040000 the call.
    if (nVersion > 0x03000192) {
      CDMField(s, "lgHeader_Old", 50, 100, 0, 0).WriteRecord(buffer);
      continue;
    }
    // Older files: no last setting byte.
    buffer.WriteUInt(0).WriteString(s).WriteString("lgHeader_Old").WriteUInt(50);
    buffer.WriteByte(100).WriteByte(0).WriteUInt(0).WriteUInt(0);
  }
  // The image ends after the competitor fields; it has no part for the other three kinds.
  return Bytes(buffer);
}

TEST_F(DataManagerFieldsTest, DefinitionsOfEveryKindOutliveARestart) {
  {
    CDirectDataManager& dm = StartWithClients();
    dm.Receive(kClientA, MSG_FIELD_ADDED, Definition(2, "Wind"));
    dm.Receive(kClientA, MSG_FIELD_ADDED, Definition(0, "Surface"));
    dm.Receive(kClientA, MSG_FIELD_REMOVED, Index(3, 0));
    dm.Receive(kClientA, MSG_FIELD_MODIFIED, Modification(1, 0, "Referee"));
    dm.OnTimer();
    EXPECT_FALSE(dm.IsFieldsChanged());
    // Resetting inside the block ends the module together with the reference to it, and before the
    // next start reads the same folder.
    m_pModule.reset();
  }
  CDirectDataManager& dm = Start();
  EXPECT_EQ(Captions(*dm.GetFieldList(0)), std::vector<std::string>{"Surface"});
  EXPECT_EQ(Captions(*dm.GetFieldList(1))[0], "Referee");
  EXPECT_EQ(Captions(*dm.GetFieldList(2)), (std::vector<std::string>{"Weather", "Wind"}));
  ASSERT_EQ(dm.GetFieldList(3)->GetCount(), 7);
  // With index 0 removed, the field that was second now stands first under its own key. Keys stay
  // with their definitions and are not numbered anew after a removal or a reload.
  EXPECT_EQ(dm.GetFieldList(3)->GetAt(0)->GetKey(), "lgHeader_CarAdditional1");
  EXPECT_FALSE(dm.IsFieldsChanged());
}

TEST_F(DataManagerFieldsTest, ARequestOfAnUnknownKindWritesTheFile) {
  CDirectDataManager& dm = StartWithClients();
  dm.OnTimer();
  fs::remove(FieldFile());
  // A tick with nothing changed does not write, so the deleted file stays away. That makes the
  // file's return below the work of the request, although its kind is unknown and nothing is
  // announced.
  dm.OnTimer();
  EXPECT_FALSE(fs::exists(FieldFile()));
  dm.Receive(kClientA, MSG_FIELD_ADDED, Definition(7, "Nothing"));
  EXPECT_TRUE(dm.m_sent.empty());
  EXPECT_TRUE(fs::exists(FieldFile()));
}

TEST_F(DataManagerFieldsTest, AnOlderFieldFileIsConvertedAndRemovedOnlyOnceTheNewOneIsSaved) {
  fs::create_directories(m_folder.DataFolder() + "Data");
  WriteFile(LegacyFile(), FieldImage(0x02020000, {"Licence", "Club"}));
  {
    CDirectDataManager& dm = Start();
    EXPECT_EQ(Captions(*dm.GetFieldList(3)), (std::vector<std::string>{"Licence", "Club"}));
    EXPECT_EQ(dm.CountLog("fieldsconvert"), 1u);
    // The converted definitions are so far only in memory, so they count as changed and the older
    // file must stay. If the program ended here, the next start could convert again; only the save
    // on the tick lets the older file go.
    EXPECT_TRUE(dm.IsFieldsChanged());
    EXPECT_TRUE(fs::exists(LegacyFile()));
    EXPECT_FALSE(fs::exists(FieldFile()));
    dm.OnTimer();
    EXPECT_FALSE(fs::exists(LegacyFile()));
    EXPECT_TRUE(fs::exists(FieldFile()));
    m_pModule.reset();
  }
  CDirectDataManager& dm = Start();
  EXPECT_EQ(Captions(*dm.GetFieldList(3)), (std::vector<std::string>{"Licence", "Club"}));
  // The second start finds the new file and no older one, so there is nothing to convert.
  EXPECT_EQ(dm.CountLog("fieldsconvert"), 0u);
}

TEST_F(DataManagerFieldsTest, TwelveStoredFieldsLoadAsTheirFirstEight) {
  fs::create_directories(m_folder.DataFolder() + "Data");
  std::vector<std::string> captions;
  for (int i = 0; i < 12; ++i) captions.push_back("F" + std::to_string(i));
  // The stored count says twelve, above the limit of eight for the shared list. F0 to F7 are kept
  // and F8 to F11 dropped, and the file still counts as loaded.
  WriteFile(FieldFile(), FieldImage(CDataManager::kVersionWord, captions));
  CDirectDataManager& dm = Start();
  EXPECT_EQ(Captions(*dm.GetFieldList(3)), std::vector<std::string>(captions.begin(), captions.begin() + 8));
  // The track, event and run lists of a file without their part keep their defaults.
  EXPECT_EQ(dm.GetFieldList(1)->GetCount(), 5);
  EXPECT_EQ(dm.GetFieldList(2)->GetCount(), 1);
}

TEST_F(DataManagerFieldsTest, AFileThatDoesNotLoadIsMovedAsideAndTheDefaultsAreSavedInItsPlace) {
  struct SCase {
    const char* pszName;
    std::vector<uint8_t> image;
  };
  std::vector<SCase> cases;
  cases.push_back({"newer", FieldImage(0x04040000, {"Future"})});
  cases.push_back({"too old", FieldImage(0x02010000, {"Ancient"})});
  std::vector<uint8_t> cut = FieldImage(CDataManager::kVersionWord, {"A", "B"});
  // Three bytes are missing at the end while the count still says two, so the first record is
  // whole and the second is not.
  cut.resize(cut.size() - 3);
  cases.push_back({"cut short", cut});
  for (SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    m_pModule.reset();
    fs::remove_all(m_folder.DataFolder() + "Data");
    fs::create_directories(m_folder.DataFolder() + "Data");
    WriteFile(FieldFile(), c.image);
    CDirectDataManager& dm = Start();
    // Eight fields with the first default key show that the defaults are back in full: no field
    // read before the failure, such as "A" in the short file, is left among them.
    EXPECT_EQ(dm.GetFieldList(3)->GetCount(), 8);
    EXPECT_EQ(dm.GetFieldList(3)->GetAt(0)->GetKey(), "lgHeader_CarAdditional0");
    EXPECT_TRUE(dm.IsFieldsChanged());
    EXPECT_EQ(dm.CountLog("fileaside"), 1u);
    // Counts names that begin with "FieldInfo.data" but are longer, which is how a file moved
    // aside looks. Each comparison adds 0 or 1, and exactly one such file is expected, so the
    // unreadable data is kept.
    size_t nAside = 0;
    for (const auto& entry : fs::directory_iterator(m_folder.DataFolder() + "Data"))
      nAside += entry.path().filename().string().rfind("FieldInfo.data", 0) == 0 &&
                entry.path().filename() != "FieldInfo.data";
    EXPECT_EQ(nAside, 1u);
    dm.OnTimer();
    EXPECT_FALSE(dm.IsFieldsChanged());
    EXPECT_TRUE(fs::exists(FieldFile()));
  }
}

TEST_F(DataManagerFieldsTest, AFileThatCannotBeWrittenGoesToTheBackupFolderAndStaysChanged) {
  CDirectDataManager& dm = StartWithClients();
  // A folder in the file's place: no save can replace it.
  fs::create_directories(FieldFile());
  dm.Receive(kClientA, MSG_FIELD_ADDED, Definition(2, "Wind"));
  EXPECT_TRUE(dm.IsFieldsChanged());
  EXPECT_EQ(dm.CountLog("failwrite"), 1u);
  dm.OnTimer();
  EXPECT_TRUE(dm.IsFieldsChanged());
  // The fallback copy is named "FieldsInfo.data", with an s that the regular file does not have.
  // Writing it does not clear the changed flag, so later ticks go on trying the proper place.
  EXPECT_TRUE(fs::exists(m_folder.DataFolder() + "Data/Backup/FieldsInfo.data"));
  // Each save that fails says so: the request's own and the tick's.
  EXPECT_EQ(dm.CountLog("failwrite"), 2u);
  // This removes a folder only if it is empty, so it also relies on the failed saves having left
  // nothing inside.
  fs::remove(FieldFile());
  dm.OnTimer();
  EXPECT_FALSE(dm.IsFieldsChanged());
  EXPECT_TRUE(fs::is_regular_file(FieldFile()));
}

// --- through a real start -------------------------------------------------------------------------

class DataManagerFieldsKernelTest : public DataManagerKernelTest {
 protected:
  // A failed ASSERT returns from this function alone, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop as well. Waiting until both clients are subscribed keeps a
  // request from going out before the second client can hear its announcement.
  void StartTwoClients() {
    SSetup setup;
    setup.clients = {SClientOptions(), SClientOptions()};
    ASSERT_NO_FATAL_FAILURE(StartKernel(setup));
    ASSERT_TRUE(Client(0).WaitSubscribed());
    ASSERT_TRUE(Client(1).WaitSubscribed());
  }
  // The snapshot's field lists, kinds 0 to 3, as a fresh reader of them sees them.
  std::vector<std::vector<std::string>> SnapshotCaptions(size_t nClient) {
    // The latest snapshot is the one read. With none received the result is empty, which the
    // caller notices by expecting four lists.
    const std::vector<SSeen> snapshots = Client(nClient).Received(MSG_ALL_DATA);
    std::vector<std::vector<std::string>> out;
    if (snapshots.empty()) return out;
    CZBBuffer buffer;
    buffer.WriteBytes(snapshots.back().payload.data(), static_cast<uint32_t>(snapshots.back().payload.size()));
    // Writing leaves the position at the end, so the buffer goes back to its start before reading.
    buffer.Rewind();
    for (int nKind = 0; nKind < 4; ++nKind) {
      std::vector<std::string> captions;
      const uint32_t nCount = buffer.GetUInt();
      // The failure check ends the loop on a short payload, where a wrong count could otherwise
      // keep it running. Every field is read whole although only its caption is kept, because the
      // next list's count follows directly behind the last field.
      for (uint32_t i = 0; i < nCount && !buffer.IsFailed(); ++i) {
        CBaseField field;
        field.Serialize(buffer, true);
        captions.push_back(field.GetCaption());
      }
      out.push_back(captions);
    }
    return out;
  }
};

TEST_F(DataManagerFieldsKernelTest, AFieldAddedByOneClientReachesEveryClientAndOutlivesARestart) {
  ASSERT_NO_FATAL_FAILURE(StartTwoClients());
  Client(0).Send(MSG_FIELD_ADDED, Definition(2, "Wind"), 0x55);
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(Client(i).WaitReceived(MSG_FIELD_ADDED));
    const SSeen added = Client(i).Received(MSG_FIELD_ADDED).front();
    EXPECT_EQ(added.nInnerId, 0);
    EXPECT_EQ(added.from, DataManagerAddress());
    EXPECT_EQ(Words(added.payload).front(), 2u);
  }
  // The module goes (its destruction saves the field file) and a new kernel starts on the folder.
  m_pKernel.reset();
  // The clients of the first start are dropped too, so that Client(0) below is one of the new
  // start and its snapshot shows what was read back from disk.
  m_clients.clear();
  ASSERT_NO_FATAL_FAILURE(StartTwoClients());
  const std::vector<std::vector<std::string>> captions = SnapshotCaptions(0);
  ASSERT_EQ(captions.size(), 4u);
  // Only the run fields differ from the defaults: no track fields, five event fields, "Wind"
  // behind "Weather", and eight shared fields.
  EXPECT_TRUE(captions[0].empty());
  EXPECT_EQ(captions[1].size(), 5u);
  EXPECT_EQ(captions[2], (std::vector<std::string>{"Weather", "Wind"}));
  EXPECT_EQ(captions[3].size(), 8u);
}

}  // namespace
