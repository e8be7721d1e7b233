#pragma once
// A console of a Result Manager driven on the test's thread, with the view service: it opens
// views on the run of the table tests (tabletest), the table's load is answered with the riders
// and passings the test staged, and each handle's copy of its view (CViewReader) takes what
// the module sent it. For the views that read a run's result table.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dataclient/Data.h"
#include "results/ResultTable.h"
#include "results/ResultTableTestSupport.h"
#include "views/DataViewService.h"
#include "views/ViewTestSupport.h"

namespace resultconsole {

using namespace tabletest;
using Options = std::vector<std::pair<std::string, std::string>>;

inline std::unique_ptr<CViewService> MakeService(CBaseModule* pManager, CData* pData, CPracticeTable* pPractice) {
  return CreateDataViewService(pManager, pData, pPractice);
}

// A race started by a green flag for all at kStart.
inline SRunSetup GreenFlagRace() {
  SRunSetup race;
  race.nFlags |= CBaseRun::kFlagStartFlag;
  return race;
}

// The module's start: the snapshot with the run, then console 0 subscribed as a full client.
inline void StartRun(SManager& m, const SRunSetup& run, const STrackSetup& track = STrackSetup()) {
  m.Bind();
  m.FromDataManager(MSG_ALL_DATA, SnapshotWithTimelines(track, run));
  m.Clear();
  m.Subscribe(Console(0), 1);
}
// Console 0 opens the view on the run under the handle; each option is a key and a value.
template <class TOptions>
void OpenOnRun(SManager& m, const std::string& strName, uint32_t nHandle, const TOptions& options) {
  m.Receive(Console(0), MSG_VIEW_OPEN, [&](CMessage& msg) {
    msg.WriteString(strName).WriteUInt(nHandle);
    CParameters params;
    params.Set("UniqueID", static_cast<uint32_t>(kRun));
    for (const auto& option : options) params.Set(option.first, option.second);
    params.Serialize(msg, false);
  });
}
// Hands the view messages console 0 got to the reader of each handle.
inline void PumpViews(SManager& m, std::map<uint32_t, viewtest::CViewReader>& readers) {
  for (const rmtest::SSeen& s : m.SentTo(Console(0))) {
    // Relays of data changes go to every console too: only view messages are read here.
    if (s.payload.size() < 4 || (s.nId != MSG_VIEW_OPEN && !viewtest::IsRowsId(s.nId))) continue;
    const uint32_t nHandle = s.payload[0] | s.payload[1] << 8 | s.payload[2] << 16 | uint32_t(s.payload[3]) << 24;
    readers[nHandle].Apply(s.nId, s.payload.data(), s.payload.size());
  }
  m.Clear();
}
// The row's cells by column key; none without the row.
inline std::map<std::string, viewtest::SCell> CellsByKey(const viewtest::CViewReader& reader, uint32_t nKey) {
  std::map<std::string, viewtest::SCell> cells;
  const auto it = reader.Rows().find(nKey);
  if (it == reader.Rows().end()) return cells;
  for (size_t i = 0; i < reader.Definition().columns.size() && i < it->second.cells.size(); ++i)
    cells[reader.Definition().columns[i].m_sKey] = it->second.cells[i];
  return cells;
}

struct SResultConsole {
  // The view service may be the test's own (a generator prepared for it).
  explicit SResultConsole(const SRunSetup& run = GreenFlagRace(), const STrackSetup& track = STrackSetup(),
                          CViewServiceFactory service = &MakeService)
      : m(service) {
    StartRun(m, run, track);
    passings.push_back(Flag(m_nNextPassing++, kStart, CLapRow::kFlagStateStarted));
  }

  // A rider crossing the finish line at nFirst (which starts its lap 1), then once per lap
  // time; the driver of each crossing is given.
  CBaseCompetitor& AddRider(int32_t nId, int64_t nFirst, const std::vector<int64_t>& lapTimes, uint8_t nDriver = 0,
                            int32_t nCategory = 1) {
    riders.push_back(Rider(nId, nCategory, static_cast<uint32_t>(1000 + nId)));
    AddCrossings(nId, nFirst, lapTimes, nDriver);
    return *riders.back();
  }
  // More crossings of a rider: at nFrom, then once per lap time.
  void AddCrossings(int32_t nId, int64_t nFrom, const std::vector<int64_t>& lapTimes, uint8_t nDriver = 0,
                    int32_t nTimeline = kFinish) {
    int64_t nTime = nFrom;
    Cross(nId, nTime, nDriver, nTimeline);
    for (int64_t nLap : lapTimes) Cross(nId, nTime += nLap, nDriver, nTimeline);
  }
  void Cross(int32_t nId, int64_t nTime, uint8_t nDriver = 0, int32_t nTimeline = kFinish) {
    auto p = Crossing(m_nNextPassing++, nId, nTime, nTimeline);
    p->SetDriver(nDriver);
    passings.push_back(std::move(p));
  }

  // Opens a view on the run under the handle; the first open makes the table load, which is
  // answered with the staged riders and passings.
  void Open(const std::string& strName, uint32_t nHandle, const Options& options = {}) {
    OpenOnRun(m, strName, nHandle, options);
    if (!m.SentTo(kDataManager, MSG_RUN_PASSINGS).empty()) {
      AddRiders();
      LoadPassings();
    }
    Pump();
  }
  void AddRiders() { SendRiders(m, riders); }
  // The run's whole passing list, in time order, as the Data Manager sends it.
  void LoadPassings() {
    std::stable_sort(passings.begin(), passings.end(),
                     [](const auto& a, const auto& b) { return a->GetTimeOfDay() < b->GetTimeOfDay(); });
    SendPassings(m, passings);
  }
  // The data client drops the run's passings and asks for them again, and the Data Manager
  // answers with the whole list: the table takes them all and tells a complete change.
  void ReloadPassings() {
    Table().ReleasePassings();
    Table().RequestPassings();
    LoadPassings();
  }
  void RemoveRiders(const std::vector<int32_t>& ids) { SendRidersRemoved(m, ids); }
  void Tick(int n) {
    for (int i = 0; i < n; ++i) m.Module().OnTimer();
  }

  void Pump() { PumpViews(m, readers); }
  const viewtest::CViewReader& Reader(uint32_t nHandle) { return readers[nHandle]; }
  // The row's cells by column key.
  std::map<std::string, viewtest::SCell> Cells(uint32_t nHandle, uint32_t nKey) { return CellsByKey(readers[nHandle], nKey); }
  // The keys of the last complete set, in sending order.
  std::vector<uint32_t> SentOrder(uint32_t nHandle) {
    std::vector<uint32_t> keys;
    const auto& messages = readers[nHandle].Messages();
    for (auto it = messages.rbegin(); it != messages.rend(); ++it)
      if (it->nId == MSG_VIEW_ROWS) {
        for (const auto& row : it->rows) keys.push_back(row.nKey);
        break;
      }
    return keys;
  }
  CResultTable& Table() { return RunTable(m); }

  SManager m;
  std::vector<std::unique_ptr<CBaseCompetitor>> riders;
  Passings passings;
  std::map<uint32_t, viewtest::CViewReader> readers;

 private:
  int32_t m_nNextPassing = 1;
};

}  // namespace resultconsole
