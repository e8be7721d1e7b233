// The client's copy of a view, fed with the messages the server's own view classes make:
// definition, complete sets, changes, the display order (sort, filter, label rows), running
// times, observers, and messages that do not decode.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "foundation/TextEnvironment.h"
#include "foundation/TimeText.h"
#include "kernel/MessageIds.h"
#include "views/ZBViewTestSupport.h"

using namespace viewclienttest;

namespace {

// Drives a client view through its whole life and checks what it holds, shows and reports. Rows
// are described as specs of key, label and cell texts or a fill function; CServerSide turns them
// into message bodies, Feed hands these to the CZBView, and the tests read the display back as row
// keys or as one column's texts. A definition must come first, then a complete set, before added
// or modified rows count. The observer log gathers callbacks until Take empties it, so tests call
// Take before the step they want to watch.
const std::vector<SColumn> kNumberAndName = {{kCellText, "lgHeader_No"}, {kCellText, "lgHeader_Name"}};

// A view with its server side, defined, and an observer attached.
struct SFixture {
  // The observer is attached before the definition is fed, so the log already holds entries when a
  // test starts. The check is an EXPECT because the ASSERT macros return from the function, which
  // a constructor does not allow.
  explicit SFixture(std::vector<SColumn> columns, bool bLabels = false, bool bFilter = true, bool bRaw = false,
                    const std::string& strName = "lgView_Test")
      : server(std::move(columns), strName), view(strName, 1, bFilter, bLabels, bRaw, CParameters()) {
    view.AddObserver(&log);
    EXPECT_TRUE(Feed(view, MSG_VIEW_OPEN, server.Definition())) << view.GetLastError();
  }
  // The number given to Rows and the message id must name the same kind: 0 complete set, 1 added,
  // 2 modified, 3 removed. The log prints the same numbers.
  bool All(const std::vector<SRowSpec>& rows) { return Feed(view, MSG_VIEW_ROWS, server.Rows(0, rows)); }
  bool Added(const std::vector<SRowSpec>& rows) { return Feed(view, MSG_VIEW_ROWS_ADDED, server.Rows(1, rows)); }
  bool Modified(const std::vector<SRowSpec>& rows) { return Feed(view, MSG_VIEW_ROWS_MODIFIED, server.Rows(2, rows)); }
  // Rows are removed by key alone, so the specs passed here can leave their cells empty.
  bool Removed(const std::vector<SRowSpec>& rows) { return Feed(view, MSG_VIEW_ROWS_REMOVED, server.Rows(3, rows)); }

