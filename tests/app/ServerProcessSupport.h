#pragma once
// The built server as a child process on a data folder of its own, with what it writes on
// standard error collected, and the program run as a control client.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/TcpSocket.h"
#include "platform/UdpSocket.h"

extern char** environ;

namespace apptest {

constexpr auto kWait = std::chrono::seconds(30);  // only matters when a test fails

// Polls the predicate until it holds; false on time-out.
inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::seconds limit = kWait) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// An environment variable set for the programs a test starts, as it was again at the end.
class CScopedVariable {
 public:
  CScopedVariable(const char* pszName, const std::string& strValue) : m_strName(pszName) {
    if (const char* psz = std::getenv(pszName)) {
      m_bHadValue = true;
      m_strOld = psz;
    }
    setenv(pszName, strValue.c_str(), 1);
  }
  ~CScopedVariable() {
    if (m_bHadValue) setenv(m_strName.c_str(), m_strOld.c_str(), 1);
    else unsetenv(m_strName.c_str());
  }
  CScopedVariable(const CScopedVariable&) = delete;
  CScopedVariable& operator=(const CScopedVariable&) = delete;

 private:
  std::string m_strName;
  std::string m_strOld;
  bool m_bHadValue = false;
};

// The system bus address where none answers: the program then runs as in a container, and a
// test never takes a lock on the computer's own login manager.
inline std::string NoSystemBus(const std::filesystem::path& folder) {
  return "unix:path=" + (folder / "no_system_bus").string();
}

// Reads a descriptor to its end on a thread of its own; the text so far can be waited on.
class CPipeReader {
 public:
  explicit CPipeReader(int fd) : m_fd(fd), m_thread([this] { Run(); }) {}
  ~CPipeReader() {
    m_thread.join();
    close(m_fd);
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_strText;
  }
  // Waits until the text satisfies the predicate or the pipe ends; false on time-out or end.
  bool WaitFor(const std::function<bool(const std::string&)>& pred, std::chrono::seconds limit = kWait) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait_for(lock, limit, [&] { return pred(m_strText) || m_bEnded; });
    return pred(m_strText);
  }
  bool WaitForText(const std::string& strText) {
    return WaitFor([&](const std::string& s) { return s.find(strText) != std::string::npos; });
  }
  void WaitEnd() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait_for(lock, kWait, [&] { return m_bEnded; });
  }

 private:
  void Run() {
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(m_fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard<std::mutex> lock(m_mutex);
      if (n <= 0) {
        m_bEnded = true;
        m_cv.notify_all();
        return;
      }
      m_strText.append(buffer, static_cast<size_t>(n));
      m_cv.notify_all();
    }
  }
  int m_fd;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::string m_strText;
  bool m_bEnded = false;
  std::thread m_thread;
};

