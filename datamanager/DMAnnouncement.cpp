/*
 * Moves an announcement to and from its stored record; ReadRecord takes the id first, picks the
 * layout by version word, and holds an older record in locals until the buffer proves whole.
 */
#include "datamanager/DMAnnouncement.h"

#include <string>

#include "foundation/ZBBuffer.h"

void CDMAnnouncement::WriteRecord(CZBBuffer& buffer) const {
  const_cast<CDMAnnouncement*>(this)->Serialize(buffer, false);
}

bool CDMAnnouncement::ReadRecord(CZBBuffer& buffer, uint32_t nVersion) {
  if (buffer.IsFailed()) return false;
  const int32_t nId = buffer.GetInt();
  if (nVersion > kLastSecondsVersion) {
    Serialize(buffer, true);
    if (buffer.IsFailed()) return false;
    m_nId = nId;
    return true;
  }
  const uint32_t nSeconds = buffer.GetUInt();
  buffer.GetByte();
  std::string strText;
  buffer.ReadString(strText);
  if (buffer.IsFailed()) return false;
  m_nId = nId;
  // Widened before multiplying, so 10 seconds become 10000000 microseconds without 32-bit
  // overflow.
  m_nTimestamp = static_cast<int64_t>(nSeconds) * 1000000;
  m_nKind |= 0x01;
  m_strText.swap(strText);
  return true;
}