  CServerSide server;
  CZBView view;
  // Declared last and so destroyed first, while the view still exists; the log then takes itself
  // off the view's observers.
  CObserverLog log;
};

TEST(ZBViewTest, CompleteSetsSortAndRefillTheSameRowObjects) {
  SFixture f(kNumberAndName);
  // The sort is set while the view is still empty and has to hold for rows that arrive later.
  f.view.SetSortColumn("lgHeader_No", true);
  ASSERT_TRUE(f.All({{5, 0, {"12", "Anna"}}, {3, 0, {"3", "Bert"}}, {9, 0, {"7b", "Carl"}}})) << f.view.GetLastError();
  EXPECT_EQ(f.view.GetRowCount(), 3);
  // A text column with the key lgHeader_No sorts by its digits: "7b" counts as 7 and falls between
  // 3 and 12, where a plain text order would put "12" first.
  EXPECT_EQ(ColumnOf(f.view, 0), (std::vector<std::string>{"3", "7b", "12"}));
  CZBViewRow* pRow3 = f.view.FindRow(3);
  CZBViewRow* pRow9 = f.view.FindRow(9);
  ASSERT_TRUE(pRow3 && pRow9);
  EXPECT_EQ(pRow3->m_nPosition, 3);

  // The next complete set drops row 5 and refills rows 3 and 9 in place.
  ASSERT_TRUE(f.All({{3, 0, {"30", "Bert 2"}}, {9, 0, {"9", "Carl 2"}}}));
  EXPECT_EQ(f.view.GetRowCount(), 2);
  EXPECT_EQ(f.view.FindRow(5), nullptr);
  EXPECT_EQ(f.view.FindRow(3), pRow3);
  EXPECT_EQ(f.view.FindRow(9), pRow9);
  EXPECT_EQ(ColumnOf(f.view, 1), (std::vector<std::string>{"Carl 2", "Bert 2"}));

  // An added row under a held key takes that row's place: one row per key, the same object.
  ASSERT_TRUE(f.Added({{3, 0, {"1", "Bert 3"}}}));
  EXPECT_EQ(f.view.GetRowCount(), 2);
  EXPECT_EQ(f.view.GetDisplayCount(), 2);
  EXPECT_EQ(f.view.FindRow(3), pRow3);
  // Row 3 now has number 1 and moves ahead of row 9 with number 9, so replacing a row also sorts
  // it anew.
  EXPECT_EQ(ColumnOf(f.view, 1), (std::vector<std::string>{"Bert 3", "Carl 2"}));
}

TEST(ZBViewTest, ChangesApplyByKeyAndUnknownKeysAreReadAndDropped) {
  SFixture f(kNumberAndName);
  ASSERT_TRUE(f.All({{1, 0, {"1", "A"}}, {2, 0, {"2", "B"}}, {3, 0, {"3", "C"}}}));
  f.log.Take();
  // Key 42 is not held: dropped, and the row after it still applies.
  ASSERT_TRUE(f.Modified({{42, 0, {"42", "X"}}, {2, 0, {"2", "B2"}}}));
  EXPECT_EQ(f.view.GetRowCount(), 3);
  EXPECT_EQ(f.view.FindRow(42), nullptr);
  EXPECT_EQ(ColumnOf(f.view, 1), (std::vector<std::string>{"A", "B2", "C"}));
  // The entry gives the kind, the keys of the changed rows and, after the slash, the number of
  // removed rows. The unknown key 42 does not show up in it.
  EXPECT_EQ(f.log.Take(), (std::vector<std::string>{"changing 2", "changed 2: 2 / 0"}));

  ASSERT_TRUE(f.Removed({{42, 0, {}}, {1, 0, {}}}));
  EXPECT_EQ(DisplayOf(f.view), (std::vector<std::string>{"2", "3"}));
  // Two keys were sent but one was held, so one removed row is reported.
  EXPECT_EQ(f.log.Take(), (std::vector<std::string>{"changing 3", "changed 3: / 1"}));

  ASSERT_TRUE(f.Added({{7, 0, {"7", "G"}}}));
  EXPECT_EQ(DisplayOf(f.view), (std::vector<std::string>{"2", "3", "7"}));
  EXPECT_EQ(f.log.Take(), (std::vector<std::string>{"changing 1", "changed 1: 7 / 0"}));
}

TEST(ZBViewTest, AddedAndModifiedRowsBeforeTheFirstCompleteSetAreIgnored) {
  SFixture f(kNumberAndName);
  EXPECT_TRUE(f.view.IsAwaitingRows());
  // The message is accepted, hence true, but it leaves no row behind: without a complete set the
  // view could show just a part of the table.
  EXPECT_TRUE(f.Added({{1, 0, {"1", "A"}}}));
  EXPECT_TRUE(f.Modified({{1, 0, {"1", "A"}}}));
  EXPECT_EQ(f.view.GetRowCount(), 0);
  ASSERT_TRUE(f.All({{2, 0, {"2", "B"}}}));
  EXPECT_FALSE(f.view.IsAwaitingRows());
  // The very message that had no effect above is applied now that a complete set has arrived.
  ASSERT_TRUE(f.Added({{1, 0, {"1", "A"}}}));
  EXPECT_EQ(f.view.GetRowCount(), 2);
}

TEST(ZBViewTest, LabelRowsHeadEachGroupAndAreReused) {
  SFixture f(kNumberAndName, true);
  f.server.SetLabel(1, "Elite");
  f.server.SetLabel(2, "Juniors");
  ASSERT_TRUE(f.All({{1, 1, {"1", "A"}}, {2, 1, {"2", "B"}}, {3, 2, {"3", "C"}}}));
  // Each of the two groups is headed by a separator and a label row, which makes the four label
  // rows counted below.
  EXPECT_EQ(DisplayOf(f.view), (std::vector<std::string>{"sep", "label 1", "1", "2", "sep", "label 2", "3"}));
  EXPECT_EQ(f.view.GetLabelRowCount(), 4);
  EXPECT_EQ(f.view.GetLabel(2), "Juniors");
  EXPECT_EQ(f.view.GetLabel(5), "");
  const CZBViewRow* pFirstLabel = f.view.GetDisplayRow(0);

  // One label left: two label rows stay, two are taken out (and the observers told).
  f.server.ClearLabels();
  f.server.SetLabel(2, "Juniors");
  // Starts at -1 so that a callback that does not come can be told from one that reports no
  // removed rows.
  int nRemovedSeen = -1;
  f.log.m_onChanged = [&](int nKind, CZBView* pView) {
    // The removed rows have to be counted inside the callback, because the list is empty again
    // once the message is done.
    if (nKind == 3) nRemovedSeen = pView->GetRemoved().GetCount();
  };
  ASSERT_TRUE(f.Modified({{3, 2, {"3", "C2"}}}));
  EXPECT_EQ(nRemovedSeen, 2);
  EXPECT_EQ(f.view.GetLabelRowCount(), 2);
  // Rows 1 and 2 still carry label 1, but the last message brought no text for it, so they stand
  // without a heading.
  EXPECT_EQ(DisplayOf(f.view), (std::vector<std::string>{"1", "2", "sep", "label 2", "3"}));
  EXPECT_EQ(f.view.GetRemoved().GetCount(), 0);
  (void)pFirstLabel;

  // Label rows follow the display order: sorted by name descending the groups change at once.
  f.server.SetLabel(1, "Elite");
  // The change to row 1 hardly matters; its message brings the text of label 1 back, since a rows
  // message carries the current labels.
  ASSERT_TRUE(f.Modified({{1, 1, {"1", "A"}}}));
  f.view.SetSortColumn("lgHeader_Name", false);
  // The names C2, B, A descend as rows 3, 2, 1, which puts the group of label 2 on top.
  EXPECT_EQ(DisplayOf(f.view), (std::vector<std::string>{"sep", "label 2", "3", "sep", "label 1", "2", "1"}));
  EXPECT_EQ(f.view.GetLabelRowCount(), 4);
}

struct SFilterCase {
  const char* pszName;
  std::vector<std::string> keys;
  std::vector<std::string> texts;
  // As the cases use it: 0 wants every term equal, 1 is content with one match, 2 and 3 keep rows
  // that fail the term.
  int nMode;
  // Looks for the term inside the cell without regard to case, while an equal match respects case:
  // "anna" finds "Anna Berg", but "anna berg" does not equal it. Mode 0 ignores this flag, so "re"
  // does not find "Red" there.
  bool bContains;
  std::vector<std::string> expected;
};

TEST(ZBViewTest, FilterModesKeepTheRowsTheyShould) {
  const std::vector<SFilterCase> cases = {
      {"contains in other case, not across a blank", {"lgHeader_Name"}, {"anna"}, 1, true, {"1", "2"}},
      {"one term must match exactly", {"lgHeader_Name"}, {"anna berg"}, 1, false, {}},
      {"exact match of one of two terms", {"lgHeader_Name", "lgHeader_Team"}, {"ANNABEL", "Red"}, 1, false, {"1", "2", "3"}},
      {"every term equal; one differing drops the row", {"lgHeader_Name", "lgHeader_Team"}, {"ANNABEL", "Blue"}, 0, false, {"2"}},
      {"every term equal, contains ignored", {"lgHeader_Team"}, {"re"}, 0, true, {}},
      {"a term that does not contain", {"lgHeader_Team"}, {"red"}, 2, true, {"2"}},
      {"no term equal", {"lgHeader_Team"}, {"Red"}, 3, false, {"2"}},
      {"unknown key dropped", {"lgHeader_Nothing", "lgHeader_Team"}, {"x", "Red"}, 0, false, {"1", "3"}},
  };
  for (const SFilterCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    SFixture f({{kCellText, "lgHeader_Name"}, {kCellText, "lgHeader_Team"}});
    ASSERT_TRUE(f.All({{1, 0, {"Anna Berg", "Red"}}, {2, 0, {"ANNABEL", "Blue"}}, {3, 0, {"An Na", "Red"}}}));
    // Succeeds even when a key names no column: that key is dropped together with its text, and
    // the remaining terms decide.
    ASSERT_TRUE(f.view.SetFilter(c.keys, c.texts, c.nMode, c.bContains));
    EXPECT_EQ(DisplayOf(f.view), c.expected);
    // A change is judged again: row 3 renamed into the filter, or out of it.
    ASSERT_TRUE(f.Modified({{3, 0, {"ANNABEL", "Blue"}}}));
    const CZBViewRow* pRow3 = f.view.FindRow(3);
    // Row 3 now has the same cells as row 2, so it must be shown exactly when the case expects row
    // 2. A hidden row has a negative display index.
    EXPECT_EQ(f.view.GetDisplayIndex(pRow3) >= 0,
              std::find(c.expected.begin(), c.expected.end(), "2") != c.expected.end());
    f.view.ClearFilter();
    EXPECT_EQ(DisplayOf(f.view), (std::vector<std::string>{"1", "2", "3"}));
  }
  // A view opened without filtering ignores one.
  SFixture f(kNumberAndName, false, false);
  ASSERT_TRUE(f.All({{1, 0, {"1", "A"}}}));
  // The refusal is reported by the return value, and the row that the filter would have hidden
  // stays on display.
  EXPECT_FALSE(f.view.SetFilter({"lgHeader_Name"}, {"B"}, 0, false));
  EXPECT_EQ(f.view.GetDisplayCount(), 1);
}

TEST(ZBViewTest, FilteredRowsThatComeBackTakeTheirSortedPlace) {
  SFixture f(kNumberAndName);
  f.view.SetSortColumn("lgHeader_No", true);
  ASSERT_TRUE(f.All({{1, 0, {"1", "A"}}, {2, 0, {"2", "B"}}, {3, 0, {"3", "A"}}}));
  ASSERT_TRUE(f.view.SetFilter({"lgHeader_Name"}, {"A"}, 0, false));
  EXPECT_EQ(DisplayOf(f.view), (std::vector<std::string>{"1", "3"}));
  ASSERT_TRUE(f.Modified({{2, 0, {"2", "A"}}}));
  // Row 2 passes the filter again and returns between its neighbours by its number, not at the
  // end.
  EXPECT_EQ(DisplayOf(f.view), (std::vector<std::string>{"1", "2", "3"}));
  // A complete set keeps the filter.
  ASSERT_TRUE(f.All({{1, 0, {"1", "B"}}, {2, 0, {"2", "A"}}, {3, 0, {"3", "A"}}, {4, 0, {"0", "A"}}}));
  // Row 1 is now named B and drops out, while row 4 with number 0 sorts to the front.
  EXPECT_EQ(DisplayOf(f.view), (std::vector<std::string>{"4", "2", "3"}));
}

// The time that TestNow returns. The text environment takes a plain function, which cannot carry a
// value of its own, so tests set the clock through this global.
int64_t g_nNow = 0;
int64_t TestNow() { return g_nNow; }

class ZBViewClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    STextEnvironment environment;
    environment.pfnServerTime = &TestNow;
    SetTextEnvironment(&environment);
  }
  // Puts a default environment back, so that tests running later do not read the clock set here.
  void TearDown() override {
    STextEnvironment environment;
    SetTextEnvironment(&environment);
  }
};

