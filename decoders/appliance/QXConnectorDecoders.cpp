// The appliance's loops as decoders with ports, the configured decoders, decoder status, and
// the client requests about ports and decoders.
#include <cmath>
#include <vector>

#include "decoders/appliance/QXConnector.h"
#include "decoders/appliance/QXConnectorOwner.h"
#include "decoders/appliance/QXRecord.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"
#include "model/DMDecoder.h"

namespace {

// Turns the library's loop and decoder records into the decoders that clients see, gives them
// ports, and carries out the clients' requests about both. Library notices enter through static
// callbacks that recover the connector from pUser. m_decoders holds what the appliance reports
// now, while m_configured holds the settings that outlast it, and AttachPort joins the two
// whenever a loop turns up. A decoder comes into being from an active loop plus the decoder record
// of the same key, so both lists must be available before a full scan. Status goes out only for
// decoders that have a port.
CQXConnector* DecodersSelf(void* pUser) { return static_cast<CQXConnector*>(pUser); }

// Library records handed back by a list function live only until the next call on the handle.
std::vector<uint8_t> Copy(qx::SRecord record) { return std::vector<uint8_t>(record.pData, record.pData + record.nSize); }

}  // namespace

// Maps a level linearly onto a 16-bit scale, cutting off the fraction and clamping to 0..0x7FFF.
// For example, -50.0 gives -142.86 + 284 = 141.14, so 141; -100.0 falls below zero and gives 0.
uint16_t CQXConnector::ScaledLevel(double dValue) {
  const double dLevel = std::trunc(dValue * 2.857142857142857 + 284.0);
  // Written as a negated comparison so that NaN also ends as 0 and never reaches the integer cast.
  if (!(dLevel > 0)) return 0;
  return dLevel > 0x7FFF ? 0x7FFF : static_cast<uint16_t>(dLevel);
}

void CQXConnector::SendDecoder(uint16_t nMessageId, CSDKDecoder& decoder) {
  CMessage message(nMessageId, 0, 0, 0);
  decoder.WriteRecord(message);
  Send(message);
}

void CQXConnector::SendPort(uint16_t nMessageId, const CDMPort& port) {
  CMessage message(nMessageId, 0, 0, 0);
  port.Write(message);
  Send(message);
}

// --- loops and decoders --------------------------------------------------------------------

void CQXConnector::OnDecoderNotice(qx::Handle, uint32_t nKind, const uint8_t* pRecords, uint32_t nRecordSize,
                                   uint32_t nCount, void* pUser) {
  // A null array is passed on with a count of 0, so the kind is still acted on: a full notice
  // without records starts a scan all the same.
  DecodersSelf(pUser)->OnDecoders(nKind, pRecords, nRecordSize, pRecords ? nCount : 0);
}

void CQXConnector::OnLoopNotice(qx::Handle, uint32_t nKind, const uint8_t* pRecords, uint32_t nRecordSize,
                                uint32_t nCount, void* pUser) {
  DecodersSelf(pUser)->OnLoops(nKind, pRecords, nRecordSize, pRecords ? nCount : 0);
}

// Updates known decoders only. A record with an unknown key is skipped, because new decoders are
// made from loops.
void CQXConnector::OnDecoders(uint32_t nKind, const uint8_t* pRecords, uint32_t nRecordSize, uint32_t nCount) {
  if (nKind == qx::kKindCleared) return;
  if (nKind == qx::kKindFull) return ScanDecoders();
  for (uint32_t i = 0; i < nCount; ++i) {
    const CQXRecord record = CQXRecord::InArray(pRecords, nRecordSize, i);
    CSDKDecoder* pDecoder = m_decoders.Lookup(record.UInt32(qx::rec::kDecoderKey));
    if (!pDecoder) continue;
    pDecoder->TakeDecoder(record);
    SendDecoder(MSG_DEC_DECODER_MODIFIED, *pDecoder);
  }
}

void CQXConnector::OnLoops(uint32_t nKind, const uint8_t* pRecords, uint32_t nRecordSize, uint32_t nCount) {
  // Only the live decoders go. m_configured stays, so AttachPort can give a returning loop its
  // timeline and inputs back.
  if (nKind == qx::kKindCleared) return m_decoders.DeleteAll();
  if (nKind == qx::kKindFull) return ScanDecoders();
  for (uint32_t i = 0; i < nCount; ++i) {
    const CQXRecord loop = CQXRecord::InArray(pRecords, nRecordSize, i);
    if (CSDKDecoder* pKnown = m_decoders.Lookup(loop.UInt32(qx::rec::kLoopId))) {
      pKnown->TakeLoop(loop);
      AttachPort(*pKnown);
      SendDecoder(MSG_DEC_DECODER_MODIFIED, *pKnown);
      continue;
    }
    // GetLoopDecoder gives null for an inactive loop or one whose decoder record is not in the
    // library's list; such a loop is passed over.
    CSDKDecoder* pMade = GetLoopDecoder(loop);
    if (!pMade) continue;
    AttachPort(*pMade);
    SendDecoder(MSG_DEC_DECODER_ADDED, *pMade);
  }
}

