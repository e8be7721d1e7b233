#pragma once
// Stand-in data for the information, print and schedule views, without a test framework:
// tracks, events with parents and tracks, runs with their event, type, start and flags (and
// categories), merges with categories, the runs walk and the subjects the views follow.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/BaseTrack.h"
#include "model/Subjects.h"
#include "views/BaseStandIns.h"

namespace reporttest {

using viewtest::CTestRun;

// Tracks, events with parents and tracks, runs with their event, type, start and flags, and the
// subjects the views follow.
class CReportData : public viewtest::CCategoryTestData {
 public:
  CBaseTrack* FindTrack(uint32_t nId) override {
    auto it = m_tracks.find(nId);
    return it == m_tracks.end() ? nullptr : it->second.get();
  }
  void CollectRuns(std::vector<CBaseRun*>& runs) override {
    runs.clear();
    for (auto& [nId, p] : m_runs) runs.push_back(p.get());
  }
  CTracksSubject* GetTracksSubject() override { return &m_tracksSubject; }
  CEventsSubject* GetEventsSubject() override { return &m_eventsSubject; }
  CRunsSubject* GetRunsSubject() override { return &m_runsSubject; }
  CTimerSubject* GetTimerSubject() override { return &m_timer; }

  CBaseTrack& AddTrack(uint32_t nId, const std::string& strName, double dLength, uint8_t nFlags = 0) {
    auto p = std::make_unique<CBaseTrack>();
    p->SetId(static_cast<int32_t>(nId));
    p->SetName(strName);
    p->SetLength(dLength);
    p->SetFlags(nFlags);
    return *(m_tracks[nId] = std::move(p));
  }
  CBaseEvent& AddEvent(uint32_t nId, const std::string& strName, int32_t nParent = -1, int32_t nTrack = -1) {
    CBaseEvent& e = CCategoryTestData::AddEvent(nId, strName);
    e.SetParentId(nParent);
    e.SetTrackId(nTrack);
    return e;
  }
  CTestRun& AddRun(uint32_t nId, const std::string& strName, uint32_t nEvent, uint8_t nType = CBaseRun::kTypeRace,
                   uint32_t nDateTime = 0, uint16_t nFlags = 0) {
    CTestRun& run = CCategoryTestData::AddRun(nId, strName);
    run.SetEventId(static_cast<int32_t>(nEvent));
    run.SetType(nType);
    run.SetDateTime(nDateTime);
    run.SetFlags(nFlags);
    return run;
  }

  std::map<uint32_t, std::unique_ptr<CBaseTrack>> m_tracks;
  CTracksSubject m_tracksSubject;
  CEventsSubject m_eventsSubject;
  CRunsSubject m_runsSubject;
  CTimerSubject m_timer;
};

// Top events with sub-events and tracks, two events that are each other's parent, runs of every
// type on two days (one deleted, the template run, one in the parent cycle) with categories, a
// prime, race distances and times, and a merge with a category.
inline void AddReportFixture(CReportData& data) {
  data.AddTrack(7, "Velodrome", 0.4);
  data.AddTrack(8, "Road loop", 5.25, CBaseTrack::kFlagMiles);
  data.AddEvent(0x80000000, "Database");
  data.AddEvent(0x80000001, "Spring Cup", -1, 7).SetAdditional(4, "Sponsor");
  data.AddEvent(0x80000002, "Juniors", static_cast<int32_t>(0x80000001), 8);
  data.AddEvent(0x80000004, "Loop A", static_cast<int32_t>(0x80000005));
  data.AddEvent(0x80000005, "Loop B", static_cast<int32_t>(0x80000004));
  CTestRun& race = data.AddRun(0x40000001, "Final", 0x80000002, CBaseRun::kTypeRace, 1699956000);
  race.AddCategory(3, "Elite").SetRaceDistance(1, CBaseRun::kTypeRace);
  race.AddCategory(4, "Masters").AddPrime(2)->SetName("Sprint");
  data.AddRun(0x40000002, "Heat", 0x80000001, CBaseRun::kTypeTimeTrial, 1699956000).AddCategory(9, "Open");
  data.AddRun(0x40000003, "Later", 0x80000001, 7, 1700040600, CBaseRun::kFlagStartFlag);
  data.AddRun(0x40000004, "Scratched", 0x80000001, CBaseRun::kTypeRace, 1699956000, CBaseRun::kFlagDeleted);
  data.AddRun(0x40000005, "Def@ult Run Properties", 0x80000001);
  data.AddRun(0x40000006, "Lost", 0x80000004);
  data.AddMergeWithCategory(0x20000001, "Omnium", 6, "Women");
  data.m_merges[0x20000001]->SetEventId(static_cast<int32_t>(0x80000002));
}

}  // namespace reporttest
