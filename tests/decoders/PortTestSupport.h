#pragma once
// What the port tests share: a port owner that records what the ports post, log and send to
// clients (thread-safe: ports post from their own threads) and keeps its settings in memory,
// port records built from a CDMPort, and a small TCP decoder on loopback.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DecoderTestSupport.h"
#include "decoders/DecoderChannel.h"
#include "decoders/p3/P3Protocol.h"
#include "decoders/ports/PortOwner.h"
#include "kernel/KernelTestSupport.h"
#include "model/DMPort.h"
#include "platform/Clock.h"
#include "platform/TcpSocket.h"

namespace porttest {

using kerneltest::CRecorder;
using kerneltest::SSeen;

constexpr int64_t kLong = 10000;  // only matters when a test fails
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// A log item as the owner saw it: the label in strLabel, the text in the payload.
inline std::string TextOf(const SSeen& s) { return std::string(s.payload.begin(), s.payload.end()); }

class CPortCollector : public CPortOwner {
 public:
  CRecorder posted;   // PostDecoderMessage
  CRecorder logged;   // Log
  CRecorder clients;  // SendToClients

  std::unique_ptr<CMessage> HandleMessage(CMessage&) override { return nullptr; }
  void SendToClients(const CMessage& message, uint32_t) override { clients.Add(SSeen::Of(message)); }
  void Log(const std::string& strLabel, const std::string& strText, uint8_t nPriority, uint32_t) override {
    SSeen s;
    s.strLabel = strLabel;
    s.nInnerId = nPriority;
    s.payload.assign(strText.begin(), strText.end());
    logged.Add(s);
  }
  void PostDecoderMessage(std::unique_ptr<CMessage> pMessage) override {
    if (pMessage) posted.Add(SSeen::Of(*pMessage));
  }

  bool GetPortSetting(const std::string& strKey, std::string& strValue) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = settings.find(strKey);
    if (it == settings.end()) return false;
    strValue = it->second;
    return true;
  }
  bool SetPortSetting(const std::string& strKey, const std::string& strValue) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    settings[strKey] = strValue;
    return true;
  }
  std::string GetSerialDevice(uint8_t nComPort) const override {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = devices.find(nComPort);
    return it == devices.end() ? std::string() : it->second;
  }
  int64_t GetLocalCounter() const override {
    const int64_t n = counter.load();
    return n >= 0 ? n : CPortOwner::GetLocalCounter();
  }

  // Waits for a log item with the label whose text holds the part; false on time-out.
  bool WaitForLog(const std::string& strLabel, const std::string& strPart = std::string(), size_t nCount = 1) {
    return logged.WaitUntil([&](const std::vector<SSeen>& items) {
      size_t n = 0;
      for (const SSeen& s : items) n += s.strLabel == strLabel && TextOf(s).find(strPart) != std::string::npos;
      return n >= nCount;
    });
  }
  size_t CountLogs(const std::string& strLabel) { return logged.CountLabel(strLabel); }
  std::vector<std::string> LogTexts(const std::string& strLabel) {
    std::vector<std::string> out;
    for (const SSeen& s : logged.Items())
      if (s.strLabel == strLabel) out.push_back(TextOf(s));
    return out;
  }
  // The records of the port notices posted so far, with their inner ids.
  std::vector<std::pair<uint16_t, CDMPort>> Notices() {
    std::vector<std::pair<uint16_t, CDMPort>> out;
    for (const SSeen& s : posted.ItemsWithId(MSG_DEC_PORT_NOTICE)) {
      CMessage m(MSG_DEC_PORT_NOTICE, 0, 0, 0);
      m.WriteBytes(s.payload.data(), static_cast<uint32_t>(s.payload.size()));
      SDecPortNotice notice;
      if (!ReadsWhole(m, notice)) continue;
      CMessage record(notice.nInnerId, 0, 0, 0);
      record.WriteBytes(notice.payload.data(), static_cast<uint32_t>(notice.payload.size()));
      record.Rewind();
      CDMPort port;
      port.SetId(record.GetInt());
      if (port.Read(record)) out.emplace_back(notice.nInnerId, port);
    }
    return out;
  }

  mutable std::mutex m_mutex;
  std::map<std::string, std::string> settings;
  std::map<uint8_t, std::string> devices;
  std::atomic<int64_t> counter{-1};
};

// A command that carries only its target and decoder id (every decoder).
inline std::unique_ptr<CMessage> Command(uint16_t nId, int32_t nTarget) {
  SDecHeader header;
  header.nPort = nTarget;
  return MakeDecMessage(nId, header);
}

