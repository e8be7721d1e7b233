/*
 * Holds the state of one decoder, between its own records on one side and the clients and the
 * saved file on the other. Incoming records update the fields and the clients are told; requests
 * and settings leave as commands through the host. A new connection drops what was known of
 * deliveries and asks for everything again, and time answers feed a clock measure whose line,
 * joined with the program clock's scale, turns decoder readings into program time. Taking a clock
 * offset also starts the recovery check, so the order of connecting, time answers and passings
 * info matters throughout.
 */
#include "decoders/state/Decoder.h"

#include <algorithm>

#include "decoders/DecoderChannel.h"
#include "decoders/DecoderTones.h"
#include "decoders/state/DecPassing.h"
#include "decoders/state/DecoderClock.h"
#include "decoders/state/DecoderHost.h"
#include "decoders/state/StateText.h"
#include "decoders/state/TimeScale.h"
#include "foundation/IdText.h"
#include "kernel/Message.h"
#include "model/BinaryFields.h"
#include "model/DMDecoder.h"

namespace {

// The decoder channel carries IPv4 addresses in host order; the decoder record holds them in
// dotted order (the first number in the first byte), as a client shows them.
uint32_t DottedOrder(uint32_t nHostOrder) { return __builtin_bswap32(nHostOrder); }
// The swap undoes itself, so both directions use the same operation: 0x01020304 becomes 0x04030201
// and back again.
uint32_t HostOrder(uint32_t nDottedOrder) { return __builtin_bswap32(nDottedOrder); }

// A request's values after the decoder id, as a client writes them (CDMDecoder::Write).
struct SClientSettings {
  int32_t nFirstTimelineId = -1;
  int32_t nTimelineExtra = -1;
  int32_t nTimelineId = 0;
  std::string strTimelineName;
  int32_t nGateTime = 0;
  uint16_t nSquelch = 0;
  int32_t nPhotocell1 = 0;
  int32_t nPhotocell2 = 0;
  int32_t nSyncTime = 0;
  uint8_t nNetworkFlag = 0;
  uint32_t nAddress = 0;
  uint32_t nSubnetMask = 0;
  uint32_t nGateway = 0;
  uint32_t nNameServer = 0;
  uint8_t nExpectedPingBoxes = 0;
  uint8_t nLastPingBoxes = 0;
  int32_t nInputs[4] = {0, 0, 0, 0};
  uint32_t nSpecialInputs = 0;
  int32_t nNetworkExtra = 0;

  // The order of these calls is the order of the values in the request. Moving, adding or dropping
  // one shifts everything read after it.
  template <class IO>
  void Transfer(IO& io) {
    io.Int(nFirstTimelineId);
    io.Int(nTimelineExtra);
    io.Int(nTimelineId);
    io.Text(strTimelineName);
    io.Int(nGateTime);
    io.UShort(nSquelch);
    io.Int(nPhotocell1);
    io.Int(nPhotocell2);
    io.Int(nSyncTime);
    io.Byte(nNetworkFlag);
    io.UInt(nAddress);
    io.UInt(nSubnetMask);
    io.UInt(nGateway);
    io.UInt(nNameServer);
    io.Byte(nExpectedPingBoxes);
    io.Byte(nLastPingBoxes);
    for (int32_t& n : nInputs) io.Int(n);
    io.UInt(nSpecialInputs);
    io.Int(nNetworkExtra);
  }
};

// The decoder's block of Devices.dat: what a restart keeps of a decoder. The optional tail
// parts are read only from files whose version has them.
struct SStateBlock {
  uint32_t nType = 0;
  std::string strName;
  std::string strVersion;
  std::string strText1;
  std::string strText2;
  int32_t nVersionValue = 0;
  uint8_t nNetworkPort = 1;
  uint32_t nAddress = 0;
  uint32_t nSubnetMask = 0;
  uint32_t nGateway = 0;
  uint32_t nNameServer = 0;
  uint8_t nComPort = 0;
  uint8_t nExpectedPingBoxes = 0;
  int32_t nFirstTimelineId = -1;
  int32_t nTimelineId = 257;
  int32_t nTimelineExtra = -1;
  int32_t nInputs[4] = {1, 0, 2, 3};
  int32_t nLastPassingId = -1;
  uint32_t nSpecialInputs = 0;
  // The conditions in Transfer depend on this, so ReadState must put the file's version here
  // before it transfers. WriteState leaves the default, the version whose tail includes the
  // special inputs.
  uint32_t nFileVersion = CDecoder::kStateWithSpecialInputs;

  template <class IO>
  void Transfer(IO& io) {
    io.UInt(nType);
    io.Text(strName);
    io.Text(strVersion);
    io.Text(strText1);
    io.Text(strText2);
    io.Int(nVersionValue);
    io.Byte(nNetworkPort);
    io.UInt(nAddress);
    io.UInt(nSubnetMask);
    io.UInt(nGateway);
    io.UInt(nNameServer);
    io.Byte(nComPort);
    io.Byte(nExpectedPingBoxes);
    io.Int(nFirstTimelineId);
    io.Int(nTimelineId);
    io.Int(nTimelineExtra);
    // Nothing in the data itself marks whether a tail part is there; only the version tells.
    // Reading a part that an older file lacks would take bytes that are not this block's.
    if (nFileVersion >= CDecoder::kStateWithInputs)
      for (int32_t& n : nInputs) io.Int(n);
    if (nFileVersion >= CDecoder::kStateWithLastPassing) io.Int(nLastPassingId);
    if (nFileVersion >= CDecoder::kStateWithSpecialInputs) io.UInt(nSpecialInputs);
  }
};

// All ones in a 32-bit setting means that the decoder left the value out. The 16-bit squelch uses
// 0xFFFF in the same way.
bool Given(uint32_t nValue) { return nValue != 0xFFFFFFFF; }

}  // namespace

// The time fields start as kNoTime rather than 0, because 0 could pass for a real time;
// ClearTimeBase sets them in one place.
CDecoder::CDecoder(int32_t nPort, uint32_t nDecoderId, CDecoderHost& host)
    : m_host(host), m_nId(nDecoderId), m_nIdCopy(nDecoderId), m_nPort(nPort) {
  ClearTimeBase();
}

CDecoder::~CDecoder() = default;

// --- commands ----------------------------------------------------------------------------

void CDecoder::Send(std::unique_ptr<CMessage> pCommand) const { m_host.RouteCommand(std::move(pCommand)); }

// Sends a command made of the header alone. For the configuration ids this is the asking form: the
// same id with bHasValues set, as the settings methods below send it, carries new values instead.
void CDecoder::SendHeaderCommand(uint16_t nId) const {
  SDecHeader header = Addressed<SDecHeader>();
  Send(MakeDecMessage(nId, header));
}

