/*
 * Relays a run's changes, loads its containers on demand and takes in passings that clients
 * submit. The run itself goes to all clients, its ranges to the full ones, and container batches
 * to the list in m_pClients. Subscribe(), RemoveClient() and OnTick() go through
 * UpdateContainers(), which loads or releases by need; m_bLoadPending marks a load to be retried.
 * RunChanging() and RunChanged() work as a pair around a change to decide whether results are
 * recalculated.
 */
#include "results/RMRun.h"

#include <cstdio>
#include <vector>

#include "dataclient/Data.h"
#include "kernel/BaseModule.h"
#include "kernel/MessageIds.h"
#include "model/BaseAnnouncementContainer.h"
#include "model/BaseCategoryContainer.h"
#include "model/BaseCompetitorContainer.h"
#include "model/BasePassing.h"
#include "model/BinaryFields.h"
#include "model/ModifyRecords.h"
#include "results/RMRelay.h"
#include "results/ResultManager.h"

namespace {

// A flag passing's calculated bits: the flag state in bits 0 to 2, the special flag in 3 to 5.
constexpr uint8_t kMaxFlagState = 4;
constexpr uint8_t kMaxSpecialFlag = 3;

}  // namespace

CRMRun::CRMRun(CBaseModule* pModule, CData* pData) : CRun(pModule, pData), m_pDataClient(pData) {}

CRMRun::~CRMRun() { m_pClients.reset(); }

void CRMRun::Log(const std::string& strLabel, const std::string& strText, uint8_t nPriority) {
  if (m_pModule) m_pModule->Log(strLabel, strText, nPriority, 0);
}

void CRMRun::RelayToAll(uint16_t nMessageId, int64_t nTag) {
  CMessage relay(nMessageId, 0, 0, 0);
  relay.m_nInnerId = nTag;
  Serialize(relay, false);
  m_pModule->SendToClients(relay, CResultManager::kAllClients);
}

// --- hooks ---------------------------------------------------------------------------------

void CRMRun::RunAdded(int64_t nTag) { RelayToAll(MSG_RUN_ADDED, nTag); }

// Takes a copy of the values results depend on while they are still the old ones; RunChanged() is
// only meaningful after this has run for the same change.
void CRMRun::RunChanging() {
  m_nSavedOptions = m_nFlags;
  m_nSavedMinimumLapTime = m_nMinimumLapTime;
  m_nSavedType = m_nType;
  m_savedParameters = m_parameters;
}

void CRMRun::RunChanged(int64_t nTag) {
  RelayToAll(MSG_RUN_MODIFIED, nTag);
  // The XOR leaves the option bits that differ and the mask drops the unwatched ones. With the
  // default mask 0x1DFE, options going from 0x0002 to 0x0003 differ in 0x0001 only and give 0, so
  // nothing is recalculated; from 0x0002 to 0x0082 they differ in 0x0080, which is watched.
  const bool bSame = ((m_nSavedOptions ^ m_nFlags) & m_nWatchedOptionMask) == 0 &&
                     m_nSavedMinimumLapTime == m_nMinimumLapTime && m_nSavedType == m_nType &&
                     m_savedParameters == m_parameters;
  if (!bSame) Recalculate();
}

void CRMRun::RangeAdded(CBaseRange* pRange, int64_t nTag) {
  CMessage relay(MSG_RANGE_ADDED, 0, 0, 0);
  relay.m_nInnerId = nTag;
  relay.WriteInt(m_nId);
  pRange->Serialize(relay, false);
  m_pModule->SendToClients(relay, CResultManager::kFullClients);
}

void CRMRun::RangeModified(CBaseRange* pRange, int64_t nTag) {
  const int nPosition = FindRangePosition(pRange);
  // A range that is not in the list has no position to send, so clients are told nothing.
  if (nPosition < 0) return;
  CMessage relay(MSG_RANGE_MODIFIED, 0, 0, 0);
  relay.m_nInnerId = nTag;
  relay.WriteInt(m_nId);
  relay.WriteUInt(static_cast<uint32_t>(nPosition));
  pRange->Serialize(relay, false);
  m_pModule->SendToClients(relay, CResultManager::kFullClients);
}

void CRMRun::RangeRemoved(CBaseRange* pRange, int64_t nTag) {
  // Told while the range is still in the list.
  const int nPosition = FindRangePosition(pRange);
  if (nPosition < 0) return;
  CMessage relay(MSG_RANGE_REMOVED, 0, 0, 0);
  relay.m_nInnerId = nTag;
  relay.WriteInt(m_nId);
  // The position alone names the range and no range body follows, so it must be the position from
  // before the removal.
  relay.WriteUInt(static_cast<uint32_t>(nPosition));
  m_pModule->SendToClients(relay, CResultManager::kFullClients);
}

// --- container relays ----------------------------------------------------------------------

