#pragma once
#include <cstdint>

#include "model/BaseAnnouncementContainer.h"
#include "model/BaseCategoryContainer.h"
#include "model/BaseCompetitorContainer.h"
#include "model/ContainerCallbacks.h"
#include "model/ModifyCompetitor.h"
#include "model/ModifyRecords.h"
#include "model/ModuleContainers.h"

class CBaseModule;
class CDataClient;
class CMessage;
class CZBBuffer;

// The data client's containers of an event's, run's or merge's competitors, announcements and
// categories, which the owner creates for its first observer and deletes after the last. Each
// is the shared container base (the map by id, the touched and removed lists, the look-ups)
// with the handling of the Data Manager's broadcasts, a queue of change records and the
// owner's callback, through which the owner runs its hooks and tells its subjects.
//
// Every handler is given the message after the owner id (or after the owner's own part of a
// subscription reply) and reads its part whole before anything changes: a part that does not
// decode, or whose count claims more entries than its bytes can hold, changes nothing, calls
// nobody, fails the stream (so the parts after it are dropped too) and is logged
// ("datamessage"). The touched and removed lists hold what the message added, changed or
// removed while the callback runs, and are empty once the handler returns.
//
// One object per id: an announcement or category that arrives again (an add or a load) is
// read in place, never held twice, so no pointer an observer keeps goes stale. A competitor
// that arrives again in an add or load is kept as held, as the Data Manager's own copy was
// announced by the change that made it.
//
// Uploads carry the user value as inner id and go only while the client is bound; unbound,
// the records wait. Everything runs on the owning module's thread. The module, the client and
// the owner must outlive the container.

class CDataCompetitorContainer : public CCompetitorContainer, public CBaseCompetitorContainer {
 public:
  CDataCompetitorContainer(CBaseModule* pModule, CDataClient* pData, CCompetitorContainerCallback* pOwner);
  ~CDataCompetitorContainer() override;

  CBaseCompetitorContainer* GetBaseContainer() override { return this; }
  // Loads (51, 73) and MSG_COMPETITOR_ADDED: u32 count, then id and competitor per entry; the
  // owner hears OnCompetitorsAdded, also when every entry was held already.
  // MSG_COMPETITOR_MODIFIED: u32 count, id and competitor per entry; every held one is read
  // in place, one the container does not hold is skipped and logged; the owner hears
  // OnCompetitorsModified once when any was read.
  // MSG_COMPETITOR_REMOVED: u32 count, then ids; the owner hears OnCompetitorsRemoved while
  // the removed ones are still readable in the removed list.
  // The transponder index is rebuilt after every change, before the owner hears of it.
  void OnMessage(CMessage& message) override;
  CModifyCompetitor* NewCompetitor() override { return m_changes.AddNew(); }
  CModifyCompetitor* ModifyCompetitor(int32_t nId) override;
  CModifyCompetitor* RemoveCompetitor(int32_t nId) override;
  void Write(CZBBuffer& buffer) override;
  // One MSG_COMPETITOR_ADDED and one MSG_COMPETITOR_MODIFIED for the whole list (owner id,
  // u32 count, the records), one MSG_COMPETITOR_REMOVED (owner id, u32 count, the ids); each
  // only when not empty.
  void SendChanges(int32_t nOwnerId, int64_t nTag) override;

  // Whether the load part at the cursor decodes whole; the cursor is left where it was.
  static bool CheckPart(CMessage& message);
  // Walks the load part: the cursor ends after it, or the stream fails.
  static bool SkipPart(CMessage& message);
  CModifyCompetitorVector& GetChanges() { return m_changes; }

 private:
  void OnAdded(CMessage& message);
  void OnModified(CMessage& message);
  void OnRemoved(CMessage& message);

  CBaseModule* m_pModule;
  CDataClient* m_pData;
  CCompetitorContainerCallback* m_pOwner;
  CModifyCompetitorVector m_changes;
};

class CDataAnnouncementContainer : public CAnnouncementContainer, public CBaseAnnouncementContainer {
 public:
  CDataAnnouncementContainer(CBaseModule* pModule, CDataClient* pData, CAnnouncementContainerCallback* pOwner);
  ~CDataAnnouncementContainer() override;

  CBaseAnnouncementContainer* GetBaseContainer() override { return this; }
  // Loads (73, 86): u32 count, then id and announcement per entry; OnAnnouncementsLoaded.
  // 70: id and announcement: OnAnnouncementsAdded (OnAnnouncementsModified when the id was
  // held and the announcement was read in place). 71: a held one read in place,
  // OnAnnouncementsModified. 72: a held one is in the removed list during
  // OnAnnouncementsRemoved, then deleted. An id not held (71, 72) changes nothing and calls
  // nobody.
  void OnMessage(CMessage& message) override;
  CModifyAnnouncement* NewAnnouncement() override { return m_changes.AddNew(); }
  CModifyAnnouncement* ModifyAnnouncement(int32_t nId) override;
  CModifyAnnouncement* RemoveAnnouncement(int32_t nId) override;
  void Write(CZBBuffer& buffer) override;
  // Per record, in list order: MSG_ANNOUNCEMENT_ADDED and MSG_ANNOUNCEMENT_MODIFIED (owner id,
  // the record), MSG_ANNOUNCEMENT_REMOVED (owner id, announcement id).
  void SendChanges(int32_t nOwnerId, int64_t nTag) override;

  static bool CheckPart(CMessage& message);
  static bool SkipPart(CMessage& message);
  CModifyAnnouncementVector& GetChanges() { return m_changes; }

 private:
  CBaseModule* m_pModule;
  CDataClient* m_pData;
  CAnnouncementContainerCallback* m_pOwner;
  CModifyAnnouncementVector m_changes;
};

class CDataCategoryContainer : public CCategoryContainer, public CBaseCategoryContainer {
 public:
  CDataCategoryContainer(CBaseModule* pModule, CDataClient* pData, CCategoryContainerCallback* pOwner);
  ~CDataCategoryContainer() override;

  CBaseCategoryContainer* GetBaseContainer() override { return this; }
  // As the announcements: loads 51, 73 and 86, then 305, 306 and 307.
  void OnMessage(CMessage& message) override;
  // A copy of the source whose parent id is the source's id, or the defaults (parent -1).
  CModifyCategory* NewCategory(const CBaseCategory* pSource) override;
  CModifyCategory* ModifyCategory(int32_t nId) override;
  CModifyCategory* RemoveCategory(int32_t nId) override;
  void Write(CZBBuffer& buffer) override;
  // Per record, in list order: MSG_CATEGORY_ADDED and MSG_CATEGORY_MODIFIED (owner id, the
  // record with its primes), MSG_CATEGORY_REMOVED (owner id, category id).
  void SendChanges(int32_t nOwnerId, int64_t nTag) override;

  static bool CheckPart(CMessage& message);
  static bool SkipPart(CMessage& message);
  CModifyCategoryVector& GetChanges() { return m_changes; }

 private:
  CBaseModule* m_pModule;
  CDataClient* m_pData;
  CCategoryContainerCallback* m_pOwner;
  CModifyCategoryVector m_changes;
};
