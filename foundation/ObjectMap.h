#pragma once
#include <map>

// A map from key to object pointer in ascending key order, with a built-in cursor walked with
// GetFirst and GetNext. Like CObjectVector it never owns its objects: only DeleteAll deletes
// them. The cursor remembers its key, so a removal during a walk never leaves it dangling.
template <class K, class T>
class CObjectMap {
 public:
  CObjectMap() = default;
  CObjectMap(const CObjectMap& other) : m_items(other.m_items) {}
  CObjectMap& operator=(const CObjectMap& other) {
    m_items = other.m_items;
    m_bAtEnd = true;
    return *this;
  }
  virtual ~CObjectMap() = default;

  // A pointer already stored under the key is replaced, not deleted.
  void SetAt(const K& key, T* p) { m_items[key] = p; }

  T* Lookup(const K& key) const {
    auto it = m_items.find(key);
    return it == m_items.end() ? nullptr : it->second;
  }

  // The key's entry, end() when there is none; stays valid until that entry is removed.
  typename std::map<K, T*>::const_iterator Find(const K& key) const { return m_items.find(key); }

  void Remove(const K& key) { m_items.erase(key); }

  int GetCount() const { return static_cast<int>(m_items.size()); }

  T* GetFirst() {
    if (m_items.empty()) {
      m_bAtEnd = true;
      return nullptr;
    }
    m_cursorKey = m_items.begin()->first;
    m_bAtEnd = false;
    return m_items.begin()->second;
  }

  // Once at the end it stays there.
  T* GetNext() {
    if (m_bAtEnd) return nullptr;
    auto it = m_items.upper_bound(m_cursorKey);
    if (it == m_items.end()) {
      m_bAtEnd = true;
      return nullptr;
    }
    m_cursorKey = it->first;
    return it->second;
  }

  // The key of the element the cursor stands on (valid after a non-null GetFirst/GetNext).
  const K& GetCursorKey() const { return m_cursorKey; }

  void RemoveAll() { m_items.clear(); }

  void DeleteAll() {
    for (auto& [key, p] : m_items) delete p;
    m_items.clear();
  }

  // Range-for over the key/pointer pairs without touching the cursor.
  typename std::map<K, T*>::const_iterator begin() const { return m_items.begin(); }
  typename std::map<K, T*>::const_iterator end() const { return m_items.end(); }

 private:
  std::map<K, T*> m_items;
  K m_cursorKey{};
  bool m_bAtEnd = true;
};
