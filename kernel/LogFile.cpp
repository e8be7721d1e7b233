/*
 * Builds log lines, dates, file names and error reports as text, and writes finished text to a
 * descriptor. The formatting functions append to a CFixedText over caller memory, first composing
 * a piece in a small local buffer where it must go in whole or not at all. FormatLogLine escapes
 * label and message so that tabs only separate fields, and UnescapeLogField undoes this.
 * UnescapeLogField and ErrorReportText return std::string and so may allocate.
 */
#include "kernel/LogFile.h"

#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "foundation/TextEnvironment.h"
#include "foundation/TimeText.h"

// GetRoom already leaves out the terminator, so a buffer of 8 takes 7 characters. The overflow
// mark stays set even when a later, shorter piece fits.
bool CFixedText::Append(const char* psz, size_t n) {
  if (n > GetRoom()) {
    m_bOverflowed = true;
    return false;
  }
  std::memcpy(m_p + m_nLength, psz, n);
  m_nLength += n;
  m_p[m_nLength] = '\0';
  return true;
}

bool CFixedText::Append(const char* psz) { return Append(psz, std::strlen(psz)); }

bool CFixedText::AppendUnsigned(uint64_t n, unsigned nBase, int nMinDigits, bool bUpper) {
  const char* pszDigits = bUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  char sz[32];
  int i = 0;
  // Digits are collected lowest first and reversed below; the do loop gives 0 its one digit. 7
  // with nMinDigits 2 is collected as "70" and appended as "07".
  do {
    sz[i++] = pszDigits[n % nBase];
    n /= nBase;
  } while (n && i < 24);
  while (i < nMinDigits && i < 24) sz[i++] = '0';
  char szOut[32];
  for (int j = 0; j < i; ++j) szOut[j] = sz[i - 1 - j];
  return Append(szOut, static_cast<size_t>(i));
}

bool CFixedText::AppendSigned(int64_t n) {
  if (n >= 0) return AppendUnsigned(static_cast<uint64_t>(n));
  char sz[32];
  CFixedText digits(sz, sizeof sz);
  digits.AppendChar('-');
  // Negating as unsigned also works for the lowest int64_t, whose magnitude no signed value can
  // hold.
  digits.AppendUnsigned(0 - static_cast<uint64_t>(n));
  return Append(digits.GetText(), digits.GetLength());
}

void CFixedText::Truncate(size_t n) {
  if (n < m_nLength) {
    m_nLength = n;
    m_p[n] = '\0';
  }
}

