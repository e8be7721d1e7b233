/*
 * Applies add, modify and remove requests to the competitors of one owner and keeps a transponder
 * number with one competitor when unique transponders are on. An operation empties the pending
 * lists, changes the map item by item while noting who was added, modified or removed and which
 * numbers were claimed or released, and ends in Commit, which updates the transponder index,
 * announces the lists and deletes the removed competitors. Until then removed competitors stay
 * alive, because the lists, claims and index may still point to them. Insert, InsertAll and Unmap
 * bypass this cycle: they maintain the index themselves and announce nothing.
 */
#include "datamanager/DMCompetitorContainer.h"

#include <limits>

#include "datamanager/DMFieldList.h"
#include "datamanager/DMRequestLog.h"
#include "kernel/BaseModule.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"

namespace {

// Tells whether a word can be claimed and indexed. The driver bits are masked off first, so
// 0x20000000 (a driver but number 0) does not count.
bool IsTransponderWord(uint32_t nWord) {
  return nWord != CBaseCompetitor::kNoTransponder && (nWord & CBaseCompetitor::kNumberMask) != 0;
}

constexpr uint8_t kCompetitorsInformation = 100;

}  // namespace

CDMCompetitorContainer::CDMCompetitorContainer(int32_t nOwnerId, CBaseModule* pModule, const CDMFieldList* pFields,
                                               bool bUniqueTransponders)
    : m_nOwnerId(nOwnerId), m_pModule(pModule), m_pFields(pFields), m_bUniqueTransponders(bUniqueTransponders) {}

// The added and modified lists only borrow competitors that the map holds, so they are emptied
// without deleting.
CDMCompetitorContainer::~CDMCompetitorContainer() {
  m_pendingAdded.RemoveAll();
  m_pendingModified.RemoveAll();
  // Out of the map already; nobody else would delete them.
  m_pendingRemoved.DeleteAll();
}

// --- requests ----------------------------------------------------------------------------------

bool CDMCompetitorContainer::OnMessage(CMessage& message) {
  switch (message.m_nId) {
    case MSG_COMPETITOR_ADDED: OnAdded(message); break;
    case MSG_COMPETITOR_MODIFIED: OnModified(message); break;
    case MSG_COMPETITOR_REMOVED: OnRemoved(message); break;
    default: return true;
  }
  // False only when the message failed to decode; a request whose ids are all unknown still
  // returns true.
  return !message.IsFailed();
}

void CDMCompetitorContainer::OnAdded(CMessage& message) {
  const uint32_t nCount = message.GetUInt();
  // The count is checked before it sizes the vector. Dividing the remaining bytes, instead of
  // multiplying the count, cannot overflow.
  if (message.IsFailed() || nCount > message.GetRemaining() / CBaseCompetitor::kMinBinarySize) {
    message.SetFailed();
    LogRequestDropped(m_pModule, message, "its count is beyond its bytes");
    return;
  }
  // All items are decoded into this list before the container is touched, so a request cut short
  // in its last item adds none.
  std::vector<std::unique_ptr<CDMCompetitor>> items;
  items.reserve(nCount);
  for (uint32_t i = 0; i < nCount; ++i) {
    // Serialize reads the fields behind the id, so the id is taken first. Add replaces it with the
    // container's next id.
    auto p = std::make_unique<CDMCompetitor>(message.GetInt());
    p->Serialize(message, true);
    if (message.IsFailed()) {
      LogRequestDropped(m_pModule, message, "competitor " + std::to_string(i + 1) + " is cut short");
      return;
    }
    items.push_back(std::move(p));
  }
  ClearPending();
  for (auto& p : items) {
    CDMCompetitor* pAdded = p.get();
    if (!Add(std::move(p))) {
      LogRequestItemSkipped(m_pModule, message, "no competitor id is left to give");
      // Items added before this one stay and are announced by the Commit below; the remaining ones
      // are freed with the vector.
      break;
    }
    LogCompetitor("Competitor added:", *pAdded);
  }
  Commit(message.m_nInnerId);
}

