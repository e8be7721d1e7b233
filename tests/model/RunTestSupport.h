/*
 * Lets a test drive a CRun with no real kernel or server behind it. CFakeDataClient doubles as the
 * runs subject and the container factory, so the passing list and containers it hands out are the
 * fakes defined here. Incoming messages are built with RunMessage and positioned with AfterRunId;
 * the containers parse them and call back their owner, while CProbeRun and CProbeObserver log the
 * hooks and notifications that reach them. Outgoing changes run the other way: SendChanges fills a
 * message from NewRequest and Send passes it to the module. The log is held by reference or raw
 * pointer and written even from destructors, so it must outlive the fakes.
 */
#pragma once
// Fakes of the module-side data client for the live run: a module that captures what it
// sends, a data client with its passing list and containers, a run whose hooks and observers
// that write what they hear. Every fake writes its calls into one shared log, so a test sees
// the order of hooks, notifications, container calls and sends together.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kernel/BaseModule.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"
#include "model/BaseEvent.h"
#include "model/BaseTrack.h"
#include "model/DataClient.h"
#include "model/ModuleContainers.h"
#include "model/Run.h"

namespace runtest {

using CallLog = std::vector<std::string>;

// Takes int64_t so that 16-bit message ids, 32-bit counts and 64-bit tags all go through one
// function without loss.
inline std::string Str(int64_t n) { return std::to_string(n); }

// The address the fake data client is bound to.
inline const CModuleAddress& ServerAddress() {
  // Built on the first call and shared by all users of this inline function, so addresses taken
  // from it compare against the same values.
  static const CModuleAddress address(4, 77, 0x1234);
  return address;
}

// A module whose kernel hook keeps what it is given.
class CCaptureModule : public CBaseModule {
 public:
  // Without a log the module still captures messages, it just writes no "sent:" lines.
  explicit CCaptureModule(CallLog* pLog = nullptr) : m_pLog(pLog) {}
  using CBaseModule::KernelSendMessage;
  // Takes ownership of the raw pointer, so the caller must not delete or reuse it. Null is ignored
  // and leaves neither a log line nor a captured entry. The using declaration above keeps the base
  // class overloads callable, which this override would otherwise hide.
  void KernelSendMessage(CMessage* pMessage) override {
    if (!pMessage) return;
    if (m_pLog) m_pLog->push_back("sent:" + Str(pMessage->m_nId));
    m_sent.emplace_back(pMessage);
  }
  std::unique_ptr<CMessage> HandleMessage(CMessage&) override { return nullptr; }
  void SendToClients(const CMessage&, uint32_t) override {}

  // Ids in sending order, duplicates included. The messages stay in m_sent, so their contents can
  // still be inspected afterwards.
  std::vector<uint16_t> SentIds() const {
    std::vector<uint16_t> ids;
    for (const auto& p : m_sent) ids.push_back(p->m_nId);
    return ids;
  }

  // May be null, see the constructor.
  CallLog* m_pLog;
  // Owns the captured messages until the module is destroyed or the test clears the vector.
  std::vector<std::unique_ptr<CMessage>> m_sent;
};

// Hands ownership to the module through the raw pointer that KernelSendMessage expects. With a
// null module nothing is released, and the message is destroyed when the parameter goes out of
// scope.
inline void Send(CBaseModule* pModule, std::unique_ptr<CMessage> pMessage) {
  if (pModule) pModule->KernelSendMessage(pMessage.release());
}

// A passing list as the data client keeps one: by id, filtering kind 0x14 on loads, and
// announcing on its subject.
class CFakePassingList : public CPassingList {
 public:
  // Keeps the pointers without owning them; module, client and subject must live as long as the
  // list is used.
  CFakePassingList(CBaseModule* pModule, CDataClient* pData, CPassingsSubject* pSubject, CallLog& log)
      : m_pModule(pModule), m_pData(pData), m_pSubject(pSubject), m_log(log) {}
  ~CFakePassingList() override { m_log.push_back("passings:destroyed"); }

