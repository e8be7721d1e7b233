#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "datamanager/DMPassing.h"
#include "datamanager/DMRange.h"
#include "kernel/Message.h"
#include "model/BaseRun.h"

class CBaseCompetitor;
class CDataManager;
class CDMAnnouncementContainer;
class CDMCategory;
class CDMCategoryContainer;
class CDMCompetitor;
class CDMCompetitorContainer;
class CDMEvent;
class CDMFieldList;
class CDMTrack;

// The Data Manager's run. The run list keeps one per run, hands it every request that names it
// (read past the run id), tells it when the run starts (OpenRange) and stops (CloseRange), and
// writes and reads its record in "Runs.data"; the passing list offers it every new passing
// while it is the current run.
//
// Ranges: which records of the passing file are the run's (CDMRange, known by their position
// in the list), changed by 67 to 69 and by the run's start and stop, each change sent to every
// client. A range reads back only the records it contains (CDMRange::GetRecords).
//
// Containers: competitors, announcements and categories exist while somebody follows them
// (73 until the last 74). The first follower loads them from the blob "run%X" through the
// module's blob calls, so a blob this program cannot read is kept aside and never written
// over; the last one's leaving saves them when changed, and they are freed once the store has
// them (a failed save keeps them for the next save: ReleaseIfIdle). 70-72, 98-100 and 305-307
// go to them and mark them changed, also while they do not exist (the change is then dropped,
// the mark stays).
//
// Passings: held in memory by id while somebody follows them (112 until the last 115), read
// from the passing file range by range by the first follower; meanwhile the Data Manager
// itself follows the containers, so that new passings find their competitors. While nobody
// follows, the run takes in no passing (OfferPassing is false): those passings belong to it
// through its open range all the same. A per-transponder index of the held passings lets an
// automatic competitor relink only its own transponders' passings.
//
// The run's event and track are looked up afresh (ResolveEventAndTrack) before each use, as
// the event and track lists may replace or free those objects at any time.
//
// Replies (73, 112) keep the request's inner id; everything else is a new message of inner id
// 0 to every client. Everything runs on the Data Manager's thread; the owner outlives the run,
// as does the competitor field list.
class CDMRun : public CBaseRun {
 public:
  // Transponder numbers that never make an automatic competitor.
  static constexpr uint32_t kNoAutoTransponders[] = {0, 9991, 9992, 0xFFFFFFFFu};

  // The competitor field list may be null (competitors keep their values as they come).
  explicit CDMRun(CDataManager& owner, const CDMFieldList* pCompetitorFields = nullptr);
  // Frees passings, ranges and containers; the blob is not saved.
  ~CDMRun() override;
  // The other run's id, option word, settings, texts and parameters, and copies of its ranges
  // in place of this run's. Followers, containers and passings stay as they are.
  CDMRun& operator=(const CDMRun& other);

  // A request positioned after the run id; the sender is the request's source. The reply for
  // 73 and 112, else null.
  std::unique_ptr<CMessage> OnMessage(CMessage& message);

  // --- ranges
  // The run started with the passing file holding nRecordIndex records: the last range takes
  // that first index when it has none, else a new open range starts there.
  void OpenRange(uint32_t nRecordIndex);
  // The run stopped with nRecordIndex the file's last record (record count - 1): the open last
  // range ends there. With no record at all (0xFFFFFFFF), or none since the range opened, the
  // open range holds nothing and is removed; closed at -1 it would stay open for good and take
  // in later runs' passings.
  void CloseRange(uint32_t nRecordIndex);
  // Every range removed, each announced as 69 from the last to the first when bBroadcast.
  void ClearRanges(bool bBroadcast);
  // The passing file holds nRecords records and nothing will follow them (a start after a
  // crash or a power loss): a closed range ends at the last of them or goes when it starts
  // past it, an open range that starts past the next record starts there, so that no new
  // passing falls into a range it was never meant for. Each change is announced (68, 69) and
  // described in strChanges ("12..19 cut to 12..15"); true when one was made.
  bool ClipRanges(uint32_t nRecords, std::string& strChanges);
  // A record that a client gave this run: a range takes it in (the last one grown when it ends
  // just before it, else a range of that record alone, 68 or 67). Nothing when one holds it.
  // True when a range changed.
  bool IncludeRecord(uint32_t nIndex);
  // A record that a client gave another run (or none): an open last range that would take it
  // ends before it and a new open range starts after it (68, 67); one that starts at it starts
  // after it. True when a range changed.
  bool ExcludeRecord(uint32_t nIndex);
  CBaseRange* GetFirstRange() { return m_ranges.GetFirst(); }
  CBaseRange* GetNextRange() { return m_ranges.GetNext(); }

