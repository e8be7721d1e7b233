/*
 * Converts numbers to and from text with from_chars and to_chars, which ignore the process locale.
 * Both parsers trim blanks, drop one leading plus and then require the conversion to use up all
 * that remains, and they write the caller's value only on success.
 */
#include "foundation/NumberText.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace {

std::string_view Trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

bool ParseInt64(std::string_view text, int64_t& value) {
  text = Trim(text);
  // from_chars accepts a minus but no plus, so the plus goes first; a lone "+" is then empty and
  // refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // "12 3" converts to 12 but stops before the end, so it is refused; 9223372036854775808 fails as
  // out of range.
  if (ec != std::errc() || ptr != text.data() + text.size()) return false;
  value = v;
  return true;
}

bool ParseDouble(std::string_view text, double& value) {
  text = Trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return false;
  value = v;
  return true;
}

std::string FormatFixed(double value, int nDecimals) {
  // The largest double has 309 digits before the point; with sign and point that leaves room for
  // 89 decimals. A result that does not fit gives an empty string.
  char buf[400];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, nDecimals);
  if (ec != std::errc()) return std::string();
  return std::string(buf, ptr);
}

std::string FormatInt64(int64_t value) {
  char buf[24];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  return std::string(buf, ptr);
}

std::string FormatUInt64(uint64_t value) {
  // The largest value takes 20 characters, so the conversion cannot fail.
  char buf[24];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  return std::string(buf, ptr);
}
