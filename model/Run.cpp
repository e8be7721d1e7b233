/*
 * Keeps a module's live copy of one run in step with the owner of the data. A message for the run
 * or its ranges updates the copy, then calls the run's own hook, then notifies observers. Edits go
 * the other way: they are queued as records, CommitChanges sends them, and the copy changes only
 * when a message comes back. Passings are fetched on request; competitors, announcements and
 * categories are held together while at least one of their three subjects has an observer.
 */
#include "model/Run.h"

#include "kernel/BaseModule.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"
#include "model/BaseEvent.h"
#include "model/BaseTrack.h"
#include "model/BinaryFields.h"
#include "model/DataClient.h"

CRun::CRun(CBaseModule* pModule, CDataClient* pData) : m_pModule(pModule), m_pData(pData) {
  // The list reports to this run as its passings subject. The run's id is not known yet;
  // OnRunAdded supplies it before passings are read.
  m_pPassings = m_pData->GetContainerFactory().CreatePassingList(m_pModule, m_pData, this);
}

CRun::~CRun() {
  if (m_pData->IsBound()) {
    if (HasContainers()) SendRunRequest(MSG_RUN_RELEASE);
    // Both flags count, because OnPassingsLoaded swaps requested for loaded: testing one alone
    // would miss either an answer still on its way or a set that has arrived.
    if (m_bPassingsRequested || m_bPassingsLoaded) SendRunRequest(MSG_RUN_PASSINGS_RELEASE);
  }
  // The containers and the passing list hold pointers to this run, so they go here, while the base
  // classes they report to still exist.
  DeleteContainers();
  // The list goes without telling the data client: the run is already half destroyed, and
  // whoever deletes it knows its passings go with it.
  if (m_pPassings) m_pPassings->DeleteAll();
  m_pPassings.reset();
  m_rangeChanges.Clear();
}

// --- passings walk -------------------------------------------------------------------------

CBasePassing* CRun::GetFirstPassing() { return m_pPassings->GetFirstPassing(); }
CBasePassing* CRun::GetNextPassing() { return m_pPassings->GetNextPassing(); }
CBasePassing* CRun::FindPassing(int32_t nId) { return m_pPassings->FindPassing(nId); }
int CRun::GetPassingCount() { return m_pPassings->GetPassingCount(); }

// --- sending -------------------------------------------------------------------------------

void CRun::Send(std::unique_ptr<CMessage> pMessage) {
  // The kernel takes the message as a raw pointer, hence the release; without a module the message
  // is freed here.
  if (m_pModule && pMessage) m_pModule->KernelSendMessage(pMessage.release());
}

void CRun::SendRunRequest(uint16_t nMessageId) {
  std::unique_ptr<CMessage> pMessage = m_pData->NewRequest(nMessageId);
  pMessage->WriteInt(m_nId);
  Send(std::move(pMessage));
}

// --- messages from the data client ---------------------------------------------------------

bool CRun::OnRunAdded(CMessage& message) {
  if (!ReadBinaryWhole(static_cast<CBaseRun&>(*this), message)) return false;
  // The received flags replace the old ones, so this bit has to be set again after every read.
  m_nFlags |= kFlagAlways;
  // The passing list reads the UTC flag and the run id from its subject, so both are set as soon
  // as they are decoded.
  SetPassingsFlag((m_nFlags & kFlagUtcPassings) != 0);
  SetPassingsRunId(static_cast<uint32_t>(m_nId));
  LinkEvent();
  // Within MSG_ALL_DATA the run is complete but nobody is told. False therefore means either a
  // failed read or a run added silently.
  if (message.m_nId == MSG_ALL_DATA) return false;
  RunAdded(message.m_nInnerId);
  m_pData->GetRunsSubject().Notify(kChangeAdded, this, message.m_nInnerId);
  return true;
}

