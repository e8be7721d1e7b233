#include "platform/TcpSocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/ShapedCable.h"
#include "platform/AddressFilter.h"

using platform::CAddressFilter;
using platform::CSendSpan;
using platform::CTcpListener;
using platform::CTcpSocket;
using platform::ESocketStatus;

namespace {

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);
constexpr int64_t kLong = 10000;  // only matters when a test fails

// A connected pair on loopback: the client side and the accepted side.
struct SPair {
  CTcpListener listener;
  CTcpSocket client;
  CTcpSocket server;

  SPair() {
    int nError = 0;
    EXPECT_TRUE(listener.Listen(kLoopback, 0, 4, nError)) << nError;
    EXPECT_EQ(client.Connect(kLoopback, listener.GetPort(), kLong), ESocketStatus::kOk);
    EXPECT_EQ(listener.Accept(server, kLong), ESocketStatus::kOk);
  }
};

// A reader behind a 4 kB receive buffer and the sender it was accepted as.
void ConnectBehindASmallBuffer(CTcpListener& listener, CTcpSocket& reader, CTcpSocket& sender) {
  int nError = 0;
  ASSERT_TRUE(listener.Listen(kLoopback, 0, 4, nError)) << nError;
  ASSERT_TRUE(reader.Create());
  const int nSmall = 4096;
  ASSERT_EQ(setsockopt(reader.GetHandle(), SOL_SOCKET, SO_RCVBUF, &nSmall, sizeof nSmall), 0);
  ASSERT_EQ(reader.Connect(kLoopback, listener.GetPort(), kLong), ESocketStatus::kOk);
  ASSERT_EQ(listener.Accept(sender, kLong), ESocketStatus::kOk);
}

TEST(TcpSocketTest, GatheredSendArrivesWholeAndInOrderAlsoInPieces) {
  SPair pair;
  ASSERT_NE(pair.listener.GetPort(), 0);
  EXPECT_EQ(pair.server.GetPeerAddress(), kLoopback);
  EXPECT_EQ(pair.server.GetPeerPort(), pair.client.GetLocalPort());
  EXPECT_TRUE(pair.client.SetNoDelay(true));

  // More spans than one call carries, with empty ones between, and one large block.
  std::vector<std::string> parts;
  for (int i = 0; i < 150; ++i) parts.push_back(i % 3 == 0 ? std::string() : "part" + std::to_string(i) + ";");
  parts.push_back(std::string(3 << 20, 'x'));
  std::vector<CSendSpan> spans;
  std::string expected;
  for (const std::string& s : parts) {
    spans.push_back(CSendSpan{s.data(), s.size()});
    expected += s;
  }
  // Whole, and in pieces that end within spans and across them.
  for (size_t nPiece : {size_t{0}, size_t{2896}, size_t{5}}) {
    SCOPED_TRACE("pieces of " + std::to_string(nPiece));
    const size_t nSpans = nPiece == 5 ? spans.size() - 1 : spans.size();
    const size_t nLength = nPiece == 5 ? expected.size() - parts.back().size() : expected.size();
    std::thread sender([&] {
      EXPECT_EQ(pair.client.SendAll(spans.data(), nSpans, kLong, CTcpSocket::OutstandingLimit(), nPiece), ESocketStatus::kOk);
    });
    std::string received(nLength, '\0');
    EXPECT_EQ(pair.server.ReceiveAll(received.data(), received.size(), kLong), ESocketStatus::kOk);
    sender.join();
    EXPECT_EQ(received, expected.substr(0, nLength));
  }
}

TEST(TcpSocketTest, ReceiveTellsTimeOutFromClose) {
  SPair pair;
  char c = 0;
  size_t n = 0;
  EXPECT_EQ(pair.server.Receive(&c, 1, n, 30), ESocketStatus::kTimeout);
  EXPECT_EQ(pair.client.SendAll("ab", 2, kLong), ESocketStatus::kOk);
  char buffer[8] = {};
  EXPECT_EQ(pair.server.ReceiveAll(buffer, 2, kLong), ESocketStatus::kOk);
  EXPECT_STREQ(buffer, "ab");
  // Half of what ReceiveAll wants, then the close: never success.
  EXPECT_EQ(pair.client.SendAll("c", 1, kLong), ESocketStatus::kOk);
  pair.client.Close();
  EXPECT_EQ(pair.server.ReceiveAll(buffer, 2, kLong), ESocketStatus::kClosed);
  EXPECT_EQ(pair.server.Receive(&c, 1, n, kLong), ESocketStatus::kClosed);
}

