/*
 * Joins a message queue to a wake-up, so a thread asleep in a poll notices queued work, and drains
 * the queue in bounded batches. Post and Stop both change their state first and signal after, so
 * the woken thread finds the change.
 */
#include "decoders/ports/PollMessageThread.h"

#include <cstdio>
#include <exception>

CPollMessageThread::~CPollMessageThread() { Stop(); }

void CPollMessageThread::Post(std::unique_ptr<CMessage> pMessage) {
  CNGSMessageThread::Post(std::move(pMessage));
  m_Wake.Signal();
}

void CPollMessageThread::Stop() {
  m_bStopRequested.store(true);
  m_Wake.Signal();
  CNGSMessageThread::Stop();
}

void CPollMessageThread::TakeMessages(size_t nMax) {
  // Cleared before the queue is looked at: a post that lands during the loop signals again and
  // ends the next wait, where clearing afterwards could swallow it.
  m_Wake.Clear();
  for (size_t nTaken = 0; KeepRunning() && CanTakeMessage(); ++nTaken) {
    if (nTaken == nMax) {
      m_Wake.Signal();
      return;
    }
    std::unique_ptr<CMessage> pMessage = GetFor(0);
    if (!pMessage) return;
    const uint16_t nId = pMessage->m_nId;
    try {
      HandleMessage(std::move(pMessage));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Message 0x%04X: handler failed: %s\n", static_cast<unsigned>(nId), e.what());
    } catch (...) {
      std::fprintf(stderr, "Message 0x%04X: handler failed\n", static_cast<unsigned>(nId));
    }
  }
}
