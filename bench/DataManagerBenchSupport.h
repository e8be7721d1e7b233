#pragma once
// What the Data Manager's benchmarks share: a temporary data folder, the module without a
// kernel (what it sends and logs goes nowhere; one run is current), requests handled at once
// as a subscribed client's, and a race to time: a track with its line, a round of a season,
// and competitors with transponders from a first number on.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "datamanager/DMCategoryContainer.h"
#include "datamanager/DMCompetitor.h"
#include "datamanager/DMEvent.h"
#include "datamanager/DMEventList.h"
#include "datamanager/DMRun.h"
#include "datamanager/DMTrackList.h"
#include "datamanager/DataManager.h"
#include "datamanager/DataProtocol.h"
#include "foundation/DebugPrint.h"
#include "kernel/MessageIds.h"
#include "model/BaseCategory.h"
#include "model/BaseEvent.h"
#include "model/BaseTimeline.h"
#include "model/BaseTrack.h"
#include "platform/Memory.h"

namespace dmbench {

class CTempFolder {
 public:
  // bInMemory: in RAM where the system has it (/dev/shm), so that a disk flush costs nothing.
  explicit CTempFolder(bool bInMemory = false) {
    const std::filesystem::path base = bInMemory && std::filesystem::is_directory("/dev/shm")
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    std::string strPattern = (base / "velion-bench-dm-XXXXXX").string();
    if (mkdtemp(strPattern.data())) m_strPath = strPattern + "/";
  }
  ~CTempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(m_strPath, ec);
  }
  const std::string& Path() const { return m_strPath; }

 private:
  std::string m_strPath;
};

const CModuleAddress kClient(0x21, 1, 1);
// What the program lets the allocator keep of freed memory.
constexpr size_t kProgramRetains = 64u << 20;

class CBenchDataManager : public CDataManager {
 public:
  using CDataManager::CDataManager;
  using CDataManager::KernelSendMessage;
  void KernelSendMessage(CMessage* pMessage) override { delete pMessage; }
  void Log(const std::string&, const std::string&, uint8_t, uint32_t) override {}
  CDMRun* GetCurrentRun() override { return m_pRun.get(); }

  std::unique_ptr<CMessage> Receive(uint16_t nId, const std::function<void(CMessage&)>& write) {
    CMessage message(nId, CModuleAddress(kModuleId, 0, 0));
    message.SetSource(kClient);
    if (write) write(message);
    message.Rewind();
    return HandleMessage(message);
  }

  std::unique_ptr<CDMRun> m_pRun;
};

// The module started on the folder, with the bench's client subscribed.
inline std::unique_ptr<CBenchDataManager> StartModule(const std::string& strFolder) {
  SetDebugOutputEnabled(false);
  // As the program does at start.
  platform::RetainFreedMemory(kProgramRetains);
  SDataManagerSetup setup;
  setup.strDataFolder = strFolder;
  setup.strHostName = "bench";
  setup.isFatFileSystem = [](const std::string&) { return false; };
  auto p = std::make_unique<CBenchDataManager>(setup);
  p->OnStart();
  p->Receive(MSG_SUBSCRIBE, [](CMessage& m) { m.WriteUInt(1).WriteUInt(kDataProtocolWord); });
  return p;
}

constexpr int32_t kLine = 1;

struct SRace {
  uint32_t nTrack = 0;
  uint32_t nSeason = 0;
  uint32_t nRound = 0;
  int32_t nCategory = -1;  // of the round
};

// A track with the line 1, a season on it and its round, followed by the client, with one
// category in the round.
inline SRace MakeRace(CBenchDataManager& dm) {
  SRace race;
  dm.Receive(MSG_TRACK_ADDED, [](CMessage& m) {
    CBaseTrack t;
    t.SetName("Bench track");
    t.Serialize(m, false);
  });
  for (const auto& entry : dm.GetTrackList()->GetTracks())
    if (entry.second->GetName() == "Bench track") race.nTrack = entry.first;
  dm.Receive(MSG_TIMELINE_ADDED, [&](CMessage& m) {
    m.WriteUInt(race.nTrack);
    CBaseTimeline t;
    t.SetId(kLine);
    t.Serialize(m, false);
  });
  auto addEvent = [&](const std::string& strName, int32_t nParent) {
    dm.Receive(MSG_EVENT_ADDED, [&](CMessage& m) {
      CBaseEvent e;
      e.SetName(strName);
      e.SetParentId(nParent);
      e.SetTrackId(static_cast<int32_t>(race.nTrack));
      e.Serialize(m, false);
    });
    const uint32_t nId = dm.GetEventList()->FindChildByName(static_cast<uint32_t>(nParent), strName)->GetEventId();
    dm.Receive(MSG_EVENT_SUBSCRIBE, [&](CMessage& m) { m.WriteUInt(nId); });
    return nId;
  };
  race.nSeason = addEvent("Season", -1);
  race.nRound = addEvent("Round", static_cast<int32_t>(race.nSeason));
  dm.Receive(MSG_CATEGORY_ADDED, [&](CMessage& m) {
    m.WriteUInt(race.nRound);
    CBaseCategory c;
    c.SetName("Elite");
    c.Serialize(m, false);
  });
  race.nCategory = dm.FindEvent(race.nRound)->GetCategories()->FindFirst()->GetId();
  return race;
}

