// The result table's intake: subscriptions, passings taken one by one, late and modified
// passings, the recalculation countdown, flags in force, photocells, requests of consoles.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "kernel/LinkProtocol.h"
#include "kernel/LinkTable.h"
#include "results/PassingQueue.h"
#include "results/ResultTableTestSupport.h"

using namespace tabletest;

namespace {

constexpr uint16_t kRaceFlags =
    CBaseRun::kFlagAlways | CBaseRun::kFlagCurrent | CBaseRun::kFlagPassings | CBaseRun::kFlagStartFlag;

SRunSetup Race() {
  SRunSetup r;
  r.nFlags = kRaceFlags;
  return r;
}

// Two riders of category 1 and a green flag for everybody at the start; rider 1 laps every
// 60 s, rider 2 one second behind.
Passings Opening() {
  Passings p;
  p.push_back(Flag(1, kStart, CLapRow::kFlagStateStarted));
  p.push_back(Crossing(2, 1, kStart + 60 * kSecond));
  p.push_back(Crossing(3, 2, kStart + 61 * kSecond));
  p.push_back(Crossing(4, 1, kStart + 120 * kSecond));
  p.push_back(Crossing(5, 2, kStart + 121 * kSecond));
  return p;
}

std::vector<std::unique_ptr<CBaseCompetitor>> TwoRiders(int32_t nSecondCategory = 1) {
  std::vector<std::unique_ptr<CBaseCompetitor>> riders;
  riders.push_back(Rider(1, 1, 1001));
  riders.push_back(Rider(2, nSecondCategory, 1002));
  return riders;
}

// A table followed by console 0, with two riders and the opening passings loaded.
struct SLoaded : STable {
  explicit SLoaded(const STrackSetup& track = STrackSetup(), const SRunSetup& run = Race()) : STable(track, run) {
    SubscribeRows();
    AddRiders(TwoRiders());
    LoadPassings(Opening());
    m.Clear();
  }
};

bool HasLog(const SManager& m, const std::string& strLabel) { return m.CountLogs(strLabel) > 0; }

}  // namespace

TEST(ResultTableTest, TheFirstSubscriberLoadsThePassingsAndEverySubscriberGetsAllLapsInOneMessage) {
  STable t(STrackSetup(), Race());
  EXPECT_EQ(t.SubscribeRows(), nullptr) << "no reply while the passings are still loading";
  EXPECT_TRUE(t.Table().IsLoading());
  EXPECT_EQ(t.m.SentTo(kDataManager, MSG_RUN_PASSINGS).size(), 1u);
  t.AddRiders(TwoRiders());
  t.LoadPassings(Opening());
  EXPECT_FALSE(t.Table().IsLoading());

  const auto rows = t.Sent(MSG_RESULT_ROWS);
  ASSERT_EQ(rows.size(), 1u);
  const std::vector<CLapRecord> laps = LapsOf(rows[0].payload);
  ASSERT_EQ(laps.size(), 5u);
  EXPECT_EQ(laps[0].nPassingId, 1);
  EXPECT_EQ(laps[4].nPassingId, 5);
  EXPECT_EQ(laps[4].nCompetitorId, 2);
  EXPECT_GT(t.Row(1)->GetLapCount(), 0u);
  EXPECT_EQ(t.Row(1)->GetLapCount(), t.Row(2)->GetLapCount());

  // A later subscriber is answered at once with the same list; the Data Manager is not asked
  // again.
  std::unique_ptr<CMessage> pReply = t.SubscribeRows(1);
  ASSERT_NE(pReply, nullptr);
  EXPECT_EQ(pReply->m_nId, MSG_RESULT_ROWS);
  EXPECT_EQ(std::vector<uint8_t>(pReply->GetData(), pReply->GetData() + pReply->GetLength()), rows[0].payload);
  EXPECT_EQ(t.m.SentTo(kDataManager, MSG_RUN_PASSINGS).size(), 1u);
}

TEST(ResultTableTest, TheLastSubscriberLeavingReleasesRowsAndPassings) {
  SLoaded t;
  t.m.Receive(Console(0), MSG_RESULT_UNSUBSCRIBE, [](CMessage& msg) { msg.WriteUInt(kRun); });
  EXPECT_EQ(t.m.SentTo(kDataManager, MSG_RUN_PASSINGS_RELEASE).size(), 1u);
  EXPECT_EQ(t.Table().GetRows().GetCount(), 0);
  EXPECT_EQ(t.Table().GetAllLaps().GetCount(), 0);
  EXPECT_FALSE(t.Table().IsActive());
}

TEST(ResultTableTest, AnAddedPassingBecomesALapForEverySubscriber) {
  SLoaded t;
  Passings more;
  more.push_back(Crossing(6, 1, kStart + 180 * kSecond));
  t.AddPassings(more);
  const auto laps = t.Sent(MSG_RESULT_LAP);
  ASSERT_EQ(laps.size(), 1u);
  CZBBuffer b;
  b.WriteBytes(laps[0].payload.data(), static_cast<uint32_t>(laps[0].payload.size()));
  b.Rewind();
  EXPECT_EQ(b.GetUInt(), static_cast<uint32_t>(kRun));
  CLapRecord record;
  ASSERT_TRUE(record.Read(b));
  EXPECT_EQ(record.nPassingId, 6);
  EXPECT_EQ(record.nCompetitorId, 1);
  EXPECT_EQ(record.nLapNumber, t.Row(1)->GetLapCount());
  EXPECT_EQ(t.Table().GetRecalculationCountdown(), 0);
}

TEST(ResultTableTest, ALatePassingIsTakenAtOnceAndRecalculatesFourTicksLater) {
  SLoaded t;
  Passings newest;
  newest.push_back(Crossing(6, 2, kStart + 150 * kSecond));
  t.AddPassings(newest);
  t.m.Clear();
  // Later than rider 1's own last lap, earlier than the newest passing of the run.
  Passings late;
  late.push_back(Crossing(7, 1, kStart + 140 * kSecond));
  t.AddPassings(late);
  EXPECT_EQ(t.Sent(MSG_RESULT_LAP).size(), 1u) << "processed at once";
  EXPECT_TRUE(HasLog(t.m, "outofsequence"));
  EXPECT_EQ(t.Table().GetRecalculationCountdown(), CResultTable::kRecalculateAfterLatePassing);
  t.Tick(3);
  EXPECT_TRUE(t.Sent(MSG_RESULT_ROWS_REMOVED).empty());
  t.Tick();
  const auto replaced = t.Sent(MSG_RESULT_ROWS_REMOVED);
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(LapsOf(replaced[0].payload).size(), 7u) << "the whole new list replaces the old";
  EXPECT_TRUE(HasLog(t.m, "recalculateforced"));
}

TEST(ResultTableTest, LatePassingsEveryTwoTicksDoNotPutTheRecalculationOff) {
  // Two decoders on one line: every other tick a passing comes in earlier than the newest.
  SLoaded t;
  int nFirstLate = -1, nFirstRecalculation = -1, nRecalculations = 0;
  int32_t nId = 100;
  int64_t nNewest = kStart + 121 * kSecond;
  for (int nTick = 0; nTick < 20; ++nTick) {
    if (nTick % 2 == 0) {
      Passings p;
      nNewest += 30 * kSecond;
      p.push_back(Crossing(nId++, 1, nNewest));
      p.push_back(Crossing(nId++, 2, nNewest - 100000));
      t.AddPassings(p);
      if (nFirstLate < 0) nFirstLate = nTick;
    }
    t.m.Clear();
    t.Tick();
    if (!t.Sent(MSG_RESULT_ROWS_REMOVED).empty()) {
      ++nRecalculations;
      if (nFirstRecalculation < 0) nFirstRecalculation = nTick;
    }
  }
  ASSERT_GE(nFirstRecalculation, 0);
  EXPECT_LE(nFirstRecalculation - nFirstLate, 4);
  EXPECT_GE(nRecalculations, 4);
}

