// The merge results and merge info views over a real data client: a merge of two runs whose
// stored rows the Data Manager sends, opened by name as a console would, and what the console
// holds after every broadcast of the merge's rows.
#include "views/MergeViews.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/Languages.h"
#include "model/BaseMergeRow.h"
#include "results/MergeTestSupport.h"
#include "results/ResultSettings.h"
#include "views/LiveViewTestSupport.h"

namespace {

using namespace liveview;
using mergetest::kSec;

constexpr int32_t kEvent = static_cast<int32_t>(0x80000001);
// The view tells runs from merges by the id, not by a lookup: the info view letters 0x40000777
// with R although no such run is loaded, and 0x123 with nothing. Ids in these tests must therefore
// keep the leading digit, 4 for a run and 2 for a merge.
constexpr int32_t kRun1 = 0x40000001;
constexpr int32_t kRun2 = 0x40000002;
constexpr int32_t kOmnium = 0x20000001;
constexpr int32_t kSeries = 0x20000002;
constexpr int32_t kElite = 11;
constexpr int32_t kJunior = 12;
// A category the merge does not hold.
constexpr int32_t kLost = 99;

// Expected captions go through the same translation as the view's own, so the tests hold whatever
// text the language table has for a key.
std::string Translated(const char* pszKey) { return CLanguages::GetInstance().Translate(pszKey); }

// A stored merge row: its header values, its summary and its per-source results.
struct SMergeRow {
  int32_t nRowId;
  uint16_t nPosition;
  // Also ends the rider's last name: number 1 gives "First Rider 1" in the name column.
  const char* pszNumber;
  int32_t nCategory;
  uint8_t nStatus = 0;
  // With 0 the row falls under label 0, whose text is the merge's NotQualifiedDescription; row 104
  // is such a row.
  uint8_t nMark = 1;
  mergetest::SCell total;
  // One entry per source in which the rider has a result. A source without one has no entry here,
  // and the view must then show its blank form.
  std::vector<mergetest::SCell> cells;
  int64_t nGapToFirst = kNoTime;
  int64_t nGapToPrevious = kNoTime;
  const char* pszStatusText = "";  // of the first per-source cell
};

// Fills a real merge row and lets it serialize itself, so the test's messages keep the layout that
// the client's own reading expects.
void WriteRow(CZBBuffer& b, const SMergeRow& s) {
  CBaseMergeRow row;
  row.SetRowId(s.nRowId);
  row.SetPosition(s.nPosition);
  row.SetNumber(s.pszNumber);
  row.SetFirstName("First");
  row.SetLastName(std::string("Rider ") + s.pszNumber);
  row.SetCategory(s.nCategory);
  row.SetStatus(s.nStatus);
  row.SetFilterMark(s.nMark);
  row.SetGaps(s.nGapToFirst, s.nGapToPrevious);
  mergetest::FillCell(row.GetTotalCell(), s.total);
  for (size_t i = 0; i < s.cells.size(); ++i) {
    auto pCell = std::make_unique<CBaseMergeCell>();
    mergetest::FillCell(*pCell, s.cells[i]);
    // The text goes on the first source's cell alone. The points cases give both rows the same
    // text there, so that only the points decide whether it is shown.
    if (i == 0) pCell->SetStatusText(s.pszStatusText);
    row.AddCell(std::move(pCell));
  }
  row.Serialize(b, false);
}

// Sets the fields a laps merge compares and leaves the others at their defaults. The summary cell
// of a row uses source 0, as it belongs to no single run.
mergetest::SCell RaceCell(int32_t nSource, uint16_t nLaps, int64_t nTotal) {
  mergetest::SCell c;
  c.nSource = nSource;
  c.nLaps = nLaps;
  c.nTotal = nTotal;
  return c;
}

mergetest::SCell BestCell(int32_t nSource, int64_t nBest, int64_t nSecond) {
  mergetest::SCell c;
  c.nSource = nSource;
  c.nBest = nBest;
  c.nSecond = nSecond;
  return c;
}

mergetest::SCell PointsCell(int32_t nSource, double dPoints) {
  mergetest::SCell c;
  c.nSource = nSource;
  c.dPoints = dPoints;
  return c;
}

// The race merge's rows: Elite 1, Junior 2, Elite 3 (status 3), then 4 in a category the
// merge does not hold, not qualified and did not start.
std::vector<SMergeRow> RaceRows() {
  // The summaries are the sums of the source cells: row 101 has 5 + 4 = 9 laps in 300 + 250 = 550
  // seconds. Row 103 rode in run 1 alone, and row 104 has no source result at all. Tests pick
  // these rows by index and change them, so their order matters.
  return {
      {101, 1, "1", kElite, 0, 1, RaceCell(0, 9, 550 * kSec), {RaceCell(kRun1, 5, 300 * kSec), RaceCell(kRun2, 4, 250 * kSec)}},
      {102, 2, "2", kJunior, 0, 1, RaceCell(0, 9, 560 * kSec), {RaceCell(kRun1, 5, 305 * kSec), RaceCell(kRun2, 4, 255 * kSec)}},
      {103, 3, "3", kElite, 3, 1, RaceCell(0, 4, 240 * kSec), {RaceCell(kRun1, 4, 240 * kSec)}},
      {104, 4, "4", kLost, 4, 0, RaceCell(0, 0, kNoTime), {}},
  };
}

// The data client with the event, two runs (the first with a short name), the merge under
// test and a merge of merges.
SSnapshot MergeSnapshot(uint8_t nKind, const std::vector<int32_t>& sources = {kRun1, kRun2}) {
  // Builds new records at each call, so a test can take one, change it and send it as a
  // modification without touching what the client holds.
  SSnapshot s;
  s.events.push_back(Event(kEvent, "Spring Cup"));
  auto pRun1 = RunRecord(kRun1, "Heat 1");
  pRun1->SetEventId(kEvent);
  // The short name replaces the numbered one in the result captions: run 1 is captioned "H1" and
  // run 2, which has none, "R2.". The info view still numbers run 1 as "R1.".
  pRun1->SetPreamble("H1");
  auto pRun2 = RunRecord(kRun2, "Heat 2");
  pRun2->SetEventId(kEvent);
  s.runs = {std::move(pRun1), std::move(pRun2)};
  auto pMerge = Merge(kOmnium, "Omnium");
  pMerge->SetEventId(kEvent);
  pMerge->SetType(nKind);
  pMerge->SetSources(sources);
  // Becomes the text of label 0, under which the rows with filter mark 0 stand.
  pMerge->GetParameters().Set("NotQualifiedDescription", "Not qualified");
  auto pSeries = Merge(kSeries, "Series");
  pSeries->SetEventId(kEvent);
  pSeries->SetType(CBaseMerge::kTypePoints);
  // The series has the merge under test among its sources. Where a test makes the series a source
  // of that merge, the two refer to each other, and the views are expected to list the direct
  // sources only.
  pSeries->SetSources({kRun1, kOmnium});
  // The order is relied on: tests take merges[0] as the merge under test and merges[1] as the
  // series.
  s.merges = {std::move(pMerge), std::move(pSeries)};
  return s;
}

// Keeps the merge followed, so that its rows are loaded before a view opens on it.
class CRowsHolder : public CMergeRowsObserver {
 public:
  // Leaves its subjects before it is gone, since a merge would otherwise notify a destroyed
  // observer.
  ~CRowsHolder() override { LeaveAll(this); }
};

// The client with the merge's stored rows and its categories loaded.
struct SMergeData {
  explicit SMergeData(uint8_t nKind, const std::vector<SMergeRow>& rows,
                      const std::vector<int32_t>& sources = {kRun1, kRun2})
      : live(MergeSnapshot(nKind, sources)) {
    // Attaching comes before the delivery, so that the merge is already being followed when its
    // rows arrive.
    holder.Attach(Merge());
    live.DeliverTo(MSG_MERGE_SUBSCRIBE, kOmnium, [&](CMessage& m) {
      m.WriteUInt(static_cast<uint32_t>(rows.size()));
      for (const SMergeRow& r : rows) WriteRow(m, r);
      m.WriteUInt(0);
      // The number of categories that follow, which must match the two written below. kLost is not
      // among them, so row 104 refers to a category without a name.
      m.WriteUInt(2);
      WriteCategory(m, kElite, "Elite");
      WriteCategory(m, kJunior, "Junior");
    });
    live.client.Reset();
  }
  // Looked up at each call instead of being kept, because a merge list without the merge deletes
  // it and the result is then null.
  CMerge* Merge() { return live.client.data.FindMerge(kOmnium); }
  std::unique_ptr<SOpenView> Open(const std::vector<std::pair<std::string, std::string>>& options = {}) {
    auto all = options;
    // The id travels as unsigned decimal text: 0x20000001 becomes "536870913".
    all.emplace_back("UniqueID", std::to_string(static_cast<uint32_t>(kOmnium)));
    return live.OpenNamed("lgView_MergeResults", Params(all));
  }
  // Added and modified rows share this layout, a count and then whole rows. A removal carries row
  // ids instead and is written by hand where it is needed.
  void Broadcast(uint16_t nId, const std::vector<SMergeRow>& rows) {
    live.DeliverTo(nId, kOmnium, [&](CMessage& m) {
      m.WriteUInt(static_cast<uint32_t>(rows.size()));
      for (const SMergeRow& r : rows) WriteRow(m, r);
    });
  }

