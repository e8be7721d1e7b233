#include "views/LapTimeViews.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dataclient/Data.h"
#include "results/ResultRow.h"
#include "results/ResultSettings.h"
#include "results/ResultTable.h"
#include "results/ResultTableTestSupport.h"
#include "views/DataViewService.h"
#include "views/ViewTestSupport.h"

using namespace tabletest;

namespace {

std::unique_ptr<CViewService> MakeService(CBaseModule* pManager, CData* pData, CPracticeTable* pPractice) {
  return CreateDataViewService(pManager, pData, pPractice);
}

struct SFixture {
  explicit SFixture(const STrackSetup& track = STrackSetup()) {
    m.Bind();
    SRunSetup race;
    race.nFlags |= CBaseRun::kFlagStartFlag;
    m.FromDataManager(MSG_ALL_DATA, SnapshotWithTimelines(track, race));
    m.Clear();
    m.Subscribe(Console(0), 1);
  }
  void Open(const char* pszName, uint32_t nHandle, std::vector<std::pair<const char*, const char*>> options = {}) {
    m.Receive(Console(0), MSG_VIEW_OPEN, [&](CMessage& msg) {
      msg.WriteString(pszName).WriteUInt(nHandle);
      CParameters params;
      params.Set("UniqueID", static_cast<uint32_t>(kRun));
      for (const auto& [pszKey, pszValue] : options) params.Set(pszKey, pszValue);
      params.Serialize(msg, false);
    });
    if (!m.SentTo(kDataManager, MSG_RUN_PASSINGS).empty()) Load();
    Pump();
  }
  void Load() {
    m.FromDataManager(MSG_COMPETITOR_ADDED, [&](CMessage& msg) {
      msg.WriteInt(kRun);
      msg.WriteUInt(static_cast<uint32_t>(riders.size()));
      for (const auto& p : riders) p->Serialize(msg, false);
    });
    m.FromDataManager(MSG_RUN_PASSINGS, [&](CMessage& msg) {
      msg.WriteInt(kRun);
      WritePassings(msg, passings);
    });
  }
  void Pump() {
    for (const rmtest::SSeen& s : m.SentTo(Console(0))) {
      CZBBuffer b;
      b.WriteBytes(s.payload.data(), static_cast<uint32_t>(s.payload.size()));
      b.Rewind();
      readers[b.GetUInt()].Apply(s.nId, s.payload.data(), s.payload.size());
    }
    m.Clear();
  }
  // Rider 12 laps 60, 58 and 62 s (passings 4, 6, 8) and leads; rider 7, a team, 64 and 57 s
  // by driver 0 and 68 s by driver 1 (passings 5, 7, 9), the run's best lap; rider 5 without
  // passings. Each rider's first crossing opens lap 0, which has no time.
  void Race() {
    riders.push_back(Rider(12, 1, 1012));
    riders.push_back(Rider(7, 2, 1007));
    riders.back()->SetDriver(0, "Anna");
    riders.back()->SetDriver(1, "Bert");
    riders.push_back(Rider(5, 1, 1005));
    passings.push_back(Flag(1, kStart, CLapRow::kFlagStateStarted));
    const struct {
      int32_t nRider;
      int64_t nSeconds;
      uint8_t nDriver;
    } kCrossings[] = {{12, 60, 255}, {7, 61, 0},  {12, 120, 255}, {7, 125, 0},
                      {12, 178, 255}, {7, 182, 0}, {12, 240, 255}, {7, 250, 1}};
    int32_t nId = 2;
    for (const auto& c : kCrossings) {
      passings.push_back(Crossing(nId++, c.nRider, kStart + c.nSeconds * kSecond));
      passings.back()->SetDriver(c.nDriver);
    }
  }
  // The table tells a complete change.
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
  CResultTable& Table() { return *static_cast<CResultTable*>(m.Data().FindRun(kRun)); }

  SManager m{&MakeService};
  std::map<uint32_t, viewtest::CViewReader> readers;
  std::vector<std::unique_ptr<CBaseCompetitor>> riders;
  Passings passings;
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
    std::vector<std::pair<const char*, const char*>> options;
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

}  // namespace
