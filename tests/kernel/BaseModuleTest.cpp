/*
 * Runs a module's hooks first without a container, where they can only report and drop, and then
 * inside a real CModuleContainer whose kernel is a recording queue. The hosted tests share one
 * path: Hosted sets up the container on a temporary folder, StartAndInit exchanges the start and
 * init messages with it, and the onStart callback makes the calls under test from within the
 * module. Results come back through captured locals, the shared recorder or the XML file under
 * Config. Captured locals may be read only after StartAndInit has succeeded, since the module
 * fills them in during that exchange. The last test uses CNGSSettings directly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kernel/ModuleContainer.h"
#include "kernel/NGSSettings.h"
#include "KernelTestSupport.h"

using namespace kerneltest;

namespace {

constexpr int64_t kOwnComputer = 0x0000AABBCCDDEEFF;
constexpr uint32_t kOwnProcess = 42;
// Module 10 is 000A in hexadecimal, which is where the Module000A.xml of the settings tests comes
// from.
const CModuleAddress kSelf(10, kOwnProcess, kOwnComputer);

// A container for module 10 whose module runs the given start, posting into a recording queue.
class Hosted {
 public:
  // Only prepares the container: the data folder and the factory are in place before the first
  // message is posted, and the module's work begins with StartAndInit.
  Hosted(const std::string& strDataFolder, std::function<void(CProbeModule&)> onStart,
         CProbeModule::MessageHandler handler = nullptr) {
    m_pContainer = std::make_unique<CModuleContainer>(0, kOwnProcess, kOwnComputer, &m_kernel, nullptr);
    m_pContainer->SetDataFolder(strDataFolder);
    // A local copy, because naming m_pSeen inside a [=] lambda would capture this instead. The
    // factory thus holds its own share of the recorder.
    auto pSeen = m_pSeen;
    m_pContainer->SetDescriptor(CModuleDescriptor(10, "Probe", 0, [=] {
      return static_cast<CBaseModule*>(new CProbeModule(pSeen, handler, onStart));
    }));
  }
  // Init is sent only once the module state has been reported, so the two steps cannot overlap.
  // False means that one of the awaited messages was not seen.
  bool StartAndInit() {
    Send(MSG_START_MODULE);
    if (!m_kernel.WaitForId(MSG_MODULE_STATE)) return false;
    Send(MSG_MODULE_INIT, true);
    return m_kernel.WaitForId(MSG_MODULE_INITIALISED);
  }
  // Sends as the default-constructed address, unlike SendFromModule, which names module 11 as the
  // source. With bRecord the container's Serialize handles the message before it is posted; the
  // init message is sent that way.
  void Send(uint16_t nId, bool bRecord = false) {
    auto pMessage = std::make_unique<CMessage>(nId, kSelf);
    pMessage->SetSource(CModuleAddress());
    if (bRecord) m_pContainer->Serialize(*pMessage, false);
    m_pContainer->Post(std::move(pMessage));
  }
  // A message from another module of the process, with a value in its inner id.
  void SendFromModule(uint16_t nId, int64_t nValue) {
    auto pMessage = std::make_unique<CMessage>(nId, kSelf);
    pMessage->SetSource(CModuleAddress(11, kOwnProcess, kOwnComputer));
    pMessage->m_nInnerId = nValue;
    m_pContainer->Post(std::move(pMessage));
  }
  // Stops the thread (and the module) and writes the settings file.
  void End() { m_pContainer.reset(); }

  // Declared before m_pContainer, which is given its address. Members are destroyed in reverse
  // order, so the queue still exists while the container shuts down.
  CCaptureQueue m_kernel;
  std::shared_ptr<CRecorder> m_pSeen = std::make_shared<CRecorder>();
  std::unique_ptr<CModuleContainer> m_pContainer;
};

// The module is constructed directly, so it has no container. The hooks must come back with a
// failure value or nothing at all, and must not crash.
TEST(BaseModule, HooksBeforeTheContainerReportAndDropWhatTheyGet) {
  auto pSeen = std::make_shared<CRecorder>();
  CProbeModule module(pSeen);
  EXPECT_EQ(module.GetLogLevel(), 50);

  struct {
    const char* name;
    std::function<void()> call;
    bool bDebugLine;
  } cases[] = {
      {"send to kernel", [&] { module.KernelSendMessage(new CMessage(7, 0, 0, 0)); }, true},
      {"send to own thread", [&] { module.ThreadSendMessage(std::make_unique<CMessage>(7, 0, 0, 0)); }, true},
      {"send and wait", [&] { EXPECT_EQ(module.KernelSendMessageAndWait(std::make_unique<CMessage>(7, 0, 0, 0)), nullptr); },
       false},
      {"set a setting", [&] { EXPECT_FALSE(module.KernelSetSetting("key", std::string("v"))); }, true},
      {"start another module", [&] { module.KernelStartStopModule(3, true); }, true},
      // The initial level 50 lets an item of priority 50 through to the (missing) hook, and
      // drops one of 60 before it.
      {"log within the level", [&] { module.Log("label", "text", 50, 0); }, true},
      {"log beyond the level", [&] { module.Log("label", "text", 60, 0); }, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    c.call();
    const std::string strOut = testing::internal::GetCapturedStderr();
    // The whole output has to equal the line where it is expected. Where it is not, anything else
    // passes, including no output.
    EXPECT_EQ(strOut == "Error: m_pContainer not assigned\n", c.bDebugLine) << strOut;
  }
  std::string strValue = "untouched";
  // Captured just to keep the hook's output out of the test log; the text is not checked here.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(module.KernelGetSetting("key", strValue, "default"));
  testing::internal::GetCapturedStderr();
  // Without a container not even the default is written. With one, a key that is not found does
  // yield the default, as the typed settings test shows.
  EXPECT_EQ(strValue, "untouched");
}

// The limit is inclusive: at level 100, which a module gets when its settings name none, priority
// 100 passes and 101 is dropped. The queue is read right after StartAndInit, so the items must
// arrive before the initialised report.
TEST(BaseModule, LogItemsWithinTheLevelReachTheKernelFromTheModule) {
  CTempFolder folder;
  Hosted hosted(folder.DataFolder(), [](CProbeModule& m) {
    m.Log("inside", "priority 100", 100, 7);
    m.Log("outside", "priority 101", 101, 7);
  });
  ASSERT_TRUE(hosted.StartAndInit());
  auto logged = hosted.m_kernel.ItemsWithId(MSG_LOG_ITEM);
  std::vector<std::string> labels;
  // Log items from other sources may be in the queue too, so the comparison is narrowed to those
  // sent by the module itself.
  for (const SSeen& s : logged)
    if (s.from == kSelf) labels.push_back(s.strLabel);
  EXPECT_EQ(labels, (std::vector<std::string>{"inside"}));
}

TEST(BaseModule, TypedSettingsReadAndWriteAsDecimalTexts) {
  CTempFolder folder;
  struct SRead {
    std::string strKey;
    bool bFound;
    // Wide enough to keep -1 and 4294967295 apart, which a 32-bit field could not do.
    int64_t nValue;
  };
  std::vector<SRead> reads;
  std::vector<std::string> texts;
  Hosted hosted(folder.DataFolder(), [&](CProbeModule& m) {
    m.KernelSetSetting("empty", std::string());
    m.KernelSetSetting("byte", static_cast<uint8_t>(255));
    m.KernelSetSetting("minus", static_cast<int32_t>(-1));
    m.KernelSetSetting("big", static_cast<uint32_t>(4294967295u));
    m.KernelSetSetting("wide", std::string("300"));
    // Reading as text shows the stored form: -1 is kept as the unsigned 4294967295, the same text
    // as for "big". The type of the later read decides which of the two numbers comes back.
    for (const char* key : {"byte", "minus", "big"}) {
      std::string strText;
      m.KernelGetSetting(key, strText, "");
      texts.push_back(strText);
    }
    int32_t n32 = 0;
    uint8_t n8 = 0;
    uint32_t u32 = 0;
    // An empty text is not a number, so the read counts as not found and gives the default 7.
    bool bFound = m.KernelGetSetting("empty", n32, 7);
    reads.push_back({"empty", bFound, n32});
    bFound = m.KernelGetSetting("missing", u32, 9u);
    reads.push_back({"missing", bFound, u32});
    bFound = m.KernelGetSetting("minus", n32, 0);
    reads.push_back({"minus", bFound, n32});
    bFound = m.KernelGetSetting("big", u32, 0u);
    reads.push_back({"big", bFound, u32});
    // The text 300 does not fit a uint8_t. The read still counts as found and keeps the low eight
    // bits: 300 - 256 = 44.
    bFound = m.KernelGetSetting("wide", n8, static_cast<uint8_t>(0));
    reads.push_back({"wide", bFound, n8});
    // Starts non-empty, so the expected size 0 proves that the stored empty text replaced it. As
    // text, an empty value is found and the default is not used.
    std::string strText = "x";
    bFound = m.KernelGetSetting("empty", strText, "default");
    reads.push_back({"empty as text", bFound, static_cast<int64_t>(strText.size())});
  });
  ASSERT_TRUE(hosted.StartAndInit());
  EXPECT_EQ(texts, (std::vector<std::string>{"255", "4294967295", "4294967295"}));
  const std::vector<SRead> expected = {
      {"empty", false, 7}, {"missing", false, 9}, {"minus", true, -1},
      {"big", true, 4294967295ll}, {"wide", true, 44}, {"empty as text", true, 0}};
  // Must stop the test on a mismatch, because the loop below indexes reads by the length of
  // expected.
  ASSERT_EQ(reads.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].strKey);
    EXPECT_EQ(reads[i].bFound, expected[i].bFound);
    EXPECT_EQ(reads[i].nValue, expected[i].nValue);
  }
}

// A file that cannot be opened reads as an empty string, which lets WaitForText poll for a file
// that does not exist yet.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One container writes the settings and a second one on the same folder reads them back. A slash
// in a key separates nested elements, and setting Ports/Count twice leaves the later value, 3.
TEST(ModuleSettings, FileRoundTripThroughTheContainer) {
  CTempFolder folder;
  {
    Hosted first(folder.DataFolder(), [](CProbeModule& m) {
      m.KernelSetSetting("Ports/Count", static_cast<uint32_t>(2));
      m.KernelSetSetting("QX/Hostname", std::string("timing <box> & co"));
      m.KernelSetSetting("QX/Port", static_cast<uint32_t>(5100));
      m.KernelSetSetting("Ports/Count", static_cast<uint32_t>(3));
    });
    ASSERT_TRUE(first.StartAndInit());
    first.End();
  }
  const std::filesystem::path file = folder.Path() / "Config" / "Module000A.xml";
  const std::string strText = ReadFile(file);
  EXPECT_EQ(strText.rfind("<?xml version=\"1.0\"?>", 0), 0u) << strText;
  EXPECT_NE(strText.find("<settings>"), std::string::npos) << strText;
  EXPECT_NE(strText.find("<QX>"), std::string::npos) << strText;
  // The markup characters of the host name are escaped in the file; the second container must
  // return them unescaped.
  EXPECT_NE(strText.find("&lt;box&gt; &amp; co"), std::string::npos) << strText;

  std::vector<std::string> values;
  Hosted second(folder.DataFolder(), [&](CProbeModule& m) {
    for (const char* key : {"Ports/Count", "QX/Hostname", "QX/Port", "QX"}) {
      std::string strValue;
      // QX is the parent element of two of the keys. It is read as well, but its entry is "-"
      // whatever the getter returns.
      values.push_back(m.KernelGetSetting(key, strValue, "?") && key != std::string("QX") ? strValue : "-");
    }
  });
  ASSERT_TRUE(second.StartAndInit());
  EXPECT_EQ(values, (std::vector<std::string>{"3", "timing <box> & co", "5100", "-"}));
  // Nothing was set this time: the file is not written again.
  std::filesystem::remove(file);
  second.End();
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(ModuleSettings, RemovedKeysLeaveTheFileWithWhatIsBelowThem) {
  CTempFolder folder;
  const std::filesystem::path file = folder.Path() / "Config" / "Module000A.xml";
  {
    Hosted first(folder.DataFolder(), [](CProbeModule& m) {
      m.KernelSetSetting("QX/Hostname", std::string("box"));
      m.KernelSetSetting("QX/Password", std::string("s3cret"));
      m.KernelSetSetting("Ports/Port0/Host", std::string("10.0.0.1"));
      m.KernelSetSetting("Ports/Count", static_cast<uint32_t>(1));
    });
    ASSERT_TRUE(first.StartAndInit());
    first.End();
  }
  std::vector<int> removed;
  {
    Hosted second(folder.DataFolder(), [&](CProbeModule& m) {
      // Tried in this order: an existing key, the same key again, a parent with a child below it,
      // an unknown path and the empty key. Only the first and third remove something, hence 1, 0,
      // 1, 0, 0.
      for (const char* key : {"QX/Password", "QX/Password", "Ports/Port0", "Nothing/Here", ""})
        removed.push_back(m.KernelRemoveSetting(key));
    });
    ASSERT_TRUE(second.StartAndInit());
    second.End();
  }
  EXPECT_EQ(removed, (std::vector<int>{1, 0, 1, 0, 0}));
  const std::string strText = ReadFile(file);
  EXPECT_EQ(strText.find("s3cret"), std::string::npos) << strText;
  EXPECT_EQ(strText.find("Password"), std::string::npos) << strText;
  // Only the parent Ports/Port0 was removed by name; its Host value has to go with it, while the
  // sibling Ports/Count stays.
  EXPECT_EQ(strText.find("10.0.0.1"), std::string::npos) << strText;
  EXPECT_NE(strText.find("<Hostname>box</Hostname>"), std::string::npos) << strText;
  EXPECT_NE(strText.find("<Count>1</Count>"), std::string::npos) << strText;
  CXMLDocument doc;
  ASSERT_TRUE(doc.LoadString(strText));
  EXPECT_TRUE(doc.IsValidDocument());
}

// Sets "Decoder/Port" to the inner id of each 0x600 it gets.
std::unique_ptr<CMessage> SetPortOnRequest(CProbeModule& m, CMessage& message) {
  // Runs while the module handles a message, so the change happens after the start, unlike the
  // settings made in onStart.
  if (message.m_nId == 0x600) m.KernelSetSetting("Decoder/Port", static_cast<uint32_t>(message.m_nInnerId));
  return nullptr;
}

// Waits (bounded) until the file holds the text.
bool WaitForText(const std::filesystem::path& file, const std::string& strText) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  // The text is looked for before the clock is checked, so a save that shows up late still counts.
  while (ReadFile(file).find(strText) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// There is no onStart here, so the port changes come from the messages alone.
TEST(ModuleSettings, ChangesReachTheFileSoonAndAtMostOnceASecond) {
  CTempFolder folder;
  Hosted hosted(folder.DataFolder(), nullptr, &SetPortOnRequest);
  ASSERT_TRUE(hosted.StartAndInit());
  const std::filesystem::path file = folder.Path() / "Config" / "Module000A.xml";

  // On disk while the module runs, as a crash would find it.
  hosted.SendFromModule(0x600, 4001);
  ASSERT_TRUE(WaitForText(file, "<Port>4001</Port>")) << ReadFile(file);

  // A burst of changes: every save replaces the file (a new inode), at most once a second.
  auto Inode = [&] {
    struct stat st {};
    // 0 stands for a missing file, so a change from or to 0 counts as a replacement as well.
    return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto start = std::chrono::steady_clock::now();
  ino_t nLast = Inode();
  int nReplaced = 0;
  // Changes arrive at least 10 * 5 = 50 ms apart, so the burst lasts at least 1.2 s. Sampling the
  // inode every 5 ms or so in between catches saves that one look per change could miss.
  for (int i = 0; i < 24; ++i) {
    hosted.SendFromModule(0x600, 5000 + i);
    for (int j = 0; j < 10; ++j) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const ino_t nNow = Inode();
      if (nNow != nLast) ++nReplaced;
      nLast = nNow;
    }
  }
  const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Saves a second apart fit at most one more time than there are whole seconds, and one further
  // is allowed as slack. A burst of 1.2 s gives a limit of 1 + 2 = 3, far below its 24 changes.
  EXPECT_LE(nReplaced, static_cast<int>(dSeconds) + 2) << dSeconds << " s";
  // The last change is written without waiting for the end.
  EXPECT_TRUE(WaitForText(file, "<Port>5023</Port>")) << ReadFile(file);
}

TEST(ModuleSettings, FileCutOffMidWriteIsMovedAsideAndReported) {
  CTempFolder folder;
  const std::filesystem::path config = folder.Path() / "Config";
  std::filesystem::create_directories(config);
  // The maxpriority element lies before the cut and is complete, so a loader that kept what it had
  // parsed so far would be found out by a level of 300.
  const std::string strWhole =
      "<?xml version=\"1.0\"?>\r\n<settings>\r\n<maxpriority>300</maxpriority>\r\n"
      "<Decoder><Port>4001</Port></Decoder>\r\n</settings>\r\n";
  // Cuts three characters into the Port tag, leaving "<Po" as the end of the file.
  const std::string strCut = strWhole.substr(0, strWhole.find("<Port>") + 3);
  // The temporary stream is destroyed at the end of the statement, so the file is flushed and
  // closed before the container looks at it.
  std::ofstream(config / "Module000A.xml", std::ios::binary) << strCut;

  Hosted hosted(
      folder.DataFolder(),
      [](CProbeModule& m) {
        std::string strPort;
        m.KernelGetSetting("Decoder/Port", strPort, "none");
        m.Note(0x100, m.GetLogLevel());
        // Noted last, so waiting for 0x101 also covers 0x100. The -1 stands for the default text,
        // which is not a number.
        m.Note(0x101, strPort == "none" ? -1 : std::stoll(strPort));
      },
      &SetPortOnRequest);
  ASSERT_TRUE(hosted.StartAndInit());
  // Defaults, and the kernel is told.
  ASSERT_TRUE(hosted.m_pSeen->WaitForId(0x101));
  EXPECT_EQ(hosted.m_pSeen->ItemsWithId(0x100)[0].nInnerId, 100);
  EXPECT_EQ(hosted.m_pSeen->ItemsWithId(0x101)[0].nInnerId, -1);
  EXPECT_EQ(hosted.m_kernel.CountLabel("configerror"), 1u);

  // The cut file is kept, untouched, beside a new one that the next change writes.
  hosted.SendFromModule(0x600, 4002);
  ASSERT_TRUE(WaitForText(config / "Module000A.xml", "<Port>4002</Port>"));
  // Stops the module first, so that no save changes the folder while it is being listed.
  hosted.End();
  std::vector<std::string> aside;
  for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(config)) {
    const std::string strName = entry.path().filename().string();
    if (strName.rfind("Module000A.xml.unreadable-", 0) == 0) aside.push_back(ReadFile(entry.path()));
  }
  // Demands exactly one file set aside, with the same bytes as the cut one. The rest of its name
  // after the prefix is left open.
  EXPECT_EQ(aside, std::vector<std::string>{strCut});
}

TEST(ModuleSettings, MissingOrBrokenFilesGiveDefaultsAndBadKeysAreRefused) {
  CTempFolder folder;
  const std::string strMissing = (folder.Path() / "Config" / "Module0003.xml").string();
  const std::string strBroken = (folder.Path() / "broken.xml").string();
  std::ofstream(strBroken) << "<settings><a>1</a";
  for (const std::string& strPath : {strMissing, strBroken}) {
    SCOPED_TRACE(strPath);
    CNGSSettings settings;
    // A missing file counts as a successful load of nothing; a file that does not parse gives
    // false. Both leave an object that can be used.
    EXPECT_EQ(settings.Load(strPath), strPath == strMissing);
    // Only the broken file is reported; the missing one is simply new.
    EXPECT_EQ(settings.GetLoadReport().find("moved to") != std::string::npos, strPath == strBroken)
        << settings.GetLoadReport();
    std::string strValue;
    EXPECT_FALSE(settings.Get("maxpriority", strValue, "100"));
    EXPECT_EQ(strValue, "100");
    // Nothing has been set yet, so there is nothing to save and the result is false.
    EXPECT_FALSE(settings.Save(strPath + ".copy"));
    EXPECT_TRUE(settings.Set("a/b", "2"));
    EXPECT_TRUE(settings.Get("a/b", strValue, ""));
    EXPECT_EQ(strValue, "2");
  }

  CNGSSettings settings;
  settings.Load(strMissing);
  // An empty key, an empty part in the middle, a blank, an empty last part and a key of 600
  // characters.
  for (const std::string& strKey : {std::string(), std::string("a//b"), std::string("with blank"),
                                    std::string("a/"), std::string(600, 'k')}) {
    SCOPED_TRACE(strKey);
    EXPECT_FALSE(settings.Set(strKey, "v"));
  }
  // A refused key must not mark the settings as modified, or the Save below would create a file.
  EXPECT_FALSE(settings.IsModified());
  EXPECT_FALSE(settings.Save(strMissing));
  EXPECT_FALSE(std::filesystem::exists(strMissing));
}

}  // namespace
