// Reads arbitrary bytes as the binary form of a parameter set. A load either fails and leaves the
// set empty, or succeeds. The set is written in one canonical form (keys ascending, each once):
// that form reads back to an equal set and writes the same bytes again, and when the input was in
// canonical form already it is exactly the bytes the load consumed. The set's text form reads
// back to the same values whenever no token passes the reader's 4095-character cut.
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Parameters.h"
#include "foundation/XmlEscape.h"
#include "foundation/ZBBuffer.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// The input's keys ascend strictly in both parts, so writing the set gives the input back.
bool IsCanonical(const uint8_t* data, uint32_t size) {
  CZBBuffer in(size + 16);
  in.WriteBytes(data, size);
  in.Rewind();
  for (int part = 0; part < 2; ++part) {
    uint32_t n = 0;
    in.ReadUInt(n);
    std::string prev, key, value;
    std::vector<uint8_t> blob;
    for (uint32_t i = 0; i < n && !in.IsFailed(); ++i) {
      in.ReadString(key);
      if (part == 0) in.ReadString(value);
      else in.ReadBlob(blob);
      if (i > 0 && !(prev < key)) return false;
      prev.swap(key);
    }
  }
  return !in.IsFailed();
}

// The value pairs of a binary form, in order.
std::vector<std::pair<std::string, std::string>> ValuePairs(const CZBBuffer& form) {
  CZBBuffer in(form.GetLength() + 16);
  in.WriteBytes(form.GetData(), form.GetLength());
  in.Rewind();
  uint32_t n = 0;
  in.ReadUInt(n);
  std::vector<std::pair<std::string, std::string>> pairs;
  for (uint32_t i = 0; i < n && !in.IsFailed(); ++i) {
    std::string k, v;
    in.ReadString(k).ReadString(v);
    pairs.emplace_back(std::move(k), std::move(v));
  }
  return pairs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  CZBBuffer in(1024);
  in.WriteBytes(data, static_cast<uint32_t>(size));
  in.Rewind();
  CParameters params("fuzz");
  const bool bLoaded = params.Serialize(in, true);
  if (!bLoaded) {
    Check(params.GetValueCount() == 0 && params.GetBlobCount() == 0 && in.IsFailed());
    return 0;
  }
  const uint32_t nConsumed = in.GetPosition();
  CZBBuffer out(1024);
  params.Serialize(out, false);
  if (IsCanonical(data, nConsumed))
    Check(out.GetLength() == nConsumed && std::memcmp(out.GetData(), data, nConsumed) == 0);

  CParameters again;
  out.Rewind();
  Check(again.Serialize(out, true) && again == params);
  CZBBuffer twice(1024);
  again.Serialize(twice, false);
  Check(twice.GetLength() == out.GetLength() && std::memcmp(twice.GetData(), out.GetData(), out.GetLength()) == 0);

  std::string text;
  text << params;
  CParameters fromText(params.GetName());
  text >> fromText;
  const auto pairs = ValuePairs(out);
  bool bFits = true;
  for (const auto& [k, v] : pairs) bFits = bFits && XmlEscape(k).size() <= 4095 && XmlEscape(v).size() <= 4095;
  if (bFits) {
    Check(fromText.GetValueCount() == pairs.size());
    for (const auto& [k, v] : pairs) Check(fromText.HasPair(k, v));
  }
  return 0;
}