void CRMRun::CompetitorsAdded(int64_t nTag) {
  // Competitors travel as one message per batch, while announcements and categories below take one
  // message per item: three changed competitors make one relay, three changed categories make
  // three.
  rmrelay::Batch(m_pClients.get(), MSG_COMPETITOR_ADDED, m_nId, rmrelay::ItemsOf(m_pCompetitors, false), false, nTag);
}
void CRMRun::CompetitorsModified(int64_t nTag) {
  rmrelay::Batch(m_pClients.get(), MSG_COMPETITOR_MODIFIED, m_nId, rmrelay::ItemsOf(m_pCompetitors, false), false, nTag);
}
void CRMRun::CompetitorsRemoved(int64_t nTag) {
  rmrelay::Batch(m_pClients.get(), MSG_COMPETITOR_REMOVED, m_nId, rmrelay::ItemsOf(m_pCompetitors, true), true, nTag);
}
void CRMRun::AnnouncementsAdded(int64_t nTag) {
  rmrelay::Each(m_pClients.get(), MSG_ANNOUNCEMENT_ADDED, m_nId, rmrelay::ItemsOf(m_pAnnouncements, false), false, nTag);
}
void CRMRun::AnnouncementsModified(int64_t nTag) {
  rmrelay::Each(m_pClients.get(), MSG_ANNOUNCEMENT_MODIFIED, m_nId, rmrelay::ItemsOf(m_pAnnouncements, false), false, nTag);
}
void CRMRun::AnnouncementsRemoved(int64_t nTag) {
  rmrelay::Each(m_pClients.get(), MSG_ANNOUNCEMENT_REMOVED, m_nId, rmrelay::ItemsOf(m_pAnnouncements, true), true, nTag);
}
void CRMRun::CategoriesAdded(int64_t nTag) {
  rmrelay::Each(m_pClients.get(), MSG_CATEGORY_ADDED, m_nId, rmrelay::ItemsOf(m_pCategories, false), false, nTag);
}
void CRMRun::CategoriesModified(int64_t nTag) {
  rmrelay::Each(m_pClients.get(), MSG_CATEGORY_MODIFIED, m_nId, rmrelay::ItemsOf(m_pCategories, false), false, nTag);
}
void CRMRun::CategoriesRemoved(int64_t nTag) {
  rmrelay::Each(m_pClients.get(), MSG_CATEGORY_REMOVED, m_nId, rmrelay::ItemsOf(m_pCategories, true), true, nTag);
}

// --- containers ----------------------------------------------------------------------------

void CRMRun::UpdateContainers() {
  // Can be called at any time: containers already present are not loaded again, and containers
  // already gone are not released again.
  if (NeedsContainers()) {
    if (!HasContainers()) LoadContainers();
    return;
  }
  // With nobody left to need them, a retry still waiting for the tick is cancelled too.
  m_bLoadPending = false;
  if (!HasContainers()) return;
  SendRunRequest(MSG_RUN_RELEASE);
  DeleteContainers();
}

bool CRMRun::LoadContainers() {
  // Kept before the outcome of this load overwrites the flag; true means followers from an
  // earlier, timed-out attempt are still without content.
  const bool bLate = m_bLoadPending;
  // The containers are created before the request goes out, because the reply is read straight
  // into them.
  CreateCompetitorContainer();
  CreateAnnouncementContainer();
  CreateCategoryContainer();
  // No request is sent in this case, and m_bLoadPending keeps its value, so a retry that was
  // pending stays pending.
  if (!HasContainers()) {
    DeleteContainers();
    return false;
  }
  std::unique_ptr<CMessage> pRequest = m_pData->NewRequest(MSG_RUN_SUBSCRIBE);
  pRequest->WriteInt(m_nId);
  bool bTimedOut = false;
  std::unique_ptr<CMessage> pReply = CResultManager::LoadAndWait(m_pModule, std::move(pRequest), bTimedOut);
  if (bTimedOut) {
    // The Data Manager may still subscribe us, so the subscription is released there; its
    // answer, should it come, is dropped by the module.
    char sz[128];
    std::snprintf(sz, sizeof sz, "The containers of run %d did not load in time; tried again at the next tick", m_nId);
    Log("replytimeout", sz, 30);
    SendRunRequest(MSG_RUN_RELEASE);
    DeleteContainers();
    m_bLoadPending = true;
    return false;
  }
  m_bLoadPending = false;
  // Without an answer the containers stay, empty.
  if (pReply) {
    pReply->Rewind();
    pReply->GetInt();
    // The three parts are read from one cursor, so their order must match the reply: competitors,
    // announcements, categories.
    OnCompetitorMessage(*pReply);
    OnAnnouncementMessage(*pReply);
    OnCategoryMessage(*pReply);
  }
  // After a load that succeeds the first time, nobody has missed anything: a new subscriber reads
  // the content in the reply Subscribe() builds.
  if (!bLate) return true;
  // Those who followed the run while the load was missing hear of the whole content now: its
  // subscribers as additions (the competitors already were, by the load itself), observers as
  // a full change.
  rmrelay::Content(m_pClients.get(), MSG_ANNOUNCEMENT_ADDED, m_nId, m_pAnnouncements ? &m_pAnnouncements->GetAnnouncements() : nullptr);
  rmrelay::Content(m_pClients.get(), MSG_CATEGORY_ADDED, m_nId, m_pCategories ? &m_pCategories->GetCategories() : nullptr);
  CCompetitorsSubject::Notify(kChangeAll, kNoTag);
  CAnnouncementsSubject::Notify(kChangeAll, kNoTag);
  CCategoriesSubject::Notify(kChangeAll, kNoTag);
  return true;
}

