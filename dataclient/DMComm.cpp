/*
 * Keeps a local copy of what one decoder module holds and turns that module's messages into
 * observer calls. An announcement binds the client to a module and sends a subscription; the
 * acceptance sets off the requests whose replies fill the copy. Handlers decode a message, store
 * what is to be kept and then tell the observers; one that does not decode is logged through Drop.
 * Requests built here leave through Send, which does nothing while unbound. Losing the module runs
 * Reset, so the next binding starts from an empty copy.
 */
#include "dataclient/DMComm.h"

#include <algorithm>

#include "foundation/DebugPrint.h"
#include "foundation/IdText.h"
#include "foundation/Languages.h"
#include "kernel/BaseModule.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"
#include "kernel/ModuleContainer.h"
#include "kernel/Package.h"
#include "model/DMCommObserver.h"
#include "model/DecoderExtended.h"
#include "model/DecoderListLog.h"

namespace {

// Checks every entry of a list with fnCheck before the first is stored with fnStore, so a list
// that does not decode whole changes nothing. False when it does not.
template <class Check, class Store>
bool ReadEntriesWhole(CMessage& message, uint32_t nCount, Check fnCheck, Store fnStore) {
  // Both passes must read the same bytes, so the start is remembered and sought again. If the
  // third of three entries is cut short, the first pass fails there and fnStore has not run even
  // once.
  const uint32_t nStart = message.GetPosition();
  // The message's failed flag ends the loop and decides the outcome; what fnCheck returns is not
  // used.
  for (uint32_t i = 0; i < nCount && !message.IsFailed(); ++i) fnCheck(message);
  if (message.IsFailed()) return false;
  message.Seek(nStart);
  for (uint32_t i = 0; i < nCount; ++i) fnStore(message);
  return true;
}

// Reads one entry into a box that is thrown away. It has to consume the same fields as
// StorePingBox, the code and then the record, or the two passes of ReadEntriesWhole drift apart.
bool CheckPingBox(CMessage& message) {
  CDMPingBox scratch(message.GetString());
  return scratch.Read(message);
}

// The counterpart for StoreAppliance: a 64-bit id, then the record, read into an object that is
// discarded.
bool CheckAppliance(CMessage& message) {
  CQXAppliance scratch(message.GetInt64());
  return scratch.Read(message);
}

}  // namespace

CDMComm::CDMComm(CBaseModule* pModule, uint32_t nSubscribeFlag)
    : m_pModule(pModule), m_nSubscribeFlag(nSubscribeFlag), m_ports(pModule, this), m_decoders(pModule, this) {
  // A new client gets its start values from the same code that runs when a module is lost, so both
  // states are equal.
  Reset();
}

CDMComm::~CDMComm() {
  // The maps and passing lists hold bare pointers, so their objects are deleted by hand. Observers
  // are not told.
  m_pingBoxes.DeleteAll();
  m_appliances.DeleteAll();
  DeletePassings();
}

// --- binding -------------------------------------------------------------------------------

void CDMComm::OnModuleAnnounced(uint16_t nModuleId, uint32_t nProcessId, int64_t nComputerId, uint32_t nActive) {
  // kUnboundProcess marks the unbound state, so a module announced under that id could not be told
  // from having none.
  if (nModuleId != kDecoderModuleId || nProcessId == kUnboundProcess) return;
  // The process id is compared together with the computer id, because two computers can use the
  // same process id.
  const bool bBoundOne = IsBound() && nProcessId == m_nServerProcess && nComputerId == m_nServerComputer;
  if (!nActive) {
    // Only the bound module's own process going counts: another decoder module on the same
    // computer stopping says nothing about ours.
    if (bBoundOne) LoseServer(true);
    return;
  }
  // A repeated announcement of the bound module must not subscribe a second time or throw away the
  // copy.
  if (bBoundOne) return;
  const int64_t nOwnComputer = OwnComputerId();
  // With own computer 3 and a module bound on computer 7, an announcement from 3 takes over and
  // one from 9 is ignored. Once a module on 3 is bound, no other announcement replaces it.
  if (IsBound()) {
    // A module on the own computer replaces a remote one; otherwise the first one stays.
    if (nComputerId != nOwnComputer || m_nServerComputer == nOwnComputer) return;
    // The goodbye has to leave before LoseServer, which clears the binding that Send checks.
    // LoseServer gets false because the successor is already known and no module list is needed.
    SendEmpty(MSG_DEC_UNSUBSCRIBE);
    LoseServer(false);
  }
  // Bind comes first: Subscribe sends through Send, which drops the message while there is no
  // binding.
  Bind(nProcessId, nComputerId);
  Subscribe();
}

int64_t CDMComm::OwnComputerId() const {
  // The module's container is asked first and the package only when there is none; 0 is the answer
  // when neither exists.
  if (m_pModule && m_pModule->m_pContainer) return m_pModule->m_pContainer->GetComputerId();
  if (const CPackage* pPackage = CPackage::GetInstance()) return static_cast<int64_t>(pPackage->GetComputerId());
  return 0;
}

