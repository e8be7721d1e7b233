#pragma once
#include <cstdint>
#include <memory>

#include "foundation/ObjectVector.h"
#include "model/BaseEvent.h"
#include "model/BaseMerge.h"
#include "model/BaseTrack.h"
#include "model/DataClient.h"
#include "model/ModifyCompetitor.h"
#include "model/ModifyMerge.h"
#include "model/ModifyRecords.h"
#include "model/ModuleContainers.h"

class CBaseModule;
class CData;
class CMessage;
class CZBBuffer;

// The module-side copies of the Data Manager's tracks, events and merges. Each is made by the
// owner's CDataComm with the owning module and the client, and belongs to the client.
//
// Every handler is given the message positioned after the object's id, which the client read
// to find the object. A record that does not decode whole changes nothing and is logged
// ("datamessage"). Hooks do nothing here and let a module's own classes react: the "Before"
// hooks run before a change is applied, the others after it and before the subjects are told,
// with the message's inner id (the tag). Everything runs on the owning module's thread.

class CSection;

// A timeline of a live track with the sections that enter and exit at it (links only).
class CTimeline : public CBaseTimeline {
 public:
  CObjectVector<CSection>& GetEnteringSections() { return m_entering; }
  CObjectVector<CSection>& GetExitingSections() { return m_exiting; }
  const CObjectVector<CSection>& GetEnteringSections() const { return m_entering; }
  const CObjectVector<CSection>& GetExitingSections() const { return m_exiting; }

 private:
  friend class CTrack;
  CObjectVector<CSection> m_entering;
  CObjectVector<CSection> m_exiting;
};

// A section of a live track with its entry and exit timeline, null when its id names none of
// the track's timelines.
class CSection : public CBaseSection {
 public:
  CTimeline* GetEntryTimeline() const { return m_pEntry; }
  CTimeline* GetExitTimeline() const { return m_pExit; }

 private:
  friend class CTrack;
  CTimeline* m_pEntry = nullptr;
  CTimeline* m_pExit = nullptr;
};

// The live track. Its timelines and sections are kept sorted by their order (equal orders by
// id, the order of the Data Manager's lists, so that a client that followed every change and
// one that read the track afresh hold the same order), and after
// every timeline or section message (and every read of the track) each section is linked
// afresh from its timeline ids: its two pointers and the timelines' entering and exiting
// lists. Then the derived lists are rebuilt from the links:
// - watched sections (section flag 0x04), in section order;
// - course sections: both timelines known and neither with a flag of 0x1c; a section's
//   course position is its place here (the track-section index);
// - pit sections: both timelines known and one of them with a flag of 0x1c; the pit position
//   likewise;
// a section in neither list has both positions 255. The timeline statistics follow: the
// track timelines (without flag 0x04) and the pit timelines (with it), the order of the first
// pit timeline and of the last track timeline with flag 0x20 (255 when none). Only then do the
// hooks run and the subjects hear.
//
// A timeline or section added again under a held id is the held one read in place (the
// change hooks run and kind 2 is told): one object per id. Unknown ids are ignored.
class CTrack : public CBaseTrack, public CTrackRequests {
 public:
  static constexpr uint8_t kPitTimeline = 0x04;
  static constexpr uint8_t kMarkedTimeline = 0x20;
  static constexpr uint8_t kTimelineKindMask = 0x1c;
  static constexpr uint8_t kWatchedSection = 0x04;
  static constexpr uint8_t kNoPosition = 255;
  enum { kWatchedList = 1, kCourseList = 2, kPitList = 3 };

  CTrack(CBaseModule* pModule, CData* pData);
  ~CTrack() override;

