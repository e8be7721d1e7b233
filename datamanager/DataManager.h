#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "datamanager/DBLayer.h"
#include "datamanager/DMBlobCodec.h"
#include "datamanager/DMFieldLists.h"
#include "datamanager/DMList.h"
#include "kernel/BaseModule.h"
#include "kernel/Message.h"
#include "kernel/ModuleDescriptor.h"
#include "model/DMCommObserver.h"

class CBackupFolder;
class CClientList;
class CDataFile;
class CDataFiles;
class CDataStore;
class CDMPassingList;
class CDMRun;
class CDMComm;
class CDMEvent;
class CDMEventList;
class CDMMergeList;
class CDMTrack;
class CDMRunList;
class CDMTrackList;
class CZBBuffer;
struct SDataFileSpec;
namespace backuprestore {
class CDataRestore;
}

// What the Data Manager takes from its surroundings; the defaults come from the product record.
struct SDataManagerSetup {
  // The product's data folder, ending with '/'; the module keeps its files in "Data/" below it.
  std::string strDataFolder;
  // The host name with which a matching hello is answered.
  std::string strHostName;
  // Makes the list of each slot at start; null: CreateDataManagerList.
  std::function<std::unique_ptr<CDMList>(EDMList, CDataManager&)> createList;
  // Whether a folder lies on a FAT file system; null: platform::IsFatFileSystem.
  std::function<bool(const std::string&)> isFatFileSystem;

  // The data folder and host name of the program's product record.
  static SDataManagerSetup FromPackage();
};

// Module 4, "Data Manager": the single owner of the race data. It owns one list per kind of
// data (EDMList, CDMList), loads them at start, saves what changed every 60 seconds and when
// it is destroyed, answers the data protocol of its client modules (DataProtocol.h) and
// announces every change to them. Its decoder-module client (CDMComm) brings in new passings.
//
// Clients: every sender of a hello (0) is entered in the client list, keyed (0, 0, 0), and
// receives every broadcast from then on, whether or not its protocol word matched. Every other
// request (but 1) is taken only from a listed client whose last hello carried
// kDataProtocolWord; anything else is dropped unanswered (a waiting sender gets the container's
// no-answer) with a "datarequest" log item naming the sender. A client leaves the list by 1,
// when its module is announced gone (it is sent 1 and leaves every subscription list too), and
// with every other client at a settings change (each is sent 1).
//
// Dispatch: a message from any module 3 goes to the decoder-module client, which takes it only
// from the decoder module it is bound to. Everything else goes through one table from id to
// handler (DataManagerDispatch.cpp): the module's own handlers, a list's slot, or the routes by
// owner id. An id without a row, or whose list does not exist, prints the "not implemented"
// debug line and is dropped.
//
// Files: everything lives in "Data/" below the data folder ("Data/Backup/" for copies), made
// with their parents at start; a failure to make them, and a data folder on a FAT file system,
// are reported as priority-10 log items and lines on standard error, never by blocking.
//
// Lists: one per slot of EDMList, made at start by the setup's factory (CreateDataManagerList)
// in slot order; the module walks them for dispatch, the snapshot, loading, saving, the orphan
// check and a vanished client (DMList.h says which step runs where). A list answers through
// NewAnnouncement and AnnounceChange, which apply the delivery of its id.
//
// Field definitions: the module owns the four field lists (CDMFieldLists: tracks, events, runs
// and the competitor fields that every event, run and merge shares), keeps them in
// "FieldInfo.data" and applies 16 to 18 itself (DataManagerFields.cpp). The lists whose objects
// carry the values follow through CDMList::AddFieldValue and RemoveFieldValue, and the lists
// that a change concerns are sent again whole (32, 48, 64, 80).
//
// Its log writer (CZBLogWriter) is the one of CBaseModule. Everything runs on the module's
// container thread, without locks.
class CDataManager : public CBaseModule, public CDMCommObserver {
 public:
  static constexpr uint16_t kModuleId = 4;
  static constexpr const char* kModuleName = "Data Manager";
  // Written into every data file and container blob; newer files are refused.
  static constexpr uint32_t kVersionWord = 0x04030000;
  static constexpr uint32_t kSaveIntervalMs = 60000;
  // While passings wait for the passing file, the timer ticks this often between the minute's
  // saves, and each tick tries them again (OnTimer).
  static constexpr uint32_t kRetryIntervalMs = 1000;

