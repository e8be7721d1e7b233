/*
 * Keeps the client's copies of tracks, events and merges in step with incoming messages, and sends
 * requests and edits the other way. A change message is first walked to see that it decodes, then
 * read into the held object; links and derived lists are rebuilt, the object's own hook runs, and
 * the observers are told with the message's inner id as tag. Events and merges hold their contents
 * only while followed: the first observer creates the containers and subscribes, the last one to
 * leave releases them. Edits are gathered apart from the held objects and go out in CommitChanges.
 * Records are updated in place, so pointers to them survive a change but not a removal.
 */
#include "dataclient/Mirrors.h"

#include <memory>
#include <vector>

#include "dataclient/Data.h"
#include "dataclient/DataLog.h"
#include "dataclient/MirrorContainers.h"
#include "kernel/BaseModule.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"
#include "model/BinaryFields.h"

namespace {

// Bytes one id takes in a removal list; dividing the remaining bytes by it bounds the count before
// any id is read.
constexpr uint32_t kMirrorsIdSize = sizeof(int32_t);

// Whether a record decodes whole from the cursor, which is left where it was.
template <class T>
bool Decodes(CMessage& message) {
  // The probe fills a throwaway object, so a record that breaks off half way leaves the held one
  // untouched.
  T scratch;
  return ProbeBinaryWhole(scratch, message);
}

// A merge row's entry (id and row) walked; false (stream failed) when it does not decode.
bool SkipRow(CMessage& message) {
  // The id stands ahead of the row and is not part of what TransferBinary reads.
  message.GetInt();
  if (message.IsFailed()) return false;
  CBaseMergeRow scratch;
  CBinaryReader probe(message, false);
  scratch.TransferBinary(probe);
  return !message.IsFailed();
}

// Walks a u32 count and that many rows; false (stream failed) when they do not decode.
bool SkipRows(CMessage& message) {
  if (message.IsFailed()) return false;
  const uint32_t nCount = message.GetUInt();
  // Dividing avoids the overflow that multiplying a huge count could cause. If the smallest row
  // took 20 bytes and 100 remained, a count of 6 would be refused, since 100 / 20 is 5.
  if (message.IsFailed() || nCount > message.GetRemaining() / CBaseMergeRow::kMinBinarySize) {
    // A refused count ends like a read past the end: cursor at the end and stream failed, so
    // callers need only one kind of check.
    message.Seek(message.GetLength());
    message.SetFailed();
    return false;
  }
  for (uint32_t i = 0; i < nCount; ++i)
    if (!SkipRow(message)) return false;
  return true;
}

// The same, the cursor left where it was.
bool CheckRows(CMessage& message) {
  // Only a successful walk is rewound; after a failure the stream stays failed and the caller has
  // to give the message up.
  const uint32_t nStart = message.GetPosition();
  if (!SkipRows(message)) return false;
  message.Seek(nStart);
  return true;
}

// Takes the message over: ownership passes to the module when it is sent, and otherwise the
// message is freed here without a word to the caller.
void SendTo(CBaseModule* pModule, CData* pData, std::unique_ptr<CMessage> pMessage) {
  // Unbound there is nobody to ask; the kernel would only drop it.
  if (pModule && pData && pData->IsBound() && pMessage) pModule->KernelSendMessage(pMessage.release());
}

// A container operation, or null without the container.
template <class TContainer, class Fn>
auto Through(const std::unique_ptr<TContainer>& p, Fn fn) -> decltype(fn(*p)) {
  // The operation has to return a pointer, because null stands for "no container" in the same
  // expression.
  return p ? fn(*p) : nullptr;
}

}  // namespace

// --- tracks --------------------------------------------------------------------------------

CTrack::CTrack(CBaseModule* pModule, CData* pData)
    : CTrackRequests(pModule, pData, *this), m_pModule(pModule), m_pData(pData) {}

// Edits that were gathered but not committed are dropped, not sent.
CTrack::~CTrack() {
  m_timelineChanges.Clear();
  m_sectionChanges.Clear();
}

// True only when the addition was announced. False means either that the record did not decode or
// that it was read as part of a full load, where single tracks are not announced, so false alone
// is no proof of failure.
bool CTrack::ReadAdded(CMessage& message) {
  if (!ReadBinaryWhole(static_cast<CBaseTrack&>(*this), message)) return false;
  // Done before the full-load return, so that links and derived lists are ready there too.
  Relink();
  if (message.m_nId == MSG_ALL_DATA) return false;
  OnAdded(message.m_nInnerId);
  // The data object is a subject for tracks, events and merges alike; the cast picks whose
  // observers hear this.
  static_cast<CTracksSubject*>(m_pData)->Notify(kChangeAdded, this, message.m_nInnerId);
  return true;
}

// The two additions are reported here because ReadTimeline and ReadSection only return false; the
// change handlers report for themselves. Other message ids are ignored.
void CTrack::OnMessage(CMessage& message) {
  switch (message.m_nId) {
    case MSG_TRACK_MODIFIED: OnTrackChanged(message); break;
    case MSG_TIMELINE_ADDED:
      if (!ReadTimeline(message)) m_pData->ReportBadMessage(message, "the timeline does not decode");
      break;
    case MSG_TIMELINE_MODIFIED: OnTimelineChange(message); break;
    case MSG_TIMELINE_REMOVED: OnTimelineRemove(message); break;
    case MSG_SECTION_ADDED:
      if (!ReadSection(message)) m_pData->ReportBadMessage(message, "the section does not decode");
      break;
    case MSG_SECTION_MODIFIED: OnSectionChange(message); break;
    case MSG_SECTION_REMOVED: OnSectionRemove(message); break;
    default: break;
  }
}

void CTrack::OnTrackChanged(CMessage& message) {
  // Checked before the hook, so that OnBeforeChange runs only when a change will really follow.
  if (!Decodes<CBaseTrack>(message)) return m_pData->ReportBadMessage(message, "the track does not decode");
  OnBeforeChange();
  // Reading overwrites the flags, and the kind of change told to observers is worked out from the
  // flags before and after.
  const uint8_t nOldFlags = m_nFlags;
  ReadBinaryWhole(static_cast<CBaseTrack&>(*this), message);
  OnChanged(message.m_nInnerId);
  static_cast<CTracksSubject*>(m_pData)->Notify(ChangeKindForDeletedMark(nOldFlags, m_nFlags), this,
                                                message.m_nInnerId);
}

