#pragma once
#include <cstdint>
#include <string>

namespace platform {

// The local time zone's shift at a moment: UTC minus local time, in microseconds (positive
// west of Greenwich). Follows daylight saving, so the same zone gives different shifts in
// summer and winter.
int64_t TimeZoneShiftMicros(int64_t nUtcMicros);

// The local zone's standard-time abbreviation ("CET" for Central Europe in summer and winter
// alike); empty when the system does not know one.
std::string TimeZoneStandardName();

// Tests replace the zone rules with their own; nullptr restores the system's.
using TimeZoneFn = int64_t (*)(int64_t nUtcMicros);
void SetTimeZoneForTest(TimeZoneFn fn);

}  // namespace platform
