/*
 * Formats diagnostic text into a stack buffer and writes it to standard error while one atomic
 * switch is on; the variadic entry only packs its arguments for the va_list one.
 */
#include "foundation/DebugPrint.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "foundation/BoundedFormat.h"

namespace {
std::atomic<bool> g_bEnabled{true};
}

void SetDebugOutputEnabled(bool bEnabled) { g_bEnabled.store(bEnabled); }

bool IsDebugOutputEnabled() { return g_bEnabled.load(); }

void DebugPrintV(const char* pszFormat, va_list args) {
  // Tested before formatting, so a switched-off message costs almost nothing; relaxed order
  // suffices because the flag guards no other data.
  if (!g_bEnabled.load(std::memory_order_relaxed) || !pszFormat) return;
  char szText[kDebugPrintMax];
  FormatBoundedV(szText, sizeof szText, EOverflow::kCut, 0, pszFormat, args);
  // One write per text, so that lines of different threads do not interleave.
  std::fwrite(szText, 1, std::strlen(szText), stderr);
  std::fflush(stderr);
}

void DebugPrint(const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  DebugPrintV(pszFormat, args);
  va_end(args);
}
