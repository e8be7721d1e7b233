// Feeds arbitrary text to the parsers of times, dates, numbers and identifiers that read
// attributes of imported files and decoder texts, and formats what they give back.
#include <string>

#include "foundation/IdText.h"
#include "foundation/NumberFormat.h"
#include "foundation/TimeText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* psz = text.c_str();
  char sz[64];
  const int64_t nTime = ParseTime(psz);
  FormatTime(sz, sizeof sz, nTime, true, -1, false, static_cast<uint8_t>(size % 3), 0);
  FormatDiff(sz, sizeof sz, ParseSeconds(psz), true, true, 3, 1, 0, 1);
  FormatDate(sz, sizeof sz, ParseDate(psz));
  FormatTransponder(sz, sizeof sz, ParseTransponder(psz));
  FormatNumber(sz, sizeof sz, ParseNumber(psz));
  FormatNumber(sz, sizeof sz, ParseDouble(psz));
  FormatDecoderId(sz, sizeof sz, ParseDecoderId(psz), true);
  return 0;
}