void CRun::OnMessage(CMessage& message) {
  switch (message.m_nId) {
    case MSG_RUN_MODIFIED: OnRunChanged(message); break;
    case MSG_RANGE_ADDED: OnRangeAdded(message); break;
    case MSG_RANGE_MODIFIED: OnRangeChanged(message); break;
    case MSG_RANGE_REMOVED: OnRangeRemoved(message); break;
    case MSG_ANNOUNCEMENT_ADDED:
    case MSG_ANNOUNCEMENT_MODIFIED:
    case MSG_ANNOUNCEMENT_REMOVED: OnAnnouncementMessage(message); break;
    case MSG_RUN_SUBSCRIBE:
      // The answer holds the three containers one after the other.
      OnCompetitorMessage(message);
      // All three containers read on from the same message position, so this order must match the
      // answer; swapped, one would decode another's bytes.
      OnAnnouncementMessage(message);
      OnCategoryMessage(message);
      break;
    case MSG_CATEGORY_ADDED:
    case MSG_CATEGORY_MODIFIED:
    case MSG_CATEGORY_REMOVED: OnCategoryMessage(message); break;
    case MSG_RUN_PASSINGS: OnPassingsLoaded(message); break;
    case MSG_PASSINGS_ADDED: OnPassingsAdded(message); break;
    case MSG_PASSING_MODIFIED: OnPassingsModified(message); break;
    // Competitor messages have no case of their own and arrive here with any other id, which the
    // container ignores.
    default: OnCompetitorMessage(message); break;
  }
}

void CRun::OnRunChanged(CMessage& message) {
  // A record that does not decode is dropped before any hook hears of a change.
  if (!ProbeBinaryWhole(static_cast<CBaseRun&>(*this), message)) return;
  // The hook still sees the old values, which is why the record is probed first and read only
  // afterwards.
  RunChanging();
  // Kept from before the read: the passings flag, the current flag and the kind of change reported
  // below are judged by old against new.
  const uint16_t nOldFlags = m_nFlags;
  ReadBinaryWhole(static_cast<CBaseRun&>(*this), message);
  m_nFlags |= kFlagAlways;
  SetPassingsFlag((m_nFlags & kFlagUtcPassings) != 0);
  // The record may name another event, so the event and track pointers are looked up again.
  LinkEvent();
  if ((nOldFlags & kFlagPassings) && !(m_nFlags & kFlagPassings)) {
    // The server cleared the run's passings: the empty list is the current state.
    ResetPassings();
    // ResetPassings has just cleared this flag. Setting it again lets later additions through,
    // which OnPassingsAdded drops while no set is loaded.
    m_bPassingsLoaded = true;
  }
  // True when the old or the new flags hold kFlagCurrent: 0 to 1, 1 to 0 and 1 to 1 make the call,
  // 0 to 0 does not.
  if (((nOldFlags ^ m_nFlags) & kFlagCurrent) || (m_nFlags & kFlagCurrent)) m_pData->SetCurrentRun(this);
  RunChanged(message.m_nInnerId);
  m_pData->GetRunsSubject().Notify(ChangeKindForDeletedMark(nOldFlags, m_nFlags), this, message.m_nInnerId);
}

void CRun::OnRangeAdded(CMessage& message) {
  auto pRange = std::make_unique<CBaseRange>();
  if (!ReadBinaryWhole(*pRange, message)) return;
  CBaseRange* p = pRange.release();
  // Messages address ranges by position, so new ones must be appended in the order they arrive.
  m_ranges.Add(p);
  if (message.m_nId == MSG_ALL_DATA) return;
  RangeAdded(p, message.m_nInnerId);
  CRangesSubject::Notify(kChangeAdded, p, message.m_nInnerId);
}

void CRun::OnRangeChanged(CMessage& message) {
  const uint32_t nPosition = message.GetUInt();
  // Decoded into a local first, so a record that fails leaves the held range untouched.
  CBaseRange read;
  if (!ReadBinaryWhole(read, message)) return;
  // The position is unsigned in the message but an int in the list. Values above INT32_MAX, such
  // as 4294967295, which would turn into -1, give null and the message is dropped.
  CBaseRange* pRange = nPosition <= INT32_MAX ? m_ranges.ElementAt(static_cast<int>(nPosition)) : nullptr;
  if (!pRange) return;
  *pRange = read;
  RangeModified(pRange, message.m_nInnerId);
  CRangesSubject::Notify(kChangeModified, pRange, message.m_nInnerId);
}

