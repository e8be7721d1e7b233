#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "kernel/Message.h"
#include "platform/Semaphore.h"

// First-in, first-out queue of messages between threads, guarded by a mutex, with a counting
// semaphore (one unit per post) for blocking reads. Any thread may post; each queue has one
// consumer, the thread that owns it.
//
// Ownership: a posted message belongs to the queue until it is taken; the taker owns it. The
// queue deletes whatever is still queued when it is purged or destroyed.
//
// The semaphore holds at most kMaxPending units. A post beyond that still queues its message
// and is remembered, so that a blocking Get takes it without a unit: a full semaphore neither
// stalls the reader nor loses a message.
class CNGSMessageQueue {
 public:
  static constexpr uint32_t kMaxPending = 100000;

  // nMaxPending is the semaphore's cap; only tests choose another one.
  explicit CNGSMessageQueue(uint32_t nMaxPending = kMaxPending);
  CNGSMessageQueue(const CNGSMessageQueue&) = delete;
  CNGSMessageQueue& operator=(const CNGSMessageQueue&) = delete;
  virtual ~CNGSMessageQueue();

  // Appends the message and releases one unit. A null message is ignored.
  virtual void Post(std::unique_ptr<CMessage> pMessage);

  // The oldest message with its read cursor at the start, or null when the queue is empty.
  // With bWait, first waits without time-out for a unit, or takes a message that was posted
  // beyond the cap. Without it, takes no unit; a later blocking Get may then find the queue
  // empty and return null, so every consumer accepts null.
  std::unique_ptr<CMessage> Get(bool bWait);
  // As a blocking Get, but waits at most nMillis for a unit; null when none came in time.
  std::unique_ptr<CMessage> GetFor(int64_t nMillis);

  // Deletes every queued message.
  void Purge();

 protected:
  // For owners that guard data of their own with the queue's lock and wake their thread with
  // a unit (a port thread's send buffer); such a unit makes a later blocking Get return null.
  std::mutex& GetMutex() { return m_mutex; }
  platform::CSemaphore& GetSemaphore() { return m_semaphore; }
  // Returns a message that its consumer took but will not handle to the front of the queue,
  // with its unit, so that whoever drains the queue next still finds it. Null is ignored.
  void PutBack(std::unique_ptr<CMessage> pMessage);

 private:
  // nMillis < 0: without time-out.
  std::unique_ptr<CMessage> Take(bool bWait, int64_t nMillis);

  std::mutex m_mutex;
  std::deque<std::unique_ptr<CMessage>> m_queue;
  platform::CSemaphore m_semaphore;
  // Messages queued while the semaphore was full; a blocking Get takes these without a unit.
  uint32_t m_nUncounted = 0;
};
