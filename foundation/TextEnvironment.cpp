/*
 * Answers each query for the time, the zone shift or the decimals through an installed function,
 * or through the default while its atomic slot is null. SetTextEnvironment fills the slots one by
 * one, so a thread reading meanwhile could meet a mix of old and new.
 */
#include "foundation/TextEnvironment.h"

#include <atomic>

#include "platform/Clock.h"
#include "platform/TimeZone.h"

namespace {

std::atomic<int64_t (*)()> g_pfnServerTime{nullptr};
std::atomic<int64_t (*)()> g_pfnClockShift{nullptr};
std::atomic<uint8_t (*)(int)> g_pfnTimeDecimals{nullptr};

}  // namespace

int64_t DefaultClockShift() { return platform::TimeZoneShiftMicros(platform::WallMicros()); }

uint8_t DefaultTimeDecimals(int nIndex) {
  static const uint8_t kDecimals[4] = {3, 3, 1, 3};
  return nIndex >= 0 && nIndex < 4 ? kDecimals[nIndex] : kDecimals[1];
}

void SetTextEnvironment(const STextEnvironment* pEnvironment) {
  g_pfnServerTime.store(pEnvironment ? pEnvironment->pfnServerTime : nullptr);
  g_pfnClockShift.store(pEnvironment ? pEnvironment->pfnClockShift : nullptr);
  g_pfnTimeDecimals.store(pEnvironment ? pEnvironment->pfnTimeDecimals : nullptr);
}

int64_t TextEnvClockShift() {
  if (auto pfn = g_pfnClockShift.load(std::memory_order_acquire)) return pfn();
  return DefaultClockShift();
}

int64_t TextEnvServerTime() {
  if (auto pfn = g_pfnServerTime.load(std::memory_order_acquire)) return pfn();
  // An installed shift moves this default clock too. One hour east of Greenwich the shift is
  // -3,600,000,000, so subtracting it adds the hour.
  return platform::WallMicros() - TextEnvClockShift();
}

uint8_t TextEnvTimeDecimals(int nIndex) {
  if (auto pfn = g_pfnTimeDecimals.load(std::memory_order_acquire)) return pfn(nIndex);
  return DefaultTimeDecimals(nIndex);
}
