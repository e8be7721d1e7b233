/*
 * Supplies the defaults a protocol object inherits and the path of its debug lines. LogFormat
 * expands a printf text on the stack, LogLine puts time and decoder id before it, and Post moves
 * the resulting message to the owner. Both log methods test the debug flag first, so a silent
 * object does no formatting.
 */
#include "decoders/BaseProtocol.h"

#include <algorithm>
#include <cstdarg>
#include <string>

#include "decoders/DecoderChannel.h"
#include "decoders/ProtocolOwner.h"
#include "foundation/BoundedFormat.h"
#include "foundation/IdText.h"
#include "foundation/TimeText.h"
#include "kernel/Message.h"

// A null owner also clears the debug flag, so no log line is built only to be dropped by Post.
CBaseProtocol::CBaseProtocol(int32_t nPortNumber, CProtocolOwner* pOwner)
    : m_pOwner(pOwner), m_nPortNumber(nPortNumber), m_bDebug(pOwner && pOwner->IsRecordLogging()) {}

CBaseProtocol::~CBaseProtocol() = default;

void CBaseProtocol::Feed(const uint8_t*, size_t) {}

bool CBaseProtocol::Encode(CMessage&, std::vector<uint8_t>&, int64_t& nTime) {
  nTime = GetNow();
  return false;
}

void CBaseProtocol::Post(std::unique_ptr<CMessage> pMessage) {
  if (m_pOwner) m_pOwner->PostDecoderMessage(std::move(pMessage));
}

std::string CBaseProtocol::FormatDecoderId(uint32_t nDecoderId) {
  char sz[32];
  // The leading :: is needed because the member of the same name hides the global function.
  return ::FormatDecoderId(sz, sizeof sz, nDecoderId, true);
}

CBaseProtocol::STimeText CBaseProtocol::TimeText(int64_t nTime) {
  STimeText text;
  FormatTime(text.sz, sizeof text.sz, nTime, true, -1, false, 0, 0);
  return text;
}

int CBaseProtocol::LogLine(uint32_t nDecoderId, const char* pszText, uint8_t nKind) {
  if (!pszText || !*pszText || !m_bDebug) return 0;
  SDecProtocolLog log;
  log.nDecoderId = nDecoderId;
  log.nKind = nKind;
  std::string& line = log.strLine;
  line.reserve(128);
  line = TimeText(GetNow()).sz;
  line += " - ";
  line += FormatDecoderId(nDecoderId);
  line += " : ";
  // Two bytes stay reserved for CR LF: after a 46-byte prefix, 4096 - 2 - 46 leaves 4048 for text.
  // The comparison comes first because the unsigned subtraction would wrap.
  const size_t nRoom = kMaxLogLine - 2 > line.size() ? kMaxLogLine - 2 - line.size() : 0;
  line.append(pszText, std::min(std::char_traits<char>::length(pszText), nRoom));
  line += "\r\n";
  Post(MakeDecMessage(log));
  return 1;
}

void CBaseProtocol::LogFormat(uint32_t nDecoderId, uint8_t nKind, const char* pszFormat, ...) {
  if (!m_bDebug) return;
  char sz[kMaxLogLine];
  va_list args;
  va_start(args, pszFormat);
  FormatBoundedV(sz, sizeof sz, EOverflow::kCut, 0, pszFormat, args);
  va_end(args);
  LogLine(nDecoderId, sz, nKind);
}

std::string CBaseProtocol::QuoteText(const std::string& strText) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(strText.size());
  for (const char ch : strText) {
    // Without the cast, bytes from 0x80 up could be negative where char is signed, and would be
    // escaped with a bad kHex index. A line feed becomes \x0A.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}
