// The test console against the built program on a data folder of its own: over its link it
// builds a race through the Data Manager (a track with timelines and sections, an event with a
// sub-event, two runs, a merge, categories, competitors holding the capture's transponders,
// announcements, a translation), opens every view name of the registry and plays the capture's
// decoder into the server's decoder listen server: half of the passings before it makes the
// final the current run with its green flag, half after. Every view answers with a definition
// and rows that decode by it, changes when its data does, exports well-formed XML and JSON, and
// every close is answered.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/ServerProcessSupport.h"
#include "console/ConsoleOutput.h"
#include "console/ExportCheck.h"
#include "kernel/KernelTestSupport.h"
#include "platform/TcpSocket.h"
#include "views/ViewRegistry.h"

namespace fs = std::filesystem;

namespace {

using consoleoutput::Export;
using consoleoutput::Has;
using consoleoutput::LineAfter;
using consoleoutput::Lines;

// The views whose data the practice table holds: they follow the passings while no run is
// current. And those of the current run, which follow them once it is.
const std::set<std::string> kPracticeViews = {"lgView_Practice", "lgView_PracticeTop", "lgView_PracticeInfo"};
const std::set<std::string> kRunViews = {
    "lgView_Results", "lgView_QualifyResults", "lgView_RaceResults", "lgcycleView_QualifyResultsByCategory",
    "lgcycleView_RaceResultsByCategory", "lgView_AtTheLine", "lgView_Sequencer", "lgView_RunInfo"};
// Views that build their rows when they are opened (and on a complete change of the table
// only): opened again after the race, with other parameters so as not to share the first, they
// hold its laps and lead changes.
const std::set<std::string> kSnapshotViews = {"lgView_LapTimes", "lgView_LapsOfComp", "lgView_LapsOfCompEx",
                                              "lgView_LeaderInfo"};
// The object a view is opened on: the merge views the merge, the event summary the event,
// every other one the final (which the lists and the practice views do not look at).
std::string OpenedOn(const std::string& strName) {
  if (strName == "lgView_MergeResults" || strName == "lgView_MergeInfo") return "UniqueID=$M";
  if (strName == "lgView_EventCategory") return "UniqueID=$E";
  return "UniqueID=$R";
}

std::string Handles(const std::vector<std::string>& names, const std::set<std::string>& group) {
  std::string s;
  for (size_t i = 0; i < names.size(); ++i)
    if (group.count(names[i])) s += " " + std::to_string(i + 1);
  return s;
}

// The built program on a data folder of its own, with its decoder listen server on a free
// loopback port; started once its decoder, data and result modules run.
struct SServer {
  // The Result Manager's settings file may be written first.
  void Start(const std::string& strResultSettings = std::string()) {
    apptest::WriteTestConfiguration(data);
    if (!strResultSettings.empty())
      std::ofstream(data / "Config" / "Module0005.xml")
          << "<?xml version=\"1.0\"?>\r\n<settings>\r\n" << strResultSettings << "</settings>\r\n";
    nDecoderPort = apptest::FreeLoopbackPort();
    ASSERT_NE(nDecoderPort, 0);
    ASSERT_TRUE(apptest::SetListenPort(data, nDecoderPort));
    pServer = std::make_unique<apptest::CProgramRun>(std::vector<std::string>{"--data", data.string()});
    ASSERT_TRUE(pServer->IsStarted());
    ASSERT_TRUE(pServer->Err().WaitForText("Connection service started on port ")) << pServer->Err().Text();
    nPort = apptest::NumberAfter(pServer->Err().Text(), "Connection service started on port ");
    ASSERT_TRUE(apptest::WaitUntil([&] {
      const std::string strLog = apptest::DayLog(data);
      return strLog.find("The 'Result Manager' module [5] is started") != std::string::npos &&
             strLog.find("The 'Data Manager' module [4] is started") != std::string::npos &&
             strLog.find("The 'Decoder Manager' module [3] is started") != std::string::npos;
    })) << apptest::DayLog(data);
  }

