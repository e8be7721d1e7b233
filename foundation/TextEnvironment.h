#pragma once
#include <cstdint>

// What the time and number texts take from the product record: the program clock, the
// time-zone shift and the default numbers of decimals. The product record installs its own
// functions at start-up; until then (and in tests that install nothing) the defaults below
// serve: the wall clock, the shift of the TZ setting at the current moment and {3, 3, 1, 3}.
struct STextEnvironment {
  // "Now" in server time: local wall time in microseconds since 1970, counted as if UTC.
  int64_t (*pfnServerTime)() = nullptr;
  // The time-zone shift in microseconds: UTC minus local time (east of Greenwich negative).
  int64_t (*pfnClockShift)() = nullptr;
  // Default number of decimals of time texts by index (0 to 3).
  uint8_t (*pfnTimeDecimals)(int nIndex) = nullptr;
};

// Installs the functions; a null member, or a null environment, keeps the default. The
// environment is copied, so the caller's object need not outlive the call. Install before
// other threads format texts (start-up, or a test's set-up).
void SetTextEnvironment(const STextEnvironment* pEnvironment);

int64_t TextEnvServerTime();
int64_t TextEnvClockShift();
uint8_t TextEnvTimeDecimals(int nIndex);

// The defaults, for a product record that wants them as its own starting values.
int64_t DefaultClockShift();
uint8_t DefaultTimeDecimals(int nIndex);
