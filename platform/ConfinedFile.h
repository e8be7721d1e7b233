#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {

// Reads the file strName directly inside strFolder whole into data. strName must be a plain
// name (not empty, no '/', no NUL, not "." or ".."); the file itself must be a regular file, not
// a symbolic link, FIFO or device, so outside text naming it can neither leave the folder nor
// block the thread. The folder path is the caller's own and may hold links. False, with data
// empty, when the name or the file is refused, cannot be read, or is larger than nMax bytes.
bool ReadFileInFolder(const std::string& strFolder, const std::string& strName, size_t nMax,
                      std::vector<uint8_t>& data);

}  // namespace platform

namespace platform {

// Files named by outside text (a linked console's path) beneath a base folder of the caller's
// own. The path's '\' is read as '/'; it may name folder levels, but never leaves the base: an
// absolute path, "..", a NUL or a symbolic link at any level below the base is refused, and the
// levels are opened one by one from the base's descriptor, so a link cannot be slipped in
// between a check and the use. Nothing here creates a folder, and no write or delete touches an
// executable file: outside text can never replace or remove a program.

// What an operation on a confined path came to.
enum class EConfinedResult {
  kOk,
  kRefused,   // the path leaves the folder, or names a link, a non-regular file or an executable
  kNotFound,  // nothing of that name, or a folder on the way is missing
  kExists,    // the file exists and was not to be replaced
  kTooLarge,  // larger than the caller's cap
  kFailed,    // the system refused, or a read or write fell short; the error text says why
  kProtected,  // the caller's guard refused the file
};

// A file as a caller's guard sees it before an operation touches it: the folder that holds it,
// named by its device and inode (the same whatever path led there), the file's name in it, and
// whether it exists with which permission bits.
struct SConfinedTarget {
  uint64_t nFolderDevice = 0;
  uint64_t nFolderInode = 0;
  std::string strName;
  bool bExists = false;
  uint32_t nMode = 0;  // permission bits (07777) of the existing file
};
// True refuses the operation (kProtected). An empty guard refuses nothing.
using ConfinedGuard = std::function<bool(const SConfinedTarget& target)>;

// The device and inode of a folder of the caller's own, as SConfinedTarget names folders;
// false when it cannot be examined.
bool GetFolderIdentity(const std::string& strFolder, uint64_t& nDevice, uint64_t& nInode);

constexpr size_t kMaxConfinedDepth = 64;

// The names of an outside path, empty and "." names skipped. False for an absolute path, "..",
// a NUL, more than kMaxConfinedDepth names or a name longer than 255 bytes.
bool SplitConfinedPath(const std::string& strPath, std::vector<std::string>& names);

// An entry of a confined folder.
struct SConfinedEntry {
  std::string strName;
  bool bFolder = false;
  uint64_t nSize = 0;
  int64_t nModifiedSeconds = 0;  // since 1970, UTC
  uint32_t nModifiedNanos = 0;
};

// A folder beneath a base, held open. Move-only; the object owns its descriptor.
class CConfinedFolder {
 public:
  CConfinedFolder() = default;
  ~CConfinedFolder();
  CConfinedFolder(CConfinedFolder&& other) noexcept;
  CConfinedFolder& operator=(CConfinedFolder&& other) noexcept;
  CConfinedFolder(const CConfinedFolder&) = delete;
  CConfinedFolder& operator=(const CConfinedFolder&) = delete;

  // The folder that the path names beneath the base; an empty path is the base itself.
  EConfinedResult Open(const std::string& strBase, const std::string& strPath);
  // The real folder of that plain name inside this one (a link is not followed).
  bool OpenChild(const std::string& strName, CConfinedFolder& child) const;
  // The regular files and folders inside, in name order; links, devices, FIFOs and sockets are
  // left out. At most nMax entries; bCut tells that there were more.
  bool ReadEntries(std::vector<SConfinedEntry>& entries, size_t nMax, bool& bCut) const;
  bool IsOpen() const { return m_fd >= 0; }
  int GetHandle() const { return m_fd; }

 private:
  void Close();
  int m_fd = -1;
};

// The guard is asked once the file's folder is open and the file examined, so the folder it
// judges is the one used.
//
// Reads the regular file whole: room(size) gives the caller's buffer for exactly that many
// bytes (null refuses the read). A file of nMax bytes or more is kTooLarge; a file that gives
// fewer bytes than its size is kFailed.
EConfinedResult ReadConfinedFile(const std::string& strBase, const std::string& strPath, uint64_t nMax,
                                 const std::function<uint8_t*(uint64_t nSize)>& room, std::string* pError,
                                 const ConfinedGuard& guard = ConfinedGuard());
// Writes the file atomically (WriteFileAtomicallyAt) into an existing folder. An existing file
// must be a regular, non-executable file, and is replaced only with bReplace (else kExists).
EConfinedResult WriteConfinedFile(const std::string& strBase, const std::string& strPath, const void* pData,
                                  size_t nSize, bool bReplace, std::string* pError,
                                  const ConfinedGuard& guard = ConfinedGuard());
// Removes a regular, non-executable file; kOk only when it is gone.
EConfinedResult DeleteConfinedFile(const std::string& strBase, const std::string& strPath, std::string* pError,
                                   const ConfinedGuard& guard = ConfinedGuard());

}  // namespace platform
