#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Interface flag bits as the product record keeps them (bit 0 = up).
constexpr uint32_t kInterfaceUp = 0x01;
constexpr uint32_t kInterfaceBroadcast = 0x02;
constexpr uint32_t kInterfaceLoopback = 0x04;
constexpr uint32_t kInterfacePointToPoint = 0x08;
constexpr uint32_t kInterfaceMulticast = 0x10;

// One IPv4 address of a network interface. Addresses are in network byte order.
struct CInterfaceEntry {
  std::string strName;
  uint32_t nAddress = 0;
  uint32_t nNetmask = 0;
  uint32_t nBroadcast = 0;
  uint32_t nFlags = 0;
};

// One network adapter with its hardware address (up to 8 bytes, first byte first).
struct CAdapterEntry {
  std::string strName;
  uint8_t hardware[8] = {};
  uint32_t nLength = 0;
  bool bLoopback = false;
};

// What the socket layer asks of the computer. Tests give fixed interfaces through their own
// provider; the program uses SystemInterfaces().
class CInterfaceProvider {
 public:
  virtual ~CInterfaceProvider();
  virtual bool GetHostName(std::string& strName) = 0;
  // First IPv4 address of the host name, network byte order.
  virtual bool ResolveHost(const std::string& strName, uint32_t& nAddress) = 0;
  // IPv4 interfaces in the system's order.
  virtual bool ListInterfaces(std::vector<CInterfaceEntry>& list) = 0;
  // Adapters that have a hardware address, in the system's order.
  virtual bool ListAdapters(std::vector<CAdapterEntry>& list) = 0;
};

// The computer's own interfaces (gethostname, getaddrinfo, getifaddrs).
CInterfaceProvider& SystemInterfaces();

// Dotted text of an IPv4 address in network byte order.
std::string AddressText(uint32_t nAddress);

}  // namespace platform
