#pragma once

namespace platform {

// A descriptor that another thread sets to end a wait: a thread that waits on its line or
// sockets in CPollSet adds this one too, and whoever hands it work (a posted message, bytes to
// send, a stop) calls Signal. The signal stays until the waiter clears it, so one given just
// before the wait begins is not lost.
//
// Signal is safe from any thread; Clear belongs to the waiting thread.
class CWakeUp {
 public:
  CWakeUp();
  ~CWakeUp();
  CWakeUp(const CWakeUp&) = delete;
  CWakeUp& operator=(const CWakeUp&) = delete;

  // False when the system gave no descriptor: a wait on it then never ends early.
  bool IsValid() const { return m_fd >= 0; }
  void Signal();
  void Clear();
  int GetHandle() const { return m_fd; }

 private:
  int m_fd = -1;
};

}  // namespace platform
