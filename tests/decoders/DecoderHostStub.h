#pragma once
// A capturing Decoder Manager for the decoder list and its decoders: it keeps what goes to the
// clients, the commands routed to ports, the port-list calls, the log and the settings, and
// gives an injected clock; and makers of the records a decoder sends. Free of the test
// framework, so fuzz targets use them too.
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "decoders/DecoderChannel.h"
#include "decoders/DecoderTestSupport.h"
#include "decoders/state/DecoderClock.h"
#include "decoders/state/DecoderHost.h"
#include "foundation/TimeText.h"
#include "kernel/Message.h"

namespace statetest {

using dectest::SLogged;

class CFakeClock : public CDecoderClock {
 public:
  int64_t nOffset = 5'000'000'000;
  int64_t nShift = -3600 * kOneSecond;       // the computer's zone: central Europe in winter
  int64_t nClockShift = -3600 * kOneSecond;  // the program clock's shift
  bool bShiftHeld = false;
  std::string strZone = "CET";
  uint32_t nTick = 4242;
  // When what the list handles arrives, as a server time; no time: the test does not say.
  int64_t nNow = kNoTime;
  // Or as the local counter, so that "now" moves with the program clock as the list steers it
  // (nNow is then not looked at).
  int64_t nCounter = kNoTime;
  std::vector<std::pair<int64_t, int64_t>> sets;  // every SetClockOffset (offset, shift)

  // The computer's zone changes; as the product record's clock does, the program clock's
  // shift follows it unless it is held.
  void ChangeZone(int64_t nNewShift) {
    nShift = nNewShift;
    if (!bShiftHeld) nClockShift = nNewShift;
  }
  // The server time when the local counter reads nCounter.
  int64_t ServerTime(int64_t nCounter) const { return nOffset + nCounter - nClockShift; }

  int64_t GetClockOffset() override { return nOffset; }
  void SetClockOffset(int64_t nNewOffset, int64_t nNewShift) override {
    nOffset = nNewOffset;
    nClockShift = nNewShift;
    sets.emplace_back(nNewOffset, nNewShift);
  }
  int64_t GetClockShift() override { return nClockShift; }
  int64_t HoldClockShift() override {
    bShiftHeld = true;
    return nClockShift;
  }
  int64_t GetTimeZoneShift() override { return nShift; }
  std::string GetTimeZoneName() override { return strZone; }
  uint32_t GetTickCount() override { return nTick; }
  int64_t GetNow() override { return nCounter != kNoTime ? ServerTime(nCounter) : nNow; }
};

class CFakeHost : public CDecoderHost {
 public:
  std::vector<std::unique_ptr<CMessage>> sent;      // copies of what went to the clients
  std::vector<std::unique_ptr<CMessage>> commands;  // routed commands
  std::vector<int32_t> closed, reconnected;
  std::vector<std::pair<std::string, uint32_t>> connectedHosts;
  std::map<int32_t, uint32_t> peers;  // port -> peer address (host order)
  std::set<int32_t> tcpPorts;         // TCP/IP ports (listen connections are TCP anyway)
  std::vector<SLogged> logged;
  std::map<std::string, std::string> settings;
  int nSyncNow = 0;
  std::function<bool()> fnSyncNow;
  int nDevicesSaves = 0;
  std::function<void()> fnSaveDevices;  // sees the list as it is saved
  bool bDevicesWriteDue = false;         // the writes asked for are due, not made at once
  uint32_t nSession = 1'700'000'000;
  int64_t nMonotonic = 0;  // microseconds on the clock that never steps
  size_t nWaitingRecords = 0;  // records read that the module has not handled yet
  CDecoderTones* pTones = nullptr;
  bool bEnableSpecial = false;
  CFakeClock clock;

