#include "kernel/Package.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Languages.h"
#include "foundation/TimeText.h"
#include "platform/Clock.h"
#include "platform/SharedMemory.h"
#include "platform/SingleInstance.h"
#include "platform/TimeZone.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kSecond = 1000000;
constexpr int64_t kHour = 3600 * kSecond;

std::atomic<int64_t> g_monotonic{0};
std::atomic<int64_t> g_wall{0};
std::atomic<int64_t> g_zoneSwitch{INT64_MAX};  // wall time at which summer time starts

int64_t FakeMonotonic() { return g_monotonic.load(); }
int64_t FakeWall() { return g_wall.load(); }
// Winter: one hour east of Greenwich (shift -1 h); from the switch on, two hours.
int64_t FakeZone(int64_t nUtc) { return nUtc >= g_zoneSwitch.load() ? -2 * kHour : -kHour; }

std::string UniqueClockName() {
  static std::atomic<int> n{0};
  return "/VLNTest-" + std::to_string(getpid()) + "-" + std::to_string(++n);
}

fs::path MakeTempDir() {
  char sz[] = "/tmp/velion-package-XXXXXX";
  return fs::path(mkdtemp(sz));
}

CPackageEnvironment Environment(const fs::path& home) {
  CPackageEnvironment env;
  env.strProgramFile = "/opt/velion/bin/VelionCyclingServer";
  env.strHome = home.string();
  return env;
}

// Fixed clocks and zone for every test; a clock of its own in shared memory per test.
class PackageClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_monotonic = 100 * kHour;
    g_wall = 1700000000 * kSecond;
    g_zoneSwitch = INT64_MAX;
    platform::SetMonotonicClockForTest(&FakeMonotonic);
    platform::SetWallClockForTest(&FakeWall);
    platform::SetTimeZoneForTest(&FakeZone);
    m_home = MakeTempDir();
    m_strClock = UniqueClockName();
  }
  void TearDown() override {
    platform::CSharedMemory::Unlink(m_strClock);
    platform::SetMonotonicClockForTest(nullptr);
    platform::SetWallClockForTest(nullptr);
    platform::SetTimeZoneForTest(nullptr);
    fs::remove_all(m_home);
  }
  void Advance(int64_t n) {
    g_monotonic += n;
    g_wall += n;
  }

  fs::path m_home;
  std::string m_strClock;
};

}  // namespace

TEST_F(PackageClockTest, ProductConstantsNamesAndPorts) {
  CProductPackage package(Environment(m_home));
  EXPECT_EQ(23, package.GetProductId());
  EXPECT_EQ(0x01010003u, package.GetProductVersion());
  EXPECT_EQ(0x04010000u, package.GetPlatformVersion());
  EXPECT_STREQ("Velion Cycling", package.GetProductName());
  EXPECT_STREQ("1.1.3", package.GetVersionText());
  EXPECT_STREQ("Zevizur Ozuz", package.GetCodename());
  EXPECT_EQ(kRoleConsole, package.GetRole());
  EXPECT_EQ(static_cast<uint32_t>(getpid()), package.GetProcessId());

  EXPECT_EQ("VLN_Velion_PROGRAM0", package.GetSemaphoreName(0));
  EXPECT_EQ("VLN_Velion_MUTEX", package.GetMutexName());
  EXPECT_EQ("VelionCyclingServer", package.GetServerFileName());
  EXPECT_EQ("VelionCyclingConsole", package.GetConsoleFileName());
  EXPECT_EQ("VLNTimeMemory17", package.GetClockMemoryName());

  EXPECT_EQ(51742u, package.GetConnectionPort(0, 255));
  EXPECT_EQ(51743u, package.GetConnectionPort(1, 255));
  EXPECT_EQ(51746u, package.GetConnectionPort(0, 24));
  EXPECT_EQ(52673u, package.GetTimePort());

  const uint8_t decimals[] = {3, 3, 1, 3};
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(decimals[i], package.GetTimeDecimals(i));
  EXPECT_EQ(0x0102000Au, MakeVersionWord(1, 2, 10));
  EXPECT_EQ(0x01FF0001u, MakeVersionWord(1, 0x1FF, 0x10001));  // each part kept to its bits
}

