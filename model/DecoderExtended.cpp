/*
 * Reads and writes two decoder records, each through one TransferBinary for both directions, so
 * the byte layouts match; the ids and the state word are not written and must be handled by the
 * caller.
 */
#include "model/DecoderExtended.h"

#include "model/BinaryFields.h"
#include "model/EntityConventions.h"

bool CDecoderExtendedInfo::Read(CZBBuffer& buffer) { return ReadBinaryWhole(*this, buffer); }

void CDecoderExtendedInfo::Write(CZBBuffer& buffer) const {
  CDecoderExtendedInfo copy(*this);
  CBinaryWriter writer(buffer);
  copy.TransferBinary(writer);
}

void CDecoderExtendedInfo::ClearTime(bool bFlag) {
  if (bFlag)
    m_nTime2 = kNoTime;
  else
    m_nTime1 = kNoTime;
}

bool CDecoderExtendedStatus::Read(CZBBuffer& buffer) { return ReadBinaryWhole(*this, buffer); }

void CDecoderExtendedStatus::Write(CZBBuffer& buffer) const {
  CDecoderExtendedStatus copy(*this);
  CBinaryWriter writer(buffer);
  copy.TransferBinary(writer);
}
