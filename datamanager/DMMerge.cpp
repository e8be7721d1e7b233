/*
 * Keeps one merge in two portions: a small record (id, event, name, type, sources, parameters) and
 * a blob of rows, announcements and categories that is held in memory only while it is needed. The
 * first follower, or a row change on a merge nobody follows, creates the containers and loads the
 * blob. When the last need ends, the blob is saved and then freed. Row changes go out as
 * announcements to all and get no reply. The change flag ties this together, since flagged content
 * is not released.
 */
#include "datamanager/DMMerge.h"

#include <algorithm>
#include <cstdio>

#include "datamanager/DMAnnouncementContainer.h"
#include "datamanager/DMBlobCodec.h"
#include "datamanager/DMCategoryContainer.h"
#include "datamanager/DMList.h"
#include "datamanager/DMMergeRow.h"
#include "datamanager/DMRequestLog.h"
#include "datamanager/DataManager.h"
#include "datamanager/MyParameters.h"
#include "foundation/ZBBuffer.h"
#include "kernel/MessageIds.h"
#include "model/EntityConventions.h"

CDMMerge::CDMMerge(CDataManager* pOwner) : m_pOwner(pOwner) {}

CDMMerge::~CDMMerge() {
  // Nothing is announced or saved here, so changes that have to last must have gone through
  // SaveBlob before.
  ClearRows(false);
  FreeContainers();
}

// --- requests ----------------------------------------------------------------------------------

std::unique_ptr<CMessage> CDMMerge::OnMessage(CMessage& message) {
  switch (message.m_nId) {
    case MSG_MERGE_SUBSCRIBE: {
      // A client that follows already gets no second reply. For a new one AddClient has made sure
      // of the containers, so they are used below without a null check.
      if (!AddClient(message.m_From)) return nullptr;
      auto pReply = std::make_unique<CMessage>(MSG_MERGE_SUBSCRIBE, message);
      pReply->WriteUInt(GetMergeId());
      WriteRows(*pReply);
      GetAnnouncements()->Write(*pReply);
      GetCategories()->Write(*pReply);
      return pReply;
    }
    case MSG_MERGE_RELEASE:
      RemoveClient(message.m_From);
      return nullptr;
    case MSG_MERGE_ROWS_ADDED:
    case MSG_MERGE_ROWS_MODIFIED:
    case MSG_MERGE_ROWS_REMOVED: {
      // Hold returns true only when this call brought the blob into memory. EndHold needs that
      // value, so that content which was there before stays.
      const bool bHeld = Hold();
      if (message.m_nId == MSG_MERGE_ROWS_ADDED)
        OnRowsAdded(message);
      else if (message.m_nId == MSG_MERGE_ROWS_MODIFIED)
        OnRowsModified(message);
      else
        OnRowsRemoved(message);
      // Must come after Hold, whose CreateContainers clears the flag, and before EndHold, which
      // saves only flagged content. A dropped request sets it too.
      m_bChanged = true;
      EndHold(bHeld);
      return nullptr;
    }
    case MSG_ANNOUNCEMENT_ADDED:
    case MSG_ANNOUNCEMENT_MODIFIED:
    case MSG_ANNOUNCEMENT_REMOVED:
      // Unlike a row change, this does not load the blob: a merge without containers drops the
      // request.
      if (!GetAnnouncements())
        m_pOwner->DropRequest(message, "nobody follows the merge's announcements");
      else if (!GetAnnouncements()->OnMessage(m_nId, message))
        m_pOwner->DropRequest(message, "the announcement is cut short");
      // Without containers the flag has no effect on the blob: SaveBlob returns early and
      // CreateContainers clears the flag.
      m_bChanged = true;
      return nullptr;
    case MSG_CATEGORY_ADDED:
    case MSG_CATEGORY_MODIFIED:
    case MSG_CATEGORY_REMOVED:
      if (!GetCategories())
        m_pOwner->DropRequest(message, "nobody follows the merge's categories");
      else if (!GetCategories()->OnMessage(m_nId, message))
        m_pOwner->DropRequest(message, "the category is cut short");
      m_bChanged = true;
      return nullptr;
    default:
      return nullptr;
  }
}

