/*
 * Measures a stretch of code as the difference of two readings of one monotonic clock and prints
 * it in milliseconds, so 1,234 microseconds show as 1.234; a null label prints as blanks.
 */
#include "foundation/Profile.h"

#include "foundation/DebugPrint.h"
#include "platform/Clock.h"

int64_t ProfileStart() { return platform::MonotonicMicros(); }

void ProfileEnd(const char* pszLabel, int64_t nStart) {
  const int64_t nNow = platform::MonotonicMicros();
  if (nStart < 0 || nNow < nStart) {
    DebugPrint("PROFILE: QueryPerformance not present!\r\n");
    return;
  }
  DebugPrint("PROFILE: %-20s [ELAP: %8.3f ms]\r\n", pszLabel ? pszLabel : "",
             static_cast<double>(nNow - nStart) / 1000.0);
}
