#include "foundation/NumberFormat.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <string>

#include "foundation/BoundedFormat.h"

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// from_chars reports a number too large and one too small for a double alike and leaves the
// value alone; strtod in the C locale tells them apart (infinity, or 0 or the nearest tiny
// value). Only this rare path copies the text.
double OutOfRangeValue(const char* pBegin, const char* pEnd) {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  const std::string text(pBegin, pEnd);
  return c ? strtod_l(text.c_str(), nullptr, c) : 0.0;
}

}  // namespace

char* FormatNumber(char* pszBuffer, size_t nSize, double dValue) {
  if (dValue > 0.0001)
    FormatBounded(pszBuffer, nSize, "%g", dValue);
  else if (dValue < -0.0001)
    FormatBounded(pszBuffer, nSize, "%s%g", "-", -dValue);
  else if (dValue == 0.0)
    FormatBounded(pszBuffer, nSize, "0");
  else
    FormatBounded(pszBuffer, nSize, "--");
  return pszBuffer;
}

char* FormatShortDouble(char (&szBuffer)[16], double dValue) {
  if (dValue >= -0.0001 && dValue <= 0.0001)
    FormatBounded(szBuffer, sizeof szBuffer, "0");
  else
    FormatNumber(szBuffer, sizeof szBuffer, dValue);
  return szBuffer;
}

double ParseDouble(const char* pszText) {
  if (!pszText) return 0.0;
  const char* p = pszText;
  while (IsSpace(*p)) ++p;
  bool bNegative = false;
  if (*p == '+' || *p == '-') bNegative = *p++ == '-';
  // from_chars takes no '+' and never a second sign.
  if (*p == '+' || *p == '-') return 0.0;
  double d = 0.0;
  const auto result = std::from_chars(p, p + std::strlen(p), d);
  if (result.ec == std::errc::result_out_of_range) d = OutOfRangeValue(p, result.ptr);
  else if (result.ec != std::errc()) return 0.0;
  return bNegative ? -d : d;
}

double ParseNumber(const char* pszText) {
  if (!pszText) return 0.0;
  const char* p = pszText;
  while (IsSpace(*p)) ++p;
  bool bNegative = false;
  if (*p == '+' || *p == '-') bNegative = *p++ == '-';
  // Find the end of what the grammar accepts, then let from_chars convert exactly that, so
  // the value is correctly rounded and a huge exponent costs nothing.
  const char* pStart = p;
  bool bDigits = false;
  while (IsDigit(*p)) ++p, bDigits = true;
  if (*p == '.') {
    ++p;
    while (IsDigit(*p)) ++p, bDigits = true;
  }
  if (!bDigits) return 0.0;
  const char* pEnd = p;
  if (*p == 'e' || *p == 'E') {
    const char* q = p + 1;
    if (*q == '+' || *q == '-') ++q;
    if (IsDigit(*q)) {
      while (IsDigit(*q)) ++q;
      pEnd = q;
    }
  }
  double d = 0.0;
  const auto result = std::from_chars(pStart, pEnd, d);
  if (result.ec == std::errc::result_out_of_range) d = OutOfRangeValue(pStart, pEnd);
  else if (result.ec != std::errc()) d = 0.0;
  return bNegative ? -d : d;
}

bool IsNumericText(const char* pszText, size_t nLength, bool bEmpty, bool bStrict) {
  if (!pszText || nLength == 0 || *pszText == '\0') return bEmpty;
  if (!bStrict) return true;
  for (size_t i = 0; i < nLength && pszText[i] != '\0'; ++i)
    if (!IsDigit(pszText[i]) && pszText[i] != '.' && pszText[i] != ',') return false;
  return true;
}
