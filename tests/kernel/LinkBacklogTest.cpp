#include "kernel/LinkBacklog.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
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
      // What its buffers swallowed after an idle while weighs nothing against the time it took.
      {"a slow link's burst taken at once", {{1250 * kKb, 10000}, {300 * kKb, 0}}, 260 * kKb, true, 0, true},
      {"a fast link once stalled", {{40u << 20, 200}, {130 * kKb, 1500}}, 260 * kKb, false, 900, false},
  };
  for (const SBehindCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    CLinkBacklog backlog(64u << 20, 128u << 20);
    for (const auto& [nBytes, nMillis] : c.drained) {
      backlog.Add(nBytes);
      Pass(nMillis);
      backlog.Release(nBytes);
    }
    Pass(60000);  // an idle while changes nothing
    backlog.Add(c.nQueued);
    EXPECT_EQ(backlog.IsBehind(), c.bBehindAtOnce);
    Pass(c.nWait);
    EXPECT_EQ(backlog.IsBehind(), c.bBehindAfter);
    backlog.Release(c.nQueued);
    EXPECT_FALSE(backlog.IsBehind()) << "drained";
  }
}

TEST_F(LinkBacklogTest, TheRateWeighsTheSpellsByTheirTimeAndForgetsOldOnes) {
  CLinkBacklog backlog(64u << 20, 128u << 20);
  EXPECT_EQ(backlog.GetCarryBytes(1000), CLinkBacklog::kGraceBytes) << "not measured yet";
  EXPECT_EQ(backlog.GetCarryBytes(10000), CLinkBacklog::kGraceBytes);
  // What stays within the mark is no spell.
  backlog.Add(kMark);
  Pass(5000);
  backlog.Release(kMark);
  EXPECT_EQ(backlog.GetCarryBytes(1000), CLinkBacklog::kGraceBytes);

  // A spell drains what waited at its start and what came meanwhile, message by message.
  backlog.Add(100 * kKb);
  Pass(400);
  backlog.Add(100 * kKb);
  Pass(400);
  backlog.Release(100 * kKb);
  Pass(400);
  backlog.Release(100 * kKb);
  EXPECT_EQ(backlog.GetCarryBytes(1000), 200 * kKb * 1000 / 1200);
  EXPECT_EQ(backlog.GetCarryBytes(CLinkBacklog::kCarryMillis), 200 * kKb * CLinkBacklog::kCarryMillis / 1200);

  // A fast link's spells take over within the rate's time, however slow it was before.
  for (int i = 0; i < 200; ++i) {
    backlog.Add(10u << 20);
    Pass(100);
    backlog.Release(10u << 20);
  }
  EXPECT_GT(backlog.GetCarryBytes(1000), 50u << 20);

  // However long a slow spell lasted (a large reply taken at 64 kB a second), it weighs as the
  // rate's time at most: the link is fast again within a few fast spells.
  CLinkBacklog changing(64u << 20, 128u << 20);
  changing.Add(64u << 20);
  Pass(1000000);
  changing.Release(64u << 20);
  EXPECT_LT(changing.GetCarryBytes(1000), 100u << 10);
  for (int i = 0; i < 2; ++i) {
    changing.Add(10u << 20);
    Pass(100);
    changing.Release(10u << 20);
  }
  EXPECT_GT(changing.GetCarryBytes(1000), CLinkBacklog::kGraceBytes);

  // An ended link is behind no more.
  backlog.Add(kMark + CLinkBacklog::kGraceBytes + 1);
  EXPECT_TRUE(backlog.IsBehind());
  backlog.Close();
  EXPECT_FALSE(backlog.IsBehind());
}

}  // namespace
