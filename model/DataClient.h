#pragma once
#include <cstdint>
#include <memory>

#include "foundation/ObjectVector.h"
#include "model/ModifyRecords.h"

class CBaseEvent;
class CBaseModule;
class CBaseField;
class CBaseTrack;
class CContainerFactory;
class CMessage;
class CRun;
class CRunsSubject;

// The module-side data client as the model's live objects (the run, the track's requests)
// use it. The data client (CData) derives from it and implements the pure operations; the
// field-definition queue and the walk to a root event are the model's own and come with it.
//
// Everything runs on the thread of the module that owns the data client. A live run calls
// IsBound and NewRequest from its destructor, so the client deletes its runs while it is still
// whole: from its own destructor or clearing, never from a base class's destructor.
class CDataClient {
 public:
  CDataClient() = default;
  CDataClient(const CDataClient&) = delete;
  CDataClient& operator=(const CDataClient&) = delete;
  virtual ~CDataClient();

  // A new request with that id addressed to the bound data manager, with an empty payload;
  // the caller appends the payload, may set the inner id (the tag) and sends it through the
  // owning module. Unbound, it goes nowhere the kernel delivers. Never null.
  virtual std::unique_ptr<CMessage> NewRequest(uint16_t nMessageId) = 0;
  // Whether a data manager is bound: requests reach it.
  virtual bool IsBound() const = 0;
  // The client's live event or track with that id; null when it holds none.
  virtual CBaseEvent* FindEvent(int32_t nId) = 0;
  virtual CBaseTrack* FindTrack(int32_t nId) = 0;
  // The field definitions of a list kind (0 tracks, 1 events, 2 runs, 3 merges); null for
  // any other kind.
  virtual CObjectVector<CBaseField>* GetFieldList(uint32_t nListKind) = 0;
  // The run dropped the passings it had loaded; the client tells its owner.
  virtual void NotifyPassingsCleared(CRun* pRun) = 0;
  // A run whose current flag changed or is set: it becomes the current run when the flag is
  // set, a current run without it is forgotten, and the client's owner is told.
  virtual void SetCurrentRun(CRun* pRun) = 0;
  // Where runs are announced (added, changed, removed), with the tag of the causing message.
  virtual CRunsSubject& GetRunsSubject() = 0;
  // Makes the passing lists and containers of the client's live runs.
  virtual CContainerFactory& GetContainerFactory() = 0;

  // Follows the parent ids up to the event without a parent (-1); null when a parent id names
  // no event the client holds, or when the parents run in a circle.
  CBaseEvent* FindRootEvent(CBaseEvent* pEvent);

  // Field definitions are changed through their own queue, which the client sends with its
  // other changes: list 1 definitions to add, list 2 definitions to change, each record
  // carrying its list kind and, for a change, the definition's position.
  // An empty definition to add to that list.
  CModifyField* NewField(uint32_t nListKind);
  // A copy of the definition at that position of that list, to change; null when the list
  // or the position does not exist.
  CModifyField* ModifyField(uint32_t nListKind, int32_t nIndex);
  CModifyFieldVector& GetFieldChanges() { return m_fieldChanges; }

 private:
  CModifyFieldVector m_fieldChanges;
};

// The requests a module-side track sends through the data client. The live track (CTrack)
// derives from it beside CBaseTrack, giving its module, its data client and itself.
class CTrackRequests {
 public:
  CTrackRequests(CBaseModule* pModule, CDataClient* pData, const CBaseTrack& track)
      : m_pModule(pModule), m_pData(pData), m_track(track) {}
  CTrackRequests(const CTrackRequests&) = delete;
  CTrackRequests& operator=(const CTrackRequests&) = delete;
  virtual ~CTrackRequests() = default;

  // MSG_TIMELINE_REMOVED: i32 track id, i32 timeline id. The track changes only when the data
  // manager's broadcast comes back.
  void RequestRemoveTimeline(const CBaseTimeline& timeline);
  // MSG_SECTION_REMOVED: i32 track id, the section id as one byte.
  void RequestRemoveSection(const CBaseSection& section);

 private:
  void Send(std::unique_ptr<CMessage> pMessage);

  CBaseModule* m_pModule;
  CDataClient* m_pData;
  const CBaseTrack& m_track;
};
