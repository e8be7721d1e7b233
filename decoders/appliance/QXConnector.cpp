// The connector's set-up, settings, connection, clock and appliances.
#include "decoders/appliance/QXConnector.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "decoders/appliance/QXConnectorOwner.h"
#include "decoders/appliance/QXRecord.h"
#include "decoders/appliance/SDKQXAppliance.h"
#include "foundation/DebugPrint.h"
#include "foundation/NumberText.h"
#include "foundation/TimeText.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"
#include "kernel/Package.h"
#include "platform/AtomicFile.h"
#include "platform/ConfinedFile.h"

namespace {

constexpr uint8_t kPriorityFailure = 10;
constexpr uint8_t kPriorityWarning = 50;
constexpr uint8_t kPriorityInfo = 100;
// More configured decoders than an appliance has loops never come from a settings file we wrote.
constexpr uint32_t kMaxConfigured = 65536;
constexpr size_t kMaxPasswordFile = 4096;

constexpr const char* kKeyHostName = "QX/Hostname";
constexpr const char* kKeyHostIp = "QX/HostIP";
constexpr const char* kKeyUser = "QX/Username";
constexpr const char* kKeyPassword = "QX/Password";
constexpr const char* kKeyCount = "QX/Decoders/Count";

// The number is the place in the saved list, counted from 0, and not a decoder id: the first entry
// is QX/Decoders/Decoder0.
std::string DecoderPrefix(uint32_t nIndex) { return "QX/Decoders/Decoder" + std::to_string(nIndex); }

// The user pointer handed to the library is the connector's own this pointer, so the cast back is
// exact.
CQXConnector* Self(void* pUser) { return static_cast<CQXConnector*>(pUser); }

// a - b, or false when it does not fit.
bool Difference(int64_t a, int64_t b, int64_t& nResult) { return !__builtin_sub_overflow(a, b, &nResult); }

}  // namespace

CQXConnector::CQXConnector(CQXConnectorOwner& owner, const CQuorixSDK& library, std::string strPasswordFile,
                           SClock clock)
    : m_owner(owner), m_lib(library), m_strPasswordFile(std::move(strPasswordFile)), m_clock(clock) {
  // The counter gets a default because CheckClock calls it without a test; a null package stays
  // null and makes CheckClock return early.
  if (!m_clock.pfnCounter) m_clock.pfnCounter = &CPackage::GetLocalCounter;
}

CQXConnector::~CQXConnector() {
  DeletePassings();
  m_decoders.DeleteAll();
  m_configured.DeleteAll();
  m_ports.DeleteAll();
  // The handles nest: freeing the event data takes the appliance handle, and freeing the appliance
  // takes the library handle, so the library has to go last.
  FreeEventData();
  if (m_hAppliance) m_lib.qx_handle_dealloc(m_hLibrary, m_hAppliance);
  // Stops the library's thread: no queue notice reaches this connector afterwards.
  if (m_hLibrary) m_lib.wqz_sdk_dealloc(m_hLibrary);
}

// --- set-up and settings -------------------------------------------------------------------

void CQXConnector::Setup() {
  // The global package lends just its name and version here. CheckClock looks at m_clock.pPackage
  // alone, so a connector made without a package does not step the global one.
  const CPackage* pPackage = m_clock.pPackage ? m_clock.pPackage : CPackage::GetInstance();
  const std::string strClient = pPackage ? std::string(pPackage->GetProductName()) + " " + pPackage->GetVersionText()
                                         : std::string(" ");
  m_hLibrary = m_lib.wqz_sdk_alloc(strClient.c_str(), this);
  // An early return leaves m_hAppliance at 0, which later operations test before they call the
  // library.
  if (!m_hLibrary) return;
  m_lib.wqz_sdk_notify_messagequeue(m_hLibrary, &OnQueueNotice);
  m_lib.wqz_sdk_notify_appliance(m_hLibrary, &OnApplianceNotice);
  m_hAppliance = m_lib.qx_handle_alloc(m_hLibrary, this);
  if (!m_hAppliance) return;
  m_lib.qx_notify_connect(m_hAppliance, &OnConnectNotice);
  m_lib.qx_notify_connectionstate(m_hAppliance, &OnStateNotice);
  m_lib.qx_notify_decoder(m_hAppliance, &OnDecoderNotice);
  m_lib.qx_notify_loop(m_hAppliance, &OnLoopNotice);
  m_lib.qx_notify_systemsetup(m_hAppliance, &OnSetupNotice);
  m_lib.qx_objectdata_subscribe(m_hAppliance, qx::kObjectDecoders);
  m_lib.qx_objectdata_subscribe(m_hAppliance, qx::kObjectLoops);
}

void CQXConnector::LoadSettings() {
  m_owner.GetSetting(kKeyHostName, m_strHostName, kDefaultHost);
  m_owner.GetSetting(kKeyHostIp, m_strHostIp, kDefaultHost);
  m_owner.GetSetting(kKeyUser, m_strUser, kDefaultCredential);
  LoadPassword();
  // What was loaded counts as saved, so a first connect request without a password can use it.
  // This has to follow LoadPassword, which sets m_strPassword.
  m_strSavedHostIp = m_strHostIp;
  m_strSavedUser = m_strUser;
  m_strSavedPassword = m_strPassword;

  std::string strCount;
  int64_t nCount = 0;
  m_owner.GetSetting(kKeyCount, strCount, "0");
  // An unreadable or negative count loads no decoders, and a huge one is cut to kMaxConfigured so
  // that a damaged file cannot keep the loop running.
  if (!ParseInt64(strCount, nCount) || nCount < 0) nCount = 0;
  if (nCount > kMaxConfigured) nCount = kMaxConfigured;
  for (uint32_t i = 0; i < static_cast<uint32_t>(nCount); ++i) {
    auto pDecoder = std::make_unique<CSDKDecoder>();
    // An entry that does not load is skipped and the ones after it are still tried.
    if (!pDecoder->LoadSettings(m_owner, DecoderPrefix(i))) continue;
    const uint32_t nId = pDecoder->GetConfiguredId();
    // When two entries carry the same id the later one wins. The map holds plain pointers, so the
    // earlier decoder is deleted before its slot is overwritten, and release() passes the new one
    // to the map.
    delete m_configured.Lookup(nId);
    m_configured.SetAt(nId, pDecoder.release());
  }
}

void CQXConnector::SaveSettings() {
  // Entries are numbered afresh from 0 in map order, so a decoder's index may change between
  // saves. After the list shrinks from 3 to 2, LoadSettings reads Decoder0 and Decoder1 and would
  // not look at a Decoder2 still in the settings.
  m_owner.SetSetting(kKeyCount, std::to_string(m_configured.GetCount()));
  uint32_t nIndex = 0;
  for (const auto& [nId, pDecoder] : m_configured) pDecoder->SaveSettings(m_owner, DecoderPrefix(nIndex++));
}

void CQXConnector::LoadPassword() {
  // A password an older version left in the settings file moves to its own file.
  std::string strOld;
  if (m_owner.GetSetting(kKeyPassword, strOld, std::string())) {
    m_strPassword = strOld;
    // The old entry goes only once the password is in its own file. If saving fails, the entry
    // stays and the next start tries the move again.
    if (SavePassword()) m_owner.RemoveSetting(kKeyPassword);
    return;
  }
  // The default stands unless the file can be read.
  m_strPassword = kDefaultCredential;
  if (m_strPasswordFile.empty()) return;
  const std::filesystem::path file(m_strPasswordFile);
  std::vector<uint8_t> data;
  // The bytes are taken as they are: a line break at the end of the file would become part of the
  // password.
  if (platform::ReadFileInFolder(file.parent_path().string(), file.filename().string(), kMaxPasswordFile, data)) {
    m_strPassword.assign(data.begin(), data.end());
    return;
  }
  std::error_code ec;
  // A missing file is normal before the first save and stays silent. symlink_status does not
  // follow links, so a link whose target is gone counts as present and is logged.
  if (std::filesystem::symlink_status(file, ec).type() != std::filesystem::file_type::not_found)
    m_owner.LogItem("configerror",
                    "The appliance password file '" + m_strPasswordFile + "' could not be read; the default is used",
                    kPriorityWarning, 0);
}

