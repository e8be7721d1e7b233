#include "platform/ConfinedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

// Closes the descriptor on every way out.
class CFd {
 public:
  explicit CFd(int fd) : m_fd(fd) {}
  ~CFd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  CFd(const CFd&) = delete;
  CFd& operator=(const CFd&) = delete;
  int Get() const { return m_fd; }

 private:
  int m_fd;
};

bool IsPlainName(const std::string& strName) {
  return !strName.empty() && strName != "." && strName != ".." &&
         strName.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

}  // namespace

bool ReadFileInFolder(const std::string& strFolder, const std::string& strName, size_t nMax,
                      std::vector<uint8_t>& data) {
  data.clear();
  if (strFolder.empty() || strFolder.find('\0') != std::string::npos || !IsPlainName(strName)) return false;
  const CFd folder(::open(strFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.Get() < 0) return false;
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const CFd file(::openat(folder.Get(), strName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.Get() < 0) return false;
  struct stat st;
  if (::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > nMax) return false;
  uint8_t chunk[8192];
  for (;;) {
    const ssize_t n = ::read(file.Get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      data.clear();
      return false;
    }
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
