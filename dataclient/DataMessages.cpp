// The data client applying the Data Manager's messages: the dispatch, its own handlers, the
// snapshot and full-list readers and their checks.
#include <algorithm>
#include <memory>
#include <type_traits>

#include "dataclient/Data.h"
#include "dataclient/DataLog.h"
#include "dataclient/PassingList.h"
#include "kernel/BaseModule.h"
#include "kernel/MessageIds.h"
#include "model/BinaryFields.h"

namespace {

// Applies the Data Manager's messages to the client's copy of its data. OnMessage picks a handler
// by message id; for tracks, events, runs, merges and what they own, the handler looks up the
// object by the leading id and lets it read the rest. The snapshot and full lists take two passes:
// CheckSnapshot or CheckListPart first walks the bytes into scratch objects and seeks back, and
// only then do the Read and Add functions change the maps. Touched lists name the objects a
// message changes while observers are told, and are emptied afterwards.
constexpr uint32_t kEventBit = 0x80000000u;
constexpr uint32_t kRunBit = 0x40000000u;
constexpr uint32_t kMergeBit = 0x20000000u;

// Walks one record after its id without keeping it; false (stream failed) when it does not
// decode.
template <class T>
bool SkipRecord(T& scratch, CMessage& message) {
  CBinaryReader probe(message, false);
  scratch.TransferBinary(probe);
  return !message.IsFailed();
}

// A count that the bytes left can hold at nMinEntry bytes per entry.
bool ReadCount(CMessage& message, uint32_t nMinEntry, uint32_t& nCount) {
  nCount = message.GetUInt();
  // Dividing the bytes left avoids the overflow that nCount * nMinEntry could have. With 100 bytes
  // left and 12 per entry, a count of 8 passes and 9 fails, so a false count can't drive a long
  // loop or a huge reserve. Passing doesn't prove that the entries decode, since they may be
  // longer than the minimum. nMinEntry must not be 0.
  return !message.IsFailed() && nCount <= message.GetRemaining() / nMinEntry;
}

// As ReadCount for the parts whose count is signed: below 0 is bad.
bool ReadSignedCount(CMessage& message, uint32_t nMinEntry, uint32_t& nCount) {
  const int32_t n = message.GetInt();
  // Tested before the cast, which would turn -1 into 4294967295.
  if (message.IsFailed() || n < 0) return false;
  nCount = static_cast<uint32_t>(n);
  return nCount <= message.GetRemaining() / nMinEntry;
}

// Entities with an i32 id before their record.
template <class T>
bool SkipEntities(CMessage& message, uint32_t nCount) {
  // One scratch object takes record after record; its contents are not looked at, only whether the
  // stream failed.
  T scratch;
  for (uint32_t i = 0; i < nCount; ++i) {
    // The id needs no test of its own: SkipRecord answers with the state of the stream, which
    // covers this read too.
    message.GetInt();
    if (!SkipRecord(scratch, message)) return false;
  }
  return true;
}

bool SkipFieldLists(CMessage& message) {
  CBaseField scratch;
  // Nothing in the stream names the kind, so the lists must come in the order of their kinds, each
  // with its own count. ReadFieldDefs walks them the same way.
  for (uint32_t nKind = 0; nKind < CBaseDataComm::kFieldListCount; ++nKind) {
    uint32_t nCount = 0;
    if (!ReadCount(message, CBaseField::kMinBinarySize, nCount)) return false;
    for (uint32_t i = 0; i < nCount; ++i)
      if (!SkipRecord(scratch, message)) return false;
  }
  return true;
}

// Follows the layout that CDataComm::ReadTracks consumes: id and record of the track, then its
// counted timelines, then its counted sections. A change to one of the two walks needs the same
// change in the other, or the check passes on bytes that the reader takes differently.
bool SkipTracks(CMessage& message) {
  uint32_t nCount = 0;
  if (!ReadCount(message, CBaseTrack::kMinBinarySize, nCount)) return false;
  CBaseTrack track;
  CBaseTimeline timeline;
  CBaseSection section;
  for (uint32_t i = 0; i < nCount; ++i) {
    message.GetInt();
    if (!SkipRecord(track, message)) return false;
    uint32_t nTimelines = 0;
    if (!ReadCount(message, CBaseTimeline::kMinBinarySize, nTimelines)) return false;
    for (uint32_t k = 0; k < nTimelines; ++k) {
      message.GetInt();
      if (!SkipRecord(timeline, message)) return false;
    }
    uint32_t nSections = 0;
    if (!ReadCount(message, CBaseSection::kMinBinarySize, nSections)) return false;
    for (uint32_t k = 0; k < nSections; ++k) {
      // A section's id is a single byte, unlike the i32 ids of tracks and timelines.
      message.GetByte();
      if (!SkipRecord(section, message)) return false;
    }
  }
  return true;
}

bool SkipEvents(CMessage& message) {
  uint32_t nCount = 0;
  return ReadCount(message, CBaseEvent::kMinBinarySize, nCount) && SkipEntities<CBaseEvent>(message, nCount);
}

bool SkipRuns(CMessage& message) {
  uint32_t nCount = 0;
  // CDataComm::ReadRuns takes this same count as unsigned; the two agree because a negative count
  // is refused here first.
  if (!ReadSignedCount(message, CBaseRun::kMinBinarySize, nCount)) return false;
  CBaseRun run;
  CBaseRange range;
  for (uint32_t i = 0; i < nCount; ++i) {
    message.GetInt();
    if (!SkipRecord(run, message)) return false;
    uint32_t nRanges = 0;
    // Ranges have no id ahead of their record, and their count is unsigned, unlike the count of
    // runs.
    if (!ReadCount(message, CBaseRange::kMinBinarySize, nRanges)) return false;
    for (uint32_t k = 0; k < nRanges; ++k)
      if (!SkipRecord(range, message)) return false;
  }
  return true;
}

bool SkipMerges(CMessage& message) {
  uint32_t nCount = 0;
  return ReadCount(message, CBaseMerge::kMinBinarySize, nCount) && SkipEntities<CBaseMerge>(message, nCount);
}

bool SkipSettings(CMessage& message) {
  CParameters scratch;
  return scratch.ReadValues(message) && !message.IsFailed();
}

}  // namespace

