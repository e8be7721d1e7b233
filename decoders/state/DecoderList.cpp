#include "decoders/state/DecoderList.h"

#include <strings.h>

#include <algorithm>
#include <tuple>

#include "decoders/DecoderChannel.h"
#include "decoders/state/DecoderClock.h"
#include "decoders/state/DecoderHost.h"
#include "decoders/state/StateText.h"
#include "foundation/IdText.h"
#include "kernel/Message.h"
#include "model/DMDecoder.h"
#include "model/DecoderExtended.h"

namespace {

std::string DottedText(uint32_t nHostOrder) {
  char sz[20];
  return FormatIPAddress(sz, sizeof sz, __builtin_bswap32(nHostOrder));
}

// Types of devices that report over the decoder channel but are no decoders of their own.
bool IsRefusedType(uint32_t nType) { return nType == 9 || nType == 23 || nType == 32; }

// The listen server numbers its connections below -1 (-1 is the UDP server, ports count from 0).
bool IsListenConnection(int32_t nPort) { return nPort < -1; }

}  // namespace

CDecoderList::CDecoderList(CDecoderHost& host) : m_host(host), m_scale(host.GetClock()), m_kept(host.GetClock()) {}

CDecoderList::~CDecoderList() = default;

// --- the decoder channel -----------------------------------------------------------------

bool CDecoderList::Dispatch(CMessage& message) {
  const uint16_t nId = message.m_nId;
  switch (nId) {
    case MSG_DEC_PASS_RECORD:
    case MSG_DEC_PASS_RECORD_SHORT:
    case MSG_DEC_STATUS_RECORD:
    case MSG_DEC_RESEND:
    case MSG_DEC_SPECIAL_RECORD:
    case MSG_DEC_SPECIAL_STATUS_RECORD:
    case MSG_DEC_TIME:
    case MSG_DEC_PINGBOX:
    case MSG_DEC_TIME_REQUEST_SENT:
    case MSG_DEC_RECORD_45:
    case MSG_DEC_FLASH:
    case MSG_DEC_RECORD_47:
    case MSG_DEC_RESET:
    case MSG_DEC_VERSION:
    case MSG_DEC_CLEAR_PASSINGS:
    case MSG_DEC_PING:
    case MSG_DEC_COMMAND_1025:
    case MSG_DEC_BEEP:
    case MSG_DEC_POWER_OFF_CMD:
    case MSG_DEC_COMMAND_1030:
    case MSG_DEC_ERROR:
    case MSG_DEC_TIMELINE_CONFIG:
    case MSG_DEC_DEVICE_CONFIG:
    case MSG_DEC_COMMAND_1103: break;
    case MSG_DEC_SYNC_PULSE: OnSyncPulse(message); return true;
    default:
      if (nId < MSG_DEC_NETWORK_CONFIG || nId > 0x1017) return false;
      break;
  }
  message.Rewind();
  message.ClearFailed();
  const int32_t nPort = message.GetInt();
  const uint32_t nDecoderId = message.GetUInt();
  const bool bAddressed = !message.IsFailed();
  message.Rewind();
  message.ClearFailed();
  if (bAddressed && IsFromAnotherConnection(nPort, nDecoderId)) return true;
  DispatchRecord(message);
  // The record may have made its decoder ready: its held passings and due recovery go on.
  if (bAddressed) Settle(nDecoderId);
  return true;
}

void CDecoderList::DispatchRecord(CMessage& message) {
  switch (message.m_nId) {
    case MSG_DEC_PASS_RECORD: OnPassing(message); break;
    case MSG_DEC_PASS_RECORD_SHORT: OnPassingShort(message); break;
    case MSG_DEC_STATUS_RECORD: OnStatus(message); break;
    case MSG_DEC_RESEND: OnResendDone(message); break;
    case MSG_DEC_SPECIAL_RECORD: OnSpecialRecord(message); break;
    case MSG_DEC_SPECIAL_STATUS_RECORD: OnSpecialStatus(message); break;
    case MSG_DEC_TIME: OnTime(message); break;
    case MSG_DEC_PINGBOX: OnPingBox(message); break;
    case MSG_DEC_TIME_REQUEST_SENT: OnTimeRequestSent(message); break;
    case MSG_DEC_RECORD_45: OnRecord45(message); break;
    case MSG_DEC_FLASH: OnFlashRecord(message); break;
    case MSG_DEC_RECORD_47: OnRecord47(message); break;
    // The records and commands that pass to the decoder itself.
    default: OnDecoderMessage(message); break;
  }
}

bool CDecoderList::IsFromAnotherConnection(int32_t nPort, uint32_t nDecoderId) {
  // Datagrams are believed by their source address instead (OnDatagramRecord).
  if (nPort == -1) return false;
  // A probe that ran out ends first, so that a newcomer's record finds the decoder its own; a
  // record of the probed connection itself is handled first, since it may be the answer.
  const auto itClaim = m_claims.find(nDecoderId);
  if (itClaim != m_claims.end() && itClaim->second.nConnection != nPort) CheckProbe(nDecoderId);
  // What a replaced connection still sent is not the decoder's any more.
  if (m_replacedConnections.count(nPort)) return true;
  CDecoder* pDecoder = FindDecoder(nDecoderId);
  if (!pDecoder || !pDecoder->IsConnected() || !pDecoder->HasPort() || pDecoder->GetPort() == nPort) return false;
  const int32_t nOld = pDecoder->GetPort();
  const uint32_t nAddress =
      IsListenConnection(nOld) && IsListenConnection(nPort) ? m_host.GetPortPeerAddress(nPort) : 0;
  const bool bSameAddress = nAddress != 0 && nAddress == m_host.GetPortPeerAddress(nOld);
  // Anyone behind the decoder's address may open a connection: the decoder's own one is asked
  // whether it still speaks, and the newcomer waits for the answer.
  const bool bProbed = bSameAddress && ClaimFromSameAddress(*pDecoder, nPort);
  ++m_nRefusedRecords;
  auto it = m_refusedPortLogged.find(nDecoderId);
  if (it == m_refusedPortLogged.end() || it->second != nPort) {
    m_refusedPortLogged[nDecoderId] = nPort;
    std::string strText = StateText("Records of decoder %s from port %d are refused: the decoder is connected on port %d",
                                    pDecoder->GetIdText().c_str(), nPort, pDecoder->GetPort());
    if (bSameAddress)
      strText += bProbed ? " from the same address, which is asked whether it still speaks"
                         : " from the same address, which still speaks";
    Log("decoderrefused", strText, 60, nDecoderId);
  }
  return true;
}

