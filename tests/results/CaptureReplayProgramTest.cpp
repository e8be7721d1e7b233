// The real capture replayed end to end: the built program on a data folder of its own, the
// decoder simulator connected to its decoder listen server, and a console linked over loopback
// that sets up a race (a track whose lap line is the decoder's timeline 257, an event, a running
// race with one category, three riders holding the capture's transponders), starts it with a
// green flag for all categories and follows the race's laps. The laps the console receives, and
// the rows of the race's result view, equal the table worked out by hand from the capture's
// passing times (fixtures/capture-race.txt); after a restart the recalculated table is the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/LinkedConsoleSupport.h"
#include "app/ServerProcessSupport.h"
#include "datamanager/DataProtocol.h"
#include "decoders/DecoderSimulator.h"
#include "kernel/KernelTestSupport.h"
#include "kernel/LinkTestSupport.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"
#include "model/BaseCategory.h"
#include "model/BaseCompetitor.h"
#include "model/BaseEvent.h"
#include "model/BaseRun.h"
#include "model/BaseTimeline.h"
#include "model/BaseTrack.h"
#include "platform/TcpSocket.h"
#include "results/LapRow.h"
#include "results/ResultMessages.h"

namespace fs = std::filesystem;

namespace {

constexpr uint16_t kDataManager = 4;
constexpr uint16_t kResultManager = 5;
constexpr uint32_t kResultProtocol = 0x01010000;
constexpr int32_t kLapLine = 257;
constexpr uint32_t kTransponders[] = {5691251, 3292480, 3438895};
// The green flag: a day before the capture's first passing on the decoder's own clock. The
// passings' times of day (that clock moved onto the computer's) never fall below it, and it lies
// in the past, so it is in force at once; the table counts from it.
constexpr int64_t kGreenFlag = 1551542808933000LL - 86400LL * 1000000;
constexpr auto kLong = std::chrono::seconds(180);

// --- the expected table ----------------------------------------------------------------------

struct SLap {
  uint32_t nTransponder;
  uint16_t nLap, nLeaderLap;
  int64_t nLapTime;  // kNoTime: none
  int64_t nPassing;  // relative to the capture's first passing
  uint32_t nSecondTransponder;
  bool operator==(const SLap& o) const {
    return nTransponder == o.nTransponder && nLap == o.nLap && nLeaderLap == o.nLeaderLap && nLapTime == o.nLapTime &&
           nPassing == o.nPassing && nSecondTransponder == o.nSecondTransponder;
  }
};

std::ostream& operator<<(std::ostream& os, const SLap& l) {
  return os << "lap " << l.nTransponder << " " << l.nLap << " " << l.nLeaderLap << " "
            << (l.nLapTime == kNoTime ? std::string("-") : std::to_string(l.nLapTime)) << " " << l.nPassing << " "
            << l.nSecondTransponder;
}

struct SRow {
  int nPosition;
  uint32_t nTransponder;
  uint32_t nLaps;
  int64_t nTotal;  // relative to the capture's first passing
  int64_t nBest;
  uint32_t nBestLap;
  std::string strGapPrevious, strGapFirst;
};

struct SFixture {
  std::vector<SLap> laps;
  std::vector<SRow> rows;
};

SFixture LoadFixture() {
  SFixture f;
  std::ifstream in(VELION_FIXTURES "/capture-race.txt");
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "lap") {
      SLap l{};
      std::string strLapTime;
      words >> l.nTransponder >> l.nLap >> l.nLeaderLap >> strLapTime >> l.nPassing >> l.nSecondTransponder;
      l.nLapTime = strLapTime == "-" ? kNoTime : std::stoll(strLapTime);
      f.laps.push_back(l);
    } else if (kind == "row") {
      SRow r{};
      words >> r.nPosition >> r.nTransponder >> r.nLaps >> r.nTotal >> r.nBest >> r.nBestLap >> r.strGapPrevious >>
          r.strGapFirst;
      f.rows.push_back(r);
    }
  }
  return f;
}

// --- the console -------------------------------------------------------------------------------

using CRaceConsole = apptest::CLinkedConsole;

using apptest::IdOf;

struct SRace {
  int32_t nRun = -1;
  std::map<int32_t, uint32_t> transponderOf;  // competitor id -> transponder
};

