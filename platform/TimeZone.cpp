#include "platform/TimeZone.h"

#include <atomic>
#include <ctime>

namespace platform {
namespace {
std::atomic<TimeZoneFn> g_zone{nullptr};
}

int64_t TimeZoneShiftMicros(int64_t nUtcMicros) {
  if (TimeZoneFn fn = g_zone.load(std::memory_order_acquire)) return fn(nUtcMicros);
  time_t t = static_cast<time_t>(nUtcMicros / 1000000);
  tm local{};
  if (!localtime_r(&t, &local)) return 0;
  return -static_cast<int64_t>(local.tm_gmtoff) * 1000000;
}

std::string TimeZoneStandardName() {
  // localtime_r sets the zone names up; a moment in standard time carries its name itself.
  time_t t = time(nullptr);
  tm local{};
  if (!localtime_r(&t, &local)) return std::string();
  const char* pszName = local.tm_isdst == 0 && local.tm_zone ? local.tm_zone : tzname[0];
  return pszName ? std::string(pszName) : std::string();
}

void SetTimeZoneForTest(TimeZoneFn fn) { g_zone.store(fn, std::memory_order_release); }

}  // namespace platform
