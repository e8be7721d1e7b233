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
constexpr uint64_t kMark = CLinkBacklog::kDrainedBytes;

// The test's own monotonic clock, moved by hand.
int64_t g_nMicros = 1000000;
int64_t FakeMicros() { return g_nMicros; }

class LinkBacklogTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetMonotonicClockForTest(&FakeMicros); }
  void TearDown() override { platform::SetMonotonicClockForTest(nullptr); }
  static void Pass(int64_t nMillis) { g_nMicros += nMillis * 1000; }
  // A link's history: each batch queued and taken by the peer that many milliseconds later.
  static void Drain(CLinkBacklog& backlog, const std::vector<std::pair<uint64_t, int64_t>>& drained) {
    for (const auto& [nBytes, nMillis] : drained) {
      backlog.Add(nBytes);
      Pass(nMillis);
      backlog.Release(nBytes);
    }
  }
};

// A link's history, then a message queued on it: whether it is behind at once, and whether it
// is once the message has waited the time given.
struct SBehindCase {
  const char* pszName;
  // Spells the link drained before, each of that many bytes taking that long (ms).
  std::vector<std::pair<uint64_t, int64_t>> drained;
  uint64_t nQueued;
  bool bBehindAtOnce;
  int64_t nWait;
  bool bBehindAfter;
};

TEST_F(LinkBacklogTest, ALinkIsBehindWhenWhatWaitsDoesNotDrainNotForOneLargeMessage) {
  const std::vector<SBehindCase> cases = {
      {"a link's first large message", {}, 260 * kKb, false, 900, false},
      {"more than the grace on a link not measured yet", {}, kMark + CLinkBacklog::kGraceBytes + 1, true, 0, true},
      {"a spell longer than the drain time", {}, 260 * kKb, false, CLinkBacklog::kDrainMillis + 1, true},
      {"a large message on a link that drained fast", {{260 * kKb, 2}, {130 * kKb, 1}}, 260 * kKb, false, 900, false},
      {"the grace however fast the link drained", {{64u << 20, 100}}, kMark + CLinkBacklog::kGraceBytes + 1, true, 0, true},
      // 125 kB/s carries 25 kB in the carry time.
      {"a large message on a link of 125 kB/s", {{250 * kKb, 2000}}, 200 * kKb, true, 0, true},
      {"a small excess on a link of 125 kB/s", {{250 * kKb, 2000}}, kMark + 20 * kKb, false, 0, false},
      {"within the mark on a slow link", {{250 * kKb, 2000}}, kMark, false, 5000, false},
      // What the peer took at once is its pace now, whatever its past; a few bytes barely move it.
      {"a slow link whose peer took 300 kB at once", {{1250 * kKb, 10000}, {300 * kKb, 0}}, 260 * kKb, false, 900, false},
      {"a slow link's few bytes taken at once", {{1250 * kKb, 10000}, {kMark + 20 * kKb, 0}}, 260 * kKb, true, 0, true},
      {"a fast link once stalled", {{40u << 20, 200}, {130 * kKb, 1500}}, 260 * kKb, false, 900, false},
  };
  for (const SBehindCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    CLinkBacklog backlog(64u << 20, 128u << 20);
    Drain(backlog, c.drained);
    Pass(60000);  // an idle while changes nothing
    backlog.Add(c.nQueued);
    EXPECT_EQ(backlog.IsBehind(), c.bBehindAtOnce);
    Pass(c.nWait);
    EXPECT_EQ(backlog.IsBehind(), c.bBehindAfter);
    backlog.Release(c.nQueued);
    EXPECT_FALSE(backlog.IsBehind()) << "drained";
  }
}

// A change about to be sent counts as waiting when the link would not carry it, with what
// waits, at once at its rate; on a link that has shown it carries it at once, or has not shown
// otherwise yet, a change of any size does not put it behind.
TEST_F(LinkBacklogTest, AChangeToComeCountsAsWaitingWhenTheLinkDoesNotCarryItAtOnce) {
  struct {
    const char* pszName;
    std::vector<std::pair<uint64_t, int64_t>> drained;
    uint64_t nQueued;
    uint64_t nComing;
    bool bBehind;
  } const cases[] = {
      // 125 kB/s carries 25 kB in the carry time.
      {"a large change on a link of 125 kB/s", {{250 * kKb, 2000}}, 0, 200 * kKb, true},
      {"a small change on a link of 125 kB/s", {{250 * kKb, 2000}}, 0, 20 * kKb, false},
      {"a change on top of what waits on a link of 125 kB/s", {{250 * kKb, 2000}}, 60 * kKb, 40 * kKb, true},
      {"a change beyond the grace on a link that drained fast", {{64u << 20, 100}}, 0, 2u << 20, false},
      {"a change beyond the grace on a link not measured yet", {}, 0, 2u << 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszName);
    CLinkBacklog backlog(64u << 20, 128u << 20);
    Drain(backlog, c.drained);
    backlog.Add(c.nQueued);
    EXPECT_FALSE(backlog.IsBehind()) << "nothing waits that it does not carry";
    EXPECT_EQ(backlog.IsBehind(c.nComing), c.bBehind);
  }
}