  // The record of an added track (snapshot, full list, MSG_TRACK_ADDED). Unless the message is
  // MSG_ALL_DATA, runs OnAdded and tells the client's tracks subject kind 1. True when it told.
  virtual bool ReadAdded(CMessage& message);
  // MSG_TRACK_MODIFIED and the timeline and section messages 35 to 40.
  virtual void OnMessage(CMessage& message);
  // One timeline (id and record) or section (one-byte id and record), of the snapshot, a full
  // list or MSG_TIMELINE_ADDED / MSG_SECTION_ADDED. Unless the message is MSG_ALL_DATA the
  // hooks run and the subject hears kind 1 (2 for a held one). False, nothing changed, when it
  // does not decode whole.
  virtual bool ReadTimeline(CMessage& message);
  virtual bool ReadSection(CMessage& message);
  // u32 count, then every timeline's or section's binary form in ascending id order.
  void WriteTimelines(CZBBuffer& buffer);
  void WriteSections(CZBBuffer& buffer);
  // The track's own pending changes, step 2 of CData::SendChanges: per timeline record a
  // MSG_TIMELINE_ADDED or MSG_TIMELINE_MODIFIED (track id, record) with inner id 0, then per
  // section record a MSG_SECTION_ADDED or MSG_SECTION_MODIFIED with the user value. Removals
  // go through RequestRemoveTimeline and RequestRemoveSection.
  virtual void CommitChanges(int64_t nTag);

  // Hooks, in this order.
  virtual void OnAdded(int64_t) {}
  virtual void OnBeforeChange() {}
  virtual void OnChanged(int64_t) {}
  virtual void OnTimelineAdded(CTimeline*, int64_t) {}
  virtual void OnBeforeTimelineChange(CTimeline*) {}
  virtual void OnTimelineChanged(CTimeline*, int64_t) {}
  virtual void OnTimelineRemoved(CTimeline*, int64_t) {}
  virtual void OnSectionAdded(CSection*, int64_t) {}
  virtual void OnBeforeSectionChange(CSection*, int64_t) {}
  virtual void OnSectionChanged(CSection*, int64_t) {}
  virtual void OnSectionRemoved(CSection*, int64_t) {}

  CTimeline* FindTimeline(uint32_t nId) const { return static_cast<CTimeline*>(CBaseTrack::FindTimeline(nId)); }
  CSection* FindSection(uint8_t nId) const { return static_cast<CSection*>(m_sections.Lookup(nId)); }
  // The sections in track order; null at the end.
  CSection* GetFirstSection();
  CSection* GetNextSection();
  CObjectVector<CBaseSection>& GetWatchedSections() { return m_sectionLists[kWatchedList]; }
  CObjectVector<CBaseSection>& GetCourseSections() { return m_sectionLists[kCourseList]; }
  CObjectVector<CBaseSection>& GetPitSections() { return m_sectionLists[kPitList]; }
  bool HasPitTimelines() const { return m_nPitTimelines != 0; }
  int GetTrackTimelineCount() const { return m_nTrackTimelines; }
  int GetPitTimelineCount() const { return m_nPitTimelines; }
  uint8_t GetFirstPitTimelineIndex() const { return m_nFirstPitOrder; }
  uint8_t GetFirstMarkedTimelineIndex() const { return m_nMarkedOrder; }

  // Change records; each belongs to its list until CommitChanges.
  CModifyTimeline* NewTimeline(const CBaseTimeline* pSource = nullptr) { return m_timelineChanges.AddNew(pSource); }
  CModifyTimeline* ModifyTimeline(const CBaseTimeline& timeline) { return m_timelineChanges.AddChanged(timeline); }
  CModifySection* NewSection(const CBaseSection* pSource = nullptr) { return m_sectionChanges.AddNew(pSource); }
  CModifySection* ModifySection(const CBaseSection& section) { return m_sectionChanges.AddChanged(section); }
  CModifyTimelineVector& GetTimelineChanges() { return m_timelineChanges; }
  CModifySectionVector& GetSectionChanges() { return m_sectionChanges; }
  bool HasPendingChanges() const { return !m_timelineChanges.IsEmpty() || !m_sectionChanges.IsEmpty(); }

  // Links every section afresh, then rebuilds the derived lists and the statistics.
  void Relink();
  // The timeline and section lists in order; equal orders in id order (the order in which a
  // snapshot lists them).
  void SortLists();

  CBaseModule* GetModule() const { return m_pModule; }
  CData* GetData() const { return m_pData; }

 protected:
  void OnTrackChanged(CMessage& message);
  void OnTimelineChange(CMessage& message);
  void OnTimelineRemove(CMessage& message);
  void OnSectionChange(CMessage& message);
  void OnSectionRemove(CMessage& message);

