#pragma once
#include <cstdint>
#include <iterator>
#include <map>
#include <utility>
#include <vector>

// A set of passing ids kept as ranges: a decoder numbers its passings one after the other,
// so a whole race day is a handful of ranges. Ids are unsigned 32-bit; ranges are inclusive.
class CPassingIdSet {
 public:
  using Range = std::pair<uint32_t, uint32_t>;

  bool Contains(uint32_t nId) const {
    auto it = m_ranges.upper_bound(nId);
    if (it == m_ranges.begin()) return false;
    --it;
    return nId <= it->second;
  }

  void Add(uint32_t nId) { AddRange(nId, nId); }

  void AddRange(uint32_t nFirst, uint32_t nLast) {
    if (nFirst > nLast) return;
    // Joins every range that overlaps or touches [first, last].
    auto it = m_ranges.upper_bound(nFirst);
    if (it != m_ranges.begin()) {
      auto prev = std::prev(it);
      if (static_cast<uint64_t>(prev->second) + 1 >= nFirst) it = prev;
    }
    while (it != m_ranges.end() && it->first <= static_cast<uint64_t>(nLast) + 1) {
      if (it->first < nFirst) nFirst = it->first;
      if (it->second > nLast) nLast = it->second;
      it = m_ranges.erase(it);
    }
    m_ranges.emplace(nFirst, nLast);
  }

  void AddAll(const CPassingIdSet& other) {
    for (const auto& [nFirst, nLast] : other.m_ranges) AddRange(nFirst, nLast);
  }

  void Remove(uint32_t nId) { RemoveRange(nId, nId); }

  void RemoveRange(uint32_t nFirst, uint32_t nLast) {
    if (nFirst > nLast) return;
    auto it = m_ranges.upper_bound(nFirst);
    if (it != m_ranges.begin() && std::prev(it)->second >= nFirst) it = std::prev(it);
    std::vector<Range> kept;
    while (it != m_ranges.end() && it->first <= nLast) {
      if (it->first < nFirst) kept.emplace_back(it->first, nFirst - 1);
      if (it->second > nLast) kept.emplace_back(nLast + 1, it->second);
      it = m_ranges.erase(it);
    }
    for (const Range& r : kept) m_ranges.emplace(r.first, r.second);
  }

  void RemoveAll(const CPassingIdSet& other) {
    for (const auto& [nFirst, nLast] : other.m_ranges) RemoveRange(nFirst, nLast);
  }

  // The ranges of [first, last] that the set does not hold, ascending.
  std::vector<Range> Missing(uint32_t nFirst, uint32_t nLast) const {
    std::vector<Range> out;
    if (nFirst > nLast) return out;
    uint64_t nNext = nFirst;
    auto it = m_ranges.upper_bound(nFirst);
    if (it != m_ranges.begin()) --it;
    for (; it != m_ranges.end() && it->first <= nLast && nNext <= nLast; ++it) {
      if (it->second < nNext) continue;
      if (it->first > nNext) out.emplace_back(static_cast<uint32_t>(nNext), it->first - 1);
      nNext = static_cast<uint64_t>(it->second) + 1;
    }
    if (nNext <= nLast) out.emplace_back(static_cast<uint32_t>(nNext), nLast);
    return out;
  }

  bool IsEmpty() const { return m_ranges.empty(); }
  // Lowest and highest id held; undefined on an empty set.
  uint32_t Min() const { return m_ranges.begin()->first; }
  uint32_t Max() const { return m_ranges.rbegin()->second; }
  void Clear() { m_ranges.clear(); }
  size_t GetRangeCount() const { return m_ranges.size(); }
  // first id -> last id, disjoint and not adjacent, ascending.
  const std::map<uint32_t, uint32_t>& GetRanges() const { return m_ranges; }

 private:
  std::map<uint32_t, uint32_t> m_ranges;
};
