#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kernel/NGSMessageThread.h"

// One subscription of the timer service: where the ticks go, the subscriber's own value that
// comes back with every tick, the interval, and the interval index of the last tick.
class CTimerClient {
 public:
  CTimerClient(uint16_t nModuleId, uint32_t nProcessId, int64_t nComputerId, int64_t nUserValue)
      : m_nModuleId(nModuleId), m_nProcessId(nProcessId), m_nComputerId(nComputerId),
        m_nUserValue(nUserValue) {}

  // Same subscriber and same user value: the same subscription.
  bool IsSame(uint16_t nModuleId, uint32_t nProcessId, int64_t nComputerId, int64_t nUserValue) const {
    return m_nModuleId == nModuleId && m_nProcessId == nProcessId && m_nComputerId == nComputerId &&
           m_nUserValue == nUserValue;
  }

  uint16_t m_nModuleId;
  uint32_t m_nProcessId;
  int64_t m_nComputerId;
  int64_t m_nUserValue;
  // Whole intervals of the local counter at the last tick; 0 until the first one.
  int64_t m_nLastTick = 0;
  uint32_t m_nInterval = 0;  // milliseconds
};

// The timer service: modules ask for periodic ticks instead of running timers of their own.
//
// Requests arrive as MSG_TIMER_SUBSCRIBE (int64 user value, u32 interval in ms) in the
// service's queue; the request's source address is where the ticks go. An interval of 0 (or
// one of 2^31 and above) cancels the subscription; others are raised to at least 100 ms.
// Every 5 ms the loop takes at most one request and then, for each subscription, posts one
// MSG_TIMER_TICK (int64 user value) to the kernel when the local counter has crossed a
// multiple of the interval since the last tick. A loop that comes late by several intervals
// sends one tick, not one per missed interval.
//
// Ticks follow the local monotonic counter, never the server time: setting the program's
// clock (time service, clock synchronisation) neither repeats nor holds back a tick.
//
// Only the service's thread touches the subscriptions; Subscribe and SendDueTicks are public
// for callers that drive the service without its thread (which must then not run). The kernel
// queue must outlive the service.
class CTimerThread : public CNGSMessageThread {
 public:
  static constexpr uint32_t kMinInterval = 100;  // ms
  static constexpr uint32_t kPollInterval = 5;   // ms

  // The ticks carry (module 0, nProcessId, nComputerId) as their source.
  CTimerThread(CNGSMessageQueue* pKernel, uint32_t nProcessId, int64_t nComputerId);
  ~CTimerThread() override;

  // Applies one subscription request, read from the start of its payload. False, changing
  // nothing, when the payload is short.
  bool Subscribe(CMessage& request);
  // Posts the ticks that are due at the given local counter (microseconds).
  void SendDueTicks(int64_t nCounter);

  size_t GetSubscriptionCount() const { return m_Clients.size(); }
  // The subscription, or null.
  const CTimerClient* FindSubscription(const CModuleAddress& subscriber, int64_t nUserValue) const;

 protected:
  void OnStart() override;
  void OnStop() override;
  void Run() override;
  void HandleMessage(std::unique_ptr<CMessage> pMessage) override;

 private:
  CNGSMessageQueue* m_pKernel;
  uint32_t m_nProcessId;
  int64_t m_nComputerId;
  std::vector<std::unique_ptr<CTimerClient>> m_Clients;  // in the order of creation
};
