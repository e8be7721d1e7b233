#include "datamanager/DataManager.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "dataclient/DMComm.h"
#include "datamanager/DMEventList.h"
#include "datamanager/DMMergeList.h"
#include "datamanager/DMRunList.h"
#include "datamanager/DMTrackList.h"
#include "datamanager/DataFile.h"
#include "datamanager/DMPassingList.h"
#include "datamanager/DataProtocol.h"
#include "datamanager/DataStore.h"
#include "foundation/Languages.h"
#include "kernel/ClientList.h"
#include "kernel/MessageIds.h"
#include "kernel/ModuleContainer.h"
#include "kernel/Package.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"

namespace {

// The lists that are cleared, loaded and saved with the data files, in their order.
constexpr EDMList kStoredLists[] = {kTrackList,         kEventList,       kRunList,   kMergeList,
                                    kTxTranslationList, kChampionshipList, kSettingList};

std::string ManagerProductName() {
  const CPackage* pPackage = CPackage::GetInstance();
  return pPackage ? pPackage->GetProductName() : std::string("Velion Cycling");
}

}  // namespace

std::string CDataManager::AddressText(const CModuleAddress& address) {
  char sz[96];
  std::snprintf(sz, sizeof sz, "module 0x%04X of process %u on computer %016llX",
                static_cast<unsigned>(address.nModuleId), static_cast<unsigned>(address.nProcessId),
                static_cast<unsigned long long>(address.nComputerId));
  return sz;
}

SDataManagerSetup SDataManagerSetup::FromPackage() {
  SDataManagerSetup setup;
  if (const CPackage* pPackage = CPackage::GetInstance()) {
    setup.strDataFolder = pPackage->GetPath(kFolderData);
    setup.strHostName = pPackage->GetHostName();
  }
  return setup;
}

CDataManager::CDataManager() : CDataManager(SDataManagerSetup::FromPackage()) {}

CDataManager::CDataManager(SDataManagerSetup setup)
    : m_setup(std::move(setup)), m_pFields(std::make_unique<CDMFieldLists>(this)) {
  if (!m_setup.createList) m_setup.createList = &CreateDataManagerList;
  if (!m_setup.isFatFileSystem) m_setup.isFatFileSystem = &platform::IsFatFileSystem;
  std::string strRoot = m_setup.strDataFolder;
  if (!strRoot.empty() && strRoot.back() != '/') strRoot += '/';
  m_strDataFolder = strRoot + "Data/";
  m_strBackupFolder = m_strDataFolder + "Backup/";
  m_pFiles = std::make_unique<CDataFiles>(this, m_strDataFolder, m_strBackupFolder, kVersionWord);
  m_pStore = std::make_unique<CDataStore>(this, m_strDataFolder + CDataStore::kFileName);
  m_pFieldFile = std::make_unique<CDataFile>(*m_pFiles, FieldFileSpec());
}

CDataManager::~CDataManager() {
  // Only what was loaded is saved: a module that never started would write defaults.
  if (m_bLoaded) SaveAtEnd();
  DestroyLists();
  CloseStore();
  m_pClients.reset();
  if (m_pDMComm) CDMCommObserver::Detach(m_pDMComm.get());
  m_pDMComm.reset();
}

CModuleDescriptor& CDataManager::GetModuleInfo(CModuleDescriptor& descriptor) {
  descriptor = CModuleDescriptor(kModuleId, kModuleName, 0, &CreateDataManager);
  return descriptor;
}

CModuleDescriptor& GetDataManagerModuleInfo(CModuleDescriptor& descriptor) {
  return CDataManager::GetModuleInfo(descriptor);
}

CBaseModule* CreateDataManager() { return new CDataManager(); }

// --- lifecycle -------------------------------------------------------------------------------

void CDataManager::OnStart() {
  // Made here, not at construction: a module reports only once its hooks are bound.
  PrepareFolders();
  RecoverRestore();
  m_pDMComm = std::make_unique<CDMComm>(this, 0);
  CDMCommObserver::Attach(m_pDMComm.get());
  m_pClients = std::make_unique<CClientList>(this);
  CreateLists();
  LoadAll();
  m_bLoaded = true;
  m_nSavedAllAt = platform::MonotonicMicros();
  RequestTimer(kSaveIntervalMs);
  UpdateRetryTicks();
}

