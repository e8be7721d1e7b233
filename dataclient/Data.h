#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dataclient/BaseDataComm.h"
#include "dataclient/DataCallback.h"
#include "kernel/Message.h"
#include "model/DataClient.h"
#include "model/ModifyCompetitor.h"
#include "model/ModuleContainers.h"

class CBaseModule;
class CDataPassingList;

// A module's client of the Data Manager (module 4): it finds the Data Manager through the
// kernel's module announcements, subscribes with its protocol word, applies the snapshot and
// every later broadcast to its copy of the data (CBaseDataComm), uploads the owning module's
// changes and tells the module what happened through its CDataCallback.
//
// Binding: a Data Manager on the own computer is preferred to one elsewhere; otherwise the
// first one announced stays bound. The client unbinds when the bound module's own process
// reports it gone (another process's module 4 on that computer leaving says nothing about
// ours), when the Data Manager unsubscribes it, or when a local one replaces a remote one.
// Unbinding tells the callback first, then clears the copy; change records still pending are
// dropped with a log item ("datachanges"), since a later Data Manager may hold other data.
//
// What the client takes in:
// - Only messages from the bound Data Manager (module, process and computer, process 0 and
//   computer 0 standing for the own ones as the kernel reads them): a server left behind may
//   still have a broadcast or a snapshot on its way. Others are dropped and counted.
// - A message that does not decode whole, or whose count claims more entries than its bytes
//   can hold (a signed count below 0 included), changes nothing and is logged ("datamessage").
//   A snapshot or full list is checked whole before the old objects go; a bad snapshot leaves
//   the client not loaded.
// - An addition for an id the client already holds (translation, championship, passing, and
//   the objects of the lists) updates the held object in place and is told as a change: one
//   object per id, and none freed while an observer or a row holds it.
//
// Every subject notification made while a message is applied carries the message's inner id.
// Requests leave through the owning module's KernelSendMessage and are sent only while a Data
// Manager is bound. Everything runs on the owning module's thread, without locks. The owning
// module and the callback must outlive the client.
class CData : public CBaseDataComm, public CDataClient, public CContainerFactory {
 public:
  static constexpr int64_t kUnboundComputer = 0x7FFFFFFFFFFFFFFFll;
  static constexpr uint16_t kDataManagerId = 4;
  static constexpr uint32_t kProtocolWord = 0x01000000;
  static constexpr uint32_t kClientKind = 1;
  static constexpr const char* kDefaultTrackName = "Def@ult Track Properties";
  static constexpr const char* kDefaultRunName = "Def@ult Run Properties";

  CData(CBaseModule* pModule, CDataCallback* pCallback);
  ~CData() override;

  // Remembers the server module id, protocol word and client kind, tells the kernel the module
  // waits (notice 1) and asks for the module list. The Result Manager calls (4, 0x01000000, 1).
  void Connect(uint16_t nServerModuleId, uint32_t nProtocolWord, uint32_t nClientKind);
  // Every module start and stop the kernel reports to the owner (nActive 0: gone).
  void OnModuleAnnounced(uint16_t nModuleId, uint32_t nProcessId, int64_t nComputerId, uint32_t nActive);
  // Whether the message comes from the bound Data Manager; a message that does not is counted
  // as dropped. The owner's CDataComm asks before it reads a snapshot, list or addition.
  bool TakeMessage(const CMessage& message);
  // Every message from module 4 but those the owner's CDataComm reads itself.
  void OnMessage(CMessage& message);

  // CDataClient.
  std::unique_ptr<CMessage> NewRequest(uint16_t nMessageId) override;
  bool IsBound() const override { return m_nServerComputer != kUnboundComputer; }
  Cevent* FindEvent(int32_t nId) override { return m_events.Lookup(nId); }
  CTrack* FindTrack(int32_t nId) override { return m_tracks.Lookup(nId); }
  CObjectVector<CBaseField>* GetFieldList(uint32_t nListKind) override { return GetFieldListOfKind(nListKind); }
  void NotifyPassingsCleared(CRun* pRun) override;
  void SetCurrentRun(CRun* pRun) override;
  CRunsSubject& GetRunsSubject() override { return *this; }
  CContainerFactory& GetContainerFactory() override { return *this; }