bool CDMComm::IsFromBoundModule(const CMessage& message) const {
  // Module id, process and computer must all match; another decoder module differs in at least one
  // of the last two.
  return IsBound() && message.m_From.nModuleId == kDecoderModuleId && message.m_From.nProcessId == m_nServerProcess &&
         message.m_From.nComputerId == m_nServerComputer;
}

void CDMComm::Bind(uint32_t nProcessId, int64_t nComputerId) {
  m_nServerProcess = nProcessId;
  m_nServerComputer = nComputerId;
}

void CDMComm::Subscribe() {
  std::unique_ptr<CMessage> pMessage = NewRequest(MSG_DEC_SUBSCRIBE);
  // The order is fixed: subscribe flag, then protocol version. The module answers with an
  // acceptance, handled in OnSubscribeAccepted, or with a version refusal, which reaches observers
  // as OnRefused.
  pMessage->WriteUInt(m_nSubscribeFlag);
  pMessage->WriteUInt(kProtocolVersion);
  Send(std::move(pMessage));
}

void CDMComm::LoseServer(bool bAskForModules) {
  // The copy is emptied before the observers hear of it, so in OnNotReady they already find the
  // client unbound. Pointers they kept to ping boxes, appliances or batch passings are dead by
  // then and must be dropped without being read.
  Reset();
  NotifyObservers([](CDMCommObserver& observer) { observer.OnNotReady(); });
  // Asking the kernel for its modules gives the client a chance to find another decoder module to
  // bind.
  if (bAskForModules && m_pModule) m_pModule->KernelSendMessage(new CMessage(MSG_MODULE_LIST, 0, 0, 0));
}

void CDMComm::Reset() {
  m_nServerProcess = kUnboundProcess;
  m_nServerComputer = kUnboundComputer;
  // This placeholder stands until an acceptance brings a host name that is not empty.
  m_strServerText = "-";
  m_ports.Clear();
  m_decoders.Clear();
  // Changes queued against the lost module's ports and decoders must never reach another one.
  m_ports.GetChanges().Clear();
  m_decoders.GetChanges().Clear();
  // These are deleted and not just unlinked, since the maps own them.
  m_pingBoxes.DeleteAll();
  m_appliances.DeleteAll();
  DeletePassings();
  m_bConnected = false;
  m_nRecordLogFlag = 0;
  m_nAutomatic = 0;
  m_nTimebaseDecoderId = kNoDecoder;
  m_nUtcOffset = 0;
  m_strTimeZone.clear();
  m_strApplianceHostName.clear();
  m_strApplianceHostAddress.clear();
  m_strApplianceUser.clear();
  m_bAppliancePasswordSet = false;
  m_nApplianceConnected = 0;
  m_nApplianceState = 0;
}

// --- messages from the decoder module ------------------------------------------------------

void CDMComm::OnMessage(CMessage& message) {
  // A decoder module we left, or never bound, may still send: its data is not ours to take.
  if (!IsFromBoundModule(message)) return;
  // Reading starts at the front, however far the message was read before it got here.
  message.Rewind();
  switch (message.m_nId) {
    case MSG_DEC_SUBSCRIBE: OnSubscribeAccepted(message); break;
    // The module ended the subscription itself, so the copy goes and a new module is looked for.
    case MSG_DEC_UNSUBSCRIBE: LoseServer(true); break;
    case MSG_DEC_VERSION_REFUSED:
      // A refusal leaves the binding in place; only the observers are told.
      NotifyObservers([](CDMCommObserver& observer) { observer.OnRefused(); });
      break;
    case MSG_DEC_PORT_LIST:
    case MSG_DEC_PORT_ADDED:
    case MSG_DEC_PORT_MODIFIED:
    case MSG_DEC_PORT_REMOVED: m_ports.OnMessage(message); break;
    case MSG_DEC_DECODER_LIST: OnDecoderList(message); break;
    case MSG_DEC_DECODER_ADDED:
    case MSG_DEC_DECODER_MODIFIED:
    case MSG_DEC_DECODER_STATE: m_decoders.OnMessage(message); break;
    case MSG_DEC_PINGBOX_LIST: OnPingBoxList(message); break;
    case MSG_DEC_PINGBOX_ADDED: OnPingBoxAdded(message); break;
    case MSG_DEC_PINGBOX_CHANGED: OnPingBoxChanged(message); break;
    case MSG_DEC_PASSINGS: OnPassings(message); break;
    case MSG_DEC_DECODER_STATUS: OnDecoderStatus(message); break;
    case MSG_DEC_PASSING_BATCH: OnPassingBatch(message); break;
    case MSG_DEC_PASSING_PROGRESS: OnPassingProgress(message); break;
    case MSG_DEC_DECODER_RECORD: OnDecoderRecord(message); break;
    case MSG_DEC_SPECIAL_STATUS: OnSpecialStatus(message); break;
    case MSG_DEC_TIMEBASE_CONFIG: OnTimebaseConfig(message); break;
    case MSG_DEC_DECODER_FLAG: OnDecoderFlag(message); break;
    case MSG_DEC_DECODER_TIME: OnDecoderTime(message); break;
    case MSG_DEC_APPLIANCE_CONNECTION: OnApplianceConnection(message); break;
    case MSG_DEC_APPLIANCE_LIST: OnApplianceList(message); break;
    case MSG_DEC_APPLIANCE_ADDED: OnApplianceAdded(message); break;
    case MSG_DEC_APPLIANCE_MODIFIED: OnApplianceModified(message); break;
    case MSG_DEC_APPLIANCE_REMOVED: OnApplianceRemoved(message); break;
    case MSG_DEC_APPLIANCE_STATE: OnApplianceState(message); break;
    default: DebugPrint("%s", FormatNotImplemented(message).c_str()); break;
  }
}