// Adds a timeline, or updates the one already held under that id. It serves single messages and
// full loads alike; in a full load the hooks and the notification are left out.
bool CTrack::ReadTimeline(CMessage& message) {
  const int32_t nId = message.GetInt();
  if (message.IsFailed() || !Decodes<CBaseTimeline>(message)) return false;
  const bool bTell = message.m_nId != MSG_ALL_DATA;
  const int64_t nTag = message.m_nInnerId;
  CTimeline* pTimeline = FindTimeline(static_cast<uint32_t>(nId));
  const bool bHeld = pTimeline != nullptr;
  if (bHeld) {
    // One timeline per id: sections and observers may hold this one.
    if (bTell) OnBeforeTimelineChange(pTimeline);
    ReadBinaryWhole(*pTimeline, message);
  } else {
    auto pNew = std::make_unique<CTimeline>();
    pNew->SetId(nId);
    ReadBinaryWhole(*pNew, message);
    // The map now holds the owning pointer; OnTimelineRemove takes it back into a unique_ptr.
    // Until this line a timeline that is still being filled cannot be found by anyone.
    pTimeline = pNew.release();
    m_timelines.SetAt(static_cast<uint32_t>(nId), pTimeline);
  }
  // Sorting has to come first: Relink numbers the sections and picks the first pit timeline by
  // list order, and the record just read may have changed that order.
  SortLists();
  Relink();
  if (!bTell) return true;
  if (bHeld)
    OnTimelineChanged(pTimeline, nTag);
  else
    OnTimelineAdded(pTimeline, nTag);
  // An "added" message for an id already held is told as a modification, since observers know that
  // object.
  CTimelinesSubject::Notify(bHeld ? kChangeModified : kChangeAdded, pTimeline, nTag);
  return true;
}

// Follows the same steps as ReadTimeline, but the id is a single byte, so section ids run from 0
// to 255.
bool CTrack::ReadSection(CMessage& message) {
  const uint8_t nId = message.GetByte();
  if (message.IsFailed() || !Decodes<CBaseSection>(message)) return false;
  const bool bTell = message.m_nId != MSG_ALL_DATA;
  const int64_t nTag = message.m_nInnerId;
  CSection* pSection = FindSection(nId);
  const bool bHeld = pSection != nullptr;
  if (bHeld) {
    if (bTell) OnBeforeSectionChange(pSection, nTag);
    ReadBinaryWhole(*pSection, message);
  } else {
    auto pNew = std::make_unique<CSection>();
    pNew->SetId(nId);
    ReadBinaryWhole(*pNew, message);
    pSection = pNew.release();
    m_sections.SetAt(nId, pSection);
  }
  SortLists();
  Relink();
  if (!bTell) return true;
  if (bHeld)
    OnSectionChanged(pSection, nTag);
  else
    OnSectionAdded(pSection, nTag);
  CSectionsSubject::Notify(bHeld ? kChangeModified : kChangeAdded, pSection, nTag);
  return true;
}

void CTrack::OnTimelineChange(CMessage& message) {
  const int32_t nId = message.GetInt();
  CTimeline* pTimeline = message.IsFailed() ? nullptr : FindTimeline(static_cast<uint32_t>(nId));
  // A change for a timeline that is not held is dropped without a report; only a held one with an
  // undecodable record is reported.
  if (!pTimeline) return;
  if (!Decodes<CBaseTimeline>(message)) return m_pData->ReportBadMessage(message, "the timeline does not decode");
  OnBeforeTimelineChange(pTimeline);
  ReadBinaryWhole(*pTimeline, message);
  SortLists();
  Relink();
  OnTimelineChanged(pTimeline, message.m_nInnerId);
  CTimelinesSubject::Notify(kChangeModified, pTimeline, message.m_nInnerId);
}

void CTrack::OnTimelineRemove(CMessage& message) {
  const int32_t nId = message.GetInt();
  CTimeline* pTimeline = message.IsFailed() ? nullptr : FindTimeline(static_cast<uint32_t>(nId));
  if (!pTimeline) return;
  // Taking one element out leaves the others in order, so no SortLists is needed, but Relink still
  // is: the timeline counts and the section links depend on it.
  m_timelineList.Remove(pTimeline);
  m_timelines.Remove(static_cast<uint32_t>(nId));
  DropSpecialTimeline(pTimeline);
  // The sections that named it lose it before anybody hears of the removal.
  Relink();
  // Keeps the timeline alive through the hook and the notification and deletes it on return. An
  // observer must not keep the pointer beyond its callback.
  std::unique_ptr<CTimeline> pGone(pTimeline);
  OnTimelineRemoved(pTimeline, message.m_nInnerId);
  CTimelinesSubject::Notify(kChangeRemoved, pTimeline, message.m_nInnerId);
}

void CTrack::OnSectionChange(CMessage& message) {
  const uint8_t nId = message.GetByte();
  CSection* pSection = message.IsFailed() ? nullptr : FindSection(nId);
  if (!pSection) return;
  if (!Decodes<CBaseSection>(message)) return m_pData->ReportBadMessage(message, "the section does not decode");
  OnBeforeSectionChange(pSection, message.m_nInnerId);
  ReadBinaryWhole(*pSection, message);
  SortLists();
  Relink();
  OnSectionChanged(pSection, message.m_nInnerId);
  CSectionsSubject::Notify(kChangeModified, pSection, message.m_nInnerId);
}

void CTrack::OnSectionRemove(CMessage& message) {
  const uint8_t nId = message.GetByte();
  CSection* pSection = message.IsFailed() ? nullptr : FindSection(nId);
  if (!pSection) return;
  // Only the full list is edited by hand. Relink refills the watched, course and pit lists from
  // it, so the section must be gone from here before that call, or it would be linked again.
  m_sectionLists[0].Remove(pSection);
  m_sections.Remove(nId);
  Relink();
  std::unique_ptr<CSection> pGone(pSection);
  OnSectionRemoved(pSection, message.m_nInnerId);
  CSectionsSubject::Notify(kChangeRemoved, pSection, message.m_nInnerId);
}

