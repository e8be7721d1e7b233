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

  kerneltest::CTempFolder root;
  const fs::path data = root.Path() / "data";
  apptest::WriteTestConfiguration(data);
  const uint16_t nDecoderPort = apptest::FreeLoopbackPort();
  ASSERT_NE(nDecoderPort, 0);
  ASSERT_TRUE(apptest::SetListenPort(data, nDecoderPort));
  apptest::CProgramRun server({"--data", data.string()});
  ASSERT_TRUE(server.IsStarted());
  ASSERT_TRUE(server.Err().WaitForText("Connection service started on port ")) << server.Err().Text();
  const int nPort = apptest::NumberAfter(server.Err().Text(), "Connection service started on port ");
  ASSERT_TRUE(apptest::WaitUntil([&] {
    const std::string strLog = apptest::DayLog(data);
    return strLog.find("The 'Result Manager' module [5] is started") != std::string::npos &&
           strLog.find("The 'Data Manager' module [4] is started") != std::string::npos &&
           strLog.find("The 'Decoder Manager' module [3] is started") != std::string::npos;
  })) << apptest::DayLog(data);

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
