#include "decoders/p98/P98Protocol.h"

#include <cmath>
#include <cstring>
#include <string>

#include "decoders/DecoderChannel.h"
#include "decoders/ProtocolOwner.h"
#include "foundation/BoundedFormat.h"
#include "foundation/Checksums.h"
#include "foundation/NumberText.h"
#include "foundation/TimeText.h"
#include "kernel/Message.h"
#include "platform/Clock.h"

namespace {

constexpr char kSoh = 0x01;
constexpr size_t kMaxChecksumDigits = 6;

constexpr int kReplyError = 0;
constexpr int kReplyTime = 10;
constexpr int kReplyBeep = 15;
constexpr int kReplyVersion = 33;
constexpr int kReplyAddress = 67;
constexpr int kReplyNetmask = 68;

// The last SOH of the bytes, or null.
const char* LastSoh(const char* p, size_t n) {
  while (n > 0)
    if (p[--n] == kSoh) return p + n;
  return nullptr;
}

bool IsSeparator(char c) { return c == ';' || c == ',' || c == '\t'; }

int P98HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const char* SkipBlanks(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

// The fields of a line, read as the decoders write them: a number is its leading digits (after
// blanks and a sign), as a "%u" or "%d" scan would take it; a field that is missing, empty or
// holds no such number, or a number out of the type's range, reads 0.
class CLineFields {
 public:
  explicit CLineFields(const std::vector<std::string>& fields) : m_fields(fields) {}

  bool Present(size_t i) const { return i < m_fields.size() && *SkipBlanks(m_fields[i].c_str()) != '\0'; }
  const std::string& Text(size_t i) const {
    static const std::string kEmpty;
    return i < m_fields.size() ? m_fields[i] : kEmpty;
  }
  uint32_t UInt(size_t i) const {
    uint64_t v = 0;
    return Digits(i, false, v) && v <= UINT32_MAX ? static_cast<uint32_t>(v) : 0;
  }
  int32_t Int(size_t i) const {
    uint64_t v = 0;
    bool bNegative = false;
    if (!Digits(i, true, v, &bNegative)) return 0;
    if (bNegative) return v <= 0x80000000ull ? static_cast<int32_t>(-static_cast<int64_t>(v)) : 0;
    return v <= INT32_MAX ? static_cast<int32_t>(v) : 0;
  }
  // A seconds text with an optional fraction, in microseconds.
  int64_t Seconds(size_t i) const { return Present(i) ? ParseSeconds(m_fields[i].c_str()) : 0; }
  // A whole decimal number (blanks around it allowed), NaN and out of range included; false
  // when the field holds anything else.
  bool Double(size_t i, double& value) const { return i < m_fields.size() && ParseDouble(m_fields[i], value); }
  // One octet of a dotted address: 1 to 3 digits, at most 255, and nothing else.
  bool Octet(size_t i, uint32_t& nOctet) const {
    if (i >= m_fields.size()) return false;
    const std::string& s = m_fields[i];
    if (s.empty() || s.size() > 3) return false;
    uint32_t v = 0;
    for (const char c : s) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    if (v > 255) return false;
    nOctet = v;
    return true;
  }
  // The text between the delimiters around it; a field too short to have both is empty.
  std::string Unquoted(size_t i) const {
    const std::string& s = Text(i);
    return s.size() >= 2 ? s.substr(1, s.size() - 2) : std::string();
  }

 private:
  bool Digits(size_t i, bool bSigned, uint64_t& v, bool* pNegative = nullptr) const {
    if (i >= m_fields.size()) return false;
    const char* p = SkipBlanks(m_fields[i].c_str());
    if (*p == '+') {
      ++p;
    } else if (*p == '-' && bSigned) {
      *pNegative = true;
      ++p;
    }
    if (*p < '0' || *p > '9') return false;
    v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
      v = v * 10 + static_cast<uint64_t>(*p - '0');
      if (v > 0xFFFFFFFFull + 1) return false;  // out of every range asked for
    }
    return true;
  }

  const std::vector<std::string>& m_fields;
};

std::vector<std::string> SplitFields(const std::string& strText) {
  std::vector<std::string> fields(1);
  for (const char c : strText) {
    if (IsSeparator(c))
      fields.emplace_back();
    else
      fields.back() += c;
  }
  return fields;
}

// Volts as the status record carries them: tenths, held to 0..255, truncated; NaN gives 0.
uint8_t VoltageTenths(double dVolts) {
  const double d = dVolts * 10.0;
  if (!(d > 0.0)) return 0;
  if (d >= 255.0) return 255;
  return static_cast<uint8_t>(d);
}

std::string ErrorText(int nCode, int nSubCode) {
  switch (nCode) {
    case 1: {
      static const char* const kSub[] = {"",
                                         " (Wrong length of string)",
                                         " (No CR)",
                                         " (CRC Error)",
                                         " (No decoder ID given)",
                                         " (No record sequence number given)",
                                         " (No command number)",
                                         " (One or more parameters out of range)"};
      const bool bKnown = nSubCode >= 1 && nSubCode <= 7;
      return std::string("Syntax or CRC error") + (bKnown ? kSub[nSubCode] : "");
    }
    case 2: return "Wrong decoder ID";
    case 3: return "Unknown command";
    default: return "Unknown error";
  }
}

// "%u" of a number, or "" for the all-decoders form.
std::string NumberText(uint8_t nNumber, bool bAll) { return bAll ? std::string() : std::to_string(nNumber); }

}  // namespace

