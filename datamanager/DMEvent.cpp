/*
 * Keeps an event's competitors and categories in memory while somebody follows it, and turns
 * requests into changes of them. The first AddClient creates the containers, fills them from the
 * blob and adds the default category, in that order; the last RemoveClient saves and then lets
 * ReleaseIfIdle decide whether they go. m_bContainersChanged ties these steps together: changes
 * set it, the blob save gets its address, and ReleaseIfIdle keeps the containers while it is set.
 * The event's own values travel separately, through WriteRecord and ReadRecord.
 */
#include "datamanager/DMEvent.h"

#include <algorithm>
#include <cstdio>

#include "datamanager/DMBlobCodec.h"
#include "datamanager/DMCategoryContainer.h"
#include "datamanager/DMCompetitorContainer.h"
#include "datamanager/DMFieldList.h"
#include "datamanager/DMList.h"
#include "datamanager/DataManager.h"
#include "foundation/Languages.h"
#include "kernel/MessageIds.h"

namespace {

constexpr uint32_t kEventBit = 0x80000000;

SDMBlobParts EventParts(const CDMEvent& event) {
  SDMBlobParts parts;
  parts.pCompetitors = event.GetCompetitors();
  parts.pCategories = event.GetCategories();
  return parts;
}

}  // namespace

CDMEvent::CDMEvent(CDataManager* pOwner, const CDMFieldList* pCompetitorFields, bool bUniqueTransponders)
    : m_pOwner(pOwner), m_pCompetitorFields(pCompetitorFields), m_bUniqueTransponders(bUniqueTransponders) {}

// Frees without saving: changes not yet in the blob are lost unless SaveBlob ran before.
CDMEvent::~CDMEvent() { FreeContainers(); }

CDMCompetitorContainer* CDMEvent::GetCompetitors() const { return static_cast<CDMCompetitorContainer*>(m_pCompetitors); }

CDMCategoryContainer* CDMEvent::GetCategories() const { return static_cast<CDMCategoryContainer*>(m_pCategories); }

// --- requests ----------------------------------------------------------------------------------

std::unique_ptr<CMessage> CDMEvent::OnMessage(CMessage& message) {
  switch (message.m_nId) {
    case MSG_EVENT_SUBSCRIBE: {
      // Must come before the writes below, which use the containers without a null test: AddClient
      // makes them if they are missing. A client that subscribes again gets a fresh reply but no
      // second entry.
      AddClient(message.m_From);
      auto pReply = std::make_unique<CMessage>(MSG_EVENT_SUBSCRIBE, message);
      pReply->WriteUInt(GetEventId());
      GetCompetitors()->Write(*pReply);
      GetCategories()->Write(*pReply);
      return pReply;
    }
    case MSG_EVENT_RELEASE:
      RemoveClient(message.m_From);
      return nullptr;
    case MSG_CATEGORY_ADDED:
    case MSG_CATEGORY_MODIFIED:
    case MSG_CATEGORY_REMOVED:
      if (GetCategories() && !GetCategories()->OnMessage(m_nId, message))
        m_pOwner->DropRequest(message, "the category is cut short");
      m_bContainersChanged = true;
      return nullptr;
    default:
      if (!GetCompetitors()) {
        m_pOwner->DropRequest(message, "nobody follows the event's competitors");
        return nullptr;
      }
      if (!GetCompetitors()->OnMessage(message)) m_pOwner->DropRequest(message, "the competitors are cut short");
      m_bContainersChanged = true;
      return nullptr;
  }
}

// --- followers and containers ------------------------------------------------------------------

void CDMEvent::AddClient(const CModuleAddress& address) {
  if (std::find(m_clients.begin(), m_clients.end(), address) != m_clients.end()) return;
  m_clients.push_back(address);
  // Containers can outlive their last follower when a save failed. They are then newer than the
  // blob, so a new follower gets them as they are; loading again would lose the unsaved changes.
  if (HasContainers()) return;
  CreateContainers();
  LoadBlob();
  EnsureDefaultCategory();
}

void CDMEvent::RemoveClient(const CModuleAddress& address) {
  // An address that is not in the list is no error: the event list passes a leaving client to
  // every event. If no follower is left but containers remain from a failed save, the call tries
  // that save again.
  const auto it = std::find(m_clients.begin(), m_clients.end(), address);
  if (it != m_clients.end()) m_clients.erase(it);
  if (!m_clients.empty() || !HasContainers()) return;
  SaveBlob(true);
  ReleaseIfIdle();
}

