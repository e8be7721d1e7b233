// Reading and writing XML files: byte-order marks, declared charsets, UTF-8 detection and
// conversion to and from the ANSI code page.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "foundation/XMLDocument.h"
#include "foundation/XMLDocumentEncoding.h"
#include "foundation/XMLDocumentInternal.h"
#include "platform/AtomicFile.h"

namespace {

struct Mark {
  const char* bytes;
  size_t length;
  const char* name;
  uint32_t flag;
};

// Tried in this order.
const Mark kMarks[] = {
    {"\xEF\xBB\xBF", 3, "UTF-8", kXmlDocUtf8Bom},
    {"\xFF\xFE", 2, "UTF-16LE", kXmlDocUtf16LE},
    {"\xFE\xFF", 2, "UTF-16BE", kXmlDocUtf16BE},
};

constexpr const char* kCharsLost = "(chars lost in conversion!) ";
constexpr size_t kDeclarationWindow = 1024;

std::string Num(long long n) { return xmldoc::FormatInt(n); }

bool EqualsNoCase(const char* p, int32_t n, const char* psz) {
  const size_t len = std::strlen(psz);
  if (static_cast<size_t>(n) != len) return false;
  for (size_t i = 0; i < len; ++i) {
    char a = p[i], b = psz[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// The value of an attribute of the tag token, escapes undone; false when it has none.
bool TagAttribute(const char* s, const XmlMarkupToken& t, int32_t nOpener, const char* pszName, std::string& value) {
  xmldoc::AttributeHit hit;
  if (!xmldoc::FindAttribute(s, t.nStart + nOpener, t.nStart + t.nLength, pszName, false, hit)) return false;
  value = UnescapeXmlText(s + hit.nValueStart, static_cast<size_t>(hit.nValueLength));
  return true;
}

void SwapUnits(std::string& units) {
  for (size_t i = 0; i + 1 < units.size(); i += 2) std::swap(units[i], units[i + 1]);
}

// Removes zero units; returns how many there were.
size_t RemoveZeroUnits(std::string& data, size_t nWidth) {
  size_t nOut = 0, nZero = 0;
  for (size_t i = 0; i + nWidth <= data.size(); i += nWidth) {
    bool bZero = true;
    for (size_t k = 0; k < nWidth; ++k) bZero = bZero && data[i + k] == 0;
    if (bZero) {
      ++nZero;
      continue;
    }
    if (nOut != i) std::memmove(&data[nOut], &data[i], nWidth);
    nOut += nWidth;
  }
  data.resize(nOut);
  return nZero;
}

// Reads at most nMax + 1 bytes, so that a file growing past the limit is noticed.
bool ReadWhole(const std::string& path, int64_t nMax, std::string& data, std::string& error) {
  errno = 0;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    error = GetLastErrorText();
    if (error.empty()) error = "Cannot open '" + path + "'";
    return false;
  }
  char buffer[65536];
  for (;;) {
    const size_t n = std::fread(buffer, 1, sizeof(buffer), f);
    data.append(buffer, n);
    if (static_cast<int64_t>(data.size()) > nMax) {
      std::fclose(f);
      data.clear();
      error = "File '" + path + "' is larger than the limit of " + Num(nMax) + " bytes";
      return false;
    }
    if (n < sizeof(buffer)) break;
  }
  const bool bFailed = std::ferror(f) != 0;
  const int err = errno;
  std::fclose(f);
  if (bFailed) {
    errno = err ? err : EIO;
    error = GetLastErrorText();
    data.clear();
    return false;
  }
  return true;
}

// The code page that the bytes of an encoding name are converted from and to; an empty or
// unknown name takes the bytes as they stand, which is the ANSI code page.
int EffectiveCodePage(const std::string& encoding) {
  const int n = GetEncodingCodePage(encoding);
  return n > 0 ? n : kAnsiCodePage;
}

// UTF-8 detection as reading does it: after the zero bytes are dropped, valid UTF-8 with at
// least one character of more than one byte.
bool ReadsAsUtf8(const char* p, size_t n) {
  int64_t nMulti = 0;
  if (!std::memchr(p, 0, n)) return IsValidUtf8(p, n, &nMulti) && nMulti > 0;
  std::string bytes(p, n);
  RemoveZeroUnits(bytes, 1);
  return IsValidUtf8(bytes.data(), bytes.size(), &nMulti) && nMulti > 0;
}

// The code page that reading takes the bytes of a file to be in. Bytes written without a mark
// may still begin like one (a text starting with "\xEF\xBB\xBF" or "\xFF\xFE" written byte for
// byte), and reading then goes by that mark.
int ReadingCodePage(const char* p, size_t n) {
  for (const Mark& m : kMarks) {
    if (n >= m.length && std::memcmp(p, m.bytes, m.length) == 0)
      return m.flag == kXmlDocUtf8Bom ? kCodePageUtf8 : m.flag == kXmlDocUtf16LE ? kCodePageUtf16 : kCodePageUtf16BE;
  }
  std::string encoding = DetectMarklessEncoding(p, n);
  if (encoding.empty() && ReadsAsUtf8(p, n)) encoding = "UTF-8";
  return EffectiveCodePage(encoding);
}

}  // namespace

std::string GetLastErrorText() {
  const int err = errno;
  if (err == 0) return std::string();
  char buf[256];
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  std::string text = strerror_r(err, buf, sizeof(buf));
#else
  strerror_r(err, buf, sizeof(buf));
  std::string text = buf;
#endif
  const size_t br = text.find_first_of("\r\n");
  if (br != std::string::npos) text.resize(br);
  if (text.size() > 100) text.resize(100);
  return text;
}

std::string ReadDeclaredCharset(const char* p, size_t n) {
  if (!p || n == 0) return std::string();
  XmlScanCursor c;
  c.pText = p;
  c.nEnd = static_cast<int32_t>(std::min<size_t>(n, INT32_MAX - 1));
  XmlMarkupToken t;
  bool bInHtml = false;
  bool bSeenEndTag = false;
  for (;;) {
    const int nType = ParseMarkupNode(c, t);
    if (nType == kXmlTokenEnd || nType == kXmlTokenMalformed) return std::string();
    if (nType == kXmlNodeProcessingInstruction && !bSeenEndTag && t.strText == "xml") {
      std::string value;
      TagAttribute(p, t, 2, "encoding", value);
      return value;
    }
    if (nType == kXmlNodeEndTag) {
      bSeenEndTag = true;
      if (EqualsNoCase(p + c.nTokenStart, c.nTokenEnd - c.nTokenStart + 1, "head")) return std::string();
      continue;
    }
    if (nType != kXmlNodeElement) continue;
    const int32_t nNameLen = static_cast<int32_t>(t.strText.size());
    if (!bInHtml) {
      if (!EqualsNoCase(t.strText.data(), nNameLen, "html")) return std::string();
      bInHtml = true;
      continue;
    }
    if (!EqualsNoCase(t.strText.data(), nNameLen, "meta")) continue;
    std::string equiv;
    if (!TagAttribute(p, t, 1, "http-equiv", equiv) ||
        !EqualsNoCase(equiv.data(), static_cast<int32_t>(equiv.size()), "Content-Type"))
      continue;
    std::string content;
    if (!TagAttribute(p, t, 1, "content", content)) return std::string();
    // "text/html; charset=ISO-8859-1": the token after "charset" and "=".
    const char* s = content.data();
    const int32_t nEnd = static_cast<int32_t>(content.size());
    int32_t pos = 0, ts = 0, tl = 0;
    while (xmldoc::ReadNameToken(s, pos, nEnd, ts, tl)) {
      pos = ts + tl;
      if (!EqualsNoCase(s + ts, tl, "charset")) continue;
      if (!xmldoc::ReadNameToken(s, pos, nEnd, ts, tl) || s[ts] != '=') return std::string();
      pos = ts + tl;
      if (!xmldoc::ReadNameToken(s, pos, nEnd, ts, tl)) return std::string();
      return content.substr(static_cast<size_t>(ts), static_cast<size_t>(tl));
    }
    return std::string();
  }
}

std::string DetectMarklessEncoding(const char* p, size_t n) {
  std::string encoding = ReadDeclaredCharset(p, std::min(n, kDeclarationWindow));
  // A declaration that could be read byte by byte is not in UTF-16, whatever it says; taking
  // it at its word would turn every pair of bytes into one foreign character.
  const int nDeclared = GetEncodingCodePage(encoding);
  if (nDeclared == kCodePageUtf16 || nDeclared == kCodePageUtf16BE) encoding.clear();
  if (encoding.empty() && n > 0 && p[0] == '<') encoding = "UTF-8";
  return encoding;
}

bool ReadXmlFile(const std::string& path, std::string& text, std::string& notes, uint32_t* pFlags,
                 const char* pszForcedEncoding, int64_t nMaxSize) {
  text.clear();
  notes.clear();
  uint32_t nFlags = pFlags ? *pFlags : 0;
  std::string data;
  std::string error;
  if (!ReadWhole(path, nMaxSize, data, error)) {
    notes = error;
    return false;
  }

  // Opening: the byte-order mark, else the declaration, else UTF-8 for a text that starts "<".
  nFlags &= ~kXmlDocEncodingFlags;
  size_t nSkip = 0;
  size_t nUnit = 1;
  std::string encoding;
  bool bMark = false;
  for (const Mark& m : kMarks) {
    if (data.size() >= m.length && std::memcmp(data.data(), m.bytes, m.length) == 0) {
      nSkip = m.length;
      nFlags |= m.flag;
      nUnit = m.length == 2 ? 2 : 1;
      encoding = m.name;
      bMark = true;
      break;
    }
  }
  if (!bMark) encoding = DetectMarklessEncoding(data.data(), data.size());
  std::string opened;
  if (!encoding.empty()) opened = encoding + (bMark ? " BOM +" : "") + " ";
  std::string reading;
  if (pszForcedEncoding && *pszForcedEncoding && encoding != pszForcedEncoding && nUnit == 1) {
    encoding = pszForcedEncoding;
    reading += "forced " + encoding + " ";
  }
  data.erase(0, nSkip);

  bool bUsedDetection = false;
  if (data.empty()) {
    reading += "0 length ";
  } else if (nUnit == 2) {
    if (data.size() % 2) data.pop_back();  // a torn last unit cannot be a character
    reading += "length " + Num(static_cast<long long>(data.size() / 2)) + " ";
    const size_t nNulls = RemoveZeroUnits(data, 2);
    if (nNulls) reading += "(" + Num(static_cast<long long>(nNulls)) + " nulls removed) ";
    if (nFlags & kXmlDocUtf16BE) {
      SwapUnits(data);
      reading += "endian swap ";
    }
    bool bLost = false;
    if (ConvertCodePages(kAnsiCodePage, kCodePageUtf16, data.data(), data.size(), text, bLost) < 0) {
      notes = "No converter from UTF-16 in '" + path + "'";
      text.clear();
      return false;
    }
    reading += "to " + Num(static_cast<long long>(text.size())) + " bytes ";
    if (bLost) reading += kCharsLost;
  } else {
    reading += "length " + Num(static_cast<long long>(data.size())) + " ";
    const size_t nNulls = RemoveZeroUnits(data, 1);
    if (nNulls) reading += "(" + Num(static_cast<long long>(nNulls)) + " nulls removed) ";
    std::string from = encoding;
    if (from.empty()) {
      int64_t nMulti = 0;
      if (IsValidUtf8(data.data(), data.size(), &nMulti) && nMulti > 0) from = encoding = "UTF-8";
      bUsedDetection = true;
    }
    if (!from.empty() && EncodingsDiffer(from, std::string())) {
      bool bLost = false;
      if (ConvertCodePages(kAnsiCodePage, GetEncodingCodePage(from), data.data(), data.size(), text, bLost) < 0) {
        // A named code page that cannot be converted: the bytes would be read as the wrong
        // characters, so the file is refused rather than taken as it stands.
        notes = "Cannot convert from encoding '" + from + "' in '" + path + "'";
        text.clear();
        return false;
      }
      reading += "to length " + Num(static_cast<long long>(text.size())) + " ";
      if (bLost) reading += kCharsLost;
    } else {
      text.swap(data);
    }
    if (bUsedDetection) reading += "(used UTF-8 detection) ";
  }
  if (opened.empty()) opened = encoding.empty() ? "ANSI " : encoding + " ";
  notes = opened + reading;
  if (pFlags) *pFlags = nFlags;
  return true;
}

bool WriteXmlFile(const std::string& path, const std::string& text, std::string& notes, uint32_t* pFlags,
                  const char* pszForcedEncoding) {
  notes.clear();
  uint32_t nFlags = pFlags ? *pFlags : 0;
  std::string out;
  size_t nUnit = 1;
  std::string encoding;
  bool bMark = false;
  for (const Mark& m : kMarks) {
    if (nFlags & m.flag) {
      out.assign(m.bytes, m.length);
      bMark = true;
      // The mark names the encoding of what follows, whatever the text declares: a file read
      // through its UTF-8 mark goes back as UTF-8, never as other bytes behind that mark.
      encoding = m.name;
      if (m.length == 2) nUnit = 2;
      break;
    }
  }
  std::string opened;
  if (!encoding.empty()) opened = encoding + (bMark ? " BOM +" : "") + " ";
  std::string writing;
  if (encoding.empty() && !text.empty()) {
    encoding = ReadDeclaredCharset(text.data(), std::min(text.size(), kDeclarationWindow));
    if (encoding.empty() && text[0] == '<') encoding = "UTF-8";
    // Bytes that name no encoding are taken for UTF-8 on reading when they read as UTF-8; a text
    // whose bytes would (such as "\xC3\xA9") goes out as UTF-8, so that reading gives it back.
    if (encoding.empty() && ReadsAsUtf8(text.data(), text.size())) encoding = "UTF-8";
    if (!encoding.empty()) writing += encoding + " ";
    // UTF-16 without its mark could not be read again (a file without a mark is read byte by
    // byte), so a text that declares it is written as UTF-16 with the mark.
    const int nDeclared = GetEncodingCodePage(encoding);
    if (nDeclared == kCodePageUtf16 || nDeclared == kCodePageUtf16BE) {
      const Mark& m = kMarks[nDeclared == kCodePageUtf16 ? 1 : 2];
      out.assign(m.bytes, m.length);
      nFlags |= m.flag;
      nUnit = 2;
      bMark = true;
      writing += "BOM + ";
    }
  }
  const size_t nMarkLength = out.size();
  // A file written in a forced encoding is read back with the same encoding forced.
  bool bForced = false;
  if (pszForcedEncoding && *pszForcedEncoding && encoding != pszForcedEncoding && nUnit == 1) {
    encoding = pszForcedEncoding;
    writing += "forced " + encoding + " ";
    bForced = true;
  }
  if (text.empty()) {
    writing += "0 length ";
  } else if (nUnit == 2) {
    bool bLost = false;
    if (ConvertCodePages(kCodePageUtf16, kAnsiCodePage, text.data(), text.size(), out, bLost) < 0) {
      notes = "No converter to UTF-16 for '" + path + "'";
      return false;
    }
    writing += "from byte length " + Num(static_cast<long long>(text.size())) + " ";
    if (nFlags & kXmlDocUtf16BE) {
      std::string units = out.substr(nMarkLength);
      SwapUnits(units);
      out.replace(nMarkLength, std::string::npos, units);
      writing += "endian swap ";
    }
    if (bLost) writing += kCharsLost;
  } else if (EncodingsDiffer(encoding, std::string())) {
    bool bLost = false;
    if (ConvertCodePages(GetEncodingCodePage(encoding), kAnsiCodePage, text.data(), text.size(), out, bLost) < 0) {
      notes = "Cannot convert to encoding '" + encoding + "' for '" + path + "'";
      return false;
    }
    writing += "from length " + Num(static_cast<long long>(text.size())) + " ";
    if (bLost) writing += kCharsLost;
  } else {
    out += text;
  }
  if (!bMark && !bForced && !text.empty() && ReadingCodePage(out.data() + nMarkLength, out.size() - nMarkLength) !=
                                                  EffectiveCodePage(encoding)) {
    // Some encodings (UTF-7, the EBCDIC pages) do not keep the declaration in ASCII bytes, and a
    // text that begins with the bytes of a byte-order mark, written as it stands, reads as that
    // mark: a reader could never tell what the file holds, so saving would succeed and loading
    // would give other characters. Such a save is refused and the old file stays.
    notes = "Cannot save '" + path + "' in encoding '" + (encoding.empty() ? std::string("ANSI") : encoding) +
            "': its saved bytes do not show that encoding to a reader, so the file could not be read back";
    return false;
  }
  std::string error;
  if (!platform::WriteFileAtomically(path, out.data(), out.size(), &error)) {
    notes = error;
    return false;
  }
  if (!text.empty())
    writing += "length " + Num(static_cast<long long>((out.size() - nMarkLength) / nUnit)) + " ";
  notes = opened + writing;
  if (pFlags) *pFlags = nFlags;
  return true;
}

bool CXMLDocument::LoadFile(const std::string& path) {
  std::string text, notes;
  uint32_t nFlags = m_nDocFlags;
  if (!ReadXmlFile(path, text, notes, &nFlags, nullptr, m_limits.nMaxTextSize)) {
    // Nothing of the file is kept: an empty document whose result text says why.
    m_strDoc.clear();
    m_strResult.clear();
    BuildIndex();
    m_strResult = notes;
    return false;
  }
  m_nDocFlags = nFlags;
  m_strDoc.swap(text);
  m_strResult = notes;
  if (static_cast<int64_t>(m_strDoc.size()) > m_limits.nMaxTextSize) {
    const std::string kept = m_strResult;
    LoadTextImpl(m_strDoc.data(), m_strDoc.size());
    m_strResult = kept + " " + m_strResult;
    return false;
  }
  return BuildIndex();
}

bool CXMLDocument::SaveFile(const std::string& path) {
  return WriteXmlFile(path, m_strDoc, m_strResult, &m_nDocFlags, nullptr);
}
