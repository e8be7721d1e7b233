#pragma once
#include <cstdint>
#include <set>
#include <vector>

#include "model/BaseEvent.h"

class CBaseCategory;
class CBaseTrack;
class CEventsSubject;
class CRunsSubject;
class CTimerSubject;
class CTracksSubject;
class CBaseField;
class CBaseMerge;
class CBaseRun;
class CBaseTxTranslation;
class CData;

// The Result Manager's live copy of the race data as the view framework and its rows read it.
// The module that owns the views implements it over its data client; everything is called on
// that module's thread, and what it returns stays valid until the module handles its next
// message.
class CViewData {
 public:
  virtual ~CViewData() = default;

  // The live object with that id, or null.
  virtual CBaseRun* FindRun(uint32_t nId) = 0;
  virtual CBaseEvent* FindEvent(uint32_t nId) = 0;
  virtual CBaseMerge* FindMerge(uint32_t nId) = 0;
  // The user field definitions of an entity kind in definition order; 0 and null for a kind
  // or index that does not exist.
  virtual int GetFieldCount(uint32_t nEntityKind) = 0;
  virtual CBaseField* GetFieldDef(uint32_t nEntityKind, int nIndex) = 0;
  // The translation of a transponder number (without driver bits), or null.
  virtual CBaseTxTranslation* FindTxTranslation(uint32_t nTransponder) = 0;

  // The walks and subjects of the live data, for views that list or follow it. A source
  // without them (a stand-in) gives null and no objects.
  virtual CBaseTrack* FindTrack(uint32_t) { return nullptr; }
  // The category of a run, merge or event (by the owner id's kind bit) whose categories are
  // loaded; null otherwise.
  virtual CBaseCategory* FindCategory(uint32_t /*nOwnerId*/, int32_t /*nCategoryId*/) { return nullptr; }
  // Every run, in ascending id.
  virtual void CollectRuns(std::vector<CBaseRun*>& runs) { runs.clear(); }
  virtual CTracksSubject* GetTracksSubject() { return nullptr; }
  virtual CEventsSubject* GetEventsSubject() { return nullptr; }
  virtual CRunsSubject* GetRunsSubject() { return nullptr; }
  // Ticks once per tick of the owning module.
  virtual CTimerSubject* GetTimerSubject() { return nullptr; }

  // The event without parent above the event (the event itself when it has none); null without
  // an event, when a parent id names no event held, or when the parents run in a circle.
  CBaseEvent* FindRootEvent(CBaseEvent* pEvent) {
    std::set<const CBaseEvent*> seen;
    while (pEvent && pEvent->GetParentId() != -1) {
      if (!seen.insert(pEvent).second) return nullptr;
      pEvent = FindEvent(static_cast<uint32_t>(pEvent->GetParentId()));
    }
    return pEvent;
  }

  // The data client itself, for the views that follow its subjects, collections and
  // containers; null where only the look-ups above exist (such views then stay empty).
  virtual CData* GetDataClient() { return nullptr; }
};
