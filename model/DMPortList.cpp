/*
 * Applies the decoder module's port messages to a map of ports held by id, and sends requests the
 * other way. OnMessage picks the handler by message id; a handler decodes the record, updates the
 * map and then notifies the client's observers, while a removal notifies first and deletes
 * afterwards. Requests do not change the map themselves: edits wait in the change queue until
 * CommitChanges, and removals and port values go out at once.
 */
#include "model/DMPortList.h"

#include "kernel/BaseModule.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"
#include "model/DMCommClient.h"
#include "model/DMCommObserver.h"
#include "model/DecoderListLog.h"

CDMPortList::CDMPortList(CBaseModule* pModule, CDMCommClient* pComm) : m_pModule(pModule), m_pComm(pComm) {}

CDMPortList::~CDMPortList() {
  Clear();
  m_changes.Clear();
}

void CDMPortList::OnMessage(CMessage& message) {
  switch (message.m_nId) {
    case MSG_DEC_PORT_LIST: OnPortList(message); break;
    case MSG_DEC_PORT_ADDED: OnPortAdded(message); break;
    case MSG_DEC_PORT_MODIFIED: OnPortModified(message); break;
    case MSG_DEC_PORT_REMOVED: OnPortRemoved(message); break;
    default: break;
  }
}

void CDMPortList::RequestPorts() { Send(m_pComm->NewRequest(MSG_DEC_PORT_LIST)); }

void CDMPortList::Clear() { m_ports.DeleteAll(); }

CDMPort* CDMPortList::FindPort(const std::string& strHost, uint32_t nTcpPort) const {
  for (const auto& [nId, pPort] : m_ports)
    if (pPort->GetTcpPort() == nTcpPort && pPort->GetHost() == strHost) return pPort;
  return nullptr;
}

CModifyPort* CDMPortList::NewPort() { return m_changes.AddNew(); }

CModifyPort* CDMPortList::ModifyPort(uint32_t nPortId) {
  CDMPort* pPort = m_ports.Lookup(nPortId);
  return pPort ? m_changes.AddChanged(*pPort) : nullptr;
}

void CDMPortList::RemovePort(uint32_t nPortId) {
  if (m_ports.Lookup(nPortId)) SendWithId(MSG_DEC_PORT_REMOVED, nPortId);
}

void CDMPortList::SendPortValue(uint32_t nPortId, uint32_t nValue) {
  if (!m_ports.Lookup(nPortId)) return;
  std::unique_ptr<CMessage> pMessage = m_pComm->NewRequest(MSG_DEC_PORT_VALUE);
  pMessage->WriteUInt(nPortId);
  pMessage->WriteUInt(nValue);
  Send(std::move(pMessage));
}

void CDMPortList::CommitChanges() {
  for (CModifyPort* pRecord : m_changes.GetNew()) {
    std::unique_ptr<CMessage> pMessage = m_pComm->NewRequest(MSG_DEC_PORT_ADDED);
    pRecord->Write(*pMessage);
    Send(std::move(pMessage));
  }
  for (CModifyPort* pRecord : m_changes.GetChanged()) {
    std::unique_ptr<CMessage> pMessage = m_pComm->NewRequest(MSG_DEC_PORT_MODIFIED);
    pRecord->Write(*pMessage);
    Send(std::move(pMessage));
  }
  m_changes.Clear();
}

// --- messages from the decoder module ------------------------------------------------------

void CDMPortList::OnPortList(CMessage& message) {
  // The whole list is checked before the first port changes.
  const uint32_t nStart = message.GetPosition();
  const int32_t nCount = message.GetInt();
  // Decoding into a scratch port moves through the records without touching a held one. Read does
  // not take the id, so it is skipped separately.
  CDMPort scratch;
  for (int32_t i = 0; i < nCount && !message.IsFailed(); ++i) {
    message.GetInt();
    scratch.Read(message);
  }
  if (message.IsFailed()) {
    LogDroppedDecoderMessage(m_pModule, message, "the port list does not decode");
    return;
  }
  // Back to the count, which is read again only to step over it.
  message.Seek(nStart);
  message.GetInt();
  // Ports absent from the message stay: holding 1 and 2, a list of 2 and 3 updates 2 in place,
  // adds 3 and leaves 1.
  for (int32_t i = 0; i < nCount; ++i) StorePort(message);
  m_pComm->NotifyObservers([](CDMCommObserver& observer) { observer.OnPortsLoaded(); });
}

void CDMPortList::OnPortAdded(CMessage& message) {
  const uint32_t nStart = message.GetPosition();
  message.GetInt();
  CDMPort scratch;
  if (!scratch.Read(message)) {
    LogDroppedDecoderMessage(m_pModule, message, "the port record does not decode");
    return;
  }
  // StorePort takes the id itself, so the message goes back to where the id begins.
  message.Seek(nStart);
  CDMPort* pPort = StorePort(message);
  m_pComm->NotifyObservers([pPort](CDMCommObserver& observer) { observer.OnPortAdded(pPort); });
}

void CDMPortList::OnPortModified(CMessage& message) {
  uint32_t nPortId = 0;
  if (!ReadLeadingId(m_pModule, message, nPortId)) return;
  CDMPort* pPort = m_ports.Lookup(nPortId);
  if (!pPort) return;
  // The id is already consumed, so the record comes next. Read goes straight into the held port
  // because a failed read leaves its fields as they were.
  if (!pPort->Read(message)) {
    LogDroppedDecoderMessage(m_pModule, message, "the port record does not decode");
    return;
  }
  m_pComm->NotifyObservers([pPort](CDMCommObserver& observer) { observer.OnPortModified(pPort); });
}

void CDMPortList::OnPortRemoved(CMessage& message) {
  uint32_t nPortId = 0;
  if (!ReadLeadingId(m_pModule, message, nPortId)) return;
  CDMPort* pPort = m_ports.Lookup(nPortId);
  if (!pPort) return;
  // Observers still read the port during their call; it goes once they are done.
  m_pComm->NotifyObservers([pPort](CDMCommObserver& observer) { observer.OnPortRemoved(pPort); });
  // An observer may have cleared or changed the list during the call, and the port may already be
  // freed; comparing the pointers without following them keeps it from being deleted twice.
  if (m_ports.Lookup(nPortId) != pPort) return;
  m_ports.Remove(nPortId);
  delete pPort;
}

CDMPort* CDMPortList::StorePort(CMessage& message) {
  const int32_t nPortId = message.GetInt();
  CDMPort* pPort = m_ports.Lookup(static_cast<uint32_t>(nPortId));
  if (!pPort) {
    auto pNew = std::make_unique<CDMPort>();
    pNew->SetId(nPortId);
    // The unique_ptr owns the port until the map holds it, so a throw from SetAt does not leak it.
    m_ports.SetAt(static_cast<uint32_t>(nPortId), pNew.get());
    pPort = pNew.release();
  }
  // Both callers have already decoded these bytes into a scratch port, so the result is not
  // checked.
  pPort->Read(message);
  return pPort;
}

// --- sending -------------------------------------------------------------------------------

void CDMPortList::Send(std::unique_ptr<CMessage> pMessage) {
  if (m_pModule && pMessage) m_pModule->KernelSendMessage(pMessage.release());
}

void CDMPortList::SendWithId(uint16_t nMessageId, uint32_t nPortId) {
  std::unique_ptr<CMessage> pMessage = m_pComm->NewRequest(nMessageId);
  pMessage->WriteUInt(nPortId);
  Send(std::move(pMessage));
}
