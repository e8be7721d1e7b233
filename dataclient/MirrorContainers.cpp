/*
 * Keeps local copies of competitors, announcements and categories current from incoming messages,
 * and sends queued change records out as requests. OnMessage sorts by message id; a handler checks
 * its part of the stream, updates the map by id and tells the owner. Announcements and categories
 * share one template for this, while competitors have their own handlers because each of their
 * messages carries a count and a list. Outgoing changes take a separate path: the New, Modify and
 * Remove methods queue records in m_changes, and SendChanges turns these into messages without
 * touching the held objects. The Check helpers rewind the cursor on success, so the read that
 * follows starts at the byte where the check started.
 */
#include "dataclient/MirrorContainers.h"

#include <memory>
#include <vector>

#include "dataclient/DataLog.h"
#include "kernel/BaseModule.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"
#include "model/BinaryFields.h"
#include "model/DataClient.h"

namespace {

// The size of one entry in a competitor removal list, which holds bare ids: 12 bytes left can hold
// at most 3 of them.
constexpr uint32_t kMirrorIdSize = sizeof(int32_t);

// A u32 count whose entries (at least nMinEntry bytes each) the bytes left can hold.
bool ReadMirrorCount(CMessage& message, uint32_t nMinEntry, uint32_t& nCount) {
  nCount = message.GetUInt();
  // Dividing the bytes left, rather than multiplying the count, keeps a huge count from
  // overflowing and slipping past the test. With 100 bytes left and entries of at least 8, up to
  // 12 entries pass. nMinEntry must not be zero. A count that is too large returns false without
  // failing the stream, so the callers do that themselves.
  return !message.IsFailed() && nCount <= message.GetRemaining() / nMinEntry;
}

// Fails the stream, so that the parts after this one are dropped as well.
void FailStream(CMessage& message) {
  message.Seek(message.GetLength());
  message.SetFailed();
}

// Walks one entry's record after its id; false (stream failed) when it does not decode.
template <class T>
bool SkipMirrorRecord(CMessage& message) {
  // The record's length is not stored ahead of it, so the way past it is to decode it into an
  // object that is then thrown away.
  T scratch;
  CBinaryReader probe(message, false);
  scratch.TransferBinary(probe);
  return !message.IsFailed();
}

// A category's record carries its primes after the fields; it is read aside.
template <>
bool SkipMirrorRecord<CBaseCategory>(CMessage& message) {
  // This uses the same Serialize call as ReadInPlace for categories. The two must stay alike, or
  // the check would walk other bytes than the later read.
  CBaseCategory scratch;
  scratch.Serialize(message, true);
  return !message.IsFailed();
}

// Whether one record decodes from the cursor, which is left where it was.
template <class T>
bool CheckRecord(CMessage& message) {
  if (message.IsFailed()) return false;
  const uint32_t nStart = message.GetPosition();
  // On failure the cursor is not put back; the failed stream is what tells the caller to stop.
  if (!SkipMirrorRecord<T>(message)) return false;
  message.Seek(nStart);
  return true;
}

// Whether nCount entries (id and record) decode from the cursor, which is left where it was.
template <class T>
bool CheckEntries(CMessage& message, uint32_t nCount) {
  // The caller has already read the count, so the cursor goes back to the first entry and not to
  // the count.
  const uint32_t nStart = message.GetPosition();
  for (uint32_t i = 0; i < nCount; ++i) {
    message.GetInt();
    if (message.IsFailed() || !SkipMirrorRecord<T>(message)) return false;
  }
  message.Seek(nStart);
  return true;
}

// Walks a part with a u32 count and its entries; the cursor ends after it, or the stream fails.
template <class T>
bool SkipCountedPart(CMessage& message) {
  uint32_t nCount = 0;
  if (message.IsFailed() || !ReadMirrorCount(message, T::kMinBinarySize, nCount)) {
    // Needed for a count that was read well but is too large, since ReadMirrorCount leaves the
    // stream unfailed in that case.
    FailStream(message);
    return false;
  }
  for (uint32_t i = 0; i < nCount; ++i) {
    message.GetInt();
    // No FailStream here, because both conditions mean that the stream has failed already.
    if (message.IsFailed() || !SkipMirrorRecord<T>(message)) return false;
  }
  return true;
}

// The same, the cursor left where it was.
template <class T>
bool CheckCountedPart(CMessage& message) {
  if (message.IsFailed()) return false;
  // Taken before the count, so after a successful check the caller reads the count again itself.
  const uint32_t nStart = message.GetPosition();
  if (!SkipCountedPart<T>(message)) return false;
  message.Seek(nStart);
  return true;
}

// Reads one checked record into an object in place.
void ReadInPlace(CBaseAnnouncement& item, CMessage& message) { ReadBinaryWhole(item, message); }
// Overwrites the held object instead of replacing it, so pointers to it stay good. Call it only
// after the record has been checked, as a failure halfway would leave the object partly changed.
void ReadInPlace(CBaseCategory& item, CMessage& message) { item.Serialize(message, true); }

// The change requests of one list: every record its own message (announcements, categories).
template <class TRecord>
void SendEach(CBaseModule* pModule, CDataClient* pData, const CObjectVector<TRecord>& records, uint16_t nId,
              int32_t nOwnerId, int64_t nTag, bool bIdOnly) {
  for (TRecord* pRecord : records) {
    std::unique_ptr<CMessage> pMessage = pData->NewRequest(nId);
    pMessage->m_nInnerId = nTag;
    pMessage->WriteInt(nOwnerId);
    // A removal needs no more than the id; an add or a change sends the whole record.
    if (bIdOnly)
      pMessage->WriteInt(pRecord->GetId());
    else
      pRecord->Serialize(*pMessage, false);
    // release() gives up ownership with the call, so the message must not be used after this line.
    pModule->KernelSendMessage(pMessage.release());
  }
}

// When this is false, SendChanges returns before it clears the queue, so the records are still
// there for a later call.
bool CanSend(CBaseModule* pModule, CDataClient* pData) { return pModule && pData && pData->IsBound(); }

// Announcements and categories share their handling: one item per add, change or remove, a
// counted load, one object per id.
template <class TItem, class TBase, class FnCall>
void OnKeyedItemMessage(CBaseModule* pModule, TBase& base, CObjectMap<uint32_t, TItem>& items, CMessage& message,
                        bool bLoad, uint16_t nAddedId, uint16_t nModifiedId, uint16_t nRemovedId, FnCall call) {
  // The sender's inner id, handed on to the owner with the callback. SendEach and SendChanges put
  // their own tag in the same field.
  const int64_t nTag = message.m_nInnerId;
  if (bLoad) {
    // The whole part is checked before the first item is touched, because items are read in place
    // and could not be restored if a later entry failed.
    if (!CheckCountedPart<TItem>(message)) {
      FailStream(message);
      return LogDroppedDataMessage(pModule, message, "a container's part does not decode");
    }
    const uint32_t nCount = message.GetUInt();
    for (uint32_t i = 0; i < nCount; ++i) {
      const int32_t nId = message.GetInt();
      // An id that occurs twice in one load finds the object made for its first entry and is read
      // over it. Items the load does not name stay: with 1 and 2 held, a load of 2 and 3 leaves 1,
      // 2 and 3.
      TItem* pItem = items.Lookup(static_cast<uint32_t>(nId));
      if (!pItem) {
        auto pNew = std::make_unique<TItem>();
        pNew->SetId(nId);
        // The map gets the pointer before the unique_ptr lets go, so the item has an owner at
        // every moment.
        items.SetAt(static_cast<uint32_t>(nId), pNew.get());
        pItem = pNew.release();
      }
      ReadInPlace(*pItem, message);
    }
    // Called once per load, even for a count of zero, and without filling the touched list.
    call(kChangeAll, nTag);
    return;
  }
  const uint16_t nId = message.m_nId;
  // Other message ids return before anything is read, so the cursor stays where it was.
  if (nId != nAddedId && nId != nModifiedId && nId != nRemovedId) return;
  const int32_t nItemId = message.GetInt();
  if (message.IsFailed()) return LogDroppedDataMessage(pModule, message, "the item id is missing");
  TItem* pHeld = items.Lookup(static_cast<uint32_t>(nItemId));
  if (nId == nRemovedId) {
    if (!pHeld) return;
    // During the callback the item is in the removed list and still in the map. Only afterwards is
    // it taken out of both and deleted, so neither is left with a dangling pointer.
    base.GetRemoved().Add(pHeld);
    call(kChangeRemoved, nTag);
    base.GetRemoved().RemoveAll();
    items.Remove(static_cast<uint32_t>(nItemId));
    delete pHeld;
    return;
  }
  // A change to an item that is not held is dropped without decoding it. An add goes on in either
  // case.
  if (!pHeld && nId == nModifiedId) return;
  // Checked before a new item is made, so a bad record neither leaves an empty item in the map nor
  // damages a held one.
  if (!CheckRecord<TItem>(message)) return LogDroppedDataMessage(pModule, message, "the item does not decode");
  // The kind follows from what is held, not from the message id: an add for id 7 is reported as
  // modified when 7 is held, and as added when it is not.
  int32_t nKind = kChangeModified;
  if (!pHeld) {
    auto pNew = std::make_unique<TItem>();
    pNew->SetId(nItemId);
    items.SetAt(static_cast<uint32_t>(nItemId), pNew.get());
    pHeld = pNew.release();
    nKind = kChangeAdded;
  }
  ReadInPlace(*pHeld, message);
  base.GetTouched().Add(pHeld);
  call(nKind, nTag);
  // Drops the pointers only; the map still owns the item.
  base.GetTouched().RemoveAll();
}

}  // namespace