// A full notice for either loops or decoders leads here, and nothing happens until both lists are
// available, so the later of the two does the work. A loop that is already known is announced
// again with its existing decoder.
void CQXConnector::ScanDecoders() {
  if (!m_hAppliance || !m_lib.qx_objectdata_is_available(m_hAppliance, qx::kObjectLoops) ||
      !m_lib.qx_objectdata_is_available(m_hAppliance, qx::kObjectDecoders))
    return;
  for (qx::SRecord r = m_lib.qx_loop_get_head(m_hAppliance); r; r = m_lib.qx_loop_get_next(m_hAppliance)) {
    // The copy is needed because GetLoopDecoder walks the decoder list on the same handle and
    // reads the loop record again afterwards.
    const std::vector<uint8_t> loop = Copy(r);
    CSDKDecoder* pDecoder = GetLoopDecoder(CQXRecord(loop.data(), static_cast<uint32_t>(loop.size())));
    if (!pDecoder) continue;
    AttachPort(*pDecoder);
    SendDecoder(MSG_DEC_DECODER_ADDED, *pDecoder);
  }
}

// Returns the known decoder for the loop unchanged, or builds one from the loop and the library
// decoder whose key equals the loop id. The optional pMade tells the caller which of the two
// happened. The result belongs to m_decoders, so callers must not delete it.
CSDKDecoder* CQXConnector::GetLoopDecoder(const CQXRecord& loop, bool* pMade) {
  if (pMade) *pMade = false;
  const uint32_t nLoopId = loop.UInt32(qx::rec::kLoopId);
  if (CSDKDecoder* pKnown = m_decoders.Lookup(nLoopId)) return pKnown;
  if (!CSDKDecoder::IsActiveLoop(loop)) return nullptr;
  auto pDecoder = std::make_unique<CSDKDecoder>();
  if (!FindLibraryDecoder(nLoopId, *pDecoder)) return nullptr;
  pDecoder->SetId(nLoopId);
  pDecoder->SetConfiguredId(nLoopId);
  pDecoder->TakeLoop(loop);
  // Without a port OnStatus stays silent about this decoder; AttachPort or a client's port request
  // supplies one later.
  pDecoder->SetPortId(CSDKDecoder::kNoPort);
  pDecoder->SetByte11(3);  // GPS state
  pDecoder->GetState().m_nState = 1;  // sync source
  pDecoder->SetByte35(0);
  pDecoder->SetByte36(0);
  pDecoder->SetByte14(0);
  CSDKDecoder* p = pDecoder.release();
  m_decoders.SetAt(nLoopId, p);
  if (pMade) *pMade = true;
  return p;
}

// Searches the library's list from its head and fills the decoder from the first record with this
// key. On false the decoder is left untouched.
bool CQXConnector::FindLibraryDecoder(uint32_t nKey, CSDKDecoder& decoder) {
  if (!m_hAppliance) return false;
  for (qx::SRecord r = m_lib.qx_decoder_get_head(m_hAppliance); r; r = m_lib.qx_decoder_get_next(m_hAppliance)) {
    const CQXRecord record(r);
    if (record.UInt32(qx::rec::kDecoderKey) != nKey) continue;
    decoder.TakeDecoder(record);
    return true;
  }
  return false;
}

CSDKDecoder* CQXConnector::FindDecoderAt(uint32_t nAddress, uint16_t nPortValue) {
  for (const auto& [nId, pDecoder] : m_decoders)
    if (static_cast<uint32_t>(pDecoder->GetIpAddress()) == nAddress && pDecoder->GetPortValue() == nPortValue)
      return pDecoder;
  return nullptr;
}

// Keeps one port per host and TCP port. A new one starts as a copy of the template, if given, but
// takes its id from our own counter, so a client's id is never adopted. The reference stays good
// until DropDecoders deletes the ports.
CDMPort& CQXConnector::FindOrMakePort(const std::string& strHost, uint32_t nTcpPort, const CDMPort* pTemplate,
                                      bool bAnnounce) {
  for (const auto& [nId, pPort] : m_ports) {
    if (pPort->GetHost() != strHost || pPort->GetTcpPort() != nTcpPort) continue;
    // A client that removed the port has forgotten it: it must hear of it again.
    if (m_withdrawnPorts.erase(nId) || bAnnounce) SendPort(MSG_DEC_PORT_ADDED, *pPort);
    return *pPort;
  }
  auto pPort = pTemplate ? std::make_unique<CDMPort>(*pTemplate) : std::make_unique<CDMPort>();
  pPort->SetId(static_cast<int32_t>(m_nNextPortId++));
  pPort->SetType(CDMPort::kTcpIp);
  pPort->SetHost(strHost);
  pPort->SetTcpPort(nTcpPort);
  // Taken before release() empties pPort, since the port is still needed for its id, the message
  // and the return value.
  CDMPort& port = *pPort;
  m_ports.SetAt(static_cast<uint32_t>(port.GetId()), pPort.release());
  SendPort(MSG_DEC_PORT_ADDED, port);
  return port;
}

