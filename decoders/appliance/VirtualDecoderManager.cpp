/*
 * Turns the decoder-data protocol into calls on one CQXConnector and carries what the connector
 * has to tell back to the subscribers. OnStart makes the connector, and until then no request is
 * accepted. HandleMessage sorts the ids, passes the requests of accepted subscribers to the
 * connector and returns what it wrote as the reply. The connector reaches the module through the
 * CQXConnectorOwner methods: PostPump queues a notice to the module itself, and handling that
 * notice works off the connector's queue on the module's thread.
 */
#include "decoders/appliance/VirtualDecoderManager.h"

#include <algorithm>
#include <filesystem>

#include "decoders/appliance/QXConnector.h"
#include "decoders/appliance/QXStandIn.h"
#include "foundation/DebugPrint.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"
#include "kernel/ModuleContainer.h"
#include "kernel/Package.h"

CVirtualDecoderManager::CVirtualDecoderManager(const CQuorixSDK& library) : m_library(library), m_clients(this) {}

CVirtualDecoderManager::~CVirtualDecoderManager() {
  // Saving needs the connector, so it comes before the reset; a module that never started has none
  // and saves nothing.
  if (m_pConnector) m_pConnector->SaveSettings();
  // The connector goes first: freeing the library stops its thread, the only one that calls
  // into this module from outside.
  m_pConnector.reset();
}

// Without a container or a settings path the password file's path stays empty, and the connector
// is made with that.
void CVirtualDecoderManager::OnStart() {
  std::string strPasswordFile;
  if (m_pContainer && !m_pContainer->GetSettingsPath().empty())
    strPasswordFile =
        (std::filesystem::path(m_pContainer->GetSettingsPath()).parent_path() / kPasswordFileName).string();
  CQXConnector::SClock clock;
  clock.pPackage = CPackage::GetInstance();
  // CQXConnectorOwner is a private base, so the conversion has to be made here, inside the class;
  // make_unique could not make it from *this.
  CQXConnectorOwner& owner = *this;
  m_pConnector = std::make_unique<CQXConnector>(owner, m_library, strPasswordFile, clock);
  m_pConnector->Setup();
  m_pConnector->LoadSettings();
  RequestTimer(kTimerMs);
}

void CVirtualDecoderManager::OnTimer() {
  if (m_pConnector) m_pConnector->OnTimer();
}

void CVirtualDecoderManager::OnModuleAnnounced(uint16_t nModuleId, uint32_t nProcessId, int64_t nComputerId,
                                               uint32_t nActive) {
  // Zero means the module has gone. It cannot unsubscribe any more, so it is taken off both lists
  // here.
  if (!nActive) Unsubscribe(CModuleAddress(nModuleId, nProcessId, nComputerId));
}

// Works in two passes: the first switch deals with the ids that need no accepted subscription and
// lets the listed requests through, the second serves those. A new request therefore has to be
// entered in both.
std::unique_ptr<CMessage> CVirtualDecoderManager::HandleMessage(CMessage& message) {
  message.Rewind();
  if (message.m_nId == MSG_DEC_SDK_PUMP) {
    // Only this module's own queue notice pumps the library.
    if (m_pConnector && m_pContainer && message.m_From == m_pContainer->GetAddress()) m_pConnector->ProcessQueue();
    return nullptr;
  }
  switch (message.m_nId) {
    // The appliance keeps its passings and fetches them itself: the passing file's account is
    // of no use here.
    case MSG_DEC_PASSINGS_STORED: return nullptr;
    // Subscribing and unsubscribing come before the acceptance check, or nobody could ever become
    // an accepted client.
    case MSG_DEC_SUBSCRIBE: return Subscribe(message);
    case MSG_DEC_UNSUBSCRIBE: Unsubscribe(message.m_From); return nullptr;
    case MSG_DEC_PORT_ADDED:
    case MSG_DEC_PORT_REMOVED:
    case MSG_DEC_DECODER_LIST:
    case MSG_DEC_DECODER_MODIFIED:
    case MSG_DEC_PASSING_BATCH:
    case MSG_DEC_RESTORE_PASSINGS:
    case MSG_DEC_APPLIANCE_CONNECTION:
    case MSG_DEC_APPLIANCE_LIST:
    case MSG_DEC_APPLIANCE_STATE:
    case MSG_DEC_APPLIANCE_CONNECT:
    case MSG_DEC_APPLIANCE_DISCONNECT: break;
    default: DebugPrint("%s", FormatNotImplemented(message).c_str()); return nullptr;
  }
  if (!IsAccepted(message)) {
    Log("requestrefused",
        "Message " + std::to_string(message.m_nId) + " from " + SenderText(message) +
            " refused: its sender has no accepted subscription",
        60, 0);
    return nullptr;
  }
  // IsAccepted has also established that the connector exists.
  CQXConnector& connector = *m_pConnector;
  std::unique_ptr<CMessage> pReply;
  switch (message.m_nId) {
    case MSG_DEC_PORT_ADDED: connector.OnPortAdded(message); break;
    case MSG_DEC_PORT_REMOVED: connector.OnPortRemoved(message); break;
    case MSG_DEC_DECODER_MODIFIED: connector.OnDecoderModified(message); break;
    case MSG_DEC_RESTORE_PASSINGS: connector.RestorePassings(message); break;
    case MSG_DEC_APPLIANCE_CONNECT: connector.Connect(message); break;
    case MSG_DEC_APPLIANCE_DISCONNECT: connector.Disconnect(message); break;
    case MSG_DEC_DECODER_LIST:
      pReply = std::make_unique<CMessage>(message.m_nId, message);
      connector.WriteDecoderList(*pReply);
      break;
    case MSG_DEC_PASSING_BATCH:
      // A client that subscribes later still gets the passings it may restore.
      pReply = std::make_unique<CMessage>(message.m_nId, message);
      connector.WriteStoredPassings(*pReply);
      break;
    case MSG_DEC_APPLIANCE_CONNECTION:
      pReply = std::make_unique<CMessage>(message.m_nId, message);
      connector.WriteConnection(*pReply);
      break;
    case MSG_DEC_APPLIANCE_LIST:
      pReply = std::make_unique<CMessage>(message.m_nId, message);
      connector.WriteApplianceList(*pReply);
      break;
    case MSG_DEC_APPLIANCE_STATE:
      pReply = std::make_unique<CMessage>(message.m_nId, message);
      pReply->WriteUInt(connector.GetConnectionState());
      break;
    default: break;
  }
  return pReply;
}

