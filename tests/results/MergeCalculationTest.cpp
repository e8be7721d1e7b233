// Combining, reducing, ranking and gaps of merge rows, and the whole collecting step.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "foundation/Parameters.h"
#include "results/MergeCalculation.h"
#include "results/MergeDefinition.h"
#include "tests/results/MergeTestSupport.h"

using mergetest::kNone;
using mergetest::kSec;
using mergetest::MakeRow;
using mergetest::Numbers;
using mergetest::SCell;

namespace {

// Source ids, written in hexadecimal without the prefix in the definitions further down: kRun1 is
// '40000001' there.
constexpr int32_t kRun1 = 0x40000001;
constexpr int32_t kRun2 = 0x40000002;
constexpr int32_t kRun3 = 0x40000003;

// The three builders fill in the fields that their kind of result is ranked by and leave the rest
// at SCell's defaults. kNone stands for no time.
SCell Race(int32_t nSource, uint16_t nLaps, int64_t nTotal, uint16_t nPosition = 1) {
  SCell c;
  c.nSource = nSource;
  c.nLaps = nLaps;
  c.nTotal = nTotal;
  c.nPosition = nPosition;
  return c;
}

SCell Practice(int32_t nSource, int64_t nBest, uint16_t nBestLap = 3, int64_t nSecond = kNone, uint16_t nSecondLap = 0) {
  SCell c;
  c.nSource = nSource;
  c.nBest = nBest;
  c.nBestLap = nBestLap;
  c.nSecond = nSecond;
  c.nSecondLap = nSecondLap;
  return c;
}

SCell Points(int32_t nSource, double dPoints, uint16_t nPosition = 1) {
  SCell c;
  c.nSource = nSource;
  c.dPoints = dPoints;
  c.nPosition = nPosition;
  return c;
}

// The first row of a key keeps its place and takes over the results of later rows, even with other
// rows in between. Comparison is exact: "12 " with a trailing blank stays a row of its own.
TEST(MergeDuplicates, RowsOfEqualKeyJoinTheFirstSuchRowInListOrder) {
  MergeRowList rows;
  rows.push_back(MakeRow("12", 0, {Race(kRun1, 10, 600 * kSec)}));
  rows.push_back(MakeRow("7", 0, {Race(kRun1, 9, 610 * kSec)}));
  rows.push_back(MakeRow("12 ", 0, {Race(kRun2, 11, 640 * kSec)}));
  rows.push_back(MakeRow("12", 0, {Race(kRun2, 11, 650 * kSec, 2)}));
  rows.push_back(MakeRow("7", 0, {Race(kRun3, 8, 590 * kSec)}));
  CMergeCalculation::MergeDuplicates("no", rows);
  ASSERT_EQ(Numbers(rows), (std::vector<std::string>{"12", "7", "12 "}));
  const auto& cells = rows[0]->GetChangeCells();
  ASSERT_EQ(cells.GetCount(), 2);
  // The joined result is the later row's summary, raw total time included.
  EXPECT_EQ(cells.ElementAt(1)->GetId(), kRun2);
  EXPECT_EQ(cells.ElementAt(1)->GetLaps(), 11);
  EXPECT_EQ(cells.ElementAt(1)->GetRawTime(), 650 * kSec);
  EXPECT_EQ(rows[1]->GetChangeCells().GetCount(), 2);
  EXPECT_EQ(rows[2]->GetChangeCells().GetCount(), 1);
}

TEST(MergeDuplicates, AKeyThatNamesNoFieldCombinesNothingWhileNamesMatchExactly) {
  // Builds new rows for each call, because MergeDuplicates() changes the list it is given. The
  // three rows share the number 1, so a key that fell back to the number would be noticed at once.
  const auto make = [] {
    MergeRowList rows;
    for (const char* pszLast : {"Berg", "Berg", "berg"}) {
      rows.push_back(MakeRow("1", 0, {Race(kRun1, 1, kSec)}));
      rows.back()->SetFirstName(pszLast[0] == 'B' ? "Anna" : "anna");
      rows.back()->SetLastName(pszLast);
    }
    return rows;
  };
  // "Name" is in the list because keys are matched with their case: "name" is a key and "Name" is
  // not.
  for (const char* pszKey : {"", "nonsense", "Name", "additional0"}) {
    auto rows = make();
    CMergeCalculation::MergeDuplicates(pszKey, rows);
    EXPECT_EQ(rows.size(), 3u) << pszKey;
  }
  auto rows = make();
  CMergeCalculation::MergeDuplicates("name", rows);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]->GetChangeCells().GetCount(), 2);
  // The third row differs from the others in case alone, in both first and last name, and so is
  // not joined.
  EXPECT_EQ(rows[1]->GetLastName(), "berg");
}

