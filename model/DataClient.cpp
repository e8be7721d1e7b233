/*
 * Walks from an event to its root, queues field definition changes and sends a track's removal
 * requests. The walk relies on the derived client's FindEvent; the queue only collects records,
 * each tagged with its list kind. CTrackRequests builds its messages through the data client's
 * NewRequest and sends them through the module, leaving the track unchanged.
 */
#include "model/DataClient.h"

#include <set>

#include "kernel/BaseModule.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"

CDataClient::~CDataClient() = default;

CBaseEvent* CDataClient::FindRootEvent(CBaseEvent* pEvent) {
  std::set<const CBaseEvent*> seen;
  while (pEvent && pEvent->GetParentId() != -1) {
    // A second visit means the parents form a circle: 5 to 7 to 5 stops here instead of looping
    // forever.
    if (!seen.insert(pEvent).second) return nullptr;
    pEvent = FindEvent(pEvent->GetParentId());
  }
  return pEvent;
}

CModifyField* CDataClient::NewField(uint32_t nListKind) {
  CModifyField* pRecord = m_fieldChanges.AddNew();
  pRecord->SetListKind(nListKind);
  return pRecord;
}

CModifyField* CDataClient::ModifyField(uint32_t nListKind, int32_t nIndex) {
  CObjectVector<CBaseField>* pList = GetFieldList(nListKind);
  if (!pList) return nullptr;
  CBaseField* pField = pList->ElementAt(nIndex);
  if (!pField) return nullptr;
  CModifyField* pRecord = m_fieldChanges.AddChanged(*pField);
  pRecord->SetListKind(nListKind);
  int32_t nPosition = 0;
  // The position is counted by finding the definition itself in the list, not copied from nIndex.
  for (const CBaseField* p : *pList) {
    if (p == pField) break;
    ++nPosition;
  }
  pRecord->SetIndex(nPosition);
  return pRecord;
}

void CTrackRequests::RequestRemoveTimeline(const CBaseTimeline& timeline) {
  if (!m_pData) return;
  std::unique_ptr<CMessage> pMessage = m_pData->NewRequest(MSG_TIMELINE_REMOVED);
  pMessage->WriteInt(m_track.GetId());
  pMessage->WriteInt(timeline.GetId());
  Send(std::move(pMessage));
}

void CTrackRequests::RequestRemoveSection(const CBaseSection& section) {
  if (!m_pData) return;
  std::unique_ptr<CMessage> pMessage = m_pData->NewRequest(MSG_SECTION_REMOVED);
  pMessage->WriteInt(m_track.GetId());
  pMessage->WriteByte(section.GetId());
  Send(std::move(pMessage));
}

void CTrackRequests::Send(std::unique_ptr<CMessage> pMessage) {
  if (m_pModule && pMessage) m_pModule->KernelSendMessage(pMessage.release());
}
