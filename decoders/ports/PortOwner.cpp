/*
 * Supplies the default behaviour of the port owner's hooks by forwarding each to the kernel, the
 * serial port table or the module's log.
 */
#include "decoders/ports/PortOwner.h"

#include "kernel/Package.h"
#include "platform/SerialPort.h"

bool CPortOwner::GetPortSetting(const std::string& strKey, std::string& strValue) {
  // Read into a local because the kernel call is given a default of its own; strValue changes only
  // on success.
  std::string strText;
  if (!KernelGetSetting(strKey, strText, std::string())) return false;
  strValue = strText;
  return true;
}

bool CPortOwner::SetPortSetting(const std::string& strKey, const std::string& strValue) {
  return KernelSetSetting(strKey, strValue);
}

std::string CPortOwner::GetSerialDevice(uint8_t nComPort) const { return platform::CSerialPort::DevicePath(nComPort); }

int64_t CPortOwner::GetLocalCounter() const { return CPackage::GetLocalCounter(); }

void CPortOwner::LogFrom(uint32_t /*nAddress*/, const std::string& strLabel, const std::string& strText,
                         uint8_t nPriority, uint32_t nUserValue) {
  Log(strLabel, strText, nPriority, nUserValue);
}
