#include <gtest/gtest.h>

#include <atomic>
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
  EXPECT_FALSE(sem.WaitFor(20));  // nothing to take yet; the waiter holds nothing either
  EXPECT_FALSE(bPassed);
  ASSERT_TRUE(sem.Release());
  waiter.join();
  EXPECT_TRUE(bPassed);
  EXPECT_FALSE(sem.TryWait());  // the one unit went to the waiter
}

TEST(Event, AutoResetReleasesOneWaitManualResetStaysSet) {
  platform::CEvent autoEvent(false, true);
  EXPECT_TRUE(autoEvent.WaitFor(0));
  EXPECT_FALSE(autoEvent.WaitFor(0));

  platform::CEvent manual(true, false);
  EXPECT_FALSE(manual.WaitFor(0));
  std::thread a([&] { manual.Wait(); });
  std::thread b([&] { manual.Wait(); });
  manual.Set();
  a.join();
  b.join();
  EXPECT_TRUE(manual.WaitFor(0));
  manual.Reset();
  EXPECT_FALSE(manual.WaitFor(0));
}

}  // namespace
