#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "kernel/LinkProtocol.h"

class CKernelConfig;
class CKernelServices;
class CKernelThread;
class CMessage;
class CProcessLink;
class CSocketListener;
class CSocketPair;
struct CListenerSettings;

// The kernel's link management: the connection service as a kernel service, and the kernel's
// handlers of the connection messages (MSG_LINK_ACCEPTED to MSG_LINK_OPEN_FAILED and
// MSG_PEER_KERNEL_INFO). They create the computer, process and link objects for peers, open
// outgoing links, exchange kernel information with each new peer, keep the link counts, the
// time source and the log target, and tell the host and the local modules about links that
// come up, fail or close.
//
// The connection service listens from the start of the services but takes no peer before the
// first MSG_START_ALL_MODULES has been handled: by then the host has registered every module
// and their starts are queued ahead of anything a link can bring, so a console's request that
// comes at once is held by its module's container and answered, never dropped because its
// module was not registered yet.
//
// What a peer may do here, and what it may not:
// - The connection notices come only from this process; a peer's is dropped.
// - MSG_PEER_KERNEL_INFO describes only the sending link's own computer and process.
// - What a peer can make here through its link is capped per link and released when the link
//   closes: timer subscriptions, hot-key claims, error reports (each a file; its texts are cut
//   and escaped) and module records.
// - Kernel commands from a peer (shutdown, language, root, appliance mode, stopping or starting
//   all modules) are logged with the peer's address and refused when "PeerCommands" is
//   "refuse"; otherwise they are honoured only from a link whose address is in
//   "PeerCommandsAllow" (by default this computer and the networks of its own interfaces).
//   The address is always the link's socket's, never one found by the computer id the peer
//   claims; the link stamps it, with the verdict, on every message it reads.
// - Only a peer that "PeerCommandsAllow" admits becomes the log target.
//
// Settings, keys of the kernel's configuration file: "ConnectionPort" (default 51650 + role +
// 4 x product id), "ConnectionAddress" (bind address, default every local address),
// "ConnectionAllow" (allow-list of peer addresses, default everyone), "MaxLinks" (64; also the
// handshakes under way at once), "LinkHandshakesPerAddress" (handshakes under way from one
// address, 4), "MaxLinkFrame" (bytes, 268435456), "LinkTurnMs" (the reader's turn, 1000),
// "LinkHandshakeMs" (connect and handshake, 5000), "LinkSendTimeoutMs" (30000),
// "LinkSendBound" (bytes waiting for one peer, 67108864), "LinkFileTotal" (bytes of File Server
// replies waiting on all links, 268435456),
// "PeerCommands" ("allow"), "PeerCommandsAllow" (allow-list as "ConnectionAllow"; empty or
// missing: this computer and its networks; one that does not read: this computer only).
//
// Built on the host's thread with the kernel before its thread starts; the handlers run on
// the kernel thread. The kernel, the services and the configuration must outlive it.
class CKernelLinks {
 public:
  static constexpr const char* kKeyPort = "ConnectionPort";
  static constexpr const char* kKeyBindAddress = "ConnectionAddress";
  static constexpr const char* kKeyAllow = "ConnectionAllow";
  static constexpr const char* kKeyMaxLinks = "MaxLinks";
  static constexpr const char* kKeyMaxFrame = "MaxLinkFrame";
  static constexpr const char* kKeySendBound = "LinkSendBound";
  static constexpr const char* kKeyFileTotal = "LinkFileTotal";
  static constexpr const char* kKeyTurn = "LinkTurnMs";
  static constexpr const char* kKeyHandshake = "LinkHandshakeMs";
  static constexpr const char* kKeySendTimeout = "LinkSendTimeoutMs";
  static constexpr const char* kKeyPeerCommands = "PeerCommands";
  static constexpr const char* kKeyPeerCommandsAllow = "PeerCommandsAllow";
  static constexpr const char* kKeyHandshakesPerAddress = "LinkHandshakesPerAddress";