bool CQXConnector::SavePassword() {
  // Without a file of its own (no data folder) the password is kept for this run only.
  if (m_strPasswordFile.empty()) return false;
  std::error_code ec;
  // The error code is not looked at, because a folder that could not be made shows up as a failed
  // write below, which is logged.
  std::filesystem::create_directories(std::filesystem::path(m_strPasswordFile).parent_path(), ec);
  std::string strError;
  if (platform::WritePrivateFileAtomically(m_strPasswordFile, m_strPassword.data(), m_strPassword.size(), &strError))
    return true;
  m_owner.LogItem("configerror", "The appliance password was not saved: " + strError, kPriorityWarning, 0);
  return false;
}

void CQXConnector::SaveConnection() {
  m_owner.SetSetting(kKeyHostName, m_strHostName);
  m_owner.SetSetting(kKeyHostIp, m_strHostIp);
  m_owner.SetSetting(kKeyUser, m_strUser);
  // The result is not needed here: SavePassword logs a failed write itself, and the saved copies
  // below are updated either way, so the password can be reused for the rest of this run.
  SavePassword();
  m_strSavedHostIp = m_strHostIp;
  m_strSavedUser = m_strUser;
  m_strSavedPassword = m_strPassword;
}

// --- pump ----------------------------------------------------------------------------------

void CQXConnector::OnQueueNotice(qx::Handle, void* pUser) {
  // This may run on any thread, so it touches no connector state but the atomic flag. exchange
  // returns the old value: of two notices racing here, just the one that saw false posts the pump.
  CQXConnector* p = Self(pUser);
  // One pump message at a time: it runs every callback waiting by then.
  if (!p->m_bPumpPending.exchange(true)) p->m_owner.PostPump();
}

void CQXConnector::ProcessQueue() {
  // Cleared first, so callbacks that arrive while these run get a pump of their own.
  m_bPumpPending.store(false);
  if (m_hLibrary) m_lib.wqz_sdk_messagequeue_process(m_hLibrary, 0, 0, 0);
}

void CQXConnector::OnTimer() {
  CheckClock();
  if (m_bBatchChanged) SendStoredPassings();
  ForgetOldDelivered();
}

void CQXConnector::Send(CMessage& message) {
  // Writing the payload left the cursor at its end; the broadcast is given the message from its
  // start.
  message.Rewind();
  m_owner.Broadcast(message);
}

// --- connection ----------------------------------------------------------------------------

void CQXConnector::Connect(CMessage& request) {
  std::string strHostName, strHostIp, strUser, strPassword;
  request.ReadString(strHostName);
  request.ReadString(strHostIp);
  request.ReadString(strUser);
  request.ReadString(strPassword);
  // One test after the four reads is enough: a request cut short at any field is dropped before a
  // value is used.
  if (request.IsFailed()) {
    m_owner.LogItem("connectrefused", "Connect request from " + SenderText(request) + " dropped: it does not decode",
                    kPriorityWarning, 0);
    return;
  }
  // Empty host or user texts pass through as sent; it is the other overload that replaces them
  // with the current values.
  ConnectWith(strHostName, strHostIp, strUser, strPassword, SenderText(request));
}

bool CQXConnector::Connect(const std::string& strHostName, const std::string& strHostIp, const std::string& strUser,
                           const std::string& strPassword, const std::string& strRequester) {
  // The password is passed on even when empty, because ConnectWith decides whether the saved one
  // may stand in for it.
  return ConnectWith(strHostName.empty() ? m_strHostName : strHostName, strHostIp.empty() ? m_strHostIp : strHostIp,
                     strUser.empty() ? m_strUser : strUser, strPassword, strRequester);
}

