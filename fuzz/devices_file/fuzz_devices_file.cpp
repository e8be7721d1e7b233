// The decoder part of Devices.dat from arbitrary bytes, under the file version the first byte
// picks: what loads saves again, and that loads to the same bytes; what does not load leaves
// the list empty.
#include <cstdlib>
#include <vector>

#include "decoders/DecoderHostStub.h"
#include "decoders/state/DecoderList.h"

namespace {

void Check(bool b) {
  if (!b) std::abort();
}

std::vector<uint8_t> Bytes(const CZBBuffer& b) { return std::vector<uint8_t>(b.GetData(), b.GetData() + b.GetLength()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint32_t nVersion = 0x01000000 + data[0] % 5;
  CZBBuffer file;
  file.WriteBytes(data + 1, static_cast<uint32_t>(size - 1));
  file.Rewind();
  statetest::CFakeHost host;
  CDecoderList list(host);
  if (!list.LoadDevices(file, nVersion)) {
    Check(list.GetDecoders().empty());
    return 0;
  }
  CZBBuffer saved;
  list.SaveDevices(saved);
  saved.Rewind();
  CDecoderList again(host);
  Check(again.LoadDevices(saved, 0x01000004));
  Check(again.GetDecoders().size() == list.GetDecoders().size());
  CZBBuffer resaved;
  again.SaveDevices(resaved);
  Check(Bytes(resaved) == Bytes(saved));
  return 0;
}
