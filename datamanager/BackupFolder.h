#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "platform/ConfinedFile.h"

// The folder of a backup or restore request. A client names it by a text; the folder must lie
// beneath one of the backup roots, the Data Manager's setting "backuproots": roots separated by
// ';', each absolute or relative to the product's data folder (the folder that holds "Data/").
// By default "Backups" beside "Data", "/media" and "/mnt".
//
// The text: '\' is read as '/'; a relative text lies beneath the first root; an absolute one
// must lie beneath one of the roots. Refused: an empty text, a NUL, "..", a Windows drive path
// ("C:\..."), the root itself, an absolute folder outside every root, and a symbolic link at
// any level below the root (a link could lead out of it). The roots themselves are the
// operator's own and may hold links.
namespace backupfolder {

constexpr const char* kRootsSetting = "backuproots";
constexpr const char* kDefaultRoots = "Backups;/media;/mnt";

// The roots of the setting text as absolute paths without a trailing '/'; entries that are
// empty or hold ".." or a NUL are left out.
std::vector<std::string> ParseRoots(const std::string& strSetting, const std::string& strProductFolder);

// Where a text leads: the root it lies beneath and the folder names below that root.
struct SResolved {
  size_t nRoot = 0;
  std::vector<std::string> names;
  std::string strPath;  // the root and the names joined by '/'
};

// The text's folder beneath the roots, or false with the reason in strWhy. Touches no file.
bool Resolve(const std::string& strText, const std::vector<std::string>& roots, SResolved& resolved,
             std::string& strWhy);

}  // namespace backupfolder

// A backup folder held open: everything done in it goes through its handle, so it stays the
// folder that was checked.
class CBackupFolder {
 public:
  // Resolves the text and opens its folder, level by level from the root without following a
  // link. bCreate makes the missing levels (and a missing root). False with GetError().
  bool Open(const std::string& strText, const std::vector<std::string>& roots, bool bCreate);

  const std::string& GetPath() const { return m_strPath; }
  const std::string& GetError() const { return m_strError; }
  int GetHandle() const { return m_folder.GetHandle(); }
  const platform::CConfinedFolder& GetFolder() const { return m_folder; }

 private:
  bool Fail(const std::string& strWhy);

  platform::CConfinedFolder m_folder;
  std::string m_strPath;
  std::string m_strError;
};
