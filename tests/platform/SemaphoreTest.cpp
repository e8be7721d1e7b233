/*
 * Checks the counting semaphore and the event from outside, by what their waits return.
 * Zero-length waits read the state left behind, and each successful one on the semaphore or an
 * auto-reset event also uses up what it found. Where blocking matters, other threads wait while
 * the test thread releases or sets, and they are joined before the final results are checked. Each
 * test builds its own objects, so order does not matter.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/Event.h"
#include "platform/Semaphore.h"

namespace {

TEST(Semaphore, ReleaseBeyondTheMaximumFailsAndKeepsTheCount) {
  platform::CSemaphore sem(1, 3);
  EXPECT_TRUE(sem.Release(2));    // 3: full
  EXPECT_FALSE(sem.Release());    // would be 4
  EXPECT_FALSE(sem.Release(5));
  int taken = 0;
  while (sem.TryWait()) ++taken;
  EXPECT_EQ(taken, 3);
  // Fits only because the drain left 0: 0 + 3 is exactly the maximum, and one more would make 4.
  EXPECT_TRUE(sem.Release(3));    // room again once drained
  EXPECT_FALSE(sem.Release());
}

TEST(Semaphore, InitialCountIsCappedAtTheMaximum) {
  platform::CSemaphore sem(10, 2);
  EXPECT_TRUE(sem.TryWait());
  EXPECT_TRUE(sem.TryWait());
  EXPECT_FALSE(sem.TryWait());
}

TEST(Semaphore, WaitBlocksUntilAnotherThreadReleases) {
  platform::CSemaphore sem(0, 10);
  std::atomic<bool> bPassed{false};
  std::thread waiter([&] {
    sem.Wait();
    bPassed = true;
  });
  // Holds whether or not the waiter has reached Wait() yet, as the count is 0 either way.
  EXPECT_FALSE(sem.WaitFor(20));  // nothing to take yet; the waiter holds nothing either
  EXPECT_FALSE(bPassed);
  ASSERT_TRUE(sem.Release());
  waiter.join();
  EXPECT_TRUE(bPassed);
  EXPECT_FALSE(sem.TryWait());  // the one unit went to the waiter
}

TEST(WaitPrimitives, LongTimeOutsWaitInsteadOfOverflowing) {
  // Each would overflow the clock's arithmetic somewhere on its way to a deadline.
  const int64_t kLong[] = {INT64_MAX, INT64_MAX / 1000, INT64_MAX / 1000000, int64_t{1} << 50};
  // INT64_MAX / 1000000 ms still fits in 64-bit nanoseconds, but adding the current time does not;
  // 1 << 50 ms already overflows in the conversion.
  for (int64_t nMillis : kLong) {
    SCOPED_TRACE(nMillis);
    platform::CSemaphore sem(0, 1);
    platform::CEvent event;
    // -1 means still waiting, so a wait that wrongly gave up at once shows as 0.
    std::atomic<int> nSemaphore{-1}, nEvent{-1};
    std::thread waiters[] = {std::thread([&] { nSemaphore = sem.WaitFor(nMillis) ? 1 : 0; }),
                             std::thread([&] { nEvent = event.WaitFor(nMillis) ? 1 : 0; })};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(nSemaphore.load(), -1);  // still waiting
    EXPECT_EQ(nEvent.load(), -1);
    ASSERT_TRUE(sem.Release());
    event.Set();
    for (std::thread& t : waiters) t.join();
    EXPECT_EQ(nSemaphore.load(), 1);
    EXPECT_EQ(nEvent.load(), 1);
  }
  // A negative time-out does not wait.
  platform::CSemaphore sem(0, 1);
  platform::CEvent event;
  EXPECT_FALSE(sem.WaitFor(INT64_MIN));
  EXPECT_FALSE(event.WaitFor(-1));
}

TEST(Event, AutoResetReleasesOneWaitManualResetStaysSet) {
  platform::CEvent autoEvent(false, true);
  EXPECT_TRUE(autoEvent.WaitFor(0));
  EXPECT_FALSE(autoEvent.WaitFor(0));

  platform::CEvent manual(true, false);
  EXPECT_FALSE(manual.WaitFor(0));
  std::thread a([&] { manual.Wait(); });
  std::thread b([&] { manual.Wait(); });
  // Either thread may reach Wait() before or after this; both pass, because the event stays set
  // until Reset().
  manual.Set();
  a.join();
  b.join();
  EXPECT_TRUE(manual.WaitFor(0));
  manual.Reset();
  EXPECT_FALSE(manual.WaitFor(0));
}

}  // namespace