// The race as a timekeeper sets it up from a console.
SRace SetUpRace(CRaceConsole& console) {
  SRace race;
  // Running, started by the green flag, the first crossing not counted as a lap.
  race.nRun = apptest::SetUpRace(console, kLapLine, CBaseRun::kFlagAlways | CBaseRun::kFlagCurrent | CBaseRun::kFlagStartFlag)
                  .nRun;
  EXPECT_NE(race.nRun, -1);
  // The run's categories and riders are kept while somebody follows them.
  const auto follow = [&](CMessage& m) { m.WriteInt(race.nRun); };
  EXPECT_NE(console.Ask(kDataManager, MSG_RUN_SUBSCRIBE, follow, MSG_RUN_SUBSCRIBE), nullptr);
  const int32_t nCategory = IdOf(console.Ask(kDataManager, MSG_CATEGORY_ADDED, [&](CMessage& m) {
    m.WriteInt(race.nRun);
    CBaseCategory category;
    category.SetName("Elite");
    category.SetParentId(-1);
    category.Serialize(m, false);
  }, MSG_CATEGORY_ADDED), true);
  EXPECT_NE(nCategory, -1);
  CMessage* pRiders = console.Ask(kDataManager, MSG_COMPETITOR_ADDED, [&](CMessage& m) {
    m.WriteInt(race.nRun);
    m.WriteUInt(3);
    int n = 0;
    for (uint32_t nTransponder : kTransponders) {
      CBaseCompetitor rider;
      rider.SetNumber(std::to_string(++n));
      rider.SetLastName("Rider " + std::to_string(n));
      rider.SetCategory(nCategory);
      rider.SetTransponder(0, nTransponder);
      rider.Serialize(m, false);
    }
  }, MSG_COMPETITOR_ADDED);
  if (pRiders) {
    pRiders->Rewind();
    pRiders->GetInt();
    const uint32_t nCount = pRiders->GetUInt();
    for (uint32_t i = 0; i < nCount && !pRiders->IsFailed(); ++i) {
      CBaseCompetitor rider;
      rider.SetId(pRiders->GetInt());
      rider.Serialize(*pRiders, true);
      race.transponderOf[rider.GetId()] = rider.GetTransponder(0);
    }
  }
  EXPECT_EQ(race.transponderOf.size(), 3u);
  return race;
}

// --- the program -------------------------------------------------------------------------------

using apptest::DayLog;

// Starts the program and waits for its three modules; the connection port, or -1.
int StartServer(std::unique_ptr<apptest::CProgramRun>& server, const fs::path& data) {
  return apptest::StartServerWithModules(server, data, kLong);
}

// --- what the console sees ---------------------------------------------------------------------

std::vector<CLapRecord> LapsIn(CMessage& message) {
  message.Rewind();
  message.GetUInt();
  std::vector<CLapRecord> laps;
  EXPECT_TRUE(ReadLapList(message, laps));
  return laps;
}

uint8_t KindOf(const CLapRecord& lap) { return static_cast<uint8_t>(lap.nFlags >> 2 & 7); }

// The riders' laps of a lap list, times relative to the capture's first passing; the green
// flag's passing time through the out value.
std::vector<SLap> RiderLaps(const std::vector<CLapRecord>& records, int64_t* pFlag) {
  *pFlag = kNoTime;
  int64_t nFirst = kNoTime;
  for (const CLapRecord& r : records) {
    if (KindOf(r) == CLapRow::kKindFlag && *pFlag == kNoTime) *pFlag = r.nPassingTime;
    if (KindOf(r) == 0 && r.nPassingTime < nFirst) nFirst = r.nPassingTime;
  }
  std::vector<SLap> laps;
  for (const CLapRecord& r : records) {
    if (KindOf(r) != 0) continue;
    laps.push_back({r.nTransponder, r.nLapNumber, r.nLeaderLap, r.nLapTime, r.nPassingTime - nFirst,
                    r.nSecondTransponder});
  }
  return laps;
}

// Subscribes to the race's laps and waits for the whole list. The Result Manager drops a
// request for a run it has not heard of yet: the console asks again.
std::vector<CLapRecord> AllLaps(CRaceConsole& console, int32_t nRun) {
  const auto deadline = std::chrono::steady_clock::now() + kLong;
  const size_t nBefore = console.Seen(MSG_RESULT_ROWS).size();
  while (std::chrono::steady_clock::now() < deadline) {
    console.Send(kResultManager, MSG_RESULT_ROWS, [&](CMessage& m) { m.WriteUInt(static_cast<uint32_t>(nRun)); });
    if (console.PumpUntil([&] { return console.Seen(MSG_RESULT_ROWS).size() > nBefore; }, std::chrono::seconds(5)))
      return LapsIn(*console.Seen(MSG_RESULT_ROWS)[nBefore]);
  }
  ADD_FAILURE() << "no lap list";
  return {};
}