TEST(ResultTableTest, ALateIntermediatePassingIsCheckedToo) {
  SLoaded t;
  Passings late;
  late.push_back(Crossing(6, 2, kStart + 90 * kSecond, kIntermediate));
  t.AddPassings(late);
  EXPECT_TRUE(t.Sent(MSG_RESULT_LAP).empty()) << "an intermediate passing makes no lap";
  EXPECT_EQ(t.Table().GetRecalculationCountdown(), CResultTable::kRecalculateAfterLatePassing);
}

// A passing timed ahead of the server's clock (a yellow flag given ahead of its time, a
// mistyped manual passing, a decoder whose clock runs ahead) makes no later passing late, also
// after a full recalculation; a passing earlier than one taken up to now still is.
TEST(ResultTableTest, APassingAheadOfTheClockMakesNoLaterPassingLate) {
  const struct {
    const char* pszName;
    std::function<std::unique_ptr<CBasePassing>(int64_t)> ahead;
  } kCases[] = {
      {"a yellow flag", [](int64_t nAt) { return Flag(6, nAt, CLapRow::kFlagStateYellow); }},
      {"a crossing", [](int64_t nAt) { return Crossing(6, 2, nAt); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszName);
    SLoaded t;
    t.nNow = kStart + 130 * kSecond;
    Passings ahead;
    ahead.push_back(c.ahead(t.nNow + 600 * kSecond));
    t.AddPassings(ahead);
    int32_t nId = 10;
    auto cross = [&](int32_t nRider, int64_t nAt) {
      Passings p;
      p.push_back(Crossing(nId++, nRider, nAt));
      t.AddPassings(p);
      t.Tick();
    };
    for (int i = 0; i < 6; ++i) {
      t.nNow += 30 * kSecond;
      cross(1, t.nNow - 100000);
    }
    t.ModifyPassings(Opening());
    ASSERT_TRUE(HasLog(t.m, "modifypassings"));
    t.nNow += 30 * kSecond;
    cross(1, t.nNow - 100000);
    EXPECT_FALSE(HasLog(t.m, "outofsequence"));
    EXPECT_FALSE(HasLog(t.m, "recalculateforced"));
    EXPECT_EQ(t.Table().GetRecalculationCountdown(), 0);
    cross(1, t.nNow - 20 * kSecond);
    EXPECT_TRUE(HasLog(t.m, "outofsequence"));
    EXPECT_EQ(t.Table().GetRecalculationCountdown(), CResultTable::kRecalculateAfterLatePassing - 1);
  }
}

// A passing for rider 1 ahead of the clock, by 3 s, 10 min, 23 h, 30 h and 10 days, from each
// source: a console's passing list, a console's manual passing, a decoder record (its time on the
// decoder's clock, moved onto the server's by its offset). It cannot have happened yet: it counts
// for no lap while the riders ride five more, and joins in time order once its time comes. After
// every crossing, and once the clock reaches the passing, the live rows hold the hand count (each
// rider's crossings up to now, the first starting the count, totals from the green flag, no
// crossing merged into another as a second read), and so does a full recalculation of the same
// passings. The passing is told in the log once; nothing is out of sequence.
TEST(ResultTableTest, APassingAheadOfTheClockCountsForNoLapUntilItsTimeComes) {
  const struct {
    const char* pszName;
    int64_t nAhead;
  } kAhead[] = {{"3 s", 3 * kSecond},
                {"10 min", 600 * kSecond},
                {"23 h", 23 * 3600 * kSecond},
                {"30 h", 30 * 3600 * kSecond},
                {"10 days", 240 * 3600 * kSecond}};
  const struct {
    const char* pszName;
    void (*make)(CBasePassing&);
  } kSources[] = {
      {"a console's passing list", [](CBasePassing&) {}},
      {"a console's manual passing",
       [](CBasePassing& p) {
         p.SetBits(static_cast<uint8_t>(CLapRow::kKindManual << 2));
         p.SetDecoderPassingId(kRun);
       }},
      {"a decoder record",
       [](CBasePassing& p) {
         const int64_t nTime = p.GetTimeOfDay(), nOffset = -7 * 3600 * kSecond + 250 * 1000;
         p.SetDecoderId(0x00041813);
         p.SetDecoderPassingId(4711);
         p.SetRtcTime(nTime - nOffset);
         p.SetOffsetTime(nOffset);
         p.SetUtcTime(nTime - nOffset);
         p.SetUtcOffsetTime(nOffset);
       }},
  };
  for (const auto& ahead : kAhead)
    for (const auto& source : kSources) {
      SCOPED_TRACE(std::string(ahead.pszName) + " ahead, " + source.pszName);
      SLoaded t;
      t.nNow = kStart + 125 * kSecond;
      const int64_t nAheadAt = t.nNow + ahead.nAhead;
      Passings early;
      early.push_back(Crossing(6, 1, nAheadAt));
      source.make(*early.back());
      t.AddPassings(early);
      std::vector<int64_t> crossings[2] = {{kStart + 60 * kSecond, kStart + 120 * kSecond},
                                           {kStart + 61 * kSecond, kStart + 121 * kSecond}};
      auto expectHandCount = [&] {
        for (int32_t nRider : {1, 2}) {
          SCOPED_TRACE(nRider);
          std::vector<int64_t> crossed;
          for (int64_t n : crossings[nRider - 1])
            if (n <= t.nNow) crossed.push_back(n);
          if (nRider == 1 && nAheadAt <= t.nNow) crossed.push_back(nAheadAt);
          std::sort(crossed.begin(), crossed.end());
          const CResultRow* pRow = t.Row(nRider);
          ASSERT_NE(pRow, nullptr);
          ASSERT_NE(pRow->GetLastCountedLap(), nullptr);
          EXPECT_EQ(pRow->GetLapCount(), crossed.size() - 1);
          EXPECT_EQ(pRow->GetTotalTime(), crossed.back() - kStart);
          EXPECT_EQ(pRow->GetLastCountedLap()->GetLapTime(), crossed.back() - crossed[crossed.size() - 2]);
          EXPECT_EQ(pRow->GetLastCountedLap()->GetSecondTransponder(), 0u) << "no crossing merged as a second read";
        }
      };
      auto expectLiveAndRecalculated = [&] {
        {
          SCOPED_TRACE("live");
          expectHandCount();
        }
        // Rider 2's first crossing comes again as modified: the table takes everything again.
        Passings modified;
        modified.push_back(Crossing(3, 2, kStart + 61 * kSecond));
        t.ModifyPassings(modified);
        SCOPED_TRACE("recalculated");
        expectHandCount();
      };
      int32_t nId = 10;
      for (int64_t nAt = 180; nAt <= 420; nAt += 60) {
        SCOPED_TRACE(nAt);
        t.nNow = kStart + (nAt + 2) * kSecond;
        Passings p;
        for (int32_t nRider : {1, 2}) {
          crossings[nRider - 1].push_back(kStart + (nAt + nRider - 1) * kSecond);
          p.push_back(Crossing(nId++, nRider, crossings[nRider - 1].back()));
        }
        t.AddPassings(p);
        expectLiveAndRecalculated();
      }
      // The clock reaches the passing.
      t.nNow = std::max(t.nNow, nAheadAt) + kSecond;
      t.Tick();
      expectLiveAndRecalculated();
      EXPECT_EQ(t.m.CountLogs("passingahead"), 1u);
      EXPECT_EQ(t.m.CountLogs("outofsequence"), 0u);
    }
}

// An ordinary passing three seconds ahead of the clock, then the rider's real crossing a second
// later, timed before it: the crossing is the rider's lap (6 s after the one at 120 s; totals
// from the green flag), and the passing, when its time comes, a second read of it, as a full
// recalculation orders them.
TEST(ResultTableTest, AnOrdinaryPassingAheadOfTheClockTakesItsPlaceInTimeOrder) {
  SLoaded t;
  t.nNow = kStart + 125 * kSecond;
  Passings ahead;
  ahead.push_back(Crossing(6, 1, kStart + 128 * kSecond));
  t.AddPassings(ahead);
  t.nNow = kStart + 126 * kSecond + 200000;
  Passings crossing;
  crossing.push_back(Crossing(7, 1, kStart + 126 * kSecond));
  t.AddPassings(crossing);
  t.Tick();
  const CResultRow* pRow = t.Row(1);
  ASSERT_NE(pRow, nullptr);
  EXPECT_EQ(pRow->GetLapCount(), 2u);
  EXPECT_EQ(pRow->GetTotalTime(), 126 * kSecond);
  EXPECT_EQ(pRow->GetLastCountedLap()->GetSecondTransponder(), 0u);
  for (const char* pszHow : {"live", "recalculated"}) {
    SCOPED_TRACE(pszHow);
    if (std::string(pszHow) == "recalculated") {
      Passings modified;
      modified.push_back(Crossing(3, 2, kStart + 61 * kSecond));
      t.ModifyPassings(modified);
    } else {
      t.nNow = kStart + 129 * kSecond;
      t.Tick();
    }
    EXPECT_EQ(pRow->GetLapCount(), 2u);
    EXPECT_EQ(pRow->GetTotalTime(), 126 * kSecond);
    EXPECT_EQ(pRow->GetLastCountedLap()->GetLapTime(), 6 * kSecond);
    EXPECT_EQ(pRow->GetLastCountedLap()->GetSecondTransponder(), 1001u);
  }
  EXPECT_EQ(t.m.CountLogs("outofsequence"), 0u);
}

// A bunch given by a console whose clock runs a little ahead of the server's: each passing is
// held until its time, and the server's clock overtakes them while they come, from one look at
// it to the next (on a loaded machine, between taking what has come due and looking at a new
// passing, or within a full recalculation). Each is still taken in time order, never after a
// later one: none is out of sequence, no further recalculation is forced, and the rider who
// crossed second does not lead the lap. The bunch is tried at every lead over the clock up to 120 ms, so
// that the clock passes it at each point of the intake.
TEST(ResultTableTest, PassingsHeldAFewMillisecondsAheadAreTakenInTimeOrderAsTheClockOvertakesThem) {
  constexpr int32_t kRiders = 12;
  for (const bool bRecalculated : {false, true}) {
    SCOPED_TRACE(bRecalculated ? "in a full recalculation" : "as they come");
    std::vector<std::string> wrong;
    for (int64_t nLead = 1000; nLead <= 120000; nLead += 1000) {
      SLoaded t;
      std::vector<std::unique_ptr<CBaseCompetitor>> riders;
      for (int32_t n = 3; n <= kRiders; ++n) riders.push_back(Rider(n, 1, 1000 + static_cast<uint32_t>(n)));
      t.AddRiders(riders);
      t.nNow = kStart + 150 * kSecond;
      const int64_t nFirst = t.nNow + nLead;
      // Every look at the clock finds it 3 ms later; the riders cross 1 ms apart, each passing a
      // message of its own, the two who led so far first.
      bool bTicking = !bRecalculated;
      t.Table().SetClock([&t, &bTicking] { return bTicking ? t.nNow += 3000 : t.nNow; });
      for (int32_t n = 1; n <= kRiders; ++n) {
        Passings one;
        one.push_back(Crossing(10 + n, n, nFirst + (n - 1) * 1000));
        t.AddPassings(one);
      }
      if (bRecalculated) {
        bTicking = true;
        t.ModifyPassings(Opening());
      }
      bTicking = false;
      t.nNow += kSecond;
      t.Tick(CResultTable::kRecalculateAfterLatePassing + 1);
      std::vector<int32_t> order, crossed;
      for (const CResultRow* pRow : t.Table().GetResultOrder()) order.push_back(pRow->GetCompetitorId());
      for (int32_t n = 1; n <= kRiders; ++n) crossed.push_back(n);
      // The second rider crossed behind the first every time.
      const uint32_t nLed = t.Row(2)->GetLapsLed();
      if (t.m.CountLogs("outofsequence") || t.m.CountLogs("recalculateforced") || order != crossed || nLed != 0)
        wrong.push_back(std::to_string(nLead / 1000) + " ms ahead: " + std::to_string(t.m.CountLogs("outofsequence")) +
                        " out of sequence, the second rider led " + std::to_string(nLed) + " laps, order " +
                        ::testing::PrintToString(order));
    }
    EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
  }
}

// Passings ahead of the clock are told in the log once per source, with their number: a console's
// list of 3,000 passings an hour and more ahead with two decoder records two hours ahead in it
// makes a line for each source; more of them within the minute make one line at its end; a
// passing a few milliseconds ahead (a clock a little fast) is no news, nor is a full
// recalculation; a source quiet for a minute is told at once again.
TEST(ResultTableTest, PassingsAheadOfTheClockAreLoggedOncePerSourceWithTheirNumber) {
  SLoaded t;
  t.nNow = kStart + 125 * kSecond;
  auto lines = [&] {
    std::vector<std::string> out;
    for (const std::string& s : t.m.Module().m_logs)
      if (s.rfind("passingahead:", 0) == 0) out.push_back(s.substr(13));
    t.m.Module().m_logs.clear();
    return out;
  };
  auto decoderRecord = [](int32_t nId, int64_t nAt) {
    auto p = Crossing(nId, 2, nAt);
    p->SetDecoderId(0x00041813);
    p->SetDecoderPassingId(9000 + nId);
    return p;
  };
  int32_t nId = 100;
  Passings list;
  for (int i = 0; i < 3000; ++i) list.push_back(Crossing(nId++, 1 + i % 2, t.nNow + (3600 + i) * kSecond));
  list.push_back(decoderRecord(nId++, t.nNow + 7200 * kSecond));
  list.push_back(decoderRecord(nId++, t.nNow + 7201 * kSecond));
  list.push_back(Crossing(nId++, 1, t.nNow + 5000));
  t.AddPassings(list);
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "A console's passing list: 3000 passings timed up to 6599.0 s ahead of the clock (the first "
                         "[100]), held out of the laps until their time",
                         "Decoder 02-4B-51-04-18-13: 2 passings timed up to 7201.0 s ahead of the clock (the first "
                         "[3100]), held out of the laps until their time"}));

  t.nNow += 30 * kSecond;
  Passings more;
  for (int i = 0; i < 500; ++i) more.push_back(Crossing(nId++, 1, t.nNow + (3600 + i) * kSecond));
  t.AddPassings(more);
  t.Tick();
  Passings modified;
  modified.push_back(Crossing(3, 2, kStart + 61 * kSecond));
  t.ModifyPassings(modified);
  ASSERT_EQ(t.m.CountLogs("modifypassings"), 1u);
  EXPECT_EQ(lines(), std::vector<std::string>()) << "within the minute, and in a recalculation";
  t.nNow += 31 * kSecond;
  t.Tick();
  EXPECT_EQ(lines(), (std::vector<std::string>{"A console's passing list: 500 more passings in the last minute timed up "
                                               "to 4099.0 s ahead of the clock (the first [3103]), held out of the laps "
                                               "until their time"}));

  // A minute without any, and the next one is told at once.
  t.nNow += 61 * kSecond;
  t.Tick();
  Passings one;
  one.push_back(decoderRecord(nId, t.nNow + 90 * kSecond));
  t.AddPassings(one);
  EXPECT_EQ(lines(), (std::vector<std::string>{"Decoder 02-4B-51-04-18-13: passing [3603] timed 90.0 s ahead of the "
                                               "clock, held out of the laps until its time"}));
}