  // CContainerFactory: the passing lists and the containers of the live runs, events and
  // merges (MirrorContainers.h), or those of the factory set with SetContainerFactory.
  std::unique_ptr<CPassingList> CreatePassingList(CBaseModule* pModule, CDataClient* pData,
                                                  CPassingsSubject* pSubject) override;
  std::unique_ptr<CCompetitorContainer> CreateCompetitorContainer(CBaseModule* pModule, CDataClient* pData,
                                                                  CCompetitorContainerCallback* pOwner) override;
  std::unique_ptr<CAnnouncementContainer> CreateAnnouncementContainer(CBaseModule* pModule, CDataClient* pData,
                                                                      CAnnouncementContainerCallback* pOwner) override;
  std::unique_ptr<CCategoryContainer> CreateCategoryContainer(CBaseModule* pModule, CDataClient* pData,
                                                              CCategoryContainerCallback* pOwner) override;
  // Another source of containers (a module's own or a test's); null (the default) makes the
  // client's own.
  void SetContainerFactory(CContainerFactory* pFactory) { m_pContainerFactory = pFactory; }

  // The current run: started runs (flag 0x2) become current, a current run that lost the flag
  // is forgotten. SetCurrentRun also tells the callback.
  void UpdateCurrentRun(CRun* pRun);

  // Links every live run and merge afresh to the event of its event id and the track of that
  // event's root event: after a track or event arrived, changed or was replaced by a list, no
  // run or merge holds one that is gone.
  void RelinkObjects();

  // Deletes every mirror, passing, field definition, setting, translation and championship,
  // telling nobody; the current run becomes null. Pending change records stay.
  void ClearAll();

  // Snapshot and full-list readers for the owner's CDataComm, each given the message at the
  // part's start. The owner checks the part first (CheckSnapshot, CheckListPart).
  void ReadFieldDefs(CMessage& message);
  void ClearTracks();
  void ClearEvents();
  void ClearRuns();
  void ClearMerges();
  // Reads the id and the record into the new object (which the owner made with its module and
  // this client) and files it; the client owns it from here. An object whose id the client
  // already holds is not filed: the held one reads the record as a change, and the new one is
  // deleted. Returns the object filed or read, null when the record does not decode.
  CTrack* AddTrack(CTrack* pTrack, CMessage& message);
  Cevent* AddEvent(Cevent* pEvent, CMessage& message);
  CRun* AddRun(CRun* pRun, CMessage& message);
  CMerge* AddMerge(CMerge* pMerge, CMessage& message);
  bool ReadTimeline(CTrack* pTrack, CMessage& message);
  bool ReadSection(CTrack* pTrack, CMessage& message);
  // u32 count, then the ranges, filed without notification for MSG_ALL_DATA.
  bool ReadRunRanges(CRun* pRun, CMessage& message);
  void ReadTxTranslations(CMessage& message);
  void ReadChampionships(CMessage& message);
  void ReadSettings(CMessage& message);
  // The settings as the snapshot carries them (i32 count, key and value strings).
  void WriteSettings(CZBBuffer& buffer) const { m_settings.WriteValues(buffer); }

  // Whether a whole snapshot, or one list part (MSG_TRACK_LIST and its siblings), decodes
  // from the cursor, which is left where it was. A snapshot or list that does not is dropped
  // with a log item (ReportBadMessage).
  static bool CheckSnapshot(CMessage& message);
  static bool CheckListPart(uint16_t nListId, CMessage& message);
  void ReportBadMessage(const CMessage& message, const char* pszWhy);
  // Set by the owner once a snapshot was applied; cleared when the client unbinds.
  void SetLoaded(bool bLoaded) { m_bLoaded = bLoaded; }
  // Empties the touched lists, as after every message the client applied.
  void ClearTouchedLists() { ClearTouched(); }
  bool IsLoaded() const { return m_bLoaded; }

