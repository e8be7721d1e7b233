/*
 * Holds the events as a tree linked by parent ids, applies the requests that add, change or delete
 * them, and reads and writes them as one data file. OnMessage has adding and modifying done here
 * and passes other event requests to the event they name. Deleting sets a flag on an event and its
 * descendants: flagged events stay in the map, where SetDeleted can restore them, and are left out
 * when Save writes the file. Runs have to be stopped before DeleteEvent, and m_bChanged tells Save
 * whether the file needs writing.
 */
#include "datamanager/DMEventList.h"

#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <system_error>

#include "datamanager/DMFieldList.h"
#include "datamanager/DMRunList.h"
#include "datamanager/DataManager.h"
#include "foundation/Datablock.h"
#include "foundation/IdText.h"
#include "kernel/MessageIds.h"
#include "model/BinaryFields.h"

namespace {

constexpr uint8_t kEventListInformation = 100;

std::string EventText(const CDMEvent& event, const char* pszWhat) {
  char sz[64];
  std::snprintf(sz, sizeof sz, "' [0x%08X] %s", static_cast<unsigned>(event.GetEventId()), pszWhat);
  return "The event '" + event.GetName() + sz;
}

}  // namespace

CDMEventList::CDMEventList(CDataManager& owner)
    : m_owner(owner), m_file(owner.GetDataFiles(), FileSpec()), m_competitorFile(owner.GetDataFiles(), CompetitorFileSpec()) {
  InsertDatabase(kDatabaseName);
}

CDMEventList::~CDMEventList() { m_events.DeleteAll(); }

SDataFileSpec CDMEventList::FileSpec() {
  SDataFileSpec spec;
  spec.strFileName = "Events.data";
  spec.strName = "Events";
  spec.strLoadError = "Error loading event data. ";
  spec.strLegacyName = "EventSetup.dat";
  return spec;
}

SDataFileSpec CDMEventList::CompetitorFileSpec() {
  SDataFileSpec spec;
  spec.strFileName = "Competitors.data";
  spec.strName = "Competitors";
  spec.strLoadError = "Error loading event data. ";
  spec.strLegacyName = "CompetitorSetup.dat";
  return spec;
}

const CDMFieldList& CDMEventList::Fields() const { return *m_owner.GetFieldList(CDMFieldList::kEventFields); }

// The unique-transponder rule is fixed when an event is made, so the database has to be made with
// true here; setting its id later does not switch the rule.
std::unique_ptr<CDMEvent> CDMEventList::NewEvent(bool bDatabase) const {
  // The database may hold a transponder more than once: it is where events copy from.
  return std::make_unique<CDMEvent>(&m_owner, m_owner.GetFieldList(CDMFieldList::kCompetitorFields), !bDatabase);
}

void CDMEventList::Insert(std::unique_ptr<CDMEvent> pEvent) {
  const uint32_t nId = pEvent->GetEventId();
  // The map holds plain pointers and owns the events. The one replaced is deleted here, so a
  // pointer to it must not be used after an Insert under its id.
  delete m_events.Lookup(nId);
  m_events.SetAt(nId, pEvent.release());
  // With a lower next id, inserting 0x80000007 moves it to 0x80000008; 0xFFFFFFFF is passed over
  // because adding one would wrap to 0.
  if (nId >= m_nNextId && nId != 0xFFFFFFFFu) m_nNextId = nId + 1;
}

void CDMEventList::InsertDatabase(const std::string& strName) {
  std::unique_ptr<CDMEvent> pDatabase = NewEvent(true);
  pDatabase->SetId(static_cast<int32_t>(CDMEvent::kDatabaseId));
  pDatabase->SetName(strName);
  // Not a meeting: no dates. The time of the start would make every start's snapshot differ.
  pDatabase->SetDates(0, 0);
  Insert(std::move(pDatabase));
}

// --- requests ----------------------------------------------------------------------------------

