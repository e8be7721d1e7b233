#pragma once
#include <cstdarg>
#include <string>

#include "foundation/BoundedFormat.h"

// A log text of the decoder state, formatted in the C locale and cut at 511 bytes. Decoder
// texts go in as %s arguments, never as the format.
__attribute__((format(printf, 1, 2))) inline std::string StateText(const char* pszFormat, ...) {
  char sz[512];
  va_list args;
  va_start(args, pszFormat);
  FormatBoundedV(sz, sizeof sz, EOverflow::kCut, 0, pszFormat, args);
  va_end(args);
  return sz;
}