  CBaseModule* m_pModule;
  CData* m_pData;
  int m_nTrackTimelines = 0;
  int m_nPitTimelines = 0;
  uint8_t m_nFirstPitOrder = kNoPosition;
  uint8_t m_nMarkedOrder = kNoPosition;
  CModifyTimelineVector m_timelineChanges;
  CModifySectionVector m_sectionChanges;
};

// The live event. Its competitors and categories are held only while somebody observes them:
// the first competitors or categories observer creates both containers and subscribes
// (MSG_EVENT_SUBSCRIBE), the last one leaving releases them (MSG_EVENT_RELEASE) and deletes
// them. An observer that arrives while the containers exist is told kind 0 at once with the
// tag 0x7FFFFFFFFFFFFFFF; a first observer hears kind 1 (competitors) and kind 0 (categories)
// when the reply comes. An event deleted while it is followed and the client is bound (a full
// list replaces it) releases its subscription first, so the Data Manager does not keep it.
//
// The subscription reply is read whole before either container changes. Competitor and
// category broadcasts go to the containers (MirrorContainers.h) while the event is followed
// and are ignored otherwise; the containers call back here, which runs the hook and tells the
// subject with the message's tag.
class Cevent : public CBaseEvent {
 public:
  Cevent(CBaseModule* pModule, CData* pData);
  ~Cevent() override;

  // As CTrack::ReadAdded, for events.
  virtual bool ReadAdded(CMessage& message);
  // MSG_EVENT_MODIFIED, the subscription reply, and the competitor and category broadcasts.
  virtual void OnMessage(CMessage& message);
  // Step 4 of CData::SendChanges: the competitor container's changes, then the category
  // container's, with the event id as owner; nothing while not followed.
  virtual void CommitChanges(int64_t nTag);

  // Hooks, in this order; then the categories observer operations and the subscription.
  virtual void OnAdded(int64_t) {}
  virtual void OnBeforeChange() {}
  virtual void OnChanged(int64_t) {}
  virtual void OnCategoryListLoaded(int64_t) {}
  virtual void OnCategoryListAdded(int64_t) {}
  virtual void OnCategoryListModified(int64_t) {}
  virtual void OnCategoryListRemoved(int64_t) {}
  virtual void OnCompetitorListAdded(int64_t) {}
  virtual void OnCompetitorListModified(int64_t) {}
  virtual void OnCompetitorListRemoved(int64_t) {}
  // The observer joins the categories subject's list (without a link back: it must be
  // detached before it goes), then the subscription is updated.
  virtual void AttachCategoriesObserver(CCategoriesObserver* pObserver);
  virtual void DetachCategoriesObserver(CCategoriesObserver* pObserver);
  virtual void UpdateSubscription();

  // The containers the event creates when followed (the client's, through its factory).
  virtual std::unique_ptr<CCompetitorContainer> NewCompetitorContainer();
  virtual std::unique_ptr<CCategoryContainer> NewCategoryContainer();
  // Hands a broadcast (or its part of the reply) to the container; nothing while not followed.
  virtual void OnCompetitorMessage(CMessage& message);
  virtual void OnCategoryMessage(CMessage& message);

  bool IsFollowed() const { return m_bFollowed; }
  CCompetitorContainer* GetModuleCompetitorContainer() const { return m_pCompetitorContainer.get(); }
  CCategoryContainer* GetModuleCategoryContainer() const { return m_pCategoryContainer.get(); }
  CBaseCategory* FindCategory(int32_t nId) const;
  // The categories in ascending id order; null at the end and while not followed.
  CBaseCategory* GetFirstCategory();
  CBaseCategory* GetNextCategory();
  // u32 count and the items; nothing while not followed.
  void WriteCompetitors(CZBBuffer& buffer);
  void WriteCategories(CZBBuffer& buffer);

  // Change records through the containers; null (nothing recorded) while not followed.
  CModifyCompetitor* NewCompetitor();
  CModifyCompetitor* ModifyCompetitor(int32_t nId);
  CModifyCompetitor* RemoveCompetitor(int32_t nId);
  CModifyCategory* NewCategory(const CBaseCategory* pSource);
  CModifyCategory* ModifyCategory(int32_t nId);
  // Removal records for every competitor of the category, then for the category itself; null
  // and nothing recorded when the category is not held (so an unknown id takes no
  // competitors with it).
  CModifyCategory* RemoveCategory(int32_t nId);