// --- competitors ---------------------------------------------------------------------------

CDataCompetitorContainer::CDataCompetitorContainer(CBaseModule* pModule, CDataClient* pData,
                                                   CCompetitorContainerCallback* pOwner)
    : m_pModule(pModule), m_pData(pData), m_pOwner(pOwner) {}

CDataCompetitorContainer::~CDataCompetitorContainer() = default;

bool CDataCompetitorContainer::CheckPart(CMessage& message) { return CheckCountedPart<CBaseCompetitor>(message); }

bool CDataCompetitorContainer::SkipPart(CMessage& message) { return SkipCountedPart<CBaseCompetitor>(message); }

void CDataCompetitorContainer::OnMessage(CMessage& message) {
  // A part before this one that did not decode has been logged already.
  if (message.IsFailed()) return;
  // Subscription replies go through OnAdded because their part has the same layout as an add: a
  // count, then an id and a competitor per entry.
  switch (message.m_nId) {
    case MSG_EVENT_SUBSCRIBE:
    case MSG_RUN_SUBSCRIBE:
    case MSG_COMPETITOR_ADDED: OnAdded(message); break;
    case MSG_COMPETITOR_MODIFIED: OnModified(message); break;
    case MSG_COMPETITOR_REMOVED: OnRemoved(message); break;
    default: break;
  }
}