bool CDecoderList::ClaimFromSameAddress(CDecoder& decoder, int32_t nNewcomer) {
  SClaim& claim = m_claims[decoder.GetId()];
  if (claim.nConnection != decoder.GetPort()) {
    claim = SClaim();
    claim.nConnection = decoder.GetPort();
  }
  const int64_t nNow = m_host.GetMonotonicMicros();
  if (claim.nProbeSent == kNoTime) {
    if (claim.nLastProbe != kNoTime && nNow - claim.nLastProbe < kProbeGap) return false;
    claim.nProbeSent = claim.nLastProbe = nNow;
    claim.probeIds.clear();
    decoder.RequestTime();
  }
  claim.nNewcomer = nNewcomer;
  return true;
}

void CDecoderList::CheckProbe(uint32_t nDecoderId) {
  auto it = m_claims.find(nDecoderId);
  if (it == m_claims.end() || it->second.nProbeSent == kNoTime) return;
  SClaim& claim = it->second;
  const int64_t nWaited = m_host.GetMonotonicMicros() - claim.nProbeSent;
  if (nWaited < kProbeTimeout) return;
  // An answer read before the bound may still wait behind other records in the module's own
  // queue: the verdict waits until what was read has been handled.
  if (m_host.GetWaitingRecords() > 0) return;
  const int32_t nOld = claim.nConnection, nNewcomer = claim.nNewcomer;
  m_claims.erase(it);
  CDecoder* pDecoder = FindDecoder(nDecoderId);
  if (!pDecoder || !pDecoder->IsConnected() || pDecoder->GetPort() != nOld) return;
  // No answer: the connection is half open (its decoder lost its cable and came back), or dead,
  // whatever became of the newcomer (on a link that keeps dropping it may be gone again). It is
  // closed, and what it still delivers counts for nothing.
  m_host.ClosePort(nOld);
  OnPortRemoved(nOld);
  m_replacedConnections.insert(nOld);
  const std::string strWhy =
      StateText("gave no answer within %0.1f s and is closed", static_cast<double>(nWaited) / 1e6);
  if (nNewcomer != -1) return TakeNewcomer(*pDecoder, nOld, nNewcomer, strWhy);
  // The next connection that speaks for it takes it at once.
  Log("decoderdisconnect",
      StateText("Decoder %s: its connection %d %s; the next connection that speaks for it takes it",
                pDecoder->GetIdText().c_str(), nOld, strWhy.c_str()),
      60, nDecoderId);
}

void CDecoderList::OnProbeAnswer(CDecoder& decoder, int64_t nRequestId) {
  auto it = m_claims.find(decoder.GetId());
  if (it == m_claims.end()) return;
  SClaim& claim = it->second;
  // Only a request made after the probe shows that the connection speaks now.
  if (claim.nProbeSent == kNoTime ||
      std::find(claim.probeIds.begin(), claim.probeIds.end(), nRequestId) == claim.probeIds.end())
    return;
  if (claim.nNewcomer != -1)
    Log("decoderrefused",
        StateText("Decoder %s answered on its connection %d within %0.3f s: connection %d from the same address "
                  "stays refused",
                  decoder.GetIdText().c_str(), claim.nConnection,
                  static_cast<double>(m_host.GetMonotonicMicros() - claim.nProbeSent) / 1e6, claim.nNewcomer),
        60, decoder.GetId());
  claim.nProbeSent = kNoTime;
  claim.nNewcomer = -1;
  claim.probeIds.clear();
}

int32_t CDecoderList::EndClaim(uint32_t nDecoderId) {
  auto it = m_claims.find(nDecoderId);
  if (it == m_claims.end()) return -1;
  const int32_t nNewcomer = it->second.nNewcomer;
  m_claims.erase(it);
  return nNewcomer;
}

void CDecoderList::TakeNewcomer(CDecoder& decoder, int32_t nOld, int32_t nNewcomer, const std::string& strWhy) {
  Log("decoderconnect",
      StateText("Decoder %s connected again from %s on connection %d: its connection %d %s", decoder.GetIdText().c_str(),
                DottedText(m_host.GetPortPeerAddress(nNewcomer)).c_str(), nNewcomer, nOld, strWhy.c_str()),
      60, decoder.GetId());
  // Its connection, as a record from there would make it: it is asked for its time and for what
  // it holds at once.
  AcceptRecord(decoder, nNewcomer, MSG_DEC_STATUS_RECORD);
}

void CDecoderList::OnDatagramRecord(CMessage& record, uint32_t nSourceAddress) {
  SDecHeader header;
  if (!ReadDecMessage(record, header)) return Drop(record, "the datagram record has no decoder id");
  if (CDecoder* pDecoder = FindDecoder(header.nDecoderId))
    if (!CheckDatagramSource(*pDecoder, nSourceAddress)) return;
  m_bInDatagram = true;
  m_nDatagramSource = nSourceAddress;
  Dispatch(record);
  m_bInDatagram = false;
  m_nDatagramSource = 0;
}

uint32_t CDecoderList::KnownAddress(const CDecoder& decoder) const {
  if (decoder.HasPort())
    if (const uint32_t nPeer = m_host.GetPortPeerAddress(decoder.GetPort())) return nPeer;
  if (decoder.GetPortReportedAddress() != 0) return decoder.GetPortReportedAddress();
  return decoder.HasPort() ? 0 : decoder.GetLearnedAddress();
}

