/*
 * Connects the kernel's message loop to its links with other processes. The listener, the link
 * table and the link objects report by message; the handlers here turn those into computer and
 * process records, notices to the host and local modules, and log lines. Gates wrapped around
 * handlers that were set earlier let this process's messages pass and check those of peers first.
 * What a peer uses is booked under its link's handle, which bounds it and lets it be released when
 * the link closes.
 */
#include "kernel/KernelLinks.h"

#include <cstdio>

#include "foundation/XmlEscape.h"
#include "kernel/KernelConfig.h"
#include "kernel/KernelObserver.h"
#include "kernel/KernelServices.h"
#include "kernel/KernelThread.h"
#include "kernel/MessageIds.h"
#include "kernel/ModuleContainer.h"
#include "kernel/Package.h"
#include "kernel/SocketListener.h"
#include "kernel/SocketPair.h"
#include "platform/AddressFilter.h"
#include "platform/Interfaces.h"

namespace {

using std::placeholders::_1;

constexpr uint8_t kPriorityInfo = 100;
constexpr uint8_t kPriorityError = 50;

// The connection service as an entry of the kernel's service list; it owns the listener.
class CListenerService : public CKernelService {
 public:
  CListenerService(std::unique_ptr<CSocketListener> pListener, const std::string& strSettingsFailure,
                   std::function<void()> fnStarting)
      : m_pListener(std::move(pListener)),
        m_strSettingsFailure(strSettingsFailure),
        m_fnStarting(std::move(fnStarting)) {}
  std::string GetName() const override { return "Connection service"; }
  std::string Start() override {
    // The log runs by now: what the settings had to say can be said.
    if (m_fnStarting) m_fnStarting();
    // A port, bind address or allow list that does not read ends the start here, before the
    // listener is touched. The text takes the same way out as a failure of the listener itself.
    if (!m_strSettingsFailure.empty()) return m_strSettingsFailure;
    std::string strFailure;
    m_pListener->Start(strFailure);
    return strFailure;
  }
  void Stop() override { m_pListener->Stop(); }

 private:
  std::unique_ptr<CSocketListener> m_pListener;
  std::string m_strSettingsFailure;
  std::function<void()> m_fnStarting;
};

std::string Dotted(uint32_t nAddress) { return platform::AddressText(nAddress); }

// This computer and the networks of its interfaces, as an allow-list text; only this computer
// when bLocalOnly.
std::string OwnNetworks(uint32_t nOwnAddress, bool bLocalOnly) {
  // Loopback goes in first, so the list still admits this computer when the interfaces cannot be
  // listed and the function returns early.
  std::string strList = "127.0.0.0/8";
  if (nOwnAddress) strList += " " + Dotted(nOwnAddress);
  std::vector<platform::CInterfaceEntry> interfaces;
  if (!platform::SystemInterfaces().ListInterfaces(interfaces)) return strList;
  for (const platform::CInterfaceEntry& entry : interfaces) {
    if (!(entry.nFlags & platform::kInterfaceUp) || entry.nAddress == 0) continue;
    int nPrefix = bLocalOnly ? 32 : __builtin_popcount(entry.nNetmask);
    strList += " " + Dotted(entry.nAddress) + "/" + std::to_string(nPrefix);
  }
  return strList;
}

// A setting as a positive number; the default when it is missing, empty or not positive.
int64_t PositiveSetting(const CKernelConfig& config, const char* pszKey, int64_t nDefault) {
  std::string strValue;
  // ParseLeadingNumber gives 0 for text without leading digits and for an overflow, so both end at
  // the default: "250ms" is 250, while "-5" and "3000000000" give nDefault. The largest value a
  // setting can take is therefore 2147483647.
  if (!config.GetValue(pszKey, strValue, std::string()) || strValue.empty()) return nDefault;
  const int32_t n = CKernelConfig::ParseLeadingNumber(strValue);
  return n > 0 ? n : nDefault;
}

// A peer's report text as element text of the report file: cut, escaped, without the control
// characters that XML cannot carry.
std::string ReportElement(const char* pszName, std::string strText) {
  // Cut before escaping, so that the cut cannot fall inside an entity such as "&amp;". The escaped
  // text may be longer than kMaxReportText.
  if (strText.size() > CKernelLinks::kMaxReportText) strText.resize(CKernelLinks::kMaxReportText);
  for (char& c : strText) {
    // Compared as unsigned because plain char may be signed: the UTF-8 byte 0xC3 would then be
    // -61, fall below 0x20 and be replaced by '?'.
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 && c != '\t' && c != '\r' && c != '\n') c = '?';
  }
  return std::string("<") + pszName + ">" + XmlEscape(strText) + "</" + pszName + ">\r\n";
}

}  // namespace