  // On the product record (SDataManagerSetup::FromPackage).
  CDataManager();
  explicit CDataManager(SDataManagerSetup setup);
  // Saves what changed and frees everything, lists in reverse dependency order.
  ~CDataManager() override;

  // Fills the descriptor (module 4, "Data Manager", own thread, CreateDataManager).
  static CModuleDescriptor& GetModuleInfo(CModuleDescriptor& descriptor);

  // Module interface.
  // Every message is handled, then what it changed is saved (SaveChanges), and only then do the
  // messages it sent leave the module: a change is on disk before anybody hears of it. The
  // decoder module's passings save only when they changed the runs (an automatic competitor, a
  // range), and not again while such a save is failing: the minute's save retries it. A
  // subscription, its end and the snapshot (0, 1, 3) save nothing.
  //
  // Batches: a change request that nobody waits for (no wants-reply) opens a batch, and the
  // module posts itself a save point (kSavePoint) behind whatever its queue holds then. The
  // change requests up to it are applied at once and saved together at the save point, and
  // only then do their answers and announcements leave, in order. The decoder module's
  // passings that come meanwhile are stored at once and announced with the batch: they wait for
  // one save at most, never for the storm. Anything else (a request waiting for its answer, a
  // read) first ends the batch, so it never overtakes the batch's messages. A batch holds at
  // most kMaxBatch messages.
  //
  // A run request that changes where passings belong (which run is current or runs, a run's
  // ranges) is saved at once, after the passings waiting for the disk are written (with the run
  // list that consoles' passings among them wait for); when "Runs.data" cannot be written (nor
  // the passings it would name) it is undone and refused
  // (the sender gets the empty no-answer, nothing is announced, a priority-10 "datarequest"
  // item, and nothing is named unsaved that the disk held before), so that no start, stop or
  // range is answered that a restart would not find; no item tells of it as done either
  // (LogChange). A deletion of an event or a track that stops a running run stops it so first
  // (ChangePlacement), and is refused whole the same way.
  //
  // A restore never joins a batch: what the batch changed is saved first, so that the folder
  // that keeps the replaced files holds every change announced before it.
  std::unique_ptr<CMessage> HandleMessage(CMessage& message) override;
  static constexpr uint16_t kSavePoint = 0x04FF;
  static constexpr int kMaxBatch = 256;
  using CBaseModule::KernelSendMessage;
  // Held while a message is handled or a batch is open (see HandleMessage), else sent at once.
  void KernelSendMessage(CMessage* pMessage) override;
  // A copy to every client; the caller keeps the message. The value is not used.
  void SendToClients(const CMessage& message, uint32_t nValue) override;
  void OnStart() override;
  void OnModuleAnnounced(uint16_t nModuleId, uint32_t nProcessId, int64_t nComputerId, uint32_t nActive) override;
  void OnSettingsChanged() override;
  // The minute's save (SaveAll). While passings wait for the passing file the timer ticks every
  // kRetryIntervalMs instead, and the ticks between the minute's saves try only what waits, and
  // quietly (its failure was reported): the waiting passings reach the file, with the run list
  // they wait for, within a second of space coming back, whether or not anything else comes.
  void OnTimer() override;

  // The decoder module's new passings go to the passing list.
  void OnPassings(CObjectVector<CBasePassing>* pPassings) override;