// True means that the request went to the library, not that a connection stands; the outcome
// arrives later through OnConnectNotice.
bool CQXConnector::ConnectWith(const std::string& strHostName, const std::string& strHostIp,
                               const std::string& strUser, const std::string& strPassword,
                               const std::string& strRequester) {
  const std::string strTarget = "'" + strHostName + "' (" + strHostIp + ") using username '" + strUser + "'";
  // An empty text and the placeholder both mean "use the kept one". With localhost and qxadmin
  // saved, a request carrying "********" for another host address is refused, while one for the
  // same address and user goes through. The comparison uses the saved values because the current
  // ones may come from an attempt that did not connect.
  const bool bKeptPassword = strPassword.empty() || strPassword == kPasswordPlaceholder;
  // The kept password goes only where it was saved for.
  if (bKeptPassword && (strHostIp != m_strSavedHostIp || strUser != m_strSavedUser)) {
    m_owner.LogItem("connectrefused",
                    "Connect request from " + strRequester + " to " + strTarget + " refused: no password given",
                    kPriorityWarning, 0);
    return false;
  }
  m_owner.LogItem("connectrequest", "Connect request from " + strRequester + " to " + strTarget, kPriorityInfo, 0);
  if (!m_hAppliance) return false;
  m_strHostName = strHostName;
  m_strHostIp = strHostIp;
  m_strUser = strUser;
  // The saved password is used rather than m_strPassword, which may still hold the password of an
  // earlier attempt that failed.
  m_strPassword = bKeptPassword ? m_strSavedPassword : strPassword;
  m_lib.qx_connect(m_hAppliance, m_strHostIp.c_str(), m_strUser.c_str(), m_strPassword.c_str(), 1);
  return true;
}

void CQXConnector::Disconnect(CMessage& request) {
  m_owner.LogItem("disconnectrequest", "Disconnect request from " + SenderText(request), kPriorityInfo, 0);
  // m_bConnected is left alone here; it changes when the library's connect notice arrives.
  if (m_hAppliance) m_lib.qx_disconnect(m_hAppliance);
}

void CQXConnector::FreeEventData() {
  if (m_hEventData) m_lib.qx_eventdata_handle_dealloc(m_hAppliance, m_hEventData);
  // Clearing the handle makes a second call harmless; both the destructor and OnConnected call
  // this without knowing whether event data exists.
  m_hEventData = 0;
}

void CQXConnector::OnConnectNotice(qx::Handle, uint32_t nConnected, void* pUser) {
  Self(pUser)->OnConnected(nConnected != 0);
}

void CQXConnector::OnConnected(bool bConnected) {
  m_bConnected = bConnected;
  // A second connect notice must not leak, or keep listening on, the first one's event data.
  FreeEventData();
  if (bConnected) {
    // Marks the next successful clock check as the first of this connection, so its offset is
    // logged as information and not as an error.
    m_bFirstSync = true;
    const int64_t nUtc = m_lib.qx_time_get_utc(m_hAppliance);
    int64_t nStart = 0;
    // If one day before the appliance's time does not fit, the start falls back to the earliest
    // time there is.
    if (!Difference(nUtc, kResendSpan, nStart)) nStart = INT64_MIN;
    m_hEventData = m_lib.qx_eventdata_handle_alloc_live_with_resend(m_hAppliance, nStart, this);
    // Without event data the connection is still saved and announced, but no status, auxiliary
    // event or passing will arrive on it.
    if (m_hEventData) {
      m_lib.qx_notify_decoderstatus(m_hEventData, &OnStatusNotice);
      m_lib.qx_notify_auxevent(m_hEventData, &OnAuxNotice);
      m_lib.qx_notify_passing(m_hEventData, &OnPassingNotice);
      m_lib.qx_eventdata_subscribe(m_hEventData, qx::kEventStatus, 0, 0);
      m_lib.qx_eventdata_subscribe(m_hEventData, qx::kEventAuxiliary, 50000, 1);
      m_lib.qx_eventdata_subscribe(m_hEventData, qx::kEventPassings, 50000, 1);
      m_lib.qx_eventdata_subscribe(m_hEventData, qx::kEventDriverInfo, 50000, 1);
    }
    // Saving waits for the connect notice, so a request that does not connect cannot replace the
    // stored credentials or the password tied to them.
    SaveConnection();
  } else {
    // Clients keep no parked passing that is gone.
    if (m_passings.GetCount() || m_auxPassings.GetCount()) m_bBatchChanged = true;
    // The counts are tested before this call because nothing would be left to count after it; the
    // next timer tick then tells the clients.
    DeletePassings();
    m_bInitialLoaded = false;
  }
  CMessage message(MSG_DEC_APPLIANCE_CONNECTION, 0, 0, 0);
  WriteConnection(message);
  Send(message);
  m_owner.LogItem("connectchanged",
                  std::string(bConnected ? "Connected to" : "Disconnected from") + " '" + m_strHostName + "' (" +
                      m_strHostIp + ") using username '" + m_strUser + "'",
                  kPriorityInfo, 0);
}

