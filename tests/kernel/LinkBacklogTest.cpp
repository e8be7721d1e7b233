#include "kernel/LinkBacklog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/Clock.h"

namespace {

constexpr uint64_t kKb = 1024;

// The test's own monotonic clock, moved by hand.
int64_t g_nMicros = 1000000;
int64_t FakeMicros() { return g_nMicros; }

class LinkBacklogTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetMonotonicClockForTest(&FakeMicros); }
  void TearDown() override { platform::SetMonotonicClockForTest(nullptr); }
  static void Pass(int64_t nMillis) { g_nMicros += nMillis * 1000; }
};

// A peer as its link's socket sees it: what was handed to the socket, and what the peer took of
// it at its rate (bytes a millisecond; 0 takes nothing), acknowledged as it goes; and, as the
// system counts it, the time the socket had bytes the peer had not acknowledged (unless the
// peer's system is one that keeps no such count).
class CFakePeer {
 public:
  explicit CFakePeer(CLinkBacklog& backlog, int64_t nQuickestMicros = 0, bool bBusyCount = true) : m_backlog(backlog) {
    backlog.SetPeerProbe([this, nQuickestMicros, bBusyCount] {
      CLinkBacklog::SPeerProgress progress;
      progress.nInSocket = static_cast<int64_t>(m_nSent - m_nTaken);
      progress.nTaken = m_nTaken;
      progress.nQuickestMicros = nQuickestMicros;
      progress.nBusyMicros = bBusyCount ? m_nBusyMicros : -1;
      return progress;
    });
  }
  // The link's writer hands a message to the socket at once.
  void Send(uint64_t nBytes) {
    m_backlog.Add(nBytes);
    m_nSent += nBytes;
    m_backlog.Release(nBytes);
  }
  // The time passes a millisecond at a time, the peer taking what it can meanwhile; the link
  // looks at it every nLookMillis (0: never).
  void Pass(int64_t nMillis, int64_t nLookMillis = 0) {
    for (int64_t t = 1; t <= nMillis; ++t) {
      // A system that counts in ticks of its own adds a tick at each tick's end the socket was
      // busy across.
      if (m_nSent > m_nTaken) m_nBusyMillisUncounted += 1;
      if (m_nTickMillis <= 1 || (g_nMicros / 1000 + 1) % m_nTickMillis == 0) {
        if (m_nBusyMillisUncounted > 0) m_nBusyMicros += (m_nTickMillis <= 1 ? 1 : m_nTickMillis) * 1000;
        m_nBusyMillisUncounted = 0;
      }
      m_dCredit += m_dRate;
      const uint64_t nTakes = std::min(static_cast<uint64_t>(m_dCredit), m_nSent - m_nTaken);
      m_nTaken += nTakes;
      m_dCredit = m_nSent > m_nTaken ? m_dCredit - static_cast<double>(nTakes) : 0;
      g_nMicros += 1000;
      if (nLookMillis > 0 && t % nLookMillis == 0) m_backlog.GetWaitingBytes();
    }
  }
  void SetRate(double dBytesPerMilli) { m_dRate = dBytesPerMilli; }
  // A peer that acknowledges late (a delayed acknowledgement) takes all at once when it does.
  void TakeAll() { m_nTaken = m_nSent; }
  // The system's busy count in ticks of that many milliseconds (1: a millisecond's count).
  void SetTick(int64_t nMillis) { m_nTickMillis = nMillis; }
  uint64_t Unacknowledged() const { return m_nSent - m_nTaken; }

 private:
  CLinkBacklog& m_backlog;
  double m_dRate = 0;
  double m_dCredit = 0;
  uint64_t m_nSent = 0;
  uint64_t m_nTaken = 0;
  int64_t m_nBusyMicros = 0;
  int64_t m_nTickMillis = 1;
  int64_t m_nBusyMillisUncounted = 0;
};

