#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "datamanager/DMCompetitor.h"
#include "foundation/ObjectVector.h"
#include "model/BaseCompetitorContainer.h"

class CBaseModule;
class CDMFieldList;
class CMessage;
class CZBBuffer;

// The competitors of one event or run in the Data Manager, held while somebody follows that
// object. It applies the competitor requests 98 to 100, numbers new competitors, keeps a
// transponder from belonging to two competitors when its owner asks for that, and announces
// every change of one operation to every client; it reads and writes its part of the owner's
// blob (DMBlobCodec.h) and its part of the subscription reply.
//
// Every competitor held is a CDMCompetitor (the map of the base is filled only here).
//
// Unique transponders (a run's container always, an event's by the event's flag): a
// competitor that takes a transponder another one carries wins it. A holder with a
// registration only gives the transponder up (and is announced changed); one without a
// registration is replaced: it leaves the container, is announced removed and deleted. The
// transponder index (base class) is kept current for every look-up; in a container without
// the rule it stays empty. Of two competitors with one number the index holds the higher id.
// While every number has one carrier, which the rule keeps so, each operation brings the
// index up to date in place for the numbers it moved; otherwise (a blob that lists a number
// twice, a change whose former numbers are not known) the index is rebuilt whole.
//
// Announcements of one operation go out in the order 100 (removed), 99 (changed), 98 (added),
// each only when not empty, to every client through the module's SendToClients: i32 owner id,
// u32 count, then the ids (100) or the competitors' binary forms, id first. They carry the
// request's inner id (0 for the owner's own operations). Nothing is replied to the sender.
//
// Requests (read after the owner id):
//   98   u32 count; per item i32 id (ignored: the container gives the next id), competitor
//   99   u32 count; per item i32 id, competitor: read over the one held; an id not held
//        (also one that an earlier item of the request took out) is skipped and logged, the
//        others are applied and announced
//   100  u32 count; i32 ids: each one held is taken out; others are passed over
// A request that does not decode whole changes nothing and announces nothing (logged).
//
// The module receives the log items and the announcements and must outlive the container, as
// must the field list. Everything runs on the Data Manager's thread.
class CDMCompetitorContainer : public CBaseCompetitorContainer {
 public:
  // The owner's event or run id is written into every announcement. The field list decides how
  // many additional values every competitor carries (null: they are left as they come).
  CDMCompetitorContainer(int32_t nOwnerId, CBaseModule* pModule, const CDMFieldList* pFields,
                         bool bUniqueTransponders);
  ~CDMCompetitorContainer() override;

  int32_t GetOwnerId() const { return m_nOwnerId; }
  bool IsUniqueTransponders() const { return m_bUniqueTransponders; }
  // Above every id held; the id of the next competitor added.
  int32_t GetNextId() const { return m_nNextId; }
  int GetCount() const { return m_competitors.GetCount(); }
  CDMCompetitor* Find(int32_t nId) const { return static_cast<CDMCompetitor*>(CBaseCompetitorContainer::Find(nId)); }

  // 98, 99 or 100 positioned after the owner id. True when the request was applied (whether or
  // not it changed anything), false when it was dropped; other ids: nothing, true.
  bool OnMessage(CMessage& message);

  // The owner's own operations, announced with inner id 0: a new competitor (taken over; it
  // gets the next id), and a competitor held that the owner has just changed. pFormerWords:
  // the transponder words it carried before that change, so the index need not be rebuilt.
  void AddCompetitor(std::unique_ptr<CDMCompetitor> pCompetitor);
  void ModifyCompetitor(CDMCompetitor* pCompetitor, const std::vector<uint32_t>* pFormerWords = nullptr);

  // Stores the competitor under its own id. One held under that id is deleted first, with its
  // index entries (a blob may list an id twice). The next id moves above the id.
  void Insert(std::unique_ptr<CDMCompetitor> pCompetitor);
  // Takes the competitor held under the id out of the container without deleting it: the
  // caller owns it from then on, and no entry of the transponder index names it any more (a
  // number another competitor carries too is that one's again). Nothing is logged or
  // announced. Null when none is held.
  std::unique_ptr<CDMCompetitor> Unmap(int32_t nId);

