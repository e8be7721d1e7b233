// A port record as a client sends it with 33 or 34, read by a port thread (not started). A
// record that reads must write back to the same bytes and read again to the same settings;
// one that does not read must leave the settings as they were. The port texts and the
// protocol the settings choose must come out for any values.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "decoders/p3/P3Protocol.h"
#include "decoders/p98/P98Protocol.h"
#include "decoders/ports/PortOwner.h"
#include "decoders/ports/PortProtocol.h"
#include "decoders/ports/SerialThread.h"
#include "decoders/ports/SocketThread.h"
#include "kernel/Message.h"

namespace {

class CQuietOwner : public CPortOwner {
 public:
  std::unique_ptr<CMessage> HandleMessage(CMessage&) override { return nullptr; }
  void SendToClients(const CMessage&, uint32_t) override {}
  void Log(const std::string&, const std::string&, uint8_t, uint32_t) override {}
  void PostDecoderMessage(std::unique_ptr<CMessage>) override {}
  bool GetPortSetting(const std::string&, std::string&) override { return false; }
  bool SetPortSetting(const std::string&, const std::string&) override { return true; }
};

std::vector<uint8_t> Written(const CCommunicationThread& port) {
  CZBBuffer buffer;
  port.WriteSettings(buffer);
  return std::vector<uint8_t>(buffer.GetData(), buffer.GetData() + buffer.GetLength());
}

void Check(bool bCondition) {
  if (!bCondition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  CQuietOwner owner;
  std::unique_ptr<CCommunicationThread> pPort;
  if (data[0] & 1)
    pPort = std::make_unique<CSocketThread>(5, &owner);
  else
    pPort = std::make_unique<CSerialThread>(5, &owner);
  ++data;
  --size;

  const std::vector<uint8_t> before = Written(*pPort);
  CMessage record(MSG_DEC_PORT_MODIFIED, 0, 0, 0);
  if (size) record.WriteBytes(data, static_cast<uint32_t>(size));
  record.Rewind();
  if (!pPort->ReadSettings(record)) {
    Check(Written(*pPort) == before);
    return 0;
  }
  const std::vector<uint8_t> after = Written(*pPort);
  CMessage again(MSG_DEC_PORT_MODIFIED, 0, 0, 0);
  again.WriteBytes(after.data(), static_cast<uint32_t>(after.size()));
  again.Rewind();
  Check(pPort->ReadSettings(again));
  Check(Written(*pPort) == after);

  const CDMPort settings = pPort->GetSettings();
  Check(settings.GetId() == 5 && settings.GetType() == pPort->GetType());
  const std::string strLong = pPort->GetDescription(false), strShort = pPort->GetDescription(true);
  Check(strLong.rfind("Port 5 [", 0) == 0 && !strShort.empty() && strLong.back() == ']');
  const CBaseProtocol* pProtocol = pPort->GetProtocol();
  switch (ChoosePortProtocol(pPort->GetType(), settings.GetTcpPort(), settings.IsP98Mode())) {
    case EPortProtocol::kP98: Check(dynamic_cast<const CP98Protocol*>(pProtocol) != nullptr); break;
    case EPortProtocol::kP3Envelope: Check(dynamic_cast<const CP3Protocol*>(pProtocol)->IsEnvelope()); break;
    case EPortProtocol::kP3: Check(!dynamic_cast<const CP3Protocol*>(pProtocol)->IsEnvelope()); break;
    case EPortProtocol::kNone: Check(pProtocol == nullptr); break;
  }
  return 0;
}
