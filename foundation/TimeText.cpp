/*
 * Turns microsecond times, gaps, positions and dates into text in the caller's buffer, and reads
 * times and dates back. Gap texts are built on the time formatter and position texts on the gap
 * texts, with their words taken from the language table. The parsers chain small scanners that
 * move the read pointer only when they succeed; a parser that tries a second form goes back to the
 * start itself. The current time, the zone shift and the default decimals come from the text
 * environment.
 */
#include "foundation/TimeText.h"

#include <climits>
#include <cstring>
#include <ctime>

#include "foundation/BoundedFormat.h"
#include "foundation/Languages.h"
#include "foundation/TextEnvironment.h"

namespace {

// The last two members are whole format strings. Their arguments must keep the order and types
// that FormatTime passes, because a format chosen at run time escapes the compiler's usual check.
struct SStyle {
  const char* pszHour;
  const char* pszMinute;
  const char* pszSecond;
  const char* pszPoint;
  const char* pszNoHours;    // sign, minutes, minute mark, seconds, second mark
  const char* pszSecondsOnly;  // sign, seconds, second mark
};

// With three decimals, 3,665.25 seconds read 1h01'05"250 in style 1, 1h01:05.250 in style 2 and
// 1:01:05.250 in the others. Without hours, style 1 still pads its first number to two digits and
// the others do not.
const SStyle& StyleOf(uint8_t nStyle) {
  static const SStyle kStyle1{"h", "'", "\"", "", "%s%02llu%s%02llu%s", "%s%02llu%s"};
  static const SStyle kStyle2{"h", ":", "", ".", "%s%llu%s%02llu%s", "%s%llu%s"};
  static const SStyle kOther{":", ":", "", ".", "%s%llu%s%02llu%s", "%s%llu%s"};
  return nStyle == 1 ? kStyle1 : nStyle == 2 ? kStyle2 : kOther;
}

int DecimalsFor(int nDecimals, uint8_t nPrecision) {
  if (nPrecision != 0) {
    switch (nPrecision) {
      case 1: return 3;
      case 2: return 2;
      case 3: return 1;
      default: return 0;
    }
  }
  // 255 is -1 after a trip through an unsigned byte, so both ask for the default.
  if (nDecimals == -1 || nDecimals == 255) return TextEnvTimeDecimals(1);
  return nDecimals;
}

// Scanner pieces with the rules of scanf's "%d" and "%Nd": white space before a number is
// skipped, the width counts the sign and the digits, at least one digit is needed, and the
// value saturates at the bounds of int instead of overflowing.
bool ScanInt(const char*& p, int nWidth, long long& nValue, bool bSigned = true) {
  // Works on a copy of the pointer, so a failed read leaves p before the white space it skipped.
  const char* q = p;
  while (*q == ' ' || *q == '\t' || *q == '\n' || *q == '\r' || *q == '\v' || *q == '\f') ++q;
  int nLeft = nWidth > 0 ? nWidth : INT_MAX;
  bool bNegative = false;
  if (bSigned && (*q == '-' || *q == '+') && nLeft > 0) {
    bNegative = *q == '-';
    ++q;
    --nLeft;
  }
  if (nLeft <= 0 || *q < '0' || *q > '9') return false;
  long long v = 0;
  while (nLeft > 0 && *q >= '0' && *q <= '9') {
    // Once v has passed INT_MAX it stops growing, but the remaining digits are still consumed, so
    // an overlong number does not leave its tail for the next scanner.
    if (v <= INT_MAX) v = v * 10 + (*q - '0');
    ++q;
    --nLeft;
  }
  if (v > INT_MAX) v = bNegative ? static_cast<long long>(INT_MAX) + 1 : INT_MAX;
  nValue = bNegative ? -v : v;
  p = q;
  return true;
}

// One to nWidth fraction digits as microseconds ("5" 500,000; "1234" 123,400).
bool ScanFraction(const char*& p, int nWidth, long long& nMicros) {
  long long v = 0;
  int n = 0;
  while (n < nWidth && p[n] >= '0' && p[n] <= '9') v = v * 10 + (p[n++] - '0');
  if (n == 0) return false;
  for (int i = n; i < 6; ++i) v *= 10;
  nMicros = v;
  p += n;
  return true;
}

bool ScanLiteral(const char*& p, char c) {
  if (*p != c) return false;
  ++p;
  return true;
}

// Zero is empty only for blanking: with blank mode 1 in style 1 or 2 FormatDiff prints it as a
// time, while the other two values still give no text.
bool IsEmptyGap(int64_t nGap) { return nGap == 0 || nGap == kNoTime || nGap == 0x0000FFFFFFFFFFFFLL; }

}  // namespace