// What waits for the peer is what it has not taken: bytes its socket took from the queue wait
// as long as the peer has not acknowledged them; an ended link's socket is not looked at.
TEST_F(LinkBacklogTest, WhatWaitsIsWhatThePeerHasNotAcknowledged) {
  CLinkBacklog backlog(64u << 20, 128u << 20);
  CFakePeer peer(backlog);
  peer.SetRate(20);  // 20 kB a second
  peer.Send(800 * kKb);
  EXPECT_EQ(backlog.GetBytes(), 0u) << "nothing in the queue";
  EXPECT_EQ(backlog.GetWaitingBytes(), 800 * kKb);
  EXPECT_FALSE(backlog.IsDrained());
  backlog.Add(100 * kKb);
  EXPECT_EQ(backlog.GetWaitingBytes(), 900 * kKb) << "the queue and the socket";
  backlog.Release(100 * kKb);
  peer.Pass(10000);
  EXPECT_EQ(backlog.GetWaitingBytes(), 800 * kKb - 200000);
  peer.SetRate(1000);
  peer.Pass(1000);
  EXPECT_TRUE(backlog.IsDrained());
  EXPECT_EQ(backlog.GetWaitingBytes(), 0u);
  peer.Send(800 * kKb);
  backlog.Close();
  EXPECT_EQ(backlog.GetWaitingBytes(), 0u) << "the socket is not looked at once the link ended";
  EXPECT_EQ(backlog.GetRoom(), 0u) << "nothing more is sent to an ended link";
}

// The rate is what the peer acknowledged over the latest stretch the link had bytes outstanding
// (its latest quarter of a second); the window is what the link carries at that rate in two of
// the writer's looks (or four of its quickest round trips), never less than the least window nor
// more than half the bound. Time the link had nothing to carry is no time it took: a console
// that took a table at once and paused before its next request keeps the rate its link showed,
// so does one sent a row that waits for a delayed acknowledgement, and one that slows shows it
// once it has been busy a quarter of a second.
TEST_F(LinkBacklogTest, TheRateFollowsWhatThePeerAcknowledgedWhileTheLinkWasBusy) {
  const uint64_t kLeast = CLinkBacklog::kWindowBytes;
  constexpr uint64_t kHalfBound = 32u << 20;
  struct SPhase {
    double dRate;     // bytes a millisecond the peer takes
    uint64_t nSent;   // handed to the socket as the phase begins
    int64_t nMillis;  // then the time passes, the link looking every 10 ms
  };
  struct {
    const char* pszName;
    std::vector<SPhase> phases;
    int64_t nQuickestMicros;  // the link's quickest round trip
    bool bBusyCount;          // the peer's system counts busy time
    double dRate;             // bytes a second
    uint64_t nWindow;
  } const cases[] = {
      {"a link just made", {}, 0, true, 0, kLeast},
      {"a peer that takes nothing", {{0, 1u << 20, 1000}}, 0, true, 0, kLeast},
      {"a peer that takes 1 MB a second", {{1000, 4u << 20, 1000}}, 0, true, 1e6, kLeast},
      {"a peer that takes 20 kB a second", {{20, 4u << 20, 1000}}, 0, true, 2e4, kLeast},
      {"a peer that took 300 kB in 30 ms, then paused 2 s", {{10000, 300000, 2000}}, 0, true, 1e7, 100000},
      {"the same, its system counting no busy time", {{10000, 300000, 2000}}, 0, false, 1e7, 100000},
      {"a peer that took 100 MB in a tenth of a second", {{1000000, 100u << 20, 1000}}, 0, true, 1e9, 10000000},
      {"a fast peer then sent a row that waits 40 ms for its acknowledgement", {{10000, 300000, 2000}, {25, 1000, 100}}, 0, true, 1e7, 100000},
      {"a fast peer whose link then slows", {{10000, 300000, 2000}, {20, 1u << 20, 300}}, 0, true, 2e4, kLeast},
      {"a fast peer whose link then stalls", {{10000, 300000, 2000}, {0, 1u << 20, 300}}, 0, true, 0, kLeast},
      {"a slow peer whose link is then fast", {{20, 1u << 20, 5000}, {10000, 4u << 20, 300}}, 0, true, 1e7, 100000},
      {"a link whose quickest round trip is 600 ms", {{1000, 4u << 20, 2000}}, 600000, true, 1e6, 2400000},
      {"a long path taking 100 MB a second", {{100000, 200u << 20, 2000}}, 600000, true, 1e8, kHalfBound},
      // A sender the window holds back sends a little less than its room, and a fast link drains
      // between sends: such stretches still show the link fast again.
      {"a slow peer that is then fast, sent a little less than the least window at a time",
       {{20, 90000, 5000}, {10000, 15000, 10}, {10000, 15000, 10}, {10000, 15000, 10}}, 0, true, 7.5e6, 75000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszName);
    CLinkBacklog backlog(64u << 20, 128u << 20);
    CFakePeer peer(backlog, c.nQuickestMicros, c.bBusyCount);
    for (const SPhase& phase : c.phases) {
      peer.SetRate(phase.dRate);
      if (phase.nSent) peer.Send(phase.nSent);
      peer.Pass(phase.nMillis, 10);
    }
    EXPECT_NEAR(backlog.GetRate(), c.dRate, 0.05 * c.dRate);
    EXPECT_NEAR(static_cast<double>(backlog.GetWindow()), static_cast<double>(c.nWindow), 0.05 * static_cast<double>(c.nWindow));
    const uint64_t nWaiting = backlog.GetWaitingBytes();
    EXPECT_EQ(backlog.GetRoom(), nWaiting < backlog.GetWindow() ? backlog.GetWindow() - nWaiting : 0);
  }
}

