#pragma once
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "foundation/ObjectMap.h"
#include "foundation/ObjectVector.h"
#include "foundation/ZBBuffer.h"

// Lists of entities in messages and data files: a 32-bit count, then per entity its binary
// form (the id first, one byte for a section; field definitions and ranges have no id).
//
// Reading is all or nothing: a count that the bytes left cannot hold, or any entity that does
// not decode whole, fails the stream and returns false with nothing read, so a caller never
// applies half a list. On success the caller gets new objects with their ids set, in stream
// order, and decides how to file them (insert, or assign to an existing one with that id).

namespace entity_list_detail {

template <class T, class = void>
struct HasId : std::false_type {};
template <class T>
struct HasId<T, std::void_t<typename T::IdType>> : std::true_type {};

inline void ReadId(CZBBuffer& buffer, int32_t& nId) { nId = buffer.GetInt(); }
inline void ReadId(CZBBuffer& buffer, uint8_t& nId) { nId = buffer.GetByte(); }

}  // namespace entity_list_detail

template <class T>
bool ReadEntityList(CZBBuffer& buffer, std::vector<std::unique_ptr<T>>& entities) {
  entities.clear();
  if (buffer.IsFailed()) return false;
  const uint32_t nCount = buffer.GetUInt();
  if (buffer.IsFailed()) return false;
  if (nCount > buffer.GetRemaining() / T::kMinBinarySize) {
    buffer.Seek(buffer.GetLength());
    buffer.SetFailed();
    return false;
  }
  std::vector<std::unique_ptr<T>> read;
  read.reserve(nCount);
  for (uint32_t i = 0; i < nCount; ++i) {
    auto p = std::make_unique<T>();
    if constexpr (entity_list_detail::HasId<T>::value) {
      typename T::IdType nId{};
      entity_list_detail::ReadId(buffer, nId);
      p->SetId(nId);
    }
    p->Serialize(buffer, true);
    if (buffer.IsFailed()) return false;
    read.push_back(std::move(p));
  }
  entities.swap(read);
  return true;
}

template <class T>
void WriteEntityList(CZBBuffer& buffer, const CObjectVector<T>& entities) {
  buffer.WriteUInt(static_cast<uint32_t>(entities.GetCount()));
  for (T* p : entities) p->Serialize(buffer, false);
}

template <class K, class T>
void WriteEntityList(CZBBuffer& buffer, const CObjectMap<K, T>& entities) {
  buffer.WriteUInt(static_cast<uint32_t>(entities.GetCount()));
  for (const auto& entry : entities) entry.second->Serialize(buffer, false);
}