// --- checks --------------------------------------------------------------------------------

bool CData::CheckSnapshot(CMessage& message) {
  const uint32_t nStart = message.GetPosition();
  uint32_t nCount = 0;
  // The parts are walked in snapshot order and && stops at the first bad one, because the next
  // would start at a wrong byte. nCount is filled by each ReadSignedCount just before the
  // SkipEntities that uses it.
  const bool bWhole = !message.IsFailed() && SkipFieldLists(message) && SkipTracks(message) && SkipEvents(message) &&
                      SkipRuns(message) && SkipMerges(message) &&
                      ReadSignedCount(message, CBaseTxTranslation::kMinBinarySize, nCount) &&
                      SkipEntities<CBaseTxTranslation>(message, nCount) &&
                      ReadSignedCount(message, CBaseChampionship::kMinBinarySize, nCount) &&
                      SkipEntities<CBaseChampionship>(message, nCount) && SkipSettings(message);
  if (!bWhole) return false;
  // Only a good snapshot gets its position back, ready for the real read; after a failure the
  // position stays where the walk stopped.
  message.Seek(nStart);
  return true;
}

bool CData::CheckListPart(uint16_t nListId, CMessage& message) {
  const uint32_t nStart = message.GetPosition();
  bool bWhole = !message.IsFailed();
  switch (nListId) {
    case MSG_TRACK_LIST: bWhole = bWhole && SkipTracks(message); break;
    case MSG_EVENT_LIST: bWhole = bWhole && SkipEvents(message); break;
    case MSG_RUN_LIST: bWhole = bWhole && SkipRuns(message); break;
    case MSG_MERGE_LIST: bWhole = bWhole && SkipMerges(message); break;
    // Only the four full lists can be checked here; another id counts as not decoding.
    default: bWhole = false; break;
  }
  if (!bWhole) return false;
  message.Seek(nStart);
  return true;
}