  // Per link.
  static constexpr size_t kMaxPeerTimers = 32;
  static constexpr size_t kMaxPeerHotKeys = 16;
  static constexpr uint32_t kMaxPeerErrorReports = 32;
  static constexpr size_t kMaxPeerModules = 256;
  // Each text of a peer's error report, before escaping.
  static constexpr size_t kMaxReportText = 16384;

  CKernelLinks(CKernelThread& kernel, CKernelServices& services, const CKernelConfig& config);
  ~CKernelLinks();
  CKernelLinks(const CKernelLinks&) = delete;
  CKernelLinks& operator=(const CKernelLinks&) = delete;

  // The connection service (owned by the services); null in the console role.
  CSocketListener* GetListener() const { return m_pListener; }

  // Kernel handlers.
  void OnIncomingConnection(std::unique_ptr<CMessage> pMessage);
  void OnOpenConnection(std::unique_ptr<CMessage> pMessage);
  void OnConnectionEstablished(std::unique_ptr<CMessage> pMessage);
  void OnConnectionClosed(std::unique_ptr<CMessage> pMessage);
  void OnCloseConnection(std::unique_ptr<CMessage> pMessage);
  void OnCloseAllConnections(std::unique_ptr<CMessage> pMessage);
  void OnStopListening(std::unique_ptr<CMessage> pMessage);
  void OnConnectionOpened(std::unique_ptr<CMessage> pMessage);
  void OnConnectionFailed(std::unique_ptr<CMessage> pMessage);
  void OnPeerKernelInfo(std::unique_ptr<CMessage> pMessage);

 private:
  // What one link's peer holds here.
  struct SPeerUse {
    uint32_t nProcessId = 0;
    int64_t nComputerId = 0;
    std::set<std::pair<uint16_t, int64_t>> timers;    // (module, user value)
    std::set<std::pair<uint16_t, uint32_t>> hotKeys;  // (module, key code)
    uint32_t nErrorReports = 0;
    bool bCounted = false;  // in a link count
    bool bRemote = false;
    bool bLimitLogged = false;
  };
  using Handler = std::function<void(std::unique_ptr<CMessage>)>;

  void ReadSettings(const CKernelConfig& config, CListenerSettings& listener);
  void Wrap(uint16_t nId, std::function<void(std::unique_ptr<CMessage>, const Handler&)> wrapper);
  // The live link that the message came through; null for one from this process or a peer
  // without a live link.
  CProcessLink* LinkOf(const CMessage& message) const;
  SPeerUse& UseOf(CProcessLink& link);
  void LimitReached(SPeerUse& use, CProcessLink& link, const char* pszWhat);
  void ReleasePeerUse(uint32_t nHandle);

  void GateTimer(std::unique_ptr<CMessage> pMessage, const Handler& inner);
  void GateHotKey(std::unique_ptr<CMessage> pMessage, const Handler& inner);
  void GateErrorReport(std::unique_ptr<CMessage> pMessage, const Handler& inner);
  void GateModuleAnnounce(std::unique_ptr<CMessage> pMessage, const Handler& inner);
  void GatePeerCommand(std::unique_ptr<CMessage> pMessage, const Handler& inner);

  void SendShortLinkNotice(uint16_t nId, const CLinkRecord& record);
  // "connectionrefused", once per address and minute with the connection service's refusals
  // (those between counted).
  void LogRefusal(uint32_t nAddress, const std::string& strWhy);
  // The peer a message came from: its link's address and its process.
  static std::string PeerText(const CMessage& message);

  CKernelThread& m_Kernel;
  CSocketListener* m_pListener = nullptr;
  std::string m_strSettingsFailure;  // a bad listener setting: the service does not start
  std::string m_strSettingsReport;   // a bad setting that is told when the service starts
  bool m_bRefusePeerCommands = false;
  std::map<uint32_t, SPeerUse> m_PeerUse;  // by link handle
  Handler m_TimerInner;                    // for releasing a peer's subscriptions
  Handler m_HotKeyInner;
};