TEST_F(ZBViewClockTest, RunningTimesMoveWithTheProgramClock) {
  // The reference moment of the running times. Each case has a value of 60 seconds at t and is
  // read 10 seconds later: direction 1 counts up to 70, direction 0 down to 50.
  const int64_t t = 5000 * kOneSecond;
  struct SCase {
    uint8_t nDirection;
    // A fixed text replaces the shown text alone; the value behind it keeps running, so "Finished"
    // still comes with 70 seconds.
    const char* pszFixed;
    int64_t nExpected;
    const char* pszExpected;
  } cases[] = {
      {1, nullptr, 70 * kOneSecond, "1:10.000"},
      {0, nullptr, 50 * kOneSecond, "50.000"},
      {1, "Finished", 70 * kOneSecond, "Finished"},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszExpected);
    SFixture f({{kCellRunningTime, "lgHeader_Running"}});
    FillFn fill = [&](CBaseViewRow& row) { row.AddRunningTimeCell(60 * kOneSecond, t, c.nDirection, 0, 3, c.pszFixed); };
    ASSERT_TRUE(f.All({{1, 0, {}, fill}}));
    // The clock is set after the rows have arrived, so the cell has to work out its value when it
    // is read, not when it is received.
    g_nNow = t + 10 * kOneSecond;
    const CZBViewCell* pCell = f.view.FindRow(1)->GetCell(0);
    EXPECT_EQ(pCell->GetInt64(), c.nExpected);
    EXPECT_EQ(pCell->GetText(), c.pszExpected);
  }
  // A clock without a reference shows what came.
  SFixture f({{kCellRunningTime, "lgHeader_Running"}});
  ASSERT_TRUE(f.All({{1, 0, {}, [](CBaseViewRow& row) { row.AddRunningTimeCell(kNoTime, kNoTime, 1, 0, 3, nullptr); }}}));
  // With neither a value nor a reference there is nothing to add the elapsed time to, so the
  // missing time stays missing and its text is empty.
  EXPECT_EQ(f.view.FindRow(1)->GetCell(0)->GetInt64(), kNoTime);
  EXPECT_EQ(f.view.FindRow(1)->GetCell(0)->GetText(), "");
  // Values from outside at the ends of the range never wrap round.
  SFixture g({{kCellRunningTime, "lgHeader_Running"}});
  ASSERT_TRUE(g.All({{1, 0, {}, [](CBaseViewRow& row) { row.AddRunningTimeCell(INT64_MAX - 5, -INT64_MAX, 1, 0, 3, nullptr); }}}));
  // From the reference -INT64_MAX to this moment is about twice what an int64_t can hold. The
  // result must neither wrap to a negative time nor land on kNoTime, which would read as a missing
  // value.
  g_nNow = INT64_MAX - 1;
  EXPECT_GT(g.view.FindRow(1)->GetCell(0)->GetInt64(), 0);
  EXPECT_NE(g.view.FindRow(1)->GetCell(0)->GetInt64(), kNoTime);
}

