/*
 * Turns transponder numbers, decoder ids, hardware and IPv4 addresses and version words into text,
 * and reads the first two back. The formatters that take a buffer return that same buffer, so a
 * call can stand inside an expression, as FormatDecoderRanges does with FormatDecoderId.
 * Formatting and parsing of transponders rest on the same letters and the same first letter
 * number, and both decoder id functions spell out the same prefix, so each pair has to change
 * together.
 */
#include "foundation/IdText.h"

#include <cstring>

#include "foundation/BoundedFormat.h"

namespace {

// atol of the text: white space, a sign and leading digits; what follows is ignored. The
// value saturates instead of overflowing and is then taken modulo 2^32, as a cast would.
uint32_t LeadingNumber(const char* psz) {
  while (*psz == ' ' || *psz == '\t' || *psz == '\n' || *psz == '\r') ++psz;
  bool bNegative = false;
  if (*psz == '+' || *psz == '-') bNegative = *psz++ == '-';
  uint64_t v = 0;
  // Once v exceeds 32 bits, further digits are consumed but no longer added, so v stays below 2^36
  // and cannot wrap.
  for (; *psz >= '0' && *psz <= '9'; ++psz)
    if (v <= 0xFFFFFFFFull) v = v * 10 + static_cast<uint64_t>(*psz - '0');
  if (v > 0xFFFFFFFFull) v = 0xFFFFFFFFull;
  const uint32_t n = static_cast<uint32_t>(v);
  return bNegative ? 0u - n : n;
}

}  // namespace

int TransponderLetterIndex(char c) {
  // strchr would find the terminator of the letter string and return 15, which is no letter index.
  if (c == '\0') return -1;
  const char* p = std::strchr(kTransponderLetters, c);
  return p ? static_cast<int>(p - kTransponderLetters) : -1;
}

char* FormatTransponder(char* pszBuffer, size_t nSize, uint32_t nNumber) {
  nNumber &= 0x1FFFFFFF;
  if (nNumber < kFirstLetterTransponder) {
    FormatBounded(pszBuffer, nSize, "%u", nNumber);
    return pszBuffer;
  }
  // For 102263297, k is 1600001, so b is 16 and d is 1; 16 in base 15 is 0, 1, 1, the letters
  // "CFF", shown as "FF-00001".
  const uint32_t k = nNumber - kFirstLetterTransponder;
  const uint32_t b = k / 100000;
  const uint32_t d = k % 100000;
  const char szLetters[4] = {kTransponderLetters[b / 225 % 15], kTransponderLetters[b / 15 % 15],
                             kTransponderLetters[b % 15], '\0'};
  // Only the first letter is dropped, so at least two remain: index 0 shows as "CC".
  const char* pszLetters = szLetters[0] == 'C' ? szLetters + 1 : szLetters;
  FormatBounded(pszBuffer, nSize, "%s-%05u", pszLetters, d);
  return pszBuffer;
}

uint32_t ParseTransponder(const char* pszText) {
  if (!pszText) return 0;
  const size_t nLength = std::strlen(pszText);
  // Fewer than four characters cannot hold a letter code, so they are read as a plain number.
  if (nLength < 4) return LeadingNumber(pszText);
  std::string code(pszText);
  for (char& c : code)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  const size_t nDash = code.find('-');
  if (nDash != std::string::npos) code.erase(nDash, 1);
  // Two letters and five digits lack the leading zero letter.
  if (code.size() == 7) code.insert(code.begin(), 'C');
  const int i = TransponderLetterIndex(code[0]);
  const int j = TransponderLetterIndex(code[1]);
  const int k = code.size() > 2 ? TransponderLetterIndex(code[2]) : -1;
  // This also catches decimal numbers, including seven-digit ones that just had a 'C' put in
  // front; the untouched pszText is read, so "1234567" stays 1234567.
  if (i < 0 || j < 0 || k < 0) return LeadingNumber(pszText);
  const uint32_t nIndex = static_cast<uint32_t>(i * 225 + j * 15 + k);
  // "FF-00001" has become "CFF00001" here: index 16, and the digits from position 3 give 1, which
  // restores 102263297.
  return nIndex * 100000 + LeadingNumber(code.c_str() + 3) + kFirstLetterTransponder;
}

