// Many decoders new to the server, each from a loopback address of its own, connect to the built
// program's listen server at once with their first passings already on the wire (sent before
// they read what the server asks), then make ten passings a second: the decoders of another
// session that a fresh data folder meets when it takes over a running event. However many of
// them wait to be known at once, every passing each made ends up in "Passings.data" exactly
// once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/ServerProcessSupport.h"
#include "decoders/DecoderSimulator.h"
#include "kernel/KernelTestSupport.h"
#include "platform/TcpSocket.h"

namespace fs = std::filesystem;

namespace {

constexpr uint16_t kListenPort = 5500;
constexpr auto kLong = std::chrono::seconds(60);
constexpr uint32_t kOtherSession = 12345;

// Decoders of another session on connections of their own, served by one thread. Each sends a
// status record and its first passings the moment the fleet is let go, before it has read the
// version request the listen server sent it on accepting; from then on it answers what it is
// asked at once, says its status every second and makes one passing per pace until it has made
// its share.
class CDecoderFleet {
 public:
  ~CDecoderFleet() {
    m_bStop = true;
    if (m_thread.joinable()) m_thread.join();
  }

  // Connects every decoder (ids from nFirstId, addresses from nFirstLocal, host order, leaving
  // out nSkip); they say nothing yet.
  bool Connect(uint32_t nServerAddress, uint32_t nFirstLocal, uint32_t nSkip, uint32_t nFirstId, size_t nCount) {
    uint32_t nLocal = nFirstLocal;
    for (size_t i = 0; i < nCount; ++i, ++nLocal) {
      if (nLocal == nSkip) ++nLocal;
      auto p = std::make_unique<SDecoder>();
      p->core.SetDecoderId(nFirstId + static_cast<uint32_t>(i));
      p->core.SetSessionKey(kOtherSession);
      if (!p->socket.Bind(htonl(nLocal)) ||
          p->socket.Connect(htonl(nServerAddress), kListenPort, 5000) != platform::ESocketStatus::kOk)
        return false;
      p->socket.SetNoDelay(true);
      p->core.OnConnected();
      m_decoders.push_back(std::move(p));
    }
    return true;
  }

  // Lets them go: nFirst passings each at once, then one per pace up to nTotal each.
  bool Start(size_t nFirst, size_t nTotal, std::chrono::milliseconds pace) {
    for (auto& p : m_decoders) {
      std::vector<uint8_t> bytes = p->core.Hello();
      for (size_t n = 0; n < nFirst; ++n) {
        const std::vector<uint8_t> frame = p->core.NewPassing(true);
        bytes.insert(bytes.end(), frame.begin(), frame.end());
      }
      if (p->socket.SendAll(bytes.data(), bytes.size(), 5000) != platform::ESocketStatus::kOk) return false;
    }
    m_thread = std::thread([this, nTotal, pace] { Serve(nTotal, pace); });
    return true;
  }

 private:
  struct SDecoder {
    decsim::CP3DecoderCore core;
    platform::CTcpSocket socket;
  };