TEST(ZBViewTest, TextSortIsATotalOrderTheSameEveryTime) {
  // Numbers read whole come first by value, then the other texts without regard to case.
  const std::vector<std::string> texts = {"2", "10", "1a", "", "b", "B", "-3", " 4"};
  SFixture f({{kCellText, "lgHeader_Name"}});
  std::vector<SRowSpec> rows;
  for (size_t i = 0; i < texts.size(); ++i) rows.push_back({static_cast<uint32_t>(i + 1), 0, {texts[i]}});
  ASSERT_TRUE(f.All(rows));
  // The empty text counts as 0 and falls between -3 and 2, and " 4" reads as 4 despite its blank.
  // "1a" is not a whole number and goes with the texts. "b" and "B" compare equal, so their keys 5
  // and 6 decide.
  const std::vector<std::string> ascending = {"-3", "", "2", " 4", "10", "1a", "b", "B"};
  // The second round starts from the descending order the first one left, so an order that
  // depended on the previous one would show here.
  for (int nTimes = 0; nTimes < 2; ++nTimes) {
    f.view.SetSortColumn("lgHeader_Name", true);
    EXPECT_EQ(ColumnOf(f.view, 0), ascending);
    f.view.SetSortColumn("lgHeader_Name", false);
    // The same order reversed, but equal texts ("b", "B") stay in key order.
    EXPECT_EQ(ColumnOf(f.view, 0), (std::vector<std::string>{"b", "B", "1a", "10", " 4", "2", "", "-3"}));
  }
}

