// Feeds arbitrary bytes to the P3 stream parser, once whole and once in pieces whose sizes
// the first byte picks: both must give the same records. Every record, encoded again and
// decoded once more, must give back the same version, type, flags and fields.
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "foundation/P3Parser.h"

namespace {

struct SRecord {
  uint8_t nVersion;
  uint16_t nTOR;
  uint16_t nFlags;
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> fields;
  bool operator==(const SRecord& o) const {
    return nVersion == o.nVersion && nTOR == o.nTOR && nFlags == o.nFlags && fields == o.fields;
  }
};

SRecord Flatten(CP3Record& r) {
  SRecord s{r.GetVersion(), r.GetTOR(), r.GetFlags(), {}};
  for (CP3Field* f = r.GetFirstField(); f; f = r.GetNextField())
    s.fields.emplace_back(f->GetTag(), std::vector<uint8_t>(f->GetData(), f->GetData() + f->GetLength()));
  return s;
}

class CKeeper : public CP3Parser {
 public:
  std::vector<std::unique_ptr<CP3Record>> records;

 protected:
  void OnRecord(uint64_t) override { records.push_back(PopRecord()); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t nChunk = 1 + data[0] % 64;
  ++data;
  --size;

  CKeeper whole, pieces;
  whole.Feed(data, size, 0);
  for (size_t i = 0; i < size; i += nChunk) pieces.Feed(data + i, std::min(nChunk, size - i), 0);
  if (whole.records.size() != pieces.records.size()) std::abort();
  if (whole.GetPendingSize() > CP3Parser::kMaxPending) std::abort();

  for (size_t i = 0; i < whole.records.size(); ++i) {
    const SRecord a = Flatten(*whole.records[i]);
    if (!(a == Flatten(*pieces.records[i]))) std::abort();
    std::vector<uint8_t> wire;
    // A received record always fits a frame again: its fields came from one.
    if (!whole.records[i]->Encode(whole.GetCrcTable(), wire)) std::abort();
    CKeeper again;
    again.Feed(wire.data(), wire.size(), 0);
    if (again.records.size() != 1 || !(Flatten(*again.records[0]) == a)) std::abort();
  }
  return 0;
}