// Rebuilds what is derived from the timelines and sections: the links both ways, the watched,
// course and pit lists, the section positions and the timeline counts. It starts from empty each
// time, so it can be repeated freely, but it takes the order of m_sectionLists[0] and
// m_timelineList as it finds it.
void CTrack::Relink() {
  for (const auto& entry : m_timelines) {
    CTimeline* pTimeline = static_cast<CTimeline*>(entry.second);
    pTimeline->m_entering.RemoveAll();
    pTimeline->m_exiting.RemoveAll();
  }
  for (CBaseSection* pBase : m_sectionLists[0]) {
    CSection* pSection = static_cast<CSection*>(pBase);
    // An id with no timeline behind it gives a null link, which the pass below treats as a section
    // without a place.
    pSection->m_pEntry = FindTimeline(pSection->GetEntryTimelineId());
    pSection->m_pExit = FindTimeline(pSection->GetExitTimelineId());
    if (pSection->m_pEntry) pSection->m_pEntry->m_entering.Add(pSection);
    if (pSection->m_pExit) pSection->m_pExit->m_exiting.Add(pSection);
  }

  // The full list at index 0 is the source and is left alone; the derived lists take over its
  // order.
  for (int nList = kWatchedList; nList <= kPitList; ++nList) m_sectionLists[nList].RemoveAll();
  CObjectVector<CBaseSection>& course = m_sectionLists[kCourseList];
  CObjectVector<CBaseSection>& pit = m_sectionLists[kPitList];
  for (CBaseSection* pBase : m_sectionLists[0]) {
    CSection* pSection = static_cast<CSection*>(pBase);
    // Tested before the links, so a watched section is listed even when one of its ends is
    // missing.
    if (pSection->GetFlags() & kWatchedSection) m_sectionLists[kWatchedList].Add(pSection);
    if (!pSection->m_pEntry || !pSection->m_pExit) {
      pSection->SetIndexes(kNoPosition, kNoPosition);
      continue;
    }
    // One end with a kind bit is enough: a section from a plain timeline to one with such a bit
    // goes to the pit list, and so does the way back.
    const bool bPit = ((pSection->m_pEntry->GetFlags() | pSection->m_pExit->GetFlags()) & kTimelineKindMask) != 0;
    CObjectVector<CBaseSection>& list = bPit ? pit : course;
    // The position is the count before adding, and counts within its own list only. With two
    // course sections listed, the third gets course position 2 and kNoPosition for the pit. Once
    // the count reaches kNoPosition, further sections are still listed but have no position of
    // their own.
    const uint8_t nPosition = static_cast<uint8_t>(list.GetCount() < kNoPosition ? list.GetCount() : kNoPosition);
    list.Add(pSection);
    pSection->SetIndexes(bPit ? kNoPosition : nPosition, bPit ? nPosition : kNoPosition);
  }

  m_nTrackTimelines = 0;
  m_nPitTimelines = 0;
  m_nFirstPitOrder = kNoPosition;
  m_nMarkedOrder = kNoPosition;
  // Pit timelines leave the loop early, so a mark on them is not looked at. Of several marked
  // track timelines the last in the list wins, while for the pit the first one counts. For
  // example, track (order 1), pit (order 3), marked track (order 5), pit (order 6) gives two of
  // each, first pit order 3 and marked order 5.
  for (CBaseTimeline* pTimeline : m_timelineList) {
    if (pTimeline->GetFlags() & kPitTimeline) {
      if (m_nPitTimelines++ == 0) m_nFirstPitOrder = pTimeline->GetOrder();
      continue;
    }
    ++m_nTrackTimelines;
    if (pTimeline->GetFlags() & kMarkedTimeline) m_nMarkedOrder = pTimeline->GetOrder();
  }
}

void CTrack::SortLists() {
  // From id order, so that equal orders come out the same however the track was built: a
  // client that followed every change and one that read the track afresh agree.
  m_timelineList.RemoveAll();
  for (const auto& entry : m_timelines) m_timelineList.Add(entry.second);
  SortTimelineList();
  // Only the full section list is refilled here; the derived ones are out of date until Relink has
  // run.
  m_sectionLists[0].RemoveAll();
  for (const auto& entry : m_sections) m_sectionLists[0].Add(entry.second);
  SortSectionList();
}

// GetNextSection takes no position, so the cursor is kept by the list itself: two walks over one
// track's sections at the same time would disturb each other.
CSection* CTrack::GetFirstSection() { return static_cast<CSection*>(m_sectionLists[0].GetFirst()); }

CSection* CTrack::GetNextSection() { return static_cast<CSection*>(m_sectionLists[0].GetNext()); }

// Writes from the map, so the entries come in id order and not in the sorted order of the list.
void CTrack::WriteTimelines(CZBBuffer& buffer) {
  buffer.WriteUInt(static_cast<uint32_t>(m_timelines.GetCount()));
  for (const auto& entry : m_timelines) entry.second->Serialize(buffer, false);
}

void CTrack::WriteSections(CZBBuffer& buffer) {
  buffer.WriteUInt(static_cast<uint32_t>(m_sections.GetCount()));
  for (const auto& entry : m_sections) entry.second->Serialize(buffer, false);
}

// Sends one message per record, each starting with the track's id. Timelines go before sections,
// so a section that names a new timeline follows it. Only the section messages carry nTag; those
// for timelines go with 0. The lists are cleared whether or not the client was bound, so edits
// committed while unbound are not kept for later.
void CTrack::CommitChanges(int64_t nTag) {
  const auto Send = [this](const auto& records, uint16_t nId, int64_t nInnerId) {
    for (auto* pRecord : records) {
      std::unique_ptr<CMessage> pMessage = m_pData->NewRequest(nId);
      pMessage->m_nInnerId = nInnerId;
      pMessage->WriteInt(m_nId);
      pRecord->Serialize(*pMessage, false);
      SendTo(m_pModule, m_pData, std::move(pMessage));
    }
  };
  Send(m_timelineChanges.GetNew(), MSG_TIMELINE_ADDED, 0);
  Send(m_timelineChanges.GetChanged(), MSG_TIMELINE_MODIFIED, 0);
  m_timelineChanges.Clear();
  Send(m_sectionChanges.GetNew(), MSG_SECTION_ADDED, nTag);
  Send(m_sectionChanges.GetChanged(), MSG_SECTION_MODIFIED, nTag);
  m_sectionChanges.Clear();
}