  void DeleteAll() override {
    m_log.push_back("passings:deleteall");
    m_passings.clear();
  }
  // Serves both the whole load and later additions; only the message id tells them apart. Records
  // are parsed into a temporary vector first, so a malformed message changes nothing, logs nothing
  // and notifies nobody. Passings already held stay, replaced where an id matches, since emptying
  // the list is left to DeleteAll.
  void OnPassingsAdded(CMessage& message) override {
    const bool bWhole = message.m_nId == MSG_RUN_PASSINGS;
    std::vector<std::unique_ptr<CBasePassing>> read;
    if (!Read(message, read)) return;
    CObjectVector<CBasePassing> added;
    for (auto& p : read) {
      // Compares only the bits under 0x1C: 0x15 gives 0x14 and is dropped, while 0x1C stays 0x1C
      // and is kept. The test applies to additions as well as to whole loads.
      if ((p->GetBits() & 0x1C) == 0x14) continue;
      // Done before the passing is stored and announced, so observers find the time of day already
      // worked out for the subject's UTC setting.
      p->CalculateTimeOfDay(m_pSubject->IsUtc());
      // The raw pointer has to be taken before the move below, which leaves p null but does not
      // relocate the passing itself.
      added.Add(p.get());
      // Reading the id here is fine although p is moved in the same statement: std::move is only a
      // cast, and p is emptied when the assignment itself runs.
      m_passings[p->GetId()] = std::move(p);
    }
    // Counts what was kept, not what was sent: three records with one of kind 0x14 log a count of
    // 2.
    m_log.push_back(std::string(bWhole ? "passings:loaded:" : "passings:added:") + Str(added.GetCount()));
    // A whole load passes null instead of a list, which CProbeObserver logs as -1. Otherwise
    // observers get a pointer to a local vector, usable only during the call. The notification
    // goes out even if filtering left nothing.
    m_pSubject->Notify(bWhole ? kChangeAll : kChangeAdded, bWhole ? nullptr : &added, message.m_nInnerId);
  }
  // Updates passings already held and skips unknown ids without adding them. As with additions, a
  // message that fails to parse has no effect at all, but one that matches nothing still logs a
  // count of 0 and notifies.
  void OnPassingsModified(CMessage& message) override {
    std::vector<std::unique_ptr<CBasePassing>> read;
    if (!Read(message, read)) return;
    CObjectVector<CBasePassing> changed;
    for (auto& p : read) {
      auto it = m_passings.find(p->GetId());
      if (it == m_passings.end()) continue;
      *it->second = *p;
      // Announces the held object, not the parsed copy, which dies with this call. Since the
      // values were assigned into the held object, pointers handed out earlier by FindPassing or
      // GetPassings still refer to it.
      changed.Add(it->second.get());
    }
    m_log.push_back("passings:modified:" + Str(changed.GetCount()));
    m_pSubject->Notify(kChangeModified, &changed, message.m_nInnerId);
  }
  // Replaces the caller's list. An id of -1 selects the passings of all competitors; the result is
  // in ascending passing id, the order of the map.
  void GetPassings(CObjectVector<CBasePassing>& passings, int32_t nCompetitorId) override {
    passings.RemoveAll();
    for (auto& [id, p] : m_passings)
      if (nCompetitorId == -1 || p->GetCompetitorId() == nCompetitorId) passings.Add(p.get());
  }
  // Starts the walk that GetNextPassing continues. There is one cursor per list, so two walks
  // cannot be interleaved.
  CBasePassing* GetFirstPassing() override {
    m_cursor = m_passings.begin();
    return Current();
  }
  // Stops at the end, so calls after the last passing keep returning null. The cursor also starts
  // at the end, so without a prior GetFirstPassing the answer is null too.
  CBasePassing* GetNextPassing() override {
    if (m_cursor != m_passings.end()) ++m_cursor;
    return Current();
  }
  CBasePassing* FindPassing(int32_t nId) override {
    auto it = m_passings.find(nId);
    return it == m_passings.end() ? nullptr : it->second.get();
  }
  int GetPassingCount() override { return static_cast<int>(m_passings.size()); }
  CModifyPassingVector& GetChanges() override { return m_changes; }
  // Sends new passings before changed ones, at most one message for each group, both under the
  // same tag. Clearing the changes afterwards keeps a second call from sending them again.
  void SendChanges(int64_t nTag) override {
    m_log.push_back("passings:send");
    SendList(MSG_PASSINGS_ADDED, m_changes.GetNew(), nTag);
    SendList(MSG_PASSING_MODIFIED, m_changes.GetChanged(), nTag);
    m_changes.Clear();
  }