  void SendToClients(const CMessage& message) override {
    auto p = std::make_unique<CMessage>(message.m_nId, 0, 0, 0);
    p->WriteBytes(message.GetData(), message.GetLength());
    sent.push_back(std::move(p));
  }
  void RouteCommand(std::unique_ptr<CMessage> pCommand) override { commands.push_back(std::move(pCommand)); }
  void ClosePort(int32_t nPort) override { closed.push_back(nPort); }
  void ReconnectPort(int32_t nPort) override { reconnected.push_back(nPort); }
  void ConnectHost(const std::string& strHost, uint32_t nTcpPort) override {
    connectedHosts.emplace_back(strHost, nTcpPort);
  }
  uint32_t GetPortPeerAddress(int32_t nPort) override {
    auto it = peers.find(nPort);
    return it == peers.end() ? 0 : it->second;
  }
  bool IsTcpPort(int32_t nPort) override { return nPort < -1 || tcpPorts.count(nPort) != 0; }
  bool SyncNow() override {
    ++nSyncNow;
    return fnSyncNow ? fnSyncNow() : false;
  }
  uint32_t GetSessionId() override { return nSession; }
  bool SaveDevicesFile() override {
    ++nDevicesSaves;
    if (fnSaveDevices) fnSaveDevices();
    return !bDevicesWriteDue;
  }
  CDecoderTones* GetTones() override { return pTones; }
  bool HasEnableSpecial() override { return bEnableSpecial; }
  void Log(const std::string& strLabel, const std::string& strText, uint8_t nPriority, uint32_t nUserValue) override {
    logged.push_back({strLabel, strText, nPriority, nUserValue});
  }
  bool GetSetting(const std::string& strKey, std::string& strValue) override {
    auto it = settings.find(strKey);
    if (it == settings.end()) return false;
    strValue = it->second;
    return true;
  }
  void SetSetting(const std::string& strKey, const std::string& strValue) override { settings[strKey] = strValue; }
  CDecoderClock& GetClock() override { return clock; }
  int64_t GetMonotonicMicros() override { return nMonotonic; }
  size_t GetWaitingRecords() override { return nWaitingRecords; }