// Must run after the handlers it wraps have been set, since Wrap passes over an id that has none.
// ReadSettings comes first because Configure is given both the link settings and the listener
// settings that it fills.
CKernelLinks::CKernelLinks(CKernelThread& kernel, CKernelServices& services, const CKernelConfig& config)
    : m_Kernel(kernel) {
  CListenerSettings listener;
  ReadSettings(config, listener);
  // Links are taken once the host has registered the modules and asked to start them (below).
  listener.bHoldPeers = true;
  // Every role but the console's listens.
  if (kernel.GetIdentity().nRole != kRoleConsole) {
    auto pListener = std::make_unique<CSocketListener>(&kernel);
    pListener->Configure(kernel.GetLinkTable().GetSettings(), listener);
    // The service entry owns the listener from the next statement on; this pointer is borrowed and
    // holds only while the service list keeps that entry. In the console role it stays null, which
    // the handlers below test for.
    m_pListener = pListener.get();
    services.Add(CKernelServices::kOrderListener, CKernelServices::kAllRoles & ~CKernelServices::RoleBit(kRoleConsole),
                 std::make_unique<CListenerService>(std::move(pListener), m_strSettingsFailure, [this] {
                   if (!m_strSettingsReport.empty()) m_Kernel.Log("peerrequest", m_strSettingsReport, kPriorityError);
                 }));
  }

  // These handlers act only on messages of this process, so a peer cannot forge a link notice or
  // close other links. The exception is OnPeerKernelInfo, which is meant for peers and asks for a
  // live link instead.
  kernel.SetHandler(MSG_LINK_ACCEPTED, std::bind(&CKernelLinks::OnIncomingConnection, this, _1));
  kernel.SetHandler(MSG_OPEN_CONNECTION, std::bind(&CKernelLinks::OnOpenConnection, this, _1));
  kernel.SetHandler(MSG_LINK_READY, std::bind(&CKernelLinks::OnConnectionEstablished, this, _1));
  kernel.SetHandler(MSG_LINK_CLOSED, std::bind(&CKernelLinks::OnConnectionClosed, this, _1));
  kernel.SetHandler(MSG_CLOSE_CONNECTION, std::bind(&CKernelLinks::OnCloseConnection, this, _1));
  kernel.SetHandler(MSG_CLOSE_ALL_CONNECTIONS, std::bind(&CKernelLinks::OnCloseAllConnections, this, _1));
  kernel.SetHandler(MSG_STOP_LISTENING, std::bind(&CKernelLinks::OnStopListening, this, _1));
  kernel.SetHandler(MSG_LINK_OPENED, std::bind(&CKernelLinks::OnConnectionOpened, this, _1));
  kernel.SetHandler(MSG_LINK_OPEN_FAILED, std::bind(&CKernelLinks::OnConnectionFailed, this, _1));
  kernel.SetHandler(MSG_PEER_KERNEL_INFO, std::bind(&CKernelLinks::OnPeerKernelInfo, this, _1));

  // Fetched before the gates go around them. ReleasePeerUse calls these directly: its cancels
  // carry the peer's address, and the gates would drop them once the peer's link is closing or
  // gone.
  m_TimerInner = kernel.GetHandler(MSG_TIMER_SUBSCRIBE);
  m_HotKeyInner = kernel.GetHandler(MSG_HOTKEY_REGISTER);
  Wrap(MSG_TIMER_SUBSCRIBE, std::bind(&CKernelLinks::GateTimer, this, _1, std::placeholders::_2));
  Wrap(MSG_HOTKEY_REGISTER, std::bind(&CKernelLinks::GateHotKey, this, _1, std::placeholders::_2));
  Wrap(MSG_ERROR_REPORT, std::bind(&CKernelLinks::GateErrorReport, this, _1, std::placeholders::_2));
  Wrap(MSG_MODULE_ANNOUNCE, std::bind(&CKernelLinks::GateModuleAnnounce, this, _1, std::placeholders::_2));
  // Every module is registered by the time the host asks to start them, and the starts are
  // queued here before any link exists: a peer's first request finds its module's container,
  // which holds it until the module runs.
  Wrap(MSG_START_ALL_MODULES, [this](std::unique_ptr<CMessage> pMessage, const Handler& inner) {
    inner(std::move(pMessage));
    if (m_pListener) m_pListener->TakePeers();
  });
  // MSG_START_ALL_MODULES gets its second wrapper here, and the later one lies outside. A peer's
  // start request that is refused therefore reaches neither the module start nor TakePeers.
  for (uint16_t nId : {MSG_SHUTDOWN_REQUEST, MSG_START_ALL_MODULES, MSG_STOP_ALL_MODULES, MSG_SELECT_LANGUAGE,
                       MSG_SET_REMOTE_ROOT, MSG_REMOTE_SHUTDOWN, MSG_SET_APPLIANCE_MODE})
    Wrap(nId, std::bind(&CKernelLinks::GatePeerCommand, this, _1, std::placeholders::_2));
}

// Takes no handler back. The handlers set in the constructor hold this pointer, so the kernel must
// not dispatch messages to them after this object is gone.
CKernelLinks::~CKernelLinks() = default;