void CDecoder::RequestTimelineSettings() { SendHeaderCommand(MSG_DEC_TIMELINE_CONFIG); }
void CDecoder::RequestDeviceSettings() { SendHeaderCommand(MSG_DEC_DEVICE_CONFIG); }
void CDecoder::RequestTimingSettings() { SendHeaderCommand(MSG_DEC_TIMING_CONFIG); }
void CDecoder::RequestVersion() { SendHeaderCommand(MSG_DEC_VERSION); }
void CDecoder::RequestNetworkSettings() { SendHeaderCommand(MSG_DEC_NETWORK_CONFIG); }
void CDecoder::RequestNetworkSettingsEx() { SendHeaderCommand(MSG_DEC_NETWORK_CONFIG_EX); }
void CDecoder::RequestPingBox() { SendHeaderCommand(MSG_DEC_PINGBOX); }
void CDecoder::RequestTime() { SendHeaderCommand(MSG_DEC_TIME); }
void CDecoder::SendCommand47() { SendHeaderCommand(MSG_DEC_COMMAND_47_SEND); }
void CDecoder::SendCommand1103() { SendHeaderCommand(MSG_DEC_COMMAND_1103); }

// The range of an earlier answer is dropped before the question goes out, so that it cannot be
// taken for the new one while the answer is under way. -1 stands for not known.
void CDecoder::RequestPassingsInfo() {
  m_nRangeFirst = m_nRangeLast = -1;
  m_nRangeFloor = -1;
  m_bPowerCycle = false;
  Log("session", "Requesting passings info");
  auto c = Addressed<SDecPassingsInfoCommand>();
  c.nSessionKey = m_host.GetSessionId();
  Send(MakeDecMessage(c));
}

// Uses the command of RequestPassingsInfo, with the extra value present. The session key stays the
// host's own id; nValue travels as the session count.
void CDecoder::SetSessionId(uint32_t nValue) {
  Log("session", StateText("Setting session id to %d", static_cast<int32_t>(nValue)));
  auto c = Addressed<SDecPassingsInfoCommand>();
  c.nSessionKey = m_host.GetSessionId();
  c.bHasSessionCount = true;
  c.nSessionCount = nValue;
  Send(MakeDecMessage(c));
}

void CDecoder::SendBeep(uint16_t nFrequency, uint16_t nDuration, uint16_t nPause) {
  auto c = Addressed<SDecBeep>();
  c.nFrequency = nFrequency;
  c.nDuration = nDuration;
  c.nHold = nPause;
  Send(MakeDecMessage(c));
}

void CDecoder::SendDisplay(uint32_t nSet, uint32_t nEnter) {
  auto c = Addressed<SDecDisplayCommand>();
  c.nSet = nSet;
  c.nEnter = nEnter;
  Send(MakeDecMessage(c));
}

void CDecoder::SendDisplayText(const std::string& strText) {
  auto c = Addressed<SDecDisplayTextCommand>();
  c.strText = strText;
  Send(MakeDecMessage(c));
}

void CDecoder::SendTwoWay(uint32_t nTransponder, int64_t nValue, uint16_t nShort) {
  auto c = Addressed<SDecTwoWaySend>();
  c.nTransponder = nTransponder;
  c.nValue64 = nValue;
  c.nValue = nShort;
  Send(MakeDecMessage(c));
}

// The enabling command has to go out before the flash command. Without the host's enable-special
// value neither is sent, and the log says why.
void CDecoder::SwitchFirmware(uint32_t nValue) {
  if (!m_host.HasEnableSpecial()) {
    Log("decoderflash", "Switch firmware not sent: the enable-special value is not set.", 50);
    return;
  }
  SendHeaderCommand(MSG_DEC_ENABLE_SPECIAL);
  auto c = Addressed<SDecFlashCommand>();
  c.nValue = nValue;
  Send(MakeDecMessage(c));
  Log("decoderflash", "Switch firmware sent.", 50);
}

void CDecoder::PowerOff() {
  SendHeaderCommand(MSG_DEC_POWER_OFF_CMD);
  Log("decoderpoweroff", "Power-off sent.", 100);
}

void CDecoder::Reset() {
  SendHeaderCommand(MSG_DEC_RESET);
  Log("decoderreset", "Reset sent.", 50);
}

void CDecoder::ClearPassings() {
  SendHeaderCommand(MSG_DEC_CLEAR_PASSINGS);
  // The records kept here are emptied as the command is sent, without waiting for the decoder to
  // confirm it.
  m_delivered.Clear();
  // What it held is gone: nothing of it can be fetched any more.
  ResetRecovery();
  m_missing.Clear();
  m_untaken.Clear();
  Log("decoderclear", "Clear passings sent.", 10);
}

// Sends the values as they stand in the fields, so new settings must be stored first. The
// addresses stay in host order, unlike in the client record.
void CDecoder::SendNetworkSettings() {
  auto c = Addressed<SDecNetworkCommand>();
  c.bHasValues = true;
  c.values.nPortSetting = m_nNetworkPort;
  c.values.nAddress = m_nAddress;
  c.values.nSubnetMask = m_nSubnetMask;
  c.values.nGateway = m_nGateway;
  c.values.nDnsServer = m_nNameServer;
  Send(MakeDecMessage(MSG_DEC_NETWORK_CONFIG, c));
  Log("decodernetworkchange", "Network settings changed.");
}

// The whole timing set goes out even when a single value changed, so each of these fields must
// hold its current value before the call.
void CDecoder::SendTimingSettings() {
  auto c = Addressed<SDecTimingCommand>();
  c.bHasValues = true;
  c.values.nSquelch = m_nSquelch;
  c.values.nGateTime = static_cast<uint32_t>(m_nGateTime);
  c.values.nPhotocell1 = static_cast<uint32_t>(m_nPhotocell1Time);
  c.values.nPhotocell2 = static_cast<uint32_t>(m_nPhotocell2Time);
  c.values.nSyncTime = static_cast<uint32_t>(m_nSyncTimeSetting);
  Send(MakeDecMessage(c));
  Log("timingsettingschange", "Timing settings changed.");
}

// Squelch and gate time travel with the timeline's id and name as well as in the timing command.
// Both commands read the same fields and so agree on them.
void CDecoder::SendTimelineSettings() {
  auto c = Addressed<SDecTimelineCommand>();
  c.bHasValues = true;
  c.nTimelineId = static_cast<uint32_t>(m_nTimelineId);
  c.strName = m_strTimelineName;
  c.nSquelch = m_nSquelch;
  c.nGateTime = static_cast<uint32_t>(m_nGateTime);
  Send(MakeDecMessage(c));
  Log("timelinesettingschange", "Timeline settings changed.");
}

// --- records -----------------------------------------------------------------------------

