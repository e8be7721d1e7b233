// The port list driven by a decoder module that a real kernel starts from its descriptor: the
// stand-in module does what the Decoder Manager does with the list (its settings file, client
// requests, port notices, lost connections, ticks and the save), and every port, the listen
// server and the UDP server run on real lines: a pseudo-terminal and loopback sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "DecoderKernelSupport.h"
#include "PortTestSupport.h"
#include "decoders/p3/P3Protocol.h"
#include "decoders/ports/CommunicationThread.h"
#include "decoders/ports/ListenThread.h"
#include "decoders/ports/ThreadList.h"
#include "kernel/KernelIdentity.h"
#include "kernel/KernelObserver.h"
#include "kernel/KernelThread.h"
#include "platform/PseudoTerminal.h"
#include "platform/UdpSocket.h"

namespace {

using namespace porttest;
using kerneltest::CTempFolder;

// Message id that Run sends to make the module's thread take a task. It must differ from every id
// the ports or tests send, because its handler takes the front of m_tasks without looking whether
// there is one.
constexpr uint16_t kRunTask = 0xF100;

// The decoder module as the port list needs it.
class CPortProbe : public CPortOwner {
 public:
  // The recorders are shared with CPortKernel, so they stay alive for as long as either the module
  // or the test still holds them.
  CPortProbe(std::string strSerialDevice, std::shared_ptr<CRecorder> pClients, std::shared_ptr<CRecorder> pLogs)
      : m_strSerialDevice(std::move(strSerialDevice)), m_pClients(std::move(pClients)), m_pLogs(std::move(pLogs)) {}
  // The list was given this object as its owner, so it goes first, while the recorders, the mutex
  // and the task queue still exist for any call back during its teardown.
  ~CPortProbe() override { m_pList.reset(); }

  // The order matters: the settings must be loaded before LoadPorts asks for them. m_bStarted is
  // set last, so a thread that sees it true also finds m_pList made.
  void OnStart() override {
    LoadProtocolSettings();
    m_pList = std::make_unique<CThreadList>(this);
    m_pList->LoadPorts();
    m_pList->StartServers();
    m_bStarted = true;
  }
  // Runs on the module's thread. Requests from clients go straight to the list, and the handler
  // gives no replies, so results show up in the recorders.
  std::unique_ptr<CMessage> HandleMessage(CMessage& message) override {
    switch (message.m_nId) {
      case MSG_DEC_PORT_ADDED: m_pList->AddPort(message); break;
      case MSG_DEC_PORT_MODIFIED: m_pList->ModifyPort(message); break;
      case MSG_DEC_PORT_REMOVED: m_pList->RemovePort(message); break;
      case MSG_DEC_PORT_NOTICE: {
        SDecPortNotice notice;
        // A notice that doesn't read as a whole is dropped, and the clients hear nothing of it.
        if (!ReadsWhole(message, notice)) break;
        // The notice is unwrapped: clients get its payload under the inner id, so the tests look
        // for MSG_DEC_PORT_ADDED or MSG_DEC_PORT_MODIFIED and not for the notice. An empty payload
        // gives a message without a body.
        CMessage toClients(notice.nInnerId, 0, 0, 0);
        if (!notice.payload.empty())
          toClients.WriteBytes(notice.payload.data(), static_cast<uint32_t>(notice.payload.size()));
        SendToClients(toClients, 0);
        break;
      }
      case MSG_DEC_CONNECTION_LOST: {
        SDecConnectionLost lost;
        // A port that loses its connection doesn't close itself in the list; this call does it, on
        // the module's thread.
        if (ReadsWhole(message, lost)) m_pList->ClosePort(lost.nPort);
        break;
      }
      case kRunTask: {
        std::function<void()> task;
        {
          // The lock covers the queue alone and is released before the task runs, so a long task
          // doesn't hold up a thread that is queuing another.
          std::lock_guard<std::mutex> lock(m_mutex);
          // One message takes one task, oldest first, which matches the one task that each Run
          // queues.
          task = std::move(m_tasks.front());
          m_tasks.erase(m_tasks.begin());
        }
        task();
        break;
      }
      default: m_pClients->Add(SSeen::Of(message)); break;  // records, datagrams: seen
    }
    return nullptr;
  }
  void SendToClients(const CMessage& message, uint32_t) override { m_pClients->Add(SSeen::Of(message)); }
  // Keeps label and text for the tests, then hands the item on to the base class. Priority and
  // value are not recorded.
  void Log(const std::string& strLabel, const std::string& strText, uint8_t nPriority, uint32_t nValue) override {
    SSeen s;
    s.strLabel = strLabel;
    s.payload.assign(strText.begin(), strText.end());
    m_pLogs->Add(s);
    CPortOwner::Log(strLabel, strText, nPriority, nValue);
  }
  // COM 1 is the one port with a device; any other number gives an empty name. Tests without a
  // serial line pass an empty name for COM 1 too.
  std::string GetSerialDevice(uint8_t nComPort) const override {
    return nComPort == 1 ? m_strSerialDevice : std::string();
  }

