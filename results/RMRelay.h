#pragma once
// Relays of a container batch (or a merge's rows) to the clients that subscribed to the owner
// through the Result Manager. Each relay carries the Data Manager message's tag as its inner id
// and starts with the owner's id. Nothing is sent while the owner has no client list.
#include <cstdint>

#include "foundation/ObjectMap.h"
#include "foundation/ObjectVector.h"
#include "kernel/ClientList.h"
#include "kernel/Message.h"

namespace rmrelay {

template <class T>
void WriteItem(CMessage& relay, T* pItem, bool bRemoved) {
  if (bRemoved)
    relay.WriteInt(pItem->GetId());
  else
    pItem->Serialize(relay, false);
}

// One message for the whole batch: u32 count, then each object (or, removed, each id).
template <class T>
void Batch(CClientList* pClients, uint16_t nMessageId, int32_t nOwnerId, CObjectVector<T>* pItems, bool bRemoved,
           int64_t nTag) {
  if (!pClients || !pItems) return;
  CMessage relay(nMessageId, 0, 0, 0);
  relay.m_nInnerId = nTag;
  relay.WriteInt(nOwnerId);
  relay.WriteUInt(static_cast<uint32_t>(pItems->GetCount()));
  for (T* p : *pItems) WriteItem(relay, p, bRemoved);
  pClients->SendToClients(relay);
}

// One message per item: the object (or, removed, its id).
template <class T>
void Each(CClientList* pClients, uint16_t nMessageId, int32_t nOwnerId, CObjectVector<T>* pItems, bool bRemoved,
          int64_t nTag) {
  if (!pClients || !pItems) return;
  for (T* p : *pItems) {
    CMessage relay(nMessageId, 0, 0, 0);
    relay.m_nInnerId = nTag;
    relay.WriteInt(nOwnerId);
    WriteItem(relay, p, bRemoved);
    pClients->SendToClients(relay);
  }
}

// The batch's items of a container: the removed ones, or those added or changed.
template <class TContainer>
auto* ItemsOf(TContainer* pContainer, bool bRemoved) {
  return pContainer ? (bRemoved ? &pContainer->GetRemoved() : &pContainer->GetTouched()) : nullptr;
}

// A container's whole content as additions, one relay per item, for subscribers whose load
// came late. Nothing for an empty or missing container. No tag: the Data Manager broadcast none.
template <class T>
void Content(CClientList* pClients, uint16_t nMessageId, int32_t nOwnerId, const CObjectMap<uint32_t, T>* pItems) {
  if (!pClients || !pItems || pItems->GetCount() == 0) return;
  CObjectVector<T> all;
  for (const auto& entry : *pItems) all.Add(entry.second);
  Each(pClients, nMessageId, nOwnerId, &all, false, 0);
}

}  // namespace rmrelay