// More passings ahead of the clock than the table holds (a bound of 3 here; a broken or hostile
// source may send any number): those beyond it are kept by the run's passings alone, and when the
// first of them comes due the table takes everything again. Six passings of rider 1 a minute
// apart, arrived in no order, while rider 2 crosses every minute: at each minute both riders have
// their hand count, live (where rider 2's crossing comes as the first passing beyond the bound is
// due) as after a full recalculation.
TEST(ResultTableTest, PassingsAheadBeyondTheBoundCountWhenTheirTimeComesAsTheOthers) {
  const int64_t kAheadAt[] = {500, 260, 440, 200, 380, 320};
  for (const bool bRecalculated : {false, true}) {
    SCOPED_TRACE(bRecalculated ? "recalculated" : "live");
    SLoaded t;
    t.Table().SetHeldBound(3);
    t.nNow = kStart + 125 * kSecond;
    Passings ahead;
    int32_t nId = 10;
    for (int64_t nAt : kAheadAt) ahead.push_back(Crossing(nId++, 1, kStart + nAt * kSecond));
    t.AddPassings(ahead);
    EXPECT_EQ(t.Table().GetHeldPassings().GetCount(), 3u);
    EXPECT_EQ(t.Table().GetHeldPassings().GetBeyondCount(), 3u);
    EXPECT_EQ(t.Row(1)->GetLapCount(), 1u);
    std::vector<int64_t> rider2 = {61, 121};
    for (int64_t nMinute = 210; nMinute <= 510; nMinute += 60) {
      SCOPED_TRACE(nMinute);
      t.nNow = kStart + nMinute * kSecond;
      rider2.push_back(nMinute - 1);
      Passings crossing;
      crossing.push_back(Crossing(nId++, 2, kStart + rider2.back() * kSecond));
      t.AddPassings(crossing);
      if (bRecalculated) {
        Passings modified;
        modified.push_back(Crossing(3, 2, kStart + 61 * kSecond));
        t.ModifyPassings(modified);
      }
      std::vector<int64_t> rider1 = {60, 120};
      for (int64_t nAt : kAheadAt)
        if (nAt <= nMinute) rider1.push_back(nAt);
      std::sort(rider1.begin(), rider1.end());
      EXPECT_EQ(t.Row(1)->GetLapCount(), rider1.size() - 1);
      EXPECT_EQ(t.Row(1)->GetTotalTime(), rider1.back() * kSecond);
      EXPECT_EQ(t.Row(1)->GetLastCountedLap()->GetLapTime(), (rider1.back() - rider1[rider1.size() - 2]) * kSecond);
      EXPECT_EQ(t.Row(2)->GetLapCount(), rider2.size() - 1);
      EXPECT_EQ(t.Row(2)->GetTotalTime(), rider2.back() * kSecond);
      EXPECT_EQ(t.Row(2)->GetLastCountedLap()->GetSecondTransponder(), 0u);
    }
    EXPECT_EQ(t.m.CountLogs("outofsequence"), 0u);
    size_t nBeyondHeld = 0, nBeyondDue = 0;
    for (const std::string& s : t.m.Module().m_logs) {
      nBeyondHeld += s.find("More than 3 passings are held ahead of the clock") != std::string::npos;
      nBeyondDue += s.find("beyond 3 came to their time") != std::string::npos;
    }
    EXPECT_EQ(nBeyondHeld, 1u);
    EXPECT_EQ(nBeyondDue, bRecalculated ? 0u : 1u);
  }
}

