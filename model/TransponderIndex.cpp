/*
 * Keeps the number and competitor arrays in step: each change is made at the same place in both,
 * and the numbers stay ascending without duplicates, which the halving search in Find needs.
 * Single changes shift the tails of the arrays, larger batches are merged into new arrays, and
 * Assign builds the content afresh.
 */
#include "model/TransponderIndex.h"

#include <algorithm>

// Only the pointer is dropped; the competitor itself is not deleted.
void CTransponderIndex::Erase(uint32_t nNumber) {
  const auto it = std::lower_bound(m_numbers.begin(), m_numbers.end(), nNumber);
  if (it == m_numbers.end() || *it != nNumber) return;
  // Taken before the erase, which invalidates the iterator.
  const auto nPlace = it - m_numbers.begin();
  m_numbers.erase(it);
  m_competitors.erase(m_competitors.begin() + nPlace);
}

void CTransponderIndex::Set(uint32_t nNumber, CBaseCompetitor* pCompetitor) {
  const auto it = std::lower_bound(m_numbers.begin(), m_numbers.end(), nNumber);
  const size_t nPlace = static_cast<size_t>(it - m_numbers.begin());
  if (it != m_numbers.end() && *it == nNumber) {
    m_competitors[nPlace] = pCompetitor;
    return;
  }
  // lower_bound gave the first place whose number is not below the new one, so inserting there
  // keeps the order.
  m_numbers.insert(it, nNumber);
  m_competitors.insert(m_competitors.begin() + static_cast<std::ptrdiff_t>(nPlace), pCompetitor);
}

namespace {

// Up to this many entries go in one by one: each moves the tail of the index once, where a
// merge would copy all of it.
constexpr size_t kFewEntries = 8;

using Entries = std::vector<std::pair<uint32_t, CBaseCompetitor*>>;

// By number; stable, so entries of one number keep their order.
Entries SortedByNumber(const Entries& entries) {
  Entries sorted(entries);
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return sorted;
}

}  // namespace

void CTransponderIndex::SetMany(const Entries& entries) {
  if (entries.empty()) return;
  if (entries.size() <= kFewEntries) {
    for (const auto& [nNumber, pCompetitor] : entries) Set(nNumber, pCompetitor);
    return;
  }
  const Entries sorted = SortedByNumber(entries);
  std::vector<uint32_t> numbers;
  std::vector<CBaseCompetitor*> competitors;
  numbers.reserve(m_numbers.size() + sorted.size());
  competitors.reserve(m_numbers.size() + sorted.size());
  size_t nHeld = 0;
  for (size_t n = 0; n < sorted.size(); ++n) {
    const uint32_t nNumber = sorted[n].first;
    // The last entry of a run of one number is the one kept.
    if (n + 1 < sorted.size() && sorted[n + 1].first == nNumber) continue;
    // With 5, 9 and 12 held and sorted entries starting 9, 9, 10, the first 9 is skipped, 5 is
    // copied, the held 9 gives way to the second new one, and 10 follows while 12 waits.
    for (; nHeld < m_numbers.size() && m_numbers[nHeld] < nNumber; ++nHeld) {
      numbers.push_back(m_numbers[nHeld]);
      competitors.push_back(m_competitors[nHeld]);
    }
    if (nHeld < m_numbers.size() && m_numbers[nHeld] == nNumber) ++nHeld;
    numbers.push_back(nNumber);
    competitors.push_back(sorted[n].second);
  }
  // Held numbers above the last entered one have not been copied yet.
  numbers.insert(numbers.end(), m_numbers.begin() + static_cast<std::ptrdiff_t>(nHeld), m_numbers.end());
  competitors.insert(competitors.end(), m_competitors.begin() + static_cast<std::ptrdiff_t>(nHeld),
                     m_competitors.end());
  // Swapped only once both arrays are complete, so a failed allocation before this leaves the
  // index as it was.
  m_numbers.swap(numbers);
  m_competitors.swap(competitors);
}

void CTransponderIndex::Assign(const Entries& entries) {
  const Entries sorted = SortedByNumber(entries);
  Clear();
  m_numbers.reserve(sorted.size());
  m_competitors.reserve(sorted.size());
  for (const auto& [nNumber, pCompetitor] : sorted) {
    // The stable sort puts the later entry of a number last, so overwriting lets it win.
    if (!m_numbers.empty() && m_numbers.back() == nNumber) {
      m_competitors.back() = pCompetitor;
      continue;
    }
    m_numbers.push_back(nNumber);
    m_competitors.push_back(pCompetitor);
  }
}