// In these cases the joined row takes the smallest status. If that is below 3, the results that
// came from rows with status 3, 4 or 5 are cleared; if it is itself one of those, nothing is
// cleared.
TEST(MergeDuplicates, AFinishedResultClearsTheResultsOfFinalStatuses) {
  struct SCase {
    const char* pszName;
    std::vector<uint8_t> statuses;
    uint8_t nStatus;
    // One entry for each result in list order, true where it is expected to be cleared.
    std::vector<bool> reset;
  };
  const SCase cases[] = {
      {"did not start, then finished", {4, 0}, 0, {true, false}},
      {"finished, then did not finish", {0, 3}, 0, {false, true}},
      {"two final statuses stay as they are", {4, 5}, 4, {false, false}},
      {"the lowest status that is not final wins", {2, 4, 1}, 1, {false, true, false}},
      // The smaller status is taken, even where it is final.
      {"a status above 5 joins a final one", {5, 7}, 5, {false, false}},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    MergeRowList rows;
    int32_t nSource = kRun1;
    // Numbers the sources upwards, so a result can be matched to the status it came with. The
    // check of the ids below shows that clearing a result leaves its source in place.
    for (uint8_t nStatus : c.statuses) rows.push_back(MakeRow("5", nStatus, {Race(nSource++, 10, 600 * kSec)}));
    CMergeCalculation::MergeDuplicates("no", rows);
    ASSERT_EQ(rows.size(), 1u);
    const CModifyMergeRow& row = *rows[0];
    EXPECT_EQ(row.GetStatus(), c.nStatus);
    ASSERT_EQ(row.GetChangeCells().GetCount(), static_cast<int>(c.reset.size()));
    for (size_t i = 0; i < c.reset.size(); ++i) {
      const CModifyMergeCell& cell = *row.GetChangeCells().ElementAt(static_cast<int>(i));
      EXPECT_EQ(cell.GetLaps(), c.reset[i] ? 0 : 10) << i;
      EXPECT_EQ(cell.GetLapsTime(), c.reset[i] ? kNone : 600 * kSec) << i;
      EXPECT_EQ(cell.GetId(), kRun1 + static_cast<int32_t>(i)) << i;
    }
  }
}

// Aggregation of one competitor's row under a kind and method.
struct SAggregate {
  const char* pszName;
  // 1 is practice, 2 is race and 3 is points; the kind decides which values are compared and
  // reduced.
  uint8_t nKind;
  // 0 takes the best or smallest result, 1 the slowest or largest, 2 the average and 3 the sum.
  uint8_t nMethod;
  // How many results an average or a sum may take; the cases that use 0xFFFF have far fewer
  // results, so there it sets no limit.
  uint16_t nBestX;
  bool bDropMax;
  // Turns round which results are taken first when nBestX limits them: the largest values instead
  // of the smallest.
  bool bDescending;
  std::vector<SCell> cells;
  std::function<void(const CModifyMergeRow&)> check;
};

