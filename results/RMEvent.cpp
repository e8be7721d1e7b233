#include "results/RMEvent.h"

#include "dataclient/Data.h"
#include "kernel/BaseModule.h"
#include "kernel/MessageIds.h"
#include "results/ResultManager.h"

CRMEvent::CRMEvent(CBaseModule* pModule, CData* pData) : Cevent(pModule, pData) {}

CRMEvent::~CRMEvent() { m_pClients.reset(); }

void CRMEvent::RelayEvent(uint16_t nMessageId, int64_t nTag) {
  CMessage relay(nMessageId, 0, 0, 0);
  relay.m_nInnerId = nTag;
  Serialize(relay, false);
  m_pModule->SendToClients(relay, CResultManager::kAllClients);
}

void CRMEvent::OnAdded(int64_t nTag) { RelayEvent(MSG_EVENT_ADDED, nTag); }

void CRMEvent::OnChanged(int64_t nTag) { RelayEvent(MSG_EVENT_MODIFIED, nTag); }

std::unique_ptr<CMessage> CRMEvent::Subscribe(CMessage& request) {
  if (!m_pClients) m_pClients = std::make_unique<CClientList>(m_pModule);
  m_pClients->AddClient(request);
  UpdateSubscription();
  auto pReply = std::make_unique<CMessage>(MSG_EVENT_SUBSCRIBE, request);
  pReply->WriteInt(m_nId);
  // Competitors, then categories; each a u32 count while the event holds none.
  pReply->WriteUInt(0);
  pReply->WriteUInt(0);
  return pReply;
}

void CRMEvent::Unsubscribe(const CMessage& request) { RemoveClient(request.m_From); }

void CRMEvent::RemoveClient(const CModuleAddress& address) {
  if (!m_pClients) return;
  m_pClients->RemoveClient(address);
  if (m_pClients->CountClients() > 0) return;
  m_pClients.reset();
  UpdateSubscription();
}

void CRMEvent::UpdateSubscription() {}
