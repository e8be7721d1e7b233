// The competitor block as a console reads it: its columns with and without the full part and
// user fields, its cells (category looked up in the view's run, merge or event, start time,
// status texts, upper-cased names) and a row without a competitor.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "foundation/Languages.h"
#include "foundation/TimeText.h"
#include "model/BaseCategory.h"
#include "model/BaseCategoryContainer.h"
#include "views/BaseStandIns.h"
#include "views/ViewTestSupport.h"

using namespace viewtest;

namespace {

const CModuleAddress kConsole(0x30, 77, 0x0A0B);
// The high bits of an id say what it names: 0x40000000 a run, 0x80000000 an event, 0x20000000 a
// merge. The bits can be combined, so kRun | kEvent is 0xC0000007, an id the category lookup has
// to settle one way or the other.
constexpr uint32_t kRun = 0x40000005;
constexpr uint32_t kEvent = 0x80000007;
constexpr uint32_t kMerge = 0x20000009;

// A row that fills the block for a competitor (or none) with the view's choices.
class CCompetitorRow : public CBaseViewRow {
 public:
  // The row keeps the competitor's pointer and copies nothing, so the competitor has to outlive
  // each Fill. Null asks for an empty block.
  CCompetitorRow(uint32_t nKey, const CBaseCompetitor* pCompetitor, uint32_t nObjectId, bool bFull, bool bUpper)
      : CBaseViewRow(nKey), m_pCompetitor(pCompetitor), m_nObjectId(nObjectId), m_bFull(bFull), m_bUpper(bUpper) {}
  // Clears first, so that filling the row again starts from no cells instead of adding a second
  // block behind the first. The 6 is the attribute that the block's cells are later checked for.
  void Fill(CViewData* pData) override {
    Clear();
    AddCompetitorCells(pData, m_pCompetitor, m_nObjectId, m_bFull, CBaseCompetitor::kNoDriver, 6, m_bUpper, 0,
                       m_nFieldCount);
  }
  const CBaseCompetitor* m_pCompetitor;
  uint32_t m_nObjectId;
  bool m_bFull, m_bUpper;
  // With -1 the number of user field cells comes from the data as it is at Fill: a fixture with
  // two fields gets two cells. A row whose view was made earlier sets the view's own count here.
  int m_nFieldCount = -1;
};

// The view takes its own full flag, separate from the row's, so that a test can make the two
// disagree.
class CCompetitorTestView : public CBaseView {
 public:
  CCompetitorTestView(CBaseModule* pModule, CViewData* pData, bool bColumnsFull)
      : CBaseView(pModule, pData), m_bColumnsFull(bColumnsFull) {}
  // The order here is the order of the cells in a row: first the block in group 0, then a new
  // group whose single column matches the 4242 that COwnCellRow adds last.
  void Generate() override {
    AddCompetitorColumns(m_bColumnsFull);
    AddColumnGroup("lgLabel_Own_Columns");
    AddColumn(kCellDWord, "lgHeader_Own", 40, 1, false, false);
  }
  bool m_bColumnsFull;
};

// The row's own last cell after the block, so a block that writes a cell too many or too few
// shows in the decoding.
class COwnCellRow : public CCompetitorRow {
 public:
  using CCompetitorRow::CCompetitorRow;
  void Fill(CViewData* pData) override {
    CCompetitorRow::Fill(pData);
    AddDWordCell(4242);
  }
};

// When bDecoded is false the cells stay empty, and why holds the decoder's reason if a decoder was
// reached.
struct SDecoded {
  bool bDecoded = false;
  std::string why;
  SDefinition def;
  std::map<std::string, SCell> cells;  // by column key
};

// Takes one row through the whole path to a console: the view makes its columns, the row fills its
// cells from the data, both are sent to one client, and the two messages are decoded again. The
// rows are read against the decoded definition, so a wrong number of cells shows up as a failed
// decoding or a wrong last value.
SDecoded Show(CViewData& data, const CBaseCompetitor* pCompetitor, uint32_t nObjectId, bool bColumnsFull,
              bool bCellsFull, bool bUpper = false) {
  CViewTestModule module;
  CCompetitorTestView view(&module, &data, bColumnsFull);
  view.Open(CParameters(), "lgView_Competitors");
  auto* pRow = new COwnCellRow(1, pCompetitor, nObjectId, bCellsFull, bUpper);
  pRow->Fill(&data);
  view.AddRow(pRow);
  CClient* pClient = view.AddClient(kConsole, 3);
  view.SendDefinition(*pClient);
  view.SendAll(*pClient);
  auto sent = module.Take();
  SDecoded out;
  // One definition and one message of rows are expected, in that order. Any other count returns
  // undecoded with an empty reason, before either message is read.
  if (sent.size() != 2 || !DecodeDefinition(sent[0]->GetData(), sent[0]->GetLength(), out.def, out.why)) return out;
  SRowsMessage rows;
  out.bDecoded = DecodeRows(sent[1]->GetData(), sent[1]->GetLength(), sent[1]->m_nId, out.def, rows, out.why);
  if (!out.bDecoded) return out;
  // Cells are matched to columns by position and then stored by key. Two columns with the same key
  // would leave one entry, which a check on the number of cells would notice.
  for (size_t i = 0; i < out.def.columns.size(); ++i) out.cells[out.def.columns[i].m_sKey] = rows.rows.at(0).cells[i];
  EXPECT_EQ(rows.rows.at(0).cells.back().nValue, 4242);
  return out;
}

// A run, an event and a merge that each hold a category 3 of their own name, and two user
// competitor fields when asked.
struct SFixture {
  // Category 3 exists in each owner under a different name, so the text in the category cell tells
  // which owner was asked.
  explicit SFixture(bool bFields = false) {
    CTestRun& run = data.AddRun(kRun, "Heat");
    // The type, the start and the category's interval of 30 seconds together give the start time
    // cell its value.
    run.SetType(CBaseRun::kTypeTimeTrial);
    run.SetDateTime(1700000000);
    run.AddCategory(3, "Elite run").SetCompetitorInterval(30);
    data.AddEvent(kEvent, "Cup").AddCategory(3, "Elite event");
    // An id with both bits names a run, which does not exist; never this event.
    data.AddEvent(kRun | kEvent, "Both").AddCategory(3, "Wrong");
    data.AddMergeWithCategory(kMerge, "Omnium", 3, "Elite merge");
    if (bFields) {
      data.AddField(3, "additional1", "Team");
      data.AddField(3, "additional2", "Club");
    }
    competitor.SetNumber("12b");
    competitor.SetFirstName("anna");
    competitor.SetLastName("berg");
    // Builds the full name from the parts, \"anna berg\", so it has to follow both name setters.
    competitor.DeriveName();
    competitor.SetComment("late entry");
    competitor.SetCategory(3);
    competitor.SetStartPosition(3);
    // Statuses 6 to 15 are the provisional ones, shown with a number 5 lower, so 7 reads as
    // provisional 2.
    competitor.SetStatus(7);
    competitor.SetRegistration("R-1");
    competitor.SetDriverRegistration("D-1");
    // Just the first of the two user fields gets a value, which leaves the second to show what an
    // unset one looks like.
    competitor.SetAdditional(0, "Blue");
    competitor.SetTransponder(0, 1001);
    competitor.SetTransponder(1, 2002);
  }
  CCategoryTestData data;
  CBaseCompetitor competitor;
};

// The short block has 8 columns, the full part adds 9, and each competitor field adds one: 8 + 9 +
// 2 = 19.
TEST(CompetitorColumnsTest, BlockSizesFollowTheFullPartAndTheUserFields) {
  const struct {
    bool bFull, bFields;
    size_t nColumns;
  } kCases[] = {{false, false, 8}, {true, false, 17}, {false, true, 10}, {true, true, 19}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "full " << c.bFull << " fields " << c.bFields);
    SFixture f(c.bFields);
    SDecoded d = Show(f.data, &f.competitor, kRun, c.bFull, c.bFull);
    ASSERT_TRUE(d.bDecoded) << d.why;
    ASSERT_EQ(d.def.columns.size(), c.nColumns + 1);  // and the view's own column
    for (size_t i = 0; i < c.nColumns; ++i) EXPECT_EQ(d.def.columns[i].m_nGroup, 0) << i;
    EXPECT_EQ(d.def.columns[c.nColumns].m_nGroup, 1);
    EXPECT_EQ(d.def.columns[c.nColumns - 1].m_sKey, "lgHeader_Car_Transponders");
    if (c.bFields) {
      // The user fields sit before the registrations, with their captions, filled with the
      // competitor's values (empty beyond them) and the row's attribute.
      const size_t nFirst = c.nColumns - 5;
      // The block ends with the two fields, two registrations and the transponders, five columns
      // in all. So the fields start at 5 in the block of ten and at 14 in the block of nineteen.
      EXPECT_EQ(d.def.columns[nFirst].m_sCaption, "Team");
      EXPECT_EQ(d.def.columns[nFirst + 1].m_sCaption, "Club");
      EXPECT_EQ(d.cells["additional1"].strText, "Blue");
      EXPECT_EQ(d.cells["additional2"].strText, "");
      EXPECT_EQ(d.cells["additional1"].nAttribute, 6);
    }
    EXPECT_EQ(d.cells["lgHeader_No"].nAttribute, 6);
    EXPECT_EQ(d.cells["lgHeader_Car_Transponders"].transponders, (std::vector<int32_t>{1001, 2002}));
  }
}

