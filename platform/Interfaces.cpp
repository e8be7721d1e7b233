/*
 * Turns the system's view of the host into the plain records of the header. Both list calls walk
 * the getifaddrs chain, which has a node per address rather than per interface: ListInterfaces
 * picks the AF_INET nodes and ListAdapters the AF_PACKET ones, so one card can appear in both
 * under the same name. Results are appended to the caller's list, which is not cleared first.
 * Addresses stay in network byte order all the way to AddressText.
 */
#include "platform/Interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace platform {

CInterfaceProvider::~CInterfaceProvider() = default;

namespace {

// Maps bit by bit because the record's values differ from the system's: an up loopback interface
// with IFF_UP (0x1) and IFF_LOOPBACK (0x8) becomes 0x01 | 0x04 = 0x05. System flags without a
// counterpart are dropped.
uint32_t FlagsOf(unsigned int nSystemFlags) {
  uint32_t n = 0;
  if (nSystemFlags & IFF_UP) n |= kInterfaceUp;
  if (nSystemFlags & IFF_BROADCAST) n |= kInterfaceBroadcast;
  if (nSystemFlags & IFF_LOOPBACK) n |= kInterfaceLoopback;
  if (nSystemFlags & IFF_POINTOPOINT) n |= kInterfacePointToPoint;
  if (nSystemFlags & IFF_MULTICAST) n |= kInterfaceMulticast;
  return n;
}

// Gives 0 for a null pointer or another address family, so a missing netmask needs no check by the
// caller. Copying the bytes avoids reading a sockaddr through a pointer of another type.
uint32_t Ipv4Of(const sockaddr* pAddr) {
  if (!pAddr || pAddr->sa_family != AF_INET) return 0;
  sockaddr_in in{};
  std::memcpy(&in, pAddr, sizeof in);
  return in.sin_addr.s_addr;
}

class CSystemInterfaceProvider : public CInterfaceProvider {
 public:
  bool GetHostName(std::string& strName) override {
    char sz[256] = {};
    // Offering one byte less than the buffer keeps the last zero in place, so a truncated name
    // still ends.
    if (gethostname(sz, sizeof sz - 1) != 0) return false;
    strName = sz;
    return true;
  }

  bool ResolveHost(const std::string& strName, uint32_t& nAddress) override {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* pResult = nullptr;
    if (getaddrinfo(strName.c_str(), nullptr, &hints, &pResult) != 0 || !pResult) return false;
    nAddress = Ipv4Of(pResult->ai_addr);
    freeaddrinfo(pResult);
    return true;
  }

  bool ListInterfaces(std::vector<CInterfaceEntry>& list) override {
    ifaddrs* pList = nullptr;
    if (getifaddrs(&pList) != 0) return false;
    for (ifaddrs* p = pList; p; p = p->ifa_next) {
      if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET) continue;
      CInterfaceEntry entry;
      entry.strName = p->ifa_name ? p->ifa_name : "";
      entry.nAddress = Ipv4Of(p->ifa_addr);
      entry.nNetmask = Ipv4Of(p->ifa_netmask);
      entry.nFlags = FlagsOf(p->ifa_flags);
      // An interface without a broadcast address (loopback, point-to-point) gets the one of
      // its subnet, so that a broadcast on it stays on that subnet.
      entry.nBroadcast = (p->ifa_flags & IFF_BROADCAST) && p->ifa_broadaddr
                             ? Ipv4Of(p->ifa_broadaddr)
                             : (entry.nAddress | ~entry.nNetmask);
      list.push_back(entry);
    }
    freeifaddrs(pList);
    return true;
  }

  bool ListAdapters(std::vector<CAdapterEntry>& list) override {
    ifaddrs* pList = nullptr;
    if (getifaddrs(&pList) != 0) return false;
    for (ifaddrs* p = pList; p; p = p->ifa_next) {
      if (!p->ifa_addr || p->ifa_addr->sa_family != AF_PACKET) continue;
      sockaddr_ll ll{};
      std::memcpy(&ll, p->ifa_addr, sizeof ll);
      if (ll.sll_halen == 0) continue;
      CAdapterEntry entry;
      entry.strName = p->ifa_name ? p->ifa_name : "";
      // Some link types have addresses longer than the 8 bytes kept here, so the length is cut
      // before the copy; an Ethernet address gives 6.
      entry.nLength = std::min<uint32_t>(ll.sll_halen, sizeof entry.hardware);
      std::memcpy(entry.hardware, ll.sll_addr, entry.nLength);
      entry.bLoopback = (p->ifa_flags & IFF_LOOPBACK) != 0;
      list.push_back(entry);
    }
    freeifaddrs(pList);
    return true;
  }
};

}  // namespace

CInterfaceProvider& SystemInterfaces() {
  static CSystemInterfaceProvider provider;
  return provider;
}

std::string AddressText(uint32_t nAddress) {
  in_addr in{};
  in.s_addr = nAddress;
  char sz[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &in, sz, sizeof sz);
  return sz;
}

}  // namespace platform
