/*
 * Maintains the two-way links between observers and clients, so that whichever side is destroyed
 * first takes itself out of the other's list and leaves no dangling pointer there.
 */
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
  pClient->RemoveObserver(this);
}

// TakeFirst has already removed the link on this side, so only the observer's side remains.
CDMCommClient::~CDMCommClient() {
  while (CDMCommObserver* pObserver = m_observers.TakeFirst()) pObserver->m_clients.Remove(this);
}

CDMCommObserver* CDMCommClient::GetFirstObserver() {
  m_pCursor = m_observers.ElementAt(0);
  return m_pCursor;
}

CDMCommObserver* CDMCommClient::GetNextObserver() {
  const CDMCommObserver* pAt = m_pCursor;
  m_pCursor = nullptr;
  // The position is searched anew because detaching observers shift it; past the last observer
  // ElementAt gives null.
  for (int i = 0; pAt && i < m_observers.GetCount(); ++i)
    if (m_observers.ElementAt(i) == pAt) m_pCursor = m_observers.ElementAt(i + 1);
  return m_pCursor;
}

void CDMCommClient::RemoveObserver(const CDMCommObserver* pObserver) {
  if (pObserver == m_pCursor) m_pCursor = nullptr;
  m_observers.Remove(pObserver);
}
