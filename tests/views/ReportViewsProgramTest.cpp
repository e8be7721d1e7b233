// The built program on a data folder of its own, as a linked console sees the report views of its
// Result Manager: the print header of the competitor database event, the clock row, the schedule
// of an event without runs and the footer with the product name and the printing line.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "app/ServerProcessSupport.h"
#include "foundation/Languages.h"
#include "kernel/KernelTestSupport.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> Lines(const std::string& strText) {
  std::vector<std::string> lines;
  std::istringstream in(strText);
  for (std::string s; std::getline(in, s);) lines.push_back(s);
  return lines;
}

bool Has(const std::vector<std::string>& lines, const std::string& s) {
  return std::find(lines.begin(), lines.end(), s) != lines.end();
}

TEST(ReportViewsProgramTest, AConsoleOpensTheHeaderClockScheduleAndFooter) {
  kerneltest::CTempFolder root;
  const fs::path data = root.Path() / "data";
  apptest::WriteTestConfiguration(data);
  apptest::CProgramRun server({"--data", data.string()});
  ASSERT_TRUE(server.IsStarted());
  ASSERT_TRUE(server.Err().WaitForText("Connection service started on port ")) << server.Err().Text();
  const int nPort = apptest::NumberAfter(server.Err().Text(), "Connection service started on port ");

  std::ostringstream script;
  script << "link " << nPort << "\n"
         << "subscribe\n"
         << "open 1 lgView_PrintEventHeader UniqueID=2147483648\nwait 1\ndump 1\n"
         << "open 2 lgView_Info\nwait 2\ndump 2\n"
         << "open 3 lgView_EventSchedule UniqueID=2147483648\nwait 3\n"
         << "open 4 lgView_PrintFooter UniqueID=2147483648\nwait 4\ndump 4\n"
         << "quit\n";
  const std::string strDatabase = CLanguages::GetInstance().Translate("lgLabel_Competitor_Database");
  // The Result Manager's copy of the data arrives shortly after the server starts: a console
  // that came too early sees an empty header and tries again.
  std::vector<std::string> lines;
  for (int nTry = 0; nTry < 20; ++nTry) {
    apptest::CProgramRun console({"--timeout", "30000"}, script.str(), VIEW_CONSOLE_PROGRAM);
    ASSERT_TRUE(console.IsStarted());
    ASSERT_EQ(console.WaitExit(std::chrono::seconds(120)), 0) << console.Out().Text() << console.Err().Text();
    console.Out().WaitEnd();
    lines = Lines(console.Out().Text());
    if (Has(lines, "row 1 0 0 " + strDatabase + "\t\t")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  std::string strAll;
  for (const std::string& s : lines) strAll += s + "\n";
  SCOPED_TRACE(strAll);
  EXPECT_TRUE(Has(lines, "definition 1 3"));
  EXPECT_TRUE(Has(lines, "row 1 0 0 " + strDatabase + "\t\t"));
  EXPECT_TRUE(Has(lines, "row 1 2 0 \t\t"));
  EXPECT_TRUE(Has(lines, "row 1 3 0 \t\t"));
  EXPECT_TRUE(Has(lines, "ready 2 1"));
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& s) {
    return std::regex_search(s, std::regex("^row 2 0 0 [0-9]{1,2}:[0-9]{2}\t"));
  }));
  // The template run is never part of a schedule.
  EXPECT_TRUE(Has(lines, "definition 3 12"));
  EXPECT_TRUE(Has(lines, "ready 3 0"));
  EXPECT_TRUE(Has(lines, "ready 4 5"));
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& s) {
    return s.rfind("row 4 0 0 \t", 0) == 0 && s.find("\tVelion Cycling") != std::string::npos;
  }));
  const std::string strPrinted = "row 4 4 0 " + CLanguages::GetInstance().Translate("lgLabel_Printed") + " ";
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& s) { return s.rfind(strPrinted, 0) == 0; }));

  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(), 0) << server.Err().Text();
}

}  // namespace