  // Holds a passing as if it had been loaded.
  void Hold(std::unique_ptr<CBasePassing> p) { m_passings[p->GetId()] = std::move(p); }

 private:
  // Reads a u32 count and then the records, each starting with the id its constructor needs. On
  // false the vector may hold the records read before the failure, so callers must discard it.
  static bool Read(CMessage& message, std::vector<std::unique_ptr<CBasePassing>>& read) {
    const uint32_t nCount = message.GetUInt();
    // Rejects a count the remaining bytes cannot hold before anything is allocated. Dividing the
    // remainder, rather than multiplying the count, avoids overflow with a huge count.
    if (message.IsFailed() || nCount > message.GetRemaining() / CBasePassing::kBinarySize) return false;
    for (uint32_t i = 0; i < nCount; ++i) {
      auto p = std::make_unique<CBasePassing>(message.GetInt());
      p->Serialize(message, true);
      if (message.IsFailed()) return false;
      read.push_back(std::move(p));
    }
    return true;
  }
  // Writes run id, u32 count and then the records. An empty list sends no message, so a test never
  // sees one with a count of 0 from here.
  void SendList(uint16_t nId, const CObjectVector<CModifyPassing>& list, int64_t nTag) {
    if (list.GetCount() == 0) return;
    std::unique_ptr<CMessage> pMessage = m_pData->NewRequest(nId);
    pMessage->m_nInnerId = nTag;
    pMessage->WriteInt(static_cast<int32_t>(m_pSubject->GetRunId()));
    pMessage->WriteUInt(static_cast<uint32_t>(list.GetCount()));
    for (CModifyPassing* p : list) p->Serialize(*pMessage, false);
    Send(m_pModule, std::move(pMessage));
  }
  CBasePassing* Current() { return m_cursor == m_passings.end() ? nullptr : m_cursor->second.get(); }