char* FormatTime(char* pszBuffer, size_t nSize, int64_t nTime, bool bCompact, int nDecimals,
                 bool bWholeSeconds, uint8_t nStyle, uint8_t nPrecision) {
  if (!pszBuffer || nSize == 0) return pszBuffer;
  pszBuffer[0] = '\0';
  const int nDigits = DecimalsFor(nDecimals, nPrecision);
  if (nTime == kNoTime) return pszBuffer;
  // A time of 51 days and more is a moment, not a duration: show its time of day.
  if (nTime / kOneDay > 50) nTime %= kOneDay;
  const bool bNegative = nTime < 0;
  // Negating as unsigned is defined even for INT64_MIN, whose magnitude does not fit a signed
  // 64-bit integer.
  const uint64_t nMagnitude = bNegative ? 0 - static_cast<uint64_t>(nTime) : static_cast<uint64_t>(nTime);
  // The sign is kept apart from the numbers because -500,000 microseconds has zero whole seconds
  // and would otherwise lose its minus.
  const char* pszSign = bNegative ? "-" : "";

  const unsigned long long nFraction = nMagnitude % kOneSecond;
  const unsigned long long nSeconds = (nMagnitude / kOneSecond) % 60;
  const unsigned long long nMinutes = (nMagnitude / kOneMinute) % 60;
  const unsigned long long nHours = nMagnitude / kOneHour;
  const SStyle& style = StyleOf(nStyle);

  bool bOk;
  if (bWholeSeconds)
    bOk = FormatBounded(pszBuffer, nSize, "%s%llu", pszSign,
                        static_cast<unsigned long long>(nMagnitude / kOneSecond));
  else if (!bCompact || nHours != 0)
    bOk = FormatBounded(pszBuffer, nSize, "%s%llu%s%02llu%s%02llu%s", pszSign, nHours, style.pszHour,
                        nMinutes, style.pszMinute, nSeconds, style.pszSecond);
  else if (nMinutes != 0)
    bOk = FormatBounded(pszBuffer, nSize, style.pszNoHours, pszSign, nMinutes, style.pszMinute, nSeconds,
                        style.pszSecond);
  else
    bOk = FormatBounded(pszBuffer, nSize, style.pszSecondsOnly, pszSign, nSeconds, style.pszSecond);
  // Without this return, decimals could be appended to a time that did not fit and stand there
  // alone.
  if (!bOk) return pszBuffer;

  // The padding keeps leading zeros: a fraction of 5,000 microseconds gives 005 with three
  // decimals. A count outside 1 to 4 adds neither point nor digits.
  switch (nDigits) {
    case 1: AppendBounded(pszBuffer, nSize, "%s%llu", style.pszPoint, nFraction / 100000); break;
    case 2: AppendBounded(pszBuffer, nSize, "%s%02llu", style.pszPoint, nFraction / 10000); break;
    case 3: AppendBounded(pszBuffer, nSize, "%s%03llu", style.pszPoint, nFraction / 1000); break;
    case 4: AppendBounded(pszBuffer, nSize, "%s%04llu", style.pszPoint, nFraction / 100); break;
    default: break;
  }
  return pszBuffer;
}

