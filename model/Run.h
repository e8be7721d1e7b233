#pragma once
#include <cstdint>
#include <memory>

#include "model/BaseRun.h"
#include "model/ModifyRecords.h"
#include "model/ModuleContainers.h"

class CBaseModule;
class CBaseTimeline;
class CDataClient;
class CMessage;

// A module's live copy of one run, kept by the module-side data client for every run of the
// data manager. It applies the data manager's run messages to this copy, announces them on
// its subjects and on the client's runs subject, loads the run's passings on demand, queues
// range changes, and holds the run's competitor, announcement and category containers while
// anybody observes the competitors, announcements or categories.
//
// The virtual operations after CBaseRun's are, in order: the hooks RunAdded to ExtraHookB,
// which do nothing here and let a derived class (the result manager's run and result table)
// react to every change, then AddCategoriesObserver, RemoveCategoriesObserver and
// UpdateContainers. Hooks are called after the change is applied (RunChanging before it;
// RangeRemoved while the range is still in the list), before the subjects are notified, with
// the tag of the data manager's message.
//
// Requests go out through the module's KernelSendMessage, addressed by the data client. The
// module and the data client must outlive the run. Everything runs on the module's thread.
class CRun : public CBaseRun {
 public:
  CRun(CBaseModule* pModule, CDataClient* pData);
  // Frees the containers and the passings. While the data client is bound, a run that still
  // follows its containers or its passings tells the data manager (MSG_RUN_RELEASE,
  // MSG_RUN_PASSINGS_RELEASE) first, so a run dropped from the client's list does not stay
  // subscribed there.
  ~CRun() override;

  // The run's passing list, in ascending id order.
  CBasePassing* GetFirstPassing() override;
  CBasePassing* GetNextPassing() override;
  CBasePassing* FindPassing(int32_t nId) override;
  int GetPassingCount() override;

  // Hooks.
  virtual void RunAdded(int64_t) {}
  virtual void RunChanging() {}
  virtual void RunChanged(int64_t) {}
  virtual void RangeAdded(CBaseRange*, int64_t) {}
  virtual void RangeModified(CBaseRange*, int64_t) {}
  virtual void RangeRemoved(CBaseRange*, int64_t) {}
  virtual void AnnouncementsLoaded(int64_t) {}
  virtual void AnnouncementsAdded(int64_t) {}
  virtual void AnnouncementsModified(int64_t) {}
  virtual void AnnouncementsRemoved(int64_t) {}
  virtual void CategoriesLoaded(int64_t) {}
  virtual void CategoriesAdded(int64_t) {}
  virtual void CategoriesModified(int64_t) {}
  virtual void CategoriesRemoved(int64_t) {}
  virtual void CompetitorsAdded(int64_t) {}
  virtual void CompetitorsModified(int64_t) {}
  virtual void CompetitorsRemoved(int64_t) {}
  virtual void Recalculate() {}
  virtual void ExtraHookA(uint32_t, uint32_t, uint32_t) {}
  virtual void ExtraHookB(uint32_t, uint32_t, uint32_t) {}

  // Puts the observer into the categories subject's list only (its own list is not touched,
  // so it must be removed again before it is destroyed), then updates the containers; an
  // observer arriving while the containers exist is told kind 0 at once.
  virtual void AddCategoriesObserver(CCategoriesObserver* pObserver);
  virtual void RemoveCategoriesObserver(CCategoriesObserver* pObserver);
  // Creates the containers and subscribes to them (MSG_RUN_SUBSCRIBE) when the competitors,
  // announcements or categories have an observer and the containers do not exist; releases
  // them (MSG_RUN_RELEASE) and frees them when none has one and they exist.
  virtual void UpdateContainers();

  // The competitors and announcements subjects: the base list operation, then the container
  // update; an observer arriving while the containers exist is told kind 0 at once.
  void AddCompetitorsObserver(CCompetitorsObserver* pObserver);
  int RemoveCompetitorsObserver(CCompetitorsObserver* pObserver);
  void AddAnnouncementsObserver(CAnnouncementsObserver* pObserver);
  int RemoveAnnouncementsObserver(CAnnouncementsObserver* pObserver);

