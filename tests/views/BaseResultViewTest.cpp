// The base of the result views: its options, the run it finds and observes, nothing sent while
// the run's table loads, the run forgotten when its table goes, and the shared result column
// sets with their cells as a console decodes them (rows with and without a result row).
#include "views/BaseResultView.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dataclient/DataTestSupport.h"
#include "foundation/Languages.h"
#include "foundation/TextEnvironment.h"
#include "results/DriverResult.h"
#include "results/LapRow.h"
#include "results/ResultRow.h"
#include "results/ResultTable.h"
#include "results/SectionResult.h"
#include "results/TheMatrix.h"
#include "tests/results/ResultsTestSupport.h"
#include "views/BaseStandIns.h"
#include "views/ViewTestSupport.h"

using namespace viewtest;

namespace {

constexpr int64_t S = 1000000;
constexpr int64_t kT = 50000 * S;
constexpr uint32_t kRunId = 0x40000001;
constexpr uint32_t kStarted = 1u << 16;
const CModuleAddress kConsole(0x30, 77, 0x0A0B);
enum : int32_t { kLine = 1, kSplit = 2, kOther = 3 };

int PackageDecimals() { return TextEnvTimeDecimals(1); }

// The run's table, with what a test needs to set by hand.
class CTestTable : public CResultTable {
 public:
  using CResultTable::CResultTable;
  void SetTrack(CBaseTrack* pTrack) { m_pTrack = pTrack; }
  void SetLoading(bool b) { m_bLoading = b; }
  void SetSectionBests(std::vector<CSectionResult*> bests) { m_sectionBests = std::move(bests); }
  // As a table whose run's passings are already in: the first observer hears the rows at once.
  void AddObserver(CResultsObserver* pObserver) override {
    CResultTable::AddObserver(pObserver);
    if (m_bTellAtOnce) CResultsSubject::NotifyRows(kChangeAll, 0);
  }
  bool m_bTellAtOnce = false;
};

// A row with every shared cell set after its own key cell.
class CTestResultRow : public CBaseResultViewRow {
 public:
  CTestResultRow(uint32_t nKey, CBaseResultView* pView, CResultRow* pResultRow, const CLapRow* pLap, bool bShowWatched)
      : CBaseResultViewRow(nKey, pView, pResultRow), m_pLap(pLap), m_bShowWatched(bShowWatched) {}
  void Fill(CViewData*) override {
    Clear();
    AddDWordCell(m_nKey);
    AddLaptimeCells(kAttributeBestLapOnly);
    AddSectionCells(m_bShowWatched, 0, 0);
    AddBestSectionCells(0, 0);
    AddCourseSectionCells(m_pLap, 0, 0);
    AddDriverCells();
  }
  const CLapRow* m_pLap;
  bool m_bShowWatched;
};

// A result view with all shared column sets, whose rows are the result rows it is given (and
// one row without a result row); it builds them when the table has its passings.
class CTestResultView : public CBaseResultView {
 public:
  CTestResultView(CBaseModule* pModule, CViewData* pData, std::vector<CResultRow*> rows = {}, const CLapRow* pLap = nullptr)
      : CBaseResultView(pModule, pData), m_resultRows(std::move(rows)), m_pLap(pLap) {}
  void Generate() override {
    m_bFound = GenerateBase();
    AddColumnGroup("lgLabel_Own_Columns");
    AddColumn(kCellDWord, "lgHeader_Key", 40, 1, true, false);
    AddLaptimeColumns();
    AddSectionColumns();
    AddBestSectionColumns();
    AddCourseSectionColumns();
    AddDriverColumns();
    if (m_pRun && !m_pRun->IsLoading()) Build();
  }
  void OnRows(int32_t nKind, CResultsSubject*, int64_t) override {
    if (nKind != kChangeAll) return;
    m_nColumnsAtRows = GetColumns().GetCount();
    m_nSortAtRows = m_nSortMethod;
    Build();
    BroadcastRows(kChangeAll, GetRows());
  }
  void Build() {
    DeleteAllRows();
    uint32_t nKey = 1;
    for (CResultRow* pRow : m_resultRows) Add(new CTestResultRow(nKey++, this, pRow, m_pLap, m_bShowWatched));
    Add(new CTestResultRow(nKey, this, nullptr, nullptr, m_bShowWatched));
  }
  void Add(CBaseViewRow* pRow) {
    pRow->Fill(m_pData);
    AddRow(pRow);
  }
  std::vector<CResultRow*> m_resultRows;
  const CLapRow* m_pLap;
  bool m_bShowWatched = true;
  bool m_bFound = false;
  int m_nColumnsAtRows = -1;
  int m_nSortAtRows = -1;
};

// A data client to build the table over, the views' data holding the table under kRunId, and
// a run with a track of three sections for the result rows.
struct SFixture {
  explicit SFixture(uint8_t nRunType = CBaseRun::kTypeRace) {
    auto p = std::make_unique<CTestTable>(&module, &client.data);
    p->SetId(static_cast<int32_t>(kRunId));
    p->SetType(nRunType);
    p->SetTrack(&run.track);
    pTable = p.get();
    data.m_runs[kRunId] = std::move(p);
  }
  // Timelines line, split and another; sections line to split (speed and time), split to line
  // (watched, time) and a third never passed (speed), all on the course; or other flags.
  void AddSections(uint8_t nFirstOrder = 0, std::vector<uint8_t> flags = {0x12, 0x04, 0x02}) {
    run.AddTimeline(kLine, 0, CResultRow::kTimelineLapLine);
    run.AddTimeline(kSplit, 1, 0);
    run.AddTimeline(kOther, 2, 0);
    CBaseSection& a = run.AddSection(1, nFirstOrder, 0, 0.2, kLine, kSplit, flags[0]);
    CBaseSection& b = run.AddSection(2, nFirstOrder + 1, 1, 0.3, kSplit, kLine, flags[1]);
    CBaseSection& c = run.AddSection(3, nFirstOrder + 2, 2, 0.1, kSplit, kOther, flags[2]);
    a.SetShortName("S1");
    b.SetShortName("S2");
    c.SetShortName("S3");
    for (CBaseSection* pSection : {&a, &b, &c}) run.track.GetSectionList(2).Add(pSection);
  }
  std::unique_ptr<CTestResultView> Open(const CParameters& params, std::vector<CResultRow*> rows = {},
                                        const CLapRow* pLap = nullptr) {
    auto pView = std::make_unique<CTestResultView>(&module, &data, std::move(rows), pLap);
    pView->Open(params, "lgView_Results");
    return pView;
  }
  // Subscribes a console and applies the definition and whatever the view sends at once.
  void Subscribe(CTestResultView& view) {
    CClient* pClient = view.AddClient(kConsole, 3);
    view.SendDefinition(*pClient);
    view.SendAll(*pClient);
    Pump();
  }
  void Pump() {
    for (auto& p : module.Take()) reader.Apply(*p);
  }
  // The cells of the row with that key by column key; the course sections' (group 4), whose
  // keys are those of the sections, as "course:" and the key.
  std::map<std::string, SCell> Cells(uint32_t nKey) const {
    std::map<std::string, SCell> cells;
    const SRow& row = reader.Rows().at(nKey);
    for (size_t i = 0; i < reader.Definition().columns.size(); ++i) {
      const CZBColumn& column = reader.Definition().columns[i];
      cells[(column.m_nGroup == 4 ? "course:" : "") + column.m_sKey] = row.cells.at(i);
    }
    return cells;
  }