void CDMComm::OnSubscribeAccepted(CMessage& message) {
  // Without this switch the whole acceptance is dropped: no lists are requested and the client
  // does not become connected. The host name after it is optional.
  const uint32_t nRecordLog = message.GetUInt();
  if (message.IsFailed()) return Drop(message, "the acceptance carries no record-log switch");
  // The host name follows; an acceptance without a readable one keeps "-".
  std::string strHost;
  message.ReadString(strHost);
  if (!message.IsFailed() && !strHost.empty()) m_strServerText = strHost;
  m_nRecordLogFlag = nRecordLog;
  m_ports.RequestPorts();
  m_decoders.RequestDecoders();
  SendEmpty(MSG_DEC_PINGBOX_LIST);
  SendEmpty(MSG_DEC_PASSING_BATCH);
  SendEmpty(MSG_DEC_APPLIANCE_LIST);
  SendEmpty(MSG_DEC_APPLIANCE_CONNECTION);
  SendEmpty(MSG_DEC_APPLIANCE_STATE);
  m_bConnected = true;
  // OnReady means that the subscription stands, not that the lists are here. OnDecodersLoaded,
  // OnPingBoxesLoaded and OnAppliancesLoaded report those as they arrive.
  NotifyObservers([](CDMCommObserver& observer) { observer.OnReady(); });
}

void CDMComm::OnDecoderList(CMessage& message) {
  // The decoder list reads its own part and leaves the position behind it, where ReadTimebase
  // carries on.
  m_decoders.OnMessage(message);
  // A decoder list that did not decode was dropped by the list (and logged); what follows it
  // is no time-base setting.
  if (message.IsFailed()) return;
  if (!ReadTimebase(message)) Drop(message, "the time-base settings do not decode");
  // This runs even when the time-base settings were dropped, because the decoders in front of them
  // have been taken over already.
  NotifyObservers([](CDMCommObserver& observer) { observer.OnDecodersLoaded(); });
}

void CDMComm::OnTimebaseConfig(CMessage& message) {
  if (!ReadTimebase(message)) Drop(message, "the time-base settings do not decode");
}

bool CDMComm::ReadTimebase(CMessage& message) {
  // All four values go into locals first and reach the members only after the failure check, so a
  // message cut short leaves the previous settings complete. The end of a decoder list and the
  // separate settings message share this layout.
  const uint8_t nAutomatic = message.GetByte();
  const uint32_t nDecoderId = message.GetUInt();
  const int32_t nUtcOffset = message.GetInt();
  std::string strTimeZone;
  message.ReadString(strTimeZone);
  if (message.IsFailed()) return false;
  m_nAutomatic = nAutomatic;
  m_nTimebaseDecoderId = nDecoderId;
  m_nUtcOffset = nUtcOffset;
  m_strTimeZone.swap(strTimeZone);
  return true;
}

// --- ping boxes ----------------------------------------------------------------------------

std::string CDMComm::PingBoxKey(const std::string& strCode, uint32_t nDecoderId) {
  // The key is the box's code followed by the formatted decoder id, so boxes with the same code on
  // two decoders keep separate entries.
  char szId[32];
  return strCode + FormatDecoderId(szId, sizeof szId, nDecoderId, true);
}

void CDMComm::OnPingBoxList(CMessage& message) {
  uint32_t nCount = 0;
  if (!ReadCount(message, kMinPingBoxEntry, nCount)) return Drop(message, "the ping-box count does not fit");
  // Storing adds new boxes and rereads known ones. A held box that the list does not mention
  // stays, as nothing here removes it.
  if (!ReadEntriesWhole(message, nCount, CheckPingBox, [this](CMessage& m) { StorePingBox(m); }))
    return Drop(message, "the ping-box list does not decode");
  NotifyObservers([](CDMCommObserver& observer) { observer.OnPingBoxesLoaded(); });
}

