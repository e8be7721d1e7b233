// The result table's own flags and starts: automatic finish by laps and by time, handicap
// start flags, time-trial start passings, primes taking their ignored flag again, and the
// flag statistics. What the table creates goes to the Data Manager as a new passing (or a
// category change) and counts only when it comes back.
#include <gtest/gtest.h>

#include "foundation/TimeText.h"
#include "model/BaseCategory.h"
#include "results/ResultTableTestSupport.h"

using namespace tabletest;

namespace {

constexpr uint16_t kRunning = CBaseRun::kFlagAlways | CBaseRun::kFlagCurrent | CBaseRun::kFlagPassings;

SRunSetup RunOf(uint8_t nType, uint16_t nExtraFlags = CBaseRun::kFlagStartFlag) {
  SRunSetup r;
  r.nType = nType;
  r.nFlags = static_cast<uint16_t>(kRunning | nExtraFlags);
  return r;
}

struct SCategory {
  int32_t nId = 1;
  uint8_t nMethod = CBaseCategory::kFinishNone;
  uint16_t nDistance = CBaseCategory::kNoDistance;
  int64_t nRaceTime = kNoTime;
  int32_t nOffset = 0;
  int32_t nInterval = 0;
  // A prime of this id, ignored or not; -1 none.
  int32_t nPrime = -1;
  bool bPrimeIgnored = false;
};

void SendCategory(STable& t, const SCategory& s, uint16_t nMessage, int64_t nTag = 0) {
  t.m.FromDataManager(nMessage, [&](CMessage& msg) {
    CBaseCategory c;
    c.SetId(s.nId);
    c.SetName("Elite");
    const uint8_t nType = t.Table().GetType();
    c.SetFinishMethod(s.nMethod, nType);
    c.SetRaceDistance(s.nDistance, nType);
    c.SetRaceTime(s.nRaceTime, nType);
    c.SetStartTimeOffset(s.nOffset);
    c.SetCompetitorInterval(s.nInterval);
    if (s.nPrime >= 0) c.AddPrime(s.nPrime)->SetValues(kNoTime, 1, s.bPrimeIgnored ? 1 : 0, 0);
    msg.WriteInt(kRun);
    c.Serialize(msg, false);
  }, nTag);
}

// The passings the table asked the Data Manager to add.
Passings NewPassings(const STable& t, uint16_t nMessage = MSG_PASSINGS_ADDED) {
  Passings out;
  for (const rmtest::SSeen& s : t.m.SentTo(kDataManager, nMessage)) {
    CZBBuffer b;
    b.WriteBytes(s.payload.data(), static_cast<uint32_t>(s.payload.size()));
    b.Rewind();
    EXPECT_EQ(b.GetInt(), kRun);
    const int32_t n = b.GetInt();
    for (int32_t i = 0; i < n; ++i) {
      // The receiver reads the id before the record.
      out.push_back(std::make_unique<CBasePassing>(b.GetInt()));
      out.back()->Serialize(b, true);
    }
  }
  return out;
}

std::vector<CBaseCategory*> ChangedCategories(const STable& t, std::vector<std::unique_ptr<CBaseCategory>>& keep) {
  std::vector<CBaseCategory*> out;
  for (const rmtest::SSeen& s : t.m.SentTo(kDataManager, MSG_CATEGORY_MODIFIED)) {
    CZBBuffer b;
    b.WriteBytes(s.payload.data(), static_cast<uint32_t>(s.payload.size()));
    b.Rewind();
    EXPECT_EQ(b.GetInt(), kRun);
    keep.push_back(std::make_unique<CBaseCategory>());
    // The receiver reads the id before the record.
    keep.back()->SetId(b.GetInt());
    keep.back()->Serialize(b, true);
    out.push_back(keep.back().get());
  }
  return out;
}

// Two riders of category 1 started by a green flag for all at 10:00; rider 1 laps every 60 s,
// rider 2 one second behind; two laps each.
Passings Opening() {
  Passings p;
  p.push_back(Flag(1, kStart, CLapRow::kFlagStateStarted));
  p.push_back(Crossing(2, 1, kStart + 60 * kSecond));
  p.push_back(Crossing(3, 2, kStart + 61 * kSecond));
  p.push_back(Crossing(4, 1, kStart + 120 * kSecond));
  p.push_back(Crossing(5, 2, kStart + 121 * kSecond));
  return p;
}

std::vector<std::unique_ptr<CBaseCompetitor>> TwoRiders() {
  std::vector<std::unique_ptr<CBaseCompetitor>> riders;
  riders.push_back(Rider(1, 1, 1001));
  riders.push_back(Rider(2, 1, 1002));
  return riders;
}

// A table followed by console 0 with its category, two riders and the opening.
struct SStarted : STable {
  SStarted(const SCategory& category, const SRunSetup& run, Passings passings = Opening(),
           int64_t nAt = kStart + 125 * kSecond)
      : STable(STrackSetup(), run) {
    nNow = nAt;
    SubscribeRows();
    SendCategory(*this, category, MSG_CATEGORY_ADDED);
    AddRiders(TwoRiders());
    LoadPassings(passings);
    m.Clear();
  }
};

// A time trial whose riders start 30 s apart from 10:00 by start position (the first n
// riders have positions 1..n), followed by console 0 a second before the first start.
struct STimeTrial : STable {
  STimeTrial(const std::vector<std::unique_ptr<CBaseCompetitor>>& riders, size_t nPositioned, bool bLoaded = true,
             const STrackSetup& track = STrackSetup())
      : STable(track, RunOf(CBaseRun::kTypeTimeTrial, 0)) {
    nNow = kStart - kSecond;
    Follow(riders, nPositioned);
    if (bLoaded) LoadPassings({});
    m.Clear();
  }
  // Console 0 subscribes to the rows; the Data Manager gives the run's category and riders.
  void Follow(const std::vector<std::unique_ptr<CBaseCompetitor>>& riders, size_t nPositioned) {
    SubscribeRows();
    SCategory category;
    category.nOffset = static_cast<int32_t>(kStart / kSecond + GetTimeZoneBiasSeconds());
    category.nInterval = 30;
    SendCategory(*this, category, MSG_CATEGORY_ADDED);
    for (size_t i = 0; i < nPositioned && i < riders.size(); ++i)
      riders[i]->SetStartPosition(static_cast<uint16_t>(i + 1));
    AddRiders(riders);
  }
};

bool IsAutoFinish(const CBasePassing& p, int32_t nCategory) {
  return p.GetKind() == CLapRow::kKindFlag && p.GetCalculatedBits() == (CLapRow::kSpecialFinish << 3) &&
         p.GetPrimeCategoryId() == nCategory && p.GetDecoderPassingId() == kRun;
}

}  // namespace

