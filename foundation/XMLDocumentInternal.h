#pragma once
// Helpers shared by the files of CXMLDocument; not for other users.
#include <cstdint>
#include <string>

namespace xmldoc {

inline bool IsWhite(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }

// Characters that end a name token (and a tag name) besides white space.
inline bool IsNameDelimiter(char ch) {
  switch (ch) {
    case '<': case '>': case '=': case '\\': case '/': case '?': case '!': case '"': case '\'': case ';':
      return true;
    default:
      return false;
  }
}

// The one name rule of the document. The tokenizer opens a start tag only at a name start
// character (an ASCII letter, "_", ":" or any byte from "a" up, which takes in every byte of the
// upper half of the code page) and ends a tag name at white space or a delimiter; the readers end
// names at the same characters. The editors write only names that the tokenizer reads back whole
// (IsXmlName), so an edit never leaves text that the next parse rejects.
inline bool IsNameStartChar(char ch) {
  const unsigned char u = static_cast<unsigned char>(ch);
  return (u >= 'A' && u <= 'Z') || u == '_' || u == ':' || u >= 0x61;
}
inline bool EndsName(char ch) { return IsWhite(ch) || IsNameDelimiter(ch); }
// A name the editors may write: a name start character, then characters that do not end a name.
// Control bytes, DEL and "&" are kept out as well: the tokenizer would read them, but they are
// not characters of a name in any XML reader.
bool IsXmlName(const char* p, size_t n);
inline bool IsXmlName(const std::string& name) { return IsXmlName(name.data(), name.size()); }

// A name token: white space is skipped, then the token runs to white space or one of
// <>=\/?!"'; and a token that starts with one of those is that one character. False at the end.
bool ReadNameToken(const char* s, int32_t nFrom, int32_t nEnd, int32_t& nTokStart, int32_t& nTokLen);

// The token equals the name when the name's first nLen bytes equal it and the name goes on with
// its end, a blank or one of =/[] (so a name can be given as a piece of a path).
bool TokenEquals(const char* pTok, int32_t nLen, const char* pszName, bool bIgnoreCase);
// Two tokens of the same kind (tag names) are equal.
bool TokensEqual(const char* a, int32_t na, const char* b, int32_t nb, bool bIgnoreCase);

struct AttributeHit {
  bool bFound = false;
  bool bNoValue = false;        // written without a value: reads as its own name
  int32_t nNameStart = 0, nNameLength = 0;
  int32_t nValueStart = 0, nValueLength = 0;
  int32_t nReplaceStart = 0, nReplaceEnd = 0;  // the value with its quotes
  int32_t nWhiteStart = 0, nWhiteLength = 0;   // white space in front of the name
  int32_t nInsertAt = 0;        // after the last attribute, where a new one goes
};

// Searches the attributes of a tag whose text lies in [nFrom, nEnd): nFrom is just after "<" (or
// "<?"); the first token is the tag name or target.
bool FindAttribute(const char* s, int32_t nFrom, int32_t nEnd, const char* pszName, bool bIgnoreCase,
                   AttributeHit& hit);

// The Windows-1252 byte of a Unicode code point; false when the code page has none.
bool AnsiFromCodePoint(uint32_t nCodePoint, char& out);
// The Unicode code point of a Windows-1252 byte; false for the five bytes it leaves undefined.
bool CodePointFromAnsi(unsigned char ch, uint32_t& nCodePoint);

std::string FormatInt(long long n);

}  // namespace xmldoc