struct SSortCase {
  const char* pszName;
  std::vector<SColumn> columns;
  std::vector<std::vector<std::string>> cells;  // per row, keys 1, 2, ...
  std::string strSortKey;
  bool bAscending;
  std::vector<std::string> expected;  // keys in display order
  // Stands last with a default so that cases may leave it out. The name matters to the sort: in
  // lgView_Results equal texts are ordered by lgHeader_Pos, in the other case by lgHeader_No.
  std::string strViewName = "lgView_Test";
};

TEST(ZBViewTest, EachColumnTypeSortsByItsValue) {
  const std::vector<SSortCase> cases = {
      {"numbers of digits", {{kCellText, "lgHeader_ShortNr"}}, {{"12"}, {"3"}, {"7b"}, {"x"}}, "lgHeader_ShortNr", true, {"4", "2", "3", "1"}},
      {"digits beyond 32 bits hold at the largest number",
       {{kCellText, "lgHeader_No"}}, {{"99999999999999999999"}, {"2147483646"}, {"-5"}}, "lgHeader_No", true, {"3", "2", "1"}},
      {"unsigned", {{kCellDWord, "lgHeader_Laps"}}, {{"4294967295"}, {"2"}, {"10"}}, "lgHeader_Laps", true, {"2", "3", "1"}},
      {"signed", {{kCellInteger, "lgHeader_Int"}}, {{"5"}, {"-2"}, {"0"}}, "lgHeader_Int", false, {"1", "3", "2"}},
      {"time", {{kCellTime, "lgHeader_Time"}}, {{"9000"}, {"-1"}, {"100"}}, "lgHeader_Time", true, {"2", "3", "1"}},
      {"difference keeps its order", {{kCellDiff, "lgHeader_Diff"}}, {{"9"}, {"1"}, {"5"}}, "lgHeader_Diff", true, {"1", "2", "3"}},
      {"number column of differences by digits", {{kCellDiff, "lgHeader_No"}}, {{"9"}, {"1"}, {"5"}}, "lgHeader_No", true, {"2", "3", "1"}},
      {"transponders: numbers, then texts", {{kCellTransponders, "lgHeader_Tx"}}, {{"abc"}, {"20"}, {"3"}, {"ABD"}}, "lgHeader_Tx", true, {"3", "2", "1", "4"}},
      {"equal texts fall to the number column", {{kCellText, "lgHeader_Name"}, {kCellDWord, "lgHeader_No"}},
       {{"Ann", "3"}, {"ann", "1"}, {"Bob", "2"}}, "lgHeader_Name", true, {"2", "1", "3"}},
      {"equal texts of results fall to the position", {{kCellText, "lgHeader_Name"}, {kCellDWord, "lgHeader_Pos"}, {kCellDWord, "lgHeader_No"}},
       {{"Ann", "2", "1"}, {"ann", "1", "2"}}, "lgHeader_Name", true, {"2", "1"}, "lgView_Results"},
      {"unknown sort key leaves arrival order", {{kCellDWord, "lgHeader_No"}}, {{"3"}, {"1"}, {"2"}}, "lgHeader_None", true, {"1", "2", "3"}},
  };
  for (const SSortCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    SFixture f(c.columns, false, true, false, c.strViewName);
    std::vector<SRowSpec> rows;
    for (size_t i = 0; i < c.cells.size(); ++i) rows.push_back({static_cast<uint32_t>(i + 1), 0, c.cells[i]});
    ASSERT_TRUE(f.All(rows)) << f.view.GetLastError();
    // The column key can outweigh the cell type. Differences 9, 1, 5 keep their arrival order
    // under lgHeader_Diff but sort as 1, 5, 9 under lgHeader_No. Among digits, "x" has none and
    // comes first, and 4294967295 in an unsigned column comes last, where a signed reading would
    // take it for -1.
    f.view.SetSortColumn(c.strSortKey, c.bAscending);
    EXPECT_EQ(DisplayOf(f.view), c.expected);
  }
}

