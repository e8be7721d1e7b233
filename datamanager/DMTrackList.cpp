/*
 * Keeps the tracks in a map by id and takes each request through the same path: decode it, store
 * or overwrite the track, fit it to the track fields, then announce the result through the owner.
 * Timeline and section requests are passed on to the track, which applies and announces them
 * itself. Insert is the one way into the map, so it alone frees a replaced track and moves
 * m_nNextId on. Requests, field changes and loads set m_bChanged, and the file object resets it
 * once the disk holds the tracks.
 */
#include "datamanager/DMTrackList.h"

#include <cstdio>

#include "datamanager/DMEventList.h"
#include "datamanager/DataManager.h"
#include "foundation/Datablock.h"
#include "kernel/MessageIds.h"
#include "model/BinaryFields.h"

namespace {

constexpr uint8_t kTrackListInformation = 100;
// Below this version word a file's default track is made before its records are read.
constexpr uint32_t kDefaultFirstBelow = 0x03010000;

}  // namespace

CDMTrackList::CDMTrackList(CDataManager& owner) : m_owner(owner), m_file(owner.GetDataFiles(), FileSpec()) {}

CDMTrackList::~CDMTrackList() { m_tracks.DeleteAll(); }

SDataFileSpec CDMTrackList::FileSpec() {
  SDataFileSpec spec;
  spec.strFileName = "Tracks.data";
  spec.strName = "Tracks";
  spec.strLoadError = "Error loading track data. ";
  return spec;
}

// The pointer is dereferenced unchecked, so the owner must hold the track field list before a
// track is added, made or loaded.
const CDMFieldList& CDMTrackList::Fields() const { return *m_owner.GetFieldList(CDMFieldList::kTrackFields); }

// --- requests ----------------------------------------------------------------------------------

std::unique_ptr<CMessage> CDMTrackList::OnMessage(CMessage& message) {
  // Other ids leave before m_bChanged is set, so a message meant for another list causes no save
  // here.
  if (message.m_nId < MSG_TRACK_ADDED || message.m_nId > MSG_SECTION_REMOVED) return nullptr;
  // Applied or not: the next save writes the file.
  m_bChanged = true;
  switch (message.m_nId) {
    case MSG_TRACK_ADDED: return AddTrack(message);
    case MSG_TRACK_MODIFIED: return ModifyTrack(message);
    default: ForwardToTrack(message); return nullptr;
  }
}

std::unique_ptr<CMessage> CDMTrackList::AddTrack(CMessage& message) {
  // Read only to move past the client's id; the list assigns its own below.
  message.GetUInt();
  auto pTrack = std::make_unique<CDMTrack>(&m_owner);
  // The track is decoded outside the map, so a request cut short leaves the tracks and the next id
  // as they were.
  if (message.IsFailed() || !ReadBinaryWhole(*pTrack, message)) {
    m_owner.DropRequest(message, "the track is cut short");
    return nullptr;
  }
  // The id must be set before Insert, which files the track under it and then moves m_nNextId on.
  pTrack->SetId(static_cast<int32_t>(m_nNextId));
  Fit(*pTrack);
  // Taken before the move empties pTrack; from Insert on the map owns the object and this pointer
  // only borrows it.
  CDMTrack* p = pTrack.get();
  Insert(std::move(pTrack));
  std::unique_ptr<CMessage> pAnnouncement = CDataManager::NewAnnouncement(message);
  p->Serialize(*pAnnouncement, false);
  return m_owner.AnnounceChange(message, std::move(pAnnouncement));
}

