#include "platform/ErrorText.h"

#include <cstring>

namespace platform {

std::string SystemErrorText(int nError) {
  char sz[256];
  // The GNU strerror_r returns its text, which need not be in the buffer.
  return strerror_r(nError, sz, sizeof sz);
}

}  // namespace platform
