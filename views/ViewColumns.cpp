/*
 * Reads or writes the column groups and columns of a view's definition; both branches of each
 * method must name the same fields in the same order, since the bytes carry no field tags.
 */
#include "views/ViewColumns.h"

#include "foundation/ZBBuffer.h"

void CZBColumnGroup::Serialize(CZBBuffer& buffer, bool bLoad) {
  if (bLoad) {
    buffer.ReadByte(m_nId).ReadString(m_sKey);
  } else {
    buffer.WriteByte(m_nId).WriteString(m_sKey);
  }
}

void CZBColumn::Serialize(CZBBuffer& buffer, bool bLoad) {
  if (bLoad) {
    buffer.ReadUInt(m_nId).ReadByte(m_nGroup).ReadByte(m_nType).ReadString(m_sCaption).ReadString(m_sKey);
    buffer.ReadInt(m_nWidth).ReadByte(m_nOption).ReadByte(m_nFlags);
  } else {
    buffer.WriteUInt(m_nId).WriteByte(m_nGroup).WriteByte(m_nType).WriteString(m_sCaption).WriteString(m_sKey);
    buffer.WriteInt(m_nWidth).WriteByte(m_nOption).WriteByte(m_nFlags);
  }
}