// --- events --------------------------------------------------------------------------------

Cevent::Cevent(CBaseModule* pModule, CData* pData) : m_pModule(pModule), m_pData(pData) {}

// A followed event reads m_pData here, so the data object has to outlive its events.
Cevent::~Cevent() {
  // A followed event that goes while the client is bound (a full list replaced it) would
  // otherwise stay subscribed at the Data Manager, which then ignores the new copy's request.
  if (m_bFollowed && m_pData->IsBound()) SendRequest(MSG_EVENT_RELEASE);
  DeleteContainers();
}

void Cevent::SendRequest(uint16_t nMessageId) {
  std::unique_ptr<CMessage> pMessage = m_pData->NewRequest(nMessageId);
  pMessage->WriteInt(m_nId);
  SendTo(m_pModule, m_pData, std::move(pMessage));
}

// The result is to be read as for CTrack::ReadAdded: a full load also gives false.
bool Cevent::ReadAdded(CMessage& message) {
  if (!ReadBinaryWhole(static_cast<CBaseEvent&>(*this), message)) return false;
  if (message.m_nId == MSG_ALL_DATA) return false;
  OnAdded(message.m_nInnerId);
  static_cast<CEventsSubject*>(m_pData)->Notify(kChangeAdded, this, message.m_nInnerId);
  return true;
}

void Cevent::OnMessage(CMessage& message) {
  switch (message.m_nId) {
    case MSG_EVENT_MODIFIED: OnEventChanged(message); break;
    case MSG_EVENT_SUBSCRIBE: OnSubscribeReply(message); break;
    case MSG_CATEGORY_ADDED:
    case MSG_CATEGORY_MODIFIED:
    case MSG_CATEGORY_REMOVED: OnCategoryMessage(message); break;
    // Ids without a case of their own go to the competitor container rather than being ignored, so
    // a new event message needs its case above.
    default: OnCompetitorMessage(message); break;
  }
}

// Replaces the event's own record only; the containers and the subscription stay as they are.
void Cevent::OnEventChanged(CMessage& message) {
  if (!Decodes<CBaseEvent>(message)) return m_pData->ReportBadMessage(message, "the event does not decode");
  OnBeforeChange();
  const uint8_t nOldFlags = m_nFlags;
  ReadBinaryWhole(static_cast<CBaseEvent&>(*this), message);
  OnChanged(message.m_nInnerId);
  static_cast<CEventsSubject*>(m_pData)->Notify(ChangeKindForDeletedMark(nOldFlags, m_nFlags), this,
                                                message.m_nInnerId);
}

void Cevent::OnSubscribeReply(CMessage& message) {
  // A reply can still arrive after the last observer has left; the containers it was meant for are
  // gone by then.
  if (!m_bFollowed) return;
  // Both parts decode before either container changes.
  const uint32_t nStart = message.GetPosition();
  if (!CDataCompetitorContainer::SkipPart(message) || !CDataCategoryContainer::SkipPart(message))
    return m_pData->ReportBadMessage(message, "the event's subscription reply does not decode");
  message.Seek(nStart);
  // The cursor carries over from one part to the next, so the calls must keep the order of the
  // check above.
  OnCompetitorMessage(message);
  OnCategoryMessage(message);
}

std::unique_ptr<CCompetitorContainer> Cevent::NewCompetitorContainer() {
  return m_pData->CreateCompetitorContainer(m_pModule, m_pData, this);
}

std::unique_ptr<CCategoryContainer> Cevent::NewCategoryContainer() {
  return m_pData->CreateCategoryContainer(m_pModule, m_pData, this);
}

void Cevent::OnCompetitorMessage(CMessage& message) {
  if (m_pCompetitorContainer) m_pCompetitorContainer->OnMessage(message);
}

void Cevent::OnCategoryMessage(CMessage& message) {
  if (m_pCategoryContainer) m_pCategoryContainer->OnMessage(message);
}

void Cevent::DeleteContainers() {
  // These point at objects reached through the containers, so they are cleared before the
  // containers go; lookups made during the teardown then give null instead of a dangling pointer.
  m_pCompetitors = nullptr;
  m_pCategories = nullptr;
  m_pCompetitorContainer.reset();
  m_pCategoryContainer.reset();
  m_bFollowed = false;
}

// Both kinds of observer share one subscription: a single category observer is enough to bring in
// the competitors as well.
bool Cevent::HasObservers() const {
  return CCompetitorsSubject::GetObserverCount() > 0 || CCategoriesSubject::GetObserverCount() > 0;
}

// Called after each change of the observer lists and acts only on the first arrival and the last
// departure. Two observers that come and then go cause one subscribe and one release in all.
void Cevent::UpdateSubscription() {
  if (HasObservers()) {
    if (m_bFollowed) return;
    // The containers and the flag are in place before the request is sent, because
    // OnSubscribeReply ignores a reply to an event that is not followed.
    m_pCompetitorContainer = NewCompetitorContainer();
    m_pCategoryContainer = NewCategoryContainer();
    m_pCompetitors = m_pCompetitorContainer ? m_pCompetitorContainer->GetBaseContainer() : nullptr;
    m_pCategories = m_pCategoryContainer ? m_pCategoryContainer->GetBaseContainer() : nullptr;
    m_bFollowed = true;
    SendRequest(MSG_EVENT_SUBSCRIBE);
  } else if (m_bFollowed) {
    SendRequest(MSG_EVENT_RELEASE);
    DeleteContainers();
  }
}

void Cevent::AddObserver(CCompetitorsObserver* pObserver) {
  // Has to be read before UpdateSubscription sets it. The first observer hears through the
  // subscription reply; a later one causes no new request, so it is told at once. Being followed
  // does not mean the reply is in, so the lists may still be empty at that call.
  const bool bExisted = m_bFollowed;
  CCompetitorsSubject::AddObserver(pObserver);
  UpdateSubscription();
  if (bExisted && pObserver) pObserver->OnNotify(kChangeAll, this, kNoTag);
}

