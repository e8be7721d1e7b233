// The built program with a proxy in its environment that carries a user name and password:
// the practice table's refresh names the proxy in the day's log, and the password never
// reaches the log file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/ServerProcessSupport.h"
#include "kernel/KernelTestSupport.h"

namespace fs = std::filesystem;

namespace {

TEST(PracticeProgramTest, TheProxyIsLoggedWithoutItsPassword) {
  kerneltest::CTempFolder root;
  const fs::path data = root.Path() / "data";
  apptest::WriteTestConfiguration(data);
  setenv("http_proxy", "http://rider:secret@proxy.example.test:8080", 1);
  apptest::CProgramRun server({"--data", data.string()});
  unsetenv("http_proxy");
  ASSERT_TRUE(server.IsStarted());
  // The first refresh comes about 12 s after the start.
  const std::string strLine = "All transponders are up to date (Proxy: http://proxy.example.test:8080)";
  EXPECT_TRUE(apptest::WaitUntil([&] { return apptest::DayLog(data).find(strLine) != std::string::npos; },
                                 std::chrono::seconds(120)))
      << apptest::DayLog(data);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(), 0) << server.Err().Text();
  EXPECT_EQ(std::string::npos, apptest::DayLog(data).find("secret"));
  EXPECT_EQ(std::string::npos, server.Err().Text().find("secret"));
}

}  // namespace