void CDataCompetitorContainer::OnAdded(CMessage& message) {
  uint32_t nCount = 0;
  // The count is limited by the bytes left before it sizes the vector below, so a false count
  // cannot ask for a huge allocation.
  if (!ReadMirrorCount(message, CBaseCompetitor::kMinBinarySize, nCount)) {
    FailStream(message);
    return LogDroppedDataMessage(m_pModule, message, "the competitor count is missing or too large");
  }
  // Read once into new competitors; the container changes only when every one decoded.
  std::vector<std::unique_ptr<CBaseCompetitor>> read(nCount);
  for (auto& p : read) {
    const int32_t nId = message.GetInt();
    p = std::make_unique<CBaseCompetitor>();
    CBinaryReader reader(message, true);
    p->TransferBinary(reader);
    // The competitors decoded so far are freed with the vector, and the map has not been touched
    // yet.
    if (message.IsFailed()) return LogDroppedDataMessage(m_pModule, message, "the competitors do not decode");
    p->SetId(nId);
    p->DeriveName();
  }
  for (auto& p : read) {
    // This also catches an id repeated within the message. With 5 held and entries 5, 6 and 6,
    // only the first 6 goes in; the others are freed with the vector.
    const uint32_t nKey = static_cast<uint32_t>(p->GetId());
    // The held competitor stays as it is; observers may hold it.
    if (m_competitors.Lookup(nKey)) continue;
    // Must come before release(), after which p is null.
    m_touched.Add(p.get());
    m_competitors.SetAt(nKey, p.release());
  }
  RebuildTransponderIndex();
  if (m_pOwner) m_pOwner->OnCompetitorsAdded(message.m_nInnerId);
  m_touched.RemoveAll();
}