  // Runs the task on the module's thread and waits for it.
  void Run(std::function<void()> task) {
    // The promise and the task live on the caller's stack and are captured by reference, which
    // holds because Run doesn't return before the task is done. Called from the module's own
    // thread, Run would wait for itself forever.
    std::promise<void> done;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // Queued before the message is sent, so the handler finds the task when the message arrives.
      m_tasks.push_back([&] {
        task();
        done.set_value();
      });
    }
    ThreadSendMessage(std::make_unique<CMessage>(kRunTask, 0, 0, 0));
    done.get_future().wait();
  }
  // Meant for use inside Run, so that the list is touched by the module's thread alone. Before
  // OnStart there is no list to refer to.
  CThreadList& List() { return *m_pList; }

  std::atomic<bool> m_bStarted{false};

 private:
  const std::string m_strSerialDevice;
  std::shared_ptr<CRecorder> m_pClients;
  std::shared_ptr<CRecorder> m_pLogs;
  std::unique_ptr<CThreadList> m_pList;
  // Guards m_tasks, which the test's thread fills and the module's thread empties.
  std::mutex m_mutex;
  std::vector<std::function<void()>> m_tasks;
};

// "Config/Module0003.xml" with the keys ("A/B/C") and values.
void WriteSettings(const CTempFolder& folder, const std::map<std::string, std::string>& keys) {
  std::filesystem::create_directories(folder.Path() / "Config");
  std::ofstream out(folder.Path() / "Config" / "Module0003.xml");
  out << "<?xml version=\"1.0\"?>\r\n<settings>\r\n";
  // The elements opened and not yet closed, outermost first.
  std::vector<std::string> open;
  // The map gives the keys sorted, so those of one group follow each other and share one element:
  // "Ports/Count", then "Ports/Port0/Baudrate", "Ports/Port0/Opened".
  for (const auto& [strKey, strValue] : keys) {
    std::vector<std::string> parts;
    for (size_t nStart = 0;;) {
      const size_t nSlash = strKey.find('/', nStart);
      // Without a further slash the length is far too large, and substr cuts it to the end of the
      // string. "Ports/Port0/Type" gives Ports, Port0 and Type.
      parts.push_back(strKey.substr(nStart, nSlash - nStart));
      if (nSlash == std::string::npos) break;
      nStart = nSlash + 1;
    }
    // Counts the open elements that this key shares; the last part is left out, being the value's
    // own element. With Ports and Port0 open, "Ports/Port1/Type" gives 1: Port0 is closed, Port1
    // opened, and Ports stays.
    size_t nCommon = 0;
    while (nCommon < open.size() && nCommon + 1 < parts.size() && open[nCommon] == parts[nCommon]) ++nCommon;
    // Innermost first, as XML nesting demands.
    while (open.size() > nCommon) {
      out << "</" << open.back() << ">\r\n";
      open.pop_back();
    }
    for (size_t i = nCommon; i + 1 < parts.size(); ++i) {
      out << "<" << parts[i] << ">\r\n";
      open.push_back(parts[i]);
    }
    // The value is written as it is, so it must hold no XML markup characters.
    out << "<" << parts.back() << ">" << strValue << "</" << parts.back() << ">\r\n";
  }
  // The last key leaves its parents open; they are closed before the root element.
  while (!open.empty()) {
    out << "</" << open.back() << ">\r\n";
    open.pop_back();
  }
  out << "</settings>\r\n";
}

// A real kernel on the folder with the probe as the decoder module, and what the probe saw.
class CPortKernel : public dectest::CModuleKernel<CPortProbe> {
 public:
  // The lambda is made before clients and logs are constructed, as the base class comes first. It
  // reads them when it is called, so it must not run before this constructor has finished.
  CPortKernel(const CTempFolder& folder, std::string strSerialDevice)
      : CModuleKernel(folder, [this, strSerialDevice] { return new CPortProbe(strSerialDevice, clients, logs); }) {}

  // Waits for a log item with the label whose text holds the part.
  bool WaitForLog(const std::string& strLabel, const std::string& strPart = std::string(), size_t nCount = 1) {
    // Counts over everything logged since the start, so nCount is a total and not a number of new
    // items. An empty part is found in any text and so matches every item with the label.
    return logs->WaitUntil([&](const std::vector<SSeen>& items) {
      size_t n = 0;
      for (const SSeen& s : items) n += s.strLabel == strLabel && TextOf(s).find(strPart) != std::string::npos;
      return n >= nCount;
    });
  }
  // Counts what is there now, without waiting. A test should first wait for something that comes
  // after the log item it counts.
  size_t CountLogs(const std::string& strLabel, const std::string& strPart = std::string()) {
    size_t n = 0;
    for (const SSeen& s : logs->Items()) n += s.strLabel == strLabel && TextOf(s).find(strPart) != std::string::npos;
    return n;
  }
  // The port records the clients got under the id, by port number, each port's in order
  // (ports announce themselves from their own threads, so different ports in any order).
  std::vector<CDMPort> Records(uint16_t nId) {
    std::vector<CDMPort> out;
    // Each payload is put back into a message and rewound, because a record is read as the port
    // number followed by the fields that CDMPort reads.
    for (const SSeen& s : clients->ItemsWithId(nId)) {
      CMessage m(nId, 0, 0, 0);
      m.WriteBytes(s.payload.data(), static_cast<uint32_t>(s.payload.size()));
      m.Rewind();
      CDMPort port;
      port.SetId(m.GetInt());
      // A record that can't be read is left out, so the result can be shorter than the count that
      // WaitForRecords saw.
      if (port.Read(m)) out.push_back(port);
    }
    // Being stable, the sort keeps each port's records in the order they came. With several ports,
    // back() is the latest record of the highest number, not the latest of all.
    std::stable_sort(out.begin(), out.end(), [](const CDMPort& a, const CDMPort& b) { return a.GetId() < b.GetId(); });
    return out;
  }
  // The count covers all ports together, since the kernel started.
  bool WaitForRecords(uint16_t nId, size_t nCount) { return clients->WaitForId(nId, nCount); }

