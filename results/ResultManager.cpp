/*
 * Wires a live data copy, a decoder client, the practice table and the views into one module and
 * routes messages between them. HandleMessage sorts arrivals by the sender's module id: decoder
 * and Data Manager messages feed the live copies, the module's own steps go to merges and views,
 * and the rest counts as client requests. A change travels in a circle: the client's request goes
 * on to the Data Manager, whose broadcast updates the live copy, and callbacks such as OnNotify
 * relay it to the client lists. OnStart makes the parts, so code that may run without them tests
 * the pointers first.
 */
#include "results/ResultManager.h"

#include <atomic>

#include <cstdio>

#include "dataclient/DMComm.h"
#include "dataclient/Data.h"
#include "kernel/MessageIds.h"
#include "kernel/ModuleContainer.h"
#include "kernel/Package.h"
#include "model/BaseChampionship.h"
#include "model/BaseTxTranslation.h"
#include "results/PracticeTable.h"
#include "results/ResultSettings.h"
#include "results/TheMatrix.h"

namespace {

// The ids of the data protocol's change requests, which the Data Manager applies and
// broadcasts: backup and restore, field definitions, tracks with their timelines and
// sections, events, runs with their ranges and announcements, merges with their rows,
// competitors, passing changes, translations, championships, settings, the event XML and
// categories; and MSG_RESULT_ROWS_REMOVED, which the module does not handle itself.
struct SIdRange {
  // Both ends belong to the range; a single id is written with the same value twice.
  uint16_t nFirst, nLast;
};
constexpr SIdRange kForwarded[] = {
    {MSG_BACKUP, MSG_RESTORE},
    {MSG_FIELD_ADDED, MSG_FIELD_MODIFIED},
    {MSG_TRACK_ADDED, MSG_SECTION_REMOVED},
    {MSG_EVENT_ADDED, MSG_EVENT_MODIFIED},
    {MSG_RUN_ADDED, MSG_ANNOUNCEMENT_REMOVED},
    {MSG_MERGE_ADDED, MSG_MERGE_ROWS_REMOVED},
    {MSG_COMPETITOR_ADDED, MSG_COMPETITOR_REMOVED},
    {MSG_PASSING_MODIFIED, MSG_PASSING_MODIFIED},
    {116, 117},
    {MSG_TX_TRANSLATION_ADDED, MSG_TX_TRANSLATION_REMOVED},
    {MSG_CHAMPIONSHIP_ADDED, MSG_CHAMPIONSHIP_REMOVED},
    {MSG_OPTION_ADDED, MSG_OPTION_REMOVED},
    {MSG_EVENT_GROUPS_IMPORT, MSG_EVENT_GROUPS_EXPORT},
    {MSG_CATEGORY_ADDED, MSG_CATEGORY_REMOVED},
    {MSG_RESULT_ROWS_REMOVED, MSG_RESULT_ROWS_REMOVED},
};

constexpr uint16_t kDecoderModule = 3;
constexpr uint16_t kDataManagerModule = 4;

// Even with the largest values the text stays under 70 characters, so the 96 bytes hold it whole.
std::string AddressText(const CModuleAddress& address) {
  char sz[96];
  std::snprintf(sz, sizeof sz, "module 0x%04X of process %u on computer %016llX",
                static_cast<unsigned>(address.nModuleId), static_cast<unsigned>(address.nProcessId),
                static_cast<unsigned long long>(address.nComputerId));
  return sz;
}

// A setting that is on exactly when its value is 1.
uint32_t OnWhenOne(int64_t nValue) { return nValue == 1 ? 1u : 0u; }

}  // namespace

// Without a package record both strings stay empty, and the module then works with an empty data
// folder and host name.
SResultManagerSetup SResultManagerSetup::FromPackage(CViewServiceFactory viewFactory) {
  SResultManagerSetup setup;
  if (const CPackage* pPackage = CPackage::GetInstance()) {
    setup.strDataFolder = pPackage->GetPath(kFolderData);
    setup.strHostName = pPackage->GetHostName();
  }
  setup.viewFactory = viewFactory;
  return setup;
}