// What a link showed it carries, it carried on its own: consoles that share a cable each show
// the whole cable while the others are quiet. So a link is trusted with no more than what it
// carries in two of the writer's looks (a fast link, which the looks must not pace) or four of
// its quickest round trips (a long path), whatever it sends: eight consoles on a Wi-Fi that each
// carried 1 MB a second while quiet keep 128 kB in the cable's queue between them, not the
// seconds of it that would wait there, ahead of their standings, when the cable slows.
TEST_F(LinkBacklogTest, ALinkIsTrustedWithWhatItCarriesInTwoLooksOrFourOfItsQuickestRoundTrips) {
  const uint64_t kLeast = CLinkBacklog::kWindowBytes;
  struct {
    const char* pszName;
    double dRate;             // bytes a millisecond the peer takes
    int64_t nQuickestMicros;  // the link's quickest round trip
    uint64_t nWindow;
  } const cases[] = {
      {"a Wi-Fi that carried 1 MB a second while it was quiet", 1000, 0, kLeast},
      {"a LAN's 100 MB a second", 100000, 0, 1000000},
      {"a long path, 600 ms round trip at 1 MB a second", 1000, 600000, 2400000},
      {"a peer that takes nothing", 0, 0, kLeast},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszName);
    CLinkBacklog backlog(64u << 20, 128u << 20);
    CFakePeer peer(backlog, c.nQuickestMicros);
    peer.SetRate(c.dRate);
    peer.Send(4u << 20);
    peer.Pass(2000, 10);
    EXPECT_NEAR(static_cast<double>(backlog.GetWindow()), static_cast<double>(c.nWindow), 0.05 * static_cast<double>(c.nWindow));
  }
}

// A console whose reader was starved and then reads each piece the moment it comes: its views
// share the room, so each piece is a fraction of the least window and is acknowledged before the
// next is sent. No such stretch takes half a least window, yet each shows the link carried all it
// was given in its time; the window grows to what they show and no further, and a stretch still
// under way, or one slower than the link was seen to be, does not move it.
TEST_F(LinkBacklogTest, StretchesThatEndWithEverythingAcknowledgedShowWhatTheLinkCarriesHoweverSmall) {
  const uint64_t kLeast = CLinkBacklog::kWindowBytes;
  struct {
    const char* pszName;
    double dBefore;         // bytes a millisecond the peer took before; 0: nothing
    int64_t nBeforeMillis;  // for so long, a least window in its socket
    uint64_t nPiece;        // then pieces of this many bytes, one every 5 ms
    double dAfter;          // taken at this rate
    double dRate;           // bytes a second
  } const cases[] = {
      // Each piece taken within the millisecond it was sent, a busy count of one tick, which may
      // stand for two: the link carries at least a piece in two milliseconds.
      {"a stalled console reading a quarter of the least window at a time", 0, 10000, kLeast / 4, 100000, 500.0 * (kLeast / 4)},
      {"a stalled console reading a row at a time", 0, 10000, 1024, 100000, 500.0 * 1024},
      {"a console slow for minutes reading a quarter of the least window at a time", 16, 300000, kLeast / 4, 100000, 500.0 * (kLeast / 4)},
      // Each piece waits 40 ms for its acknowledgement: slower than the link was, so no change.
      {"a stalled console whose pieces wait for a delayed acknowledgement", 0, 10000, 1024, 25, 25000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszName);
    CLinkBacklog backlog(64u << 20, 128u << 20);
    CFakePeer peer(backlog);
    peer.SetRate(c.dBefore);
    for (int64_t t = 0; t < c.nBeforeMillis; t += 10) {
      const uint64_t nRoom = backlog.GetRoom();
      if (nRoom > 0) peer.Send(nRoom);
      peer.Pass(10);
    }
    ASSERT_LE(backlog.GetRate(), 17000.0) << "the link was slow";
    peer.SetRate(c.dAfter);
    peer.Pass(100, 1);
    for (int64_t t = 0; t < 1000; t += 5) {
      if (backlog.GetRoom() >= c.nPiece) peer.Send(c.nPiece);
      peer.Pass(5, 1);
    }
    EXPECT_NEAR(backlog.GetRate(), c.dRate, 0.05 * c.dRate);
  }
}

