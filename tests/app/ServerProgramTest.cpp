// The built program as a user runs it: on a data folder of its own with test ports, linked to
// by a console that speaks the link protocol, closed by signals and by the control command.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/P3Parser.h"
#include "foundation/Parameters.h"
#include "kernel/KernelTestSupport.h"
#include "kernel/LinkProtocol.h"
#include "kernel/LinkTestSupport.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"
#include "kernel/Package.h"
#include "model/BaseTrack.h"
#include "app/LinkedConsoleSupport.h"
#include "app/ServerProcessSupport.h"
#include "app/ShapedCable.h"
#include "app/SystemBusStandIn.h"
#include "platform/TcpSocket.h"
#include "platform/UdpSocket.h"

namespace fs = std::filesystem;
using apptest::CProgramRun;

namespace {

constexpr int64_t kConsoleComputer = 0x00000A0B0C0D0E0F;
constexpr uint32_t kConsoleProcess = 4242;
constexpr uint16_t kConsoleModule = 0x30;

// A console linked to the server: it sends File Server requests and waits for their replies.
// Its handshake claims the computer, process and role given.
class CFileConsole {
 public:
  explicit CFileConsole(int64_t nComputerId = kConsoleComputer, uint32_t nProcessId = kConsoleProcess,
                        uint32_t nRole = 3)
      : m_nComputerId(nComputerId), m_nProcessId(nProcessId), m_nRole(nRole) {}
  // From the local address given (0: the system's choice).
  bool Link(uint16_t nPort, uint32_t nLocalAddress = 0) {
    return m_peer.Connect(nPort, nLocalAddress) && Handshake();
  }
  // To a server elsewhere (network byte order), from a socket made beforehand where it is to be.
  bool LinkTo(uint32_t nAddress, uint16_t nPort) { return m_peer.ConnectTo(nAddress, nPort) && Handshake(); }
  bool Handshake() {
    if (!m_peer.SendHandshake(linktest::PeerHandshake(m_nComputerId, m_nProcessId, m_nRole))) return false;
    return m_peer.ReadHandshake(m_server);
  }
  // The server's handshake.
  const CLinkHandshake& Server() const { return m_server; }
  // Before Link: the console's receive buffer, so that the server can send it only as fast as
  // it reads.
  bool LimitReceiveBuffer(int nBytes) {
    return m_peer.Socket().Create() &&
           setsockopt(m_peer.Socket().GetHandle(), SOL_SOCKET, SO_RCVBUF, &nBytes, sizeof nBytes) == 0;
  }
  // Sends a File Server request without waiting for its reply.
  bool Send(uint16_t nId, const std::function<void(CMessage&)>& fnPayload) {
    CMessage request(nId, CModuleAddress(1, m_server.nProcessId, m_server.nComputerId));
    request.SetSource(CModuleAddress(kConsoleModule, m_nProcessId, m_nComputerId));
    request.m_nInnerId = ++m_nInnerId;
    fnPayload(request);
    return m_peer.SendFrame(request);
  }
  linktest::CRawPeer& Peer() { return m_peer; }
  // The reply to the request (id, payload), skipping whatever else the server sends.
  std::unique_ptr<CMessage> Ask(uint16_t nId, const std::function<void(CMessage&)>& fnPayload) {
    CMessage request(nId, CModuleAddress(1, m_server.nProcessId, m_server.nComputerId));
    request.SetSource(CModuleAddress(kConsoleModule, m_nProcessId, m_nComputerId));
    request.m_nInnerId = ++m_nInnerId;
    fnPayload(request);
    if (!m_peer.SendFrame(request)) return nullptr;
    // Other frames that keep coming never stand in for the reply.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (;;) {
      if (std::chrono::steady_clock::now() > deadline) return nullptr;
      std::unique_ptr<CMessage> p = m_peer.ReadFrame();
      if (!p) return nullptr;
      if (p->m_nId == nId && p->m_nInnerId == m_nInnerId) return p;
    }
  }
  // A request to the server's kernel, as a console's kernel sends it.
  bool SendToKernel(uint16_t nId, const std::function<void(CMessage&)>& fnPayload) {
    CMessage request(nId, CModuleAddress(0, m_server.nProcessId, m_server.nComputerId));
    request.SetSource(CModuleAddress(0, m_nProcessId, m_nComputerId));
    fnPayload(request);
    return m_peer.SendFrame(request);
  }
  // Status and text of a write or delete.
  std::pair<uint32_t, std::string> Write(int32_t nKind, const std::string& strPath, const std::string& strData) {
    auto p = Ask(MSG_FILE_WRITE, [&](CMessage& m) {
      m.WriteInt(7).WriteInt(nKind).WriteString(strPath).WriteUInt(0).WriteUInt(1);
      m.WriteUInt(static_cast<uint32_t>(strData.size())).WriteBytes(strData.data(), static_cast<uint32_t>(strData.size()));
    });
    return Status(p.get());
  }
  std::pair<uint32_t, std::string> Delete(int32_t nKind, const std::string& strPath) {
    auto p = Ask(MSG_FILE_DELETE, [&](CMessage& m) { m.WriteInt(8).WriteInt(nKind).WriteString(strPath); });
    return Status(p.get());
  }
  // The content read, or "!" and the reply's text.
  std::string Read(int32_t nKind, const std::string& strPath) {
    auto p = Ask(MSG_FILE_READ, [&](CMessage& m) { m.WriteInt(9).WriteInt(nKind).WriteString(strPath); });
    if (!p) return "(no reply)";
    p->GetInt();
    if (p->GetUInt() != 1) return "!" + p->GetString();
    p->GetString();
    std::string strData(static_cast<size_t>(p->GetInt()), '\0');
    p->ReadBytes(strData.data(), static_cast<uint32_t>(strData.size()));
    return p->IsFailed() ? "(short reply)" : strData;
  }
  // The names of the entries, each with its folder text.
  std::vector<std::string> List(int32_t nKind, const std::string& strPath) {
    auto p = Ask(MSG_FILE_LIST, [&](CMessage& m) { m.WriteInt(10).WriteInt(nKind).WriteString(strPath); });
    std::vector<std::string> names;
    if (!p) return names;
    p->GetInt();
    const uint32_t nCount = p->GetUInt();
    for (uint32_t i = 0; i < nCount && !p->IsFailed(); ++i) {
      p->GetInt();
      p->GetInt();
      const std::string strName = p->GetString();
      const std::string strFolder = p->GetString();
      p->GetString();
      p->GetUInt();
      p->GetUInt();
      p->GetInt();
      p->GetInt();
      names.push_back(strFolder.empty() ? strName : strFolder + "\\" + strName);
    }
    return names;
  }

 private:
  static std::pair<uint32_t, std::string> Status(CMessage* p) {
    if (!p) return {99, "(no reply)"};
    p->GetInt();
    const uint32_t nStatus = p->GetUInt();
    return {nStatus, p->GetString()};
  }
  int64_t m_nComputerId;
  uint32_t m_nProcessId;
  uint32_t m_nRole;
  linktest::CRawPeer m_peer;
  CLinkHandshake m_server;
  int64_t m_nInnerId = 0;
};

// A process on the discovery port: it holds the port (the server shares it), broadcasts a
// query and keeps every record it hears.
class CDiscoveryPeer : public CP3Parser {
 public:
  CDiscoveryPeer() {
    platform::CUdpSocket::EOpenStep step;
    int nError = 0;
    EXPECT_TRUE(m_socket.Open(0, 0, step, nError)) << nError;
  }
  uint16_t GetPort() const { return m_socket.GetLocalPort(); }
  // Asks the servers for their host name under the query id.
  void Query(int64_t nId) {
    CP3Record* pQuery = BeginRecord(1, 0);
    pQuery->AddField(1);
    pQuery->AddField(15)->WriteInt64(nId);
    const std::vector<uint8_t> bytes = EndRecord();
    EXPECT_TRUE(m_socket.SendTo(bytes.data(), bytes.size(), 0xFFFFFF7F, GetPort()));
  }
  // The host name in the answer to the query, empty when none came in time.
  std::string HearAnswer(int64_t nId, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      bool bWoken = false;
      if (m_socket.WaitReadable(50, bWoken) == platform::ESocketStatus::kOk) {
        uint8_t buffer[2048];
        size_t n = 0;
        uint32_t nFrom = 0;
        uint16_t nFromPort = 0;
        bool bTooLarge = false;
        while (m_socket.ReceiveFrom(buffer, sizeof buffer, n, nFrom, nFromPort, bTooLarge) ==
               platform::ESocketStatus::kOk) {
          Feed(buffer, n, 0);
          ClearInput();
        }
      }
      for (auto& p : m_heard) {
        CP3Field* pFirst = p->GetFirstField();
        if (pFirst && pFirst->GetLength() > 0 && p->GetField(15) && p->GetField(15)->GetInt64() == nId)
          return p->GetField(1)->GetString();
      }
    }
    return std::string();
  }

 protected:
  void OnRecord(uint64_t) override { m_heard.push_back(PopRecord()); }

 private:
  platform::CUdpSocket m_socket;
  std::vector<std::unique_ptr<CP3Record>> m_heard;
};

// Reads what a console is sent at a steady rate (below).
class CSteadyReader;

class ServerProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_data = m_root.Path() / "data";
    apptest::WriteTestConfiguration(m_data);
    fs::create_directories(m_root.Path() / "outside");
  }
  std::vector<std::string> Args() const { return {"--data", m_data.string()}; }
  // Adds a key to the kernel's settings file.
  void AddSetting(const std::string& strKey, const std::string& strValue) {
    std::string strConfig = apptest::ReadFile(m_data / "Config" / "Server.xml");
    strConfig.insert(strConfig.find("</Kernel>"), "<" + strKey + ">" + strValue + "</" + strKey + ">\r\n");
    std::ofstream(m_data / "Config" / "Server.xml", std::ios::binary | std::ios::trunc) << strConfig;
  }
  bool WaitForLog(const std::string& strText) {
    return apptest::WaitUntil([&] { return LogText().find(strText) != std::string::npos; });
  }
  // A peer of the role given, linked from 127.0.0.2 (outside the allowed addresses), asks for a
  // shutdown: refused and logged, the server runs on until it is closed.
  void ExpectShutdownFromOutsiderRefused(CProgramRun& server, int nPort, uint32_t nRole) {
    CFileConsole outsider(kConsoleComputer, kConsoleProcess, nRole);
    ASSERT_TRUE(outsider.Link(static_cast<uint16_t>(nPort), linktest::kOtherLoopback));
    ASSERT_TRUE(outsider.SendToKernel(MSG_SHUTDOWN_REQUEST, [](CMessage& m) { m.WriteUInt(1); }));
    EXPECT_TRUE(WaitForLog("Refused request 0x1010 from 127.0.0.2")) << LogText();
    EXPECT_FALSE(server.HasExited());
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitExit(), 0) << server.Err().Text();
  }
  std::vector<std::string> Control(const std::string& strCommand) const {
    return {"--data", m_data.string(), "ctl", strCommand};
  }
  // Starts the server and waits until its modules run; the connection port.
  // Nine consoles taking their replies at 64 kB a second hoard the File Server's total (below).
  void StartWithHoarders(std::unique_ptr<CProgramRun>& pServer, int& nPort,
                         std::vector<std::unique_ptr<CFileConsole>>& slow,
                         std::vector<std::unique_ptr<CSteadyReader>>& readers);
  int StartServer(CProgramRun& server) {
    EXPECT_TRUE(server.IsStarted());
    EXPECT_TRUE(server.Err().WaitForText("Connection service started on port ")) << server.Err().Text();
    EXPECT_TRUE(apptest::WaitUntil([&] { return LogText().find("modulestart") != std::string::npos; }))
        << LogText();
    return apptest::NumberAfter(server.Err().Text(), "Connection service started on port ");
  }
  // Every log file of the data folder.
  std::string LogText() const {
    std::string strText;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(m_data / "Log", ec))
      if (entry.path().extension() == ".log") strText += apptest::ReadFile(entry.path());
    return strText;
  }
  // The lines of the log with that label.
  std::vector<std::string> LogLines(const std::string& strLabel) const {
    std::vector<std::string> lines;
    const std::string strText = LogText();
    size_t nStart = 0;
    while (nStart < strText.size()) {
      size_t nEnd = strText.find('\n', nStart);
      if (nEnd == std::string::npos) nEnd = strText.size();
      const std::string strLine = strText.substr(nStart, nEnd - nStart);
      const size_t nTab = strLine.find('\t');
      if (nTab != std::string::npos && strLine.compare(nTab + 1, strLabel.size() + 1, strLabel + "\t") == 0)
        lines.push_back(strLine);
      nStart = nEnd + 1;
    }
    return lines;
  }

  // Refused with the system's reason and the folder, never taken for a running server.
  void ExpectFolderRefused(const fs::path& folder, const std::string& strReason) {
    CProgramRun server({"--data", folder.string()});
    EXPECT_EQ(server.WaitExit(), 1) << server.Err().Text();
    server.Err().WaitEnd();
    const std::string strError = server.Err().Text();
    EXPECT_NE(strError.find("The data folder " + folder.string() + "/ cannot be used"), std::string::npos)
        << strError;
    EXPECT_NE(strError.find(strReason), std::string::npos) << strError;
    EXPECT_EQ(strError.find("already a server running"), std::string::npos) << strError;
  }

  kerneltest::CTempFolder m_root;
  fs::path m_data;
  apptest::CScopedVariable m_noBus{"DBUS_SYSTEM_BUS_ADDRESS", apptest::NoSystemBus(m_root.Path())};
};

TEST_F(ServerProgramTest, ConsoleListsWritesReadsAndDeletesAndEveryEscapeIsRefused) {
  CProgramRun server(Args());
  const int nPort = StartServer(server);
  ASSERT_GT(nPort, 0);
  CFileConsole console;
  ASSERT_TRUE(console.Link(static_cast<uint16_t>(nPort)));

  EXPECT_EQ(console.Write(1, "upload.txt", "hello, server"), std::make_pair(1u, std::string("upload.txt")));
  EXPECT_EQ(apptest::ReadFile(m_data / "upload.txt"), "hello, server");
  EXPECT_EQ(console.Read(1, "upload.txt"), "hello, server");
  const std::vector<std::string> names = console.List(1, "");
  EXPECT_NE(std::find(names.begin(), names.end(), "upload.txt"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "Config\\Server.xml"), names.end());
  const std::string strFull = m_data.string() + "/upload.txt";
  EXPECT_EQ(console.Delete(1, "upload.txt"), std::make_pair(1u, strFull));
  EXPECT_FALSE(fs::exists(m_data / "upload.txt"));
  EXPECT_EQ(console.Read(1, "upload.txt"), "!Cannot find file:\r\n" + strFull);

  // Every way out of the folders, and the program itself, stays out of reach.
  fs::create_symlink(m_root.Path() / "outside", m_data / "escape");
  const fs::path program = VELION_SERVER_PROGRAM;
  const auto nProgramSize = fs::file_size(program);
  struct SCase {
    int32_t nKind;
    std::string strPath;
  } cases[] = {
      {1, "../outside/a.txt"},
      {1, m_root.Path().string() + "/outside/b.txt"},
      {1, "escape/c.txt"},
      {7, "d.txt"},
      {0, program.filename().string()},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.strPath);
    const auto written = console.Write(c.nKind, c.strPath, "evil");
    EXPECT_EQ(written.first, 0u);
    EXPECT_EQ(written.second.rfind("Unable to open file:\r\n", 0), 0u) << written.second;
    EXPECT_EQ(console.Delete(c.nKind, c.strPath).first, 0u);
  }
  EXPECT_TRUE(fs::is_empty(m_root.Path() / "outside"));
  EXPECT_EQ(fs::file_size(program), nProgramSize);
  EXPECT_TRUE(console.List(7, "").empty());
  EXPECT_TRUE(console.List(1, "escape").empty());

  // The report signal writes the server information to the log.
  server.Signal(SIGUSR1);
  EXPECT_TRUE(apptest::WaitUntil([&] { return LogLines("serverinfo").size() >= 7; })) << LogText();
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(), 0) << server.Err().Text();

  // What the day's log tells of the run.
  for (const char* pszLabel : {"application", "release", "version", "ipaddress", "allusersdir", "modulestart",
                               "modulestop", "filewrite", "filedelete", "shutdown"}) {
    EXPECT_FALSE(LogLines(pszLabel).empty()) << pszLabel << "\n" << LogText();
  }
  const std::vector<std::string> balloons = LogLines("balloon");
  ASSERT_FALSE(balloons.empty()) << LogText();
  EXPECT_NE(balloons[0].find("successfully started"), std::string::npos) << balloons[0];
  EXPECT_GE(LogLines("filerefused").size(), 10u) << LogText();
  // Without a login manager suspend cannot be refused: said once, and the server ran on.
  const std::vector<std::string> standby = LogLines("standby");
  ASSERT_EQ(standby.size(), 1u) << LogText();
  EXPECT_NE(standby[0].find("Suspend cannot be refused"), std::string::npos) << standby[0];
  EXPECT_NE(standby[0].find("no system bus"), std::string::npos) << standby[0];
  EXPECT_NE(LogLines("shutdown")[0].find("SIGTERM"), std::string::npos);
  // The control socket goes with the server; the lock file stays for the next start.
  EXPECT_FALSE(fs::exists(fs::symlink_status(m_data / "VLN_Velion_PROGRAM0.ctl")));
}

// Servers on data folders of their own run side by side, and would each steer the computer's
// shared program clock to its own decoders' time base: of two running together, at least one
// says it keeps a clock of its own (the second; or the first, when another server on this
// computer had the clock as it started, which may have ended since).
TEST_F(ServerProgramTest, OfTwoServersSideBySideOneKeepsAClockOfItsOwn) {
  CProgramRun server(Args());
  ASSERT_GT(StartServer(server), 0);
  const fs::path other = m_root.Path() / "other";
  apptest::WriteTestConfiguration(other);
  CProgramRun second({"--data", other.string()});
  EXPECT_TRUE(second.Err().WaitForText("Connection service started on port ")) << second.Err().Text();
  const std::string strOwn = "Another server on this computer steers the shared program clock: this server keeps a "
                             "clock of its own. (";
  const bool bFirst = server.Err().Text().find(strOwn + m_data.string()) != std::string::npos;
  const bool bSecond = second.Err().Text().find(strOwn + other.string()) != std::string::npos;
  EXPECT_TRUE(bFirst || bSecond) << server.Err().Text() << "\n" << second.Err().Text();
}