void CData::ReportBadMessage(const CMessage& message, const char* pszWhy) {
  ++m_nBad;
  LogDroppedDataMessage(m_pModule, message, pszWhy);
}

bool CData::ReadId(CMessage& message, int32_t& nId) {
  nId = message.GetInt();
  if (!message.IsFailed()) return true;
  ReportBadMessage(message, "the id is missing");
  return false;
}

// --- dispatch ------------------------------------------------------------------------------

void CData::OnMessage(CMessage& message) {
  // CDataComm calls TakeMessage itself for the lists and additions it reads, and passes the other
  // messages on without calling it, so each message is taken once.
  if (!TakeMessage(message)) return;
  message.Rewind();
  const uint16_t nId = message.m_nId;
  switch (nId) {
    case MSG_SUBSCRIBE: OnConnected(message); break;
    case MSG_UNSUBSCRIBE: Disconnect(true); break;
    case MSG_VERSION_REFUSED: OnRefused(); break;
    case MSG_BACKUP:
      if (m_pCallback) m_pCallback->OnBackupDone();
      CSettingSubject::NotifyReload();
      break;
    case MSG_FIELD_ADDED: OnFieldAdded(message); break;
    case MSG_FIELD_REMOVED: OnFieldRemoved(message); break;
    case MSG_FIELD_MODIFIED: OnFieldModified(message); break;
    case MSG_EVENT_GROUPS_IMPORT:
    case MSG_EVENT_GROUPS_EXPORT: OnXmlMessage(message); break;
    default:
      // The tests below rely on the ids of a group being consecutive: an id added between two
      // bounds lands in that group's handler. An id that fits no group is ignored without a
      // report.
      if (nId >= MSG_TRACK_MODIFIED && nId <= MSG_SECTION_REMOVED)
        OnTrackMessage(message);
      else if (nId >= MSG_EVENT_MODIFIED && nId <= MSG_EVENT_RELEASE)
        OnEventMessage(message);
      else if ((nId >= MSG_RUN_MODIFIED && nId <= MSG_RANGE_REMOVED) || nId == MSG_RUN_SUBSCRIBE ||
               nId == MSG_RUN_RELEASE)
        OnRunMessage(message);
      else if (nId >= MSG_ANNOUNCEMENT_ADDED && nId <= MSG_ANNOUNCEMENT_REMOVED)
        OnOwnedMessage(message, true);
      else if (nId >= MSG_MERGE_MODIFIED && nId <= MSG_MERGE_RELEASE)
        OnMergeMessage(message);
      else if ((nId >= MSG_COMPETITOR_ADDED && nId <= MSG_COMPETITOR_REMOVED) ||
               (nId >= MSG_CATEGORY_ADDED && nId <= MSG_CATEGORY_REMOVED))
        OnOwnedMessage(message, false);
      else if (nId >= MSG_RUN_PASSINGS && nId <= MSG_PASSING_MODIFIED)
        OnPassingMessage(message);
      else if (nId >= MSG_TX_TRANSLATION_ADDED && nId <= MSG_TX_TRANSLATION_REMOVED)
        OnTxTranslationMessage(message);
      else if (nId >= MSG_CHAMPIONSHIP_ADDED && nId <= MSG_CHAMPIONSHIP_REMOVED)
        OnChampionshipMessage(message);
      else if (nId >= MSG_OPTION_ADDED && nId <= MSG_OPTION_REMOVED)
        OnSettingMessage(message);
      break;
  }
  ClearTouched();
}

void CData::OnTrackMessage(CMessage& message) {
  int32_t nId = 0;
  if (!ReadId(message, nId)) return;
  CTrack* pTrack = m_tracks.Lookup(nId);
  // An id that is not held is passed over silently; only a missing id is counted and logged, by
  // ReadId.
  if (!pTrack) return;
  // Filed before the track reads the message, so the list already names it during any call the
  // track makes meanwhile.
  m_touchedTracks.Add(pTrack);
  pTrack->OnMessage(message);
}

