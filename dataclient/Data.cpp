// The data client's connection: binding to a Data Manager, the subscription, the requests it
// offers and the current run.
#include "dataclient/Data.h"

#include <cinttypes>
#include <cstdio>

#include "dataclient/DataLog.h"
#include "dataclient/MirrorContainers.h"
#include "dataclient/PassingList.h"
#include "foundation/BoundedFormat.h"
#include "kernel/BaseModule.h"
#include "kernel/MessageIds.h"
#include "kernel/ModuleContainer.h"
#include "kernel/Package.h"

namespace {

// Passed to Log for the dropped-message, skipped-item and dropped-changes items written here.
constexpr uint8_t kPriorityWarning = 50;

}  // namespace

// pszWhy is copied into a fixed 160-byte buffer by the bounded formatter, so a long reason cannot
// overrun it. Without a module there is no log to write to, and the call does nothing.
void LogDroppedDataMessage(CBaseModule* pModule, const CMessage& message, const char* pszWhy) {
  if (!pModule) return;
  char szText[160];
  FormatBounded(szText, sizeof szText, "Message %u from the Data Manager dropped: %s",
                static_cast<unsigned>(message.m_nId), pszWhy);
  pModule->Log("datamessage", szText, kPriorityWarning, 0);
}

void LogSkippedDataItem(CBaseModule* pModule, const CMessage& message, const char* pszItem, int32_t nItemId) {
  if (!pModule) return;
  char szText[160];
  FormatBounded(szText, sizeof szText, "Message %u from the Data Manager names %s %d, which is not held: skipped",
                static_cast<unsigned>(message.m_nId), pszItem, static_cast<int>(nItemId));
  pModule->Log("datamessage", szText, kPriorityWarning, 0);
}

// The list is handed this object twice, as its data client and as the subject it notifies through,
// so it is made in the body, after the bases and members exist.
CData::CData(CBaseModule* pModule, CDataCallback* pCallback)
    : m_pModule(pModule), m_pCallback(pCallback) {
  CPassingsSubject::SetRunId(0xFFFFFFFFu);
  CPassingsSubject::SetUtc(false);
  m_pPassings = std::make_unique<CDataPassingList>(pModule, this, static_cast<CPassingsSubject*>(this));
}

// ClearAll goes through m_pPassings, so the list has to outlive that call. It is then freed by
// hand, while the client and subject it was given still exist.
CData::~CData() {
  // The live runs still call the client from their destructors; it is whole here.
  ClearAll();
  m_pPassings.reset();
}

// --- binding -------------------------------------------------------------------------------

int64_t CData::OwnComputerId() const {
  // The owner's container is asked first and the package singleton second. With neither, the
  // result is 0, which Resolve then leaves as it is.
  if (m_pModule && m_pModule->m_pContainer) return m_pModule->m_pContainer->GetComputerId();
  if (const CPackage* pPackage = CPackage::GetInstance()) return static_cast<int64_t>(pPackage->GetComputerId());
  return 0;
}

uint32_t CData::OwnProcessId() const {
  if (m_pModule && m_pModule->m_pContainer) return m_pModule->m_pContainer->GetProcessId();
  if (const CPackage* pPackage = CPackage::GetInstance()) return pPackage->GetProcessId();
  return 0;
}

// Changes both arguments in place, so that announced addresses, message senders and the stored
// server address are compared in one form. In process 12 on computer 7, (0, 0) becomes (12, 7) and
// (0, 9) becomes (12, 9).
void CData::Resolve(uint32_t& nProcessId, int64_t& nComputerId) const {
  if (nProcessId == 0) nProcessId = OwnProcessId();
  if (nComputerId == 0) nComputerId = OwnComputerId();
}

// The three values are stored before anything is asked, because OnModuleAnnounced matches the
// module id and Subscribe sends the other two. The module list is requested from the kernel
// directly: Send would discard the message while no server is bound.
void CData::Connect(uint16_t nServerModuleId, uint32_t nProtocolWord, uint32_t nClientKind) {
  m_nServerModuleId = nServerModuleId;
  m_nProtocolWord = nProtocolWord;
  m_nClientKind = nClientKind;
  if (!m_pModule) return;
  m_pModule->NotifyKernel(1);
  m_pModule->KernelSendMessage(new CMessage(MSG_MODULE_LIST, 0, 0, 0));
}

