/*
 * Copies a process environment variable into a string; a null or unset name leaves strValue
 * untouched.
 */
#include "platform/Environment.h"

#include <cstdlib>
#include <cstring>

namespace platform {

bool GetEnvironmentText(const char* pszName, std::string& strValue, size_t nMax) {
  const char* psz = pszName ? std::getenv(pszName) : nullptr;
  if (!psz) return false;
  strValue.assign(psz, strnlen(psz, nMax));
  return true;
}

}  // namespace platform