void CData::OnEventMessage(CMessage& message) {
  int32_t nId = 0;
  if (!ReadId(message, nId)) return;
  Cevent* pEvent = m_events.Lookup(nId);
  if (!pEvent) return;
  // Other messages of the event group reach the event without marking it as touched.
  if (message.m_nId == MSG_EVENT_MODIFIED) m_touchedEvents.Add(pEvent);
  pEvent->OnMessage(message);
  // A new parent or track moves the runs and merges below the event to another track.
  if (message.m_nId == MSG_EVENT_MODIFIED) RelinkObjects();
}

void CData::OnRunMessage(CMessage& message) {
  int32_t nId = 0;
  if (!ReadId(message, nId)) return;
  CRun* pRun = m_runs.Lookup(nId);
  if (!pRun) return;
  if (message.m_nId == MSG_RUN_MODIFIED) m_touchedRuns.Add(pRun);
  pRun->OnMessage(message);
}

void CData::OnMergeMessage(CMessage& message) {
  int32_t nId = 0;
  if (!ReadId(message, nId)) return;
  CMerge* pMerge = m_merges.Lookup(nId);
  if (!pMerge) return;
  if (message.m_nId == MSG_MERGE_MODIFIED) m_touchedMerges.Add(pMerge);
  pMerge->OnMessage(message);
}

void CData::OnOwnedMessage(CMessage& message, bool bAnnouncements) {
  int32_t nOwnerId = 0;
  if (!ReadId(message, nOwnerId)) return;
  // The event bit is the sign bit of the i32 id, so an event's id is negative: 0x80000005 reads as
  // -2147483643. The bits are tested unsigned, while the maps are still searched with the signed
  // id.
  const uint32_t nBits = static_cast<uint32_t>(nOwnerId);
  // Announcements belong to runs and merges only, and the merge bit is tested first.
  const bool bEvent = !bAnnouncements && (nBits & kEventBit);
  // For competitors and categories the order is event, run, merge; for announcements it is merge,
  // run. The id 0x60000000, with run and merge bits both set, therefore means a run in the first
  // case and a merge in the second. With none of the bits set, no owner is looked up and the
  // message has no effect.
  const bool bMerge = !bEvent && (bAnnouncements ? (nBits & kMergeBit) != 0 : !(nBits & kRunBit) && (nBits & kMergeBit));
  const bool bRun = !bEvent && !bMerge && (nBits & kRunBit);
  if (bEvent) {
    if (Cevent* pEvent = m_events.Lookup(nOwnerId)) {
      m_touchedEvents.Add(pEvent);
      pEvent->OnMessage(message);
    }
  } else if (bMerge) {
    if (CMerge* pMerge = m_merges.Lookup(nOwnerId)) {
      m_touchedMerges.Add(pMerge);
      pMerge->OnMessage(message);
    }
  } else if (bRun) {
    if (CRun* pRun = m_runs.Lookup(nOwnerId)) {
      m_touchedRuns.Add(pRun);
      pRun->OnMessage(message);
    }
  }
}

void CData::OnPassingMessage(CMessage& message) {
  int32_t nRunId = 0;
  if (!ReadId(message, nRunId)) return;
  // An id of -1 names no run, so such a message goes to the client's own list alone.
  if (nRunId != -1) {
    if (CRun* pRun = m_runs.Lookup(nRunId)) {
      m_touchedRuns.Add(pRun);
      pRun->OnMessage(message);
    }
  }
  // The run read the message its own way; the client's list reads it again from the start.
  message.Rewind();
  // Steps over the run id, which ReadId has already shown to be there.
  message.GetInt();
  // Passings loaded for one run stay with that run. The client's list takes a MSG_RUN_PASSINGS
  // only when the id is -1, but takes the other passing messages whichever run they name.
  if (message.m_nId == MSG_RUN_PASSINGS && nRunId != -1) return;
  if (message.m_nId == MSG_PASSING_MODIFIED)
    m_pPassings->OnPassingsModified(message);
  else
    m_pPassings->OnPassingsAdded(message);
}

// --- field definitions ---------------------------------------------------------------------