CP98Protocol::CP98Protocol(int32_t nPortNumber, CProtocolOwner* pOwner)
    : CBaseProtocol(nPortNumber, pOwner), m_Settings(pOwner ? pOwner->GetP98Settings() : SP98Settings()) {
  Crc16Table(m_crcTable);
}

CP98Protocol::~CP98Protocol() {
  if (!m_pOwner) return;
  for (const uint32_t nId : m_claimedIds) m_pOwner->GetP98Shared().ReleaseDecoderId(nId, m_nPortNumber);
  if (!m_held.empty()) {
    char sz[160];
    FormatBounded(sz, sizeof sz, "%zu P98 passings of decoders that never sent their version were lost with port %d.",
                  m_held.size(), m_nPortNumber);
    m_pOwner->Log("p98passingsdropped", sz, 50, 0);
  }
}

// ---------------------------------------------------------------------------------------
// Receiving

void CP98Protocol::Feed(const uint8_t* pBytes, size_t nCount) {
  while (nCount > 0) {
    const size_t nTake = std::min(nCount, kBufferSize - m_nHeld);
    std::memcpy(m_buffer + m_nHeld, pBytes, nTake);
    m_nHeld += nTake;
    pBytes += nTake;
    nCount -= nTake;

    // Lines are taken as soon as their LF is held, so what stays in the buffer, and what is
    // dropped, does not depend on how the bytes were cut into Feed calls.
    size_t nStart = 0;
    while (nStart < m_nHeld) {
      const char* pBegin = m_buffer + nStart;
      const size_t nLeft = m_nHeld - nStart;
      const auto* pSoh = static_cast<const char*>(std::memchr(pBegin, kSoh, nLeft));
      if (!pSoh) {
        m_nNoiseBytes += nLeft;
        nStart = m_nHeld;
        break;
      }
      m_nNoiseBytes += static_cast<size_t>(pSoh - pBegin);
      nStart += static_cast<size_t>(pSoh - pBegin);
      const auto* pLf = static_cast<const char*>(std::memchr(m_buffer + nStart, '\n', m_nHeld - nStart));
      if (!pLf) break;
      // A line never holds SOH: one that lost its LF is abandoned at the next SOH rather than
      // taking the next good line down with it.
      const size_t nEnd = static_cast<size_t>(pLf - m_buffer) + 1;
      const char* pLast = LastSoh(m_buffer + nStart, nEnd - nStart);
      m_nNoiseBytes += static_cast<size_t>(pLast - (m_buffer + nStart));
      TakeLine(pLast, static_cast<size_t>(m_buffer + nEnd - pLast));
      nStart = nEnd;
    }
    if (nStart > 0) {
      std::memmove(m_buffer, m_buffer + nStart, m_nHeld - nStart);
      m_nHeld -= nStart;
    }
    // Full, and still no LF: the line in progress cannot be taken. A later SOH starts a line
    // that may yet fit; otherwise everything held goes, and the rest of that line follows as
    // noise before the next SOH.
    if (m_nHeld == kBufferSize) {
      const char* pLast = LastSoh(m_buffer, m_nHeld);
      const size_t nKeepFrom = pLast && pLast != m_buffer ? static_cast<size_t>(pLast - m_buffer) : m_nHeld;
      m_nOverflowBytes += nKeepFrom;
      std::memmove(m_buffer, m_buffer + nKeepFrom, m_nHeld - nKeepFrom);
      m_nHeld -= nKeepFrom;
    }
  }
}