  SLive live;
  // Declared after the live client and so destroyed before it: the holder leaves the merge while
  // the client's data still exists.
  CRowsHolder holder;
};

// The column of the key in the console's definition; -1 when there is none.
int Column(const SOpenView& v, const std::string& strKey) {
  const auto& columns = v.reader.Definition().columns;
  for (size_t i = 0; i < columns.size(); ++i)
    if (columns[i].m_sKey == strKey) return static_cast<int>(i);
  return -1;
}
std::string Caption(const SOpenView& v, const std::string& strKey) {
  const int n = Column(v, strKey);
  // A missing column gets a text of its own, so that it can't pass for a column whose caption is
  // empty, which one test expects.
  return n < 0 ? "(no column)" : v.reader.Definition().columns[static_cast<size_t>(n)].m_sCaption;
}
const SCell& Cell(const SOpenView& v, uint32_t nKey, const std::string& strColumn) {
  // The function returns a reference, so a failed lookup needs an object that outlives the call.
  // The lookup is checked with EXPECT because ASSERT can't be used in a function that returns a
  // value; the caller goes on with an empty cell.
  static const SCell kMissing;
  const SRow* pRow = v.Row(nKey);
  const int n = Column(v, strColumn);
  EXPECT_TRUE(pRow && n >= 0) << nKey << " " << strColumn;
  if (!pRow || n < 0 || static_cast<size_t>(n) >= pRow->cells.size()) return kMissing;
  return pRow->cells[static_cast<size_t>(n)];
}

class MergeViewsTest : public ::testing::Test {
 protected:
  // The result settings are shared by the whole process. Resetting them before and after each test
  // keeps values from leaking in from earlier tests or out to later ones.
  void SetUp() override { ResetResultSettings(); }
  void TearDown() override { ResetResultSettings(); }
};

TEST_F(MergeViewsTest, EachKindHasItsColumnsWithOneOrTwoPerSource) {
  const struct {
    uint8_t nKind;
    size_t nResultColumns;
    // The first four per-source keys. All sources' first columns come before any second column, so
    // the fourth key is source 1 again with the other value.
    std::vector<std::string> sourceKeys;
    // The number in a caption is the source's place in the merge, counted over runs and merges
    // together: the series is the third source and hence "M3.", not "M1.".
    std::vector<std::string> sourceCaptions;
  } cases[] = {
      {CBaseMerge::kTypeTime, 6,
       {"lgHeader_RunNameBest1", "lgHeader_RunNameBest2", "lgHeader_RunNameBest3", "lgHeader_RunName2nd1"},
       {"H1 " + Translated("lgHeader_BestTm"), "R2. " + Translated("lgHeader_BestTm"),
        "M3. " + Translated("lgHeader_BestTm"), "H1 " + Translated("lgHeader_2nd_Best")}},
      {CBaseMerge::kTypeLapsThenTime, 5,
       {"lgHeader_RunName1", "lgHeader_RunName2", "lgHeader_RunName3", "lgHeader_RunNameZB1"},
       {"H1 ", "R2. ", "M3. ", "H1 " + Translated("lgHeader_TotalTm")}},
      {CBaseMerge::kTypePoints, 6,
       {"lgHeader_RunName1", "lgHeader_RunName2", "lgHeader_RunName3", "lgHeader_RunNameZB1"},
       {"H1 ", "R2. ", "M3. ", "H1 " + Translated("lgHeader_TotalTm")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.nKind));
    // There are no rows, so the columns can only come from the merge's kind and its sources.
    SMergeData data(c.nKind, {}, {kRun1, kRun2, kSeries});
    auto v = data.Open();
    ASSERT_TRUE(v);
    const auto& def = v->reader.Definition();
    EXPECT_EQ(def.groups, (std::vector<std::pair<uint8_t, std::string>>{
                              {0, "lgLabel_General_Columns"}, {1, "lgLabel_Competitor_Columns"}, {2, "lgLabel_Result_Columns"}}));
    // Three general columns, ten of the competitor (no user field), the kind's, six per-source.
    ASSERT_EQ(def.columns.size(), 3 + 10 + c.nResultColumns + 6);
    EXPECT_EQ(def.columns[1].m_nWidth, c.nKind == CBaseMerge::kTypeTime ? 45 : 40);
    EXPECT_EQ(def.columns[8].m_sKey, c.nKind == CBaseMerge::kTypePoints ? "lgHeader_ChampionshipPoints" : "lgHeader_Points");
    // The per-source columns follow the 3 general, 10 competitor and the kind's own columns. A
    // time merge has 6 of those, so they start at index 19; a laps merge has 5, so they start at
    // 18.
    const size_t nFirstSource = 13 + c.nResultColumns;
    for (size_t i = 0; i < c.sourceKeys.size(); ++i) {
      const auto& column = def.columns[nFirstSource + i];
      EXPECT_EQ(column.m_sKey, c.sourceKeys[i]);
      EXPECT_EQ(column.m_sCaption, c.sourceCaptions[i]);
      EXPECT_EQ(column.m_nGroup, 2);
      EXPECT_EQ(column.m_nOption, 1);
      EXPECT_EQ(column.m_nFlags, 0);
    }
    EXPECT_TRUE(v->reader.Rows().empty());
  }
}

TEST_F(MergeViewsTest, ASourceCaptionPastSixtyThreeCharactersShowsNothing) {
  SMergeData data(CBaseMerge::kTypeLapsThenTime, {});
  data.live.Deliver(MSG_RUN_MODIFIED, [](CMessage& m) {
    auto p = RunRecord(kRun1, "Heat 1");
    // The message carries the whole run, so the event has to be set again along with the changed
    // short name.
    p->SetEventId(kEvent);
    p->SetPreamble(std::string(62, 'p'));
    p->Serialize(m, false);
  });
  auto v = data.Open();
  // The short name, a blank and an empty suffix make 63 characters; with a suffix, more.
  EXPECT_EQ(Caption(*v, "lgHeader_RunName1"), std::string(62, 'p') + " ");
  // Too long a caption is dropped whole, not cut to fit. The column itself is still there, or the
  // helper would answer "(no column)". The other run's caption is not affected.
  EXPECT_EQ(Caption(*v, "lgHeader_RunNameZB1"), "");
  EXPECT_EQ(Caption(*v, "lgHeader_RunNameZB2"), "R2. " + Translated("lgHeader_TotalTm"));
}

TEST_F(MergeViewsTest, NoMergeOrAKindWithoutColumnsGivesAnEmptyView) {
  for (uint8_t nKind : {0, 4}) {
    // Rows are loaded here, so the empty view is due to the kind and not to a lack of data.
    SMergeData data(nKind, RaceRows());
    auto v = data.Open();
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->reader.Definition().columns.empty());
    EXPECT_TRUE(v->reader.Rows().empty());
  }
  SMergeData data(CBaseMerge::kTypeLapsThenTime, RaceRows());
  // This is 0x20000009, an id in the merges' range which no loaded merge has. The view still
  // opens, only without columns and rows.
  auto v = data.live.OpenNamed("lgView_MergeResults", Params({{"UniqueID", "536870921"}}));
  EXPECT_TRUE(v->reader.Definition().columns.empty());
  EXPECT_TRUE(v->reader.Rows().empty());
}