  kerneltest::CTempFolder root;
  const fs::path data = root.Path() / "data";
  uint16_t nDecoderPort = 0;
  int nPort = 0;
  std::unique_ptr<apptest::CProgramRun> pServer;
};

TEST(ViewConsoleProgramTest, TheConsoleBuildsARaceAndEveryViewOfTheBuiltServerFollowsTheCapture) {
  std::vector<std::string> names;
  std::set<std::string> missing;  // names still without a view class
  for (const SViewRegistration& r : GetViewRegistrations()) {
    names.push_back(r.pszName);
    if (!r.factory) missing.insert(r.pszName);
  }
  ASSERT_EQ(names.size(), 42u);
  // Every name has its view class; one without would be refused by the server and is checked
  // for that alone.
  for (const std::string& strName : missing) ADD_FAILURE() << strName << " has no view class";

  SServer s;
  ASSERT_NO_FATAL_FAILURE(s.Start());
  const int nPort = s.nPort;
  const uint16_t nDecoderPort = s.nDecoderPort;
  apptest::CProgramRun& server = *s.pServer;

  std::ostringstream script;
  script << "link " << nPort << "\nsubscribe\ndata\n"
         << "track T Velodrome\n"
         << "timeline $T 257 2 Finish\ntimeline $T 513 0 Back straight\n"
         << "section $T 1 257 513 First half\nsection $T 2 513 257 Second half\n"
         << "event E $T -1 Winter Cup\nevent S $T $E Juniors\n"
         // The final starts by flag; the sub-event's practice never takes passings here.
         << "run R $E 2 0x0030 Final\nrun Q $S 0 0x0010 Warm-up\n"
         << "merge M $E 2 $R Overall\n"
         << "follow $R\nfollow $E\nfollow $M\n"
         << "category C $R Elite\ncategory D $R Juniors\n"
         << "competitor K1 $R 7 5691251 $C Rider One\ncompetitor K2 $R 8 3292480 $C Rider Two\n"
         << "competitor K3 $R 9 3438895 $D Rider Three\n"
         << "announcement $R 1 Official: the track is wet\nannouncement $R 2 Yellow flag in turn 2\n"
         << "translation 5691251 Red helmet\n"
         << "list\n";
  for (size_t i = 0; i < names.size(); ++i) script << "open " << i + 1 << " " << names[i] << " " << OpenedOn(names[i]) << "\n";
  for (size_t i = 0; i < names.size(); ++i)
    if (!missing.count(names[i])) script << "wait " << i + 1 << "\n";
  std::set<std::string> runViews;
  for (const std::string& strName : kRunViews)
    if (!missing.count(strName)) runViews.insert(strName);
  script << "counts\ndecoder " << nDecoderPort << "\nfeed 42\npassings -1 42\n"
         << "changed" << Handles(names, kPracticeViews) << "\n"
         << "counts\nstart $R\nfeed all\npassings $R 43\n"
         << "changed" << Handles(names, runViews) << "\n"
         << "counts\n"
         // The capture's third rider passes only in the second half: 30 passings, 29 laps.
         << "shows " << std::find(names.begin(), names.end(), "lgView_Results") - names.begin() + 1 << " lgHeader_Laps 29\n";
  // The snapshot views again, under handles after the registry's.
  std::map<size_t, std::string> again;
  for (const std::string& strName : kSnapshotViews)
    if (!missing.count(strName)) again[names.size() + 1 + again.size()] = strName;
  for (const auto& [nHandle, strName] : again) script << "open " << nHandle << " " << strName << " " << OpenedOn(strName) << " Again=1\n";
  for (const auto& [nHandle, strName] : again) script << "wait " << nHandle << "\nholds " << nHandle << " 1\nxml " << nHandle << "\n";
  const char* pszSeeds = std::getenv("VELION_VIEW_CLIENT_SEEDS");
  for (size_t i = 0; i < names.size(); ++i) {
    if (missing.count(names[i])) continue;
    script << "xml " << i + 1 << "\njson " << i + 1 << "\n";
    if (pszSeeds) script << "seed " << i + 1 << " " << pszSeeds << "/" << names[i] << "\n";
  }
  for (size_t i = 0; i < names.size(); ++i)
    if (!missing.count(names[i])) script << "close " << i + 1 << "\n";
  for (const auto& entry : again) script << "close " << entry.first << "\n";
  script << "quit\n";

  apptest::CProgramRun console({"--timeout", "30000"}, script.str(), VIEW_CONSOLE_PROGRAM);
  ASSERT_TRUE(console.IsStarted());
  ASSERT_EQ(console.WaitExit(std::chrono::seconds(300)), 0) << console.Out().Text() << console.Err().Text();
  console.Out().WaitEnd();
  const std::string strOut = console.Out().Text();
  const std::vector<std::string> lines = Lines(strOut);
  SCOPED_TRACE(strOut.substr(0, strOut.find("\nxml ")));

  for (const std::string& s : lines)
    for (const char* pszBad : {"timeout", "error", "undecodable", "unknown", "unlinked"})
      EXPECT_NE(s.rfind(pszBad, 0), 0u) << s;
  // The race was made: every object has its id, the competitors in the final.
  for (const char* pszMade : {"track T ", "event E ", "event S ", "run R ", "run Q ", "merge M ", "category C ",
                              "category D ", "competitor K1 ", "competitor K2 ", "competitor K3 "})
    EXPECT_EQ(LineAfter(lines, pszMade).size(), 3u) << pszMade;
  const std::vector<std::string> listed = LineAfter(lines, "views ");
  ASSERT_EQ(listed.size(), 2 + names.size());
  EXPECT_EQ(std::set<std::string>(listed.begin() + 2, listed.end()), std::set<std::string>(names.begin(), names.end()));

  // The counts at three marks: opened, after the first half, after the start and the rest.
  std::vector<std::map<std::string, int>> marks;
  for (const std::string& s : lines) {
    const std::vector<std::string> w = LineAfter({s}, "count ");
    if (w.size() != 7) continue;
    if (marks.empty() || marks.back().count(w[2])) marks.emplace_back();
    marks.back()[w[2]] = std::stoi(w[3]) + std::stoi(w[4]) + std::stoi(w[5]) + std::stoi(w[6]);
  }
  ASSERT_EQ(marks.size(), 3u);

  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& strName = names[i];
    const std::string strHandle = std::to_string(i + 1);
    SCOPED_TRACE(strName);
    if (missing.count(strName)) {
      EXPECT_FALSE(LineAfter(lines, "closed " + strHandle + " " + strName).empty());
      continue;
    }
    EXPECT_FALSE(LineAfter(lines, "definition " + strHandle + " ").empty());
    EXPECT_FALSE(LineAfter(lines, "ready " + strHandle + " ").empty());
    EXPECT_EQ(marks[0].count(strName), 1u);
    if (kPracticeViews.count(strName)) {
      EXPECT_GT(marks[1][strName], marks[0][strName]);
    }
    if (kRunViews.count(strName)) {
      EXPECT_GT(marks[2][strName], marks[1][strName]);
    }
    const std::string strXml = Export(strOut, "xml", i + 1);
    EXPECT_EQ(strXml.rfind("<table><columns ", 0), 0u) << strXml;
    EXPECT_EQ(exportcheck::XmlFault(strXml), "");
    EXPECT_EQ(exportcheck::JsonFault(Export(strOut, "json", i + 1)), "");
    EXPECT_FALSE(LineAfter(lines, "closed " + strHandle + " " + strName).empty());
  }

