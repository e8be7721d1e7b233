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
  return own;
}