void CDMEvent::ReleaseIfIdle() {
  // What is not in the store yet stays in memory for the next save.
  if (m_clients.empty() && HasContainers() && !m_bContainersChanged) FreeContainers();
}

void CDMEvent::CreateContainers() {
  // The container is given the id the event has now, for its announcements, so the event's id must
  // be set before the first follower arrives.
  m_pCompetitors = new CDMCompetitorContainer(m_nId, m_pOwner, m_pCompetitorFields, m_bUniqueTransponders);
  m_pCategories = new CDMCategoryContainer(m_pOwner);
  // Reset before LoadBlob fills the containers: what comes from the store needs no saving.
  m_bContainersChanged = false;
}

void CDMEvent::FreeContainers() {
  delete GetCompetitors();
  delete GetCategories();
  m_pCompetitors = nullptr;
  m_pCategories = nullptr;
}

void CDMEvent::EnsureDefaultCategory() {
  if (GetEventId() != kDatabaseId || !GetCategories()) return;
  // An existing one is kept with whatever name it has. As adding it does not set the changed flag,
  // a database with no other change is not saved for it, and the next load adds it again.
  if (GetCategories()->Find(static_cast<int32_t>(kDefaultCategoryId))) return;
  auto pCategory = std::make_unique<CDMCategory>();
  pCategory->SetId(static_cast<int32_t>(kDefaultCategoryId));
  pCategory->SetParentId(static_cast<int32_t>(kDefaultCategoryId));
  pCategory->SetName(CLanguages::GetInstance().Translate("lgcycleLabel_No_Category"));
  pCategory->SetImage(1);
  GetCategories()->Insert(std::move(pCategory));
}

// --- the blob ----------------------------------------------------------------------------------

bool CDMEvent::SaveBlob(bool bOnlyIfChanged) {
  if (!HasContainers() || (bOnlyIfChanged && !m_bContainersChanged)) return true;
  // Set first so that a forced save of unchanged containers, if it fails, is still remembered as
  // pending and tried again.
  m_bContainersChanged = true;
  return m_pOwner->SaveContainerBlob(EDMBlobKind::kEvent, GetEventId(), EventParts(*this), &m_bContainersChanged);
}

bool CDMEvent::StoreWithoutFieldValue(int nIndex) {
  const SDMBlobParts parts = EventParts(*this);
  return m_pOwner->StoreBlobWithoutFieldValue(EDMBlobKind::kEvent, GetEventId(), HasContainers() ? &parts : nullptr,
                                              nIndex);
}

void CDMEvent::LoadBlob() {
  if (HasContainers()) m_pOwner->LoadContainerBlob(EDMBlobKind::kEvent, GetEventId(), EventParts(*this));
}

void CDMEvent::DeleteBlob() { m_pOwner->DeleteBlob(CDMBlobCodec::MakeKey(EDMBlobKind::kEvent, GetEventId())); }

void CDMEvent::BroadcastModified() {
  CMessage announcement(MSG_EVENT_MODIFIED, CModuleAddress());
  Serialize(announcement, false);
  m_pOwner->AnnounceToAll(announcement, 0);
}

// --- values ------------------------------------------------------------------------------------

void CDMEvent::FitValues(const CDMFieldList& fields) { fields.FitValues(m_additional); }

void CDMEvent::AddAdditional(const std::string& strText) {
  m_additional.push_back(strText);
  m_bContainersChanged = true;
}

void CDMEvent::RemoveAdditional(int nIndex) {
  if (nIndex >= 0 && static_cast<size_t>(nIndex) < m_additional.size()) m_additional.erase(m_additional.begin() + nIndex);
  m_bContainersChanged = true;
}

void CDMEvent::AddCompetitorFieldValue(const std::string& strText) {
  if (!GetCompetitors()) return;
  GetCompetitors()->AddFieldValue(strText);
  m_bContainersChanged = true;
}

void CDMEvent::RemoveCompetitorFieldValue(int nIndex) {
  if (!GetCompetitors()) return;
  GetCompetitors()->RemoveFieldValue(nIndex);
  m_bContainersChanged = true;
}

