/*
 * Turns a client's folder text into an open folder beneath a configured root. The work has two
 * halves: pure text handling, where ParseRoots normalises the setting and Resolve picks a root and
 * the names below it, and CBackupFolder::Open, which walks those names on disk. Both halves share
 * SplitNames, so roots and requests are compared as lists of whole names. The roots passed to Open
 * must be the list that Resolve indexes, since the result refers to its root by position.
 */
#include "datamanager/BackupFolder.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/FileTransfer.h"

namespace backupfolder {

namespace {

constexpr size_t kMaxNameBytes = 255;

// The names of a '/'-separated path, empty and "." names skipped; false for "..", a NUL, a
// name too long or a path too deep.
bool SplitNames(const std::string& strPath, std::vector<std::string>& names) {
  names.clear();
  if (strPath.find('\0') != std::string::npos) return false;
  size_t nStart = 0;
  // The '<=' allows one last pass at the end of the text, which yields an empty name that is
  // skipped: "/media/usb/" gives "media" and "usb". On false, names may hold the part read so far.
  while (nStart <= strPath.size()) {
    size_t nEnd = strPath.find('/', nStart);
    if (nEnd == std::string::npos) nEnd = strPath.size();
    const std::string strName = strPath.substr(nStart, nEnd - nStart);
    nStart = nEnd + 1;
    if (strName.empty() || strName == ".") continue;
    if (strName == ".." || strName.size() > kMaxNameBytes || names.size() >= platform::kMaxConfinedDepth) return false;
    names.push_back(strName);
  }
  return true;
}

// Each name gets a '/' in front, so {"media", "usb"} from 0 gives "/media/usb" and an empty list
// gives "".
std::string Join(const std::vector<std::string>& names, size_t nFirst) {
  std::string strPath;
  for (size_t i = nFirst; i < names.size(); ++i) strPath += "/" + names[i];
  return strPath;
}

bool IsDrivePath(const std::string& strText) {
  return strText.size() >= 2 && strText[1] == ':' &&
         ((strText[0] >= 'A' && strText[0] <= 'Z') || (strText[0] >= 'a' && strText[0] <= 'z'));
}

}  // namespace

std::vector<std::string> ParseRoots(const std::string& strSetting, const std::string& strProductFolder) {
  std::vector<std::string> roots;
  size_t nStart = 0;
  while (nStart <= strSetting.size()) {
    size_t nEnd = strSetting.find(';', nStart);
    if (nEnd == std::string::npos) nEnd = strSetting.size();
    std::string strRoot = strSetting.substr(nStart, nEnd - nStart);
    nStart = nEnd + 1;
    std::replace(strRoot.begin(), strRoot.end(), '\\', '/');
    if (strRoot.empty()) continue;
    // A relative root is still dropped below if the product folder is not absolute itself.
    if (strRoot[0] != '/') strRoot = strProductFolder + "/" + strRoot;
    std::vector<std::string> names;
    if (strRoot[0] != '/' || !SplitNames(strRoot, names)) continue;
    // Rebuilding from the names makes "/mnt/" and "/mnt/./" the same root. Order is kept, because
    // the first root takes the relative texts.
    const std::string strNormal = names.empty() ? std::string("/") : Join(names, 0);
    if (std::find(roots.begin(), roots.end(), strNormal) == roots.end()) roots.push_back(strNormal);
  }
  return roots;
}

bool Resolve(const std::string& strText, const std::vector<std::string>& roots, SResolved& resolved,
             std::string& strWhy) {
  resolved = SResolved();
  if (strText.empty()) return strWhy = "the folder text is empty", false;
  if (strText.find('\0') != std::string::npos) return strWhy = "the folder text holds a NUL", false;
  std::string strPath = strText;
  std::replace(strPath.begin(), strPath.end(), '\\', '/');
  // Without this check "C:/x" would count as relative and land in a folder "C:" beneath the first
  // root.
  if (IsDrivePath(strPath)) return strWhy = "a drive path lies outside the backup roots", false;
  std::vector<std::string> names;
  if (!SplitNames(strPath, names)) return strWhy = "the folder text holds '..', or a name too long", false;
  if (roots.empty()) return strWhy = "there is no backup root", false;

  if (strPath[0] != '/') {
    resolved.nRoot = 0;
    resolved.names = names;
  } else {
    // The longest root that the path lies strictly beneath.
    size_t nBest = 0;
    bool bFound = false;
    for (size_t i = 0; i < roots.size(); ++i) {
      std::vector<std::string> rootNames;
      // The size test also keeps std::equal within names. With roots "/media" and "/media/usb",
      // the text "/media/usb/a" leaves {"a"} under the second, while "/media/usb" itself leaves
      // {"usb"} under the first.
      if (!SplitNames(roots[i], rootNames) || rootNames.size() >= names.size()) continue;
      if (!std::equal(rootNames.begin(), rootNames.end(), names.begin())) continue;
      if (!bFound || rootNames.size() > nBest) {
        nBest = rootNames.size();
        resolved.nRoot = i;
        bFound = true;
      }
    }
    if (!bFound) return strWhy = "the folder lies outside the backup roots", false;
    resolved.names.assign(names.begin() + static_cast<std::ptrdiff_t>(nBest), names.end());
  }
  // Reached by a relative text such as "."; an absolute match leaves at least one name.
  if (resolved.names.empty()) return strWhy = "the folder text names no folder beneath a backup root", false;
  const std::string& strRoot = roots[resolved.nRoot];
  resolved.strPath = (strRoot == "/" ? std::string() : strRoot) + Join(resolved.names, 0);
  return true;
}

}  // namespace backupfolder

