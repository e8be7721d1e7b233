// Devices.dat as the Decoder Manager loads it, from arbitrary bytes: a file that loads saves
// again as the current version, and that loads to the same decoders and bytes; a file that does
// not load (too short, newer, cut) leaves the list empty and the session id unchanged.
#include <cstdlib>
#include <string>
#include <vector>

#include "decoders/DecoderHostStub.h"
#include "decoders/manager/DevicesFile.h"
#include "decoders/state/DecoderList.h"

namespace {

void Check(bool b) {
  if (!b) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  statetest::CFakeHost host;
  CDecoderList list(host);
  uint32_t nSession = 0xC0FFEE;
  std::string strWhy;
  if (!devicesfile::Read(data, size, list, nSession, strWhy)) {
    Check(list.GetDecoders().empty());
    Check(nSession == 0xC0FFEE);
    Check(!strWhy.empty());
    return 0;
  }
  const std::vector<uint8_t> saved = devicesfile::Write(list, nSession);
  CDecoderList again(host);
  uint32_t nAgain = 0;
  Check(devicesfile::Read(saved.data(), saved.size(), again, nAgain, strWhy));
  Check(nAgain == nSession);
  Check(again.GetDecoders().size() == list.GetDecoders().size());
  Check(devicesfile::Write(again, nAgain) == saved);
  return 0;
}