void CP98Protocol::TakeLine(const char* pLine, size_t nLength) {
  std::string strText;
  if (!CheckCrc(pLine, nLength, strText))
    ++m_nRejectedLines;
  else if (!ProcessLine(strText))
    ++m_nIgnoredLines;
}

bool CP98Protocol::CheckCrc(const char* pLine, size_t nLength, std::string& strText) const {
  if (nLength == 0 || pLine[0] != kSoh) return false;
  ++pLine;
  --nLength;
  while (nLength > 0 && (pLine[nLength - 1] == '\n' || pLine[nLength - 1] == '\r')) --nLength;
  // The CRC routine stops at a NUL, which would leave the rest of the line unchecked.
  if (std::memchr(pLine, '\0', nLength)) return false;
  size_t nSeparator = nLength;
  while (nSeparator > 0 && !IsSeparator(pLine[nSeparator - 1])) --nSeparator;
  if (nSeparator == 0) return false;
  // The checksum field: 'x' and 1 to 6 hex digits, nothing else.
  const char* pField = pLine + nSeparator;
  const size_t nField = nLength - nSeparator;
  if (nField < 2 || nField > 1 + kMaxChecksumDigits || pField[0] != 'x') return false;
  uint32_t nReceived = 0;
  for (size_t i = 1; i < nField; ++i) {
    const int d = P98HexDigit(pField[i]);
    if (d < 0) return false;
    nReceived = nReceived << 4 | static_cast<uint32_t>(d);
  }
  std::string strCovered(pLine, nSeparator);
  if (Crc16String(m_crcTable, strCovered.c_str()) != (nReceived & 0xFFFF)) return false;
  strText.swap(strCovered);
  return true;
}

bool CP98Protocol::ProcessLine(const std::string& strText) {
  if (strText.empty()) return false;
  // The text ends with the separator before the checksum field, which closes the last field.
  const Fields fields = SplitFields(strText.substr(0, strText.size() - 1));
  switch (strText[0]) {
    case '#': return OnStatus(fields);
    case '@': return OnPassing(fields);
    case '$': return OnReply(fields);
    default: return false;
  }
}

namespace {

// A decoder number of a line; kNoNumber for one that can never be mapped.
uint8_t ReadNumber(const CLineFields& f) {
  const uint32_t n = f.UInt(1);
  return n < CP98Protocol::kNoNumber ? static_cast<uint8_t>(n) : CP98Protocol::kNoNumber;
}

}  // namespace

