#pragma once
#include <cstddef>
#include <cstdint>

// Texts of the system's times, gaps, positions and dates, and their parsers. Times are signed
// 64-bit microseconds; kNoTime formats as the empty text. Every formatter writes into the
// caller's buffer (no allocation) and returns it; a text that does not fit comes out empty.

constexpr int64_t kNoTime = 0x7FFFFFFFFFFFFFFFLL;
constexpr int64_t kOneSecond = 1000000LL;
constexpr int64_t kOneMinute = 60000000LL;
constexpr int64_t kOneHour = 3600000000LL;
constexpr int64_t kOneDay = 86400000000LL;

// Time styles: 1 h ' " without a decimal point; 2 h : . ; any other : : .
// Precision codes (shared with the results' truncation setting): 0 none given,
// 1 thousandths, 2 hundredths, 3 tenths, 4 seconds, 5 minutes, 6 hours.

// nDecimals -1 (or 255) takes the default of index 1; a non-zero precision decides instead
// (1: 3 decimals, 2: 2, 3: 1, other codes none). Times of 51 days and more show their time
// of day. Digits are cut, never rounded. The whole-seconds form keeps the sign: without it a
// negative time (a gap to a passing before the one shown) would read as a positive one.
char* FormatTime(char* pszBuffer, size_t nSize, int64_t nTime, bool bCompact, int nDecimals,
                 bool bWholeSeconds, uint8_t nStyle, uint8_t nPrecision);

// A gap value: negative is a negative time; a non-negative value with non-zero top 16 bits is
// a number of laps behind; otherwise the low 48 bits are a time. Blank mode 0 blanks empty
// values (0, no time, 0xFFFFFFFFFFFF), 1 always prints, 2 always blanks; styles other than
// 1 and 2 blank empty values whatever the mode. The blank text is "' '" in style 1.
char* FormatDiff(char* pszBuffer, size_t nSize, int64_t nGap, bool bPlusSign, bool bCompact,
                 int nDecimals, uint8_t nStyle, uint8_t nPrecision, int nBlankMode);

// "%d." in style 2, else "%d".
char* FormatPosition(char* pszBuffer, size_t nSize, uint8_t nStyle, uint16_t nPosition);
// Position, ordinal suffix (translated) and the gap: "1st in 2:01:33.250", "12th a 0.5".
char* FormatPositionDownTime(char* pszBuffer, size_t nSize, uint8_t nStyle, uint8_t nPrecision,
                             uint16_t nPosition, int64_t nGap);

// Cuts toward zero to the unit of the precision (2 to 6); other codes leave the time alone.
int64_t TruncateTime(uint8_t nPrecision, int64_t nTime);

// Dates on the program clock's scale (local wall time counted as if UTC): FormatDate gives
// "%d-%02d-%02d" of the calendar date of the time, ParseDate midnight of "Y-M-D" on the same
// scale (0 when the text is not a date), so the two round-trip in every time zone.
char* FormatDate(char* pszBuffer, size_t nSize, int64_t nTime);
int64_t ParseDate(const char* pszText);
// The same reading, taken only when the three numbers name a real calendar day ("2026-02-30"
// and "2026-13-01" are not, where ParseDate rolls them over); false leaves nMidnight alone.
bool ParseCalendarDate(const char* pszText, int64_t& nMidnight);

// "h:mm:ss.f", "m:ss.f" or "ss.f" with one to four fraction digits; a leading '-' negates
// the whole time. A fraction is expected: "1:02:03" reads as 1 second.
int64_t ParseTime(const char* pszText);
// A time of day as people write one: "h:mm" or "h:mm:ss", hours and minutes of one or two digits
// (the seconds too), a fraction of a second after the seconds, blanks around it. Hours past 23,
// minutes or seconds past 59, a sign or anything else is no time of day: false leaves nMicros
// alone. Unlike ParseTime, "9:15" is a quarter past nine, not nine minutes.
bool ParseTimeOfDay(const char* pszText, int64_t& nMicros);
// Seconds with an optional fraction of up to six digits ("1.5", "1.000123").
int64_t ParseSeconds(const char* pszText);

// strftime of a moment in seconds since 1970, as UTC or as local time by the TZ setting.
char* FormatTimeStamp(char* pszBuffer, size_t nSize, const char* pszFormat, int64_t nSeconds, bool bUtc);
// The same for the program clock in whole seconds.
char* FormatNow(char* pszBuffer, size_t nSize, const char* pszFormat, bool bUtc);

// The program clock (server time) in microseconds and whole seconds.
int64_t GetNow();
int64_t GetNowSeconds();
// The time-zone shift (UTC minus local) in whole seconds.
int64_t GetTimeZoneBiasSeconds();

// Broken-down time of seconds since 1970 and back (false when out of range).
bool SecondsToUtc(int64_t nSeconds, struct tm& broken);
bool SecondsToLocal(int64_t nSeconds, struct tm& broken);
bool LocalToSeconds(const struct tm& broken, int64_t& nSeconds);