  // --- followers
  void AddContainerClient(const CModuleAddress& address);
  void RemoveContainerClient(const CModuleAddress& address);
  void AddPassingClient(const CModuleAddress& address);
  void RemovePassingClient(const CModuleAddress& address);
  // A client's module went away: it leaves both lists.
  void RemoveClient(const CModuleAddress& address);
  // Frees containers nobody follows once nothing of them is left to save. The run list's save
  // calls it before SaveBlob, for a release whose save had failed.
  void ReleaseIfIdle();
  bool HasContainers() const { return m_pCompetitors != nullptr; }
  size_t GetContainerClientCount() const { return m_containerClients.size(); }
  bool HasPassingClients() const { return !m_passingClients.empty(); }
  size_t GetPassingClientCount() const { return m_passingClients.size(); }
  // Reads the passings of the ranges from the passing file in place of those held (the first
  // follower's 112 does).
  void LoadPassings();
  // Frees the held passings; they are read again by the next first follower.
  void ClearPassings();
  bool ArePassingsLoaded() const { return m_bPassingsLoaded; }
  // The held passings in ascending id (the run's passing map), and one by id (null when not
  // held). Valid until the next change of the held passings.
  const std::vector<CDMPassing*>& GetHeld() const { return m_held; }
  size_t GetHeldCount() const { return m_held.size(); }
  CDMPassing* FindHeld(uint32_t nId) const;

  // --- the passing intake
  // A new passing of the current run: true when the run took it, which then carries what the
  // run set in it (timeline, competitor, driver, calculated bits). The file keeps it as stored.
  bool OfferPassing(CDMPassing& passing);
  // A stored passing that a client rewrote (114), as it now stands in the file. The run's copy
  // takes it; the passing given is not changed.
  void UpdatePassing(const CDMPassing& passing);
  // Gives the passing the run's timeline, calculated bits, competitor and driver and holds a
  // copy (one held under the same id is replaced); false when the run refuses it (kind other
  // than 4 on a timeline the track does not know, or no track). bAllowNewCompetitor: an
  // unknown transponder may become an automatic competitor.
  bool AcceptPassing(CDMPassing& passing, bool bAllowNewCompetitor);
  // Every held passing takes the competitor and driver its transponder now leads to; 114 with
  // those that changed.
  void RelinkPassings();
  void AssignSpecialTimeline(CDMPassing& passing);
  void AssignSecondSpecialTimeline(CDMPassing& passing);
  // True when the passing's driver changed.
  bool AssignDriver(CDMPassing& passing, const CBaseCompetitor& competitor);
  // The run's competitor for the transponder number; when it has none, one copied from the
  // nearest event up the run's event chain that knows the number (announced as 98, the held
  // passings relinked). Null when none is found or bAllow is false.
  CDMCompetitor* AutoAddCompetitor(uint32_t nTransponder, bool bAllow);
  // The run's category for an event competitor's category: one with the same parent, else one
  // of the same name, else a copy of the event's (announced as 305). Null when the event has no
  // such category.
  CDMCategory* FindOrAddCategory(CDMEvent& event, const CBaseCompetitor& eventCompetitor);

  // --- the containers' blob
  // Saved when the containers changed (or always); false when it did not reach the store (the
  // flag stays set).
  bool SaveBlob(bool bOnlyIfChanged);
  void LoadBlob();
  // The blob as it will be without the competitor field at the index (CDMList).
  bool StoreWithoutFieldValue(int nIndex);
  void DeleteBlob();
  bool IsContainersChanged() const { return m_bContainersChanged; }
  CDMCompetitorContainer* GetCompetitors() const;
  CDMAnnouncementContainer* GetAnnouncements() const;
  CDMCategoryContainer* GetCategories() const;