TEST_F(PackageClockTest, FoldersByKind) {
  struct Case {
    const char* pszName;
    std::vector<std::string> arguments;
    std::string strVariable;
    std::string strExpected;  // below the temp folder
  };
  const Case cases[] = {
      {"home default", {}, "", "home/VelionCycling/"},
      {"variable", {}, "T/env", "env/"},
      {"option", {"--data", "T/opt"}, "T/env", "opt/"},
      {"option with equals", {"--data=T/eq"}, "T/env", "eq/"},
      {"trailing slash", {"--data", "T/slash/"}, "", "slash/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    const fs::path root = MakeTempDir();
    auto fill = [&](std::string s) {
      const size_t n = s.find("T/");
      if (n != std::string::npos) s = s.substr(0, n) + (root / s.substr(n + 2)).string();
      return s;
    };
    CPackageEnvironment env = Environment(root / "home");
    for (const std::string& arg : c.arguments) env.arguments.push_back(fill(arg));
    env.strDataVariable = fill(c.strVariable);
    CPackage package(env);
    EXPECT_EQ((root / c.strExpected).string(), package.GetPath(kFolderData));
    // Naming it makes nothing: a control command must not leave a folder behind.
    EXPECT_FALSE(fs::exists(package.GetPath(kFolderData)));
    fs::remove_all(root);
  }

  CPackage package(Environment(m_home));
  EXPECT_EQ("/opt/velion/bin/", package.GetPath(kFolderProgram));
  EXPECT_EQ("/opt/velion/bin/", package.GetPath(256));  // only the low 8 bits count
  EXPECT_EQ(package.GetPath(kFolderData), package.GetPath(257));
  EXPECT_EQ("/opt/velion/bin/", package.GetPath(kFolderDocuments));  // no Documents folder
  EXPECT_EQ("", package.GetPath(7));
  EXPECT_EQ("", package.GetPath(7));

  fs::create_directories(m_home / "Documents");
  CPackage withDocuments(Environment(m_home));
  EXPECT_EQ((m_home / "Documents").string() + "/", withDocuments.GetPath(kFolderDocuments));
}

TEST_F(PackageClockTest, RelativeDataFolderBecomesAbsolute) {
  const fs::path old = fs::current_path();
  fs::current_path(m_home);
  CPackageEnvironment env = Environment(m_home);
  env.arguments = {"--data", "relative"};
  CPackage package(env);
  fs::current_path(old);
  EXPECT_EQ((m_home / "relative").string() + "/", package.GetPath(kFolderData));
}

TEST_F(PackageClockTest, WithoutSharedClockRunsOnLocalCounter) {
  CProductPackage package(Environment(m_home));
  EXPECT_EQ(g_monotonic.load(), package.GetClock(true));
  EXPECT_EQ(0, package.GetClock(false));
  EXPECT_EQ(-kHour, package.GetClockShift());
  EXPECT_EQ(g_monotonic.load() + kHour, package.GetServerTime());
  // Nothing to share it with: the process keeps what it set, through later refreshes.
  package.SetClockOffset(g_wall.load() - g_monotonic.load(), -kHour);
  EXPECT_EQ(g_wall.load() + kHour, package.GetServerTime());
  Advance(11 * kSecond);
  EXPECT_EQ(g_wall.load() + kHour, package.GetServerTime());
}

TEST_F(PackageClockTest, WriterSeesItsOwnWriteAtOnce) {
  CProductPackage writer(Environment(m_home));
  CProductPackage reader(Environment(m_home));
  ASSERT_EQ(1, writer.InitSharedClock(m_strClock));
  ASSERT_EQ(1, reader.InitSharedClock(m_strClock));
  // Both have just refreshed from the new, all-zero record, as at a start after a reboot.
  EXPECT_EQ(0, writer.GetClock(false));
  EXPECT_EQ(0, reader.GetClock(false));

  writer.SetClockOffset(g_wall.load() - g_monotonic.load(), -kHour);
  EXPECT_EQ(g_wall.load() + kHour, writer.GetServerTime());
  EXPECT_EQ(-kHour, writer.GetClockShift());
  writer.SetClockOffset(g_wall.load() - g_monotonic.load(), -3 * kHour);
  EXPECT_EQ(-3 * kHour, writer.GetClockShift());
  // Others see it at their next refresh, as before.
  EXPECT_EQ(0, reader.GetClock(false));
  Advance(11 * kSecond);
  EXPECT_EQ(g_wall.load() + 3 * kHour, reader.GetServerTime());
}

// Two servers side by side: the first steers the shared clock; the second keeps one of its own
// from where the shared one stood, so that neither steers the other's, and a reader (a console)
// follows the first. Once the first is gone, the second takes the shared one over at its next
// refresh (within ten seconds) from where it stands: the reader goes on without a jump and
// follows the second from then on. A server that starts after that keeps a clock of its own.
TEST_F(PackageClockTest, OnlyTheFirstServerSteersTheSharedClock) {
  CProductPackage reader(Environment(m_home));
  ASSERT_EQ(1, reader.InitSharedClock(m_strClock));
  auto first = std::make_unique<CProductPackage>(Environment(m_home));
  CProductPackage second(Environment(m_home));
  ASSERT_EQ(1, first->InitSharedClock(m_strClock));
  ASSERT_EQ(1, second.InitSharedClock(m_strClock));
  EXPECT_TRUE(first->TakeSharedClock());
  EXPECT_TRUE(first->TakeSharedClock());
  first->SetClockOffset(1000 * kSecond, -kHour);
  EXPECT_FALSE(second.TakeSharedClock());
  EXPECT_EQ(1000 * kSecond, second.GetClock(false));

  second.SetClockOffset(2000 * kSecond, -kHour);
  first->SetClockOffset(1001 * kSecond, -kHour);
  Advance(11 * kSecond);
  EXPECT_EQ(1001 * kSecond, reader.GetClock(false));
  EXPECT_EQ(1001 * kSecond, first->GetClock(false));
  EXPECT_EQ(2000 * kSecond, second.GetClock(false));

  first.reset();
  EXPECT_FALSE(second.TakeSharedClockTakenOver());
  EXPECT_TRUE(second.IsOwnClock());
  Advance(11 * kSecond);
  EXPECT_EQ(1001 * kSecond, second.GetClock(false));
  EXPECT_TRUE(second.TakeSharedClockTakenOver());
  EXPECT_FALSE(second.TakeSharedClockTakenOver());
  EXPECT_FALSE(second.IsOwnClock());
  EXPECT_EQ(1001 * kSecond, reader.GetClock(false));
  second.SetClockOffset(1001 * kSecond + 500, -kHour);
  Advance(11 * kSecond);
  EXPECT_EQ(1001 * kSecond + 500, reader.GetClock(false));

  CProductPackage third(Environment(m_home));
  ASSERT_EQ(1, third.InitSharedClock(m_strClock));
  EXPECT_FALSE(third.TakeSharedClock());
  third.SetClockOffset(3000 * kSecond, -kHour);
  Advance(11 * kSecond);
  EXPECT_EQ(1001 * kSecond + 500, reader.GetClock(false));
}

TEST_F(PackageClockTest, OffsetWrittenElsewhereIsSeenAfterTenSeconds) {
  CProductPackage reader(Environment(m_home));
  CProductPackage writer(Environment(m_home));
  ASSERT_EQ(1, reader.InitSharedClock(m_strClock));
  ASSERT_EQ(1, writer.InitSharedClock(m_strClock));

  writer.SetClockOffset(1000 * kSecond, -kHour);
  // The first reading takes the record at once.
  EXPECT_EQ(1000 * kSecond + g_monotonic.load(), reader.GetClock(true));
  EXPECT_EQ(1000 * kSecond + g_monotonic.load() + kHour, reader.GetServerTime());

  writer.SetClockOffset(2000 * kSecond, -kHour);
  Advance(10 * kSecond);  // exactly ten seconds: not yet
  EXPECT_EQ(1000 * kSecond, reader.GetClock(false));
  Advance(1);
  EXPECT_EQ(2000 * kSecond, reader.GetClock(false));
  EXPECT_EQ(2000 * kSecond + g_monotonic.load(), reader.GetClock(true));
}

TEST_F(PackageClockTest, RefreshThatTimesOutWaitsTenSecondsForTheNext) {
  CProductPackage package(Environment(m_home));
  CProductPackage writer(Environment(m_home));
  ASSERT_EQ(1, package.InitSharedClock(m_strClock));
  ASSERT_EQ(1, writer.InitSharedClock(m_strClock));
  package.SetClockOffset(1000 * kSecond, -kHour);
  EXPECT_EQ(1000 * kSecond, package.GetClock(false));
  writer.SetClockOffset(2000 * kSecond, -kHour);

  // Another holder keeps the mutex while the refresh falls due.
  platform::CSharedMemory other;
  ASSERT_TRUE(other.Open(m_strClock, 16));
  std::atomic<bool> bHeld{false}, bRelease{false};
  std::thread holder([&] {
    ASSERT_TRUE(other.Lock(1000));
    bHeld = true;
    while (!bRelease) std::this_thread::yield();
    other.Unlock();
  });
  while (!bHeld) std::this_thread::yield();
  Advance(11 * kSecond);
  EXPECT_EQ(1000 * kSecond, package.GetClock(false));  // waited 100 ms, kept the old value
  bRelease = true;
  holder.join();

  Advance(5 * kSecond);
  EXPECT_EQ(1000 * kSecond, package.GetClock(false));  // not retried before ten seconds
  Advance(6 * kSecond);
  EXPECT_EQ(2000 * kSecond, package.GetClock(false));
}

TEST_F(PackageClockTest, SharedBetweenProcesses) {
  CProductPackage package(Environment(m_home));
  ASSERT_EQ(1, package.InitSharedClock(m_strClock));
  EXPECT_EQ(0, package.GetClock(false));

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    CProductPackage other(Environment(m_home));
    int rc = other.InitSharedClock(m_strClock);
    if (rc == 1) other.SetClockOffset(777 * kSecond, -2 * kHour);
    _exit(rc == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  Advance(11 * kSecond);
  EXPECT_EQ(777 * kSecond, package.GetClock(false));
  EXPECT_EQ(-2 * kHour, package.GetClockShift());
}

TEST_F(PackageClockTest, ClockRunsOnPastTheOld32BitTickWrap) {
  // 2^32 milliseconds of uptime: where a 32-bit tick count started again from zero.
  g_monotonic = (int64_t{1} << 32) * 1000 - 5 * kSecond;
  CProductPackage package(Environment(m_home));
  ASSERT_EQ(1, package.InitSharedClock(m_strClock));
  const int64_t nUtcNow = g_wall.load();
  package.SetClockOffset(nUtcNow - g_monotonic.load(), -kHour);

  int64_t nPrevious = package.GetServerTime();
  for (int i = 0; i < 30; ++i) {
    Advance(kSecond);
    const int64_t nNow = package.GetServerTime();
    EXPECT_EQ(nPrevious + kSecond, nNow) << "step " << i;
    nPrevious = nNow;
  }
  EXPECT_EQ(g_wall.load() + kHour, nPrevious);
}

TEST_F(PackageClockTest, ServerTimeFollowsDaylightSaving) {
  CProductPackage package(Environment(m_home));
  ASSERT_EQ(1, package.InitSharedClock(m_strClock));
  // As the kernel does at start: UTC on the common clock, the local shift beside it.
  EXPECT_EQ(-kHour, package.GetClockShift());  // a new record does not hide the local zone
  package.SetClockOffset(g_wall.load() - g_monotonic.load(), package.GetClockShift());
  Advance(11 * kSecond);
  EXPECT_EQ(g_wall.load() + kHour, package.GetServerTime());

  g_zoneSwitch = g_wall.load() + 5 * kSecond;
  Advance(11 * kSecond);
  EXPECT_EQ(g_wall.load() + 2 * kHour, package.GetServerTime());
  EXPECT_EQ(-2 * kHour, package.GetClockShift());

  // Another process of the product sees the new shift from the record.
  CProductPackage other(Environment(m_home));
  ASSERT_EQ(1, other.InitSharedClock(m_strClock));
  EXPECT_EQ(g_wall.load() + 2 * kHour, other.GetServerTime());
}

TEST_F(PackageClockTest, DaylightSavingIsTakenEvenWhenItsFirstRefreshTimesOut) {
  CProductPackage package(Environment(m_home));
  ASSERT_EQ(1, package.InitSharedClock(m_strClock));
  package.SetClockOffset(g_wall.load() - g_monotonic.load(), package.GetClockShift());
  Advance(11 * kSecond);
  EXPECT_EQ(g_wall.load() + kHour, package.GetServerTime());

  // Summer time starts while another holder keeps the mutex: that refresh cannot write the
  // record, and the next one must still do it.
  platform::CSharedMemory other;
  ASSERT_TRUE(other.Open(m_strClock, 16));
  std::atomic<bool> bHeld{false}, bRelease{false};
  std::thread holder([&] {
    ASSERT_TRUE(other.Lock(1000));
    bHeld = true;
    while (!bRelease) std::this_thread::yield();
    other.Unlock();
  });
  while (!bHeld) std::this_thread::yield();
  g_zoneSwitch = g_wall.load();
  Advance(11 * kSecond);
  EXPECT_EQ(g_wall.load() + kHour, package.GetServerTime());  // kept the old values
  bRelease = true;
  holder.join();

  Advance(11 * kSecond);
  EXPECT_EQ(-2 * kHour, package.GetClockShift());
  EXPECT_EQ(g_wall.load() + 2 * kHour, package.GetServerTime());
}

TEST_F(PackageClockTest, ShiftTakenFromPeerIsKeptThroughDaylightSaving) {
  CProductPackage package(Environment(m_home));
  ASSERT_EQ(1, package.InitSharedClock(m_strClock));
  package.SetClockOffset(g_wall.load() - g_monotonic.load(), 5 * kHour);  // a peer far west
  EXPECT_EQ(5 * kHour, package.GetClockShift());

  g_zoneSwitch = g_wall.load();
  Advance(11 * kSecond);
  EXPECT_EQ(5 * kHour, package.GetClockShift());
  EXPECT_EQ(g_wall.load() - 5 * kHour, package.GetServerTime());
}

// Once decoder times rest on the server time, the decoder module holds the shift: summer time
// then starts without a jump of the server time, while a shift that is set is still taken.
TEST_F(PackageClockTest, HeldShiftKeepsTheServerTimeThroughDaylightSaving) {
  for (const bool bShared : {true, false}) {
    SCOPED_TRACE(bShared);
    g_zoneSwitch = INT64_MAX;
    CProductPackage package(Environment(m_home));
    if (bShared) ASSERT_EQ(1, package.InitSharedClock(m_strClock));
    package.SetClockOffset(g_wall.load() - g_monotonic.load(), package.GetClockShift());
    package.HoldClockShift();
    EXPECT_TRUE(package.IsClockShiftHeld());

    g_zoneSwitch = g_wall.load();
    Advance(11 * kSecond);
    EXPECT_EQ(-kHour, package.GetClockShift());
    EXPECT_EQ(g_wall.load() + kHour, package.GetServerTime());
    Advance(11 * kSecond);
    EXPECT_EQ(g_wall.load() + kHour, package.GetServerTime());

    package.SetClockOffset(g_wall.load() - g_monotonic.load(), -2 * kHour);
    Advance(11 * kSecond);
    EXPECT_EQ(g_wall.load() + 2 * kHour, package.GetServerTime());
    if (bShared) platform::CSharedMemory::Unlink(m_strClock);
  }
}

TEST_F(PackageClockTest, WithoutSharedClockShiftFollowsDaylightSaving) {
  CProductPackage package(Environment(m_home));
  EXPECT_EQ(g_monotonic.load() + kHour, package.GetServerTime());
  g_zoneSwitch = g_wall.load();
  Advance(11 * kSecond);
  EXPECT_EQ(g_monotonic.load() + 2 * kHour, package.GetServerTime());
}

namespace {
// Each reading thread's last counter, so that a reading can be checked against the very
// counter value it used.
thread_local int64_t t_nLastCounter = 0;
std::atomic<int64_t> g_racingCounter{0};
int64_t RacingMonotonic() {
  // Every reading is eleven seconds after the one before, so every reading refreshes.
  t_nLastCounter = g_racingCounter.fetch_add(11 * kSecond) + 11 * kSecond;
  return t_nLastCounter;
}
}  // namespace

TEST_F(PackageClockTest, ReadersNeverSeeOffsetAndShiftFromDifferentRefreshes) {
  CProductPackage package(Environment(m_home));
  ASSERT_EQ(1, package.InitSharedClock(m_strClock));
  package.SetClockOffset(kHour, kHour);
  platform::SetMonotonicClockForTest(&RacingMonotonic);

  // Every record the writer leaves has offset - shift = 0, so server time equals the counter
  // unless a reading mixes two records.
  std::atomic<bool> bStop{false};
  std::atomic<int> nBad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        if (package.GetServerTime() != t_nLastCounter) ++nBad;
      }
    });
  }
  std::thread writer([&] {
    platform::CSharedMemory memory;
    if (!memory.Open(m_strClock, 16)) return;
    for (int64_t n = 2; !bStop; ++n) {
      if (!memory.Lock(100)) continue;
      auto* pRecord = static_cast<int64_t*>(memory.GetData());
      pRecord[0] = n * kHour;
      pRecord[1] = n * kHour;
      memory.Unlock();
    }
  });
  for (auto& t : readers) t.join();
  bStop = true;
  writer.join();
  EXPECT_EQ(0, nBad.load());
}