TEST_F(ServerProgramTest, SecondInstanceIsRefusedAndCloseNeedsTheWord) {
  // The program folder is closed to consoles here.
  std::ofstream(m_data / "Config" / "Module0001.xml")
      << "<?xml version=\"1.0\"?>\r\n<settings>\r\n<ProgramFolderWrites>refuse</ProgramFolderWrites>\r\n</settings>\r\n";
  CProgramRun server(Args());
  const int nPort = StartServer(server);
  ASSERT_GT(nPort, 0);

  CProgramRun second(Args());
  EXPECT_EQ(second.WaitExit(), 1);
  EXPECT_NE(second.Err().Text().find("There's already a server running."), std::string::npos) << second.Err().Text();
  // A program of the server's user tells that one runs on the folder by its lock file's lock.
  const int nLock = open((m_data / "VLN_Velion_PROGRAM0").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(nLock, 0);
  EXPECT_NE(flock(nLock, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);
  close(nLock);

  // The first one still serves.
  CProgramRun info(Control("info"));
  EXPECT_EQ(info.WaitExit(), 0) << info.Err().Text();
  info.Out().WaitEnd();
  EXPECT_NE(info.Out().Text().find("Server Information"), std::string::npos) << info.Out().Text();
  EXPECT_NE(info.Out().Text().find("File Server"), std::string::npos);
  EXPECT_NE(info.Out().Text().find("yes"), std::string::npos);
  CFileConsole console;
  ASSERT_TRUE(console.Link(static_cast<uint16_t>(nPort)));
  EXPECT_EQ(console.Write(0, "velion-upload-test.lang", "x").first, 0u);
  EXPECT_FALSE(fs::exists(fs::path(VELION_SERVER_PROGRAM).parent_path() / "velion-upload-test.lang"));

  // Without the word nothing changes.
  for (const char* pszAnswer : {"no\n", "y\n", "", "YES\n"}) {
    CProgramRun close(Control("close"), pszAnswer);
    EXPECT_EQ(close.WaitExit(), 1) << pszAnswer;
    close.Out().WaitEnd();
    EXPECT_NE(close.Out().Text().find("Do you really want to close"), std::string::npos) << close.Out().Text();
    EXPECT_NE(close.Out().Text().find("keeps running"), std::string::npos) << close.Out().Text();
  }
  EXPECT_FALSE(server.HasExited());
  CProgramRun again(Control("info"));
  EXPECT_EQ(again.WaitExit(), 0);

  CProgramRun close({"--data", m_data.string(), "ctl", "close", "yes"});
  EXPECT_EQ(close.WaitExit(), 0) << close.Err().Text();
  EXPECT_EQ(server.WaitExit(), 0) << server.Err().Text();
  EXPECT_NE(LogLines("shutdown")[0].find("control command"), std::string::npos) << LogText();

  // With the server gone, the control command says so.
  CProgramRun late(Control("info"));
  EXPECT_EQ(late.WaitExit(), 1);
  EXPECT_NE(late.Err().Text().find("No server answers"), std::string::npos) << late.Err().Text();
}

// A console that links the moment the link port opens and sends its subscriptions and two view
// opens at once, without waiting for any answer, is answered at every start: the server takes
// it only once its modules are registered, so none of its requests reaches a module that is not
// there yet (such a request was dropped, unanswered, with a "not implemented" line). Each start
// is one chance of that race, so the server is started again and again on its data folder.
TEST_F(ServerProgramTest, AConsoleThatAsksTheMomentThePortOpensIsAnsweredAtEveryStart) {
  constexpr uint16_t kDataManager = 4, kResultManager = 5;
  for (int nStart = 1; nStart <= 10; ++nStart) {
    SCOPED_TRACE("start " + std::to_string(nStart));
    CProgramRun server(Args());
    ASSERT_TRUE(server.IsStarted());
    ASSERT_TRUE(server.Err().WaitForText("Connection service started on port ")) << server.Err().Text();
    const int nPort = apptest::NumberAfter(server.Err().Text(), "Connection service started on port ");
    apptest::CLinkedConsole console;
    ASSERT_TRUE(console.Link(static_cast<uint16_t>(nPort)));
    ASSERT_TRUE(
        console.Send(kResultManager, MSG_SUBSCRIBE, [](CMessage& m) { m.WriteUInt(1).WriteUInt(0x01010000); }));
    ASSERT_TRUE(
        console.Send(kDataManager, MSG_SUBSCRIBE, [](CMessage& m) { m.WriteUInt(1).WriteUInt(kDataProtocolWord); }));
    for (int32_t nHandle : {1, 2})
      ASSERT_TRUE(console.Send(kResultManager, MSG_VIEW_OPEN, [nHandle](CMessage& m) {
        CParameters params;
        params.Set("Screen", nHandle);
        m.WriteString("lgView_Info").WriteInt(nHandle);
        params.Serialize(m, false);
      }));
    // An answer of the module; for a view, the one that names the handle first.
    auto from = [&](uint16_t nId, uint16_t nModule, int64_t nHandle) {
      for (const auto& p : console.Seen(nId)) {
        p->Rewind();
        if (p->m_From.nModuleId != nModule) continue;
        if (nHandle < 0 || p->GetUInt() == static_cast<uint32_t>(nHandle)) return true;
      }
      return false;
    };
    EXPECT_TRUE(console.PumpUntil(
        [&] {
          return from(MSG_SUBSCRIBE, kResultManager, -1) && from(MSG_SUBSCRIBE, kDataManager, -1) &&
                 from(MSG_VIEW_OPEN, kResultManager, 1) && from(MSG_VIEW_OPEN, kResultManager, 2);
        },
        std::chrono::seconds(30)));
    server.Signal(SIGTERM);
    ASSERT_EQ(server.WaitExit(), 0) << server.Err().Text();
    EXPECT_EQ(server.Err().Text().find("not implemented"), std::string::npos) << server.Err().Text();
  }
}

TEST_F(ServerProgramTest, TimeServiceAndDiscoveryAnswerOnTheirPorts) {
  CDiscoveryPeer peer;
  apptest::WriteTestConfiguration(m_data, peer.GetPort());
  CProgramRun server(Args());
  ASSERT_GT(StartServer(server), 0);
  const int nTimePort = apptest::NumberAfter(server.Err().Text(), "Time-synchronization service started on port ");
  ASSERT_GT(nTimePort, 0) << server.Err().Text();

  // RFC 868: seconds since 1900, big-endian, and the connection closes.
  platform::CTcpSocket socket;
  ASSERT_EQ(socket.Connect(0x0100007F, static_cast<uint16_t>(nTimePort), 10000), platform::ESocketStatus::kOk);
  uint8_t answer[4];
  ASSERT_EQ(socket.ReceiveAll(answer, 4, 10000), platform::ESocketStatus::kOk);
  const int64_t nSince1900 = (int64_t{answer[0]} << 24) | (answer[1] << 16) | (answer[2] << 8) | answer[3];
  EXPECT_NEAR(static_cast<double>(nSince1900 - 2208988800LL), static_cast<double>(std::time(nullptr)), 5.0);
  for (const char* pszRdate : {"/usr/sbin/rdate", "/usr/bin/rdate"}) {
    if (access(pszRdate, X_OK) != 0) continue;
    CProgramRun rdate({"-p", "-o", std::to_string(nTimePort), "127.0.0.1"}, std::string(), pszRdate);
    EXPECT_EQ(rdate.WaitExit(), 0) << rdate.Err().Text();
    rdate.Out().WaitEnd();
    char szYear[8];
    const std::time_t now = std::time(nullptr);
    std::strftime(szYear, sizeof szYear, "%Y", std::gmtime(&now));
    EXPECT_NE(rdate.Out().Text().find(szYear), std::string::npos) << rdate.Out().Text();
    break;
  }

  // The server answers a query on the discovery port with its host name.
  std::string strHost;
  for (int64_t nId = 4711; nId < 4716 && strHost.empty(); ++nId) {
    peer.Query(nId);
    strHost = peer.HearAnswer(nId, std::chrono::seconds(3));
  }
  char szHost[256] = {};
  gethostname(szHost, sizeof szHost - 1);
  EXPECT_EQ(strHost, szHost);

  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(), 0) << server.Err().Text();
}

TEST_F(ServerProgramTest, InterruptAndHangUpCloseTheServerCleanly) {
  for (int nSignal : {SIGINT, SIGHUP}) {
    CProgramRun server(Args());
    ASSERT_GT(StartServer(server), 0);
    server.Signal(nSignal);
    EXPECT_EQ(server.WaitExit(), 0) << nSignal << "\n" << server.Err().Text();
  }
}

TEST_F(ServerProgramTest, ServiceThatCannotStartEndsTheProgramWithAFailureAndNeverClaimsSuccess) {
  // A port that another program holds.
  const int fdTaken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t nLength = sizeof address;
  ASSERT_EQ(bind(fdTaken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(fdTaken, 1), 0);
  ASSERT_EQ(getsockname(fdTaken, reinterpret_cast<sockaddr*>(&address), &nLength), 0);
  const std::string strTaken = std::to_string(ntohs(address.sin_port));

  struct SCase {
    const char* pszName;
    std::string strConnection;
    std::string strReason;
  } cases[] = {
      {"port that does not read", "<ConnectionPort>not a port</ConnectionPort>", "ConnectionPort"},
      {"port taken", "<ConnectionPort>" + strTaken + "</ConnectionPort><ConnectionAddress>127.0.0.1</ConnectionAddress>",
       "Could not start the Socket Listener on port " + strTaken},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    fs::remove_all(m_data / "Log");
    std::ofstream(m_data / "Config" / "Server.xml") << "<?xml version=\"1.0\"?>\r\n<Kernel>\r\n" << c.strConnection
                                                        << "\r\n<TimeServicePort>0</TimeServicePort>\r\n"
                                                           "<DiscoveryPort>0</DiscoveryPort>\r\n</Kernel>\r\n";
    CProgramRun server(Args());
    EXPECT_EQ(server.WaitExit(), 1) << server.Err().Text();
    server.Err().WaitEnd();
    const std::string strError = server.Err().Text();
    EXPECT_NE(strError.find(c.strReason), std::string::npos) << strError;
    EXPECT_FALSE(LogLines("serviceserror").empty()) << LogText();
    // Nothing said that it started, nor took the lock that only a running server holds.
    EXPECT_EQ(strError.find("successfully started"), std::string::npos) << strError;
    EXPECT_TRUE(LogLines("balloon").empty()) << LogText();
    EXPECT_TRUE(LogLines("standby").empty()) << LogText();
  }
  close(fdTaken);
}

TEST_F(ServerProgramTest, SuspendIsRefusedThroughTheLoginManagerWhileTheServerRuns) {
  apptest::CSystemBusStandIn bus(m_root.Path());
  if (!bus.IsRunning()) GTEST_SKIP() << bus.Failure();
  apptest::CScopedVariable busAddress("DBUS_SYSTEM_BUS_ADDRESS", bus.Address());
  CProgramRun server(Args());
  ASSERT_GT(StartServer(server), 0);
  ASSERT_TRUE(apptest::WaitUntil([&] { return !LogLines("standby").empty(); })) << LogText();
  EXPECT_NE(LogLines("standby")[0].find("cannot go to standby while Velion Cycling is timing"), std::string::npos)
      << LogText();
  const std::vector<apptest::CSystemBusStandIn::SRequest> requests = bus.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].strWhat, "sleep");
  EXPECT_EQ(requests[0].strMode, "block");
  EXPECT_EQ(requests[0].strWho, "Velion Cycling");
  EXPECT_TRUE(bus.IsLockHeld(0));

  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(), 0) << server.Err().Text();
  EXPECT_FALSE(bus.IsLockHeld(0));
  EXPECT_EQ(LogLines("standby").size(), 1u) << LogText();
}

