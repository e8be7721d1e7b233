#pragma once
#include <cstdint>
#include <memory>

#include "foundation/ObjectMap.h"
#include "foundation/ZBBuffer.h"

// The owned objects of a list whose entries are an id and a few texts (championships,
// transponder translations), by id. An insertion under an id already held frees the object it
// replaces, so a file that lists an id twice keeps the later record and leaks nothing.
template <class T>
class CDMKeyedMap {
 public:
  CDMKeyedMap() = default;
  CDMKeyedMap(const CDMKeyedMap&) = delete;
  CDMKeyedMap& operator=(const CDMKeyedMap&) = delete;
  ~CDMKeyedMap() { m_items.DeleteAll(); }

  T* Insert(std::unique_ptr<T> pItem) {
    const uint32_t nKey = static_cast<uint32_t>(pItem->GetId());
    delete m_items.Lookup(nKey);
    T* p = pItem.release();
    m_items.SetAt(nKey, p);
    return p;
  }
  T* Find(int32_t nId) const { return m_items.Lookup(static_cast<uint32_t>(nId)); }
  void Remove(int32_t nId) {
    const uint32_t nKey = static_cast<uint32_t>(nId);
    delete m_items.Lookup(nKey);
    m_items.Remove(nKey);
  }
  void Clear() { m_items.DeleteAll(); }
  int GetCount() const { return m_items.GetCount(); }
  const CObjectMap<uint32_t, T>& Items() const { return m_items; }

  // i32 count, then each object's binary form (id first), in id order.
  void WriteAll(CZBBuffer& buffer) const {
    buffer.WriteInt(m_items.GetCount());
    for (const auto& entry : m_items) entry.second->Serialize(buffer, false);
  }

 private:
  CObjectMap<uint32_t, T> m_items;
};