void CDMCompetitorContainer::OnModified(CMessage& message) {
  const uint32_t nCount = message.GetUInt();
  if (message.IsFailed() || nCount > message.GetRemaining() / CBaseCompetitor::kMinBinarySize) {
    message.SetFailed();
    LogRequestDropped(m_pModule, message, "its count is beyond its bytes");
    return;
  }
  // Every item must decode before any is applied.
  const uint32_t nItems = message.GetPosition();
  {
    // A trial read of the whole request. The second pass reads straight over the held competitors,
    // so a failure found there would leave some of them changed.
    CDMCompetitor scratch;
    for (uint32_t i = 0; i < nCount; ++i) {
      message.GetInt();
      scratch.Serialize(message, true);
      if (message.IsFailed()) {
        LogRequestDropped(m_pModule, message, "competitor " + std::to_string(i + 1) + " is cut short");
        return;
      }
    }
  }
  message.Seek(nItems);
  ClearPending();
  for (uint32_t i = 0; i < nCount; ++i) {
    const int32_t nId = message.GetInt();
    CDMCompetitor* pHeld = Find(nId);
    // Also null for a competitor that an earlier item of this request took out by claiming its
    // transponder.
    if (!pHeld) {
      // The item's bytes must still be consumed, or the next id would be read from the middle of
      // this item.
      CDMCompetitor scratch;
      scratch.Serialize(message, true);
      LogRequestItemSkipped(m_pModule, message, "competitor " + std::to_string(nId) + " is not held; skipped");
      continue;
    }
    // A copy, taken before Serialize overwrites the words; Update needs it to release numbers the
    // competitor no longer carries.
    const std::vector<uint32_t> former = pHeld->GetTransponderWords();
    pHeld->Serialize(message, true);
    Fit(*pHeld);
    Update(pHeld, &former);
    LogCompetitor("Competitor modified:", *pHeld);
  }
  Commit(message.m_nInnerId);
}

void CDMCompetitorContainer::OnRemoved(CMessage& message) {
  const uint32_t nCount = message.GetUInt();
  // With 10 bytes left, 10 / 4 allows 2 ids, so a count of 3 is refused. After this check the
  // reads in the loop cannot run short.
  if (message.IsFailed() || nCount > message.GetRemaining() / sizeof(int32_t)) {
    message.SetFailed();
    LogRequestDropped(m_pModule, message, "its count is beyond its bytes");
    return;
  }
  ClearPending();
  for (uint32_t i = 0; i < nCount; ++i) {
    CDMCompetitor* pHeld = Find(message.GetInt());
    // An id listed twice ends here the second time, since TakeOut has already removed it from the
    // map.
    if (!pHeld) continue;
    TakeOut(pHeld);
    // The competitor can still be read after TakeOut: it is deleted only in Commit.
    LogCompetitor("Competitor removed:", *pHeld);
  }
  Commit(message.m_nInnerId);
}

// --- the owner's operations --------------------------------------------------------------------

void CDMCompetitorContainer::AddCompetitor(std::unique_ptr<CDMCompetitor> pCompetitor) {
  if (!pCompetitor) return;
  ClearPending();
  Fit(*pCompetitor);
  Add(std::move(pCompetitor));
  Commit(0);
}

void CDMCompetitorContainer::ModifyCompetitor(CDMCompetitor* pCompetitor, const std::vector<uint32_t>* pFormerWords) {
  // The caller has already changed the competitor in place. It must be the very object held, not
  // another one with the same id.
  if (!pCompetitor || Find(pCompetitor->GetId()) != pCompetitor) return;
  ClearPending();
  Update(pCompetitor, pFormerWords);
  Commit(0);
}

// --- one operation -----------------------------------------------------------------------------

