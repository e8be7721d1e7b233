#pragma once
#include <cstdint>
#include <string>

namespace platform {

// Monotonic time since an arbitrary start; 64-bit, so it never wraps in practice.
int64_t MonotonicMicros();
int64_t MonotonicMillis();

// Wall clock: microseconds since 1970-01-01 UTC.
int64_t WallMicros();

// Microseconds since the computer started, counting the time it slept (CLOCK_BOOTTIME); the
// monotonic clock stops while it sleeps.
int64_t BootMicros();

// How the monotonic counter stands against the clocks that go on while the computer sleeps, read
// close together: what the counter did not count since the computer started (its sleep), and
// the wall clock less the counter. Neither changes while the counter counts; a suspend raises
// both, a change of the wall clock the second. nSpread: how far apart the readings were.
struct SCounterGaps {
  int64_t nSlept = 0;
  int64_t nWallAhead = 0;
  int64_t nSpread = 0;
};
SCounterGaps ReadCounterGaps();

// What tells this boot of the computer from another (the kernel's boot id): the monotonic clock
// goes on across a restart of a process, never across one of the computer. Empty when the
// system does not say.
std::string BootId();

// The longest time-out the waiting primitives use, about 34 years: a longer one, up to an
// "endless" INT64_MAX, waits this long instead of overflowing the clock arithmetic (which
// would end the wait at once). A negative time-out does not wait.
constexpr int64_t kLongestWaitMillis = int64_t{1} << 40;
inline int64_t ClampWaitMillis(int64_t nMillis) {
  return nMillis < 0 ? 0 : (nMillis > kLongestWaitMillis ? kLongestWaitMillis : nMillis);
}

// Tests replace the clocks with their own; nullptr restores the system clocks.
using ClockFn = int64_t (*)();
void SetMonotonicClockForTest(ClockFn fn);
void SetWallClockForTest(ClockFn fn);
void SetBootClockForTest(ClockFn fn);

}  // namespace platform