TEST_F(MergeViewsTest, ARaceMergesRowsInMergeOrderWithTheirSourceResults) {
  SMergeData data(CBaseMerge::kTypeLapsThenTime, RaceRows());
  auto v = data.Open();
  EXPECT_EQ(v->Keys(), (std::vector<uint32_t>{101, 102, 103, 104}));
  EXPECT_EQ(v->reader.Labels(), (std::map<int32_t, std::string>{{0, "Not qualified"}}));
  const SRow* pFirst = v->Row(101);
  ASSERT_TRUE(pFirst);
  EXPECT_EQ(pFirst->nPosition, 1);
  // Without a filter or sorting, a row's label is its filter mark: 1 for row 101, 0 for row 104.
  // Only label 0 has a text.
  EXPECT_EQ(pFirst->nLabel, 1u);
  EXPECT_EQ(v->Row(104)->nLabel, 0u);
  EXPECT_EQ(Cell(*v, 101, "lgHeader_Pos").strText, "1");
  // Counts the sources in which the rider has a result, here both runs.
  EXPECT_EQ(Cell(*v, 101, "lgHeader_Appeared").nValue, 2);
  EXPECT_EQ(Cell(*v, 101, "lgHeader_Name").strText, "First Rider 1");
  EXPECT_EQ(Cell(*v, 101, "lgcycleHeader_Category").strText, "Elite");
  EXPECT_EQ(Cell(*v, 104, "lgcycleHeader_Category").strText, "");
  EXPECT_EQ(Cell(*v, 101, "lgHeader_Laps").nValue, 9);
  EXPECT_EQ(Cell(*v, 101, "lgHeader_TotalTm").nValue, 550 * kSec);
  // The first source with the summary's laps; none of them has 9.
  EXPECT_EQ(Cell(*v, 101, "lgHeader_InSession").strText, "-");
  // The summary has 4 laps and run 1 has 4 laps, so run 1 is named.
  EXPECT_EQ(Cell(*v, 103, "lgHeader_InSession").strText, "Heat 1");
  // Laps, two blanks and the total time in brackets: 300 seconds read 5:00.000, and run 2's 250
  // seconds 4:10.000.
  EXPECT_EQ(Cell(*v, 101, "lgHeader_RunName1").strText, "5  [5:00.000]");
  EXPECT_EQ(Cell(*v, 101, "lgHeader_RunName2").strText, "4  [4:10.000]");
  EXPECT_EQ(Cell(*v, 101, "lgHeader_RunNameZB2").nValue, 250 * kSec);
  // With no result in the source, the laps column shows a dash while the time column holds
  // kNoTime.
  EXPECT_EQ(Cell(*v, 104, "lgHeader_RunName1").strText, "-");
  EXPECT_EQ(Cell(*v, 104, "lgHeader_RunNameZB1").nValue, kNoTime);
}