// The system counts busy time in ticks (4 ms here): a short stretch that ended with everything
// acknowledged and crossed no tick's end shows no busy time, and says only that its bytes took at
// most a tick. A link of 100 kB a second sent rows of 300 bytes, some of which cross no tick's
// end, keeps the rate it showed: read as taken in a millisecond, they would show three times
// that, and the window that rate opened would fill a slow shared cable's queue.
TEST_F(LinkBacklogTest, AShortStretchThatCrossedNoTickOfTheBusyCountDoesNotRaiseTheRate) {
  CLinkBacklog backlog(64u << 20, 128u << 20);
  CFakePeer peer(backlog);
  peer.SetTick(4);
  peer.SetRate(100);
  peer.Send(CLinkBacklog::kWindowBytes);
  peer.Pass(300, 1);
  const double dRate = backlog.GetRate();
  EXPECT_NEAR(dRate, 100000.0, 20000.0) << "100 kB a second shown";
  for (int n = 0; n < 150; ++n) {
    peer.Send(300);
    peer.Pass(7, 1);
  }
  EXPECT_LE(backlog.GetRate(), dRate * 1.25);
}

// A console sent rows back to back, a few hundred bytes every 3 ms, each waiting on the peer's
// delayed acknowledgement (40 ms): the link has bytes outstanding nearly all the time and the
// peer takes little in it, but only because it was given little. A fast link keeps its rate, and
// so its window; a link that is slow for real shows it once what it was given waits.
TEST_F(LinkBacklogTest, RowsThatWaitOnADelayedAcknowledgementDoNotNarrowAFastLinksWindow) {
  struct {
    const char* pszName;
    double dRate;         // bytes a millisecond the peer takes; 0: only when it acknowledges
    int64_t nAckMillis;   // how often the peer acknowledges all it has; 0: as it takes
    double dShown;        // the rate it shows, bytes a second
  } const cases[] = {
      {"a fast peer that acknowledges every 40 ms", 0, 40, 1e7},
      {"a fast peer whose link then carries 20 kB a second", 20, 0, 2e4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszName);
    CLinkBacklog backlog(64u << 20, 128u << 20);
    CFakePeer peer(backlog);
    peer.SetRate(10000);  // 10 MB a second
    peer.Send(300000);
    peer.Pass(2000, 10);
    ASSERT_NEAR(backlog.GetRate(), 1e7, 5e5);
    peer.SetRate(c.dRate);
    for (int64_t t = 3; t <= 2000; t += 3) {
      peer.Send(900);
      peer.Pass(3, 1);
      if (c.nAckMillis > 0 && t % c.nAckMillis < 3) peer.TakeAll();
    }
    EXPECT_NEAR(backlog.GetRate(), c.dShown, 0.05 * c.dShown);
  }
}