// The wire bytes of a command by that protocol object.
inline std::vector<uint8_t> EncodeWith(CBaseProtocol& protocol, std::unique_ptr<CMessage> pCommand) {
  std::vector<uint8_t> bytes;
  int64_t nTime = 0;
  protocol.Encode(*pCommand, bytes, nTime);
  return bytes;
}

// The wire bytes of a command as a plain P3 object of the port sends them.
inline std::vector<uint8_t> EncodeP3(CProtocolOwner& owner, std::unique_ptr<CMessage> pCommand, int32_t nPort = 0) {
  CP3Protocol encoder(nPort, &owner, false);
  return EncodeWith(encoder, std::move(pCommand));
}

// A passing of decoder 0x123456 as a P3 decoder sends it.
inline std::vector<uint8_t> PassFrame(uint32_t nTransponder) {
  using namespace dectest;
  return Frame(0x01, {{0x01, U32(7)}, {0x03, U32(nTransponder)}, {0x04, U64(1000)}, {0x81, U32(0x123456)}});
}

// A port record as a client sends it under the id.
inline std::unique_ptr<CMessage> RecordMessage(uint16_t nId, const CDMPort& port) {
  auto pMessage = std::make_unique<CMessage>(nId, 0, 0, 0);
  port.Write(*pMessage);
  pMessage->Rewind();
  return pMessage;
}

inline CDMPort SerialRecord(uint8_t nComPort, bool bOpened, bool bP98Mode = false) {
  CDMPort port;
  port.SetType(CDMPort::kSerial);
  port.SetComPort(nComPort);
  port.SetOpened(bOpened);
  port.SetP98Mode(bP98Mode);
  return port;
}

inline CDMPort TcpRecord(const std::string& strHost, uint32_t nTcpPort, bool bOpened, bool bAutoReconnect = false) {
  CDMPort port;
  port.SetType(CDMPort::kTcpIp);
  port.SetHost(strHost);
  port.SetTcpPort(nTcpPort);
  port.SetOpened(bOpened);
  port.SetAutoReconnect(bAutoReconnect);
  return port;
}

// A real decoder's small receive window for a simulated one: set on a socket before it connects,
// or on a listener before it accepts, it keeps the system from growing the buffer (to 32 MiB on
// a current kernel), so that what a decoder does not take soon stalls its sender.
inline bool KeepReceiveBufferSmall(int fd) {
  const int nBytes = 16384;
  return setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &nBytes, sizeof nBytes) == 0;
}

// For a decoder that takes nothing: posts a round of commands at a time until the owner hears
// that the connection is lost. How much the system's buffers take before the send stalls
// differs between kernels (the sender's grows while the port drops what it cannot hold), so no
// fixed amount is sure to stall it. False when no loss came within a generous time.
inline bool QueueUntilLost(CPortCollector& owner, const std::function<void()>& fnPostRound) {
  const int64_t nDeadline = platform::MonotonicMillis() + 6 * kLong;
  while (owner.posted.Count(MSG_DEC_CONNECTION_LOST) == 0) {
    if (platform::MonotonicMillis() > nDeadline) return false;
    fnPostRound();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A decoder's side of TCP connections: a listener on loopback that accepts in the test.
class CDecoderHost {
 public:
  CDecoderHost() {
    int nError = 0;
    m_bListening = m_Listener.Listen(kLoopback, 0, 64, nError);
  }
  bool IsListening() const { return m_bListening; }
  uint16_t Port() const { return m_Listener.GetPort(); }
  // Before the port connects: every connection accepted here has a decoder's small window.
  bool KeepReceiveBuffersSmall() { return KeepReceiveBufferSmall(m_Listener.GetHandle()); }
  // The next connection, or a closed socket when none came in time.
  platform::CTcpSocket Accept(int64_t nMillis = kLong) {
    platform::CTcpSocket socket;
    m_Listener.Accept(socket, nMillis);
    return socket;
  }

 private:
  platform::CTcpListener m_Listener;
  bool m_bListening = false;
};

// Reads from the socket until nCount bytes came (or the time is up); what came.
inline std::vector<uint8_t> ReadBytes(platform::CTcpSocket& socket, size_t nCount, int64_t nMillis = kLong) {
  std::vector<uint8_t> out(nCount);
  size_t nHave = 0;
  const int64_t nStart = platform::MonotonicMillis();
  while (nHave < nCount) {
    const int64_t nLeft = nMillis - (platform::MonotonicMillis() - nStart);
    if (nLeft <= 0) break;
    size_t n = 0;
    if (socket.Receive(out.data() + nHave, nCount - nHave, n, nLeft) != platform::ESocketStatus::kOk) break;
    nHave += n;
  }
  out.resize(nHave);
  return out;
}

}  // namespace porttest