void CRun::OnRangeRemoved(CMessage& message) {
  const uint32_t nPosition = message.GetUInt();
  // A position from a failed read must not be used, or it could remove the wrong range.
  if (message.IsFailed()) return;
  CBaseRange* pRange = nPosition <= INT32_MAX ? m_ranges.ElementAt(static_cast<int>(nPosition)) : nullptr;
  if (!pRange) return;
  // The hook runs while the range is still in the list; observers are called once it is out.
  RangeRemoved(pRange, message.m_nInnerId);
  m_ranges.Remove(pRange);
  // Observers still read the range during their call; it goes once they are done.
  std::unique_ptr<CBaseRange> pGone(pRange);
  CRangesSubject::Notify(kChangeRemoved, pRange, message.m_nInnerId);
}

// --- ranges --------------------------------------------------------------------------------

CModifyRange* CRun::ModifyRange(CBaseRange* pRange) {
  // A negative position means the range is not in this run's list; nothing is queued then.
  const int nPosition = FindRangePosition(pRange);
  if (nPosition < 0) return nullptr;
  CModifyRange* pRecord = m_rangeChanges.AddChanged(*pRange);
  // The position is taken now and sent as it stands at commit, so the list must keep its order in
  // between.
  pRecord->SetPosition(static_cast<uint32_t>(nPosition));
  return pRecord;
}

// Sent at once, without the queue or a tag. The range stays in the list until OnRangeRemoved
// handles the message that comes back.
void CRun::RemoveRange(CBaseRange* pRange) {
  const int nPosition = FindRangePosition(pRange);
  if (nPosition < 0) return;
  std::unique_ptr<CMessage> pMessage = m_pData->NewRequest(MSG_RANGE_REMOVED);
  pMessage->WriteInt(m_nId);
  pMessage->WriteUInt(static_cast<uint32_t>(nPosition));
  Send(std::move(pMessage));
}

// Additions go out first: they are appended at the end, so they do not shift the positions held by
// the change records.
void CRun::CommitRangeChanges(int64_t nTag) {
  for (CModifyRange* pRecord : m_rangeChanges.GetNew()) {
    std::unique_ptr<CMessage> pMessage = m_pData->NewRequest(MSG_RANGE_ADDED);
    // The tag travels in the inner id, the field the handlers above pass on to hooks and
    // observers.
    pMessage->m_nInnerId = nTag;
    pMessage->WriteInt(m_nId);
    pRecord->Serialize(*pMessage, false);
    Send(std::move(pMessage));
  }
  for (CModifyRange* pRecord : m_rangeChanges.GetChanged()) {
    std::unique_ptr<CMessage> pMessage = m_pData->NewRequest(MSG_RANGE_MODIFIED);
    pMessage->m_nInnerId = nTag;
    pMessage->WriteInt(m_nId);
    // The position stands between run id and record, where OnRangeChanged reads it once the run id
    // is consumed.
    pMessage->WriteInt(static_cast<int32_t>(pRecord->GetPosition()));
    pRecord->Serialize(*pMessage, false);
    Send(std::move(pMessage));
  }
  // Records handed out by ModifyRange die here, so callers must not keep them past a commit.
  m_rangeChanges.Clear();
}

// --- passings ------------------------------------------------------------------------------

void CRun::RequestPassings() {
  // Loaded passings are followed live; asking again would only fetch the whole set once more.
  if (m_bPassingsRequested || m_bPassingsLoaded) return;
  // Set before sending, because OnPassingsLoaded drops an answer that finds this flag unset.
  m_bPassingsRequested = true;
  SendRunRequest(MSG_RUN_PASSINGS);
}

void CRun::ReleasePassings() {
  if (!m_bPassingsRequested && !m_bPassingsLoaded) return;
  // With the flag cleared, an answer still on its way is dropped when it arrives.
  m_bPassingsRequested = false;
  ResetPassings();
  SendRunRequest(MSG_RUN_PASSINGS_RELEASE);
}

void CRun::ResetPassings() {
  m_pPassings->DeleteAll();
  m_bPassingsLoaded = false;
  // DeleteAll is silent, so this call is what reports the loss; the loaded flag is already false
  // by then.
  m_pData->NotifyPassingsCleared(this);
}

