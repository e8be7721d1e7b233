// The decoder module's port settings from arbitrary key/value lines ("key=value", one a line):
// the list's and servers' settings, then each port entry as the port list loads it into a
// port thread (not started). Every port that loads must save its keys and load them back to
// the same record, and nothing read may lie outside what its field holds.
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "decoders/ports/PortOwner.h"
#include "decoders/ports/PortSettings.h"
#include "decoders/ports/SerialThread.h"
#include "decoders/ports/SocketThread.h"
#include "kernel/Message.h"

namespace {

class CMapOwner : public CPortOwner {
 public:
  std::map<std::string, std::string> keys;

  std::unique_ptr<CMessage> HandleMessage(CMessage&) override { return nullptr; }
  void SendToClients(const CMessage&, uint32_t) override {}
  void Log(const std::string&, const std::string&, uint8_t, uint32_t) override {}
  void PostDecoderMessage(std::unique_ptr<CMessage>) override {}
  bool GetPortSetting(const std::string& strKey, std::string& strValue) override {
    auto it = keys.find(strKey);
    if (it == keys.end()) return false;
    strValue = it->second;
    return true;
  }
  bool SetPortSetting(const std::string& strKey, const std::string& strValue) override {
    keys[strKey] = strValue;
    return true;
  }
};

void Check(bool bCondition) {
  if (!bCondition) std::abort();
}

std::vector<uint8_t> Written(const CCommunicationThread& port) {
  CZBBuffer buffer;
  port.WriteSettings(buffer);
  return std::vector<uint8_t>(buffer.GetData(), buffer.GetData() + buffer.GetLength());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CMapOwner owner;
  const std::string strInput(reinterpret_cast<const char*>(data), size);
  for (size_t nStart = 0; nStart < strInput.size();) {
    size_t nEnd = strInput.find('\n', nStart);
    if (nEnd == std::string::npos) nEnd = strInput.size();
    const std::string strLine = strInput.substr(nStart, nEnd - nStart);
    const size_t nEqual = strLine.find('=');
    if (nEqual != std::string::npos) owner.keys[strLine.substr(0, nEqual)] = strLine.substr(nEqual + 1);
    nStart = nEnd + 1;
  }

  SPortListSettings list;
  list.Load(owner);
  Check(list.nMaxPorts <= 4096 && list.nConnectTimeoutMs >= 100 && list.nSendTimeoutMs >= 100);
  Check(list.listen.nMaxConnections >= 1 && list.listen.nIdleMs >= 1000);

  int64_t nCount = 0;
  portsettings::ReadNumber(owner, "Ports/Count", 0, 64, 0, nCount);
  for (int64_t i = 0; i < nCount; ++i) {
    const std::string strPrefix = "Ports/Port" + std::to_string(i);
    int64_t nType = 255;
    portsettings::ReadNumber(owner, strPrefix + "/Type", 0, 255, 255, nType);
    if (nType != 0 && nType != 1) continue;
    std::unique_ptr<CCommunicationThread> pPort;
    if (nType == 0)
      pPort = std::make_unique<CSerialThread>(static_cast<int32_t>(i), &owner);
    else
      pPort = std::make_unique<CSocketThread>(static_cast<int32_t>(i), &owner);
    Check(pPort->LoadSettings(strPrefix));
    pPort->GetDescription(false);
    // Saved and loaded again: the same record.
    CMapOwner copy;
    std::unique_ptr<CCommunicationThread> pSaved;
    pPort->SaveSettings(strPrefix);
    copy.keys = owner.keys;
    if (nType == 0)
      pSaved = std::make_unique<CSerialThread>(static_cast<int32_t>(i), &copy);
    else
      pSaved = std::make_unique<CSocketThread>(static_cast<int32_t>(i), &copy);
    Check(pSaved->LoadSettings(strPrefix));
    Check(Written(*pSaved) == Written(*pPort));
  }
  return 0;
}
