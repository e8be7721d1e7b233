#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// A small named memory segment shared by the processes of one user on this computer, with a
// process-shared mutex beside the data. The data lies at the start of the segment; a new
// segment starts zero-filled. The segment is created with mode 0600, and one that belongs to
// another user or that others may read or write is refused, so no other account can feed
// values into it.
//
// The mutex is robust: a process that dies while holding it does not block the others. A
// lock that finds it abandoned repairs it but reports failure, because the data may be half
// written; the next lock succeeds.
class CSharedMemory {
 public:
  CSharedMemory() = default;
  ~CSharedMemory();
  CSharedMemory(const CSharedMemory&) = delete;
  CSharedMemory& operator=(const CSharedMemory&) = delete;

  // Opens the segment of that name (a leading '/' is added when missing), creating it when no
  // process has it yet. False when it cannot be created or mapped, is not safe to use, or was
  // made for another data size (the segment is then left unchanged); then nothing stays open.
  bool Open(const std::string& strName, size_t nDataSize);
  void Close();

  // Whether this opener is the segment's one writer: the first to ask holds it until it closes
  // the segment (or its process ends); another opener that asks meanwhile is refused. One that
  // cannot tell (the lock cannot be made) is not refused.
  bool TakeWriter();
  bool IsOpen() const { return m_pData != nullptr; }

  // Waits at most the given time for the mutex; true when this thread now holds it.
  bool Lock(int nTimeoutMs);
  void Unlock();

  // The shared data, nDataSize bytes; null while closed. Read and write it under the lock.
  void* GetData() const { return m_pData; }

  // Removes the name, so that the next Open creates a new segment. For tests and clean-up;
  // processes that have it open keep their mapping.
  static void Unlink(const std::string& strName);

 private:
  struct Header;
  Header* GetHeader() const;

  void* m_pData = nullptr;
  std::string m_strName;
  int m_nWriterFd = -1;
  size_t m_nMappedSize = 0;
  size_t m_nDataSize = 0;
};

}  // namespace platform