// Stores the setup and nothing more: the parts are made in OnStart, and until then the accessors
// return null.
CResultManager::CResultManager(SResultManagerSetup setup) : m_setup(std::move(setup)) {}

// The order matters: the views were given the data and the practice table, and the table was given
// the decoder client and the data, so users go before what they use.
CResultManager::~CResultManager() {
  m_pViewGenerator.reset();
  // Records that came since the last save tick would be lost with the table.
  if (m_pPracticeTable) m_pPracticeTable->SaveIfChanged();
  m_pPracticeTable.reset();
  m_pMatrix.reset();
  // The observer is detached while the decoder client still exists, so that it keeps no pointer to
  // a module that is going.
  if (m_pDMComm) CDMCommObserver::Detach(m_pDMComm.get());
  m_pDMComm.reset();
  // The live copies still send through the module while they go.
  m_pDataComm.reset();
  // The client lists outlive the live copies because SendToClients reads them for whatever those
  // copies send while they are destroyed.
  m_pFullClients.reset();
  m_pBasicClients.reset();
}

// The factory is captured by value, so the descriptor can make the module long after this call has
// returned.
CModuleDescriptor CResultManager::GetDescriptor(CViewServiceFactory viewFactory) {
  return CModuleDescriptor(kModuleId, kModuleName, 0, [viewFactory] { return CreateResultManager(viewFactory); });
}

CModuleDescriptor GetResultManagerDescriptor(CViewServiceFactory viewFactory) {
  return CResultManager::GetDescriptor(viewFactory);
}

// Nothing here keeps the new object; its lifetime is in the hands of the caller.
CBaseModule* CreateResultManager(CViewServiceFactory viewFactory) {
  return new CResultManager(SResultManagerSetup::FromPackage(viewFactory));
}

// --- lifecycle -----------------------------------------------------------------------------

void CResultManager::OnStart() {
  // The live copy comes first because the practice table and the views are given its CData below.
  m_pDataComm = std::make_unique<CRMDataComm>(this, static_cast<CDataCallback*>(this));
  CData& data = m_pDataComm->GetData();
  data.Connect(kDataManagerModule, CData::kProtocolWord, 1);
  CTxTranslationsObserver::Attach(&data);
  CChampionshipsObserver::Attach(&data);
  CSettingObserver::Attach(&data);
  m_pMatrix = std::make_unique<CTheMatrix>();
  m_pMatrix->Initialise(m_setup.strDataFolder, this);
  m_pDMComm = std::make_unique<CDMComm>(this, 0);
  CDMCommObserver::Attach(m_pDMComm.get());
  m_pPracticeTable = std::make_unique<CPracticeTable>(this, m_pDMComm.get(), &data, m_setup.strDataFolder);
  // Without a factory m_pViewGenerator stays null, which is why each call on it is guarded.
  if (m_setup.viewFactory) m_pViewGenerator = m_setup.viewFactory(this, &data, m_pPracticeTable.get());
  m_pFullClients = std::make_unique<CClientList>(this);
  m_pBasicClients = std::make_unique<CClientList>(this);
  // Asked for at the end, when the parts that OnTimer drives exist.
  RequestTimer(kTickMs);
}

void CResultManager::OnTimer() {
  // The casts in the loops below rely on CRMDataComm, whose template arguments name the classes
  // made for runs, events and merges. Views tick last, after the results they were made from have
  // had their turn.
  if (!m_pDataComm) return;
  CData& data = m_pDataComm->GetData();
  for (const auto& entry : data.GetRuns()) static_cast<CRMRun*>(entry.second)->OnTick();
  for (const auto& entry : data.GetEvents()) static_cast<CRMEvent*>(entry.second)->OnTick();
  for (const auto& entry : data.GetMerges()) static_cast<CRMMerge*>(entry.second)->OnTick();
  if (m_pPracticeTable) m_pPracticeTable->OnTick();
  static_cast<CTimerSubject&>(data).Notify();
  if (m_pViewGenerator) m_pViewGenerator->OnTick();
}

