#include "views/LapTimeViews.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/Languages.h"
#include "model/BaseSection.h"
#include "results/ResultRow.h"
#include "results/ResultSettings.h"
#include "results/ResultTable.h"
#include "results/ResultTableTestSupport.h"
#include "results/SectionResult.h"
#include "views/ResultViewConsole.h"
#include "views/ViewGenerator.h"

using namespace tabletest;

namespace {

// The table tests' run with three riders; the views opened on it through the Result Manager.
struct SFixture : resultconsole::SResultConsole {
  explicit SFixture(const STrackSetup& track = STrackSetup())
      : SResultConsole(resultconsole::GreenFlagRace(), track) {}

  // Rider 12 laps 60, 58 and 62 s (passings 4, 6, 8) and leads; rider 7, a team, 64 and 57 s
  // by driver 0 and 68 s by driver 1 (passings 5, 7, 9), the run's best lap; rider 5 without
  // passings. Each rider's first crossing opens lap 0, which has no time.
  void Race() {
    riders.push_back(Rider(12, 1, 1012));
    riders.push_back(Rider(7, 2, 1007));
    riders.back()->SetDriver(0, "Anna");
    riders.back()->SetDriver(1, "Bert");
    riders.push_back(Rider(5, 1, 1005));
    const struct {
      int32_t nRider;
      int64_t nSeconds;
      uint8_t nDriver;
    } kCrossings[] = {{12, 60, 255}, {7, 61, 0},  {12, 120, 255}, {7, 125, 0},
                      {12, 178, 255}, {7, 182, 0}, {12, 240, 255}, {7, 250, 1}};
    for (const auto& c : kCrossings) Cross(c.nRider, kStart + c.nSeconds * kSecond, c.nDriver);
  }
  void AddPassing(std::unique_ptr<CBasePassing> pPassing) {
    m.FromDataManager(MSG_PASSINGS_ADDED, [&](CMessage& msg) {
      msg.WriteInt(kRun);
      Passings more;
      more.push_back(std::move(pPassing));
      WritePassings(msg, more);
    });
    Pump();
  }
  // The table tells a complete change of what it holds (laps the test changed included).
  void Reload() {
    Table().NotifyRows(kChangeAll);
    Pump();
  }
  CLapRow* Lap(int32_t nPassing) {
    for (const auto& entry : Table().GetRows())
      for (CLapRow* pLap : entry.second->GetLaps())
        if (pLap->GetPassingId() == nPassing) return pLap;
    return nullptr;
  }
};

// The rows of the last complete set, in sending order: key, label, and the texts of the
// given columns, each with "^" and its attribute where that is not 0.
std::vector<std::string> Summary(const viewtest::CViewReader& reader, const std::vector<size_t>& columns) {
  std::vector<std::string> out;
  const viewtest::SRowsMessage* pLast = nullptr;
  for (const auto& m : reader.Messages())
    if (m.nId == MSG_VIEW_ROWS) pLast = &m;
  if (!pLast) return out;
  for (const viewtest::SRow& row : pLast->rows) {
    std::string s = std::to_string(row.nKey) + "@" + std::to_string(row.nLabel) + " ";
    for (size_t i = 0; i < columns.size(); ++i) {
      const viewtest::SCell& cell = row.cells.at(columns[i]);
      s += (i ? "|" : "") + cell.strText + (cell.nAttribute ? "^" + std::to_string(cell.nAttribute) : "");
    }
    out.push_back(s);
  }
  return out;
}

// Lap number, lap time, gap and difference of "lgView_LapTimes"; the first five texts of the
// others.
const std::vector<size_t> kLapTimesColumns = {4, 5, 7, 8};
const std::vector<size_t> kLapsColumns = {0, 1, 2, 3, 4};

const std::vector<size_t>& ColumnsOf(const std::string& strView) {
  return strView == "lgView_LapTimes" ? kLapTimesColumns : kLapsColumns;
}

using Labels = std::map<int32_t, std::string>;

TEST(LapTimeViews, ListTheCountedLapsOfTheSelectedCompetitors) {
  const Labels kAll = {{3, "(12) Rider 12"}, {5, "(7) Rider 7"}, {7, "(5) Rider 5"}};
  const struct {
    const char* pszWhat;
    const char* pszView;
    resultconsole::Options options;
    // Applied to the table's laps before it tells a complete change; none: as opened.
    std::function<void(SFixture&)> change;
    std::vector<std::string> rows;
    Labels labels;
  } kCases[] = {
      {"every timed lap in result order, the best marked 3, or 4 for the run's best lap",
       "lgView_LapTimes", {}, nullptr,
       {"4@0 1|1:00.0||2.000", "6@0 2|58.0^3|-2.000|", "8@0 3|1:02.0|4.000|4.000",
        "5@0 1|1:04.0||7.000", "7@0 2|57.0^4|-7.000|", "9@0 3|1:08.0|11.000|11.000"},
       {}},
      {"best-lap order", "lgView_LapTimes", {{"SortType", "1"}}, nullptr,
       {"5@0 1|1:04.0||7.000", "7@0 2|57.0^4|-7.000|", "9@0 3|1:08.0|11.000|11.000",
        "4@0 1|1:00.0||2.000", "6@0 2|58.0^3|-2.000|", "8@0 3|1:02.0|4.000|4.000"},
       {}},
      {"\"12,,7\" lists 12, 0 and 7", "lgView_LapsOfComp", {{"FilterCompetitors", "12,,7"}}, nullptr,
       {"4@3 1|1:00.000|+2.000||10:02:00.000", "6@3 2|58.000^3||-2.000|10:02:58.000",
        "8@3 3|1:02.000|+4.000|+4.000|10:04:00.000", "5@5 1|1:04.000|+7.000||10:02:05.000",
        "7@5 2|57.000^3||-7.000|10:03:02.000", "9@5 3|1:08.000|+11.000|+11.000|10:04:10.000"},
       {{3, "(12) Rider 12"}, {5, "(7) Rider 7"}}},
      {"a piece that is no number is competitor 0 only", "lgView_LapTimes", {{"FilterCompetitors", "x"}}, nullptr, {},
       {}},
      {"a lap-less competitor still takes its label", "lgView_LapsOfComp", {{"FilterCompetitors", "5,7"}}, nullptr,
       {"5@3 1|1:04.000|+7.000||10:02:05.000", "7@3 2|57.000^3||-7.000|10:03:02.000",
        "9@3 3|1:08.000|+11.000|+11.000|10:04:10.000"},
       {{3, "(7) Rider 7"}, {5, "(5) Rider 5"}}},
      {"the category filter", "lgView_LapsOfComp", {{"CategoryFilter", "2"}}, nullptr,
       {"5@3 1|1:04.000|+7.000||10:02:05.000", "7@3 2|57.000^3||-7.000|10:03:02.000",
        "9@3 3|1:08.000|+11.000|+11.000|10:04:10.000"},
       {{3, "(7) Rider 7"}}},
      {"an ignored lap between two: the gap of the third is taken against the first", "lgView_LapTimes",
       {{"FilterCompetitors", "12"}},
       [](SFixture& f) { f.Lap(6)->SetFlags(f.Lap(6)->GetFlags() | CLapRow::kFlagIgnored); },
       {"4@0 1|1:00.0||2.000", "8@0 3|1:02.0|2.000|4.000"},
       {}},
      {"the same in the texts", "lgView_LapsOfComp", {{"FilterCompetitors", "12"}},
       [](SFixture& f) { f.Lap(6)->SetFlags(f.Lap(6)->GetFlags() | CLapRow::kFlagIgnored); },
       {"4@3 1|1:00.000|+2.000||10:02:00.000", "8@3 3|1:02.000|+4.000|+2.000|10:04:00.000"},
       {{3, "(12) Rider 12"}}},
      {"a lap that does not count, or has no passing, is left out", "lgView_LapsOfComp", {{"FilterCompetitors", "12"}},
       [](SFixture& f) {
         f.Lap(4)->SetLapState(0);
         f.Lap(8)->SetPassingId(-1);
       },
       {"6@3 2|58.000^3|||10:02:58.000"},
       {{3, "(12) Rider 12"}}},
      {"a pit lap: attribute 11 on its number", "lgView_LapTimes", {{"FilterCompetitors", "12"}},
       [](SFixture& f) { f.Lap(6)->SetFlags(f.Lap(6)->GetFlags() | CLapRow::kFlagPit); },
       {"4@0 1|1:00.0||2.000", "6@0 2^11|58.0^3|-2.000|", "8@0 3|1:02.0|4.000|4.000"},
       {}},
      {"a pit lap: \"p\" before its number", "lgView_LapsOfComp", {{"FilterCompetitors", "12"}},
       [](SFixture& f) { f.Lap(6)->SetFlags(f.Lap(6)->GetFlags() | CLapRow::kFlagPit); },
       {"4@3 1|1:00.000|+2.000||10:02:00.000", "6@3 p2|58.000^3||-2.000|10:02:58.000",
        "8@3 3|1:02.000|+4.000|+4.000|10:04:00.000"},
       {{3, "(12) Rider 12"}}},
      {"a team going driver 0, 0, 1: a block per driver; keys run on across competitors; no heading "
       "without team drivers", "lgView_LapsOfCompEx", {}, nullptr,
       {"0@3 1||1:00.000|+2.000|", "1@3 2||58.000^3||-2.000", "2@3 3||1:02.000|+4.000|+4.000",
        "3@3 |Best time: 58.000^12|||", "4@3 ||||",
        "5@5 |Anna^12|||", "6@5 1||1:04.000|+7.000|", "7@5 2||57.000^3||-7.000",
        "8@5 |Best time: 57.000^12|||", "9@5 ||||", "10@5 |Bert^12|||", "11@5 3||1:08.000|+11.000|+11.000",
        "12@5 |Best time: 1:08.000^12|||", "13@5 ||||",
        "14@7 |Best time: ^12|||", "15@7 ||||"},
       kAll},
      {"a block of laps without a driver closes before the next driver's", "lgView_LapsOfCompEx",
       {{"FilterCompetitors", "7"}}, [](SFixture& f) { f.Lap(5)->SetDriver(255); },
       {"0@3 1||1:04.000|+7.000|", "1@3 |Best time: 1:04.000^12|||", "2@3 ||||", "3@3 |Anna^12|||",
        "4@3 2||57.000^3||-7.000", "5@3 |Best time: 57.000^12|||", "6@3 ||||", "7@3 |Bert^12|||",
        "8@3 3||1:08.000|+11.000|+11.000", "9@3 |Best time: 1:08.000^12|||", "10@3 ||||"},
       {{3, "(7) Rider 7"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszWhat);
    SFixture f;
    f.Race();
    f.Open(c.pszView, 1, c.options);
    if (c.change) {
      c.change(f);
      f.Reload();
    }
    const viewtest::CViewReader& reader = f.readers[1];
    EXPECT_EQ(Summary(reader, ColumnsOf(c.pszView)), c.rows);
    EXPECT_EQ(reader.Labels(), c.labels);
    // The console holds exactly the last set.
    EXPECT_EQ(reader.Rows().size(), c.rows.size());
  }
}

std::vector<uint32_t> KeysOf(const viewtest::SRowsMessage& m) {
  std::vector<uint32_t> keys;
  for (const viewtest::SRow& row : m.rows) keys.push_back(row.nKey);
  return keys;
}

TEST(LapTimeViews, TheLapTimeShowsNoMoreDecimalsThanTheTruncationKeeps) {
  struct SRestore {
    ~SRestore() { ResetResultSettings(); }
  } restore;
  SFixture f;
  f.Race();
  f.Open("lgView_LapTimes", 1, {{"FilterCompetitors", "12"}});
  // Lap time 58 s and 1:02, the other cells as the truncation cuts them.
  const struct {
    uint32_t nTruncation;
    const char* pszBest;
    const char* pszLast;
  } kCases[] = {{1, "58.0", "1:02.0"}, {2, "58.00", "1:02.00"}, {3, "58.0", "1:02.0"},
                {4, "58", "1:02"},     {5, "58", "1:02"},       {6, "58", "1:02"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.nTruncation);
    SetResultTruncation(c.nTruncation);
    f.Reload();
    EXPECT_EQ(f.readers[1].Rows().at(6).cells.at(5).strText, c.pszBest);
    EXPECT_EQ(f.readers[1].Rows().at(8).cells.at(5).strText, c.pszLast);
  }
}

TEST(LapTimeViews, LapTimesInAPerCategoryOrderSendAnEmptySetOnEveryCompleteChange) {
  for (const auto& option : resultconsole::Options{{"SortType", "2"}, {"SortType", "3"},
                                                                              {"CategoryFilter", "1"}}) {
    SCOPED_TRACE(option.first + "=" + option.second);
    SFixture f;
    f.Race();
    f.Open("lgView_LapTimes", 1, {option});
    f.Reload();
    f.Reload();
    const auto& messages = f.readers[1].Messages();
    ASSERT_EQ(messages.size(), 3u);
    for (const auto& m : messages) {
      EXPECT_EQ(m.nId, MSG_VIEW_ROWS);
      EXPECT_TRUE(m.rows.empty());
    }
  }
}

// The views keep what they built until the table tells a complete change, which they send as
// one set holding each lap once; without result rows the lap-of-competitor views keep their
// rows and labels and send nothing, while the lap times send an empty set.
TEST(LapTimeViews, OnlyACompleteChangeRebuildsTheRows) {
  SFixture f;
  f.Race();
  const char* kViews[] = {"lgView_LapTimes", "lgView_LapsOfComp", "lgView_LapsOfCompEx"};
  for (uint32_t h = 0; h < 3; ++h) f.Open(kViews[h], h + 1);
  const size_t kRowsAtOpen[] = {6, 6, 16};
  for (uint32_t h = 0; h < 3; ++h) {
    ASSERT_EQ(f.readers[h + 1].Messages().size(), 1u) << kViews[h];
    EXPECT_EQ(f.readers[h + 1].Rows().size(), kRowsAtOpen[h]) << kViews[h];
  }

  // A new lap of rider 12 changes its result row only: nothing goes out.
  f.AddPassing(Crossing(10, 12, kStart + 301 * kSecond));
  ASSERT_NE(f.Lap(10), nullptr);
  for (uint32_t h = 1; h <= 3; ++h) EXPECT_EQ(f.readers[h].Messages().size(), 1u) << kViews[h - 1];

  f.Reload();
  for (uint32_t h = 1; h <= 3; ++h) {
    SCOPED_TRACE(kViews[h - 1]);
    const auto& messages = f.readers[h].Messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages.back().nId, MSG_VIEW_ROWS);
    std::vector<uint32_t> keys = KeysOf(messages.back());
    EXPECT_EQ(keys.size(), kRowsAtOpen[h - 1] + 1);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());
  }
  EXPECT_NE(f.readers[1].Rows().count(10), 0u);
  EXPECT_NE(f.readers[2].Rows().count(10), 0u);

  // Every competitor goes, then the table tells a complete change with no result rows.
  const Labels before = f.readers[2].Labels();
  f.RemoveRiders({12, 7, 5});
  f.Pump();
  ASSERT_EQ(f.Table().GetRows().GetCount(), 0);
  for (uint32_t h = 1; h <= 3; ++h) EXPECT_EQ(f.readers[h].Messages().size(), 2u) << kViews[h - 1];
  f.Reload();
  ASSERT_EQ(f.readers[1].Messages().size(), 3u);
  EXPECT_TRUE(f.readers[1].Messages().back().rows.empty());
  EXPECT_TRUE(f.readers[1].Rows().empty());
  for (uint32_t h = 2; h <= 3; ++h) {
    SCOPED_TRACE(kViews[h - 1]);
    EXPECT_EQ(f.readers[h].Messages().size(), 2u);
    EXPECT_EQ(f.readers[h].Rows().size(), kRowsAtOpen[h - 1] + 1);
  }
  EXPECT_EQ(f.readers[2].Labels(), before);
  // A console that subscribes now gets the rows as they were built.
  f.Open("lgView_LapsOfComp", 9);
  EXPECT_EQ(f.readers[9].Rows().size(), kRowsAtOpen[1] + 1);
  EXPECT_EQ(f.readers[9].Labels(), before);
}

TEST(LapTimeViews, DefinitionsAndTheCompetitorBlock) {
  auto keys = [](const viewtest::CViewReader& r) {
    std::vector<std::string> out;
    for (const CZBColumn& c : r.Definition().columns) out.push_back(std::to_string(c.m_nType) + ":" + c.m_sKey);
    return out;
  };
  SFixture f;
  f.Race();
  f.Open("lgView_LapTimes", 1);
  f.Open("lgView_LapTimes", 2, {{"AddCompetitorInfo", "1"}});
  f.Open("lgView_LapsOfComp", 3);
  f.Open("lgView_LapsOfCompEx", 4);
  const std::vector<std::string> kLapTimes = {
      "0:lgHeader_ResultID", "4:lgHeader_TimeOfDay", "4:lgHeader_PhTime",  "1:lgHeader_LeadLap",
      "1:lgHeader_Lap",      "4:lgHeader_Laptime",   "2:lgHeader_Speed",   "6:lgHeader_Gap",
      "6:lgHeader_Diff",     "1:lgHeader_RMFlags",   "1:lgHeader_Hits",    "1:lgHeader_Strength",
      "1:lgHeader_Noise"};
  EXPECT_EQ(keys(f.readers[1]), kLapTimes);
  EXPECT_EQ(keys(f.readers[3]), (std::vector<std::string>{"3:lgHeader_Lap", "3:lgHeader_Laptime", "3:lgHeader_Diff",
                                                          "3:lgHeader_Gap", "3:lgHeader_TimeOfDay"}));
  EXPECT_EQ(keys(f.readers[4]),
            (std::vector<std::string>{"3:lgHeader_Lap", "3:lgHeader_Space", "3:lgHeader_Laptime", "3:lgHeader_Diff",
                                      "3:lgHeader_Gap", "3:lgHeader_TimeOfDay", "3:lgHeader_Speed", "3:lgHeader_Flag"}));
  // The competitor block follows the lap columns, and every row fills it.
  const viewtest::CViewReader& info = f.readers[2];
  ASSERT_GT(info.Definition().columns.size(), kLapTimes.size());
  EXPECT_EQ(info.Definition().columns[kLapTimes.size()].m_sKey, "lgHeader_No");
  ASSERT_EQ(info.Rows().size(), 6u);
  EXPECT_EQ(info.Rows().at(7).cells.at(kLapTimes.size()).strText, "7");
  EXPECT_EQ(info.Rows().at(7).cells.at(0).nValue, 7);
  // The lap cells: passing time, leader lap, speed, flags word, hits and strength.
  const auto& lap = f.readers[1].Rows().at(7).cells;
  EXPECT_EQ(lap.at(1).nValue, kStart + 182 * kSecond);
  EXPECT_EQ(lap.at(3).nValue, f.Lap(7)->GetLeaderLap());
  EXPECT_NEAR(lap.at(6).dValue, 3600.0 / 57, 1e-9);
  EXPECT_EQ(lap.at(9).nValue, f.Lap(7)->GetFlags());
  EXPECT_EQ(lap.at(10).nValue, 12);
  EXPECT_EQ(lap.at(11).nValue, 90);
  // The report's spacer column: an empty caption, option 0, the spacer flag alone.
  const CZBColumn& space = f.readers[4].Definition().columns.at(1);
  EXPECT_EQ(space.m_sCaption, "");
  EXPECT_EQ(space.m_nOption, 0);
  EXPECT_EQ(space.m_nFlags, CZBColumn::kFlagSpacer);
}

TEST(LapTimeViews, WithoutARunThereAreNoColumnsAndNoRows) {
  for (const char* pszView : {"lgView_LapTimes", "lgView_LapsOfComp", "lgView_LapsOfCompEx"}) {
    SCOPED_TRACE(pszView);
    SFixture f;
    f.Race();
    f.Open(pszView, 1, {{"UniqueID", "1234"}});
    EXPECT_TRUE(f.readers[1].IsDefined());
    EXPECT_TRUE(f.readers[1].Definition().columns.empty());
    EXPECT_TRUE(f.readers[1].Messages().empty());
  }
}

TEST(LapTimeViews, TheReportShowsSectionsAsTexts) {
  // S1 from the line to the split with speed and time, S2 back to the line with time only.
  STrackSetup track;
  track.sections = {HalfKmSection(1, "", "S1", kFinish, kIntermediate, 0x12),
                    HalfKmSection(2, "", "S2", kIntermediate, kFinish)};
  SFixture f(track);
  f.Race();
  // Rider 12 passes the split in its second lap only.
  f.passings.push_back(Crossing(20, 12, kStart + 150 * kSecond, kIntermediate));
  f.Open("lgView_LapsOfCompEx", 1, {{"FilterCompetitors", "12"}, {"SpeedDecimals", "2"}, {"SectionDecimals", "1"}});
  const viewtest::CViewReader& reader = f.readers[1];
  const auto& columns = reader.Definition().columns;
  ASSERT_EQ(columns.size(), 11u);
  const struct {
    const char* pszKey;
    std::string strCaption;
  } kSections[] = {{"lgHeader_Sec_0", "S1"},
                   {"lgHeader_Sec_Tm_0", "S1 " + CLanguages::GetInstance().Translate("lgHeader_Tm")},
                   {"lgHeader_Sec_1", "S2"}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(columns[8 + i].m_sKey, kSections[i].pszKey);
    EXPECT_EQ(columns[8 + i].m_sCaption, kSections[i].strCaption);
    EXPECT_EQ(columns[8 + i].m_nType, kCellText);
  }
  auto sections = [&](uint32_t nKey) {
    const auto& cells = reader.Rows().at(nKey).cells;
    return cells.at(8).strText + "|" + cells.at(9).strText + "|" + cells.at(10).strText;
  };
  // Lap rows 0 to 2, then the best-time and blank rows.
  EXPECT_EQ(sections(0), "||");
  EXPECT_EQ(sections(1), "60.00|30.0|28.0");
  EXPECT_EQ(sections(2), "||");
  EXPECT_EQ(sections(3), "||");
  EXPECT_EQ(sections(4), "||");
  // A stopped section says so in both of its cells.
  ASSERT_NE(f.Lap(6)->GetSectionResultAt(0), nullptr);
  f.Lap(6)->GetSectionResultAt(0)->SetStopped(true);
  f.Reload();
  EXPECT_EQ(sections(1), "STOP|STOP|28.0");
}

}  // namespace