void CDataManager::PrepareFolders() {
  CLanguages& languages = CLanguages::GetInstance();
  for (const std::string* pFolder : {&m_strDataFolder, &m_strBackupFolder}) {
    std::error_code ec;
    std::filesystem::create_directories(*pFolder, ec);
    std::error_code ecIsFolder;
    if (!ec || std::filesystem::is_directory(*pFolder, ecIsFolder)) continue;
    ShowMessageBox("datafolder", languages.Translate("lgTitle_Server_Warning", ManagerProductName().c_str()),
                   "Could not create the folder [ " + *pFolder + " ]: " + ec.message());
  }
  if (m_setup.isFatFileSystem(m_strDataFolder))
    ShowMessageBox("filesystem", languages.Translate("lgTitle_Filesystem_Warning"),
                   languages.Translate("lgMsgWarning_FAT_Not_Recommend"));
}

CDMTrackList* CDataManager::GetTrackList() const { return dynamic_cast<CDMTrackList*>(GetList(kTrackList)); }

CDMEventList* CDataManager::GetEventList() const { return dynamic_cast<CDMEventList*>(GetList(kEventList)); }

CDMMergeList* CDataManager::GetMergeList() const { return dynamic_cast<CDMMergeList*>(GetList(kMergeList)); }

CDMEvent* CDataManager::FindEvent(uint32_t nId) const {
  const CDMEventList* pEvents = GetEventList();
  return pEvents ? pEvents->FindEvent(nId) : nullptr;
}

CDMTrack* CDataManager::FindTrack(uint32_t nId) const {
  const CDMTrackList* pTracks = GetTrackList();
  return pTracks ? pTracks->FindTrack(nId) : nullptr;
}
CDMRunList* CDataManager::GetRunList() const { return dynamic_cast<CDMRunList*>(GetList(kRunList)); }

void CDataManager::CreateLists() {
  for (int i = 0; i < kDMListCount; ++i) m_lists[i] = m_setup.createList(static_cast<EDMList>(i), *this);
}

void CDataManager::SaveAtEnd() {
  // Every save runs before any list goes, so that a list's save may still use the others.
  m_pStore->Begin();
  SaveFields(false);
  for (EDMList eList : kStoredLists)
    if (CDMList* pList = GetList(eList)) pList->Save(true);
  m_bStoreUnsaved = !m_pStore->Commit() || m_pStore->HasFailed();
  const CDMRunList* pRuns = GetRunList();
  m_bRunFileUnsaved = pRuns && pRuns->IsChanged();
  const std::string strUnsaved = UnsavedText();
  // Said where an operator sees it even when the log itself cannot be written.
  if (!strUnsaved.empty())
    ShowMessageBox("unsaved", "Changes lost",
                   "The changes to these could not be saved before the end and are lost: " + strUnsaved);
}

std::string CDataManager::UnsavedText() const {
  std::string strText;
  for (const std::string& strName : m_pFiles->GetUnsaved()) strText += (strText.empty() ? "" : ", ") + strName;
  if (m_bStoreUnsaved)
    strText += std::string(strText.empty() ? "" : ", ") + "the competitors, categories and announcements of the store";
  return strText;
}

void CDataManager::ReportUnsaved() {
  const std::string strUnsaved = UnsavedText();
  if (strUnsaved == m_strUnsavedReported) return;
  m_strUnsavedReported = strUnsaved;
  Log("unsaved",
      strUnsaved.empty() ? std::string("Every change is on disk again")
                         : "Not on disk, kept in memory until a save succeeds: " + strUnsaved,
      10, 0);
}

void CDataManager::DestroyLists() {
  // Each list goes before those it was made with; the passing file is closed last.
  m_lists[kEventXml].reset();
  for (auto it = std::rbegin(kStoredLists); it != std::rend(kStoredLists); ++it) m_lists[*it].reset();
  m_lists[kPassingList].reset();
}

