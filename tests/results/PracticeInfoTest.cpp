// The practice table's transponder information: its file in a temporary data folder, the
// practice settings in the module's settings file, the refresh bookkeeping and the proxy text.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "PracticeTestSupport.h"
#include "foundation/Datablock.h"
#include "platform/Clock.h"

namespace {

using namespace practicetest;
namespace fs = std::filesystem;

constexpr int64_t kS = kOneSecond;
constexpr int64_t kMorning = 1'700'000'000 * kS;

class PracticeInfoTest : public ::testing::Test {
 protected:
  CPracticeTable& Table() { return manager.Table(); }
  fs::path FilePath() const { return folder.Path() / "Data" / "TransponderInfo.data"; }
  // Files beside the data file that hold a bad one that was moved aside.
  std::vector<fs::path> AsideFiles() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder.Path() / "Data"))
      if (e.path().filename().string().rfind("TransponderInfo.data.unreadable-", 0) == 0) out.push_back(e.path());
    return out;
  }
  std::vector<uint32_t> ListNumbers() {
    std::vector<uint32_t> out;
    for (CPracticeTransponderInfo* p : Table().GetInfoList()) out.push_back(p->m_nNumber);
    return out;
  }
  // Reports of failures (priority 10), not the refresh's items.
  std::vector<SLogLine> Failures() {
    std::vector<SLogLine> out;
    for (const SLogLine& l : manager.Logs())
      if (l.nPriority <= 10) out.push_back(l);
    return out;
  }
  std::vector<std::string> LogTexts() {
    std::vector<std::string> out;
    for (const SLogLine& l : manager.Logs()) out.push_back(l.strText);
    return out;
  }

  CTestClock clock{kMorning};
  CTempFolder folder;
  CHostedManager manager{folder};
};

// Reads a whole file image the way a user of the format would; nullopt when it is not whole.
std::optional<std::vector<SRecord>> ParseImage(const std::string& strBytes) {
  CZBBuffer b;
  b.WriteBytes(strBytes.data(), static_cast<uint32_t>(strBytes.size()));
  b.Rewind();
  if (b.GetUInt() != CPracticeTable::kFileVersion) return std::nullopt;
  const uint32_t nCount = b.GetUInt();
  std::vector<SRecord> records;
  for (uint32_t i = 0; i < nCount && !b.IsFailed(); ++i) {
    CPracticeTransponderInfo info(b.GetUInt());
    info.Serialize(b, true);
    records.push_back({info.m_nNumber, info.m_strNickname});
  }
  if (b.IsFailed() || b.GetRemaining() != 0) return std::nullopt;
  return records;
}

TEST_F(PracticeInfoTest, TheFirstStartCreatesNoFileAndTheFirstSaveWritesAnEmptyList) {
  EXPECT_TRUE(fs::is_directory(folder.Path() / "Data"));
  EXPECT_FALSE(fs::exists(FilePath()));
  EXPECT_EQ(0, Table().GetInfoCount());
  // Nothing came: stopping writes nothing either.
  manager.Restart();
  EXPECT_FALSE(fs::exists(FilePath()));

  Tick(Table(), 1200);
  EXPECT_FALSE(fs::exists(FilePath()));
  Tick(Table(), 1);
  ASSERT_TRUE(fs::exists(FilePath()));
  EXPECT_EQ(std::string("\x00\x00\x00\x01\x00\x00\x00\x00", 8), ReadFile(FilePath()));
  // A new file gets the usual mode, 0666 less the umask.
  const mode_t nMask = umask(0);
  umask(nMask);
  struct stat st {};
  ASSERT_EQ(0, stat(FilePath().c_str(), &st));
  EXPECT_EQ(0666u & ~nMask, st.st_mode & 0777u);

  // The next save holds the records made since, in the order they came.
  Pass(Table(), 23456, kMorning);
  Pass(Table(), 12345, kMorning);
  Tick(Table(), 1201);
  const auto records = ParseImage(ReadFile(FilePath()));
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(2u, records->size());
  EXPECT_EQ(23456u, (*records)[0].nNumber);
  EXPECT_EQ(12345u, (*records)[1].nNumber);
}