namespace {

// The generator of the service the test made, whose steps last a microsecond: a step lists its
// few dozen laps and no more.
CViewGenerator* g_pGenerator = nullptr;
std::unique_ptr<CViewService> SteppedService(CBaseModule* pManager, CData* pData, CPracticeTable* pPractice) {
  return CreateDataViewService(pManager, pData, pPractice, [](CViewGenerator& generator) {
    generator.SetStepMicros(1);
    g_pGenerator = &generator;
  });
}

// A race of that many riders, rider n crossing first at 60 + n s and then every 60 + n s for
// that many laps; console 1 follows the run's laps, and its subscription loads the table.
struct SBigRace : resultconsole::SResultConsole {
  SBigRace(int32_t nRiders, int nLaps) : SResultConsole(resultconsole::GreenFlagRace(), STrackSetup(), &SteppedService) {
    for (int32_t n = 1; n <= nRiders; ++n)
      AddRider(n, kStart + (60 + n) * kSecond, std::vector<int64_t>(static_cast<size_t>(nLaps), (60 + n) * kSecond));
    m.Subscribe(Console(1), 1);
    m.Receive(Console(1), MSG_RESULT_ROWS, [](CMessage& msg) { msg.WriteUInt(kRun); });
    AddRiders();
    LoadPassings();
    m.Clear();
  }
  bool Filling() const {
    for (const CBaseView* pView : g_pGenerator->GetViews())
      if (pView->IsFilling()) return true;
    return false;
  }
  // The module's next step, as it comes from its own queue; the close answers it sends to
  // console 0 and its log lines are kept.
  void Step() {
    m.Receive(rmtest::kSelf, MSG_RESULT_VIEW_STEP, [](CMessage&) {});
    for (const rmtest::SSeen& s : m.SentTo(Console(0), MSG_VIEW_CLOSE)) closes.push_back(s);
    for (const std::string& strLine : m.Module().m_logs) logs.push_back(strLine);
    Pump();
  }
  // The passing ids of the laps the lap times list, from the table as it stands.
  std::set<uint32_t> ListedLaps() {
    std::set<uint32_t> keys;
    for (const CResultRow* pRow : Table().GetResultOrder())
      for (const CLapRow* pLap : pRow->GetLaps())
        if (!pLap->IsIgnored() && pLap->GetPassingId() != -1 && pLap->Counts() && pLap->GetLapTime() != kNoTime)
          keys.insert(static_cast<uint32_t>(pLap->GetPassingId()));
    return keys;
  }

