#pragma once
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "datamanager/DMList.h"
#include "datamanager/DMRun.h"
#include "datamanager/DataFile.h"
#include "foundation/ObjectMap.h"

class CDMDecoder;

// The Data Manager's runs (slot kRunList): the requests 65 and 66 with the starts, stops,
// cleared results and deletions they make, the per-run requests (67-74, 98-100, 112, 115,
// 305-307), the current run that new passings go to, the default run "Def@ult Run Properties"
// whose settings the import copies, the runs' part of the snapshot, and "Runs.data" (read in
// place of the older "RunSetup.dat" while that exists, which goes once "Runs.data" holding its
// data is saved).
//
// Requests:
//   65  u32 (ignored), run after its id: added under the next id (from 0x40000000), its stored
//       blob deleted. Added running, it opens a range at the passing file's record count and
//       becomes the current run (the one current before keeps its running bit).
//   66  u32 run id, run after its id: read over the one held. The default run cannot be
//       deleted. A new running bit starts the run (a decoder is picked for the UTC bit 0x0200,
//       a range opens at the record count, it becomes the current run); a cleared one stops it
//       (its open range closes at the last record; a range that took no record of its own, on
//       an empty passing file or because the records since its start went to another run or to
//       none, is removed instead). Clearing the started bit of a stopped run clears its results
//       (a 69 per range). A deleted run that runs is stopped first; its blob goes with the save
//       that writes it out of "Runs.data". Only the current run's stop or deletion leaves no
//       current run. A deleted event or track stops its running runs the same way, saved before
//       anything else of the deletion changes (StopRunsOfEvents).
//   67-74, 98-100, 112, 115, 305-307: u32 run id, then the run's own request (DMRun.h).
// Each of them but the subscriptions (73, 74, 112, 115), which change nothing stored, marks the
// list changed; one that does not decode or names a run not held is dropped with a
// "datarequest" item. 65 and 66 are announced as the reply and to every other client, and are
// followed by the current-run notice.
//
// "Runs.data" is written only once the passings its range bounds name are in the passing file
// (NamedEnd, CDMPassingList::MakeNamedDurable), but a console's passing whose claim this file
// must carry first, and those waiting behind such a passing while no start, stop or range
// request is being saved: a crash then never cuts a finished run back (ClipRanges) so that the
// passings the decoders give again go to the next one, and no claim waits for what waits for it.
//
// "Runs.data": u32 version word, u32 count, the records of the runs not deleted (DMRun.h), then
// the current run: u32 marker kCurrentMarker, u32 length 4, u32 CRC-32 of the 4 bytes, u32 id of
// the current run (0xFFFFFFFF none). A reader of the older layout stops after the records and
// never reaches it. A file without it makes the last running run in id order current, as older
// files always did; with it, the run that was current is current again, also when a
// later-started run was running beside it, and none stays none. One that is cut, damaged, or
// names a run not held or not running falls back to the older rule, with a priority-10
// "currentrun" item naming the run so made current.
//
// Current-run notice: 24 to the decoder module of this process, u32 1 when no run is current or
// the current run has bit 0x0200, else 0. Sent after 65, 66, every load and a deleted event's
// running run.
//
// Everything runs on the Data Manager's thread; the owner outlives the list.
class CDMRunList : public CDMList {
 public:
  static constexpr uint32_t kFirstId = 0x40000000;
  static constexpr const char* kDefaultName = "Def@ult Run Properties";
  // Option bits of the list.
  static constexpr uint16_t kFlagRunning = 0x0002;
  static constexpr uint16_t kFlagStarted = 0x0004;
  static constexpr uint16_t kFlagUtc = 0x0200;
  static constexpr uint16_t kFlagResults = 0x0800;
  // First timeline ids of a start/finish line and of a pit start/finish line.
  static constexpr int32_t kStartFinish = 257;
  static constexpr int32_t kPitStartFinish = 1025;
  // "CRUN" in the file, ahead of the current run's id.
  static constexpr uint32_t kCurrentMarker = 0x4E555243;
  static constexpr uint32_t kNoCurrentRun = 0xFFFFFFFFu;

