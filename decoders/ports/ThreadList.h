#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "decoders/ports/PortSettings.h"

class CCommunicationThread;
class CDecoderUDPServer;
class CListenThread;
class CMessage;
class CPortOwner;
class CZBBuffer;

// The Decoder Manager's register of decoder ports: one port thread per port, numbered from 0
// in the order they are made, plus the UDP decoder-command server and the decoder listen
// server, which are always there. Everything here runs on the module's thread; the threads
// are reached only by posting to them.
//
// How the module drives it:
//  - OnStart: make the list (it reads the "Ports/..." settings of the list and its servers),
//    then LoadPorts and StartServers, once;
//  - client requests: 32 -> WritePortList (the reply), 33 -> AddPort, 34 -> ModifyPort,
//    35 -> RemovePort;
//  - MSG_DEC_PORT_NOTICE from a port: the record goes to the clients under its inner id;
//  - MSG_DEC_CONNECTION_LOST: ClosePort with its number;
//  - every decoder command: RouteCommand;
//  - every one-second tick: PingPorts;
//  - the save (every 20 seconds and at the end): SavePorts, before the list is deleted, since
//    closing the ports clears their opened flags.
//
// Ports and connections are closed on their own threads: ClosePort and ReconnectPort post to
// the port, and RemovePort and the destructor stop its thread, which closes its line as it
// ends. A lost port with auto reconnect (a TCP/IP connection that failed, a serial device that
// hung up) is opened again by the tick, 10 s after it was lost, then after 20, 40 and every
// 60 s while it fails, besides ReconnectPort (a decoder heard by UDP); a port a client closed
// stays closed.
class CThreadList {
 public:
  // Ticks between pings, and the reconnection back-off in ticks (one tick a second).
  static constexpr uint32_t kPingTicks = 10;
  static constexpr uint32_t kFirstRetryTicks = 10;
  static constexpr uint32_t kLastRetryTicks = 60;

  // Reads the list's settings; the module and its settings hooks must be ready.
  explicit CThreadList(CPortOwner* pModule);
  // Stops the servers, then every port thread (each closes its line), and deletes them.
  ~CThreadList();
  CThreadList(const CThreadList&) = delete;
  CThreadList& operator=(const CThreadList&) = delete;

  // Starts the UDP server and the listen server.
  void StartServers();
  // The ports of the settings, numbered 0, 1, 2 ... in their order there; each started and
  // sent its own record (33), so it announces itself and opens when it was opened.
  void LoadPorts();
  // "Ports/Count" and each port's keys, in port order.
  void SavePorts();

  // A new port thread of the type (0 serial, 1 TCP/IP), not started; every call takes a port
  // number, also for a type without a thread (none returned) or beyond the cap (none, logged).
  CCommunicationThread* CreatePortThread(uint8_t nType);
  // The number of ports, then each port's record, in port order.
  void WritePortList(CZBBuffer& buffer) const;

  // Client requests with a port record (33, 34) or a port number (35). An added port that
  // matches one of the same type (serial: the COM port; TCP/IP: host, compared exactly, and TCP
  // port) changes that port instead. A request that does not read is dropped and logged.
  void AddPort(CMessage& message);
  void ModifyPort(CMessage& message);
  // Stops and deletes the port; MSG_DEC_PORT_REMOVED goes to the clients in every case.
  void RemovePort(CMessage& message);
  // Closes a TCP/IP port (its thread does, and announces 34) or a connection of the listen
  // server; other ports stay as they are.
  void ClosePort(int32_t nPortNumber);
  // Re-opens a port with auto reconnect that is not open and not already being re-opened.
  void ReconnectPort(int32_t nPortNumber);
  // The TCP/IP port to that host and TCP port, re-opened when it is not open; else a new port
  // with auto reconnect, opened. None beyond the cap.
  CCommunicationThread* ConnectHost(const std::string& strHost, uint32_t nTcpPort);
  // A decoder command by its target (the payload's first i32): -1 the UDP server, another
  // negative number a connection of the listen server, else the port; none: dropped.
  void RouteCommand(std::unique_ptr<CMessage> pMessage);
  // The tick: every kPingTicks-th pings every port (MSG_DEC_PING, port number, all decoders);
  // every tick re-opens lost ports whose back-off has passed.
  void PingPorts();
  // The port's type; 255 when there is no such port.
  uint8_t GetPortType(int32_t nPortNumber) const;

  CCommunicationThread* GetPort(int32_t nPortNumber) const;
  size_t GetPortCount() const { return m_Ports.size(); }
  const SPortListSettings& GetSettings() const { return m_Settings; }
  CListenThread& GetListenServer() { return *m_pListen; }
  CDecoderUDPServer& GetUDPServer() { return *m_pUDP; }

 private:
  struct SRetry {
    uint32_t nDelayTicks = kFirstRetryTicks;
    uint64_t nDueTick = 0;
    bool bScheduled = false;
  };

  bool StartPort(CCommunicationThread& port, uint16_t nId);
  void RetryLostPorts();
  void Log(const std::string& strLabel, const std::string& strText, uint8_t nPriority) const;

  CPortOwner* const m_pModule;
  SPortListSettings m_Settings;
  std::unique_ptr<CDecoderUDPServer> m_pUDP;
  std::unique_ptr<CListenThread> m_pListen;
  int32_t m_nNextPortNumber = 0;
  uint32_t m_nTicks = 0;
  uint64_t m_nTickCount = 0;
  std::map<int32_t, std::unique_ptr<CCommunicationThread>> m_Ports;
  std::map<int32_t, SRetry> m_Retries;
};
