// Result rows: laps, sections, stints, marks, totals and the readers, fed passings as the
// result table feeds them.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "kernel/ClientList.h"
#include "kernel/MessageIds.h"
#include "model/BaseCompetitor.h"
#include "results/DriverResult.h"
#include "results/LapRow.h"
#include "results/ResultMessages.h"
#include "results/ResultRow.h"
#include "results/SectionResult.h"
#include "results/TheMatrix.h"
#include "results/TrackResult.h"
#include "tests/results/ResultsTestSupport.h"

using resultstest::CCaptureSender;
using resultstest::CTestRun;
using resultstest::kSecond;
using resultstest::MakePassing;

namespace {

// Times are in microseconds: 32.9 s is written below as the plain literal 32900000, which only
// matches other offsets such as 30 * S on that scale.
constexpr int64_t S = kSecond;
constexpr int64_t kT = 50000 * S;
constexpr uint32_t kStarted = 1u << 16;
// Keeps the started bit and adds the value 2 in the bits from 19 up, so a finishing word still
// counts as started.
constexpr uint32_t kFinishing = kStarted | 2u << 19;
// Timelines: the lap line, a split, pit in, the pit lane, pit out.
enum : int32_t { kLine = 1, kSplit = 2, kPitIn = 3, kPitLane = 4, kPitOut = 5 };

// A track of five timelines and two watched sections (line to split, split to line), a
// competitor of one driver, and a client that hears the row's messages.
struct SRowFixture {
  // Sets up everything except the row, so a test can still change the competitor or the track
  // before the row is built.
  explicit SRowFixture(uint16_t nRunFlags = CBaseRun::kFlagCurrent) {
    run.SetFlags(nRunFlags);
    // Half a length unit per lap is what the distance and speed checks rest on: two counted laps
    // give 1.0.
    run.track.SetLength(0.5);
    run.AddTimeline(kLine, 0, CResultRow::kTimelineLapLine);
    run.AddTimeline(kSplit, 1, 0);
    run.AddTimeline(kPitIn, 2, CResultRow::kTimelinePitLane | CResultRow::kTimelinePitIn);
    run.AddTimeline(kPitLane, 3, CResultRow::kTimelinePitLane);
    run.AddTimeline(kPitOut, 4, CResultRow::kTimelinePitLane | CResultRow::kTimelinePitOut);
    run.AddSection(1, 0, 0, 0.2, kLine, kSplit, 0x06);
    run.AddSection(2, 1, 1, 0.3, kSplit, kLine, 0x06);
    matrix.SetDefaults();
    competitor.SetId(7);
    competitor.SetDriver(0, "Anna");
    clients.AddClient(CModuleAddress(0x50, 1, 2));
  }
  // Tests that need corrections or a category set them first and then call this; the others leave
  // it to the first Pass.
  void MakeRow() { pRow = std::make_unique<CResultRow>(&run, &competitor, &matrix, &clients); }
  // One passing through the row; returns the lap it completed.
  CLapRow* Pass(int32_t nTimeline, int64_t nTime, uint32_t nInForce = kStarted, uint8_t nBits = 0,
                uint32_t nTransponder = 1000, uint8_t nDriver = 0) {
    if (!pRow) MakeRow();
    // Ids rise from 1 with the number of stored passings, so no two passings of a fixture share
    // one.
    auto p = MakePassing(static_cast<int32_t>(passings.size() + 1), nTime, nBits, 0, nDriver);
    p->SetTimelineId(nTimeline);
    p->SetTransponder(static_cast<int32_t>(nTransponder));
    p->SetCompetitorId(7);
    // The fixture owns the passings and hands the row a raw pointer. They are kept, with the flag
    // word of each at the same index in inForce, so that a test can replay the same sequence after
    // Recompute.
    passings.push_back(std::move(p));
    inForce.push_back(nInForce);
    // Emptied before every passing, so a test that reads newBests sees the bests of the latest
    // passing alone.
    newBests.RemoveAll();
    return pRow->AddPassing(passings.back().get(), run.FindTimelineOf(nTimeline), nInForce, bMerged, newBests);
  }
  size_t Sent(uint16_t nId) const {
    size_t n = 0;
    for (const auto& p : sender.sent) n += p->m_nId == nId;
    return n;
  }

