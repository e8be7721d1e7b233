/*
 * Puts a data client between a recording network module and recording listeners, so a test can
 * compare in one log, in order, what the client sent and whom it told. A test builds an SClient,
 * calls Bind for the connection handshake, then feeds broadcasts through Deliver, which wraps a
 * payload in a message from the chosen address. The entity builders and SSnapshot supply payloads,
 * and WriteSnapshot fixes their byte order. MirrorBytes goes the other way and turns the client's
 * data into comparable bytes. Bind ends with Reset, so what a test reads afterwards comes from its
 * own steps.
 */
#pragma once
// Fakes and builders for the data client: a module of the own process and computer that keeps
// what it sends and logs, a callback and an observer that write every call into the shared
// call log, the client wrapped in the system's CDataComm over the base mirrors, the Data
// Manager's payloads, and the snapshot layout written back from a client's copy.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dataclient/DMCommTestSupport.h"
#include "dataclient/Data.h"
#include "dataclient/DataComm.h"
#include "dataclient/PassingList.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"
#include "model/RunTestSupport.h"

namespace datactest {

using dmcommtest::CCommModule;
using dmcommtest::kFarComputer;
using dmcommtest::kOtherFarComputer;
using modeltest::kClient;
using modeltest::kOwnComputer;
using modeltest::kOwnProcess;
using runtest::CallLog;
using runtest::Str;

using CBaseComm = CDataComm<CTrack, Cevent, CRun, CMerge>;

// Data Managers the tests announce: in the client's own process, in another process of the own
// computer, and on two other computers.
inline const CModuleAddress kLocal(4, kOwnProcess, kOwnComputer);
// The four addresses share the leading 4, the number Bind also hands to Connect, so the process
// and computer parts are what tell the managers apart.
inline const CModuleAddress kLocalOther(4, 4343, kOwnComputer);
inline const CModuleAddress kFar(4, 77, kFarComputer);
inline const CModuleAddress kOtherFar(4, 78, kOtherFarComputer);

// Every callback as "cb:<operation>[:<details>]".
class CRecordingCallback : public CDataCallback {
 public:
  // The log is kept by reference and must outlive the callback; SClient declares it ahead of the
  // callback.
  explicit CRecordingCallback(CallLog& log) : m_log(log) {}
  void OnRefused() override { Note("refused"); }
  void OnConnected() override { Note("connected"); }
  void OnDisconnected() override { Note("disconnected"); }
  void OnAllDataLoaded() override { Note("alldataloaded"); }
  void OnTrackAdded(CTrack* p) override { Note("trackadded:" + Str(p->GetId())); }
  void OnTracksLoaded() override { Note("tracksloaded"); }
  void OnEventAdded(Cevent*) override { Note("eventadded"); }
  void OnEventsLoaded() override { Note("eventsloaded"); }
  void OnRunAdded(CRun*) override { Note("runadded"); }
  void OnRunsLoaded() override { Note("runsloaded"); }
  // A null run is accepted here and logs as cb:currentrun:null, whereas OnTrackAdded and
  // OnRunPassingsCleared read the id without a check.
  void OnCurrentRun(CRun* p) override { Note("currentrun:" + (p ? Str(p->GetId()) : std::string("null"))); }
  void OnRunPassingsCleared(CRun* p) override { Note("passingscleared:" + Str(p->GetId())); }
  void OnMergeAdded(CMerge*) override { Note("mergeadded"); }
  void OnMergesLoaded() override { Note("mergesloaded"); }
  // Kind first, then the caption: a field Club added to kind 2 logs as cb:fieldadded:2:Club.
  // OnFieldRemoved gets no field to read and logs the index in place of the caption.
  void OnFieldAdded(uint32_t nKind, CBaseField* p) override { Note("fieldadded:" + Str(nKind) + ":" + p->GetCaption()); }
  void OnFieldModified(uint32_t nKind, CBaseField* p) override {
    Note("fieldmodified:" + Str(nKind) + ":" + p->GetCaption());
  }
  void OnFieldRemoved(uint32_t nKind, uint32_t nIndex) override { Note("fieldremoved:" + Str(nKind) + ":" + Str(nIndex)); }
  void OnBackupDone() override { Note("backupdone"); }
  void OnXmlImported(uint32_t nId) override { Note("xmlimported:" + Str(nId)); }
  void OnXmlExported(uint32_t nId, std::string strXml) override { Note("xmlexported:" + Str(nId) + ":" + strXml); }

