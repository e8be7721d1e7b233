/*
 * Keeps the decoder ports by number, makes them from settings, client requests or a host to
 * connect to, and passes commands on to their threads. Work on a line is posted to its port as a
 * message, so calls here return before the port has opened or closed. Only stopping a thread is
 * done directly, before its port is deleted. The tick drives the pings and the re-opening of lost
 * ports, with the back-off of each kept in m_Retries under the port number.
 */
#include "decoders/ports/ThreadList.h"

#include <algorithm>
#include <limits>

#include "decoders/DecoderChannel.h"
#include "decoders/ports/CommunicationThread.h"
#include "decoders/ports/DecoderUDPServer.h"
#include "decoders/ports/ListenThread.h"
#include "decoders/ports/PortOwner.h"
#include "decoders/ports/SerialThread.h"
#include "decoders/ports/SocketThread.h"

namespace {

std::string PortPrefix(size_t nIndex) { return "Ports/Port" + std::to_string(nIndex); }

// A copy of a client's request under another id, read position at the start.
std::unique_ptr<CMessage> CopyRequest(const CMessage& request, uint16_t nId) {
  // The whole payload is copied, leading port number included, so the port's thread reads it from
  // there just as the list did.
  auto pCopy = std::make_unique<CMessage>(nId, 0, 0, 0);
  pCopy->CopyPayload(request);
  pCopy->Rewind();
  return pCopy;
}

std::unique_ptr<CMessage> ControlMessage(int32_t nPortNumber, CCommunicationThread::EControl eControl) {
  SPortControl control;
  control.nPort = nPortNumber;
  control.nValue = eControl;
  return MakeDecMessage(MSG_DEC_PORT_VALUE, control);
}

}  // namespace

CThreadList::CThreadList(CPortOwner* pModule) : m_pModule(pModule) {
  m_Settings.Load(*pModule);
  m_pUDP = std::make_unique<CDecoderUDPServer>(pModule);
  // Both servers are only configured here; they run from StartServers on, so the settings must be
  // loaded before this.
  m_pUDP->Configure(m_Settings.udp);
  m_pListen = std::make_unique<CListenThread>(pModule);
  m_pListen->Configure(m_Settings.listen);
}

CThreadList::~CThreadList() {
  m_pUDP->Stop();
  m_pListen->Stop();
  // All threads are stopped while the whole map still stands; only then are the ports deleted.
  for (auto& [nNumber, pPort] : m_Ports) pPort->Stop();
  m_Ports.clear();
}

void CThreadList::Log(const std::string& strLabel, const std::string& strText, uint8_t nPriority) const {
  m_pModule->Log(strLabel, strText, nPriority, 0);
}

void CThreadList::StartServers() {
  m_pUDP->Start();
  m_pListen->Start();
}

bool CThreadList::StartPort(CCommunicationThread& port, uint16_t nId) {
  if (!port.Start()) return false;
  auto pRecord = std::make_unique<CMessage>(nId, 0, 0, 0);
  // The record is written from the port's present settings, so these must be in place before the
  // call.
  port.WriteSettings(*pRecord);
  port.Post(std::move(pRecord));
  return true;
}

CCommunicationThread* CThreadList::CreatePortThread(uint8_t nType) {
  // Refused at the largest number, so that the increment below cannot overflow and numbers are not
  // used twice.
  if (m_nNextPortNumber == std::numeric_limits<int32_t>::max()) return nullptr;
  const int32_t nNumber = m_nNextPortNumber++;
  if (nType != CCommunicationThread::kSerial && nType != CCommunicationThread::kTcpIp) return nullptr;
  if (m_Ports.size() >= m_Settings.nMaxPorts) {
    Log("portlimit",
        "Port " + std::to_string(nNumber) + " is not made: " + std::to_string(m_Settings.nMaxPorts) +
            " ports are there already (setting " + SPortListSettings::kMaxPorts + ").",
        50);
    return nullptr;
  }
  std::unique_ptr<CCommunicationThread> pPort;
  if (nType == CCommunicationThread::kSerial)
    pPort = std::make_unique<CSerialThread>(nNumber, m_pModule);
  else
    pPort = std::make_unique<CSocketThread>(nNumber, m_pModule);
  // Set before the caller starts the thread, so they already hold for its first open.
  pPort->SetTimeouts(m_Settings.nConnectTimeoutMs, m_Settings.nSendTimeoutMs);
  // The map owns the port from the next line on; the plain pointer stays good until RemovePort or
  // the destructor deletes it.
  CCommunicationThread* p = pPort.get();
  m_Ports[nNumber] = std::move(pPort);
  return p;
}