  CTestRun run;
  CTheMatrix matrix;
  CBaseCompetitor competitor;
  CCaptureSender sender;
  // Takes the address of sender, which is therefore declared before it.
  CClientList clients{&sender};
  // Declared after the run, matrix, competitor and clients it points to. Members are destroyed in
  // reverse order, so the row goes before them.
  std::unique_ptr<CResultRow> pRow;
  std::vector<std::unique_ptr<CBasePassing>> passings;
  std::vector<uint32_t> inForce;
  CObjectVector<CSectionResult> newBests;
  bool bMerged = false;
};

// One scenario as a name for the failure trace and a function that works on a fixture of its own.
struct SSequenceCase {
  const char* pszName;
  std::function<void(SRowFixture&)> run;
};

const SSequenceCase kSequenceCases[] = {
    {"a lap-line passing 2.9 s after the last lap is its second transponder",
     [](SRowFixture& f) {
       f.Pass(kLine, kT);
       CLapRow* pLap = f.Pass(kLine, kT + 30 * S);
       // Counted before the second transponder arrives, to prove that merging adds no element to
       // the list.
       const size_t nLaps = static_cast<size_t>(f.pRow->GetLaps().GetCount());
       // 32.9 s less 30 s is 2.9 s, inside the merge window. The row returns the lap it already
       // completed and stores the second transponder and time in it.
       EXPECT_EQ(f.Pass(kLine, kT + 32900000, kStarted, 0, 2000), pLap);
       EXPECT_TRUE(f.bMerged);
       EXPECT_EQ(pLap->GetSecondTransponder(), 2000u);
       EXPECT_EQ(pLap->GetSecondPassingTime(), kT + 32900000);
       EXPECT_EQ(static_cast<size_t>(f.pRow->GetLaps().GetCount()), nLaps);
       // Two crossings give one counted lap: the first only starts the timing.
       EXPECT_EQ(f.pRow->GetLapCount(), 1u);
     }},
    {"one 3.0 s after makes a lap",
     [](SRowFixture& f) {
       f.Pass(kLine, kT);
       f.Pass(kLine, kT + 30 * S);
       // Exactly 3.0 s is already outside the merge window, so even a different transponder
       // completes a lap of its own, with a lap time of 3 s.
       CLapRow* pLap = f.Pass(kLine, kT + 33 * S, kStarted, 0, 2000);
       EXPECT_FALSE(f.bMerged);
       ASSERT_NE(pLap, nullptr);
       EXPECT_EQ(pLap->GetLapTime(), 3 * S);
       EXPECT_EQ(f.pRow->GetLapCount(), 2u);
       // The lap in progress is the last element of the list, so the list is longer than the
       // number of completed laps.
       EXPECT_EQ(f.pRow->GetOpenLap(), f.pRow->GetLaps().ElementAt(f.pRow->GetLaps().GetCount() - 1));
     }},
    {"pit in: state 11 and marker 11 for 30 s, cleared by the next track passing",
     [](SRowFixture& f) {
       f.Pass(kLine, kT);
       EXPECT_EQ(f.Pass(kPitIn, kT + 10 * S), nullptr);
       EXPECT_EQ(f.pRow->GetStateCode(), CResultRow::kStatePitIn);
       EXPECT_EQ(f.pRow->GetPitMarker(), CResultRow::kMarkerPitIn);
       // The window is inclusive: pit in at 10 s plus 30 s ends at 40 s, where the marker still
       // stands. One microsecond later the check drops it and returns true to report the change.
       EXPECT_FALSE(f.pRow->CheckPitWindowAndStops(kT + 40 * S));
       EXPECT_EQ(f.pRow->GetPitMarker(), CResultRow::kMarkerPitIn);
       EXPECT_TRUE(f.pRow->CheckPitWindowAndStops(kT + 40 * S + 1));
       EXPECT_EQ(f.pRow->GetPitMarker(), CResultRow::kMarkerNormal);
       f.Pass(kPitOut, kT + 50 * S);
       EXPECT_EQ(f.pRow->GetStateCode(), CResultRow::kStatePitOut);
       EXPECT_EQ(f.pRow->GetPitMarker(), CResultRow::kMarkerPitOut);
       // A track passing resets the state code at once, whereas the marker depends on time alone.
       // Pit out at 50 s keeps it up to and including 80 s.
       f.Pass(kSplit, kT + 60 * S);
       EXPECT_EQ(f.pRow->GetStateCode(), CResultRow::kStateNone);
       // Back on the track within the window: the marker still goes when the window ends.
       EXPECT_EQ(f.pRow->GetPitMarker(), CResultRow::kMarkerPitOut);
       EXPECT_TRUE(f.pRow->CheckPitWindowAndStops(kT + 80 * S + 1));
       EXPECT_EQ(f.pRow->GetPitMarker(), CResultRow::kMarkerNormal);
     }},
    {"a start flag of the row's category is the reference of its elapsed times",
     [](SRowFixture& f) {
       f.competitor.SetCategory(4);
       f.MakeRow();
       // A start lap of category 5 is refused by a row of category 4, so there is still no
       // reference lap.
       CLapRow other;
       other.SetCategoryId(5);
       other.SetLapState(CLapRow::kStateTimed);
       other.SetElapsedTime(0);
       other.SetPassingTime(kT - 20 * S);
       f.pRow->SetStartLap(&other);
       EXPECT_EQ(f.pRow->GetReferenceLap(), nullptr);
       CLapRow start;
       // Category -1 fits a row of any category here, and the row takes this lap as its reference.
       // It keeps the pointer, so the lap must live as long as the row uses it.
       start.SetCategoryId(-1);
       start.SetLapState(CLapRow::kStateTimed);
       start.SetElapsedTime(0);
       start.SetPassingTime(kT - 10 * S);
       f.pRow->SetStartLap(&start);
       EXPECT_EQ(f.pRow->GetReferenceLap(), &start);
       CLapRow* pLap = f.Pass(kLine, kT);
       // The flag fell 10 s before the crossing, so the first lap starts at 10 s elapsed and not
       // at zero. From then on that lap is the reference itself.
       EXPECT_EQ(pLap->GetElapsedTime(), 10 * S);
       EXPECT_EQ(f.pRow->GetReferenceLap(), pLap);
     }},
    {"a finish lap sets state 6, kept by position updates and ticks, and closes the stint",
     [](SRowFixture& f) {
       f.Pass(kLine, kT);
       f.Pass(kLine, kT + 30 * S);
       // Gives the row a position to compare with, so that the later move from 3 to 1 would
       // normally show as a gain.
       f.pRow->SetPosition(0, 3, true, false);
       ASSERT_EQ(f.pRow->GetStints().GetCount(), 1);
       EXPECT_FALSE(f.pRow->GetStints().ElementAt(0)->HasEnded());
       CLapRow* pFinish = f.Pass(kLine, kT + 60 * S, kFinishing);
       ASSERT_NE(pFinish, nullptr);
       EXPECT_EQ(pFinish->GetSpecialFlag(), CLapRow::kSpecialFinish);
       EXPECT_EQ(f.pRow->GetStateCode(), CResultRow::kStateFinished);
       EXPECT_TRUE(f.pRow->GetStints().ElementAt(0)->HasEnded());
       // The stint runs from the first crossing to the finish crossing, 60 s, across both laps.
       EXPECT_EQ(f.pRow->GetStints().ElementAt(0)->GetDuration(), 60 * S);
       f.pRow->SetPosition(0, 1, true, false);
       // Six ticks are one more than the five after which a gained position is cleared, so a state
       // that could expire would be gone by now.
       for (int i = 0; i < 6; ++i) f.pRow->TickState();
       f.pRow->ClearTransientState();
       EXPECT_EQ(f.pRow->GetStateCode(), CResultRow::kStateFinished);
       // A later crossing is a lap after the finish and opens no stint.
       CLapRow* pAfter = f.Pass(kLine, kT + 90 * S, kFinishing);
       EXPECT_EQ(pAfter->GetSpecialFlag(), CLapRow::kSpecialStop);
       EXPECT_EQ(f.pRow->GetStints().GetCount(), 1);
     }},
    {"a section exit equal to the best does not replace it",
     [](SRowFixture& f) {
       f.Pass(kLine, kT);
       f.Pass(kSplit, kT + 10 * S);
       ASSERT_EQ(f.newBests.GetCount(), 1);
       // The first completed run of a section has nothing to beat and is a personal best at once.
       CSectionResult* pFirst = f.newBests.ElementAt(0);
       EXPECT_EQ(pFirst->GetDuration(), 10 * S);
       EXPECT_EQ(pFirst->GetMark(), CSectionResult::kMarkPersonalBest);
       f.Pass(kLine, kT + 30 * S);
       // Section 1 runs from 30 s to 40 s, again 10 s. A best has to be strictly faster, so the
       // earlier result stays in the slot and nothing new is reported.
       f.Pass(kSplit, kT + 40 * S);
       EXPECT_EQ(f.newBests.GetCount(), 0);
       EXPECT_EQ(f.pRow->GetBestSectionAt(0), pFirst);
       f.Pass(kLine, kT + 60 * S);
       // 69 s less 60 s is 9 s, which beats 10 s. The new result takes the slot and the old object
       // stays alive with its mark changed to superseded.
       f.Pass(kSplit, kT + 69 * S);
       ASSERT_EQ(f.newBests.GetCount(), 1);
       EXPECT_EQ(f.pRow->GetBestSectionAt(0), f.newBests.ElementAt(0));
       EXPECT_EQ(pFirst->GetMark(), CSectionResult::kMarkSuperseded);
     }},
    {"a correction best lap with fewer than two laps is the adjusted best",
     [](SRowFixture& f) {
       // With fewer than two laps the correction stands as the adjusted best by itself. With laps
       // it is added to the best lap, as CorrectionsDoNotOverflow shows with 30 s and -2 s giving
       // 28 s.
       f.competitor.SetCorrectionBestLapTime(25 * S);
       f.MakeRow();
       EXPECT_EQ(f.pRow->GetAdjustedBestLapTime(), 25 * S);
       EXPECT_EQ(f.pRow->GetBestLapTime(), kNoTime);
       // The speed follows the adjusted time, as the plain best is still no time: 0.5 in 25 s is
       // 72 per hour.
       EXPECT_DOUBLE_EQ(f.pRow->GetBestLapSpeed(), 0.5 / (25.0 / 3600.0));
       f.Pass(kLine, kT);
       EXPECT_EQ(f.pRow->GetAdjustedBestLapTime(), 25 * S);
     }},
    {"the average lap time of a row without candidates is no time",
     [](SRowFixture& f) {
       f.MakeRow();
       EXPECT_EQ(f.pRow->GetAverageLapTime(), kNoTime);
       f.Pass(kLine, kT);  // the first lap is never a best-lap candidate
       EXPECT_EQ(f.pRow->GetAverageLapTime(), kNoTime);
       f.Pass(kLine, kT + 30 * S);
       f.Pass(kLine, kT + 62 * S);
       // Laps of 30 s and 32 s average 31 s; the first crossing has no lap time and stays out of
       // the divisor.
       EXPECT_EQ(f.pRow->GetAverageLapTime(), 31 * S);
     }},
};

TEST(ResultRow, PassingSequences) {
  for (const SSequenceCase& c : kSequenceCases) {
    SCOPED_TRACE(c.pszName);
    // A new fixture for each case, so no laps, bests or positions carry over from the one before.
    SRowFixture f;
    c.run(f);
  }
}

TEST(ResultRow, LapsTotalsAndMessages) {
  SRowFixture f;
  CLapRow* pFirst = f.Pass(kLine, kT);
  ASSERT_NE(pFirst, nullptr);
  EXPECT_EQ(pFirst->GetElapsedTime(), 0);  // the first timed lap is the reference
  EXPECT_EQ(f.pRow->GetReferenceLap(), pFirst);
  // Crossings at 0, 40 and 75 s make laps of 40 s and 35 s, the figures behind all the totals
  // below.
  CLapRow* pSecond = f.Pass(kLine, kT + 40 * S);
  f.Pass(kLine, kT + 75 * S);
  EXPECT_EQ(f.pRow->GetLapCount(), 2u);
  EXPECT_EQ(f.pRow->GetTotalTime(), 75 * S);
  EXPECT_EQ(f.pRow->GetBestLapTime(), 35 * S);
  EXPECT_EQ(f.pRow->GetBestLapNumber(), 2u);
  EXPECT_EQ(f.pRow->GetSecondBestLapTime(), 40 * S);
  EXPECT_EQ(f.pRow->GetLastLapTime(0), 35 * S);
  // The argument counts back from the latest lap: 0 is the 35 s lap, 1 the 40 s lap before it.
  EXPECT_EQ(f.pRow->GetLastLapTime(1), 40 * S);
  EXPECT_DOUBLE_EQ(f.pRow->GetDistance(), 1.0);
  // Two laps at 35 s, which is both the best and the latest lap time here, make 70 s, while the
  // driven total is 75 s.
  EXPECT_EQ(f.pRow->GetPace(), 70 * S);
  EXPECT_EQ(f.pRow->GetLastLapMarker(), 3);  // a new best, not first in the best-lap order
  // First place in order 1, the best-lap order, turns the marker of the same lap from 3 into 4
  // without a new passing.
  f.pRow->SetPosition(1, 1, false, false);
  EXPECT_EQ(f.pRow->GetLastLapMarker(), 4);
  // Lap numbers start at 0 with the first crossing, so the lap completed by the second one is
  // number 1.
  EXPECT_EQ(pSecond->GetLapNumber(), 1);
  // Every passing went out as MSG_RESULT_PASSING; the last with the row's values.
  EXPECT_EQ(f.Sent(MSG_RESULT_PASSING), 3u);
  CResultPassingMessage last;
  // The stored message has to be rewound before Read can start at its first byte.
  f.sender.sent.back()->Rewind();
  ASSERT_TRUE(last.Read(*f.sender.sent.back()));
  EXPECT_EQ(last.nRunId, 0x40000001u);
  EXPECT_EQ(last.nLapCount, 2u);
  EXPECT_EQ(last.nRunningTotal, 75 * S);
  // Suppressed, nothing is sent.
  f.pRow->SetMessagesSuppressed(true);
  // The passing still makes a lap; only the message is held back, so the count stays at three.
  f.Pass(kLine, kT + 110 * S);
  EXPECT_EQ(f.Sent(MSG_RESULT_PASSING), 3u);
}

TEST(ResultRow, SectionsStintsAndMarksAroundThePit) {
  SRowFixture f;
  f.Pass(kLine, kT);
  // Both watched sections: the first is current only once completed; the second is current
  // as soon as it is entered.
  EXPECT_NE(f.pRow->GetOpenSectionAt(0), nullptr);
  EXPECT_EQ(f.pRow->GetCurrentSectionAt(0), nullptr);
  f.Pass(kSplit, kT + 10 * S);
  // The split ends section 1 and enters section 2 in one passing, but only one section message
  // goes out.
  EXPECT_EQ(f.Sent(MSG_RESULT_SECTION), 1u);
  CSectionResult* pExit = f.pRow->GetCurrentSectionAt(0);
  ASSERT_NE(pExit, nullptr);
  EXPECT_EQ(pExit->GetDuration(), 10 * S);
  EXPECT_EQ(pExit->GetRaceTimeAtExit(), 10 * S);
  EXPECT_NE(f.pRow->GetCurrentSectionAt(1), nullptr);
  // The latest timeline is marked 1 and those before it 2. Each slot belongs to a track timeline:
  // the lap line, then the split.
  EXPECT_EQ(f.pRow->GetTrackMarks(), (std::vector<uint8_t>{2, 1}));
  CLapRow* pLap = f.Pass(kLine, kT + 30 * S);
  ASSERT_NE(pLap, nullptr);
  // The section that ends on the lap line still belongs to the lap being completed, from 10 s to
  // 30 s, and is the best of its slot as well.
  EXPECT_EQ(pLap->GetSectionResultAt(1), f.pRow->GetBestSectionAt(1));
  EXPECT_EQ(f.pRow->GetTrackMarks(), (std::vector<uint8_t>{1, 0}));
  ASSERT_EQ(f.pRow->GetStints().GetCount(), 1);

  // Into the pit: the stint closes at pit in, the marks move to the pit list.
  f.Pass(kPitIn, kT + 40 * S);
  EXPECT_TRUE(f.pRow->GetStints().ElementAt(0)->HasEnded());
  EXPECT_EQ(f.pRow->GetStints().ElementAt(0)->GetDuration(), 40 * S);
  // The pit list has its own three slots, for pit in, pit lane and pit out. Only one list carries
  // marks at a time, so the track marks are all zero here.
  EXPECT_EQ(f.pRow->GetPitMarks(), (std::vector<uint8_t>{1, 0, 0}));
  EXPECT_EQ(f.pRow->GetTrackMarks(), (std::vector<uint8_t>{0, 0}));
  f.Pass(kPitLane, kT + 45 * S);
  EXPECT_EQ(f.pRow->GetStateCode(), CResultRow::kStatePitLane);
  EXPECT_EQ(f.pRow->GetPitMarks(), (std::vector<uint8_t>{2, 1, 0}));
  // Out: a new stint from the pit-out passing; the watched slots are cleared.
  f.Pass(kPitOut, kT + 50 * S);
  EXPECT_EQ(f.pRow->GetCurrentSectionAt(0), nullptr);
  EXPECT_EQ(f.pRow->GetOpenSectionAt(0), nullptr);
  ASSERT_EQ(f.pRow->GetStints().GetCount(), 2);
  EXPECT_FALSE(f.pRow->GetStints().ElementAt(1)->HasEnded());
  EXPECT_EQ(f.pRow->GetStints().ElementAt(1)->GetStartTime(), kT + 50 * S);
  EXPECT_EQ(f.pRow->GetStintTime(kT + 70 * S), 20 * S);
  // The closed stint of 40 s plus 20 s of the open one make 60 s; the 10 s between pit in and pit
  // out belong to neither.
  EXPECT_EQ(f.pRow->GetTotalStintTime(kT + 70 * S), 60 * S);
  f.Pass(kLine, kT + 80 * S);
  EXPECT_EQ(f.pRow->GetPitMarks(), (std::vector<uint8_t>{0, 0, 0}));
  EXPECT_EQ(f.pRow->GetTrackMarks(), (std::vector<uint8_t>{1, 0}));
}

TEST(ResultRow, ATimelineThatDoesNotMarkTheOnesBeforeIt) {
  // Four track timelines; the third (a start line within the lap) has flag 0x20.
  CTestRun run;
  run.AddTimeline(kLine, 0, CResultRow::kTimelineLapLine);
  run.AddTimeline(kSplit, 1, 0);
  run.AddTimeline(6, 2, CResultRow::kTimelineNoMarkBefore);
  run.AddTimeline(7, 3, 0);
  CTheMatrix matrix;
  matrix.SetDefaults();
  CBaseCompetitor competitor;
  // The row is built without a client list, and TrackTimelines is called directly, so the marks
  // are tested apart from laps and messages.
  CResultRow row(&run, &competitor, &matrix, nullptr);
  ASSERT_EQ(row.GetTrackMarks().size(), 4u);
  std::vector<std::unique_ptr<CBasePassing>> passings;
  auto pass = [&](int32_t nTimeline, int64_t nTime) {
    passings.push_back(MakePassing(static_cast<int32_t>(passings.size()), nTime));
    row.TrackTimelines(*passings.back(), *run.FindTimelineOf(nTimeline));
    return row.GetTrackMarks();
  };
  EXPECT_EQ(pass(kLine, kT), (std::vector<uint8_t>{1, 0, 0, 0}));
  // Passing a later timeline turns the earlier mark into 2 and sets 1 on the new one.
  EXPECT_EQ(pass(kSplit, kT + 5 * S), (std::vector<uint8_t>{2, 1, 0, 0}));
  EXPECT_EQ(pass(6, kT + 10 * S), (std::vector<uint8_t>{0, 0, 1, 0}));  // nothing before it
  EXPECT_EQ(pass(7, kT + 15 * S), (std::vector<uint8_t>{0, 0, 2, 1}));  // from the marked one on
  // 14 s lies before the 15 s of the last marked passing, so the marks stay as they were.
  EXPECT_EQ(pass(kSplit, kT + 14 * S), (std::vector<uint8_t>{0, 0, 2, 1}));  // an older passing moves nothing
  // The split comes before timeline 7 in the track order, so passing it means a new lap. The lap
  // line gets a 2 although its own passing was missed.
  EXPECT_EQ(pass(kSplit, kT + 25 * S), (std::vector<uint8_t>{2, 1, 0, 0}));  // a new lap of marks
}

TEST(ResultRow, AWatchedEntryStoppedByItsTimeOut) {
  SRowFixture f;
  // Section 2 is entered at 10 s, so a time-out of 60 s makes 70 s the last moment at which it is
  // not yet stopped.
  f.run.track.GetSections().Lookup(2)->SetStopTimeout(60 * S);
  f.Pass(kLine, kT);
  f.Pass(kSplit, kT + 10 * S);  // enters section 2
  CSectionResult* pEntry = f.pRow->GetLastWatchedEntry();
  ASSERT_NE(pEntry, nullptr);
  EXPECT_FALSE(f.pRow->CheckPitWindowAndStops(kT + 70 * S));
  EXPECT_FALSE(f.pRow->IsOverdue(kT + 20 * S));
  // One microsecond past the limit the entry is marked as stopped. It becomes the current result
  // of its slot, and the slot of section 1 is cleared.
  EXPECT_TRUE(f.pRow->CheckPitWindowAndStops(kT + 70 * S + 1));
  EXPECT_TRUE(pEntry->IsStoppedMarked());
  EXPECT_EQ(f.pRow->GetCurrentSectionAt(1), pEntry);
  EXPECT_EQ(f.pRow->GetCurrentSectionAt(0), nullptr);
  EXPECT_TRUE(f.pRow->IsOverdue(kT + 71 * S));
  // The entry is already marked, so a second check changes nothing and returns false.
  EXPECT_FALSE(f.pRow->CheckPitWindowAndStops(kT + 80 * S));
}

TEST(ResultRow, DriverResults) {
  struct SCase {
    const char* pszName;
    uint16_t nRunFlags;
    uint32_t nExpectedLaps;
  } cases[] = {{"first lap not counted", CBaseRun::kFlagCurrent, 2},
               {"count-first: the first lap counts", CBaseRun::kFlagCurrent | CBaseRun::kFlagCountFirstLap, 2}};
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    SRowFixture f(c.nRunFlags);
    // Driver 1 crosses at 0, 40 and 70 s, which gives laps of 40 s and 30 s; driver 0 takes over
    // for the 25 s lap that ends at 95 s.
    f.Pass(kLine, kT, kStarted, 0, 1000, 1);
    f.Pass(kLine, kT + 40 * S, kStarted, 0, 1000, 1);
    f.Pass(kLine, kT + 70 * S, kStarted, 0, 1000, 1);
    f.Pass(kLine, kT + 95 * S, kStarted, 0, 1000, 0);
    CDriverResult* pSecond = f.pRow->GetDriverResults().Lookup(1);
    ASSERT_NE(pSecond, nullptr);
    // The first lap has no lap time, so it never counts for a driver.
    EXPECT_EQ(pSecond->GetLapCount(), c.nExpectedLaps);
    EXPECT_EQ(pSecond->GetBestLapTime(), 30 * S);
    EXPECT_EQ(pSecond->GetSecondBestLapTime(), 40 * S);
    EXPECT_EQ(pSecond->GetDrivingTime(), 70 * S);
    EXPECT_EQ(pSecond->GetCompetitor(), &f.competitor);
    CDriverResult* pFirst = f.pRow->GetDriverResults().Lookup(0);
    ASSERT_NE(pFirst, nullptr);
    EXPECT_EQ(pFirst->GetLapCount(), 1u);
    // One lap is not enough for a second best, which reads as no time with lap number 0.
    EXPECT_EQ(pFirst->GetSecondBestLapTime(), kNoTime);
    EXPECT_EQ(pFirst->GetSecondBestLapNumber(), 0);
    // The flag sits on the lap completed at 95 s, the first one driven by someone else than the
    // lap before it.
    EXPECT_EQ(f.pRow->GetLaps().ElementAt(3)->GetFlags() & CLapRow::kFlagDriverChanged, CLapRow::kFlagDriverChanged);
  }
  // The counting rules on their own: (lap state, lap time, pit bit, first lap pending, count-first).
  const struct {
    const char* pszName;
    uint32_t nState;
    int64_t nLapTime;
    uint32_t nFlags;
    bool bFirstPending;
    bool bCountFirst;
    uint32_t nCounted;
  } rules[] = {
      {"a counted lap", 7, 30 * S, 0, false, false, 1},
      {"the first lap without count-first", 7, 30 * S, 0, true, false, 0},
      {"the first lap with count-first", 7, 30 * S, 0, true, true, 1},
      {"a lap in the pit", 7, 30 * S, CLapRow::kFlagPit, false, true, 0},
      {"a lap without lap time", 7, kNoTime, 0, false, true, 0},
      {"a lap that does not count", 6, 30 * S, 0, false, true, 0},
  };
  for (const auto& r : rules) {
    // Each rule gets a fresh result with no competitor, so a count of 0 or 1 comes from that one
    // lap alone.
    CDriverResult one(nullptr, 0, r.bCountFirst);
    CLapRow lap;
    lap.SetLapState(r.nState);
    lap.SetLapTime(r.nLapTime);
    lap.SetFlags(r.nFlags);
    one.AddLap(&lap, r.bFirstPending);
    EXPECT_EQ(one.GetLapCount(), r.nCounted) << r.pszName;
  }
  // A lap in the pit is not counted for the driver.
  CDriverResult driver(nullptr, 0, true);
  CLapRow lap;
  lap.SetLapState(7);
  lap.SetLapTime(30 * S);
  lap.SetFlags(CLapRow::kFlagPit);
  driver.AddLap(&lap, false);
  EXPECT_EQ(driver.GetLapCount(), 0u);
  // Counting and driving time are separate: the pit lap adds its 30 s even though it is no counted
  // lap.
  EXPECT_EQ(driver.GetDrivingTime(), 30 * S);
  CDriverResult empty(nullptr, 0, true);
  // Without laps the driving time is no time and not zero, while the speed is a plain 0.0.
  EXPECT_EQ(empty.GetDrivingTime(), kNoTime);
  EXPECT_EQ(empty.GetBestLapSpeed(), 0.0);
}