void CDecoder::OnRecord(CMessage& message) {
  // Each case reads the message into its own record type before it touches the decoder. A record
  // that cannot be read therefore leaves the state as it was, and an id not listed is ignored.
  switch (message.m_nId) {
    case MSG_DEC_VERSION: {
      SDecVersionRecord r;
      if (ReadDecMessage(message, r)) OnVersion(r);
      break;
    }
    case MSG_DEC_NETWORK_CONFIG: {
      SDecNetworkRecord r;
      // The plain record has no network flag, so the current one is passed in and compares as
      // unchanged. The 0 for the extra value is not used, since bExtended is false. A port of -1
      // means that the record did not come over a connection.
      if (ReadDecMessage(message, r)) OnNetwork(r.values, false, m_nNetworkFlag, 0, r.nPort != -1);
      break;
    }
    case MSG_DEC_NETWORK_CONFIG_EX: {
      SDecNetworkRecordEx r;
      if (ReadDecMessage(message, r)) OnNetwork(r.values, true, r.nFlag, r.nExtra, r.nPort != -1);
      break;
    }
    case MSG_DEC_TIMING_CONFIG: {
      SDecTimingRecord r;
      if (ReadDecMessage(message, r)) OnTiming(r.values);
      break;
    }
    case MSG_DEC_PASSINGS_INFO: {
      SDecPassingsInfoRecord r;
      if (!ReadDecMessage(message, r)) break;
      OnPassingsInfo(r);
      // The recovery waits for the passings info and the clock offset, whichever comes last: a
      // decoder on TCP, asked its time at once when it connects, often has its offset first.
      if (HasClockOffset()) RunRecoveryCheck();
      break;
    }
    case MSG_DEC_BEEP: {
      SDecBeep r;
      if (ReadDecMessage(message, r)) OnBeep();
      break;
    }
    case MSG_DEC_ERROR: {
      SDecErrorRecord r;
      if (ReadDecMessage(message, r)) Log("decodererror", "Error: " + r.strText, 10);
      break;
    }
    case MSG_DEC_TIMELINE_CONFIG: {
      SDecTimelineRecord r;
      if (ReadDecMessage(message, r)) OnTimeline(r);
      break;
    }
    case MSG_DEC_DEVICE_CONFIG: {
      SDecDeviceRecord r;
      if (!ReadDecMessage(message, r)) break;
      // Unlike the network, timing and timeline records, this one is not compared with the stored
      // values: the clients get the decoder's record each time it arrives.
      SetReportedId(static_cast<int32_t>(r.nDecoderId));
      m_nDevice = r.nValue1;
      m_nType = r.nType;
      m_strName = r.strName;
      m_strTimelineName = r.strText;
      SendRecord(MSG_DEC_DECODER_MODIFIED);
      break;
    }
    default: break;
  }
}

void CDecoder::OnVersion(const SDecVersionRecord& r) {
  m_nType = r.nType;
  m_strName = r.strName;
  m_strVersion = r.strVersion;
  m_nVersionValue = static_cast<int32_t>(r.nValue);
  m_nVersionValue64 = r.nValue64;
  m_nBuild = r.nBuild;
  m_nOptions = r.nFlags;
  m_bVersionKnown = true;
  m_nComPort = static_cast<uint8_t>(r.nComPort);
  SetReportedId(static_cast<int32_t>(r.nReportedId));
  SendRecord(MSG_DEC_DECODER_MODIFIED);
  // The fields are updated and the clients told even without a connection; only the version line
  // in the log needs one.
  if (!m_bConnected) return;
  std::string strText = m_strName + " (v" + m_strVersion + StateText(", build %d, ", m_nBuild) +
                        GetOptionsText() + ")";
  const bool bOld = m_nBuild < kFirstGoodBuild;
  if (bOld) strText += " This decoder needs a firmware update: please ask the decoder maker's technical support.";
  Log(bOld ? "decoderwrongfirmware" : "decoderversion", strText);
}

// The reported address is stored before the comparison, because an address that has not changed
// still counts as given over the line. The comparison matters as a new connection asks for both
// the plain and the extended record: if the second brings nothing new, the clients get no second
// message.
void CDecoder::OnNetwork(const SDecNetworkValues& v, bool bExtended, uint8_t nFlag, uint32_t nExtra, bool bFromPort) {
  // Only an address the decoder gave over its own line may later vouch for its datagrams.
  if (bFromPort) m_nPortReportedAddress = v.nAddress;
  // The plain record carries no extra value, so the stored one is kept and takes part in the
  // comparison as unchanged.
  const int32_t nNewExtra = bExtended ? static_cast<int32_t>(nExtra) : m_nNetworkExtra;
  if (v.nPortSetting == m_nNetworkPort && v.nAddress == m_nAddress && v.nSubnetMask == m_nSubnetMask &&
      v.nGateway == m_nGateway && v.nDnsServer == m_nNameServer && nFlag == m_nNetworkFlag &&
      nNewExtra == m_nNetworkExtra)
    return;
  m_nNetworkPort = v.nPortSetting;
  m_nAddress = v.nAddress;
  m_nSubnetMask = v.nSubnetMask;
  m_nGateway = v.nGateway;
  m_nNameServer = v.nDnsServer;
  m_nNetworkFlag = nFlag;
  m_nNetworkExtra = nNewExtra;
  SendRecord(MSG_DEC_DECODER_MODIFIED);
}

void CDecoder::OnTiming(const SDecTimingValues& v) {
  const bool bSquelch = v.nSquelch != 0xFFFF;
  const bool bGate = Given(v.nGateTime), bPh1 = Given(v.nPhotocell1), bPh2 = Given(v.nPhotocell2),
             bSync = Given(v.nSyncTime);
  // A value left out counts as the same, so it can neither raise a change nor overwrite what is
  // stored. A record with only a gate time of 150, when 150 is already set, ends here without a
  // message to the clients.
  const bool bSame = (!bSquelch || v.nSquelch == m_nSquelch) &&
                     (!bGate || static_cast<int32_t>(v.nGateTime) == m_nGateTime) &&
                     (!bPh1 || static_cast<int32_t>(v.nPhotocell1) == m_nPhotocell1Time) &&
                     (!bPh2 || static_cast<int32_t>(v.nPhotocell2) == m_nPhotocell2Time) &&
                     (!bSync || static_cast<int32_t>(v.nSyncTime) == m_nSyncTimeSetting);
  if (bSame) return;
  const int32_t nOldGate = m_nGateTime;
  if (bSquelch) m_nSquelch = v.nSquelch;
  if (bGate) m_nGateTime = static_cast<int32_t>(v.nGateTime);
  if (bPh1) m_nPhotocell1Time = static_cast<int32_t>(v.nPhotocell1);
  if (bPh2) m_nPhotocell2Time = static_cast<int32_t>(v.nPhotocell2);
  if (bSync) m_nSyncTimeSetting = static_cast<int32_t>(v.nSyncTime);
  if (m_nGateTime != nOldGate) LogGateTime();
  SendRecord(MSG_DEC_DECODER_MODIFIED);
}

