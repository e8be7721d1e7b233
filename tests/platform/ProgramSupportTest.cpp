// The platform's support for a program without a desktop: the local control socket, started
// programs, signals, the version texts and the lock that keeps the system from suspending.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/ChildProcess.h"
#include "platform/LocalSocket.h"
#include "platform/ProgramSignals.h"
#include "platform/SleepInhibitor.h"
#include "platform/TimeZone.h"
#include "platform/VersionText.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kLong = 10000;  // ms; only matters when a test fails

class ProgramSupportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/programXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dir = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(m_dir, ec);
  }
  std::string Folder() const { return m_dir.string() + "/"; }
  static std::string ReadAll(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  fs::path m_dir;
};

TEST_F(ProgramSupportTest, LocalSocketCarriesBytesBothWaysAndIsForItsUserOnly) {
  platform::CLocalListener listener;
  int nError = 0;
  ASSERT_TRUE(listener.Listen(Folder(), "ctl", nError)) << nError;
  struct stat st;
  ASSERT_EQ(lstat((m_dir / "ctl").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  platform::CTcpSocket client;
  ASSERT_EQ(platform::ConnectLocal(Folder(), "ctl", client, nError), platform::ESocketStatus::kOk) << nError;
  platform::CTcpSocket server;
  ASSERT_EQ(listener.Accept(server, kLong), platform::ESocketStatus::kOk);
  ASSERT_EQ(client.SendAll("ping", 4, kLong), platform::ESocketStatus::kOk);
  char buffer[4] = {};
  ASSERT_EQ(server.ReceiveAll(buffer, 4, kLong), platform::ESocketStatus::kOk);
  EXPECT_EQ(std::string(buffer, 4), "ping");

  // A second server on the same name is refused while the first one answers.
  platform::CLocalListener second;
  EXPECT_FALSE(second.Listen(Folder(), "ctl", nError));
  EXPECT_EQ(nError, EADDRINUSE);

  listener.Close();
  EXPECT_FALSE(fs::exists(fs::symlink_status(m_dir / "ctl")));
  platform::CTcpSocket late;
  EXPECT_EQ(platform::ConnectLocal(Folder(), "ctl", late, nError), platform::ESocketStatus::kError);
}

TEST_F(ProgramSupportTest, LocalSocketReplacesAStaleOneButNoOtherFile) {
  {
    // A socket that no one answers on any more, as a crashed server leaves it.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s/ctl", m_dir.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    close(fd);
  }
  platform::CLocalListener listener;
  int nError = 0;
  ASSERT_TRUE(listener.Listen(Folder(), "ctl", nError)) << nError;
  platform::CTcpSocket client;
  EXPECT_EQ(platform::ConnectLocal(Folder(), "ctl", client, nError), platform::ESocketStatus::kOk);
  listener.Close();

  std::ofstream(m_dir / "plain") << "data";
  EXPECT_FALSE(listener.Listen(Folder(), "plain", nError));
  EXPECT_EQ(nError, EEXIST);
  EXPECT_EQ(ReadAll(m_dir / "plain"), "data");

  // A folder path far beyond a socket address's room still works.
  fs::path deep = m_dir;
  for (int i = 0; i < 8; ++i) deep /= std::string(30, 'd');
  fs::create_directories(deep);
  ASSERT_TRUE(listener.Listen(deep.string() + "/", "ctl", nError)) << nError;
  platform::CTcpSocket deepClient;
  EXPECT_EQ(platform::ConnectLocal(deep.string() + "/", "ctl", deepClient, nError), platform::ESocketStatus::kOk);
}

TEST_F(ProgramSupportTest, StartedProgramGetsItsArgumentsUnreadByAShellAndItsFolder) {
  const fs::path script = m_dir / "console";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s|' \"$@\" > \"$PWD/args.txt\"\n";
  EXPECT_FALSE(platform::IsRegularExecutable(script.string()));
  fs::permissions(script, fs::perms::owner_exec, fs::perm_options::add);
  EXPECT_TRUE(platform::IsRegularExecutable(script.string()));
  EXPECT_FALSE(platform::IsRegularExecutable(m_dir.string()));
  EXPECT_FALSE(platform::IsRegularExecutable((m_dir / "none").string()));

  std::string strError;
  const int64_t nPid = platform::StartProgram(script.string(), {"a b", "$(touch pwned)", ";"}, Folder(), &strError);
  ASSERT_GT(nPid, 0) << strError;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!platform::CollectProgram(nPid) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ReadAll(m_dir / "args.txt"), "a b|$(touch pwned)|;|");
  EXPECT_FALSE(fs::exists(m_dir / "pwned"));
  EXPECT_LT(platform::StartProgram((m_dir / "none").string(), {}, Folder(), &strError), 0);
  EXPECT_FALSE(strError.empty());
}

// A login manager of the test's own: each lock it gives is the write end of a pipe whose read
// end it keeps, so that the test sees when the last copy of the lock is closed.
class CFakeLoginBus : public platform::CInhibitBus {
 public:
  ~CFakeLoginBus() override {
    for (int fd : m_readEnds) close(fd);
  }
  int Inhibit(const platform::SInhibitRequest& request, std::string& strError) override {
    m_requests.push_back(request);
    if (!m_strRefusal.empty()) {
      strError = m_strRefusal;
      return -1;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return -1;
    m_readEnds.push_back(ends[0]);
    return ends[1];
  }
  // True while some copy of the lock given as the n-th is still open.
  bool IsHeld(size_t n) const {
    pollfd p{m_readEnds.at(n), POLLIN, 0};
    return poll(&p, 1, 0) == 0;
  }
  std::vector<platform::SInhibitRequest> m_requests;
  std::vector<int> m_readEnds;
  std::string m_strRefusal;
};

TEST(SleepInhibitorTest, LockIsHeldFromTakeToReleaseAndAskedForOnce) {
  CFakeLoginBus bus;
  platform::SInhibitRequest request;
  request.strWho = "Velion Cycling";
  request.strWhy = "timing";
  std::string strError;
  {
    platform::CSleepInhibitor inhibitor;
    ASSERT_TRUE(inhibitor.Take(bus, request, strError)) << strError;
    EXPECT_TRUE(inhibitor.Take(bus, request, strError));
    ASSERT_EQ(bus.m_requests.size(), 1u);
    EXPECT_EQ(bus.m_requests[0].strWhat, "sleep");
    EXPECT_EQ(bus.m_requests[0].strMode, "block");
    EXPECT_EQ(bus.m_requests[0].strWho, "Velion Cycling");
    EXPECT_TRUE(bus.IsHeld(0));
    inhibitor.Release();
    EXPECT_FALSE(inhibitor.IsHeld());
    EXPECT_FALSE(bus.IsHeld(0));

    // Taken again, the end of the holder ends the lock.
    ASSERT_TRUE(inhibitor.Take(bus, request, strError));
    EXPECT_TRUE(bus.IsHeld(1));
  }
  EXPECT_FALSE(bus.IsHeld(1));
}

TEST(SleepInhibitorTest, RefusedLockAndMissingBusGiveTheirReasons) {
  CFakeLoginBus bus;
  bus.m_strRefusal = "Access denied";
  platform::CSleepInhibitor inhibitor;
  std::string strError;
  EXPECT_FALSE(inhibitor.Take(bus, platform::SInhibitRequest(), strError));
  EXPECT_FALSE(inhibitor.IsHeld());
  EXPECT_EQ(strError, "Access denied");

  // No bus where the address points, as in a container.
  const char* pszOld = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const std::string strOld = pszOld ? pszOld : "";
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/velion-test-bus", 1);
  strError.clear();
  EXPECT_EQ(platform::OpenSystemBus(1000, strError), nullptr);
  EXPECT_NE(strError.find("no system bus"), std::string::npos) << strError;
  if (pszOld) setenv("DBUS_SYSTEM_BUS_ADDRESS", strOld.c_str(), 1); else unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST(ProgramSignalsTest, HandlersOnlyRecordAndEachRecordIsTakenOnce) {
  ASSERT_TRUE(platform::InstallProgramSignals());
  EXPECT_EQ(platform::TakeCloseSignal(), 0);
  raise(SIGTERM);
  EXPECT_EQ(platform::TakeCloseSignal(), SIGTERM);
  EXPECT_EQ(platform::TakeCloseSignal(), 0);
  raise(SIGINT);
  EXPECT_EQ(platform::TakeCloseSignal(), SIGINT);
  EXPECT_FALSE(platform::TakeInfoSignal());
  raise(SIGUSR1);
  EXPECT_TRUE(platform::TakeInfoSignal());
  EXPECT_FALSE(platform::TakeInfoSignal());
  raise(SIGPIPE);  // ignored: the test goes on
  EXPECT_STREQ(platform::SignalName(SIGHUP), "SIGHUP");
  platform::RestoreProgramSignals();
}

TEST(VersionTextTest, SystemVersionComesFromUname) {
  utsname names{};
  ASSERT_EQ(uname(&names), 0);
  const std::string strText = platform::GetWindowsVersionText();
  EXPECT_EQ(strText.rfind(std::string(names.sysname) + " version  : ", 0), 0u) << strText;
  EXPECT_NE(strText.find(names.release), std::string::npos) << strText;
  const std::string strRelease = names.release;
  const std::string strMajorMinor = strRelease.substr(0, strRelease.find('.', strRelease.find('.') + 1));
  EXPECT_NE(strText.find(" : " + strMajorMinor + " Build "), std::string::npos) << strText;
}

TEST(VersionTextTest, LibraryVersionComesFromItsFilesRealName) {
  // zlib is linked, so its real file is known; its name carries the version that zlib tells.
  const std::string strText = platform::GetDllVersionText("libz.so.1");
  EXPECT_EQ(strText.rfind(std::string(zlibVersion()) + ", /", 0), 0u) << strText;
  EXPECT_NE(strText.find("libz.so." + std::string(zlibVersion())), std::string::npos) << strText;
  EXPECT_EQ(platform::GetDllVersionText("libvelion-no-such-library.so"), "Could not load DLL");
  EXPECT_EQ(platform::GetDllVersionText(""), "Could not load DLL");
}

// The standard zone's name, in summer as in winter; POSIX rules need no zone database.
TEST(TimeZoneTest, StandardNameIsTheZonesOwnWhateverTheSeason) {
  const char* pszOld = getenv("TZ");
  const std::string strOld = pszOld ? pszOld : "";
  for (const auto& [pszZone, pszName] : {std::pair{"CET-1CEST,M3.5.0,M10.5.0/3", "CET"},
                                         std::pair{"EST5EDT,M3.2.0,M11.1.0", "EST"}, std::pair{"UTC0", "UTC"}}) {
    setenv("TZ", pszZone, 1);
    tzset();
    EXPECT_EQ(platform::TimeZoneStandardName(), pszName) << pszZone;
  }
  if (pszOld)
    setenv("TZ", strOld.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace
