/*
 * Runs the decoder module: it joins the ports, the decoder list and the subscribed clients, and
 * keeps the periodic duties. Port threads hand in records through PostDecoderMessage; they come
 * back through HandleMessage on the module's thread and go to the decoder list, whose commands
 * return to the ports through RouteCommand. Client requests take a separate way, open only to
 * subscribers of the right protocol version. OnStart must have built the lists before a message or
 * a timer tick is served. OnTimer drives polling, saving, time syncs and the check that follows a
 * sync.
 */
#include "decoders/manager/DecoderManager.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "decoders/DecoderTones.h"
#include "decoders/p3/P3Protocol.h"
#include "decoders/ports/CommunicationThread.h"
#include "decoders/ports/ListenThread.h"
#include "decoders/ports/ThreadList.h"
#include "decoders/state/DecoderList.h"
#include "foundation/TimeText.h"
#include "kernel/ClientList.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"
#include "kernel/ModuleContainer.h"
#include "kernel/Package.h"
#include "model/BasePassing.h"
#include "platform/AtomicFile.h"
#include "platform/Clock.h"
#include "platform/ConfinedFile.h"
#include "platform/Interfaces.h"

namespace {

// Set on the module's thread while a datagram is fed to its P3 object: the records it
// decodes are collected here instead of being posted.
thread_local std::vector<std::unique_ptr<CMessage>>* t_pDatagramRecords = nullptr;

// An empty folder stays empty, so the paths built on it are relative; "/srv/timing" becomes
// "/srv/timing/".
std::string WithSlash(std::string strFolder) {
  if (!strFolder.empty() && strFolder.back() != '/') strFolder += '/';
  return strFolder;
}

// Zero stands for an id that was not filled in and counts as the own one.
bool IsOwnOrZero(uint32_t nValue, uint32_t nOwn) { return nValue == 0 || nValue == nOwn; }

}  // namespace

// Without a package the folders and the host name keep their defaults.
SDecoderManagerSetup SDecoderManagerSetup::FromPackage() {
  SDecoderManagerSetup setup;
  if (const CPackage* pPackage = CPackage::GetInstance()) {
    setup.strDataFolder = pPackage->GetPath(kFolderData);
    setup.strProgramFolder = pPackage->GetPath(kFolderProgram);
    setup.strHostName = pPackage->GetHostName();
  }
  return setup;
}

CDecoderManager::CDecoderManager() : CDecoderManager(SDecoderManagerSetup::FromPackage()) {}

// Every hook the caller left empty gets the real clock, file or platform function here, so the
// rest of the class can call them without a check. A caller can replace just the ones it needs.
CDecoderManager::CDecoderManager(SDecoderManagerSetup setup) : m_setup(std::move(setup)) {
  if (!m_setup.pClock) m_setup.pClock = std::make_shared<CPackageDecoderClock>();
  if (!m_setup.monotonicMicros) m_setup.monotonicMicros = [] { return platform::MonotonicMicros(); };
  if (!m_setup.nowSeconds)
    m_setup.nowSeconds = [] { return static_cast<uint32_t>(GetNowSeconds()); };
  if (!m_setup.writeFile)
    m_setup.writeFile = [](const std::string& strPath, const std::vector<uint8_t>& bytes, std::string* pError) {
      return platform::WriteFileAtomically(strPath, bytes.data(), bytes.size(), pError);
    };
  if (!m_setup.bootId) m_setup.bootId = [] { return platform::BootId(); };
  if (!m_setup.counterGaps) m_setup.counterGaps = [] { return platform::ReadCounterGaps(); };
  const std::string strRoot = WithSlash(m_setup.strDataFolder);
  m_strDevicesPath = strRoot + "Data/Devices.dat";
  m_strClocksPath = strRoot + "Data/DecoderClocks.dat";
  m_strRecordLogPath = strRoot + "Log/RecordLog.txt";
  m_nSessionId = m_setup.nowSeconds();
  // Both duties are due at once: the first timer tick later than this moment polls the ports and
  // sends a sync.
  m_nNext20 = m_nNext60 = Now();
}

CDecoderManager::~CDecoderManager() {
  // The ports are saved before the list goes: closing them clears their opened flags.
  if (m_bStarted && m_pList && m_pList->TakeClocksDue(true)) WriteClocksFile();
  // Before OnStart no devices have been loaded, so there is nothing to save.
  if (m_bStarted) SaveDevices();
  // Said where an operator sees it even when the log can no longer be written.
  if (m_pList)
    if (const std::string strHeld = m_pList->DescribeHeld(); !strHeld.empty()) ReportProblem("passingsheld", strHeld);
  // reset() clears the pointer before it destroys the object. A call back into RouteCommand or
  // SendToClients during the teardown thus meets either a live object or null, which both test
  // for.
  m_pPorts.reset();
  m_pList.reset();
  m_pClients.reset();
  m_pSecondClients.reset();
  m_pTones.reset();
}

CModuleDescriptor& CDecoderManager::GetModuleInfo(CModuleDescriptor& descriptor) {
  descriptor = CModuleDescriptor(kModuleId, kModuleName, 0, &CreateDecoderManager);
  return descriptor;
}

CModuleDescriptor& GetDecoderManagerDescriptor(CModuleDescriptor& descriptor) {
  return CDecoderManager::GetModuleInfo(descriptor);
}

CBaseModule* CreateDecoderManager() { return new CDecoderManager(); }

// --- lifecycle -------------------------------------------------------------------------------

void CDecoderManager::OnStart() {
  // The record-log switch first: every protocol object copies it when it is made.
  ReadRecordLogSettings();
  LoadProtocolSettings();
  // The client lists, the decoder list and the ports have to exist before m_bStarted is set: from
  // then on HandleMessage and OnTimer use them without a null check.
  m_pClients = std::make_unique<CClientList>(this);
  m_pSecondClients = std::make_unique<CClientList>(this);
  m_pList = std::make_unique<CDecoderList>(*this);
  m_pPorts = std::make_unique<CThreadList>(this);
  m_bStarted = true;
  std::string strInterval;
  if (GetSetting("Timebase/SyncInterval", strInterval) && !strInterval.empty()) {
    // Whole seconds, four (a sync's UDP check comes two seconds after it, at the tick after)
    // to an hour; anything else keeps the minute.
    char* pEnd = nullptr;
    // The whole text must be a number: "30" gives a period of 30,000,000 microseconds, while "30s"
    // stops at the "s" and "3" is below the limit, so both leave the period as it was.
    const unsigned long nSeconds = std::strtoul(strInterval.c_str(), &pEnd, 10);
    if (pEnd != strInterval.c_str() && *pEnd == '\0' && nSeconds >= 4 && nSeconds <= 3600)
      m_nSyncPeriod = static_cast<int64_t>(nSeconds) * 1'000'000;
  }
  LoadDevices();
  m_pTones = std::make_unique<CDecoderTones>(m_setup.strProgramFolder);
  // A non-null m_pTones therefore means that the tones were loaded.
  if (!m_pTones->Load()) m_pTones.reset();
  // Before any decoder is given the session id: a crash before the first duty would otherwise
  // make every decoder of this run one of another session, whose memory is never fetched.
  SaveDevices();
  // The timer is asked for last, when all that a tick touches is in place.
  RequestTimer(kTimerMs);
}

void CDecoderManager::ReadRecordLogSettings() {
  // Each switch is kept as a number, and anything but zero is on. Only the general lines are on by
  // default.
  const auto flag = [this](const char* pszKey, bool bDefault) {
    uint32_t n = 0;
    KernelGetSetting(pszKey, n, bDefault ? 1u : 0u);
    return n != 0;
  };
  // The base class is named because this class has a SetRecordLogging of its own, taking a
  // message, which hides the other.
  CPortOwner::SetRecordLogging(flag(kRecordLogSetting, false));
  m_bKnownOnly = flag(kKnownOnlySetting, false);
  m_bPassingLines = flag(kPassingLinesSetting, false);
  m_bStatusLines = flag(kStatusLinesSetting, false);
  m_bGeneralLines = flag(kGeneralLinesSetting, true);
  if (IsRecordLogging()) Log("recordloggingon", "Decoder record logging: on", 100, 0);
}

// Switches the logging while the module runs; nothing is written to the settings here. A message
// without a value changes nothing. OnRecordLog asks for the switch at each line, so switching off
// also stops lines that are already queued.
void CDecoderManager::SetRecordLogging(CMessage& message) {
  message.Rewind();
  const uint32_t nOn = message.GetUInt();
  if (message.IsFailed()) return;
  CPortOwner::SetRecordLogging(nOn != 0);
  if (nOn)
    Log("recordloggingon", "Decoder record logging: on", 100, 0);
  else
    Log("recordloggingoff", "Decoder record logging: off", 100, 0);
}

// Follows the own Data Manager's state and forgets modules that have gone. An inactive notice
// about the Data Manager has two meanings: before it was ever seen active it is still starting and
// its account is awaited, afterwards it has stopped and the waiting ends.
void CDecoderManager::OnModuleAnnounced(uint16_t nModuleId, uint32_t nProcessId, int64_t nComputerId,
                                        uint32_t nActive) {
  if (nModuleId == kDataManagerId && m_pList && IsOwnProcess(nProcessId, nComputerId)) {
    // The own Data Manager keeps the passing file: its account is awaited while it starts
    // (it is registered before it runs), not once it has stopped.
    if (nActive || !m_bDataManagerSeen)
      m_pList->AwaitStoredAccount();
    else
      m_pList->StopAwaitingAccount();
    if (nActive) m_bDataManagerSeen = true;
  }
  if (nActive != 0) return;
  const CModuleAddress gone(nModuleId, nProcessId, nComputerId);
  if (m_pClients) m_pClients->RemoveClient(gone);
  if (m_pSecondClients) m_pSecondClients->RemoveClient(gone);
  // Acceptance goes with the subscription: a module that returns under the same address has to
  // subscribe again.
  m_accepted.erase(std::remove(m_accepted.begin(), m_accepted.end(), gone), m_accepted.end());
}

// --- clients ---------------------------------------------------------------------------------

void CDecoderManager::SendToClients(const CMessage& message, uint32_t /*nValue*/) {
  if (m_pClients) m_pClients->SendToClients(message);
}

// Reaches the clients that subscribed with a non-zero first word. They are in the first list as
// well, so they also hear what SendToClients sends.
void CDecoderManager::SendToSecondClients(const CMessage& message) {
  if (m_pSecondClients) m_pSecondClients->SendToClients(message);
}

// Tells whether the address subscribed with the right version; the client lists hold the refused
// subscribers too.
bool CDecoderManager::IsAcceptedClient(const CModuleAddress& address) const {
  return std::find(m_accepted.begin(), m_accepted.end(), address) != m_accepted.end();
}

void CDecoderManager::DropRequest(const CMessage& message, const std::string& strWhy) {
  // The longest text takes 60 bytes with its end: 5 digits for the module, 10 for the process and
  // 16 for the computer, plus 28 of fixed text.
  char szFrom[96];
  std::snprintf(szFrom, sizeof szFrom, "module %u, process %u, computer %llX", message.m_From.nModuleId,
                message.m_From.nProcessId, static_cast<unsigned long long>(message.m_From.nComputerId));
  Log("decoderrequest", "Request " + std::to_string(message.m_nId) + " from " + szFrom + " dropped: " + strWhy,
      60, 0);
}

// --- dispatch --------------------------------------------------------------------------------

bool CDecoderManager::IsOwnQueue(const CMessage& message) const {
  // A message counts as the module's own when its module id fits and its process and computer ids
  // are its own or zero. Without a container there is nothing to compare, and the module id
  // decides alone.
  if (message.m_From.nModuleId != kModuleId) return false;
  if (!m_pContainer) return true;
  return IsOwnOrZero(message.m_From.nProcessId, m_pContainer->GetProcessId()) &&
         (message.m_From.nComputerId == 0 || message.m_From.nComputerId == m_pContainer->GetComputerId());
}

// The module id alone would also fit a Data Manager of another process or computer.
bool CDecoderManager::IsOwnDataManager(const CMessage& message) const {
  return message.m_From.nModuleId == kDataManagerId && IsOwnProcess(message.m_From.nProcessId, message.m_From.nComputerId);
}

bool CDecoderManager::IsOwnProcess(uint32_t nProcessId, int64_t nComputerId) const {
  if (!m_pContainer) return true;
  return IsOwnOrZero(nProcessId, m_pContainer->GetProcessId()) &&
         (nComputerId == 0 || nComputerId == m_pContainer->GetComputerId());
}

std::unique_ptr<CMessage> CDecoderManager::HandleMessage(CMessage& message) {
  // Undoes the count that PostDecoderMessage made for this message. It stands before the started
  // check because a message dropped there has left the queue too.
  if (message.m_nId >= MSG_DEC_RESET && IsOwnQueue(message)) {
    std::atomic<size_t>& nQueued =
        message.m_nId == MSG_DEC_UDP_DATA ? m_nQueuedDatagrams : m_nQueuedDecoderMessages;
    size_t n = nQueued.load();
    // Counts down without going below zero, where an unsigned count would wrap to a huge one. A
    // failed exchange reloads n with the current value, so a count raised meanwhile by another
    // thread is not lost.
    while (n > 0 && !nQueued.compare_exchange_weak(n, n - 1)) {
    }
  }
  if (!m_bStarted) return nullptr;
  std::unique_ptr<CMessage> pReply =
      message.m_From.nModuleId == kDataManagerId ? OnDataManagerMessage(message) : Dispatch(message);
  FinishDevicesWrites();
  return pReply;
}

// Takes out the messages that have a meaning only when the Data Manager sends them. All others go
// the common way, so it subscribes and asks like any client. The routing here looks at the module
// id only; each case that matters checks the process and computer itself.
std::unique_ptr<CMessage> CDecoderManager::OnDataManagerMessage(CMessage& message) {
  switch (message.m_nId) {
    case MSG_DEC_RUN_FLAG: {
      if (!IsOwnDataManager(message)) {
        DropRequest(message, "the run flag comes only from the own Data Manager");
        return nullptr;
      }
      message.Rewind();
      const uint32_t nFlag = message.GetUInt();
      if (message.IsFailed()) {
        DropRequest(message, "the run flag has no value");
        return nullptr;
      }
      m_pList->SetRunFlag(nFlag);
      // The result does not matter here: without a time base there is nothing to sync.
      SyncNow();
      return nullptr;
    }
    case MSG_DEC_PASSINGS_STORED:
      if (!IsOwnDataManager(message)) {
        DropRequest(message, "the passing file's account comes only from the own Data Manager");
        return nullptr;
      }
      // The Data Manager opens the passing file, and says what it holds, before it may have
      // subscribed: the decoders get ready only once it is a client, or their first passings
      // would go out to nobody.
      if (!m_pClients->FindClient(message)) {
        // When the store is full the oldest account gives way to the new one.
        if (m_waitingAccounts.size() >= kMaxWaitingAccounts) m_waitingAccounts.erase(m_waitingAccounts.begin());
        // The message belongs to the caller, so a copy is kept. The sender is copied by hand,
        // separately from the payload.
        auto pCopy = std::make_unique<CMessage>(message.m_nId, message.m_To);
        pCopy->m_From = message.m_From;
        pCopy->CopyPayload(message);
        m_waitingAccounts.push_back(std::move(pCopy));
        return nullptr;
      }
      m_pList->OnStoredPassings(message);
      return nullptr;
    case MSG_PASSINGS_ADDED:
    case MSG_PASSING_MODIFIED:
      // The Data Manager tells all its clients; the decoder module has no use for them.
      return nullptr;
    default: return Dispatch(message);
  }
}

std::unique_ptr<CMessage> CDecoderManager::Dispatch(CMessage& message) {
  // Ids from MSG_DEC_RESET up form the inner channel between the ports and this module; those
  // below it are client requests. A client cannot pass off a record of its own as a decoder's.
  if (message.m_nId >= MSG_DEC_RESET) {
    if (!IsOwnQueue(message)) {
      DropRequest(message, "decoder records come only from the module's own ports");
      return nullptr;
    }
    OnDecoderChannel(message);
    return nullptr;
  }
  return OnClientRequest(message);
}

void CDecoderManager::OnDecoderChannel(CMessage& message) {
  switch (message.m_nId) {
    case MSG_DEC_PORT_NOTICE: return OnPortNotice(message);
    case MSG_DEC_CONNECTION_LOST: return OnConnectionLost(message);
    case MSG_DEC_PROTOCOL_LOG: return OnRecordLog(message);
    case MSG_DEC_UDP_DATA: return OnDatagram(message);
    default: break;
  }
  // Records and the sync pulse; every other id of the channel is dropped.
  m_pList->Dispatch(message);
}

// A port thread wraps what the clients should hear in a notice. It is unwrapped here, on the
// module's thread, and sent on under its inner id; a notice that does not read whole is dropped.
void CDecoderManager::OnPortNotice(CMessage& message) {
  SDecPortNotice notice;
  if (!ReadsWhole(message, notice)) return;
  CMessage toClients(notice.nInnerId, 0, 0, 0);
  if (!notice.payload.empty())
    toClients.WriteBytes(notice.payload.data(), static_cast<uint32_t>(notice.payload.size()));
  SendToClients(toClients, 0);
}

void CDecoderManager::OnConnectionLost(CMessage& message) {
  SDecConnectionLost lost;
  if (!ReadsWhole(message, lost)) return;
  // A closed listen connection is gone for good: its decoders take their next connection.
  if (lost.nPort < 0 && lost.nPort != kNoPort) {
    // The decoder list lets go of the connection first, while the listen server still knows its
    // peer and GetPortPeerAddress can be asked about it.
    m_pList->OnPortRemoved(lost.nPort);
    m_pPorts->GetListenServer().ForgetPeer(lost.nPort);
  } else {
    m_pPorts->ClosePort(lost.nPort);
  }
}

// Decodes one datagram with a P3 object made for it alone, so nothing left over from one datagram
// can run into the next. While the object lives, PostDecoderMessage puts its records into the
// local vector instead of the queue. The pointer is thread-local, so port threads that post at the
// same time are not affected.
std::vector<std::unique_ptr<CMessage>> CDecoderManager::DecodeDatagram(const SDecUdpData& datagram) {
  std::vector<std::unique_ptr<CMessage>> records;
  t_pDatagramRecords = &records;
  {
    // The inner block ends the protocol object while the collecting pointer is still set, so a
    // record posted as it is destroyed would be collected too.
    CP3Protocol protocol(kNoPort, this, false);
    // An answer that came later answers any request: the decoder list measures its round trip
    // from when that one went out to when the datagram came in.
    if (datagram.nElapsed > kMaxDatagramLag || datagram.nElapsed < 0)
      protocol.FeedReceivedAt(datagram.datagram.data(), datagram.datagram.size(), datagram.nReceiptTime);
    else
      protocol.FeedWithLag(datagram.datagram.data(), datagram.datagram.size(), datagram.nElapsed);
  }
  // Must be cleared before the return: the vector it points to ends with this call.
  t_pDatagramRecords = nullptr;
  return records;
}

// The records are handled right away, in the order they were decoded, because the source address
// is known only here; queued records would arrive without it.
void CDecoderManager::OnDatagram(CMessage& message) {
  SDecUdpData datagram;
  if (!ReadsWhole(message, datagram)) return;
  for (std::unique_ptr<CMessage>& pRecord : DecodeDatagram(datagram)) {
    // The records were just written, so reading has to start again from the front.
    pRecord->Rewind();
    if (pRecord->m_nId == MSG_DEC_PROTOCOL_LOG)
      OnRecordLog(*pRecord);
    else
      m_pList->OnDatagramRecord(*pRecord, datagram.nSourceAddress);
  }
}

// Called from port threads as well as from this module's own decoding. Takes ownership of the
// message; null is ignored.
void CDecoderManager::PostDecoderMessage(std::unique_ptr<CMessage> pMessage) {
  if (!pMessage) return;
  if (t_pDatagramRecords) {
    t_pDatagramRecords->push_back(std::move(pMessage));
    return;
  }
  // Counted before it is posted. The other way round, the module's thread could handle the message
  // first, find the count at zero and leave it one too high for good.
  ++(pMessage->m_nId == MSG_DEC_UDP_DATA ? m_nQueuedDatagrams : m_nQueuedDecoderMessages);
  CPortOwner::PostDecoderMessage(std::move(pMessage));
}

void CDecoderManager::OnRecordLog(CMessage& message) {
  if (!IsRecordLogging()) return;
  SDecProtocolLog line;
  if (!ReadsWhole(message, line)) return;
  // A line must pass the switch of its own kind; a kind other than these three is let through.
  if ((line.nKind == kLogKindPassing && !m_bPassingLines) || (line.nKind == kLogKindStatus && !m_bStatusLines) ||
      (line.nKind == kLogKindGeneral && !m_bGeneralLines))
    return;
  // A line with the id 0xFFFFFFFF skips this filter. Otherwise the decoder must be in the list and
  // connected.
  if (m_bKnownOnly && line.nDecoderId != 0xFFFFFFFF) {
    const CDecoder* pDecoder = m_pList->FindDecoder(line.nDecoderId);
    if (!pDecoder || !pDecoder->IsConnected()) return;
  }
  if (!m_bRecordLogOpened) {
    // Set before the attempt, so a file that cannot be opened is tried once and not again at every
    // line. The file is emptied when the first line of a run is written, not at the start.
    m_bRecordLogOpened = true;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(m_strRecordLogPath).parent_path(), ec);
    m_recordLog.open(m_strRecordLogPath, std::ios::binary | std::ios::trunc);
  }
  if (!m_recordLog.is_open()) return;
  m_recordLog.write(line.strLine.data(), static_cast<std::streamsize>(line.strLine.size()));
  // Flushed line by line, so the file is complete up to the last line even if the process ends
  // abruptly.
  m_recordLog.flush();
}

// Serves subscribing and unsubscribing to anyone and the rest to accepted subscribers only. An id
// in neither table below is passed over without a log line, so a new request has to be entered in
// a table to be served at all.
std::unique_ptr<CMessage> CDecoderManager::OnClientRequest(CMessage& message) {
  switch (message.m_nId) {
    case MSG_DEC_SUBSCRIBE: return OnSubscribe(message);
    case MSG_DEC_UNSUBSCRIBE:
      m_pClients->RemoveClient(message);
      m_pSecondClients->RemoveClient(message);
      m_accepted.erase(std::remove(m_accepted.begin(), m_accepted.end(), message.m_From), m_accepted.end());
      return nullptr;
    default: break;
  }
  static constexpr uint16_t kListRequests[] = {
      MSG_DEC_DECODER_MODIFIED, MSG_DEC_POWER_OFF,    MSG_DEC_RESET_DECODER, MSG_DEC_CLEAR_DECODER,
      MSG_DEC_REQUEST_PINGBOX,  MSG_DEC_SWITCH_FIRMWARE, MSG_DEC_DISPLAY_REQUEST, MSG_DEC_DECODER_COMMAND,
      MSG_DEC_TIMEBASE_CONFIG,  MSG_DEC_TWO_WAY,      MSG_DEC_COMMAND_47};
  const bool bListRequest = std::find(std::begin(kListRequests), std::end(kListRequests), message.m_nId) !=
                            std::end(kListRequests);
  static constexpr uint16_t kOwnRequests[] = {MSG_DEC_REFRESH,       MSG_DEC_PORT_LIST,   MSG_DEC_PORT_ADDED,
                                              MSG_DEC_PORT_MODIFIED, MSG_DEC_PORT_REMOVED, MSG_DEC_SYNC_NOW,
                                              MSG_DEC_DECODER_LIST,  MSG_DEC_PINGBOX_LIST, MSG_DEC_PASSING_BATCH,
                                              MSG_DEC_RESTORE_PASSINGS};
  const bool bOwnRequest =
      std::find(std::begin(kOwnRequests), std::end(kOwnRequests), message.m_nId) != std::end(kOwnRequests);
  if (!bListRequest && !bOwnRequest) return nullptr;  // not a request of this protocol
  if (!IsAcceptedClient(message.m_From)) {
    DropRequest(message, "the sender is not a subscriber of this protocol version");
    return nullptr;
  }
  message.Rewind();
  if (bListRequest) {
    // The decoder list reads these requests itself; an answer, if there is one, does not go back
    // as a reply from here.
    m_pList->OnClientRequest(message);
    return nullptr;
  }
  switch (message.m_nId) {
    case MSG_DEC_REFRESH: PollPorts(); return nullptr;
    case MSG_DEC_PORT_LIST: {
      auto pReply = std::make_unique<CMessage>(MSG_DEC_PORT_LIST, message);
      m_pPorts->WritePortList(*pReply);
      return pReply;
    }
    case MSG_DEC_PORT_ADDED: m_pPorts->AddPort(message); return nullptr;
    case MSG_DEC_PORT_MODIFIED: m_pPorts->ModifyPort(message); return nullptr;
    case MSG_DEC_PORT_REMOVED: {
      m_pPorts->RemovePort(message);
      // RemovePort has read the message already. It is rewound and its failed mark cleared, so
      // that the port number can be read a second time for the decoder list.
      message.Rewind();
      message.ClearFailed();
      const int32_t nPort = message.GetInt();
      if (!message.IsFailed()) m_pList->OnPortRemoved(nPort);
      return nullptr;
    }
    case MSG_DEC_SYNC_NOW:
      // False means only that there is no time base; a sync put off for coming too soon counts as
      // given.
      if (!SyncNow()) Log("manualsyncnotimebase", "Manual sync given but there's no timebase!", 50, 0);
      return nullptr;
    case MSG_DEC_DECODER_LIST: {
      auto pReply = std::make_unique<CMessage>(MSG_DEC_DECODER_LIST, message);
      m_pList->WriteDecoderList(*pReply);
      return pReply;
    }
    case MSG_DEC_PINGBOX_LIST: {
      auto pReply = std::make_unique<CMessage>(MSG_DEC_PINGBOX_LIST, message);
      m_pList->WritePingBoxList(*pReply);
      return pReply;
    }
    case MSG_DEC_PASSING_BATCH: {
      auto pReply = std::make_unique<CMessage>(MSG_DEC_PASSING_BATCH, message);
      m_pList->WriteParkedPassings(*pReply);
      return pReply;
    }
    case MSG_DEC_RESTORE_PASSINGS: m_pList->RestorePassings(message); return nullptr;
    default: return nullptr;
  }
}

// Both words must be there, or the sender is not even entered as a client. The version decides
// only whether its requests are served later.
std::unique_ptr<CMessage> CDecoderManager::OnSubscribe(CMessage& message) {
  message.Rewind();
  const uint32_t nSecond = message.GetUInt();
  const uint32_t nVersion = message.GetUInt();
  if (message.IsFailed()) {
    DropRequest(message, "the subscription does not read whole");
    return nullptr;
  }
  // Entered before the version is looked at: a refused subscriber still hears the broadcasts.
  m_pClients->AddClient(message);
  if (nSecond != 0) m_pSecondClients->AddClient(message);
  if (IsOwnDataManager(message)) {
    // Its accounts that came before it subscribed count now, in their order.
    std::vector<std::unique_ptr<CMessage>> accounts;
    // The store is emptied before the accounts are handed on, so none can be counted twice.
    accounts.swap(m_waitingAccounts);
    for (std::unique_ptr<CMessage>& pAccount : accounts) m_pList->OnStoredPassings(*pAccount);
  }
  // Struck off first in any case: subscribing twice leaves one entry, and subscribing again with a
  // wrong version takes the acceptance away.
  m_accepted.erase(std::remove(m_accepted.begin(), m_accepted.end(), message.m_From), m_accepted.end());
  if (nVersion != kProtocolVersion) return std::make_unique<CMessage>(MSG_DEC_VERSION_REFUSED, message);
  m_accepted.push_back(message.m_From);
  auto pReply = std::make_unique<CMessage>(MSG_DEC_SUBSCRIBE, message);
  pReply->WriteUInt(IsRecordLogging() ? 1 : 0);
  pReply->WriteString(m_setup.strHostName);
  return pReply;
}

// --- the decoder list's host -----------------------------------------------------------------

void CDecoderManager::RouteCommand(std::unique_ptr<CMessage> pCommand) {
  // The decoder list outlives the ports in the destructor. A command it sends then finds no ports
  // and is destroyed with its pointer.
  if (m_pPorts) m_pPorts->RouteCommand(std::move(pCommand));
}

void CDecoderManager::ClosePort(int32_t nPort) {
  if (m_pPorts) m_pPorts->ClosePort(nPort);
}

void CDecoderManager::ReconnectPort(int32_t nPort) {
  if (m_pPorts) m_pPorts->ReconnectPort(nPort);
}

void CDecoderManager::ConnectHost(const std::string& strHost, uint32_t nTcpPort) {
  if (m_pPorts) m_pPorts->ConnectHost(strHost, nTcpPort);
}

// Gives the IPv4 address at the other end of a port, or 0 when it is not known. Negative numbers
// other than kNoPort are connections taken by the listen server, which knows their peers.
uint32_t CDecoderManager::GetPortPeerAddress(int32_t nPort) {
  if (!m_pPorts) return 0;
  if (nPort < 0) return nPort == kNoPort ? 0 : m_pPorts->GetListenServer().GetPeerAddress(nPort);
  // A TCP/IP port given as a dotted address reaches that address; a host name is not known
  // here.
  const CCommunicationThread* pPort = m_pPorts->GetPort(nPort);
  if (!pPort || pPort->GetType() != CCommunicationThread::kTcpIp) return 0;
  const std::string strHost = pPort->GetSettings().GetHost();
  unsigned a = 0, b = 0, c = 0, d = 0;
  char chExtra = 0;
  if (std::sscanf(strHost.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &chExtra) != 4 || a > 255 || b > 255 ||
      c > 255 || d > 255)
    return 0;
  return (a << 24) | (b << 16) | (c << 8) | d;
}

bool CDecoderManager::IsTcpPort(int32_t nPort) {
  // Connections of the listen server have no entry among the ports, so the sign alone identifies
  // them.
  if (nPort < 0) return nPort != kNoPort;
  return m_pPorts && m_pPorts->GetPortType(nPort) == CCommunicationThread::kTcpIp;
}

// Returns whether there is a time base to sync. A call within kMinSyncGap of the last broadcast is
// only noted, and OnTimer sends it once the gap is over; several such calls end in one sync.
bool CDecoderManager::SyncNow() {
  if (!m_pList || !m_pList->HasSyncableTimeBase()) return false;
  if (m_nLastSync != kNoCheck && Now() - m_nLastSync < kMinSyncGap) {
    m_bSyncDue = true;
    return true;
  }
  BroadcastSync();
  return true;
}