bool CP98Protocol::OnStatus(const Fields& fields) {
  const CLineFields f(fields);
  SDecStatusRecord r;
  r.nPort = m_nPortNumber;
  r.nDecoderId = FindDecoderId(ReadNumber(f));
  const int32_t nNoise = f.Int(3);
  const int32_t nTemperature = f.Present(5) ? f.Int(5) : 20;
  double dVolts = 0;
  if (!f.Double(6, dVolts)) dVolts = 0;
  const int32_t nAC = f.Int(7);
  const int32_t nGps = f.Int(8) != 0 ? 3 : 0;
  // The record's fields are narrower than the text's numbers: they keep the low bits, so a
  // temperature below zero reads back as a signed byte.
  r.nNoise = static_cast<uint16_t>(nNoise);
  r.nTemperature = static_cast<uint8_t>(nTemperature);
  r.nAC = static_cast<uint8_t>(nAC);
  r.nGps = static_cast<uint8_t>(nGps);
  r.nVoltage = VoltageTenths(dVolts);
  r.nSatellites = 0;
  r.nLoopPing = 0;
  Post(MakeDecMessage(r));
  if (m_bDebug)
    LogFormat(r.nDecoderId, kLogKindStatus, "P98: STATUS  -- GPS:%d, Sat:%d, Ns:%d, Temp:%d, AC:%d, Volt:%0.2f, Ping:%d",
              nGps, 0, nNoise, nTemperature, nAC, dVolts, 0);
  return true;
}

bool CP98Protocol::OnPassing(const Fields& fields) {
  const CLineFields f(fields);
  const uint8_t nNumber = ReadNumber(f);
  const uint32_t nFlags = f.UInt(7);
  SDecPassRecord r;
  r.nPort = m_nPortNumber;
  r.nExtra = 0xFFFFFFFF;
  r.nPassingId = 0;
  r.nLoopId = static_cast<uint8_t>((nFlags >> 1) & 7);
  r.nTransponder = f.UInt(3);
  if (nFlags & 0x1C0) r.nTransponder |= ((nFlags >> 6) & 7) << 29;
  r.nRtcTime = nNumber == kNoNumber ? 0 : CountDays(nNumber, f.Seconds(4));
  r.nUtcTime = 0;
  r.nHits = static_cast<uint16_t>(f.UInt(5));
  r.nStrength = static_cast<uint16_t>(f.UInt(6));
  r.nFlags = nFlags & 1;
  r.nUserFlags = 0;
  if (nNumber == kNoNumber) {
    ++m_nDroppedPassings;
    return true;
  }
  r.nDecoderId = FindDecoderId(nNumber);
  if (r.nDecoderId == kUnknownId)
    HoldPassing(nNumber, r);
  else
    PostPassing(r);
  return true;
}

void CP98Protocol::PostPassing(SDecPassRecord& r) {
  Post(MakeDecMessage(r));
  if (m_bDebug)
    LogFormat(r.nDecoderId, kLogKindPassing,
              "P98: PASS.   -- PID:%u, LID:%u, Tx:%u, RTC:%s, UTC:%s, Hit:%u, Str:%u, Flg:0x%x, GPS:%d, UsF:0x%X",
              r.nPassingId, static_cast<unsigned>(r.nLoopId), r.nTransponder, TimeText(r.nRtcTime).sz,
              TimeText(r.nUtcTime).sz, static_cast<unsigned>(r.nHits), static_cast<unsigned>(r.nStrength),
              static_cast<unsigned>(r.nFlags), 0, 0u);
}

void CP98Protocol::HoldPassing(uint8_t nNumber, const SDecPassRecord& record) {
  if (m_held.size() >= kMaxHeldPassings) {
    ++m_nDroppedPassings;
    if (!m_bDropLogged && m_pOwner) {
      char sz[200];
      FormatBounded(sz, sizeof sz,
                    "P98 passings of decoder number %u are dropped on port %d: %zu passings already wait for "
                    "their decoder's version.",
                    static_cast<unsigned>(nNumber), m_nPortNumber, m_held.size());
      m_pOwner->Log("p98passingsdropped", sz, 50, 0);
    }
    m_bDropLogged = true;
    return;
  }
  m_held.push_back({nNumber, record});
  if (m_heldPerNumber[nNumber]++ > 0 || !m_fnPortSender) return;
  const std::string strLine = FrameLine("?;;0;33;1;");
  m_fnPortSender(std::vector<uint8_t>(strLine.begin(), strLine.end()));
  LogLine(kAllDecoders, "P98: ++SEND Version Command++", kLogKindGeneral);
}