  // Opened after the race, the snapshot views hold its laps and lead changes.
  for (const auto& [nHandle, strName] : again) {
    SCOPED_TRACE(strName + " opened again");
    const std::vector<std::string> held = LineAfter(lines, "holds " + std::to_string(nHandle) + " ");
    ASSERT_EQ(held.size(), 3u);
    EXPECT_GE(std::stoi(held[2]), 1);
    EXPECT_EQ(exportcheck::XmlFault(Export(strOut, "xml", nHandle)), "");
    EXPECT_FALSE(LineAfter(lines, "closed " + std::to_string(nHandle) + " " + strName).empty());
  }

  // The first half went to the practice table, the second to the final, behind its flag.
  EXPECT_EQ(LineAfter(lines, "passings -1 ").at(2), "42");
  EXPECT_EQ(LineAfter(lines, "started ").at(2), "42");
  EXPECT_EQ(LineAfter(lines, "passings " + LineAfter(lines, "run R ").at(2)).at(2), "43");
  // What the views show is the race that was built.
  const std::map<std::string, std::vector<std::string>> shown = {
      {"lgView_Results", {"Rider One", "Red helmet", "Elite"}},
      {"lgcycleView_Category", {"Elite", "Juniors"}},
      {"lgView_Competitors", {"Rider One", "Rider Two", "Rider Three"}},
      {"lgView_Announcements", {"Official: the track is wet", "Yellow flag in turn 2"}},
      {"lgcycleView_Courses", {"Velodrome"}},
      {"lgView_Events", {"Winter Cup", "Juniors"}},
      {"lgView_Runs", {"Final", "Warm-up"}},
      {"lgView_Merges", {"Overall"}},
      {"lgView_TxTranslations", {"Red helmet"}},
      {"lgView_PracticeInfo", {"5691251"}},
  };
  for (const auto& [strName, texts] : shown) {
    const size_t nHandle = static_cast<size_t>(std::find(names.begin(), names.end(), strName) - names.begin()) + 1;
    const std::string strXml = Export(strOut, "xml", nHandle);
    for (const std::string& strText : texts)
      EXPECT_NE(strXml.find("\"" + strText + "\""), std::string::npos) << strName << ": " << strText << "\n" << strXml;
  }

  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(), 0) << server.Err().Text();
}

}  // namespace

namespace {

// Runs the console's script against the server and gives its output lines, checked for none
// that tells of a failure.
std::vector<std::string> RunScript(const std::string& strScript) {
  apptest::CProgramRun console({"--timeout", "30000"}, strScript, VIEW_CONSOLE_PROGRAM);
  EXPECT_TRUE(console.IsStarted());
  EXPECT_EQ(console.WaitExit(std::chrono::seconds(120)), 0) << console.Out().Text() << console.Err().Text();
  console.Out().WaitEnd();
  const std::vector<std::string> lines = Lines(console.Out().Text());
  for (const std::string& strLine : lines)
    for (const char* pszBad : {"timeout", "error", "undecodable", "unlinked"}) EXPECT_NE(strLine.rfind(pszBad, 0), 0u) << strLine;
  return lines;
}

// The text of the results view's cell (handle 1) of each competitor the script made.
std::map<std::string, std::string> CellsOf(const std::vector<std::string>& lines, const std::vector<std::string>& riders,
                                           const std::string& strColumn) {
  std::map<std::string, std::string> cells;
  for (const std::string& strRider : riders) {
    const std::vector<std::string> made = LineAfter(lines, "competitor " + strRider + " ");
    if (made.size() != 3u) continue;
    const std::vector<std::string> cell = LineAfter(lines, "cell 1 " + made[2] + " " + strColumn + " ");
    if (cell.size() == 5u) cells[strRider] = cell[4];
  }
  return cells;
}

// A race counted from the green flag (run flags 0x1030: a flag starts it, "countfirst" 3): the
// console gives the green flag over its link, then its riders cross the line 1 s, 1.5 s and 5 s
// after it and three laps of a minute more. Every crossing counts from the green: the results
// view the console follows shows four laps for each rider, for those right behind the flag too.
TEST(ViewConsoleProgramTest, ARaceCountedFromAGreenFlagGivenOverTheLinkCountsCrossingsRightAfterIt) {
  SServer s;
  ASSERT_NO_FATAL_FAILURE(s.Start());
  std::ostringstream script;
  script << "link " << s.nPort << "\nsubscribe\ndata\n"
         << "track T Velodrome\ntimeline $T 257 2 Finish\nevent E $T -1 Winter Cup\n"
         << "run R $E 2 0x1030 Final\nfollow $R\ncategory C $R Elite\n"
         << "competitor K1 $R 7 1001 $C Rider One\ncompetitor K2 $R 8 1002 $C Rider Two\n"
         << "competitor K3 $R 9 1003 $C Rider Three\n"
         << "open 1 lgView_Results UniqueID=$R\nwait 1\ncurrent $R\ngreen $R 600000\n";
  for (int nLap = 0; nLap < 4; ++nLap)
    for (const auto& [nTransponder, nBehind] : {std::pair<int, int>{1001, 1000}, {1002, 1500}, {1003, 5000}})
      script << "crossing " << nTransponder << " 257 " << nLap * 60000 + nBehind << "\n";
  // Once all three show their fourth lap, the view holds every crossing.
  script << "shows 1 lgHeader_Laps 4 3\n"
         << "cell 1 $K1 lgHeader_Laps\ncell 1 $K2 lgHeader_Laps\ncell 1 $K3 lgHeader_Laps\nclose 1\nquit\n";
  const std::vector<std::string> lines = RunScript(script.str());
  SCOPED_TRACE(::testing::PrintToString(lines));
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("crossing ", 0) == 0; }), 12);
  EXPECT_EQ(CellsOf(lines, {"K1", "K2", "K3"}, "lgHeader_Laps"),
            (std::map<std::string, std::string>{{"K1", "4"}, {"K2", "4"}, {"K3", "4"}}));
  s.pServer->Signal(SIGTERM);
  EXPECT_EQ(s.pServer->WaitExit(), 0) << s.pServer->Err().Text();
}

