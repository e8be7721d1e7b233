/*
 * Counts log lines in one map entry per label and address; Admit does not look at an entry's age,
 * so only TakeDue, by erasing it, lets a silenced label be written again.
 */
#include "decoders/manager/RepeatedLines.h"

#include <algorithm>
#include <tuple>

bool CRepeatedLines::Admit(const std::string& strLabel, uint32_t nAddress, uint8_t nPriority, int64_t nNowMs) {
  auto it = m_entries.find({strLabel, nAddress});
  if (it == m_entries.end()) {
    // The shared entry may exist already, and then keeps its start time; each label can add one
    // beyond kMaxKeys.
    if (m_entries.size() >= kMaxKeys) nAddress = 0;
    bool bNew = false;
    std::tie(it, bNew) = m_entries.try_emplace({strLabel, nAddress});
    if (bNew) it->second.nSinceMs = nNowMs;
  }
  SEntry& entry = it->second;
  if (entry.nWritten < kBurst) {
    ++entry.nWritten;
    return true;
  }
  ++entry.nCounted;
  entry.nPriority = std::min(entry.nPriority, nPriority);
  return false;
}

std::vector<CRepeatedLines::SCount> CRepeatedLines::TakeDue(int64_t nNowMs) {
  std::vector<SCount> due;
  for (auto it = m_entries.begin(); it != m_entries.end();) {
    if (nNowMs - it->second.nSinceMs < kPeriodMs) {
      ++it;
      continue;
    }
    if (it->second.nCounted)
      due.push_back({it->first.first, it->first.second, it->second.nCounted, it->second.nPriority});
    it = m_entries.erase(it);
  }
  return due;
}
