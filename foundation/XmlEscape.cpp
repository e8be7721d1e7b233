#include "foundation/XmlEscape.h"

#include <cstring>

std::string XmlEscape(const char* psz) {
  std::string out;
  if (!psz) return out;
  const size_t n = std::strlen(psz);
  out.reserve(n + n / 10 + 7);
  for (const char* p = psz; *p; ++p) {
    switch (*p) {
      case '<': out += "&lt;"; break;
      case '&': out += "&amp;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&apos;"; break;
      case '"': out += "&quot;"; break;
      default: out += *p;
    }
  }
  return out;
}

std::string XmlUnescape(const char* psz) {
  static const struct { const char* name; char ch; } kEntities[] = {
      {"lt;", '<'}, {"amp;", '&'}, {"gt;", '>'}, {"apos;", '\''}, {"quot;", '"'}};
  std::string out;
  if (!psz) return out;
  const size_t n = std::strlen(psz);
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (psz[i] == '&') {
      bool bMatched = false;
      for (const auto& e : kEntities) {
        const size_t len = std::strlen(e.name);
        if (i + 1 + len <= n && std::memcmp(psz + i + 1, e.name, len) == 0) {
          out += e.ch;
          i += len;
          bMatched = true;
          break;
        }
      }
      if (bMatched) continue;
    }
    out += psz[i];
  }
  return out;
}
