#pragma once
#include <atomic>
#include <cstddef>
#include <memory>

#include "kernel/NGSMessageThread.h"
#include "platform/WakeUp.h"

// A message thread that sleeps in one poll over descriptors of its own (a line, sockets) and
// a wake-up that every post sets: the queue's semaphore cannot be waited on together with
// descriptors. The derived Run waits with GetWakeHandle among its descriptors and calls
// TakeMessages on every pass, while KeepRunning holds.
class CPollMessageThread : public CNGSMessageThread {
 public:
  ~CPollMessageThread() override;

  // Queues the message and wakes the thread.
  void Post(std::unique_ptr<CMessage> pMessage) override;
  // Wakes the wait, then ends the thread as CNGSMessageThread::Stop does (which alone could
  // not end the wait); returns when the thread has ended.
  void Stop();

 protected:
  bool KeepRunning() const { return IsRunning() && !m_bStopRequested.load(); }
  int GetWakeHandle() const { return m_Wake.GetHandle(); }
  // Ends the current or next wait, for work that is not a message.
  void Wake() { m_Wake.Signal(); }
  // Hands at most nMax queued messages to HandleMessage, while CanTakeMessage allows; when
  // the limit leaves messages queued, the next wait ends at once. An exception from a handler
  // is reported on standard error and the next message is taken.
  void TakeMessages(size_t nMax);
  // Whether the next queued message may be handled now; false keeps it queued.
  virtual bool CanTakeMessage() const { return true; }

 private:
  platform::CWakeUp m_Wake;
  std::atomic<bool> m_bStopRequested{false};
};