// A race whose categories start apart, each with a green flag of its own given over the link,
// 30 s between them; a console then gives a yellow and a green for every category. Each rider's
// laps and total time count from its own category's start, as without the two flags.
TEST(ViewConsoleProgramTest, ACautionForEveryCategoryKeepsTheRaceTimeOfCategoriesStartedApart) {
  SServer s;
  ASSERT_NO_FATAL_FAILURE(s.Start());
  std::ostringstream script;
  script << "link " << s.nPort << "\nsubscribe\ndata\n"
         << "track T Velodrome\ntimeline $T 257 2 Finish\nevent E $T -1 Winter Cup\n"
         << "run R $E 2 0x0030 Final\nfollow $R\ncategory C $R Elite\ncategory D $R Juniors\n"
         << "competitor K1 $R 7 1001 $C Rider One\ncompetitor K2 $R 8 1002 $C Rider Two\n"
         << "competitor K3 $R 9 1003 $D Rider Three\ncompetitor K4 $R 10 1004 $D Rider Four\n"
         << "open 1 lgView_Results UniqueID=$R\nwait 1\ncurrent $R\ngreen $R 600000 $C\nflag $R 1 $D 30000\n";
  // Seconds after the first start, in time order, with the flags between.
  const std::vector<std::pair<int, std::string>> events = {
      {60, "1001"}, {61, "1002"}, {93, "1004"}, {95, "1003"}, {100, "yellow"}, {120, "1001"}, {125, "1002"},
      {150, "green"}, {155, "1004"}, {160, "1003"}, {180, "1001"}, {190, "1002"}, {215, "1004"}, {222, "1003"},
      {232, "1001"}, {250, "1002"}, {270, "1004"}};
  for (const auto& [nAt, strWhat] : events) {
    if (strWhat == "yellow" || strWhat == "green")
      script << "flag $R " << (strWhat == "yellow" ? 2 : 1) << " -1 " << nAt * 1000 << "\n";
    else
      script << "crossing " << strWhat << " 257 " << nAt * 1000 << "\n";
  }
  script << "shows 1 lgHeader_Laps 3 3\n";
  for (const char* pszRider : {"K1", "K2", "K3", "K4"})
    script << "cell 1 $" << pszRider << " lgHeader_Laps\ncell 1 $" << pszRider << " lgHeader_TotalTm\n";
  script << "close 1\nquit\n";
  const std::vector<std::string> lines = RunScript(script.str());
  SCOPED_TRACE(::testing::PrintToString(lines));
  const std::vector<std::string> riders = {"K1", "K2", "K3", "K4"};
  EXPECT_EQ(CellsOf(lines, riders, "lgHeader_Laps"),
            (std::map<std::string, std::string>{{"K1", "3"}, {"K2", "3"}, {"K3", "2"}, {"K4", "3"}}));
  // From the own start: category D started 30 s after category C.
  EXPECT_EQ(CellsOf(lines, riders, "lgHeader_TotalTm"),
            (std::map<std::string, std::string>{{"K1", "3:52.000"}, {"K2", "4:10.000"}, {"K3", "3:12.000"}, {"K4", "4:00.000"}}));
  s.pServer->Signal(SIGTERM);
  EXPECT_EQ(s.pServer->WaitExit(), 0) << s.pServer->Err().Text();
}