// A File Server reply is one frame and goes whole once the link begins to hand it to its socket.
// Until then it takes no room in the window: a console's views, which hold rows for want of room,
// are told of room and send them before it. Begun, what the peer has not taken of it waits ahead
// of whatever follows. What waits for the peer counts it either way.
TEST_F(LinkBacklogTest, AFileReplyTakesRoomInTheWindowOnlyOnceBegun) {
  struct CCountingWatch : CLinkBacklog::CRoomWatch {
    int nTold = 0;
    void OnRoom() override { ++nTold; }
  };
  constexpr uint64_t kReply = 1u << 20;
  constexpr uint64_t kRows = 4 * kKb;
  CLinkBacklog backlog(64u << 20, 128u << 20);
  uint64_t nBegun = 0;
  int64_t nInSocket = 0;
  backlog.SetPeerProbe([&] {
    CLinkBacklog::SPeerProgress progress;
    progress.nInSocket = nInSocket;
    progress.nFileBegun = nBegun;
    return progress;
  });
  const uint64_t nWindow = backlog.GetWindow();
  backlog.Add(kReply, CLinkBacklog::ECharge::kFileReply);
  EXPECT_EQ(backlog.GetWaitingBytes(), kReply);
  EXPECT_EQ(backlog.GetRoom(), nWindow) << "a reply not begun";
  auto pWatch = std::make_shared<CCountingWatch>();
  backlog.WatchRoom(pWatch);
  EXPECT_EQ(pWatch->nTold, 1) << "a view that holds rows behind a reply not begun";
  backlog.Add(kRows);
  EXPECT_EQ(backlog.GetRoom(), nWindow - kRows) << "the rows it sent";
  backlog.Release(kRows);

  nBegun = kReply;
  EXPECT_EQ(backlog.GetRoom(), 0u) << "a reply begun";
  backlog.WatchRoom(pWatch);
  EXPECT_EQ(pWatch->nTold, 1);
  // Sent whole, the peer has not taken the last of it; the writer releases its charge while the
  // link still counts it begun.
  nInSocket = static_cast<int64_t>(nWindow / 4);
  backlog.Release(kReply, CLinkBacklog::ECharge::kFileReply);
  nBegun = 0;
  EXPECT_EQ(backlog.GetRoom(), nWindow - nWindow / 4) << "what the peer has not taken of it";
  backlog.CheckRoom();
  EXPECT_EQ(pWatch->nTold, 2);
  backlog.Close();
}

// Whoever holds something back for a full window is told once when the window has room for
// half of itself, by whichever road sees it first: the link's writer looking (CheckRoom), or a
// release of what waited in the queue (a link without a socket to look at); and when the link
// ends. A watch that waits already is not added again.
TEST_F(LinkBacklogTest, AWatchIsToldOnceWhenTheWindowHasRoomByWhicheverRoadSeesItFirst) {
  struct CCountingWatch : CLinkBacklog::CRoomWatch {
    int nTold = 0;
    void OnRoom() override { ++nTold; }
  };
  const uint64_t kLeast = CLinkBacklog::kWindowBytes;
  {
    SCOPED_TRACE("the writer looks as the peer acknowledges");
    CLinkBacklog backlog(64u << 20, 128u << 20);
    CFakePeer peer(backlog);
    int nWakes = 0;
    backlog.SetRoomWaker([&] { ++nWakes; });
    peer.Send(kLeast);
    auto pWatch = std::make_shared<CCountingWatch>();
    backlog.WatchRoom(pWatch);
    backlog.WatchRoom(pWatch);
    EXPECT_EQ(nWakes, 1) << "the writer is woken to look once a watch waits";
    EXPECT_TRUE(backlog.IsRoomWatched());
    peer.SetRate(20);  // 20 kB a second: the least window
    peer.Pass(kLeast / 4 / 20);
    backlog.CheckRoom();
    EXPECT_EQ(pWatch->nTold, 0) << "a quarter of the window acknowledged";
    peer.Pass(kLeast / 4 / 20 + 20);
    backlog.CheckRoom();
    backlog.CheckRoom();
    EXPECT_EQ(pWatch->nTold, 1) << "room for half the window";
    EXPECT_FALSE(backlog.IsRoomWatched());
  }
  {
    SCOPED_TRACE("a link without a socket: a release is what it took");
    CLinkBacklog backlog(64u << 20, 128u << 20);
    backlog.Add(4 * kLeast);
    auto pWatch = std::make_shared<CCountingWatch>();
    backlog.WatchRoom(pWatch);
    Pass(1000);
    backlog.Release(3 * kLeast);
    EXPECT_EQ(pWatch->nTold, 0);
    backlog.Release(kLeast);
    EXPECT_EQ(pWatch->nTold, 1);
  }
  {
    SCOPED_TRACE("a watch that comes once the window has room is told at once");
    CLinkBacklog backlog(64u << 20, 128u << 20);
    auto pWatch = std::make_shared<CCountingWatch>();
    backlog.WatchRoom(pWatch);
    EXPECT_EQ(pWatch->nTold, 1);
  }
  {
    SCOPED_TRACE("the link ends");
    CLinkBacklog backlog(64u << 20, 128u << 20);
    CFakePeer peer(backlog);
    peer.Send(4 * kLeast);
    auto pWatch = std::make_shared<CCountingWatch>();
    backlog.WatchRoom(pWatch);
    backlog.Close();
    EXPECT_EQ(pWatch->nTold, 1);
    backlog.WatchRoom(pWatch);
    EXPECT_EQ(pWatch->nTold, 1) << "an ended link takes no watch";
  }
}