void CResultManager::OnModuleAnnounced(uint16_t nModuleId, uint32_t nProcessId, int64_t nComputerId,
                                       uint32_t nActive) {
  // Both data clients hear of every announcement, arrivals and departures alike; the clean-up
  // below is for departures, where nActive is 0.
  if (m_pDataComm) m_pDataComm->GetData().OnModuleAnnounced(nModuleId, nProcessId, nComputerId, nActive);
  if (m_pDMComm) m_pDMComm->OnModuleAnnounced(nModuleId, nProcessId, nComputerId, nActive);
  if (nActive != 0) return;
  RemoveClientEverywhere(CModuleAddress(nModuleId, nProcessId, nComputerId), true);
}

// --- clients -------------------------------------------------------------------------------

void CResultManager::SendToClients(const CMessage& message, uint32_t nValue) {
  // Full clients get every message passed here; nValue decides just whether the basic ones get it
  // too.
  if (m_pFullClients) m_pFullClients->SendToClients(message);
  if (m_pBasicClients && nValue == kAllClients) m_pBasicClients->SendToClients(message);
}

CClient* CResultManager::FindClient(const CMessage& message) {
  CClient* pClient = m_pFullClients ? m_pFullClients->FindClient(message) : nullptr;
  if (!pClient && m_pBasicClients) pClient = m_pBasicClients->FindClient(message);
  return pClient;
}

void CResultManager::SendTo(CClientList* pList, uint16_t nMessageId) {
  if (!pList) return;
  CMessage message(nMessageId, 0, 0, 0);
  pList->SendToClients(message);
}

void CResultManager::ResetClients() {
  for (CClientList* pList : {m_pFullClients.get(), m_pBasicClients.get()}) {
    if (!pList) continue;
    // Sent before RemoveAll, because an emptied list has nobody left to tell.
    SendTo(pList, MSG_UNSUBSCRIBE);
    pList->RemoveAll();
  }
  if (m_pViewGenerator) m_pViewGenerator->DeleteAllViews();
}

// Subscriptions and views are cleared even when the address was in neither list, so nothing keeps
// sending to a client that is gone.
void CResultManager::RemoveClientEverywhere(const CModuleAddress& address, bool bTell) {
  for (CClientList* pList : {m_pFullClients.get(), m_pBasicClients.get()}) {
    // RemoveClient has to run even when bTell is false, so bTell is tested after it. The message
    // goes out just when the client really was in the list.
    if (!pList || !pList->RemoveClient(address) || !bTell) continue;
    KernelSendMessage(new CMessage(MSG_UNSUBSCRIBE, address));
  }
  if (m_pViewGenerator) m_pViewGenerator->CloseClientViews(address, CViewService::kAnyHandle);
  if (!m_pDataComm) return;
  CData& data = m_pDataComm->GetData();
  // Every run gives up the client's result subscription before the first one gives up its run
  // subscription.
  for (const auto& entry : data.GetRuns()) static_cast<CRMRun*>(entry.second)->RemoveResultClient(address);
  for (const auto& entry : data.GetRuns()) static_cast<CRMRun*>(entry.second)->RemoveClient(address);
  for (const auto& entry : data.GetEvents()) static_cast<CRMEvent*>(entry.second)->RemoveClient(address);
  for (const auto& entry : data.GetMerges()) static_cast<CRMMerge*>(entry.second)->RemoveClient(address);
}

// --- dispatch ------------------------------------------------------------------------------

bool CResultManager::IsForwardedChange(uint16_t nMessageId) {
  // The ends are included: id 117 matches the entry {116, 117} and is forwarded.
  for (const SIdRange& range : kForwarded)
    if (nMessageId >= range.nFirst && nMessageId <= range.nLast) return true;
  return false;
}

// A module that is null or has no container counts as not timed out.
bool CResultManager::DidWaitTimeOut(const CBaseModule* pModule) {
  return pModule && pModule->m_pContainer && pModule->m_pContainer->DidLastWaitTimeOut();
}

std::unique_ptr<CMessage> CResultManager::LoadAndWait(CBaseModule* pModule, std::unique_ptr<CMessage> pRequest,
                                                      bool& bTimedOut) {
  // One counter serves all callers, so two loads never share a number however they interleave. It
  // starts at 1, which leaves 0 to mean "no tag".
  static std::atomic<int64_t> s_nNextLoad{1};
  pRequest->m_nInnerId = s_nNextLoad++;
  std::unique_ptr<CMessage> pReply = pModule->KernelSendMessageAndWait(std::move(pRequest));
  // Asked straight after the wait, since the container remembers just the last one and another
  // wait would replace the result.
  bTimedOut = !pReply && DidWaitTimeOut(pModule);
  // What the load brings is no console's change: the relays it causes carry no tag.
  if (pReply) pReply->m_nInnerId = 0;
  return pReply;
}

