// The driver result view as a console sees it: every driver ranked by best lap, with the rank
// cell, and classified by the rule in the run's parameters, which the label text states.
#include "views/DriverResultView.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/BaseCompetitor.h"
#include "model/BaseRun.h"
#include "views/ResultViewConsole.h"

using namespace resultconsole;

namespace {

constexpr uint32_t kHandle = 9;
constexpr int64_t kSec = kSecond;

struct SRiderPlan {
  int32_t nId;
  std::vector<int64_t> laps;  // lap times after the crossing that starts lap 1
  uint8_t nStatus = 0;
};

// What the console shows: the riders (by number) in sending order, their label ids, and
// label 0's text.
struct SShown {
  std::vector<std::string> numbers;
  std::vector<uint32_t> labels;
  std::vector<int64_t> ranks;
  std::string text;
};

// Adds the default run (id 0x40000000) with the classification text key.
void AddDefaultRun(SResultConsole& c, const std::string& strClassifiedText) {
  c.m.FromDataManager(MSG_RUN_ADDED, [&](CMessage& msg) {
    CBaseRun run;
    run.SetId(0x40000000);
    run.SetName("Default");
    run.SetEventId(-1);
    run.GetParameters().Set("ClassifiedText", strClassifiedText);
    run.Serialize(msg, false);
  });
}

SShown Show(const std::vector<SRiderPlan>& plans, const Options& runParameters, const char* pszClassifiedText = nullptr) {
  SResultConsole c;
  if (pszClassifiedText) AddDefaultRun(c, pszClassifiedText);
  for (const SRiderPlan& plan : plans)
    c.AddRider(plan.nId, kStart + (10 + plan.nId) * kSec, plan.laps).SetStatus(plan.nStatus);
  for (const auto& [strKey, strValue] : runParameters) c.Table().GetParameters().Set(strKey, strValue);
  c.Open("lgView_DriverResults", kHandle);
  SShown shown;
  for (uint32_t nKey : c.SentOrder(kHandle)) {
    const auto cells = c.Cells(kHandle, nKey);
    shown.numbers.push_back(cells.at("lgHeader_No").strText);
    shown.labels.push_back(c.Reader(kHandle).Rows().at(nKey).nLabel);
    shown.ranks.push_back(cells.at("lgHeader_Pos").nValue);
    EXPECT_EQ(c.Reader(kHandle).Rows().at(nKey).nPosition, 0xFFFF);
  }
  const auto& labels = c.Reader(kHandle).Labels();
  EXPECT_LE(labels.size(), 1u);
  if (labels.count(0)) shown.text = labels.at(0);
  return shown;
}

TEST(DriverResultViewTest, RanksAndClassifiesByTheRunsRule) {
  const std::string S = "Not classified";
  const std::vector<int64_t> k90 = {90 * kSec}, k91 = {91 * kSec}, k92 = {92 * kSec};
  const auto laps = [](int n, int64_t nLap) { return std::vector<int64_t>(static_cast<size_t>(n), nLap); };
  const struct {
    const char* pszName;
    Options params;
    std::vector<SRiderPlan> riders;
    std::vector<std::string> order;
    std::vector<uint32_t> labels;
    std::string text;
    const char* pszClassifiedText = nullptr;
    bool bTextPrefix = false;
  } kCases[] = {
      // T = 90 000 000 us, limit = 900 000 x 102 = 91.8 s: the rider without a best lap is out.
      {"bestlaptime", {{"type", "bestlaptime"}, {"percentage", "102"}}, {{1, k90}, {2, k91}, {3, {}}},
       {"1", "2", "3"}, {1, 1, 0}, S + " (102% = 1:31.800)"},
      // X = 5 lowered to the three rows; one has no best lap: n = 2, T = 91 s.
      {"bestlaptime_topx", {{"type", "bestlaptime_topx"}, {"topx", "5"}, {"percentage", "100"}},
       {{1, k90}, {2, k92}, {3, {}}}, {"1", "2", "3"}, {1, 0, 0}, S + " (100% of top 2 = 1:31.000)"},
      // k = ceil(7.5) = 8; the first row is the best-lap leader.
      {"laps 75", {{"type", "laps"}, {"percentage", "75"}},
       {{1, laps(10, 60 * kSec)}, {2, laps(8, 61 * kSec)}, {3, laps(7, 62 * kSec)}}, {"1", "2", "3"}, {1, 1, 0},
       S + " (75% = 8 Laps)"},
      {"laps 50", {{"type", "lapsdown"}, {"percentage", "50"}},
       {{1, laps(10, 60 * kSec)}, {2, laps(5, 61 * kSec)}, {3, laps(4, 62 * kSec)}}, {"1", "2", "3"}, {1, 1, 0},
       S + " (50% = 5 Laps)"},
      // A whole share stays whole: 10 laps at 70 % are 7 laps, not 8.
      {"laps 70", {{"type", "laps"}, {"percentage", "70"}},
       {{1, laps(10, 60 * kSec)}, {2, laps(7, 61 * kSec)}}, {"1", "2"}, {1, 1}, S + " (70% = 7 Laps)"},
      {"position 3", {{"type", "position"}, {"maxpos", "3"}},
       {{1, k90}, {2, k91}, {3, k92}, {4, {95 * kSec}}}, {"1", "2", "3", "4"}, {1, 1, 0, 0},
       S + " (from position 3)"},
      {"position without maxpos", {{"type", "position"}}, {{1, k90}, {2, k91}}, {"1", "2"}, {1, 1},
       S + " (from position 65535)"},
      // The out-of-race tail ranks last, also ahead on time, and is never classified.
      {"out of race", {{"type", "bestlaptime"}, {"percentage", "200"}}, {{3, {85 * kSec}, 3}, {1, k90}, {2, k91}},
       {"1", "2", "3"}, {1, 1, 0}, S + " (200% = 3:00.000)"},
      // Provisional (6) is not out of the race: it ranks by its best lap, before status 3.
      {"status 6 before 3", {}, {{1, k90}, {2, {88 * kSec}, 6}, {3, {85 * kSec}, 3}}, {"2", "1", "3"}, {1, 1, 0}, S},
      {"no rule", {{"type", "Laps"}}, {{1, k90}, {2, k91}}, {"1", "2"}, {1, 1}, S},
      // Equal best laps: the second-best lap decides, then the earlier best lap, then the
      // longer driving time (rider 2 started its first lap a second later).
      {"second-best lap", {}, {{1, {95 * kSec, 90 * kSec}}, {2, {90 * kSec, 92 * kSec}}}, {"2", "1"}, {1, 1}, S},
      {"best lap number", {}, {{1, {91 * kSec, 90 * kSec}}, {2, {90 * kSec, 91 * kSec}}}, {"2", "1"}, {1, 1}, S},
      {"driving time", {}, {{1, k90}, {2, k90}}, {"2", "1"}, {1, 1}, S},
      // Percentages from consoles: clamped, never undefined.
      {"laps nan", {{"type", "laps"}, {"percentage", "nan"}}, {{1, laps(3, 60 * kSec)}, {2, {}}}, {"1", "2"}, {1, 1},
       S + " (--% = 0 Laps)"},
      {"laps 1e300", {{"type", "laps"}, {"percentage", "1e300"}}, {{1, laps(3, 60 * kSec)}, {2, {}}}, {"1", "2"},
       {0, 0}, S + " (1e+300% = 2147483647 Laps)"},
      {"laps -5", {{"type", "laps"}, {"percentage", "-5"}}, {{1, laps(3, 60 * kSec)}, {2, {}}}, {"1", "2"}, {1, 1},
       S + " (-5% = 0 Laps)"},
      {"bestlaptime nan", {{"type", "bestlaptime"}, {"percentage", "nan"}}, {{1, k90}, {2, {}}}, {"1", "2"}, {1, 1}, S},
      {"bestlaptime -5", {{"type", "bestlaptime"}, {"percentage", "-5"}}, {{1, k90}, {2, {}}}, {"1", "2"}, {1, 1}, S},
      // A limit beyond every time: who has a best lap is within it, who has none is not.
      {"bestlaptime 1e300", {{"type", "bestlaptime"}, {"percentage", "1e300"}}, {{1, k90}, {2, {}}}, {"1", "2"},
       {1, 0}, S + " (1e+300% = ", nullptr, true},
      {"topx huge", {{"type", "bestlaptime_topx"}, {"topx", "99999999999999999999"}, {"percentage", "100"}},
       {{1, k90}, {2, k92}}, {"1", "2"}, {1, 0}, S + " (100% of top 1 = 1:30.000)"},
      // The default run's text is a key from data, looked up as it stands.
      {"ClassifiedText unknown key", {{"type", "position"}, {"maxpos", "2"}}, {{1, k90}, {2, k91}}, {"1", "2"}, {1, 0},
       "Finishers (from position 2)", "Finishers"},
      {"ClassifiedText with arguments", {}, {{1, k90}}, {"1"}, {1}, "The server on %s has linked to %s",
       "lgLabel_Connected_to_Kernel"},
      {"ClassifiedText longer than the label", {}, {{1, k90}}, {"1"}, {1}, std::string(127, 'x'),
       "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
       "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszName);
    const SShown shown = Show(c.riders, c.params, c.pszClassifiedText);
    EXPECT_EQ(shown.numbers, c.order);
    EXPECT_EQ(shown.labels, c.labels);
    std::vector<int64_t> ranks;
    for (size_t i = 1; i <= c.order.size(); ++i) ranks.push_back(static_cast<int64_t>(i));
    EXPECT_EQ(shown.ranks, ranks);
    if (c.bTextPrefix)
      EXPECT_EQ(shown.text.rfind(c.text, 0), 0u) << shown.text;
    else
      EXPECT_EQ(shown.text, c.text);
  }
}

}  // namespace