  datactest::SClient client;
  CViewTestModule module;
  resultstest::CTestRun run;
  CCategoryTestData data;
  CTestTable* pTable = nullptr;
  CViewReader reader;
};

CParameters Params(std::initializer_list<std::pair<const char*, const char*>> values) {
  CParameters params;
  for (const auto& [pszKey, pszValue] : values) params.Set(pszKey, pszValue);
  return params;
}

TEST(BaseResultViewTest, OptionsDecimalsAndTheSortMethod) {
  const std::string strRun = std::to_string(kRunId);
  const struct {
    const char* pszName;
    uint8_t nRunType;
    std::vector<std::pair<const char*, std::string>> params;
    int nSection, nSpeed, nSort;
    uint32_t nFilter;
  } kCases[] = {
      {"defaults of a race", 2, {}, PackageDecimals(), 1, 0, 0xFFFFFFFF},
      {"decimals in range", 2, {{"SectionDecimals", "2"}, {"SpeedDecimals", "0"}}, 2, 0, 0, 0xFFFFFFFF},
      {"SectionDecimals 7 takes the installation's", 2, {{"SectionDecimals", "7"}}, PackageDecimals(), 1, 0, 0xFFFFFFFF},
      {"SpeedDecimals 9 too, not its own default", 2, {{"SpeedDecimals", "9"}}, PackageDecimals(), PackageDecimals(), 0,
       0xFFFFFFFF},
      {"decimals (NULL) are absent", 2, {{"SpeedDecimals", "(NULL)"}}, PackageDecimals(), 1, 0, 0xFFFFFFFF},
      {"SortType 1 with a filter", 2, {{"SortType", "1"}, {"CategoryFilter", "5"}}, PackageDecimals(), 1, 3, 5},
      {"SortType 0 with a filter", 2, {{"SortType", "0"}, {"CategoryFilter", "5"}}, PackageDecimals(), 1, 2, 5},
      {"SortType 2 with a filter stays", 2, {{"SortType", "2"}, {"CategoryFilter", "5"}}, PackageDecimals(), 1, 2, 5},
      {"SortType 7 follows the run type", 0, {{"SortType", "7"}}, PackageDecimals(), 1, 1, 0xFFFFFFFF},
      {"SortType -1 follows the run type", 2, {{"SortType", "-1"}, {"CategoryFilter", "4"}}, PackageDecimals(), 1, 2, 4},
      {"no SortType, time trial with a filter", 3, {{"CategoryFilter", "5"}}, PackageDecimals(), 1, 2, 5},
      {"no SortType, practice", 0, {}, PackageDecimals(), 1, 1, 0xFFFFFFFF},
      {"no SortType, qualifying with a filter", 1, {{"CategoryFilter", "5"}}, PackageDecimals(), 1, 3, 5},
      {"no SortType, unknown run type", 9, {{"CategoryFilter", "5"}}, PackageDecimals(), 1, 2, 5},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszName);
    SFixture f(c.nRunType);
    CParameters params;
    params.Set("UniqueID", strRun);
    for (const auto& [pszKey, strValue] : c.params) params.Set(pszKey, strValue);
    auto pView = f.Open(params);
    EXPECT_TRUE(pView->m_bFound);
    EXPECT_EQ(pView->GetRun(), f.pTable);
    EXPECT_EQ(pView->GetDecimals(CBaseResultView::kSectionDecimals), c.nSection);
    EXPECT_EQ(pView->GetDecimals(CBaseResultView::kSpeedDecimals), c.nSpeed);
    EXPECT_EQ(pView->m_nSortMethod, c.nSort);
    EXPECT_EQ(pView->m_nCategoryFilter, c.nFilter);
    EXPECT_TRUE(f.pTable->CResultsSubject::HasObserver(pView.get()));
  }
}