// A console gives a passing for one rider some seconds ahead of the server's clock: a manual
// passing, or an ordinary one (in its list of passings, as a decoder gives them). The riders'
// laps ridden meanwhile all count, and the passing counts once its time has come. The console
// waits for its manual passing's lap, so the crossings after it come once it counted; the
// crossings after the ordinary one come while it waits, 5 laps each counted from the first
// crossing (taken at once, it swallowed those timed before it as second reads).
TEST(ViewConsoleProgramTest, APassingAheadOfTheClockCountsWhenItsTimeComes) {
  const struct {
    const char* pszAhead;  // fifteen seconds ahead of the clock when the green flag was given
    const char* pszShown;
    std::map<std::string, std::string> laps;
    std::map<std::string, std::string> totals;
  } kCases[] = {
      {"manual 1001 257 615000", "shows 1 lgHeader_Laps 5 1\nshows 1 lgHeader_Laps 6 1\n", {{"K1", "6"}, {"K2", "5"}},
       {{"K1", "10:15.000"}}},
      {"crossing 1002 257 616000", "shows 1 lgHeader_Laps 5 2\nshows 1 lgHeader_Laps 6 1\n", {{"K1", "5"}, {"K2", "6"}},
       {{"K2", "10:16.000"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszAhead);
    SServer s;
    ASSERT_NO_FATAL_FAILURE(s.Start());
    std::ostringstream script;
    script << "link " << s.nPort << "\nsubscribe\ndata\n"
           << "track T Velodrome\ntimeline $T 257 2 Finish\nevent E $T -1 Winter Cup\n"
           << "run R $E 2 0x0030 Final\nfollow $R\ncategory C $R Elite\n"
           << "competitor K1 $R 7 1001 $C Rider One\ncompetitor K2 $R 8 1002 $C Rider Two\n"
           << "open 1 lgView_Results UniqueID=$R\nwait 1\ncurrent $R\ngreen $R 600000\n"
           << "crossing 1001 257 60000\ncrossing 1002 257 61000\ncrossing 1001 257 120000\ncrossing 1002 257 121000\n"
           // The recalculation the run's change asked for is over before the passing comes: from
           // then on every passing is taken as it comes.
           << "pump 1500\n"
           << c.pszAhead << "\n";
    for (int nAt = 180; nAt <= 360; nAt += 60)
      script << "crossing 1001 257 " << nAt * 1000 << "\ncrossing 1002 257 " << (nAt + 1) * 1000 << "\n";
    script << c.pszShown << "cell 1 $K1 lgHeader_Laps\ncell 1 $K2 lgHeader_Laps\n"
           << "cell 1 $K1 lgHeader_TotalTm\ncell 1 $K2 lgHeader_TotalTm\nclose 1\nquit\n";
    const std::vector<std::string> lines = RunScript(script.str());
    SCOPED_TRACE(::testing::PrintToString(lines));
    EXPECT_EQ(CellsOf(lines, {"K1", "K2"}, "lgHeader_Laps"), c.laps);
    std::vector<std::string> timed;
    for (const auto& entry : c.totals) timed.push_back(entry.first);
    EXPECT_EQ(CellsOf(lines, timed, "lgHeader_TotalTm"), c.totals);
    s.pServer->Signal(SIGTERM);
    EXPECT_EQ(s.pServer->WaitExit(), 0) << s.pServer->Err().Text();
  }
}

// Nine riders, each given one passing ahead of the server's clock after two crossings: by a
// decoder record whose time is corrupted, in a console's passing list, and as a console's manual
// passing, each 3 s, 30 h and 10 days ahead. Five crossings each follow. What cannot have happened
// yet counts for no lap: the riders with a passing 30 h or 10 days ahead show the hand count, 6
// laps in 7:00.000, in the console's results view as the table takes the passings, and again once
// the table has taken every passing anew (the view opened again after the table was released);
// those 3 s ahead show 7 once its time came. The log tells of the passings ahead of each source.
TEST(ViewConsoleProgramTest, APassingAheadOfTheClockFromAnySourceCountsForNoLapUntilItsTimeComes) {
  SServer s;
  ASSERT_NO_FATAL_FAILURE(s.Start());
  const std::vector<std::string> riders = {"K1", "K2", "K3", "K4", "K5", "K6", "K7", "K8", "K9"};
  const char* kAhead[] = {"+3000", "+108000000", "+864000000"};
  std::ostringstream script;
  script << "link " << s.nPort << "\nsubscribe\ndata\n"
         << "track T Velodrome\ntimeline $T 257 2 Finish\nevent E $T -1 Winter Cup\n"
         << "run R $E 2 0x0030 Final\nfollow $R\ncategory C $R Elite\n";
  for (size_t i = 0; i < riders.size(); ++i)
    script << "competitor " << riders[i] << " $R " << 7 + i << " " << 1001 + i << " $C Rider " << i + 1 << "\n";
  script << "open 1 lgView_Results UniqueID=$R\nwait 1\ncurrent $R\ngreen $R 600000\ndecoder " << s.nDecoderPort << "\n";
  for (size_t i = 0; i < riders.size(); ++i) script << "crossings " << 1001 + i << " 257 60000 60000 2\n";
  // The recalculation the run's change asked for is over before the passings ahead come.
  script << "pump 1500\n";
  // The decoder's records are its riders 1001, 1002 and 1003 in turn.
  for (const char* pszAhead : kAhead) script << "record " << pszAhead << "\n";
  for (size_t i = 0; i < 3; ++i) script << "crossing " << 1004 + i << " 257 " << kAhead[i] << "\n";
  for (size_t i = 0; i < 3; ++i) script << "manual " << 1007 + i << " 257 " << kAhead[i] << "\n";
  // The green flag, two crossings a rider and the nine ahead.
  script << "passings $R 28\n";
  for (size_t i = 0; i < riders.size(); ++i) script << "crossings " << 1001 + i << " 257 180000 60000 5\n";
  const std::string strShown = "shows 1 lgHeader_Laps 7 3\nshows 1 lgHeader_Laps 6 6\n";
  std::string strCells;
  for (const std::string& strRider : riders)
    strCells += "cell 1 $" + strRider + " lgHeader_Laps\ncell 1 $" + strRider + " lgHeader_TotalTm\n";
  script << strShown << strCells
         // Nothing holds the table but the view: closed, the table lets everything go; opened
         // again, it takes every passing anew.
         << "release $R\nclose 1\nopen 1 lgView_Results UniqueID=$R\nwait 1\n"
         << strShown << strCells << "close 1\nquit\n";
  const std::vector<std::string> lines = RunScript(script.str());
  SCOPED_TRACE(::testing::PrintToString(lines));
  ASSERT_EQ(LineAfter(lines, "record "), (std::vector<std::string>{"record", "1001"}));
  // The cells as the view showed them first, and after the table took everything anew.
  const auto reopened = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("closed 1", 0) == 0; });
  ASSERT_NE(reopened, lines.end());
  const size_t nReopened = static_cast<size_t>(reopened - lines.begin());
  auto cellsOf = [&](const std::string& strColumn, size_t nFrom, bool bTimedOnly) {
    std::map<std::string, std::string> cells;
    for (size_t i = 0; i < riders.size(); ++i) {
      if (bTimedOnly && i % 3 == 0) continue;
      const std::vector<std::string> made = LineAfter(lines, "competitor " + riders[i] + " ");
      if (made.size() != 3u) continue;
      const std::vector<std::string> cell = LineAfter(lines, "cell 1 " + made[2] + " " + strColumn + " ", nFrom);
      if (cell.size() == 5u) cells[riders[i]] = cell[4];
    }
    return cells;
  };
  const std::map<std::string, std::string> laps = {{"K1", "7"}, {"K2", "6"}, {"K3", "6"}, {"K4", "7"}, {"K5", "6"},
                                                   {"K6", "6"}, {"K7", "7"}, {"K8", "6"}, {"K9", "6"}};
  const std::map<std::string, std::string> totals = {{"K2", "7:00.000"}, {"K3", "7:00.000"}, {"K5", "7:00.000"},
                                                     {"K6", "7:00.000"}, {"K8", "7:00.000"}, {"K9", "7:00.000"}};
  for (const size_t nFrom : {size_t(0), nReopened}) {
    SCOPED_TRACE(nFrom == 0 ? "live" : "taken anew");
    EXPECT_EQ(cellsOf("lgHeader_Laps", nFrom, false), laps);
    EXPECT_EQ(cellsOf("lgHeader_TotalTm", nFrom, true), totals);
  }
  s.pServer->Signal(SIGTERM);
  EXPECT_EQ(s.pServer->WaitExit(), 0) << s.pServer->Err().Text();
  const std::string strLog = apptest::DayLog(s.data);
  for (const char* pszSource : {"Decoder 02-4B-51-04-18-13: ", "A console's passing list: ", "A console's manual passings: "})
    EXPECT_NE(strLog.find(pszSource), std::string::npos) << pszSource << "\n" << strLog;
}