TEST_F(LinkBacklogTest, TheRateIsTheBestOfTheLatestMeasuresOfWhatThePeerTook) {
  CLinkBacklog backlog(64u << 20, 128u << 20);
  EXPECT_EQ(backlog.GetCarryBytes(1000), CLinkBacklog::kGraceBytes) << "not measured yet";
  EXPECT_FALSE(backlog.IsMeasured());
  // What stays within the mark is no spell.
  backlog.Add(kMark);
  Pass(5000);
  backlog.Release(kMark);
  EXPECT_FALSE(backlog.IsMeasured());

  // A spell drains what waited at its start and what came meanwhile, message by message.
  backlog.Add(100 * kKb);
  Pass(400);
  backlog.Add(100 * kKb);
  Pass(400);
  backlog.Release(100 * kKb);
  Pass(400);
  backlog.Release(100 * kKb);
  EXPECT_TRUE(backlog.IsMeasured());
  EXPECT_EQ(backlog.GetCarryBytes(1000), 200 * kKb * 1000 / 1200);

  // A link that takes a spell's worth at once is fast at once, however long its slow past (a
  // large reply taken at 64 kB a second for a quarter of an hour).
  CLinkBacklog changing(64u << 20, 128u << 20);
  changing.Add(64u << 20);
  Pass(1000000);
  changing.Release(64u << 20);
  EXPECT_LT(changing.GetCarryBytes(1000), 100u << 10);
  changing.Add(10u << 20);
  Pass(100);
  changing.Release(10u << 20);
  EXPECT_EQ(changing.GetCarryBytes(1000), 100u << 20);
  // One stall is no pace of its own; its latest measures all slow, it is slow again.
  for (size_t i = 0; i < CLinkBacklog::kMeasures; ++i) {
    changing.Add(kMark + CLinkBacklog::kRateBytes);
    Pass(2000);
    changing.Release(kMark + CLinkBacklog::kRateBytes);
    EXPECT_EQ(changing.GetCarryBytes(1000) < (100u << 10), i + 1 == CLinkBacklog::kMeasures) << i;
  }

  // An ended link is behind no more.
  backlog.Add(kMark + CLinkBacklog::kGraceBytes + 1);
  EXPECT_TRUE(backlog.IsBehind());
  backlog.Close();
  EXPECT_FALSE(backlog.IsBehind());
}

// A peer as its link's socket sees it: what was handed to the socket, and what the peer took of
// it at its rate (bytes a millisecond; 0 takes nothing), acknowledged as it goes.
class CFakePeer {
 public:
  explicit CFakePeer(CLinkBacklog& backlog) : m_backlog(backlog) {
    backlog.SetPeerProbe([this] {
      CLinkBacklog::SPeerProgress progress;
      progress.nInSocket = static_cast<int64_t>(m_nSent - m_nTaken);
      progress.nTaken = m_nTaken;
      progress.nLastTakenMillis = m_nLastTaken;
      return progress;
    });
  }
  // The link's writer hands a message to the socket at once.
  void Send(uint64_t nBytes) {
    m_backlog.Add(nBytes);
    m_nSent += nBytes;
    m_backlog.Release(nBytes);
  }
  // The time passes, the peer taking what it can meanwhile.
  void Pass(int64_t nMillis) {
    const int64_t nNow = g_nMicros / 1000;
    const uint64_t nCan = m_dRate * static_cast<double>(nMillis) < 1e15 ? static_cast<uint64_t>(m_dRate * static_cast<double>(nMillis)) : UINT64_MAX;
    const uint64_t nTakes = std::min(nCan, m_nSent - m_nTaken);
    if (nTakes > 0) {
      m_nTaken += nTakes;
      m_nLastTaken = nNow + static_cast<int64_t>(std::ceil(static_cast<double>(nTakes) / m_dRate));
    }
    g_nMicros += nMillis * 1000;
  }
  void SetRate(double dBytesPerMilli) { m_dRate = dBytesPerMilli; }
  uint64_t Unacknowledged() const { return m_nSent - m_nTaken; }