TEST(BaseResultViewTest, WithoutARunTheDefinitionGoesAndNoRows) {
  for (const char* pszId : {"", "1073741833", "2147483649"}) {  // absent, no such run, an event
    SCOPED_TRACE(pszId);
    SFixture f;
    auto pView = f.Open(*pszId ? Params({{"UniqueID", pszId}, {"CategoryFilter", "5"}}) : CParameters());
    EXPECT_FALSE(pView->m_bFound);
    EXPECT_EQ(pView->GetRun(), nullptr);
    EXPECT_EQ(pView->m_nCategoryFilter, CBaseResultView::kNoCategoryFilter);
    EXPECT_EQ(f.pTable->CResultsSubject::GetObserverCount(), 0);
    f.Subscribe(*pView);
    EXPECT_TRUE(f.reader.IsDefined());
    EXPECT_TRUE(f.reader.Messages().empty());
    // The column sets without a track: their groups and the driver columns.
    EXPECT_EQ(f.reader.Definition().groups.size(), 6u);
    EXPECT_EQ(f.reader.Definition().columns.size(), 1u + 7u + 24u);
  }
}

TEST(BaseResultViewTest, RowsWaitUntilTheTableHasItsPassings) {
  SFixture f;
  f.pTable->SetLoading(true);
  auto pView = f.Open(Params({{"UniqueID", "1073741825"}}));
  f.Subscribe(*pView);
  EXPECT_TRUE(f.reader.IsDefined());
  EXPECT_TRUE(f.reader.Messages().empty());
  EXPECT_EQ(pView->GetRows().GetCount(), 0);

  f.pTable->SetLoading(false);
  f.pTable->CResultsSubject::NotifyRows(kChangeAll, 5);
  f.Pump();
  ASSERT_EQ(f.reader.Messages().size(), 1u);
  EXPECT_EQ(f.reader.Messages()[0].nId, MSG_VIEW_ROWS);
  EXPECT_EQ(f.reader.Rows().size(), 1u);

  // A later console gets every row at once.
  CViewReader late;
  CClient* pClient = pView->AddClient(CModuleAddress(0x31, 78, 0x0A0B), 9);
  pView->SendDefinition(*pClient);
  pView->SendAll(*pClient);
  for (auto& p : f.module.Take()) late.Apply(*p);
  EXPECT_EQ(late.Rows().size(), 1u);

  // The view leaves the table when it goes.
  pView.reset();
  EXPECT_EQ(f.pTable->CResultsSubject::GetObserverCount(), 0);
}

