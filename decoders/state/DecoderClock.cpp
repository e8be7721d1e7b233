/*
 * Serves the decoder list's clock calls from the program's CPackage record, fetched anew by each
 * method that uses it, and from the platform's time zone and monotonic clock, which need no
 * package.
 */
#include "decoders/state/DecoderClock.h"

#include "foundation/TimeText.h"
#include "kernel/Package.h"
#include "platform/Clock.h"
#include "platform/TimeZone.h"

int64_t CPackageDecoderClock::GetClockOffset() {
  CPackage* pPackage = CPackage::GetInstance();
  return pPackage ? pPackage->GetClock(false) : 0;
}

void CPackageDecoderClock::SetClockOffset(int64_t nOffset, int64_t nShift) {
  // Without a package the new offset is dropped silently.
  if (CPackage* pPackage = CPackage::GetInstance()) pPackage->SetClockOffset(nOffset, nShift);
}

int64_t CPackageDecoderClock::GetClockShift() {
  CPackage* pPackage = CPackage::GetInstance();
  return pPackage ? pPackage->GetClockShift() : GetTimeZoneShift();
}

int64_t CPackageDecoderClock::HoldClockShift() {
  CPackage* pPackage = CPackage::GetInstance();
  if (!pPackage) return GetTimeZoneShift();
  // Held before it is read, so the shift returned is the held one.
  pPackage->HoldClockShift();
  return pPackage->GetClockShift();
}

int64_t CPackageDecoderClock::GetTimeZoneShift() { return platform::TimeZoneShiftMicros(platform::WallMicros()); }

std::string CPackageDecoderClock::GetTimeZoneName() { return platform::TimeZoneStandardName(); }

// Wraps to 0 every 2^32 ms, about 49.7 days, so intervals need unsigned subtraction.
uint32_t CPackageDecoderClock::GetTickCount() { return static_cast<uint32_t>(platform::MonotonicMillis()); }

int64_t CPackageDecoderClock::GetNow() {
  CPackage* pPackage = CPackage::GetInstance();
  // Callers must test for kNoTime before calculating with the result.
  return pPackage ? pPackage->GetServerTime() : kNoTime;
}

bool CPackageDecoderClock::TakeSharedClockTakenOver() {
  CPackage* pPackage = CPackage::GetInstance();
  return pPackage && pPackage->TakeSharedClockTakenOver();
}