void CDataManager::LoadAll() {
  for (EDMList eList : kStoredLists)
    if (CDMList* pList = GetList(eList)) pList->Clear();
  OpenStore();
  // One transaction: the lists' blob reads see one state of the store.
  m_pStore->Begin();
  LoadFields();
  for (EDMList eList : kStoredLists)
    if (CDMList* pList = GetList(eList)) pList->Load();
  m_pStore->Commit();
  // The passing file before the orphan check: a running run that it stops closes its range at
  // the file's last record.
  if (CDMList* pPassings = GetList(kPassingList)) pPassings->Open();
  FlagOrphans();
}

void CDataManager::SaveAll() {
  // Every file that still fails says so again here, and only here.
  m_pFiles->SetRetelling(true);
  SaveChanges();
  m_pFiles->SetRetelling(false);
  // Passings held back by a file that did not take them are written now, the open tried again.
  if (CDMList* pPassings = GetList(kPassingList)) pPassings->Save(true);
}

void CDataManager::SaveChanges() {
  SaveLists();
  ReportUnsaved();
}

bool CDataManager::ChangePlacement(const std::function<void()>& change, const std::function<void()>& undo) {
  // What waits for the disk first, with the run list it waits for: a stop names it.
  if (CDMPassingList* pPassings = GetPassingList()) pPassings->WriteWaiting();
  ++m_nHolding;
  const SSendMark mark = MarkSends();
  change();
  const bool bSaved = SavePlacementChange(undo);
  // What the change announced leaves only with it.
  if (!bSaved) DropSendsSince(mark);
  if (--m_nHolding == 0 && m_nBatched == 0) ReleaseSends();
  return bSaved;
}

bool CDataManager::SavePlacementChange(const std::function<void()>& undo) {
  m_bSavingPlacementChange = true;
  SaveLists();
  m_bSavingPlacementChange = false;
  CDMRunList* pRuns = GetRunList();
  const bool bSaved = !pRuns || !pRuns->IsChanged();
  if (!bSaved) {
    undo();
    m_bRunsUnsaved = pRuns->HasUnsavedChanges();
    m_bRunFileUnsaved = pRuns->IsChanged();
  }
  // Only now: a refused change leaves nothing unsaved that was saved before it.
  ReportUnsaved();
  return bSaved;
}

void CDataManager::SaveLists() {
  // One transaction: the blobs of a save land together or not at all. A store that is not open
  // is tried again here; without it the data files are saved all the same.
  m_pStore->Begin();
  SaveFields(true);
  for (EDMList eList : kStoredLists)
    if (CDMList* pList = GetList(eList)) pList->Save(true);
  m_bStoreUnsaved = !m_pStore->Commit() || m_pStore->HasFailed();
  const CDMRunList* pRuns = GetRunList();
  m_bRunsUnsaved = pRuns && pRuns->HasUnsavedChanges();
  m_bRunFileUnsaved = pRuns && pRuns->IsChanged();
}

CDMPassingList* CDataManager::GetPassingList() const {
  return dynamic_cast<CDMPassingList*>(GetList(kPassingList));
}

CDMRun* CDataManager::GetCurrentRun() {
  const CDMRunList* pRuns = GetRunList();
  return pRuns ? pRuns->GetCurrentRun() : nullptr;
}

void CDataManager::CollectRunsWithPassing(uint32_t nIndex, std::vector<CDMRun*>& runs) {
  if (const CDMRunList* pRuns = GetRunList()) pRuns->CollectRunsWithPassing(nIndex, runs);
}

CDMRun* CDataManager::FindRun(uint32_t nId) {
  const CDMRunList* pRuns = GetRunList();
  return pRuns ? pRuns->FindRun(nId) : nullptr;
}

bool CDataManager::ClaimRecord(CDMRun* pRun, uint32_t nIndex) {
  CDMRunList* pRuns = GetRunList();
  return pRuns && pRuns->ClaimRecord(pRun, nIndex);
}

void CDataManager::ClipRanges(uint32_t nRecords) {
  CDMRunList* pRuns = GetRunList();
  const std::string strClipped = pRuns ? pRuns->ClipRanges(nRecords) : std::string();
  if (strClipped.empty()) return;
  ShowMessageBox("runrange", "Runs reach past the passing file",
                 "The passing file holds " + std::to_string(nRecords) +
                     " passings, fewer than the runs' ranges name (a crash or a power loss); the ranges are cut back, "
                     "so that new passings go only to the current run: " +
                     strClipped);
}