  // The competitors subject: an observer joins or leaves, then the subscription is updated.
  void AddObserver(CCompetitorsObserver* pObserver) override;
  int RemoveObserver(CCompetitorsObserver* pObserver) override;

  // The container callbacks: the hook, then the subject with the tag.
  void OnCompetitorsAdded(int64_t nTag) override;
  void OnCompetitorsModified(int64_t nTag) override;
  void OnCompetitorsRemoved(int64_t nTag) override;
  void OnCategoriesLoaded(int64_t nTag) override;
  void OnCategoriesAdded(int64_t nTag) override;
  void OnCategoriesModified(int64_t nTag) override;
  void OnCategoriesRemoved(int64_t nTag) override;

  CBaseModule* GetModule() const { return m_pModule; }
  CData* GetData() const { return m_pData; }

 protected:
  void OnEventChanged(CMessage& message);
  void OnSubscribeReply(CMessage& message);
  bool HasObservers() const;
  void SendRequest(uint16_t nMessageId);
  void DeleteContainers();

  CBaseModule* m_pModule;
  CData* m_pData;
  bool m_bFollowed = false;
  std::unique_ptr<CCompetitorContainer> m_pCompetitorContainer;
  std::unique_ptr<CCategoryContainer> m_pCategoryContainer;
};

// The live merge. Its rows, announcements and categories are held only while somebody
// observes the rows, announcements or categories: the first observer creates both containers
// and subscribes (MSG_MERGE_SUBSCRIBE), the last one leaving releases them
// (MSG_MERGE_RELEASE), deletes them and empties the rows. No observer is called when it
// arrives. A merge deleted while it is followed and the client is bound releases first, as an
// event does.
//
// The rows are held by row id and in the order they were read. While a message is applied,
// GetTouchedRows holds the rows it added or changed and GetRemovedRows those it removed; both
// are empty again afterwards. An add for a held row reads it in place (kind 2 after the kind 1
// of the new ones); a change reads every held row and skips (and logs) an id not held, telling
// kind 2 once when any was read. The merge is linked to the client's event of its event id and
// to the track of that event's root event after every read (both null when missing).
class CMerge : public CBaseMerge {
 public:
  CMerge(CBaseModule* pModule, CData* pData);
  ~CMerge() override;

  // As CTrack::ReadAdded, for merges.
  virtual bool ReadAdded(CMessage& message);
  // MSG_MERGE_MODIFIED, the subscription reply, the row broadcasts (83 to 85), the
  // announcement and category broadcasts.
  virtual void OnMessage(CMessage& message);
  // Step 8 of CData::SendChanges: the announcement and category containers' changes (merge id
  // as owner) while followed, then one MSG_MERGE_ROWS_ADDED, MSG_MERGE_ROWS_MODIFIED (merge
  // id, i32 count, each record's change form) and MSG_MERGE_ROWS_REMOVED (merge id, i32
  // count, row ids), each only when not empty, all with the user value.
  virtual void CommitChanges(int64_t nTag);

  // Hooks, in this order; then the categories observer operations and the subscription.
  virtual void OnAdded(int64_t) {}
  virtual void OnBeforeChange() {}
  virtual void OnChanged(int64_t) {}
  virtual void OnRowsAdded(int64_t) {}
  virtual void OnRowsModified(int64_t) {}
  virtual void OnRowsRemoved(int64_t) {}
  virtual void OnAnnouncementListAdded(int64_t) {}
  virtual void OnAnnouncementListModified(int64_t) {}
  virtual void OnAnnouncementListRemoved(int64_t) {}
  virtual void OnCategoryListLoaded(int64_t) {}
  virtual void OnCategoryListAdded(int64_t) {}
  virtual void OnCategoryListModified(int64_t) {}
  virtual void OnCategoryListRemoved(int64_t) {}
  virtual void AttachCategoriesObserver(CCategoriesObserver* pObserver);
  virtual void DetachCategoriesObserver(CCategoriesObserver* pObserver);
  virtual void UpdateSubscription();

  virtual std::unique_ptr<CAnnouncementContainer> NewAnnouncementContainer();
  virtual std::unique_ptr<CCategoryContainer> NewCategoryContainer();
  virtual void OnAnnouncementMessage(CMessage& message);
  virtual void OnCategoryMessage(CMessage& message);