void CData::OnFieldAdded(CMessage& message) {
  const uint32_t nKind = message.GetUInt();
  CObjectVector<CBaseField>* pList = GetFieldListOfKind(nKind);
  auto pField = std::make_unique<CBaseField>();
  if (message.IsFailed() || !pList) return ReportBadMessage(message, "no field list of that kind");
  if (!ReadBinaryWhole(*pField, message)) return ReportBadMessage(message, "the field definition does not decode");
  // The kind comes ahead of the record in the message, so it is set by hand here. Until the
  // release below, an early return frees the definition; from Add on it belongs to the list.
  pField->SetListKind(nKind);
  CBaseField* p = pField.release();
  pList->Add(p);
  if (m_pCallback) m_pCallback->OnFieldAdded(nKind, p);
}

void CData::OnFieldModified(CMessage& message) {
  const uint32_t nKind = message.GetUInt();
  const uint32_t nIndex = message.GetUInt();
  CObjectVector<CBaseField>* pList = GetFieldListOfKind(nKind);
  // The bound on nIndex keeps the cast from making a negative position, as 4294967295 would become
  // -1. A wrong kind, a failed read and an empty position all end in the same null and the same
  // report.
  CBaseField* pField = pList && !message.IsFailed() && nIndex <= INT32_MAX ? pList->ElementAt(static_cast<int>(nIndex)) : nullptr;
  if (!pField) return ReportBadMessage(message, "no field definition of that kind and position");
  if (!ReadBinaryWhole(*pField, message)) return ReportBadMessage(message, "the field definition does not decode");
  if (m_pCallback) m_pCallback->OnFieldModified(nKind, pField);
}

void CData::OnFieldRemoved(CMessage& message) {
  const uint32_t nKind = message.GetUInt();
  const uint32_t nIndex = message.GetUInt();
  CObjectVector<CBaseField>* pList = GetFieldListOfKind(nKind);
  CBaseField* pField = pList && !message.IsFailed() && nIndex <= INT32_MAX ? pList->ElementAt(static_cast<int>(nIndex)) : nullptr;
  if (!pField) return ReportBadMessage(message, "no field definition of that kind and position");
  pList->Remove(pField);
  // The definition has left the list when the callback runs, yet it lives until this function
  // returns.
  std::unique_ptr<CBaseField> pGone(pField);
  if (m_pCallback) m_pCallback->OnFieldRemoved(nKind, nIndex);
}

// --- translations, championships, settings, XML ---------------------------------------------

template <class T, class TSubject>
void CData::OnKeyedMessage(CMessage& message, CObjectMap<int32_t, T>& map, CObjectVector<T>& touched,
                           TSubject& subject, uint16_t nModifiedId, uint16_t nRemovedId, const char* pszWhy) {
  int32_t nId = 0;
  if (!ReadId(message, nId)) return;
  const int64_t nTag = message.m_nInnerId;
  T* pHeld = map.Lookup(nId);
  if (message.m_nId == nRemovedId) {
    // Removing what is not held changes nothing, so observers are not told either.
    if (!pHeld) return;
    // Observers still read it during their call; it goes once they are done.
    if constexpr (std::is_same_v<T, CBaseTxTranslation>) m_removedTranslations.Add(pHeld);
    // Leaves the map before the notification, so a search of the map during the call no longer
    // finds it, while pGone keeps pHeld valid until the return.
    map.Remove(nId);
    std::unique_ptr<T> pGone(pHeld);
    subject.Notify(kChangeRemoved, pHeld, nTag);
    // Must come before pGone deletes the object at the return, or the list would keep a dangling
    // pointer. For a championship nothing was added and this has no effect.
    m_removedTranslations.RemoveAll();
    return;
  }
  // Only an addition may create an object; a modification of an id that is not held is dropped
  // silently.
  if (!pHeld && message.m_nId == nModifiedId) return;
  T scratch;
  // The record is tried on a scratch object before the map or the held object is touched. A bad
  // record thus neither files an empty object nor leaves a held one half changed; ReadBinaryWhole
  // below reads the same bytes again.
  if (!ProbeBinaryWhole(scratch, message)) return ReportBadMessage(message, pszWhy);
  // An addition for a held id is a change of the held one: observers may hold it.
  int32_t nKind = kChangeModified;
  if (!pHeld) {
    auto pNew = std::make_unique<T>();
    pNew->SetId(nId);
    // Filed through get() and released afterwards, so the unique_ptr still owns the object if
    // SetAt throws.
    map.SetAt(nId, pNew.get());
    pHeld = pNew.release();
    nKind = kChangeAdded;
  }
  ReadBinaryWhole(*pHeld, message);
  touched.Add(pHeld);
  // An addition for id 7 is told as kChangeAdded if 7 was free, but as kChangeModified if 7 was
  // already held.
  subject.Notify(nKind, pHeld, nTag);
  touched.RemoveAll();
}

