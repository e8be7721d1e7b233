/*
 * Moves decoder records, their state and status reports between objects and buffers, keeps each
 * decoder's recent reports, and renders ids, addresses and options as text. Most of the binary
 * work goes through the TransferBinary templates; the change request in CDMDecoder::Write spells
 * out its own order instead. The history owns its reports while m_pLastStatus only points at the
 * newest, so the two must change together.
 */
#include "model/DMDecoder.h"

#include <memory>

#include "foundation/IdText.h"
#include "model/BinaryFields.h"

bool CDMStatus::Read(CZBBuffer& buffer) { return ReadBinaryWhole(*this, buffer); }

void CDMStatus::Write(CZBBuffer& buffer) const {
  // TransferBinary is non-const because readers share it, so a const object has to write from a
  // copy.
  CDMStatus copy(*this);
  CBinaryWriter writer(buffer);
  copy.TransferBinary(writer);
}

CDMDecoder::CDMDecoder() = default;

CDMDecoder::~CDMDecoder() { ClearStatusHistory(); }

bool CDMDecoder::Read(CZBBuffer& buffer) {
  if (!ReadBinaryWhole(static_cast<CDMDecoderRecord&>(*this), buffer)) return false;
  // Runs only after the whole record was applied; a failed read keeps both the old fields and the
  // reports.
  if (m_nConnected == 0) ClearStatusHistory();
  return true;
}

void CDMDecoder::WriteRecord(CZBBuffer& buffer) {
  buffer.WriteUInt(m_nId);
  CBinaryWriter writer(buffer);
  TransferBinary(writer);
}

// This order differs from TransferBinary: the assigned timeline precedes the timeline id, and word
// 27 follows the four words of m_nWords38, so Read cannot parse it.
void CDMDecoder::Write(CZBBuffer& buffer) {
  buffer.WriteUInt(m_nId);
  buffer.WriteInt(m_nAssignedTimeline);
  buffer.WriteInt(m_nWord8);
  buffer.WriteInt(m_nTimelineId);
  buffer.WriteString(m_strTimelineName);
  buffer.WriteInt(m_nGateTime);
  buffer.WriteUShort(m_nSquelch);
  buffer.WriteInt(m_nPhase1);
  buffer.WriteInt(m_nPhase2);
  buffer.WriteInt(m_nSync);
  buffer.WriteByte(m_nByte30);
  buffer.WriteInt(m_nIpAddress);
  buffer.WriteInt(m_nSubnetMask);
  buffer.WriteInt(m_nGateway);
  buffer.WriteInt(m_nDnsServer);
  buffer.WriteByte(m_nByte35);
  buffer.WriteByte(m_nByte36);
  for (int32_t n : m_nWords38) buffer.WriteInt(n);
  buffer.WriteUInt(m_nWord27);
  buffer.WriteInt(m_nWord42);
}

bool CDMDecoder::ReadState(CZBBuffer& buffer) { return ReadBinaryWhole(m_state, buffer); }

void CDMDecoder::WriteState(CZBBuffer& buffer) {
  CBinaryWriter writer(buffer);
  m_state.TransferBinary(writer);
}

void CDMDecoder::AddStatus(const CDMStatus& status) {
  auto pCopy = std::make_unique<CDMStatus>(status);
  m_history.Add(pCopy.get());
  m_pLastStatus = pCopy.release();
  // With 200 reports held, the new one makes 201, so index 0 goes; the newest, which m_pLastStatus
  // names, is never the one deleted.
  while (m_history.GetCount() > kMaxStatusHistory) {
    CDMStatus* pOldest = m_history.ElementAt(0);
    m_history.Remove(pOldest);
    delete pOldest;
  }
}

void CDMDecoder::ClearStatusHistory() {
  m_history.DeleteAll();
  m_pLastStatus = nullptr;
}

std::string CDMDecoder::GetOptionsText() const {
  static const struct {
    int32_t nBit;
    const char* pszText;
  } kOptions[] = {{kOptionGps, "gps"}, {kOptionGprs, "gprs"}, {kOptionModem, "modem"}, {kOptionFlash, "flash"},
                  {kOptionDev, "dev"}};
  std::string strText;
  for (const auto& option : kOptions) {
    // The text follows table order, not bit order: 13 has gps, flash and modem set and gives "gps,
    // modem, flash".
    if (!(m_nOptions & option.nBit)) continue;
    if (!strText.empty()) strText += ", ";
    strText += option.pszText;
  }
  return strText;
}

namespace {

std::string DecoderIdText(int32_t nId) {
  char szText[32];
  return FormatDecoderId(szText, sizeof szText, static_cast<uint32_t>(nId), true);
}

std::string DottedText(int32_t nAddress) {
  char szText[20];
  return FormatIPAddress(szText, sizeof szText, static_cast<uint32_t>(nAddress));
}

}  // namespace

std::string CDMDecoder::GetIdText() const { return DecoderIdText(static_cast<int32_t>(m_nId)); }
std::string CDMDecoder::GetRelatedIdText1() const { return DecoderIdText(m_nRelatedId1); }
std::string CDMDecoder::GetRelatedIdText2() const { return DecoderIdText(m_nRelatedId2); }
std::string CDMDecoder::GetIpAddressText() const { return DottedText(m_nIpAddress); }
std::string CDMDecoder::GetSubnetMaskText() const { return DottedText(m_nSubnetMask); }
std::string CDMDecoder::GetGatewayText() const { return DottedText(m_nGateway); }
std::string CDMDecoder::GetDnsServerText() const { return DottedText(m_nDnsServer); }
