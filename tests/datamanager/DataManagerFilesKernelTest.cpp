// The Data Manager started by a real kernel on a temporary data folder, with a list that keeps
// a numbered round in its data file and in two blobs of the store: what a tick, the module's
// destruction, a backup and a restore leave on disk and what the next start loads from it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "DataManagerTestSupport.h"
#include "PersistenceTestSupport.h"
#include "datamanager/DataFile.h"
#include "datamanager/DataStore.h"
#include "foundation/Datablock.h"
#include "kernel/LogItem.h"

namespace {

using namespace datatest;
namespace fs = std::filesystem;

// A list in the settings slot: 273 ("option added") with the value text sets the round; the
// round is kept in "Rounds.data" and in the blobs "rounda" and "roundb". Every load notes
// "rounds:loaded:<file>:<blob a>:<blob b>" (-1 for what was not there).
class CRoundList : public CDMList {
 public:
  CRoundList(CDataManager& owner, std::shared_ptr<CCallLog> pLog)
      : m_owner(owner), m_pLog(std::move(pLog)), m_file(owner.GetDataFiles(), Spec()) {}

  static SDataFileSpec Spec() {
    SDataFileSpec spec;
    spec.strFileName = "Rounds.data";
    spec.strName = "Rounds";
    spec.strLoadError = "Error loading round data. ";
    return spec;
  }

  std::unique_ptr<CMessage> OnMessage(CMessage& message) override {
    message.GetString();
    m_nRound = std::stoi(message.GetString());
    m_bChanged = m_bBlobsChanged = true;
    std::unique_ptr<CMessage> p = CDataManager::NewAnnouncement(message);
    return m_owner.AnnounceChange(message, std::move(p));
  }
  void Clear() override { m_nRound = -1; }
  void Load() override {
    int nFile = -1;
    m_file.Load([&](CDatablock& image, uint32_t) {
      nFile = static_cast<int>(image.GetUInt());
      return std::string();
    });
    m_nRound = nFile;
    m_pLog->Add("rounds:loaded:" + std::to_string(nFile) + ":" + Blob("rounda") + ":" + Blob("roundb"));
  }
  void Save(bool bOnlyWhenChanged) override {
    if (m_bBlobsChanged) {
      CZBBuffer buffer;
      buffer.WriteUInt(static_cast<uint32_t>(m_nRound));
      // Both or neither: the second clears the flag only after the first went in too.
      bool bFirst = true;
      if (m_owner.SaveBlob("rounda", buffer, &bFirst)) m_owner.SaveBlob("roundb", buffer, &m_bBlobsChanged);
    }
    m_file.Save(m_bChanged, bOnlyWhenChanged,
                [&](CDatablock& image) { image.WriteUInt(static_cast<uint32_t>(m_nRound)); });
    m_pLog->Add("rounds:saved");
  }

 private:
  std::string Blob(const char* pszKey) {
    CZBBuffer buffer;
    if (m_owner.LoadBlob(pszKey, buffer) != EBlobRead::kFound) return "-1";
    return std::to_string(static_cast<int>(buffer.GetUInt()));
  }

