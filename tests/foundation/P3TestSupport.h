#pragma once
// The real decoder capture as wire frames, and a parser that keeps what it decodes.
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/P3Parser.h"

namespace p3test {

inline std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// One escaped frame per line of the capture, as it came over the wire.
inline std::vector<std::vector<uint8_t>> LoadCapture() {
  std::vector<std::vector<uint8_t>> frames;
  std::ifstream in(VELION_TESTDATA "/p3/decoder-capture.hex");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) frames.push_back(FromHex(line));
  }
  return frames;
}

inline std::vector<uint8_t> Join(const std::vector<std::vector<uint8_t>>& frames) {
  std::vector<uint8_t> all;
  for (const auto& f : frames) all.insert(all.end(), f.begin(), f.end());
  return all;
}

// A decoded record as plain values, for comparing.
struct SRecord {
  uint8_t nVersion = 0;
  uint16_t nTOR = 0;
  uint16_t nFlags = 0;
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> fields;
  bool operator==(const SRecord& o) const {
    return nVersion == o.nVersion && nTOR == o.nTOR && nFlags == o.nFlags && fields == o.fields;
  }
};

inline SRecord Flatten(CP3Record& record) {
  SRecord r{record.GetVersion(), record.GetTOR(), record.GetFlags(), {}};
  for (CP3Field* f = record.GetFirstField(); f; f = record.GetNextField())
    r.fields.emplace_back(f->GetTag(), std::vector<uint8_t>(f->GetData(), f->GetData() + f->GetLength()));
  return r;
}

// Pops every record as it completes and keeps it with the argument it came with.
class CCollector : public CP3Parser {
 public:
  std::vector<SRecord> records;
  std::vector<uint64_t> args;
  std::vector<std::pair<EDrop, size_t>> drops;

 protected:
  void OnRecord(uint64_t arg) override {
    std::unique_ptr<CP3Record> p = PopRecord();
    records.push_back(Flatten(*p));
    args.push_back(arg);
  }
  void OnDropped(EDrop reason, size_t nBytes, uint64_t) override { drops.emplace_back(reason, nBytes); }
};

}  // namespace p3test