std::unique_ptr<CMessage> CDMEventList::OnMessage(CMessage& message) {
  const uint16_t nId = message.m_nId;
  const bool bEventRequest = (nId >= MSG_EVENT_ADDED && nId <= MSG_EVENT_RELEASE) ||
                             (nId >= MSG_COMPETITOR_ADDED && nId <= MSG_COMPETITOR_REMOVED) ||
                             (nId >= MSG_CATEGORY_ADDED && nId <= MSG_CATEGORY_REMOVED);
  if (!bEventRequest) return nullptr;
  // Set before the outcome is known, so a subscription or a refused request can also cause a file
  // write, but no applied change is missed.
  m_bChanged = true;
  if (nId == MSG_EVENT_ADDED) return AddEvent(message);
  if (nId == MSG_EVENT_MODIFIED) return ModifyEvent(message);
  return ForwardToEvent(message);
}

std::unique_ptr<CMessage> CDMEventList::AddEvent(CMessage& message) {
  message.GetUInt();
  std::unique_ptr<CDMEvent> pEvent = NewEvent(false);
  if (message.IsFailed() || !ReadBinaryWhole(*pEvent, message)) {
    m_owner.DropRequest(message, "the event is cut short");
    return nullptr;
  }
  // Even a new event can close a loop: the sender may name the coming id as parent, or an event
  // whose own missing parent has just that id.
  if (WouldLoop(m_nNextId, pEvent->GetParentId())) {
    m_owner.DropRequest(message, "the event would be its own ancestor");
    return nullptr;
  }
  pEvent->SetId(static_cast<int32_t>(m_nNextId));
  pEvent->FitValues(Fields());
  CDMEvent* p = pEvent.get();
  Insert(std::move(pEvent));
  if (p->IsActive()) SetActive(*p);
  // A blob left under the id by an earlier event would fill the new one.
  p->DeleteBlob();
  std::unique_ptr<CMessage> pAnnouncement = CDataManager::NewAnnouncement(message);
  p->Serialize(*pAnnouncement, false);
  return m_owner.AnnounceChange(message, std::move(pAnnouncement));
}

std::unique_ptr<CMessage> CDMEventList::ModifyEvent(CMessage& message) {
  const uint32_t nId = message.GetUInt();
  CDMEvent* pEvent = FindEvent(nId);
  if (message.IsFailed() || !pEvent) {
    m_owner.DropRequest(message, "no such event");
    return nullptr;
  }
  // Decoded and checked aside first: a refused change leaves the event as it was.
  const uint32_t nAt = message.GetPosition();
  CBaseEvent probe;
  if (!ReadBinaryWhole(probe, message)) {
    m_owner.DropRequest(message, "the event is cut short");
    return nullptr;
  }
  // If A is the parent of B, giving A the parent B is refused: the walk goes from B to A, which is
  // the event itself.
  if (WouldLoop(nId, probe.GetParentId())) {
    m_owner.DropRequest(message, "the event would be its own ancestor");
    return nullptr;
  }
  const bool bWasDeleted = pEvent->IsDeleted();
  // Stopping runs can fail, so it is done while the event is still untouched. The second reading
  // below would already set the flag.
  if (!bWasDeleted && (probe.GetFlags() & CDMEvent::kFlagDeleted) && !StopRunsBeforeDeletion({nId})) {
    RefuseDeletion(m_owner, message);
    return nullptr;
  }
  message.Seek(nAt);
  const bool bWasActive = pEvent->IsActive();
  // The same bytes have just decoded into the probe, hence no test of the result. The earlier
  // flags were noted above because this overwrites them.
  ReadBinaryWhole(*pEvent, message);
  pEvent->FitValues(Fields());
  if (!bWasDeleted && pEvent->IsDeleted()) {
    // The flag is set already; the call is for the descendants and for the objects in the run and
    // merge lists. False, because the announcement below carries this event.
    DeleteEvent(nId, false);
    m_owner.Log("eventdelete", EventText(*pEvent, "is deleted"), kEventListInformation, nId);
    pEvent->DeleteBlob();
  }
  if (!bWasActive && pEvent->IsActive()) SetActive(*pEvent);
  std::unique_ptr<CMessage> pAnnouncement = CDataManager::NewAnnouncement(message);
  pEvent->Serialize(*pAnnouncement, false);
  return m_owner.AnnounceChange(message, std::move(pAnnouncement));
}

