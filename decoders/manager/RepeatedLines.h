#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

// Which log lines about a peer are written, so that a peer that connects and announces
// decoders again and again cannot fill the disk: of the lines of one kind (their label) about
// one IPv4 address, the first kBurst of a minute are written and the rest only counted; once
// the minute is over its count is told in one line (TakeDue) and the next minute begins.
//
// The keys held are bounded: beyond kMaxKeys a new address's lines are counted together with
// every other such address's of that kind (address 0). Not thread-safe: the owner locks.
class CRepeatedLines {
 public:
  static constexpr int64_t kPeriodMs = 60000;
  static constexpr uint32_t kBurst = 10;
  static constexpr size_t kMaxKeys = 1024;

  struct SCount {
    std::string strLabel;
    uint32_t nAddress;  // 0: the addresses beyond kMaxKeys
    uint64_t nCount;
    uint8_t nPriority;  // the most important of the lines counted
  };

  // Whether a line of that kind about that address (not 0) is to be written now.
  bool Admit(const std::string& strLabel, uint32_t nAddress, uint8_t nPriority, int64_t nNowMs);
  // The counts of the minutes that are over; their keys are forgotten.
  std::vector<SCount> TakeDue(int64_t nNowMs);
  size_t GetKeyCount() const { return m_entries.size(); }

 private:
  struct SEntry {
    int64_t nSinceMs = 0;
    uint32_t nWritten = 0;
    uint64_t nCounted = 0;
    uint8_t nPriority = 255;
  };
  std::map<std::pair<std::string, uint32_t>, SEntry> m_entries;
};
