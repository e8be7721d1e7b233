#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// Locale-independent number texts: a point is always the decimal separator, whatever the
// process locale says. Parsers accept surrounding blanks and an optional sign and refuse
// anything else, so a value that is not a number is reported, never read as 0.
bool ParseInt64(std::string_view text, int64_t& value);
bool ParseDouble(std::string_view text, double& value);
// Fixed notation with the given number of decimals ("%0.*f" in the C locale).
std::string FormatFixed(double value, int nDecimals);
std::string FormatInt64(int64_t value);
std::string FormatUInt64(uint64_t value);
