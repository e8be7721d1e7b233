/*
 * Keeps the merges by id and carries out what clients and the module ask of them. A request passes
 * OnMessage, which adds or changes a merge here or hands the message to the merge it names; an
 * accepted add or change goes out through the owner as the merge's new binary form. These paths
 * share m_merges, the id counter m_nNextId and m_bChanged, which Save passes to the data file.
 * When a competitor field is removed, StoreWithoutFieldValue has to run before RemoveFieldValue,
 * because the latter touches loaded rows only.
 */
#include "datamanager/DMMergeList.h"

#include <cstdio>

#include "datamanager/DMBlobCodec.h"
#include "datamanager/DMEventList.h"
#include "datamanager/DMFieldList.h"
#include "datamanager/DataManager.h"
#include "foundation/Datablock.h"
#include "kernel/MessageIds.h"
#include "model/BinaryFields.h"

namespace {

constexpr uint8_t kMergeListInformation = 100;

// Both ends of a range count, so 81 and 87 pass and 88 does not. An id that gets through and is
// neither an add nor a modify ends up in ForwardToMerge.
bool IsMergeRequest(uint16_t nId) {
  return (nId >= MSG_MERGE_ADDED && nId <= MSG_MERGE_RELEASE) ||
         (nId >= MSG_ANNOUNCEMENT_ADDED && nId <= MSG_ANNOUNCEMENT_REMOVED) ||
         (nId >= MSG_CATEGORY_ADDED && nId <= MSG_CATEGORY_REMOVED);
}

// "The merge '<name>' [0x...] is deleted", the "mergedelete" text.
std::string MergeText(const CDMMerge& merge, uint32_t nId) {
  // The formatted part is 25 characters and a terminator, so 32 bytes hold it. The name is joined
  // outside the buffer because its length is not bounded here.
  char sz[32];
  std::snprintf(sz, sizeof sz, "' [0x%08X] is deleted", static_cast<unsigned>(nId));
  return "The merge '" + merge.GetName() + sz;
}

}  // namespace

CDMMergeList::CDMMergeList(CDataManager& owner) : m_owner(owner), m_file(owner.GetDataFiles(), FileSpec()) {}

// Insert releases each merge into the map as a raw pointer, so the list deletes them itself.
CDMMergeList::~CDMMergeList() { m_merges.DeleteAll(); }

SDataFileSpec CDMMergeList::FileSpec() {
  SDataFileSpec spec;
  spec.strFileName = "Merges.data";
  spec.strName = "Merges";
  spec.strLoadError = "Error loading merge data. ";
  spec.bMissingIsNotFound = false;
  return spec;
}

std::unique_ptr<CDMMerge> CDMMergeList::NewMerge() const {
  return std::make_unique<CDMMerge>(&m_owner);
}

// Takes ownership. A merge already held under the id is deleted, so no pointer to it may be kept
// across the call. The counter moves past the id: with 0x20000000 next, inserting 0x20000005 makes
// it 0x20000006, so a merge added after a load does not take a loaded id. 0xFFFFFFFF is left out
// because adding one would wrap to 0.
void CDMMergeList::Insert(std::unique_ptr<CDMMerge> pMerge) {
  const uint32_t nId = pMerge->GetMergeId();
  delete m_merges.Lookup(nId);
  m_merges.SetAt(nId, pMerge.release());
  if (nId >= m_nNextId && nId != 0xFFFFFFFFu) m_nNextId = nId + 1;
}

// --- requests ----------------------------------------------------------------------------------

std::unique_ptr<CMessage> CDMMergeList::OnMessage(CMessage& message) {
  if (!IsMergeRequest(message.m_nId)) return nullptr;
  // Set before the request is decoded, so a request that is dropped further on also leaves the
  // list marked changed.
  m_bChanged = true;
  if (message.m_nId == MSG_MERGE_ADDED) return AddMerge(message);
  if (message.m_nId == MSG_MERGE_MODIFIED) return ModifyMerge(message);
  return ForwardToMerge(message);
}

std::unique_ptr<CMessage> CDMMergeList::AddMerge(CMessage& message) {
  // The sender's id is not used, but it has to be read to bring the message to the merge's own
  // data.
  message.GetUInt();
  // Read into an object the list does not hold yet: a message cut short just frees it and uses up
  // no id.
  std::unique_ptr<CDMMerge> pMerge = NewMerge();
  if (message.IsFailed() || !ReadBinaryWhole(*pMerge, message)) {
    m_owner.DropRequest(message, "the merge is cut short");
    return nullptr;
  }
  pMerge->SetId(static_cast<int32_t>(m_nNextId));
  pMerge->SetChanged();
  // Insert empties the unique_ptr, so this pointer is the way to reach the merge afterwards.
  CDMMerge* p = pMerge.get();
  Insert(std::move(pMerge));
  // A blob left under the id by an earlier merge would fill the new one.
  p->DeleteBlob();
  std::unique_ptr<CMessage> pAnnouncement = CDataManager::NewAnnouncement(message);
  p->Serialize(*pAnnouncement, false);
  return m_owner.AnnounceChange(message, std::move(pAnnouncement));
}