  CBaseModule* m_pModule;
  CDataClient* m_pData;
  CPassingsSubject* m_pSubject;
  CallLog& m_log;
  // Owns the passings, keyed and ordered by id.
  std::map<int32_t, std::unique_ptr<CBasePassing>> m_passings;
  // The initializer needs m_passings to exist already, so this field must stay declared after the
  // map.
  std::map<int32_t, std::unique_ptr<CBasePassing>>::iterator m_cursor = m_passings.end();
  CModifyPassingVector m_changes;
};

// The part of a MSG_RUN_SUBSCRIBE answer each fake container reads: u32 count, then count u32
// ids. A container counts its pending records in place of real competitor and category
// records, which the model does not have yet.
inline bool ReadIds(CMessage& message, std::vector<int32_t>& ids) {
  const uint32_t nCount = message.GetUInt();
  // Each id takes 4 bytes: with 10 bytes left at most 2 ids fit, so a count of 3 is refused before
  // any id is read.
  if (message.IsFailed() || nCount > message.GetRemaining() / 4) return false;
  // Appends without clearing, so ids from an earlier answer remain. Reading also advances the
  // message, and the next reader of the same answer continues behind these ids.
  for (uint32_t i = 0; i < nCount; ++i) ids.push_back(message.GetInt());
  return !message.IsFailed();
}

// Reports to its owner through callbacks and keeps just ids and a pending count, so edits never
// yield a record to fill in.
class CFakeCompetitorContainer : public CCompetitorContainer {
 public:
  CFakeCompetitorContainer(CBaseModule* pModule, CDataClient* pData, CCompetitorContainerCallback* pOwner, CallLog& log)
      : m_pModule(pModule), m_pData(pData), m_pOwner(pOwner), m_log(log) {
    m_log.push_back("competitors:created");
  }
  ~CFakeCompetitorContainer() override { m_log.push_back("competitors:destroyed"); }
  CBaseCompetitorContainer* GetBaseContainer() override { return nullptr; }
  // Logs before dispatching, so the container's line comes ahead of whatever the owner's callback
  // writes.
  void OnMessage(CMessage& message) override {
    m_log.push_back("competitors:" + Str(message.m_nId));
    if (message.m_nId == MSG_RUN_SUBSCRIBE) {
      // Unlike the announcement and category fakes, this one reports loaded ids through the
      // "added" callback, and stays silent while it holds no ids.
      if (ReadIds(message, m_ids) && !m_ids.empty()) m_pOwner->OnCompetitorsAdded(message.m_nInnerId);
    } else if (message.m_nId == MSG_COMPETITOR_ADDED) {
      m_pOwner->OnCompetitorsAdded(message.m_nInnerId);
    } else if (message.m_nId == MSG_COMPETITOR_MODIFIED) {
      m_pOwner->OnCompetitorsModified(message.m_nInnerId);
    } else if (message.m_nId == MSG_COMPETITOR_REMOVED) {
      m_pOwner->OnCompetitorsRemoved(message.m_nInnerId);
    }
  }
  // Returns null, so the only effects are the log line and one more pending record for
  // SendChanges.
  CModifyCompetitor* NewCompetitor() override {
    ++m_nPending;
    m_log.push_back("competitors:new");
    return nullptr;
  }
  // Only logs, as does RemoveCompetitor; neither raises the pending count, so neither leads to a
  // message.
  CModifyCompetitor* ModifyCompetitor(int32_t nId) override {
    m_log.push_back("competitors:modify:" + Str(nId));
    return nullptr;
  }
  CModifyCompetitor* RemoveCompetitor(int32_t nId) override {
    m_log.push_back("competitors:remove:" + Str(nId));
    return nullptr;
  }
  // Writes the number of ids but not the ids themselves.
  void Write(CZBBuffer& buffer) override { buffer.WriteUInt(static_cast<uint32_t>(m_ids.size())); }
  // Logs the call even when nothing is pending. Pending records are combined: two NewCompetitor
  // calls give one MSG_COMPETITOR_ADDED holding the owner id and the count 2.
  void SendChanges(int32_t nOwnerId, int64_t nTag) override {
    m_log.push_back("competitors:send");
    if (m_nPending == 0) return;
    std::unique_ptr<CMessage> pMessage = m_pData->NewRequest(MSG_COMPETITOR_ADDED);
    pMessage->m_nInnerId = nTag;
    pMessage->WriteInt(nOwnerId);
    pMessage->WriteUInt(m_nPending);
    Send(m_pModule, std::move(pMessage));
    m_nPending = 0;
  }