  // What the lists use to answer and announce.
  // A copy to every client but the request's sender.
  void SendToOtherClients(const CMessage& message, const CMessage& request);
  // An empty announcement of a change that the request asked for: its id, built with the reply
  // constructor (addressed to the requester, with its inner id).
  static std::unique_ptr<CMessage> NewAnnouncement(const CMessage& request);
  // Announces the change by the delivery of the request's id (EDataDelivery): R returns the
  // announcement as the reply after copies went to the other clients; A sends it to every
  // client (inner id the request's for tagged ids, else 0) and returns null; a reply-only id
  // returns it untouched; any other id sends nothing.
  std::unique_ptr<CMessage> AnnounceChange(const CMessage& request, std::unique_ptr<CMessage> pAnnouncement);
  // A change the module made itself: to every client with that inner id.
  void AnnounceToAll(CMessage& announcement, int64_t nInnerId = 0);
  // A request dropped whole because it does not decode or is refused: a "datarequest" log item
  // with the id, the sender and the reason.
  void DropRequest(const CMessage& request, const std::string& strWhy);
  // A "datarequest" item of that priority: "Message 0x<id> from <sender> <what>".
  void ReportRequest(const CMessage& request, const std::string& strWhat, uint8_t nPriority);
  // A change refused whole (a run's start or stop, a deletion that stops a run, while
  // "Runs.data" cannot be written): the priority-10 item, and the sender that its answer would
  // have reached (an id answered to the requester) gets the empty no-answer message in its
  // place, also when it did not ask to wait: the container answers only a waiting one.
  void RefuseChange(const CMessage& request, const std::string& strWhy);
  // A log item that tells of a change (a run's start, stop, deletion): while a message is
  // handled it waits with what the change sends, and goes only once the change is taken, never
  // when it is refused and undone.
  void LogChange(const std::string& strLabel, const std::string& strText, uint8_t nPriority, uint32_t nUserValue);
  // A warning that a desktop would show in a box: a log item and a line on standard error.
  void ShowMessageBox(const std::string& strLabel, const std::string& strCaption, const std::string& strText,
                      uint8_t nPriority = 10);

  // "module 0x0021 of process 4444 on computer 0000AABBCCDD0404", for log items naming a sender.
  static std::string AddressText(const CModuleAddress& address);

  // Lists and parts.
  CDMList* GetList(EDMList eList) const { return eList < kDMListCount ? m_lists[eList].get() : nullptr; }
  // The system's own lists by type; null while a slot holds none (or a stand-in).
  CDMTrackList* GetTrackList() const;
  CDMEventList* GetEventList() const;
  CDMMergeList* GetMergeList() const;
  // An event or track of those lists by id; null when unknown or while the list is missing.
  CDMEvent* FindEvent(uint32_t nId) const;
  CDMTrack* FindTrack(uint32_t nId) const;
  CDMRunList* GetRunList() const;
  CDMComm* GetDMComm() const { return m_pDMComm.get(); }
  CClientList* GetClientList() const { return m_pClients.get(); }
  // "<data folder>Data/" and "<data folder>Data/Backup/".
  const std::string& GetDataFolder() const { return m_strDataFolder; }
  const std::string& GetBackupFolder() const { return m_strBackupFolder; }
  const std::string& GetHostName() const { return m_setup.strHostName; }

