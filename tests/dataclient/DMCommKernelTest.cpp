// The decoder-module client inside a module started by the kernel, against a stand-in decoder
// module of the same process: it finds the module, subscribes, loads the copy, hears only that
// module, restores parked passings, and follows the module's stop and restart.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DMCommTestSupport.h"
#include "model/ModelKernelTestSupport.h"

namespace {

using namespace kerneltest;
using namespace modeltest;
using dmcommtest::CWatcher;

constexpr uint16_t kDecoderManager = 3;
// Commands of the test: the client restores a parked passing, the stand-in broadcasts one.
constexpr uint16_t kCmdRestore = 0x7201;
constexpr uint16_t kCmdBroadcast = 0x7202;

class CClientModule : public CBaseModule {
 public:
  explicit CClientModule(std::shared_ptr<CRecorder> pSeen) : m_pSeen(std::move(pSeen)) {}

  void OnStart() override {
    m_pComm = std::make_unique<CDMComm>(this, 0);
    m_watcher.Attach(m_pComm.get());
  }
  void OnModuleAnnounced(uint16_t nModuleId, uint32_t nProcessId, int64_t nComputerId, uint32_t nActive) override {
    if (m_pComm) m_pComm->OnModuleAnnounced(nModuleId, nProcessId, nComputerId, nActive);
    ReportLines(*m_pSeen, m_log);
  }
  std::unique_ptr<CMessage> HandleMessage(CMessage& message) override {
    if (message.m_From.nModuleId == kDecoderManager) {
      m_pComm->OnMessage(message);
    } else if (message.m_nId == kCmdRestore) {
      m_log.push_back(m_pComm->RestorePassing(22) ? "restored" : "not restored");
      m_pComm->CommitChanges();
    }
    ReportLines(*m_pSeen, m_log);
    return nullptr;
  }
  void SendToClients(const CMessage&, uint32_t) override {}

 private:
  std::shared_ptr<CRecorder> m_pSeen;
  dmtest::CallLog m_log;
  CWatcher m_watcher{"w", m_log};
  std::unique_ptr<CDMComm> m_pComm;
};

// The decoder module's stand-in: accepts the subscription, answers the list requests with one
// port, one decoder, one ping box and a batch of two parked passings, and broadcasts a live
// passing to its subscriber when told to.
class CStandIn {
 public:
  std::unique_ptr<CMessage> Answer(CProbeModule& module, CMessage& request) {
    request.Rewind();
    std::unique_ptr<CMessage> pAnswer;
    switch (request.m_nId) {
      case MSG_DEC_SUBSCRIBE: {
        {
          std::lock_guard<std::mutex> lock(m_mutex);
          m_subscriber = request.m_From;
        }
        pAnswer = std::make_unique<CMessage>(MSG_DEC_SUBSCRIBE, request);
        dmcommtest::Accepted(0, "timing-pc")(*pAnswer);
        break;
      }
      case MSG_DEC_PORT_LIST:
        pAnswer = std::make_unique<CMessage>(MSG_DEC_PORT_LIST, request);
        pAnswer->WriteInt(1);
        dmtest::Port(1, "10.0.0.7").Write(*pAnswer);
        break;
      case MSG_DEC_DECODER_LIST:
        pAnswer = std::make_unique<CMessage>(MSG_DEC_DECODER_LIST, request);
        pAnswer->WriteInt(1);
        dmtest::WriteDecoder(*pAnswer, {0x123456, "Finish"}, true);
        pAnswer->WriteByte(1).WriteUInt(0x123456).WriteInt(7200).WriteString("Europe/Amsterdam");
        break;
      case MSG_DEC_PINGBOX_LIST:
        pAnswer = std::make_unique<CMessage>(MSG_DEC_PINGBOX_LIST, request);
        dmcommtest::PingBoxes({dmcommtest::PingBox("PB7", 0x123456, 88)})(*pAnswer);
        break;
      case MSG_DEC_PASSING_BATCH:
        pAnswer = std::make_unique<CMessage>(MSG_DEC_PASSING_BATCH, request);
        dmcommtest::Batch({{3001, 21}, {3002, 22}})(*pAnswer);
        break;
      case kCmdBroadcast: {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto pPassings = std::make_unique<CMessage>(MSG_DEC_PASSINGS, m_subscriber);
        dmcommtest::Passings({{5555}})(*pPassings);
        module.KernelSendMessage(std::move(pPassings));
        break;
      }
      default: break;
    }
    return pAnswer;
  }

