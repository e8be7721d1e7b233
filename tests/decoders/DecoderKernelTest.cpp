// The P3 protocol on a started kernel: a decoder module started from its descriptor, whose
// settings file holds the installation's envelope key, receives what a protocol object on a
// port thread of its own decodes, on the module's own thread.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "DecoderKernelSupport.h"
#include "decoders/DecoderChannel.h"
#include "decoders/p3/P3Protocol.h"
#include "foundation/Checksums.h"
#include "foundation/P3TestSupport.h"

namespace {

using namespace kerneltest;
using dectest::CDecoderContainer;
using dectest::CDecoderKernel;
using dectest::CDecoderProbe;

const char* const kInstalledKey = "0F1E2D3C4B5A69788796A5B4C3D2E1F0";

TEST(DecoderKernel, CaptureFromAPortThreadReachesTheDecoderModule) {
  CTempFolder folder;
  dectest::WriteDecoderSettings(folder, std::string("<P3>\r\n<EnvelopeKey>") + kInstalledKey + "</EnvelopeKey>\r\n</P3>");
  auto pSeen = std::make_shared<CRecorder>();
  CDecoderKernel host(folder, pSeen, true);
  CDecoderProbe* const pModule = host.Start();
  ASSERT_NE(nullptr, pModule);

  // A port thread: its protocol object is made and fed there, the capture in 4 KB pieces.
  const std::vector<uint8_t> stream = p3test::Join(p3test::LoadCapture());
  ASSERT_FALSE(stream.empty());
  std::vector<uint8_t> sealedCommand;
  std::thread port([&] {
    CP3Protocol protocol(7, pModule, true);
    for (size_t i = 0; i < stream.size(); i += 4096)
      protocol.Feed(stream.data() + i, std::min<size_t>(4096, stream.size() - i));
    SDecHeader ping;
    ping.nPort = 7;
    ping.nDecoderId = 268307;
    int64_t nTime = 0;
    protocol.Encode(*MakeDecMessage(MSG_DEC_PING, ping), sealedCommand, nTime);
  });
  port.join();

  ASSERT_TRUE(pSeen->WaitUntil([](const std::vector<SSeen>& items) {
    size_t n = 0;
    for (const SSeen& s : items) n += s.nId == MSG_DEC_PASS_RECORD || s.nId == MSG_DEC_STATUS_RECORD;
    return n == 1388;
  }));
  ASSERT_TRUE(pSeen->WaitUntil([](const std::vector<SSeen>& items) {
    size_t n = 0;
    for (const SSeen& s : items) n += s.nId == MSG_DEC_PROTOCOL_LOG;
    return n == 1389;  // one line per record and one for the ping
  }));
  EXPECT_EQ(84u, pSeen->Count(MSG_DEC_PASS_RECORD));
  EXPECT_EQ(1304u, pSeen->Count(MSG_DEC_STATUS_RECORD));
  for (const SSeen& s : pSeen->Items()) EXPECT_TRUE(s.bWantsReply) << s.nId;

  // The first passing, as the module read it from its queue.
  CMessage first(MSG_DEC_PASS_RECORD, 0, 0, 0);
  const std::vector<uint8_t> payload = pSeen->ItemsWithId(MSG_DEC_PASS_RECORD)[0].payload;
  first.WriteBytes(payload.data(), static_cast<uint32_t>(payload.size()));
  SDecPassRecord pass;
  ASSERT_TRUE(ReadsWhole(first, pass));
  EXPECT_EQ(7, pass.nPort);
  EXPECT_EQ(268307u, pass.nDecoderId);
  EXPECT_EQ(5691251u, pass.nTransponder);

  // The command went out sealed under the key of the module's settings file.
  p3test::CCollector parser;
  parser.Feed(sealedCommand.data(), sealedCommand.size(), 0);
  ASSERT_EQ(1u, parser.records.size());
  ASSERT_EQ(0x4C, parser.records[0].nTOR);
  std::vector<uint8_t> content = parser.records[0].fields[0].second;
  uint8_t key[16];
  ASSERT_TRUE(SP3Settings::ParseEnvelopeKey(kInstalledKey, key));
  for (size_t i = 0; i + 8 <= content.size(); i += 8) TeaDecipher(&content[i], key);
  p3test::CCollector inner;
  inner.Feed(content.data(), content.size(), 0);
  ASSERT_EQ(1u, inner.records.size());
  EXPECT_EQ(0x20, inner.records[0].nTOR);
}

TEST(DecoderKernel, SettingsThatCannotBeReadAreLoggedAndNotUsed) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"<P3><EnvelopeKey>not a key</EnvelopeKey><EnableSpecialCode>12x</EnableSpecialCode></P3>", false},
      {"<P3><EnableSpecialCode>0x0123456789abcdef</EnableSpecialCode></P3>", true},
  };
  for (const auto& [strSettings, bGood] : cases) {
    SCOPED_TRACE(strSettings);
    CTempFolder folder;
    dectest::WriteDecoderSettings(folder, strSettings);
    CDecoderContainer module(folder);
    CDecoderProbe* const pModule = module.Start();
    ASSERT_NE(nullptr, pModule);

    const SP3Settings settings = pModule->GetP3Settings();
    EXPECT_EQ(0, std::memcmp(settings.envelopeKey, SP3Settings::kDefaultEnvelopeKey, 16));
    EXPECT_EQ(bGood, settings.bHasEnableSpecial);
    EXPECT_EQ(bGood ? 0x0123456789abcdefu : 0u, settings.nEnableSpecial);
    EXPECT_EQ(bGood ? 0u : 2u, module.Kernel().CountLabel("p3settings"));
  }
}

}  // namespace