bool CP98Protocol::OnReply(const Fields& fields) {
  const CLineFields f(fields);
  const uint8_t nNumber = ReadNumber(f);
  const int32_t nCommand = f.Int(3);
  if (nNumber == kNoNumber) return false;
  if (nCommand == kReplyVersion) return OnVersion(fields, nNumber);
  const uint32_t nDecoderId = FindDecoderId(nNumber);
  if (nDecoderId == kUnknownId) return false;

  switch (nCommand) {
    case kReplyError: {
      SDecErrorRecord r;
      r.nPort = m_nPortNumber;
      r.nDecoderId = nDecoderId;
      r.strText = ErrorText(f.Int(4), f.Int(5));
      Post(MakeDecMessage(r));
      return true;
    }
    case kReplyTime: return OnTimeReply(fields, nNumber, nDecoderId);
    case kReplyBeep: {
      SDecBeep r;
      r.nPort = m_nPortNumber;
      r.nDecoderId = nDecoderId;
      r.nFrequency = static_cast<uint16_t>(f.Int(4));
      r.nDuration = static_cast<uint16_t>(f.Int(5));
      r.nHold = static_cast<uint16_t>(f.Int(6));
      Post(MakeDecMessage(r));
      return true;
    }
    case kReplyAddress: return OnAddress(fields, nDecoderId, false);
    case kReplyNetmask: return OnAddress(fields, nDecoderId, true);
    default: return false;
  }
}

bool CP98Protocol::OnTimeReply(const Fields& fields, uint8_t nNumber, uint32_t nDecoderId) {
  const CLineFields f(fields);
  const int64_t nReading = f.Seconds(4);
  if (nReading == 0) return false;
  const int64_t nTime = CountDays(nNumber, nReading);
  const int64_t nNow = platform::MonotonicMicros();
  // The reply names no request: it is the answer to the number's request only while that one
  // alone waits, and not too long.
  const auto it = m_timeRequests.find(nNumber);
  if (it == m_timeRequests.end()) return false;
  STimeRequest& request = it->second;
  if (nNow - request.nSentAt > kTimeReplyWindow) {
    m_timeRequests.erase(it);
    return false;
  }
  if (request.nUnanswered > 1) {
    --request.nUnanswered;
    return false;
  }
  SDecTimeRecord r;
  r.nPort = m_nPortNumber;
  r.nDecoderId = nDecoderId;
  r.nRequestId = request.nRequestId;
  r.nSyncNumber = 0;
  r.nRtcTime = nTime;
  r.nUtcTime = 0;
  r.nTimeFlags = 0;
  r.nLag = nNow - request.nSentAt;
  r.nReceivedAt = nNow;
  m_timeRequests.erase(it);
  Post(MakeDecMessage(r));
  if (m_bDebug)
    LogFormat(nDecoderId, kLogKindStatus, "P98: TIME    -- RID:%lld, RTCTime:%s, UTCTime:%s, Flags:0x%X",
              static_cast<long long>(r.nRequestId), TimeText(r.nRtcTime).sz, TimeText(0).sz, 0u);
  return true;
}

