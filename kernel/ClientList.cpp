/*
 * Keeps one heap record per pair of address and key, and sends copies of a message to the records
 * whose key matches. The forms that take a message pass its m_From to the address forms, and both
 * send methods end in Send, with or without an address to skip. Copies and log items go out
 * through m_pOwner, so with a null owner those do nothing, while adding, finding and counting
 * still work.
 */
#include "kernel/ClientList.h"

#include <vector>

#include "kernel/KernelSender.h"

std::unique_ptr<CMessage> CClient::CreateMessage(const CMessage& message) const {
  auto pCopy = std::make_unique<CMessage>(message.m_nId, m_Address);
  pCopy->CopyPayload(message);
  return pCopy;
}

CClientList::CClientList(CKernelSender* pOwner) : m_pOwner(pOwner) {}

CClientList::~CClientList() { RemoveAll(); }

CClient* CClientList::FindClient(const CModuleAddress& address, const CClientKey& key) {
  for (CClient* pClient : m_Clients)
    if (pClient->IsAddress(address) && pClient->IsKey(key)) return pClient;
  return nullptr;
}

CClient* CClientList::FindClient(const CMessage& message, const CClientKey& key) {
  return FindClient(message.m_From, key);
}

CClient* CClientList::AddClient(const CModuleAddress& address, const CClientKey& key) {
  // Adding twice gives back the first record, so RemoveClient needs to delete just one. The same
  // address under keys (0,0,0) and (1,0,0) makes two records.
  if (CClient* pClient = FindClient(address, key)) return pClient;
  auto* pClient = new CClient(address, key);
  m_Clients.Add(pClient);
  return pClient;
}

CClient* CClientList::AddClient(const CMessage& message, const CClientKey& key) {
  return AddClient(message.m_From, key);
}

int CClientList::RemoveClient(const CModuleAddress& address, const CClientKey& key) {
  CClient* pClient = FindClient(address, key);
  if (!pClient) return 0;
  // Remove takes out just the pointer, so the record is deleted separately; pointers handed out
  // earlier by FindClient or AddClient end here.
  m_Clients.Remove(pClient);
  delete pClient;
  return 1;
}

int CClientList::RemoveClient(const CMessage& message, const CClientKey& key) {
  return RemoveClient(message.m_From, key);
}

int CClientList::CountClients(const CClientKey& key) const {
  int nCount = 0;
  for (const CClient* pClient : m_Clients)
    if (pClient->IsKey(key)) ++nCount;
  return nCount;
}

void CClientList::SendToClients(const CMessage& message, const CClientKey& key) {
  Send(message, nullptr, key);
}

void CClientList::SendToOtherClients(const CMessage& message, const CModuleAddress& skip,
                                     const CClientKey& key) {
  Send(message, &skip, key);
}

void CClientList::Send(const CMessage& message, const CModuleAddress* pSkip,
                       const CClientKey& key) {
  if (!m_pOwner) return;
  // The owner's hook may come back into this list (a module that drops a client while it
  // sends), so the receivers are fixed before the first copy goes out.
  std::vector<CClient> receivers;
  for (const CClient* pClient : m_Clients)
    if (pClient->IsKey(key) && !(pSkip && pClient->IsAddress(*pSkip)))
      receivers.push_back(*pClient);
  // Receivers are held by value, so a record the hook deletes still gets its copy. release() gives
  // up each new message, and the hook must take over its ownership.
  for (const CClient& client : receivers)
    m_pOwner->KernelSendMessage(client.CreateMessage(message).release());
}

void CClientList::Log(const std::string& label, const std::string& text, uint8_t nPriority,
                      uint32_t nUserValue) {
  if (m_pOwner) m_pOwner->Log(label, text, nPriority, nUserValue);
}

void CClientList::RemoveAll() { m_Clients.DeleteAll(); }
