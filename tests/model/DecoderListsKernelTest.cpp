// The port and decoder lists inside a module started by the kernel, talking to a stand-in
// decoder module through the kernel's routing: what the decoder module receives, and what the
// module's observer hears of its answers.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DecoderListsTestSupport.h"
#include "ModelKernelTestSupport.h"

namespace {

using namespace kerneltest;
using namespace modeltest;
using namespace dmtest;

constexpr uint16_t kDecoderManager = 3;
constexpr uint32_t kDecoderId = 0x123456;

// Commands the test sends to the client module.
constexpr uint16_t kCmdAddPort = 0x7101;
constexpr uint16_t kCmdGateTime = 0x7102;
constexpr uint16_t kCmdPowerOff = 0x7103;

// The part of a decoder-module client the lists need, bound to the decoder module of this
// process: it asks for both lists when the module starts, routes the decoder module's
// messages to them and reads the time-base settings after a decoder list.
class CHostDMComm : public CFakeDMComm {
 public:
  CHostDMComm(CBaseModule* pModule, CallLog& log) : CFakeDMComm(pModule, log) {}
  std::unique_ptr<CMessage> NewRequest(uint16_t nMessageId) override {
    return std::make_unique<CMessage>(nMessageId, CModuleAddress(kDecoderManager, kOwnProcess, kOwnComputer));
  }
  void OnMessage(CMessage& message) {
    switch (message.m_nId) {
      case MSG_DEC_PORT_LIST:
      case MSG_DEC_PORT_ADDED:
      case MSG_DEC_PORT_MODIFIED:
      case MSG_DEC_PORT_REMOVED: m_ports.OnMessage(message); break;
      case MSG_DEC_DECODER_LIST:
        m_decoders.OnMessage(message);
        message.GetByte();
        message.GetUInt();
        message.GetUInt();
        message.GetString();
        if (!message.IsFailed()) NotifyObservers([](CDMCommObserver& o) { o.OnDecodersLoaded(); });
        break;
      default: m_decoders.OnMessage(message); break;
    }
  }
};

class CDecoderHostModule : public CBaseModule {
 public:
  explicit CDecoderHostModule(std::shared_ptr<CRecorder> pSeen) : m_pSeen(std::move(pSeen)) {
    m_watcher.Attach(&m_comm);
  }

  // As a real client, it asks once the decoder module is announced running: a request sent
  // before that module exists in its container would be dropped.
  void OnModuleAnnounced(uint16_t nModuleId, uint32_t, int64_t, uint32_t nActive) override {
    if (nModuleId != kDecoderManager || !nActive || m_bAsked) return;
    m_bAsked = true;
    m_comm.m_ports.RequestPorts();
    m_comm.m_decoders.RequestDecoders();
  }
  std::unique_ptr<CMessage> HandleMessage(CMessage& message) override {
    if (message.m_From.nModuleId == kDecoderManager) {
      m_comm.OnMessage(message);
    } else if (message.m_nId == kCmdAddPort) {
      CModifyPort* pPort = m_comm.m_ports.NewPort();
      pPort->SetType(CDMPort::kTcpIp);
      pPort->SetHost("10.0.0.5");
      pPort->SetTcpPort(5403);
      pPort->SetOpened(true);
      m_comm.m_ports.CommitChanges();
    } else if (message.m_nId == kCmdGateTime) {
      if (CModifyDecoder* pDecoder = m_comm.m_decoders.ModifyDecoder(kDecoderId)) pDecoder->SetGateTime(300);
      m_comm.m_decoders.CommitChanges();
    } else if (message.m_nId == kCmdPowerOff) {
      m_comm.m_decoders.PowerOffDecoder(kDecoderId);
      m_comm.m_decoders.PowerOffDecoder(kDecoderId + 1);
    }
    ReportLines(*m_pSeen, m_log);
    return nullptr;
  }
  void SendToClients(const CMessage&, uint32_t) override {}