bool CDecoderList::CheckDatagramSource(CDecoder& decoder, uint32_t nSource) {
  uint32_t nKnown = KnownAddress(decoder);
  if (nKnown == 0 && !decoder.HasPort() && nSource != 0) {
    decoder.SetLearnedAddress(nSource);
    nKnown = nSource;
  }
  if (nKnown != 0 && nKnown == nSource) {
    m_refusedLogged.erase(decoder.GetId());
    return true;
  }
  ++m_nRefusedDatagrams;
  if (m_refusedLogged.insert(decoder.GetId()).second)
    Log("udprefused",
        StateText("Datagrams of decoder %s from %s are refused: the decoder is known at %s", decoder.GetIdText().c_str(),
                  DottedText(nSource).c_str(), nKnown ? DottedText(nKnown).c_str() : "no address"),
        60, decoder.GetId());
  return false;
}

size_t CDecoderList::CountPortless() const {
  return static_cast<size_t>(
      std::count_if(m_order.begin(), m_order.end(), [](const CDecoder* p) { return !p->HasPort(); }));
}

bool CDecoderList::AcceptRecord(CDecoder& decoder, int32_t nPort, uint16_t nId) {
  decoder.SetSeen(true);
  if (nPort != -1) {
    // Dispatch let only its own port through while it is connected.
    // A decoder that is not connected answers where it is now: a lost connection's decoder
    // heard on a new one takes that one, so its commands and its silence follow it there.
    if (!decoder.HasPort() || (!decoder.IsConnected() && decoder.GetPort() != nPort)) decoder.SetPort(nPort);
    if (nPort == decoder.GetPort()) decoder.SetSilence(0);
    if (!decoder.IsConnected()) {
      // What an earlier connection left held is not this one's to release.
      DropReplacedHold(m_held, decoder.GetId(), nPort);
      decoder.SetConnected(true, true);
      SelectTimeBase();
    }
    return true;
  }
  if (!decoder.HasPort()) return true;
  // A decoder connected over TCP answers its time there; a datagram may come from anyone who
  // takes its address.
  if (decoder.IsConnected()) return nId == MSG_DEC_TIME && !m_host.IsTcpPort(decoder.GetPort());
  m_host.ReconnectPort(decoder.GetPort());
  return true;
}

CDecoder* CDecoderList::CreateDecoder(int32_t nPort, uint32_t nDecoderId, uint32_t nType) {
  if (IsRefusedType(nType) || FindDecoder(nDecoderId)) return nullptr;
  auto pDecoder = std::make_unique<CDecoder>(nPort, nDecoderId, m_host);
  pDecoder->SetScale(&m_scale);
  CDecoder* p = pDecoder.get();
  m_decoders.emplace(nDecoderId, std::move(pDecoder));
  m_order.push_back(p);
  Adopt(*p);
  p->SendRecord(MSG_DEC_DECODER_ADDED);
  return p;
}

bool CDecoderList::MayCreate(int32_t nPort, uint32_t nDecoderId) {
  char szId[32];
  FormatDecoderId(szId, sizeof szId, nDecoderId, true);
  // Another number than -1 and the ports' own is a connection of the listen server, which
  // anyone may open: what one of them can add is bounded.
  if (nPort < -1) {
    const size_t nOnConnection = static_cast<size_t>(std::count_if(
        m_order.begin(), m_order.end(), [nPort](const CDecoder* p) { return p->GetPort() == nPort; }));
    if (nOnConnection >= m_nMaxPerConnection) {
      if (m_connectionLimitLogged.insert(nPort).second)
        Log("decoderlimit",
            StateText("Decoder %s is not added: connection %d holds %u decoders already", szId, nPort,
                      m_nMaxPerConnection),
            60, nDecoderId);
      return false;
    }
  }
  if (m_order.size() >= m_nMaxDecoders && !ForgetUnused()) {
    if (!m_bListLimitLogged)
      Log("decoderlimit",
          StateText("Decoder %s is not added: %u decoders are known and none of them may be forgotten; it is asked "
                    "again once one may",
                    szId, m_nMaxDecoders),
          60, nDecoderId);
    m_bListLimitLogged = true;
    std::set<uint32_t>& waiting = m_roomWaiters[nPort];
    if (waiting.size() < std::max<uint32_t>(m_nMaxPerConnection, 1)) waiting.insert(nDecoderId);
    return false;
  }
  m_bListLimitLogged = false;
  return true;
}

bool CDecoderList::HasRoom() const {
  return m_order.size() < m_nMaxDecoders ||
         std::any_of(m_order.begin(), m_order.end(), [this](const CDecoder* p) { return IsForgettable(*p); });
}

void CDecoderList::AskWaitingForRoom() {
  if (m_roomWaiters.empty() || !HasRoom()) return;
  // Each is asked once; one refused again waits again.
  std::map<int32_t, std::set<uint32_t>> waiters;
  waiters.swap(m_roomWaiters);
  for (const auto& [nPort, ids] : waiters)
    for (uint32_t nDecoderId : ids)
      if (!FindDecoder(nDecoderId)) SendVersionRequest(nPort, nDecoderId);
}

bool CDecoderList::IsForgettable(const CDecoder& decoder) const {
  const uint32_t nId = decoder.GetId();
  if (&decoder == m_pTimeBase || nId == m_nTimeBaseId) return false;
  // One that ever gave a passing keeps its last passing id: it tells what to fetch again.
  if (decoder.GetLastPassingId() != -1) return false;
  if (decoder.IsConnected()) {
    // One that never got ready (talks, but answers nothing) may go once it has waited half the
    // silence limit: a decoder that is there answers within a second or two, and a newcomer
    // kept out that long still gets ready within the limit. A ready one never goes.
    const auto it = m_unready.find(nId);
    if (it == m_unready.end() || it->second == kBeenReady || it->second < UnreadyForgetTicks()) return false;
  } else if (m_held.count(nId)) {
    // One that only sent passings it never got ready for may go once its hold was let go.
    return false;
  }
  const auto itParked = m_parked.find(nId);
  if (itParked != m_parked.end() && !itParked->second.empty()) return false;
  const std::string strId = decoder.GetIdText();
  return std::none_of(m_autoConnect.begin(), m_autoConnect.end(),
                      [&strId](const std::string& s) { return strcasecmp(s.c_str(), strId.c_str()) == 0; });
}