  std::shared_ptr<CRecorder> clients = std::make_shared<CRecorder>();
  std::shared_ptr<CRecorder> logs = std::make_shared<CRecorder>();
};

// The servers on loopback, on ports the system picks; UDP commands to the test's sockets.
std::map<std::string, std::string> ServerSettings(platform::CUdpSocket* pDecodersA = nullptr) {
  // Port 0 lets the system choose a free port, so tests can run side by side; the number chosen
  // has to be asked from the server.
  std::map<std::string, std::string> keys = {
      {"Ports/ListenAddress", "127.0.0.1"}, {"Ports/ListenPort", "0"},       {"Ports/UDPAddress", "127.0.0.1"},
      {"Ports/UDPLocalPortA", "0"},         {"Ports/UDPLocalPortB", "0"},    {"Ports/UDPBroadcast", "127.0.0.1"},
  };
  // Both targets lead to the same socket. Without one, the two keys stay out of the file.
  if (pDecodersA) {
    keys["Ports/UDPTargetPortA"] = std::to_string(pDecodersA->GetLocalPort());
    keys["Ports/UDPTargetPortB"] = std::to_string(pDecodersA->GetLocalPort());
  }
  return keys;
}

std::unique_ptr<CMessage> PortNumberMessage(uint16_t nId, int32_t nPort) {
  auto p = std::make_unique<CMessage>(nId, 0, 0, 0);
  p->WriteInt(nPort);
  return p;
}

// Five entries make three ports. Entry 0 is serial; entry 1 takes number 1 but makes no thread;
// entry 2 is TCP/IP; entry 3, of type 255, takes no number, so entry 4 becomes port 3. The ports
// are thus 0, 2 and 3.
TEST(PortListKernel, SettingsMakeAThreadPerSerialAndTcpEntryNumberedInTheirOrder) {
  CTempFolder folder;
  ptytest::CPseudoTerminal pty;
  ASSERT_TRUE(pty.IsValid());
  CDecoderHost decoder;
  std::map<std::string, std::string> keys = ServerSettings();
  keys.insert({{"Ports/Count", "5"},
               {"Ports/Port0/Type", "0"},
               {"Ports/Port0/RS232Port", "1"},
               {"Ports/Port0/Baudrate", "fast"},
               {"Ports/Port0/Parity", "2"},
               {"Ports/Port0/Opened", "1"},
               {"Ports/Port1/Type", "2"},
               {"Ports/Port2/Type", "1"},
               {"Ports/Port2/Hostname", "127.0.0.1"},
               {"Ports/Port2/TCPIPPort", std::to_string(decoder.Port())},
               {"Ports/Port2/Opened", "1"},
               {"Ports/Port3/Type", "255"},
               {"Ports/Port4/Type", "1"}});
  // Before the kernel starts, since the module reads its settings in OnStart.
  WriteSettings(folder, keys);
  CPortKernel host(folder, pty.SlavePath());
  CPortProbe* pModule = host.Start();
  ASSERT_NE(nullptr, pModule);

  ASSERT_TRUE(host.WaitForRecords(MSG_DEC_PORT_ADDED, 3));
  platform::CTcpSocket peer = decoder.Accept();
  EXPECT_TRUE(peer.IsOpen());
  // Ports 0 and 2 are the two entries with Opened set to 1.
  ASSERT_TRUE(host.WaitForLog("portopen", "", 2));
  std::map<int32_t, CDMPort> ports;
  pModule->Run([&] {
    EXPECT_EQ(3u, pModule->List().GetPortCount());
    EXPECT_EQ(CDMPort::kSerial, pModule->List().GetPortType(0));
    EXPECT_EQ(255, pModule->List().GetPortType(1));
    EXPECT_EQ(CDMPort::kTcpIp, pModule->List().GetPortType(2));
    // The entry of type 255 takes no number.
    EXPECT_EQ(CDMPort::kTcpIp, pModule->List().GetPortType(3));
    EXPECT_EQ(255, pModule->List().GetPortType(4));
    // The list is written as a count, then number and fields for each port.
    CZBBuffer list;
    pModule->List().WritePortList(list);
    list.Rewind();
    EXPECT_EQ(3u, list.GetUInt());
    for (int i = 0; i < 3; ++i) {
      CDMPort port;
      port.SetId(list.GetInt());
      ASSERT_TRUE(port.Read(list));
      ports[port.GetId()] = port;
    }
  });
  // An ASSERT inside the lambda leaves just the lambda, so this check stops the test if the
  // reading broke off there.
  ASSERT_EQ(3u, ports.size());
  // The unreadable baud rate keeps its default, logged; the others are as set.
  EXPECT_EQ(9600u, ports[0].GetBaudRate());
  // Parity 2 is what the log text below shows as Even.
  EXPECT_EQ(2, ports[0].GetParity());
  EXPECT_TRUE(ports[0].IsOpened());
  EXPECT_TRUE(host.WaitForLog("portsettings", "Ports/Port0/Baudrate is not a number"));
  EXPECT_TRUE(ports[2].IsOpened());
  // Keys that are absent: the list's defaults.
  EXPECT_EQ("Localhost", ports[3].GetHost());
  EXPECT_EQ(10001u, ports[3].GetTcpPort());
  EXPECT_TRUE(ports[3].IsAutoReconnect());
  EXPECT_FALSE(ports[3].IsOpened());
  EXPECT_TRUE(host.WaitForLog("portadd", "Port 0 [COM 1 (9600, 8, Even, 1)] added"));
  EXPECT_TRUE(host.WaitForLog("portadd", "Port 2 [TCP/IP Host (127.0.0.1, "));
}