 private:
  CLinkBacklog& m_backlog;
  double m_dRate = 0;
  uint64_t m_nSent = 0;
  uint64_t m_nTaken = 0;
  int64_t m_nLastTaken = -1;
};

// What waits for the peer is what it has not taken: bytes its socket took from the queue wait
// as long as the peer has not acknowledged them, and the rate is what it acknowledges over time.
TEST_F(LinkBacklogTest, WhatWaitsIsWhatThePeerHasNotAcknowledged) {
  CLinkBacklog backlog(64u << 20, 128u << 20);
  CFakePeer peer(backlog);
  peer.SetRate(20);  // 20 kB a second
  peer.Send(800 * kKb);
  EXPECT_EQ(backlog.GetBytes(), 0u) << "nothing in the queue";
  EXPECT_EQ(backlog.GetWaitingBytes(), 800 * kKb);
  EXPECT_FALSE(backlog.IsDrained());
  EXPECT_FALSE(backlog.IsBehind()) << "not measured yet, and within the grace";
  peer.Pass(CLinkBacklog::kDrainMillis + 1);
  EXPECT_TRUE(backlog.IsBehind()) << "taken too slowly for a second";
  peer.SetRate(1000);
  peer.Pass(5000);
  // Taken at 20 kB a second for the first 1001 ms and at 1000 for the rest: the spell ended
  // with the peer's last acknowledgement, not when it was looked at, long after.
  const double dTaken = 800.0 * kKb;
  const double dMillis = 1001 + std::ceil((dTaken - 20 * 1001) / 1000);
  EXPECT_TRUE(backlog.IsDrained());
  EXPECT_FALSE(backlog.IsBehind());
  EXPECT_NEAR(static_cast<double>(backlog.GetCarryBytes(1000)), 1000 * dTaken / dMillis, 1);

  // A link not measured yet is sent a measure once, on request; a measured one is not.
  CLinkBacklog fresh(64u << 20, 128u << 20);
  CFakePeer freshPeer(fresh);
  int nMeasures = 0;
  fresh.SetMeasureSender([&] {
    ++nMeasures;
    freshPeer.Send(CLinkBacklog::kMeasureBytes);
  });
  EXPECT_TRUE(fresh.RequestMeasure());
  EXPECT_FALSE(fresh.RequestMeasure()) << "one measure on its way";
  freshPeer.SetRate(1000000);  // 1 GB/s
  freshPeer.Pass(1);
  EXPECT_TRUE(fresh.IsMeasured());
  EXPECT_GE(fresh.GetCarryBytes(1000), 100u << 20);
  EXPECT_FALSE(fresh.RequestMeasure());
  EXPECT_FALSE(backlog.RequestMeasure()) << "no one to send it";
  EXPECT_EQ(nMeasures, 1);
  fresh.Close();
  EXPECT_EQ(fresh.GetWaitingBytes(), 0u) << "the socket is not looked at once the link ended";
}

// The views' rule on a link whose pace changes: every 5 ms a passing changes two views, each
// sending its change unless the link is behind (then it holds the change, and every later one,
// until the peer has taken what waited before it and the next 200 ms tick sends the view's
// table, whatever the other view sent meanwhile). After a long slow
// spell, or a stall of a link never measured, the link is fast again: once it has drained, a
// change held after the first second is a change the link would have carried at once.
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
  constexpr int64_t kStep = 5;
  constexpr int64_t kTick = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszName);
    CLinkBacklog backlog(64u << 20, 128u << 20);
    CFakePeer peer(backlog);
    bool held[2] = {false, false};
    uint64_t marks[2] = {0, 0};
    int nHeld = 0;
    const auto passing = [&](bool bCount) {
      for (int v = 0; v < 2; ++v) {
        if (held[v] || backlog.IsBehind()) {
          if (!held[v]) marks[v] = backlog.GetDrainMark();
          held[v] = true;
          nHeld += bCount ? 1 : 0;
        } else {
          peer.Send(kChange);
        }
      }
    };
    const auto tick = [&] {
      for (int v = 0; v < 2; ++v)
        if (held[v] && (backlog.IsDrained() || backlog.HasTaken(marks[v]))) {
          peer.Send(kTable);
          held[v] = false;
        }
    };
    peer.SetRate(c.dSlowRate);
    for (int64_t t = 0; t < c.nSlowMillis; t += kStep) {
      passing(false);
      if (t % kTick == 0) tick();
      peer.Pass(kStep);
    }
    peer.SetRate(100000);  // 100 MB/s
    int64_t nDrained = -1;
    for (int64_t t = 0; t < 6000; t += kStep) {
      if (nDrained < 0 && backlog.IsDrained()) nDrained = t;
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
