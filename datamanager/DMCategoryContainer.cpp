/*
 * Keeps categories in a map keyed by id, applies client requests to it and converts it to and from
 * its part of a blob. A requested category gets its id in AddCategory, while one from a blob keeps
 * its stored id; both then go through Insert. OnMessage reads the request, changes the map, logs,
 * and finally sends the outcome through Announce. Without a module the container still works but
 * logs and sends nothing.
 */
#include "datamanager/DMCategoryContainer.h"

#include <limits>

#include "datamanager/DMRequestLog.h"
#include "kernel/BaseModule.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"

namespace {

// Serves both as the priority of the category log lines and as the lowest log level at which they
// are made.
constexpr uint8_t kCategoriesInformation = 100;

}  // namespace

CDMCategoryContainer::CDMCategoryContainer(CBaseModule* pModule) : m_pModule(pModule) {}

CDMCategoryContainer::~CDMCategoryContainer() = default;

void CDMCategoryContainer::Insert(std::unique_ptr<CDMCategory> pCategory) {
  if (!pCategory) return;
  const int32_t nId = pCategory->GetId();
  const uint32_t nKey = static_cast<uint32_t>(nId);
  // Deletes the category that held this id, if any, when the function returns and the new one is
  // in place.
  std::unique_ptr<CBaseCategory> pOld(m_categories.Lookup(nKey));
  m_categories.SetAt(nKey, pCategory.release());
  // Inserting id 9 while the next is 4 gives 10; a lower id changes nothing. The int32_t maximum
  // is kept as it is, which AddCategory then notices.
  if (nId >= m_nNextId) m_nNextId = nId == std::numeric_limits<int32_t>::max() ? nId : nId + 1;
}

bool CDMCategoryContainer::AddCategory(std::unique_ptr<CDMCategory> pCategory) {
  // Only at the top of the id range can the next id be one that is held.
  if (!pCategory || Find(m_nNextId)) return false;
  pCategory->SetId(m_nNextId);
  Insert(std::move(pCategory));
  return true;
}

bool CDMCategoryContainer::OnMessage(int32_t nOwnerId, CMessage& message) {
  if (message.m_nId != MSG_CATEGORY_ADDED && message.m_nId != MSG_CATEGORY_MODIFIED &&
      message.m_nId != MSG_CATEGORY_REMOVED)
    return true;
  // Read for all three requests, since the category's fields start behind it.
  const int32_t nId = message.GetInt();
  if (message.IsFailed()) {
    LogRequestDropped(m_pModule, message, "it holds no category id");
    return false;
  }
  CMessage announcement(message.m_nId, CModuleAddress());
  announcement.WriteInt(nOwnerId);

  if (message.m_nId == MSG_CATEGORY_ADDED) {
    auto pCategory = std::make_unique<CDMCategory>();
    pCategory->Serialize(message, true);
    if (message.IsFailed()) {
      LogRequestDropped(m_pModule, message, "the category is cut short");
      return false;
    }
    // Insert stores this same object, so the pointer stays valid after a successful add. After a
    // refusal it dangles and must not be used.
    CDMCategory* p = pCategory.get();
    if (!AddCategory(std::move(pCategory))) {
      LogRequestDropped(m_pModule, message, "no category id is left to give");
      return false;
    }
    LogCategory("Category added:", *p);
    // Comes after AddCategory so that clients receive the id given there and not the one in the
    // request.
    p->Serialize(announcement, false);
    Announce(announcement);
    return true;
  }

  CDMCategory* pHeld = Find(nId);
  if (!pHeld) return true;
  if (message.m_nId == MSG_CATEGORY_MODIFIED) {
    pHeld->Serialize(message, true);
    if (message.IsFailed()) {
      LogRequestDropped(m_pModule, message, "the category is cut short");
      return false;
    }
    LogCategory("Category modified:", *pHeld);
    pHeld->Serialize(announcement, false);
  } else {
    // Logged before Remove, which deletes the category that the text is made from.
    LogCategory("Category removed:", *pHeld);
    Remove(nId);
    announcement.WriteInt(nId);
  }
  Announce(announcement);
  return true;
}

bool CDMCategoryContainer::Remove(int32_t nId) {
  // Becomes the owner of the category, so it is deleted on return, after the map has dropped its
  // entry.
  std::unique_ptr<CBaseCategory> pHeld(Find(nId));
  if (!pHeld) return false;
  m_categories.Remove(static_cast<uint32_t>(nId));
  return true;
}

void CDMCategoryContainer::Save(CZBBuffer& buffer) const {
  buffer.WriteUInt(static_cast<uint32_t>(m_categories.GetCount()));
  for (const auto& entry : m_categories) static_cast<const CDMCategory*>(entry.second)->WriteRecord(buffer);
}

bool CDMCategoryContainer::Decode(CZBBuffer& buffer, uint32_t nVersion,
                                  std::vector<std::unique_ptr<CDMCategory>>& categories) {
  const uint32_t nCount = buffer.GetUInt();
  if (buffer.IsFailed()) return false;
  // Limits the count before reserving. With 200 bytes left, 200 / 55 allows 3 categories, so a
  // count of 4 fails. Full records are larger, so the bound holds for them too.
  if (nCount > buffer.GetRemaining() / CDMCategory::kMinOlderRecordSize) {
    buffer.Seek(buffer.GetLength());
    buffer.SetFailed();
    return false;
  }
  categories.reserve(categories.size() + nCount);
  for (uint32_t i = 0; i < nCount; ++i) {
    auto p = std::make_unique<CDMCategory>();
    if (!p->ReadRecord(buffer, nVersion)) return false;
    categories.push_back(std::move(p));
  }
  return true;
}

void CDMCategoryContainer::InsertAll(std::vector<std::unique_ptr<CDMCategory>>& categories) {
  for (auto& p : categories) Insert(std::move(p));
  categories.clear();
}

bool CDMCategoryContainer::Load(CZBBuffer& buffer, uint32_t nVersion) {
  // A local list, so a part that fails midway leaves the container and its next id as they were.
  std::vector<std::unique_ptr<CDMCategory>> read;
  if (!Decode(buffer, nVersion, read)) return false;
  InsertAll(read);
  return true;
}

void CDMCategoryContainer::Write(CZBBuffer& buffer) const {
  buffer.WriteUInt(static_cast<uint32_t>(m_categories.GetCount()));
  // The id comes first in each form, and the entries follow the map's order, as in Save.
  for (const auto& entry : m_categories) entry.second->Serialize(buffer, false);
}

void CDMCategoryContainer::Announce(CMessage& message) {
  if (m_pModule) m_pModule->SendToClients(message, 0);
}

void CDMCategoryContainer::LogCategory(const char* pszWhat, const CDMCategory& category) const {
  // Tested first so that ToText does not build a text that would not be logged.
  if (!m_pModule || m_pModule->GetLogLevel() < kCategoriesInformation) return;
  m_pModule->Log("datamanager", pszWhat + category.ToText(), kCategoriesInformation, 0);
}