TEST_F(PracticeInfoTest, RecordsRoundTripThroughTheFileAcrossARestart) {
  Pass(Table(), 12345, kMorning);
  Pass(Table(), 54321, kMorning);
  Pass(Table(), 0x6000000 + 16 * 100000 + 1, kMorning);
  CPracticeTransponderInfo* pInfo = Table().GetInfo(12345);
  pInfo->m_strNumberText = "12345";
  pInfo->m_strClassText = "Elite";
  pInfo->m_strFirstName = "Anna";
  pInfo->m_strLastName = "van der Berg";
  pInfo->m_strNickname = "Flash";
  pInfo->m_strPictureUrl = "https://example.test/a.png";
  pInfo->m_strColour = "#FF0000";
  ASSERT_TRUE(Table().Save());
  manager.Restart();

  EXPECT_EQ((std::vector<uint32_t>{12345, 54321, 0x6000000 + 16 * 100000 + 1}), ListNumbers());
  const CPracticeTransponderInfo* pRead = Table().GetInfo(12345);
  ASSERT_NE(nullptr, pRead);
  EXPECT_EQ("12345", pRead->m_strNumberText);
  EXPECT_EQ("Elite", pRead->m_strClassText);
  EXPECT_EQ("Anna", pRead->m_strFirstName);
  EXPECT_EQ("van der Berg", pRead->m_strLastName);
  EXPECT_EQ("Flash", pRead->m_strNickname);
  EXPECT_EQ("https://example.test/a.png", pRead->m_strPictureUrl);
  EXPECT_EQ("#FF0000", pRead->m_strColour);
  // Records come back without rows, and the next passing finds its record.
  EXPECT_EQ(0, Table().GetRows().GetCount());
  Pass(Table(), 12345, kMorning);
  EXPECT_EQ("Flash", Table().GetRow(12345)->GetDisplayName());
  EXPECT_EQ(3, Table().GetInfoCount());
  EXPECT_TRUE(LogTexts().empty());
}

TEST_F(PracticeInfoTest, ANumberMetTwiceIsOneRecordAndEverySaveKeepsEveryNumber) {
  manager.Stop();
  WriteFile(FilePath(), FileImage({{20001, "first"}, {20002, "b"}, {20001, "second"}, {20003, "c"}}));
  manager.Start();
  EXPECT_EQ((std::vector<uint32_t>{20001, 20002, 20003}), ListNumbers());
  EXPECT_EQ(3, Table().GetInfoCount());
  EXPECT_EQ("second", Table().GetInfo(20001)->m_strNickname);
  // The file on disk still holds the number twice: the module's stop writes it over.
  manager.Stop();
  const auto records = ParseImage(ReadFile(FilePath()));
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(3u, records->size());
  EXPECT_EQ(20001u, (*records)[0].nNumber);
  EXPECT_EQ("second", (*records)[0].strNickname);
  EXPECT_EQ(20002u, (*records)[1].nNumber);
  EXPECT_EQ(20003u, (*records)[2].nNumber);
  manager.Start();
  EXPECT_EQ((std::vector<uint32_t>{20001, 20002, 20003}), ListNumbers());
}