namespace {
CPackage* g_pInterrupted = nullptr;
volatile sig_atomic_t g_nInterruptions = 0;
void ReadTimeInHandler(int) {
  g_pInterrupted->GetServerTimeNoWait();
  g_nInterruptions = g_nInterruptions + 1;
}
}  // namespace

TEST_F(PackageClockTest, CrashTimeReadNeverWaitsForTheThreadItInterrupted) {
  // The crash report reads the time on the faulting thread, which may have been stopped in
  // the middle of a refresh. A timer interrupts a thread that refreshes at every reading;
  // the child must finish instead of spinning in its handler.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    CProductPackage package(Environment(m_home));
    platform::SetMonotonicClockForTest(&RacingMonotonic);
    g_pInterrupted = &package;
    struct sigaction sa {};
    sa.sa_handler = &ReadTimeInHandler;
    sigaction(SIGALRM, &sa, nullptr);
    itimerval timer{{0, 200}, {0, 200}};
    setitimer(ITIMER_REAL, &timer, nullptr);
    for (int64_t i = 0; g_nInterruptions < 2000 && i < 50000000; ++i) package.GetServerTime();
    timer = itimerval{};
    setitimer(ITIMER_REAL, &timer, nullptr);
    _exit(g_nInterruptions >= 2000 ? 0 : 2);
  }
  int status = 0;
  pid_t nDone = 0;
  for (int i = 0; i < 200 && (nDone = waitpid(child, &status, WNOHANG)) == 0; ++i) usleep(50000);
  if (nDone != child) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the handler's time reading hung";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(SharedMemoryTest, RefusesSegmentOthersCanWrite) {
  const std::string strName = UniqueClockName();
  platform::CSharedMemory memory;
  ASSERT_TRUE(memory.Open(strName, 16));
  ASSERT_EQ(0, chmod(("/dev/shm" + strName).c_str(), 0666));
  platform::CSharedMemory second;
  EXPECT_FALSE(second.Open(strName, 16));
  EXPECT_FALSE(second.IsOpen());
  platform::CSharedMemory::Unlink(strName);
}