TEST(ZBViewTest, DoublesSortWithNaNAfterEveryNumber) {
  SFixture f({{kCellDouble, "lgHeader_Points"}});
  // NaN compares false with every number, so a plain less-than would give the sort no consistent
  // order; it needs a fixed place of its own.
  const double values[] = {2.5, std::numeric_limits<double>::quiet_NaN(), -1.0, 0.0};
  std::vector<SRowSpec> rows;
  for (uint32_t i = 0; i < 4; ++i) {
    const double d = values[i];
    // The value is captured by copy because the function runs later, when All builds the message
    // and this loop is over.
    rows.push_back({i + 1, 0, {}, [d](CBaseViewRow& row) { row.AddDoubleCell(d); }});
  }
  ASSERT_TRUE(f.All(rows));
  f.view.SetSortColumn("lgHeader_Points", true);
  EXPECT_EQ(DisplayOf(f.view), (std::vector<std::string>{"3", "4", "1", "2"}));
  f.view.SetSortColumn("lgHeader_Points", false);
  // The exact reverse of the ascending order, so NaN comes first here.
  EXPECT_EQ(DisplayOf(f.view), (std::vector<std::string>{"2", "1", "4", "3"}));
}

// A description of everything a client sees of a view, to show that a refused message left it
// as it was.
std::string StateOf(CZBView& view) {
  // The XML covers the columns and the displayed rows; the row count is added because a filter can
  // keep held rows out of the display.
  std::string s = view.WriteXml() + "|" + std::to_string(view.GetRowCount()) + "|" + (view.IsAwaitingRows() ? "w" : "-");
  for (const auto& [nId, strText] : view.GetLabels()) s += "|" + std::to_string(nId) + "=" + strText;
  for (const auto& entry : view.GetRowMap())
    s += "|" + std::to_string(entry.first) + ":" + std::to_string(entry.second->m_nLabel);
  return s;
}

TEST(ZBViewTest, EveryMessageCutShortIsRefusedAndChangesNothing) {
  const std::vector<SColumn> columns = {{kCellDWord, "lgHeader_No"},       {kCellInteger, "lgHeader_Int"},
                                        {kCellDouble, "lgHeader_D"},       {kCellText, "lgHeader_Name"},
                                        {kCellTime, "lgHeader_Time"},      {kCellRunningTime, "lgHeader_Run"},
                                        {kCellDiff, "lgHeader_Diff"},      {kCellDate, "lgHeader_Date"},
                                        {kCellDateTime, "lgHeader_DT"},    {kCellTransponders, "lgHeader_Tx"}};
  // Gives one cell text for each of the ten columns, in their order, so the cuts below fall inside
  // cells of every type.
  auto Row = [](uint32_t nKey, const std::string& strName) {
    return SRowSpec{nKey, 1, {std::to_string(nKey), "-4", "1.5", strName, "100", "200", "300", "400", "500", "4100"}};
  };
  // Raw rows keep their bytes instead of decoded cells, yet a damaged message has to be refused at
  // once there too.
  for (bool bRaw : {false, true}) {
    SCOPED_TRACE(bRaw ? "raw" : "decoded");
    SFixture f(columns, true, true, bRaw);
    f.server.SetLabel(1, "Elite");
    ASSERT_TRUE(f.All({Row(1, "One"), Row(2, "Two")}));
    // The order counts, as each message is finally applied whole. The complete set leaves rows 3
    // and 1, so the modified and removed messages each pair key 2, no longer held, with key 1,
    // which is.
    const std::vector<std::pair<uint16_t, std::vector<uint8_t>>> messages = {
        {MSG_VIEW_OPEN, f.server.Definition()},
        {MSG_VIEW_ROWS, f.server.Rows(0, {Row(3, "Three"), Row(1, "Uno")})},
        {MSG_VIEW_ROWS_ADDED, f.server.Rows(1, {Row(4, "Four"), Row(5, "Five")})},
        {MSG_VIEW_ROWS_MODIFIED, f.server.Rows(2, {Row(2, "Dos"), Row(1, "Uno")})},
        {MSG_VIEW_ROWS_REMOVED, f.server.Rows(3, {Row(2, ""), Row(1, "")})},
    };
    for (const auto& [nId, body] : messages) {
      SCOPED_TRACE(nId);
      // Taken anew for each message, because the one before was accepted at the end of its round.
      const std::string strBefore = StateOf(f.view);
      f.log.Take();
      // Starts at length 0, so an empty message is tried as well.
      for (size_t n = 0; n < body.size(); ++n) {
        EXPECT_FALSE(Feed(f.view, nId, body, n)) << "cut at " << n;
        EXPECT_FALSE(f.view.GetLastError().empty());
        ASSERT_EQ(StateOf(f.view), strBefore) << "cut at " << n;
      }
      // A byte too many is refused as well.
      std::vector<uint8_t> longer = body;
      longer.push_back(0);
      EXPECT_FALSE(Feed(f.view, nId, longer));
      EXPECT_EQ(StateOf(f.view), strBefore);
      // Neither the cuts nor the extra byte may reach the observers, not even as the first half of
      // a changing and changed pair.
      EXPECT_TRUE(f.log.Take().empty());
      // The unchanged body is accepted, which shows that its length was the reason for the
      // refusals.
      EXPECT_TRUE(Feed(f.view, nId, body)) << f.view.GetLastError();
    }
  }
}