namespace {

struct SCivil {
  int64_t nYear;
  unsigned nMonth, nDay, nHour, nMinute, nSecond;
};

// Calendar fields of microseconds since 1970 on a plain day count (no zone rules: a server
// time is already local).
SCivil CivilOf(int64_t nTime) {
  int64_t nSeconds = nTime / 1000000;
  // Division rounds toward zero, but a moment before 1970 belongs to the second that began before
  // it: -1 becomes second -1, then day -1 with 86399 seconds, 1969-12-31 23:59:59.
  if (nTime % 1000000 < 0) --nSeconds;
  int64_t nDays = nSeconds / 86400;
  int64_t nRest = nSeconds % 86400;
  if (nRest < 0) {
    nRest += 86400;
    --nDays;
  }
  // Days to civil date (proleptic Gregorian), after H. Hinnant's algorithm.
  nDays += 719468;
  const int64_t nEra = (nDays >= 0 ? nDays : nDays - 146096) / 146097;
  const int64_t nDoe = nDays - nEra * 146097;
  const int64_t nYoe = (nDoe - nDoe / 1460 + nDoe / 36524 - nDoe / 146096) / 365;
  const int64_t nDoy = nDoe - (365 * nYoe + nYoe / 4 - nYoe / 100);
  // Years start in March here, which puts the leap day last. For 1970-01-01, nEra is 4, nYoe 369
  // and nDoy 306, so nMp is 10: January, which belongs to the next calendar year, 369 + 1600 + 1.
  const int64_t nMp = (5 * nDoy + 2) / 153;
  SCivil c;
  c.nDay = static_cast<unsigned>(nDoy - (153 * nMp + 2) / 5 + 1);
  c.nMonth = static_cast<unsigned>(nMp < 10 ? nMp + 3 : nMp - 9);
  c.nYear = nYoe + nEra * 400 + (c.nMonth <= 2 ? 1 : 0);
  c.nHour = static_cast<unsigned>(nRest / 3600);
  c.nMinute = static_cast<unsigned>(nRest / 60 % 60);
  c.nSecond = static_cast<unsigned>(nRest % 60);
  return c;
}

// Escaped form of one character into sz; returns its length.
size_t EscapeChar(unsigned char c, char* sz) {
  switch (c) {
    case '\t': sz[0] = '\\'; sz[1] = 't'; return 2;
    case '\r': sz[0] = '\\'; sz[1] = 'r'; return 2;
    case '\n': sz[0] = '\\'; sz[1] = 'n'; return 2;
    case '\\': sz[0] = '\\'; sz[1] = '\\'; return 2;
    default: break;
  }
  // Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable. The longest form, such as
  // \x1F, fills the caller's four bytes without a terminator.
  if (c < 0x20 || c == 0x7F) {
    static const char kHex[] = "0123456789ABCDEF";
    sz[0] = '\\';
    sz[1] = 'x';
    sz[2] = kHex[c >> 4];
    sz[3] = kHex[c & 15];
    return 4;
  }
  sz[0] = static_cast<char>(c);
  return 1;
}

// Appends the escaped text within nRoom characters; when it does not fit whole, as much as
// fits with room left for the cut mark, then the mark. An escape is never split.
void AppendEscaped(CFixedText& text, const char* psz, size_t nRoom) {
  const size_t nMark = std::strlen(kCutMark);
  size_t nNeeded = 0;
  char sz[4];
  for (const char* p = psz; *p; ++p) nNeeded += EscapeChar(static_cast<unsigned char>(*p), sz);
  const bool bCut = nNeeded > nRoom;
  // With room for 20 and 30 needed, the text may use 15 and the mark takes 5. Below 5, a text that
  // does not fit leaves nothing, not even the mark.
  const size_t nLimit = bCut ? (nRoom > nMark ? nRoom - nMark : 0) : nRoom;
  size_t nUsed = 0;
  for (const char* p = psz; *p; ++p) {
    const size_t n = EscapeChar(static_cast<unsigned char>(*p), sz);
    if (nUsed + n > nLimit) break;
    text.Append(sz, n);
    nUsed += n;
  }
  if (bCut && nRoom >= nMark) text.Append(kCutMark, nMark);
}

}  // namespace

void AppendTimeText(CFixedText& text, int64_t nTime, bool bCompact) {
  if (nTime == kNoTime) return;
  if (nTime / kOneDay > 50) nTime %= kOneDay;
  const uint64_t nMagnitude = nTime < 0 ? 0 - static_cast<uint64_t>(nTime) : static_cast<uint64_t>(nTime);
  const uint64_t nHours = nMagnitude / (3600 * kOneSecond);
  const uint64_t nMinutes = nMagnitude / (60 * kOneSecond) % 60;
  const uint64_t nSeconds = nMagnitude / kOneSecond % 60;
  // Built apart and appended whole, as FormatTime's text is all or nothing.
  char sz[48];
  CFixedText time(sz, sizeof sz);
  if (nTime < 0) time.AppendChar('-');
  if (!bCompact || nHours != 0) {
    time.AppendUnsigned(nHours);
    time.AppendChar(':');
    time.AppendUnsigned(nMinutes, 10, 2);
    time.AppendChar(':');
    time.AppendUnsigned(nSeconds, 10, 2);
  } else if (nMinutes != 0) {
    time.AppendUnsigned(nMinutes);
    time.AppendChar(':');
    time.AppendUnsigned(nSeconds, 10, 2);
  } else {
    time.AppendUnsigned(nSeconds);
  }
  const int nDecimals = TextEnvTimeDecimals(1);
  if (nDecimals >= 1 && nDecimals <= 4) {
    uint64_t nFraction = nMagnitude % kOneSecond;
    // Decimals are cut, not rounded. 50000 microseconds with two decimals is divided four times to
    // 5, and the minimum of two digits makes it .05.
    for (int i = nDecimals; i < 6; ++i) nFraction /= 10;
    time.AppendChar('.');
    time.AppendUnsigned(nFraction, 10, nDecimals);
  }
  text.Append(time.GetText(), time.GetLength());
}

void AppendLogDate(CFixedText& text, int64_t nServerTime) {
  const SCivil c = CivilOf(nServerTime);
  text.AppendSigned(c.nYear);
  text.AppendChar('-');
  text.AppendUnsigned(c.nMonth, 10, 2);
  text.AppendChar('-');
  text.AppendUnsigned(c.nDay, 10, 2);
}