int Cevent::RemoveObserver(CCompetitorsObserver* pObserver) {
  const int nFound = CCompetitorsSubject::RemoveObserver(pObserver);
  UpdateSubscription();
  return nFound;
}

void Cevent::AttachCategoriesObserver(CCategoriesObserver* pObserver) {
  const bool bExisted = m_bFollowed;
  AddToObserverList(pObserver);
  UpdateSubscription();
  if (bExisted && pObserver) pObserver->OnNotify(kChangeAll, this, kNoTag);
}

void Cevent::DetachCategoriesObserver(CCategoriesObserver* pObserver) {
  RemoveFromObserverList(pObserver);
  UpdateSubscription();
}

// Null can also mean that the event is not followed, so it does not prove that the category does
// not exist.
CBaseCategory* Cevent::FindCategory(int32_t nId) const { return m_pCategories ? m_pCategories->Find(nId) : nullptr; }

CBaseCategory* Cevent::GetFirstCategory() { return m_pCategories ? m_pCategories->GetCategories().GetFirst() : nullptr; }

CBaseCategory* Cevent::GetNextCategory() { return m_pCategories ? m_pCategories->GetCategories().GetNext() : nullptr; }

// Without a container nothing is written, not even a zero count.
void Cevent::WriteCompetitors(CZBBuffer& buffer) {
  if (m_pCompetitorContainer) m_pCompetitorContainer->Write(buffer);
}

void Cevent::WriteCategories(CZBBuffer& buffer) {
  if (m_pCategoryContainer) m_pCategoryContainer->Write(buffer);
}

// Null when the event is not followed. Edits wait in the container until CommitChanges, so they
// are lost if the last observer leaves before that.
CModifyCompetitor* Cevent::NewCompetitor() {
  return Through(m_pCompetitorContainer, [](CCompetitorContainer& c) { return c.NewCompetitor(); });
}

CModifyCompetitor* Cevent::ModifyCompetitor(int32_t nId) {
  return Through(m_pCompetitorContainer, [nId](CCompetitorContainer& c) { return c.ModifyCompetitor(nId); });
}

CModifyCompetitor* Cevent::RemoveCompetitor(int32_t nId) {
  return Through(m_pCompetitorContainer, [nId](CCompetitorContainer& c) { return c.RemoveCompetitor(nId); });
}

CModifyCategory* Cevent::NewCategory(const CBaseCategory* pSource) {
  return Through(m_pCategoryContainer, [pSource](CCategoryContainer& c) { return c.NewCategory(pSource); });
}

CModifyCategory* Cevent::ModifyCategory(int32_t nId) {
  return Through(m_pCategoryContainer, [nId](CCategoryContainer& c) { return c.ModifyCategory(nId); });
}

// Records the removal of the category's competitors ahead of the category itself. With competitors
// 11 and 17 in category 4, removing 4 records 11, 17 and then 4. Only the category's record is
// returned; null means that the event is not followed or has no such category.
CModifyCategory* Cevent::RemoveCategory(int32_t nId) {
  if (!m_pCategoryContainer || !FindCategory(nId)) return nullptr;
  if (m_pCompetitors) {
    // The ids first: the walk must not depend on what the records do to the container.
    std::vector<int32_t> ids;
    for (const auto& entry : m_pCompetitors->GetCompetitors())
      if (entry.second->GetCategory() == nId) ids.push_back(entry.second->GetId());
    for (int32_t nCompetitorId : ids) RemoveCompetitor(nCompetitorId);
  }
  return m_pCategoryContainer->RemoveCategory(nId);
}

void Cevent::CommitChanges(int64_t nTag) {
  // Competitors go first, so the removals that RemoveCategory gathered are handed over ahead of
  // the category's own.
  if (m_pCompetitorContainer) m_pCompetitorContainer->SendChanges(m_nId, nTag);
  if (m_pCategoryContainer) m_pCategoryContainer->SendChanges(m_nId, nTag);
}

// Here and in the calls below the event's own hook runs before the observers, so whatever it
// updates is ready when they are told.
void Cevent::OnCompetitorsAdded(int64_t nTag) {
  OnCompetitorListAdded(nTag);
  CCompetitorsSubject::Notify(kChangeAdded, nTag);
}

void Cevent::OnCompetitorsModified(int64_t nTag) {
  OnCompetitorListModified(nTag);
  CCompetitorsSubject::Notify(kChangeModified, nTag);
}

void Cevent::OnCompetitorsRemoved(int64_t nTag) {
  OnCompetitorListRemoved(nTag);
  CCompetitorsSubject::Notify(kChangeRemoved, nTag);
}

// Told as kChangeAll, the same kind a late observer gets on joining, so one "read it all again"
// reaction serves both cases.
void Cevent::OnCategoriesLoaded(int64_t nTag) {
  OnCategoryListLoaded(nTag);
  CCategoriesSubject::Notify(kChangeAll, nTag);
}

void Cevent::OnCategoriesAdded(int64_t nTag) {
  OnCategoryListAdded(nTag);
  CCategoriesSubject::Notify(kChangeAdded, nTag);
}

void Cevent::OnCategoriesModified(int64_t nTag) {
  OnCategoryListModified(nTag);
  CCategoriesSubject::Notify(kChangeModified, nTag);
}

void Cevent::OnCategoriesRemoved(int64_t nTag) {
  OnCategoryListRemoved(nTag);
  CCategoriesSubject::Notify(kChangeRemoved, nTag);
}

// --- merges --------------------------------------------------------------------------------

CMerge::CMerge(CBaseModule* pModule, CData* pData) : m_pModule(pModule), m_pData(pData) {}

CMerge::~CMerge() {
  // As an event: a followed merge replaced by a full list releases its subscription first.
  if (m_bFollowed && m_pData->IsBound()) SendRequest(MSG_MERGE_RELEASE);
  DeleteContainers();
  ClearRowVector();
  m_rowChanges.Clear();
}

void CMerge::SendRequest(uint16_t nMessageId) {
  std::unique_ptr<CMessage> pMessage = m_pData->NewRequest(nMessageId);
  pMessage->WriteInt(m_nId);
  SendTo(m_pModule, m_pData, std::move(pMessage));
}

