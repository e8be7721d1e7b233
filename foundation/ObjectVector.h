#pragma once
#include <algorithm>
#include <cstddef>
#include <vector>

// An ordered sequence of object pointers with a built-in cursor, walked with GetFirst and
// GetNext (or GetLast and GetPrev). The vector never owns its objects: emptying or destroying
// it leaves them alive; only DeleteAll deletes them. The cursor is one shared position, so a
// nested walk over the same vector disturbs the outer one; the outer walk resumes with
// GetNext(current), which re-seeks before it advances.
template <class T>
class CObjectVector {
 public:
  CObjectVector() = default;
  CObjectVector(const CObjectVector& other) : m_items(other.m_items) {}
  CObjectVector& operator=(const CObjectVector& other) {
    m_items = other.m_items;
    m_nCursor = kUnset;
    return *this;
  }
  virtual ~CObjectVector() = default;

  int GetCount() const { return static_cast<int>(m_items.size()); }

  T* GetFirst() {
    if (m_items.empty()) return nullptr;
    m_nCursor = 0;
    return m_items[0];
  }

  T* GetNext(const T* pSeek = nullptr) {
    if (pSeek && !SeekTo(pSeek)) return nullptr;
    if (m_nCursor >= m_items.size()) {
      m_nCursor = m_items.size();
      return nullptr;
    }
    if (++m_nCursor >= m_items.size()) return nullptr;
    return m_items[m_nCursor];
  }

  T* GetLast() {
    if (m_items.empty()) return nullptr;
    m_nCursor = m_items.size() - 1;
    return m_items[m_nCursor];
  }

  T* GetPrev(const T* pSeek = nullptr) {
    if (pSeek && !SeekTo(pSeek)) return nullptr;
    if (m_nCursor == 0 || m_nCursor > m_items.size()) return nullptr;
    --m_nCursor;
    return m_items[m_nCursor];
  }

  // Out-of-range indexes give null and leave the cursor alone.
  T* GetAt(int nIndex) {
    if (nIndex < 0 || static_cast<size_t>(nIndex) >= m_items.size()) return nullptr;
    m_nCursor = static_cast<size_t>(nIndex);
    return m_items[m_nCursor];
  }

  // Read-only access that leaves the cursor alone.
  T* ElementAt(int nIndex) const {
    if (nIndex < 0 || static_cast<size_t>(nIndex) >= m_items.size()) return nullptr;
    return m_items[static_cast<size_t>(nIndex)];
  }

  void Add(T* p, bool bUnique = false) {
    if (bUnique && Find(p) != kUnset) return;
    m_items.push_back(p);
  }

  // Erases the first occurrence; 1 when found, else 0. The cursor is not adjusted.
  int Remove(const T* p) {
    const size_t i = Find(p);
    if (i == kUnset) return 0;
    m_items.erase(m_items.begin() + static_cast<std::ptrdiff_t>(i));
    return 1;
  }

  void RemoveAll() { m_items.clear(); }

  // Index operations for ordered lists; an index out of range changes nothing (InsertAt
  // appends beyond the end). The cursor is not adjusted.
  void SetAt(int nIndex, T* p) {
    if (nIndex >= 0 && static_cast<size_t>(nIndex) < m_items.size()) m_items[static_cast<size_t>(nIndex)] = p;
  }
  void InsertAt(int nIndex, T* p) {
    const size_t i = nIndex < 0 ? 0 : std::min(static_cast<size_t>(nIndex), m_items.size());
    m_items.insert(m_items.begin() + static_cast<std::ptrdiff_t>(i), p);
  }
  void RemoveAt(int nIndex) {
    if (nIndex >= 0 && static_cast<size_t>(nIndex) < m_items.size())
      m_items.erase(m_items.begin() + static_cast<std::ptrdiff_t>(nIndex));
  }
  // Erases every pointer the predicate holds for, keeping the others' order; the count erased.
  template <class Pred>
  int RemoveIf(Pred pred) {
    const size_t nBefore = m_items.size();
    m_items.erase(std::remove_if(m_items.begin(), m_items.end(), pred), m_items.end());
    return static_cast<int>(nBefore - m_items.size());
  }
  // A stable sort by a "less" predicate over the pointers.
  template <class Less>
  void StableSort(Less less) {
    std::stable_sort(m_items.begin(), m_items.end(), less);
  }
  void Reserve(size_t n) { m_items.reserve(n); }

  void DeleteAll() {
    for (T* p : m_items) delete p;
    m_items.clear();
  }

  bool Contains(const T* p) const { return Find(p) != kUnset; }

  // Range-for over the pointers without touching the cursor.
  typename std::vector<T*>::const_iterator begin() const { return m_items.begin(); }
  typename std::vector<T*>::const_iterator end() const { return m_items.end(); }

 private:
  static constexpr size_t kUnset = static_cast<size_t>(-1);

  size_t Find(const T* p) const {
    for (size_t i = 0; i < m_items.size(); ++i)
      if (m_items[i] == p) return i;
    return kUnset;
  }

  // A pointer that is not stored puts the cursor at the end.
  bool SeekTo(const T* p) {
    const size_t i = Find(p);
    if (i == kUnset) {
      m_nCursor = m_items.size();
      return false;
    }
    m_nCursor = i;
    return true;
  }

  std::vector<T*> m_items;
  size_t m_nCursor = kUnset;
};