// The number of user fields is fixed when the view makes its columns. Rows filled later must
// follow that number and not the data, or their cells would no longer line up with a definition
// the console already has.
TEST(CompetitorColumnsTest, FieldsDefinedAfterTheColumnsAddNoCells) {
  SFixture f;
  CViewTestModule module;
  CCompetitorTestView view(&module, &f.data, true);
  view.Open(CParameters(), "lgView_Competitors");
  EXPECT_EQ(view.GetCompetitorFieldCount(), 0);
  CClient* pClient = view.AddClient(kConsole, 3);
  view.SendDefinition(*pClient);
  // The data client reads its snapshot with two competitor fields after the view was made.
  f.data.AddField(3, "additional1", "Team");
  f.data.AddField(3, "additional2", "Club");
  auto* pRow = new COwnCellRow(1, &f.competitor, kRun, true, false);
  // Pins the row to the view's 0 fields. Left at -1 it would write two cells more than the
  // definition has columns, and 4242 would not be the last one read.
  pRow->m_nFieldCount = view.GetCompetitorFieldCount();
  pRow->Fill(&f.data);
  view.AddRow(pRow);
  view.SendAll(*pClient);
  CViewReader reader;
  for (auto& p : module.Take()) reader.Apply(*p);
  ASSERT_EQ(reader.Rows().size(), 1u);
  EXPECT_EQ(reader.Rows().at(1).cells.back().nValue, 4242);
}