void CDMComm::OnPingBoxAdded(CMessage& message) {
  CDMPingBox* pBox = nullptr;
  // A single box is treated as a list of one entry, so a broken record creates no box. pBox is set
  // by the store pass and is therefore not null once this succeeds.
  if (!ReadEntriesWhole(message, 1, CheckPingBox, [&](CMessage& m) { pBox = StorePingBox(m); }))
    return Drop(message, "the ping-box record does not decode");
  NotifyObservers([pBox](CDMCommObserver& observer) { observer.OnPingBoxAdded(pBox); });
}

void CDMComm::OnPingBoxChanged(CMessage& message) {
  const std::string strCode = message.GetString();
  // The record begins with the box's decoder id, which completes the key.
  const uint32_t nRecordStart = message.GetPosition();
  const uint32_t nDecoderId = message.GetUInt();
  if (message.IsFailed()) return Drop(message, "the ping-box record does not decode");
  // Read expects the whole record, decoder id included, so the position goes back to where the
  // record starts.
  message.Seek(nRecordStart);
  CDMPingBox* pBox = m_pingBoxes.Lookup(PingBoxKey(strCode, nDecoderId));
  // A change for a box that is not held is passed over without a log line; it does not create the
  // box.
  if (!pBox) return;
  if (!pBox->Read(message)) return Drop(message, "the ping-box record does not decode");
  NotifyObservers([pBox](CDMCommObserver& observer) { observer.OnPingBoxChanged(pBox); });
}

CDMPingBox* CDMComm::StorePingBox(CMessage& message) {
  // Runs only as the second pass of ReadEntriesWhole, after CheckPingBox has decoded the same
  // bytes, so the reads here are not checked again.
  const std::string strCode = message.GetString();
  const uint32_t nRecordStart = message.GetPosition();
  const uint32_t nDecoderId = message.GetUInt();
  message.Seek(nRecordStart);
  const std::string strKey = PingBoxKey(strCode, nDecoderId);
  // A box already held is read again in place: observers may hold it.
  CDMPingBox* pBox = m_pingBoxes.Lookup(strKey);
  if (!pBox) {
    auto pNew = std::make_unique<CDMPingBox>(strCode);
    // The pointer is released only once the map has taken it, so an exception from SetAt still
    // frees the box.
    m_pingBoxes.SetAt(strKey, pNew.get());
    pBox = pNew.release();
  }
  pBox->Read(message);
  return pBox;
}

// --- passings ------------------------------------------------------------------------------

bool CDMComm::ReadCount(CMessage& message, uint32_t nMinEntry, uint32_t& nCount) {
  nCount = message.GetUInt();
  // Each entry takes at least nMinEntry bytes, which limits what a count can truthfully be. With
  // nMinEntry 20 and 100 bytes left, a count of 5 passes and 6 is refused. nMinEntry must not be
  // 0, as it is the divisor.
  return !message.IsFailed() && nCount <= message.GetRemaining() / nMinEntry;
}

bool CDMComm::ReadPassings(CMessage& message, std::vector<std::unique_ptr<CBasePassing>>& passings) {
  uint32_t nCount = 0;
  if (!ReadCount(message, kMinPassingEntry, nCount)) return false;
  // Room can be reserved in one go because ReadCount has held the count against the bytes that are
  // left.
  passings.reserve(nCount);
  for (uint32_t i = 0; i < nCount; ++i) {
    auto pPassing = std::make_unique<CBasePassing>(message.GetInt());
    pPassing->Serialize(message, true);
    // On failure the passings read so far stay in the caller's vector, which frees them; the
    // callers use none of them.
    if (message.IsFailed()) return false;
    pPassing->CalculateTimeOfDay(true);
    passings.push_back(std::move(pPassing));
  }
  return true;
}

void CDMComm::OnPassings(CMessage& message) {
  // The first number is not used, but it has to be read to get to the count behind it.
  message.GetUInt();
  std::vector<std::unique_ptr<CBasePassing>> passings;
  if (!ReadPassings(message, passings)) return Drop(message, "the passings do not decode");
  // The list only points at passings that the vector owns and frees on return. Observers may use
  // them during the call and must copy what they want to keep.
  CObjectVector<CBasePassing> list;
  for (const auto& pPassing : passings) list.Add(pPassing.get());
  NotifyObservers([&list](CDMCommObserver& observer) { observer.OnPassings(&list); });
}

void CDMComm::OnPassingBatch(CMessage& message) {
  std::vector<std::unique_ptr<CBasePassing>> passings;
  if (!ReadPassings(message, passings)) return Drop(message, "the passing batch does not decode");
  // The old batch goes only after the new one has decoded, so a broken message leaves it in place.
  // Passings already marked for restoring go with it.
  DeletePassings();
  for (auto& pPassing : passings) m_batch.Add(pPassing.release());
  // An empty batch still clears the old one, but observers get no call for it.
  if (m_batch.GetCount() == 0) return;
  NotifyObservers([](CDMCommObserver& observer) { observer.OnPassingBatch(); });
}