char* FormatDiff(char* pszBuffer, size_t nSize, int64_t nGap, bool bPlusSign, bool bCompact,
                 int nDecimals, uint8_t nStyle, uint8_t nPrecision, int nBlankMode) {
  if (!pszBuffer || nSize == 0) return pszBuffer;
  pszBuffer[0] = '\0';
  const bool bEmpty = IsEmptyGap(nGap);
  bool bBlank;
  if (nStyle == 1 || nStyle == 2)
    bBlank = (bEmpty && nBlankMode != 1) || nBlankMode == 2;
  else
    bBlank = bEmpty;
  // Style 2 overrides the caller, so FormatPositionDownTime, which passes false, still gets a plus
  // sign in that style.
  if (nStyle == 2) bPlusSign = true;
  if (bBlank) {
    FormatBounded(pszBuffer, nSize, "%s", nStyle == 1 ? "' '" : "");
    return pszBuffer;
  }

  char szInner[32] = "";
  char szTime[32];
  const char* pszPlus = bPlusSign ? "+" : "";
  // The order of these tests matters. The 48-bit value has no top bits and would otherwise print
  // as a time, and a negative gap must be caught before the shift, where its sign bits would read
  // as laps.
  if (nGap == kNoTime || nGap == 0x0000FFFFFFFFFFFFLL) {
    // No time stays empty even where blanks are printed; it is not 32767 laps behind.
  } else if (nGap < 0) {
    // INT64_MIN has no positive counterpart, and INT64_MAX is kNoTime, which would format as empty
    // text; hence one less.
    const int64_t nMagnitude = nGap == INT64_MIN ? INT64_MAX - 1 : -nGap;
    FormatTime(szTime, sizeof szTime, nMagnitude, bCompact, nDecimals, false, nStyle, nPrecision);
    FormatBounded(szInner, sizeof szInner, "-%s", szTime);
  } else if ((nGap >> 48) != 0) {
    // Two laps behind is 0x0002000000000000: the shift leaves 2, which selects the plural label.
    // The low 48 bits play no part here.
    const unsigned nLaps = static_cast<uint16_t>(static_cast<uint64_t>(nGap) >> 48);
    char szLabel[32];
    CLanguages::GetInstance().TranslateInto(szLabel, sizeof szLabel, nLaps == 1 ? "lgLabel_Lap" : "lgLabel_Laps");
    FormatBounded(szInner, sizeof szInner, "%s%u %s", pszPlus, nLaps, szLabel);
  } else {
    FormatTime(szTime, sizeof szTime, nGap & 0x0000FFFFFFFFFFFFLL, bCompact, nDecimals, false, nStyle,
               nPrecision);
    FormatBounded(szInner, sizeof szInner, "%s%s", pszPlus, szTime);
  }
  FormatBounded(pszBuffer, nSize, "%s", szInner);
  return pszBuffer;
}

char* FormatPosition(char* pszBuffer, size_t nSize, uint8_t nStyle, uint16_t nPosition) {
  FormatBounded(pszBuffer, nSize, nStyle == 2 ? "%u." : "%u", static_cast<unsigned>(nPosition));
  return pszBuffer;
}

char* FormatPositionDownTime(char* pszBuffer, size_t nSize, uint8_t nStyle, uint8_t nPrecision,
                             uint16_t nPosition, int64_t nGap) {
  if (!pszBuffer || nSize == 0) return pszBuffer;
  pszBuffer[0] = '\0';
  if (nGap == kNoTime) return pszBuffer;
  char szGap[32];
  // Blank mode 1 makes styles 1 and 2 print a zero gap as a time; in the other styles a zero gap
  // leaves this part empty.
  FormatDiff(szGap, sizeof szGap, nGap, false, true, -1, nStyle, nPrecision, 1);
  // English ordinals: 11th, 12th and 13th in every hundred, else by the last digit. Taking the
  // last digit of every position above 19 would write "111st", "112nd" and "113rd".
  const char* pszKey = "lgcycleLabel_posdowntime_diff";
  // 112 leaves 12 and keeps the general key, while 122 leaves 22 and goes on to its last digit, 2.
  // Position 1 has a key of its own, which 21 or 101 do not share.
  const unsigned nTens = nPosition % 100;
  if (nTens < 11 || nTens > 13) {
    switch (nPosition % 10) {
      case 1:
        pszKey = nPosition == 1 ? "lgcycleLabel_posdowntime_first_finisher" : "lgcycleLabel_posdowntime_first";
        break;
      case 2: pszKey = "lgcycleLabel_posdowntime_second"; break;
      case 3: pszKey = "lgcycleLabel_posdowntime_third"; break;
      default: break;
    }
  }
  char szOrdinal[64];
  CLanguages::GetInstance().TranslateInto(szOrdinal, sizeof szOrdinal, pszKey);
  char szText[100];
  FormatBounded(szText, sizeof szText, "%u%s %s", static_cast<unsigned>(nPosition), szOrdinal, szGap);
  FormatBounded(pszBuffer, nSize, "%s", szText);
  return pszBuffer;
}