void CDecoder::OnTimeline(const SDecTimelineRecord& r) {
  const int32_t nTimelineId = static_cast<int32_t>(r.nTimelineId);
  const bool bGate = Given(r.nGateTime);
  const bool bSquelch = r.nSquelch != 0xFFFF;
  const bool bChanged = r.strName != m_strTimelineName || nTimelineId != m_nTimelineId ||
                        (bGate && static_cast<int32_t>(r.nGateTime) != m_nGateTime) ||
                        (bSquelch && r.nSquelch != m_nSquelch);
  if (!bChanged) return;
  const int32_t nOldGate = m_nGateTime;
  m_strTimelineName = r.strName;
  m_nTimelineId = nTimelineId;
  if (bGate) m_nGateTime = static_cast<int32_t>(r.nGateTime);
  if (bSquelch) m_nSquelch = r.nSquelch;
  // The first timeline id is taken once, from a change that brings a real id while the field is
  // still -1. Later timeline records leave it alone; a client's settings or the saved state can
  // still replace it.
  if (m_nFirstTimelineId == -1 && nTimelineId != -1) m_nFirstTimelineId = nTimelineId;
  if (m_nGateTime != nOldGate) LogGateTime();
  SendRecord(MSG_DEC_DECODER_MODIFIED);
}

void CDecoder::LogGateTime() {
  Log("gatetime", StateText("Gate time set to %d", m_nGateTime));
}

// A beep record is answered with the next tone of the host's list. When the host has no list, or
// the list gives no tone, nothing is sent.
void CDecoder::OnBeep() {
  CDecoderTones* pTones = m_host.GetTones();
  if (!pTones) return;
  if (const SDecoderTone* pTone = pTones->Next())
    SendBeep(static_cast<uint16_t>(pTone->nFrequency), static_cast<uint16_t>(pTone->nDuration),
             static_cast<uint16_t>(pTone->nPause));
}

void CDecoder::SetConnected(bool bConnected, bool bNotify) {
  if (m_nPort == -1) return;
  // This stands before the test for a change on purpose: a repeated call for a decoder already
  // connected is still a sign of life and must end the count of silence.
  if (bConnected) m_nSilence = 0;
  if (bConnected == m_bConnected) return;
  m_bConnected = bConnected;
  if (bConnected) {
    m_nConnectionAddress = m_host.GetPortPeerAddress(m_nPort);
    Log("decoderconnect",
        StateText("Decoder %s succesfully connected (on port %d)", GetIdText().c_str(), m_nPort));
    // A new connection is a new account of what was delivered and what the decoder holds.
    m_delivered.Clear();
    // The flag belongs to the previous connection's answer. It is lowered before the requests
    // below go out, so that the old passings info is not taken for this connection's.
    m_bPassingsInfo = false;
    m_bMeasuredSinceConnect = false;
    ResetRecovery();
    m_host.SyncNow();
    // A decoder on TCP never answers the UDP request: it is asked on its connection, at once,
    // so that its passings wait one round trip, not the UDP request's round.
    if (m_host.IsTcpPort(m_nPort)) RequestTime();
    RequestVersion();
    RequestNetworkSettings();
    RequestNetworkSettingsEx();
    RequestTimingSettings();
    RequestTimelineSettings();
    RequestDeviceSettings();
    RequestPassingsInfo();
    // The connecting path sends the clients no record of its own, whatever bNotify says. The
    // answers to the requests above do that, the version record among them.
    return;
  }
  // The priority depends on how long the decoder had been silent: 50 below kLongSilence, otherwise
  // 10.
  Log("decoderdisconnect",
      StateText("Decoder %s disconnected (from port %d)", GetIdText().c_str(), m_nPort),
      m_nSilence < kLongSilence ? 50 : 10);
  // OnStatus compares with this value, so starting again from 0 lets the first status of the next
  // connection log its GPS as attached or synchronized once more.
  m_nGps = 0;
  m_nStatusByte = 0;
  // The measure of its clock is the decoder's, not the connection's: the next connection's
  // answers are judged against it. What this connection was asked goes with it.
  m_timeRequests.clear();
  // With the first sync time back at kNoTime, OnStatus also asks for no ping box until the decoder
  // has been synchronized again.
  m_nLastHandledRequestId = m_nSyncTime1 = m_nSyncTime2 = kNoTime;
  m_nSyncNumber = -1;
  m_bTimeCheck = m_bTimeCheckUnanswered = false;
  m_nTimeCheckRequest = 0;
  m_bLateTold = false;
  if (bNotify) SendRecord(MSG_DEC_DECODER_MODIFIED);
}

void CDecoder::OnStatus(const CDMStatus& status) {
  // The status has a 16-bit noise and the field eight bits. The limit makes 300 into 255, where a
  // plain cast would give 44.
  m_nNoise = static_cast<uint8_t>(std::min<uint16_t>(status.m_nNoise, 255));
  const uint8_t nOldGps = m_nGps;
  const uint8_t nGps = status.m_nGps;
  const bool bGpsChanged = nGps != nOldGps;
  // Bit 0 of the old value tells that a GPS was there. So 0 to 1 logs attached, 1 to 3
  // synchronization OK, 3 to 1 synchronization lost, and 1 or 3 to 0 detached. Other steps change
  // the value without a log line.
  if (bGpsChanged) {
    if (nGps == 0 && (nOldGps & 1))
      Log("decodererror", "GPS detached", 50);
    else if (nGps == 1)
      Log("decodererror", (nOldGps & 1) ? "GPS synchronization lost" : "GPS attached", 50);
    else if (nGps == 3)
      Log("decodererror", "GPS synchronization OK", 100);
    m_nGps = nGps;
  }
  m_nStatusByte = status.m_nSatellites;
  m_nStatusValue = static_cast<int32_t>(status.m_nStatusValue);
  // The ping box is asked only when the count differs from the last one seen, so the comparison
  // has to come before the new count is stored.
  if (m_nSyncTime1 != kNoTime && status.m_nPing != m_nLastPingBoxes) RequestPingBox();
  m_nLastPingBoxes = status.m_nPing;
  // Noise, satellites and ping boxes alone do not cause a record to the clients; a GPS change
  // does.
  if (bGpsChanged) SendRecord(MSG_DEC_DECODER_MODIFIED);
}