TEST(ResultTableTest, ModifiedPassingsRecalculateAtOnceAndReplaceEveryLap) {
  SLoaded t;
  Passings changed;
  changed.push_back(Crossing(5, 2, kStart + 125 * kSecond));
  t.ModifyPassings(changed);
  EXPECT_TRUE(HasLog(t.m, "modifypassings"));
  const auto replaced = t.Sent(MSG_RESULT_ROWS_REMOVED);
  ASSERT_EQ(replaced.size(), 1u);
  const std::vector<CLapRecord> laps = LapsOf(replaced[0].payload);
  ASSERT_EQ(laps.size(), 5u);
  EXPECT_EQ(laps[4].nPassingTime, kStart + 125 * kSecond);
  EXPECT_EQ(t.Table().GetRecalculationCountdown(), 0);
}

TEST(ResultTableTest, ATableWithOnlyPassingSubscribersRunsNoTimerWork) {
  STable t(STrackSetup(), Race());
  t.m.Subscribe(Console(0), 1);
  EXPECT_EQ(t.m.Receive(Console(0), MSG_RUN_PASSINGS, [](CMessage& msg) { msg.WriteUInt(kRun); }), nullptr);
  t.AddRiders(TwoRiders());
  t.LoadPassings(Opening());
  ASSERT_EQ(t.Sent(MSG_RUN_PASSINGS).size(), 1u);
  Passings late;
  late.push_back(Crossing(6, 2, kStart + 30 * kSecond));
  t.AddPassings(late);
  EXPECT_EQ(t.Sent(MSG_PASSINGS_ADDED).size(), 1u);
  t.Tick(10);
  EXPECT_EQ(t.Table().GetRecalculationCountdown(), CResultTable::kRecalculateAfterLatePassing);
  EXPECT_FALSE(HasLog(t.m, "recalculateforced"));
}

TEST(ResultTableTest, AStartFlagForAllCategoriesCountsLapsInTwoCategories) {
  STable t(STrackSetup(), Race());
  t.SubscribeRows();
  t.AddRiders(TwoRiders(2));
  t.LoadPassings(Opening());
  ASSERT_NE(t.Row(1), nullptr);
  ASSERT_NE(t.Row(2), nullptr);
  EXPECT_GT(t.Row(1)->GetLapCount(), 0u);
  EXPECT_EQ(t.Row(2)->GetLapCount(), t.Row(1)->GetLapCount());
  EXPECT_EQ(t.Table().GetCategoryStart(2), t.Table().GetCategoryStart(1));
  ASSERT_NE(t.Table().GetCategoryFlag(2), nullptr);
  EXPECT_EQ(t.Table().GetCategoryFlag(2)->GetPassingId(), 1);
}

TEST(ResultTableTest, ACategorysOwnLaterFlagWinsOverTheFlagForAll) {
  SLoaded t;
  Passings more;
  more.push_back(Flag(6, kStart + 130 * kSecond, CLapRow::kFlagStateYellow, 0, 2));
  more.push_back(Flag(7, kStart + 140 * kSecond, CLapRow::kFlagStateRed, 0, -1));
  t.AddPassings(more);
  ASSERT_NE(t.Table().GetCategoryFlag(2), nullptr);
  EXPECT_EQ(t.Table().GetCategoryFlag(2)->GetPassingId(), 7) << "the later flag for all";
  Passings own;
  own.push_back(Flag(8, kStart + 150 * kSecond, CLapRow::kFlagStateStarted, 0, 2));
  t.AddPassings(own);
  EXPECT_EQ(t.Table().GetCategoryFlag(2)->GetPassingId(), 8);
  EXPECT_EQ(t.Table().GetCategoryFlag(1)->GetPassingId(), 7);
}

TEST(ResultTableTest, FlagsAreCountedByTheirFlagStateAndAFutureFlagWaitsForItsTime) {
  SLoaded t;
  EXPECT_EQ(t.Table().GetFlagLaps(CLapRow::kFlagStateStarted), 1u);
  Passings more;
  more.push_back(Flag(6, kStart + 130 * kSecond, CLapRow::kFlagStateYellow));
  more.push_back(Flag(7, t.nNow + 60 * kSecond, CLapRow::kFlagStateRed));
  t.AddPassings(more);
  EXPECT_EQ(t.Table().GetFlagLaps(CLapRow::kFlagStateYellow), 1u);
  EXPECT_EQ(t.Table().GetFlagLaps(CLapRow::kFlagStateRed), 0u);
  EXPECT_EQ(t.Table().GetCurrentFlagLap()->GetPassingId(), 6) << "the red flag's time has not come";
  EXPECT_EQ(t.Table().GetLatestFlagLap()->GetPassingId(), 7);
  t.nNow += 61 * kSecond;
  t.Tick();
  EXPECT_EQ(t.Table().GetCurrentFlagLap()->GetPassingId(), 7);
  EXPECT_EQ(t.Table().GetFlagLaps(CLapRow::kFlagStateRed), 1u);
  EXPECT_EQ(t.Table().GetFlagLaps(5), 0u);
  // Time under the green flag: from the start to the yellow.
  EXPECT_EQ(t.Table().GetFlagDuration(CLapRow::kFlagStateStarted), 130 * kSecond);
}