// Each request is a message like a client's, handled on the module's thread in the order sent. The
// numbers given out are 0 for the decoder, 1 and 2 for the two spellings of the host, 3 for the
// USB port and 4 for the last.
TEST(PortListKernel, ClientRequestsAddModifyAndRemovePorts) {
  CTempFolder folder;
  CDecoderHost decoder;
  WriteSettings(folder, ServerSettings());
  CPortKernel host(folder, "");
  CPortProbe* pModule = host.Start();
  ASSERT_NE(nullptr, pModule);

  pModule->ThreadSendMessage(RecordMessage(MSG_DEC_PORT_ADDED, TcpRecord("127.0.0.1", decoder.Port(), true)));
  ASSERT_TRUE(host.WaitForRecords(MSG_DEC_PORT_ADDED, 1));
  platform::CTcpSocket peer = decoder.Accept();
  ASSERT_TRUE(peer.IsOpen());
  // The same host and TCP port again: the existing port takes the settings (34).
  CDMPort again = TcpRecord("127.0.0.1", decoder.Port(), true);
  // A changed field, so that the modified record can be told from the first one.
  again.SetTelephone("0");
  pModule->ThreadSendMessage(RecordMessage(MSG_DEC_PORT_ADDED, again));
  ASSERT_TRUE(host.WaitForRecords(MSG_DEC_PORT_MODIFIED, 1));
  EXPECT_EQ(0, host.Records(MSG_DEC_PORT_MODIFIED)[0].GetId());
  EXPECT_EQ("0", host.Records(MSG_DEC_PORT_MODIFIED)[0].GetTelephone());
  // Host names are compared exactly.
  pModule->ThreadSendMessage(RecordMessage(MSG_DEC_PORT_ADDED, TcpRecord("Localhost", 5403, false)));
  pModule->ThreadSendMessage(RecordMessage(MSG_DEC_PORT_ADDED, TcpRecord("localhost", 5403, false)));
  ASSERT_TRUE(host.WaitForRecords(MSG_DEC_PORT_ADDED, 3));
  EXPECT_EQ(1, host.Records(MSG_DEC_PORT_ADDED)[1].GetId());
  EXPECT_EQ(2, host.Records(MSG_DEC_PORT_ADDED)[2].GetId());
  // A USB port takes a number and makes nothing.
  CDMPort usb;
  usb.SetType(CDMPort::kUsb);
  pModule->ThreadSendMessage(RecordMessage(MSG_DEC_PORT_ADDED, usb));
  pModule->ThreadSendMessage(RecordMessage(MSG_DEC_PORT_ADDED, TcpRecord("10.0.0.9", 5403, false)));
  ASSERT_TRUE(host.WaitForRecords(MSG_DEC_PORT_ADDED, 4));
  // Number 4 in fourth place shows that the USB port used up 3 without being announced.
  EXPECT_EQ(4, host.Records(MSG_DEC_PORT_ADDED)[3].GetId());

  // 34 for a port that exists goes to it; for a number without a port, nothing.
  CDMPort modified = TcpRecord("Localhost", 5403, false);
  modified.SetId(1);
  modified.SetAutoReconnect(true);
  pModule->ThreadSendMessage(RecordMessage(MSG_DEC_PORT_MODIFIED, modified));
  modified.SetId(77);
  pModule->ThreadSendMessage(RecordMessage(MSG_DEC_PORT_MODIFIED, modified));
  ASSERT_TRUE(host.WaitForRecords(MSG_DEC_PORT_MODIFIED, 2));
  // Index 1 because the records are sorted by port: the earlier one of port 0 comes first.
  EXPECT_EQ(1, host.Records(MSG_DEC_PORT_MODIFIED)[1].GetId());
  EXPECT_TRUE(host.Records(MSG_DEC_PORT_MODIFIED)[1].IsAutoReconnect());

  // Removing: an unknown number is still told to the clients; a port is closed and gone.
  pModule->ThreadSendMessage(PortNumberMessage(MSG_DEC_PORT_REMOVED, 99));
  pModule->ThreadSendMessage(PortNumberMessage(MSG_DEC_PORT_REMOVED, 0));
  ASSERT_TRUE(host.clients->WaitForId(MSG_DEC_PORT_REMOVED, 2));
  std::vector<int32_t> removed;
  for (const SSeen& s : host.clients->ItemsWithId(MSG_DEC_PORT_REMOVED)) {
    ASSERT_EQ(4u, s.payload.size());
    int32_t n = 0;
    // The payload is plain bytes with no alignment for an int, hence the copy.
    std::memcpy(&n, s.payload.data(), 4);
    removed.push_back(n);
  }
  EXPECT_EQ((std::vector<int32_t>{99, 0}), removed);
  // The unknown number 99 is told to the clients but logs no removal.
  EXPECT_EQ(1u, host.CountLogs("portremove"));
  EXPECT_EQ(1u, host.CountLogs("portremove", "Port 0 has been removed"));
  EXPECT_TRUE(host.WaitForLog("portclose", "Port 0 [TCP/IP Host (127.0.0.1, "));
  uint8_t buffer[256];
  size_t n = 0;
  platform::ESocketStatus status;
  // Reads away what the port sent before it closed. The loop ends on any status but kOk, and a
  // time-out instead of a close fails the check after it.
  while ((status = peer.Receive(buffer, sizeof buffer, n, kLong)) == platform::ESocketStatus::kOk) {
  }
  EXPECT_EQ(platform::ESocketStatus::kClosed, status);
  // Ports 1, 2 and 4 are left; the USB number is not counted.
  pModule->Run([&] { EXPECT_EQ(3u, pModule->List().GetPortCount()); });
}

