// The decoder listen server of the built program against careless and hostile peers on
// loopback, beside a real decoder (the capture's simulator): a connection that speaks for the
// connected decoder, one that announces thousands of decoders, one address that holds
// hundreds of idle connections, a host that floods the UDP decoder-command port, and a decoder
// heard only by UDP. What the user sees is the passing file, Devices.dat and the day log.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/ServerProcessSupport.h"
#include "decoders/DecoderSimulator.h"
#include "decoders/DecoderTestSupport.h"
#include "foundation/P3TestSupport.h"
#include "kernel/KernelTestSupport.h"
#include "platform/TcpSocket.h"
#include "platform/UdpSocket.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kLoopback = 0x0100007F;       // 127.0.0.1, network order
constexpr uint32_t kOtherLoopback = 0x0200007F;  // 127.0.0.2
constexpr uint8_t kTagDecoderId = 0x81;
constexpr uint16_t kTorPass = 0x01, kTorVersion = 0x03, kTorPassingsInfo = 0x15;

// Whether a socket of this host is bound to that UDP port: the server opens its decoder command
// port on a thread of its own, which may come to it after the listen server is open.
bool IsUdpPortBound(uint16_t nPort) {
  for (const char* pszTable : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream table(pszTable);
    std::string strLine;
    std::getline(table, strLine);  // the heading
    while (std::getline(table, strLine)) {
      // "   0: 0100007F:1F90 00000000:0000 ...": the slot, then the local address and port.
      std::istringstream fields(strLine);
      std::string strSlot, strLocal;
      fields >> strSlot >> strLocal;
      const size_t nColon = strLocal.rfind(':');
      if (nColon != std::string::npos && std::strtoul(strLocal.c_str() + nColon + 1, nullptr, 16) == nPort) return true;
    }
  }
  return false;
}

class DecoderProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_data = m_root.Path() / "data";
    apptest::WriteTestConfiguration(m_data);
    m_nListenPort = apptest::FreeLoopbackPort();
    ASSERT_NE(m_nListenPort, 0);
    Settings("<ListenPort>0</ListenPort>", "<ListenPort>" + std::to_string(m_nListenPort) + "</ListenPort>");
  }
  // Replaces a text of the decoder module's settings file.
  void Settings(const std::string& strFrom, const std::string& strTo) {
    const fs::path file = m_data / "Config" / "Module0003.xml";
    std::string strText = apptest::ReadFile(file);
    const size_t n = strText.find(strFrom);
    ASSERT_NE(n, std::string::npos);
    strText.replace(n, strFrom.size(), strTo);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << strText;
  }
  // Starts the program and waits for its Data Manager and the decoder listen server.
  std::unique_ptr<apptest::CProgramRun> Start() {
    const size_t nBefore = Count("module [4] is started");
    auto p = std::make_unique<apptest::CProgramRun>(std::vector<std::string>{"--data", m_data.string()});
    EXPECT_TRUE(p->Err().WaitForText("Connection service started on port ")) << p->Err().Text();
    EXPECT_TRUE(apptest::WaitUntil([&] {
      platform::CTcpSocket probe;
      return Count("module [4] is started") > nBefore &&
             probe.Connect(kLoopback, m_nListenPort, 1000) == platform::ESocketStatus::kOk;
    })) << Log();
    return p;
  }
  void Stop(apptest::CProgramRun& server) {
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitExit(), 0) << server.Err().Text();
  }
  std::string Log() const { return apptest::DayLog(m_data); }
  size_t Count(const std::string& strText) const {
    const std::string strLog = Log();
    size_t n = 0;
    for (size_t i = strLog.find(strText); i != std::string::npos; i = strLog.find(strText, i + 1)) ++n;
    return n;
  }
  // The transponders of the passing file's records, in order.
  std::vector<uint32_t> Stored() const {
    const std::string strFile = apptest::ReadFile(m_data / "Data" / "Passings.data");
    std::vector<uint32_t> out;
    for (size_t n = 4; n + 65 <= strFile.size(); n += 65) {
      uint32_t nTransponder = 0;
      std::memcpy(&nTransponder, strFile.data() + n + 17, 4);
      out.push_back(nTransponder);
    }
    return out;
  }
  // The decoder plays the capture into the listen server until every passing is stored.
  bool PlayCapture(decsim::CP3DecoderSimulator& decoder) {
    decoder.Start(m_nListenPort);
    return apptest::WaitUntil([&] { return Stored().size() == decsim::kCapturePassings; });
  }
  // The decoders of Devices.dat: its count, and whether the capture's decoder is among them.
  std::pair<uint32_t, bool> Devices() const {
    const std::string strFile = apptest::ReadFile(m_data / "Data" / "Devices.dat");
    uint32_t nCount = 0;
    if (strFile.size() >= 12) std::memcpy(&nCount, strFile.data() + 8, 4);
    uint32_t nId = decsim::kCaptureDecoder;
    return {nCount, strFile.find(std::string(reinterpret_cast<const char*>(&nId), 4)) != std::string::npos};
  }
  // From that local address (network order; 0: the system's choice, 127.0.0.1).
  platform::CTcpSocket Connect(uint32_t nLocalAddress = 0) {
    platform::CTcpSocket socket;
    EXPECT_TRUE(nLocalAddress == 0 || socket.Bind(nLocalAddress));
    EXPECT_EQ(socket.Connect(kLoopback, m_nListenPort, 10000), platform::ESocketStatus::kOk);
    return socket;
  }

  kerneltest::CTempFolder m_root;
  fs::path m_data;
  uint16_t m_nListenPort = 0;
};