// Fills the link table's settings in place and the listener's beside them. Problems are only
// stored, as the log does not run yet: m_strSettingsFailure keeps the connection service from
// starting, while m_strSettingsReport is logged and the service starts all the same.
void CKernelLinks::ReadSettings(const CKernelConfig& config, CListenerSettings& listener) {
  const CKernelIdentity& own = m_Kernel.GetIdentity();
  CLinkSettings& link = m_Kernel.GetLinkTable().GetSettings();
  link.nLinkVersion = kLinkProtocolVersion;
  link.nProductId = own.nProductId;
  link.nRole = own.nRole;
  link.nComputerId = own.nComputerId;
  link.nProcessId = own.nProcessId;
  link.nAddress = own.nAddress;
  link.strHostName = own.strHostName;
  // Each value already in the settings is passed as its own default, so a missing or unusable key
  // leaves it unchanged.
  link.nTurnMillis = PositiveSetting(config, kKeyTurn, link.nTurnMillis);
  link.nHandshakeMillis = PositiveSetting(config, kKeyHandshake, link.nHandshakeMillis);
  link.nSendStallMillis = PositiveSetting(config, kKeySendTimeout, link.nSendStallMillis);
  link.nMaxFrame = static_cast<uint32_t>(PositiveSetting(config, kKeyMaxFrame, link.nMaxFrame));
  link.nSendBound = static_cast<uint64_t>(PositiveSetting(config, kKeySendBound, static_cast<int64_t>(link.nSendBound)));
  link.nFileTotal = static_cast<uint64_t>(PositiveSetting(config, kKeyFileTotal, static_cast<int64_t>(link.nFileTotal)));
  link.nMaxLinks = static_cast<uint32_t>(PositiveSetting(config, kKeyMaxLinks, link.nMaxLinks));

  std::string strValue;
  config.GetValue(kKeyPeerCommands, strValue, "allow");
  // Only the exact text "refuse" turns every peer command down. With any other text, as with a
  // missing key, the address list below decides.
  m_bRefusePeerCommands = strValue == "refuse";
  std::string strBadEntry, strIgnored;
  config.GetValue(kKeyPeerCommandsAllow, strValue, std::string());
  // A text of nothing but separators, such as " ; ", counts as not configured and gives this
  // computer and the networks of its interfaces.
  if (strValue.find_first_not_of(" \t\r\n,;") == std::string::npos) {
    link.peerCommandsAllowed.Parse(OwnNetworks(own.nAddress, false), strIgnored);
  } else if (!link.peerCommandsAllowed.Parse(strValue, strBadEntry)) {
    // A list that does not read must not open the server to everyone.
    link.peerCommandsAllowed.Parse(OwnNetworks(own.nAddress, true), strIgnored);
    m_strSettingsReport = std::string(kKeyPeerCommandsAllow) + " has a bad entry '" + strBadEntry +
                          "'; only this computer may stop the server";
  }
  // Has to follow the reading of nMaxLinks above: as many handshakes may run at once as links are
  // allowed.
  listener.nMaxHandshakes = link.nMaxLinks;
  listener.nMaxHandshakesPerAddress =
      static_cast<uint32_t>(PositiveSetting(config, kKeyHandshakesPerAddress, listener.nMaxHandshakesPerAddress));

  listener.nPort = own.nConnectionPort;
  if (config.GetValue(kKeyPort, strValue, std::string()) && !strValue.empty()) {
    const int32_t nPort = CKernelConfig::ParseLeadingNumber(strValue);
    // Zero is accepted only when it is written as zeros. "0" lets the system pick a port; "abc"
    // and "99999999999" also parse to 0 but contain other characters and are refused, as is
    // "70000" for its size. "5000x" reads as 5000.
    if (nPort > 65535 || (nPort == 0 && strValue.find_first_not_of('0') != std::string::npos))
      m_strSettingsFailure = "Could not start the Socket Listener: " + std::string(kKeyPort) + " '" + strValue +
                             "' is no port";
    else
      listener.nPort = static_cast<uint16_t>(nPort);
  }
  // One failure text is kept, so a bad address replaces the message about a bad port, and a bad
  // allow list below replaces both. Any one of them is enough to keep the service from starting.
  if (config.GetValue(kKeyBindAddress, strValue, std::string()) && !strValue.empty() &&
      !platform::CAddressFilter::ParseAddress(strValue, listener.nBindAddress))
    m_strSettingsFailure = "Could not start the Socket Listener: " + std::string(kKeyBindAddress) + " '" + strValue +
                           "' is no IPv4 address";
  std::string strBad;
  // A bad entry here stops the service instead of narrowing the list, as is done for the peer
  // commands. Without the key the listener's filter stays as it was.
  if (config.GetValue(kKeyAllow, strValue, std::string()) && !listener.allowed.Parse(strValue, strBad))
    m_strSettingsFailure =
        "Could not start the Socket Listener: " + std::string(kKeyAllow) + " has a bad entry '" + strBad + "'";

}

// Puts the wrapper in the handler's place and hands it the handler found at this moment. Several
// wraps of one id nest, with the last one called first. A wrapper drops a message by not calling
// inner, and an id without a handler stays without one.
void CKernelLinks::Wrap(uint16_t nId, std::function<void(std::unique_ptr<CMessage>, const Handler&)> wrapper) {
  Handler inner = m_Kernel.GetHandler(nId);
  if (!inner) return;
  m_Kernel.SetHandler(nId, [wrapper = std::move(wrapper), inner](std::unique_ptr<CMessage> pMessage) {
    wrapper(std::move(pMessage), inner);
  });
}

std::string CKernelLinks::PeerText(const CMessage& message) {
  char sz[96];
  std::snprintf(sz, sizeof sz, "%s (process %X)", Dotted(message.m_Origin.nAddress).c_str(),
                message.m_From.nProcessId);
  return sz;
}

// Finds the live link behind a peer's message by the computer and process in its sender address.
// Null for this process, for an unknown computer or process and for a link that is closing; the
// gates drop a peer's message then, so nothing is booked that no later close would release.
CProcessLink* CKernelLinks::LinkOf(const CMessage& message) const {
  if (m_Kernel.IsFromThisProcess(message)) return nullptr;
  const CComputer* pComputer = m_Kernel.FindComputer(message.m_From.nComputerId);
  const CProcess* pProcess = pComputer ? pComputer->GetProcess(message.m_From.nProcessId) : nullptr;
  CProcessLink* pLink = pProcess ? pProcess->GetLink() : nullptr;
  return pLink && !pLink->IsClosing() ? pLink : nullptr;
}

// Makes the entry at the link's first use. The handle is the key, not the process, so a peer that
// connects again starts with fresh counts and the late close of its old link cannot release what
// the new one holds. The ids are kept because ReleasePeerUse needs them when the link itself may
// be gone.
CKernelLinks::SPeerUse& CKernelLinks::UseOf(CProcessLink& link) {
  SPeerUse& use = m_PeerUse[link.GetHandle()];
  use.nProcessId = link.GetPeerProcessId();
  use.nComputerId = link.GetPeerComputerId();
  return use;
}