  // u32 count, then per row its id and record: into the map and the row list, without
  // notification (a held row is read in place). False, nothing changed, when it does not
  // decode whole.
  bool ReadRows(CMessage& message);
  // u32 count, then every row's binary form in ascending id order.
  void WriteRows(CZBBuffer& buffer);
  void WriteAnnouncements(CZBBuffer& buffer);
  void WriteCategories(CZBBuffer& buffer);
  // Empties the row list and deletes every row.
  void ClearRowVector();

  bool IsFollowed() const { return m_bFollowed; }
  CAnnouncementContainer* GetModuleAnnouncementContainer() const { return m_pAnnouncementContainer.get(); }
  CCategoryContainer* GetModuleCategoryContainer() const { return m_pCategoryContainer.get(); }
  CBaseCategoryContainer* GetCategoryContainer() const { return m_pCategories; }
  CBaseCategory* FindCategory(int32_t nId) const;
  CBaseCategory* GetFirstCategory();
  CBaseCategory* GetNextCategory();
  CBaseMergeRow* FindRow(int32_t nId) const { return m_rows.Lookup(static_cast<uint32_t>(nId)); }
  CObjectVector<CBaseMergeRow>& GetRowVector() { return m_rowLists[0]; }
  CObjectVector<CBaseMergeRow>& GetTouchedRows() { return m_rowLists[1]; }
  CObjectVector<CBaseMergeRow>& GetRemovedRows() { return m_rowLists[2]; }

  // Change records. Rows: a new empty record; a copy of a held row (null, nothing recorded,
  // for a row not held). Announcements and categories through the containers: null while not
  // followed.
  CModifyMergeRow* NewRow() { return m_rowChanges.AddNew(); }
  CModifyMergeRow* ModifyRow(int32_t nRowId);
  CModifyMergeRow* RemoveRow(int32_t nRowId);
  CModifyMergeRowVector& GetRowChanges() { return m_rowChanges; }
  CModifyAnnouncement* NewAnnouncement();
  CModifyAnnouncement* ModifyAnnouncement(int32_t nId);
  CModifyAnnouncement* RemoveAnnouncement(int32_t nId);
  CModifyCategory* NewCategory(const CBaseCategory* pSource = nullptr);
  CModifyCategory* ModifyCategory(int32_t nId);
  CModifyCategory* RemoveCategory(int32_t nId);

  // Event and track links from the event id.
  void Link();

  // The rows and announcements subjects: an observer joins or leaves, then the subscription
  // is updated.
  void AddObserver(CMergeRowsObserver* pObserver) override;
  int RemoveObserver(CMergeRowsObserver* pObserver) override;
  void AddObserver(CAnnouncementsObserver* pObserver) override;
  int RemoveObserver(CAnnouncementsObserver* pObserver) override;

  // The container callbacks: the hook, then the subject with the tag. A loaded announcement
  // set tells nobody.
  void OnAnnouncementsAdded(int64_t nTag) override;
  void OnAnnouncementsModified(int64_t nTag) override;
  void OnAnnouncementsRemoved(int64_t nTag) override;
  void OnCategoriesLoaded(int64_t nTag) override;
  void OnCategoriesAdded(int64_t nTag) override;
  void OnCategoriesModified(int64_t nTag) override;
  void OnCategoriesRemoved(int64_t nTag) override;

  CBaseModule* GetModule() const { return m_pModule; }
  CData* GetData() const { return m_pData; }

 protected:
  void OnMergeChanged(CMessage& message);
  void OnSubscribeReply(CMessage& message);
  void OnRowsAddedMessage(CMessage& message);
  void OnRowsModifiedMessage(CMessage& message);
  void OnRowsRemovedMessage(CMessage& message);
  bool HasObservers() const;
  void SendRequest(uint16_t nMessageId);
  void DeleteContainers();

  CBaseModule* m_pModule;
  CData* m_pData;
  bool m_bFollowed = false;
  std::unique_ptr<CAnnouncementContainer> m_pAnnouncementContainer;
  std::unique_ptr<CCategoryContainer> m_pCategoryContainer;
  CBaseCategoryContainer* m_pCategories = nullptr;
  CModifyMergeRowVector m_rowChanges;
};