TEST(SharedMemoryTest, OpenWithAnotherSizeIsRefusedAndChangesNothing) {
  const std::string strName = UniqueClockName();
  const std::string strFile = "/dev/shm" + strName;
  platform::CSharedMemory first;
  ASSERT_TRUE(first.Open(strName, 16));
  ASSERT_TRUE(first.Lock(100));
  static_cast<int64_t*>(first.GetData())[0] = 0x1122334455667788;
  static_cast<int64_t*>(first.GetData())[1] = -42;
  first.Unlock();
  const uintmax_t nSize = fs::file_size(strFile);

  for (size_t nOther : {size_t{8}, size_t{17}, size_t{100}, size_t{4096}}) {
    SCOPED_TRACE(nOther);
    platform::CSharedMemory other;
    EXPECT_FALSE(other.Open(strName, nOther));
    EXPECT_FALSE(other.IsOpen());
    EXPECT_EQ(nSize, fs::file_size(strFile));
  }
  // The first opener's data and mutex are as they were, and a right-sized opener shares them.
  ASSERT_TRUE(first.Lock(100));
  EXPECT_EQ(0x1122334455667788, static_cast<int64_t*>(first.GetData())[0]);
  EXPECT_EQ(-42, static_cast<int64_t*>(first.GetData())[1]);
  platform::CSharedMemory same;
  ASSERT_TRUE(same.Open(strName, 16));
  bool bTaken = true;
  std::thread([&] { bTaken = same.Lock(50); }).join();
  EXPECT_FALSE(bTaken);  // one mutex: the first opener holds it
  first.Unlock();
  ASSERT_TRUE(same.Lock(100));
  EXPECT_EQ(-42, static_cast<int64_t*>(same.GetData())[1]);
  same.Unlock();
  platform::CSharedMemory::Unlink(strName);
}

