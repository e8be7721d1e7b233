/*
 * Fills a server description from the product record and carries it through a binary buffer in a
 * fixed field order.
 */
#include "kernel/KernelInfo.h"

#include "foundation/ZBBuffer.h"
#include "kernel/Package.h"

CKernelInfo::CKernelInfo(int64_t nKey) : m_nKey(nKey) {
  if (const CPackage* pPackage = CPackage::GetInstance()) {
    m_strHostName = pPackage->GetHostName();
    m_nComputerId = static_cast<int64_t>(pPackage->GetComputerId());
  }
}

// Nothing goes through the parameter form; the fields travel by Serialize alone.
void CKernelInfo::SerializeFields(CParameters&, bool, uint64_t) {}

void CKernelInfo::Serialize(CZBBuffer& buffer, bool bLoad) {
  if (!bLoad) {
    // Order and widths are the binary form itself: a field added here needs its read at the same
    // place below.
    buffer.WriteInt64(m_nKey).WriteString(m_strHostName).WriteUInt(m_nAddress).WriteUInt(m_nNetmask);
    buffer.WriteUShort(m_nPort).WriteInt64(m_nComputerId).WriteByte(m_nProductId);
    buffer.WriteUInt(m_nLanguageId).WriteUInt(m_nLinkVersion).WriteUInt(m_nMessageVersion).WriteUInt(m_nRole);
    buffer.WriteString(m_strProductName).WriteString(m_strVersionText).WriteString(m_strText1);
    buffer.WriteString(m_strText2).WriteUInt(m_nAge);
    return;
  }
  // Read into a copy so that a short or bad record leaves this one as it was.
  CKernelInfo in(*this);
  buffer.ReadInt64(in.m_nKey);
  buffer.ReadString(in.m_strHostName);
  buffer.ReadUInt(in.m_nAddress).ReadUInt(in.m_nNetmask).ReadUShort(in.m_nPort);
  buffer.ReadInt64(in.m_nComputerId).ReadByte(in.m_nProductId).ReadUInt(in.m_nLanguageId);
  buffer.ReadUInt(in.m_nLinkVersion).ReadUInt(in.m_nMessageVersion).ReadUInt(in.m_nRole);
  buffer.ReadString(in.m_strProductName);
  buffer.ReadString(in.m_strVersionText);
  buffer.ReadString(in.m_strText1);
  buffer.ReadString(in.m_strText2);
  buffer.ReadUInt(in.m_nAge);
  // Takes over all fields or none, so after a record that ends before the age even the key is
  // still the old one.
  if (!buffer.IsFailed()) *this = in;
}