int64_t CP98Protocol::CountDays(uint8_t nNumber, int64_t nReading) {
  // A reading of 0 is a missing field; one of a day or more is no time of day.
  if (nReading <= 0 || nReading >= kDay) {
    m_days.erase(nNumber);
    return nReading;
  }
  const int64_t nNow = platform::MonotonicMicros();
  const auto it = m_days.find(nNumber);
  int64_t nCounted = nReading;
  if (it != m_days.end()) {
    // Where the clock should stand now, and the day that puts the reading nearest to it.
    const int64_t nExpected = it->second.nReading + (nNow - it->second.nReadAt);
    const int64_t nDays = nExpected > nReading ? (nExpected - nReading + kDay / 2) / kDay : 0;
    nCounted = nReading + nDays * kDay;
  }
  m_days[nNumber] = {nCounted, nNow};
  return nCounted;
}

void CP98Protocol::SendTimeRequest(uint8_t nNumber, uint32_t nDecoderId, int64_t nRequestId) {
  const int64_t nNow = platform::MonotonicMicros();
  STimeRequest& request = m_timeRequests[nNumber];
  const bool bWaiting = request.nUnanswered > 0 && nNow - request.nSentAt <= kTimeReplyWindow;
  request.nUnanswered = bWaiting ? request.nUnanswered + 1 : 1;
  request.nRequestId = nRequestId;
  request.nSentAt = nNow;
  SDecTimeRequestSent sent;
  sent.nPort = m_nPortNumber;
  sent.nDecoderId = nDecoderId;
  sent.nRequestId = nRequestId;
  sent.nSentAt = nNow;
  Post(MakeDecMessage(sent));
}

bool CP98Protocol::OnAddress(const Fields& fields, uint32_t nDecoderId, bool bNetmask) {
  const CLineFields f(fields);
  // The octets are numbers, never a host name to look up: a lookup would block the port.
  uint32_t nAddress = 0;
  bool bParsed = true;
  for (size_t i = 5; i <= 8 && bParsed; ++i) {
    uint32_t nOctet = 0;
    bParsed = f.Octet(i, nOctet);
    nAddress = nAddress << 8 | nOctet;
  }
  if (!bParsed) nAddress = 0;
  if (!bNetmask) {
    if (bParsed) m_nRememberedAddress = nAddress;
    return true;
  }
  SDecNetworkRecord r;
  r.nPort = m_nPortNumber;
  r.nDecoderId = nDecoderId;
  r.values.nPortSetting = 0;
  r.values.nAddress = m_nRememberedAddress;
  r.values.nSubnetMask = nAddress;
  r.values.nGateway = 0;
  r.values.nDnsServer = 0;
  Post(MakeDecMessage(r));
  return true;
}

bool CP98Protocol::OnVersion(const Fields& fields, uint8_t nNumber) {
  const CLineFields f(fields);
  SDecVersionRecord r;
  r.nPort = m_nPortNumber;
  r.strName = f.Unquoted(4);
  r.strVersion = f.Unquoted(5);
  int32_t nType = f.Present(10) ? f.Int(10) : -1;
  if (nType == -1) {
    if (r.strName.find("Kovra2") != std::string::npos)
      nType = 3;
    else if (r.strName.find("QENrc") != std::string::npos)
      nType = 1;
    else if (r.strName.find("Concentrator") != std::string::npos)
      nType = 9;
  }
  r.nType = static_cast<uint32_t>(nType);
  r.nBuild = static_cast<uint16_t>(f.UInt(12));
  r.nValue = 0;
  r.nValue64 = 0;
  r.nFlags = 0;
  r.nComPort = m_nComPort;
  r.nReportedId = 0;

  uint32_t nDecoderId = FindDecoderId(nNumber);
  if (nDecoderId == kUnknownId) {
    // No id of its own (0), or one that would read as "every decoder": the number is the id.
    nDecoderId = f.UInt(11);
    if (nDecoderId == 0 || nDecoderId == kUnknownId) nDecoderId = nNumber;
    m_numbers[nNumber] = nDecoderId;
  }
  RegisterDecoder(nNumber, nDecoderId);
  r.nDecoderId = nDecoderId;
  Post(MakeDecMessage(r));
  if (m_bDebug)
    LogFormat(nDecoderId, kLogKindGeneral, "P98: VERSION -- Type:%d, Name: %s, Vs:%s, Bld:%u, Fl:0x%X", nType,
              QuoteText(r.strName).c_str(), QuoteText(r.strVersion).c_str(), static_cast<unsigned>(r.nBuild), 0u);

  // The passings that waited for this number, in the order they came.
  if (m_heldPerNumber[nNumber] > 0) {
    std::deque<SHeld> rest;
    for (SHeld& held : m_held) {
      if (held.nNumber != nNumber) {
        rest.push_back(std::move(held));
        continue;
      }
      held.record.nDecoderId = nDecoderId;
      PostPassing(held.record);
    }
    m_held.swap(rest);
  }
  m_heldPerNumber[nNumber] = 0;
  if (m_held.empty()) m_bDropLogged = false;
  return true;
}

