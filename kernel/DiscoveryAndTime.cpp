/*
 * Turns the discovery and time settings into two running parts of the kernel. A settings reader
 * supplies each value or its default, the servers are built from those values, and the service
 * list takes ownership of both inside a small adapter. Message handlers and the clock hook then
 * reach the servers through plain pointers taken before the ownership moved. The list therefore
 * has to keep the services for as long as the kernel can run a handler or the hook.
 */
#include "kernel/DiscoveryAndTime.h"

#include <memory>
#include <string>

#include "foundation/NumberText.h"
#include "kernel/KernelConfig.h"
#include "kernel/KernelIdentity.h"
#include "kernel/KernelInfo.h"
#include "kernel/KernelLinks.h"
#include "kernel/KernelServices.h"
#include "kernel/KernelThread.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"
#include "kernel/Package.h"
#include "kernel/TimeServer.h"
#include "kernel/UDPServer.h"
#include "platform/AddressFilter.h"

namespace {

constexpr uint8_t kDiscoveryPriorityError = 50;

// A service of the list that owns its server: Start(failure text) and Stop.
template <class TServer>
class COwnedService : public CKernelService {
 public:
  COwnedService(const char* pszName, std::unique_ptr<TServer> pServer)
      : m_strName(pszName), m_pServer(std::move(pServer)) {}
  std::string GetName() const override { return m_strName; }
  // The text that the server fills in is the whole outcome handed to the service list; an empty
  // text means that the server reported no failure.
  std::string Start() override {
    std::string strFailure;
    m_pServer->Start(strFailure);
    return strFailure;
  }
  void Stop() override { m_pServer->Stop(); }

 private:
  std::string m_strName;
  std::unique_ptr<TServer> m_pServer;
};

// Reads one setting; a value that does not parse keeps the default and is logged.
class CSettingsReader {
 public:
  // Both references are kept, so a reader must not outlive the configuration or the kernel; here
  // it lives only for the length of AddDiscoveryAndTime.
  CSettingsReader(const CKernelConfig& config, CKernelThread& kernel) : m_Config(config), m_Kernel(kernel) {}

  // bReport false: another service owns the key and reports its faults.
  int64_t Number(const char* pszKey, int64_t nDefault, int64_t nMin, int64_t nMax, bool bReport = true) {
    // A missing key gives the default silently. A value outside the range is refused like one that
    // does not parse, and is not clamped: with the range 0 to 65535, "70000" is logged and the
    // default used. The default itself is not checked against the range.
    std::string strText;
    if (!m_Config.GetValue(pszKey, strText, std::string())) return nDefault;
    int64_t nValue = 0;
    if (ParseInt64(strText, nValue) && nValue >= nMin && nValue <= nMax) return nValue;
    if (bReport) Refuse(pszKey, strText);
    return nDefault;
  }

  uint32_t Address(const char* pszKey, uint32_t nDefault) {
    std::string strText;
    if (!m_Config.GetValue(pszKey, strText, std::string())) return nDefault;
    uint32_t nAddress = 0;
    // The default is returned on a failed parse, never whatever the parser may have left in
    // nAddress.
    if (platform::CAddressFilter::ParseAddress(strText, nAddress)) return nAddress;
    Refuse(pszKey, strText);
    return nDefault;
  }

 private:
  void Refuse(const char* pszKey, const std::string& strText) {
    // At most 40 characters of the value are quoted, so that a long setting cannot flood the log
    // line.
    m_Kernel.Log("configerror", std::string("Setting ") + pszKey + " is not valid: '" + strText.substr(0, 40) + "'",
                 kDiscoveryPriorityError);
  }