TEST(PortListKernel, EveryTenthTickPingsEveryPortOnceAndCommandsFindTheirTarget) {
  CTempFolder folder;
  ptytest::CPseudoTerminal pty;
  ASSERT_TRUE(pty.IsValid());
  CDecoderHost decoder;
  platform::CUdpSocket decodersUdp;
  platform::CUdpSocket::EOpenStep step;
  int nError = 0;
  ASSERT_TRUE(decodersUdp.Open(kLoopback, 0, step, nError));
  std::map<std::string, std::string> keys = ServerSettings(&decodersUdp);
  // The serial entry names no COM port, so its default must be 1, the one number for which the
  // probe has a device.
  keys.insert({{"Ports/Count", "2"},
               {"Ports/Port0/Type", "0"},
               {"Ports/Port0/Opened", "1"},
               {"Ports/Port1/Type", "1"},
               {"Ports/Port1/Hostname", "127.0.0.1"},
               {"Ports/Port1/TCPIPPort", std::to_string(decoder.Port())},
               {"Ports/Port1/Opened", "1"}});
  WriteSettings(folder, keys);
  CPortKernel host(folder, pty.SlavePath());
  CPortProbe* pModule = host.Start();
  ASSERT_NE(nullptr, pModule);
  platform::CTcpSocket peer = decoder.Accept();
  ASSERT_TRUE(peer.IsOpen());
  ASSERT_TRUE(host.WaitForLog("portopen", "", 2));

  const std::vector<uint8_t> ping0 = EncodeP3(*pModule, Command(MSG_DEC_PING, 0), 0), ping1 = EncodeP3(*pModule, Command(MSG_DEC_PING, 1), 1);
  const std::vector<uint8_t> version = EncodeP3(*pModule, Command(MSG_DEC_VERSION, 0), 0);
  // The second round shows that the count starts again after a ping: ticks 11 to 19 send none, and
  // tick 20 does.
  for (int nRound = 0; nRound < 2; ++nRound) {
    pModule->Run([&] {
      // Nine ticks, the version requests and the tenth tick run in one task, so their order is
      // fixed. A ping sent too early would arrive before the version request and spoil the
      // comparison.
      for (int i = 0; i < 9; ++i) pModule->List().PingPorts();
      // Nothing yet: a version request to each port shows what came first.
      SDecHeader header;
      header.nPort = 0;
      pModule->List().RouteCommand(MakeDecMessage(MSG_DEC_VERSION, header));
      header.nPort = 1;
      pModule->List().RouteCommand(MakeDecMessage(MSG_DEC_VERSION, header));
      pModule->List().PingPorts();
    });
    EXPECT_EQ(version, pty.Receive(version.size()));
    EXPECT_EQ(ping0, pty.Receive(ping0.size()));
    EXPECT_EQ(version, ReadBytes(peer, version.size()));
    EXPECT_EQ(ping1, ReadBytes(peer, ping1.size()));
  }

  // -1 goes to the UDP server, another negative number to a decoder that connected in, an
  // unknown one nowhere.
  uint16_t nListenPort = 0;
  // The settings asked for port 0, so the real number comes from the server.
  pModule->Run([&] { nListenPort = pModule->List().GetListenServer().GetPort(); });
  ASSERT_NE(0, nListenPort);
  platform::CTcpSocket connected;
  ASSERT_EQ(platform::ESocketStatus::kOk, connected.Connect(kLoopback, nListenPort, kLong));
  const std::vector<uint8_t> allVersion = EncodeP3(*pModule, Command(MSG_DEC_VERSION, -1), -1);
  // The server greets a decoder that connects with a version request. Reading it shows that the
  // connection has been taken in, and clears the stream for the ping expected later.
  ASSERT_EQ(allVersion, ReadBytes(connected, allVersion.size()));
  pModule->Run([&] {
    SDecHeader header;
    header.nPort = 7;
    pModule->List().RouteCommand(MakeDecMessage(MSG_DEC_PING, header));
    // The first incoming connection has the number INT32_MIN, so one above it belongs to nobody,
    // just like 7.
    header.nPort = INT32_MIN + 1;
    pModule->List().RouteCommand(MakeDecMessage(MSG_DEC_PING, header));
    header.nPort = INT32_MIN;
    pModule->List().RouteCommand(MakeDecMessage(MSG_DEC_PING, header));
    header.nPort = -1;
    pModule->List().RouteCommand(MakeDecMessage(MSG_DEC_RESET, header));
  });
  const std::vector<uint8_t> pingIn = EncodeP3(*pModule, Command(MSG_DEC_PING, INT32_MIN), INT32_MIN);
  EXPECT_EQ(pingIn, ReadBytes(connected, pingIn.size()));
  bool bWoken = false;
  ASSERT_EQ(platform::ESocketStatus::kOk, decodersUdp.WaitReadable(kLong, bWoken));
  std::vector<uint8_t> datagram(4096);
  size_t nReceived = 0;
  uint32_t nFrom = 0;
  uint16_t nFromPort = 0;
  bool bTooLarge = false;
  ASSERT_EQ(platform::ESocketStatus::kOk,
            decodersUdp.ReceiveFrom(datagram.data(), datagram.size(), nReceived, nFrom, nFromPort, bTooLarge));
  // Cut to the length received, so that the comparison covers the whole datagram and nothing after
  // it.
  datagram.resize(nReceived);
  EXPECT_EQ(EncodeP3(*pModule, Command(MSG_DEC_RESET, -1), -1), datagram);
}

