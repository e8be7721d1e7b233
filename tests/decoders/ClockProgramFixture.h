#pragma once
// The built program on a data folder of its own, synchronising every four seconds, and scripted
// P3 decoders that connect to its listen server, straight or through a relay of their own that
// delays, jitters or cuts their bytes: the fixture of the program tests of passing times.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "DecoderSimulator.h"
#include "PassingTimeSupport.h"
#include "app/DelayRelay.h"
#include "app/ServerProcessSupport.h"
#include "kernel/KernelTestSupport.h"

namespace dectest {

class CClockProgramTest : public ::testing::Test {
 protected:
  static constexpr uint16_t kListenPort = 5500;
  static constexpr auto kLong = std::chrono::seconds(60);
  static constexpr uint32_t kBase = decsim::kCaptureDecoder;
  static constexpr uint32_t kOther = 0x00041814;
  static constexpr uint16_t kTorTime = 0x24;
  static constexpr const char* kTimePortText = "Time-synchronization service started on port ";

  void SetUp() override {
    m_data = m_root.Path() / "data";
    apptest::WriteTestConfiguration(m_data);
    m_nListenAddress = apptest::SetOwnListenAddress(m_data, kListenPort);
    ASSERT_NE(m_nListenAddress, 0u);
    ASSERT_TRUE(apptest::AddDecoderSettings(m_data, "<Timebase>\r\n<SyncInterval>4</SyncInterval>\r\n</Timebase>"));
  }
  void TearDown() override {
    if (!m_server || m_server->HasExited()) return;
    m_server->Signal(SIGTERM);
    EXPECT_EQ(m_server->WaitExit(kLong), 0) << m_server->Err().Text();
  }
  void StartServer() {
    ASSERT_GT(apptest::StartServerWithModules(m_server, m_data, kLong), 0) << apptest::DayLog(m_data);
    ASSERT_TRUE(m_server->Err().WaitForText(kTimePortText));
    m_nTimePort = static_cast<uint16_t>(apptest::NumberAfter(m_server->Err().Text(), kTimePortText));
  }
  std::unique_ptr<apptest::CDelayRelay> MakeRelay() {
    auto p = std::make_unique<apptest::CDelayRelay>(m_nListenAddress, kListenPort);
    p->SetSeed(::testing::UnitTest::GetInstance()->random_seed() + 1);
    return p;
  }

  // A decoder of that id whose passings are timed by its clock, riders in bunches of 20 within
  // half a second and a second between bunches; it connects through the relay, or straight to
  // the server without one. One that does not answer its time requests sends its passings all
  // the same. The core is set up further as given before the decoder starts.
  std::unique_ptr<decsim::CScriptedDecoder> Connect(uint32_t nId, apptest::CDelayRelay* pRelay, bool bAnswers = true,
                                                    const std::function<void(decsim::CP3DecoderCore&)>& setUp = {}) {
    auto p = std::make_unique<decsim::CScriptedDecoder>(0, bAnswers);
    p->WithCore([&](decsim::CP3DecoderCore& core) {
      core.SetDecoderId(nId);
      core.SetTimedPassings(true);
      core.SetTimeAnswers(bAnswers);
      if (setUp) setUp(core);
    });
    p->SetPace(std::chrono::milliseconds(25));
    p->SetBunches(20, std::chrono::milliseconds(1000));
    if (pRelay)
      p->Start(pRelay->GetPort(), pRelay->GetAddress());
    else
      p->Start(kListenPort, m_nListenAddress);
    return p;
  }
  static size_t TimeRequests(decsim::CScriptedDecoder& decoder) {
    return decoder.WithCore([](decsim::CP3DecoderCore& core) { return core.CountRequests(kTorTime); });
  }
  // Waits until the decoder was asked its time n more times than it had been.
  static bool WaitTimeRequests(decsim::CScriptedDecoder& decoder, size_t n) {
    const size_t nTarget = TimeRequests(decoder) + n;
    return apptest::WaitUntil([&] { return TimeRequests(decoder) >= nTarget; }, kLong);
  }
  static bool WaitTimeAnswered(decsim::CScriptedDecoder& decoder) {
    return apptest::WaitUntil(
        [&] { return decoder.WithCore([](decsim::CP3DecoderCore& core) { return core.IsTimeAnswered(); }); }, kLong);
  }
  std::vector<std::unique_ptr<CDMPassing>> StoredOf(uint32_t nDecoderId) const {
    return StoredPassingsOf(m_data, nDecoderId);
  }
  // Passings flow once the decoder has its first offset, after the time requests of its
  // measure: a bunch of them stored.
  bool WaitFlowing(uint32_t nId) {
    return apptest::WaitUntil([&] { return StoredOf(nId).size() >= 20; }, kLong);
  }
  // Ends the decoder's passings and waits for every one of them in the passing file.
  size_t EndAndWaitStored(decsim::CScriptedDecoder& decoder, uint32_t nId) {
    const size_t nMade = decoder.EndPassings();
    apptest::WaitUntil([&] { return StoredOf(nId).size() >= nMade; }, kLong);
    return nMade;
  }

  // Each passing of the decoder against its time, in the order made: every id from 1 to nMade
  // stored once (else a failure), its error on the server's scale as it is now; the
  // uncertainty of that scale (half the time service's exchange) in pnWithin.
  std::vector<SPassingError> Errors(decsim::CScriptedDecoder& decoder, uint32_t nId, size_t nMade,
                                    int64_t* pnWithin = nullptr) {
    SServerReading reading;
    EXPECT_TRUE(SServerReading::Take(m_nTimePort, reading));
    if (pnWithin) *pnWithin = reading.nWithin;
    return ErrorsAt(reading, decoder, nId, nMade);
  }
  // As Errors, against one reading of the server's scale that other decoders share.
  std::vector<SPassingError> ErrorsAt(const SServerReading& reading, decsim::CScriptedDecoder& decoder, uint32_t nId,
                                      size_t nMade) {
    std::multiset<uint32_t> ids;
    const auto errors = PassingErrorsAt(m_data, decoder, nId, reading, &ids);
    EXPECT_EQ(ids.size(), nMade) << "passings of " << std::hex << nId << " stored";
    for (uint32_t nPassingId = 1; nPassingId <= nMade; ++nPassingId)
      EXPECT_EQ(ids.count(nPassingId), 1u) << "passing " << nPassingId << " of " << std::hex << nId;
    return errors;
  }

  // The day log's lines about clocks, to show what the server made of the answers.
  std::string ClockLines() const {
    std::istringstream in(apptest::DayLog(m_data));
    std::string strOut, strLine;
    while (std::getline(in, strLine))
      if (strLine.find("\tclock") != std::string::npos || strLine.find("\tpassingsheld") != std::string::npos ||
          strLine.find("\tsyncreset") != std::string::npos || strLine.find("\ttimebase") != std::string::npos)
        strOut += strLine + "\n";
    return strOut;
  }

  kerneltest::CTempFolder m_root;
  std::filesystem::path m_data;
  uint32_t m_nListenAddress = 0;
  uint16_t m_nTimePort = 0;
  std::unique_ptr<apptest::CProgramRun> m_server;
};

}  // namespace dectest
