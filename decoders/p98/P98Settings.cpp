/*
 * Trims a guard text and hands it out only when seven plain digits remain, so " 0012345\n" yields
 * "0012345", leading zeros kept.
 */
#include "decoders/p98/P98Settings.h"

bool SP98Settings::ParseModeGuard(const std::string& strText, std::string& strGuard) {
  const size_t nFirst = strText.find_first_not_of(" \t\r\n");
  if (nFirst == std::string::npos) return false;
  const size_t nLast = strText.find_last_not_of(" \t\r\n");
  const std::string strDigits = strText.substr(nFirst, nLast - nFirst + 1);
  if (strDigits.size() != 7) return false;
  for (const char c : strDigits)
    if (c < '0' || c > '9') return false;
  strGuard = strDigits;
  return true;
}