int64_t TruncateTime(uint8_t nPrecision, int64_t nTime) {
  // Cutting kNoTime would turn it into an ordinary huge time that the formatters no longer
  // recognise as no time.
  if (nTime == kNoTime) return nTime;
  int64_t nUnit;
  switch (nPrecision) {
    case 2: nUnit = 10000; break;
    case 3: nUnit = 100000; break;
    case 4: nUnit = kOneSecond; break;
    case 5: nUnit = kOneMinute; break;
    case 6: nUnit = kOneHour; break;
    default: return nTime;
  }
  return nTime / nUnit * nUnit;
}

bool SecondsToUtc(int64_t nSeconds, struct tm& broken) {
  const time_t t = static_cast<time_t>(nSeconds);
  // gmtime_r fills the caller's struct rather than a shared static one, so threads can convert at
  // the same moment.
  return gmtime_r(&t, &broken) != nullptr;
}

bool SecondsToLocal(int64_t nSeconds, struct tm& broken) {
  const time_t t = static_cast<time_t>(nSeconds);
  return localtime_r(&t, &broken) != nullptr;
}

bool LocalToSeconds(const struct tm& broken, int64_t& nSeconds) {
  // mktime normalises the struct it is given, so the caller's stays untouched. The caller's
  // tm_isdst counts as well: a negative value lets mktime decide whether daylight saving applies.
  struct tm copy = broken;
  // -1 is also the answer for one second before 1970 (UTC); mktime fills in the weekday only when
  // it succeeds, so a weekday left out of range tells a real failure.
  copy.tm_wday = -1;
  const time_t t = mktime(&copy);
  if (t == static_cast<time_t>(-1) && copy.tm_wday == -1) return false;
  nSeconds = static_cast<int64_t>(t);
  return true;
}

char* FormatDate(char* pszBuffer, size_t nSize, int64_t nTime) {
  if (!pszBuffer || nSize == 0) return pszBuffer;
  pszBuffer[0] = '\0';
  if (nTime == kNoTime) return pszBuffer;
  // Division cuts toward zero, so -1 microsecond gives 0 here; the negative remainder then makes
  // it -1 second, which is 1969-12-31.
  int64_t nSeconds = nTime / kOneSecond;
  if (nTime % kOneSecond < 0) --nSeconds;  // the date of a moment before 1970 rounds down
  struct tm broken {};
  if (!SecondsToUtc(nSeconds, broken)) return pszBuffer;
  FormatBounded(pszBuffer, nSize, "%d-%02d-%02d", broken.tm_year + 1900, broken.tm_mon + 1, broken.tm_mday);
  return pszBuffer;
}