void CDMCompetitorContainer::ClearPending() {
  // Leaves m_bIndexStale alone, so an index already known to be stale is still rebuilt by the next
  // commit.
  m_pendingAdded.RemoveAll();
  m_pendingModified.RemoveAll();
  m_pendingRemoved.DeleteAll();
  m_claimed.clear();
  m_released.clear();
}

bool CDMCompetitorContainer::Add(std::unique_ptr<CDMCompetitor> pCompetitor) {
  // Only at the top of the id range can the next id be one that is held.
  if (Find(m_nNextId)) return false;
  pCompetitor->SetId(m_nNextId);
  // The count is taken before the new competitor is placed: with 4 held, it gets start position 5.
  if (pCompetitor->GetStartPosition() == 0xFFFF)
    pCompetitor->SetStartPosition(static_cast<uint16_t>(m_competitors.GetCount() + 1));
  Fit(*pCompetitor);
  // Must run before NoteNumbers. If two items of one request carry number 1234, the claim noted
  // for the first is how the second finds it as holder; noting the second first would overwrite
  // that entry.
  ClaimTransponders(*pCompetitor);
  CDMCompetitor* p = pCompetitor.get();
  Place(std::move(pCompetitor));
  NoteNumbers(p);
  m_pendingAdded.Add(p);
  return true;
}

void CDMCompetitorContainer::Update(CDMCompetitor* pCompetitor, const std::vector<uint32_t>* pFormerWords) {
  m_pendingModified.Add(pCompetitor);
  ClaimTransponders(*pCompetitor);
  // Its numbers may have changed: later items find it by the new ones. The numbers it had go
  // through the commit's check; without them the commit rebuilds the index.
  NoteNumbers(pCompetitor);
  // Numbers that did not change are both released and claimed; UpdateIndex keeps them because the
  // competitor still carries them.
  if (pFormerWords)
    Release(*pFormerWords);
  else
    m_bIndexStale = true;
}

// Takes each of the competitor's numbers away from whoever else holds it. A holder with a
// registration stays and loses only the number; one without is removed from the container
// altogether.
void CDMCompetitorContainer::ClaimTransponders(CDMCompetitor& competitor) {
  if (!m_bUniqueTransponders) return;
  // A copy: the rule never changes the claimer's own list, but stay safe against it.
  const std::vector<uint32_t> words = competitor.GetTransponderWords();
  for (uint32_t nWord : words) {
    if (!IsTransponderWord(nWord)) continue;
    const uint32_t nNumber = nWord & CBaseCompetitor::kNumberMask;
    CDMCompetitor* pHolder = FindHolder(nNumber, &competitor);
    if (!pHolder) continue;
    if (!pHolder->GetRegistration().empty()) {
      // Giving the number up means every word that carries it: one left behind would leave the
      // number with two holders.
      while (pHolder->CarriesNumber(nNumber)) pHolder->RemoveTransponder(nNumber);
      // One added by this operation is announced as it ends up, in the 98.
      if (!m_pendingAdded.Contains(pHolder)) m_pendingModified.Add(pHolder, true);
    } else {
      TakeOut(pHolder);
    }
  }
}

// Looks in this operation's claims first, because the index is not updated until Commit and may
// still name a former carrier. Reading a stale entry's id works only because removed competitors
// are kept alive until then.
CDMCompetitor* CDMCompetitorContainer::FindHolder(uint32_t nNumber, const CDMCompetitor* pExcept) const {
  // Entries may be stale within an operation: only a competitor still held that still
  // carries the number counts.
  auto holds = [&](CDMCompetitor* p) {
    return p && p != pExcept && Find(p->GetId()) == p && p->CarriesNumber(nNumber);
  };
  auto it = m_claimed.find(nNumber);
  if (it != m_claimed.end() && holds(it->second)) return it->second;
  CDMCompetitor* p = static_cast<CDMCompetitor*>(FindByTransponder(nNumber));
  return holds(p) ? p : nullptr;
}