bool CDecoderList::ForgetUnused() {
  // One with nothing to fetch first; of those alike, one not connected (the oldest) before one
  // that never got ready (the longest waiting).
  auto it = m_order.end();
  std::tuple<bool, bool, int64_t> chosen;
  for (auto itAt = m_order.begin(); itAt != m_order.end(); ++itAt) {
    const CDecoder& d = **itAt;
    if (!IsForgettable(d)) continue;
    const bool bConnected = d.IsConnected();
    const auto key = std::make_tuple(!d.GetUntakenIds().IsEmpty() || m_held.count(d.GetId()) != 0, bConnected,
                                     bConnected ? -static_cast<int64_t>(m_unready.at(d.GetId()))
                                                : static_cast<int64_t>(itAt - m_order.begin()));
    if (it == m_order.end() || key < chosen) {
      it = itAt;
      chosen = key;
    }
  }
  if (it == m_order.end()) return false;
  const uint32_t nId = (*it)->GetId();
  if ((*it)->IsConnected()) {
    Log("decoderforgotten",
        StateText("Decoder %s, connected %u s without getting ready, is forgotten to make room",
                  (*it)->GetIdText().c_str(), m_unready.at(nId)),
        60, nId);
  } else {
    Log("decoderforgotten",
        StateText("Decoder %s, never heard with a passing, is forgotten to make room", (*it)->GetIdText().c_str()),
        100, nId);
  }
  if (auto itHold = m_held.find(nId); itHold != m_held.end()) {
    Log("passingsletgo",
        StateText("%zu passings held for decoder %s are let go: it never got ready, and is forgotten",
                  itHold->second.records.size() + static_cast<size_t>(itHold->second.nRefused),
                  (*it)->GetIdText().c_str()),
        60, nId);
    m_nHeldCount -= itHold->second.records.size();
    m_held.erase(itHold);
  }
  m_unready.erase(nId);
  // A newcomer waiting on the forgotten one's connection has nothing left to wait for.
  m_claims.erase(nId);
  for (auto itBox = m_pingBoxes.begin(); itBox != m_pingBoxes.end();)
    itBox = static_cast<uint32_t>(itBox->second->GetDecoderId()) == nId ? m_pingBoxes.erase(itBox) : std::next(itBox);
  m_refusedLogged.erase(nId);
  m_ignored.erase(nId);
  m_refusedPortLogged.erase(nId);
  m_parked.erase(nId);
  m_unwritten.erase(nId);
  m_order.erase(it);
  m_decoders.erase(nId);
  return true;
}

CDecoder* CDecoderList::FindDecoder(uint32_t nDecoderId) const {
  auto it = m_decoders.find(nDecoderId);
  return it == m_decoders.end() ? nullptr : it->second.get();
}

void CDecoderList::SendVersionRequest(int32_t nPort, uint32_t nDecoderId) {
  SDecHeader header;
  header.nPort = nPort;
  header.nDecoderId = nDecoderId;
  m_host.RouteCommand(MakeDecMessage(MSG_DEC_VERSION, header));
}

void CDecoderList::OnDecoderMessage(CMessage& message) {
  SDecHeader header;
  if (!ReadDecMessage(message, header)) return Drop(message, "the record has no decoder id");
  CDecoder* pDecoder = FindDecoder(header.nDecoderId);
  if (!pDecoder) {
    if (message.m_nId != MSG_DEC_VERSION) return SendVersionRequest(header.nPort, header.nDecoderId);
    const uint32_t nType = message.GetUInt();
    if (message.IsFailed()) return Drop(message, "the version record has no decoder type");
    if (m_bInDatagram && CountPortless() >= m_nMaxUdpDecoders) {
      if (!m_bUdpLimitLogged)
        Log("decoderlimit",
            StateText("Decoder %s heard over UDP is not added: %u decoders without a port are known already",
                      CDecoder(-1, header.nDecoderId, m_host).GetIdText().c_str(), m_nMaxUdpDecoders),
            60, header.nDecoderId);
      m_bUdpLimitLogged = true;
      return;
    }
    if (!IsRefusedType(nType) && !MayCreate(header.nPort, header.nDecoderId)) return;
    pDecoder = CreateDecoder(header.nPort, header.nDecoderId, nType);
    if (!pDecoder) {
      // A device that is no decoder: what it sent never counts.
      if (auto it = m_heldUnknown.find(header.nDecoderId); it != m_heldUnknown.end()) {
        m_nHeldCount -= it->second.records.size();
        m_heldUnknown.erase(it);
      }
      EraseSeenUnknown(header.nDecoderId);
      return;
    }
    if (m_bInDatagram) pDecoder->SetLearnedAddress(m_nDatagramSource);
  }
  if (!AcceptRecord(*pDecoder, header.nPort, message.m_nId)) return;
  pDecoder->OnRecord(message);
  if (message.m_nId != MSG_DEC_PASSINGS_INFO || !pDecoder->IsPowerCycled()) return;
  if (pDecoder == m_pTimeBase) ResetSync("timebase power failure.");
  // A clock that lost its power reads from wherever it started again: the line it had says
  // nothing of it. Unless an answer on this connection measured it already, its offset is taken
  // anew from the answers to come, slow or not, and its passings wait for it; the line it had
  // stays for what it made before.
  if (!pDecoder->HasClockOffset() || !pDecoder->HasPort() || pDecoder->IsMeasuredSinceConnect()) return;
  Log("clockoutofsync",
      StateText("Clock of %sdecoder %s restarted with its power: its clock offset is taken anew from its next "
                "time answers, its passings waiting for them",
                pDecoder == m_pTimeBase ? "timebase " : "", pDecoder->GetIdText().c_str()),
      60, pDecoder->GetId());
  pDecoder->RestartClockOffset(CounterNow());
  pDecoder->RequestTime();
}