TEST(MergeAggregate, EachKindAndMethodReducesTheResultsToTheSummary) {
  using R = const CModifyMergeRow&;
  // The return type is spelled out because a lambda would otherwise return a copy of the cell
  // instead of a reference into the row.
  const auto summary = [](R row) -> const CModifyMergeCell& { return row.GetTotalChangeCell(); };
  const SAggregate cases[] = {
      {"practice best: the displaced best lap becomes the second best", 1, 0, 0xFFFF, false, false,
       {Practice(kRun1, 61 * kSec, 4, 63 * kSec, 5), Practice(kRun2, 60 * kSec, 7, 62 * kSec, 2)},
       [&](R row) {
         EXPECT_EQ(summary(row).GetTime1(), 60 * kSec);
         EXPECT_EQ(summary(row).GetCount1(), 7);
         // The candidates for second best are 61 s, the best lap of the other run, and the two
         // runs' own second laps of 63 s and 62 s. The 61 s wins and brings its lap number 4
         // along.
         EXPECT_EQ(summary(row).GetTime2(), 61 * kSec);
         EXPECT_EQ(summary(row).GetCount2(), 4);
       }},
      {"practice best: a cell without a time never wins", 1, 0, 0xFFFF, false, false,
       {Practice(kRun1, kNone, 0), Practice(kRun2, 70 * kSec, 2)},
       [&](R row) {
         EXPECT_EQ(summary(row).GetTime1(), 70 * kSec);
         EXPECT_EQ(summary(row).GetTime2(), kNone);
         EXPECT_EQ(summary(row).GetCount2(), 0);
       }},
      {"practice slowest: no time is the slowest", 1, 1, 0xFFFF, false, false,
       {Practice(kRun1, 61 * kSec, 1, 62 * kSec), Practice(kRun2, kNone, 0)},
       [&](R row) {
         // The result without a time is taken whole, so the summary has no second time either,
         // although the other run has one.
         EXPECT_EQ(summary(row).GetId(), kRun2);
         EXPECT_EQ(summary(row).GetTime2(), kNone);
       }},
      {"practice average of the best 2", 1, 2, 2, false, false,
       {Practice(kRun1, 60 * kSec), Practice(kRun2, 62 * kSec), Practice(kRun3, 61 * kSec)},
       [&](R row) {
         // The two fastest are 60 s and 61 s, which average 60.5 s; times are counted in
         // microseconds.
         EXPECT_EQ(summary(row).GetTime1(), 60500000);
         // An average belongs to no single lap, so the lap number is 0.
         EXPECT_EQ(summary(row).GetCount1(), 0);
       }},
      {"practice average, descending: the slowest 2", 1, 2, 2, false, true,
       {Practice(kRun1, 60 * kSec), Practice(kRun2, 62 * kSec), Practice(kRun3, 61 * kSec)},
       [&](R row) { EXPECT_EQ(summary(row).GetTime1(), 61500000); }},
      {"practice average without any best lap", 1, 2, 0xFFFF, false, false,
       {Practice(kRun1, kNone), Practice(kRun2, kNone)},
       [&](R row) { EXPECT_EQ(summary(row).GetTime1(), kNone); }},
      {"practice sum of the best 2", 1, 3, 2, false, false,
       {Practice(kRun1, 60 * kSec), Practice(kRun2, 62 * kSec), Practice(kRun3, 61 * kSec)},
       [&](R row) {
         // 60 s + 61 s; the 62 s lap is outside the best two.
         EXPECT_EQ(summary(row).GetTime1(), 121 * kSec);
         EXPECT_EQ(summary(row).GetValue1(), 0.0);
       }},
      {"race best: most laps, then the smaller total", 2, 0, 0xFFFF, false, false,
       {Race(kRun1, 10, 600 * kSec), Race(kRun2, 11, 700 * kSec), Race(kRun3, 11, 650 * kSec)},
       [&](R row) { EXPECT_EQ(summary(row).GetId(), kRun3); }},
      {"race average divides by every result", 2, 2, 0xFFFF, false, false,
       {Race(kRun1, 10, 600 * kSec), Race(kRun2, 12, 720 * kSec), Race(kRun3, 0, kNone)},
       [&](R row) {
         // 22 laps over 3 results give 7 in whole laps. The result without a time adds nothing to
         // the total but still counts in the divisor: 1320 s / 3 = 440 s.
         EXPECT_EQ(summary(row).GetLaps(), 7);
         EXPECT_EQ(summary(row).GetLapsTime(), 440 * kSec);
         EXPECT_EQ(summary(row).GetRawTime(), 440 * kSec);
       }},
      {"race sum of the best 1: the most laps count", 2, 3, 1, false, false,
       {Race(kRun1, 10, 600 * kSec), Race(kRun2, 12, 720 * kSec), Race(kRun3, 12, 700 * kSec)},
       [&](R row) {
         EXPECT_EQ(summary(row).GetLaps(), 12);
         // Two results have 12 laps, and the smaller total time decides between them.
         EXPECT_EQ(summary(row).GetLapsTime(), 700 * kSec);
       }},
      {"race sum of every result", 2, 3, 0xFFFF, false, false,
       {Race(kRun1, 10, 600 * kSec), Race(kRun2, 12, 720 * kSec), Race(kRun3, 0, kNone)},
       [&](R row) {
         EXPECT_EQ(summary(row).GetLaps(), 22);
         // 600 s + 720 s; the result without a time is left out of the sum instead of turning it
         // into no time.
         EXPECT_EQ(summary(row).GetLapsTime(), 1320 * kSec);
       }},
      {"race sum whose total does not fit is no time", 2, 3, 0xFFFF, false, false,
       {Race(kRun1, 10, kNone - 5), Race(kRun2, 12, 720 * kSec)},
       [&](R row) { EXPECT_EQ(summary(row).GetLapsTime(), kNone); }},
      {"points min", 3, 0, 0xFFFF, false, false,
       {Points(kRun1, 8), Points(kRun2, 3), Points(kRun3, 3)},
       [&](R row) {
         // Two results have 3 points, and the earlier one in the row is kept.
         EXPECT_EQ(summary(row).GetId(), kRun2);
         EXPECT_EQ(summary(row).GetLapsTime(), 0);
       }},
      {"points max", 3, 1, 0xFFFF, false, false,
       {Points(kRun1, 8), Points(kRun2, 9), Points(kRun3, 3)},
       [&](R row) { EXPECT_EQ(summary(row).GetPoints(), 9); }},
      {"points average over every result", 3, 2, 0xFFFF, false, false,
       {Points(kRun1, 9), Points(kRun2, 0), Points(kRun3, 6)},
       [&](R row) { EXPECT_EQ(summary(row).GetPoints(), 5.0); }},
      {"points sum of the best 2, descending: the rest is marked", 3, 3, 2, false, true,
       {Points(kRun1, 10), Points(kRun2, 6), Points(kRun3, 8)},
       [&](R row) {
         // 10 + 8. The 6 points at index 1 fall outside the best two and are marked with an X in
         // their own cell, while the cells keep their order.
         EXPECT_EQ(summary(row).GetPoints(), 18.0);
         EXPECT_EQ(row.GetChangeCells().ElementAt(1)->GetStatusText(), "X");
         EXPECT_EQ(row.GetChangeCells().ElementAt(0)->GetStatusText(), "");
       }},
      {"points sum of the best 2, ascending: the fewest count", 3, 3, 2, false, false,
       {Points(kRun1, 10), Points(kRun2, 6), Points(kRun3, 0)},
       [&](R row) {
         // Ascending, the two smallest count, 0 + 6, and the 10 points are the ones marked.
         EXPECT_EQ(summary(row).GetPoints(), 6.0);
         EXPECT_EQ(row.GetChangeCells().ElementAt(0)->GetStatusText(), "X");
       }},
      {"points sum with dropmax takes no result", 3, 3, 0xFFFF, true, false,
       {Points(kRun1, 10), Points(kRun2, 6)},
       [&](R row) { EXPECT_EQ(summary(row).GetPoints(), 0.0); }},
  };
  for (const SAggregate& c : cases) {
    SCOPED_TRACE(c.pszName);
    CMergeCalculation calculation(c.nKind, nullptr, nullptr);
    MergeRowList rows;
    rows.push_back(MakeRow("1", 0, c.cells));
    // Aggregate() takes both flags in the opposite sense from the table, hence the negations.
    calculation.Aggregate(c.nMethod, rows, c.nBestX, !c.bDropMax, !c.bDescending);
    c.check(*rows[0]);
  }
}