TEST(BaseResultViewTest, ATableThatTellsItsRowsAtOnceFindsTheViewComplete) {
  SFixture f;
  f.AddSections();
  f.pTable->m_bTellAtOnce = true;
  auto pView = f.Open(Params({{"UniqueID", "1073741825"}, {"SortType", "1"}}));
  // The notification came with the columns and the order in place.
  EXPECT_EQ(pView->m_nColumnsAtRows, pView->GetColumns().GetCount());
  EXPECT_EQ(pView->m_nSortAtRows, CBaseResultView::kSortBestLap);
  f.Subscribe(*pView);
  ASSERT_EQ(f.reader.Messages().size(), 1u);
  EXPECT_EQ(f.reader.Rows().size(), 1u);
}

TEST(BaseResultViewTest, AChangedRunPicksTheOrderAgainAndAGoneTableIsForgotten) {
  SFixture f(CBaseRun::kTypePractice);
  auto pView = f.Open(Params({{"UniqueID", "1073741825"}}));
  EXPECT_EQ(pView->m_nSortMethod, CBaseResultView::kSortBestLap);
  f.pTable->SetType(CBaseRun::kTypeRace);
  f.pTable->CResultsSubject::NotifyRun(kChangeModified, 6);
  EXPECT_EQ(pView->m_nSortMethod, CBaseResultView::kSortResult);

  // The table goes first: the view forgets it, sends nothing, and leaves nothing to detach.
  f.data.m_runs.clear();
  EXPECT_EQ(pView->GetRun(), nullptr);
  f.Subscribe(*pView);
  EXPECT_TRUE(f.reader.Messages().empty());
  pView->OnRun(kChangeModified, nullptr, 7);
  pView.reset();
}