  CDataManager& m_owner;
  std::shared_ptr<CCallLog> m_pLog;
  CDataFile m_file;
  int m_nRound = -1;
  bool m_bChanged = false;
  bool m_bBlobsChanged = false;
};

class DataManagerFilesKernelTest : public DataManagerKernelTest {
 protected:
  void Start() {
    SSetup setup;
    setup.clients = {SClientOptions{}};
    auto pLog = m_pLog;
    setup.lists = [pLog](EDMList eList, CDataManager& owner) -> std::unique_ptr<CDMList> {
      if (eList != kSettingList) return nullptr;
      return std::make_unique<CRoundList>(owner, pLog);
    };
    StartKernel(setup);
    ASSERT_TRUE(Client(0).WaitSubscribed());
  }
  // Stops the kernel (the module's destruction) and starts a new one on the same folder.
  void Restart() {
    m_pKernel.reset();
    m_clients.clear();
    m_pLog->Clear();
    Start();
  }
  void SetRound(int nRound) {
    Client(0).Ask(MSG_OPTION_ADDED,
                  [nRound](CMessage& m) { m.WriteString("round").WriteString(std::to_string(nRound)); }, ++m_nAsk);
    SSeen answer;
    ASSERT_TRUE(Client(0).WaitAnswer(m_nAsk, answer));
  }
  // Posts a timer tick and waits until the module has handled it (and everything before it).
  void Tick() {
    auto pTick = std::make_unique<CMessage>(MSG_TIMER_TICK, CModuleAddress(CDataManager::kModuleId, 0, 0));
    pTick->SetSource(CModuleAddress(0, kOwnProcess, kOwnComputer));
    m_pKernel->Post(std::move(pTick));
    Sync();
  }
  void Sync() {
    Client(0).Ask(MSG_ALL_DATA, nullptr, ++m_nAsk);
    SSeen answer;
    ASSERT_TRUE(Client(0).WaitAnswer(m_nAsk, answer));
  }
  // Asks 4 or 5 and returns the answer (bNoAnswer set when there was none).
  SSeen Ask(uint16_t nId, const std::string& strFolder, uint32_t nMove = 0) {
    Client(0).Ask(nId, [=](CMessage& m) {
      m.WriteString(strFolder);
      if (nId == MSG_RESTORE) m.WriteUInt(nMove);
    }, ++m_nAsk);
    SSeen answer;
    EXPECT_TRUE(Client(0).WaitAnswer(m_nAsk, answer));
    return answer;
  }
  std::vector<std::string> Loads() { return m_pLog->LinesWith("rounds:loaded"); }
  std::string Data(const std::string& strName) const { return m_folder.DataFolder() + "Data/" + strName; }
  // The folders in "Backup/" that keep what restores replaced.
  std::vector<std::string> KeptFolders() const {
    std::vector<std::string> folders;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(Data("Backup"), ec))
      if (entry.is_directory()) folders.push_back(entry.path().string() + "/");
    return folders;
  }
  // The log items with that label that reached the logging service.
  std::vector<CLogItem> LogItems(const std::string& strLabel) {
    std::vector<CLogItem> out;
    for (const SSeen& s : m_logging.Items()) {
      if (s.strLabel != strLabel) continue;
      CZBBuffer buffer;
      buffer.WriteBytes(s.payload.data(), static_cast<uint32_t>(s.payload.size()));
      buffer.Rewind();
      buffer.GetUInt();
      CLogItem item;
      item.Serialize(buffer, true);
      out.push_back(item);
    }
    return out;
  }
  std::vector<std::string> LogTexts(const std::string& strLabel) {
    std::vector<std::string> out;
    for (const CLogItem& item : LogItems(strLabel)) out.push_back(item.GetMessage());
    return out;
  }

  int64_t m_nAsk = 100;
};

struct SFileState {
  ino_t nInode = 0;
  off_t nSize = 0;
  int64_t nModified = 0;
  bool operator==(const SFileState& o) const {
    return nInode == o.nInode && nSize == o.nSize && nModified == o.nModified;
  }
};