void CThreadList::LoadPorts() {
  int64_t nCount = 0;
  portsettings::ReadNumber(*m_pModule, "Ports/Count", 0, std::numeric_limits<int32_t>::max(), 0, nCount);
  if (nCount > static_cast<int64_t>(m_Settings.nMaxPorts)) {
    Log("portlimit",
        "Ports/Count is " + std::to_string(nCount) + "; only the first " + std::to_string(m_Settings.nMaxPorts) +
            " entries are read.",
        50);
    // The cap counts entries, not ports made: with a cap of 8 and a count of 12, entries 0 to 7
    // are read, and one skipped among them is not made up for by entry 8.
    nCount = m_Settings.nMaxPorts;
  }
  for (int64_t i = 0; i < nCount; ++i) {
    const std::string strPrefix = PortPrefix(static_cast<size_t>(i));
    int64_t nType = 255;
    portsettings::ReadNumber(*m_pModule, strPrefix + "/Type", 0, 255, 255, nType);
    // Such an entry takes no port number, unlike one of an unknown type. Entries of types 0, 255,
    // 7 and 1 give ports 0 and 2, as CreatePortThread uses up number 1 on the 7.
    if (nType == 255) continue;
    CCommunicationThread* pPort = CreatePortThread(static_cast<uint8_t>(nType));
    if (!pPort) continue;
    pPort->LoadSettings(strPrefix);
    StartPort(*pPort, MSG_DEC_PORT_ADDED);
  }
}

void CThreadList::SavePorts() {
  m_pModule->SetPortSetting("Ports/Count", std::to_string(m_Ports.size()));
  size_t nIndex = 0;
  // Keys are numbered by place, not by port number, so that they have no gaps: ports 0, 2 and 5
  // are saved as Port0, Port1 and Port2, and come back as 0, 1 and 2 if all are made again.
  for (const auto& [nNumber, pPort] : m_Ports) pPort->SaveSettings(PortPrefix(nIndex++));
}

void CThreadList::WritePortList(CZBBuffer& buffer) const {
  buffer.WriteUInt(static_cast<uint32_t>(m_Ports.size()));
  for (const auto& [nNumber, pPort] : m_Ports) pPort->WriteSettings(buffer);
}

void CThreadList::AddPort(CMessage& message) {
  message.Rewind();
  message.ClearFailed();
  // The number before the record is read past and not used: a new port gets its own from
  // CreatePortThread, and a match is found by its settings.
  message.GetInt();
  CDMPort record;
  if (message.IsFailed() || !record.Read(message)) {
    Log("portrecord", "A port to add whose record does not read whole is dropped.", 50);
    return;
  }
  CCommunicationThread* pMatch = nullptr;
  for (const auto& [nNumber, pPort] : m_Ports) {
    if (pPort->GetType() != record.GetType()) continue;
    const CDMPort settings = pPort->GetSettings();
    const bool bSame = record.GetType() == CDMPort::kSerial
                           ? settings.GetComPort() == record.GetComPort()
                           : settings.GetHost() == record.GetHost() && settings.GetTcpPort() == record.GetTcpPort();
    // The search goes on after a match, so of several equal ports the one with the highest number
    // is changed.
    if (bSame) pMatch = pPort.get();
  }
  if (pMatch) {
    pMatch->Post(CopyRequest(message, MSG_DEC_PORT_MODIFIED));
    return;
  }
  CCommunicationThread* pPort = CreatePortThread(static_cast<uint8_t>(record.GetType()));
  // Unlike StartPort, this posts the client's record, since the new port has no settings of its
  // own yet.
  if (pPort && pPort->Start()) pPort->Post(CopyRequest(message, MSG_DEC_PORT_ADDED));
}

void CThreadList::ModifyPort(CMessage& message) {
  message.Rewind();
  message.ClearFailed();
  const int32_t nNumber = message.GetInt();
  if (message.IsFailed()) return;
  // A number without a port is ignored.
  if (CCommunicationThread* pPort = GetPort(nNumber)) pPort->Post(CopyRequest(message, MSG_DEC_PORT_MODIFIED));
}

void CThreadList::RemovePort(CMessage& message) {
  message.Rewind();
  message.ClearFailed();
  const int32_t nNumber = message.GetInt();
  if (message.IsFailed()) return;
  auto it = m_Ports.find(nNumber);
  if (it != m_Ports.end()) {
    // The thread must have ended before the port it runs on is deleted.
    it->second->Stop();
    m_Ports.erase(it);
    // Port numbers are not given out again, so nothing else would clear this entry.
    m_Retries.erase(nNumber);
    Log("portremove", "Port " + std::to_string(nNumber) + " has been removed", 100);
  }
  CMessage removed(MSG_DEC_PORT_REMOVED, 0, 0, 0);
  removed.WriteInt(nNumber);
  m_pModule->SendToClients(removed, 0);
}

void CThreadList::ClosePort(int32_t nPortNumber) {
  // Numbers below kNoPort belong to connections of the listen server. kNoPort itself goes on to
  // GetPort, which finds nothing.
  if (nPortNumber < kNoPort) return m_pListen->CloseConnection(nPortNumber);
  CCommunicationThread* pPort = GetPort(nPortNumber);
  if (!pPort || pPort->GetType() != CCommunicationThread::kTcpIp) return;
  pPort->Post(ControlMessage(nPortNumber, CCommunicationThread::kControlClose));
}

