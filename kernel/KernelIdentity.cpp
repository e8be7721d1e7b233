/*
 * Copies the product record's values into a plain struct that holds its own strings and numbers.
 */
#include "kernel/KernelIdentity.h"

#include "kernel/Package.h"

CKernelIdentity CKernelIdentity::FromPackage(const CPackage& package) {
  CKernelIdentity own;
  own.nComputerId = static_cast<int64_t>(package.GetComputerId());
  own.nProcessId = package.GetProcessId();
  own.nProductId = package.GetProductId();
  own.nAddress = package.GetAddress();
  own.nRole = package.GetRole();
  own.strDataFolder = package.GetPath(kFolderData);
  own.strHostName = package.GetHostName();
  own.nConnectionPort = static_cast<uint16_t>(package.GetConnectionPort(own.nRole, 255));
  // Fixed here, together with the broadcast address below; the connection and time ports come from
  // the product record.
  own.nDiscoveryPort = 5701;
  own.nBroadcastAddress = 0xFFFFFFFF;
  own.nTimePort = static_cast<uint16_t>(package.GetTimePort());
  return own;
}
