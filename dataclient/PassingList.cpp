#include "dataclient/PassingList.h"

#include <iterator>
#include <memory>

#include "dataclient/DataLog.h"
#include "kernel/BaseModule.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"
#include "model/BinaryFields.h"
#include "model/DataClient.h"
#include "model/Subjects.h"

namespace {

constexpr uint32_t kIdSize = sizeof(int32_t);

bool IsDroppedKind(uint8_t nBits) {
  return (nBits & CBasePassing::kKindMask) == CDataPassingList::kDroppedKind;
}

}  // namespace

CDataPassingList::CDataPassingList(CBaseModule* pModule, CDataClient* pData, CPassingsSubject* pSubject)
    : m_pModule(pModule), m_pData(pData), m_pSubject(pSubject) {}

CDataPassingList::~CDataPassingList() { DeleteAll(); }

void CDataPassingList::DeleteAll() { m_passings.DeleteAll(); }

bool CDataPassingList::CheckEntries(CMessage& message, uint32_t nCount) {
  // A passing's binary form has one size (kBinarySize, id included) whatever it holds, so the
  // entries decode whole exactly when their bytes are there; no trial decode of each.
  return !message.IsFailed() && nCount <= message.GetRemaining() / kEntrySize;
}

void CDataPassingList::ReadEntries(CMessage& message, uint32_t nCount, bool bFilter,
                                   CObjectVector<CBasePassing>& added, CObjectVector<CBasePassing>& changed) {
  const bool bUtc = m_pSubject && m_pSubject->IsUtc();
  for (uint32_t i = 0; i < nCount; ++i) {
    const int32_t nId = message.GetInt();
    const uint32_t nRecord = message.GetPosition();
    // The kind bits are the record's first byte.
    if (bFilter && IsDroppedKind(message.GetData()[nRecord])) {
      message.Seek(nRecord + kEntrySize - kIdSize);
      continue;
    }
    // New passings come with ids above all held ones: only an id up to the highest is looked up.
    const bool bAbove = m_passings.GetCount() == 0 || nId > std::prev(m_passings.end())->first;
    if (CBasePassing* pHeld = bAbove ? nullptr : m_passings.Lookup(nId)) {
      ReadBinaryWhole(*pHeld, message);
      pHeld->CalculateTimeOfDay(bUtc);
      // Named twice in one message, it is still one passing told once.
      changed.Add(pHeld, true);
      continue;
    }
    auto pPassing = std::make_unique<CBasePassing>(nId);
    ReadBinaryWhole(*pPassing, message);
    pPassing->CalculateTimeOfDay(bUtc);
    m_passings.SetAt(nId, pPassing.get());
    added.Add(pPassing.release());
  }
}

void CDataPassingList::OnPassingsAdded(CMessage& message) {
  const int32_t nCount = message.GetInt();
  if (message.IsFailed() || nCount < 0) return Drop(message, "the passing count is missing or negative");
  if (!CheckEntries(message, static_cast<uint32_t>(nCount))) return Drop(message, "the passings do not decode");
  CObjectVector<CBasePassing> added, changed;
  ReadEntries(message, static_cast<uint32_t>(nCount), true, added, changed);
  if (!m_pSubject) return;
  const int64_t nTag = message.m_nInnerId;
  if (message.m_nId == MSG_RUN_PASSINGS) {
    m_pSubject->Notify(kChangeAll, nullptr, nTag);
    return;
  }
  if (added.GetCount() > 0 || changed.GetCount() == 0) m_pSubject->Notify(kChangeAdded, &added, nTag);
  if (changed.GetCount() > 0) m_pSubject->Notify(kChangeModified, &changed, nTag);
}

void CDataPassingList::OnPassingsModified(CMessage& message) {
  const uint32_t nCount = message.GetUInt();
  if (message.IsFailed()) return Drop(message, "the passing count is missing");
  if (!CheckEntries(message, nCount)) return Drop(message, "the passings do not decode");
  CObjectVector<CBasePassing> added, changed;
  ReadEntries(message, nCount, false, added, changed);
  if (!m_pSubject) return;
  if (added.GetCount() > 0) m_pSubject->Notify(kChangeAdded, &added, message.m_nInnerId);
  if (changed.GetCount() > 0) m_pSubject->Notify(kChangeModified, &changed, message.m_nInnerId);
}

void CDataPassingList::GetPassings(CObjectVector<CBasePassing>& passings, int32_t nCompetitorId) {
  passings.RemoveAll();
  for (const auto& entry : m_passings)
    if (nCompetitorId == -1 || entry.second->GetCompetitorId() == nCompetitorId) passings.Add(entry.second);
}

void CDataPassingList::SendChanges(int64_t /*nTag*/) {
  // Unbound, nobody could apply them; they wait for the next commit or for the client to
  // drop them when it unbinds.
  if (!m_pData || !m_pData->IsBound() || !m_pModule) return;
  const int32_t nRunId = m_pSubject ? static_cast<int32_t>(m_pSubject->GetRunId()) : -1;
  const struct {
    const CObjectVector<CModifyPassing>& records;
    uint16_t nId;
  } lists[] = {{m_changes.GetNew(), MSG_PASSINGS_ADDED}, {m_changes.GetChanged(), MSG_PASSING_MODIFIED}};
  for (const auto& list : lists) {
    if (list.records.GetCount() == 0) continue;
    std::unique_ptr<CMessage> pMessage = m_pData->NewRequest(list.nId);
    pMessage->m_nInnerId = 0;
    pMessage->WriteInt(nRunId);
    pMessage->WriteInt(list.records.GetCount());
    for (CModifyPassing* pRecord : list.records) pRecord->Serialize(*pMessage, false);
    m_pModule->KernelSendMessage(pMessage.release());
  }
  m_changes.Clear();
}

void CDataPassingList::Drop(const CMessage& message, const char* pszWhy) {
  LogDroppedDataMessage(m_pModule, message, pszWhy);
}