TEST(ZBViewTest, DefinitionsAndRowsThatCannotBeRightAreRefused) {
  SFixture f(kNumberAndName);
  ASSERT_TRUE(f.All({{1, 0, {"1", "A"}}}));
  const std::string strBefore = StateOf(f.view);
  // Writes by hand a definition of one column and no groups, so that a cell type can be sent that
  // the server side would not produce. Type 9 is taken further down, type 10 is refused.
  auto Definition = [](uint8_t nType) {
    CZBBuffer b;
    b.WriteUInt(0).WriteUInt(1);
    b.WriteUInt(0).WriteByte(255).WriteByte(nType).WriteString("").WriteString("lgHeader_X").WriteInt(40).WriteByte(0).WriteByte(0);
    return std::vector<uint8_t>(b.GetData(), b.GetData() + b.GetLength());
  };
  EXPECT_FALSE(Feed(f.view, MSG_VIEW_OPEN, Definition(10)));
  EXPECT_NE(f.view.GetLastError().find("type 10"), std::string::npos) << f.view.GetLastError();
  EXPECT_EQ(StateOf(f.view), strBefore);
  // A row whose cells need fewer bytes than it claims, or counts beyond the message.
  std::vector<uint8_t> rows = f.server.Rows(2, {{1, 0, {"1", "B"}}});
  std::vector<uint8_t> padded = rows;
  padded[4 + 4 + 4 + 4 + 2] += 1;  // labels count, row count, key, label, position: the byte count
  // The extra byte makes the message as long as the raised count claims, so the total length is
  // right and the fault shows only when the cells end one byte early.
  padded.push_back(0);
  EXPECT_FALSE(Feed(f.view, MSG_VIEW_ROWS_MODIFIED, padded));
  std::vector<uint8_t> many = rows;
  // Claims 255 rows where one follows, so reading has to stop at the end of the message.
  many[4] = 0xFF;  // row count
  EXPECT_FALSE(Feed(f.view, MSG_VIEW_ROWS_MODIFIED, many));
  EXPECT_EQ(StateOf(f.view), strBefore);
  // The body is a good one; here the message id is what gets it refused.
  EXPECT_FALSE(Feed(f.view, 0x8023, rows));
  // Rows without a definition cannot be read.
  CZBView fresh("lgView_Test", 2, true, false, false, CParameters());
  EXPECT_FALSE(Feed(fresh, MSG_VIEW_ROWS, f.server.Rows(0, {{1, 0, {"1", "A"}}})));
  EXPECT_TRUE(fresh.IsAwaitingRows());
  // The definition is taken as it stands once it reads: the column caption is the key's text.
  EXPECT_TRUE(Feed(fresh, MSG_VIEW_OPEN, Definition(9)));
  ASSERT_EQ(fresh.GetColumnCount(), 1);
  EXPECT_EQ(fresh.GetColumn(0)->m_sCaption, "lgHeader_X");
  EXPECT_EQ(fresh.GetGroupCount(), 0);
}

TEST(ZBViewTest, RowsArriveWholeBeforeTheFirstObserverAndReachItWhenItAttaches) {
  CServerSide server(kNumberAndName);
  CZBView view("lgView_Test", 1, true, false, false, CParameters());
  ASSERT_TRUE(Feed(view, MSG_VIEW_OPEN, server.Definition()));
  ASSERT_TRUE(Feed(view, MSG_VIEW_ROWS, server.Rows(0, {{1, 0, {"1", "A"}}, {2, 0, {"2", "B"}}})));
  ASSERT_TRUE(Feed(view, MSG_VIEW_ROWS_ADDED, server.Rows(1, {{3, 0, {"3", "C"}}})));
  ASSERT_TRUE(Feed(view, MSG_VIEW_ROWS_REMOVED, server.Rows(3, {{1, 0, {}}})));
  EXPECT_EQ(DisplayOf(view), (std::vector<std::string>{"2", "3"}));
  CObserverLog log;
  log.AttachView(&view);
  // An observer that attaches late gets the definition and one complete change that lists no keys,
  // and is expected to read the rows from the view itself.
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"definition", "changed 0: / 0"}));
  ASSERT_TRUE(Feed(view, MSG_VIEW_ROWS_MODIFIED, server.Rows(2, {{3, 0, {"3", "C2"}}})));
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"changing 2", "changed 2: 3 / 0"}));
  ASSERT_TRUE(Feed(view, MSG_VIEW_ROWS, server.Rows(0, {{3, 0, {"3", "C3"}}, {4, 0, {"4", "D"}}})));
  // Row 2 is missing from the new set and gone from the view, yet the removed count stays 0: for a
  // complete set the listed keys tell what is left.
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"changing 0", "changed 0: 3 4 / 0"}));
  EXPECT_EQ(log.m_Views.GetCount(), 1);
}