  const CKernelConfig& m_Config;
  CKernelThread& m_Kernel;
};

// Builds the description that discovery is constructed with. Without a package the netmask, link
// version, product name and version text keep the defaults of CKernelInfo.
CKernelInfo DescribeSelf(const CKernelIdentity& own, const CPackage* pPackage, uint16_t nConnectionPort) {
  CKernelInfo self;
  self.m_strHostName = own.strHostName;
  self.m_nPort = nConnectionPort;
  self.m_nAddress = own.nAddress;
  self.m_nComputerId = own.nComputerId;
  self.m_nProductId = own.nProductId;
  self.m_nRole = own.nRole;
  self.m_nMessageVersion = kMessageVersionWord;
  if (pPackage) {
    self.m_nNetmask = pPackage->GetNetmask();
    self.m_nLinkVersion = pPackage->GetPlatformVersion();
    self.m_strProductName = pPackage->GetProductName();
    self.m_strVersionText = pPackage->GetVersionText();
  }
  return self;
}

// Module 0 stands for the kernel itself, so the process and computer ids must match as well:
// module 0 of another process or computer is not this kernel.
bool IsOwnKernel(const CModuleAddress& from, const CKernelIdentity& own) {
  return from.nModuleId == 0 && from.nProcessId == own.nProcessId && from.nComputerId == own.nComputerId;
}

}  // namespace

CDiscoveryAndTime AddDiscoveryAndTime(CKernelThread& kernel, CKernelServices& services, const CKernelConfig& config,
                                      const CKernelIdentity& own, CPackage* pPackage) {
  namespace keys = discoverykeys;
  CSettingsReader read(config, kernel);

  CUDPServerSettings discovery;
  // The upper limit of 65535 keeps a configured value intact through the cast to 16 bits.
  discovery.nPort = static_cast<uint16_t>(read.Number(keys::kDiscoveryPort, own.nDiscoveryPort, 0, 65535));
  // The field's own initial value is passed as the default, so an absent key leaves it as the
  // settings type defines it.
  discovery.nBindAddress = read.Address(keys::kDiscoveryBind, discovery.nBindAddress);
  discovery.nBroadcastAddress = read.Address(keys::kDiscoveryBroadcast, own.nBroadcastAddress);
  discovery.nMaxServers =
      static_cast<uint32_t>(read.Number(keys::kDiscoveryMaxServers, discovery.nMaxServers, 1, 1000000));

  CTimeServerSettings time;
  time.nPort = static_cast<uint16_t>(read.Number(keys::kTimePort, own.nTimePort, 0, 65535));
  time.nBindAddress = read.Address(keys::kTimeBind, time.nBindAddress);
  time.nTimeoutMillis = read.Number(keys::kTimeTimeout, time.nTimeoutMillis, 100, 120000);

  // Answers name the connection service's port as that service is configured.
  const auto nConnectionPort =
      static_cast<uint16_t>(read.Number(CKernelLinks::kKeyPort, own.nConnectionPort, 0, 65535, false));

  CDiscoveryAndTime result;
  auto pDiscovery =
      std::make_unique<CUDPServer>(&kernel, DescribeSelf(own, pPackage, nConnectionPort), discovery);
  auto pTimeServer = std::make_unique<CTimeServer>(pPackage, time);
  // The plain pointers are taken here because the moves below leave both unique_ptr variables
  // null.
  result.pDiscovery = pDiscovery.get();
  result.pTimeServer = pTimeServer.get();
  services.Add(CKernelServices::kOrderDiscovery, CKernelServices::kAllRoles,
               std::make_unique<COwnedService<CUDPServer>>("Server discovery", std::move(pDiscovery)));
  // The role mask limits where the time service is started, not where the object is needed: the
  // clock hook below uses it in every role, so the list must own it in every role.
  services.Add(CKernelServices::kOrderTimeService, CKernelServices::RoleBit(kRoleDataServer),
               std::make_unique<COwnedService<CTimeServer>>("Time service", std::move(pTimeServer)));

  // The handlers capture these pointers by value; a reference to result would dangle once this
  // function returns.
  CUDPServer* pUdp = result.pDiscovery;
  CTimeServer* pTime = result.pTimeServer;
  kernel.SetHandler(MSG_DISCOVER_NOW, [pUdp](std::unique_ptr<CMessage>) { pUdp->RequestQuery(); });
  // The identity is copied into the handler, since the caller's object need not live as long as
  // the kernel does. The kernel is captured by reference because it holds the handler itself.
  kernel.SetHandler(MSG_TIMER_TICK, [&kernel, own](std::unique_ptr<CMessage> pTick) {
    if (!IsOwnKernel(pTick->m_From, own) || !kernel.HasTimeSource()) return;
    kernel.SyncClock(kernel.GetTimeSource());
  });
  kernel.SetClockSync([pTime](uint32_t nAddress) { return pTime->SyncClock(nAddress); });
  return result;
}
