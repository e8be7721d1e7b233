// The merge definition's values and the filters of merge rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/Parameters.h"
#include "results/MergeCalculation.h"
#include "results/MergeDefinition.h"
#include "results/MergeFilter.h"
#include "tests/results/MergeTestSupport.h"

using mergetest::kNone;
using mergetest::kSec;
using mergetest::MakeRow;
using mergetest::Numbers;
using mergetest::SCell;

namespace {

// Checks how a merge definition's XML attributes become settings, and which merge rows a filter
// removes, keeps or marks. Small helpers parse an XML snippet, move the document to one element
// and hand it to the code under test, so the tests pass bare attribute strings. Rows builds a list
// from short specs, Filter applies one filter element to that list in place and returns its
// description, and Numbers and Marks show what is left. As a filter changes the list it is given,
// rows have to be rebuilt before another filter is tried on the same specs. The last test runs
// several filters of one element through CMergeCalculation instead.
mergedef::SCollectorSettings ReadCollector(const std::string& strAttributes) {
  CXMLDocument document;
  EXPECT_TRUE(document.LoadString("<MERGE><COLLECTOR " + strAttributes + "/></MERGE>"));
  EXPECT_TRUE(mergetest::MoveTo(document, {"MERGE", "COLLECTOR"}));
  return mergedef::SCollectorSettings::Read(document);
}

TEST(MergeDefinition, CollectorAttributesAreReadExactlyAndHeldInRange) {
  struct SCase {
    const char* pszAttributes;
    uint8_t nMethod;
    uint16_t nBestX;
    bool bDropMax;
    bool bDescending;
    int32_t nTieSolver;
  };
  // Absent, negative and overflowing bestx values all end at 0xFFFF, while a tiesolvertype that is
  // too large is held at 2147483647. Numbers are taken from the leading digits after optional
  // blanks and a sign, so '  +7 results' gives 7, and ' 1' and '1.9' both read as 1 and switch
  // their flags on.
  const SCase cases[] = {
      {"", 0, 0xFFFF, false, false, 0},
      {"method='max' bestx='3' dropmax='1' descending='1' tiesolvertype='2'", 1, 3, true, true, 2},
      {"method='avg'", 2, 0xFFFF, false, false, 0},
      {"method='sum'", 3, 0xFFFF, false, false, 0},
      // Compared whole and case-sensitive.
      {"method='Max'", 0, 0xFFFF, false, false, 0},
      {"method='max '", 0, 0xFFFF, false, false, 0},
      // 0 counts every result, as an absent value does.
      {"bestx='0'", 0, 0xFFFF, false, false, 0},
      {"bestx='  +7 results'", 0, 7, false, false, 0},
      {"bestx='99999999999999999999'", 0, 0xFFFF, false, false, 0},
      {"bestx='-3'", 0, 0xFFFF, false, false, 0},
      // Only exactly 1 switches on.
      {"dropmax='2' descending='2'", 0, 0xFFFF, false, false, 0},
      {"dropmax=' 1' descending='1.9'", 0, 0xFFFF, true, true, 0},
      {"tiesolvertype='99999999999'", 0, 0xFFFF, false, false, 2147483647},
  };
  for (const SCase& c : cases) {
    // Names the attribute string in a failure message, since the expectations below are shared by
    // all cases.
    SCOPED_TRACE(c.pszAttributes);
    const auto settings = ReadCollector(c.pszAttributes);
    EXPECT_EQ(settings.nMethod, c.nMethod);
    EXPECT_EQ(settings.nBestX, c.nBestX);
    EXPECT_EQ(settings.bDropMax, c.bDropMax);
    EXPECT_EQ(settings.bDescending, c.bDescending);
    EXPECT_EQ(settings.nTieSolver, c.nTieSolver);
  }
}

TEST(MergeDefinition, SourceIdsAreHexadecimalAndDuplicateKeysAreTheKnownFields) {
  // Ids are base 16 with or without 0x, and leading blanks and trailing text are ignored: "
  // 4000001F junk" gives 0x4000001F. Text without hexadecimal digits gives 0. Nine digits do not
  // fit 32 bits and are held at 0xFFFFFFFF, which is also what "-1" gives.
  const std::pair<const char*, uint32_t> ids[] = {
      {"40000001", 0x40000001}, {"20000003", 0x20000003}, {"0x4000000a", 0x4000000A}, {" 4000001F junk", 0x4000001F},
      {"zz", 0},                {"", 0},                  {"123456789", 0xFFFFFFFF},   {"-1", 0xFFFFFFFF},
  };
  for (const auto& [pszText, nId] : ids) EXPECT_EQ(mergedef::ReadSourceId(pszText), nId) << pszText;

  // Keys in the additional family need a number after the word, and it may have more than one
  // digit.
  for (const char* pszKey : {"registration", "driverregistration", "firstname", "lastname", "name", "no", "category",
                             "noclass", "additional1", "additional12"})
    EXPECT_TRUE(mergedef::IsDuplicateKey(pszKey)) << pszKey;
  // The match is whole and case-sensitive: "no " with its blank fails although "no" is a key, and
  // additional fields count from 1, so "additional0" fails too.
  for (const char* pszKey : {"", "Name", "no ", "additional", "additional0", "additional1x", "number"})
    EXPECT_FALSE(mergedef::IsDuplicateKey(pszKey)) << pszKey;
}

// Rows at positions 1..n, with laps, best laps and points as given.
struct SRowSpec {
  const char* pszNumber;
  uint16_t nLaps;
  int64_t nBest;
  double dPoints = 0.0;
  const char* pszCategory = "";
};

// Positions follow the order of the specs, which lets position filters be tested without setting
// positions by hand. The category is text set on the row after it is stored, while laps, best lap
// and points go into the row's single cell.
MergeRowList Rows(const std::vector<SRowSpec>& specs) {
  MergeRowList rows;
  uint16_t nPosition = 1;
  for (const SRowSpec& s : specs) {
    SCell cell;
    cell.nPosition = nPosition++;
    cell.nLaps = s.nLaps;
    cell.nBest = s.nBest;
    cell.dPoints = s.dPoints;
    rows.push_back(MakeRow(s.pszNumber, 0, {cell}));
    rows.back()->SetCategoryText(s.pszCategory);
  }
  return rows;
}

// The attributes are pasted into a double-quoted literal, so callers quote their values with
// single quotes. The document is local and the filter gets a pointer to it, so Apply has to run
// before this function returns.
std::string Filter(const std::string& strFilter, MergeRowList& rows) {
  CXMLDocument document;
  EXPECT_TRUE(document.LoadString("<MERGE><RESULTS id='40000001'><FILTER " + strFilter + "/></RESULTS></MERGE>"));
  EXPECT_TRUE(mergetest::MoveTo(document, {"MERGE", "RESULTS", "FILTER"}));
  CMergeFilter filter(&document, nullptr);
  return filter.Apply(rows);
}

std::vector<int> Marks(const MergeRowList& rows) {
  std::vector<int> marks;
  for (const auto& pRow : rows) marks.push_back(pRow->GetFilterMark());
  return marks;
}

TEST(MergeFilter, PositionRemovesOrKeepsRowsOutsideItsRange) {
  const std::vector<SRowSpec> five = {{"1", 10, kNone}, {"2", 10, kNone}, {"3", 9, kNone}, {"4", 9, kNone},
                                      {"5", 8, kNone}};
  {
    auto rows = Rows(five);
    // With keep_not_qualified the list keeps its length and the marks carry the outcome: 1 for
    // positions 1 to 3, 0 for positions 4 and 5.
    EXPECT_EQ(Filter("name='pos' min='1' max='3' keep_not_qualified='1'", rows), "Not classified (from position 3)");
    EXPECT_EQ(Numbers(rows), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
    EXPECT_EQ(Marks(rows), (std::vector<int>{1, 1, 1, 0, 0}));
  }
  {
    auto rows = Rows(five);
    // A min of 0 excludes nothing, as positions start at 1. Without keep_not_qualified, rows 4 and
    // 5 are removed instead of marked.
    Filter("name='pos' min='0' max='3'", rows);
    EXPECT_EQ(Numbers(rows), (std::vector<std::string>{"1", "2", "3"}));
  }
  {
    // Without "max" there is no upper bound: only the rows above "min" go.
    auto rows = Rows(five);
    EXPECT_EQ(Filter("name='pos' min='2'", rows), "");
    EXPECT_EQ(Numbers(rows), (std::vector<std::string>{"2", "3", "4", "5"}));
  }
  {
    // Filter names are compared exactly.
    auto rows = Rows(five);
    EXPECT_EQ(Filter("name='Pos' min='1' max='1'", rows), "");
    EXPECT_EQ(rows.size(), 5u);
  }
}

TEST(MergeFilter, PointsRemoveRowsOutsideTheirRange) {
  const std::vector<SRowSpec> specs = {{"1", 0, kNone, 12.0}, {"2", 0, kNone, 10.0}, {"3", 0, kNone, 5.0},
                                       {"4", 0, kNone, 4.5}};
  auto rows = Rows(specs);
  // Both bounds are inclusive: 10.0 and 5.0 stay, 12.0 and 4.5 go.
  Filter("name='points' min='5' max='10'", rows);
  EXPECT_EQ(Numbers(rows), (std::vector<std::string>{"2", "3"}));
  rows = Rows(specs);
  Filter("name='points' min='5'", rows);
  EXPECT_EQ(Numbers(rows), (std::vector<std::string>{"1", "2", "3"}));
}

TEST(MergeFilter, QualificationRulesCompareWithTheFirstRow) {
  struct SCase {
    const char* pszFilter;
    std::vector<SRowSpec> rows;
    std::vector<std::string> kept;
    const char* pszDescription;
  };
  // The leader has 10 laps, so a percentage of 75 means 7.5 laps before rounding and 50 means
  // exactly 5, which still qualifies row 4.
  const std::vector<SRowSpec> laps10 = {{"1", 10, kNone}, {"2", 8, kNone}, {"3", 7, kNone}, {"4", 5, kNone},
                                        {"5", 4, kNone}};
  // Times are in microseconds, so row 3 misses the 66 s limit by one millisecond. Row 4 has no
  // best lap at all.
  const std::vector<SRowSpec> best60 = {
      {"1", 0, 60 * kSec}, {"2", 0, 66 * kSec}, {"3", 0, 66 * kSec + 1000}, {"4", 0, kNone}};
  // In the top 3 case, rows 1 to 3 are looked at and row 2 has no time, so the limit is (60 + 62)
  // / 2 = 61 s and the description says top 2. Row 4 meets it exactly; row 5 is one microsecond
  // over. A topx of 0 works as 1. When the first row has no best lap, or the type is unknown,
  // there is no limit and the list stays whole.
  const SCase cases[] = {
      // 7.5 laps rounds up to 8, down to 7.
      {"type='laps' percentage='75'", laps10, {"1", "2"}, "Not classified (75% = 8 Laps)"},
      {"type='lapsdown' percentage='75'", laps10, {"1", "2", "3"}, "Not classified (75% = 7 Laps)"},
      {"type='laps' percentage='50'", laps10, {"1", "2", "3", "4"}, "Not classified (50% = 5 Laps)"},
      // 7 laps at 100 % is 7, not a hair above it.
      {"type='laps' percentage='100'", {{"1", 7, kNone}, {"2", 7, kNone}, {"3", 6, kNone}}, {"1", "2"},
       "Not classified (100% = 7 Laps)"},
      {"type='minlaps' minlaps='7'", laps10, {"1", "2", "3"}, "Not classified (7 Laps)"},
      // 110 % of a 60 s best lap is 66 s: 66.000 qualifies, 66.001 and no best lap do not.
      {"type='bestlaptime' percentage='110'", best60, {"1", "2"}, "Not classified (110% = 1:06.000)"},
      // The average of the top 3 that have a best lap: 60 s and 62 s.
      {"type='bestlaptime_topx' percentage='100' topx='3'",
       {{"1", 0, 60 * kSec}, {"2", 0, kNone}, {"3", 0, 62 * kSec}, {"4", 0, 61 * kSec}, {"5", 0, 61 * kSec + 1}},
       {"1", "4"},
       "Not classified (100% of top 2 = 1:01.000)"},
      {"type='bestlaptime_topx' percentage='100' topx='0'", best60, {"1"}, "Not classified (100% of top 1 = 1:00.000)"},
      {"type='minbestlaptime' time='66000000'", best60, {"1", "2"}, "Not classified (1:06.000)"},
      // No threshold: nothing goes and nothing is said.
      {"type='minbestlaptime'", best60, {"1", "2", "3", "4"}, ""},
      {"type='bestlaptime' percentage='110'", {{"1", 3, kNone}, {"2", 3, 50 * kSec}}, {"1", "2"}, ""},
      {"type='fastest' percentage='110'", best60, {"1", "2", "3", "4"}, ""},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszFilter);
    auto rows = Rows(c.rows);
    EXPECT_EQ(Filter(std::string("name='qualified' ") + c.pszFilter, rows), c.pszDescription);
    EXPECT_EQ(Numbers(rows), c.kept);
  }

  MergeRowList none;
  // An empty list has no first row to compare with, so there is no threshold and the description
  // is empty.
  EXPECT_EQ(Filter("name='qualified' type='laps' percentage='50'", none), "");
  auto rows = Rows(laps10);
  // Values other than 1 also switch keeping on, here 7. The limit is 8 laps, so the rows with 10
  // and 8 laps are marked 1 and those with 7, 5 and 4 are marked 0.
  Filter("name='qualified' type='laps' percentage='75' keep_not_qualified='7'", rows);
  EXPECT_EQ(Marks(rows), (std::vector<int>{1, 1, 0, 0, 0}));
}

TEST(MergeFilter, FieldKeepsRowsWhoseValueIsListedUpToTheFirstEmptyValue) {
  const std::vector<SRowSpec> specs = {{"1", 0, kNone, 0, "Elite"}, {"2", 0, kNone, 0, "Junior"},
                                       {"3", 0, kNone, 0, "elite"}, {"4", 0, kNone, 0, "Elite"}};
  auto rows = Rows(specs);
  // Reading stops at the empty value1, so Junior is never listed and row 2 goes. Row 3 goes
  // because "elite" differs from "Elite" in case.
  Filter("name='field' field='category' value0='Elite' value1='' value2='Junior'", rows);
  EXPECT_EQ(Numbers(rows), (std::vector<std::string>{"1", "4"}));

  rows = Rows(specs);
  Filter("name='field' field='no' value0='1'", rows);  // not a field the filter knows
  EXPECT_EQ(rows.size(), 4u);
  rows = Rows(specs);
  Filter("name='field' field='category'", rows);  // no values
  EXPECT_EQ(rows.size(), 4u);

  // The 33rd value is not read.
  std::string strValues;
  // Fills value0 to value31 with x0 to x31, which match no category. An empty result then shows
  // both that these values were in force and that Elite, in value32, was ignored; had it been
  // read, rows 1 and 4 would stay.
  for (int i = 0; i < 32; ++i) strValues += " value" + std::to_string(i) + "='x" + std::to_string(i) + "'";
  rows = Rows(specs);
  Filter("name='field' field='category'" + strValues + " value32='Elite'", rows);
  EXPECT_TRUE(rows.empty());
}

TEST(MergeFilter, CategoryNamesComeOnlyFromAFieldFilterOnCategory) {
  CXMLDocument document;
  ASSERT_TRUE(document.LoadString(
      "<MERGE><RESULTS id='1'><FILTER name='field' field='category' value0='Elite' value1='Junior'/>"
      "<FILTER name='field' field='lastname' value0='Berg'/></RESULTS></MERGE>"));
  ASSERT_TRUE(mergetest::MoveTo(document, {"MERGE", "RESULTS", "FILTER"}));
  EXPECT_EQ(CMergeFilter(&document, nullptr).GetCategoryNames(), (std::set<std::string>{"Elite", "Junior"}));
  // Moves on from the first FILTER to the next one, which lists a last name; that value must not
  // be reported as a category.
  ASSERT_TRUE(document.FindElement("FILTER"));
  EXPECT_TRUE(CMergeFilter(&document, nullptr).GetCategoryNames().empty());
}

TEST(MergeFilter, EveryFilterOfAnElementRunsInOrderAndTheLastOneWritesTheDescription) {
  CXMLDocument document;
  // The unrelated element between the filters must not end the walk over them. Positions up to 4
  // leave rows 1 to 4, positions up to 2 leave rows 1 and 2, and the points filter then drops row
  // 2 with its 0 points.
  ASSERT_TRUE(document.LoadString(
      "<MERGE><RESULTS id='1'><FILTER name='pos' max='4'/><other/><FILTER name='pos' max='2'/>"
      "<FILTER name='points' min='1'/></RESULTS></MERGE>"));
  ASSERT_TRUE(mergetest::MoveTo(document, {"MERGE", "RESULTS"}));
  CParameters parameters;
  // Seeded so that the empty text expected below proves a write, and not just a key that was never
  // set.
  parameters.Set(mergedef::kNotQualifiedKey, std::string("stale"));
  CMergeCalculation calculation(mergedef::kKindPoints, nullptr, &parameters);
  auto rows = Rows({{"1", 0, kNone, 9}, {"2", 0, kNone, 0}, {"3", 0, kNone, 7}, {"4", 0, kNone, 6}, {"5", 0, kNone, 5}});
  calculation.ApplyFilters(document, rows);
  EXPECT_EQ(Numbers(rows), (std::vector<std::string>{"1"}));
  // A position filter with a max returns a text, but the points filter runs last and its empty
  // description replaces it.
  EXPECT_EQ(parameters.GetString(mergedef::kNotQualifiedKey), "");
  // The document is back on the element.
  EXPECT_EQ(document.GetNodeName(), "RESULTS");
}

}  // namespace