void CKernelLinks::LimitReached(SPeerUse& use, CProcessLink& link, const char* pszWhat) {
  // One line for the life of a link, whatever the kind: after a refused timer, a refused hot key
  // of the same peer is not logged. This keeps a peer that repeats its requests from filling the
  // log.
  if (use.bLimitLogged) return;
  use.bLimitLogged = true;
  m_Kernel.Log("peerlimit",
               std::string("Refused more ") + pszWhat + " from " + Dotted(link.GetPeerAddress()) + " (process " +
                   std::to_string(link.GetPeerProcessId()) + ")",
               kPriorityError);
}

// Gives back the timers and hot keys a link still holds and forgets its entry. A handle without an
// entry, such as that of a peer which never asked for anything, is no error.
void CKernelLinks::ReleasePeerUse(uint32_t nHandle) {
  auto it = m_PeerUse.find(nHandle);
  if (it == m_PeerUse.end()) return;
  const SPeerUse& use = it->second;
  // Cancels in the peer's name, so the services take them as the peer's own.
  for (const auto& [nModuleId, nUserValue] : use.timers) {
    if (!m_TimerInner) break;
    auto pCancel = std::make_unique<CMessage>(MSG_TIMER_SUBSCRIBE, CModuleAddress(0, 0, 0));
    pCancel->m_From = CModuleAddress(nModuleId, use.nProcessId, use.nComputerId);
    // Same field order as GateTimer reads, with interval 0 as the cancel. A timer that module 7
    // holds under the value 3 is cancelled by a message from module 7 with 3 and 0.
    pCancel->WriteInt64(nUserValue).WriteUInt(0);
    m_TimerInner(std::move(pCancel));
  }
  for (const auto& [nModuleId, nKeyCode] : use.hotKeys) {
    if (!m_HotKeyInner) break;
    auto pRelease = std::make_unique<CMessage>(MSG_HOTKEY_REGISTER, CModuleAddress(0, 0, 0));
    pRelease->m_From = CModuleAddress(nModuleId, use.nProcessId, use.nComputerId);
    // The leading 0 marks a release, where a claim carries a nonzero value; the key code follows
    // as in GateHotKey.
    pRelease->WriteUInt(0).WriteUInt(nKeyCode);
    m_HotKeyInner(std::move(pRelease));
  }
  // Erased last, because use and the sets walked above live inside this entry.
  m_PeerUse.erase(it);
}

// Books a peer's subscription before the timer service sees it, so that the number stays bounded
// and ReleasePeerUse knows what to cancel. The fields are read ahead here, and Rewind lets the
// inner handler read them again from the start.
void CKernelLinks::GateTimer(std::unique_ptr<CMessage> pMessage, const Handler& inner) {
  if (m_Kernel.IsFromThisProcess(*pMessage)) return inner(std::move(pMessage));
  CProcessLink* pLink = LinkOf(*pMessage);
  if (!pLink) return;
  const int64_t nUserValue = pMessage->GetInt64();
  const uint32_t nInterval = pMessage->GetUInt();
  if (pMessage->IsFailed()) return;
  pMessage->Rewind();
  SPeerUse& use = UseOf(*pLink);
  const auto key = std::make_pair(pMessage->m_From.nModuleId, nUserValue);
  // Zero and values with the top bit set, such as 0xFFFFFFFF, count as a cancel. It is passed on
  // even when no such timer is booked.
  if (nInterval == 0 || nInterval >= 0x80000000u) {
    use.timers.erase(key);
  } else if (!use.timers.count(key)) {
    // Only a new pair of module and value counts. With the limit reached, a peer can still
    // subscribe again under a pair it holds, for example with another interval, while a new pair
    // is dropped before the service sees it.
    if (use.timers.size() >= kMaxPeerTimers) return LimitReached(use, *pLink, "timer subscriptions");
    use.timers.insert(key);
  }
  inner(std::move(pMessage));
}

// Works as GateTimer does, with the pair of module and key code as the booking. A claim is booked
// when it is passed on, whether or not the service then grants it.
void CKernelLinks::GateHotKey(std::unique_ptr<CMessage> pMessage, const Handler& inner) {
  if (m_Kernel.IsFromThisProcess(*pMessage)) return inner(std::move(pMessage));
  CProcessLink* pLink = LinkOf(*pMessage);
  if (!pLink) return;
  const uint32_t bClaim = pMessage->GetUInt();
  const uint32_t nKeyCode = pMessage->GetUInt();
  if (pMessage->IsFailed()) return;
  pMessage->Rewind();
  SPeerUse& use = UseOf(*pLink);
  const auto key = std::make_pair(pMessage->m_From.nModuleId, nKeyCode);
  // Zero releases: the booking goes and the message passes on, so the place is free for another
  // key.
  if (!bClaim) {
    use.hotKeys.erase(key);
  } else if (!use.hotKeys.count(key)) {
    if (use.hotKeys.size() >= kMaxPeerHotKeys) return LimitReached(use, *pLink, "hot-key claims");
    use.hotKeys.insert(key);
  }
  inner(std::move(pMessage));
}

