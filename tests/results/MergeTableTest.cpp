// The merged classification's steps, driven message by message on the test's thread: the
// Result Manager runs directly, the test plays the Data Manager (its waited loads come back
// without an answer, so every container is there and empty until the test's broadcasts fill
// it), delivers the refresh steps the module posts to itself and ticks the timer.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "model/BaseCategory.h"
#include "model/BaseCompetitor.h"
#include "model/BaseMerge.h"
#include "model/BaseMergeRow.h"
#include "model/BaseRun.h"
#include "results/MergeTable.h"
#include "results/ResultTable.h"
#include "tests/results/ResultManagerTestSupport.h"

namespace {

using rmtest::Console;
using rmtest::kSelf;
using rmtest::SManager;
using rmtest::SSeen;

constexpr int32_t kTrack = 0;
// The hexadecimal literal is unsigned and too large for int32_t, so the cast states the
// conversion; the id is negative as a signed number.
constexpr int32_t kEvent = static_cast<int32_t>(0x80000001);
constexpr int32_t kNoTrackEvent = static_cast<int32_t>(0x80000002);
constexpr int32_t kRun1 = 0x40000001;
constexpr int32_t kRun2 = 0x40000002;
constexpr int32_t kLoneRun = 0x40000003;
constexpr int32_t kMerge = 0x20000001;
constexpr int32_t kSourceMerge = 0x20000002;
// A request travels with this bit set. The commit must clear it and set kCalculated, which the
// first test checks with both bits in one mask.
constexpr uint8_t kCalculate = 0x02;
constexpr uint8_t kCalculated = 0x04;

// Sources are listed in the order given, and the tests rely on that order for loading and for the
// committed list. For {0x40000001} the text is <MERGE><RESULTS
// id='40000001'/><COLLECTOR/></MERGE>.
std::string Definition(const std::vector<int32_t>& sources, const std::string& strCollector = "<COLLECTOR/>") {
  std::string s = "<MERGE>";
  for (int32_t nId : sources) {
    char sz[40];
    // The cast gives %X the unsigned value it expects. The longest element is 24 characters plus
    // the terminator, well inside the 40 bytes.
    std::snprintf(sz, sizeof sz, "<RESULTS id='%X'/>", static_cast<unsigned>(nId));
    s += sz;
  }
  return s + strCollector + "</MERGE>";
}

// The start snapshot and the later request both build their record here, so the two differ only in
// their flags unless a test changes the type.
std::unique_ptr<CBaseMerge> MergeRecord(const std::string& strDefinition, uint8_t nFlags) {
  auto p = datactest::Merge(kMerge, "Omnium");
  p->SetEventId(kEvent);
  p->SetType(2);
  p->SetFlags(nFlags);
  p->GetParameters().Set("XML", strDefinition);
  return p;
}

// A calculation runs through the fixture in a fixed order: Calculate, Refresh, then for each run
// source Competitors, Passings and Refresh with the run's id. Category steps come in between when
// there are categories, and Tick moves those on.
struct SMergeFixture {
  SManager m;
  // Category hands out ids from here upwards, so the latest id given is always nNextCategory - 1.
  int32_t nNextCategory = 100;

  explicit SMergeFixture(const std::string& strDefinition) {
    datactest::SSnapshot snapshot;
    snapshot.tracks.push_back(datactest::Track(kTrack, "Oval"));
    auto pEvent = datactest::Event(kEvent, "Spring Cup");
    pEvent->SetTrackId(kTrack);
    snapshot.events.push_back(std::move(pEvent));
    auto pLoneEvent = datactest::Event(kNoTrackEvent, "Nowhere");
    // The snapshot has no track 77. kLoneRun belongs to this event, which makes it a run that
    // exists but has no track.
    pLoneEvent->SetTrackId(77);
    snapshot.events.push_back(std::move(pLoneEvent));
    for (int32_t nRun : {kRun1, kRun2, kLoneRun}) {
      auto pRun = datactest::RunRecord(nRun, "Heat", 0x0004);
      pRun->SetEventId(nRun == kLoneRun ? kNoTrackEvent : kEvent);
      pRun->SetType(2);
      snapshot.runs.push_back(std::move(pRun));
    }
    snapshot.merges.push_back(MergeRecord(strDefinition, 0));
    auto pSource = datactest::Merge(kSourceMerge, "Heats");
    pSource->SetEventId(kEvent);
    pSource->SetType(3);
    // Already flagged as calculated, so this merge can serve as a source without a calculation of
    // its own.
    pSource->SetFlags(kCalculated);
    snapshot.merges.push_back(std::move(pSource));
    m.Start(snapshot);
  }