// A race over one lap: the finish flag goes just before the leader's lap-ending passing, once,
// also after it came back; an ignored finish flag already there, run flag 0x80 or a stopped
// run add none.
TEST(ResultTableFlagsTest, FinishByLapsAddsOneFlagBeforeTheLeadersLastPassing) {
  struct SCase {
    const char* pszName;
    uint16_t nExtraFlags;
    bool bIgnoredFinish;
    size_t nFlags;
  };
  for (const SCase& c : {SCase{"plain", CBaseRun::kFlagStartFlag, false, 1},
                         SCase{"ignored finish there", CBaseRun::kFlagStartFlag, true, 0},
                         SCase{"no automatic finish", CBaseRun::kFlagStartFlag | 0x0080, false, 0}}) {
    SCOPED_TRACE(c.pszName);
    SCategory category;
    category.nMethod = CBaseCategory::kFinishLaps;
    category.nDistance = 1;
    Passings p = Opening();
    if (c.bIgnoredFinish) {
      p.push_back(Flag(6, kStart + 30 * kSecond, CLapRow::kFlagStateStarted, CLapRow::kSpecialFinish, 1));
      p.back()->SetBits(static_cast<uint8_t>(p.back()->GetBits() | 1));
    }
    SStarted t(category, RunOf(CBaseRun::kTypeRace, c.nExtraFlags), std::move(p));
    t.Tick(3);
    const Passings added = NewPassings(t);
    ASSERT_EQ(added.size(), c.nFlags);
    if (c.nFlags == 0) continue;
    EXPECT_TRUE(IsAutoFinish(*added[0], 1));
    EXPECT_EQ(added[0]->GetTimeOfDay(), kStart + 120 * kSecond - 1000);
    EXPECT_EQ(t.m.CountLogs("addflagauto"), 1u);
    // The Data Manager sends it back: it is the category's finish, and nothing more is added.
    t.m.Clear();
    Passings back;
    back.push_back(Flag(6, added[0]->GetTimeOfDay(), 0, CLapRow::kSpecialFinish, 1));
    t.AddPassings(back);
    t.Tick(6);
    EXPECT_TRUE(NewPassings(t).empty());
    ASSERT_NE(t.Table().GetCategoryFinish(1), nullptr);
    EXPECT_EQ(t.Table().GetCategoryFinish(1)->GetPassingId(), 6);
  }
}

// A race whose time is up becomes a race over the leader's next lap. The category is changed
// once although the Data Manager answers only five ticks later; with "timeandlaps" the
// distance is added.
TEST(ResultTableFlagsTest, FinishByTimeInARaceChangesTheCategoryOnceHoweverLateTheAnswer) {
  struct SCase {
    uint8_t nMethod;
    uint16_t nDistance;
    uint16_t nExpected;
  };
  // The leader has one lap (the first crossing starts it).
  for (const SCase& c : {SCase{CBaseCategory::kFinishTime, CBaseCategory::kNoDistance, 2},
                         SCase{CBaseCategory::kFinishTimeAndLaps, 5, 7},
                         SCase{CBaseCategory::kFinishTimeOrLaps, 9, 2}}) {
    SCOPED_TRACE(static_cast<int>(c.nMethod));
    SCategory category;
    category.nMethod = c.nMethod;
    category.nDistance = c.nDistance;
    category.nRaceTime = 100 * kSecond;
    SStarted t(category, RunOf(CBaseRun::kTypeRace));
    t.Tick(5);
    std::vector<std::unique_ptr<CBaseCategory>> keep;
    std::vector<CBaseCategory*> changed = ChangedCategories(t, keep);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0]->GetFinishMethod(), CBaseCategory::kFinishLaps);
    EXPECT_EQ(changed[0]->GetRaceFinishMethod(), CBaseCategory::kFinishLaps);
    EXPECT_EQ(changed[0]->GetRaceDistance(), c.nExpected);
    EXPECT_EQ(changed[0]->GetPracticeFinishMethod(), CBaseCategory::kFinishNone) << "only the run's type";
    // The answer: a race over laps, no longer timed; a recalculation later nothing more.
    t.m.Clear();
    SCategory after = category;
    after.nMethod = CBaseCategory::kFinishLaps;
    after.nDistance = c.nExpected;
    SendCategory(t, after, MSG_CATEGORY_MODIFIED);
    t.Tick(8);
    EXPECT_TRUE(ChangedCategories(t, keep).empty());
    EXPECT_TRUE(NewPassings(t).empty()) << "the leader has not done lap " << c.nExpected;
  }
}

// Before the race time is up nothing changes.
TEST(ResultTableFlagsTest, FinishByTimeWaitsForTheRaceTime) {
  SCategory category;
  category.nMethod = CBaseCategory::kFinishTime;
  category.nRaceTime = 200 * kSecond;
  SStarted t(category, RunOf(CBaseRun::kTypeRace));
  t.Tick(5);
  std::vector<std::unique_ptr<CBaseCategory>> keep;
  EXPECT_TRUE(ChangedCategories(t, keep).empty());
  t.nNow = kStart + 200 * kSecond;
  t.Tick();
  EXPECT_EQ(ChangedCategories(t, keep).size(), 1u);
}

// In a practice the finish flag stands where the race time ends, counted from the start as the
// latest lap with an elapsed time gives it.
TEST(ResultTableFlagsTest, APracticesFinishFlagStandsAtTheEndOfItsTime) {
  SCategory category;
  category.nMethod = CBaseCategory::kFinishTime;
  category.nRaceTime = 100 * kSecond;
  SStarted t(category, RunOf(CBaseRun::kTypePractice));
  t.Tick(3);
  const Passings added = NewPassings(t);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_TRUE(IsAutoFinish(*added[0], 1));
  EXPECT_EQ(added[0]->GetTimeOfDay(), kStart + 100 * kSecond);
}

// A handicap category starts at the run's date plus its offset: a start flag for it once while
// the start is less than 10 s back, its rows announced for the first 5 s; a start 11 s back
// or still ahead adds nothing.
TEST(ResultTableFlagsTest, HandicapStartFlagsComeOnceInTheirWindow) {
  struct SCase {
    int64_t nSince;  // now - start
    size_t nFlags;
  };
  for (const SCase& c : {SCase{0, 1}, SCase{3 * kSecond, 1}, SCase{9 * kSecond, 1}, SCase{11 * kSecond, 0},
                         SCase{-kSecond, 0}}) {
    SCOPED_TRACE(c.nSince);
    SCategory category;
    // The run's date is 0: the offset places the start at 10:00 local time on the passings' scale.
    category.nOffset = static_cast<int32_t>(kStart / kSecond + GetTimeZoneBiasSeconds());
    Passings none;
    SStarted t(category, RunOf(CBaseRun::kTypeHandicap, 0), std::move(none));
    t.nNow = kStart + c.nSince;
    t.Tick(2);
    const Passings added = NewPassings(t);
    ASSERT_EQ(added.size(), c.nFlags);
    if (c.nFlags == 0) continue;
    EXPECT_EQ(added[0]->GetKind(), CLapRow::kKindFlag);
    EXPECT_EQ(added[0]->GetCalculatedBits(), CLapRow::kFlagStateStarted);
    EXPECT_EQ(added[0]->GetPrimeCategoryId(), 1);
    EXPECT_EQ(added[0]->GetTimeOfDay(), kStart);
    EXPECT_EQ(t.m.CountLogs("addhandicap"), 1u);
  }
}

