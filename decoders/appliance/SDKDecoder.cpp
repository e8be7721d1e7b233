/*
 * Fills one decoder's fields from four places: another decoder, the appliance library's loop and
 * decoder records, the stored settings, and a client's message. The loop and decoder records each
 * supply half of the display name, which is rebuilt after either one is taken. Settings and client
 * messages are read completely into locals before a field changes, so a failed read leaves the
 * decoder as it was.
 */
#include "decoders/appliance/SDKDecoder.h"

#include <algorithm>

#include "decoders/appliance/QXConnectorOwner.h"
#include "decoders/appliance/QXRecord.h"
#include "foundation/NumberText.h"

namespace {

// The settings keys in the order the fields are kept.
constexpr const char* kKeys[] = {"/DecoderID", "/TimelineID", "/Photocell1Input", "/Photocell2Input",
                                 "/StartPulseInput"};

int32_t Clamp(int32_t n, int32_t nLow, int32_t nHigh) { return std::min(std::max(n, nLow), nHigh); }

}  // namespace

CSDKDecoder::CSDKDecoder() {
  // A decoder that no one has set up: no port, no timeline yet, the usual inputs.
  m_nWord1 = -1;
  m_nPortId = kNoPort;
  m_nTimelineId = 257;
  m_nAssignedTimeline = -1;
}

// A field added to this class must be assigned here unless CopyFields already carries it, or
// copies lose it.
void CSDKDecoder::CopyFrom(const CSDKDecoder& other) {
  CopyFields(other);
  m_nLibraryId = other.m_nLibraryId;
  m_nPortValue = other.m_nPortValue;
  m_strDecoderName = other.m_strDecoderName;
  m_strLoopName = other.m_strLoopName;
}

bool CSDKDecoder::IsActiveLoop(const CQXRecord& loop) { return loop.Bit(qx::rec::kLoopFlags, 0); }

// The loop's name also replaces the timeline name, including one that Read took from a client. An
// inactive loop clears m_nConnected; an active one leaves it as it stands.
void CSDKDecoder::TakeLoop(const CQXRecord& loop) {
  m_strLoopName = loop.Text(qx::rec::kLoopName);
  m_strTimelineName = m_strLoopName;
  m_nWord10 = IsActiveLoop(loop) ? 1 : 0;
  if (!m_nWord10) m_nConnected = 0;
  UpdateName();
}

void CSDKDecoder::TakeDecoder(const CQXRecord& decoder) {
  namespace r = qx::rec;
  m_nLibraryId = decoder.Int64(r::kDecoderLibraryId);
  const uint32_t nType = decoder.UInt32(r::kDecoderType);
  m_nType = nType ? nType : kDefaultType;
  m_strDecoderName = decoder.Text(r::kDecoderName);
  m_nIpAddress = static_cast<int32_t>(decoder.UInt32(r::kDecoderAddress));
  m_nSubnetMask = static_cast<int32_t>(decoder.UInt32(r::kDecoderSubnetMask));
  // Only the low 16 bits of the record's value are kept: 65537 would become 1.
  m_nPortValue = static_cast<uint16_t>(decoder.UInt32(r::kDecoderPortValue));
  UpdateName();
}

// Until both records have been taken, one side of the separator is empty, as in " - Loop 1".
void CSDKDecoder::UpdateName() { m_strName = m_strDecoderName + " - " + m_strLoopName; }

void CSDKDecoder::SetInputs(int32_t nPhotocell1, int32_t nPhotocell2, int32_t nStartPulse) {
  m_nWords38[0] = nPhotocell1;
  m_nWords38[1] = nPhotocell2;
  m_nWords38[2] = nStartPulse;
}