// The single cell holds laps, a best lap and points at once. Reducing it by one kind's rules, such
// as a practice sum, would lose values of the others, so checking them shows that the cell is
// carried over as it is.
TEST(MergeAggregate, ARowWithOneResultKeepsItWhateverTheMethod) {
  for (uint8_t nKind : {1, 2, 3}) {
    for (uint8_t nMethod : {0, 1, 2, 3}) {
      CMergeCalculation calculation(nKind, nullptr, nullptr);
      MergeRowList rows;
      SCell cell = Race(kRun1, 10, 600 * kSec);
      cell.nBest = 55 * kSec;
      cell.dPoints = 4;
      rows.push_back(MakeRow("1", 0, {cell}));
      calculation.Aggregate(nMethod, rows, 1, true, true);
      const CModifyMergeCell& summary = rows[0]->GetTotalChangeCell();
      EXPECT_EQ(summary.GetLaps(), 10);
      EXPECT_EQ(summary.GetTime1(), 55 * kSec);
      EXPECT_EQ(summary.GetPoints(), 4);
    }
  }
}

// Ranks a list and then works out its gaps, in that order, because gaps are measured to the row
// ahead and to the first row. The list is taken by value and handed back in its new order.
MergeRowList Ranked(uint8_t nKind, MergeRowList rows, bool bAscending = true, int32_t nTieSolver = 0,
                    std::vector<uint32_t> sources = {kRun1, kRun2, kRun3}) {
  CMergeCalculation calculation(nKind, nullptr, nullptr);
  // Must be set before SortRows(): for points the order of the sources in this list takes part in
  // breaking ties.
  calculation.GetSourceIds() = std::move(sources);
  calculation.SortRows(bAscending, rows, nTieSolver);
  calculation.ComputeGaps(rows);
  return rows;
}

