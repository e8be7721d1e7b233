#include "platform/Clock.h"

#include <atomic>
#include <ctime>

namespace platform {
namespace {

std::atomic<ClockFn> g_monotonic{nullptr};
std::atomic<ClockFn> g_wall{nullptr};

int64_t Read(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

int64_t MonotonicMicros() {
  if (ClockFn fn = g_monotonic.load(std::memory_order_acquire)) return fn();
  return Read(CLOCK_MONOTONIC);
}

int64_t MonotonicMillis() { return MonotonicMicros() / 1000; }

int64_t WallMicros() {
  if (ClockFn fn = g_wall.load(std::memory_order_acquire)) return fn();
  return Read(CLOCK_REALTIME);
}

void SetMonotonicClockForTest(ClockFn fn) { g_monotonic.store(fn, std::memory_order_release); }
void SetWallClockForTest(ClockFn fn) { g_wall.store(fn, std::memory_order_release); }

}  // namespace platform
