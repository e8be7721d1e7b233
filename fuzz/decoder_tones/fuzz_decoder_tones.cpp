// Reads arbitrary text as a decoder tune: whatever it holds, every tone must fit the beep
// command (a frequency of 1 to 65535 Hz, duration and pause of 0 to 65535 ms), and a walk
// through the tune must end.
#include <cstdlib>
#include <string>

#include "decoders/DecoderTones.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CDecoderTones tune("/nowhere");
  tune.LoadText(std::string(reinterpret_cast<const char*>(data), size));
  auto fits = [](int32_t v) { return v >= 0 && v <= 0xFFFF; };
  size_t nWalked = 0;
  for (const SDecoderTone* p = tune.First(); p; p = tune.Next()) {
    if (p->nFrequency <= 0 || !fits(p->nFrequency) || !fits(p->nDuration) || !fits(p->nPause)) std::abort();
    if (++nWalked > tune.GetTones().size()) std::abort();
  }
  if (nWalked != tune.GetTones().size()) std::abort();
  return 0;
}
