// The Data Manager's track and event files from arbitrary bytes: the first byte picks the file
// ("Tracks.data", "Events.data", the older "EventSetup.dat" and "CompetitorSetup.dat"), the
// rest is its content, version word first, so every layout is reached. The module starts on
// it with the system's own lists and is destroyed, which saves.
//
// Whatever the bytes: the tracks hold a default track and the events the database; the module
// started again on what was saved loads every file without moving one aside, with the same
// snapshot.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "datamanager/DMEventList.h"
#include "datamanager/DMTrackList.h"
#include "foundation/DebugPrint.h"
#include "foundation/ZBBuffer.h"
#include "fuzz/FuzzDataManager.h"

namespace {

using namespace fuzzdm;

const std::string& Folder() { return DataFolder("lists"); }

std::unique_ptr<CQuietDataManager> Start() { return StartModule(Folder(), false); }

// The tracks' part of the snapshot and every event but the database, which each start makes
// anew (its dates are the time of the start).
std::vector<uint8_t> Snapshot(const CDataManager& dm) {
  CZBBuffer buffer;
  dm.GetTrackList()->WriteSnapshot(buffer);
  for (const auto& entry : dm.GetEventList()->GetEvents())
    if (entry.first != CDMEvent::kDatabaseId) entry.second->Serialize(buffer, false);
  return std::vector<uint8_t>(buffer.GetData(), buffer.GetData() + buffer.GetLength());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize < 1) return 0;
  SetDebugOutputEnabled(false);
  static const char* const kFiles[] = {"Tracks.data", "Events.data", "EventSetup.dat", "CompetitorSetup.dat"};
  ResetData(Folder(), kFiles[pData[0] % 4], pData + 1, nSize - 1);
  {
    std::unique_ptr<CQuietDataManager> pDm = Start();
    Check(pDm->GetEventList()->FindEvent(CDMEvent::kDatabaseId) != nullptr);
    bool bDefault = false;
    for (const auto& entry : pDm->GetTrackList()->GetTracks())
      bDefault = bDefault || entry.second->GetName() == CDMTrack::kDefaultName;
    Check(bDefault);
  }
  // Deleted objects are not saved: what the second start holds is what every later one holds.
  CheckRestarts(Start, [](CQuietDataManager& dm) { return dm.m_nFilesAside; }, Snapshot, [](CQuietDataManager&) {});
  return 0;
}