void CDecoderList::OnStatus(CMessage& message) {
  SDecStatusRecord r;
  if (!ReadDecMessage(message, r)) return Drop(message, "the status record does not read whole");
  CDecoder* pDecoder = FindDecoder(r.nDecoderId);
  if (!pDecoder) return SendVersionRequest(r.nPort, r.nDecoderId);
  if (!AcceptRecord(*pDecoder, r.nPort, message.m_nId)) return;
  CDMStatus status;
  status.m_nDecoderId = r.nDecoderId;
  status.m_nNoise = r.nNoise;
  status.m_nGps = r.nGps;
  status.m_nTemperature = r.nTemperature;
  status.m_nAc = r.nAC;
  status.m_nVoltage = r.nVoltage;
  status.m_nSatellites = r.nSatellites;
  status.m_nPing = r.nLoopPing;
  status.m_nStatusValue = r.nExtra;
  const bool bWasUtc = pDecoder->IsUtc();
  const uint8_t nGpsWas = pDecoder->GetGpsState();
  pDecoder->OnStatus(status);
  // A GPS that locks or lets go may step the decoder's clock by less than the jump tolerance:
  // its time answer says at once, not a synchronisation later, and its passings wait for it.
  if (pDecoder->GetGpsState() != nGpsWas && pDecoder->IsConnected() && pDecoder->HasPort() &&
      pDecoder->HasClockOffset() && !pDecoder->IsTimeCheckPending()) {
    if (!pDecoder->IsUtc() && pDecoder->MayCheckTime())
      pDecoder->StartTimeCheck();
    else
      pDecoder->RequestTime();
  }
  pDecoder->UpdateErrors(status, m_pTimeBase, CountActivePingBoxes(r.nDecoderId));
  if (!bWasUtc && pDecoder->IsUtc()) m_host.SyncNow();
  CMessage out(MSG_DEC_DECODER_STATUS, 0, 0, 0);
  status.Write(out);
  SendToClients(out);
}

void CDecoderList::OnTimeRequestSent(CMessage& message) {
  SDecTimeRequestSent r;
  if (!ReadDecMessage(message, r)) return Drop(message, "the time request record does not read whole");
  CDecoder* pDecoder = FindDecoder(r.nDecoderId);
  if (!pDecoder || !pDecoder->IsConnected()) return;
  RegisterTimeRequest(*pDecoder, r.nRequestId, r.nSentAt, false);
  // A probe's own request, or one made after it: its answer shows the connection speaks now.
  auto it = m_claims.find(r.nDecoderId);
  if (it != m_claims.end() && it->second.nProbeSent != kNoTime && it->second.nConnection == r.nPort) {
    std::vector<int64_t>& ids = it->second.probeIds;
    if (ids.size() >= CDecoder::kMaxTimeRequests) ids.erase(ids.begin());
    ids.push_back(r.nRequestId);
  }
}

void CDecoderList::OnRecord45(CMessage& message) {
  SDecRecord45 r;
  if (!ReadDecMessage(message, r)) return Drop(message, "record 0x45 does not read whole");
  CDecoder* pDecoder = FindDecoder(r.nDecoderId);
  if (!pDecoder || !pDecoder->IsConnected()) return;
  CMessage out(MSG_DEC_DECODER_VALUE, 0, 0, 0);
  out.WriteUInt(r.nDecoderId);
  out.WriteUInt(r.nValue);
  SendToClients(out);
}

void CDecoderList::OnFlashRecord(CMessage& message) {
  SDecImageRecord r;
  if (!ReadDecMessage(message, r)) return Drop(message, "the flash record does not read whole");
  if (!FindDecoder(r.nDecoderId)) return;
  CMessage out(MSG_DEC_FIRMWARE_IMAGE, 0, 0, 0);
  out.WriteUInt(r.nDecoderId);
  SendToClients(out);
}

void CDecoderList::OnSpecialRecord(CMessage& message) {
  SDecSpecialRecord r;
  if (!ReadDecMessage(message, r)) return Drop(message, "the special record does not read whole");
  CDecoder* pDecoder = FindDecoder(r.nDecoderId);
  if (!pDecoder) return;
  CDecoderExtendedInfo info(r.nDecoderId, static_cast<uint32_t>(pDecoder->GetTimelineId()));
  info.m_nField3 = r.nValue3;
  info.m_nTime1 = r.nTime1;
  info.m_nTime2 = r.nTime1Copy;
  info.m_nField2 = r.nValue2;
  info.m_nField6 = r.nValue6;
  info.m_nField5 = static_cast<int32_t>(r.nValue5);
  info.m_nField11 = static_cast<int32_t>(r.nValue11);
  info.m_nField4 = static_cast<int32_t>(r.nValue4);
  info.m_nField9 = static_cast<int32_t>(r.nValue9);
  info.ClearTime(pDecoder->IsUtc());
  CMessage out(MSG_DEC_DECODER_RECORD, 0, 0, 0);
  out.WriteUInt(info.m_nDecoderId);
  out.WriteUInt(info.m_nStateWord);
  info.Write(out);
  SendToClients(out);
}

void CDecoderList::OnSpecialStatus(CMessage& message) {
  SDecSpecialStatusRecord r;
  if (!ReadDecMessage(message, r)) return Drop(message, "the special status record does not read whole");
  if (!FindDecoder(r.nDecoderId)) return;
  CDecoderExtendedStatus status(r.nDecoderId);
  status.m_nField7 = static_cast<int32_t>(r.nValue7);
  status.m_nField1 = r.nValue1;
  status.m_nField8 = r.nValue8;
  status.m_nReserved = r.nZero;
  status.m_nField2 = static_cast<int32_t>(r.nValue2);
  status.m_nField3 = static_cast<int32_t>(r.nValue3);
  status.m_nField4 = static_cast<int32_t>(r.nValue4);
  status.m_nField11 = static_cast<int32_t>(r.nValue11);
  status.m_nField12 = static_cast<int32_t>(r.nValue12);
  status.m_nField13 = static_cast<int32_t>(r.nValue13);
  status.m_nField9 = r.nValue9;
  status.m_nField10 = r.nValue10;
  status.m_nField14 = r.nValue14;
  status.m_nField15 = r.nValue15;
  CMessage out(MSG_DEC_SPECIAL_STATUS, 0, 0, 0);
  out.WriteUInt(r.nDecoderId);
  status.Write(out);
  SendToClients(out);
}