TEST(ZBViewTest, ObserversAndViewsLetGoOfEachOther) {
  CServerSide server(kNumberAndName);
  auto pView = std::make_unique<CZBView>("lgView_Test", 1, true, false, false, CParameters());
  CObserverLog stays;
  {
    CObserverLog leaves;
    pView->AddObserver(&leaves);
    stays.AttachView(pView.get());
    // The link is kept on both sides: adding the observer at the view also enters the view in the
    // observer's own list.
    EXPECT_EQ(leaves.m_Views.GetCount(), 1);
    ASSERT_TRUE(Feed(*pView, MSG_VIEW_OPEN, server.Definition()));
  }
  // The destroyed observer is gone; the other one still hears.
  EXPECT_EQ(pView->GetObserverCount(), 1);
  ASSERT_TRUE(Feed(*pView, MSG_VIEW_ROWS, server.Rows(0, {{1, 0, {"1", "A"}}})));
  stays.Take();
  // The view goes first this time. It has to tell its observer and leave that observer's list, or
  // a dangling pointer would stay behind.
  pView.reset();
  EXPECT_EQ(stays.Take(), (std::vector<std::string>{"deleted"}));
  EXPECT_EQ(stays.m_Views.GetCount(), 0);

  // The last observer to leave, even from its own callback, empties the view for good.
  CZBView view("lgView_Test", 1, true, false, false, CParameters());
  CObserverLog log;
  log.AttachView(&view);
  ASSERT_TRUE(Feed(view, MSG_VIEW_OPEN, server.Definition()));
  ASSERT_TRUE(Feed(view, MSG_VIEW_ROWS, server.Rows(0, {{1, 0, {"1", "A"}}})));
  // Detaches in the middle of the notification, while the view is still working on the message;
  // the message must nevertheless finish and return true.
  log.m_onChanged = [&](int, CZBView* pChanged) { log.DetachView(pChanged); };
  ASSERT_TRUE(Feed(view, MSG_VIEW_ROWS_MODIFIED, server.Rows(2, {{1, 0, {"1", "B"}}})));
  EXPECT_EQ(view.GetObserverCount(), 0);
  EXPECT_EQ(view.GetRowCount(), 0);
  EXPECT_FALSE(view.HasDefinition());
  EXPECT_EQ(view.GetName(), "");
  EXPECT_FALSE(view.IsAwaitingRows());
  // With its definition gone the view can no longer read rows, so later messages are refused.
  EXPECT_FALSE(Feed(view, MSG_VIEW_ROWS_ADDED, server.Rows(1, {{2, 0, {"2", "B"}}})));
}

TEST(ZBViewTest, RawRowsKeepTheirBytesAndSaveAsTheyCame) {
  SFixture f({{kCellDWord, "lgHeader_No"}, {kCellText, "lgHeader_Name"}}, false, true, true);
  const std::vector<uint8_t> body = f.server.Rows(0, {{2, 0, {"2", "Bea"}}, {1, 0, {"1", "Al"}}});
  ASSERT_TRUE(Feed(f.view, MSG_VIEW_ROWS, body));
  const CZBViewRow* pRow = f.view.FindRow(2);
  ASSERT_NE(pRow, nullptr);
  EXPECT_EQ(pRow->GetCellCount(), 0);
  // A raw row has no cells, so its text must be asked for through the view, which reads it from
  // the kept bytes.
  EXPECT_EQ(f.view.GetCellText(pRow, 1), "Bea");
  // Written back, the complete set holds the same rows, by ascending key.
  CZBBuffer out;
  // The flag false writes and true reads, as with the parameters in the last test.
  f.view.Serialize(out, false);
  const std::vector<uint8_t> sorted = f.server.Rows(0, {{1, 0, {"1", "Al"}}, {2, 0, {"2", "Bea"}}});
  EXPECT_EQ(std::vector<uint8_t>(out.GetData(), out.GetData() + out.GetLength()), sorted);
  // Decoded rows save the same bytes.
  SFixture g({{kCellDWord, "lgHeader_No"}, {kCellText, "lgHeader_Name"}});
  // The body comes from the other fixture's server, which works because both have the same
  // columns.
  ASSERT_TRUE(Feed(g.view, MSG_VIEW_ROWS, body));
  CZBBuffer outDecoded;
  g.view.Serialize(outDecoded, false);
  EXPECT_EQ(std::vector<uint8_t>(outDecoded.GetData(), outDecoded.GetData() + outDecoded.GetLength()), sorted);
}

TEST(ZBViewTest, TheOpenRequestCarriesNameHandleAndParameters) {
  CParameters params;
  params.Set("UniqueID", "1073741825");
  CZBView view("lgView_Results", 77, true, false, false, params);
  CZBBuffer b;
  view.WriteOpenRequest(b);
  // Moves back to the start, so that the request is read in the order it was written: name,
  // handle, parameters.
  b.Rewind();
  EXPECT_EQ(b.GetString(), "lgView_Results");
  EXPECT_EQ(b.GetUInt(), 77u);
  CParameters read;
  ASSERT_TRUE(read.Serialize(b, true));
  std::string strId;
  EXPECT_TRUE(read.Get("UniqueID", strId));
  EXPECT_EQ(strId, "1073741825");
  // Nothing may follow the parameters.
  EXPECT_EQ(b.GetRemaining(), 0u);
}

}  // namespace
