#pragma once
#include <cstdarg>
#include <cstddef>

#include "foundation/BoundedFormat.h"

// Texts of the decoder-side records are cut to their buffer, never emptied: a long host or
// ping-box code still shows its beginning.
__attribute__((format(printf, 3, 4))) inline void FormatCut(char* pszBuffer, size_t nSize, const char* pszFormat,
                                                            ...) {
  va_list args;
  va_start(args, pszFormat);
  FormatBoundedV(pszBuffer, nSize, EOverflow::kCut, 0, pszFormat, args);
  va_end(args);
}
