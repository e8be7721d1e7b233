// The Data Manager's message dispatch: the table from id to handler, the subscription
// handlers, the routes by owner id and the snapshot.
#include <algorithm>
#include <cstdio>
#include <string>

#include "dataclient/DMComm.h"
#include "datamanager/DataManager.h"
#include "datamanager/DMPassingList.h"
#include "datamanager/DMRunList.h"
#include "datamanager/DataProtocol.h"
#include "foundation/DebugPrint.h"
#include "foundation/ZBBuffer.h"
#include "kernel/ClientList.h"
#include "kernel/MessageIds.h"
#include "kernel/ModuleContainer.h"

namespace {

// Owner-id bits of the container requests.
constexpr uint32_t kRunBit = 0x40000000;
constexpr uint32_t kMergeBit = 0x20000000;
constexpr int32_t kRawPassingRange = -1;

void ReportNotImplemented(const CMessage& message) { DebugPrint("%s", FormatNotImplemented(message).c_str()); }

}  // namespace

const CDataManager::SDispatchRow* CDataManager::FindDispatchRow(uint16_t nId) {
  // One row per id range, ascending. A list row passes the list's reply on only where the
  // protocol answers the request.
  static const SDispatchRow kRows[] = {
      {MSG_SUBSCRIBE, MSG_SUBSCRIBE, &CDataManager::OnHello, kDMListCount, true},
      {MSG_UNSUBSCRIBE, MSG_UNSUBSCRIBE, &CDataManager::OnUnregister, kDMListCount, false},
      {MSG_ALL_DATA, MSG_ALL_DATA, &CDataManager::OnRegister, kDMListCount, true},
      {MSG_BACKUP, MSG_BACKUP, &CDataManager::OnBackup, kDMListCount, true},
      {MSG_RESTORE, MSG_RESTORE, &CDataManager::OnRestore, kDMListCount, false},
      {MSG_FIELD_ADDED, MSG_FIELD_MODIFIED, &CDataManager::OnFieldDefinition, kDMListCount, false},
      {MSG_TRACK_ADDED, MSG_SECTION_REMOVED, nullptr, kTrackList, true},
      {MSG_EVENT_ADDED, MSG_EVENT_RELEASE, nullptr, kEventList, true},
      {MSG_RUN_ADDED, MSG_RANGE_REMOVED, nullptr, kRunList, true},
      {MSG_ANNOUNCEMENT_ADDED, MSG_ANNOUNCEMENT_REMOVED, &CDataManager::RouteToResultHolder, kDMListCount, false},
      {MSG_RUN_SUBSCRIBE, MSG_RUN_RELEASE, nullptr, kRunList, true},
      {MSG_MERGE_ADDED, MSG_MERGE_RELEASE, nullptr, kMergeList, true},
      {MSG_COMPETITOR_ADDED, MSG_COMPETITOR_REMOVED, &CDataManager::RouteToOwner, kDMListCount, false},
      {MSG_RUN_PASSINGS, MSG_RUN_PASSINGS, &CDataManager::OnPassingRange, kDMListCount, true},
      {MSG_PASSINGS_ADDED, MSG_PASSING_MODIFIED, nullptr, kPassingList, false},
      {MSG_RUN_PASSINGS_RELEASE, MSG_RUN_PASSINGS_RELEASE, nullptr, kRunList, true},
      {116, 117, nullptr, kPassingList, true},
      {MSG_TX_TRANSLATION_ADDED, MSG_TX_TRANSLATION_REMOVED, nullptr, kTxTranslationList, true},
      {MSG_CHAMPIONSHIP_ADDED, MSG_CHAMPIONSHIP_REMOVED, nullptr, kChampionshipList, true},
      {MSG_OPTION_ADDED, MSG_OPTION_REMOVED, nullptr, kSettingList, true},
      {MSG_EVENT_GROUPS_IMPORT, MSG_EVENT_GROUPS_EXPORT, nullptr, kEventXml, true},
      {MSG_CATEGORY_ADDED, MSG_CATEGORY_REMOVED, &CDataManager::RouteToOwner, kDMListCount, false},
  };
  for (const SDispatchRow& row : kRows)
    if (nId >= row.nFirst && nId <= row.nLast) return &row;
  return nullptr;
}

