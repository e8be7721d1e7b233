#pragma once
#include <cstdint>
#include <memory>

#include "dataclient/Mirrors.h"
#include "kernel/ClientList.h"

class CBaseModule;
class CData;
class CMessage;

// The Result Manager's live event: the event's own changes are relayed to all of the
// module's clients; its competitors and categories are followed at the Data Manager while a
// client subscribed to the event through the module (or an observer inside the module) needs
// them, and their changes go to the event's own subscribers.
class CRMEvent : public Cevent {
 public:
  CRMEvent(CBaseModule* pModule, CData* pData);
  ~CRMEvent() override;

  void OnAdded(int64_t nTag) override;
  void OnChanged(int64_t nTag) override;
  // Container batches, to the event's own subscribers while it has any.
  void OnCompetitorListAdded(int64_t nTag) override;
  void OnCompetitorListModified(int64_t nTag) override;
  void OnCompetitorListRemoved(int64_t nTag) override;
  void OnCategoryListAdded(int64_t nTag) override;
  void OnCategoryListModified(int64_t nTag) override;
  void OnCategoryListRemoved(int64_t nTag) override;

  // MSG_EVENT_SUBSCRIBE from a client: the client joins the event's list; the reply holds the
  // event id, the competitors and the categories.
  std::unique_ptr<CMessage> Subscribe(CMessage& request);
  // MSG_EVENT_RELEASE from a client.
  void Unsubscribe(const CMessage& request);
  // The client leaves the event's list; the last one gone releases the containers.
  void RemoveClient(const CModuleAddress& address);
  // Loads or releases the containers as they are needed.
  void UpdateSubscription() override;
  // A load that timed out is tried again; its followers then hear of the whole content.
  void OnTick();
  bool IsLoadPending() const { return m_bLoadPending; }

  CClientList* GetClientList() const { return m_pClients.get(); }

 private:
  void RelayEvent(uint16_t nMessageId, int64_t nTag);

  std::unique_ptr<CClientList> m_pClients;
  bool m_bLoadPending = false;
};
