/*
 * Exercises the blocking message queue and the worker thread built on it. The queue tests post and
 * read directly, while the thread tests use a recording subclass whose handler logs ids under its
 * own mutex and can be held at a gate, so that a test can fix the moment at which a stop arrives.
 * Calls that might hang are mostly run through a helper with a time limit. Leaks show in one
 * live-message counter shared by the whole program, so a check against zero also relies on earlier
 * tests having freed theirs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kernel/MessageIds.h"
#include "kernel/NGSMessageQueue.h"
#include "kernel/NGSMessageThread.h"

namespace {

// Counts live messages, so that tests see who deleted what.
struct CountedMessage : CMessage {
  // Atomic because a message is often created on the posting thread and deleted on the reading
  // one.
  static std::atomic<int> alive;
  explicit CountedMessage(uint16_t nId) : CMessage(nId, 0, 0, 0) { ++alive; }
  // Messages are deleted through a CMessage pointer, so the count only falls if the base
  // destructor is virtual; override makes the compiler insist on that.
  ~CountedMessage() override { --alive; }
};
std::atomic<int> CountedMessage::alive{0};

// The producer number is both the id and the first payload word, and the sequence number is the
// second: Numbered(2, 7) has id 2 and payload 2, 7. Readers must therefore take two words to reach
// the sequence.
std::unique_ptr<CMessage> Numbered(uint32_t nProducer, uint32_t nSeq) {
  auto p = std::make_unique<CountedMessage>(static_cast<uint16_t>(nProducer));
  p->WriteUInt(nProducer).WriteUInt(nSeq);  // cursor left at the end on purpose
  return p;
}

// Runs f on another thread. A call that blocks for good is a failure; the process ends with
// it, since the blocked thread still uses the test's objects.
template <class F>
bool FinishesWithin(F f, std::chrono::seconds limit = std::chrono::seconds(20)) {
  std::promise<void> finished;
  std::future<void> done = finished.get_future();
  // Capturing by reference is sound because this function either joins the runner or ends the
  // process. A fatal assertion inside f only leaves f, so the result is still true and the test
  // framework records the failure itself.
  std::thread runner([&] {
    f();
    finished.set_value();
  });
  if (done.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "blocked for %lld s: failing the whole test program\n",
                 static_cast<long long>(limit.count()));
    // Returning instead would destroy a joinable std::thread, which terminates the program, and
    // joining would block as well. _Exit leaves without running destructors.
    std::_Exit(1);
  }
  runner.join();
  return true;
}

TEST(MessageQueue, KeepsEachPostersOrderUnderLoad) {
  constexpr uint32_t kProducers = 4, kEach = 5000;
  CNGSMessageQueue queue;
  std::vector<std::thread> producers;
  for (uint32_t p = 0; p < kProducers; ++p)
    producers.emplace_back([&queue, p] {
      for (uint32_t i = 0; i < kEach; ++i) queue.Post(Numbered(p, i));
    });
  // Posters interleave freely, so only the order within one producer can be checked: next[p] is
  // the sequence number due from p. With 4 producers of 5000 each, the loop reads 20000 messages.
  std::vector<uint32_t> next(kProducers, 0);
  ASSERT_TRUE(FinishesWithin([&] {
    for (uint32_t n = 0; n < kProducers * kEach; ++n) {
      std::unique_ptr<CMessage> m = queue.Get(true);
      ASSERT_NE(m, nullptr);
      ASSERT_EQ(m->GetPosition(), 0u);  // rewound for the reader
      const uint32_t p = m->GetUInt(), seq = m->GetUInt();
      ASSERT_LT(p, kProducers);
      ASSERT_EQ(seq, next[p]) << "producer " << p;
      ++next[p];
    }
  }));
  for (auto& t : producers) t.join();
  EXPECT_EQ(queue.Get(false), nullptr);
  EXPECT_EQ(CountedMessage::alive, 0);
}

TEST(MessageQueue, BlockingGetWaitsForTheNextPostNonBlockingReturnsAtOnce) {
  CNGSMessageQueue queue;
  EXPECT_EQ(queue.Get(false), nullptr);
  std::promise<uint16_t> got;
  std::thread reader([&] { got.set_value(queue.Get(true)->m_nId); });
  auto future = got.get_future();
  // A timeout here is the expected result: it shows that the reader is still waiting, not that it
  // returned null.
  EXPECT_EQ(future.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
  queue.Post(std::make_unique<CMessage>(7, 0, 0, 0));
  EXPECT_EQ(future.get(), 7);
  reader.join();
}

TEST(MessageQueue, BoundedGetGivesUpEmptyHandedOrTakesWhatComes) {
  CNGSMessageQueue queue(2);
  EXPECT_EQ(queue.GetFor(20), nullptr);
  EXPECT_EQ(queue.GetFor(-5), nullptr);  // no wait at all
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    queue.Post(std::make_unique<CMessage>(7, 0, 0, 0));
  });
  // The 10 seconds are only an upper bound; the call should return soon after the post, about 20
  // ms in.
  std::unique_ptr<CMessage> p = queue.GetFor(10000);
  late.join();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->m_nId, 7);
  // Posted beyond the semaphore's cap: taken without a unit, as a blocking Get does.
  for (uint16_t n = 1; n <= 4; ++n) queue.Post(std::make_unique<CMessage>(n, 0, 0, 0));
  for (uint16_t n = 1; n <= 4; ++n) {
    std::unique_ptr<CMessage> q = queue.GetFor(0);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->m_nId, n);
  }
  EXPECT_EQ(queue.GetFor(0), nullptr);
}

TEST(MessageQueue, NonBlockingGetLeavesAUnitSoALaterBlockingGetMayReturnNull) {
  CNGSMessageQueue queue;
  queue.Post(std::make_unique<CMessage>(1, 0, 0, 0));
  ASSERT_NE(queue.Get(false), nullptr);  // took the message, not its unit
  // Callers of a blocking Get must therefore accept null and not treat it as an error.
  EXPECT_EQ(queue.Get(true), nullptr);   // the unit is still there: no wait, no message
  queue.Post(nullptr);                   // ignored: releases nothing
  EXPECT_EQ(queue.Get(false), nullptr);
}

TEST(MessageQueue, PostsBeyondTheSemaphoreCapAreStillDelivered) {
  CNGSMessageQueue queue(3);
  for (uint32_t i = 0; i < 8; ++i) queue.Post(Numbered(0, i));
  // Five posts found the semaphore full; the reader must drain all eight without a ninth
  // post to wake it.
  ASSERT_TRUE(FinishesWithin([&] {
    for (uint32_t i = 0; i < 8; ++i) {
      std::unique_ptr<CMessage> m = queue.Get(true);
      ASSERT_NE(m, nullptr);
      // Skips the producer number to reach the sequence number.
      m->GetUInt();
      ASSERT_EQ(m->GetUInt(), i);
    }
  }));
  // Back to normal: the next blocking read waits for a post.
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    queue.Post(Numbered(0, 8));
  });
  // A unit left over from the drain would make this Get return null at once instead of waiting for
  // the late post.
  ASSERT_TRUE(FinishesWithin([&] { EXPECT_NE(queue.Get(true), nullptr); }));
  late.join();
  EXPECT_EQ(CountedMessage::alive, 0);
}

TEST(MessageQueue, PurgeAndDestructionDeleteWhatIsQueued) {
  {
    CNGSMessageQueue queue;
    for (uint32_t i = 0; i < 3; ++i) queue.Post(Numbered(0, i));
    queue.Purge();
    EXPECT_EQ(CountedMessage::alive, 0);
    EXPECT_EQ(queue.Get(false), nullptr);
    for (uint32_t i = 0; i < 4; ++i) queue.Post(Numbered(0, i));
    // The four messages stay queued here, so that the end of the scope tests the queue's
    // destructor rather than Purge.
    EXPECT_EQ(CountedMessage::alive, 4);
  }
  EXPECT_EQ(CountedMessage::alive, 0);
}

// A message thread that records what it sees; a handler may be held at a gate.
class RecordingThread : public CNGSMessageThread {
 public:
  using CNGSMessageThread::CNGSMessageThread;
  // Stops the thread while this class still exists. Left to the base destructor, the worker could
  // call overrides and use the mutex and vectors after they were destroyed.
  ~RecordingThread() override { Stop(); }

  // Guards the records and gate flags below while the thread runs. Tests read the vectors without
  // it only after Stop has returned.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<uint16_t> handled;
  std::vector<std::string> events;
  std::thread::id startThread, stopThread;
  // This switch and the two trigger ids are set before Start, so the worker sees them without a
  // lock.
  bool bHoldFirst = false;
  bool bGateOpen = false;
  bool bInHandler = false;
  // No test posts id 0xFFFF, so by default neither trigger fires.
  uint16_t nThrowOn = 0xFFFF;
  uint16_t nStopSelfOn = 0xFFFF;

  void OpenGate() {
    std::lock_guard<std::mutex> lock(mutex);
    bGateOpen = true;
    cv.notify_all();
  }
  void WaitInHandler() {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return bInHandler; });
  }
  // Returns false if fewer than n messages were handled within 20 seconds, so a lost message fails
  // the test instead of hanging it.
  bool WaitHandled(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return handled.size() >= n; });
  }

 protected:
  void OnStart() override {
    std::lock_guard<std::mutex> lock(mutex);
    startThread = std::this_thread::get_id();
    events.push_back("start");
  }
  void OnStop() override {
    std::lock_guard<std::mutex> lock(mutex);
    stopThread = std::this_thread::get_id();
    events.push_back("stop");
  }
  void HandleMessage(std::unique_ptr<CMessage> pMessage) override {
    if (!pMessage) return;
    std::unique_lock<std::mutex> lock(mutex);
    // Only the first message is held, since handled is empty just once. The wait releases the
    // mutex, which OpenGate needs to open the gate.
    if (bHoldFirst && handled.empty()) {
      bInHandler = true;
      cv.notify_all();
      cv.wait(lock, [&] { return bGateOpen; });
    }
    // Recorded before the throw or the stop below, so WaitHandled also counts the messages that
    // trigger them.
    handled.push_back(pMessage->m_nId);
    cv.notify_all();
    if (pMessage->m_nId == nThrowOn) throw std::runtime_error("bad payload");
    if (pMessage->m_nId == nStopSelfOn) {
      // OnStop locks this same non-recursive mutex, so it must not be held while Stop runs.
      lock.unlock();
      Stop();
    }
  }
};

TEST(MessageThread, PostToAStoppedThreadDeletesTheMessage) {
  RecordingThread thread;
  thread.Post(std::make_unique<CountedMessage>(1));
  thread.Post(nullptr);
  // Freed at once, not kept for the Start below.
  EXPECT_EQ(CountedMessage::alive, 0);
  ASSERT_TRUE(thread.Start());
  EXPECT_FALSE(thread.Start());  // one thread per object
  thread.Stop();
  thread.Post(std::make_unique<CountedMessage>(2));
  EXPECT_EQ(CountedMessage::alive, 0);
  EXPECT_TRUE(thread.handled.empty());
}

TEST(MessageThread, HandlesInOrderOnItsOwnThreadAndStopsAfterOnStop) {
  RecordingThread thread;
  ASSERT_TRUE(thread.Start());
  for (uint16_t id = 10; id < 15; ++id) thread.Post(std::make_unique<CountedMessage>(id));
  // Stop leaves waiting messages unhandled, so all five must be through before it is called.
  ASSERT_TRUE(thread.WaitHandled(5));
  // Now blocked in Get: Stop must wake it and return only after OnStop.
  ASSERT_TRUE(FinishesWithin([&] { thread.Stop(); }));
  EXPECT_FALSE(thread.IsRunning());
  EXPECT_EQ(thread.handled, (std::vector<uint16_t>{10, 11, 12, 13, 14}));
  EXPECT_EQ(thread.events, (std::vector<std::string>{"start", "stop"}));
  EXPECT_NE(thread.startThread, std::this_thread::get_id());
  EXPECT_EQ(thread.startThread, thread.stopThread);
  EXPECT_EQ(CountedMessage::alive, 0);  // the wake-up message is gone too
  ASSERT_TRUE(FinishesWithin([&] { thread.Stop(); }));  // a second stop returns at once
  EXPECT_EQ(thread.events.size(), 2u);
}

TEST(MessageThread, StopWhileMessagesWaitLeavesThemUnhandledAndFreed) {
  {
    RecordingThread thread;
    thread.bHoldFirst = true;
    ASSERT_TRUE(thread.Start());
    for (uint16_t id = 1; id <= 4; ++id) thread.Post(std::make_unique<CountedMessage>(id));
    thread.WaitInHandler();
    // Stop waits for the handler held at the gate. Called on this thread, it would never return,
    // because the gate is opened further down.
    std::thread stopper([&] { thread.Stop(); });
    while (thread.IsRunning()) std::this_thread::yield();
    // The running flag is already clear, so when the handler returns the loop ends with messages 2
    // to 4 still queued.
    thread.OpenGate();
    stopper.join();
    EXPECT_EQ(thread.handled, (std::vector<uint16_t>{1}));
    EXPECT_EQ(thread.events, (std::vector<std::string>{"start", "stop"}));
  }
  EXPECT_EQ(CountedMessage::alive, 0);
}

// Drains in OnStop what was posted before the stop, as the logging service does.
class DrainingThread : public RecordingThread {
 public:
  using RecordingThread::RecordingThread;
  ~DrainingThread() override { Stop(); }
  // Gives the test the queue's own lock, with which it can hold the worker just short of taking a
  // message.
  std::mutex& QueueMutex() { return GetMutex(); }
  std::vector<uint16_t> drained;

 protected:
  // Must use the non-blocking Get: its null ends the loop, where a blocking one could wait for a
  // post that never comes. Replacing the base override also means that no stop event is recorded.
  void OnStop() override {
    while (std::unique_ptr<CMessage> p = Get(false)) drained.push_back(p->m_nId);
  }
};

TEST(MessageThread, AMessageTakenAsTheStopBeginsIsLeftForOnStop) {
  {
    DrainingThread thread;
    thread.bHoldFirst = true;
    ASSERT_TRUE(thread.Start());
    thread.Post(std::make_unique<CountedMessage>(1));
    thread.WaitInHandler();
    thread.Post(std::make_unique<CountedMessage>(2));
    // The queue's lock keeps the thread from taking message 2 until the flag is clear.
    std::unique_lock<std::mutex> queueLock(thread.QueueMutex());
    thread.OpenGate();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // now waiting for the lock
    // Needs its own thread, since Stop waits for a worker that is itself waiting for the lock held
    // here.
    std::thread stopper([&] { thread.Stop(); });
    while (thread.IsRunning()) std::this_thread::yield();
    queueLock.unlock();
    stopper.join();
    EXPECT_EQ(thread.handled, (std::vector<uint16_t>{1}));
    // The wake-up may or may not have been queued behind it by then.
    ASSERT_FALSE(thread.drained.empty());
    // Message 2 was posted before the stop began, so it comes ahead of any wake-up.
    EXPECT_EQ(thread.drained.front(), 2);
  }
  EXPECT_EQ(CountedMessage::alive, 0);
}

TEST(MessageThread, TheStopsOwnWakeUpIsNotLeftForOnStop) {
  DrainingThread thread;
  ASSERT_TRUE(thread.Start());
  thread.Post(std::make_unique<CountedMessage>(1));
  ASSERT_TRUE(thread.WaitHandled(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // idle in its blocking Get
  thread.Stop();
  EXPECT_EQ(thread.handled, (std::vector<uint16_t>{1}));
  // The wake-up ends the blocking Get, and the loop has to drop it: it may reach neither the
  // handler nor the drain.
  EXPECT_TRUE(thread.drained.empty());
}

TEST(MessageThread, AFullSemaphoreDelaysNothing) {
  RecordingThread thread(2);
  thread.bHoldFirst = true;
  ASSERT_TRUE(thread.Start());
  thread.Post(std::make_unique<CountedMessage>(100));
  thread.WaitInHandler();
  // Ten posts meet a cap of two while the worker is held, so most add no unit. All 11 messages
  // must still be handled without a further post.
  for (uint16_t id = 101; id <= 110; ++id) thread.Post(std::make_unique<CountedMessage>(id));
  thread.OpenGate();
  ASSERT_TRUE(thread.WaitHandled(11));
  thread.Stop();
  EXPECT_EQ(thread.handled.size(), 11u);
  EXPECT_EQ(thread.handled.back(), 110);
  EXPECT_EQ(CountedMessage::alive, 0);
}

TEST(MessageThread, AHandlerThatThrowsDoesNotEndTheLoop) {
  RecordingThread thread;
  thread.nThrowOn = 2;
  ASSERT_TRUE(thread.Start());
  // The handler owns its message, so unwinding frees number 2, and number 3 shows that the loop
  // went on.
  for (uint16_t id = 1; id <= 3; ++id) thread.Post(std::make_unique<CountedMessage>(id));
  ASSERT_TRUE(thread.WaitHandled(3));
  thread.Stop();
  EXPECT_EQ(thread.handled, (std::vector<uint16_t>{1, 2, 3}));
  EXPECT_EQ(CountedMessage::alive, 0);
}

TEST(MessageThread, StopFromItsOwnHandlerEndsTheLoopWithoutDeadlock) {
  auto thread = std::make_unique<RecordingThread>();
  thread->nStopSelfOn = 5;
  ASSERT_TRUE(thread->Start());
  thread->Post(std::make_unique<CountedMessage>(5));
  // May arrive before or after the handler's own stop takes effect; it must be freed in both
  // cases.
  thread->Post(std::make_unique<CountedMessage>(6));
  ASSERT_TRUE(thread->WaitHandled(1));
  // A thread cannot wait for its own end, so the handler's Stop has to return without doing so.
  // The destructor calls Stop again from another thread, which must then finish cleanly.
  ASSERT_TRUE(FinishesWithin([&] { thread.reset(); }));
  EXPECT_EQ(CountedMessage::alive, 0);
}

}  // namespace