// With own computer 7 and a server bound at process 12 on computer 9, a start from (31, 9) is
// ignored, while a start from (30, 7) replaces the binding. Once (30, 7) is bound, no other start
// displaces it. A stop counts only when both process and computer match the bound server.
void CData::OnModuleAnnounced(uint16_t nModuleId, uint32_t nProcessId, int64_t nComputerId, uint32_t nActive) {
  if (nModuleId != m_nServerModuleId || nProcessId == 0xFFFFFFFFu) return;
  Resolve(nProcessId, nComputerId);
  const bool bBoundOne = IsBound() && nProcessId == m_nServerProcess && nComputerId == m_nServerComputer;
  if (!nActive) {
    // The module list is asked for again, so that another server already running can be announced
    // and bound.
    if (bBoundOne) Disconnect(true);
    return;
  }
  if (bBoundOne) return;
  const int64_t nOwnComputer = OwnComputerId();
  if (IsBound()) {
    // One on the own computer replaces one elsewhere; otherwise the first one stays.
    if (nComputerId != nOwnComputer || m_nServerComputer == nOwnComputer) return;
    // This has to go out before Disconnect: the request takes its address from the server members,
    // and Send drops it once the computer id is back at the unbound value. No module list is
    // needed afterwards, since the replacement is already known.
    Send(NewRequest(MSG_UNSUBSCRIBE));
    Disconnect(false);
  }
  // Both members must be set before Subscribe, which addresses its request from them and whose
  // Send checks the computer id.
  m_nServerProcess = nProcessId;
  m_nServerComputer = nComputerId;
  Subscribe();
}

void CData::Subscribe() {
  std::unique_ptr<CMessage> pMessage = NewRequest(MSG_SUBSCRIBE);
  pMessage->WriteUInt(m_nClientKind);
  pMessage->WriteUInt(m_nProtocolWord);
  Send(std::move(pMessage));
}

// Not a pure query: a rejected message raises m_nForeign, so asking twice about one message counts
// it twice. The sender is resolved in local copies, and the message stays as it came.
bool CData::TakeMessage(const CMessage& message) {
  uint32_t nProcessId = message.m_From.nProcessId;
  int64_t nComputerId = message.m_From.nComputerId;
  Resolve(nProcessId, nComputerId);
  if (IsBound() && message.m_From.nModuleId == m_nServerModuleId && nProcessId == m_nServerProcess &&
      nComputerId == m_nServerComputer)
    return true;
  ++m_nForeign;
  return false;
}

// The name is read into a local first, so a reply that does not decode leaves the server text and
// the registration alone. The callback runs before the data is requested and before m_bRegistered
// is set, so IsRegistered still gives its earlier value inside it.
void CData::OnConnected(CMessage& message) {
  std::string strText;
  message.ReadString(strText);
  if (message.IsFailed()) return ReportBadMessage(message, "the hello reply carries no host name");
  m_strServerText = strText;
  if (m_pModule) m_pModule->NotifyKernel(0);
  if (m_pCallback) m_pCallback->OnConnected();
  Send(NewRequest(MSG_ALL_DATA));
  m_bRegistered = true;
}

void CData::OnRefused() {
  if (m_pCallback) m_pCallback->OnRefused();
}

// The callback runs while the address and the copy are still in place, so it can still look
// objects up. The computer id is reset before ClearAll, so runs that ask during their destruction
// see an unbound client. The server module id, protocol word and client kind are kept, which lets
// a later announcement bind again without another Connect.
void CData::Disconnect(bool bAskForModules) {
  if (m_pCallback) m_pCallback->OnDisconnected();
  if (m_pModule) m_pModule->NotifyKernel(1);
  m_nServerProcess = 0;
  m_nServerComputer = kUnboundComputer;
  ClearAll();
  m_bRegistered = false;
  m_bLoaded = false;
  m_pDefaultTrack = nullptr;
  m_pDefaultRun = nullptr;
  DropPendingChanges();
  if (bAskForModules && m_pModule) m_pModule->KernelSendMessage(new CMessage(MSG_MODULE_LIST, 0, 0, 0));
}

