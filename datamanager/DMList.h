#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ObjectVector.h"
#include "kernel/Message.h"

class CBasePassing;
class CDataManager;

// The lists of the Data Manager, one slot each, in the order the module creates them at start
// (a list may use the lists before it).
enum EDMList : int {
  kTrackList,
  kEventList,
  kRunList,
  kMergeList,
  kTxTranslationList,
  kChampionshipList,
  kSettingList,
  kPassingList,
  kEventXml,
  kDMListCount
};

// One list of the Data Manager as the module's common walks see it. The module owns one list
// per slot and walks them; every step has a neutral default, so a list overrides only the steps
// it takes part in. Which list runs a step, and in what order, belongs to the module:
//
//   OnMessage              the requests that the module's dispatch table gives the slot
//                          (CDataManager::HandleMessage), including the competitor, category
//                          and announcement requests routed by their owner id (events: a
//                          negative id; runs: bit 0x40000000; merges: the others) and 112 with
//                          a run id (run list) or with -1 (passing list). The message's read
//                          cursor is at the start of its payload; the sender is a subscribed
//                          client of this protocol version. Announce changes with
//                          CDataManager::AnnounceChange or AnnounceToAll; the returned message
//                          is the reply, which the module passes on only for the ids whose
//                          handler result the protocol returns.
//   WriteSnapshot          the list's part of the snapshot and of 32, 48, 64 and 80 (parts 5
//                          to 11, tracks to settings). A list that exists writes its part even
//                          when empty; the module writes a 32-bit 0 for a slot without a list.
//   Clear, Load            LoadAll, for tracks to settings: all are cleared, then all loaded.
//   Open                   LoadAll, after the lists' loads and before the orphan check (the
//                          passing file, so that a run the check stops knows its last record).
//   Close                  before a restore replaces the files; Open follows with LoadAll.
//   Save                   SaveAll (only when changed) and the module's destruction.
//   FlagOrphans            the orphan check at the end of a load: runs, merges, events, in this
//                          order, each against the event list as it stands then. A deleted run
//                          left running stops there.
//   RemoveClient           a client whose module went away leaves the list's subscriptions
//                          (events, runs, merges, in this order).
//   AddFieldValue,         a field definition of the kind was added (16) or the one at the
//   RemoveFieldValue       index removed (17): every object of the list appends an empty value
//                          or drops the one at the index. Kind 0 reaches the track list, 1 the
//                          events, 2 the runs; 3, the competitor fields, reaches the events, runs
//                          and merges, in this order, which change the competitors (and merge
//                          rows) of every loaded container; the blobs that are not loaded took
//                          the removal already (StoreWithoutFieldValue), in the one store
//                          transaction that keeps each value under its own field whatever
//                          happens. The definitions themselves are the module's
//                          (CDataManager::GetFieldList).
//   StoreWithoutFieldValue the competitor field at the index is about to be removed: every
//                          object's blob is written to the store as it will be without it (a
//                          loaded container's from memory, any other's from the store), inside
//                          the module's transaction; false when the store failed. The objects
//                          themselves change only after that, through RemoveFieldValue.
//   DeleteObjectsOfEvent   an event was deleted (with its sub-events, each in turn): the runs
//                          and merges of that event are flagged deleted and announced.
//   AddPassings            new passings from the decoder module (the passing list); the
//                          passings belong to the caller and live only for the call.
//
// A new list: derive from CDMList, add its case to CreateDataManagerList (DMListFactory.cpp)
// and, when other lists or the module call it by type, a typed lookup in CDataManager (a
// dynamic_cast of GetList, so that a stand-in list of a test reads as none). A later step that
// several lists share becomes one more operation here, with a neutral default.
//
// Everything runs on the Data Manager's thread; a list keeps its owner for its whole life.
class CDMList {
 public:
  CDMList() = default;
  CDMList(const CDMList&) = delete;
  CDMList& operator=(const CDMList&) = delete;
  virtual ~CDMList() = default;

  virtual std::unique_ptr<CMessage> OnMessage(CMessage& /*message*/) { return nullptr; }
  virtual void WriteSnapshot(CZBBuffer& buffer) const;
  virtual void Clear() {}
  virtual void Load() {}
  virtual void Open() {}
  virtual void Close() {}
  virtual void Save(bool /*bOnlyWhenChanged*/) {}
  virtual void FlagOrphans() {}
  virtual void RemoveClient(const CModuleAddress& /*address*/) {}
  virtual void AddFieldValue(uint32_t /*nKind*/) {}
  virtual void RemoveFieldValue(uint32_t /*nKind*/, int /*nIndex*/) {}
  virtual bool StoreWithoutFieldValue(int /*nIndex*/) { return true; }
  virtual void DeleteObjectsOfEvent(uint32_t /*nEventId*/) {}
  virtual void AddPassings(CObjectVector<CBasePassing>& /*passings*/) {}
};

// The list of a slot for the module, or null while the system has no such list.
std::unique_ptr<CDMList> CreateDataManagerList(EDMList eList, CDataManager& owner);

// The slot's name in log and test texts ("tracks", "events", ...).
const char* GetDMListName(EDMList eList);

// A list's plain-text listing for a console: "  ID Name", a rule of 46 '=', then the lines,
// each ended by CR LF; with no lines the text pszEmpty ("There are no tracks.") and CR LF.
// A line is ListingLine of an object: "%4u" of its id, a blank and its name.
std::string ListingText(const std::vector<std::string>& lines, const char* pszEmpty);
std::string ListingLine(uint32_t nId, const std::string& strName);
