/*
 * Passes on what happens to a merge and keeps its rows and containers loaded only while somebody
 * follows it. Changes of the merge itself go to all module clients; row, announcement and category
 * batches go to the list in m_pClients. Subscribe(), RemoveClient() and OnTick() lead to
 * UpdateSubscription(), which compares the need (observers or a client list) with m_bFollowed and
 * loads or releases accordingly. m_bLoadPending carries a timed-out load over to the next tick.
 */
#include "results/RMMerge.h"

#include <cstdio>

#include "dataclient/Data.h"
#include "kernel/BaseModule.h"
#include "kernel/MessageIds.h"
#include "model/BaseAnnouncementContainer.h"
#include "model/BaseCategoryContainer.h"
#include "results/RMRelay.h"
#include "results/ResultManager.h"

CRMMerge::CRMMerge(CBaseModule* pModule, CData* pData) : CMerge(pModule, pData) {}

CRMMerge::~CRMMerge() { m_pClients.reset(); }

// Has to run before the new flags are stored, since OnChanged() compares them with this saved bit.
void CRMMerge::OnBeforeChange() { m_bSavedCalculate = (m_nFlags & kFlagCalculate) != 0; }

void CRMMerge::RelayMerge(uint16_t nMessageId, int64_t nTag) {
  CMessage relay(nMessageId, 0, 0, 0);
  relay.m_nInnerId = nTag;
  Serialize(relay, false);
  m_pModule->SendToClients(relay, CResultManager::kAllClients);
}

void CRMMerge::OnAdded(int64_t nTag) {
  RelayMerge(MSG_MERGE_ADDED, nTag);
  if (m_nFlags & kFlagCalculate) Rebuild();
}

void CRMMerge::OnChanged(int64_t nTag) {
  RelayMerge(MSG_MERGE_MODIFIED, nTag);
  // Only the step from clear to set rebuilds: flags going from 0x00 to 0x02 do, from 0x02 to 0x03
  // do not, because the saved bit was already set.
  if ((m_nFlags & kFlagCalculate) && !m_bSavedCalculate) Rebuild();
}

void CRMMerge::OnRowsAdded(int64_t nTag) {
  rmrelay::Batch(m_pClients.get(), MSG_MERGE_ROWS_ADDED, m_nId, &GetTouchedRows(), false, nTag);
}
void CRMMerge::OnRowsModified(int64_t nTag) {
  rmrelay::Batch(m_pClients.get(), MSG_MERGE_ROWS_MODIFIED, m_nId, &GetTouchedRows(), false, nTag);
}
void CRMMerge::OnRowsRemoved(int64_t nTag) {
  rmrelay::Batch(m_pClients.get(), MSG_MERGE_ROWS_REMOVED, m_nId, &GetRemovedRows(), true, nTag);
}
void CRMMerge::OnAnnouncementListAdded(int64_t nTag) {
  rmrelay::Each(m_pClients.get(), MSG_ANNOUNCEMENT_ADDED, m_nId, rmrelay::ItemsOf(m_pAnnouncements, false), false, nTag);
}
void CRMMerge::OnAnnouncementListModified(int64_t nTag) {
  rmrelay::Each(m_pClients.get(), MSG_ANNOUNCEMENT_MODIFIED, m_nId, rmrelay::ItemsOf(m_pAnnouncements, false), false, nTag);
}
void CRMMerge::OnAnnouncementListRemoved(int64_t nTag) {
  rmrelay::Each(m_pClients.get(), MSG_ANNOUNCEMENT_REMOVED, m_nId, rmrelay::ItemsOf(m_pAnnouncements, true), true, nTag);
}
void CRMMerge::OnCategoryListAdded(int64_t nTag) {
  rmrelay::Each(m_pClients.get(), MSG_CATEGORY_ADDED, m_nId, rmrelay::ItemsOf(m_pCategories, false), false, nTag);
}
void CRMMerge::OnCategoryListModified(int64_t nTag) {
  rmrelay::Each(m_pClients.get(), MSG_CATEGORY_MODIFIED, m_nId, rmrelay::ItemsOf(m_pCategories, false), false, nTag);
}
void CRMMerge::OnCategoryListRemoved(int64_t nTag) {
  rmrelay::Each(m_pClients.get(), MSG_CATEGORY_REMOVED, m_nId, rmrelay::ItemsOf(m_pCategories, true), true, nTag);
}

