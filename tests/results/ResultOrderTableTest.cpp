// The ordering as the result table does it in the Result Manager, fed by the Data Manager's
// messages: positions, gaps, bunch times and lapped states after every passing, and a live
// table that ends where a table built once from the final passings starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "model/BaseCategory.h"
#include "results/ResultSettings.h"
#include "results/ResultTableTestSupport.h"

using namespace tabletest;

namespace {

constexpr int64_t S = kSecond;
constexpr uint16_t kRaceFlags =
    CBaseRun::kFlagAlways | CBaseRun::kFlagCurrent | CBaseRun::kFlagPassings | CBaseRun::kFlagStartFlag;

SRunSetup Race() {
  SRunSetup r;
  r.nFlags = kRaceFlags;
  return r;
}

std::vector<std::unique_ptr<CBaseCompetitor>> Riders(int nCount, int nCategories = 1) {
  std::vector<std::unique_ptr<CBaseCompetitor>> riders;
  for (int32_t nId = 1; nId <= nCount; ++nId)
    riders.push_back(Rider(nId, 1 + (nId - 1) % nCategories, static_cast<uint32_t>(1000 + nId)));
  return riders;
}

std::unique_ptr<CBasePassing> Copy(const CBasePassing& passing) {
  CZBBuffer b;
  const_cast<CBasePassing&>(passing).Serialize(b, false);
  b.Rewind();
  auto p = std::make_unique<CBasePassing>(b.GetInt());  // the writer puts the id first
  p->Serialize(b, true);
  return p;
}

Passings One(std::unique_ptr<CBasePassing> p) {
  Passings list;
  list.push_back(std::move(p));
  return list;
}

struct SRowView {
  uint16_t positions[4];
  int64_t gapsToFirst[4];
  int64_t gapsToPrevious[4];
  bool operator==(const SRowView& o) const {
    return std::equal(positions, positions + 4, o.positions) && std::equal(gapsToFirst, gapsToFirst + 4, o.gapsToFirst) &&
           std::equal(gapsToPrevious, gapsToPrevious + 4, o.gapsToPrevious);
  }
};

std::map<int32_t, SRowView> RowViews(CResultTable& table) {
  std::map<int32_t, SRowView> views;
  for (const auto& entry : table.GetRows()) {
    SRowView v;
    for (int i = 0; i < 4; ++i) {
      v.positions[i] = entry.second->GetPosition(i);
      v.gapsToFirst[i] = entry.second->GetGapToFirst(i);
      v.gapsToPrevious[i] = entry.second->GetGapToPrevious(i);
    }
    views[entry.first] = v;
  }
  return views;
}

std::vector<int32_t> Ids(const CResultTable::CRowVector& order) {
  std::vector<int32_t> ids;
  for (const CResultRow* p : order) ids.push_back(p->GetCompetitorId());
  return ids;
}

std::vector<uint16_t> Positions(const CResultTable::CRowVector& order, int nIndex) {
  std::vector<uint16_t> positions;
  for (const CResultRow* p : order) positions.push_back(p->GetPosition(nIndex));
  return positions;
}

struct SBunchSettings {
  SBunchSettings() {
    SetEnableBunchFinish(1);
    SetBunchFinishMilli(-1);
  }
  ~SBunchSettings() { ResetResultSettings(); }
};

}  // namespace

