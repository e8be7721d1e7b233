#pragma once
// Checks of a client view's exports shared by the test console's tests and the client view
// fuzz target: the XML loads with the foundation's parser and is well formed beyond what the
// parser checks (no control character, every element's attribute names unique name tokens, a
// blank after each attribute), and the JSON fragment, put between braces, reads as one JSON
// value. Each answers the empty text when the export is sound, else what is wrong.
#include <cctype>
#include <cstring>
#include <set>
#include <string>

#include "foundation/XMLDocument.h"

namespace exportcheck {

// A small JSON reader: true when the text is one JSON value and nothing more.
class CJson {
 public:
  explicit CJson(const std::string& s) : m_s(s) {}
  bool Whole() {
    Blank();
    if (!Value(0)) return false;
    Blank();
    return m_i == m_s.size();
  }

 private:
  void Blank() {
    while (m_i < m_s.size() && (m_s[m_i] == ' ' || m_s[m_i] == '\n' || m_s[m_i] == '\r' || m_s[m_i] == '\t')) ++m_i;
  }
  bool Take(char c) {
    Blank();
    if (m_i < m_s.size() && m_s[m_i] == c) return ++m_i, true;
    return false;
  }
  bool String() {
    if (!Take('"')) return false;
    while (m_i < m_s.size()) {
      const auto c = static_cast<unsigned char>(m_s[m_i++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (m_i >= m_s.size()) return false;
      const char e = m_s[m_i++];
      if (e == 'u') {
        for (int k = 0; k < 4; ++k, ++m_i)
          if (m_i >= m_s.size() || !std::isxdigit(static_cast<unsigned char>(m_s[m_i]))) return false;
      } else if (!std::strchr("\"\\/bfnrt", e)) {
        return false;
      }
    }
    return false;
  }
  bool Value(int nDepth) {
    if (nDepth > 8) return false;
    Blank();
    if (m_i < m_s.size() && m_s[m_i] == '"') return String();
    if (Take('[')) {
      if (Take(']')) return true;
      do {
        if (!Value(nDepth + 1)) return false;
      } while (Take(','));
      return Take(']');
    }
    if (Take('{')) {
      if (Take('}')) return true;
      do {
        Blank();
        if (!String() || !Take(':') || !Value(nDepth + 1)) return false;
      } while (Take(','));
      return Take('}');
    }
    return false;
  }
  const std::string& m_s;
  size_t m_i = 0;
};

inline std::string XmlFault(const std::string& strXml) {
  CXMLDocument document;
  if (!document.LoadString(strXml)) return "XML does not load: " + document.GetResultText();
  for (const char c : strXml)
    if (static_cast<unsigned char>(c) < 0x20) return "control character in the XML";
  size_t nAt = 0;
  while ((nAt = strXml.find('<', nAt)) != std::string::npos) {
    const size_t nEnd = strXml.find('>', nAt);
    if (nEnd == std::string::npos) return "element not closed";
    const std::string strTag = strXml.substr(nAt + 1, nEnd - nAt - 1);
    nAt = nEnd;
    std::set<std::string> names;
    size_t i = strTag.find(' ');
    while (i != std::string::npos && i + 1 < strTag.size() && strTag[i + 1] != '/') {
      const size_t nEq = strTag.find("=\"", i + 1);
      if (nEq == std::string::npos) return "attribute without a value";
      const std::string strName = strTag.substr(i + 1, nEq - i - 1);
      if (strName.empty() || !(std::isalpha(static_cast<unsigned char>(strName[0])) || strName[0] == '_'))
        return "attribute name " + strName;
      for (const char c : strName)
        if (!std::isalnum(static_cast<unsigned char>(c)) && !std::strchr("_-.", c)) return "attribute name " + strName;
      if (!names.insert(strName).second) return "attribute repeated: " + strName;
      const size_t nClose = strTag.find('"', nEq + 2);
      if (nClose == std::string::npos) return "attribute value open";
      i = nClose + 1;
      if (i < strTag.size() && strTag[i] != ' ') return "no blank after an attribute";
    }
  }
  return std::string();
}

inline std::string JsonFault(const std::string& strFragment) {
  const std::string strJson = "{" + strFragment + "}";
  return CJson(strJson).Whole() ? std::string() : "JSON does not read: " + strJson;
}

}  // namespace exportcheck