TEST_F(ServerProgramTest, ControlCommandsWhereNoServerRunsCreateNothing) {
  const fs::path missing = m_root.Path() / "missing" / "data";
  for (const char* pszCommand : {"info", "start-console", "close"}) {
    SCOPED_TRACE(pszCommand);
    CProgramRun control({"--data", missing.string(), "ctl", pszCommand}, "yes\n");
    EXPECT_EQ(control.WaitExit(), 1);
    control.Err().WaitEnd();
    EXPECT_NE(control.Err().Text().find("No server answers"), std::string::npos) << control.Err().Text();
    EXPECT_FALSE(fs::exists(m_root.Path() / "missing"));
  }
}

TEST_F(ServerProgramTest, DataFolderThatCannotHoldTheLockIsReportedWithTheSystemsReason) {
  // Both fail for root as well: a folder where the lock file belongs, a folder below a file.
  fs::create_directories(m_data / "VLN_Velion_PROGRAM0");
  ExpectFolderRefused(m_data, "Is a directory");
  std::ofstream(m_root.Path() / "plain") << "not a folder";
  ExpectFolderRefused(m_root.Path() / "plain" / "data", "Not a directory");
}

TEST_F(ServerProgramTest, ReadOnlyDataFolderIsReportedWithTheSystemsReason) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into a read-only folder; the test above covers root";
  fs::permissions(m_data, fs::perms::owner_read | fs::perms::owner_exec);
  ExpectFolderRefused(m_data, "Permission denied");
  fs::permissions(m_data, fs::perms::owner_all);
}

// The README's example of "Config/Server.xml" with the value of one key changed.
std::string ReadmeServerXml() {
  const std::string strReadme = apptest::ReadFile(fs::path(VELION_SOURCE_DIR) / "README.md");
  const size_t nSection = strReadme.find("### Kernel settings: `Config/Server.xml`");
  const size_t nBegin = strReadme.find("    <?xml", nSection);
  const size_t nEnd = strReadme.find("    </Kernel>\n", nBegin);
  if (nSection == std::string::npos || nBegin == std::string::npos || nEnd == std::string::npos) return {};
  std::string strXml;
  size_t nLine = nBegin;
  while (nLine <= nEnd) {
    const size_t nNext = strReadme.find('\n', nLine);
    strXml += strReadme.substr(nLine + 4, nNext - nLine - 4) + "\r\n";
    nLine = nNext + 1;
  }
  return strXml;
}

bool SetElement(std::string& strXml, const std::string& strKey, const std::string& strValue) {
  const size_t nOpen = strXml.find("<" + strKey + ">");
  const size_t nClose = strXml.find("</" + strKey + ">");
  if (nOpen == std::string::npos || nClose == std::string::npos) return false;
  const size_t nStart = nOpen + strKey.size() + 2;
  strXml.replace(nStart, nClose - nStart, strValue);
  return true;
}

TEST_F(ServerProgramTest, ServerXmlOfTheReadmeIsReadWithEveryKeyItDocuments) {
  std::string strXml = ReadmeServerXml();
  ASSERT_FALSE(strXml.empty()) << "no example in the README";
  // Every key of the README's table is in the example.
  const std::string strReadme = apptest::ReadFile(fs::path(VELION_SOURCE_DIR) / "README.md");
  const size_t nTable = strReadme.find("| Key | Default | Meaning |", strReadme.find("### Kernel settings"));
  ASSERT_NE(nTable, std::string::npos);
  size_t nRow = strReadme.find('\n', nTable) + 1;
  int nKeys = 0;
  for (nRow = strReadme.find('\n', nRow) + 1; strReadme.compare(nRow, 3, "| \"") == 0;
       nRow = strReadme.find('\n', nRow) + 1) {
    const std::string strKey = strReadme.substr(nRow + 3, strReadme.find('"', nRow + 3) - nRow - 3);
    EXPECT_NE(strXml.find("<" + strKey + ">"), std::string::npos) << strKey;
    ++nKeys;
  }
  EXPECT_GE(nKeys, 20);

  // On this computer's loopback and a free port of the test's choice.
  const int fdFree = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t nLength = sizeof address;
  ASSERT_EQ(bind(fdFree, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(getsockname(fdFree, reinterpret_cast<sockaddr*>(&address), &nLength), 0);
  close(fdFree);
  const int nPort = ntohs(address.sin_port);
  for (const auto& [pszKey, strValue] : std::vector<std::pair<const char*, std::string>>{
           {"ConnectionPort", std::to_string(nPort)},
           {"ConnectionAddress", "127.0.0.1"},
           {"TimeServicePort", "0"},
           {"TimeServiceBindAddress", "127.0.0.1"},
           {"DiscoveryPort", "0"},
           {"DiscoveryBroadcast", "127.255.255.255"},
           {"PeerCommands", "refuse"}}) {
    ASSERT_TRUE(SetElement(strXml, pszKey, strValue)) << pszKey;
  }
  std::ofstream(m_data / "Config" / "Server.xml") << strXml;

  CProgramRun server(Args());
  EXPECT_EQ(StartServer(server), nPort) << server.Err().Text();
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(), 0) << server.Err().Text();
  // Every value read, and every key still there after the stop's write.
  EXPECT_TRUE(LogLines("configerror").empty()) << LogText();
  const std::string strSaved = apptest::ReadFile(m_data / "Config" / "Server.xml");
  EXPECT_NE(strSaved.find("<PeerCommands>refuse</PeerCommands>"), std::string::npos) << strSaved;
  EXPECT_NE(strSaved.find("<ConnectionPort>" + std::to_string(nPort) + "</ConnectionPort>"), std::string::npos);
}

// The server's secrets and the files it holds open stay out of a console's reach: the
// appliance password is neither read nor replaced, the passing file is neither deleted nor
// written and keeps its passings over a restart; reading it for an export still works.
TEST_F(ServerProgramTest, TheFileServerKeepsTheSecretsAndTheLivePassingFile) {
  // A passing file of three passings as the server writes it: version word, 65-byte records
  // (id first, the transponder at byte 17).
  std::string strPassings("\0\0\0\x04", 4);
  for (int32_t nId = 0; nId < 3; ++nId) {
    std::string strRecord(65, '\0');
    std::memcpy(&strRecord[0], &nId, 4);
    const uint32_t nTransponder = 1001 + static_cast<uint32_t>(nId);
    std::memcpy(&strRecord[17], &nTransponder, 4);
    strPassings += strRecord;
  }
  fs::create_directories(m_data / "Data");
  std::ofstream(m_data / "Data" / "Passings.data", std::ios::binary) << strPassings;
  const fs::path password = m_data / "Config" / "QXPassword";
  std::ofstream(password) << "appliance-secret";
  fs::permissions(password, fs::perms::owner_read | fs::perms::owner_write);

  CProgramRun server(Args());
  const int nPort = StartServer(server);
  ASSERT_GT(nPort, 0);
  CFileConsole console;
  ASSERT_TRUE(console.Link(static_cast<uint16_t>(nPort)));
  const std::string strData = m_data.string() + "/";
  EXPECT_EQ(console.Read(1, "Config/QXPassword"), "!Cannot find file:\r\n" + strData + "Config/QXPassword");
  EXPECT_EQ(console.Write(1, "Config/QXPassword", "mine").first, 0u);
  EXPECT_EQ(console.Read(1, "Data/Passings.data"), strPassings);
  EXPECT_EQ(console.Delete(1, "Data/Passings.data"),
            std::make_pair(0u, "Unable to delete file:\r\n" + strData + "Data/Passings.data"));
  EXPECT_EQ(console.Write(1, "Data\\Passings.data", "").first, 0u);
  EXPECT_TRUE(apptest::WaitUntil([&] { return LogLines("filerefused").size() == 4; })) << LogText();

  server.Signal(SIGTERM);
  ASSERT_EQ(server.WaitExit(), 0) << server.Err().Text();
  CProgramRun again(Args());
  ASSERT_GT(StartServer(again), 0);
  again.Signal(SIGTERM);
  ASSERT_EQ(again.WaitExit(), 0) << again.Err().Text();
  EXPECT_EQ(apptest::ReadFile(m_data / "Data" / "Passings.data"), strPassings);
  EXPECT_EQ(apptest::ReadFile(password), "appliance-secret");
}

// Over a link, a shutdown request counts only from the addresses in "PeerCommandsAllow" (by
// default this computer and its networks).
TEST_F(ServerProgramTest, AShutdownRequestFromALinkOutsideTheAllowedAddressesIsRefused) {
  struct SCase {
    const char* pszAllow;  // null: the default
    bool bStops;
  } cases[] = {{"192.0.2.0/24", false}, {nullptr, true}};
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszAllow ? c.pszAllow : "default");
    apptest::WriteTestConfiguration(m_data);
    if (c.pszAllow) AddSetting("PeerCommandsAllow", c.pszAllow);
    CProgramRun server(Args());
    const int nPort = StartServer(server);
    ASSERT_GT(nPort, 0);
    CFileConsole console;
    ASSERT_TRUE(console.Link(static_cast<uint16_t>(nPort)));
    ASSERT_TRUE(console.SendToKernel(MSG_SHUTDOWN_REQUEST, [](CMessage& m) { m.WriteUInt(1); }));
    if (c.bStops) {
      EXPECT_EQ(server.WaitExit(), 0) << server.Err().Text();
      continue;
    }
    ASSERT_TRUE(WaitForLog("Refused request 0x1010 from 127.0.0.1")) << LogText();
    // Still serving.
    EXPECT_FALSE(console.List(1, "").empty());
    EXPECT_FALSE(server.HasExited());
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitExit(), 0) << server.Err().Text();
  }
}