SFileState State(const std::string& strPath) {
  struct stat st {};
  if (::stat(strPath.c_str(), &st) != 0) return {};
  return {st.st_ino, st.st_size, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

TEST_F(DataManagerFilesKernelTest, ATickSavesWhatChangedIntoFileAndStoreAndTheNextStartLoadsIt) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // A fresh folder: nothing to load, an empty store made.
  EXPECT_EQ(Loads(), std::vector<std::string>{"rounds:loaded:-1:-1:-1"});
  EXPECT_TRUE(persisttest::Exists(Data("Objects.data")));
  EXPECT_FALSE(persisttest::Exists(Data("Rounds.data")));

  SetRound(7);
  Tick();
  EXPECT_EQ(persisttest::ReadFile(Data("Rounds.data")), persisttest::Word(0x04030000) + persisttest::Word(7));

  // A tick without change writes nothing: neither the file nor the store is touched.
  const SFileState file = State(Data("Rounds.data"));
  const SFileState store = State(Data("Objects.data"));
  ::usleep(20000);
  Tick();
  Tick();
  EXPECT_TRUE(State(Data("Rounds.data")) == file);
  EXPECT_TRUE(State(Data("Objects.data")) == store);
  EXPECT_FALSE(persisttest::Exists(Data("Objects.data-journal")));

  ASSERT_NO_FATAL_FAILURE(Restart());
  EXPECT_EQ(Loads(), std::vector<std::string>{"rounds:loaded:7:7:7"});
}

TEST_F(DataManagerFilesKernelTest, TheModulesDestructionSavesWhatChanged) {
  ASSERT_NO_FATAL_FAILURE(Start());
  SetRound(9);
  ASSERT_NO_FATAL_FAILURE(Restart());
  EXPECT_EQ(Loads(), std::vector<std::string>{"rounds:loaded:9:9:9"});
}

TEST_F(DataManagerFilesKernelTest, AStoreThatIsNotADatabaseIsMovedAsideAndTheModuleRuns) {
  fs::create_directories(Data(""));
  persisttest::WriteFile(Data("Objects.data"), std::string(5000, 'x'));
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_TRUE(WaitLog("storeaside"));
  EXPECT_EQ(persisttest::NamesStartingWith(Data(""), "Objects.data.unreadable-").size(), 1u);
  SetRound(3);
  Tick();
  ASSERT_NO_FATAL_FAILURE(Restart());
  EXPECT_EQ(Loads(), std::vector<std::string>{"rounds:loaded:3:3:3"});
}

TEST_F(DataManagerFilesKernelTest, BackupAndRestoreRoundTripByteForByteAndDropTheClients) {
  ASSERT_NO_FATAL_FAILURE(Start());
  SetRound(5);
  // The backup saves first, answers 4 and names the folder and the requester.
  SSeen answer = Ask(MSG_BACKUP, "Season\\R1");
  EXPECT_EQ(answer.nId, MSG_BACKUP);
  EXPECT_EQ(answer.bNoAnswer, 0u);
  EXPECT_TRUE(answer.payload.empty());
  const std::string strBackup = m_folder.DataFolder() + "Backups/Season/R1/";
  ASSERT_TRUE(WaitLog("backupcreate"));
  const std::vector<std::string> created = LogTexts("backupcreate");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0], "Backup created to directory: " + m_folder.DataFolder() + "Backups/Season/R1 (asked by " +
                            CDataManager::AddressText(Client(0).Address()) + ")");
  EXPECT_EQ(persisttest::ReadFile(strBackup + "Rounds.data"), persisttest::ReadFile(Data("Rounds.data")));
  const std::string strStoreCopy = persisttest::ReadFile(strBackup + "Objects.data");
  EXPECT_FALSE(strStoreCopy.empty());

  SetRound(6);
  Tick();
  const std::string strRound6 = persisttest::ReadFile(Data("Rounds.data"));
  EXPECT_EQ(Ask(MSG_RESTORE, "Season/R1").bNoAnswer, 1u);
  ASSERT_TRUE(m_pLog->WaitFor("rounds:loaded:5:5:5"));
  ASSERT_TRUE(Client(0).WaitReceived(MSG_UNSUBSCRIBE));
  EXPECT_EQ(persisttest::ReadFile(Data("Rounds.data")), persisttest::ReadFile(strBackup + "Rounds.data"));
  EXPECT_EQ(persisttest::ReadFile(Data("Objects.data")), strStoreCopy);
  // The replaced files stay in a folder of the restore's own in "Backup/"; the source keeps its
  // files without the move flag.
  const std::vector<std::string> kept = KeptFolders();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(persisttest::ReadFile(kept[0] + "Rounds.data"), strRound6);
  EXPECT_TRUE(persisttest::Exists(kept[0] + "Objects.data"));
  EXPECT_TRUE(persisttest::Exists(strBackup + "Rounds.data"));
  EXPECT_FALSE(persisttest::Exists(m_folder.DataFolder() + "Data.restore"));
  const std::vector<std::string> restored = LogTexts("backuprestore");
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_NE(restored[0].find("Backup restored from directory: " + m_folder.DataFolder() + "Backups/Season/R1 (asked by"),
            std::string::npos);
  EXPECT_NE(restored[0].find("the files it replaced are in " + kept[0]), std::string::npos) << restored[0];
}

TEST_F(DataManagerFilesKernelTest, ARestoreWithTheMoveFlagAndWithoutAStoreStartsAnEmptyStore) {
  ASSERT_NO_FATAL_FAILURE(Start());
  SetRound(4);
  Tick();
  const std::string strSource = m_folder.DataFolder() + "Backups/Old/";
  fs::create_directories(strSource);
  persisttest::WriteFile(strSource + "Rounds.data", persisttest::Word(0x04030000) + persisttest::Word(2));
  EXPECT_EQ(Ask(MSG_RESTORE, strSource, 1).bNoAnswer, 1u);
  ASSERT_TRUE(m_pLog->WaitFor("rounds:loaded:2:-1:-1"));
  EXPECT_FALSE(persisttest::Exists(strSource + "Rounds.data"));
  ASSERT_EQ(KeptFolders().size(), 1u);
  EXPECT_TRUE(persisttest::Exists(KeptFolders()[0] + "Objects.data"));
}

