#pragma once
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

// The leading decimal number of an attribute text, as atoi reads it (blanks, a sign, digits;
// what follows is ignored; no digits give 0), held inside int instead of overflowing.
inline int ParseLeadingInt(const std::string& strText) {
  errno = 0;
  const long n = std::strtol(strText.c_str(), nullptr, 10);
  if (n > INT_MAX) return INT_MAX;
  if (n < INT_MIN) return INT_MIN;
  return static_cast<int>(n);
}