// Works the error flags out afresh from the current status on each call, then logs only the
// differences from the previous call and writes the result into the status for the caller.
void CDecoder::UpdateErrors(CDMStatus& status, const CDecoder* pTimeBase, int nActivePingBoxes) {
  uint32_t nFlags = 0;
  if (status.m_nNoise > 50) nFlags |= kErrorNoise;
  // A decoder is not compared with itself, and two UTC decoders need no common sync number.
  // Otherwise the numbers must be equal and known: 7 against 7 is in order, 7 against 8 is an
  // error, and so is -1 against -1.
  if (pTimeBase && pTimeBase != this && !(m_bUtc && pTimeBase->m_bUtc) &&
      (m_nSyncNumber != pTimeBase->m_nSyncNumber || m_nSyncNumber == -1))
    nFlags |= kErrorSync;
  // An expectation of 0 switches the loop check off.
  if (m_nExpectedPingBoxes > 0 && nActivePingBoxes < m_nExpectedPingBoxes) nFlags |= kErrorLoop;
  if (status.m_nTemperature > 50) nFlags |= kErrorTemperature;
  static const struct {
    uint32_t nBit;
    const char* pszName;
  } kErrors[] = {{kErrorNoise, "High noise"}, {kErrorSync, "Synchronization"}, {kErrorLoop, "Loop"},
                 {kErrorTemperature, "Temperature"}};
  for (const auto& e : kErrors) {
    if ((nFlags & e.nBit) == (m_nErrorFlags & e.nBit)) continue;
    const bool bOn = (nFlags & e.nBit) != 0;
    Log(bOn ? "erroron" : "erroroff", std::string(e.pszName) + (bOn ? " error on" : " error off"));
  }
  // Stored only after the loop, which needs the previous flags to tell an error that has just
  // begun or ended from one that goes on.
  m_nErrorFlags = nFlags;
  status.m_nErrorFlags = nFlags;
}

void CDecoder::OnPassingTimes(const CDecPassing& passing) {
  // A resent passing happened earlier, so its times could move the last passing's times backwards.
  if (passing.IsResent()) return;
  m_nLastPassingRtc = passing.GetRtcTime();
  // 0 means that the record had no UTC time, as with the short passings. The last real one is
  // kept.
  if (passing.GetUtcTime() != 0) m_nLastPassingUtc = passing.GetUtcTime();
  SendState();
}

// The common end of each way by which an offset is first taken or measured anew. The flag for
// having the time is raised before the recovery check, which waits for the clock offset.
void CDecoder::OnClockOffsetTaken() {
  m_bClockRestarted = false;
  m_nRateRequests = 0;
  SendState();
  m_bHasTime = true;
  RunRecoveryCheck();
}

// One answer need not complete a measure. Until the clock measure accepts an offset this returns
// false and neither the clients nor the recovery hear of it.
bool CDecoder::AddClockSample(const CClockMeasure::SAnswer& answer) {
  if (!m_clock.AddSample(answer, m_host.GetMonotonicMicros())) return false;
  OnClockOffsetTaken();
  return true;
}

// Does the same as AddClockSample, but driven by elapsed time: samples already gathered can be
// taken without a further answer.
bool CDecoder::TakeClockSampleIfDue() {
  if (!m_clock.TakeSamplesIfDue(m_host.GetMonotonicMicros())) return false;
  OnClockOffsetTaken();
  return true;
}

// Following adjusts a clock that is already measured, so the clients are told of a change but no
// recovery check is started.
CClockMeasure::SFollowed CDecoder::FollowClock(const CClockMeasure::SAnswer& answer, bool bAtOnce) {
  const CClockMeasure::SFollowed followed = m_clock.Follow(answer, bAtOnce);
  if (followed.bChanged) SendState();
  return followed;
}

// Passes a glide on to this decoder's clock. The caller gives its moments on the counter, while
// the clock measure works in the decoder's own readings, so start and end are converted first.
// Without an offset there is no conversion and the glide is refused.
bool CDecoder::ShareClockGlide(int64_t nCounter, int64_t nPerSecond, int64_t nEnd) {
  if (!m_clock.HasOffset()) return false;
  const int64_t nReading = m_clock.GetModel().ReadingAt(nCounter);
  // The decoder's clock and the counter part by a few hundred ppm at most: the slower part
  // lasts a second longer than told anyway.
  int64_t nUntil = nReading;
  if (nEnd != kNoTime && nEnd > nCounter) {
    const uint64_t nSpan = static_cast<uint64_t>(nEnd) - static_cast<uint64_t>(nCounter);
    // Adds the span to the reading without overflow: reading 1000 and span 500 end at 1500, and a
    // sum that would reach INT64_MAX becomes INT64_MAX. A negative reading counts as 0 in the
    // test. The arithmetic is unsigned because signed overflow is undefined.
    nUntil = nSpan >= static_cast<uint64_t>(INT64_MAX) - static_cast<uint64_t>(std::max<int64_t>(nReading, 0))
                 ? INT64_MAX
                 : static_cast<int64_t>(static_cast<uint64_t>(nReading) + nSpan);
  }
  return m_clock.ShareGlide(nReading, nPerSecond, nUntil);
}

void CDecoder::RestartClockOffset(int64_t nSeenAt) {
  m_clock.Restart(nSeenAt);
  m_bEarlierLineTold = false;
  OnClockOffsetTaken();
  // Must follow OnClockOffsetTaken, which lowers this flag.
  m_bClockRestarted = true;
}

// Uses the current line whatever the reading's age. ClockOffsetFor is the one that picks the line
// belonging to a reading.
int64_t CDecoder::ClockOffsetAt(int64_t nReading) const {
  if (!m_clock.HasOffset()) return kNoTime;
  return OffsetOnScale(m_clock.GetModel(), nReading);
}

// The clock measure chooses the line for this reading and reports in bCurrent whether it is the
// current one. With no fitting line the result is kNoTime, which callers must test before adding
// it to a reading.
int64_t CDecoder::ClockOffsetFor(int64_t nReading, int64_t nNow, bool& bCurrent) const {
  const SClockModel* pLine = m_clock.LineFor(nReading, nNow, &bCurrent);
  return pLine ? OffsetOnScale(*pLine, nReading) : kNoTime;
}

// Joins two steps: the line leads from the decoder's reading to the counter, the scale from the
// counter to program time. With reading 1000, a line value of 50 and a scale of 7, the counter is
// 1050 and the result 57, so the reading stands for 1057.
int64_t CDecoder::OffsetOnScale(const SClockModel& line, int64_t nReading) const {
  // The current line is recognized by its address and evaluated through the clock measure itself.
  // Passing a copy of the model would therefore take the other branch.
  const int64_t q = &line == &m_clock.GetModel() ? m_clock.At(nReading) : line.At(nReading);
  const int64_t nCounter = static_cast<int64_t>(static_cast<uint64_t>(nReading) + static_cast<uint64_t>(q));
  int64_t nScale = 0;
  if (m_pScale) {
    // The scale is asked at the counter of this reading, not at the present moment, so that an
    // older reading gets the scale of its own time. Without a scale object a single value, the
    // clock's offset less its shift, serves for each reading.
    nScale = m_pScale->At(nCounter);
  } else {
    CDecoderClock& clock = m_host.GetClock();
    nScale = static_cast<int64_t>(static_cast<uint64_t>(clock.GetClockOffset()) - static_cast<uint64_t>(clock.GetClockShift()));
  }
  return static_cast<int64_t>(static_cast<uint64_t>(q) + static_cast<uint64_t>(nScale));
}

