#pragma once
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "datamanager/DMEvent.h"
#include "datamanager/DMList.h"
#include "datamanager/DataFile.h"
#include "foundation/ObjectMap.h"

class CDMFieldList;

// The Data Manager's events (slot kEventList): the requests 49 and 50, the per-event requests
// 51, 52, 98-100 and 305-307, at most one active event, the delete cascade, the events' part
// of the snapshot and of 48, the event field values, and "Events.data".
//
// Events form a tree through their parent ids (-1: none). The event 0x80000000 is the
// competitor and category database: it always exists and no added event takes its id.
//
// Requests:
//   49  u32 (ignored), event after its id: added under the next id; its values fitted, its
//       stored blob deleted (a new event starts empty); active: the only active one. Announced
//       as the reply and to every other client.
//   50  u32 event id, event after its id: read over the one held. Newly deleted: it and its
//       sub-events (each announced as 50), their runs and merges go ("eventdelete"); a running
//       run among them is stopped and saved first, and when "Runs.data" cannot take that the
//       request is refused whole (priority 10). Newly active: the only active one. Announced as
//       the reply and to every other client.
//   51, 52, 98-100, 305-307: u32 event id, then the event's own request (DMEvent.h).
// A 49 or 50 whose parent id would make the event its own ancestor is refused whole. Every
// one of them marks the list changed; one that does not decode, names an event not held or is
// refused is dropped with a "datarequest" item and no announcement.
//
// Walks up the parent chain and down the sub-events visit each event once, so a loop read from
// a file ends (such an event is not alive).
//
// Load: "Events.data" (or the older "EventSetup.dat" in its place, removed once "Events.data"
// holding its data is saved), version word, u32 count, the records (DMEvent.h); a record of
// the database is passed over. Then the older competitor database ("CompetitorSetup.dat", else
// "Competitors.data") becomes the database event's record, and that file too goes once
// "Events.data" is saved. Save: every event's blob when its containers changed, then the
// events not flagged deleted; "%d events saved".
//
// Everything runs on the Data Manager's thread; the owner outlives the list.
class CDMEventList : public CDMList {
 public:
  static constexpr uint32_t kFirstId = 0x80000001;
  static constexpr const char* kDatabaseName = "Competitor and Category Database";

  explicit CDMEventList(CDataManager& owner);
  ~CDMEventList() override;

  std::unique_ptr<CMessage> OnMessage(CMessage& message) override;
  void WriteSnapshot(CZBBuffer& buffer) const override;
  void Clear() override;
  void Load() override;
  void Save(bool bOnlyWhenChanged) override;
  void FlagOrphans() override;
  void RemoveClient(const CModuleAddress& address) override;
  void AddFieldValue(uint32_t nKind) override;
  void RemoveFieldValue(uint32_t nKind, int nIndex) override;
  bool StoreWithoutFieldValue(int nIndex) override;

  CDMEvent* FindEvent(uint32_t nId) const { return static_cast<CDMEvent*>(m_events.Lookup(nId)); }
  // Every event (each a CDMEvent), by id.
  const CObjectMap<uint32_t, CBaseEvent>& GetEvents() const { return m_events; }
  int GetCount() const { return m_events.GetCount(); }
  uint32_t GetNextId() const { return m_nNextId; }
  bool IsChanged() const { return m_bChanged; }
  // A change the server made to an event itself (the import): the next save writes the file.
  void SetChanged() { m_bChanged = true; }

  // Flags the event and its sub-events deleted (each announced as 50 when bBroadcast, the
  // sub-events always), has the other lists delete their objects of each, and marks the list
  // changed.
  void DeleteEvent(uint32_t nId, bool bBroadcast);
  void DeleteEventsOfTrack(uint32_t nTrackId);
  // The events of the track: those a deleted track takes (with their sub-events).
  std::vector<uint32_t> EventsOfTrack(uint32_t nTrackId) const;
  // The events that deleting these takes: each with its sub-events, down the tree.
  std::set<uint32_t> Subtree(const std::vector<uint32_t>& roots) const;
  // Before these events are deleted (with their sub-events): their running runs are stopped
  // first and saved at once (CDMRunList::StopRunsOfEvents). False, nothing changed, when
  // "Runs.data" cannot take the stop: the deletion is refused whole (RefuseDeletion), as a
  // stop is refused.
  bool StopRunsBeforeDeletion(const std::vector<uint32_t>& roots);
  // The priority-10 "datarequest" item of such a refusal.
  static void RefuseDeletion(CDataManager& owner, const CMessage& request);
  // Makes the event the only active one: every other active one is cleared and announced.
  void SetActive(CDMEvent& event);
  // Held, not deleted, and so is every ancestor up to one without parent.
  bool IsEventAlive(uint32_t nId) const;
  // The first event in id order, not deleted, with that parent and exactly that name.
  CDMEvent* FindChildByName(uint32_t nParentId, const std::string& strName) const;
  // A new event under the parent, announced as 49 to every client (the import).
  CDMEvent* CreateChildEvent(uint32_t nParentId, const std::string& strName);
  std::string GetListing() const;
  // The module's own deletion or restoring of an event. Deleting goes as a client's 50 does:
  // the event and its sub-events (each announced as 50), their runs and merges
  // ("eventdelete"); restoring clears the flag of the event alone and announces it. The blob
  // stays, so a restored event has its competitors back. False for an event not held, for the
  // database, which always exists, and for a deletion that StopRunsBeforeDeletion refuses.
  bool SetDeleted(uint32_t nId, bool bDeleted);
  // A cursor over every event, deleted ones included, in id order; null at the end. It
  // remembers the id it stands on, so events added or removed between its steps never
  // invalidate it.
  CDMEvent* GetFirstEvent() { return static_cast<CDMEvent*>(m_events.GetFirst()); }
  CDMEvent* GetNextEvent() { return static_cast<CDMEvent*>(m_events.GetNext()); }

  static SDataFileSpec FileSpec();
  static SDataFileSpec CompetitorFileSpec();

 private:
  std::unique_ptr<CMessage> AddEvent(CMessage& message);
  std::unique_ptr<CMessage> ModifyEvent(CMessage& message);
  std::unique_ptr<CMessage> ForwardToEvent(CMessage& message);
  // Whether making nParentId the parent of nId would close a loop.
  bool WouldLoop(uint32_t nId, int32_t nParentId) const;
  std::unique_ptr<CDMEvent> NewEvent(bool bDatabase) const;
  void Insert(std::unique_ptr<CDMEvent> pEvent);
  void InsertDatabase(const std::string& strName);
  std::string ReadContent(CZBBuffer& image, uint32_t nVersion);
  void ConvertCompetitorDatabase();
  const CDMFieldList& Fields() const;

  CDataManager& m_owner;
  CDataFile m_file;
  CDataFile m_competitorFile;
  uint32_t m_nNextId = kFirstId;
  bool m_bChanged = false;
  // The older competitor database read at the last load: removed once "Events.data" is saved.
  std::string m_strConvertedCompetitors;
  CObjectMap<uint32_t, CBaseEvent> m_events;
};