// A time trial whose riders start 4 s apart, the first a second or two after the console's
// results view is open (a green flag given before): once the server holds the start passings
// of the first two, the console closes its only view and opens it again, within the 10 s each
// start is looked for. Each rider
// has one start passing, however often its row was made: its crossings (seconds after the
// first start: rider 1 at 7 and 13, rider 2, starting at 4, at 9 and 15.5) make two laps (with
// a second start, three, the best of them 0.000). A third rider, starting at 16 s, is started
// too, once the first two are past their 10 s.
TEST(ViewConsoleProgramTest, ATimeTrialsStartsAreMadeOnceWhenItsOnlyViewIsOpenedAgain) {
  SServer s;
  ASSERT_NO_FATAL_FAILURE(s.Start());
  std::ostringstream script;
  script << "link " << s.nPort << "\nsubscribe\ndata\n"
         << "track T Velodrome\ntimeline $T 257 2 Finish\nevent E $T -1 Winter Cup\n"
         << "run R $E 3 0x0000 Time trial\nfollow $R\ncurrent $R\nopen 1 lgView_Results UniqueID=$R\nwait 1\n"
         // A green flag before the starts, under which laps count; given, the console leaves the
         // run's rows to its view.
         << "green $R 60000\nrelease $R\n"
         << "timetrial C $R 1000 4 Elite\n"
         << "starter K1 $R 7 1001 $C 1 Rider One\nstarter K2 $R 8 1002 $C 2 Rider Two\n"
         << "starter K3 $R 9 1003 $C 5 Rider Three\n"
         << "passings $R 2\nclose 1\nopen 1 lgView_Results UniqueID=$R\nwait 1\npassings $R 3\n"
         << "crossing 1001 257 7000\ncrossing 1002 257 9000\ncrossing 1001 257 13000\ncrossing 1002 257 15500\n"
         << "shows 1 lgHeader_Laps 2 2\npassings $R\n";
  for (const char* pszRider : {"K1", "K2"})
    script << "cell 1 $" << pszRider << " lgHeader_Laps\ncell 1 $" << pszRider << " lgHeader_BestTm\ncell 1 $" << pszRider
           << " lgHeader_TotalTm\n";
  script << "close 1\nquit\n";
  const std::vector<std::string> lines = RunScript(script.str());
  SCOPED_TRACE(::testing::PrintToString(lines));
  // Three starts and four crossings, at the last count asked for.
  const auto counted =
      std::find_if(lines.rbegin(), lines.rend(), [](const std::string& l) { return l.rfind("passings ", 0) == 0; });
  ASSERT_NE(counted, lines.rend());
  EXPECT_EQ(LineAfter({*counted}, "passings ").at(2), "7") << *counted;
  EXPECT_EQ(CellsOf(lines, {"K1", "K2"}, "lgHeader_Laps"), (std::map<std::string, std::string>{{"K1", "2"}, {"K2", "2"}}));
  EXPECT_EQ(CellsOf(lines, {"K1", "K2"}, "lgHeader_BestTm"),
            (std::map<std::string, std::string>{{"K1", "6.000"}, {"K2", "5.000"}}));
  EXPECT_EQ(CellsOf(lines, {"K1", "K2"}, "lgHeader_TotalTm"),
            (std::map<std::string, std::string>{{"K1", "13.000"}, {"K2", "11.500"}}));
  s.pServer->Signal(SIGTERM);
  EXPECT_EQ(s.pServer->WaitExit(), 0) << s.pServer->Err().Text();
}

