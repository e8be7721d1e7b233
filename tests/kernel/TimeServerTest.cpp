/*
 * Tests both sides of the time service: the answer a server sends to whoever connects, and the
 * client that queries a server and sets its own clock from the answer. An answer has 20 bytes:
 * big-endian seconds since 1900 as in RFC 868, then the server time and the shift, each as 64-bit
 * microseconds; the clock is server time plus shift. Real servers, a scripted peer and the rdate
 * program play the other end over loopback. With port 0 the system picks the port, so GetPort is
 * read only once the listener is up.
 */
#include "kernel/TimeServer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "kernel/TimeTestSupport.h"

using namespace timetest;

namespace {

constexpr uint32_t kLoopback = 0x0100007F;

// Each shifted byte is widened to unsigned first: present-day values start with 0xE8, which would
// run into the sign bit of an int.
uint32_t RfcSeconds(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Copied and not cast, because the fields start at offsets 4 and 12 and need not be aligned. The
// copy keeps the host's byte order, so this reads correctly on little-endian machines.
int64_t Le64(const uint8_t* p) {
  int64_t v = 0;
  std::memcpy(&v, p, 8);
  return v;
}

CTimeServerSettings OnPort(uint16_t nPort, int64_t nTimeoutMillis = 5000) {
  CTimeServerSettings settings;
  settings.nBindAddress = kLoopback;
  settings.nPort = nPort;
  settings.nTimeoutMillis = nTimeoutMillis;
  return settings;
}

// A peer on loopback that answers each connection with the given bytes after a pause, then
// closes, or keeps the connection open without a word until it is deleted.
class CFakePeer {
 public:
  CFakePeer(std::vector<uint8_t> bytes, int nPauseMillis, bool bSilent = false) {
    int nError = 0;
    // Listening starts before the thread does, so the port is known and a client can connect as
    // soon as the constructor returns.
    EXPECT_TRUE(m_Listener.Listen(kLoopback, 0, 4, nError)) << nError;
    m_thread = std::thread([this, bytes, nPauseMillis, bSilent] {
      platform::CTcpSocket client;
      if (m_Listener.Accept(client, platform::kNoTimeout) != platform::ESocketStatus::kOk) return;
      if (bSilent) {
        // The accepted socket stays open during this wait, so the client sees neither data nor a
        // close and has to run into its own timeout.
        m_release.get_future().wait();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(nPauseMillis));
      client.SendAll(bytes.data(), bytes.size(), 5000);
      client.Close();
    });
  }
  // The thread may be waiting for the release or still in Accept, so both are ended before the
  // join; otherwise join could block forever. The join must come before the members are destroyed,
  // as the thread uses the listener and the promise.
  ~CFakePeer() {
    m_release.set_value();
    m_Listener.Interrupt();
    m_thread.join();
  }
  uint16_t GetPort() const { return m_Listener.GetPort(); }

 private:
  platform::CTcpListener m_Listener;
  std::promise<void> m_release;
  std::thread m_thread;
};

TEST(TimeServer, AnswerCountsUtcSecondsRoundedToTheNearest) {
  struct Case {
    int64_t nServerTime, nShift;
    uint32_t nRfc;
  };
  // 1700000000 s since 1970 plus the 2208988800 s from 1900 to 1970 gives 3908988800. Only this
  // field is rounded; the two 64-bit fields keep their microseconds.
  const Case cases[] = {
      {1700000000600000, 0, 3908988801u},  // more than half a second rounds up
      {1700000000500000, 0, 3908988800u},  // exactly half does not
      {1700000000000000, 2 * kHour, 3908988800u + 7200},  // the clock is server time plus shift
      {1700000000000000, -kHour, 3908988800u - 3600},
  };
  for (const Case& c : cases) {
    uint8_t answer[CTimeServer::kAnswerSize];
    CTimeServer::MakeAnswer(c.nServerTime, c.nShift, answer);
    EXPECT_EQ(RfcSeconds(answer), c.nRfc) << c.nServerTime << " " << c.nShift;
    EXPECT_EQ(Le64(answer + 4), c.nServerTime);
    EXPECT_EQ(Le64(answer + 12), c.nShift);
  }
}

TEST(TimeServer, ServesItsClockAndCloses) {
  CTestClock clock(kHour, -2 * kHour);
  CTimeServer server(clock.Get(), OnPort(0));
  std::string strFailure;
  ASSERT_TRUE(server.Start(strFailure)) << strFailure;

  platform::CTcpSocket client;
  ASSERT_EQ(client.Connect(kLoopback, server.GetPort(), 5000), platform::ESocketStatus::kOk);
  uint8_t answer[CTimeServer::kAnswerSize];
  ASSERT_EQ(client.ReceiveAll(answer, sizeof answer, 5000), platform::ESocketStatus::kOk);
  uint8_t more = 0;
  size_t n = 0;
  // The server ends the connection itself after one answer, so a further read finds it closed and
  // does not time out.
  EXPECT_EQ(client.Receive(&more, 1, n, 5000), platform::ESocketStatus::kClosed);

  const int64_t nClock = clock.Clock();
  EXPECT_EQ(Le64(answer + 12), -2 * kHour);
  // The server time is the clock minus the shift, and the shift is minus two hours, hence the two
  // hours added.
  EXPECT_NEAR(static_cast<double>(Le64(answer + 4)), static_cast<double>(nClock + 2 * kHour), 5.0 * kSecond);
  EXPECT_NEAR(RfcSeconds(answer), static_cast<double>(nClock / kSecond + CTimeServer::kSecondsFrom1900To1970), 5.0);
  server.Stop();
}

TEST(TimeServer, QueryAdvancesTheTimeByHalfTheExchange) {
  uint8_t answer[CTimeServer::kAnswerSize];
  CTimeServer::MakeAnswer(1700000000000000, 3 * kHour, answer);
  CFakePeer peer(std::vector<uint8_t>(answer, answer + sizeof answer), 300);
  // A query only reports what it received, so it needs no clock of its own.
  CTimeServer client(nullptr, OnPort(peer.GetPort()));
  int64_t nTime = 0, nShift = 0, nExchange = 0;
  ASSERT_TRUE(client.QueryTime(kLoopback, nTime, nShift, nExchange));
  EXPECT_GE(nExchange, 300);
  // The exchange is in milliseconds and the time in microseconds, so half of it is nExchange *
  // 500: 300 ms adds 150000.
  EXPECT_EQ(nTime, 1700000000000000 + nExchange * 500);
  EXPECT_EQ(nShift, 3 * kHour);
}

// Whatever goes wrong, the clock stays as it was and the result is 0.
TEST(TimeServer, FailedExchangeLeavesTheClockAlone) {
  uint8_t answer[CTimeServer::kAnswerSize];
  CTimeServer::MakeAnswer(1700000000000000, 3 * kHour, answer);
  uint8_t overflowing[CTimeServer::kAnswerSize];
  std::memcpy(overflowing, answer, sizeof answer);
  const int64_t nHuge = INT64_MAX - 10;  // plus the shift, no clock can hold it
  std::memcpy(overflowing + 4, &nHuge, 8);
  struct Case {
    const char* name;
    size_t nBytes;  // of the answer sent before closing
    bool bSilent;
    const uint8_t* pAnswer;
  };
  // Four bytes are a complete RFC 868 answer and twelve hold the time without the shift; neither
  // may be used in part.
  const Case cases[] = {
      {"closes after 4 bytes", 4, false, answer},
      {"closes after 12 bytes", 12, false, answer},
      {"silent", 0, true, answer},
      {"time no clock can hold", 20, false, overflowing},
  };
  for (const Case& c : cases) {
    CTestClock clock(0, kHour);
    const int64_t nBefore = clock.Clock();
    CFakePeer peer(std::vector<uint8_t>(c.pAnswer, c.pAnswer + c.nBytes), 0, c.bSilent);
    CTimeServer client(clock.Get(), OnPort(peer.GetPort(), 300));
    EXPECT_EQ(client.SyncClock(kLoopback), 0) << c.name;
    // The clock keeps running during the exchange, hence the tolerance. The peer's time lies in
    // 2023, so taking it over would be far outside.
    EXPECT_NEAR(static_cast<double>(clock.Clock()), static_cast<double>(nBefore), 5.0 * kSecond) << c.name;
    EXPECT_EQ(clock.Shift(), kHour) << c.name;
  }
  // Nobody listening at all.
  CTestClock clock(0, kHour);
  uint16_t nFreePort = 0;
  {
    // The probe finds a free port and gives it up at the end of this block, before the client
    // tries to connect.
    platform::CTcpListener probe;
    int nError = 0;
    ASSERT_TRUE(probe.Listen(kLoopback, 0, 1, nError));
    nFreePort = probe.GetPort();
  }
  CTimeServer client(clock.Get(), OnPort(nFreePort, 300));
  EXPECT_EQ(client.SyncClock(kLoopback), 0);
}

// After a synchronisation this computer's clock and shift are the peer's.
TEST(TimeServer, SyncTakesThePeersClockAndShift) {
  CTestClock peerClock(5 * kHour + 123456, -7 * kHour);
  CTimeServer peer(peerClock.Get(), OnPort(0));
  std::string strFailure;
  ASSERT_TRUE(peer.Start(strFailure)) << strFailure;

  CTestClock ownClock(0, kHour);
  CTimeServer own(ownClock.Get(), OnPort(peer.GetPort()));
  const int32_t nSeconds = own.SyncClock(kLoopback);
  // Clock() opens a new reader on the shared record, so this shows that the synchronisation
  // reached the record and not just the client's own package.
  const int64_t nOwn = ownClock.Clock(), nPeer = peerClock.Clock();
  EXPECT_NEAR(static_cast<double>(nOwn), static_cast<double>(nPeer), 2.0 * kSecond);
  EXPECT_EQ(ownClock.Shift(), -7 * kHour);
  EXPECT_NEAR(nSeconds, static_cast<double>(nOwn / kSecond), 2.0);
}

TEST(TimeServer, RdatePrintsTheCurrentDate) {
  // A shift that is not zero: RFC 868 clients must still read UTC.
  CTestClock clock(0, 3 * kHour);
  CTimeServer server(clock.Get(), OnPort(0));
  std::string strFailure;
  ASSERT_TRUE(server.Start(strFailure)) << strFailure;

  // With -p rdate prints the time and leaves the system clock alone. Its error output is merged
  // in, so a failure shows up in the assertion messages.
  const std::string strCommand = "PATH=\"$PATH:/usr/sbin:/sbin\" TZ=UTC rdate -p -o " +
                                 std::to_string(server.GetPort()) + " 127.0.0.1 2>&1";
  FILE* pOut = popen(strCommand.c_str(), "r");
  ASSERT_NE(pOut, nullptr);
  char szLine[256] = "";
  const bool bRead = std::fgets(szLine, sizeof szLine, pOut) != nullptr;
  // Closed before the assertions, because a failed ASSERT returns at once and would leave the pipe
  // open.
  const int nStatus = pclose(pOut);
  ASSERT_TRUE(bRead);
  ASSERT_EQ(nStatus, 0) << szLine;

  // "Sat Dec 12 18:14:07 UTC 2026"
  char szDay[8], szMonth[8], szZone[8];
  std::tm tm{};
  ASSERT_EQ(std::sscanf(szLine, "%7s %7s %d %d:%d:%d %7s %d", szDay, szMonth, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                        &tm.tm_sec, szZone, &tm.tm_year),
            8)
      << szLine;
  const std::string strMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const size_t nMonth = strMonths.find(szMonth);
  ASSERT_NE(nMonth, std::string::npos) << szLine;
  // Each name takes three letters, so the position gives the month counted from 0: "Dec" is found
  // at 33, which makes 11.
  tm.tm_mon = static_cast<int>(nMonth / 3);
  tm.tm_year -= 1900;
  // timegm reads the fields as UTC. The server time is three hours behind the wall clock here, so
  // an answer without the shift would be 10800 s off.
  const double dPrinted = static_cast<double>(timegm(&tm));
  EXPECT_NEAR(dPrinted, static_cast<double>(platform::WallMicros() / kSecond), 5.0) << szLine;
}

TEST(TimeServer, PortInUseFailsToStart) {
  CTimeServer first(nullptr, OnPort(0));
  std::string strFailure;
  ASSERT_TRUE(first.Start(strFailure));
  CTimeServer second(nullptr, OnPort(first.GetPort()));
  EXPECT_FALSE(second.Start(strFailure));
  // 98 is EADDRINUSE on Linux. The first server is still in scope and holds the port.
  EXPECT_EQ(strFailure, "Could not start the Time Server: bind failed, error 98");
}

}  // namespace