void CDMMerge::OnRowsAdded(CMessage& message) {
  const uint32_t nCount = message.GetUInt();
  // Dividing the remaining bytes, instead of multiplying the count, cannot overflow, and it bounds
  // the count before reserve allocates for it.
  if (message.IsFailed() || nCount > message.GetRemaining() / CBaseMergeRow::kMinBinarySize) {
    message.SetFailed();
    LogRequestDropped(m_pOwner, message, "its count is beyond its bytes");
    return;
  }
  // Every row must decode before any is added.
  std::vector<std::unique_ptr<CDMMergeRow>> rows;
  rows.reserve(nCount);
  for (uint32_t i = 0; i < nCount; ++i) {
    message.GetUInt();  // the sender's row id: the merge gives its own
    auto pRow = std::make_unique<CDMMergeRow>();
    pRow->Serialize(message, true);
    if (message.IsFailed()) {
      LogRequestDropped(m_pOwner, message, "row " + std::to_string(i + 1) + " is cut short");
      return;
    }
    rows.push_back(std::move(pRow));
  }
  std::vector<CDMMergeRow*> added;
  for (auto& pRow : rows) {
    // After the top of the id range the next id may be one that is held.
    if (FindRow(m_nNextRowId) || (m_nNextRowId == 0 && m_rows.GetCount() > 0)) {
      // Rows added before this one stay and are announced below. When a row gets id 0xFFFFFFFF,
      // AddRow wraps the next id to 0, and the row after it ends here.
      LogRequestItemSkipped(m_pOwner, message, "no row id is left to give");
      break;
    }
    pRow->SetRowId(static_cast<int32_t>(m_nNextRowId));
    // The pointer is taken before the move empties pRow. The row map owns the object afterwards,
    // so the pointer still holds for the announcement.
    added.push_back(pRow.get());
    AddRow(std::move(pRow));
  }
  if (!added.empty()) BroadcastRows(MSG_MERGE_ROWS_ADDED, added);
}

void CDMMerge::OnRowsModified(CMessage& message) {
  const uint32_t nCount = message.GetUInt();
  if (message.IsFailed() || nCount > message.GetRemaining() / CBaseMergeRow::kMinBinarySize) {
    message.SetFailed();
    LogRequestDropped(m_pOwner, message, "its count is beyond its bytes");
    return;
  }
  // The first pass only decodes into a scratch row, so that a request cut short in a later row
  // changes nothing. The position kept here lets the second pass start again at the first entry.
  const uint32_t nItems = message.GetPosition();
  {
    CDMMergeRow scratch;
    for (uint32_t i = 0; i < nCount; ++i) {
      message.GetUInt();
      scratch.Serialize(message, true);
      if (message.IsFailed()) {
        LogRequestDropped(m_pOwner, message, "row " + std::to_string(i + 1) + " is cut short");
        return;
      }
    }
  }
  message.Seek(nItems);
  std::vector<CDMMergeRow*> changed;
  for (uint32_t i = 0; i < nCount; ++i) {
    const uint32_t nRowId = message.GetUInt();
    CDMMergeRow* pRow = FindRow(nRowId);
    if (!pRow) {
      // The entry of an unknown row still has to be read, or the next row id would be taken from
      // the middle of it.
      CDMMergeRow scratch;
      scratch.Serialize(message, true);
      LogRequestItemSkipped(m_pOwner, message, "row " + std::to_string(nRowId) + " is not held; skipped");
      continue;
    }
    pRow->Serialize(message, true);
    // A row listed twice is decoded twice but announced once, in its final state.
    if (std::find(changed.begin(), changed.end(), pRow) == changed.end()) changed.push_back(pRow);
  }
  if (!changed.empty()) BroadcastRows(MSG_MERGE_ROWS_MODIFIED, changed);
}

