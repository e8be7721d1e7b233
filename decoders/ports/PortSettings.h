#pragma once
#include <cstdint>
#include <string>

#include "model/DMPort.h"
#include "platform/AddressFilter.h"

class CPortOwner;

// The decoder module's settings of its ports and servers, and how one port is kept there.
//
// Ports: "Ports/Count", then per port the prefix "Ports/Port%d" (index from 0) with the keys
// "/Type" (0 serial, 1 TCP/IP, 2 USB; missing or 255: no port), "/RS232Port", "/Baudrate",
// "/Databits", "/Parity", "/Stopbits" (serial only), "/Hostname", "/TCPIPPort" (TCP/IP only),
// "/ModemInit", "/Telephone", "/AutoRedial", "/Opened", "/AutoReconnect", "/P98Mode".
//
// The rest are the settings of the list and its servers; SPortListSettings holds them with
// their defaults. Ports and addresses are settings so that tests use port 0 and loopback.
//
// A number that does not parse, or lies outside what its key can hold, keeps the default and
// is logged ("portsettings") with the key; nothing else of the entry is lost.

// Where the decoder listen server listens, whom it lets in and how long it waits.
struct SListenSettings {
  uint32_t nBindAddress = 0;  // network order; 0: every address
  uint16_t nPort = 5500;      // 0: one the system picks (tests)
  platform::CAddressFilter allowed;  // empty: everyone
  uint32_t nMaxConnections = 256;
  // Connections one address may hold, so that one peer cannot take every slot.
  uint32_t nMaxPerAddress = 16;
  // Decoders send a status every second: a connection silent for this long is dead.
  int64_t nIdleMs = 60000;
  // How long a decoder may take no byte of what is queued for it.
  int64_t nSendTimeoutMs = 10000;
};

// Where the UDP decoder-command server binds and broadcasts. Addresses in network order.
struct SDecoderUDPSettings {
  uint32_t nBindAddress = 0;  // every address
  uint16_t nLocalPortA = 5300;
  uint16_t nLocalPortB = 5303;
  uint16_t nTargetPortA = 5400;
  uint16_t nTargetPortB = 5403;
  uint32_t nBroadcastAddress = 0xFFFFFFFF;
};

struct SPortListSettings {
  static constexpr const char* kMaxPorts = "Ports/MaxPorts";
  static constexpr const char* kConnectTimeout = "Ports/ConnectTimeout";  // milliseconds
  static constexpr const char* kSendTimeout = "Ports/SendTimeout";        // milliseconds
  static constexpr const char* kListenAddress = "Ports/ListenAddress";    // dotted; empty: every address
  static constexpr const char* kListenPort = "Ports/ListenPort";
  static constexpr const char* kListenAllow = "Ports/ListenAllow";  // allow-list; empty: everyone
  static constexpr const char* kListenMaxConnections = "Ports/ListenMaxConnections";
  static constexpr const char* kListenMaxPerAddress = "Ports/ListenMaxPerAddress";
  static constexpr const char* kListenIdleTimeout = "Ports/ListenIdleTimeout";  // seconds
  static constexpr const char* kUdpAddress = "Ports/UDPAddress";                // dotted; empty: every address
  static constexpr const char* kUdpLocalPortA = "Ports/UDPLocalPortA";
  static constexpr const char* kUdpLocalPortB = "Ports/UDPLocalPortB";
  static constexpr const char* kUdpTargetPortA = "Ports/UDPTargetPortA";
  static constexpr const char* kUdpTargetPortB = "Ports/UDPTargetPortB";
  static constexpr const char* kUdpBroadcast = "Ports/UDPBroadcast";  // dotted

  // Ports at once; more are refused (logged "portlimit"), and "Ports/Count" is cut to it.
  uint32_t nMaxPorts = 256;
  // How long a TCP/IP port waits for its connection, and for a decoder to take any byte of
  // what is queued for it before the connection counts as lost.
  int64_t nConnectTimeoutMs = 5000;
  int64_t nSendTimeoutMs = 10000;

  SListenSettings listen;
  SDecoderUDPSettings udp;

  // Reads every key; on the module's thread.
  void Load(CPortOwner& owner);
};

// The port number and the decoder side of a port's settings as its thread keeps them: a port
// record (CDMPort) whose type is the thread's.
namespace portsettings {

// Reads the keys of one port below the prefix into the record; false (record unchanged) when
// "/Type" is missing or 255. Keys of the other type keep the record's values.
bool Load(CPortOwner& owner, const std::string& strPrefix, CDMPort& port);
// Writes the keys of the port's type and the common keys.
void Save(CPortOwner& owner, const std::string& strPrefix, const CDMPort& port);

// A number setting within [nMin, nMax]; the default when absent, unreadable or out of range
// (the last two logged). True when the setting was there and used.
bool ReadNumber(CPortOwner& owner, const std::string& strKey, int64_t nMin, int64_t nMax, int64_t nDefault,
                int64_t& nValue);
// A dotted address setting (network order); empty or absent gives the default, one that does
// not parse is logged and gives the default.
uint32_t ReadAddress(CPortOwner& owner, const std::string& strKey, uint32_t nDefault);

}  // namespace portsettings