  explicit CDMRunList(CDataManager& owner);
  ~CDMRunList() override;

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
  // Flags every run of the event deleted but the default run, announced as 66 to every client;
  // a running one is stopped as 66 would stop it.
  void DeleteObjectsOfEvent(uint32_t nEventId) override;

  CDMRun* FindRun(uint32_t nId) const { return static_cast<CDMRun*>(m_runs.Lookup(nId)); }
  // Every run (each a CDMRun), by id.
  const CObjectMap<uint32_t, CBaseRun>& GetRuns() const { return m_runs; }
  int GetCount() const { return m_runs.GetCount(); }
  uint32_t GetNextId() const { return m_nNextId; }
  bool IsChanged() const { return m_bChanged; }
  // The file or a run's containers hold changes that no save has written yet.
  bool HasUnsavedChanges() const;
  // A change the server made to a run itself (the import): the next save writes the file.
  void SetChanged() { m_bChanged = true; }
  CDMRun* GetCurrentRun() const { return m_pCurrent; }
  CDMRun* GetDefaultRun() const { return m_pDefault; }

  // The first run in id order, not deleted, of that event with exactly that name.
  CDMRun* FindRunByName(uint32_t nEventId, const std::string& strName) const;
  // A new run of the event with the default run's settings and ranges, named, dated now and
  // announced as 65 to every client (the import); the next save writes it.
  CDMRun* CreateRun(uint32_t nEventId, const std::string& strName);
  // Appends every run whose ranges hold the passing-file record, in id order.
  void CollectRunsWithPassing(uint32_t nIndex, std::vector<CDMRun*>& runs) const;
  // The record about to be appended for the run (a passing a client gave it; null: for no run)
  // becomes the run's alone: the run's ranges take it in, and every other run's open range
  // leaves it out (each change sent as 67 to 69). True when a range changed: the next save must
  // write the ranges before the record is written.
  bool ClaimRecord(CDMRun* pRun, uint32_t nIndex);
  // The passing file holds nRecords records (a start after a crash, CDMRun::ClipRanges): the
  // ranges that reach past them are cut back and the list is marked changed. A text naming each
  // run and what was cut, empty when nothing was.
  std::string ClipRanges(uint32_t nRecords);
  // What a run request (65 to 69) may change of where passings belong (which run is current,
  // which runs run, their ranges), with what undoes the request: the runs it names as they
  // were, and whether the list held changes no save had written.
  struct SPlacementMark {
    bool bSet = false;
    std::vector<int64_t> placement;
    std::vector<std::unique_ptr<CDMRun>> runsBefore;
    uint32_t nCurrentId = kNoCurrentRun;
    uint32_t nNextId = kFirstId;
    std::vector<uint32_t> blobsToDelete;
    bool bChanged = false;
  };
  // The run requests that may change where passings belong (65 to 69).
  static bool ChangesPlacement(uint16_t nId);
  // Taken before a request is handled; not set for other requests.
  SPlacementMark MarkPlacement(CMessage& request);
  // The request changed where passings belong.
  bool PlacementChanged(const SPlacementMark& mark) const;
  // The request undone: a run it added goes, the runs it named are as they were (their ranges
  // too), the current run, the next id and the changed flag are as they were (so a list the
  // disk held whole is no longer named unsaved). What it sent is the caller's to drop.
  void UndoRequest(const SPlacementMark& mark);
  // A deletion is about to take these events' runs (the default run never goes): those that
  // run are stopped first, as a stop request would stop them, and saved at once
  // (CDataManager::ChangePlacement). False, with nothing changed or sent, when "Runs.data"
  // cannot take the stop: the deletion must then be refused whole, as a stop is.
  bool StopRunsOfEvents(const std::set<uint32_t>& events);
  // One past the highest passing-file record that the runs of "Runs.data" name as a range
  // bound: a closed range's last record, the record before an open range's first.
  uint32_t NamedEnd() const;