// Drops the open folder but keeps m_strPath, which is empty only if the text did not resolve.
bool CBackupFolder::Fail(const std::string& strWhy) {
  m_strError = strWhy;
  m_folder = platform::CConfinedFolder();
  return false;
}

bool CBackupFolder::Open(const std::string& strText, const std::vector<std::string>& roots, bool bCreate) {
  m_strError.clear();
  m_strPath.clear();
  m_folder = platform::CConfinedFolder();
  backupfolder::SResolved resolved;
  std::string strWhy;
  if (!backupfolder::Resolve(strText, roots, resolved, strWhy)) return Fail(strWhy);
  m_strPath = resolved.strPath;
  const std::string& strRoot = roots[resolved.nRoot];
  platform::CConfinedFolder current;
  platform::EConfinedResult eResult = current.Open(strRoot, "");
  if (eResult == platform::EConfinedResult::kNotFound && bCreate) {
    std::error_code ec;
    // The error code is ignored because the second Open decides.
    std::filesystem::create_directories(strRoot, ec);
    eResult = current.Open(strRoot, "");
  }
  if (eResult != platform::EConfinedResult::kOk) return Fail("the backup root " + strRoot + " cannot be opened");
  // Each level is opened through its parent's handle, not by full path. Levels made before a
  // failure stay on disk.
  for (const std::string& strName : resolved.names) {
    platform::CConfinedFolder child;
    std::string strError;
    switch (platform::OpenChildFolder(current, strName, bCreate, child, &strError)) {
      case platform::EConfinedResult::kOk:
        break;
      case platform::EConfinedResult::kNotFound:
        return Fail("the folder " + m_strPath + " does not exist");
      case platform::EConfinedResult::kRefused:
        return Fail("'" + strName + "' in " + m_strPath + " is a symbolic link or not a folder");
      default:
        return Fail(strError.empty() ? "the folder " + m_strPath + " cannot be opened" : strError);
    }
    current = std::move(child);
  }
  // Set only after the last level, so a failed Open never exposes a folder halfway down.
  m_folder = std::move(current);
  return true;
}