TEST(ResultTableTest, APrimeFlagNeverBecomesTheCurrentFlag) {
  SLoaded t;
  Passings more;
  more.push_back(Flag(6, kStart + 130 * kSecond, CLapRow::kFlagStateStarted, CLapRow::kSpecialPrime));
  t.AddPassings(more);
  t.Tick();
  EXPECT_EQ(t.Table().GetCurrentFlagLap()->GetPassingId(), 1);
}

TEST(ResultTableTest, PassingsOfNobodyAreCountedAsUnrelatedTransponders) {
  SLoaded t;
  Passings more;
  more.push_back(Crossing(6, -1, kStart + 130 * kSecond));
  more.push_back(Crossing(7, -1, kStart + 140 * kSecond, kIntermediate));
  t.AddPassings(more);
  const CUnrelatedTx* pTx = t.Table().GetUnrelatedTransponders().Lookup(99999);
  ASSERT_NE(pTx, nullptr);
  EXPECT_EQ(pTx->nCount, 2u);
  EXPECT_EQ(pTx->nLastTimelineId, kIntermediate);
  EXPECT_EQ(t.Table().GetLoneLaps().GetCount(), 1) << "only the lap line makes a lap";
}

// --- photocells ----------------------------------------------------------------------------

namespace {

// A transponder lap or a photocell (kind 1) at a time, for the queue alone.
std::unique_ptr<CLapRow> QueueLap(int64_t nTime, bool bPhotocell) {
  auto p = std::make_unique<CLapRow>();
  p->SetFlags(bPhotocell ? CLapRow::kKindPhotocell1 << 2 : 0);
  if (bPhotocell)
    p->SetPhotocellTime(nTime);
  else
    p->SetPassingTime(nTime);
  return p;
}

}  // namespace

TEST(PassingQueueTest, TheWindowHoldsFiveSlotsASecondAndMatchesWithinTheSeparation) {
  struct SCase {
    uint32_t nTimeout;
    size_t nSlots;
  };
  for (const SCase& c : {SCase{400, 2}, SCase{10000, 50}, SCase{199, 0}, SCase{0, 0}}) {
    CPassingQueue queue(c.nTimeout, 20);
    queue.Reset();
    EXPECT_EQ(queue.GetWindowSize(), c.nSlots) << c.nTimeout;
  }
  struct SMatch {
    int64_t nOffsetUs;
    bool bMatches;
  };
  for (const SMatch& c : {SMatch{20000, true}, SMatch{-20000, true}, SMatch{21000, false}, SMatch{-21000, false},
                          SMatch{0, true}}) {
    CPassingQueue queue(400, 20);
    queue.Reset();
    auto pLap = QueueLap(kStart, false);
    auto pCell = QueueLap(kStart + c.nOffsetUs, true);
    queue.AddLap(pLap.get(), false);
    queue.AddLap(pCell.get(), true);
    queue.FlushAll();
    EXPECT_EQ(pLap->GetPhotocellTime() == kStart + c.nOffsetUs, c.bMatches) << c.nOffsetUs;
    EXPECT_EQ(queue.GetChangedLaps().Contains(pLap.get()), c.bMatches) << c.nOffsetUs;
  }
}

TEST(PassingQueueTest, AnUnmatchedPhotocellStandsOnItsOwnTimeUntilALateLapClaimsIt) {
  CPassingQueue queue(400, 20);
  queue.Reset();
  auto pCell = QueueLap(kStart, true);
  queue.AddLap(pCell.get(), true);
  EXPECT_EQ(queue.GetPhotocellCount(), 1);
  queue.FlushOne();
  EXPECT_EQ(pCell->GetPhotocellState(), CLapRow::kPhotocellWaiting);
  queue.FlushOne();
  EXPECT_EQ(queue.GetPhotocellCount(), 0);
  EXPECT_EQ(pCell->GetPhotocellState(), CLapRow::kPhotocellUnmatched);
  EXPECT_EQ(pCell->GetPassingTime(), kStart);
  EXPECT_TRUE(queue.GetChangedLaps().Contains(pCell.get()));
  ASSERT_EQ(queue.GetUnmatched().size(), 1u);

  queue.GetChangedLaps().RemoveAll();
  auto pLate = QueueLap(kStart + 5000, false);
  queue.AddLap(pLate.get(), false);
  EXPECT_TRUE(queue.GetUnmatched().empty());
  EXPECT_EQ(pLate->GetPhotocellTime(), kStart);
  EXPECT_EQ(pCell->GetPassingTime(), kNoTime);
  EXPECT_TRUE(queue.GetChangedLaps().Contains(pCell.get()));
  EXPECT_TRUE(queue.GetChangedLaps().Contains(pLate.get()));
}

TEST(PassingQueueTest, AForgottenLapLeavesTheWindowAndEveryList) {
  CPassingQueue queue(400, 20);
  queue.Reset();
  auto pLap = QueueLap(kStart, false);
  auto pCell = QueueLap(kStart + 1000, true);
  queue.AddLap(pLap.get(), false);
  queue.AddLap(pCell.get(), true);
  ASSERT_TRUE(queue.Contains(pLap.get()));
  queue.Forget(pLap.get());
  queue.Forget(pCell.get());
  EXPECT_FALSE(queue.Contains(pLap.get()));
  EXPECT_FALSE(queue.Contains(pCell.get()));
  EXPECT_EQ(queue.GetPhotocellCount(), 0);
  EXPECT_EQ(queue.GetWindowSize(), 2u);
  queue.FlushAll();
}

TEST(ResultTableTest, APhotocellGivesItsTimeToTheTransponderLapItBelongsTo) {
  STrackSetup track;
  track.nPhotocellTimeout = 400;
  track.nPhotocellSeparation = 20;
  SLoaded t(track);
  Passings more;
  more.push_back(Crossing(6, 1, kStart + 180 * kSecond));
  more.push_back(Photocell(7, kStart + 180 * kSecond + 15000));
  t.AddPassings(more);
  t.Tick(3);
  std::vector<CLapRecord> changed;
  for (const auto& s : t.Sent(MSG_RESULT_ROWS_MODIFIED))
    for (const CLapRecord& r : LapsOf(s.payload)) changed.push_back(r);
  ASSERT_FALSE(changed.empty());
  EXPECT_EQ(changed[0].nPassingId, 6);
  EXPECT_EQ(changed[0].nPhotocellTime, kStart + 180 * kSecond + 15000);
}

TEST(ResultTableTest, ACompetitorRemovedWhileItsLapsSitInTheQueueLeavesNothingBehind) {
  STrackSetup track;
  track.nPhotocellTimeout = 10000;
  track.nPhotocellSeparation = 50;
  SLoaded t(track);
  Passings more;
  more.push_back(Crossing(6, 2, kStart + 180 * kSecond));
  more.push_back(Crossing(7, 2, kStart + 180 * kSecond + 10000, kIntermediate));
  t.AddPassings(more);
  ASSERT_TRUE(t.Table().GetPassingQueue()->Contains(t.Table().GetAllLaps().ElementAt(t.Table().GetAllLaps().GetCount() - 1)));
  t.RemoveRiders({2});
  EXPECT_EQ(t.Row(2), nullptr);
  for (CLapRow* p : t.Table().GetAllLaps()) EXPECT_NE(p->GetCompetitorId(), 2);
  // The queue, flushed and fed, touches none of the removed laps.
  Passings later;
  later.push_back(Photocell(8, kStart + 180 * kSecond + 5000));
  later.push_back(Crossing(9, 1, kStart + 181 * kSecond));
  t.AddPassings(later);
  t.Tick(60);
  EXPECT_TRUE(t.Table().GetRecalculationCountdown() == 0);
  EXPECT_EQ(t.Table().GetRows().GetCount(), 1);
}

// --- requests of consoles ------------------------------------------------------------------

