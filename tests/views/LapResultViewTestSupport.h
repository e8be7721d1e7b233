#pragma once
// The result-of-lap and debug-lap views inside a Result Manager driven on the test's thread:
// a race on the table-test track (finish line and two splits), riders and passings handed
// over when the first view makes the table load, and one console's copy of each view opened,
// by handle.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "results/ResultTable.h"
#include "results/ResultTableTestSupport.h"
#include "views/ResultViewConsole.h"
#include "views/ViewTestSupport.h"

namespace lapviewtest {

using namespace tabletest;
using Options = std::vector<std::pair<const char*, std::string>>;

// The line crossings of a rider, seconds after the green flag, with passing ids from nFirstId.
inline void AddCrossings(Passings& passings, int32_t nRider, int32_t nFirstId, const std::vector<int64_t>& seconds,
                         int32_t nTimeline = kFinish) {
  for (size_t i = 0; i < seconds.size(); ++i)
    passings.push_back(Crossing(nFirstId + static_cast<int32_t>(i), nRider, kStart + seconds[i] * kSecond, nTimeline));
}

struct SLapViews {
  // A race started by a green flag at kStart whose first crossing counts as lap 1.
  explicit SLapViews(const STrackSetup& track = STrackSetup()) {
    SRunSetup race;
    race.nFlags |= CBaseRun::kFlagStartFlag | CBaseRun::kFlagCountFromGreen;
    resultconsole::StartRun(m, race, track);
    passings.push_back(Flag(1, kStart, CLapRow::kFlagStateStarted));
  }

  CBaseCompetitor& AddRider(int32_t nId, uint16_t nStartPosition = 0, uint8_t nStatus = 0) {
    riders.push_back(Rider(nId, 1, static_cast<uint32_t>(1000 + nId)));
    riders.back()->SetStartPosition(nStartPosition);
    riders.back()->SetStatus(nStatus);
    return *riders.back();
  }

  // Opens a view under the handle. The first open makes the table ask for its competitors and
  // passings, which are given at once unless bAnswer is false (then Answer gives them).
  void Open(const char* pszName, uint32_t nHandle, const Options& options = {}, bool bAnswer = true) {
    resultconsole::OpenOnRun(m, pszName, nHandle, options);
    const bool bAsked = !m.SentTo(kDataManager, MSG_RUN_PASSINGS).empty();
    Pump();
    if (bAsked && bAnswer) Answer();
  }
  void Answer() {
    SendRiders(m, riders);
    SendPassings(m, passings);
    Pump();
  }
  // Changes of the Data Manager; the table recalculates on its next ticks.
  void Modify(const Passings& changed) {
    SendPassings(m, changed, MSG_PASSING_MODIFIED);
    Settle();
  }
  void RemoveRiders(const std::vector<int32_t>& ids) {
    SendRidersRemoved(m, ids);
    Settle();
  }
  void Settle() {
    for (int i = 0; i < 10; ++i) m.Module().OnTimer();
    Pump();
  }
  void Pump() { resultconsole::PumpViews(m, readers); }

  viewtest::CViewReader& Reader(uint32_t nHandle) { return readers[nHandle]; }
  // The cells of the console's row by column key; none without the row.
  std::map<std::string, viewtest::SCell> Cells(uint32_t nHandle, uint32_t nKey) {
    return resultconsole::CellsByKey(readers[nHandle], nKey);
  }
  // The console's keys in the order of their positions.
  std::vector<uint32_t> Order(uint32_t nHandle) {
    std::map<uint16_t, uint32_t> byPosition;
    for (const auto& [nKey, row] : readers[nHandle].Rows()) byPosition[row.nPosition] = nKey;
    std::vector<uint32_t> keys;
    for (const auto& entry : byPosition) keys.push_back(entry.second);
    return keys;
  }
  CResultTable& Table() { return RunTable(m); }

  SManager m{&resultconsole::MakeService};
  std::vector<std::unique_ptr<CBaseCompetitor>> riders;
  Passings passings;
  std::map<uint32_t, viewtest::CViewReader> readers;
};

}  // namespace lapviewtest