std::unique_ptr<CMessage> CDMTrackList::ModifyTrack(CMessage& message) {
  const uint32_t nId = message.GetUInt();
  CDMTrack* pTrack = FindTrack(nId);
  if (message.IsFailed() || !pTrack) {
    m_owner.DropRequest(message, "no such track");
    return nullptr;
  }
  // Noted before the request is read over the track, because afterwards the old flags are gone.
  const bool bWasDeleted = (pTrack->GetFlags() & kFlagDeleted) != 0;
  // A deletion stops the running runs of the track's events: that comes first, or nothing.
  CDMTrack probe(&m_owner);
  // The same bytes are read twice: first into the probe to learn whether this is a deletion, then,
  // after seeking back here, into the track held.
  const uint32_t nAt = message.GetPosition();
  if (!bWasDeleted && ReadBinaryWhole(probe, message)) {
    CDMEventList* pEvents = m_owner.GetEventList();
    // A refusal returns while the held track is still untouched, so its flags and its events stay
    // as they were.
    if ((probe.GetFlags() & kFlagDeleted) && pEvents &&
        !pEvents->StopRunsBeforeDeletion(pEvents->EventsOfTrack(nId))) {
      CDMEventList::RefuseDeletion(m_owner, message);
      return nullptr;
    }
    message.Seek(nAt);
  }
  if (!ReadBinaryWhole(*pTrack, message)) {
    m_owner.DropRequest(message, "the track is cut short");
    return nullptr;
  }
  Fit(*pTrack);
  // Only the step from not deleted to deleted counts. A later 34 for a track already flagged
  // changes its fields without deleting events or logging again.
  if (!bWasDeleted && (pTrack->GetFlags() & kFlagDeleted)) {
    if (CDMEventList* pEvents = m_owner.GetEventList()) pEvents->DeleteEventsOfTrack(nId);
    // Holds just the fixed-length tail; the name can be of any length and is joined as a string.
    // Id 26 gives the tail "' [0x0000001A] is deleted".
    char sz[64];
    std::snprintf(sz, sizeof sz, "' [0x%08X] is deleted", static_cast<unsigned>(nId));
    m_owner.Log("trackdelete", "The track '" + pTrack->GetName() + sz, kTrackListInformation, nId);
  }
  std::unique_ptr<CMessage> pAnnouncement = CDataManager::NewAnnouncement(message);
  pTrack->Serialize(*pAnnouncement, false);
  return m_owner.AnnounceChange(message, std::move(pAnnouncement));
}

void CDMTrackList::ForwardToTrack(CMessage& message) {
  const uint32_t nId = message.GetUInt();
  CDMTrack* pTrack = FindTrack(nId);
  if (message.IsFailed() || !pTrack) {
    m_owner.DropRequest(message, "no such track");
    return;
  }
  // The track id has been consumed by now, which is the position the track's OnMessage expects.
  if (!pTrack->OnMessage(message)) m_owner.DropRequest(message, "cut short, no such timeline or section, or no section id left");
}

// --- the list ----------------------------------------------------------------------------------

void CDMTrackList::Insert(std::unique_ptr<CDMTrack> pTrack) {
  const uint32_t nId = static_cast<uint32_t>(pTrack->GetId());
  // The map stores raw pointers, so a track already under this id is freed before its slot is
  // overwritten; for a new id this deletes null, which does nothing. Pointers to the replaced
  // track are invalid afterwards.
  delete m_tracks.Lookup(nId);
  m_tracks.SetAt(nId, pTrack.release());
  // With a next id of 3, storing track 7 moves it to 8, while storing track 2 leaves it at 3.
  if (nId >= m_nNextId) m_nNextId = nId + 1;
}

void CDMTrackList::Fit(CDMTrack& track) const {
  track.FitFields(Fields());
  track.ValidateLimits();
}

CDMTrack* CDMTrackList::CreateDefaultTrack() {
  auto pTrack = std::make_unique<CDMTrack>(&m_owner);
  pTrack->SetId(static_cast<int32_t>(m_nNextId));
  pTrack->SetName(CDMTrack::kDefaultName);
  // Only the field values are fitted here; unlike Fit, this does not validate the limits.
  pTrack->FitFields(Fields());
  CDMTrack* p = pTrack.get();
  Insert(std::move(pTrack));
  return p;
}

CDMTrack* CDMTrackList::CreateTrack() {
  auto pTrack = std::make_unique<CDMTrack>(&m_owner);
  pTrack->SetId(static_cast<int32_t>(m_nNextId));
  Fit(*pTrack);
  CDMTrack* p = pTrack.get();
  Insert(std::move(pTrack));
  m_bChanged = true;
  CMessage announcement(MSG_TRACK_ADDED, CModuleAddress());
  p->Serialize(announcement, false);
  m_owner.AnnounceToAll(announcement, 0);
  return p;
}

bool CDMTrackList::HasDefaultTrack() const {
  // Only the exact name counts, whatever the flags. Once the default track has been renamed and
  // saved, the next load makes another.
  for (const auto& entry : m_tracks)
    if (entry.second->GetName() == CDMTrack::kDefaultName) return true;
  return false;
}

void CDMTrackList::Clear() {
  m_tracks.DeleteAll();
  // Numbering can restart at 0 only because no track is left to collide with.
  m_nNextId = 0;
}