 private:
  void Note(const std::string& s) { m_log.push_back("cb:" + s); }
  CallLog& m_log;
};

// Observes every subject of the client: "<subject>:<kind>:<what>:<tag>". The details are read
// during the call, so an object freed too early shows under ASan.
class CRecordingObserver : public CTracksObserver,
                           public CEventsObserver,
                           public CRunsObserver,
                           public CMergesObserver,
                           public CPassingsObserver,
                           public CTxTranslationsObserver,
                           public CChampionshipsObserver,
                           public CSettingObserver {
 public:
  explicit CRecordingObserver(CallLog& log) : m_log(log) {}
  // Each of the eight bases brings its own Attach, so the calls are qualified; a plain Attach
  // would be ambiguous. A further observer base needs its own line here, or its notifications
  // don't reach the log.
  void AttachTo(CData& data) {
    CTracksObserver::Attach(&data);
    CEventsObserver::Attach(&data);
    CRunsObserver::Attach(&data);
    CMergesObserver::Attach(&data);
    CPassingsObserver::Attach(&data);
    CTxTranslationsObserver::Attach(&data);
    CChampionshipsObserver::Attach(&data);
    CSettingObserver::Attach(&data);
  }
  // The pointer type selects the overload and with it the subject name. A null pointer logs as a
  // dash, so events:0:-:0 is a notification that names no single event.
  void OnNotify(int32_t nKind, CBaseTrack* p, int64_t nTag) override { Note("tracks", nKind, p ? Str(p->GetId()) : "-", nTag); }
  void OnNotify(int32_t nKind, CBaseEvent* p, int64_t nTag) override { Note("events", nKind, p ? Str(p->GetId()) : "-", nTag); }
  void OnNotify(int32_t nKind, CBaseRun* p, int64_t nTag) override { Note("runs", nKind, p ? Str(p->GetId()) : "-", nTag); }
  void OnNotify(int32_t nKind, CBaseMerge* p, int64_t nTag) override { Note("merges", nKind, p ? Str(p->GetId()) : "-", nTag); }
  // A null list logs as a dash and an empty one as nothing, which keeps the two apart. Ids 7 and 8
  // with kind 1 and tag 0 give passings:1:7,8:0.
  void OnNotify(int32_t nKind, CObjectVector<CBasePassing>* p, int64_t nTag) override {
    std::string s = p ? "" : "-";
    if (p)
      for (CBasePassing* q : *p) s += (s.empty() ? "" : ",") + Str(q->GetId());
    Note("passings", nKind, s, nTag);
  }
  void OnNotify(int32_t nKind, CBaseTxTranslation* p, int64_t nTag) override {
    Note("translations", nKind, p ? Str(p->GetId()) + "=" + p->GetShortNr() : "-", nTag);
  }
  void OnNotify(int32_t nKind, CBaseChampionship* p, int64_t nTag) override {
    Note("championships", nKind, p ? Str(p->GetId()) + "=" + p->GetName() : "-", nTag);
  }
  void OnNotify(int32_t nKind, std::string strKey, int64_t nTag) override { Note("settings", nKind, strKey, nTag); }
  // Bypasses Note because a reload carries neither a kind nor a tag.
  void OnReload() override { m_log.push_back("settings:reload"); }

 private:
  void Note(const char* pszSubject, int32_t nKind, const std::string& strWhat, int64_t nTag) {
    m_log.push_back(std::string(pszSubject) + ":" + Str(nKind) + ":" + strWhat + ":" + Str(nTag));
  }
  CallLog& m_log;
};

// A message from the module at that address to the client, its payload written by the
// function, the cursor at the start.
inline std::unique_ptr<CMessage> From(const CModuleAddress& from, uint16_t nId,
                                      const std::function<void(CMessage&)>& write = nullptr, int64_t nInnerId = 0) {
  auto p = std::make_unique<CMessage>(nId, CModuleAddress(kClient, kOwnProcess, kOwnComputer));
  p->SetSource(from);
  p->m_nInnerId = nInnerId;
  // Without a writer the payload stays empty. Writing moves the cursor on, so the Rewind that
  // follows is what lets the client read from the first byte.
  if (write) write(*p);
  p->Rewind();
  return p;
}

// --- entities ---------------------------------------------------------------------------------

inline std::unique_ptr<CBaseTrack> Track(int32_t nId, const std::string& strName) {
  auto p = std::make_unique<CBaseTrack>();
  p->SetId(nId);
  p->SetName(strName);
  return p;
}
// No track is set here; a test that wants the event on a track calls SetTrackId itself. The dates
// are the same for all events built here, so they don't account for a difference between two of
// them.
inline std::unique_ptr<CBaseEvent> Event(int32_t nId, const std::string& strName, int32_t nParentId = -1) {
  auto p = std::make_unique<CBaseEvent>();
  p->SetId(nId);
  p->SetName(strName);
  p->SetParentId(nParentId);
  p->SetDates(1000, 2000);
  return p;
}
inline std::unique_ptr<CBaseRun> RunRecord(int32_t nId, const std::string& strName, uint16_t nFlags = 0) {
  auto p = std::make_unique<CBaseRun>();
  p->SetId(nId);
  p->SetName(strName);
  p->SetFlags(nFlags);
  return p;
}
inline std::unique_ptr<CBaseMerge> Merge(int32_t nId, const std::string& strName) {
  auto p = std::make_unique<CBaseMerge>();
  p->SetId(nId);
  p->SetName(strName);
  return p;
}

// What a snapshot holds; written in the Data Manager's layout.
struct SSnapshot {
  // WriteSnapshot writes one count per inner list, even for an empty one. The four empty lists of
  // the default therefore become four zero counts, and a test that fills one kind must keep the
  // other three in place.
  std::vector<std::vector<std::string>> fields = {{}, {}, {}, {}};  // captions per kind
  // Shared pointers keep the snapshot copyable, which the std::function made by Snapshot requires.
  // The builders' unique pointers convert when they are moved in.
  std::vector<std::shared_ptr<CBaseTrack>> tracks;
  std::vector<std::shared_ptr<CBaseEvent>> events;
  std::vector<std::shared_ptr<CBaseRun>> runs;
  std::vector<std::shared_ptr<CBaseMerge>> merges;
  std::vector<std::pair<int32_t, std::string>> translations;
  std::vector<std::pair<int32_t, std::string>> championships;
  std::vector<std::pair<std::string, std::string>> settings;
};

inline void WriteField(CZBBuffer& b, const std::string& strCaption) {
  CBaseField field;
  field.SetCaption(strCaption);
  field.Serialize(b, false);
}

// The sections carry no tags, so a reader finds them by order and count alone. Any change to the
// order here has to be matched in MirrorBytes, which writes the same layout.
inline void WriteSnapshot(CZBBuffer& b, const SSnapshot& s) {
  for (const auto& kind : s.fields) {
    b.WriteUInt(static_cast<uint32_t>(kind.size()));
    for (const std::string& strCaption : kind) WriteField(b, strCaption);
  }
  b.WriteUInt(static_cast<uint32_t>(s.tracks.size()));
  for (const auto& p : s.tracks) {
    p->Serialize(b, false);
    // No timelines and no sections: these are the two counts that MirrorBytes writes after a
    // track, in that order.
    b.WriteUInt(0).WriteUInt(0);
  }
  b.WriteUInt(static_cast<uint32_t>(s.events.size()));
  for (const auto& p : s.events) p->Serialize(b, false);
  // Runs, translations and championships have a signed count, the other lists an unsigned one;
  // MirrorBytes keeps the same split.
  b.WriteInt(static_cast<int32_t>(s.runs.size()));
  for (const auto& p : s.runs) {
    p->Serialize(b, false);
    b.WriteUInt(0);
  }
  b.WriteUInt(static_cast<uint32_t>(s.merges.size()));
  for (const auto& p : s.merges) p->Serialize(b, false);
  b.WriteInt(static_cast<int32_t>(s.translations.size()));
  for (const auto& [nId, strShort] : s.translations) b.WriteInt(nId).WriteString(strShort);
  b.WriteInt(static_cast<int32_t>(s.championships.size()));
  // The name is the second of three strings after the id, so the strings around it are written
  // too, or the next record would start at the wrong place.
  for (const auto& [nId, strName] : s.championships) b.WriteInt(nId).WriteString("").WriteString(strName).WriteString("");
  CParameters settings;
  for (const auto& [k, v] : s.settings) settings.Set(k, v);
  settings.WriteValues(b);
}

// The snapshot is captured by value, so the function may outlive the argument. The copy still
// shares the entities: changing one after this call changes what is written later.
inline std::function<void(CMessage&)> Snapshot(const SSnapshot& s) {
  return [s](CMessage& m) { WriteSnapshot(m, s); };
}

// The client's copy written back in the snapshot layout, timelines, sections and ranges
// included, so two copies compare byte for byte.
inline std::vector<uint8_t> MirrorBytes(CData& data) {
  CZBBuffer b;
  // The client writes its own field lists and, at the end, its own settings; the sections between
  // them are assembled here in the order of WriteSnapshot.
  data.WriteFieldLists(b);
  b.WriteUInt(static_cast<uint32_t>(data.GetTracks().GetCount()));
  for (const auto& [nId, p] : data.GetTracks()) {
    p->Serialize(b, false);
    b.WriteUInt(static_cast<uint32_t>(p->GetTimelines().GetCount()));
    for (const auto& t : p->GetTimelines()) t.second->Serialize(b, false);
    b.WriteUInt(static_cast<uint32_t>(p->GetSections().GetCount()));
    for (const auto& t : p->GetSections()) t.second->Serialize(b, false);
  }
  b.WriteUInt(static_cast<uint32_t>(data.GetEvents().GetCount()));
  for (const auto& e : data.GetEvents()) e.second->Serialize(b, false);
  b.WriteInt(data.GetRuns().GetCount());
  for (const auto& r : data.GetRuns()) {
    r.second->Serialize(b, false);
    b.WriteUInt(static_cast<uint32_t>(r.second->GetRanges().GetCount()));
    for (CBaseRange* pRange : r.second->GetRanges()) pRange->Serialize(b, false);
  }
  b.WriteUInt(static_cast<uint32_t>(data.GetMerges().GetCount()));
  for (const auto& m : data.GetMerges()) m.second->Serialize(b, false);
  b.WriteInt(data.GetTxTranslations().GetCount());
  for (const auto& t : data.GetTxTranslations()) t.second->Serialize(b, false);
  b.WriteInt(data.GetChampionships().GetCount());
  for (const auto& c : data.GetChampionships()) c.second->Serialize(b, false);
  data.WriteSettings(b);
  // The buffer is local, so its bytes are copied out before it goes.
  return std::vector<uint8_t>(b.GetData(), b.GetData() + b.GetLength());
}

// A passing entry: id and binary form with those bits, transponder and competitor.
inline void WritePassing(CZBBuffer& b, int32_t nId, uint8_t nBits = 0, int32_t nTransponder = 1000,
                         int32_t nCompetitor = -1) {
  CBasePassing passing(nId);
  passing.SetBits(nBits);
  passing.SetTransponder(nTransponder);
  passing.SetCompetitorId(nCompetitor);
  // The time follows from the id, so passings with different ids differ in time as well: id 5 gets
  // 3600000005.
  passing.SetRtcTime(3600000000ll + nId);
  passing.Serialize(b, false);
}

// A client module, its callback and observer, and the client in its CDataComm.
struct SClient {
  // Members are built in this order and destroyed in reverse. The log comes first because the
  // module, callback and observer refer to it, and comm comes after the module and callback it is
  // given.
  CallLog log;
  CCommModule module{&log};
  CRecordingCallback callback{log};
  CBaseComm comm{&module, &callback};
  CRecordingObserver observer{log};
  CData& data = comm.GetData();