char* FormatDecoderId(char* pszBuffer, size_t nSize, uint32_t nDecoderId, bool bDashes) {
  FormatBounded(pszBuffer, nSize, bDashes ? "02-4B-51-%02X-%02X-%02X" : "024B51%02X%02X%02X",
                (nDecoderId >> 16) & 0xFF, (nDecoderId >> 8) & 0xFF, nDecoderId & 0xFF);
  return pszBuffer;
}

std::string FormatDecoderRanges(const std::map<uint32_t, CPassingIdSet>& decoders) {
  std::string strText;
  for (const auto& [nDecoderId, ids] : decoders) {
    char sz[32];
    if (!strText.empty()) strText += "; ";
    strText += FormatDecoderId(sz, sizeof sz, nDecoderId, true);
    strText += ":";
    bool bFirst = true;
    for (const auto& [nFirst, nLast] : ids.GetRanges()) {
      strText += bFirst ? " " : ", ";
      bFirst = false;
      strText += std::to_string(nFirst);
      // A range of one id prints as a single number: "45", not "45 - 45".
      if (nLast != nFirst) strText += " - " + std::to_string(nLast);
    }
  }
  return strText;
}

uint32_t ParseDecoderId(const char* pszText) {
  // The prefix must match exactly, so the dashed form and a lower-case 'b' give 0.
  if (!pszText || std::strncmp(pszText, "024B51", 6) != 0) return 0;
  uint32_t nId = 0;
  const char* p = pszText + 6;
  for (int nByte = 0; nByte < 3; ++nByte) {
    // "%02X": one or two hexadecimal digits.
    uint32_t v = 0;
    int n = 0;
    for (; n < 2; ++n, ++p) {
      const char c = *p;
      int h;
      if (c >= '0' && c <= '9') h = c - '0';
      else if (c >= 'A' && c <= 'F') h = c - 'A' + 10;
      else if (c >= 'a' && c <= 'f') h = c - 'a' + 10;
      else break;
      v = v * 16 + static_cast<uint32_t>(h);
    }
    if (n == 0) return 0;
    // The first pair ends up highest: "024B51000A01" gives 0x000A01. Text after the third pair is
    // ignored.
    nId = (nId << 8) | v;
  }
  return nId;
}

char* FormatMACAddress(char* pszBuffer, size_t nSize, uint32_t nLow, uint32_t nHigh, bool bDashes) {
  // Bytes go out lowest first, so an nLow of 0x11514B02 starts "02-4B-51-11"; the upper 16 bits of
  // nHigh are not shown.
  FormatBounded(pszBuffer, nSize,
                bDashes ? "%02X-%02X-%02X-%02X-%02X-%02X" : "%02X%02X%02X%02X%02X%02X", nLow & 0xFF,
                (nLow >> 8) & 0xFF, (nLow >> 16) & 0xFF, (nLow >> 24) & 0xFF, nHigh & 0xFF, (nHigh >> 8) & 0xFF);
  return pszBuffer;
}

char* FormatIPAddress(char* pszBuffer, size_t nSize, uint32_t nAddress) {
  // Network byte order: the first byte in memory is the first number of the text.
  unsigned char bytes[4];
  std::memcpy(bytes, &nAddress, sizeof bytes);
  FormatBounded(pszBuffer, nSize, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
  return pszBuffer;
}

std::string FormatVersion(uint32_t nVersion, int64_t nBuild) {
  char szText[64];
  FormatBounded(szText, sizeof szText, "%u.%u.%u", nVersion >> 24, (nVersion >> 16) & 0xFF, nVersion & 0xFFFF);
  // The comparison uses all 64 bits before the cast, so build 0xFFFFFFFF still prints as
  // "ffffffff" and is not taken for -1.
  if (nBuild != -1) AppendBounded(szText, sizeof szText, " build %x", static_cast<unsigned>(nBuild));
  return szText;
}
