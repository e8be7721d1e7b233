#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "datamanager/DMList.h"
#include "datamanager/DMMerge.h"
#include "datamanager/DataFile.h"
#include "foundation/ObjectMap.h"

// The Data Manager's merges (slot kMergeList): the requests 81 and 82, the per-merge requests
// 70-72, 83-87 and 305-307, the merges' part of the snapshot, the merges of a deleted event,
// the shared competitor fields in their rows, and "Merges.data".
//
// Requests:
//   81  u32 (ignored), merge after its id: added under the next id (from 0x20000000), its
//       stored blob deleted (a new merge starts empty). Announced as the reply and to every
//       other client.
//   82  u32 merge id, merge after its id: read over the one held. When flag bit 0x04 was set
//       and is now clear, its stored rows go, announced as 85 first. Whenever it is flagged
//       deleted after the change: "mergedelete" and its blob deleted. Announced as the reply
//       and to every other client.
//   70-72, 83-87, 305-307: u32 merge id, then the merge's own request (DMMerge.h).
// Every one of them marks the list changed; one that does not decode or names a merge not held
// is dropped with a "datarequest" item and no announcement.
//
// Load: "Merges.data" (a missing file reads as "Length is zero"), version word, u32 count, the
// records (DMMerge.h); "%d merges loaded". The list is marked changed after every load, so the
// next save writes the file. Save: every merge's blob when it changed, then the merges not
// flagged deleted; "%d merges saved".
//
// Everything runs on the Data Manager's thread; the owner outlives the list.
class CDMMergeList : public CDMList {
 public:
  static constexpr uint32_t kFirstId = 0x20000000;

  explicit CDMMergeList(CDataManager& owner);
  ~CDMMergeList() override;

  std::unique_ptr<CMessage> OnMessage(CMessage& message) override;
  void WriteSnapshot(CZBBuffer& buffer) const override;
  void Clear() override;
  void Load() override;
  void Save(bool bOnlyWhenChanged) override;
  void FlagOrphans() override;
  void RemoveClient(const CModuleAddress& address) override;
  void AddFieldValue(uint32_t nKind) override;
  void RemoveFieldValue(uint32_t nKind, int nIndex) override;
  bool StoreWithoutFieldValue(int nIndex) override;
  // Flags every merge of the event deleted and announces each as 82 to every client.
  void DeleteObjectsOfEvent(uint32_t nEventId) override;

  CDMMerge* FindMerge(uint32_t nId) const { return static_cast<CDMMerge*>(m_merges.Lookup(nId)); }
  // Every merge (each a CDMMerge), by id.
  const CObjectMap<uint32_t, CBaseMerge>& GetMerges() const { return m_merges; }
  int GetCount() const { return m_merges.GetCount(); }
  uint32_t GetNextId() const { return m_nNextId; }
  bool IsChanged() const { return m_bChanged; }
  // A merge named "Merge" of the event under the next id; nothing is sent.
  CDMMerge* CreateMerge(uint32_t nEventId);
  std::string GetListing() const;
  // The module's own deletion ("mergedelete") or restoring of a merge: announced as 82 to every
  // client, the list marked changed. The blob stays, so a restored merge has its rows back.
  // False for a merge not held.
  bool SetDeleted(uint32_t nId, bool bDeleted);

  static SDataFileSpec FileSpec();

 private:
  std::unique_ptr<CMessage> AddMerge(CMessage& message);
  std::unique_ptr<CMessage> ModifyMerge(CMessage& message);
  std::unique_ptr<CMessage> ForwardToMerge(CMessage& message);
  std::unique_ptr<CDMMerge> NewMerge() const;
  void Insert(std::unique_ptr<CDMMerge> pMerge);
  std::string ReadContent(CZBBuffer& image, uint32_t nVersion);

  CDataManager& m_owner;
  CDataFile m_file;
  uint32_t m_nNextId = kFirstId;
  bool m_bChanged = false;
  CObjectMap<uint32_t, CBaseMerge> m_merges;
};
