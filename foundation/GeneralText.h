#pragma once
#include <cstdint>
#include <string>

#include "foundation/XmlEscape.h"

// General text helpers. Texts inside the system are in the local code page (Windows-1252);
// the escaping helpers built on ReplaceChars give UTF-8.

// Copies the text, replacing each character found in pszSet by the text at the same index of
// ppszTable, and converts the result from the local code page to UTF-8.
std::string ReplaceChars(const char* pszText, const char* const* ppszTable, const char* pszSet);
// The five XML entities of XmlEscape, in UTF-8.
std::string XmlEscapeTable(const char* pszText);
// A JSON string body in UTF-8: double quote and backslash escaped, and control characters
// as \b \f \n \r \t or \u00XX, so that any text gives valid JSON.
std::string JsonEscape(const char* pszText);

// One code point in UTF-8.
void AppendUtf8(std::string& out, uint32_t cp);

// The local code page (Windows-1252) to UTF-8.
std::string AnsiToUtf8(const std::string& text);

// Replaces every occurrence, going on after each inserted text; an empty search text leaves
// the text alone.
void ReplaceAll(std::string& text, const std::string& strSearch, const std::string& strReplacement);

// The text before the first separator, removed from the rest together with the separator.
// Without a separator the whole rest less its first CR and first LF, and the rest becomes
// empty. When the rest is already empty: an empty token and bEnd set.
std::string SplitToken(std::string& rest, char cSeparator, bool& bEnd);

// ASCII case only, as the C locale does.
void ToLowerInPlace(std::string& text);
std::string ToUpper(const std::string& text);

// The bound when the value lies outside [nLow, nHigh], else the value.
int Clamp(int nLow, int nHigh, int nValue);

// Blank removal at either end (a text of blanks alone becomes empty).
void TrimRight(std::string& text);
void TrimLeft(std::string& text);
// Removes every occurrence of each character of the set.
void RemoveChars(std::string& text, const char* pszSet);
// Doubles every '&' (menu and label texts show a single '&' as an accelerator).
std::string DoubleAmpersands(const std::string& text);
// Makes a text usable as a file name: a leading blank becomes '_'; each of the characters
// " * / : < > ? [ ] { } | and the backslash becomes a blank, or '_' in the first position.
void MakeFileNameText(std::string& text);
