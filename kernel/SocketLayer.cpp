// The product record's network identity: host name, the interface that carries the host's
// address, and the computer id.
#include <arpa/inet.h>

#include <cstdio>
#include <vector>

#include "kernel/Package.h"
#include "platform/Interfaces.h"

namespace {

// A hardware address that names one computer: not a loopback adapter's and not all zeros.
bool IsUsableAdapter(const platform::CAdapterEntry& adapter) {
  if (adapter.bLoopback) return false;
  for (uint32_t i = 0; i < adapter.nLength; ++i) {
    if (adapter.hardware[i] != 0) return true;
  }
  return false;
}

// Without a usable adapter the id comes from the host name, so that it stays the same on
// every start and differs between computers. It is marked as a locally administered address
// (bit 1 of the first byte) and so is never 0, which means "own computer" in routing.
uint64_t ComputerIdFromHost(const std::string& strHost) {
  uint64_t nHash = 0xCBF29CE484222325ull;  // FNV-1a
  for (unsigned char c : strHost) {
    nHash ^= c;
    nHash *= 0x100000001B3ull;
  }
  return (nHash & 0x0000FFFFFFFFFFFCull) | 0x02;
}

}  // namespace

bool CPackage::StartSocketLayer() { return StartSocketLayer(platform::SystemInterfaces()); }

bool CPackage::StartSocketLayer(platform::CInterfaceProvider& provider) {
  std::string strHost;
  if (!provider.GetHostName(strHost)) return false;
  m_strHostName = strHost;
  uint32_t nHostAddress = 0;
  if (!provider.ResolveHost(strHost, nHostAddress)) return false;

  std::vector<platform::CInterfaceEntry> interfaces;
  if (!provider.ListInterfaces(interfaces)) {
    std::fprintf(stderr, "Failed to list the network interfaces.\n");
    return false;
  }
  // The interface that carries the host's address; without one the last listed stays.
  for (const platform::CInterfaceEntry& entry : interfaces) {
    m_nBroadcast = entry.nBroadcast;
    m_nNetmask = entry.nNetmask;
    m_nAddress = entry.nAddress;
    m_nInterfaceFlags = entry.nFlags;
    if (entry.nAddress == nHostAddress) break;
  }

  m_nComputerId = 0;
  std::vector<platform::CAdapterEntry> adapters;
  if (provider.ListAdapters(adapters)) {
    for (const platform::CAdapterEntry& adapter : adapters) {
      if (!IsUsableAdapter(adapter)) continue;
      // The hardware address read as a little-endian number: its first byte is the lowest.
      for (uint32_t i = 0; i < adapter.nLength && i < 8; ++i) {
        m_nComputerId |= static_cast<uint64_t>(adapter.hardware[i]) << (8 * i);
      }
      break;
    }
  }
  if (m_nComputerId == 0) m_nComputerId = ComputerIdFromHost(m_strHostName);
  return true;
}

std::string CPackage::GetAddressText() const { return platform::AddressText(m_nAddress); }
std::string CPackage::GetNetmaskText() const { return platform::AddressText(m_nNetmask); }
std::string CPackage::GetBroadcastText() const { return platform::AddressText(m_nBroadcast); }

bool CPackage::IsInSubnet(uint32_t nAddress) const {
  const uint32_t nMask = ntohl(m_nNetmask);
  return (ntohl(nAddress) & nMask) == (ntohl(m_nAddress) & nMask);
}

bool CPackage::IsSubnetBroadcast(uint32_t nAddress) const {
  const uint32_t nHostBits = ~ntohl(m_nNetmask);
  return (ntohl(nAddress) & nHostBits) == nHostBits;
}