  // Messages from the data client, positioned after the run id.
  // A run that is added or arrives in the snapshot: reads it, links it, and unless the
  // message is MSG_ALL_DATA runs RunAdded and announces it as added. True when it announced.
  // A record that does not decode changes nothing and announces nothing.
  bool OnRunAdded(CMessage& message);
  // Every run message of the data manager; a message for a container that does not exist,
  // or one that does not decode, is dropped whole.
  void OnMessage(CMessage& message);
  // The handlers OnMessage dispatches to. A range added by a MSG_ALL_DATA message is filed
  // without hook or notification; a range position outside the list is ignored.
  void OnRunChanged(CMessage& message);
  void OnRangeAdded(CMessage& message);
  void OnRangeChanged(CMessage& message);
  void OnRangeRemoved(CMessage& message);
  // The answer to RequestPassings; ignored when nothing was requested.
  void OnPassingsLoaded(CMessage& message);
  // Ignored while the passings are not loaded.
  void OnPassingsAdded(CMessage& message);
  void OnPassingsModified(CMessage& message);

  // Ranges.
  // A record of the range in the changed list of the range queue, knowing the range's
  // position; null when the range is not in the list.
  CModifyRange* ModifyRange(CBaseRange* pRange);
  // Asks the data manager to remove the range (MSG_RANGE_REMOVED with its position); the list
  // changes when the broadcast comes back. A range not in the list sends nothing. (Hides
  // CBaseRun::RemoveRange, which deletes at once.)
  void RemoveRange(CBaseRange* pRange);
  // The range queue: a MSG_RANGE_ADDED per new record, a MSG_RANGE_MODIFIED per changed one,
  // all with the tag; records to remove are dropped unsent; then the queue is empty.
  void CommitRangeChanges(int64_t nTag);
  CModifyRangeVector& GetRangeChanges() { return m_rangeChanges; }

  // Passings.
  // Asks once for the run's passings (MSG_RUN_PASSINGS); a second call before the answer or
  // a release sends nothing.
  void RequestPassings();
  // Stops following the passings (MSG_RUN_PASSINGS_RELEASE) and drops them, when requested
  // or loaded.
  void ReleasePassings();
  // Drops every passing, marks them not loaded and tells the data client.
  void ResetPassings();
  bool ArePassingsLoaded() const { return m_bPassingsLoaded; }
  bool ArePassingsRequested() const { return m_bPassingsRequested; }
  void FindPassings(CObjectVector<CBasePassing>& passings, int32_t nCompetitorId);
  // An empty record of a passing to add.
  CModifyPassing* NewPassing();
  // A copy of the passing to change, the members only the binary form carries included; null
  // when the list holds no passing with that id.
  CModifyPassing* ModifyPassing(int32_t nId);

  // Containers and their records. Without the container concerned the records are null and
  // the operations do nothing.
  void CreateCompetitorContainer();
  void CreateAnnouncementContainer();
  void CreateCategoryContainer();
  bool HasContainers() const { return m_pCompetitorContainer != nullptr; }
  CCompetitorContainer* GetModuleCompetitorContainer() const { return m_pCompetitorContainer.get(); }
  CAnnouncementContainer* GetModuleAnnouncementContainer() const { return m_pAnnouncementContainer.get(); }
  CCategoryContainer* GetModuleCategoryContainer() const { return m_pCategoryContainer.get(); }
  void OnCompetitorMessage(CMessage& message);
  void OnAnnouncementMessage(CMessage& message);
  void OnCategoryMessage(CMessage& message);