 private:
  CBaseModule* m_pModule;
  CDataClient* m_pData;
  CCompetitorContainerCallback* m_pOwner;
  CallLog& m_log;
  std::vector<int32_t> m_ids;
  uint32_t m_nPending = 0;
};

// Unlike the competitor and category fakes, keeps real change records, so a test can fill in an
// announcement and check what is serialized.
class CFakeAnnouncementContainer : public CAnnouncementContainer {
 public:
  CFakeAnnouncementContainer(CBaseModule* pModule, CDataClient* pData, CAnnouncementContainerCallback* pOwner,
                             CallLog& log)
      : m_pModule(pModule), m_pData(pData), m_pOwner(pOwner), m_log(log) {
    m_log.push_back("announcements:created");
  }
  ~CFakeAnnouncementContainer() override { m_log.push_back("announcements:destroyed"); }
  CBaseAnnouncementContainer* GetBaseContainer() override { return nullptr; }
  void OnMessage(CMessage& message) override {
    m_log.push_back("announcements:" + Str(message.m_nId));
    switch (message.m_nId) {
      case MSG_RUN_SUBSCRIBE:
        // An empty but well-formed list still counts as loaded and reaches the owner; a malformed
        // one does not.
        if (ReadIds(message, m_ids)) m_pOwner->OnAnnouncementsLoaded(message.m_nInnerId);
        break;
      case MSG_ANNOUNCEMENT_ADDED: m_pOwner->OnAnnouncementsAdded(message.m_nInnerId); break;
      case MSG_ANNOUNCEMENT_MODIFIED: m_pOwner->OnAnnouncementsModified(message.m_nInnerId); break;
      case MSG_ANNOUNCEMENT_REMOVED: m_pOwner->OnAnnouncementsRemoved(message.m_nInnerId); break;
      default: break;
    }
  }
  CModifyAnnouncement* NewAnnouncement() override { return m_changes.AddNew(); }
  // Returns null for an id that is not held. The temporary record carries only the id, since ids
  // are all this fake knows of loaded announcements.
  CModifyAnnouncement* ModifyAnnouncement(int32_t nId) override {
    CBaseAnnouncement known;
    known.SetId(nId);
    return Holds(nId) ? m_changes.AddChanged(known) : nullptr;
  }
  CModifyAnnouncement* RemoveAnnouncement(int32_t nId) override {
    CBaseAnnouncement known;
    known.SetId(nId);
    return Holds(nId) ? m_changes.AddRemoved(known) : nullptr;
  }
  void Write(CZBBuffer& buffer) override { buffer.WriteUInt(static_cast<uint32_t>(m_ids.size())); }
  // Sends one message per record, in the order added, modified, removed, whatever the order of the
  // edits. The changes are then cleared, so they go out once.
  void SendChanges(int32_t nOwnerId, int64_t nTag) override {
    m_log.push_back("announcements:send");
    for (CModifyAnnouncement* p : m_changes.GetNew()) SendOne(MSG_ANNOUNCEMENT_ADDED, nOwnerId, nTag, p, false);
    for (CModifyAnnouncement* p : m_changes.GetChanged()) SendOne(MSG_ANNOUNCEMENT_MODIFIED, nOwnerId, nTag, p, false);
    for (CModifyAnnouncement* p : m_changes.GetRemoved()) SendOne(MSG_ANNOUNCEMENT_REMOVED, nOwnerId, nTag, p, true);
    m_changes.Clear();
  }

 private:
  // Knows only ids from MSG_RUN_SUBSCRIBE answers. A MSG_ANNOUNCEMENT_ADDED message just calls the
  // owner, so an announcement announced that way cannot be modified or removed here.
  bool Holds(int32_t nId) const {
    for (int32_t n : m_ids)
      if (n == nId) return true;
    return false;
  }
  // Writes the owner id first, then either the whole record or, for removals, just its id.
  void SendOne(uint16_t nId, int32_t nOwnerId, int64_t nTag, CModifyAnnouncement* p, bool bIdOnly) {
    std::unique_ptr<CMessage> pMessage = m_pData->NewRequest(nId);
    pMessage->m_nInnerId = nTag;
    pMessage->WriteInt(nOwnerId);
    if (bIdOnly)
      pMessage->WriteInt(p->GetId());
    else
      p->Serialize(*pMessage, false);
    Send(m_pModule, std::move(pMessage));
  }

