#include "kernel/RefusalLog.h"

bool CRefusalLog::ShouldLog(uint32_t nAddress, int64_t nNowMs, uint64_t& nUnlogged) {
  nUnlogged = 0;
  auto it = m_entries.find(nAddress);
  if (it != m_entries.end() && nNowMs - it->second.nLoggedMs < kPeriodMs) {
    ++it->second.nUnlogged;
    return false;
  }
  if (it == m_entries.end() && m_entries.size() >= kMaxAddresses) {
    for (auto itOld = m_entries.begin(); itOld != m_entries.end();)
      itOld = nNowMs - itOld->second.nLoggedMs >= kPeriodMs ? m_entries.erase(itOld) : std::next(itOld);
    // Every address knocked within the minute: the oldest lines' counts are lost, not the log.
    if (m_entries.size() >= kMaxAddresses) m_entries.clear();
  }
  SEntry& entry = m_entries[nAddress];
  nUnlogged = entry.nUnlogged;
  entry.nLoggedMs = nNowMs;
  entry.nUnlogged = 0;
  return true;
}