// A backup into a folder that is not there yet makes it (with the levels above it) and is
// answered only once the files are in it; a restore from a folder without a data file would
// replace nothing and empty the store, so it is refused and changes nothing.
TEST_F(DataManagerFilesKernelTest, ABackupMakesAMissingFolderAndARestoreFromOneWithoutDataIsRefused) {
  ASSERT_NO_FATAL_FAILURE(Start());
  SetRound(3);
  const std::string strTarget = m_folder.DataFolder() + "Backups/Season 2/Day 1/";
  ASSERT_FALSE(persisttest::Exists(strTarget));
  EXPECT_EQ(Ask(MSG_BACKUP, "Season 2/Day 1").bNoAnswer, 0u);
  EXPECT_EQ(persisttest::ReadFile(strTarget + "Rounds.data"), persisttest::ReadFile(Data("Rounds.data")));
  EXPECT_TRUE(persisttest::Exists(strTarget + "Objects.data"));

  const std::string strEmpty = m_folder.DataFolder() + "Backups/Notes/";
  fs::create_directories(strEmpty);
  persisttest::WriteFile(strEmpty + "notes.txt", "not a data file");
  const std::string strRound = persisttest::ReadFile(Data("Rounds.data"));
  const std::string strStore = persisttest::ReadFile(Data("Objects.data"));
  EXPECT_EQ(Ask(MSG_RESTORE, "Notes").bNoAnswer, 1u);
  ASSERT_TRUE(WaitLog("backuprestore"));
  const std::vector<CLogItem> items = LogItems("backuprestore");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].GetPriority(), 10u);
  EXPECT_NE(items[0].GetMessage().find("holds no data file"), std::string::npos) << items[0].GetMessage();
  EXPECT_EQ(persisttest::ReadFile(Data("Rounds.data")), strRound);
  EXPECT_EQ(persisttest::ReadFile(Data("Objects.data")), strStore);
  EXPECT_EQ(Loads().size(), 1u);
  EXPECT_TRUE(Client(0).Received(MSG_UNSUBSCRIBE).empty());
  EXPECT_TRUE(KeptFolders().empty());
}

TEST_F(DataManagerFilesKernelTest, RefusedFolderTextsChangeNothingAndAreReportedWithoutAnswer) {
  const std::string strOutside = m_folder.DataFolder() + "outside";
  fs::create_directories(strOutside);
  fs::create_directories(m_folder.DataFolder() + "Backups");
  fs::create_symlink(strOutside, m_folder.DataFolder() + "Backups/out");
  ASSERT_NO_FATAL_FAILURE(Start());
  SetRound(8);
  Tick();
  const std::string strRound = persisttest::ReadFile(Data("Rounds.data"));
  const char* texts[] = {"C:\\Races\\R1", "a/../b", "/etc", "out", "out/deeper", ""};
  size_t nReports = 0;
  for (const char* pszText : texts) {
    SCOPED_TRACE(pszText);
    EXPECT_EQ(Ask(MSG_BACKUP, pszText).bNoAnswer, 1u);
    EXPECT_TRUE(WaitLog("backupcreate", ++nReports));
    Ask(MSG_RESTORE, pszText);
    EXPECT_TRUE(WaitLog("backuprestore", nReports));
  }
  for (const char* pszLabel : {"backupcreate", "backuprestore"})
    for (const CLogItem& item : LogItems(pszLabel)) EXPECT_EQ(item.GetPriority(), 10u) << item.GetMessage();
  EXPECT_TRUE(fs::is_empty(strOutside));
  EXPECT_FALSE(persisttest::Exists("/etc/Rounds.data"));
  EXPECT_EQ(persisttest::ReadFile(Data("Rounds.data")), strRound);
  EXPECT_EQ(Loads().size(), 1u);
  EXPECT_TRUE(Client(0).Received(MSG_UNSUBSCRIBE).empty());
}