 private:
  std::mutex m_mutex;
  CModuleAddress m_subscriber;
};

class DMCommKernelTest : public ModelKernelTest {
 protected:
  void SetUp() override {
    StartKernel(
        kDecoderManager, "Decoder Manager",
        [this] {
          return new CProbeModule(m_pServer, [this](CProbeModule& m, CMessage& r) { return m_standIn.Answer(m, r); });
        },
        [this] { return new CClientModule(m_pClient); });
  }
  void Post(uint16_t nId, const CModuleAddress& to, const CModuleAddress& from,
            const std::function<void(CMessage&)>& write = nullptr) {
    auto p = std::make_unique<CMessage>(nId, to);
    p->SetSource(from);
    if (write) write(*p);
    m_pKernel->Post(std::move(p));
  }
  bool WaitForLineCount(const std::string& strLine, size_t nCount) {
    return m_pClient->WaitUntil([&](const std::vector<SSeen>& items) {
      size_t n = 0;
      for (const SSeen& s : items) n += s.strLabel == strLine;
      return n >= nCount;
    });
  }
  size_t CountLinesWith(const std::string& strPart) {
    size_t n = 0;
    for (const std::string& line : Lines()) n += line.find(strPart) != std::string::npos;
    return n;
  }

  CStandIn m_standIn;
};

TEST_F(DMCommKernelTest, FindsLoadsAndFollowsTheDecoderModuleOfItsProcess) {
  ASSERT_TRUE(WaitForLine("w:ready"));
  ASSERT_TRUE(WaitForLine("w:portsloaded"));
  ASSERT_TRUE(WaitForLine("w:decodersloaded"));
  ASSERT_TRUE(WaitForLine("w:pingboxesloaded"));
  ASSERT_TRUE(WaitForLine("w:passingbatch"));
  ASSERT_TRUE(WaitForReceived(MSG_DEC_APPLIANCE_STATE));
  std::vector<uint16_t> ids;
  for (const SSeen& s : Received()) {
    ids.push_back(s.nId);
    EXPECT_EQ(s.to, ServerAddress());
  }
  EXPECT_EQ(ids, (std::vector<uint16_t>{MSG_DEC_SUBSCRIBE, MSG_DEC_PORT_LIST, MSG_DEC_DECODER_LIST,
                                        MSG_DEC_PINGBOX_LIST, MSG_DEC_PASSING_BATCH, MSG_DEC_APPLIANCE_LIST,
                                        MSG_DEC_APPLIANCE_CONNECTION, MSG_DEC_APPLIANCE_STATE}));
  EXPECT_EQ(Received()[0].payload, (std::vector<uint8_t>{0, 0, 0, 0, 5, 0, 0, 1}));

  // A parked passing restored: its kind and decoder passing id go back to the module.
  Command(kCmdRestore);
  ASSERT_TRUE(WaitForReceived(MSG_DEC_RESTORE_PASSINGS));
  EXPECT_EQ(Received().back().payload, (std::vector<uint8_t>{1, 0, 0, 0, 1, 0, 0, 0, 22, 0, 0, 0}));

  // A passing that claims to come from another process's decoder module is not taken; the
  // bound module's broadcast, sent after it, is.
  const CModuleAddress stranger(kDecoderManager, kOwnProcess + 1, kOwnComputer);
  Post(MSG_DEC_PASSINGS, CModuleAddress(kClient, 0, 0), stranger, dmcommtest::Passings({{6666}}));
  Post(kCmdBroadcast, ServerAddress(), Outsider());
  ASSERT_TRUE(WaitForLine("w:passings:1:5555@0"));
  EXPECT_EQ(CountLinesWith("6666"), 0u);

  // The decoder module stops: the client lets go; it comes back: the client binds again.
  m_pKernel->RequestStartStopModule(kDecoderManager, false);
  ASSERT_TRUE(WaitForLine("w:notready"));
  m_pKernel->RequestStartStopModule(kDecoderManager, true);
  ASSERT_TRUE(WaitForLineCount("w:ready", 2));
  ASSERT_TRUE(WaitForLineCount("w:passingbatch", 2));
  EXPECT_EQ(Lines().front(), "w:ready");
  EXPECT_EQ(CountLinesWith("restored"), 1u);
}

}  // namespace
