/*
 * Reads whole files into a caller's buffer, and creates, flushes, renames, moves and removes
 * entries of folders. The functions that rename or remove through a folder descriptor accept plain
 * names, so the entry is looked up in that open folder whatever has since happened to its path.
 * Failures come back as false or a result code, with text written through SetError when pError is
 * given. Moves and removals are not flushed here; a caller that needs them durable follows them
 * with FlushFolder.
 */
#include "platform/FileTransfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/DiskFlush.h"

namespace platform {

namespace {

std::string ErrorText(int nError) {
  char sz[256];
  return strerror_r(nError, sz, sizeof sz);
}

// Returns false every time, so callers can return it directly; in errno == ENOENT || SetError(...)
// a missing entry gives true and another error gives false with its text.
bool SetError(std::string* pError, const std::string& strWhat, int nError) {
  if (pError) *pError = strWhat + ": " + ErrorText(nError);
  return false;
}

// The length 2 is given because a string built from the literal alone would stop before the NUL,
// and a name holding one would pass here yet be cut short by the system call.
bool IsPlainName(const std::string& strName) {
  return !strName.empty() && strName != "." && strName != ".." &&
         strName.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

}  // namespace

// Follows a symbolic link in the path, and calls room once, after the type and size checks.
EFileRead ReadWholeFile(const std::string& strPath, uint64_t nMax, const std::function<uint8_t*(uint64_t)>& room,
                        std::string* pError) {
  if (strPath.empty() || strPath.find('\0') != std::string::npos) {
    SetError(pError, "Cannot open '" + strPath + "'", EINVAL);
    return EFileRead::kFailed;
  }
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const int fd = ::open(strPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return EFileRead::kNotFound;
    const int nError = errno;
    SetError(pError, "Cannot open '" + strPath + "'", nError);
    if (nError == EACCES || nError == EPERM) return EFileRead::kNoAccess;
    return nError == EISDIR ? EFileRead::kNotRegular : EFileRead::kFailed;
  }
  struct CClose {
    int fd;
    ~CClose() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    SetError(pError, "Cannot examine '" + strPath + "'", errno);
    return EFileRead::kFailed;
  }
  if (!S_ISREG(st.st_mode)) {
    SetError(pError, "'" + strPath + "' is not a regular file", EINVAL);
    return EFileRead::kNotRegular;
  }
  const uint64_t nSize = static_cast<uint64_t>(st.st_size);
  // The limit is inclusive: with nMax 100 a file of 100 bytes is read and one of 101 is refused.
  if (st.st_size < 0 || nSize > nMax) {
    SetError(pError, "'" + strPath + "' is larger than " + std::to_string(nMax) + " bytes", EFBIG);
    return EFileRead::kTooLarge;
  }
  uint8_t* pRoom = room(nSize);
  if (!pRoom && nSize) {
    SetError(pError, "No room for '" + strPath + "'", ENOMEM);
    return EFileRead::kTooLarge;
  }
  uint64_t nDone = 0;
  while (nDone < nSize) {
    // Reads go in steps of at most 1 MiB: a 2.5 MiB file takes at least three, of 1, 1 and 0.5
    // MiB.
    const ssize_t n = ::read(fd, pRoom + nDone, static_cast<size_t>(std::min<uint64_t>(nSize - nDone, 1u << 20)));
    if (n < 0) {
      if (errno == EINTR) continue;
      SetError(pError, "Cannot read '" + strPath + "'", errno);
      return EFileRead::kFailed;
    }
    // Cut short since fstat: a torn read must never pass for the whole file.
    if (n == 0) {
      SetError(pError, "Cannot read '" + strPath + "'", EIO);
      return EFileRead::kFailed;
    }
    nDone += static_cast<uint64_t>(n);
  }
  return EFileRead::kOk;
}

bool ClearOwnerReadOnly(const std::string& strPath, std::string* pError) {
  // Cleared first because false also means nothing to do (missing, not a regular file, already
  // writable); text in pError then marks a failed chmod.
  if (pError) pError->clear();
  struct stat st {};
  if (::lstat(strPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IWUSR)) return false;
  // The mask drops the file type bits: 0100444 becomes 0444, and with S_IWUSR 0644.
  if (::chmod(strPath.c_str(), (st.st_mode & 07777) | S_IWUSR) != 0)
    return SetError(pError, "Cannot change the mode of '" + strPath + "'", errno);
  return true;
}

// The kernel resolves the number to the open folder itself, so the path suits calls that take no
// descriptor, but only in this process and while dirfd stays open.
std::string PathThroughFolder(int dirfd, const std::string& strName) {
  return "/proc/self/fd/" + std::to_string(dirfd) + "/" + strName;
}

EConfinedResult OpenChildFolder(const CConfinedFolder& parent, const std::string& strName, bool bCreate,
                                CConfinedFolder& child, std::string* pError) {
  if (!parent.IsOpen() || !IsPlainName(strName)) return EConfinedResult::kRefused;
  // An existing entry is no error here; the open below decides whether it is a folder.
  if (bCreate && ::mkdirat(parent.GetHandle(), strName.c_str(), 0777) != 0 && errno != EEXIST) {
    SetError(pError, "Cannot create the folder '" + strName + "'", errno);
    return errno == ENOENT ? EConfinedResult::kNotFound : EConfinedResult::kFailed;
  }
  if (parent.OpenChild(strName, child)) return EConfinedResult::kOk;
  const int nError = errno;
  struct stat st {};
  if (::fstatat(parent.GetHandle(), strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? EConfinedResult::kNotFound
                           : (SetError(pError, "Cannot open the folder '" + strName + "'", errno),
                              EConfinedResult::kFailed);
  // A link (wherever it leads) or a file where a folder should be.
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return EConfinedResult::kRefused;
  SetError(pError, "Cannot open the folder '" + strName + "'", nError);
  return EConfinedResult::kFailed;
}

bool FlushFolder(int dirfd) { return dirfd >= 0 && FlushToDisk(dirfd) == 0; }

bool FlushFolder(const std::string& strFolder) {
  const int fd = ::open(strFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool bFlushed = FlushToDisk(fd) == 0;
  ::close(fd);
  return bFlushed;
}

bool ReplaceFileAt(int dirfd, const std::string& strFrom, const std::string& strTo, std::string* pError) {
  if (!IsPlainName(strFrom) || !IsPlainName(strTo)) return SetError(pError, "Cannot rename '" + strFrom + "'", EINVAL);
  const int fd = ::openat(dirfd, strFrom.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return SetError(pError, "Cannot open '" + strFrom + "'", errno);
  struct stat st {};
  const bool bRegular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // The data is flushed before the rename; otherwise a power cut could leave the new name on a
  // file with missing contents.
  const bool bFlushed = bRegular && FlushToDisk(fd) == 0;
  const int nError = bRegular ? errno : EINVAL;
  ::close(fd);
  if (!bFlushed) return SetError(pError, "Cannot flush '" + strFrom + "'", nError);
  if (::renameat(dirfd, strFrom.c_str(), dirfd, strTo.c_str()) != 0)
    return SetError(pError, "Cannot rename '" + strFrom + "' to '" + strTo + "'", errno);
  // Makes the rename itself durable. When this fails the result is false although strTo already
  // names the new file.
  if (FlushToDisk(dirfd) != 0) return SetError(pError, "Cannot flush the folder of '" + strTo + "'", errno);
  return true;
}

bool RemoveFileAt(int dirfd, const std::string& strName, std::string* pError) {
  if (!IsPlainName(strName)) return SetError(pError, "Cannot remove '" + strName + "'", EINVAL);
  struct stat st {};
  if (::fstatat(dirfd, strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT || SetError(pError, "Cannot remove '" + strName + "'", errno);
  if (!S_ISREG(st.st_mode)) return SetError(pError, "Cannot remove '" + strName + "'", EINVAL);
  if (::unlinkat(dirfd, strName.c_str(), 0) != 0 && errno != ENOENT)
    return SetError(pError, "Cannot remove '" + strName + "'", errno);
  return true;
}

bool MoveBetweenFolders(int fromDirfd, const std::string& strFrom, int toDirfd, const std::string& strTo,
                        std::string* pError) {
  if (!IsPlainName(strFrom) || !IsPlainName(strTo)) return SetError(pError, "Cannot move '" + strFrom + "'", EINVAL);
  // Replaces an existing file of that name, and fails with EXDEV across file systems; nothing is
  // copied.
  if (::renameat(fromDirfd, strFrom.c_str(), toDirfd, strTo.c_str()) != 0)
    return SetError(pError, "Cannot move '" + strFrom + "'", errno);
  return true;
}

bool RemoveFolderAt(int dirfd, const std::string& strName, std::string* pError) {
  if (!IsPlainName(strName)) return SetError(pError, "Cannot remove the folder '" + strName + "'", EINVAL);
  const int fd = ::openat(dirfd, strName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || SetError(pError, "Cannot open the folder '" + strName + "'", errno);
  // From here pDir owns fd: closedir closes it, so fd stays usable for the unlink loop until then.
  DIR* pDir = ::fdopendir(fd);
  if (!pDir) {
    ::close(fd);
    return SetError(pError, "Cannot list the folder '" + strName + "'", errno);
  }
  // Names are gathered before the first unlink, since POSIX leaves open what readdir returns for
  // entries removed during the listing.
  std::vector<std::string> names;
  while (const dirent* pEntry = ::readdir(pDir)) {
    const std::string strEntry = pEntry->d_name;
    if (strEntry != "." && strEntry != "..") names.push_back(strEntry);
  }
  bool bRemoved = true;
  std::string strFirst;
  for (const std::string& strEntry : names) {
    struct stat st {};
    if (::fstatat(fd, strEntry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        ::unlinkat(fd, strEntry.c_str(), 0) == 0)
      continue;
    // The loop goes on after a refusal: with files a and b and a subfolder s, a and b are removed,
    // s stays and the result is false.
    bRemoved = false;
  }
  ::closedir(pDir);
  if (!bRemoved) return SetError(pError, "The folder '" + strName + "' holds what is not a file", ENOTEMPTY);
  if (::unlinkat(dirfd, strName.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    return SetError(pError, "Cannot remove the folder '" + strName + "'", errno);
  return true;
}

}  // namespace platform