bool CDMComm::RestorePassing(uint32_t nDecoderPassingId) {
  for (CBasePassing* pPassing : m_batch) {
    // Moves the first passing with this id from the batch to the restore list, and its ownership
    // with it. With 4, 7 and 9 in the batch, asking for 7 leaves 4 and 9; asking for 7 again
    // returns false.
    if (static_cast<uint32_t>(pPassing->GetDecoderPassingId()) != nDecoderPassingId) continue;
    m_batch.Remove(pPassing);
    m_restore.Add(pPassing);
    // Returning at once matters: Remove has just changed the list that the loop is walking.
    return true;
  }
  return false;
}

void CDMComm::SendRestoreList() {
  if (m_restore.GetCount() == 0) return;
  std::unique_ptr<CMessage> pMessage = NewRequest(MSG_DEC_RESTORE_PASSINGS);
  // The count comes first, then two numbers for each passing: 1 or 0 for whether it has a
  // transponder number, and its decoder passing id. Passing 12 without a transponder and 15 with
  // one go out as 2, 0, 12, 1, 15.
  pMessage->WriteUInt(static_cast<uint32_t>(m_restore.GetCount()));
  for (const CBasePassing* pPassing : m_restore) {
    pMessage->WriteUInt(pPassing->GetTransponderNumber() != 0 ? 1 : 0);
    pMessage->WriteUInt(static_cast<uint32_t>(pPassing->GetDecoderPassingId()));
  }
  Send(std::move(pMessage));
}

void CDMComm::DeletePassings() {
  // RestorePassing takes a passing out of one list as it adds it to the other, so each is deleted
  // just once.
  m_batch.DeleteAll();
  m_restore.DeleteAll();
}

// --- decoder reports -----------------------------------------------------------------------

void CDMComm::OnDecoderStatus(CMessage& message) {
  CDMStatus status;
  if (!status.Read(message)) return Drop(message, "the status record does not decode");
  // The decoder list takes the status first, so an observer that looks up the decoder during its
  // call finds it updated. The status itself lives on the stack and is gone after the call.
  m_decoders.OnDecoderStatus(status);
  NotifyObservers([&status](CDMCommObserver& observer) { observer.OnDecoderStatus(&status); });
}

void CDMComm::OnPassingProgress(CMessage& message) {
  const uint32_t nDecoderId = message.GetUInt();
  const uint32_t nCount = message.GetUInt();
  const uint32_t nTotal = message.GetUInt();
  if (message.IsFailed()) return Drop(message, "the progress values are missing");
  NotifyObservers([=](CDMCommObserver& observer) { observer.OnPassingProgress(nDecoderId, nCount, nTotal); });
}

void CDMComm::OnDecoderRecord(CMessage& message) {
  const uint32_t nDecoderId = message.GetUInt();
  const uint32_t nStateWord = message.GetUInt();
  // The id and state word stand in front of the record and go to the constructor; Read takes only
  // what follows them.
  CDecoderExtendedInfo info(nDecoderId, nStateWord);
  if (!info.Read(message)) return Drop(message, "the decoder record does not decode");
  NotifyObservers([&info](CDMCommObserver& observer) { observer.OnDecoderRecord(&info); });
}

void CDMComm::OnSpecialStatus(CMessage& message) {
  CDecoderExtendedStatus status(message.GetUInt());
  if (!status.Read(message)) return Drop(message, "the special status does not decode");
  NotifyObservers([&status](CDMCommObserver& observer) { observer.OnSpecialStatus(&status); });
}

void CDMComm::OnDecoderFlag(CMessage& message) {
  const uint8_t nValue = message.GetByte();
  const uint32_t nSecondValue = message.GetUInt();
  if (message.IsFailed()) return Drop(message, "the flag values are missing");
  NotifyObservers([=](CDMCommObserver& observer) { observer.OnDecoderFlag(nValue, nSecondValue); });
}

void CDMComm::OnDecoderTime(CMessage& message) {
  const uint32_t nTickCount = message.GetUInt();
  const int64_t nTime = message.GetInt64();
  if (message.IsFailed()) return Drop(message, "the time values are missing");
  NotifyObservers([=](CDMCommObserver& observer) { observer.OnDecoderTime(nTickCount, nTime); });
}

void CDMComm::OnDecoderData(uint32_t nDecoderId, const std::vector<uint8_t>& block) {
  // Nothing is stored here; the block goes straight on to the observers.
  NotifyObservers([&](CDMCommObserver& observer) { observer.OnDecoderBlock(nDecoderId, block); });
}

void CDMComm::OnDecoderValue(uint32_t nDecoderId, uint32_t nValue) {
  NotifyObservers([=](CDMCommObserver& observer) { observer.OnDecoderNumber(nDecoderId, nValue); });
}

// --- appliances ----------------------------------------------------------------------------

