#pragma once
#include <cstdint>
#include <memory>

#include "foundation/ObjectMap.h"
#include "foundation/ObjectVector.h"
#include "model/DMDecoder.h"

class CBaseModule;
class CDMCommClient;
class CMessage;

// A module's copy of the decoder module's decoders. Its client of the decoder module hands it
// every decoder message (MSG_DEC_DECODER_LIST, _ADDED, _MODIFIED, _STATE) and every status
// report; the list applies them, tells the client's observers, sends the module's decoder
// commands at once and queues its decoder changes until they are committed.
//
// The list keeps the decoders by id and in the order they first appeared. A decoder stays,
// at the same address and with its status history, from its first list or add message until
// the list is cleared: no message removes a single decoder, and a repeated one is refreshed in
// place.
//
// A message that does not decode whole is dropped with a log item and changes nothing; after
// a decoder list that was dropped the message stream is left failed, so that the client does
// not read the time-base settings that follow it. Requests leave through the module's
// KernelSendMessage, addressed by the client. The module and the client must outlive the
// list. Everything runs on the module's thread.
class CDMDecoderList {
 public:
  CDMDecoderList(CBaseModule* pModule, CDMCommClient* pComm);
  CDMDecoderList(const CDMDecoderList&) = delete;
  CDMDecoderList& operator=(const CDMDecoderList&) = delete;
  // Frees the decoders and the pending changes, unsent.
  virtual ~CDMDecoderList();

  // MSG_DEC_DECODER_LIST (leaving the cursor after the decoders, where the time-base
  // settings begin), _ADDED, _MODIFIED and _STATE; other ids are ignored.
  void OnMessage(CMessage& message);
  // Asks for the decoder list (MSG_DEC_DECODER_LIST, no payload).
  void RequestDecoders();
  // Deletes every decoder, telling nobody.
  void Clear();
  // Adds the report to the history of the decoder it names (found through the client); a
  // report for a decoder the client does not hold is dropped. True when it was added.
  bool OnDecoderStatus(const CDMStatus& status);

  // The decoder with that id, or null.
  CDMDecoder* FindDecoder(uint32_t nDecoderId) const { return m_decoders.Lookup(nDecoderId); }
  // The decoders in the order they first appeared; null at the end.
  CDMDecoder* GetFirstDecoder() { return m_order.GetFirst(); }
  CDMDecoder* GetNextDecoder() { return m_order.GetNext(); }
  const CObjectVector<CDMDecoder>& GetDecoders() const { return m_order; }
  int GetDecoderCount() const { return m_order.GetCount(); }

  // A copy of a known decoder, queued as a change; null for an unknown id.
  CModifyDecoder* ModifyDecoder(uint32_t nDecoderId);
  // MSG_DEC_POWER_OFF, MSG_DEC_RESET_DECODER and MSG_DEC_CLEAR_DECODER with the id, sent at
  // once for a known decoder; nothing for an unknown one.
  void PowerOffDecoder(uint32_t nDecoderId);
  void ResetDecoder(uint32_t nDecoderId);
  void ClearDecoderPassings(uint32_t nDecoderId);
  // One MSG_DEC_DECODER_MODIFIED request (the change-request form) per changed decoder, in
  // the order queued; then the queue is empty. Clients never add decoders.
  void CommitChanges();
  CModifyDecoderVector& GetChanges() { return m_changes; }

 private:
  void OnDecoderList(CMessage& message);
  void OnDecoderAdded(CMessage& message);
  void OnDecoderModified(CMessage& message);
  void OnDecoderState(CMessage& message);
  // Reads one id and full record (and for a list entry the state) into the decoder held
  // under that id, or into a new decoder stored and appended in arrival order. The entry
  // must already be known to decode.
  CDMDecoder* StoreDecoder(CMessage& message, bool bWithState);
  void SendCommand(uint16_t nMessageId, uint32_t nDecoderId);

  CBaseModule* m_pModule;
  CDMCommClient* m_pComm;
  CObjectMap<uint32_t, CDMDecoder> m_decoders;
  CObjectVector<CDMDecoder> m_order;
  CModifyDecoderVector m_changes;
};
