/*
 * Replaces files so that a reader finds either the old content or the complete new one. The
 * writers share one path: check the target, create a temporary file beside it, set its mode, fill
 * it, then flush, rename and flush the folder in Finish. Failures go through Fail, which builds
 * the message and leaves the cause in errno. Further functions remove temporaries that an
 * interrupted write left behind, make time-stamped folders and move a file aside under a new name.
 */
#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/Clock.h"
#include "platform/DiskFlush.h"

namespace platform {

namespace {

// The GNU strerror_r returns the text, which need not be in buf, while the other variant returns a
// status and fills buf. Hence the two branches.
std::string ErrnoText(int err) {
  char buf[256];
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  return strerror_r(err, buf, sizeof(buf));
#else
  strerror_r(err, buf, sizeof(buf));
  return buf;
#endif
}

// Returns false so that callers can return its result directly. errno is set last, because
// building the message may change it.
bool Fail(std::string* error, const std::string& what, const std::string& path, int err) {
  if (error) *error = what + " '" + path + "': " + ErrnoText(err);
  errno = err;
  return false;
}

// Gives "." for "a.txt", "/" for "/a.txt" and "/x" for "/x/a.txt".
std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool WriteAtomicallyAt(int dirfd, const std::string& name, const std::string& shown, const void* data, size_t size,
                       std::string* error, mode_t nPrivateMode);

bool WriteAtomicallyAtPath(const std::string& path, const void* data, size_t size, std::string* error,
                           mode_t nPrivateMode) {
  if (path.empty() || path.back() == '/') return Fail(error, "Cannot write", path, EINVAL);
  const size_t slash = path.find_last_of('/');
  const std::string folder = FolderOf(path);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // The temporary file, the rename and the folder flush all go through this descriptor, so they
  // stay in one folder even if its path is renamed meanwhile.
  const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Fail(error, "Cannot open folder", folder, errno);
  const bool bWritten = WriteAtomicallyAt(dfd, name, path, data, size, error, nPrivateMode);
  // close may overwrite errno, which the caller is to find as the write left it.
  const int err = errno;
  ::close(dfd);
  errno = err;
  return bWritten;
}

}  // namespace

bool WriteFileAtomically(const std::string& path, const void* data, size_t size, std::string* error) {
  return WriteAtomicallyAtPath(path, data, size, error, 0);
}

bool WritePrivateFileAtomically(const std::string& path, const void* data, size_t size, std::string* error) {
  return WriteAtomicallyAtPath(path, data, size, error, 0600);
}

namespace {

// Shared by CreateTemporary and RemoveLeftoverTemporaries; the clean-up finds files only while
// both use the same mark.
constexpr const char* kTemporaryMark = ".tmp.";

// A new temporary file beside the target, named "<name>.tmp.<pid>.<n>" so that the rename stays
// within one file system and RemoveLeftoverTemporaries knows it again.
// nMode: the mode it is created with (0666 less the umask unless a private mode is asked for).
int CreateTemporary(int dirfd, const std::string& name, std::string& temp, int& err, mode_t nMode = 0666) {
  // Atomic, so threads writing at the same time get different numbers; the pid keeps processes
  // apart.
  static std::atomic<unsigned> s_nCounter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = name + kTemporaryMark + std::to_string(::getpid()) + "." + std::to_string(s_nCounter++);
    // O_EXCL makes the call fail on a name that is already there, such as one left by an earlier
    // process with the same pid. The next round then tries the next number.
    const int fd = ::openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, nMode);
    if (fd >= 0) return fd;
    if (errno != EEXIST) break;
  }
  err = errno;
  return -1;
}

// write may take only part of the data, so the loop goes on from where it stopped. On false, errno
// holds the cause; with size 0 nothing is written and the result is true.
bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  size_t left = size;
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Without this a write that takes nothing would loop forever. It sets no errno, so EIO is
    // supplied.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// Checks that the target may be replaced; *pMode gets an existing file's permission bits.
