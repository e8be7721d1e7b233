// The Data Manager's track and event files from arbitrary bytes: the first byte picks the file
// ("Tracks.data", "Events.data", the older "EventSetup.dat" and "CompetitorSetup.dat"), the
// rest is its content, version word first, so every layout is reached. The module starts on
// it with the system's own lists and is destroyed, which saves.
//
// Whatever the bytes: the tracks hold a default track and the events the database; the module
// started again on what was saved loads every file without moving one aside, with the same
// snapshot.
#include <cstdint>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "datamanager/DMEventList.h"
#include "datamanager/DMTrackList.h"
#include "datamanager/DataManager.h"
#include "foundation/DebugPrint.h"
#include "foundation/ZBBuffer.h"

namespace {

void Check(bool b) {
  if (!b) std::abort();
}

class CQuietDataManager : public CDataManager {
 public:
  using CDataManager::CDataManager;
  void Log(const std::string& strLabel, const std::string&, uint8_t, uint32_t) override {
    if (strLabel == "fileaside") ++m_nAside;
  }
  void KernelSendMessage(CMessage* pMessage) override { delete pMessage; }
  int m_nAside = 0;
};

const std::string& DataFolder() {
  static const std::string strFolder = [] {
    std::string strPattern = (std::filesystem::temp_directory_path() / "velion-fuzz-lists-XXXXXX").string();
    if (!mkdtemp(strPattern.data())) std::abort();
    return strPattern + "/";
  }();
  return strFolder;
}

std::unique_ptr<CQuietDataManager> StartModule() {
  SDataManagerSetup setup;
  setup.strDataFolder = DataFolder();
  setup.strHostName = "fuzz-host";
  setup.isFatFileSystem = [](const std::string&) { return false; };
  auto p = std::make_unique<CQuietDataManager>(setup);
  p->OnStart();
  return p;
}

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
  const std::string strData = DataFolder() + "Data/";
  std::error_code ec;
  std::filesystem::remove_all(strData, ec);
  std::filesystem::create_directories(strData, ec);
  {
    std::ofstream out(strData + kFiles[pData[0] % 4], std::ios::binary);
    out.write(reinterpret_cast<const char*>(pData + 1), static_cast<std::streamsize>(nSize - 1));
  }
  {
    std::unique_ptr<CQuietDataManager> pDm = StartModule();
    Check(pDm->GetEventList()->FindEvent(CDMEvent::kDatabaseId) != nullptr);
    bool bDefault = false;
    for (const auto& entry : pDm->GetTrackList()->GetTracks())
      bDefault = bDefault || entry.second->GetName() == CDMTrack::kDefaultName;
    Check(bDefault);
  }
  std::unique_ptr<CQuietDataManager> pAgain = StartModule();
  Check(pAgain->m_nAside == 0);
  // Deleted objects are not saved: what the second start holds is what every later one holds.
  const std::vector<uint8_t> second = Snapshot(*pAgain);
  pAgain.reset();
  std::unique_ptr<CQuietDataManager> pThird = StartModule();
  Check(Snapshot(*pThird) == second);
  return 0;
}
