#include "model/DMCommObserver.h"

#include "model/DMCommClient.h"

CDMCommObserver::~CDMCommObserver() {
  while (CDMCommClient* pClient = m_clients.ElementAt(0)) Detach(pClient);
}

void CDMCommObserver::Attach(CDMCommClient* pClient) {
  if (!pClient) return;
  m_clients.Add(pClient, true);
  pClient->m_observers.Add(this);
}

void CDMCommObserver::Detach(CDMCommClient* pClient) {
  if (!pClient) return;
  m_clients.Remove(pClient);
  pClient->m_observers.Remove(this);
}

CDMCommClient::~CDMCommClient() {
  while (CDMCommObserver* pObserver = m_observers.TakeFirst()) pObserver->m_clients.Remove(this);
}
