#pragma once
#include <cstdarg>
#include <cstddef>

// Diagnostic output (service status lines, unknown messages): one printf-style text of at
// most kDebugPrintMax - 1 bytes (cut beyond) written whole to standard error. Nothing is
// written while the output is switched off.
constexpr size_t kDebugPrintMax = 2048;

__attribute__((format(printf, 1, 2)))
void DebugPrint(const char* pszFormat, ...);
void DebugPrintV(const char* pszFormat, va_list args);

void SetDebugOutputEnabled(bool bEnabled);
bool IsDebugOutputEnabled();
