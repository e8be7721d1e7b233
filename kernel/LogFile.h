#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// What the daily log file and the error report files need, shared by the logging service and
// the crash handler. Everything here works on caller buffers without allocation or locks, so
// that a handler of a fatal signal can use it.

// A text built in a fixed buffer. Each append is all or nothing: an append that does not fit
// is left out whole and marks the text as overflowed; the text stays terminated.
class CFixedText {
 public:
  CFixedText(char* pBuffer, size_t nCapacity) : m_p(pBuffer), m_nCapacity(nCapacity) {
    if (m_nCapacity) m_p[0] = '\0';
  }

  bool Append(const char* psz, size_t n);
  bool Append(const char* psz);
  bool AppendChar(char c) { return Append(&c, 1); }
  // Digits in base 10 or 16, at least nMinDigits of them (zeros in front).
  bool AppendUnsigned(uint64_t n, unsigned nBase = 10, int nMinDigits = 0, bool bUpper = false);
  bool AppendSigned(int64_t n);
  // Cuts the text back to n characters (nothing when it is shorter).
  void Truncate(size_t n);

  const char* GetText() const { return m_p; }
  size_t GetLength() const { return m_nLength; }
  size_t GetRoom() const { return m_nCapacity ? m_nCapacity - 1 - m_nLength : 0; }
  bool IsOverflowed() const { return m_bOverflowed; }

 private:
  char* m_p;
  size_t m_nCapacity;
  size_t m_nLength = 0;
  bool m_bOverflowed = false;
};

// A log line, including its CR LF, is at most kLogLineSize - 1 characters.
constexpr size_t kLogLineSize = 1024;
// Ends a field that had to be cut to keep its line within that size.
constexpr const char* kCutMark = "[...]";

// Dates of a server time (local wall time counted as if UTC): "%Y-%m-%d" for the daily log
// file and "%Y%m%d-%H%M%S" for error reports.
void AppendLogDate(CFixedText& text, int64_t nServerTime);
void AppendReportStamp(CFixedText& text, int64_t nServerTime);

// The time text of the log line and the crash report: what FormatTime gives with the default
// number of decimals (hours, minutes and seconds; bCompact leaves out leading zero units), a
// moment of 51 days and more as its time of day. Built without stdio or locale, for the
// handler of a fatal signal.
void AppendTimeText(CFixedText& text, int64_t nTime, bool bCompact);

// Stands in the time field of an item without a time, whose time text is empty: a line must
// begin with a text to read back.
constexpr const char* kNoTimeMark = "-";

// "time\tlabel\tmessage\tpriority\tmodule\tUSERFIELD\r\n" (the time kNoTimeMark for an item
// without one). Tabs, CR, LF, backslashes and other control characters in the label and the
// message are escaped (\t \r \n \\ \xHH), so a line always reads back into the same six
// fields. A line that would be too long has its message (and a very long label) cut and
// marked with kCutMark; it is never dropped. Returns the length of the line.
size_t FormatLogLine(char* pszBuffer, size_t nSize, int64_t nTime, const char* pszLabel, const char* pszMessage,
                     uint8_t nPriority, uint16_t nModuleId, uint32_t nUserField);

// Reverses the escapes of a log line's field.
std::string UnescapeLogField(const char* psz, size_t n);

// The error report's file name "error-<stamp>.xml", with "-2", "-3", ... after the stamp for
// the second and later report of the same second.
void AppendReportFileName(CFixedText& text, int64_t nServerTime, int nAttempt);

// Writes the whole text to the descriptor; false on any error.
bool WriteAll(int fd, const char* p, size_t n);

// The error report file: this head, the fragments message, system, registers and stack, and
// this tail.
constexpr const char* kErrorReportHead = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n<errorreport>\r\n";
constexpr const char* kErrorReportTail = "</errorreport>\r\n";
std::string ErrorReportText(const std::string& strMessage, const std::string& strSystem, const std::string& strStack,
                            const std::string& strRegisters);