TEST(BaseResultViewTest, SectionColumnsByFlagsAndBestSectionKeys) {
  SFixture f;
  f.AddSections(1, {0x12, 0x02, 0x00});  // order numbers 1, 2, 3
  auto pView = f.Open(Params({{"UniqueID", "1073741825"}}));
  f.Subscribe(*pView);
  std::vector<std::string> keys, captions;
  std::vector<int> types;
  for (const CZBColumn& c : f.reader.Definition().columns) {
    if (c.m_nGroup < 2 || c.m_nGroup > 4) continue;  // the section, best-section and course-section sets
    keys.push_back(c.m_sKey);
    captions.push_back(c.m_sCaption);
    types.push_back(c.m_nType);
  }
  const std::string strTm = CLanguages::GetInstance().Translate("lgHeader_Tm");
  const std::string strBest = CLanguages::GetInstance().Translate("lgLabel_Best");
  EXPECT_EQ(keys, (std::vector<std::string>{"lgHeader_Sec_1", "lgHeader_Sec_Tm_1", "lgHeader_Sec_2", "lgHeader_Sec_3",
                                            "lgHeader_SecBest_0", "lgHeader_SecBest_Tm_1", "lgHeader_SecBest_1",
                                            "lgHeader_SecBest_2", "lgHeader_Sec_1", "lgHeader_Sec_Tm_1",
                                            "lgHeader_Sec_2", "lgHeader_Sec_3"}));
  // Flags 0x12 give a speed and a time column, 0x02 a speed, 0 a time.
  EXPECT_EQ(types, (std::vector<int>{kCellDouble, kCellTime, kCellDouble, kCellTime, kCellDouble, kCellTime, kCellDouble,
                                     kCellTime, kCellDouble, kCellTime, kCellDouble, kCellTime}));
  EXPECT_EQ(captions[0], "S1");
  EXPECT_EQ(captions[1], "S1 " + strTm);
  EXPECT_EQ(captions[4], "S1 " + strBest);
  EXPECT_EQ(captions[5], "S1 " + strBest + " " + strTm);
  // The row without a result row still fills every column (the reader decoded it).
  ASSERT_EQ(f.reader.Rows().size(), 1u);
  const auto cells = f.Cells(1);
  EXPECT_EQ(cells.at("lgHeader_Sec_Tm_1").nValue, kNoTimeValue);
  EXPECT_EQ(cells.at("lgHeader_Sec_Tm_1").nAttribute, CBaseResultViewRow::kAttributeNoResult);
  EXPECT_EQ(cells.at("lgHeader_Sec_3").nValue, kNoTimeValue);
  EXPECT_EQ(cells.at("lgHeader_Sec_2").strText, "");
}

// A result row with one lap over the line and the split, and a second row of another
// competitor: both views (show-watched on and off) read the same results.
struct SRowsFixture : SFixture {
  SRowsFixture() {
    AddSections();
    matrix.SetDefaults();
    competitor.SetId(7);
    competitor.SetDriver(0, "Anna");
    competitor.SetDriver(1, "Ben");
    row = std::make_unique<CResultRow>(&run, &competitor, &matrix, &clients);
    Pass(kLine, kT);
    Pass(kSplit, kT + 10 * S);
    pLap = Pass(kLine, kT + 30 * S);
    Pass(kSplit, kT + 40 * S);
    Pass(kLine, kT + 62 * S);
  }
  CLapRow* Pass(int32_t nTimeline, int64_t nTime) {
    auto p = resultstest::MakePassing(static_cast<int32_t>(passings.size() + 1), nTime);
    p->SetTimelineId(nTimeline);
    p->SetCompetitorId(7);
    passings.push_back(std::move(p));
    CObjectVector<CSectionResult> newBests;
    bool bMerged = false;
    return row->AddPassing(passings.back().get(), run.FindTimelineOf(nTimeline), kStarted, bMerged, newBests);
  }

  CTheMatrix matrix;
  CBaseCompetitor competitor;
  resultstest::CCaptureSender sender;
  CClientList clients{&sender};
  std::vector<std::unique_ptr<CBasePassing>> passings;
  std::unique_ptr<CResultRow> row;
  CLapRow* pLap = nullptr;
};

