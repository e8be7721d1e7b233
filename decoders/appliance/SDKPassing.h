#pragma once
#include <cstdint>

#include "model/BasePassing.h"

// A passing made from an appliance passing or auxiliary event. It remembers the library
// decoder id it came with: only passings of configured decoders reach the clients.
class CSDKPassing : public CBasePassing {
 public:
  CSDKPassing() : CBasePassing(0) {}

  uint32_t GetLibraryDecoderId() const { return m_nLibraryDecoderId; }
  void SetLibraryDecoderId(uint32_t n) { m_nLibraryDecoderId = n; }

 private:
  uint32_t m_nLibraryDecoderId = 0;
};
