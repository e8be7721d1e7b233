#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/ObjectMap.h"
#include "model/DMPort.h"

class CBaseModule;
class CDMCommClient;
class CMessage;

// A module's copy of the decoder module's ports. Its client of the decoder module hands it
// every port message (MSG_DEC_PORT_LIST to MSG_DEC_PORT_REMOVED); the list applies them, tells
// the client's observers, and queues the module's own new and changed ports until they are
// committed. The decoder module stays the owner: a change reaches the list only when the
// decoder module broadcasts it back.
//
// A port keeps its record, and so its address, from its first list or add message until it
// is removed or the list is cleared: a later list or add message for the same id reads into
// it in place, since observers may hold it.
//
// A message that does not decode whole is dropped with a log item and changes nothing.
// Requests leave through the module's KernelSendMessage, addressed by the client; nothing
// waits for an answer. The module and the client must outlive the list. Everything runs on
// the module's thread.
class CDMPortList {
 public:
  CDMPortList(CBaseModule* pModule, CDMCommClient* pComm);
  CDMPortList(const CDMPortList&) = delete;
  CDMPortList& operator=(const CDMPortList&) = delete;
  // Frees the ports and the pending changes, unsent.
  virtual ~CDMPortList();

  // MSG_DEC_PORT_LIST, _ADDED, _MODIFIED and _REMOVED; other ids are ignored.
  void OnMessage(CMessage& message);
  // Asks for the port list (MSG_DEC_PORT_LIST, no payload).
  void RequestPorts();
  // Deletes every port, telling nobody.
  void Clear();

  // The port with that id, or null.
  CDMPort* GetPort(uint32_t nPortId) const { return m_ports.Lookup(nPortId); }
  // The first port in id order whose host equals the text exactly (case counts) and whose
  // TCP port is that number; null when none.
  CDMPort* FindPort(const std::string& strHost, uint32_t nTcpPort) const;
  // The ports in id order; null at the end.
  CDMPort* GetFirstPort() { return m_ports.GetFirst(); }
  CDMPort* GetNextPort() { return m_ports.GetNext(); }
  int GetPortCount() const { return m_ports.GetCount(); }

  // A new port with the defaults, queued to be added; the caller fills it in.
  CModifyPort* NewPort();
  // A copy of a known port, queued as a change; null for an unknown id.
  CModifyPort* ModifyPort(uint32_t nPortId);
  // Asks at once to remove a known port (MSG_DEC_PORT_REMOVED); the local record stays until
  // the decoder module's broadcast. Nothing for an unknown id.
  void RemovePort(uint32_t nPortId);
  // MSG_DEC_PORT_VALUE with the id and the value, for a known port.
  void SendPortValue(uint32_t nPortId, uint32_t nValue);
  // One MSG_DEC_PORT_ADDED per new port, then one MSG_DEC_PORT_MODIFIED per changed port,
  // each in the order queued; then the queue is empty.
  void CommitChanges();
  CModifyPortVector& GetChanges() { return m_changes; }

 private:
  void OnPortList(CMessage& message);
  void OnPortAdded(CMessage& message);
  void OnPortModified(CMessage& message);
  void OnPortRemoved(CMessage& message);
  // Reads one id and record into the port held under that id, or into a new port stored
  // under it. The record must already be known to decode.
  CDMPort* StorePort(CMessage& message);
  void Send(std::unique_ptr<CMessage> pMessage);
  void SendWithId(uint16_t nMessageId, uint32_t nPortId);

  CBaseModule* m_pModule;
  CDMCommClient* m_pComm;
  CObjectMap<uint32_t, CDMPort> m_ports;
  CModifyPortVector m_changes;
};