void CDataCompetitorContainer::OnModified(CMessage& message) {
  uint32_t nCount = 0;
  // Every entry is decoded once as a trial, because the loop below writes straight into held
  // competitors and has no way back.
  if (!ReadMirrorCount(message, CBaseCompetitor::kMinBinarySize, nCount) ||
      !CheckEntries<CBaseCompetitor>(message, nCount)) {
    FailStream(message);
    return LogDroppedDataMessage(m_pModule, message, "the competitors do not decode");
  }
  for (uint32_t i = 0; i < nCount; ++i) {
    const int32_t nId = message.GetInt();
    CBaseCompetitor* pHeld = Find(nId);
    if (!pHeld) {
      // The record still has to be walked, or the next GetInt would read its bytes as an id.
      SkipMirrorRecord<CBaseCompetitor>(message);
      LogSkippedDataItem(m_pModule, message, "competitor", nId);
      continue;
    }
    pHeld->Serialize(message, true);
    m_touched.Add(pHeld, true);
  }
  // Nothing held was changed, so the index is still right and the owner has nothing to hear.
  if (m_touched.GetCount() == 0) return;
  RebuildTransponderIndex();
  if (m_pOwner) m_pOwner->OnCompetitorsModified(message.m_nInnerId);
  m_touched.RemoveAll();
}

void CDataCompetitorContainer::OnRemoved(CMessage& message) {
  uint32_t nCount = 0;
  if (!ReadMirrorCount(message, kMirrorIdSize, nCount)) {
    FailStream(message);
    return LogDroppedDataMessage(m_pModule, message, "the competitor count is missing or too large");
  }
  // The count was checked against 4 bytes per id, so the reads in this loop cannot run past the
  // end and need no check of their own.
  for (uint32_t i = 0; i < nCount; ++i) {
    const int32_t nId = message.GetInt();
    CBaseCompetitor* pHeld = Find(nId);
    // Passes over ids not held, and also the second mention of an id in the same message. That
    // keeps each pointer in m_removed once, so DeleteAll does not delete it twice.
    if (!pHeld) continue;
    m_competitors.Remove(static_cast<uint32_t>(nId));
    m_removed.Add(pHeld);
  }
  // The index never names a competitor that has left, not even while the owner is told.
  RebuildTransponderIndex();
  if (m_pOwner) m_pOwner->OnCompetitorsRemoved(message.m_nInnerId);
  // The map has already let go of these competitors, so this list is what frees them. Pointers to
  // them are invalid from here on.
  m_removed.DeleteAll();
}

CModifyCompetitor* CDataCompetitorContainer::ModifyCompetitor(int32_t nId) {
  // Returns null when the id is not held. The held competitor is not altered; the change record
  // waits in m_changes for SendChanges.
  const CBaseCompetitor* pHeld = Find(nId);
  return pHeld ? m_changes.AddChanged(*pHeld) : nullptr;
}

CModifyCompetitor* CDataCompetitorContainer::RemoveCompetitor(int32_t nId) {
  const CBaseCompetitor* pHeld = Find(nId);
  return pHeld ? m_changes.AddRemoved(*pHeld) : nullptr;
}

void CDataCompetitorContainer::Write(CZBBuffer& buffer) {
  // The count comes first, then each competitor as Serialize writes it, in the map's order.
  buffer.WriteUInt(static_cast<uint32_t>(m_competitors.GetCount()));
  for (const auto& entry : m_competitors) entry.second->Serialize(buffer, false);
}