// Finds the event by id, and the track through that event's root, since the track id is taken from
// there. It sees only what the data object holds at this moment: a merge read before its event or
// track keeps null links until Link runs again.
void CMerge::Link() {
  m_pEvent = m_pData->FindEvent(m_nEventId);
  // Cleared first, so that a missing event or root cannot leave the previous track in place.
  m_pTrack = nullptr;
  if (!m_pEvent) return;
  if (CBaseEvent* pRoot = m_pData->FindRootEvent(m_pEvent)) m_pTrack = m_pData->FindTrack(pRoot->GetTrackId());
}

bool CMerge::ReadAdded(CMessage& message) {
  if (!ReadBinaryWhole(static_cast<CBaseMerge&>(*this), message)) return false;
  Link();
  if (message.m_nId == MSG_ALL_DATA) return false;
  OnAdded(message.m_nInnerId);
  static_cast<CMergesSubject*>(m_pData)->Notify(kChangeAdded, this, message.m_nInnerId);
  return true;
}

void CMerge::OnMessage(CMessage& message) {
  switch (message.m_nId) {
    case MSG_MERGE_MODIFIED: OnMergeChanged(message); break;
    case MSG_MERGE_SUBSCRIBE: OnSubscribeReply(message); break;
    case MSG_MERGE_ROWS_ADDED: OnRowsAddedMessage(message); break;
    case MSG_MERGE_ROWS_MODIFIED: OnRowsModifiedMessage(message); break;
    case MSG_MERGE_ROWS_REMOVED: OnRowsRemovedMessage(message); break;
    case MSG_ANNOUNCEMENT_ADDED:
    case MSG_ANNOUNCEMENT_MODIFIED:
    case MSG_ANNOUNCEMENT_REMOVED: OnAnnouncementMessage(message); break;
    case MSG_CATEGORY_ADDED:
    case MSG_CATEGORY_MODIFIED:
    case MSG_CATEGORY_REMOVED: OnCategoryMessage(message); break;
    default: break;
  }
}

void CMerge::OnMergeChanged(CMessage& message) {
  if (!Decodes<CBaseMerge>(message)) return m_pData->ReportBadMessage(message, "the merge does not decode");
  OnBeforeChange();
  const uint8_t nOldFlags = m_nFlags;
  ReadBinaryWhole(static_cast<CBaseMerge&>(*this), message);
  // The new record may name another event, so the links are renewed before the hook and the
  // observers look at them.
  Link();
  OnChanged(message.m_nInnerId);
  static_cast<CMergesSubject*>(m_pData)->Notify(ChangeKindForDeletedMark(nOldFlags, m_nFlags), this,
                                                message.m_nInnerId);
}

void CMerge::OnSubscribeReply(CMessage& message) {
  if (!m_bFollowed) return;
  const uint32_t nStart = message.GetPosition();
  // Each check starts where the one before it stopped: rows, announcements, categories. Nothing is
  // stored until all three have passed.
  if (!SkipRows(message) || !CDataAnnouncementContainer::SkipPart(message) ||
      !CDataCategoryContainer::SkipPart(message))
    return m_pData->ReportBadMessage(message, "the merge's subscription reply does not decode");
  message.Seek(nStart);
  // The result can be ignored, as the rows were walked just above. ReadRows itself runs no hook
  // and tells no observer.
  ReadRows(message);
  OnAnnouncementMessage(message);
  OnCategoryMessage(message);
}

bool CMerge::ReadRows(CMessage& message) {
  if (!CheckRows(message)) return false;
  const uint32_t nCount = message.GetUInt();
  for (uint32_t i = 0; i < nCount; ++i) {
    const int32_t nId = message.GetInt();
    CBaseMergeRow* pRow = FindRow(nId);
    if (!pRow) {
      auto pNew = std::make_unique<CBaseMergeRow>();
      pNew->SetRowId(nId);
      pRow = pNew.release();
      // The key is the id cast to unsigned, so -1 is stored under 4294967295; a removal has to use
      // the same cast.
      m_rows.SetAt(static_cast<uint32_t>(nId), pRow);
      m_rowLists[0].Add(pRow);
    }
    pRow->Serialize(message, true);
  }
  return true;
}

// Splits one message into two notices: new rows are told as added, then rows already held as
// modified. With row 5 new and row 6 held, observers hear of 5 first and of 6 after that. An id
// that comes twice is new the first time and held the second, so it appears in both.
void CMerge::OnRowsAddedMessage(CMessage& message) {
  if (!m_bFollowed) return;
  if (!CheckRows(message)) return m_pData->ReportBadMessage(message, "the rows do not decode");
  const int64_t nTag = message.m_nInnerId;
  const uint32_t nCount = message.GetUInt();
  CObjectVector<CBaseMergeRow> held;
  for (uint32_t i = 0; i < nCount; ++i) {
    const int32_t nId = message.GetInt();
    if (CBaseMergeRow* pHeld = FindRow(nId)) {
      // One row per id: an observer may hold this one.
      pHeld->Serialize(message, true);
      held.Add(pHeld, true);
      continue;
    }
    auto pNew = std::make_unique<CBaseMergeRow>();
    pNew->SetRowId(nId);
    pNew->Serialize(message, true);
    CBaseMergeRow* pRow = pNew.release();
    m_rows.SetAt(static_cast<uint32_t>(nId), pRow);
    m_rowLists[0].Add(pRow);
    GetTouchedRows().Add(pRow);
  }
  // A message with no rows at all is still told as an addition, with an empty list; only one made
  // up entirely of held rows skips this notice.
  if (GetTouchedRows().GetCount() > 0 || held.GetCount() == 0) {
    OnRowsAdded(nTag);
    CMergeRowsSubject::Notify(kChangeAdded, nTag);
    // Both notices use the same touched list, so it is emptied in between and again at the end.
    // RemoveAll only forgets the rows, which still belong to m_rows.
    GetTouchedRows().RemoveAll();
  }
  if (held.GetCount() == 0) return;
  for (CBaseMergeRow* pRow : held) GetTouchedRows().Add(pRow);
  OnRowsModified(nTag);
  CMergeRowsSubject::Notify(kChangeModified, nTag);
  GetTouchedRows().RemoveAll();
}