void AppendReportStamp(CFixedText& text, int64_t nServerTime) {
  const SCivil c = CivilOf(nServerTime);
  text.AppendSigned(c.nYear);
  text.AppendUnsigned(c.nMonth, 10, 2);
  text.AppendUnsigned(c.nDay, 10, 2);
  text.AppendChar('-');
  text.AppendUnsigned(c.nHour, 10, 2);
  text.AppendUnsigned(c.nMinute, 10, 2);
  text.AppendUnsigned(c.nSecond, 10, 2);
}

void AppendReportFileName(CFixedText& text, int64_t nServerTime, int nAttempt) {
  text.Append("error-");
  AppendReportStamp(text, nServerTime);
  // WriteErrorReport counts nAttempt up while the name exists; time 0 at attempt 2 gives
  // error-19700101-000000-2.xml.
  if (nAttempt > 1) {
    text.AppendChar('-');
    text.AppendUnsigned(static_cast<uint64_t>(nAttempt));
  }
  text.Append(".xml");
}

size_t FormatLogLine(char* pszBuffer, size_t nSize, int64_t nTime, const char* pszLabel, const char* pszMessage,
                     uint8_t nPriority, uint16_t nModuleId, uint32_t nUserField) {
  if (nSize == 0) return 0;
  const size_t nCapacity = nSize < kLogLineSize ? nSize : kLogLineSize;
  CFixedText line(pszBuffer, nCapacity);

  if (nTime == kNoTime) {
    line.Append(kNoTimeMark);
  } else {
    AppendTimeText(line, nTime, false);
  }
  line.AppendChar('\t');

  char szTail[64];
  // Built before the label and message go in, because its length, at most 21 characters, must be
  // kept free.
  CFixedText tail(szTail, sizeof szTail);
  tail.AppendChar('\t');
  tail.AppendUnsigned(nPriority);
  tail.AppendChar('\t');
  tail.AppendUnsigned(nModuleId);
  tail.AppendChar('\t');
  tail.AppendUnsigned(nUserField, 16, 0, true);
  tail.Append("\r\n");

  // The label gets at most a quarter of the line, the message what is left.
  const size_t nFixed = line.GetLength() + 1 + tail.GetLength();
  // With 1024 bytes, 11 characters of time and tab, the tab after the label and a tail of 21, 990
  // are free and the label may take 247.
  const size_t nFree = nCapacity - 1 > nFixed ? nCapacity - 1 - nFixed : 0;
  AppendEscaped(line, pszLabel ? pszLabel : "", nFree / 4);
  line.AppendChar('\t');
  // Measured again after the label, so what a short label leaves unused goes to the message.
  AppendEscaped(line, pszMessage ? pszMessage : "", line.GetRoom() > tail.GetLength() ? line.GetRoom() - tail.GetLength() : 0);
  line.Append(tail.GetText(), tail.GetLength());
  return line.GetLength();
}

std::string UnescapeLogField(const char* psz, size_t n) {
  std::string s;
  s.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (psz[i] != '\\' || i + 1 >= n) {
      s += psz[i];
      continue;
    }
    const char c = psz[++i];
    if (c == 't') s += '\t';
    else if (c == 'r') s += '\r';
    else if (c == 'n') s += '\n';
    else if (c == '\\') s += '\\';
    else if (c == 'x' && i + 2 < n && std::isxdigit(static_cast<unsigned char>(psz[i + 1])) &&
             std::isxdigit(static_cast<unsigned char>(psz[i + 2]))) {
      const char hex[3] = {psz[i + 1], psz[i + 2], 0};
      s += static_cast<char>(std::strtoul(hex, nullptr, 16));
      i += 2;
    } else {
      // An unknown escape, or \x without two hex digits, keeps its backslash and letter as they
      // stand.
      s += '\\';
      s += c;
    }
  }
  return s;
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t nWritten = write(fd, p, n);
    if (nWritten < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take only part of the text. After a failure the part already written stays in the
    // file, so WriteLine cuts it off itself.
    p += nWritten;
    n -= static_cast<size_t>(nWritten);
  }
  return true;
}

std::string ErrorReportText(const std::string& strMessage, const std::string& strSystem, const std::string& strStack,
                            const std::string& strRegisters) {
  // Registers come before the stack here, although the parameters are the other way round. The
  // fragments go in unescaped.
  return kErrorReportHead + strMessage + strSystem + strRegisters + strStack + kErrorReportTail;
}