void CData::OnTxTranslationMessage(CMessage& message) {
  OnKeyedMessage(message, m_translations, m_touchedTranslations, static_cast<CTxTranslationsSubject&>(*this),
                 MSG_TX_TRANSLATION_MODIFIED, MSG_TX_TRANSLATION_REMOVED, "the translation does not decode");
}

void CData::OnChampionshipMessage(CMessage& message) {
  OnKeyedMessage(message, m_championships, m_touchedChampionships, static_cast<CChampionshipsSubject&>(*this),
                 MSG_CHAMPIONSHIP_MODIFIED, MSG_CHAMPIONSHIP_REMOVED, "the championship does not decode");
}

void CData::OnSettingMessage(CMessage& message) {
  std::string strKey, strValue;
  message.ReadString(strKey);
  // A removal carries the key alone.
  if (message.m_nId != MSG_OPTION_REMOVED) message.ReadString(strValue);
  if (message.IsFailed()) return ReportBadMessage(message, "the setting does not decode");
  if (message.m_nId == MSG_OPTION_REMOVED) {
    m_settings.Remove(strKey);
    CSettingSubject::Notify(kChangeRemoved, strKey, message.m_nInnerId);
    return;
  }
  // Observers are given only the key, so the new value has to be in place before they are told.
  m_settings.Set(strKey, strValue);
  CSettingSubject::Notify(message.m_nId == MSG_OPTION_ADDED ? kChangeAdded : kChangeModified, strKey,
                          message.m_nInnerId);
}

void CData::OnXmlMessage(CMessage& message) {
  const uint32_t nEventId = message.GetUInt();
  std::string strXml;
  // Only an export answer carries text; an import answer ends after the event id.
  if (message.m_nId == MSG_EVENT_GROUPS_EXPORT) message.ReadString(strXml);
  if (message.IsFailed()) return ReportBadMessage(message, "the event id or the XML text is missing");
  // Tested after the decoding, so a bad message is counted even when no callback is set.
  if (!m_pCallback) return;
  if (message.m_nId == MSG_EVENT_GROUPS_IMPORT)
    m_pCallback->OnXmlImported(nEventId);
  else
    m_pCallback->OnXmlExported(nEventId, strXml);
}

// --- snapshot and full lists ---------------------------------------------------------------

void CData::ReadFieldDefs(CMessage& message) {
  for (uint32_t nKind = 0; nKind < kFieldListCount; ++nKind) {
    CObjectVector<CBaseField>& list = m_fieldLists[nKind];
    // Each list is emptied just before its replacement is read, so this may only run on a snapshot
    // that CheckSnapshot has passed: a return midway leaves this list short and the later kinds
    // with their old definitions.
    list.DeleteAll();
    uint32_t nCount = 0;
    if (!ReadCount(message, CBaseField::kMinBinarySize, nCount)) return;
    for (uint32_t i = 0; i < nCount; ++i) {
      auto pField = std::make_unique<CBaseField>();
      if (!ReadBinaryWhole(*pField, message)) return;
      pField->SetListKind(nKind);
      list.Add(pField.release());
    }
  }
}

