#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/Clock.h"

class CDecoderClock;
class CDecoderTones;
class CMessage;

// What the decoder list and its decoders need of the module that owns them (the Decoder
// Manager): its clients, its ports, its time synchronisation, its settings, log and clocks.
// Everything is called on the module's thread only.
class CDecoderHost {
 public:
  virtual ~CDecoderHost() = default;

  // A copy of the message to every client of the module; the caller keeps the message.
  virtual void SendToClients(const CMessage& message) = 0;

  // The port list (CThreadList). A command's target is the first i32 of its payload: a port,
  // a connection of the decoder listen server (another negative number), or -1, the UDP
  // decoder-command server. Ownership of the command passes.
  virtual void RouteCommand(std::unique_ptr<CMessage> pCommand) = 0;
  // Closes a TCP/IP port or a listen connection whose decoders fell silent or moved.
  virtual void ClosePort(int32_t nPort) = 0;
  // Re-opens a lost port whose decoder was heard again over UDP.
  virtual void ReconnectPort(int32_t nPort) = 0;
  // Opens (or re-opens) a TCP/IP port to a decoder that answers over UDP but has no port.
  virtual void ConnectHost(const std::string& strHost, uint32_t nTcpPort) = 0;
  // The IPv4 address (host order) of the peer that a port or listen connection reaches; 0
  // when there is none or it is not known (a serial port, a host name not yet resolved). A
  // datagram counts for a decoder with a port only when it comes from here.
  virtual uint32_t GetPortPeerAddress(int32_t nPort) = 0;
  // Whether a port reaches its decoders over TCP (a TCP/IP port or a listen connection): such
  // a decoder's time answers count only from its connection.
  virtual bool IsTcpPort(int32_t nPort) = 0;

  // Starts a time synchronisation (the UDP time broadcast) when a time base with a port is
  // connected; false when there is none.
  virtual bool SyncNow() = 0;
  // The module's session id, which the decoders are given with their passings-info requests.
  virtual uint32_t GetSessionId() = 0;
  // Writes Devices.dat, whole and atomically (the decoders and the session id): what it keeps
  // of the decoders then survives a crash. True when it was written now; false when the write
  // is due (writes are bounded in rate), and the list hears when it was made
  // (CDecoderList::OnDevicesWritten): with the first message the bound lets through, at the
  // module's next tick at the latest. A write that fails is logged and tried again by the
  // module's next save.
  virtual bool SaveDevicesFile() = 0;
  // The tune a decoder plays once it has reported its passings info; null when there is none.
  virtual CDecoderTones* GetTones() = 0;
  // Whether the P3 enable-special value is set (CProtocolOwner's "P3/EnableSpecialCode");
  // without it no firmware switch is sent.
  virtual bool HasEnableSpecial() = 0;

  virtual void Log(const std::string& strLabel, const std::string& strText, uint8_t nPriority,
                   uint32_t nUserValue) = 0;
  // A log item about a peer at that IPv4 address (host order; 0: none known): the module may
  // count a peer's repeated lines of one kind instead of writing each.
  virtual void LogFrom(uint32_t /*nAddress*/, const std::string& strLabel, const std::string& strText,
                       uint8_t nPriority, uint32_t nUserValue) {
    Log(strLabel, strText, nPriority, nUserValue);
  }
  // The module's settings; GetSetting is false for a key that is not there.
  virtual bool GetSetting(const std::string& strKey, std::string& strValue) = 0;
  virtual void SetSetting(const std::string& strKey, const std::string& strValue) = 0;

  virtual CDecoderClock& GetClock() = 0;
  // Microseconds on a clock that never steps (the time base moves the program clock): how long
  // a connection has been waited on.
  virtual int64_t GetMonotonicMicros() { return platform::MonotonicMicros(); }
  // Decoder records the ports and servers have read that the module has not handled yet: an
  // answer a time-out waits for may be among them.
  virtual size_t GetWaitingRecords() { return 0; }
};