// Category C started by its own green flag given over the link, then a green flag for every
// category 30 s later: it starts category D, which had no start of its own, and leaves C's race
// time alone. Counted from the green flag (run flags 0x1030): rider K3 (D) crossing at 90, 150
// and 210 s has 3 laps in 3:00.000, rider K1 (C) at 60, 120, 180 and 240 s 4 laps in 4:00.000.
TEST(ViewConsoleProgramTest, AGreenFlagForEveryCategoryStartsTheCategoriesWithoutAStartOfTheirOwn) {
  SServer s;
  ASSERT_NO_FATAL_FAILURE(s.Start());
  std::ostringstream script;
  script << "link " << s.nPort << "\nsubscribe\ndata\n"
         << "track T Velodrome\ntimeline $T 257 2 Finish\nevent E $T -1 Winter Cup\n"
         << "run R $E 2 0x1030 Final\nfollow $R\ncategory C $R Elite\ncategory D $R Juniors\n"
         << "competitor K1 $R 7 1001 $C Rider One\ncompetitor K3 $R 9 1003 $D Rider Three\n"
         << "open 1 lgView_Results UniqueID=$R\nwait 1\ncurrent $R\ngreen $R 600000 $C\nflag $R 1 -1 30000\n";
  for (int nAt : {60, 90, 120, 150, 180, 210, 240})
    script << "crossing " << (nAt % 60 == 0 ? 1001 : 1003) << " 257 " << nAt * 1000 << "\n";
  // K1's fourth lap comes last: once the view shows it, it holds every crossing.
  script << "shows 1 lgHeader_Laps 4 1\n";
  for (const char* pszRider : {"K1", "K3"})
    script << "cell 1 $" << pszRider << " lgHeader_Laps\ncell 1 $" << pszRider << " lgHeader_TotalTm\n";
  script << "close 1\nquit\n";
  const std::vector<std::string> lines = RunScript(script.str());
  SCOPED_TRACE(::testing::PrintToString(lines));
  EXPECT_EQ(CellsOf(lines, {"K1", "K3"}, "lgHeader_Laps"), (std::map<std::string, std::string>{{"K1", "4"}, {"K3", "3"}}));
  EXPECT_EQ(CellsOf(lines, {"K1", "K3"}, "lgHeader_TotalTm"),
            (std::map<std::string, std::string>{{"K1", "4:00.000"}, {"K3", "3:00.000"}}));
  s.pServer->Signal(SIGTERM);
  EXPECT_EQ(s.pServer->WaitExit(), 0) << s.pServer->Err().Text();
}

// The script that links to the server and builds a race of 60 riders over 50 laps (3,000 laps
// with a lap time each) that the console follows in its results view, handle 1.
std::string ThreeThousandLapRace(int nPort) {
  std::ostringstream script;
  script << "link " << nPort << "\nsubscribe\ndata\n"
         << "track T Velodrome\ntimeline $T 257 2 Finish\nevent E $T -1 Winter Cup\n"
         << "run R $E 2 0x0030 Final\nfollow $R\ncategory C $R Elite\n";
  for (int n = 1; n <= 60; ++n) script << "competitor K" << n << " $R " << n << " " << 2000 + n << " $C Rider " << n << "\n";
  script << "open 1 lgView_Results UniqueID=$R\nwait 1\ncurrent $R\ngreen $R 10800000\n";
  // Each rider crosses the line 51 times: 50 laps with a lap time each.
  for (int n = 1; n <= 60; ++n) script << "crossings " << 2000 + n << " 257 " << (60 + n) * 1000 << " " << (100 + n) * 1000 << " 51\n";
  script << "shows 1 lgHeader_Laps 50 60\n";
  return script.str();
}

// The "rows" lines of a view, one a line.
std::string RowsLinesOf(const std::vector<std::string>& lines, int nHandle) {
  const std::string strPrefix = "rows " + std::to_string(nHandle) + " ";
  std::string strOut;
  for (const std::string& l : lines)
    if (l.rfind(strPrefix, 0) == 0) strOut += l + "\n";
  return strOut;
}

// The heap the Result Manager keeps for its views comes from its settings file (2 MB here). A
// listing of all 3,000 laps of a race reaches its console in steps, the complete set and then
// added rows, and whole; a second listing, with other parameters, passes the cap while it fills
// and is closed for its console, which is logged.
TEST(ViewConsoleProgramTest, ListingsFillInStepsAndOneThatPassesTheHeapCapOfTheSettingsIsClosed) {
  SServer s;
  ASSERT_NO_FATAL_FAILURE(s.Start("<views>\r\n<maxmegabytes>2</maxmegabytes>\r\n</views>\r\n"));
  std::ostringstream script;
  script << ThreeThousandLapRace(s.nPort)
         << "open 2 lgView_LapTimes UniqueID=$R\nholds 2 3000\n"
         << "open 3 lgView_LapTimes UniqueID=$R SortType=1\ngone 3\nquit\n";
  const std::vector<std::string> lines = RunScript(script.str());
  SCOPED_TRACE(::testing::PrintToString(lines).substr(0, 20000));
  EXPECT_TRUE(Has(lines, "holds 2 3000"));
  // A recalculation that deletes laps while the listing fills (one the run's set-up asked for
  // may come that late on a busy machine) starts it again as a new complete set.
  const auto complete = std::find_if(lines.rbegin(), lines.rend(),
                                     [](const std::string& l) { return l.rfind("rows 2 0 ", 0) == 0; });
  ASSERT_NE(complete, lines.rend());
  EXPECT_GE(std::count_if(lines.rbegin(), complete, [](const std::string& l) { return l.rfind("rows 2 1 ", 0) == 0; }), 2)
      << "the listing came in steps:\n" << RowsLinesOf(lines, 2);
  EXPECT_TRUE(Has(lines, "gone 3"));
  EXPECT_TRUE(Has(lines, "closed 3 lgView_LapTimes"));
  EXPECT_TRUE(apptest::WaitUntil([&] {
    return apptest::DayLog(s.data).find("dropped: the open views hold as much memory as the server keeps for them") !=
           std::string::npos;
  })) << apptest::DayLog(s.data);
  s.pServer->Signal(SIGTERM);
  EXPECT_EQ(s.pServer->WaitExit(), 0) << s.pServer->Err().Text();
}

