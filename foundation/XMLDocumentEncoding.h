#pragma once
// Character sets of XML files. Texts inside the system are in its ANSI code page,
// Windows-1252; files are UTF-8 (with or without byte-order mark), UTF-16 in either byte order,
// or whatever code page their declaration names. Conversions go through the C library's iconv;
// characters a target lacks become its default character ("?") and are reported as lost.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/XMLDocument.h"

constexpr int kAnsiCodePage = 1252;
constexpr int kCodePageUtf16 = 1200;      // little-endian units
constexpr int kCodePageUtf16BE = 1201;
constexpr int kCodePageUtf8 = 65001;
constexpr int kCodePageUtf32 = 65005;     // 32-bit code points

// The Windows code page number of an encoding name (matched without regard to ASCII case): 0
// for an empty name (the ANSI code page), 65005 for a name that begins with "UTF-32" as written,
// -1 for an unknown name or one of 100 characters or more.
int GetEncodingCodePage(const std::string& name);
// True when texts in the two encodings need converting: both names known and naming different
// code pages (an empty name stands for the ANSI code page). An unknown name means no conversion.
bool EncodingsDiffer(const std::string& a, const std::string& b);

struct XmlConversion {
  std::string strTarget;           // encoding names; empty = the ANSI code page
  std::string strSource;
  const void* pSource = nullptr;
  size_t nSourceUnits = 0;         // units of the source: 2 bytes for UTF-16, 4 for UTF-32, else 1
  bool bCharsLost = false;         // out: characters were invalid or missing in the target
};

// Converts the source; returns the number of units of the result (counting only when pOut is
// null), or -1 when the two encodings cannot be converted into each other.
int64_t ConvertText(XmlConversion& conversion, std::string* pOut);
// The same by code page numbers; the result is appended to out, which must not hold the source.
int64_t ConvertCodePages(int nTarget, int nSource, const char* pSource, size_t nBytes, std::string& out,
                         bool& bCharsLost);

// Checks bytes as UTF-8 up to a zero byte; counts the characters of more than one byte.
bool IsValidUtf8(const char* p, size_t n, int64_t* pMultiByteCount);

// The system's message for the last error (errno): up to 100 characters, cut at the first line
// break; empty when there is none.
std::string GetLastErrorText();

// The encoding that the start of a text names: the XML declaration's "encoding", or an HTML
// meta Content-Type charset; empty when it names none.
std::string ReadDeclaredCharset(const char* p, size_t n);
inline std::string ReadDeclaredCharset(const std::string& text) { return ReadDeclaredCharset(text.data(), text.size()); }

// The encoding that reading takes bytes without a byte-order mark to be in: the one the start of
// the bytes declares (never UTF-16, which bytes read one by one cannot be), else UTF-8 when they
// start with "<"; empty when they name none (UTF-8 detection then decides).
std::string DetectMarklessEncoding(const char* p, size_t n);

// Every character-set name that GetEncodingCodePage knows, in lower case.
std::vector<std::string> GetEncodingNames();

// Reads a whole XML file into ANSI text. pFlags (in and out) receive the byte-order-mark flags;
// a forced encoding name replaces the detected one (not for UTF-16). The notes tell what was
// done. A file that cannot be opened, read, or converted, or is larger than nMaxSize, gives false
// with the reason in the notes and an empty text.
bool ReadXmlFile(const std::string& path, std::string& text, std::string& notes, uint32_t* pFlags,
                 const char* pszForcedEncoding, int64_t nMaxSize = XmlLimits().nMaxTextSize);
// Writes ANSI text as an XML file, atomically: the byte-order mark and UTF-16 form that pFlags
// ask for, else the declared encoding, else UTF-8 for a text that begins with "<". False on any
// failure, with the reason in the notes; the old file is then left as it was. An encoding whose
// written bytes would not show a reader what they are (UTF-7, EBCDIC) is refused, unless it is
// forced, and then the file must be read with the same encoding forced.
bool WriteXmlFile(const std::string& path, const std::string& text, std::string& notes, uint32_t* pFlags,
                  const char* pszForcedEncoding);