void CDMMerge::OnRowsRemoved(CMessage& message) {
  const uint32_t nCount = message.GetUInt();
  // With 11 bytes left at most 2 ids can follow, so a count of 3 is refused and the reads below
  // stay inside the message.
  if (message.IsFailed() || nCount > message.GetRemaining() / sizeof(uint32_t)) {
    message.SetFailed();
    LogRequestDropped(m_pOwner, message, "its count is beyond its bytes");
    return;
  }
  std::vector<uint32_t> removed;
  for (uint32_t i = 0; i < nCount; ++i) {
    const uint32_t nRowId = message.GetUInt();
    // A repeated id is taken once. For 5, 5 and 9 with only row 5 held, the announcement has a
    // count of 1 and the id 5.
    if (std::find(removed.begin(), removed.end(), nRowId) != removed.end()) continue;
    if (!FindRow(nRowId)) {
      LogRequestItemSkipped(m_pOwner, message, "row " + std::to_string(nRowId) + " is not held; skipped");
      continue;
    }
    removed.push_back(nRowId);
  }
  if (removed.empty()) return;
  BroadcastRemoved(removed);
  for (uint32_t nRowId : removed) RemoveRow(nRowId);
}

// Writes the rows as they stand at the call, so a change must be complete before it.
// BroadcastRemoved needs only ids and can run while the rows are still held.
void CDMMerge::BroadcastRows(uint16_t nId, const std::vector<CDMMergeRow*>& rows) {
  CMessage announcement(nId, CModuleAddress());
  announcement.WriteUInt(GetMergeId()).WriteUInt(static_cast<uint32_t>(rows.size()));
  for (CDMMergeRow* p : rows) p->Serialize(announcement, false);
  m_pOwner->AnnounceToAll(announcement, 0);
}

void CDMMerge::BroadcastRemoved(const std::vector<uint32_t>& ids) {
  CMessage announcement(MSG_MERGE_ROWS_REMOVED, CModuleAddress());
  announcement.WriteUInt(GetMergeId()).WriteUInt(static_cast<uint32_t>(ids.size()));
  for (uint32_t nId : ids) announcement.WriteUInt(nId);
  m_pOwner->AnnounceToAll(announcement, 0);
}

// --- followers and containers ------------------------------------------------------------------

bool CDMMerge::AddClient(const CModuleAddress& address) {
  if (std::find(m_clients.begin(), m_clients.end(), address) != m_clients.end()) return false;
  m_clients.push_back(address);
  // Containers can outlast the last follower when their content is still unsaved. A new follower
  // then gets that content, and the older stored blob is not loaded over it.
  if (!HasContainers()) {
    CreateContainers();
    LoadBlob();
  }
  return true;
}

void CDMMerge::RemoveClient(const CModuleAddress& address) {
  const auto it = std::find(m_clients.begin(), m_clients.end(), address);
  if (it == m_clients.end()) return;
  m_clients.erase(it);
  if (!m_clients.empty() || !HasContainers()) return;
  // Saving comes first, because ReleaseIfIdle frees nothing while the change flag is set.
  SaveBlob(true);
  ReleaseIfIdle();
}

bool CDMMerge::Hold() {
  if (HasContainers()) return false;
  // The stored rows come in first, so that the change applies to them and is saved with them.
  CreateContainers();
  LoadBlob();
  return true;
}

void CDMMerge::EndHold(bool bHeld) {
  // Content that was in memory before the change is not saved here; its flag leaves it to a later
  // SaveBlob.
  if (!bHeld) return;
  SaveBlob(true);
  ReleaseIfIdle();
}

void CDMMerge::ReleaseIfIdle() {
  // What is not in the store yet stays in memory for the next save.
  if (!m_clients.empty() || !HasContainers() || m_bChanged) return;
  ClearRows(false);
  FreeContainers();
}

