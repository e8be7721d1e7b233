#include "platform/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/ErrorText.h"

namespace platform {

namespace {

constexpr int kLockTries = 16;

// The lock file's path as one text, whatever the spelling of its folder.
std::string PathText(const std::string& strLockFile) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path path = fs::absolute(strLockFile, ec);
  if (ec) path = strLockFile;
  fs::path folder = fs::weakly_canonical(path.parent_path(), ec);
  if (ec) folder = path.parent_path().lexically_normal();
  return (folder / path.filename()).string();
}

// A name in the abstract socket namespace for the path: it lives exactly as long as the
// socket bound to it, and no file operation can remove it.
socklen_t NameAddress(const std::string& strLockFile, sockaddr_un& address) {
  uint64_t nHash = 1469598103934665603ULL;  // FNV-1a
  for (unsigned char c : PathText(strLockFile)) {
    nHash ^= c;
    nHash *= 1099511628211ULL;
  }
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const int n = std::snprintf(address.sun_path + 1, sizeof(address.sun_path) - 1, "velion-instance-%016llx",
                              static_cast<unsigned long long>(nHash));
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

// True when a process of this user holds the name. Anyone may bind an abstract name, so a
// name held by another account (or whose holder cannot be asked) does not count: the lock
// file, which only this user can reach, still decides.
bool HeldBySameUser(const sockaddr_un& address, socklen_t nLength) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool bSame = false;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), nLength) == 0) {
    ucred cred{};
    socklen_t n = sizeof cred;
    bSame = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &n) == 0 && cred.uid == geteuid();
  }
  close(fd);
  return bSame;
}

}  // namespace

CSingleInstance::~CSingleInstance() { Release(); }

CSingleInstance::EResult CSingleInstance::Acquire(const std::string& strLockFile, std::string& strError) {
  Release();
  strError.clear();
  sockaddr_un address{};
  const socklen_t nLength = NameAddress(strLockFile, address);
  int nameFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (nameFd >= 0 && (bind(nameFd, reinterpret_cast<const sockaddr*>(&address), nLength) != 0 ||
                      listen(nameFd, 16) != 0)) {
    const int err = errno;
    close(nameFd);
    nameFd = -1;
    if (err == EADDRINUSE && HeldBySameUser(address, nLength)) return EResult::kHeldByAnother;
  }

  // Only a lock that another process holds means another instance; any other failure is the
  // folder's, and says so with the system's reason.
  EResult result = EResult::kFailed;
  const std::string strFile = "the lock file " + std::filesystem::path(strLockFile).filename().string();
  strError = strFile + " keeps being replaced";
  for (int nTry = 0; nTry < kLockTries; ++nTry) {
    const int fd = open(strLockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      strError = strFile + " cannot be created or opened (" + SystemErrorText(errno) + ")";
      break;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      close(fd);
      if (err == EWOULDBLOCK) {
        result = EResult::kHeldByAnother;
        strError.clear();
      } else {
        strError = strFile + " cannot be locked (" + SystemErrorText(err) + ")";
      }
      break;
    }
    // The lock counts only on the file that the path names now: one that was removed or
    // replaced after it was opened is no lock at all, so the next try takes the new one.
    struct stat opened {}, named {};
    if (fstat(fd, &opened) == 0 && lstat(strLockFile.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
        opened.st_ino == named.st_ino) {
      m_fd = fd;
      m_nameFd = nameFd;
      strError.clear();
      return EResult::kTaken;
    }
    close(fd);
  }
  if (nameFd >= 0) close(nameFd);
  return result;
}

void CSingleInstance::Release() {
  if (m_fd >= 0) close(m_fd);  // closing the last descriptor drops the lock
  if (m_nameFd >= 0) close(m_nameFd);
  m_fd = -1;
  m_nameFd = -1;
}

}  // namespace platform
