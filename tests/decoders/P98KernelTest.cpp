// The P98 protocol on a started kernel: a decoder module started from its descriptor, whose
// settings file holds the protocol-mode guard, receives on its own thread what a P98 object on
// a port thread decodes from the real lines, and the mode command that port sends carries the
// guard of the settings file.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "DecoderKernelSupport.h"
#include "decoders/DecoderChannel.h"
#include "decoders/p98/P98Protocol.h"

namespace {

using namespace kerneltest;
using dectest::CDecoderContainer;
using dectest::CDecoderKernel;
using dectest::CDecoderProbe;

constexpr int32_t kPort = 2;

TEST(P98Kernel, RealLinesFromAPortThreadReachTheDecoderModule) {
  CTempFolder folder;
  dectest::WriteDecoderSettings(folder, "<P98>\r\n<ModeGuard>4711000</ModeGuard>\r\n</P98>");
  std::ifstream in(VELION_TESTDATA "/p98/decoder-lines.txt", std::ios::binary);
  std::stringstream lines;
  lines << in.rdbuf();
  ASSERT_FALSE(lines.str().empty());

  auto pSeen = std::make_shared<CRecorder>();
  CDecoderKernel host(folder, pSeen, false);
  CDecoderProbe* const pModule = host.Start();
  ASSERT_NE(nullptr, pModule);

  // The port thread: its P98 object is made, fed and asked to encode there.
  std::vector<std::string> sent;
  std::string strModeCommand;
  std::thread port([&] {
    CP98Protocol protocol(kPort, pModule);
    protocol.SetPortSender([&](const std::vector<uint8_t>& bytes) { sent.emplace_back(bytes.begin(), bytes.end()); });
    const std::string strAll = lines.str() + protocol.FrameLine("$;101;1;33;'Lap';'1.0';;;;;;1052;");
    protocol.Feed(reinterpret_cast<const uint8_t*>(strAll.data()), strAll.size());
    SDecProtocolModeCommand mode;
    mode.nMode = 3;
    std::vector<uint8_t> bytes;
    int64_t nTime = 0;
    if (protocol.Encode(*MakeDecMessage(mode), bytes, nTime)) strModeCommand.assign(bytes.begin(), bytes.end());
  });
  port.join();

  ASSERT_TRUE(pSeen->WaitUntil([](const std::vector<SSeen>& items) { return items.size() == 3; }));
  const std::vector<SSeen> items = pSeen->Items();
  ASSERT_EQ(3u, items.size());
  EXPECT_EQ(MSG_DEC_STATUS_RECORD, items[0].nId);
  EXPECT_EQ(MSG_DEC_VERSION, items[1].nId);
  EXPECT_EQ(MSG_DEC_PASS_RECORD, items[2].nId);
  for (const SSeen& s : items) EXPECT_TRUE(s.bWantsReply) << s.nId;
  CMessage received(MSG_DEC_PASS_RECORD, 0, 0, 0);
  received.WriteBytes(items[2].payload.data(), static_cast<uint32_t>(items[2].payload.size()));
  SDecPassRecord pass;
  ASSERT_TRUE(ReadsWhole(received, pass));
  EXPECT_EQ(kPort, pass.nPort);
  EXPECT_EQ(1052u, pass.nDecoderId);
  EXPECT_EQ(8110984u, pass.nTransponder);
  EXPECT_EQ(2'434'835'000, pass.nRtcTime);

  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(std::string("\x01?;;0;33;1;xC483\r\n"), sent[0]);
  EXPECT_EQ("\x01?;;;37;2;4711000;x3A2B\r\n", strModeCommand);
}

// A guard that is not seven digits is logged and not used: the module's P98 objects then
// refuse the mode command.
TEST(P98Kernel, UnreadableGuardSettingIsLoggedAndNotUsed) {
  for (const char* pszGuard : {"12345", "4711000"}) {
    SCOPED_TRACE(pszGuard);
    const bool bGood = std::string(pszGuard).size() == 7;
    CTempFolder folder;
    dectest::WriteDecoderSettings(folder, std::string("<P98><ModeGuard>") + pszGuard + "</ModeGuard></P98>");
    CDecoderContainer module(folder);
    CDecoderProbe* const pModule = module.Start();
    ASSERT_NE(nullptr, pModule);

    EXPECT_EQ(bGood ? pszGuard : "", pModule->GetP98Settings().strModeGuard);
    EXPECT_EQ(bGood ? 0u : 1u, module.Kernel().CountLabel("p98settings"));
    CP98Protocol protocol(kPort, pModule);
    SDecProtocolModeCommand mode;
    std::vector<uint8_t> bytes;
    int64_t nTime = 0;
    EXPECT_EQ(bGood, protocol.Encode(*MakeDecMessage(mode), bytes, nTime));
  }
}

}  // namespace
