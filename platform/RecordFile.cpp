/*
 * Keeps one regular file open and moves bytes with pread and pwrite, which neither use nor change
 * the file position. Open checks what the path leads to before the object takes the descriptor.
 * Failures go through FailRecord, so a caller finds the reason both in the text and in errno.
 * Nothing is flushed implicitly: durability needs DataSync.
 */
#include "platform/RecordFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/DiskFlush.h"
#include "platform/ErrorText.h"

namespace platform {

namespace {

// Sets errno last, because building the message may change it. Returning false lets callers report
// and fail in one statement.
bool FailRecord(std::string* pError, const std::string& strWhat, const std::string& strPath, int nError) {
  if (pError) *pError = strWhat + " '" + strPath + "': " + SystemErrorText(nError);
  errno = nError;
  return false;
}

}  // namespace

CRecordFile::~CRecordFile() { Close(); }

bool CRecordFile::Open(const std::string& path, bool bCreate, bool* pCreated, std::string* pError) {
  Close();
  if (pCreated) *pCreated = false;
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0 && errno == ENOENT && bCreate) {
    // O_EXCL fails if the name has appeared meanwhile, so *pCreated is true only for a file this
    // call made.
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_CREAT | O_EXCL, 0666);
    if (fd >= 0 && pCreated) *pCreated = true;
    // Someone else made it between the two calls: open theirs.
    if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  }
  if (fd < 0) return FailRecord(pError, "Cannot open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int nError = errno;
    ::close(fd);
    return FailRecord(pError, "Cannot examine", path, nError);
  }
  // Opening a folder for writing has already failed above; this catches FIFOs and devices.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return FailRecord(pError, "Not a regular file", path, EINVAL);
  }
  // Regular files never block; the flag only kept a FIFO from hanging the open.
  const int nFlags = ::fcntl(fd, F_GETFL);
  if (nFlags >= 0) ::fcntl(fd, F_SETFL, nFlags & ~O_NONBLOCK);
  m_fd = fd;
  m_strPath = path;
  return true;
}

// The path is kept, so GetSize on a closed file can still name it in its error.
void CRecordFile::Close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

bool CRecordFile::GetSize(uint64_t& nSize, std::string* pError) const {
  struct stat st {};
  if (m_fd < 0) return FailRecord(pError, "Not open", m_strPath, EBADF);
  if (::fstat(m_fd, &st) != 0) return FailRecord(pError, "Cannot examine", m_strPath, errno);
  nSize = static_cast<uint64_t>(st.st_size);
  return true;
}

bool CRecordFile::ReadAt(uint64_t nOffset, void* pData, size_t nBytes, size_t* pRead, std::string* pError) const {
  size_t nDone = 0;
  bool bOk = true;
  // A read may bring less than asked: 100 bytes at offset 400 of which 60 arrive continue with 40
  // at 460. The end of the file stops the loop and still counts as success, so callers must
  // compare *pRead with nBytes.
  while (nDone < nBytes) {
    const ssize_t n = ::pread(m_fd, static_cast<char*>(pData) + nDone, nBytes - nDone,
                              static_cast<off_t>(nOffset + nDone));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      bOk = FailRecord(pError, "Cannot read", m_strPath, errno);
      break;
    }
    if (n == 0) break;
    nDone += static_cast<size_t>(n);
  }
  if (pRead) *pRead = nDone;
  return bOk;
}

bool CRecordFile::WriteAt(uint64_t nOffset, const void* pData, size_t nBytes, std::string* pError) {
  size_t nDone = 0;
  while (nDone < nBytes) {
    const ssize_t n = ::pwrite(m_fd, static_cast<const char*>(pData) + nDone, nBytes - nDone,
                               static_cast<off_t>(nOffset + nDone));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FailRecord(pError, "Cannot write", m_strPath, errno);
    // A write that moves nothing sets no errno, so ENOSPC is given as the reason; without this
    // exit the loop could spin forever.
    if (n == 0) return FailRecord(pError, "Cannot write", m_strPath, ENOSPC);
    nDone += static_cast<size_t>(n);
  }
  return true;
}

// Also lengthens the file: a size beyond the end adds bytes that read as zero.
bool CRecordFile::Truncate(uint64_t nSize, std::string* pError) {
  if (::ftruncate(m_fd, static_cast<off_t>(nSize)) != 0) return FailRecord(pError, "Cannot cut", m_strPath, errno);
  return true;
}

bool CRecordFile::DataSync(std::string* pError) {
  if (FlushDataToDisk(m_fd) != 0) return FailRecord(pError, "Cannot flush", m_strPath, errno);
  return true;
}

}  // namespace platform