void CThreadList::ReconnectPort(int32_t nPortNumber) {
  CCommunicationThread* pPort = GetPort(nPortNumber);
  if (!pPort || !pPort->IsAutoReconnect() || pPort->IsOpen() || pPort->IsReconnecting()) return;
  Log("automaticreconnect", "Automatically reconnecting to port: " + pPort->GetDescription(false), 100);
  // Marked before the message is posted: the port's thread takes the mark back when an attempt
  // fails, and a mark set after that would stay and block every later retry.
  pPort->SetReconnecting(true);
  pPort->Post(ControlMessage(nPortNumber, CCommunicationThread::kControlReopen));
}

CCommunicationThread* CThreadList::ConnectHost(const std::string& strHost, uint32_t nTcpPort) {
  CCommunicationThread* pFound = nullptr;
  for (const auto& [nNumber, pPort] : m_Ports) {
    if (pPort->GetType() != CCommunicationThread::kTcpIp) continue;
    const CDMPort settings = pPort->GetSettings();
    if (settings.GetHost() == strHost && settings.GetTcpPort() == nTcpPort) pFound = pPort.get();
  }
  if (pFound) {
    if (!pFound->IsOpen()) ReconnectPort(pFound->GetPortNumber());
    // Returned without waiting: a re-open just posted runs on the port's own thread, so the port
    // may not be open yet.
    return pFound;
  }
  CCommunicationThread* pPort = CreatePortThread(CCommunicationThread::kTcpIp);
  if (!pPort) return nullptr;
  // Must come before StartPort, which builds the record it posts from these settings.
  pPort->SetConnectSettings(strHost, nTcpPort, true, true);
  StartPort(*pPort, MSG_DEC_PORT_ADDED);
  return pPort;
}

void CThreadList::RouteCommand(std::unique_ptr<CMessage> pMessage) {
  if (!pMessage) return;
  pMessage->Rewind();
  pMessage->ClearFailed();
  const int32_t nTarget = pMessage->GetInt();
  if (pMessage->IsFailed()) return;
  // Back to the start, as the receiver reads the target number again.
  pMessage->Rewind();
  if (nTarget == kNoPort) {
    m_pUDP->Post(std::move(pMessage));
  } else if (nTarget < 0) {
    m_pListen->SendToConnection(std::move(pMessage));
  } else if (CCommunicationThread* pPort = GetPort(nTarget)) {
    pPort->Post(std::move(pMessage));
  }
}

void CThreadList::PingPorts() {
  ++m_nTickCount;
  // This counter starts over at each ping, giving pings on ticks 10, 20, 30 and so on;
  // m_nTickCount runs on, because the retries compare due ticks with it.
  if (++m_nTicks >= kPingTicks) {
    m_nTicks = 0;
    for (const auto& [nNumber, pPort] : m_Ports) {
      SDecHeader ping;
      ping.nPort = nNumber;
      pPort->Post(MakeDecMessage(MSG_DEC_PING, ping));
    }
  }
  RetryLostPorts();
}

void CThreadList::RetryLostPorts() {
  // Serial ports too: a USB adapter pulled out and plugged in again is a new device, which
  // only a new open reaches.
  for (const auto& [nNumber, pPort] : m_Ports) {
    if (pPort->IsOpen() || !pPort->IsWantedOpen() || !pPort->IsAutoReconnect()) {
      // Dropping the entry resets the back-off: the next loss begins again at kFirstRetryTicks.
      m_Retries.erase(nNumber);
      continue;
    }
    // While an attempt runs, the due tick may pass; the next attempt then comes on the first tick
    // after it has ended.
    if (pPort->IsReconnecting()) continue;
    SRetry& retry = m_Retries[nNumber];
    if (!retry.bScheduled) {
      // This tick is the first of the wait.
      retry.bScheduled = true;
      retry.nDueTick = m_nTickCount + retry.nDelayTicks - 1;
    }
    if (m_nTickCount < retry.nDueTick) continue;
    ReconnectPort(nNumber);
    // Seen lost on tick 100, a port is tried on tick 109 (100 + 10 - 1). The delay doubles to 20
    // and then 40, for ticks 129 and 169; 80 is cut to 60, so ticks 229 and 289 follow.
    retry.nDelayTicks = std::min(retry.nDelayTicks * 2, kLastRetryTicks);
    retry.nDueTick = m_nTickCount + retry.nDelayTicks;
  }
}

uint8_t CThreadList::GetPortType(int32_t nPortNumber) const {
  const CCommunicationThread* pPort = GetPort(nPortNumber);
  // Connections of the listen server are not in m_Ports, so their negative numbers give kNoType
  // too.
  return pPort ? pPort->GetType() : static_cast<uint8_t>(CCommunicationThread::kNoType);
}

CCommunicationThread* CThreadList::GetPort(int32_t nPortNumber) const {
  auto it = m_Ports.find(nPortNumber);
  return it == m_Ports.end() ? nullptr : it->second.get();
}
