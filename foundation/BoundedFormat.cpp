#include "foundation/BoundedFormat.h"

#include <clocale>
#include <cstdio>
#include <cstring>
#include <locale.h>

namespace {

// The C locale as an object, made once; newlocale of "C" cannot really fail, but a null
// object simply leaves the thread's locale alone.
locale_t CLocale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

bool FormatBoundedV(char* pszBuffer, size_t nSize, EOverflow eOverflow, size_t nOffset,
                    const char* pszFormat, va_list args) {
  if (!pszBuffer || nSize == 0) return false;
  if (nOffset >= nSize) {
    pszBuffer[eOverflow == EOverflow::kEmpty ? 0 : nSize - 1] = '\0';
    return false;
  }
  if (!pszFormat) {
    pszBuffer[nOffset] = '\0';
    return true;
  }
  // uselocale switches only this thread, so other threads formatting at the same time are
  // not affected, and the global locale is never touched.
  const locale_t c = CLocale();
  const locale_t previous = c ? uselocale(c) : static_cast<locale_t>(0);
  const int n = std::vsnprintf(pszBuffer + nOffset, nSize - nOffset, pszFormat, args);
  if (c) uselocale(previous);
  if (n < 0 || static_cast<size_t>(n) >= nSize - nOffset) {
    if (eOverflow == EOverflow::kEmpty)
      pszBuffer[0] = '\0';
    else if (n < 0)
      pszBuffer[nOffset] = '\0';
    return false;
  }
  return true;
}

bool FormatBounded(char* pszBuffer, size_t nSize, const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  const bool bOk = FormatBoundedV(pszBuffer, nSize, EOverflow::kEmpty, 0, pszFormat, args);
  va_end(args);
  return bOk;
}

bool AppendBounded(char* pszBuffer, size_t nSize, const char* pszFormat, ...) {
  if (!pszBuffer || nSize == 0) return false;
  const size_t nLength = strnlen(pszBuffer, nSize);
  va_list args;
  va_start(args, pszFormat);
  const bool bOk = FormatBoundedV(pszBuffer, nSize, EOverflow::kEmpty, nLength, pszFormat, args);
  va_end(args);
  return bOk;
}