  // Requests offered to the owner, sent at once; the copy changes when the broadcast comes.
  void RequestBackup(const std::string& strFolder);
  void RequestRestore(const std::string& strFolder, uint32_t nMoveFlag);
  void RequestXmlImport(int32_t nEventId, const std::string& strXml);
  void RequestXmlExport(int32_t nEventId);
  void RequestPassingRange(int32_t nFirstRecord, int32_t nLastRecord);
  void RemoveTxTranslation(int32_t nId);
  void RemoveChampionship(int32_t nId);
  void RemoveField(int32_t nKind, int32_t nIndex);
  void RemoveSetting(const std::string& strKey);
  // Sent only when the value differs from the copy's.
  void SetSetting(const std::string& strKey, const std::string& strValue);
  void SetSetting(const std::string& strKey, int64_t nValue);

  // Change records; each belongs to its list until SendChanges. Modify operations of an
  // object the client does not hold return null and record nothing.
  CModifyTrack* NewTrack(const CBaseTrack* pSource = nullptr) { return m_trackChanges.AddNew(pSource); }
  CModifyTrack* ModifyTrack(const CBaseTrack& track) { return m_trackChanges.AddChanged(track); }
  CModifyEvent* NewEvent(const CBaseEvent* pSource = nullptr) { return m_eventChanges.AddNew(pSource); }
  CModifyEvent* ModifyEvent(const CBaseEvent& event) { return m_eventChanges.AddChanged(event); }
  CModifyRun* NewRun(const CBaseRun* pSource = nullptr) { return m_runChanges.AddNew(pSource); }
  CModifyRun* ModifyRun(const CBaseRun& run) { return m_runChanges.AddChanged(run); }
  CModifyMerge* NewMerge(const CBaseMerge* pSource = nullptr) { return m_mergeChanges.AddNew(pSource); }
  CModifyTxTranslation* NewTxTranslation() { return m_translationChanges.AddNew(); }
  CModifyTxTranslation* ModifyTxTranslation(int32_t nId);
  CModifyChampionship* NewChampionship() { return m_championshipChanges.AddNew(); }
  CModifyChampionship* ModifyChampionship(int32_t nId);
  CModifyPassing* NewPassing();
  CModifyPassing* ModifyPassing(const CBasePassing& passing);
  CModifyTrackVector& GetTrackChanges() { return m_trackChanges; }
  CModifyEventVector& GetEventChanges() { return m_eventChanges; }
  CModifyRunVector& GetRunChanges() { return m_runChanges; }
  CModifyTxTranslationVector& GetTxTranslationChanges() { return m_translationChanges; }
  CModifyChampionshipVector& GetChampionshipChanges() { return m_championshipChanges; }
  // Kept for the owner; the client never sends it.
  CModifyCategoryVector& GetCategoryChanges() { return m_categoryChanges; }
  // Whether any change record waits, the live objects' own and the passings' included.
  bool HasPendingChanges();

  // Uploads every pending record in the fixed order (tracks, each track's own, events, each
  // event's, runs, each run's, merges, each merge's, translations, championships, field
  // definitions, the client's own passings), each request carrying the user value as inner id
  // (timelines and passings 0), then empties the lists. Without a registered Data Manager
  // nothing is sent and the records stay: false, with a log item.
  bool SendChanges(int64_t nUserValue);

  // The client's own passing list: the added and changed passings of every run and the raw
  // ranges it asked for.
  CDataPassingList& GetPassingList() { return *m_pPassings; }
  CBasePassing* GetFirstPassing();
  CBasePassing* GetNextPassing();

  CTrack* GetDefaultTrack() const { return m_pDefaultTrack; }
  CRun* GetDefaultRun() const { return m_pDefaultRun; }
  CBaseModule* GetModule() const { return m_pModule; }
  CDataCallback* GetCallback() const { return m_pCallback; }
  CModuleAddress GetServerAddress() const {
    return CModuleAddress(m_nServerModuleId, m_nServerProcess, m_nServerComputer);
  }
  bool IsRegistered() const { return m_bRegistered; }
  // Messages dropped because they came from another module than the bound Data Manager, and
  // messages dropped because they did not decode.
  uint64_t GetForeignCount() const { return m_nForeign; }
  uint64_t GetBadCount() const { return m_nBad; }

