/*
 * Passes an event and its changes on to clients, and keeps the event's competitors and categories
 * loaded while somebody follows them. Followers are observers in this process or clients in
 * m_pClients; Subscribe and RemoveClient change the client list and call UpdateSubscription, which
 * loads or releases the containers to match. A load that times out sets m_bLoadPending, and OnTick
 * tries again. The list handlers at the end relay container changes to the subscribed clients.
 */
#include "results/RMEvent.h"

#include <cstdio>

#include "dataclient/Data.h"
#include "kernel/BaseModule.h"
#include "kernel/MessageIds.h"
#include "model/BaseCategoryContainer.h"
#include "model/BaseCompetitorContainer.h"
#include "results/RMRelay.h"
#include "results/ResultManager.h"

CRMEvent::CRMEvent(CBaseModule* pModule, CData* pData) : Cevent(pModule, pData) {}

CRMEvent::~CRMEvent() { m_pClients.reset(); }

// Goes to all clients, not only to those subscribed to the content; the tag travels as the
// message's inner id.
void CRMEvent::RelayEvent(uint16_t nMessageId, int64_t nTag) {
  CMessage relay(nMessageId, 0, 0, 0);
  relay.m_nInnerId = nTag;
  Serialize(relay, false);
  m_pModule->SendToClients(relay, CResultManager::kAllClients);
}

void CRMEvent::OnAdded(int64_t nTag) { RelayEvent(MSG_EVENT_ADDED, nTag); }

void CRMEvent::OnChanged(int64_t nTag) { RelayEvent(MSG_EVENT_MODIFIED, nTag); }

std::unique_ptr<CMessage> CRMEvent::Subscribe(CMessage& request) {
  // The list must exist before UpdateSubscription runs, because the pointer alone, even with no
  // client in it yet, counts as a follower and starts the load.
  if (!m_pClients) m_pClients = std::make_unique<CClientList>(m_pModule);
  // Joins after the load: a load that came late tells the earlier subscribers, and this one
  // reads the content in its reply.
  UpdateSubscription();
  m_pClients->AddClient(request);
  auto pReply = std::make_unique<CMessage>(MSG_EVENT_SUBSCRIBE, request);
  pReply->WriteInt(m_nId);
  // Competitors, then categories; each a u32 count also while a container is missing.
  if (GetModuleCompetitorContainer()) WriteCompetitors(*pReply); else pReply->WriteUInt(0);
  if (GetModuleCategoryContainer()) WriteCategories(*pReply); else pReply->WriteUInt(0);
  return pReply;
}

void CRMEvent::Unsubscribe(const CMessage& request) { RemoveClient(request.m_From); }

void CRMEvent::RemoveClient(const CModuleAddress& address) {
  if (!m_pClients) return;
  m_pClients->RemoveClient(address);
  if (m_pClients->CountClients() > 0) return;
  // An empty list would still count as a follower, so it has to go before UpdateSubscription can
  // release the containers.
  m_pClients.reset();
  UpdateSubscription();
}

void CRMEvent::UpdateSubscription() {
  if (!(HasObservers() || m_pClients)) {
    // With nobody following, a retry still waiting is given up as well, otherwise OnTick would
    // keep calling.
    m_bLoadPending = false;
    if (!m_bFollowed) return;
    SendRequest(MSG_EVENT_RELEASE);
    DeleteContainers();
    return;
  }
  if (m_bFollowed) return;
  // Remembered here because a successful load clears the flag before the late followers are told.
  const bool bLate = m_bLoadPending;
  m_pCompetitorContainer = NewCompetitorContainer();
  m_pCategoryContainer = NewCategoryContainer();
  m_pCompetitors = m_pCompetitorContainer ? m_pCompetitorContainer->GetBaseContainer() : nullptr;
  m_pCategories = m_pCategoryContainer ? m_pCategoryContainer->GetBaseContainer() : nullptr;
  // Set before the wait, so that a nested call during it would return at the test above instead of
  // sending a second request.
  m_bFollowed = true;
  std::unique_ptr<CMessage> pRequest = m_pData->NewRequest(MSG_EVENT_SUBSCRIBE);
  pRequest->WriteInt(m_nId);
  bool bTimedOut = false;
  std::unique_ptr<CMessage> pReply = CResultManager::LoadAndWait(m_pModule, std::move(pRequest), bTimedOut);
  if (bTimedOut) {
    // As for runs: released there, the late answer dropped by the module, tried again.
    char sz[128];
    std::snprintf(sz, sizeof sz, "The containers of event %d did not load in time; tried again at the next tick", m_nId);
    m_pModule->Log("replytimeout", sz, 30, 0);
    SendRequest(MSG_EVENT_RELEASE);
    // m_bFollowed must be false again after this, or the retry from OnTick would stop at its test.
    DeleteContainers();
    m_bLoadPending = true;
    return;
  }
  m_bLoadPending = false;
  if (pReply) {
    pReply->Rewind();
    // Skips the leading integer, the place where the reply built in Subscribe carries the event
    // id, so that OnSubscribeReply starts at the content.
    pReply->GetInt();
    OnSubscribeReply(*pReply);
  }
  if (!bLate) return;
  // Those who followed the event while its load was missing hear of the whole content now:
  // its subscribers as additions (the competitors already were, by the load itself),
  // observers as a full change.
  rmrelay::Content(m_pClients.get(), MSG_CATEGORY_ADDED, m_nId, m_pCategories ? &m_pCategories->GetCategories() : nullptr);
  CCompetitorsSubject::Notify(kChangeAll, kNoTag);
  CCategoriesSubject::Notify(kChangeAll, kNoTag);
}

void CRMEvent::OnTick() {
  if (m_bLoadPending) UpdateSubscription();
}

void CRMEvent::OnCompetitorListAdded(int64_t nTag) {
  rmrelay::Batch(m_pClients.get(), MSG_COMPETITOR_ADDED, m_nId, rmrelay::ItemsOf(m_pCompetitors, false), false, nTag);
}
void CRMEvent::OnCompetitorListModified(int64_t nTag) {
  rmrelay::Batch(m_pClients.get(), MSG_COMPETITOR_MODIFIED, m_nId, rmrelay::ItemsOf(m_pCompetitors, false), false, nTag);
}
// The two removal handlers pass true both to ItemsOf and to the relay call; the added and modified
// ones pass false to both.
void CRMEvent::OnCompetitorListRemoved(int64_t nTag) {
  rmrelay::Batch(m_pClients.get(), MSG_COMPETITOR_REMOVED, m_nId, rmrelay::ItemsOf(m_pCompetitors, true), true, nTag);
}
// Categories are relayed through Each where competitors use Batch; the arguments follow the same
// pattern.
void CRMEvent::OnCategoryListAdded(int64_t nTag) {
  rmrelay::Each(m_pClients.get(), MSG_CATEGORY_ADDED, m_nId, rmrelay::ItemsOf(m_pCategories, false), false, nTag);
}
void CRMEvent::OnCategoryListModified(int64_t nTag) {
  rmrelay::Each(m_pClients.get(), MSG_CATEGORY_MODIFIED, m_nId, rmrelay::ItemsOf(m_pCategories, false), false, nTag);
}
void CRMEvent::OnCategoryListRemoved(int64_t nTag) {
  rmrelay::Each(m_pClients.get(), MSG_CATEGORY_REMOVED, m_nId, rmrelay::ItemsOf(m_pCategories, true), true, nTag);
}