void CMerge::OnRowsModifiedMessage(CMessage& message) {
  if (!m_bFollowed) return;
  if (!CheckRows(message)) return m_pData->ReportBadMessage(message, "the rows do not decode");
  const uint32_t nCount = message.GetUInt();
  for (uint32_t i = 0; i < nCount; ++i) {
    const uint32_t nEntry = message.GetPosition();
    const int32_t nId = message.GetInt();
    CBaseMergeRow* pHeld = FindRow(nId);
    if (!pHeld) {
      // SkipRow reads the id as well, so the cursor goes back to the start of the entry. The
      // unknown row has to be walked over, or the next entry would be read from the wrong place.
      message.Seek(nEntry);
      SkipRow(message);
      LogSkippedDataItem(m_pModule, message, "merge row", nId);
      continue;
    }
    pHeld->Serialize(message, true);
    GetTouchedRows().Add(pHeld, true);
  }
  // When none of the rows is held, nobody is told.
  if (GetTouchedRows().GetCount() == 0) return;
  OnRowsModified(message.m_nInnerId);
  CMergeRowsSubject::Notify(kChangeModified, message.m_nInnerId);
  GetTouchedRows().RemoveAll();
}

void CMerge::OnRowsRemovedMessage(CMessage& message) {
  if (!m_bFollowed) return;
  const uint32_t nCount = message.GetUInt();
  // With 10 bytes left, 10 / 4 allows two ids, so a count of 3 is refused before any row is
  // touched.
  if (message.IsFailed() || nCount > message.GetRemaining() / kMirrorsIdSize)
    return m_pData->ReportBadMessage(message, "the row count is missing or too large");
  for (uint32_t i = 0; i < nCount; ++i) {
    const int32_t nId = message.GetInt();
    CBaseMergeRow* pHeld = FindRow(nId);
    // Covers unknown ids and also an id repeated in the message: the second time the row is no
    // longer found, so it cannot be queued for deletion twice.
    if (!pHeld) continue;
    m_rowLists[0].Remove(pHeld);
    m_rows.Remove(static_cast<uint32_t>(nId));
    // The row leaves the list and the map but lives on here, so that the hook and the observers
    // can still look at it; DeleteAll frees it afterwards. The notice goes out even if no row was
    // held.
    GetRemovedRows().Add(pHeld);
  }
  OnRowsRemoved(message.m_nInnerId);
  CMergeRowsSubject::Notify(kChangeRemoved, message.m_nInnerId);
  GetRemovedRows().DeleteAll();
}

// The lists only refer to the rows, which m_rows owns, so they are emptied before the rows are
// deleted.
void CMerge::ClearRowVector() {
  for (CObjectVector<CBaseMergeRow>& list : m_rowLists) list.RemoveAll();
  m_rows.DeleteAll();
}

// Unlike the announcements and categories below, the rows need no container, so a count is written
// even when it is zero.
void CMerge::WriteRows(CZBBuffer& buffer) {
  buffer.WriteUInt(static_cast<uint32_t>(m_rows.GetCount()));
  for (const auto& entry : m_rows) entry.second->Serialize(buffer, false);
}

void CMerge::WriteAnnouncements(CZBBuffer& buffer) {
  if (m_pAnnouncementContainer) m_pAnnouncementContainer->Write(buffer);
}

void CMerge::WriteCategories(CZBBuffer& buffer) {
  if (m_pCategoryContainer) m_pCategoryContainer->Write(buffer);
}

std::unique_ptr<CAnnouncementContainer> CMerge::NewAnnouncementContainer() {
  return m_pData->CreateAnnouncementContainer(m_pModule, m_pData, this);
}

std::unique_ptr<CCategoryContainer> CMerge::NewCategoryContainer() {
  return m_pData->CreateCategoryContainer(m_pModule, m_pData, this);
}

void CMerge::OnAnnouncementMessage(CMessage& message) {
  if (m_pAnnouncementContainer) m_pAnnouncementContainer->OnMessage(message);
}

void CMerge::OnCategoryMessage(CMessage& message) {
  if (m_pCategoryContainer) m_pCategoryContainer->OnMessage(message);
}

// Leaves the rows alone; the callers clear them separately.
void CMerge::DeleteContainers() {
  m_pAnnouncements = nullptr;
  m_pCategories = nullptr;
  m_pAnnouncementContainer.reset();
  m_pCategoryContainer.reset();
  m_bFollowed = false;
}

// Any one of the three kinds of observer keeps the whole subscription alive, rows included.
bool CMerge::HasObservers() const {
  return CMergeRowsSubject::GetObserverCount() > 0 || CAnnouncementsSubject::GetObserverCount() > 0 ||
         CCategoriesSubject::GetObserverCount() > 0;
}

void CMerge::UpdateSubscription() {
  if (HasObservers()) {
    if (m_bFollowed) return;
    m_pAnnouncementContainer = NewAnnouncementContainer();
    m_pCategoryContainer = NewCategoryContainer();
    m_pAnnouncements = m_pAnnouncementContainer ? m_pAnnouncementContainer->GetBaseContainer() : nullptr;
    m_pCategories = m_pCategoryContainer ? m_pCategoryContainer->GetBaseContainer() : nullptr;
    m_bFollowed = true;
    SendRequest(MSG_MERGE_SUBSCRIBE);
  } else if (m_bFollowed) {
    SendRequest(MSG_MERGE_RELEASE);
    DeleteContainers();
    // After the release the rows would no longer be kept up to date. This makes removing the last
    // observer delete the rows, so row pointers must not be used after that.
    ClearRowVector();
  }
}

// Unlike with an event, an observer that joins an already followed merge gets no notice on
// joining; this holds for all three kinds.
void CMerge::AddObserver(CMergeRowsObserver* pObserver) {
  CMergeRowsSubject::AddObserver(pObserver);
  UpdateSubscription();
}

int CMerge::RemoveObserver(CMergeRowsObserver* pObserver) {
  const int nFound = CMergeRowsSubject::RemoveObserver(pObserver);
  UpdateSubscription();
  return nFound;
}