void CDMComm::OnApplianceConnection(CMessage& message) {
  std::string strHostName, strHostAddress, strUser, strPassword;
  message.ReadString(strHostName);
  message.ReadString(strHostAddress);
  message.ReadString(strUser);
  message.ReadString(strPassword);
  const uint32_t nConnected = message.GetUInt();
  const bool bPasswordSet = !strPassword.empty();
  // The secret is not kept, not even in freed memory.
  std::fill(strPassword.begin(), strPassword.end(), '\0');
  if (message.IsFailed()) return Drop(message, "the appliance connection does not decode");
  // The members change only now, when the whole message has decoded; a broken one leaves the
  // earlier connection data standing.
  m_strApplianceHostName = strHostName;
  m_strApplianceHostAddress = strHostAddress;
  m_strApplianceUser = strUser;
  m_bAppliancePasswordSet = bPasswordSet;
  m_nApplianceConnected = nConnected;
  NotifyObservers([&](CDMCommObserver& observer) {
    // Observers get an empty string where the password would be. Whether the module has one is
    // kept in m_bAppliancePasswordSet.
    observer.OnApplianceConnection(strHostName, strHostAddress, strUser, std::string(), nConnected);
  });
}

void CDMComm::OnApplianceList(CMessage& message) {
  uint32_t nCount = 0;
  if (!ReadCount(message, kMinApplianceEntry, nCount)) return Drop(message, "the appliance count does not fit");
  // As with ping boxes, appliances that the list does not mention stay held; only a removal
  // message or a reset takes them away.
  if (!ReadEntriesWhole(message, nCount, CheckAppliance, [this](CMessage& m) { StoreAppliance(m); }))
    return Drop(message, "the appliance list does not decode");
  NotifyObservers([](CDMCommObserver& observer) { observer.OnAppliancesLoaded(); });
}

void CDMComm::OnApplianceAdded(CMessage& message) {
  CQXAppliance* pAppliance = nullptr;
  if (!ReadEntriesWhole(message, 1, CheckAppliance, [&](CMessage& m) { pAppliance = StoreAppliance(m); }))
    return Drop(message, "the appliance record does not decode");
  NotifyObservers([pAppliance](CDMCommObserver& observer) { observer.OnApplianceAdded(pAppliance); });
}

void CDMComm::OnApplianceModified(CMessage& message) {
  const int64_t nId = message.GetInt64();
  if (message.IsFailed()) return Drop(message, "the appliance id is missing");
  CQXAppliance* pAppliance = m_appliances.Lookup(nId);
  // A change for an unknown appliance is ignored and adds nothing; new ones come by the list or
  // the added message.
  if (!pAppliance) return;
  if (!pAppliance->Read(message)) return Drop(message, "the appliance record does not decode");
  NotifyObservers([pAppliance](CDMCommObserver& observer) { observer.OnApplianceModified(pAppliance); });
}

void CDMComm::OnApplianceRemoved(CMessage& message) {
  const int64_t nId = message.GetInt64();
  if (message.IsFailed()) return Drop(message, "the appliance id is missing");
  CQXAppliance* pAppliance = m_appliances.Lookup(nId);
  if (!pAppliance) return;
  // Observers still read the appliance during their call; it goes once they are done.
  NotifyObservers([pAppliance](CDMCommObserver& observer) { observer.OnApplianceRemoved(pAppliance); });
  // An observer's call can end in Reset, which deletes the appliances. The look-up is repeated,
  // and the pointer is only compared, so an appliance that has already gone is not deleted twice.
  if (m_appliances.Lookup(nId) != pAppliance) return;
  // The entry leaves the map before the object is deleted, so the map does not hold a dead
  // pointer.
  m_appliances.Remove(nId);
  delete pAppliance;
}

void CDMComm::OnApplianceState(CMessage& message) {
  const uint32_t nState = message.GetUInt();
  if (message.IsFailed()) return Drop(message, "the appliance state is missing");
  m_nApplianceState = nState;
  NotifyObservers([nState](CDMCommObserver& observer) { observer.OnApplianceState(nState); });
}

CQXAppliance* CDMComm::StoreAppliance(CMessage& message) {
  // The second pass after CheckAppliance: the bytes have decoded once, so the id and record are
  // read without another check.
  const int64_t nId = message.GetInt64();
  // An appliance already held is read again in place: observers may hold it.
  CQXAppliance* pAppliance = m_appliances.Lookup(nId);
  if (!pAppliance) {
    auto pNew = std::make_unique<CQXAppliance>(nId);
    m_appliances.SetAt(nId, pNew.get());
    pAppliance = pNew.release();
  }
  pAppliance->Read(message);
  return pAppliance;
}

// Returns nothing, so a handler can log and leave in a single return statement.
void CDMComm::Drop(const CMessage& message, const char* pszWhy) { LogDroppedDecoderMessage(m_pModule, message, pszWhy); }

// --- requests ------------------------------------------------------------------------------

std::unique_ptr<CMessage> CDMComm::NewRequest(uint16_t nMessageId) {
  // The address is taken when the message is built, so a request belongs to the module bound at
  // that moment.
  return std::make_unique<CMessage>(nMessageId, GetServerAddress());
}