void CDataCompetitorContainer::SendChanges(int32_t nOwnerId, int64_t nTag) {
  if (!CanSend(m_pModule, m_pData)) return;
  // Pairs each list with its message id, in sending order: new, changed, removed. The id also
  // decides below whether whole records or bare ids are written.
  const struct {
    const CObjectVector<CModifyCompetitor>& records;
    uint16_t nId;
  } lists[] = {{m_changes.GetNew(), MSG_COMPETITOR_ADDED},
               {m_changes.GetChanged(), MSG_COMPETITOR_MODIFIED},
               {m_changes.GetRemoved(), MSG_COMPETITOR_REMOVED}};
  for (const auto& list : lists) {
    // An empty list sends no message at all, rather than one with a count of zero.
    if (list.records.GetCount() == 0) continue;
    std::unique_ptr<CMessage> pMessage = m_pData->NewRequest(list.nId);
    pMessage->m_nInnerId = nTag;
    pMessage->WriteInt(nOwnerId);
    pMessage->WriteUInt(static_cast<uint32_t>(list.records.GetCount()));
    for (CModifyCompetitor* pRecord : list.records) {
      if (list.nId == MSG_COMPETITOR_REMOVED)
        pMessage->WriteInt(pRecord->GetId());
      else
        pRecord->Serialize(*pMessage, false);
    }
    m_pModule->KernelSendMessage(pMessage.release());
  }
  // Emptied after sending, so that the next call does not send the same changes again.
  m_changes.Clear();
}

// --- announcements -------------------------------------------------------------------------

CDataAnnouncementContainer::CDataAnnouncementContainer(CBaseModule* pModule, CDataClient* pData,
                                                       CAnnouncementContainerCallback* pOwner)
    : m_pModule(pModule), m_pData(pData), m_pOwner(pOwner) {}

CDataAnnouncementContainer::~CDataAnnouncementContainer() = default;

bool CDataAnnouncementContainer::CheckPart(CMessage& message) {
  return CheckCountedPart<CBaseAnnouncement>(message);
}

bool CDataAnnouncementContainer::SkipPart(CMessage& message) { return SkipCountedPart<CBaseAnnouncement>(message); }

void CDataAnnouncementContainer::OnMessage(CMessage& message) {
  if (message.IsFailed()) return;
  // MSG_EVENT_SUBSCRIBE is not a load here, unlike for competitors and categories; such a message
  // is ignored and its cursor left alone.
  const bool bLoad = message.m_nId == MSG_RUN_SUBSCRIBE || message.m_nId == MSG_MERGE_SUBSCRIBE;
  OnKeyedItemMessage(m_pModule, *this, m_announcements, message, bLoad, MSG_ANNOUNCEMENT_ADDED,
                     MSG_ANNOUNCEMENT_MODIFIED, MSG_ANNOUNCEMENT_REMOVED, [this](int32_t nKind, int64_t nTag) {
                       // Without an owner the container is still updated; only the notice is left
                       // out.
                       if (!m_pOwner) return;
                       switch (nKind) {
                         case kChangeAll: m_pOwner->OnAnnouncementsLoaded(nTag); break;
                         case kChangeAdded: m_pOwner->OnAnnouncementsAdded(nTag); break;
                         case kChangeModified: m_pOwner->OnAnnouncementsModified(nTag); break;
                         // OnKeyedItemMessage passes four kinds, so what reaches the default is
                         // kChangeRemoved.
                         default: m_pOwner->OnAnnouncementsRemoved(nTag); break;
                       }
                     });
}

CModifyAnnouncement* CDataAnnouncementContainer::ModifyAnnouncement(int32_t nId) {
  // Null when the id is not held, so callers must test the result before filling in the record.
  const CBaseAnnouncement* pHeld = Find(nId);
  return pHeld ? m_changes.AddChanged(*pHeld) : nullptr;
}

CModifyAnnouncement* CDataAnnouncementContainer::RemoveAnnouncement(int32_t nId) {
  const CBaseAnnouncement* pHeld = Find(nId);
  return pHeld ? m_changes.AddRemoved(*pHeld) : nullptr;
}

void CDataAnnouncementContainer::Write(CZBBuffer& buffer) {
  buffer.WriteUInt(static_cast<uint32_t>(m_announcements.GetCount()));
  for (const auto& entry : m_announcements) entry.second->Serialize(buffer, false);
}