bool CDataManager::SavePlacement(bool bRetry) {
  const CDMRunList* pRuns = GetRunList();
  // At the end the run list is gone: its last save tells.
  if (!pRuns) return !m_bRunFileUnsaved;
  if (!pRuns->IsChanged()) return true;
  // A run list that failed is tried again at most once a second for the decoders' passings
  // waiting behind a console's: they reach the file soon after space comes back, without a
  // whole save and a "failwrite" item at every passing meanwhile.
  const int64_t nNow = platform::MonotonicMicros();
  if (!bRetry && m_bRunFileUnsaved && nNow - m_nPlacementTriedAt < 1'000'000) return false;
  m_nPlacementTriedAt = nNow;
  SaveChanges();
  return !pRuns->IsChanged();
}

void CDataManager::FlagOrphans() {
  // Runs and merges first, then events: an event flagged here counts for the events after it.
  for (EDMList eList : {kRunList, kMergeList, kEventList})
    if (CDMList* pList = GetList(eList)) pList->FlagOrphans();
}

void CDataManager::OnTimer() {
  const int64_t nNow = platform::MonotonicMicros();
  if (m_bRetryTicks && nNow - m_nSavedAllAt < static_cast<int64_t>(kSaveIntervalMs) * 1000) {
    // Only what waits for the passing file; a run list it waits for reports no failure again.
    if (CDMList* pPassings = GetList(kPassingList)) pPassings->Save(true);
  } else {
    m_nSavedAllAt = nNow;
    SaveAll();
  }
  UpdateRetryTicks();
}

void CDataManager::UpdateRetryTicks() {
  const CDMPassingList* pPassings = GetPassingList();
  const bool bWaiting = pPassings && pPassings->GetHeldCount() > 0;
  if (!m_pContainer || bWaiting == m_bRetryTicks) return;
  m_bRetryTicks = bWaiting;
  RequestTimer(bWaiting ? kRetryIntervalMs : kSaveIntervalMs);
}

void CDataManager::OnSettingsChanged() { ResetClients(); }

void CDataManager::OnModuleAnnounced(uint16_t nModuleId, uint32_t nProcessId, int64_t nComputerId,
                                     uint32_t nActive) {
  if (m_pDMComm) m_pDMComm->OnModuleAnnounced(nModuleId, nProcessId, nComputerId, nActive);
  if (nActive == 0) RemoveClientEverywhere(CModuleAddress(nModuleId, nProcessId, nComputerId));
  // The decoder module of this process learns what the passing file holds whenever it starts:
  // its decoders' passings are fetched again from what the file lacks.
  const bool bOwnProcess = !m_pContainer || ((nProcessId == 0 || nProcessId == m_pContainer->GetProcessId()) &&
                                             (nComputerId == 0 || nComputerId == m_pContainer->GetComputerId()));
  if (nActive && nModuleId == CDMComm::kDecoderModuleId && bOwnProcess)
    if (CDMPassingList* pPassings = GetPassingList()) pPassings->SendStoredAccount();
}

void CDataManager::OnPassings(CObjectVector<CBasePassing>* pPassings) {
  if (!pPassings) return;
  if (CDMList* pList = GetList(kPassingList)) pList->AddPassings(*pPassings);
  UpdateRetryTicks();
}

// --- clients ---------------------------------------------------------------------------------

void CDataManager::SendToClients(const CMessage& message, uint32_t /*nValue*/) {
  if (m_pClients) m_pClients->SendToClients(message);
}

void CDataManager::SendToOtherClients(const CMessage& message, const CMessage& request) {
  if (m_pClients) m_pClients->SendToOtherClients(message, request.m_From);
}

bool CDataManager::IsAcceptedClient(const CModuleAddress& address) const {
  return std::find(m_accepted.begin(), m_accepted.end(), address) != m_accepted.end();
}

void CDataManager::SetAccepted(const CModuleAddress& address, bool bAccepted) {
  m_accepted.erase(std::remove(m_accepted.begin(), m_accepted.end(), address), m_accepted.end());
  if (bAccepted) m_accepted.push_back(address);
}

