#pragma once
#include <cstdint>

namespace platform {

// Monotonic time since an arbitrary start; 64-bit, so it never wraps in practice.
int64_t MonotonicMicros();
int64_t MonotonicMillis();

// Wall clock: microseconds since 1970-01-01 UTC.
int64_t WallMicros();

// Tests replace the clocks with their own; nullptr restores the system clocks.
using ClockFn = int64_t (*)();
void SetMonotonicClockForTest(ClockFn fn);
void SetWallClockForTest(ClockFn fn);

}  // namespace platform