  // The passing list, or null while there is none.
  CDMPassingList* GetPassingList() const;
  // The run that new passings are offered to; null while no run is current (the run list
  // answers; without it there is none).
  virtual CDMRun* GetCurrentRun();
  // The runs whose ranges hold the passing-file record (the run list answers).
  virtual void CollectRunsWithPassing(uint32_t nIndex, std::vector<CDMRun*>& runs);
  // A run by id; null when unknown (or without a run list).
  virtual CDMRun* FindRun(uint32_t nId);
  // Cursors over the tracks, events and runs, deleted ones included, in id order; null at the
  // end and while the list is missing. Each remembers the id it stands on, so objects added or
  // removed between its steps never invalidate it (DataManagerLookups.cpp, as below).
  CDMTrack* GetFirstTrack();
  CDMTrack* GetNextTrack();
  CDMEvent* GetFirstEvent();
  CDMEvent* GetNextEvent();
  CDMRun* GetFirstRun();
  CDMRun* GetNextRun();
  // The module's own deletion (bDeleted) or restoring of an event, run or merge: the deleted
  // flag (bit 0) set or cleared as a client's change of it would be, the list marked changed
  // and every client sent the object (the lists' SetDeleted says what a deletion takes with
  // it). False, nothing changed, for an object not held, one that always exists (the
  // database event, the default run), or without the list.
  bool SetEventDeleted(uint32_t nId, bool bDeleted);
  bool SetRunDeleted(uint32_t nId, bool bDeleted);
  bool SetMergeDeleted(uint32_t nId, bool bDeleted);
  // The text of a shared setting (273 to 275); false, strValue untouched, when the key is
  // absent or "(NULL)", or without the settings list.
  bool FindSetting(const std::string& strKey, std::string& strValue) const;
  // The version word of every data file and blob the module writes.
  uint32_t GetVersion() const { return kVersionWord; }
  // The record about to be appended for the run (null: for no run) becomes the run's alone
  // (CDMRunList::ClaimRecord); true when the run list changed.
  virtual bool ClaimRecord(CDMRun* pRun, uint32_t nIndex);
  // The passing file just opened holding nRecords records, with nothing beyond them: the runs'
  // ranges that reach past them are cut back (CDMRunList::ClipRanges), reported as a
  // priority-10 "runrange" item and on standard error.
  void ClipRanges(uint32_t nRecords);
  // Saves what changed when the run list holds changes no save has written (the ranges that
  // place a console's passings); true when "Runs.data" is on disk as memory holds it. Without
  // bRetry a run list whose last save failed is tried again at most once a second (false
  // meanwhile): the decoders' passings that wait behind a console's do not save at every batch.
  // A try after a failed one reports nothing: the failure was told, and the minute's save
  // (SaveAll) tells it again (CDataFile::Save).
  bool SavePlacement(bool bRetry);
  // A save of a change of where passings belong (a run's start, stop or ranges, a deletion that
  // stops a run) is under way: "Runs.data" may name no passing that only memory holds but
  // those a claim it carries holds back (CDMPassingList::MakeNamedDurable).
  bool IsSavingPlacementChange() const { return m_bSavingPlacementChange; }

  // Clears every list, opens the store, loads the field definitions and every list in one
  // store transaction, checks for orphans, opens the passing file.
  void LoadAll();
  // Saves the field definitions and every list that changed, in one store transaction; the
  // passing list writes the passings it holds. Each data file that still fails says so again
  // (the other saves tell only a failure that starts).
  void SaveAll();
  // SaveAll without the passing list: what a handled message changed.
  void SaveChanges();
  // A change of where passings belong that no run request makes (a deletion that stops a
  // running run): the passings waiting for the disk are written first, with the run list they
  // wait for (CDMPassingList::WriteWaiting), then change() is made and saved at once. True when
  // "Runs.data" took it; otherwise undo() puts memory back as the disk holds it, what the change
  // sent is dropped, and false.
  bool ChangePlacement(const std::function<void()>& change, const std::function<void()>& undo);
  // The field definitions' steps of LoadAll, SaveAll and destruction: the field file
  // "FieldInfo.data" (its older form "Fields.data" is read in its place while it exists and
  // removed once the new file is saved). A file that does not load leaves the defaults, and the
  // next save writes them.
  //
  // Removing a competitor field rewrites every blob and the field file, two stores that cannot
  // change together: the blobs without the field and the field file's new image (the blob
  // kFieldsKey) are committed in one store transaction before anything else changes, and while
  // that blob exists it, not the file, holds the definitions (LoadFields reads it in place of
  // the file). The save that writes the file removes it; a save whose file write fails keeps it
  // up to date instead. So after a crash at any point each value stands under its own field.
  void LoadFields();
  void SaveFields(bool bOnlyWhenChanged);
  static constexpr const char* kFieldsKey = "FieldInfo.data";
  static SDataFileSpec FieldFileSpec();

