/*
 * Moves a whole buffer from or to a file descriptor, looping because one read or write may handle
 * fewer bytes than asked.
 */
#include "foundation/Datablock.h"

#include <cerrno>
#include <unistd.h>

CDatablock::CDatablock(uint32_t nGrowthStep) : CZBBuffer(1024) { SetGrowthStep(nGrowthStep); }

bool CDatablock::ReadFromFile(int fd, uint32_t nSize) {
  SetLength(nSize);
  if (IsFailed()) return false;
  uint8_t* p = GetData();
  uint32_t nDone = 0;
  while (nDone < nSize) {
    ssize_t r = ::read(fd, p + nDone, nSize - nDone);
    if (r < 0 && errno == EINTR) continue;
    // Zero means the file ended before nSize bytes came, which is a failure too: only the first
    // nDone bytes were read.
    if (r <= 0) return false;
    nDone += static_cast<uint32_t>(r);
  }
  return true;
}

bool CDatablock::WriteToFile(int fd) const {
  const uint8_t* p = GetData();
  const uint32_t nSize = GetLength();
  uint32_t nDone = 0;
  while (nDone < nSize) {
    ssize_t r = ::write(fd, p + nDone, nSize - nDone);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    nDone += static_cast<uint32_t>(r);
  }
  return true;
}