void CDecoderList::OnRecord47(CMessage& message) {
  SDecRecord47 r;
  if (!ReadDecMessage(message, r)) return Drop(message, "record 0x47 does not read whole");
  if (!FindDecoder(r.nDecoderId)) return;
  CMessage out(MSG_DEC_DECODER_FLAG, 0, 0, 0);
  out.WriteByte(r.nValue2);
  out.WriteUInt(r.nValue);
  SendToClients(out);
}

// --- ping boxes --------------------------------------------------------------------------

void CDecoderList::OnPingBox(CMessage& message) {
  message.Rewind();
  message.ClearFailed();
  const int32_t nPort = message.GetInt();
  const uint32_t nDecoderId = message.GetUInt();
  std::string strCode;
  message.ReadString(strCode);
  if (message.IsFailed()) return Drop(message, "the ping-box record does not read whole");
  (void)nPort;
  CDecoder* pDecoder = FindDecoder(nDecoderId);
  if (!pDecoder || !pDecoder->IsConnected()) return;
  CPingBox read(strCode, static_cast<int32_t>(nDecoderId));
  if (!read.Read(message)) return Drop(message, "the ping-box record does not read whole");

  const std::string strKey = strCode + pDecoder->GetIdText();
  auto it = m_pingBoxes.find(strKey);
  const bool bNew = it == m_pingBoxes.end();
  if (bNew) it = m_pingBoxes.emplace(strKey, std::make_unique<CPingBox>(read)).first;
  CPingBox& box = *it->second;
  if (!bNew) box = read;
  const bool bUtc = pDecoder->IsUtc();
  box.UpdateActive(bUtc, bUtc ? pDecoder->GetLastPassingUtc() : pDecoder->GetLastPassingRtc());
  const int64_t nUtcOffset = static_cast<int64_t>(m_nUtcOffset) * kOneSecond;
  if (box.GetValue() & 1) {
    box.SetTimeOffset(nUtcOffset);
  } else {
    const int64_t nClock = pDecoder->HasClockOffset() ? pDecoder->GetClockOffset() : 0;
    box.SetTimeOffset(static_cast<int64_t>(static_cast<uint64_t>(nClock) +
                                           static_cast<uint64_t>(box.GetUtcTime() != 0 ? nUtcOffset : 0)));
  }
  Log("looptrigger", "Loop: " + box.GetStatusText(), 100, nDecoderId);
  CMessage out(bNew ? MSG_DEC_PINGBOX_ADDED : MSG_DEC_PINGBOX_CHANGED, 0, 0, 0);
  box.Write(out);
  SendToClients(out);
}

int CDecoderList::CountActivePingBoxes(uint32_t nDecoderId) const {
  int n = 0;
  for (const auto& [strKey, pBox] : m_pingBoxes)
    if (static_cast<uint32_t>(pBox->GetDecoderId()) == nDecoderId && pBox->IsActive()) ++n;
  return n;
}

bool CDecoderList::HasPingBox(uint32_t nDecoderId) const {
  for (const auto& [strKey, pBox] : m_pingBoxes)
    if (static_cast<uint32_t>(pBox->GetDecoderId()) == nDecoderId) return true;
  return false;
}

const CPingBox* CDecoderList::FindPingBox(const std::string& strKey) const {
  auto it = m_pingBoxes.find(strKey);
  return it == m_pingBoxes.end() ? nullptr : it->second.get();
}

// --- duties ------------------------------------------------------------------------------

void CDecoderList::OnTimer() {
  WatchTimeZone();
  if (m_host.GetClock().TakeSharedClockTakenOver()) {
    // The program clock is the shared one now, where it stands: it is steered onto this server's
    // scale from there, a millisecond a second, as after any start.
    m_scale.ForgetSteering();
    Log("clocksync",
        "The server that steered the computer's shared program clock stopped: this server steers it from here on, "
        "from where it stands",
        100);
  }
  if (++m_nTicks32 >= kCommand1103Ticks) {
    m_nTicks32 = 0;
    for (CDecoder* p : m_order)
      if (p->IsConnected()) p->SendCommand1103();
  }
  if (++m_nTicks182 >= kPingBoxTicks) {
    m_nTicks182 = 0;
    for (CDecoder* p : m_order)
      if (p->IsConnected() && HasPingBox(p->GetId())) p->RequestPingBox();
  }

  // Probes that ran out end, whether or not their newcomer spoke since.
  std::vector<uint32_t> probed;
  for (const auto& [nId, claim] : m_claims)
    if (claim.nProbeSent != kNoTime) probed.push_back(nId);
  for (uint32_t nId : probed) CheckProbe(nId);

  std::vector<CDecoder*> lost;
  for (CDecoder* p : m_order) {
    if (!p->IsConnected()) continue;
    p->SetSilence(p->GetSilence() + 1);
    if (p->GetSilence() < m_nLostAfterTicks) continue;
    p->SetConnected(false, true);
    Log("decoderdisconnect",
        StateText("Lost connection to decoder %s (%s) on port %d", p->GetIdText().c_str(), p->GetTimelineName().c_str(),
                  p->GetPort()),
        50, p->GetId());
    // Its next datagram may come from another address.
    p->SetLearnedAddress(0);
    lost.push_back(p);
  }
  std::set<int32_t> closed;
  for (CDecoder* p : lost) {
    // A connection of the listen server stays until its decoder closes it or it idles out there.
    if (!p->HasPort() || IsListenConnection(p->GetPort()) || closed.count(p->GetPort())) continue;
    const bool bInUse = std::any_of(m_order.begin(), m_order.end(), [p](const CDecoder* q) {
      return q != p && q->IsConnected() && q->GetPort() == p->GetPort();
    });
    if (bInUse) continue;
    closed.insert(p->GetPort());
    m_host.ClosePort(p->GetPort());
  }
  if (!lost.empty()) SelectTimeBase();
  TickAwaitedTimeBase();
  for (CDecoder* p : lost) {
    const int32_t nOld = p->GetPort();
    const int32_t nNewcomer = EndClaim(p->GetId());
    if (nNewcomer != -1) TakeNewcomer(*p, nOld, nNewcomer, "was lost to its silence");
  }
  TickTimeChecks();
  SteerProgramClock(true);
  OnIntakeTick();
  CountUnready();
  AskWaitingForRoom();

  for (const std::string& strText : m_autoConnect) {
    for (CDecoder* p : m_order) {
      if (strcasecmp(strText.c_str(), p->GetIdText().c_str()) != 0) continue;
      if (p->IsConnected() || !p->IsSeen() || p->HasPort()) continue;
      p->SetSightings(p->GetSightings() + 1);
      if (p->GetSightings() <= kAutoConnectSightings) continue;
      p->SetSightings(0);
      if (const uint32_t nAddress = KnownAddress(*p)) m_host.ConnectHost(DottedText(nAddress), kAutoConnectTcpPort);
    }
  }
}