// Does nothing for a decoder no one has configured, which therefore stays without a port.
// Otherwise it links the port, brings back the kept settings and stores the merged result.
void CQXConnector::AttachPort(CSDKDecoder& decoder) {
  const CSDKDecoder* pConfigured = m_configured.Lookup(decoder.GetId());
  if (!pConfigured) return;
  // The port's TCP port is the decoder's port value, so that the port it gets is found again.
  const CDMPort& port = FindOrMakePort(decoder.GetIpAddressText(), decoder.GetPortValue(), nullptr, false);
  decoder.SetPortId(port.GetId());
  decoder.SetConnected(1);
  // These must be copied before Configure, which overwrites the kept entry with this decoder; the
  // other way round the timeline and inputs would be lost.
  decoder.SetFirstTimelineId(pConfigured->GetFirstTimelineId());
  decoder.SetInputs(pConfigured->GetPhotocell1Input(), pConfigured->GetPhotocell2Input(),
                    pConfigured->GetStartPulseInput());
  Configure(decoder);
}

// Clients are told first, while the objects the messages are written from still exist. The
// withdrawn ids go too, as they name ports that are now deleted.
void CQXConnector::DropDecoders() {
  for (const auto& [nId, pDecoder] : m_decoders) {
    pDecoder->SetConnected(0);
    pDecoder->SetSeen(0);
    SendDecoder(MSG_DEC_DECODER_MODIFIED, *pDecoder);
  }
  m_decoders.DeleteAll();
  for (const auto& [nId, pPort] : m_ports) SendPort(MSG_DEC_PORT_REMOVED, *pPort);
  m_ports.DeleteAll();
  m_withdrawnPorts.clear();
}

// Stores a copy under the configured id and returns true only if there was no entry before. An
// existing entry is overwritten in place, so pointers to it stay valid.
bool CQXConnector::Configure(const CSDKDecoder& decoder) {
  const uint32_t nId = decoder.GetConfiguredId();
  CSDKDecoder* pConfigured = m_configured.Lookup(nId);
  const bool bNew = pConfigured == nullptr;
  if (bNew) {
    pConfigured = new CSDKDecoder;
    m_configured.SetAt(nId, pConfigured);
  }
  pConfigured->CopyFrom(decoder);
  return bNew;
}

void CQXConnector::Unconfigure(uint32_t nConfiguredId) {
  CSDKDecoder* pConfigured = m_configured.Lookup(nConfiguredId);
  if (!pConfigured) return;
  m_configured.Remove(nConfiguredId);
  delete pConfigured;
}

// Auxiliary events name their decoder by the 64-bit library id, not by the key of m_configured,
// hence the search through all entries.
CSDKDecoder* CQXConnector::FindConfiguredByLibraryId(int64_t nLibraryId) {
  for (const auto& [nId, pConfigured] : m_configured)
    if (pConfigured->GetLibraryId() == nLibraryId) return pConfigured;
  return nullptr;
}

// --- status --------------------------------------------------------------------------------

void CQXConnector::OnStatusNotice(qx::Handle, uint32_t nKind, qx::SRecord record, void* pUser) {
  DecodersSelf(pUser)->OnStatus(nKind, record);
}

void CQXConnector::OnStatus(uint32_t nKind, qx::SRecord record) {
  if (nKind == qx::kKindCleared || !record) return;
  const CQXRecord status(record);
  const uint32_t nLoopId = status.UInt32(qx::rec::kStatusLoopId);
  const CSDKDecoder* pDecoder = m_decoders.Lookup(nLoopId);
  if (!pDecoder || pDecoder->GetPortId() == CSDKDecoder::kNoPort) return;
  CDMStatus report;
  report.m_nDecoderId = nLoopId;
  // The byte counts half units below zero: 100 becomes -50.0, which scales to 141.
  report.m_nNoise = ScaledLevel(-(status.Byte(qx::rec::kStatusNoise) * 0.5));
  const uint8_t nGps = status.Byte(qx::rec::kStatusGps);
  // One byte carries two values: bit 0x02 selects 3 or 1, and the upper six bits are the satellite
  // count. For example, 0x2A gives 3 and 10 satellites.
  report.m_nGps = (nGps & 0x02) ? 3 : 1;
  report.m_nTemperature = 0;
  report.m_nVoltage = static_cast<uint8_t>(std::trunc(status.Byte(qx::rec::kStatusVoltage) / 10.0 * 10.0));
  report.m_nSatellites = static_cast<uint8_t>(nGps >> 2);
  CMessage message(MSG_DEC_DECODER_STATUS, 0, 0, 0);
  report.Write(message);
  Send(message);
}

