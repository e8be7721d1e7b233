#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/ObjectVector.h"
#include "kernel/Message.h"

class CKernelSender;

// The three words that key-based operations compare. Every subscription of this system uses
// (0, 0, 0).
struct CClientKey {
  uint32_t n1 = 0, n2 = 0, n3 = 0;
  bool operator==(const CClientKey& o) const { return n1 == o.n1 && n2 == o.n2 && n3 == o.n3; }
};

// One subscriber: its module address and key.
class CClient {
 public:
  CClient(const CModuleAddress& address, const CClientKey& key = CClientKey())
      : m_Address(address), m_Key(key) {}

  bool IsAddress(const CModuleAddress& address) const { return m_Address == address; }
  bool IsKey(const CClientKey& key) const { return m_Key == key; }
  const CModuleAddress& GetAddress() const { return m_Address; }
  const CClientKey& GetKey() const { return m_Key; }

  // A new message with the given one's id, addressed to this client, carrying a copy of its
  // payload (from the start), its inner id and reply-to address. The given message is not
  // changed.
  std::unique_ptr<CMessage> CreateMessage(const CMessage& message) const;

 private:
  CModuleAddress m_Address;
  CClientKey m_Key;
};

// A server module's subscribers, in the order they subscribed, each address and key once.
// Copies of a message go out through the owner's kernel hook, which stamps the owner as the
// source; the given message always stays with the caller.
//
// Used on the owner module's thread only. No walk keeps a position in the list between calls,
// so the owner may add, remove or send while a send is under way: a send reaches the
// subscribers that matched when it started.
class CClientList {
 public:
  // The owner is not owned and must outlive the list.
  explicit CClientList(CKernelSender* pOwner);
  CClientList(const CClientList&) = delete;
  CClientList& operator=(const CClientList&) = delete;
  virtual ~CClientList();

  // The first record with that address and key, or null. The message forms take the address
  // from the message's source.
  CClient* FindClient(const CModuleAddress& address, const CClientKey& key = CClientKey());
  CClient* FindClient(const CMessage& message, const CClientKey& key = CClientKey());
  // The existing record, or a new one appended at the end.
  CClient* AddClient(const CModuleAddress& address, const CClientKey& key = CClientKey());
  CClient* AddClient(const CMessage& message, const CClientKey& key = CClientKey());
  // 1 when a record was found and deleted, else 0.
  int RemoveClient(const CModuleAddress& address, const CClientKey& key = CClientKey());
  int RemoveClient(const CMessage& message, const CClientKey& key = CClientKey());
  int CountClients(const CClientKey& key = CClientKey()) const;

  // A copy to every record with the key, in list order.
  void SendToClients(const CMessage& message, const CClientKey& key = CClientKey());
  // The same, skipping the records at the given address (normally the request's sender).
  void SendToOtherClients(const CMessage& message, const CModuleAddress& skip,
                          const CClientKey& key = CClientKey());

  // Passes the item to the owner's log.
  void Log(const std::string& label, const std::string& text, uint8_t nPriority,
           uint32_t nUserValue = 0);

  void RemoveAll();

 private:
  void Send(const CMessage& message, const CModuleAddress* pSkip, const CClientKey& key);

  CObjectVector<CClient> m_Clients;  // owns its records
  CKernelSender* m_pOwner;
};