TEST(ResultRow, Readers) {
  SRowFixture f;
  // Ten laps; the leader's lap number of each is its own lap number + 1.
  for (int i = 0; i <= 10; ++i) {
    // Eleven crossings give lap numbers 0 to 10 at the same list indexes, followed by the open lap
    // at index 11.
    CLapRow* pLap = f.Pass(kLine, kT + i * 30 * S);
    pLap->SetLeaderLap(static_cast<uint16_t>(pLap->GetLapNumber() + 1));
  }
  CResultRow& row = *f.pRow;
  EXPECT_EQ(row.FindCountedLap(0), row.GetLaps().ElementAt(0));
  EXPECT_EQ(row.FindCountedLap(1), row.GetLaps().ElementAt(1));
  // Counted laps are found by lap number, so 10 is index 10. The open lap is not counted, hence
  // null for 11.
  EXPECT_EQ(row.FindCountedLap(10), row.GetLaps().ElementAt(10));
  EXPECT_EQ(row.FindCountedLap(11), nullptr);
  // This reader counts places in the list from 1, unlike FindCountedLap: 12 is index 11, the open
  // lap, and 5 is index 4.
  EXPECT_EQ(row.FindLapByNumber(12), row.GetOpenLap());
  EXPECT_EQ(row.FindLapByNumber(5), row.GetLaps().ElementAt(4));
  // Crossings come every 30 s, so the first one at or after 61 s is that at 90 s, index 3. Past
  // the last crossing at 300 s the result is null, not the open lap.
  EXPECT_EQ(row.FindLapByTimelineTime(kT + 61 * S, 0), row.GetLaps().ElementAt(3));
  EXPECT_EQ(row.FindLapByTimelineTime(kT + 301 * S, 0), nullptr);
  EXPECT_EQ(row.GetAtLeadLap(20), row.GetLastCountedLap());
  // Leader lap 5 was stored on lap number 4. A leader lap beyond the last gives the last counted
  // lap, and 0 gives the first lap.
  EXPECT_EQ(row.GetAtLeadLap(5), row.GetLaps().ElementAt(4));
  EXPECT_EQ(row.GetAtLeadLap(0), row.GetLaps().ElementAt(0));

  SRowFixture none;
  none.MakeRow();
  // A row without passings still holds its open lap, which serves as the lap at any lead lap, but
  // FindLapByNumber does not return it when it is alone.
  EXPECT_EQ(none.pRow->GetAtLeadLap(3), none.pRow->GetOpenLap());
  EXPECT_EQ(none.pRow->FindLapByNumber(1), nullptr);
  // Without any lap at all: logged, and one placeholder for every call.
  none.pRow->SetLog(&none.sender);
  // Keeps the lap pointers while the row's list is emptied by hand, so that they can be put back
  // once the placeholder has been checked.
  const CObjectVector<CLapRow> saved = none.pRow->GetLaps();
  none.pRow->GetLaps().RemoveAll();
  CLapRow* pPlaceholder = none.pRow->GetAtLeadLap(3);
  ASSERT_NE(pPlaceholder, nullptr);
  EXPECT_EQ(none.pRow->GetAtLeadLap(4), pPlaceholder);
  // Each of the two calls logs its own line, although both return the same placeholder.
  ASSERT_EQ(none.sender.items.size(), 2u);
  EXPECT_EQ(none.sender.items[0].label, "resultmanager");
  // Only the start of the text is compared; the 3 in it is the lead lap that was asked for.
  EXPECT_EQ(none.sender.items[0].text.find("Error: no laps at getatleadlap (3) in event/run (0xffffffff/0x40000001)"), 0u)
      << none.sender.items[0].text;
  for (CLapRow* p : saved) none.pRow->GetLaps().Add(p);

  // Time behind and the bunch total.
  EXPECT_EQ(row.GetTimeBehind(), kNoTime);
  EXPECT_EQ(row.GetBunchTotal(), row.GetTotalTime());
  row.SetBunchTime(2 * S);
  EXPECT_EQ(row.GetTimeBehind(), row.GetTotalTime() - 2 * S);
  EXPECT_EQ(row.GetBunchTotal(), row.GetTotalTime() - 2 * S);
  const int64_t nTwoLaps = static_cast<int64_t>(2) << 48;
  row.SetGapToFirst(0, nTwoLaps);
  // A gap to first, once set, is returned unchanged in place of the difference between total and
  // bunch time.
  EXPECT_EQ(row.GetTimeBehind(), nTwoLaps);
  row.SetBunchTime(std::numeric_limits<int64_t>::min());  // the difference would overflow
  // Subtracting the smallest 64-bit value from a positive total cannot be represented, so the
  // bunch total falls back to the plain total.
  EXPECT_EQ(row.GetBunchTotal(), row.GetTotalTime());

  // Position updates after a lap: same, better, worse; a final state stays.
  const struct {
    uint16_t nPosition;
    uint8_t nState;
  } steps[] = {{3, CResultRow::kStateNone}, {3, CResultRow::kStateSamePosition}, {2, CResultRow::kStateGained},
               {4, CResultRow::kStateLost}};
  SRowFixture p;
  p.Pass(kLine, kT);
  for (const auto& s : steps) {
    // The first update has no earlier position to compare with and leaves no state. After that 3
    // to 3 is the same, 3 to 2 a gain and 2 to 4 a loss.
    p.pRow->SetPosition(0, s.nPosition, true, false);
    EXPECT_EQ(p.pRow->GetStateCode(), s.nState) << s.nPosition;
  }
  // State 5 goes at the third tick, others at the fifth.
  p.Pass(kLine, kT + 30 * S);
  p.pRow->SetPosition(1, 9, true, false);
  // From 9 to 10 is a loss, in order 1 this time, so the state does not depend on order 0 alone.
  p.pRow->SetPosition(1, 10, true, false);
  ASSERT_EQ(p.pRow->GetStateCode(), CResultRow::kStateLost);
  EXPECT_FALSE(p.pRow->TickState());
  EXPECT_FALSE(p.pRow->TickState());
  EXPECT_TRUE(p.pRow->TickState());
  p.Pass(kLine, kT + 60 * S);
  // Order 0 last stood at 4, so position 1 is a gain, and the ticks count afresh for it.
  p.pRow->SetPosition(0, 1, true, false);
  ASSERT_EQ(p.pRow->GetStateCode(), CResultRow::kStateGained);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(p.pRow->TickState()) << i;
  EXPECT_TRUE(p.pRow->TickState());
  EXPECT_EQ(p.pRow->GetStateCode(), CResultRow::kStateNone);
  p.Pass(kPitIn, kT + 70 * S);
  // 1 to 5 would be a loss, but the pit-in state takes precedence over position updates.
  p.pRow->SetPosition(0, 5, true, false);
  EXPECT_EQ(p.pRow->GetStateCode(), CResultRow::kStatePitIn);
  EXPECT_TRUE(p.pRow->HasFinalState(false));
}