TEST(PortListKernel, ALostTcpPortWithAutoReconnectIsReopenedByTheTickAndAClosedPortStaysClosed) {
  CTempFolder folder;
  CDecoderHost decoder;
  WriteSettings(folder, ServerSettings());
  CPortKernel host(folder, "");
  CPortProbe* pModule = host.Start();
  ASSERT_NE(nullptr, pModule);
  pModule->ThreadSendMessage(RecordMessage(MSG_DEC_PORT_ADDED, TcpRecord("127.0.0.1", decoder.Port(), true, true)));
  platform::CTcpSocket peer = decoder.Accept();
  ASSERT_TRUE(peer.IsOpen());
  ASSERT_TRUE(host.WaitForLog("portopen"));

  // The decoder goes away: the loss reaches the module, which closes the port.
  peer.Close();
  ASSERT_TRUE(host.WaitForLog("portclose"));
  ASSERT_TRUE(host.WaitForRecords(MSG_DEC_PORT_MODIFIED, 1));
  EXPECT_FALSE(host.Records(MSG_DEC_PORT_MODIFIED).back().IsOpened());
  pModule->Run([&] {
    // Starts at 1 and so makes one tick less than the first wait; the single tick further on
    // completes it.
    for (uint32_t i = 1; i < CThreadList::kFirstRetryTicks; ++i) pModule->List().PingPorts();
  });
  // A short wait, as no connection is expected here and the full time-out would be spent each
  // time.
  EXPECT_FALSE(decoder.Accept(300).IsOpen());
  EXPECT_EQ(0u, host.CountLogs("automaticreconnect"));
  pModule->Run([&] { pModule->List().PingPorts(); });
  peer = decoder.Accept();
  ASSERT_TRUE(peer.IsOpen());
  ASSERT_TRUE(host.WaitForLog("portopen", "", 2));
  EXPECT_EQ(1u, host.CountLogs("automaticreconnect", "Automatically reconnecting to port: Port 0 [TCP/IP Host (127.0.0.1, "));
  // Open again: a second reconnection does nothing.
  pModule->Run([&] {
    pModule->List().ReconnectPort(0);
    pModule->List().ReconnectPort(0);
  });
  EXPECT_FALSE(decoder.Accept(300).IsOpen());
  EXPECT_EQ(1u, host.CountLogs("automaticreconnect"));

  // A client closes it: no tick opens it again.
  CDMPort closed = TcpRecord("127.0.0.1", decoder.Port(), false, true);
  pModule->ThreadSendMessage(RecordMessage(MSG_DEC_PORT_MODIFIED, closed));
  ASSERT_TRUE(host.WaitForLog("portclose", "", 2));
  pModule->Run([&] {
    // Three times the longest wait, so a retry still planned for the port would have come due.
    for (uint32_t i = 0; i < 3 * CThreadList::kLastRetryTicks; ++i) pModule->List().PingPorts();
  });
  EXPECT_FALSE(decoder.Accept(300).IsOpen());
  EXPECT_EQ(1u, host.CountLogs("automaticreconnect"));
}