CDMDecoder* CDMComm::FindDecoder(uint32_t nDecoderId) { return m_decoders.FindDecoder(nDecoderId); }

void CDMComm::Send(std::unique_ptr<CMessage> pMessage) {
  // Unbound there is nobody to ask; the kernel would only drop it.
  if (!IsBound() || !m_pModule || !pMessage) return;
  // The kernel takes the message over here; on the early return above, the unique_ptr frees it.
  m_pModule->KernelSendMessage(pMessage.release());
}

void CDMComm::SendEmpty(uint16_t nMessageId) { Send(NewRequest(nMessageId)); }

void CDMComm::SendWithDecoderId(uint16_t nMessageId, uint32_t nDecoderId) {
  std::unique_ptr<CMessage> pMessage = NewRequest(nMessageId);
  pMessage->WriteUInt(nDecoderId);
  Send(std::move(pMessage));
}

// These requests leave the local copy untouched; it changes when the module's messages come in.
void CDMComm::Refresh() { SendEmpty(MSG_DEC_REFRESH); }
void CDMComm::SyncNow() { SendEmpty(MSG_DEC_SYNC_NOW); }
void CDMComm::RequestPingBox(uint32_t nDecoderId) { SendWithDecoderId(MSG_DEC_REQUEST_PINGBOX, nDecoderId); }
void CDMComm::SendCommand47(uint32_t nDecoderId) { SendWithDecoderId(MSG_DEC_COMMAND_47, nDecoderId); }
void CDMComm::DisconnectAppliance() { SendEmpty(MSG_DEC_APPLIANCE_DISCONNECT); }

void CDMComm::SwitchFirmware(uint32_t nDecoderId, uint32_t nValue) {
  std::unique_ptr<CMessage> pMessage = NewRequest(MSG_DEC_SWITCH_FIRMWARE);
  pMessage->WriteUInt(nDecoderId);
  pMessage->WriteUInt(nValue);
  Send(std::move(pMessage));
}

void CDMComm::SendDisplayRequest(uint32_t nDecoderId, uint32_t nSet, uint32_t nEnter) {
  std::unique_ptr<CMessage> pMessage = NewRequest(MSG_DEC_DISPLAY_REQUEST);
  pMessage->WriteUInt(nDecoderId);
  pMessage->WriteUInt(nSet);
  pMessage->WriteUInt(nEnter);
  Send(std::move(pMessage));
}

void CDMComm::SendTimebaseConfig(uint8_t nAutomatic, uint32_t nTimebaseDecoderId, int32_t nUtcOffset,
                                 const std::string& strTimeZone) {
  std::unique_ptr<CMessage> pMessage = NewRequest(MSG_DEC_TIMEBASE_CONFIG);
  // The fields go out in the order in which ReadTimebase takes them in. The members are not set
  // here; they follow when the module sends its settings.
  pMessage->WriteByte(nAutomatic);
  pMessage->WriteUInt(nTimebaseDecoderId);
  pMessage->WriteInt(nUtcOffset);
  pMessage->WriteString(strTimeZone);
  Send(std::move(pMessage));
}

void CDMComm::SendTwoWay(uint32_t nDecoderId, uint32_t nTransponder, int64_t nValue, uint16_t nShortValue) {
  std::unique_ptr<CMessage> pMessage = NewRequest(MSG_DEC_TWO_WAY);
  pMessage->WriteUInt(nDecoderId);
  pMessage->WriteUInt(nTransponder);
  pMessage->WriteInt64(nValue);
  pMessage->WriteUShort(nShortValue);
  Send(std::move(pMessage));
}

void CDMComm::ConnectAppliance(const std::string& strHostName, const std::string& strHostAddress,
                               const std::string& strUser, const std::string& strPassword) {
  std::unique_ptr<CMessage> pMessage = NewRequest(MSG_DEC_APPLIANCE_CONNECT);
  // The four texts only go into the message. The connection data held here changes when the module
  // reports it to OnApplianceConnection.
  pMessage->WriteString(strHostName);
  pMessage->WriteString(strHostAddress);
  pMessage->WriteString(strUser);
  pMessage->WriteString(strPassword);
  Send(std::move(pMessage));
}

void CDMComm::RemovePort(uint32_t nPortId) {
  // This request goes through the port list and not through Send, so the binding is checked here.
  if (IsBound()) m_ports.RemovePort(nPortId);
}

void CDMComm::SendPortValue(uint32_t nPortId, uint32_t nValue) {
  if (IsBound()) m_ports.SendPortValue(nPortId, nValue);
}

void CDMComm::PowerOffDecoder(uint32_t nDecoderId) {
  // The decoder list sends this one, so here too the binding is checked before the call.
  if (IsBound()) m_decoders.PowerOffDecoder(nDecoderId);
}

void CDMComm::ClearDecoderPassings(uint32_t nDecoderId) {
  if (IsBound()) m_decoders.ClearDecoderPassings(nDecoderId);
}