// Time-trial riders start one "competitorinterval" apart in start-position order: each gets
// one start passing (kind 7, timeline 257) when its start comes; a rider without transponder
// gets the log line and no passing, and no start is added twice.
TEST(ResultTableFlagsTest, TimeTrialStartsFollowTheStartPositions) {
  std::vector<std::unique_ptr<CBaseCompetitor>> riders;
  riders.push_back(Rider(1, 1, 1001));
  riders.push_back(Rider(2, 1, 1002));
  riders.push_back(Rider(3, 1, 0));
  riders.push_back(Rider(4, 1, 1004));
  STimeTrial t(riders, 3);
  t.Tick();
  EXPECT_TRUE(NewPassings(t).empty()) << "nobody has started";
  struct SStep {
    int64_t nAt;
    int32_t nTransponder;  // 0: none
    size_t nNoTransponderLogs;
  };
  for (const SStep& s : {SStep{0, 1001, 0}, SStep{2 * kSecond, 0, 0}, SStep{30 * kSecond, 1002, 0},
                         SStep{61 * kSecond, 0, 1}, SStep{65 * kSecond, 0, 0}}) {
    SCOPED_TRACE(s.nAt);
    t.m.Clear();
    t.nNow = kStart + s.nAt;
    t.Tick(2);
    const Passings added = NewPassings(t);
    ASSERT_EQ(added.size(), s.nTransponder ? 1u : 0u);
    size_t nLogs = 0;
    for (const std::string& line : t.m.Module().m_logs)
      nLogs += line == "addtimetrial:Cannot add time trial passing for a competitor without a transponder";
    EXPECT_EQ(nLogs, s.nNoTransponderLogs);
    if (!s.nTransponder) continue;
    EXPECT_EQ(added[0]->GetKind(), CLapRow::kKindTimeTrialStart);
    EXPECT_EQ(added[0]->GetTransponderNumber(), static_cast<uint32_t>(s.nTransponder));
    EXPECT_EQ(added[0]->GetTimelineId(), 257);
    EXPECT_EQ(added[0]->GetPrimeCategoryId(), 1);
    EXPECT_EQ(added[0]->GetTimeOfDay(), kStart + s.nAt);
    EXPECT_EQ(added[0]->GetDecoderPassingId(), kRun);
  }
}

namespace {

// What the Data Manager sends back for each passing the table asked it to add, from the nth
// on: the passing with an id, and the rider its transponder names.
Passings Stored(const STable& t, size_t nFrom, int32_t nFirstId) {
  Passings asked = NewPassings(t);
  Passings back;
  for (size_t i = nFrom; i < asked.size(); ++i) {
    auto p = std::make_unique<CBasePassing>();
    *p = *asked[i];
    p->SetId(nFirstId + static_cast<int32_t>(i));
    p->SetPrimeCategoryId(asked[i]->GetPrimeCategoryId());
    if (asked[i]->GetKind() == CLapRow::kKindTimeTrialStart)
      p->SetCompetitorId(static_cast<int32_t>(asked[i]->GetTransponderNumber()) - 1000);
    back.push_back(std::move(p));
  }
  return back;
}

Passings Copies(const Passings& passings) {
  Passings out;
  for (const auto& p : passings) {
    out.push_back(std::make_unique<CBasePassing>(p->GetId()));
    *out.back() = *p;
    out.back()->SetPrimeCategoryId(p->GetPrimeCategoryId());
  }
  return out;
}

}  // namespace

// Rider 1 of a time trial starts at 10:00 (on the decoders' timeline 257, a lap line here) and
// its start passing is made at once. However its rows are made again within the 10 s its start
// is looked for (the console closing and opening its only view, a restart, a full
// recalculation while the start is on its way to the Data Manager), it gets that one start:
// its crossings at 45 s and 85 s are two laps of 45 s and 40 s (with a second start, three, the
// best of them 0 s).
TEST(ResultTableFlagsTest, ATimeTrialRiderGetsOneStartPassingHoweverOftenItsRowsAreMade) {
  enum EAgain { kReopened, kRestarted, kRecalculatedMeanwhile };
  for (const EAgain eAgain : {kReopened, kRestarted, kRecalculatedMeanwhile}) {
    SCOPED_TRACE(eAgain == kReopened ? "view reopened" : eAgain == kRestarted ? "restarted" : "recalculated meanwhile");
    STrackSetup track;
    track.bStartLine = true;
    // A green flag before the starts: laps count under it.
    Passings green;
    green.push_back(Flag(1, kStart - 60 * kSecond, CLapRow::kFlagStateStarted));
    auto pTable = std::make_unique<STimeTrial>(TwoRiders(), 2, false, track);
    pTable->LoadPassings(Copies(green));
    pTable->nNow = kStart + kSecond;
    pTable->Tick();
    ASSERT_EQ(NewPassings(*pTable).size(), 1u);
    if (eAgain == kRecalculatedMeanwhile) {
      pTable->m.FromDataManager(MSG_OPTION_MODIFIED, [](CMessage& msg) { msg.WriteString("result_format").WriteString("2"); });
      pTable->Tick(CResultTable::kRecalculateAfterChange);
      ASSERT_EQ(pTable->m.CountLogs("recalculateforced"), 1u);
    }
    Passings stored = Stored(*pTable, 0, 100);
    pTable->AddPassings(Copies(stored));
    stored.push_back(std::move(green[0]));
    pTable->nNow = kStart + 5 * kSecond;
    if (eAgain == kReopened) {
      pTable->m.Receive(Console(0), MSG_RESULT_UNSUBSCRIBE, [](CMessage& msg) { msg.WriteUInt(kRun); });
      ASSERT_EQ(pTable->Table().GetRows().GetCount(), 0) << "the rows went with the view";
      pTable->Follow(TwoRiders(), 2);
      pTable->LoadPassings(stored);
    } else if (eAgain == kRestarted) {
      pTable = std::make_unique<STimeTrial>(TwoRiders(), 2, false, track);
      pTable->nNow = kStart + 5 * kSecond;
      pTable->LoadPassings(stored);
    }
    pTable->m.Clear();
    pTable->Tick(3);
    EXPECT_TRUE(NewPassings(*pTable).empty());
    int32_t nId = 200;
    for (int64_t nAt : {45, 85}) {
      pTable->nNow = kStart + nAt * kSecond;
      Passings crossing;
      crossing.push_back(Crossing(nId++, 1, pTable->nNow));
      pTable->AddPassings(crossing);
    }
    const CResultRow* pRow = pTable->Row(1);
    ASSERT_NE(pRow, nullptr);
    EXPECT_EQ(pRow->GetLapCount(), 2u);
    EXPECT_EQ(pRow->GetBestLapTime(), 40 * kSecond);
    EXPECT_EQ(pRow->GetTotalTime(), 85 * kSecond);
  }
}

// A handicap category's start flag, made at its start, is among the run's passings after a
// restart within the 10 s its start is looked for: no second one is made.
TEST(ResultTableFlagsTest, AHandicapStartFlagIsNotMadeAgainAfterARestart) {
  SCategory category;
  category.nOffset = static_cast<int32_t>(kStart / kSecond + GetTimeZoneBiasSeconds());
  auto pTable = std::make_unique<SStarted>(category, RunOf(CBaseRun::kTypeHandicap, 0), Passings(), kStart + kSecond);
  pTable->Tick();
  Passings stored = Stored(*pTable, 0, 100);
  ASSERT_EQ(stored.size(), 1u);
  ASSERT_EQ(stored[0]->GetKind(), CLapRow::kKindFlag);
  pTable = std::make_unique<SStarted>(category, RunOf(CBaseRun::kTypeHandicap, 0), std::move(stored), kStart + 5 * kSecond);
  pTable->Tick(3);
  EXPECT_TRUE(NewPassings(*pTable).empty());
  EXPECT_EQ(pTable->m.CountLogs("addhandicap"), 0u);
}

