#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

class CPracticeRow;

// The practice rows by transponder number for the lookup of every passing: open addressing
// in one flat array, so that a bunch of hundreds riders crossing the line costs a probe or two
// per passing in memory that stays in cache, not a walk through allocated nodes.
class CPracticeRowIndex {
 public:
  CPracticeRow* Find(uint32_t nKey) const;
  // Adds or replaces the row of that number.
  void Set(uint32_t nKey, CPracticeRow* pRow);
  void Erase(uint32_t nKey);
  void Clear();
  size_t GetCount() const { return m_nCount; }

 private:
  struct SSlot {
    uint32_t nKey;
    CPracticeRow* pRow;  // null: free
  };
  size_t Home(uint32_t nKey) const { return (nKey * 0x9E3779B1u) & (m_slots.size() - 1); }
  void Grow();

  std::vector<SSlot> m_slots;  // a power of two in size, at most half full
  size_t m_nCount = 0;
};