void CDMMerge::CreateContainers() {
  m_pAnnouncementContainer = std::make_unique<CDMAnnouncementContainer>(m_pOwner);
  m_pCategories = std::make_unique<CDMCategoryContainer>(m_pOwner);
  // What LoadBlob brings in next matches the store, so the content starts as unchanged.
  m_bChanged = false;
}

void CDMMerge::FreeContainers() {
  m_pAnnouncementContainer.reset();
  m_pCategories.reset();
}

// --- rows --------------------------------------------------------------------------------------

void CDMMerge::AddRow(std::unique_ptr<CDMMergeRow> pRow) {
  const uint32_t nRowId = static_cast<uint32_t>(pRow->GetRowId());
  // Frees a row that the new one replaces; for a new id the lookup gives null and delete does
  // nothing.
  delete m_rows.Lookup(nRowId);
  m_rows.SetAt(nRowId, pRow.release());
  // Loaded rows count as well: adding ids 3 and 7 raises a next id of 1 to 4 and then to 8.
  // Removing rows does not lower it, so freed ids are not given out again.
  if (nRowId >= m_nNextRowId) m_nNextRowId = nRowId + 1;
}

CDMMergeRow* CDMMerge::FindRow(uint32_t nRowId) const { return static_cast<CDMMergeRow*>(m_rows.Lookup(nRowId)); }

void CDMMerge::RemoveRow(uint32_t nRowId) {
  CBaseMergeRow* p = m_rows.Lookup(nRowId);
  if (!p) return;
  m_rows.Remove(nRowId);
  delete p;
}

void CDMMerge::ClearRows(bool bBroadcast) {
  if (bBroadcast && m_rows.GetCount() > 0) {
    // The ids have to be collected while the rows are still in the map.
    std::vector<uint32_t> ids;
    for (const auto& entry : m_rows) ids.push_back(entry.first);
    BroadcastRemoved(ids);
  }
  for (auto& list : m_rowLists) list.RemoveAll();
  m_rows.DeleteAll();
}

void CDMMerge::ClearStoredRows() {
  const bool bHeld = Hold();
  // After Hold the count includes the stored rows. A merge without rows is not flagged, so
  // clearing it causes no write by itself.
  if (m_rows.GetCount() > 0) m_bChanged = true;
  ClearRows(true);
  EndHold(bHeld);
}

void CDMMerge::WriteRows(CZBBuffer& buffer) const {
  buffer.WriteUInt(static_cast<uint32_t>(m_rows.GetCount()));
  for (const auto& entry : m_rows) entry.second->Serialize(buffer, false);
}

void CDMMerge::AddRowFieldValue(const std::string& strText) {
  if (!HasContainers()) return;
  for (const auto& entry : m_rows) static_cast<CDMMergeRow*>(entry.second)->AddFieldValue(strText);
  m_bChanged = true;
}

void CDMMerge::RemoveRowFieldValue(int nIndex) {
  // A merge that is not in memory has no rows to change here; its stored blob is the business of
  // StoreWithoutFieldValue.
  if (!HasContainers()) return;
  for (const auto& entry : m_rows) static_cast<CDMMergeRow*>(entry.second)->RemoveFieldValue(nIndex);
  m_bChanged = true;
}

// --- the blob ----------------------------------------------------------------------------------

bool CDMMerge::SaveBlob(bool bOnlyIfChanged) {
  if (!HasContainers() || (bOnlyIfChanged && !m_bChanged)) return true;
  // A forced save flags the content too, so it counts as unsaved until SaveContainerBlob, which
  // gets the flag's address, clears it.
  m_bChanged = true;
  SDMBlobParts parts;
  parts.pAnnouncements = GetAnnouncements();
  parts.pCategories = GetCategories();
  parts.pRows = &m_rows;
  return m_pOwner->SaveContainerBlob(EDMBlobKind::kMerge, GetMergeId(), parts, &m_bChanged);
}

