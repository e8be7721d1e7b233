#include "kernel/LinkBacklog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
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
// it at its rate (bytes a millisecond; 0 takes nothing), acknowledged as it goes.
class CFakePeer {
 public:
  explicit CFakePeer(CLinkBacklog& backlog, int64_t nQuickestMicros = 0) : m_backlog(backlog) {
    backlog.SetPeerProbe([this, nQuickestMicros] {
      CLinkBacklog::SPeerProgress progress;
      progress.nInSocket = static_cast<int64_t>(m_nSent - m_nTaken);
      progress.nTaken = m_nTaken;
      progress.nQuickestMicros = nQuickestMicros;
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
      m_dCredit += m_dRate;
      const uint64_t nTakes = std::min(static_cast<uint64_t>(m_dCredit), m_nSent - m_nTaken);
      m_nTaken += nTakes;
      m_dCredit = m_nSent > m_nTaken ? m_dCredit - static_cast<double>(nTakes) : 0;
      g_nMicros += 1000;
      if (nLookMillis > 0 && t % nLookMillis == 0) m_backlog.GetWaitingBytes();
    }
  }
  void SetRate(double dBytesPerMilli) { m_dRate = dBytesPerMilli; }
  uint64_t Unacknowledged() const { return m_nSent - m_nTaken; }

 private:
  CLinkBacklog& m_backlog;
  double m_dRate = 0;
  double m_dCredit = 0;
  uint64_t m_nSent = 0;
  uint64_t m_nTaken = 0;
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

// The window is what the peer's own acknowledgements show it takes: twice what it took over the
// latest quarter of a second (or two of its quickest round trips), never less than the least
// window; no forecast of a rate, so a past moves it for no longer than that.
TEST_F(LinkBacklogTest, TheWindowIsTwiceWhatThePeerAcknowledgedOfLate) {
  const uint64_t kLeast = CLinkBacklog::kWindowBytes;
  struct {
    const char* pszName;
    double dRate;              // bytes a millisecond the peer takes
    uint64_t nSent;            // handed to the socket at once
    int64_t nMillis;           // then the time passes, the link looking every 10 ms
    int64_t nQuickestMicros;   // the link's quickest round trip
    uint64_t nWindow;
  } const cases[] = {
      {"a link just made", 0, 0, 0, 0, kLeast},
      {"a peer that takes nothing", 0, 1u << 20, 1000, 0, kLeast},
      {"a peer that takes 1 MB a second", 1000, 4u << 20, 1000, 0, 2 * 250000},
      {"a peer that took 1 MB at once", 1000000, 1u << 20, 100, 0, 2u << 20},
      {"a peer that took 1 MB at once, an idle quarter of a second ago", 1000000, 1u << 20, 260, 0, kLeast},
      {"a peer that takes 20 kB a second", 20, 4u << 20, 1000, 0, kLeast},
      {"a link whose quickest round trip is 600 ms", 1000, 4u << 20, 2000, 600000, 2 * 1200000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszName);
    CLinkBacklog backlog(64u << 20, 128u << 20);
    CFakePeer peer(backlog, c.nQuickestMicros);
    peer.SetRate(c.dRate);
    if (c.nSent) peer.Send(c.nSent);
    peer.Pass(c.nMillis, 10);
    EXPECT_NEAR(static_cast<double>(backlog.GetWindow()), static_cast<double>(c.nWindow), 0.05 * static_cast<double>(c.nWindow));
    const uint64_t nWaiting = backlog.GetWaitingBytes();
    EXPECT_EQ(backlog.GetRoom(), nWaiting < backlog.GetWindow() ? backlog.GetWindow() - nWaiting : 0);
  }
}

// The views' rule on a link whose pace changes: every 5 ms a passing changes two views of some
// 100 kB each, each sent unless the link's window is full (then held, with every later change,
// and sent at the 200 ms tick as the window has room, the rows held first going first). What
// waits never passes the window by more than a change and a row, however slow the link; once a
// link that was slow or stalled for minutes is fast again and has drained, a change held after
// the first second is a change the link would have carried at once.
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
    uint64_t nMostWaiting = 0;
    const auto passing = [&](bool bCount) {
      for (uint64_t& nHeldBytes : held) {
        if (nHeldBytes > 0 || !backlog.IsWindowOpen()) {
          nHeldBytes = std::min(kTable, nHeldBytes + kChange);
          nHeld += bCount ? 1 : 0;
        } else {
          peer.Send(kChange);
        }
      }
    };
    const auto tick = [&] {
      for (uint64_t& nHeldBytes : held) {
        const uint64_t nRoom = backlog.GetRoom();
        if (nHeldBytes == 0 || nRoom == 0) continue;
        const uint64_t nSent = std::min(nHeldBytes, std::max(nRoom, kRow));
        peer.Send(nSent);
        nHeldBytes -= nSent;
      }
    };
    peer.SetRate(c.dSlowRate);
    for (int64_t t = 0; t < c.nSlowMillis; t += kStep) {
      passing(false);
      if (t % kTick == 0) tick();
      nMostWaiting = std::max(nMostWaiting, backlog.GetWaitingBytes());
      peer.Pass(kStep);
    }
    EXPECT_LE(nMostWaiting, CLinkBacklog::kWindowBytes + kChange + kRow) << "what waited while slow";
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
