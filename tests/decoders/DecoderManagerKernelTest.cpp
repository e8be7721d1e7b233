// The Decoder Manager on a started kernel with a subscriber that follows it through CDMComm,
// and the decoder simulator playing the real capture over TCP: as a decoder that a client
// port of the server reaches, as one that connects to the listen server, and as one that
// drops its connection mid-capture and is asked to resend what it kept meanwhile; and a P98
// decoder's real lines over a serial line. The subscriber must see each of the 84 passings of
// the capture exactly once, as the decoder captured them.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "DecoderManagerSupport.h"
#include "DecoderSimulator.h"
#include "decoders/ports/ListenThread.h"
#include "decoders/ports/ThreadList.h"
#include "decoders/state/DecoderList.h"
#include "foundation/Checksums.h"
#include "platform/PseudoTerminal.h"

namespace {

using namespace dmtestsupport;
using decsim::CP3DecoderCore;
using decsim::CP3DecoderSimulator;
using kerneltest::CTempFolder;

// Each passing of the capture once, in the order captured, with what the decoder said of it.
void ExpectEveryCapturePassingOnce(const std::vector<SSeenPassing>& seen) {
  const CP3DecoderCore core;
  const std::vector<p3test::SRecord>& captured = core.GetPassings();
  ASSERT_EQ(decsim::kCapturePassings, captured.size());
  std::map<int32_t, const SSeenPassing*> byId;
  for (const SSeenPassing& s : seen) {
    EXPECT_EQ(static_cast<int32_t>(decsim::kCaptureDecoder), s.nDecoderId);
    EXPECT_EQ(0, s.nId);  // numbered by the Data Manager, not here
    EXPECT_TRUE(byId.emplace(s.nDecoderPassingId, &s).second) << "passing " << s.nDecoderPassingId << " twice";
  }
  ASSERT_EQ(captured.size(), seen.size());
  for (const p3test::SRecord& r : captured) {
    const uint32_t nId = CP3DecoderCore::PassingId(r);
    SCOPED_TRACE(nId);
    const auto it = byId.find(static_cast<int32_t>(nId));
    ASSERT_NE(byId.end(), it);
    const auto field = [&](uint8_t nTag) {
      int64_t n = 0;
      for (const auto& [t, v] : r.fields)
        if (t == nTag)
          for (size_t i = 0; i < v.size() && i < 8; ++i) n |= static_cast<int64_t>(v[i]) << (8 * i);
      return n;
    };
    EXPECT_EQ(field(3), it->second->nTransponder);
    EXPECT_EQ(field(4), it->second->nRtcTime);
    EXPECT_EQ(field(6), it->second->nHits);
    EXPECT_NE(kNoTime, it->second->nOffsetTime);
  }
}

class DecoderManagerKernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteManagerSettings(folder.Path());
    ASSERT_TRUE(kernel.Start());
    ASSERT_TRUE(pLog->WaitUntil([&] { return pLog->bReady; }));
  }
  bool WaitForPassings(size_t n) {
    return pLog->WaitUntil([&] { return pLog->passings.size() >= n; });
  }
  std::vector<SSeenPassing> Passings() {
    // Nothing more may come.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::lock_guard<std::mutex> lock(pLog->mutex);
    return pLog->passings;
  }
  uint16_t ListenPort() {
    return kernel.Manager().Run([&] { return kernel.Manager().GetThreadList()->GetListenServer().GetPort(); });
  }

  CTempFolder folder;
  std::shared_ptr<SSubscriberLog> pLog = std::make_shared<SSubscriberLog>();
  CManagerKernel kernel{folder, pLog};
};

TEST_F(DecoderManagerKernelTest, CaptureOverAClientPortReachesTheSubscriberOnce) {
  CP3DecoderSimulator simulator(CP3DecoderSimulator::EMode::kServe, {});
  ASSERT_NE(0, simulator.GetPort());
  simulator.Start();
  // The subscriber adds the port, as an operator does from a console.
  kernel.Subscriber().Run([&] { kernel.Subscriber().Comm().AddTcpPort("127.0.0.1", simulator.GetPort()); });
  ASSERT_TRUE(WaitForPassings(decsim::kCapturePassings));
  ExpectEveryCapturePassingOnce(Passings());
  // The subscriber's copy knows the port and the decoder.
  const bool bKnown = kernel.Subscriber().Run([&] {
    return kernel.Subscriber().Comm().FindPortByHost("127.0.0.1", simulator.GetPort()) != nullptr &&
           kernel.Subscriber().Comm().FindDecoder(decsim::kCaptureDecoder) != nullptr;
  });
  EXPECT_TRUE(bKnown);
}

TEST_F(DecoderManagerKernelTest, CaptureOverTheListenServerReachesTheSubscriberOnce) {
  CP3DecoderSimulator simulator(CP3DecoderSimulator::EMode::kConnect, {});
  const uint16_t nPort = ListenPort();
  ASSERT_NE(0, nPort);
  simulator.Start(nPort);
  ASSERT_TRUE(WaitForPassings(decsim::kCapturePassings));
  ExpectEveryCapturePassingOnce(Passings());
}

