#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "decoders/ProtocolOwner.h"

// The module that the port list (CThreadList), its port threads and its two servers work for:
// the Decoder Manager derives from it.
//
// What they take from it:
//  - PostDecoderMessage (any thread): everything the ports, servers and their protocol objects
//    report goes to the module's own queue: records, MSG_DEC_PORT_NOTICE (a port's 33 or 34
//    for the clients), MSG_DEC_CONNECTION_LOST (a port or a connection of the listen server
//    was lost), MSG_DEC_UDP_DATA, MSG_DEC_SYNC_PULSE and MSG_DEC_PROTOCOL_LOG; what waits there
//    is counted for the servers' bounds (GetQueuedDecoderMessages, GetQueuedDatagrams);
//  - SendToClients (the module's thread): MSG_DEC_PORT_REMOVED;
//  - Log and LogFrom (any thread);
//  - the settings below (the module's thread only: the list reads and writes settings in its
//    constructor, LoadPorts and SavePorts).
//
// The virtual members are the seams that tests replace; the module keeps the defaults.
class CPortOwner : public CProtocolOwner {
 public:
  // A module setting as text; false (value unchanged) when it is absent. Defaults: the
  // module's settings file through the kernel hooks.
  virtual bool GetPortSetting(const std::string& strKey, std::string& strValue);
  virtual bool SetPortSetting(const std::string& strKey, const std::string& strValue);
  // The device of a serial port's COM number: the fixed table of platform::CSerialPort;
  // empty when there is none. Called on port threads.
  virtual std::string GetSerialDevice(uint8_t nComPort) const;
  // The local microsecond counter (CPackage::GetLocalCounter) that stamps UDP time requests
  // and the receipt of datagrams. Called on the UDP server's thread.
  virtual int64_t GetLocalCounter() const;
  // Decoder messages posted (PostDecoderMessage) that the module has not taken yet, but for
  // datagrams; the listen server reads no more while there are many. Any thread. The default:
  // none.
  virtual size_t GetQueuedDecoderMessages() const { return 0; }
  // Datagrams posted (MSG_DEC_UDP_DATA) that the module has not taken yet, counted apart: the
  // UDP server drops what comes beyond its own bound, and a UDP flood never holds up the
  // listen server's decoders. Any thread. The default: none.
  virtual size_t GetQueuedDatagrams() const { return 0; }
  // A log item about a peer at that IPv4 address (host order): the module may count a peer's
  // repeated lines of one kind instead of writing each. Default: Log.
  virtual void LogFrom(uint32_t nAddress, const std::string& strLabel, const std::string& strText, uint8_t nPriority,
                       uint32_t nUserValue);
};