void CQXConnector::WriteConnection(CZBBuffer& buffer) const {
  buffer.WriteString(m_strHostName);
  buffer.WriteString(m_strHostIp);
  buffer.WriteString(m_strUser);
  // Clients only learn whether a password is kept.
  buffer.WriteString(m_strPassword.empty() ? std::string() : std::string(kPasswordPlaceholder));
  buffer.WriteUInt(m_bConnected ? 1 : 0);
}

void CQXConnector::OnStateNotice(qx::Handle, uint32_t nState, void* pUser) { Self(pUser)->OnState(nState); }

void CQXConnector::OnState(uint32_t nState) {
  switch (nState) {
    case qx::kStateConnectFailed: DebugPrint("Connect failed\n"); break;
    case qx::kStateAuthenticationFailed: DebugPrint("User authentication failed\n"); break;
    case qx::kStateStreaming:
      DebugPrint("User successfully authenticated\n");
      DebugPrint("Now streaming data\n");
      break;
    case qx::kStateLost:
    // Decoders are dropped on the state notice, whereas the stored passings are dropped on the
    // connect notice in OnConnected.
    case qx::kStateDisconnected: DropDecoders(); break;
    default: break;
  }
  CMessage message(MSG_DEC_APPLIANCE_STATE, 0, 0, 0);
  // Clients get the state the library reports now, not nState, which may be out of date by the
  // time the queued notice runs.
  message.WriteUInt(GetConnectionState());
  Send(message);
}

uint32_t CQXConnector::GetConnectionState() {
  return m_hAppliance ? m_lib.qx_get_connectionstate(m_hAppliance) : 0;
}

// --- appliances ----------------------------------------------------------------------------

void CQXConnector::OnApplianceNotice(qx::Handle, uint32_t nKind, qx::SRecord record, void* pUser) {
  Self(pUser)->OnAppliance(nKind, record);
}

void CQXConnector::OnAppliance(uint32_t nKind, qx::SRecord record) {
  uint16_t nMessageId = 0;
  switch (nKind) {
    case qx::kKindFull: {
      CMessage message(MSG_DEC_APPLIANCE_LIST, 0, 0, 0);
      WriteApplianceList(message);
      Send(message);
      return;
    }
    case qx::kKindLive: nMessageId = MSG_DEC_APPLIANCE_ADDED; break;
    case qx::kKindModified: nMessageId = MSG_DEC_APPLIANCE_MODIFIED; break;
    case qx::kKindRemoved: nMessageId = MSG_DEC_APPLIANCE_REMOVED; break;
    default: return;
  }
  // Tested after the switch because a full notice needs no record: it sends the list that
  // WriteApplianceList reads from the library.
  if (!record) return;
  CMessage message(nMessageId, 0, 0, 0);
  CSDKQXAppliance(CQXRecord(record)).Write(message);
  Send(message);
}

void CQXConnector::WriteApplianceList(CZBBuffer& buffer) {
  // The number of listed appliances is known only after the walk, so a 0 holds its place and is
  // overwritten at the end. With three records of which one is not listed, the 0 becomes 2.
  // Without a library the 0 stands, and the payload is still a complete, empty list.
  const uint32_t nCountAt = buffer.GetPosition();
  buffer.WriteUInt(0);
  uint32_t nCount = 0;
  if (m_hLibrary) {
    // get_next takes nothing but the library handle, so the library keeps the place in the walk;
    // starting another walk inside this loop would disturb it.
    for (qx::SRecord r = m_lib.wqz_sdk_appliance_get_head(m_hLibrary); r; r = m_lib.wqz_sdk_appliance_get_next(m_hLibrary)) {
      const CQXRecord record(r);
      if (!CSDKQXAppliance::IsListed(record)) continue;
      CSDKQXAppliance(record).Write(buffer);
      ++nCount;
    }
  }
  const uint32_t nEnd = buffer.GetPosition();
  buffer.Seek(nCountAt);
  buffer.WriteUInt(nCount);
  // Back to the end, so that whatever the caller writes next follows the list and does not
  // overwrite its first record.
  buffer.Seek(nEnd);
}