bool CData::HasPendingChanges() {
  if (!m_trackChanges.IsEmpty() || !m_eventChanges.IsEmpty() || !m_runChanges.IsEmpty() ||
      !m_mergeChanges.IsEmpty() || !m_translationChanges.IsEmpty() || !m_championshipChanges.IsEmpty() ||
      !GetFieldChanges().IsEmpty() || !m_pPassings->GetChanges().IsEmpty())
    return true;
  // Range changes are held by the runs themselves, not in one of the client's lists, so the live
  // runs have to be walked.
  for (const auto& entry : m_runs)
    if (!entry.second->GetRangeChanges().IsEmpty()) return true;
  return false;
}

void CData::DropPendingChanges() {
  // The live objects went with ClearAll; what is left are the client's own lists.
  if (!HasPendingChanges()) return;
  m_trackChanges.Clear();
  m_eventChanges.Clear();
  m_runChanges.Clear();
  m_mergeChanges.Clear();
  m_translationChanges.Clear();
  m_championshipChanges.Clear();
  m_categoryChanges.Clear();
  GetFieldChanges().Clear();
  m_pPassings->GetChanges().Clear();
  if (m_pModule)
    m_pModule->Log("datachanges", "Changes not sent to the Data Manager dropped: the Data Manager went away",
                   kPriorityWarning, 0);
}

// --- clearing ------------------------------------------------------------------------------

void CData::ClearTracks() {
  // The default pointer and the touched list refer to objects that m_tracks owns, so they are
  // emptied before the tracks are freed. Relinking comes last, because runs and merges may still
  // point at the deleted tracks until then.
  m_pDefaultTrack = nullptr;
  m_touchedTracks.RemoveAll();
  m_tracks.DeleteAll();
  RelinkObjects();
}

void CData::ClearEvents() {
  m_touchedEvents.RemoveAll();
  m_events.DeleteAll();
  RelinkObjects();
}

void CData::RelinkObjects() {
  for (const auto& entry : m_runs) entry.second->LinkEvent();
  for (const auto& entry : m_merges) entry.second->Link();
}

void CData::ClearRuns() {
  m_pDefaultRun = nullptr;
  m_pCurrentRun = nullptr;
  m_touchedRuns.RemoveAll();
  // Each run still asks the client whether it is bound, so it goes one at a time.
  while (m_runs.GetCount() > 0) {
    // The entry is copied because Remove takes it out of the map and the key and pointer are still
    // needed. The run leaves the map before it is deleted, so a lookup made from its destructor
    // cannot find it half destroyed. Starting from begin() each time keeps no iterator across the
    // removal.
    const auto first = *m_runs.begin();
    m_runs.Remove(first.first);
    delete first.second;
  }
}

void CData::ClearMerges() {
  m_touchedMerges.RemoveAll();
  m_merges.DeleteAll();
}

// Tracks and events go first, while the runs and merges still exist, so the relinking in those two
// steps works on live objects. The passing list must exist when this is called.
void CData::ClearAll() {
  ClearTracks();
  ClearEvents();
  ClearRuns();
  ClearMerges();
  m_pPassings->DeleteAll();
  for (CObjectVector<CBaseField>& list : m_fieldLists) list.DeleteAll();
  m_settings.Clear();
  ClearTouched();
  m_translations.DeleteAll();
  m_championships.DeleteAll();
  m_pCurrentRun = nullptr;
}

// --- current run ---------------------------------------------------------------------------

void CData::UpdateCurrentRun(CRun* pRun) {
  if (!pRun) return;
  // If run A is current and run B arrives with the flag, B takes over. A losing its flag later
  // changes nothing, since the pointer no longer names A; B losing it leaves no current run.
  if (pRun->GetFlags() & CBaseRun::kFlagCurrent)
    m_pCurrentRun = pRun;
  else if (m_pCurrentRun == pRun)
    m_pCurrentRun = nullptr;
}

