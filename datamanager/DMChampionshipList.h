#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "datamanager/DMKeyedMap.h"
#include "model/BaseChampionship.h"

// A championship of the Data Manager; the log names it by its second text.
class CDMChampionship : public CBaseChampionship {};

// The championships (slot kChampionshipList): series of events, each an id and three texts.
//
// Requests (the shared body of CDMKeyedList):
//   257  i32 id (not used), the three texts: stored under the next id, answered with the
//        championship (id first)
//   258  i32 id, the three texts: read over the one held; answered with the championship
//   259  i32 id: logged ("championshipdelete") and deleted; answered with the id
//
// Snapshot part: i32 count, then each championship's binary form, in id order. The console
// listing (GetListing) names each by its name, "There are no Championships." when empty.
//
// File "Championships.data" (DataFile.h, with a copy into the backup folder when the data
// folder cannot be written): the version word, i32 count, then per record i32 id, a byte 0
// (ignored on reading) and the three texts. Every older version word reads the same layout.
// A record read twice under one id keeps the later one. What a stopped load read stays and
// marks the list changed: the file itself is moved aside, so the next save keeps those records.
//
// Everything runs on the Data Manager's thread; the owner outlives the list.
class CDMChampionshipList : public CDMKeyedList<CDMChampionship> {
 public:
  explicit CDMChampionshipList(CDataManager& owner);

  void Clear() override;
  void Load() override;

  // Stores the championship under its id (freeing one held there) and moves the next id above it.
  CDMChampionship* Insert(std::unique_ptr<CDMChampionship> pChampionship) override;
  int32_t GetNextId() const { return m_nNextId; }

  static SDataFileSpec FileSpec();

 private:
  std::unique_ptr<CMessage> Add(CMessage& message) override;
  void OnRemoving(const CDMChampionship& championship) override;
  bool ReadRecord(CZBBuffer& image, CDMChampionship& item) override;
  void WriteRecord(CDatablock& image, const CDMChampionship& item) const override;
  // A championship is listed by its name, the second of its texts.
  std::string ListingName(const CDMChampionship& item) const override { return item.GetName(); }

  int32_t m_nNextId = 0;
};