void CDMCompetitorContainer::TakeOut(CDMCompetitor* pCompetitor) {
  // Adding it to the removed list twice would delete it twice.
  if (m_pendingRemoved.Contains(pCompetitor)) return;
  if (Find(pCompetitor->GetId()) == pCompetitor) m_competitors.Remove(static_cast<uint32_t>(pCompetitor->GetId()));
  // Every entry has to go from both lists: Commit writes them after deleting the removed
  // competitors, so a leftover pointer would be read after its object is gone.
  while (m_pendingAdded.Remove(pCompetitor)) {
  }
  while (m_pendingModified.Remove(pCompetitor)) {
  }
  m_pendingRemoved.Add(pCompetitor);
  Release(pCompetitor->GetTransponderWords());
}

// Hands the competitor to the map under its own id and returns whether it replaced one. The old
// one is deleted at once, not at commit, so it is first taken off the pending lists, and the index
// is marked stale because it may still name it.
bool CDMCompetitorContainer::Place(std::unique_ptr<CDMCompetitor> pCompetitor) {
  const int32_t nId = pCompetitor->GetId();
  CDMCompetitor* pOld = Find(nId);
  if (pOld) {
    while (m_pendingAdded.Remove(pOld)) {
    }
    while (m_pendingModified.Remove(pOld)) {
    }
    m_competitors.Remove(static_cast<uint32_t>(nId));
    delete pOld;
    m_bIndexStale = true;
  }
  m_competitors.SetAt(static_cast<uint32_t>(nId), pCompetitor.release());
  // With next id 5, placing id 7 moves it to 8. At the largest id it stays there, and Add then
  // refuses because that id is held.
  if (nId >= m_nNextId) m_nNextId = nId == std::numeric_limits<int32_t>::max() ? nId : nId + 1;
  return pOld != nullptr;
}

// Notes the competitor as the latest claimer of its numbers; an earlier claim on the same number
// is overwritten.
void CDMCompetitorContainer::NoteNumbers(CDMCompetitor* pCompetitor) {
  if (!m_bUniqueTransponders) return;
  for (uint32_t nWord : pCompetitor->GetTransponderWords())
    if (IsTransponderWord(nWord)) m_claimed[nWord & CBaseCompetitor::kNumberMask] = pCompetitor;
}

void CDMCompetitorContainer::Release(const std::vector<uint32_t>& words) {
  if (!m_bUniqueTransponders) return;
  for (uint32_t nWord : words)
    if (IsTransponderWord(nWord)) m_released.push_back(nWord & CBaseCompetitor::kNumberMask);
}

void CDMCompetitorContainer::UpdateIndex() {
  if (!m_bUniqueTransponders) return;
  // The step-by-step update is correct only if each number had a single carrier. With two, erasing
  // one carrier's entry would lose the other, so everything is rebuilt.
  if (m_bIndexStale || !m_bSoleCarriers) {
    Reindex();
    return;
  }
  // Every number had one carrier, whom the index named. A released number keeps its entry only
  // while that competitor is still held and carries it; a claimed one goes to its claimer,
  // who is now its one carrier. The removed competitors are not yet deleted.
  auto holds = [this](CBaseCompetitor* p, uint32_t nNumber) {
    return p && Find(p->GetId()) == p && static_cast<CDMCompetitor*>(p)->CarriesNumber(nNumber);
  };
  for (uint32_t nNumber : m_released)
    if (!holds(m_transponderIndex.Find(nNumber), nNumber)) m_transponderIndex.Erase(nNumber);
  // Claims can be outdated by now. If an unregistered A is added with 1234 and 5678, and B then
  // claims 5678, A is taken out while the claim on 1234 still names it; such entries are left out.
  std::vector<std::pair<uint32_t, CBaseCompetitor*>> claimed;
  claimed.reserve(m_claimed.size());
  for (const auto& [nNumber, pCompetitor] : m_claimed)
    if (holds(pCompetitor, nNumber)) claimed.emplace_back(nNumber, pCompetitor);
  m_transponderIndex.SetMany(claimed);
}