// Checks the lap list against the fixture; the time from the green flag to the capture's first
// passing, which the fixture's times leave out, or no time.
int64_t ExpectLapsOfTheFixture(const std::vector<CLapRecord>& records, const SFixture& fixture) {
  int64_t nFlag = kNoTime;
  const std::vector<SLap> laps = RiderLaps(records, &nFlag);
  EXPECT_EQ(nFlag, kGreenFlag) << "the green flag is among the laps";
  EXPECT_EQ(laps.size(), fixture.laps.size());
  for (size_t i = 0; i < laps.size() && i < fixture.laps.size(); ++i)
    EXPECT_EQ(laps[i], fixture.laps[i]) << "lap " << i;
  int64_t nFirst = kNoTime;
  for (const CLapRecord& r : records) {
    if (KindOf(r) != 0) continue;
    nFirst = std::min(nFirst, r.nPassingTime);
    // Every lap is timed from the green flag.
    EXPECT_EQ(r.nElapsedTime, r.nPassingTime - nFlag) << "passing " << r.nPassingId;
  }
  return nFlag == kNoTime || nFirst == kNoTime ? kNoTime : nFirst - nFlag;
}

// --- the result view -------------------------------------------------------------------------

// The quoted texts of one line of the view's JSON form, in order.
std::vector<std::string> QuotedTexts(const std::string& strLine) {
  std::vector<std::string> out;
  for (size_t i = 0; i < strLine.size(); ++i) {
    if (strLine[i] != '"') continue;
    std::string s;
    for (++i; i < strLine.size() && strLine[i] != '"'; ++i) {
      if (strLine[i] == '\\' && i + 1 < strLine.size()) ++i;
      s += strLine[i];
    }
    out.push_back(s);
  }
  return out;
}

// A time as the view shows it ("ss.fff", "m:ss.fff" or "h:mm:ss.fff") in microseconds.
int64_t TimeOfText(const std::string& strText) {
  int64_t nSeconds = 0;
  size_t nStart = 0;
  for (size_t n; (n = strText.find(':', nStart)) != std::string::npos; nStart = n + 1)
    nSeconds = nSeconds * 60 + std::stoll(strText.substr(nStart, n - nStart));
  const double dRest = std::stod(strText.substr(nStart));
  return (nSeconds * 60) * 1000000 + static_cast<int64_t>(dRest * 1000.0 + 0.5) * 1000;
}

// A gap of the fixture as the view shows it: laps, or nothing for the leader.
std::string GapText(const std::string& strGap) {
  if (strGap == "T0") return "";
  if (strGap[0] == 'L') return strGap.substr(1) + (strGap == "L1" ? " Lap" : " Laps");
  return strGap;
}

// The race's result view, opened by the test console program: a row per rider in the fixture's
// order, with its laps, best lap, total and gaps.
void ExpectRowsOfTheFixture(int nPort, int32_t nRun, const SFixture& fixture, int64_t nStartGap) {
  ASSERT_NE(nStartGap, kNoTime);
  std::ostringstream script;
  script << "link " << nPort << "\nsubscribe\nopen 1 lgView_Results UniqueID=" << static_cast<uint32_t>(nRun)
         << "\nwait 1\njson 1\nquit\n";
  apptest::CProgramRun view({"--timeout", "30000"}, script.str(), VIEW_CONSOLE_PROGRAM);
  ASSERT_EQ(view.WaitExit(kLong), 0) << view.Err().Text();
  view.Out().WaitEnd();
  const std::string strOut = view.Out().Text();
  SCOPED_TRACE(strOut);
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(strOut);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("\"columns\":", 0) == 0) columns = QuotedTexts(line.substr(10));
    if (line.rfind("[\"", 0) == 0) rows.push_back(QuotedTexts(line));
  }
  auto column = [&](const std::string& strName) {
    const auto it = std::find(columns.begin(), columns.end(), strName);
    return static_cast<size_t>(it - columns.begin());
  };
  const size_t nPos = column("_Pos"), nTransponder = column("_Car_Transponders"), nLaps = column("_Laps"),
               nBest = column("_BestTm"), nBestLap = column("_In_Lap"), nTotal = column("_TotalTm"),
               nGapFirst = column("_Diff"), nGapPrevious = column("_Gap");
  ASSERT_LT(std::max({nPos, nTransponder, nLaps, nBest, nBestLap, nTotal, nGapFirst, nGapPrevious}), columns.size());
  ASSERT_EQ(rows.size(), fixture.rows.size());
  // Totals are shown as a time of day would be: compared within a day.
  constexpr int64_t kDay = 86400LL * 1000000;
  for (const SRow& expected : fixture.rows) {
    SCOPED_TRACE(expected.nTransponder);
    const auto it = std::find_if(rows.begin(), rows.end(), [&](const std::vector<std::string>& r) {
      return r.size() == columns.size() && r[nTransponder] == std::to_string(expected.nTransponder);
    });
    ASSERT_NE(it, rows.end());
    const std::vector<std::string>& row = *it;
    EXPECT_EQ(row[nPos], std::to_string(expected.nPosition));
    EXPECT_EQ(row[nLaps], std::to_string(expected.nLaps));
    EXPECT_EQ(TimeOfText(row[nBest]), expected.nBest) << row[nBest];
    EXPECT_EQ(row[nBestLap], std::to_string(expected.nBestLap));
    EXPECT_EQ(TimeOfText(row[nTotal]) % kDay, (expected.nTotal + nStartGap) % kDay) << row[nTotal];
    EXPECT_EQ(row[nGapPrevious], GapText(expected.strGapPrevious));
    EXPECT_EQ(row[nGapFirst], GapText(expected.strGapFirst));
  }
}