void CRun::OnPassingsLoaded(CMessage& message) {
  if (!m_bPassingsRequested) return;
  ResetPassings();
  // Set after ResetPassings, which clears it, and before the list reads the set: the list
  // announces the passings as it takes them in, and a RequestPassings made during that call must
  // find them loaded.
  m_bPassingsLoaded = true;
  m_bPassingsRequested = false;
  m_pPassings->OnPassingsAdded(message);
}

void CRun::OnPassingsAdded(CMessage& message) {
  // Additions and changes apply only on top of a whole set; until one is loaded they are dropped.
  if (m_bPassingsLoaded) m_pPassings->OnPassingsAdded(message);
}

void CRun::OnPassingsModified(CMessage& message) {
  if (m_bPassingsLoaded) m_pPassings->OnPassingsModified(message);
}

void CRun::FindPassings(CObjectVector<CBasePassing>& passings, int32_t nCompetitorId) {
  m_pPassings->GetPassings(passings, nCompetitorId);
}

// The record is queued at once, so the next commit sends it even if the caller never fills it in.
CModifyPassing* CRun::NewPassing() { return m_pPassings->GetChanges().AddNew(); }

CModifyPassing* CRun::ModifyPassing(int32_t nId) {
  CBasePassing* pPassing = m_pPassings->FindPassing(nId);
  // The record is a copy; the held passing stays as it is until its change comes back in a
  // message.
  return pPassing ? m_pPassings->GetChanges().AddChanged(*pPassing) : nullptr;
}

// --- containers ----------------------------------------------------------------------------

void CRun::CreateCompetitorContainer() {
  m_pCompetitorContainer = m_pData->GetContainerFactory().CreateCompetitorContainer(m_pModule, m_pData, this);
  // A borrowed pointer for the run's look-ups; the container keeps ownership.
  m_pCompetitors = m_pCompetitorContainer ? m_pCompetitorContainer->GetBaseContainer() : nullptr;
}

void CRun::CreateAnnouncementContainer() {
  m_pAnnouncementContainer = m_pData->GetContainerFactory().CreateAnnouncementContainer(m_pModule, m_pData, this);
  m_pAnnouncements = m_pAnnouncementContainer ? m_pAnnouncementContainer->GetBaseContainer() : nullptr;
}

void CRun::CreateCategoryContainer() {
  m_pCategoryContainer = m_pData->GetContainerFactory().CreateCategoryContainer(m_pModule, m_pData, this);
  m_pCategories = m_pCategoryContainer ? m_pCategoryContainer->GetBaseContainer() : nullptr;
}

void CRun::DeleteContainers() {
  // Each borrowed pointer is cleared before the container behind it is deleted, so no look-up can
  // reach a dead one.
  m_pAnnouncements = nullptr;
  m_pAnnouncementContainer.reset();
  m_pCategories = nullptr;
  m_pCategoryContainer.reset();
  m_pCompetitors = nullptr;
  m_pCompetitorContainer.reset();
}

void CRun::OnCompetitorMessage(CMessage& message) {
  // Messages that arrive after the last observer has left find no container and are passed over
  // unread.
  if (m_pCompetitorContainer) m_pCompetitorContainer->OnMessage(message);
}

void CRun::OnAnnouncementMessage(CMessage& message) {
  if (m_pAnnouncementContainer) m_pAnnouncementContainer->OnMessage(message);
}

void CRun::OnCategoryMessage(CMessage& message) {
  if (m_pCategoryContainer) m_pCategoryContainer->OnMessage(message);
}

CModifyCompetitor* CRun::NewCompetitor() {
  // Null while no containers are held, so a caller needs an observer attached before it can queue
  // changes here.
  return m_pCompetitorContainer ? m_pCompetitorContainer->NewCompetitor() : nullptr;
}

CModifyCompetitor* CRun::ModifyCompetitor(int32_t nId) {
  return m_pCompetitorContainer ? m_pCompetitorContainer->ModifyCompetitor(nId) : nullptr;
}