// Whatever computer a peer claims in its handshake, its commands are judged by the address its
// link comes from: an outsider claiming the server's own computer is refused every command, and
// a console from an allowed address is honoured after an outsider has claimed its computer.
TEST_F(ServerProgramTest, APeerIsJudgedByTheAddressOfItsLinkWhateverComputerItClaims) {
  AddSetting("PeerCommandsAllow", "127.0.0.1");
  CProgramRun server(Args());
  const int nPort = StartServer(server);
  ASSERT_GT(nPort, 0);
  const uint16_t nLinkPort = static_cast<uint16_t>(nPort);
  // Process ids above any system's pids, so never the server's own.
  constexpr uint32_t kOutsiderProcess = 0x40000001;

  // A first link tells the outsider the server's computer id; a second one claims it.
  CFileConsole scout;
  ASSERT_TRUE(scout.Link(nLinkPort, linktest::kOtherLoopback));
  CFileConsole outsider(scout.Server().nComputerId, kOutsiderProcess);
  ASSERT_TRUE(outsider.Link(nLinkPort, linktest::kOtherLoopback));
  ASSERT_TRUE(outsider.SendToKernel(MSG_SELECT_LANGUAGE, [](CMessage& m) { m.WriteInt(7); }));
  ASSERT_TRUE(outsider.SendToKernel(MSG_START_ALL_MODULES, [](CMessage&) {}));
  ASSERT_TRUE(outsider.SendToKernel(MSG_SHUTDOWN_REQUEST, [](CMessage& m) { m.WriteUInt(1); }));
  for (const char* pszId : {"0x101B", "0x1012", "0x1010"})
    EXPECT_TRUE(WaitForLog(std::string("Refused request ") + pszId + " from 127.0.0.2 (process 40000001)")) << LogText();
  EXPECT_FALSE(outsider.List(1, "").empty());
  EXPECT_FALSE(server.HasExited());
  EXPECT_EQ(LogText().find("Request 0x"), std::string::npos) << LogText();

  // An outsider claims a console's computer before the console links from an allowed address.
  constexpr int64_t kConsoleOfTheOrganiser = 0x00000A0B0C0D0E10;
  CFileConsole squatter(kConsoleOfTheOrganiser, kOutsiderProcess);
  ASSERT_TRUE(squatter.Link(nLinkPort, linktest::kOtherLoopback));
  ASSERT_FALSE(squatter.List(1, "").empty());
  CFileConsole console(kConsoleOfTheOrganiser, kOutsiderProcess + 1);
  ASSERT_TRUE(console.Link(nLinkPort, linktest::kLoopback));
  ASSERT_TRUE(console.SendToKernel(MSG_SHUTDOWN_REQUEST, [](CMessage& m) { m.WriteUInt(1); }));
  EXPECT_EQ(server.WaitExit(), 0) << server.Err().Text();
  EXPECT_NE(LogText().find("Request 0x1010 from 127.0.0.1 (process 40000002)"), std::string::npos) << LogText();
}

// A peer outside "PeerCommandsAllow" that links as a data server does not take the server's
// log: the refusal of its own command stays in the server's log file.
TEST_F(ServerProgramTest, APeerOutsideTheAllowedAddressesDoesNotTakeTheLog) {
  AddSetting("PeerCommandsAllow", "127.0.0.1");
  CProgramRun server(Args());
  const int nPort = StartServer(server);
  ASSERT_GT(nPort, 0);
  ExpectShutdownFromOutsiderRefused(server, nPort, kRoleDataServer);
}

// A console outside "PeerCommandsAllow" reads the settings but neither rewrites nor deletes
// them, so that after a kill -9 and a start it still cannot command the server; a console from
// an allowed address changes them.
TEST_F(ServerProgramTest, AConsoleOutsideTheAllowedAddressesCannotChangeTheSettings) {
  AddSetting("PeerCommandsAllow", "127.0.0.1");
  fs::create_directories(m_data / "Config" / "Extra");
  const fs::path settings = m_data / "Config" / "Server.xml";
  const std::string strSettings = apptest::ReadFile(settings);
  std::string strOpened = strSettings;
  strOpened.replace(strOpened.find("127.0.0.1</PeerCommandsAllow>"), 9, "0.0.0.0/0");
  strOpened.insert(strOpened.find("</Kernel>"), "<QXConnection>enabled</QXConnection>\r\n");

  CProgramRun server(Args());
  const int nPort = StartServer(server);
  ASSERT_GT(nPort, 0);
  const uint16_t nLinkPort = static_cast<uint16_t>(nPort);
  const std::string strData = m_data.string() + "/";
  CFileConsole outsider;
  ASSERT_TRUE(outsider.Link(nLinkPort, linktest::kOtherLoopback));
  EXPECT_EQ(outsider.Read(1, "Config/Server.xml"), strSettings);
  EXPECT_EQ(outsider.Write(1, "Config/Server.xml", strOpened),
            std::make_pair(0u, "Unable to open file:\r\n" + strData + "Config/Server.xml"));
  EXPECT_EQ(outsider.Delete(1, "Config\\Module0003.xml"),
            std::make_pair(0u, "Unable to delete file:\r\n" + strData + "Config/Module0003.xml"));
  EXPECT_EQ(outsider.Write(1, "Config/Extra/Module0001.xml", "<settings/>").first, 0u);
  // The rest of the data folder stays open to it.
  EXPECT_EQ(outsider.Write(1, "notes.txt", "mine"), std::make_pair(1u, std::string("notes.txt")));
  ASSERT_TRUE(apptest::WaitUntil([&] { return LogLines("filerefused").size() == 3; })) << LogText();
  for (const std::string& strLine : LogLines("filerefused")) {
    EXPECT_NE(strLine.find("a setting of the server; the address is not in PeerCommandsAllow"), std::string::npos)
        << strLine;
    EXPECT_NE(strLine.find(" at 127.0.0.2"), std::string::npos) << strLine;
  }
  CFileConsole organiser(kConsoleComputer, kConsoleProcess + 1);
  ASSERT_TRUE(organiser.Link(nLinkPort, linktest::kLoopback));
  EXPECT_EQ(organiser.Write(1, "Config/Extra/Module0001.xml", "<settings/>").first, 1u);
  EXPECT_TRUE(WaitForLog("/Config/Extra/Module0001.xml (11 bytes) for module 0x0030 of process 4243 on computer "
                         "00000A0B0C0D0E0F at 127.0.0.1"))
      << LogText();

  server.Signal(SIGKILL);
  server.WaitExit();
  EXPECT_EQ(apptest::ReadFile(settings), strSettings);
  EXPECT_TRUE(fs::exists(m_data / "Config" / "Module0003.xml"));
  CProgramRun again(Args());
  const int nAgain = StartServer(again);
  ASSERT_GT(nAgain, 0);
  ExpectShutdownFromOutsiderRefused(again, nAgain, 3);
}

// Connections of one address that never finish their handshake hold only a few of the link
// handshakes: the rest are closed at once (one log line), and a console from another address
// links.
TEST_F(ServerProgramTest, IdleConnectionsOfOneAddressLeaveAConsoleOfAnotherLinking) {
  CProgramRun server(Args());
  const int nPort = StartServer(server);
  ASSERT_GT(nPort, 0);
  linktest::CRawPeer idle[16];
  for (linktest::CRawPeer& peer : idle) ASSERT_TRUE(peer.Connect(static_cast<uint16_t>(nPort)));
  size_t nClosed = idle[15].WaitClosed(2000) ? 1 : 0;
  for (size_t i = 0; i < 15; ++i) nClosed += idle[i].WaitClosed(20) ? 1 : 0;
  EXPECT_EQ(nClosed, 12u);
  CFileConsole console;
  ASSERT_TRUE(console.Link(static_cast<uint16_t>(nPort), linktest::kOtherLoopback));
  EXPECT_FALSE(console.List(1, "").empty());
  EXPECT_TRUE(apptest::WaitUntil([&] { return !LogLines("connectionrefused").empty(); })) << LogText();
  EXPECT_EQ(LogLines("connectionrefused").size(), 1u) << LogText();
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(), 0) << server.Err().Text();
}