void CP98Protocol::RegisterDecoder(uint8_t nNumber, uint32_t nDecoderId) {
  if (!m_pOwner) return;
  const int32_t nFirstPort = m_pOwner->GetP98Shared().ClaimDecoderId(nDecoderId, m_nPortNumber);
  if (nFirstPort == m_nPortNumber) {
    m_claimedIds.insert(nDecoderId);
    return;
  }
  if (!m_reportedIds.insert(nDecoderId).second) return;
  char sz[240];
  FormatBounded(sz, sizeof sz,
                "P98 decoder number %u on port %d reports decoder id %u, which port %d reported first; the decoder "
                "list sees both as one decoder.",
                static_cast<unsigned>(nNumber), m_nPortNumber, nDecoderId, nFirstPort);
  m_pOwner->Log("p98duplicatedecoder", sz, 50, nDecoderId);
}

uint32_t CP98Protocol::FindDecoderId(uint8_t nNumber) const {
  const auto it = m_numbers.find(nNumber);
  return it == m_numbers.end() ? kUnknownId : it->second;
}

uint8_t CP98Protocol::FindDecoderNumber(uint32_t nDecoderId) const {
  for (const auto& [nNumber, nId] : m_numbers)
    if (nId == nDecoderId) return nNumber;
  return kNoNumber;
}

std::string CP98Protocol::FrameLine(const std::string& strText) const {
  char szCrc[8];
  FormatBounded(szCrc, sizeof szCrc, "%04X", static_cast<unsigned>(Crc16String(m_crcTable, strText.c_str())));
  std::string strLine;
  strLine.reserve(strText.size() + 9);
  strLine += kSoh;
  strLine += strText;
  strLine += 'x';
  strLine += szCrc;
  strLine += "\r\n";
  return strLine;
}

// ---------------------------------------------------------------------------------------
// Sending

bool CP98Protocol::Encode(CMessage& command, std::vector<uint8_t>& bytes, int64_t& nTime) {
  bytes.clear();
  std::string strLines;
  if (!EncodeCommand(command, strLines, nTime)) return false;
  bytes.assign(strLines.begin(), strLines.end());
  return true;
}