void CDecoderList::CountUnready() {
  for (const CDecoder* p : m_order) {
    if (!p->IsConnected()) continue;
    uint32_t& nTicks = m_unready[p->GetId()];
    if (nTicks == kBeenReady) continue;
    nTicks = p->HasPassingsInfo() && p->HasClockOffset() ? kBeenReady : nTicks + 1;
  }
}

void CDecoderList::Refresh() {
  for (CDecoder* p : m_order) {
    if (p->IsConnected()) continue;
    if (p->IsSeen()) {
      p->SetSeen(false);
      p->ClearGpsState();
      p->SendRecord(MSG_DEC_DECODER_MODIFIED);
    } else if (!p->HasPort()) {
      // Not heard over UDP for a whole poll period: it counts as lost, and its next datagram
      // tells its address again.
      p->SetLearnedAddress(0);
    }
  }
}

void CDecoderList::OnPortRemoved(int32_t nPort) {
  m_connectionLimitLogged.erase(nPort);
  m_seenUnknownLimitLogged.erase(nPort);
  m_roomWaiters.erase(nPort);
  // The numbers of the listen server's connections are used again.
  if (IsListenConnection(nPort)) m_replacedConnections.erase(nPort);
  // A newcomer that closed waits for nothing any more; its probe decides nothing.
  for (auto& [nId, claim] : m_claims)
    if (claim.nNewcomer == nPort) claim.nNewcomer = -1;
  // The decoders whose connection this was, each with the newcomer that waited for it.
  std::vector<std::pair<CDecoder*, int32_t>> moved;
  for (CDecoder* p : m_order) {
    if (p->GetPort() != nPort) continue;
    p->SetConnected(false, false);
    p->SetPort(-1);
    p->SendRecord(MSG_DEC_DECODER_MODIFIED);
    moved.emplace_back(p, EndClaim(p->GetId()));
  }
  SelectTimeBase();
  for (const auto& [p, nNewcomer] : moved)
    if (nNewcomer != -1) TakeNewcomer(*p, nPort, nNewcomer, "was closed");
}

bool CDecoderList::HasSyncableTimeBase() const {
  return m_pTimeBase && m_pTimeBase->HasPort() && m_pTimeBase->IsConnected();
}

void CDecoderList::CheckUdpSync() {
  for (CDecoder* p : m_order) {
    if (!p->IsConnected() || p->IsTimeCheckPending() || p->GetLastHandledRequestId() == m_nNetworkSyncTime)
      continue;
    // A decoder on TCP is synchronised on its connection only.
    if (!m_host.IsTcpPort(p->GetPort()))
      Log("clocksync", StateText("UDP Sync failed for %s", p->GetIdText().c_str()), 60, p->GetId());
    p->RequestTime();
  }
}

// --- files and settings ------------------------------------------------------------------

bool CDecoderList::LoadDevices(CZBBuffer& buffer, uint32_t nFileVersion) {
  ClearDecoders();
  const uint32_t nCount = buffer.GetUInt();
  // The smallest decoder: its id and its block with empty texts.
  const uint32_t nSmallest = 4 + (nFileVersion > 0x01000000 ? 4 : 0) + 55;
  if (buffer.IsFailed() || nCount > buffer.GetRemaining() / nSmallest) return false;
  for (uint32_t i = 0; i < nCount; ++i) {
    const uint32_t nDecoderId = buffer.GetUInt();
    const uint32_t nType = nFileVersion > 0x01000000 ? buffer.GetUInt() : 10;
    auto pDecoder = std::make_unique<CDecoder>(-1, nDecoderId, m_host);
    pDecoder->SetScale(&m_scale);
    if (buffer.IsFailed() || !pDecoder->ReadState(buffer, nFileVersion)) {
      ClearDecoders();
      return false;
    }
    // The type word before the block and the block's own type are the same in a file this
    // list wrote; either one of a device that is no decoder keeps it out.
    if (IsRefusedType(nType) || IsRefusedType(pDecoder->GetType()) || FindDecoder(nDecoderId)) continue;
    m_order.push_back(pDecoder.get());
    m_decoders.emplace(nDecoderId, std::move(pDecoder));
  }
  return true;
}