// A console whose requests are held while its link has too much waiting leaves: what it asked
// dies with its link, and when it links again under the same ids it is answered at once.
TEST_F(ServerProgramTest, AConsoleThatLeavesWhileItsRequestsAreHeldIsAnsweredWhenItLinksAgain) {
  AddSetting("LinkSendBound", "4194304");
  std::ofstream(m_data / "big.bin", std::ios::binary) << std::string(2u << 20, 'b');
  std::ofstream(m_data / "small.txt") << "hello";
  CProgramRun server(Args());
  const int nPort = StartServer(server);
  ASSERT_GT(nPort, 0);
  {
    apptest::CLinkedConsole greedy(kConsoleComputer, kConsoleProcess);
    ASSERT_TRUE(greedy.Link(static_cast<uint16_t>(nPort)));
    for (int i = 1; i <= 40; ++i)
      ASSERT_TRUE(greedy.Send(1, MSG_FILE_READ, [i](CMessage& m) { m.WriteInt(i).WriteInt(1).WriteString("big.bin"); }));
    ASSERT_TRUE(WaitForLog("Over the bound: ")) << LogText();
  }
  ASSERT_TRUE(apptest::WaitUntil([&] { return !LogLines("connectionclose").empty(); })) << LogText();
  CFileConsole again(kConsoleComputer, kConsoleProcess);
  ASSERT_TRUE(again.Link(static_cast<uint16_t>(nPort)));
  EXPECT_EQ(again.Read(1, "small.txt"), "hello");
  EXPECT_EQ(LogLines("linkbacklog").size(), 1u) << LogText();
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(), 0) << server.Err().Text();
}

// A console on a slow network takes what it asked for a little at a time, sending nothing
// meanwhile: for longer than the silence limit (whose keep-alive waits behind the reply) and than
// the send time (the system calls the server's socket writable only seconds apart at this rate)
// it is linked all the while. One beside it, from another address, that takes nothing is still
// given up.
TEST_F(ServerProgramTest, AConsoleTakingItsReplySlowlyButSteadilyStaysLinked) {
  std::string strBig(6u << 20, '\0');
  for (size_t i = 0; i < strBig.size(); ++i) strBig[i] = static_cast<char>('a' + i % 23);
  std::ofstream(m_data / "big.bin", std::ios::binary) << strBig;
  struct SCase {
    const char* pszName;
    const char* pszTurnMs;
    const char* pszSendTimeoutMs;
  } const cases[] = {
      {"silence limit 3 s, send time 60 s", "100", "60000"},
      {"silence limit 30 s, send time 2 s", "1000", "2000"},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    fs::remove_all(m_data / "Log");
    apptest::WriteTestConfiguration(m_data);
    AddSetting("LinkTurnMs", c.pszTurnMs);
    AddSetting("LinkSendTimeoutMs", c.pszSendTimeoutMs);
    CProgramRun server(Args());
    const int nPort = StartServer(server);
    ASSERT_GT(nPort, 0);
    CFileConsole slow, stuck(kConsoleComputer, kConsoleProcess + 1);
    ASSERT_TRUE(slow.LimitReceiveBuffer(4096));
    ASSERT_TRUE(slow.Link(static_cast<uint16_t>(nPort)));
    ASSERT_TRUE(stuck.LimitReceiveBuffer(4096));
    ASSERT_TRUE(stuck.Link(static_cast<uint16_t>(nPort), linktest::kOtherLoopback));
    for (CFileConsole* pConsole : {&slow, &stuck})
      ASSERT_TRUE(pConsole->Send(MSG_FILE_READ, [](CMessage& m) { m.WriteInt(31).WriteInt(1).WriteString("big.bin"); }));
    // 32 KB a second (or what the small window lets through), from the link until the server has
    // exited: a console that stopped taking would rightly be given up, so it never stops while the
    // server may judge it. What it took in its first 5 seconds is checked.
    std::atomic<bool> bStop{false};
    std::atomic<bool> bFiveSeconds{false};
    size_t nTaken = 0, nTakenInFive = 0;
    std::atomic<platform::ESocketStatus> lastStatus{platform::ESocketStatus::kOk};
    CLinkFrameReader frames(1u << 30);
    std::thread reader([&] {
      std::vector<std::unique_ptr<CMessage>> got;
      std::vector<uint8_t> buffer(4096);
      const auto fiveFrom = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!bStop) {
        size_t n = 0;
        lastStatus = slow.Peer().Socket().Receive(buffer.data(), 3277, n, 5000);
        if (lastStatus != platform::ESocketStatus::kOk) return;
        nTaken += n;
        frames.Feed(buffer.data(), n, got);
        if (!bFiveSeconds && std::chrono::steady_clock::now() >= fiveFrom) {
          nTakenInFive = nTaken;
          bFiveSeconds = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    // The one that takes nothing is gone by the silence limit, or by the send time (seen in the
    // log: reading its socket would take what it was sent).
    EXPECT_TRUE(apptest::WaitUntil([&] { return !LogLines("connectionclose").empty(); }, std::chrono::seconds(60)))
        << LogText();
    EXPECT_TRUE(apptest::WaitUntil([&] { return bFiveSeconds || lastStatus != platform::ESocketStatus::kOk; }));
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitExit(), 0) << server.Err().Text();
    bStop = true;
    reader.join();
    ASSERT_TRUE(bFiveSeconds) << "the slow console's link ended after " << nTaken << " bytes\n" << LogText();
    EXPECT_GT(nTakenInFive, 32u * 1024);
    EXPECT_LT(nTakenInFive, strBig.size() / 4);
    EXPECT_FALSE(frames.IsFailed());
    // The server gave up the link of the one that takes nothing, and no other.
    const std::vector<std::string> noResponse = LogLines("connectionnoresponse");
    const std::vector<std::string> failSent = LogLines("failsent");
    ASSERT_EQ(noResponse.size() + failSent.size(), 1u) << LogText();
    EXPECT_NE((noResponse.empty() ? failSent : noResponse)[0].find("127.0.0.2"), std::string::npos) << LogText();
  }
}

// Across a cable of 1 Mbit/s a console reads a file of a megabyte as fast as the cable carries
// it, for longer than the silence limit, sending nothing meanwhile: the server's keep-alive waits
// behind the reply, and the console is not taken for silent. The reply arrives whole.
TEST_F(ServerProgramTest, AConsoleReadingAcrossASlowCableIsNotTakenForSilent) {
  if (!apptest::CShapedCable::WhyNot().empty()) GTEST_SKIP() << apptest::CShapedCable::WhyNot();
  apptest::SCableShape shape;
  shape.nRateKbit = 1000;
  shape.nDelayMs = 0;
  apptest::CShapedCable cable(shape);
  ASSERT_TRUE(cable.IsReady());
  std::string strFile(1u << 20, '\0');
  for (size_t i = 0; i < strFile.size(); ++i) strFile[i] = static_cast<char>('A' + i % 29);
  std::ofstream(m_data / "results.pdf", std::ios::binary) << strFile;
  ASSERT_TRUE(apptest::ReplaceInFile(m_data / "Config" / "Server.xml", "<ConnectionAddress>127.0.0.1",
                                     std::string("<ConnectionAddress>") + apptest::CShapedCable::ServerAddressText()));
  AddSetting("LinkTurnMs", "100");  // silence after 3 s
  const auto command = cable.ServerCommand(VELION_SERVER_PROGRAM, Args());
  CProgramRun server(command.second, std::string(), command.first);
  const int nPort = StartServer(server);
  ASSERT_GT(nPort, 0);

  CFileConsole console;
  ASSERT_TRUE(cable.InPeer([&] { return console.Peer().Socket().Create(); }));
  ASSERT_TRUE(console.LinkTo(htonl(apptest::CShapedCable::kServerAddress), static_cast<uint16_t>(nPort)));
  const auto start = std::chrono::steady_clock::now();
  const std::string strGot = console.Read(1, "results.pdf");
  EXPECT_TRUE(strGot == strFile) << strGot.size() << " bytes: " << strGot.substr(0, 64) << "\n" << LogText();
  const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The cable's own time for it, well beyond the silence limit.
  EXPECT_GT(dSeconds, 6.0);
  std::printf("a megabyte across the cable in %.1f s\n", dSeconds);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(), 0) << server.Err().Text();
  EXPECT_TRUE(LogLines("connectionnoresponse").empty()) << LogText();
  EXPECT_TRUE(LogLines("connectionclose").empty()) << LogText();
}

// The server's resident memory in kB, from /proc; 0 when it cannot be read.
uint64_t ResidentKb(pid_t pid) {
  const std::string strStatus = apptest::ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t n = strStatus.find("VmRSS:");
  return n == std::string::npos ? 0 : std::strtoull(strStatus.c_str() + n + 6, nullptr, 10);
}

// The request ids and statuses of the File Server replies a console has seen, in order.
std::vector<std::pair<int32_t, uint32_t>> FileReplies(apptest::CLinkedConsole& console) {
  std::vector<std::pair<int32_t, uint32_t>> replies;
  for (auto& p : console.Seen(MSG_FILE_READ)) {
    p->Rewind();
    const int32_t nId = p->GetInt();
    replies.emplace_back(nId, p->GetUInt());
  }
  return replies;
}

// A console that reads nothing asks for a file larger than its link's bound and then for 5,000
// small ones at once: the link reads its requests only while fewer than 4,096 wait for their
// answer (the File Server's hold), none is refused, and once the console reads, every one is
// answered with its file, in the order asked.
TEST_F(ServerProgramTest, EveryFileRequestOfAConsoleThatReadsNothingIsAnsweredInItsTurn) {
  AddSetting("LinkSendBound", "1048576");
  std::ofstream(m_data / "big.bin", std::ios::binary) << std::string(4u << 20, 'b');
  std::ofstream(m_data / "small.txt") << "hello";
  CProgramRun server(Args());
  const int nPort = StartServer(server);
  ASSERT_GT(nPort, 0);
  apptest::CLinkedConsole console(kConsoleComputer, kConsoleProcess);
  ASSERT_TRUE(console.Link(static_cast<uint16_t>(nPort)));
  constexpr int32_t kRequests = 5001;
  for (int32_t i = 1; i <= kRequests; ++i) {
    const char* pszFile = i == 1 ? "big.bin" : "small.txt";
    ASSERT_TRUE(console.Send(1, MSG_FILE_READ, [=](CMessage& m) { m.WriteInt(i).WriteInt(1).WriteString(pszFile); }));
  }
  // Read from here on only once the hold is full.
  EXPECT_TRUE(WaitForLog("Reading paused: 4096 file requests")) << LogText();
  ASSERT_TRUE(console.PumpUntil([&] { return console.Seen(MSG_FILE_READ).size() >= kRequests; },
                                std::chrono::seconds(120)))
      << console.Seen(MSG_FILE_READ).size() << "\n" << LogText();
  const std::vector<std::pair<int32_t, uint32_t>> replies = FileReplies(console);
  ASSERT_EQ(replies.size(), static_cast<size_t>(kRequests));
  for (int32_t i = 1; i <= kRequests; ++i)
    ASSERT_EQ(replies[static_cast<size_t>(i - 1)], std::make_pair(i, 1u)) << "reply " << i;
  CMessage& last = *console.Seen(MSG_FILE_READ).back();
  EXPECT_EQ(last.GetString(), "small.txt");
  EXPECT_EQ(last.GetInt(), 5);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(), 0) << server.Err().Text();
  EXPECT_TRUE(LogLines("filerefused").empty()) << LogText();
  EXPECT_EQ(LogLines("linkpaused").size(), 1u) << LogText();
}

