/*
 * Takes a ping box from a decoder record to what clients see. Read copies the record's values into
 * the fields, UpdateActive derives the active flag from the stored times, and Write and
 * GetStatusText give out what is stored. Neither Read nor Write refreshes the flag, so
 * UpdateActive has to run between them if the flag sent is to match the new times.
 */
#include "decoders/PingBox.h"

#include "decoders/DecoderRecords.h"
#include "foundation/TimeText.h"
#include "foundation/ZBBuffer.h"

namespace {

// TimeDistance between two times, without overflow for any pair.
uint64_t TimeDistance(int64_t a, int64_t b) {
  // Unsigned subtraction holds even the widest gap: INT64_MAX against INT64_MIN gives 2^64 - 1.
  return a >= b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
}

}  // namespace

CPingBox::CPingBox(const std::string& strCode, int32_t nDecoderId)
    : m_strCode(strCode), m_nDecoderId(nDecoderId), m_nRtcTime(kNoTime) {}

bool CPingBox::Read(CZBBuffer& buffer) {
  SDecPingBoxValues values;
  // Decoded into a local first, so a short record cannot leave the fields half updated.
  if (!ReadDecPayload(buffer, values)) return false;
  m_nRtcTime = values.nRtcTime;
  m_nUtcTime = values.nUtcTime;
  m_nValue = values.nValue9;
  m_nStrength = values.nStrength;
  m_nTemperature = values.nTemperature;
  m_nActivity = values.nActivity;
  m_nCounter = values.nCounter;
  m_nLoopId = values.nLoopId;
  return true;
}

void CPingBox::Write(CZBBuffer& buffer) const {
  buffer.WriteString(m_strCode);
  buffer.WriteInt(m_nDecoderId);
  buffer.WriteInt64(m_nRtcTime);
  buffer.WriteInt64(m_nUtcTime);
  buffer.WriteInt64(m_nTimeOffset);
  buffer.WriteUShort(m_nValue);
  buffer.WriteUShort(m_nStrength);
  buffer.WriteUShort(m_nTemperature);
  buffer.WriteByte(m_nActivity);
  buffer.WriteInt(static_cast<int32_t>(m_nCounter));
  buffer.WriteByte(m_nLoopId);
  buffer.WriteByte(m_bActive);
}

void CPingBox::UpdateActive(bool bUseUtc, int64_t nNow) {
  const int64_t nReference = bUseUtc ? m_nUtcTime : m_nRtcTime;
  // The window includes its limit: 179999999 microseconds away is active, 180000000 is not.
  m_bActive = nReference != kNoTime && TimeDistance(nNow, nReference) <= static_cast<uint64_t>(kActiveWindow);
}

std::string CPingBox::GetStatusText() const {
  const int64_t nBase = m_nUtcTime != 0 ? m_nUtcTime : m_nRtcTime;
  char szTime[48] = "";
  char szDate[32] = "";
  if (nBase != kNoTime) {
    // A box's time plus a hostile offset must not wrap round into a plausible date.
    int64_t nTime = 0;
    if (!__builtin_add_overflow(nBase, m_nTimeOffset, &nTime) && nTime != kNoTime) {
      FormatTime(szTime, sizeof szTime, nTime, false, -1, false, 0, 0);
      // Times before zero round down, not towards zero: -1 gives second -1, and so does
      // -kOneSecond.
      const int64_t nSeconds = nTime >= 0 ? nTime / kOneSecond : -((-nTime + kOneSecond - 1) / kOneSecond);
      FormatTimeStamp(szDate, sizeof szDate, "%d-%m-%y", nSeconds, true);
    }
  }
  // Without a usable time both time texts stay empty; the division drops the tenths, so 235 shows
  // as 23.
  return "C=" + m_strCode + ", T=" + szTime + " (" + szDate + "), S=" + std::to_string(m_nStrength) +
         ", T=" + std::to_string(m_nTemperature / 10);
}
