#pragma once
#include <string>

// < & > ' " to their five XML entities (text stays in the local code page).
std::string XmlEscape(const char* psz);
inline std::string XmlEscape(const std::string& s) { return XmlEscape(s.c_str()); }
// The inverse, in one pass: "&lt;&amp;lt;" gives "<&lt;"; an unknown entity is copied as it is.
std::string XmlUnescape(const char* psz);
inline std::string XmlUnescape(const std::string& s) { return XmlUnescape(s.c_str()); }