// On laps and time alone "dsq" would lead with 20 laps in 400 s. Statuses 3, 4 and 5 are placed
// behind the other rows and in the order of their status, whatever their results are.
TEST(MergeRanking, RaceRowsRankByLapsThenTimeWithFinalStatusesLast) {
  MergeRowList rows;
  rows.push_back(MakeRow("dnf", 3, {Race(kRun1, 20, 500 * kSec)}));
  rows.push_back(MakeRow("second", 0, {Race(kRun1, 19, 580 * kSec)}));
  rows.push_back(MakeRow("dsq", 5, {Race(kRun1, 20, 400 * kSec)}));
  rows.push_back(MakeRow("leader", 0, {Race(kRun1, 20, 600 * kSec)}));
  // Status 7 is above the final ones and ranks like an ordinary row.
  rows.push_back(MakeRow("third", 7, {Race(kRun1, 19, 590 * kSec)}));
  rows.push_back(MakeRow("dns", 4, {Race(kRun1, 0, kNone)}));
  rows = Ranked(2, std::move(rows));
  EXPECT_EQ(Numbers(rows), (std::vector<std::string>{"leader", "second", "third", "dnf", "dns", "dsq"}));
  // Positions start at 1 and run on through the rows with a final status.
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i]->GetPosition(), i + 1);
  // One lap behind: 1 << 16 in the high word, 0 in the low word.
  EXPECT_EQ(static_cast<uint64_t>(rows[1]->GetGapToPrevious()), 0x0001000000000000ull);
  EXPECT_EQ(rows[1]->GetGapToFirst(), rows[1]->GetGapToPrevious());
  // Both rows have 19 laps, so the gap is the time difference, 590 s - 580 s.
  EXPECT_EQ(rows[2]->GetGapToPrevious(), 10 * kSec);
  // The first row has nothing ahead of it, which is stored as no time and not as 0.
  EXPECT_EQ(rows[0]->GetGapToFirst(), kNone);
  EXPECT_EQ(rows[4]->GetGapToPrevious(), kNone);  // no total time
}

TEST(MergeRanking, PracticeRowsRankByBestLapAndGapsAreTimeDifferences) {
  MergeRowList rows;
  rows.push_back(MakeRow("none", 0, {Practice(kRun1, kNone, 0)}));
  rows.push_back(MakeRow("b", 0, {Practice(kRun1, 61 * kSec, 3, 62 * kSec)}));
  rows.push_back(MakeRow("a", 0, {Practice(kRun1, 60 * kSec, 5)}));
  rows.push_back(MakeRow("c", 0, {Practice(kRun1, 61 * kSec, 3, 61500000)}));
  rows = Ranked(1, std::move(rows));
  // "b" and "c" share a best lap of 61 s, and the second best decides: 61.5 s ranks ahead of 62 s.
  // A row without a best lap goes to the end.
  EXPECT_EQ(Numbers(rows), (std::vector<std::string>{"a", "c", "b", "none"}));
  EXPECT_EQ(rows[1]->GetGapToFirst(), kSec);
  // Equal best laps give a real gap of 0, unlike the missing gap of the row without a time.
  EXPECT_EQ(rows[2]->GetGapToPrevious(), 0);
  EXPECT_EQ(rows[3]->GetGapToPrevious(), kNone);
}