// A time-trial rider removed before its start leaves no row behind that could still be started;
// the riders after it start at their own times.
TEST(ResultTableFlagsTest, ARemovedTimeTrialRiderIsNotStarted) {
  STimeTrial t(TwoRiders(), 2);
  t.RemoveRiders({1});
  t.Tick(3);
  t.m.Clear();
  t.nNow = kStart + kSecond;
  t.Tick(2);
  EXPECT_TRUE(NewPassings(t).empty());
  EXPECT_EQ(t.m.CountLogs("addtimetrial"), 0u);
  t.nNow = kStart + 31 * kSecond;
  t.Tick(2);
  const Passings added = NewPassings(t);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0]->GetTransponderNumber(), 1002u);
}

// While the run's passings are still on their way, the timer leaves the table alone: a start
// added then would be added again once the passings are in.
TEST(ResultTableFlagsTest, NoTimeTrialStartIsAddedWhileThePassingsLoad) {
  std::vector<std::unique_ptr<CBaseCompetitor>> riders;
  riders.push_back(Rider(1, 1, 1001));
  STimeTrial t(riders, 1, false);
  ASSERT_TRUE(t.Table().IsLoading());
  t.nNow = kStart + kSecond;
  t.Tick(3);
  EXPECT_TRUE(NewPassings(t).empty());
  t.LoadPassings({});
  t.Tick(3);
  const Passings added = NewPassings(t);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0]->GetTransponderNumber(), 1001u);
}

// A yellow flag taken ahead of its time is stored as the latest flag but comes into force only
// when its time is reached: laps before it stay under green, laps after it are taken under
// yellow, and it is counted once as a yellow in force.
TEST(ResultTableFlagsTest, AFutureYellowComesIntoForceOnlyAtItsTime) {
  Passings p = Opening();
  p.push_back(Flag(6, kStart + 200 * kSecond, CLapRow::kFlagStateYellow));
  SCategory category;
  SStarted t(category, RunOf(CBaseRun::kTypeRace), std::move(p), kStart + 125 * kSecond);
  CResultTable& table = t.Table();
  EXPECT_EQ(table.GetLatestFlagLap()->GetPassingId(), 6);
  EXPECT_EQ(table.GetCurrentFlagLap()->GetPassingId(), 1);
  EXPECT_EQ(table.GetFlagLaps(CLapRow::kFlagStateYellow), 0u);
  Passings before;
  before.push_back(Crossing(7, 1, kStart + 180 * kSecond));
  t.nNow = kStart + 180 * kSecond;
  t.AddPassings(before);
  EXPECT_EQ(t.Row(1)->GetLastCountedLap()->GetFlagState(), CLapRow::kFlagStateStarted);
  t.nNow = kStart + 200 * kSecond;
  t.Tick(2);
  EXPECT_EQ(table.GetCurrentFlagLap()->GetPassingId(), 6);
  EXPECT_EQ(table.GetFlagLaps(CLapRow::kFlagStateYellow), 1u);
  Passings after;
  after.push_back(Crossing(8, 1, kStart + 240 * kSecond));
  t.nNow = kStart + 240 * kSecond;
  t.AddPassings(after);
  EXPECT_EQ(t.Row(1)->GetLastCountedLap()->GetFlagState(), CLapRow::kFlagStateYellow);
  EXPECT_EQ(table.GetFlagDuration(CLapRow::kFlagStateStarted), 200 * kSecond);
  EXPECT_EQ(table.GetFlagDuration(CLapRow::kFlagStateYellow), 40 * kSecond);
}

// A category change gives every prime flag lap of the category its prime's ignored flag
// again: the passing goes to the Data Manager as modified and the lap to the consoles.
TEST(ResultTableFlagsTest, APrimesIgnoredFlagReachesItsFlagLapAtACategoryChange) {
  SCategory category;
  category.nPrime = 3;
  Passings p = Opening();
  p.push_back(Flag(6, kStart + 90 * kSecond, CLapRow::kFlagStateStarted, CLapRow::kSpecialPrime, 1));
  p.back()->SetPrimeId(3);
  // Another category's prime of the same number is not touched.
  p.push_back(Flag(7, kStart + 95 * kSecond, CLapRow::kFlagStateStarted, CLapRow::kSpecialPrime, 2));
  p.back()->SetPrimeId(3);
  SStarted t(category, RunOf(CBaseRun::kTypeRace), std::move(p));
  EXPECT_NE(t.Table().GetCurrentFlagLap()->GetPassingId(), 6) << "a prime never becomes the current flag";
  category.bPrimeIgnored = true;
  SendCategory(t, category, MSG_CATEGORY_MODIFIED, 4711);
  const Passings modified = NewPassings(t, MSG_PASSING_MODIFIED);
  ASSERT_EQ(modified.size(), 1u);
  EXPECT_EQ(modified[0]->GetId(), 6);
  EXPECT_EQ(modified[0]->GetBits() & 1, 1);
  EXPECT_EQ(modified[0]->GetPrimeId(), 3);
  EXPECT_EQ(modified[0]->GetPrimeCategoryId(), 1);
  EXPECT_EQ(modified[0]->GetCalculatedBits() >> 3 & 7, CLapRow::kSpecialPrime);
  const auto laps = t.Sent(MSG_RESULT_ROWS_MODIFIED);
  ASSERT_EQ(laps.size(), 1u);
  const std::vector<CLapRecord> records = LapsOf(laps[0].payload);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].nPassingId, 6);
  EXPECT_EQ(records[0].nFlags & CLapRow::kFlagIgnored, CLapRow::kFlagIgnored);
  // Any later change of the category commits the prime's flag again: taken back, the lap counts.
  t.m.Clear();
  category.bPrimeIgnored = false;
  SendCategory(t, category, MSG_CATEGORY_MODIFIED, 4712);
  const Passings again = NewPassings(t, MSG_PASSING_MODIFIED);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]->GetId(), 6);
  EXPECT_EQ(again[0]->GetBits() & 1, 0);
  const auto lapsAgain = t.Sent(MSG_RESULT_ROWS_MODIFIED);
  ASSERT_EQ(lapsAgain.size(), 1u);
  const std::vector<CLapRecord> recordsAgain = LapsOf(lapsAgain[0].payload);
  ASSERT_EQ(recordsAgain.size(), 1u);
  EXPECT_EQ(recordsAgain[0].nFlags & CLapRow::kFlagIgnored, 0u);
}

// Before any flag the table stands on its placeholder, which has no time: no state has run for
// any time yet, however long the run has been running.
TEST(ResultTableFlagsTest, NoFlagYetMeansNoFlagDuration) {
  SCategory category;
  Passings none;
  SStarted t(category, RunOf(CBaseRun::kTypeRace), std::move(none));
  t.Tick(2);
  for (int s = 0; s <= 5; ++s) EXPECT_EQ(t.Table().GetFlagDuration(s), 0) << s;
}