TEST(SharedMemoryTest, HolderThatDiesDoesNotBlockOthers) {
  const std::string strName = UniqueClockName();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    platform::CSharedMemory memory;
    if (!memory.Open(strName, 16) || !memory.Lock(100)) _exit(1);
    _exit(0);  // dies holding the mutex
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  platform::CSharedMemory memory;
  ASSERT_TRUE(memory.Open(strName, 16));
  EXPECT_FALSE(memory.Lock(100));  // found abandoned: repaired, but the data may be torn
  EXPECT_TRUE(memory.Lock(100));
  memory.Unlock();
  platform::CSharedMemory::Unlink(strName);
}

TEST_F(PackageClockTest, ProgramRecordServesTextsAndVocabulary) {
  CProductPackage package(Environment(m_home));
  // The product's own clock: may be there already from another process of this user.
  EXPECT_EQ(1, package.Init());
  EXPECT_EQ("Car/Bike", CLanguages::GetInstance().Translate("lgHeader_Car"));
  EXPECT_EQ("Timing stopped", CLanguages::GetInstance().Translate("lgLabel_Extra_Flag"));

  CPackage::SetInstance(&package);
  EXPECT_EQ(package.GetServerTime(), GetNow());
  EXPECT_EQ(package.GetClockShift() / kSecond, GetTimeZoneBiasSeconds());
  char sz[32];
  EXPECT_STREQ("1:02:03.456", FormatTime(sz, sizeof sz, 3723456789LL, false, -1, false, 0, 0));
  CPackage::SetInstance(nullptr);
}

