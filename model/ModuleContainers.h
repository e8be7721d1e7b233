#pragma once
#include <cstdint>
#include <memory>

#include "foundation/ObjectVector.h"
#include "model/ModifyRecords.h"

// What the module-side objects of the model (the live run) call on the passing list and the
// three containers of the module-side data client. The data client implements them, and
// supplies them through its CContainerFactory; the model never creates one itself.
//
// Every message handed to these classes is positioned after the owner id (a run's id), which
// the data client read to route it; the handler reads the rest and does not delete the
// message. Records returned by the New/Modify/Remove operations belong to the container's
// pending-change queue until its SendChanges (or its destruction); callers fill them in and
// must not delete them. Everything runs on the thread of the module that owns the data client.

class CBaseAnnouncementContainer;
class CBaseCategory;
class CBaseCategoryContainer;
class CBaseCompetitorContainer;
class CBaseModule;
class CDataClient;
class CMessage;
class CModifyCategory;
class CModifyCompetitor;
class CPassingsSubject;
class CZBBuffer;

// The passings of a run's live copy, mirrored from the data manager, in ascending id order.
// It announces every change on the passings subject it was created with, and reads from that
// subject the run id (written in front of what it uploads) and the UTC flag (passed to the
// time-of-day calculation of every passing it reads).
class CPassingList {
 public:
  virtual ~CPassingList() = default;

  // Deletes every passing, without notification.
  virtual void DeleteAll() = 0;
  // MSG_RUN_PASSINGS (the whole set, announced as kind 0) or MSG_PASSINGS_ADDED (kind 1 with
  // the added passings): u32 count, then the passings. Passings whose kind bits (bits & 0x1C)
  // are 0x14 are dropped.
  virtual void OnPassingsAdded(CMessage& message) = 0;
  // MSG_PASSING_MODIFIED: u32 count, then the changed passings, applied to those held.
  virtual void OnPassingsModified(CMessage& message) = 0;
  // Empties the list and fills it with every passing (-1) or those of that competitor id.
  virtual void GetPassings(CObjectVector<CBasePassing>& passings, int32_t nCompetitorId) = 0;
  // Null at the end and for an empty list.
  virtual CBasePassing* GetFirstPassing() = 0;
  virtual CBasePassing* GetNextPassing() = 0;
  virtual CBasePassing* FindPassing(int32_t nId) = 0;
  virtual int GetPassingCount() = 0;

  // The pending passing changes: list 1 passings to add, list 2 passings to change.
  virtual CModifyPassingVector& GetChanges() = 0;
  // List 1 as one MSG_PASSINGS_ADDED, list 2 as one MSG_PASSING_MODIFIED (run id, count,
  // passings), each only when not empty; then the queue is cleared.
  virtual void SendChanges(int64_t nTag) = 0;
};

// The competitors of one run (or event), held while somebody observes them. After applying a
// received change it calls its owner's CCompetitorContainerCallback with the message's tag.
class CCompetitorContainer {
 public:
  virtual ~CCompetitorContainer() = default;

  // The competitors themselves, as the run's look-ups read them; null while the container
  // holds none of its own.
  virtual CBaseCompetitorContainer* GetBaseContainer() = 0;
  // MSG_RUN_SUBSCRIBE (its part of the answer: u32 count and the competitors),
  // MSG_COMPETITOR_ADDED, MSG_COMPETITOR_MODIFIED, MSG_COMPETITOR_REMOVED; other ids are
  // ignored.
  virtual void OnMessage(CMessage& message) = 0;
  // A new empty record to add.
  virtual CModifyCompetitor* NewCompetitor() = 0;
  // A copy of that competitor to change; null when there is none.
  virtual CModifyCompetitor* ModifyCompetitor(int32_t nId) = 0;
  // A removal record of that competitor; null (nothing recorded) when there is none.
  virtual CModifyCompetitor* RemoveCompetitor(int32_t nId) = 0;
  // u32 count, then each competitor's binary form.
  virtual void Write(CZBBuffer& buffer) = 0;
  // One message per non-empty list with the owner id and the tag, then the queue is cleared.
  virtual void SendChanges(int32_t nOwnerId, int64_t nTag) = 0;
};

// The announcements of one run (or merge), held while somebody observes them. It calls its
// owner's CAnnouncementContainerCallback: Loaded after a whole set, the others after one
// change, each with the message's tag.
class CAnnouncementContainer {
 public:
  virtual ~CAnnouncementContainer() = default;

  virtual CBaseAnnouncementContainer* GetBaseContainer() = 0;
  // MSG_RUN_SUBSCRIBE (u32 count, then id and announcement per entry), MSG_ANNOUNCEMENT_ADDED,
  // MSG_ANNOUNCEMENT_MODIFIED, MSG_ANNOUNCEMENT_REMOVED.
  virtual void OnMessage(CMessage& message) = 0;
  virtual CModifyAnnouncement* NewAnnouncement() = 0;
  virtual CModifyAnnouncement* ModifyAnnouncement(int32_t nId) = 0;
  virtual CModifyAnnouncement* RemoveAnnouncement(int32_t nId) = 0;
  // u32 count, then each announcement.
  virtual void Write(CZBBuffer& buffer) = 0;
  // One message per record: added and modified with the owner id and the announcement,
  // removed with the owner id and the announcement id; then the queue is cleared.
  virtual void SendChanges(int32_t nOwnerId, int64_t nTag) = 0;
};

// The categories of one run (or event or merge), held while somebody observes them. It calls
// its owner's CCategoryContainerCallback with the message's tag.
class CCategoryContainer {
 public:
  virtual ~CCategoryContainer() = default;

  virtual CBaseCategoryContainer* GetBaseContainer() = 0;
  // MSG_RUN_SUBSCRIBE (its part of the answer), MSG_CATEGORY_ADDED, MSG_CATEGORY_MODIFIED,
  // MSG_CATEGORY_REMOVED.
  virtual void OnMessage(CMessage& message) = 0;
  // A new record to add: a copy of the source, or the defaults (parent id -1) without one.
  virtual CModifyCategory* NewCategory(const CBaseCategory* pSource) = 0;
  virtual CModifyCategory* ModifyCategory(int32_t nId) = 0;
  virtual CModifyCategory* RemoveCategory(int32_t nId) = 0;
  virtual void Write(CZBBuffer& buffer) = 0;
  // One message per record, as for announcements; then the queue is cleared.
  virtual void SendChanges(int32_t nOwnerId, int64_t nTag) = 0;
};

// How the model gets the data client's passing lists and containers. Each takes the owning
// module (through which it sends), the data client (which addresses its requests) and what it
// reports to; the caller owns what it gets. Never null.
class CContainerFactory {
 public:
  virtual ~CContainerFactory() = default;

  virtual std::unique_ptr<CPassingList> CreatePassingList(CBaseModule* pModule, CDataClient* pData,
                                                          CPassingsSubject* pSubject) = 0;
  virtual std::unique_ptr<CCompetitorContainer> CreateCompetitorContainer(CBaseModule* pModule, CDataClient* pData,
                                                                          CCompetitorContainerCallback* pOwner) = 0;
  virtual std::unique_ptr<CAnnouncementContainer> CreateAnnouncementContainer(
      CBaseModule* pModule, CDataClient* pData, CAnnouncementContainerCallback* pOwner) = 0;
  virtual std::unique_ptr<CCategoryContainer> CreateCategoryContainer(CBaseModule* pModule, CDataClient* pData,
                                                                      CCategoryContainerCallback* pOwner) = 0;
};