void CDMCompetitorContainer::Reindex() {
  RebuildTransponderIndex();
  m_bSoleCarriers = true;
  // The index names one competitor per number, so when two share a number, one of them fails this
  // comparison. Later commits then rebuild fully until a rebuild finds no sharing.
  for (const auto& entry : m_competitors)
    for (uint32_t nWord : entry.second->GetTransponderWords())
      if (IsTransponderWord(nWord) && m_transponderIndex.Find(nWord & CBaseCompetitor::kNumberMask) != entry.second) {
        m_bSoleCarriers = false;
        return;
      }
}

// Ends an operation; nUserValue becomes the inner id of every announcement. Removals go out first,
// then modifications, then additions, so a number is seen given up before an added competitor
// shows it. An empty list sends nothing.
void CDMCompetitorContainer::Commit(int64_t nUserValue) {
  // Before the removed competitors are deleted: the index may still name them.
  UpdateIndex();
  if (m_pendingRemoved.GetCount() > 0) {
    CMessage announcement(MSG_COMPETITOR_REMOVED, CModuleAddress());
    announcement.WriteInt(m_nOwnerId);
    announcement.WriteUInt(static_cast<uint32_t>(m_pendingRemoved.GetCount()));
    for (const CDMCompetitor* p : m_pendingRemoved) announcement.WriteInt(p->GetId());
    announcement.m_nInnerId = nUserValue;
    Broadcast(announcement);
    m_pendingRemoved.DeleteAll();
  }
  for (auto* pList : {&m_pendingModified, &m_pendingAdded}) {
    if (pList->GetCount() == 0) continue;
    CMessage announcement(pList == &m_pendingAdded ? MSG_COMPETITOR_ADDED : MSG_COMPETITOR_MODIFIED,
                          CModuleAddress());
    announcement.WriteInt(m_nOwnerId);
    announcement.WriteUInt(static_cast<uint32_t>(pList->GetCount()));
    for (CDMCompetitor* p : *pList) p->Serialize(announcement, false);
    announcement.m_nInnerId = nUserValue;
    Broadcast(announcement);
    // Only the list is emptied; these competitors still belong to the map.
    pList->RemoveAll();
  }
  m_claimed.clear();
  m_released.clear();
  m_bIndexStale = false;
}

void CDMCompetitorContainer::Broadcast(CMessage& message) {
  // Without a module nothing is sent, but the changes still take effect.
  if (m_pModule) m_pModule->SendToClients(message, 0);
}

void CDMCompetitorContainer::Fit(CDMCompetitor& competitor) const {
  if (m_pFields) competitor.FitFields(*m_pFields);
}

void CDMCompetitorContainer::LogCompetitor(const char* pszWhat, const CDMCompetitor& competitor) const {
  // The text line is built only for a log that takes it.
  if (!m_pModule || m_pModule->GetLogLevel() < kCompetitorsInformation) return;
  m_pModule->Log("datamanager", pszWhat + competitor.ToText(), kCompetitorsInformation, 0);
}

// --- store and replies -------------------------------------------------------------------------

void CDMCompetitorContainer::Insert(std::unique_ptr<CDMCompetitor> pCompetitor) {
  // Keeps the competitor's own id and enforces no uniqueness, so two inserted competitors may
  // share a number; that is recorded in m_bSoleCarriers.
  if (!pCompetitor) return;
  CDMCompetitor* p = pCompetitor.get();
  const bool bReplaced = Place(std::move(pCompetitor));
  if (!m_bUniqueTransponders) return;
  if (bReplaced) {
    Reindex();  // the old one's entries must go before anybody looks
  } else {
    for (uint32_t nWord : p->GetTransponderWords()) {
      if (!IsTransponderWord(nWord)) continue;
      // Looked up before the new numbers are indexed; afterwards the lookup could name the new
      // competitor and hide the sharing.
      const CBaseCompetitor* pHolder = FindByTransponder(nWord & CBaseCompetitor::kNumberMask);
      if (pHolder && pHolder != p) m_bSoleCarriers = false;
    }
    IndexTransponders(p);
  }
  m_bIndexStale = false;
}