// Each console holds a share of the heap the Result Manager keeps for its views (2 of 4 MB
// here, from its settings file). Console A builds a race of 60 riders over 50 laps and opens one
// listing of all 3,000 laps after another, each with other parameters: two do not fit in A's
// share, so all but one are closed for A as they fill (which one stays may vary: a
// recalculation the race's set-up asked for late starts a listing again), which is logged.
// Console B, another program on its own link, then opens a listing of its own, which fills
// whole.
TEST(ViewConsoleProgramTest, AConsoleThatFillsItsShareOfTheViewHeapLeavesRoomForAnother) {
  SServer s;
  ASSERT_NO_FATAL_FAILURE(
      s.Start("<views>\r\n<maxmegabytes>4</maxmegabytes>\r\n<maxmegabytesperconsole>2</maxmegabytesperconsole>\r\n</views>\r\n"));
  std::ostringstream a;
  a << ThreeThousandLapRace(s.nPort);
  for (int h = 2; h <= 6; ++h) a << "open " << h << " lgView_LapTimes UniqueID=$R Screen=" << h << "\nends " << h << " 3000\n";
  // A stays linked, and so keeps its views, while B opens.
  a << "pump 600000\nquit\n";
  apptest::CProgramRun consoleA({"--timeout", "60000"}, a.str(), VIEW_CONSOLE_PROGRAM);
  ASSERT_TRUE(consoleA.IsStarted());
  // Every listing has ended one way or another, and four of the five were closed for A.
  const auto closedOfA = [](const std::string& strOut) {
    int nClosed = 0;
    for (int h = 2; h <= 6; ++h) nClosed += strOut.find("\nclosed " + std::to_string(h) + " lgView_LapTimes\n") != std::string::npos;
    return nClosed;
  };
  ASSERT_TRUE(consoleA.Out().WaitFor(
      [&](const std::string& strOut) {
        bool bEnded = false;
        for (const char* pszEnd : {"\ngone 6\n", "\nholds 6 ", "\ntimeout ends 6\n"})
          bEnded = bEnded || strOut.find(pszEnd) != std::string::npos;
        return bEnded && closedOfA(strOut) >= 4;
      },
      std::chrono::seconds(300)))
      << consoleA.Out().Text();
  const std::vector<std::string> linesA = Lines(consoleA.Out().Text());
  SCOPED_TRACE(::testing::PrintToString(linesA).substr(0, 20000));
  for (const std::string& strLine : linesA)
    for (const char* pszBad : {"timeout", "error", "undecodable", "unlinked"}) EXPECT_NE(strLine.rfind(pszBad, 0), 0u) << strLine;
  EXPECT_TRUE(Has(linesA, "holds 2 3000")) << "the first listing fills within the share";
  EXPECT_EQ(closedOfA(consoleA.Out().Text()), 4);
  const std::vector<std::string> run = LineAfter(linesA, "run R ");
  ASSERT_EQ(run.size(), 3u);

  std::ostringstream b;
  b << "link " << s.nPort << "\nsubscribe\nopen 1 lgView_LapTimes UniqueID=" << run[2] << " Screen=B\nends 1 3000\nquit\n";
  const std::vector<std::string> linesB = RunScript(b.str());
  SCOPED_TRACE(::testing::PrintToString(linesB));
  EXPECT_TRUE(Has(linesB, "holds 1 3000"));
  EXPECT_FALSE(Has(linesB, "gone 1"));
  EXPECT_TRUE(apptest::WaitUntil([&] {
    return apptest::DayLog(s.data).find("dropped: the console's views hold as much memory as one console may") !=
           std::string::npos;
  })) << apptest::DayLog(s.data);
  s.pServer->Signal(SIGTERM);
  EXPECT_EQ(s.pServer->WaitExit(), 0) << s.pServer->Err().Text();
}

// The Result Manager's caps come from its settings file: with two views a console, its third
// open is answered with a close (and logged), while a handle it opens again replaces its view.
TEST(ViewConsoleProgramTest, AConsolesOpenBeyondTheCapOfTheSettingsIsClosed) {
  SServer s;
  ASSERT_NO_FATAL_FAILURE(s.Start("<views>\r\n<maxperconsole>2</maxperconsole>\r\n</views>\r\n"));
  std::ostringstream script;
  script << "link " << s.nPort << "\nsubscribe\n"
         << "open 1 lgView_Info Screen=1\nwait 1\nopen 2 lgView_Info Screen=2\nwait 2\n"
         << "open 3 lgView_Info Screen=3\nlist\nopen 2 lgView_Info Screen=4\nwait 2\nquit\n";
  apptest::CProgramRun console({"--timeout", "30000"}, script.str(), VIEW_CONSOLE_PROGRAM);
  ASSERT_TRUE(console.IsStarted());
  ASSERT_EQ(console.WaitExit(std::chrono::seconds(60)), 0) << console.Out().Text() << console.Err().Text();
  console.Out().WaitEnd();
  const std::string strOut = console.Out().Text();
  SCOPED_TRACE(strOut);
  const std::vector<std::string> lines = Lines(strOut);
  EXPECT_TRUE(Has(lines, "closed 3 lgView_Info"));
  EXPECT_TRUE(LineAfter(lines, "definition 3 ").empty());
  EXPECT_TRUE(LineAfter(lines, "closed 2 ").empty());
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("ready 2 ", 0) == 0; }), 2);
  EXPECT_TRUE(apptest::WaitUntil([&] {
    return apptest::DayLog(s.data).find("dropped: the console holds as many views as it may") != std::string::npos;
  })) << apptest::DayLog(s.data);
  s.pServer->Signal(SIGTERM);
  EXPECT_EQ(s.pServer->WaitExit(), 0) << s.pServer->Err().Text();
}

}  // namespace
