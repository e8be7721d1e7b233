#pragma once
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>

// Whether a refused connection from an address is to be logged now: once per address and
// minute, so a peer that knocks again and again cannot fill the log. The refusals in between
// are counted and told with the next line. Used by one thread at a time.
class CRefusalLog {
 public:
  static constexpr int64_t kPeriodMs = 60000;
  // Addresses remembered at once; beyond it those of a past minute are forgotten.
  static constexpr size_t kMaxAddresses = 4096;

  // True when the refusal is to be logged; nUnlogged then holds how many refusals of that
  // address went unlogged since its last line.
  bool ShouldLog(uint32_t nAddress, int64_t nNowMs, uint64_t& nUnlogged);

 private:
  struct SEntry {
    int64_t nLoggedMs = 0;
    uint64_t nUnlogged = 0;
  };
  std::map<uint32_t, SEntry> m_entries;
};