TEST_F(PracticeInfoTest, ANewerOrCutFileIsMovedAsideKeepingTheRecordsReadBeforeTheCut) {
  const std::string strWhole = FileImage({{30001, "a"}, {30002, "b"}, {30003, "c"}});
  struct SCase {
    const char* pszName;
    std::string strBytes;
    std::vector<uint32_t> kept;
    const char* pszReason;
  };
  const std::vector<SCase> cases = {
      {"a newer version", FileImage({{30001, "a"}}, 0x01000001), {}, "newer version"},
      {"cut inside the third record", strWhole.substr(0, strWhole.size() - 3), {30001, 30002}, "cut short"},
      {"cut after its version", strWhole.substr(0, 5), {}, "cut short"},
      {"a count beyond its records", FileImage({{30001, "a"}}, CPracticeTable::kFileVersion, 1000), {30001}, "cut short"},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    manager.Stop();
    fs::remove_all(folder.Path() / "Data");
    WriteFile(FilePath(), c.strBytes);
    manager.ClearLogs();
    manager.Start();
    EXPECT_EQ(c.kept, ListNumbers());
    // Moved aside whole, and reported; the settings were read all the same.
    EXPECT_FALSE(fs::exists(FilePath()));
    const std::vector<fs::path> aside = AsideFiles();
    ASSERT_EQ(1u, aside.size());
    EXPECT_EQ(c.strBytes, ReadFile(aside[0]));
    const std::vector<SLogLine> logs = manager.Logs();
    ASSERT_EQ(1u, logs.size());
    EXPECT_EQ(10, logs[0].nPriority);
    EXPECT_NE(std::string::npos, logs[0].strText.find(c.pszReason)) << logs[0].strText;
    EXPECT_NE(std::string::npos, logs[0].strText.find(aside[0].string())) << logs[0].strText;
    EXPECT_EQ(15 * kS, Table().m_nMinimumLapTime);
    // The records kept are not only in the file aside: the stop saves them.
    manager.Stop();
    const auto records = ParseImage(ReadFile(FilePath()));
    if (c.kept.empty()) {
      EXPECT_FALSE(fs::exists(FilePath()));
    } else {
      ASSERT_TRUE(records.has_value());
      EXPECT_EQ(c.kept.size(), records->size());
    }
    manager.Start();
  }
}