  // --- the owner's own changes (the import, field definitions)
  void AddCompetitor(std::unique_ptr<CDMCompetitor> pCompetitor);
  // pFormerWords: the transponder words the competitor carried before the owner changed it.
  void ModifyCompetitor(CDMCompetitor* pCompetitor, const std::vector<uint32_t>* pFormerWords = nullptr);
  void AddCategory(std::unique_ptr<CDMCategory> pCategory);
  void FitValues(const CDMFieldList& runFields);
  void AddAdditional(const std::string& strText);
  void RemoveAdditional(int nIndex);
  void AddCompetitorFieldValue(const std::string& strText);
  void RemoveCompetitorFieldValue(int nIndex);
  // 66 with the run's binary form to every client.
  void BroadcastModified();

  // The run's event (by its event id) and track: the parent event's track when the event has a
  // parent, else (or when that is unknown) the event's own. Both null when unknown.
  void ResolveEventAndTrack();

  // --- the record in "Runs.data" (little-endian): u32 id, u32 0, u16 option word, u32 event
  // id, string name, u32 datetime, i64 minimumlaptime, u8 type, string preamble, u8
  // qualificationtype, double qualificationvalue, u8 option byte, u32 0, u32 count and the
  // additional texts, the parameters, u32 range count and the ranges (CDMRange).
  void WriteRecord(CZBBuffer& buffer) const;
  // Decodes the whole record before it changes the run: false (the stream failed, the run
  // untouched) when it does not. Sets option bit 0x0010, bit 30 of the id and bit 31 of an
  // event id other than -1, fits the values to the run fields and resolves event and track.
  bool ReadRecord(CZBBuffer& buffer, uint32_t nFileVersion, const CDMFieldList* pRunFields);

 private:
  void OnRangeAdded(CMessage& message);
  void OnRangeModified(CMessage& message);
  void OnRangeRemoved(CMessage& message);
  void BroadcastRange(uint16_t nId, int nIndex, const CBaseRange& range);
  std::unique_ptr<CMessage> OnSubscribe(CMessage& message);
  std::unique_ptr<CMessage> OnSubscribePassings(CMessage& message);
  void ToContainer(CMessage& message);
  void CreateContainers();
  void FreeContainers();
  CModuleAddress OwnAddress() const;
  CDMTrack* Track() const;
  // Relinks the held passings of these transponder numbers only: the same 114 as a walk over
  // all of them, when only these numbers changed their competitor.
  void RelinkTransponders(std::vector<uint32_t> numbers);
  // The passing takes the competitor (null: none) and its driver; listed once per change.
  void RelinkOne(CDMPassing& passing, const CBaseCompetitor* pCompetitor, std::vector<CDMPassing*>& listed);
  void SendRelinked(const std::vector<CDMPassing*>& listed);
  // A copy of the passing held (in place of one of its id).
  void Hold(const CDMPassing& passing);
  CDMPassing* NewSlot();
  void IndexPassing(CDMPassing* pPassing);
  void UnindexPassing(CDMPassing* pPassing);

  CDataManager& m_owner;
  const CDMFieldList* m_pCompetitorFields;
  std::vector<CModuleAddress> m_containerClients;
  std::vector<CModuleAddress> m_passingClients;
  bool m_bPassingsLoaded = false;
  bool m_bContainersChanged = false;
  // The held passings live in chunks of slots, taken in order and reused in place when their
  // id comes again: a day's race is hundreds of thousands of them, each a heap block of its own
  // would cost more than reading it. m_held points at them in ascending id.
  static constexpr size_t kChunkSlots = 512;
  std::vector<std::unique_ptr<CDMPassing[]>> m_chunks;
  size_t m_nSlotsUsed = 0;
  std::vector<CDMPassing*> m_held;
  // The held passings by transponder number.
  std::unordered_map<uint32_t, std::vector<CDMPassing*>> m_byTransponder;
};