// The pointer is updated before the callback runs. The callback receives pRun only if it carries
// the flag, and null otherwise, also when pRun itself is null.
void CData::SetCurrentRun(CRun* pRun) {
  UpdateCurrentRun(pRun);
  if (m_pCallback) m_pCallback->OnCurrentRun(pRun && (pRun->GetFlags() & CBaseRun::kFlagCurrent) ? pRun : nullptr);
}

void CData::NotifyPassingsCleared(CRun* pRun) {
  if (m_pCallback) m_pCallback->OnRunPassingsCleared(pRun);
}

// --- containers ----------------------------------------------------------------------------

std::unique_ptr<CPassingList> CData::CreatePassingList(CBaseModule* pModule, CDataClient* pData,
                                                       CPassingsSubject* pSubject) {
  // The factory set with SetContainerFactory is not consulted here, unlike in the three container
  // methods below.
  return std::make_unique<CDataPassingList>(pModule, pData, pSubject);
}

std::unique_ptr<CCompetitorContainer> CData::CreateCompetitorContainer(CBaseModule* pModule, CDataClient* pData,
                                                                       CCompetitorContainerCallback* pOwner) {
  // The factory is looked up at the time of the call, so setting another one affects only
  // containers created afterwards.
  if (m_pContainerFactory) return m_pContainerFactory->CreateCompetitorContainer(pModule, pData, pOwner);
  return std::make_unique<CDataCompetitorContainer>(pModule, pData, pOwner);
}

std::unique_ptr<CAnnouncementContainer> CData::CreateAnnouncementContainer(CBaseModule* pModule, CDataClient* pData,
                                                                           CAnnouncementContainerCallback* pOwner) {
  if (m_pContainerFactory) return m_pContainerFactory->CreateAnnouncementContainer(pModule, pData, pOwner);
  return std::make_unique<CDataAnnouncementContainer>(pModule, pData, pOwner);
}

std::unique_ptr<CCategoryContainer> CData::CreateCategoryContainer(CBaseModule* pModule, CDataClient* pData,
                                                                   CCategoryContainerCallback* pOwner) {
  if (m_pContainerFactory) return m_pContainerFactory->CreateCategoryContainer(pModule, pData, pOwner);
  return std::make_unique<CDataCategoryContainer>(pModule, pData, pOwner);
}

// --- requests ------------------------------------------------------------------------------

std::unique_ptr<CMessage> CData::NewRequest(uint16_t nMessageId) {
  // The server address is fixed when the message is made, not when it is sent, so a request should
  // not be kept across a rebinding.
  return std::make_unique<CMessage>(nMessageId, GetServerAddress());
}

// Takes ownership in either case: release() hands the message to the kernel, and an early return
// frees it. The caller is not told that a request was dropped.
void CData::Send(std::unique_ptr<CMessage> pMessage) {
  // Unbound there is nobody to ask; the kernel would only drop it.
  if (!IsBound() || !m_pModule || !pMessage) return;
  m_pModule->KernelSendMessage(pMessage.release());
}

void CData::RequestBackup(const std::string& strFolder) {
  std::unique_ptr<CMessage> pMessage = NewRequest(MSG_BACKUP);
  pMessage->WriteString(strFolder);
  Send(std::move(pMessage));
}

void CData::RequestRestore(const std::string& strFolder, uint32_t nMoveFlag) {
  std::unique_ptr<CMessage> pMessage = NewRequest(MSG_RESTORE);
  pMessage->WriteString(strFolder);
  pMessage->WriteUInt(nMoveFlag);
  Send(std::move(pMessage));
}

void CData::RequestXmlImport(int32_t nEventId, const std::string& strXml) {
  std::unique_ptr<CMessage> pMessage = NewRequest(MSG_EVENT_GROUPS_IMPORT);
  pMessage->WriteInt(nEventId);
  pMessage->WriteString(strXml);
  Send(std::move(pMessage));
}