std::unique_ptr<CMessage> CRMMerge::Subscribe(CMessage& request) {
  // A non-null list is what makes UpdateSubscription() load, so it must exist before that call,
  // even while still empty.
  if (!m_pClients) m_pClients = std::make_unique<CClientList>(m_pModule);
  // Joins after the load, as for events.
  UpdateSubscription();
  m_pClients->AddClient(request);
  auto pReply = std::make_unique<CMessage>(MSG_MERGE_SUBSCRIBE, request);
  pReply->WriteInt(m_nId);
  // Rows, announcements, categories: each a u32 count also while a container is missing.
  WriteRows(*pReply);
  if (GetModuleAnnouncementContainer()) WriteAnnouncements(*pReply); else pReply->WriteUInt(0);
  if (GetModuleCategoryContainer()) WriteCategories(*pReply); else pReply->WriteUInt(0);
  return pReply;
}

void CRMMerge::Unsubscribe(const CMessage& request) { RemoveClient(request.m_From); }

void CRMMerge::RemoveClient(const CModuleAddress& address) {
  if (!m_pClients) return;
  m_pClients->RemoveClient(address);
  if (m_pClients->CountClients() > 0) return;
  // The list is dropped rather than left empty, because UpdateSubscription() takes a non-null list
  // as a need.
  m_pClients.reset();
  UpdateSubscription();
}

void CRMMerge::UpdateSubscription() {
  if (!(HasObservers() || m_pClients)) {
    // Nobody is waiting any more, so a pending retry is cancelled even when nothing is loaded.
    m_bLoadPending = false;
    if (!m_bFollowed) return;
    SendRequest(MSG_MERGE_RELEASE);
    DeleteContainers();
    ClearRowVector();
    return;
  }
  if (m_bFollowed) return;
  // Read before the load rewrites it: true means an earlier load timed out and this call is the
  // retry, whether it comes from OnTick() or from a new subscriber.
  const bool bLate = m_bLoadPending;
  m_pAnnouncementContainer = NewAnnouncementContainer();
  m_pCategoryContainer = NewCategoryContainer();
  m_pAnnouncements = m_pAnnouncementContainer ? m_pAnnouncementContainer->GetBaseContainer() : nullptr;
  m_pCategories = m_pCategoryContainer ? m_pCategoryContainer->GetBaseContainer() : nullptr;
  // Set before the wait, so that a call made during it stops at the test above instead of loading
  // a second time.
  m_bFollowed = true;
  std::unique_ptr<CMessage> pRequest = m_pData->NewRequest(MSG_MERGE_SUBSCRIBE);
  pRequest->WriteInt(m_nId);
  bool bTimedOut = false;
  std::unique_ptr<CMessage> pReply = CResultManager::LoadAndWait(m_pModule, std::move(pRequest), bTimedOut);
  if (bTimedOut) {
    char sz[128];
    std::snprintf(sz, sizeof sz, "The rows of merge %d did not load in time; tried again at the next tick", m_nId);
    m_pModule->Log("replytimeout", sz, 30, 0);
    SendRequest(MSG_MERGE_RELEASE);
    DeleteContainers();
    ClearRowVector();
    m_bLoadPending = true;
    return;
  }
  m_bLoadPending = false;
  // No timeout and no reply leaves the new containers in place without a retry.
  if (pReply) {
    pReply->Rewind();
    pReply->GetInt();
    OnSubscribeReply(*pReply);
  }
  if (!bLate) return;
  // Those who followed the merge while its load was missing hear of the whole content now: its
  // subscribers as additions, observers as a full change.
  if (GetRowVector().GetCount() > 0) rmrelay::Batch(m_pClients.get(), MSG_MERGE_ROWS_ADDED, m_nId, &GetRowVector(), false, 0);
  // Content() skips an empty or missing container by itself; the rows need their own count test
  // because Batch() would send a message with count 0.
  rmrelay::Content(m_pClients.get(), MSG_ANNOUNCEMENT_ADDED, m_nId, m_pAnnouncements ? &m_pAnnouncements->GetAnnouncements() : nullptr);
  rmrelay::Content(m_pClients.get(), MSG_CATEGORY_ADDED, m_nId, m_pCategories ? &m_pCategories->GetCategories() : nullptr);
  CMergeRowsSubject::Notify(kChangeAll, kNoTag);
  CAnnouncementsSubject::Notify(kChangeAll, kNoTag);
  CCategoriesSubject::Notify(kChangeAll, kNoTag);
}

void CRMMerge::OnTick() {
  if (m_bLoadPending) UpdateSubscription();
}
