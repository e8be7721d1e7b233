/*
 * Turns subscription requests from the thread's queue into periodic tick messages posted to the
 * kernel. Each pass of the loop takes at most one request, which goes through HandleMessage to
 * Subscribe, then checks all subscriptions against the local counter and sleeps briefly. Both
 * steps work on m_Clients without a lock, so they must stay on one thread. Stopping empties the
 * list, so subscribers have to ask again after a restart.
 */
#include "kernel/TimerService.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "foundation/DebugPrint.h"
#include "kernel/MessageIds.h"
#include "kernel/Package.h"

CTimerThread::CTimerThread(CNGSMessageQueue* pKernel, uint32_t nProcessId, int64_t nComputerId)
    : m_pKernel(pKernel), m_nProcessId(nProcessId), m_nComputerId(nComputerId) {}

// Must stop here: by the time the base destructor runs, m_Clients and the overrides the thread
// uses are gone.
CTimerThread::~CTimerThread() { Stop(); }

bool CTimerThread::Subscribe(CMessage& request) {
  request.Rewind();
  int64_t nUserValue = 0;
  uint32_t nInterval = 0;
  request.ReadInt64(nUserValue).ReadUInt(nInterval);
  if (request.IsFailed()) return false;

  const CModuleAddress& from = request.m_From;
  auto it = std::find_if(m_Clients.begin(), m_Clients.end(), [&](const std::unique_ptr<CTimerClient>& p) {
    return p->IsSame(from.nModuleId, from.nProcessId, from.nComputerId, nUserValue);
  });
  // The interval travels as u32 but means a signed count: 2^31 and above cancel like 0.
  if (static_cast<int32_t>(nInterval) < 1) {
    if (it != m_Clients.end()) m_Clients.erase(it);
    // Cancelling a subscription that does not exist also counts as success.
    return true;
  }
  if (it == m_Clients.end()) {
    m_Clients.push_back(
        std::make_unique<CTimerClient>(from.nModuleId, from.nProcessId, from.nComputerId, nUserValue));
    // push_back may have moved the vector's storage, so the old iterator cannot be used.
    it = m_Clients.end() - 1;
  }
  (*it)->m_nInterval = std::max(nInterval, kMinInterval);
  return true;
}

void CTimerThread::SendDueTicks(int64_t nCounter) {
  for (const std::unique_ptr<CTimerClient>& pClient : m_Clients) {
    // 64-bit arithmetic: an interval near 2^31 ms times 1000 does not fit in 32 bits.
    const int64_t nIndex = nCounter / (static_cast<int64_t>(pClient->m_nInterval) * 1000);
    // With 250 ms the divisor is 250,000: counter 1,240,000 gives 4 and 1,250,000 gives 5, so a
    // tick goes out. If the next pass comes only at 1,800,000, the index is 7 and one tick covers
    // both steps.
    if (nIndex == pClient->m_nLastTick) continue;
    pClient->m_nLastTick = nIndex;
    auto pTick = std::make_unique<CMessage>(
        MSG_TIMER_TICK, CModuleAddress(pClient->m_nModuleId, pClient->m_nProcessId, pClient->m_nComputerId));
    pTick->SetSource(CModuleAddress(0, m_nProcessId, m_nComputerId));
    pTick->WriteInt64(pClient->m_nUserValue);
    if (m_pKernel) m_pKernel->Post(std::move(pTick));
  }
}

const CTimerClient* CTimerThread::FindSubscription(const CModuleAddress& subscriber, int64_t nUserValue) const {
  for (const std::unique_ptr<CTimerClient>& p : m_Clients) {
    if (p->IsSame(subscriber.nModuleId, subscriber.nProcessId, subscriber.nComputerId, nUserValue)) return p.get();
  }
  return nullptr;
}

void CTimerThread::OnStart() { DebugPrint("   - Timer service started.\r\n"); }

void CTimerThread::OnStop() {
  DebugPrint("   - Timer service stopped.\r\n");
  m_Clients.clear();
}

void CTimerThread::Run() {
  while (IsRunning()) {
    // The wake-up of Stop, and anything taken after it, is not a request.
    if (std::unique_ptr<CMessage> pMessage = Get(false)) {
      if (IsRunning()) HandleMessage(std::move(pMessage));
    }
    SendDueTicks(CPackage::GetLocalCounter());
    // The pause also limits intake: at one request per pass, at most about 200 are taken per
    // second.
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollInterval));
  }
}

void CTimerThread::HandleMessage(std::unique_ptr<CMessage> pMessage) {
  if (!pMessage) return;
  if (!Subscribe(*pMessage)) {
    DebugPrint("Timer request from 0x%04X dropped: payload of %u bytes is too short\r\n",
               pMessage->m_From.nModuleId, pMessage->GetLength());
  }
}
