/*
 * Turns the text of a merge definition's attributes into bounded numbers and settings. The decimal
 * integer readers share one scanner that returns a wide value, which each of them then clamps to
 * its own type; hexadecimal source ids are scanned separately. The collector settings are put
 * together from these readers, and a separate test decides which competitor fields may combine
 * rows.
 */
#include "results/MergeDefinition.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "foundation/NumberFormat.h"
#include "foundation/XMLDocument.h"

namespace mergedef {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Blanks, a sign, then decimal digits; the magnitude stops growing once it passes the limit.
int64_t ReadLeading(const std::string& strText, int64_t nLimit) {
  size_t i = 0;
  while (i < strText.size() && IsBlank(strText[i])) ++i;
  bool bNegative = false;
  if (i < strText.size() && (strText[i] == '+' || strText[i] == '-')) bNegative = strText[i++] == '-';
  int64_t n = 0;
  for (; i < strText.size() && strText[i] >= '0' && strText[i] <= '9'; ++i) {
    // Digits past the limit are consumed but no longer added, so n cannot overflow. With the limit
    // 65536, the text 9999999 stops at 99999, which is still above 65535 and so is clamped by the
    // caller.
    if (n <= nLimit) n = n * 10 + (strText[i] - '0');
  }
  return bNegative ? -n : n;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int32_t ReadInt(const std::string& strText) {
  // The limit 2^32 lies beyond both int32 bounds, so a number cut short there is still recognised
  // as out of range.
  const int64_t n = ReadLeading(strText, int64_t{1} << 32);
  if (n > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (n < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(n);
}

uint16_t ReadUInt16(const std::string& strText) {
  const int64_t n = ReadLeading(strText, 0x10000);
  // "-1" gives 0 here; a plain cast would turn it into 65535.
  if (n < 0) return 0;
  return n > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(n);
}

double ReadDouble(const std::string& strText) { return ParseDouble(strText.c_str()); }

uint32_t ReadSourceId(const std::string& strText) {
  size_t i = 0;
  while (i < strText.size() && IsBlank(strText[i])) ++i;
  bool bNegative = false;
  if (i < strText.size() && (strText[i] == '+' || strText[i] == '-')) bNegative = strText[i++] == '-';
  // The prefix is skipped only when a hexadecimal digit follows it. A bare "0x" reads the 0, stops
  // at the x and gives 0.
  if (i + 2 < strText.size() && strText[i] == '0' && (strText[i + 1] == 'x' || strText[i + 1] == 'X') &&
      HexDigit(strText[i + 2]) >= 0)
    i += 2;
  uint64_t n = 0;
  for (; i < strText.size() && HexDigit(strText[i]) >= 0; ++i) {
    n = n * 16 + static_cast<uint64_t>(HexDigit(strText[i]));
    // Pinned again after each further digit, so a text of any length cannot wrap round to a valid
    // id.
    if (n > 0xFFFFFFFFu) n = 0x100000000ull;
  }
  if (n > 0xFFFFFFFFu) return 0xFFFFFFFFu;
  const auto nValue = static_cast<uint32_t>(n);
  // As the conversion does: a minus sign negates in the unsigned type.
  return bNegative ? 0u - nValue : nValue;
}

int64_t ClampToInt64(double d) {
  // NaN fails both comparisons below, and casting it to an integer is undefined, so it is caught
  // first.
  if (std::isnan(d)) return 0;
  // 2^63 is exact as a double; anything at or above it does not fit.
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

int32_t ClampToInt32(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (d <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(d);
}

bool IsDuplicateKey(const std::string& strKey) {
  static const char* const kKeys[] = {"registration", "driverregistration", "firstname", "lastname",
                                      "name",         "no",                 "category",  "noclass"};
  for (const char* pszKey : kKeys)
    if (strKey == pszKey) return true;
  static const std::string kAdditional = "additional";
  if (strKey.size() <= kAdditional.size() || strKey.compare(0, kAdditional.size(), kAdditional) != 0) return false;
  bool bNonZero = false;
  for (size_t i = kAdditional.size(); i < strKey.size(); ++i) {
    if (strKey[i] < '0' || strKey[i] > '9') return false;
    // "additional0" and "additional00" are refused, "additional10" is accepted.
    bNonZero = bNonZero || strKey[i] != '0';
  }
  return bNonZero;
}

SCollectorSettings SCollectorSettings::Read(const CXMLDocument& document) {
  SCollectorSettings settings;
  settings.strDuplicate = document.GetAttribute("duplicate");
  const std::string strMethod = document.GetAttribute("method");
  // Any other text, the empty one included, leaves the default kMethodBest.
  if (strMethod == "max") settings.nMethod = kMethodMax;
  else if (strMethod == "avg") settings.nMethod = kMethodAverage;
  else if (strMethod == "sum") settings.nMethod = kMethodSum;
  const uint16_t nBestX = ReadUInt16(document.GetAttribute("bestx"));
  settings.nBestX = nBestX == 0 ? 0xFFFF : nBestX;
  // Only the number 1 switches the option on; "2" and "true" leave it off.
  settings.bDropMax = ReadInt(document.GetAttribute("dropmax")) == 1;
  settings.bDescending = ReadInt(document.GetAttribute("descending")) == 1;
  settings.nTieSolver = ReadInt(document.GetAttribute("tiesolvertype"));
  return settings;
}

}  // namespace mergedef