std::unique_ptr<CMessage> CDMEventList::ForwardToEvent(CMessage& message) {
  const uint32_t nId = message.GetUInt();
  CDMEvent* pEvent = FindEvent(nId);
  if (message.IsFailed() || !pEvent) {
    m_owner.DropRequest(message, "no such event");
    return nullptr;
  }
  return pEvent->OnMessage(message);
}

// Follows the parents up from nParentId and is true when it meets nId. A parent that is not in the
// list ends the walk with false, so naming an unknown parent is allowed.
bool CDMEventList::WouldLoop(uint32_t nId, int32_t nParentId) const {
  std::set<uint32_t> visited;
  for (int32_t nAt = nParentId; nAt != -1;) {
    const uint32_t nAtId = static_cast<uint32_t>(nAt);
    if (nAtId == nId) return true;
    // A loop that does not pass through the event is not this request's doing.
    if (!visited.insert(nAtId).second) return false;
    const CDMEvent* p = FindEvent(nAtId);
    if (!p) return false;
    nAt = p->GetParentId();
  }
  return false;
}

// --- the tree ----------------------------------------------------------------------------------

void CDMEventList::DeleteEvent(uint32_t nId, bool bBroadcast) {
  std::set<uint32_t> visited;
  std::function<void(uint32_t, bool)> remove = [&](uint32_t nEvent, bool bAnnounce) {
    // Parent links read from a file are not checked for loops; without this set a loop would
    // recurse without end.
    if (!visited.insert(nEvent).second) return;
    CDMEvent* pEvent = FindEvent(nEvent);
    if (!pEvent) return;
    pEvent->SetFlags(pEvent->GetFlags() | CDMEvent::kFlagDeleted);
    if (bAnnounce) pEvent->BroadcastModified();
    // The walk may set flags but must not add or remove entries, or this loop would lose its
    // position in the map. Children are announced even when the first event is not, since the
    // caller then announces only that one.
    for (const auto& entry : m_events)
      if (entry.second->GetParentId() != -1 && static_cast<uint32_t>(entry.second->GetParentId()) == nEvent)
        remove(entry.first, true);
    for (EDMList eList : {kRunList, kMergeList})
      if (CDMList* pList = m_owner.GetList(eList)) pList->DeleteObjectsOfEvent(nEvent);
  };
  remove(nId, bBroadcast);
  // Whoever asked (a deleted track, say), the deletion must reach "Events.data".
  m_bChanged = true;
}

std::set<uint32_t> CDMEventList::Subtree(const std::vector<uint32_t>& roots) const {
  // As DeleteEvent walks it: each event with the events whose parent it is, once each.
  std::set<uint32_t> events;
  std::vector<uint32_t> todo(roots);
  while (!todo.empty()) {
    const uint32_t nEvent = todo.back();
    todo.pop_back();
    // Must reach the same events as DeleteEvent, or a run could be deleted without having been
    // stopped. A root that is also a child of another root is counted once.
    if (!FindEvent(nEvent) || !events.insert(nEvent).second) continue;
    for (const auto& entry : m_events)
      if (entry.second->GetParentId() != -1 && static_cast<uint32_t>(entry.second->GetParentId()) == nEvent)
        todo.push_back(entry.first);
  }
  return events;
}

std::vector<uint32_t> CDMEventList::EventsOfTrack(uint32_t nTrackId) const {
  std::vector<uint32_t> ids;
  for (const auto& entry : m_events)
    if (static_cast<uint32_t>(entry.second->GetTrackId()) == nTrackId) ids.push_back(entry.first);
  return ids;
}