bool CDMMerge::StoreWithoutFieldValue(int nIndex) {
  SDMBlobParts parts;
  parts.pAnnouncements = GetAnnouncements();
  parts.pCategories = GetCategories();
  parts.pRows = &m_rows;
  // Null parts stand for a merge that is not in memory, since the empty row map would otherwise
  // pass for its content.
  return m_pOwner->StoreBlobWithoutFieldValue(EDMBlobKind::kMerge, GetMergeId(), HasContainers() ? &parts : nullptr,
                                              nIndex);
}

void CDMMerge::LoadBlob() {
  if (!HasContainers()) return;
  SDMBlobParts parts;
  parts.pAnnouncements = GetAnnouncements();
  parts.pCategories = GetCategories();
  parts.pRows = &m_rows;
  // The rows arrive in a vector of their own, so that each goes through AddRow and raises the next
  // row id.
  std::vector<std::unique_ptr<CDMMergeRow>> rows;
  m_pOwner->LoadContainerBlob(EDMBlobKind::kMerge, GetMergeId(), parts, &rows);
  for (auto& pRow : rows) AddRow(std::move(pRow));
}

void CDMMerge::DeleteBlob() { m_pOwner->DeleteBlob(CDMBlobCodec::MakeKey(EDMBlobKind::kMerge, GetMergeId())); }

// --- the record --------------------------------------------------------------------------------

void CDMMerge::WriteRecord(CZBBuffer& buffer) const {
  // ReadRecord expects exactly this order, so a change here needs its counterpart there. It reads
  // the 0 after the id and ignores it.
  buffer.WriteUInt(GetMergeId()).WriteUInt(0).WriteByte(m_nFlags);
  buffer.WriteUInt(static_cast<uint32_t>(m_nEventId));
  buffer.WriteString(m_strName).WriteByte(m_nType);
  buffer.WriteUInt(static_cast<uint32_t>(m_sources.size()));
  for (int32_t nSource : m_sources) buffer.WriteInt(nSource);
  const_cast<CParameters&>(m_parameters).Serialize(buffer, false);
}

bool CDMMerge::ReadRecord(CZBBuffer& buffer, uint32_t nVersion) {
  if (buffer.IsFailed()) return false;
  // Everything is read into locals, and the members are set only after the last check, so a record
  // that fails leaves the merge as it was.
  const uint32_t nId = buffer.GetUInt();
  buffer.GetUInt();
  const uint8_t nFlags = buffer.GetByte();
  const int32_t nEventId = buffer.GetInt();
  std::string strName = buffer.GetString();
  const uint8_t nType = buffer.GetByte();
  const uint32_t nSources = buffer.GetUInt();
  if (buffer.IsFailed() || nSources > buffer.GetRemaining() / sizeof(int32_t)) {
    // Going to the end keeps anything after this from being read out of the middle of a broken
    // record.
    buffer.Seek(buffer.GetLength());
    buffer.SetFailed();
    return false;
  }
  std::vector<int32_t> sources(nSources);
  for (int32_t& n : sources) n = buffer.GetInt();
  CParameters parameters;
  if (nVersion > kOlderParametersUpTo) {
    parameters.Serialize(buffer, true);
  } else {
    CMyParameters older;
    // If the older form is not read but the buffer has not failed, the record is still accepted,
    // with default parameters.
    if (older.ReadOlderForm(buffer)) parameters = older;
  }
  if (buffer.IsFailed()) return false;
  // An id stored without the merge bit gains it, and one that has it stays the same. The event id
  // below is treated alike with its own bit.
  m_nId = static_cast<int32_t>(nId | kMergeBit);
  m_nFlags = nFlags;
  m_nEventId = nEventId == -1 ? -1 : static_cast<int32_t>(static_cast<uint32_t>(nEventId) | kEventIdBit);
  m_strName = std::move(strName);
  m_nType = nType;
  SetSources(sources);
  m_parameters = parameters;
  m_parameters.SetName(std::string());
  return true;
}

std::string CDMMerge::GetListingLine() const { return ListingLine(static_cast<uint32_t>(GetMergeId()), m_strName); }