// A serial device that hangs up (a USB adapter pulled out) and comes back under the same name
// as a new device: the tick opens the port again, on the back-off of a TCP/IP port.
TEST(PortListKernel, ASerialPortWhoseDeviceHungUpIsOpenedAgainWhenItComesBack) {
  CTempFolder folder;
  // The port's device is a name that the adapter gets again when it is plugged in.
  const std::filesystem::path device = folder.Path() / "ttyDecoder";
  auto pFirst = std::make_unique<ptytest::CPseudoTerminal>();
  ASSERT_TRUE(pFirst->IsValid());
  // The port is given the link's path, so the same name can later lead to another pseudo-terminal.
  std::filesystem::create_symlink(pFirst->SlavePath(), device);
  WriteSettings(folder, ServerSettings());
  CPortKernel host(folder, device.string());
  CPortProbe* pModule = host.Start();
  ASSERT_NE(nullptr, pModule);
  CDMPort record = SerialRecord(1, true);
  record.SetAutoReconnect(true);
  pModule->ThreadSendMessage(RecordMessage(MSG_DEC_PORT_ADDED, record));
  ASSERT_TRUE(host.WaitForLog("portopen"));

  // Pulled out: the device and its name are gone.
  std::filesystem::remove(device);
  pFirst.reset();
  ASSERT_TRUE(host.WaitForLog("portclose"));
  ASSERT_TRUE(host.WaitForRecords(MSG_DEC_PORT_MODIFIED, 1));
  EXPECT_FALSE(host.Records(MSG_DEC_PORT_MODIFIED).back().IsOpened());
  // All n ticks run in one task, and the call returns when they have been handled.
  auto Ticks = [&](uint32_t n) {
    pModule->Run([&] {
      for (uint32_t i = 0; i < n; ++i) pModule->List().PingPorts();
    });
  };
  Ticks(CThreadList::kFirstRetryTicks - 1);
  EXPECT_EQ(0u, host.CountLogs("automaticreconnect"));
  // Still away at the first try, which is told to the clients once it is over.
  Ticks(1);
  // The first record came from the close, the second from the failed try.
  ASSERT_TRUE(host.WaitForRecords(MSG_DEC_PORT_MODIFIED, 2));
  EXPECT_FALSE(host.Records(MSG_DEC_PORT_MODIFIED).back().IsOpened());
  EXPECT_EQ(1u, host.CountLogs("portfailopen"));
  EXPECT_EQ(1u, host.CountLogs("automaticreconnect", "Automatically reconnecting to port: Port 0 [COM 1 ("));

  // Plugged in again: the next try, 20 s later, opens it.
  ptytest::CPseudoTerminal second;
  ASSERT_TRUE(second.IsValid());
  std::filesystem::create_symlink(second.SlavePath(), device);
  // The failed try doubled the wait, so this stops one tick short of it.
  Ticks(2 * CThreadList::kFirstRetryTicks - 1);
  EXPECT_EQ(1u, host.CountLogs("automaticreconnect"));
  EXPECT_EQ(1u, host.CountLogs("portopen"));
  Ticks(1);
  ASSERT_TRUE(host.WaitForLog("portopen", "", 2));
  EXPECT_EQ(2u, host.CountLogs("automaticreconnect"));
  bool bOpen = false;
  pModule->Run([&] { bOpen = pModule->List().GetPort(0)->IsOpen(); });
  EXPECT_TRUE(bOpen);
  // Commands reach the device again.
  pModule->Run([&] { pModule->List().RouteCommand(Command(MSG_DEC_PING, 0)); });
  // Any byte will do here: the point is that the new device is reached, not what is sent.
  EXPECT_FALSE(second.Receive(1, 5000).empty());
}

TEST(PortListKernel, ReconnectionsThatFailWaitLongerEachTimeUpToAMinute) {
  CTempFolder folder;
  WriteSettings(folder, ServerSettings());
  CPortKernel host(folder, "");
  CPortProbe* pModule = host.Start();
  ASSERT_NE(nullptr, pModule);
  uint16_t nGone = 0;
  {
    CDecoderHost decoder;
    // The number was in use a moment ago and its listener closes at the end of this block, so a
    // connection to it is refused.
    nGone = decoder.Port();
  }
  // Nothing listens there: the first open fails, and auto reconnect keeps the port wanted.
  pModule->ThreadSendMessage(RecordMessage(MSG_DEC_PORT_ADDED, TcpRecord("127.0.0.1", nGone, true, true)));
  // Each failed open is told to the clients (34, not opened) once the port's state is settled.
  ASSERT_TRUE(host.WaitForRecords(MSG_DEC_PORT_MODIFIED, 1));
  EXPECT_EQ(1u, host.CountLogs("porterror", "connect failed"));
  // Counts failed opens including the first, which was no reconnection. The log therefore holds
  // one reconnection fewer.
  size_t nFailures = 1;
  // The wait doubles from 10 to 20 and 40; 80 would follow, but it stops at 60, and the second 60
  // shows that it stays there.
  for (uint32_t nWait : {10u, 20u, 40u, 60u, 60u}) {
    SCOPED_TRACE(nWait);
    pModule->Run([&] {
      for (uint32_t i = 1; i < nWait; ++i) pModule->List().PingPorts();
    });
    EXPECT_EQ(nFailures - 1, host.CountLogs("automaticreconnect"));
    pModule->Run([&] { pModule->List().PingPorts(); });
    EXPECT_EQ(nFailures, host.CountLogs("automaticreconnect"));
    // Waits for this failure to be settled before more ticks are counted. In the round of 20,
    // nFailures starts at 2: 19 ticks leave one reconnection logged, the next makes two, and the
    // third record ends the round.
    ASSERT_TRUE(host.WaitForRecords(MSG_DEC_PORT_MODIFIED, ++nFailures));
    EXPECT_FALSE(host.Records(MSG_DEC_PORT_MODIFIED).back().IsOpened());
  }
}

