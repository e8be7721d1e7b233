// The table a client holds, written as XML and JSON: display order, escaping, label rows,
// keys that are no XML names, and every export read back.
#include <gtest/gtest.h>

#include "foundation/XMLDocument.h"
#include "kernel/MessageIds.h"
#include "views/ZBViewTestSupport.h"

using namespace viewclienttest;

namespace {

// Checks the table a client view writes as XML and as JSON. The tests describe columns and rows to
// a CServerSide, feed the message bodies it builds into a CZBView, and compare the exported text
// or read it back with CXMLDocument. The definition has to be fed before the rows, because rows
// cannot be read without it. The cases of the first test run through one loop, which may rearrange
// the view between feeding and exporting, so the expected texts describe the display and not the
// arrival order.
struct SExportCase {
  const char* pszName;
  std::vector<SColumn> columns;
  std::vector<SRowSpec> rows;
  std::vector<std::pair<int, std::string>> labels;
  // Runs after the rows are in and before the first export, so a case can sort or filter rows the
  // view already holds; nullptr skips the step.
  std::function<void(CZBView&)> arrange;
  std::string strXml;
  std::string strJson;
};

TEST(ZBViewExportTest, TablesAreWrittenInDisplayOrder) {
  const std::vector<SColumn> numberName = {{kCellDWord, "lgHeader_No", "No."}, {kCellText, "lgHeader_Name", "Name"}};
  const std::vector<SExportCase> cases = {
      {"empty view", numberName, {}, {}, nullptr,
       "<table><columns lgHeader_No=\"No.\" lgHeader_Name=\"Name\" /></table>",
       "\"columns\":[\"_No\",\"_Name\"],\n\"rows\":[\n]"},
      {"one row", numberName, {{1, 0, {"7", "Ann"}}}, {}, nullptr,
       "<table><columns lgHeader_No=\"No.\" lgHeader_Name=\"Name\" /><row lgHeader_No=\"7\" lgHeader_Name=\"Ann\" /></table>",
       "\"columns\":[\"_No\",\"_Name\"],\n\"rows\":[\n[\"7\",\"Ann\"]\n]"},
      {"quote and less-than", {{kCellText, "lgHeader_Name", "a<b \"q\""}}, {{1, 0, {"x<y \"z\" & 'w'"}}}, {}, nullptr,
       "<table><columns lgHeader_Name=\"a&lt;b &quot;q&quot;\" /><row lgHeader_Name=\"x&lt;y &quot;z&quot; &amp; &apos;w&apos;\" /></table>",
       "\"columns\":[\"_Name\"],\n\"rows\":[\n[\"x<y \\\"z\\\" & 'w'\"]\n]"},
      {"lgLabel inside a cell text", {{kCellText, "lgcycleHeader_Team", "Team"}}, {{1, 0, {"lgLabel_Red"}}}, {}, nullptr,
       "<table><columns lgcycleHeader_Team=\"Team\" /><row lgcycleHeader_Team=\"lgLabel_Red\" /></table>",
       "\"columns\":[\"_Team\"],\n\"rows\":[\n[\"_Red\"]\n]"},
      {"label rows are rows of empty texts", numberName, {{1, 2, {"1", "A"}}}, {{2, "Elite"}}, nullptr,
       "<table><columns lgHeader_No=\"No.\" lgHeader_Name=\"Name\" />"
       "<row lgHeader_No=\"\" lgHeader_Name=\"\" /><row lgHeader_No=\"\" lgHeader_Name=\"\" />"
       "<row lgHeader_No=\"1\" lgHeader_Name=\"A\" /></table>",
       "\"columns\":[\"_No\",\"_Name\"],\n\"rows\":[\n[\"\",\"\"],\n[\"\",\"\"],\n[\"1\",\"A\"]\n]"},
      {"after a sort and a filter", numberName, {{1, 0, {"3", "A"}}, {2, 0, {"1", "B"}}, {3, 0, {"2", "A"}}}, {},
       [](CZBView& v) {
         // Descending by number gives 3, 2, 1. The filter then drops the row named B, which leaves
         // 3 and 2 in sorted order.
         v.SetSortColumn("lgHeader_No", false);
         v.SetFilter({"lgHeader_Name"}, {"A"}, 0, false);
       },
       "<table><columns lgHeader_No=\"No.\" lgHeader_Name=\"Name\" /><row lgHeader_No=\"3\" lgHeader_Name=\"A\" />"
       "<row lgHeader_No=\"2\" lgHeader_Name=\"A\" /></table>",
       "\"columns\":[\"_No\",\"_Name\"],\n\"rows\":[\n[\"3\",\"A\"],\n[\"2\",\"A\"]\n]"},
      {"keys that are no XML names, or repeat", {{kCellText, "lgHeader_Lap [1]", "L1"}, {kCellText, "1st", "F"},
        {kCellText, "lgHeader_Lap__1_", "L"}, {kCellText, "lgHeader_Lap [1]", "L2"}, {kCellText, "", "E"}},
       {{1, 0, {"a", "b", "c", "d", "e"}}}, {}, nullptr,
       "<table><columns lgHeader_Lap__1_=\"L1\" _st=\"F\" lgHeader_Lap__1__2=\"L\" lgHeader_Lap__1__3=\"L2\" _=\"E\" />"
       "<row lgHeader_Lap__1_=\"a\" _st=\"b\" lgHeader_Lap__1__2=\"c\" lgHeader_Lap__1__3=\"d\" _=\"e\" /></table>",
       "\"columns\":[\"_Lap [1]\",\"1st\",\"_Lap__1_\",\"_Lap [1]\",\"\"],\n\"rows\":[\n[\"a\",\"b\",\"c\",\"d\",\"e\"]\n]"},
      {"keys and texts with quotes and control characters", {{kCellText, "k\"\x01", "c\td"}}, {{1, 0, {"x\ny\x02"}}}, {}, nullptr,
       "<table><columns k__=\"c&#9;d\" /><row k__=\"x&#10;y\xEF\xBF\xBD\" /></table>",
       "\"columns\":[\"k\\\"\\u0001\"],\n\"rows\":[\n[\"x\\ny\\u0002\"]\n]"},
  };
  for (const SExportCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    CServerSide server(c.columns);
    // Labels travel inside the rows message, so they must be set before Rows builds it. For label
    // 2 the view shows a separator and a label row, hence two rows of empty texts ahead of the
    // real one.
    for (const auto& [nId, strText] : c.labels) server.SetLabel(nId, strText);
    CZBView view("lgView_Test", 1, true, true, false, CParameters());
    ASSERT_TRUE(Feed(view, MSG_VIEW_OPEN, server.Definition())) << view.GetLastError();
    ASSERT_TRUE(Feed(view, MSG_VIEW_ROWS, server.Rows(0, c.rows))) << view.GetLastError();
    if (c.arrange) c.arrange(view);
    // Characters that cannot stand in an XML name become underscores: the blank and both brackets
    // of "lgHeader_Lap [1]" give lgHeader_Lap__1_. Later columns that end up with the same name
    // get _2 and _3, since an element may not repeat an attribute. The control character 0x02,
    // which XML cannot carry, is written as U+FFFD.
    EXPECT_EQ(view.WriteXml(), c.strXml);
    // JSON lists cells by place, so keys may repeat and keep their odd characters. A leading text
    // key prefix shrinks to its underscore: lgHeader_Name becomes _Name, and even a cell text
    // lgLabel_Red becomes _Red.
    EXPECT_EQ(view.WriteJson(), c.strJson);
    CXMLDocument document;
    EXPECT_TRUE(document.LoadString(view.WriteXml())) << document.GetResultText();
  }
}

TEST(ZBViewExportTest, TheXmlReadsBackWithTheFoundationsParser) {
  CServerSide server({{kCellText, "lgHeader_Name", "N&me"}, {kCellRunningTime, "lgHeader_Time"}});
  CZBView view("lgView_Test", 1, true, false, false, CParameters());
  ASSERT_TRUE(Feed(view, MSG_VIEW_OPEN, server.Definition()));
  // The first name starts with the single byte 0xC9, which the export has to turn into the two
  // bytes 0xC3 0x89.
  ASSERT_TRUE(Feed(view, MSG_VIEW_ROWS, server.Rows(0, {{1, 0, {"\xC9lise <1>", "12"}}, {2, 0, {"B'b", "13"}}})));
  CXMLDocument document;
  ASSERT_TRUE(document.LoadString(view.WriteXml())) << document.GetResultText();
  ASSERT_TRUE(document.FindElement("table"));
  // The columns and row elements are children of the table, so the search has to step inside it
  // first.
  ASSERT_TRUE(document.EnterElement());
  ASSERT_TRUE(document.FindElement("columns"));
  EXPECT_EQ(document.GetAttribute("lgHeader_Name"), "N&me");
  ASSERT_TRUE(document.FindElement("row"));
  // Texts go out as UTF-8; the parser keeps the bytes as they stand.
  EXPECT_EQ(document.GetAttribute("lgHeader_Name"), "\xC3\x89lise <1>");
  EXPECT_EQ(document.GetAttribute("lgHeader_Time"), "12");
  // A repeated search goes on behind the element found last, so this one reaches the second row
  // and the next one finds none.
  ASSERT_TRUE(document.FindElement("row"));
  EXPECT_EQ(document.GetAttribute("lgHeader_Name"), "B'b");
  EXPECT_FALSE(document.FindElement("row"));
}

TEST(ZBViewExportTest, RawRowsAreExportedFromTheirBytes) {
  CServerSide server({{kCellDWord, "lgHeader_No", "No"}, {kCellText, "lgHeader_Name", "Name"}});
  server.SetLabel(1, "Elite");
  CZBView view("lgView_Test", 1, true, true, true, CParameters());
  ASSERT_TRUE(Feed(view, MSG_VIEW_OPEN, server.Definition()));
  // Both rows carry label 1 and therefore share one heading. No sort is set, so row 4 stays ahead
  // of row 2 as it arrived.
  ASSERT_TRUE(Feed(view, MSG_VIEW_ROWS, server.Rows(0, {{4, 1, {"4", "D"}}, {2, 1, {"2", "B"}}})));
  EXPECT_EQ(view.WriteXml(),
            "<table><columns lgHeader_No=\"No\" lgHeader_Name=\"Name\" /><row lgHeader_No=\"\" lgHeader_Name=\"\" />"
            "<row lgHeader_No=\"\" lgHeader_Name=\"\" /><row lgHeader_No=\"4\" lgHeader_Name=\"D\" />"
            "<row lgHeader_No=\"2\" lgHeader_Name=\"B\" /></table>");
}

}  // namespace