// A console downloads a file larger than its link's bound and reads nothing meanwhile: its
// other requests are still read and handled, so a track it adds reaches another console at once.
TEST_F(ServerProgramTest, AConsolesOwnChangesAreHandledWhileItsFileDownloadWaits) {
  AddSetting("LinkSendBound", "1048576");
  std::ofstream(m_data / "big.bin", std::ios::binary) << std::string(16u << 20, 'd');
  CProgramRun server(Args());
  const int nPort = StartServer(server);
  ASSERT_GT(nPort, 0);
  apptest::CLinkedConsole watcher(kConsoleComputer, kConsoleProcess);
  ASSERT_TRUE(watcher.Link(static_cast<uint16_t>(nPort)));
  ASSERT_TRUE(watcher.Subscribe());
  apptest::CLinkedConsole downloader(kConsoleComputer, kConsoleProcess + 1);
  ASSERT_TRUE(downloader.Link(static_cast<uint16_t>(nPort)));
  ASSERT_TRUE(downloader.Subscribe());
  ASSERT_TRUE(downloader.Send(1, MSG_FILE_READ, [](CMessage& m) { m.WriteInt(1).WriteInt(1).WriteString("big.bin"); }));
  ASSERT_TRUE(WaitForLog("Over the bound: ")) << LogText();
  ASSERT_TRUE(downloader.Send(apptest::CLinkedConsole::kDataManager, MSG_TRACK_ADDED, [](CMessage& m) {
    CBaseTrack track;
    track.SetName("Added while downloading");
    track.SetLength(0.333);
    track.Serialize(m, false);
  }));
  EXPECT_TRUE(watcher.PumpUntil([&] { return !watcher.Seen(MSG_TRACK_ADDED).empty(); }, std::chrono::seconds(15)))
      << LogText();
  // The download is still whole when the console reads at last.
  ASSERT_TRUE(downloader.PumpUntil([&] { return !downloader.Seen(MSG_FILE_READ).empty(); }, std::chrono::seconds(60)));
  CMessage& reply = *downloader.Seen(MSG_FILE_READ).front();
  EXPECT_EQ(reply.GetInt(), 1);
  EXPECT_EQ(reply.GetUInt(), 1u);
  EXPECT_EQ(reply.GetString(), "big.bin");
  EXPECT_EQ(reply.GetInt(), static_cast<int32_t>(16u << 20));
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(), 0) << server.Err().Text();
  EXPECT_TRUE(LogLines("linkpaused").empty()) << LogText();
}

// Consoles that read nothing each ask for a file several times: each stays within its own link's
// bound, and together the File Server's replies waiting for them stay near "LinkFileTotal" (over
// it, only a console without a reply waiting is answered, until twice the total waits), instead
// of adding up to every console's bound. A console that reads is answered at once meanwhile, and
// each of the others has every reply in order once it reads. The total is such that the others'
// first replies cannot use up the reserve, in whatever order the File Server meets the requests.
TEST_F(ServerProgramTest, FileRepliesWaitingForAllConsolesTogetherStayNearTheirTotal) {
  AddSetting("LinkFileTotal", "33554432");
  std::ofstream(m_data / "big.bin", std::ios::binary) << std::string(4u << 20, 't');
  CProgramRun server(Args());
  const int nPort = StartServer(server);
  ASSERT_GT(nPort, 0);
  apptest::CLinkedConsole reader(kConsoleComputer, kConsoleProcess);
  ASSERT_TRUE(reader.Link(static_cast<uint16_t>(nPort)));
  ASSERT_NE(reader.Ask(1, MSG_FILE_LIST, [](CMessage& m) { m.WriteInt(1).WriteInt(1).WriteString(""); },
                       MSG_FILE_LIST),
            nullptr);
  const uint64_t nBaseKb = ResidentKb(server.Pid());
  ASSERT_GT(nBaseKb, 0u);

  constexpr int kConsoles = 6;
  constexpr int32_t kReads = 8;
  std::vector<std::unique_ptr<apptest::CLinkedConsole>> hoarders;
  for (int n = 0; n < kConsoles; ++n) {
    hoarders.push_back(std::make_unique<apptest::CLinkedConsole>(kConsoleComputer, kConsoleProcess + 1 + n));
    ASSERT_TRUE(hoarders.back()->Link(static_cast<uint16_t>(nPort)));
    for (int32_t i = 1; i <= kReads; ++i)
      ASSERT_TRUE(hoarders.back()->Send(1, MSG_FILE_READ, [=](CMessage& m) { m.WriteInt(i).WriteInt(1).WriteString("big.bin"); }));
  }
  // Answered behind what the File Server had before it, and at once.
  ASSERT_NE(reader.Ask(1, MSG_FILE_LIST, [](CMessage& m) { m.WriteInt(2).WriteInt(1).WriteString(""); },
                       MSG_FILE_LIST),
            nullptr)
      << LogText();
  const uint64_t nGrownKb = ResidentKb(server.Pid()) - nBaseKb;
  std::printf("%d consoles asking %d x 4 MB each: resident memory grew by %llu kB\n", kConsoles, kReads,
              static_cast<unsigned long long>(nGrownKb));
  // At most the total and one reply each of the others wait (56 MB); every console's eight
  // would be 192 MB.
  EXPECT_LT(nGrownKb, 120u << 10);

  // All read at once: one left waiting while the others read would rightly be given up once it
  // had taken nothing for the silence limit.
  std::vector<char> whole(hoarders.size(), 0);
  std::vector<std::thread> readers;
  for (size_t n = 0; n < hoarders.size(); ++n)
    readers.emplace_back([&, n] {
      apptest::CLinkedConsole& hoarder = *hoarders[n];
      whole[n] = hoarder.PumpUntil([&] { return hoarder.Seen(MSG_FILE_READ).size() >= kReads; },
                                   std::chrono::seconds(60));
    });
  for (std::thread& t : readers) t.join();
  for (size_t n = 0; n < hoarders.size(); ++n) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(whole[n]) << LogText();
    const std::vector<std::pair<int32_t, uint32_t>> replies = FileReplies(*hoarders[n]);
    for (int32_t i = 1; i <= kReads; ++i) EXPECT_EQ(replies[static_cast<size_t>(i - 1)], std::make_pair(i, 1u));
    hoarders[n]->Seen(MSG_FILE_READ).clear();
  }
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(), 0) << server.Err().Text();
}

// A console that takes what it is sent at a fixed rate on a thread of its own, through the
// small receive buffer it linked with, answering the server's keep-alives as a console's link
// does; it asks nothing once it reads.
class CSteadyReader {
 public:
  CSteadyReader(CFileConsole& console, size_t nBytesPerSecond)
      : m_console(console), m_thread([this, nBytesPerSecond] { Run(nBytesPerSecond); }) {}
  ~CSteadyReader() {
    m_bStop = true;
    m_thread.join();
  }
  uint64_t GetBytes() const { return m_nBytes.load(); }

