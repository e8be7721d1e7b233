#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "platform/ConfinedFile.h"

// Whole files moved between folders for the data files, their backups and restores. Every
// write lands atomically (a temporary file beside the target, flushed, renamed over it, the
// folder flushed), so a crash or a full disk never leaves a torn copy.
namespace platform {

// Why a whole-file read ended.
enum class EFileRead {
  kOk,
  kNotFound,    // nothing of that name
  kNotRegular,  // a folder, FIFO, device or socket
  kTooLarge,    // more than the caller's cap, or no room for it
  kNoAccess,    // this user may not read it
  kFailed,      // the system refused (an I/O error) or the file gave fewer bytes
};

// Reads the regular file at the caller's own path whole: room(size) gives the caller's buffer for
// exactly size bytes (called also for an empty file). Needs read access only, creates nothing,
// and never waits on a FIFO. *pError (when given) says why it failed.
EFileRead ReadWholeFile(const std::string& strPath, uint64_t nMax, const std::function<uint8_t*(uint64_t)>& room,
                        std::string* pError);

// Gives the owner write access to a regular file that lacks it (the read-only state of a file
// copied from a read-only medium). True only when the mode was changed; false with *pError
// empty when nothing needed doing (no such file, already writable, not a regular file), else
// with the reason.
bool ClearOwnerReadOnly(const std::string& strPath, std::string* pError);

// The path of the name inside the folder open at dirfd, through the descriptor itself, for a
// library that takes only paths (SQLite): nobody can swap a link in on the way.
std::string PathThroughFolder(int dirfd, const std::string& strName);

// The folder of that plain name inside parent, made first when bCreate is set and it is
// missing. A link of that name is refused, never followed.
EConfinedResult OpenChildFolder(const CConfinedFolder& parent, const std::string& strName, bool bCreate,
                                CConfinedFolder& child, std::string* pError);

// Flushes a folder's entries (renames, new and removed files) to disk.
bool FlushFolder(const std::string& strFolder);
bool FlushFolder(int dirfd);

// Makes the complete file strFrom of the folder open at dirfd durable and renames it over
// strTo in the same folder, then flushes the folder: the last step of a copy written by a
// library under a temporary name.
bool ReplaceFileAt(int dirfd, const std::string& strFrom, const std::string& strTo, std::string* pError);

// Removes the regular file of that plain name in the folder open at dirfd; true when it is gone.
bool RemoveFileAt(int dirfd, const std::string& strName, std::string* pError);

// Renames the entry strFrom of the folder open at fromDirfd to strTo in the folder open at
// toDirfd (both on one file system), replacing a file of that name; plain names only.
bool MoveBetweenFolders(int fromDirfd, const std::string& strFrom, int toDirfd, const std::string& strTo,
                        std::string* pError);

// Removes the folder of that plain name in the folder open at dirfd with the regular files in
// it; a link is refused, and one that holds anything else stays (false). True when it is gone.
bool RemoveFolderAt(int dirfd, const std::string& strName, std::string* pError);

}  // namespace platform