// Flag durations across a yellow and a red, loaded after both or before either came into
// force (then a tick past them): the state in force counts up to now while the run runs, and a
// flag taken ahead of its time counts its span once.
TEST(ResultTableFlagsTest, FlagDurationsAcrossAYellowAndARedWhenLoadedAfterOrBefore) {
  for (int64_t nLoad : {kStart + 310 * kSecond, kStart + 125 * kSecond}) {
    SCOPED_TRACE(nLoad == kStart + 125 * kSecond ? "loaded before the yellow" : "loaded after the red");
    Passings p = Opening();
    p.push_back(Flag(6, kStart + 130 * kSecond, CLapRow::kFlagStateYellow));
    p.push_back(Flag(8, kStart + 200 * kSecond, CLapRow::kFlagStateRed));
    SCategory category;
    SStarted t(category, RunOf(CBaseRun::kTypeRace), std::move(p), nLoad);
    t.nNow = kStart + 310 * kSecond;
    t.Tick(1);
    CResultTable& table = t.Table();
    EXPECT_EQ(table.GetFlagDuration(CLapRow::kFlagStateStarted), 130 * kSecond);
    EXPECT_EQ(table.GetFlagDuration(CLapRow::kFlagStateYellow), 70 * kSecond);
    EXPECT_EQ(table.GetFlagDuration(CLapRow::kFlagStateRed), 110 * kSecond);
  }
}

// Time, leader laps and flags per flag state across a yellow and a red: the state in force
// counts up to now while the run runs.
TEST(ResultTableFlagsTest, FlagStatisticsAcrossAYellowAndARed) {
  Passings p = Opening();
  p.push_back(Flag(6, kStart + 130 * kSecond, CLapRow::kFlagStateYellow));
  p.push_back(Crossing(7, 1, kStart + 180 * kSecond));
  p.push_back(Flag(8, kStart + 200 * kSecond, CLapRow::kFlagStateRed));
  p.push_back(Crossing(9, 1, kStart + 240 * kSecond));
  p.push_back(Crossing(10, 1, kStart + 300 * kSecond));
  SCategory category;
  SStarted t(category, RunOf(CBaseRun::kTypeRace), std::move(p), kStart + 310 * kSecond);
  CResultTable& table = t.Table();
  EXPECT_EQ(table.GetFlagDuration(CLapRow::kFlagStateStarted), 130 * kSecond);
  EXPECT_EQ(table.GetFlagDuration(CLapRow::kFlagStateYellow), 70 * kSecond);
  EXPECT_EQ(table.GetFlagDuration(CLapRow::kFlagStateRed), 110 * kSecond);
  EXPECT_EQ(table.GetFlagDuration(5), 0);
  // The leader's lap 1 under green, lap 2 under yellow; under red its laps do not count.
  EXPECT_EQ(table.GetFlagCount(CLapRow::kFlagStateStarted), 1u);
  EXPECT_EQ(table.GetFlagCount(CLapRow::kFlagStateYellow), 1u);
  EXPECT_EQ(table.GetFlagCount(CLapRow::kFlagStateRed), 0u);
  for (int s : {1, 2, 4}) EXPECT_EQ(table.GetFlagLaps(s), 1u) << s;
  EXPECT_EQ(table.GetFlagLaps(3), 0u);
  EXPECT_EQ(table.GetFlagLaps(7), 0u);
}

// A stop flag ends the run; with "set_dnf_on_stop" 1 only the riders of a finished category
// who neither finished nor have a status already are marked: status 3 when they move to the
// bottom, else 1. Rider 1 finished, rider 2 did not, rider 3 already has status 2, rider 4's
// category has no finish flag, rider 5 was removed before the stop.
TEST(ResultTableFlagsTest, AStopFlagMarksOnlyUnfinishedRidersOfFinishedCategories) {
  struct SCase {
    const char* pszDnf;
    const char* pszBottom;
    int nStatus;  // of rider 2; -1: nobody changed
  };
  for (const SCase& c : {SCase{"0", "0", -1}, SCase{"0", "1", -1}, SCase{"1", "0", 1}, SCase{"1", "1", 3}}) {
    SCOPED_TRACE(std::string(c.pszDnf) + c.pszBottom);
    SRunSetup run = RunOf(CBaseRun::kTypeRace);
    run.settings = {{"set_dnf_on_stop", c.pszDnf}, {"dnf_move_to_bottom", c.pszBottom}};
    STable t(STrackSetup(), run);
    t.nNow = kStart + 300 * kSecond;
    t.SubscribeRows();
    std::vector<std::unique_ptr<CBaseCompetitor>> riders = TwoRiders();
    riders.push_back(Rider(3, 1, 1003));
    riders.back()->SetStatus(2);
    riders.push_back(Rider(4, 2, 1004));
    riders.push_back(Rider(5, 1, 1005));
    t.AddRiders(riders);
    Passings p = Opening();
    p.push_back(Flag(6, kStart + 150 * kSecond, CLapRow::kFlagStateStarted, CLapRow::kSpecialFinish, 1));
    p.push_back(Crossing(7, 1, kStart + 180 * kSecond));
    t.LoadPassings(p);
    ASSERT_TRUE(t.Row(1)->IsStateSix());
    t.RemoveRiders({5});
    t.m.Clear();
    CLapRecord stop;
    stop.nPassingId = -1;
    stop.nFlags = static_cast<uint32_t>(CLapRow::kKindFlag) << 2 | static_cast<uint32_t>(CLapRow::kFlagStateRed) << 16 |
                  static_cast<uint32_t>(CLapRow::kSpecialStop) << 19;
    stop.nPassingTime = kStart + 200 * kSecond;
    t.m.Receive(Console(0), MSG_RESULT_LAP, [&](CMessage& msg) {
      msg.WriteUInt(kRun);
      stop.WriteClient(msg);
    }, 90);
    const auto modified = t.m.SentTo(kDataManager, MSG_RUN_MODIFIED);
    ASSERT_EQ(modified.size(), 1u);
    CZBBuffer b;
    b.WriteBytes(modified[0].payload.data(), static_cast<uint32_t>(modified[0].payload.size()));
    b.Rewind();
    CBaseRun after;
    after.Serialize(b, true);
    EXPECT_EQ(after.GetFlags() & CBaseRun::kFlagCurrent, 0);
    std::vector<std::pair<int32_t, int>> changed;
    for (const rmtest::SSeen& s : t.m.SentTo(kDataManager, MSG_COMPETITOR_MODIFIED)) {
      CZBBuffer cb;
      cb.WriteBytes(s.payload.data(), static_cast<uint32_t>(s.payload.size()));
      cb.Rewind();
      cb.GetInt();
      const uint32_t n = cb.GetUInt();
      for (uint32_t i = 0; i < n; ++i) {
        const int32_t nId = cb.GetInt();
        CBaseCompetitor competitor;
        competitor.Serialize(cb, true);
        changed.emplace_back(nId, competitor.GetStatus());
      }
    }
    if (c.nStatus < 0) {
      EXPECT_TRUE(changed.empty());
      continue;
    }
    EXPECT_EQ(changed, (std::vector<std::pair<int32_t, int>>{{2, c.nStatus}}));
  }
}