// --- clock ---------------------------------------------------------------------------------

void CQXConnector::OnSetupNotice(qx::Handle, uint32_t nKind, uint32_t, uint32_t, void* pUser) {
  if (nKind != qx::kKindCleared) Self(pUser)->CheckClock();
}

void CQXConnector::CheckClock() {
  // With no package there is no clock to steer, so not even the sync state is checked or logged.
  if (!m_bConnected || !m_hAppliance || !m_clock.pPackage) return;
  const uint32_t nSource = m_lib.qx_time_get_utcsyncsource(m_hAppliance);
  // An appliance running on its own RTC is not used as a reference: the clock keeps its offset and
  // nothing is logged.
  if (nSource == qx::kSyncRtc) return;
  if (!m_lib.qx_time_is_synced(m_hAppliance)) {
    m_owner.LogItem("timesyncerror", "Error: Time is not synced", kPriorityFailure, 0);
    return;
  }
  const int64_t nUtc = m_lib.qx_time_get_utc(m_hAppliance);
  CPackage& package = *m_clock.pPackage;
  const int64_t nClockOffset = package.GetClock(false);
  int64_t nServer = 0, nOffset = 0, nShift = 0, nNewOffset = 0;
  // The shared clock reads offset plus counter. With offset 1000, counter 500 and appliance UTC
  // 1800, nServer is 1500, nOffset 300 and nNewOffset 1300, and 1300 + 500 is 1800 again. nShift
  // is UTC minus local time, so it is negative where local time is ahead. The chain stops at the
  // first result that does not fit, which leaves bFits false.
  const bool bFits = !__builtin_add_overflow(nClockOffset, m_clock.pfnCounter(), &nServer) &&
                     Difference(nUtc, nServer, nOffset) &&
                     Difference(nUtc, m_lib.qx_time_get_local(m_hAppliance, nUtc), nShift) &&
                     !__builtin_add_overflow(nClockOffset, nOffset, &nNewOffset);
  // The clock is not stepped without a system setup, even on later checks where the setup's texts
  // are not logged.
  const qx::SRecord setup = m_lib.qx_systemsetup_in_use(m_hAppliance);
  if (!setup) {
    m_owner.LogItem("systemsetupfailed", "Error: failed to determine the system-setup", kPriorityFailure, 0);
    return;
  }
  char szOffset[64];
  FormatTime(szOffset, sizeof szOffset, nOffset, false, 3, false, 0, 0);
  if (!bFits) {
    // A time no clock can take: reported, never stepped to.
    m_owner.LogItem("timesyncerror", "Computer clock out of sync: the appliance's time cannot be used",
                    kPriorityFailure, 0);
    return;
  }
  if (m_bFirstSync) {
    const CQXRecord record(setup);
    m_owner.LogItem("firstsyncinfo1", "System-setup: '" + record.Text(qx::rec::kSetupName) + "'", kPriorityInfo, 0);
    m_owner.LogItem("firstsyncinfo2", "Timezone information: '" + record.Text(qx::rec::kSetupTimeZone) + "'",
                    kPriorityInfo, 0);
    static const char* const kSources[] = {"RTC", "GPS", "NTP", "EXTSYNC"};
    // The test keeps the index inside the four names; a source beyond them is left out of the log.
    if (nSource < 4)
      m_owner.LogItem("firstsyncinfo3", std::string("QX Server synchronization source: ") + kSources[nSource],
                      kPriorityInfo, 0);
    m_owner.LogItem("firstsyncinfo4",
                    std::string("Syncing the computer clock. Initial offset relative to QX Server: ") + szOffset,
                    kPriorityInfo, 0);
  } else if (nOffset < -kClockTolerance || nOffset > kClockTolerance) {
    // An offset of exactly 1000000 microseconds either way is still accepted, and 1000001 is
    // logged. The log line does not stop the correction: the clock is stepped below in both cases.
    m_owner.LogItem("timesyncerror", std::string("Computer clock out of sync: ") + szOffset, kPriorityFailure, 0);
  }
  package.SetClockOffset(nNewOffset, nShift);
  // Cleared only after a completed step. The early returns above leave it set, so a connection
  // whose time is not yet synced still gets its first-sync lines once a check succeeds.
  m_bFirstSync = false;
}
