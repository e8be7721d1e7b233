// Name tokens, attribute search, escapes and the named-entity set.
#include <climits>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "foundation/XMLDocument.h"
#include "foundation/XMLDocumentInternal.h"

namespace xmldoc {

namespace {

// Reads names and attributes out of raw markup by byte offset, and converts between plain text and
// its escaped form. An attribute search walks a tag's tokens once and reports offsets into the
// caller's buffer instead of copies. Unescaping resolves a reference to a code point through the
// entity maps, then keeps the result only if it has a Windows-1252 byte. Escaping, CDATA wrapping
// and node building go the other way, and a DOCTYPE is checked by running the markup tokenizer
// over it. The entity maps are built on first use and are read-only afterwards.
char LowerAscii(char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch; }

// Compares exactly n bytes without looking for a terminator, so callers must first make sure both
// buffers hold that many. Once the comparison turns exact it stays exact for the rest of the run,
// even for later ASCII letters.
bool BytesMatch(const char* a, const char* b, int32_t n, bool bIgnoreCase) {
  bool bExact = !bIgnoreCase;
  for (int32_t i = 0; i < n; ++i) {
    // Case is ignored only up to the first byte of the upper half; from there on, bytes must be
    // equal, since their letters depend on the code page.
    if (!bExact && ((a[i] & 0x80) || (b[i] & 0x80))) bExact = true;
    if (bExact ? a[i] != b[i] : LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

}  // namespace

// Accepts the bytes only if they form one whole name. The start character has its own stricter
// test, and the loop then covers the first byte again along with the rest.
bool IsXmlName(const char* p, size_t n) {
  if (!p || n == 0 || !IsNameStartChar(p[0])) return false;
  for (size_t i = 0; i < n; ++i) {
    // The unsigned view keeps bytes from 0x80 up from turning negative where char is signed; they
    // would otherwise fall below ' ' and be refused as control characters.
    const unsigned char ch = static_cast<unsigned char>(p[i]);
    if (ch < ' ' || ch == 0x7F || ch == '&' || EndsName(p[i])) return false;
  }
  return true;
}

// Skips whitespace and returns the next token as an offset and length. The position is not
// advanced for the caller, who goes on from nTokStart + nTokLen. False means that only whitespace
// was left, and both outputs are then untouched.
bool ReadNameToken(const char* s, int32_t nFrom, int32_t nEnd, int32_t& nTokStart, int32_t& nTokLen) {
  int32_t i = nFrom;
  while (i < nEnd && IsWhite(s[i])) ++i;
  if (i >= nEnd) return false;
  nTokStart = i;
  // A delimiter is a token of its own, one byte long, so it is never joined to the name beside it.
  if (IsNameDelimiter(s[i])) {
    nTokLen = 1;
    return true;
  }
  while (i < nEnd && !EndsName(s[i])) ++i;
  nTokLen = i - nTokStart;
  return true;
}

// Compares a counted token with the leading name of a terminated string, which may go on into a
// path or an attribute. The token "item" matches "item", "item[2]" and "item/sub", but not
// "items".
bool TokenEquals(const char* pTok, int32_t nLen, const char* pszName, bool bIgnoreCase) {
  if (!pszName || nLen < 0) return false;
  // Makes sure pszName has at least nLen bytes before its terminator, so that neither the
  // comparison nor the read of pszName[nLen] below runs past its end.
  for (int32_t i = 0; i < nLen; ++i)
    if (pszName[i] == '\0') return false;
  if (!BytesMatch(pTok, pszName, nLen, bIgnoreCase)) return false;
  const char chNext = pszName[nLen];
  return chNext == '\0' || chNext == ' ' || chNext == '=' || chNext == '/' || chNext == '[' || chNext == ']';
}

// The lengths are compared first, so one count is valid for both buffers. Unlike TokenEquals,
// nothing may follow the name on either side.
bool TokensEqual(const char* a, int32_t na, const char* b, int32_t nb, bool bIgnoreCase) {
  return na == nb && BytesMatch(a, b, na, bIgnoreCase);
}

// Expects nFrom at or before the tag name, which is skipped as the first token. In `a x="1" y=2`,
// a search for x gives the value at 5 with length 1 and the replace range 4 to 7, quotes included.
// When the name is absent the result is false, but nInsertAt still holds the end of the last token
// read, where a new attribute can go.
bool FindAttribute(const char* s, int32_t nFrom, int32_t nEnd, const char* pszName, bool bIgnoreCase,
                   AttributeHit& hit) {
  hit = AttributeHit{};
  int32_t i = nFrom;
  int32_t nPrevEnd = nFrom;   // end of the previous token
  bool bFirst = true;         // the tag name comes first
  bool bAfterEq = false;
  bool bRemembered = false;
  // The value range is what a reader wants; the replace range is what an editor overwrites. They
  // differ only for quoted values, where the second takes in the quotes.
  auto valueHit = [&](int32_t nStart, int32_t nLen, int32_t nRepStart, int32_t nRepEnd) {
    hit.bFound = true;
    hit.nValueStart = nStart;
    hit.nValueLength = nLen;
    hit.nReplaceStart = nRepStart;
    hit.nReplaceEnd = nRepEnd;
    return true;
  };
  auto nameOnly = [&]() {
    // Written without a value: the attribute reads as its own name.
    hit.bFound = true;
    hit.bNoValue = true;
    return valueHit(hit.nNameStart, hit.nNameLength, hit.nNameStart, hit.nNameStart + hit.nNameLength);
  };
  for (;;) {
    while (i < nEnd && IsWhite(s[i])) ++i;
    if (i >= nEnd) break;
    const char ch = s[i];
    // Quoted runs are taken whole before any other test, so a '>', '=' or name inside them is not
    // seen as markup. In `a x="b=1" b=2`, a search for b finds the second one.
    if (ch == '"' || ch == '\'') {
      const int32_t nOpen = i;
      int32_t j = i + 1;
      while (j < nEnd && s[j] != ch) ++j;
      const int32_t nClose = j;                   // nEnd when the quote never closes
      i = j < nEnd ? j + 1 : nEnd;
      if (bRemembered) {
        hit.bNoValue = false;
        return valueHit(nOpen + 1, nClose - nOpen - 1, nOpen, i);
      }
      bAfterEq = false;
      bFirst = false;
      nPrevEnd = i;
      hit.nInsertAt = i;
      continue;
    }
    // This must come before the test for '/' and '?', because an unquoted value may contain both:
    // x=/a/b is one value, ended only by whitespace, '>' or the bound.
    if (bAfterEq) {
      const int32_t nStart = i;
      while (i < nEnd && !IsWhite(s[i]) && s[i] != '>') ++i;
      if (i == nStart) {          // "=" right before ">": no value after all
        bAfterEq = false;
        continue;
      }
      if (bRemembered) return valueHit(nStart, i - nStart, nStart, i);
      bAfterEq = false;
      nPrevEnd = i;
      hit.nInsertAt = i;
      continue;
    }
    if (ch == '>' || ch == '/' || ch == '?') break;
    if (ch == '=') {
      ++i;
      bAfterEq = true;
      continue;
    }
    // The tests above have ruled out each of the stop characters for the current byte, so the
    // token has at least one byte and the outer loop always moves on.
    const int32_t nStart = i;
    while (i < nEnd && !IsWhite(s[i]) && s[i] != '=' && s[i] != '>' && s[i] != '/' && s[i] != '?') ++i;
    if (bFirst) {
      bFirst = false;
      nPrevEnd = i;
      hit.nInsertAt = i;
      continue;
    }
    // An attribute name. One remembered earlier had no value, since a name follows it.
    if (bRemembered) return nameOnly();
    // A match is only remembered here, since its value, if there is one, comes in a later token.
    // The next quoted run, value or name settles it.
    if (pszName && TokenEquals(s + nStart, i - nStart, pszName, bIgnoreCase)) {
      bRemembered = true;
      hit.nNameStart = nStart;
      hit.nNameLength = i - nStart;
      // Covers the gap between the previous token and this name, so that an attribute can be
      // removed together with the space in front of it.
      hit.nWhiteStart = nPrevEnd;
      hit.nWhiteLength = nStart - nPrevEnd;
    }
    nPrevEnd = i;
    hit.nInsertAt = i;
  }
  // The tag ended while a matched name was still waiting for a value, as with `checked` in `<input
  // checked>`.
  if (bRemembered) return nameOnly();
  return false;
}

}  // namespace xmldoc

namespace {

// A 16-bit code is enough, as the highest one listed is 9830.
struct Entity {
  const char* name;
  uint16_t code;
};

// The HTML 4 character entities and "apos".
const Entity kEntities[] = {
    {"quot", 34}, {"amp", 38}, {"apos", 39}, {"lt", 60}, {"gt", 62},
    {"nbsp", 160}, {"iexcl", 161}, {"cent", 162}, {"pound", 163}, {"curren", 164}, {"yen", 165},
    {"brvbar", 166}, {"sect", 167}, {"uml", 168}, {"copy", 169}, {"ordf", 170}, {"laquo", 171},
    {"not", 172}, {"shy", 173}, {"reg", 174}, {"macr", 175}, {"deg", 176}, {"plusmn", 177},
    {"sup2", 178}, {"sup3", 179}, {"acute", 180}, {"micro", 181}, {"para", 182}, {"middot", 183},
    {"cedil", 184}, {"sup1", 185}, {"ordm", 186}, {"raquo", 187}, {"frac14", 188}, {"frac12", 189},
    {"frac34", 190}, {"iquest", 191}, {"Agrave", 192}, {"Aacute", 193}, {"Acirc", 194}, {"Atilde", 195},
    {"Auml", 196}, {"Aring", 197}, {"AElig", 198}, {"Ccedil", 199}, {"Egrave", 200}, {"Eacute", 201},
    {"Ecirc", 202}, {"Euml", 203}, {"Igrave", 204}, {"Iacute", 205}, {"Icirc", 206}, {"Iuml", 207},
    {"ETH", 208}, {"Ntilde", 209}, {"Ograve", 210}, {"Oacute", 211}, {"Ocirc", 212}, {"Otilde", 213},
    {"Ouml", 214}, {"times", 215}, {"Oslash", 216}, {"Ugrave", 217}, {"Uacute", 218}, {"Ucirc", 219},
    {"Uuml", 220}, {"Yacute", 221}, {"THORN", 222}, {"szlig", 223}, {"agrave", 224}, {"aacute", 225},
    {"acirc", 226}, {"atilde", 227}, {"auml", 228}, {"aring", 229}, {"aelig", 230}, {"ccedil", 231},
    {"egrave", 232}, {"eacute", 233}, {"ecirc", 234}, {"euml", 235}, {"igrave", 236}, {"iacute", 237},
    {"icirc", 238}, {"iuml", 239}, {"eth", 240}, {"ntilde", 241}, {"ograve", 242}, {"oacute", 243},
    {"ocirc", 244}, {"otilde", 245}, {"ouml", 246}, {"divide", 247}, {"oslash", 248}, {"ugrave", 249},
    {"uacute", 250}, {"ucirc", 251}, {"uuml", 252}, {"yacute", 253}, {"thorn", 254}, {"yuml", 255},
    {"OElig", 338}, {"oelig", 339}, {"Scaron", 352}, {"scaron", 353}, {"Yuml", 376}, {"fnof", 402},
    {"circ", 710}, {"tilde", 732},
    {"Alpha", 913}, {"Beta", 914}, {"Gamma", 915}, {"Delta", 916}, {"Epsilon", 917}, {"Zeta", 918},
    {"Eta", 919}, {"Theta", 920}, {"Iota", 921}, {"Kappa", 922}, {"Lambda", 923}, {"Mu", 924},
    {"Nu", 925}, {"Xi", 926}, {"Omicron", 927}, {"Pi", 928}, {"Rho", 929}, {"Sigma", 931},
    {"Tau", 932}, {"Upsilon", 933}, {"Phi", 934}, {"Chi", 935}, {"Psi", 936}, {"Omega", 937},
    {"alpha", 945}, {"beta", 946}, {"gamma", 947}, {"delta", 948}, {"epsilon", 949}, {"zeta", 950},
    {"eta", 951}, {"theta", 952}, {"iota", 953}, {"kappa", 954}, {"lambda", 955}, {"mu", 956},
    {"nu", 957}, {"xi", 958}, {"omicron", 959}, {"pi", 960}, {"rho", 961}, {"sigmaf", 962},
    {"sigma", 963}, {"tau", 964}, {"upsilon", 965}, {"phi", 966}, {"chi", 967}, {"psi", 968},
    {"omega", 969}, {"thetasym", 977}, {"upsih", 978}, {"piv", 982},
    {"ensp", 8194}, {"emsp", 8195}, {"thinsp", 8201}, {"zwnj", 8204}, {"zwj", 8205}, {"lrm", 8206},
    {"rlm", 8207}, {"ndash", 8211}, {"mdash", 8212}, {"lsquo", 8216}, {"rsquo", 8217}, {"sbquo", 8218},
    {"ldquo", 8220}, {"rdquo", 8221}, {"bdquo", 8222}, {"dagger", 8224}, {"Dagger", 8225},
    {"bull", 8226}, {"hellip", 8230}, {"permil", 8240}, {"prime", 8242}, {"Prime", 8243},
    {"lsaquo", 8249}, {"rsaquo", 8250}, {"oline", 8254}, {"frasl", 8260}, {"euro", 8364},
    {"image", 8465}, {"weierp", 8472}, {"real", 8476}, {"trade", 8482}, {"alefsym", 8501},
    {"larr", 8592}, {"uarr", 8593}, {"rarr", 8594}, {"darr", 8595}, {"harr", 8596}, {"crarr", 8629},
    {"lArr", 8656}, {"uArr", 8657}, {"rArr", 8658}, {"dArr", 8659}, {"hArr", 8660},
    {"forall", 8704}, {"part", 8706}, {"exist", 8707}, {"empty", 8709}, {"nabla", 8711}, {"isin", 8712},
    {"notin", 8713}, {"ni", 8715}, {"prod", 8719}, {"sum", 8721}, {"minus", 8722}, {"lowast", 8727},
    {"radic", 8730}, {"prop", 8733}, {"infin", 8734}, {"ang", 8736}, {"and", 8743}, {"or", 8744},
    {"cap", 8745}, {"cup", 8746}, {"int", 8747}, {"there4", 8756}, {"sim", 8764}, {"cong", 8773},
    {"asymp", 8776}, {"ne", 8800}, {"equiv", 8801}, {"le", 8804}, {"ge", 8805}, {"sub", 8834},
    {"sup", 8835}, {"nsub", 8836}, {"sube", 8838}, {"supe", 8839}, {"oplus", 8853}, {"otimes", 8855},
    {"perp", 8869}, {"sdot", 8901}, {"lceil", 8968}, {"rceil", 8969}, {"lfloor", 8970}, {"rfloor", 8971},
    {"lang", 9001}, {"rang", 9002}, {"loz", 9674}, {"spades", 9824}, {"clubs", 9827}, {"hearts", 9829},
    {"diams", 9830},
};

struct EntityTables {
  // The keys are views of the string literals in kEntities, which live as long as the program, so
  // no copies are needed.
  std::unordered_map<std::string_view, uint16_t> exact;
  // Lowered names are built in a local string, so this map has to own its keys.
  std::unordered_map<std::string, uint16_t> lowered;  // first listed wins among case variants
  EntityTables() {
    for (const Entity& e : kEntities) {
      exact.emplace(e.name, e.code);
      std::string low(e.name);
      for (char& ch : low) ch = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
      // emplace leaves an existing key alone, which makes the table order matter. "Agrave" (192)
      // is listed before "agrave" (224), so "AGRAVE", which has no exact entry, resolves to 192.
      lowered.emplace(low, e.code);
    }
  }
};

// The local static is built once, on the first call, and C++ guards that construction against
// concurrent callers.
const EntityTables& Entities() {
  static const EntityTables tables;
  return tables;
}

// Windows-1252 bytes 0x80 to 0x9F; 0 where the code page leaves the byte undefined.
const uint16_t kAnsiHigh[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// A reference after "&": up to 8 characters and ";". Returns the code point, 0 when none.
uint32_t ReadReference(const char* p, size_t nAvail, size_t& nUsed) {
  size_t n = 0;
  // The limit is 9 so that the byte after an 8-character name can still be tested. For "thetasym;"
  // the loop stops at n = 8, on the semicolon.
  while (n < nAvail && n < 9 && p[n] != ';') {
    if (p[n] & 0x80) return 0;
    ++n;
  }
  // The bound is tested first, so p[n] is not read when the text ends before a semicolon.
  if (n >= nAvail || p[n] != ';' || n == 0 || n > 8) return 0;
  // Counts the semicolon but not the "&". It is set before the reference is resolved, so it means
  // something only when the result is not 0.
  nUsed = n + 1;
  if (p[0] == '#') {
    uint32_t v = 0;
    size_t i = 1;
    // For "#x41", n is 4 and the digits start at index 2, giving 4 * 16 + 1 = 65. A bare "#" or
    // "#x" has no digits and is refused below.
    const bool bHex = n > 1 && (p[1] == 'x' || p[1] == 'X');
    if (bHex) i = 2;
    if (i >= n) return 0;
    for (; i < n; ++i) {
      const char ch = p[i];
      int d;
      if (ch >= '0' && ch <= '9') d = ch - '0';
      else if (bHex && ch >= 'a' && ch <= 'f') d = ch - 'a' + 10;
      else if (bHex && ch >= 'A' && ch <= 'F') d = ch - 'A' + 10;
      else return 0;
      v = v * (bHex ? 16 : 10) + static_cast<uint32_t>(d);  // at most 8 digits: no overflow
    }
    return v;
  }
  // The exact spelling is tried first because case can tell entities apart: "Dagger" is 8225 and
  // "dagger" is 8224. The lowered map serves only spellings that are not listed.
  const std::string_view name(p, n);
  const EntityTables& t = Entities();
  auto it = t.exact.find(name);
  if (it != t.exact.end()) return it->second;
  std::string low(name);
  for (char& ch : low) ch = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
  auto lt = t.lowered.find(low);
  return lt != t.lowered.end() ? lt->second : 0;
}

}  // namespace

// ASCII and 0xA0 to 0xFF have the same number in both sets; the rest are searched for in the
// table, so 0x2122 is found at index 25 and becomes 0x99. Code points 0x80 to 0x9F have no byte
// here. On false, out is untouched.
bool xmldoc::AnsiFromCodePoint(uint32_t nCodePoint, char& out) {
  if (nCodePoint < 0x80 || (nCodePoint >= 0xA0 && nCodePoint <= 0xFF)) {
    out = static_cast<char>(nCodePoint);
    return true;
  }
  for (int i = 0; i < 32; ++i) {
    if (kAnsiHigh[i] && kAnsiHigh[i] == nCodePoint) {
      out = static_cast<char>(0x80 + i);
      return true;
    }
  }
  return false;
}

// The inverse of AnsiFromCodePoint. For an undefined byte such as 0x81 it returns false and sets
// nCodePoint to 0.
bool xmldoc::CodePointFromAnsi(unsigned char ch, uint32_t& nCodePoint) {
  if (ch < 0x80 || ch >= 0xA0) {
    nCodePoint = ch;
    return true;
  }
  nCodePoint = kAnsiHigh[ch - 0x80];
  return nCodePoint != 0;
}

// Decodes in a single pass and does not look at its own output again, so "&amp;lt;" becomes "&lt;"
// and not "<". A null pointer gives an empty string.
std::string UnescapeXmlText(const char* pText, size_t nLength) {
  std::string out;
  if (!pText) return out;
  out.reserve(nLength);
  for (size_t i = 0; i < nLength; ++i) {
    const char ch = pText[i];
    if (ch == '&') {
      size_t nUsed = 0;
      const uint32_t cp = ReadReference(pText + i + 1, nLength - i - 1, nUsed);
      char ansi;
      // A reference that is unknown, or has no byte in the code page, is left as written: the "&"
      // is copied and the scan goes on after it. "&alpha;" therefore comes through unchanged.
      if (cp != 0 && xmldoc::AnsiFromCodePoint(cp, ansi)) {
        out += ansi;
        // Lands on the semicolon; the loop's own increment then steps past it.
        i += nUsed;
        continue;
      }
    }
    out += ch;
  }
  return out;
}

std::string UnescapeXmlText(const char* psz) { return UnescapeXmlText(psz, psz ? std::strlen(psz) : 0); }

// Always escapes '<' and '>', while quotes change only with kXmlInsertQuotes. An "&" is escaped
// too, unless kXmlInsertKeepRefs is set and it begins something shaped like a reference.
std::string EscapeXmlText(const std::string& text, uint32_t nFlags) {
  std::string out;
  out.reserve(text.size() + text.size() / 10 + 7);
  const size_t n = text.size();
  auto isRefStart = [](unsigned char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '#' || ch == ':' || ch == '_' || ch >= 0x80;
  };
  auto isRefChar = [](unsigned char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
           ch == '.' || ch == ':' || ch == '_' || ch >= 0x80;
  };
  for (size_t i = 0; i < n; ++i) {
    const char ch = text[i];
    switch (ch) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'':
        if (nFlags & kXmlInsertQuotes) out += "&apos;";
        else out += ch;
        break;
      case '"':
        if (nFlags & kXmlInsertQuotes) out += "&quot;";
        else out += ch;
        break;
      case '&': {
        // Only the shape is checked, not whether the entity exists: "&foo;" is kept, while "& b"
        // and "&copy" without a semicolon get "&amp;". Without the flag, "&lt;" becomes
        // "&amp;lt;".
        if ((nFlags & kXmlInsertKeepRefs) && i + 1 < n && isRefStart(static_cast<unsigned char>(text[i + 1]))) {
          size_t j = i + 2;
          while (j < n && isRefChar(static_cast<unsigned char>(text[j]))) ++j;
          if (j < n && text[j] == ';') {
            // Copies from "&" through the semicolon in one piece. The break then leaves the
            // switch, so the "&amp;" below is not added as well.
            out.append(text, i, j + 1 - i);
            i = j;
            break;
          }
        }
        out += "&amp;";
        break;
      }
      default: out += ch;
    }
  }
  return out;
}

// Wraps any text, splitting it into several sections where it holds the terminator itself.
std::string WrapCData(const std::string& text) {
  std::string out = "<![CDATA[";
  size_t from = 0;
  for (;;) {
    const size_t at = text.find("]]>", from);
    if (at == std::string::npos) break;
    out.append(text, from, at - from);
    // The split falls between "]]" and ">", so neither section contains the full terminator as
    // content. "a]]>b" becomes "<![CDATA[a]]]]><![CDATA[>b]]>", whose two contents join up to the
    // original.
    out += "]]]]><![CDATA[>";
    from = at + 3;
  }
  out.append(text, from, std::string::npos);
  out += "]]>";
  return out;
}

// Builds the markup for a single node. On false, markup is left as it was.
bool BuildNodeText(int nNodeType, const std::string& text, std::string& markup) {
  switch (nNodeType) {
    case kXmlNodeElement: markup = "<" + text + "/>"; return true;
    case kXmlNodeText:
    case kXmlNodeWhitespace: markup = EscapeXmlText(text, 0); return true;
    case kXmlNodeCData:
      // Refused rather than split as in WrapCData, because a split would give two nodes where one
      // was asked for.
      if (text.find("]]>") != std::string::npos) return false;
      markup = "<![CDATA[" + text + "]]>";
      return true;
    case kXmlNodeProcessingInstruction:
      // A "?>" inside would end the instruction early and turn the rest into markup.
      if (text.find("?>") != std::string::npos) return false;
      markup = "<?" + text + "?>";
      return true;
    case kXmlNodeComment:
      if (text.find("-->") != std::string::npos) return false;
      markup = "<!--" + text + "-->";
      return true;
    case kXmlNodeDoctype: {
      // Written as it stands, so it must be one declaration and nothing more: anything else would
      // put markup in the text that the index does not describe.
      XmlScanCursor c;
      c.pText = text.data();
      c.nEnd = static_cast<int32_t>(text.size());
      XmlMarkupToken t;
      // The size is tested first, so a length that did not fit the cast above never reaches the
      // tokenizer. The cursor must also stop at the very end: "<!DOCTYPE a><b/>" parses as a
      // DOCTYPE but stops at 12 of 16, and is refused.
      if (text.size() > INT32_MAX / 2 || ParseMarkupNode(c, t) != kXmlNodeDoctype || c.nScan != c.nEnd) return false;
      markup = text;
      return true;
    }
    default: return false;
  }
}