  void Serve(size_t nTotal, std::chrono::milliseconds pace) {
    using Clock = std::chrono::steady_clock;
    auto nextPassing = Clock::now() + pace;
    auto nextStatus = Clock::now() + std::chrono::seconds(1);
    uint8_t buffer[8192];
    while (!m_bStop) {
      const bool bPassing = Clock::now() >= nextPassing;
      const bool bStatus = Clock::now() >= nextStatus;
      if (bPassing) nextPassing += pace;
      if (bStatus) nextStatus += std::chrono::seconds(1);
      for (auto& p : m_decoders) {
        std::vector<uint8_t> out;
        size_t nReceived = 0;
        if (p->socket.Receive(buffer, sizeof buffer, nReceived, 0) == platform::ESocketStatus::kOk)
          out = p->core.Take(buffer, nReceived);
        if (bPassing && p->core.GetLastId() < nTotal) {
          const std::vector<uint8_t> frame = p->core.NewPassing(true);
          out.insert(out.end(), frame.begin(), frame.end());
        }
        if (bStatus) {
          const std::vector<uint8_t> status = p->core.Hello();
          out.insert(out.end(), status.begin(), status.end());
        }
        if (!out.empty()) p->socket.SendAll(out.data(), out.size(), 5000);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::vector<std::unique_ptr<SDecoder>> m_decoders;
  std::atomic<bool> m_bStop{false};
  std::thread m_thread;
};

class NewDecodersProgramTest : public ::testing::Test {
 protected:
  // A data folder of that name with the test configuration, the server's from now on.
  void UseDataFolder(const std::string& strName) {
    m_data = m_root.Path() / strName;
    apptest::WriteTestConfiguration(m_data);
    m_nListenAddress = apptest::SetOwnListenAddress(m_data, kListenPort);
    ASSERT_NE(m_nListenAddress, 0u);
  }
  void TearDown() override {
    if (!m_server) return;
    m_server->Signal(SIGTERM);
    m_server->WaitExit(kLong);
  }
  // Each decoder's passing ids in the passing file, in file order.
  std::map<uint32_t, std::vector<uint32_t>> StoredIds() const {
    std::map<uint32_t, std::vector<uint32_t>> ids;
    const std::string strBytes = apptest::ReadFile(m_data / "Data" / "Passings.data");
    for (size_t nAt = 4; nAt + 65 <= strBytes.size(); nAt += 65) {
      uint32_t nPassingId = 0, nDecoderId = 0;
      std::memcpy(&nPassingId, strBytes.data() + nAt + 5, 4);
      std::memcpy(&nDecoderId, strBytes.data() + nAt + 9, 4);
      ids[nDecoderId].push_back(nPassingId);
    }
    return ids;
  }

  kerneltest::CTempFolder m_root;
  fs::path m_data;
  uint32_t m_nListenAddress = 0;
  std::unique_ptr<apptest::CProgramRun> m_server;
};

// Forty decoders at once, and then eighty more, more than the intake holds passings for while
// their versions are asked: the first passing seen of each fixes where its passings start for
// the server, and what it made from there that was not held is fetched from its memory.
TEST_F(NewDecodersProgramTest, EveryPassingOfManyNewDecodersAtOnceIsStoredOnce) {
  constexpr size_t kFirst = 5, kTotal = 10;
  UseDataFolder("data");
  ASSERT_GT(apptest::StartServerWithModules(m_server, m_data, kLong), 0) << apptest::DayLog(m_data);
  ASSERT_TRUE(apptest::WaitUntil([&] {
    platform::CTcpSocket probe;
    return probe.Connect(htonl(m_nListenAddress), kListenPort, 1000) == platform::ESocketStatus::kOk;
  }));
  for (const uint32_t nDecoders : {40u, 80u}) {
    SCOPED_TRACE(nDecoders);
    const uint32_t nFirstId = 0x910000 + nDecoders * 0x100;
    CDecoderFleet fleet;
    ASSERT_TRUE(fleet.Connect(m_nListenAddress, 0x7F5B0001 + nDecoders * 0x100, m_nListenAddress, nFirstId, nDecoders));
    ASSERT_TRUE(fleet.Start(kFirst, kTotal, std::chrono::milliseconds(100)));
    const auto allStored = [&] {
      const auto ids = StoredIds();
      for (uint32_t i = 0; i < nDecoders; ++i) {
        const auto it = ids.find(nFirstId + i);
        if (it == ids.end() || it->second.size() < kTotal) return false;
      }
      return true;
    };
    EXPECT_TRUE(apptest::WaitUntil(allStored, kLong));
    // Every id from 1 to the total once, and nothing else.
    const auto ids = StoredIds();
    size_t nShort = 0, nMissing = 0, nTwice = 0, nOther = 0;
    for (uint32_t i = 0; i < nDecoders; ++i) {
      std::map<uint32_t, int> counts;
      const auto it = ids.find(nFirstId + i);
      if (it != ids.end())
        for (uint32_t n : it->second) ++counts[n];
      size_t nLacking = 0;
      for (const auto& [n, nCount] : counts) {
        nOther += n < 1 || n > kTotal;
        nTwice += nCount > 1;
      }
      for (uint32_t n = 1; n <= kTotal; ++n) nLacking += counts.count(n) == 0;
      nMissing += nLacking;
      nShort += nLacking != 0;
    }
    EXPECT_EQ(0u, nMissing) << "of " << nShort << " decoders";
    EXPECT_EQ(0u, nTwice);
    EXPECT_EQ(0u, nOther);
  }
  m_server->Signal(SIGTERM);
  EXPECT_EQ(0, m_server->WaitExit(kLong));
  m_server.reset();
}

}  // namespace