  // The blob part: u32 count, then each stored record in id order.
  void Save(CZBBuffer& buffer) const;
  // Reads a blob part into the list without inserting anything: false (the stream failed) when
  // it does not decode whole.
  static bool Decode(CZBBuffer& buffer, uint32_t nVersion, const CDMFieldList* pFields,
                     std::vector<std::unique_ptr<CDMCompetitor>>& competitors);
  // Inserts what Decode read, in its order.
  void InsertAll(std::vector<std::unique_ptr<CDMCompetitor>>& competitors);
  // Decode, then InsertAll; nothing is inserted from a part that does not decode whole.
  bool Load(CZBBuffer& buffer, uint32_t nVersion);
  // The subscription reply's part: u32 count, then each binary form (id first) in id order.
  void Write(CZBBuffer& buffer) const;

  // A competitor field was defined (every competitor gets the text appended) or removed (each
  // loses the value at the index).
  void AddFieldValue(const std::string& strText);
  void RemoveFieldValue(int nIndex);

 private:
  void OnAdded(CMessage& message);
  void OnModified(CMessage& message);
  void OnRemoved(CMessage& message);

  void ClearPending();
  // Add and Update of one competitor within an operation.
  bool Add(std::unique_ptr<CDMCompetitor> pCompetitor);
  void Update(CDMCompetitor* pCompetitor, const std::vector<uint32_t>* pFormerWords);
  // The unique-transponder rule for the transponders of the competitor.
  void ClaimTransponders(CDMCompetitor& competitor);
  // The competitor held that carries the number, other than the one given; null when none.
  CDMCompetitor* FindHolder(uint32_t nNumber, const CDMCompetitor* pExcept) const;
  // Takes a held competitor out of the map into the removed list (once); it leaves the other
  // pending lists. Deleted by the commit.
  void TakeOut(CDMCompetitor* pCompetitor);
  // Puts the competitor into the map; the one held under its id is deleted. True when one was.
  bool Place(std::unique_ptr<CDMCompetitor> pCompetitor);
  void NoteNumbers(CDMCompetitor* pCompetitor);
  // Announces the pending changes, deletes the removed competitors, brings the index up to date.
  void Commit(int64_t nUserValue);
  // The numbers of these words may have lost their carrier in this operation.
  void Release(const std::vector<uint32_t>& words);
  // The index after an operation: in place from the released and claimed numbers, or whole.
  void UpdateIndex();
  // Rebuilds the index and notes whether every number has one carrier.
  void Reindex();
  void Broadcast(CMessage& message);
  void Fit(CDMCompetitor& competitor) const;
  void LogCompetitor(const char* pszWhat, const CDMCompetitor& competitor) const;

  int32_t m_nOwnerId;
  CBaseModule* m_pModule;
  const CDMFieldList* m_pFields;
  bool m_bUniqueTransponders;
  int32_t m_nNextId = 0;
  // The pending changes of the current operation; the removed ones are no longer in the map
  // and are owned here until the commit deletes them.
  CObjectVector<CDMCompetitor> m_pendingAdded;
  CObjectVector<CDMCompetitor> m_pendingModified;
  CObjectVector<CDMCompetitor> m_pendingRemoved;
  // Numbers claimed during the operation, entered into the index in one pass by the commit
  // (the index is sorted, and entering numbers one by one would move it each time).
  std::unordered_map<uint32_t, CDMCompetitor*> m_claimed;
  // Numbers whose carrier left, gave them up or changed them in the current operation.
  std::vector<uint32_t> m_released;
  // The index may point at competitors that changed, left or were replaced: rebuilt whole.
  bool m_bIndexStale = false;
  // No number is carried by two competitors held; in place updates need it.
  bool m_bSoleCarriers = true;
};