void CData::RequestXmlExport(int32_t nEventId) {
  std::unique_ptr<CMessage> pMessage = NewRequest(MSG_EVENT_GROUPS_EXPORT);
  pMessage->WriteInt(nEventId);
  Send(std::move(pMessage));
}

// The bounds are sent unchecked behind a fixed -1: a call with 100 and 199 writes -1, 100, 199.
void CData::RequestPassingRange(int32_t nFirstRecord, int32_t nLastRecord) {
  std::unique_ptr<CMessage> pMessage = NewRequest(MSG_RUN_PASSINGS);
  pMessage->WriteInt(-1);
  pMessage->WriteInt(nFirstRecord);
  pMessage->WriteInt(nLastRecord);
  Send(std::move(pMessage));
}

void CData::RemoveTxTranslation(int32_t nId) {
  std::unique_ptr<CMessage> pMessage = NewRequest(MSG_TX_TRANSLATION_REMOVED);
  pMessage->WriteInt(nId);
  Send(std::move(pMessage));
}

void CData::RemoveChampionship(int32_t nId) {
  std::unique_ptr<CMessage> pMessage = NewRequest(MSG_CHAMPIONSHIP_REMOVED);
  pMessage->WriteInt(nId);
  Send(std::move(pMessage));
}

void CData::RemoveField(int32_t nKind, int32_t nIndex) {
  std::unique_ptr<CMessage> pMessage = NewRequest(MSG_FIELD_REMOVED);
  pMessage->WriteInt(nKind);
  pMessage->WriteInt(nIndex);
  Send(std::move(pMessage));
}

void CData::RemoveSetting(const std::string& strKey) {
  std::unique_ptr<CMessage> pMessage = NewRequest(MSG_OPTION_REMOVED);
  pMessage->WriteString(strKey);
  Send(std::move(pMessage));
}

void CData::SetSetting(const std::string& strKey, const std::string& strValue) {
  // Contains is asked first so that a key the copy lacks is sent whatever GetString would return
  // for it. The copy is not changed here, so repeating a new value before the broadcast arrives
  // sends it again.
  if (m_settings.Contains(strKey) && m_settings.GetString(strKey) == strValue) return;
  std::unique_ptr<CMessage> pMessage = NewRequest(MSG_OPTION_ADDED);
  pMessage->WriteString(strKey);
  pMessage->WriteString(strValue);
  Send(std::move(pMessage));
}

// The number travels as decimal text and is compared as text: 90 becomes "90", -5 becomes "-5". An
// int64 needs at most 20 characters and the terminator, well within the buffer.
void CData::SetSetting(const std::string& strKey, int64_t nValue) {
  char szValue[128];
  FormatBounded(szValue, sizeof szValue, "%" PRId64, nValue);
  SetSetting(strKey, std::string(szValue));
}

// --- change records ------------------------------------------------------------------------

CModifyTxTranslation* CData::ModifyTxTranslation(int32_t nId) {
  // The held object serves only as the source of the change record; edits go into the returned
  // record, and the copy itself stays as it is.
  const CBaseTxTranslation* pHeld = m_translations.Lookup(nId);
  return pHeld ? m_translationChanges.AddChanged(*pHeld) : nullptr;
}

CModifyChampionship* CData::ModifyChampionship(int32_t nId) {
  const CBaseChampionship* pHeld = m_championships.Lookup(nId);
  return pHeld ? m_championshipChanges.AddChanged(*pHeld) : nullptr;
}

// New and changed passings are queued in the passing list, not in a member of the client, which is
// why HasPendingChanges and DropPendingChanges also go through m_pPassings.
CModifyPassing* CData::NewPassing() { return m_pPassings->GetChanges().AddNew(); }

CModifyPassing* CData::ModifyPassing(const CBasePassing& passing) {
  return m_pPassings->GetChanges().AddChanged(passing);
}

// GetNextPassing takes no position, so the walk's place is kept in the shared passing list; two
// walks at once would disturb each other.
CBasePassing* CData::GetFirstPassing() { return m_pPassings->GetFirstPassing(); }
CBasePassing* CData::GetNextPassing() { return m_pPassings->GetNextPassing(); }