  CBaseModule* m_pModule;
  CDataClient* m_pData;
  CAnnouncementContainerCallback* m_pOwner;
  CallLog& m_log;
  std::vector<int32_t> m_ids;
  CModifyAnnouncementVector m_changes;
};

// Follows the competitor fake in counting pending records, but has a separate callback for loading
// and sends its additions one by one.
class CFakeCategoryContainer : public CCategoryContainer {
 public:
  CFakeCategoryContainer(CBaseModule* pModule, CDataClient* pData, CCategoryContainerCallback* pOwner, CallLog& log)
      : m_pModule(pModule), m_pData(pData), m_pOwner(pOwner), m_log(log) {
    m_log.push_back("categories:created");
  }
  ~CFakeCategoryContainer() override { m_log.push_back("categories:destroyed"); }
  CBaseCategoryContainer* GetBaseContainer() override { return nullptr; }
  void OnMessage(CMessage& message) override {
    m_log.push_back("categories:" + Str(message.m_nId));
    switch (message.m_nId) {
      case MSG_RUN_SUBSCRIBE:
        if (ReadIds(message, m_ids)) m_pOwner->OnCategoriesLoaded(message.m_nInnerId);
        break;
      case MSG_CATEGORY_ADDED: m_pOwner->OnCategoriesAdded(message.m_nInnerId); break;
      case MSG_CATEGORY_MODIFIED: m_pOwner->OnCategoriesModified(message.m_nInnerId); break;
      case MSG_CATEGORY_REMOVED: m_pOwner->OnCategoriesRemoved(message.m_nInnerId); break;
      default: break;
    }
  }
  // Ignores the category passed in; only the number of calls matters to SendChanges.
  CModifyCategory* NewCategory(const CBaseCategory*) override {
    ++m_nPending;
    m_log.push_back("categories:new");
    return nullptr;
  }
  CModifyCategory* ModifyCategory(int32_t nId) override {
    m_log.push_back("categories:modify:" + Str(nId));
    return nullptr;
  }
  CModifyCategory* RemoveCategory(int32_t nId) override {
    m_log.push_back("categories:remove:" + Str(nId));
    return nullptr;
  }
  void Write(CZBBuffer& buffer) override { buffer.WriteUInt(static_cast<uint32_t>(m_ids.size())); }
  void SendChanges(int32_t nOwnerId, int64_t nTag) override {
    m_log.push_back("categories:send");
    // Sends one message per pending category, holding just the owner id: two NewCategory calls
    // give two MSG_CATEGORY_ADDED messages. The loop itself brings the count back to 0.
    for (; m_nPending > 0; --m_nPending) {
      std::unique_ptr<CMessage> pMessage = m_pData->NewRequest(MSG_CATEGORY_ADDED);
      pMessage->m_nInnerId = nTag;
      pMessage->WriteInt(nOwnerId);
      Send(m_pModule, std::move(pMessage));
    }
  }

 private:
  CBaseModule* m_pModule;
  CDataClient* m_pData;
  CCategoryContainerCallback* m_pOwner;
  CallLog& m_log;
  std::vector<int32_t> m_ids;
  uint32_t m_nPending = 0;
};

// A data client bound to ServerAddress() with live events and tracks of its own.
class CFakeDataClient : public CDataClient, public CRunsSubject, public CContainerFactory {
 public:
  explicit CFakeDataClient(CallLog& log) : m_log(log) {}
  ~CFakeDataClient() override {
    // Only the field lists need this step; events and tracks are released by the unique_ptr maps
    // that own them.
    for (auto& list : m_fields) list.DeleteAll();
  }

  // Addresses the request to m_server. The caller owns the message and still has to set the tag
  // and payload.
  std::unique_ptr<CMessage> NewRequest(uint16_t nMessageId) override {
    return std::make_unique<CMessage>(nMessageId, m_server);
  }
  bool IsBound() const override { return m_bBound; }
  CBaseEvent* FindEvent(int32_t nId) override {
    auto it = m_events.find(nId);
    return it == m_events.end() ? nullptr : it->second.get();
  }
  CBaseTrack* FindTrack(int32_t nId) override {
    auto it = m_tracks.find(nId);
    return it == m_tracks.end() ? nullptr : it->second.get();
  }
  // Valid kinds are 0 to 3; from 4 upwards the answer is null. The parameter is unsigned, so one
  // comparison covers the range.
  CObjectVector<CBaseField>* GetFieldList(uint32_t nListKind) override {
    return nListKind < 4 ? &m_fields[nListKind] : nullptr;
  }
  void NotifyPassingsCleared(CRun* pRun) override { m_log.push_back("client:passingscleared:" + Str(pRun->GetId())); }
  // Logs the run's current flag as 1 or 0 instead of its id, so a test can tell whether the flag
  // was set at the time of the call.
  void SetCurrentRun(CRun* pRun) override {
    m_log.push_back("client:currentrun:" + Str((pRun->GetFlags() & CBaseRun::kFlagCurrent) ? 1 : 0));
  }
  CRunsSubject& GetRunsSubject() override { return *this; }
  CContainerFactory& GetContainerFactory() override { return *this; }