// The decoder drops its connection after 30 live passings, keeps 20 more in its memory while
// away, comes back and is asked for them once; they reach the subscriber as the live ones do,
// with nothing parked for a user to restore, and the rest of the capture comes live.
TEST_F(DecoderManagerKernelTest, DroppedDecoderResendsWhatItKeptAndTheSubscriberRestoresIt) {
  CP3DecoderSimulator::SPlan plan;
  plan.nDropAfterPassings = 30;
  // Frames that hold the next 20 passings.
  {
    CP3DecoderCore core;
    size_t nFrames = 0, nPassings = 0;
    // A capture of fewer passings would never get there.
    while (nPassings < 30 && !core.IsDone()) nPassings += core.Offline(1), ++nFrames;
    const size_t nStart = nFrames;
    while (nPassings < 50 && !core.IsDone()) nPassings += core.Offline(1), ++nFrames;
    ASSERT_EQ(nPassings, 50u) << "the capture holds fewer passings than the plan needs";
    plan.nOfflineFrames = nFrames - nStart;
  }
  CP3DecoderSimulator resending(CP3DecoderSimulator::EMode::kConnect, plan);
  const uint16_t nPort = ListenPort();
  ASSERT_NE(0, nPort);
  resending.Start(nPort);
  ASSERT_TRUE(WaitForPassings(decsim::kCapturePassings));
  ExpectEveryCapturePassingOnce(Passings());
  EXPECT_EQ(2u, resending.GetConnections());
  // The 20 kept while away were asked for once, although both the passings info and the
  // first live passing after them show the gap. (On a loaded machine the first connection's
  // passings may still have waited for a quick time answer when it dropped: they are fetched
  // again with the 20, once too.)
  const std::vector<uint32_t> resent = resending.WithCore([](CP3DecoderCore& c) { return c.GetResent(); });
  const std::set<uint32_t> resentOnce(resent.begin(), resent.end());
  EXPECT_EQ(resent.size(), resentOnce.size());
  const CP3DecoderCore capture;
  const std::vector<p3test::SRecord>& captured = capture.GetPassings();
  for (size_t i = 30; i < 50; ++i) EXPECT_EQ(1u, resentOnce.count(CP3DecoderCore::PassingId(captured[i]))) << i;
  for (size_t i = 50; i < captured.size(); ++i) EXPECT_EQ(0u, resentOnce.count(CP3DecoderCore::PassingId(captured[i])));
  std::lock_guard<std::mutex> lock(pLog->mutex);
  for (uint32_t nBatch : pLog->batches) EXPECT_EQ(0u, nBatch);
  EXPECT_EQ(0u, pLog->nRestored);
}

// A P98 decoder on a serial line (a pseudo-terminal): the real lines come as the line opens,
// the passing among them is held while the decoder is not known; the decoder then answers the version and
// time requests that its line brings, and the subscriber gets the passing.
TEST_F(DecoderManagerKernelTest, P98LinesOverASerialPortReachTheSubscriber) {
  ptytest::CPseudoTerminal pty;
  ASSERT_TRUE(pty.IsValid());
  kernel.Manager().SetSerialDevice(1, pty.SlavePath());
  const std::vector<std::string> lines = decsim::LoadP98Lines();
  ASSERT_EQ(3u, lines.size());
  std::atomic<bool> bStop{false};
  std::atomic<int> nTimeRequests{0};
  std::thread decoder([&] {
    uint16_t table[256];
    Crc16Table(table);
    const auto frame = [&](const std::string& strText) {
      char szCrc[8];
      std::snprintf(szCrc, sizeof szCrc, "%04X", static_cast<unsigned>(Crc16String(table, strText.c_str())));
      return std::string(1, '\x01') + strText + "x" + szCrc + "\r\n";
    };
    const auto write = [&](const std::string& s) { return ::write(pty.Master(), s.data(), s.size()); };
    // The decoder speaks once the line is open: the port's first request shows it is.
    bool bSpoken = false;
    std::string strPending;
    char buffer[512];
    auto nextStatus = std::chrono::steady_clock::now();
    while (!bStop) {
      // A decoder reports its status every so often; the port may not be open yet.
      if (!bSpoken && std::chrono::steady_clock::now() >= nextStatus) {
        write(lines[0]);
        nextStatus += std::chrono::milliseconds(500);
      }
      pollfd pfd{pty.Master(), POLLIN, 0};
      if (poll(&pfd, 1, 20) <= 0) continue;
      const ssize_t n = ::read(pty.Master(), buffer, sizeof buffer);
      if (n <= 0) continue;
      strPending.append(buffer, static_cast<size_t>(n));
      for (size_t nEnd = strPending.find("\r\n"); nEnd != std::string::npos; nEnd = strPending.find("\r\n")) {
        const std::string strLine = strPending.substr(0, nEnd);
        strPending.erase(0, nEnd + 2);
        if (!bSpoken) {
          bSpoken = true;
          write(lines[1]);
          write(lines[2]);
        }
        if (strLine.find(";33;") != std::string::npos)
          write(frame("$;101;1;33;\"Line decoder\";\"2.1\";;;;;10;0;7;"));
        else if (strLine.find(";10;") != std::string::npos) {
          ++nTimeRequests;
          write(frame("$;101;3;10;3725.5;"));
        }
      }
    }
  });
  kernel.Subscriber().Run([&] { kernel.Subscriber().Comm().AddSerialPort(1, 1); });
  const bool bArrived = WaitForPassings(1);
  bStop = true;
  decoder.join();
  ASSERT_TRUE(bArrived);
  const std::vector<SSeenPassing> seen = Passings();
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(8110984, seen[0].nTransponder);
  EXPECT_EQ(2'434'835'000, seen[0].nRtcTime);
  EXPECT_EQ(101, seen[0].nDecoderId);
  EXPECT_EQ(0, seen[0].nDecoderPassingId);  // P98 cannot resend
  EXPECT_NE(kNoTime, seen[0].nOffsetTime);
  EXPECT_GE(nTimeRequests.load(), 1);
}

}  // namespace