TEST(BaseResultViewTest, CellsOfTheSharedSetsFromAResultRow) {
  for (bool bShowWatched : {true, false}) {
    SCOPED_TRACE(bShowWatched ? "watched shown" : "watched blank");
    SRowsFixture f;
    CSectionResult* pBest = f.row->GetBestSectionAt(0);
    ASSERT_NE(pBest, nullptr);
    f.pTable->SetSectionBests({pBest});
    auto pView = std::make_unique<CTestResultView>(&f.module, &f.data, std::vector<CResultRow*>{f.row.get()}, f.pLap);
    pView->m_bShowWatched = bShowWatched;
    pView->Open(Params({{"UniqueID", "1073741825"}, {"SpeedDecimals", "2"}, {"SectionDecimals", "1"}}), "lgView_Results");
    f.Subscribe(*pView);
    ASSERT_EQ(f.reader.Rows().size(), 2u);
    const auto cells = f.Cells(1);

    // Lap times: best 30 s in lap 1 (the 32 s lap second), the attribute 19 on the best time only.
    EXPECT_EQ(cells.at("lgHeader_BestTm").nValue, 30 * S);
    EXPECT_EQ(cells.at("lgHeader_BestTm").nAttribute, 19);
    EXPECT_EQ(cells.at("lgHeader_In_Lap").nValue, 1);
    EXPECT_EQ(cells.at("lgHeader_In_Lap").nAttribute, 0);
    EXPECT_EQ(cells.at("lgHeader_2nd_Best").nValue, 32 * S);
    EXPECT_EQ(cells.at("lgHeader_2nd_Lap").nValue, 2);

    // Current sections: S1 entered again at the last line passing (open, no time), S2 took
    // 22 s (watched: its text blank unless shown).
    EXPECT_EQ(cells.at("lgHeader_Sec_Tm_0").nValue, kNoTimeValue);
    EXPECT_EQ(cells.at("lgHeader_Sec_1").nValue, 22 * S);
    EXPECT_EQ(cells.at("lgHeader_Sec_1").strText.empty(), !bShowWatched);

    // Best sections: S1 10 s, the run's best of it (attribute 4 on both cells), its speed text
    // with the view's two decimals; S2 20 s, not the run's best.
    const SCell& speed = cells.at("lgHeader_SecBest_0");
    EXPECT_GT(speed.dValue, 0.0);
    char sz[32];
    std::snprintf(sz, sizeof sz, "%0.2f", speed.dValue);
    EXPECT_EQ(speed.strText, sz);
    EXPECT_EQ(speed.nAttribute, CBaseResultView::kAttributeRunBest);
    EXPECT_EQ(cells.at("lgHeader_SecBest_Tm_0").nValue, 10 * S);
    EXPECT_EQ(cells.at("lgHeader_SecBest_Tm_0").nAttribute, CBaseResultView::kAttributeRunBest);
    EXPECT_EQ(cells.at("lgHeader_SecBest_1").nValue, 20 * S);
    EXPECT_EQ(cells.at("lgHeader_SecBest_1").nAttribute, 0);

    // The first lap's course sections, never blanked.
    EXPECT_EQ(cells.at("course:lgHeader_Sec_Tm_0").nValue, 10 * S);
    EXPECT_EQ(cells.at("course:lgHeader_Sec_1").nValue, 20 * S);
    EXPECT_FALSE(cells.at("course:lgHeader_Sec_1").strText.empty());

    // Drivers: driver 0 drove both laps, driver 1 has a result without laps, driver 2 none.
    EXPECT_EQ(cells.at("lgHeader_Driver_Name_0").strText, "Anna");
    EXPECT_EQ(cells.at("lgHeader_Driver_Laps_0").nValue, 2);
    EXPECT_EQ(cells.at("lgHeader_Driver_BestTm_0").nValue, 30 * S);
    EXPECT_EQ(cells.at("lgHeader_Driver_Best_In_Lap_0").nValue, 1);
    EXPECT_EQ(cells.at("lgHeader_Driver_Name_1").strText, "Ben");
    EXPECT_EQ(cells.at("lgHeader_Driver_Laps_1").nValue, 0);
    EXPECT_EQ(cells.at("lgHeader_Driver_Name_2").strText, "");
    EXPECT_EQ(cells.at("lgHeader_Driver_BestTm_2").nValue, kNoTimeValue);

    // The row without a result row: the same cells, empty.
    const auto empty = f.Cells(2);
    EXPECT_EQ(empty.at("lgHeader_BestTm").nValue, kNoTimeValue);
    EXPECT_EQ(empty.at("lgHeader_Sec_0").strText, "");
    EXPECT_EQ(empty.at("lgHeader_Sec_2").nAttribute, CBaseResultViewRow::kAttributeNoResult);
    EXPECT_EQ(empty.at("course:lgHeader_Sec_Tm_0").nValue, kNoTimeValue);
    EXPECT_EQ(empty.at("lgHeader_Driver_Laps_0").nValue, 0);
  }
}

