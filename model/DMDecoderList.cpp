/*
 * Applies the decoder module's messages to one table of decoders and sends requests and changes
 * back. Lists and additions are decoded once into a scratch object and then again into the table,
 * while modifications and states are read straight into the decoder already held. Observers are
 * called after the data is stored, and not at all for a list. Outgoing changes are edited on
 * queued copies, so committing them does not touch the table.
 */
#include "model/DMDecoderList.h"

#include "kernel/BaseModule.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"
#include "model/DMCommClient.h"
#include "model/DMCommObserver.h"
#include "model/DecoderListLog.h"

CDMDecoderList::CDMDecoderList(CBaseModule* pModule, CDMCommClient* pComm) : m_pModule(pModule), m_pComm(pComm) {}

CDMDecoderList::~CDMDecoderList() {
  Clear();
  m_changes.Clear();
}

void CDMDecoderList::OnMessage(CMessage& message) {
  switch (message.m_nId) {
    case MSG_DEC_DECODER_LIST: OnDecoderList(message); break;
    case MSG_DEC_DECODER_ADDED: OnDecoderAdded(message); break;
    case MSG_DEC_DECODER_MODIFIED: OnDecoderModified(message); break;
    case MSG_DEC_DECODER_STATE: OnDecoderState(message); break;
    default: break;
  }
}

void CDMDecoderList::RequestDecoders() {
  std::unique_ptr<CMessage> pMessage = m_pComm->NewRequest(MSG_DEC_DECODER_LIST);
  // release() hands the request over to the module; with no module the unique_ptr frees it here.
  if (m_pModule) m_pModule->KernelSendMessage(pMessage.release());
}

void CDMDecoderList::Clear() {
  // Both containers hold the same pointers. The order vector is emptied without deleting, then the
  // map frees each decoder once.
  m_order.RemoveAll();
  m_decoders.DeleteAll();
}

bool CDMDecoderList::OnDecoderStatus(const CDMStatus& status) {
  CDMDecoder* pDecoder = m_pComm->FindDecoder(status.m_nDecoderId);
  if (!pDecoder) return false;
  pDecoder->AddStatus(status);
  return true;
}

CModifyDecoder* CDMDecoderList::ModifyDecoder(uint32_t nDecoderId) {
  CDMDecoder* pDecoder = m_decoders.Lookup(nDecoderId);
  return pDecoder ? m_changes.AddChanged(*pDecoder) : nullptr;
}

void CDMDecoderList::PowerOffDecoder(uint32_t nDecoderId) { SendCommand(MSG_DEC_POWER_OFF, nDecoderId); }
void CDMDecoderList::ResetDecoder(uint32_t nDecoderId) { SendCommand(MSG_DEC_RESET_DECODER, nDecoderId); }
void CDMDecoderList::ClearDecoderPassings(uint32_t nDecoderId) { SendCommand(MSG_DEC_CLEAR_DECODER, nDecoderId); }

void CDMDecoderList::CommitChanges() {
  for (CModifyDecoder* pRecord : m_changes.GetChanged()) {
    std::unique_ptr<CMessage> pMessage = m_pComm->NewRequest(MSG_DEC_DECODER_MODIFIED);
    pRecord->Write(*pMessage);
    if (m_pModule) m_pModule->KernelSendMessage(pMessage.release());
  }
  // The held decoders keep their old values here; they change when a MSG_DEC_DECODER_MODIFIED
  // message arrives.
  m_changes.Clear();
}

void CDMDecoderList::SendCommand(uint16_t nMessageId, uint32_t nDecoderId) {
  if (!m_decoders.Lookup(nDecoderId)) return;
  std::unique_ptr<CMessage> pMessage = m_pComm->NewRequest(nMessageId);
  pMessage->WriteUInt(nDecoderId);
  if (m_pModule) m_pModule->KernelSendMessage(pMessage.release());
}

// --- messages from the decoder module ------------------------------------------------------

void CDMDecoderList::OnDecoderList(CMessage& message) {
  // The whole list is checked before the first decoder changes.
  const uint32_t nStart = message.GetPosition();
  const int32_t nCount = message.GetInt();
  CDMDecoder scratch;
  // A failed stream ends the loop early, so a count of 1000000 followed by only two entries stops
  // after the third attempt; a zero or negative count reads no entry.
  for (int32_t i = 0; i < nCount && !message.IsFailed(); ++i) {
    message.GetUInt();
    if (scratch.Read(message)) scratch.ReadState(message);
  }
  if (message.IsFailed()) {
    LogDroppedDecoderMessage(m_pModule, message, "the decoder list does not decode");
    return;
  }
  // Back to the count for the second pass, which leaves the cursor behind the last entry's state.
  message.Seek(nStart);
  message.GetInt();
  for (int32_t i = 0; i < nCount; ++i) StoreDecoder(message, true);
}