void CMerge::AddObserver(CAnnouncementsObserver* pObserver) {
  CAnnouncementsSubject::AddObserver(pObserver);
  UpdateSubscription();
}

int CMerge::RemoveObserver(CAnnouncementsObserver* pObserver) {
  const int nFound = CAnnouncementsSubject::RemoveObserver(pObserver);
  UpdateSubscription();
  return nFound;
}

void CMerge::AttachCategoriesObserver(CCategoriesObserver* pObserver) {
  AddToObserverList(pObserver);
  UpdateSubscription();
}

void CMerge::DetachCategoriesObserver(CCategoriesObserver* pObserver) {
  RemoveFromObserverList(pObserver);
  UpdateSubscription();
}

CBaseCategory* CMerge::FindCategory(int32_t nId) const { return m_pCategories ? m_pCategories->Find(nId) : nullptr; }

CBaseCategory* CMerge::GetFirstCategory() { return m_pCategories ? m_pCategories->GetCategories().GetFirst() : nullptr; }

CBaseCategory* CMerge::GetNextCategory() { return m_pCategories ? m_pCategories->GetCategories().GetNext() : nullptr; }

// Works on a record made from the held row, which itself stays as it is until a message changes
// it. Null when the row is not held.
CModifyMergeRow* CMerge::ModifyRow(int32_t nRowId) {
  const CBaseMergeRow* pRow = FindRow(nRowId);
  return pRow ? m_rowChanges.AddChanged(*pRow) : nullptr;
}

CModifyMergeRow* CMerge::RemoveRow(int32_t nRowId) {
  const CBaseMergeRow* pRow = FindRow(nRowId);
  return pRow ? m_rowChanges.AddRemoved(*pRow) : nullptr;
}

CModifyAnnouncement* CMerge::NewAnnouncement() {
  return Through(m_pAnnouncementContainer, [](CAnnouncementContainer& c) { return c.NewAnnouncement(); });
}

CModifyAnnouncement* CMerge::ModifyAnnouncement(int32_t nId) {
  return Through(m_pAnnouncementContainer, [nId](CAnnouncementContainer& c) { return c.ModifyAnnouncement(nId); });
}

CModifyAnnouncement* CMerge::RemoveAnnouncement(int32_t nId) {
  return Through(m_pAnnouncementContainer, [nId](CAnnouncementContainer& c) { return c.RemoveAnnouncement(nId); });
}

CModifyCategory* CMerge::NewCategory(const CBaseCategory* pSource) {
  return Through(m_pCategoryContainer, [pSource](CCategoryContainer& c) { return c.NewCategory(pSource); });
}

CModifyCategory* CMerge::ModifyCategory(int32_t nId) {
  return Through(m_pCategoryContainer, [nId](CCategoryContainer& c) { return c.ModifyCategory(nId); });
}

// Unlike the event's version, this gathers no competitor removals.
CModifyCategory* CMerge::RemoveCategory(int32_t nId) {
  return Through(m_pCategoryContainer, [nId](CCategoryContainer& c) { return c.RemoveCategory(nId); });
}

// Announcements and categories go out through their containers; the rows are sent here with one
// message per kind, not one per record. Two changed rows and one removed make two messages: a
// modification with count 2 and a removal with count 1. Each starts with the merge's id and the
// count.
void CMerge::CommitChanges(int64_t nTag) {
  if (m_pAnnouncementContainer) m_pAnnouncementContainer->SendChanges(m_nId, nTag);
  if (m_pCategoryContainer) m_pCategoryContainer->SendChanges(m_nId, nTag);
  const struct {
    // Refers to the list inside m_rowChanges, so Clear has to wait until the loop is done.
    const CObjectVector<CModifyMergeRow>& records;
    uint16_t nId;
  } lists[] = {{m_rowChanges.GetNew(), MSG_MERGE_ROWS_ADDED},
               {m_rowChanges.GetChanged(), MSG_MERGE_ROWS_MODIFIED},
               {m_rowChanges.GetRemoved(), MSG_MERGE_ROWS_REMOVED}};
  for (const auto& list : lists) {
    if (list.records.GetCount() == 0) continue;
    std::unique_ptr<CMessage> pMessage = m_pData->NewRequest(list.nId);
    pMessage->m_nInnerId = nTag;
    pMessage->WriteInt(m_nId);
    pMessage->WriteInt(list.records.GetCount());
    for (CModifyMergeRow* pRecord : list.records) {
      // A removal carries bare ids, the same form that OnRowsRemovedMessage reads.
      if (list.nId == MSG_MERGE_ROWS_REMOVED)
        pMessage->WriteInt(pRecord->GetRowId());
      else
        pRecord->WriteChange(*pMessage);
    }
    SendTo(m_pModule, m_pData, std::move(pMessage));
  }
  m_rowChanges.Clear();
}

// As with events, the merge's own hook runs before the observers are told, here and in the calls
// that follow.
void CMerge::OnAnnouncementsAdded(int64_t nTag) {
  OnAnnouncementListAdded(nTag);
  CAnnouncementsSubject::Notify(kChangeAdded, nTag);
}

void CMerge::OnAnnouncementsModified(int64_t nTag) {
  OnAnnouncementListModified(nTag);
  CAnnouncementsSubject::Notify(kChangeModified, nTag);
}

void CMerge::OnAnnouncementsRemoved(int64_t nTag) {
  OnAnnouncementListRemoved(nTag);
  CAnnouncementsSubject::Notify(kChangeRemoved, nTag);
}

void CMerge::OnCategoriesLoaded(int64_t nTag) {
  OnCategoryListLoaded(nTag);
  CCategoriesSubject::Notify(kChangeAll, nTag);
}

void CMerge::OnCategoriesAdded(int64_t nTag) {
  OnCategoryListAdded(nTag);
  CCategoriesSubject::Notify(kChangeAdded, nTag);
}

void CMerge::OnCategoriesModified(int64_t nTag) {
  OnCategoryListModified(nTag);
  CCategoriesSubject::Notify(kChangeModified, nTag);
}

void CMerge::OnCategoriesRemoved(int64_t nTag) {
  OnCategoryListRemoved(nTag);
  CCategoriesSubject::Notify(kChangeRemoved, nTag);
}
