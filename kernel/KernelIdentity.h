#pragma once
#include <cstdint>
#include <string>

class CPackage;

// Who this kernel is: the own computer, process and product, the own address and role, and
// the data folder that holds the module settings. The program takes it from its product
// record; tests give their own so that several kernels can run in one test program.
struct CKernelIdentity {
  int64_t nComputerId = 0;
  uint32_t nProcessId = 0;
  uint8_t nProductId = 0;
  uint32_t nAddress = 0;    // IPv4 address as the socket layer gives it
  uint32_t nRole = 0;
  std::string strDataFolder;  // ends with '/'; empty: settings are neither read nor written
  std::string strHostName;    // sent to linked peers
  uint16_t nConnectionPort = 0;  // the connection service's; 0 lets the system pick one

  // Where the network services listen and broadcast unless the configuration says otherwise.
  // FromPackage gives the product's ports; an identity made by hand (tests) gets ports that
  // the system picks and broadcasts that stay on this computer.
  uint16_t nDiscoveryPort = 0;
  uint32_t nBroadcastAddress = 0xFFFFFF7F;  // 127.255.255.255, network byte order
  uint16_t nTimePort = 0;

  static CKernelIdentity FromPackage(const CPackage& package);
};