void CDMDecoderList::OnDecoderAdded(CMessage& message) {
  const uint32_t nStart = message.GetPosition();
  message.GetUInt();
  CDMDecoder scratch;
  // StoreDecoder creates a decoder before it reads the fields, so a short record has to be caught
  // here. A missing id is caught too, since Read returns false on a stream that has already
  // failed.
  if (!scratch.Read(message)) {
    LogDroppedDecoderMessage(m_pModule, message, "the decoder record does not decode");
    return;
  }
  message.Seek(nStart);
  CDMDecoder* pDecoder = StoreDecoder(message, false);
  m_pComm->NotifyObservers([pDecoder](CDMCommObserver& observer) { observer.OnDecoderAdded(pDecoder); });
}

void CDMDecoderList::OnDecoderModified(CMessage& message) {
  uint32_t nDecoderId = 0;
  if (!ReadLeadingId(m_pModule, message, nDecoderId)) return;
  CDMDecoder* pDecoder = m_decoders.Lookup(nDecoderId);
  if (!pDecoder) return;
  // Read overwrites the decoder in place, so the values to compare are saved first.
  const int32_t nOldPort = pDecoder->GetPortId();
  const int32_t nOldTimeline = pDecoder->GetAssignedTimeline();
  const int32_t nOldWord8 = pDecoder->GetWord8();
  if (!pDecoder->Read(message)) {
    LogDroppedDecoderMessage(m_pModule, message, "the decoder record does not decode");
    return;
  }
  // Decided before any observer runs, so what one of them changes cannot alter the calls.
  const bool bPortChanged = pDecoder->GetPortId() != nOldPort;
  // A new port counts as a change of both values: going from port 3 to 4 with timeline 7 unchanged
  // still calls OnDecoderValueChanged, with 7 as the old value.
  const bool bTimelineChanged = bPortChanged || pDecoder->GetAssignedTimeline() != nOldTimeline;
  const bool bWord8Changed = bPortChanged || pDecoder->GetWord8() != nOldWord8;
  m_pComm->NotifyObservers([pDecoder](CDMCommObserver& observer) { observer.OnDecoderModified(pDecoder); });
  if (bTimelineChanged)
    m_pComm->NotifyObservers([pDecoder, nOldTimeline](CDMCommObserver& observer) {
      observer.OnDecoderValueChanged(pDecoder, static_cast<uint32_t>(nOldTimeline));
    });
  if (bWord8Changed)
    m_pComm->NotifyObservers([pDecoder, nOldWord8](CDMCommObserver& observer) {
      // An old value of -1, the default of word 8, arrives as 0xFFFFFFFF.
      observer.OnDecoderReferenceChanged(pDecoder, static_cast<uint32_t>(nOldWord8));
    });
}

void CDMDecoderList::OnDecoderState(CMessage& message) {
  uint32_t nDecoderId = 0;
  if (!ReadLeadingId(m_pModule, message, nDecoderId)) return;
  CDMDecoder* pDecoder = m_decoders.Lookup(nDecoderId);
  if (!pDecoder) return;
  if (!pDecoder->ReadState(message)) {
    LogDroppedDecoderMessage(m_pModule, message, "the decoder state does not decode");
    return;
  }
  m_pComm->NotifyObservers([pDecoder](CDMCommObserver& observer) { observer.OnDecoderState(pDecoder); });
}

CDMDecoder* CDMDecoderList::StoreDecoder(CMessage& message, bool bWithState) {
  const uint32_t nDecoderId = message.GetUInt();
  CDMDecoder* pDecoder = m_decoders.Lookup(nDecoderId);
  if (!pDecoder) {
    auto pNew = std::make_unique<CDMDecoder>();
    pNew->SetId(nDecoderId);
    // The map owns the decoder and the order vector borrows it. An id listed twice finds the
    // decoder made for its first entry, which is refreshed and keeps its place.
    m_decoders.SetAt(nDecoderId, pNew.get());
    m_order.Add(pNew.get());
    pDecoder = pNew.release();
  }
  pDecoder->Read(message);
  if (bWithState) pDecoder->ReadState(message);
  return pDecoder;
}
