#include "results/RMMerge.h"

#include "dataclient/Data.h"
#include "kernel/BaseModule.h"
#include "kernel/MessageIds.h"
#include "results/ResultManager.h"

CRMMerge::CRMMerge(CBaseModule* pModule, CData* pData) : CMerge(pModule, pData) {}

CRMMerge::~CRMMerge() { m_pClients.reset(); }

void CRMMerge::OnMessage(CMessage& message) {
  if (message.m_nId == MSG_MERGE_MODIFIED) m_bSavedCalculate = (m_nFlags & kFlagCalculate) != 0;
  CMerge::OnMessage(message);
}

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
  if ((m_nFlags & kFlagCalculate) && !m_bSavedCalculate) Rebuild();
}

std::unique_ptr<CMessage> CRMMerge::Subscribe(CMessage& request) {
  if (!m_pClients) m_pClients = std::make_unique<CClientList>(m_pModule);
  m_pClients->AddClient(request);
  UpdateSubscription();
  auto pReply = std::make_unique<CMessage>(MSG_MERGE_SUBSCRIBE, request);
  pReply->WriteInt(m_nId);
  // Rows, announcements, categories: each a u32 count while the merge holds none.
  pReply->WriteUInt(0);
  pReply->WriteUInt(0);
  pReply->WriteUInt(0);
  return pReply;
}

void CRMMerge::Unsubscribe(const CMessage& request) { RemoveClient(request.m_From); }

void CRMMerge::RemoveClient(const CModuleAddress& address) {
  if (!m_pClients) return;
  m_pClients->RemoveClient(address);
  if (m_pClients->CountClients() > 0) return;
  m_pClients.reset();
  UpdateSubscription();
}

void CRMMerge::UpdateSubscription() {}