  CModifyCompetitor* NewCompetitor();
  CModifyCompetitor* ModifyCompetitor(int32_t nId);
  CModifyCompetitor* RemoveCompetitor(int32_t nId);
  void WriteCompetitors(CZBBuffer& buffer);
  CModifyAnnouncement* NewAnnouncement();
  CModifyAnnouncement* ModifyAnnouncement(int32_t nId);
  CModifyAnnouncement* RemoveAnnouncement(int32_t nId);
  void WriteAnnouncements(CZBBuffer& buffer);
  CModifyCategory* NewCategory(const CBaseCategory* pSource);
  CModifyCategory* ModifyCategory(int32_t nId);
  // Removal records for every competitor of that category, then for the category itself.
  // Nothing is recorded, and the result is null, when the category container does not hold
  // the category: an unknown id (or -1) never takes competitors with it.
  CModifyCategory* RemoveCategory(int32_t nId);
  void WriteCategories(CZBBuffer& buffer);
  // The categories in ascending id order, with the category container's cursor; null at the
  // end and without the container. (FindCategory is the base run's.)
  CBaseCategory* GetFirstCategory();
  CBaseCategory* GetNextCategory();

  // Sends every pending change of the run, each message with the tag: the passings, the
  // ranges, then the announcement, competitor and category containers' changes.
  void CommitChanges(int64_t nTag);

  // Event link: the client's event of the run's event id; track link: the track of that
  // event's root event. Either is null when the client holds none.
  void LinkEvent();
  // The timeline of the run's track with that id; null without track or timeline.
  CBaseTimeline* FindTimeline(uint32_t nId) const;

  uint32_t GetPassingsRunId() const { return CPassingsSubject::GetRunId(); }
  void SetPassingsRunId(uint32_t nId) { CPassingsSubject::SetRunId(nId); }
  bool GetPassingsFlag() const { return CPassingsSubject::IsUtc(); }
  // The passings subject's flag. (Hides CBaseRun::SetPassingsFlag, which sets a run flag.)
  void SetPassingsFlag(bool bUtc) { CPassingsSubject::SetUtc(bUtc); }

  CBaseModule* GetModule() const { return m_pModule; }
  CDataClient* GetDataClient() const { return m_pData; }

  // The container callbacks: the hook, then the subject's notification with the tag.
  void OnCompetitorsAdded(int64_t nTag) override;
  void OnCompetitorsModified(int64_t nTag) override;
  void OnCompetitorsRemoved(int64_t nTag) override;
  void OnAnnouncementsLoaded(int64_t nTag) override;
  void OnAnnouncementsAdded(int64_t nTag) override;
  void OnAnnouncementsModified(int64_t nTag) override;
  void OnAnnouncementsRemoved(int64_t nTag) override;
  void OnCategoriesLoaded(int64_t nTag) override;
  void OnCategoriesAdded(int64_t nTag) override;
  void OnCategoriesModified(int64_t nTag) override;
  void OnCategoriesRemoved(int64_t nTag) override;

  // The subjects' add and remove operations; those of the ranges and results subjects stay the
  // base ones.
  using CRangesSubject::AddObserver;
  using CRangesSubject::RemoveObserver;
  using CResultsSubject::AddObserver;
  using CResultsSubject::RemoveObserver;
  void AddObserver(CCompetitorsObserver* pObserver) override { AddCompetitorsObserver(pObserver); }
  int RemoveObserver(CCompetitorsObserver* pObserver) override { return RemoveCompetitorsObserver(pObserver); }
  void AddObserver(CAnnouncementsObserver* pObserver) override { AddAnnouncementsObserver(pObserver); }
  int RemoveObserver(CAnnouncementsObserver* pObserver) override { return RemoveAnnouncementsObserver(pObserver); }

 protected:
  // Frees the three containers (announcements, categories, competitors) without a message.
  void DeleteContainers();
  // Sends a request built by the data client.
  void Send(std::unique_ptr<CMessage> pMessage);
  // A request with the run id as its payload.
  void SendRunRequest(uint16_t nMessageId);
  bool HasContainerObservers() const;

  CBaseModule* m_pModule;
  CDataClient* m_pData;
  std::unique_ptr<CPassingList> m_pPassings;
  bool m_bPassingsLoaded = false;
  bool m_bPassingsRequested = false;
  CModifyRangeVector m_rangeChanges;
  std::unique_ptr<CCompetitorContainer> m_pCompetitorContainer;
  std::unique_ptr<CAnnouncementContainer> m_pAnnouncementContainer;
  std::unique_ptr<CCategoryContainer> m_pCategoryContainer;
};