// A step of the edge-case table: what the Data Manager broadcasts after the view opened.
using Broadcast = std::function<void(SMergeData&)>;

TEST_F(MergeViewsTest, CategoriesStatusesPointsAndChangesAsTheConsoleSeesThem) {
  const std::vector<SMergeRow> pointsRows = {
      {201, 1, "7", kElite, 0, 1, PointsCell(0, 12), {PointsCell(kRun1, 0), PointsCell(kRun2, 12)}, 0, 0, "X"},
      {202, 2, "8", kElite, 0, 1, PointsCell(0, 10), {PointsCell(kRun1, 5), PointsCell(kRun2, 5)}, 2, 2, "X"},
  };
  const struct {
    const char* what;
    uint8_t nKind;
    std::vector<std::pair<std::string, std::string>> options;
    std::vector<SMergeRow> rows;
    Broadcast broadcast;  // null: only the opening
    // The ids Pump must return after the broadcast, in this order and with nothing else between
    // them. Cases without a broadcast leave it empty and it is not compared.
    std::vector<uint16_t> messages;
    std::function<void(const SOpenView&)> check;
  } cases[] = {
      {"a category filter numbers its rows 1, 2, ... under one label", CBaseMerge::kTypeLapsThenTime,
       {{"CategoryFilter", std::to_string(kElite)}}, RaceRows(), nullptr, {},
       [](const SOpenView& v) {
         EXPECT_EQ(v.ConsoleKeys(), (std::vector<uint32_t>{101, 103}));
         // Row 103 is third in the merge but second among the Elite rows 101 and 103, and both
         // position columns count within the filter.
         EXPECT_EQ(Cell(v, 103, "lgHeader_Pos").nValue, 2);
         EXPECT_EQ(Cell(v, 103, "lgcycleHeader_PosInCategory").nValue, 2);
         EXPECT_EQ(Cell(v, 101, "lgHeader_Pos").strText, "1");
         EXPECT_EQ(v.Row(101)->nLabel, 1u);
         EXPECT_EQ(v.Row(103)->nLabel, 1u);
         EXPECT_EQ(v.reader.Labels(), (std::map<int32_t, std::string>{{1, "Elite"}}));
       }},
      {"sorting by category labels 1, 3, 5 in merge order and keeps the merge's order",
       CBaseMerge::kTypeLapsThenTime, {{"SortByCategory", "0"}}, RaceRows(), nullptr, {},
       [](const SOpenView& v) {
         EXPECT_EQ(v.Keys(), (std::vector<uint32_t>{101, 102, 103, 104}));
         // Each category gets the next odd label when its first row turns up: Elite at 101, Junior
         // at 102, the unknown category at 104 with "---" as its text. Row 103 goes back to
         // Elite's label 1.
         EXPECT_EQ(v.Row(101)->nLabel, 1u);
         EXPECT_EQ(v.Row(102)->nLabel, 3u);
         EXPECT_EQ(v.Row(103)->nLabel, 1u);
         EXPECT_EQ(v.Row(104)->nLabel, 5u);
         EXPECT_EQ(v.reader.Labels(), (std::map<int32_t, std::string>{{1, "Elite"}, {3, "Junior"}, {5, "---"}}));
         // Positions start again under each label, so the merge's second row is first of the
         // Juniors.
         EXPECT_EQ(Cell(v, 102, "lgHeader_Pos").nValue, 1);
         EXPECT_EQ(Cell(v, 103, "lgHeader_Pos").nValue, 2);
       }},
      {"status 4 shows did not start and marker 8; status 3 no source laps", CBaseMerge::kTypeLapsThenTime, {},
       RaceRows(), nullptr, {},
       [](const SOpenView& v) {
         EXPECT_EQ(Cell(v, 104, "lgHeader_Pos").strText, Translated("lgLabel_DNS"));
         EXPECT_EQ(Cell(v, 104, "lgHeader_Marker").nValue, 8);
         EXPECT_EQ(Cell(v, 103, "lgHeader_Marker").nValue, 9);
         // Run 1 does hold 4 laps for this row, but status 3 hides them. Its total time is still
         // shown, as the check on 240 seconds below tells.
         EXPECT_EQ(Cell(v, 103, "lgHeader_RunName1").strText, "-");
         EXPECT_EQ(Cell(v, 103, "lgHeader_RunName2").strText, "-");
         EXPECT_EQ(Cell(v, 103, "lgHeader_RunNameZB1").nValue, 240 * kSec);
       }},
      {"a source result not counted shows its text only without points", CBaseMerge::kTypePoints, {}, pointsRows,
       nullptr, {},
       [](const SOpenView& v) {
         // Both rows carry the text X for run 1. Row 201 has 0 points there and shows the text;
         // row 202 has 5 points and shows the number.
         EXPECT_EQ(Cell(v, 201, "lgHeader_RunName1").strText, "X");
         EXPECT_EQ(Cell(v, 202, "lgHeader_RunName1").strText, "5");
         EXPECT_EQ(Cell(v, 201, "lgHeader_TotalPoints").strText, "12");
         EXPECT_EQ(Cell(v, 202, "lgHeader_Diff").strText, "2");
         EXPECT_EQ(Cell(v, 201, "lgHeader_Diff").strText, "0");
       }},
      {"one changed row goes out as one modified row", CBaseMerge::kTypeLapsThenTime, {}, RaceRows(),
       [](SMergeData& d) {
         SMergeRow changed = RaceRows()[1];
         changed.total.nTotal = 561 * kSec;
         d.Broadcast(MSG_MERGE_ROWS_MODIFIED, {changed});
       },
       {MSG_VIEW_ROWS_MODIFIED},
       [](const SOpenView& v) {
         ASSERT_EQ(v.reader.Messages().back().rows.size(), 1u);
         EXPECT_EQ(v.reader.Messages().back().rows[0].nKey, 102u);
         EXPECT_EQ(Cell(v, 102, "lgHeader_TotalTm").nValue, 561 * kSec);
       }},
      {"a row moved out of the filter is removed and the rows after it are renumbered",
       CBaseMerge::kTypeLapsThenTime, {{"CategoryFilter", std::to_string(kElite)}}, RaceRows(),
       [](SMergeData& d) {
         // Row 101 leaves the Elite filter, so 103 moves up from position 2 to 1. The console
         // first gets 103 as modified and then the removal of 101, which is why the last message
         // is the one that names 101.
         SMergeRow moved = RaceRows()[0];
         moved.nCategory = kJunior;
         d.Broadcast(MSG_MERGE_ROWS_MODIFIED, {moved});
       },
       {MSG_VIEW_ROWS_MODIFIED, MSG_VIEW_ROWS_REMOVED},
       [](const SOpenView& v) {
         EXPECT_EQ(v.ConsoleKeys(), (std::vector<uint32_t>{103}));
         EXPECT_EQ(v.reader.Messages().back().rows[0].nKey, 101u);
         EXPECT_EQ(Cell(v, 103, "lgHeader_Pos").nValue, 1);
       }},
      {"new rows are added, and a removal names its rows", CBaseMerge::kTypeLapsThenTime, {}, RaceRows(),
       [](SMergeData& d) {
         d.Broadcast(MSG_MERGE_ROWS_ADDED, {{105, 5, "5", kJunior, 0, 0, RaceCell(0, 1, 60 * kSec), {}}});
         // A removal is a count followed by row ids. It is sent right after the addition, and the
         // console must get two separate messages in the same order.
         d.live.DeliverTo(MSG_MERGE_ROWS_REMOVED, kOmnium, [](CMessage& m) { m.WriteUInt(1).WriteInt(104); });
       },
       {MSG_VIEW_ROWS_ADDED, MSG_VIEW_ROWS_REMOVED},
       [](const SOpenView& v) {
         EXPECT_EQ(v.ConsoleKeys(), (std::vector<uint32_t>{101, 102, 103, 105}));
         EXPECT_EQ(v.Keys(), (std::vector<uint32_t>{101, 102, 103, 105}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has its own client and merge, so a broadcast in one can't change the rows of the
    // next.
    SMergeData data(c.nKind, c.rows);
    auto v = data.Open(c.options);
    ASSERT_TRUE(v);
    if (c.broadcast) {
      c.broadcast(data);
      EXPECT_EQ(v->Pump(), c.messages);
    }
    c.check(*v);
  }
}

TEST_F(MergeViewsTest, APracticeMergeShowsBestTimesAndWhereTheyWereDriven) {
  const std::vector<SMergeRow> rows = {
      {301, 1, "1", kElite, 0, 1, BestCell(0, 61 * kSec, 62 * kSec),
       {BestCell(kRun1, 62 * kSec, 63 * kSec), BestCell(kRun2, 61 * kSec, 64 * kSec)}},
      {302, 2, "2", kElite, 0, 1, BestCell(0, 63 * kSec, kNoTime), {BestCell(kRun2, 63 * kSec, kNoTime)}, 2 * kSec, 2 * kSec},
  };
  SMergeData data(CBaseMerge::kTypeTime, rows);
  auto v = data.Open();
  EXPECT_EQ(Cell(*v, 301, "lgHeader_OverallBestTime").nValue, 61 * kSec);
  // The summary's best of 61 seconds equals run 2's best, run 1's being 62, so Heat 2 is named.
  EXPECT_EQ(Cell(*v, 301, "lgHeader_InSession").strText, "Heat 2");
  // The second best, 62, is run 1's best.
  EXPECT_EQ(Cell(*v, 301, "lgHeader_2ndInSession").strText, "Heat 1");
  EXPECT_EQ(Cell(*v, 301, "lgHeader_RunNameBest1").strText, "1:02.000");
  EXPECT_EQ(Cell(*v, 301, "lgHeader_RunName2nd2").strText, "1:04.000");
  // A best time missing in a source shows an empty text, unlike the dash of a laps merge.
  EXPECT_EQ(Cell(*v, 302, "lgHeader_RunNameBest1").strText, "");
  // No second best: it was driven nowhere, though the source has no second best either.
  EXPECT_EQ(Cell(*v, 302, "lgHeader_2ndInSession").strText, "");
  EXPECT_EQ(Cell(*v, 302, "lgHeader_Gap").nValue, 2 * kSec);
}

TEST_F(MergeViewsTest, AReloadOfTheMergesRowsSendsExactlyItsRowsAndReadsNothingFreed) {
  SMergeData data(CBaseMerge::kTypeLapsThenTime, RaceRows());
  auto v = data.Open({{"SortByCategory", "1"}});
  // The merge's rows are freed and read again, some gone, one changed, one new, as after a
  // load that timed out: no view row may still point at a freed one.
  CMerge* pMerge = data.Merge();
  // From here until the notification below, the view's rows refer to merge rows that no longer
  // exist, so nothing may read the view in between.
  pMerge->ClearRowVector();
  std::vector<SMergeRow> reloaded = {RaceRows()[1], RaceRows()[2], {106, 1, "6", kElite, 0, 1, RaceCell(0, 10, 500 * kSec), {}}};
  reloaded[0].nPosition = 2;
  reloaded[1].nPosition = 3;
  CMessage m(MSG_MERGE_SUBSCRIBE, 0, 0, 0);
  m.WriteUInt(static_cast<uint32_t>(reloaded.size()));
  for (const SMergeRow& r : reloaded) WriteRow(m, r);
  // Writing has left the message at its end; reading has to start from the front again.
  m.Rewind();
  ASSERT_TRUE(pMerge->ReadRows(m));
  // The rows were read straight into the merge, past the client's message handling, so the
  // observers have to be told by hand. The qualified name picks the rows subject, the one the view
  // listens to.
  pMerge->CMergeRowsSubject::Notify(kChangeAll, 0);

  // A change of everything goes out as one complete row set, not as single additions, changes and
  // removals.
  EXPECT_EQ(v->Pump(), std::vector<uint16_t>{MSG_VIEW_ROWS});
  EXPECT_EQ(v->ConsoleKeys(), (std::vector<uint32_t>{102, 103, 106}));
  // The view keeps the merge's order, in which the new row 106 has position 1. The console's keys
  // above are listed by number.
  EXPECT_EQ(v->Keys(), (std::vector<uint32_t>{106, 102, 103}));
  // Every row was filled from the rows read again: 103 is now second of the Elite.
  EXPECT_EQ(Cell(*v, 103, "lgHeader_Pos").nValue, 2);
  // Label 5 is gone with row 104, the only row of an unknown category.
  EXPECT_EQ(v->reader.Labels(), (std::map<int32_t, std::string>{{1, "Elite"}, {3, "Junior"}}));
  // The removed rows were deleted once sent; a further change reads only live rows.
  data.Broadcast(MSG_MERGE_ROWS_MODIFIED, {reloaded[0]});
  EXPECT_EQ(v->Pump(), std::vector<uint16_t>{MSG_VIEW_ROWS_MODIFIED});
}

TEST_F(MergeViewsTest, AViewOutlivingItsMergeKeepsItsRows) {
  SMergeData data(CBaseMerge::kTypeLapsThenTime, RaceRows());
  auto v = data.Open();
  // A full list without the merge deletes it with its rows.
  data.live.Deliver(MSG_MERGE_LIST, [](CMessage& m) { m.WriteUInt(0); });
  EXPECT_EQ(data.live.client.data.FindMerge(kOmnium), nullptr);
  // A client that joins after the merge is deleted must still be served, which works only if the
  // view sends from its own rows and not from the merge's.
  CClient* pOther = v->pView->AddClient(CModuleAddress(0x31, 7, 9), 22);
  v->pView->SendAll(*pOther);
  ASSERT_EQ(v->module.Take().size(), 1u);
  EXPECT_EQ(v->pView->GetRows().GetCount(), 4);
}

TEST_F(MergeViewsTest, TheInfoViewListsTheSourcesOnceWithTheirEvents) {
  // One source of each sort: a loaded run, a loaded merge, an id in the runs' range that is not
  // loaded, and an id in neither range.
  SMergeData data(CBaseMerge::kTypePoints, {}, {kRun1, kSeries, 0x40000777, 0x123});
  auto v = data.live.OpenNamed("lgView_MergeInfo", Params({{"UniqueID", std::to_string(static_cast<uint32_t>(kOmnium))}}));
  ASSERT_TRUE(v);
  const auto& def = v->reader.Definition();
  ASSERT_EQ(def.columns.size(), 2u);
  EXPECT_EQ(def.columns[0].m_sKey, "lgHeader_ShortName");
  EXPECT_EQ(def.columns[0].m_nWidth, 5);
  EXPECT_EQ(def.columns[0].m_nGroup, CZBColumn::kNoGroup);
  EXPECT_EQ(def.columns[1].m_nWidth, 200);
  // The source ids serve as row keys, and the rows stand in source order, not sorted by id.
  EXPECT_EQ(v->Keys(), (std::vector<uint32_t>{0x40000001, 0x20000002, 0x40000777, 0x123}));
  EXPECT_EQ(v->Row(kRun1)->cells[0].strText, "R1.");
  EXPECT_EQ(v->Row(kRun1)->cells[1].strText, "Spring Cup - Heat 1");
  EXPECT_EQ(v->Row(kSeries)->cells[0].strText, "M2.");
  EXPECT_EQ(v->Row(kSeries)->cells[1].strText, "Spring Cup - Series");
  // A source the data does not hold, and an id of neither kind.
  EXPECT_EQ(v->Row(0x40000777)->cells[0].strText, "R3.");
  EXPECT_EQ(v->Row(0x40000777)->cells[1].strText, "");
  EXPECT_EQ(v->Row(0x123)->cells[0].strText, "");

  // The merge's sources change: the view keeps its rows and sends nothing.
  data.live.Deliver(MSG_MERGE_MODIFIED, [](CMessage& m) {
    // Starts from the same record the client was loaded with, so that the sources are what changes
    // for the view.
    auto p = MergeSnapshot(CBaseMerge::kTypePoints).merges[0];
    p->SetSources({kRun2, kSeries});
    p->Serialize(m, false);
  });
  // Makes sure the change has reached the client's data; otherwise the silence checked next would
  // prove nothing.
  ASSERT_EQ(data.live.client.data.FindMerge(kOmnium)->GetSources(), (std::vector<int32_t>{kRun2, kSeries}));
  EXPECT_TRUE(v->Pump().empty());
  EXPECT_EQ(v->pView->GetRows().GetCount(), 4);
  EXPECT_EQ(v->Row(kSeries)->cells[0].strText, "M2.");

  // Opened again it numbers the new sources; a name past 254 characters shows nothing.
  data.live.Deliver(MSG_MERGE_MODIFIED, [](CMessage& m) {
    auto p = MergeSnapshot(CBaseMerge::kTypePoints).merges[1];
    // "Spring Cup - " takes 13 characters, so the full text would have 263. It is dropped whole,
    // as the empty cell below shows.
    p->SetName(std::string(250, 'n'));
    p->Serialize(m, false);
  });
  auto again = data.live.OpenNamed("lgView_MergeInfo", Params({{"UniqueID", std::to_string(static_cast<uint32_t>(kOmnium))}}));
  // A newly opened view numbers by the place in the current source list: run 2, formerly second,
  // is now the first source.
  EXPECT_EQ(again->Row(kRun2)->cells[0].strText, "R1.");
  EXPECT_EQ(again->Row(kRun2)->cells[1].strText, "Spring Cup - Heat 2");
  EXPECT_EQ(again->Row(kSeries)->cells[1].strText, "");
  auto none = data.live.OpenNamed("lgView_MergeInfo", Params({{"UniqueID", "7"}}));
  EXPECT_TRUE(none->reader.Definition().columns.empty());
  EXPECT_TRUE(none->reader.Rows().empty());
}

}  // namespace