std::unique_ptr<CMessage> CDataManager::HandleMessage(CMessage& message) {
  if (message.m_nId == kSavePoint && m_pContainer && message.m_From == m_pContainer->GetAddress()) {
    m_bSavePointPosted = false;
    EndBatch();
    return nullptr;
  }
  const bool bDecoderData = message.m_From.nModuleId == CDMComm::kDecoderModuleId;
  // A subscription, the snapshot and a request refused at the door change nothing.
  const bool bReadOnly = !bDecoderData && (message.m_nId == MSG_SUBSCRIBE || message.m_nId == MSG_UNSUBSCRIBE ||
                                           message.m_nId == MSG_ALL_DATA || !IsAcceptedClient(message.m_From));
  // A change that nobody waits for joins the batch: its save and its messages wait for the
  // save point behind the requests queued with it. The decoder module's passings join a batch
  // that is open (stored at once, announced with it) but never open one. Everything else is
  // handled after what the batch holds is saved and sent, so what leaves keeps the order of
  // what came.
  // A restore replaces the files: what the batch changed must be in them first, so that the
  // folder that keeps them holds everything announced before it.
  const bool bJoins = m_pContainer && message.m_nId != MSG_RESTORE &&
                      (bDecoderData ? m_nBatched > 0 : !bReadOnly && !message.m_bWantsReply);
  if (!bJoins) EndBatch();
  ++m_nHolding;
  CDMRunList* pRuns = GetRunList();
  const bool bPlacement = pRuns && !bDecoderData && !bReadOnly && CDMRunList::ChangesPlacement(message.m_nId);
  // A start or stop names the records before it: those waiting for the disk go first, with the
  // run list that the consoles' passings among them wait for.
  if (bPlacement)
    if (CDMPassingList* pPassings = GetPassingList()) pPassings->WriteWaiting();
  const SSendMark sends = MarkSends();
  CDMRunList::SPlacementMark mark;
  if (bPlacement) mark = pRuns->MarkPlacement(message);
  std::unique_ptr<CMessage> pReply = Dispatch(message);
  if (pRuns && pRuns->PlacementChanged(mark)) {
    // A run's start, stop or ranges decide where passings belong: answered only once on disk.
    if (!SavePlacementChange([&] { pRuns->UndoRequest(mark); })) {
      DropSendsSince(sends);
      pReply.reset();
      RefuseChange(message,
                   "the run list cannot be written, and a run's start, stop or ranges must be on disk before they "
                   "count");
    }
    m_bBatchChanged = false;
  } else if (bJoins) {
    m_bBatchChanged = true;
    if (pReply) m_heldSends.push_back(std::move(pReply));
    if (!m_bSavePointPosted) {
      m_bSavePointPosted = true;
      ThreadSendMessage(new CMessage(kSavePoint, CModuleAddress()));
    }
    --m_nHolding;
    if (++m_nBatched >= kMaxBatch) EndBatch();
    UpdateRetryTicks();
    return nullptr;
  } else if (bDecoderData ? !m_bRunsUnsaved && pRuns && pRuns->HasUnsavedChanges() : !bReadOnly) {
    // A passing batch changes the runs rarely (a competitor added automatically); checking them
    // costs a walk over the runs, saving them a file write.
    SaveChanges();
  }
  --m_nHolding;
  m_nBatched = 0;
  ReleaseSends();
  UpdateRetryTicks();
  // The reply leaves last: the container posts it.
  return pReply;
}

void CDataManager::EndBatch() {
  if (m_bBatchChanged) SaveChanges();
  m_bBatchChanged = false;
  m_nBatched = 0;
  if (m_nHolding == 0) ReleaseSends();
}

void CDataManager::KernelSendMessage(CMessage* pMessage) {
  if ((m_nHolding > 0 || m_nBatched > 0) && pMessage) {
    m_heldSends.emplace_back(pMessage);
    return;
  }
  CBaseModule::KernelSendMessage(pMessage);
}

void CDataManager::ReleaseSends() {
  std::vector<SHeldLog> logs;
  logs.swap(m_heldLogs);
  for (const SHeldLog& log : logs) Log(log.strLabel, log.strText, log.nPriority, log.nUserValue);
  std::vector<std::unique_ptr<CMessage>> sends;
  sends.swap(m_heldSends);
  for (std::unique_ptr<CMessage>& p : sends) CBaseModule::KernelSendMessage(std::move(p));
}

void CDataManager::DropSendsSince(const SSendMark& mark) {
  m_heldLogs.resize(std::min(mark.nLogs, m_heldLogs.size()));
  if (mark.nSends >= m_heldSends.size()) return;
  m_heldSends.erase(std::remove_if(m_heldSends.begin() + static_cast<std::ptrdiff_t>(mark.nSends), m_heldSends.end(),
                                   [](const std::unique_ptr<CMessage>& p) { return p->m_nId != MSG_DEC_PASSINGS_STORED; }),
                    m_heldSends.end());
}