// Ownership passes to the caller, and null is returned when the id is not held. No removal is
// announced.
std::unique_ptr<CDMCompetitor> CDMCompetitorContainer::Unmap(int32_t nId) {
  std::unique_ptr<CDMCompetitor> pHeld(Find(nId));
  if (!pHeld) return nullptr;
  m_competitors.Remove(static_cast<uint32_t>(nId));
  // The index would otherwise lead the next passing to a competitor the container let go.
  if (m_bUniqueTransponders) Reindex();
  return pHeld;
}

// Writes the stored records that Decode reads back, whereas Write below produces the binary form
// that the announcements also use.
void CDMCompetitorContainer::Save(CZBBuffer& buffer) const {
  buffer.WriteUInt(static_cast<uint32_t>(m_competitors.GetCount()));
  for (const auto& entry : m_competitors) static_cast<const CDMCompetitor*>(entry.second)->WriteRecord(buffer);
}

bool CDMCompetitorContainer::Decode(CZBBuffer& buffer, uint32_t nVersion, const CDMFieldList* pFields,
                                    std::vector<std::unique_ptr<CDMCompetitor>>& competitors) {
  const uint32_t nCount = buffer.GetUInt();
  if (buffer.IsFailed()) return false;
  // A record takes at least 112 bytes, so 1000 remaining bytes allow at most 8 and a count of 9
  // fails. Seeking to the end leaves nothing for a later read to misinterpret.
  if (nCount > buffer.GetRemaining() / CDMCompetitor::kMinRecordSize) {
    buffer.Seek(buffer.GetLength());
    buffer.SetFailed();
    return false;
  }
  competitors.reserve(competitors.size() + nCount);
  for (uint32_t i = 0; i < nCount; ++i) {
    auto p = std::make_unique<CDMCompetitor>();
    // Records read before a failure stay in the caller's vector. Load discards them with its local
    // one, so a damaged blob leaves the container unchanged.
    if (!p->ReadRecord(buffer, nVersion, pFields)) return false;
    competitors.push_back(std::move(p));
  }
  return true;
}

// Where two competitors have the same id, the later one replaces the earlier; null entries are
// skipped. The vector is empty afterwards.
void CDMCompetitorContainer::InsertAll(std::vector<std::unique_ptr<CDMCompetitor>>& competitors) {
  for (auto& p : competitors)
    if (p) Place(std::move(p));
  competitors.clear();
  // One sort for the whole set: entered one by one, the sorted index would move each time.
  if (m_bUniqueTransponders) Reindex();
  m_bIndexStale = false;
}

bool CDMCompetitorContainer::Load(CZBBuffer& buffer, uint32_t nVersion) {
  std::vector<std::unique_ptr<CDMCompetitor>> read;
  if (!Decode(buffer, nVersion, m_pFields, read)) return false;
  InsertAll(read);
  return true;
}

void CDMCompetitorContainer::Write(CZBBuffer& buffer) const {
  buffer.WriteUInt(static_cast<uint32_t>(m_competitors.GetCount()));
  for (const auto& entry : m_competitors) entry.second->Serialize(buffer, false);
}

// Appends one value to every competitor, keeping the values in step with a field list that gained
// a field at its end. Nothing is announced.
void CDMCompetitorContainer::AddFieldValue(const std::string& strText) {
  for (const auto& entry : m_competitors) static_cast<CDMCompetitor*>(entry.second)->AddAdditional(strText);
}

// The counterpart for a removed field: later values move up one position, and an index outside a
// competitor's list changes nothing there.
void CDMCompetitorContainer::RemoveFieldValue(int nIndex) {
  for (const auto& entry : m_competitors) static_cast<CDMCompetitor*>(entry.second)->RemoveAdditional(nIndex);
}