template <class TBase, class TMirror, class FnAdded, class FnRead>
TMirror* CData::AddObject(TMirror* pObject, CMessage& message, CObjectMap<int32_t, TMirror>& map,
                          CObjectVector<TMirror>& touched, uint16_t nModifiedId, const char* pszWhy,
                          FnAdded fnAdded, FnRead fnRead) {
  // Ownership is taken at once, so the early returns free the object. That includes the case of a
  // held id, where the object passed in is discarded: callers must go on with the returned
  // pointer, not with their own.
  std::unique_ptr<TMirror> pNew(pObject);
  const int32_t nId = message.GetInt();
  // Only the TBase part of the object is tried against the record, and the position stays before
  // the record for whoever reads it next.
  if (message.IsFailed() || !ProbeBinaryWhole(static_cast<TBase&>(*pNew), message)) {
    ReportBadMessage(message, pszWhy);
    return nullptr;
  }
  if (TMirror* pHeld = map.Lookup(nId)) {
    // One object per id: the held one, which observers may hold, takes the record as a change.
    touched.Add(pHeld);
    const uint16_t nAddedId = message.m_nId;
    // The held object chooses what to do by the message id, so the addition is passed to it as a
    // modification. The id is put back because AddTrack and AddEvent test it afterwards to tell a
    // single addition from a list.
    message.m_nId = nModifiedId;
    pHeld->OnMessage(message);
    message.m_nId = nAddedId;
    return pHeld;
  }
  pNew->SetId(nId);
  // The object has its id but is not in the map yet, so a lookup during this callback does not
  // find it.
  if (m_pCallback) fnAdded(pNew.get());
  TMirror* p = pNew.release();
  // Filed in the map and the touched list before fnRead, so both already name the object if
  // reading the record makes it tell its subject.
  map.SetAt(nId, p);
  touched.Add(p);
  // An object that told its subject has had its turn in the touched list.
  if (fnRead(p)) touched.RemoveAll();
  return p;
}

CTrack* CData::AddTrack(CTrack* pTrack, CMessage& message) {
  // The lambda may use m_pCallback unchecked, since AddObject calls it only when a callback is
  // set; the other Add functions rely on the same.
  CTrack* p = AddObject<CBaseTrack>(
      pTrack, message, m_tracks, m_touchedTracks, MSG_TRACK_MODIFIED, "the track does not decode",
      [this](CTrack* q) { m_pCallback->OnTrackAdded(q); }, [&message](CTrack* q) { return q->ReadAdded(message); });
  // The default track is known by its name alone. p may be a track that was held before, so one
  // that takes on this name through a repeated addition is picked up too.
  if (p && p->GetName() == kDefaultTrackName) m_pDefaultTrack = p;
  // Lists relink once they are read whole.
  if (p && message.m_nId == MSG_TRACK_ADDED) RelinkObjects();
  return p;
}

Cevent* CData::AddEvent(Cevent* pEvent, CMessage& message) {
  Cevent* p = AddObject<CBaseEvent>(
      pEvent, message, m_events, m_touchedEvents, MSG_EVENT_MODIFIED, "the event does not decode",
      [this](Cevent* q) { m_pCallback->OnEventAdded(q); }, [&message](Cevent* q) { return q->ReadAdded(message); });
  if (p && message.m_nId == MSG_EVENT_ADDED) RelinkObjects();
  return p;
}

CRun* CData::AddRun(CRun* pRun, CMessage& message) {
  CRun* p = AddObject<CBaseRun>(
      pRun, message, m_runs, m_touchedRuns, MSG_RUN_MODIFIED, "the run does not decode",
      [this](CRun* q) { m_pCallback->OnRunAdded(q); }, [&message](CRun* q) { return q->OnRunAdded(message); });
  if (!p) return nullptr;
  if (p->GetName() == kDefaultRunName) m_pDefaultRun = p;
  // Done for single additions and for each run of a list alike, and also when the record went to a
  // run already held.
  UpdateCurrentRun(p);
  return p;
}

CMerge* CData::AddMerge(CMerge* pMerge, CMessage& message) {
  return AddObject<CBaseMerge>(
      pMerge, message, m_merges, m_touchedMerges, MSG_MERGE_MODIFIED, "the merge does not decode",
      [this](CMerge* q) { m_pCallback->OnMergeAdded(q); }, [&message](CMerge* q) { return q->ReadAdded(message); });
}

// CDataComm passes on what AddTrack returned without a test, so pTrack is null when the record was
// refused; then nothing is read from the message.
bool CData::ReadTimeline(CTrack* pTrack, CMessage& message) { return pTrack && pTrack->ReadTimeline(message); }