void CRMRun::OnTick() {
  if (m_bLoadPending) UpdateContainers();
}

std::unique_ptr<CMessage> CRMRun::Subscribe(CMessage& request) {
  // NeedsContainers() tests for a non-null list, so creating it here is what makes
  // UpdateContainers() load for the first subscriber.
  if (!m_pClients) m_pClients = std::make_unique<CClientList>(m_pModule);
  // Joins after the load: a load that came late tells the earlier subscribers, and this one
  // reads the content in its reply.
  UpdateContainers();
  m_pClients->AddClient(request);
  auto pReply = std::make_unique<CMessage>(MSG_RUN_SUBSCRIBE, request);
  pReply->WriteInt(m_nId);
  // Each part a u32 count, also while its container is missing.
  if (GetModuleCompetitorContainer()) WriteCompetitors(*pReply); else pReply->WriteUInt(0);
  if (GetModuleAnnouncementContainer()) WriteAnnouncements(*pReply); else pReply->WriteUInt(0);
  if (GetModuleCategoryContainer()) WriteCategories(*pReply); else pReply->WriteUInt(0);
  return pReply;
}

void CRMRun::Unsubscribe(const CMessage& request) { RemoveClient(request.m_From); }

void CRMRun::RemoveClient(const CModuleAddress& address) {
  if (!m_pClients) return;
  m_pClients->RemoveClient(address);
  if (m_pClients->CountClients() > 0) return;
  // An empty list would still count as a need, so it is destroyed before UpdateContainers()
  // decides about the release.
  m_pClients.reset();
  UpdateContainers();
}

// --- requests of the results channel -------------------------------------------------------

std::unique_ptr<CMessage> CRMRun::OnResultRequest(CMessage& request) {
  // The outcome is not passed back: the client gets no reply either way, and a refusal shows only
  // in the log.
  if (request.m_nId == MSG_PASSINGS_ADDED) SubmitPassings(request);
  return nullptr;
}

// Works in two passes over the same bytes. The first decodes each passing into a local object and
// looks for a reason to refuse; the second, reached only without one, creates the records. That
// way a bad last passing cannot leave the earlier ones recorded. The cursor must stand at the
// count on entry.
bool CRMRun::SubmitPassings(CMessage& message) {
  const uint32_t nStart = message.GetPosition();
  // The count is compared with the remaining bytes divided by the size of one passing; multiplying
  // the count instead could wrap for a huge value and let it through.
  const uint32_t nCount = message.GetUInt();
  const char* pszWhy = nullptr;
  if (message.IsFailed())
    pszWhy = "it holds no count";
  else if (nCount > message.GetRemaining() / kSubmittedPassingSize)
    pszWhy = "its count claims more passings than it holds";
  // The first reason found ends the loop, and a refused count keeps it from starting.
  for (uint32_t i = 0; !pszWhy && i < nCount; ++i) {
    CBasePassing passing(message.GetInt());
    if (message.IsFailed() || !ReadBinaryWhole(passing, message)) {
      pszWhy = "a passing does not decode";
    } else if (passing.GetKind() == CBasePassing::kKindPrime) {  // kind 4: a flag
      const uint8_t nBits = passing.GetCalculatedBits();
      // Each field is three bits wide and could hold up to 7. Bits 0x1C give state 4 and special
      // flag 3, both at their limit and accepted; 0x1D gives state 5 and 0x20 gives special flag
      // 4, both refused.
      if ((nBits & 7) > kMaxFlagState || (nBits >> 3 & 7) > kMaxSpecialFlag) pszWhy = "a flag passing has no such flag";
    }
  }
  if (pszWhy) {
    char sz[160];
    std::snprintf(sz, sizeof sz, "Passings for run %d refused: %s", m_nId, pszWhy);
    Log("resultrequest", sz, 30);
    return false;
  }
  // Read again, straight into the records, so that every member of the binary form is kept.
  message.Seek(nStart);
  // Reads past the count, already known from the first pass, to reach the first passing.
  message.GetUInt();
  for (uint32_t i = 0; i < nCount; ++i) {
    const int32_t nId = message.GetInt();
    CModifyPassing* pRecord = NewPassing();
    if (!pRecord) return false;
    pRecord->SetId(nId);
    ReadBinaryWhole(*pRecord, message);
  }
  // One commit covers the whole request under its inner id; a count of 0 gets here too, with no
  // record added.
  CommitChanges(message.m_nInnerId);
  return true;
}
