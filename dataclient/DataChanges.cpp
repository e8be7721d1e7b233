// The data client's upload of the owning module's change records.
#include "dataclient/Data.h"
#include "dataclient/PassingList.h"
#include "kernel/BaseModule.h"
#include "kernel/MessageIds.h"

namespace {

// Drains the module's pending change records into one request per record for the Data Manager.
// SendChanges is the way in: while the client is unbound or unregistered it leaves the records
// where they are and returns false. Otherwise it goes kind by kind, and for tracks, events, runs
// and merges the held objects commit their own changes right after the records of their kind.
// Within a kind, additions go out before modifications, and the record list is emptied after both.
constexpr uint8_t kChangesPriorityWarning = 50;

}  // namespace

template <class TVector>
void CData::SendRecords(TVector& records, uint16_t nAddedId, uint16_t nModifiedId, int64_t nInnerId) {
  for (auto* pRecord : records.GetNew()) {
    std::unique_ptr<CMessage> pMessage = NewRequest(nAddedId);
    pMessage->m_nInnerId = nInnerId;
    pRecord->Serialize(*pMessage, false);
    Send(std::move(pMessage));
  }
  for (auto* pRecord : records.GetChanged()) {
    std::unique_ptr<CMessage> pMessage = NewRequest(nModifiedId);
    pMessage->m_nInnerId = nInnerId;
    pRecord->Serialize(*pMessage, false);
    Send(std::move(pMessage));
  }
  // List 3 of these kinds goes unsent: removals are changes of the deleted flag.
  records.Clear();
}

void CData::SendFieldChanges(int64_t nInnerId) {
  CModifyFieldVector& records = GetFieldChanges();
  for (CModifyField* pRecord : records.GetNew()) {
    std::unique_ptr<CMessage> pMessage = NewRequest(MSG_FIELD_ADDED);
    pMessage->m_nInnerId = nInnerId;
    pMessage->WriteUInt(pRecord->GetListKind());
    pRecord->Serialize(*pMessage, false);
    Send(std::move(pMessage));
  }
  for (CModifyField* pRecord : records.GetChanged()) {
    std::unique_ptr<CMessage> pMessage = NewRequest(MSG_FIELD_MODIFIED);
    pMessage->m_nInnerId = nInnerId;
    // A definition is addressed by list kind and position, so both go ahead of the record;
    // OnFieldModified reads them back in this order.
    pMessage->WriteUInt(pRecord->GetListKind());
    pMessage->WriteUInt(static_cast<uint32_t>(pRecord->GetIndex()));
    pRecord->Serialize(*pMessage, false);
    Send(std::move(pMessage));
  }
  records.Clear();
}

// True means that the records were handed to Send and their lists emptied, not that the Data
// Manager applied them.
bool CData::SendChanges(int64_t nUserValue) {
  if (!IsBound() || !m_bRegistered) {
    // Nobody would apply them; they wait for a Data Manager, or go when the client unbinds.
    if (HasPendingChanges() && m_pModule)
      m_pModule->Log("datachanges", "Changes kept: no Data Manager is registered", kChangesPriorityWarning, 0);
    return false;
  }
  SendRecords(m_trackChanges, MSG_TRACK_ADDED, MSG_TRACK_MODIFIED, nUserValue);
  // Runs after SendRecords, so new tracks are sent before the held tracks commit anything.
  for (const auto& entry : m_tracks) entry.second->CommitChanges(nUserValue);
  SendRecords(m_eventChanges, MSG_EVENT_ADDED, MSG_EVENT_MODIFIED, nUserValue);
  for (const auto& entry : m_events) entry.second->CommitChanges(nUserValue);
  SendRecords(m_runChanges, MSG_RUN_ADDED, MSG_RUN_MODIFIED, nUserValue);
  for (const auto& entry : m_runs) entry.second->CommitChanges(nUserValue);
  SendRecords(m_mergeChanges, MSG_MERGE_ADDED, MSG_MERGE_MODIFIED, nUserValue);
  for (const auto& entry : m_merges) entry.second->CommitChanges(nUserValue);
  SendRecords(m_translationChanges, MSG_TX_TRANSLATION_ADDED, MSG_TX_TRANSLATION_MODIFIED, nUserValue);
  SendRecords(m_championshipChanges, MSG_CHAMPIONSHIP_ADDED, MSG_CHAMPIONSHIP_MODIFIED, nUserValue);
  SendFieldChanges(nUserValue);
  m_pPassings->SendChanges(0);
  return true;
}