TEST(MergeRanking, EqualPointsGoToTheCountback) {
  struct SCase {
    const char* pszName;
    bool bAscending;
    int32_t nTieSolver;
    std::vector<SCell> a;
    std::vector<SCell> b;
    bool bAFirst;
  };
  // The countback starts from the last source. In the first case "a" has 5 points there and "b"
  // has 10, so "b" leads when descending and "a" when ascending. Positions are looked at once the
  // points are equal throughout.
  const SCase cases[] = {
      {"descending: the last results' points decide first", false, 0,
       {Points(kRun1, 10, 1), Points(kRun2, 5, 4)}, {Points(kRun1, 5, 4), Points(kRun2, 10, 1)}, false},
      {"ascending: fewer points in the last result rank ahead", true, 0,
       {Points(kRun1, 10, 1), Points(kRun2, 5, 4)}, {Points(kRun1, 5, 4), Points(kRun2, 10, 1)}, true},
      {"equal points everywhere: the last positions decide", false, 0,
       {Points(kRun1, 5, 2), Points(kRun2, 5, 3)}, {Points(kRun1, 5, 3), Points(kRun2, 5, 2)}, false},
      {"ascending: more results rank ahead", true, 0,
       {Points(kRun1, 10, 1)}, {Points(kRun1, 4, 2), Points(kRun2, 6, 1)}, false},
      {"descending, different counts: more results rank ahead", false, 0,
       {Points(kRun2, 6, 1)}, {Points(kRun1, 4, 2), Points(kRun2, 6, 1)}, false},
      {"descending: the earlier source ranks ahead", false, 0,
       {Points(kRun2, 10, 1)}, {Points(kRun1, 10, 1)}, false},
      {"ascending: the later source ranks ahead", true, 0,
       {Points(kRun2, 10, 1)}, {Points(kRun1, 10, 1)}, true},
      {"an unlisted source comes after the listed ones", false, 0,
       {Points(0x40000009, 10, 1)}, {Points(kRun3, 10, 1)}, false},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    MergeRowList rows;
    rows.push_back(MakeRow("a", 0, c.a));
    rows.push_back(MakeRow("b", 0, c.b));
    // Sets equal totals by hand, whatever the cells add up to, so that the order can come from the
    // countback alone.
    for (auto& pRow : rows) pRow->GetTotalChangeCell().SetPoints(15);
    rows = Ranked(3, std::move(rows), c.bAscending, c.nTieSolver);
    EXPECT_EQ(rows[0]->GetNumber(), c.bAFirst ? "a" : "b");
  }

  // Points gaps, truncated toward zero.
  MergeRowList rows;
  for (double d : {20.0, 12.5, 12.0}) rows.push_back(MakeRow("x", 0, {Points(kRun1, d)}));
  rows = Ranked(3, std::move(rows), false);
  // 20 - 12.5 = 7.5 becomes 7, and the 0.5 points to the next row become 0.
  EXPECT_EQ(rows[1]->GetGapToPrevious(), 7);
  EXPECT_EQ(rows[2]->GetGapToPrevious(), 0);
  EXPECT_EQ(rows[2]->GetGapToFirst(), 8);
  // For points the leader's gap to the first is 0, whereas in a race it is no time.
  EXPECT_EQ(rows[0]->GetGapToFirst(), 0);
}

