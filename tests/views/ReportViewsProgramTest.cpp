// The built program on a data folder of its own, as a linked console sees the report views of its
// Result Manager: the print header of the competitor database event, the clock row, the schedule
// of an event without runs, the footer with the product name and the printing line, and the
// information of the template run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "app/LinkedConsoleSupport.h"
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
         << "open 5 lgView_RunInfo UniqueID=1073741824\nwait 5\n"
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
  // The template run's information: its result table loads, then the (empty) row set follows.
  EXPECT_TRUE(Has(lines, "definition 5 50"));
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& s) { return s.rfind("ready 5 ", 0) == 0; }));
  const std::string strPrinted = "row 4 4 0 " + CLanguages::GetInstance().Translate("lgLabel_Printed") + " ";
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& s) { return s.rfind(strPrinted, 0) == 0; }));

  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(), 0) << server.Err().Text();
}

// The server restarts on a data folder with a season's passing file, which its Data Manager
// takes a while to load; a console waiting for it links at once, subscribes to the Result
// Manager before its data is there and opens the print header of the competitor database at
// once, and a second console opens the same header a little later. Both headers fill once the
// data has arrived.
TEST(ReportViewsProgramTest, ViewsOpenedByConsolesWaitingForARestartFillOnceTheDataArrives) {
  kerneltest::CTempFolder root;
  const fs::path data = root.Path() / "data";
  apptest::WriteTestConfiguration(data);
  std::unique_ptr<apptest::CProgramRun> server;
  const int nPort = apptest::StartServerWithModules(server, data);
  ASSERT_GT(nPort, 0) << apptest::DayLog(data);
  server->Signal(SIGTERM);
  ASSERT_EQ(server->WaitExit(), 0) << server->Err().Text();
  server.reset();
  // The restart listens where the consoles wait.
  const fs::path config = data / "Config" / "Server.xml";
  std::string strConfig = apptest::ReadFile(config);
  const std::string strAnyPort = "<ConnectionPort>0</ConnectionPort>";
  ASSERT_NE(strConfig.find(strAnyPort), std::string::npos);
  strConfig.replace(strConfig.find(strAnyPort), strAnyPort.size(), "<ConnectionPort>" + std::to_string(nPort) + "</ConnectionPort>");
  std::ofstream(config, std::ios::binary | std::ios::trunc) << strConfig;
  {
    // Version word, then 65-byte records: the id first, the transponder at byte 17.
    std::ofstream passings(data / "Data" / "Passings.data", std::ios::binary | std::ios::trunc);
    passings.write("\0\0\0\x04", 4);
    std::string strRecord(65, '\0');
    for (int32_t nId = 0; nId < 400000; ++nId) {
      std::memcpy(&strRecord[0], &nId, 4);
      const uint32_t nTransponder = 1001 + static_cast<uint32_t>(nId % 300);
      std::memcpy(&strRecord[17], &nTransponder, 4);
      passings.write(strRecord.data(), static_cast<std::streamsize>(strRecord.size()));
    }
  }
  const std::string strDatabase = CLanguages::GetInstance().Translate("lgLabel_Competitor_Database");
  // A console that waits for the server, subscribes and opens the header under handle 1; it
  // reads until the header holds the database's name. Whether it subscribed before the data
  // came (the readiness notice follows the answer), and whether the header filled.
  auto console = [&](uint32_t nProcess, std::chrono::milliseconds delay) {
    apptest::CLinkedConsole c(0x00000A0B0C0D0E38, nProcess);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!c.Link(static_cast<uint16_t>(nPort)) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(delay);
    // Messages to a module not started yet go nowhere: asked again until answered.
    auto answers = [&] { return c.Seen(MSG_SUBSCRIBE).size(); };
    while (answers() == 0 && std::chrono::steady_clock::now() < deadline) {
      c.Send(apptest::CLinkedConsole::kResultManager, MSG_SUBSCRIBE, [](CMessage& m) { m.WriteUInt(1).WriteUInt(0x01010000); });
      c.PumpUntil([&] { return answers() > 0; }, std::chrono::milliseconds(50));
    }
    c.Send(apptest::CLinkedConsole::kResultManager, MSG_VIEW_OPEN, [](CMessage& m) {
      m.WriteString("lgView_PrintEventHeader").WriteUInt(1);
      CParameters params;
      params.Set("UniqueID", "2147483648");
      params.Serialize(m, false);
    });
    auto filled = [&] {
      for (const auto& p : c.Seen(MSG_VIEW_ROWS)) {
        const std::string strPayload(reinterpret_cast<const char*>(p->GetData()), p->GetLength());
        if (strPayload.find(strDatabase) != std::string::npos) return true;
      }
      return false;
    };
    const bool bFilled = c.PumpUntil(filled, std::chrono::seconds(60));
    // The readiness notice, if it is still to come.
    c.PumpUntil([&] { return answers() > 1; }, std::chrono::seconds(bFilled ? 5 : 1));
    return std::make_pair(answers() > 1, bFilled);
  };
  // Whether a console comes before the data depends on the machine's load: the restart is
  // tried again until one did; every console's header fills in any case.
  bool bAnyEarly = false;
  for (int nTry = 0; nTry < 5 && !bAnyEarly; ++nTry) {
    SCOPED_TRACE("restart " + std::to_string(nTry));
    auto first = std::async(std::launch::async, console, 4101u, std::chrono::milliseconds(0));
    auto second = std::async(std::launch::async, console, 4102u, std::chrono::milliseconds(20));
    server = std::make_unique<apptest::CProgramRun>(std::vector<std::string>{"--data", data.string()});
    ASSERT_TRUE(server->IsStarted());
    const auto [bFirstEarly, bFirstFilled] = first.get();
    const auto [bSecondEarly, bSecondFilled] = second.get();
    bAnyEarly = bFirstEarly || bSecondEarly;
    EXPECT_TRUE(bFirstFilled) << apptest::DayLog(data);
    EXPECT_TRUE(bSecondFilled) << apptest::DayLog(data);
    server->Signal(SIGTERM);
    EXPECT_EQ(server->WaitExit(), 0) << server->Err().Text();
    server.reset();
  }
  EXPECT_TRUE(bAnyEarly) << "no console came before the data";
}

}  // namespace