  // What an event, run or merge holds besides its record (competitors, categories,
  // announcements, merge rows) is its blob "event%X", "run%X" or "merge%X" in the store, read
  // and written only through these and the blob codec (DMBlobCodec.h; DataManagerBlobs.cpp).
  //
  // LoadContainerBlob fills the owner's empty containers from its blob, the competitors' and
  // rows' values fitted to the shared competitor fields; a merge's rows go to pRows. A blob that
  // a newer version wrote, or that does not decode to its end, loads nothing: it is copied under
  // a side key ("<key>.unread", then ".unread2", ...) that nothing writes, and reported at
  // priority 10 ("blobaside"). Until the copy is made (the store could not take it, or could
  // not read the blob at all), SaveContainerBlob does not write over the blob: it tries the copy
  // again first, and fails while it cannot.
  //
  // SaveContainerBlob writes the containers in the current layout; the changed flag is cleared
  // only when the blob reached the store (SaveBlob). An owner whose last follower leaves keeps
  // its containers until this has succeeded.
  //
  // RemoveFieldValueInBlob takes the competitor field at the index out of the competitors and
  // rows of a blob that is not loaded (read, value removed, written back); a blob that does not
  // decode stays as it is. False when the store failed.
  EDMBlobRead LoadContainerBlob(EDMBlobKind eKind, uint32_t nOwnerId, const SDMBlobParts& parts,
                                std::vector<std::unique_ptr<CDMMergeRow>>* pRows = nullptr);
  bool SaveContainerBlob(EDMBlobKind eKind, uint32_t nOwnerId, const SDMBlobParts& parts, bool* pChanged);
  bool RemoveFieldValueInBlob(EDMBlobKind eKind, uint32_t nOwnerId, int nIndex);
  // The blob of an owner as it will be without the competitor field at the index: from its
  // containers when they are loaded (pParts), else RemoveFieldValueInBlob. False when the store
  // failed.
  bool StoreBlobWithoutFieldValue(EDMBlobKind eKind, uint32_t nOwnerId, const SDMBlobParts* pParts, int nIndex);

  // The data files' shared routine and reports, for the lists' CDataFile.
  CDataFiles& GetDataFiles() const { return *m_pFiles; }
  // Opens the store, closing an open one first, and makes its table; a store that cannot be
  // opened leaves the module running without it (each save tries it again).
  void OpenStore();
  // Closes the store; an open transaction is rolled back and its cleared flags set again.
  void CloseStore();
  CDataStore& GetStore() const { return *m_pStore; }
  // The store's blobs (table "file"). A given changed flag (pending flag of a deletion) is
  // cleared only when the blob reached the store, and set again when the save's transaction
  // does not commit: it must live until the end of the SaveAll it is given in. Failures are
  // reported by the store; the results are for callers that keep state by them.
  bool SaveBlob(const std::string& strKey, const CZBBuffer& buffer, bool* pChanged = nullptr);
  EBlobRead LoadBlob(const std::string& strKey, CZBBuffer& buffer);
  bool DeleteBlob(const std::string& strKey, bool* pPending = nullptr);
  // A data file that could not be written (bWrite) or opened: the warning and the "failwrite"
  // or "failopen" item (DataFile.h).
  void ReportFileFailure(const std::string& strPath, const std::string& strName, bool bWrite);
  // Gives a read-only data file its owner's write access again, logging "readonlyremove".
  bool ClearReadOnly(const std::string& strPath);

  // Where a restore stages its files: "Data.restore/" beside "Data/".
  std::string GetRestoreFolder() const;
  // A restore cut off by a crash is finished or undone before anything is loaded
  // (backuprestore::RecoverRestore), said on standard error and in the log ("backuprestore").
  void RecoverRestore();
  // The roots of the module setting "backuproots" (default "Backups;/media;/mnt"), read at
  // each backup and restore.
  virtual std::vector<std::string> GetBackupRoots();
  // Flags the runs, merges and events whose event is gone.
  void FlagOrphans();
  // Sends 1 to every client and empties the client list; subscriptions stay.
  void ResetClients();
  // A client whose module went away: sent 1 when listed, taken out of the client list and of
  // every list's subscriptions.
  void RemoveClientEverywhere(const CModuleAddress& address);
  // Listed with a hello that carried the protocol word.
  bool IsAcceptedClient(const CModuleAddress& address) const;

