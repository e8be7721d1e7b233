#pragma once
#include <cstdint>

#include "foundation/TimeText.h"

// Sums and differences of result times (signed 64-bit microseconds). Every result calculation
// goes through these, so that "no time" (kNoTime) never takes part in arithmetic as a number:
// an operand without time gives no time, and a result that would not fit in 64 bits is no
// time as well, never a wrapped value.

inline bool HasTime(int64_t nTime) { return nTime != kNoTime; }

// a + b.
inline int64_t TimeSum(int64_t a, int64_t b) {
  if (a == kNoTime || b == kNoTime) return kNoTime;
  int64_t r;
  return __builtin_add_overflow(a, b, &r) ? kNoTime : r;
}

// a - b.
inline int64_t TimeDiff(int64_t a, int64_t b) {
  if (a == kNoTime || b == kNoTime) return kNoTime;
  int64_t r;
  return __builtin_sub_overflow(a, b, &r) ? kNoTime : r;
}
