#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "datamanager/DMKeyedMap.h"
#include "datamanager/DMList.h"
#include "datamanager/DataFile.h"
#include "model/BaseChampionship.h"

// A championship of the Data Manager; the log names it by its second text.
class CDMChampionship : public CBaseChampionship {};

// The championships (slot kChampionshipList): series of events, each an id and three texts.
//
// Requests, each answered as the reply to the sender with a copy to every other client, all
// with the request's inner id, and each marking the list changed whatever its outcome:
//   257  i32 id (not used), the three texts: stored under the next id, answered with the
//        championship (id first)
//   258  i32 id, the three texts: read over the one held; answered with the championship
//   259  i32 id: logged ("championshipdelete") and deleted; answered with the id
// A request that does not decode, or a 258 or 259 for an id not held, is dropped with a
// "datarequest" item and answered with nothing.
//
// Snapshot part: i32 count, then each championship's binary form, in id order.
//
// File "Championships.data" (DataFile.h, with a copy into the backup folder when the data
// folder cannot be written): the version word, i32 count, then per record i32 id, a byte 0
// (ignored on reading) and the three texts. Every older version word reads the same layout.
// A record read twice under one id keeps the later one. What a stopped load read stays and
// marks the list changed: the file itself is moved aside, so the next save keeps those records.
//
// Everything runs on the Data Manager's thread; the owner outlives the list.
class CDMChampionshipList : public CDMList {
 public:
  explicit CDMChampionshipList(CDataManager& owner);
  ~CDMChampionshipList() override;

  std::unique_ptr<CMessage> OnMessage(CMessage& message) override;
  void WriteSnapshot(CZBBuffer& buffer) const override;
  void Clear() override;
  void Load() override;
  void Save(bool bOnlyWhenChanged) override;

  // Stores the championship under its id (freeing one held there) and moves the next id above it.
  CDMChampionship* Insert(std::unique_ptr<CDMChampionship> pChampionship);
  CDMChampionship* Find(int32_t nId) const { return m_championships.Find(nId); }
  void Remove(int32_t nId) { m_championships.Remove(nId); }
  int GetCount() const { return m_championships.GetCount(); }
  int32_t GetNextId() const { return m_nNextId; }
  bool IsChanged() const { return m_bChanged; }

  static SDataFileSpec FileSpec();

 private:
  std::unique_ptr<CMessage> Add(CMessage& message);
  std::unique_ptr<CMessage> Modify(CMessage& message);
  std::unique_ptr<CMessage> Delete(CMessage& message);
  std::string ReadContent(CZBBuffer& image);

  CDataManager& m_owner;
  CDataFile m_file;
  bool m_bChanged = false;
  int32_t m_nNextId = 0;
  CDMKeyedMap<CDMChampionship> m_championships;
};