// Replaces the whole measure with another one. Unlike the methods that end in OnClockOffsetTaken,
// it sends no state and starts no recovery check.
void CDecoder::TakeClock(const CClockMeasure& clock) {
  m_clock = clock;
  m_bClockRestarted = false;
  m_bEarlierLineTold = false;
  m_bHasTime = m_clock.HasOffset();
}

// The fields are set before the request leaves, so that AddTimeRequest can tie the check to it.
// Until then the check's request number is 0, and no answer can end the check.
void CDecoder::StartTimeCheck() {
  m_bTimeCheck = true;
  m_nTimeCheckTicks = 0;
  m_nTimeCheckRequest = 0;
  RequestTime();
}

// Notes a request so that its answer can be matched later. With no stamped moment, an id of 5000
// and a scale of 4000 put it at counter 1000.
void CDecoder::AddTimeRequest(int64_t nRequestId, int64_t nScale, int64_t nSentAt, bool bPulse) {
  // The counter when the request went out: the moment its protocol object stamped, on the clock
  // the counter is (never moved since by the program clock's steps); told nothing, the request's
  // id (a server time) less where the program clock stands.
  const int64_t nCounter = nSentAt != kNoTime
                               ? nSentAt
                               : static_cast<int64_t>(static_cast<uint64_t>(nRequestId) - static_cast<uint64_t>(nScale));
  if (nSentAt == kNoTime) nSentAt = m_host.GetMonotonicMicros();
  // Only the newest pulse request is kept: a new one replaces the one before it, while ordinary
  // requests stay.
  if (bPulse)
    m_timeRequests.erase(std::remove_if(m_timeRequests.begin(), m_timeRequests.end(),
                                        [](const STimeRequest& r) { return r.bPulse; }),
                         m_timeRequests.end());
  // Requests are appended in the order they are noted, so the first is the oldest and makes room
  // when the list is full.
  if (m_timeRequests.size() >= kMaxTimeRequests) m_timeRequests.erase(m_timeRequests.begin());
  m_timeRequests.push_back({nRequestId, nCounter, nSentAt, ++m_nRequestNumber, nScale, bPulse});
  if (!bPulse) {
    m_nLastAskedNumber = m_nRequestNumber;
    m_nLastAskedAt = m_host.GetMonotonicMicros();
  }
  // The first request noted after the check began becomes its mark; later ones do not move it.
  if (m_bTimeCheck && m_nTimeCheckRequest == 0) m_nTimeCheckRequest = m_nRequestNumber;
}

// The pointer leads into the request list, so it must not be used after AddTimeRequest or
// TakeTimeRequest has changed that list.
const CDecoder::STimeRequest* CDecoder::FindTimeRequest(int64_t nRequestId) const {
  for (const STimeRequest& r : m_timeRequests)
    if (r.nId == nRequestId) return &r;
  return nullptr;
}

void CDecoder::TakeTimeRequest(int64_t nRequestId) {
  for (size_t i = 0; i < m_timeRequests.size(); ++i)
    if (m_timeRequests[i].nId == nRequestId) {
      // Earlier requests go together with the answered one: of A, B and C, an answer to B leaves
      // only C. An id that is not in the list removes nothing.
      m_timeRequests.erase(m_timeRequests.begin(), m_timeRequests.begin() + static_cast<ptrdiff_t>(i) + 1);
      return;
    }
}

void CDecoder::NoteAnswered(uint64_t nRequestNumber) {
  // The larger number is kept because an answer to an older request may arrive after that to a
  // newer one.
  m_nLastAnsweredNumber = std::max(m_nLastAnsweredNumber, nRequestNumber);
  m_nUnansweredInARow = 0;
  m_nLastAnsweredAt = m_host.GetMonotonicMicros();
}

void CDecoder::OnTimeAnswer(uint64_t nRequestNumber) {
  m_bTimeCheckUnanswered = false;
  // An answer to a request from before the check proves nothing about it. When the check waits for
  // number 12, an answer to 11 leaves it running, while 12 or 13 ends it.
  if (!m_bTimeCheck || m_nTimeCheckRequest == 0 || nRequestNumber < m_nTimeCheckRequest) return;
  m_bTimeCheck = false;
  m_nTimeCheckRequest = 0;
}

bool CDecoder::TickTimeCheck() {
  // Ticks are counted only while a check runs. The call that reaches kTimeCheckTicks ends the
  // check, so true is returned once for each unanswered check.
  if (!m_bTimeCheck || ++m_nTimeCheckTicks < kTimeCheckTicks) return false;
  m_bTimeCheck = false;
  m_nTimeCheckRequest = 0;
  m_bTimeCheckUnanswered = true;
  return true;
}

void CDecoder::SetSyncTimes(int64_t nHandledRequestId, int64_t nSyncTime1, int64_t nSyncTime2, bool bUtc) {
  // Only a new first sync time or a switch to or from UTC is sent to the clients. The handled
  // request and the second sync time are stored without a message of their own.
  const bool bSend = bUtc != m_bUtc || nSyncTime1 != m_nSyncTime1;
  m_nLastHandledRequestId = nHandledRequestId;
  m_nSyncTime1 = nSyncTime1;
  m_nSyncTime2 = nSyncTime2;
  m_bUtc = bUtc;
  if (bSend) SendState();
}

void CDecoder::CopyTimeBase(const CDecoder& other) {
  m_nLastHandledRequestId = other.m_nLastHandledRequestId;
  m_nSyncTime1 = other.m_nSyncTime1;
  m_nSyncTime2 = other.m_nSyncTime2;
  // Has to be read before the copy, since afterwards it could no longer be told whether the offset
  // is this decoder's first. A first offset takes the full path with the recovery check; a later
  // one only sends the state.
  const bool bHad = m_clock.HasOffset();
  if (!m_clock.CopyFrom(other.m_clock)) return;
  m_bUtc = other.m_bUtc;
  if (!bHad && m_clock.HasOffset()) return OnClockOffsetTaken();
  SendState();
}

// Forgets everything about time, the measured offset and the last passing's times included. It
// tells nobody; callers that want the clients informed send the state themselves.
void CDecoder::ClearTimeBase() {
  m_nLastHandledRequestId = m_nSyncTime1 = m_nSyncTime2 = kNoTime;
  m_nLastPassingRtc = m_nLastPassingUtc = kNoTime;
  m_bHasTime = false;
  m_bUtc = false;
  m_nSyncNumber = -1;
  m_bTimeCheck = m_bTimeCheckUnanswered = false;
  m_nTimeCheckRequest = 0;
  m_bLateTold = m_bGroupDisagreementTold = false;
  m_bClockRestarted = false;
  m_clock.ClearOffset();
}

