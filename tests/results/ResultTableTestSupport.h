#pragma once
// A run's result table inside a Result Manager driven on the test's thread (rmtest::SManager):
// a track with timelines, an event and one run in the snapshot; competitors and passings come
// as the Data Manager sends them. A console subscribes to the rows; what the module sends is
// kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "model/BaseCompetitor.h"
#include "model/BaseSection.h"
#include "model/BaseTimeline.h"
#include "results/ResultManagerTestSupport.h"
#include "results/ResultMessages.h"
#include "results/ResultTable.h"

namespace tabletest {

using rmtest::Console;
using rmtest::kDataManager;
using rmtest::SManager;

constexpr int64_t kSecond = 1000000;
constexpr int32_t kTrack = 7;
constexpr int32_t kEvent = 11;
constexpr int32_t kRun = 0x40000005;
// Timelines: 1 the finish line (a lap line), 2 and 3 intermediates.
constexpr int32_t kFinish = 1;
constexpr int32_t kIntermediate = 2;
constexpr int32_t kSecondIntermediate = 3;
// The timeline a decoder reports by default, where time-trial starts are made.
constexpr int32_t kStartLine = 257;
// Race start of the day: 10:00.
constexpr int64_t kStart = 10LL * 3600 * kSecond;

struct STrackSetup {
  uint32_t nPhotocellTimeout = 0;
  uint32_t nPhotocellSeparation = 0;
  double dLength = 1.0;
  // The decoders' default timeline 257 as a second lap line, where time-trial starts are made.
  bool bStartLine = false;
  // Sections between the timelines, as the snapshot carries them.
  std::vector<std::shared_ptr<CBaseSection>> sections;
};

// A half-kilometre section of the track from the entry to the exit timeline, in the order of
// its id.
inline std::shared_ptr<CBaseSection> HalfKmSection(uint8_t nId, const std::string& strName, const std::string& strShortName,
                                                   uint32_t nEntry, uint32_t nExit, uint8_t nFlags = 0) {
  auto p = std::make_shared<CBaseSection>();
  p->SetId(nId);
  p->SetOrder(static_cast<uint8_t>(nId - 1));
  p->SetName(strName);
  p->SetShortName(strShortName);
  p->SetLength(0.5);
  p->SetFlags(nFlags);
  p->SetTimelines(nEntry, nExit);
  return p;
}

struct SRunSetup {
  uint8_t nType = CBaseRun::kTypeRace;
  uint16_t nFlags = CBaseRun::kFlagAlways | CBaseRun::kFlagCurrent | CBaseRun::kFlagPassings;
  // -1: the run belongs to no event, so it has no track.
  int32_t nEventId = kEvent;
  // The Data Manager's settings in the snapshot.
  std::vector<std::pair<std::string, std::string>> settings;
};

// The snapshot with a track that has timelines (the shared writer sends tracks without).
inline std::function<void(CMessage&)> SnapshotWithTimelines(const STrackSetup& t, const SRunSetup& r) {
  return [t, r](CMessage& b) {
    for (int i = 0; i < 4; ++i) b.WriteUInt(0);
    CBaseTrack track;
    track.SetId(kTrack);
    track.SetName("Velodrome");
    track.SetLength(t.dLength);
    track.SetPhotocellTimeout(t.nPhotocellTimeout);
    track.SetPhotocellSeparation(t.nPhotocellSeparation);
    b.WriteUInt(1);
    track.Serialize(b, false);
    std::vector<int32_t> timelines = {kFinish, kIntermediate, kSecondIntermediate};
    if (t.bStartLine) timelines.push_back(kStartLine);
    b.WriteUInt(static_cast<uint32_t>(timelines.size()));
    for (int32_t nId : timelines) {
      CBaseTimeline timeline;
      timeline.SetId(nId);
      timeline.SetOrder(static_cast<uint8_t>(nId == kStartLine ? 3 : nId - 1));
      timeline.SetFlags(nId == kFinish || nId == kStartLine ? 0x02 : 0x00);
      timeline.SetName(nId == kFinish ? "Finish" : nId == kStartLine ? "Start" : "Split");
      timeline.Serialize(b, false);
    }
    b.WriteUInt(static_cast<uint32_t>(t.sections.size()));
    for (const auto& pSection : t.sections) pSection->Serialize(b, false);
    CBaseEvent event;
    event.SetId(kEvent);
    event.SetName("Grand Prix");
    event.SetParentId(-1);
    event.SetTrackId(kTrack);
    event.SetDates(1000, 2000);
    b.WriteUInt(1);
    event.Serialize(b, false);
    CBaseRun run;
    run.SetId(kRun);
    run.SetName("Final");
    run.SetEventId(r.nEventId);
    run.SetType(r.nType);
    run.SetFlags(r.nFlags);
    run.SetMinimumLapTime(0);
    b.WriteInt(1);
    run.Serialize(b, false);
    b.WriteUInt(0);
    b.WriteUInt(0);
    b.WriteInt(0);
    b.WriteInt(0);
    CParameters settings;
    for (const auto& [strKey, strValue] : r.settings) settings.Set(strKey, strValue);
    settings.WriteValues(b);
  };
}

inline std::unique_ptr<CBaseCompetitor> Rider(int32_t nId, int32_t nCategory, uint32_t nTransponder) {
  auto p = std::make_unique<CBaseCompetitor>();
  p->SetId(nId);
  p->SetCategory(nCategory);
  p->SetNumber(std::to_string(nId));
  p->SetLastName("Rider " + std::to_string(nId));
  p->SetTransponder(0, nTransponder);
  return p;
}

// A transponder passing of the competitor at the timeline.
inline std::unique_ptr<CBasePassing> Crossing(int32_t nId, int32_t nCompetitor, int64_t nTime, int32_t nTimeline = kFinish) {
  auto p = std::make_unique<CBasePassing>(nId);
  p->SetTime(nTime);
  p->SetCompetitorId(nCompetitor);
  p->SetTransponder(nCompetitor < 0 ? 99999 : 1000 + nCompetitor);
  p->SetTimelineId(nTimeline);
  p->SetHits(12);
  p->SetStrength(90);
  return p;
}

// A flag: state in bits 0-2, special in 3-5 of the calculated bits; category key -1 = all.
inline std::unique_ptr<CBasePassing> Flag(int32_t nId, int64_t nTime, uint8_t nState, uint8_t nSpecial = 0,
                                          int32_t nCategory = -1) {
  auto p = std::make_unique<CBasePassing>(nId);
  p->SetTime(nTime);
  p->SetBits(static_cast<uint8_t>(CLapRow::kKindFlag << 2));
  p->SetCalculatedBits(static_cast<uint8_t>(nState | nSpecial << 3));
  p->SetPrimeCategoryId(nCategory);
  p->SetTransponder(-1);
  p->SetTimelineId(kFinish);
  return p;
}

// A photocell passing (kind 1): only a time.
inline std::unique_ptr<CBasePassing> Photocell(int32_t nId, int64_t nTime) {
  auto p = std::make_unique<CBasePassing>(nId);
  p->SetTime(nTime);
  p->SetBits(static_cast<uint8_t>(CLapRow::kKindPhotocell1 << 2));
  p->SetTransponder(-1);
  p->SetTimelineId(kFinish);
  return p;
}

using Passings = std::vector<std::unique_ptr<CBasePassing>>;

inline void WritePassings(CMessage& m, const Passings& passings) {
  m.WriteUInt(static_cast<uint32_t>(passings.size()));
  for (const auto& p : passings) p->Serialize(m, false);
}

// A seeded race in one category, everybody started by a green flag for all: per lap the
// splits asked for and the line, each rider at its own pace with a little
// noise; in relay races the driver changes every ten laps.
struct SRace {
  int nRiders;
  int nLaps;
  // Intermediate timelines passed each lap: 0, 1 or 2.
  int nSplits;
  int64_t nLapTime;
  int nDrivers;
};

inline std::vector<std::unique_ptr<CBaseCompetitor>> RidersOf(const SRace& race) {
  std::vector<std::unique_ptr<CBaseCompetitor>> riders;
  for (int i = 1; i <= race.nRiders; ++i) riders.push_back(Rider(i, 1, static_cast<uint32_t>(10000 + i)));
  return riders;
}

inline Passings PassingsOf(const SRace& race) {
  std::mt19937 random(20261213);
  Passings passings;
  int32_t nId = 1;
  passings.push_back(Flag(nId++, kStart, CLapRow::kFlagStateStarted));
  std::vector<int64_t> pace(static_cast<size_t>(race.nRiders));
  for (auto& n : pace) n = race.nLapTime + static_cast<int64_t>(random() % 20000000);
  for (int nLap = 1; nLap <= race.nLaps; ++nLap) {
    for (size_t r = 0; r < pace.size(); ++r) {
      const int64_t nLapStart = kStart + (nLap - 1) * pace[r];
      const int64_t nNoise = static_cast<int64_t>(random() % 400000);
      const int32_t nRider = static_cast<int32_t>(r + 1);
      if (race.nSplits > 0) passings.push_back(Crossing(nId++, nRider, nLapStart + pace[r] / 3 + nNoise, kIntermediate));
      if (race.nSplits > 1)
        passings.push_back(Crossing(nId++, nRider, nLapStart + pace[r] * 2 / 3 + nNoise, kSecondIntermediate));
      auto p = Crossing(nId++, nRider, nLapStart + pace[r] + nNoise);
      if (race.nDrivers > 1) p->SetDriver(static_cast<uint8_t>((nLap / 10) % race.nDrivers));
      passings.push_back(std::move(p));
    }
  }
  std::stable_sort(passings.begin(), passings.end(),
                   [](const auto& a, const auto& b) { return a->GetTimeOfDay() < b->GetTimeOfDay(); });
  return passings;
}

// A criterium: 150 riders, 50 laps, 3 timelines (22,500 passings). 24 hours: 400 teams of 4
// drivers, 275 laps of about five minutes with a split (220,000 passings).
inline SRace Criterium() { return {150, 50, 2, 90 * kSecond, 1}; }
inline SRace TwentyFourHours() { return {400, 275, 1, 300 * kSecond, 4}; }

// What the Data Manager sends about the run: its riders, riders removed, a rider's changed
// record, and passings (by default the whole list, as the answer to the table's request).
inline void SendRiders(SManager& m, const std::vector<std::unique_ptr<CBaseCompetitor>>& riders) {
  m.FromDataManager(MSG_COMPETITOR_ADDED, [&](CMessage& msg) {
    msg.WriteInt(kRun);
    msg.WriteUInt(static_cast<uint32_t>(riders.size()));
    for (const auto& p : riders) p->Serialize(msg, false);
  });
}
inline void SendRidersRemoved(SManager& m, const std::vector<int32_t>& ids) {
  m.FromDataManager(MSG_COMPETITOR_REMOVED, [&](CMessage& msg) {
    msg.WriteInt(kRun);
    msg.WriteUInt(static_cast<uint32_t>(ids.size()));
    for (int32_t n : ids) msg.WriteInt(n);
  });
}
inline void SendRiderModified(SManager& m, CBaseCompetitor& rider) {
  m.FromDataManager(MSG_COMPETITOR_MODIFIED, [&](CMessage& msg) {
    msg.WriteInt(kRun);
    msg.WriteUInt(1);
    rider.Serialize(msg, false);
  });
}
inline void SendPassings(SManager& m, const Passings& passings, uint16_t nId = MSG_RUN_PASSINGS) {
  m.FromDataManager(nId, [&](CMessage& msg) {
    msg.WriteInt(kRun);
    WritePassings(msg, passings);
  });
}
inline CResultTable& RunTable(SManager& m) { return *static_cast<CResultTable*>(m.Data().FindRun(kRun)); }

struct STable {
  SManager m;
  int64_t nNow = kStart + 3600 * kSecond;