// The full flag is given twice, to the columns and to the cells, and nothing in the view or row
// reconciles them: 17 cells under 8 columns, or the reverse, cannot be decoded.
TEST(CompetitorColumnsTest, ViewAndRowsMustChooseTheSameBlock) {
  SFixture f;
  for (bool bColumnsFull : {false, true}) {
    SDecoded d = Show(f.data, &f.competitor, kRun, bColumnsFull, !bColumnsFull);
    EXPECT_FALSE(d.bDecoded) << "columns full " << bColumnsFull;
  }
}

TEST(CompetitorColumnsTest, CellsOfTheFullBlock) {
  const std::string strProvisional = CLanguages::GetInstance().Translate("lgLabel_ShortProvisional");
  struct SCase {
    const char* pszName;
    uint32_t nObjectId;
    int32_t nCategory;
    bool bUpper;
    std::map<std::string, std::string> texts;  // column key -> text
  };
  // Each case lists just the columns it is about; the others go unchecked. In the upper case one,
  // \"12b\" and the comment stay as they are, which shows that the conversion is limited to the
  // names.
  const SCase kCases[] = {
      {"plain", kRun, 3, false,
       {{"lgHeader_No", "12b"},
        {"lgHeader_First_Name", "anna"},
        {"lgHeader_Last_Name", "berg"},
        {"lgHeader_Name", "anna berg"},
        {"lgcycleHeader_Category", "Elite run"},
        {"lgHeader_Comment", "late entry"},
        {"lgHeader_Start_Pos", "3"},
        {"lgHeader_IsHidden", "0"},
        {"lgHeader_Status", strProvisional + "2"},
        {"lgcycleHeader_Bike_RegNumber", "R-1"},
        {"lgcycleHeader_Competitor_RegNumber", "D-1"},
        {"lgHeader_Car_Transponders", "T1, 2002"}}},
      {"upper case on the three names only", kRun, 3, true,
       {{"lgHeader_No", "12b"},
        {"lgHeader_First_Name", "ANNA"},
        {"lgHeader_Last_Name", "BERG"},
        {"lgHeader_Name", "ANNA BERG"},
        {"lgcycleHeader_Category", "Elite run"},
        {"lgHeader_Comment", "late entry"}}},
      {"category not in the run", kRun, 8, false, {{"lgcycleHeader_Category", ""}, {"lgHeader_StartTime", ""}}},
      {"no category", kRun, -1, false, {{"lgcycleHeader_Category", ""}, {"lgHeader_StartTime", ""}}},
      {"merge", kMerge, 3, false, {{"lgcycleHeader_Category", "Elite merge"}, {"lgHeader_StartTime", ""}}},
      {"event", kEvent, 3, false, {{"lgcycleHeader_Category", "Elite event"}, {"lgHeader_StartTime", ""}}},
      {"the run bit goes before the event's", kRun | kEvent, 3, false, {{"lgcycleHeader_Category", ""}}},
      {"a run that does not exist", 0x40000099, 3, false, {{"lgcycleHeader_Category", ""}}},
      {"no object", 0, 3, false, {{"lgcycleHeader_Category", ""}}},
  };
  for (const SCase& c : kCases) {
    SCOPED_TRACE(c.pszName);
    // A new fixture for each case, because the category is changed below and must not carry over
    // to the next one.
    SFixture f;
    // Only 1001 gets a translation, so the transponder cell has to mix a translated name with a
    // plain number: \"T1, 2002\".
    f.data.Add(f.data.m_translations, 1001, "T1");
    f.competitor.SetCategory(c.nCategory);
    SDecoded d = Show(f.data, &f.competitor, c.nObjectId, true, true, c.bUpper);
    ASSERT_TRUE(d.bDecoded) << d.why;
    for (const auto& [strKey, strText] : c.texts) EXPECT_EQ(d.cells.at(strKey).strText, strText) << strKey;
  }

  // The start time in a time trial: the run's start, plus the category's interval for each
  // place before the competitor's.
  SFixture f;
  SDecoded d = Show(f.data, &f.competitor, kRun, true, true);
  ASSERT_TRUE(d.bDecoded) << d.why;
  // Start position 3 has two places before it, so the rider starts 2 * 30 = 60 seconds after the
  // run. The time zone bias is taken off the run's start, and the seconds become microseconds.
  const int64_t nStart = (1700000000LL - GetTimeZoneBiasSeconds() + 2 * 30) * 1000000;
  EXPECT_EQ(d.cells["lgHeader_StartTime"].nValue, nStart);
  EXPECT_FALSE(d.cells["lgHeader_StartTime"].strText.empty());
  f.competitor.SetCategory(8);
  // Without a category in the run there is no interval to count with, and the cell holds the
  // no-time value instead of the bare start of the run.
  EXPECT_EQ(Show(f.data, &f.competitor, kRun, true, true).cells["lgHeader_StartTime"].nValue, kNoTimeValue);
}

