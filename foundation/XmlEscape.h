#pragma once
#include <string>

// < & > ' " to their five XML entities (text stays in the local code page).
// The text forms end at the first NUL; the std::string forms take every byte, NUL included.
std::string XmlEscape(const char* psz);
std::string XmlEscape(const std::string& s);
// The inverse, in one pass: "&lt;&amp;lt;" gives "<&lt;"; an unknown entity is copied as it is.
std::string XmlUnescape(const char* psz);
std::string XmlUnescape(const std::string& s);