  // Field definitions. A kind above 3 has no list (null).
  CDMFieldList* GetFieldList(uint32_t nKind) const { return m_pFields->Find(nKind); }
  CDMFieldLists& GetFieldLists() const { return *m_pFields; }
  // The default definitions of all four kinds.
  void SetDefaultFieldHeaders() { m_pFields->SetDefaults(); }
  // Cuts the shared competitor list to the eight that every reader keeps.
  void TrimSharedFields() { m_pFields->TrimShared(); }
  // A change of the definitions that the next save must write.
  void SetFieldsChanged() { m_bFieldsChanged = true; }
  bool IsFieldsChanged() const { return m_bFieldsChanged; }

  // The snapshot of the register reply, and one list's part of it (a 32-bit 0 without list).
  void WriteSnapshot(CZBBuffer& buffer) const;
  void WriteListPart(EDMList eList, CZBBuffer& buffer) const;

 private:
  using Handler = std::unique_ptr<CMessage> (CDataManager::*)(CMessage&);
  struct SDispatchRow {
    uint16_t nFirst;
    uint16_t nLast;
    Handler pfnHandler;  // the module's own handler, or null for a list's slot
    EDMList eList;
    bool bReturnsReply;  // a list handler's reply is passed on
  };
  static const SDispatchRow* FindDispatchRow(uint16_t nId);
  std::unique_ptr<CMessage> Dispatch(CMessage& message);
  void ReleaseSends();
  // What a change has sent so far (held messages and LogChange items).
  struct SSendMark {
    size_t nSends = 0;
    size_t nLogs = 0;
  };
  SSendMark MarkSends() const { return {m_heldSends.size(), m_heldLogs.size()}; }
  // A refused change: what it sent after the mark is dropped, but the decoder module's account
  // of passings the passing file made safe meanwhile, which is true whatever the change.
  void DropSendsSince(const SSendMark& mark);
  // Ticks every kRetryIntervalMs while passings wait for the passing file, else every
  // kSaveIntervalMs (only with a container: without one nothing ticks).
  void UpdateRetryTicks();
  // Saves what the open batch changed and lets its messages go.
  void EndBatch();

  void PrepareFolders();
  void CreateLists();
  void DestroyLists();
  // The last save, in one store transaction; what it could not write is named on standard
  // error and in the log ("unsaved").
  void SaveAtEnd();
  // The lists whose changes the disk does not hold, and the store's containers when its last
  // save failed; empty when everything is on disk.
  std::string UnsavedText() const;
  // A priority-10 "unsaved" item whenever what is not on disk changes: the lists, or that
  // everything is on disk again.
  void ReportUnsaved();

  // SaveChanges without the report of what is not on disk.
  void SaveLists();
  // Saves a change of where passings belong; when "Runs.data" does not take it, undo() puts it
  // back. What is not on disk is reported after either (false: refused).
  bool SavePlacementChange(const std::function<void()>& undo);

  std::unique_ptr<CMessage> OnHello(CMessage& message);
  std::unique_ptr<CMessage> OnUnregister(CMessage& message);
  std::unique_ptr<CMessage> OnRegister(CMessage& message);
  std::unique_ptr<CMessage> OnPassingRange(CMessage& message);
  // 4: the backup into a folder beneath the roots; answered with 4 only when every file was
  // copied. 5: the restore from one; nothing is answered.
  std::unique_ptr<CMessage> OnBackup(CMessage& message);
  std::unique_ptr<CMessage> OnRestore(CMessage& message);
  // The backup's set as memory holds it (DataManagerFiles.cpp); false with the reason.
  bool WriteBackup(const CBackupFolder& folder, std::string& strError);
  // The first run range of the restored set that reaches past its passing file; empty if none.
  std::string FindRangePastPassings(const backuprestore::CDataRestore& restore);
  std::unique_ptr<CMessage> RouteToOwner(CMessage& message);
  std::unique_ptr<CMessage> RouteToResultHolder(CMessage& message);
  // 16 to 18 of every kind (DataManagerFields.cpp).
  std::unique_ptr<CMessage> OnFieldDefinition(CMessage& message);
  // Applies one field request to the kind's list and the objects; true when the lists that
  // carry the values must be sent again.
  bool ApplyFieldDefinition(CMessage& message, uint32_t nKind);
  // 32, 48, 64 and 80 of the lists that a change of the kind's definitions concerns.
  void ResendListsOfKind(uint32_t nKind);
  // 17 of the competitor fields, positioned at its index: the blobs without the field and the
  // field file's new image committed together (LoadFields). False, logged, when the store did
  // not take them: nothing has changed then.
  bool StoreSharedFieldRemoval(CMessage& message);
  // Copies a blob that was not read under a free side key (or finds it there already); false
  // when it could not. bUnsettled is cleared once the copy is in the store.
  bool KeepBlobAside(const std::string& strKey, const CZBBuffer& stored, bool& bUnsettled, std::string& strSide);
  // True when the blob under the key may be written: nothing unread is stored there.
  bool SettleBlob(const std::string& strKey);
  void ReportUnreadBlob(const std::string& strKey, EDMBlobRead eRead, const std::string& strSide, bool bRead);
  // Hands the message to a slot's list; the debug line when it has none.
  std::unique_ptr<CMessage> ToList(EDMList eList, CMessage& message);
  // Reads the i32 at the head of the payload and rewinds; false (logged) when it is missing.
  bool PeekOwnerId(CMessage& message, int32_t& nId);

