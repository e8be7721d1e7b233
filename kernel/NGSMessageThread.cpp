#include "kernel/NGSMessageThread.h"

#include <cstdio>
#include <exception>
#include <system_error>

#include "kernel/MessageIds.h"
#include "platform/CrashHandler.h"

CNGSMessageThread::CNGSMessageThread(uint32_t nMaxPending) : CNGSMessageQueue(nMaxPending) {}

CNGSMessageThread::~CNGSMessageThread() { Stop(); }

void CNGSMessageThread::Post(std::unique_ptr<CMessage> pMessage) {
  if (!pMessage || !m_bRunning.load()) return;
  CNGSMessageQueue::Post(std::move(pMessage));
}

bool CNGSMessageThread::Start() {
  if (m_bRunning.load() || m_thread.joinable()) return false;
  m_bRunning.store(true);
  m_pWakeUp.store(nullptr);
  try {
    m_thread = std::thread(&CNGSMessageThread::ThreadMain, this);
  } catch (const std::system_error&) {
    m_bRunning.store(false);
    return false;
  }
  return true;
}

void CNGSMessageThread::Stop() {
  const bool bOwnThread = m_thread.joinable() && m_thread.get_id() == std::this_thread::get_id();
  if (m_bRunning.exchange(false)) {
    // Straight into the queue: this thread's own Post drops messages now that the flag is
    // clear. Run deletes it unhandled.
    auto pWakeUp = std::make_unique<CMessage>(MSG_THREAD_STOP, 0, 0, 0);
    m_pWakeUp.store(pWakeUp.get());
    CNGSMessageQueue::Post(std::move(pWakeUp));
  }
  // A thread that stopped itself is joined by whoever stops or destroys it next.
  if (!bOwnThread && m_thread.joinable()) m_thread.join();
}

void CNGSMessageThread::ThreadMain() {
  // An alternate signal stack, so that a stack overflow in a handler is still reported.
  platform::PrepareThreadForCrashes();
  OnStart();
  Run();
  OnStop();
}

void CNGSMessageThread::Run() {
  while (m_bRunning.load()) {
    std::unique_ptr<CMessage> pMessage = Get(true);
    if (!m_bRunning.load()) {
      // Stop cleared the flag while this message was being taken; it may be one posted just
      // before the stop (the wake-up is behind it), so it stays queued for OnStop to drain
      // and is freed with the queue otherwise.
      if (pMessage.get() != m_pWakeUp.load()) PutBack(std::move(pMessage));
      break;
    }
    const uint16_t nId = pMessage ? pMessage->m_nId : 0;
    try {
      HandleMessage(std::move(pMessage));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Message 0x%04X: handler failed: %s\n", static_cast<unsigned>(nId),
                   e.what());
    } catch (...) {
      std::fprintf(stderr, "Message 0x%04X: handler failed\n", static_cast<unsigned>(nId));
    }
  }
}
