/*
 * Streams an appliance: Write puts the id first, while Read expects it consumed already and fills
 * locals, so a failure changes nothing.
 */
#include "model/QXAppliance.h"

bool CQXAppliance::Read(CZBBuffer& buffer) {
  if (buffer.IsFailed()) return false;
  std::string strName;
  buffer.ReadString(strName);
  const uint32_t nValue = buffer.GetUInt();
  if (buffer.IsFailed()) return false;
  m_strName.swap(strName);
  m_nValue = nValue;
  return true;
}

void CQXAppliance::Write(CZBBuffer& buffer) const {
  buffer.WriteInt64(m_nId);
  buffer.WriteString(m_strName);
  buffer.WriteUInt(m_nValue);
}