// Random rows: statuses 0-9, equal keys, 1-4 results, both flags. Each predicate must be a
// strict weak order, or std::stable_sort may read out of bounds or return garbage.
TEST(MergeRanking, EveryRowPredicateIsAStrictWeakOrder) {
  // The seed is fixed, and pick() uses a plain remainder instead of a standard distribution, whose
  // results may differ between libraries. A failure can therefore be repeated with the same rows.
  std::mt19937 random(20261213);
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<uint32_t>(n)); };
  const std::vector<uint32_t> sources = {kRun1, kRun2, kRun3};
  MergeRowList rows;
  for (int i = 0; i < 48; ++i) {
    std::vector<SCell> cells;
    const int nCells = 1 + pick(4);
    for (int c = 0; c < nCells; ++c) {
      // The values come from very small ranges on purpose: many rows then agree on the first keys,
      // and the comparison has to go on to the later ones.
      SCell cell;
      cell.nSource = kRun1 + pick(4);  // one of them unlisted
      cell.nCompetitor = 1 + pick(3);
      cell.nPosition = static_cast<uint16_t>(1 + pick(3));
      cell.nBest = pick(4) == 0 ? kNone : (60 + pick(2)) * kSec;
      cell.nBestLap = static_cast<uint16_t>(pick(3));
      cell.nSecond = pick(3) == 0 ? kNone : (61 + pick(2)) * kSec;
      cell.nLaps = static_cast<uint16_t>(pick(3));
      cell.nTotal = pick(4) == 0 ? kNone : (600 + pick(2)) * kSec;
      cell.dPoints = pick(2);
      cells.push_back(cell);
    }
    // Mostly ordinary statuses and equal totals, so that the later keys are reached.
    rows.push_back(MakeRow(std::to_string(i), static_cast<uint8_t>(pick(2) ? 0 : pick(10)), cells));
    rows.back()->GetTotalChangeCell().SetPoints(pick(4) ? 5.0 : 0.0);
  }
  // std::function brings the three predicate types into one list: times, laps and three tie
  // solvers for points, in both directions, make ten entries.
  std::vector<std::pair<std::string, std::function<bool(const CModifyMergeRow&, const CModifyMergeRow&)>>> predicates;
  for (bool bAscending : {true, false}) {
    const std::string strFlag = bAscending ? " ascending" : " descending";
    predicates.emplace_back("times" + strFlag, CompareMergeRowsByTimes{bAscending});
    predicates.emplace_back("laps" + strFlag, CompareMergeRowsByLaps{bAscending});
    for (int32_t nTie : {0, 1, 2})
      predicates.emplace_back("points" + strFlag + " tie " + std::to_string(nTie),
                              CompareMergeRowsByPoints(bAscending, nTie, sources));
  }
  for (const auto& [strName, less] : predicates) {
    SCOPED_TRACE(strName);
    // Faults are counted and checked once for each predicate, since an expectation inside the
    // loops could print thousands of failures over 48 x 48 x 48 combinations.
    int nFaults = 0;
    for (const auto& a : rows) {
      // No row may come before itself.
      if (less(*a, *a)) ++nFaults;
      for (const auto& b : rows) {
        // Two rows may not each come before the other.
        if (less(*a, *b) && less(*b, *a)) ++nFaults;
        for (const auto& c : rows) {
          // If a comes before b and b before c, then a must come before c.
          if (less(*a, *b) && less(*b, *c) && !less(*a, *c)) ++nFaults;
          // Incomparability is transitive too.
          const bool bAB = !less(*a, *b) && !less(*b, *a);
          const bool bBC = !less(*b, *c) && !less(*c, *b);
          // If a ties with b and b with c, then a must tie with c. A comparison that skips a key
          // for some pairs of rows typically breaks this rule while passing the three above.
          if (bAB && bBC && (less(*a, *c) || less(*c, *a))) ++nFaults;
        }
      }
    }
    EXPECT_EQ(nFaults, 0);
  }
}

// The whole step over a definition.
MergeRowList Collect(uint8_t nKind, const std::string& strDefinition, MergeRowList rows, CParameters* pParameters = nullptr) {
  CXMLDocument document;
  EXPECT_TRUE(document.LoadString(strDefinition));
  EXPECT_TRUE(document.FindElement("MERGE"));
  EXPECT_TRUE(document.EnterElement());
  // The search itself moves the position, so the body is empty. The loop ends after the last
  // RESULTS element, and Collect() looks for the collector from there on; the order of elements in
  // the definition therefore matters.
  while (document.FindElement("RESULTS")) {
  }
  CMergeCalculation calculation(nKind, nullptr, pParameters);
  // Lists the sources by hand in the order of the definitions, as the loop above reads no ids.
  calculation.GetSourceIds() = {kRun1, kRun2};
  calculation.Collect(document, rows);
  return rows;
}

// Three competitors in two races, one row for each start. Number 2 has status 4 in the first race
// and number 3 has status 3 in the second, so joining the rows by number clears one result of
// each.
MergeRowList TwoRaces() {
  MergeRowList rows;
  rows.push_back(MakeRow("1", 0, {Race(kRun1, 10, 600 * kSec, 1)}));
  rows.push_back(MakeRow("2", 4, {Race(kRun1, 0, kNone, 3)}));
  rows.push_back(MakeRow("3", 0, {Race(kRun1, 9, 590 * kSec, 2)}));
  rows.push_back(MakeRow("1", 0, {Race(kRun2, 10, 610 * kSec, 2)}));
  rows.push_back(MakeRow("2", 0, {Race(kRun2, 11, 640 * kSec, 1)}));
  rows.push_back(MakeRow("3", 3, {Race(kRun2, 4, 300 * kSec, 3)}));
  return rows;
}