// A process or computer id of 0 in the address stands for the module's own. An address with module
// 5, process 0 and computer 0 is therefore accepted, while a different non-zero process id is not.
bool CResultManager::IsOwnAddress(const CModuleAddress& address) const {
  if (address.nModuleId != kModuleId || !m_pContainer) return false;
  const CModuleAddress own = m_pContainer->GetAddress();
  return (address.nProcessId == 0 || address.nProcessId == own.nProcessId) &&
         (address.nComputerId == 0 || address.nComputerId == own.nComputerId);
}

// Writes the log entry and leaves the message alone; the caller then returns without an answer.
// For id 0x0010 from module 6 in process 12 on computer 1 the text reads "Message 0x0010 from
// module 0x0006 of process 12 on computer 0000000000000001 dropped: no id".
void CResultManager::Drop(const CMessage& message, const char* pszWhy) {
  char sz[96];
  std::snprintf(sz, sizeof sz, "Message 0x%04X from ", static_cast<unsigned>(message.m_nId));
  Log(kRequestLabel, sz + AddressText(message.m_From) + " dropped: " + pszWhy, 30, 0);
}

// The returned message is the answer to the sender; null means that there is none. Data Manager
// and decoder messages get null here, as they feed the live copies.
std::unique_ptr<CMessage> CResultManager::HandleMessage(CMessage& message) {
  message.Rewind();
  switch (message.m_From.nModuleId) {
    case kDecoderModule:
      if (m_pDMComm) m_pDMComm->OnMessage(message);
      return nullptr;
    case kDataManagerModule:
      // Container loads wait for their answer; one that arrives here came after its wait
      // was given up, and its content may be older than what the module holds since.
      if (message.m_nId == MSG_EVENT_SUBSCRIBE || message.m_nId == MSG_RUN_SUBSCRIBE ||
          message.m_nId == MSG_MERGE_SUBSCRIBE) {
        Drop(message, "a container answer that came too late");
        return nullptr;
      }
      if (m_pDataComm) m_pDataComm->OnMessage(message);
      return nullptr;
    case kModuleId:
      // Only the module's own refresh and view steps; a linked server's Result Manager has no
      // say.
      if (message.m_nId == MSG_RESULT_MERGE_REFRESH || message.m_nId == MSG_RESULT_VIEW_STEP ||
          message.m_nId == MSG_RESULT_VIEW_ROOM) {
        // The module id alone does not tell the servers apart, since a linked server's Result
        // Manager carries the same one; process and computer decide.
        if (!IsOwnAddress(message.m_From))
          Drop(message, "another server's step");
        else if (message.m_nId == MSG_RESULT_MERGE_REFRESH)
          OnMergeRefresh(message);
        else if (m_pViewGenerator)
          m_pViewGenerator->OnMessage(message);
      }
      // Other ids from a Result Manager end here without a log entry.
      return nullptr;
    default:
      return OnClientMessage(message);
  }
}