  std::vector<rmtest::SSeen> closes;
  std::vector<std::string> logs;
};

std::set<uint32_t> KeysOf(const viewtest::CViewReader& reader) {
  std::set<uint32_t> keys;
  for (const auto& entry : reader.Rows()) keys.insert(entry.first);
  return keys;
}

size_t CountOf(const viewtest::CViewReader& reader, uint16_t nId) {
  return static_cast<size_t>(std::count_if(reader.Messages().begin(), reader.Messages().end(),
                                           [nId](const viewtest::SRowsMessage& m) { return m.nId == nId; }));
}

}  // namespace

// Six hundred laps are listed in steps: the console gets the first of them as the complete set,
// then the others as added rows, step by step. Between two steps the module takes its other
// messages: a passing reaches the console that follows the run at once. A recalculation between
// two steps starts the listing again, as a new complete set. Either way the console ends with
// every lap the table lists.
TEST(LapTimeViews, AListingOfManyLapsComesInStepsWithOtherMessagesBetween) {
  for (const bool bRecalculation : {false, true}) {
    SCOPED_TRACE(bRecalculation ? "a recalculation between two steps" : "a passing between two steps");
    SBigRace r(30, 20);
    r.Open("lgView_LapTimes", 1);
    const viewtest::CViewReader& reader = r.Reader(1);
    ASSERT_TRUE(r.Filling());
    EXPECT_GE(reader.Rows().size(), 50u) << "a step lists some laps, at least";
    EXPECT_LT(reader.Rows().size(), 600u);
    ASSERT_EQ(CountOf(reader, MSG_VIEW_ROWS), 1u);
    // The last rider of the order crosses once more: the listing has not reached it yet.
    Passings one;
    one.push_back(Crossing(9000, 30, kStart + 90 * kSecond + 20 * 90 * kSecond + 90 * kSecond));
    SendPassings(r.m, one, MSG_PASSINGS_ADDED);
    EXPECT_EQ(r.m.SentTo(Console(1), MSG_RESULT_LAP).size(), 1u);
    if (bRecalculation) {
      // Rider 1's first crossing comes again as modified: the table takes everything again.
      Passings modified;
      modified.push_back(Crossing(2, 1, kStart + 61 * kSecond));
      SendPassings(r.m, modified, MSG_PASSING_MODIFIED);
      ASSERT_EQ(r.m.CountLogs("modifypassings"), 1u);
    }
    r.Pump();
    EXPECT_TRUE(r.Filling());
    int nSteps = 0;
    while (r.Filling() && nSteps < 100000) {
      r.Step();
      ++nSteps;
    }
    EXPECT_GT(nSteps, 2);
    EXPECT_GT(CountOf(reader, MSG_VIEW_ROWS_ADDED), 2u);
    EXPECT_EQ(CountOf(reader, MSG_VIEW_ROWS), bRecalculation ? 2u : 1u);
    const std::set<uint32_t> listed = r.ListedLaps();
    EXPECT_EQ(listed.size(), 601u);
    EXPECT_EQ(KeysOf(reader), listed);
  }
}