std::unique_ptr<CMessage> CDMMergeList::ModifyMerge(CMessage& message) {
  const uint32_t nId = message.GetUInt();
  CDMMerge* pMerge = FindMerge(nId);
  if (message.IsFailed() || !pMerge) {
    m_owner.DropRequest(message, "no such merge");
    return nullptr;
  }
  // Taken before the read overwrites them, since the stored rows go only on the step from set to
  // clear: 0x04 before and 0x00 after clears them, 0x00 before and after does nothing.
  const uint8_t nOldFlags = pMerge->GetFlags();
  if (!ReadBinaryWhole(*pMerge, message)) {
    m_owner.DropRequest(message, "the merge is cut short");
    return nullptr;
  }
  pMerge->SetChanged();
  if ((nOldFlags & CDMMerge::kFlagRows) && !(pMerge->GetFlags() & CDMMerge::kFlagRows)) pMerge->ClearStoredRows();
  // Tests the state after the read and not a change of it, so another 82 for a merge that stays
  // flagged logs and deletes the blob again. The merge remains in the map and is still announced.
  if (pMerge->IsDeleted()) {
    m_owner.Log("mergedelete", MergeText(*pMerge, nId), kMergeListInformation, nId);
    pMerge->DeleteBlob();
  }
  std::unique_ptr<CMessage> pAnnouncement = CDataManager::NewAnnouncement(message);
  pMerge->Serialize(*pAnnouncement, false);
  return m_owner.AnnounceChange(message, std::move(pAnnouncement));
}

std::unique_ptr<CMessage> CDMMergeList::ForwardToMerge(CMessage& message) {
  // Reading the id also positions the message where CDMMerge::OnMessage expects it.
  const uint32_t nId = message.GetUInt();
  CDMMerge* pMerge = FindMerge(nId);
  if (message.IsFailed() || !pMerge) {
    m_owner.DropRequest(message, "no such merge");
    return nullptr;
  }
  return pMerge->OnMessage(message);
}

// The list owns the merge returned; the pointer holds until the list deletes or replaces it.
CDMMerge* CDMMergeList::CreateMerge(uint32_t nEventId) {
  std::unique_ptr<CDMMerge> pMerge = NewMerge();
  pMerge->SetId(static_cast<int32_t>(m_nNextId));
  pMerge->SetEventId(static_cast<int32_t>(nEventId));
  pMerge->SetName("Merge");
  CDMMerge* p = pMerge.get();
  Insert(std::move(pMerge));
  m_bChanged = true;
  return p;
}

// --- the module's walks ------------------------------------------------------------------------

void CDMMergeList::DeleteObjectsOfEvent(uint32_t nEventId) {
  // Merges are flagged and not erased, so the map stays unchanged under the loop and the
  // announcement can still carry the merge.
  for (const auto& entry : m_merges) {
    CDMMerge* p = static_cast<CDMMerge*>(entry.second);
    if (static_cast<uint32_t>(p->GetEventId()) != nEventId) continue;
    p->SetFlags(p->GetFlags() | CBaseMerge::kFlagDeleted);
    // The deletion must reach "Merges.data" whatever else changes.
    m_bChanged = true;
    CMessage announcement(MSG_MERGE_MODIFIED, CModuleAddress());
    p->Serialize(announcement, false);
    m_owner.AnnounceToAll(announcement, 0);
  }
}

bool CDMMergeList::SetDeleted(uint32_t nId, bool bDeleted) {
  CDMMerge* pMerge = FindMerge(nId);
  if (!pMerge) return false;
  // Asking for the state the merge already has counts as success, without log, announcement or
  // change mark.
  if (pMerge->IsDeleted() == bDeleted) return true;
  m_bChanged = true;
  if (bDeleted) {
    pMerge->SetFlags(pMerge->GetFlags() | CBaseMerge::kFlagDeleted);
    m_owner.Log("mergedelete", MergeText(*pMerge, nId), kMergeListInformation, nId);
  } else {
    pMerge->SetFlags(pMerge->GetFlags() & static_cast<uint8_t>(~CBaseMerge::kFlagDeleted));
  }
  CMessage announcement(MSG_MERGE_MODIFIED, CModuleAddress());
  pMerge->Serialize(announcement, false);
  m_owner.AnnounceToAll(announcement, 0);
  return true;
}

// Without an event list no merge can be judged, so none is flagged. Flagging here neither
// announces nor marks the list changed; after a Load the mark is set already.
void CDMMergeList::FlagOrphans() {
  const CDMEventList* pEvents = m_owner.GetEventList();
  if (!pEvents) return;
  for (const auto& entry : m_merges) {
    CBaseMerge* p = entry.second;
    // A merge belongs to an event: one without (-1) is an orphan as well.
    if (p->GetEventId() == -1 || !pEvents->IsEventAlive(static_cast<uint32_t>(p->GetEventId())))
      p->SetFlags(p->GetFlags() | CBaseMerge::kFlagDeleted);
  }
}

