// The headless tray and the main loop in this process, on a real kernel: balloons, the close
// prompt and its word, the time-zone warning, the console start, the close signals, and a main
// loop that survives an exception.
#include "app/TrayIcon.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/Server.h"
#include "app/ServerProcessSupport.h"
#include "kernel/KernelObserver.h"
#include "kernel/KernelTestSupport.h"
#include "kernel/KernelThread.h"
#include "kernel/MessageIds.h"
#include "kernel/ModuleContainer.h"
#include "kernel/Package.h"
#include "platform/ProgramSignals.h"

namespace fs = std::filesystem;

namespace {

// TestIdentity gives the server this id, so a tray event that carries it comes from a program on
// the same computer, and one with kOtherComputer from elsewhere.
constexpr int64_t kOwnComputer = 0x0000123456789ABC;
constexpr int64_t kOtherComputer = 0x0000AAAABBBBCCCC;
constexpr auto kPatience = std::chrono::seconds(20);

// Keeps what the tray shows as label and text pairs in the order shown, so a test can count the
// notices of one label and compare their words. The lock lets Show and Texts run on different
// threads, and Texts returns a copy that stays valid while more is shown.
class CRecordingNotifier : public CTrayNotifier {
 public:
  void Show(const std::string& strLabel, const std::string& strText, uint8_t) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_shown.push_back({strLabel, strText});
  }
  std::vector<std::string> Texts(const std::string& strLabel) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> texts;
    for (const auto& shown : m_shown)
      if (shown.first == strLabel) texts.push_back(shown.second);
    return texts;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::pair<std::string, std::string>> m_shown;
};

// The flags are plain bools without a lock: the fixture dispatches the host queue on the test's
// own thread, between two looks at the predicate that reads them.
class CTestHost : public CKernelObserver {
 public:
  // Nothing has to be woken here, since PumpUntil looks into the queue about every millisecond.
  void OnMessagePosted() override {}
  void OnKernelReady(int64_t) override { m_bReady = true; }
  void OnQuit() override { m_bQuit = true; }
  bool m_bReady = false;
  bool m_bQuit = false;
};

CKernelIdentity TestIdentity(const std::string& strDataFolder) {
  CKernelIdentity own;
  own.nComputerId = kOwnComputer;
  own.nProcessId = 4321;
  // Peer events with product id 23 count as this product's; the balloon test uses 5 for a foreign
  // one.
  own.nProductId = 23;
  own.nAddress = 0x0100007F;
  own.nRole = kRoleDataServer;
  own.strDataFolder = strDataFolder;
  own.strHostName = "timing-pc";
  return own;
}

// A product record whose program folder and data folder are temporary.
class CTestProduct {
 public:
  // The folders and the configuration are made before the package that is given their paths.
  // SetInstance gets a bare pointer, so m_pPackage keeps the ownership.
  CTestProduct() {
    fs::create_directories(m_root.Path() / "program");
    fs::create_directories(m_root.Path() / "data");
    apptest::WriteTestConfiguration(m_root.Path() / "data");
    CPackageEnvironment env;
    env.strProgramFile = (m_root.Path() / "program" / "VelionCyclingServer").string();
    env.strDataVariable = (m_root.Path() / "data").string();
    m_pPackage = std::make_unique<CProductPackage>(env);
    CPackage::SetInstance(m_pPackage.get());
  }
  // The body runs before the members are destroyed, so the instance pointer is cleared while the
  // package still exists.
  ~CTestProduct() { CPackage::SetInstance(nullptr); }
  fs::path Program() const { return m_root.Path() / "program"; }
  fs::path Data() const { return m_root.Path() / "data"; }

 private:
  // Must stay declared before m_noBus, whose initializer already uses this folder's path; it is
  // also destroyed last.
  kerneltest::CTempFolder m_root;
  apptest::CScopedVariable m_noBus{"DBUS_SYSTEM_BUS_ADDRESS", apptest::NoSystemBus(m_root.Path())};
  std::unique_ptr<CProductPackage> m_pPackage;
};

