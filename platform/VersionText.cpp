/*
 * Builds version texts from two system sources: the kernel release that uname reports, and the
 * real file name behind a loaded library. Both are cut into numbers by TakeNumber, which moves the
 * caller's position past the digits and leaves the dots to the caller. A failure is told inside
 * the returned text, and nothing is kept between calls.
 */
#include "platform/VersionText.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/utsname.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <filesystem>

namespace platform {

namespace {

// The leading decimal number of the text from nPos on, and nPos past it; 0 when none.
int TakeNumber(const std::string& strText, size_t& nPos) {
  long n = 0;
  while (nPos < strText.size() && std::isdigit(static_cast<unsigned char>(strText[nPos]))) {
    // n grows only while below 100000000, so it never passes 999999999 and fits an int; further
    // digits are dropped, but nPos still moves past them.
    if (n < 100000000) n = n * 10 + (strText[nPos] - '0');
    ++nPos;
  }
  return static_cast<int>(n);
}

// "1.2.13" from "libz.so.1.2.13": the dotted numbers after ".so."; empty when there are none.
std::string VersionOfFileName(const std::string& strName) {
  const size_t nSo = strName.find(".so.");
  if (nSo == std::string::npos) return std::string();
  std::string strVersion;
  size_t nPos = nSo + 4;
  while (nPos < strName.size() && std::isdigit(static_cast<unsigned char>(strName[nPos]))) {
    if (!strVersion.empty()) strVersion += '.';
    strVersion += std::to_string(TakeNumber(strName, nPos));
    if (nPos < strName.size() && strName[nPos] == '.') ++nPos;
  }
  return strVersion;
}

}  // namespace

std::string GetWindowsVersionText() {
  utsname names{};
  if (::uname(&names) != 0) return "System version  : unknown";
  const std::string strRelease = names.release;
  size_t nPos = 0;
  const int nMajor = TakeNumber(strRelease, nPos);
  // "5.15.0-91-generic" gives 5, 15 and 0; a part that is missing counts as 0.
  if (nPos < strRelease.size() && strRelease[nPos] == '.') ++nPos;
  const int nMinor = TakeNumber(strRelease, nPos);
  if (nPos < strRelease.size() && strRelease[nPos] == '.') ++nPos;
  const int nPatch = TakeNumber(strRelease, nPos);
  return std::string(names.sysname) + " version  : " + std::to_string(nMajor) + "." + std::to_string(nMinor) +
         " Build " + std::to_string(nPatch) + ", " + strRelease + ", " + names.machine;
}

std::string GetDllVersionText(const std::string& strLibrary) {
  const std::string strNotLoaded = "Could not load DLL";
  if (strLibrary.empty()) return strNotLoaded;
  void* pHandle = ::dlopen(strLibrary.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!pHandle) return strNotLoaded;
  std::string strPath;
  link_map* pMap = nullptr;
  if (::dlinfo(pHandle, RTLD_DI_LINKMAP, &pMap) == 0 && pMap && pMap->l_name && *pMap->l_name) {
    char szReal[PATH_MAX];
    // The path is copied before dlclose, because the link map belongs to the loader and may go
    // with the handle. If the links cannot be resolved, the loader's own path serves.
    strPath = ::realpath(pMap->l_name, szReal) ? szReal : pMap->l_name;
  }
  ::dlclose(pHandle);
  if (strPath.empty()) return strNotLoaded;
  const std::string strVersion = VersionOfFileName(std::filesystem::path(strPath).filename().string());
  return (strVersion.empty() ? strNotLoaded : strVersion) + ", " + strPath;
}

}  // namespace platform