TEST(CompetitorColumnsTest, ARowWithoutACompetitorKeepsTheBlockEmpty) {
  for (bool bFull : {false, true}) {
    SCOPED_TRACE(bFull ? "full" : "short");
    SFixture f(true);
    SDecoded d = Show(f.data, nullptr, kRun, bFull, bFull);
    ASSERT_TRUE(d.bDecoded) << d.why;
    // The block with two fields has 19 or 10 columns, and the view's own column makes 20 or 11. An
    // empty row still writes each of them.
    ASSERT_EQ(d.cells.size(), bFull ? 20u : 11u);
    for (const auto& [strKey, cell] : d.cells) {
      if (strKey == "lgHeader_Own") continue;
      EXPECT_EQ(cell.strText, "") << strKey;
      EXPECT_EQ(cell.dValue, 0.0) << strKey;
      // Zero would be a real point in time, so an empty time cell has its own marker while the
      // other types use 0.
      if (cell.nType == kCellTime)
        EXPECT_EQ(cell.nValue, kNoTimeValue) << strKey;
      else
        EXPECT_EQ(cell.nValue, 0) << strKey;
      EXPECT_TRUE(cell.transponders.empty()) << strKey;
    }
  }
}

// The forms differ for status 0, where the short one is blank, and for 16, which has a shorter
// text. 1 and 3 share a text, as do 2 and 5; 17 and 255 give nothing in either form.
TEST(CompetitorColumnsTest, StatusTextsInBothForms) {
  const CLanguages& l = CLanguages::GetInstance();
  const struct {
    uint8_t nStatus;
    std::string strLong, strShort;
  } kCases[] = {
      {0, l.Translate("lgLabel_Active"), ""},
      {1, l.Translate("lgLabel_DNF"), l.Translate("lgLabel_DNF")},
      {3, l.Translate("lgLabel_DNF"), l.Translate("lgLabel_DNF")},
      {2, l.Translate("lgcycleLabel_DQ"), l.Translate("lgcycleLabel_DQ")},
      {5, l.Translate("lgcycleLabel_DQ"), l.Translate("lgcycleLabel_DQ")},
      {4, l.Translate("lgLabel_DNS"), l.Translate("lgLabel_DNS")},
      {6, l.Translate("lgLabel_ShortProvisional") + "1", l.Translate("lgLabel_ShortProvisional") + "1"},
      {15, l.Translate("lgLabel_ShortProvisional") + "10", l.Translate("lgLabel_ShortProvisional") + "10"},
      {16, l.Translate("lgLabel_PastChampion"), l.Translate("lgLabel_ShortPastChampion")},
      {17, "", ""},
      {255, "", ""},
  };
  // The status is printed as an int, since a uint8_t would appear in the message as a character.
  for (const auto& c : kCases) {
    EXPECT_EQ(CBaseViewRow::StatusText(c.nStatus, false), c.strLong) << int(c.nStatus);
    EXPECT_EQ(CBaseViewRow::StatusText(c.nStatus, true), c.strShort) << int(c.nStatus);
  }
}

}  // namespace
