/*
 * Escapes the five XML special characters and turns them back. Each public overload reduces its
 * input to a pointer and a length, a null text giving an empty string, and one file-local worker
 * per direction does the single pass.
 */
#include "foundation/XmlEscape.h"

#include <cstring>

namespace {

std::string Escape(const char* p, size_t n) {
  std::string out;
  out.reserve(n + n / 10 + 7);
  for (size_t i = 0; i < n; ++i) {
    switch (p[i]) {
      case '<': out += "&lt;"; break;
      case '&': out += "&amp;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&apos;"; break;
      case '"': out += "&quot;"; break;
      default: out += p[i];
    }
  }
  return out;
}

std::string Unescape(const char* p, size_t n) {
  static const struct { const char* name; char ch; } kEntities[] = {
      {"lt;", '<'}, {"amp;", '&'}, {"gt;", '>'}, {"apos;", '\''}, {"quot;", '"'}};
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (p[i] == '&') {
      bool bMatched = false;
      for (const auto& e : kEntities) {
        const size_t len = std::strlen(e.name);
        // The length test runs before memcmp, so nothing past the n bytes is compared: "&am" at
        // the end stays as it is.
        if (i + 1 + len <= n && std::memcmp(p + i + 1, e.name, len) == 0) {
          out += e.ch;
          // For "&lt;" at 0 this gives 3, and ++i goes on at 4.
          i += len;
          bMatched = true;
          break;
        }
      }
      if (bMatched) continue;
    }
    out += p[i];
  }
  return out;
}

}  // namespace

std::string XmlEscape(const char* psz) { return psz ? Escape(psz, std::strlen(psz)) : std::string(); }
std::string XmlEscape(const std::string& s) { return Escape(s.data(), s.size()); }
std::string XmlUnescape(const char* psz) { return psz ? Unescape(psz, std::strlen(psz)) : std::string(); }
std::string XmlUnescape(const std::string& s) { return Unescape(s.data(), s.size()); }
