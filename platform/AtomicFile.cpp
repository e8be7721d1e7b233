#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/Clock.h"

namespace platform {

namespace {

std::string ErrnoText(int err) {
  char buf[256];
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  return strerror_r(err, buf, sizeof(buf));
#else
  strerror_r(err, buf, sizeof(buf));
  return buf;
#endif
}

bool Fail(std::string* error, const std::string& what, const std::string& path, int err) {
  if (error) *error = what + " '" + path + "': " + ErrnoText(err);
  errno = err;
  return false;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

bool WriteFileAtomically(const std::string& path, const void* data, size_t size, std::string* error) {
  if (path.empty() || path.back() == '/') return Fail(error, "Cannot write", path, EINVAL);
  const size_t slash = path.find_last_of('/');
  const std::string folder = FolderOf(path);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Fail(error, "Cannot open folder", folder, errno);
  const bool bWritten = WriteFileAtomicallyAt(dfd, name, path, data, size, error);
  const int err = errno;
  ::close(dfd);
  errno = err;
  return bWritten;
}

bool WriteFileAtomicallyAt(int dirfd, const std::string& name, const std::string& shown, const void* data,
                           size_t size, std::string* error) {
  static std::atomic<unsigned> s_nCounter{0};
  if (name.empty() || name.find('/') != std::string::npos) return Fail(error, "Cannot write", shown, EINVAL);

  struct stat old {};
  const bool bExists = ::fstatat(dirfd, name.c_str(), &old, 0) == 0;
  if (bExists && !S_ISREG(old.st_mode)) return Fail(error, "Cannot replace", shown, EISDIR);

  // A unique name beside the target, so that the rename stays within one file system.
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = name + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(s_nCounter++);
    fd = ::openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return Fail(error, "Cannot create temporary file for", shown, errno);
  }
  if (fd < 0) return Fail(error, "Cannot create temporary file for", shown, EEXIST);
  const std::string shownTemp = shown + ".tmp";

  auto abandon = [&](const std::string& what, int err) {
    ::close(fd);
    ::unlinkat(dirfd, temp.c_str(), 0);
    return Fail(error, what, shownTemp, err);
  };
  if (bExists && ::fchmod(fd, old.st_mode & 07777) != 0) return abandon("Cannot set the mode of", errno);
  const char* p = static_cast<const char*>(data);
  size_t left = size;
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("Cannot write", errno);
    }
    if (n == 0) return abandon("Cannot write", EIO);
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return abandon("Cannot flush", errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlinkat(dirfd, temp.c_str(), 0);
    return Fail(error, "Cannot close", shownTemp, err);
  }
  if (::renameat(dirfd, temp.c_str(), dirfd, name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dirfd, temp.c_str(), 0);
    return Fail(error, "Cannot rename over", shown, err);
  }
  // The rename is durable only once the folder's entry is on disk.
  if (::fsync(dirfd) != 0) return Fail(error, "Cannot flush the folder of", shown, errno);
  return true;
}

bool MoveFileAside(const std::string& path, std::string* aside, std::string* error) {
  char stamp[32] = {};
  const time_t seconds = static_cast<time_t>(WallMicros() / 1000000);
  struct tm parts {};
  gmtime_r(&seconds, &parts);
  std::strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &parts);
  const std::string base = path + ".unreadable-" + stamp;
  int err = 0;
  for (int n = 1; n < 100; ++n) {
    const std::string target = n == 1 ? base : base + "-" + std::to_string(n);
    // Never over another file, not even one that appears between a check and the rename.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      if (aside) *aside = target;
      return true;
    }
    err = errno;
    if (err == EEXIST) continue;
    if (err != EINVAL && err != ENOSYS) break;
    // A file system without the no-replace rename: a hard link cannot replace either.
    if (::link(path.c_str(), target.c_str()) == 0) {
      ::unlink(path.c_str());
      if (aside) *aside = target;
      return true;
    }
    err = errno;
    if (err != EEXIST) break;
  }
  return Fail(error, "Cannot move aside", path, err);
}

}  // namespace platform