// The milder form of ClearTimeBase: once an offset has been measured, the offset, the UTC flag and
// the last passing's times survive, and only the synchronization and a running time check are
// dropped.
void CDecoder::ResetTimeBase(bool bNotify) {
  if (m_clock.HasOffset()) {
    // Its passings go on meanwhile: a UTC decoder's still carry their UTC offset.
    m_nLastHandledRequestId = m_nSyncTime1 = m_nSyncTime2 = kNoTime;
    m_nSyncNumber = -1;
    m_bTimeCheck = m_bTimeCheckUnanswered = false;
    m_nTimeCheckRequest = 0;
  } else {
    ClearTimeBase();
  }
  if (bNotify) SendState();
}

void CDecoder::SetReportedId(int32_t nId) {
  // Both values mean that the decoder gave no id, so an id reported earlier is kept.
  if (nId == 0 || nId == -1) return;
  m_nReportedId = nId;
}

// Returns true only when a real number replaced a different one; 0 and -1 leave the known number
// in place.
bool CDecoder::SetSyncNumber(int32_t nSyncNumber) {
  if (nSyncNumber == 0 || nSyncNumber == -1 || nSyncNumber == m_nSyncNumber) return false;
  m_nSyncNumber = nSyncNumber;
  return true;
}

// The order is the same as in the input arrays of the client settings and of the saved block:
// first photocell, second photocell, start pulse, fourth input.
void CDecoder::SetInputs(int32_t nPhotocell1, int32_t nPhotocell2, int32_t nStartPulse, int32_t nFourth) {
  m_nPhotocell1Input = nPhotocell1;
  m_nPhotocell2Input = nPhotocell2;
  m_nStartPulseInput = nStartPulse;
  m_nFourthInput = nFourth;
}

// Stores a client's settings and reports in nChanged which groups differ, so that the caller knows
// which commands to send. An unreadable request returns false and touches neither the decoder nor
// nChanged.
bool CDecoder::ApplyClientSettings(CZBBuffer& buffer, uint32_t& nChanged) {
  SClientSettings s;
  if (!ReadDecPayload(buffer, s)) return false;
  // The limits are applied before the comparison below. With 200 already set, a wish for 250
  // becomes 200 and counts as no change, so no command is due for it. In the same way a gate time
  // of 50 becomes 100.
  if (s.nSquelch > 200) {
    s.nSquelch = 200;
    Log("squelch", StateText("Squelch  set to %d", s.nSquelch));
  }
  const int32_t nGate = std::clamp(s.nGateTime, 100, 1000);
  if (nGate != s.nGateTime) {
    s.nGateTime = nGate;
    Log("gatetime", StateText("Gate time set to %d", nGate));
  }
  s.nPhotocell1 = std::clamp(s.nPhotocell1, 20, 10000);
  s.nPhotocell2 = std::clamp(s.nPhotocell2, 20, 10000);
  s.nSyncTime = std::clamp(s.nSyncTime, 20, 120000);
  if (m_nType != 6 && m_nType != 4) s.nTimelineExtra = 0xFFFF;
  // The client writes addresses in dotted order and the fields hold host order. Comparing them
  // unconverted would report a network change for nearly any address.
  const uint32_t nAddress = HostOrder(s.nAddress), nMask = HostOrder(s.nSubnetMask),
                 nGateway = HostOrder(s.nGateway), nNameServer = HostOrder(s.nNameServer);

  nChanged = 0;
  if (nAddress != m_nAddress || nMask != m_nSubnetMask || nGateway != m_nGateway || nNameServer != m_nNameServer)
    nChanged |= kChangedNetwork;
  // The sync time travels in the timing command too: a change of it alone must reach the
  // decoder as well.
  if (s.nSquelch != m_nSquelch || s.nGateTime != m_nGateTime || s.nPhotocell1 != m_nPhotocell1Time ||
      s.nPhotocell2 != m_nPhotocell2Time || s.nSyncTime != m_nSyncTimeSetting)
    nChanged |= kChangedTiming;
  if (s.strTimelineName != m_strTimelineName || s.nTimelineId != m_nTimelineId) nChanged |= kChangedTimeline;

  // From here on the old values are gone, so the comparisons must stay above. The inputs, special
  // inputs, ping boxes, network flag and extra values are stored without setting a bit in
  // nChanged.
  m_nFirstTimelineId = s.nFirstTimelineId;
  m_nTimelineExtra = s.nTimelineExtra;
  m_nTimelineId = s.nTimelineId;
  m_strTimelineName = s.strTimelineName;
  m_nGateTime = s.nGateTime;
  m_nSquelch = s.nSquelch;
  m_nPhotocell1Time = s.nPhotocell1;
  m_nPhotocell2Time = s.nPhotocell2;
  m_nSyncTimeSetting = s.nSyncTime;
  m_nNetworkFlag = s.nNetworkFlag;
  m_nAddress = nAddress;
  m_nSubnetMask = nMask;
  m_nGateway = nGateway;
  m_nNameServer = nNameServer;
  m_nExpectedPingBoxes = s.nExpectedPingBoxes;
  m_nLastPingBoxes = s.nLastPingBoxes;
  SetInputs(s.nInputs[0], s.nInputs[1], s.nInputs[2], s.nInputs[3]);
  m_nSpecialInputs = s.nSpecialInputs;
  m_nNetworkExtra = s.nNetworkExtra;
  return true;
}

// --- forms -------------------------------------------------------------------------------

void CDecoder::WriteState(CZBBuffer& buffer) const {
  // Gate time, squelch, photocell times, sync time and the timeline's name are not part of the
  // block. The decoder is asked for its timing and timeline settings again when it connects.
  SStateBlock b;
  b.nType = m_nType;
  b.strName = m_strName;
  b.strVersion = m_strVersion;
  b.strText1 = m_strText1;
  b.strText2 = m_strText2;
  b.nVersionValue = m_nVersionValue;
  b.nNetworkPort = m_nNetworkPort;
  b.nAddress = m_nAddress;
  b.nSubnetMask = m_nSubnetMask;
  b.nGateway = m_nGateway;
  b.nNameServer = m_nNameServer;
  b.nComPort = m_nComPort;
  b.nExpectedPingBoxes = m_nExpectedPingBoxes;
  b.nFirstTimelineId = m_nFirstTimelineId;
  b.nTimelineId = m_nTimelineId;
  b.nTimelineExtra = m_nTimelineExtra;
  b.nInputs[0] = m_nPhotocell1Input;
  b.nInputs[1] = m_nPhotocell2Input;
  b.nInputs[2] = m_nStartPulseInput;
  b.nInputs[3] = m_nFourthInput;
  // The id to save comes from a method of its own and not straight from the field that ReadState
  // fills.
  b.nLastPassingId = GetSavedLastPassingId();
  b.nSpecialInputs = m_nSpecialInputs;
  WriteDecPayload(buffer, b);
}