void CDataAnnouncementContainer::SendChanges(int32_t nOwnerId, int64_t nTag) {
  if (!CanSend(m_pModule, m_pData)) return;
  SendEach(m_pModule, m_pData, m_changes.GetNew(), MSG_ANNOUNCEMENT_ADDED, nOwnerId, nTag, false);
  SendEach(m_pModule, m_pData, m_changes.GetChanged(), MSG_ANNOUNCEMENT_MODIFIED, nOwnerId, nTag, false);
  // The last argument sends just the id for removals, where the two calls above send full records.
  SendEach(m_pModule, m_pData, m_changes.GetRemoved(), MSG_ANNOUNCEMENT_REMOVED, nOwnerId, nTag, true);
  m_changes.Clear();
}

// --- categories ----------------------------------------------------------------------------

CDataCategoryContainer::CDataCategoryContainer(CBaseModule* pModule, CDataClient* pData,
                                               CCategoryContainerCallback* pOwner)
    : m_pModule(pModule), m_pData(pData), m_pOwner(pOwner) {}

CDataCategoryContainer::~CDataCategoryContainer() = default;

bool CDataCategoryContainer::CheckPart(CMessage& message) { return CheckCountedPart<CBaseCategory>(message); }

bool CDataCategoryContainer::SkipPart(CMessage& message) { return SkipCountedPart<CBaseCategory>(message); }

void CDataCategoryContainer::OnMessage(CMessage& message) {
  if (message.IsFailed()) return;
  const uint16_t nId = message.m_nId;
  // All three subscription replies carry categories, so each of them counts as a load.
  const bool bLoad = nId == MSG_EVENT_SUBSCRIBE || nId == MSG_RUN_SUBSCRIBE || nId == MSG_MERGE_SUBSCRIBE;
  OnKeyedItemMessage(m_pModule, *this, m_categories, message, bLoad, MSG_CATEGORY_ADDED, MSG_CATEGORY_MODIFIED,
                     MSG_CATEGORY_REMOVED, [this](int32_t nKind, int64_t nTag) {
                       if (!m_pOwner) return;
                       switch (nKind) {
                         case kChangeAll: m_pOwner->OnCategoriesLoaded(nTag); break;
                         case kChangeAdded: m_pOwner->OnCategoriesAdded(nTag); break;
                         case kChangeModified: m_pOwner->OnCategoriesModified(nTag); break;
                         default: m_pOwner->OnCategoriesRemoved(nTag); break;
                       }
                     });
}

CModifyCategory* CDataCategoryContainer::NewCategory(const CBaseCategory* pSource) {
  CModifyCategory* pRecord = m_changes.AddNew(pSource);
  // Set after AddNew, so it replaces whatever parent id came with the copy: a source with id 12
  // gives a record with parent 12, and no source gives -1.
  pRecord->SetParentId(pSource ? pSource->GetId() : -1);
  return pRecord;
}

CModifyCategory* CDataCategoryContainer::ModifyCategory(int32_t nId) {
  const CBaseCategory* pHeld = Find(nId);
  return pHeld ? m_changes.AddChanged(*pHeld) : nullptr;
}

CModifyCategory* CDataCategoryContainer::RemoveCategory(int32_t nId) {
  // Only queues the removal. The held category stays in the map until a MSG_CATEGORY_REMOVED
  // message for it arrives.
  const CBaseCategory* pHeld = Find(nId);
  return pHeld ? m_changes.AddRemoved(*pHeld) : nullptr;
}

void CDataCategoryContainer::Write(CZBBuffer& buffer) {
  buffer.WriteUInt(static_cast<uint32_t>(m_categories.GetCount()));
  for (const auto& entry : m_categories) entry.second->Serialize(buffer, false);
}

void CDataCategoryContainer::SendChanges(int32_t nOwnerId, int64_t nTag) {
  // Tested before any request is built, so either all three lists are handed over and cleared or
  // none is.
  if (!CanSend(m_pModule, m_pData)) return;
  SendEach(m_pModule, m_pData, m_changes.GetNew(), MSG_CATEGORY_ADDED, nOwnerId, nTag, false);
  SendEach(m_pModule, m_pData, m_changes.GetChanged(), MSG_CATEGORY_MODIFIED, nOwnerId, nTag, false);
  SendEach(m_pModule, m_pData, m_changes.GetRemoved(), MSG_CATEGORY_REMOVED, nOwnerId, nTag, true);
  m_changes.Clear();
}