TEST(SingleInstanceTest, SecondHolderIsRefusedUntilTheFirstEndsWhateverBecomesOfTheFile) {
  using Result = platform::CSingleInstance::EResult;
  struct {
    const char* name;
    std::function<void(const std::string&)> change;
  } cases[] = {
      {"the lock file stays", [](const std::string&) {}},
      {"the lock file is removed", [](const std::string& strLock) { fs::remove(strLock); }},
      {"another file replaces it",
       [](const std::string& strLock) {
         std::ofstream(strLock + ".new") << "x";
         fs::rename(strLock + ".new", strLock);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = MakeTempDir();
    CPackage package(Environment(folder));
    const std::string strLock = (folder / (package.GetSemaphoreName(0) + ".lock")).string();

    int ready[2], done[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(done));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      platform::CSingleInstance first;
      std::string strError;
      const char ch = first.Acquire(strLock, strError) == Result::kTaken ? 'y' : 'n';
      (void)!write(ready[1], &ch, 1);
      char wait;
      (void)!read(done[0], &wait, 1);
      _exit(0);  // the lock ends with the process
    }
    char ch = 0;
    ASSERT_EQ(1, read(ready[0], &ch, 1));
    ASSERT_EQ('y', ch);
    c.change(strLock);
    platform::CSingleInstance second;
    std::string strError;
    EXPECT_EQ(second.Acquire(strLock, strError), Result::kHeldByAnother);
    EXPECT_FALSE(second.IsHeld());
    // Another spelling of the same path is the same lock.
    EXPECT_EQ(second.Acquire((folder / "." / (package.GetSemaphoreName(0) + ".lock")).string(), strError),
              Result::kHeldByAnother);

    ASSERT_EQ(1, write(done[1], "x", 1));
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(second.Acquire(strLock, strError), Result::kTaken) << strError;
    // Held here now: a second holder in this process is refused as well.
    platform::CSingleInstance third;
    EXPECT_EQ(third.Acquire(strLock, strError), Result::kHeldByAnother);
    second.Release();
    EXPECT_EQ(third.Acquire(strLock, strError), Result::kTaken);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
    fs::remove_all(folder);
  }
}