// False means that a running run could not be stopped on disk, and the caller must then leave the
// events alone. Without a run list there is nothing to stop.
bool CDMEventList::StopRunsBeforeDeletion(const std::vector<uint32_t>& roots) {
  CDMRunList* pRuns = m_owner.GetRunList();
  return !pRuns || pRuns->StopRunsOfEvents(Subtree(roots));
}

void CDMEventList::RefuseDeletion(CDataManager& owner, const CMessage& request) {
  owner.RefuseChange(request,
                     "the deletion stops a running run, and the run list cannot be written; a run's stop must be on "
                     "disk before it counts");
}

bool CDMEventList::SetDeleted(uint32_t nId, bool bDeleted) {
  CDMEvent* pEvent = FindEvent(nId);
  if (!pEvent || nId == CDMEvent::kDatabaseId) return false;
  if (pEvent->IsDeleted() == bDeleted) return true;
  if (bDeleted && !StopRunsBeforeDeletion({nId})) return false;
  if (bDeleted) {
    DeleteEvent(nId, true);
    m_owner.Log("eventdelete", EventText(*pEvent, "is deleted"), kEventListInformation, nId);
  } else {
    // Restores this event alone: descendants flagged with it stay deleted. Flags 0x03 become 0x02,
    // so an event that was active is active again.
    pEvent->SetFlags(pEvent->GetFlags() & static_cast<uint8_t>(~CDMEvent::kFlagDeleted));
    m_bChanged = true;
    pEvent->BroadcastModified();
  }
  return true;
}

void CDMEventList::DeleteEventsOfTrack(uint32_t nTrackId) {
  // Stops no run, unlike SetDeleted: StopRunsBeforeDeletion with the ids from EventsOfTrack has to
  // come first.
  for (uint32_t nId : EventsOfTrack(nTrackId)) DeleteEvent(nId, true);
}

// The event must carry the flag already; here the others lose it, which leaves one active event.
// m_bChanged is not set, as both callers run under OnMessage, which has set it.
void CDMEventList::SetActive(CDMEvent& event) {
  m_owner.Log("eventactive", EventText(event, "is set active"), kEventListInformation, event.GetEventId());
  for (const auto& entry : m_events) {
    CDMEvent* p = static_cast<CDMEvent*>(entry.second);
    if (p == &event || !p->IsActive()) continue;
    p->SetFlags(p->GetFlags() & static_cast<uint8_t>(~CDMEvent::kFlagActive));
    p->BroadcastModified();
  }
}

// Alive means that the event and every ancestor exist and are not deleted. A missing ancestor or a
// loop gives false, so the walk always ends.
bool CDMEventList::IsEventAlive(uint32_t nId) const {
  std::set<uint32_t> visited;
  for (uint32_t nAt = nId;;) {
    if (!visited.insert(nAt).second) return false;
    const CDMEvent* p = FindEvent(nAt);
    if (!p || p->IsDeleted()) return false;
    if (p->GetParentId() == -1) return true;
    nAt = static_cast<uint32_t>(p->GetParentId());
  }
}

// Deleted events are passed over, so their names can be used again. 0xFFFFFFFF as parent finds top
// events, whose -1 compares equal after the cast. Of several matches the first in map order wins.
CDMEvent* CDMEventList::FindChildByName(uint32_t nParentId, const std::string& strName) const {
  for (const auto& entry : m_events) {
    CDMEvent* p = static_cast<CDMEvent*>(entry.second);
    if (!p->IsDeleted() && static_cast<uint32_t>(p->GetParentId()) == nParentId && p->GetName() == strName) return p;
  }
  return nullptr;
}

CDMEvent* CDMEventList::CreateChildEvent(uint32_t nParentId, const std::string& strName) {
  std::unique_ptr<CDMEvent> pEvent = NewEvent(false);
  pEvent->SetId(static_cast<int32_t>(m_nNextId));
  pEvent->SetParentId(static_cast<int32_t>(nParentId));
  pEvent->SetName(strName);
  pEvent->FitValues(Fields());
  CDMEvent* p = pEvent.get();
  Insert(std::move(pEvent));
  p->DeleteBlob();
  // Made by the server: the next save must write it.
  m_bChanged = true;
  CMessage announcement(MSG_EVENT_ADDED, CModuleAddress());
  p->Serialize(announcement, false);
  m_owner.AnnounceToAll(announcement, 0);
  return p;
}