  explicit STable(const STrackSetup& track = STrackSetup(), const SRunSetup& run = SRunSetup()) {
    m.Bind();
    m.FromDataManager(MSG_ALL_DATA, SnapshotWithTimelines(track, run));
    Table().SetClock([this] { return nNow; });
    m.Clear();
  }

  CResultTable& Table() { return RunTable(m); }

  // A console (full client) subscribes to the rows; the table asks for its competitors and
  // passings, which the Data Manager stand-in gives.
  std::unique_ptr<CMessage> SubscribeRows(uint16_t nConsole = 0) {
    if (!m.Module().GetFullClients()->FindClient(Console(nConsole))) m.Subscribe(Console(nConsole), 1);
    return m.Receive(Console(nConsole), MSG_RESULT_ROWS, [](CMessage& msg) { msg.WriteUInt(kRun); });
  }
  void AddRiders(const std::vector<std::unique_ptr<CBaseCompetitor>>& riders) { SendRiders(m, riders); }
  void RemoveRiders(const std::vector<int32_t>& ids) { SendRidersRemoved(m, ids); }
  // The whole list, as the answer to the table's request.
  void LoadPassings(const Passings& passings) { SendPassings(m, passings); }
  void AddPassings(const Passings& passings) { SendPassings(m, passings, MSG_PASSINGS_ADDED); }
  void ModifyPassings(const Passings& passings) { SendPassings(m, passings, MSG_PASSING_MODIFIED); }
  void Tick(int n = 1) {
    for (int i = 0; i < n; ++i) m.Module().OnTimer();
  }
  std::vector<rmtest::SSeen> Sent(uint16_t nId, uint16_t nConsole = 0) const { return m.SentTo(Console(nConsole), nId); }

  CResultRow* Row(int32_t nCompetitor) { return Table().FindRow(nCompetitor); }
};

// The lap records of a lap list message's payload.
inline std::vector<CLapRecord> LapsOf(const std::vector<uint8_t>& payload) {
  CZBBuffer b;
  b.WriteBytes(payload.data(), static_cast<uint32_t>(payload.size()));
  b.Rewind();
  b.GetUInt();
  std::vector<CLapRecord> laps;
  ReadLapList(b, laps);
  return laps;
}

}  // namespace tabletest