// A sprint finish with the bunch rule: riders 1.1 s apart share the first's total, 1.2 s apart
// they do not; every order is numbered 1..n and the gaps are those the console shows.
TEST(ResultOrderTableTest, AFinishInBunchesAsTheConsoleSeesIt) {
  STable t(STrackSetup(), Race());
  t.nNow = kStart + 10 * 3600 * S;
  t.SubscribeRows();
  t.AddRiders(Riders(5));
  Passings start;
  start.push_back(Flag(1, kStart, CLapRow::kFlagStateStarted));
  t.LoadPassings(start);
  SBunchSettings bunch;
  Passings race;
  int32_t nId = 10;
  // Two laps each, riders 1..5 a second apart; then the finish flag and the sprint.
  for (int nLap = 1; nLap <= 2; ++nLap)
    for (int32_t nRider = 1; nRider <= 5; ++nRider)
      race.push_back(Crossing(nId++, nRider, kStart + nLap * 60 * S + nRider * S));
  race.push_back(Flag(nId++, kStart + 179 * S, CLapRow::kFlagStateStarted, CLapRow::kSpecialFinish));
  const int64_t nFinish = kStart + 180 * S;
  const int64_t sprint[] = {0, 1100000, 2300000, 3400000, 5 * S};
  for (int32_t nRider = 1; nRider <= 5; ++nRider) race.push_back(Crossing(nId++, nRider, nFinish + sprint[nRider - 1]));
  t.AddPassings(race);
  t.Tick();

  CResultTable& table = t.Table();
  EXPECT_EQ(Ids(table.GetResultOrder()), (std::vector<int32_t>{1, 2, 3, 4, 5}));
  for (int nIndex : {0, 1}) EXPECT_EQ(Positions(*table.GetSortedRows(nIndex), nIndex), (std::vector<uint16_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(Positions(*table.GetGroupRows(1, 2), 2), (std::vector<uint16_t>{1, 2, 3, 4, 5}));
  for (int32_t nRider = 1; nRider <= 5; ++nRider) ASSERT_TRUE(t.Row(nRider)->IsStateSix()) << nRider;
  const int64_t nTotal1 = t.Row(1)->GetTotalTime();
  // 1.1 s: with the first; 1.2 s: a bunch of its own; 1.1 s: with rider 3; 1.6 s: alone.
  EXPECT_EQ(t.Row(2)->GetBunchTotal(), nTotal1);
  EXPECT_EQ(t.Row(3)->GetBunchTotal(), nTotal1 + 2300000);
  EXPECT_EQ(t.Row(4)->GetBunchTotal(), nTotal1 + 2300000);
  EXPECT_EQ(t.Row(5)->GetBunchTotal(), nTotal1 + 5 * S);
  EXPECT_EQ(t.Row(2)->GetBunchMarker(), CResultRow::kMarkerInBunch);
  EXPECT_EQ(t.Row(3)->GetBunchMarker(), CResultRow::kMarkerNormal);
  EXPECT_EQ(t.Row(4)->GetBunchMarker(), CResultRow::kMarkerInBunch);
  EXPECT_EQ(t.Row(2)->GetGapToPrevious(0), 0);
  EXPECT_EQ(t.Row(3)->GetGapToPrevious(0), 2300000);
  EXPECT_EQ(t.Row(4)->GetGapToPrevious(0), 0);
  EXPECT_EQ(t.Row(4)->GetGapToFirst(0), 2300000);
  EXPECT_EQ(t.Row(5)->GetGapToFirst(0), 5 * S);
  EXPECT_EQ(t.Row(4)->GetGapAheadOverall(), 1100000);

  // A full recalculation comes to the same.
  const auto before = RowViews(table);
  table.Recalculate(true);
  EXPECT_TRUE(before == RowViews(table));
  EXPECT_EQ(t.Row(4)->GetBunchTotal(), nTotal1 + 2300000);
}

// The leader's laps mark the rows it gains on: two laps since a row's last lap show as lapped
// twice, three or more as lapped more; the row's own next lap clears it.
TEST(ResultOrderTableTest, TheLeadersLapsMarkTheRowsItGainsOn) {
  STable t(STrackSetup(), Race());
  t.nNow = kStart + 10 * 3600 * S;
  t.SubscribeRows();
  t.AddRiders(Riders(2));
  Passings start;
  start.push_back(Flag(1, kStart, CLapRow::kFlagStateStarted));
  t.LoadPassings(start);
  int32_t nId = 10;
  auto cross = [&](int32_t nRider, int64_t nTime) { t.AddPassings(One(Crossing(nId++, nRider, kStart + nTime))); };
  cross(1, 60 * S);
  cross(1, 120 * S);
  cross(2, 150 * S);
  cross(1, 180 * S);
  EXPECT_EQ(t.Row(2)->GetStateCode(), CResultRow::kStateNone);
  cross(1, 240 * S);
  EXPECT_EQ(t.Row(2)->GetStateCode(), CResultRow::kStateLappedTwice);
  cross(1, 300 * S);
  EXPECT_EQ(t.Row(2)->GetStateCode(), CResultRow::kStateLappedMore);
  cross(2, 301 * S);
  cross(1, 360 * S);
  EXPECT_EQ(t.Row(2)->GetStateCode(), CResultRow::kStateNone);
  EXPECT_EQ(Ids(t.Table().GetResultOrder()), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(t.Row(2)->GetGapToPrevious(0) >> 48, 4) << "laps 0-5 against 0-1";
}

// Two decoders on one line, each reporting every crossing within 100 ms of the other and the
// second one late, and 100 edits among the passings (times moved, laps ignored, manual
// passings, ignored flags): after the last tick the live table is what a table built once from
// the final passings is, in the lap list the consoles get, in positions and in gaps.
TEST(ResultOrderTableTest, ALiveTableEndsAsATableBuiltFromTheFinalPassings) {
  for (uint32_t nSeed = 1; nSeed <= 3; ++nSeed) {
    SCOPED_TRACE(nSeed);
    std::mt19937 random(nSeed);
    auto between = [&random](int64_t nLow, int64_t nHigh) {
      return nLow + static_cast<int64_t>(random() % static_cast<uint64_t>(nHigh - nLow + 1));
    };
    const int nRiders = 12;
    // Times are whole milliseconds (as the Data Manager keeps them); a rider's passings fall on
    // its own residue modulo 32 ms (the second decoder's 16 ms further), so that no two
    // passings of the run share a time and the order of equal times never decides.
    constexpr int64_t kMs = 1000, kStep = 32 * kMs;
    // The passings the live table was given, as the Data Manager holds them, by id; edits
    // pick among them.
    std::map<int32_t, std::unique_ptr<CBasePassing>> final;
    int32_t nNextId = 1;
    auto keep = [&final](const CBasePassing& p) { final[p.GetId()] = Copy(p); };

    STable live(STrackSetup(), Race());
    live.nNow = kStart + 10 * 3600 * S;
    live.SubscribeRows();
    live.AddRiders(Riders(nRiders, 2));
    Passings opening;
    opening.push_back(Flag(nNextId++, kStart, CLapRow::kFlagStateStarted));
    keep(*opening.back());
    live.LoadPassings(opening);

    // Each rider's crossings; the second decoder's copies come a few crossings late.
    std::vector<int64_t> nextCrossing(nRiders + 1);
    for (int32_t r = 1; r <= nRiders; ++r) nextCrossing[r] = kStart + between(55, 65) * S + between(0, 30) * kStep + r * kMs;
    Passings lateCopies;
    int nEdits = 0;
    auto edit = [&] {
      ++nEdits;
      const int nKind = static_cast<int>(random() % 4);
      if (nKind <= 1) {
        // Move a transponder passing's time or ignore it.
        std::vector<int32_t> ids;
        for (const auto& e : final)
          if ((e.second->GetBits() >> 2 & 7) == 0 && e.second->GetCompetitorId() > 0) ids.push_back(e.first);
        if (ids.empty()) return;
        auto p = Copy(*final[ids[random() % ids.size()]]);
        if (nKind == 0)
          p->SetTime(p->GetTimeOfDay() + between(-15, 15) * kStep);
        else
          p->SetBits(static_cast<uint8_t>(p->GetBits() | 1));
        keep(*p);
        live.ModifyPassings(One(std::move(p)));
      } else if (nKind == 2) {
        // A manual passing for a rider a transponder missed.
        const int32_t nRider = static_cast<int32_t>(1 + random() % nRiders);
        auto p = Crossing(nNextId++, nRider, nextCrossing[nRider] - between(20, 30) * S);
        p->SetBits(static_cast<uint8_t>(CLapRow::kKindManual << 2));
        keep(*p);
        live.AddPassings(One(std::move(p)));
      } else {
        auto p = Flag(nNextId++, nextCrossing[1] - 10 * S - nEdits * kStep, CLapRow::kFlagStateYellow);
        p->SetBits(static_cast<uint8_t>(p->GetBits() | 1));
        keep(*p);
        live.AddPassings(One(std::move(p)));
      }
    };
    for (int nRound = 0; nRound < 15; ++nRound) {
      Passings batch;
      for (int32_t r = 1; r <= nRiders; ++r) {
        const int64_t t = nextCrossing[r];
        nextCrossing[r] += between(57, 63) * S + between(0, 30) * kStep;
        auto first = Crossing(nNextId++, r, t + between(-3, 3) * kStep);
        keep(*first);
        batch.push_back(std::move(first));
        lateCopies.push_back(Crossing(nNextId++, r, t + between(-3, 3) * kStep + 16 * kMs));
      }
      std::sort(batch.begin(), batch.end(),
                [](const auto& a, const auto& b) { return a->GetTimeOfDay() < b->GetTimeOfDay(); });
      live.AddPassings(batch);
      if (nRound % 3 == 2) {
        for (const auto& p : lateCopies) keep(*p);
        live.AddPassings(lateCopies);
        lateCopies.clear();
      }
      for (int i = 0; i < 7; ++i) edit();
      live.Tick(static_cast<int>(random() % 3));
    }
    for (const auto& p : lateCopies) keep(*p);
    live.AddPassings(lateCopies);
    while (nEdits < 100) edit();
    live.Tick(6);
    // Two clean rounds after the last recalculation: taken lap by lap.
    for (int nRound = 0; nRound < 2; ++nRound) {
      Passings batch;
      for (int32_t r = 1; r <= nRiders; ++r) {
        auto p = Crossing(nNextId++, r, nextCrossing[r]);
        nextCrossing[r] += 60 * S + between(0, 30) * kStep;
        keep(*p);
        batch.push_back(std::move(p));
      }
      std::sort(batch.begin(), batch.end(),
                [](const auto& a, const auto& b) { return a->GetTimeOfDay() < b->GetTimeOfDay(); });
      live.AddPassings(batch);
      live.Tick();
    }
    live.Tick(6);

    STable built(STrackSetup(), Race());
    built.nNow = live.nNow;
    built.SubscribeRows();
    built.AddRiders(Riders(nRiders, 2));
    Passings all;
    for (const auto& e : final) all.push_back(Copy(*e.second));
    built.LoadPassings(all);
    built.Tick(6);

    std::unique_ptr<CMessage> pLive = live.SubscribeRows(1);
    ASSERT_NE(pLive, nullptr);
    const auto builtRows = built.Sent(MSG_RESULT_ROWS);
    ASSERT_EQ(builtRows.size(), 1u);
    EXPECT_EQ(std::vector<uint8_t>(pLive->GetData(), pLive->GetData() + pLive->GetLength()), builtRows[0].payload);
    EXPECT_EQ(Ids(live.Table().GetResultOrder()), Ids(built.Table().GetResultOrder()));
    EXPECT_EQ(Ids(live.Table().GetBestLapOrder()), Ids(built.Table().GetBestLapOrder()));
    EXPECT_TRUE(RowViews(live.Table()) == RowViews(built.Table()));
    EXPECT_EQ(Positions(live.Table().GetResultOrder(), 0),
              (std::vector<uint16_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  }
}

// A run that has stopped takes the jury's correction positions at its recalculation; while it
// runs they wait.
TEST(ResultOrderTableTest, CorrectionPositionsApplyOnceTheRunHasStopped) {
  for (const bool bRunning : {false, true}) {
    SCOPED_TRACE(bRunning);
    SRunSetup run = Race();
    if (!bRunning) run.nFlags = static_cast<uint16_t>(run.nFlags & ~CBaseRun::kFlagCurrent);
    STable t(STrackSetup(), run);
    t.nNow = kStart + 10 * 3600 * S;
    t.SubscribeRows();
    auto riders = Riders(3);
    riders[2]->SetCorrectionPosition(1);
    t.AddRiders(riders);
    Passings passings;
    passings.push_back(Flag(1, kStart, CLapRow::kFlagStateStarted));
    for (int32_t nRider = 1; nRider <= 3; ++nRider) {
      passings.push_back(Crossing(10 * nRider, nRider, kStart + 60 * S + nRider * S));
      passings.push_back(Crossing(10 * nRider + 1, nRider, kStart + 120 * S + nRider * S));
    }
    t.LoadPassings(passings);
    const CResultTable::CRowVector& order = t.Table().GetResultOrder();
    EXPECT_EQ(Ids(order), bRunning ? (std::vector<int32_t>{1, 2, 3}) : (std::vector<int32_t>{3, 1, 2}));
    EXPECT_EQ(Positions(order, 0), (std::vector<uint16_t>{1, 2, 3}));
    EXPECT_EQ(Ids(*t.Table().GetGroupRows(1, 2)), Ids(order));
    EXPECT_EQ(Positions(*t.Table().GetGroupRows(1, 2), 2), (std::vector<uint16_t>{1, 2, 3}));
  }
}

// What the automatic finish and the views read of a category: the race time since its start
// flag, the laps its leader has still to ride, the time still to race.
TEST(ResultOrderTableTest, CategoryReadersGiveTheElapsedTimeAndWhatIsLeft) {
  STable t(STrackSetup(), Race());
  t.nNow = kStart + 100 * S;
  t.SubscribeRows();
  t.AddRiders(Riders(2));
  Passings passings;
  passings.push_back(Flag(1, kStart, CLapRow::kFlagStateStarted));
  passings.push_back(Crossing(2, 1, kStart + 30 * S));
  passings.push_back(Crossing(3, 1, kStart + 90 * S));
  t.LoadPassings(passings);
  CResultTable& table = t.Table();
  ASSERT_EQ(t.Row(1)->GetLapCount(), 1u);

  // The start flag is for every category; the run is running, so the time goes on.
  int64_t nNow = 0;
  EXPECT_EQ(table.GetElapsedTime(&nNow, 1), 100 * S);
  EXPECT_EQ(nNow, t.nNow);
  EXPECT_EQ(table.GetElapsedTime(nullptr, 7), 100 * S);

  auto category = [](int32_t nId, uint8_t nMethod, uint16_t nDistance, int64_t nRaceTime) {
    auto p = std::make_unique<CBaseCategory>();
    p->SetId(nId);
    p->SetFinishMethod(nMethod, 255);
    p->SetRaceDistance(nDistance, 255);
    p->SetRaceTime(nRaceTime, 255);
    return p;
  };
  struct SLapCase {
    const char* pszName;
    int32_t nId;
    uint8_t nMethod;
    uint16_t nDistance;
    int nExpected;
  };
  const SLapCase lapCases[] = {
      {"ten laps, one ridden", 1, 5, 10, 9},
      {"beyond the distance", 1, 5, 1, 0},
      {"finish method 3", 1, 3, 10, -1},
      {"no distance", 1, 5, 0, -1},
      {"distance unset", 1, 5, 0xFFFF, -1},
      {"a category without rows", 9, 5, 10, -1},
  };
  for (const SLapCase& c : lapCases) {
    SCOPED_TRACE(c.pszName);
    EXPECT_EQ(table.GetCategoryLapOffset(category(c.nId, c.nMethod, c.nDistance, kNoTime).get()), c.nExpected);
  }
  EXPECT_EQ(table.GetCategoryLapOffset(nullptr), -1);

  struct STimeCase {
    const char* pszName;
    uint8_t nMethod;
    int64_t nRaceTime, nElapsed, nExpected;
    bool bOutCleared;
  };
  const STimeCase timeCases[] = {
      {"ten minutes, 100 s gone", 1, 600 * S, 100 * S, 500 * S, false},
      {"no elapsed time counts as none gone", 4, 600 * S, kNoTime, 600 * S, false},
      {"over time: 0", 3, 600 * S, 700 * S, 0, true},
      {"a race on laps has no time to go", 5, 600 * S, 100 * S, kNoTime, false},
      {"no race time", 1, kNoTime, 100 * S, kNoTime, true},
  };
  for (const STimeCase& c : timeCases) {
    SCOPED_TRACE(c.pszName);
    int64_t nOut = 42;
    EXPECT_EQ(table.GetRemainingTime(category(1, c.nMethod, 10, c.nRaceTime).get(), c.nElapsed, &nOut), c.nExpected);
    EXPECT_EQ(nOut, c.bOutCleared ? kNoTime : 42);
  }

  // A finish flag for every category: no laps are left to count.
  t.nNow = kStart + 200 * S;
  t.AddPassings(One(Flag(4, kStart + 150 * S, CLapRow::kFlagStateStarted, CLapRow::kSpecialFinish)));
  t.Tick();
  EXPECT_EQ(table.GetCategoryLapOffset(category(1, 5, 10, kNoTime).get()), -1);
  ASSERT_NE(table.FindCategoryFlagLap(1), nullptr);
  EXPECT_EQ(table.FindCategoryFlagLap(1)->GetPassingId(), 4);
}
