/*
 * Reads, lists, writes and deletes files below a base folder without letting a path lead out of
 * it. A relative path is split into plain names, then each folder is opened from the handle of the
 * one before it, refusing links, and the last name is used relative to the handle reached. Only
 * the base folder itself may be reached through links. File operations share this walk, then check
 * the file's type and ask the caller's guard before they hand out, replace or remove anything.
 * Results tell refused, protected, missing and failed apart.
 */
#include "platform/ConfinedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/AtomicFile.h"

namespace platform {

namespace {

// Closes the descriptor on every way out.
class CFd {
 public:
  explicit CFd(int fd) : m_fd(fd) {}
  ~CFd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  // A copy would close the same descriptor twice, perhaps after the number had been given to
  // another file.
  CFd(const CFd&) = delete;
  CFd& operator=(const CFd&) = delete;
  int Get() const { return m_fd; }

 private:
  int m_fd;
};

bool IsPlainEntryName(const std::string& strName) {
  // The length 2 keeps the NUL in the search set; without it the literal would end at the slash.
  return !strName.empty() && strName != "." && strName != ".." &&
         strName.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

}  // namespace

// Reads a whole file of at most nMax bytes. Links are followed in the folder's path but not for
// the file name, and data is empty whenever false is returned.
bool ReadFileInFolder(const std::string& strFolder, const std::string& strName, size_t nMax,
                      std::vector<uint8_t>& data) {
  data.clear();
  if (strFolder.empty() || strFolder.find('\0') != std::string::npos || !IsPlainEntryName(strName)) return false;
  const CFd folder(::open(strFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.Get() < 0) return false;
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const CFd file(::openat(folder.Get(), strName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.Get() < 0) return false;
  struct stat st;
  if (::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Refuses a file already too large before reading any of it.
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > nMax) return false;
  uint8_t chunk[8192];
  for (;;) {
    const ssize_t n = ::read(file.Get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      data.clear();
      return false;
    }
    // With nMax 10000, a file of 9000 bytes that grows to 12000 passes the size test, yet the
    // second piece takes the total past 10000 and the read is given up.
    if (n == 0) return true;
    // The file may have grown since fstat.
    if (data.size() + static_cast<size_t>(n) > nMax) {
      data.clear();
      return false;
    }
    data.insert(data.end(), chunk, chunk + n);
  }
}

}  // namespace platform

namespace platform {

namespace {

constexpr size_t kMaxNameBytes = 255;

std::string ConfinedErrorText(int nError) {
  char sz[256];
  // The GNU strerror_r returns the text, which need not be in sz, so its result is used and not
  // the buffer.
  return strerror_r(nError, sz, sizeof sz);
}

EConfinedResult Failed(std::string* pError, const std::string& strWhat, int nError) {
  if (pError) *pError = strWhat + ": " + ConfinedErrorText(nError);
  return EConfinedResult::kFailed;
}

// Why a name inside the folder could not be opened: a link (or anything else that is not what
// was asked for) is refused, a missing one not found.
EConfinedResult OpenFailure(int dirfd, const std::string& strName, int nError, std::string* pError) {
  // The name is examined again without following it, because the error number alone does not tell
  // a link from a plain file in a folder's place. nError comes in by value since this call may
  // overwrite errno.
  struct stat st;
  if (::fstatat(dirfd, strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT || errno == ENOTDIR ? EConfinedResult::kNotFound
                                               : Failed(pError, "Cannot open '" + strName + "'", errno);
  if (S_ISLNK(st.st_mode)) return EConfinedResult::kRefused;
  if (nError == ENOTDIR || nError == ELOOP) return EConfinedResult::kRefused;
  return Failed(pError, "Cannot open '" + strName + "'", nError);
}

// One execute bit of owner, group or others is enough: 0744 counts, 0644 does not.
bool IsExecutable(const struct stat& st) { return (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0; }

// Asks the guard about the name in the open folder; st is the file's, when it exists.
bool IsGuarded(const ConfinedGuard& guard, const CConfinedFolder& folder, const std::string& strName,
               const struct stat* pFile) {
  // Without a guard nothing is protected.
  if (!guard) return false;
  struct stat dir;
  // A folder that cannot be examined cannot be judged: refused.
  if (::fstat(folder.GetHandle(), &dir) != 0) return true;
  SConfinedTarget target;
  target.nFolderDevice = static_cast<uint64_t>(dir.st_dev);
  target.nFolderInode = static_cast<uint64_t>(dir.st_ino);
  target.strName = strName;
  target.bExists = pFile != nullptr;
  // Only the permission bits are passed on: a regular file's 0100644 becomes 0644. A missing file
  // has mode 0, so bExists is what tells the two apart.
  target.nMode = pFile ? static_cast<uint32_t>(pFile->st_mode & 07777) : 0;
  return guard(target);
}

// Opens the folder that holds the path's last name; strName gets that name.
EConfinedResult OpenParent(const std::string& strBase, const std::string& strPath, CConfinedFolder& folder,
                           std::string& strName, std::string* pError) {
  std::vector<std::string> names;
  // A path that names nothing, such as "" or ".", has no last name and is refused.
  if (!SplitConfinedPath(strPath, names) || names.empty()) return EConfinedResult::kRefused;
  strName = names.back();
  std::string strParent;
  // "a/b/c.txt" gives the parent "a/b/" and the name "c.txt"; a lone "c.txt" gives an empty
  // parent, which opens the base folder itself. The slash at the end is harmless, as empty parts
  // are skipped when the parent is split again.
  for (size_t i = 0; i + 1 < names.size(); ++i) strParent += names[i] + "/";
  const EConfinedResult result = folder.Open(strBase, strParent);
  // The folder walk returns only a result code, so a text is supplied here unless the caller's
  // string already holds one.
  if (result == EConfinedResult::kFailed && pError && pError->empty()) *pError = "Cannot open the folder";
  return result;
}

}  // namespace

// Follows links, so a folder gives the same device and inode by whichever path it is reached.
// These are the numbers a guard receives in SConfinedTarget for comparison. On false both outputs
// keep their old values.
bool GetFolderIdentity(const std::string& strFolder, uint64_t& nDevice, uint64_t& nInode) {
  struct stat st;
  if (strFolder.empty() || strFolder.find('\0') != std::string::npos || ::stat(strFolder.c_str(), &st) != 0 ||
      !S_ISDIR(st.st_mode))
    return false;
  nDevice = static_cast<uint64_t>(st.st_dev);
  nInode = static_cast<uint64_t>(st.st_ino);
  return true;
}

// Splits a relative path into its names without touching the disk. "a\b/./c" gives a, b, c, while
// "/a" and "a/../b" are refused. An empty path succeeds with no names, meaning the base folder
// itself. On false names is empty.
bool SplitConfinedPath(const std::string& strPath, std::vector<std::string>& names) {
  names.clear();
  if (strPath.find('\0') != std::string::npos) return false;
  std::string strText = strPath;
  // Done before the tests below, so that a leading backslash counts as an absolute path and "..\"
  // is seen as a step upwards.
  std::replace(strText.begin(), strText.end(), '\\', '/');
  if (!strText.empty() && strText[0] == '/') return false;
  size_t nStart = 0;
  // For the last name nEnd is the text's size, so nStart goes one past it and ends the loop.
  while (nStart <= strText.size()) {
    size_t nEnd = strText.find('/', nStart);
    if (nEnd == std::string::npos) nEnd = strText.size();
    const std::string strName = strText.substr(nStart, nEnd - nStart);
    nStart = nEnd + 1;
    if (strName.empty() || strName == ".") continue;
    // ".." is refused rather than resolved, even where the result would stay inside. The depth
    // test comes before the push, so at most kMaxConfinedDepth names are accepted.
    if (strName == ".." || strName.size() > kMaxNameBytes || names.size() >= kMaxConfinedDepth) {
      names.clear();
      return false;
    }
    names.push_back(strName);
  }
  return true;
}

CConfinedFolder::~CConfinedFolder() { Close(); }

// The handle has one owner: the source gets -1, so its destructor closes nothing.
CConfinedFolder::CConfinedFolder(CConfinedFolder&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }

CConfinedFolder& CConfinedFolder::operator=(CConfinedFolder&& other) noexcept {
  // Assigning an object to itself would otherwise close the handle it is meant to keep.
  if (this != &other) {
    Close();
    m_fd = other.m_fd;
    other.m_fd = -1;
  }
  return *this;
}

void CConfinedFolder::Close() {
  if (m_fd >= 0) ::close(m_fd);
  // Makes a second call harmless, which the destructor relies on after an explicit Close.
  m_fd = -1;
}

// Any folder held before is closed first, and m_fd is set only once the whole walk has succeeded,
// so after a failure this object holds none. Missing folders are not created.
EConfinedResult CConfinedFolder::Open(const std::string& strBase, const std::string& strPath) {
  Close();
  std::vector<std::string> names;
  if (strBase.empty() || strBase.find('\0') != std::string::npos || !SplitConfinedPath(strPath, names))
    return EConfinedResult::kRefused;
  int fd = ::open(strBase.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? EConfinedResult::kNotFound : EConfinedResult::kFailed;
  for (const std::string& strName : names) {
    // Takes over the handle of the folder just reached and closes it at the end of the round,
    // after the next one has been opened from it. On failure it is still open for OpenFailure to
    // examine the name.
    const CFd current(fd);
    fd = ::openat(current.Get(), strName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return OpenFailure(current.Get(), strName, errno, nullptr);
  }
  m_fd = fd;
  return EConfinedResult::kOk;
}

// Goes down a single level by a plain name, so no path can be passed. child loses its old folder
// even when this fails, and it must be another object than this one.
bool CConfinedFolder::OpenChild(const std::string& strName, CConfinedFolder& child) const {
  child.Close();
  if (m_fd < 0 || !IsPlainEntryName(strName)) return false;
  child.m_fd = ::openat(m_fd, strName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  return child.m_fd >= 0;
}

// Lists the regular files and folders directly inside, sorted by name. Opening "." anew also gives
// the stream its own read position, so each call starts at the first entry, which a duplicated
// descriptor would not ensure.
bool CConfinedFolder::ReadEntries(std::vector<SConfinedEntry>& entries, size_t nMax, bool& bCut) const {
  entries.clear();
  bCut = false;
  if (m_fd < 0) return false;
  // The stream takes a descriptor of its own, so that this folder stays open.
  const int fd = ::openat(m_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* pDir = ::fdopendir(fd);
  // Once fdopendir succeeds the stream owns fd and closedir closes it; only on failure is it still
  // ours to close.
  if (!pDir) {
    ::close(fd);
    return false;
  }
  std::vector<std::string> names;
  while (const dirent* pEntry = ::readdir(pDir)) {
    const std::string strName = pEntry->d_name;
    if (strName == "." || strName == "..") continue;
    names.push_back(strName);
  }
  ::closedir(pDir);
  // Sorting comes before the limit, so a cut listing holds the first names in byte order and not
  // whichever the file system returned first.
  std::sort(names.begin(), names.end());
  for (const std::string& strName : names) {
    struct stat st;
    // An entry removed since the names were read is left out and does not fail the listing.
    if (::fstatat(m_fd, strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Links, devices, sockets and FIFOs are left out and do not count towards nMax.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
    // Reached only with one more entry to add: three entries with nMax 3 are complete, a fourth
    // sets bCut.
    if (entries.size() >= nMax) {
      bCut = true;
      break;
    }
    SConfinedEntry entry;
    entry.strName = strName;
    entry.bFolder = S_ISDIR(st.st_mode);
    entry.nSize = entry.bFolder ? 0 : static_cast<uint64_t>(st.st_size);
    entry.nModifiedSeconds = st.st_mtim.tv_sec;
    entry.nModifiedNanos = static_cast<uint32_t>(st.st_mtim.tv_nsec);
    entries.push_back(std::move(entry));
  }
  return true;
}

// Reads a file into memory the caller provides. room is called once, after every check has passed,
// and must return space for nSize bytes. If reading then fails, that space may be partly filled.
EConfinedResult ReadConfinedFile(const std::string& strBase, const std::string& strPath, uint64_t nMax,
                                 const std::function<uint8_t*(uint64_t nSize)>& room, std::string* pError,
                                 const ConfinedGuard& guard) {
  CConfinedFolder folder;
  std::string strName;
  const EConfinedResult opened = OpenParent(strBase, strPath, folder, strName, pError);
  if (opened != EConfinedResult::kOk) return opened;
  // Checked before opening: opening a device can act on it.
  struct stat st;
  if (::fstatat(folder.GetHandle(), strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return OpenFailure(folder.GetHandle(), strName, errno, pError);
  if (!S_ISREG(st.st_mode)) return EConfinedResult::kRefused;
  // O_NONBLOCK: a FIFO put there meanwhile must not block the thread.
  const CFd file(::openat(folder.GetHandle(), strName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.Get() < 0) return OpenFailure(folder.GetHandle(), strName, errno, pError);
  // The name may have come to mean another file since the first look, so type, mode and size are
  // taken again from the opened file, and the guard judges that one.
  if (::fstat(file.Get(), &st) != 0) return Failed(pError, "Cannot examine '" + strName + "'", errno);
  if (!S_ISREG(st.st_mode)) return EConfinedResult::kRefused;
  if (IsGuarded(guard, folder, strName, &st)) return EConfinedResult::kProtected;
  const uint64_t nSize = static_cast<uint64_t>(st.st_size);
  // nMax itself is already too large: with nMax 100, a file of 99 bytes is the largest one read.
  if (st.st_size < 0 || nSize >= nMax) return EConfinedResult::kTooLarge;
  uint8_t* pRoom = room(nSize);
  // The caller can turn a size down by returning null. An empty file asks for 0 bytes and still
  // needs a pointer that is not null.
  if (!pRoom) return EConfinedResult::kTooLarge;
  uint64_t nDone = 0;
  while (nDone < nSize) {
    // At most 1 MiB a call, so 2.5 MiB takes at least three reads. Bytes added after the size was
    // taken are not read.
    const ssize_t n = ::read(file.Get(), pRoom + nDone, static_cast<size_t>(std::min<uint64_t>(nSize - nDone, 1u << 20)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failed(pError, "Cannot read '" + strName + "'", errno);
    }
    // The file ended before nSize bytes, so it shrank meanwhile; this is reported as an input
    // error rather than returning a short result as complete.
    if (n == 0) return Failed(pError, "Cannot read '" + strName + "'", EIO);
    nDone += static_cast<uint64_t>(n);
  }
  return EConfinedResult::kOk;
}

// Writes the whole file in one atomic step. The folder must exist already, as none is created
// here.
EConfinedResult WriteConfinedFile(const std::string& strBase, const std::string& strPath, const void* pData,
                                  size_t nSize, bool bReplace, std::string* pError, const ConfinedGuard& guard) {
  CConfinedFolder folder;
  std::string strName;
  const EConfinedResult opened = OpenParent(strBase, strPath, folder, strName, pError);
  if (opened != EConfinedResult::kOk) return opened;
  struct stat st;
  if (::fstatat(folder.GetHandle(), strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // An executable file is refused even when bReplace is set.
    if (!S_ISREG(st.st_mode) || IsExecutable(st)) return EConfinedResult::kRefused;
    // Asked before the bReplace test, so a protected name gives kProtected whether or not
    // replacing was allowed.
    if (IsGuarded(guard, folder, strName, &st)) return EConfinedResult::kProtected;
    if (!bReplace) return EConfinedResult::kExists;
  } else if (errno != ENOENT) {
    // Only a missing name may go on as a new file; another error leaves unknown what is there. A
    // new name is put to the guard as well, with no file details.
    return Failed(pError, "Cannot examine '" + strName + "'", errno);
  } else if (IsGuarded(guard, folder, strName, nullptr)) {
    return EConfinedResult::kProtected;
  }
  std::string strError;
  // Written through the folder handle, so the file lands in the very folder that was checked, even
  // if its path has been renamed since. The error text shows just the name, not the folder's place
  // on disk.
  if (!WriteFileAtomicallyAt(folder.GetHandle(), strName, strName, pData, nSize, &strError)) {
    if (pError) *pError = strError;
    return EConfinedResult::kFailed;
  }
  return EConfinedResult::kOk;
}

// Deletes under the same limits as writing: regular files without execute bits that the guard does
// not protect. A missing file is reported as kNotFound, not as success.
EConfinedResult DeleteConfinedFile(const std::string& strBase, const std::string& strPath, std::string* pError,
                                   const ConfinedGuard& guard) {
  CConfinedFolder folder;
  std::string strName;
  const EConfinedResult opened = OpenParent(strBase, strPath, folder, strName, pError);
  if (opened != EConfinedResult::kOk) return opened;
  struct stat st;
  if (::fstatat(folder.GetHandle(), strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return OpenFailure(folder.GetHandle(), strName, errno, pError);
  if (!S_ISREG(st.st_mode) || IsExecutable(st)) return EConfinedResult::kRefused;
  if (IsGuarded(guard, folder, strName, &st)) return EConfinedResult::kProtected;
  // With flags 0 unlinkat does not remove folders.
  if (::unlinkat(folder.GetHandle(), strName.c_str(), 0) != 0)
    return Failed(pError, "Cannot delete '" + strName + "'", errno);
  return EConfinedResult::kOk;
}

}  // namespace platform