namespace {

// The first three numbers of "%d-%d-%d", whatever follows them; the day they name (rolled
// over as the calendar rolls a day beyond its month) and whether it is that very day.
bool ScanDate(const char* pszText, int64_t& nMidnight, bool& bCalendarDay) {
  if (!pszText) return false;
  const char* p = pszText;
  long long nYear = 0, nMonth = 0, nDay = 0;
  // Each dash must be taken as a literal before the next number is scanned, or ScanInt would read
  // it as a minus sign.
  if (!ScanInt(p, 0, nYear) || !ScanLiteral(p, '-') || !ScanInt(p, 0, nMonth) || !ScanLiteral(p, '-') ||
      !ScanInt(p, 0, nDay))
    return false;
  struct tm broken {};
  broken.tm_year = static_cast<int>(nYear - 1900);
  broken.tm_mon = static_cast<int>(nMonth - 1);
  broken.tm_mday = static_cast<int>(nDay);
  // timegm rewrites its argument: 2026-02-30 comes back as 2 March. Comparing with this copy shows
  // that the day was rolled over.
  const struct tm asked = broken;
  // Midnight on the program clock's scale, which has no daylight saving: the same instant
  // that FormatDate reads back as this date, whatever the time zone.
  const time_t t = timegm(&broken);
  // -1 can only mean failure here, since midnight is a multiple of 86,400 seconds. LocalToSeconds
  // takes any second and needs a further test.
  if (t == static_cast<time_t>(-1)) return false;
  const int64_t nSeconds = static_cast<int64_t>(t);
  // An int year can lie far beyond the roughly 292,000 years that 64-bit microseconds reach, so
  // the range is checked before multiplying.
  if (nSeconds > INT64_MAX / kOneSecond || nSeconds < INT64_MIN / kOneSecond) return false;
  nMidnight = nSeconds * kOneSecond;
  bCalendarDay = broken.tm_year == asked.tm_year && broken.tm_mon == asked.tm_mon && broken.tm_mday == asked.tm_mday;
  return true;
}

}  // namespace

int64_t ParseDate(const char* pszText) {
  int64_t nMidnight = 0;
  bool bCalendarDay = false;
  // The 0 of a failed read is also midnight of 1970-01-01; a caller that must tell them apart
  // needs ParseCalendarDate.
  return ScanDate(pszText, nMidnight, bCalendarDay) ? nMidnight : 0;
}

bool ParseCalendarDate(const char* pszText, int64_t& nMidnight) {
  // ScanDate stores a midnight even for a day that rolled over, so it goes into a local until the
  // day is accepted.
  int64_t nRead = 0;
  bool bCalendarDay = false;
  if (!ScanDate(pszText, nRead, bCalendarDay) || !bCalendarDay) return false;
  nMidnight = nRead;
  return true;
}

int64_t ParseTime(const char* pszText) {
  if (!pszText) return 0;
  const char* pStart = pszText;
  while (*pStart == ' ' || *pStart == '\t') ++pStart;
  // The sign is taken off first because it belongs to the whole time: in "-0:01.5" it would vanish
  // with the zero minutes. The scans below therefore accept no sign.
  const bool bNegative = *pStart == '-';
  if (bNegative) ++pStart;

  long long h = 0, m = 0, s = 0, f = 0;
  const char* p = pStart;
  // The longest form is tried first. "1:02.5" reads 1 and 02, fails at the second colon, and is
  // read again as 1 minute 2.5 seconds, or 62,500,000.
  bool bRead = ScanInt(p, 0, h, false) && ScanLiteral(p, ':') && ScanInt(p, 2, m, false) && ScanLiteral(p, ':') &&
               ScanInt(p, 2, s, false) && ScanLiteral(p, '.') && ScanFraction(p, 4, f);
  if (!bRead) {
    // A failed attempt leaves its fields filled; without the reset, the 1 read as hours would be
    // added to the minutes form.
    h = m = s = f = 0;
    p = pStart;
    bRead = ScanInt(p, 0, m, false) && ScanLiteral(p, ':') && ScanInt(p, 2, s, false) && ScanLiteral(p, '.') &&
            ScanFraction(p, 4, f);
  }
  if (!bRead) {
    h = m = s = f = 0;
    p = pStart;
    // Whatever this form reads counts.
    if (ScanInt(p, 2, s, false) && ScanLiteral(p, '.')) ScanFraction(p, 4, f);
  }
  // Fields are at most INT_MAX, so the sum stays far inside 64 bits.
  const int64_t nTime = ((h * 60 + m) * 60 + s) * kOneSecond + f;
  return bNegative ? -nTime : nTime;
}