bool CheckTarget(int dirfd, const std::string& name, const std::string& shown, mode_t* pMode, bool& bExists,
                 std::string* error) {
  // The name must be a single path component, because it is used relative to dirfd and the
  // temporary must lie in the same folder.
  if (name.empty() || name.find('/') != std::string::npos) return Fail(error, "Cannot write", shown, EINVAL);
  // Zeroed, so a target that is not there yields mode 0; callers use the mode only when bExists is
  // set.
  struct stat old {};
  bExists = ::fstatat(dirfd, name.c_str(), &old, 0) == 0;
  if (bExists && !S_ISREG(old.st_mode)) return Fail(error, "Cannot replace", shown, EISDIR);
  *pMode = old.st_mode & 07777;
  return true;
}

// The temporary file is complete: flushed, closed, renamed over the target, the folder flushed.
// On failure the temporary file is gone and the target untouched.
bool Finish(int dirfd, int fd, const std::string& temp, const std::string& name, const std::string& shown,
            std::string* error) {
  const std::string shownTemp = shown + ".tmp";
  // The content must be on disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (FlushToDisk(fd) != 0) {
    // Saved first, because the clean-up calls may change errno.
    const int err = errno;
    ::close(fd);
    ::unlinkat(dirfd, temp.c_str(), 0);
    return Fail(error, "Cannot flush", shownTemp, err);
  }
  // close can still report a write error. The descriptor is not closed a second time after that.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlinkat(dirfd, temp.c_str(), 0);
    return Fail(error, "Cannot close", shownTemp, err);
  }
  // The rename replaces the name in one step, so anyone opening the target gets the old file or
  // the whole new one.
  if (::renameat(dirfd, temp.c_str(), dirfd, name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dirfd, temp.c_str(), 0);
    return Fail(error, "Cannot rename over", shown, err);
  }
  // The rename is durable only once the folder's entry is on disk.
  if (FlushToDisk(dirfd) != 0) return Fail(error, "Cannot flush the folder of", shown, errno);
  return true;
}

// nPrivateMode 0: the new file keeps an existing file's mode; else it gets exactly that mode.
bool WriteAtomicallyAt(int dirfd, const std::string& name, const std::string& shown, const void* data, size_t size,
                       std::string* error, mode_t nPrivateMode) {
  mode_t mode = 0;
  bool bExists = false;
  if (!CheckTarget(dirfd, name, shown, &mode, bExists, error)) return false;
  std::string temp;
  int err = 0;
  // A private file has its narrow mode from creation on, not only after the fchmod below.
  const int fd = CreateTemporary(dirfd, name, temp, err, nPrivateMode ? nPrivateMode : 0666);
  if (fd < 0) return Fail(error, "Cannot create temporary file for", shown, err);

  // Ends a failed write: closes and removes the temporary file, then reports. errNo is passed by
  // value, so the clean-up cannot change the error reported.
  auto abandon = [&](const std::string& what, int errNo) {
    ::close(fd);
    ::unlinkat(dirfd, temp.c_str(), 0);
    return Fail(error, what, shown + ".tmp", errNo);
  };
  // The umask may only take bits away, so a private mode is set explicitly as well.
  if (nPrivateMode ? ::fchmod(fd, nPrivateMode) != 0 : bExists && ::fchmod(fd, mode) != 0)
    return abandon("Cannot set the mode of", errno);
  // Written only after the mode is set, so the content does not first sit under a wider mode.
  if (!WriteAll(fd, data, size)) return abandon("Cannot write", errno);
  return Finish(dirfd, fd, temp, name, shown, error);
}

}  // namespace

// dirfd stays the caller's and is not closed here. The name shown serves only for messages.
bool WriteFileAtomicallyAt(int dirfd, const std::string& name, const std::string& shown, const void* data,
                           size_t size, std::string* error) {
  return WriteAtomicallyAt(dirfd, name, shown, data, size, error, 0);
}