void CDMTrackList::WriteSnapshot(CZBBuffer& buffer) const {
  // Counts deleted tracks too, and the loop writes them, so clients receive them with their flag;
  // the file leaves them out.
  buffer.WriteUInt(static_cast<uint32_t>(m_tracks.GetCount()));
  for (const auto& entry : m_tracks) {
    const CDMTrack* p = static_cast<const CDMTrack*>(entry.second);
    const_cast<CDMTrack*>(p)->Serialize(buffer, false);
    p->WriteTimelines(buffer);
    p->WriteSections(buffer);
  }
}

void CDMTrackList::AddFieldValue(uint32_t nKind) {
  // Other kinds return before anything is marked. For track fields each track gets one empty
  // value, deleted ones included, which keeps values and fields in step by index.
  if (nKind != CDMFieldList::kTrackFields) return;
  for (const auto& entry : m_tracks) static_cast<CDMTrack*>(entry.second)->AddAdditional(std::string());
  m_bChanged = true;
}

void CDMTrackList::RemoveFieldValue(uint32_t nKind, int nIndex) {
  if (nKind != CDMFieldList::kTrackFields) return;
  for (const auto& entry : m_tracks) static_cast<CDMTrack*>(entry.second)->RemoveAdditional(nIndex);
  m_bChanged = true;
}

std::string CDMTrackList::GetListing() const {
  std::vector<std::string> lines;
  for (const auto& entry : m_tracks) lines.push_back(static_cast<const CDMTrack*>(entry.second)->GetListingLine());
  return ListingText(lines, "There are no tracks.");
}

// --- the file ----------------------------------------------------------------------------------

void CDMTrackList::Load() {
  // Clear is passed for the case where an older file fails partway and the current one is read
  // instead. It is not run before an ordinary load.
  m_file.Load([this](CDatablock& image, uint32_t nVersion) { return ReadContent(image, nVersion); },
              [this] { Clear(); });
  // Whatever the file gave, one default track; its defaults reach the file at the next save.
  if (!HasDefaultTrack()) CreateDefaultTrack();
  m_bChanged = true;
}

std::string CDMTrackList::ReadContent(CZBBuffer& image, uint32_t nVersion) {
  // Older files had their default track made first; a record under its id replaces it, and
  // the load then makes one under a free id.
  if (nVersion < kDefaultFirstBelow) CreateDefaultTrack();
  const uint32_t nCount = image.GetUInt();
  if (image.IsFailed()) return "File is cut short";
  uint32_t nRead = 0;
  for (; nRead < nCount; ++nRead) {
    auto pTrack = std::make_unique<CDMTrack>(&m_owner);
    // Stops at the first bad record and keeps those before it: with a count of 5 and the third
    // record cut, nRead is 2, two tracks stay held, and the text returned makes CDataFile treat
    // the file as unloadable.
    if (!pTrack->ReadRecord(image, nVersion, &Fields())) break;
    Insert(std::move(pTrack));
  }
  char sz[48];
  std::snprintf(sz, sizeof sz, "%u tracks loaded", static_cast<unsigned>(nRead));
  m_owner.Log("datamanager", sz, kTrackListInformation, 0);
  return nRead == nCount ? std::string() : std::string("File is cut short");
}

void CDMTrackList::Save(bool bOnlyWhenChanged) {
  uint32_t nWritten = 0;
  const EDataFileSave eSave = m_file.Save(m_bChanged, bOnlyWhenChanged, [this, &nWritten](CDatablock& image) {
    uint32_t nKept = 0;
    // The count precedes the records, so it needs a pass of its own, and both loops must skip by
    // the same test. Three tracks with one deleted write a count of 2, and the deleted one is gone
    // after the next load.
    for (const auto& entry : m_tracks) nKept += (entry.second->GetFlags() & kFlagDeleted) == 0;
    image.WriteUInt(nKept);
    for (const auto& entry : m_tracks) {
      if (entry.second->GetFlags() & kFlagDeleted) continue;
      static_cast<const CDMTrack*>(entry.second)->WriteRecord(image);
      ++nWritten;
    }
  });
  // An unchanged file, a failed save and a copy into a sink all end here without the log line.
  if (eSave != EDataFileSave::kSaved) return;
  char sz[48];
  std::snprintf(sz, sizeof sz, "%u tracks saved", static_cast<unsigned>(nWritten));
  m_owner.Log("datamanager", sz, kTrackListInformation, 0);
}