  // Attached from the start, so notifications raised during Bind are logged as well, until its
  // Reset clears them.
  SClient() { observer.AttachTo(data); }
  // Bound to the server at that address, hello accepted, snapshot requested; log emptied.
  void Bind(const CModuleAddress& server = kLocal) {
    // The order matters: the client first states what it looks for, then learns that a matching
    // module exists, then gets that module's answer to its subscription.
    data.Connect(4, CData::kProtocolWord, CData::kClientKind);
    data.OnModuleAnnounced(server.nModuleId, server.nProcessId, server.nComputerId, 1);
    comm.OnMessage(*From(server, MSG_SUBSCRIBE, [](CMessage& m) { m.WriteString("timing-pc"); }));
    Reset();
  }
  // The message lives just for this call, so anything the client keeps from it has to be its own.
  // The call returns after OnMessage, and the log can be checked at once.
  void Deliver(const CModuleAddress& from, uint16_t nId, const std::function<void(CMessage&)>& write = nullptr,
               int64_t nInnerId = 0) {
    comm.OnMessage(*From(from, nId, write, nInnerId));
  }
  // Clears the log and the kept messages together, so that the sent lines of the one and the
  // contents of the other stay in step.
  void Reset() {
    log.clear();
    module.m_sent.clear();
  }
};

}  // namespace datactest
