#pragma once
#include <cstdint>

namespace platform {

// The local time zone's shift at a moment: UTC minus local time, in microseconds (positive
// west of Greenwich). Follows daylight saving, so the same zone gives different shifts in
// summer and winter.
int64_t TimeZoneShiftMicros(int64_t nUtcMicros);

// Tests replace the zone rules with their own; nullptr restores the system's.
using TimeZoneFn = int64_t (*)(int64_t nUtcMicros);
void SetTimeZoneForTest(TimeZoneFn fn);

}  // namespace platform