TEST(ResultRow, CorrectionsDoNotOverflow) {
  // Three passings make two laps of 30 s, 60 s in all. A 10 s penalty gives 70 s; a 5 s correction
  // gives 65 s, and -1 lap leaves one. With no passings the corrections are the whole result.
  struct SCase {
    const char* pszName;
    int64_t nTotalCorrection;
    int64_t nBonusPenalty;
    int16_t nLaps;
    int64_t nBestLap;
    int nPassings;
    int64_t nTotal;
    uint32_t nLapCount;
    int64_t nAdjustedBest;
  } cases[] = {
      {"total and laps without laps", 90 * S, 0, 2, 0, 0, 90 * S, 2, kNoTime},
      {"a penalty on the laps' total", 0, 10 * S, 0, 0, 3, 70 * S, 2, 30 * S},
      {"total correction and laps with laps", 5 * S, 0, -1, 0, 3, 65 * S, 1, 30 * S},
      {"laps below zero", 0, 0, -5, 0, 2, 30 * S, 0, 30 * S},
      {"a best lap correction with laps", 0, 0, 0, -2 * S, 3, 60 * S, 2, 28 * S},
      {"a best lap correction without laps", 0, 0, 0, -2 * S, 0, kNoTime, 0, -2 * S},
      {"nearly the largest time", kNoTime - 10, 0, 0, 0, 3, kNoTime, 2, 30 * S},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    SRowFixture f;
    f.competitor.SetCorrectionTotalTime(c.nTotalCorrection);
    f.competitor.SetCorrectionManualBonusPenalty(c.nBonusPenalty);
    f.competitor.SetCorrectionLaps(c.nLaps);
    f.competitor.SetCorrectionBestLapTime(c.nBestLap);
    f.MakeRow();
    // n passings 30 s apart give n - 1 counted laps.
    for (int i = 0; i < c.nPassings; ++i) f.Pass(kLine, kT + i * 30 * S);
    // A correction 10 below kNoTime plus 60 s would run past the largest time; the sum is held at
    // kNoTime instead of wrapping.
    EXPECT_EQ(f.pRow->GetTotalTime(), c.nTotal);
    // The count is unsigned, so one lap with a correction of -5 has to stop at 0.
    EXPECT_EQ(f.pRow->GetLapCount(), c.nLapCount);
    EXPECT_EQ(f.pRow->GetAdjustedBestLapTime(), c.nAdjustedBest);
  }
}