namespace {

constexpr uint16_t kFromGreen = CBaseRun::kFlagStartFlag | CBaseRun::kFlagCountFromGreen;

// The run's passings, loaded whole or, live, an empty load and then one passing at a time.
void Feed(STable& t, Passings passings, bool bLive) {
  if (!bLive) {
    t.LoadPassings(passings);
    return;
  }
  t.LoadPassings({});
  for (auto& p : passings) {
    Passings one;
    one.push_back(std::move(p));
    t.AddPassings(one);
  }
}

// Four riders crossing the line 0.5, 1.5, 3.5 and 5 s behind the green flag of 10:00, then five
// laps of 60 s each; rider 1's transponder is read a second time 0.5 s after its first crossing.
Passings BehindTheGreen() {
  Passings p;
  p.push_back(Flag(1, kStart, CLapRow::kFlagStateStarted));
  const int64_t behind[] = {500000, 1500000, 3500000, 5000000};
  int32_t nId = 2;
  for (int nLap = 0; nLap <= 5; ++nLap)
    for (int32_t nRider = 1; nRider <= 4; ++nRider) {
      p.push_back(Crossing(nId++, nRider, kStart + behind[nRider - 1] + nLap * 60 * kSecond));
      if (nLap == 0 && nRider == 1) p.push_back(Crossing(nId++, 1, kStart + kSecond));
    }
  std::stable_sort(p.begin(), p.end(), [](const auto& a, const auto& b) { return a->GetTimeOfDay() < b->GetTimeOfDay(); });
  return p;
}

std::vector<std::unique_ptr<CBaseCompetitor>> FourRiders() {
  std::vector<std::unique_ptr<CBaseCompetitor>> riders;
  for (int32_t n = 1; n <= 4; ++n) riders.push_back(Rider(n, 1, static_cast<uint32_t>(1000 + n)));
  return riders;
}

// Keeps the laps the table lists as new at each notification.
class CNewLapWatcher : public CResultsObserver {
 public:
  void OnNewRows(int32_t nKind, CResultsSubject* pSubject, int64_t) override {
    if (nKind != kChangeAdded) return;
    for (const CLapRow* pLap : static_cast<CResultTable*>(pSubject)->GetNewLaps())
      laps.emplace_back(pLap->GetPassingId(), pLap->GetCompetitorId());
  }
  std::vector<std::pair<int32_t, int32_t>> laps;
};

std::vector<std::pair<int32_t, int32_t>> LapKeys(const std::vector<CLapRecord>& laps) {
  std::vector<std::pair<int32_t, int32_t>> keys;
  for (const CLapRecord& r : laps) keys.emplace_back(r.nPassingId, r.nCompetitorId);
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace

// With the lap time counted from the green flag ("countfirst" 3) every rider gets the green
// flag as its start lap, and its first crossing counts, however soon after the flag it comes:
// the lap the flag made carries no transponder and never takes the rider's crossing as a second
// read. Whether the race is loaded whole or taken passing by passing.
TEST(ResultTableFlagsTest, FromTheGreenARiderCrossingSoonAfterTheFlagKeepsItsLap) {
  for (const bool bLive : {false, true}) {
    SCOPED_TRACE(bLive ? "taken one by one" : "loaded whole");
    STable t(STrackSetup(), RunOf(CBaseRun::kTypeRace, kFromGreen));
    t.nNow = kStart + 600 * kSecond;
    t.SubscribeRows();
    t.AddRiders(FourRiders());
    Feed(t, BehindTheGreen(), bLive);
    EXPECT_EQ(t.Table().GetRecalculationCountdown(), 0) << "nothing came out of sequence";
    const int64_t behind[] = {500000, 1500000, 3500000, 5000000};
    for (int32_t nRider = 1; nRider <= 4; ++nRider) {
      SCOPED_TRACE(nRider);
      CResultRow* pRow = t.Row(nRider);
      ASSERT_NE(pRow, nullptr);
      EXPECT_EQ(pRow->GetLapCount(), 6u);
      EXPECT_EQ(pRow->GetPosition(CResultTable::kOrderResult), nRider);
      const CLapRow* pStart = pRow->GetLaps().ElementAt(0);
      ASSERT_NE(pStart, nullptr);
      EXPECT_EQ(pStart->GetPassingId(), 1) << "the green flag's lap";
      EXPECT_EQ(pStart->GetTransponder(), 0u);
      EXPECT_EQ(pStart->GetSecondTransponder(), 0u);
      const CLapRow* pFirst = pRow->FindCountedLap(1);
      ASSERT_NE(pFirst, nullptr);
      EXPECT_EQ(pFirst->GetLapTime(), behind[nRider - 1]) << "timed from the green";
      EXPECT_EQ(pFirst->GetSecondTransponder(), nRider == 1 ? 1001u : 0u) << "a real second read still merges";
    }
  }
}

// The laps the green flag makes go to the lap feed and to the views as new laps, like every
// other lap: a console that follows the feed holds what a fresh subscription gets.
TEST(ResultTableFlagsTest, TheLapsAGreenFlagMakesReachTheLapFeedAndTheViews) {
  STable t(STrackSetup(), RunOf(CBaseRun::kTypeRace, kFromGreen));
  t.nNow = kStart + 600 * kSecond;
  CNewLapWatcher watcher;
  watcher.Attach(&t.Table());
  t.SubscribeRows();
  t.AddRiders(FourRiders());
  t.LoadPassings({});
  t.m.Clear();
  Passings green;
  green.push_back(Flag(1, kStart, CLapRow::kFlagStateStarted));
  t.AddPassings(green);
  Passings first;
  first.push_back(Crossing(2, 3, kStart + 4 * kSecond));
  t.AddPassings(first);

  std::vector<CLapRecord> fed;
  for (const rmtest::SSeen& s : t.Sent(MSG_RESULT_LAP)) {
    CZBBuffer b;
    b.WriteBytes(s.payload.data(), static_cast<uint32_t>(s.payload.size()));
    b.Rewind();
    b.GetUInt();
    fed.emplace_back();
    ASSERT_TRUE(fed.back().Read(b));
  }
  const std::vector<std::pair<int32_t, int32_t>> expected = {{1, -1}, {1, 1}, {1, 2}, {1, 3}, {1, 4}, {2, 3}};
  EXPECT_EQ(LapKeys(fed), expected);
  std::unique_ptr<CMessage> pFresh = t.SubscribeRows(1);
  ASSERT_NE(pFresh, nullptr);
  pFresh->Rewind();
  pFresh->GetUInt();
  std::vector<CLapRecord> all;
  ASSERT_TRUE(ReadLapList(*pFresh, all));
  EXPECT_EQ(LapKeys(all), expected);
  std::sort(watcher.laps.begin(), watcher.laps.end());
  EXPECT_EQ(watcher.laps, (std::vector<std::pair<int32_t, int32_t>>{{1, 1}, {1, 2}, {1, 3}, {1, 4}, {2, 3}}));
  watcher.Unsubscribe(&t.Table());
}

// Where riders start one by one (a staggered start, a time trial) no category finish is made
// automatically when the first rider completes the distance: rider 2, starting after rider 1
// finished, rides its own two laps. Only a mass-start race finishes the category for all.
TEST(ResultTableFlagsTest, RidersStartingOneByOneFinishByTheirOwnDistance) {
  struct SCase {
    const char* pszName;
    uint8_t nType;
    uint16_t nFlags;
    bool bCategoryFinish;
  };
  for (const SCase& c : {SCase{"staggered race", CBaseRun::kTypeRace, CBaseRun::kFlagStartStaggered, false},
                         SCase{"time trial", CBaseRun::kTypeTimeTrial, CBaseRun::kFlagStartFlag, false},
                         SCase{"staggered time trial", CBaseRun::kTypeTimeTrial, CBaseRun::kFlagStartStaggered, false},
                         SCase{"mass start", CBaseRun::kTypeRace, CBaseRun::kFlagStartFlag, true}}) {
    SCOPED_TRACE(c.pszName);
    SCategory category;
    category.nMethod = CBaseCategory::kFinishLaps;
    category.nDistance = 2;
    // Rider 1 starts at 10 s and rides two laps; rider 2 starts after that.
    Passings p;
    p.push_back(Flag(1, kStart, CLapRow::kFlagStateStarted));
    p.push_back(Crossing(2, 1, kStart + 10 * kSecond));
    p.push_back(Crossing(3, 1, kStart + 70 * kSecond));
    p.push_back(Crossing(4, 1, kStart + 130 * kSecond));
    SStarted t(category, RunOf(c.nType, c.nFlags), std::move(p), kStart + 140 * kSecond);
    ASSERT_EQ(t.Row(1)->GetLapCount(), 2u);
    t.Tick(3);
    Passings added = NewPassings(t);
    EXPECT_EQ(added.size(), c.bCategoryFinish ? 1u : 0u);
    // Whatever the table asked for comes back from the Data Manager, then rider 2 rides.
    int32_t nId = 100;
    for (const auto& pAdded : added) {
      Passings back;
      const uint8_t nBits = pAdded->GetCalculatedBits();
      back.push_back(Flag(nId++, pAdded->GetTimeOfDay(), nBits & 7, nBits >> 3 & 7, pAdded->GetPrimeCategoryId()));
      t.AddPassings(back);
    }
    int64_t nAt = kStart + 200 * kSecond;
    for (int nCrossing = 0; nCrossing < 3; ++nCrossing, nAt += 60 * kSecond) {
      t.nNow = nAt;
      Passings one;
      one.push_back(Crossing(nId++, 2, nAt));
      t.AddPassings(one);
      t.Tick();
    }
    if (c.bCategoryFinish) {
      EXPECT_TRUE(t.Row(2)->IsStateSix()) << "the category had finished";
      continue;
    }
    EXPECT_EQ(t.Row(2)->GetLapCount(), 2u);
    EXPECT_TRUE(NewPassings(t).empty());
    if (c.nFlags & CBaseRun::kFlagStartStaggered) {
      EXPECT_TRUE(t.Row(1)->IsStateSix());
      EXPECT_TRUE(t.Row(2)->IsStateSix()) << "finished at its own second lap";
    }
  }
}

namespace {

// Category 1 started by its own green flag at 10:00, category 2 by its own 30 s later; a
// yellow for every category at +100 s, a green for every category at +150 s (both left out
// in the control race). Riders 1 and 2 ride in category 1, 3 and 4 in category 2.
Passings StartedApart(bool bCautionForAll) {
  Passings p;
  p.push_back(Flag(1, kStart, CLapRow::kFlagStateStarted, 0, 1));
  p.push_back(Flag(2, kStart + 30 * kSecond, CLapRow::kFlagStateStarted, 0, 2));
  if (bCautionForAll) {
    p.push_back(Flag(3, kStart + 100 * kSecond, CLapRow::kFlagStateYellow));
    p.push_back(Flag(4, kStart + 150 * kSecond, CLapRow::kFlagStateStarted));
  }
  const std::vector<std::pair<int32_t, std::vector<int>>> crossings = {
      {1, {60, 120, 180, 232}}, {2, {61, 125, 190, 250}}, {3, {95, 160, 222}}, {4, {93, 155, 215, 270}}};
  int32_t nId = 10;
  for (const auto& [nRider, seconds] : crossings)
    for (int s : seconds) p.push_back(Crossing(nId++, nRider, kStart + s * kSecond));
  std::stable_sort(p.begin(), p.end(), [](const auto& a, const auto& b) { return a->GetTimeOfDay() < b->GetTimeOfDay(); });
  return p;
}

}  // namespace

// A yellow and a green for every category in a race whose categories started apart: each rider
// keeps the race time of its own category's start, whatever "countfirst" says, loaded whole or
// taken passing by passing; the same race without the two flags gives the same results. Hand
// computed: totals from the own start (category 2 started at +30 s), laps counted from the first
// crossing (from the green flag with "countfirst" 3), the run's elapsed time per category.
TEST(ResultTableFlagsTest, ACautionForEveryCategoryKeepsTheRaceTimeOfCategoriesStartedApart) {
  struct SExpected {
    int32_t nRider;
    uint32_t nLaps;
    int64_t nTotal;
    int64_t nBest;
    uint16_t nPosition;
  };
  const struct {
    const char* pszName;
    uint16_t nFlags;
    std::vector<SExpected> rows;
  } kCases[] = {
      {"first crossing starts the count",
       CBaseRun::kFlagStartFlag,
       {{1, 3, 232, 52, 1}, {2, 3, 250, 60, 3}, {3, 2, 192, 62, 4}, {4, 3, 240, 55, 2}}},
      {"counted from the green flag",
       kFromGreen,
       {{1, 4, 232, 52, 1}, {2, 4, 250, 60, 3}, {3, 3, 192, 62, 4}, {4, 4, 240, 55, 2}}},
  };
  for (const auto& c : kCases) {
    for (const bool bCaution : {true, false}) {
      for (const bool bLive : {false, true}) {
        SCOPED_TRACE(std::string(c.pszName) + (bCaution ? ", yellow and green for all" : ", no flag for all") +
                     (bLive ? ", taken one by one" : ", loaded whole"));
        STable t(STrackSetup(), RunOf(CBaseRun::kTypeRace, c.nFlags));
        t.nNow = kStart + 300 * kSecond;
        t.SubscribeRows();
        SCategory second;
        second.nId = 2;
        SendCategory(t, SCategory(), MSG_CATEGORY_ADDED);
        SendCategory(t, second, MSG_CATEGORY_ADDED);
        std::vector<std::unique_ptr<CBaseCompetitor>> riders;
        for (int32_t n = 1; n <= 4; ++n) riders.push_back(Rider(n, n <= 2 ? 1 : 2, static_cast<uint32_t>(1000 + n)));
        t.AddRiders(riders);
        Feed(t, StartedApart(bCaution), bLive);
        for (const SExpected& e : c.rows) {
          SCOPED_TRACE(e.nRider);
          const CResultRow* pRow = t.Row(e.nRider);
          ASSERT_NE(pRow, nullptr);
          EXPECT_EQ(pRow->GetLapCount(), e.nLaps);
          EXPECT_EQ(pRow->GetTotalTime(), e.nTotal * kSecond);
          EXPECT_EQ(pRow->GetBestLapTime(), e.nBest * kSecond);
          EXPECT_EQ(pRow->GetPosition(CResultTable::kOrderResult), e.nPosition);
        }
        int64_t nNow = kNoTime;
        EXPECT_EQ(t.Table().GetElapsedTime(&nNow, 1), 300 * kSecond);
        EXPECT_EQ(t.Table().GetElapsedTime(&nNow, 2), 270 * kSecond);
        if (!bCaution) continue;
        // The caution is in force for both categories, seen from each one's own start.
        for (int32_t nCategory : {1, 2}) {
          const CLapRow* pFlag = t.Table().FindCategoryFlagLap(nCategory);
          ASSERT_NE(pFlag, nullptr);
          EXPECT_EQ(pFlag->GetPassingId(), 4);
          EXPECT_EQ(pFlag->GetElapsedTime(), (nCategory == 1 ? 150 : 120) * kSecond);
        }
      }
    }
  }
}

// Outside a race a category finished by time gets one automatic finish flag, where its time
// ends, whatever full recalculations follow (a result setting changed at 24 s, the lateness of
// the flag itself), and whether the Data Manager answers at once or only after such a
// recalculation. Category 1's race time is 15 s, category 2's 20 s; rider 1 (category 1) and
// rider 2 (category 2) cross the line every 4 s, 2 s and 3 s after the green flag.
TEST(ResultTableFlagsTest, AnAutomaticFinishOutsideARaceComesOnceWhateverRecalculationsFollow) {
  for (const uint8_t nType : {CBaseRun::kTypePractice, CBaseRun::kTypeQualify}) {
    for (const bool bLate : {false, true}) {
      SCOPED_TRACE(std::string(nType == CBaseRun::kTypePractice ? "practice" : "qualifying") +
                   (bLate ? ", answered after a recalculation" : ", answered at once"));
      STable t(STrackSetup(), RunOf(nType));
      t.nNow = kStart;
      t.SubscribeRows();
      for (const auto& [nCategory, nSeconds] : {std::pair<int32_t, int64_t>{1, 15}, {2, 20}}) {
        SCategory category;
        category.nId = nCategory;
        category.nMethod = CBaseCategory::kFinishTime;
        category.nRaceTime = nSeconds * kSecond;
        SendCategory(t, category, MSG_CATEGORY_ADDED);
      }
      std::vector<std::unique_ptr<CBaseCompetitor>> riders;
      riders.push_back(Rider(1, 1, 1001));
      riders.push_back(Rider(2, 2, 1002));
      t.AddRiders(riders);
      Passings green;
      green.push_back(Flag(1, kStart, CLapRow::kFlagStateStarted));
      t.LoadPassings(green);
      size_t nAnswered = 0;
      int32_t nId = 10;
      for (int64_t s = 1; s <= 40; ++s) {
        t.nNow = kStart + s * kSecond;
        Passings crossing;
        if (s % 4 == 2) crossing.push_back(Crossing(nId++, 1, t.nNow));
        if (s % 4 == 3) crossing.push_back(Crossing(nId++, 2, t.nNow));
        if (!crossing.empty()) t.AddPassings(crossing);
        if (s == 24)
          t.m.FromDataManager(MSG_OPTION_MODIFIED, [](CMessage& msg) { msg.WriteString("result_format").WriteString("2"); });
        t.Tick(5);
        if (bLate && s < 26) continue;
        Passings back = Stored(t, nAnswered, 100 + static_cast<int32_t>(nAnswered));
        nAnswered += back.size();
        if (!back.empty()) t.AddPassings(back);
      }
      std::vector<std::pair<int32_t, int64_t>> flags;
      for (const auto& p : NewPassings(t)) {
        EXPECT_TRUE(IsAutoFinish(*p, p->GetPrimeCategoryId()));
        flags.emplace_back(p->GetPrimeCategoryId(), p->GetTimeOfDay());
      }
      EXPECT_EQ(flags, (std::vector<std::pair<int32_t, int64_t>>{{1, kStart + 15 * kSecond}, {2, kStart + 20 * kSecond}}));
      // The setting's recalculation, and the one the flags answered late ask for.
      EXPECT_EQ(t.m.CountLogs("recalculateforced"), bLate ? 2u : 1u);
      EXPECT_EQ(t.m.CountLogs("addflagauto"), 2u);
    }
  }
}

// Category 1 started by its own green flag at 10:00, then a green flag for every category 30 s
// later: it starts category 2, which had no start of its own, as category 2's own green at
// that moment does (the control), and leaves category 1's race time alone; loaded whole, taken
// passing by passing, or loaded 20 s after the start (the green flag and the crossings given
// ahead of their time) and then ticked at 300 s. Hand computed: rider 3 (category 2) crosses the line at 90, 150
// and 210 s: 3:00 from its start, 3 laps counted from the green flag, 2 from the first
// crossing; rider 1 (category 1) at 60, 120, 180 and 240 s: 4:00, 4 laps or 3.
TEST(ResultTableFlagsTest, AFlagForEveryCategoryStartsEachCategoryWithoutAStartOfItsOwn) {
  const struct {
    const char* pszName;
    uint16_t nFlags;
    uint32_t nLaps1, nLaps3;
  } kCases[] = {
      {"first crossing starts the count", CBaseRun::kFlagStartFlag, 3, 2},
      {"counted from the green flag", kFromGreen, 4, 3},
  };
  for (const auto& c : kCases) {
    for (const int32_t nKey : {-1, 2}) {
      for (const char* pszHow : {"loaded whole", "taken one by one", "loaded ahead"}) {
        SCOPED_TRACE(std::string(c.pszName) + (nKey == -1 ? ", a green for every category, " : ", category 2's own green, ") +
                     pszHow);
        const bool bAhead = std::string(pszHow) == "loaded ahead";
        STable t(STrackSetup(), RunOf(CBaseRun::kTypeRace, c.nFlags));
        t.nNow = kStart + (bAhead ? 20 : 300) * kSecond;
        t.SubscribeRows();
        SCategory second;
        second.nId = 2;
        SendCategory(t, SCategory(), MSG_CATEGORY_ADDED);
        SendCategory(t, second, MSG_CATEGORY_ADDED);
        std::vector<std::unique_ptr<CBaseCompetitor>> riders;
        riders.push_back(Rider(1, 1, 1001));
        riders.push_back(Rider(3, 2, 1003));
        t.AddRiders(riders);
        Passings p;
        p.push_back(Flag(1, kStart, CLapRow::kFlagStateStarted, 0, 1));
        p.push_back(Flag(2, kStart + 30 * kSecond, CLapRow::kFlagStateStarted, 0, nKey));
        int32_t nId = 10;
        for (int s : {60, 90, 120, 150, 180, 210, 240})
          p.push_back(Crossing(nId++, s % 60 == 0 ? 1 : 3, kStart + s * kSecond));
        Feed(t, std::move(p), std::string(pszHow) == "taken one by one");
        if (bAhead) {
          // Before the green for every category is due, category 1 still runs from its own start.
          int64_t nAt = kNoTime;
          EXPECT_EQ(t.Table().GetElapsedTime(&nAt, 1), 20 * kSecond);
          t.nNow = kStart + 300 * kSecond;
          t.Tick();
        }
        const CResultRow* pRider1 = t.Row(1);
        const CResultRow* pRider3 = t.Row(3);
        ASSERT_NE(pRider1, nullptr);
        ASSERT_NE(pRider3, nullptr);
        EXPECT_EQ(pRider1->GetLapCount(), c.nLaps1);
        EXPECT_EQ(pRider1->GetTotalTime(), 240 * kSecond);
        EXPECT_EQ(pRider3->GetLapCount(), c.nLaps3);
        EXPECT_EQ(pRider3->GetTotalTime(), 180 * kSecond);
        int64_t nNow = kNoTime;
        EXPECT_EQ(t.Table().GetElapsedTime(&nNow, 1), 300 * kSecond);
        EXPECT_EQ(t.Table().GetElapsedTime(&nNow, 2), 270 * kSecond);
        ASSERT_NE(t.Table().GetCategoryStart(1), nullptr);
        ASSERT_NE(t.Table().GetCategoryStart(2), nullptr);
        EXPECT_EQ(t.Table().GetCategoryStart(1)->GetPassingId(), 1);
        EXPECT_EQ(t.Table().GetCategoryStart(2)->GetPassingId(), 2);
      }
    }
  }
}