// 98 with n competitors carrying the transponders nFirst, nFirst + 1, ...; to the run, or to
// the event through the module.
inline void WriteCompetitors(CMessage& m, uint32_t nFirst, uint32_t n, int32_t nCategory) {
  m.WriteUInt(n);
  for (uint32_t i = 0; i < n; ++i) {
    CDMCompetitor c(0);
    c.SetNumber(std::to_string(i + 1));
    c.SetCategory(nCategory);
    c.SetTransponderAt(0, nFirst + i);
    c.Serialize(m, false);
  }
}

inline void AddRunCompetitors(CDMRun& run, uint32_t nFirst, uint32_t n) {
  CMessage m(MSG_COMPETITOR_ADDED, CModuleAddress(CDataManager::kModuleId, 0, 0));
  m.SetSource(kClient);
  WriteCompetitors(m, nFirst, n, -1);
  m.Rewind();
  run.OnMessage(m);
}

inline void AddEventCompetitors(CBenchDataManager& dm, uint32_t nEvent, uint32_t nFirst, uint32_t n, int32_t nCategory) {
  dm.Receive(MSG_COMPETITOR_ADDED, [&](CMessage& m) {
    m.WriteUInt(nEvent);
    WriteCompetitors(m, nFirst, n, nCategory);
  });
}

// The run of the round, current, its containers and passings followed by the client.
inline CDMRun& FollowedRun(CBenchDataManager& dm, const SRace& race, uint32_t nFirstRecord) {
  dm.m_pRun = std::make_unique<CDMRun>(dm, dm.GetFieldList(CDMFieldList::kCompetitorFields));
  CDMRun& run = *dm.m_pRun;
  run.SetId(0x40000001);
  run.SetEventId(static_cast<int32_t>(race.nRound));
  run.ResolveEventAndTrack();
  run.OpenRange(nFirstRecord);
  run.AddContainerClient(kClient);
  return run;
}

inline std::unique_ptr<CMessage> Follow(CDMRun& run) {
  CMessage m(MSG_RUN_PASSINGS, CModuleAddress(CDataManager::kModuleId, 0, 0));
  m.SetSource(kClient);
  return run.OnMessage(m);
}

inline void Release(CDMRun& run) {
  CMessage m(MSG_RUN_PASSINGS_RELEASE, CModuleAddress(CDataManager::kModuleId, 0, 0));
  m.SetSource(kClient);
  run.OnMessage(m);
}

// A passing file of n ordinary passings on the line, the transponder of record i given.
inline void WritePassingFile(const std::string& strFolder, uint32_t n, const std::function<uint32_t(uint32_t)>& transponder) {
  std::filesystem::create_directories(strFolder + "Data");
  std::vector<uint8_t> bytes(4 + static_cast<size_t>(n) * CDMPassing::kRecordSize);
  bytes[3] = 0x04;
  for (uint32_t i = 0; i < n; ++i) {
    CDMPassing p(static_cast<int32_t>(i));
    p.SetTimelineId(kLine);
    p.SetTransponder(static_cast<int32_t>(transponder(i)));
    p.SetDecoderId(0x00ABCDEF);
    p.SetRtcTime(3600000000ll + i * 1000ll);
    p.SetUtcTime(1700000000000000ll + i * 1000ll);
    p.SetHits(30);
    p.SetStrength(140);
    p.SetNoise(20);
    p.WriteRecord(bytes.data() + 4 + static_cast<size_t>(i) * CDMPassing::kRecordSize);
  }
  FILE* f = std::fopen((strFolder + "Data/Passings.data").c_str(), "wb");
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
  std::fclose(f);
}

}  // namespace dmbench
