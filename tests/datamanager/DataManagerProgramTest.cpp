// The built program on a data folder of its own, as a linked console sees its Data Manager:
// it makes its folders, answers a subscription with the host name, registers the console with
// the snapshot, refuses another protocol version and drops what a stranger asks, naming it in
// the day's log.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "DataConsoleSupport.h"
#include "app/ServerProcessSupport.h"
#include "datamanager/DataProtocol.h"
#include "kernel/KernelTestSupport.h"
#include "kernel/LinkTestSupport.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"

namespace fs = std::filesystem;

namespace {

using dataprogram::CDataConsole;

std::function<void(CMessage&)> Hello(uint32_t nWord) {
  return [nWord](CMessage& m) { m.WriteUInt(1).WriteUInt(nWord); };
}

TEST(DataManagerProgramTest, LinkedConsoleSubscribesRegistersAndStrangersAreRefused) {
  kerneltest::CTempFolder root;
  const fs::path data = root.Path() / "data";
  apptest::WriteTestConfiguration(data);
  apptest::CProgramRun server({"--data", data.string()});
  ASSERT_TRUE(server.IsStarted());
  ASSERT_TRUE(server.Err().WaitForText("Connection service started on port ")) << server.Err().Text();
  const int nPort = apptest::NumberAfter(server.Err().Text(), "Connection service started on port ");
  auto logText = [&] { return apptest::DayLog(data); };
  ASSERT_TRUE(apptest::WaitUntil(
      [&] { return logText().find("The 'Data Manager' module [4] is started") != std::string::npos; }))
      << logText();

  CDataConsole console;
  ASSERT_TRUE(console.Link(static_cast<uint16_t>(nPort)));
  std::unique_ptr<CMessage> pAnswer = console.Ask(0x30, MSG_SUBSCRIBE, Hello(kDataProtocolWord), false);
  ASSERT_NE(pAnswer, nullptr);
  EXPECT_EQ(pAnswer->m_nId, MSG_SUBSCRIBE);
  // The start line comes before the module's own start; an answer comes after it.
  EXPECT_TRUE(fs::is_directory(data / "Data" / "Backup"));
  char szHost[256] = {};
  gethostname(szHost, sizeof szHost - 1);
  EXPECT_EQ(pAnswer->GetString(), szHost);
  pAnswer = console.Ask(0x30, MSG_ALL_DATA, nullptr, true);
  ASSERT_NE(pAnswer, nullptr);
  EXPECT_EQ(pAnswer->m_nId, MSG_ALL_DATA);
  EXPECT_EQ(pAnswer->m_bNoAnswer, 0u);
  EXPECT_GE(pAnswer->GetLength(), 44u);

  // Another console module of an older protocol is refused and cannot register.
  pAnswer = console.Ask(0x31, MSG_SUBSCRIBE, Hello(0x00FF0000), false);
  ASSERT_NE(pAnswer, nullptr);
  EXPECT_EQ(pAnswer->m_nId, MSG_VERSION_REFUSED);
  pAnswer = console.Ask(0x31, MSG_ALL_DATA, nullptr, true);
  ASSERT_NE(pAnswer, nullptr);
  EXPECT_EQ(pAnswer->m_bNoAnswer, 1u);
  // A module that never subscribed cannot change anything; the log names it.
  pAnswer = console.Ask(0x32, MSG_OPTION_ADDED, [](CMessage& m) { m.WriteString("k").WriteString("v"); }, true);
  ASSERT_NE(pAnswer, nullptr);
  EXPECT_EQ(pAnswer->m_bNoAnswer, 1u);
  EXPECT_TRUE(apptest::WaitUntil([&] {
    return logText().find("Message 0x0111 from module 0x0032 of process 4343 on computer 00000A0B0C0D0E0F dropped") !=
           std::string::npos;
  })) << logText();

  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(), 0) << server.Err().Text();
}

// The program keeps its store in "Data/" and a linked console's backup lands beneath "Backups"
// beside it, answered with 4; a folder outside the roots is not answered.
TEST(DataManagerProgramTest, LinkedConsoleBacksUpTheDataFolderBeneathTheBackupRoot) {
  kerneltest::CTempFolder root;
  const fs::path data = root.Path() / "data";
  apptest::WriteTestConfiguration(data);
  apptest::CProgramRun server({"--data", data.string()});
  ASSERT_TRUE(server.IsStarted());
  ASSERT_TRUE(server.Err().WaitForText("Connection service started on port ")) << server.Err().Text();
  const int nPort = apptest::NumberAfter(server.Err().Text(), "Connection service started on port ");
  ASSERT_TRUE(apptest::WaitUntil([&] {
    return apptest::DayLog(data).find("The 'Data Manager' module [4] is started") != std::string::npos;
  })) << apptest::DayLog(data);
  CDataConsole console;
  ASSERT_TRUE(console.Link(static_cast<uint16_t>(nPort)));
  ASSERT_NE(console.Ask(0x30, MSG_SUBSCRIBE, Hello(kDataProtocolWord), false), nullptr);
  EXPECT_TRUE(fs::is_regular_file(data / "Data" / "Objects.data"));

  std::unique_ptr<CMessage> pAnswer =
      console.Ask(0x30, MSG_BACKUP, [](CMessage& m) { m.WriteString("Race\\Day1"); }, true);
  ASSERT_NE(pAnswer, nullptr);
  EXPECT_EQ(pAnswer->m_nId, MSG_BACKUP);
  EXPECT_EQ(pAnswer->m_bNoAnswer, 0u);
  EXPECT_TRUE(fs::is_regular_file(data / "Backups" / "Race" / "Day1" / "Objects.data"));
  pAnswer = console.Ask(0x30, MSG_BACKUP, [&](CMessage& m) { m.WriteString((root.Path() / "elsewhere").string()); },
                        true);
  ASSERT_NE(pAnswer, nullptr);
  EXPECT_EQ(pAnswer->m_bNoAnswer, 1u);
  EXPECT_FALSE(fs::exists(root.Path() / "elsewhere"));

  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(), 0) << server.Err().Text();
}

}  // namespace