// The views' rule on a link whose pace changes: every 5 ms a passing changes two views of some
// 100 kB each, each sent whole when the link's window has room for it, else held with every
// later change and sent, as much as the room takes (a row at least), at the next change or the
// 200 ms tick. What waits never passes the window by more than a row, however slow the link;
// once a link that was slow or stalled for minutes is fast again and has drained, a change held
// after the first second is a change the link would have carried at once.
TEST_F(LinkBacklogTest, ALinkThatIsFastAgainHoldsNoChangeAfterTheFirstSecondOfDraining) {
  struct {
    const char* pszName;
    double dSlowRate;  // bytes a millisecond before; 0: the peer takes nothing
    int64_t nSlowMillis;
  } cases[] = {
      {"5 minutes at 125 kB/s", 125, 300000},
      {"7 minutes at 16 kB/s", 16, 420000},
      {"a fresh link stalled 10 s", 0, 10000},
      {"a fresh link stalled 25 s", 0, 25000},
  };
  constexpr uint64_t kChange = 100 * kKb;
  constexpr uint64_t kTable = 150 * kKb;
  constexpr uint64_t kRow = kKb;
  constexpr int64_t kStep = 5;
  constexpr int64_t kTick = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszName);
    CLinkBacklog backlog(64u << 20, 128u << 20);
    CFakePeer peer(backlog);
    uint64_t held[2] = {0, 0};  // each view's held rows, in wire bytes
    int nHeld = 0;
    int64_t nMostOver = 0;
    const auto catchUp = [&](uint64_t& nHeldBytes) {
      const uint64_t nRoom = backlog.GetRoom();
      if (nHeldBytes == 0 || nRoom == 0) return;
      const uint64_t nSent = std::min(nHeldBytes, std::max(nRoom, kRow));
      peer.Send(nSent);
      nHeldBytes -= nSent;
    };
    const auto passing = [&](bool bCount) {
      for (uint64_t& nHeldBytes : held) {
        catchUp(nHeldBytes);
        if (nHeldBytes > 0 || backlog.GetRoom() < kChange) {
          nHeldBytes = std::min(kTable, nHeldBytes + kChange);
          nHeld += bCount ? 1 : 0;
          catchUp(nHeldBytes);
        } else {
          peer.Send(kChange);
        }
      }
    };
    const auto tick = [&] {
      for (uint64_t& nHeldBytes : held) catchUp(nHeldBytes);
    };
    peer.SetRate(c.dSlowRate);
    for (int64_t t = 0; t < c.nSlowMillis; t += kStep) {
      passing(false);
      if (t % kTick == 0) tick();
      nMostOver = std::max(nMostOver, static_cast<int64_t>(backlog.GetWaitingBytes()) - static_cast<int64_t>(backlog.GetWindow()));
      peer.Pass(kStep);
    }
    EXPECT_LE(nMostOver, static_cast<int64_t>(kRow)) << "what waited beyond the window while slow";
    peer.SetRate(100000);  // 100 MB/s
    int64_t nDrained = -1;
    for (int64_t t = 0; t < 6000; t += kStep) {
      if (nDrained < 0 && backlog.IsDrained() && held[0] == 0 && held[1] == 0) nDrained = t;
      passing(nDrained >= 0 && t > nDrained + 1000);
      if (t % kTick == 0) tick();
      peer.Pass(kStep);
    }
    ASSERT_GE(nDrained, 0) << "the link drained";
    EXPECT_LE(nDrained, 1000) << "at 100 MB/s";
    EXPECT_EQ(nHeld, 0) << "changes held more than a second after the link drained";
  }
}

}  // namespace