  std::unique_ptr<CPassingList> CreatePassingList(CBaseModule* pModule, CDataClient* pData,
                                                  CPassingsSubject* pSubject) override {
    auto p = std::make_unique<CFakePassingList>(pModule, pData, pSubject, m_log);
    // Remembered before ownership leaves with the return value, so a test can reach the list
    // directly, for example to call Hold. The pointer is valid only as long as the list's new
    // owner keeps it.
    m_pLastPassings = p.get();
    return p;
  }
  std::unique_ptr<CCompetitorContainer> CreateCompetitorContainer(CBaseModule* pModule, CDataClient* pData,
                                                                  CCompetitorContainerCallback* pOwner) override {
    return std::make_unique<CFakeCompetitorContainer>(pModule, pData, pOwner, m_log);
  }
  std::unique_ptr<CAnnouncementContainer> CreateAnnouncementContainer(CBaseModule* pModule, CDataClient* pData,
                                                                      CAnnouncementContainerCallback* pOwner) override {
    return std::make_unique<CFakeAnnouncementContainer>(pModule, pData, pOwner, m_log);
  }
  std::unique_ptr<CCategoryContainer> CreateCategoryContainer(CBaseModule* pModule, CDataClient* pData,
                                                              CCategoryContainerCallback* pOwner) override {
    return std::make_unique<CFakeCategoryContainer>(pModule, pData, pOwner, m_log);
  }

  // Creates the event or replaces the one with the same id, which ends the life of the old object
  // and any reference to it. The returned reference lets the test set further values.
  CBaseEvent& AddEvent(int32_t nId, int32_t nParentId, int32_t nTrackId) {
    auto& p = m_events[nId];
    p = std::make_unique<CBaseEvent>();
    p->SetId(nId);
    p->SetParentId(nParentId);
    p->SetTrackId(nTrackId);
    return *p;
  }
  // Replaces an existing track of the same id, in the same way as AddEvent.
  CBaseTrack& AddTrack(int32_t nId) {
    auto& p = m_tracks[nId];
    p = std::make_unique<CBaseTrack>();
    p->SetId(nId);
    return *p;
  }

  CallLog& m_log;
  CModuleAddress m_server = ServerAddress();
  // A test can clear this to make IsBound report an unbound client.
  bool m_bBound = true;
  std::map<int32_t, std::unique_ptr<CBaseEvent>> m_events;
  std::map<int32_t, std::unique_ptr<CBaseTrack>> m_tracks;
  CObjectVector<CBaseField> m_fields[4];
  // The list created last; null until CreatePassingList has run.
  CFakePassingList* m_pLastPassings = nullptr;
};

// A run whose hooks write what they hear.
class CProbeRun : public CRun {
 public:
  // The CRun part is built before m_log and before these overrides take effect, so virtual calls
  // made during its construction are not logged here.
  CProbeRun(CBaseModule* pModule, CDataClient* pData, CallLog& log) : CRun(pModule, pData), m_log(log) {}

  // None of these overrides calls the CRun version; each one only logs. The lines read
  // "hook:<name>:<tag>", for example "hook:RunAdded:7" for tag 7.
  void RunAdded(int64_t nTag) override { Note("RunAdded", nTag); }
  // Receives no tag, so it logs the run's flags as they stand when the hook is called.
  void RunChanging() override { m_log.push_back("hook:RunChanging:flags=" + Str(m_nFlags)); }
  void RunChanged(int64_t nTag) override { Note("RunChanged", nTag); }
  void RangeAdded(CBaseRange* p, int64_t nTag) override { NoteRange("RangeAdded", p, nTag); }
  void RangeModified(CBaseRange* p, int64_t nTag) override { NoteRange("RangeModified", p, nTag); }
  void RangeRemoved(CBaseRange* p, int64_t nTag) override { NoteRange("RangeRemoved", p, nTag); }
  void AnnouncementsLoaded(int64_t nTag) override { Note("AnnouncementsLoaded", nTag); }
  void AnnouncementsAdded(int64_t nTag) override { Note("AnnouncementsAdded", nTag); }
  void AnnouncementsModified(int64_t nTag) override { Note("AnnouncementsModified", nTag); }
  void AnnouncementsRemoved(int64_t nTag) override { Note("AnnouncementsRemoved", nTag); }
  void CategoriesLoaded(int64_t nTag) override { Note("CategoriesLoaded", nTag); }
  void CategoriesAdded(int64_t nTag) override { Note("CategoriesAdded", nTag); }
  void CategoriesModified(int64_t nTag) override { Note("CategoriesModified", nTag); }
  void CategoriesRemoved(int64_t nTag) override { Note("CategoriesRemoved", nTag); }
  void CompetitorsAdded(int64_t nTag) override { Note("CompetitorsAdded", nTag); }
  void CompetitorsModified(int64_t nTag) override { Note("CompetitorsModified", nTag); }
  void CompetitorsRemoved(int64_t nTag) override { Note("CompetitorsRemoved", nTag); }