// One run of the program with the arguments; standard input is an optional text.
class CProgramRun {
 public:
  CProgramRun(const std::vector<std::string>& arguments, const std::string& strInput = std::string(),
              const std::string& strProgram = VELION_SERVER_PROGRAM) {
    int out[2], err[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> all{strProgram};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& s : all) argv.push_back(s.data());
    argv.push_back(nullptr);
    if (posix_spawn(&m_pid, strProgram.c_str(), &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    close(in[0]);
    if (!strInput.empty()) {
      [[maybe_unused]] const ssize_t n = write(in[1], strInput.data(), strInput.size());
    }
    close(in[1]);
    m_pOut = std::make_unique<CPipeReader>(out[0]);
    m_pErr = std::make_unique<CPipeReader>(err[0]);
  }
  ~CProgramRun() {
    if (m_pid > 0 && !m_bExited) {
      kill(m_pid, SIGKILL);
      WaitExit();
    }
  }
  bool IsStarted() const { return m_pid > 0; }
  pid_t Pid() const { return m_pid; }
  CPipeReader& Out() { return *m_pOut; }
  CPipeReader& Err() { return *m_pErr; }
  void Signal(int nSignal) { kill(m_pid, nSignal); }
  // The exit code, 128 + the signal when one ended it, -1 when it has not ended in time.
  int WaitExit(std::chrono::seconds limit = kWait) {
    if (m_bExited) return m_nExit;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int nStatus = 0;
      const pid_t n = waitpid(m_pid, &nStatus, WNOHANG);
      if (n == m_pid) {
        m_bExited = true;
        m_nExit = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 128 + WTERMSIG(nStatus);
        return m_nExit;
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  bool HasExited() {
    if (m_bExited) return true;
    return WaitExit(std::chrono::seconds(0)) != -1;
  }

 private:
  pid_t m_pid = -1;
  bool m_bExited = false;
  int m_nExit = -1;
  std::unique_ptr<CPipeReader> m_pOut;
  std::unique_ptr<CPipeReader> m_pErr;
};

// The number after the text in the program's diagnostic lines, such as its connection port.
inline int NumberAfter(const std::string& strText, const std::string& strBefore) {
  const size_t n = strText.find(strBefore);
  if (n == std::string::npos) return -1;
  return std::atoi(strText.c_str() + n + strBefore.size());
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Every line the program logged so far into the data folder's day logs.
inline std::string DayLog(const std::filesystem::path& dataFolder) {
  std::string strText;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dataFolder / "Log", ec))
    if (entry.path().extension() == ".log") strText += ReadFile(entry.path());
  return strText;
}

// The server's configuration on test ports: everything on loopback, ports the system picks but
// discovery's, which a test holds itself (0: one of the system's choice that no one hears).
inline void WriteTestConfiguration(const std::filesystem::path& dataFolder, uint16_t nDiscoveryPort = 0) {
  std::filesystem::create_directories(dataFolder / "Config");
  std::ofstream(dataFolder / "Config" / "Server.xml") << "<?xml version=\"1.0\"?>\r\n<Kernel>\r\n"
                                                          "<ConnectionPort>0</ConnectionPort>\r\n"
                                                          "<ConnectionAddress>127.0.0.1</ConnectionAddress>\r\n"
                                                          "<DiscoveryPort>" << nDiscoveryPort << "</DiscoveryPort>\r\n"
                                                          "<DiscoveryBroadcast>127.255.255.255</DiscoveryBroadcast>\r\n"
                                                          "<TimeServicePort>0</TimeServicePort>\r\n"
                                                          "<TimeServiceBindAddress>127.0.0.1</TimeServiceBindAddress>\r\n"
                                                          "</Kernel>\r\n";
  // The decoder module's listen and UDP servers on loopback, on ports the system picks; its
  // UDP commands go to the loopback discard port, where no one listens.
  std::ofstream(dataFolder / "Config" / "Module0003.xml") << "<?xml version=\"1.0\"?>\r\n<settings>\r\n<Ports>\r\n"
                                                              "<ListenAddress>127.0.0.1</ListenAddress>\r\n"
                                                              "<ListenPort>0</ListenPort>\r\n"
                                                              "<UDPAddress>127.0.0.1</UDPAddress>\r\n"
                                                              "<UDPLocalPortA>0</UDPLocalPortA>\r\n"
                                                              "<UDPLocalPortB>0</UDPLocalPortB>\r\n"
                                                              "<UDPBroadcast>127.0.0.1</UDPBroadcast>\r\n"
                                                              "<UDPTargetPortA>9</UDPTargetPortA>\r\n"
                                                              "<UDPTargetPortB>9</UDPTargetPortB>\r\n"
                                                              "</Ports>\r\n</settings>\r\n";
}

// The first of the system's ephemeral ports (those it gives connections and binds to port 0).
inline uint16_t FirstEphemeralPort() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned nFirst = 0;
  return (in >> nFirst) && nFirst > 4096 && nFirst <= 65535 ? static_cast<uint16_t>(nFirst) : 32768;
}

// A loopback port that the probe can take now, for a server the test starts later. It lies below
// the ephemeral ports: one the system picked would be free for any connection made before the
// server binds it (the tests beside this one connect thousands of times), and the server's bind
// then fails; below them only another test's pick of the same port out of thousands can take it.
inline uint16_t FreePortBelowEphemeral(const std::function<bool(uint16_t)>& take) {
  static std::mt19937 random(std::random_device{}());
  const uint16_t nEnd = FirstEphemeralPort();
  const uint16_t nBegin = nEnd > 16384 + 1024 ? nEnd - 16384 : 1024;
  std::uniform_int_distribution<int> pick(nBegin, nEnd - 1);
  for (int i = 0; i < 100; ++i) {
    const uint16_t nPort = static_cast<uint16_t>(pick(random));
    if (take(nPort)) return nPort;
  }
  return 0;
}

// A loopback port no one listens on now, for the decoder listen server.
inline uint16_t FreeLoopbackPort() {
  return FreePortBelowEphemeral([](uint16_t nPort) {
    platform::CTcpListener listener;
    int nError = 0;
    return listener.Listen(htonl(INADDR_LOOPBACK), nPort, 1, nError);
  });
}

// A loopback UDP port no one has bound now, for the decoder module's UDP server.
inline uint16_t FreeLoopbackUdpPort() {
  return FreePortBelowEphemeral([](uint16_t nPort) {
    platform::CUdpSocket probe;
    platform::CUdpSocket::EOpenStep step = platform::CUdpSocket::EOpenStep::kNone;
    int nError = 0;
    return probe.Open(htonl(INADDR_LOOPBACK), nPort, step, nError);
  });
}

// Replaces the first occurrence of a text in a file.
inline bool ReplaceInFile(const std::filesystem::path& file, const std::string& strFrom, const std::string& strTo) {
  std::string strText = ReadFile(file);
  const size_t n = strText.find(strFrom);
  if (n == std::string::npos) return false;
  strText.replace(n, strFrom.size(), strTo);
  return static_cast<bool>(std::ofstream(file, std::ios::binary | std::ios::trunc) << strText);
}

// Replaces a text of the decoder module's settings file of the test configuration.
inline bool ReplaceDecoderSetting(const std::filesystem::path& dataFolder, const std::string& strFrom,
                                  const std::string& strTo) {
  return ReplaceInFile(dataFolder / "Config" / "Module0003.xml", strFrom, strTo);
}

// The decoder module's listen server of the test configuration on that port.
inline bool SetListenPort(const std::filesystem::path& dataFolder, uint16_t nPort) {
  return ReplaceDecoderSetting(dataFolder, "<ListenPort>0</ListenPort>",
                               "<ListenPort>" + std::to_string(nPort) + "</ListenPort>");
}

// The decoder module's listen server on a loopback address of its own (127.x.y.z, host order)
// and the port, which no side-by-side test takes from it, across restarts too; 0 when no such
// address could be had.
inline uint32_t SetOwnListenAddress(const std::filesystem::path& dataFolder, uint16_t nPort) {
  std::random_device random;
  for (int nTry = 0; nTry < 20; ++nTry) {
    const uint32_t nAddress = 0x7F000000u | (random() % 0xFEFEu + 0x0101u) << 8 | (random() % 253u + 1u);
    platform::CTcpListener probe;
    int nError = 0;
    if (!probe.Listen(htonl(nAddress), nPort, 1, nError)) continue;
    const std::string strAddress = std::to_string(nAddress >> 24) + "." + std::to_string(nAddress >> 16 & 255) + "." +
                                   std::to_string(nAddress >> 8 & 255) + "." + std::to_string(nAddress & 255);
    if (!ReplaceDecoderSetting(dataFolder, "<ListenAddress>127.0.0.1</ListenAddress>",
                               "<ListenAddress>" + strAddress + "</ListenAddress>") ||
        !SetListenPort(dataFolder, nPort))
      return 0;
    return nAddress;
  }
  return 0;
}

// The decoder module's listen server on that address (dotted), whatever it was set to before;
// false when the settings file has none.
inline bool SetListenAddress(const std::filesystem::path& dataFolder, const std::string& strAddress) {
  const std::filesystem::path file = dataFolder / "Config" / "Module0003.xml";
  std::string strText = ReadFile(file);
  const size_t nStart = strText.find("<ListenAddress>");
  const size_t nEnd = strText.find("</ListenAddress>");
  if (nStart == std::string::npos || nEnd == std::string::npos || nEnd < nStart) return false;
  strText.replace(nStart, nEnd - nStart, "<ListenAddress>" + strAddress);
  return static_cast<bool>(std::ofstream(file, std::ios::binary | std::ios::trunc) << strText);
}

// More elements for the decoder module's settings file of the test configuration, such as
// "<Devices><SilenceLimit>3</SilenceLimit></Devices>".
inline bool AddDecoderSettings(const std::filesystem::path& dataFolder, const std::string& strElements) {
  const std::filesystem::path file = dataFolder / "Config" / "Module0003.xml";
  std::string strText = ReadFile(file);
  const size_t n = strText.rfind("</settings>");
  if (n == std::string::npos) return false;
  strText.insert(n, strElements + "\r\n");
  return static_cast<bool>(std::ofstream(file, std::ios::binary | std::ios::trunc) << strText);
}

inline size_t CountOf(const std::string& strText, const std::string& strPart) {
  size_t nCount = 0;
  for (size_t n = strText.find(strPart); n != std::string::npos; n = strText.find(strPart, n + 1)) ++nCount;
  return nCount;
}

// Waits until the day logs hold the text at least nCount times: the logging thread writes
// behind the program, so a line is read once it is there, never right after what caused it.
inline bool WaitForDayLog(const std::filesystem::path& dataFolder, const std::string& strText, size_t nCount = 1,
                          std::chrono::seconds limit = kWait) {
  return WaitUntil([&] { return CountOf(DayLog(dataFolder), strText) >= nCount; }, limit);
}

// Starts the program and waits for its decoder module, Data Manager and Result Manager (the
// day's log holds the lines of every start, so only new ones count); the connection port, or
// -1.
// The program may be started by another one with its arguments (a shaped cable's ServerCommand
// runs it inside the cable's namespace).
inline int StartServerWithModules(std::unique_ptr<CProgramRun>& server, const std::filesystem::path& dataFolder,
                                  std::chrono::seconds limit = kWait,
                                  const std::pair<std::string, std::vector<std::string>>* pCommand = nullptr) {
  const char* const kStarted[] = {"module [3] is started", "module [4] is started", "module [5] is started"};
  const size_t nStarts = CountOf(DayLog(dataFolder), kStarted[0]);
  server = pCommand ? std::make_unique<CProgramRun>(pCommand->second, std::string(), pCommand->first)
                    : std::make_unique<CProgramRun>(std::vector<std::string>{"--data", dataFolder.string()});
  if (!server->IsStarted() || !server->Err().WaitForText("Connection service started on port ")) return -1;
  const bool bStarted = WaitUntil(
      [&] {
        const std::string strLog = DayLog(dataFolder);
        for (const char* psz : kStarted)
          if (CountOf(strLog, psz) <= nStarts) return false;
        return true;
      },
      limit);
  return bStarted ? NumberAfter(server->Err().Text(), "Connection service started on port ") : -1;
}

}  // namespace apptest