CModifyCompetitor* CRun::RemoveCompetitor(int32_t nId) {
  return m_pCompetitorContainer ? m_pCompetitorContainer->RemoveCompetitor(nId) : nullptr;
}

void CRun::WriteCompetitors(CZBBuffer& buffer) {
  if (m_pCompetitorContainer) m_pCompetitorContainer->Write(buffer);
}

CModifyAnnouncement* CRun::NewAnnouncement() {
  return m_pAnnouncementContainer ? m_pAnnouncementContainer->NewAnnouncement() : nullptr;
}

CModifyAnnouncement* CRun::ModifyAnnouncement(int32_t nId) {
  return m_pAnnouncementContainer ? m_pAnnouncementContainer->ModifyAnnouncement(nId) : nullptr;
}

CModifyAnnouncement* CRun::RemoveAnnouncement(int32_t nId) {
  return m_pAnnouncementContainer ? m_pAnnouncementContainer->RemoveAnnouncement(nId) : nullptr;
}

void CRun::WriteAnnouncements(CZBBuffer& buffer) {
  if (m_pAnnouncementContainer) m_pAnnouncementContainer->Write(buffer);
}

CModifyCategory* CRun::NewCategory(const CBaseCategory* pSource) {
  return m_pCategoryContainer ? m_pCategoryContainer->NewCategory(pSource) : nullptr;
}

CModifyCategory* CRun::ModifyCategory(int32_t nId) {
  return m_pCategoryContainer ? m_pCategoryContainer->ModifyCategory(nId) : nullptr;
}

void CRun::WriteCategories(CZBBuffer& buffer) {
  if (m_pCategoryContainer) m_pCategoryContainer->Write(buffer);
}

void CRun::CommitChanges(int64_t nTag) {
  // The passing list exists for the run's whole life and reads the run id from its subject; the
  // containers may be absent and are given the id.
  m_pPassings->SendChanges(nTag);
  CommitRangeChanges(nTag);
  if (m_pAnnouncementContainer) m_pAnnouncementContainer->SendChanges(m_nId, nTag);
  if (m_pCompetitorContainer) m_pCompetitorContainer->SendChanges(m_nId, nTag);
  if (m_pCategoryContainer) m_pCategoryContainer->SendChanges(m_nId, nTag);
}

// --- observers -----------------------------------------------------------------------------

bool CRun::HasContainerObservers() const {
  // One observer of any of the three kinds is enough to keep all three containers.
  return CCompetitorsSubject::GetObserverCount() > 0 || CAnnouncementsSubject::GetObserverCount() > 0 ||
         CCategoriesSubject::GetObserverCount() > 0;
}

void CRun::UpdateContainers() {
  if (HasContainerObservers()) {
    // Further observers share the existing subscription; only the first causes a request.
    if (HasContainers()) return;
    CreateCompetitorContainer();
    CreateAnnouncementContainer();
    CreateCategoryContainer();
    // Sent after the containers are made, so that the answer finds them in place.
    SendRunRequest(MSG_RUN_SUBSCRIBE);
  } else if (HasContainers()) {
    SendRunRequest(MSG_RUN_RELEASE);
    // Changes queued in the containers but not committed are lost here, so commit before the last
    // observer leaves.
    DeleteContainers();
  }
}

void CRun::AddCompetitorsObserver(CCompetitorsObserver* pObserver) {
  // Noted before UpdateContainers can create them. The first observer hears through the callbacks
  // when the answer is read; a second one triggers no new answer, so it gets kChangeAll directly.
  const bool bExisted = HasContainers();
  CCompetitorsSubject::AddObserver(pObserver);
  UpdateContainers();
  if (bExisted && pObserver) pObserver->OnNotify(kChangeAll, this, kNoTag);
}

int CRun::RemoveCompetitorsObserver(CCompetitorsObserver* pObserver) {
  // Removed first, so the count that UpdateContainers checks no longer includes this observer.
  const int nFound = CCompetitorsSubject::RemoveObserver(pObserver);
  UpdateContainers();
  return nFound;
}

