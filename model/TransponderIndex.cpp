#include "model/TransponderIndex.h"

#include <algorithm>

void CTransponderIndex::Set(uint32_t nNumber, CBaseCompetitor* pCompetitor) {
  const auto it = std::lower_bound(m_numbers.begin(), m_numbers.end(), nNumber);
  const size_t nPlace = static_cast<size_t>(it - m_numbers.begin());
  if (it != m_numbers.end() && *it == nNumber) {
    m_competitors[nPlace] = pCompetitor;
    return;
  }
  m_numbers.insert(it, nNumber);
  m_competitors.insert(m_competitors.begin() + static_cast<std::ptrdiff_t>(nPlace), pCompetitor);
}

void CTransponderIndex::Assign(const std::vector<std::pair<uint32_t, CBaseCompetitor*>>& entries) {
  std::vector<std::pair<uint32_t, CBaseCompetitor*>> sorted(entries);
  // Stable, so entries of one number keep their order and the last of them is the one kept.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Clear();
  m_numbers.reserve(sorted.size());
  m_competitors.reserve(sorted.size());
  for (const auto& [nNumber, pCompetitor] : sorted) {
    if (!m_numbers.empty() && m_numbers.back() == nNumber) {
      m_competitors.back() = pCompetitor;
      continue;
    }
    m_numbers.push_back(nNumber);
    m_competitors.push_back(pCompetitor);
  }
}