// An event whose parent, say 0x80000004, is missing or deleted gets the flag, though nothing is
// announced; the next file written leaves it out.
void CDMEventList::FlagOrphans() {
  // In id order, so that an event flagged here counts for those after it.
  for (const auto& entry : m_events) {
    CBaseEvent* p = entry.second;
    if (p->GetParentId() != -1 && !IsEventAlive(static_cast<uint32_t>(p->GetParentId())))
      p->SetFlags(p->GetFlags() | CDMEvent::kFlagDeleted);
  }
}

void CDMEventList::RemoveClient(const CModuleAddress& address) {
  for (const auto& entry : m_events) static_cast<CDMEvent*>(entry.second)->RemoveClient(address);
}

void CDMEventList::AddFieldValue(uint32_t nKind) {
  for (const auto& entry : m_events) {
    CDMEvent* p = static_cast<CDMEvent*>(entry.second);
    if (nKind == CDMFieldList::kEventFields) p->AddAdditional(std::string());
    // The competitors of a blob that is not loaded get theirs when it is (values fitted).
    if (nKind == CDMFieldList::kCompetitorFields) p->AddCompetitorFieldValue(std::string());
  }
  if (nKind == CDMFieldList::kEventFields) m_bChanged = true;
}

bool CDMEventList::StoreWithoutFieldValue(int nIndex) {
  bool bStored = true;
  // The call stands left of && so that every event is stored even after one has failed; the other
  // way round the first failure would skip the rest.
  for (const auto& entry : m_events) bStored = static_cast<CDMEvent*>(entry.second)->StoreWithoutFieldValue(nIndex) && bStored;
  return bStored;
}

void CDMEventList::RemoveFieldValue(uint32_t nKind, int nIndex) {
  for (const auto& entry : m_events) {
    CDMEvent* p = static_cast<CDMEvent*>(entry.second);
    if (nKind == CDMFieldList::kEventFields) p->RemoveAdditional(nIndex);
    if (nKind != CDMFieldList::kCompetitorFields) continue;
    // A blob that is not loaded took the removal before (StoreWithoutFieldValue).
    if (p->HasContainers()) p->RemoveCompetitorFieldValue(nIndex);
  }
  if (nKind == CDMFieldList::kEventFields) m_bChanged = true;
}

void CDMEventList::WriteSnapshot(CZBBuffer& buffer) const {
  buffer.WriteUInt(static_cast<uint32_t>(m_events.GetCount()));
  for (const auto& entry : m_events) entry.second->Serialize(buffer, false);
}

std::string CDMEventList::GetListing() const {
  std::vector<std::string> lines;
  for (const auto& entry : m_events) lines.push_back(static_cast<const CDMEvent*>(entry.second)->GetListingLine());
  return ListingText(lines, "There are no events.");
}

// --- the files ---------------------------------------------------------------------------------

void CDMEventList::Clear() {
  m_events.DeleteAll();
  m_nNextId = kFirstId;
  InsertDatabase(kDatabaseName);
}

void CDMEventList::Load() {
  const SDataFileLoad load =
      m_file.Load([this](CDatablock& image, uint32_t nVersion) { return ReadContent(image, nVersion); },
                  [this] { Clear(); });
  if (load.IsLoaded() && load.bLegacy)
    m_owner.Log("datamanager", "Old event data has been converted (version: " + FormatVersion(load.nVersion) + ")",
                kEventListInformation, 0);
  // Comes after the event file, since Clear would throw away a database converted earlier.
  ConvertCompetitorDatabase();
  if (!FindEvent(CDMEvent::kDatabaseId)) InsertDatabase("Competitor Database");
  m_bChanged = true;
}