  void SetAccepted(const CModuleAddress& address, bool bAccepted);

  SDataManagerSetup m_setup;
  std::string m_strDataFolder;
  std::string m_strBackupFolder;
  std::unique_ptr<CClientList> m_pClients;
  // The listed clients whose hello matched the protocol word.
  std::vector<CModuleAddress> m_accepted;
  std::unique_ptr<CDMComm> m_pDMComm;
  std::unique_ptr<CDataFiles> m_pFiles;
  std::unique_ptr<CDataStore> m_pStore;
  // While a backup writes what memory holds, the blob calls go to the backup's store.
  CDataStore* m_pBackupStore = nullptr;
  bool m_bBackupStoreFailed = false;
  // LoadAll ran at start; the destruction saves only then.
  bool m_bLoaded = false;
  std::array<std::unique_ptr<CDMList>, kDMListCount> m_lists;
  std::unique_ptr<CDMFieldLists> m_pFields;
  std::unique_ptr<CDataFile> m_pFieldFile;
  bool m_bFieldsChanged = false;
  // The store holds the blob kFieldsKey, which the field file does not hold yet.
  bool m_bFieldsKeyStored = false;
  // While a message is handled, what the module sends waits here (HandleMessage).
  int m_nHolding = 0;
  std::vector<std::unique_ptr<CMessage>> m_heldSends;
  struct SHeldLog {
    std::string strLabel;
    std::string strText;
    uint8_t nPriority;
    uint32_t nUserValue;
  };
  std::vector<SHeldLog> m_heldLogs;
  // The open batch: its requests, whether they changed anything, and its save point queued.
  int m_nBatched = 0;
  bool m_bBatchChanged = false;
  bool m_bSavePointPosted = false;
  // The last save left runs unsaved: the decoder module's passings do not try again.
  bool m_bRunsUnsaved = false;
  // The store's last save failed.
  bool m_bStoreUnsaved = false;
  // "Runs.data" did not take the last save: a console's passing placed since must not be written.
  bool m_bRunFileUnsaved = false;
  // When SavePlacement last tried a save (monotonic microseconds).
  int64_t m_nPlacementTriedAt = 0;
  bool m_bSavingPlacementChange = false;
  // The timer ticks every kRetryIntervalMs; when the last minute's save ran (monotonic
  // microseconds).
  bool m_bRetryTicks = false;
  int64_t m_nSavedAllAt = 0;
  // What the last "unsaved" item named.
  std::string m_strUnsavedReported;
  // Blob keys whose stored bytes were not read; true while they are not yet copied aside. The
  // flags are the store's changed flags of that copy (set again when its transaction fails),
  // so entries are never erased while a save may hold them.
  std::map<std::string, bool> m_unsettledBlobs;
};

// The module's descriptor and factory, for the program's module list.
CModuleDescriptor& GetDataManagerModuleInfo(CModuleDescriptor& descriptor);
CBaseModule* CreateDataManager();