bool ParseTimeOfDay(const char* pszText, int64_t& nMicros) {
  if (!pszText) return false;
  const char* p = pszText;
  while (*p == ' ' || *p == '\t') ++p;
  // One or two digits: a number within a time of day, never a sign or a blank.
  const auto field = [&p](long long& nValue) {
    if (*p < '0' || *p > '9') return false;
    nValue = *p++ - '0';
    if (*p >= '0' && *p <= '9') nValue = nValue * 10 + (*p++ - '0');
    return true;
  };
  long long h = 0, m = 0, s = 0, f = 0;
  // The pointer may step past the terminator when the colon is missing, but the function then
  // returns without reading there.
  if (!field(h) || *p++ != ':' || !field(m)) return false;
  if (*p == ':') {
    ++p;
    if (!field(s)) return false;
    if (*p == '.') {
      ++p;
      if (*p < '0' || *p > '9') return false;
      ScanFraction(p, 6, f);
      // A start is whole seconds: further digits change nothing.
      while (*p >= '0' && *p <= '9') ++p;
    }
  }
  while (*p == ' ' || *p == '\t') ++p;
  // A third digit ends up here as leftover text, so "9:155" is refused. "9:15" passes and gives
  // 33,300,000,000.
  if (*p != '\0' || h > 23 || m > 59 || s > 59) return false;
  nMicros = ((h * 60 + m) * 60 + s) * kOneSecond + f;
  return true;
}

int64_t ParseSeconds(const char* pszText) {
  if (!pszText) return 0;
  const char* p = pszText;
  while (*p == ' ' || *p == '\t') ++p;
  const bool bNegative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  // Keeping one second below the limit leaves room for any fraction, so the sum neither overflows
  // nor equals kNoTime.
  constexpr int64_t kMaxWhole = INT64_MAX / kOneSecond - 1;
  int64_t nWhole = 0;
  for (; *p >= '0' && *p <= '9'; ++p)
    if (nWhole <= kMaxWhole) nWhole = nWhole * 10 + (*p - '0');
  if (nWhole > kMaxWhole) nWhole = kMaxWhole;
  int64_t nFraction = 0;
  if (*p == '.') {
    ++p;
    int n = 0;
    // Digits after the sixth are passed over, then short fractions are scaled up: "1.5" holds 5
    // after one digit and becomes 500,000.
    for (; *p >= '0' && *p <= '9'; ++p)
      if (n < 6) {
        nFraction = nFraction * 10 + (*p - '0');
        ++n;
      }
    for (; n < 6; ++n) nFraction *= 10;
  }
  const int64_t nTime = nWhole * kOneSecond + nFraction;
  return bNegative ? -nTime : nTime;
}

char* FormatTimeStamp(char* pszBuffer, size_t nSize, const char* pszFormat, int64_t nSeconds, bool bUtc) {
  if (!pszBuffer || nSize == 0) return pszBuffer;
  pszBuffer[0] = '\0';
  if (!pszFormat) return pszBuffer;
  struct tm broken {};
  if (!(bUtc ? SecondsToUtc(nSeconds, broken) : SecondsToLocal(nSeconds, broken))) return pszBuffer;
  // strftime returns 0 when the text does not fit and leaves the buffer's contents unspecified, so
  // it is emptied again.
  if (std::strftime(pszBuffer, nSize, pszFormat, &broken) == 0) pszBuffer[0] = '\0';
  return pszBuffer;
}

char* FormatNow(char* pszBuffer, size_t nSize, const char* pszFormat, bool bUtc) {
  // The program clock already counts local wall time as if UTC, so bUtc true prints it unshifted,
  // while false puts it through the TZ setting's conversion.
  return FormatTimeStamp(pszBuffer, nSize, pszFormat, GetNowSeconds(), bUtc);
}

int64_t GetNow() { return TextEnvServerTime(); }

int64_t GetNowSeconds() { return GetNow() / kOneSecond; }

// Negative east of Greenwich: one hour ahead of UTC gives -3600.
int64_t GetTimeZoneBiasSeconds() { return TextEnvClockShift() / kOneSecond; }