void CKernelLinks::GateErrorReport(std::unique_ptr<CMessage> pMessage, const Handler& inner) {
  if (m_Kernel.IsFromThisProcess(*pMessage)) return inner(std::move(pMessage));
  CProcessLink* pLink = LinkOf(*pMessage);
  if (!pLink) return;
  SPeerUse& use = UseOf(*pLink);
  // The count only rises while the link lives, so this is a limit for the whole connection and not
  // a rate. It is tested before the texts are read; a report that does not read is dropped without
  // being counted.
  if (use.nErrorReports >= kMaxPeerErrorReports) return LimitReached(use, *pLink, "error reports");
  const std::string strMessage = pMessage->GetString();
  const std::string strSystem = pMessage->GetString();
  const std::string strStack = pMessage->GetString();
  const std::string strRegisters = pMessage->GetString();
  if (pMessage->IsFailed()) return;
  ++use.nErrorReports;
  // A peer's texts become element texts: they cannot change the report file's markup.
  auto pReport = std::make_unique<CMessage>(MSG_ERROR_REPORT, pMessage->m_To);
  pReport->m_From = pMessage->m_From;
  // The sender's address is put in front before ReportElement cuts the text, so an overlong
  // message loses its end and not the note of where it came from.
  pReport->WriteString(ReportElement("message", "From " + PeerText(*pMessage) + ": " + strMessage));
  pReport->WriteString(ReportElement("system", strSystem));
  pReport->WriteString(ReportElement("stack", strStack));
  pReport->WriteString(ReportElement("registers", strRegisters));
  inner(std::move(pReport));
}

// Passes a peer's announcement on only when it concerns the sender itself, its process is known
// here and the number of its module records stays bounded.
void CKernelLinks::GateModuleAnnounce(std::unique_ptr<CMessage> pMessage, const Handler& inner) {
  if (m_Kernel.IsFromThisProcess(*pMessage)) return inner(std::move(pMessage));
  CProcessLink* pLink = LinkOf(*pMessage);
  if (!pLink) return;
  const int64_t nComputerId = pMessage->GetInt64();
  // Read only to get to the process id behind it; the value is not used.
  pMessage->GetUInt();
  const uint32_t nProcessId = pMessage->GetUInt();
  const uint16_t nModuleId = pMessage->GetUShort();
  if (pMessage->IsFailed()) return;
  pMessage->Rewind();
  // A peer announces its own modules only.
  if (nComputerId != pMessage->m_From.nComputerId || nProcessId != pMessage->m_From.nProcessId) return;
  const CComputer* pComputer = m_Kernel.FindComputer(nComputerId);
  const CProcess* pProcess = pComputer ? pComputer->GetProcess(nProcessId) : nullptr;
  if (!pProcess) return;
  // A module already on record passes even when the limit is reached, since announcing it again
  // adds none. OnPeerKernelInfo holds a peer's own description to the same limit.
  if (!pProcess->FindModule(nModuleId) && static_cast<size_t>(pProcess->GetModules().GetCount()) >= kMaxPeerModules)
    return LimitReached(UseOf(*pLink), *pLink, "module records");
  inner(std::move(pMessage));
}

// Decides for the commands that act on the whole kernel, such as shutdown or stopping the modules.
// Commands of this process pass without a check or a log line; a peer's request is logged either
// way, with the reason when it is refused.
void CKernelLinks::GatePeerCommand(std::unique_ptr<CMessage> pMessage, const Handler& inner) {
  if (m_Kernel.IsFromThisProcess(*pMessage)) return inner(std::move(pMessage));
  char szText[128];
  const std::string strPeer = PeerText(*pMessage);
  const char* pszWhy = nullptr;
  if (m_bRefusePeerCommands) {
    pszWhy = "PeerCommands is refuse";
  } else if (!pMessage->m_Origin.bCommandsAllowed) {
    // Judged by the socket the request came over, never by the computer the peer claims.
    pszWhy = "the address is not in PeerCommandsAllow";
  }
  if (pszWhy) {
    std::snprintf(szText, sizeof szText, "Refused request 0x%04X from %s: %s", static_cast<unsigned>(pMessage->m_nId),
                  strPeer.c_str(), pszWhy);
    m_Kernel.Log("peerrequest", szText, kPriorityError);
    return;
  }
  std::snprintf(szText, sizeof szText, "Request 0x%04X from %s", static_cast<unsigned>(pMessage->m_nId),
                strPeer.c_str());
  // Logged before the command runs, so the line with the sender's address is written first even
  // when the request is to shut down.
  m_Kernel.Log("peerrequest", szText, kPriorityInfo);
  inner(std::move(pMessage));
}

// Local modules get this short form, while the kernel's own handlers read a whole CLinkRecord
// under the same ids. Code that handles MSG_LINK_READY or MSG_LINK_CLOSED has to know which of the
// two it receives.
void CKernelLinks::SendShortLinkNotice(uint16_t nId, const CLinkRecord& record) {
  CMessage notice(nId, 0, 0, 0);
  notice.WriteByte(record.nProductId).WriteInt64(record.nComputerId).WriteUInt(record.nAddress);
  notice.WriteUInt(record.nProcessId);
  m_Kernel.SendToLocalModules(notice);
}

