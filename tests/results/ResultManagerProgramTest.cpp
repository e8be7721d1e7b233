// The built program on a data folder of its own, as a linked console sees its Result Manager:
// an older protocol is refused, the subscription is answered with the host name, and the view
// list names every view.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "app/ServerProcessSupport.h"
#include "kernel/KernelTestSupport.h"

namespace fs = std::filesystem;

namespace {

// Splits the text at each newline, so that the checks below compare whole lines. A last line
// without a newline still counts, and empty text gives no lines.
std::vector<std::string> Lines(const std::string& strText) {
  std::vector<std::string> lines;
  std::istringstream in(strText);
  for (std::string s; std::getline(in, s);) lines.push_back(s);
  return lines;
}

TEST(ResultManagerProgramTest, ALinkedConsoleSubscribesToModule5AndListsItsViews) {
  kerneltest::CTempFolder root;
  const fs::path data = root.Path() / "data";
  apptest::WriteTestConfiguration(data);
  apptest::CProgramRun server({"--data", data.string()});
  ASSERT_TRUE(server.IsStarted());
  ASSERT_TRUE(server.Err().WaitForText("Connection service started on port ")) << server.Err().Text();
  // The port is read out of the server's own output, so the wait above has to succeed first.
  const int nPort = apptest::NumberAfter(server.Err().Text(), "Connection service started on port ");

  std::ostringstream script;
  // The first subscribe names version 0x01000000 and accounts for the "refused" line; the plain
  // one that follows must still succeed on the same link.
  script << "link " << nPort << "\n"
         << "subscribe 1 0x01000000\n"
         << "subscribe\n"
         << "list\n"
         << "quit\n";
  apptest::CProgramRun console({"--timeout", "30000"}, script.str(), VIEW_CONSOLE_PROGRAM);
  ASSERT_TRUE(console.IsStarted());
  ASSERT_EQ(console.WaitExit(std::chrono::seconds(120)), 0) << console.Out().Text() << console.Err().Text();
  console.Out().WaitEnd();
  const std::vector<std::string> lines = Lines(console.Out().Text());
  SCOPED_TRACE(console.Out().Text());
  // The buffer is zeroed and its last byte is withheld from gethostname, so the name ends in a
  // null even when it is cut.
  char szHost[256] = {};
  gethostname(szHost, sizeof szHost - 1);
  auto has = [&](const std::string& s) { return std::find(lines.begin(), lines.end(), s) != lines.end(); };
  EXPECT_TRUE(has("linked"));
  EXPECT_TRUE(has("refused"));
  EXPECT_TRUE(has(std::string("subscribed ") + szHost));
  // With position 0, rfind matches only at the start of a line, so the view names after the first
  // prefix are left open.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& s) { return s.rfind("views 42 lgView_", 0) == 0; }));

  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(), 0) << server.Err().Text();
}

}  // namespace