// A listing that makes the open views pass their heap cap while it fills is closed for its
// console, as an open beyond the cap is refused; the views that stay, and what opens later within
// the cap, go on.
TEST(LapTimeViews, AListingThatPassesTheHeapCapIsClosedForItsConsole) {
  SBigRace r(120, 40);
  r.Open("lgView_Results", 2);
  g_pGenerator->SetMaxViewBytes(1u << 20);
  r.Open("lgView_LapTimes", 1);
  ASSERT_TRUE(r.Filling());
  for (int nSteps = 0; r.Filling() && nSteps < 100000; ++nSteps) r.Step();
  const std::vector<rmtest::SSeen>& closed = r.closes;
  ASSERT_EQ(closed.size(), 1u);
  CZBBuffer answer;
  answer.WriteBytes(closed[0].payload.data(), static_cast<uint32_t>(closed[0].payload.size()));
  answer.Rewind();
  EXPECT_EQ(answer.GetString(), "lgView_LapTimes");
  EXPECT_EQ(answer.GetUInt(), 1u);
  ASSERT_EQ(g_pGenerator->GetViews().GetCount(), 1);
  EXPECT_EQ(g_pGenerator->GetViews().ElementAt(0)->GetName(), "lgView_Results");
  EXPECT_LE(g_pGenerator->GetViewBytes(), g_pGenerator->GetMaxViewBytes());
  ASSERT_EQ(r.logs.size(), 1u);
  EXPECT_NE(r.logs[0].find("dropped: the open views hold as much memory as the server keeps for them"),
            std::string::npos)
      << r.logs[0];
  r.Open("lgView_LapTimes", 3, {{"FilterCompetitors", "1,2"}});
  for (int nSteps = 0; r.Filling() && nSteps < 100000; ++nSteps) r.Step();
  EXPECT_EQ(r.Reader(3).Rows().size(), 80u);
  EXPECT_EQ(r.closes.size(), 1u);
}