bool CopyFileAtomicallyAt(int srcDirfd, const std::string& source, int dirfd, const std::string& name,
                          const std::string& shown, std::string* error) {
  mode_t mode = 0;
  bool bExists = false;
  if (!CheckTarget(dirfd, name, shown, &mode, bExists, error)) return false;
  // O_NONBLOCK: a FIFO put in the file's place must not block the thread.
  const int src = ::openat(srcDirfd, source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (src < 0) return Fail(error, "Cannot open", source, errno);
  struct stat st {};
  // Checks the opened descriptor and not the name, so the file tested is the one read.
  if (::fstat(src, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int errNo = S_ISREG(st.st_mode) ? errno : EINVAL;
    ::close(src);
    return Fail(error, "Cannot copy", source, errNo);
  }
  std::string temp;
  int err = 0;
  const int fd = CreateTemporary(dirfd, name, temp, err);
  if (fd < 0) {
    ::close(src);
    return Fail(error, "Cannot create temporary file for", shown, err);
  }
  auto abandon = [&](const std::string& what, const std::string& whom, int errNo) {
    ::close(src);
    ::close(fd);
    ::unlinkat(dirfd, temp.c_str(), 0);
    return Fail(error, what, whom, errNo);
  };
  // An existing target keeps its own mode; the source's mode is not carried over.
  if (bExists && ::fchmod(fd, mode) != 0) return abandon("Cannot set the mode of", shown + ".tmp", errno);
  // One mebibyte at a time, so memory use does not grow with the file. A file of 2.5 MiB takes at
  // least three reads with data and one that returns 0.
  std::vector<char> chunk(1 << 20);
  for (;;) {
    const ssize_t n = ::read(src, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("Cannot read", source, errno);
    }
    if (n == 0) break;
    if (!WriteAll(fd, chunk.data(), static_cast<size_t>(n))) return abandon("Cannot write", shown + ".tmp", errno);
  }
  ::close(src);
  return Finish(dirfd, fd, temp, name, shown, error);
}

// The pid in a name is not compared with running processes. Call this only when no write of the
// same name is under way, or its temporary file goes too and its rename fails.
size_t RemoveLeftoverTemporaries(const std::string& folder, const std::string& name) {
  const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return 0;
  const std::string prefix = name + kTemporaryMark;
  auto isDigits = [](const char* p, size_t n) {
    if (n == 0) return false;
    for (size_t i = 0; i < n; ++i)
      if (p[i] < '0' || p[i] > '9') return false;
    return true;
  };
  // Every data file's load scans its folder: the entries are read into the stack and only a
  // match makes a string, so that a scan costs no heap.
  std::vector<std::string> found;
  alignas(dirent64) char buffer[8192];
  for (;;) {
    const ssize_t n = ::getdents64(dfd, buffer, sizeof buffer);
    // Zero is the end of the folder and a negative value an error; either way the names found so
    // far are still handled.
    if (n <= 0) break;
    for (ssize_t offset = 0; offset < n;) {
      const dirent64* pEntry = reinterpret_cast<const dirent64*>(buffer + offset);
      // Records vary in length. Advancing here, before the tests, lets each continue below move on
      // to the next record.
      offset += pEntry->d_reclen;
      const char* pszEntry = pEntry->d_name;
      const size_t length = std::strlen(pszEntry);
      // For the name "data.xml" the prefix is "data.xml.tmp.". "data.xml.tmp.812.3" leaves the
      // tail "812.3" and matches, "data.xml.tmp.812" has no dot in its tail, and
      // "data.xml.tmp.1.2.3" fails because "2.3" is not all digits.
      if (length <= prefix.size() || std::memcmp(pszEntry, prefix.data(), prefix.size()) != 0) continue;
      // Only the "<pid>.<n>" tail that CreateTemporary writes.
      const char* pTail = pszEntry + prefix.size();
      const size_t tail = length - prefix.size();
      const char* pDot = static_cast<const char*>(std::memchr(pTail, '.', tail));
      if (!pDot) continue;
      const size_t head = static_cast<size_t>(pDot - pTail);
      if (!isDigits(pTail, head) || !isDigits(pDot + 1, tail - head - 1)) continue;
      found.emplace_back(pszEntry, length);
    }
  }
  size_t removed = 0;
  // Removal waits until the scan is over, so the folder is not changed by this loop while it is
  // being read.
  for (const std::string& entry : found) {
    struct stat st {};
    // Links are not followed, so a link or folder with a matching name is left alone.
    if (::fstatat(dfd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    removed += ::unlinkat(dfd, entry.c_str(), 0) == 0;
  }
  if (removed) FlushToDisk(dfd);
  ::close(dfd);
  return removed;
}

namespace {

// The parts run from year to second at fixed widths, so stamped names sort as text in order of
// time.
std::string UtcStamp() {
  char stamp[32] = {};
  const time_t seconds = static_cast<time_t>(WallMicros() / 1000000);
  struct tm parts {};
  gmtime_r(&seconds, &parts);
  std::strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &parts);
  return stamp;
}

}  // namespace

// The stamp is appended directly, so parent must end in a slash. The folder handed back ends in
// one too.
bool MakeStampedFolder(const std::string& parent, std::string* folder, std::string* error) {
  const std::string base = parent + UtcStamp();
  int err = 0;
  // The plain stamp is tried first, then "-2" up to "-999". mkdir itself detects a taken name,
  // leaving no gap between a check and the creation.
  for (int n = 1; n < 1000; ++n) {
    const std::string target = n == 1 ? base : base + "-" + std::to_string(n);
    if (::mkdir(target.c_str(), 0777) == 0) {
      if (folder) *folder = target + "/";
      const int dfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dfd >= 0) {
        // The result is not used: the folder counts as made even when this flush fails.
        FlushToDisk(dfd);
        ::close(dfd);
      }
      return true;
    }
    err = errno;
    if (err != EEXIST) break;
  }
  return Fail(error, "Cannot make a folder in", parent, err);
}

// Lets produce supply the content piece by piece. The sink refers to locals of this function, so
// it must not be kept after produce returns.
bool WriteStreamAtomicallyAt(int dirfd, const std::string& name, const std::string& shown,
                             const std::function<bool(const PieceSink& put)>& produce, std::string* error) {
  mode_t mode = 0;
  bool bExists = false;
  if (!CheckTarget(dirfd, name, shown, &mode, bExists, error)) return false;
  std::string temp;
  int err = 0;
  const int fd = CreateTemporary(dirfd, name, temp, err);
  if (fd < 0) return Fail(error, "Cannot create temporary file for", shown, err);
  auto abandon = [&](const std::string& what, int errNo) {
    ::close(fd);
    ::unlinkat(dirfd, temp.c_str(), 0);
    return Fail(error, what, shown + ".tmp", errNo);
  };
  if (bExists && ::fchmod(fd, mode) != 0) return abandon("Cannot set the mode of", errno);
  int writeErr = 0;
  const bool bProduced = produce([&](const void* data, size_t size) {
    if (WriteAll(fd, data, size)) return true;
    // Remembered here, so a failed write is reported with its own error even if produce ignores
    // the false and returns true.
    writeErr = errno;
    return false;
  });
  if (writeErr) return abandon("Cannot write", writeErr);
  // A producer that gives up supplies no error number, so EIO stands in.
  if (!bProduced) return abandon("Cannot produce the content of", EIO);
  return Finish(dirfd, fd, temp, name, shown, error);
}

bool MoveFileAside(const std::string& path, std::string* aside, std::string* error) {
  const std::string base = path + ".unreadable-" + UtcStamp();
  int err = 0;
  for (int n = 1; n < 100; ++n) {
    const std::string target = n == 1 ? base : base + "-" + std::to_string(n);
    // Never over another file, not even one that appears between a check and the rename.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      if (aside) *aside = target;
      return true;
    }
    err = errno;
    // The name is taken, perhaps by another move within the same second, so the next suffix is
    // tried.
    if (err == EEXIST) continue;
    if (err != EINVAL && err != ENOSYS) break;
    // A file system without the no-replace rename: a hard link cannot replace either.
    if (::link(path.c_str(), target.c_str()) == 0) {
      ::unlink(path.c_str());
      if (aside) *aside = target;
      return true;
    }
    err = errno;
    // As with the rename, only a taken name is worth another round; other errors end the search.
    if (err != EEXIST) break;
  }
  return Fail(error, "Cannot move aside", path, err);
}

}  // namespace platform