TEST(ResultRow, ATrackGrownAfterRecomputeWritesNoSlotOutsideItsVectors) {
  SRowFixture f;
  f.MakeRow();
  f.Pass(kLine, kT);
  // A timeline and a section added later, at orders past everything the row sized.
  f.run.AddTimeline(9, 40, 0);
  f.run.AddTimeline(10, 200, CResultRow::kTimelinePitLane);
  f.run.AddSection(9, 50, 7, 0.1, kLine, 9, 0x06);
  f.run.AddSection(10, 51, 8, 0.1, 9, kLine, 0x06);
  // Timeline 9 has order 40 while the track marks have two slots, so the passing must be taken
  // without writing a mark.
  f.Pass(9, kT + 10 * S);
  f.Pass(10, kT + 12 * S);
  CLapRow* pLap = f.Pass(kLine, kT + 30 * S);
  ASSERT_NE(pLap, nullptr);
  // The skipped timelines leave the lap itself alone: line to line is still 30 s.
  EXPECT_EQ(pLap->GetLapTime(), 30 * S);
  EXPECT_EQ(f.pRow->GetLapCount(), 1u);
  EXPECT_EQ(f.pRow->GetTrackMarks().size(), 2u);
  // After the next recompute the new orders still lie past the track's counts: still skipped.
  f.pRow->Recompute();
  for (size_t i = 0; i < f.passings.size(); ++i) {
    CObjectVector<CSectionResult> bests;
    bool bMerged = false;
    f.pRow->AddPassing(f.passings[i].get(), f.run.FindTimelineOf(f.passings[i]->GetTimelineId()), kStarted, bMerged,
                       bests);
  }
  EXPECT_EQ(f.pRow->GetLapCount(), 1u);
}