TEST(BaseResultViewTest, RowsOfAGoneTableForgetItsRowsAndKeepTheirShape) {
  SRowsFixture f;
  auto pView = std::make_unique<CTestResultView>(&f.module, &f.data, std::vector<CResultRow*>{f.row.get()}, nullptr);
  pView->Open(Params({{"UniqueID", "1073741825"}}), "lgView_Results");
  f.Subscribe(*pView);
  auto* pRow = static_cast<CBaseResultViewRow*>(pView->FindRow(1));
  ASSERT_EQ(pRow->GetResultRow(), f.row.get());

  f.data.m_runs.clear();
  EXPECT_EQ(pView->GetRun(), nullptr);
  EXPECT_EQ(pRow->GetResultRow(), nullptr);
  // Refilled without the table and its track, every row still matches the columns.
  for (CBaseViewRow* p : pView->GetRows()) p->Fill(&f.data);
  pView->BroadcastRows(kChangeModified, pView->GetRows());
  f.Pump();
  EXPECT_EQ(f.Cells(1).at("lgHeader_SecBest_Tm_0").nValue, kNoTimeValue);
}

TEST(BaseResultViewTest, OneSectionCell) {
  SRowsFixture f;
  auto pView = f.Open(Params({{"UniqueID", "1073741825"}}));
  CSectionResult* pResult = f.row->GetBestSectionAt(0);
  ASSERT_NE(pResult, nullptr);
  pResult->SetMark(CSectionResult::kMarkPersonalBest);
  char szSpeed[32], szTime[32];
  std::snprintf(szSpeed, sizeof szSpeed, "%0.1f", pResult->GetSpeed());
  FormatTime(szTime, sizeof szTime, 10 * S, true, 1, false, 0, 0);
  const struct {
    const char* pszName;
    bool bResult, bSpeed, bStopped;
    uint8_t nAttribute;
    const char* pszText;
    std::string strText;
    uint8_t nAttributeOut;
  } kCases[] = {
      {"no result, speed", false, true, false, 2, nullptr, "", 15},
      {"no result, time with a text", false, false, false, 2, "n/a", "n/a", 15},
      {"the result's own mark", true, false, false, 255, nullptr, szTime, CSectionResult::kMarkPersonalBest},
      {"speed with one decimal", true, true, false, 1, nullptr, szSpeed, 1},
      {"stopped", true, false, true, 0, nullptr, "STOP", 0},
      {"stopped with an empty text", true, true, true, 0, "", "", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszName);
    pResult->SetStopped(c.bStopped);
    CTestResultRow row(1, pView.get(), f.row.get(), nullptr, true);
    row.AddSectionCell(c.bResult ? pResult : nullptr, c.bSpeed, 1, c.nAttribute, c.pszText);
    SDefinition def;
    CZBColumn column;
    column.m_nType = c.bSpeed ? kCellDouble : kCellTime;
    def.columns.push_back(column);
    auto pBuffer = BufferOf(row.GetData(), row.GetLength());
    std::vector<SCell> cells;
    std::string why;
    ASSERT_TRUE(DecodeCells(*pBuffer, def, cells, why)) << why;
    EXPECT_EQ(cells[0].nAttribute, c.nAttributeOut);
    EXPECT_EQ(cells[0].strText, c.strText);
    EXPECT_EQ(cells[0].nValue, c.bResult || c.bSpeed ? (c.bSpeed ? 0 : 10 * S) : kNoTimeValue);
  }
}

}  // namespace
