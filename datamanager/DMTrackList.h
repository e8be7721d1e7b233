#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "datamanager/DMList.h"
#include "datamanager/DMTrack.h"
#include "datamanager/DataFile.h"
#include "foundation/ObjectMap.h"

class CDMFieldList;

// The Data Manager's tracks (slot kTrackList): the requests 33 to 40, the tracks' part of the
// snapshot and of 32, the track field values, and the file "Tracks.data".
//
// Requests:
//   33  u32 (ignored), track after its id: added under the next id (above every id held), its
//       values fitted to the track fields and its limits validated; announced to every client
//       with the request's inner id, no reply
//   34  u32 track id, track after its id: read over the one held; announced as the reply and
//       to every other client. A track newly flagged deleted (flag 0x01) takes its events with
//       it (the event list) and is logged ("trackdelete").
//   35-40  u32 track id, then the track's own request (DMTrack.h)
// Every one of them marks the list changed, applied or not; one that does not decode, names a
// track not held or is refused is dropped with a "datarequest" item and no announcement.
//
// Load: "Tracks.data" (DataFile.h), version word, u32 count, the records (DMTrack.h). A record
// read twice under one id keeps the later one. Every load ends with one track named
// "Def@ult Track Properties" (made under the next id when the file had none, or when it could
// not be read), and the list marked changed so that the next save writes the current layout.
// Save: the tracks not flagged deleted; "%u tracks saved".
//
// Everything runs on the Data Manager's thread; the owner outlives the list.
class CDMTrackList : public CDMList {
 public:
  static constexpr uint8_t kFlagDeleted = 0x01;

  explicit CDMTrackList(CDataManager& owner);
  ~CDMTrackList() override;

  std::unique_ptr<CMessage> OnMessage(CMessage& message) override;
  void WriteSnapshot(CZBBuffer& buffer) const override;
  void Clear() override;
  void Load() override;
  void Save(bool bOnlyWhenChanged) override;
  void AddFieldValue(uint32_t nKind) override;
  void RemoveFieldValue(uint32_t nKind, int nIndex) override;

  CDMTrack* FindTrack(uint32_t nId) const { return static_cast<CDMTrack*>(m_tracks.Lookup(nId)); }
  // Every track (each a CDMTrack), by id.
  const CObjectMap<uint32_t, CBaseTrack>& GetTracks() const { return m_tracks; }
  int GetCount() const { return m_tracks.GetCount(); }
  uint32_t GetNextId() const { return m_nNextId; }
  bool IsChanged() const { return m_bChanged; }
  // A new track named "Def@ult Track Properties" under the next id; nothing is sent.
  CDMTrack* CreateDefaultTrack();
  // The module's own new track: no name, the next id, its values fitted to the track fields.
  // It is announced as 33 to every client (inner id 0) and the list marked changed, so the
  // clients' copies and the file follow it as they follow a client's 33.
  CDMTrack* CreateTrack();
  // A cursor over every track, deleted ones included, in id order; null at the end. It
  // remembers the id it stands on, so tracks added or removed between its steps never
  // invalidate it.
  CDMTrack* GetFirstTrack() { return static_cast<CDMTrack*>(m_tracks.GetFirst()); }
  CDMTrack* GetNextTrack() { return static_cast<CDMTrack*>(m_tracks.GetNext()); }
  // "  ID Name", a rule and one line per track, or "There are no tracks.".
  std::string GetListing() const;

  static SDataFileSpec FileSpec();

 private:
  std::unique_ptr<CMessage> AddTrack(CMessage& message);
  std::unique_ptr<CMessage> ModifyTrack(CMessage& message);
  void ForwardToTrack(CMessage& message);
  // Stores the track under its id (one held there is freed) and moves the next id above it.
  void Insert(std::unique_ptr<CDMTrack> pTrack);
  // The track's values follow the fields; its limits are validated.
  void Fit(CDMTrack& track) const;
  std::string ReadContent(CZBBuffer& image, uint32_t nVersion);
  bool HasDefaultTrack() const;
  const CDMFieldList& Fields() const;

  CDataManager& m_owner;
  CDataFile m_file;
  uint32_t m_nNextId = 0;
  bool m_bChanged = false;
  CObjectMap<uint32_t, CBaseTrack> m_tracks;
};