// Snapshot of what a lap holds, for comparing two rows lap by lap.
std::vector<uint8_t> LapBytes(CResultRow& row) {
  CZBBuffer b;
  // The list ends with the open lap, so the snapshot covers the lap in progress too.
  for (CLapRow* p : row.GetLaps()) {
    p->WriteRecord(b);
    b.WriteUInt(p->GetLapState());
    b.WriteDouble(p->GetSpeed());
  }
  return std::vector<uint8_t>(b.GetData(), b.GetData() + b.GetLength());
}

TEST(ResultRow, RecomputeThenThePassingsAgainGivesTheSameLaps) {
  // A fixed seed repeats the same sequences on every run of a build, so a failing round can be
  // reproduced.
  std::mt19937 random(35);
  const int32_t kTimelines[] = {kLine, kSplit, kPitIn, kPitLane, kPitOut};
  for (int nRound = 0; nRound < 40; ++nRound) {
    // Odd rounds count the first lap and even rounds do not, so both modes are replayed.
    SRowFixture f(static_cast<uint16_t>(CBaseRun::kFlagCurrent | ((nRound & 1) ? CBaseRun::kFlagCountFirstLap : 0)));
    f.MakeRow();
    int64_t t = kT;
    for (int i = 0; i < 30; ++i) {
      // Steps run from 0 to just under 20 s. Time never goes back, and some lap-line passings fall
      // within 3 s of the last lap and can merge.
      t += static_cast<int64_t>(random() % (20 * S));
      const uint32_t nInForce = (random() % 8 == 0) ? kFinishing : kStarted;
      const uint8_t nBits = random() % 6 == 0 ? 1 : 0;
      f.Pass(kTimelines[random() % 5], t, nInForce, nBits, 1000 + random() % 2, static_cast<uint8_t>(random() % 2));
    }
    // Copied as bytes before Recompute, since the lap objects themselves cannot serve as a record
    // of the earlier state.
    const std::vector<uint8_t> once = LapBytes(*f.pRow);
    const uint32_t nLapCount = f.pRow->GetLapCount();
    const int64_t nTotal = f.pRow->GetTotalTime();
    const int64_t nBest = f.pRow->GetBestLapTime();
    const int nStints = f.pRow->GetStints().GetCount();
    f.pRow->Recompute();
    for (size_t i = 0; i < f.passings.size(); ++i) {
      CObjectVector<CSectionResult> bests;
      bool bMerged = false;
      // The flag word stored with the passing is used again; another one could move the finish and
      // change the laps that follow.
      f.pRow->AddPassing(f.passings[i].get(), f.run.FindTimelineOf(f.passings[i]->GetTimelineId()), f.inForce[i],
                         bMerged, bests);
    }
    // Stops the whole test at the first round that differs and prints its number, which also tells
    // the first-lap mode.
    ASSERT_EQ(LapBytes(*f.pRow), once) << nRound;
    EXPECT_EQ(f.pRow->GetLapCount(), nLapCount);
    EXPECT_EQ(f.pRow->GetTotalTime(), nTotal);
    EXPECT_EQ(f.pRow->GetBestLapTime(), nBest);
    EXPECT_EQ(f.pRow->GetStints().GetCount(), nStints);
    EXPECT_EQ(f.pRow->GetOpenLap(), f.pRow->GetLaps().ElementAt(f.pRow->GetLaps().GetCount() - 1));
  }
}

}  // namespace