TEST(PortListKernel, PortsSurviveASaveAndARestartClosedWhenAClientClosedThemAndOpenWhenLost) {
  CTempFolder folder;
  CDecoderHost decoderA, decoderB;
  WriteSettings(folder, ServerSettings());
  {
    // This kernel must be gone before the next one starts on the same folder, hence the block.
    CPortKernel host(folder, "");
    CPortProbe* pModule = host.Start();
    ASSERT_NE(nullptr, pModule);
    // Port 0: a client closes it. Port 1: its decoder goes away; auto reconnect is on for both.
    pModule->ThreadSendMessage(RecordMessage(MSG_DEC_PORT_ADDED, TcpRecord("127.0.0.1", decoderA.Port(), true, true)));
    platform::CTcpSocket a = decoderA.Accept();
    ASSERT_TRUE(a.IsOpen());
    ASSERT_TRUE(host.WaitForLog("portopen"));
    CDMPort closed = TcpRecord("127.0.0.1", decoderA.Port(), false, true);
    pModule->ThreadSendMessage(RecordMessage(MSG_DEC_PORT_MODIFIED, closed));
    ASSERT_TRUE(host.WaitForLog("portclose"));
    pModule->ThreadSendMessage(RecordMessage(MSG_DEC_PORT_ADDED, TcpRecord("127.0.0.1", decoderB.Port(), true, true)));
    platform::CTcpSocket b = decoderB.Accept();
    ASSERT_TRUE(b.IsOpen());
    ASSERT_TRUE(host.WaitForLog("portopen", "", 2));
    b.Close();
    // The client's close of port 0 and the list's close of port 1, each told to the clients.
    ASSERT_TRUE(host.WaitForRecords(MSG_DEC_PORT_MODIFIED, 2));
    // Saved after both closes have been told, so the list's state is settled.
    pModule->Run([&] { pModule->List().SavePorts(); });
  }
  CPortKernel host(folder, "");
  CPortProbe* pModule = host.Start();
  ASSERT_NE(nullptr, pModule);
  ASSERT_TRUE(host.WaitForRecords(MSG_DEC_PORT_ADDED, 2));
  const std::vector<CDMPort> added = host.Records(MSG_DEC_PORT_ADDED);
  EXPECT_EQ(0, added[0].GetId());
  EXPECT_FALSE(added[0].IsOpened());
  EXPECT_EQ(decoderA.Port(), added[0].GetTcpPort());
  EXPECT_EQ(1, added[1].GetId());
  // Port 1 was closed when it was saved, yet comes back as opened: a lost connection doesn't
  // change what the client wanted, while the client's own close of port 0 does.
  EXPECT_TRUE(added[1].IsOpened());
  EXPECT_TRUE(decoderB.Accept().IsOpen());
  EXPECT_FALSE(decoderA.Accept(300).IsOpen());
}

TEST(PortListKernel, ConnectHostReusesTheTcpPortToThatDecoder) {
  CTempFolder folder;
  CDecoderHost decoder;
  WriteSettings(folder, ServerSettings());
  CPortKernel host(folder, "");
  CPortProbe* pModule = host.Start();
  ASSERT_NE(nullptr, pModule);
  CCommunicationThread* pFirst = nullptr;
  CCommunicationThread* pSecond = nullptr;
  // The pointer is fetched on the module's thread and afterwards just compared, never followed, on
  // the test's thread.
  pModule->Run([&] { pFirst = pModule->List().ConnectHost("127.0.0.1", decoder.Port()); });
  ASSERT_NE(nullptr, pFirst);
  platform::CTcpSocket peer = decoder.Accept();
  ASSERT_TRUE(peer.IsOpen());
  ASSERT_TRUE(host.WaitForLog("portopen"));
  pModule->Run([&] { pSecond = pModule->List().ConnectHost("127.0.0.1", decoder.Port()); });
  EXPECT_EQ(pFirst, pSecond);
  ASSERT_TRUE(host.WaitForRecords(MSG_DEC_PORT_ADDED, 1));
  EXPECT_TRUE(host.Records(MSG_DEC_PORT_ADDED)[0].IsAutoReconnect());
  // The second call makes no new connection, so the decoder has nothing more to accept.
  EXPECT_FALSE(decoder.Accept(300).IsOpen());
  pModule->Run([&] { EXPECT_EQ(1u, pModule->List().GetPortCount()); });
}

}  // namespace
