#include "platform/SharedMemory.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace platform {

namespace {
constexpr uint32_t kMagic = 0x4D534C56;  // "VLSM"
constexpr size_t kHeaderAlign = 64;

std::string FullName(const std::string& strName) {
  return (!strName.empty() && strName[0] == '/') ? strName : "/" + strName;
}

size_t HeaderOffset(size_t nDataSize) { return (nDataSize + kHeaderAlign - 1) / kHeaderAlign * kHeaderAlign; }
}  // namespace

// Lies behind the data, so that the data keeps its documented layout at offset 0. The magic
// is written last during set-up: a segment whose creator died half way is set up again.
struct CSharedMemory::Header {
  uint32_t nMagic;
  uint32_t nDataSize;
  pthread_mutex_t mutex;
};

CSharedMemory::~CSharedMemory() { Close(); }

CSharedMemory::Header* CSharedMemory::GetHeader() const {
  return reinterpret_cast<Header*>(static_cast<char*>(m_pData) + HeaderOffset(m_nDataSize));
}

bool CSharedMemory::Open(const std::string& strName, size_t nDataSize) {
  Close();
  const std::string strFull = FullName(strName);
  int fd = shm_open(strFull.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;

  // Set-up runs under an advisory lock on the segment itself, so that two processes starting
  // together never both initialise the mutex, and a creator that dies releases the lock.
  bool bOk = false;
  void* pMap = MAP_FAILED;
  const size_t nTotal = HeaderOffset(nDataSize) + sizeof(Header);
  if (flock(fd, LOCK_EX) == 0) {
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 077) == 0) {
      // Only a new segment takes this opener's size. Another size than an existing segment's
      // would put this opener's header (and a second mutex) inside the other's data: refused,
      // leaving the segment as it is.
      const bool bSized = st.st_size == 0 ? ftruncate(fd, static_cast<off_t>(nTotal)) == 0
                                          : static_cast<size_t>(st.st_size) == nTotal;
      if (bSized) pMap = mmap(nullptr, nTotal, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    if (pMap != MAP_FAILED) {
      m_pData = pMap;
      m_nMappedSize = nTotal;
      m_nDataSize = nDataSize;
      Header* pHeader = GetHeader();
      if (pHeader->nMagic != kMagic) {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
        pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
        bOk = pthread_mutex_init(&pHeader->mutex, &attr) == 0;
        pthread_mutexattr_destroy(&attr);
        if (bOk) {
          pHeader->nDataSize = static_cast<uint32_t>(nDataSize);
          __atomic_store_n(&pHeader->nMagic, kMagic, __ATOMIC_RELEASE);
        }
      } else {
        // The same total can hold another data size: the header says which.
        bOk = pHeader->nDataSize == nDataSize;
      }
    }
    flock(fd, LOCK_UN);
  }
  close(fd);
  if (!bOk) {
    if (pMap != MAP_FAILED) munmap(pMap, nTotal);
    m_pData = nullptr;
    m_nMappedSize = m_nDataSize = 0;
  }
  if (bOk) m_strName = strFull;
  return bOk;
}

bool CSharedMemory::TakeWriter() {
  if (!m_pData) return false;
  if (m_nWriterFd >= 0) return true;
  // A lock of its own beside the segment: the segment's lock is only taken for its set-up.
  const int fd = shm_open((m_strName + ".writer").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return true;
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    close(fd);
    return true;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool bHeld = errno == EWOULDBLOCK;
    close(fd);
    return !bHeld;
  }
  m_nWriterFd = fd;
  return true;
}

void CSharedMemory::Close() {
  if (m_nWriterFd >= 0) close(m_nWriterFd);  // closing drops the lock
  m_nWriterFd = -1;
  if (m_pData) munmap(m_pData, m_nMappedSize);
  m_pData = nullptr;
  m_nMappedSize = m_nDataSize = 0;
}

bool CSharedMemory::Lock(int nTimeoutMs) {
  if (!m_pData) return false;
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += nTimeoutMs / 1000;
  deadline.tv_nsec += static_cast<long>(nTimeoutMs % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  pthread_mutex_t* pMutex = &GetHeader()->mutex;
  int rc = pthread_mutex_clocklock(pMutex, CLOCK_MONOTONIC, &deadline);
  if (rc == 0) return true;
  if (rc == EOWNERDEAD) {
    pthread_mutex_consistent(pMutex);
    pthread_mutex_unlock(pMutex);
  }
  return false;
}

void CSharedMemory::Unlock() {
  if (m_pData) pthread_mutex_unlock(&GetHeader()->mutex);
}

void CSharedMemory::Unlink(const std::string& strName) {
  shm_unlink(FullName(strName).c_str());
  shm_unlink((FullName(strName) + ".writer").c_str());
}

}  // namespace platform
