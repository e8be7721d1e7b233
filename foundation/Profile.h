#pragma once
#include <cstdint>

// Timing a stretch of code by hand while tuning it: take a mark before, and print the
// milliseconds since the mark after, through DebugPrint as
// "PROFILE: <label padded to 20> [ELAP:    1.234 ms]\r\n". The marks come from the program's
// monotonic clock. A mark that clock cannot give (a negative reading), or an end before its
// mark, prints "PROFILE: QueryPerformance not present!\r\n" instead of a figure that would mislead.
int64_t ProfileStart();
void ProfileEnd(const char* pszLabel, int64_t nStart);