// A store that cannot be opened (a folder in its place) leaves the module running: the data
// file is saved, the blobs fail with a report and keep their flag, and the next save that finds
// the way free opens the store and saves them.
TEST_F(DataManagerFilesKernelTest, AStoreThatCannotBeOpenedIsRetriedAtEachSave) {
  fs::create_directories(Data("Objects.data"));
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_TRUE(WaitLog("SQLitelayerConnect"));
  SetRound(3);
  Tick();
  EXPECT_EQ(persisttest::ReadFile(Data("Rounds.data")), persisttest::Word(0x04030000) + persisttest::Word(3));
  EXPECT_TRUE(WaitLog("database"));
  fs::remove(Data("Objects.data"));
  Tick();
  ASSERT_NO_FATAL_FAILURE(Restart());
  EXPECT_EQ(Loads(), std::vector<std::string>{"rounds:loaded:3:3:3"});
}

// A backup whose copy fails midway (a folder where a file goes) is reported at priority 10 and
// not answered; "Backup created" is not logged.
TEST_F(DataManagerFilesKernelTest, ABackupThatFailsMidwayIsReportedAndNotAnswered) {
  fs::create_directories(m_folder.DataFolder() + "Backups/R1/Rounds.data");
  ASSERT_NO_FATAL_FAILURE(Start());
  SetRound(2);
  EXPECT_EQ(Ask(MSG_BACKUP, "R1").bNoAnswer, 1u);
  ASSERT_TRUE(WaitLog("backupcreate"));
  const std::vector<CLogItem> items = LogItems("backupcreate");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].GetPriority(), 10u);
  EXPECT_NE(items[0].GetMessage().find("Rounds.data"), std::string::npos) << items[0].GetMessage();
  EXPECT_NE(items[0].GetMessage().find(CDataManager::AddressText(Client(0).Address())), std::string::npos);
}

// A restore that fails while replacing the files is undone: the module carries on with its data,
// its store open again, and saves as before.
TEST_F(DataManagerFilesKernelTest, ARestoreThatFailsWhileReplacingIsUndoneAndTheModuleCarriesOn) {
  ASSERT_NO_FATAL_FAILURE(Start());
  SetRound(5);
  EXPECT_EQ(Ask(MSG_BACKUP, "R1").bNoAnswer, 0u);
  SetRound(6);
  Tick();
  const std::string strStore = persisttest::ReadFile(Data("Objects.data"));
  // The store is kept first; a "Rounds.data" that cannot move stops the rest.
  persisttest::CImmutable frozen(Data("Rounds.data"));
  if (!frozen.IsSet()) GTEST_SKIP() << "the immutable flag cannot be set here";
  Ask(MSG_RESTORE, "R1");
  ASSERT_TRUE(WaitLog("backuprestore"));
  EXPECT_EQ(LogItems("backuprestore")[0].GetPriority(), 10u);
  EXPECT_EQ(persisttest::ReadFile(Data("Objects.data")), strStore);
  EXPECT_EQ(persisttest::ReadFile(Data("Rounds.data")), persisttest::Word(0x04030000) + persisttest::Word(6));
  EXPECT_TRUE(Client(0).Received(MSG_UNSUBSCRIBE).empty());
  frozen.Release();
  SetRound(11);
  Tick();
  ASSERT_NO_FATAL_FAILURE(Restart());
  EXPECT_EQ(Loads(), std::vector<std::string>{"rounds:loaded:11:11:11"});
}

TEST_F(DataManagerFilesKernelTest, TheSettingBackupRootsNamesTheRoots) {
  const std::string strRoot = m_folder.DataFolder() + "usb";
  fs::create_directories(m_folder.DataFolder() + "Config");
  std::ofstream(m_folder.DataFolder() + "Config/Module0004.xml")
      << "<settings><backuproots>" << strRoot << "</backuproots></settings>";
  ASSERT_NO_FATAL_FAILURE(Start());
  SetRound(1);
  EXPECT_EQ(Ask(MSG_BACKUP, "R1").bNoAnswer, 0u);
  EXPECT_TRUE(persisttest::Exists(strRoot + "/R1/Rounds.data"));
  // The default roots are not roots any more.
  EXPECT_EQ(Ask(MSG_BACKUP, m_folder.DataFolder() + "Backups/R2").bNoAnswer, 1u);
}

}  // namespace