  // The decoder whose clock a started run follows: of the connected decoders without a further
  // status, the last on a start/finish line, else the last; null when none.
  CDMDecoder* PickDecoder() const;
  void SendCurrentRunNotice();
  CDMRun* CreateDefaultRun();
  void BroadcastRunAdded(CDMRun& run);
  std::string GetListing() const;
  // The module's own deletion or restoring of a run, as a client's 66 that changes only the
  // deleted flag: a deleted run that runs is stopped first ("rundelete", the current-run notice
  // when it stopped); the run is announced as 66 to every client and the list marked changed.
  // The blob stays, so a restored run has its competitors back. False for a run not held, for
  // the default run, which always exists, and for a running run whose stop "Runs.data" cannot
  // take (StopRunsOfEvents; nothing changes then).
  bool SetDeleted(uint32_t nId, bool bDeleted);
  // A cursor over every run, deleted ones included, in id order; null at the end. It remembers
  // the id it stands on, so runs added or removed between its steps never invalidate it.
  CDMRun* GetFirstRun() { return static_cast<CDMRun*>(m_runs.GetFirst()); }
  CDMRun* GetNextRun() { return static_cast<CDMRun*>(m_runs.GetNext()); }

  static SDataFileSpec FileSpec();
  // The first run range of the run file at the path that reaches past a passing file of
  // nRecords records (a closed range to its last record, an open one past the next record), as
  // "'<name>' [<id>] <first>..<last>"; empty when none does, or when the file does not read
  // (its load reports that).
  static std::string FindRangePastRecords(CDataManager& owner, const std::string& strPath, uint64_t nRecords);

 private:
  std::unique_ptr<CMessage> AddRun(CMessage& message);
  std::unique_ptr<CMessage> ModifyRun(CMessage& message);
  std::unique_ptr<CMessage> ForwardToRun(CMessage& message);
  // The run stops: its open range closes at the last record and, when it was the current run,
  // no run is current.
  void StopRun(CDMRun& run);
  // A deleted run that is running stops as 66 stops it (its range closed, no longer current,
  // "currentrundelete" when it was the current run); false when it was not running.
  bool StopDeletedRun(CDMRun& run);
  // StopRunsOfEvents for the runs given (those not running are left alone).
  bool StopBeforeDeletion(std::vector<CDMRun*> runs);
  SPlacementMark Mark(const std::vector<const CDMRun*>& runs) const;
  std::unique_ptr<CDMRun> NewRun(bool bSharedFields) const;
  void Insert(std::unique_ptr<CDMRun> pRun);
  uint32_t GetRecordCount() const;
  std::string EventName(const CDMRun& run) const;
  std::string ReadContent(CZBBuffer& image, uint32_t nVersion);
  // The current run's part behind the records: kAbsent in a file of the older layout (nothing
  // follows the records), kRead with the id, else what is wrong with it.
  enum class ECurrentPart { kAbsent, kRead, kCut, kDamaged };
  static ECurrentPart ReadCurrent(CZBBuffer& image, uint32_t& nCurrentId);
  // The run that the older rule makes current: the last running one in id order.
  CDMRun* LastRunning() const;

  // The current run's id and the running bit and ranges of every run that runs or holds a
  // range, in id order.
  std::vector<int64_t> Placement() const;

  CDataManager& m_owner;
  CDataFile m_file;
  // Deleted runs whose blob goes once "Runs.data" no longer holds them: a deletion that is
  // undone or lost with its save keeps the run's competitors.
  std::vector<uint32_t> m_blobsToDelete;
  uint32_t m_nNextId = kFirstId;
  bool m_bChanged = false;
  CDMRun* m_pDefault = nullptr;
  CDMRun* m_pCurrent = nullptr;
  CObjectMap<uint32_t, CBaseRun> m_runs;
};
