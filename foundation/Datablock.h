#pragma once
#include "foundation/ZBBuffer.h"

// The image of a whole data file. The caller opens the file, positions it, learns its size
// and closes it; these operations move the bytes in one go and report a short transfer as
// a failure (a torn read must never pass for a whole file).
class CDatablock : public CZBBuffer {
 public:
  explicit CDatablock(uint32_t nGrowthStep = 0x1000);
  ~CDatablock() override = default;

  // SetLength(nSize), then reads exactly nSize bytes from the file's position into the block.
  bool ReadFromFile(int fd, uint32_t nSize);
  // Writes the length bytes from the start of the block at the file's position.
  bool WriteToFile(int fd) const;
};
