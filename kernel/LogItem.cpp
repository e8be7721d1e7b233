/*
 * Moves a log item between its members and three outer forms: named parameters, a binary buffer
 * and a line of the log file. A new item is stamped with the current time, which a load or a
 * parsed line then replaces. FormatLine and ParseLine are counterparts, but the line shows no
 * date, so OnReadLog adds the file's day afterwards.
 */
#include "kernel/LogItem.h"

#include <cctype>
#include <cstdlib>
#include <vector>

#include "foundation/Parameters.h"
#include "foundation/TimeText.h"
#include "foundation/ZBBuffer.h"
#include "kernel/LogFile.h"

CLogItem::CLogItem() : m_nTime(GetNow()) {}

CLogItem::CLogItem(const std::string& strLabel, const std::string& strMessage, uint8_t nPriority, uint32_t nUserField)
    : m_nTime(GetNow()), m_strLabel(strLabel), m_strMessage(strMessage), m_nPriority(nPriority), m_nUserField(nUserField) {}

void CLogItem::SerializeFields(CParameters& params, bool bLoad, uint64_t nMask) {
  if (bLoad) {
    params.Get("moduleid", m_nModuleId);
    params.Get("timeofday", m_nTime);
    params.Get("label", m_strLabel);
    params.Get("message", m_strMessage);
    params.Get("priority", m_nPriority);
    params.Get("userfield", m_nUserField);
    return;
  }
  // Only saving looks at the mask; a load asks for the module id in either case.
  if (nMask & 1) params.Set("moduleid", m_nModuleId);
  params.Set("timeofday", m_nTime);
  params.Set("label", m_strLabel);
  params.Set("message", m_strMessage);
  params.Set("priority", m_nPriority);
  params.Set("userfield", m_nUserField);
}

void CLogItem::Serialize(CZBBuffer& buffer, bool bLoad) {
  if (!bLoad) {
    // The fields carry no tags, so this order must match the reads below. The id is the exception:
    // the caller has to take it from the buffer before a load, as OnLogItem does.
    buffer.WriteInt(m_nId);
    buffer.WriteUShort(m_nModuleId);
    buffer.WriteInt64(m_nTime);
    buffer.WriteString(m_strLabel);
    buffer.WriteString(m_strMessage);
    buffer.WriteByte(m_nPriority);
    buffer.WriteUInt(m_nUserField);
    return;
  }
  // Read whole, then take: a short item changes nothing.
  const uint16_t nModuleId = buffer.GetUShort();
  const int64_t nTime = buffer.GetInt64();
  std::string strLabel = buffer.GetString();
  std::string strMessage = buffer.GetString();
  const uint8_t nPriority = buffer.GetByte();
  const uint32_t nUserField = buffer.GetUInt();
  if (buffer.IsFailed()) return;
  m_nModuleId = nModuleId;
  m_nTime = nTime;
  m_strLabel = std::move(strLabel);
  m_strMessage = std::move(strMessage);
  m_nPriority = nPriority;
  m_nUserField = nUserField;
}

char* CLogItem::FormatLine(char* pszBuffer, size_t nSize) const {
  // With nSize 0 the buffer is not touched, not even terminated.
  FormatLogLine(pszBuffer, nSize, m_nTime, m_strLabel.c_str(), m_strMessage.c_str(), m_nPriority, m_nModuleId,
                m_nUserField);
  return pszBuffer;
}

namespace {

// A whole field of digits in the base; false for anything else.
bool ParseNumberField(const std::string& s, int nBase, unsigned long long nMax, unsigned long long& nOut) {
  // Sixteen digits fit in 64 bits in base 10 and 16 alike, so strtoull cannot overflow and errno
  // needs no check.
  if (s.empty() || s.size() > 16) return false;
  char* pEnd = nullptr;
  const unsigned long long n = std::strtoull(s.c_str(), &pEnd, nBase);
  // strtoull would accept leading blanks or a sign, which the test of the first character rules
  // out. "1A" in base 10 stops at the A and fails.
  if (*pEnd != '\0' || !std::isxdigit(static_cast<unsigned char>(s[0])) || n > nMax) return false;
  nOut = n;
  return true;
}

}  // namespace

bool CKernelLogItem::ParseLine(const std::string& strLine) {
  std::string line = strLine;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  std::vector<std::string> fields;
  size_t nStart = 0;
  for (;;) {
    const size_t nTab = line.find('\t', nStart);
    // Two tabs in a row give an empty field, so an item without label or message still has six.
    fields.push_back(line.substr(nStart, nTab == std::string::npos ? std::string::npos : nTab - nStart));
    if (nTab == std::string::npos) break;
    nStart = nTab + 1;
  }
  if (fields.size() != 6 || fields[0].empty()) return false;
  unsigned long long nPriority = 0, nModule = 0, nUser = 0;
  // The limits are those of the members, so the casts below lose nothing: priority 255 passes, 256
  // fails. All checks come before the first assignment.
  if (!ParseNumberField(fields[3], 10, 0xFF, nPriority) || !ParseNumberField(fields[4], 10, 0xFFFF, nModule) ||
      !ParseNumberField(fields[5], 16, 0xFFFFFFFF, nUser)) {
    return false;
  }
  m_nTime = fields[0] == kNoTimeMark ? kNoTime : ParseTime(fields[0].c_str());
  // Unescaping has to wait until the line is split, or a tab inside the text would count as a
  // separator.
  m_strLabel = UnescapeLogField(fields[1].data(), fields[1].size());
  m_strMessage = UnescapeLogField(fields[2].data(), fields[2].size());
  m_nPriority = static_cast<uint8_t>(nPriority);
  m_nModuleId = static_cast<uint16_t>(nModule);
  m_nUserField = static_cast<uint32_t>(nUser);
  return true;
}