 private:
  int64_t OwnComputerId() const;
  uint32_t OwnProcessId() const;
  // Process 0 and computer 0 stand for the own ones, as the kernel reads them.
  void Resolve(uint32_t& nProcessId, int64_t& nComputerId) const;
  void Subscribe();
  // The disconnect steps; the module list is asked again when bAskForModules is set.
  void Disconnect(bool bAskForModules);
  void DropPendingChanges();

  void OnConnected(CMessage& message);
  void OnRefused();
  void OnFieldAdded(CMessage& message);
  void OnFieldRemoved(CMessage& message);
  void OnFieldModified(CMessage& message);
  void OnTrackMessage(CMessage& message);
  void OnEventMessage(CMessage& message);
  void OnRunMessage(CMessage& message);
  void OnMergeMessage(CMessage& message);
  // Competitors and categories (events, runs, merges) and announcements (runs, merges), by the
  // owner id at the head of the payload.
  void OnOwnedMessage(CMessage& message, bool bAnnouncements);
  void OnPassingMessage(CMessage& message);
  // Translations and championships: added, modified, removed, by the id at the head.
  template <class T, class TSubject>
  void OnKeyedMessage(CMessage& message, CObjectMap<int32_t, T>& map, CObjectVector<T>& touched, TSubject& subject,
                      uint16_t nModifiedId, uint16_t nRemovedId, const char* pszWhy);
  // A full keyed list (translations, championships) into the map: held objects are read in
  // place; those the list lacks leave the map and are handed back, to be deleted once
  // observers have heard.
  template <class T>
  std::vector<std::unique_ptr<T>> ReadKeyedList(CMessage& message, CObjectMap<int32_t, T>& map);
  // Files a new track, event, run or merge read from the message (AddTrack and its siblings).
  template <class TBase, class TMirror, class FnAdded, class FnRead>
  TMirror* AddObject(TMirror* pObject, CMessage& message, CObjectMap<int32_t, TMirror>& map,
                     CObjectVector<TMirror>& touched, uint16_t nModifiedId, const char* pszWhy, FnAdded fnAdded,
                     FnRead fnRead);
  void OnTxTranslationMessage(CMessage& message);
  void OnChampionshipMessage(CMessage& message);
  void OnSettingMessage(CMessage& message);
  void OnXmlMessage(CMessage& message);
  // Reads the i32 id at the head of the payload; false (logged) when it is missing.
  bool ReadId(CMessage& message, int32_t& nId);

  void Send(std::unique_ptr<CMessage> pMessage);
  // Each record of a list as its own request with the record's binary form.
  template <class TVector>
  void SendRecords(TVector& records, uint16_t nAddedId, uint16_t nModifiedId, int64_t nInnerId);
  void SendFieldChanges(int64_t nInnerId);

  CBaseModule* m_pModule;
  CDataCallback* m_pCallback;
  CContainerFactory* m_pContainerFactory = nullptr;
  uint16_t m_nServerModuleId = 0xFFFF;
  uint32_t m_nServerProcess = 0;
  int64_t m_nServerComputer = kUnboundComputer;
  uint32_t m_nProtocolWord = kProtocolWord;
  uint32_t m_nClientKind = kClientKind;
  bool m_bRegistered = false;
  bool m_bLoaded = false;
  CTrack* m_pDefaultTrack = nullptr;
  CRun* m_pDefaultRun = nullptr;
  std::unique_ptr<CDataPassingList> m_pPassings;
  CModifyTrackVector m_trackChanges;
  CModifyEventVector m_eventChanges;
  CModifyRunVector m_runChanges;
  CModifyTxTranslationVector m_translationChanges;
  CModifyCategoryVector m_categoryChanges;
  CModifyChampionshipVector m_championshipChanges;
  uint64_t m_nForeign = 0;
  uint64_t m_nBad = 0;
};