namespace {

CLapRecord ClientLap(uint8_t nKind, uint8_t nState = 0, uint8_t nSpecial = 0) {
  CLapRecord r;
  r.nPassingId = -1;
  r.nFlags = static_cast<uint32_t>(nKind) << 2 | static_cast<uint32_t>(nState) << 16 | static_cast<uint32_t>(nSpecial) << 19;
  r.nPassingTime = kStart + 200 * kSecond;
  r.nTimelineId = kFinish;
  r.nTransponder = 1001;
  return r;
}

std::vector<std::unique_ptr<CBasePassing>> SubmittedPassings(const rmtest::SSeen& seen) {
  CZBBuffer b;
  b.WriteBytes(seen.payload.data(), static_cast<uint32_t>(seen.payload.size()));
  b.Rewind();
  b.GetInt();
  std::vector<std::unique_ptr<CBasePassing>> passings;
  ReadPassingList(b, passings);
  return passings;
}

}  // namespace

TEST(ResultTableTest, AConsoleAddsManualPassingsAndKnownFlagsOnly) {
  struct SCase {
    const char* pszWhat;
    CLapRecord record;
    bool bCut;
    bool bAccepted;
  };
  const SCase cases[] = {
      {"manual passing", ClientLap(CLapRow::kKindManual), false, true},
      {"red flag", ClientLap(CLapRow::kKindFlag, CLapRow::kFlagStateRed), false, true},
      {"transponder passing", ClientLap(CLapRow::kKindTransponder), false, false},
      {"flag state 5", ClientLap(CLapRow::kKindFlag, 5), false, false},
      {"special flag 4", ClientLap(CLapRow::kKindFlag, 1, 4), false, false},
      {"cut record", ClientLap(CLapRow::kKindManual), true, false},
      {"the green flag again is a flag", ClientLap(CLapRow::kKindFlag, CLapRow::kFlagStateStarted), false, true},
  };
  for (const SCase& c : cases) {
    SLoaded t;
    CLapRecord record = c.record;
    t.m.Receive(Console(0), MSG_RESULT_LAP, [&](CMessage& msg) {
      msg.WriteUInt(kRun);
      record.WriteClient(msg);
      if (c.bCut) msg.SetLength(msg.GetLength() - 1);
    }, 77);
    const auto submitted = t.m.SentTo(kDataManager, MSG_PASSINGS_ADDED);
    ASSERT_EQ(submitted.size(), c.bAccepted ? 1u : 0u) << c.pszWhat;
    if (!c.bAccepted) {
      EXPECT_TRUE(HasLog(t.m, CResultManager::kRequestLabel)) << c.pszWhat;
      continue;
    }
    const auto passings = SubmittedPassings(submitted[0]);
    ASSERT_EQ(passings.size(), 1u) << c.pszWhat;
    const CBasePassing& p = *passings[0];
    EXPECT_EQ(p.GetTimeOfDay(), kStart + 200 * kSecond);
    EXPECT_EQ(p.GetDecoderPassingId(), kRun);
    EXPECT_EQ(p.GetKind(), record.nFlags >> 2 & 7) << c.pszWhat;
    if (p.GetKind() == CLapRow::kKindFlag) {
      EXPECT_EQ(p.GetCalculatedBits(), record.nFlags >> 16 & 0x3F);
    } else {
      EXPECT_EQ(p.GetTimelineId(), kFinish);
      EXPECT_EQ(p.GetTransponderNumber(), 1001u);
    }
  }
}

// The same caution flag twice in a row is one flag; a stop, finish or prime flag given under
// that caution with the caution's state is a flag of its own and is taken.
TEST(ResultTableTest, TheSameCautionFlagTwiceInARowIsOneFlag) {
  const struct {
    const char* pszName;
    uint8_t nSpecial;
    bool bTaken;
  } kCases[] = {
      {"the caution again", CLapRow::kSpecialNormal, false},
      {"a prime", CLapRow::kSpecialPrime, true},
      {"a finish", CLapRow::kSpecialFinish, true},
      {"a stop", CLapRow::kSpecialStop, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszName);
    SLoaded t;
    Passings yellow;
    yellow.push_back(Flag(6, kStart + 130 * kSecond, CLapRow::kFlagStateYellow));
    t.AddPassings(yellow);
    t.m.Clear();
    CLapRecord record = ClientLap(CLapRow::kKindFlag, CLapRow::kFlagStateYellow, c.nSpecial);
    t.m.Receive(Console(0), MSG_RESULT_LAP, [&](CMessage& msg) {
      msg.WriteUInt(kRun);
      record.WriteClient(msg);
    });
    EXPECT_EQ(t.m.SentTo(kDataManager, MSG_PASSINGS_ADDED).size(), c.bTaken ? 1u : 0u);
    EXPECT_EQ(t.m.SentTo(kDataManager, MSG_RUN_MODIFIED).size(), c.nSpecial == CLapRow::kSpecialStop ? 1u : 0u)
        << "only the stop ends the run";
  }
}

// A flag given ahead of its time, then one for an earlier time given after it: once both are
// due, the later in time is in force, however often the due flags are walked.
TEST(ResultTableTest, AnEarlierFlagGivenLaterDoesNotReplaceALaterOneInForce) {
  SLoaded t;
  t.nNow = kStart + 125 * kSecond;
  Passings red;
  red.push_back(Flag(6, kStart + 200 * kSecond, CLapRow::kFlagStateRed));
  t.AddPassings(red);
  Passings yellow;
  yellow.push_back(Flag(7, kStart + 150 * kSecond, CLapRow::kFlagStateYellow));
  t.nNow = kStart + 160 * kSecond;
  t.AddPassings(yellow);
  ASSERT_EQ(t.Table().GetCategoryFlag(1)->GetPassingId(), 7);
  for (int64_t nAt : {210, 240, 300}) {
    SCOPED_TRACE(nAt);
    t.nNow = kStart + nAt * kSecond;
    t.Tick();
    Passings crossing;
    crossing.push_back(Crossing(100 + static_cast<int32_t>(nAt), 1, t.nNow));
    t.AddPassings(crossing);
    EXPECT_EQ(t.Table().GetCategoryFlag(1)->GetPassingId(), 6);
    EXPECT_EQ(t.Row(1)->GetLastCountedLap()->GetFlagState(), CLapRow::kFlagStateRed);
  }
}

// A red flag at 200 s and then a yellow for 150 s, both due when given: the red stays in force at
// once, not only after the recalculation the yellow's lateness asks for, for the flag for
// every category, the category's own flags and the copy a flag for every category makes for a
// category started on its own. Rider 1's crossing at 211 s is taken under the red: its lap
// does not count (hand computed: one lap before, from 60 s to 120 s), live as after the
// recalculation.
TEST(ResultTableTest, AnEarlierFlagGivenAfterALaterOneBothDueLeavesTheLaterInForceAtOnce) {
  const struct {
    const char* pszName;
    int32_t nGreenKey;  // the opening's green flag
    int32_t nRedKey;
    int32_t nYellowKey;
  } kCases[] = {
      {"both for every category", -1, -1, -1},
      {"both for the category", -1, 1, 1},
      {"the yellow for every category, the category started on its own", 1, 1, -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszName);
    STable t(STrackSetup(), Race());
    t.nNow = kStart + 205 * kSecond;
    t.SubscribeRows();
    t.AddRiders(TwoRiders());
    Passings opening = Opening();
    opening[0]->SetPrimeCategoryId(c.nGreenKey);
    t.LoadPassings(opening);
    Passings red;
    red.push_back(Flag(6, kStart + 200 * kSecond, CLapRow::kFlagStateRed, 0, c.nRedKey));
    t.AddPassings(red);
    t.nNow = kStart + 210 * kSecond;
    Passings yellow;
    yellow.push_back(Flag(7, kStart + 150 * kSecond, CLapRow::kFlagStateYellow, 0, c.nYellowKey));
    t.AddPassings(yellow);
    t.nNow = kStart + 211 * kSecond;
    Passings crossing;
    crossing.push_back(Crossing(8, 1, t.nNow));
    t.AddPassings(crossing);
    for (const char* pszWhen : {"at once", "after the recalculation"}) {
      SCOPED_TRACE(pszWhen);
      if (std::string(pszWhen) != "at once") {
        t.Tick(CResultTable::kRecalculateAfterLatePassing);
        ASSERT_EQ(t.m.CountLogs("recalculateforced"), 1u);
      }
      ASSERT_NE(t.Table().GetCategoryFlag(1), nullptr);
      EXPECT_EQ(t.Table().GetCategoryFlag(1)->GetFlagState(), CLapRow::kFlagStateRed);
      EXPECT_EQ(t.Table().GetCurrentFlagLap()->GetFlagState(), CLapRow::kFlagStateRed);
      EXPECT_EQ(t.Row(1)->GetLastCountedLap()->GetFlagState(), CLapRow::kFlagStateRed);
      EXPECT_EQ(t.Row(1)->GetLapCount(), 1u);
    }
  }
}

