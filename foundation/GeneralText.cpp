/*
 * Edits byte strings in the local code page and produces escaped or plain UTF-8 from them. The XML
 * and JSON escapers only supply a character set and a parallel table; ReplaceChars substitutes
 * byte by byte and passes the result through AnsiToUtf8, which builds non-ASCII characters with
 * AppendUtf8. Their output is therefore already UTF-8, and converting it again would encode such
 * characters twice. The static tables are constant, so calls on different strings share no
 * changing state.
 */
#include "foundation/GeneralText.h"

#include <cstring>

namespace {

// Code points of 0x80-0x9F in Windows-1252; the five unassigned bytes map to the C1
// controls of the same value, as the system's own conversion does.
const uint16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // Three bytes carry 4 + 6 + 6 bits: 0x20AC gives E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string AnsiToUtf8(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 10 + 7);
  for (const char c : text) {
    // Plain char may be signed; the unsigned value keeps the table index below within 0 to 31.
    // From 0xA0 up the byte equals its code point.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80)
      out += c;
    else if (b < 0xA0)
      AppendUtf8(out, kCp1252High[b - 0x80]);
    else
      AppendUtf8(out, b);
  }
  return out;
}

std::string ReplaceChars(const char* pszText, const char* const* ppszTable, const char* pszSet) {
  std::string out;
  if (!pszText) return out;
  const size_t n = std::strlen(pszText);
  out.reserve(n + n / 10 + 7);
  for (const char* p = pszText; *p; ++p) {
    // The loop stops at the terminator, so strchr cannot match the end of the set and index past
    // the table.
    const char* pHit = pszSet ? std::strchr(pszSet, *p) : nullptr;
    if (pHit && ppszTable)
      out += ppszTable[pHit - pszSet];
    else
      out += *p;
  }
  // Conversion comes last, so the replacement texts are also read as local code page; pure ASCII
  // ones pass unchanged.
  return AnsiToUtf8(out);
}

std::string XmlEscapeTable(const char* pszText) {
  // The entries must stay in the order of the set passed below, since the position in one is the
  // index into the other.
  static const char* const kTable[] = {"&lt;", "&amp;", "&gt;", "&apos;", "&quot;"};
  return ReplaceChars(pszText, kTable, "<&>'\"");
}

std::string JsonEscape(const char* pszText) {
  // The set holds '"', '\\' and the control characters 1 to 31, in that order.
  struct STable {
    char szSet[34];
    const char* apszReplacement[33];
    char aszEscapes[32][7];
    STable() {
      szSet[0] = '"';
      szSet[1] = '\\';
      apszReplacement[0] = "\\\"";
      apszReplacement[1] = "\\\\";
      for (int c = 1; c < 32; ++c) {
        // Control character c sits at index c + 1, behind the quote and the backslash: newline
        // (10) is at 11, and 31 takes the last place, 32.
        szSet[c + 1] = static_cast<char>(c);
        const char* pszShort = c == '\b' ? "\\b" : c == '\f' ? "\\f" : c == '\n' ? "\\n"
                             : c == '\r' ? "\\r" : c == '\t' ? "\\t" : nullptr;
        if (pszShort) {
          std::strcpy(aszEscapes[c], pszShort);
        } else {
          static const char kHex[] = "0123456789abcdef";
          const char szU[7] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15], '\0'};
          std::memcpy(aszEscapes[c], szU, sizeof szU);
        }
        // The pointer leads into this same object, so a copied STable would still refer to the
        // original's escapes.
        apszReplacement[c + 1] = aszEscapes[c];
      }
      szSet[33] = '\0';
    }
  };
  static const STable kTable;
  return ReplaceChars(pszText, kTable.apszReplacement, kTable.szSet);
}

void ReplaceAll(std::string& text, const std::string& strSearch, const std::string& strReplacement) {
  if (strSearch.empty()) return;
  size_t nPos = 0;
  while ((nPos = text.find(strSearch, nPos)) != std::string::npos) {
    text.replace(nPos, strSearch.size(), strReplacement);
    // Continuing behind the inserted text keeps a replacement that contains the search text, such
    // as "a" by "aa", from looping forever.
    nPos += strReplacement.size();
  }
}

// Call repeatedly until bEnd is set: "a;b" gives "a", then "b", and the third call reports the
// end. A closing separator adds no empty token, so "a;" gives just "a".
std::string SplitToken(std::string& rest, char cSeparator, bool& bEnd) {
  bEnd = false;
  if (rest.empty()) {
    bEnd = true;
    return std::string();
  }
  const size_t nPos = rest.find(cSeparator);
  if (nPos != std::string::npos) {
    std::string token = rest.substr(0, nPos);
    rest.erase(0, nPos + 1);
    return token;
  }
  std::string token;
  token.swap(rest);
  // Only this last piece loses line-end characters; tokens cut at a separator keep theirs.
  const size_t nCr = token.find('\r');
  if (nCr != std::string::npos) token.erase(nCr, 1);
  const size_t nLf = token.find('\n');
  if (nLf != std::string::npos) token.erase(nLf, 1);
  return token;
}

void ToLowerInPlace(std::string& text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

std::string ToUpper(const std::string& text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

int Clamp(int nLow, int nHigh, int nValue) {
  if (nValue < nLow) return nLow;
  if (nValue > nHigh) return nHigh;
  return nValue;
}

void TrimRight(std::string& text) {
  size_t n = text.size();
  while (n > 0 && IsBlank(text[n - 1])) --n;
  text.erase(n);
}

void TrimLeft(std::string& text) {
  size_t n = 0;
  while (n < text.size() && IsBlank(text[n])) ++n;
  text.erase(0, n);
}

void RemoveChars(std::string& text, const char* pszSet) {
  if (!pszSet || !*pszSet) return;
  std::string out;
  out.reserve(text.size());
  // strchr also matches the terminator of the set, so NUL is let through explicitly or embedded
  // NULs would be dropped.
  for (const char c : text)
    if (c == '\0' || !std::strchr(pszSet, c)) out += c;
  text.swap(out);
}

std::string DoubleAmpersands(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (const char c : text) {
    out += c;
    if (c == '&') out += '&';
  }
  return out;
}

void MakeFileNameText(std::string& text) {
  static const char kRefused[] = "\"*/:<>?[]\\{}|";
  // Characters are exchanged one for one, so the length stays the same: "a:b" becomes "a b" and
  // "*x" becomes "_x".
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 0 && c == ' ')
      text[i] = '_';
    else if (c != '\0' && std::strchr(kRefused, c))
      text[i] = i == 0 ? '_' : ' ';
  }
}