std::unique_ptr<CMessage> CResultManager::OnClientMessage(CMessage& message) {
  // Handled before the test for a listed client, because a new client gets into a list by this
  // very message.
  if (message.m_nId == MSG_SUBSCRIBE) return OnSubscribe(message);
  if (!FindClient(message)) {
    Drop(message, "not a subscribed client");
    return nullptr;
  }
  // From here on the live copy exists, so SendAllData and ForwardToDataManager use m_pDataComm
  // without testing it.
  CData* pData = GetData();
  if (!pData) return nullptr;
  switch (message.m_nId) {
    case MSG_UNSUBSCRIBE:
      // The client asked to leave, so it is not told again.
      RemoveClientEverywhere(message.m_From, false);
      return nullptr;
    case MSG_ALL_DATA:
      return SendAllData(message);
    case MSG_VIEW_LIST:
    case MSG_VIEW_OPEN:
    case MSG_VIEW_CLOSE:
      return m_pViewGenerator ? m_pViewGenerator->OnMessage(message) : nullptr;
    default:
      break;
  }
  if (IsForwardedChange(message.m_nId)) {
    ForwardToDataManager(message);
    return nullptr;
  }
  // Lets through the ids that start with an entity id and refuses the rest before any payload is
  // read. An id added to the switch further down has to be added here too, or it is dropped.
  switch (message.m_nId) {
    case MSG_EVENT_SUBSCRIBE:
    case MSG_EVENT_RELEASE:
    case MSG_RUN_SUBSCRIBE:
    case MSG_RUN_RELEASE:
    case MSG_MERGE_SUBSCRIBE:
    case MSG_MERGE_RELEASE:
    case MSG_RUN_PASSINGS:
    case MSG_PASSINGS_ADDED:
    case MSG_RUN_PASSINGS_RELEASE:
    case MSG_RESULT_ROWS:
    case MSG_RESULT_LAP:
    case MSG_RESULT_ROWS_MODIFIED:
    case MSG_RESULT_UNSUBSCRIBE:
      break;
    default:
      Drop(message, "not a request of this module");
      return nullptr;
  }
  // The first value is an event, run or merge id, depending on the message. Reading it moves the
  // position on, so Subscribe and Unsubscribe receive the message from behind the id.
  const int32_t nId = message.GetInt();
  if (message.IsFailed()) {
    Drop(message, "no id");
    return nullptr;
  }
  switch (message.m_nId) {
    case MSG_EVENT_SUBSCRIBE:
    case MSG_EVENT_RELEASE: {
      CRMEvent* pEvent = static_cast<CRMEvent*>(pData->FindEvent(nId));
      // An id that the live copy does not hold gets no answer and no log entry; runs and merges
      // below behave alike.
      if (!pEvent) return nullptr;
      if (message.m_nId == MSG_EVENT_SUBSCRIBE) return pEvent->Subscribe(message);
      pEvent->Unsubscribe(message);
      return nullptr;
    }
    case MSG_RUN_SUBSCRIBE:
    case MSG_RUN_RELEASE: {
      CRMRun* pRun = static_cast<CRMRun*>(pData->FindRun(nId));
      if (!pRun) return nullptr;
      if (message.m_nId == MSG_RUN_SUBSCRIBE) return pRun->Subscribe(message);
      pRun->Unsubscribe(message);
      return nullptr;
    }
    case MSG_MERGE_SUBSCRIBE:
    case MSG_MERGE_RELEASE: {
      CRMMerge* pMerge = static_cast<CRMMerge*>(pData->FindMerge(nId));
      if (!pMerge) return nullptr;
      if (message.m_nId == MSG_MERGE_SUBSCRIBE) return pMerge->Subscribe(message);
      pMerge->Unsubscribe(message);
      return nullptr;
    }
    // Seven ids are left for this branch, the same seven that CResultRequest::IsRequest names, so
    // the two lists have to be kept in step.
    default: {
      CRMRun* pRun = static_cast<CRMRun*>(pData->FindRun(nId));
      return pRun ? pRun->OnResultRequest(message) : nullptr;
    }
  }
}

std::unique_ptr<CMessage> CResultManager::OnSubscribe(CMessage& message) {
  const uint32_t nFull = message.GetUInt();
  const uint32_t nVersion = message.GetUInt();
  if (message.IsFailed()) {
    Drop(message, "cut short");
    return nullptr;
  }
  // The version must match exactly: a client that sends 0x01010001 is refused and enters no list.
  if (nVersion != kProtocolVersion) return std::make_unique<CMessage>(MSG_VERSION_REFUSED, message);
  // A client that is already listed stays in its present list, even if it now asks for the other
  // kind; it has to unsubscribe first to change. It still gets the normal answer.
  if (!FindClient(message)) {
    CClientList* pList = nFull != 0 ? m_pFullClients.get() : m_pBasicClients.get();
    if (pList) pList->AddClient(message);
  }
  auto pReply = std::make_unique<CMessage>(MSG_SUBSCRIBE, message);
  pReply->WriteString(m_setup.strHostName);
  return pReply;
}

