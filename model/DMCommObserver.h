#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/ObjectVector.h"

class CBasePassing;
class CDMCommClient;
class CDMDecoder;
class CDMPingBox;
class CDMPort;
class CDMStatus;
class CDecoderExtendedInfo;
class CDecoderExtendedStatus;
class CQXAppliance;

// What a module hears of its client of the decoder module. Any number of observers may watch
// one client, and one observer several clients. Every operation does nothing unless a module
// overrides it; each is called on the thread of the module that owns the client, after the
// client's copy was updated (a port or appliance that goes is still valid during its call).
// Records passed in belong to the client and live at least for the call.
//
// The virtual operations are, after the destructor and in this order, the 33 slots below.
class CDMCommObserver {
 public:
  CDMCommObserver() = default;
  CDMCommObserver(const CDMCommObserver&) = delete;
  CDMCommObserver& operator=(const CDMCommObserver&) = delete;
  // Detaches from every client it still watches.
  virtual ~CDMCommObserver();

  // 1: the decoder module refused the subscription's protocol version.
  virtual void OnRefused() {}
  // 2: the subscription was accepted and the client asked for the module's data.
  virtual void OnReady() {}
  // 3: the client lost its decoder module; its copies are empty.
  virtual void OnNotReady() {}
  // 4 to 7: the port list.
  virtual void OnPortsLoaded() {}
  virtual void OnPortAdded(CDMPort* /*pPort*/) {}
  virtual void OnPortModified(CDMPort* /*pPort*/) {}
  virtual void OnPortRemoved(CDMPort* /*pPort*/) {}
  // 8: the decoder list and the time-base settings were read.
  virtual void OnDecodersLoaded() {}
  // 9: a new or an already known decoder was added.
  virtual void OnDecoderAdded(CDMDecoder* /*pDecoder*/) {}
  // 10: a decoder was changed.
  virtual void OnDecoderModified(CDMDecoder* /*pDecoder*/) {}
  // 11: after 10, when the decoder's assigned timeline or port changed; with the assigned
  // timeline it had before.
  virtual void OnDecoderValueChanged(CDMDecoder* /*pDecoder*/, uint32_t /*nPrevious*/) {}
  // 12: after 10 (and 11), when the decoder's word 8 or port changed; with the word 8 it had
  // before.
  virtual void OnDecoderReferenceChanged(CDMDecoder* /*pDecoder*/, uint32_t /*nPrevious*/) {}
  // 13: a decoder's state values were read.
  virtual void OnDecoderState(CDMDecoder* /*pDecoder*/) {}
  // 14: no message calls it.
  virtual void OnDecoderText(uint32_t /*nValue1*/, uint32_t /*nValue2*/, std::string /*strText*/) {}
  // 15 to 17: ping boxes.
  virtual void OnPingBoxesLoaded() {}
  virtual void OnPingBoxAdded(CDMPingBox* /*pPingBox*/) {}
  virtual void OnPingBoxChanged(CDMPingBox* /*pPingBox*/) {}
  // 18 and 19: no message calls them.
  virtual void OnDecoderBlock(uint32_t /*nDecoderId*/, const std::vector<uint8_t>& /*block*/) {}
  virtual void OnDecoderNumber(uint32_t /*nDecoderId*/, uint32_t /*nValue*/) {}
  // 20: new passings; the client deletes them after the call.
  virtual void OnPassings(CObjectVector<CBasePassing>* /*pPassings*/) {}
  // 21 and 22: the records the decoder module passes through for a decoder.
  virtual void OnDecoderRecord(CDecoderExtendedInfo* /*pInfo*/) {}
  virtual void OnSpecialStatus(CDecoderExtendedStatus* /*pStatus*/) {}
  // 23: a status report, after it was added to its decoder's history.
  virtual void OnDecoderStatus(CDMStatus* /*pStatus*/) {}
  // 24: a batch of parked passings was taken in.
  virtual void OnPassingBatch() {}
  // 25: the three values of MSG_DEC_PASSING_PROGRESS, in order.
  virtual void OnPassingProgress(uint32_t /*nDecoderId*/, uint32_t /*nCount*/, uint32_t /*nTotal*/) {}
  // 26: the two values of MSG_DEC_DECODER_FLAG.
  virtual void OnDecoderFlag(uint8_t /*nValue*/, uint32_t /*nSecondValue*/) {}
  // 27: the millisecond tick count of the server's computer, then the decoder's UTC time.
  virtual void OnDecoderTime(uint32_t /*nTickCount*/, int64_t /*nTime*/) {}
  // 28 to 33: the timing appliance.
  virtual void OnApplianceState(uint32_t /*nState*/) {}
  virtual void OnApplianceConnection(std::string /*strHostName*/, std::string /*strHostAddress*/,
                                     std::string /*strUser*/, std::string /*strPassword*/, uint32_t /*nState*/) {}
  virtual void OnAppliancesLoaded() {}
  virtual void OnApplianceAdded(CQXAppliance* /*pAppliance*/) {}
  virtual void OnApplianceModified(CQXAppliance* /*pAppliance*/) {}
  virtual void OnApplianceRemoved(CQXAppliance* /*pAppliance*/) {}

  // Links both ways; attaching twice leaves one link. Null is ignored.
  void Attach(CDMCommClient* pClient);
  // Unlinks both ways; nothing when not linked.
  void Detach(CDMCommClient* pClient);
  int GetClientCount() const { return m_clients.GetCount(); }
  bool IsAttachedTo(const CDMCommClient* pClient) const { return m_clients.Contains(pClient); }

 private:
  friend class CDMCommClient;

  CObjectVector<CDMCommClient> m_clients;
};
