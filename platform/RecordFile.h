#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// A file of records that is kept open and read and written at explicit 64-bit offsets (the
// passing file). Every call reports failure with the system's reason in *pError (when given);
// a short transfer is retried until every byte moved or the system refuses, and counts as a
// failure then. The file is opened for reading and writing only; other processes may read it.
// Not thread-safe: one owner uses it.
class CRecordFile {
 public:
  CRecordFile() = default;
  CRecordFile(const CRecordFile&) = delete;
  CRecordFile& operator=(const CRecordFile&) = delete;
  // Closes without flushing: the owner decides when the data must be on disk.
  ~CRecordFile();

  // Opens the regular file at path, creating it (0666 less the umask) when bCreate is set and it
  // is missing; *pCreated tells whether it was made by this call. A folder, FIFO or device is
  // refused.
  bool Open(const std::string& path, bool bCreate, bool* pCreated, std::string* pError);
  bool IsOpen() const { return m_fd >= 0; }
  void Close();

  bool GetSize(uint64_t& nSize, std::string* pError) const;
  // Reads up to nBytes at nOffset; *pRead gets the bytes read (fewer only at the end of the
  // file). False when the system refused a read, with *pRead what came before.
  bool ReadAt(uint64_t nOffset, void* pData, size_t nBytes, size_t* pRead, std::string* pError) const;
  // Writes every byte at nOffset, or fails (a full disk, the size limit, an I/O error); the
  // bytes that did land before the failure are left in the file.
  bool WriteAt(uint64_t nOffset, const void* pData, size_t nBytes, std::string* pError);
  bool Truncate(uint64_t nSize, std::string* pError);
  // The written data on disk (fdatasync).
  bool DataSync(std::string* pError);

 private:
  int m_fd = -1;
  std::string m_strPath;
};

}  // namespace platform