bool CP98Protocol::EncodeCommand(CMessage& command, std::string& strLines, int64_t& nTime) {
  const uint16_t nId = command.m_nId;
  SDecHeader header;
  if (!ReadDecMessage(command, header)) return false;
  const uint32_t d = header.nDecoderId;

  if (nId == MSG_DEC_PASSINGS_INFO) {
    // Nothing to ask: the decoder cannot resend, so the answer says there is nothing to.
    SDecPassingsInfoRecord r;
    r.nPort = m_nPortNumber;
    r.nDecoderId = d;
    r.nSessionKey = r.nSessionCount = r.nFirstId = r.nLastId = 0xFFFFFFFF;
    Post(MakeDecMessage(r));
    LogLine(d, "P98: Resend Passings not Supported", kLogKindGeneral);
    return false;
  }

  // Commands with a form for all decoders take it for 0xFFFFFFFF; the others need a number.
  bool bHasAllForm = false;
  switch (nId) {
    case MSG_DEC_RESET:
    case MSG_DEC_VERSION:
    case MSG_DEC_TIME:
    case MSG_DEC_SET_PROTOCOL_MODE: bHasAllForm = true; break;
    case MSG_DEC_NETWORK_CONFIG:
    case MSG_DEC_BEEP:
    case MSG_DEC_POWER_OFF_CMD: break;
    default: return false;
  }
  const bool bAll = bHasAllForm && d == kAllDecoders;
  const uint8_t nNumber = bAll ? kNoNumber : FindDecoderNumber(d);
  if (!bAll && nNumber == kNoNumber) return false;
  const std::string n = NumberText(nNumber, bAll);

  switch (nId) {
    case MSG_DEC_RESET: strLines = FrameLine("?;" + n + ";;0;"); return true;
    case MSG_DEC_VERSION:
      strLines = FrameLine("?;" + n + ";0;33;1;");
      LogLine(d, "P98: ++SEND Version Command++", kLogKindGeneral);
      return true;
    case MSG_DEC_TIME:
      strLines = FrameLine(bAll ? std::string("?;;;10;") : "?;" + n + ";0;10;");
      // As the P3 encoder does: the request id is the server time now, and the decoder list
      // learns it, so that the reply is matched to the moment it answers.
      nTime = GetNow();
      if (bAll) {
        for (const auto& [nMapped, nMappedId] : m_numbers) SendTimeRequest(nMapped, nMappedId, nTime);
      } else {
        SendTimeRequest(nNumber, d, nTime);
      }
      if (m_bDebug)
        LogFormat(d, kLogKindStatus, "P98: ++SEND Time Info Command (REQUEST) - RID:%lld ++",
                  static_cast<long long>(nTime));
      return true;
    case MSG_DEC_POWER_OFF_CMD: strLines = FrameLine("?;" + n + ";0;6;"); return true;
    case MSG_DEC_BEEP: {
      SDecBeep c;
      if (!ReadDecMessage(command, c)) return false;
      strLines = FrameLine("?;" + n + ";0;15;" + std::to_string(c.nFrequency) + ";" + std::to_string(c.nDuration) +
                           ";" + std::to_string(c.nHold) + ";");
      return true;
    }
    case MSG_DEC_NETWORK_CONFIG: {
      SDecNetworkCommand c;
      if (!ReadDecMessage(command, c)) return false;
      if (c.bHasValues) {
        // The command text that sets a P98 decoder's address is not known; a guess could cut
        // the decoder off the network.
        if (m_pOwner)
          m_pOwner->Log("networkconfignotsent",
                        "Network settings cannot be sent to a P98 decoder; its address is unchanged.", 50, d);
        return false;
      }
      m_nRememberedAddress = 0;
      strLines = FrameLine("?;" + n + ";0;67;1;") + FrameLine("?;" + n + ";0;68;1;");
      return true;
    }
    case MSG_DEC_SET_PROTOCOL_MODE: {
      SDecProtocolModeCommand c;
      if (!ReadDecMessage(command, c)) return false;
      if (!m_Settings.HasModeGuard()) {
        if (m_pOwner && m_pOwner->GetP98Shared().FirstModeGuardRefusal())
          m_pOwner->Log("protocolmodeunset",
                        std::string("Protocol-mode command not sent to a P98 decoder: the setting ") +
                            CProtocolOwner::kModeGuardSetting + " is not set.",
                        50, d);
        return false;
      }
      const char* const pszMode = c.nMode == 3 ? "2" : "0";
      strLines = FrameLine((bAll ? std::string("?;;;37;") : "?;" + n + ";0;37;") + pszMode + ";" +
                           m_Settings.strModeGuard + ";");
      return true;
    }
    default: return false;
  }
}