std::string CDMEventList::ReadContent(CZBBuffer& image, uint32_t nVersion) {
  const uint32_t nCount = image.GetUInt();
  if (image.IsFailed()) return "File is cut short";
  uint32_t nRead = 0;
  for (; nRead < nCount; ++nRead) {
    std::unique_ptr<CDMEvent> pEvent = NewEvent(false);
    // Stops at the first bad record but leaves those before it inserted: of 10 announced with 7
    // good, 7 are logged as loaded and an error text goes back to the loader.
    if (!pEvent->ReadRecord(image, nVersion, &Fields())) break;
    // The list makes the database itself.
    if (pEvent->GetEventId() != CDMEvent::kDatabaseId) Insert(std::move(pEvent));
  }
  char sz[48];
  std::snprintf(sz, sizeof sz, "%u events loaded", static_cast<unsigned>(nRead));
  m_owner.Log("datamanager", sz, kEventListInformation, 0);
  return nRead == nCount ? std::string() : std::string("File is cut short");
}

void CDMEventList::ConvertCompetitorDatabase() {
  const std::string strFolder = m_owner.GetDataFolder();
  std::error_code ec;
  const bool bLegacy = std::filesystem::exists(strFolder + "CompetitorSetup.dat", ec);
  if (!bLegacy && !std::filesystem::exists(strFolder + "Competitors.data", ec)) return;
  const SDataFileLoad load = m_competitorFile.Load([this](CDatablock& image, uint32_t nVersion) {
    std::unique_ptr<CDMEvent> pDatabase = NewEvent(true);
    if (!pDatabase->ReadRecord(image, nVersion, &Fields())) return std::string("File is cut short");
    // Needed after ReadRecord, which would turn a record id of 5 into 0x80000005 and so into an
    // ordinary event. Insert then replaces the database made before.
    pDatabase->SetId(static_cast<int32_t>(CDMEvent::kDatabaseId));
    Insert(std::move(pDatabase));
    return std::string();
  });
  if (!load.IsLoaded()) return;
  m_strConvertedCompetitors = strFolder + (load.bLegacy ? "CompetitorSetup.dat" : "Competitors.data");
  if (load.bLegacy)
    m_owner.Log("competitorsconvert", "CompetitorSetup.dat file converted from version: " + FormatVersion(load.nVersion),
                kEventListInformation, 0);
}

void CDMEventList::Save(bool bOnlyWhenChanged) {
  for (const auto& entry : m_events) {
    CDMEvent* p = static_cast<CDMEvent*>(entry.second);
    // A release whose save failed before: its containers go once the store has them.
    p->ReleaseIfIdle();
    // A failed save is not reported: the event keeps its flag and the next Save tries again. For
    // an event nobody follows, this call stores the containers and the following Save frees them.
    p->SaveBlob(bOnlyWhenChanged);
  }
  int nWritten = 0;
  const EDataFileSave eSave = m_file.Save(m_bChanged, bOnlyWhenChanged, [this, &nWritten](CDatablock& image) {
    uint32_t nKept = 0;
    // The count precedes the records, so this test must match the one in the loop below; a higher
    // count would make ReadContent report the file as cut short.
    for (const auto& entry : m_events) nKept += (entry.second->GetFlags() & CDMEvent::kFlagDeleted) == 0;
    image.WriteUInt(nKept);
    for (const auto& entry : m_events) {
      if (entry.second->GetFlags() & CDMEvent::kFlagDeleted) continue;
      static_cast<const CDMEvent*>(entry.second)->WriteRecord(image);
      ++nWritten;
    }
  });
  if (eSave != EDataFileSave::kSaved) return;
  char sz[48];
  std::snprintf(sz, sizeof sz, "%d events saved", nWritten);
  m_owner.Log("datamanager", sz, kEventListInformation, 0);
  if (!m_strConvertedCompetitors.empty()) {
    // Only now is the older database safe in "Events.data".
    std::error_code ec;
    std::filesystem::remove(m_strConvertedCompetitors, ec);
    // When the removal fails the name is kept, and the next file written brings another try.
    if (!ec) m_strConvertedCompetitors.clear();
  }
}
