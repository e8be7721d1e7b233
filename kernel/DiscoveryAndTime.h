#pragma once
#include <cstdint>

class CKernelThread;
class CKernelServices;
class CKernelConfig;
class CPackage;
class CUDPServer;
class CTimeServer;
struct CKernelIdentity;

// Configuration keys of server discovery and the time service (root "Kernel"). Addresses are
// dotted IPv4 texts; a value that does not parse is logged ("configerror") and the default
// used.
namespace discoverykeys {
// Defaults of the ports and the broadcast address: the identity's (5701, 255.255.255.255 and
// the product's time port for the program).
constexpr const char* kDiscoveryPort = "DiscoveryPort";
constexpr const char* kDiscoveryBind = "DiscoveryBindAddress";       // default 0.0.0.0
constexpr const char* kDiscoveryBroadcast = "DiscoveryBroadcast";
constexpr const char* kDiscoveryMaxServers = "DiscoveryMaxServers";  // default 1024
constexpr const char* kTimePort = "TimeServicePort";
constexpr const char* kTimeBind = "TimeServiceBindAddress";          // default 0.0.0.0
constexpr const char* kTimeTimeout = "TimeServiceTimeout";           // ms, default 5000
}  // namespace discoverykeys

// What the kernel start-up keeps of the two services.
struct CDiscoveryAndTime {
  CUDPServer* pDiscovery = nullptr;  // owned by the service list
  CTimeServer* pTimeServer = nullptr;
};

// Builds server discovery (every role, at CKernelServices::kOrderDiscovery) and the time
// service (started in role 0 only, at kOrderTimeService; its client serves every role) from
// the configuration, enters them in the service list, and gives the kernel:
// - MSG_DISCOVER_NOW: a discovery query on the receive thread's next turn;
// - MSG_TIMER_TICK from the own timer service: with a time source, the clock is synchronised
//   with it and MSG_HOST_CLOCK_SYNCED posted (without one the tick is ignored);
// - the clock synchronisation hook that the link handling calls when a link to a server of
//   the own product on another computer opens.
// Runs on the host's thread while the kernel is built, before its thread starts.
CDiscoveryAndTime AddDiscoveryAndTime(CKernelThread& kernel, CKernelServices& services, const CKernelConfig& config,
                                      const CKernelIdentity& own, CPackage* pPackage);