// A listing is charged to the consoles that follow it in equal parts. Alone, console 0 passes
// its share (1 MB) while the listing fills, and it is closed for that console; shared from the
// start with console 2, each half stays within the share, and both consoles get every lap.
TEST(LapTimeViews, AListingBeyondAConsolesShareIsClosedForItUnlessAnotherConsoleShares) {
  for (const bool bShared : {false, true}) {
    SCOPED_TRACE(bShared ? "shared by two consoles" : "alone");
    SBigRace r(120, 40);
    g_pGenerator->SetMaxConsoleViewBytes(1u << 20);
    r.m.Subscribe(Console(2), 1);
    r.Open("lgView_LapTimes", 1);
    if (bShared)
      r.m.Receive(Console(2), MSG_VIEW_OPEN, [](CMessage& msg) {
        msg.WriteString("lgView_LapTimes").WriteUInt(5);
        CParameters params;
        params.Set("UniqueID", static_cast<uint32_t>(kRun));
        params.Serialize(msg, false);
      });
    ASSERT_EQ(g_pGenerator->GetViews().GetCount(), 1);
    std::vector<rmtest::SSeen> closed;
    size_t nRowsTo2 = 0;
    for (int nSteps = 0; r.Filling() && nSteps < 100000; ++nSteps) {
      r.m.Receive(rmtest::kSelf, MSG_RESULT_VIEW_STEP, [](CMessage&) {});
      for (const uint16_t nConsole : {0, 2})
        for (const rmtest::SSeen& s : r.m.SentTo(Console(nConsole), MSG_VIEW_CLOSE)) closed.push_back(s);
      nRowsTo2 += r.m.SentTo(Console(2), MSG_VIEW_ROWS_ADDED).size();
      r.Pump();
    }
    if (!bShared) {
      ASSERT_EQ(closed.size(), 1u);
      EXPECT_EQ(closed[0].to, Console(0));
      EXPECT_EQ(g_pGenerator->GetViews().GetCount(), 0);
      EXPECT_LT(r.Reader(1).Rows().size(), 4800u);
      continue;
    }
    EXPECT_TRUE(closed.empty());
    ASSERT_EQ(g_pGenerator->GetViews().GetCount(), 1);
    const uint64_t nListing = g_pGenerator->GetViewBytes();
    EXPECT_GT(nListing, uint64_t{1} << 20) << "one console alone could not hold it";
    EXPECT_LE(nListing, uint64_t{2} << 20);
    EXPECT_EQ(g_pGenerator->GetConsoleViewBytes(Console(0)), nListing / 2);
    EXPECT_EQ(r.Reader(1).Rows().size(), 4800u);
    EXPECT_GT(nRowsTo2, 0u);
  }
}