// Gives each test a kernel that has reported ready and a tray on it, both driven by hand from the
// test's thread. The product is declared first, so its package is the instance before the host
// makes a kernel and until the host is gone.
class TrayIconTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_pKernel = m_host.CreateKernel(TestIdentity(m_product.Data().string() + "/"));
    ASSERT_NE(m_pKernel, nullptr);
    // The tray does not exist yet at this point; PumpUntil skips it while the pointer is null and
    // serves just the host queue.
    ASSERT_TRUE(PumpUntil([&] { return m_host.m_bReady; }));
    m_pTray = std::make_unique<CTrayIcon>(m_pKernel, &m_notifier);
  }
  void TearDown() override {
    // The tray was given the kernel's pointer, so it goes first.
    m_pTray.reset();
    m_host.DeleteKernel();
  }
  // Pumps the tray and the host queue, as the main loop does, until the predicate holds.
  bool PumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The predicate is tested before the deadline, so one that already holds succeeds whatever the
    // limit. Each round handles at most one host message and then sleeps 1 ms.
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (m_pTray) m_pTray->PumpMessages();
      if (std::unique_ptr<CMessage> p = m_host.Get(false)) m_host.DispatchObserverMessage(*p);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  void PumpFor(std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    // The predicate is the clock itself, and the extra second keeps the limit from ending the wait
    // first: for a span of 300 ms it turns true just after 300 ms, the limit being 1300 ms.
    PumpUntil([&] { return std::chrono::steady_clock::now() > until; }, span + std::chrono::seconds(1));
  }
  // A control command given on another thread, as a control connection gives it.
  SControlAnswer Control(const std::string& strCommand, const std::string* pAnswer = nullptr) {
    // HandleControl takes a pointer to a changeable string, so it gets a copy; a null pointer
    // means that the command comes without an answer.
    std::string strAnswer = pAnswer ? *pAnswer : std::string();
    auto future = std::async(std::launch::async, [&] {
      return m_pTray->HandleControl(strCommand, pAnswer ? &strAnswer : nullptr);
    });
    // This thread goes on pumping while the command runs on the other, so a command that waits for
    // the main loop can finish. Calling get straight away would stop the pumping.
    EXPECT_TRUE(PumpUntil([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    return future.get();
  }

  CTestProduct m_product;
  CTestHost m_host;
  CKernelThread* m_pKernel = nullptr;
  CRecordingNotifier m_notifier;
  std::unique_ptr<CTrayIcon> m_pTray;
};

TEST_F(TrayIconTest, BalloonsTellOfServersOfThisProductOnOtherComputers) {
  m_pTray->ShowIcon(true);
  EXPECT_TRUE(m_notifier.Texts("balloon").empty());
  m_pTray->OnServicesStarted();
  ASSERT_EQ(m_notifier.Texts("balloon").size(), 1u);
  EXPECT_NE(m_notifier.Texts("balloon")[0].find("successfully started"), std::string::npos);

  m_pTray->OnPeerConnected(23, kOtherComputer, 0x0A00000A, 77, "track-pc");
  m_pTray->OnPeerConnected(5, kOtherComputer + 1, 0x0A00000B, 78, "other-product");
  m_pTray->OnPeerConnected(23, kOwnComputer, 0x0100007F, 79, "same-pc");
  m_pTray->OnPeerDisconnected(5, kOtherComputer + 1, 0x0A00000B, 78);
  // The call carries no host name, yet the balloon expected below names track-pc: the tray has to
  // remember the name from the connection.
  m_pTray->OnPeerDisconnected(23, kOtherComputer, 0x0A00000A, 77);
  const std::vector<std::string> balloons = m_notifier.Texts("balloon");
  // One balloon for the start and two for track-pc; the other product's two events and the one
  // from this computer add none.
  ASSERT_EQ(balloons.size(), 3u);
  EXPECT_EQ(balloons[1], "The server on track-pc has linked to Velion Cycling");
  EXPECT_EQ(balloons[2], "The server on track-pc has unlinked from Velion Cycling");
}

TEST_F(TrayIconTest, LastLocalConsoleLeavingOnlyShowsTheClosePrompt) {
  // 50 ms lets the prompt fall well within the 300 ms pumped below, so its absence there means
  // something.
  m_pTray->SetClosePromptDelay(50);
  // The first argument tells links from other computers (true) from local ones (false). With one
  // local link left, a leaving console must bring no prompt.
  m_pKernel->ChangeLinkCount(false, 1);
  m_pTray->OnPeerDisconnected(23, kOwnComputer, 0x0100007F, 77);
  PumpFor(std::chrono::milliseconds(300));
  EXPECT_TRUE(m_notifier.Texts("closeprompt").empty());

  m_pKernel->ChangeLinkCount(false, -1);
  // These two remote links are the number the prompt's text has to begin with.
  m_pKernel->ChangeLinkCount(true, 2);
  m_pTray->OnPeerDisconnected(23, kOwnComputer, 0x0100007F, 77);
  ASSERT_TRUE(PumpUntil([&] { return !m_notifier.Texts("closeprompt").empty(); }));
  EXPECT_EQ(m_notifier.Texts("closeprompt")[0].rfind("2 other computer(s) are linked to this server.", 0), 0u)
      << m_notifier.Texts("closeprompt")[0];
  // Nothing shuts the server down without the word.
  PumpFor(std::chrono::milliseconds(300));
  EXPECT_FALSE(m_pTray->IsCloseRequested());
  EXPECT_FALSE(m_host.m_bQuit);
  EXPECT_EQ(m_notifier.Texts("closeprompt").size(), 1u);
}

TEST_F(TrayIconTest, ChangedTimeZoneShiftIsWarnedOfOnce) {
  // The shift is in microseconds: 3600 * 1000000 is one hour, and the later 7200 * 1000000 is two.
  std::atomic<int64_t> nShift{3600LL * 1000000};
  m_pTray->SetClockShiftSource([&nShift] { return nShift.load(); });
  PumpFor(std::chrono::milliseconds(100));
  EXPECT_TRUE(m_notifier.Texts("timezone").empty());
  nShift = 7200LL * 1000000;
  ASSERT_TRUE(PumpUntil([&] { return !m_notifier.Texts("timezone").empty(); }));
  EXPECT_NE(m_notifier.Texts("timezone")[0].find("time zone of this computer has changed"), std::string::npos);
  // A part of a second is no change of the zone.
  nShift = 7200LL * 1000000 + 1000;
  // Nothing is expected to happen, so there is no event to wait for; the test can just give the
  // tray time and count again.
  PumpFor(std::chrono::milliseconds(2500));
  EXPECT_EQ(m_notifier.Texts("timezone").size(), 1u);
}

TEST_F(TrayIconTest, ControlCloseNeedsTheWordAndOnePromptAtATime) {
  SControlAnswer answer = Control("close");
  ASSERT_EQ(answer.eKind, SControlAnswer::kQuestion);
  EXPECT_NE(answer.strText.find("Do you really want to close Velion Cycling?"), std::string::npos);
  EXPECT_EQ(Control("close").eKind, SControlAnswer::kRefused);  // the first prompt is open

  const std::string strNo = "no";
  // Besides being refused, this answer ends the open prompt: the plain "close" further down gets a
  // question again, not a refusal.
  answer = Control("close", &strNo);
  EXPECT_EQ(answer.eKind, SControlAnswer::kRefused);
  EXPECT_EQ(answer.strText, "Velion Cycling keeps running.");
  EXPECT_FALSE(m_pTray->IsCloseRequested());

  EXPECT_EQ(Control("frobnicate").eKind, SControlAnswer::kRefused);
  answer = Control("info");
  EXPECT_EQ(answer.eKind, SControlAnswer::kDone);
  EXPECT_NE(answer.strText.find("Host name:"), std::string::npos) << answer.strText;

  ASSERT_EQ(Control("close").eKind, SControlAnswer::kQuestion);
  const std::string strYes = CTrayIcon::kConfirmWord;
  answer = Control("close", &strYes);
  EXPECT_EQ(answer.eKind, SControlAnswer::kDone);
  EXPECT_TRUE(m_pTray->IsCloseRequested());
  // The quit reaches the host through its queue, so it needs more pumping after the command was
  // answered.
  EXPECT_TRUE(PumpUntil([&] { return m_host.m_bQuit; }));
}

TEST_F(TrayIconTest, ConsoleStartsOnlyAsARegularExecutableAndNotBesideALinkedOne) {
  const fs::path console = m_product.Program() / "VelionCyclingConsole";
  SControlAnswer answer = Control("start-console");
  EXPECT_EQ(answer.eKind, SControlAnswer::kRefused);
  EXPECT_NE(answer.strText.find("not there"), std::string::npos) << answer.strText;

  // The new file has no execute permission, so the first refusal below is for that; the second
  // comes from the local link counted after the permission is added.
  std::ofstream(console) << "#!/bin/sh\npwd > started.txt\n";
  EXPECT_EQ(Control("start-console").eKind, SControlAnswer::kRefused);
  fs::permissions(console, fs::perms::owner_exec, fs::perm_options::add);
  m_pKernel->ChangeLinkCount(false, 1);
  EXPECT_EQ(Control("start-console").eKind, SControlAnswer::kRefused);
  m_pKernel->ChangeLinkCount(false, -1);
  answer = Control("start-console");
  EXPECT_EQ(answer.eKind, SControlAnswer::kDone) << answer.strText;
  // The shell creates the file before pwd writes to it, so existing is not enough and the wait is
  // also for content.
  ASSERT_TRUE(PumpUntil([&] { return fs::exists(m_product.Program() / "started.txt") &&
                                     !apptest::ReadFile(m_product.Program() / "started.txt").empty(); }));
  // The script writes to a relative name and prints its working directory, so both the file's
  // place and its text show that the console was started in the program folder.
  EXPECT_EQ(fs::path(apptest::ReadFile(m_product.Program() / "started.txt").substr(0, 4096)).string(),
            m_product.Program().string() + "\n");
}

TEST_F(TrayIconTest, CloseSignalAsksForOneForcedShutdown) {
  // Has to come before raise: by default SIGTERM would end the whole test process.
  ASSERT_TRUE(platform::InstallProgramSignals());
  raise(SIGTERM);
  ASSERT_TRUE(PumpUntil([&] { return m_pTray->IsCloseRequested(); }));
  raise(SIGINT);
  PumpFor(std::chrono::milliseconds(50));
  EXPECT_TRUE(PumpUntil([&] { return m_host.m_bQuit; }));
  platform::RestoreProgramSignals();
}

// The server whose host handler of MSG_HOST_PUMP_MODULE throws.
class CThrowingServer : public CServer {
 public:
  using CServer::CServer;
  void OnPumpModule(uint16_t) override { throw std::runtime_error("thrown on purpose"); }
  void OnKernelReady(int64_t nComputerId) override {
    // The base class runs first, and then the tray is handed to the waiting test. A promise takes
    // one value, so this relies on the kernel reporting ready once per server.
    CServer::OnKernelReady(nComputerId);
    m_ready.set_value(GetTray());
  }
  std::promise<CTrayIcon*> m_ready;
};

TEST(ServerTest, MainLoopReportsAnExceptionAndGoesOnAndTheModulesStart) {
  CTestProduct product;
  const std::string strData = product.Data().string() + "/";
  CThrowingServer server(TestIdentity(strData));
  std::future<CTrayIcon*> ready = server.m_ready.get_future();
  std::promise<int> result;
  // Run keeps its thread until the server closes, so the test acts from outside and gets the exit
  // code through the promise.
  std::thread loop([&] { result.set_value(server.Run()); });
  ASSERT_EQ(ready.wait_for(kPatience), std::future_status::ready);
  CTrayIcon* pTray = ready.get();

  auto pPump = CreateHostMessage(MSG_HOST_PUMP_MODULE);
  pPump->WriteUShort(1);
  server.Post(std::move(pPump));
  const fs::path log = product.Data() / "Log";
  EXPECT_TRUE(apptest::WaitUntil([&] {
    // With the error code, a log folder that does not exist yet gives an empty loop instead of an
    // exception, and WaitUntil tries again.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(log, ec))
      if (entry.path().filename().string().rfind("error-", 0) == 0) return true;
    return false;
  })) << "no error report";
  // The File Server, first in the module list, runs.
  EXPECT_TRUE(apptest::WaitUntil([&] {
    CModuleContainer* p = server.GetKernel()->FindModule(1);
    return p && p->IsActive() && p->GetName() == "File Server";
  }));

  // Posted after the exception was reported, so a loop that had ended with it would never give the
  // result awaited below.
  pTray->PostCommand(CTrayIcon::kCommandCloseConfirmed);
  std::future<int> done = result.get_future();
  ASSERT_EQ(done.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(done.get(), 0);
  loop.join();
  std::string strLog;
  // Read only after the loop's thread has been joined, so the lines written while the modules
  // stopped are included.
  for (const auto& entry : fs::directory_iterator(log))
    if (entry.path().extension() == ".log") strLog += apptest::ReadFile(entry.path());
  // The tabs on both sides make this match a whole field of a log line and not the word inside a
  // text.
  EXPECT_NE(strLog.find("\texception\t"), std::string::npos) << strLog;
  EXPECT_NE(strLog.find("\tmodulestop\t"), std::string::npos) << strLog;
}

}  // namespace
