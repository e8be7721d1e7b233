#include "kernel/TimerService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "kernel/MessageIds.h"
#include "platform/Clock.h"

namespace {

constexpr int64_t kMs = 1000;
constexpr uint32_t kOwnProcess = 77;
constexpr int64_t kOwnComputer = 0x0000AABBCCDDEEFF;

std::atomic<int64_t> g_monotonic{0};
std::atomic<int64_t> g_wall{0};
int64_t FakeMonotonic() { return g_monotonic.load(); }
int64_t FakeWall() { return g_wall.load(); }

std::unique_ptr<CMessage> Request(const CModuleAddress& from, int64_t nUserValue, uint32_t nInterval) {
  auto p = std::make_unique<CMessage>(MSG_TIMER_SUBSCRIBE, CModuleAddress(0, 0, 0));
  p->SetSource(from);
  p->WriteInt64(nUserValue).WriteUInt(nInterval);
  return p;
}

struct Tick {
  CModuleAddress to;
  CModuleAddress from;
  int64_t nUserValue;
};

std::vector<Tick> Drain(CNGSMessageQueue& kernel) {
  std::vector<Tick> ticks;
  while (std::unique_ptr<CMessage> p = kernel.Get(false)) {
    EXPECT_EQ(MSG_TIMER_TICK, p->m_nId);
    ticks.push_back(Tick{p->m_To, p->m_From, p->GetInt64()});
  }
  return ticks;
}

const CModuleAddress kModuleA(4, kOwnProcess, kOwnComputer);
const CModuleAddress kModuleB(5, kOwnProcess, kOwnComputer);

class TimerServiceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    platform::SetMonotonicClockForTest(nullptr);
    platform::SetWallClockForTest(nullptr);
  }

  void Subscribe(const CModuleAddress& from, int64_t nUserValue, uint32_t nInterval) {
    ASSERT_TRUE(m_timer.Subscribe(*Request(from, nUserValue, nInterval)));
  }

  CNGSMessageQueue m_kernel;
  CTimerThread m_timer{&m_kernel, kOwnProcess, kOwnComputer};
};

TEST_F(TimerServiceTest, TwoIntervalsTickOncePerCrossingOfTheirOwnMultiple) {
  Subscribe(kModuleA, 11, 100);
  Subscribe(kModuleB, 22, 250);

  // One second of 5 ms loop turns, from a counter that lies on a multiple of both.
  const int64_t nStart = 3600000 * kMs;
  std::map<int64_t, std::vector<int64_t>> ticksAt;  // user value -> counter of each tick
  for (int64_t t = nStart; t <= nStart + 1000 * kMs; t += 5 * kMs) {
    m_timer.SendDueTicks(t);
    for (const Tick& tick : Drain(m_kernel)) ticksAt[tick.nUserValue].push_back(t - nStart);
  }
  // The first turn ticks every new subscription, then one tick per crossing.
  EXPECT_EQ((std::vector<int64_t>{0, 100 * kMs, 200 * kMs, 300 * kMs, 400 * kMs, 500 * kMs, 600 * kMs,
                                  700 * kMs, 800 * kMs, 900 * kMs, 1000 * kMs}),
            ticksAt[11]);
  EXPECT_EQ((std::vector<int64_t>{0, 250 * kMs, 500 * kMs, 750 * kMs, 1000 * kMs}), ticksAt[22]);
}

TEST_F(TimerServiceTest, TickGoesToTheSubscriberFromTheOwnKernel) {
  Subscribe(kModuleA, -5, 100);
  m_timer.SendDueTicks(1000 * kMs);
  std::vector<Tick> ticks = Drain(m_kernel);
  ASSERT_EQ(1u, ticks.size());
  EXPECT_EQ(kModuleA, ticks[0].to);
  EXPECT_EQ(CModuleAddress(0, kOwnProcess, kOwnComputer), ticks[0].from);
  EXPECT_EQ(-5, ticks[0].nUserValue);
}

TEST_F(TimerServiceTest, LateLoopGetsOneTickNotOnePerMissedInterval) {
  Subscribe(kModuleA, 1, 100);
  m_timer.SendDueTicks(50000 * kMs);
  ASSERT_EQ(1u, Drain(m_kernel).size());

  // The loop stalls for five and a half intervals.
  m_timer.SendDueTicks(50550 * kMs);
  EXPECT_EQ(1u, Drain(m_kernel).size());
  // Ticks then follow the multiples again, not the late turn.
  m_timer.SendDueTicks(50599 * kMs);
  EXPECT_EQ(0u, Drain(m_kernel).size());
  m_timer.SendDueTicks(50600 * kMs);
  EXPECT_EQ(1u, Drain(m_kernel).size());
}