TEST(ResultTableTest, ModifiedLapsChangeTheirPassingsAndARecordWithoutTimesKeepsThePassingsTime) {
  SLoaded t;
  CLapRecord keep = ClientLap(CLapRow::kKindTransponder);
  keep.nPassingId = 4;
  keep.nPassingTime = kNoTime;
  keep.nPhotocellTime = kNoTime;
  keep.nFlags |= CLapRow::kFlagIgnored;
  CLapRecord photocell = ClientLap(CLapRow::kKindTransponder);
  photocell.nPassingId = 5;
  photocell.nPassingTime = kNoTime;
  photocell.nPhotocellTime = kStart + 121 * kSecond + 5000;
  CLapRecord unknown = ClientLap(CLapRow::kKindTransponder);
  unknown.nPassingId = 999;
  t.m.Receive(Console(0), MSG_RESULT_ROWS_MODIFIED, [&](CMessage& msg) {
    msg.WriteUInt(kRun);
    msg.WriteUInt(3);
    keep.WriteClient(msg);
    photocell.WriteClient(msg);
    unknown.WriteClient(msg);
  });
  const auto modified = t.m.SentTo(kDataManager, MSG_PASSING_MODIFIED);
  ASSERT_EQ(modified.size(), 1u);
  const auto passings = SubmittedPassings(modified[0]);
  ASSERT_EQ(passings.size(), 2u);
  EXPECT_EQ(passings[0]->GetId(), 4);
  EXPECT_EQ(passings[0]->GetTimeOfDay(), kStart + 120 * kSecond);
  EXPECT_TRUE(passings[0]->GetBits() & CLapRow::kFlagIgnored);
  EXPECT_EQ(passings[1]->GetId(), 5);
  EXPECT_EQ(passings[1]->GetTimeOfDay(), kStart + 121 * kSecond + 5000);
}

TEST(ResultTableTest, AModifyRequestThatDoesNotDecodeWholeChangesNothing) {
  for (int nCase = 0; nCase < 3; ++nCase) {
    SLoaded t;
    CLapRecord good = ClientLap(CLapRow::kKindTransponder);
    good.nPassingId = 4;
    CLapRecord badFlag = ClientLap(CLapRow::kKindFlag, 7);
    badFlag.nPassingId = 1;
    t.m.Receive(Console(0), MSG_RESULT_ROWS_MODIFIED, [&](CMessage& msg) {
      msg.WriteUInt(kRun);
      msg.WriteUInt(nCase == 0 ? 3 : 2);  // 0: a count beyond the records
      good.WriteClient(msg);
      if (nCase == 1) badFlag.WriteClient(msg);
      if (nCase == 2) good.WriteClient(msg), msg.SetLength(msg.GetLength() - 10);
    });
    EXPECT_TRUE(t.m.SentTo(kDataManager, MSG_PASSING_MODIFIED).empty()) << nCase;
    EXPECT_TRUE(HasLog(t.m, CResultManager::kRequestLabel)) << nCase;
  }
}

TEST(ResultTableTest, AStopFlagEndsTheRunAndMarksOnlyUnfinishedRidersAsNotFinished) {
  struct SCase {
    const char* pszSetting;
    const char* pszBottom;
    int nStatus;  // of rider 2; -1: no change
  };
  for (const SCase& c : {SCase{"1", "0", 1}, SCase{"1", "1", 3}, SCase{"0", "1", -1}}) {
    SRunSetup run = Race();
    run.settings = {{"set_dnf_on_stop", c.pszSetting}, {"dnf_move_to_bottom", c.pszBottom}};
    STable t(STrackSetup(), run);
    t.SubscribeRows();
    t.AddRiders(TwoRiders());
    Passings p = Opening();
    // The finish flag, then rider 1 takes it; rider 2 does not come.
    p.push_back(Flag(6, kStart + 150 * kSecond, CLapRow::kFlagStateStarted, CLapRow::kSpecialFinish));
    p.push_back(Crossing(7, 1, kStart + 180 * kSecond));
    t.LoadPassings(p);
    ASSERT_TRUE(t.Row(1)->IsStateSix()) << "rider 1 finished";
    ASSERT_FALSE(t.Row(2)->IsStateSix());
    t.m.Clear();
    CLapRecord stop = ClientLap(CLapRow::kKindFlag, CLapRow::kFlagStateRed, CLapRow::kSpecialStop);
    t.m.Receive(Console(0), MSG_RESULT_LAP, [&](CMessage& msg) {
      msg.WriteUInt(kRun);
      stop.WriteClient(msg);
    }, 88);
    ASSERT_EQ(t.m.SentTo(kDataManager, MSG_PASSINGS_ADDED).size(), 1u);
    const auto modified = t.m.SentTo(kDataManager, MSG_RUN_MODIFIED);
    ASSERT_EQ(modified.size(), 1u) << c.pszSetting;
    CZBBuffer b;
    b.WriteBytes(modified[0].payload.data(), static_cast<uint32_t>(modified[0].payload.size()));
    b.Rewind();
    CBaseRun after;
    after.Serialize(b, true);
    EXPECT_EQ(after.GetFlags() & CBaseRun::kFlagCurrent, 0) << "the run no longer runs";
    const auto competitors = t.m.SentTo(kDataManager, MSG_COMPETITOR_MODIFIED);
    if (c.nStatus < 0) {
      EXPECT_TRUE(competitors.empty());
      continue;
    }
    ASSERT_EQ(competitors.size(), 1u);
    CZBBuffer cb;
    cb.WriteBytes(competitors[0].payload.data(), static_cast<uint32_t>(competitors[0].payload.size()));
    cb.Rewind();
    cb.GetInt();
    ASSERT_EQ(cb.GetUInt(), 1u) << "rider 1 keeps its status";
    EXPECT_EQ(cb.GetInt(), 2);
    CBaseCompetitor changed;
    changed.Serialize(cb, true);
    EXPECT_EQ(changed.GetStatus(), c.nStatus);
  }
}

TEST(ResultTableTest, AResultsObserverIsAddedAndActivatesTheTable) {
  STable t(STrackSetup(), Race());
  CResultsObserver observer;
  observer.Attach(&t.Table());
  EXPECT_TRUE(t.Table().CResultsSubject::HasObserver(&observer));
  EXPECT_TRUE(t.Table().IsLoading());
  t.AddRiders(TwoRiders());
  t.LoadPassings(Opening());
  EXPECT_EQ(t.Table().GetAllLaps().GetCount(), 5);
  observer.Unsubscribe(&t.Table());
  EXPECT_EQ(t.Table().GetRows().GetCount(), 0);
}