// Turns an accepted connection into a link. The message carries only the peer's description and a
// ticket; the socket waits in the listener until the ticket is redeemed. The fields must be read
// in exactly this order, as the ticket comes last.
void CKernelLinks::OnIncomingConnection(std::unique_ptr<CMessage> pMessage) {
  if (!m_Kernel.IsFromThisProcess(*pMessage) || !m_pListener) return;
  CMessage& message = *pMessage;
  message.GetUInt();  // the version, which the service has checked
  const uint8_t nProductId = message.GetByte();
  const uint32_t nRole = message.GetUInt();
  const std::string strHostName = message.GetString();
  const int64_t nComputerId = message.GetInt64();
  const uint32_t nAddress = message.GetUInt();
  const uint32_t nProcessId = message.GetUInt();
  const uint32_t nTicket = message.GetUInt();
  if (message.IsFailed()) return;
  platform::CTcpSocket socket = m_pListener->TakeAccepted(nTicket);
  // The listener no longer had an open socket for this ticket, so there is nothing to link.
  if (!socket.IsOpen()) return;
  CLinkTable& table = m_Kernel.GetLinkTable();
  // Tested before any record is made, so a refused peer leaves neither a computer nor a process
  // behind. Links this kernel opens itself count against the same limit in OnOpenConnection.
  if (table.GetLiveCount() >= table.GetSettings().nMaxLinks) {
    LogRefusal(nAddress, "too many links");
    return;
  }
  CComputer* pComputer = m_Kernel.AddComputer(nComputerId, nAddress);
  // The link is where its socket is: a computer id is only what the peer claims.
  auto* pLink = new CSocketPair(nProductId, nRole, strHostName, nComputerId, nAddress, nProcessId, &m_Kernel, &table);
  std::unique_ptr<CProcessLink> pOwned(pLink);
  // pOwned goes in by reference so that the computer can take the link over. When the process has
  // a link already, the new one is given up and the existing one stays.
  if (!pComputer->AddAcceptedLink(pOwned)) {
    LogRefusal(nAddress, "process " + std::to_string(nProcessId) + " is linked already");
    return;
  }
  // The process record is removed again when the link cannot take up its socket; otherwise it
  // would stand for a peer that was never connected.
  if (!pLink->Accept(std::move(socket))) pComputer->RemoveProcess(nProcessId, false);
}

void CKernelLinks::LogRefusal(uint32_t nAddress, const std::string& strWhy) {
  // The connection service's own count: one line per address and minute, whichever refused.
  if (m_pListener) m_pListener->LogRefusal(nAddress, strWhy);
}

// Only begins the attempt, and the log line at the end says no more than that. The outcome comes
// back later as MSG_LINK_OPENED or MSG_LINK_OPEN_FAILED and is handled there.
void CKernelLinks::OnOpenConnection(std::unique_ptr<CMessage> pMessage) {
  if (!m_Kernel.IsFromThisProcess(*pMessage)) return;
  const uint32_t nAddress = pMessage->GetUInt();
  const uint16_t nPort = pMessage->GetUShort();
  if (pMessage->IsFailed()) return;
  CLinkTable& table = m_Kernel.GetLinkTable();
  char szText[96];
  if (table.GetLiveCount() >= table.GetSettings().nMaxLinks) {
    std::snprintf(szText, sizeof szText, "Failed to open connection to %s (%d): too many links",
                  Dotted(nAddress).c_str(), nPort);
    m_Kernel.Log("connectionopenfailed", szText, kPriorityError);
    return;
  }
  CreateOutgoingLink(m_Kernel, nAddress, nPort);
  std::snprintf(szText, sizeof szText, "Open connection to %s (%d)", Dotted(nAddress).c_str(), nPort);
  m_Kernel.Log("openconnection", szText, kPriorityInfo);
}

void CKernelLinks::OnConnectionOpened(std::unique_ptr<CMessage> pMessage) {
  CLinkRecord record;
  if (!m_Kernel.IsFromThisProcess(*pMessage) || !record.Read(*pMessage)) return;
  std::unique_ptr<CSocketPair> pPending = m_Kernel.GetLinkTable().TakePending(record.nHandle);
  // Taking the link out of the pending ones also makes this handler its owner. A second notice for
  // the same handle finds nothing and ends here.
  if (!pPending) return;
  CSocketPair* pLink = pPending.get();
  // Kept aside now, because the refusal below destroys the link before the log line is written.
  const uint32_t nAddress = pLink->GetPeerAddress();
  const uint16_t nPort = pLink->GetPort();
  CComputer* pComputer = m_Kernel.AddComputer(pLink->GetPeerComputerId(), nAddress);
  std::unique_ptr<CProcessLink> pOwned(pPending.release());
  char szText[96];
  if (!pComputer->AddOutgoingLink(pOwned)) {
    // The peer process has a live link already; this one goes.
    pOwned.reset();
    std::snprintf(szText, sizeof szText, "Failed to open connection to %s (%d): linked already",
                  Dotted(nAddress).c_str(), nPort);
    m_Kernel.Log("connectionopenfailed", szText, kPriorityError);
    return;
  }
  const CKernelIdentity& own = m_Kernel.GetIdentity();
  // A peer on this computer shares its clock, and one of another product is not asked for the
  // time. Each further peer that qualifies replaces the time source; OnConnectionClosed clears it
  // when that peer's link ends.
  if (pLink->GetPeerProductId() == own.nProductId && pLink->GetPeerComputerId() != own.nComputerId) {
    m_Kernel.SetTimeSource(nAddress);
    m_Kernel.SyncClock(nAddress);
  }
  std::snprintf(szText, sizeof szText, "Succesfully opened connection to %s (%d)", Dotted(nAddress).c_str(), nPort);
  m_Kernel.Log("connectionopensucces", szText, kPriorityInfo);
}