  CMergeTable& Table() { return *dynamic_cast<CMergeTable*>(m.Data().FindMerge(kMerge)); }
  // The console's request: 0x02 set; the Data Manager's broadcast brings it.
  void Calculate(const std::string& strDefinition) {
    m.FromDataManager(MSG_MERGE_MODIFIED, [&](CMessage& msg) { MergeRecord(strDefinition, kCalculate)->Serialize(msg, false); });
  }
  // The step the module posted to itself.
  void Refresh(int64_t nValue = 0) {
    // The value is 0 for the first step after a request and the run's id for the step that follows
    // a run's rows.
    m.Receive(kSelf, MSG_RESULT_MERGE_REFRESH, [=](CMessage& msg) { msg.WriteInt(kMerge).WriteInt64(nValue); });
  }
  void Tick(int n = 1) {
    for (int i = 0; i < n; ++i) m.Module().OnTimer();
  }
  // Broadcasts of the Data Manager.
  int32_t Category(int32_t nOwner, const std::string& strName) {
    // The id is taken before the broadcast and returned, so a test can refer to the category
    // later. The owner may be a run or a merge.
    const int32_t nId = nNextCategory++;
    m.FromDataManager(MSG_CATEGORY_ADDED, [&](CMessage& msg) {
      msg.WriteInt(nOwner);
      CBaseCategory c;
      c.SetId(nId);
      c.SetName(strName);
      c.Serialize(msg, false);
    });
    return nId;
  }
  // Each rider is a registration and a category id, -1 meaning no category. Statuses and points go
  // by position; a list that is shorter, or left out, leaves the competitor's own default in
  // place.
  void Competitors(int32_t nRun, const std::vector<std::pair<std::string, int32_t>>& riders,
                   const std::vector<uint8_t>& statuses = {}, const std::vector<double>& points = {}) {
    m.FromDataManager(MSG_COMPETITOR_ADDED, [&](CMessage& msg) {
      msg.WriteInt(nRun).WriteInt(static_cast<int32_t>(riders.size()));
      // Ids come from the run's low byte and are raised before use: kRun1 gives 101, 102 and so
      // on, kRun2 gives 201, 202. Competitors of different runs therefore never share an id or
      // number here.
      int32_t nId = (nRun & 0xFF) * 100;
      for (size_t i = 0; i < riders.size(); ++i) {
        CBaseCompetitor c;
        c.SetId(++nId);
        c.SetNumber(std::to_string(nId));
        c.SetRegistration(riders[i].first);
        c.SetCategory(riders[i].second);
        if (i < statuses.size()) c.SetStatus(statuses[i]);
        if (i < points.size()) c.SetPoints(points[i]);
        c.Serialize(msg, false);
      }
    });
  }
  void Passings(int32_t nRun) {
    // The count of 0 answers with an empty list of passings. Tests send it after the competitors
    // and before the step carrying the run's id.
    m.FromDataManager(MSG_RUN_PASSINGS, [&](CMessage& msg) { msg.WriteInt(nRun).WriteInt(0); });
  }
  // The merge's categories as the Data Manager applied the module's records.
  void ApplyOwnCategoryRecords() {
    // Plays the Data Manager's reply: each category the module asked for is broadcast back under a
    // fresh id. Without it the category step keeps waiting. Only the name is taken over from the
    // sent record.
    for (const SSeen& s : m.SentTo(rmtest::kDataManager, MSG_CATEGORY_ADDED)) {
      CZBBuffer b;
      b.WriteBytes(s.payload.data(), static_cast<uint32_t>(s.payload.size()));
      b.Rewind();
      const int32_t nOwner = b.GetInt();
      CBaseCategory c;
      // The id stands before the fields and is taken off first, because Serialize reads only what
      // follows it. The id itself is not needed.
      b.GetInt();
      c.Serialize(b, true);
      if (nOwner == kMerge) Category(kMerge, c.GetName());
    }
  }
  // Counts since the last Clear, so tests clear after their set-up to count only what the
  // calculation sends.
  size_t Sent(uint16_t nId) { return m.SentTo(rmtest::kDataManager, nId).size(); }
  // The committed merge record: flags and sources.
  std::unique_ptr<CBaseMerge> Committed() {
    // Only the latest record counts if several were sent. Null means nothing was committed, so
    // callers check before using it.
    const std::vector<SSeen> sent = m.SentTo(rmtest::kDataManager, MSG_MERGE_MODIFIED);
    if (sent.empty()) return nullptr;
    CZBBuffer b;
    b.WriteBytes(sent.back().payload.data(), static_cast<uint32_t>(sent.back().payload.size()));
    b.Rewind();
    auto p = std::make_unique<CBaseMerge>();
    p->SetId(b.GetInt());
    p->Serialize(b, true);
    return p;
  }
  // The rows sent, in order.
  std::vector<std::unique_ptr<CBaseMergeRow>> RowRecordsSent() {
    std::vector<std::unique_ptr<CBaseMergeRow>> out;
    for (const SSeen& s : m.SentTo(rmtest::kDataManager, MSG_MERGE_ROWS_ADDED)) {
      CZBBuffer b;
      b.WriteBytes(s.payload.data(), static_cast<uint32_t>(s.payload.size()));
      b.Rewind();
      b.GetInt();
      // A message holds the merge's id, a count and then the rows, each led by its row id. Rows of
      // several messages are joined, and a failed read ends the loop even if the count promises
      // more.
      const int32_t nCount = b.GetInt();
      for (int32_t i = 0; i < nCount && !b.IsFailed(); ++i) {
        auto pRow = std::make_unique<CBaseMergeRow>();
        b.GetInt();
        pRow->Serialize(b, true);
        out.push_back(std::move(pRow));
      }
    }
    return out;
  }
  std::vector<std::string> RowsSent() {
    std::vector<std::string> out;
    for (const auto& pRow : RowRecordsSent()) out.push_back(pRow->GetRegistration());
    return out;
  }
};

TEST(MergeTableSteps, RowsThatArriveLaterAreReadOnceAndCommittedWithTheSourcesInOrder) {
  // kRun2 comes first, so its rows are supplied first. The two entries in the middle cannot be
  // loaded, and B rides in both runs, so four results must end as three rows.
  const std::string strDefinition = Definition({kRun2, kLoneRun, 0x40000099, kRun1}, "<COLLECTOR duplicate='registration' method='sum'/>");
  SMergeFixture f(strDefinition);
  f.Calculate(strDefinition);
  EXPECT_EQ(f.Table().GetStep(), CMergeTable::EStep::kOwnContainers);
  f.Refresh();
  // Neither run has categories: no category step to wait for; the first source's table loads.
  EXPECT_EQ(f.Table().GetStep(), CMergeTable::EStep::kSources);
  EXPECT_EQ(f.Sent(MSG_CATEGORY_ADDED), 0u);
  EXPECT_EQ(f.Sent(MSG_MERGE_MODIFIED), 0u);
  f.Competitors(kRun2, {{"A", -1}, {"B", -1}});
  f.Tick(3);
  EXPECT_EQ(f.Sent(MSG_MERGE_MODIFIED), 0u);
  f.Passings(kRun2);
  // Read on the table's notification; the step carries the run id.
  f.Refresh(kRun2);
  // Sources are taken one after another: kRun1 is answered only after the step for kRun2, which
  // also has to pass over the two entries between them.
  f.Competitors(kRun1, {{"B", -1}, {"C", -1}});
  f.Passings(kRun1);
  f.Refresh(kRun1);
  const auto pCommitted = f.Committed();
  ASSERT_NE(pCommitted, nullptr);
  EXPECT_EQ(pCommitted->GetFlags() & (kCalculate | kCalculated), kCalculated);
  // The run without a track and the unknown id are skipped but listed.
  EXPECT_EQ(pCommitted->GetSources(), (std::vector<int32_t>{kRun2, kLoneRun, 0x40000099, kRun1}));
  std::vector<std::string> rows = f.RowsSent();
  // The order in which rows are sent is not under test, so they are sorted before comparing.
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(f.Table().GetStep(), CMergeTable::EStep::kIdle);

  // The tables are no longer observed: loaded again for a console, they add nothing.
  f.m.Clear();
  ASSERT_EQ(f.m.Subscribe(Console(0), 1), MSG_SUBSCRIBE);
  // A console asking for the run's rows causes a new load, and the answers below look just like
  // those during the calculation. The idle merge must ignore them.
  f.m.Receive(Console(0), MSG_RESULT_ROWS, [](CMessage& msg) { msg.WriteInt(kRun1); });
  f.Passings(kRun1);
  f.Refresh(kRun1);
  f.Tick(2);
  EXPECT_EQ(f.Sent(MSG_MERGE_ROWS_ADDED), 0u);
  EXPECT_EQ(f.Sent(MSG_MERGE_MODIFIED), 0u);
}

TEST(MergeTableSteps, ARunDeletedBetweenItsRowsAndTheStepIsSkipped) {
  const std::string strDefinition = Definition({kRun1, kRun2});
  SMergeFixture f(strDefinition);
  f.Calculate(strDefinition);
  f.Refresh();
  f.Competitors(kRun1, {{"A", -1}});
  f.Passings(kRun1);
  // The run goes before the step that follows its rows arrives.
  f.m.FromDataManager(MSG_RUN_LIST, [](CMessage& msg) {
    // The list names kRun2 alone, so kRun1 is dropped; the assertion below confirms that before
    // the late step is delivered.
    msg.WriteInt(1);
    auto pRun = datactest::RunRecord(kRun2, "Heat", 0x0004);
    pRun->SetEventId(kEvent);
    pRun->SetType(2);
    pRun->Serialize(msg, false);
    msg.WriteUInt(0);
  });
  ASSERT_EQ(f.m.Data().FindRun(kRun1), nullptr);
  f.Refresh(kRun1);
  f.Competitors(kRun2, {{"B", -1}});
  f.Passings(kRun2);
  f.Refresh(kRun2);
  std::vector<std::string> rows = f.RowsSent();
  std::sort(rows.begin(), rows.end());
  // Both rows are expected: the vanished run neither stalls the chain nor takes A's row with it.
  EXPECT_EQ(rows, (std::vector<std::string>{"A", "B"}));
}

TEST(MergeTableSteps, OldCategoriesGoFirstThenTheSourcesCategoriesAreAwaitedOnTheTick) {
  const std::string strDefinition = Definition({kRun1, kRun2});
  SMergeFixture f(strDefinition);
  // Consoles follow the runs, so their categories are held; the merge holds three of its own.
  ASSERT_EQ(f.m.Subscribe(Console(0), 1), MSG_SUBSCRIBE);
  for (int32_t nRun : {kRun1, kRun2}) f.m.Receive(Console(0), MSG_RUN_SUBSCRIBE, [=](CMessage& msg) { msg.WriteInt(nRun); });
  f.m.Receive(Console(0), MSG_MERGE_SUBSCRIBE, [](CMessage& msg) { msg.WriteInt(kMerge); });
  // This is the run's category id. The merge gets its own Elite under another id later, but
  // competitors of kRun1 keep referring to this one.
  const int32_t nElite = f.Category(kRun1, "Elite");
  f.Category(kRun1, "Junior");
  f.Category(kRun2, "Elite");
  f.Category(kRun2, "Masters");
  std::vector<int32_t> old;
  for (const char* pszName : {"Old 1", "Old 2", "Old 3"}) old.push_back(f.Category(kMerge, pszName));
  f.m.Clear();

  f.Calculate(strDefinition);
  f.Refresh();
  // The three removals, and nothing else until the broadcast took them away.
  EXPECT_EQ(f.Sent(MSG_CATEGORY_REMOVED), 3u);
  EXPECT_EQ(f.Sent(MSG_CATEGORY_ADDED), 0u);
  f.Tick(5);
  EXPECT_EQ(f.Table().GetStep(), CMergeTable::EStep::kRemoving);
  for (int32_t nId : old)
    f.m.FromDataManager(MSG_CATEGORY_REMOVED, [=](CMessage& msg) { msg.WriteInt(kMerge).WriteInt(nId); });
  // The broadcasts alone do not advance the step; the tick notices that the merge holds no
  // categories any more.
  f.Tick();
  // One category per name, the first source's first.
  ASSERT_EQ(f.Sent(MSG_CATEGORY_ADDED), 3u);
  EXPECT_EQ(f.Table().GetStep(), CMergeTable::EStep::kCategories);
  f.Tick(10);
  EXPECT_EQ(f.Table().GetStep(), CMergeTable::EStep::kCategories);
  // Waiting ticks must not begin another refresh or send the categories again, so the count stays
  // at 1.
  EXPECT_EQ(f.Table().GetRefreshCount(), 1u);
  f.ApplyOwnCategoryRecords();
  f.Tick();
  EXPECT_EQ(f.Table().GetStep(), CMergeTable::EStep::kSources);
  f.Competitors(kRun1, {{"A", nElite}});
  f.Passings(kRun1);
  f.Refresh(kRun1);
  f.Competitors(kRun2, {{"B", -1}});
  f.Passings(kRun2);
  f.Refresh(kRun2);
  ASSERT_NE(f.Committed(), nullptr);
  EXPECT_EQ(f.RowsSent().size(), 2u);
}

TEST(MergeTableSteps, AStepThatWaitsTooLongStopsWithoutCommittingAndStartsAgain) {
  const std::string strDefinition = Definition({kRun1});
  SMergeFixture f(strDefinition);
  ASSERT_EQ(f.m.Subscribe(Console(0), 1), MSG_SUBSCRIBE);
  f.m.Receive(Console(0), MSG_RUN_SUBSCRIBE, [=](CMessage& msg) { msg.WriteInt(kRun1); });
  // One category is enough to make the calculation stop at the category step, which this test then
  // leaves unanswered.
  f.Category(kRun1, "Elite");
  f.m.Clear();
  f.Calculate(strDefinition);
  f.Refresh();
  ASSERT_EQ(f.Sent(MSG_CATEGORY_ADDED), 1u);
  // The Data Manager never answers: 30 s of ticks.
  f.Tick(149);
  EXPECT_EQ(f.m.CountLogs(CMergeTable::kLogLabel), 0u);
  f.Tick();
  EXPECT_EQ(f.m.CountLogs(CMergeTable::kLogLabel), 1u);
  EXPECT_EQ(f.Table().GetStep(), CMergeTable::EStep::kIdle);
  EXPECT_EQ(f.Sent(MSG_MERGE_MODIFIED), 0u);
  // Still flagged: the next tick starts again.
  f.Tick();
  EXPECT_EQ(f.Table().GetStep(), CMergeTable::EStep::kOwnContainers);
}

TEST(MergeTableSteps, EachResultBecomesACellWithItsCompetitorsPointsAndStatusText) {
  for (uint8_t nKind : {2, 3}) {
    SCOPED_TRACE(nKind == 2 ? "race merge" : "points merge");
    const std::string strDefinition = Definition({kRun1});
    SMergeFixture f(strDefinition);
    // The fixture's own Calculate sends type 2 only; this one sets the type under test, so the
    // same results run through both kinds.
    auto Calculate = [&] {
      f.m.FromDataManager(MSG_MERGE_MODIFIED, [&](CMessage& msg) {
        auto p = MergeRecord(strDefinition, kCalculate);
        p->SetType(nKind);
        p->Serialize(msg, false);
      });
    };
    Calculate();
    f.Refresh();
    f.Competitors(kRun1, {{"ok", -1}, {"one", -1}, {"dnf", -1}, {"dns", -1}, {"dq", -1}, {"two", -1}},
                  {0, 1, 3, 4, 5, 2}, {6, 5, 4, 3, 2, 1});
    f.Passings(kRun1);
    f.Refresh(kRun1);
    std::map<std::string, std::pair<std::string, double>> cells;
    // Cells are keyed by registration, so the checks do not depend on row order.
    for (const auto& pRow : f.RowRecordsSent()) {
      ASSERT_EQ(pRow->GetCells().GetCount(), 1);
      const CBaseMergeCell& cell = *pRow->GetCells().ElementAt(0);
      EXPECT_EQ(cell.GetId(), kRun1);
      cells[pRow->GetRegistration()] = {cell.GetStatusText(), cell.GetPoints()};
    }
    // Type 2 shows status texts and type 3 leaves them empty, while points are kept in both.
    // Status 1 has no text, and status 2 shows DQ just as 5 does.
    const bool bTexts = nKind == 2;
    EXPECT_EQ(cells["ok"], std::make_pair(std::string(), 6.0));
    EXPECT_EQ(cells["one"], std::make_pair(std::string(), 5.0));
    EXPECT_EQ(cells["dnf"], std::make_pair(std::string(bTexts ? "DNF" : ""), 4.0));
    EXPECT_EQ(cells["dns"], std::make_pair(std::string(bTexts ? "DNS" : ""), 3.0));
    EXPECT_EQ(cells["dq"], std::make_pair(std::string(bTexts ? "DQ" : ""), 2.0));
    EXPECT_EQ(cells["two"], std::make_pair(std::string(bTexts ? "DQ" : ""), 1.0));
  }
}

TEST(MergeTableSteps, AMergeSourceGivesItsRowsWithTheirPointsPositionsAndCategories) {
  struct SCase {
    const char* pszName;
    std::vector<double> competitorPoints;
    std::vector<double> expected;
  };
  // The source's total cells always hold 3 and 1. Row points of 12 and 7 win over them; with both
  // rows at 0 the totals are used instead.
  const SCase cases[] = {
      {"the source's competitors hold points: they count", {12, 7}, {12, 7}},
      {"first and last without points: the source's own values", {0, 0}, {3, 1}},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    const std::string strDefinition = Definition({kSourceMerge});
    SMergeFixture f(strDefinition);
    // A console follows the source merge, which holds two computed rows.
    ASSERT_EQ(f.m.Subscribe(Console(0), 1), MSG_SUBSCRIBE);
    f.m.Receive(Console(0), MSG_MERGE_SUBSCRIBE, [](CMessage& msg) { msg.WriteInt(kSourceMerge); });
    const int32_t nElite = f.Category(kSourceMerge, "Elite");
    f.m.FromDataManager(MSG_MERGE_ROWS_ADDED, [&](CMessage& msg) {
      msg.WriteInt(kSourceMerge).WriteInt(2);
      for (int i = 0; i < 2; ++i) {
        CBaseMergeRow row;
        row.SetRowId(i + 1);
        row.SetRegistration(i == 0 ? "first" : "second");
        row.SetPoints(c.competitorPoints[static_cast<size_t>(i)]);
        row.SetCategory(nElite);
        row.SetPosition(static_cast<uint16_t>(i + 1));
        row.GetTotalCell().SetPoints(i == 0 ? 3 : 1);
        row.GetTotalCell().SetLapsTime(100 * (i + 1));
        // Set to a real value on purpose: the merged cell must come back with kNoTime here,
        // although the laps time beside it is carried over.
        row.GetTotalCell().SetRawTime(99);
        row.Serialize(msg, false);
      }
    });
    f.m.Clear();
    f.Calculate(strDefinition);
    f.Refresh();
    // The source's category is copied; then its rows are read at once.
    ASSERT_EQ(f.Sent(MSG_CATEGORY_ADDED), 1u);
    f.ApplyOwnCategoryRecords();
    // No Passings or Refresh is needed, because the console's subscription already holds the
    // source's rows.
    f.Tick();
    const auto rows = f.RowRecordsSent();
    ASSERT_EQ(rows.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      const CBaseMergeCell& cell = *rows[i]->GetCells().ElementAt(0);
      EXPECT_EQ(cell.GetId(), kSourceMerge);
      EXPECT_EQ(cell.GetPoints(), c.expected[i]);
      EXPECT_EQ(cell.GetRawTime(), kNoTime);
      EXPECT_EQ(cell.GetLapsTime(), 100 * static_cast<int64_t>(i + 1));
      // The row carries the source's id 100 for Elite, but the merge's copy has id 101. Categories
      // are matched by name, so the sent row must hold 101.
      EXPECT_EQ(rows[i]->GetCategory(), f.nNextCategory - 1) << "the merge's own category of that name";
    }
  }
}

TEST(MergeTableSteps, TheRowsOfAnEarlierComputationAreRemovedWithTheCommit) {
  const std::string strDefinition = Definition({kRun1});
  SMergeFixture f(strDefinition);
  // Computed before and asked again without clearing 0x04: its two rows are still stored.
  ASSERT_EQ(f.m.Subscribe(Console(0), 1), MSG_SUBSCRIBE);
  f.m.Receive(Console(0), MSG_MERGE_SUBSCRIBE, [](CMessage& msg) { msg.WriteInt(kMerge); });
  f.m.FromDataManager(MSG_MERGE_ROWS_ADDED, [](CMessage& msg) {
    msg.WriteInt(kMerge).WriteInt(2);
    for (int32_t nRowId : {7, 9}) {
      CBaseMergeRow row;
      row.SetRowId(nRowId);
      row.Serialize(msg, false);
    }
  });
  f.m.Clear();
  f.Calculate(strDefinition);
  f.Refresh();
  f.Competitors(kRun1, {{"A", -1}});
  f.Passings(kRun1);
  // The old rows stay until the new result is ready, so a calculation that stops halfway leaves
  // them in place.
  EXPECT_EQ(f.Sent(MSG_MERGE_ROWS_REMOVED), 0u);
  f.Refresh(kRun1);
  const std::vector<SSeen> removed = f.m.SentTo(rmtest::kDataManager, MSG_MERGE_ROWS_REMOVED);
  ASSERT_EQ(removed.size(), 1u);
  CZBBuffer b;
  b.WriteBytes(removed[0].payload.data(), static_cast<uint32_t>(removed[0].payload.size()));
  b.Rewind();
  std::vector<int32_t> words;
  while (b.GetPosition() < b.GetLength()) words.push_back(b.GetInt());
  // The message is the merge's id, the number of rows and then their ids.
  EXPECT_EQ(words, (std::vector<int32_t>{kMerge, 2, 7, 9}));
  EXPECT_EQ(f.RowsSent(), (std::vector<std::string>{"A"}));
}

TEST(MergeTableSteps, ADefinitionWithoutMergeStopsAtOnce) {
  // The cases include a definition whose root is never closed and one with another root element.
  // Neither a step nor a tick may lead to a commit, though the request flag was set.
  for (const char* pszDefinition : {"", "<MERGE><RESULTS id='40000001'>", "<OTHER/>"}) {
    SMergeFixture f(pszDefinition);
    f.Calculate(pszDefinition);
    EXPECT_EQ(f.Table().GetStep(), CMergeTable::EStep::kIdle) << pszDefinition;
    f.Refresh();
    f.Tick(3);
    EXPECT_EQ(f.Sent(MSG_MERGE_MODIFIED), 0u);
  }
}

}  // namespace