  void Clear() {
    sent.clear();
    commands.clear();
    closed.clear();
    reconnected.clear();
    connectedHosts.clear();
    logged.clear();
    nSyncNow = 0;
  }
  std::vector<CMessage*> Sent(uint16_t nId) const {
    std::vector<CMessage*> out;
    for (const auto& p : sent)
      if (p->m_nId == nId) out.push_back(p.get());
    return out;
  }
  std::vector<CMessage*> Commands(uint16_t nId) const {
    std::vector<CMessage*> out;
    for (const auto& p : commands)
      if (p->m_nId == nId) out.push_back(p.get());
    return out;
  }
  std::vector<uint16_t> CommandIds() const {
    std::vector<uint16_t> out;
    for (const auto& p : commands) out.push_back(p->m_nId);
    return out;
  }
  size_t CountLabel(const std::string& strLabel) const {
    return static_cast<size_t>(
        std::count_if(logged.begin(), logged.end(), [&](const SLogged& l) { return l.strLabel == strLabel; }));
  }
  std::vector<std::string> Texts(const std::string& strLabel) const {
    std::vector<std::string> out;
    for (const SLogged& l : logged)
      if (l.strLabel == strLabel) out.push_back(l.strText);
    return out;
  }
  bool Logged(const std::string& strLabel, const std::string& strText) const {
    const std::vector<std::string> texts = Texts(strLabel);
    return std::find(texts.begin(), texts.end(), strText) != texts.end();
  }
};

// --- record makers -------------------------------------------------------------------------

inline std::unique_ptr<CMessage> Version(int32_t nPort, uint32_t nId, uint32_t nType = 10,
                                         const std::string& strName = "P3 decoder", uint16_t nBuild = 200) {
  SDecVersionRecord r;
  r.nPort = nPort;
  r.nDecoderId = nId;
  r.nType = nType;
  r.strName = strName;
  r.strVersion = "4.1";
  r.nBuild = nBuild;
  r.nFlags = 0x1;
  return MakeDecMessage(r);
}

inline std::unique_ptr<CMessage> Status(int32_t nPort, uint32_t nId, uint16_t nNoise = 10, uint8_t nGps = 0,
                                        uint8_t nTemperature = 25, uint8_t nPing = 0) {
  SDecStatusRecord r;
  r.nPort = nPort;
  r.nDecoderId = nId;
  r.nNoise = nNoise;
  r.nGps = nGps;
  r.nTemperature = nTemperature;
  r.nLoopPing = nPing;
  return MakeDecMessage(r);
}

inline std::unique_ptr<CMessage> PassingsInfo(int32_t nPort, uint32_t nId, uint32_t nKey, uint32_t nCount,
                                              uint32_t nFirst = 0xFFFFFFFF, uint32_t nLast = 0xFFFFFFFF) {
  SDecPassingsInfoRecord r;
  r.nPort = nPort;
  r.nDecoderId = nId;
  r.nSessionKey = nKey;
  r.nSessionCount = nCount;
  r.nFirstId = nFirst;
  r.nLastId = nLast;
  return MakeDecMessage(r);
}

inline std::unique_ptr<CMessage> Passing(int32_t nPort, uint32_t nId, uint32_t nPassingId, uint32_t nTransponder,
                                         int64_t nRtc, uint16_t nFlags = 0, uint8_t nLoop = 1, int64_t nUtc = 0) {
  SDecPassRecord r;
  r.nPort = nPort;
  r.nDecoderId = nId;
  r.nPassingId = nPassingId;
  r.nTransponder = nTransponder;
  r.nRtcTime = nRtc;
  r.nUtcTime = nUtc;
  r.nFlags = nFlags;
  r.nLoopId = nLoop;
  r.nHits = 12;
  r.nStrength = 90;
  return MakeDecMessage(r);
}

inline std::unique_ptr<CMessage> Time(int32_t nPort, uint32_t nId, int64_t nRequest, int64_t nRtc, int64_t nUtc = 0,
                                      int64_t nLag = 0, uint32_t nSync = 0xFFFFFFFF) {
  SDecTimeRecord r;
  r.nPort = nPort;
  r.nDecoderId = nId;
  r.nRequestId = nRequest;
  r.nRtcTime = nRtc;
  r.nUtcTime = nUtc;
  r.nLag = nLag;
  r.nSyncNumber = nSync;
  return MakeDecMessage(r);
}

inline std::unique_ptr<CMessage> TimeRequestSent(int32_t nPort, uint32_t nId, int64_t nRequest) {
  SDecTimeRequestSent r;
  r.nPort = nPort;
  r.nDecoderId = nId;
  r.nRequestId = nRequest;
  return MakeDecMessage(r);
}

inline std::unique_ptr<CMessage> SyncPulse(int64_t nTime) {
  SDecSyncPulse r;
  r.nSyncTime = nTime;
  return MakeDecMessage(r);
}

inline std::unique_ptr<CMessage> ResendDone(int32_t nPort, uint32_t nId, uint32_t nFirst, uint32_t nLast) {
  SDecResendRecord r;
  r.nPort = nPort;
  r.nDecoderId = nId;
  r.nFirstId = nFirst;
  r.nLastId = nLast;
  return MakeDecMessage(r);
}

inline std::unique_ptr<CMessage> Timeline(int32_t nPort, uint32_t nId, const std::string& strName, uint32_t nTimeline) {
  SDecTimelineRecord r;
  r.nPort = nPort;
  r.nDecoderId = nId;
  r.strName = strName;
  r.nTimelineId = nTimeline;
  return MakeDecMessage(r);
}

inline std::unique_ptr<CMessage> Network(int32_t nPort, uint32_t nId, uint32_t nAddress) {
  SDecNetworkRecord r;
  r.nPort = nPort;
  r.nDecoderId = nId;
  r.values.nAddress = nAddress;
  r.values.nSubnetMask = 0xFFFFFF00;
  r.values.nGateway = 0xC0A80101;
  return MakeDecMessage(r);
}

// A client request: its id and payload.
inline std::unique_ptr<CMessage> Request(uint16_t nId, std::initializer_list<uint32_t> values) {
  auto p = std::make_unique<CMessage>(nId, 0, 0, 0);
  for (uint32_t v : values) p->WriteUInt(v);
  return p;
}

}  // namespace statetest