void CKernelLinks::OnConnectionFailed(std::unique_ptr<CMessage> pMessage) {
  CLinkRecord record;
  if (!m_Kernel.IsFromThisProcess(*pMessage) || !record.Read(*pMessage)) return;
  std::unique_ptr<CSocketPair> pLink = m_Kernel.GetLinkTable().TakePending(record.nHandle);
  if (!pLink) return;
  const uint32_t nAddress = pLink->GetPeerAddress();
  const uint16_t nPort = pLink->GetPort();
  // A version other than 0 means that the peer answered and told its version, so the host hears of
  // a mismatch. Otherwise the connection itself failed, and the local modules are told as well as
  // the host.
  if (pLink->GetPeerVersion() != 0) {
    auto pNotice = CreateHostMessage(MSG_HOST_VERSION_MISMATCH);
    pNotice->WriteUInt(nAddress).WriteUInt(pLink->GetPeerVersion());
    m_Kernel.PostToObserver(std::move(pNotice));
  } else {
    auto pNotice = CreateHostMessage(MSG_HOST_CONNECT_FAILED);
    pNotice->WriteUInt(nAddress).WriteUInt(nPort);
    m_Kernel.PostToObserver(std::move(pNotice));
    CMessage failed(MSG_MODULE_LINK_FAILED, 0, 0, 0);
    failed.WriteUInt(nAddress).WriteUInt(nPort);
    m_Kernel.SendToLocalModules(failed);
  }
  char szText[96];
  std::snprintf(szText, sizeof szText, "Failed to open connection to %s (%d)", Dotted(nAddress).c_str(), nPort);
  m_Kernel.Log("connectionopenfailed", szText, kPriorityInfo);
}

// Brings a link that is ready into use: log target, own description to the peer, link count, then
// the notices to the host and the local modules. A notice that arrives after the link has begun to
// close is ignored.
void CKernelLinks::OnConnectionEstablished(std::unique_ptr<CMessage> pMessage) {
  CLinkRecord notice;
  if (!m_Kernel.IsFromThisProcess(*pMessage) || !notice.Read(*pMessage)) return;
  CSocketPair* pLink = m_Kernel.GetLinkTable().Find(notice.nHandle);
  if (!pLink || pLink->IsClosing()) return;
  // The link's own view of its peer, not the notice's.
  const CLinkRecord record = pLink->GetRecord();
  const CKernelIdentity& own = m_Kernel.GetIdentity();
  const bool bOwnProduct = record.nProductId == own.nProductId;

  // A data server takes the log of any kernel of its product, a result server only that of a
  // console. So a data server does not send its log to a result server that connects to it.
  const bool bKeepsLogs =
      record.nRole == kRoleDataServer || (record.nRole == kRoleResultServer && own.nRole == kRoleConsole);
  // Only a peer that may command this server takes its log: any other would silence the log,
  // the refusals of its own commands included.
  if (bOwnProduct && bKeepsLogs && m_Kernel.GetLinkTable().GetSettings().peerCommandsAllowed.IsAllowed(record.nAddress))
    m_Kernel.SetLogTarget(record.nProcessId, record.nComputerId);

  // The peer reads this in its OnPeerKernelInfo. The 0 after the serialized computer is the
  // closing flag that the reader expects; without it the message would end early and be dropped.
  auto pInfo = std::make_unique<CMessage>(MSG_PEER_KERNEL_INFO, 0, record.nProcessId, record.nComputerId);
  pInfo->SetSource(CModuleAddress(0, own.nProcessId, own.nComputerId));
  m_Kernel.GetLocalComputer()->Serialize(*pInfo, true);
  pInfo->WriteUInt(0);
  m_Kernel.Post(std::move(pInfo));

  if (bOwnProduct) {
    SPeerUse& use = UseOf(*pLink);
    // A repeated ready notice must not raise the count again, since the close lowers it once.
    // Whether the peer is remote is kept too, so that the close lowers the same counter.
    if (!use.bCounted) {
      use.bCounted = true;
      use.bRemote = record.nComputerId != own.nComputerId;
      m_Kernel.ChangeLinkCount(use.bRemote, 1);
    }
  }

  auto pHost = CreateHostMessage(MSG_HOST_PEER_CONNECTED);
  pHost->WriteByte(record.nProductId).WriteUInt(record.nRole).WriteString(record.strHostName);
  pHost->WriteInt64(record.nComputerId).WriteUInt(record.nAddress).WriteUInt(record.nProcessId);
  m_Kernel.PostToObserver(std::move(pHost));

  SendShortLinkNotice(MSG_LINK_READY, record);
}

// Takes over what a peer says about itself. Its message may list several processes, but only the
// record of the sending process is applied, and only when the computer id matches the sender's.
void CKernelLinks::OnPeerKernelInfo(std::unique_ptr<CMessage> pMessage) {
  CMessage& message = *pMessage;
  CProcessLink* pLink = LinkOf(message);
  if (!pLink) return;
  const int64_t nComputerId = message.GetInt64();
  message.GetUInt();  // the address: the link knows where its peer is
  const uint32_t nProcesses = message.GetUInt();
  const uint32_t nSender = message.m_From.nProcessId;
  CProcessRecordData own;
  bool bFound = false;
  // The count comes from the peer, so the loop also ends when the message runs out: a stated count
  // of four billion costs no more rounds than there are records.
  for (uint32_t i = 0; i < nProcesses && !message.IsFailed(); ++i) {
    CProcessRecordData record;
    if (!record.Read(message)) break;
    // Only the sender describes itself here.
    if (record.nProcessId == nSender && !bFound) {
      own = std::move(record);
      bFound = true;
    }
  }
  message.GetUInt();  // flag; anything after it is ignored
  if (message.IsFailed() || nComputerId != message.m_From.nComputerId) return;
  CComputer* pComputer = m_Kernel.FindComputer(nComputerId);
  CProcess* pProcess = pComputer ? pComputer->GetProcess(nSender) : nullptr;
  if (!pProcess || pProcess->GetLink() != pLink) return;
  if (bFound) {
    // Cut before it is applied, so a single long description cannot get round the limit that
    // GateModuleAnnounce keeps.
    if (own.modules.size() > kMaxPeerModules) {
      own.modules.resize(kMaxPeerModules);
      LimitReached(UseOf(*pLink), *pLink, "module records");
    }
    pProcess->ApplyRecord(own, nComputerId);
  }
  // Sent even when the peer's message held no record of itself; the modules then get the process
  // as it is known here.
  CMessage list(MSG_MODULE_LIST, 0, 0, 0);
  pComputer->SerializeProcess(list, nSender, false);
  m_Kernel.SendToLocalModules(list);
}