// --- client requests -----------------------------------------------------------------------

void CQXConnector::Drop(const CMessage& request, const char* pszWhy) {
  m_owner.LogItem("decodermessage",
                  "Message " + std::to_string(request.m_nId) + " from " + SenderText(request) + " dropped: " + pszWhy,
                  50, 0);
}

void CQXConnector::OnPortAdded(CMessage& request) {
  request.GetUInt();  // the client's id for the port; ours is given here
  CDMPort port;
  if (!port.Read(request)) return Drop(request, "the port record does not decode");
  // The upper limit protects the 16-bit cast below: 70000 would wrap to 4464 and could match
  // another decoder.
  if (port.GetType() != CDMPort::kTcpIp || port.GetTcpPort() > 0xFFFF) return;
  CSDKDecoder* pDecoder = FindDecoderAt(m_lib.wqz_string_to_ipaddress(port.GetHost().c_str()),
                                        static_cast<uint16_t>(port.GetTcpPort()));
  if (!pDecoder) return;
  // One port per decoder address and port value: asked again, the client hears of it again.
  const CDMPort& kept = FindOrMakePort(pDecoder->GetIpAddressText(), pDecoder->GetPortValue(), &port, true);
  pDecoder->SetPortId(kept.GetId());
  SendDecoder(MSG_DEC_DECODER_MODIFIED, *pDecoder);
}

// Takes the port from its decoder and drops that decoder's configuration, so the next loop notice
// does not attach it again. The port object itself stays in m_ports, marked as withdrawn, and
// FindOrMakePort announces it under the same id when it is next wanted.
void CQXConnector::OnPortRemoved(CMessage& request) {
  const uint32_t nPortId = request.GetUInt();
  if (request.IsFailed()) return Drop(request, "the port id is missing");
  const CDMPort* pPort = m_ports.Lookup(nPortId);
  if (!pPort) return;
  for (const auto& [nId, pDecoder] : m_decoders) {
    if (pDecoder->GetPortId() != static_cast<int32_t>(nPortId)) continue;
    pDecoder->SetPortId(CSDKDecoder::kNoPort);
    pDecoder->SetConnected(0);
    SendDecoder(MSG_DEC_DECODER_MODIFIED, *pDecoder);
    Unconfigure(pDecoder->GetConfiguredId());
    SaveSettings();
    break;
  }
  SendPort(MSG_DEC_PORT_REMOVED, *pPort);
  m_withdrawnPorts.insert(nPortId);
}

// The first timeline id decides: nonzero configures the decoder, zero removes its configuration.
// Either way the settings are saved and the clients receive the resulting decoder.
void CQXConnector::OnDecoderModified(CMessage& request) {
  const uint32_t nDecoderId = request.GetUInt();
  if (request.IsFailed()) return Drop(request, "the decoder id is missing");
  CSDKDecoder* pDecoder = m_decoders.Lookup(nDecoderId);
  if (!pDecoder) return;
  if (!pDecoder->Read(request)) return Drop(request, "the decoder settings do not decode");
  if (pDecoder->GetFirstTimelineId() != 0) {
    pDecoder->SetConnected(1);
    const bool bNew = Configure(*pDecoder);
    SaveSettings();
    // Passings kept for a decoder no one had set up now reach the clients.
    if (bNew) SendStoredPassings();
  } else {
    pDecoder->SetConnected(0);
    Unconfigure(pDecoder->GetConfiguredId());
    SaveSettings();
  }
  SendDecoder(MSG_DEC_DECODER_MODIFIED, *pDecoder);
}

// Writes the count, a record and state for each decoder, then the setup fields. Those are written
// even without an appliance or setup, as a 0 flag and an empty time zone, so the layout stays the
// same.
void CQXConnector::WriteDecoderList(CZBBuffer& buffer) {
  buffer.WriteUInt(static_cast<uint32_t>(m_decoders.GetCount()));
  for (const auto& [nId, pDecoder] : m_decoders) {
    pDecoder->WriteRecord(buffer);
    pDecoder->WriteState(buffer);
  }
  const qx::SRecord setup = m_hAppliance ? m_lib.qx_systemsetup_in_use(m_hAppliance) : qx::SRecord();
  buffer.WriteByte(setup ? 1 : 0);
  buffer.WriteUInt(0);  // time-base decoder
  buffer.WriteUInt(0);  // UTC offset
  buffer.WriteString(setup ? CQXRecord(setup).Text(qx::rec::kSetupTimeZone) : std::string());
}
