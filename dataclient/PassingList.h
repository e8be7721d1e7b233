#pragma once
#include <cstdint>

#include "foundation/ObjectMap.h"
#include "foundation/ObjectVector.h"
#include "model/BasePassing.h"
#include "model/ModifyRecords.h"
#include "model/ModuleContainers.h"

class CBaseModule;
class CDataClient;
class CMessage;
class CPassingsSubject;

// The passings mirrored from the Data Manager for one owner: the data client's own list (the
// added and changed passings of every run, and the raw ranges it asked for) or a live run's
// list while the run follows its passings. It announces every change on the owner's passings
// subject, from which it also takes the run id it uploads under (-1 for the client's own) and
// the UTC flag for the passings' time of day.
//
// Messages are read whole before anything changes: a negative or impossible count, or a
// passing that does not decode, drops the message with a log item ("datamessage"). Passings
// whose kind bits (bits & 0x1C) are 0x14 are not kept when loaded or added. A passing the list
// already holds that comes again is read in place and announced as changed (kind 2), never
// held twice. The list handed to observers holds pointers into the list and lives for the call.
class CDataPassingList : public CPassingList {
 public:
  static constexpr uint8_t kDroppedKind = 0x14;
  // An entry on the wire: the id and the rest of the binary form.
  static constexpr uint32_t kEntrySize = CBasePassing::kBinarySize;

  CDataPassingList(CBaseModule* pModule, CDataClient* pData, CPassingsSubject* pSubject);
  ~CDataPassingList() override;

  void DeleteAll() override;
  // MSG_RUN_PASSINGS (kind 0 once, whatever it carries) or MSG_PASSINGS_ADDED (kind 1 with the
  // new passings, then kind 2 with held ones that came again), after the run id: i32 count and
  // the passings. A load adds to what the list holds.
  void OnPassingsAdded(CMessage& message) override;
  // MSG_PASSING_MODIFIED after the run id: u32 count and the passings. Held ones are read in
  // place; unknown ones are added. Kind 1 with the added, then kind 2 with the changed.
  void OnPassingsModified(CMessage& message) override;
  void GetPassings(CObjectVector<CBasePassing>& passings, int32_t nCompetitorId) override;
  CBasePassing* GetFirstPassing() override { return m_passings.GetFirst(); }
  CBasePassing* GetNextPassing() override { return m_passings.GetNext(); }
  CBasePassing* FindPassing(int32_t nId) override { return m_passings.Lookup(nId); }
  int GetPassingCount() override { return m_passings.GetCount(); }

  CModifyPassingVector& GetChanges() override { return m_changes; }
  // One MSG_PASSINGS_ADDED and one MSG_PASSING_MODIFIED (run id, i32 count, the records), each
  // only when not empty and with inner id 0, then the records go. While the client is not
  // bound nothing is sent and the records stay.
  void SendChanges(int64_t nTag) override;

  const CObjectMap<int32_t, CBasePassing>& GetMap() const { return m_passings; }

 private:
  // Checks that nCount entries decode from the cursor (left where it was).
  bool CheckEntries(CMessage& message, uint32_t nCount);
  // Reads nCount checked entries: held ones in place into changed, new ones into added.
  void ReadEntries(CMessage& message, uint32_t nCount, bool bFilter, CObjectVector<CBasePassing>& added,
                   CObjectVector<CBasePassing>& changed);
  void Drop(const CMessage& message, const char* pszWhy);

  CBaseModule* m_pModule;
  CDataClient* m_pData;
  CPassingsSubject* m_pSubject;
  CObjectMap<int32_t, CBasePassing> m_passings;
  CModifyPassingVector m_changes;
};