int64_t FixedWallClock() { return 1'700'000'000'000'000LL; }

TEST_F(PracticeInfoTest, AFileThatCannotBeMovedAsideIsNeverSavedOver) {
  manager.Stop();
  const std::string strNewer = FileImage({{30001, "a"}}, 0x02000000);
  WriteFile(FilePath(), strNewer);
  // Every name it could be moved to is taken (at a wall clock that stands still).
  platform::SetWallClockForTest(&FixedWallClock);
  WriteFile(FilePath().string() + ".unreadable-20231114-221320", "taken");
  for (int n = 2; n < 100; ++n) WriteFile(FilePath().string() + ".unreadable-20231114-221320-" + std::to_string(n), "taken");
  manager.Start();
  platform::SetWallClockForTest(nullptr);
  ASSERT_EQ(1u, Failures().size());
  EXPECT_NE(std::string::npos, Failures()[0].strText.find("nor move it aside")) << Failures()[0].strText;

  Pass(Table(), 40000, kMorning);
  EXPECT_FALSE(Table().Save());
  Tick(Table(), 1201);
  manager.Stop();
  EXPECT_EQ(strNewer, ReadFile(FilePath()));
  // The load, then each refused save: the call, the save tick and the module's stop.
  EXPECT_EQ(4u, Failures().size());
}

// (Run by the superuser, whom permissions do not bind, it still shows that nothing is refused.)
TEST_F(PracticeInfoTest, AReadOnlyDataFolderIsReadAndTheSettingsToo) {
  manager.Stop();
  WriteFile(FilePath(), FileImage({{30001, "a"}, {30002, "b"}}));
  WriteSettings(folder, {{"minimumlaptime", 20}, {"timeout", 600}, {"cachetimeout", 7200}});
  fs::permissions(FilePath(), fs::perms::owner_read);
  fs::permissions(folder.Path() / "Data", fs::perms::owner_read | fs::perms::owner_exec);
  manager.Start();
  EXPECT_EQ((std::vector<uint32_t>{30001, 30002}), ListNumbers());
  EXPECT_EQ(20 * kS, Table().m_nMinimumLapTime);
  EXPECT_EQ(600 * kS, Table().m_nTimeout);
  EXPECT_EQ(7200 * kS, Table().m_nCacheTimeout);
  EXPECT_TRUE(LogTexts().empty());
  manager.Stop();
  fs::permissions(folder.Path() / "Data", fs::perms::owner_all);
  manager.Start();
}

TEST_F(PracticeInfoTest, AFailedSaveIsReportedAndTriedAgainAtTheNextSaveTick) {
  Pass(Table(), 12345, kMorning);
  // A folder where the file goes: the replacement cannot land.
  fs::create_directories(FilePath());
  Tick(Table(), 1201);
  const std::vector<SLogLine> logs = Failures();
  ASSERT_EQ(1u, logs.size());
  EXPECT_NE(std::string::npos, logs[0].strText.find("not saved")) << logs[0].strText;
  EXPECT_TRUE(Table().HasUnsavedRecords());

  fs::remove(FilePath());
  manager.ClearLogs();
  Tick(Table(), 1201);
  EXPECT_TRUE(Failures().empty());
  EXPECT_FALSE(Table().HasUnsavedRecords());
  const auto records = ParseImage(ReadFile(FilePath()));
  ASSERT_TRUE(records.has_value());
  EXPECT_EQ(1u, records->size());
}

// A child saves again and again, alternating between two record sets, until it is killed: the
// file is always one of the two sets whole, and the next start reads it and leaves no
// temporary file behind.
TEST_F(PracticeInfoTest, KillingAProcessInTheMiddleOfItsSavesLeavesTheOldOrTheNewFileWhole) {
  for (uint32_t n = 0; n < 400; ++n) Pass(Table(), 100000 + n, kMorning);
  ASSERT_TRUE(Table().Save());
  for (int nRound = 0; nRound < 6; ++nRound) {
    const pid_t pid = fork();
    ASSERT_NE(-1, pid);
    if (pid == 0) {
      // Odd saves carry a longer nickname on every record, so the two images differ in size.
      for (uint64_t i = 0;; ++i) {
        for (CPracticeTransponderInfo* p : Table().GetInfoList()) p->m_strNickname = (i & 1) ? "a longer nickname" : "";
        Table().Save();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + 25 * nRound));
    kill(pid, SIGKILL);
    int nStatus = 0;
    waitpid(pid, &nStatus, 0);
    const auto records = ParseImage(ReadFile(FilePath()));
    ASSERT_TRUE(records.has_value()) << "round " << nRound;
    EXPECT_EQ(400u, records->size());
  }
  manager.Restart();
  EXPECT_EQ(400, Table().GetInfoCount());
  for (const auto& e : fs::directory_iterator(folder.Path() / "Data"))
    EXPECT_EQ("TransponderInfo.data", e.path().filename().string());
}

TEST_F(PracticeInfoTest, TheSettingsAreReadAsSecondsAndSurviveARestart) {
  manager.Stop();
  WriteSettings(folder, {{"minimumlaptime", 20}, {"timeout", 600}, {"cachetimeout", 4294967295u}});
  manager.Start();
  EXPECT_EQ(20 * kS, Table().m_nMinimumLapTime);
  EXPECT_EQ(600 * kS, Table().m_nTimeout);
  // The largest value the settings hold still fits in microseconds.
  EXPECT_EQ(4294967295LL * kS, Table().m_nCacheTimeout);
  // A new row takes the table's values.
  Pass(Table(), 12345, kMorning);
  EXPECT_EQ(20 * kS, Table().GetRow(12345)->m_nMinimumLapTime);
  EXPECT_EQ(600 * kS, Table().GetRow(12345)->m_nTimeout);

  manager.Restart();
  EXPECT_EQ(20 * kS, Table().m_nMinimumLapTime);
  EXPECT_EQ(600 * kS, Table().m_nTimeout);
  EXPECT_EQ(4294967295LL * kS, Table().m_nCacheTimeout);
  // The record that came is kept too.
  EXPECT_NE(nullptr, Table().GetInfo(12345));
  const std::string strSettings = ReadFile(folder.Path() / "Config" / "Module0005.xml");
  EXPECT_NE(std::string::npos, strSettings.find("<minimumlaptime>20</minimumlaptime>")) << strSettings;

  // Without settings the defaults stand, and a save writes them.
  manager.Stop();
  fs::remove(folder.Path() / "Config" / "Module0005.xml");
  manager.Start();
  EXPECT_EQ(15 * kS, Table().m_nMinimumLapTime);
  EXPECT_EQ(3600 * kS, Table().m_nTimeout);
  EXPECT_EQ(14400 * kS, Table().m_nCacheTimeout);
  Tick(Table(), 1201);
  manager.Stop();
  const std::string strDefaults = ReadFile(folder.Path() / "Config" / "Module0005.xml");
  for (const char* psz : {"<minimumlaptime>15</minimumlaptime>", "<timeout>3600</timeout>",
                          "<cachetimeout>14400</cachetimeout>"})
    EXPECT_NE(std::string::npos, strDefaults.find(psz)) << strDefaults;
  manager.Start();
}

TEST_F(PracticeInfoTest, DueRecordsAreRequestedAHundredAtATimeAndThenRestForAQuarterOfTheCacheTime) {
  setenv("http_proxy", "", 1);
  for (uint32_t n = 0; n < 150; ++n) Pass(Table(), 200000 + n, kMorning);
  ASSERT_EQ(150, Table().GetPendingInfo().GetCount());
  auto quoted = [](uint32_t nFirst, uint32_t nCount) {
    std::string s;
    for (uint32_t n = nFirst; n < nFirst + nCount; ++n) s += (s.empty() ? "\"" : ", \"") + std::to_string(n) + "\"";
    return s;
  };

  Tick(Table(), 61);
  EXPECT_EQ(quoted(200000, 100), Table().GetLastRequest());
  EXPECT_EQ(50, Table().GetPendingInfo().GetCount());
  EXPECT_EQ(kMorning + kOneHour, Table().GetInfo(200000)->GetNextRefresh());
  Tick(Table(), 61);
  EXPECT_EQ(quoted(200100, 50), Table().GetLastRequest());
  Tick(Table(), 61);
  EXPECT_EQ((std::vector<std::string>{"Requesting transponders (Proxy: Not used)", "Requesting transponders (Proxy: Not used)",
                                      "All transponders are up to date (Proxy: Not used)"}),
            LogTexts());
  for (const SLogLine& l : manager.Logs()) EXPECT_EQ(100, l.nPriority);

  // Due again only after a quarter of the cache time-out: strictly after it.
  clock.Set(kMorning + kOneHour);
  manager.ClearLogs();
  Tick(Table(), 61);
  EXPECT_EQ(std::vector<std::string>{"All transponders are up to date (Proxy: Not used)"}, LogTexts());
  clock.Set(kMorning + kOneHour + 1);
  Tick(Table(), 61);
  EXPECT_EQ(quoted(200000, 100), Table().GetLastRequest());
  unsetenv("http_proxy");
}

TEST_F(PracticeInfoTest, ACacheTimeoutOf7200SecondsRequestsARowAgainEveryHalfHour) {
  manager.Stop();
  WriteSettings(folder, {{"cachetimeout", 7200}});
  manager.Start();
  EXPECT_EQ(7'200'000'000LL, Table().m_nCacheTimeout);
  Pass(Table(), 12345, kMorning);
  Tick(Table(), 61);
  ASSERT_EQ("\"12345\"", Table().GetLastRequest());
  for (int nHalfHour = 1; nHalfHour <= 3; ++nHalfHour) {
    clock.Advance(30 * kOneMinute + 1);
    Pass(Table(), 12345, clock.Now());  // the row stays
    const size_t nBefore = manager.Logs().size();
    Tick(Table(), 61);
    ASSERT_EQ(nBefore + 1, manager.Logs().size());
    EXPECT_EQ(0u, manager.Logs().back().strText.rfind("Requesting transponders", 0)) << nHalfHour;
    EXPECT_EQ(clock.Now() + 30 * kOneMinute, Table().GetInfo(12345)->GetNextRefresh());
  }
}

struct SProxyCase {
  const char* pszName;
  const char* pszLower;  // http_proxy, null: unset
  const char* pszUpper;  // HTTP_PROXY, null: unset
  const char* pszShown;
};

TEST_F(PracticeInfoTest, TheProxyIsTakenFromTheEnvironmentWithoutItsCredentials) {
  const std::vector<SProxyCase> cases = {
      {"unset", nullptr, nullptr, "Not used"},
      {"empty", "", nullptr, "Not used"},
      {"empty, even with the upper-case one set", "", "other:1", "Not used"},
      {"host and port", "proxy:3128", nullptr, "proxy:3128"},
      {"only the upper-case variable", nullptr, "proxy:3128", "proxy:3128"},
      {"per protocol: the http entry alone", "http=p1:80;https=p2:443", nullptr, "p1:80"},
      {"per protocol, last entry", "https=p2:443;http=p1:80", nullptr, "p1:80"},
      {"user and password behind a scheme", "http://user:secret@p:8080", nullptr, "http://p:8080"},
      {"user and password without a scheme", "user:secret@p:8080", nullptr, "p:8080"},
      {"an @ inside the password", "http://user:se@cret@p:8080/", nullptr, "http://p:8080/"},
      {"credentials inside the http entry", "http=u:secret@p1:80;https=p2:443", nullptr, "p1:80"},
  };
  for (const SProxyCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    c.pszLower ? setenv("http_proxy", c.pszLower, 1) : unsetenv("http_proxy");
    c.pszUpper ? setenv("HTTP_PROXY", c.pszUpper, 1) : unsetenv("HTTP_PROXY");
    manager.ClearLogs();
    Tick(Table(), 61);
    EXPECT_EQ(std::vector<std::string>{std::string("All transponders are up to date (Proxy: ") + c.pszShown + ")"},
              LogTexts());
  }
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  // A very long proxy text is cut; the log item is formatted into 128 bytes and then empty.
  EXPECT_EQ(200u, CPracticeTable::ProxyText(true, std::string(300, 'p')).size());
}

TEST_F(PracticeInfoTest, DisplayTextsAreTheNicknameElseTheNumbersText) {
  CRecordingPracticeObserver observer;
  observer.Attach(&Table());
  Pass(Table(), 12345, kMorning);
  Pass(Table(), 0x6000000 + 16 * 100000 + 1, kMorning);
  Pass(Table(), 12345, kMorning + 40 * kS);
  EXPECT_EQ("12345", Table().GetRow(12345)->GetDisplayName());
  EXPECT_EQ("FF-00001", Table().GetRow(0x6000000 + 16 * 100000 + 1)->GetDisplayName());
  EXPECT_EQ("12345", Table().m_strBestName);

  // The information text names riders by transponder; numbers without a record are passed over.
  observer.m_notices.clear();
  Table().ApplyTransponderInfo(
      "<?xml version=\"1.0\"?><competitors>"
      "<competitor transponder=\"12345\" nickname=\"Flash &amp; Co\" firstname=\"Anna\" lastname=\"Berg\""
      " pictureurl=\"https://example.test/a.png\" color=\"red\"/>"
      "<competitor transponder=\"FF-00001\" firstname=\"Bo\"/>"
      "<competitor transponder=\"77777\" nickname=\"Nobody\"/>"
      "</competitors>");
  EXPECT_EQ("Flash & Co", Table().GetRow(12345)->GetDisplayName());
  const CPracticeTransponderInfo* pInfo = Table().GetInfo(12345);
  EXPECT_EQ("Anna", pInfo->m_strFirstName);
  EXPECT_EQ("Berg", pInfo->m_strLastName);
  EXPECT_EQ("https://example.test/a.png", pInfo->m_strPictureUrl);
  EXPECT_EQ("red", pInfo->m_strColour);
  EXPECT_EQ(kMorning + 4 * kOneHour, pInfo->GetNextRefresh());
  const CPracticeTransponderInfo* pLetters = Table().GetInfo(0x6000000 + 16 * 100000 + 1);
  EXPECT_EQ("Bo", pLetters->m_strFirstName);
  EXPECT_EQ("", pLetters->m_strNickname);
  EXPECT_EQ("FF-00001", Table().GetRow(0x6000000 + 16 * 100000 + 1)->GetDisplayName());
  EXPECT_EQ(nullptr, Table().GetInfo(77777));
  ASSERT_EQ(1u, observer.m_notices.size());
  EXPECT_EQ(CPracticeTable::kRowsModified, observer.m_notices[0].nKind);
  EXPECT_EQ((std::vector<uint32_t>{12345, 0x6000000 + 16 * 100000 + 1}), observer.m_notices[0].rows);
  EXPECT_TRUE(Table().HasUnsavedRecords());

  // A text that is no document, or has no "competitors", changes nothing and tells nothing.
  observer.m_notices.clear();
  for (const char* psz : {"", "<competitors><competitor transponder=\"12345\" nickname=\"X\">",
                          "<riders><competitor transponder=\"12345\" nickname=\"X\"/></riders>"}) {
    Table().ApplyTransponderInfo(psz);
    EXPECT_EQ("Flash & Co", Table().GetRow(12345)->GetDisplayName()) << psz;
  }
  EXPECT_TRUE(observer.m_notices.empty());
}

}  // namespace