void CResultManager::ForwardToDataManager(CMessage& message) {
  CData& data = m_pDataComm->GetData();
  // Without a bound Data Manager nobody could apply the change, so it is logged and dropped rather
  // than kept for later.
  if (!data.IsBound()) {
    Drop(message, "no Data Manager to change the data");
    return;
  }
  // The client's payload goes on as it came, without being decoded; the live copy changes when the
  // broadcast returns, not here.
  std::unique_ptr<CMessage> pRequest = data.NewRequest(message.m_nId);
  pRequest->CopyPayload(message);
  // KernelSendMessage takes a bare pointer and with it the ownership, hence the release.
  KernelSendMessage(pRequest.release());
}

void CResultManager::OnMergeRefresh(CMessage& message) {
  const int32_t nMergeId = message.GetInt();
  if (message.IsFailed() || !m_pDataComm) return;
  // The merge may have been removed between the sending of the step and its arrival, so an unknown
  // id is passed over.
  if (CMerge* pMerge = m_pDataComm->GetData().FindMerge(nMergeId)) static_cast<CRMMerge*>(pMerge)->OnRefresh(message);
}

// --- snapshot ------------------------------------------------------------------------------

std::unique_ptr<CMessage> CResultManager::SendAllData(CMessage& request) {
  // OnClientMessage has already found the sender in one of the lists, so a client that is not in
  // the basic list is a full one.
  const bool bFull = !(m_pBasicClients && m_pBasicClients->FindClient(request));
  CData& data = m_pDataComm->GetData();
  auto pReply = std::make_unique<CMessage>(MSG_ALL_DATA, request);
  CMessage& out = *pReply;
  // The order of the blocks is the format: field lists, tracks with their timelines and sections,
  // events, runs with ranges, merges, translations, championships, settings. Each entity list
  // starts with its count, so a reader knows how many entries follow.
  data.WriteFieldLists(out);
  out.WriteUInt(static_cast<uint32_t>(data.GetTracks().GetCount()));
  for (const auto& entry : data.GetTracks()) {
    CTrack* pTrack = entry.second;
    // False makes Serialize write; ReadPassingList in ResultMessages.cpp passes true to read.
    pTrack->Serialize(out, false);
    out.WriteUInt(static_cast<uint32_t>(pTrack->GetTimelines().GetCount()));
    for (const auto& timeline : pTrack->GetTimelines()) timeline.second->Serialize(out, false);
    out.WriteUInt(static_cast<uint32_t>(pTrack->GetSections().GetCount()));
    for (const auto& section : pTrack->GetSections()) section.second->Serialize(out, false);
  }
  out.WriteUInt(static_cast<uint32_t>(data.GetEvents().GetCount()));
  for (const auto& entry : data.GetEvents()) entry.second->Serialize(out, false);
  out.WriteUInt(static_cast<uint32_t>(data.GetRuns().GetCount()));
  for (const auto& entry : data.GetRuns()) {
    entry.second->Serialize(out, false);
    // A basic client gets a count of 0 where the ranges would stand, so both kinds of client can
    // read one layout.
    if (bFull)
      entry.second->WriteRanges(out);
    else
      out.WriteUInt(0);
  }
  out.WriteUInt(static_cast<uint32_t>(data.GetMerges().GetCount()));
  for (const auto& entry : data.GetMerges()) entry.second->Serialize(out, false);
  if (bFull) {
    out.WriteUInt(static_cast<uint32_t>(data.GetTxTranslations().GetCount()));
    for (const auto& entry : data.GetTxTranslations()) entry.second->Serialize(out, false);
    out.WriteUInt(static_cast<uint32_t>(data.GetChampionships().GetCount()));
    for (const auto& entry : data.GetChampionships()) entry.second->Serialize(out, false);
  } else {
    // Two zeros, one for the translations and one for the championships, keep the settings at the
    // place the reader expects.
    out.WriteUInt(0);
    out.WriteUInt(0);
  }
  data.WriteSettings(out);
  return pReply;
}

// --- data client callbacks -----------------------------------------------------------------

