/*
 * Each message is appended together with one semaphore unit, and a blocking take spends a unit
 * before it looks at the deque. When the semaphore is full, the message is counted in m_nUncounted
 * instead; the mutex guards both the deque and that count.
 */
#include "kernel/NGSMessageQueue.h"

CNGSMessageQueue::CNGSMessageQueue(uint32_t nMaxPending) : m_semaphore(0, nMaxPending) {}

CNGSMessageQueue::~CNGSMessageQueue() { Purge(); }

void CNGSMessageQueue::Post(std::unique_ptr<CMessage> pMessage) {
  if (!pMessage) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_queue.push_back(std::move(pMessage));
  // Released under the lock so that a failed release and its count cannot be overtaken by
  // a reader that just emptied the semaphore.
  if (!m_semaphore.Release()) ++m_nUncounted;
}

std::unique_ptr<CMessage> CNGSMessageQueue::Get(bool bWait) { return Take(bWait, -1); }

std::unique_ptr<CMessage> CNGSMessageQueue::GetFor(int64_t nMillis) { return Take(true, nMillis < 0 ? 0 : nMillis); }

std::unique_ptr<CMessage> CNGSMessageQueue::Take(bool bWait, int64_t nMillis) {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (bWait) {
    // With a cap of 2, three posts leave two units and one uncounted message: the first blocking
    // take spends the count, the next two spend the units.
    if (m_nUncounted > 0 && !m_queue.empty()) {
      --m_nUncounted;
    } else {
      lock.unlock();
      if (nMillis < 0) {
        m_semaphore.Wait();
      } else if (!m_semaphore.WaitFor(nMillis)) {
        return nullptr;
      }
      lock.lock();
    }
  }
  if (m_queue.empty()) return nullptr;
  std::unique_ptr<CMessage> pMessage = std::move(m_queue.front());
  m_queue.pop_front();
  lock.unlock();
  pMessage->Rewind();
  return pMessage;
}

void CNGSMessageQueue::PutBack(std::unique_ptr<CMessage> pMessage) {
  if (!pMessage) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_queue.push_front(std::move(pMessage));
  if (!m_semaphore.Release()) ++m_nUncounted;
}

void CNGSMessageQueue::Purge() {
  // Declared outside the lock's scope, so the messages are destroyed after the mutex is released.
  // Units already released stay in the semaphore.
  std::deque<std::unique_ptr<CMessage>> doomed;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    doomed.swap(m_queue);
    m_nUncounted = 0;
  }
}