// A 24-hour race's lists (220,000 passings) go to consoles as single messages, and each is one
// frame of a server link that a reader with the link's size cap takes back whole.
TEST(ResultTableTest, TheListsOfATwentyFourHourRaceGoOverALinkEachInOneFrame) {
  STable t(STrackSetup(), Race());
  // Read once the race is over: every passing counts.
  t.nNow = kStart + 25 * 3600 * kSecond;
  t.SubscribeRows(0);
  t.m.Subscribe(Console(1), 1);
  t.m.Receive(Console(1), MSG_RUN_PASSINGS, [](CMessage& msg) { msg.WriteUInt(kRun); });
  const SRace race = TwentyFourHours();
  t.AddRiders(RidersOf(race));
  const Passings passings = PassingsOf(race);
  t.LoadPassings(passings);
  Passings changed;
  changed.push_back(Crossing(passings[10]->GetId(), passings[10]->GetCompetitorId(), passings[10]->GetTimeOfDay() + 1000,
                             passings[10]->GetTimelineId()));
  t.ModifyPassings(changed);

  const auto rows = t.Sent(MSG_RESULT_ROWS, 0);
  const auto replaced = t.Sent(MSG_RESULT_ROWS_REMOVED, 0);
  const auto all = t.Sent(MSG_RUN_PASSINGS, 1);
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(replaced.size(), 1u);
  ASSERT_EQ(all.size(), 1u);
  // A lap for the flag and for every passing of the line; the splits make none.
  const size_t nLaps = static_cast<size_t>(std::count_if(passings.begin(), passings.end(), [](const auto& p) {
    return p->GetTimelineId() == kFinish;
  }));
  EXPECT_EQ(rows[0].payload.size(), 8 + nLaps * CLapRecord::kSize);
  EXPECT_EQ(LapsOf(replaced[0].payload).size(), nLaps);
  EXPECT_EQ(all[0].payload.size(), 8 + passings.size() * CBasePassing::kBinarySize);

  CLinkFrameReader reader(CLinkSettings().nMaxFrame);
  for (const rmtest::SSeen* pSeen : {&rows[0], &replaced[0], &all[0]}) {
    CMessage message(pSeen->nId, pSeen->to);
    message.SetSource(pSeen->from);
    message.WriteBytes(pSeen->payload.data(), static_cast<uint32_t>(pSeen->payload.size()));
    uint8_t header[kFrameHeaderSize];
    EncodeFrameHeader(message, header);
    std::vector<uint8_t> stream(header, header + kFrameHeaderSize);
    stream.insert(stream.end(), pSeen->payload.begin(), pSeen->payload.end());
    std::vector<std::unique_ptr<CMessage>> out;
    // As a socket delivers it: in pieces.
    for (size_t i = 0; i < stream.size(); i += 65536)
      reader.Feed(stream.data() + i, std::min<size_t>(65536, stream.size() - i), out);
    ASSERT_FALSE(reader.IsFailed()) << pSeen->nId;
    ASSERT_EQ(out.size(), 1u) << pSeen->nId;
    EXPECT_EQ(out[0]->m_nId, pSeen->nId);
    EXPECT_TRUE(std::equal(pSeen->payload.begin(), pSeen->payload.end(), out[0]->GetData()));
    EXPECT_TRUE(reader.IsBetweenFrames());
  }
  EXPECT_EQ(reader.GetFrameCount(), 3u);
}

TEST(ResultTableTest, AResultsObserverOfARunWithoutTrackIsKeptAndTheTableStartsOnceTheRunHasOne) {
  SRunSetup run = Race();
  run.nEventId = -1;
  STable t(STrackSetup(), run);
  CResultsObserver observer;
  observer.Attach(&t.Table());
  EXPECT_TRUE(t.Table().CResultsSubject::HasObserver(&observer));
  EXPECT_FALSE(t.Table().IsLoading());
  EXPECT_TRUE(t.m.SentTo(kDataManager, MSG_RUN_PASSINGS).empty());
  // The run is moved into the event: at the next tick the table follows it.
  t.m.FromDataManager(MSG_RUN_MODIFIED, [](CMessage& msg) {
    CBaseRun changed;
    changed.SetId(kRun);
    changed.SetName("Final");
    changed.SetEventId(kEvent);
    changed.SetType(CBaseRun::kTypeRace);
    changed.SetMinimumLapTime(0);
    changed.SetFlags(kRaceFlags);
    changed.Serialize(msg, false);
  });
  t.Tick();
  EXPECT_EQ(t.m.SentTo(kDataManager, MSG_RUN_PASSINGS).size(), 1u);
  EXPECT_TRUE(t.Table().IsLoading());
  observer.Unsubscribe(&t.Table());
}

// Every kind of lap has one owner: flags (ignored ones too), laps of transponders of nobody,
// photocells and manual passings of nobody survive any number of recalculations and a release
// without a double delete or a leak (the sanitizers watch).
TEST(ResultTableTest, LapsOfEveryKindAreDeletedOnceByRecalculationsAndTheRelease) {
  STrackSetup track;
  track.nPhotocellTimeout = 400;
  track.nPhotocellSeparation = 20;
  SLoaded t(track);
  Passings more;
  auto ignored = Flag(6, kStart + 130 * kSecond, CLapRow::kFlagStateYellow);
  ignored->SetBits(static_cast<uint8_t>(ignored->GetBits() | CLapRow::kFlagIgnored));
  more.push_back(std::move(ignored));
  more.push_back(Crossing(7, -1, kStart + 131 * kSecond));
  more.push_back(Photocell(8, kStart + 132 * kSecond));
  auto manual = Crossing(9, -1, kStart + 133 * kSecond);
  manual->SetBits(static_cast<uint8_t>(CLapRow::kKindManual << 2));
  more.push_back(std::move(manual));
  more.push_back(Crossing(10, 1, kStart + 134 * kSecond));
  t.AddPassings(more);
  EXPECT_EQ(t.Table().GetAllFlagLaps().GetCount(), 2);
  EXPECT_EQ(t.Table().GetLoneLaps().GetCount(), 1);
  const int nLaps = t.Table().GetAllLaps().GetCount();
  EXPECT_EQ(nLaps, 5 + 5) << "the ignored flag too: consoles show it to take it back";
  for (int i = 0; i < 3; ++i) {
    Passings changed;
    changed.push_back(Crossing(10, 1, kStart + (135 + i) * kSecond));
    t.ModifyPassings(changed);
    t.Tick(3);
  }
  EXPECT_EQ(t.Table().GetAllLaps().GetCount(), nLaps);
  t.m.Receive(Console(0), MSG_RESULT_UNSUBSCRIBE, [](CMessage& msg) { msg.WriteUInt(kRun); });
  EXPECT_EQ(t.Table().GetAllLaps().GetCount(), 0);
  EXPECT_EQ(t.Table().GetAllFlagLaps().GetCount(), 0);
}

// The server clears the run's passings (its passings option goes off): the laps pointed at
// them, so the table starts again from nothing at once and tells the consoles.
TEST(ResultTableTest, PassingsClearedByTheServerEmptyTheTableAtOnce) {
  SLoaded t;
  ASSERT_GT(t.Row(1)->GetLapCount(), 0u);
  t.m.FromDataManager(MSG_RUN_MODIFIED, [](CMessage& msg) {
    CBaseRun changed;
    changed.SetId(kRun);
    changed.SetName("Final");
    changed.SetEventId(kEvent);
    changed.SetType(CBaseRun::kTypeRace);
    changed.SetMinimumLapTime(0);
    changed.SetFlags(kRaceFlags & ~CBaseRun::kFlagPassings);
    changed.Serialize(msg, false);
  });
  EXPECT_EQ(t.Table().GetAllLaps().GetCount(), 0);
  EXPECT_EQ(t.Row(1)->GetLapCount(), 0u);
  const auto replaced = t.Sent(MSG_RESULT_ROWS_REMOVED);
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_TRUE(LapsOf(replaced[0].payload).empty());
  // New passings are taken as before.
  Passings p;
  p.push_back(Flag(20, kStart + 300 * kSecond, CLapRow::kFlagStateStarted));
  p.push_back(Crossing(21, 1, kStart + 360 * kSecond));
  t.AddPassings(p);
  t.Tick(5);
  EXPECT_EQ(t.Table().GetAllLaps().GetCount(), 2);
}