 private:
  std::shared_ptr<CRecorder> m_pSeen;
  CallLog m_log;
  CHostDMComm m_comm{this, m_log};
  CProbeObserver m_watcher{"w", m_log};
  bool m_bAsked = false;
};

// The decoder module's stand-in: one serial port and one decoder; a new port gets id 2, a
// decoder change request is applied to the gate time and broadcast back as a full record.
std::unique_ptr<CMessage> DecoderModuleAnswer(CProbeModule&, CMessage& request) {
  request.Rewind();
  std::unique_ptr<CMessage> pAnswer;
  switch (request.m_nId) {
    case MSG_DEC_PORT_LIST: {
      pAnswer = std::make_unique<CMessage>(MSG_DEC_PORT_LIST, request);
      pAnswer->WriteInt(1);
      CDMPort serial;
      serial.SetId(1);
      serial.SetComPort(3);
      serial.Write(*pAnswer);
      break;
    }
    case MSG_DEC_DECODER_LIST: {
      pAnswer = std::make_unique<CMessage>(MSG_DEC_DECODER_LIST, request);
      pAnswer->WriteInt(1);
      WriteDecoder(*pAnswer, {kDecoderId, "Finish"}, true);
      pAnswer->WriteByte(0);
      pAnswer->WriteUInt(kDecoderId);
      pAnswer->WriteUInt(0);
      pAnswer->WriteString("UTC");
      break;
    }
    case MSG_DEC_PORT_ADDED: {
      CDMPort port;
      request.GetInt();
      if (!port.Read(request)) break;
      port.SetId(2);
      pAnswer = std::make_unique<CMessage>(MSG_DEC_PORT_ADDED, request);
      port.Write(*pAnswer);
      break;
    }
    case MSG_DEC_DECODER_MODIFIED: {
      const uint32_t nId = request.GetUInt();
      request.GetInt();
      request.GetInt();
      request.GetInt();
      request.GetString();
      const int32_t nGate = request.GetInt();
      if (request.IsFailed()) break;
      pAnswer = std::make_unique<CMessage>(MSG_DEC_DECODER_MODIFIED, request);
      SDecoder changed{nId, "Finish"};
      changed.nGate = nGate;
      WriteDecoder(*pAnswer, changed, false);
      break;
    }
    default: break;
  }
  return pAnswer;
}

class DecoderListsKernelTest : public ModelKernelTest {
 protected:
  void SetUp() override {
    StartKernel(
        kDecoderManager, "Decoder Manager", [this] { return new CProbeModule(m_pServer, DecoderModuleAnswer); },
        [this] { return new CDecoderHostModule(m_pClient); });
  }
};

TEST_F(DecoderListsKernelTest, ListsLoadAndChangesComeBackAsTheDecoderModuleApplies) {
  ASSERT_TRUE(WaitForLine("w:portsloaded"));
  ASSERT_TRUE(WaitForLine("w:decodersloaded"));

  Command(kCmdAddPort);
  ASSERT_TRUE(WaitForLine("w:portadded:2:10.0.0.5"));
  Command(kCmdGateTime);
  ASSERT_TRUE(WaitForLine("w:decodermodified:" + std::to_string(kDecoderId) + ":Finish:gate300"));
  Command(kCmdPowerOff);
  ASSERT_TRUE(WaitForReceived(MSG_DEC_POWER_OFF));

  // Only the gate time changed: no timeline or word notification followed.
  EXPECT_EQ(Lines(), (std::vector<std::string>{"w:portsloaded", "w:decodersloaded", "w:portadded:2:10.0.0.5",
                                               "w:decodermodified:" + std::to_string(kDecoderId) + ":Finish:gate300"}));

  std::vector<uint16_t> ids;
  for (const SSeen& s : Received()) {
    ids.push_back(s.nId);
    EXPECT_EQ(s.from, CModuleAddress(kClient, kOwnProcess, kOwnComputer));
  }
  // The power-off for a decoder the list does not hold never left the module.
  EXPECT_EQ(ids, (std::vector<uint16_t>{MSG_DEC_PORT_LIST, MSG_DEC_DECODER_LIST, MSG_DEC_PORT_ADDED,
                                        MSG_DEC_DECODER_MODIFIED, MSG_DEC_POWER_OFF}));
  const std::vector<SSeen> received = Received();
  // A new port goes with the id 0 for the decoder module to assign.
  ASSERT_GE(received[2].payload.size(), CDMPort::kMinBinarySize);
  EXPECT_EQ(std::vector<uint8_t>(received[2].payload.begin(), received[2].payload.begin() + 4),
            (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(received[4].payload, (std::vector<uint8_t>{0x56, 0x34, 0x12, 0x00}));
}

}  // namespace
