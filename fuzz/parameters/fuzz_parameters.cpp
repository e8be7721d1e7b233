// Reads arbitrary bytes as the binary form of a parameter set; a load must either succeed and
// write back to the same bytes it consumed, or fail cleanly with an empty set.
#include <cstdlib>
#include <cstring>

#include "foundation/Parameters.h"
#include "foundation/ZBBuffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  CZBBuffer in(1024);
  in.WriteBytes(data, static_cast<uint32_t>(size));
  in.Rewind();
  CParameters params("fuzz");
  const bool bLoaded = params.Serialize(in, true);
  if (!bLoaded) {
    if (params.GetValueCount() != 0 || params.GetBlobCount() != 0) std::abort();
    return 0;
  }
  CZBBuffer out(1024);
  params.Serialize(out, false);
  CParameters again;
  out.Rewind();
  if (!again.Serialize(out, true) || !(again == params)) std::abort();
  std::string text;
  text << params;
  CParameters fromText(params.GetName());
  text >> fromText;
  return 0;
}