 private:
  void Note(const char* pszHook, int64_t nTag) { m_log.push_back(std::string("hook:") + pszHook + ":" + Str(nTag)); }
  // With the range's position in the run's list at the time of the call (-1: not there).
  void NoteRange(const char* pszHook, CBaseRange* p, int64_t nTag) {
    // Position comes before tag: a range first in the list with tag 7 gives "hook:RangeAdded:0:7".
    m_log.push_back(std::string("hook:") + pszHook + ":" + Str(FindRangePosition(p)) + ":" + Str(nTag));
  }
  CallLog& m_log;
};

// Observers of the run's subjects and of the client's runs, each writing "<name>:<kind>:<tag>".
class CProbeObserver : public CCompetitorsObserver,
                       public CAnnouncementsObserver,
                       public CCategoriesObserver,
                       public CRangesObserver,
                       public CRunsObserver,
                       public CPassingsObserver {
 public:
  // The name starts each line, so several observers can share one log and still be told apart.
  CProbeObserver(std::string strName, CallLog& log) : m_strName(std::move(strName)), m_log(log) {}
  void OnNotify(int32_t nKind, CCompetitorsSubject*, int64_t nTag) override { Note("competitors", nKind, nTag); }
  void OnNotify(int32_t nKind, CAnnouncementsSubject*, int64_t nTag) override { Note("announcements", nKind, nTag); }
  void OnNotify(int32_t nKind, CCategoriesSubject*, int64_t nTag) override { Note("categories", nKind, nTag); }
  // Adds the range's start to the line, and so needs a range that is not null.
  void OnNotify(int32_t nKind, CBaseRange* pRange, int64_t nTag) override {
    Note("ranges", nKind, nTag, ":" + Str(pRange->GetFrom()));
  }
  void OnNotify(int32_t nKind, CBaseRun* pRun, int64_t nTag) override {
    Note("runs", nKind, nTag, ":" + Str(pRun->GetId()));
  }
  // Adds the number of passings, or -1 for a null list, which keeps a whole load distinct from an
  // empty set of changes, logged as 0.
  void OnNotify(int32_t nKind, CObjectVector<CBasePassing>* pPassings, int64_t nTag) override {
    Note("passings", nKind, nTag, ":" + Str(pPassings ? pPassings->GetCount() : -1));
  }

 private:
  // The extra text is appended as it is and must bring its own colon: name "a", "runs", kind 2,
  // tag 7 and ":12" give "a:runs:2:7:12".
  void Note(const char* pszWhat, int32_t nKind, int64_t nTag, const std::string& strMore = std::string()) {
    m_log.push_back(m_strName + ":" + pszWhat + ":" + Str(nKind) + ":" + Str(nTag) + strMore);
  }
  std::string m_strName;
  CallLog& m_log;
};

// A message as the data client hands it to the run: positioned after the run id.
inline std::unique_ptr<CMessage> RunMessage(uint16_t nId, int32_t nRunId, int64_t nTag = 0) {
  // The run id is written first, so a test appends its payload to the returned message and then
  // calls AfterRunId before handing it over.
  auto p = std::make_unique<CMessage>(nId, 5, 0, 0);
  p->m_nInnerId = nTag;
  p->WriteInt(nRunId);
  return p;
}
// Goes back to the start and reads past the run id, leaving the payload next. Call it once the
// payload is complete; it returns the same message, so it can be used directly as an argument.
inline CMessage& AfterRunId(CMessage& message) {
  message.Rewind();
  message.GetInt();
  return message;
}

}  // namespace runtest
