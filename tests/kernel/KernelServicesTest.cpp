/*
 * Checks how the kernel's services are chosen by role, started in order, stopped in reverse and
 * left after a failed start. Each test builds a CKernelServices from the fixture's setup, adds
 * fakes with an order constant and a role mask, calls Start for one role and compares
 * GetStartedNames with what the fakes wrote. The fakes share one journal, so the order across
 * services can be read from it. Stop ends the real logging and timer services as well as the
 * fakes.
 */
#include "kernel/KernelServices.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kernel/HotKeys.h"
#include "kernel/LoggingThread.h"
#include "kernel/MessageIds.h"
#include "kernel/Package.h"
#include "kernel/TimerService.h"

namespace fs = std::filesystem;

namespace {

// Records its start and stop in a shared journal; fails to start when told.
class CFakeService : public CKernelService {
 public:
  // The journal is held by reference and belongs to the fixture. Each CKernelServices is a local
  // of its test, so the fakes are gone before the journal is.
  CFakeService(std::string strName, std::vector<std::string>& journal, bool bFails = false)
      : m_strName(std::move(strName)), m_journal(journal), m_bFails(bFails) {}
  std::string GetName() const override { return m_strName; }
  // The start is noted before the outcome is decided, so a failed start shows in the journal too.
  // An empty string means success; other text comes back to the caller of Start as strFailure.
  std::string Start() override {
    m_journal.push_back("start " + m_strName);
    return m_bFails ? "Could not start " + m_strName + ": port taken" : std::string();
  }
  void Stop() override { m_journal.push_back("stop " + m_strName); }

 private:
  std::string m_strName;
  std::vector<std::string>& m_journal;
  bool m_bFails;
};

class KernelServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array.
    char sz[] = "/tmp/velion-services-XXXXXX";
    m_root = fs::path(mkdtemp(sz));
    m_setup.pKernel = &m_kernel;
    m_setup.nProcessId = 12;
    m_setup.nComputerId = 34;
    m_setup.strLogFolder = (m_root / "Log").string() + "/";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(m_root, ec);
  }

  fs::path m_root;
  // Takes the place of the kernel: m_setup points to it, and the console test reads from it what
  // the services post.
  CNGSMessageQueue m_kernel;
  CKernelServiceSetup m_setup;
  std::vector<std::string> m_journal;
};

TEST_F(KernelServicesTest, ServicesStartInTheirPlaceForTheRoleAndStopInReverse) {
  CKernelServices services(m_setup);
  // Added out of order, as later services will be.
  services.Add(CKernelServices::kOrderTimeService, CKernelServices::RoleBit(kRoleDataServer),
               std::make_unique<CFakeService>("time", m_journal));
  services.Add(CKernelServices::kOrderDiscovery, CKernelServices::kAllRoles,
               std::make_unique<CFakeService>("discovery", m_journal));
  // The complement gives every role but the console, so the data server passes this mask as well
  // as the other two.
  services.Add(CKernelServices::kOrderListener, ~CKernelServices::RoleBit(kRoleConsole),
               std::make_unique<CFakeService>("listener", m_journal));

  std::string strFailure;
  ASSERT_TRUE(services.Start(kRoleDataServer, strFailure)) << strFailure;
  EXPECT_EQ((std::vector<std::string>{"Logging service", "Timer service", "discovery", "listener", "time"}),
            services.GetStartedNames());
  EXPECT_TRUE(services.GetLogging()->IsRunning());
  EXPECT_TRUE(services.GetTimer()->IsRunning());
  EXPECT_EQ((std::vector<std::string>{"start discovery", "start listener", "start time"}), m_journal);

  services.Stop();
  EXPECT_FALSE(services.GetLogging()->IsRunning());
  EXPECT_FALSE(services.GetTimer()->IsRunning());
  EXPECT_EQ((std::vector<std::string>{"start discovery", "start listener", "start time", "stop time",
                                      "stop listener", "stop discovery"}),
            m_journal);
  services.Stop();  // nothing left to stop
  // Three starts and three stops make six; a second Stop that reached the fakes again would add to
  // them.
  EXPECT_EQ(6u, m_journal.size());
}

TEST_F(KernelServicesTest, ResultServerRunsNeitherLoggingNorTimeService) {
  CKernelServices services(m_setup);
  services.Add(CKernelServices::kOrderTimeService, CKernelServices::RoleBit(kRoleDataServer),
               std::make_unique<CFakeService>("time", m_journal));
  std::string strFailure;
  ASSERT_TRUE(services.Start(kRoleResultServer, strFailure));
  EXPECT_EQ((std::vector<std::string>{"Timer service"}), services.GetStartedNames());
  EXPECT_FALSE(services.GetLogging()->IsRunning());
}

TEST_F(KernelServicesTest, FailureEndsTheStartAndLeavesTheStartedOnesToTheStop) {
  CKernelServices services(m_setup);
  services.Add(CKernelServices::kOrderDiscovery, CKernelServices::kAllRoles,
               std::make_unique<CFakeService>("discovery", m_journal));
  // The listener fails. It lies between discovery and time in start order, so one service comes
  // before the failure and one after it.
  services.Add(CKernelServices::kOrderListener, CKernelServices::kAllRoles,
               std::make_unique<CFakeService>("listener", m_journal, true));
  services.Add(CKernelServices::kOrderTimeService, CKernelServices::kAllRoles,
               std::make_unique<CFakeService>("time", m_journal));

  std::string strFailure;
  EXPECT_FALSE(services.Start(kRoleDataServer, strFailure));
  EXPECT_EQ("Could not start listener: port taken", strFailure);
  // The failed listener is not counted as started, so Stop passes over it, and the time service is
  // never tried.
  EXPECT_EQ((std::vector<std::string>{"Logging service", "Timer service", "discovery"}), services.GetStartedNames());
  EXPECT_TRUE(services.GetTimer()->IsRunning());

  services.Stop();
  EXPECT_EQ((std::vector<std::string>{"start discovery", "start listener", "stop discovery"}), m_journal);
  EXPECT_FALSE(services.GetTimer()->IsRunning());
}

TEST_F(KernelServicesTest, ConsoleInstallsTheHookAsksForAQueryAndTicksTheKernel) {
  CKernelServices services(m_setup);
  std::string strFailure;
  ASSERT_TRUE(services.Start(kRoleConsole, strFailure)) << strFailure;
  EXPECT_EQ((std::vector<std::string>{"Timer service", "Keyboard hook"}), services.GetStartedNames());

  // The discovery request goes to the kernel, then the kernel's first tick follows.
  std::vector<uint16_t> ids;
  // Up to 2000 rounds of 1 ms give the timer's thread about two seconds; the loop ends early once
  // two messages have come.
  for (int i = 0; i < 2000 && ids.size() < 2; ++i) {
    while (std::unique_ptr<CMessage> p = m_kernel.Get(false)) {
      ids.push_back(p->m_nId);
      if (p->m_nId == MSG_TIMER_TICK) {
        EXPECT_EQ(CModuleAddress(0, 0, 0), p->m_To);
      }
    }
    usleep(1000);
  }
  EXPECT_EQ((std::vector<uint16_t>{MSG_DISCOVER_NOW, MSG_TIMER_TICK}), ids);

  // Called before Stop, while the hook is still installed; the test needs the call only to return.
  CKernelHooks::HookKeyEvent(true, 116, false, false);  // reaches the installed table
  services.Stop();
  EXPECT_FALSE(services.GetTimer()->IsRunning());
}

}  // namespace