 private:
  void Run(size_t nBytesPerSecond) {
    CLinkFrameReader frames(1u << 30);
    std::vector<std::unique_ptr<CMessage>> got;
    std::vector<uint8_t> buffer(nBytesPerSecond / 10);
    while (!m_bStop) {
      size_t n = 0;
      const platform::ESocketStatus status = m_console.Peer().Socket().Receive(buffer.data(), buffer.size(), n, 100);
      if (status == platform::ESocketStatus::kOk) {
        m_nBytes += n;
        frames.Feed(buffer.data(), n, got);
        for (const std::unique_ptr<CMessage>& p : got)
          if (p->m_nId == MSG_LINK_KEEPALIVE && p->m_From.nModuleId == 0 && p->GetLength() > 0)
            m_console.SendToKernel(MSG_LINK_KEEPALIVE, [](CMessage&) {});
        got.clear();
      } else if (status != platform::ESocketStatus::kTimeout) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  CFileConsole& m_console;
  std::atomic<bool> m_bStop{false};
  std::atomic<uint64_t> m_nBytes{0};
  std::thread m_thread;
};

// A server whose File Server replies may hold 32 MB in all ("LinkFileTotal"), with "big.bin"
// (8 MB) and "small.bin" (100 kB) in its data folder; nine consoles taking 64 kB a second through
// a 16 kB receive buffer each ask eight times for "big.bin": their first replies take the total,
// and they take them for minutes.
void ServerProgramTest::StartWithHoarders(std::unique_ptr<CProgramRun>& pServer, int& nPort,
                                          std::vector<std::unique_ptr<CFileConsole>>& slow,
                                          std::vector<std::unique_ptr<CSteadyReader>>& readers) {
  AddSetting("LinkFileTotal", "33554432");
  std::ofstream(m_data / "big.bin", std::ios::binary) << std::string(8u << 20, 'g');
  std::ofstream(m_data / "small.bin", std::ios::binary) << std::string(100u << 10, 's');
  pServer = std::make_unique<CProgramRun>(Args());
  nPort = StartServer(*pServer);
  ASSERT_GT(nPort, 0);
  const uint64_t nBaseKb = ResidentKb(pServer->Pid());
  for (int n = 0; n < 9; ++n) {
    slow.push_back(std::make_unique<CFileConsole>(kConsoleComputer, kConsoleProcess + 1 + n));
    ASSERT_TRUE(slow.back()->LimitReceiveBuffer(16384));
    ASSERT_TRUE(slow.back()->Link(static_cast<uint16_t>(nPort)));
    for (int32_t i = 1; i <= 8; ++i)
      ASSERT_TRUE(slow.back()->Send(MSG_FILE_READ, [=](CMessage& m) { m.WriteInt(i).WriteInt(1).WriteString("big.bin"); }));
    readers.push_back(std::make_unique<CSteadyReader>(*slow.back(), 64u << 10));
  }
  ASSERT_TRUE(apptest::WaitUntil([&] { return ResidentKb(pServer->Pid()) > nBaseKb + (30u << 10); }))
      << "the total is taken by the replies the slow consoles take first\n" << LogText();
}

// Nine consoles that take their replies at 64 kB a second each ask eight times for a file of
// 8 MB, together far more than the File Server replies of all links may hold
// ("LinkFileTotal"); then a console that reads at once asks for small files, a larger one among
// them. Each of its reads is answered, in its turn, while the slow consoles still take their
// first replies (which takes them minutes): they never held the reserve beyond the total, and
// their further requests wait for the total.
TEST_F(ServerProgramTest, AConsoleThatReadsIsAnsweredFromTheReserveWhileOthersTakeTheirRepliesSlowly) {
  std::ofstream(m_data / "larger.bin", std::ios::binary) << std::string(2u << 20, 'l');
  std::unique_ptr<CProgramRun> pServer;
  int nPort = 0;
  std::vector<std::unique_ptr<CFileConsole>> slow;
  std::vector<std::unique_ptr<CSteadyReader>> readers;
  ASSERT_NO_FATAL_FAILURE(StartWithHoarders(pServer, nPort, slow, readers));
  CProgramRun& server = *pServer;

  apptest::CLinkedConsole reader(kConsoleComputer, kConsoleProcess);
  ASSERT_TRUE(reader.Link(static_cast<uint16_t>(nPort)));
  const std::vector<std::string> asks = {"small.bin", "small.bin", "small.bin", "small.bin", "larger.bin",
                                         "small.bin", "small.bin", "small.bin"};
  for (size_t i = 0; i < asks.size(); ++i) {
    SCOPED_TRACE(asks[i] + " " + std::to_string(i));
    const int32_t nId = static_cast<int32_t>(100 + i);
    CMessage* pReply = reader.Ask(1, MSG_FILE_READ, [&](CMessage& m) { m.WriteInt(nId).WriteInt(1).WriteString(asks[i]); },
                                  MSG_FILE_READ);
    ASSERT_NE(pReply, nullptr) << "not answered while the slow consoles take their replies\n" << LogText();
    pReply->Rewind();
    EXPECT_EQ(pReply->GetInt(), nId);
    EXPECT_EQ(pReply->GetUInt(), 1u);
    pReply->GetString();
    EXPECT_EQ(pReply->GetInt(), asks[i] == "larger.bin" ? 2 << 20 : 100 << 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // No slow console has taken a reply whole yet.
  for (const auto& p : readers) EXPECT_LT(p->GetBytes(), 8u << 20);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(), 0) << server.Err().Text();
  readers.clear();
}

// The same nine slow consoles hoard the total; a console that has just linked, whose link has
// carried nothing yet, asks for an event file of 3 MB first and small files after it (a console
// just started reads its event file, a backup or an export). Its link is measured by what it is
// sent at once, so its first read comes from the reserve within seconds and each small one in
// its turn, while the slow consoles' requests held before it still wait for the total.
TEST_F(ServerProgramTest, AConsoleJustLinkedIsAnsweredALargeFirstReadBesideConsolesThatHoard) {
  std::ofstream(m_data / "event.bin", std::ios::binary) << std::string(3u << 20, 'e');
  std::unique_ptr<CProgramRun> pServer;
  int nPort = 0;
  std::vector<std::unique_ptr<CFileConsole>> slow;
  std::vector<std::unique_ptr<CSteadyReader>> readers;
  ASSERT_NO_FATAL_FAILURE(StartWithHoarders(pServer, nPort, slow, readers));
  CProgramRun& server = *pServer;

  apptest::CLinkedConsole reader(kConsoleComputer, kConsoleProcess);
  ASSERT_TRUE(reader.Link(static_cast<uint16_t>(nPort)));
  const std::vector<std::pair<std::string, std::chrono::seconds>> asks = {
      {"event.bin", std::chrono::seconds(10)}, {"small.bin", std::chrono::seconds(2)},
      {"small.bin", std::chrono::seconds(2)}, {"small.bin", std::chrono::seconds(2)}};
  for (size_t i = 0; i < asks.size(); ++i) {
    SCOPED_TRACE(asks[i].first + " " + std::to_string(i));
    const int32_t nId = static_cast<int32_t>(100 + i);
    const auto start = std::chrono::steady_clock::now();
    CMessage* pReply = reader.Ask(1, MSG_FILE_READ, [&](CMessage& m) { m.WriteInt(nId).WriteInt(1).WriteString(asks[i].first); },
                                  MSG_FILE_READ);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_NE(pReply, nullptr) << "not answered while the slow consoles hoard\n" << LogText();
    EXPECT_LE(took, asks[i].second);
    std::printf("[ MEASURED ] %s answered in %.2f s\n", asks[i].first.c_str(),
                std::chrono::duration<double>(took).count());
    pReply->Rewind();
    EXPECT_EQ(pReply->GetInt(), nId);
    EXPECT_EQ(pReply->GetUInt(), 1u);
    pReply->GetString();
    EXPECT_EQ(pReply->GetInt(), asks[i].first == "event.bin" ? 3 << 20 : 100 << 10);
  }
  for (const auto& p : readers) EXPECT_LT(p->GetBytes(), 8u << 20) << "no slow console has taken a reply whole yet";
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(), 0) << server.Err().Text();
  readers.clear();
}

// Links refused for their number or for a process linked already are logged once per address
// and minute, however often a peer tries, as any refused connection is: one line for each
// address here, the first refusal's.
TEST_F(ServerProgramTest, RefusedLinksAreLoggedOncePerAddressAndMinute) {
  AddSetting("MaxLinks", "3");
  CProgramRun server(Args());
  const int nPort = StartServer(server);
  ASSERT_GT(nPort, 0);
  const uint16_t nLinkPort = static_cast<uint16_t>(nPort);
  CFileConsole first(kConsoleComputer, kConsoleProcess);
  ASSERT_TRUE(first.Link(nLinkPort));
  // The handshake is answered before the server takes the link on: once it answers a request, a
  // second link of the same process comes after it, as the loop means, on a loaded machine too.
  ASSERT_FALSE(first.List(1, "").empty());
  constexpr int kTries = 12;
  // The same process again, and then a link too many.
  for (int i = 0; i < kTries; ++i) {
    CFileConsole again(kConsoleComputer, kConsoleProcess);
    ASSERT_TRUE(again.Link(nLinkPort));
    ASSERT_TRUE(again.Peer().WaitClosed());
  }
  CFileConsole second(kConsoleComputer, kConsoleProcess + 1), third(kConsoleComputer, kConsoleProcess + 2);
  ASSERT_TRUE(second.Link(nLinkPort));
  ASSERT_TRUE(third.Link(nLinkPort));
  EXPECT_FALSE(third.List(1, "").empty());
  for (int i = 0; i < kTries; ++i) {
    CFileConsole extra(kConsoleComputer, kConsoleProcess + 10 + i);
    ASSERT_TRUE(extra.Link(nLinkPort, i % 2 ? linktest::kLoopback : linktest::kOtherLoopback));
    ASSERT_TRUE(extra.Peer().WaitClosed());
  }
  EXPECT_FALSE(first.List(1, "").empty());
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(), 0) << server.Err().Text();
  const std::vector<std::string> refused = LogLines("connectionrefused");
  ASSERT_EQ(refused.size(), 2u) << LogText();
  EXPECT_NE(refused[0].find("Connection refused from 127.0.0.1 (process 4242 is linked already)"), std::string::npos)
      << refused[0];
  EXPECT_NE(refused[1].find("Connection refused from 127.0.0.2 (too many links)"), std::string::npos) << refused[1];
}

TEST_F(ServerProgramTest, UnknownArgumentsAreRefused) {
  CProgramRun run({"--data", m_data.string(), "--frobnicate"});
  EXPECT_EQ(run.WaitExit(), 2);
  EXPECT_NE(run.Err().Text().find("unknown argument"), std::string::npos);
}

}  // namespace