TEST(CaptureReplayProgramTest, TheCaptureRacedThroughTheProgramGivesTheHandWorkedTable) {
  const SFixture fixture = LoadFixture();
  ASSERT_EQ(fixture.laps.size(), 83u);
  ASSERT_EQ(fixture.rows.size(), 3u);

  kerneltest::CTempFolder root;
  const fs::path data = root.Path() / "data";
  apptest::WriteTestConfiguration(data);
  const uint16_t nListenPort = apptest::FreeLoopbackPort();
  ASSERT_NE(nListenPort, 0);
  ASSERT_TRUE(apptest::SetListenPort(data, nListenPort));
  std::unique_ptr<apptest::CProgramRun> server;
  int nPort = StartServer(server, data);
  ASSERT_GT(nPort, 0) << server->Err().Text() << DayLog(data);

  CRaceConsole console;
  ASSERT_TRUE(console.Link(static_cast<uint16_t>(nPort)));
  ASSERT_TRUE(console.Subscribe(kResultProtocol));
  const SRace race = SetUpRace(console);
  ASSERT_FALSE(HasFailure()) << DayLog(data);
  ASSERT_TRUE(AllLaps(console, race.nRun).empty());

  // The green flag for all categories, before the first passing.
  const size_t nLapsBefore = console.Seen(MSG_RESULT_LAP).size();
  ASSERT_TRUE(console.Send(kResultManager, MSG_RESULT_LAP, [&](CMessage& m) {
    m.WriteUInt(static_cast<uint32_t>(race.nRun));
    CLapRecord flag;
    flag.nPassingId = -1;
    flag.nFlags =
        static_cast<uint32_t>(CLapRow::kKindFlag) << 2 | static_cast<uint32_t>(CLapRow::kFlagStateStarted) << 16;
    flag.nPassingTime = kGreenFlag;
    flag.WriteClient(m);
  }));
  ASSERT_TRUE(console.PumpUntil([&] { return console.Seen(MSG_RESULT_LAP).size() > nLapsBefore; }))
      << DayLog(data);

  // The decoder plays the capture; every rider's crossing comes back as a lap, the second read
  // of 3438895 as a change of its lap.
  decsim::CP3DecoderSimulator simulator(decsim::CP3DecoderSimulator::EMode::kConnect, {});
  // Its clock past the capture's passings, which are then in the past on the server's clock too.
  simulator.WithCore([](decsim::CP3DecoderCore& core) { core.SetClockToCapture(); });
  simulator.Start(nListenPort);
  ASSERT_TRUE(console.PumpUntil([&] {
    return console.Seen(MSG_RESULT_LAP).size() >= nLapsBefore + 1 + fixture.laps.size() &&
           !console.Seen(MSG_RESULT_ROWS_MODIFIED).empty();
  })) << console.Seen(MSG_RESULT_LAP).size() << " laps\n" << DayLog(data);
  simulator.Stop();

  int64_t nStartGap = ExpectLapsOfTheFixture(AllLaps(console, race.nRun), fixture);
  ExpectRowsOfTheFixture(nPort, race.nRun, fixture, nStartGap);

  // A restart: the table is worked out again from the stored passings.
  server->Signal(SIGTERM);
  ASSERT_EQ(server->WaitExit(kLong), 0) << server->Err().Text();
  nPort = StartServer(server, data);
  ASSERT_GT(nPort, 0) << server->Err().Text();
  CRaceConsole again;
  ASSERT_TRUE(again.Link(static_cast<uint16_t>(nPort)));
  ASSERT_TRUE(again.Subscribe(kResultProtocol));
  nStartGap = ExpectLapsOfTheFixture(AllLaps(again, race.nRun), fixture);
  ExpectRowsOfTheFixture(nPort, race.nRun, fixture, nStartGap);

  server->Signal(SIGTERM);
  EXPECT_EQ(server->WaitExit(kLong), 0) << server->Err().Text();
}

}  // namespace