void CKernelLinks::OnConnectionClosed(std::unique_ptr<CMessage> pMessage) {
  CLinkRecord record;
  if (!m_Kernel.IsFromThisProcess(*pMessage) || !record.Read(*pMessage)) return;
  // Both flags are read first because ReleasePeerUse erases the entry. The release comes before
  // the computer is looked up, so timers and hot keys are given back even when the computer is no
  // longer known.
  auto itUse = m_PeerUse.find(record.nHandle);
  const bool bCounted = itUse != m_PeerUse.end() && itUse->second.bCounted;
  const bool bRemote = bCounted && itUse->second.bRemote;
  ReleasePeerUse(record.nHandle);
  CComputer* pComputer = m_Kernel.FindComputer(record.nComputerId);
  if (!pComputer) return;
  const CKernelIdentity& own = m_Kernel.GetIdentity();
  const bool bOwnProduct = record.nProductId == own.nProductId;
  // An entry alone is not enough: the gates also make one for a link that was never counted, and
  // lowering the count for it would take away another link's share.
  if (bOwnProduct && bCounted) m_Kernel.ChangeLinkCount(bRemote, -1);
  // The link's own address: another peer may have claimed the computer first.
  if (bOwnProduct && record.nAddress == m_Kernel.GetTimeSource()) m_Kernel.ClearTimeSource();
  // Left set, the log would go to a process that is gone.
  if (m_Kernel.GetLogTargetProcess() == record.nProcessId && m_Kernel.GetLogTargetComputer() == record.nComputerId)
    m_Kernel.ClearLogTarget();

  auto pHost = CreateHostMessage(MSG_HOST_PEER_DISCONNECTED);
  pHost->WriteByte(record.nProductId).WriteUInt(record.nRole).WriteString(record.strHostName);
  pHost->WriteInt64(record.nComputerId).WriteUInt(record.nAddress).WriteUInt(record.nProcessId);
  m_Kernel.PostToObserver(std::move(pHost));

  SendShortLinkNotice(MSG_LINK_CLOSED, record);
  m_Kernel.Log("connection closes", "Connection to " + Dotted(record.nAddress) + " is closes", kPriorityInfo);
}

// Drops one peer process from the records, and its link with it. The modules are told first, while
// the process can still be serialized; RemoveProcess comes last, after everything needed from the
// link has been read.
void CKernelLinks::OnCloseConnection(std::unique_ptr<CMessage> pMessage) {
  if (!m_Kernel.IsFromThisProcess(*pMessage)) return;
  const int64_t nComputerId = pMessage->GetInt64();
  const uint32_t nProcessId = pMessage->GetUInt();
  // The link that stopped, when its reader named it: a late notice must not close the link
  // that its peer has made since.
  const uint32_t nHandle = pMessage->GetRemaining() >= 4 ? pMessage->GetUInt() : 0;
  if (pMessage->IsFailed()) return;
  CComputer* pComputer = m_Kernel.FindComputer(nComputerId);
  if (!pComputer) return;
  const CProcess* pProcess = pComputer->GetProcess(nProcessId);
  const CProcessLink* pLink = pProcess ? pProcess->GetLink() : nullptr;
  // With handle 12 in the notice and 15 on the peer's present link, the notice is about an old
  // link and is ignored. Without a handle, or with 0, whatever link the process has is closed.
  if (nHandle != 0 && pLink && pLink->GetHandle() != nHandle) return;
  // Copied for the log line, as pLink must not be used after RemoveProcess. A process without a
  // link is logged with its computer's address.
  const uint32_t nAddress = pLink ? pLink->GetPeerAddress() : pComputer->GetAddress();
  CMessage list(MSG_MODULE_LIST, 0, 0, 0);
  pComputer->SerializeProcess(list, nProcessId, true);
  m_Kernel.SendToLocalModules(list);
  pComputer->RemoveProcess(nProcessId, true);
  m_Kernel.Log("connectionclose", "Close connection " + Dotted(nAddress), kPriorityInfo);
}

void CKernelLinks::OnCloseAllConnections(std::unique_ptr<CMessage> pMessage) {
  if (!m_Kernel.IsFromThisProcess(*pMessage)) return;
  for (const auto& [nComputerId, pComputer] : m_Kernel.GetComputers()) pComputer->CloseLinks();
  m_Kernel.Log("connectioncloseall", "Close all connections", kPriorityInfo);
  // Cleared at once and not left to the close notices, so no peer whose link is being closed
  // remains the time source.
  m_Kernel.ClearTimeSource();
}

// Only the listener stops; no computer, process or link record is touched here. m_pListener stays
// set because the service still owns the listener, and LogRefusal goes on using it.
void CKernelLinks::OnStopListening(std::unique_ptr<CMessage> pMessage) {
  if (!m_Kernel.IsFromThisProcess(*pMessage) || !m_pListener) return;
  m_pListener->Stop();
  m_Kernel.Log("connectionstoplisten", "Stop listening for incoming connections", kPriorityInfo);
}
