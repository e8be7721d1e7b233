/*
 * Serves and reaches a UNIX stream socket inside a folder. Both sides open the folder and address
 * the socket through that descriptor, which must therefore stay open until bind or connect has
 * run. Listen sets up the socket file, its recorded identity and an eventfd; Accept sleeps on the
 * socket and the eventfd together, and Interrupt wakes it through the latter. To shut down, call
 * Interrupt, wait until the accepting thread has left, then call Close.
 */
#include "platform/LocalSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {

namespace {

// The socket's address through the folder's descriptor: short, whatever the folder's path.
bool MakeSocketAddress(int nFolderFd, const std::string& strName, sockaddr_un& address) {
  // Descriptor 5 and the name "ctl" give "/proc/self/fd/5/ctl". snprintf returns the length it
  // wanted to write, so a result that reaches the size of sun_path means a cut name, which is
  // refused instead of used.
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  const int n = std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%s", nFolderFd,
                              strName.c_str());
  return n > 0 && static_cast<size_t>(n) < sizeof address.sun_path;
}

// The name must stay a single path component: a slash or ".." would lead out of the folder, and an
// embedded NUL would shorten the name in the C calls. The explicit length 2 is what puts the NUL
// into the search set.
bool IsPlainSocketName(const std::string& strName) {
  return !strName.empty() && strName != "." && strName != ".." &&
         strName.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

int OpenFolder(const std::string& strFolder) {
  // O_PATH yields a handle that serves only as a base for other path calls, so the folder itself
  // need not be readable.
  return ::open(strFolder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// True when someone accepts connections on the socket at that address.
bool IsAnswered(const sockaddr_un& address) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool bAnswered = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bAnswered;
}

// The kernel supplies the peer's credentials, not the peer. A failed query counts as a foreign
// user.
bool IsSameUser(int fd) {
  ucred cred{};
  socklen_t n = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &n) != 0) return false;
  return cred.uid == ::geteuid() || cred.uid == 0;
}

}  // namespace

CLocalListener::~CLocalListener() { Close(); }

bool CLocalListener::Listen(const std::string& strFolder, const std::string& strName, int& nError) {
  Close();
  nError = 0;
  sockaddr_un address;
  if (!IsPlainSocketName(strName)) {
    nError = EINVAL;
    return false;
  }
  // The error is passed by value, so errno is read before the calls inside Close can change it.
  auto fail = [&](int nErr) {
    nError = nErr;
    Close();
    return false;
  };
  m_folderFd = OpenFolder(strFolder);
  if (m_folderFd < 0) return fail(errno);
  if (!MakeSocketAddress(m_folderFd, strName, address)) return fail(ENAMETOOLONG);

  struct stat st;
  // bind fails on a name that exists, so a leftover has to be removed first. The entry itself is
  // examined, not its target: a link is refused with EEXIST even when it points to a socket.
  if (::fstatat(m_folderFd, strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail(EEXIST);
    if (IsAnswered(address)) return fail(EADDRINUSE);
    // Left by a run that ended without removing it.
    if (::unlinkat(m_folderFd, strName.c_str(), 0) != 0 && errno != ENOENT) return fail(errno);
  }

  m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (m_fd < 0) return fail(errno);
  if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return fail(errno);
  // Set only after bind succeeded: with an empty name, Close after an earlier failure removes no
  // file.
  m_strName = strName;
  // Until the mode is set, others might connect: Accept checks every peer's user as well.
  if (::fchmodat(m_folderFd, strName.c_str(), 0600, 0) != 0 ||
      ::fstatat(m_folderFd, strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(errno);
  m_nDevice = st.st_dev;
  m_nInode = st.st_ino;
  if (::listen(m_fd, 8) != 0) return fail(errno);
  m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_wakeFd < 0) return fail(errno);
  return true;
}

ESocketStatus CLocalListener::Accept(CTcpSocket& socket, int64_t nTimeoutMillis) {
  if (m_fd < 0 || m_wakeFd < 0) return ESocketStatus::kClosed;
  pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
  int n;
  do {
    // The wait is capped at 2^30 ms, about 12 days, to fit poll's int; a longer time-out ends
    // there with kTimeout.
    n = ::poll(fds, 2, nTimeoutMillis < 0 ? -1 : static_cast<int>(std::min<int64_t>(nTimeoutMillis, 1 << 30)));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return ESocketStatus::kError;
  // Tested first, so an interrupt wins over a waiting connection. The eventfd is not read here and
  // stays readable, which is why later calls return kClosed too.
  if (fds[1].revents) return ESocketStatus::kClosed;
  if (n == 0) return ESocketStatus::kTimeout;
  const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
  // Running out of descriptors is an error because the connection stays queued and the next poll
  // would return at once. Other failures, such as a peer that has already gone, pass as a wait
  // without result.
  if (fd < 0) return errno == EMFILE || errno == ENFILE ? ESocketStatus::kError : ESocketStatus::kTimeout;
  if (!IsSameUser(fd)) {
    ::close(fd);
    return ESocketStatus::kTimeout;
  }
  socket = CTcpSocket(fd);
  return ESocketStatus::kOk;
}

void CLocalListener::Interrupt() {
  if (m_wakeFd < 0) return;
  const uint64_t nOne = 1;
  [[maybe_unused]] const ssize_t n = ::write(m_wakeFd, &nOne, sizeof nOne);
}

// Can be called repeatedly, since it leaves the descriptors at -1 and the name empty. The file is
// removed before the folder descriptor it is reached through is closed.
void CLocalListener::Close() {
  if (m_fd >= 0) {
    // Only the file bound here: a later server's socket of the same name stays.
    struct stat st;
    if (m_folderFd >= 0 && !m_strName.empty() &&
        ::fstatat(m_folderFd, m_strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == m_nDevice &&
        st.st_ino == m_nInode)
      ::unlinkat(m_folderFd, m_strName.c_str(), 0);
    ::close(m_fd);
  }
  if (m_wakeFd >= 0) ::close(m_wakeFd);
  if (m_folderFd >= 0) ::close(m_folderFd);
  m_fd = m_wakeFd = m_folderFd = -1;
  m_strName.clear();
}

ESocketStatus ConnectLocal(const std::string& strFolder, const std::string& strName, CTcpSocket& socket,
                           int& nError) {
  nError = 0;
  if (!IsPlainSocketName(strName)) {
    nError = EINVAL;
    return ESocketStatus::kError;
  }
  const int nFolderFd = OpenFolder(strFolder);
  if (nFolderFd < 0) {
    nError = errno;
    return ESocketStatus::kError;
  }
  sockaddr_un address;
  const bool bAddress = MakeSocketAddress(nFolderFd, strName, address);
  const int fd = bAddress ? ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0) : -1;
  if (fd < 0) {
    nError = bAddress ? errno : ENAMETOOLONG;
    ::close(nFolderFd);
    return ESocketStatus::kError;
  }
  // Non-blocking: a local connect completes at once or fails (EAGAIN while the listener's
  // backlog is full) instead of waiting.
  const int nResult = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // Saved before the close calls below, which may change errno.
  nError = nResult == 0 ? 0 : errno;
  ::close(nFolderFd);
  if (nResult != 0) {
    ::close(fd);
    return ESocketStatus::kError;
  }
  socket = CTcpSocket(fd);
  return ESocketStatus::kOk;
}

}  // namespace platform