void CDataManager::ResetClients() {
  if (!m_pClients) return;
  CMessage unsubscribe(MSG_UNSUBSCRIBE, 0, 0, 0);
  SendToClients(unsubscribe, 0);
  m_pClients->RemoveAll();
  m_accepted.clear();
}

void CDataManager::RemoveClientEverywhere(const CModuleAddress& address) {
  if (m_pClients && m_pClients->FindClient(address))
    KernelSendMessage(new CMessage(MSG_UNSUBSCRIBE, address));
  if (m_pClients) m_pClients->RemoveClient(address);
  SetAccepted(address, false);
  for (EDMList eList : {kEventList, kRunList, kMergeList})
    if (CDMList* pList = GetList(eList)) pList->RemoveClient(address);
}

// --- announcing ------------------------------------------------------------------------------

std::unique_ptr<CMessage> CDataManager::NewAnnouncement(const CMessage& request) {
  return std::make_unique<CMessage>(request.m_nId, request);
}

std::unique_ptr<CMessage> CDataManager::AnnounceChange(const CMessage& request,
                                                       std::unique_ptr<CMessage> pAnnouncement) {
  if (!pAnnouncement) return nullptr;
  const SDataProtocolEntry* pEntry = FindDataProtocolEntry(pAnnouncement->m_nId);
  switch (pEntry ? pEntry->eDelivery : EDataDelivery::kNone) {
    case EDataDelivery::kReply:
      return pAnnouncement;
    case EDataDelivery::kReplyAndOthers:
      pAnnouncement->m_nInnerId = request.m_nInnerId;
      SendToOtherClients(*pAnnouncement, request);
      return pAnnouncement;
    case EDataDelivery::kAllTagged:
      AnnounceToAll(*pAnnouncement, request.m_nInnerId);
      return nullptr;
    case EDataDelivery::kAll:
      AnnounceToAll(*pAnnouncement, 0);
      return nullptr;
    case EDataDelivery::kNone:
      break;
  }
  return nullptr;
}

void CDataManager::AnnounceToAll(CMessage& announcement, int64_t nInnerId) {
  announcement.m_nInnerId = nInnerId;
  SendToClients(announcement, 0);
}

// --- reports ---------------------------------------------------------------------------------

void CDataManager::DropRequest(const CMessage& request, const std::string& strWhy) {
  ReportRequest(request, "dropped: " + strWhy, 50);
}

void CDataManager::ReportRequest(const CMessage& request, const std::string& strWhat, uint8_t nPriority) {
  char sz[48];
  std::snprintf(sz, sizeof sz, "Message 0x%04X from ", static_cast<unsigned>(request.m_nId));
  Log("datarequest", sz + AddressText(request.m_From) + " " + strWhat, nPriority, 0);
}

void CDataManager::RefuseChange(const CMessage& request, const std::string& strWhy) {
  ReportRequest(request, "refused: " + strWhy, 10);
  if (request.m_bWantsReply) return;
  const SDataProtocolEntry* pEntry = FindDataProtocolEntry(request.m_nId);
  if (!pEntry || (pEntry->eDelivery != EDataDelivery::kReply && pEntry->eDelivery != EDataDelivery::kReplyAndOthers))
    return;
  auto pNoAnswer = new CMessage(request.m_nId, request);
  pNoAnswer->m_bNoAnswer = 1;
  KernelSendMessage(pNoAnswer);
}

void CDataManager::LogChange(const std::string& strLabel, const std::string& strText, uint8_t nPriority,
                             uint32_t nUserValue) {
  if (m_nHolding > 0 || m_nBatched > 0) {
    m_heldLogs.push_back({strLabel, strText, nPriority, nUserValue});
    return;
  }
  Log(strLabel, strText, nPriority, nUserValue);
}

void CDataManager::ShowMessageBox(const std::string& strLabel, const std::string& strCaption,
                                  const std::string& strText, uint8_t nPriority) {
  std::string strLine = strCaption + ": " + strText;
  std::replace(strLine.begin(), strLine.end(), '\n', ' ');
  Log(strLabel, strLine, nPriority, 0);
  const std::string strError = ManagerProductName() + ": " + strLine + "\n";
  std::fputs(strError.c_str(), stderr);
  std::fflush(stderr);
}
