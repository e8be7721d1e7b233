#pragma once
#include <cstdint>
#include <iterator>
#include <map>

// A set of passing ids kept as ranges: a decoder numbers its passings one after the other,
// so a whole race day is a handful of ranges.
class CPassingIdSet {
 public:
  bool Contains(uint32_t nId) const {
    auto it = m_ranges.upper_bound(nId);
    if (it == m_ranges.begin()) return false;
    --it;
    return nId <= it->second;
  }

  void Add(uint32_t nId) {
    if (Contains(nId)) return;
    auto next = m_ranges.upper_bound(nId);
    // Joins the range ending just below and the one starting just above.
    if (next != m_ranges.begin()) {
      auto prev = std::prev(next);
      if (prev->second + 1 == nId) {
        prev->second = nId;
        if (next != m_ranges.end() && nId != UINT32_MAX && next->first == nId + 1) {
          prev->second = next->second;
          m_ranges.erase(next);
        }
        return;
      }
    }
    if (next != m_ranges.end() && nId != UINT32_MAX && next->first == nId + 1) {
      const uint32_t nLast = next->second;
      m_ranges.erase(next);
      m_ranges.emplace(nId, nLast);
      return;
    }
    m_ranges.emplace(nId, nId);
  }

  void Clear() { m_ranges.clear(); }
  size_t GetRangeCount() const { return m_ranges.size(); }

 private:
  std::map<uint32_t, uint32_t> m_ranges;  // first id -> last id, disjoint and not adjacent
};