// Sends the sync and starts the gap anew. What was noted as due is settled by this one.
void CDecoderManager::BroadcastSync() {
  SDecServerTarget target;
  target.nTarget = kNoPort;
  RouteCommand(MakeDecMessage(MSG_DEC_UDP_TIME_SYNC, target));
  m_nLastSync = Now();
  m_bSyncDue = false;
  // Broadcasts a second apart would put the check off for ever.
  if (m_nUdpCheck == kNoCheck) m_nUdpCheck = m_nLastSync + kUdpCheckDelay;
}

bool CDecoderManager::HasEnableSpecial() { return GetP3Settings().bHasEnableSpecial; }

void CDecoderManager::Log(const std::string& strLabel, const std::string& strText, uint8_t nPriority,
                          uint32_t nUserValue) {
  // The base class has to be named, or the function would call itself without end.
  CBaseModule::Log(strLabel, strText, nPriority, nUserValue);
}

// Limits repeated lines by label and address; what is held back is counted and reported by
// WriteRepeatCounts. Address 0 names nobody in particular and is not limited.
void CDecoderManager::LogFrom(uint32_t nAddress, const std::string& strLabel, const std::string& strText,
                              uint8_t nPriority, uint32_t nUserValue) {
  if (nAddress != 0) {
    // The lock covers the counting only, not the writing of the line. The time is passed in
    // milliseconds.
    std::lock_guard<std::mutex> lock(m_repeatsMutex);
    if (!m_repeats.Admit(strLabel, nAddress, nPriority, Now() / 1000)) return;
  }
  Log(strLabel, strText, nPriority, nUserValue);
}

void CDecoderManager::WriteRepeatCounts() {
  std::vector<CRepeatedLines::SCount> due;
  {
    // The due counts are taken out under the lock and logged after it is released, so other
    // threads do not wait for the log.
    std::lock_guard<std::mutex> lock(m_repeatsMutex);
    due = m_repeats.TakeDue(Now() / 1000);
  }
  for (const CRepeatedLines::SCount& count : due) {
    const std::string strAbout =
        count.nAddress ? platform::AddressText(__builtin_bswap32(count.nAddress)) : std::string("other addresses");
    Log(count.strLabel,
        std::to_string(count.nCount) + " more \"" + count.strLabel + "\" lines about " + strAbout +
            " were not written in the last minute",
        count.nPriority, 0);
  }
}

bool CDecoderManager::GetSetting(const std::string& strKey, std::string& strValue) {
  return GetPortSetting(strKey, strValue);
}

void CDecoderManager::SetSetting(const std::string& strKey, const std::string& strValue) {
  SetPortSetting(strKey, strValue);
}

// 255 is the answer while there are no ports.
uint8_t CDecoderManager::GetPortType(int32_t nPort) const { return m_pPorts ? m_pPorts->GetPortType(nPort) : 255; }

// --- duties ----------------------------------------------------------------------------------

void CDecoderManager::OnTimer() {
  if (!m_bStarted) return;
  m_pList->OnTimer();
  // What a restart, even after a crash, goes on with is on disk within a second of its changing
  // by more than the bound; what it does without, within the refresh.
  if (m_pList->TakeClocksDue()) WriteClocksFile();
  m_pPorts->PingPorts();
  const int64_t nNow = Now();
  if (nNow > m_nNext20) {
    PollPorts();
    // The next time follows from the planned one, not from now, so a late tick does not shift
    // those after it. The sync below keeps its rhythm in the same way.
    m_nNext20 += kPollPeriod;
    SaveDevices();
  }
  FinishDevicesWrites();
  if (nNow > m_nNext60) {
    // If another sync went out just before, this one is noted as due and sent by the step below,
    // on this tick or a later one.
    SyncNow();
    m_nNext60 += m_nSyncPeriod;
  }
  if (m_bSyncDue && nNow - m_nLastSync >= kMinSyncGap) {
    // The gap has passed, so SyncNow sends at once. If the time base has gone meanwhile, the due
    // sync lapses.
    m_bSyncDue = false;
    SyncNow();
  }
  if (m_nUdpCheck != kNoCheck && nNow > m_nUdpCheck) {
    // Cleared first, so that the next broadcast can set a new check.
    m_nUdpCheck = kNoCheck;
    CheckUdpSync();
  }
  WriteRepeatCounts();
}

// The decoder list is refreshed before the ports are told to poll. This runs on the timer and also
// when a client asks for a refresh.
void CDecoderManager::PollPorts() {
  m_pList->Refresh();
  SDecServerTarget target;
  target.nTarget = kNoPort;
  RouteCommand(MakeDecMessage(MSG_DEC_POLL_PORTS, target));
}

void CDecoderManager::CheckUdpSync() { m_pList->CheckUdpSync(); }