// A passing a connection from another address sends in the connected decoder's name is refused
// while the decoder's own arrive; once its own connection falls silent past the limit, the
// decoder is taken where it speaks next.
TEST_F(DecoderProgramTest, AForgedPassingIsRefusedAndTheDecoderReconnectsAfterSilence) {
  Settings("</settings>", "<Devices>\r\n<SilenceLimit>5</SilenceLimit>\r\n</Devices>\r\n</settings>");
  auto server = Start();
  decsim::CP3DecoderSimulator decoder(decsim::CP3DecoderSimulator::EMode::kConnect, {});
  ASSERT_TRUE(PlayCapture(decoder)) << Stored().size() << "\n" << Log();

  // The decoder's own address would take it over as the decoder come back.
  platform::CTcpSocket intruder = Connect(htonl(0x7F000002));
  const std::vector<uint8_t> forged =
      dectest::Frame(kTorPass, {{kTagDecoderId, dectest::U32(decsim::kCaptureDecoder)},
                                {1, dectest::U32(decsim::kCapturePassings + 1)},
                                {3, dectest::U32(99999)},
                                {4, dectest::U64(36'500'000'000)},
                                {6, dectest::U16(20)}});
  ASSERT_EQ(intruder.SendAll(forged.data(), forged.size(), 10000), platform::ESocketStatus::kOk);
  EXPECT_TRUE(apptest::WaitUntil([&] { return Count("decoderrefused") > 0 || Stored().size() > 84; })) << Log();
  const std::vector<uint32_t> stored = Stored();
  EXPECT_EQ(stored.size(), decsim::kCapturePassings);
  EXPECT_EQ(std::count(stored.begin(), stored.end(), 99999u), 0);

  // The capture played, the decoder falls silent (a decoder whose rate is not told yet is asked
  // its time every few seconds, and an answer is no silence): lost at the limit, its next
  // connection takes it and is asked what the decoder holds.
  decoder.WithCore([](decsim::CP3DecoderCore& core) { core.SetTimeAnswers(false); });
  ASSERT_TRUE(apptest::WaitUntil([&] { return Count("Lost connection to decoder 02-4B-51-04-18-13") > 0; })) << Log();
  const std::vector<uint8_t> hello = decoder.WithCore([](decsim::CP3DecoderCore& core) { return core.Hello(); });
  ASSERT_EQ(intruder.SendAll(hello.data(), hello.size(), 10000), platform::ESocketStatus::kOk);
  p3test::CCollector heard;
  const bool bAsked = apptest::WaitUntil([&] {
    uint8_t buffer[4096];
    size_t n = 0;
    if (intruder.Receive(buffer, sizeof buffer, n, 50) == platform::ESocketStatus::kOk) heard.Feed(buffer, n, 0);
    return std::any_of(heard.records.begin(), heard.records.end(),
                       [](const p3test::SRecord& r) { return r.nTOR == kTorPassingsInfo; });
  });
  EXPECT_TRUE(bAsked) << Log();
  decoder.Stop();
  Stop(*server);
}

// One connection announces 5,000 decoders: only its share is kept, Devices.dat stays small,
// and the next start loads it with the real decoder.
TEST_F(DecoderProgramTest, ADecoderFloodStaysBoundedAndDevicesLoadsAtTheNextStart) {
  auto server = Start();
  decsim::CP3DecoderSimulator decoder(decsim::CP3DecoderSimulator::EMode::kConnect, {});
  ASSERT_TRUE(PlayCapture(decoder)) << Stored().size() << "\n" << Log();
  decoder.Stop();

  platform::CTcpSocket flood = Connect();
  std::vector<uint8_t> bytes;
  for (uint32_t i = 0; i < 5000; ++i) {
    const std::vector<uint8_t> version = dectest::Frame(
        kTorVersion, {{kTagDecoderId, dectest::U32(0x00100000 + i)}, {1, dectest::U8(10)}, {2, dectest::Chars("Flood")}});
    bytes.insert(bytes.end(), version.begin(), version.end());
  }
  ASSERT_EQ(flood.SendAll(bytes.data(), bytes.size(), 10000), platform::ESocketStatus::kOk);
  // The decoder list has made the connection's share of the flood and refuses the rest.
  ASSERT_TRUE(apptest::WaitUntil([&] { return Count("decoderlimit") > 0; })) << Log();
  Stop(*server);
  const auto [nCount, bReal] = Devices();
  EXPECT_LE(nCount, 1u + 16u);
  EXPECT_TRUE(bReal);

  auto again = Start();
  Stop(*again);
  EXPECT_EQ(Count("devicesload"), 0u) << Log();
  EXPECT_EQ(Devices(), std::make_pair(nCount, true));
}

// A host floods the UDP decoder-command port with datagrams packed with well-formed passing
// records while a decoder streams over TCP: what the decoder module cannot take is dropped and
// logged, the listen server never holds back for it, and every passing of the decoder is
// stored while the flood goes on.
TEST_F(DecoderProgramTest, AUdpFloodHoldsUpNoDecoderOnTcp) {
  const uint16_t nUdpPort = apptest::FreeLoopbackUdpPort();
  ASSERT_NE(nUdpPort, 0);
  Settings("<UDPLocalPortA>0</UDPLocalPortA>", "<UDPLocalPortA>" + std::to_string(nUdpPort) + "</UDPLocalPortA>");
  auto server = Start();
  decsim::CScriptedDecoder decoder;
  decoder.SetPace(std::chrono::milliseconds(5));
  decoder.Start(m_nListenPort);
  ASSERT_TRUE(apptest::WaitUntil(
      [&] { return decoder.WithCore([](decsim::CP3DecoderCore& c) { return c.IsTimeAnswered(); }); }))
      << Log();
  decsim::CUdpFlood flood(nUdpPort);
  flood.Start();
  // The flood outruns the module; the decoder's status records keep the listen server reading.
  const std::string kHeldBack = "decoder messages to take: nothing more is read";
  ASSERT_TRUE(apptest::WaitUntil([&] { return Count("Datagrams are dropped") + Count(kHeldBack) > 0; })) << Log();
  ASSERT_EQ(Count(kHeldBack), 0u) << Log();

  constexpr size_t kPassings = 300;
  decoder.Produce(kPassings);
  EXPECT_TRUE(apptest::WaitUntil([&] { return Stored().size() >= kPassings; }, std::chrono::seconds(120)))
      << Stored().size() << "\n" << Log();
  flood.Stop();
  decoder.Stop();
  Stop(*server);
  EXPECT_EQ(Stored().size(), kPassings);
  EXPECT_EQ(Count(kHeldBack), 0u);
}

// 300 idle connections of one address leave a slot for a decoder at another, whose passings
// are stored; the refusals are one log line.
TEST_F(DecoderProgramTest, IdleConnectionsOfOneAddressLeaveASlotForADecoderOfAnother) {
  auto server = Start();
  std::vector<platform::CTcpSocket> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(Connect());
    // Paced a little: the system queues only ten connections for the server to take, and a
    // connection beyond them waits a second to be tried again.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(apptest::WaitUntil([&] { return Count("Refusing Connection (IP = 127.0.0.1)") > 0; })) << Log();
  decsim::CP3DecoderSimulator::SPlan plan;
  plan.nLocalAddress = kOtherLoopback;
  decsim::CP3DecoderSimulator decoder(decsim::CP3DecoderSimulator::EMode::kConnect, plan);
  EXPECT_TRUE(PlayCapture(decoder)) << Stored().size() << "\n" << Log();
  EXPECT_EQ(Count("Refusing Connection (IP = 127.0.0.1)"), 1u);
  decoder.Stop();
  Stop(*server);
}

// A peer that connects again and again, announcing 16 decoders each time, while another
// decoder is the time base: of each kind of line about the peer only a few a minute reach the
// log, and the time broadcast that each connecting decoder calls for goes out at most once a
// second.
TEST_F(DecoderProgramTest, DecoderChurnFillsNeitherTheLogNorTheNetwork) {
  decsim::CCommandListener commands;
  ASSERT_NE(commands.GetPort(), 0);
  Settings("<UDPTargetPortA>9</UDPTargetPortA>",
           "<UDPTargetPortA>" + std::to_string(commands.GetPort()) + "</UDPTargetPortA>");
  auto server = Start();
  decsim::CScriptedDecoder timeBase;
  timeBase.Start(m_nListenPort);
  ASSERT_TRUE(apptest::WaitUntil(
      [&] { return timeBase.WithCore([](decsim::CP3DecoderCore& c) { return c.IsTimeAnswered(); }); }))
      << Log();

  const size_t nSyncsBefore = commands.GetTimeRequests().size();
  const size_t nLinesBefore = Count("\n");
  const auto start = std::chrono::steady_clock::now();
  constexpr uint32_t kConnections = 120, kPerConnection = 16;
  for (uint32_t c = 0; c < kConnections; ++c) {
    platform::CTcpSocket churn;
    ASSERT_TRUE(churn.Bind(kOtherLoopback));
    ASSERT_EQ(churn.Connect(kLoopback, m_nListenPort, 10000), platform::ESocketStatus::kOk);
    std::vector<uint8_t> bytes;
    for (uint32_t i = 0; i < kPerConnection; ++i) {
      const std::vector<uint8_t> version =
          dectest::Frame(kTorVersion, {{kTagDecoderId, dectest::U32(0x00200000 + c * kPerConnection + i)},
                                       {1, dectest::U8(10)},
                                       {2, dectest::Chars("Churn")}});
      bytes.insert(bytes.end(), version.begin(), version.end());
    }
    ASSERT_EQ(churn.SendAll(bytes.data(), bytes.size(), 10000), platform::ESocketStatus::kOk);
  }
  // A decoder at a third address: once it is connected, the churn's records are handled.
  platform::CTcpSocket marker;
  ASSERT_TRUE(marker.Bind(0x0300007F));
  ASSERT_EQ(marker.Connect(kLoopback, m_nListenPort, 10000), platform::ESocketStatus::kOk);
  const std::vector<uint8_t> version = dectest::Frame(
      kTorVersion, {{kTagDecoderId, dectest::U32(0x00300000)}, {1, dectest::U8(10)}, {2, dectest::Chars("Marker")}});
  ASSERT_EQ(marker.SendAll(version.data(), version.size(), 10000), platform::ESocketStatus::kOk);
  ASSERT_TRUE(apptest::WaitUntil([&] { return Count("Decoder 02-4B-51-30-00-00 succesfully connected") > 0; }))
      << Log();
  const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  const size_t nSyncs = commands.GetTimeRequests().size() - nSyncsBefore;
  EXPECT_LE(static_cast<double>(nSyncs), dSeconds + 2) << "in " << dSeconds << " s";
  // A minute's few of each kind, in each of the peer's minutes that the churn touched; the time
  // base's and the marker's own beside them.
  const size_t nMinutes = static_cast<size_t>(dSeconds / 60) + 2;
  const size_t nFewLines = 10 * nMinutes + 2;
  EXPECT_LE(Count("succesfully connected"), nFewLines);
  EXPECT_LE(Count("Requesting passings info"), nFewLines);
  EXPECT_LE(Count("Accepting Connection (") + Count("Closing Connection ("), nFewLines);
  EXPECT_LE(Count("\n") - nLinesBefore, 200 * nMinutes) << Log();
  timeBase.Stop();
  Stop(*server);
}

// A decoder heard only by UDP never gets ready, so none of its passings is taken: the first
// is logged at once and the rest wait for the minute's count, however many come. A second
// decoder's passing, sent after them, shows when they have all been handled.
TEST_F(DecoderProgramTest, TheIgnoredPassingsOfADecoderHeardOnlyByUdpAreOneLine) {
  constexpr uint32_t kDecoder = 0x00EE0A01, kMarker = 0x00EE0B02;
  constexpr uint32_t kPerDatagram = 80, kDatagrams = 5;
  const uint16_t nUdpPort = apptest::FreeLoopbackUdpPort();
  ASSERT_NE(nUdpPort, 0);
  Settings("<UDPLocalPortA>0</UDPLocalPortA>", "<UDPLocalPortA>" + std::to_string(nUdpPort) + "</UDPLocalPortA>");
  auto server = Start();
  // What comes before the port is open is lost on the way.
  ASSERT_TRUE(apptest::WaitUntil([&] { return IsUdpPortBound(nUdpPort); })) << Log();
  platform::CUdpSocket socket;
  platform::CUdpSocket::EOpenStep step = platform::CUdpSocket::EOpenStep::kNone;
  int nError = 0;
  ASSERT_TRUE(socket.Open(kLoopback, 0, step, nError));
  const auto version = [](uint32_t nId) {
    return dectest::Frame(kTorVersion,
                          {{kTagDecoderId, dectest::U32(nId)}, {1, dectest::U8(10)}, {2, dectest::Chars("Udp")}});
  };
  const auto passing = [](uint32_t nId, uint32_t nPassingId) {
    return dectest::Frame(kTorPass, {{1, dectest::U32(nPassingId)},
                                     {3, dectest::U32(1000 + nPassingId)},
                                     {4, dectest::U64(36'000'000'000ull + nPassingId)},
                                     {kTagDecoderId, dectest::U32(nId)}});
  };
  const auto send = [&](const std::vector<uint8_t>& bytes) {
    ASSERT_LE(bytes.size(), 4096u);
    ASSERT_TRUE(socket.SendTo(bytes.data(), bytes.size(), kLoopback, nUdpPort));
  };
  send(version(kDecoder));
  for (uint32_t d = 0; d < kDatagrams; ++d) {
    std::vector<uint8_t> bytes;
    for (uint32_t n = 1; n <= kPerDatagram; ++n) {
      const std::vector<uint8_t> one = passing(kDecoder, d * kPerDatagram + n);
      bytes.insert(bytes.end(), one.begin(), one.end());
    }
    send(bytes);
  }
  std::vector<uint8_t> marker = version(kMarker);
  const std::vector<uint8_t> markerPassing = passing(kMarker, 1);
  marker.insert(marker.end(), markerPassing.begin(), markerPassing.end());
  send(marker);
  ASSERT_TRUE(apptest::WaitForDayLog(m_data, "Passing id 1 on decoder 02-4B-51-EE-0B-02")) << Log();
  EXPECT_EQ(1u, Count("on decoder 02-4B-51-EE-0A-01")) << Log();
  EXPECT_EQ(1u, Count("passing received while waiting for last passing. Passing id 1 on decoder 02-4B-51-EE-0A-01"));
  Stop(*server);
}

}  // namespace