bool CDecoder::ReadState(CZBBuffer& buffer, uint32_t nFileVersion) {
  if (buffer.IsFailed()) return false;
  // The data is read into a local block and copied only when the whole of it was readable, so a
  // damaged file leaves the decoder as it was.
  SStateBlock b;
  b.nFileVersion = nFileVersion;
  CChannelReader reader(buffer);
  b.Transfer(reader);
  if (buffer.IsFailed()) return false;
  m_nType = b.nType;
  m_strName = b.strName;
  m_strVersion = b.strVersion;
  m_strText1 = b.strText1;
  m_strText2 = b.strText2;
  m_nVersionValue = b.nVersionValue;
  m_nNetworkPort = b.nNetworkPort;
  m_nAddress = b.nAddress;
  m_nSubnetMask = b.nSubnetMask;
  m_nGateway = b.nGateway;
  m_nNameServer = b.nNameServer;
  m_nComPort = b.nComPort;
  m_nExpectedPingBoxes = b.nExpectedPingBoxes;
  m_nFirstTimelineId = b.nFirstTimelineId;
  m_nTimelineId = b.nTimelineId;
  m_nTimelineExtra = b.nTimelineExtra;
  // For an older file the decoder keeps the inputs it already has; the block's defaults are not
  // copied over them. The two values below follow the same rule.
  if (nFileVersion >= kStateWithInputs) SetInputs(b.nInputs[0], b.nInputs[1], b.nInputs[2], b.nInputs[3]);
  if (nFileVersion >= kStateWithLastPassing) m_nLastPassingId = b.nLastPassingId;
  if (nFileVersion >= kStateWithSpecialInputs) m_nSpecialInputs = b.nSpecialInputs;
  return true;
}

void CDecoder::WriteRecord(CZBBuffer& buffer) const {
  CDMDecoder r;
  r.SetId(m_nId);
  r.SetWord1(static_cast<int32_t>(m_nIdCopy));
  r.SetPortId(m_nPort);
  r.SetRelatedId1(m_nReportedId);
  r.SetRelatedId2(m_nSyncNumber);
  r.SetTimelineName(m_strTimelineName);
  r.SetTimelineId(m_nTimelineId);
  r.SetAssignedTimeline(m_nFirstTimelineId);
  r.SetWord8(m_nTimelineExtra);
  r.SetConnected(m_bConnected ? 1 : 0);
  r.SetWord10(m_bSeen ? 1 : 0);
  r.SetByte11(m_nGps);
  r.SetType(m_nType);
  r.SetName(m_strName);
  r.SetByte14(m_nStatusByte);
  r.SetVersionText(m_strVersion);
  r.SetText16(m_strText1);
  r.SetText17(m_strText2);
  r.SetVersionWord(m_nVersionValue);
  r.SetVersionValue(m_nVersionValue64);
  r.SetBuild(m_nBuild);
  r.SetOptions(static_cast<int32_t>(m_nOptions));
  r.SetGateTime(m_nGateTime);
  r.SetSquelch(m_nSquelch);
  r.SetPhase1(m_nPhotocell1Time);
  r.SetPhase2(m_nPhotocell2Time);
  r.SetSync(m_nSyncTimeSetting);
  r.SetWord27(m_nSpecialInputs);
  r.SetByte28(m_nComPort);
  r.SetNetworkPort(m_nNetworkPort);
  r.SetByte30(m_nNetworkFlag);
  // The fields hold host order, so the four addresses are turned round on their way to the client.
  // ApplyClientSettings turns them back, and the two places must change together.
  r.SetIpAddress(static_cast<int32_t>(DottedOrder(m_nAddress)));
  r.SetSubnetMask(static_cast<int32_t>(DottedOrder(m_nSubnetMask)));
  r.SetGateway(static_cast<int32_t>(DottedOrder(m_nGateway)));
  r.SetDnsServer(static_cast<int32_t>(DottedOrder(m_nNameServer)));
  r.SetByte35(m_nExpectedPingBoxes);
  r.SetByte36(m_nLastPingBoxes);
  r.SetByte37(m_nDevice);
  r.SetWord38To41(0, m_nPhotocell1Input);
  r.SetWord38To41(1, m_nPhotocell2Input);
  r.SetWord38To41(2, m_nStartPulseInput);
  r.SetWord38To41(3, m_nFourthInput);
  r.SetWord42(m_nNetworkExtra);
  r.WriteRecord(buffer);
}

// Writes only the times that change often, so that they can be sent without the full record. The
// block holds no decoder id; SendState writes that in front of it.
void CDecoder::WriteTimeState(CZBBuffer& buffer) const {
  CDMDecoderState s;
  s.m_nValues[0] = m_nLastHandledRequestId;
  s.m_nValues[1] = m_nSyncTime1;
  s.m_nValues[2] = m_nSyncTime2;
  s.m_nValues[3] = GetClockOffset();
  s.m_nState = m_bUtc ? 1 : 0;
  s.m_nMore[0] = m_nLastPassingRtc;
  s.m_nMore[1] = m_nLastPassingUtc;
  CBinaryWriter writer(buffer);
  s.TransferBinary(writer);
}

void CDecoder::SendRecord(uint16_t nMessageId) const {
  CMessage message(nMessageId, 0, 0, 0);
  WriteRecord(message);
  m_host.SendToClients(message);
}

void CDecoder::SendState() const {
  CMessage message(MSG_DEC_DECODER_STATE, 0, 0, 0);
  message.WriteUInt(m_nId);
  WriteTimeState(message);
  m_host.SendToClients(message);
}

std::string CDecoder::GetIdText() const {
  char sz[32];
  return FormatDecoderId(sz, sizeof sz, m_nId, true);
}

// Lists the known options in the order of the table, whatever the order of the bits: GPS and flash
// give "gps, flash". Bits without an entry are passed over, and without a known option the text is
// empty.
std::string CDecoder::GetOptionsText() const {
  static const struct {
    uint32_t nBit;
    const char* pszText;
  } kOptions[] = {{kOptionGps, "gps"}, {kOptionGprs, "gprs"}, {kOptionModem, "modem"}, {kOptionFlash, "flash"},
                  {kOptionDev, "dev"}};
  std::string strText;
  for (const auto& option : kOptions) {
    if (!(m_nOptions & option.nBit)) continue;
    if (!strText.empty()) strText += ", ";
    strText += option.pszText;
  }
  return strText;
}

void CDecoder::Log(const char* pszLabel, const std::string& strText, uint8_t nPriority) const {
  // The connection address is set on connecting and kept afterwards, so lines logged once the
  // decoder has gone still carry the address of its last connection.
  m_host.LogFrom(m_nConnectionAddress, pszLabel, strText, nPriority, m_nId);
}