std::unique_ptr<CMessage> CDataManager::Dispatch(CMessage& message) {
  message.Rewind();
  // Decoder data, not this protocol; the client takes it only from its bound decoder module.
  if (message.m_From.nModuleId == CDMComm::kDecoderModuleId) {
    if (m_pDMComm) m_pDMComm->OnMessage(message);
    return nullptr;
  }
  if (message.m_nId != MSG_SUBSCRIBE && message.m_nId != MSG_UNSUBSCRIBE && !IsAcceptedClient(message.m_From)) {
    // A client of another protocol version, or none at all, must not read or change the data.
    const bool bListed = m_pClients && m_pClients->FindClient(message);
    char sz[64];
    std::snprintf(sz, sizeof sz, "did not subscribe with protocol 0x%08X", static_cast<unsigned>(kDataProtocolWord));
    DropRequest(message, bListed ? std::string(sz) : std::string("not a subscribed client"));
    return nullptr;
  }
  const SDispatchRow* pRow = FindDispatchRow(message.m_nId);
  if (!pRow) {
    ReportNotImplemented(message);
    return nullptr;
  }
  if (pRow->pfnHandler) return (this->*pRow->pfnHandler)(message);
  std::unique_ptr<CMessage> pReply = ToList(pRow->eList, message);
  return pRow->bReturnsReply ? std::move(pReply) : nullptr;
}

std::unique_ptr<CMessage> CDataManager::ToList(EDMList eList, CMessage& message) {
  CDMList* pList = GetList(eList);
  if (!pList) {
    ReportNotImplemented(message);
    return nullptr;
  }
  message.Rewind();
  return pList->OnMessage(message);
}

bool CDataManager::PeekOwnerId(CMessage& message, int32_t& nId) {
  message.Rewind();
  if (message.GetRemaining() < sizeof(int32_t)) {
    DropRequest(message, "no owner id");
    return false;
  }
  nId = message.GetInt();
  message.Rewind();
  return true;
}

// --- subscription ----------------------------------------------------------------------------

std::unique_ptr<CMessage> CDataManager::OnHello(CMessage& message) {
  message.GetUInt();  // the client kind, not used
  const uint32_t nWord = message.GetUInt();
  if (message.IsFailed()) {
    DropRequest(message, "cut short");
    return nullptr;
  }
  // Listed either way: a refused client still hears every broadcast.
  if (m_pClients) m_pClients->AddClient(message);
  const bool bMatches = nWord == kDataProtocolWord;
  SetAccepted(message.m_From, bMatches);
  if (!bMatches) return std::make_unique<CMessage>(MSG_VERSION_REFUSED, message);
  auto pReply = std::make_unique<CMessage>(MSG_SUBSCRIBE, message);
  pReply->WriteString(GetHostName());
  return pReply;
}

std::unique_ptr<CMessage> CDataManager::OnUnregister(CMessage& message) {
  if (m_pClients) m_pClients->RemoveClient(message);
  SetAccepted(message.m_From, false);
  return nullptr;
}

std::unique_ptr<CMessage> CDataManager::OnRegister(CMessage& message) {
  auto pReply = std::make_unique<CMessage>(MSG_ALL_DATA, message);
  WriteSnapshot(*pReply);
  return pReply;
}

void CDataManager::WriteSnapshot(CZBBuffer& buffer) const {
  // Tracks, events, runs, then the shared competitor fields.
  m_pFields->WriteDefinitions(buffer);
  for (EDMList eList : {kTrackList, kEventList, kRunList, kMergeList, kTxTranslationList, kChampionshipList,
                        kSettingList})
    WriteListPart(eList, buffer);
}

void CDataManager::WriteListPart(EDMList eList, CZBBuffer& buffer) const {
  if (const CDMList* pList = GetList(eList))
    pList->WriteSnapshot(buffer);
  else
    buffer.WriteUInt(0);
}

// --- routes ----------------------------------------------------------------------------------

std::unique_ptr<CMessage> CDataManager::OnPassingRange(CMessage& message) {
  int32_t nRunId = 0;
  if (!PeekOwnerId(message, nRunId)) return nullptr;
  // -1 asks for a raw range of the passing file, which the passing list reads.
  return ToList(nRunId == kRawPassingRange ? kPassingList : kRunList, message);
}

std::unique_ptr<CMessage> CDataManager::RouteToOwner(CMessage& message) {
  int32_t nOwnerId = 0;
  if (!PeekOwnerId(message, nOwnerId)) return nullptr;
  const uint32_t nBits = static_cast<uint32_t>(nOwnerId);
  ToList(nOwnerId < 0 ? kEventList : (nBits & kRunBit) ? kRunList : kMergeList, message);
  return nullptr;
}

std::unique_ptr<CMessage> CDataManager::RouteToResultHolder(CMessage& message) {
  int32_t nOwnerId = 0;
  if (!PeekOwnerId(message, nOwnerId)) return nullptr;
  const uint32_t nBits = static_cast<uint32_t>(nOwnerId);
  if (nBits & kRunBit)
    ToList(kRunList, message);
  else if (nBits & kMergeBit)
    ToList(kMergeList, message);
  else
    DropRequest(message, "its owner is neither a run nor a merge");
  return nullptr;
}