void CDecoderList::SaveDevices(CZBBuffer& buffer, size_t nMaxBytes) const {
  // Each decoder's part, written once, then as many as fit.
  CZBBuffer parts;
  std::vector<uint32_t> ends;
  for (const CDecoder* p : m_order) {
    parts.WriteUInt(p->GetId());
    parts.WriteUInt(p->GetType());
    p->WriteState(parts);
    ends.push_back(parts.GetLength());
  }
  const auto SizeOf = [&ends](size_t i) -> size_t { return ends[i] - (i ? ends[i - 1] : 0); };
  std::vector<bool> keep(m_order.size(), true);
  size_t nTotal = 4 + parts.GetLength();
  size_t nLeftOut = 0;
  for (int nPass = 0; nPass < 2 && nTotal > nMaxBytes; ++nPass) {
    for (size_t i = m_order.size(); i-- > 0 && nTotal > nMaxBytes;) {
      if (!keep[i] || (nPass == 0 && m_order[i]->GetLastPassingId() != -1)) continue;
      keep[i] = false;
      nTotal -= SizeOf(i);
      ++nLeftOut;
    }
  }
  if (nLeftOut != m_nLeftOutLogged) {
    if (nLeftOut)
      Log("devicessave",
          StateText("%zu decoders are left out of Devices.dat: with them it would be larger than %zu bytes", nLeftOut,
                    nMaxBytes),
          50);
    m_nLeftOutLogged = nLeftOut;
  }
  buffer.WriteUInt(static_cast<uint32_t>(m_order.size() - nLeftOut));
  for (size_t i = 0; i < m_order.size(); ++i)
    if (keep[i]) buffer.WriteBytes(parts.GetData() + (i ? ends[i - 1] : 0), static_cast<uint32_t>(SizeOf(i)));
}

void CDecoderList::ClearDecoders() {
  m_pTimeBase = nullptr;
  m_unwritten.clear();
  m_unready.clear();
  m_claims.clear();
  m_ignored.clear();
  m_order.clear();
  m_decoders.clear();
}

void CDecoderList::LoadSettings() {
  std::string strValue;
  uint32_t nCount = 0;
  if (m_host.GetSetting("Devices/Count", strValue)) nCount = static_cast<uint32_t>(std::strtoul(strValue.c_str(), nullptr, 10));
  // A settings file names a few decoders; a count beyond reason is not walked.
  nCount = std::min<uint32_t>(nCount, 1024);
  m_autoConnect.clear();
  for (uint32_t i = 0; i < nCount; ++i)
    if (m_host.GetSetting(StateText("Devices/Device%u/MACAddress", i), strValue) && !strValue.empty())
      m_autoConnect.push_back(strValue);
  if (m_host.GetSetting("Devices/MaxUDPDecoders", strValue) && !strValue.empty())
    m_nMaxUdpDecoders = static_cast<uint32_t>(std::strtoul(strValue.c_str(), nullptr, 10));
  if (m_host.GetSetting("Devices/MaxDecoders", strValue) && !strValue.empty())
    m_nMaxDecoders = static_cast<uint32_t>(std::strtoul(strValue.c_str(), nullptr, 10));
  if (m_host.GetSetting("Devices/MaxDecodersPerConnection", strValue) && !strValue.empty())
    m_nMaxPerConnection = static_cast<uint32_t>(std::strtoul(strValue.c_str(), nullptr, 10));
  // A decoder reports every second: a limit below two seconds would lose talking decoders.
  if (m_host.GetSetting("Devices/SilenceLimit", strValue) && !strValue.empty())
    m_nLostAfterTicks = std::max<uint32_t>(2, static_cast<uint32_t>(std::strtoul(strValue.c_str(), nullptr, 10)));
  if (m_host.GetSetting("Timebase/JumpTolerance", strValue) && !strValue.empty()) {
    // Milliseconds; a value that does not read, or one beyond an hour, keeps the default.
    char* pEnd = nullptr;
    const unsigned long nMillis = std::strtoul(strValue.c_str(), &pEnd, 10);
    if (pEnd != strValue.c_str() && *pEnd == '\0' && nMillis <= 3600000)
      m_nJumpTolerance = static_cast<int64_t>(nMillis) * 1000;
  }
  UseComputerTimeZone();
}

void CDecoderList::SaveSettings() {
  m_host.SetSetting("Devices/Count", std::to_string(m_autoConnect.size()));
  for (size_t i = 0; i < m_autoConnect.size(); ++i)
    m_host.SetSetting(StateText("Devices/Device%zu/MACAddress", i), m_autoConnect[i]);
  m_host.SetSetting("Timebase/Auto", std::to_string(m_bAuto ? 1 : 0));
  m_host.SetSetting("Timebase/MAC", std::to_string(m_nTimeBaseId));
  m_host.SetSetting("Timebase/TimezoneName", m_strTimeZoneName);
  m_host.SetSetting("Timebase/UTCOffset", std::to_string(static_cast<uint32_t>(m_nUtcOffset)));
  m_host.SetSetting("Devices/MaxUDPDecoders", std::to_string(m_nMaxUdpDecoders));
  m_host.SetSetting("Devices/MaxDecoders", std::to_string(m_nMaxDecoders));
  m_host.SetSetting("Devices/MaxDecodersPerConnection", std::to_string(m_nMaxPerConnection));
  m_host.SetSetting("Devices/SilenceLimit", std::to_string(m_nLostAfterTicks));
  m_host.SetSetting("Timebase/JumpTolerance", std::to_string(m_nJumpTolerance / 1000));
}

// --- helpers -----------------------------------------------------------------------------

void CDecoderList::SendToClients(const CMessage& message) const { m_host.SendToClients(message); }

void CDecoderList::Log(const char* pszLabel, const std::string& strText, uint8_t nPriority, uint32_t nUserValue) const {
  // An item about a decoder is about the peer it connected through.
  const CDecoder* pDecoder = nUserValue ? FindDecoder(nUserValue) : nullptr;
  m_host.LogFrom(pDecoder ? pDecoder->GetConnectionAddress() : 0, pszLabel, strText, nPriority, nUserValue);
}

void CDecoderList::Drop(const CMessage& message, const char* pszReason) {
  Log("decodermessagedropped", StateText("Message 0x%04X dropped: %s", message.m_nId, pszReason), 60);
}