TEST(MergeCollect, CombinesReducesRanksNumbersAndFilters) {
  CParameters parameters;
  const auto rows = Collect(2,
                            "<MERGE><RESULTS id='40000001'/><RESULTS id='40000002'/>"
                            "<COLLECTOR duplicate='no' method='sum'><FILTER name='pos' max='2'/></COLLECTOR></MERGE>",
                            TwoRaces(), &parameters);
  // 1: 20 laps in 1210 s; 2: 11 laps (the start it missed is cleared); 3: 9 laps (the race
  // it did not finish is cleared), filtered out.
  ASSERT_EQ(Numbers(rows), (std::vector<std::string>{"1", "2"}));
  // 10 + 10 laps, with 600 s + 610 s as the time.
  EXPECT_EQ(rows[0]->GetTotalChangeCell().GetLaps(), 20);
  EXPECT_EQ(rows[0]->GetTotalChangeCell().GetLapsTime(), 1210 * kSec);
  EXPECT_EQ(rows[1]->GetTotalChangeCell().GetLaps(), 11);
  // Joined from 4 and 0, so the missed start does not push the row behind the others.
  EXPECT_EQ(rows[1]->GetStatus(), 0);
  EXPECT_EQ(rows[1]->GetPosition(), 2);
  // 20 - 11 = 9 laps, stored from bit 48 upwards, with no time part in the low bits.
  EXPECT_EQ(static_cast<uint64_t>(rows[1]->GetGapToFirst()), 9ull << 48);
  // The filter also leaves a text under this key in the parameters, naming the position it keeps
  // up to.
  EXPECT_EQ(parameters.GetString(mergedef::kNotQualifiedKey), "Not classified (from position 2)");
}

// Row "1" has more laps than row "2" but status 5, so it ranks last. Its laps and times are then
// gone from the summary and from the result cell alike.
TEST(MergeCollect, FinalStatusesAreClearedAfterRanking) {
  MergeRowList rows;
  rows.push_back(MakeRow("1", 5, {Race(kRun1, 10, 600 * kSec)}));
  rows.push_back(MakeRow("2", 0, {Race(kRun1, 3, 900 * kSec)}));
  rows = Collect(2, "<MERGE><RESULTS id='40000001'/><COLLECTOR/></MERGE>", std::move(rows));
  ASSERT_EQ(Numbers(rows), (std::vector<std::string>{"2", "1"}));
  EXPECT_EQ(rows[1]->GetTotalChangeCell().GetLaps(), 0);
  EXPECT_EQ(rows[1]->GetChangeCells().ElementAt(0)->GetLapsTime(), kNone);
  // With no total time left in the row there is nothing to measure a gap with.
  EXPECT_EQ(rows[1]->GetGapToPrevious(), kNone);
}

TEST(MergeCollect, ACollectorBeforeTheSourcesIsNotFound) {
  // The settings come from the last "RESULTS" (none: every default, so nothing is combined)
  // and its filter is applied once more to the ranked rows.
  const auto rows = Collect(2,
                            "<MERGE><COLLECTOR duplicate='no' method='sum'/><RESULTS id='40000001'/>"
                            "<RESULTS id='40000002'><FILTER name='pos' max='3'/></RESULTS></MERGE>",
                            TwoRaces());
  // The six rows stay separate and rank by laps and then time: "2" with 11 laps, "1" with 10 in
  // 600 s, "1" with 10 in 610 s, "3" with 9. The two rows with a final status follow, and the
  // filter cuts the list after position 3.
  EXPECT_EQ(Numbers(rows), (std::vector<std::string>{"2", "1", "1"}));
  // One result in the leading row confirms that the duplicate='no' of the skipped collector had no
  // effect.
  EXPECT_EQ(rows[0]->GetChangeCells().GetCount(), 1);

  // An empty definition: no settings, no filters.
  EXPECT_EQ(Collect(2, "<MERGE/>", TwoRaces()).size(), 6u);
}

}  // namespace