void CDMEvent::AddCompetitor(std::unique_ptr<CDMCompetitor> pCompetitor) {
  // Without containers the competitor is deleted with its pointer and nothing is announced, so a
  // follower must have been added (AddClient) before.
  if (!GetCompetitors()) return;
  GetCompetitors()->AddCompetitor(std::move(pCompetitor));
  m_bContainersChanged = true;
}

void CDMEvent::ModifyCompetitor(CDMCompetitor* pCompetitor, const std::vector<uint32_t>* pFormerWords) {
  if (!GetCompetitors()) return;
  GetCompetitors()->ModifyCompetitor(pCompetitor, pFormerWords);
  m_bContainersChanged = true;
}

void CDMEvent::AddCategory(std::unique_ptr<CDMCategory> pCategory) {
  if (!GetCategories()) return;
  GetCategories()->AddCategory(std::move(pCategory));
  m_bContainersChanged = true;
}

CDMCompetitor* CDMEvent::FindCompetitor(uint32_t nTransponder) const {
  return GetCompetitors() ? static_cast<CDMCompetitor*>(GetCompetitors()->FindByTransponder(nTransponder)) : nullptr;
}

// --- the record --------------------------------------------------------------------------------

void CDMEvent::WriteRecord(CZBBuffer& buffer) const {
  // Field order and widths must mirror ReadRecord. The two zeros, after the id and after the
  // dates, are read back there and thrown away.
  buffer.WriteUInt(GetEventId()).WriteUInt(0).WriteByte(m_nFlags);
  buffer.WriteUInt(static_cast<uint32_t>(m_nTrackId)).WriteUInt(static_cast<uint32_t>(m_nParentId));
  buffer.WriteString(m_strName).WriteString(m_strDescription).WriteString(m_strShortName);
  buffer.WriteUInt(m_nStartDate).WriteUInt(m_nEndDate).WriteUInt(0);
  buffer.WriteUInt(static_cast<uint32_t>(m_additional.size()));
  for (const std::string& s : m_additional) buffer.WriteString(s);
}

// Everything is read into locals first and assigned only after the last failure test, so a record
// that is cut short leaves the event as it was.
bool CDMEvent::ReadRecord(CZBBuffer& buffer, uint32_t /*nVersion*/, const CDMFieldList* pFields) {
  const uint32_t nId = buffer.GetUInt();
  buffer.GetUInt();
  const uint8_t nFlags = buffer.GetByte();
  const int32_t nTrackId = buffer.GetInt();
  const int32_t nParentId = buffer.GetInt();
  std::string strName = buffer.GetString();
  std::string strDescription = buffer.GetString();
  std::string strShortName = buffer.GetString();
  const uint32_t nStart = buffer.GetUInt();
  const uint32_t nEnd = buffer.GetUInt();
  buffer.GetUInt();
  const uint32_t nValues = buffer.GetUInt();
  // Counts on at least four bytes for each string: with 20 bytes left a count of 6 is refused at
  // once, so a damaged count cannot drive the loop below.
  if (buffer.IsFailed() || nValues > buffer.GetRemaining() / 4) {
    buffer.SetFailed();
    return false;
  }
  std::vector<std::string> values;
  for (uint32_t i = 0; i < nValues; ++i) values.push_back(buffer.GetString());
  if (buffer.IsFailed()) return false;
  m_nId = static_cast<int32_t>(nId | kEventBit);
  m_nFlags = nFlags;
  m_nTrackId = nTrackId;
  // -1 stands for no parent and is kept; other parents get the bit as the ids do (5 becomes
  // 0x80000005), or look-ups by parent would miss them.
  m_nParentId = nParentId == -1 ? -1 : static_cast<int32_t>(static_cast<uint32_t>(nParentId) | kEventBit);
  m_strName = std::move(strName);
  m_strDescription = std::move(strDescription);
  m_strShortName = std::move(strShortName);
  m_nStartDate = nStart;
  m_nEndDate = nEnd;
  m_additional = std::move(values);
  if (pFields) FitValues(*pFields);
  return true;
}

std::string CDMEvent::GetListingLine() const { return ListingLine(static_cast<uint32_t>(GetEventId()), m_strName); }
