/*
 * Adjusts the C library's malloc for the whole process.
 */
#include "platform/Memory.h"

#include <malloc.h>

#include <climits>

namespace platform {

// mallopt takes an int, so larger sizes are capped at INT_MAX; it returns 1 on success.
bool RetainFreedMemory(size_t nBytes) {
  return mallopt(M_TRIM_THRESHOLD, static_cast<int>(nBytes > INT_MAX ? INT_MAX : nBytes)) == 1;
}

void ReleaseFreedMemory() { malloc_trim(0); }

}  // namespace platform