TEST_F(TimerServiceTest, LongIntervalsDoNotOverflow) {
  // 2^31 - 1 ms is about 24.8 days; times 1000 it needs 64 bits.
  Subscribe(kModuleA, 1, 0x7FFFFFFF);
  const int64_t nInterval = int64_t{0x7FFFFFFF} * kMs;
  m_timer.SendDueTicks(3 * nInterval + 1);
  EXPECT_EQ(1u, Drain(m_kernel).size());
  m_timer.SendDueTicks(4 * nInterval - 1);
  EXPECT_EQ(0u, Drain(m_kernel).size());
  m_timer.SendDueTicks(4 * nInterval);
  EXPECT_EQ(1u, Drain(m_kernel).size());
}

TEST_F(TimerServiceTest, RequestsCreateChangeAndCancelSubscriptions) {
  struct Step {
    CModuleAddress from;
    int64_t nUserValue;
    uint32_t nInterval;
    size_t nCountAfter;
    uint32_t nIntervalAfter;  // of (from, user value); 0 when it is gone
  };
  const Step steps[] = {
      {kModuleA, 1, 50, 1, 100},           // raised to the minimum
      {kModuleA, 1, 1000, 1, 1000},        // same subscription, new interval
      {kModuleA, 2, 300, 2, 300},          // another user value of the same module
      {kModuleB, 1, 500, 3, 500},          // the same user value of another module
      {kModuleA, 1, 0, 2, 0},              // cancelled
      {kModuleA, 1, 0, 2, 0},              // cancelling what is gone changes nothing
      {kModuleA, 2, 0x80000000u, 1, 0},    // 2^31 and above read as negative: cancelled
      {CModuleAddress(5, kOwnProcess, 1), 1, 0, 1, 0},  // another computer's module 5
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << "module " << step.from.nModuleId << " value " << step.nUserValue
                                    << " interval " << step.nInterval);
    Subscribe(step.from, step.nUserValue, step.nInterval);
    EXPECT_EQ(step.nCountAfter, m_timer.GetSubscriptionCount());
    const CTimerClient* pClient = m_timer.FindSubscription(step.from, step.nUserValue);
    EXPECT_EQ(step.nIntervalAfter, pClient ? pClient->m_nInterval : 0u);
  }
  EXPECT_NE(nullptr, m_timer.FindSubscription(kModuleB, 1));
}

TEST_F(TimerServiceTest, ChangingTheIntervalKeepsTheLastTick) {
  Subscribe(kModuleA, 1, 100);
  m_timer.SendDueTicks(10050 * kMs);
  ASSERT_EQ(1u, Drain(m_kernel).size());
  // A renewed request is not a new subscription: no extra tick at once.
  Subscribe(kModuleA, 1, 100);
  m_timer.SendDueTicks(10060 * kMs);
  EXPECT_EQ(0u, Drain(m_kernel).size());
}

TEST_F(TimerServiceTest, ShortRequestIsRefused) {
  auto p = std::make_unique<CMessage>(MSG_TIMER_SUBSCRIBE, CModuleAddress(0, 0, 0));
  p->SetSource(kModuleA);
  p->WriteInt64(1);  // interval missing
  EXPECT_FALSE(m_timer.Subscribe(*p));
  EXPECT_EQ(0u, m_timer.GetSubscriptionCount());
}

// The running service reads the monotonic counter: the wall clock may jump either way (the
// program's clock being set) without repeating or holding back a tick.
TEST_F(TimerServiceTest, RunningServiceFollowsTheMonotonicCounterNotTheWallClock) {
  g_monotonic = 7200000 * kMs + 10 * kMs;
  g_wall = 1700000000000 * kMs;
  platform::SetMonotonicClockForTest(FakeMonotonic);
  platform::SetWallClockForTest(FakeWall);

  CNGSMessageQueue kernel;
  CTimerThread timer(&kernel, kOwnProcess, kOwnComputer);
  ASSERT_TRUE(timer.Start());
  timer.Post(Request(kModuleA, 9, 100));

  auto WaitForTicks = [&](size_t nWanted) {
    std::vector<Tick> ticks;
    for (int i = 0; i < 2000 && ticks.size() < nWanted; ++i) {
      for (const Tick& t : Drain(kernel)) ticks.push_back(t);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ticks;
  };
  EXPECT_EQ(1u, WaitForTicks(1).size());  // the first turn after the request

  // The wall clock goes back an hour, then forward a day: nothing while the counter stands.
  g_wall = g_wall - 3600000 * kMs;
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  g_wall = g_wall + 86400000 * kMs;
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_EQ(0u, Drain(kernel).size());

  g_monotonic = g_monotonic + 100 * kMs;
  EXPECT_EQ(1u, WaitForTicks(1).size());
  timer.Stop();
  EXPECT_EQ(0u, timer.GetSubscriptionCount());
}

}  // namespace