void CRun::AddAnnouncementsObserver(CAnnouncementsObserver* pObserver) {
  const bool bExisted = HasContainers();
  CAnnouncementsSubject::AddObserver(pObserver);
  // May create all three containers, not just the announcements, as one subscription covers them
  // together.
  UpdateContainers();
  if (bExisted && pObserver) pObserver->OnNotify(kChangeAll, this, kNoTag);
}

int CRun::RemoveAnnouncementsObserver(CAnnouncementsObserver* pObserver) {
  const int nFound = CAnnouncementsSubject::RemoveObserver(pObserver);
  UpdateContainers();
  return nFound;
}

void CRun::AddCategoriesObserver(CCategoriesObserver* pObserver) {
  const bool bExisted = HasContainers();
  // Categories use the list operations of their own subject, but share the containers and the
  // notice to latecomers.
  CCategoriesSubject::AddToObserverList(pObserver);
  UpdateContainers();
  if (bExisted && pObserver) pObserver->OnNotify(kChangeAll, this, kNoTag);
}

void CRun::RemoveCategoriesObserver(CCategoriesObserver* pObserver) {
  CCategoriesSubject::RemoveFromObserverList(pObserver);
  UpdateContainers();
}

// --- container callbacks -------------------------------------------------------------------

void CRun::OnCompetitorsAdded(int64_t nTag) {
  // The run's own hook comes before the observers, so they read a run that has already dealt with
  // the change. The callbacks below keep the same order.
  CompetitorsAdded(nTag);
  CCompetitorsSubject::Notify(kChangeAdded, nTag);
}

void CRun::OnCompetitorsModified(int64_t nTag) {
  CompetitorsModified(nTag);
  CCompetitorsSubject::Notify(kChangeModified, nTag);
}

void CRun::OnCompetitorsRemoved(int64_t nTag) {
  CompetitorsRemoved(nTag);
  CCompetitorsSubject::Notify(kChangeRemoved, nTag);
}

void CRun::OnAnnouncementsLoaded(int64_t nTag) {
  AnnouncementsLoaded(nTag);
  // A whole set is reported with the same kind that a late observer gets on attaching, so one
  // handler serves both.
  CAnnouncementsSubject::Notify(kChangeAll, nTag);
}

void CRun::OnAnnouncementsAdded(int64_t nTag) {
  AnnouncementsAdded(nTag);
  CAnnouncementsSubject::Notify(kChangeAdded, nTag);
}

void CRun::OnAnnouncementsModified(int64_t nTag) {
  AnnouncementsModified(nTag);
  CAnnouncementsSubject::Notify(kChangeModified, nTag);
}

void CRun::OnAnnouncementsRemoved(int64_t nTag) {
  AnnouncementsRemoved(nTag);
  CAnnouncementsSubject::Notify(kChangeRemoved, nTag);
}

void CRun::OnCategoriesLoaded(int64_t nTag) {
  CategoriesLoaded(nTag);
  CCategoriesSubject::Notify(kChangeAll, nTag);
}

void CRun::OnCategoriesAdded(int64_t nTag) {
  CategoriesAdded(nTag);
  CCategoriesSubject::Notify(kChangeAdded, nTag);
}

void CRun::OnCategoriesModified(int64_t nTag) {
  CategoriesModified(nTag);
  CCategoriesSubject::Notify(kChangeModified, nTag);
}

void CRun::OnCategoriesRemoved(int64_t nTag) {
  CategoriesRemoved(nTag);
  CCategoriesSubject::Notify(kChangeRemoved, nTag);
}

// --- links ---------------------------------------------------------------------------------

void CRun::LinkEvent() {
  m_pEvent = m_pData->FindEvent(m_nEventId);
  // Cleared first, so that a missing event or root does not leave the track of the former event
  // behind.
  m_pTrack = nullptr;
  if (!m_pEvent) return;
  // The track id comes from the event that FindRootEvent returns, not from the run's own event.
  if (CBaseEvent* pRoot = m_pData->FindRootEvent(m_pEvent)) m_pTrack = m_pData->FindTrack(pRoot->GetTrackId());
}

// Null as long as LinkEvent has found no track.
CBaseTimeline* CRun::FindTimeline(uint32_t nId) const { return m_pTrack ? m_pTrack->FindTimeline(nId) : nullptr; }
