#pragma once
#include <atomic>
#include <memory>
#include <thread>

#include "kernel/NGSMessageQueue.h"

// A message queue with a thread of its own that takes one message at a time and hands it to
// HandleMessage. The kernel, the services, the module containers and the port threads are
// message threads.
//
// Life: created stopped. Start sets the running flag and starts the thread, which calls
// OnStart, Run and OnStop, all on itself. Stop clears the flag, wakes the thread with an
// empty MSG_THREAD_STOP and returns once OnStop has run and the thread has ended. While the
// thread is not running, posted messages are deleted at once.
//
// A derived class must call Stop in its own destructor: by the time this base's destructor
// runs, the derived HandleMessage and OnStop are gone.
class CNGSMessageThread : public CNGSMessageQueue {
 public:
  explicit CNGSMessageThread(uint32_t nMaxPending = kMaxPending);
  ~CNGSMessageThread() override;

  // Queues the message while the thread runs; otherwise deletes it. Null is ignored.
  void Post(std::unique_ptr<CMessage> pMessage) override;

  // False when the thread is running already or could not be created.
  bool Start();
  // Does nothing unless running. Must not be called from the thread itself to wait for it;
  // called there, it only clears the flag and the loop ends after the current message.
  void Stop();

  bool IsRunning() const { return m_bRunning.load(); }

 protected:
  virtual void OnStart() {}
  virtual void OnStop() {}
  // Takes messages while the running flag is set. A message taken after the flag was
  // cleared is not handled: the wake-up is deleted, any other goes back to the front of the
  // queue, where OnStop may still drain it, and is deleted with the queue otherwise. An exception
  // thrown by a handler is reported on standard error and the loop goes on with the next one.
  virtual void Run();
  // Owns the message (which may be null): deletes it, or passes it on.
  virtual void HandleMessage(std::unique_ptr<CMessage> pMessage) = 0;

 private:
  void ThreadMain();

  // Written by Start and Stop on other threads, read by the loop on this one.
  std::atomic<bool> m_bRunning{false};
  std::thread m_thread;
  // The wake-up that Stop queued in this run; Run deletes it rather than leave it queued.
  std::atomic<const CMessage*> m_pWakeUp{nullptr};
};