// Reads the two words in the order they were sent. A request too short to hold both is refused
// like one with a wrong version.
std::unique_ptr<CMessage> CVirtualDecoderManager::Subscribe(CMessage& request) {
  request.GetUInt();  // the second-list flag: this module keeps one list
  const uint32_t nVersion = request.GetUInt();
  // Entered first: a refused client still hears every broadcast.
  m_clients.AddClient(request);
  // An address stands in m_refused at most once. A client that sends 0x01000004 is entered and
  // gets the refusal; if it subscribes again with 0x01000005 it is struck off and its requests
  // count from then on.
  auto itRefused = std::find(m_refused.begin(), m_refused.end(), request.m_From);
  if (request.IsFailed() || nVersion != kProtocolVersion) {
    if (itRefused == m_refused.end()) m_refused.push_back(request.m_From);
    return std::make_unique<CMessage>(MSG_DEC_VERSION_REFUSED, request);
  }
  if (itRefused != m_refused.end()) m_refused.erase(itRefused);
  auto pReply = std::make_unique<CMessage>(MSG_DEC_SUBSCRIBE, request);
  pReply->WriteUInt(0);
  const CPackage* pPackage = CPackage::GetInstance();
  // The host name is empty when there is no package.
  pReply->WriteString(pPackage ? pPackage->GetHostName() : std::string());
  return pReply;
}

void CVirtualDecoderManager::Unsubscribe(const CModuleAddress& address) {
  m_clients.RemoveClient(address);
  // The refusal is forgotten as well, so that m_refused names no module that has left.
  m_refused.erase(std::remove(m_refused.begin(), m_refused.end(), address), m_refused.end());
}

// Being in the client list is not enough, since refused subscribers are in it too; the sender must
// also be missing from m_refused.
bool CVirtualDecoderManager::IsAccepted(const CMessage& request) {
  return m_pConnector && m_clients.FindClient(request) &&
         std::find(m_refused.begin(), m_refused.end(), request.m_From) == m_refused.end();
}

// Goes to the whole client list without a look at m_refused. The second argument is not used.
void CVirtualDecoderManager::SendToClients(const CMessage& message, uint32_t) { m_clients.SendToClients(message); }

// --- connector owner -----------------------------------------------------------------------

void CVirtualDecoderManager::PostPump() { ThreadSendMessage(std::make_unique<CMessage>(MSG_DEC_SDK_PUMP, 0, 0, 0)); }

bool CVirtualDecoderManager::GetSetting(const std::string& strKey, std::string& strValue,
                                        const std::string& strDefault) {
  return KernelGetSetting(strKey, strValue, strDefault);
}

bool CVirtualDecoderManager::SetSetting(const std::string& strKey, const std::string& strValue) {
  return KernelSetSetting(strKey, strValue);
}

bool CVirtualDecoderManager::RemoveSetting(const std::string& strKey) { return KernelRemoveSetting(strKey); }

void CVirtualDecoderManager::LogItem(const std::string& strLabel, const std::string& strText, uint8_t nPriority,
                                     uint32_t nUserValue) {
  Log(strLabel, strText, nPriority, nUserValue);
}

void CVirtualDecoderManager::Broadcast(const CMessage& message) { SendToClients(message, 0); }

// --- registration --------------------------------------------------------------------------

CBaseModule* CreateVirtualDecoderManager() { return new CVirtualDecoderManager(GetQuorixStandIn()); }

CModuleDescriptor GetVirtualDecoderManagerDescriptor() {
  return CModuleDescriptor(CVirtualDecoderManager::kModuleId, CVirtualDecoderManager::kModuleName, 0,
                           &CreateVirtualDecoderManager);
}
