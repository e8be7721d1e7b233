/*
 * Holds announcements in a map keyed by id and feeds it from client requests and from blobs. Both
 * sources end in Insert, which replaces a duplicate and moves m_nNextId on. OnMessage changes the
 * map first and sends afterwards, so clients receive the state that is now held. Save and Decode
 * form the pair for the blob, and Load adds decoded records only once all of them were read.
 */
#include "datamanager/DMAnnouncementContainer.h"

#include <limits>
#include <string>

#include "datamanager/DMRequestLog.h"
#include "foundation/TextEnvironment.h"
#include "kernel/BaseModule.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"

CDMAnnouncementContainer::CDMAnnouncementContainer(CBaseModule* pModule) : m_pModule(pModule) {}

CDMAnnouncementContainer::~CDMAnnouncementContainer() = default;

int64_t CDMAnnouncementContainer::GetStamp() {
  int64_t nStamp = 0;
  // If the sum does not fit int64_t, the unshifted server time is returned rather than a wrapped
  // value.
  if (__builtin_add_overflow(TextEnvServerTime(), TextEnvClockShift(), &nStamp)) return TextEnvServerTime();
  return nStamp;
}

void CDMAnnouncementContainer::Insert(std::unique_ptr<CDMAnnouncement> pAnnouncement) {
  if (!pAnnouncement) return;
  const int32_t nId = pAnnouncement->GetId();
  const uint32_t nKey = static_cast<uint32_t>(nId);
  // Owns the former holder of the id, if there is one, and deletes it on return, after SetAt has
  // replaced it in the map.
  std::unique_ptr<CBaseAnnouncement> pOld(m_announcements.Lookup(nKey));
  m_announcements.SetAt(nKey, pAnnouncement.release());
  // With a next id of 5, inserting 7 gives 8, while inserting 3 leaves 5. At the int32_t maximum
  // the counter stays put, as adding 1 would overflow.
  if (nId >= m_nNextId) m_nNextId = nId == std::numeric_limits<int32_t>::max() ? nId : nId + 1;
}

bool CDMAnnouncementContainer::OnMessage(int32_t nOwnerId, CMessage& message) {
  if (message.m_nId != MSG_ANNOUNCEMENT_ADDED && message.m_nId != MSG_ANNOUNCEMENT_MODIFIED &&
      message.m_nId != MSG_ANNOUNCEMENT_REMOVED)
    return true;
  // Has to be consumed for an added announcement too, because Serialize reads from behind the id.
  const int32_t nId = message.GetInt();
  if (message.IsFailed()) {
    LogRequestDropped(m_pModule, message, "it holds no announcement id");
    return false;
  }
  // Filled along the way but sent only at the end, so every early return leaves the clients
  // without a message.
  CMessage announcement(message.m_nId, CModuleAddress());
  announcement.WriteInt(nOwnerId);

  if (message.m_nId == MSG_ANNOUNCEMENT_ADDED) {
    auto pAdded = std::make_unique<CDMAnnouncement>();
    pAdded->Serialize(message, true);
    if (message.IsFailed()) {
      LogRequestDropped(m_pModule, message, "the announcement is cut short");
      return false;
    }
    // Only at the top of the id range can the next id be one that is held.
    if (Find(m_nNextId)) {
      LogRequestDropped(m_pModule, message, "no announcement id is left to give");
      return false;
    }
    pAdded->SetId(m_nNextId);
    if (pAdded->GetTimestamp() == 0) pAdded->SetTimestamp(GetStamp());
    // Written after the id and stamp are set, so clients see both, and before Insert takes the
    // object away.
    pAdded->Serialize(announcement, false);
    Insert(std::move(pAdded));
  } else {
    CDMAnnouncement* pHeld = Find(nId);
    if (!pHeld) return true;
    if (message.m_nId == MSG_ANNOUNCEMENT_MODIFIED) {
      pHeld->Serialize(message, true);
      if (message.IsFailed()) {
        LogRequestDropped(m_pModule, message, "the announcement is cut short");
        return false;
      }
      pHeld->Serialize(announcement, false);
    } else {
      Remove(nId);
      announcement.WriteInt(nId);
    }
  }
  if (m_pModule) m_pModule->SendToClients(announcement, 0);
  return true;
}

bool CDMAnnouncementContainer::Remove(int32_t nId) {
  // Takes ownership of the held object, which is therefore deleted on return, once its map entry
  // is gone.
  std::unique_ptr<CBaseAnnouncement> pHeld(Find(nId));
  if (!pHeld) return false;
  m_announcements.Remove(static_cast<uint32_t>(nId));
  return true;
}

void CDMAnnouncementContainer::Save(CZBBuffer& buffer) const {
  buffer.WriteUInt(static_cast<uint32_t>(m_announcements.GetCount()));
  for (const auto& entry : m_announcements) static_cast<const CDMAnnouncement*>(entry.second)->WriteRecord(buffer);
  Log(std::to_string(m_announcements.GetCount()) + " announcements saved");
}

bool CDMAnnouncementContainer::Decode(CZBBuffer& buffer, uint32_t nVersion,
                                      std::vector<std::unique_ptr<CDMAnnouncement>>& announcements) {
  const uint32_t nCount = buffer.GetUInt();
  if (buffer.IsFailed()) return false;
  // Checks the count before memory is reserved for it. With 100 bytes left, 100 / 13 allows 7
  // records, so a count of 8 fails. The older, smaller size is a lower bound for both layouts.
  if (nCount > buffer.GetRemaining() / CDMAnnouncement::kMinOlderRecordSize) {
    buffer.Seek(buffer.GetLength());
    buffer.SetFailed();
    return false;
  }
  announcements.reserve(announcements.size() + nCount);
  for (uint32_t i = 0; i < nCount; ++i) {
    auto p = std::make_unique<CDMAnnouncement>();
    // Records already read stay in the caller's vector on failure; Load drops them with its local
    // one.
    if (!p->ReadRecord(buffer, nVersion)) return false;
    announcements.push_back(std::move(p));
  }
  return true;
}

void CDMAnnouncementContainer::InsertAll(std::vector<std::unique_ptr<CDMAnnouncement>>& announcements) {
  // Taken now because the vector is empty by the time the line is logged.
  const size_t nCount = announcements.size();
  for (auto& p : announcements) Insert(std::move(p));
  announcements.clear();
  Log(std::to_string(nCount) + " announcements loaded");
}

bool CDMAnnouncementContainer::Load(CZBBuffer& buffer, uint32_t nVersion) {
  std::vector<std::unique_ptr<CDMAnnouncement>> read;
  if (!Decode(buffer, nVersion, read)) return false;
  InsertAll(read);
  return true;
}

void CDMAnnouncementContainer::Write(CZBBuffer& buffer) const {
  buffer.WriteUInt(static_cast<uint32_t>(m_announcements.GetCount()));
  // WriteRecord makes the same Serialize call, so these bytes equal what Save writes; only the log
  // line differs.
  for (const auto& entry : m_announcements) entry.second->Serialize(buffer, false);
}

void CDMAnnouncementContainer::Log(const std::string& strText) const {
  if (m_pModule) m_pModule->Log("datamanager", strText, 100, 0);
}