void CDMComm::ResetDecoder(uint32_t nDecoderId) {
  if (IsBound()) m_decoders.ResetDecoder(nDecoderId);
}

void CDMComm::CommitChanges() {
  if (!IsBound()) {
    // Nobody could apply them, and they must not reach the next decoder module unasked.
    m_ports.GetChanges().Clear();
    m_decoders.GetChanges().Clear();
    return;
  }
  // Everything queued goes out, not just the caller's latest change: adding a port also commits
  // port and decoder changes made earlier. The passings marked for restoring follow last.
  m_ports.CommitChanges();
  m_decoders.CommitChanges();
  SendRestoreList();
}

// --- port shortcuts ------------------------------------------------------------------------

void CDMComm::AddUsbPort() {
  // The new record is filled completely before the commit. While unbound, CommitChanges clears it
  // again, so the call then has no effect.
  CModifyPort* pPort = NewPort();
  pPort->SetType(CDMPort::kUsb);
  pPort->SetP98Mode(true);
  pPort->SetOpened(true);
  CommitChanges();
}

void CDMComm::AddSerialPort(uint32_t nComPort, uint32_t nP98Mode) {
  // The COM port number is kept in one byte; without this check 256 would be cast to 0 and 257 to
  // 1.
  if (nComPort > 0xFF) return;
  CModifyPort* pPort = NewPort();
  pPort->SetType(CDMPort::kSerial);
  pPort->SetComPort(static_cast<uint8_t>(nComPort));
  pPort->SetP98Mode(nP98Mode != 0);
  pPort->SetOpened(true);
  CommitChanges();
}

void CDMComm::AddTcpPort(const std::string& strHost, uint32_t nTcpPort) {
  CModifyPort* pPort = nullptr;
  // A port already known for this host and TCP port is changed and not added a second time.
  if (const CDMPort* pKnown = FindPortByHost(strHost, nTcpPort)) pPort = ModifyPort(static_cast<uint32_t>(pKnown->GetId()));
  if (!pPort) {
    pPort = NewPort();
    pPort->SetType(CDMPort::kTcpIp);
    pPort->SetHost(strHost);
    pPort->SetTcpPort(nTcpPort);
  }
  // Both ways meet here: a known port is opened again, and a new one starts open.
  pPort->SetOpened(true);
  CommitChanges();
}

void CDMComm::ConnectDecoder(uint32_t nDecoderId) {
  const CDMDecoder* pDecoder = FindDecoder(nDecoderId);
  // Nothing happens for an unknown decoder or for one that already has a port.
  if (!pDecoder || pDecoder->GetPortId() != kNoPort) return;
  AddTcpPort(pDecoder->GetIpAddressText(), DefaultTcpPort(pDecoder->GetType()));
}

uint32_t CDMComm::DefaultTcpPort(uint32_t nDecoderType) {
  // The order of the tests matters, as 23 lies inside the range of the third. Types up to 17 give
  // 5400, 18 to 22 give 5403, 23 gives 5409, 24 to 47 give 5403 again, and 48 and above give 5411.
  if (nDecoderType <= 17) return 5400;
  if (nDecoderType == 23) return 5409;
  if (nDecoderType < 48) return 5403;
  return 5411;
}

// --- timeline labels -----------------------------------------------------------------------

void TimelineTypeLabel(char* pszBuffer, size_t nSize, uint32_t nTypeCode) {
  // With no buffer, or no room for even the terminating zero, there is nothing that could be
  // written.
  if (!pszBuffer || nSize == 0) return;
  const char* pszKey = nullptr;
  // For the intermediate codes the low byte is the number in the label: 2562 is 10 * 256 + 2 and
  // gives Intermediate2, 2818 is 11 * 256 + 2 and gives IntermediateSpeed2.
  switch (nTypeCode) {
    case 257: pszKey = "lgLabel_TimelineStartFinish"; break;
    case 258: pszKey = "lgLabel_TimelineStartFinishSpeed"; break;
    case 1025: pszKey = "lgLabel_TimelinePitStartFinish"; break;
    case 1281: pszKey = "lgLabel_TimelinePitIn"; break;
    case 1537: pszKey = "lgLabel_TimelinePitOut"; break;
    case 2561: pszKey = "lgLabel_TimelineIntermediate1"; break;
    case 2562: pszKey = "lgLabel_TimelineIntermediate2"; break;
    case 2563: pszKey = "lgLabel_TimelineIntermediate3"; break;
    case 2817: pszKey = "lgLabel_TimelineIntermediateSpeed1"; break;
    case 2818: pszKey = "lgLabel_TimelineIntermediateSpeed2"; break;
    case 2819: pszKey = "lgLabel_TimelineIntermediateSpeed3"; break;
    // An unknown code gives an empty text, so the caller does not read what was in the buffer
    // before.
    default: pszBuffer[0] = '\0'; return;
  }
  CLanguages::GetInstance().TranslateInto(pszBuffer, nSize, pszKey);
}