TEST(TcpSocketTest, ShutdownFromAnotherThreadEndsWaitsAtOnce) {
  SPair pair;
  std::atomic<int> nStatus{-1};
  std::thread reader([&] {
    char c = 0;
    size_t n = 0;
    nStatus = static_cast<int>(pair.server.Receive(&c, 1, n, platform::kNoTimeout));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  pair.server.Shutdown();
  reader.join();
  EXPECT_EQ(nStatus.load(), static_cast<int>(ESocketStatus::kClosed));
}

TEST(TcpSocketTest, PeerThatStopsReadingFailsTheSendAfterTheStallTime) {
  SPair pair;
  // Far more than the loopback buffers hold; the server never reads.
  const std::string block(64 << 20, 'y');
  EXPECT_EQ(pair.client.SendAll(block.data(), block.size(), 200), ESocketStatus::kTimeout);
}

// A peer behind a small receive buffer that takes a few kilobytes at a time: the system calls
// the sender's socket writable only once much of its send buffer has drained, seconds apart at
// this rate, yet the peer takes bytes all the while, so the send does not stall. A round in which
// the machine kept the reader away for most of the stall time judges nothing: then the peer did
// stop taking bytes, and the send may rightly fail.
TEST(TcpSocketTest, APeerThatTakesBytesSlowlyButSteadilyNeverFailsTheSend) {
  constexpr int64_t kStallMillis = 800;
  const std::string block(8 << 20, 's');
  std::vector<char> buffer(block.size());
  bool bJudged = false;
  int64_t nLongestAwayMillis = 0;
  for (int nRound = 0; nRound < 5 && !bJudged; ++nRound) {
    CTcpListener listener;
    CTcpSocket reader, sender;
    ConnectBehindASmallBuffer(listener, reader, sender);
    if (::testing::Test::HasFatalFailure()) return;

    std::atomic<int> nStatus{-1};
    // The reader is away from the socket from the moment the send starts until it waits in it.
    auto awaySince = std::chrono::steady_clock::now();
    nLongestAwayMillis = 0;
    auto Back = [&] {
      const auto now = std::chrono::steady_clock::now();
      nLongestAwayMillis = std::max<int64_t>(
          nLongestAwayMillis, std::chrono::duration_cast<std::chrono::milliseconds>(now - awaySince).count());
    };
    std::thread sending([&] { nStatus = static_cast<int>(sender.SendAll(block.data(), block.size(), kStallMillis)); });
    // 4 KB every 50 ms for three times the stall time.
    size_t nReceived = 0;
    const auto slowUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(3 * kStallMillis);
    while (std::chrono::steady_clock::now() < slowUntil && nStatus.load() < 0) {
      size_t n = 0;
      Back();
      ASSERT_EQ(reader.Receive(buffer.data() + nReceived, 4096, n, kLong), ESocketStatus::kOk);
      awaySince = std::chrono::steady_clock::now();
      nReceived += n;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Back();
    const int nEnded = nStatus.load();
    bJudged = nEnded < 0 || nLongestAwayMillis < kStallMillis * 3 / 4;
    if (bJudged) {
      EXPECT_EQ(nEnded, -1) << "the send ended while the peer took bytes, after " << nReceived
                            << " bytes; the reader was away at most " << nLongestAwayMillis << " ms";
      EXPECT_TRUE(
          std::equal(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(nReceived), block.begin()));
      // What the peer took is told as taken.
      EXPECT_GE(sender.GetBytesTaken(), nReceived);
      EXPECT_LT(sender.GetBytesTaken(), block.size());
    }
    reader.Close();
    sending.join();
    EXPECT_NE(nStatus.load(), static_cast<int>(ESocketStatus::kOk));
  }
  EXPECT_TRUE(bJudged) << "the machine kept the reader away for up to " << nLongestAwayMillis
                       << " ms in every round";
}

// Judges a sender as a link judges its peer: the time since the peer last took a byte, against
// the limit the socket allows for it. Kept: the longest such time, and the longest that reached
// the limit.
class CStallJudge {
 public:
  CStallJudge(const CTcpSocket& sender, int64_t nStallMillis)
      : m_sender(sender), m_nStallMillis(nStallMillis), m_nTaken(sender.GetBytesTaken()) {}

  // One look, a few milliseconds after the last; the bytes taken so far. Only bytes the socket
  // holds wait on the peer: a sender thread the loaded machine keeps from handing more is no
  // stall of the peer, as a link judges its peer only while a send waits. The limit is read
  // before what was taken, as a link reads them.
  uint64_t Look() {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int64_t nLimit = m_sender.GetStallLimit(m_nStallMillis);
    const uint64_t nNow = m_sender.GetBytesTaken();
    const auto now = std::chrono::steady_clock::now();
    if (nNow != m_nTaken || m_sender.GetBytesSent() <= nNow) {
      m_nTaken = nNow;
      m_since = now;
      return nNow;
    }
    const int64_t nMillis = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_since).count();
    m_nLongestMillis = std::max(m_nLongestMillis, nMillis);
    if (nMillis >= nLimit) m_nOverLimitMillis = std::max(m_nOverLimitMillis, nMillis);
    return nNow;
  }
  int64_t LongestMillis() const { return m_nLongestMillis; }
  int64_t OverLimitMillis() const { return m_nOverLimitMillis; }

 private:
  const CTcpSocket& m_sender;
  const int64_t m_nStallMillis;
  uint64_t m_nTaken;
  std::chrono::steady_clock::time_point m_since = std::chrono::steady_clock::now();
  int64_t m_nLongestMillis = 0;
  int64_t m_nOverLimitMillis = 0;
};

// A cable cut for a little longer than the stall time: what was on the way is lost and waits
// for the system's own retransmission time-out, grown by each try while the cable was down,
// before it reaches the peer again; the peer, which takes bytes the moment they reach it, is not
// judged stalled meanwhile, and is sent everything once the system sends it again.
TEST(TcpSocketTest, WhatTheCableLostWaitsForTheSystemToSendItAgainAndIsNoStallOfThePeer) {
  if (!apptest::CShapedCable::WhyNot().empty()) GTEST_SKIP() << apptest::CShapedCable::WhyNot();
  apptest::CShapedCable cable(apptest::SCableShape{20000, 0, 1000000});
  ASSERT_TRUE(cable.IsReady());
  constexpr int64_t kStallMillis = 1000;
  CTcpListener listener;
  CTcpSocket sender, reader;
  int nError = 0;
  ASSERT_TRUE(cable.InPeer([&] { return listener.Listen(htonl(apptest::CShapedCable::kPeerAddress), 0, 4, nError); }))
      << nError;
  ASSERT_EQ(cable.InServer([&] { return sender.Connect(htonl(apptest::CShapedCable::kPeerAddress), listener.GetPort(), kLong); }),
            ESocketStatus::kOk);
  ASSERT_EQ(listener.Accept(reader, kLong), ESocketStatus::kOk);

  // The peer takes all that reaches it, at once.
  std::string block(8 << 20, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 13 / 7);
  std::vector<char> received(block.size());
  std::atomic<size_t> nReceived{0};
  std::thread reading([&] {
    while (nReceived.load() < block.size()) {
      size_t n = 0;
      if (reader.Receive(received.data() + nReceived.load(), received.size() - nReceived.load(), n, 30000) !=
          ESocketStatus::kOk)
        break;
      nReceived += n;
    }
  });
  std::atomic<int> nStatus{-1};
  std::thread sending([&] { nStatus = static_cast<int>(sender.SendAll(block.data(), block.size(), 30000)); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (sender.GetBytesTaken() < (1u << 20) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::atomic<bool> bWatching{true};
  CStallJudge judge(sender, kStallMillis);
  std::thread watching([&] {
    while (bWatching.load()) judge.Look();
  });
  EXPECT_TRUE(cable.SetConnected(false));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_TRUE(cable.SetConnected(true));
  sending.join();
  reading.join();
  bWatching = false;
  watching.join();
  EXPECT_EQ(nStatus.load(), static_cast<int>(ESocketStatus::kOk));
  EXPECT_EQ(nReceived.load(), block.size());
  EXPECT_TRUE(std::equal(received.begin(), received.end(), block.begin()));
  EXPECT_GT(judge.LongestMillis(), kStallMillis) << "the system sent again what was lost within the stall time";
  EXPECT_EQ(judge.OverLimitMillis(), 0) << "judged a stall while the system waited to send again what was lost";
  // Nothing waits now: the limit is the stall time itself.
  EXPECT_EQ(sender.GetStallLimit(kStallMillis), kStallMillis);
}

// A cable that loses all it carries for 18 s while a connection sends: the system tries again
// every time its retransmission timer ends, a wait doubled by each try (from some 0.2 s to 6.4 s
// and more within the loss; one try then came some 5 s after the cable carried again). Bounded to
// a second, the next try comes within a second of the cable's return, and the peer takes more.
// The system counts its tries to give a connection up, which at a second each it would have done
// after some 14 s of the loss: given a time for that, the connection lives on.
TEST(TcpSocketTest, ABoundedConnectionSendsAgainWithinItsBoundOfACablesReturn) {
  if (!apptest::CShapedCable::WhyNot().empty()) GTEST_SKIP() << apptest::CShapedCable::WhyNot();
  apptest::CShapedCable cable(apptest::SCableShape{20000, 0, 1000000});
  ASSERT_TRUE(cable.IsReady());
  if (!cable.SetCarrying(true)) GTEST_SKIP() << "tc here cannot lose what a cable carries";
  constexpr int kBoundMillis = 1000;
  CTcpListener listener;
  CTcpSocket sender, reader;
  int nError = 0;
  ASSERT_TRUE(cable.InPeer([&] { return listener.Listen(htonl(apptest::CShapedCable::kPeerAddress), 0, 4, nError); }))
      << nError;
  ASSERT_TRUE(cable.InServer([&] { return sender.Create(); }));
  if (!sender.SetRetransmitBound(kBoundMillis)) GTEST_SKIP() << "the system bounds no retransmission wait: " << sender.GetLastError();
  EXPECT_FALSE(sender.SetRetransmitBound(kBoundMillis / 2)) << "below the least the system allows";
  EXPECT_TRUE(sender.SetUnacknowledgedLimit(60000));
  ASSERT_EQ(cable.InServer([&] { return sender.Connect(htonl(apptest::CShapedCable::kPeerAddress), listener.GetPort(), kLong); }),
            ESocketStatus::kOk);
  ASSERT_EQ(listener.Accept(reader, kLong), ESocketStatus::kOk);

  std::atomic<uint64_t> nReceived{0};
  std::atomic<bool> bDone{false};
  std::thread reading([&] {
    std::vector<char> buffer(1 << 16);
    while (!bDone.load()) {
      size_t n = 0;
      const ESocketStatus status = reader.Receive(buffer.data(), buffer.size(), n, 100);
      if (status == ESocketStatus::kOk) nReceived += n;
      else if (status != ESocketStatus::kTimeout) break;
    }
  });
  // Sends steadily, as a link sends its changes.
  std::thread sending([&] {
    const std::string chunk(1000, 'x');
    while (!bDone.load()) {
      if (sender.SendAll(chunk.data(), chunk.size(), 60000) != ESocketStatus::kOk) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  while (nReceived.load() < (64u << 10)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(cable.SetCarrying(false));
  std::this_thread::sleep_for(std::chrono::seconds(18));
  const uint64_t nBefore = nReceived.load();
  ASSERT_TRUE(cable.SetCarrying(true));
  const auto back = std::chrono::steady_clock::now();
  while (nReceived.load() == nBefore && std::chrono::steady_clock::now() - back < std::chrono::seconds(30))
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const double dAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
  bDone = true;
  sender.Shutdown();
  reader.Shutdown();
  sending.join();
  reading.join();
  EXPECT_GT(nReceived.load(), nBefore) << "nothing came after the cable's return";
  // The bound and a little for a loaded machine to take it.
  EXPECT_LT(dAfter, 2.0) << "taken again " << dAfter << " s after the cable carried again";
}

// A peer that answers everything it is sent, while the system's own pacing holds the rest back
// longer than the stall time between two segments: the system, not the peer, keeps the bytes,
// and that time is not judged a stall of the peer.
TEST(TcpSocketTest, BytesTheSystemHoldsBackOnceThePeerAnsweredAllItWasSentAreNoStallOfThePeer) {
  constexpr int64_t kStallMillis = 1000;
  CTcpListener listener;
  CTcpSocket sender, reader;
  int nError = 0;
  ASSERT_TRUE(listener.Listen(kLoopback, 0, 4, nError)) << nError;
  ASSERT_TRUE(sender.Create());
  // Segments of an Ethernet frame, paced at 1000 bytes a second.
  const int nSegment = 1448;
  const unsigned nPace = 1000;
  ASSERT_EQ(setsockopt(sender.GetHandle(), IPPROTO_TCP, TCP_MAXSEG, &nSegment, sizeof nSegment), 0);
  ASSERT_EQ(setsockopt(sender.GetHandle(), SOL_SOCKET, SO_MAX_PACING_RATE, &nPace, sizeof nPace), 0);
  ASSERT_EQ(sender.Connect(kLoopback, listener.GetPort(), kLong), ESocketStatus::kOk);
  ASSERT_EQ(listener.Accept(reader, kLong), ESocketStatus::kOk);

  // The first ten segments go unpaced; the rest of the first piece sets the next departure 1.8 s
  // on, and the peer answers all of it at once. The second piece, a keep-alive's size, waits
  // for that departure with nothing on the way.
  const std::string first(10 * nSegment + 1800, 'p'), second(100, 'k');
  const std::string block = first + second;
  std::string received(block.size(), '\0');
  std::thread reading([&] { EXPECT_EQ(reader.ReceiveAll(received.data(), received.size(), 30000), ESocketStatus::kOk); });
  EXPECT_EQ(sender.SendAll(first.data(), first.size(), kLong), ESocketStatus::kOk);
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       sender.GetBytesTaken() < first.size() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(sender.SendAll(second.data(), second.size(), kLong), ESocketStatus::kOk);
  CStallJudge judge(sender, kStallMillis);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (judge.Look() < block.size() && std::chrono::steady_clock::now() < until) {
  }
  reading.join();
  EXPECT_EQ(received, block);
  EXPECT_GT(judge.LongestMillis(), kStallMillis) << "the pacing held nothing back for longer than the stall time";
  EXPECT_EQ(judge.OverLimitMillis(), 0) << "judged a stall while the system held back what the peer had room for";
  EXPECT_EQ(sender.GetStallLimit(kStallMillis), kStallMillis);
}

// A send given a limit hands the socket no more than that beyond what the peer acknowledged,
// asks for the limit again as it goes, and stalls only on the peer: a peer behind a small
// receive buffer that reads in spurts is sent everything, in order, never more than the limit
// ahead of it; one that takes nothing fails the send after the stall time.
TEST(TcpSocketTest, ASendWithALimitHandsThePeerNoMoreThanThatBeyondWhatItAcknowledged) {
  CTcpListener listener;
  CTcpSocket reader, sender;
  ConnectBehindASmallBuffer(listener, reader, sender);
  if (::testing::Test::HasFatalFailure()) return;

  std::string block(2 << 20, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 / 3);
  std::atomic<uint64_t> nLimit{4096};
  std::atomic<int> nStatus{-1};
  std::atomic<uint64_t> nAsked{0};
  std::thread sending([&] {
    const CSendSpan span{block.data(), block.size()};
    nStatus = static_cast<int>(sender.SendAll(&span, 1, kLong, [&] {
      ++nAsked;
      return nLimit.load();
    }));
  });
  std::vector<char> buffer(block.size());
  size_t nReceived = 0;
  uint64_t nMostAhead = 0, nMostAheadFirst = 0;
  while (nReceived < block.size()) {
    // Half the way the limit widens: the send follows it.
    if (nReceived >= block.size() / 2) nLimit = 64 << 10;
    // What was handed first: the peer may only have taken more since.
    const uint64_t nSent = sender.GetBytesSent();
    const uint64_t nTaken = sender.GetBytesTaken();
    if (nSent > nTaken) nMostAhead = std::max(nMostAhead, nSent - nTaken);
    if (nReceived < block.size() / 2 && nSent > nTaken) nMostAheadFirst = std::max(nMostAheadFirst, nSent - nTaken);
    size_t n = 0;
    ASSERT_EQ(reader.Receive(buffer.data() + nReceived, 16384, n, kLong), ESocketStatus::kOk);
    nReceived += n;
  }
  sending.join();
  EXPECT_EQ(nStatus.load(), static_cast<int>(ESocketStatus::kOk));
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), block.begin()));
  EXPECT_LE(nMostAheadFirst, 4096u);
  EXPECT_LE(nMostAhead, 64u << 10);
  EXPECT_GT(nAsked.load(), 100u) << "asked again as it went";

  // Now nothing is read: the send fails after the stall time, with no more than the limit handed
  // beyond what the peer's buffer took.
  const uint64_t nBefore = sender.GetBytesSent();
  const CSendSpan more{block.data(), block.size()};
  EXPECT_EQ(sender.SendAll(&more, 1, 200, [] { return uint64_t{4096}; }), ESocketStatus::kTimeout);
  EXPECT_LE(sender.GetBytesSent(), sender.GetBytesTaken() + 4096);
  EXPECT_LT(sender.GetBytesSent() - nBefore, block.size());
}

TEST(TcpSocketTest, SendSomeTakesWhatFitsAndNeverWaits) {
  SPair pair;
  // The server never reads: sends fill the buffers, then take nothing, at once.
  const std::string block(1 << 20, 'x');
  size_t nTotal = 0, nSent = 1;
  for (int i = 0; i < 1000 && nSent > 0; ++i) {
    ASSERT_EQ(pair.client.SendSome(block.data(), block.size(), nSent), ESocketStatus::kOk);
    nTotal += nSent;
  }
  EXPECT_EQ(0u, nSent);
  EXPECT_GT(nTotal, 0u);
  // What was taken arrives whole.
  std::vector<char> received(nTotal);
  EXPECT_EQ(pair.server.ReceiveAll(received.data(), nTotal, kLong), ESocketStatus::kOk);
  EXPECT_EQ(std::string(nTotal, 'x'), std::string(received.begin(), received.end()));
  pair.server.Close();
  ESocketStatus status = ESocketStatus::kOk;
  for (int i = 0; i < 50 && status == ESocketStatus::kOk; ++i) status = pair.client.SendSome(block.data(), 1024, nSent);
  EXPECT_EQ(status, ESocketStatus::kClosed);
}

TEST(TcpSocketTest, SendToAClosedPeerFailsWithoutASignal) {
  SPair pair;
  pair.server.Close();
  const std::string block(1 << 20, 'z');
  ESocketStatus status = ESocketStatus::kOk;
  // The first send may still be taken; a later one meets the reset.
  for (int i = 0; i < 50 && status == ESocketStatus::kOk; ++i) status = pair.client.SendAll(block.data(), block.size(), kLong);
  EXPECT_EQ(status, ESocketStatus::kClosed);
}

TEST(TcpSocketTest, ConnectToAPortWithoutListenerFails) {
  CTcpListener listener;
  int nError = 0;
  ASSERT_TRUE(listener.Listen(kLoopback, 0, 1, nError));
  const uint16_t nPort = listener.GetPort();
  listener.Close();
  CTcpSocket socket;
  EXPECT_EQ(socket.Connect(kLoopback, nPort, kLong), ESocketStatus::kError);
  EXPECT_EQ(socket.GetLastError(), ECONNREFUSED);
}

TEST(TcpSocketTest, AcceptTimesOutAndIsInterrupted) {
  CTcpListener listener;
  int nError = 0;
  ASSERT_TRUE(listener.Listen(kLoopback, 0, 1, nError));
  CTcpSocket socket;
  EXPECT_EQ(listener.Accept(socket, 20), ESocketStatus::kTimeout);
  std::atomic<int> nStatus{-1};
  std::thread acceptor([&] {
    CTcpSocket s;
    nStatus = static_cast<int>(listener.Accept(s, platform::kNoTimeout));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  listener.Interrupt();
  acceptor.join();
  EXPECT_EQ(nStatus.load(), static_cast<int>(ESocketStatus::kClosed));
  EXPECT_FALSE(socket.IsOpen());
}

// A link's connections, made or accepted, send as acknowledgements come from their first
// segment, whatever control the system chose; other listeners keep the system's choice.
TEST(TcpSocketTest, ALinksConnectionsSendAsAcknowledgementsComeAndOtherListenersKeepTheSystemsControl) {
  const auto control = [](const CTcpSocket& socket) {
    char name[32] = {};
    socklen_t nLength = sizeof name - 1;
    getsockopt(socket.GetHandle(), IPPROTO_TCP, TCP_CONGESTION, name, &nLength);
    return std::string(name);
  };
  CTcpSocket fresh;
  ASSERT_TRUE(fresh.Create());
  const std::string strSystem = control(fresh);
  ASSERT_FALSE(strSystem.empty());

  CTcpListener listener;
  int nError = 0;
  ASSERT_TRUE(listener.Listen(kLoopback, 0, 4, nError, true)) << nError;
  CTcpSocket client, accepted;
  ASSERT_TRUE(client.Create());
  EXPECT_TRUE(client.SetAckClocked());
  ASSERT_EQ(client.Connect(kLoopback, listener.GetPort(), kLong), ESocketStatus::kOk);
  ASSERT_EQ(listener.Accept(accepted, kLong), ESocketStatus::kOk);
  for (const CTcpSocket* p : {&client, &accepted}) {
    const std::string strControl = control(*p);
    EXPECT_FALSE(strControl.empty());
    EXPECT_NE(strControl.substr(0, 3), "bbr") << "a rate-based control";
    if (strSystem.compare(0, 3, "bbr") != 0) EXPECT_EQ(strControl, strSystem) << "the system's window-based choice stays";
  }

  SPair other;
  EXPECT_EQ(control(other.server), strSystem);
  EXPECT_EQ(control(other.client), strSystem);
}

TEST(TcpSocketTest, ListenOnATakenPortReportsTheError) {
  CTcpListener first, second;
  int nError = 0;
  ASSERT_TRUE(first.Listen(kLoopback, 0, 1, nError));
  EXPECT_FALSE(second.Listen(kLoopback, first.GetPort(), 1, nError));
  EXPECT_EQ(nError, EADDRINUSE);
  EXPECT_FALSE(second.IsListening());
}

TEST(AddressFilterTest, ParsesListsAndChecksAddresses) {
  struct SCase {
    const char* pszList;
    bool bParses;
    const char* pszAddress;
    bool bAllowed;
  } cases[] = {
      {"", true, "10.1.2.3", true},
      {"  ", true, "10.1.2.3", true},
      {"127.0.0.1", true, "127.0.0.1", true},
      {"127.0.0.1", true, "127.0.0.2", false},
      {"192.168.1.0/24, 10.0.0.5", true, "192.168.1.200", true},
      {"192.168.1.0/24, 10.0.0.5", true, "192.168.2.1", false},
      {"192.168.1.0/24;10.0.0.5", true, "10.0.0.5", true},
      {"192.168.1.77/24", true, "192.168.1.3", true},
      {"0.0.0.0/0", true, "8.8.8.8", true},
      {"10.0.0.0/8", true, "11.0.0.1", false},
      {"10.0.0.256", false, "", false},
      {"10.0.0", false, "", false},
      {"10.0.0.1.2", false, "", false},
      {"10.0.0.1/33", false, "", false},
      {"host.example", false, "", false},
      {"10.0.0.1/", false, "", false},
  };
  for (const SCase& c : cases) {
    CAddressFilter filter;
    std::string strBad;
    EXPECT_EQ(filter.Parse(c.pszList, strBad), c.bParses) << c.pszList;
    if (!c.bParses) {
      EXPECT_FALSE(strBad.empty()) << c.pszList;
      continue;
    }
    uint32_t nAddress = 0;
    ASSERT_TRUE(CAddressFilter::ParseAddress(c.pszAddress, nAddress));
    EXPECT_EQ(filter.IsAllowed(nAddress), c.bAllowed) << c.pszList << " / " << c.pszAddress;
  }
}

TEST(AddressFilterTest, AFailedParseKeepsTheListBefore) {
  CAddressFilter filter;
  std::string strBad;
  ASSERT_TRUE(filter.Parse("10.0.0.1", strBad));
  EXPECT_FALSE(filter.Parse("10.0.0.2 nonsense", strBad));
  EXPECT_EQ(strBad, "nonsense");
  uint32_t n1 = 0, n2 = 0;
  CAddressFilter::ParseAddress("10.0.0.1", n1);
  CAddressFilter::ParseAddress("10.0.0.2", n2);
  EXPECT_TRUE(filter.IsAllowed(n1));
  EXPECT_FALSE(filter.IsAllowed(n2));
}

}  // namespace