void CResultManager::OnAllDataLoaded() {
  // Waiting clients hear first that the data is there. The settings are read next, so that the
  // rebuilt views come from results already recalculated under them.
  CMessage ready(MSG_SUBSCRIBE, 0, 0, 0);
  ready.WriteString(m_pDataComm->GetData().GetServerText());
  SendToClients(ready, kAllClients);
  m_bDataReady = 1;
  ReadResultSettings();
  // Views opened before the data arrived were made from nothing; consoles opening the same
  // view later would share them.
  if (m_pViewGenerator) m_pViewGenerator->RebuildAllViews();
}

void CResultManager::OnDisconnected() {
  // Clients are told with MSG_UNSUBSCRIBE just when the data had been ready; otherwise the lists
  // are emptied without a word. Emptying them again after ResetClients changes nothing.
  if (m_bDataReady) {
    m_bDataReady = 0;
    ResetClients();
  }
  if (m_pFullClients) m_pFullClients->RemoveAll();
  if (m_pBasicClients) m_pBasicClients->RemoveAll();
  if (m_pViewGenerator) m_pViewGenerator->DeleteAllViews();
}

void CResultManager::OnRunAdded(CRun* pRun) {
  // The run gets a bare pointer; the matrix stays owned by the module.
  if (pRun) static_cast<CRMRun*>(pRun)->SetMatrix(m_pMatrix.get());
}

void CResultManager::OnFieldAdded(uint32_t, CBaseField*) {
  // A changed field definition outdates the field lists that clients read in their snapshot. All
  // of them are unsubscribed, and on subscribing again they can fetch the new lists with
  // MSG_ALL_DATA.
  if (m_pViewGenerator) m_pViewGenerator->DeleteAllViews();
  ResetClients();
}

void CResultManager::OnFieldModified(uint32_t nKind, CBaseField* pField) { OnFieldAdded(nKind, pField); }

// OnFieldAdded uses neither argument, so a null field will do for one that has been removed.
void CResultManager::OnFieldRemoved(uint32_t nKind, uint32_t) { OnFieldAdded(nKind, nullptr); }

void CResultManager::OnBackupDone() {
  CMessage message(MSG_BACKUP, 0, 0, 0);
  SendToClients(message, kFullClients);
}

void CResultManager::OnXmlImported(uint32_t nEventId) {
  CMessage message(MSG_EVENT_GROUPS_IMPORT, 0, 0, 0);
  message.WriteUInt(nEventId);
  SendToClients(message, kFullClients);
}

void CResultManager::OnXmlExported(uint32_t nEventId, std::string strXml) {
  CMessage message(MSG_EVENT_GROUPS_EXPORT, 0, 0, 0);
  message.WriteUInt(nEventId);
  message.WriteString(strXml);
  SendToClients(message, kFullClients);
}

// --- subjects of the data client -----------------------------------------------------------

void CResultManager::OnNotify(int32_t nKind, CBaseTxTranslation* pTranslation, int64_t nTag) {
  // Indexed by nKind. Entry 0 is a filler that is not reached, because the test below admits just
  // the kinds from kChangeAdded to kChangeRemoved.
  static constexpr uint16_t kIds[] = {0, MSG_TX_TRANSLATION_ADDED, MSG_TX_TRANSLATION_MODIFIED,
                                      MSG_TX_TRANSLATION_REMOVED};
  if (nKind < kChangeAdded || nKind > kChangeRemoved || !pTranslation) return;
  CMessage relay(kIds[nKind], 0, 0, 0);
  // The tag of the change travels on in the inner id; a change brought by a container load has 0
  // there, set in LoadAndWait.
  relay.m_nInnerId = nTag;
  // After a removal the id is all a client needs to drop its copy; the other kinds carry the whole
  // entity.
  if (nKind == kChangeRemoved)
    relay.WriteInt(pTranslation->GetId());
  else
    pTranslation->Serialize(relay, false);
  SendToClients(relay, kFullClients);
}

