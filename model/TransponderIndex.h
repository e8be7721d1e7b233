#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

class CBaseCompetitor;

// An ordered map from transponder number to competitor, kept as two arrays sorted by number:
// the numbers, searched by halving, and the competitors at the same places. The numbers of a
// whole start list fit in a few tens of kilobytes, so the look-up that every passing makes
// stays in the cache and takes no unpredictable branch; entering a number moves the entries
// above it, which only a change to the start list does.
class CTransponderIndex {
 public:
  CBaseCompetitor* Find(uint32_t nNumber) const {
    const size_t nCount = m_numbers.size();
    if (nCount == 0) return nullptr;
    const uint32_t* pBase = m_numbers.data();
    // The last place whose number is not above the one sought.
    for (size_t n = nCount; n > 1;) {
      const size_t nHalf = n / 2;
      pBase = pBase[nHalf] <= nNumber ? pBase + nHalf : pBase;
      n -= nHalf;
    }
    return *pBase == nNumber ? m_competitors[static_cast<size_t>(pBase - m_numbers.data())] : nullptr;
  }
  // Enters the number, replacing the competitor held under it.
  void Set(uint32_t nNumber, CBaseCompetitor* pCompetitor);
  // Enters every entry, replacing what is held under its number; of two entries for one
  // number, the later in the list wins. One pass over the index, however many are entered; a
  // few are entered in place, so that a small change does not copy a large index.
  void SetMany(const std::vector<std::pair<uint32_t, CBaseCompetitor*>>& entries);
  // Takes the number out; nothing when it is not there.
  void Erase(uint32_t nNumber);
  // Holds exactly these entries; of two for one number, the later in the list wins.
  void Assign(const std::vector<std::pair<uint32_t, CBaseCompetitor*>>& entries);
  void Clear() {
    m_numbers.clear();
    m_competitors.clear();
  }
  size_t GetCount() const { return m_numbers.size(); }

 private:
  std::vector<uint32_t> m_numbers;
  std::vector<CBaseCompetitor*> m_competitors;
};