bool CSDKDecoder::LoadSettings(CQXConnectorOwner& owner, const std::string& strPrefix) {
  int32_t values[5] = {};
  for (int i = 0; i < 5; ++i) {
    std::string strText;
    int64_t n = 0;
    if (!owner.GetSetting(strPrefix + kKeys[i], strText, std::string()) || !ParseInt64(strText, n)) return false;
    // Written as unsigned decimal: "4294967295" is -1.
    values[i] = static_cast<int32_t>(static_cast<uint32_t>(n));
  }
  m_nWord1 = values[0];
  m_nAssignedTimeline = values[1];
  SetInputs(values[2], values[3], values[4]);
  return true;
}

// The array must keep the order of kKeys, which LoadSettings reads back by index. An unassigned
// timeline, -1, is stored as 4294967295.
void CSDKDecoder::SaveSettings(CQXConnectorOwner& owner, const std::string& strPrefix) const {
  const int32_t values[5] = {m_nWord1, m_nAssignedTimeline, m_nWords38[0], m_nWords38[1], m_nWords38[2]};
  for (int i = 0; i < 5; ++i)
    owner.SetSetting(strPrefix + kKeys[i], FormatUInt64(static_cast<uint32_t>(values[i])));
}

// The reads follow the message's field order, so even values that are not used must be read to
// keep the later ones aligned.
bool CSDKDecoder::Read(CZBBuffer& buffer) {
  if (buffer.IsFailed()) return false;
  const int32_t nFirstTimeline = buffer.GetInt();
  int32_t nExtra = buffer.GetInt();
  const int32_t nTimeline = buffer.GetInt();
  std::string strTimelineName;
  buffer.ReadString(strTimelineName);
  const int32_t nGate = buffer.GetInt();
  const uint16_t nSquelch = buffer.GetUShort();
  const int32_t nPhotocell1 = buffer.GetInt();
  const int32_t nPhotocell2 = buffer.GetInt();
  const int32_t nSync = buffer.GetInt();
  const uint8_t nNetworkFlag = buffer.GetByte();
  const int32_t nAddress = buffer.GetInt();
  const int32_t nMask = buffer.GetInt();
  const int32_t nGateway = buffer.GetInt();
  const int32_t nDns = buffer.GetInt();
  const uint8_t nExpected = buffer.GetByte();
  const uint8_t nLast = buffer.GetByte();
  int32_t inputs[4];
  for (int32_t& n : inputs) n = buffer.GetInt();
  const uint32_t nSpecial = buffer.GetUInt();
  const int32_t nNetworkExtra = buffer.GetInt();
  if (buffer.IsFailed()) return false;

  // The sent value counts only for types 6 and 4, so the result depends on the m_nType that
  // TakeDecoder set earlier.
  if (m_nType != 6 && m_nType != 4) nExtra = 0xFFFF;
  m_nAssignedTimeline = nFirstTimeline;
  m_nWord8 = nExtra;
  m_nTimelineId = nTimeline;
  m_strTimelineName.swap(strTimelineName);
  // Out-of-range numbers are pulled to the nearest limit instead of failing the message: a gate
  // time of 50 becomes 100, and 5000 becomes 1000.
  m_nGateTime = Clamp(nGate, 100, 1000);
  m_nSquelch = std::min<uint16_t>(nSquelch, 200);
  m_nPhase1 = Clamp(nPhotocell1, 20, 10000);
  m_nPhase2 = Clamp(nPhotocell2, 20, 10000);
  m_nSync = Clamp(nSync, 20, 120000);
  m_nByte30 = nNetworkFlag;
  // The address and mask are the appliance's, by which the decoder and its port are found; a
  // client cannot change them here.
  (void)nAddress;
  (void)nMask;
  m_nGateway = nGateway;
  m_nDnsServer = nDns;
  m_nByte35 = nExpected;
  m_nByte36 = nLast;
  // Four inputs arrive here, while SetInputs and the stored settings cover only the first three.
  std::copy(std::begin(inputs), std::end(inputs), m_nWords38);
  m_nWord27 = nSpecial;
  m_nWord42 = nNetworkExtra;
  return true;
}
