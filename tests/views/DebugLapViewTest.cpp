// The debug-lap view inside a Result Manager, as a console sees it: a row per lap with its
// passing's times, per-timeline passings and per-section results; captions looked up from
// data names without formatting; the orders that have rows; a reload that replaces the set.
#include "views/DebugLapView.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/Languages.h"
#include "views/LapResultViewTestSupport.h"

using namespace lapviewtest;

namespace {

std::string Tr(const char* pszKey) { return CLanguages::GetInstance().Translate(pszKey); }

// A half-kilometre climb to the first split and the descent back to the line. Rider 1 leads
// on three laps (60, 125 and 180 s), passing the split at 90 and 150 s; rider 2 does two laps,
// the second the fastest of the race (65 and 118 s).
struct SDebugRace : SLapViews {
  explicit SDebugRace(const std::string& strClimb = "Climb") : SLapViews(TrackWith(strClimb)) {
    AddRider(1);
    AddRider(2);
    AddCrossings(passings, 1, 100, {60, 125, 180});
    AddCrossings(passings, 1, 200, {90, 150}, kIntermediate);
    AddCrossings(passings, 2, 300, {65, 118});
    std::stable_sort(passings.begin(), passings.end(),
                     [](const auto& a, const auto& b) { return a->GetTimeOfDay() < b->GetTimeOfDay(); });
  }
  static STrackSetup TrackWith(const std::string& strClimb) {
    STrackSetup track;
    track.sections = {HalfKmSection(1, strClimb, "", kFinish, kIntermediate),
                      HalfKmSection(2, "Descent", "", kIntermediate, kFinish)};
    return track;
  }
  // The keys of the last rows message in sending order, without the start laps (every rider's
  // start lap carries the green flag's passing).
  std::vector<uint32_t> LapKeys(uint32_t nHandle) {
    std::vector<uint32_t> keys;
    for (const auto& row : Reader(nHandle).Messages().back().rows)
      if (row.nKey != 1) keys.push_back(row.nKey);
    return keys;
  }
};

TEST(DebugLapViewTest, ARowPerLapWithItsTimesSplitsAndSections) {
  SDebugRace f;
  f.Open("lgView_DebugLap", 7);
  const auto& columns = f.Reader(7).Definition().columns;
  std::vector<std::string> keys;
  std::vector<int> types;
  for (size_t i = 9; i < columns.size(); ++i) {
    keys.push_back(columns[i].m_sKey);
    types.push_back(columns[i].m_nType);
    EXPECT_EQ(columns[i].m_sCaption, columns[i].m_sKey);  // no table holds these names
  }
  const std::string strTime = " " + Tr("lgHeader_Tm");
  EXPECT_EQ(keys, (std::vector<std::string>{"Finish     (1)", "Split     (2)", "Split     (3)", "Climb" + strTime,
                                            "Descent" + strTime, "Climb", "Descent"}));
  EXPECT_EQ(types, (std::vector<int>{kCellTime, kCellTime, kCellTime, kCellTime, kCellTime, kCellDouble, kCellDouble}));

  EXPECT_EQ(f.LapKeys(7), (std::vector<uint32_t>{100, 101, 102, 300, 301}));
  const auto second = f.Cells(7, 101);
  EXPECT_EQ(f.Reader(7).Rows().at(101).nPosition, CBaseViewRow::kNoPosition);
  EXPECT_EQ(f.Reader(7).Rows().at(101).nLabel, 0u);
  EXPECT_EQ(second.at("PassingID").nValue, 101);
  EXPECT_EQ(second.at("No.").strText, "1");
  EXPECT_EQ(second.at("Lap").nValue, 2);
  EXPECT_EQ(second.at("Lead").nValue, 2);
  EXPECT_EQ(second.at("Tx TOD").nValue, kStart + 125 * kSecond);
  EXPECT_EQ(second.at("Elap. Time").nValue, 125 * kSecond);
  EXPECT_EQ(second.at("Ph Time").nValue, kNoTime);
  EXPECT_EQ(second.at("Laptime").nValue, 65 * kSecond);
  EXPECT_EQ(second.at("Laptime").nAttribute, 0);  // not the rider's best
  EXPECT_EQ(second.at("ID").strText, "0x00000001");
  EXPECT_EQ(second.at("Finish     (1)").nValue, kStart + 125 * kSecond);
  EXPECT_EQ(second.at("Split     (2)").nValue, kStart + 90 * kSecond);
  EXPECT_EQ(second.at("Split     (3)").nValue, kNoTime);
  EXPECT_EQ(second.at("Climb" + strTime).nValue, 30 * kSecond);
  EXPECT_EQ(second.at("Descent" + strTime).nValue, 35 * kSecond);
  EXPECT_DOUBLE_EQ(second.at("Climb").dValue, 60.0);
  // Rider 2's second lap is the race's fastest and its own best: marked.
  const auto fastest = f.Cells(7, 301);
  EXPECT_EQ(fastest.at("Laptime").nValue, 53 * kSecond);
  EXPECT_EQ(fastest.at("Laptime").nAttribute, 3);
  EXPECT_EQ(fastest.at("ID").strText, "0x00000002");
  // A lap without sections passed: no time and no speed.
  EXPECT_EQ(fastest.at("Climb" + strTime).nValue, kNoTime);
  EXPECT_EQ(fastest.at("Descent").dValue, 0.0);
}

TEST(DebugLapViewTest, RowsFollowTheResultAndBestLapOrdersOnly) {
  const struct {
    Options options;
    std::vector<uint32_t> keys;
  } kCases[] = {
      {{}, {100, 101, 102, 300, 301}},
      {{{"SortType", "0"}}, {100, 101, 102, 300, 301}},
      {{{"SortType", "1"}}, {300, 301, 100, 101, 102}},
      // The per-category orders have no row list of their own: no rows.
      {{{"SortType", "2"}}, {}},
      {{{"SortType", "3"}}, {}},
      {{{"CategoryFilter", "1"}}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.options.empty() ? std::string("race") : c.options[0].first + std::string("=") + c.options[0].second);
    SDebugRace f;
    f.Open("lgView_DebugLap", 7, c.options);
    ASSERT_TRUE(f.Reader(7).IsDefined());
    ASSERT_FALSE(f.Reader(7).Messages().empty());
    EXPECT_EQ(f.LapKeys(7), c.keys);
  }
}

TEST(DebugLapViewTest, AReloadReplacesTheRows) {
  SDebugRace f;
  f.Open("lgView_DebugLap", 7);
  const size_t nRows = f.Reader(7).Messages().back().rows.size();
  ASSERT_GT(nRows, 0u);
  // The Data Manager sends the run's passings again: the table tells kind 0 and the view sends
  // one set, each lap once.
  SendPassings(f.m, f.passings);
  f.Pump();
  EXPECT_EQ(f.Reader(7).Messages().back().nId, MSG_VIEW_ROWS);
  EXPECT_EQ(f.Reader(7).Messages().back().rows.size(), nRows);
  EXPECT_EQ(f.Reader(7).Rows().size(), nRows);
}

TEST(DebugLapViewTest, CaptionsAreTheNamesTranslatedWithoutFormattingAndBounded) {
  // A timeline and a section named like keys whose texts take values, and a name too long for
  // a caption.
  CLanguages::GetInstance().Alias("Split     (3)", "lgMenu_Exit_Server");
  const std::string strLong(CDebugLapView::kMaxCaption + 1, 'x');
  const struct {
    const char* pszClimb;
    const char* pszKey;
    std::string strCaption;
  } kCases[] = {
      {"Climb", "Split     (3)", CLanguages::GetInstance().TranslateUnformatted("lgMenu_Exit_Server")},
      {"lgLabel_Connected_to_Kernel", "lgLabel_Connected_to_Kernel",
       CLanguages::GetInstance().TranslateUnformatted("lgLabel_Connected_to_Kernel")},
      {strLong.c_str(), strLong.c_str(), ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszKey);
    SDebugRace f(c.pszClimb);
    f.Open("lgView_DebugLap", 7);
    const auto& columns = f.Reader(7).Definition().columns;
    const auto it = std::find_if(columns.begin(), columns.end(), [&](const CZBColumn& k) { return k.m_sKey == c.pszKey; });
    ASSERT_NE(it, columns.end());
    EXPECT_EQ(it->m_sCaption, c.strCaption);
    if (!c.strCaption.empty()) EXPECT_NE(c.strCaption.find('%'), std::string::npos) << "the text keeps its conversions";
  }
}

}  // namespace