// Works as the translations' relay does: filler entry, tag, and the bare id for a removal.
void CResultManager::OnNotify(int32_t nKind, CBaseChampionship* pChampionship, int64_t nTag) {
  static constexpr uint16_t kIds[] = {0, MSG_CHAMPIONSHIP_ADDED, MSG_CHAMPIONSHIP_MODIFIED, MSG_CHAMPIONSHIP_REMOVED};
  if (nKind < kChangeAdded || nKind > kChangeRemoved || !pChampionship) return;
  CMessage relay(kIds[nKind], 0, 0, 0);
  relay.m_nInnerId = nTag;
  if (nKind == kChangeRemoved)
    relay.WriteInt(pChampionship->GetId());
  else
    pChampionship->Serialize(relay, false);
  SendToClients(relay, kFullClients);
}

void CResultManager::OnNotify(int32_t nKind, std::string strKey, int64_t nTag) {
  static constexpr uint16_t kIds[] = {0, MSG_OPTION_ADDED, MSG_OPTION_MODIFIED, MSG_OPTION_REMOVED};
  // A setting is known by its key instead of a number. The key is written for each kind, and its
  // text follows unless the setting was removed.
  if (nKind >= kChangeAdded && nKind <= kChangeRemoved && m_pDataComm) {
    CMessage relay(kIds[nKind], 0, 0, 0);
    relay.m_nInnerId = nTag;
    relay.WriteString(strKey);
    if (nKind != kChangeRemoved) relay.WriteString(m_pDataComm->GetData().GetSettingText(strKey));
    SendToClients(relay, kFullClients);
  }
  // Stands outside the test, so the settings are read again whatever the kind. The relay has been
  // sent by then, ahead of anything a recalculation sends.
  ReadResultSettings();
}

// --- result settings -----------------------------------------------------------------------

void CResultManager::ReadResultSettings() {
  if (!m_pDataComm) return;
  CData& data = m_pDataComm->GetData();
  // Collects the outcome of all comparisons, so that several changed settings cost one
  // recalculation and an unrelated setting costs none.
  bool bChanged = false;

  // Exactly 1 switches it on; 0, 2 or -1 all leave it off.
  const uint32_t bBestInPit = OnWhenOne(data.GetSettingInt64("set_best_in_pit"));
  if (m_pMatrix && m_pMatrix->m_bBestInPit != bBestInPit) {
    m_pMatrix->m_bBestInPit = bBestInPit;
    bChanged = true;
  }
  const int32_t nSkip = static_cast<int32_t>(OnWhenOne(data.GetSettingInt64("best_skip_second_time")));
  if (GetBestSkipSecondTime() != nSkip) {
    SetBestSkipSecondTime(nSkip);
    bChanged = true;
  }
  const int32_t nBunch = static_cast<int32_t>(OnWhenOne(data.GetSettingInt64("enable_bunch_finish")));
  // The low 32 bits are taken as a signed number. A stored -1 stays negative and becomes 1120,
  // while 0 is kept as 0.
  int32_t nMilli = static_cast<int32_t>(static_cast<uint32_t>(data.GetSettingInt64("bunch_finish_milli")));
  if (nMilli < 0) nMilli = kDefaultBunchFinishMilli;
  // The switch and its time are compared and stored as a pair.
  if (GetEnableBunchFinish() != nBunch || GetBunchFinishMilli() != nMilli) {
    SetEnableBunchFinish(nBunch);
    SetBunchFinishMilli(nMilli);
    bChanged = true;
  }
  uint32_t nFormat = static_cast<uint32_t>(data.GetSettingInt64("result_format"));
  // The value is unsigned here, so one comparison catches both ends: 3 becomes 0, and so does -1,
  // which reads as 4294967295.
  if (nFormat > 2) nFormat = 0;
  if (GetResultFormat() != nFormat) {
    SetResultFormat(nFormat);
    bChanged = true;
  }
  uint32_t nTruncation = static_cast<uint32_t>(data.GetSettingInt64("result_truncation"));
  // Values from 0 to 6 are kept; 7 or a negative number falls back to 1, not to 0.
  if (nTruncation > 6) nTruncation = 1;
  if (GetResultTruncation() != nTruncation) {
    SetResultTruncation(nTruncation);
    bChanged = true;
  }
  if (!bChanged) return;
  // Runs recalculate after every setting is stored, so none of them works with a mix of old and
  // new values.
  for (const auto& entry : data.GetRuns()) static_cast<CRMRun*>(entry.second)->Recalculate();
}