void CDMMergeList::RemoveClient(const CModuleAddress& address) {
  for (const auto& entry : m_merges) static_cast<CDMMerge*>(entry.second)->RemoveClient(address);
}

// Rows take one more value per competitor field, which keeps their value indexes in step with the
// field list.
void CDMMergeList::AddFieldValue(uint32_t nKind) {
  if (nKind != CDMFieldList::kCompetitorFields) return;
  // The rows of a blob that is not loaded get theirs when it is (values fitted).
  for (const auto& entry : m_merges) static_cast<CDMMerge*>(entry.second)->AddRowFieldValue(std::string());
}

bool CDMMergeList::StoreWithoutFieldValue(int nIndex) {
  bool bStored = true;
  // The call stands to the left of && so that it runs for each merge even after one has failed.
  // The other way round, the first failure would skip the rest and leave their blobs with the
  // removed field's values.
  for (const auto& entry : m_merges) bStored = static_cast<CDMMerge*>(entry.second)->StoreWithoutFieldValue(nIndex) && bStored;
  return bStored;
}

void CDMMergeList::RemoveFieldValue(uint32_t nKind, int nIndex) {
  if (nKind != CDMFieldList::kCompetitorFields) return;
  for (const auto& entry : m_merges) {
    CDMMerge* p = static_cast<CDMMerge*>(entry.second);
    // A blob that is not loaded took the removal before (StoreWithoutFieldValue).
    if (p->HasContainers()) p->RemoveRowFieldValue(nIndex);
  }
}

void CDMMergeList::WriteSnapshot(CZBBuffer& buffer) const {
  // The count includes merges flagged deleted because the loop writes them too. Leaving them out
  // in only one of the two places would put the reader out of step.
  buffer.WriteUInt(static_cast<uint32_t>(m_merges.GetCount()));
  for (const auto& entry : m_merges) entry.second->Serialize(buffer, false);
}

std::string CDMMergeList::GetListing() const {
  std::vector<std::string> lines;
  for (const auto& entry : m_merges) lines.push_back(static_cast<const CDMMerge*>(entry.second)->GetListingLine());
  return ListingText(lines, "There are no Merges.");
}

// --- the file ----------------------------------------------------------------------------------

void CDMMergeList::Clear() {
  m_merges.DeleteAll();
  // The numbering starts over with the empty map; ReadContent raises it again through Insert.
  m_nNextId = kFirstId;
}

void CDMMergeList::Load() {
  m_file.Load([this](CDatablock& image, uint32_t nVersion) { return ReadContent(image, nVersion); });
  // Also after a failure: the next save writes the file as it stands.
  m_bChanged = true;
}

std::string CDMMergeList::ReadContent(CZBBuffer& image, uint32_t nVersion) {
  const uint32_t nCount = image.GetUInt();
  if (image.IsFailed()) return "File is cut short";
  uint32_t nRead = 0;
  for (; nRead < nCount; ++nRead) {
    std::unique_ptr<CDMMerge> pMerge = NewMerge();
    // Where the next record starts is unknown after a failed one, so reading stops. Merges read
    // before stay in the list: with a count of 5 and the third record cut short, 2 are kept and
    // logged, and the error text is returned.
    if (!pMerge->ReadRecord(image, nVersion)) break;
    Insert(std::move(pMerge));
  }
  char sz[48];
  std::snprintf(sz, sizeof sz, "%u merges loaded", static_cast<unsigned>(nRead));
  m_owner.Log("datamanager", sz, kMergeListInformation, 0);
  return nRead == nCount ? std::string() : std::string("File is cut short");
}

void CDMMergeList::Save(bool bOnlyWhenChanged) {
  for (const auto& entry : m_merges) {
    CDMMerge* p = static_cast<CDMMerge*>(entry.second);
    // A release whose save failed before: its rows go once the store has them.
    p->ReleaseIfIdle();
    p->SaveBlob(bOnlyWhenChanged);
    // Asked again because the save just made may have been the last thing holding an unfollowed
    // merge's rows in memory.
    p->ReleaseIfIdle();
  }
  int nWritten = 0;
  const EDataFileSave eSave = m_file.Save(m_bChanged, bOnlyWhenChanged, [this, &nWritten](CDatablock& image) {
    // The count stands ahead of the records, so it needs a pass of its own with the same test as
    // the writing loop. Of 5 merges with 2 flagged deleted, 3 is written and three records follow.
    uint32_t nKept = 0;
    for (const auto& entry : m_merges) nKept += !static_cast<const CDMMerge*>(entry.second)->IsDeleted();
    image.WriteUInt(nKept);
    for (const auto& entry : m_merges) {
      const CDMMerge* p = static_cast<const CDMMerge*>(entry.second);
      if (p->IsDeleted()) continue;
      p->WriteRecord(image);
      ++nWritten;
    }
  });
  if (eSave != EDataFileSave::kSaved) return;
  char sz[48];
  std::snprintf(sz, sizeof sz, "%d merges saved", nWritten);
  m_owner.Log("datamanager", sz, kMergeListInformation, 0);
}