bool CData::ReadSection(CTrack* pTrack, CMessage& message) { return pTrack && pTrack->ReadSection(message); }

bool CData::ReadRunRanges(CRun* pRun, CMessage& message) {
  uint32_t nCount = 0;
  // A null pRun likewise comes from a record that AddRun refused, and the count is then left
  // unread.
  if (!pRun || !ReadCount(message, CBaseRange::kMinBinarySize, nCount)) return false;
  for (uint32_t i = 0; i < nCount && !message.IsFailed(); ++i) pRun->OnRangeAdded(message);
  return !message.IsFailed();
}

template <class T>
std::vector<std::unique_ptr<T>> CData::ReadKeyedList(CMessage& message, CObjectMap<int32_t, T>& map) {
  // Hands the objects that the new list no longer holds to the caller as their owner, so they
  // outlive the notification that the caller sends. Objects still listed are read in place, which
  // keeps observers' pointers to them valid.
  std::vector<std::unique_ptr<T>> gone;
  uint32_t nCount = 0;
  if (!ReadSignedCount(message, T::kMinBinarySize, nCount)) return gone;
  std::vector<int32_t> read;
  read.reserve(nCount);
  // The Data Manager lists its objects by ascending id, so a held one is most often the one
  // after the last found: tried first, before a search of the whole map.
  auto next = map.end();
  for (uint32_t i = 0; i < nCount; ++i) {
    const int32_t nId = message.GetInt();
    // With 3, 5 and 9 held and 3, 5, 7, 9 read: 3 is searched because next starts at the end, 5 is
    // found at next, 7 is neither at next nor in the map and is created, and 9 is searched again
    // because the miss put next back to the end. A list out of order costs searches but gives the
    // same result.
    const auto found = next != map.end() && next->first == nId ? next : map.Find(nId);
    T* pHeld = found != map.end() ? found->second : nullptr;
    next = found != map.end() ? std::next(found) : map.end();
    if (!pHeld) {
      auto pNew = std::make_unique<T>();
      pNew->SetId(nId);
      map.SetAt(nId, pNew.get());
      pHeld = pNew.release();
    }
    // gone is still empty at this point, so a list that breaks off removes nothing.
    if (!ReadBinaryWhole(*pHeld, message)) return gone;
    read.push_back(nId);
  }
  // The list replaces the held one: what it no longer holds goes, once observers heard.
  std::sort(read.begin(), read.end());
  // binary_search needs the sort above, because ascending ids are only expected, not checked; an
  // id that was read twice does no harm. With 3, 5 and 9 in the map and 3 and 9 read, 5 goes.
  for (const auto& entry : map)
    if (!std::binary_search(read.begin(), read.end(), entry.first)) gone.emplace_back(entry.second);
  // A loop of its own, so the map is not changed while it is being walked.
  for (const auto& p : gone) map.Remove(p->GetId());
  return gone;
}

void CData::ReadTxTranslations(CMessage& message) {
  const std::vector<std::unique_ptr<CBaseTxTranslation>> gone = ReadKeyedList(message, m_translations);
  // Observers may still look up the translations that went during their call.
  for (const auto& p : gone) m_removedTranslations.Add(p.get());
  CTxTranslationsSubject::Notify(kChangeAll, nullptr, message.m_nInnerId);
  // The pointers go before gone frees the objects at the end of the function.
  m_removedTranslations.RemoveAll();
}

void CData::ReadChampionships(CMessage& message) {
  // Not read again, but needed: gone keeps the dropped championships alive until the observers
  // have been told.
  const std::vector<std::unique_ptr<CBaseChampionship>> gone = ReadKeyedList(message, m_championships);
  CChampionshipsSubject::Notify(kChangeAll, nullptr, message.m_nInnerId);
}

void CData::ReadSettings(CMessage& message) {
  CParameters read;
  // Read into a separate set first, so values that do not decode leave the held settings as they
  // were.
  if (read.ReadValues(message)) m_settings = read;
  CSettingSubject::Notify(kChangeAll, std::string(), message.m_nInnerId);
}
